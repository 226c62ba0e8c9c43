// A stand-in for the XLA side of the FFI, for tests.
//
// XLA calls a handler entry `XLA_FFI_Error* entry(XLA_FFI_CallFrame*)` with a
// call frame that points to XLA's API table. This harness builds such frames
// (buffers, attributes sorted by name, execution stage, metadata extension)
// against a fake API table, calls the entry and reports what it returned.
//
// The fake API implements what handlers use at run time: error creation,
// messages and destruction, and XLA_FFI_Stream_Get (which answers with the
// stream, or the failure, configured by SetStreamConfig). Every other entry of
// the table returns an UNIMPLEMENTED error saying that the function is "not
// provided by the test harness".
//
// The harness also checks that the handler keeps the FFI contract: it must
// destroy every error it created and did not return, must not destroy or read
// an error twice, must return only errors created through the API, must not
// return an error with code OK, and must pass argument structs that are at
// least as large as the headers say. Breaches are listed in
// CallResult::violations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "xla/ffi/api/c_api.h"

namespace qor::testing {

// The fake API table (api_version 0.2 as the headers say).
const XLA_FFI_Api* FakeApi();

// What XLA_FFI_Stream_Get answers. A frame takes a copy when it is built, so a
// change affects frames built after it.
struct StreamConfig {
  void* stream = nullptr;
  // When set, XLA_FFI_Stream_Get fails with this message and code.
  std::optional<std::string> error;
  XLA_FFI_Error_Code error_code = XLA_FFI_Error_Code_INTERNAL;
};

void SetStreamConfig(StreamConfig config);
StreamConfig GetStreamConfig();

// An argument or a result of a call.
struct Operand {
  // XLA_FFI_ArgType (or XLA_FFI_RetType) value written to the frame. Any value
  // other than BUFFER makes a non-buffer operand, which XLA never passes today;
  // it points to a zero-filled XLA_FFI_Buffer.
  int32_t kind = XLA_FFI_ArgType_BUFFER;
  XLA_FFI_DataType dtype = XLA_FFI_DataType_INVALID;
  void* data = nullptr;
  std::vector<int64_t> dims;

  static Operand Buffer(void* data, XLA_FFI_DataType dtype,
                        std::vector<int64_t> dims) {
    Operand operand;
    operand.dtype = dtype;
    operand.data = data;
    operand.dims = std::move(dims);
    return operand;
  }
  static Operand NotABuffer(int32_t kind) {
    Operand operand;
    operand.kind = kind;
    return operand;
  }
};

struct NamedAttr;

// An attribute value, encoded as the C API passes it: a scalar (XLA_FFI_Scalar),
// an array (XLA_FFI_Array), a string (XLA_FFI_ByteSpan) or a dictionary
// (XLA_FFI_Attrs, entries sorted by name when the frame is built).
struct Attr {
  XLA_FFI_AttrType type = XLA_FFI_AttrType_SCALAR;
  XLA_FFI_DataType dtype = XLA_FFI_DataType_INVALID;  // scalar and array
  std::vector<unsigned char> bytes;  // scalar value, array elements, string
  size_t size = 0;                   // number of array elements
  std::vector<NamedAttr> entries;    // dictionary, in any order

  static Attr Scalar(XLA_FFI_DataType dtype, const void* value,
                     size_t byte_width);
  static Attr Array(XLA_FFI_DataType dtype, const void* data, size_t size,
                    size_t byte_width);
  static Attr String(std::string_view value);
  static Attr Dictionary(std::vector<NamedAttr> entries);

  template <typename T>
  static Attr Scalar(T value) {
    return Scalar(DataTypeOf<T>(), &value, sizeof(T));
  }
  template <typename T>
  static Attr Array(const std::vector<T>& values) {
    return Array(DataTypeOf<T>(), values.data(), values.size(), sizeof(T));
  }

