#pragma once
// Keeps credentials out of texts that are logged, reported or shown: session tokens,
// passwords, sign-in codes and bearer values. Request bodies are never logged at all.
#include <string>
#include <string_view>
#include <vector>

namespace kiv {

inline constexpr std::string_view kRedacted = "<redacted>";

// Keys whose values are credentials wherever they appear (compared without regard to case):
// every field the schema marks secret, every parameter the method table marks secret, and the
// stream open command's "auth".
bool isSecretKey(std::string_view key);

// Replaces in free text the token after "Bearer " and the values of secret keys written as
// JSON ("key": value, also inside JSON carried in a JSON string), as query or form text
// (key=value) or as a text form (key: value).
std::string redactSecrets(std::string_view text);

// Replaces every occurrence of the given values in `text`, also in their JSON-escaped,
// doubly JSON-escaped and percent-encoded forms. For texts derived from a reply that may echo
// the request: the caller knows which values it sent. Empty values are ignored.
std::string removeValues(std::string_view text, const std::vector<std::string>& values);

}  // namespace kiv
