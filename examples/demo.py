"""Calls every built operation of qor_ops the way XLA does, through a fake XLA
FFI call frame, on the CPU device of the host build, and checks each result
against a NumPy reference."""

import pathlib
import sys

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT / "build" / "host" / "python"), str(ROOT / "build" / "host" / "harness")]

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


def main():
    registrations = qor_ops.get_registrations()
    print("qor_ops.get_registrations():", ", ".join(registrations))
    results = [scatter_add_1(registrations)]
    for name in registrations:
        if name == "scatter_add_1":
            continue
        code, message = harness.call(registrations[name], *NOT_BUILT_FRAMES[name])
        print(f"{name}: status {code} {message!r}")
    print("all computed operations agree with NumPy" if all(results) else "MISMATCH")
    return 0 if all(results) else 1


def _frame(arg_dtypes, results, attrs):
    return [[np.zeros(1, d) for d in arg_dtypes], [np.zeros(1, np.float32)] * results, attrs]


NOT_BUILT_FRAMES = {
    "tensor_product": _frame([np.int32, np.float32, np.float32], 1,
                             {"num_out": 1, "mode": 0, "layout": 1, "debug": 0}),
    "tensor_product_bwd": _frame([np.int32, np.float32, np.float32, np.float32], 2,
                                 {"mode": 0, "layout": 1, "debug": 0}),
    "convolution": _frame([np.int32, np.float32, np.float32, np.float32, np.int32, np.int32], 1,
                          {"num_nodes": 1, "debug": 0}),
    "convolution_bwd": _frame([np.int32] + [np.float32] * 4 + [np.int32] * 3, 3,
                              {"num_nodes": 1, "debug": 0}),
}

if __name__ == "__main__":
    sys.exit(main())
