// qor_ffi_harness_selftest: handlers that the harness's own tests call.
//
// get_registrations() returns, like qor_ops, a dict of PyCapsules holding
// handler entries:
//   affine          y = x * scale + bias + Offset, bound with the XLA FFI
//                   headers (stream context, F32 buffers, three attributes);
//   affine_cmdbuf   the same, with the command-buffer-compatible trait;
//   describe        writes, as text into its first result (a U8 buffer), what
//                   it finds in the raw call frame;
//   probe_api       writes what every API function without a harness
//                   implementation answers;
//   misbehave       breaks the FFI contract in the way its "how" attribute
//                   names.
// The raw handlers answer metadata queries as the bound ones do, so that all of
// them can also be registered with XLA itself.
#include <pybind11/pybind11.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <string_view>

#include "xla/ffi/api/c_api.h"
#include "xla/ffi/api/ffi.h"

namespace py = pybind11;
namespace ffi = xla::ffi;

namespace {

// Holds the stream pointer from the most recent affine call as an integer; last_stream reads it.
// It stays 0 until affine runs once, and each call overwrites it.
std::atomic<uintptr_t> g_last_stream{0};

// Computes each output element from the matching input element. For example, x=2, scale=0.5,
// bias=3 and offset=-1 give 1 + 3 - 1 = 3. The integer attributes are converted to float before
// they are added, so an offset beyond float precision is rounded.
ffi::Error Affine(void* stream, ffi::Buffer<ffi::F32> x,
                  ffi::ResultBuffer<ffi::F32> y, float scale, int32_t bias,
                  int64_t offset) {
  // Recorded before the size check, so a call that fails with mismatched sizes still updates
  // last_stream.
  g_last_stream = reinterpret_cast<uintptr_t>(stream);
  // The loop below walks x's count and writes y, so the counts must match before anything is
  // written.
  if (x.element_count() != y->element_count()) {
    return ffi::Error::InvalidArgument("x and y differ in size");
  }
  const float* in = x.typed_data();
  float* out = y->typed_data();
  for (size_t i = 0; i < x.element_count(); ++i) {
    out[i] = in[i] * scale + static_cast<float>(bias) +
             static_cast<float>(offset);
  }
  return ffi::Error::Success();
}

// Attributes are bound out of name order on purpose: XLA sorts them in the
// frame and the binding finds each by its position in the sorted list.
auto AffineBinding() {
  // The order is context, then argument, then result, then attributes. Sorted by byte value, the
  // attribute names run "Offset", "bias", "scale", because an uppercase 'O' sorts before lowercase
  // letters. That sorted order differs from the order in which they are bound here.
  return ffi::Ffi::Bind()
      .Ctx<ffi::PlatformStream<void*>>()
      .Arg<ffi::Buffer<ffi::F32>>()
      .Ret<ffi::Buffer<ffi::F32>>()
      .Attr<float>("scale")
      .Attr<int32_t>("bias")
      .Attr<int64_t>("Offset");
}

}  // namespace

// Exports an XLA_FFI_Handler* symbol that decodes the call frame with AffineBinding() and then
// calls Affine.
XLA_FFI_DEFINE_HANDLER_SYMBOL(QorHarnessSelftestAffine, Affine,
                              AffineBinding());
// Has the same body and binding as the symbol above. The only difference is the
// command-buffer-compatible trait reported in its metadata.
XLA_FFI_DEFINE_HANDLER_SYMBOL(QorHarnessSelftestAffineCmdBuffer, Affine,
                              AffineBinding(),
                              {ffi::Traits::kCmdBufferCompatible});

