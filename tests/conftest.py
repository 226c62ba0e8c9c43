"""Puts the host build's modules on the path: the qor_ops module built against
the CPU device, the CPU device's controls and the XLA call-frame harness."""

import sys

from host_build import HOST_BUILD

for sub in ("harness", "python"):
    path = str(HOST_BUILD / sub)
    if path not in sys.path:
        sys.path.insert(0, path)
