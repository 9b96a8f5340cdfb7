#pragma once
// A time limit that passed, whose text is its own message alone: the kind of failure is the
// type, so user-visible texts carry no toolkit prefix.
#include <chrono>
#include <string>
#include <utility>

#include "async/errors.h"

namespace kiv::messenger {

class TimeoutError : public async::TimeoutException {
 public:
  TimeoutError(std::chrono::milliseconds after, std::string message)
      : async::TimeoutException(after, message), message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

}  // namespace kiv::messenger
