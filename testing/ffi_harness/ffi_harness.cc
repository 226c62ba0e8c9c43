/*
 * Implements an in-process XLA FFI API table so that tests can call a handler directly, then
 * checks how the handler treated the errors it touched. CallFrame::Storage turns a FrameSpec into
 * an XLA_FFI_CallFrame and owns everything its pointers reach. Call sets a thread-local ledger
 * around the handler call through Invoke, and Settle turns the ledger and the returned error into
 * a CallResult. Every error made through the table sits in one global set of live errors, guarded
 * by a mutex, until it is destroyed. The stream that XLA_FFI_Stream_Get hands out is copied from
 * the global StreamConfig when a CallFrame is built, so SetStreamConfig must come before the
 * frame.
 */
#include "testing/ffi_harness/ffi_harness.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <sstream>
#include <unordered_set>

// The C API leaves these two types opaque to handlers; the harness gives them a
// body of its own.

struct XLA_FFI_Error {
  XLA_FFI_Error_Code code;
  std::string message;
};

// StreamGet accepts a context only if its magic matches, which tells this struct apart from a null
// or foreign pointer. The stream field is a copy taken when the frame was built, not a live view
// of the global config.
struct XLA_FFI_ExecutionContext {
  static constexpr uint64_t kMagic = 0x716f725f63747821;  // "qor_ctx!"
  uint64_t magic = kMagic;
  qor::testing::StreamConfig stream;
};

