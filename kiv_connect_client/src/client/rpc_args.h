#pragma once
// The argument map of a call: insertion-ordered, every parameter present (absent values as
// null), each value encoded on insertion the way the call body carries it.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "protocol/protocol.h"

namespace kiv::rpc {

using proto::Json;

template <class T>
Json encodeArg(const T& value);

namespace detail {
template <class T>
struct IsStdMap : std::false_type {};
template <class V, class C, class A>
struct IsStdMap<std::map<std::string, V, C, A>> : std::true_type {};
}  // namespace detail

// Value encoding: nothing -> null; flags, numbers and text as themselves; timestamps in UTC as
// ISO-8601 text; bytes as "decode('<base64>', 'base64')"; enumerations by value name; records
// by their own toJson (tagged); lists as arrays; maps with text keys as objects.
template <class T>
Json encodeArg(const T& value) {
  if constexpr (std::is_same_v<T, Json>) {
    return value;
  } else if constexpr (std::is_same_v<T, std::nullptr_t> || std::is_same_v<T, std::nullopt_t>) {
    return nullptr;
  } else if constexpr (proto::detail::IsOptional<T>::value) {
    return value ? encodeArg(*value) : Json(nullptr);
  } else if constexpr (std::is_same_v<T, bool>) {
    return value;
  } else if constexpr (std::is_integral_v<T>) {
    return static_cast<std::int64_t>(value);
  } else if constexpr (std::is_floating_point_v<T>) {
    return proto::wire::writeReal(static_cast<double>(value));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(value));
  } else if constexpr (std::is_same_v<T, proto::Timestamp>) {
    return proto::wire::writeTimestamp(value);
  } else if constexpr (std::is_same_v<T, proto::Bytes>) {
    return proto::wire::writeBytes(value);
  } else if constexpr (proto::ProtoEnum<T>) {
    return std::string(proto::enumName(value));
  } else if constexpr (requires {
                         { value.toJson() } -> std::convertible_to<Json>;
                       }) {
    return value.toJson();
  } else if constexpr (proto::detail::IsVector<T>::value) {
    Json arr = Json::array();
    for (const auto& e : value) arr.push_back(encodeArg(e));
    return arr;
  } else if constexpr (proto::detail::IsStringMap<T>::value) {
    Json obj = Json::object();
    for (const auto& [k, v] : value.entries) obj[k] = encodeArg(v);
    return obj;
  } else if constexpr (detail::IsStdMap<T>::value) {
    Json obj = Json::object();
    for (const auto& [k, v] : value) obj[k] = encodeArg(v);
    return obj;
  } else {
    static_assert(sizeof(T) == 0, "no wire form for this argument type");
  }
}

class RpcArgs {
 public:
  RpcArgs() : json_(Json::object()) {}

  template <class T>
  RpcArgs& add(std::string_view key, const T& value) {
    json_[std::string(key)] = encodeArg(value);
    return *this;
  }
  RpcArgs& add(std::string_view key, const char* value) {
    json_[std::string(key)] = value ? Json(value) : Json(nullptr);
    return *this;
  }

  const Json& json() const { return json_; }
  bool empty() const { return json_.empty(); }

  // The call body: the arguments in insertion order with "method" last.
  Json body(std::string_view method) const {
    Json out = json_;
    out.erase("method");
    out["method"] = std::string(method);
    return out;
  }

 private:
  Json json_;
};

}  // namespace kiv::rpc
