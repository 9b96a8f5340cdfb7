// The typing line in both languages, with the plural forms of the string table.
#include <gtest/gtest.h>

#include "i18n/kiv_l10n.h"
#include "messages/typing_label.h"

namespace kiv::messenger {
namespace {

TEST(TypingIndicatorLabel, BothLanguages) {
  const KivL10nEn en;
  const KivL10nRu ru;
  // Both languages are checked on the same input, so a row also shows where their plural rules
  // part.
  struct Case {
    std::int64_t bots;
    std::int64_t count;
    QStringList names;
    const char16_t* english;
    const char16_t* russian;
  };
  const QStringList none;
  const QStringList ann{QStringLiteral("Ann")};
  const QStringList two{QStringLiteral("Ann"), QStringLiteral("Bo"), QStringLiteral("Cy")};
  // A count of zero or less gives no text, even with a bot or a name given. Any bot switches to
  // the reply wording. Names appear only if there are enough of them: two typing with one known
  // name falls back to the number. In the Russian reply wording 1 and 21 share a form, 2 and 3
  // share another, and 5 takes a third.
  const Case cases[] = {
      {0, 0, ann, u"", u""},
      {1, -1, ann, u"", u""},
      {0, 1, ann, u"Ann is typing…", u"Ann печатает…"},
      {1, 1, ann, u"Ann is thinking…", u"Ann анализирует…"},
      {0, 1, none, u"1 people are typing…", u"1 участников печатают…"},
      {1, 1, none, u"1 participant is preparing a reply…", u"1 участник готовит ответ…"},
      {0, 2, two, u"Ann and Bo are typing…", u"Ann и Bo печатают…"},
      {0, 2, ann, u"2 people are typing…", u"2 участников печатают…"},
      {1, 2, two, u"2 participants are preparing a reply…", u"2 участника готовят ответ…"},
      {1, 3, two, u"3 participants are preparing a reply…", u"3 участника готовят ответ…"},
      {1, 5, two, u"5 participants are preparing a reply…", u"5 участников готовят ответ…"},
      {1, 21, two, u"21 participants are preparing a reply…", u"21 участник готовит ответ…"},
      {0, 21, two, u"21 people are typing…", u"21 участников печатают…"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(typingIndicatorLabel(en, c.bots, c.count, c.names), QString::fromUtf16(c.english))
        << c.bots << "/" << c.count;
    EXPECT_EQ(typingIndicatorLabel(ru, c.bots, c.count, c.names), QString::fromUtf16(c.russian))
        << c.bots << "/" << c.count;
  }
}

}  // namespace
}  // namespace kiv::messenger
