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
    # a slot that comes back after other slots within one group of 32 positions
    ("repeats within a warp", np.array([0, 1, 0, 2, 2, 1, 0, 0, 3] * 7), 4, 3),
    # every order of the positions gives the right sums
    ("shuffled runs", np.random.default_rng(3).permutation(runs([30, 4, 221, 3, 40, 2])), 9,
     2),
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


def test_a_slot_repeated_after_another_is_summed_once():
    code, message, out = run(np.array([0, 1, 0], np.int32), np.array([1, 2, 4], np.float32), 2)
    assert (code, message) == (0, "")
    np.testing.assert_array_equal(out, [[5, 2]])


@pytest.mark.parametrize("value_dtype", [np.float32, np.float64])
def test_launch_shape(cpu_device, value_dtype):
    """One block of 256 threads per row, and the accumulator as the dynamic shared memory."""
    code, _, _ = run(np.arange(5, dtype=np.int32), np.ones((7, 5), value_dtype), 11)
    assert code == 0
    launch = cpu_device.last_launch()
    assert (launch["grid"], launch["block"], launch["dynamic_smem_bytes"]) == (
        (7, 1, 1), (256, 1, 1), 11 * np.dtype(value_dtype).itemsize)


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
    """Slot num_out (one past the accumulator, where the sanitizers would see a write) and
    beyond, and negative slots, name nothing."""
    index = np.array([-1, -1, 0, 2, 2, 3, 5, 1 << 30, 3], np.int32)
    values = np.arange(1, 19, dtype=np.float32).reshape(2, 9)
    code, _, out = run(index, values, 3)
    assert code == 0
    np.testing.assert_array_equal(out, [[3, 0, 9], [12, 0, 27]])


@pytest.mark.parametrize("index", [np.array([0, 1, 2], np.int32), np.zeros((0, 3), np.int32)],
                         ids=["index row", "index without elements"])
def test_no_rows_is_success_with_nothing_launched(index):
    before = launches()
    code, message, out = run(index, np.ones(2, np.float32), 4)
    assert (code, message, out.shape) == (0, "", (0, 4))
    assert launches() == before


MAX_ROW = (1 << 31) - 511  # positions of the last pass's prefetch stay below 2^31


@pytest.mark.parametrize("row,value_dims,num_out,text", [
    (1 << 11, (1 << 20, 1 << 11), 1, None),          # 2^31 values
    (1 << 11, (1 << 16, 1 << 11), 1 << 15, None),    # 2^27 values, but 2^31 output slots
    (2, (1 << 40, 1 << 40), 1, None),                # an element count beyond 64 bits
    (MAX_ROW + 1, (1, MAX_ROW + 1), 1, f"the last extent of the index array must lie in "
                                         f"[1, {MAX_ROW}], got {MAX_ROW + 1}"),
    (1 << 40, (0,), 1, f"the last extent of the index array must lie in [1, {MAX_ROW}], got "
                       f"{1 << 40}"),
], ids=["values", "output", "64 bits", "row one past the longest", "row beyond 32 bits"])
def test_refuses_sizes_beyond_32_bits(cpu_device, row, value_dims, num_out, text):
    # claimed extents over null data: the call must refuse before touching memory (a launch
    # would only be counted)
    cpu_device.set_count_only(True)
    text = text or "the values and the output must each hold fewer than 2^31 elements"
    index = harness.Buffer(None, dtype="S32", dims=(row,))
    values = harness.Buffer(None, dtype="F32", dims=value_dims)
    out = harness.Buffer(None, dtype="F32", dims=(value_dims[0], num_out))
    code, message = call("scatter_add_1", [index, values], [out], num_out=num_out)
    assert (code, message) == (INVALID, "QOR_ERROR[InvalidArgument]: scatter_add_1: " + text)


def test_accepts_the_longest_row():
    # no value row: accepted and nothing launched, so null data is never touched
    before = launches()
    index = harness.Buffer(None, dtype="S32", dims=(MAX_ROW,))
    values = harness.Buffer(None, dtype="F32", dims=(MAX_ROW - 1,))
    out = harness.Buffer(None, dtype="F32", dims=(0, 1))
    assert call("scatter_add_1", [index, values], [out], num_out=1) == (0, "")
    assert launches() == before


