#pragma once
// The pop-up channel's values, calls and replies, and their binary form. Standard library
// only: the same core serves every host backend.
//
// Wire form: one tag byte, then the payload, little-endian. Integers that fit in 32 bits are
// always written as int32, larger ones as int64; strings are UTF-8 with a uint32 byte count;
// lists and maps carry a uint32 count (a map's entries are key value, value value).
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace hostcore {

using Bytes = std::vector<std::uint8_t>;

class Value;
using ValueList = std::vector<Value>;
using ValueMap = std::vector<std::pair<Value, Value>>;  // insertion order, as sent

struct Int32 {
  std::int32_t v;
  bool operator==(const Int32&) const = default;
};
struct Int64 {
  std::int64_t v;
  bool operator==(const Int64&) const = default;
};

class Value {
 public:
  using Storage = std::variant<std::monostate, bool, Int32, Int64, double, std::string,
                               std::shared_ptr<ValueList>, std::shared_ptr<ValueMap>>;
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  // Picks int32 when the value fits.
  Value(std::int64_t i);
  Value(int i) : Value(static_cast<std::int64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(ValueList l) : v_(std::make_shared<ValueList>(std::move(l))) {}
  Value(ValueMap m) : v_(std::make_shared<ValueMap>(std::move(m))) {}
  // An integer forced to travel as int64 (what a too-large id looks like on the wire).
  static Value int64(std::int64_t i);

  bool isNull() const { return std::holds_alternative<std::monostate>(v_); }
  bool isMap() const { return std::holds_alternative<std::shared_ptr<ValueMap>>(v_); }
  bool isList() const { return std::holds_alternative<std::shared_ptr<ValueList>>(v_); }
  const std::string* asString() const { return std::get_if<std::string>(&v_); }
  const bool* asBool() const { return std::get_if<bool>(&v_); }
  const double* asDouble() const { return std::get_if<double>(&v_); }
  std::optional<std::int32_t> asInt32() const;
  // Any integer, 32 or 64 bits.
  std::optional<std::int64_t> asInteger() const;
  const ValueMap* asMap() const;
  const ValueList* asList() const;
  // The entry under a string key, or nullptr.
  const Value* find(const std::string& key) const;
  const Storage& storage() const { return v_; }

  friend bool operator==(const Value& a, const Value& b);

 private:
  Storage v_;
};

struct MethodCall {
  std::string method;
  Value arguments;
};

// A reply: success with a value, an error, or "not implemented".
struct Reply {
  enum class Kind : std::uint8_t { success = 0, error = 1, notImplemented = 2 };
  Kind kind = Kind::success;
  Value result;
  std::string errorCode;
  std::string errorMessage;
  Value errorDetails;

  static Reply success(Value v = {}) { return Reply{Kind::success, std::move(v), {}, {}, {}}; }
  static Reply error(std::string code, std::string message, Value details = {}) {
    return Reply{Kind::error, {}, std::move(code), std::move(message), std::move(details)};
  }
  static Reply notImplemented() { return Reply{Kind::notImplemented, {}, {}, {}, {}}; }
};

Bytes encodeValue(const Value& v);
// Nothing when the bytes are malformed, truncated, nested too deeply or followed by more.
std::optional<Value> decodeValue(const Bytes& bytes);

Bytes encodeCall(const MethodCall& call);
std::optional<MethodCall> decodeCall(const Bytes& bytes);
Bytes encodeReply(const Reply& reply);
std::optional<Reply> decodeReply(const Bytes& bytes);

// How the host reads an argument: a 32-bit integer under `key` of a map, else `fallback`.
std::int32_t readInt32(const Value& args, const std::string& key, std::int32_t fallback);
// A string under `key` of a map, else empty.
std::string readString(const Value& args, const std::string& key);

}  // namespace hostcore
