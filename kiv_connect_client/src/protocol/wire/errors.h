#pragma once
// Decoding failures of the wire form. Records never catch them; callers decide.
#include <stdexcept>
#include <string>

namespace kiv::proto {

class DecodeFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A value of the wrong kind, or a missing required value.
class TypeError : public DecodeFailure {
 public:
  using DecodeFailure::DecodeFailure;
};

// Unreadable timestamp or Base64 text, malformed JSON text.
class FormatError : public DecodeFailure {
 public:
  using DecodeFailure::DecodeFailure;
};

// Timestamp out of range, bytes text too short, unwritable real.
class RangeError : public DecodeFailure {
 public:
  using DecodeFailure::DecodeFailure;
};

// Unknown enumeration value name.
class InvalidArgumentError : public DecodeFailure {
 public:
  using DecodeFailure::DecodeFailure;
};

// Bad boolean, or a type the registry cannot decode. Its one field is the message.
class DecodeTypeNotFoundException : public DecodeFailure {
 public:
  explicit DecodeTypeNotFoundException(std::string msg)
      : DecodeFailure(msg), message(std::move(msg)) {}
  std::string message;
};

}  // namespace kiv::proto
