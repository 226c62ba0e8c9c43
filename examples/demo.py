"""Calls every operation of qor_ops the way XLA does, through a fake XLA
FFI call frame, and checks each result against a NumPy reference.

It runs the host build of the module, whose kernels run on the CPU device (a
CPU stand-in for a GPU, for testing): no GPU is used or needed."""

import os
import pathlib
import sys

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
BUILD = pathlib.Path(os.environ.get("QOR_HOST_BUILD_DIR", ROOT / "build" / "host"))
sys.path[:0] = [str(BUILD / "python"), str(BUILD / "harness")]

import qor_ffi_harness as harness  # noqa: E402
import qor_ops  # noqa: E402


def scatter_add_1(registrations):
    rng = np.random.default_rng(0)
    num_out = 6
    index = np.repeat(np.arange(5), [3, 40, 1, 20, 8]).astype(np.int32)  # slot 5 named by nothing
    values = rng.standard_normal((4, index.size)).astype(np.float32)
    out = np.zeros((4, num_out), np.float32)
    code, message = harness.call(registrations["scatter_add_1"], [index, values], [out],
                                 {"num_out": num_out})
    expected = np.zeros((4, num_out))
    np.add.at(expected.T, index, values.T.astype(np.float64))
    error = float(np.abs(out - expected).max())
    print(f"scatter_add_1: 4 rows of {index.size} values into {num_out} slots -> "
          f"status {code} {message!r}, largest difference from NumPy {error:.2e}")
    return code == 0 and error < 1e-5


def coefficient_table(entries):
    """int32/float32 entries (value, k, i, j), 16 bytes each, as an S32 array."""
    table = np.zeros((len(entries), 4), np.int32)
    for n, (value, k, i, j) in enumerate(entries):
        table[n] = [np.float32(value).view(np.int32), k, i, j]
    return table


def tensor_product(registrations):
    rng = np.random.default_rng(1)
    batch, dim1, dim2, num_out, c1, c2 = 3, 4, 3, 5, 8, 4
    entries = sorted((float(rng.standard_normal()), int(rng.integers(num_out - 1)),
                      int(rng.integers(dim1)), int(rng.integers(dim2))) for _ in range(12))
    entries.sort(key=lambda e: e[1])  # entries with equal k adjacent; row num_out-1 named by none
    lhs = rng.standard_normal((batch, dim1, c1)).astype(np.float32)
    rhs = rng.standard_normal((batch, dim2, c2)).astype(np.float32)
    ok = True
    for mode, name in [(0, "OUTER"), (1, "INNER"), (2, "MAP")]:
        right = rhs if mode == 0 else rng.standard_normal((batch, dim2, c1)).astype(np.float32)
        channels = {0: c1 * c2, 1: 1, 2: c1}[mode]
        out = np.full((batch, num_out, channels), np.nan, np.float32)
        code, message = harness.call(
            registrations["tensor_product"], [coefficient_table(entries), lhs, right], [out],
            {"num_out": num_out, "mode": mode, "layout": 1, "debug": 0})
        expected = np.zeros((batch, num_out, channels))
        for value, k, i, j in entries:
            l, r = lhs[:, i, :].astype(np.float64), right[:, j, :].astype(np.float64)
            if mode == 0:  # output channel c2 x channels1 + c1
                expected[:, k] += value * (r[:, :, None] * l[:, None, :]).reshape(batch, -1)
            elif mode == 1:
                expected[:, k, 0] += value * (l * r).sum(axis=1)
            else:
                expected[:, k] += value * l * r
        error = float(np.abs(out - expected).max())
        print(f"tensor_product {name} (trailing channels, {c1}x{right.shape[2]} channels): "
              f"status {code} {message!r}, largest difference from NumPy {error:.2e}")
        ok = ok and code == 0 and error < 1e-5
    return ok


