"""Where the host build's modules are, and whether this run is sanitized."""

import os
import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parents[1]
HOST_BUILD = pathlib.Path(os.environ.get("QOR_HOST_BUILD_DIR", ROOT / "build" / "host"))
_PRELOAD = os.environ.get("LD_PRELOAD", "")
RACE_DETECTOR = "libtsan" in _PRELOAD
SANITIZED = "asan" in _PRELOAD or RACE_DETECTOR

# Where ThreadSanitizer writes its reports (TSAN_OPTIONS log_path, one file per
# process: <log_path>.<pid>), or None when they go to stderr.
_log_path = re.search(r"(?:^|[\s:,])log_path=([^\s:,]+)", os.environ.get("TSAN_OPTIONS", ""))
TSAN_LOG = _log_path.group(1) if RACE_DETECTOR and _log_path else None
