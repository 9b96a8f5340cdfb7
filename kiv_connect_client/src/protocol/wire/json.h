#pragma once
// The JSON value type of the protocol: key order is part of the wire form.
#include <nlohmann/json.hpp>

namespace kiv::proto {

using Json = nlohmann::ordered_json;

// Deepest nesting accepted from the network; deeper input is a parse failure
// rather than a stack overflow.
inline constexpr int kMaxJsonDepth = 128;

// Parses JSON text with the depth limit; throws FormatError on malformed or too deep input.
Json parseJson(std::string_view text);

// Serialises without throwing: invalid UTF-8 in strings is replaced (U+FFFD).
std::string dumpJson(const Json& value);

}  // namespace kiv::proto