namespace qor::testing {
namespace {

// What the handler did with errors during one call on this thread.
struct Ledger {
  // Every error NewError made while this ledger was active, in creation order. Settle later checks
  // which of them are still alive.
  std::vector<XLA_FFI_Error*> created;
  std::vector<std::string> violations;
};

// Null except while Invoke runs a handler. Errors created outside a call are tracked only in the
// live set, and Violation drops its message.
thread_local Ledger* t_ledger = nullptr;

void Violation(std::string what) {
  if (t_ledger != nullptr) t_ledger->violations.push_back(std::move(what));
}

// Every error the API created and nobody destroyed yet.
std::mutex g_errors_mu;
// The set is allocated on the heap and never freed, so it stays usable even from code that runs
// during static destruction.
std::unordered_set<const XLA_FFI_Error*>& LiveErrors() {
  static auto* live = new std::unordered_set<const XLA_FFI_Error*>();
  return *live;
}

bool IsLive(const XLA_FFI_Error* error) {
  std::lock_guard<std::mutex> lock(g_errors_mu);
  return LiveErrors().count(error) != 0;
}

// The error is registered as live before it is returned. It lands in the ledger only when a call
// is under way on this thread.
XLA_FFI_Error* NewError(XLA_FFI_Error_Code code, std::string message) {
  auto* error = new XLA_FFI_Error{code, std::move(message)};
  {
    std::lock_guard<std::mutex> lock(g_errors_mu);
    LiveErrors().insert(error);
  }
  if (t_ledger != nullptr) t_ledger->created.push_back(error);
  return error;
}

// Returns false if the error was not alive.
bool DeleteError(XLA_FFI_Error* error) {
  {
    std::lock_guard<std::mutex> lock(g_errors_mu);
    // Erasing under the lock before deleting means a second destroy of the same pointer finds
    // nothing and returns false instead of deleting twice.
    if (LiveErrors().erase(error) == 0) return false;
  }
  delete error;
  return true;
}

// Argument structs may be larger than the headers say (newer headers), never
// smaller. Returns the message XLA gives for a smaller one, or nothing.
std::optional<std::string> ArgsSizeError(const char* function,
                                         const char* args_name,
                                         size_t expected, size_t actual) {
  // An equal or larger size passes. Only a smaller one yields a message.
  if (actual >= expected) return std::nullopt;
  std::ostringstream message;
  message << "Unexpected " << args_name << " size: expected at least "
          << expected << " got " << actual
          << ". Check installed software versions.";
  // The violation is always recorded, but each caller decides whether the size also fails the
  // call.
  Violation(std::string(function) + ": " + message.str());
  return message.str();
}

XLA_FFI_Error* ErrorCreate(XLA_FFI_Error_Create_Args* args) {
  // Even with null arguments, a live error is returned so that the handler has something to
  // destroy.
  if (args == nullptr) {
    Violation("XLA_FFI_Error_Create: null arguments");
    return NewError(XLA_FFI_Error_Code_INTERNAL, "");
  }
  // XLA only logs this one and creates the error all the same.
  ArgsSizeError("XLA_FFI_Error_Create", "XLA_FFI_Error_Create_Args",
                XLA_FFI_Error_Create_Args_STRUCT_SIZE, args->struct_size);
  // A null message is reported, yet the error is still created, with an empty message.
  std::string message;
  if (args->message == nullptr) {
    Violation("XLA_FFI_Error_Create: null message");
  } else {
    message = args->message;
  }
  return NewError(args->errc, std::move(message));
}

void ErrorGetMessage(XLA_FFI_Error_GetMessage_Args* args) {
  // The array is static, so the pointer handed back stays valid after this function returns.
  static const char kEmpty[] = "";
  if (args == nullptr) {
    Violation("XLA_FFI_Error_GetMessage: null arguments");
    return;
  }
  ArgsSizeError("XLA_FFI_Error_GetMessage", "XLA_FFI_Error_GetMessage_Args",
                XLA_FFI_Error_GetMessage_Args_STRUCT_SIZE, args->struct_size);
  // Liveness is checked before the error is dereferenced, so a destroyed or foreign pointer is
  // never read.
  if (!IsLive(args->error)) {
    Violation(
        "XLA_FFI_Error_GetMessage: the error was destroyed already or was not "
        "created by XLA_FFI_Error_Create");
    args->message = kEmpty;
    return;
  }
  // This points into the error's own string and is valid only until the error is destroyed.
  args->message = args->error->message.c_str();
}

void ErrorDestroy(XLA_FFI_Error_Destroy_Args* args) {
  if (args == nullptr) {
    Violation("XLA_FFI_Error_Destroy: null arguments");
    return;
  }
  ArgsSizeError("XLA_FFI_Error_Destroy", "XLA_FFI_Error_Destroy_Args",
                XLA_FFI_Error_Destroy_Args_STRUCT_SIZE, args->struct_size);
  // An unknown or already destroyed pointer is only reported. Nothing is freed.
  if (!DeleteError(args->error)) {
    Violation(
        "XLA_FFI_Error_Destroy: the error was destroyed already or was not "
        "created by XLA_FFI_Error_Create");
  }
}

XLA_FFI_Error* StreamGet(XLA_FFI_Stream_Get_Args* args) {
  if (args == nullptr) {
    Violation("XLA_FFI_Stream_Get: null arguments");
    return NewError(XLA_FFI_Error_Code_INVALID_ARGUMENT, "null arguments");
  }
  // Unlike XLA_FFI_Error_Create, a short argument struct fails this call with INVALID_ARGUMENT.
  if (std::optional<std::string> message =
          ArgsSizeError("XLA_FFI_Stream_Get", "XLA_FFI_Stream_Get_Args",
                        XLA_FFI_Stream_Get_Args_STRUCT_SIZE, args->struct_size)) {
    return NewError(XLA_FFI_Error_Code_INVALID_ARGUMENT, std::move(*message));
  }
  const XLA_FFI_ExecutionContext* ctx = args->ctx;
  // ctx is null when QueryMetadata calls the handler, so a stream query made during a metadata
  // query lands here.
  if (ctx == nullptr || ctx->magic != XLA_FFI_ExecutionContext::kMagic) {
    Violation("XLA_FFI_Stream_Get: ctx is not the call frame's context");
    return NewError(XLA_FFI_Error_Code_INVALID_ARGUMENT,
                    "XLA_FFI_Stream_Get: unknown execution context");
  }
  // A configured error makes every stream query fail with that code and message, which lets tests
  // drive a handler's error path.
  if (ctx->stream.error.has_value()) {
    return NewError(ctx->stream.error_code, *ctx->stream.error);
  }
  args->stream = ctx->stream.stream;
  return nullptr;
}

// The rest of the table: services of the XLA runtime that the harness does not
// have. Each answers with an error, which the caller owns.
#define QOR_NOT_PROVIDED(fn)                                                  \
  XLA_FFI_Error* NotProvided_##fn(fn##_Args*) {                               \
    return NewError(XLA_FFI_Error_Code_UNIMPLEMENTED,                         \
                    #fn " is not provided by the test harness");              \
  }

// Each line defines NotProvided_<name>, which takes the matching _Args type and returns an
// UNIMPLEMENTED error. That error is tracked and ledgered like any other, so the handler must
// destroy it.
QOR_NOT_PROVIDED(XLA_FFI_Handler_Register)
QOR_NOT_PROVIDED(XLA_FFI_Type_Register)
QOR_NOT_PROVIDED(XLA_FFI_ExecutionContext_Get)
QOR_NOT_PROVIDED(XLA_FFI_State_Set)
QOR_NOT_PROVIDED(XLA_FFI_State_Get)
QOR_NOT_PROVIDED(XLA_FFI_DeviceMemory_Allocate)
QOR_NOT_PROVIDED(XLA_FFI_DeviceMemory_Free)
QOR_NOT_PROVIDED(XLA_FFI_ThreadPool_Schedule)
QOR_NOT_PROVIDED(XLA_FFI_ThreadPool_NumThreads)
QOR_NOT_PROVIDED(XLA_FFI_Future_Create)
QOR_NOT_PROVIDED(XLA_FFI_Future_SetAvailable)
QOR_NOT_PROVIDED(XLA_FFI_RunId_Get)
QOR_NOT_PROVIDED(XLA_FFI_DeviceOrdinal_Get)

#undef QOR_NOT_PROVIDED

// Takes ownership of the error it is given, as XLA does.
XLA_FFI_Error* NotProvided_XLA_FFI_Future_SetError(
    XLA_FFI_Future_SetError_Args* args) {
  // The error passed in is freed here, so the handler must not destroy it again. DeleteError
  // ignores one that is not live.
  if (args != nullptr && args->error != nullptr) DeleteError(args->error);
  return NewError(XLA_FFI_Error_Code_UNIMPLEMENTED,
                  "XLA_FFI_Future_SetError is not provided by the test harness");
}

XLA_FFI_Api MakeApi() {
  XLA_FFI_Api api;
  // Zeroing first leaves every member not assigned below as null or zero.
  std::memset(&api, 0, sizeof(api));
  api.struct_size = XLA_FFI_Api_STRUCT_SIZE;
  api.extension_start = nullptr;
  api.api_version.struct_size = XLA_FFI_Api_Version_STRUCT_SIZE;
  api.api_version.extension_start = nullptr;
  api.api_version.major_version = XLA_FFI_API_MAJOR;
  api.api_version.minor_version = XLA_FFI_API_MINOR;
  api.internal_api = nullptr;

  api.XLA_FFI_Error_Create = &ErrorCreate;
  api.XLA_FFI_Error_GetMessage = &ErrorGetMessage;
  api.XLA_FFI_Error_Destroy = &ErrorDestroy;
  api.XLA_FFI_Stream_Get = &StreamGet;

  api.XLA_FFI_Handler_Register = &NotProvided_XLA_FFI_Handler_Register;
  api.XLA_FFI_Type_Register = &NotProvided_XLA_FFI_Type_Register;
  api.XLA_FFI_ExecutionContext_Get = &NotProvided_XLA_FFI_ExecutionContext_Get;
  api.XLA_FFI_State_Set = &NotProvided_XLA_FFI_State_Set;
  api.XLA_FFI_State_Get = &NotProvided_XLA_FFI_State_Get;
  api.XLA_FFI_DeviceMemory_Allocate =
      &NotProvided_XLA_FFI_DeviceMemory_Allocate;
  api.XLA_FFI_DeviceMemory_Free = &NotProvided_XLA_FFI_DeviceMemory_Free;
  api.XLA_FFI_ThreadPool_Schedule = &NotProvided_XLA_FFI_ThreadPool_Schedule;
  api.XLA_FFI_ThreadPool_NumThreads =
      &NotProvided_XLA_FFI_ThreadPool_NumThreads;
  api.XLA_FFI_Future_Create = &NotProvided_XLA_FFI_Future_Create;
  api.XLA_FFI_Future_SetAvailable = &NotProvided_XLA_FFI_Future_SetAvailable;
  api.XLA_FFI_Future_SetError = &NotProvided_XLA_FFI_Future_SetError;
  api.XLA_FFI_RunId_Get = &NotProvided_XLA_FFI_RunId_Get;
  api.XLA_FFI_DeviceOrdinal_Get = &NotProvided_XLA_FFI_DeviceOrdinal_Get;
  return api;
}

// Guards the process-wide StreamConfig that SetStreamConfig writes and that each new CallFrame
// copies.
std::mutex g_stream_mu;
StreamConfig& Stream() {
  static auto* config = new StreamConfig();
  return *config;
}

// Settles the outcome of one call: reads and destroys the returned error, and
// turns what the ledger saw into violations.
CallResult Settle(XLA_FFI_Error* error, XLA_FFI_CallFrame* frame,
                  Ledger& ledger) {
  CallResult result;
  if (error != nullptr) {
    // A returned pointer that is not live is never read. It is reported with code UNKNOWN instead.
    if (!IsLive(error)) {
      result.code = XLA_FFI_Error_Code_UNKNOWN;
      result.message = "(the handler returned an unknown XLA_FFI_Error)";
      ledger.violations.push_back(
          "the handler returned an error that was destroyed already or was "
          "not created by XLA_FFI_Error_Create");
    } else {
      result.code = error->code;
      result.message = error->message;
      // Success must be a null error, so a live error coded OK is still a violation. Its code and
      // message are still passed on in the result.
      if (error->code == XLA_FFI_Error_Code_OK) {
        ledger.violations.push_back(
            "the handler returned an error with code OK (message: \"" +
            error->message + "\"); success is a null error");
      }
      // The error is destroyed only after its code and message have been copied into the result.
      DeleteError(error);
    }
  }
  for (XLA_FFI_Error* created : ledger.created) {
    // The returned error is skipped by address only, since it was freed above. Errors the handler
    // destroyed itself fail IsLive and are skipped too.
    if (created == error || !IsLive(created)) continue;
    ledger.violations.push_back(
        "the handler did not destroy an error it received or created "
        "(code " +
        std::to_string(created->code) + ", message: \"" + created->message +
        "\")");
    // Each leaked error is destroyed here, so a failing test does not carry it into the next
    // call's live set.
    DeleteError(created);
  }
  if (frame->future != nullptr) {
    ledger.violations.push_back(
        "the handler set XLA_FFI_CallFrame::future, but the harness cannot "
        "create futures");
    // The future is cleared so that a later call on the same frame does not see a stale value.
    frame->future = nullptr;
  }
  result.violations = std::move(ledger.violations);
  return result;
}

XLA_FFI_Error* Invoke(XLA_FFI_Handler* entry, XLA_FFI_CallFrame* frame,
                      Ledger* ledger) {
  // Cleared before each call, so a future left by an earlier call on this frame is not blamed on
  // this one.
  frame->future = nullptr;
  // The outer ledger is saved and restored, so a handler that itself runs Call gets its own ledger
  // and then returns to the caller's.
  Ledger* outer = t_ledger;
  t_ledger = ledger;
  XLA_FFI_Error* error = entry(frame);
  t_ledger = outer;
  return error;
}

}  // namespace

const XLA_FFI_Api* FakeApi() {
  // Built once. Function-local static initialization is thread-safe, and every frame points at
  // this one table.
  static const XLA_FFI_Api api = MakeApi();
  return &api;
}

void SetStreamConfig(StreamConfig config) {
  std::lock_guard<std::mutex> lock(g_stream_mu);
  Stream() = std::move(config);
}

StreamConfig GetStreamConfig() {
  std::lock_guard<std::mutex> lock(g_stream_mu);
  return Stream();
}

Attr Attr::Scalar(XLA_FFI_DataType dtype, const void* value,
                  size_t byte_width) {
  Attr attr;
  attr.type = XLA_FFI_AttrType_SCALAR;
  attr.dtype = dtype;
  const auto* bytes = static_cast<const unsigned char*>(value);
  // Copies byte_width bytes from value. The size field keeps its default.
  attr.bytes.assign(bytes, bytes + byte_width);
  return attr;
}

Attr Attr::Array(XLA_FFI_DataType dtype, const void* data, size_t size,
                 size_t byte_width) {
  Attr attr;
  attr.type = XLA_FFI_AttrType_ARRAY;
  attr.dtype = dtype;
  attr.size = size;
  const auto* bytes = static_cast<const unsigned char*>(data);
  // Copies size x byte_width bytes. For example, 3 float32 values with width 4 copy 12 bytes.
  attr.bytes.assign(bytes, bytes + size * byte_width);
  return attr;
}

Attr Attr::String(std::string_view value) {
  Attr attr;
  attr.type = XLA_FFI_AttrType_STRING;
  attr.bytes.assign(value.begin(), value.end());
  return attr;
}

Attr Attr::Dictionary(std::vector<NamedAttr> entries) {
  Attr attr;
  attr.type = XLA_FFI_AttrType_DICTIONARY;
  attr.entries = std::move(entries);
  return attr;
}

// Lives on the heap behind storage_, so the pointers inside frame do not depend on where the
// CallFrame object sits. Once the constructor finishes, no vector here is resized, which keeps
// every data() pointer valid.
struct CallFrame::Storage {
  FrameSpec spec;  // owns the dims, attribute names and attribute bytes
  XLA_FFI_ExecutionContext ctx;

