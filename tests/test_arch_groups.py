"""The product build compiles the tensor product and convolution units once for
compute capabilities 8.0 to 9.0a and has ptxas make the machine code of 8.0,
8.6, 8.9, 9.0 and 9.0a from that one intermediate code (CMakeLists.txt). That
is only sound while their device code, with every header it includes, tests
the architecture in ways that give one answer for all five: QOR_ARCH compared
with a threshold at or below 8.0 or above 9.0."""

import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
SHARED_CODE_UNITS = sorted(
    path for folder in ("tensor_product", "convolution") for path in (ROOT / folder).glob("*.cu"))
GROUP = (800, 860, 870, 890, 900)

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
ARCH_TOKEN = re.compile(r"\b(QOR_ARCH|__CUDA_ARCH\w*)\b")
COMPARISON = re.compile(r"\bQOR_ARCH\s*(>=|<=|>|<)\s*(\d+)")
TESTS = {">=": lambda a, t: a >= t, "<=": lambda a, t: a <= t,
         ">": lambda a, t: a > t, "<": lambda a, t: a < t}


def without_comments(text):
    return re.sub(r"//[^\n]*|/\*.*?\*/", "", text, flags=re.S)


def included_files(unit):
    """The unit and the project headers that it includes, transitively, without
    the CPU device (which only the host build includes)."""
    seen, pending = set(), [unit]
    while pending:
        path = pending.pop()
        if path in seen or (ROOT / "cpu_device") in path.parents:
            continue
        seen.add(path)
        for name in INCLUDE.findall(path.read_text()):
            for base in (path.parent, ROOT):
                if (base / name).is_file():
                    pending.append((base / name).resolve())
                    break
    return seen


def arch_tests_that_split_the_group(path):
    """Each use of the architecture in `path` that does not give one answer for
    the whole group, as text."""
    if path == ROOT / "common" / "device.h":  # where QOR_ARCH is defined
        return []
    text = without_comments(path.read_text())
    found = []
    comparisons = {m.start(): m for m in COMPARISON.finditer(text)}
    for token in ARCH_TOKEN.finditer(text):
        m = comparisons.get(token.start())
        if m is None:
            found.append(text[token.start():token.start() + 40].split("\n")[0])
            continue
        answers = {TESTS[m.group(1)](arch, int(m.group(2))) for arch in GROUP}
        if len(answers) > 1:
            found.append(m.group(0))
    return found


def test_the_units_and_their_headers_are_found():
    names = {path.name for path in SHARED_CODE_UNITS}
    assert {"launch_bwd_u8_f32.cu", "launch_s32_f16.cu", "bwd_launch_u8_f64.cu"} <= names
    # The asynchronous copies are where the kernels test the architecture today.
    assert ROOT / "common" / "block_copy.cuh" in included_files(ROOT / "tensor_product" /
                                                                "launch_bwd_u8_f32.cu")


@pytest.mark.parametrize("unit", SHARED_CODE_UNITS, ids=lambda p: str(p.relative_to(ROOT)))
def test_device_code_is_the_same_from_8_0_to_9_0a(unit):
    files = included_files(unit.resolve())
    splits = {str(path.relative_to(ROOT)): found
              for path in sorted(files) if (found := arch_tests_that_split_the_group(path))}
    assert not splits, (
        "these architecture tests may differ between 8.0 and 9.0a: compile the unit once per "
        "architecture (CMakeLists.txt), or compare QOR_ARCH only with thresholds outside that "
        f"range: {splits}")


@pytest.mark.parametrize("source, splits", [
    ("if (QOR_ARCH >= 800) copy();", False),
    ("if (QOR_ARCH < 800) copy();", False),
    ("if (QOR_ARCH >= 1000) copy();", False),
    ("if (QOR_ARCH > 900) copy();", False),
    ("if (QOR_ARCH >= 900) copy();", True),
    ("if (QOR_ARCH > 800) copy();", True),
    ("if (QOR_ARCH <= 860) copy();", True),
    ("__launch_bounds__(256, Blocks(QOR_ARCH))", True),
    ("#if __CUDA_ARCH__ >= 800", True),
    ("// QOR_ARCH == 860 in a comment", False),
])
def test_the_check_tells_splitting_tests_apart(tmp_path, source, splits):
    path = tmp_path / "kernel.cuh"
    path.write_text(source + "\n")
    assert bool(arch_tests_that_split_the_group(path)) == splits
