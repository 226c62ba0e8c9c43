"""Calling the host build's operations as XLA does, on the CPU device."""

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
