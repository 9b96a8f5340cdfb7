// The machine-wide preferences (language, text size, cache limit), the quick replies and their
// strip, and the appearance screen: tables for the rules, a recording store and sink for the
// order of notify, write and push, offscreen widgets.
#include <gtest/gtest.h>

#include <cmath>

#include <QAbstractButton>
#include <QLabel>
#include <limits>

#include "async/loop.h"
#include "async/testing.h"
#include "l10n/quorvale_l10n.h"
#include "settings/cache_settings_controller.h"
#include "settings/locale_controller.h"
#include "settings/quick_replies.h"
#include "settings/text_scale_controller.h"
#include "settings/theme_settings_screen.h"
#include "ui/shared_components.h"
#include "utils/memory_key_value_store.h"

namespace quorvale {
namespace {

using kiv::async::drain;
using kiv::messenger::MemoryKeyValueStore;

// Strings are looked up by a fixed locale, so the label checks don't depend on the language of the
// machine running the tests.
std::shared_ptr<const QuorvaleL10n> english() {
  return lookupQuorvaleL10n(QLocale(QLocale::English));
}
std::shared_ptr<const QuorvaleL10n> russian() {
  return lookupQuorvaleL10n(QLocale(QLocale::Russian));
}

// Writes and pushes land in one log with the notifications, so their order shows.
struct Journal {
  // One entry per event, in the order the events happen. A test compares the whole vector, so an
  // extra, missing or swapped step fails it. It is cleared between steps to keep each comparison
  // short.
  std::vector<std::string> log;
};

// Adds the journal entry, then hands the write to the in-memory store. The entry comes first, so
// an attempted write shows up even when the base store is told to fail. Values put straight into
// the store's map bypass write() and leave no entry, which is how tests seed it silently.
class JournalStore : public MemoryKeyValueStore {
 public:
  explicit JournalStore(Journal* journal) : journal_(journal) {}
  QCoro::Task<void> write(QString key, QString value) override {
    journal_->log.push_back("write " + value.toStdString());
    // The entry above is built from value before this line moves it; the other way round the log
    // could show an empty text. This override is not a coroutine itself, so the entry is made at
    // the call, not when the returned task is awaited.
    return MemoryKeyValueStore::write(std::move(key), std::move(value));
  }

 private:
  // Not owned. The tests declare the Journal before the store and the controller, so it is
  // destroyed after them.
  Journal* journal_;
};

// Stands in for the session that receives the language. With fail set it still logs "push" and
// then throws inside the coroutine, so the error reaches whoever awaits the task and the log
// proves the push was tried.
class JournalSink : public LocaleSink {
 public:
  explicit JournalSink(Journal* journal, bool fail = false) : journal_(journal), fail_(fail) {}
  QCoro::Task<> pushUiLocale() override {
    journal_->log.push_back("push");
    if (fail_) throw std::runtime_error("no session");
    co_return;
  }

