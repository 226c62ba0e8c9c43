"""tensor_product_bwd from an XLA call frame to its results, on the CPU device.

The forward product of a table of entries (value, k, i, j) is bilinear in lhs and rhs; its
backward takes grad_out and returns the vector-Jacobian products grad_lhs and grad_rhs. The
backward table holds two lists made from the forward table: (value, i, k, j), keyed by the row
of grad_lhs, then (value, j, k, i), keyed by the row of grad_rhs, equal keys adjacent in each.
Results are checked against the vector-Jacobian product computed in float64 from the forward's
definition, against the forward operation itself (adjoint identity), and, in half and single
precision, bit for bit against a reference that rounds in the kernel's order.
"""

import re

import numpy as np
import pytest
import qor_ffi_harness as harness
from ops_helpers import ABSOLUTE, REGISTRATIONS, TOLERANCE, aligned, misaligned
from tp_reference import (INNER, LEADING, MAP, OUTER, TRAILING, few_bits, output_channels,
                          reference, reference_trailing_exact, table)

ENTRY = REGISTRATIONS["tensor_product_bwd"]
FORWARD = REGISTRATIONS["tensor_product"]
OK, INVALID, INTERNAL = 0, 3, 13
SENTINEL = -777.0

PAIRS = [(np.uint8, np.float32), (np.int32, np.float32), (np.uint8, np.float64),
         (np.int32, np.float64), (np.uint8, np.float16), (np.int32, np.float16)]
ARCHS = {"sm75": (7, 5), "sm100": (10, 0)}  # plain copies / asynchronous copies


def pair_id(pair):
    return f"{np.dtype(pair[0]).name}-{np.dtype(pair[1]).name}"


@pytest.fixture(params=sorted(ARCHS))
def arch(request, cpu_device):
    major, minor = ARCHS[request.param]
    cpu_device.set_config(compute_capability_major=major, compute_capability_minor=minor)
    return request.param


def set_limits(device, optin, default, val=np.float32):
    """Shared memory per block, given for float values and scaled with the value size, so that
    every value type gets the same plan."""
    scale = np.dtype(val).itemsize / 4
    device.set_config(max_shared_memory_per_block_optin=int(optin * scale),
                      max_shared_memory_per_block=int(default * scale))


# --- building a call ----------------------------------------------------------------------------

rng = np.random.default_rng(7)


def forward_entries(count, num_out, d1, d2, val, draw=None):
    """A forward table with equal keys adjacent; the backward lists regroup it, so its own
    order only sets the order of entries within a key. The last component of lhs and of rhs
    (when there are several) is named by no entry: its gradient is 0."""
    def below(n):
        return int(rng.integers(max(n - 1, 1)))
    def value():
        return val(draw(()) if draw else rng.standard_normal())
    entries = [(value(), int(rng.integers(num_out)), below(d1), below(d2)) for _ in range(count)]
    return sorted(entries, key=lambda e: e[1])


def regroup(entries):
    """Equal keys adjacent, the keys in a random order, entries of a key in table order."""
    keys = list(dict.fromkeys(e[1] for e in entries))
    order = {key: n for n, key in enumerate(rng.permutation(keys).tolist())}
    return sorted(entries, key=lambda e: order[e[1]])


def backward_lists(forward):
    """The grad_lhs list (value, i, k, j) and the grad_rhs list (value, j, k, i)."""
    return (regroup([(v, i, k, j) for v, k, i, j in forward]),
            regroup([(v, j, k, i) for v, k, i, j in forward]))


def backward_table(lhs_list, rhs_list, idx, val):
    """Both lists in one index-typed buffer of shape (2, num_idx, entry width)."""
    assert len(lhs_list) == len(rhs_list)
    flat = table(list(lhs_list) + list(rhs_list), idx, val)
    return flat.reshape(2, len(lhs_list), flat.shape[1])


def operand(shape, val, draw=None):
    values = draw(shape) if draw else rng.uniform(-1, 1, size=shape)
    return aligned(shape, val, values.astype(val))


def call(coef, lhs, rhs, grad_out, grad_lhs, grad_rhs, mode, layout=TRAILING, debug=0):
    return harness.call(ENTRY, [coef, lhs, rhs, grad_out], [grad_lhs, grad_rhs],
                        {"mode": mode, "layout": layout, "debug": debug})


# --- the reference ------------------------------------------------------------------------------

