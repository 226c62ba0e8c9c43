"""No function of the product module has a stack frame or local memory on any
machine-code target. A register spill needs one of them, and its traffic goes
through the caches of every thread; nothing else in the tests runs the machine
code, so this is where a spill shows. The figures come from
`cuobjdump --dump-resource-usage` through benchmarks/resource_report.py, on
the module that tools/build makes (build/product). Without that module, or
without cuobjdump, the tests fail: tools/test builds both before it runs them."""

import collections
import importlib.util

import pytest
from host_build import ROOT

_spec = importlib.util.spec_from_file_location("resource_report",
                                               ROOT / "benchmarks" / "resource_report.py")
resource_report = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(resource_report)

# The kernels' namespaces: each has kernels on every target.
FAMILIES = ("qor::fill::", "qor::scatter_add_1::", "qor::tensor_product::", "qor::convolution::")


def kernel_name(demangled):
    """`void qor::ns::kernel<args>(params)` without its return type and parameters."""
    depth = 0
    for at in range(len(demangled) - 1, -1, -1):
        depth += {")": 1, "(": -1}.get(demangled[at], 0)
        if depth == 0:
            return demangled[:at].removeprefix("void ")
    return demangled


@pytest.fixture(scope="module")
def functions():
    """{target: {demangled name: usage}} of every function of the product module."""
    module = resource_report.find_module()
    if module is None:
        pytest.fail("no product module in build/product: build it (tools/build)", pytrace=False)
    cuobjdump = resource_report.find_cuobjdump()
    if cuobjdump is None:
        pytest.fail("cuobjdump not found: tools/setup installs it (nvidia-cuda-cuobjdump)",
                    pytrace=False)
    found = resource_report.function_usage(module, cuobjdump)
    names = resource_report.demangle(sorted({name for _, name, _ in found}))
    by_target = collections.defaultdict(dict)
    for arch, name, usage in found:
        by_target[arch][names[name]] = usage
    return by_target


def test_every_target_holds_every_kernel(functions):
    assert sorted(functions) == sorted(resource_report.DEVICES)
    names = set(functions["sm_90"])
    for arch, usage in functions.items():
        assert set(usage) == names, f"{arch} differs from sm_90"
    for family in FAMILIES:
        assert any(kernel_name(name).startswith(family) for name in names), family


def test_no_function_has_a_stack_frame_or_local_memory(functions):
    spills = [f"{arch} {kernel_name(name)}: stack {usage['stack']} B, local {usage['local']} B, "
              f"{usage['reg']} registers"
              for arch, by_name in sorted(functions.items())
              for name, usage in sorted(by_name.items()) if usage["stack"] or usage["local"]]
    if spills:
        pytest.fail(f"{len(spills)} functions have a stack frame or local memory:\n  "
                    + "\n  ".join(spills), pytrace=False)
