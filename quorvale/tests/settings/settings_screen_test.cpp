// The settings screen's model on fakes: which rows show under which conditions, the profile
// card's names, the formats, the checks and their busy flags, support drafts and failures,
// contact sync; a few widget checks offscreen.
#include <gtest/gtest.h>

#include <set>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>

#include "async/completion.h"
#include "async/loop.h"
#include "async/scheduler.h"
#include "async/testing.h"
#include "auth/email_auth_controller.h"
#include "desktop/desktop_notification_prefs.h"
#include "desktop/desktop_tray.h"
#include "desktop/launch_at_startup.h"
#include "frame/application_frame.h"
#include "l10n/quorvale_l10n.h"
#include "platform/autostart_service.h"
#include "quorvale/tests/auth_test_support.h"
#include "settings/account_screens.h"
#include "settings/cache_settings_controller.h"
#include "settings/locale_controller.h"
#include "settings/profile_edit_screen.h"
#include "settings/settings_screen.h"
#include "settings/text_scale_controller.h"
#include "support_test_support.h"
#include "testserver/test_server.h"
#include "theme/glass_effects.h"
#include "theme/quorvale_theme.h"
#include "theme/theme_controller.h"
#include "ui/shared_components.h"
#include "ui/text_scale.h"
#include "ui/theme_access.h"
#include "utils/memory_key_value_store.h"
#include "widgets/ui_context.h"

namespace quorvale {
namespace {

using kiv::async::Completion;
using kiv::async::drain;

// The literal's length comes from the compiler, and the bytes are decoded as UTF-8, so "бот, …"
// and emoji become proper QString text. The size counts bytes, not QString units: "😀" is four
// bytes here and two units in the result.
QString operator""_q(const char* text, std::size_t size) {
  return QString::fromUtf8(text, static_cast<qsizetype>(size));
}

using proto_products_t = std::vector<kiv::proto::Product>;

// The two languages the checks run in. Tests compare whole sentences, so a change to a string in
// either language must be matched by the expected text here.
std::shared_ptr<const QuorvaleL10n> english() { return lookupQuorvaleL10n(QLocale(QLocale::English)); }
std::shared_ptr<const QuorvaleL10n> russian() { return lookupQuorvaleL10n(QLocale(QLocale::Russian)); }

// Stands in for the sheets, dialogs and snacks a model shows. It answers every question at once
// from `choice` and `yes`, and records what was asked. The choosing calls push to `headings`,
// `chosenFrom` and `marks` together, so one index in these three is one call; `entries` grows only
// in chooseEntries, so its indexes can run behind the others.
class FakeUi final : public SettingsUi {
 public:
  // The last argument is dropped, so a test using this overload cannot see what the model passed
  // there. `marks` still gets an empty element to keep it level with `headings`.
  QCoro::Task<std::optional<int>> choose(QString heading, QStringList options, std::optional<int>) override {
    headings.push_back(heading);
    chosenFrom.push_back(options);
    marks.push_back(std::nullopt);
    co_return choice;
  }
  QCoro::Task<std::optional<int>> chooseMarked(QString heading, QStringList options,
                                               kiv::messenger::Icon mark) override {
    headings.push_back(heading);
    chosenFrom.push_back(options);
    marks.push_back(mark);
    co_return choice;
  }
  // The labels are copied out before `options` is moved into `entries`; the other way round the
  // loop would find an emptied vector. Tests that need only the texts read `chosenFrom`, and those
  // that need ticks, marks or keys read `entries`.
  QCoro::Task<std::optional<int>> chooseEntries(QString heading, std::vector<SettingsChoice> options) override {
    headings.push_back(heading);
    QStringList labels;
    for (const SettingsChoice& option : options) labels << option.label;
    chosenFrom.push_back(labels);
    marks.push_back(std::nullopt);
    entries.push_back(std::move(options));
    co_return choice;
  }
  // Only the title is kept, so the wording of a dialog's body and buttons goes unchecked by tests
  // that look at `confirms`.
  QCoro::Task<bool> confirm(QString title, QString, QString, QString, bool) override {
    confirms.push_back(title);
    co_return yes;
  }
  // Title and text are joined by a bar, which lets one string comparison cover both: "Push
  // unavailable|This device could not obtain…".
  QCoro::Task<> message(QString title, QString text, QString) override {
    messages.push_back(title + u'|' + text);
    co_return;
  }
  void snack(QString text, std::chrono::milliseconds duration) override {
    snacks.push_back(text);
    durations.push_back(duration);
  }
  // The index every choosing call answers with, read at the time of the call; empty means the
  // sheet was dismissed. It is not checked against the number of entries, so a test must set an
  // index the next sheet really has.
  std::optional<int> choice;
  // The answer to every confirmation until a test changes it. It starts as true, so tests that are
  // not about the question pass straight through it.
  bool yes = true;
  std::vector<QString> headings, confirms, messages, snacks;
  std::vector<QStringList> chosenFrom;
  std::vector<std::vector<SettingsChoice>> entries;
  // Holds an icon only for chooseMarked; the other choosing calls push an empty element, which is
  // how a test tells the two kinds apart.
  std::vector<std::optional<kiv::messenger::Icon>> marks;
  std::vector<std::chrono::milliseconds> durations;
};

// Turns a Completion into the task type the services return. The argument is a copy kept in the
// coroutine's frame; copies share one state, so completing the test's own object wakes the waiting
// task. Until then the operation counts as still running, which is how tests hold a model in its
// busy state.
template <class T>
QCoro::Task<T> await(Completion<T> pending) {
  T value = co_await pending;
  co_return value;
}

// The void form is written out because the template above stores the awaited value in a variable,
// which void does not allow.
QCoro::Task<> awaitVoid(Completion<void> pending) { co_await pending; }

// A task that has already ended. Its plain signature lets the function itself be assigned wherever
// a service takes no arguments, as in `opens[row] = nothing`.
QCoro::Task<> nothing() { co_return; }

// An already finished task carrying a value, for services that answer at once. The value is taken
// by copy, so later changes to the caller's variable do not reach a task made earlier.
template <class T>
QCoro::Task<T> give(T value) {
  co_return value;
}

// The e-mail doubles as the account id, so accounts made from different addresses are distinct in
// both. Without a name the roster has nothing to show and the name must come from elsewhere.
AccountSummary account(const QString& email, std::optional<QString> name = std::nullopt) {
  return {.email = email, .accountId = email, .verified = true, .displayName = name, .avatarUrl = {}};
}

// Flattens the sections into one list, so a comparison covers which rows show and in what order,
// but not where one section ends. The first 12 characters of each key are cut off, leaving for
// instance "signOut"; if the prefix of settingsRowKey changed its length, every expected list
// would have to follow.
std::vector<std::string> rowKeys(const SettingsScreenModel& model) {
  std::vector<std::string> keys;
  for (const auto& section : model.sections()) {
    for (const auto& row : section.rows) keys.push_back(settingsRowKey(row.row).mid(12).toStdString());
  }
  return keys;
}

// Returns a copy of the row as it is now, or nothing when the row is not shown. The copy does not
// follow the model, so tests ask again after each step. Where a test uses `->` on the result
// directly, the row must be known to be there.
std::optional<SettingsRowView> rowOf(const SettingsScreenModel& model, SettingsRow row) {
  for (const auto& section : model.sections()) {
    for (const auto& r : section.rows) {
      if (r.row == row) return r;
    }
  }
  return std::nullopt;
}

// Holds what a model is built from. A test fills `inputs` and `services` first and then calls
// make(). The model gets a pointer to `ui`, and the report function captures `this`, so the
// fixture has to outlive its models and must not be copied or moved once built.
struct Fixture {
  SettingsInputs inputs;
  SettingsServices services;
  FakeUi ui;
  std::vector<std::pair<std::exception_ptr, kiv::messenger::ErrorTags>> reports;

  Fixture() {
    inputs.email = QStringLiteral("ann@example.org");
    inputs.activeEmail = inputs.email;
    // One account, the active one, is the starting point. Tests of the roster or of contact sync
    // add a second themselves, because some parts show only with more than one.
    inputs.accounts = {account(QStringLiteral("ann@example.org"))};
    // Reports are collected here rather than sent anywhere, and tests check how many there were
    // and which tags they carried.
    services.report = [this](std::exception_ptr e, kiv::messenger::ErrorTags tags) {
      reports.emplace_back(std::move(e), std::move(tags));
    };
  }
  // Starts the model and drains the loop before returning, so asks that can be answered at once
  // are already settled when the test takes its first look. An ask held by a Completion is still
  // open at that point.
  std::unique_ptr<SettingsScreenModel> make(std::shared_ptr<const QuorvaleL10n> strings = english()) {
    auto model = std::make_unique<SettingsScreenModel>(inputs, services, std::move(strings), &ui);
    model->start();
    drain();
    return model;
  }
};

TEST(SettingsScreenTest, RowsFollowTheirConditionsAndTheTableOrder) {
  // Gives these rows a destination. The table shows that a destination alone is not always enough:
  // `bots` is in this list, yet the second case expects it missing because nothing confirms the
  // administrator.
  const auto openAll = [](SettingsServices& s) {
    for (SettingsRow row : {SettingsRow::notifications, SettingsRow::callHistory, SettingsRow::bots,
                            SettingsRow::myBots, SettingsRow::theme, SettingsRow::changePassword}) {
      s.opens[row] = nothing;
    }
  };
  // `setup` runs on a new fixture before the model is built, so each case states only what differs
  // from the bare one. `expected` is the complete list, which makes an unexpected extra row fail
  // as surely as a missing one.
  struct Case {
    const char* name;
    std::function<void(Fixture&)> setup;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"bare: destinations missing, no updater, no cache", [](Fixture&) {}, {"signOut"}},
      {"destinations, not a bot admin", [&](Fixture& f) { openAll(f.services); },
       {"notifications", "callHistory", "myBots", "theme", "changePassword", "signOut"}},
      {"a confirmed bot admin, updater and cache",
       [&](Fixture& f) {
         openAll(f.services);
         // Answered without waiting, so the drain inside make() is enough for the `bots` row to
         // appear.
         f.services.isBotAdmin = []() -> QCoro::Task<bool> { co_return true; };
         f.services.checkUpdates = []() -> QCoro::Task<UpdateCheckOutcome> { co_return UpdateCheckOutcome::upToDate; };
         f.services.cacheAvailable = [] { return true; };
         f.services.clearCache = nothing;
       },
       {"notifications", "callHistory", "bots", "myBots", "theme", "checkUpdates", "changePassword", "clearCache",
        "signOut"}},
      {"a failed admin check keeps the row out; cache not available",
       [&](Fixture& f) {
         openAll(f.services);
         // The co_return after the throw is never reached, but it makes the lambda a coroutine.
         // The exception is then stored in the task and appears when the model awaits it; without
         // it the call itself would throw.
         f.services.isBotAdmin = []() -> QCoro::Task<bool> {
           throw std::runtime_error("down");
           co_return true;
         };
         // The clearing function is present here too, so the missing `clearCache` row can come
         // only from this answer.
         f.services.cacheAvailable = [] { return false; };
         f.services.clearCache = nothing;
       },
       {"notifications", "callHistory", "myBots", "theme", "changePassword", "signOut"}},
      {"two accounts bring the contact-sync row",
       [](Fixture& f) {
         f.inputs.accounts.push_back(account(QStringLiteral("bob@example.org")));
         // The row needs both this function and a second account: this case has both, while the
         // last one has the function with a single account and expects no row.
         f.services.setContactSync = [](bool) { return nothing(); };
       },
       {"contactSync", "signOut"}},
      {"one account: no contact-sync row", [](Fixture& f) { f.services.setContactSync = [](bool) { return nothing(); }; },
       {"signOut"}},
  };
  for (const Case& c : cases) {
    // A fixture for each case keeps one case's destinations and accounts out of the next.
    Fixture f;
    c.setup(f);
    auto model = f.make();
    EXPECT_EQ(rowKeys(*model), c.expected) << c.name;
  }
}

// Each row's icon says what it does: "Sign out" leaves through a door (not an outward arrow),
// "My QR code" shows a code (not an empty square), the tray row a tray (not a down arrow),
// navigation style a side rail (not a kebab).
TEST(SettingsScreenTest, RowsShowTheIconOfWhatTheyDo) {
  using kiv::messenger::Icon;
  // The store and both controllers are declared before the fixture and the model, so they are
  // destroyed after them; the services hold only plain pointers to the controllers.
  auto store = std::make_shared<kiv::messenger::MemoryKeyValueStore>();
  CloseToTrayController tray(store);
  kiv::messenger::NavStyleController nav(store);
  Fixture f;
  f.services.opens[SettingsRow::myQr] = nothing;
  f.services.closeToTray = &tray;
  f.services.navStyle = &nav;
  auto model = f.make();
  const std::pair<SettingsRow, Icon> expected[] = {{SettingsRow::signOut, Icon::logout},
                                                   {SettingsRow::myQr, Icon::qrCode},
                                                   {SettingsRow::closeToTray, Icon::inbox},
                                                   {SettingsRow::navStyle, Icon::sideRail}};
  // `signOut` needs no setup, since it shows even on a bare fixture. The icons are compared as
  // numbers so that a failure prints readable values.
  for (const auto& [row, icon] : expected) {
    const auto view = rowOf(*model, row);
    ASSERT_TRUE(view) << settingsRowKey(row).toStdString();
    EXPECT_EQ(static_cast<int>(view->icon), static_cast<int>(icon)) << settingsRowKey(row).toStdString();
  }
}

TEST(SettingsScreenTest, ProfileCardNames) {
  struct Case {
    std::optional<QString> email;
    std::optional<QString> activeEmail;
    std::optional<QString> rosterName;
    std::optional<QString> sessionName;
    QString expected;
  } cases[] = {
      {"ann@example.org"_q, std::nullopt, std::nullopt, std::nullopt, "ann"_q},
      {"@example.org"_q, std::nullopt, std::nullopt, std::nullopt, "@example.org"_q},
      {"plain"_q, std::nullopt, std::nullopt, std::nullopt, "plain"_q},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "?"_q},
      {""_q, std::nullopt, std::nullopt, "  "_q, "?"_q},
      // The roster wins over the session, found through a trimmed, lower-cased e-mail; the
      // name itself is returned untrimmed.
      {"ann@example.org"_q, " ANN@Example.org "_q, " Ann "_q, "Session"_q, " Ann "_q},
      {"ann@example.org"_q, std::nullopt, "   "_q, "Session"_q, "Session"_q},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.inputs.email = c.email;
    f.inputs.activeEmail = c.activeEmail;
    // The roster always lists ann, whatever address the case shows, so only the case's own `email`
    // and `activeEmail` decide whether her roster name is found.
    f.inputs.accounts = {account(QStringLiteral("ann@example.org"), c.rosterName)};
    // The name is copied into the lambda, because the model may ask for the session at a time of
    // its own choosing. A session without a name is still returned as a session, so the cases
    // cover a missing name and not a missing session.
    f.services.session = [name = c.sessionName]() -> std::optional<kiv::proto::MessengerSession> {
      kiv::proto::MessengerSession s;
      if (name) s.displayName = name->toStdString();
      return s;
    };
    auto model = f.make();
    EXPECT_EQ(model->fallbackName(), c.expected) << c.email.value_or(QString()).toStdString();
  }
}

