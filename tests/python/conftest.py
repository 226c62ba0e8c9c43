"""Every test here runs on a CPU device in its default state, in schedules that
hunt for missing synchronisation: threads run in seeded orders (each block
draws a random, leading-warp or reverse order) and asynchronous copies land at
random moments before their wait, so that a missing barrier, wait or atomic
shows as a wrong result.

The schedule is also what reset() restores, so a fixture that resets the device
cannot switch shuffling off; a test whose kernels ran in the fixed schedule
anyway fails. The seed of a test is drawn from its id and QOR_SCHEDULE_SEED
(default 0): set that to try other schedules. A test module's data generator
`rng` is seeded from the test's id too, so a test sees the same data alone as
in the whole run."""

import zlib

import numpy as np
import pytest
import qor_cpu_device
from host_build import RACE_DETECTOR, SCHEDULE_SEED


if RACE_DETECTOR:
    # ThreadSanitizer's cost per barrier grows with the number of fibers it
    # knows, which grows with the worker threads; two still run blocks
    # concurrently, so races between blocks stay visible.
    qor_cpu_device.set_worker_threads(2)


def pytest_report_header():
    return f"CPU device: shuffled schedules, QOR_SCHEDULE_SEED={SCHEDULE_SEED}"


@pytest.fixture(autouse=True)
def cpu_device(request):
    seed = zlib.crc32(request.node.nodeid.encode()) ^ SCHEDULE_SEED
    request.node.add_report_section(
        "setup", "cpu device", f"shuffled schedules, seed {seed} (QOR_SCHEDULE_SEED={SCHEDULE_SEED})")
    qor_cpu_device.set_reset_schedule("shuffled", seed)
    qor_cpu_device.reset()
    fixed_before = qor_cpu_device.fixed_schedule_launches()
    yield qor_cpu_device
    fixed = qor_cpu_device.fixed_schedule_launches() - fixed_before
    qor_cpu_device.set_reset_schedule("fixed", 0)
    qor_cpu_device.reset()
    assert fixed == 0, f"{fixed} launches of this test ran in the fixed schedule, not shuffled"


@pytest.fixture(autouse=True)
def test_data(request, monkeypatch):
    """A test module's generator `rng` draws, for each test, from the test's id alone, so that
    a test run alone (its replay) sees the data it saw in the whole run."""
    if isinstance(getattr(request.module, "rng", None), np.random.Generator):
        monkeypatch.setattr(request.module, "rng",
                            np.random.default_rng(zlib.crc32(request.node.nodeid.encode())))
