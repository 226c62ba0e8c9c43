#!/usr/bin/env python3
"""Host cost of one tensor_product or tensor_product_bwd call: from the XLA call frame
through decoding, the operand checks, the launch planning (with its device queries) and the
launch, with the kernel itself not run (the CPU device's count-only mode validates and records
launches).

The baseline on the same path is scatter_add_1, whose body checks little and launches at
once (decode + launch): the difference to it is what tensor_product costs beyond its launch.
Each backward case is also set against the forward case of the same problem: the backward
plans two gradient problems and checks six buffers, and should cost at most twice as much.

    QOR_HOST_BUILD_DIR=build/host python3 benchmarks/host_cost.py [-n CALLS] [--repeat R]
"""

import argparse
import os
import pathlib
import statistics
import sys

# Idle BLAS worker threads spin and steal the CPU from the measured calls.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
ROOT = pathlib.Path(__file__).resolve().parents[1]
BUILD = pathlib.Path(os.environ.get("QOR_HOST_BUILD_DIR", ROOT / "build" / "host"))
sys.path[:0] = [str(BUILD / "python"), str(BUILD / "harness")]

import numpy as np  # noqa: E402
import qor_cpu_device as device  # noqa: E402
import qor_ffi_harness as harness  # noqa: E402
import qor_ops  # noqa: E402

OUTER, INNER, MAP = 0, 1, 2
LEADING, TRAILING = 0, 1
ENTRIES = qor_ops.get_registrations()


def aligned(shape, dtype):
    dtype = np.dtype(dtype)
    nbytes = int(np.prod(shape)) * dtype.itemsize
    raw = np.zeros(nbytes + 64, np.uint8)
    start = -raw.ctypes.data % 64
    return raw[start:start + nbytes].view(dtype).reshape(shape)


ENTRY_WIDTH = {(np.int32, np.float32): 4, (np.uint8, np.float16): 8}  # index elements per entry


def tensor_product(mode, layout, c1, c2, dim, num_idx, idx=np.int32, val=np.float32,
                   batch=1024):
    width = ENTRY_WIDTH[(idx, val)]
    coef = aligned((num_idx, width), idx)
    shape = (batch, dim, c1) if layout == TRAILING else (batch, c1, dim)
    lhs = aligned(shape, val)
    rhs = aligned(shape[:1] + (shape[1], c2) if layout == TRAILING else (batch, c2, dim), val)
    oc = c1 * c2 if mode == OUTER else 1 if mode == INNER else c1
    out = aligned((batch, dim, oc) if layout == TRAILING else (batch, oc, dim), val)
    attrs = {"num_out": dim, "mode": mode, "layout": layout, "debug": 0}
    return ENTRIES["tensor_product"], [coef, lhs, rhs], [out], attrs


def tensor_product_bwd(mode, c1, c2, dim, num_idx, idx=np.int32, val=np.float32, batch=1024):
    """The backward of the trailing-channels product of the same shapes: both lists of
    num_idx entries, lhs, rhs and grad_out, the two gradients."""
    coef = aligned((2, num_idx, ENTRY_WIDTH[(idx, val)]), idx)
    lhs, rhs = aligned((batch, dim, c1), val), aligned((batch, dim, c2), val)
    oc = c1 * c2 if mode == OUTER else 1 if mode == INNER else c1
    grad_out = aligned((batch, dim, oc), val)
    attrs = {"mode": mode, "layout": TRAILING, "debug": 0}
    return (ENTRIES["tensor_product_bwd"], [coef, lhs, rhs, grad_out],
            [aligned(lhs.shape, val), aligned(rhs.shape, val)], attrs)


CASES = [
    ("tensor_product trailing OUTER 8x8, 9 components", tensor_product(OUTER, TRAILING, 8, 8, 9,
                                                                      100)),
    ("tensor_product trailing INNER 128, 9 components", tensor_product(INNER, TRAILING, 128,
                                                                      128, 9, 100)),
    ("tensor_product trailing MAP 64, u8/f16", tensor_product(MAP, TRAILING, 64, 64, 9, 100,
                                                              np.uint8, np.float16)),
    ("tensor_product trailing OUTER 64x64, opt-in", tensor_product(OUTER, TRAILING, 64, 64, 100,
                                                                  1000, batch=4)),
    ("tensor_product leading OUTER 4x4, 9 components", tensor_product(OUTER, LEADING, 4, 4, 9,
                                                                     100)),
    ("tensor_product trailing OUTER 1x128, 9 components", tensor_product(OUTER, TRAILING, 1, 128,
                                                                        9, 100)),
    ("tensor_product_bwd of INNER 128, 9 components", tensor_product_bwd(INNER, 128, 128, 9,
                                                                        100)),
    ("tensor_product_bwd of MAP 64, u8/f16", tensor_product_bwd(MAP, 64, 64, 9, 100, np.uint8,
                                                                np.float16)),
    ("tensor_product_bwd of OUTER 1x128, 9 components", tensor_product_bwd(OUTER, 1, 128, 9,
                                                                          100)),
]

# Each backward case and the forward case of its problem.
FORWARD_OF = {
    "tensor_product_bwd of INNER 128, 9 components":
        "tensor_product trailing INNER 128, 9 components",
    "tensor_product_bwd of MAP 64, u8/f16": "tensor_product trailing MAP 64, u8/f16",
    "tensor_product_bwd of OUTER 1x128, 9 components":
        "tensor_product trailing OUTER 1x128, 9 components",
}


def baseline():
    """scatter_add_1 on a small problem: its body checks little and launches at once."""
    index = aligned((16,), np.int32)
    values = aligned((1024, 16), np.float32)
    out = aligned((1024, 16), np.float32)
    return ENTRIES["scatter_add_1"], [index, values], [out], {"num_out": 16}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("-n", type=int, default=20000, help="calls per measurement")
    parser.add_argument("--repeat", type=int, default=9,
                        help="rounds over all cases, interleaved (median taken)")
    args = parser.parse_args()

    device.reset()
    device.set_count_only(True)
    device.reset_launch_stats()
    cases = [("scatter_add_1 (decode + launch)", baseline())] + CASES
    times = {name: [] for name, _ in cases}
    for _ in range(args.repeat):  # interleaved, so that drifts of the machine hit all alike
        for name, (entry, call_args, results, attrs) in cases:
            times[name].append(harness.call_timed(entry, call_args, results, attrs, args.n))
    print(f"host build: {BUILD}; ns per call, median of {args.repeat} rounds of {args.n} "
          "calls; kernels counted, not run\n")
    scatter = statistics.median(times[cases[0][0]])
    for name, _ in cases:
        ns = statistics.median(times[name])
        extra = "" if name == cases[0][0] else f"   ({ns - scatter:+.0f} ns beyond scatter_add_1)"
        if name in FORWARD_OF:
            extra += f", {ns / statistics.median(times[FORWARD_OF[name]]):.2f} x the forward"
        print(f"  {ns:8.0f} ns  {name}{extra}")
    print(f"\nlaunches counted: {device.launch_count()}")
    device.reset()


if __name__ == "__main__":
    main()