TEST(SettingsScreenTest, UsernameForAnEmailNoLongerShownIsDropped) {
  Fixture f;
  // One pending answer for each address. `operator[]` creates the entry on first use, so the
  // model's ask and the test's later complete() meet at the same Completion whichever comes first.
  std::map<QString, Completion<QString>> answers;
  f.services.findUsername = [&answers](QString email) { return await(answers[email]); };
  auto model = f.make();
  SettingsInputs other = f.inputs;
  // Both addresses change while ann's lookup is still open, which leaves two lookups waiting at
  // once.
  other.email = other.activeEmail = QStringLiteral("bob@example.org");
  model->setInputs(other);
  // The older lookup answers last of all it should matter for: the card now shows bob, so "ann"
  // must not appear. A model that stored whatever arrived would show the wrong person's username
  // here.
  answers[QStringLiteral("ann@example.org")].complete(QStringLiteral("ann"));
  drain();
  EXPECT_EQ(model->ownUsername(), std::nullopt);
  answers[QStringLiteral("bob@example.org")].complete(QStringLiteral("bob"));
  drain();
  EXPECT_EQ(model->ownUsername(), QStringLiteral("bob"));
}

TEST(SettingsScreenTest, FormatsBytesAndTextScale) {
  const auto en = english();
  const auto ru = russian();
  // Units step by 1024. Below 1024 the plain count shows; from there one decimal is kept until the
  // number reaches 100, after which it is whole: 1536 / 1024 gives "1.5 KB", 99.5 MB keeps its
  // decimal and 100 KB has none. Gigabytes are the last unit, so 5000 GB stays as it is. The LL
  // suffixes keep the shifts from overflowing a 32-bit int.
  const std::pair<std::int64_t, const char*> bytes[] = {
      {0, "0 B"},           {1023, "1023 B"},          {1024, "1.0 KB"},          {1536, "1.5 KB"},
      {100 * 1024, "100 KB"}, {150LL << 20, "150 MB"}, {5000LL << 30, "5000 GB"}, {(99LL << 20) + (1 << 19), "99.5 MB"},
  };
  for (const auto& [size, text] : bytes) {
    EXPECT_EQ(SettingsScreenModel::formatBytes(size, *en), QString::fromUtf8(text)) << size;
  }
  // Russian changes the unit's letters but keeps the decimal point.
  EXPECT_EQ(SettingsScreenModel::formatBytes(1536, *ru), QStringLiteral("1.5 КБ"));
  EXPECT_EQ(SettingsScreenModel::formatBytes(12, *ru), QStringLiteral("12 Б"));
  // The label has to be rounded rather than cut: 1.15 * 100 comes out just below 115 in floating
  // point, and dropping the fraction would show 114%.
  const std::pair<double, const char*> scales[] = {{0.85, "85%"}, {1.0, "100%"}, {1.15, "115%"}, {1.3, "130%"}, {1.5, "150%"}};
  for (const auto& [scale, text] : scales) EXPECT_EQ(SettingsScreenModel::textScaleLabel(scale), QString::fromUtf8(text));
}

TEST(SettingsScreenTest, PushTexts) {
  const auto en = english();
  const auto ru = russian();
  kiv::proto::PushTestResult r;
  r.deviceCount = 1;
  r.delaySeconds = 10;
  // A known provider key is replaced by a readable name, while one with no name passes through
  // unchanged: "fcm" becomes "Firebase (Google)" and "pigeon" stays "pigeon".
  r.providers = {"fcm", "pigeon"};
  EXPECT_EQ(SettingsScreenModel::pushDialogText(r, *en),
            QStringLiteral("The push will arrive via Firebase (Google), pigeon to 1 device in about 10 seconds.\n\n"
                           "You can minimise or fully close the app now — that checks background delivery too. If you "
                           "leave the app open, the confirmation arrives inside it."));
  // Russian has three forms after a number, and 21 takes the form of 1 again. The trailing space
  // in each pattern matters: without it the form for 5 would also match inside the longer form for
  // 2.
  const std::pair<int, const char*> counts[] = {{1, "на 1 устройство "}, {2, "на 2 устройства "},
                                                {5, "на 5 устройств "}, {21, "на 21 устройство "}};
  for (const auto& [n, text] : counts) {
    r.deviceCount = n;
    EXPECT_TRUE(SettingsScreenModel::pushDialogText(r, *ru).contains(QString::fromUtf8(text))) << n;
  }
  // Stale registrations: all, some, with and without a last-seen date.
  r.deviceCount = 3;
  // When only some registrations are stale the warning counts them, here 1 of 3. It opens with a
  // blank line, which sets it apart when it is added after the dialog's text.
  r.staleCount = 1;
  EXPECT_TRUE(SettingsScreenModel::pushStaleWarning(r, *en)
                  .startsWith(QStringLiteral("\n\n⚠ 1 of 3 registrations have not been refreshed for a long time. ")));
  // With all three stale and a last date known, the warning speaks of this device and gives the
  // date instead of a count.
  r.staleCount = 3;
  // Built from local time, so the same instant shown in local time reads 05.03.2025 on any
  // machine. Noon keeps it well away from a change of date.
  const QDateTime seen(QDate(2025, 3, 5), QTime(12, 0));
  r.lastSeenAt = kiv::proto::Timestamp::fromMillisUtc(seen.toMSecsSinceEpoch());
  EXPECT_TRUE(SettingsScreenModel::pushStaleWarning(r, *en)
                  .startsWith(QStringLiteral("\n\n⚠ This device's registration has not been refreshed since 05.03.2025. ")));
  // The last-seen date is still set here, so the empty result shows that the count of stale
  // registrations alone decides whether there is a warning.
  r.staleCount = 0;
  EXPECT_EQ(SettingsScreenModel::pushStaleWarning(r, *en), QString());
}

TEST(SettingsScreenTest, PushCheckShowsOneDialogAndReportsFailures) {
  Fixture f;
  // Held open so that both taps fall within a single run of the check. `calls` counts how often
  // the service was really asked.
  Completion<kiv::proto::PushTestResult> answer;
  int calls = 0;
  f.services.testPush = [&] {
    ++calls;
    return await(answer);
  };
  auto model = f.make();
  // No drain stands between the taps: the busy flag must already be set when the first tap
  // returns, or the second would start another check.
  model->tap(SettingsRow::checkPush);
  model->tap(SettingsRow::checkPush);
  drain();
  EXPECT_TRUE(rowOf(*model, SettingsRow::checkPush)->busy);
  // A default result has no devices, so the dialog explains why push is unavailable instead of
  // announcing a delivery, and no stale warning is added to it.
  answer.complete(kiv::proto::PushTestResult{});  // no devices
  drain();
  EXPECT_EQ(calls, 1);
  ASSERT_EQ(f.ui.messages.size(), 1u);
  EXPECT_TRUE(f.ui.messages[0].startsWith(QStringLiteral("Push unavailable|This device could not obtain")));
  EXPECT_FALSE(f.ui.messages[0].contains(u'⚠'));
  EXPECT_FALSE(model->checkingPush());

  // The replacement throws inside the task, so the error arrives where the model awaits the
  // answer.
  f.services.testPush = []() -> QCoro::Task<kiv::proto::PushTestResult> {
    throw std::runtime_error("offline");
    co_return {};
  };
  // A second model is built for the failure, since services are handed over on construction. Both
  // models share the fixture's `ui` and `reports`, so the single report counted below shows that
  // the successful check made none.
  auto failing = f.make();
  failing->tap(SettingsRow::checkPush);
  drain();
  ASSERT_EQ(f.reports.size(), 1u);
  EXPECT_EQ(f.reports[0].second, (kiv::messenger::ErrorTags{{"push.action", "testPush"}}));
  EXPECT_EQ(f.ui.snacks.back(), QStringLiteral("Could not request a test push"));
  // The flag must be cleared on the failing path as well; otherwise the row would stay busy and
  // ignore later taps.
  EXPECT_FALSE(failing->checkingPush());
}

TEST(SettingsScreenTest, TwoQuickTapsRunOneUpdateCheck) {
  Fixture f;
  // Completed only after both taps and a drain, so the second tap finds the first check still
  // running. The single snack then shows that one outcome was announced once.
  Completion<UpdateCheckOutcome> outcome;
  int checks = 0;
  f.services.checkUpdates = [&] {
    ++checks;
    return await(outcome);
  };
  auto model = f.make();
  model->tap(SettingsRow::checkUpdates);
  model->tap(SettingsRow::checkUpdates);
  drain();
  outcome.complete(UpdateCheckOutcome::downloading);
  drain();
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(f.ui.snacks, std::vector<QString>{QStringLiteral("Update found — downloading…")});
  EXPECT_FALSE(model->checkingUpdates());
}

TEST(SettingsScreenTest, PreferenceSheetsShowSamplesRadioMarksAndBells) {
  using kiv::messenger::Icon;
  // The store and controllers are shared by the English and the Russian pass. What a pass changes
  // in text size, navigation style or snoozing has to be undone before the next one, because the
  // checks assume those starting values.
  auto store = std::make_shared<kiv::messenger::MemoryKeyValueStore>();
  // Virtual time moves only when a test advances it, so a snooze set below cannot run out in the
  // middle of the test.
  kiv::async::VirtualScheduler clock;
  TextScaleController scale(store);
  LocaleController locale(store);
  kiv::messenger::NavStyleController nav(store);
  DesktopNotificationPrefs prefs(store, clock);
  CacheSettingsController cache(store, [](std::int64_t) {});
  for (const auto& [strings, sample, side] : {std::tuple{english(), "Sample text", "Side"},
                                              std::tuple{russian(), "Пример текста", "Сбоку"}}) {
    Fixture f;
    f.services.textScale = &scale;
    f.services.locale = &locale;
    f.services.navStyle = &nav;
    f.services.notificationPrefs = &prefs;
    f.services.cacheSettings = &cache;
    f.services.cacheAvailable = [] { return true; };
    auto model = f.make(strings);
    // `choice` is still empty here, so the sheet counts as dismissed and the size in use remains
    // 100 %.
    model->tap(SettingsRow::textSize);
    drain();
    ASSERT_EQ(f.ui.entries.size(), 1u);
    const double steps[] = {0.85, 1.0, 1.15, 1.3, 1.5};
    const char* percents[] = {"85%", "100%", "115%", "130%", "150%"};
    ASSERT_EQ(f.ui.entries[0].size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
      const SettingsChoice& entry = f.ui.entries[0][i];
      EXPECT_EQ(entry.label, QString::fromUtf8(sample));
      // Each sample is drawn at 15 px times its step, so 0.85 gives 12.75 and 1.5 gives 22.5. The
      // fraction is kept at this stage; rounding happens only when a font is made.
      EXPECT_DOUBLE_EQ(entry.labelPixels, 15 * steps[i]);
      EXPECT_EQ(entry.value, QString::fromUtf8(percents[i]));
      EXPECT_EQ(entry.checked, steps[i] == 1.0) << "the current step, 100 %, is ticked";
    }

    // Each preference sheet fills the radio mark of the current value only.
    f.ui.choice = 2;  // the side rail
    for (SettingsRow row : {SettingsRow::language, SettingsRow::navStyle, SettingsRow::cacheLimit}) {
      const std::size_t asked = f.ui.entries.size();
      model->tap(row);
      drain();
      ASSERT_EQ(f.ui.entries.size(), asked + 1);
      std::vector<std::optional<Icon>> shown;
      for (const SettingsChoice& entry : f.ui.entries.back()) shown.push_back(entry.mark);
      // One filled mark, and all the others empty ones: together the two counts also rule out an
      // entry with no mark at all.
      EXPECT_EQ(std::count(shown.begin(), shown.end(), Icon::radioChecked), 1) << settingsRowKey(row).toStdString();
      EXPECT_EQ(std::count(shown.begin(), shown.end(), Icon::radioUnchecked), std::ssize(shown) - 1);
    }
    EXPECT_EQ(rowOf(*model, SettingsRow::navStyle)->value, QString::fromUtf8(side));
    // The limit was picked in the loop above, so the sheet is opened a second time to see the mark
    // on the new value.
    model->tap(SettingsRow::cacheLimit);
    drain();
    EXPECT_EQ(f.ui.entries.back()[2].mark, Icon::radioChecked) << "the limit chosen is now the current one";

    // Muted bells to silence, then one active bell to turn notifications back on.
    f.ui.choice = 3;
    model->tap(SettingsRow::doNotDisturb);
    drain();
    ASSERT_EQ(f.ui.entries.back().size(), 4u);
    for (const SettingsChoice& entry : f.ui.entries.back()) EXPECT_EQ(entry.mark, Icon::bellOff);
    f.ui.choice = 0;
    model->tap(SettingsRow::doNotDisturb);
    drain();
    ASSERT_EQ(f.ui.entries.back().size(), 1u);
    EXPECT_EQ(f.ui.entries.back()[0].mark, Icon::bell);
    EXPECT_FALSE(prefs.isSnoozed());
    // Puts the shared controllers back before the next language. The drain has to follow, because
    // the changes are tasks and the next pass expects 100 % to be ticked.
    kiv::async::testing::capture(scale.setScale(1.0));
    kiv::async::testing::capture(nav.setStyle(kiv::messenger::NavStyle::automatic));
    drain();
  }
}

