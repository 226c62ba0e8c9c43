// qor_ffi_harness: calls XLA FFI handler entries from Python the way XLA does.
//
//   import qor_ffi_harness as h
//   entry = qor_ops.get_registrations()["some_op"]
//   out = np.full(4, -1, np.float32)
//   code, message = h.call(entry, [x], [out], {"axis": 0, "mode": "sum"})
//
// Arguments and results are numpy arrays (their memory is passed as is; results
// are written in place), Buffer(...) to force an element type or dims, or
// NotABuffer(kind) for a non-buffer operand. Attributes: bool -> PRED, int ->
// S32, float -> F32, numpy scalars keep their type, str/bytes -> string,
// list/tuple/1-D ndarray -> array, dict -> dictionary.
#include <pybind11/native_enum.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cctype>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "testing/ffi_harness/ffi_harness.h"

namespace py = pybind11;
using namespace py::literals;

namespace qor::testing {
namespace {

// Raised by RaiseOnViolations when a call result lists contract breaches. It is registered below
// as qor_ffi_harness.ProtocolError with RuntimeError as its base, so tests can tell a broken
// contract apart from an error code that the handler returned, which comes back as a value
// instead.
struct ProtocolError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Used to build the DataType IntEnum and to resolve a dtype given by name to Buffer(). EnumValue
// compares names without regard to case, so "f32" and "F32" both resolve, and the first match in
// table order wins.
constexpr std::pair<const char*, XLA_FFI_DataType> kDataTypes[] = {
    {"INVALID", XLA_FFI_DataType_INVALID},
    {"PRED", XLA_FFI_DataType_PRED},
    {"S1", XLA_FFI_DataType_S1},
    {"S2", XLA_FFI_DataType_S2},
    {"S4", XLA_FFI_DataType_S4},
    {"S8", XLA_FFI_DataType_S8},
    {"S16", XLA_FFI_DataType_S16},
    {"S32", XLA_FFI_DataType_S32},
    {"S64", XLA_FFI_DataType_S64},
    {"U1", XLA_FFI_DataType_U1},
    {"U2", XLA_FFI_DataType_U2},
    {"U4", XLA_FFI_DataType_U4},
    {"U8", XLA_FFI_DataType_U8},
    {"U16", XLA_FFI_DataType_U16},
    {"U32", XLA_FFI_DataType_U32},
    {"U64", XLA_FFI_DataType_U64},
    {"F16", XLA_FFI_DataType_F16},
    {"F32", XLA_FFI_DataType_F32},
    {"F64", XLA_FFI_DataType_F64},
    {"BF16", XLA_FFI_DataType_BF16},
    {"C64", XLA_FFI_DataType_C64},
    {"C128", XLA_FFI_DataType_C128},
    {"TOKEN", XLA_FFI_DataType_TOKEN},
    {"F8E5M2", XLA_FFI_DataType_F8E5M2},
    {"F8E3M4", XLA_FFI_DataType_F8E3M4},
    {"F8E4M3", XLA_FFI_DataType_F8E4M3},
    {"F8E4M3FN", XLA_FFI_DataType_F8E4M3FN},
    {"F8E4M3B11FNUZ", XLA_FFI_DataType_F8E4M3B11FNUZ},
    {"F8E5M2FNUZ", XLA_FFI_DataType_F8E5M2FNUZ},
    {"F8E4M3FNUZ", XLA_FFI_DataType_F8E4M3FNUZ},
    {"F4E2M1FN", XLA_FFI_DataType_F4E2M1FN},
    {"F8E8M0FNU", XLA_FFI_DataType_F8E8M0FNU},
};

// Resolves the string stage of call and call_timed, whose default "execute" matches EXECUTE here.
// Ints bypass this table, so a stage outside these four still reaches the frame.
constexpr std::pair<const char*, XLA_FFI_ExecutionStage> kStages[] = {
    {"INSTANTIATE", XLA_FFI_ExecutionStage_INSTANTIATE},
    {"PREPARE", XLA_FFI_ExecutionStage_PREPARE},
    {"INITIALIZE", XLA_FFI_ExecutionStage_INITIALIZE},
    {"EXECUTE", XLA_FFI_ExecutionStage_EXECUTE},
};

// Resolves the code argument of set_stream_error, and provides the members of the ErrorCode enum.
constexpr std::pair<const char*, XLA_FFI_Error_Code> kErrorCodes[] = {
    {"OK", XLA_FFI_Error_Code_OK},
    {"CANCELLED", XLA_FFI_Error_Code_CANCELLED},
    {"UNKNOWN", XLA_FFI_Error_Code_UNKNOWN},
    {"INVALID_ARGUMENT", XLA_FFI_Error_Code_INVALID_ARGUMENT},
    {"DEADLINE_EXCEEDED", XLA_FFI_Error_Code_DEADLINE_EXCEEDED},
    {"NOT_FOUND", XLA_FFI_Error_Code_NOT_FOUND},
    {"ALREADY_EXISTS", XLA_FFI_Error_Code_ALREADY_EXISTS},
    {"PERMISSION_DENIED", XLA_FFI_Error_Code_PERMISSION_DENIED},
    {"RESOURCE_EXHAUSTED", XLA_FFI_Error_Code_RESOURCE_EXHAUSTED},
    {"FAILED_PRECONDITION", XLA_FFI_Error_Code_FAILED_PRECONDITION},
    {"ABORTED", XLA_FFI_Error_Code_ABORTED},
    {"OUT_OF_RANGE", XLA_FFI_Error_Code_OUT_OF_RANGE},
    {"UNIMPLEMENTED", XLA_FFI_Error_Code_UNIMPLEMENTED},
    {"INTERNAL", XLA_FFI_Error_Code_INTERNAL},
    {"UNAVAILABLE", XLA_FFI_Error_Code_UNAVAILABLE},
    {"DATA_LOSS", XLA_FFI_Error_Code_DATA_LOSS},
    {"UNAUTHENTICATED", XLA_FFI_Error_Code_UNAUTHENTICATED},
};

// Element types that have no builtin numpy dtype, by their ml_dtypes name.
constexpr std::pair<const char*, XLA_FFI_DataType> kExtendedNumpyTypes[] = {
    {"bfloat16", XLA_FFI_DataType_BF16},
    {"float8_e5m2", XLA_FFI_DataType_F8E5M2},
    {"float8_e3m4", XLA_FFI_DataType_F8E3M4},
    {"float8_e4m3", XLA_FFI_DataType_F8E4M3},
    {"float8_e4m3fn", XLA_FFI_DataType_F8E4M3FN},
    {"float8_e4m3b11fnuz", XLA_FFI_DataType_F8E4M3B11FNUZ},
    {"float8_e5m2fnuz", XLA_FFI_DataType_F8E5M2FNUZ},
    {"float8_e4m3fnuz", XLA_FFI_DataType_F8E4M3FNUZ},
    {"float4_e2m1fn", XLA_FFI_DataType_F4E2M1FN},
    {"float8_e8m0fnu", XLA_FFI_DataType_F8E8M0FNU},
    {"int2", XLA_FFI_DataType_S2},
    {"int4", XLA_FFI_DataType_S4},
    {"uint2", XLA_FFI_DataType_U2},
    {"uint4", XLA_FFI_DataType_U4},
};

// Compares two names as ASCII text, ignoring case: "execute" and "EXECUTE" match, while names of
// different lengths fail at once. The cast to unsigned char is needed because std::toupper is
// undefined for negative char values other than EOF.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(a[i])) !=
        std::toupper(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// An int (the enums are IntEnums) or a name, in any case.
template <typename Enum, size_t N>
int32_t EnumValue(py::handle value,
                  const std::pair<const char*, Enum> (&names)[N],
                  const char* what) {
  // PyLong_Check also accepts the IntEnum members defined below, and bools. An int is returned as
  // given, without a lookup in `names`, so values that no enum member names can still be passed to
  // the handler.
  if (PyLong_Check(value.ptr())) return value.cast<int32_t>();
  if (PyUnicode_Check(value.ptr())) {
    std::string name = value.cast<std::string>();
    for (const auto& [known, v] : names) {
      if (SameName(name, known)) return static_cast<int32_t>(v);
    }
    // Reached only for a str that matches no entry. The message names the kind of value (`what`)
    // and echoes the given name.
    throw py::value_error(std::string("unknown ") + what + " '" + name + "'");
  }
  throw py::type_error(std::string(what) + " must be an int or a name, got " +
                       py::repr(value).cast<std::string>());
}

// The ml_dtypes names are matched exactly and first, by the dtype's name. Other dtypes are mapped
// by numpy kind and item size: np.int16 (kind 'i', 2 bytes) gives S16, and float16 ('f', 2) gives
// F16. A kind or width missing here, such as a 16-byte 'f' or a string dtype, breaks out of the
// switch to nullopt. Byte order is left to RequireFromNumpy.
std::optional<XLA_FFI_DataType> FromNumpy(const py::dtype& dtype) {
  std::string name = py::str(dtype.attr("name"));
  for (const auto& [known, value] : kExtendedNumpyTypes) {
    if (name == known) return value;
  }
  const size_t width = dtype.itemsize();
  switch (dtype.kind()) {
    case 'b':
      return XLA_FFI_DataType_PRED;
    case 'i':
      if (width == 1) return XLA_FFI_DataType_S8;
      if (width == 2) return XLA_FFI_DataType_S16;
      if (width == 4) return XLA_FFI_DataType_S32;
      if (width == 8) return XLA_FFI_DataType_S64;
      break;
    case 'u':
      if (width == 1) return XLA_FFI_DataType_U8;
      if (width == 2) return XLA_FFI_DataType_U16;
      if (width == 4) return XLA_FFI_DataType_U32;
      if (width == 8) return XLA_FFI_DataType_U64;
      break;
    case 'f':
      if (width == 2) return XLA_FFI_DataType_F16;
      if (width == 4) return XLA_FFI_DataType_F32;
      if (width == 8) return XLA_FFI_DataType_F64;
      break;
    case 'c':
      if (width == 8) return XLA_FFI_DataType_C64;
      if (width == 16) return XLA_FFI_DataType_C128;
      break;
  }
  return std::nullopt;
}

// Turns a missing mapping into a TypeError and an explicit big-endian dtype ('>') into a
// ValueError. `where` prefixes each message, e.g. "args[1]".
XLA_FFI_DataType RequireFromNumpy(const py::dtype& dtype,
                                  const std::string& where) {
  std::optional<XLA_FFI_DataType> converted = FromNumpy(dtype);
  if (!converted) {
    throw py::type_error(where + ": numpy dtype " +
                         std::string(py::str(py::handle(dtype))) +
                         " has no XLA FFI data type");
  }
  if (dtype.byteorder() == '>') {
    throw py::value_error(where + ": the array must be in native byte order");
  }
  return *converted;
}

// Buffer(data, dtype=None, dims=None).
struct PyBuffer {
  // Left unconverted until ToOperand, which reads an ndarray's data pointer, keeps None as a null
  // address and takes an int as a raw address.
  py::object data;  // ndarray, None (null pointer) or int (an address)
  // A DataType value, from a name or an int. It is not checked against the known types, so any int
  // can reach the frame.
  std::optional<int32_t> dtype;
  std::optional<std::vector<int64_t>> dims;
};

// NotABuffer(kind=0): an operand whose type is not XLA_FFI_ArgType_BUFFER.
struct PyNotABuffer {
  // The Python constructor accepts only 0 for this field.
  int32_t kind = 0;
};

// A plain ndarray behaves like Buffer(array) with no overrides. NotABuffer returns early because
// it carries no data, dtype or dims.
Operand ToOperand(py::handle obj, bool is_result, const std::string& where) {
  py::object data;
  std::optional<int32_t> dtype;
  std::optional<std::vector<int64_t>> dims;
  if (py::isinstance<PyNotABuffer>(obj)) {
    return Operand::NotABuffer(obj.cast<const PyNotABuffer&>().kind);
  }
  if (py::isinstance<PyBuffer>(obj)) {
    const auto& buffer = obj.cast<const PyBuffer&>();
    data = buffer.data;
    dtype = buffer.dtype;
    dims = buffer.dims;
  } else if (py::isinstance<py::array>(obj)) {
    data = py::reinterpret_borrow<py::object>(obj);
  } else {
    throw py::type_error(where +
                         ": expected a numpy array, Buffer or NotABuffer, got " +
                         py::repr(obj).cast<std::string>());
  }

  // Stays null for Buffer(None, ...), so a handler can be given a null data pointer.
  void* address = nullptr;
  if (py::isinstance<py::array>(data)) {
    auto array = py::reinterpret_borrow<py::array>(data);
    // The operand carries only dims, with no strides, so the handler sees the memory as dense
    // row-major data. A sliced view such as a[:, ::2] would not match its dims, and is refused
    // here.
    if (!(array.flags() & py::array::c_style)) {
      throw py::value_error(where + ": the array must be C-contiguous");
    }
    // A handler writes results through the raw address below, and the const_cast would otherwise
    // let it write into a read-only array.
    if (is_result && !array.writeable()) {
      throw py::value_error(where + ": a result array must be writeable");
    }
    if (!dtype) dtype = RequireFromNumpy(array.dtype(), where);
    // Shape (2, 3) gives dims {2, 3}, and a 0-d array gives empty dims. Dims given to Buffer
    // replace the shape without any check against the array's size.
    if (!dims) dims.emplace(array.shape(), array.shape() + array.ndim());
    address = const_cast<void*>(array.data());
  } else {
    if (!data.is_none()) {
      // The int is used as an address as it stands; nothing here checks what it points to.
      address = reinterpret_cast<void*>(data.cast<uintptr_t>());
    }
    // Without an array there is nothing to derive an element type or a shape from, so both must
    // come from the Buffer.
    if (!dtype || !dims) {
      throw py::value_error(
          where + ": a Buffer without an array needs dtype and dims");
    }
  }
  // The pointer is the array's own memory, so a handler's writes to a result show in the caller's
  // numpy array.
  return Operand::Buffer(address, static_cast<XLA_FFI_DataType>(*dtype),
                         std::move(*dims));
}

// The operand objects go to `keep_alive`, so that their memory outlives the
// call even when the caller passed an iterator.
std::vector<Operand> ToOperands(py::handle list, bool is_result,
                                const char* name,
                                std::vector<py::object>& keep_alive) {
  // Iterates once over `list`, so any iterable works. The running index names each operand in
  // errors, as "results[0]".
  std::vector<Operand> operands;
  size_t i = 0;
  for (py::handle item : list) {
    keep_alive.push_back(py::reinterpret_borrow<py::object>(item));
    operands.push_back(ToOperand(
        item, is_result, std::string(name) + "[" + std::to_string(i++) + "]"));
  }
  return operands;
}

// PyLong_AsLongLong returns -1 with an exception set both for non-ints and for values beyond 64
// bits, so PyErr_Occurred is what tells a failure apart from a real -1.
int32_t ToS32(py::handle value, const std::string& where) {
  long long v = PyLong_AsLongLong(value.ptr());
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  // For example, 2**31 = 2147483648 exceeds INT32_MAX and is refused. A numpy scalar takes
  // ToAttr's numpy branch and keeps its own width.
  if (v < std::numeric_limits<int32_t>::min() ||
      v > std::numeric_limits<int32_t>::max()) {
    throw py::value_error(where + ": " + std::to_string(v) +
                          " does not fit an S32 attribute; pass a numpy "
                          "scalar such as np.int64(...)");
  }
  return static_cast<int32_t>(v);
}

// Only 1-D arrays are accepted, because an array attribute carries a size and no shape.
Attr ArrayAttr(py::array array, const std::string& where) {
  if (array.ndim() != 1) {
    throw py::value_error(where + ": an array attribute must be 1-D");
  }
  // ensure gives a C-contiguous array, copying when needed, e.g. for a[::2]. Reassigning `array`
  // keeps that copy alive until Attr::Array has read it.
  array = py::array::ensure(array, py::array::c_style);
  XLA_FFI_DataType dtype = RequireFromNumpy(array.dtype(), where);
  return Attr::Array(dtype, array.data(), static_cast<size_t>(array.size()),
                     static_cast<size_t>(array.itemsize()));
}

// Element type of a list of Python numbers, as for scalars: all bools make
// PRED, all ints S32, ints and floats F32. Numpy scalars of one dtype keep it.
Attr SequenceAttr(py::sequence seq, const std::string& where) {
  // All four flags start true and are cleared item by item. is_int excludes bools because Python's
  // bool is an int subclass. np.float64 subclasses Python float, so it counts as a float and not
  // as a numpy scalar here.
  py::module_ np = py::module_::import("numpy");
  py::object generic = np.attr("generic");
  bool all_bool = true, all_int = true, all_number = true, all_numpy = true;
  for (py::handle item : seq) {
    bool is_bool = PyBool_Check(item.ptr());
    bool is_int = PyLong_Check(item.ptr()) && !is_bool;
    bool is_float = PyFloat_Check(item.ptr());
    all_bool &= is_bool;
    all_int &= is_int;
    all_number &= is_int || is_float;
    all_numpy &= py::isinstance(item, generic) && !is_float;
  }
  // An empty list becomes an S32 array of size 0. [1, 2**31] raises from ToS32, with the index
  // "[1]" in the message.
  if (py::len(seq) == 0 || (all_int && !all_bool)) {
    std::vector<int32_t> values;
    size_t i = 0;
    for (py::handle item : seq) {
      values.push_back(
          ToS32(item, where + "[" + std::to_string(i++) + "]"));
    }
    return Attr::Array(values);
  }
  // PRED elements take one byte each, 1 or 0. A mix such as [True, 1] clears every flag here and
  // falls through to the TypeError.
  if (all_bool) {
    std::vector<uint8_t> values;
    for (py::handle item : seq) values.push_back(item.cast<bool>() ? 1 : 0);
    return Attr::Array(XLA_FFI_DataType_PRED, values.data(), values.size(), 1);
  }
  // Mixed ints and floats, such as [1, 2.5], become F32 {1.0, 2.5}. Values are narrowed to float,
  // so a double like 0.1 is rounded.
  if (all_number) {
    std::vector<float> values;
    for (py::handle item : seq) values.push_back(item.cast<float>());
    return Attr::Array(values);
  }
  // Numpy scalars of one dtype keep it: [np.int64(1), np.int64(2)] becomes S64. A mix such as
  // np.int8 with np.int16 falls through to the TypeError. seq[0] exists here, because the empty
  // case returned above.
  if (all_numpy) {
    py::object dtype = seq[0].attr("dtype");
    for (py::handle item : seq) {
      if (!dtype.equal(item.attr("dtype"))) all_numpy = false;
    }
    if (all_numpy) {
      return ArrayAttr(np.attr("array")(seq, "dtype"_a = dtype), where);
    }
  }
  throw py::type_error(where +
                       ": cannot infer the element type of the array; pass "
                       "np.array(..., dtype=...)");
}

// Declared ahead of DictionaryAttr because the two call each other for nested dictionaries.
Attr ToAttr(py::handle value, const std::string& where);

// Entries are kept in the dict's own order; sorting by name happens when CallFrame is built. Error
// paths nest, as in "attrs[outer][inner]".
Attr DictionaryAttr(py::handle dict, const std::string& where) {
  std::vector<NamedAttr> entries;
  for (auto [key, value] : py::reinterpret_borrow<py::dict>(dict)) {
    if (!PyUnicode_Check(key.ptr())) {
      throw py::type_error(where + ": attribute names must be str, got " +
                           py::repr(key).cast<std::string>());
    }
    std::string name = key.cast<std::string>();
    entries.push_back({name, ToAttr(value, where + "[" + name + "]")});
  }
  return Attr::Dictionary(std::move(entries));
}

// The order of these checks matters. Bool comes before int because bool subclasses int. Numpy
// scalars come before the int and float checks because np.float64 subclasses float:
// np.float64(1.5) gives an F64 scalar, while a Python 1.5 gives F32 and 5 gives S32.
Attr ToAttr(py::handle value, const std::string& where) {
  py::module_ np = py::module_::import("numpy");
  if (PyBool_Check(value.ptr())) return Attr::Scalar(value.cast<bool>());
  if (PyUnicode_Check(value.ptr())) {
    return Attr::String(value.cast<std::string>());
  }
  if (PyBytes_Check(value.ptr())) {
    return Attr::String(value.cast<std::string>());
  }
  // asarray turns the scalar into a 0-d array, so np.int64(5) yields S64 with its 8 bytes read
  // from the array's data.
  if (py::isinstance(value, np.attr("generic"))) {
    py::array scalar = np.attr("asarray")(value);
    XLA_FFI_DataType dtype = RequireFromNumpy(scalar.dtype(), where);
    return Attr::Scalar(dtype, scalar.data(),
                        static_cast<size_t>(scalar.itemsize()));
  }
  if (PyLong_Check(value.ptr())) return Attr::Scalar(ToS32(value, where));
  if (PyFloat_Check(value.ptr())) return Attr::Scalar(value.cast<float>());
  if (py::isinstance<py::array>(value)) {
    return ArrayAttr(py::reinterpret_borrow<py::array>(value), where);
  }
  if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
    return SequenceAttr(py::reinterpret_borrow<py::sequence>(value), where);
  }
  if (PyDict_Check(value.ptr())) return DictionaryAttr(value, where);
  throw py::type_error(where + ": unsupported attribute value " +
                       py::repr(value).cast<std::string>());
}

// The capsule is read under its own name, so any capsule name is accepted. PyCapsule_GetPointer
// returns null with a Python exception set when it fails, which error_already_set rethrows.
XLA_FFI_Handler* ToEntry(py::handle handler) {
  void* address = nullptr;
  if (PyCapsule_CheckExact(handler.ptr())) {
    address = PyCapsule_GetPointer(handler.ptr(),
                                   PyCapsule_GetName(handler.ptr()));
    if (address == nullptr) throw py::error_already_set();
  } else if (PyLong_Check(handler.ptr())) {
    address = reinterpret_cast<void*>(handler.cast<uintptr_t>());
  } else {
    throw py::type_error(
        "handler must be a PyCapsule holding an FFI entry, or its address");
  }
  // Catches an int address of 0, which would otherwise be called as a function.
  if (address == nullptr) throw py::value_error("null handler entry");
  return reinterpret_cast<XLA_FFI_Handler*>(address);
}

// Args are converted before results, so an error in args is reported first. Every operand object
// is appended to `keep_alive`. The top-level dict is converted as a dictionary attribute, and its
// entries become the frame's top-level attributes. None means no attributes.
FrameSpec ToFrameSpec(py::handle args, py::handle results, py::handle attrs,
                      py::handle stage, std::optional<size_t> struct_size,
                      std::vector<py::object>& keep_alive) {
  FrameSpec spec;
  spec.args = ToOperands(args, /*is_result=*/false, "args", keep_alive);
  spec.rets = ToOperands(results, /*is_result=*/true, "results", keep_alive);
  if (!attrs.is_none()) {
    if (!PyDict_Check(attrs.ptr())) {
      throw py::type_error("attrs must be a dict");
    }
    spec.attrs = std::move(DictionaryAttr(attrs, "attrs").entries);
  }
  spec.stage = EnumValue(stage, kStages, "stage");
  spec.struct_size = struct_size;
  return spec;
}

// Lists each violation on its own indented line under one heading, then raises.
void RaiseOnViolations(const CallResult& result) {
  if (result.violations.empty()) return;
  std::string message = "the handler broke the XLA FFI contract:";
  for (const std::string& violation : result.violations) {
    message += "\n  " + violation;
  }
  throw ProtocolError(message);
}

// Converting arguments and building the frame touch Python objects, so they run with the GIL held.
// The GIL is released only around Call, so other Python threads can run while the handler does.
// `keep_alive` and `frame` stay alive until this function returns, which covers the whole call.
py::tuple CallPy(py::handle handler, py::handle args, py::handle results,
                 py::handle attrs, py::handle stage,
                 std::optional<size_t> struct_size) {
  XLA_FFI_Handler* entry = ToEntry(handler);
  std::vector<py::object> keep_alive;
  CallFrame frame(
      ToFrameSpec(args, results, attrs, stage, struct_size, keep_alive));
  CallResult result;
  {
    py::gil_scoped_release release;
    result = Call(entry, frame);
  }
  // Contract breaches raise ProtocolError even if the handler returned a code. Otherwise the
  // handler's error is returned as a (code, message) tuple, not raised.
  RaiseOnViolations(result);
  return py::make_tuple(result.code, result.message);
}

// Unlike call, failures raise here: a failing first call and any failed timed call each raise
// RuntimeError. A returned number therefore comes only from runs in which every call succeeded.
double CallTimedPy(py::handle handler, py::handle args, py::handle results,
                   py::handle attrs, int64_t n, py::handle stage,
                   std::optional<size_t> struct_size) {
  if (n < 1) throw py::value_error("n must be at least 1");
  XLA_FFI_Handler* entry = ToEntry(handler);
  std::vector<py::object> keep_alive;
  CallFrame frame(
      ToFrameSpec(args, results, attrs, stage, struct_size, keep_alive));
  TimedResult timed;
  {
    py::gil_scoped_release release;
    timed = CallTimed(entry, frame, n);
  }
  RaiseOnViolations(timed.first);
  if (!timed.first.ok()) {
    throw std::runtime_error("the call failed with code " +
                             std::to_string(timed.first.code) + ": " +
                             timed.first.message);
  }
  if (timed.failures > 0) {
    throw std::runtime_error(std::to_string(timed.failures) + " of " +
                             std::to_string(n) + " timed calls failed");
  }
  return timed.ns_per_call;
}

// Unset sizes take the header defaults. state_type_id is not returned, and a field that the
// handler did not write reads -1, or all bits set for traits.
py::tuple MetadataPy(py::handle handler, std::optional<size_t> extension_size,
                     std::optional<size_t> metadata_size,
                     std::optional<size_t> struct_size) {
  XLA_FFI_Handler* entry = ToEntry(handler);
  MetadataSpec spec{extension_size, metadata_size, struct_size};
  MetadataResult result;
  {
    py::gil_scoped_release release;
    result = QueryMetadata(entry, spec);
  }
  RaiseOnViolations(result.call);
  return py::make_tuple(result.call.code, result.call.message,
                        py::make_tuple(result.major, result.minor),
                        result.traits);
}

}  // namespace
}  // namespace qor::testing

