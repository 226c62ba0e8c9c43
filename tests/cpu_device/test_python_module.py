"""The qor_cpu_device Python module controls the same device state that the
CUDA runtime functions of the host build read: settings made from Python are
what cudaDeviceGetAttribute reports and what cudaGetDevice returns."""

import ctypes
import os
import pathlib
import subprocess
import sys

import pytest

qor_cpu_device = pytest.importorskip("qor_cpu_device")

CUDA_DEV_ATTR_MAX_SHARED_MEMORY_PER_BLOCK = 8
CUDA_DEV_ATTR_MULTIPROCESSOR_COUNT = 16
CUDA_DEV_ATTR_COMPUTE_CAPABILITY_MAJOR = 75
CUDA_DEV_ATTR_COMPUTE_CAPABILITY_MINOR = 76
CUDA_DEV_ATTR_MAX_SHARED_MEMORY_PER_BLOCK_OPTIN = 97


@pytest.fixture(autouse=True)
def fresh_device():
    qor_cpu_device.reset()
    yield
    qor_cpu_device.reset()


@pytest.fixture(scope="module")
def runtime():
    """The CUDA runtime functions of the library that the module loaded."""
    with open("/proc/self/maps") as maps:
        paths = {line.split()[-1] for line in maps if "libqor_cpu_device.so" in line}
    assert len(paths) == 1, paths
    lib = ctypes.CDLL(paths.pop())
    lib.cudaGetErrorString.restype = ctypes.c_char_p
    return lib


def attribute(runtime, attr):
    value = ctypes.c_int(-1)
    assert runtime.cudaDeviceGetAttribute(ctypes.byref(value), attr, 0) == 0
    return value.value


def test_configuration_reaches_the_runtime(runtime):
    qor_cpu_device.set_config(compute_capability_major=7, compute_capability_minor=5,
                              max_shared_memory_per_block_optin=65536,
                              multiprocessor_count=40)
    assert attribute(runtime, CUDA_DEV_ATTR_COMPUTE_CAPABILITY_MAJOR) == 7
    assert attribute(runtime, CUDA_DEV_ATTR_COMPUTE_CAPABILITY_MINOR) == 5
    assert attribute(runtime, CUDA_DEV_ATTR_MAX_SHARED_MEMORY_PER_BLOCK_OPTIN) == 65536
    assert attribute(runtime, CUDA_DEV_ATTR_MULTIPROCESSOR_COUNT) == 40
    assert attribute(runtime, CUDA_DEV_ATTR_MAX_SHARED_MEMORY_PER_BLOCK) == 49152

    qor_cpu_device.reset()
    assert attribute(runtime, CUDA_DEV_ATTR_COMPUTE_CAPABILITY_MAJOR) == 9
    assert attribute(runtime, CUDA_DEV_ATTR_MAX_SHARED_MEMORY_PER_BLOCK_OPTIN) == 232448


def test_invalid_settings_are_refused_and_change_nothing():
    before = qor_cpu_device.config()
    with pytest.raises(ValueError):
        # the default limit may not exceed the opt-in one
        qor_cpu_device.set_config(max_shared_memory_per_block=300000)
    with pytest.raises(ValueError):
        qor_cpu_device.set_config(compute_capability_major=0)
    with pytest.raises(KeyError):
        qor_cpu_device.set_config(warp_size=64)
    assert qor_cpu_device.config() == before


@pytest.mark.parametrize("call, code, text", [
    ("get_device", 100, b"no CUDA-capable device is detected"),
    ("get_device", 35, b"CUDA driver version is insufficient for CUDA runtime version"),
    ("device_get_attribute", 101, b"invalid device ordinal"),
])
def test_injected_failures_reach_the_runtime(runtime, call, code, text):
    qor_cpu_device.set_failure(call, code)
    value = ctypes.c_int(0)
    if call == "get_device":
        result = runtime.cudaGetDevice(ctypes.byref(value))
    else:
        result = runtime.cudaDeviceGetAttribute(ctypes.byref(value), CUDA_DEV_ATTR_MULTIPROCESSOR_COUNT, 0)
    assert result == code
    assert runtime.cudaGetErrorString(result) == text
    assert qor_cpu_device.error_string(code) == text.decode()

    qor_cpu_device.clear_failures()
    assert runtime.cudaGetDevice(ctypes.byref(value)) == 0
    assert runtime.cudaGetLastError() == code  # the failure was recorded, and reading clears it
    assert runtime.cudaGetLastError() == 0


def test_device_synchronize_failure(runtime):
    qor_cpu_device.set_failure("device_synchronize", qor_cpu_device.errors["cudaErrorLaunchFailure"])
    assert runtime.cudaDeviceSynchronize() == 719
    qor_cpu_device.reset()
    assert runtime.cudaDeviceSynchronize() == 0
    with pytest.raises(ValueError):
        qor_cpu_device.set_failure("cuda_malloc", 2)


def test_fresh_device_has_no_launches():
    assert qor_cpu_device.launch_count() == 0
    assert qor_cpu_device.failed_launch_count() == 0
    assert qor_cpu_device.last_launch() is None


def test_fatal_errors_reach_stderr_when_it_is_redirected(tmp_path):
    """A kernel error aborts the process; its message must not vanish into a test's capture
    of file descriptor 2 (as pytest's capfd does)."""
    script = f"""
import ctypes, os, sys
sys.path.insert(0, {str(pathlib.Path(qor_cpu_device.__file__).parent)!r})
import qor_cpu_device
path = [line.split()[-1] for line in open("/proc/self/maps") if "libqor_cpu_device.so" in line][0]
os.dup2(os.open({str(tmp_path / "captured")!r}, os.O_WRONLY | os.O_CREAT), 2)
ctypes.CDLL(path)._ZN3qor3cpu6detail13block_barrierEi(0)  # __syncthreads() on the host
"""
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                            timeout=120)
    assert result.returncode != 0
    assert "qor cpu device: __syncthreads() called outside a kernel" in result.stderr


@pytest.mark.skipif(qor_cpu_device.memory_profile_available(),
                    reason="the profiling build records profiles (tests/profile)")
def test_memory_profiles_need_the_profiling_build():
    assert qor_cpu_device.end_memory_profile() == []
    with pytest.raises(RuntimeError, match="QOR_PROFILE"):
        qor_cpu_device.begin_memory_profile([])