namespace {

// The caller owns the returned error. It must either return it to the runtime or pass it to
// TakeMessage.
XLA_FFI_Error* MakeError(const XLA_FFI_Api* api, XLA_FFI_Error_Code code,
                         const std::string& message) {
  XLA_FFI_Error_Create_Args args;
  args.struct_size = XLA_FFI_Error_Create_Args_STRUCT_SIZE;
  args.extension_start = nullptr;
  args.message = message.c_str();
  args.errc = code;
  return api->XLA_FFI_Error_Create(&args);
}

// Reads the error's message and then destroys the error, so the error can't be used after this
// call.
std::string TakeMessage(const XLA_FFI_Api* api, XLA_FFI_Error* error) {
  XLA_FFI_Error_GetMessage_Args get;
  get.struct_size = XLA_FFI_Error_GetMessage_Args_STRUCT_SIZE;
  get.extension_start = nullptr;
  get.error = error;
  api->XLA_FFI_Error_GetMessage(&get);
  // The message is copied into a std::string before the error is destroyed, so the returned text
  // does not depend on the error's storage.
  std::string message = get.message;
  XLA_FFI_Error_Destroy_Args destroy;
  destroy.struct_size = XLA_FFI_Error_Destroy_Args_STRUCT_SIZE;
  destroy.extension_start = nullptr;
  destroy.error = error;
  api->XLA_FFI_Error_Destroy(&destroy);
  return message;
}

// Writes the text, NUL-terminated, into the first result (a U8 buffer).
XLA_FFI_Error* WriteText(XLA_FFI_CallFrame* frame, const std::string& text) {
  // The result's kind is checked before the cast below, because only a buffer result can be read
  // as an XLA_FFI_Buffer.
  if (frame->rets.size < 1 || frame->rets.types[0] != XLA_FFI_RetType_BUFFER) {
    return MakeError(frame->api, XLA_FFI_Error_Code_INVALID_ARGUMENT,
                     "the first result must be a U8 buffer");
  }
  auto* out = static_cast<XLA_FFI_Buffer*>(frame->rets.rets[0]);
  // Capacity is the product of the dims, and a rank-0 buffer counts as one byte. For example, dims
  // [4, 8] give 32 bytes, which fit up to 31 characters plus the NUL.
  int64_t capacity = 1;
  for (int64_t i = 0; i < out->rank; ++i) capacity *= out->dims[i];
  // The +1 reserves space for the terminating NUL that the memcpy below also copies.
  if (out->dtype != XLA_FFI_DataType_U8 ||
      capacity < static_cast<int64_t>(text.size()) + 1) {
    return MakeError(frame->api, XLA_FFI_Error_Code_INVALID_ARGUMENT,
                     "the first result must be a U8 buffer of at least " +
                         std::to_string(text.size() + 1) + " bytes");
  }
  // Copies text.size() + 1 bytes so the terminator is included. Bytes beyond it in the buffer keep
  // their old contents.
  std::memcpy(out->data, text.c_str(), text.size() + 1);
  // A null error means success to the caller of the handler.
  return nullptr;
}

// Returns the storage width in bytes of one element. C64 counts as 8 and C128 as 16, because each
// holds two reals. Any type not listed gives 0, so Hex prints nothing for its value.
size_t ByteWidth(XLA_FFI_DataType dtype) {
  switch (dtype) {
    case XLA_FFI_DataType_PRED:
    case XLA_FFI_DataType_S8:
    case XLA_FFI_DataType_U8:
    case XLA_FFI_DataType_F8E5M2:
    case XLA_FFI_DataType_F8E4M3FN:
      return 1;
    case XLA_FFI_DataType_S16:
    case XLA_FFI_DataType_U16:
    case XLA_FFI_DataType_F16:
    case XLA_FFI_DataType_BF16:
      return 2;
    case XLA_FFI_DataType_S32:
    case XLA_FFI_DataType_U32:
    case XLA_FFI_DataType_F32:
      return 4;
    case XLA_FFI_DataType_S64:
    case XLA_FFI_DataType_U64:
    case XLA_FFI_DataType_F64:
    case XLA_FFI_DataType_C64:
      return 8;
    case XLA_FFI_DataType_C128:
      return 16;
    default:
      return 0;
  }
}

// Prints each byte as two lowercase hex digits in memory order, high nibble first. For example,
// the byte 171 becomes 'a' (171 >> 4 = 10) followed by 'b' (171 & 15 = 11).
void Hex(std::ostream& os, const void* data, size_t bytes) {
  static const char kDigits[] = "0123456789abcdef";
  const auto* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < bytes; ++i) {
    os << kDigits[p[i] >> 4] << kDigits[p[i] & 15];
  }
}

