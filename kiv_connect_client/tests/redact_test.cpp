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
      // Every credential the schema and the method table name, not just a fixed few.
      {R"({"previousToken":"p1","currentPassword":"c2","newPassword":"n3","pushToken":"t4"})",
       R"({"previousToken":"<redacted>","currentPassword":"<redacted>","newPassword":"<redacted>","pushToken":"<redacted>"})"},
      {R"({"token":"a","secret":"b","credential":"c","fromToken":"page2"})",
       R"({"token":"<redacted>","secret":"<redacted>","credential":"<redacted>","fromToken":"page2"})"},
      // JSON carried in a JSON string, as a server quoting a request does.
      {R"({"req":"{\"auth\":\"Bearer abc\",\"password\":\"p \\\"w\"}"})",
       R"({"req":"{\"auth\":\"<redacted>\",\"password\":\"<redacted>\"}"})"},
      // A bearer value is whatever follows, up to a blank, a quote or a separator.
      {"Bearer ab!c$d%e next", "Bearer <redacted> next"},
      {"no secrets here", "no secrets here"},
      {"Bearer", "Bearer"},
  };
  for (const auto& [in, expected] : cases) {
    EXPECT_EQ(redactSecrets(in), expected) << in;
  }
}

TEST(Redact, RemovesKnownValuesInEveryEscapedForm) {
  const std::vector<std::string> secrets = {"s\"1/x", "p w&d"};
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"raw s\"1/x and p w&d", "raw <redacted> and <redacted>"},
      {R"({"v":"s\"1/x"})", R"({"v":"<redacted>"})"},
      {R"({"outer":"{\"v\":\"s\\\"1/x\"}"})", R"({"outer":"{\"v\":\"<redacted>\"}"})"},
      {"q=p%20w%26d&r=1", "q=<redacted>&r=1"},
      {"nothing known", "nothing known"},
  };
  for (const auto& [in, expected] : cases) {
    EXPECT_EQ(removeValues(in, secrets), expected) << in;
  }
  EXPECT_EQ(removeValues("abc", {""}), "abc");
  // Only whole occurrences: a password "short" is not cut out of a reason code.
  EXPECT_EQ(removeValues("reason: password_too_short; pw=short", {"short"}),
            "reason: password_too_short; pw=<redacted>");
}

}  // namespace
}  // namespace kiv