TEST(SettingsScreenTest, TheChoiceSheetDrawsItsEntriesAsGiven) {
  using kiv::messenger::Icon;
  using kiv::messenger::KivTextScale;
  // Drawn while another text size is in use: a sample shows its own size, not enlarged again.
  KivTextScale::instance().setFactor(1.3);
  // The factor belongs to the whole process. The guard resets it even when an ASSERT leaves the
  // test early, so later tests do not measure enlarged fonts.
  const auto restore = qScopeGuard([] { KivTextScale::instance().setFactor(1.0); });
  QWidget page;
  int chosen = -1;
  // The sheet is declared after `page` and so is destroyed first. A widget removes itself from its
  // parent on destruction, so the page does not delete it again.
  std::unique_ptr<QWidget> sheet(settingsChoiceSheet(
      &page, "Text size"_q,
      {{.label = "Sample text"_q, .value = "85%"_q, .labelPixels = 12.75},
       {.label = "Sample text"_q, .value = "150%"_q, .checked = true, .labelPixels = 22.5},
       {.label = "Make it the default"_q, .mark = Icon::radioChecked, .subtitle = "People"_q, .key = "profileLangMakeDefault"_q}},
      [&chosen](int i) { chosen = i; }));
  // The buttons are taken in the order of the entries, so the numbers used below are entry
  // numbers.
  const auto buttons = sheet->findChildren<QPushButton*>();
  ASSERT_EQ(buttons.size(), 3);
  // An entry without a key is named after its position, and one with a key uses the key, which
  // lets other tests find it wherever it stands in the list.
  EXPECT_EQ(buttons[0]->objectName(), "settingsChoice-0"_q);
  EXPECT_EQ(buttons[2]->objectName(), "profileLangMakeDefault"_q);
  auto label = [&](int i) { return buttons[i]->findChild<QLabel*>("settingsChoiceLabel"_q); };
  // Fonts take whole pixels, so 12.75 becomes 13 and 22.5 becomes 23. Had the factor of 1.3 been
  // applied to the samples as well, they would be about 17 and 29.
  EXPECT_EQ(label(0)->font().pixelSize(), 13);
  EXPECT_EQ(label(1)->font().pixelSize(), 23);
  // This entry names no size of its own, so it follows the program's factor: 15 * 1.3 is 19.5,
  // drawn as 20.
  EXPECT_EQ(buttons[2]->findChild<QLabel*>("settingsChoiceLabel"_q)->font().pixelSize(), 20) << "15 px at 130 %";
  EXPECT_LT(label(0)->sizeHint().height(), label(1)->sizeHint().height());
  EXPECT_EQ(buttons[0]->findChild<QLabel*>("settingsChoiceCheck"_q), nullptr);
  EXPECT_NE(buttons[1]->findChild<QLabel*>("settingsChoiceCheck"_q), nullptr);
  // The value is part of the accessible name, as the two samples read the same and only the
  // percentage tells them apart for a screen reader.
  EXPECT_EQ(buttons[1]->accessibleName(), "Sample text 150%"_q);
  const QLabel* mark = buttons[2]->findChild<QLabel*>("settingsChoiceMark"_q);
  ASSERT_NE(mark, nullptr);
  EXPECT_EQ(mark->property("mark").toInt(), static_cast<int>(Icon::radioChecked));
  EXPECT_EQ(buttons[2]->findChildren<QLabel*>().size(), 3) << "mark, label and subtitle";
  // Laid out: the large sample keeps its descenders, and the tick does not push its row's value
  // out of the column the other values stand in.
  sheet->resize(360, sheet->sizeHint().height());
  sheet->show();
  QApplication::processEvents();
  EXPECT_GE(label(1)->height(), label(1)->fontMetrics().height());
  // The right edge of an entry's value in the sheet's coordinates. Edges taken inside each button
  // could not be compared directly with one another.
  const auto valueEnd = [&](int i) {
    auto* value = buttons[i]->findChild<QLabel*>("settingsChoiceValue"_q);
    return value->mapTo(sheet.get(), QPoint(value->width(), 0)).x();
  };
  EXPECT_EQ(valueEnd(0), valueEnd(1));
  KivTextScale::instance().setFactor(1.15);
  EXPECT_EQ(label(0)->font().pixelSize(), 13) << "a later text size leaves the samples as they are";
  // A click must report the position of the entry, not its value, since that index is what the
  // asking code turns back into a choice.
  buttons[1]->click();
  EXPECT_EQ(chosen, 1);
}

// Refuses by answering false rather than by throwing, so it covers the path where the system says
// no without an error. It never counts as enabled, so the switch has to fall back to off.
class RefusingAutostart final : public AutostartService {
 public:
  QCoro::Task<> setup(QString, QString) override { co_return; }
  QCoro::Task<bool> enable() override { co_return false; }
  QCoro::Task<bool> disable() override { co_return true; }
  QCoro::Task<bool> isEnabled() override { co_return false; }
};

TEST(SettingsScreenTest, RefusedAutostartSaysSoAndStaysOff) {
  Fixture f;
  // The second argument is a function run on the service; here it finishes at once and changes
  // nothing.
  LaunchAtStartupController autostart(std::make_shared<RefusingAutostart>(),
                                      [](AutostartService&) -> QCoro::Task<> { co_return; });
  f.services.launchAtStartup = &autostart;
  auto model = f.make();
  model->tap(SettingsRow::launchAtStartup);
  drain();
  EXPECT_EQ(f.ui.snacks, std::vector<QString>{QStringLiteral("Could not change autostart — check permissions")});
  // The row is read again after the refusal, so this is the state that was reached and not the one
  // the tap asked for.
  EXPECT_EQ(rowOf(*model, SettingsRow::launchAtStartup)->switchValue, false);
}

TEST(SettingsScreenTest, SupportOpensTheChatWithItsDraftAndReportsFailures) {
  for (const auto& strings : {english(), russian()}) {
    Fixture f;
    std::vector<QString> kinds;
    std::vector<std::optional<QString>> drafts;
    // Stands for the user being in the chat: openChat ends when this is completed. Once completed
    // it stays so, and the later chats of the same pass end at once.
    Completion<void> left;
    f.services.openSupportChat = [&kinds](QString kind) {
      // Recorded when the support room is asked for, before any chat opens, so a tap that got
      // through while the rows were busy would leave a second "idea" in this list.
      kinds.push_back(kind);
      return give<std::int64_t>(42);
    };
    f.services.openChat = [&drafts, &left](std::int64_t roomId, std::optional<QString> draft) {
      // The room number from openSupportChat has to arrive here unchanged; 42 links the two calls.
      EXPECT_EQ(roomId, 42);
      drafts.push_back(draft);
      return awaitVoid(left);
    };
    auto model = f.make(strings);
    model->tap(SettingsRow::reportBug);
    drain();
    // All three rows stay busy until the user leaves the chat.
    model->tap(SettingsRow::suggestIdea);
    // A row that was not tapped is the one looked at, which shows that the busy state belongs to
    // support as a whole.
    EXPECT_TRUE(rowOf(*model, SettingsRow::messageSupport)->busy);
    left.complete();
    drain();
    model->tap(SettingsRow::suggestIdea);
    drain();
    model->tap(SettingsRow::messageSupport);
    drain();
    // The idea was tapped twice and appears once: the tap during the open chat was dropped and not
    // kept for later.
    EXPECT_EQ(kinds, (std::vector<QString>{"bug"_q, "idea"_q, "general"_q}));
    ASSERT_EQ(drafts.size(), 3u);
    if (strings->isRussian()) {
      EXPECT_EQ(drafts[0], QStringLiteral("бот, сообщение об ошибке 🐛\n\nЧто произошло:\nОжидаемое поведение:\n"
                                          "Шаги воспроизведения:\nВерсия сборки: dev"));
      EXPECT_EQ(drafts[1], QStringLiteral("бот, идея / предложение 💡\n\nЧто предлагаете:\nКакую задачу это решает:"));
    } else {
      EXPECT_EQ(drafts[0], QStringLiteral("bot, bug report 🐛\n\nWhat happened:\nExpected behaviour:\n"
                                          "Steps to reproduce:\nBuild version: dev"));
      EXPECT_EQ(drafts[1], QStringLiteral("bot, idea / suggestion 💡\n\nWhat do you suggest:\nWhat problem does it solve:"));
    }
    // A general message starts with no draft at all, which is not the same as an empty one.
    EXPECT_EQ(drafts[2], std::nullopt);
  }

  Fixture f;
  // Fails before there is a room, so openChat, which this fixture leaves unset, is not reached.
  f.services.openSupportChat = [](QString) -> QCoro::Task<std::int64_t> {
    throw std::runtime_error("no rooms");
    co_return 0;
  };
  auto model = f.make();
  model->tap(SettingsRow::suggestIdea);
  drain();
  ASSERT_EQ(f.reports.size(), 1u);
  // The kind goes into the report's tags, so failures of the different support rows can be told
  // apart.
  EXPECT_EQ(f.reports[0].second,
            (kiv::messenger::ErrorTags{{"support.action", "openSupportChat"}, {"support.kind", "idea"}}));
  EXPECT_EQ(f.ui.snacks, std::vector<QString>{QStringLiteral("Could not open support: no rooms")});
  // The shared busy flag must be cleared after a failure too, or all the support rows would stay
  // blocked.
  EXPECT_FALSE(model->openingSupport());
}

TEST(SettingsScreenTest, ContactSyncMessagesAndADoubleTap) {
  Fixture f;
  f.inputs.accounts.push_back(account(QStringLiteral("bob@example.org")));
  std::vector<bool> stored;
  // Holds the first store open, so that the second tap falls inside it.
  Completion<void> storing;
  f.services.setContactSync = [&](bool on) {
    stored.push_back(on);
    return awaitVoid(storing);
  };
  // Captured by reference and read at each sync, so a new value here changes the next answer. An
  // empty optional means that nothing was merged; a list gives the number for the snack, here 2
  // for {7, 8}.
  std::optional<std::vector<std::int64_t>> added = std::vector<std::int64_t>{7, 8};
  int syncs = 0;
  f.inputs.onSyncContacts = [&] {
    ++syncs;
    return give(added);
  };
  auto model = f.make();
  // A second tap while the first still stores is ignored: no second flip, no second sync.
  model->tap(SettingsRow::contactSync);
  model->tap(SettingsRow::contactSync);
  drain();
  storing.complete();
  drain();
  // One stored value, true. If the second tap had been taken, a false would stand behind it and
  // the switch would end where it began.
  EXPECT_EQ(stored, std::vector<bool>{true});
  EXPECT_EQ(syncs, 1);
  EXPECT_EQ(f.ui.snacks, std::vector<QString>{QStringLiteral("Contacts merged: 2")});
  EXPECT_TRUE(model->contactSyncEnabled());

  // Off: stored, nothing else.
  storing = {};
  storing.complete();
  model->tap(SettingsRow::contactSync);
  drain();
  // Switching off runs no sync and says nothing, so both counts remain as they were.
  EXPECT_EQ(syncs, 1);
  EXPECT_EQ(f.ui.snacks.size(), 1u);
  // On again with nothing new.
  added = std::nullopt;
  // `storing` is still completed from the step above, so this tap reaches the sync without
  // waiting.
  model->tap(SettingsRow::contactSync);
  drain();
  EXPECT_EQ(f.ui.snacks.back(), QStringLiteral("No new contacts from your other accounts"));
}