// Used for both arguments and results. A non-buffer operand is shown only by its numeric kind.
void DescribeOperand(std::ostream& os, int32_t kind, const void* operand) {
  if (kind != XLA_FFI_ArgType_BUFFER) {
    os << "kind " << kind;
    return;
  }
  const auto* buffer = static_cast<const XLA_FFI_Buffer*>(operand);
  os << "buffer dtype=" << static_cast<int>(buffer->dtype) << " dims=[";
  for (int64_t i = 0; i < buffer->rank; ++i) {
    os << (i ? "," : "") << buffer->dims[i];
  }
  // Switches back to std::dec so that numbers written later to the same stream stay decimal.
  os << "] data=" << std::hex << reinterpret_cast<uintptr_t>(buffer->data)
     << std::dec;
}

// name=value pairs, in frame order; nested dictionaries in braces.
void DescribeAttrs(std::ostream& os, const XLA_FFI_Attrs& attrs,
                   const char* separator) {
  // The separator goes between entries, not before the first one. The top level passes "\nattr "
  // so each attribute gets its own line, while nested dictionaries use ",".
  for (int64_t i = 0; i < attrs.size; ++i) {
    os << (i ? separator : "")
       << std::string_view(attrs.names[i]->ptr, attrs.names[i]->len) << "=";
    void* attr = attrs.attrs[i];
    switch (attrs.types[i]) {
      case XLA_FFI_AttrType_SCALAR: {
        auto* scalar = static_cast<XLA_FFI_Scalar*>(attr);
        os << "scalar " << static_cast<int>(scalar->dtype) << " ";
        // Dumps the scalar's raw bytes instead of interpreting them, so every dtype is shown the
        // same way.
        Hex(os, scalar->value, ByteWidth(scalar->dtype));
        break;
      }
      case XLA_FFI_AttrType_ARRAY: {
        auto* array = static_cast<XLA_FFI_Array*>(attr);
        os << "array " << static_cast<int>(array->dtype) << "[" << array->size << "] ";
        // The byte count is element count times element width. For example, 3 S32 elements give 12
        // bytes, or 24 hex digits.
        Hex(os, array->data, array->size * ByteWidth(array->dtype));
        break;
      }
      case XLA_FFI_AttrType_STRING: {
        auto* span = static_cast<XLA_FFI_ByteSpan*>(attr);
        os << "string \"" << std::string_view(span->ptr, span->len) << "\"";
        break;
      }
      case XLA_FFI_AttrType_DICTIONARY: {
        auto* dict = static_cast<XLA_FFI_Attrs*>(attr);
        // Prints the nested struct's struct_size next to its contents.
        os << "dict(" << dict->struct_size << "){";
        // Recurses without a depth limit, so each level of nesting adds one brace pair.
        DescribeAttrs(os, *dict, ",");
        os << "}";
        break;
      }
      default:
        // An attribute type not listed above is shown by its number and has no value printed.
        os << "type " << static_cast<int>(attrs.types[i]);
    }
  }
}

// XLA queries the metadata of every handler it registers; a handler that
// reads the frame itself has to answer such a call too.
bool AnswerMetadataQuery(XLA_FFI_CallFrame* frame) {
  // Only the first extension in the chain is inspected. A frame without a metadata extension is an
  // ordinary call.
  if (frame->extension_start == nullptr ||
      frame->extension_start->type != XLA_FFI_Extension_Metadata) {
    return false;
  }
  auto* extension =
      reinterpret_cast<XLA_FFI_Metadata_Extension*>(frame->extension_start);
  // Reports the API version that these headers were compiled against, no traits and a zero state
  // type id. The raw handlers therefore never claim command-buffer compatibility.
  extension->metadata->api_version =
      XLA_FFI_Api_Version{XLA_FFI_Api_Version_STRUCT_SIZE, nullptr,
                          XLA_FFI_API_MAJOR, XLA_FFI_API_MINOR};
  extension->metadata->traits = 0;
  extension->metadata->state_type_id = XLA_FFI_TypeId{0};
  return true;
}

}  // namespace

