#!/usr/bin/env python3
"""Host cost of one call of each operation: from the XLA call frame through decoding, the
operand checks, the launch planning (with its device queries) and the launch, with the kernel
itself not run (the CPU device's count-only mode validates and records launches).

The baseline on the same path is scatter_add_1, whose body checks little and launches at
once (decode + launch): the difference to it is what an operation costs beyond its launch.
Each backward tensor product case is also set against the forward case of the same problem:
the backward plans two gradient problems and checks six buffers, and should cost at most twice
as much.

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


def convolution(channels, dim, num_coef, idx=np.int32, val=np.float32, num_nodes=1000,
                degree=8):
    width = {(np.int32, np.float32): 8, (np.uint8, np.float16): 8}[(idx, val)]
    coef = aligned((num_coef, width), idx)
    edges = num_nodes * degree
    x = aligned((num_nodes, dim, channels), val)
    y = aligned((edges, 3), val)
    scalars = aligned((edges, 2, channels), val)
    neighbors = aligned((edges,), np.int32)
    offsets = aligned((num_nodes + 1,), np.int32)
    out = aligned((num_nodes, dim, channels), val)
    attrs = {"num_nodes": num_nodes, "debug": 0}
    return ENTRIES["convolution"], [coef, x, y, scalars, neighbors, offsets], [out], attrs


def convolution_bwd(channels, dim, num_coef, idx=np.int32, val=np.float32, nodes=1024,
                    edges=4096, perm=True):
    width = {(np.int32, np.float32): 8, (np.uint8, np.float16): 8}[(idx, val)]
    coef = aligned((3 * num_coef, width), idx)
    x = aligned((nodes, dim, channels), val)
    y = aligned((edges, 4), val)
    scalars = aligned((edges, 3, channels), val)
    grad_out = aligned((nodes, dim, channels), val)
    index = [aligned((edges,), np.int32), aligned((nodes + 1,), np.int32),
             aligned((edges if perm else 0,), np.int32)]
    results = [aligned(a.shape, val) for a in (x, y, scalars)]
    attrs = {"num_nodes": nodes, "debug": 0}
    return (ENTRIES["convolution_bwd"], [coef, x, y, scalars, grad_out] + index, results,
            attrs)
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
    ("convolution 32 channels, 16 components", convolution(32, 16, 300)),
    ("convolution 128 channels, u8/f16", convolution(128, 9, 200, np.uint8, np.float16)),
    ("convolution 1024 channels, 25 components, opt-in", convolution(1024, 25, 3000)),
    # the backward convolution clears grad_y and grad_scalars (two fill launches) before its
    # kernel
    ("convolution_bwd 32 channels, 9 components", convolution_bwd(32, 9, 100)),
    ("convolution_bwd 128 channels, u8/f16, no perm", convolution_bwd(128, 9, 100, np.uint8,
                                                                      np.float16, perm=False)),
    ("convolution_bwd 96 channels, 9 components, opt-in", convolution_bwd(96, 9, 600)),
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
