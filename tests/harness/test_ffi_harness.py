"""The harness must speak the XLA FFI as XLA does.

The `affine` handler is bound with the XLA FFI headers, so what it accepts and
the messages it returns are those of a real handler: y = x * scale + bias +
Offset, with attributes bound in the order scale, bias, Offset. The raw
`describe` handler writes back what it finds in the call frame, which shows how
operands and attributes are encoded.
"""

import math

import ml_dtypes
import numpy as np
import pytest

SENTINEL = -7.0
AFFINE_ATTRS = {"scale": np.float32(2), "bias": 10, "Offset": np.int64(100)}


def affine_operands():
    x = np.array([1, 2, 3], np.float32)
    y = np.full(3, SENTINEL, np.float32)
    return x, y


def describe(harness, handlers, args=(), results=(), attrs=None, **kwargs):
    out = np.zeros(8192, np.uint8)
    code, message = harness.call(handlers["describe"], list(args), [out, *results], attrs, **kwargs)
    assert (code, message) == (0, "")
    return bytes(out).split(b"\0")[0].decode().splitlines()


@pytest.mark.parametrize(
    "order",
    [["scale", "bias", "Offset"], ["Offset", "bias", "scale"], ["bias", "scale", "Offset"]],
)
def test_affine_runs_with_attributes_given_in_any_order(harness, handlers, selftest, order):
    x, y = affine_operands()
    harness.set_stream(0xC0FFEE0)
    attrs = {name: AFFINE_ATTRS[name] for name in order}

    assert harness.call(handlers["affine"], [x], [y], attrs) == (0, "")

    np.testing.assert_array_equal(y, [112, 114, 116])
    assert selftest.last_stream() == 0xC0FFEE0


_AFFINE_FAILURES = [
    # (what the call changes, expected message)
    pytest.param({"attrs": {**AFFINE_ATTRS, "scale": np.float64(2)}},
                 "[execute] Failed to decode all FFI handler operands (bad operands at: 3)\n"
                 "Diagnostics:\nWrong scalar data type: expected F32 but got F64", id="scalar-dtype"),
    pytest.param({"attrs": {**AFFINE_ATTRS, "bias": "ten"}},
                 "Wrong attribute type: expected scalar but got string", id="attr-type"),
    # A Python int is an S32 attribute.
    pytest.param({"attrs": {**AFFINE_ATTRS, "Offset": 100}},
                 "Wrong scalar data type: expected S64 but got S32", id="python-int-is-s32"),
    pytest.param({"attrs": {"scale": np.float32(2), "bias": 10}},
                 "[execute] Wrong number of attributes: expected 3 but got 2 with name(s): bias, scale",
                 id="attr-count"),
    pytest.param({"x": lambda h, x: x.astype(np.float64)},
                 "Wrong buffer dtype: expected F32 but got F64", id="buffer-dtype"),
    pytest.param({"x": lambda h, x: h.Buffer(x, dtype="BF16", dims=x.shape)},
                 "Wrong buffer dtype: expected F32 but got BF16", id="forced-dtype"),
    pytest.param({"args": 2}, "[execute] Wrong number of arguments: expected 1 but got 2", id="arg-count"),
    pytest.param({"stage": "prepare"}, "Wrong execution stage: expected `execute` but got `prepare`",
                 id="stage-name"),
    pytest.param({"stage": 0}, "Wrong execution stage: expected `execute` but got `instantiate`",
                 id="stage-int"),
    pytest.param({"struct_size": 160},
                 "Unexpected XLA_FFI_CallFrame size: expected 168 got 160. Check installed software versions.",
                 id="frame-size"),
    pytest.param({"stream_error": "device lost"},
                 "(bad operands at: 0)\nDiagnostics:\nFailed to get platform stream: device lost",
                 id="stream-error"),
    pytest.param({"y": np.full(4, SENTINEL, np.float32)}, "x and y differ in size", id="handler-error"),
]


@pytest.mark.parametrize("change, expected", _AFFINE_FAILURES)
def test_affine_failures_reach_the_caller_as_xla_reports_them(harness, handlers, change, expected):
    x, y = affine_operands()
    if "x" in change:
        x = change["x"](harness, x)
    y = change.get("y", y)
    if "stream_error" in change:
        harness.set_stream_error(change["stream_error"])
    kwargs = {k: change[k] for k in ("stage", "struct_size") if k in change}

    code, message = harness.call(
        handlers["affine"], [x] * change.get("args", 1), [y], change.get("attrs", AFFINE_ATTRS), **kwargs
    )

    assert code == harness.ErrorCode.INVALID_ARGUMENT
    assert expected in message
    assert np.all(y == SENTINEL)


