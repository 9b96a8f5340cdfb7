// Credentials never reach logged or reported texts.
#include <gtest/gtest.h>

#include "util/redact.h"

namespace kiv {
namespace {

TEST(Redact, ReplacesCredentialsInEveryTextShape) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"authorization: Bearer eyJhbGciOi.J9x-y_z", "authorization: Bearer <redacted>"},
      {"bearer abc123, next", "bearer <redacted>, next"},
      {R"({"email":"a@b.c","password":"hunter2","method":"signIn"})",
       R"({"email":"a@b.c","password":"<redacted>","method":"signIn"})"},
      {R"({"sessionToken" : "s\"x", "code":123456})",
       R"({"sessionToken" : "<redacted>", "code":"<redacted>"})"},
      {R"({"accessToken":null})", R"({"accessToken":"<redacted>"})"},
      {"GET /x?auth=abc&code=77 HTTP", "GET /x?auth=<redacted>&code=<redacted> HTTP"},
      {"EmailAuthException(reason: wrongCode, code: 123456)",
       "EmailAuthException(reason: wrongCode, code: <redacted>)"},
      // Keys that merely contain a secret key's name stay.
      {R"({"errorCode":5,"authorName":"x","codex":"y"})",
       R"({"errorCode":5,"authorName":"x","codex":"y"})"},
      {"no secrets here", "no secrets here"},
      {"Bearer", "Bearer"},
  };
  for (const auto& [in, expected] : cases) {
    EXPECT_EQ(redactSecrets(in), expected) << in;
  }
}

}  // namespace
}  // namespace kiv
