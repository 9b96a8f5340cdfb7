#pragma once
// Keeps credentials out of texts that are logged, reported or shown: session tokens,
// passwords, sign-in codes and bearer values. Request bodies are never logged at all.
#include <string>
#include <string_view>

namespace kiv {

inline constexpr std::string_view kRedacted = "<redacted>";

// Keys whose values are credentials wherever they appear: auth, sessionToken, accessToken,
// password, code (compared without regard to case).
bool isSecretKey(std::string_view key);

// Replaces in free text the token after "Bearer " and the values of secret keys written as
// JSON ("key": value), as query or form text (key=value) or as a text form (key: value).
std::string redactSecrets(std::string_view text);

}  // namespace kiv
