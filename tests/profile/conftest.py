"""The memory-traffic profile's tests need the profiling host build (CMake option
QOR_PROFILE, `tools/build --profile`, build/host-profile) at QOR_HOST_BUILD_DIR.
Elsewhere they are skipped, unless QOR_REQUIRE_PROFILE=1, which makes them fail."""

import importlib
import os

import pytest

REQUIRED = os.environ.get("QOR_REQUIRE_PROFILE") == "1"


def _profiling_build():
    try:
        device = importlib.import_module("qor_cpu_device")
        importlib.import_module("qor_profile_probe")
    except ImportError as error:
        return f"the host build's modules do not import: {error}"
    if not device.memory_profile_available():
        return "the host build does not profile memory traffic (build it with tools/build --profile)"
    return None


MISSING = _profiling_build()


@pytest.fixture(autouse=True)
def device():
    """The CPU device in its default state, with no profile recording."""
    if MISSING is not None:
        if REQUIRED:
            pytest.fail(MISSING + " and QOR_REQUIRE_PROFILE=1", pytrace=False)
        pytest.skip(MISSING)
    import qor_cpu_device
    qor_cpu_device.reset()
    yield qor_cpu_device
    qor_cpu_device.end_memory_profile()
    qor_cpu_device.set_worker_threads(0)
    qor_cpu_device.reset()


@pytest.fixture
def probe():
    return importlib.import_module("qor_profile_probe")
