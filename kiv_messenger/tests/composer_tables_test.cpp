// The emoji set of the pickers: its categories, counts and the entries of several code points.
#include <gtest/gtest.h>

#include "composer/emoji_table.h"
#include "i18n/kiv_l10n.h"

namespace kiv::messenger {
namespace {

// Pins the emoji table by exact order, size and code points, so adding, moving or dropping an
// entry means updating the numbers here too.
TEST(EmojiTable, CategoriesCountsAndCodePoints) {
  const auto& cats = emojiCategories();
  QStringList keys;
  QList<int> counts;
  int total = 0;
  for (const auto& c : cats) {
    keys << c.key;
    counts << static_cast<int>(c.emoji.size());
    total += static_cast<int>(c.emoji.size());
  }
  // Order counts as well as content: the checks below index categories by position, 0 being
  // smileys, 1 gestures and 2 hearts.
  EXPECT_EQ(keys, QStringList({QStringLiteral("smileys"), QStringLiteral("gestures"),
                               QStringLiteral("hearts"), QStringLiteral("animals"),
                               QStringLiteral("food"), QStringLiteral("activity"),
                               QStringLiteral("symbols")}));
  EXPECT_EQ(counts, (QList<int>{90, 35, 30, 27, 43, 30, 30}));
  EXPECT_EQ(total, 285);

  // Decoding to UCS-4 joins surrogate pairs, so U+1F62E counts as one code point though the
  // QString holds two units.
  const auto codePoints = [](const QString& s) {
    QList<char32_t> out;
    for (char32_t c : s.toUcs4()) out << c;
    return out;
  };
  EXPECT_EQ(codePoints(cats[0].emoji[36]), (QList<char32_t>{0x1F62E, 0x200D, 0x1F4A8}));
  EXPECT_EQ(codePoints(cats[1].emoji.last()), (QList<char32_t>{0x2764, 0xFE0F, 0x200D, 0x1F525}));
  EXPECT_EQ(codePoints(cats[2].emoji[10]), (QList<char32_t>{0x2764, 0xFE0F, 0x200D, 0x1FA79}));
  EXPECT_EQ(codePoints(cats[2].emoji[0]), (QList<char32_t>{0x2764, 0xFE0F}));
  int withSelector = 0;
  int single = 0;
  for (const auto& c : cats) {
    for (const auto& e : c.emoji) {
      const auto cps = codePoints(e);
      if (cps.size() == 1) ++single;
      // A two-code-point entry must end in the variation selector U+FE0F; a flag or a skin-tone
      // pair would fail here.
      if (cps.size() == 2) {
        EXPECT_EQ(cps[1], 0xFE0Fu) << e.toStdString();
        ++withSelector;
      }
    }
  }
  EXPECT_EQ(withSelector, 14);
  // The 3 are the longer joined sequences checked above, leaving 268 single entries.
  EXPECT_EQ(single, 285 - 14 - 3);

  const KivL10nRu ru;
  EXPECT_EQ(emojiCategoryLabel(ru, QStringLiteral("food")), u"Еда и напитки");
  // An unknown key comes back unchanged as its own label.
  EXPECT_EQ(emojiCategoryLabel(KivL10nEn(), QStringLiteral("other")), u"other");
}

}  // namespace
}  // namespace kiv::messenger
