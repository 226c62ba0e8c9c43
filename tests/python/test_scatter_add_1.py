"""scatter_add_1 from an XLA call frame to its result, on the CPU device."""

import numpy as np
import pytest
import qor_ffi_harness as harness

from ops_helpers import call, launches

INVALID, INTERNAL = 3, 13
SENTINEL = -12345.0


def reference(index, values, num_out):
    """Output row r, slot s: the sum of the values of row r whose position names s."""
    width = index.shape[-1]
    slots = index.reshape(-1)[:width].astype(np.int64)
    rows = values.size // width
    row_values = values.reshape(-1)[: rows * width].reshape(rows, width).astype(np.float64)
    out = np.zeros((rows, num_out))
    for position, slot in enumerate(slots):
        if 0 <= slot < num_out:
            out[:, slot] += row_values[:, position]
    return out


def run(index, values, num_out, out_shape=None, out_dtype=None):
    rows = values.size // index.shape[-1]
    out = np.full(out_shape or (rows, num_out), SENTINEL, out_dtype or values.dtype)
    code, message = call("scatter_add_1", [index, values], [out], num_out=num_out)
    return code, message, out


def runs(lengths, first_slot=0):
    """An index row made of runs of equal slots, one run per length."""
    return np.repeat(np.arange(first_slot, first_slot + len(lengths)), lengths)


rng = np.random.default_rng(7)

# (name, index row, num_out, rows)
CASES = [
    # runs that cross the border of a warp (positions 30 to 33) and of a pass of
    # 256 positions; slots past the last index stay 0
    ("crossing borders", runs([30, 4, 221, 3, 40, 2]), 9, 5),
    # the same slot in two groups of 32 positions, other slots between
    ("slot repeated in another warp", np.r_[np.zeros(5), np.arange(1, 28), np.zeros(3),
                                            np.arange(28, 40)], 40, 3),
    # a row shorter than a warp; one position per slot
    ("short row", np.array([2, 0, 1]), 4, 2),
    # every slot named once, including those equal to past-the-end lane keys
    ("u8 slots up to 255", np.arange(256 - 45, 256), 256, 4),
    # one long run
    ("one slot", np.zeros(700), 1, 2),
]


@pytest.mark.parametrize("index_dtype", [np.int32, np.uint8])
@pytest.mark.parametrize("value_dtype", [np.float32, np.float64])
@pytest.mark.parametrize("name,row,num_out,rows", CASES, ids=[c[0] for c in CASES])
def test_sums_runs_into_slots(index_dtype, value_dtype, name, row, num_out, rows):
    index = row.astype(index_dtype)
    # integer values keep every sum exact, whatever order the adds take
    values = rng.integers(-50, 50, size=(rows, len(index))).astype(value_dtype)
    code, message, out = run(index, values, num_out)
    assert (code, message) == (0, "")
    np.testing.assert_array_equal(out, reference(index, values, num_out))


def test_real_values_within_rounding():
    index = runs([3, 40, 1, 200, 17])
    values = rng.standard_normal((6, len(index))).astype(np.float32)
    code, _, out = run(index.astype(np.int32), values, 5)
    assert code == 0
    np.testing.assert_allclose(out, reference(index, values, 5), rtol=2e-6, atol=1e-5)


def test_uses_first_row_of_a_multidimensional_index_and_drops_a_partial_value_row():
    index = np.array([[0, 0, 1], [7, 7, 7]], np.int32)  # only [0, 0, 1] counts
    values = np.arange(1, 12, dtype=np.float64)  # 11 values: 3 rows, 2 left over
    code, _, out = run(index, values, 2)
    assert code == 0
    np.testing.assert_array_equal(out, [[3, 3], [9, 6], [15, 9]])


def test_skips_slots_outside_the_output():
    index = np.array([-1, -1, 0, 2, 2, 5, 1 << 30], np.int32)
    values = np.arange(1, 15, dtype=np.float32).reshape(2, 7)
    code, _, out = run(index, values, 3)
    assert code == 0
    np.testing.assert_array_equal(out, [[3, 0, 9], [10, 0, 23]])


