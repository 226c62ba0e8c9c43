"""Calling the host build's operations as XLA does, on the CPU device, with
arrays laid out as XLA lays out its buffers: each in an allocation of its own
that ends where the array ends (exact_buffers)."""

import exact_buffers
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
    """An array whose data starts on a 64-byte boundary, as XLA's buffers do, and ends where its
    allocation ends (exact_buffers), so that AddressSanitizer sees any access past it."""
    array = exact_buffers.array(shape, dtype)
    if fill is not None:
        array[...] = fill
    return array


# Rounding error bounds, relative to the sum of the terms' magnitudes: half rounds after every
# product, fused multiply-add and sum (about 2^-11 each). Below its normal range half has a
# fixed spacing of 2^-24, which bounds small results absolutely.
TOLERANCE = {np.float16: 2e-2, np.float32: 1e-5, np.float64: 1e-13}
ABSOLUTE = {np.float16: 64 * 2.0**-24, np.float32: 1e-37, np.float64: 1e-300}


def misaligned(array):
    """A copy of `array` whose data starts 4 bytes past a 64-byte boundary and ends where its
    allocation ends; the 4 bytes before it are poisoned under AddressSanitizer."""
    view = exact_buffers.array(array.shape, array.dtype, offset=4)
    view[...] = array
    return view
