"""convolution_bwd from an XLA call frame to its three results, on the CPU device.

The reference is the vector-Jacobian product of the forward convolution, written from its
definition: every contributing term value x x[m][i][c] x y[e][j] x scalars[e][w][c] of
out[n][k][c] (node n, edge e, neighbour m) passes grad_out[n][k][c] back to its three
factors,

    grad_x[m][i][c]       += value x y[e][j] x scalars[e][w][c] x grad_out[n][k][c]
    grad_y[e][j]          += value x x[m][i][c] x scalars[e][w][c] x grad_out[n][k][c]  (all c)
    grad_scalars[e][w][c] += value x x[m][i][c] x y[e][j] x grad_out[n][k][c]

and every element that no term reaches is 0. The backward call gets the transposed adjacency
(node m lists the edges that read x[m], naming n) and the three sub-tables regrouped from the
forward table by the new key.
"""

import re

import numpy as np
import pytest
import qor_cpu_device as device
import qor_ffi_harness as harness
import qor_ops
from conv_helpers import (PAIRS, assert_close, entry_elements, node_slots, pair_id,
                          random_entries, random_graph, table, transpose, valid_entries)
from ops_helpers import aligned, misaligned

ENTRY = qor_ops.get_registrations()["convolution_bwd"]
OK, INVALID, INTERNAL = 0, 3, 13
SENTINEL = -777.0
ARCHS = [pytest.param((7, 5), id="sm75"), pytest.param((10, 0), id="sm100")]

rng = np.random.default_rng(7)


# --- building a call ----------------------------------------------------------------------------

def sub_tables(entries):
    """The backward buffer's three sub-tables from forward entries (value, k, i, j, w), each
    regrouped by its key: 0 by i as (i, k, j, w), 1 by j as (j, k, i, w), 2 by w as
    (w, k, j, i). Sorting is stable, so a key's entries keep their forward order."""
    t0 = sorted(((v, i, k, j, w) for v, k, i, j, w in entries), key=lambda t: t[1])
    t1 = sorted(((v, j, k, i, w) for v, k, i, j, w in entries), key=lambda t: t[1])
    t2 = sorted(((v, w, k, j, i) for v, k, i, j, w in entries), key=lambda t: t[1])
    return t0 + t1 + t2


def operand(shape, val):
    return aligned(shape, val, rng.uniform(-1, 1, size=shape).astype(val))


def results(x, y, scalars, fill=SENTINEL):
    return [aligned(a.shape, a.dtype, fill) for a in (x, y, scalars)]


def call(coef, x, y, scalars, grad_out, neighbors, offsets, perm, grads, num_nodes, debug=0):
    return harness.call(ENTRY, [coef, x, y, scalars, grad_out, neighbors, offsets, perm], grads,
                        {"num_nodes": num_nodes, "debug": debug})


# --- the reference ------------------------------------------------------------------------------

def gradients(entries, triples, x, y, scalars, grad_out):
    """The three gradients in float64, and the same sums over the terms' magnitudes (for
    tolerances). `triples` are the contributing (x node m, output node n, edge e); `entries`
    the forward entries (value, k, i, j, w) whose indices lie inside their arrays."""
    X, Y, S, G = (a.astype(np.float64) for a in (x, y, scalars, grad_out))
    gx, gy, gs = np.zeros_like(X), np.zeros_like(Y), np.zeros_like(S)
    mx, my, ms = np.zeros_like(X), np.zeros_like(Y), np.zeros_like(S)
    if triples:
        m, n, e = (np.array(v) for v in zip(*triples))
        for value, k, i, j, w in entries:
            v = float(value)
            tx = v * Y[e, j][:, None] * S[e, w, :] * G[n, k, :]
            ty = v * X[m, i, :] * S[e, w, :] * G[n, k, :]
            ts = v * X[m, i, :] * Y[e, j][:, None] * G[n, k, :]
            np.add.at(gx[:, i, :], m, tx)
            np.add.at(mx[:, i, :], m, np.abs(tx))
            np.add.at(gy[:, j], e, ty.sum(axis=1))
            np.add.at(my[:, j], e, np.abs(ty).sum(axis=1))
            np.add.at(gs[:, w, :], e, ts)
            np.add.at(ms[:, w, :], e, np.abs(ts))
    return (gx, gy, gs), (mx, my, ms)


def assert_gradients(got, want, magnitude):
    for name, g, w, m in zip(("grad_x", "grad_y", "grad_scalars"), got, want, magnitude):
        try:
            assert_close(g, w, m)
        except AssertionError as error:
            raise AssertionError(f"{name}: {error}") from None


# --- a problem from a forward graph -------------------------------------------------------------

def forward_problem(pair, num_nodes, channels, dim_x, dim_y, dim_out, num_scalars, runs,
                    max_degree=4, key_bound=None):
    """A random forward graph and table, operands and output gradient; forward edges are its
    slots. Returns the forward entries, graph and arrays."""
    idx, val = pair
    neighbors, offsets = random_graph(rng, num_nodes, max_degree)
    edges = neighbors.size
    entries = random_entries(rng, runs, key_bound or dim_out, (dim_x, dim_y, num_scalars), val)
    x = operand((num_nodes, dim_x, channels), val)
    y = operand((edges, dim_y), val)
    scalars = operand((edges, num_scalars, channels), val)
    grad_out = operand((num_nodes, dim_out, channels), val)
    return entries, neighbors, offsets, x, y, scalars, grad_out


