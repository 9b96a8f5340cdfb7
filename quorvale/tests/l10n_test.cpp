// The application's string table, the locale rules and the chat-list time stamp.
#include <gtest/gtest.h>

#include "l10n/app_locale.h"
#include "l10n/chat_time.h"
#include "l10n/quorvale_l10n.h"
#include "theme/theme_description.h"

namespace quorvale {
namespace {

using namespace Qt::StringLiterals;
using kiv::messenger::QuorvaleThemeId;

const QuorvaleL10nEn kEn;
const QuorvaleL10nRu kRu;

TEST(AppStrings, CountMessagesKeepTheirOwnForms) {
  EXPECT_EQ(kRu.devicesCount(1), u"1 устройство"_s);
  EXPECT_EQ(kRu.devicesCount(21), u"21 устройство"_s);
  EXPECT_EQ(kRu.devicesCount(3), u"3 устройства"_s);
  EXPECT_EQ(kRu.devicesCount(5), u"5 устройств"_s);  // no "many": "other"
  EXPECT_EQ(kRu.devicesCount(11), u"11 устройств"_s);
  EXPECT_EQ(kEn.devicesCount(1), u"1 device"_s);
  EXPECT_EQ(kEn.devicesCount(1000), u"1000 devices"_s);
  // Unlike the messenger table, no zero form here.
  EXPECT_EQ(kEn.folderChatCount(0), u"0 chats"_s);
  EXPECT_EQ(kRu.folderChatCount(0), u"0 чатов"_s);
  EXPECT_EQ(kRu.folderChatCount(22), u"22 чата"_s);
}

TEST(AppStrings, CatalogueIsComplete) {
  EXPECT_EQ(kiv::messenger::catalogueProblems(QuorvaleL10n::catalogue()), QStringList{});
}

TEST(AppStrings, LookupAndThemeDescriptions) {
  EXPECT_EQ(lookupQuorvaleL10n(QLocale(u"ru_RU"_s))->localeName(), u"ru"_s);
  EXPECT_THROW(lookupQuorvaleL10n(QLocale(u"de_DE"_s)), std::invalid_argument);
  EXPECT_EQ(themeDescription(QuorvaleThemeId::paper, kEn), u"White — light background, dark text"_s);
  EXPECT_EQ(themeDescription(QuorvaleThemeId::sunset, kRu), u"Тёплый закат — аметист, персик, амбра"_s);
  EXPECT_EQ(kRu.navChats(), u"Чаты"_s);
}

TEST(LocaleRules, SystemLanguagesAndChoices) {
  struct Case {
    QString system;
    QString appScreens;  // the toolkit-style match
    QString active;      // the tray and the desktop notifications
  };
  const Case cases[] = {
      {u"en_US"_s, u"en"_s, u"en"_s},
      {u"ru_RU"_s, u"ru"_s, u"ru"_s},
      {u"de_DE"_s, u"en"_s, u"ru"_s},  // only the start-up holders keep the other rule
      {u"C"_s, u"en"_s, u"en"_s},      // no language at all is no call for Russian
  };
  for (const auto& c : cases) {
    const QLocale system(c.system);
    EXPECT_EQ(appScopeLocale(LocalePreference::system, system.uiLanguages()), c.appScreens)
        << c.system.toStdString();
    EXPECT_EQ(activeAppLocale(LocalePreference::system, system), c.active) << c.system.toStdString();
    EXPECT_EQ(activeAppLocale(LocalePreference::english, system), u"en"_s);
    EXPECT_EQ(appScopeLocale(LocalePreference::russian, system.uiLanguages()), u"ru"_s);
  }
  // A later preferred language counts when the first is neither.
  EXPECT_EQ(appScopeLocale(LocalePreference::system, {u"de-DE"_s, u"ru-RU"_s, u"en-US"_s}), u"ru"_s);
  EXPECT_EQ(loadStartupStrings(LocalePreference::system, QLocale(u"de_DE"_s))->localeName(), u"ru"_s);
  EXPECT_EQ(loadScreenStrings(LocalePreference::system, {u"de-DE"_s})->localeName(), u"en"_s);

  LocaleController controller;
  EXPECT_EQ(controller.preference(), LocalePreference::system);
  EXPECT_FALSE(controller.locale().has_value());
}

struct PinnedZone {
  const char* zone;
  const char16_t* sevenDaysBack;  // New York moved its clocks on 10 March
};

void PrintTo(const PinnedZone& zone, std::ostream* out) { *out << zone.zone; }

class ChatTimeTest : public ::testing::TestWithParam<PinnedZone> {
 protected:
  QTimeZone zone{QByteArray(GetParam().zone)};
  // Local wall-clock moments in the pinned zone.
  QDateTime at(int y, int mo, int d, int h, int mi) const {
    return QDateTime(QDate(y, mo, d), QTime(h, mi), zone);
  }
  QString stamp(const QDateTime& moment, const QDateTime& now,
                const QuorvaleL10n& strings = kEn) const {
    return shortChatTime(moment, strings, ChatClock{[now] { return now; }, zone});
  }
};

TEST_P(ChatTimeTest, AgeInWholeDays) {
  ASSERT_TRUE(zone.isValid());
  const QDateTime now = at(2024, 3, 13, 0, 10);  // a Wednesday
  EXPECT_EQ(stamp({}, now), QString());
  EXPECT_EQ(stamp(at(2024, 3, 13, 0, 5), now), u"00:05"_s);
  EXPECT_EQ(stamp(at(2024, 3, 12, 23, 50), now), u"yesterday"_s);  // age 0, another day
  EXPECT_EQ(stamp(at(2024, 3, 12, 23, 50), now, kRu), u"вчера"_s);
  EXPECT_EQ(stamp(now.addSecs(-47 * 3600), now), u"yesterday"_s);  // two calendar days back
  EXPECT_EQ(stamp(now.addSecs(-(6 * 24 + 23) * 3600), now), u"Wed"_s);
  EXPECT_EQ(stamp(now.addSecs(-(6 * 24 + 23) * 3600), now, kRu), u"ср"_s);
  EXPECT_EQ(stamp(now.addSecs(-7 * 24 * 3600), now), QString::fromUtf16(GetParam().sevenDaysBack));
  EXPECT_EQ(stamp(at(2023, 11, 3, 9, 5), now), u"03.11"_s);
  // A clock ahead of ours: later the same day shows the time, a later day its date.
  EXPECT_EQ(stamp(at(2024, 3, 13, 9, 5), now), u"09:05"_s);
  EXPECT_EQ(stamp(at(2024, 3, 14, 0, 5), now), u"14.03"_s);
  // The stamp follows the local zone, whatever zone the moment was given in.
  EXPECT_EQ(stamp(at(2024, 3, 13, 0, 5).toUTC(), now), u"00:05"_s);
}

INSTANTIATE_TEST_SUITE_P(PinnedZones, ChatTimeTest,
                         ::testing::Values(PinnedZone{"Europe/Moscow", u"06.03"},
                                           PinnedZone{"America/New_York", u"05.03"}),
                         [](const auto& info) {
                           return info.index == 0 ? std::string("Moscow") : std::string("NewYork");
                         });

TEST(ChatTime, WeekdaysAreClamped) {
  EXPECT_EQ(shortWeekday(0, kEn), u"Mon"_s);
  EXPECT_EQ(shortWeekday(9, kRu), u"вс"_s);
}

}  // namespace
}  // namespace quorvale