def convolution(registrations):
    """A graph of 6 nodes (node 2 without neighbours, one slot naming node -1, which lies
    outside the graph) with 8 channels, int32/float32 table entries (value, k, i, j, w) of
    32 bytes each."""
    rng = np.random.default_rng(2)
    num_nodes, dim_x, dim_y, dim_out, num_scalars, channels = 6, 3, 2, 4, 2, 8
    offsets = np.array([0, 2, 5, 5, 7, 8, 10], np.int32)
    neighbors = np.array([1, 4, 0, 3, -1, 5, 5, 2, 0, 1], np.int32)
    entries = sorted(((float(rng.standard_normal()), int(rng.integers(dim_out)),
                       int(rng.integers(dim_x)), int(rng.integers(dim_y)),
                       int(rng.integers(num_scalars))) for _ in range(10)), key=lambda e: e[1])
    table = np.zeros((len(entries), 8), np.int32)
    for n, (value, k, i, j, w) in enumerate(entries):
        table[n, :5] = [np.float32(value).view(np.int32), k, i, j, w]
    x = rng.standard_normal((num_nodes, dim_x, channels)).astype(np.float32)
    y = rng.standard_normal((neighbors.size, dim_y)).astype(np.float32)
    scalars = rng.standard_normal((neighbors.size, num_scalars, channels)).astype(np.float32)
    out = np.full((num_nodes, dim_out, channels), np.nan, np.float32)
    code, message = harness.call(registrations["convolution"],
                                 [table, x, y, scalars, neighbors, offsets], [out],
                                 {"num_nodes": num_nodes, "debug": 0})
    expected = np.zeros(out.shape)
    for n in range(num_nodes):
        for e in range(offsets[n], offsets[n + 1]):
            m = neighbors[e]
            if not 0 <= m < num_nodes:
                continue
            for value, k, i, j, w in entries:
                expected[n, k] += value * x[m, i] * y[e, j] * scalars[e, w]
    error = float(np.abs(out - expected).max())
    print(f"convolution: {num_nodes} nodes, {neighbors.size} slots, {channels} channels -> "
          f"status {code} {message!r}, largest difference from NumPy {error:.2e}")
    return code == 0 and error < 1e-5


def tensor_product_bwd(registrations):
    """The gradients of an OUTER product with a one-channel lhs: grad_lhs sums over the
    channels, grad_rhs spreads the one lhs channel over them."""
    rng = np.random.default_rng(2)
    batch, dim1, dim2, num_out, c2 = 3, 4, 3, 5, 8
    forward = [(float(rng.standard_normal()), int(rng.integers(num_out)),
                int(rng.integers(dim1)), int(rng.integers(dim2))) for _ in range(12)]
    # The two lists: keyed by the row of grad_lhs (i of grad_out, j of rhs), then by the row
    # of grad_rhs (i of grad_out, j of lhs), equal keys adjacent in each.
    lhs_list = sorted(((v, i, k, j) for v, k, i, j in forward), key=lambda e: e[1])
    rhs_list = sorted(((v, j, k, i) for v, k, i, j in forward), key=lambda e: e[1])
    lhs = rng.standard_normal((batch, dim1, 1)).astype(np.float32)
    rhs = rng.standard_normal((batch, dim2, c2)).astype(np.float32)
    grad_out = rng.standard_normal((batch, num_out, c2)).astype(np.float32)
    grad_lhs = np.full(lhs.shape, np.nan, np.float32)
    grad_rhs = np.full(rhs.shape, np.nan, np.float32)
    code, message = harness.call(
        registrations["tensor_product_bwd"],
        [coefficient_table(lhs_list + rhs_list), lhs, rhs, grad_out], [grad_lhs, grad_rhs],
        {"mode": 0, "layout": 1, "debug": 0})
    want_lhs, want_rhs = np.zeros(lhs.shape), np.zeros(rhs.shape)
    for value, k, i, j in forward:  # out[k][c] += value x lhs[i][0] x rhs[j][c]
        g = grad_out[:, k, :].astype(np.float64)
        want_lhs[:, i, 0] += value * (g * rhs[:, j, :]).sum(axis=1)
        want_rhs[:, j, :] += value * g * lhs[:, i, :]
    error = max(float(np.abs(grad_lhs - want_lhs).max()), float(np.abs(grad_rhs - want_rhs).max()))
    print(f"tensor_product_bwd of OUTER (trailing channels, 1x{c2} channels): "
          f"status {code} {message!r}, largest difference from NumPy {error:.2e}")
    return code == 0 and error < 1e-5


