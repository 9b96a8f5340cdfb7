#pragma once
// The registry: turns JSON values into protocol values by expected type or by class name,
// and names values for tagged transport.
//
// Expected types are C++ types:
//   a wire class            RoomSummary, RoomType, RateLimitExceededException
//   its nullable form       std::optional<RoomSummary>
//   a list                  std::vector<E>            (nullable: std::optional<std::vector<E>>)
//   a map from text keys    StringMap<V>              (nullable: std::optional<StringMap<V>>)
//   a primitive             std::int64_t, double, std::string, bool, Timestamp, Bytes,
//                           std::chrono::milliseconds (and std::optional of each)
// Types the registry cannot decode do not compile. The by-name entry points (roundTrip,
// deserializeByClassName) take names at run time and fail with the registry's texts.
//
// deserialize<T> runs the tag check first: an object tagged "__className__" with a name other
// than T's own class name is decoded by that name and must then be a T (TypeError otherwise);
// a FormatError of that attempt (unknown name, bad text inside) is dropped and the object is
// decoded as T. Then T's own reader runs.
#include <chrono>
#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "protocol/class_table.h"
#include "protocol/wire/codec.h"

namespace kiv::proto {

template <class R>
concept ProtoRecord = requires(const Json& j) {
  { R::kClassName } -> std::convertible_to<std::string_view>;
  { R::fromJson(j) } -> std::same_as<R>;
};

template <class T>
concept WireClass = ProtoRecord<T> || ProtoEnum<T>;

// JSON object with text keys, entries kept in the object's order.
template <class V>
struct StringMap {
  std::vector<std::pair<std::string, V>> entries;
  friend bool operator==(const StringMap&, const StringMap&) = default;
};

using Duration = std::chrono::milliseconds;

// Prefixes of the two authentication modules' class names.
inline constexpr std::string_view kIdpModulePrefix = "kiv_auth_idp.";
inline constexpr std::string_view kCoreModulePrefix = "kiv_auth_core.";
// The own package's qualifier; only naming a tagged object strips it.
inline constexpr std::string_view kOwnPackagePrefix = "kiv_connect.";

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
  using Inner = T;
};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {
  using Element = T;
};
// Bytes is a primitive, not a list.
template <>
struct IsVector<Bytes> : std::false_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class V>
struct IsStringMap<StringMap<V>> : std::true_type {
  using Value = V;
};

// Wire name of a primitive type, or empty when T is none.
template <class T>
constexpr std::string_view primitiveName() {
  if constexpr (std::is_same_v<T, bool>)
    return "bool";
  else if constexpr (std::is_same_v<T, std::int64_t>)
    return "int";
  else if constexpr (std::is_same_v<T, double>)
    return "double";
  else if constexpr (std::is_same_v<T, std::string>)
    return "String";
  else if constexpr (std::is_same_v<T, Timestamp>)
    return "DateTime";
  else if constexpr (std::is_same_v<T, Bytes>)
    return "ByteData";
  else if constexpr (std::is_same_v<T, Duration>)
    return "Duration";
  else
    return {};
}

template <class T>
concept Primitive = !primitiveName<T>().empty();

template <class T>
std::string typeName() {
  if constexpr (ProtoRecord<T>) {
    return std::string(T::kClassName);
  } else if constexpr (ProtoEnum<T>) {
    return std::string(EnumInfo<T>::className);
  } else if constexpr (Primitive<T>) {
    return std::string(primitiveName<T>());
  } else if constexpr (IsOptional<T>::value) {
    return typeName<typename IsOptional<T>::Inner>() + "?";
  } else if constexpr (IsVector<T>::value) {
    return "List<" + typeName<typename IsVector<T>::Element>() + ">";
  } else if constexpr (IsStringMap<T>::value) {
    return "Map<String, " + typeName<typename IsStringMap<T>::Value>() + ">";
  } else {
    static_assert(sizeof(T) == 0, "type not decodable by the registry");
  }
}

// Whether a value decoded by the wire name `name` is a T.
template <class T>
bool acceptsName(std::string_view name) {
  if constexpr (IsOptional<T>::value) {
    return name == "null" || acceptsName<typename IsOptional<T>::Inner>(name);
  } else if constexpr (WireClass<T>) {
    if constexpr (ProtoRecord<T>)
      return name == T::kClassName;
    else
      return name == EnumInfo<T>::className;
  } else if constexpr (Primitive<T>) {
    return name == primitiveName<T>();
  } else {
    return false;  // collections have no wire name
  }
}