def run_from_forward(pair, num_nodes, channels, dims, runs, with_perm, debug=0, coef_3d=False,
                     max_degree=4):
    """Calls the backward on the transposed graph of a random forward problem and compares with
    the reference; returns the results, the entries and the call's arrays."""
    idx, val = pair
    dim_x, dim_y, dim_out, num_scalars = dims
    entries, neighbors, offsets, x, y, scalars, grad_out = forward_problem(
        pair, num_nodes, channels, dim_x, dim_y, dim_out, num_scalars, runs, max_degree)
    t_neighbors, t_offsets, perm = transpose(neighbors, offsets, num_nodes)
    triples = [(m, n, e) for n, e, m in node_slots(neighbors, offsets, num_nodes,
                                                   neighbors.size)]
    if not with_perm:
        # Per-edge arrays in transposed slot order: slot s is forward edge perm[s].
        where = {f: s for s, f in enumerate(perm)}
        triples = [(m, n, where[e]) for m, n, e in triples]
        y, scalars = aligned(y[perm].shape, val, y[perm]), aligned(
            scalars[perm].shape, val, scalars[perm])
        perm = np.zeros(0, np.int32)
    coef = table(sub_tables(entries), idx, val)
    if coef_3d:
        coef = coef.reshape(3, len(entries), entry_elements(idx, val))
    grads = results(x, y, scalars)
    assert call(coef, x, y, scalars, grad_out, t_neighbors, t_offsets, perm, grads, num_nodes,
                debug) == (OK, "")
    want, magnitude = gradients(entries, triples, x, y, scalars, grad_out)
    assert_gradients(grads, want, magnitude)
    return grads


def set_limits(optin, default):
    device.set_config(max_shared_memory_per_block_optin=optin,
                      max_shared_memory_per_block=default)


def set_arch(arch):
    device.set_config(compute_capability_major=arch[0], compute_capability_minor=arch[1])


# --- results ------------------------------------------------------------------------------------

# (name, channels, dims (x, y, out, scalars), run lengths, shared memory (opt-in, default) for
#  float values or None, and what the plan must choose: N, chunks, several thread rows).
CASES = [
    # a small opt-in maximum: few blocks would be resident, so thread rows share the work
    ("32 channels, thread rows", 32, (3, 4, 6, 2), [2, 1, 3, 2, 4], (16384, 16384),
     {"n": 1, "chunks": 1, "rows": True}),
    ("64 channels N=2", 64, (4, 3, 4, 3), [3, 2, 4], (8192, 8192),
     {"n": 2, "chunks": 1, "rows": True}),
    ("128 channels N=4", 128, (2, 3, 4, 2), [2, 5, 1, 3], (16384, 16384),
     {"n": 4, "chunks": 1, "rows": True}),
    # little shared memory: N drops to 1 and the channels take four chunks
    ("several chunks", 128, (2, 3, 3, 2), [2, 3, 1], (4096, 4096),
     {"n": 1, "chunks": 4, "rows": True}),
    # a tile of 64 channels would leave a partial last chunk
    ("288 channels", 288, (2, 2, 3, 2), [2, 1, 2], None, {"n": 1, "chunks": 9, "rows": False}),
]


@pytest.mark.parametrize("with_perm", [True, False], ids=["perm", "no perm"])
@pytest.mark.parametrize("pair", PAIRS, ids=pair_id)
@pytest.mark.parametrize("name,channels,dims,runs,limits,expect", CASES,
                         ids=[c[0] for c in CASES])
def test_matches_the_vjp(capfd, name, channels, dims, runs, limits, expect, pair, with_perm):
    if limits:
        scale = np.dtype(pair[1]).itemsize / 4
        set_limits(int(limits[0] * scale), int(limits[1] * scale))
    capfd.readouterr()
    run_from_forward(pair, 7, channels, dims, runs, with_perm, debug=2)
    n = int(re.search(r"N=(\d)", capfd.readouterr().out).group(1))  # from the summary
    block_x, block_y, _ = device.last_launch()["block"]
    assert n == expect["n"]
    assert channels // (block_x * n) == expect["chunks"]
    assert (block_y > 1) == expect["rows"]


@pytest.mark.parametrize("arch", ARCHS)
def test_both_architecture_paths(arch):
    """7.5 stages with plain copies, 10.0 with asynchronous ones; several seeds of the
    shuffled schedule, several chunks and thread rows."""
    set_arch(arch)
    for seed in range(3):
        device.set_shuffle(True, seed)
        for pair in ((np.int32, np.float32), (np.uint8, np.float16)):
            run_from_forward(pair, 6, 64, (3, 3, 4, 2), [2, 3, 1, 2], True)
            set_limits(6144, 6144)
            run_from_forward(pair, 5, 128, (2, 2, 3, 2), [3, 1, 2], False)
            set_limits(232448, 49152)


def test_more_nodes_than_blocks():
    """The grid stops at 8192 blocks, which stride over the nodes beyond; the table comes
    shaped (3, num_coef, E)."""
    pair = (np.int32, np.float64)
    run_from_forward(pair, 8200, 32, (1, 1, 1, 1), [3], True, max_degree=1, coef_3d=True)
    assert device.last_launch()["grid"][0] == 8192


def test_results_without_any_term_are_zero():
    """An empty table: grad_x and grad_y are written as zeros, and so is grad_scalars, which
    the kernel never stores."""
    pair = (np.int32, np.float32)
    grads = run_from_forward(pair, 5, 32, (2, 2, 2, 2), [], True)
    for g in grads:
        assert (g == 0).all()


# --- several warps and several thread rows at once ----------------------------------------------