def test_no_rows_is_success_with_nothing_launched():
    before = launches()
    code, message, out = run(np.array([0, 1, 2], np.int32), np.ones(2, np.float32), 4)
    assert (code, message, out.shape) == (0, "", (0, 4))
    assert launches() == before


@pytest.mark.parametrize("value_dims,num_out", [
    ((1 << 20, 1 << 11), 1),      # 2^31 values
    ((1 << 16, 1 << 11), 1 << 15),  # 2^27 values, but 2^31 output slots
    ((1 << 40, 1 << 40), 1),      # an element count beyond 64 bits
])
def test_refuses_sizes_beyond_32_bits(value_dims, num_out):
    # claimed extents over null data: the call must refuse before touching memory
    index = harness.Buffer(None, dtype="S32", dims=(value_dims[-1],))
    values = harness.Buffer(None, dtype="F32", dims=value_dims)
    out = harness.Buffer(None, dtype="F32", dims=(value_dims[0], num_out))
    code, message = call("scatter_add_1", [index, values], [out], num_out=num_out)
    assert (code, message) == (INVALID, "QOR_ERROR[InvalidArgument]: scatter_add_1: the values "
                                        "and the output must each hold fewer than 2^31 elements")


@pytest.mark.parametrize("index,values,out,num_out,text", [
    (np.zeros(3, np.int8), np.ones(3, np.float32), np.ones(4, np.float32), 4,
     "unsupported (IDX, VAL) dtype pair"),
    (np.zeros(3, np.int32), np.ones(3, np.int32), np.ones(4, np.int32), 4,
     "unsupported (IDX, VAL) dtype pair"),
    (np.array(0, np.int32), np.ones(3, np.float32), np.ones(4, np.float32), 4,
     "scatter_add_1: the index array needs at least one dimension"),
    (np.zeros((2, 0), np.int32), np.ones(3, np.float32), np.ones(4, np.float32), 4,
     "scatter_add_1: the last extent of the index array must be at least 1"),
    (np.zeros(3, np.int32), np.ones(3, np.float32), np.ones(4, np.float32), -1,
     "scatter_add_1: num_out must not be negative, got -1"),
    (np.zeros(3, np.int32), np.ones(6, np.float32), np.ones(4, np.float64), 2,
     "scatter_add_1: the output must have the element type of the values"),
    (np.zeros(3, np.int32), np.ones(6, np.float32), np.ones(5, np.float32), 2,
     "scatter_add_1: the output must hold 2 rows x 2 slots = 4 elements, got 5"),
], ids=["s8 index", "s32 values", "scalar index", "empty index row", "negative num_out",
        "output type", "output size"])
def test_refuses_bad_operands_before_launching(index, values, out, num_out, text):
    out[...] = SENTINEL
    before = launches()
    code, message = call("scatter_add_1", [index, values], [out], num_out=num_out)
    assert (code, message) == (INVALID, "QOR_ERROR[InvalidArgument]: " + text)
    assert launches() == before
    assert (out == SENTINEL).all()


@pytest.mark.parametrize("index_dtype", [np.int32, np.uint8])
def test_float16_is_not_supported(index_dtype):
    out = np.full(2, SENTINEL, np.float16)
    code, message = call("scatter_add_1", [np.zeros(2, index_dtype), np.ones(4, np.float16)],
                         [out], num_out=1)
    assert (code, message) == (
        INTERNAL, "QOR_ERROR[Unimplemented]: scatter_add_1 does not support float16 values yet.")
    assert (out == SENTINEL).all()


def test_accumulator_beyond_the_default_shared_memory_is_a_launch_error():
    num_out = 49152 // 4 + 1
    code, message, out = run(np.zeros(4, np.int32), np.ones((2, 4), np.float32), num_out)
    assert (code, message) == (INTERNAL, "QOR_ERROR[CUDA Launch]: invalid argument")
    assert (out == SENTINEL).all()
