/*
 * Tests the conversion of a qor Status into an XLA FFI error. A non-OK status becomes an error
 * whose text is "QOR_ERROR[<code name>]: " followed by the message, with kInvalidArgument for
 * INVALID_ARGUMENT and kInternal for every other code tried. OK becomes success with no text.
 * Status::InvalidArgument is also checked to move its message in.
 */
#include "ops/ffi_error.h"

#include <gtest/gtest.h>

namespace {

using qor::Status;
using qor::StatusCode;
using xla::ffi::ErrorCode;

// One row of the table: the status to convert, and the XLA code and full text it must yield.
struct Case {
  StatusCode code;
  std::string message;
  ErrorCode expected_code;
  std::string expected_text;
};

TEST(ToFfiError, PrefixesTheMessageAndMapsTheCode) {
  const Case cases[] = {
      {StatusCode::INVALID_ARGUMENT, "unsupported (IDX, VAL) dtype pair", ErrorCode::kInvalidArgument,
       "QOR_ERROR[InvalidArgument]: unsupported (IDX, VAL) dtype pair"},
      {StatusCode::INTERNAL, "x", ErrorCode::kInternal, "QOR_ERROR[Internal]: x"},
      {StatusCode::CUDA_LAUNCH, "invalid argument", ErrorCode::kInternal,
       "QOR_ERROR[CUDA Launch]: invalid argument"},
      // An empty message leaves the prefix with its blank.
      {StatusCode::CUDA_RUNTIME, "", ErrorCode::kInternal, "QOR_ERROR[CUDA Runtime]: "},
      // Unimplemented is reported as internal (13), not as XLA's unimplemented (12).
      {StatusCode::UNIMPLEMENTED, "not yet", ErrorCode::kInternal,
       "QOR_ERROR[Unimplemented]: not yet"},
      // Trailing newlines are kept.
      {StatusCode::UNIMPLEMENTED, "Got 3.\n", ErrorCode::kInternal,
       "QOR_ERROR[Unimplemented]: Got 3.\n"},
      // A code that is not ours is reported as internal.
      {static_cast<StatusCode>(42), "odd", ErrorCode::kInternal, "QOR_ERROR[Internal]: odd"},
  };
  for (const Case& c : cases) {
    const Status status{c.code, c.message};
    const xla::ffi::Error error = qor_ops::ToFfiError(status);
    EXPECT_EQ(error.errc(), c.expected_code) << c.expected_text;
    EXPECT_EQ(error.message(), c.expected_text);
    EXPECT_EQ(status.message, c.message);  // the status is left unchanged
  }
  // These pin the numeric values that the table's comment on unimplemented statuses relies on.
  EXPECT_EQ(static_cast<int>(ErrorCode::kInvalidArgument), 3);
  EXPECT_EQ(static_cast<int>(ErrorCode::kInternal), 13);
}

TEST(ToFfiError, OkIsSuccessWhateverItsMessage) {
  // The OK status carries a message to show that it is dropped, not copied into the error.
  const xla::ffi::Error error = qor_ops::ToFfiError({StatusCode::OK, "ignored"});
  EXPECT_TRUE(error.success());
  EXPECT_EQ(error.message(), "");
}

TEST(Status, InvalidArgumentTakesTheMessage) {
  std::string message = "bad input";
  const Status status = Status::InvalidArgument(std::move(message));
  EXPECT_EQ(status.code, StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(status.message, "bad input");
  // The argument was moved in, so the caller's string is left empty here.
  EXPECT_TRUE(message.empty());
}

}  // namespace
