#pragma once
// Readers and writers of the protocol's value kinds. Generated record code calls these
// with a pointer to the field's JSON value (nullptr when the key is absent).
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/wire/errors.h"
#include "protocol/wire/json.h"
#include "protocol/wire/timestamp.h"

namespace kiv::proto {

using Bytes = std::vector<std::uint8_t>;

// Filled in by generated code for every enumeration.
template <class E>
struct EnumInfo;

template <class E>
concept ProtoEnum = requires {
  EnumInfo<E>::className;
  EnumInfo<E>::names;
};

template <ProtoEnum E>
constexpr std::string_view enumName(E v) {
  return EnumInfo<E>::names[static_cast<std::size_t>(v)];
}

// "RoomType.direct"
template <ProtoEnum E>
std::string enumText(E v) {
  std::string s(EnumInfo<E>::className);
  s += '.';
  s += enumName(v);
  return s;
}

template <ProtoEnum E>
constexpr std::array<E, EnumInfo<E>::names.size()> allValues() {
  std::array<E, EnumInfo<E>::names.size()> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<E>(i);
  return out;
}

namespace wire {

[[noreturn]] void throwUnknownEnumValue(std::string_view text, std::string_view enumName);
[[noreturn]] void throwTypeError(std::string_view expected, const Json* value, std::string_view field);

// Name of a JSON value's kind in failure texts ("Null" for null and absent values).
std::string_view kindName(const Json* value);

inline bool isPresent(const Json* v) { return v != nullptr && !v->is_null(); }
inline const Json& orNull(const Json* v) {
  static const Json kNull;
  return v ? *v : kNull;
}

std::int64_t readInt(const Json* v, std::string_view field = {});
double readReal(const Json* v, std::string_view field = {});
std::string readText(const Json* v, std::string_view field = {});
bool readBool(const Json* v, std::string_view field = {});
Timestamp readTimestamp(const Json* v, std::string_view field = {});
Bytes readBytes(const Json* v, std::string_view field = {});

template <ProtoEnum E>
E enumFromName(std::string_view text) {
  const auto& names = EnumInfo<E>::names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == text) return static_cast<E>(i);
  }
  throwUnknownEnumValue(text, EnumInfo<E>::className);
}

template <ProtoEnum E>
E readEnum(const Json* v, std::string_view field = {}) {
  if (v == nullptr || !v->is_string()) throwTypeError(EnumInfo<E>::className, v, field);
  return enumFromName<E>(v->get_ref<const std::string&>());
}

Json writeTimestamp(const Timestamp& t);
Json writeBytes(const Bytes& b);
// Non-finite reals have no JSON form; writing one is a RangeError, never a silent null.
Json writeReal(double v, std::string_view field = {});

std::string base64Encode(const Bytes& b);
// Strict standard alphabet with padding; FormatError otherwise.
Bytes base64Decode(std::string_view text);

// Value texts inside error-record text forms.
inline std::string textOf(std::int64_t v) { return std::to_string(v); }
inline std::string textOf(const std::string& v) { return v; }
inline std::string textOf(bool v) { return v ? "true" : "false"; }
std::string textOf(double v);
inline std::string textOf(const Timestamp& v) { return v.toText(); }
template <ProtoEnum E>
std::string textOf(E v) {
  return enumText(v);
}

// "[a, b]"; an empty list reads "[]".
template <class T, class F>
std::string listText(const std::vector<T>& list, F&& element) {
  std::string s = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) s += ", ";
    s += element(list[i]);
  }
  s += ']';
  return s;
}

}  // namespace wire

// Enumeration value by wire name; InvalidArgumentError for any other text.
template <ProtoEnum E>
E enumFromNameOrThrow(std::string_view text) {
  return wire::enumFromName<E>(text);
}

}  // namespace kiv::proto