@pytest.mark.parametrize(
    "handler, kwargs, expected",
    [
        ("affine", {}, (0, "", (0, 2), 0)),
        ("affine_cmdbuf", {}, (0, "", (0, 2), 1)),
        ("affine", {"extension_size": 16},
         (3, "Unexpected XLA_FFI_Metadata_Extension size: expected at least 32 got 16. "
             "Check installed software versions.", (-1, -1), 0xFFFFFFFF)),
        ("affine", {"metadata_size": 8},
         (3, "Unexpected XLA_FFI_Metadata size: expected at least 36 got 8. "
             "Check installed software versions.", (-1, -1), 0xFFFFFFFF)),
    ],
)
def test_metadata_query(harness, handlers, handler, kwargs, expected):
    assert harness.metadata(handlers[handler], **kwargs) == expected


def test_frame_header_and_operands(harness, handlers):
    x = np.arange(6, dtype=np.float32).reshape(2, 3)
    r = np.zeros(4, np.int16)

    lines = describe(
        harness,
        handlers,
        args=[x, harness.Buffer(x, dtype="BF16", dims=(12,)), harness.Buffer(None, harness.DataType.S32, ()),
              harness.NotABuffer(0)],
        results=[r, harness.NotABuffer()],
        stage=harness.Stage.PREPARE,
    )

    s = harness.DataType
    assert lines[0] == "frame=168 stage=1 ctx=set api=0.2 sizes=40,40,48"
    assert lines[1:4] == [
        f"arg0=buffer dtype={int(s.F32)} dims=[2,3] data={x.ctypes.data:x}",
        f"arg1=buffer dtype={int(s.BF16)} dims=[12] data={x.ctypes.data:x}",
        f"arg2=buffer dtype={int(s.S32)} dims=[] data=0",
    ]
    assert lines[4] == "arg3=kind 0"
    assert lines[6:] == [f"ret1=buffer dtype={int(s.S16)} dims=[4] data={r.ctypes.data:x}", "ret2=kind 0"]


def test_non_buffer_kind_is_one_the_enum_can_hold(harness):
    with pytest.raises(ValueError, match="the kind must be 0"):
        harness.NotABuffer(7)


@pytest.mark.parametrize(
    "dtype, name",
    [(np.bool_, "PRED"), (np.int8, "S8"), (np.int16, "S16"), (np.int32, "S32"), (np.int64, "S64"),
     (np.uint8, "U8"), (np.uint16, "U16"), (np.uint32, "U32"), (np.uint64, "U64"),
     (np.float16, "F16"), (np.float32, "F32"), (np.float64, "F64"),
     (np.complex64, "C64"), (np.complex128, "C128"), (ml_dtypes.bfloat16, "BF16")],
)
def test_numpy_dtypes_map_to_xla_types(harness, handlers, dtype, name):
    x = np.zeros((1, 2), dtype)
    expected = getattr(harness.DataType, name)

    assert harness.data_type_of(x.dtype) == expected
    assert describe(harness, handlers, args=[x])[1].startswith(f"arg0=buffer dtype={int(expected)} ")


def _hex(*values):
    return "".join(np.asarray(v).tobytes().hex() for v in values)


@pytest.mark.parametrize(
    "value, expected",
    [
        (True, "scalar 1 01"),
        (7, f"scalar 4 {_hex(np.int32(7))}"),
        (-1.5, f"scalar 11 {_hex(np.float32(-1.5))}"),
        (np.int64(-5), f"scalar 5 {_hex(np.int64(-5))}"),
        (np.uint8(200), "scalar 6 c8"),
        (np.float64(0.1), f"scalar 12 {_hex(np.float64(0.1))}"),
        (np.complex64(1 + 2j), f"scalar 15 {_hex(np.complex64(1 + 2j))}"),
        (ml_dtypes.bfloat16(1.5), f"scalar 16 {_hex(ml_dtypes.bfloat16(1.5))}"),
        ("héllo", 'string "héllo"'),
        ("", 'string ""'),
        ([1, -2, 3], f"array 4[3] {_hex(np.array([1, -2, 3], np.int32))}"),
        ((0.5, 1), f"array 11[2] {_hex(np.array([0.5, 1], np.float32))}"),
        ([True, False], "array 1[2] 0100"),
        ([], "array 4[0] "),
        ([np.uint16(1), np.uint16(2)], "array 7[2] 01000200"),
        (np.array([1, 2], np.int64), f"array 5[2] {_hex(np.array([1, 2], np.int64))}"),
        ({"b": 1, "a": {"d": "x", "c": np.int64(2)}},
         f'dict(48){{a=dict(48){{c=scalar 5 {_hex(np.int64(2))},d=string "x"}},b=scalar 4 {_hex(np.int32(1))}}}'),
    ],
)
def test_attribute_encoding(harness, handlers, value, expected):
    assert describe(harness, handlers, attrs={"v": value})[-1] == f"attr v={expected}"