// Base decoder of the primitive types (no tag check).
template <class T>
T readPrimitive(const Json& v) {
  if constexpr (std::is_same_v<T, bool>)
    return wire::readBool(&v);
  else if constexpr (std::is_same_v<T, std::int64_t>)
    return wire::readInt(&v);
  else if constexpr (std::is_same_v<T, double>)
    return wire::readReal(&v);
  else if constexpr (std::is_same_v<T, std::string>)
    return wire::readText(&v);
  else if constexpr (std::is_same_v<T, Timestamp>)
    return wire::readTimestamp(&v);
  else if constexpr (std::is_same_v<T, Bytes>)
    return wire::readBytes(&v);
  else if constexpr (std::is_same_v<T, Duration>) {
    if (!v.is_number_integer()) wire::throwTypeError("Duration", &v, {});
    return Duration(wire::readInt(&v));
  }
}

}  // namespace detail

// The outcome of decoding by class name: the wire name of the value and its JSON as the
// registry writes it back (JSON null for "null").
class Decoded {
 public:
  Decoded(std::string name, Json value, const ClassEntry* entry)
      : name_(std::move(name)), value_(std::move(value)), entry_(entry) {}

  const std::string& className() const { return name_; }
  const Json& value() const { return value_; }
  bool isNull() const { return name_ == "null"; }
  // An error record of the protocol.
  bool isException() const { return entry_ != nullptr && entry_->kind == ClassKind::error; }
  // Throws the error record as its concrete class; TypeError when it is none.
  [[noreturn]] void raise() const;
  // The error record as an exception_ptr of its concrete class (null when it is none).
  std::exception_ptr exception() const;

  // The value as T; TypeError when it is no T.
  template <class T>
  T as() const;

 private:
  std::string name_;
  Json value_;
  const ClassEntry* entry_;
};

class Protocol {
 public:
  // Looks a wire class up by name; nullptr when unknown.
  static const ClassEntry* find(std::string_view name);

  template <class T>
  static T deserialize(const Json& value);

  // Decodes {"className": name, "data": value}. A name with a module prefix is stored back
  // without it (the caller's object changes). Unknown names: FormatError "No deserialization
  // found for type named <name>".
  static Decoded deserializeByClassName(Json& wrapped);
  // Same, for a value that must be a T (TypeError otherwise).
  template <class T>
  static T deserializeByClassNameAs(Json& wrapped);

  // Wire name of a value, or nullopt where it has none (lists, maps).
  template <class T>
  static std::optional<std::string> getClassNameForObject(const T& value);
  static std::optional<std::string> getClassNameForObject(const Json& value);

  // Bare class name of the wire classes; nullopt for every other type.
  template <class T>
  static std::optional<std::string_view> getClassNameForType() {
    if constexpr (ProtoRecord<T>)
      return T::kClassName;
    else if constexpr (ProtoEnum<T>)
      return EnumInfo<T>::className;
    else
      return std::nullopt;
  }

  // The "__className__" entry of an object; nullptr for non-objects and untagged objects.
  // TypeError when the entry is not a string.
  static const std::string* getClassNameFromObjectJson(const Json& value);

  // Decodes `value` as the type named by `type` and writes it back; used by tools and fuzzing.
  // `type` is a wire class, a primitive name, "X?", "List<X>" or "Map<String, X>" (and their
  // nullable forms). Unknown types: DecodeTypeNotFoundException "No deserialization found for
  // type <type>".
  static Json roundTrip(std::string_view type, const Json& value);
  // Text form of a value of `name` (errors and enumerations).
  static std::string textForm(std::string_view name, const Json& value);
  // Decodes an error record by name and throws it as its concrete class.
  [[noreturn]] static void raise(std::string_view name, const Json& value);

  // JSON text for logs and debugging: every credential field of every known record (at any
  // depth), and every value under a credential key, is replaced by "<redacted>".
  static std::string debugText(const Json& value);

 private:
  template <class T>
  struct Impl;
  template <class T>
  static T byTag(const std::string& name, const Json& value);
  // Decodes `value` as the class or primitive named `name`, with the tag check.
  static Decoded decodeByName(std::string_view name, const Json& value);
  [[noreturn]] static void throwWrongClass(std::string_view expected, std::string_view got);
};

template <class T>
struct Protocol::Impl {
  static T run(const Json& v) {
    if constexpr (ProtoRecord<T>) {
      if (!v.is_object()) wire::throwTypeError(T::kClassName, &v, {});
      return T::fromJson(v);
    } else if constexpr (ProtoEnum<T>) {
      return wire::readEnum<T>(&v);
    } else if constexpr (detail::Primitive<T>) {
      return detail::readPrimitive<T>(v);
    } else {
      static_assert(sizeof(T) == 0, "type not decodable by the registry");
    }
  }
};