def convolution_bwd(registrations):
    """The gradients of a convolution over 5 nodes (one slot naming node 5, outside the graph)
    with 32 channels. The backward walks the transposed adjacency: node m lists the forward
    slots f that read x[m], each naming the node n that owns f, with perm[slot] = f; its table
    holds the forward entries (value, k, i, j, w) regrouped as (i, k, j, w), (j, k, i, w) and
    (w, k, j, i), each sub-table sorted by its first index."""
    rng = np.random.default_rng(3)
    num_nodes, dim_x, dim_y, dim_out, num_scalars, channels = 5, 2, 3, 2, 2, 32
    offsets = np.array([0, 2, 3, 3, 6, 7], np.int32)
    neighbors = np.array([1, 3, 0, 2, 5, 4, 0], np.int32)
    entries = [(float(rng.standard_normal()), int(rng.integers(dim_out)), int(rng.integers(dim_x)),
                int(rng.integers(dim_y)), int(rng.integers(num_scalars))) for _ in range(8)]
    slots = sorted((int(neighbors[f]), n, f) for n in range(num_nodes)
                   for f in range(offsets[n], offsets[n + 1]) if 0 <= neighbors[f] < num_nodes)
    t_offsets = np.searchsorted([m for m, _, _ in slots], np.arange(num_nodes + 1)).astype(np.int32)
    t_neighbors = np.array([n for _, n, _ in slots], np.int32)
    perm = np.array([f for _, _, f in slots], np.int32)
    regrouped = [sorted(((v, i, k, j, w) for v, k, i, j, w in entries), key=lambda e: e[1]),
                 sorted(((v, j, k, i, w) for v, k, i, j, w in entries), key=lambda e: e[1]),
                 sorted(((v, w, k, j, i) for v, k, i, j, w in entries), key=lambda e: e[1])]
    table = np.zeros((3, len(entries), 8), np.int32)
    for s, sub in enumerate(regrouped):
        for n, (value, *indices) in enumerate(sub):
            table[s, n, :5] = [np.float32(value).view(np.int32), *indices]
    x = rng.standard_normal((num_nodes, dim_x, channels)).astype(np.float32)
    y = rng.standard_normal((neighbors.size, dim_y)).astype(np.float32)
    scalars = rng.standard_normal((neighbors.size, num_scalars, channels)).astype(np.float32)
    grad_out = rng.standard_normal((num_nodes, dim_out, channels)).astype(np.float32)
    grads = [np.full(a.shape, np.nan, np.float32) for a in (x, y, scalars)]
    code, message = harness.call(
        registrations["convolution_bwd"],
        [table, x, y, scalars, grad_out, t_neighbors, t_offsets, perm], grads,
        {"num_nodes": num_nodes, "debug": 0})
    expected = [np.zeros(a.shape) for a in (x, y, scalars)]
    for m, n, f in slots:  # forward slot f of node n reads x[m]
        for value, k, i, j, w in entries:
            expected[0][m, i] += value * y[f, j] * scalars[f, w] * grad_out[n, k]
            expected[1][f, j] += value * np.sum(x[m, i] * scalars[f, w] * grad_out[n, k])
            expected[2][f, w] += value * x[m, i] * y[f, j] * grad_out[n, k]
    error = max(float(np.abs(g - e).max()) for g, e in zip(grads, expected))
    print(f"convolution_bwd: gradients of x, y and scalars over {len(slots)} edges, {channels} "
          f"channels -> status {code} {message!r}, largest difference from NumPy {error:.2e}")
    return code == 0 and error < 1e-4


def main():
    print("qor_ops, host build: the kernels run on the CPU device (a stand-in for a GPU, for "
          "testing), not on a GPU")
    registrations = qor_ops.get_registrations()
    print("qor_ops.get_registrations():", ", ".join(registrations))
    results = [scatter_add_1(registrations), tensor_product(registrations),
               tensor_product_bwd(registrations), convolution(registrations),
               convolution_bwd(registrations)]
    print("all five operations agree with NumPy" if all(results) else "MISMATCH")
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
