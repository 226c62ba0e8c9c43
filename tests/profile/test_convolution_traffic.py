"""The shared-memory traffic of the convolution kernels' loops over slots: a warp's request
takes no more wavefronts than its bytes need (no bank conflict), for every vector width that
a thread's channels are read in, up to double x 4, whose two 16-byte pieces the lanes take in
a staggered order.

A site counts as part of the loop over slots when it runs at least once per slot and warp;
the table's copy and split run once per block and are left out, and so is the staging's
asynchronous copy routine, whose one site serves the x tile, the y row and the scalars tile,
so that the profile pairs the k-th copy of lanes that copy for different tiles."""

import pathlib
import sys

import numpy as np
import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "python"))
import conv_helpers as h  # noqa: E402
from ops_helpers import aligned, call  # noqa: E402

rng = np.random.default_rng(4105)

NODES, DEGREE, NUM_COEF = 10, 4, 24
DIMS = (3, 2, 4, 2)  # dim_x, dim_y, dim_out, num_scalars

# (index type, value type, channels): vectors of 4, 8, 16 and 32 bytes per thread.
CASES = [(np.int32, np.float32, 32), (np.uint8, np.float16, 128), (np.int32, np.float32, 128),
         (np.uint8, np.float64, 128)]


def buffer(array, output=False):
    return (array.ctypes.data, array.nbytes, output)


def operand(shape, val):
    return aligned(shape, val, rng.uniform(-1, 1, size=shape))


def graph():
    offsets = np.arange(NODES + 1, dtype=np.int32) * DEGREE
    neighbors = rng.integers(0, NODES, size=NODES * DEGREE).astype(np.int32)
    return aligned(neighbors.shape, np.int32, neighbors), aligned(offsets.shape, np.int32, offsets)


def sorted_entries(key_bound, bounds, val):
    keys = np.sort(rng.integers(0, key_bound, size=NUM_COEF))
    return [(np.dtype(val).type(rng.standard_normal()), int(k),
             *(int(rng.integers(b)) for b in bounds)) for k in keys]


def forward(idx, val, channels):
    dim_x, dim_y, dim_out, num_scalars = DIMS
    neighbors, offsets = graph()
    coef = h.table(sorted_entries(dim_out, (dim_x, dim_y, num_scalars), val), idx, val)
    inputs = [coef, operand((NODES, dim_x, channels), val), operand((neighbors.size, dim_y), val),
              operand((neighbors.size, num_scalars, channels), val), neighbors, offsets]
    return "convolution", inputs, [aligned((NODES, dim_out, channels), val, 0)]


def backward(idx, val, channels):
    dim_x, dim_y, dim_out, num_scalars = DIMS
    neighbors, offsets = graph()
    tables = [sorted_entries(dim_x, (dim_out, dim_y, num_scalars), val),
              sorted_entries(dim_y, (dim_out, dim_x, num_scalars), val),
              sorted_entries(num_scalars, (dim_out, dim_y, dim_x), val)]
    coef = h.table(tables[0] + tables[1] + tables[2], idx, val)
    x = operand((NODES, dim_x, channels), val)
    y = operand((neighbors.size, dim_y), val)
    scalars = operand((neighbors.size, num_scalars, channels), val)
    inputs = [coef, x, y, scalars, operand((NODES, dim_out, channels), val), neighbors, offsets,
              aligned((0,), np.int32)]
    return "convolution_bwd", inputs, [aligned(a.shape, val, 0) for a in (x, y, scalars)]


@pytest.mark.parametrize("make", [forward, backward], ids=["forward", "backward"])
@pytest.mark.parametrize("idx,val,channels", CASES,
                         ids=[f"{np.dtype(v).name}-{c}" for _, v, c in CASES])
def test_the_loop_over_slots_has_no_bank_conflict(device, make, idx, val, channels):
    name, inputs, results = make(idx, val, channels)
    device.begin_memory_profile([buffer(a) for a in inputs] + [buffer(a, True) for a in results])
    code, message = call(name, inputs, results, num_nodes=NODES, debug=0)
    launches = device.end_memory_profile()
    assert (code, message) == (0, "")

    (launch,) = [l for l in launches if "convolution::kernel" in l["kernel"]]
    warps = launch["block"][0] * launch["block"][1] // 32
    loop_sites = [s for s in launch["sites"]
                  if s["space"] == "shared" and s["kind"] != "async"
                  and s["requests"] >= NODES * DEGREE * warps]
    assert loop_sites
    assert [(s["units"], s["requests"]) for s in loop_sites] == [
        (s["fewest"], s["requests"]) for s in loop_sites]
