#include "protocol/protocol.h"

#include <algorithm>

#include "protocol/protocol_exception.h"

namespace kiv::proto {

namespace {

constexpr std::string_view kClassKey = "__className__";
constexpr std::string_view kRedacted = "<redacted>";

const Json* classTag(const Json& v) {
  const auto& obj = v.get_ref<const Json::object_t&>();
  // Encoders put the tag first; look there before scanning.
  if (!obj.empty() && obj.front().first == kClassKey) return &obj.front().second;
  auto it = v.find(kClassKey);
  return it == v.end() ? nullptr : &*it;
}

bool parseListName(std::string_view name, std::string_view& element) {
  constexpr std::string_view open = "List<";
  if (name.size() > open.size() + 1 && name.substr(0, open.size()) == open && name.back() == '>') {
    element = name.substr(open.size(), name.size() - open.size() - 1);
    return true;
  }
  return false;
}

const ClassEntry& require(std::string_view name) {
  const ClassEntry* e = Protocol::find(name);
  if (!e) throw DecodeTypeNotFoundException("No deserialization found for type " + std::string(name));
  return *e;
}

void redact(Json& v) {
  if (v.is_array()) {
    for (auto& e : v) redact(e);
    return;
  }
  if (!v.is_object()) return;
  const ClassEntry* entry = nullptr;
  if (const Json* tag = classTag(v); tag && tag->is_string()) {
    entry = Protocol::find(tag->get_ref<const std::string&>());
  }
  for (auto& [key, value] : v.items()) {
    bool secret = false;
    if (entry) {
      for (const auto& f : entry->fields) {
        if (f.name == key) {
          secret = f.secret;
          break;
        }
      }
    }
    if (secret && !value.is_null()) {
      value = kRedacted;
    } else {
      redact(value);
    }
  }
}

}  // namespace

const ClassEntry* Protocol::find(std::string_view name) {
  auto all = allClasses();
  auto it = std::lower_bound(all.begin(), all.end(), name,
                             [](const ClassEntry& e, std::string_view n) { return e.name < n; });
  return (it != all.end() && it->name == name) ? &*it : nullptr;
}

void Protocol::checkForeignTag(const Json& value, std::string_view expected) {
  const Json* tag = classTag(value);
  if (!tag || !tag->is_string()) return;
  const auto& name = tag->get_ref<const std::string&>();
  if (name == expected) return;
  const ClassEntry* other = find(name);
  // An unknown tag ("No deserialization found for type named ...") falls back to the
  // expected class.
  if (!other) return;
  other->roundTrip(value);
  throw TypeError("Expected " + std::string(expected) + " but got " + name);
}

Json Protocol::roundTrip(std::string_view name, const Json& value) {
  std::string_view element;
  if (parseListName(name, element)) {
    if (!value.is_array()) wire::throwTypeError("List", &value, {});
    Json out = Json::array();
    for (const auto& e : value) out.push_back(roundTrip(element, e));
    return out;
  }
  if (name == "int") return wire::readInt(&value);
  if (name == "String") return wire::readText(&value);
  const ClassEntry& entry = require(name);
  if (entry.kind != ClassKind::enumeration) {
    if (!value.is_object()) wire::throwTypeError(entry.name, &value, {});
    checkForeignTag(value, entry.name);
  }
  return entry.roundTrip(value);
}

std::string Protocol::textForm(std::string_view name, const Json& value) {
  const ClassEntry& entry = require(name);
  if (!entry.textForm) throw TypeError(std::string(name) + " has no text form");
  if (entry.kind != ClassKind::enumeration) {
    if (!value.is_object()) wire::throwTypeError(entry.name, &value, {});
    checkForeignTag(value, entry.name);
  }
  return entry.textForm(value);
}

void Protocol::raise(std::string_view name, const Json& value) {
  const ClassEntry& entry = require(name);
  if (entry.kind != ClassKind::error) throw TypeError(std::string(name) + " is not an error record");
  if (!value.is_object()) wire::throwTypeError(entry.name, &value, {});
  entry.raise(value);
  throw TypeError("unreachable");  // raise() always throws
}

std::string Protocol::debugText(const Json& value) {
  Json copy = value;
  redact(copy);
  return dumpJson(copy);
}

const char* ProtocolException::what() const noexcept {
  try {
    what_ = toString();
  } catch (...) {
    return "ProtocolException";
  }
  return what_.c_str();
}

}  // namespace kiv::proto