@pytest.mark.parametrize("pair", PAIRS, ids=pair_id)
def test_several_warps_and_thread_rows(capfd, pair):
    """256 channels give N = 4 and thread rows of two warps (block.x 64), each warp with its own
    128 channels of the chunk and its own grad_y partials; a small opt-in maximum (few resident
    blocks) adds four thread rows, which split the sub-tables among them."""
    scale = np.dtype(pair[1]).itemsize / 4
    set_limits(int(32768 * scale), int(32768 * scale))
    capfd.readouterr()
    run_from_forward(pair, 7, 256, (2, 3, 4, 2), [2, 3, 1, 2], True, debug=2)
    n = int(re.search(r"N=(\d)", capfd.readouterr().out).group(1))  # from the summary
    assert (n, device.last_launch()["block"]) == (4, (64, 4, 1))


# --- input that the kernel must skip ------------------------------------------------------------

def owner_of(offsets, e):
    """The last i with offsets[i] <= e by binary search (-1 for none): for ordered offsets the
    node that owns slot e, for any offsets a function of e that never decreases."""
    lo, count = 0, len(offsets)
    while count > 0:
        step = count // 2
        if offsets[lo + step] <= e:
            lo, count = lo + step + 1, count - step - 1
        else:
            count = step
    return lo - 1


def hostile_triples(t_neighbors, t_offsets, perm, num_nodes, num_edges):
    """(x node, output node, edge) of every transposed slot that the kernel must take: inside
    the slots, with a neighbour inside the graph and an edge id inside the edges, of a node
    whose first and last slot the binary search over the offsets gives to it (so that no slot
    counts for two nodes when the offsets are out of order)."""
    triples = []
    for n, e, d in node_slots(t_neighbors, t_offsets, num_nodes, t_neighbors.size):
        first = max(int(t_offsets[n]), 0)
        last = min(int(t_offsets[n + 1]), t_neighbors.size) - 1
        if owner_of(t_offsets, first) != n or owner_of(t_offsets, last) != n:
            continue
        edge = int(perm[e]) if perm.size else e
        if 0 <= edge < num_edges:
            triples.append((n, d, edge))
    return triples


@pytest.mark.parametrize("pair", [(np.int32, np.float32), (np.uint8, np.float16),
                                  (np.uint8, np.float64)], ids=pair_id)
@pytest.mark.parametrize("with_perm", [True, False], ids=["perm", "no perm"])
def test_hostile_data_is_skipped(pair, with_perm):
    """Offsets outside the slots or out of order, neighbours -1 and num_nodes, edge ids outside
    the edges, entries whose indices lie outside their rows (255 in byte tables): nothing of it
    is read or written, no slot counts twice, and every result element still holds its
    gradient (0 where no term reaches it)."""
    idx, val = pair
    num_nodes, channels = 6, 64
    dim_x, dim_y, dim_out, num_scalars = 3, 4, 5, 2
    num_edges = 9
    t_neighbors = np.array([2, -1, 6, 0, 5, 1, 3, 4, 2, 0, 1], np.int32)
    num_slots = t_neighbors.size
    # node 0: none (decreasing); node 1: from -2 (cut to 0) to 3; node 2: none (decreasing);
    # node 3: 2-7, which overlaps node 1; node 4: 8 to beyond the slots (cut to 10); node 5:
    # none (cut)
    t_offsets = np.array([4, -2, 3, 2, 8, 14, 18], np.int32)
    if with_perm:  # each edge id at most once; two ids outside the edges
        perm = np.array([8, 3, 0, 9, 1, 2, 5, -1, 4, 6, 7], np.int32)
    else:
        perm = np.zeros(0, np.int32)
        num_edges = num_slots - 2  # the last two slots name no edge
    bad = 255 if idx == np.uint8 else -1
    set_limits(8192, 8192)  # few resident blocks: thread rows share the work
    entries = random_entries(rng, [2, 3, 1, 2, 2], dim_out, (dim_x, dim_y, num_scalars), val)
    strays = [(entries[0][0], dim_out, 0, 0, 0), (entries[1][0], 0, dim_x, 0, 0),
              (entries[2][0], 1, 0, bad, 0), (entries[3][0], 2, 0, 0, num_scalars),
              (entries[4][0], bad, bad, bad, bad)]
    all_entries = entries + strays
    x = operand((num_nodes, dim_x, channels), val)
    y = operand((num_edges, dim_y), val)
    scalars = operand((num_edges, num_scalars, channels), val)
    grad_out = operand((num_nodes, dim_out, channels), val)
    coef = table(sub_tables(all_entries), idx, val)
    grads = results(x, y, scalars)
    assert call(coef, x, y, scalars, grad_out, t_neighbors, t_offsets, perm, grads,
                num_nodes) == (OK, "")
    triples = hostile_triples(t_neighbors, t_offsets, perm, num_nodes, num_edges)
    want, magnitude = gradients(valid_entries(all_entries, dim_out, (dim_x, dim_y, num_scalars)),
                                triples, x, y, scalars, grad_out)
    assert_gradients(grads, want, magnitude)
    assert device.last_launch()["block"][1] > 1  # thread rows split the tables