TEST(SettingsScreenTest, SignOutAndRemovalAskFirst) {
  Fixture f;
  int signOuts = 0;
  std::vector<QString> removed;
  f.inputs.onSignOut = [&] {
    ++signOuts;
    return nothing();
  };
  // The address is recorded to show that removal acts on the account it was asked for, which here
  // is not the active one.
  f.inputs.onRemoveAccount = [&](QString email) {
    removed.push_back(email);
    return nothing();
  };
  auto model = f.make();
  // Both questions are first answered with no, and neither function may have run. The same two
  // calls are then repeated with yes, so only the answer makes the difference.
  f.ui.yes = false;
  model->tap(SettingsRow::signOut);
  model->removeAccount(QStringLiteral("bob@example.org"));
  drain();
  EXPECT_EQ(signOuts, 0);
  EXPECT_TRUE(removed.empty());
  f.ui.yes = true;
  model->tap(SettingsRow::signOut);
  model->removeAccount(QStringLiteral("bob@example.org"));
  drain();
  EXPECT_EQ(signOuts, 1);
  EXPECT_EQ(removed, std::vector<QString>{"bob@example.org"_q});
  EXPECT_EQ(f.ui.confirms.back(), QStringLiteral("Sign out of the account?"));
}

TEST(SettingsScreenTest, FooterAndAccountsOnThePage) {
  Fixture f;
  f.inputs.accounts.push_back(account(QStringLiteral("bob@example.org"), QStringLiteral("Bob")));
  std::vector<QString> switched;
  f.inputs.onSwitchAccount = [&](QString email) { switched.push_back(email); };
  // With no version function the footer shows the product's name alone, without a gap or
  // placeholder behind it.
  auto bare = f.make();
  EXPECT_EQ(bare->footerProduct(), QStringLiteral("QUORvale"));
  f.services.appVersion = [] { return QStringLiteral("2.3.0 (41)"); };
  // The model is made with new and handed to the page, and nothing here deletes it. The plain
  // pointer is used only while `page` is alive.
  auto* model = new SettingsScreenModel(f.inputs, f.services, english(), &f.ui);
  SettingsScreen page(model);
  // Tall enough for the accounts and the footer to be laid out together, so positions can be
  // compared without scrolling.
  page.resize(600, 1400);
  page.show();
  drain();
  EXPECT_EQ(page.findChild<QLabel*>(QStringLiteral("settingsFooterProduct"))->text(),
            QStringLiteral("QUORvale 2.3.0 (41)"));
  EXPECT_EQ(page.findChild<QLabel*>(QStringLiteral("settingsFooterSdk"))->text(), QStringLiteral("SDK build: dev"));
  auto* accounts = page.findChild<QWidget*>(QStringLiteral("settingsAccounts"));
  ASSERT_NE(accounts, nullptr);
  // Its heading stands above the card on a chip, as every other section's heading does.
  QLabel* heading = nullptr;
  // The heading is found by its text, so the check depends on the English strings the page was
  // built with.
  for (auto* label : page.findChildren<QLabel*>()) {
    if (label->text() == QStringLiteral("Accounts")) heading = label;
  }
  ASSERT_NE(heading, nullptr);
  EXPECT_FALSE(accounts->isAncestorOf(heading));
  EXPECT_TRUE(heading->property("kivReadingChip").toBool());
  // Both positions are taken in the page's coordinates: the lower edge of the heading must not
  // pass the top of the card.
  EXPECT_LE(heading->mapTo(&page, QPoint(0, heading->height())).y(), accounts->mapTo(&page, QPoint()).y());
  // The active tile does nothing; another switches at once.
  model->switchAccount(QStringLiteral("ann@example.org"));
  model->switchAccount(QStringLiteral("bob@example.org"));
  EXPECT_EQ(switched, std::vector<QString>{"bob@example.org"_q});
  // Two accounts but a single remove button: not every tile has one.
  EXPECT_EQ(page.findChildren<QWidget*>(QStringLiteral("accountRemove")).size(), 1);

  // No roster: no accounts card.
  f.inputs.accounts.clear();
  model->setInputs(f.inputs);
  drain();
  EXPECT_EQ(page.findChild<QWidget*>(QStringLiteral("settingsAccounts")), nullptr);
}

// The section button before the title: the title keeps clear of it and the bar its inset.
TEST(SettingsScreenTest, TheTitleKeepsClearOfTheSectionButton) {
  Fixture f;
  auto* model = new SettingsScreenModel(f.inputs, f.services, english(), &f.ui);
  auto* button = new QWidget();
  // A fixed size keeps the layout from stretching or shrinking the button, so the distances below
  // depend only on the bar's own spacing.
  button->setFixedSize(54, 28);
  SettingsScreen page(model, button);
  page.resize(600, 900);
  page.show();
  drain();
  auto* title = page.findChild<QLabel*>(QStringLiteral("settingsTitle"));
  ASSERT_NE(title, nullptr);
  EXPECT_GE(button->geometry().left(), 12);
  // QRect::right() is left plus width minus one. With the button at 12 and 54 wide it is 65, so
  // the title has to begin at 71 or further right.
  EXPECT_GE(title->geometry().left(), button->geometry().right() + 6);
}

// The context a window of the given theme hands its pages.
kiv::messenger::UiContext themed(kiv::messenger::QuorvaleThemeId theme) {
  kiv::messenger::UiContext context;
  // The bundle is stored first, because the theme on the next line is worked out from it.
  context.bundle = kiv::messenger::buildSdkTheme(theme);
  context.theme = context.bundle->applyTo(kiv::messenger::AppTheme{});
  return context;
}

// The colour a row's title is drawn in.
QColor titleInk(QWidget& page, SettingsRow row) {
  // The row is looked up on every call, so the check still holds if the page builds its rows anew
  // between two calls.
  auto* tile = page.findChild<QWidget*>(settingsRowKey(row));
  // ASSERT cannot be used in a function that returns a value, so the failure is noted here and the
  // next line leaves with an invalid colour instead of following a null pointer.
  EXPECT_NE(tile, nullptr);
  if (!tile) return {};
  auto* title = tile->findChild<QLabel*>(QStringLiteral("settingsRowTitle"));
  // Colours from a style sheet reach the palette only when the widget is polished, so reading
  // without this could give the earlier colour.
  title->ensurePolished();
  return title->palette().color(title->foregroundRole());
}

// Remembers the last change, so isEnabled agrees with the switch when the controller asks again.
// It starts off, and so the first click in a test turns it on.
class AcceptingAutostart final : public AutostartService {
 public:
  QCoro::Task<> setup(QString, QString) override { co_return; }
  QCoro::Task<bool> enable() override {
    on = true;
    co_return true;
  }
  QCoro::Task<bool> disable() override {
    on = false;
    co_return true;
  }
  QCoro::Task<bool> isEnabled() override { co_return on; }
  bool on = false;
};

TEST(SettingsScreenTest, ThePageFollowsASwitchOfTheTheme) {
  using kiv::messenger::QuorvaleThemeId;
  Fixture f;
  LaunchAtStartupController autostart(std::make_shared<AcceptingAutostart>(),
                                      [](AutostartService&) -> QCoro::Task<> { co_return; });
  f.services.launchAtStartup = &autostart;
  QWidget window;
  // The context is set before the page is made, so the page is built in the first theme and each
  // later set() is a change it has to notice.
  kiv::messenger::UiContext::set(&window, themed(QuorvaleThemeId::sunset));
  auto* model = new SettingsScreenModel(f.inputs, f.services, english(), &f.ui);
  // The window is the page's parent: it owns the page, and the page takes its colours from there.
  // No section button is given, hence the null.
  auto* page = new SettingsScreen(model, nullptr, &window);
  window.resize(600, 900);
  page->resize(600, 900);
  window.show();
  drain();
  const SettingsRow row = SettingsRow::launchAtStartup;
  // Worked out anew on each call from the ink the page has at that moment, at full opacity. It is
  // a function because a stored colour would still be that of the earlier theme.
  const auto expected = [&] { return QColor::fromRgba(kiv::messenger::inkOf(page).ink(0xFF)); };
  const QColor dark = expected();
  EXPECT_EQ(titleInk(*page, row), dark);
  for (auto theme : {QuorvaleThemeId::paper, QuorvaleThemeId::sunset}) {
    kiv::messenger::UiContext::set(&window, themed(theme));
    drain();
    EXPECT_EQ(titleInk(*page, row), expected()) << static_cast<int>(theme);
  }
  // After going through the light theme and back, the title must return to exactly its first
  // colour.
  EXPECT_EQ(titleInk(*page, row), dark);
  kiv::messenger::UiContext::set(&window, themed(QuorvaleThemeId::paper));
  drain();
  // The comparisons above take both sides from the same page, so they would also pass if the page
  // never noticed the change. Requiring a colour different from the first one closes that gap.
  EXPECT_NE(titleInk(*page, row), dark) << "the White theme kept the dark theme's light ink";
}


// The settings page shown with a text size of its own (the text-size row is there).
struct TextSizeFixture : Fixture {
  // Declared before `shown`, so the page is destroyed first and never outlives the controller it
  // points to.
  TextScaleController scale{std::make_shared<kiv::messenger::MemoryKeyValueStore>()};
  std::unique_ptr<SettingsScreen> shown;
  TextSizeFixture() {
    // Has to be set before the model is made on the next line; without the controller the page
    // would have no text-size row.
    services.textScale = &scale;
    shown = std::make_unique<SettingsScreen>(new SettingsScreenModel(inputs, services, english(), &ui));
    shown->resize(600, 900);
    shown->show();
    drain();
  }
};

// The text-size row shows the size in use, also when it was chosen elsewhere (another window's
// page, the restore at start-up).
TEST(SettingsScreenTest, TheTextSizeRowShowsTheSizeInUse) {
  TextSizeFixture f;
  SettingsScreen& page = *f.shown;
  // Events are processed three times because rows appear on a queued call and are laid out after
  // it. A missing row or value comes back as "(no value)", which fails the comparison with a
  // readable text instead of crashing.
  const auto shown = [&page] {
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
    auto* row = page.findChild<QWidget*>(settingsRowKey(SettingsRow::textSize));
    auto* value = row ? row->findChild<QLabel*>(QStringLiteral("settingsRowValue")) : nullptr;
    return value ? value->text().toStdString() : std::string("(no value)");
  };
  EXPECT_EQ(shown(), "100%");
  // The size is changed on the controller, past the page, so the row can know of it only by
  // listening. The returned outcome is not needed, as the drain lets the change finish.
  kiv::async::testing::capture(f.scale.setScale(1.3));
  drain();
  EXPECT_EQ(shown(), "130%");
}

// A row's icons (its own and its chevron) grow with its texts at a larger text size.
TEST(SettingsScreenTest, RowIconsGrowWithTheTextSize) {
  TextSizeFixture f;
  SettingsScreen& page = *f.shown;
  // Collects the icon heights of two rows, skipping labels that carry no picture. Sizes are
  // independent of the device's pixel ratio, so a high-density screen gives the same numbers.
  const auto sides = [&page] {
    std::vector<double> out;
    for (SettingsRow row : {SettingsRow::textSize, SettingsRow::signOut}) {
      auto* tile = page.findChild<QWidget*>(settingsRowKey(row));
      EXPECT_NE(tile, nullptr) << settingsRowKey(row).toStdString();
      if (!tile) continue;
      for (auto* label : tile->findChildren<QLabel*>())
        if (!label->pixmap().isNull())
          out.push_back(label->pixmap().deviceIndependentSize().height());
    }
    return out;
  };
  const auto normal = sides();
  ASSERT_EQ(normal.size(), 3u) << "the text size's icon and chevron, the sign-out's icon";
  // The factor is set directly, since the icons follow the program's scale and not the controller
  // behind the row.
  kiv::messenger::KivTextScale::instance().setFactor(1.3);
  drain();
  const auto larger = sides();
  // Reset before the checks, so that an ASSERT that leaves the test cannot pass the larger size on
  // to later tests.
  kiv::messenger::KivTextScale::instance().setFactor(1.0);
  ASSERT_EQ(larger.size(), normal.size());
  // Icons are drawn in whole pixels, so a little less than 1.3 is accepted. An icon of 20 px would
  // grow to 26 and has to reach 25.
  for (std::size_t i = 0; i < normal.size(); ++i) EXPECT_GE(larger[i], normal[i] * 1.25) << i;
}

