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
from ops_helpers import REGISTRATIONS, aligned
from tp_reference import (INNER, LEADING, MAP, OUTER, TRAILING, output_channels,
                          reference_trailing_exact, table)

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


def forward_entries(count, num_out, d1, d2, val):
    """A forward table with equal keys adjacent; the backward lists regroup it, so its own
    order only sets the order of entries within a key. The last component of lhs and of rhs
    (when there are several) is named by no entry: its gradient is 0."""
    def below(n):
        return int(rng.integers(max(n - 1, 1)))
    entries = [(val(rng.standard_normal()), int(rng.integers(num_out)), below(d1), below(d2))
               for _ in range(count)]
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


def operand(shape, val):
    return aligned(shape, val, rng.uniform(-1, 1, size=shape).astype(val))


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


TOLERANCE = {np.float16: 2e-2, np.float32: 1e-5, np.float64: 1e-13}
ABSOLUTE = {np.float16: 64 * 2.0**-24, np.float32: 1e-37, np.float64: 1e-300}


def assert_close(name, got, want, magnitude):
    kind = got.dtype.type
    got = got.astype(np.float64).reshape(want.shape)
    bad = ~(np.abs(got - want) <= TOLERANCE[kind] * magnitude + ABSOLUTE[kind])
    assert not bad.any(), (f"{name}: {bad.sum()} of {bad.size} elements differ, first at "
                           f"{np.argwhere(bad)[0]}: got {got[bad][0]}, want {want[bad][0]}")


def run_case(pair, mode, c1, c2, d1, d2, num_out, count, batch, debug=0):
    """Builds a random problem, runs the backward and checks it; returns the pieces."""
    idx, val = pair
    forward = forward_entries(count, num_out, d1, d2, val)
    lhs_list, rhs_list = backward_lists(forward)
    coef = backward_table(lhs_list, rhs_list, idx, val)
    lhs = operand((batch, d1, c1), val)
    rhs = operand((batch, d2, c2), val)
    grad_out = operand((batch, num_out, output_channels(mode, c1, c2)), val)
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


@pytest.mark.parametrize("pair", [(np.int32, np.float32), (np.uint8, np.float16)], ids=pair_id)
@pytest.mark.parametrize("mode,c1,c2", [(INNER, 2, 2), (MAP, 2, 2), (OUTER, 1, 2),
                                        (OUTER, 2, 1)])
def test_batch_beyond_the_grid(cpu_device, pair, mode, c1, c2):
    """8192 blocks stride over 8195 batch rows."""
    run_case(pair, mode, c1, c2, 3, 2, 3, 4, 8195)
    assert cpu_device.last_launch()["grid"] == (8192, 1, 1)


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


@pytest.mark.parametrize("val", [np.float16, np.float32])
@pytest.mark.parametrize("name,mode,c1,c2,modes,limit,expect", EXACT_CASES,
                         ids=[c[0] for c in EXACT_CASES])
def test_rounds_in_the_kernels_order(capfd, cpu_device, name, mode, c1, c2, modes, limit, expect,
                                     val):
    """Long runs (a few gradient rows take all entries) make every rounding count; the INNER
    gradient sums over several warps and chunks, and the blocks have several thread rows."""
    set_limits(cpu_device, limit, limit, val)
    got = run_case((np.int32, val), mode, c1, c2, 4, 4, 4, 60, 3, debug=2)
    block_x, block_y, n = launch_shape(cpu_device, capfd.readouterr().out)
    widest = max(c1, c2, output_channels(mode, c1, c2))
    assert (n, -(-widest // (block_x * n)), block_x // 32) == expect and block_y > 1
    want = exact_gradients(got, modes, block_x, n)
    bits = np.uint16 if val == np.float16 else np.uint32
    np.testing.assert_array_equal(got["grad_lhs"].view(bits), want[0].view(bits))
    np.testing.assert_array_equal(got["grad_rhs"].view(bits), want[1].view(bits))

