"""Calls every built operation of qor_ops the way XLA does, through a fake XLA
FFI call frame, on the CPU device of the host build, and checks each result
against a NumPy reference."""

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


def main():
    registrations = qor_ops.get_registrations()
    print("qor_ops.get_registrations():", ", ".join(registrations))
    results = [scatter_add_1(registrations), tensor_product(registrations),
               tensor_product_bwd(registrations)]
    for name in registrations:
        if name in ("scatter_add_1", "tensor_product", "tensor_product_bwd"):
            continue
        code, message = harness.call(registrations[name], *NOT_BUILT_FRAMES[name])
        print(f"{name}: status {code} {message!r}")
    print("all computed operations agree with NumPy" if all(results) else "MISMATCH")
    return 0 if all(results) else 1


def _frame(arg_dtypes, results, attrs):
    return [[np.zeros(1, d) for d in arg_dtypes], [np.zeros(1, np.float32)] * results, attrs]


NOT_BUILT_FRAMES = {
    "convolution": _frame([np.int32, np.float32, np.float32, np.float32, np.int32, np.int32], 1,
                          {"num_nodes": 1, "debug": 0}),
    "convolution_bwd": _frame([np.int32] + [np.float32] * 4 + [np.int32] * 3, 3,
                              {"num_nodes": 1, "debug": 0}),
}

if __name__ == "__main__":
    sys.exit(main())