TEST(SettingsScreenTest, ASwitchTurnsInPlace) {
  Fixture f;
  LaunchAtStartupController autostart(std::make_shared<AcceptingAutostart>(),
                                      [](AutostartService&) -> QCoro::Task<> { co_return; });
  f.services.launchAtStartup = &autostart;
  SettingsScreen page(new SettingsScreenModel(f.inputs, f.services, english(), &f.ui));
  // Only 160 high, so the rows do not fit and the page has something to scroll; the check on the
  // bar's maximum below confirms it.
  page.resize(600, 160);
  page.show();
  // A widget reports keyboard focus only inside the active window, so without this the hasFocus()
  // check would fail whatever the switch did.
  QApplication::setActiveWindow(&page);
  drain();
  // Rows show on a queued call, then lay out.
  for (int i = 0; i < 3; ++i) QApplication::processEvents();
  auto* bar = page.findChild<QScrollArea*>(QStringLiteral("settingsScroll"))->verticalScrollBar();
  // The switch is looked up on each use. If the row were built anew, a stored pointer would
  // dangle, whereas a fresh lookup finds the new switch and shows that it lost the focus.
  const auto switchOf = [&] {
    return page.findChild<QWidget*>(settingsRowKey(SettingsRow::launchAtStartup))
        ->findChild<kiv::messenger::KivSwitch*>(QStringLiteral("settingsRowSwitch"));
  };
  ASSERT_NE(switchOf(), nullptr);
  ASSERT_GT(bar->maximum(), 0);
  // Half way down, so a jump to the top and a jump to the end would both show.
  bar->setValue(bar->maximum() / 2);
  const int before = bar->value();
  // Turned on and then off, because the row is updated after each change and both directions must
  // leave focus and scroll position alone.
  for (bool on : {true, false}) {
    switchOf()->setFocus();
    switchOf()->click();
    drain();
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
    EXPECT_EQ(switchOf()->isChecked(), on);
    EXPECT_TRUE(switchOf()->hasFocus()) << "the turned switch keeps the keyboard";
    EXPECT_EQ(bar->value(), before) << "the page moved when the switch turned";
  }
}

// Data arriving between a row's press and its release (the own username, the cache's size)
// changes the rows in place: the row pressed is the row released, and it opens. The real
// pointer path is taken: the window's grab decides who gets the release.
TEST(SettingsScreenTest, ARowPressedAsDataArrivesStillOpensOnRelease) {
  Fixture f;
  int opened = 0;
  // Not a coroutine itself: it counts the opening during the call and returns a finished task.
  f.services.opens[SettingsRow::theme] = [&opened]() -> QCoro::Task<> {
    ++opened;
    return nothing();
  };
  f.services.opens[SettingsRow::people] = nothing;
  // The username and the cache size are both held back, so the page first shows without them and
  // both can arrive while the mouse button is down.
  Completion<QString> username;
  f.services.findUsername = [&username](QString) { return await(username); };
  Completion<std::int64_t> size;
  f.services.cacheAvailable = [] { return true; };
  f.services.cacheSize = [&size] { return await(size); };
  f.services.clearCache = nothing;
  auto* model = new SettingsScreenModel(f.inputs, f.services, english(), &f.ui);
  SettingsScreen page(model);
  page.resize(600, 900);
  page.show();
  drain();
  for (int i = 0; i < 3; ++i) QApplication::processEvents();
  auto* row = page.findChild<QWidget*>(settingsRowKey(SettingsRow::theme));
  ASSERT_NE(row, nullptr);
  // The point is worked out once, before the press, and used again for the release, as with a
  // pointer that does not move while the page changes under it.
  const QPoint at = row->mapTo(&page, row->rect().center());
  // Sent to the window and not to the row, so Qt itself works out which widget is under the
  // pointer and keeps it as the receiver of the release.
  QTest::mousePress(page.windowHandle(), Qt::LeftButton, {}, at);
  username.complete(QStringLiteral("ann"));
  size.complete(3 * 1024 * 1024);
  drain();
  for (int i = 0; i < 3; ++i) QApplication::processEvents();
  // The same pointer as before, so the row was updated and not replaced. A replaced row would
  // never receive the release that belongs to its press.
  EXPECT_EQ(page.findChild<QWidget*>(settingsRowKey(SettingsRow::theme)), row) << "the row was built anew";
  auto* at_ = page.findChild<QLabel*>(QStringLiteral("settingsProfileUsername"));
  ASSERT_NE(at_, nullptr);
  EXPECT_TRUE(at_->isVisible());
  auto* cleared = page.findChild<QWidget*>(settingsRowKey(SettingsRow::clearCache));
  ASSERT_NE(cleared, nullptr);
  // 3 * 1024 * 1024 bytes is exactly three megabytes, written with one decimal as it is below 100.
  // Taking the text from formatBytes keeps this check about the arrival of the size, not its
  // format.
  EXPECT_EQ(cleared->findChild<QLabel*>(QStringLiteral("settingsRowValue"))->text(),
            SettingsScreenModel::formatBytes(3 * 1024 * 1024, *english()));
  QTest::mouseRelease(page.windowHandle(), Qt::LeftButton, {}, at);
  drain();
  EXPECT_EQ(opened, 1);
}

// Keys alone: Tab from the page's opening reaches the rows, the row with the keyboard shows a
// ring, and Enter opens it as a click does.
TEST(SettingsScreenTest, TabReachesTheRowsAndEnterOpensOne) {
  Fixture f;
  int opened = 0;
  f.services.opens[SettingsRow::theme] = [&opened]() -> QCoro::Task<> {
    ++opened;
    return nothing();
  };
  SettingsScreen page(new SettingsScreenModel(f.inputs, f.services, english(), &f.ui));
  page.resize(600, 900);
  page.show();
  QApplication::setActiveWindow(&page);
  drain();
  for (int i = 0; i < 3; ++i) QApplication::processEvents();
  auto* row = page.findChild<QWidget*>(settingsRowKey(SettingsRow::theme));
  ASSERT_NE(row, nullptr);
  // The row's picture before it has the keyboard, to compare with later. It has to be taken ahead
  // of the first Tab.
  const QImage resting = row->grab().toImage();
  // Tab goes to whichever widget has the focus, or to the page when none has. The limit of 60 ends
  // the loop if the row cannot be reached, and the ASSERT after it then gives the reason.
  for (int i = 0; i < 60 && QApplication::focusWidget() != row; ++i) {
    QWidget* at = QApplication::focusWidget();
    QTest::keyClick(at ? at : &page, Qt::Key_Tab);
  }
  ASSERT_EQ(QApplication::focusWidget(), row) << "Tab never reached the theme row";
  // Compares whole pictures, so any visible change counts and the test is not tied to how the ring
  // is drawn.
  EXPECT_NE(row->grab().toImage(), resting) << "nothing shows that the row has the keyboard";
  QTest::keyClick(row, Qt::Key_Return);
  drain();
  EXPECT_EQ(opened, 1);
}

// The roles' rows stand above "Appearance theme". Whenever the answers come (before the page
// shows, a moment after, never), the theme row shows once, where it then stays.
TEST(SettingsScreenTest, TheRoleRowsAreInPlaceBeforeTheRowsShow) {
  enum class Answer { before, later, never };
  struct Case {
    const char* what;
    Answer when;
    bool admin;
  };
  // `admin` is the answer both roles get. In the last case nobody answers, and false there says
  // that the role rows must stay out once the wait is over.
  const Case cases[] = {
      {"known before the page shows", Answer::before, true},
      {"an administrator, a moment after", Answer::later, true},
      {"no role, a moment after", Answer::later, false},
      {"no answer", Answer::never, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    // The waiting time for the roles runs on this clock, so the test decides when it is up. It is
    // declared before the page and so outlives it.
    kiv::async::VirtualScheduler clock;
    f.services.scheduler = &clock;
    for (SettingsRow row : {SettingsRow::notifications, SettingsRow::bots, SettingsRow::platform, SettingsRow::theme}) {
      f.services.opens[row] = nothing;
    }
    // Both role questions wait on copies of one completion, so a single complete() answers them
    // together.
    Completion<bool> answer;
    if (c.when == Answer::before) answer.complete(c.admin);
    f.services.isBotAdmin = [answer] { return await(answer); };
    f.services.isPlatformAdmin = [answer] { return await(answer); };
    SettingsScreen page(new SettingsScreenModel(f.inputs, f.services, english(), &f.ui));
    page.resize(600, 900);
    page.show();
    std::vector<int> places;
    // Notes where the theme row stands, but only while it is visible; a look at rows still held
    // back adds nothing. All positions are in the page's coordinates, so any shift within the page
    // shows.
    const auto look = [&] {
      drain();
      for (int i = 0; i < 3; ++i) QApplication::processEvents();
      auto* theme = page.findChild<QWidget*>(settingsRowKey(SettingsRow::theme));
      if (!theme || !theme->isVisibleTo(&page)) return;
      places.push_back(theme->mapTo(&page, QPoint()).y());
    };
    look();
    if (c.when == Answer::later) answer.complete(c.admin);
    // With no answer, only the end of the waiting time can bring the rows out.
    if (c.when == Answer::never) clock.advance(SettingsScreenModel::kRolesWait);
    look();
    // A second full wait in every case: a timer left over from an answered question must not move
    // rows that are already showing.
    clock.advance(SettingsScreenModel::kRolesWait);
    look();
    ASSERT_FALSE(places.empty()) << "the rows never showed";
    // The positions go into a set, so a size of one means that every look at the visible row found
    // it at the same height.
    EXPECT_EQ(std::set<int>(places.begin(), places.end()).size(), 1u) << "the theme row moved once shown";
    auto* bots = page.findChild<QWidget*>(settingsRowKey(SettingsRow::bots));
    EXPECT_EQ(bots != nullptr && bots->isVisibleTo(&page), c.admin);
    // Here the row must not exist at all for someone without the role, while the bots check above
    // also accepts one that is hidden.
    EXPECT_EQ(page.findChild<QWidget*>(settingsRowKey(SettingsRow::platform)) != nullptr, c.admin);
    // The asks still waiting end.
    answer.complete(false);
    drain();
  }
}

// ---- the account screens

QCoro::Task<> refuse(std::string reason) {
  kiv::proto::EmailAuthException e;
  e.reason = std::move(reason);
  throw e;
  co_return;
}

// An ordinary exception, not a refusal with a reason. The models show its message, so the text
// here turns up in the expected error.
QCoro::Task<> failPlainly() {
  throw std::runtime_error("socket closed");
  co_return;
}

TEST(AccountScreensTest, PasswordChecksRunInOrderAndTheFirstFailureEnds) {
  const auto en = english();
  // The order is: current password present, new one at least 8 long, both entries equal, new
  // differs from current. The first case also has a new password of only 5 characters, yet hears
  // only about the missing current one. " 1234567" has 8 with its space, so it passes the length
  // check and fails on the comparison with "1234567".
  struct Case {
    QString current, next, repeat;
    std::optional<QString> expected;
  } cases[] = {
      {""_q, "short"_q, "short"_q, "Enter the current password"_q},
      {"old-pass"_q, "1234567"_q, "1234567"_q, "The new password is too short (minimum 8)"_q},
      {"old-pass"_q, "12345678"_q, "12345679"_q, "The passwords do not match"_q},
      {"old-pass"_q, "old-pass"_q, "old-pass"_q, "The new password is the same as the current one"_q},
      {"old-pass"_q, "12345678"_q, "12345678"_q, std::nullopt},
      // Spaces count and nothing is trimmed.
      {" "_q, "        "_q, "        "_q, std::nullopt},
      {"old-pass"_q, " 1234567"_q, "1234567"_q, "The passwords do not match"_q},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ChangePasswordModel::validate(c.current, c.next, c.repeat, *en), c.expected)
        << c.current.toStdString() << "/" << c.next.toStdString();
  }
}

TEST(AccountScreensTest, PasswordChangeShowsReasonsAndClosesOnSuccess) {
  // Known reasons get a text of their own, a reason without one gets the general "try again", and
  // an exception without a reason shows its own message. An empty `error` stands for success.
  struct Case {
    std::function<QCoro::Task<>()> answer;
    std::optional<QString> error;
  } cases[] = {
      {[] { return refuse("invalid_credentials"); }, "Wrong current password"_q},
      {[] { return refuse("password_too_short"); }, "The password is too short (minimum 8)"_q},
      {[] { return refuse("rate_limited"); }, "Could not change the password — try again"_q},
      {failPlainly, "Could not change the password: socket closed"_q},
      {nothing, std::nullopt},
  };
  for (const auto& c : cases) {
    FakeUi ui;
    std::vector<std::pair<QString, QString>> sent;
    AccountOperations ops;
    // The arguments are recorded before the answer, so a refused change also shows what was sent.
    // The case's answer is copied into the lambda, which keeps it independent of the loop
    // variable.
    ops.changePassword = [&sent, answer = c.answer](QString current, QString next) {
      sent.emplace_back(current, next);
      return answer();
    };
    ChangePasswordModel model(ops, english(), &ui);
    int closed = 0;
    model.close = [&closed] { ++closed; };
    // The spaces must arrive as typed; trimming them would set a password other than the one the
    // user chose.
    model.submit(" old "_q, "new-password "_q, "new-password "_q);
    drain();
    EXPECT_EQ(sent, (std::vector<std::pair<QString, QString>>{{" old "_q, "new-password "_q}}));
    EXPECT_EQ(model.error(), c.error);
    // After an error the form has to be usable again. Nothing is required of the busy flag on
    // success, because the screen is closing.
    EXPECT_FALSE(model.busy() && c.error);
    EXPECT_EQ(closed, c.error ? 0 : 1);
    EXPECT_EQ(ui.snacks, c.error ? std::vector<QString>{} : std::vector<QString>{"Password changed"_q});
  }
}

