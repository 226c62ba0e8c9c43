// The outcome of every launch routine: a code and a message for the user.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace qor {

enum class StatusCode : int32_t {
  OK = 0,
  INTERNAL = 1,
  INVALID_ARGUMENT = 2,
  CUDA_LAUNCH = 3,
  CUDA_RUNTIME = 4,
  UNIMPLEMENTED = 5,
};

struct Status {
  StatusCode code = StatusCode::OK;
  std::string message;

  bool ok() const { return code == StatusCode::OK; }

  static Status Ok() { return {}; }
  // Takes the message over; the caller's string is left empty.
  static Status InvalidArgument(std::string&& message) {
    Status status{StatusCode::INVALID_ARGUMENT, std::move(message)};
    message.clear();
    return status;
  }
};

}  // namespace qor
