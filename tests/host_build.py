"""Where the host build's modules are, whether this run is sanitized, and the
seeds that the tests draw their schedules and random frames from.

The seeds are fixed unless the environment names others, so that a commit gets
the same verdict on every run: QOR_SCHEDULE_SEED (default 0) varies the CPU
device's shuffled schedules, QOR_RANDOM_FRAMES_SEED (default 1) the random call
frames; QOR_RANDOM_FRAMES_SEED=random draws a fresh one, which the run prints."""

import os
import pathlib
import re
import secrets
import shlex
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
HOST_BUILD = pathlib.Path(os.environ.get("QOR_HOST_BUILD_DIR", ROOT / "build" / "host"))
_PRELOAD = os.environ.get("LD_PRELOAD", "")
RACE_DETECTOR = "libtsan" in _PRELOAD
SANITIZED = "asan" in _PRELOAD or RACE_DETECTOR

# Where ThreadSanitizer writes its reports (TSAN_OPTIONS log_path, one file per
# process: <log_path>.<pid>), or None when they go to stderr.
_log_path = re.search(r"(?:^|[\s:,])log_path=([^\s:,]+)", os.environ.get("TSAN_OPTIONS", ""))
TSAN_LOG = _log_path.group(1) if RACE_DETECTOR and _log_path else None

SCHEDULE_SEED = int(os.environ.get("QOR_SCHEDULE_SEED", "0"))
_frames_seed = os.environ.get("QOR_RANDOM_FRAMES_SEED", "1")
RANDOM_FRAMES_SEED = secrets.randbits(32) if _frames_seed == "random" else int(_frames_seed)


def seeds_line():
    """The seeds of this run, as the environment that repeats them."""
    return f"QOR_SCHEDULE_SEED={SCHEDULE_SEED} QOR_RANDOM_FRAMES_SEED={RANDOM_FRAMES_SEED}"


def replay_command(test_id):
    """A command that runs the test `test_id` again as this run did: the same host build,
    sanitizers and seeds. Sanitizer logs, which this run may keep in a folder that is gone
    by then, go to the temporary folder instead (<tmp>/qor-<name>.<pid>)."""
    env = {"QOR_HOST_BUILD_DIR": str(HOST_BUILD)}
    logs = pathlib.Path(tempfile.gettempdir())

    def log_path(match):
        return f"{match[1]}log_path={logs / ('qor-' + pathlib.Path(match[2]).name)}"

    for name in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"):
        if os.environ.get(name):
            env[name] = re.sub(r"(^|[\s:])log_path=([^\s:]*)", log_path, os.environ[name])
    settings = " ".join(f"{name}={shlex.quote(value)}" for name, value in env.items())
    return (f"{settings} {seeds_line()} .venv/bin/python -m pytest --capture=sys "
            f"{shlex.quote(test_id)}")