  std::vector<XLA_FFI_Buffer> arg_buffers;
  std::vector<XLA_FFI_ArgType> arg_types;
  std::vector<void*> arg_ptrs;
  std::vector<XLA_FFI_Buffer> ret_buffers;
  std::vector<XLA_FFI_RetType> ret_types;
  std::vector<void*> ret_ptrs;

  // Attribute encodings; deques keep the addresses of their elements.
  struct Table {
    std::vector<XLA_FFI_AttrType> types;
    std::vector<XLA_FFI_ByteSpan*> names;
    std::vector<void*> attrs;
  };
  std::deque<Table> tables;
  std::deque<XLA_FFI_ByteSpan> spans;
  std::deque<XLA_FFI_Scalar> scalars;
  std::deque<XLA_FFI_Array> arrays;
  std::deque<XLA_FFI_Attrs> dictionaries;

  XLA_FFI_CallFrame frame;

  static void EncodeOperands(std::vector<Operand>& operands,
                             std::vector<XLA_FFI_Buffer>& buffers,
                             std::vector<void*>& ptrs) {
    // Both vectors are sized before any address is taken. Each pointer in ptrs refers to the
    // buffer at the same position.
    buffers.resize(operands.size());
    ptrs.resize(operands.size());
    for (size_t i = 0; i < operands.size(); ++i) {
      XLA_FFI_Buffer& buffer = buffers[i];
      std::memset(&buffer, 0, sizeof(buffer));
      Operand& operand = operands[i];
      // A non-buffer operand keeps an all-zero XLA_FFI_Buffer but still gets a pointer in ptrs.
      if (operand.kind == XLA_FFI_ArgType_BUFFER) {
        buffer.struct_size = XLA_FFI_Buffer_STRUCT_SIZE;
        buffer.extension_start = nullptr;
        buffer.dtype = operand.dtype;
        buffer.data = operand.data;
        buffer.rank = static_cast<int64_t>(operand.dims.size());
        // dims points into the operand inside spec, which Storage owns for the frame's lifetime.
        buffer.dims = operand.dims.data();
      }
      ptrs[i] = &buffer;
    }
  }

