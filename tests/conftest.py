"""Puts the host build's modules on the path: the qor_ops module built against
the CPU device, the CPU device's controls and the XLA call-frame harness."""

import os
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
HOST_BUILD = pathlib.Path(os.environ.get("QOR_HOST_BUILD_DIR", ROOT / "build" / "host"))
SANITIZED = "LD_PRELOAD" in os.environ and "asan" in os.environ["LD_PRELOAD"]

for sub in ("harness", "python"):
    path = str(HOST_BUILD / sub)
    if path not in sys.path:
        sys.path.insert(0, path)