def test_attributes_are_sorted_by_name_in_byte_order(harness, handlers):
    names = ["b", "ab", "a_b", "B", "a", "é", "z"]

    lines = describe(harness, handlers, attrs={name: 1 for name in names})

    assert [line.split("=")[0] for line in lines[2:]] == [
        "attr B", "attr a", "attr a_b", "attr ab", "attr b", "attr z", "attr é"]


def test_functions_without_a_harness_implementation_answer_with_an_error(harness, handlers):
    out = np.zeros(4096, np.uint8)
    assert harness.call(handlers["probe_api"], [], [out]) == (0, "")

    functions = ["Handler_Register", "Type_Register", "ExecutionContext_Get", "State_Set", "State_Get",
                 "DeviceMemory_Allocate", "DeviceMemory_Free", "ThreadPool_Schedule",
                 "ThreadPool_NumThreads", "Future_Create", "Future_SetAvailable", "Future_SetError",
                 "RunId_Get", "DeviceOrdinal_Get"]
    assert bytes(out).split(b"\0")[0].decode().splitlines() == [
        f"XLA_FFI_{f}: XLA_FFI_{f} is not provided by the test harness" for f in functions]


@pytest.mark.parametrize(
    "how, expected",
    [
        ("leak_created", 'did not destroy an error it received or created (code 13, message: "forgotten")'),
        ("leak_stream_error", 'did not destroy an error it received or created (code 13, message: "no stream")'),
        ("ok_error", 'returned an error with code OK (message: "all good")'),
        ("double_destroy", "XLA_FFI_Error_Destroy: the error was destroyed already"),
        ("return_destroyed", "returned an error that was destroyed already or was not created"),
        ("foreign_error", "returned an error that was destroyed already or was not created"),
        ("small_args", "XLA_FFI_Error_Create: Unexpected XLA_FFI_Error_Create_Args size: expected at least 28 got 8"),
        ("small_stream_args", "XLA_FFI_Stream_Get: Unexpected XLA_FFI_Stream_Get_Args size"),
        ("wrong_ctx", "XLA_FFI_Stream_Get: ctx is not the call frame's context"),
    ],
)
def test_contract_breaches_raise(harness, handlers, how, expected):
    harness.set_stream_error("no stream")

    with pytest.raises(harness.ProtocolError) as raised:
        harness.call(handlers["misbehave"], [], [], {"how": how})

    assert expected in str(raised.value)
    # Nothing is left over for the next call.
    assert harness.call(handlers["misbehave"], [], [], {"how": "?"}) == (3, "unknown misbehaviour: ?")


@pytest.mark.parametrize(
    "args, results, attrs, stage, error",
    [
        ([np.zeros((4, 4))[:, 1]], [], None, "execute", "C-contiguous"),
        ([np.zeros(2, ">f4")], [], None, "execute", "native byte order"),
        ([np.zeros(2, np.float128)], [], None, "execute", "has no XLA FFI data type"),
        ([3], [], None, "execute", "expected a numpy array, Buffer or NotABuffer"),
        ([lambda h: h.Buffer(None)], [], None, "execute", "needs dtype and dims"),
        ([], [], {"a": 2**31}, "execute", "does not fit an S32 attribute"),
        ([], [], {"a": [1, "x"]}, "execute", "cannot infer the element type"),
        ([], [], {"a": np.zeros((2, 2))}, "execute", "must be 1-D"),
        ([], [], {1: 2}, "execute", "attribute names must be str"),
        ([], [], {"a": object()}, "execute", "unsupported attribute value"),
        ([], [], None, "bogus", "unknown stage 'bogus'"),
    ],
)
def test_inputs_the_harness_cannot_pass_faithfully_are_refused(harness, handlers, args, results, attrs, stage, error):
    args = [a(harness) if callable(a) else a for a in args]
    with pytest.raises((TypeError, ValueError), match=error):
        harness.call(handlers["describe"], args, [np.zeros(64, np.uint8), *results], attrs, stage=stage)


def test_read_only_result_is_refused(harness, handlers):
    out = np.zeros(64, np.uint8)
    out.flags.writeable = False
    with pytest.raises(ValueError, match="result array must be writeable"):
        harness.call(handlers["describe"], [], [out])


def test_call_timed(harness, handlers):
    x, y = affine_operands()

    ns = harness.call_timed(handlers["affine"], [x], [y], AFFINE_ATTRS, 10)

    assert math.isfinite(ns) and ns > 0
    np.testing.assert_array_equal(y, [112, 114, 116])
    with pytest.raises(RuntimeError, match="Wrong number of attributes"):
        harness.call_timed(handlers["affine"], [x], [y], {}, 10)