  // The entries are sorted in place. Names and values are encoded as pointers into spec's strings
  // and byte vectors, so spec must not change afterwards. A nested dictionary recurses and adds
  // its own Table, and deque growth leaves the references already taken valid.
  XLA_FFI_Attrs EncodeAttrs(std::vector<NamedAttr>& entries) {
    // XLA hands attributes over sorted by name, so that handlers can find them
    // by binary search or by a precomputed position.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const NamedAttr& a, const NamedAttr& b) {
                       return a.name < b.name;
                     });
    Table& table = tables.emplace_back();
    for (NamedAttr& entry : entries) {
      table.names.push_back(
          &spans.emplace_back(XLA_FFI_ByteSpan{entry.name.data(),
                                               entry.name.size()}));
      Attr& value = entry.value;
      table.types.push_back(value.type);
      void* encoded = nullptr;
      switch (value.type) {
        case XLA_FFI_AttrType_SCALAR:
          encoded = &scalars.emplace_back(
              XLA_FFI_Scalar{value.dtype, value.bytes.data()});
          break;
        case XLA_FFI_AttrType_ARRAY:
          encoded = &arrays.emplace_back(
              XLA_FFI_Array{value.dtype, value.size, value.bytes.data()});
          break;
        case XLA_FFI_AttrType_STRING:
          // String values share the spans deque with the names, so both kinds keep stable
          // addresses.
          encoded = &spans.emplace_back(XLA_FFI_ByteSpan{
              reinterpret_cast<const char*>(value.bytes.data()),
              value.bytes.size()});
          break;
        case XLA_FFI_AttrType_DICTIONARY:
          encoded = &dictionaries.emplace_back(EncodeAttrs(value.entries));
          break;
      }
      table.attrs.push_back(encoded);
    }
    XLA_FFI_Attrs attrs;
    attrs.struct_size = XLA_FFI_Attrs_STRUCT_SIZE;
    attrs.extension_start = nullptr;
    attrs.size = static_cast<int64_t>(entries.size());
    attrs.types = table.types.data();
    attrs.names = table.names.data();
    attrs.attrs = table.attrs.data();
    return attrs;
  }
};