  template <typename T>
  static constexpr XLA_FFI_DataType DataTypeOf();
};

struct NamedAttr {
  std::string name;
  Attr value;
};

template <typename T>
constexpr XLA_FFI_DataType Attr::DataTypeOf() {
  if constexpr (std::is_same_v<T, bool>) return XLA_FFI_DataType_PRED;
  if constexpr (std::is_same_v<T, int8_t>) return XLA_FFI_DataType_S8;
  if constexpr (std::is_same_v<T, int16_t>) return XLA_FFI_DataType_S16;
  if constexpr (std::is_same_v<T, int32_t>) return XLA_FFI_DataType_S32;
  if constexpr (std::is_same_v<T, int64_t>) return XLA_FFI_DataType_S64;
  if constexpr (std::is_same_v<T, uint8_t>) return XLA_FFI_DataType_U8;
  if constexpr (std::is_same_v<T, uint16_t>) return XLA_FFI_DataType_U16;
  if constexpr (std::is_same_v<T, uint32_t>) return XLA_FFI_DataType_U32;
  if constexpr (std::is_same_v<T, uint64_t>) return XLA_FFI_DataType_U64;
  if constexpr (std::is_same_v<T, float>) return XLA_FFI_DataType_F32;
  if constexpr (std::is_same_v<T, double>) return XLA_FFI_DataType_F64;
  return XLA_FFI_DataType_INVALID;
}

// Everything a call frame is made of. Attributes may come in any order.
struct FrameSpec {
  std::vector<Operand> args;
  std::vector<Operand> rets;
  std::vector<NamedAttr> attrs;
  // XLA_FFI_ExecutionStage value; any int, to test how a handler rejects it.
  int32_t stage = XLA_FFI_ExecutionStage_EXECUTE;
  // XLA_FFI_CallFrame::struct_size; XLA_FFI_CallFrame_STRUCT_SIZE if unset.
  std::optional<size_t> struct_size;
};

// A built call frame, which owns everything it points to. Attributes are sorted
// by name in ascending byte order at every level, as XLA sorts them.
class CallFrame {
 public:
  explicit CallFrame(FrameSpec spec);
  ~CallFrame();
  CallFrame(const CallFrame&) = delete;
  CallFrame& operator=(const CallFrame&) = delete;

  XLA_FFI_CallFrame* get();

 private:
  struct Storage;
  std::unique_ptr<Storage> storage_;
};

struct CallResult {
  int32_t code = XLA_FFI_Error_Code_OK;  // 0 when the handler returned null
  std::string message;
  // Ways in which the handler broke the FFI contract; empty for a good one.
  std::vector<std::string> violations;

  bool ok() const { return code == XLA_FFI_Error_Code_OK; }
};

// Calls the entry with the frame, as XLA does, and destroys the returned error.
CallResult Call(XLA_FFI_Handler* entry, CallFrame& frame);
CallResult Call(XLA_FFI_Handler* entry, FrameSpec spec);

// Calls the entry `n` times with one frame and returns the mean wall time of a
// call in nanoseconds. The first call is checked as Call() does and its result
// is returned in `first`; if it fails, nothing is timed and the result is NaN.
// `failures` counts the timed calls that returned an error.
struct TimedResult {
  CallResult first;
  double ns_per_call = 0;
  int64_t failures = 0;
};
TimedResult CallTimed(XLA_FFI_Handler* entry, CallFrame& frame, int64_t n);

// A metadata query: XLA's call with an XLA_FFI_Metadata_Extension, which the
// handler answers with its API version and traits. As in XLA, the frame has no
// operands, no attributes and no execution context (ctx is null).
struct MetadataSpec {
  std::optional<size_t> extension_size;  // extension_base.struct_size
  std::optional<size_t> metadata_size;   // XLA_FFI_Metadata::struct_size
  std::optional<size_t> struct_size;     // XLA_FFI_CallFrame::struct_size
};

struct MetadataResult {
  CallResult call;
  // As the handler wrote them; the harness fills them with -1 (and all bits of
  // the traits) beforehand, so that fields that the handler left alone show.
  int major = -1;
  int minor = -1;
  uint32_t traits = ~uint32_t{0};
  int64_t state_type_id = -1;
};

MetadataResult QueryMetadata(XLA_FFI_Handler* entry,
                             const MetadataSpec& spec = {});

}  // namespace qor::testing
