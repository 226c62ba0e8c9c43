"""tensor_product from an XLA call frame to its result, on the CPU device, checked against
the references of tp_reference."""

import numpy as np
import pytest
import qor_cpu_device as device
import qor_ffi_harness as harness
import qor_ops

from ops_helpers import ABSOLUTE, TOLERANCE, aligned, misaligned
from tp_reference import (INNER, LEADING, MAP, OUTER, TRAILING, few_bits, output_channels,
                          reference, reference_trailing_exact, table)

ENTRY = qor_ops.get_registrations()["tensor_product"]
OK, INVALID, INTERNAL = 0, 3, 13
SENTINEL = -777.0
DEFAULT = 49152  # the CPU device's default shared memory per block

PAIRS = [(np.uint8, np.float32), (np.int32, np.float32), (np.uint8, np.float64),
         (np.int32, np.float64), (np.uint8, np.float16), (np.int32, np.float16)]
FULL_PAIRS = [p for p in PAIRS if p[1] != np.float16]


def pair_id(pair):
    return f"{np.dtype(pair[0]).name}-{np.dtype(pair[1]).name}"


# --- building a call ----------------------------------------------------------------------------

def operand_shape(layout, batch, dim, channels):
    return (batch, channels, dim) if layout == LEADING else (batch, dim, channels)


def call(coef, lhs, rhs, out, num_out, mode, layout, debug=0):
    return harness.call(ENTRY, [coef, lhs, rhs], [out],
                        {"num_out": num_out, "mode": mode, "layout": layout, "debug": debug})


# --- checking results -------------------------------------------------------------------------



def assert_matches(out, entries, lhs, rhs, num_out, mode, layout, c1, c2):
    want, magnitude = reference(entries, lhs, rhs, num_out, mode, layout, c1, c2)
    got = out.astype(np.float64).reshape(want.shape)
    bound = TOLERANCE[out.dtype.type] * magnitude + ABSOLUTE[out.dtype.type]
    bad = ~(np.abs(got - want) <= bound)
    assert not bad.any(), (
        f"{bad.sum()} of {bad.size} elements differ, first at {np.argwhere(bad)[0]}: "
        f"got {got[bad][0]}, want {want[bad][0]}")


rng = np.random.default_rng(2024)


def make_entries(runs, num_out, d1, d2, val, keys=None, stray=0):
    """A table of runs of equal keys (run lengths as given), keys drawn without repeats from
    0 .. num_out - 1 unless given, so that some output components have no entry. `stray`
    entries whose k, i or j lie outside the output or the operands are mixed in, keeping
    equal keys adjacent: inside a run with the run's key, between runs also as runs of
    their own."""
    if keys is None:
        keys = rng.choice(num_out, size=len(runs), replace=False)
    entries = []
    for key, length in zip(keys, runs):
        for _ in range(length):
            entries.append((rng.standard_normal(), int(key), int(rng.integers(d1)),
                            int(rng.integers(d2))))
    for _ in range(stray):
        n = int(rng.integers(1, len(entries)))
        key = entries[n - 1][1]
        choices = [(key, d1 + int(rng.integers(3)), 0), (key, 0, d2 + int(rng.integers(3)))]
        if entries[n][1] != key:  # between two runs
            choices.append((num_out + int(rng.integers(3)), 0, 0))
        entries.insert(n, (rng.standard_normal(), *choices[int(rng.integers(len(choices)))]))
    return [(np.dtype(val).type(v), k, i, j) for v, k, i, j in entries]


def operand(shape, val):
    return aligned(shape, val, rng.uniform(-1, 1, size=shape).astype(val))


def run_case(pair, mode, layout, c1, c2, d1, d2, num_out, entries, batch, debug=0,
             operands=False):
    """Runs one product and checks it against the float64 reference; returns the output, or
    with `operands` also lhs and rhs before it."""
    idx, val = pair
    coef = table(entries, idx, val)
    lhs = operand(operand_shape(layout, batch, d1, c1), val)
    rhs = operand(operand_shape(layout, batch, d2, c2), val)
    oc = output_channels(mode, c1, c2)
    out_shape = (batch, num_out, oc) if layout == TRAILING else (batch, oc, num_out)
    out = aligned(out_shape, val, SENTINEL)
    assert call(coef, lhs, rhs, out, num_out, mode, layout, debug) == (OK, "")
    assert_matches(out, entries, lhs, rhs, num_out, mode, layout, c1, c2)
    return (lhs, rhs, out) if operands else out


def set_limits(optin, default):
    device.set_config(max_shared_memory_per_block_optin=optin,
                      max_shared_memory_per_block=default)


# --- results ------------------------------------------------------------------------------------

