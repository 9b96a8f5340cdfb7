#pragma once
// The registry: turns JSON values into protocol values by expected type or by class name.
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "protocol/class_table.h"
#include "protocol/wire/codec.h"

namespace kiv::proto {

template <class R>
concept ProtoRecord = requires(const Json& j) {
  { R::kClassName } -> std::convertible_to<std::string_view>;
  { R::fromJson(j) } -> std::same_as<R>;
};

class Protocol {
 public:
  // Looks a class up by wire name; nullptr when unknown.
  static const ClassEntry* find(std::string_view name);

  template <class T>
  static T deserialize(const Json& value);

  // Decodes `value` as the class `name` and writes it back; used by tools and fuzzing.
  // "List<Name>" decodes an array of that class. Unknown names raise
  // DecodeTypeNotFoundException.
  static Json roundTrip(std::string_view name, const Json& value);
  // Text form of a value of `name` (errors and enumerations).
  static std::string textForm(std::string_view name, const Json& value);
  // Decodes an error record by name and throws it as its concrete class.
  [[noreturn]] static void raise(std::string_view name, const Json& value);

  // JSON text for logs and debugging with every credential field of every known
  // record (at any depth) replaced by "<redacted>".
  static std::string debugText(const Json& value);

  // Step 1 of record decoding: an object tagged with another known class is decoded as
  // that class (its failures propagate) and then rejected as the wrong type.
  static void checkForeignTag(const Json& value, std::string_view expected);

 private:
  template <class T>
  struct Impl;
};

template <class T>
struct Protocol::Impl {
  static T run(const Json& v) {
    if constexpr (ProtoRecord<T>) {
      if (!v.is_object()) wire::throwTypeError(T::kClassName, &v, {});
      Protocol::checkForeignTag(v, T::kClassName);
      return T::fromJson(v);
    } else if constexpr (ProtoEnum<T>) {
      return wire::readEnum<T>(&v);
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
      return wire::readInt(&v);
    } else if constexpr (std::is_same_v<T, std::string>) {
      return wire::readText(&v);
    } else if constexpr (std::is_same_v<T, bool>) {
      return wire::readBool(&v);
    } else if constexpr (std::is_same_v<T, double>) {
      return wire::readReal(&v);
    } else {
      static_assert(sizeof(T) == 0, "type not decodable by the registry");
    }
  }
};

template <class E>
struct Protocol::Impl<std::vector<E>> {
  static std::vector<E> run(const Json& v) {
    if (!v.is_array()) wire::throwTypeError("List", &v, {});
    std::vector<E> out;
    out.reserve(v.size());
    for (const auto& element : v) out.push_back(Impl<E>::run(element));
    return out;
  }
};

template <class T>
T Protocol::deserialize(const Json& value) {
  return Impl<T>::run(value);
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