// Builds one header line, then one line per argument, per result and per attribute. The whole text
// goes into result 0, which is itself listed among the results with its data address.
extern "C" XLA_FFI_Error* QorHarnessSelftestDescribe(XLA_FFI_CallFrame* frame) {
  // A metadata query returns here before any argument or result is read.
  if (AnswerMetadataQuery(frame)) return nullptr;
  const XLA_FFI_Api* api = frame->api;
  std::ostringstream os;
  os << "frame=" << frame->struct_size
     << " stage=" << static_cast<int>(frame->stage)
     << " ctx=" << (frame->ctx != nullptr ? "set" : "null")
     << " api=" << api->api_version.major_version << "."
     << api->api_version.minor_version << " sizes=" << frame->args.struct_size
     << "," << frame->rets.struct_size << "," << frame->attrs.struct_size
     << "\n";
  for (int64_t i = 0; i < frame->args.size; ++i) {
    os << "arg" << i << "=";
    DescribeOperand(os, frame->args.types[i], frame->args.args[i]);
    os << "\n";
  }
  for (int64_t i = 0; i < frame->rets.size; ++i) {
    os << "ret" << i << "=";
    DescribeOperand(os, frame->rets.types[i], frame->rets.rets[i]);
    os << "\n";
  }
  if (frame->attrs.size > 0) {
    os << "attr ";
    DescribeAttrs(os, frame->attrs, "\nattr ");
    os << "\n";
  }
  // If the text outgrows result 0, the handler returns an error naming the required size instead
  // of truncating.
  return WriteText(frame, os.str());
}

// Produces one line per probed function: "ok" for a null error, otherwise the error's message,
// with the error destroyed.
extern "C" XLA_FFI_Error* QorHarnessSelftestProbeApi(XLA_FFI_CallFrame* frame) {
  if (AnswerMetadataQuery(frame)) return nullptr;
  const XLA_FFI_Api* api = frame->api;
  std::ostringstream os;
  // Every function is called with a zeroed argument struct of the right size;
  // the harness must answer without looking further.
  auto probe = [&](const char* name, auto fn, auto args) {
    // The struct arrives value-initialised from fn##_Args{}, so every field except struct_size is
    // zero or null.
    args.struct_size = sizeof(args);
    // Calls through the function pointer in the API table and passes the zeroed struct.
    XLA_FFI_Error* error = fn(&args);
    if (error == nullptr) {
      os << name << ": ok\n";
      return;
    }
    // TakeMessage destroys the error, so each probe leaves nothing allocated behind.
    os << name << ": " << TakeMessage(api, error) << "\n";
  };
// Builds three things from one name: the label by stringising it, the table member, and the
// matching argument type by token pasting.
#define QOR_PROBE(fn) probe(#fn, api->fn, fn##_Args{})
  QOR_PROBE(XLA_FFI_Handler_Register);
  QOR_PROBE(XLA_FFI_Type_Register);
  QOR_PROBE(XLA_FFI_ExecutionContext_Get);
  QOR_PROBE(XLA_FFI_State_Set);
  QOR_PROBE(XLA_FFI_State_Get);
  QOR_PROBE(XLA_FFI_DeviceMemory_Allocate);
  QOR_PROBE(XLA_FFI_DeviceMemory_Free);
  QOR_PROBE(XLA_FFI_ThreadPool_Schedule);
  QOR_PROBE(XLA_FFI_ThreadPool_NumThreads);
  QOR_PROBE(XLA_FFI_Future_Create);
  QOR_PROBE(XLA_FFI_Future_SetAvailable);
  QOR_PROBE(XLA_FFI_Future_SetError);
  QOR_PROBE(XLA_FFI_RunId_Get);
  QOR_PROBE(XLA_FFI_DeviceOrdinal_Get);
#undef QOR_PROBE
  // The combined report goes into result 0, under the same size rules as describe.
  return WriteText(frame, os.str());
}

