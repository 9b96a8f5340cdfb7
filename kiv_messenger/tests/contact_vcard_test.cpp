// The vCard text and its file name as tables.
#include <gtest/gtest.h>

#include "contacts/contact_vcard.h"

namespace kiv::messenger {
namespace {

proto::ContactCardInfo card(std::optional<std::string> name) {
  proto::ContactCardInfo c;
  c.ownerMessengerUserId = 1;
  c.displayName = std::move(name);
  c.template_ = "classic";
  return c;
}

TEST(ContactVCardText, LinesAndFallbacks) {
  struct Case {
    const char* what;
    proto::ContactCardInfo card;
    QString expected;
  };
  auto full = card("  Anna  ");
  full.jobTitle = "Head, Sales";
  full.company = " ACME ";
  full.phone = "+1 555";
  full.email = "a@x.test";
  full.website = "https://x.test";
  full.about = "line1\r\nline2\nline3\rend";
  auto phoneOnly = card("   ");
  phoneOnly.phone = " +7 900 ";
  auto emailOnly = card(std::nullopt);
  emailOnly.email = "e@x.test";
  emailOnly.company = "   ";
  const Case cases[] = {
      {"nothing", card(std::nullopt),
       QStringLiteral("BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Контакт\r\nEND:VCARD")},
      {"phone as name", phoneOnly,
       QStringLiteral("BEGIN:VCARD\r\nVERSION:3.0\r\nFN:+7 900\r\nTEL;TYPE=CELL:+7 900\r\nEND:VCARD")},
      {"e-mail as name", emailOnly,
       QStringLiteral("BEGIN:VCARD\r\nVERSION:3.0\r\nFN:e@x.test\r\nEMAIL;TYPE=INTERNET:e@x.test\r\nEND:VCARD")},
      {"every field", full,
       QStringLiteral("BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Anna\r\nN:Anna;;;;\r\nTITLE:Head\\, Sales\r\n"
                      "ORG:ACME\r\nTEL;TYPE=CELL:+1 555\r\nEMAIL;TYPE=INTERNET:a@x.test\r\n"
                      "URL:https://x.test\r\nNOTE:line1\\nline2\\nline3\\nend\r\nEND:VCARD")},
      {"name escaped", card("Doe, John; Jr"),
       QStringLiteral("BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Doe\\, John\\; Jr\r\nN:Doe\\, John\\; Jr;;;;\r\nEND:VCARD")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ContactVCard::build(c.card), c.expected);
  }
  const QString longNote = QString(5000, QLatin1Char('n'));
  auto big = card("B");
  big.about = longNote.toStdString();
  EXPECT_TRUE(ContactVCard::build(big).contains(QStringLiteral("NOTE:") + longNote + QStringLiteral("\r\n")));
  EXPECT_FALSE(ContactVCard::bytes(card("X")).startsWith("\xEF\xBB\xBF"));
}

TEST(ContactVCardText, EscapeOrder) {
  const std::pair<QString, QString> cases[] = {
      {QStringLiteral("a\\,b"), QStringLiteral("a\\\\\\,b")},  // backslash first, then comma
      {QStringLiteral("a;b"), QStringLiteral("a\\;b")},
      {QStringLiteral("x\r\ny"), QStringLiteral("x\\ny")},     // CR LF is one break
      {QStringLiteral("x\n\ry"), QStringLiteral("x\\n\\ny")},  // LF CR are two
      {QStringLiteral("a:b"), QStringLiteral("a:b")},
      {QStringLiteral("\\n"), QStringLiteral("\\\\n")},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(ContactVCard::escapeValue(in), out) << in.toStdString();
}

TEST(ContactVCardFileName, Table) {
  const std::pair<std::optional<std::string>, QString> cases[] = {
      {"Anna Maria / Sales", QStringLiteral("Anna_Maria_Sales.vcf")},
      {std::nullopt, QStringLiteral("contact.vcf")},
      {"   ", QStringLiteral("contact.vcf")},
      {"\\/:*?\"<>|", QStringLiteral("_.vcf")},
      {"a\tb\nc", QStringLiteral("a_b_c.vcf")},
      {"a\x01\x02" "b\x7f" "c", QStringLiteral("a_b_c.vcf")},  // control characters like white space
      {"Ёлка", QStringLiteral("Ёлка.vcf")},
      // Bidi overrides and zero-width characters like white space: the name cannot pose as
      // another file type.
      {"Anna\u202Egpj.exe", QStringLiteral("Anna_gpj.exe.vcf")},
      {"a\u200B\u200Fb\uFEFF", QStringLiteral("a_b_.vcf")},
      // The same outside the BMP, judged per character, not per UTF-16 unit: tag characters,
      // musical format marks; a letter outside the BMP stays.
      {"Anna\U000E0041\U000E007Fgpj.exe", QStringLiteral("Anna_gpj.exe.vcf")},
      {"a\U0001D173b", QStringLiteral("a_b.vcf")},
      {"\U0001D400x", QString::fromUtf8("\U0001D400x.vcf")},
      // Never a hidden file.
      {".bashrc", QStringLiteral("bashrc.vcf")},
      {" ..", QStringLiteral("contact.vcf")},
      {"./x", QStringLiteral("_x.vcf")},
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(ContactVCard::fileName(card(name)), expected) << name.value_or("<none>");
  }
}

TEST(ContactVCardFileName, CappedAtWholeCharacters) {
  // 199 ASCII bytes then a two-byte letter: the letter would pass 200, so it goes.
  const std::string stem = std::string(199, 'a') + "ё" + "tail";
  const QString name = ContactVCard::fileName(card(stem));
  EXPECT_EQ(name, QString(199, QLatin1Char('a')) + QStringLiteral(".vcf"));
  // A four-byte character (a surrogate pair) is never split either.
  const std::string emoji = std::string(198, 'b') + "😀";
  EXPECT_EQ(ContactVCard::fileName(card(emoji)), QString(198, QLatin1Char('b')) + QStringLiteral(".vcf"));
  const std::string exact = std::string(196, 'c') + "😀";
  EXPECT_EQ(ContactVCard::fileName(card(exact)).toUtf8().size(), 200 + 4);
}

}  // namespace
}  // namespace kiv::messenger
