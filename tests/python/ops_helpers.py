"""Calling the host build's operations as XLA does, on the CPU device, with
arrays laid out as XLA lays out its buffers."""

import numpy as np
import qor_cpu_device
import qor_ffi_harness as harness
import qor_ops

REGISTRATIONS = qor_ops.get_registrations()


def call(name, args, results, **attrs):
    """Calls the operation's handler entry; returns (error code, message)."""
    return harness.call(REGISTRATIONS[name], args, results, attrs)


def launches():
    """Number of kernel launches the CPU device has accepted."""
    return qor_cpu_device.launch_count()


def aligned(shape, dtype, fill=None):
    """An array whose data starts on a 64-byte boundary, as XLA's buffers do."""
    dtype = np.dtype(dtype)
    nbytes = int(np.prod(shape, dtype=np.int64)) * dtype.itemsize
    raw = np.empty(nbytes + 64, np.uint8)
    start = -raw.ctypes.data % 64
    array = raw[start:start + nbytes].view(dtype).reshape(shape)
    if fill is not None:
        array[...] = fill
    return array



# Rounding error bounds, relative to the sum of the terms' magnitudes: half rounds after every
# product, fused multiply-add and sum (about 2^-11 each). Below its normal range half has a
# fixed spacing of 2^-24, which bounds small results absolutely.
TOLERANCE = {np.float16: 2e-2, np.float32: 1e-5, np.float64: 1e-13}
ABSOLUTE = {np.float16: 64 * 2.0**-24, np.float32: 1e-37, np.float64: 1e-300}


def misaligned(array):
    """A copy of `array` whose data starts 4 bytes past a 64-byte boundary."""
    raw = aligned(array.nbytes + 8, np.uint8)
    view = raw[4:4 + array.nbytes].view(array.dtype).reshape(array.shape)
    view[...] = array
    return view
