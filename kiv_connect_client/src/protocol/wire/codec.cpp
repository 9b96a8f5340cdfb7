/*
 * Parses and serialises JSON text, and converts single JSON values to and from the protocol's
 * typed values. Text goes through a nesting scan before the parser sees it, and parser errors
 * leave as FormatError. The readers treat an absent value like a null one and throw when the kind
 * does not fit. Timestamps and bytes are written as strings, bytes being Base64 inside a
 * decode('...', 'base64') wrapper. No function keeps state between calls.
 */
#include "protocol/wire/codec.h"

#include <cmath>
#include <cstdio>
#include <limits>

namespace kiv::proto {

namespace {

constexpr std::string_view kBytesPrefix = "decode('";
constexpr std::string_view kBytesSuffix = "', 'base64')";
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverse of kAlphabet: letters map to 0..51, digits to 52..61. '=' gives -1 like any foreign
// character, so padding has to be handled before the lookup.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string fieldSuffix(std::string_view field) {
  // An empty name adds nothing, so callers can append the result unconditionally.
  if (field.empty()) return {};
  return " in field \"" + std::string(field) + "\"";
}

// Whether arrays and objects in `text` nest more than `limit` deep, counted outside strings.
// One pass over the bytes, much cheaper than a parser callback that sees every value and key.
bool nestsDeeperThan(std::string_view text, int limit) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // With a limit of 128, the 128th open bracket passes and the 129th ends the scan.
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      // Bracket kinds are not matched and depth may drop below zero; text with a stray closer is
      // left for the parser to reject.
      --depth;
    }
  }
  return false;
}

}  // namespace

Json parseJson(std::string_view text) {
  if (nestsDeeperThan(text, kMaxJsonDepth)) {
    throw FormatError("Malformed JSON: nesting deeper than " + std::to_string(kMaxJsonDepth));
  }
  Json out;
  try {
    out = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/true);
  } catch (const Json::exception& e) {
    // The parser quotes the text it read last, which may be half of a token or secret of the
    // reply: keep only where and why it stopped.
    std::string why = e.what();
    // Cuts from the marker to the end; a message without the marker is kept whole.
    if (const auto quoted = why.find("; last read:"); quoted != std::string::npos) why.erase(quoted);
    throw FormatError("Malformed JSON: " + why);
  }
  return out;
}