template <class T>
struct Protocol::Impl<std::optional<T>> {
  static std::optional<T> run(const Json& v) {
    if (v.is_null()) return std::nullopt;
    return Impl<T>::run(v);
  }
};

template <class E>
requires(!std::is_same_v<E, std::uint8_t>) struct Protocol::Impl<std::vector<E>> {
  static std::vector<E> run(const Json& v) {
    if (!v.is_array()) wire::throwTypeError(detail::typeName<std::vector<E>>(), &v, {});
    std::vector<E> out;
    out.reserve(v.size());
    for (const auto& element : v) out.push_back(Protocol::deserialize<E>(element));
    return out;
  }
};

template <class V>
struct Protocol::Impl<StringMap<V>> {
  static StringMap<V> run(const Json& v) {
    if (!v.is_object()) wire::throwTypeError(detail::typeName<StringMap<V>>(), &v, {});
    StringMap<V> out;
    out.entries.reserve(v.size());
    for (const auto& [key, value] : v.items()) {
      out.entries.emplace_back(key, Protocol::deserialize<V>(value));
    }
    return out;
  }
};

template <class T>
T Protocol::byTag(const std::string& name, const Json& value) {
  if (detail::acceptsName<T>(name)) {
    // Decoding by that name yields a T: decode it as such.
    if constexpr (detail::IsOptional<T>::value) {
      if (name == "null") return std::nullopt;
      using Inner = typename detail::IsOptional<T>::Inner;
      if constexpr (WireClass<Inner>) return T(Protocol::deserialize<Inner>(value));
    }
    // A primitive name on a JSON object: no primitive reads an object.
    wire::throwTypeError(detail::typeName<T>(), &value, {});
  }
  decodeByName(name, value);
  throwWrongClass(detail::typeName<T>(), name);
}

template <class T>
T Protocol::deserialize(const Json& value) {
  if (const std::string* tag = getClassNameFromObjectJson(value)) {
    const auto own = getClassNameForType<T>();
    if (!own || *own != *tag) {
      try {
        return byTag<T>(*tag, value);
      } catch (const FormatError&) {
        // An unknown or unreadable tag: decode by the expected type.
      }
    }
  }
  return Impl<T>::run(value);
}

template <class T>
T Decoded::as() const {
  if (!detail::acceptsName<T>(name_)) {
    throw TypeError("Expected " + detail::typeName<T>() + " but got " + name_);
  }
  if constexpr (detail::IsOptional<T>::value) {
    if (isNull()) return std::nullopt;
  }
  return Protocol::deserialize<T>(value_);
}

template <class T>
T Protocol::deserializeByClassNameAs(Json& wrapped) {
  if constexpr (WireClass<T>) {
    // Fast path: the expected class itself.
    auto it = wrapped.is_object() ? wrapped.find("className") : wrapped.end();
    if (it != wrapped.end() && it->is_string() &&
        *getClassNameForType<T>() == it->template get_ref<const std::string&>()) {
      static const Json kNull;
      auto data = wrapped.find("data");
      return deserialize<T>(data == wrapped.end() ? kNull : *data);
    }
  }
  return deserializeByClassName(wrapped).as<T>();
}

template <class T>
std::optional<std::string> Protocol::getClassNameForObject(const T& value) {
  if constexpr (std::is_same_v<T, Json>) {
    return getClassNameForObject(static_cast<const Json&>(value));
  } else if constexpr (std::is_same_v<T, std::nullptr_t> || std::is_same_v<T, std::nullopt_t>) {
    return "null";
  } else if constexpr (detail::IsOptional<T>::value) {
    if (!value) return "null";
    return getClassNameForObject(*value);
  } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    return "int";
  } else if constexpr (std::is_floating_point_v<T>) {
    return "double";
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return "String";
  } else if constexpr (detail::Primitive<T>) {
    return std::string(detail::primitiveName<T>());
  } else if constexpr (WireClass<T>) {
    return std::string(*getClassNameForType<T>());
  } else {
    return std::nullopt;
  }
}

namespace wire {

template <class T>
Json writeList(const std::vector<T>& list) {
  Json arr = Json::array();
  auto& a = arr.get_ref<Json::array_t&>();
  a.reserve(list.size());
  for (const auto& e : list) {
    if constexpr (requires { e.toJson(); }) {
      a.push_back(e.toJson());
    } else {
      a.push_back(e);
    }
  }
  return arr;
}

}  // namespace wire
}  // namespace kiv::proto
