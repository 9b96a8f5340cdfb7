/*
 * Implements the run-time half of the registry: JSON is decoded by types and classes given by
 * name, and the result is written back as JSON. decodeAs and byNameDyn call each other: the first
 * checks an object's tag before reading it as the expected type, the second resolves a name in the
 * class table, then as a module name, then as a primitive. roundTrip enters through a parsed type
 * text, deserializeByClassName through a wrapper object, and the header's templates through
 * decodeByName. textForm and raise run checkAs before the class's own functions. debugText works
 * apart from decoding, on a redacted copy.
 */
#include "protocol/protocol.h"

#include <algorithm>
#include <cctype>
#include <memory>

#include "protocol/protocol_exception.h"
#include "util/redact.h"

namespace kiv::proto {

namespace {

constexpr std::string_view kClassKey = "__className__";

// Primitive names of the base decoder, "null" aside.
constexpr std::string_view kPrimitiveNames[] = {
    "int",       "double", "String", "bool",   "DateTime",   "ByteData",     "Duration",
    "UuidValue", "Uri",    "BigInt", "Vector", "HalfVector", "SparseVector", "Bit"};

bool isPrimitiveName(std::string_view name) {
  return std::find(std::begin(kPrimitiveNames), std::end(kPrimitiveNames), name) !=
         std::end(kPrimitiveNames);
}

std::string unknownName(std::string_view name) {
  return "No deserialization found for type named " + std::string(name);
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The base decoder of the primitive types without a wire class of their own.
Json readUuid(const Json& v) {
  std::string s = wire::readText(&v);
  static constexpr int kGroups[] = {8, 4, 4, 4, 12};
  std::size_t pos = 0;
  // The length test comes first and keeps the indexes in range: 32 digits in five groups plus 4
  // dashes make 36. Once `ok` is false, no further character is read.
  bool ok = s.size() == 36;
  for (int g = 0; ok && g < 5; ++g) {
    for (int k = 0; k < kGroups[g]; ++k, ++pos) ok = ok && isHex(s[pos]);
    if (g < 4) ok = ok && s[pos++] == '-';
  }
  if (!ok) throw FormatError("The provided UUID is invalid: " + s);
  std::transform(s.begin(), s.end(), s.begin(),
                 [](char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

Json readUri(const Json& v) {
  std::string s = wire::readText(&v);
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c <= 0x20 || c == 0x7f) throw FormatError("Invalid character in URI: " + s);
    // Escapes are checked, not decoded. In "a%2" the sign is at 1 and 1 + 2 equals the size 3, so
    // the bounds test refuses it before s[i + 2] is read.
    if (c == '%' && (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2]))) {
      throw FormatError("Invalid URL encoding in URI: " + s);
    }
  }
  return s;
}

Json readBigInt(const Json& v) {
  std::string s = wire::readText(&v);
  std::string_view digits = s;
  // One sign may stand before the digits or the 0x prefix, so "-0x1F" passes, while "+" and "0x"
  // leave no digits and fail. The text is returned as it came, sign and prefix included.
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
  bool hex = startsWith(digits, "0x") || startsWith(digits, "0X");
  if (hex) digits.remove_prefix(2);
  bool ok = !digits.empty() && std::all_of(digits.begin(), digits.end(), [hex](char c) {
    return hex ? isHex(c) : (c >= '0' && c <= '9');
  });
  if (!ok) throw FormatError("Could not parse BigInt: " + s);
  return s;
}

Json readNumberArray(const Json& v, std::string_view name) {
  if (!v.is_array()) wire::throwTypeError(name, &v, {});
  Json out = Json::array();
  for (const auto& e : v) out.push_back(wire::readReal(&e));
  return out;
}

Json readBits(const Json& v) {
  std::string s = wire::readText(&v);
  if (!std::all_of(s.begin(), s.end(), [](char c) { return c == '0' || c == '1'; })) {
    throw FormatError("Invalid bit string: " + s);
  }
  return s;
}

Json readPrimitiveByName(std::string_view name, const Json& v) {
  if (name == "int") return wire::readInt(&v);
  if (name == "double") return wire::readReal(&v);
  if (name == "String") return wire::readText(&v);
  if (name == "bool") return wire::readBool(&v);
  // Timestamps and bytes are read and written again, so what comes back is the writer's form
  // rather than the input text.
  if (name == "DateTime") return wire::writeTimestamp(wire::readTimestamp(&v));
  if (name == "ByteData") return wire::writeBytes(wire::readBytes(&v));
  if (name == "Duration") {
    if (!v.is_number_integer()) wire::throwTypeError("Duration", &v, {});
    return wire::readInt(&v);
  }
  if (name == "UuidValue") return readUuid(v);
  if (name == "Uri") return readUri(v);
  if (name == "BigInt") return readBigInt(v);
  if (name == "Vector" || name == "HalfVector" || name == "SparseVector")
    return readNumberArray(v, name);
  if (name == "Bit") return readBits(v);
  // Reached only when a name is in kPrimitiveNames but has no branch here; the two must grow
  // together.
  throw DecodeTypeNotFoundException("No deserialization found for type " + std::string(name));
}

// An expected type named at run time.
struct TypeDesc {
  enum class Kind { wireClass, primitive, list, map } kind;
  bool nullable = false;
  const ClassEntry* entry = nullptr;
  std::string primitive;
  // Element type of a list or value type of a map; null for the other kinds.
  std::unique_ptr<TypeDesc> element;
  std::string text;
};

std::unique_ptr<TypeDesc> parseType(std::string_view text) {
  text = trim(text);
  auto d = std::make_unique<TypeDesc>();
  d->text = std::string(text);
  if (!text.empty() && text.back() == '?') {
    d->nullable = true;
    text.remove_suffix(1);
  }
  if (startsWith(text, "List<") && text.size() > 6 && text.back() == '>') {
    d->kind = TypeDesc::Kind::list;
    // "List<int?>" has 10 characters: 5 of prefix and 1 closing bracket leave substr(5, 4),
    // "int?".
    d->element = parseType(text.substr(5, text.size() - 6));
    return d->element ? std::move(d) : nullptr;
  }
  if (startsWith(text, "Map<") && text.size() > 5 && text.back() == '>') {
    std::string_view inner = text.substr(4, text.size() - 5);
    auto comma = inner.find(',');
    if (comma == std::string_view::npos || trim(inner.substr(0, comma)) != "String") return nullptr;
    d->kind = TypeDesc::Kind::map;
    d->element = parseType(inner.substr(comma + 1));
    return d->element ? std::move(d) : nullptr;
  }
  if (isPrimitiveName(text)) {
    d->kind = TypeDesc::Kind::primitive;
    d->primitive = std::string(text);
    return d;
  }
  if (const ClassEntry* e = Protocol::find(text)) {
    d->kind = TypeDesc::Kind::wireClass;
    d->entry = e;
    return d;
  }
  return nullptr;
}

Json decodeAs(const TypeDesc& type, const Json& value);
Decoded byNameDyn(std::string_view name, const Json& value);

// Whether a value decoded by `name` is of `type`.
bool accepts(const TypeDesc& type, std::string_view name) {
  // "null" is settled before the kind, so a nullable list or map accepts it although collections
  // match no other name.
  if (name == "null") return type.nullable;
  if (type.kind == TypeDesc::Kind::wireClass) return type.entry->name == name;
  if (type.kind == TypeDesc::Kind::primitive) return type.primitive == name;
  return false;
}

std::optional<std::string_view> ownName(const TypeDesc& type) {
  // A nullable type has no own name, which sends even a matching tag through byTagDyn, where the
  // nullable wrapper is dropped.
  if (type.kind == TypeDesc::Kind::wireClass && !type.nullable) return type.entry->name;
  return std::nullopt;
}

Json byTagDyn(const TypeDesc& type, const std::string& name, const Json& value) {
  if (accepts(type, name)) {
    if (name == "null") return nullptr;
    if (type.kind == TypeDesc::Kind::wireClass) {
      // The non-nullable form has the tag as its own name, so decodeAs goes straight to the
      // class's reader instead of coming back here.
      TypeDesc plain{TypeDesc::Kind::wireClass,    false, type.entry, {}, nullptr,
                     std::string(type.entry->name)};
      return decodeAs(plain, value);
    }
    wire::throwTypeError(type.text, &value, {});
  }
  // The result is dropped; the call is made for its exceptions. A FormatError lets decodeAs fall
  // back to the expected type, whereas a successful decode means a valid value of the wrong class,
  // hence the TypeError.
  byNameDyn(name, value);
  throw TypeError("Expected " + type.text + " but got " + name);
}

// Dynamic twin of Protocol::deserialize<T>.
Json decodeAs(const TypeDesc& type, const Json& value) {
  // The tag check comes before the null and shape checks. Only a FormatError falls through to the
  // expected type; a TypeError from a wrong class or a non-string tag reaches the caller.
  if (const std::string* tag = Protocol::getClassNameFromObjectJson(value)) {
    auto own = ownName(type);
    if (!own || *own != *tag) {
      try {
        return byTagDyn(type, *tag, value);
      } catch (const FormatError&) {
        // An unknown or unreadable tag: decode by the expected type.
      }
    }
  }
  if (type.nullable && value.is_null()) return nullptr;
  switch (type.kind) {
    case TypeDesc::Kind::wireClass:
      if (type.entry->kind != ClassKind::enumeration && !value.is_object()) {
        wire::throwTypeError(type.entry->name, &value, {});
      }
      return type.entry->roundTrip(value);
    case TypeDesc::Kind::primitive:
      return readPrimitiveByName(type.primitive, value);
    case TypeDesc::Kind::list: {
      if (!value.is_array()) wire::throwTypeError(type.text, &value, {});
      Json out = Json::array();
      // Elements go back through decodeAs, so each one gets its own tag check and may be null if
      // the element type allows it.
      for (const auto& e : value) out.push_back(decodeAs(*type.element, e));
      return out;
    }
    case TypeDesc::Kind::map: {
      if (!value.is_object()) wire::throwTypeError(type.text, &value, {});
      Json out = Json::object();
      for (const auto& [k, v] : value.items()) out[k] = decodeAs(*type.element, v);
      return out;
    }
  }
  return nullptr;
}

// The base by-name decoder: "null", the primitive names, else a FormatError.
Decoded baseByName(std::string_view name, const Json& data) {
  if (name == "null") return Decoded("null", nullptr, nullptr);
  if (isPrimitiveName(name)) {
    TypeDesc prim{TypeDesc::Kind::primitive, false,   nullptr,
                  std::string(name),         nullptr, std::string(name)};
    return Decoded(std::string(name), decodeAs(prim, data), nullptr);
  }
  throw FormatError(unknownName(name));
}

// The authentication modules define no classes this application decodes; their by-name
// decoders fall back to the base decoder.
Decoded moduleByName(std::string_view name, const Json& data) {
  return baseByName(name, data);
}

Decoded byNameDyn(std::string_view name, const Json& value) {
  // The table is searched with the full name first; a prefix is cut only when that fails. What
  // follows the prefix can be a primitive or "null" only: "kiv_auth_core.int" decodes as int, but
  // a table class behind a prefix is a FormatError.
  if (const ClassEntry* entry = Protocol::find(name)) {
    TypeDesc cls{TypeDesc::Kind::wireClass, false, entry, {}, nullptr, std::string(entry->name)};
    return Decoded(std::string(entry->name), decodeAs(cls, value), entry);
  }
  if (startsWith(name, kIdpModulePrefix))
    return moduleByName(name.substr(kIdpModulePrefix.size()), value);
  if (startsWith(name, kCoreModulePrefix))
    return moduleByName(name.substr(kCoreModulePrefix.size()), value);
  return baseByName(name, value);
}

}  // namespace

void Protocol::throwWrongClass(std::string_view expected, std::string_view got) {
  throw TypeError("Expected " + std::string(expected) + " but got " + std::string(got));
}

Decoded Protocol::decodeByName(std::string_view name, const Json& value) {
  return byNameDyn(name, value);
}

const ClassEntry* Protocol::find(std::string_view name) {
  auto all = allClasses();
  // Binary search, so allClasses must stay sorted by name. lower_bound gives the first entry not
  // below `name`, which for an unknown name is a neighbour or the end; hence the second test.
  auto it = std::lower_bound(all.begin(), all.end(), name,
                             [](const ClassEntry& e, std::string_view n) { return e.name < n; });
  return (it != all.end() && it->name == name) ? &*it : nullptr;
}

const std::string* Protocol::getClassNameFromObjectJson(const Json& value) {
  if (!value.is_object()) return nullptr;
  const auto& obj = value.get_ref<const Json::object_t&>();
  const Json* tag = nullptr;
  // Writers put the tag first; look there before scanning.
  if (!obj.empty() && obj.front().first == kClassKey) {
    tag = &obj.front().second;
  } else {
    auto it = value.find(kClassKey);
    if (it != value.end()) tag = &*it;
  }
  if (tag == nullptr) return nullptr;
  // Present means a string; a null tag is as wrong as a number.
  if (!tag->is_string()) wire::throwTypeError("String", tag, kClassKey);
  return &tag->get_ref<const std::string&>();
}

Decoded Protocol::deserializeByClassName(Json& wrapped) {
  if (!wrapped.is_object()) wire::throwTypeError("Map", &wrapped, {});
  static const Json kNull;
  auto dataIt = wrapped.find("data");
  const Json& data = dataIt == wrapped.end() ? kNull : *dataIt;
  auto nameIt = wrapped.find("className");
  if (nameIt == wrapped.end() || !nameIt->is_string()) {
    // A missing and a null class name are both reported as "null"; another non-string value is
    // reported by its JSON text.
    bool missing = nameIt == wrapped.end() || nameIt->is_null();
    throw FormatError(unknownName(missing ? std::string("null") : dumpJson(*nameIt)));
  }
  std::string name = nameIt->get<std::string>();
  if (const ClassEntry* entry = find(name)) {
    TypeDesc cls{TypeDesc::Kind::wireClass, false, entry, {}, nullptr, std::string(entry->name)};
    return Decoded(name, decodeAs(cls, data), entry);
  }
  for (auto prefix : {kIdpModulePrefix, kCoreModulePrefix}) {
    if (startsWith(name, prefix)) {
      // The short name is stored before decoding, so the caller's object is changed even when
      // decoding then fails. With "kiv_auth_idp.String", className becomes "String" and `data` is
      // read as text.
      std::string rest = name.substr(prefix.size());
      *nameIt = rest;
      return moduleByName(rest, data);
    }
  }
  return baseByName(name, data);
}

std::optional<std::string> Protocol::getClassNameForObject(const Json& value) {
  if (value.is_null()) return "null";
  if (value.is_boolean()) return "bool";
  if (value.is_number_integer()) return "int";
  if (value.is_number_float()) return "double";
  if (value.is_string()) return "String";
  if (value.is_object()) {
    auto it = value.find(kClassKey);
    // Unlike in getClassNameFromObjectJson, a tag that is no string does not throw here; the
    // object just has no name.
    if (it != value.end() && it->is_string()) {
      std::string name = it->get<std::string>();
      auto pos = name.find(kOwnPackagePrefix);
      if (pos != std::string::npos) name.erase(pos, kOwnPackagePrefix.size());
      return name;
    }
  }
  return std::nullopt;
}

void Decoded::raise() const {
  if (!isException()) throw TypeError("Expected an error record but got " + name_);
  entry_->raise(value_);
  throw TypeError("unreachable");  // raise() always throws
}

std::exception_ptr Decoded::exception() const {
  if (!isException()) return nullptr;
  try {
    // Throwing and catching keeps the concrete class in the exception_ptr. A failure while
    // decoding again would be captured in its place.
    entry_->raise(value_);
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

Json Protocol::roundTrip(std::string_view type, const Json& value) {
  auto desc = parseType(type);
  if (!desc)
    throw DecodeTypeNotFoundException("No deserialization found for type " + std::string(type));
  return decodeAs(*desc, value);
}

namespace {

const ClassEntry& requireClass(std::string_view name) {
  const ClassEntry* e = Protocol::find(name);
  if (!e)
    throw DecodeTypeNotFoundException("No deserialization found for type " + std::string(name));
  return *e;
}

// Tag check and shape check before a class's own reader runs.
void checkAs(const ClassEntry& entry, const Json& value) {
  // Decoding here is only a test, and its result is discarded. A tag naming another known class or
  // primitive ends in a TypeError; an unknown or unreadable one is ignored, as in decodeAs.
  TypeDesc cls{TypeDesc::Kind::wireClass, false, &entry, {}, nullptr, std::string(entry.name)};
  if (const std::string* tag = Protocol::getClassNameFromObjectJson(value);
      tag && *tag != entry.name) {
    try {
      byTagDyn(cls, *tag, value);
    } catch (const FormatError&) {
    }
  }
  if (entry.kind != ClassKind::enumeration && !value.is_object())
    wire::throwTypeError(entry.name, &value, {});
}

}  // namespace

std::string Protocol::textForm(std::string_view name, const Json& value) {
  const ClassEntry& entry = requireClass(name);
  if (!entry.textForm) throw TypeError(std::string(name) + " has no text form");
  checkAs(entry, value);
  return entry.textForm(value);
}

void Protocol::raise(std::string_view name, const Json& value) {
  const ClassEntry& entry = requireClass(name);
  if (entry.kind != ClassKind::error)
    throw TypeError(std::string(name) + " is not an error record");
  checkAs(entry, value);
  entry.raise(value);
  throw TypeError("unreachable");  // raise() always throws
}

namespace {

void redact(Json& v) {
  if (v.is_array()) {
    for (auto& e : v) redact(e);
    return;
  }
  if (!v.is_object()) return;
  const ClassEntry* entry = nullptr;
  // A tag that is no string must not stop a log line: the object then counts as untagged and is
  // judged by its keys, as is one with an unknown tag.
  try {
    if (const std::string* tag = Protocol::getClassNameFromObjectJson(v))
      entry = Protocol::find(*tag);
  } catch (const TypeError&) {
  }
  for (auto& [key, value] : v.items()) {
    // A known record says itself which fields are credentials (an error's `code` is a reason
    // code, not a sign-in code); untagged objects such as call arguments go by key name.
    bool secret = false;
    if (entry) {
      for (const auto& f : entry->fields) {
        if (f.name == key) {
          secret = f.secret;
          break;
        }
      }
    } else {
      secret = isSecretKey(key);
    }
    // A secret value is replaced whole, with nothing below it visited. A null stays visible, which
    // shows that the field was empty. Other values are descended into, where nested records are
    // judged by their own tag.
    if (secret && !value.is_null()) {
      value = kRedacted;
    } else {
      redact(value);
    }
  }
}

}  // namespace

std::string Protocol::debugText(const Json& value) {
  // redact edits in place, so it gets a copy and the caller's value keeps its credentials.
  Json copy = value;
  redact(copy);
  return dumpJson(copy);
}

const char* ProtocolException::what() const noexcept {
  // The text is built anew on each call and kept in what_, so a returned pointer holds only until
  // the next call. Building it can throw, and an exception leaving a noexcept function ends the
  // program, hence the fixed text as a fallback.
  try {
    // Error records carry no credential fields (the schema rejects a secret field in a text
    // form), so the text form is logged as it is.
    what_ = toString();
  } catch (...) {
    return "ProtocolException";
  }
  return what_.c_str();
}

}  // namespace kiv::proto