TEST(AccountScreensTest, DeletionAsksAndShowsReasons) {
  FakeUi ui;
  int calls = 0;
  std::function<QCoro::Task<>()> answer = [] { return refuse("invalid_credentials"); };
  AccountOperations ops;
  // Captures by reference, so giving `answer` a new value further down changes what the next
  // deletion gets from the same model.
  ops.deleteMyAccount = [&](QString) {
    ++calls;
    return answer();
  };
  DeleteAccountModel model(ops, english(), &ui);
  int home = 0;
  model.backToRoot = [&home] { ++home; };
  model.submit(QString());  // an empty password does nothing at all
  drain();
  EXPECT_TRUE(ui.confirms.empty());
  // With the question answered by no, the deletion is never asked for, which `calls` shows by
  // remaining at zero.
  ui.yes = false;
  model.submit(QStringLiteral("pw"));
  drain();
  EXPECT_EQ(calls, 0);
  ui.yes = true;
  model.submit(QStringLiteral("pw"));
  drain();
  EXPECT_EQ(model.error(), QStringLiteral("Wrong password"));
  answer = [] { return refuse("account_locked"); };
  model.submit(QStringLiteral("pw"));
  drain();
  // A reason without a text of its own is shown as it came, unlike the password screen, which
  // falls back to a general sentence.
  EXPECT_EQ(model.error(), QStringLiteral("Could not delete the account: account_locked"));
  answer = nothing;
  model.submit(QStringLiteral("pw"));
  drain();
  // Three calls for three confirmed tries: wrong password, locked account, success. The empty
  // password and the refused question are not among them.
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(home, 1);
  EXPECT_EQ(ui.snacks, std::vector<QString>{"Account deleted"_q});
}

TEST(AccountScreensTest, ErrorLinesTakeTheColoursOfTheWindowTheyArePlacedIn) {
  using kiv::messenger::QuorvaleThemeId;
  for (auto theme : {QuorvaleThemeId::sunset, QuorvaleThemeId::paper}) {
    QWidget window;
    kiv::messenger::UiContext::set(&window, themed(theme));
    // Built before they are placed, as a navigator builds its pages.
    auto* change = new ChangePasswordScreen(new ChangePasswordModel({}, english()));
    auto* remove = new DeleteAccountScreen(new DeleteAccountModel({}, english()));
    auto* column = new QVBoxLayout(&window);
    column->addWidget(change);
    column->addWidget(remove);
    window.show();
    // Only the current password is filled in, so the submit stops at the form's own checks and
    // shows the error line. That is why a model with empty operations is enough here.
    change->findChild<QLineEdit*>(QStringLiteral("passwordCurrent"))->setText(QStringLiteral("x"));
    change->findChild<QPushButton*>(QStringLiteral("passwordSubmit"))->click();
    drain();
    const kiv::messenger::Argb sheet = kiv::messenger::inkOf(&window).sheetBase;
    for (const char* name : {"passwordError", "deleteWarning"}) {
      auto* line = window.findChild<QLabel*>(QLatin1String(name));
      ASSERT_NE(line, nullptr) << name;
      ASSERT_TRUE(line->isVisible()) << name;
      // The label takes on its style sheet colours when polished, so the palette is read only
      // after this.
      line->ensurePolished();
      const QColor ink = line->palette().color(line->foregroundRole());
      EXPECT_EQ(ink, kiv::messenger::errorColourOf(&window)) << name << " theme " << int(theme);
      // 4.5 to 1 is the WCAG AA minimum for text of normal size, measured here against the sheet
      // the line stands on.
      EXPECT_GE(kiv::messenger::contrastRatio(ink.rgba(), sheet), 4.5) << name << " theme " << int(theme);
    }
  }
}

// Only the fields that sorting, titles and times depend on can be set; the first-seen time is
// always the epoch. A platform matters only for a title without a usable name.
kiv::proto::DeviceSessionInfo device(std::int64_t id, bool current, std::int64_t lastSeenMs,
                                     std::optional<std::string> name = std::nullopt,
                                     std::optional<kiv::proto::DevicePlatform> platform = std::nullopt) {
  kiv::proto::DeviceSessionInfo d;
  d.sessionId = id;
  d.isCurrent = current;
  d.deviceName = std::move(name);
  d.platform = platform;
  d.firstSeenAt = kiv::proto::Timestamp::fromMillisUtc(0);
  d.lastSeenAt = kiv::proto::Timestamp::fromMillisUtc(lastSeenMs);
  return d;
}

TEST(AccountScreensTest, DevicesSortTitleAndTimes) {
  // The current device comes first although it was seen longest ago (50); the others follow from
  // newest to oldest, 300, 200, 100, which gives the ids 3, 2, 4, 1.
  std::vector<kiv::proto::DeviceSessionInfo> list = {device(1, false, 100), device(2, false, 300),
                                                     device(3, true, 50), device(4, false, 200)};
  DevicesModel::sortSessions(list);
  std::vector<std::int64_t> ids;
  for (const auto& d : list) ids.push_back(d.sessionId);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{3, 2, 4, 1}));

  const auto en = english();
  const auto ru = russian();
  // The name is trimmed before use. If nothing is left the platform names the device, and without
  // a platform the general word does.
  EXPECT_EQ(DevicesModel::title(device(1, false, 0, "  Work laptop "), *en), QStringLiteral("Work laptop"));
  EXPECT_EQ(DevicesModel::title(device(1, false, 0, "   "), *en), QStringLiteral("Device"));
  EXPECT_EQ(DevicesModel::title(device(1, false, 0, "", kiv::proto::DevicePlatform::desktop), *ru),
            QStringLiteral("Компьютер"));
  // The day is written without a leading zero while hours and minutes have two digits, so 7 March
  // at 9:05 reads "7 Mar 2025, 09:05".
  const QDateTime at(QDate(2025, 3, 7), QTime(9, 5));
  EXPECT_EQ(DevicesModel::formatTime(at, *en), QStringLiteral("7 Mar 2025, 09:05"));
  EXPECT_EQ(DevicesModel::formatTime(at, *ru), QStringLiteral("7 мар 2025, 09:05"));
}

TEST(AccountScreensTest, EndingSessionsOnceWithBothAnswers) {
  FakeUi ui;
  // Nothing here removes a device when it is revoked, so session 2 is still in the list after its
  // first ending and can be ended a second time.
  std::vector<kiv::proto::DeviceSessionInfo> server = {device(1, true, 10), device(2, false, 5)};
  std::vector<std::int64_t> revoked;
  Completion<bool> answer;
  std::vector<std::pair<std::exception_ptr, kiv::messenger::ErrorTags>> reports;
  AccountOperations ops;
  ops.listMyDevices = [&server] { return give(QList<kiv::proto::DeviceSessionInfo>(server.begin(), server.end())); };
  ops.revokeDevice = [&](std::int64_t id) {
    revoked.push_back(id);
    // The completion is looked up through a reference at each call, so the fresh one assigned
    // below serves the second ending.
    return await(answer);
  };
  DevicesModel model(ops, english(), &ui, [&reports](std::exception_ptr e, kiv::messenger::ErrorTags tags) {
    reports.emplace_back(std::move(e), std::move(tags));
  });
  model.load();
  drain();
  ASSERT_TRUE(model.sessions());
  EXPECT_EQ(model.othersCount(), 1);
  model.endSession(2);
  drain();
  model.endSession(2);  // the same ending runs: no second dialog
  drain();
  EXPECT_EQ(ui.confirms.size(), 1u);
  EXPECT_EQ(revoked, std::vector<std::int64_t>{2});
  answer.complete(true);
  drain();
  // The first ending is over by now, so the completion can be replaced. This one is answered in
  // advance with false, which means there was no session left to end.
  answer = {};
  answer.complete(false);
  model.endSession(2);
  drain();
  EXPECT_EQ(ui.snacks, (std::vector<QString>{"Session ended"_q, "The session had already ended"_q}));
  EXPECT_FALSE(model.ending(2));

  ops.revokeDevice = [](std::int64_t) -> QCoro::Task<bool> {
    throw std::runtime_error("gone");
    co_return false;
  };
  // A new model for the changed operations. Both models write to the same `reports`, so the single
  // entry also shows that an answer of false was not reported as an error.
  DevicesModel failing(ops, english(), &ui, [&reports](std::exception_ptr e, kiv::messenger::ErrorTags tags) {
    reports.emplace_back(std::move(e), std::move(tags));
  });
  failing.load();
  drain();
  failing.endSession(2);
  drain();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].second, (kiv::messenger::ErrorTags{{"devices.action", "revokeDevice"}}));
  EXPECT_EQ(ui.snacks.back(), QStringLiteral("Could not end the session: gone"));
}

// ---- the profile editor

kiv::proto::ProfileTranslation translation(const char* locale, const char* name) {
  kiv::proto::ProfileTranslation t;
  t.locale = locale;
  t.displayName = name;
  return t;
}

// A server of translations the editor talks to, with a journal of what it was asked.
struct ProfileServer {
  std::vector<kiv::proto::ProfileTranslation> translations;
  // Empty until a default is known. Setting one through the operations changes it, so a reload
  // shows the new default.
  std::optional<QString> defaultLocale;
  std::vector<QString> journal;
  // One element for each update of the cached profile. An empty element means that no name was
  // given and the cached one is kept.
  std::vector<std::optional<QString>> cachedNames;
  // Held answers to the list calls, in order; empty: answered at once.
  std::vector<Completion<std::vector<kiv::proto::ProfileTranslation>>> held;
  std::vector<std::pair<std::exception_ptr, kiv::messenger::ErrorTags>> reports;

  // The functions capture `this`, so the server must outlive every model built on them, including
  // saves that end after the model is gone.
  ProfileOperations ops() {
    ProfileOperations o;
    o.listTranslations = [this] {
      if (!held.empty()) {
        // The handle is copied out before its element is erased; a reference into the vector would
        // be left dangling.
        auto next = held.front();
        held.erase(held.begin());
        return await(next);
      }
      return give(translations);
    };
    o.profileLocale = [this] { return give(defaultLocale); };
    o.setDisplayName = [this](QString name) {
      journal.push_back("name "_q + name);
      return nothing();
    };
    // Writes to the journal only; `translations` is not touched, so a list loaded after a save
    // does not contain the saved text.
    o.setTranslation = [this](QString locale, QString name) {
      journal.push_back("translation "_q + locale + " "_q + name);
      return nothing();
    };
    o.setDefaultLocale = [this](QString locale) {
      journal.push_back("default "_q + locale);
      defaultLocale = locale;
      return nothing();
    };
    o.deleteTranslation = [this](QString locale) {
      journal.push_back("delete "_q + locale);
      // The entry really goes, so a list asked for after this lacks it, while an answer held from
      // before can still contain it. The stale-load test depends on that difference.
      std::erase_if(translations, [&locale](const auto& t) { return QString::fromStdString(t.locale) == locale; });
      return nothing();
    };
    o.cacheProfile = [this](std::optional<QString> name, std::optional<QString>) {
      cachedNames.push_back(name);
      return nothing();
    };
    o.invalidateRooms = [] {};
    o.report = [this](std::exception_ptr e, kiv::messenger::ErrorTags tags) {
      reports.emplace_back(std::move(e), std::move(tags));
    };
    return o;
  }
};

TEST(ProfileEditTest, BaseNameChecks) {
  const QString fifty(50, u'a');
  // `error` is what the form says, and `sent` is the name the screen closes with. The second case
  // fills the limit exactly, 2 + 46 + 2 = 50 units, and closes with the 46 that remain after
  // trimming.
  struct Case {
    QString typed;
    std::optional<QString> error;
    std::optional<QString> sent;
  } cases[] = {
      {fifty, std::nullopt, fifty},
      {"  "_q + QString(46, u'a') + "  "_q, std::nullopt, QString(46, u'a')},
      {"   "_q, "The name cannot be empty"_q, std::nullopt},
      {""_q, "The name cannot be empty"_q, std::nullopt},
  };
  for (const auto& c : cases) {
    ProfileServer server;
    FakeUi ui;
    ProfileEditModel model({}, server.ops(), english(), &ui);
    std::optional<QString> closedWith;
    model.close = [&closedWith](QString name) { closedWith = name; };
    model.setText(c.typed);
    model.save();
    drain();
    EXPECT_EQ(model.error(), c.error) << c.typed.toStdString();
    EXPECT_EQ(closedWith, c.sent);
  }
  // 51 units can only come from outside the field's cut: the check still holds.
  ProfileServer server;
  // The long name comes in as the starting value and so never passes through setText, which would
  // have shortened it.
  ProfileEditModel model({.displayName = QString(51, u'b')}, server.ops(), english());
  model.save();
  drain();
  EXPECT_EQ(model.error(), QStringLiteral("The name is too long (max 50)"));
  EXPECT_TRUE(server.journal.empty());
}

