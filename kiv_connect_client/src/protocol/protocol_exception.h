#pragma once
// Common base of every error record: the RPC client raises these, callers catch them
// by their concrete class.
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "protocol/wire/json.h"

namespace kiv::proto {

class ProtocolException : public std::exception {
 public:
  ~ProtocolException() override = default;

  virtual std::string_view protocolClassName() const noexcept = 0;
  // The record's text form, e.g. "RateLimitExceededException(retryAfterSeconds: 3, ...)".
  virtual std::string toString() const = 0;
  virtual Json toJson() const = 0;
  // Throws a copy of this object as its concrete class.
  [[noreturn]] virtual void raise() const = 0;
  virtual std::unique_ptr<ProtocolException> clone() const = 0;

  // The text form with credential values replaced (see util/redact.h).
  const char* what() const noexcept override;

 protected:
  ProtocolException() = default;
  ProtocolException(const ProtocolException&) = default;
  ProtocolException& operator=(const ProtocolException&) = default;

 private:
  mutable std::string what_;
};

}  // namespace kiv::proto