CallFrame::CallFrame(FrameSpec spec) : storage_(new Storage) {
  Storage& s = *storage_;
  s.spec = std::move(spec);
  // The stream is captured here once. Changing StreamConfig later does not affect this frame.
  s.ctx.stream = GetStreamConfig();

  Storage::EncodeOperands(s.spec.args, s.arg_buffers, s.arg_ptrs);
  for (const Operand& operand : s.spec.args) {
    s.arg_types.push_back(static_cast<XLA_FFI_ArgType>(operand.kind));
  }
  Storage::EncodeOperands(s.spec.rets, s.ret_buffers, s.ret_ptrs);
  for (const Operand& operand : s.spec.rets) {
    s.ret_types.push_back(static_cast<XLA_FFI_RetType>(operand.kind));
  }

  XLA_FFI_CallFrame& frame = s.frame;
  std::memset(&frame, 0, sizeof(frame));
  // A spec can override the size to exercise a handler's struct-size checks with a smaller or
  // larger frame.
  frame.struct_size = s.spec.struct_size.value_or(XLA_FFI_CallFrame_STRUCT_SIZE);
  frame.extension_start = nullptr;
  frame.api = FakeApi();
  frame.ctx = &s.ctx;
  frame.stage = static_cast<XLA_FFI_ExecutionStage>(s.spec.stage);

  frame.args.struct_size = XLA_FFI_Args_STRUCT_SIZE;
  frame.args.extension_start = nullptr;
  frame.args.size = static_cast<int64_t>(s.arg_ptrs.size());
  frame.args.types = s.arg_types.data();
  frame.args.args = s.arg_ptrs.data();

  frame.rets.struct_size = XLA_FFI_Rets_STRUCT_SIZE;
  frame.rets.extension_start = nullptr;
  frame.rets.size = static_cast<int64_t>(s.ret_ptrs.size());
  frame.rets.types = s.ret_types.data();
  frame.rets.rets = s.ret_ptrs.data();

  frame.attrs = s.EncodeAttrs(s.spec.attrs);
  frame.future = nullptr;
}