@pytest.mark.parametrize("index,values,out,num_out,text", [
    (np.zeros(3, np.int8), np.ones(3, np.float32), np.ones(4, np.float32), 4,
     "unsupported (IDX, VAL) dtype pair"),
    (np.zeros(3, np.int32), np.ones(3, np.int32), np.ones(4, np.int32), 4,
     "unsupported (IDX, VAL) dtype pair"),
    (np.array(0, np.int32), np.ones(3, np.float32), np.ones(4, np.float32), 4,
     "scatter_add_1: the index array needs at least one dimension"),
    (np.zeros((2, 0), np.int32), np.ones(3, np.float32), np.ones(4, np.float32), 4,
     f"scatter_add_1: the last extent of the index array must lie in [1, {MAX_ROW}], got 0"),
    # an index array with no element but a row of positions, whenever a row is summed
    (np.zeros((0, 28), np.int32), np.ones((1, 28), np.float32), np.ones(4, np.float32), 4,
     "scatter_add_1: the index array must hold the 28 positions of a row, got 0 elements"),
    (np.zeros((4, 0, 63), np.uint8), np.ones((1, 63), np.float64), np.ones(2, np.float64), 2,
     "scatter_add_1: the index array must hold the 63 positions of a row, got 0 elements"),
    (np.zeros(3, np.int32), np.ones(3, np.float32), np.ones(4, np.float32), -1,
     "scatter_add_1: num_out must not be negative, got -1"),
    (np.zeros(3, np.int32), np.ones(6, np.float32), np.ones(4, np.float64), 2,
     "scatter_add_1: the output must have the element type of the values"),
    (np.zeros(3, np.int32), np.ones(6, np.float32), np.ones(5, np.float32), 2,
     "scatter_add_1: the output must hold 2 rows x 2 slots = 4 elements, got 5"),
    # the unsupported pair comes before the other refusals
    (np.array(0, np.int8), np.ones(3, np.float32), np.ones(4, np.float32), -1,
     "unsupported (IDX, VAL) dtype pair"),
    (np.zeros((0, 3), np.int32), np.ones(3, np.int64), np.ones(1, np.float32), 1,
     "unsupported (IDX, VAL) dtype pair"),
], ids=["s8 index", "s32 values", "scalar index", "empty index row", "index without elements",
        "index without elements u8", "negative num_out", "output type", "output size",
        "pair before rank and num_out", "pair before index size"])
def test_refuses_bad_operands_before_launching(index, values, out, num_out, text):
    out[...] = SENTINEL
    before = launches()
    code, message = call("scatter_add_1", [index, values], [out], num_out=num_out)
    assert (code, message) == (INVALID, "QOR_ERROR[InvalidArgument]: " + text)
    assert launches() == before
    assert (out == SENTINEL).all()


@pytest.mark.parametrize("index_dtype", [np.int32, np.uint8])
@pytest.mark.parametrize("index_shape,num_out,out_shape", [
    ((2,), 1, (2,)),
    ((), -1, (3,)),      # also: a scalar index, a negative num_out, an output of another size
    ((0, 2), 1, (2,)),   # also: an index without elements
], ids=["plain", "before rank and num_out", "before index size"])
def test_float16_is_not_supported(index_dtype, index_shape, num_out, out_shape):
    out = np.full(out_shape, SENTINEL, np.float16)
    before = launches()
    code, message = call("scatter_add_1", [np.zeros(index_shape, index_dtype),
                                           np.ones(4, np.float16)], [out], num_out=num_out)
    assert (code, message) == (
        INTERNAL, "QOR_ERROR[Unimplemented]: scatter_add_1 does not support float16 values yet.")
    assert launches() == before
    assert (out == SENTINEL).all()


@pytest.mark.parametrize("value_dtype", [np.float32, np.float64])
def test_accumulator_of_exactly_the_default_shared_memory(value_dtype):
    """48 KB of accumulator launch; one slot more is refused by the runtime."""
    num_out = 49152 // np.dtype(value_dtype).itemsize
    index = np.array([0, num_out - 1, num_out - 1, 5], np.int32)
    values = np.arange(1, 9, dtype=value_dtype).reshape(2, 4)
    code, message, out = run(index, values, num_out)
    assert (code, message) == (0, "")
    np.testing.assert_array_equal(out, reference(index, values, num_out))

    code, message, out = run(index, values, num_out + 1)
    assert (code, message) == (INTERNAL, "QOR_ERROR[CUDA Launch]: invalid argument")
    assert (out == SENTINEL).all()
