import zlib

import pytest
import qor_cpu_device


@pytest.fixture(autouse=True)
def cpu_device(request):
    """A device with default limits whose fibers run in a shuffled order, so
    that a kernel missing a barrier gives a wrong result."""
    qor_cpu_device.reset()
    qor_cpu_device.set_shuffle(True, seed=zlib.crc32(request.node.nodeid.encode()))
    yield qor_cpu_device
    qor_cpu_device.reset()