def test_keys_that_are_not_adjacent():
    """Sub-tables 0 and 1 with a key in two runs: each goes whole to one thread row, so that no
    key has two owners, and every run still adds to its gradient."""
    pair = (np.int32, np.float32)
    num_nodes, channels, dims = 6, 32, (3, 3, 6, 2)
    set_limits(16384, 16384)  # thread rows
    entries, neighbors, offsets, x, y, scalars, grad_out = forward_problem(
        pair, num_nodes, channels, *dims[:3], dims[3], [3, 2, 2, 3])
    t_neighbors, t_offsets, perm = transpose(neighbors, offsets, num_nodes)
    tables = sub_tables(entries)
    n = len(entries)
    for sub in (0, 1):  # the first entry of the sub-table moves to its end
        part = tables[sub * n:(sub + 1) * n]
        tables[sub * n:(sub + 1) * n] = part[1:] + part[:1]
    grads = results(x, y, scalars)
    assert call(table(tables, *pair), x, y, scalars, grad_out, t_neighbors, t_offsets, perm,
                grads, num_nodes) == (OK, "")
    assert device.last_launch()["block"][1] > 1
    triples = [(m, d, e) for d, e, m in node_slots(neighbors, offsets, num_nodes,
                                                   neighbors.size)]
    want, magnitude = gradients(entries, triples, x, y, scalars, grad_out)
    assert_gradients(grads, want, magnitude)


def test_nodes_beyond_num_nodes_get_zero_gradients():
    """x may hold more node blocks than the graph has nodes: their gradients are 0."""
    pair = (np.int32, np.float32)
    num_nodes, extra = 4, 3
    entries, neighbors, offsets, x, y, scalars, grad_out = forward_problem(
        pair, num_nodes, 32, 2, 2, 2, 2, [2, 1])
    big_x = operand((num_nodes + extra, 2, 32), np.float32)
    big_x[:num_nodes] = x
    t_neighbors, t_offsets, perm = transpose(neighbors, offsets, num_nodes)
    grads = results(big_x, y, scalars)
    coef = table(sub_tables(entries), *pair)
    assert call(coef, big_x, y, scalars, grad_out, t_neighbors, t_offsets, perm, grads,
                num_nodes) == (OK, "")
    triples = [(m, n, e) for n, e, m in node_slots(neighbors, offsets, num_nodes,
                                                   neighbors.size)]
    want, magnitude = gradients(entries, triples, big_x, y, scalars, grad_out)
    assert_gradients(grads, want, magnitude)


@pytest.mark.parametrize("case", ["no nodes", "no channels"])
def test_nothing_to_compute_writes_zeros(case):
    """No nodes, or no channels: no kernel runs but every result element is 0."""
    pair = (np.int32, np.float32)
    num_nodes, channels = (0, 32) if case == "no nodes" else (3, 0)
    coef = table(sub_tables(random_entries(rng, [2], 2, (2, 2, 2), np.float32)), *pair)
    x = operand((max(num_nodes, 2), 2, channels), np.float32)
    y, scalars = operand((5, 2), np.float32), operand((5, 2, channels), np.float32)
    grad_out = operand((num_nodes, 2, channels), np.float32)
    offsets = np.zeros(num_nodes + 1, np.int32)
    grads = results(x, y, scalars)
    device.reset_launch_stats()
    assert call(coef, x, y, scalars, grad_out, np.zeros(0, np.int32), offsets,
                np.zeros(0, np.int32), grads, num_nodes, debug=1) == (OK, "")
    for g in grads:
        assert (g == 0).all()
    # the clearing only: grad_y, grad_scalars and grad_x; without channels only grad_y
    assert device.launch_count() == (3 if case == "no nodes" else 1)


# --- half precision, bit for bit ----------------------------------------------------------------

def half_fma(a, b, c):
    """a x b + c rounded once to half (the float64 sum is exact for these magnitudes)."""
    return np.float16(np.float64(a) * np.float64(b) + np.float64(c))


def test_half_rounds_in_the_prescribed_order():
    """grad_scalars and grad_x in half, bit for bit: per slot, each run of a key is summed in
    table order (a fused multiply-add per entry onto the rounded product of the first three
    factors); grad_x adds each slot's run sums in slot order."""
    pair = (np.int32, np.float16)
    h = np.float16
    num_nodes, channels = 4, 32
    dim_x, dim_y, dim_out, num_scalars = 2, 3, 2, 2
    entries, neighbors, offsets, x, y, scalars, grad_out = forward_problem(
        pair, num_nodes, channels, dim_x, dim_y, dim_out, num_scalars, [3, 2], max_degree=3)
    t_neighbors, t_offsets, perm = transpose(neighbors, offsets, num_nodes)
    tables = sub_tables(entries)
    nc = len(entries)
    grads = results(x, y, scalars)
    assert call(table(tables, *pair), x, y, scalars, grad_out, t_neighbors, t_offsets, perm,
                grads, num_nodes) == (OK, "")
    want_x = np.zeros_like(x)
    want_s = np.zeros_like(scalars)
    for n in range(num_nodes):
        for e in range(t_offsets[n], t_offsets[n + 1]):
            d, edge = t_neighbors[e], perm[e]
            for sub, out in ((2, want_s), (0, want_x)):
                runs = {}
                for value, key, k, a, b in tables[sub * nc:(sub + 1) * nc]:
                    if sub == 2:  # (w, k, j, i): value x y[j] x x[i] x grad_out[k]
                        f = h(h(h(value) * y[edge, a]) * x[n, b])
                    else:  # (i, k, j, w): value x y[j] x scalars[w] x grad_out[k]
                        f = (h(h(value) * y[edge, a]) * scalars[edge, b]).astype(h)
                    s = runs.get(key, np.zeros(channels, h))
                    runs[key] = np.array([half_fma(f[c], grad_out[d, k, c], s[c])
                                          for c in range(channels)], h)
                for key, s in runs.items():
                    if sub == 2:
                        out[edge, key] = s
                    else:
                        out[n, key] = (out[n, key] + s).astype(h)
    np.testing.assert_array_equal(grads[2].view(np.uint16), want_s.view(np.uint16))
    np.testing.assert_array_equal(grads[0].view(np.uint16), want_x.view(np.uint16))