# (name, mode, channels1, channels2, dim1, dim2, num_out, run lengths, batch, shared memory
#  limits (opt-in, default) for float values, None for the device's own, and what the plan
#  must choose by its rules: N and the number of chunks, and where every value type agrees,
#  whether the block has several thread rows). The limits scale with the value size, so that
#  every value type gets the same N and chunks.
SMALL = (4096, 4096)
TRAILING_CASES = [
    ("outer one channel", OUTER, 1, 1, 3, 4, 7, [1, 3, 2, 5], 3, None, {"n": 1, "chunks": 1}),
    ("outer 8x8 N=2", OUTER, 8, 8, 9, 9, 9, [12, 1, 30, 7, 50], 2, None, {"n": 2, "chunks": 1}),
    ("outer 4x64 N=4", OUTER, 4, 64, 3, 2, 5, [3, 9, 2], 2, None, {"n": 4, "chunks": 1}),
    # the output takes several chunks while both operands stay staged whole
    ("outer chunks, whole operands", OUTER, 16, 16, 8, 8, 20, [4, 1, 9, 2, 6], 2, (8192, 8192),
     {"n": 2, "chunks": 4, "rows": True}),
    ("outer chunks, lhs wider than a chunk", OUTER, 256, 2, 2, 2, 6, [3, 5, 2], 2, SMALL,
     {"n": 4, "chunks": 4}),
    ("outer chunks, rhs wider than a chunk", OUTER, 1, 256, 2, 2, 6, [3, 5, 2], 2, SMALL,
     {"n": 1, "chunks": 2}),
    ("outer chunks, rhs window reused", OUTER, 2, 128, 2, 2, 5, [4, 2, 3], 2, (2048, 2048),
     {"n": 2, "chunks": 4}),
    ("outer chunks, both operands wider than a chunk", OUTER, 128, 128, 2, 2, 5, [4, 2, 3], 2,
     (2048, 2048), {"n": 2, "chunks": 256, "rows": True}),
    # the work split's bounds need more room than the two one-element tiles
    ("outer bounds beyond the tiles", OUTER, 1, 1, 1, 1, 16, [100] * 10, 2, None,
     {"n": 1, "chunks": 1, "rows": True}),
    # 4096 threads would cover the span: the block stops at 1024
    ("outer 128x128 at the thread limit", OUTER, 128, 128, 1, 1, 4, [2, 1, 3], 2, None,
     {"n": 4, "chunks": 4}),
    ("inner one channel", INNER, 1, 1, 3, 4, 7, [1, 3, 2, 5], 3, None, {"n": 1, "chunks": 1}),
    ("inner half a warp", INNER, 16, 16, 5, 6, 9, [2, 8, 1, 3, 4, 6], 2, None,
     {"n": 1, "chunks": 1}),
    ("inner 64 N=2", INNER, 64, 64, 4, 3, 6, [5, 1, 7], 2, None, {"n": 2, "chunks": 1}),
    ("inner 128 rows", INNER, 128, 128, 9, 9, 9, [20, 10, 30, 15, 25], 2, None,
     {"n": 4, "chunks": 1, "rows": True}),
    ("inner chunks", INNER, 256, 256, 2, 2, 6, [3, 5, 2, 9], 2, SMALL, {"n": 4, "chunks": 2}),
    ("inner chunks N=1", INNER, 256, 256, 4, 4, 6, [3, 5, 2], 2, (2048, 2048),
     {"n": 1, "chunks": 8}),
    ("map one channel", MAP, 1, 1, 3, 4, 7, [1, 3, 2, 5], 3, None, {"n": 1, "chunks": 1}),
    ("map 8", MAP, 8, 8, 5, 6, 9, [2, 8, 1, 3], 2, None, {"n": 1, "chunks": 1}),
    ("map 128 rows", MAP, 128, 128, 9, 9, 9, [20, 10, 30, 15, 25], 2, None,
     {"n": 4, "chunks": 1, "rows": True}),
    ("map 64 rows", MAP, 64, 64, 3, 3, 20, [2, 1, 4, 3, 5, 2, 1, 6, 3, 2], 3, (8192, 8192),
     {"n": 2, "chunks": 1, "rows": True}),
    ("map chunks", MAP, 256, 256, 2, 2, 6, [3, 5, 2, 9], 2, SMALL, {"n": 4, "chunks": 2}),
]

LEADING_CASES = [
    ("outer one channel", OUTER, 1, 1, 3, 4, 7, [1, 3, 2, 5], 3, None, {}),
    # runs that cross the borders of a warp (32 entries) and of a walk pass (128 entries)
    ("outer crossing borders", OUTER, 3, 5, 10, 7, 12, [30, 4, 100, 3, 160, 7], 2, None, {}),
    ("inner one channel", INNER, 1, 1, 3, 4, 7, [1, 3, 2, 5], 3, None, {}),
    ("inner crossing borders", INNER, 4, 4, 10, 7, 12, [30, 4, 100, 3, 160, 7], 2, None, {}),
    # one rhs row for every pass; rows of one value per thread and of one more
    ("outer one rhs channel", OUTER, 5, 1, 128, 129, 9, [2, 2, 1, 3, 2, 1, 2], 2, None, {}),
    ("outer one lhs channel", OUTER, 1, 6, 7, 5, 10, [3, 1, 4, 1, 5, 9, 2, 6], 2, None, {}),
    ("inner rows of the block's width", INNER, 3, 3, 129, 128, 9, [2, 5, 1, 3], 2, None, {}),
    # the largest table held in registers (512 entries), and one entry more
    ("outer 512 entries", OUTER, 2, 3, 6, 6, 200, [4] * 128, 2, None, {}),
    ("outer 513 entries", OUTER, 2, 3, 6, 6, 200, [3] * 171, 2, None, {}),
    ("inner 512 entries", INNER, 3, 3, 6, 6, 200, [4] * 128, 2, None, {}),
    ("inner 513 entries", INNER, 3, 3, 6, 6, 200, [3] * 171, 2, None, {}),
]