 private:
  Journal* journal_;
  bool fail_;
};

// Takes the vector by value so that the coroutine frame owns its copy; a reference to the caller's
// temporary could dangle once the coroutine is suspended.
QCoro::Task<std::vector<PendingQuickReply>> give(std::vector<PendingQuickReply> replies) {
  co_return replies;
}

// Records the room a consume call was given. An empty optional is kept as such, so a call without
// a room can be told from a call for room 0.
QCoro::Task<> note(std::vector<std::optional<std::int64_t>>* log, std::optional<std::int64_t> room) {
  log->push_back(room);
  co_return;
}

// Case, surrounding spaces and the separator don't matter: "EN_us" and "EN-GB" both come down to
// the language part "en" and give english. A language without its own choice, an empty text and no
// value at all give system.
TEST(LocalePreferenceTest, FromIdReadsExactIdsThenTheLanguagePart) {
  const struct {
    std::optional<QString> id;
    LocalePreference expected;
  } cases[] = {
      {QStringLiteral("EN-GB"), LocalePreference::english},
      {QStringLiteral("ru-RU"), LocalePreference::russian},
      {QStringLiteral("EN_us"), LocalePreference::english},
      {QStringLiteral(" ru "), LocalePreference::russian},
      {QStringLiteral("system"), LocalePreference::system},
      {QStringLiteral("pt"), LocalePreference::system},
      {QStringLiteral("de"), LocalePreference::system},
      {QStringLiteral(""), LocalePreference::system},
      {std::nullopt, LocalePreference::system},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(localePreferenceFromId(c.id), c.expected) << c.id.value_or(QStringLiteral("<none>")).toStdString();
  }
  EXPECT_EQ(localePreferenceLabel(LocalePreference::russian, *russian()), QStringLiteral("Русский"));
  EXPECT_EQ(localePreferenceLabel(LocalePreference::system, *english()), QStringLiteral("System"));
}

TEST(LocaleControllerTest, AChoiceNotifiesWritesThenPushesAndTheServerWinsWithoutAPush) {
  Journal journal;
  auto store = std::make_shared<JournalStore>(&journal);
  // Seeded through the map, not write(), so the journal stays empty until the controller itself
  // does something.
  store->values.insert(QString::fromUtf16(kUiLocaleKey), QStringLiteral("EN-GB"));
  LocaleController locale(store);
  QObject::connect(&locale, &LocaleController::preferenceChanged,
                   [&](LocalePreference) { journal.log.push_back("notify"); });
  // The task's outcome is kept in hydrating and is read only after drain() has run the loop.
  // ASSERT on done stops the test here if the restore never finished, since the checks below would
  // then mean nothing.
  auto hydrating = kiv::async::testing::capture(locale.hydrate());
  drain();
  ASSERT_TRUE(hydrating->done);
  EXPECT_EQ(locale.preference(), LocalePreference::english);
  EXPECT_TRUE(journal.log.empty()) << "a restore tells nobody";

  // Before the first session: saved and shown, not sent.
  kiv::async::testing::capture(locale.setPreference(LocalePreference::russian));
  drain();
  // No sink is set yet, so the sequence ends with the write. Listeners hear of the choice before
  // it is stored.
  EXPECT_EQ(journal.log, (std::vector<std::string>{"notify", "write ru"}));

  journal.log.clear();
  // The log was cleared before this call and the comparison below is exact, so it also shows that
  // attaching a sink pushes nothing by itself: the earlier russian choice is not sent late.
  locale.setSink(std::make_shared<JournalSink>(&journal));
  kiv::async::testing::capture(locale.setPreference(LocalePreference::english));
  drain();
  EXPECT_EQ(journal.log, (std::vector<std::string>{"notify", "write en", "push"}));

  journal.log.clear();
  kiv::async::testing::capture(locale.setPreference(LocalePreference::english));
  drain();
  EXPECT_TRUE(journal.log.empty()) << "the language already set writes and pushes nothing";

  // An unknown server code turns the choice back into system: written first, then told.
  kiv::async::testing::capture(locale.adoptFromServer(QStringLiteral("xx")));
  drain();
  // The sink is still attached here, so the missing "push" means that a value from the server is
  // not echoed back to it. The order is also the reverse of a user's choice, where notify comes
  // before the write.
  EXPECT_EQ(journal.log, (std::vector<std::string>{"write system", "notify"}));
  EXPECT_EQ(locale.preference(), LocalePreference::system);
}

TEST(LocaleControllerTest, AFailingStoreAndSinkLeaveTheChoiceInEffect) {
  Journal journal;
  auto store = std::make_shared<JournalStore>(&journal);
  // Both directions fail: the read makes hydrate() keep system, the write makes the later choice
  // impossible to store.
  store->failReads = true;
  store->failWrites = true;
  LocaleController locale(store);
  auto hydrating = kiv::async::testing::capture(locale.hydrate());
  drain();
  EXPECT_TRUE(hydrating->done && !hydrating->error);
  EXPECT_EQ(locale.preference(), LocalePreference::system);
  locale.setSink(std::make_shared<JournalSink>(&journal, true));
  auto choosing = kiv::async::testing::capture(locale.setPreference(LocalePreference::russian));
  drain();
  // The task must end without an error, so the controller absorbs both the failed write and the
  // sink's exception instead of passing them to the caller.
  EXPECT_TRUE(choosing->done && !choosing->error);
  EXPECT_EQ(locale.preference(), LocalePreference::russian);
  // The push follows although the write failed, so storing is not a condition for sending. No
  // listener is connected in this test, hence no "notify".
  EXPECT_EQ(journal.log, (std::vector<std::string>{"write ru", "push"}));
}

// 1.075 lies halfway between 1.0 and 1.15 and goes to 1.0. Infinity is equally far from all steps,
// so it lands on the smallest, 0.85, even when positive, while a large finite value such as 9
// gives the largest, 1.5.
TEST(TextScaleTest, NearestStepKeepsTheEarlierStepOnTiesAndTheSmallestForNonNumbers) {
  const struct {
    double x;
    double expected;
  } cases[] = {
      {1.2, 1.15}, {0.5, 0.85}, {9, 1.5}, {1.0, 1.0}, {1.075, 1.0}, {-3, 0.85},
      {std::nan(""), 0.85}, {std::numeric_limits<double>::infinity(), 0.85},
      {-std::numeric_limits<double>::infinity(), 0.85},
  };
  // Exact comparison of doubles is fine here because the result is one of the steps themselves,
  // not a computed number.
  for (const auto& c : cases) EXPECT_EQ(TextScaleController::nearestStep(c.x), c.expected) << c.x;
}

TEST(TextScaleTest, AStoredValueBetweenStepsRestoresSnappedUnwrittenAndChoicesWriteShortestText) {
  auto store = std::make_shared<MemoryKeyValueStore>();
  store->values.insert(QString::fromUtf16(kTextScaleKey), QStringLiteral("1.2"));
  TextScaleController scales(store);
  int notified = 0;
  QObject::connect(&scales, &TextScaleController::changed, [&] { ++notified; });
  kiv::async::testing::capture(scales.hydrate());
  drain();
  EXPECT_EQ(scales.scale(), 1.15);
  EXPECT_EQ(notified, 1) << "the one restore that tells its listeners";
  // The store keeps "1.2" although the scale in use is 1.15: restoring snaps the value in memory
  // and leaves the stored text alone.
  EXPECT_EQ(store->writes, 0);
  // 1.16 snaps to 1.15, which is already in effect, so the comparison with the current scale must
  // come after snapping; comparing the raw number would cause a needless write.
  kiv::async::testing::capture(scales.setScale(1.16));
  drain();
  EXPECT_EQ(store->writes, 0) << "the same step";
  kiv::async::testing::capture(scales.setScale(0.97));
  drain();
  // 0.97 is stored as the step it snapped to, and with its decimal: "1.0", not "0.97" or "1".
  EXPECT_EQ(store->values.value(QString::fromUtf16(kTextScaleKey)), QStringLiteral("1.0"));
  EXPECT_EQ(notified, 2);

  // A text that is not a number must leave a usable scale, here 1.0.
  store->values.insert(QString::fromUtf16(kTextScaleKey), QStringLiteral("big"));
  kiv::async::testing::capture(scales.hydrate());
  drain();
  EXPECT_EQ(scales.scale(), 1.0);
}

// Stricter than a usual number parser: a plus sign, a leading space or a decimal point makes the
// text invalid. Twenty nines exceed the 64-bit maximum of 9223372036854775807 and give the default
// rather than a wrapped or clamped number.
TEST(CacheSettingsTest, StoredLimitsAreAnOptionalMinusAndDigitsWithin64Bits) {
  const struct {
    const char* stored;
    std::int64_t expected;
  } cases[] = {
      {"-1", -1},
      {"104857600", 104857600},
      {"abc", kDefaultAttachmentCacheLimit},
      {"99999999999999999999", kDefaultAttachmentCacheLimit},
      {"+5", kDefaultAttachmentCacheLimit},
      {" 5", kDefaultAttachmentCacheLimit},
      {"5.0", kDefaultAttachmentCacheLimit},
      {"", kDefaultAttachmentCacheLimit},
  };
  for (const auto& c : cases) {
    // A new store and controller per case, so a limit restored by one case can't pass for the
    // result of the next.
    auto store = std::make_shared<MemoryKeyValueStore>();
    store->values.insert(QString::fromUtf16(kAttachmentCacheLimitKey), QString::fromUtf8(c.stored));
    CacheSettingsController cache(store, [](std::int64_t) {});
    kiv::async::testing::capture(cache.hydrate());
    drain();
    EXPECT_EQ(cache.limitBytes(), c.expected) << c.stored;
  }
}

TEST(CacheSettingsTest, LabelsAndTheOrderOfAChange) {
  auto store = std::make_shared<MemoryKeyValueStore>();
  std::vector<std::string> log;
  // The callback stands where the real limit would be applied, and it shares a log with the
  // notification to show which comes first.
  CacheSettingsController cache(store, [&](std::int64_t bytes) { log.push_back("apply " + std::to_string(bytes)); });
  QObject::connect(&cache, &CacheSettingsController::changed, [&] { log.push_back("notify"); });
  EXPECT_EQ(cache.limitLabel(*english()), QStringLiteral("200 MB"));
  // Applies the current limit without notifying. Nothing was restored, so this is the default: 200
  // * 1024 * 1024 = 209715200.
  cache.applyToSdk();
  EXPECT_EQ(log, (std::vector<std::string>{"apply 209715200"}));
  log.clear();

  // 150 * 1024 * 1024 = 157286400. The new limit is applied before listeners are told, so a
  // listener reacting to the change finds it in force. The label counts in units of 1024 * 1024,
  // which gives 150 MB again.
  kiv::async::testing::capture(cache.setLimit(150LL * 1024 * 1024));
  drain();
  EXPECT_EQ(log, (std::vector<std::string>{"apply 157286400", "notify"}));
  EXPECT_EQ(store->values.value(QString::fromUtf16(kAttachmentCacheLimitKey)), QStringLiteral("157286400"));
  EXPECT_EQ(cache.limitLabel(*english()), QStringLiteral("150 MB"));
  EXPECT_EQ(cache.limitLabel(*russian()), QStringLiteral("150 МБ"));

  log.clear();
  // Taken as a baseline because the change above already wrote; setting the same limit must
  // neither write, apply nor notify.
  const int writes = store->writes;
  kiv::async::testing::capture(cache.setLimit(150LL * 1024 * 1024));
  drain();
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(store->writes, writes);

  // A negative number other than -1 also reads as no limit in the label.
  kiv::async::testing::capture(cache.setLimit(-7));
  drain();
  EXPECT_EQ(cache.limitLabel(*russian()), QStringLiteral("Без лимита"));
  const auto options = CacheSettingsController::options(*english());
  // ASSERT rather than EXPECT, because the lines below index into the list. The entry for no limit
  // comes last and carries -1.
  ASSERT_EQ(options.size(), 4u);
  EXPECT_EQ(options[3].bytes, -1);
  EXPECT_EQ(options[0].label, QStringLiteral("100 MB"));
}

TEST(QuickRepliesTest, TemplatesFollowTheLanguageAndNothingIsEverPendingHere) {
  // One instance for the whole process, so its templates outlive a test. Hydrating with a named
  // language before each check keeps the result independent of what ran earlier, and the second
  // call replaces the list rather than adding to it.
  auto& replies = QuickReplyController::instance();
  kiv::async::testing::capture(replies.hydrate(*russian()));
  drain();
  EXPECT_EQ(replies.templates(), (QStringList{QStringLiteral("Еду"), QStringLiteral("Перезвоню"), QStringLiteral("Ок")}));
  kiv::async::testing::capture(replies.hydrate(*english()));
  drain();
  EXPECT_EQ(replies.templates(), (QStringList{QStringLiteral("On my way"), QStringLiteral("Will call back"), QStringLiteral("OK")}));

  int reports = 0;
  // Only report is set, to count calls; the other seams stay as Seams creates them. With these,
  // start() finds nothing, so the strip stays hidden and nothing is reported.
  QuickReplyBannerModel::Seams seams;
  seams.report = [&](const QString&, bool) { ++reports; };
  QuickReplyBannerModel model(seams);
  QuickReplyUnsentBanner banner(&model, *english());
  model.start();
  drain();
  EXPECT_FALSE(model.shown());
  EXPECT_TRUE(banner.isHidden());
  EXPECT_EQ(reports, 0);
}

TEST(QuickRepliesTest, TheStripShowsTheFirstReportsEveryOneAndOpensOnlyAKnownRoom) {
  std::vector<std::pair<QString, bool>> reports;
  std::vector<std::optional<std::int64_t>> consumed;
  std::vector<std::pair<std::int64_t, QString>> opened;
  // Builds seams that record into the three vectors above. Those are captured by reference and
  // must outlive the models; pending is copied into its lambda because the parameter is gone once
  // seamsFor returns.
  auto seamsFor = [&](std::vector<PendingQuickReply> pending) {
    QuickReplyBannerModel::Seams seams;
    seams.pending = [pending] { return give(pending); };
    seams.consume = [&consumed](std::optional<std::int64_t> room) { return note(&consumed, room); };
    seams.report = [&](const QString& reason, bool hasRoom) { reports.emplace_back(reason, hasRoom); };
    seams.openChat = [&](std::int64_t room, const QString& text) { opened.emplace_back(room, text); };
    return seams;
  };
  QuickReplyBannerModel three(seamsFor({{0, QStringLiteral("Еду"), QStringLiteral("no_phone")},
                                        {7, QStringLiteral("OK"), QStringLiteral("timeout")},
                                        {-1, QStringLiteral("x"), QStringLiteral("denied")}}));
  QuickReplyUnsentBanner banner(&three, *english());
  three.start();
  drain();
  ASSERT_TRUE(three.shown());
  EXPECT_EQ(three.shown()->reason, QStringLiteral("no_phone"));
  // All three are reported, in order, though just the first is shown. The flag is true for room 7
  // and false for 0 and -1, so only a positive number counts as a known room.
  EXPECT_EQ(reports, (std::vector<std::pair<QString, bool>>{{QStringLiteral("no_phone"), false},
                                                             {QStringLiteral("timeout"), true},
                                                             {QStringLiteral("denied"), false}}));
  EXPECT_FALSE(banner.isHidden());
  auto* open = banner.findChild<QWidget*>(QStringLiteral("quickReplyUnsentOpen"));
  ASSERT_NE(open, nullptr);
  // The strip itself is visible; just its open button is hidden, in step with canOpenChat() below.
  EXPECT_TRUE(open->isHidden()) << "room 0 has no chat to open";
  EXPECT_FALSE(three.canOpenChat());
  three.hide();
  drain();
  EXPECT_TRUE(banner.isHidden());
  // Hiding makes a single consume call with no room given, not one call per reply.
  EXPECT_EQ(consumed, (std::vector<std::optional<std::int64_t>>{std::nullopt}));

  // Drops the entry left by hide() so that the next check sees only what opening a chat consumes.
  consumed.clear();
  QuickReplyBannerModel one(seamsFor({{1, QStringLiteral("Will call back"), QStringLiteral("r")}}));
  one.start();
  drain();
  ASSERT_TRUE(one.canOpenChat());
  kiv::async::testing::capture(QuickReplyBannerModel::openChat(&one));
  drain();
  // Opening consumes just that chat's room, hands the unsent text to openChat so it isn't lost,
  // and takes the strip down.
  EXPECT_EQ(consumed, (std::vector<std::optional<std::int64_t>>{1}));
  EXPECT_EQ(opened, (std::vector<std::pair<std::int64_t, QString>>{{1, QStringLiteral("Will call back")}}));
  EXPECT_FALSE(one.shown());
}

// ---- the appearance screen

TEST(ThemeSettingsTest, CheckColoursComeFromTheThemeAndPaperInvertsTheBadge) {
  using kiv::messenger::QuorvaleThemeId;
  // The same light colour, 0xFFFFFCF8, is the mark on paper and the circle on midnight; that swap
  // is the inversion. Midnight's accent differs from its circle, so the badge is not simply drawn
  // in the accent.
  const ThemeCardLook paper = themeCardLook(QuorvaleThemeId::paper);
  EXPECT_EQ(paper.checkCircle, 0xFF2E3138u);
  EXPECT_EQ(paper.checkMark, 0xFFFFFCF8u);
  EXPECT_FALSE(paper.darkened);
  EXPECT_EQ(paper.text, 0xF5111216u);
  const ThemeCardLook midnight = themeCardLook(QuorvaleThemeId::midnight);
  EXPECT_EQ(midnight.accent, 0xFFD6DAE0u);
  EXPECT_EQ(midnight.checkCircle, 0xFFFFFCF8u);
  EXPECT_EQ(midnight.checkMark, 0xFF0A0A0Cu);
  EXPECT_TRUE(midnight.darkened);
  EXPECT_EQ(themeCardLook(QuorvaleThemeId::ember).checkMark, 0xFFE0682Eu);
}

TEST(ThemeSettingsTest, TheSelectedCardWritesNothingAndTheSectionsFollowTheirOwners) {
  using kiv::messenger::GlassEffects;
  using kiv::messenger::GlassEffectsMode;
  using kiv::messenger::QuorvaleThemeId;
  auto store = std::make_shared<MemoryKeyValueStore>();
  kiv::messenger::ThemeController themes(store);
  kiv::messenger::GlassEffectsGate glass(store, [](const QString&) {});
  // Done before the write count is taken and before the listener is connected, so neither this
  // write nor its signal counts against choosing paper again below.
  kiv::async::testing::capture(themes.setTheme(QuorvaleThemeId::paper));
  drain();
  const int writes = store->writes;
  // The model gets plain pointers to both controllers, so they are declared first and destroyed
  // after the model and the screen.
  ThemeSettingsModel model(&themes, &glass, english());
  ThemeSettingsScreen screen(&model);
  screen.resize(480, 900);
  screen.show();
  int restyles = 0;
  QObject::connect(&themes, &kiv::messenger::ThemeController::themeChanged, [&] { ++restyles; });
  model.chooseTheme(QuorvaleThemeId::paper);
  drain();
  EXPECT_EQ(store->writes, writes);
  EXPECT_EQ(restyles, 0);

  model.chooseTheme(QuorvaleThemeId::midnight);
  drain();
  EXPECT_EQ(themes.theme(), QuorvaleThemeId::midnight);
  // The theme is stored by its name, so reordering the enum would not change what a saved setting
  // means.
  EXPECT_EQ(store->values.value(QString::fromUtf16(kiv::messenger::kThemeIdKey)), QStringLiteral("midnight"));

  // "No glow" goes to the controller; the switch follows whoever changes it.
  auto* flat = screen.findChild<QAbstractButton*>(QStringLiteral("themeFlatSwitch"));
  ASSERT_NE(flat, nullptr);
  flat->click();
  drain();
  EXPECT_TRUE(themes.flatWallpaper());
  // Set on the controller, bypassing the screen. The switch must follow its signal, or it would
  // show a state that is no longer in effect.
  kiv::async::testing::capture(themes.setFlat(false));
  drain();
  EXPECT_FALSE(flat->isChecked());

  EXPECT_EQ(model.pillLabels(), (QStringList{QStringLiteral("Auto"), QStringLiteral("On"), QStringLiteral("Off")}));
  screen.pill(2)->click();
  // Checked without a drain() in between: the mode has to change within the click itself, not once
  // the store has answered.
  EXPECT_EQ(GlassEffects::instance().mode(), GlassEffectsMode::off) << "applied before the write";
  EXPECT_EQ(screen.glassExplanation()->text(), QStringLiteral("Background blur of glass surfaces"));
  EXPECT_TRUE(screen.pill(2)->isChecked());
  // Back to Auto, the one mode whose explanation also names the outcome, since the pill alone
  // doesn't tell whether blur is on.
  screen.pill(0)->click();
  drain();
  EXPECT_EQ(screen.glassExplanation()->text(),
            QStringLiteral("Auto: based on device capability — currently blur on"));
  EXPECT_EQ(ThemeSettingsModel(&themes, &glass, russian()).pillLabels(),
            (QStringList{QStringLiteral("Авто"), QStringLiteral("Вкл"), QStringLiteral("Выкл")}));
}

TEST(ThemeSettingsTest, PillFillsEaseOverTheirTimeOnTheClockGiven) {
  using kiv::messenger::GlassEffects;
  auto store = std::make_shared<MemoryKeyValueStore>();
  kiv::messenger::ThemeController themes(store);
  kiv::messenger::GlassEffectsGate glass(store, [](const QString&) {});
  // Time moves only through advance(), so the shares below are exact points of the animation and
  // don't depend on how fast the machine is.
  kiv::async::VirtualScheduler clock;
  ThemeSettingsModel model(&themes, &glass, english(), nullptr, &clock);
  ThemeSettingsScreen screen(&model);
  // The glass mode is shared by the whole process and may be left over from another test, so the
  // starting pill is read, not assumed. The mode's number serves as the pill's index. The target
  // must differ from it, or nothing would animate: 0 or 1 goes to 2, and 2 goes to 1.
  const int before = static_cast<int>(GlassEffects::instance().mode());
  const int after = before == 2 ? 1 : 2;
  // The state the screen opens with shows at once.
  EXPECT_DOUBLE_EQ(screen.pill(before)->fillShare(), 1.0);
  EXPECT_DOUBLE_EQ(screen.pill(after)->fillShare(), 0.0);
  screen.pill(after)->click();
  drain();
  EXPECT_TRUE(screen.pill(after)->isChecked()) << "the choice itself is not delayed";
  // The clock has not moved since the click, so the fill still stands at its start although the
  // pill is already checked.
  EXPECT_DOUBLE_EQ(screen.pill(after)->fillShare(), 0.0);
  clock.advance(std::chrono::milliseconds(90));
  // Ease-out: most of the way at half the time.
  EXPECT_NEAR(screen.pill(after)->fillShare(), 0.875, 0.1);
  EXPECT_NEAR(screen.pill(before)->fillShare(), 0.125, 0.1);
  clock.advance(std::chrono::milliseconds(110));  // past the end and its last frame
  EXPECT_DOUBLE_EQ(screen.pill(after)->fillShare(), 1.0);
  EXPECT_DOUBLE_EQ(screen.pill(before)->fillShare(), 0.0);
  // A timer still waiting here would mean the pills go on asking for frames while nothing changes.
  EXPECT_EQ(clock.pendingCount(), 0U) << "no frames once settled";
}

}  // namespace
}  // namespace quorvale