def vjp(forward, lhs, rhs, grad_out, mode):
    """grad_lhs and grad_rhs of out[b][k] = sum of value x lhs[b][i] x rhs[b][j] (per channel
    as the mode says; OUTER output channel c2 x channels1 + c1), in float64, with the same sums
    over the terms' magnitudes for the tolerances."""
    batch, d1, c1 = lhs.shape
    _, d2, c2 = rhs.shape
    num_out = grad_out.shape[1]
    coef = np.zeros((num_out, d1, d2))
    for value, k, i, j in forward:
        coef[k, i, j] += float(value)
    L, R = lhs.astype(np.float64), rhs.astype(np.float64)
    G = grad_out.astype(np.float64).reshape(batch, num_out, -1)
    if mode == OUTER:
        G = G.reshape(batch, num_out, c2, c1)
        lhs_terms, rhs_terms = "kij,bkdc,bjd->bic", "kij,bkdc,bic->bjd"
    elif mode == INNER:
        G = G[:, :, 0]
        lhs_terms, rhs_terms = "kij,bk,bjc->bic", "kij,bk,bic->bjc"
    else:
        lhs_terms, rhs_terms = "kij,bkc,bjc->bic", "kij,bkc,bic->bjc"
    grads = [np.einsum(lhs_terms, coef, G, R), np.einsum(rhs_terms, coef, G, L)]
    magnitudes = [np.einsum(lhs_terms, np.abs(coef), np.abs(G), np.abs(R)),
                  np.einsum(rhs_terms, np.abs(coef), np.abs(G), np.abs(L))]
    return grads, magnitudes


def assert_close(name, got, want, magnitude):
    kind = got.dtype.type
    got = got.astype(np.float64).reshape(want.shape)
    bad = ~(np.abs(got - want) <= TOLERANCE[kind] * magnitude + ABSOLUTE[kind])
    assert not bad.any(), (f"{name}: {bad.sum()} of {bad.size} elements differ, first at "
                           f"{np.argwhere(bad)[0]}: got {got[bad][0]}, want {want[bad][0]}")


def run_case(pair, mode, c1, c2, d1, d2, num_out, count, batch, debug=0, draw=None):
    """Builds a random problem (values from `draw`(shape) if given), runs the backward and
    checks it; returns the pieces."""
    idx, val = pair
    forward = forward_entries(count, num_out, d1, d2, val, draw)
    lhs_list, rhs_list = backward_lists(forward)
    coef = backward_table(lhs_list, rhs_list, idx, val)
    lhs = operand((batch, d1, c1), val, draw)
    rhs = operand((batch, d2, c2), val, draw)
    grad_out = operand((batch, num_out, output_channels(mode, c1, c2)), val, draw)
    grad_lhs = aligned(lhs.shape, val, SENTINEL)
    grad_rhs = aligned(rhs.shape, val, SENTINEL)
    assert call(coef, lhs, rhs, grad_out, grad_lhs, grad_rhs, mode, debug=debug) == (OK, "")
    (want_lhs, want_rhs), (mag_lhs, mag_rhs) = vjp(forward, lhs, rhs, grad_out, mode)
    assert_close("grad_lhs", grad_lhs, want_lhs, mag_lhs)
    assert_close("grad_rhs", grad_rhs, want_rhs, mag_rhs)
    return dict(lhs_list=lhs_list, rhs_list=rhs_list, lhs=lhs, rhs=rhs, grad_out=grad_out,
                grad_lhs=grad_lhs, grad_rhs=grad_rhs)


def launch_shape(device, printed):
    """Block shape and N of the last launch (N from the debug summary)."""
    block_x, block_y, _ = device.last_launch()["block"]
    return block_x, block_y, int(re.search(r"N=(\d)", printed).group(1))


# --- results ------------------------------------------------------------------------------------

# (name, mode, channels1, channels2, dim1, dim2, num_out, entries, batch, shared memory limits
#  for float values (None: the device's own), and what the plan must choose: N, several thread
#  rows, the number of chunks).
SMALL = (4096, 4096)
CASES = [
    # forward INNER: both gradients OUTER of grad_out's one channel with the other's channels
    ("inner 8", INNER, 8, 8, 5, 4, 6, 30, 3, None, {"n": 1, "chunks": 1}),
    ("inner 256 chunks rows", INNER, 256, 256, 5, 3, 6, 40, 3, SMALL,
     {"n": 1, "chunks": 8, "rows": True}),
    # forward MAP: both gradients MAP
    ("map 128 N=4", MAP, 128, 128, 6, 5, 7, 40, 2, None, {"n": 4, "chunks": 1, "rows": None}),
    ("map 256 chunks rows", MAP, 256, 256, 5, 3, 6, 40, 2, (12288, 12288),
     {"n": 4, "chunks": 2, "rows": True}),
    # forward OUTER with one lhs channel: grad_lhs sums over rhs's channels (INNER)
    ("outer 1x1", OUTER, 1, 1, 6, 7, 9, 30, 3, None, {"n": 1, "chunks": 1}),
    ("outer 1x64 N=2", OUTER, 1, 64, 7, 3, 5, 25, 2, None, {"n": 2, "chunks": 1}),
    # lhs rows not a multiple of the vector width: whole-row copies of lhs stay aligned
    ("outer 1x256 chunks rows", OUTER, 1, 256, 5, 3, 4, 30, 2, (10240, 10240),
     {"n": 4, "chunks": 2, "rows": True}),
    # forward OUTER with one rhs channel: grad_rhs sums over lhs's channels
    ("outer 16x1", OUTER, 16, 1, 5, 6, 7, 30, 3, None, {"n": 1, "chunks": 1}),
    ("outer 256x1 chunks rows", OUTER, 256, 1, 3, 5, 4, 30, 2, (10240, 10240),
     {"n": 4, "chunks": 2, "rows": True}),
]