CallFrame::~CallFrame() = default;

XLA_FFI_CallFrame* CallFrame::get() { return &storage_->frame; }

CallResult Call(XLA_FFI_Handler* entry, CallFrame& frame) {
  // The ledger is local to this call, and Settle consumes it.
  Ledger ledger;
  XLA_FFI_Error* error = Invoke(entry, frame.get(), &ledger);
  return Settle(error, frame.get(), ledger);
}

CallResult Call(XLA_FFI_Handler* entry, FrameSpec spec) {
  CallFrame frame(std::move(spec));
  return Call(entry, frame);
}

// The first call runs through Call with full checks. If it fails, reports violations, or n is not
// positive, ns_per_call stays NaN and failures stays 0.
TimedResult CallTimed(XLA_FFI_Handler* entry, CallFrame& frame, int64_t n) {
  TimedResult timed;
  timed.ns_per_call = std::numeric_limits<double>::quiet_NaN();
  timed.first = Call(entry, frame);
  if (!timed.first.ok() || !timed.first.violations.empty() || n <= 0) {
    return timed;
  }
  XLA_FFI_CallFrame* f = frame.get();
  auto start = std::chrono::steady_clock::now();
  // The loop runs without a ledger, so errors the handler creates and leaks are not seen. Only a
  // returned error is counted and destroyed.
  for (int64_t i = 0; i < n; ++i) {
    f->future = nullptr;
    if (XLA_FFI_Error* error = entry(f)) {
      ++timed.failures;
      DeleteError(error);
    }
  }
  auto stop = std::chrono::steady_clock::now();
  timed.ns_per_call =
      std::chrono::duration<double, std::nano>(stop - start).count() /
      static_cast<double>(n);
  return timed;
}