TEST(ProfileEditTest, PasteOfFiftyUnitsEndingInAnEmojiKeepsNoHalfPair) {
  ProfileServer server;
  ProfileEditModel model({}, server.ops(), english());
  // The emoji takes two UTF-16 units, which makes 49 + 2 = 51. A plain cut at 50 would keep its
  // first half, an invalid character, so the whole emoji is dropped. After 48 letters it ends
  // exactly at 50 and stays.
  const QString pasted = QString(49, u'x') + QStringLiteral("😀");  // 51 units
  EXPECT_EQ(model.setText(pasted), QString(49, u'x'));
  EXPECT_EQ(model.setText(QString(48, u'x') + QStringLiteral("😀")), QString(48, u'x') + QStringLiteral("😀"));
}

// The name field counts its units against the limit, and the username that cannot change ends
// in a lock.
TEST(ProfileEditTest, TheFieldCountsAndTheUsernameShowsItsLock) {
  ProfileServer server;
  auto* model = new ProfileEditModel({.displayName = QStringLiteral("Ann"), .username = QStringLiteral("ann.lee")},
                                     server.ops(), english());
  ProfileEditScreen screen(model);  // takes the model
  drain();
  auto* counter = screen.findChild<QLabel*>(QStringLiteral("profileNameCounter"));
  ASSERT_NE(counter, nullptr);
  EXPECT_EQ(counter->text(), QStringLiteral("3/50"));
  auto* field = screen.findChild<QLineEdit*>(QStringLiteral("profileNameField"));
  // Four more characters typed into the field take the counter from 3 to 7, so it follows the
  // typing and is not only set on opening.
  QTest::keyClicks(field, QStringLiteral(" Lee"));
  EXPECT_EQ(counter->text(), QStringLiteral("7/50"));
  auto* lock = screen.findChild<QLabel*>(QStringLiteral("profileUsernameLock"));
  ASSERT_NE(lock, nullptr);
  EXPECT_FALSE(lock->pixmap().isNull());
}

// Under the program's own style sheet (which gives every push button its padding) the photo
// button stays a whole circle inside the avatar's box instead of being cut flat at its foot.
TEST(ProfileEditTest, ThePhotoButtonIsAWholeCircleInsideTheAvatarsBox) {
  ProfileServer server;
  // The style sheet belongs to the whole application, so the earlier one is kept and put back at
  // the end.
  const QString before = qApp->styleSheet();
  qApp->setStyleSheet(applicationStyleSheet(*kiv::messenger::QuorvaleTheme::glassSunset()));
  {
    // The inner block ends the screen before the old style sheet returns, so the screen is not
    // restyled while the application is being put back.
    ProfileEditScreen screen(new ProfileEditModel({.displayName = QStringLiteral("Ann")}, server.ops(), english()));
    screen.resize(460, 620);
    screen.show();
    drain();
    auto* camera = screen.findChild<QAbstractButton*>(QStringLiteral("profileAvatarButton"));
    ASSERT_NE(camera, nullptr);
    // geometry() is in the parent's coordinates, so it compares directly with the parent's rect.
    // An edge reaching outside would be clipped.
    EXPECT_TRUE(camera->parentWidget()->rect().contains(camera->geometry()))
        << camera->geometry().x() << "," << camera->geometry().y() << " " << camera->width() << "x"
        << camera->height() << " in " << camera->parentWidget()->width() << "x" << camera->parentWidget()->height();
    EXPECT_EQ(camera->width(), camera->height());
  }
  qApp->setStyleSheet(before);
}

TEST(ProfileEditTest, VersionsKeepTheirTextsAndTheAddDialogLeavesTakenOnesOut) {
  ProfileServer server;
  // One version with a name and one without: the empty one still counts as taken and may not be
  // offered for adding.
  server.translations = {translation("de", "Anna"), translation("fr", "")};
  server.defaultLocale = QStringLiteral("en");
  FakeUi ui;
  ProfileEditModel model({.displayName = QStringLiteral("Ann")}, server.ops(), english(), &ui);
  model.start();
  drain();
  EXPECT_EQ(model.baseChipLabel(), QStringLiteral("Default · EN"));
  // Each version keeps its own unsaved text. Switching away stores what was typed and switching
  // back restores it, for the base name (no locale) as for "de", where the typed text wins over
  // the loaded "Anna".
  model.setText(QStringLiteral("Ann typed"));
  model.switchTo(QStringLiteral("de"));
  EXPECT_EQ(model.text(), QStringLiteral("Anna"));
  model.setText(QStringLiteral("Anna typed"));
  model.switchTo(std::nullopt);
  EXPECT_EQ(model.text(), QStringLiteral("Ann typed"));
  model.switchTo(QStringLiteral("de"));
  EXPECT_EQ(model.text(), QStringLiteral("Anna typed"));
  // Taken: de, fr (listed) and en (the default).
  EXPECT_EQ(model.addableCodes(),
            (std::vector<QString>{"ru"_q, "es"_q, "it"_q, "pt"_q, "tr"_q, "uk"_q, "kk"_q, "zh"_q, "ar"_q}));
  // Index 0 is the first code still free, "ru". Adding only opens an empty version to edit; the
  // server hears of it when it is saved.
  ui.choice = 0;
  model.addLanguage();
  drain();
  EXPECT_EQ(ui.chosenFrom.back().front(), QStringLiteral("Русский (RU)"));
  EXPECT_EQ(ui.entries.back().front().key, QStringLiteral("profileLangOption-ru"));
  EXPECT_EQ(model.edited(), QStringLiteral("ru"));
  EXPECT_EQ(model.text(), QString());
  EXPECT_TRUE(server.journal.empty()) << "nothing is sent before saving";
  // A language version saves as typed, empty included, and the screen stays.
  model.save();
  drain();
  // The journal puts a space between locale and name, so the trailing space with nothing after it
  // is the empty name. The base name could not be saved empty.
  EXPECT_EQ(server.journal, std::vector<QString>{"translation ru "_q});
  EXPECT_EQ(ui.snacks.back(), QStringLiteral("Name (RU) saved"));
}

TEST(ProfileEditTest, MenuActionsAndTheStaleLoad) {
  ProfileServer server;
  server.translations = {translation("de", "Anna"), translation("fr", "")};
  FakeUi ui;
  ProfileEditModel model({.displayName = QStringLiteral("Ann")}, server.ops(), english(), &ui);
  // The opening load is held and answers only after the reload that follows a delete.
  Completion<std::vector<kiv::proto::ProfileTranslation>> opening;
  // One held answer, and it goes to the opening load. The reload after the deletion finds the list
  // empty and is answered at once with what the server has by then.
  server.held = {opening};
  model.start();
  drain();
  model.switchTo(QStringLiteral("de"));
  // The index into the menu's two entries: 0 makes the version the default and 1 deletes it.
  ui.choice = 1;  // delete
  model.openMenu(QStringLiteral("de"));
  drain();
  EXPECT_EQ(server.journal, std::vector<QString>{"delete de"_q});
  ASSERT_EQ(ui.entries.back().size(), 2u);
  EXPECT_EQ(ui.entries.back()[0].key, QStringLiteral("profileLangMakeDefault"));
  EXPECT_EQ(ui.entries.back()[0].subtitle, QStringLiteral("People whose language is not filled in will see this version"));
  EXPECT_EQ(ui.entries.back()[1].key, QStringLiteral("profileLangDelete"));
  EXPECT_EQ(model.edited(), std::nullopt) << "deleting the edited translation goes back to the base";
  EXPECT_EQ(model.text(), QStringLiteral("Ann"));
  // The list as it was before the deletion, delivered after the newer one. The model must go by
  // which load was started last, not by which answered last.
  opening.complete(std::vector<kiv::proto::ProfileTranslation>{translation("de", "Anna"), translation("fr", "")});
  drain();
  ASSERT_EQ(model.translations().size(), 1u) << "the older load must not bring back the deleted one";
  EXPECT_EQ(model.translations()[0].locale, "fr");
  EXPECT_EQ(ui.snacks.back(), QStringLiteral("The DE translation was deleted"));

  // Make the default with an empty name: no translation is sent, the roster name is kept.
  ui.choice = 0;
  model.openMenu(QStringLiteral("fr"));
  drain();
  EXPECT_EQ(server.journal.back(), QStringLiteral("default fr"));
  // Only the deletion and the change of default are in the journal. Sending a translation here
  // would have written an empty name for "fr".
  EXPECT_EQ(server.journal.size(), 2u);
  EXPECT_EQ(server.cachedNames, std::vector<std::optional<QString>>{std::nullopt});
  EXPECT_EQ(model.baseChipLabel(), QStringLiteral("Default · FR"));

  // A failing action is reported with its tags.
  ProfileServer broken;
  auto ops = broken.ops();
  ops.deleteTranslation = [](QString) { return refuse("nope"); };
  ProfileEditModel failing({}, ops, english(), &ui);
  ui.choice = 1;
  failing.openMenu(QStringLiteral("it"));
  drain();
  ASSERT_EQ(broken.reports.size(), 1u);
  EXPECT_EQ(broken.reports[0].second,
            (kiv::messenger::ErrorTags{{"profile.action", "delete"}, {"profile.locale", "it"}}));
  EXPECT_EQ(ui.snacks.back(), QStringLiteral("The action failed"));
}

TEST(ProfileEditTest, AClosedScreenChangesNothing) {
  ProfileServer server;
  Completion<void> saving;
  auto ops = server.ops();
  // Keeps the save open across the end of the model. The journal entry of the original function is
  // lost, but this test does not read the journal.
  ops.setDisplayName = [&saving](QString) { return awaitVoid(saving); };
  int closes = 0;
  FakeUi ui;
  auto model = std::make_unique<ProfileEditModel>(ProfileEditInputs{.displayName = QStringLiteral("Ann")}, ops,
                                                  english(), &ui);
  model->close = [&closes](QString) { ++closes; };
  model->save();
  model->save();  // saving: ignored
  drain();
  // The model goes while its save still waits. What runs after the completion may no longer touch
  // the model, its close function or the ui.
  model.reset();
  saving.complete();
  drain();
  EXPECT_EQ(closes, 0);
  // The one entry also shows that the second save() was ignored, since each completed save updates
  // the roster once.
  EXPECT_EQ(server.cachedNames.size(), 1u) << "the roster still learns the saved name";
  EXPECT_TRUE(ui.snacks.empty());
}


// ---- the account screens against the test server, on the real auth controller