@pytest.mark.parametrize("pair", PAIRS, ids=pair_id)
@pytest.mark.parametrize("name,mode,c1,c2,d1,d2,num_out,count,batch,limits,expect", CASES,
                         ids=[c[0] for c in CASES])
def test_matches_the_vector_jacobian_product(capfd, cpu_device, arch, pair, name, mode, c1, c2,
                                             d1, d2, num_out, count, batch, limits, expect):
    if limits:
        set_limits(cpu_device, *limits, val=pair[1])
    run_case(pair, mode, c1, c2, d1, d2, num_out, count, batch, debug=2)
    block_x, block_y, n = launch_shape(cpu_device, capfd.readouterr().out)
    widest = max(c1, c2, output_channels(mode, c1, c2))
    assert n == expect["n"]
    assert -(-widest // (block_x * n)) == expect["chunks"]
    if expect.get("rows", False) is not None:
        assert (block_y > 1) == expect.get("rows", False)


@pytest.mark.parametrize("mode,c1,c2,pair", [(INNER, 2, 2, (np.int32, np.float32)),
                                             (MAP, 2, 2, (np.uint8, np.float16)),
                                             (OUTER, 1, 2, (np.uint8, np.float16)),
                                             (OUTER, 256, 1, (np.int32, np.float32))],
                         ids=["inner", "map", "outer 1x2", "outer 256x1"])
def test_batch_beyond_the_grid(cpu_device, mode, c1, c2, pair):
    """8192 blocks stride over 8195 batch rows; an INNER gradient over two warps keeps no
    partial sum from one batch row in the next."""
    run_case(pair, mode, c1, c2, 3, 2, 3, 4, 8195)
    launch = cpu_device.last_launch()
    assert launch["grid"] == (8192, 1, 1)
    assert launch["block"][0] == (64 if c1 == 256 else 32)


@pytest.mark.parametrize("mode,c1,c2", [(INNER, 32, 32), (MAP, 64, 64), (OUTER, 1, 64),
                                        (OUTER, 128, 1)])
def test_adjoint_of_the_forward_operation(mode, c1, c2):
    """<grad_out, TP(dlhs, rhs)> = <grad_lhs, dlhs> and <grad_out, TP(lhs, drhs)> =
    <grad_rhs, drhs>, with TP the forward operation itself: no reference involved."""
    pair = (np.int32, np.float64)
    d1, d2, num_out, batch = 5, 4, 6, 3
    forward = forward_entries(40, num_out, d1, d2, np.float64)
    coef = backward_table(*backward_lists(forward), *pair)
    lhs, rhs = operand((batch, d1, c1), np.float64), operand((batch, d2, c2), np.float64)
    grad_out = operand((batch, num_out, output_channels(mode, c1, c2)), np.float64)
    grad_lhs, grad_rhs = aligned(lhs.shape, np.float64), aligned(rhs.shape, np.float64)
    assert call(coef, lhs, rhs, grad_out, grad_lhs, grad_rhs, mode) == (OK, "")

    def product(left, right):
        out = aligned(grad_out.shape, np.float64, 0)
        assert harness.call(FORWARD, [table(forward, *pair), left, right], [out],
                            {"num_out": num_out, "mode": mode, "layout": TRAILING,
                             "debug": 0}) == (OK, "")
        return out

    d_lhs, d_rhs = operand(lhs.shape, np.float64), operand(rhs.shape, np.float64)
    for got, want in [(np.vdot(grad_lhs, d_lhs), np.vdot(grad_out, product(d_lhs, rhs))),
                      (np.vdot(grad_rhs, d_rhs), np.vdot(grad_out, product(lhs, d_rhs)))]:
        assert abs(got - want) <= 1e-12 * max(1.0, abs(want))


# --- half and single precision, bit for bit ----------------------------------------------------

def exact_gradients(got, modes, block_x, n):
    """Each gradient is a forward product of grad_out with the other input over its own list,
    rounded as the forward kernel rounds: the forward's exact reference gives it bit for bit."""
    lhs, rhs, grad_out = got["lhs"], got["rhs"], got["grad_out"]
    cg = grad_out.shape[2]
    return [reference_trailing_exact(got["lhs_list"], grad_out, rhs, lhs.shape[1], modes[0], cg,
                                     rhs.shape[2], n, block_x).reshape(lhs.shape),
            reference_trailing_exact(got["rhs_list"], grad_out, lhs, rhs.shape[1], modes[1], cg,
                                     lhs.shape[2], n, block_x).reshape(rhs.shape)]


# (mode, channels1, channels2, the gradient modes, shared memory for float values, and what
#  the plan must choose: N, chunks, warps per thread row)
EXACT_CASES = [
    ("inner", INNER, 64, 64, (OUTER, OUTER), 12288, (1, 1, 2)),
    ("map", MAP, 128, 128, (MAP, MAP), 12288, (4, 1, 1)),
    ("outer 1x1024", OUTER, 1, 1024, (INNER, OUTER), 20480, (4, 4, 2)),
    ("outer 128x1", OUTER, 128, 1, (OUTER, INNER), 12288, (4, 1, 1)),
]


@pytest.mark.parametrize("val", [np.float16, np.float32, np.float64])
@pytest.mark.parametrize("name,mode,c1,c2,modes,limit,expect", EXACT_CASES,
                         ids=[c[0] for c in EXACT_CASES])
def test_rounds_in_the_kernels_order(capfd, cpu_device, name, mode, c1, c2, modes, limit, expect,
                                     val):
    """Long runs (a few gradient rows take all entries) make every rounding count; the INNER
    gradient sums over several warps and chunks, and the blocks have several thread rows.
    Double precision takes values of a few significant bits, for which the exact reference
    holds too."""
    set_limits(cpu_device, limit, limit, val)
    draw = (lambda shape: few_bits(rng, shape)) if val == np.float64 else None
    got = run_case((np.int32, val), mode, c1, c2, 4, 4, 4, 60, 3, debug=2, draw=draw)
    block_x, block_y, n = launch_shape(cpu_device, capfd.readouterr().out)
    widest = max(c1, c2, output_channels(mode, c1, c2))
    assert (n, -(-widest // (block_x * n)), block_x // 32) == expect and block_y > 1
    want = exact_gradients(got, modes, block_x, n)
    bits = {np.float16: np.uint16, np.float32: np.uint32, np.float64: np.uint64}[val]
    np.testing.assert_array_equal(got["grad_lhs"].view(bits), want[0].view(bits))
    np.testing.assert_array_equal(got["grad_rhs"].view(bits), want[1].view(bits))



# --- what the kernel must skip or fill ----------------------------------------------------------

@pytest.mark.parametrize("pair", PAIRS, ids=pair_id)
@pytest.mark.parametrize("mode,c1,c2", [(INNER, 8, 8), (MAP, 8, 8), (OUTER, 1, 8),
                                        (OUTER, 8, 1)])
def test_entries_outside_the_arrays_are_skipped(cpu_device, pair, mode, c1, c2):
    """Entries whose key, grad_out row or other row lies outside its array contribute nothing
    and touch nothing: inside runs, and as runs of their own, in both lists, with several
    thread rows splitting the lists."""
    idx, val = pair
    set_limits(cpu_device, 8192, 8192, val)
    d1, d2, num_out, batch = 6, 5, 7, 3
    forward = forward_entries(40, num_out, d1, d2, val)
    lists = list(backward_lists(forward))
    bad = 255 if idx == np.uint8 else -1  # the largest byte, or a negative index
    for n, (rows, other) in enumerate([(d1, d2), (d2, d1)]):
        entries = lists[n]
        # inside the first run, with its key: a grad_out row and an other row outside
        key = entries[0][1]
        entries[1:1] = [(val(1), key, num_out, 0), (val(1), key, 0, other), (val(1), key, bad, 0)]
        # runs of their own: keys outside the gradient, between runs and at the end
        cut = next(m for m in range(1, len(entries)) if entries[m][1] != entries[m - 1][1])
        entries[cut:cut] = [(val(1), rows, 0, 0), (val(1), rows, 1, 1)]
        entries.append((val(1), bad, 0, 0))
    coef = backward_table(lists[0], lists[1], idx, val)
    lhs, rhs = operand((batch, d1, c1), val), operand((batch, d2, c2), val)
    grad_out = operand((batch, num_out, output_channels(mode, c1, c2)), val)
    grad_lhs, grad_rhs = aligned(lhs.shape, val, SENTINEL), aligned(rhs.shape, val, SENTINEL)
    assert call(coef, lhs, rhs, grad_out, grad_lhs, grad_rhs, mode) == (OK, "")
    assert cpu_device.last_launch()["block"][1] > 1
    (want_lhs, want_rhs), (mag_lhs, mag_rhs) = vjp(forward, lhs, rhs, grad_out, mode)
    assert_close("grad_lhs", grad_lhs, want_lhs, mag_lhs)
    assert_close("grad_rhs", grad_rhs, want_rhs, mag_rhs)


@pytest.mark.parametrize("val", [np.float16, np.float32, np.float64])
@pytest.mark.parametrize("mode,c1,c2,modes", [(OUTER, 1, 8, (INNER, OUTER)),
                                              (MAP, 8, 8, (MAP, MAP))], ids=["outer 1x8", "map"])
def test_byte_index_255_names_a_row(cpu_device, mode, c1, c2, modes, val):
    """lhs, rhs and grad_out of 256 components: 255, the largest byte index, names a valid row
    as the key of either list, as a grad_out row and as the other operand's row, alone and all
    at once, with thread rows splitting the lists. Each gradient is the forward product of
    grad_out with the other input over its list, in the gradient's mode (`modes`)."""
    rows, batch = 256, 3
    forward = forward_entries(24, rows - 1, rows - 1, rows - 1, val)  # none names 255 yet
    forward += [(val(rng.standard_normal()), k, i, j)
                for k, i, j in [(255, 255, 255), (255, 7, 0), (12, 255, 9), (30, 2, 255)]]
    lists = backward_lists(forward)
    lhs, rhs = operand((batch, rows, c1), val), operand((batch, rows, c2), val)
    cg = output_channels(mode, c1, c2)
    grad_out = operand((batch, rows, cg), val)
    grads = [aligned(lhs.shape, val, SENTINEL), aligned(rhs.shape, val, SENTINEL)]
    assert call(backward_table(*lists, np.uint8, val), lhs, rhs, grad_out, *grads,
                mode) == (OK, "")
    assert cpu_device.last_launch()["block"][1] > 1
    for name, got, entries, other, gradient_mode in zip(("grad_lhs", "grad_rhs"), grads, lists,
                                                        (rhs, lhs), modes):
        want, magnitude = reference(entries, grad_out, other, rows, gradient_mode, TRAILING, cg,
                                    other.shape[2])
        assert_close(name, got, want, magnitude)
        assert (got[:, 255] != 0).all()  # row 255 has its gradient


@pytest.mark.parametrize("num_idx,num_out", [(0, 6), (3, 0)], ids=["empty lists",
                                                                     "grad_out without rows"])
@pytest.mark.parametrize("mode,c1,c2", [(INNER, 4, 4), (MAP, 4, 4), (OUTER, 1, 4),
                                        (OUTER, 4, 1)])
def test_nothing_to_sum_gives_zero_gradients(mode, c1, c2, num_idx, num_out):
    """Without entries, or with grad_out rows that no entry can name, every gradient is 0."""
    pair = (np.int32, np.float32)
    entries = [(np.float32(1), n, 0, 0) for n in range(num_idx)]
    lhs, rhs = operand((3, 4, c1), np.float32), operand((3, 5, c2), np.float32)
    grad_out = operand((3, num_out, output_channels(mode, c1, c2)), np.float32)
    grad_lhs = aligned(lhs.shape, np.float32, SENTINEL)
    grad_rhs = aligned(rhs.shape, np.float32, SENTINEL)
    coef = backward_table(entries, entries, *pair)
    assert call(coef, lhs, rhs, grad_out, grad_lhs, grad_rhs, mode) == (OK, "")
    assert (grad_lhs == 0).all() and (grad_rhs == 0).all()


def test_table_and_operand_shapes():
    """The table may come as (2 x entries, width) too; rank-2 operands have one channel and
    extents beyond components and channels are batch rows; LEADING_CHANNELS with one channel
    everywhere reads as TRAILING_CHANNELS does."""
    pair = (np.int32, np.float64)
    forward = forward_entries(12, 4, 3, 5, np.float64)
    lhs_list, rhs_list = backward_lists(forward)
    flat = table(lhs_list + rhs_list, *pair)
    lhs, rhs = operand((2, 3, 3, 1), np.float64), operand((6, 5, 1), np.float64)  # 6 batch rows
    grad_out = operand((6, 4), np.float64)
    (want_lhs, want_rhs), _ = vjp(forward, lhs.reshape(6, 3, 1), rhs, grad_out[:, :, None],
                                  OUTER)
    for layout, args in [(TRAILING, (flat, lhs, rhs, grad_out)),
                         (LEADING, (flat, lhs.reshape(6, 1, 3), rhs.reshape(6, 5),
                                    grad_out.reshape(6, 1, 4)))]:
        grad_lhs, grad_rhs = aligned(args[1].shape, np.float64), aligned(args[2].shape,
                                                                         np.float64)
        assert call(*args, grad_lhs, grad_rhs, OUTER, layout) == (OK, "")
        np.testing.assert_allclose(grad_lhs.reshape(want_lhs.shape), want_lhs, rtol=1e-13)
        np.testing.assert_allclose(grad_rhs.reshape(want_rhs.shape), want_rhs, rtol=1e-13)


def test_empty_batch_launches_nothing(cpu_device):
    coef = backward_table(*backward_lists(forward_entries(3, 4, 3, 3, np.float32)), np.int32,
                          np.float32)
    lhs, rhs, grad_out = (aligned(shape, np.float32) for shape in ((0, 3, 4), (0, 3, 4),
                                                                   (0, 4, 4)))
    cpu_device.reset_launch_stats()
    assert call(coef, lhs, rhs, grad_out, aligned(lhs.shape, np.float32),
                aligned(rhs.shape, np.float32), MAP, debug=1) == (OK, "")
    assert cpu_device.launch_count() == 0


# --- refusals -----------------------------------------------------------------------------------

def problem(mode=INNER, pair=(np.int32, np.float32), c1=2, c2=2, d1=3, d2=3, num_out=4, batch=2,
            num_idx=3, layout=TRAILING):
    idx, val = pair
    forward = forward_entries(num_idx, num_out, d1, d2, val)
    coef = backward_table(*backward_lists(forward), idx, val)

    def shape(rows, channels):
        return (batch, channels, rows) if layout == LEADING else (batch, rows, channels)

    lhs, rhs = operand(shape(d1, c1), val), operand(shape(d2, c2), val)
    cg = output_channels(mode, c1, c2) if mode in (OUTER, INNER, MAP) else 1
    return dict(coef=coef, lhs=lhs, rhs=rhs, grad_out=operand(shape(num_out, cg), val),
                grad_lhs=aligned(lhs.shape, val, SENTINEL),
                grad_rhs=aligned(rhs.shape, val, SENTINEL), mode=mode, layout=layout)


def with_(base, **changes):
    return {**base, **changes}


IA = "QOR_ERROR[InvalidArgument]: "
UN = "QOR_ERROR[Unimplemented]: "
BW = IA + "qor_ops.tensor_product_bwd: "
PAIR_TEXT = IA + "unsupported (IDX, VAL) dtype pair"
MODE_TEXT = IA + "could not parse backward mode."
OUTER_TEXT = UN + "Cannot backpropagate Mode::OUTERif both inputs have multiple channels."
OUTER_CH = UN + "TRAILING_CHANNELS requires powers of 2 as LHS and RHS channels. Got "
SAME_CH = (UN + "TRAILING_CHANNELS requires power of 2 as LHS channels and as many RHS channels "
           "with modes MAP | INNER. Got ")
ALIGN_TEXT = (BW + "the coefficient table, lhs, rhs, grad_out, grad_lhs and grad_rhs must start "
              "on 16-byte boundaries")


def refusal_cases():
    t = problem()
    i16 = aligned((2, 3, 8), np.int16, 0)
    f64 = lambda a: a.astype(np.float64)  # noqa: E731
    return [
        # the operation's own, in order: layout, element types, mode, the mode mapping
        ("layout 2, types never looked at", with_(t, coef=i16, layout=2), INVALID,
         IA + "Invalid tensor product layout."),
        ("layout -1, mode never looked at", with_(t, layout=-1, mode=7), INVALID,
         IA + "Invalid tensor product layout."),
        ("unsupported table type", with_(t, coef=i16), INVALID, PAIR_TEXT),
        ("unsupported value type, mode never looked at",
         with_(t, lhs=t["lhs"].astype(np.int32), mode=7), INVALID, PAIR_TEXT),
        ("mode 3", with_(t, mode=3), INVALID, MODE_TEXT),
        ("mode -1 before the buffers", with_(t, mode=-1, grad_out=f64(t["grad_out"])), INVALID,
         MODE_TEXT),
        ("outer with channels on both", problem(mode=OUTER, c1=2, c2=4), INTERNAL, OUTER_TEXT),
        ("outer 2x3 before the channel rule and the buffers",
         with_(problem(mode=OUTER, c1=2, c2=3), grad_lhs=misaligned(t["grad_lhs"])), INTERNAL,
         OUTER_TEXT),
        ("outer with no lhs channels on both", problem(mode=OUTER, c1=0, c2=0), INTERNAL,
         OUTER_TEXT),
        # the layout and the channel rule of the kernel
        ("leading with channels", problem(mode=MAP, layout=LEADING), INTERNAL,
         UN + "qor_ops.tensor_product_bwd: LEADING_CHANNELS supports one channel on lhs and rhs "
              "only; use TRAILING_CHANNELS for several. Got (2, 2)."),
        ("leading outer with channels on rhs", problem(mode=OUTER, c1=1, layout=LEADING),
         INTERNAL, UN + "qor_ops.tensor_product_bwd: LEADING_CHANNELS supports one channel on "
                        "lhs and rhs only; use TRAILING_CHANNELS for several. Got (1, 2)."),
        ("inner channels differ", problem(mode=INNER, c1=4, c2=8), INTERNAL, SAME_CH + "(4, 8)."),
        ("map channels not a power of 2", problem(mode=MAP, c1=3, c2=3), INTERNAL,
         SAME_CH + "(3, 3)."),
        ("outer channels not a power of 2", problem(mode=OUTER, c1=1, c2=6), INTERNAL,
         OUTER_CH + "(1, 6)."),
        ("outer with no lhs channels", problem(mode=OUTER, c1=0, c2=1), INTERNAL,
         OUTER_CH + "(0, 1)."),
        # the buffers against each other
        ("table of rank 0", with_(t, coef=aligned((), np.int32, 0)), INVALID,
         BW + "the coefficient table needs rank 1 or more"),
        ("lhs of rank 1", with_(t, lhs=aligned((6,), np.float32, 0)), INVALID,
         BW + "lhs needs rank 2 or more with TRAILING_CHANNELS, got rank 1"),
        ("grad_out of rank 0 with LEADING_CHANNELS",
         with_(problem(c1=1, c2=1, layout=LEADING), grad_out=aligned((), np.float32, 0)),
         INVALID, BW + "grad_out needs rank 1 or more with LEADING_CHANNELS, got rank 0"),
        ("rhs type", with_(t, rhs=f64(t["rhs"])), INVALID,
         BW + "rhs must have the element type of lhs"),
        ("grad_out type", with_(t, grad_out=t["grad_out"].astype(np.float16)), INVALID,
         BW + "grad_out must have the element type of lhs"),
        ("grad_lhs type", with_(t, grad_lhs=f64(t["grad_lhs"])), INVALID,
         BW + "grad_lhs must have the element type of lhs"),
        ("grad_rhs type", with_(t, grad_rhs=f64(t["grad_rhs"])), INVALID,
         BW + "grad_rhs must have the element type of lhs"),
        ("no components", with_(t, lhs=aligned((2, 0, 2), np.float32)), INVALID,
         BW + "lhs and rhs need at least one component each, got 0 and 3"),
        ("batch rows differ", with_(t, rhs=operand((3, 3, 2), np.float32)), INVALID,
         BW + "rhs has 3 batch rows but lhs has 2"),
        ("table with a last extent of 0", with_(t, coef=aligned((2, 3, 0), np.int32)), INVALID,
         BW + "the coefficient table must hold two lists of entries of 4 index elements each, "
              "in its last extent; got a last extent of 0 and 0 elements"),
        ("table of the wrong width", with_(t, coef=aligned((2, 3, 8), np.int32, 0)), INVALID,
         BW + "the coefficient table must hold two lists of entries of 4 index elements each, "
              "in its last extent; got a last extent of 8 and 48 elements"),
        ("lists of unequal length", with_(t, coef=t["coef"].reshape(6, 4)[:5].copy()), INVALID,
         BW + "the coefficient table must hold two lists of entries of 4 index elements each, "
              "in its last extent; got a last extent of 4 and 20 elements"),
        *[(f"lists of {label} entries", with_(t, coef=harness.Buffer(t["coef"],
                                                                  dims=[2, count, 4])),
           INVALID, BW + "the coefficient table must hold fewer than 2^31 entries in each list, "
                         f"got {count}")
          for label, count in [("2^31", 1 << 31), ("2^32", 1 << 32)]],
        ("grad_out too small", with_(problem(mode=MAP), grad_out=aligned((2, 4, 1), np.float32)),
         INVALID, BW + "grad_out must hold 2 x 4 x 2 = 16 elements, got 8"),
        ("grad_lhs too small", with_(t, grad_lhs=aligned((2, 3, 1), np.float32)), INVALID,
         BW + "grad_lhs must hold 2 x 3 x 2 = 12 elements, got 6"),
        ("grad_rhs too large", with_(t, grad_rhs=aligned((3, 3, 2), np.float32)), INVALID,
         BW + "grad_rhs must hold 2 x 3 x 2 = 12 elements, got 18"),
        ("misaligned table", with_(t, coef=misaligned(t["coef"])), INVALID, ALIGN_TEXT),
        ("misaligned grad_rhs", with_(t, grad_rhs=misaligned(t["grad_rhs"])), INVALID,
         ALIGN_TEXT),
    ]


@pytest.mark.parametrize("name,args,code,message", refusal_cases(),
                         ids=[c[0] for c in refusal_cases()])
def test_refusals(capfd, cpu_device, name, args, code, message):
    """A refused call says why, prints nothing, launches nothing and leaves both results as
    they were."""
    cpu_device.reset_launch_stats()
    before = args["grad_lhs"].copy(), args["grad_rhs"].copy()
    capfd.readouterr()
    assert call(**args, debug=2) == (code, message)
    assert capfd.readouterr().out == ""
    assert cpu_device.launch_count() == 0
    np.testing.assert_array_equal(args["grad_lhs"], before[0])
    np.testing.assert_array_equal(args["grad_rhs"], before[1])


def test_failed_device_query_is_a_runtime_error(cpu_device):
    error = cpu_device.errors["cudaErrorNoDevice"]
    for failing in ("get_device", "device_get_attribute"):
        cpu_device.set_failure(failing, error)
        assert call(**problem()) == (INTERNAL, "QOR_ERROR[CUDA Runtime]: " +
                                     cpu_device.error_string(error))
        cpu_device.clear_failures()
        assert call(**problem()) == (OK, "")  # nothing left pending


def test_failed_synchronisation_is_a_launch_error_under_debug(cpu_device):
    error = cpu_device.errors["cudaErrorLaunchFailure"]
    cpu_device.set_failure("device_synchronize", error)
    assert call(**problem(), debug=1) == (INTERNAL, "QOR_ERROR[CUDA Launch]: " +
                                          cpu_device.error_string(error))
    assert call(**problem(), debug=0) == (OK, "")  # no wait, nothing left behind


# --- what debug prints --------------------------------------------------------------------------

def summary(grid, block_x, block_y, n, smem, coef, load, num_idx, mode, dims, channels):
    return (f"> qor::tensor_product::kernel_bwd<<<{grid}x1,{block_x}x{block_y}>>> N={n}\n"
            f"\t sizeSMEM: {smem} B\n\t sizeCoef: {coef} B\n\t sizeLoad: {load} B\n"
            f"\t num_idx: {num_idx}\n\t mode: {mode}\n"
            f"\t dims: ({dims[0]}, {dims[1]}) -> {dims[2]}\n"
            f"\t channels: ({channels[0]}, {channels[1]})\n")


# The plans of the two gradients print nothing: only the backward's own summary appears.
INNER_64 = dict(mode=INNER, c1=64, c2=64, d1=9, d2=5, num_out=7, num_idx=100)
SUMMARY_INNER_64 = summary(2, 64, 1, 1, 6816, 3200, 3616, 100, 1, (9, 5, 7), (64, 64))
HALF_OUTER = dict(mode=OUTER, pair=(np.uint8, np.float16), c1=1, c2=256, d1=3, d2=4, num_out=6,
                  num_idx=10)
SUMMARY_HALF_OUTER = summary(2, 64, 1, 4, 5308, 160, 5136, 10, 0, (3, 4, 6), (1, 256))
OPT_IN = dict(mode=INNER, c1=4, c2=4, d1=3, d2=3, num_out=4, num_idx=1600)
SUMMARY_OPT_IN = summary(2, 32, 2, 1, 51312, 51200, 112, 1600, 1, (3, 3, 4), (4, 4))
WARNING_OPT_IN = "WARNING: opting in to 51312 B > 49152 B shared memory"
OVERFLOW = dict(mode=INNER, c1=4, c2=4, d1=3, d2=3, num_out=4, num_idx=8000)
SUMMARY_OVERFLOW = summary(2, 32, 2, 1, 256112, 256000, 112, 8000, 1, (3, 3, 4), (4, 4))
OVERFLOW_TEXT = IA + "qor_ops.tensor_product: SMEM overflow (256112 B >= 232448 B max)"

DEBUG_CASES = [
    ("summary", INNER_64, 2, SUMMARY_INNER_64, OK),
    ("quiet", INNER_64, 1, "", OK),
    ("summary with partial sums", HALF_OUTER, 2, SUMMARY_HALF_OUTER, OK),
    ("opt-in with summary", OPT_IN, 2, SUMMARY_OPT_IN + WARNING_OPT_IN, OK),
    ("opt-in warning alone", OPT_IN, 1, WARNING_OPT_IN, OK),
    ("opt-in silent", OPT_IN, 0, "", OK),
    ("refused launch is summarised", OVERFLOW, 2, SUMMARY_OVERFLOW, INVALID),
    ("refused launch, debug 1", OVERFLOW, 1, "", INVALID),
]


@pytest.mark.parametrize("name,args,debug,printed,code", DEBUG_CASES,
                         ids=[c[0] for c in DEBUG_CASES])
def test_debug_output(capfd, cpu_device, name, args, debug, printed, code):
    cpu_device.set_count_only(True)  # the texts do not need the kernels to run
    capfd.readouterr()
    result = call(**problem(**args), debug=debug)
    assert result[0] == code
    if code == INVALID:
        assert result[1] == OVERFLOW_TEXT
    assert capfd.readouterr().out == printed


def test_opt_in_raises_the_kernel_limit(cpu_device):
    """A launch above the default shared memory runs once the launcher has opted in."""
    run_case((np.int32, np.float32), INNER, 4, 4, 3, 3, 4, 1600, 2)
    assert cpu_device.last_launch()["dynamic_smem_bytes"] > 49152
