/*
 * Turns the text frames of the method-stream connection into checked StreamMessage values.
 * parseStreamFrame parses the JSON, resolves the message type and then reads the members that type
 * needs from the nested data object through small member readers. Wrapped records and exceptions
 * go on to the protocol registry, which decodes them by class name. Failures of the JSON parser,
 * the registry and the member checks leave as BadStreamFrame, so a caller has one type to catch.
 */
#include "client/stream_frame.h"

#include <cctype>

namespace kiv::rpc {

using proto::Json;

namespace {

// Indexed by the enumerator's value, so the order must match StreamOpenResult; a new result needs
// an entry at the same position here and a larger array size.
constexpr std::array<std::string_view, 5> kOpenResultNames = {
    "success", "endpointNotFound", "authenticationFailed", "authorizationDeclined",
    "invalidArguments"};

}  // namespace

std::string_view streamOpenResultName(StreamOpenResult r) {
  return kOpenResultNames[static_cast<std::size_t>(r)];
}

std::optional<StreamOpenResult> streamOpenResultFromName(std::string_view name) {
  for (std::size_t i = 0; i < kOpenResultNames.size(); ++i) {
    if (kOpenResultNames[i] == name) return static_cast<StreamOpenResult>(i);
  }
  return std::nullopt;
}

namespace {

bool isHex(char c) {
  // The cast matters: std::isxdigit has undefined behaviour for a negative char, which a byte
  // above 0x7f can be.
  return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// The 8-4-4-4-12 hexadecimal form, either case.
bool isUuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Groups of 8, 4, 4, 4 and 12 digits put the dashes at 8, 13, 18 and 23; the other 32
    // positions must be hex digits.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !isHex(s[i])) return false;
  }
  return true;
}

std::string kindText(StreamMessageType t) {
  return std::string(kStreamMessageTypeNames[static_cast<std::size_t>(t)]);
}

// Returns a reference into `data`, so the caller must copy the text or keep the JSON alive. Some
// callers ignore the result and use the call only as a presence and type check.
const std::string& requireString(const Json& data, const char* name, StreamMessageType t) {
  auto it = data.find(name);
  if (it == data.end() || !it->is_string()) {
    throw BadStreamFrame{"Missing or invalid member \"" + std::string(name) + "\" in " + kindText(t) +
                   " message"};
  }
  return it->get_ref<const std::string&>();
}

std::optional<std::string> optionalString(const Json& data, const char* name, StreamMessageType t) {
  auto it = data.find(name);
  // Absent and null mean the same here, while an empty string is kept as a value.
  if (it == data.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    throw BadStreamFrame{"Invalid member \"" + std::string(name) + "\" in " + kindText(t) + " message"};
  }
  return it->get<std::string>();
}

proto::Decoded decodeWrapped(const Json& data, const char* name, StreamMessageType t) {
  auto it = data.find(name);
  if (it == data.end() || !it->is_object()) {
    throw BadStreamFrame{"Missing or invalid member \"" + std::string(name) + "\" in " + kindText(t) +
                   " message"};
  }
  // Decodes a copy because deserializeByClassName may rewrite the className entry of the object it
  // gets, and `data` is const.
  Json wrapped = *it;
  try {
    return proto::Protocol::deserializeByClassName(wrapped);
  } catch (const std::exception& e) {
    throw BadStreamFrame{"Undecodable \"" + std::string(name) + "\" in " + kindText(t) +
                   " message: " + e.what()};
  }
}

// Reads one frame; BadStreamFrame when it is no valid message.
}  // namespace

StreamMessage parseStreamFrame(std::string_view text) {
  Json json;
  try {
    json = proto::parseJson(text);
  } catch (const std::exception& e) {
    throw BadStreamFrame{std::string("Malformed message: ") + e.what()};
  }
  if (!json.is_object()) throw BadStreamFrame{"Message is not a JSON object"};
  auto typeIt = json.find("type");
  if (typeIt == json.end() || !typeIt->is_string()) throw BadStreamFrame{"Message without a type"};
  const auto& typeName = typeIt->get_ref<const std::string&>();
  StreamMessage msg;
  bool known = false;
  for (std::size_t i = 0; i < kStreamMessageTypeNames.size(); ++i) {
    if (kStreamMessageTypeNames[i] == typeName) {
      msg.type = static_cast<StreamMessageType>(i);
      known = true;
    }
  }
  if (!known) throw BadStreamFrame{"Unknown message type \"" + typeName + "\""};
  // Ping and pong return before `data` is looked at, so they are valid without it and leave the
  // other fields at their defaults.
  if (msg.type == StreamMessageType::ping || msg.type == StreamMessageType::pong) return msg;

  auto dataIt = json.find("data");
  if (dataIt == json.end() || !dataIt->is_object()) {
    throw BadStreamFrame{"Missing or invalid member \"data\" in " + typeName + " message"};
  }
  const Json& data = *dataIt;
  if (msg.type == StreamMessageType::brm) {
    // `req` is only checked; the message returned carries nothing but its type.
    requireString(data, "req", msg.type);
    return msg;
  }
  msg.en = requireString(data, "en", msg.type);
  msg.m = requireString(data, "m", msg.type);
  msg.cid = requireString(data, "cid", msg.type);
  if (!isUuid(msg.cid)) throw BadStreamFrame{"Invalid connection id in " + typeName + " message"};
  switch (msg.type) {
    case StreamMessageType::omsc: {
      requireString(data, "args", msg.type);
      auto is = data.find("is");
      bool ok = is != data.end() && is->is_array();
      if (ok) {
        // An empty array passes. One element that is not a string rejects the whole frame.
        for (const auto& e : *is) ok = ok && e.is_string();
      }
      if (!ok) throw BadStreamFrame{"Missing or invalid member \"is\" in omsc message"};
      optionalString(data, "auth", msg.type);
      break;
    }
    case StreamMessageType::omsr: {
      auto res = streamOpenResultFromName(requireString(data, "res", msg.type));
      if (!res) throw BadStreamFrame{"Unknown open result in omsr message"};
      msg.res = *res;
      break;
    }
    case StreamMessageType::msm:
      msg.p = optionalString(data, "p", msg.type);
      msg.record.emplace(decodeWrapped(data, "o", msg.type));
      break;
    case StreamMessageType::msse: {
      msg.p = optionalString(data, "p", msg.type);
      proto::Decoded ex = decodeWrapped(data, "ex", msg.type);
      // A well-formed record that is no error record gives a null pointer here, which is how msse
      // refuses a payload that msm would accept.
      msg.exception = ex.exception();
      if (!msg.exception) throw BadStreamFrame{"\"ex\" of msse message is no exception record"};
      break;
    }
    case StreamMessageType::cmsc: {
      msg.p = optionalString(data, "p", msg.type);
      const std::string& cr = requireString(data, "cr", msg.type);
      if (cr != "done" && cr != "error") throw BadStreamFrame{"Unknown close reason in cmsc message"};
      msg.closedWithError = cr == "error";
      break;
    }
    default:
      break;
  }
  return msg;
}


}  // namespace kiv::rpc
