"""The operations' tests run shuffled whatever their fixtures do (conftest.py)."""

import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest
import qor_cpu_device as device
from host_build import HOST_BUILD

from ops_helpers import call, launches

HERE = pathlib.Path(__file__).resolve().parent


@pytest.fixture(autouse=True)
def resetting_fixture():
    """As a test module's own fixture might: reset the device around the test."""
    device.reset()
    yield
    device.reset()


def scatter():
    index = np.arange(40, dtype=np.int32) % 7
    values = np.ones((3, 40), np.float32)
    out = np.zeros((3, 7), np.float32)
    assert call("scatter_add_1", [index, values], [out], num_out=7) == (0, "")
    np.testing.assert_array_equal(out, np.tile(np.bincount(index, minlength=7), (3, 1)))


def test_a_fixture_that_resets_the_device_keeps_shuffling():
    assert device.schedule() == "shuffled"
    fixed = device.fixed_schedule_launches()
    scatter()
    assert launches() == 1
    assert device.fixed_schedule_launches() == fixed


def test_a_test_that_runs_unshuffled_fails(tmp_path):
    """The conftest's check, run on a test that switches shuffling off on purpose."""
    (tmp_path / "conftest.py").write_text((HERE / "conftest.py").read_text())
    (tmp_path / "test_inner.py").write_text(
        "import qor_cpu_device\n"
        "from test_schedules import scatter\n\n"
        "def test_shuffled():\n"
        "    scatter()\n\n"
        "def test_unshuffled():\n"
        "    qor_cpu_device.set_shuffle(False)\n"
        "    scatter()\n")
    path = [str(HOST_BUILD / "harness"), str(HOST_BUILD / "python"), str(HERE), str(HERE.parent)]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(path))
    result = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                             "--rootdir", str(tmp_path), str(tmp_path)],
                            env=env, capture_output=True, text=True, timeout=300)
    assert result.returncode != 0, result.stdout
    # the unshuffled test passes its body and fails at teardown
    assert "2 passed, 1 error" in result.stdout, result.stdout
    assert "1 launches of this test ran in the fixed schedule" in result.stdout, result.stdout


def test_schedules_by_name():
    for name in ("fixed", "random", "leading_warp", "reverse", "shuffled"):
        device.set_schedule(name, 5)
        assert device.schedule() == name
        assert device.shuffle_enabled() == (name != "fixed")
        if name != "fixed":
            scatter()
    with pytest.raises(ValueError, match="unknown schedule 'sideways'"):
        device.set_schedule("sideways")