class AccountScreensServerTest : public test::SecretScanTest {
 protected:
  // The base is set up first. If the server cannot listen, the ASSERT ends the setup and gtest
  // skips the test's body, so no test runs without an address to talk to.
  void SetUp() override {
    SecretScanTest::SetUp();
    ASSERT_TRUE(server.listen());
  }
  void TearDown() override {
    // The controllers go before the base is torn down, while the server they talk to still exists.
    controllers.clear();
    SecretScanTest::TearDown();
  }
  // Every call builds a controller with a store of its own, so each behaves as a separate device
  // that shares no session with the others. The fixture keeps ownership; the returned pointer
  // stays valid as the vector grows, because only the unique_ptr moves.
  EmailAuthController* controller() {
    auto storage = std::make_shared<kiv::messenger::MemoryKeyValueStore>();
    controllers.push_back(std::make_unique<EmailAuthController>(EmailAuthControllerOptions{
        .storage = storage,
        .baseUrl = server.baseUrl(),
        .reporter = [](std::exception_ptr, kiv::messenger::ErrorTags) {},
        .hostName = [] { return QStringLiteral("desk"); },
        .appVersion = QStringLiteral("1.0+1")}));
    return controllers.back().get();
  }
  void account(const char* name) {
    const std::string password = std::string("password-") + name;
    secret(QString::fromStdString(password));
    server.model().createAccount(std::string(name) + "@example.test", password, name, name, true);
  }
  // Nothing when it went through, else the failure's text.
  template <class T>
  std::optional<std::string> run(QCoro::Task<T> task) {
    // The task's value is dropped and only its failure is returned, so EXPECT_FALSE(run(…)) means
    // that the call went through and EXPECT_TRUE(run(…)) that it was refused.
    auto outcome = kiv::async::testing::capture(std::move(task));
    // Answers come over a connection, so the loop has to run until the task is done; draining what
    // is already queued would not be enough.
    EXPECT_TRUE(kiv::async::testing::runUntil([&] { return outcome->done; }));
    if (!outcome->error) return std::nullopt;
    try {
      std::rethrow_exception(outcome->error);
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  }
  // Returns false when 20 seconds pass without the condition becoming true, so callers assert on
  // the result. The condition is checked repeatedly and should only look, not change anything.
  static bool waitFor(const std::function<bool()>& done) {
    return kiv::async::testing::runUntil(done, std::chrono::seconds(20));
  }

  // Declared before `controllers`, so it is destroyed after them in any case.
  kiv::testserver::TestServer server{{.model = {.passwordIterations = 1000}}};
  std::vector<std::unique_ptr<EmailAuthController>> controllers;
};

TEST_F(AccountScreensServerTest, AfterAPasswordChangeTheNewPasswordSignsInAndTheOldFails) {
  account("ann");
  auto* auth = controller();
  ASSERT_FALSE(run(auth->signIn("ann@example.test"_q, "password-ann"_q)));
  FakeUi ui;
  ChangePasswordModel model(AccountOperations::of(auth), english(), &ui);
  int closed = 0;
  model.close = [&closed] { ++closed; };
  secret("new password "_q);
  model.submit("password-ann"_q, "new password "_q, "new password "_q);
  // The models have no task to wait on, so tests watch their visible effects: here the screen
  // closing, with the model's error printed if that never happens.
  ASSERT_TRUE(waitFor([&] { return closed == 1; })) << (model.error() ? model.error()->toStdString() : "");
  EXPECT_EQ(ui.snacks, std::vector<QString>{"Password changed"_q});

  // Each attempt uses a new controller, so the answer comes from the server's idea of the password
  // and not from a session already held.
  EXPECT_FALSE(run(controller()->signIn("ann@example.test"_q, "new password "_q))) << "typed, never trimmed";
  EXPECT_TRUE(run(controller()->signIn("ann@example.test"_q, "password-ann"_q)));
  EXPECT_TRUE(run(controller()->signIn("ann@example.test"_q, "new password"_q)));

  // The screen opened again: the old password is now the wrong current one.
  ChangePasswordModel again(AccountOperations::of(auth), english(), &ui);
  again.close = [&closed] { ++closed; };
  again.submit("password-ann"_q, "third password"_q, "third password"_q);
  // Waits for the end of the run as well as for an error, since the flag is cleared and the error
  // set as parts of the same ending.
  ASSERT_TRUE(waitFor([&] { return !again.busy() && again.error(); }));
  EXPECT_EQ(again.error(), "Wrong current password"_q);
  EXPECT_EQ(closed, 1);
}

TEST_F(AccountScreensServerTest, EndingAnotherSessionEndsItsCalls) {
  account("ann");
  // Two controllers signed in to one account give the server two sessions, which play the two
  // devices.
  auto* phone = controller();
  auto* desk = controller();
  ASSERT_FALSE(run(phone->signIn("ann@example.test"_q, "password-ann"_q)));
  ASSERT_FALSE(run(desk->signIn("ann@example.test"_q, "password-ann"_q)));
  ASSERT_FALSE(run(phone->listMyDevices())) << "the phone's session works before";
  FakeUi ui;
  DevicesModel model(AccountOperations::of(desk), english(), &ui);
  model.load();
  ASSERT_TRUE(waitFor([&] { return model.sessions().has_value(); }));
  ASSERT_EQ(model.sessions()->size(), 2u);
  EXPECT_TRUE(model.sessions()->front().isCurrent);
  EXPECT_EQ(model.othersCount(), 1);
  // The current session is sorted to the front, so with two in the list the last one is the
  // phone's.
  const std::int64_t other = model.sessions()->back().sessionId;
  model.endSession(other);
  // Both conditions are needed before going on: the snack says that the ending was answered, and
  // ending() that the model accepts another for this id.
  ASSERT_TRUE(waitFor([&] { return !ui.snacks.empty() && !model.ending(other); }));
  EXPECT_EQ(ui.snacks, std::vector<QString>{"Session ended"_q});
  ASSERT_TRUE(waitFor([&] { return model.sessions() && model.sessions()->size() == 1u; }))
      << "the list is loaded again";

  EXPECT_TRUE(run(phone->listMyDevices())) << "the ended session's calls are refused";
  EXPECT_FALSE(run(desk->listMyDevices())) << "the own session goes on";
  // The id is no longer in the list, yet the model still passes it to the server, whose answer
  // turns into the second message.
  model.endSession(other);
  ASSERT_TRUE(waitFor([&] { return ui.snacks.size() == 2u && !model.ending(other); }));
  EXPECT_EQ(ui.snacks.back(), "The session had already ended"_q);
}

TEST_F(AccountScreensServerTest, DeletingOneOfTwoAccountsLeavesTheOtherUsableThenTheLastReachesSignIn) {
  account("ann");
  account("bob");
  auto* auth = controller();
  ASSERT_FALSE(run(auth->signIn("ann@example.test"_q, "password-ann"_q)));
  // The account signed in last becomes the active one, so the deletions below begin with bob.
  ASSERT_FALSE(run(auth->signIn("bob@example.test"_q, "password-bob"_q)));
  ASSERT_EQ(auth->signedInEmail(), "bob@example.test"_q);
  FakeUi ui;
  int home = 0;
  // Runs one deletion on a model of its own and returns its error, or nothing on success. `home`
  // keeps counting across calls, so the wait compares it with its value from just before. A
  // failure ends the wait through the error instead.
  auto remove = [&](const QString& password) {
    DeleteAccountModel model(AccountOperations::of(auth), english(), &ui);
    model.backToRoot = [&home] { ++home; };
    const int before = home;
    model.submit(password);
    EXPECT_TRUE(waitFor([&] { return home > before || (!model.busy() && model.error()); }));
    return model.error();
  };
  EXPECT_EQ(remove("password-ann"_q), "Wrong password"_q) << "the other account's password";
  EXPECT_EQ(auth->accounts().size(), 2);

  EXPECT_EQ(remove("password-bob"_q), std::nullopt);
  EXPECT_EQ(home, 1);
  EXPECT_EQ(ui.snacks, std::vector<QString>{"Account deleted"_q});
  // After the active account is deleted the controller moves to the one that remains, and its
  // session keeps working.
  EXPECT_EQ(auth->signedInEmail(), "ann@example.test"_q);
  ASSERT_EQ(auth->accounts().size(), 1);
  EXPECT_FALSE(run(auth->listMyDevices())) << "the remaining account goes on working";
  EXPECT_TRUE(run(controller()->signIn("bob@example.test"_q, "password-bob"_q))) << "gone from the server";

  EXPECT_EQ(remove("password-ann"_q), std::nullopt);
  EXPECT_EQ(home, 2);
  // With the last account gone there is nothing to move to, so the state becomes signed out.
  EXPECT_TRUE(std::holds_alternative<EmailAuthSignedOut>(auth->state()));
  EXPECT_TRUE(auth->accounts().isEmpty());
}

// ---- support teams

proto_products_t products(std::initializer_list<const char*> keys) {
  proto_products_t out;
  for (const char* key : keys) {
    kiv::proto::Product p;
    p.externalKey = key;
    p.displayName = std::string(key) + " app";
    out.push_back(p);
  }
  return out;
}

// A menu over fixed products: the members answer, the candidates are no members, the creation
// fails or succeeds as told.
struct SupportMenuFake {
  int listings = 0;
  bool createWorks = false;
  std::set<std::string> members;
  std::vector<std::string> created;
  std::shared_ptr<kiv::messenger::SupportTeamMenu> menu;

  explicit SupportMenuFake(std::initializer_list<const char*> keys, std::set<std::string> memberKeys)
      : members(std::move(memberKeys)) {
    kiv::messenger::SupportTeamMenu::Deps deps;
    const auto list = products(keys);
    deps.products = [this, list]() -> QCoro::Task<proto_products_t> {
      // Counts the loads that really asked for the products, which is how a test sees whether a
      // visit used the cache.
      ++listings;
      return give(list);
    };
    deps.rpc = [this] {
      auto rpc = std::make_shared<kiv::messenger::testing::FakeSupportTeamRpc>();
      auto* calls = &rpc->calls;  // not the adapter itself: its own answers would keep it alive
      // Each queued entry answers one call, so eight are put in to cover several products and a
      // creation on one adapter. A test with many more products would need more of them.
      for (int i = 0; i < 8; ++i) {
        // The members are copied when the adapter is made, so a later change to `members` affects
        // only adapters created after it.
        const std::set<std::string> in = members;
        rpc->teams.push_back({[this, calls, in]() -> kiv::proto::SupportTeamView {
                                const std::string call = calls->back();
                                // The key is what follows the first space, so "createTeam orbit"
                                // gives "orbit".
                                const std::string key = call.substr(call.find(' ') + 1);
                                if (call.rfind("createTeam", 0) == 0) {
                                  // Recorded before the outcome is decided, so `created` counts
                                  // attempts and also holds the ones that fail.
                                  created.push_back(key);
                                  if (!createWorks) throw std::runtime_error("exists");
                                  return kiv::messenger::testing::teamView(60, true);
                                }
                                // This refusal is the answer for someone who is not a member. It
                                // marks the product as a candidate for a new team and is not
                                // treated as a fault.
                                if (!in.count(key)) throw kiv::proto::NotSupportTeamMemberException();
                                return kiv::messenger::testing::teamView(60, false);
                              },
                              std::nullopt});
      }
      return rpc;
    };
    menu = std::make_shared<kiv::messenger::SupportTeamMenu>(deps);
  }
};

TEST(SettingsSupportTeamTest, RowsFollowTheMenuAndAVisitReloadsIt) {
  // Two products with membership and one without bring up all three support rows at once. The keys
  // are given out of order, which lets the test see that the menu sorts them.
  SupportMenuFake fake({"zeta", "acme", "orbit"}, {"zeta", "acme"});
  Fixture f;
  f.services.supportTeamMenu = fake.menu;
  std::vector<QString> opened;
  f.services.openSupportTeam = [&opened](QString key) -> QCoro::Task<bool> {
    opened.push_back(key);
    return give(false);
  };
  f.services.openObjectRooms = [&opened](QString key, QString title) -> QCoro::Task<> {
    opened.push_back(key + u'|' + title);
    return nothing();
  };
  auto model = f.make();
  drain();
  const auto keys = rowKeys(*model);
  for (const char* row : {"supportTeam", "objectRooms", "createSupportTeam"})
    EXPECT_NE(std::find(keys.begin(), keys.end(), row), keys.end()) << row;
  ASSERT_EQ(model->supportTeamProducts()->size(), 2u);
  EXPECT_EQ(model->supportTeamProducts()->front().externalKey, "acme"_q);

  // Index 1 in the sorted list is "zeta". In the order the products were given it would have been
  // "acme", so the key opened also confirms the order shown.
  f.ui.choice = 1;
  model->tap(SettingsRow::supportTeam);
  drain();
  ASSERT_EQ(f.ui.chosenFrom.size(), 1u);
  EXPECT_EQ(f.ui.chosenFrom[0], (QStringList{"acme app"_q, "zeta app"_q}));
  EXPECT_EQ(f.ui.headings[0], "Choose a product"_q);
  EXPECT_EQ(f.ui.marks[0], std::optional(kiv::messenger::Icon::supportAgent)) << "each entry with the support-agent mark";
  EXPECT_EQ(opened, std::vector<QString>{"zeta"_q});
  // The first load came with the model's start and the second follows the visit to the team.
  EXPECT_EQ(fake.listings, 2) << "the visit drops the cache and loads again";

  f.ui.choice.reset();  // dismissed: nothing opens
  model->tap(SettingsRow::objectRooms);
  drain();
  EXPECT_EQ(opened.size(), 1u);
  f.ui.choice = 0;
  model->tap(SettingsRow::objectRooms);
  drain();
  EXPECT_EQ(opened.back(), "acme|acme app"_q);
  // Opening the object rooms leaves the count alone, so only the team visit drops the cache.
  EXPECT_EQ(fake.listings, 2);
}

TEST(SettingsSupportTeamTest, ASingleCandidateIsCreatedAfterConfirmingOrSaysWhyNot) {
  // One product and no memberships: the team row has nothing to open and stays out, while the
  // create row has exactly one candidate.
  SupportMenuFake fake({"orbit"}, {});
  Fixture f;
  f.services.supportTeamMenu = fake.menu;
  std::vector<QString> opened;
  f.services.openSupportTeam = [&opened](QString key) -> QCoro::Task<bool> {
    opened.push_back(key);
    return give(true);
  };
  f.services.openObjectRooms = [](QString, QString) { return nothing(); };
  auto model = f.make();
  drain();
  EXPECT_FALSE(rowOf(*model, SettingsRow::supportTeam));
  ASSERT_TRUE(rowOf(*model, SettingsRow::createSupportTeam));

  // The question answered with no must stop everything before the server is asked, so not even an
  // attempt is recorded.
  f.ui.yes = false;
  model->tap(SettingsRow::createSupportTeam);
  drain();
  EXPECT_TRUE(f.ui.chosenFrom.empty()) << "one candidate is taken without asking";
  EXPECT_EQ(f.ui.confirms, std::vector<QString>{"Create a support team?"_q});
  EXPECT_TRUE(fake.created.empty());

  f.ui.yes = true;
  model->tap(SettingsRow::createSupportTeam);
  drain();
  // The attempt is on record although it failed. The failure becomes a snack, and since the busy
  // flag is cleared the same row can be tapped again.
  EXPECT_EQ(fake.created, std::vector<std::string>{"orbit"});
  EXPECT_EQ(f.ui.snacks.back(), "Could not create the team — it may already exist"_q);
  EXPECT_FALSE(model->creatingSupportTeam());
  EXPECT_TRUE(opened.empty());

  // The same model and the same candidate, now accepted. The earlier failure must not have removed
  // the row, and only a creation that worked opens the team.
  fake.createWorks = true;
  model->tap(SettingsRow::createSupportTeam);
  drain();
  EXPECT_EQ(opened, std::vector<QString>{"orbit"_q});
}

}  // namespace
}  // namespace quorvale
