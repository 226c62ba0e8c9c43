"""Where the host build's modules are, and whether this run is sanitized."""

import os
import pathlib

ROOT = pathlib.Path(__file__).resolve().parents[1]
HOST_BUILD = pathlib.Path(os.environ.get("QOR_HOST_BUILD_DIR", ROOT / "build" / "host"))
SANITIZED = "asan" in os.environ.get("LD_PRELOAD", "")