RESULT_CASES = (
    [pytest.param(pair, TRAILING, *case, id=f"trailing {case[0]} {pair_id(pair)}")
     for case in TRAILING_CASES for pair in PAIRS] +
    [pytest.param(pair, LEADING, *case, id=f"leading {case[0]} {pair_id(pair)}")
     for case in LEADING_CASES for pair in FULL_PAIRS])


@pytest.mark.parametrize(
    "pair,layout,name,mode,c1,c2,d1,d2,num_out,runs,batch,limits,expect", RESULT_CASES)
def test_matches_reference(pair, layout, name, mode, c1, c2, d1, d2, num_out, runs, batch,
                           limits, expect):
    """Within rounding of the float64 reference; in half and single precision on the trailing
    kernels also bit for bit what the prescribed order of rounding gives."""
    if limits:
        scale = np.dtype(pair[1]).itemsize / 4
        set_limits(int(limits[0] * scale), int(limits[1] * scale))
    entries = make_entries(runs, num_out, d1, d2, pair[1])
    lhs, rhs, out = run_case(pair, mode, layout, c1, c2, d1, d2, num_out, entries, batch,
                             operands=True)

    launch = device.last_launch()
    if layout == LEADING:
        assert launch["grid"] == (batch, 1, 1) and launch["block"] == (128, 1, 1)
        return
    block_x, block_y, _ = launch["block"]
    widest = max(c1, c2, output_channels(mode, c1, c2))
    assert -(-widest // (block_x * expect["n"])) == expect["chunks"]
    assert (block_y > 1) == expect.get("rows", block_y > 1)
    if pair[1] != np.float64:
        want = reference_trailing_exact(entries, lhs, rhs, num_out, mode, c1, c2, expect["n"],
                                        block_x)
        np.testing.assert_array_equal(out, want.reshape(out.shape))


@pytest.mark.parametrize(
    "name,mode,c1,c2,d1,d2,num_out,runs,batch,limits,expect",
    [pytest.param(*case, id=case[0]) for case in TRAILING_CASES if case[-1]["n"] == 4])
def test_double_rounds_in_the_kernels_order(name, mode, c1, c2, d1, d2, num_out, runs, batch,
                                            limits, expect):
    """Double precision bit for bit, where a thread's four channels are 32 bytes: with values
    of a few significant bits the exact reference holds in float64 too."""
    pair = (np.int32, np.float64)
    if limits:
        set_limits(2 * limits[0], 2 * limits[1])
    entries = [(value, k, i, j) for (_, k, i, j), value in
               zip(make_entries(runs, num_out, d1, d2, np.float64), few_bits(rng, sum(runs)))]
    lhs = aligned((batch, d1, c1), np.float64, few_bits(rng, (batch, d1, c1)))
    rhs = aligned((batch, d2, c2), np.float64, few_bits(rng, (batch, d2, c2)))
    out = aligned((batch, num_out, output_channels(mode, c1, c2)), np.float64, SENTINEL)
    assert call(table(entries, *pair), lhs, rhs, out, num_out, mode, TRAILING) == (OK, "")
    block_x = device.last_launch()["block"][0]
    want = reference_trailing_exact(entries, lhs, rhs, num_out, mode, c1, c2, 4, block_x)
    np.testing.assert_array_equal(out.view(np.uint64), want.reshape(out.shape).view(np.uint64))


KERNELS = [pytest.param(layout, mode, pair, id=f"{name} {mode_name} {pair_id(pair)}")
           for layout, name in ((TRAILING, "trailing"), (LEADING, "leading"))
           for mode, mode_name in ((OUTER, "outer"), (INNER, "inner"), (MAP, "map"))
           for pair in PAIRS
           if layout == TRAILING or (mode != MAP and pair[1] != np.float16)]


@pytest.mark.parametrize("layout,mode,pair", KERNELS)
def test_index_255(layout, mode, pair):
    """Components 255, the largest byte index; in the leading kernel also the key of the lanes
    past the table's end, whose last pass of 128 entries is partly empty here."""
    runs = [3, 40, 1, 70, 2, 5, 80]  # 201 entries
    keys = [7, 0, 254, 100, 3, 200, 255]
    entries = make_entries(runs, 256, 256, 256, pair[1], keys=keys)
    entries[-1] = (entries[-1][0], 255, 255, 255)
    entries[30] = (entries[30][0], entries[30][1], 255, 0)
    entries[31] = (entries[31][0], entries[31][1], 0, 255)
    out = run_case(pair, mode, layout, 2, 2, 256, 256, 256, entries, 3)
    unnamed = out[:, 1, :] if layout == TRAILING else out[:, :, 1]
    assert (unnamed == 0).all()


@pytest.mark.parametrize("layout,mode,pair", KERNELS)
def test_entries_outside_the_arrays_are_skipped(layout, mode, pair):
    """Entries whose k, i or j lie outside the output or the operands contribute nothing and
    touch nothing, inside runs, between runs and between the segments of thread rows."""
    num_out, d1, d2 = 24, 5, 4
    if pair[0] == np.uint8:  # the largest byte index lies outside too
        num_out, d1, d2 = 253, 253, 253
    else:  # little shared memory, so that blocks have several thread rows
        set_limits(8192, 8192)
    entries = make_entries([6, 2, 9, 1, 4, 3, 7, 2, 5], num_out, d1, d2, pair[1], stray=12)
    if pair[0] == np.int32:  # and so do negative components
        entries.insert(3, (entries[2][0], entries[2][1], -1, 0))
        entries.insert(0, (entries[0][0], -7, 0, 0))
    else:
        entries.insert(3, (entries[2][0], entries[2][1], 255, 255))
        entries.append((entries[0][0], 255, 0, 0))
    run_case(pair, mode, layout, 8, 8, d1, d2, num_out, entries, 3)
    if layout == TRAILING:
        assert device.last_launch()["block"][1] > 1


@pytest.mark.parametrize("pair", [(np.int32, np.float32), (np.uint8, np.float16)], ids=pair_id)
@pytest.mark.parametrize("mode,c1,c2", [(OUTER, 1, 1024), (INNER, 4096, 4096),
                                        (MAP, 4096, 4096)])
def test_batch_larger_than_the_grid(pair, mode, c1, c2):
    entries = make_entries([2, 1, 3], 4, 2, 2, pair[1])
    run_case(pair, mode, TRAILING, c1, c2, 2, 2, 4, entries, 300)
    assert device.last_launch()["grid"][0] < 300


def test_inner_chunks_with_several_batch_rows_per_block_opt_in():
    """8192 channels in double precision: two chunks of 4096 (1024 threads x 4), whose tiles
    need more than the default shared memory, so the instance that keeps partial sums across
    chunks is opted in; 300 batch rows on 264 blocks, so blocks take a second row, whose slots
    must start from zero again. Components 1, 3 and 4 are no entry's key."""
    pair = (np.int32, np.float64)
    entries = make_entries([2, 1, 3], 6, 1, 1, np.float64, keys=[0, 5, 2])
    run_case(pair, INNER, TRAILING, 8192, 8192, 1, 1, 6, entries, 300)
    launch = device.last_launch()
    assert launch["grid"] == (264, 1, 1) and launch["block"] == (1024, 1, 1)
    assert launch["dynamic_smem_bytes"] > DEFAULT


def test_leading_sums_every_order_of_keys():
    """A key that comes back after other keys, within one warp and across warps and passes,
    is summed once per occurrence."""
    keys = [0, 1, 0, 2, 2, 1, 0, 0, 3] * 20 + [1, 0, 3]
    for pair in FULL_PAIRS:
        entries = [(np.dtype(pair[1]).type(rng.standard_normal()), k, int(rng.integers(4)),
                    int(rng.integers(5))) for k in keys]
        for mode in (OUTER, INNER):
            run_case(pair, mode, LEADING, 2, 2, 4, 5, 4, entries, 2)


@pytest.mark.parametrize("longest", [1, 2, 3, 5, 9, 17, 32])
def test_leading_run_sums_reach_the_longest_run(longest):
    """The run sums take only the steps that the table's longest run needs: one run of
    `longest` entries from the first lane of the second warp, among runs of one entry."""
    runs = [1] * 32 + [longest] + [1] * 100
    for pair in FULL_PAIRS:
        entries = make_entries(runs, 140, 4, 5, pair[1])
        for mode in (OUTER, INNER):
            run_case(pair, mode, LEADING, 3, 3, 4, 5, 140, entries, 2)


@pytest.mark.parametrize("layout,mode,pair", KERNELS)
def test_empty_table_writes_zeros(layout, mode, pair):
    out = run_case(pair, mode, layout, 2, 2, 3, 3, 5, [], 4)
    assert (out == 0).all()


def test_batch_folds_the_other_extents():
    """Extents that are neither components nor channels are batch rows; the operands are read
    as batch x channels x components (leading) or batch x components x channels (trailing)."""
    pair = (np.int32, np.float64)
    entries = make_entries([2, 3, 1], 6, 10, 4, np.float64)
    coef = table(entries, *pair)
    # leading: lhs 2 x 3 x 5 x 10 is 10 batch rows of 3 channels of 10 components
    lhs = operand((2, 3, 5, 10), np.float64)
    rhs = operand((10, 3, 4), np.float64)
    out = aligned((10, 9, 6), np.float64, SENTINEL)
    assert call(coef, lhs, rhs, out, 6, OUTER, LEADING) == (OK, "")
    assert_matches(out, entries, lhs.reshape(10, 3, 10), rhs, 6, OUTER, LEADING, 3, 3)
    # trailing, rank 2: one channel each
    lhs = operand((7, 10), np.float64)
    rhs = operand((7, 4), np.float64)
    out = aligned((7, 6), np.float64, SENTINEL)
    assert call(coef, lhs, rhs, out, 6, MAP, TRAILING) == (OK, "")
    assert_matches(out, entries, lhs, rhs, 6, MAP, TRAILING, 1, 1)
    # trailing, lhs of rank 2 with rhs of two channels
    rhs = operand((7, 4, 2), np.float64)
    out = aligned((7, 6, 2), np.float64, SENTINEL)
    assert call(coef, lhs, rhs, out, 6, OUTER, TRAILING) == (OK, "")
    assert_matches(out, entries, lhs, rhs, 6, OUTER, TRAILING, 1, 2)


def test_leading_zero_channels():
    """OUTER with no lhs channels has no output; INNER over no channels writes zeros."""
    pair = (np.int32, np.float32)
    entries = make_entries([2, 3], 4, 3, 3, np.float32)
    coef = table(entries, *pair)
    lhs, rhs = aligned((2, 0, 3), np.float32), aligned((2, 0, 3), np.float32)
    out = aligned((2, 1, 4), np.float32, SENTINEL)
    assert call(coef, lhs, rhs, out, 4, INNER, LEADING) == (OK, "")
    assert (out == 0).all()
    out = aligned((2, 0, 4), np.float32)
    assert call(coef, lhs, operand((2, 2, 3), np.float32), out, 4, OUTER, LEADING) == (OK, "")


def test_empty_batch_launches_nothing():
    for layout in (LEADING, TRAILING):
        coef = table(make_entries([2], 3, 2, 2, np.float32), np.int32, np.float32)
        shape = operand_shape(layout, 0, 2, 2)
        lhs, rhs = aligned(shape, np.float32), aligned(shape, np.float32)
        out = aligned((0, 3, 4), np.float32)
        device.reset_launch_stats()
        assert call(coef, lhs, rhs, out, 3, OUTER, layout, debug=1) == (OK, "")
        assert device.launch_count() == 0


@pytest.mark.parametrize("arch", [(7, 5), (10, 0)], ids=["sm75", "sm100"])
def test_results_do_not_depend_on_the_schedule(arch):
    """Threads run in shuffled orders between barriers, so a missing barrier would show; 7.5
    stages with plain copies, 10.0 with asynchronous ones."""
    pair = (np.int32, np.float32)
    for seed in range(3):
        device.set_shuffle(True, seed)
        device.set_config(compute_capability_major=arch[0], compute_capability_minor=arch[1])
        set_limits(8192, 8192)
        entries = make_entries([3, 1, 8, 2, 5, 4, 6], 16, 4, 4, np.float32)
        for mode, c in ((OUTER, 16), (INNER, 256), (MAP, 256)):
            run_case(pair, mode, TRAILING, c, c, 4, 4, 16, entries, 2)
        for mode in (OUTER, INNER):
            run_case(pair, mode, LEADING, 3, 3, 4, 4, 16, entries, 2)


# --- refusals -----------------------------------------------------------------------------------

def problem(layout=TRAILING, mode=OUTER, pair=(np.int32, np.float32), c1=2, c2=2, d1=3, d2=3,
            num_out=4, batch=2, num_idx=3):
    idx, val = pair
    small = lambda n: min(n, 200)  # table indices that fit a byte
    coef = table(make_entries([num_idx], small(num_out), small(d1), small(d2), val), idx, val)
    lhs = operand(operand_shape(layout, batch, d1, c1), val)
    rhs = operand(operand_shape(layout, batch, d2, c2), val)
    oc = output_channels(mode, c1, c2) if mode in (OUTER, INNER, MAP) else 1
    shape = (batch, num_out, oc) if layout == TRAILING else (batch, oc, num_out)
    return dict(coef=coef, lhs=lhs, rhs=rhs, out=aligned(shape, val, SENTINEL), num_out=num_out,
                mode=mode, layout=layout)


def with_(base, **changes):
    base = dict(base)
    base.update(changes)
    return base


IA = "QOR_ERROR[InvalidArgument]: "
UN = "QOR_ERROR[Unimplemented]: "
TP = IA + "qor_ops.tensor_product: "
OUTER_CH = UN + "TRAILING_CHANNELS requires powers of 2 as LHS and RHS channels. Got "
SAME_CH = (UN + "TRAILING_CHANNELS requires power of 2 as LHS channels and as many RHS channels "
           "with modes MAP | INNER. Got ")
F16 = UN + "LEADING_CHANNELS tensor product does not support float16 yet."


def refusal_cases():
    t = problem()
    lead = problem(layout=LEADING)
    i16 = (np.int16, np.float32)
    odd = problem(c1=6, c2=4)
    lead_big = problem(layout=LEADING, d1=6000, d2=6000, num_out=289, batch=1)
    trail_big = problem(mode=MAP, c1=4, c2=4, d1=9, d2=9, num_out=9, num_idx=20000, batch=1)
    inner = problem(mode=INNER)
    return [
        ("layout 2, types never looked at", with_(problem(pair=(np.int32, np.float16)),
                                                  coef=aligned((3, 8), np.int16, 0), layout=2),
         INVALID, IA + "Invalid tensor product layout."),
        ("outer channel rule first", with_(odd, coef=aligned((3, 8), np.int16, 0)),
         INTERNAL, OUTER_CH + "(6, 4)."),
        ("inner channel rule", problem(mode=INNER, c1=4, c2=8), INTERNAL, SAME_CH + "(4, 8)."),
        ("map channels not a power of 2", problem(mode=MAP, c1=3, c2=3), INTERNAL,
         SAME_CH + "(3, 3)."),
        ("mode 7, channels pass", with_(problem(c1=4, c2=4), mode=7), INVALID,
         IA + "Invalid mode: p.mode is not supported."),
        ("mode 7, channel rule first", with_(problem(c1=3, c2=3), mode=7), INTERNAL,
         SAME_CH + "(3, 3)."),
        ("leading mode 7", with_(lead, mode=-1), INVALID,
         IA + "Invalid mode: p.mode is not supported."),
        ("unsupported pair", with_(t, coef=aligned((3, 8), np.int16, 0)), INVALID,
         IA + "unsupported (IDX, VAL) dtype pair"),
        ("unsupported value type", with_(t, lhs=t["lhs"].astype(np.int32)), INVALID,
         IA + "unsupported (IDX, VAL) dtype pair"),
        ("leading inner channels", problem(layout=LEADING, mode=INNER, c1=2, c2=3), INVALID,
         IA + "Channels of 'INNER' tensor product operands must match."),
        ("leading half inner channels", problem(layout=LEADING, mode=INNER, c1=2, c2=3,
                                                pair=(np.int32, np.float16)),
         INVALID, IA + "Channels of 'INNER' tensor product operands must match."),
        ("leading half", problem(layout=LEADING, pair=(np.uint8, np.float16)), INTERNAL, F16),
        ("leading half over 48 KB", problem(layout=LEADING, pair=(np.uint8, np.float16),
                                            d1=20000, d2=4000, num_out=577, batch=1),
         INVALID, TP + "SMEM overflow (49154 B > 48 KB) unsupported with "
                       "Layout::LEADING_CHANNELS."),
        ("leading map", problem(layout=LEADING, mode=MAP), INTERNAL,
         UN + "Mode::MAP not yet supported with Layout::LEADING_CHANNELS."),
        ("leading over 48 KB", problem(layout=LEADING, d1=6000, d2=6000, num_out=289, batch=1),
         INVALID, TP + "SMEM overflow (49156 B > 48 KB) unsupported with "
                       "Layout::LEADING_CHANNELS."),
        ("trailing over the opt-in maximum", problem(mode=MAP, c1=4, c2=4, d1=9, d2=9, num_out=9,
                                                     num_idx=20000, batch=1),
         INVALID, TP + "SMEM overflow (320288 B >= 232448 B max)"),
        # what the operands and the result must agree on
        ("coef of rank 0", with_(t, coef=aligned((), np.int32, 0)), INVALID,
         TP + "the coefficient table needs rank 1 or more"),
        ("trailing lhs of rank 1", with_(t, lhs=aligned((6,), np.float32, 0)), INVALID,
         TP + "lhs needs rank 2 or more with TRAILING_CHANNELS, got rank 1"),
        ("leading rhs of rank 0", with_(lead, rhs=aligned((), np.float32, 0)), INVALID,
         TP + "rhs needs rank 1 or more with LEADING_CHANNELS, got rank 0"),
        ("no components", with_(t, lhs=aligned((2, 0, 2), np.float32)), INVALID,
         TP + "lhs and rhs need at least one component each, got 0 and 3"),
        ("leading no components", with_(lead, rhs=aligned((2, 2, 0), np.float32)), INVALID,
         TP + "lhs and rhs need at least one component each, got 3 and 0"),
        ("negative num_out", with_(t, num_out=-1), INVALID,
         TP + "num_out must not be negative, got -1"),
        ("batch rows differ", with_(t, rhs=operand((3, 3, 2), np.float32)), INVALID,
         TP + "rhs has 3 batch rows but lhs has 2"),
        ("rhs type", with_(t, rhs=t["rhs"].astype(np.float64)), INVALID,
         TP + "rhs must have the element type of lhs"),
        ("output type", with_(t, out=t["out"].astype(np.float16)), INVALID,
         TP + "the output must have the element type of lhs"),
        ("table shorter than its entries", with_(t, coef=t["coef"][:, :3].copy()), INVALID,
         TP + "the coefficient table must hold 3 entries of 4 index elements each, got 9 "
              "elements"),
        ("byte table of the wrong width", with_(problem(pair=(np.uint8, np.float64)),
                                                coef=aligned((3, 8), np.uint8, 0)),
         INVALID, TP + "the coefficient table must hold 3 entries of 16 index elements each, "
                       "got 24 elements"),
        # 2^31 entries or more, refused for their count before the plan reads it in 32 bits
        # (2^32 + 20000 entries would read as 20000, too many for shared memory)
        *[(f"table of {label} entries", with_(t, coef=harness.Buffer(t["coef"], dims=[count, 4])),
           INVALID, TP + f"the coefficient table must hold fewer than 2^31 entries, got {count}")
          for label, count in [("2^31", 1 << 31), ("2^32", 1 << 32),
                               ("2^32 + 20000", (1 << 32) + 20000)]],
        ("output too small", with_(t, out=aligned((2, 4, 3), np.float32)), INVALID,
         TP + "the output must hold 2 x 4 x 4 = 32 elements, got 24"),
        ("inner output of all channels", with_(problem(mode=INNER), out=aligned((2, 4, 2),
                                                                                np.float32)),
         INVALID, TP + "the output must hold 2 x 1 x 4 = 8 elements, got 16"),
        ("channel row beyond 32 bits", with_(problem(layout=LEADING, c1=1 << 28, d1=8,
                                                     batch=0)), INVALID,
         TP + "a batch row of lhs or rhs must hold fewer than 2^31 elements"),
        # 2^40 x 2^40 elements: a product beyond 63 bits must not wrap to a row that fits
        ("row of 2^80 elements", with_(inner, **{
            name: harness.Buffer(inner[name], dims=[2, 1 << 40, 1 << 40])
            for name in ("lhs", "rhs")}), INVALID,
         TP + "a batch row of lhs or rhs must hold fewer than 2^31 elements"),
        ("misaligned lhs", with_(t, lhs=misaligned(t["lhs"])), INVALID,
         TP + "the coefficient table, lhs, rhs and the output must start on 16-byte boundaries"),
        ("misaligned output", with_(t, out=misaligned(t["out"])), INVALID,
         TP + "the coefficient table, lhs, rhs and the output must start on 16-byte boundaries"),
        ("empty batch, rhs type", with_(problem(batch=0), rhs=aligned((0, 3, 2), np.float64)),
         INVALID, TP + "rhs must have the element type of lhs"),
        # the problem's own refusals come before those of the buffers
        ("leading half before the buffers", with_(problem(layout=LEADING, pair=(np.uint8,
                                                                                np.float16)),
                                                  rhs=aligned((2, 2, 3), np.float32),
                                                  out=aligned((2, 1, 4), np.float16)),
         INTERNAL, F16),
        ("leading map before the buffers", with_(problem(layout=LEADING, mode=MAP),
                                                 out=aligned((2, 1, 4), np.float32)),
         INTERNAL, UN + "Mode::MAP not yet supported with Layout::LEADING_CHANNELS."),
        ("mode 7 before the buffers", with_(problem(c1=4, c2=4), mode=7,
                                            rhs=operand((3, 3, 4), np.float32)),
         INVALID, IA + "Invalid mode: p.mode is not supported."),
        ("leading inner channels before the buffers",
         with_(problem(layout=LEADING, mode=INNER, c1=2, c2=3), out=aligned((2, 2, 4), np.float32)),
         INVALID, IA + "Channels of 'INNER' tensor product operands must match."),
        ("leading overflow before the buffers",
         with_(lead_big, coef=lead_big["coef"][:, :3].copy()), INVALID,
         TP + "SMEM overflow (49156 B > 48 KB) unsupported with Layout::LEADING_CHANNELS."),
        ("trailing overflow before the buffers",
         with_(trail_big, out=misaligned(trail_big["out"])), INVALID,
         TP + "SMEM overflow (320288 B >= 232448 B max)"),
    ]


@pytest.mark.parametrize("name,args,code,message", refusal_cases(),
                         ids=[c[0] for c in refusal_cases()])
def test_refusals(name, args, code, message):
    device.reset_launch_stats()
    out = args["out"]
    before = out.copy()
    assert call(**args) == (code, message)
    assert device.launch_count() == 0
    np.testing.assert_array_equal(out, before)


def test_failed_device_query_is_a_runtime_error():
    for failing in ("get_device", "device_get_attribute"):
        device.reset()
        error = device.errors["cudaErrorNoDevice"]
        device.set_failure(failing, error)
        assert call(**problem()) == (INTERNAL, "QOR_ERROR[CUDA Runtime]: " +
                                     device.error_string(error))
        assert device.launch_count() == 0
        device.clear_failures()
        assert call(**problem()) == (OK, "")  # nothing left pending


def test_failed_synchronisation_under_debug():
    """Trailing launches report it as a launch error, leading launches as a runtime error."""
    error = device.errors["cudaErrorLaunchFailure"]
    text = device.error_string(error)
    device.set_failure("device_synchronize", error)
    assert call(**problem(), debug=1) == (INTERNAL, "QOR_ERROR[CUDA Launch]: " + text)
    assert call(**problem(layout=LEADING), debug=1) == (INTERNAL,
                                                        "QOR_ERROR[CUDA Runtime]: " + text)
    assert call(**problem(), debug=0) == (OK, "")  # no wait, nothing left behind


# --- what debug prints --------------------------------------------------------------------------

def summary(grid, block_x, block_y, n, smem, coef, load, num_idx, mode, dims, channels):
    return (f"> qor::tensor_product::kernel<<<{grid}x1,{block_x}x{block_y}>>> N={n}\n"
            f"\t sizeSMEM: {smem} B\n\t sizeCoef: {coef} B\n\t sizeLoad: {load} B\n"
            f"\t num_idx: {num_idx}\n\t mode: {mode}\n"
            f"\t dims: ({dims[0]}, {dims[1]}) -> {dims[2]}\n"
            f"\t channels: ({channels[0]}, {channels[1]})\n")


SUMMARY_8X8 = summary(8448, 32, 1, 2, 2176, 1600, 576, 100, 0, (9, 9, 9), (8, 8))
SUMMARY_64X64 = summary(1056, 32, 8, 4, 67200, 16000, 51200, 1000, 0, (100, 100, 100), (64, 64))
WARNING_64X64 = "WARNING: opting in to 67200 B > 49152 B shared memory"
SUMMARY_OVERFLOW = summary(1056, 32, 8, 1, 320288, 320000, 288, 20000, 2, (9, 9, 9), (4, 4))
LEADING_SUMMARY = ("> qor::tensor_product::kernel<<<16*SMs,128>>>\n\tsizeLoad: 512 B/SM\n"
                   "\tsizeSMEM: 68 B\n\tsizeCoef: 70 B\n\tunroll: (1,1,1)\n\tchannels: (4,4)\n")
LEADING_SUMMARY_F16 = LEADING_SUMMARY.replace("512 B/SM", "256 B/SM").replace(
    "68 B", "34 B").replace("70 B", "50 B")


DEBUG_CASES = [
    ("summary", problem(c1=8, c2=8, d1=9, d2=9, num_out=9, num_idx=100), 2, SUMMARY_8X8, OK),
    ("quiet", problem(c1=8, c2=8, d1=9, d2=9, num_out=9, num_idx=100), 1, "", OK),
    ("opt-in with summary", problem(c1=64, c2=64, d1=100, d2=100, num_out=100, num_idx=1000,
                                    batch=1), 2, SUMMARY_64X64 + WARNING_64X64, OK),
    ("opt-in warning alone", problem(c1=64, c2=64, d1=100, d2=100, num_out=100, num_idx=1000,
                                     batch=1), 1, WARNING_64X64, OK),
    ("opt-in silent", problem(c1=64, c2=64, d1=100, d2=100, num_out=100, num_idx=1000,
                              batch=1), 0, "", OK),
    ("refused launch is summarised", problem(mode=MAP, c1=4, c2=4, d1=9, d2=9, num_out=9,
                                             num_idx=20000, batch=1), 2, SUMMARY_OVERFLOW,
     INVALID),
    ("buffers refused after the summary", with_(problem(c1=8, c2=8, d1=9, d2=9, num_out=9,
                                                        num_idx=100),
                                                out=aligned((2, 9, 8), np.float32)),
     2, SUMMARY_8X8, INVALID),
    ("refused launch, debug 1", problem(mode=MAP, c1=4, c2=4, d1=9, d2=9, num_out=9,
                                        num_idx=20000, batch=1), 1, "", INVALID),
    ("leading summary", problem(layout=LEADING, pair=(np.uint8, np.float32), c1=4, c2=4, d1=3,
                                d2=5, num_out=9, num_idx=10), 2, LEADING_SUMMARY, OK),
    ("leading half: summary, then refusal", problem(layout=LEADING, pair=(np.uint8, np.float16),
                                                    c1=4, c2=4, d1=3, d2=5, num_out=9,
                                                    num_idx=10), 2, LEADING_SUMMARY_F16,
     INTERNAL),
    ("leading map: summary, then refusal", problem(layout=LEADING, mode=MAP, c1=4, c2=4, d1=3,
                                                   d2=5, num_out=9, num_idx=10,
                                                   pair=(np.uint8, np.float32)), 2,
     LEADING_SUMMARY, INTERNAL),
    ("leading overflow prints nothing", problem(layout=LEADING, d1=6000, d2=6000, num_out=289,
                                                batch=1), 2, "", INVALID),
    ("leading inner channels print nothing", problem(layout=LEADING, mode=INNER, c1=2, c2=3),
     2, "", INVALID),
]


@pytest.mark.parametrize("name,args,debug,printed,code", DEBUG_CASES,
                         ids=[c[0] for c in DEBUG_CASES])
def test_debug_output(capfd, name, args, debug, printed, code):
    device.set_count_only(True)  # the texts do not need the kernels to run
    capfd.readouterr()
    assert call(**args, debug=debug)[0] == code
    assert capfd.readouterr().out == printed


def test_opt_in_raises_the_kernel_limit():
    """A launch above the default shared memory runs once the plan has opted in."""
    pair = (np.int32, np.float32)
    entries = make_entries([1000, 2100], 9, 9, 9, np.float32)
    run_case(pair, MAP, TRAILING, 4, 4, 9, 9, 9, entries, 2)
    assert device.last_launch()["dynamic_smem_bytes"] > DEFAULT
