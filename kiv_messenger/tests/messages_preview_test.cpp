// A message as one plain line where it is previewed or quoted: a sticker message reads as a
// sticker, a typed ":word:" stays as typed, markdown never shows as typed, line breaks never
// reach a one-line row.
#include <gtest/gtest.h>

#include "i18n/kiv_l10n.h"
#include "messages/message_preview.h"
#include "bubbles_test_support.h"

namespace kiv::messenger {
namespace {

using testing::sent;

TEST(MessagePreview, StoredLastMessageTexts) {
  struct Case {
    const char16_t* body;
    const char16_t* shown;
  };
  const Case cases[] = {
      // A stored text cannot say it was a sticker: a typed short code stays as typed.
      {u":thumbsup:", u":thumbsup:"},
      {u" :cool_2: ", u":cool_2:"},
      {u":Big Smile:", u":Big Smile:"},
      {u"see :grumpy: here", u"see :grumpy: here"},
      {u"**Release note** for _today_", u"Release note for today"},
      {u"line one\nline two", u"line one line two"},
      {u"> quoted\n\n- one\n- two", u"quoted one two"},
      {u"```\n  first  \nsecond\n```", u"first"},
      {u"", u""},
  };
  for (const Case& c : cases) {
    const QString body = QString::fromUtf16(c.body);
    EXPECT_EQ(bodyPreviewText(body), QString::fromUtf16(c.shown)) << body.toStdString();
  }
}

TEST(MessagePreview, LoadedMessages) {
  const KivL10nEn en;
  const KivL10nRu ru;
  struct Case {
    const char* name;
    ChatMessage message;
    const char16_t* preview;
  };
  const Case cases[] = {
      {"sticker by its record, whatever the body", sent(R"({"kiv.sticker":{"alias":"cat"}})", "anything"),
       u"Sticker · cat"},
      {"a typed short code is text", sent({}, ":thumbsup:"), u":thumbsup:"},
      {"markdown body", sent({}, "**Release note** `v2` is [out](https://example.com/n)"), u"Release note v2 is out"},
      {"two lines", sent({}, "first\nsecond"), u"first second"},
      {"no body", sent({}, ""), u""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(messagePreviewText(c.message, en), QString::fromUtf16(c.preview)) << c.name;
  }
  EXPECT_EQ(messagePreviewText(sent(R"({"kiv.sticker":{"alias":"cat"}})", ":cat:"), ru), QString::fromUtf16(u"Стикер · cat"));
}

}  // namespace
}  // namespace kiv::messenger
