"""The module and its five handler entries as XLA sees them: registrations,
call-frame decoding and the errors the binding layer returns."""

import ctypes
import importlib
import sys

import numpy as np
import pytest

import qor_ffi_harness as harness
import qor_ops

INVALID, INTERNAL = 3, 13
NAMES = ["scatter_add_1", "tensor_product", "tensor_product_bwd", "convolution", "convolution_bwd"]

_get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_get_pointer.restype, _get_pointer.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]


def test_module_surface():
    assert qor_ops.__doc__ == "Custom XLA ops"
    assert qor_ops.get_registrations.__doc__.strip() == "get_registrations() -> dict"
    assert [name for name in vars(qor_ops) if not name.startswith("__")] == ["get_registrations"]
    with pytest.raises(TypeError, match=r"incompatible function arguments"):
        qor_ops.get_registrations(1)


def test_registrations_are_fresh_dicts_of_nameless_capsules_with_stable_addresses():
    first, second = qor_ops.get_registrations(), qor_ops.get_registrations()
    assert list(first) == NAMES and list(second) == NAMES
    assert first is not second
    addresses = [_get_pointer(capsule, None) for capsule in first.values()]
    assert all(addresses) and len(set(addresses)) == 5
    assert addresses == [_get_pointer(capsule, None) for capsule in second.values()]
    with pytest.raises(ValueError):
        _get_pointer(first["scatter_add_1"], b"scatter_add_1")


def test_reimport_gives_the_cached_module():
    module = sys.modules.pop("qor_ops")
    try:
        again = importlib.import_module("qor_ops")
        assert again is module
        assert again.__doc__ == "Custom XLA ops"
    finally:
        sys.modules["qor_ops"] = module


def entry(name):
    return qor_ops.get_registrations()[name]


def decode_failure(positions, *diagnostics):
    text = ("[execute] Failed to decode all FFI handler operands (bad operands at: "
            + ", ".join(map(str, positions)) + ")")
    if diagnostics:
        text += "\nDiagnostics:\n" + "".join(diagnostics)
    return text


def scatter_frame():
    return [np.zeros(2, np.int32), np.ones(4, np.float32)], [np.zeros(4, np.float32)]


@pytest.mark.parametrize("attrs,expected", [
    ({"num_nodes": 2}, decode_failure([1], "Attribute name mismatch: num_nodes vs num_out")),
    ({"num_out": np.int64(2)}, decode_failure([1], "Wrong scalar data type: expected S32 but got S64")),
    ({"num_out": [1, 2]}, decode_failure([1], "Wrong attribute type: expected scalar but got array")),
    ({"num_out": "2"}, decode_failure([1], "Wrong attribute type: expected scalar but got string")),
    ({}, "[execute] Wrong number of attributes: expected 1 but got 0"),
    ({"num_out": 2, "debug": 0},
     "[execute] Wrong number of attributes: expected 1 but got 2 with name(s): debug, num_out"),
], ids=["name", "s64", "array", "string", "none", "extra"])
def test_attribute_decoding_failures(attrs, expected):
    args, results = scatter_frame()
    assert harness.call(entry("scatter_add_1"), args, results, attrs) == (INVALID, expected)


def test_operand_count_failures():
    args, results = scatter_frame()
    assert harness.call(entry("scatter_add_1"), args + [args[0]], results, {"num_out": 2}) == (
        INVALID, "[execute] Wrong number of arguments: expected 2 but got 3")
    assert harness.call(entry("scatter_add_1"), args, results * 2, {"num_out": 2}) == (
        INVALID, "[execute] Wrong number of results: expected 1 but got 2")


def test_non_buffer_operands_are_named_by_position():
    args, results = scatter_frame()
    code, message = harness.call(entry("scatter_add_1"), [args[0], harness.NotABuffer(0)],
                                 [harness.NotABuffer(0)], {"num_out": 2})
    assert (code, message) == (INVALID, decode_failure(
        [3, 4], "Wrong argument type: expected 1 but got 0", "Wrong result type: expected 1 but got 0"))


def convolution_frame(neighbors, offsets):
    args = [np.zeros(1, np.int32)] + [np.zeros((1, 1), np.float32)] * 3 + [neighbors, offsets]
    return args, [np.zeros((1, 1), np.float32)], {"num_nodes": 1, "debug": 0}


@pytest.mark.parametrize("neighbors,offsets,expected", [
    (np.zeros(3, np.int64), np.zeros(2, np.int32),
     decode_failure([5], "Wrong buffer dtype: expected S32 but got S64")),
    (np.zeros(3, np.int32), np.zeros((1, 2), np.int32),
     decode_failure([6], "Wrong buffer rank: expected 1 but got 2")),
])
def test_adjacency_arrays_must_be_s32_vectors(neighbors, offsets, expected):
    assert harness.call(entry("convolution"), *convolution_frame(neighbors, offsets)) == (
        INVALID, expected)


@pytest.mark.parametrize("stage,name", [(0, "instantiate"), (1, "prepare"), (2, "initialize")])
def test_only_the_execute_stage_runs(stage, name):
    args, results = scatter_frame()
    assert harness.call(entry("scatter_add_1"), args, results, {"num_out": 2}, stage=stage) == (
        INVALID, f"Wrong execution stage: expected `execute` but got `{name}`")


def test_call_frame_size_is_checked():
    args, results = scatter_frame()
    assert harness.call(entry("scatter_add_1"), args, results, {"num_out": 2}, struct_size=176) == (
        INVALID,
        "Unexpected XLA_FFI_CallFrame size: expected 168 got 176. Check installed software versions.")


@pytest.mark.parametrize("name", NAMES)
def test_metadata_query_reports_api_0_2_without_traits(name):
    assert harness.metadata(entry(name)) == (0, "", (0, 2), 0)


def test_metadata_extension_size_is_checked():
    code, message, _, _ = harness.metadata(entry("tensor_product"), extension_size=24)
    assert (code, message) == (INVALID, "Unexpected XLA_FFI_Metadata_Extension size: expected at "
                                        "least 32 got 24. Check installed software versions.")


def test_stream_failure_is_reported_with_xla_text():
    args, results = scatter_frame()
    harness.set_stream_error("no stream here")
    try:
        code, message = harness.call(entry("scatter_add_1"), args, results, {"num_out": 2})
    finally:
        harness.set_stream_error(None)
    assert (code, message) == (INVALID, decode_failure([0], "Failed to get platform stream: no stream here"))