@pytest.mark.parametrize("val,big", [(np.float32, 2.0**25), (np.float64, 2.0**54)],
                         ids=["float32", "float64"])
def test_grad_y_adds_a_threads_channels_in_channel_order(val, big):
    """With 128 channels a thread owns four (N = 4) and adds their sums as ((s0 + s1) + s2) + s3
    before the warp sums. Channel sums (big, 1, 1, -big) give 0 in that order (big + 1 rounds to
    big) and 1 in any order that starts elsewhere, so grad_y counts the threads that add out of
    order. One node, one slot, one entry per sub-table."""
    channels, pattern = 128, np.array([big, 1, 1, -big])
    entries = [(val(1), 0, 0, 0, 0)]
    x = aligned((1, 1, channels), val, 1)
    y = aligned((1, 1), val, 1)
    scalars = aligned((1, 1, channels), val, 1)
    grad_out = aligned((1, 1, channels), val, np.tile(pattern, channels // 4))
    grads = results(x, y, scalars)
    assert call(table(sub_tables(entries), np.int32, val), x, y, scalars, grad_out,
                np.zeros(1, np.int32), np.array([0, 1], np.int32), np.zeros(0, np.int32),
                grads, 1) == (OK, "")
    assert device.last_launch()["block"][0] == channels // 4  # N = 4
    assert grads[1][0, 0] == 0


# --- refusals -----------------------------------------------------------------------------------

def problem(pair=(np.int32, np.float32), channels=32, num_nodes=4, edges=5, dims=(2, 2, 2, 2),
            num_coef=3):
    """A consistent call: arguments and results by name."""
    idx, val = pair
    dim_x, dim_y, dim_out, num_scalars = dims
    entries = random_entries(rng, [num_coef], min(dim_out, 200),
                             (min(dim_x, 200), min(dim_y, 200), min(num_scalars, 200)), val)
    args = dict(coef=table(sub_tables(entries), idx, val),
                x=operand((num_nodes, dim_x, channels), val), y=operand((edges, dim_y), val),
                scalars=operand((edges, num_scalars, channels), val),
                grad_out=operand((num_nodes, dim_out, channels), val),
                neighbors=np.zeros(edges, np.int32),
                offsets=np.zeros(num_nodes + 1, np.int32), perm=np.arange(edges, dtype=np.int32),
                num_nodes=num_nodes)
    args["grads"] = results(args["x"], args["y"], args["scalars"])
    return args


def with_(base, **changes):
    base = dict(base)
    base.update(changes)
    if not {"x", "y", "scalars"}.isdisjoint(changes) and "grads" not in changes:
        base["grads"] = results(base["x"], base["y"], base["scalars"])
    return base


UN = "QOR_ERROR[Unimplemented]: Convolution backward requires 32 multiple as LHS channels. Got "
IA = "QOR_ERROR[InvalidArgument]: "
BWD = IA + "qor_ops.convolution_bwd: "
PAIR = IA + "unsupported (IDX, VAL) dtype pair"


def wide_channels(p, channels):
    """The arrays of `p` announced with `channels` channels (their memory is never read)."""
    fake = {name: harness.Buffer(p[name], dims=list(p[name].shape[:2]) + [channels])
            for name in ("x", "scalars", "grad_out")}
    fake["grads"] = [harness.Buffer(p["grads"][0], dims=fake["x"].dims), p["grads"][1],
                     harness.Buffer(p["grads"][2], dims=fake["scalars"].dims)]
    return fake


def refusal_cases():
    p = problem()
    big = problem(channels=1024, num_nodes=1, edges=1, dims=(25, 9, 25, 10), num_coef=4000)
    wide = np.zeros((3, 3, 8), np.int16)
    return [
        ("16 channels", problem(channels=16), INTERNAL, UN + "16.\n"),
        ("48 channels", problem(channels=48), INTERNAL, UN + "48.\n"),
        ("x of rank 2", with_(p, x=operand((4, 2), np.float32)), INTERNAL, UN + "1.\n"),
        ("channels before the pair", with_(problem(channels=16), coef=wide), INTERNAL,
         UN + "16.\n"),
        ("index type", with_(p, coef=wide), INVALID, PAIR),
        ("value type", with_(p, x=p["x"].astype(np.int32)), INVALID, PAIR),
        ("the pair before the buffers", with_(p, coef=wide, y=operand((5, 2, 1), np.float32)),
         INVALID, PAIR),
        ("negative num_nodes", with_(p, num_nodes=-1), INVALID,
         BWD + "num_nodes must not be negative, got -1"),
        ("y of rank 3", with_(p, y=operand((5, 2, 1), np.float32)), INVALID,
         BWD + "y must have rank 2, got (5, 2, 1)"),
        ("x of rank 4", with_(p, x=operand((4, 2, 1, 32), np.float32)), INVALID,
         BWD + "x must have rank 3, got (4, 2, 1, 32)"),
        ("grad_out of rank 2", with_(p, grad_out=operand((4, 2), np.float32)), INVALID,
         BWD + "grad_out must have rank 3, got (4, 2)"),
        ("grad_out type", with_(p, grad_out=p["grad_out"].astype(np.float64)), INVALID,
         BWD + "grad_out must have the element type of x"),
        ("grad_y type", with_(p, grads=[p["grads"][0], p["grads"][1].astype(np.float16),
                                        p["grads"][2]]), INVALID,
         BWD + "grad_y must have the element type of x"),
        ("grad_scalars shape", with_(p, grads=[p["grads"][0], p["grads"][1],
                                               aligned((5, 2, 64), np.float32)]), INVALID,
         BWD + "grad_scalars must have the shape of scalars, (5, 2, 32), got (5, 2, 64)"),
        ("grad_x shape", with_(p, grads=[aligned((3, 2, 32), np.float32), p["grads"][1],
                                         p["grads"][2]]), INVALID,
         BWD + "grad_x must have the shape of x, (4, 2, 32), got (3, 2, 32)"),
        ("coef with a last extent of 0", with_(p, coef=aligned((3, 0), np.int32)), INVALID,
         BWD + "the last extent of coef must be 8 (index elements per entry), got shape (3, 0)"),
        ("coef of rank 0", with_(p, coef=aligned((), np.int32, 0)), INVALID,
         BWD + "coef needs rank 1 or more, got rank 0"),
        ("byte table of double entries", with_(problem(pair=(np.uint8, np.float64)),
                                               coef=aligned((9, 8), np.uint8, 0)), INVALID,
         BWD + "the last extent of coef must be 16 (index elements per entry), got shape (9, 8)"),
        ("coef not three sub-tables", with_(p, coef=aligned((10, 8), np.int32, 0)), INVALID,
         BWD + "coef must hold three sub-tables of equal length, got shape (10, 8)"),
        ("x with fewer nodes", with_(p, num_nodes=5, offsets=np.zeros(6, np.int32)), INVALID,
         BWD + "x and grad_out need a block for each of the 5 nodes, got shapes (4, 2, 32) and "
               "(4, 2, 32)"),
        ("offsets length", with_(p, offsets=np.zeros(4, np.int32)), INVALID,
         BWD + "offsets must hold num_nodes + 1 = 5 entries, got 4"),
        ("perm length", with_(p, perm=np.zeros(4, np.int32)), INVALID,
         BWD + "perm must be empty or hold one edge id per slot of neighbors (5), got 4"),
        ("edges differ", with_(p, y=operand((6, 2), np.float32)), INVALID,
         BWD + "y and scalars must hold the same edges, got shapes (6, 2) and (5, 2, 32)"),
        ("grad_out channels", with_(p, grad_out=operand((4, 2, 64), np.float32)), INVALID,
         BWD + "scalars and grad_out must have the 32 channels of x, got shapes (5, 2, 32) and "
               "(4, 2, 64)"),
        ("an extent beyond 32 bits", with_(p, y=harness.Buffer(p["y"], dims=[1 << 31, 2]),
                                           scalars=harness.Buffer(p["scalars"],
                                                                  dims=[1 << 31, 2, 32]),
                                           grads=[p["grads"][0],
                                                  harness.Buffer(p["grads"][1], dims=[1 << 31, 2]),
                                                  harness.Buffer(p["grads"][2],
                                                                 dims=[1 << 31, 2, 32])]),
         INVALID, BWD + "extents and entry counts must be below 2^31"),
        # 2^31 - 32 channels: the extent fits, a block of two rows does not
        ("a block beyond 32 bits", with_(p, **wide_channels(p, (1 << 31) - 32)), INVALID,
         BWD + "a node or edge block of x, scalars or grad_out must hold fewer than 2^31 "
               "elements"),
        ("misaligned scalars", with_(p, scalars=misaligned(p["scalars"]),
                                     grads=p["grads"]), INVALID,
         BWD + "coef and every value operand and result must start on a 16-byte boundary"),
        ("shared memory", big, INVALID,
         BWD + "SMEM overflow (471160 B >= 232448 B max)"),
        # the launcher's own refusal comes before those of the buffers
        ("shared memory before the buffers", with_(big, perm=np.zeros(3, np.int32)),
         INVALID, BWD + "SMEM overflow (471160 B >= 232448 B max)"),
    ]


@pytest.mark.parametrize("name,args,code,message", refusal_cases(),
                         ids=[c[0] for c in refusal_cases()])
def test_refusals(name, args, code, message):
    """A refused call launches nothing and leaves every result as it was."""
    device.reset_launch_stats()
    before = [np.array(g.data if isinstance(g, harness.Buffer) else g, copy=True)
              for g in args["grads"]]
    assert call(**args) == (code, message)
    assert device.launch_count() == 0
    for g, b in zip(args["grads"], before):
        np.testing.assert_array_equal(g.data if isinstance(g, harness.Buffer) else g, b)


@pytest.mark.parametrize("failing", ["get_device", "device_get_attribute"])
def test_failed_device_query_is_a_runtime_error(failing):
    error = device.errors["cudaErrorNoDevice"]
    device.set_failure(failing, error)
    args = problem()
    assert call(**args) == (INTERNAL, "QOR_ERROR[CUDA Runtime]: " + device.error_string(error))
    assert device.launch_count() == 0
    assert (args["grads"][1] == SENTINEL).all()
    device.clear_failures()
    assert call(**args) == (OK, "")  # nothing left pending


def test_failed_synchronisation_under_debug():
    error = device.errors["cudaErrorLaunchFailure"]
    device.set_failure("device_synchronize", error)
    assert call(**problem(), debug=1) == (INTERNAL, "QOR_ERROR[CUDA Launch]: " +
                                          device.error_string(error))
    assert call(**problem(), debug=0) == (OK, "")  # no wait, nothing left behind


# --- sizes beyond 32 bits and the offsets rule, in both directions -------------------------------

CONV = IA + "qor_ops.convolution: "
EXTENT = BWD + "extents and entry counts must be below 2^31"
HUGE = 1 << 31


def call_in(direction, p, announced=None, offsets=None):
    """Calls `direction` on the problem `p` (forward: its grad_out's shape is the result's) with
    the operands in `announced` (coef, x, y, scalars, out) given those extents over their small
    buffers; returns (code, message), a refusal after checking that it launched and wrote
    nothing."""
    announced = announced or {}
    operands = {name: p["grad_out" if name == "out" else name] for name in
                ("coef", "x", "y", "scalars", "out")}
    shaped = {name: harness.Buffer(array, dims=announced[name]) if name in announced else array
              for name, array in operands.items()}
    offsets = p["offsets"] if offsets is None else offsets
    device.set_count_only(True)  # a launch in place of a refusal must not read the buffers
    device.reset_launch_stats()
    if direction == "forward":
        out = aligned(p["grad_out"].shape, p["grad_out"].dtype, SENTINEL)
        results = [harness.Buffer(out, dims=announced["out"]) if "out" in announced else out]
        answer = harness.call(FORWARD, [shaped[n] for n in ("coef", "x", "y", "scalars")] +
                              [p["neighbors"], offsets], results,
                              {"num_nodes": p["num_nodes"], "debug": 0})
        written = [out]
    else:
        grads = [harness.Buffer(g, dims=announced[name]) if name in announced else g
                 for name, g in zip(("x", "y", "scalars"), p["grads"])]
        answer = call(shaped["coef"], shaped["x"], shaped["y"], shaped["scalars"], shaped["out"],
                      p["neighbors"], offsets, p["perm"], grads, p["num_nodes"])
        written = p["grads"]
    if answer[0] != OK:
        assert device.launch_count() == 0
        assert all((array == SENTINEL).all() for array in written)
    return answer


def oversized_block(name):
    return INVALID, CONV + f"a node or edge block of {name} must hold fewer than 2^31 elements"


def too_many_entries(count):
    return f"the coefficient table must hold fewer than 2^31 entries, got {count}"


# (name, announced extents, forward refusal, backward refusal): every size that a plan reads in
# 32 bits is refused for itself, before a shared-memory figure is computed from its low bits.
HUGE_EXTENTS = [
    ("y components 2^31", {"y": [5, HUGE]}, oversized_block("y"), EXTENT),
    ("y components 2^32 + 10^5", {"y": [5, 2 * HUGE + 100000]}, oversized_block("y"), EXTENT),
    ("x components 2^31", {"x": [4, HUGE, 32]}, oversized_block("x"), EXTENT),
    ("scalars rows 2^31", {"scalars": [5, HUGE, 32]}, oversized_block("scalars"), EXTENT),
    ("out components 2^31", {"out": [4, HUGE, 32]}, oversized_block("out"), EXTENT),
    ("x channels 2^31", {"x": [4, 2, HUGE]}, oversized_block("x"), EXTENT),
    ("x channels 2^32", {"x": [4, 2, 2 * HUGE]}, oversized_block("x"), EXTENT),
    # each extent fits, the block of 2 x 2^30 elements does not
    ("x block of 2^31 elements", {"x": [4, 2, HUGE // 2]}, oversized_block("x"),
     BWD + "a node or edge block of x, scalars or grad_out must hold fewer than 2^31 elements"),
    # -32 in its low 32 bits: a multiple of 32, and no power of two in either reading
    ("x channels 2^32 - 32", {"x": [4, 2, 2 * HUGE - 32]},
     (INTERNAL, "QOR_ERROR[Unimplemented]: Convolution requires power of 2 as LHS channels for "
                "now. Got -32.\n"), EXTENT),
] + [
    (f"table of {label} entries", {"coef": [count, 8]},
     (INVALID, CONV + too_many_entries(count)), BWD + too_many_entries(count))
    for label, count in [("2^31", HUGE), ("3 x 2^31", 3 * HUGE), ("2^32", 2 * HUGE),
                         ("2^32 + 3 x 8000", 2 * HUGE + 24000)]
]


@pytest.mark.parametrize("direction", ["forward", "backward"])
@pytest.mark.parametrize("name,announced,forward,backward", HUGE_EXTENTS,
                         ids=[c[0] for c in HUGE_EXTENTS])
def test_sizes_beyond_32_bits_are_refused_for_themselves(direction, name, announced, forward,
                                                         backward):
    answer = call_in(direction, problem(), announced)
    assert answer == (forward if direction == "forward" else (INVALID, backward))
    assert "SMEM" not in answer[1]


@pytest.mark.parametrize("direction,length,message", [
    ("forward", 4, CONV + "offsets holds 4 entries, fewer than num_nodes + 1 = 5"),
    ("forward", 6, CONV + "offsets holds 6 entries, more than num_nodes + 1 = 5"),
    ("forward", 9, CONV + "offsets holds 9 entries, more than num_nodes + 1 = 5"),
    ("backward", 4, BWD + "offsets must hold num_nodes + 1 = 5 entries, got 4"),
    ("backward", 6, BWD + "offsets must hold num_nodes + 1 = 5 entries, got 6"),
])
def test_offsets_hold_exactly_num_nodes_plus_one_entries(direction, length, message):
    """Both directions take offsets of num_nodes + 1 entries, no more and no fewer; the entries
    beyond num_nodes + 1 would name a graph that num_nodes does not."""
    p = problem()
    assert call_in(direction, p, offsets=np.zeros(length, np.int32)) == (INVALID, message)
    assert call_in(direction, p)[0] == OK  # the same frame with num_nodes + 1 offsets


# --- what debug prints --------------------------------------------------------------------------

def summary(grid, block_x, block_y, n, smem, coef, load, num_coef, num_nodes, dims, channels,
            num_scalars):
    return (f"> qor::convolution::kernel_bwd<<<{grid}x1,{block_x}x{block_y}>>> N={n}\n"
            f"\t sizeSMEM: {smem} B\n\t sizeCoef: {coef} B\n\t sizeLoad: {load} B\n"
            f"\t num_coef: {num_coef} (x3)\n\t num_nodes: {num_nodes}\n"
            f"\t dims: ({dims[0]}, {dims[1]}) -> {dims[2]}\n\t channels_x: {channels}\n"
            f"\t num_scalars: {num_scalars}\n")


SMALL = dict(pair=(np.uint8, np.float16), channels=32, num_nodes=100, dims=(3, 3, 3, 2),
             num_coef=20)
SMALL_SUMMARY = summary(100, 32, 1, 1, 1206, 480, 726, 20, 100, (3, 3, 3), 32, 2)
OPT_IN = dict(channels=96, num_nodes=5000, edges=3, dims=(4, 9, 8, 3), num_coef=500)
OPT_IN_SUMMARY = summary(5000, 32, 8, 1, 50516, 48000, 2516, 500, 5000, (4, 9, 8), 96, 3)
WARNING = "WARNING: opting in to 50516 B > 49152 B shared memory"
BIG = dict(channels=1024, num_nodes=1, edges=1, dims=(25, 9, 25, 10), num_coef=4000)
BIG_SUMMARY = summary(1, 64, 4, 4, 471160, 384000, 87160, 4000, 1, (25, 9, 25), 1024, 10)

DEBUG_CASES = [
    ("summary", SMALL, 2, SMALL_SUMMARY, OK),
    ("quiet", SMALL, 1, "", OK),
    ("opt-in with summary", OPT_IN, 2, OPT_IN_SUMMARY + WARNING, OK),
    ("opt-in warning alone", OPT_IN, 1, WARNING, OK),
    ("opt-in silent", OPT_IN, 0, "", OK),
    ("refused launch is summarised", BIG, 2, BIG_SUMMARY, INVALID),
    ("refused launch, debug 1", BIG, 1, "", INVALID),
    ("buffers refused after the summary", dict(SMALL, edges=7), 2, SMALL_SUMMARY, INVALID),
]


@pytest.mark.parametrize("name,shape,debug,printed,code", DEBUG_CASES,
                         ids=[c[0] for c in DEBUG_CASES])
def test_debug_output(capfd, name, shape, debug, printed, code):
    device.set_count_only(True)  # the texts do not need the kernel to run
    args = problem(**shape)
    if code != OK:  # perm of the wrong length
        args["perm"] = args["perm"][:1]
    capfd.readouterr()
    assert call(**args, debug=debug)[0] == code
    assert capfd.readouterr().out == printed


def test_opt_in_raises_the_kernel_limit():
    """A launch above the default shared memory runs once the launcher has opted in."""
    run_from_forward((np.int32, np.float32), 4, 96, (4, 9, 8, 3), [200, 150, 150], True)
    assert device.last_launch()["dynamic_smem_bytes"] > 49152


# --- the adjoint of the forward operation -------------------------------------------------------

FORWARD = qor_ops.get_registrations()["convolution"]


@pytest.mark.parametrize("pair", [(np.int32, np.float64), (np.uint8, np.float64)], ids=pair_id)
def test_adjoint_of_the_forward_operation(pair):
    """The forward is linear in each of x, y and scalars, and the backward is its adjoint:
    <grad_out, conv(dx, y, s)> = <grad_x, dx>, and likewise for y and scalars, with both
    operations run through their handler entries."""
    idx, val = pair
    num_nodes, channels, dims = 9, 64, (3, 4, 5, 2)
    entries, neighbors, offsets, x, y, scalars, grad_out = forward_problem(
        pair, num_nodes, channels, dims[0], dims[1], dims[2], dims[3], [2, 3, 1, 2])
    t_neighbors, t_offsets, perm = transpose(neighbors, offsets, num_nodes)
    grads = results(x, y, scalars)
    assert call(table(sub_tables(entries), idx, val), x, y, scalars, grad_out, t_neighbors,
                t_offsets, perm, grads, num_nodes) == (OK, "")

    def forward(x_, y_, s_):
        out = aligned(grad_out.shape, val, SENTINEL)
        assert harness.call(FORWARD, [table(entries, idx, val), x_, y_, s_, neighbors, offsets],
                            [out], {"num_nodes": num_nodes, "debug": 0}) == (OK, "")
        return out

    dx, dy, ds = operand(x.shape, val), operand(y.shape, val), operand(scalars.shape, val)
    for out, grad, delta in ((forward(dx, y, scalars), grads[0], dx),
                             (forward(x, dy, scalars), grads[1], dy),
                             (forward(x, y, ds), grads[2], ds)):
        lhs = float(np.sum(grad_out * out))
        rhs = float(np.sum(grad * delta))
        assert abs(lhs - rhs) <= 1e-12 * (np.sum(np.abs(grad_out * out)) + 1)


def test_widest_channels_stay_within_the_thread_limit(monkeypatch):
    """8192 half channels of one component each: the block stops at 1024 threads and takes
    4096 channels per chunk."""
    # a random graph in which a slot contributes (asserted below)
    monkeypatch.setitem(globals(), "rng", np.random.default_rng(8192))
    pair = (np.uint8, np.float16)
    grads = run_from_forward(pair, 3, 8192, (1, 1, 1, 1), [2], True, max_degree=2)
    assert device.last_launch()["block"] == (1024, 1, 1)
    assert all(g.any() for g in grads)  # the random graph left a slot that contributes