PYBIND11_MODULE(qor_ffi_harness, m) {
  using namespace qor::testing;
  m.doc() =
      "Calls XLA FFI handler entries as XLA does, against a fake XLA_FFI_Api.";

  {
    // IntEnum members pass PyLong_Check in EnumValue, so they are accepted wherever an int or a
    // name is.
    py::native_enum<XLA_FFI_DataType> e(m, "DataType", "enum.IntEnum");
    for (const auto& [name, value] : kDataTypes) e.value(name, value);
    e.finalize();
  }
  {
    py::native_enum<XLA_FFI_ExecutionStage> e(m, "Stage", "enum.IntEnum");
    for (const auto& [name, value] : kStages) e.value(name, value);
    e.finalize();
  }
  {
    py::native_enum<XLA_FFI_Error_Code> e(m, "ErrorCode", "enum.IntEnum");
    for (const auto& [name, value] : kErrorCodes) e.value(name, value);
    e.finalize();
  }

  // These constants let tests pass struct sizes smaller or larger than the ones the headers give,
  // to exercise the harness's size checks.
  m.attr("API_VERSION") = py::make_tuple(XLA_FFI_API_MAJOR, XLA_FFI_API_MINOR);
  m.attr("CALL_FRAME_SIZE") = size_t{XLA_FFI_CallFrame_STRUCT_SIZE};
  m.attr("METADATA_EXTENSION_SIZE") =
      size_t{XLA_FFI_Metadata_Extension_STRUCT_SIZE};
  m.attr("METADATA_SIZE") = size_t{XLA_FFI_Metadata_STRUCT_SIZE};

  py::register_exception<ProtocolError>(m, "ProtocolError",
                                        PyExc_RuntimeError);

  py::class_<PyBuffer>(m, "Buffer",
                       "A buffer operand with a forced element type or dims. "
                       "data: ndarray, None (null pointer) or int (address).")
      .def(py::init([](py::object data, py::object dtype, py::object dims) {
             // dtype is resolved by name or int through kDataTypes. dims may be any sequence of
             // ints. data is stored as given and is checked only when an operand is built.
             PyBuffer buffer;
             buffer.data = std::move(data);
             if (!dtype.is_none()) {
               buffer.dtype = EnumValue(dtype, kDataTypes, "dtype");
             }
             if (!dims.is_none()) {
               buffer.dims = dims.cast<std::vector<int64_t>>();
             }
             return buffer;
           }),
           "data"_a, "dtype"_a = py::none(), "dims"_a = py::none())
      .def_readonly("data", &PyBuffer::data)
      .def_readonly("dtype", &PyBuffer::dtype)
      .def_readonly("dims", &PyBuffer::dims)
      .def("__repr__", [](const PyBuffer& b) {
        // The dtype is shown as its integer value, not its name, and data is left out.
        std::string dtype =
            b.dtype ? std::to_string(*b.dtype) : std::string("None");
        return "Buffer(dtype=" + dtype + ", dims=" +
               py::repr(py::cast(b.dims)).cast<std::string>() + ")";
      });

  py::class_<PyNotABuffer>(m, "NotABuffer",
                           "An operand whose kind is not BUFFER (1).")
      .def(py::init([](int32_t kind) {
             // XLA_FFI_ArgType and XLA_FFI_RetType name only BUFFER (1): 0 is the
             // one other value that those enum types can hold.
             if (kind != 0) throw py::value_error("NotABuffer: the kind must be 0");
             // The check above has already limited kind to 0.
             return PyNotABuffer{kind};
           }),
           "kind"_a = 0)
      .def_readonly("kind", &PyNotABuffer::kind)
      .def("__repr__", [](const PyNotABuffer& n) {
        return "NotABuffer(kind=" + std::to_string(n.kind) + ")";
      });

  // The default stage "execute" resolves case-insensitively to EXECUTE. stage and struct_size are
  // keyword-only.
  m.def("call", &CallPy, "handler"_a, "args"_a, "results"_a,
        "attrs"_a = py::none(), py::kw_only(), "stage"_a = "execute",
        "struct_size"_a = py::none(),
        "Calls the handler with a frame built from the operands and "
        "attributes; returns (code, message), code 0 on success. Raises "
        "ProtocolError if the handler broke the FFI contract.");

  m.def("metadata", &MetadataPy, "handler"_a, py::kw_only(),
        "extension_size"_a = py::none(), "metadata_size"_a = py::none(),
        "struct_size"_a = py::none(),
        "Queries the handler's metadata as XLA does; returns (code, message, "
        "(major, minor), traits). Fields the handler did not write read -1 "
        "(traits: all bits set).");

  // n may be given positionally after attrs. It defaults to 1000, and CallTimedPy refuses values
  // below 1.
  m.def("call_timed", &CallTimedPy, "handler"_a, "args"_a, "results"_a,
        "attrs"_a = py::none(), "n"_a = 1000, py::kw_only(),
        "stage"_a = "execute", "struct_size"_a = py::none(),
        "Builds the frame once, calls the handler n times and returns the "
        "mean nanoseconds per call. Raises if a call fails.");

  m.def(
      "set_stream",
      [](uintptr_t stream) {
        // Reads the current configuration and changes only the stream, so a failure set by
        // set_stream_error stays in effect. Frames built afterwards take the new value.
        StreamConfig config = GetStreamConfig();
        config.stream = reinterpret_cast<void*>(stream);
        SetStreamConfig(std::move(config));
      },
      "stream"_a, "The stream that XLA_FFI_Stream_Get gives to handlers.");

  m.def(
      "set_stream_error",
      [](std::optional<std::string> message, py::handle code) {
        // A None message clears the failure, and the code defaults to INTERNAL. The stream set
        // earlier is kept.
        StreamConfig config = GetStreamConfig();
        config.error = std::move(message);
        config.error_code = static_cast<XLA_FFI_Error_Code>(
            EnumValue(code, kErrorCodes, "code"));
        SetStreamConfig(std::move(config));
      },
      "message"_a, "code"_a = static_cast<int>(XLA_FFI_Error_Code_INTERNAL),
      "Makes XLA_FFI_Stream_Get fail with this message (None: succeed).");

  m.def(
      "data_type_of",
      [](py::object dtype) {
        // Accepts anything numpy's dtype constructor does, such as "float32", which gives F32. It
        // then applies the same checks as arrays, so ">f4" raises ValueError.
        py::dtype converted = py::dtype::from_args(dtype);
        return static_cast<XLA_FFI_DataType>(
            RequireFromNumpy(converted, "dtype"));
      },
      "dtype"_a, "The XLA FFI data type of a numpy dtype.");
}
