"""Puts the host build's modules on the path: the qor_ops module built against
the CPU device, the CPU device's controls and the XLA call-frame harness.

Under the race detector (the host build under ThreadSanitizer, with TSAN_OPTIONS
log_path set), a test during which TSan wrote a report fails with it.

Every run names its seeds at its end, and every failed test the command that
runs it again with the same build, sanitizers and seeds."""

import os
import pathlib
import sys

import pytest

from host_build import HOST_BUILD, TSAN_LOG, replay_command, seeds_line

for sub in ("harness", "python"):
    path = str(HOST_BUILD / sub)
    if path not in sys.path:
        sys.path.insert(0, path)


if TSAN_LOG is not None:
    @pytest.fixture(autouse=True)
    def race_detector():
        log = pathlib.Path(f"{TSAN_LOG}.{os.getpid()}")
        start = log.stat().st_size if log.exists() else 0
        yield
        if log.exists() and log.stat().st_size > start:
            with open(log, errors="replace") as reports:
                reports.seek(start)
                pytest.fail("ThreadSanitizer reported:\n" + reports.read(), pytrace=False)


def pytest_report_header():
    return f"seeds: {seeds_line()}"


def pytest_terminal_summary(terminalreporter):
    terminalreporter.write_line(f"seeds: {seeds_line()}")


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item):
    report = (yield).get_result()
    if report.failed:
        report.sections.append(("replay", replay_command(item.nodeid)))