extern "C" XLA_FFI_Error* QorHarnessSelftestMisbehave(XLA_FFI_CallFrame* frame) {
  if (AnswerMetadataQuery(frame)) return nullptr;
  const XLA_FFI_Api* api = frame->api;
  // Exactly one attribute is required, and it must be a string. Its name is not checked.
  if (frame->attrs.size != 1 ||
      frame->attrs.types[0] != XLA_FFI_AttrType_STRING) {
    return MakeError(api, XLA_FFI_Error_Code_INVALID_ARGUMENT,
                     "expected one string attribute: how");
  }
  auto* span = static_cast<XLA_FFI_ByteSpan*>(frame->attrs.attrs[0]);
  std::string_view how(span->ptr, span->len);

  // Creates an error and neither returns nor destroys it, then reports success.
  if (how == "leak_created") {
    MakeError(api, XLA_FFI_Error_Code_INTERNAL, "forgotten");
    return nullptr;
  }
  if (how == "leak_stream_error") {
    XLA_FFI_Stream_Get_Args args;
    args.struct_size = XLA_FFI_Stream_Get_Args_STRUCT_SIZE;
    args.extension_start = nullptr;
    args.ctx = frame->ctx;
    args.stream = nullptr;
    // Asks for the stream with a correctly sized struct, but any returned error is neither
    // returned nor destroyed.
    api->XLA_FFI_Stream_Get(&args);  // the error, if any, is dropped
    return nullptr;
  }
  if (how == "ok_error") {
    // Returns an error object whose code is OK.
    return MakeError(api, XLA_FFI_Error_Code_OK, "all good");
  }
  if (how == "double_destroy") {
    XLA_FFI_Error* error = MakeError(api, XLA_FFI_Error_Code_INTERNAL, "x");
    XLA_FFI_Error_Destroy_Args args;
    args.struct_size = XLA_FFI_Error_Destroy_Args_STRUCT_SIZE;
    args.extension_start = nullptr;
    args.error = error;
    api->XLA_FFI_Error_Destroy(&args);
    // The same pointer is destroyed a second time.
    api->XLA_FFI_Error_Destroy(&args);
    return nullptr;
  }
  if (how == "return_destroyed") {
    XLA_FFI_Error* error = MakeError(api, XLA_FFI_Error_Code_INTERNAL, "x");
    // TakeMessage has already destroyed the error when its pointer is returned here.
    TakeMessage(api, error);
    return error;
  }
  if (how == "foreign_error") {
    // Returns the address of 64 zeroed static bytes that were never produced by
    // XLA_FFI_Error_Create.
    static char not_an_error[64];
    return reinterpret_cast<XLA_FFI_Error*>(not_an_error);
  }
  if (how == "small_args") {
    XLA_FFI_Error_Create_Args args;
    // The struct_size given is sizeof(size_t), smaller than the real Create struct.
    args.struct_size = sizeof(size_t);
    args.extension_start = nullptr;
    args.message = "small";
    args.errc = XLA_FFI_Error_Code_INTERNAL;
    return api->XLA_FFI_Error_Create(&args);
  }
  if (how == "small_stream_args") {
    XLA_FFI_Stream_Get_Args args;
    // The struct_size is one byte short of the declared size, and the result is returned as is.
    args.struct_size = XLA_FFI_Stream_Get_Args_STRUCT_SIZE - 1;
    args.extension_start = nullptr;
    args.ctx = frame->ctx;
    args.stream = nullptr;
    return api->XLA_FFI_Stream_Get(&args);
  }
  if (how == "wrong_ctx") {
    XLA_FFI_Stream_Get_Args args;
    args.struct_size = XLA_FFI_Stream_Get_Args_STRUCT_SIZE;
    args.extension_start = nullptr;
    // Passes a null context instead of the frame's context.
    args.ctx = nullptr;
    args.stream = nullptr;
    return api->XLA_FFI_Stream_Get(&args);
  }
  // Any other value of "how" is rejected and its text is echoed back.
  return MakeError(api, XLA_FFI_Error_Code_INVALID_ARGUMENT,
                   "unknown misbehaviour: " + std::string(how));
}

PYBIND11_MODULE(qor_ffi_harness_selftest, m) {
  m.def("get_registrations", [] {
    // Wraps a handler pointer in an unnamed capsule with no destructor. The handlers have static
    // lifetime, so there is nothing to free.
    auto capsule = [](XLA_FFI_Handler* entry) {
      return py::capsule(reinterpret_cast<void*>(entry));
    };
    py::dict registrations;
    // Each key names a handler entry. The two affine entries are the exported handler pointers
    // defined above.
    registrations["affine"] = capsule(QorHarnessSelftestAffine);
    registrations["affine_cmdbuf"] =
        capsule(QorHarnessSelftestAffineCmdBuffer);
    // The raw handlers are plain functions, and they convert to handler pointers here.
    registrations["describe"] = capsule(QorHarnessSelftestDescribe);
    registrations["probe_api"] = capsule(QorHarnessSelftestProbeApi);
    registrations["misbehave"] = capsule(QorHarnessSelftestMisbehave);
    return registrations;
  });
  // Returns the integer stored by the latest affine call, or 0 if affine has not run.
  m.def("last_stream", [] { return g_last_stream.load(); },
        "The stream that affine was last given.");
}
