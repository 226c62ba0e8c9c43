"""benchmarks/memory_profile.py: the quick run of every operation on the profiling host build,
its lower bounds, the naming of sites by source line, and the comparison of two runs."""

import functools
import importlib.util
import io
import json
import os
import subprocess
import sys

import pytest
from host_build import HOST_BUILD, ROOT

SCRIPT = ROOT / "benchmarks" / "memory_profile.py"
_spec = importlib.util.spec_from_file_location("memory_profile", SCRIPT)
memory_profile = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(memory_profile)


@functools.cache
def _quick_run(results):
    run = subprocess.run([sys.executable, str(SCRIPT), "--quick", "--json", str(results)],
                         env=dict(os.environ, QOR_HOST_BUILD_DIR=str(HOST_BUILD)),
                         capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stderr
    return run.stdout, {c["name"]: c for c in json.loads(results.read_text())["cases"]}


@pytest.fixture
def quick_run(device, tmp_path_factory):
    """The script's output and --json results for every operation on the quick shapes, made
    once (after `device`, which skips these tests outside the profiling build)."""
    return _quick_run(tmp_path_factory.getbasetemp() / "memory_profile_quick.json")


def test_quick_run_prints_every_table(quick_run):
    out, cases = quick_run
    assert list(cases) == [name for name, _, _ in memory_profile.CASES]
    summary = out[out.index("== summary"):]
    for name, case in cases.items():
        section = out[out.index(f"== {name}:"):]
        section = section[:section.index("\n\n")]
        assert section.count("-- launch") == len(case["launches"]) >= 1, name
        assert section.count("   line  ") == len(case["launches"])
        assert section.count("distinct sectors:") == len(case["launches"])
        assert f"\n   {name} " in summary
        for launch in case["launches"]:
            assert any(s["space"] == "global" for s in launch["sites"]), name
        assert case["summary"]["moved_ratio"] > 0


def test_quick_scatter_add_bound_and_source_lines(quick_run):
    """40 rows of 40 float32 values and an index row of 40 int32 read, 40 x 10 float32
    written; every access is named by the line of scatter_add_1/ that makes it, also the
    atomic add that the CPU device implements in a function of its own."""
    _, cases = quick_run
    case = cases["scatter_add_1"]
    assert case["bound"] == {"read_sectors": 160 // 32 + 6400 // 32, "written_sectors": 1600 // 32}
    lines = {}
    for site in case["launches"][0]["sites"]:
        file, line = site["where"].split(":")
        assert file.startswith("scatter_add_1/"), site["where"]
        text = (ROOT / file).read_text().splitlines()[int(line) - 1]
        lines.setdefault((site["space"], site["kind"]), []).append(text)
    assert any("row_values[t]" in text for text in lines["global", "load"])
    assert any("index[t]" in text for text in lines["global", "load"])
    assert ["atomicAdd" in text for text in lines["shared", "atomic"]] == [True]
    assert ["row_out[s] = _smem[s]" in text for text in lines["global", "store"]] == [True]


def test_lower_bound_counts_every_sector_a_buffer_touches():
    buffers = [(256, 20, False),   # one sector
               (300, 40, False),   # bytes 300-339: sectors 9 and 10
               (512, 64, False),   # two whole sectors
               (1024, 0, True),    # empty
               (2048, 33, True),   # one byte into a second sector
               (4095, 2, True)]    # across a sector boundary
    assert memory_profile.lower_bound(buffers) == (1 + 2 + 2, 0 + 2 + 2)


def test_compare_sets_two_runs_side_by_side(tmp_path):
    def case(name, moved, requested, worst_global, worst_shared, rows=10):
        return {"name": name, "buffers": [{"shape": [rows, 4], "dtype": "float32",
                                           "output": False}], "summary": {
            "moved_sectors": moved, "bound_sectors": 100, "moved_ratio": moved / 100,
            "requested_sectors": requested, "requested_ratio": requested / 100,
            "worst_global_loop": worst_global and {"ratio": worst_global, "where": "a.cuh:1"},
            "worst_shared": worst_shared and {"ratio": worst_shared, "where": "b.cuh:2"}}}

    before = {"quick": False, "cases": [case("tensor_product/map", 200, 400, 4.0, 2.0),
                                        case("scatter_add_1", 150, 150, None, 1.0),
                                        case("convolution_bwd", 300, 300, 1.0, 1.0)]}
    after = {"quick": False, "cases": [case("tensor_product/map", 150, 300, 1.0, None),
                                       case("convolution", 120, 130, 1.0, 1.0),
                                       case("convolution_bwd", 150, 150, 1.0, 1.0, rows=5)]}
    files = []
    for n, results in enumerate((before, after)):
        files.append(tmp_path / f"{n}.json")
        files[-1].write_text(json.dumps(results))
    out = io.StringIO()
    memory_profile.compare(*(json.loads(f.read_text()) for f in files), out)
    lines = out.getvalue().splitlines()
    row = next(line for line in lines if "tensor_product/map" in line).split("  ")
    cells = [c.strip() for c in row if c.strip()]
    assert cells == ["tensor_product/map", "2.00 -> 1.50 (-25%)", "200 -> 150 (-25%)",
                     "400 -> 300 (-25%)", "4.00 -> 1.00 (-75%)", "2.00 -> -"]
    assert "   shapes differ: convolution_bwd" in lines
    assert "   shapes differ: tensor_product/map" not in lines
    assert "   only in the first: scatter_add_1" in lines
    assert "   only in the second: convolution" in lines
    # the command line reads the same files
    run = subprocess.run([sys.executable, str(SCRIPT), "--compare", *map(str, files)],
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 0 and run.stdout == out.getvalue(), run.stderr