MetadataResult QueryMetadata(XLA_FFI_Handler* entry, const MetadataSpec& spec) {
  XLA_FFI_Metadata metadata;
  std::memset(&metadata, 0, sizeof(metadata));
  // Every field is preset to a value a handler would not write, -1 or all trait bits set, so
  // fields the handler leaves unfilled stay visible in the result.
  metadata.struct_size = spec.metadata_size.value_or(XLA_FFI_Metadata_STRUCT_SIZE);
  metadata.api_version.struct_size = XLA_FFI_Api_Version_STRUCT_SIZE;
  metadata.api_version.extension_start = nullptr;
  metadata.api_version.major_version = -1;
  metadata.api_version.minor_version = -1;
  metadata.traits = ~XLA_FFI_Handler_Traits{0};
  metadata.state_type_id.type_id = -1;

  XLA_FFI_Metadata_Extension extension;
  extension.extension_base.struct_size =
      spec.extension_size.value_or(XLA_FFI_Metadata_Extension_STRUCT_SIZE);
  extension.extension_base.type = XLA_FFI_Extension_Metadata;
  extension.extension_base.next = nullptr;
  extension.metadata = &metadata;

  FrameSpec frame_spec;
  frame_spec.struct_size = spec.struct_size;
  CallFrame frame(std::move(frame_spec));
  // XLA queries metadata outside of any execution: there is no context.
  frame.get()->ctx = nullptr;
  // The metadata extension is chained through extension_start, and the handler writes its answers
  // into `metadata` through it.
  frame.get()->extension_start = &extension.extension_base;

  MetadataResult result;
  result.call = Call(entry, frame);
  result.major = metadata.api_version.major_version;
  result.minor = metadata.api_version.minor_version;
  result.traits = metadata.traits;
  result.state_type_id = metadata.state_type_id.type_id;
  return result;
}

}  // namespace qor::testing