std::string dumpJson(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace wire {

std::string_view kindName(const Json* v) {
  if (v == nullptr || v->is_null()) return "Null";
  if (v->is_boolean()) return "bool";
  if (v->is_number_integer()) return "int";
  if (v->is_number_float()) return "double";
  if (v->is_string()) return "String";
  if (v->is_array()) return "List";
  if (v->is_object()) return "Map";
  return "Binary";
}

void throwUnknownEnumValue(std::string_view text, std::string_view enumName) {
  throw InvalidArgumentError("Value \"" + std::string(text) + "\" cannot be converted to \"" +
                             std::string(enumName) + "\"");
}

void throwTypeError(std::string_view expected, const Json* value, std::string_view field) {
  throw TypeError("Expected " + std::string(expected) + " but got " + std::string(kindName(value)) +
                  fieldSuffix(field));
}

std::int64_t readInt(const Json* v, std::string_view field) {
  if (v != nullptr) {
    // The parser stores 7 as unsigned and -7 as signed, and is_number_integer() holds for both.
    // Only the unsigned branch needs a bound: 9223372036854775807 passes, one more throws instead
    // of turning negative.
    if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
    if (v->is_number_unsigned()) {
      auto u = v->get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int64_t>(u);
      }
      throw TypeError("Integer " + std::to_string(u) + " does not fit in 64 bits" + fieldSuffix(field));
    }
  }
  throwTypeError("int", v, field);
}

double readReal(const Json* v, std::string_view field) {
  // is_number() includes integers, so a JSON 3 reads as 3.0.
  if (v != nullptr && v->is_number()) return v->get<double>();
  throwTypeError("double", v, field);
}

std::string readText(const Json* v, std::string_view field) {
  if (v != nullptr && v->is_string()) return v->get<std::string>();
  throwTypeError("String", v, field);
}

// Takes true, false and the integers 0 and 1. Other input, null and 1.0 included, throws
// DecodeTypeNotFoundException rather than TypeError, and the message carries no field name.
bool readBool(const Json* v, std::string_view /*field*/) {
  if (v != nullptr) {
    if (v->is_boolean()) return v->get<bool>();
    if (v->is_number_integer()) {
      if (v->is_number_unsigned()) {
        auto u = v->get<std::uint64_t>();
        if (u == 0 || u == 1) return u == 1;
        throw DecodeTypeNotFoundException("Expected int to be 0 or 1, but got " + std::to_string(u));
      }
      auto i = v->get<std::int64_t>();
      if (i == 0 || i == 1) return i == 1;
      throw DecodeTypeNotFoundException("Expected int to be 0 or 1, but got " + std::to_string(i));
    }
  }
  throw DecodeTypeNotFoundException("No deserialization found for type " +
                                    std::string(kindName(v)));
}

Timestamp readTimestamp(const Json* v, std::string_view field) {
  if (v != nullptr) {
    if (v->is_string()) return Timestamp::parse(v->get_ref<const std::string&>());
    if (v->is_number_integer()) {
      // Compared while still unsigned: converted to int64 first, 18446744073709551615 would become
      // -1 and pass as a time just before 1970.
      if (v->is_number_unsigned() &&
          v->get<std::uint64_t>() > static_cast<std::uint64_t>(Timestamp::kMaxMillis)) {
        throw RangeError("Timestamp " + std::to_string(v->get<std::uint64_t>()) + " ms is out of range");
      }
      return Timestamp::fromMillisUtc(v->get<std::int64_t>());
    }
  }
  throwTypeError("DateTime", v, field);
}

Bytes readBytes(const Json* v, std::string_view field) {
  if (v == nullptr || !v->is_string()) throwTypeError("ByteData", v, field);
  const auto& s = v->get_ref<const std::string&>();
  // The wrapper takes 8 + 12 characters, so a 20-character text has an empty payload. Anything
  // shorter would make the unsigned subtraction below wrap.
  if (s.size() < kBytesPrefix.size() + kBytesSuffix.size()) {
    throw RangeError("Bytes text is too short: " + std::to_string(s.size()) + " characters");
  }
  return base64Decode(std::string_view(s).substr(
      kBytesPrefix.size(), s.size() - kBytesPrefix.size() - kBytesSuffix.size()));
}

Json writeTimestamp(const Timestamp& t) { return t.toIso8601(); }

Json writeBytes(const Bytes& b) {
  std::string s(kBytesPrefix);
  s += base64Encode(b);
  s += kBytesSuffix;
  return s;
}

Json writeReal(double v, std::string_view field) {
  if (!std::isfinite(v)) throw RangeError("Non-finite real cannot be written" + fieldSuffix(field));
  return v;
}

std::string base64Encode(const Bytes& b) {
  std::string out;
  out.reserve((b.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap for empty input.
  for (; i + 2 < b.size(); i += 3) {
    std::uint32_t n = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // One byte left: 77 splits into the 6-bit values 19 and 16, giving "TQ==".
  if (i + 1 == b.size()) {
    std::uint32_t n = b[i] << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == b.size()) {
    std::uint32_t n = (b[i] << 16) | (b[i + 1] << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

Bytes base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) throw FormatError("Invalid Base64 length " + std::to_string(text.size()));
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      // Padding counts only as the third or fourth character of the last group. Elsewhere '='
      // fails the alphabet lookup, and a character after padding, as in "TQ=A", is refused.
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) throw FormatError("Invalid Base64 padding");
      v[k] = base64Value(c);
      if (v[k] < 0) throw FormatError("Invalid Base64 character");
    }
    std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    // Each '=' drops one output byte: "TQ==" has pad 2 and yields just 77.
    if (pad < 2) out.push_back(static_cast<std::uint8_t>((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(n & 0xFF));
  }
  return out;
}

std::string textOf(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  // Whole values keep one decimal, so 3 prints as "3.0". From 1e15 up they take the loop below,
  // which gives "1e+15".
  if (v == std::floor(v) && std::fabs(v) < 1e15) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  // Shortest text that reads back the same.
  for (int prec = 1; prec <= 17; ++prec) {
    char b2[32];
    std::snprintf(b2, sizeof b2, "%.*g", prec, v);
    // 0.25 prints as "0.2" at one digit, which reads back differently, then as "0.25" at two,
    // which is returned.
    if (std::strtod(b2, nullptr) == v) return b2;
  }
  return buf;
}

}  // namespace wire
}  // namespace kiv::proto
