// The messenger's string table: plural selection, lookup and the completeness of the catalogue.
#include <gtest/gtest.h>

#include <QWidget>

#include "i18n/kiv_l10n.h"
#include "widgets/ui_context.h"

namespace kiv::messenger {
namespace {

using namespace Qt::StringLiterals;

// Both tables are built directly, with no locale lookup or widget tree, so the plural tests below
// can fail only over the texts and the choice of form.
const KivL10nEn kEn;
const KivL10nRu kRu;

TEST(Plurals, RussianCategoriesFollowTheLastDigits) {
  struct Case {
    std::int64_t count;
    const char16_t* expected;
  };
  // Russian picks the form from the last digit unless the last two digits are 11 to 14. So 101
  // ends in 1 and takes "день", while 111 ends in 11 and takes "дней"; 22 takes "дня", while 12
  // takes "дней".
  const Case cases[] = {
      {1, u"Через 1 день"},    {21, u"Через 21 день"},  {101, u"Через 101 день"},
      {2, u"Через 2 дня"},     {3, u"Через 3 дня"},     {4, u"Через 4 дня"},
      {22, u"Через 22 дня"},   {0, u"Через 0 дней"},    {5, u"Через 5 дней"},
      {11, u"Через 11 дней"},  {12, u"Через 12 дней"},  {13, u"Через 13 дней"},
      {14, u"Через 14 дней"},  {25, u"Через 25 дней"},  {111, u"Через 111 дней"},
      {12345, u"Через 12345 дней"},  // digits without grouping
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kRu.autoCleanupAfterDays(c.count), QString::fromUtf16(c.expected)) << c.count;
  }
  // English has its singular for 1 alone: 21, which takes the "one" form in Russian, is plural
  // here, and so is 0.
  EXPECT_EQ(kEn.autoCleanupAfterDays(1), u"After 1 day"_s);
  EXPECT_EQ(kEn.autoCleanupAfterDays(21), u"After 21 days"_s);
  EXPECT_EQ(kEn.autoCleanupAfterDays(0), u"After 0 days"_s);
  EXPECT_EQ(kRu.composerSplitBody(1), u"Будет отправлено 1 сообщением"_s);
  EXPECT_EQ(kRu.composerSplitBody(3), u"Будет отправлено 3 сообщениями"_s);
}

TEST(Plurals, ExplicitZeroAndFallbackToOther) {
  // A text written for zero wins over the plural category; otherwise Russian 0 would follow the
  // same path as 5 and read "0 чатов".
  EXPECT_EQ(kEn.folderChatCount(0), u"empty"_s);
  EXPECT_EQ(kRu.folderChatCount(0), u"пусто"_s);
  EXPECT_EQ(kRu.folderChatCount(5), u"5 чатов"_s);    // no "many" form
  EXPECT_EQ(kRu.folderChatCount(11), u"11 чатов"_s);
  // 23 ends in 3 and is not 13, so it takes the "few" form, which this message does have.
  EXPECT_EQ(kRu.folderChatCount(23), u"23 чата"_s);
  EXPECT_EQ(kRu.participantsHoverMore(7), u"и ещё 7"_s);
  EXPECT_EQ(kEn.forwardMultiButton(3), u"Forward (3)"_s);
  EXPECT_EQ(kRu.forwardMultiButton(3), u"Переслать (3)"_s);

  // The initialiser is positional and the last slot is the "other" form; the rest are null. The #
  // stands for the count. In Russian 1 would pick "one" and 0 its explicit text, and both must
  // fall back to "other" when those are null.
  const PluralForms onlyOther{nullptr, nullptr, nullptr, nullptr, nullptr, u"# x"};
  EXPECT_EQ(selectPlural(UiLanguage::ru, 1, onlyOther), u"1 x"_s);
  EXPECT_EQ(selectPlural(UiLanguage::ru, 0, onlyOther), u"0 x"_s);
  // The same number falls into different categories by language, so a category cannot be worked
  // out without the language.
  EXPECT_EQ(pluralCategory(UiLanguage::en, 21), u"other"_s);
  EXPECT_EQ(pluralCategory(UiLanguage::ru, 21), u"one"_s);
}

TEST(Plurals, UnboundSubscriptionsSayOneOnlyForOne) {
  const QString tail = u" Чтение истории боту ограничено, а поток событий продолжит уходить целиком."_s;
  // The count 1 is spelled out as a word. It has to be matched as an exact number, because the
  // category "one" also covers 21, 31 and 101, which must show their digits.
  EXPECT_EQ(kRu.botReadModeUnboundSubscriptions(1),
            u"Одна подписка на события заведена администратором платформы и не привязана к боту, "
            u"поэтому режим чтения на неё не действует."_s + tail);
  for (int count : {21, 31, 101}) {
    EXPECT_EQ(kRu.botReadModeUnboundSubscriptions(count),
              QString::number(count) +
                  u" подписка на события заведена администратором платформы и не привязана к "
                  u"боту, поэтому режим чтения на неё не действует."_s + tail);
  }
  for (int count : {2, 5}) {
    EXPECT_EQ(kRu.botReadModeUnboundSubscriptions(count),
              QString::number(count) +
                  u" подписок на события заведены администратором платформы и не привязаны к "
                  u"боту, поэтому режим чтения на них не действует."_s + tail);
  }
  // Checking the beginning is enough to tell the spelled-out singular from the counted plural.
  EXPECT_TRUE(kEn.botReadModeUnboundSubscriptions(1).startsWith(u"One event subscription"_s));
  EXPECT_TRUE(kEn.botReadModeUnboundSubscriptions(21).startsWith(u"21 event subscriptions"_s));
}

TEST(Catalogue, EveryKeyHasBothLanguagesTheSamePlaceholdersAndEnglishInLatin) {
  // Comparing with an empty list, rather than testing for emptiness, makes a failure print the
  // offending keys.
  EXPECT_EQ(catalogueProblems(KivL10n::catalogue()), QStringList{});

  // The check itself catches both faults.
  const std::vector<CatalogueEntry> broken{
      {u"onlyEnglish"_s, false, {{u"en"_s, {{u"text"_s, u"Hi"_s}}}}},
      {u"renamed"_s, false,
       {{u"en"_s, {{u"text"_s, u"Hi {name}"_s}}}, {u"ru"_s, {{u"text"_s, u"Привет {nme}"_s}}}}},
      {u"untranslated"_s, false, {{u"en"_s, {{u"text"_s, u"Поиск"_s}}}, {u"ru"_s, {{u"text"_s, u"Поиск"_s}}}}},
      {u"pluralOk"_s, true,
       {{u"en"_s, {{u"one"_s, u"# {room}"_s}, {u"other"_s, u"# {room}"_s}}},
        {u"ru"_s, {{u"other"_s, u"# {room}"_s}}}}},
  };
  // Problems come in the order of the entries, one for each faulty entry here. The entry pluralOk
  // adds none: its languages have different sets of forms, but the placeholder {room} is the same
  // in both.
  EXPECT_EQ(catalogueProblems(broken),
            (QStringList{u"onlyEnglish: no ru text"_s, u"renamed: placeholders differ between languages"_s,
                         u"untranslated: Cyrillic in the en text"_s}));
}

TEST(Lookup, OnlyEnglishAndRussian) {
  EXPECT_EQ(lookupKivL10n(QLocale(u"en_GB"_s))->localeName(), u"en"_s);
  // The territory plays no part: Russian as used in Ukraine still gets the Russian table, just as
  // en_GB gets the English one.
  const auto ru = lookupKivL10n(QLocale(QLocale::Russian, QLocale::Ukraine));
  EXPECT_EQ(ru->localeName(), u"ru"_s);
  EXPECT_NE(dynamic_cast<const KivL10nRu*>(ru.get()), nullptr);
  // An unsupported language is an error for the caller to handle, not a silent fall back to
  // English; the C locale is refused in the same way.
  EXPECT_THROW(lookupKivL10n(QLocale(u"de"_s)), std::invalid_argument);
  EXPECT_THROW(lookupKivL10n(QLocale::c()), std::invalid_argument);
  // Legacy codes are mapped before the check.
  EXPECT_EQ(canonicalLanguageCode(QLocale(u"iw"_s)), u"he"_s);
  EXPECT_FALSE(supportedLanguage(QLocale(u"iw"_s)).has_value());
}

TEST(Lookup, OfFindsTheNearestTableAndFailsWithoutOne) {
  QWidget window;
  auto* page = new QWidget(&window);
  auto* label = new QWidget(page);
  // With no context on the widget or its ancestors, of() throws while maybeOf() returns null, so a
  // caller that can do without strings needs the second.
  EXPECT_THROW(KivL10n::of(label), std::logic_error);
  EXPECT_EQ(KivL10n::maybeOf(label), nullptr);

  UiContext::set(&window, UiContext{.kivStrings = std::make_shared<KivL10nEn>()});
  EXPECT_EQ(KivL10n::of(label)->connectionStateReconnecting(), u"Reconnecting…"_s);
  // The label's search upwards now meets the page first, so the page's Russian table hides the
  // window's English one, which stays in force for the window itself.
  UiContext::set(page, UiContext{.kivStrings = std::make_shared<KivL10nRu>()});
  EXPECT_EQ(KivL10n::of(label)->connectionStateDisconnected(), u"Соединение потеряно"_s);
  EXPECT_EQ(KivL10n::of(&window)->localeName(), u"en"_s);
}

}  // namespace
}  // namespace kiv::messenger
