"""The product module: the CUDA build installed into the virtual environment.

Each check runs in a fresh interpreter, since the host build's module of the
same name is the one imported by the other tests."""

import collections
import os
import pathlib
import re
import subprocess
import sys
import textwrap

import pytest

from host_build import HOST_BUILD, SANITIZED

pytestmark = pytest.mark.skipif(SANITIZED, reason="the product is not built with sanitizers")

ARCHITECTURES = ["sm_75", "sm_80", "sm_86", "sm_89", "sm_90", "sm_90a", "sm_100"]
PORTABLE = ["sm_75", "sm_100"]


def run_python(code, python=sys.executable, extra_path=()):
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "LD_PRELOAD")}
    if extra_path:
        env["PYTHONPATH"] = os.pathsep.join(str(p) for p in extra_path)
    return subprocess.run([python, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          env=env, cwd="/", timeout=120)


@pytest.fixture(scope="module")
def product_path():
    result = run_python("import qor_ops; print(qor_ops.__file__)")
    assert result.returncode == 0, result.stderr
    path = pathlib.Path(result.stdout.strip())
    assert str(HOST_BUILD) not in str(path), "expected the installed product module"
    return path


def test_imports_and_registers_five_capsules(product_path):
    result = run_python("""
        import ctypes, qor_ops
        regs = qor_ops.get_registrations()
        print(qor_ops.__doc__)
        print(list(regs))
        get = ctypes.pythonapi.PyCapsule_GetPointer
        get.restype, get.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
        print(all(get(c, None) for c in regs.values()))
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "Custom XLA ops",
        "['scatter_add_1', 'tensor_product', 'tensor_product_bwd', 'convolution', "
        "'convolution_bwd']",
        "True",
    ]


@pytest.mark.parametrize("version", ["3.11.7", "3.13.0"])
def test_refuses_other_interpreters(product_path, version):
    python = pathlib.Path(os.environ.get("PYENV_ROOT", pathlib.Path.home() / ".pyenv"),
                          "versions", version, "bin", "python3")
    if not python.exists():
        pytest.skip(f"no CPython {version} here")
    # Lazy binding lets the module's own check run even where the interpreter
    # lacks a symbol that the module refers to.
    result = run_python(f"""
        import importlib.machinery, importlib.util, os, sys
        sys.setdlopenflags(os.RTLD_LAZY)
        loader = importlib.machinery.ExtensionFileLoader("qor_ops", {str(product_path)!r})
        spec = importlib.util.spec_from_file_location("qor_ops", {str(product_path)!r}, loader=loader)
        try:
            importlib.util.module_from_spec(spec)
        except ImportError as error:
            print(error)
            print("Python version mismatch: module was compiled for Python 3.12, but the "
                  "interpreter version is incompatible: " + sys.version + ".")
    """, python=str(python))
    assert result.returncode == 0, result.stderr
    got, expected = result.stdout.split("\n")[:2]
    assert got == expected


def cuobjdump():
    candidates = list(pathlib.Path(sys.prefix).glob("lib/python3*/site-packages/nvidia/*/bin/cuobjdump"))
    if not candidates:
        pytest.skip("cuobjdump is not installed")
    return str(candidates[0])


def test_holds_machine_code_and_portable_code_for_every_target(product_path):
    tool = cuobjdump()

    def targets(kind):
        listing = subprocess.run([tool, f"--list-{kind}", str(product_path)], capture_output=True,
                                 text=True, check=True).stdout
        return collections.Counter(line.rsplit(".", 2)[-2] for line in listing.splitlines()
                                   if line.strip())

    # every device-code unit carries the same targets
    elf, ptx = targets("elf"), targets("ptx")
    assert sorted(elf) == sorted(ARCHITECTURES) and len(set(elf.values())) == 1
    assert sorted(ptx) == sorted(PORTABLE) and set(ptx.values()) == set(elf.values())


# qor::fill::kernel<float>(float*, float, qor::fill::Params), then the double and
# __half instances: no operation launches them, but the module holds and registers them.
FILL_KERNELS = {
    "_ZN3qor4fill6kernelIfEEvPT_S2_NS0_6ParamsE",
    "_ZN3qor4fill6kernelIdEEvPT_S2_NS0_6ParamsE",
    "_ZN3qor4fill6kernelI6__halfEEvPT_S3_NS0_6ParamsE",
}


def test_fill_kernels_are_in_the_code_for_every_target(product_path):
    tool = cuobjdump()

    def kernels_by_arch(option, kind, entry):
        listing = subprocess.run([tool, option, str(product_path)], capture_output=True,
                                 text=True, check=True).stdout
        found = collections.defaultdict(set)
        for unit in listing.split("Fatbin ")[1:]:
            if unit.startswith(kind):
                arch = re.search(r"^arch = (\S+)", unit, re.M).group(1)
                found[arch].update(re.findall(entry, unit))
        return found

    elf = kernels_by_arch("--dump-elf-symbols", "elf code", r"\bENTRY\s+(\S+)")
    ptx = kernels_by_arch("--dump-ptx", "ptx code", r"\.entry\s+(\w+)")
    for arch in ARCHITECTURES:
        assert FILL_KERNELS <= elf[arch], f"fill kernels missing from the {arch} machine code"
    for arch in PORTABLE:
        assert FILL_KERNELS <= ptx[arch], f"fill kernels missing from the {arch} portable code"


def test_links_the_cuda_runtime_statically(product_path):
    needed = subprocess.run(["ldd", str(product_path)], capture_output=True, text=True).stdout
    assert "libcudart" not in needed


def test_handler_without_a_gpu_reports_a_cuda_error(product_path):
    result = run_python("""
        import numpy as np, qor_ops, qor_ffi_harness as harness
        index = np.array([0, 1, 1], np.int32)
        values = np.ones((4, 3), np.float32)
        out = np.full((4, 2), -7, np.float32)
        code, message = harness.call(qor_ops.get_registrations()["scatter_add_1"],
                                     [index, values], [out], {"num_out": 2})
        print(code)
        print(message)
        print(bool((out == -7).all()))
    """, extra_path=[HOST_BUILD / "harness"])
    assert result.returncode == 0, result.stderr
    code, message, untouched = result.stdout.splitlines()[:3]
    assert code == "13"
    assert message.startswith("QOR_ERROR[CUDA Launch]: ")
    assert untouched == "True"
