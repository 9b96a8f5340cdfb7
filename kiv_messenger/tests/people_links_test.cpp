// The invite, account-link and QR formats as tables, the lenient integers and the caps.
#include <gtest/gtest.h>

#include "contacts/people_links.h"

namespace kiv::messenger {
namespace {

const QString kDomain = QStringLiteral("quorvale.example");

// One row of the table. An empty id or token means that part is missing or unreadable while the
// link itself still parses; none means the parser returns nothing, and the other two are then not
// read.
struct InviteCase {
  const char* url;
  std::optional<std::int64_t> id;
  std::optional<QString> token;
  bool none = false;
};

TEST(InviteLinks, ParseTable) {
  // An unreadable id costs only the id as long as a token remains: u=x&t=abc keeps abc, while u=-3
  // alone leaves nothing. On the domain, the segment after /i/ is the token and further segments
  // are ignored. A u that is present but unreadable is not replaced by invite, so ?u=x&invite=42
  // gives nothing. In queries + is a space and %2B a plus, hence a+b%2Bc becomes "a b+c".
  const InviteCase cases[] = {
      // the program's scheme
      {"quorvale://invite?u=42&t=abc", 42, QStringLiteral("abc")},
      {"quorvale://invite?u=42", 42, std::nullopt},
      {"quorvale://invite?t=", {}, {}, true},
      {"quorvale://invite?u=x&t=abc", std::nullopt, QStringLiteral("abc")},
      {"quorvale://invite?invite=42", {}, {}, true},
      {"QUORVALE://INVITE?u=7", 7, std::nullopt},
      {"quorvale:invite?u=7", 7, std::nullopt},
      {"quorvale:/invite?u=7", 7, std::nullopt},
      {"quorvale://chat?u=7", {}, {}, true},
      {"quorvale://invite?u=7&t=a+b%2Bc", 7, QStringLiteral("a b+c")},
      // web links on the domain
      {"https://quorvale.example/i/tok", std::nullopt, QStringLiteral("tok")},
      {"https://quorvale.example/i/tok?u=42", 42, QStringLiteral("tok")},
      {"https://quorvale.example//i//tok", std::nullopt, QStringLiteral("tok")},
      {"https://quorvale.example/i/tok/more", std::nullopt, QStringLiteral("tok")},
      {"https://quorvale.example/i/a%2Fb%3Fc%23d%20e", std::nullopt, QStringLiteral("a/b?c#d e")},
      {"http://app.quorvale.example/?invite=42", 42, std::nullopt},
      {"https://quorvale.example/i?invite=42", 42, std::nullopt},
      {"https://quorvale.example/?u=x&invite=42", {}, {}, true},
      {"https://notquorvale.example/i/tok", {}, {}, true},  // not a sub-domain: other-host rule
      {"ftp://quorvale.example/i/tok", {}, {}, true},
      // other hosts
      {"https://example.org/?invite=42", {}, {}, true},
      {"https://quorvale-mirror.org/?invite=42", 42, std::nullopt},
      {"https://quorvale-mirror.org/?invite=", {}, {}, true},
      {"https://quorvale-mirror.org/?u=5", {}, {}, true},
      // strict values: ids above 0, tokens up to 128 characters
      {"quorvale://invite?u=0", {}, {}, true},
      {"quorvale://invite?u=-3", {}, {}, true},
      {"quorvale://invite?u=-3&t=abc", std::nullopt, QStringLiteral("abc")},
      {"quorvale://invite?u=99999999999999999999", {}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto parsed = InviteLink::tryParse(QUrl(QString::fromUtf8(c.url)), kDomain);
    if (c.none) {
      EXPECT_FALSE(parsed.has_value());
      continue;
    }
    // Stops the whole test, because the lines below dereference the result, which is undefined for
    // an empty optional.
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->inviterId, c.id);
    EXPECT_EQ(parsed->trustToken, c.token);
  }
}

TEST(InviteLinks, TokenLengthAndLinkCap) {
  // Exactly at the limit and one past it, so an off-by-one in the comparison fails one of the two
  // checks.
  const QString t128(128, QLatin1Char('a'));
  const QString t129(129, QLatin1Char('a'));
  EXPECT_TRUE(InviteLink::tryParse(QUrl(QStringLiteral("quorvale://invite?t=") + t128), kDomain));
  // The id is valid by itself, yet the overlong token refuses the whole link. This differs from a
  // bad id beside a good token, which loses only the id.
  EXPECT_FALSE(InviteLink::tryParse(QUrl(QStringLiteral("quorvale://invite?u=5&t=") + t129), kDomain));
  // The filler alone is as long as the cap, so with the text before it the link is over. Its u=5
  // is valid, which leaves length as the reason for the refusal.
  const QString padding(kMaxLinkLength, QLatin1Char('p'));
  EXPECT_FALSE(InviteLink::tryParse(QUrl(QStringLiteral("quorvale://invite?u=5&x=") + padding), kDomain));
}

TEST(InviteLinks, InviteUrlRoundTripsAwkwardTokens) {
  // What AppConfig::inviteUrl writes: the token percent-encoded as one path segment.
  const QString token = QStringLiteral("a/b?c#d e");
  // The token becomes a%2Fb%3Fc%23d%20e. Left raw, the slash would end the segment, the question
  // mark would start the query and the hash the fragment. The parser must split the path before it
  // decodes, or the %2F would cut the token at "a".
  const QString url = QStringLiteral("https://quorvale.example/i/") +
                      QString::fromLatin1(QUrl::toPercentEncoding(token)) + QStringLiteral("?u=9");
  const auto parsed = InviteLink::tryParse(QUrl(url), kDomain);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->trustToken, token);
  EXPECT_EQ(parsed->inviterId, 9);
}

TEST(IdentityLinks, ParseTable) {
  const QString c128(128, QLatin1Char('c'));
  const QString c129(129, QLatin1Char('c'));
  const std::pair<QString, std::optional<QString>> cases[] = {
      {QStringLiteral("quorvale://link?c=%20%20CODE-1%20"), QStringLiteral("CODE-1")},
      {QStringLiteral("quorvale://link?link=CODE-2"), QStringLiteral("CODE-2")},
      {QStringLiteral("quorvale:link?c=X"), QStringLiteral("X")},
      {QStringLiteral("quorvale://link?c="), std::nullopt},
      {QStringLiteral("quorvale://link?c=%20%20"), std::nullopt},
      {QStringLiteral("quorvale://invite?c=X"), std::nullopt},
      {QStringLiteral("quorvale://link?c=") + c128, c128},
      {QStringLiteral("quorvale://link?c=") + c129, std::nullopt},
      {QStringLiteral("https://app.quorvale.example/?link=W"), QStringLiteral("W")},
      {QStringLiteral("https://quorvale.example/i/tok?link=W"), QStringLiteral("W")},
      {QStringLiteral("http://localhost:8080/?link=L"), QStringLiteral("L")},
      {QStringLiteral("http://127.0.0.1/?link=L"), QStringLiteral("L")},
      {QStringLiteral("https://localhost/?link=L"), std::nullopt},
      {QStringLiteral("https://example.org/?link=L"), std::nullopt},
  };
  for (const auto& [url, code] : cases) {
    SCOPED_TRACE(url.toStdString());
    const auto parsed = IdentityLinkRequest::tryParse(QUrl(url));
    // Presence is compared first and stops the test on a mismatch, since the code is read from the
    // result below.
    ASSERT_EQ(parsed.has_value(), code.has_value());
    if (code) {
      EXPECT_EQ(parsed->code, *code);
    }
  }
}

TEST(QrPayload, DecodeTable) {
  // Stricter than the invite links: an id is required, so u=x&t=abc yields nothing although its
  // token is fine, and a web link is refused even with a valid u. Space around the text is
  // ignored, an empty t counts as no token, and the id may be hexadecimal, as in 0x2A for 42.
  const std::pair<const char*, std::optional<QrInvitePayload>> cases[] = {
      {"  quorvale://invite?u=5&t=a%20b  ", QrInvitePayload{5, QStringLiteral("a b")}},
      {"quorvale://invite?u=5&t=", QrInvitePayload{5, std::nullopt}},
      {"quorvale:invite?u=0x2A", QrInvitePayload{42, std::nullopt}},
      {"quorvale://invite?t=abc", std::nullopt},
      {"quorvale://invite?u=x&t=abc", std::nullopt},
      {"https://quorvale.example/i/tok?u=5", std::nullopt},
      {"quorvale://link?u=5", std::nullopt},
      {"not a uri at all", std::nullopt},
      {"   ", std::nullopt},
      {"quorvale://invite?u=5&t=%zz", std::nullopt},  // a malformed escape is no URI
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    // Compares whole optionals, so an expected nullopt matches only an absent result.
    EXPECT_EQ(QrInvitePayload::tryDecode(QString::fromUtf8(text)), expected);
  }
}

TEST(QrPayload, EncodeWritesFormEncodingAndRoundTrips) {
  // Holds the characters that would break the query if written raw: & would end the token early,
  // and the space must come out as +.
  const QrInvitePayload p{5, QStringLiteral("a b&c=d/é")};
  const QString text = p.encode();
  // The expected prefix stops before the é; the round trip below covers that character.
  EXPECT_TRUE(text.startsWith(QStringLiteral("quorvale://invite?u=5&t=a+b%26c%3Dd%2F")));
  EXPECT_EQ(QrInvitePayload::tryDecode(text), p);
  // An empty token is written exactly like a missing one, with no t at all. Decoding therefore
  // gives nullopt back and not an empty string.
  EXPECT_EQ((QrInvitePayload{7, QString()}).encode(), QStringLiteral("quorvale://invite?u=7"));
  EXPECT_EQ((QrInvitePayload{7, std::nullopt}).encode(), QStringLiteral("quorvale://invite?u=7"));
}

TEST(LinkIntegers, LenientButNeverOctal) {
  // A leading zero has no meaning, so 010 is 10. The sign comes before the 0x prefix, as in -0x10
  // for -16, and space is allowed around the number but not within it. INT64_MIN needs care: its
  // magnitude is one above INT64_MAX, so reading the digits into a signed value and negating
  // afterwards would overflow. 0x8000000000000000 is 2^63 and is refused instead of wrapping to a
  // negative number.
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"42", 42},
      {"010", 10},
      {"0x2A", 42},
      {"0X2a", 42},
      {" +7 ", 7},
      {"-7", -7},
      {"-0x10", -16},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"0x8000000000000000", std::nullopt},
      {"", std::nullopt},
      {"0x", std::nullopt},
      {"+", std::nullopt},
      {"1 2", std::nullopt},
      {"12a", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parseLinkInteger(QString::fromUtf8(text)), expected);
  }
}

}  // namespace
}  // namespace kiv::messenger
