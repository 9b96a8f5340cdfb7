// The settings facade's 60-second cache on virtual time, and the settings screen's load, save,
// disable and rollback offscreen.
#include <gtest/gtest.h>

#include <QApplication>
#include "ui/shared_components.h"
#include <QLabel>
#include <QStackedWidget>

#include "async/completion.h"
#include "async/errors.h"
#include "async/loop.h"
#include "async/scheduler.h"
#include "async/testing.h"
#include "settings/kiv_messenger_settings.h"
#include "settings/notification_settings_screen.h"
#include "ui/shared_components.h"

namespace kiv::messenger {
namespace {

using namespace std::chrono_literals;
using namespace Qt::StringLiterals;
using async::testing::capture;

// Tests a settings cache and the screen built on it against a fake server held in plain fields. A
// test sets the record, an error or a gate in the fake, calls the facade or clicks a switch, then
// settles the loop and looks at the recorded calls and the state left behind. Time is virtual and
// moves on only when a test advances it, which makes the expiry exact to the millisecond. The fake
// never applies a save to its record, so a changed value read back without a new fetch comes from
// the facade's cache.
struct SaveCall {
  bool preview;
  NotificationSettingsValues values;
};

// The server side of the facade: counts calls and can hold or fail them.
struct FakeSettingsServer {
  // Fields not set here stay unset, which the tests tell apart from false.
  proto::NotificationSettings record{.showMessagePreview = true};
  int fetches = 0;
  std::vector<SaveCall> saves;
  std::exception_ptr fetchError;
  std::exception_ptr saveError;
  // An engaged gate holds calls until the test completes it; an empty one lets them straight
  // through.
  std::optional<async::Completion<>> fetchGate;
  std::optional<async::Completion<>> saveGate;
};

// The call is counted before the gate, so a held fetch already shows in the count. The error and
// the record are read after it, so a test may still change them while the call waits.
QCoro::Task<proto::NotificationSettings> fakeFetch(FakeSettingsServer* s) {
  ++s->fetches;
  if (s->fetchGate) {
    // The coroutine waits on its own copy, because a test may reset the optional right after
    // completing it, before this resumes.
    auto gate = *s->fetchGate;
    co_await gate;
  }
  if (s->fetchError) std::rethrow_exception(s->fetchError);
  co_return s->record;
}

// The values come by value so that they live in the coroutine's frame across the wait. The save is
// recorded first, so refused saves are listed too.
QCoro::Task<void> fakeSave(FakeSettingsServer* s, bool preview, NotificationSettingsValues v) {
  s->saves.push_back({preview, v});
  if (s->saveGate) {
    auto gate = *s->saveGate;
    co_await gate;
  }
  if (s->saveError) std::rethrow_exception(s->saveError);
}

// Both callbacks keep a reference to the fake, which must therefore outlive the facade.
std::unique_ptr<KivMessengerSettings> facadeOver(FakeSettingsServer& s, async::Scheduler& sched) {
  return std::make_unique<KivMessengerSettings>(
      [&s] { return fakeFetch(&s); },
      [&s](bool p, NotificationSettingsValues v) { return fakeSave(&s, p, std::move(v)); }, sched);
}

// Draining the loop can schedule work and flushing the scheduler can post more to the loop, so the
// two alternate for a few rounds until a chain of awaits has run through.
void settle(async::VirtualScheduler& sched) {
  for (int i = 0; i < 4; ++i) {
    async::drain();
    sched.flush();
  }
}

class SettingsFacade : public ::testing::Test {
 protected:
  async::VirtualScheduler sched;
  FakeSettingsServer server;
  // Declared after the scheduler and the fake it refers to, so it is destroyed before them.
  std::unique_ptr<KivMessengerSettings> settings = facadeOver(server, sched);

  // Runs one read to its end and rethrows its failure in the test. The fetch gate must be open,
  // since a read still waiting has no value to return.
  proto::NotificationSettings read() {
    auto out = capture(settings->get());
    settle(sched);
    EXPECT_TRUE(out->done);
    if (out->error) std::rethrow_exception(out->error);
    return *out->value;
  }
};

TEST_F(SettingsFacade, ServesTheCacheStrictlyUnderSixtySeconds) {
  server.record.discoverable = false;
  EXPECT_EQ(read().discoverable, false);
  sched.advance(59'999ms);
  // The server's value changes while the cache is still fresh, so the value read tells where it
  // came from: false is the cache, true a new fetch.
  server.record.discoverable = true;
  EXPECT_EQ(read().discoverable, false);
  EXPECT_EQ(server.fetches, 1);
  sched.advance(1ms);  // 60 s after the store
  EXPECT_EQ(read().discoverable, true);
  EXPECT_EQ(server.fetches, 2);
}

TEST_F(SettingsFacade, StaleReadsInFlightShareOneFetch) {
  server.fetchGate.emplace();
  // Both reads start before the first has an answer, so the second finds no cache and has to join
  // the fetch under way.
  auto a = capture(settings->get());
  auto b = capture(settings->get());
  settle(sched);
  EXPECT_EQ(server.fetches, 1);
  server.fetchGate->complete();
  server.fetchGate.reset();
  settle(sched);
  ASSERT_TRUE(a->done && b->done);
  EXPECT_TRUE(a->value && b->value);
  EXPECT_EQ(server.fetches, 1);
}

TEST_F(SettingsFacade, WriteMergesOverTheOldRecordWhateverItsAge) {
  server.record.sendReadReceipts = false;
  server.record.whoCanMessageMe = "contacts";
  server.record.crmEnabled = true;
  // Fills the cache with the record that the write below merges over.
  read();
  sched.advance(10min);  // stale, still merged
  auto out = capture(settings->set(false, {.presenceHidden = true}));
  settle(sched);
  ASSERT_TRUE(out->done && !out->error);
  const proto::NotificationSettings s = read();
  // The record was ten minutes old before the write, so without a new stamp the read above would
  // have fetched a second time.
  EXPECT_EQ(server.fetches, 1);  // the write restamped the cache
  EXPECT_FALSE(s.showMessagePreview);
  EXPECT_EQ(s.sendReadReceipts, false);
  EXPECT_EQ(s.whoCanMessageMe, "contacts");
  EXPECT_EQ(s.presenceHidden, true);
  EXPECT_EQ(s.discoverable, std::nullopt);
  EXPECT_FALSE(s.crmEnabled);  // not this facade's field: back at its default
}

// With nothing cached, a write does not fetch the record first: fields it was not given are stored
// as unset, not as false.
TEST_F(SettingsFacade, WriteOnAnEmptyCacheLeavesTheRestUnset) {
  auto out = capture(settings->set(true));
  settle(sched);
  ASSERT_TRUE(out->done && !out->error);
  ASSERT_TRUE(settings->cached());
  EXPECT_EQ(settings->cached()->sendReadReceipts, std::nullopt);
  EXPECT_EQ(settings->cached()->whoCanMessageMe, std::nullopt);
  EXPECT_EQ(settings->cachedAt(), sched.systemMillis());
}

TEST_F(SettingsFacade, FailuresLeaveTheCacheAlone) {
  server.record.discoverable = false;
  read();
  // The stamp is compared as well as the value, since a failed call that renewed it would make old
  // data pass as fresh.
  const auto stampedAt = settings->cachedAt();
  server.saveError = std::make_exception_ptr(std::runtime_error("refused"));
  auto write = capture(settings->set(false, {.discoverable = true}));
  settle(sched);
  ASSERT_TRUE(write->done);
  EXPECT_TRUE(write->error);
  EXPECT_EQ(settings->cached()->discoverable, false);
  EXPECT_EQ(settings->cachedAt(), stampedAt);

  // Past the 60 seconds, so the read really goes to the server and meets the error instead of
  // being served from the cache.
  sched.advance(61s);
  server.fetchError = std::make_exception_ptr(std::runtime_error("offline"));
  auto again = capture(settings->get());
  settle(sched);
  EXPECT_TRUE(again->error);
  EXPECT_EQ(settings->cachedAt(), stampedAt);
}

TEST(SettingsFacadeState, LooksTheSessionManagerUpAtEachCall) {
  async::VirtualScheduler sched;
  bool present = false;
  auto settings = KivMessengerSettings::attach(nullptr, [&present]() -> std::shared_ptr<MessengerSessionManager> {
    if (!present) throw async::StateError("MessengerSessionManager отсутствует.");
    return nullptr;
  }, sched);
  // The lookup's exception arrives as the outcome of the call, with its type and text intact, and
  // is not thrown out of the facade's method.
  auto out = capture(settings->get());
  settle(sched);
  ASSERT_TRUE(out->done);
  auto error = out->errorAs<async::StateError>();
  ASSERT_TRUE(error);
  EXPECT_STREQ(error->what(), "MessengerSessionManager отсутствует.");
  auto write = capture(settings->set(true));
  settle(sched);
  EXPECT_TRUE(write->errorAs<async::StateError>());
}

// ---- the screen

class SettingsScreen : public ::testing::Test {
 protected:
  async::VirtualScheduler sched;
  FakeSettingsServer server;
  std::unique_ptr<KivMessengerSettings> settings = facadeOver(server, sched);
  std::vector<std::pair<std::string, ErrorTags>> reports;
  // Owns the screen as its parent, so resetting the window also destroys the screen. It is
  // declared after the facade and therefore goes first.
  std::unique_ptr<QWidget> window = std::make_unique<QWidget>();
  NotificationSettingsScreen* screen = nullptr;

  void open() {
    auto* model = new NotificationSettingsModel(
        {.settings = [this]() -> KivMessengerSettings& { return *settings; },
         .report = [this](std::exception_ptr e, const ErrorTags& tags) {
           // The text of an exception pointer can only be reached by rethrowing it.
           try {
             std::rethrow_exception(e);
           } catch (const std::exception& x) {
             reports.emplace_back(x.what(), tags);
           }
         }});
    screen = new NotificationSettingsScreen(model, window.get());
    window->resize(420, 640);
    window->show();
    // Lets the load finish, so a test starts with the switches filled or the load error shown.
    settle(sched);
  }
  KivSwitch* box(SettingsSwitch s) { return screen->switchOf(s); }
  // True when every switch is in the given state; with false it means that all are disabled, not
  // merely that one is.
  bool allEnabled(bool enabled) {
    for (int i = 0; i < kSettingsSwitchCount; ++i)
      if (box(static_cast<SettingsSwitch>(i))->isEnabled() != enabled) return false;
    return true;
  }
};

TEST_F(SettingsScreen, UnknownValuesShowOnExceptContactsOnly) {
  // A write of the preview alone, then the screen within 60 s: the rest is unset.
  auto write = capture(settings->set(false));
  settle(sched);
  ASSERT_TRUE(write->done);
  open();
  // The write's record is still fresh, so the screen shows it without a fetch, unset fields
  // included.
  EXPECT_EQ(server.fetches, 0);
  EXPECT_FALSE(box(SettingsSwitch::preview)->isChecked());
  EXPECT_TRUE(box(SettingsSwitch::readReceipts)->isChecked());
  EXPECT_TRUE(box(SettingsSwitch::discoverable)->isChecked());
  EXPECT_FALSE(box(SettingsSwitch::contactsOnly)->isChecked());
  EXPECT_TRUE(box(SettingsSwitch::showCards)->isChecked());
  // This switch shows the opposite of the stored presenceHidden, so an unset field reads as
  // visible.
  EXPECT_TRUE(box(SettingsSwitch::presenceVisible)->isChecked());
  EXPECT_EQ(box(SettingsSwitch::contactsOnly)->objectName(), u"whoCanMessageMeToggle"_s);
  EXPECT_EQ(box(SettingsSwitch::showCards)->objectName(), u"showCardsOnCallToggle"_s);
  EXPECT_EQ(box(SettingsSwitch::presenceVisible)->objectName(), u"presenceVisibleToggle"_s);
}

TEST_F(SettingsScreen, EachSwitchWritesItsOwnField) {
  // The preview starts as false so that the checks below can tell the shown value from a default
  // of true.
  server.record = {.showMessagePreview = false, .whoCanMessageMe = "contacts", .presenceHidden = true};
  open();
  EXPECT_TRUE(box(SettingsSwitch::contactsOnly)->isChecked());
  EXPECT_FALSE(box(SettingsSwitch::presenceVisible)->isChecked());
  struct Case {
    SettingsSwitch which;
    std::function<void(const SaveCall&)> check;
  };
  // The cases build on each other. Contacts-only starts on, so its first click writes "everyone"
  // and its second "contacts"; presence starts hidden, so its clicks write false, then true. The
  // last three fields are unset and shown as on, so one click writes false.
  const Case cases[] = {
      {SettingsSwitch::contactsOnly, [](const SaveCall& c) { EXPECT_EQ(c.values.whoCanMessageMe, "everyone"); }},
      {SettingsSwitch::contactsOnly, [](const SaveCall& c) { EXPECT_EQ(c.values.whoCanMessageMe, "contacts"); }},
      {SettingsSwitch::presenceVisible, [](const SaveCall& c) { EXPECT_EQ(c.values.presenceHidden, false); }},
      {SettingsSwitch::presenceVisible, [](const SaveCall& c) { EXPECT_EQ(c.values.presenceHidden, true); }},
      {SettingsSwitch::showCards, [](const SaveCall& c) { EXPECT_EQ(c.values.showCardsOnCall, false); }},
      {SettingsSwitch::readReceipts, [](const SaveCall& c) { EXPECT_EQ(c.values.sendReadReceipts, false); }},
      {SettingsSwitch::discoverable, [](const SaveCall& c) { EXPECT_EQ(c.values.discoverable, false); }},
  };
  for (const auto& c : cases) {
    box(c.which)->click();
    // Each save has to end before the next click, because the switches are disabled while one
    // runs.
    settle(sched);
    ASSERT_FALSE(server.saves.empty());
    EXPECT_FALSE(server.saves.back().preview);  // the shown preview value travels along
    c.check(server.saves.back());
  }
  box(SettingsSwitch::preview)->click();
  settle(sched);
  EXPECT_TRUE(server.saves.back().preview);
  // Optionals in a condition test presence, not value: a preview click must send neither field at
  // all.
  EXPECT_FALSE(server.saves.back().values.sendReadReceipts || server.saves.back().values.presenceHidden);
}

TEST_F(SettingsScreen, WhileSavingEverySwitchIsDisabledAndLateTapsAreIgnored) {
  open();
  server.saveGate.emplace();
  box(SettingsSwitch::discoverable)->click();
  settle(sched);
  EXPECT_TRUE(allEnabled(false));
  // The new position shows at once, before the server has answered.
  EXPECT_FALSE(box(SettingsSwitch::discoverable)->isChecked());
  // A disabled switch ignores clicks, so the late tap goes straight to the model.
  screen->model()->toggle(SettingsSwitch::presenceVisible, false);  // a tap that still arrives
  settle(sched);
  EXPECT_EQ(server.saves.size(), 1u);
  server.saveGate->complete();
  settle(sched);
  EXPECT_TRUE(allEnabled(true));
  // The late tap was dropped, not queued: the switch is still on after the save ends.
  EXPECT_TRUE(box(SettingsSwitch::presenceVisible)->isChecked());
}

TEST_F(SettingsScreen, AFailedSaveIsReportedWithItsFieldAndRolledBack) {
  open();
  server.saveError = std::make_exception_ptr(std::runtime_error("refused"));
  box(SettingsSwitch::presenceVisible)->click();
  settle(sched);
  // The click turned it off, and the refused save brought it back on.
  EXPECT_TRUE(box(SettingsSwitch::presenceVisible)->isChecked());
  EXPECT_TRUE(allEnabled(true));
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].first, "refused");
  // The report names the stored field, not the switch that was clicked.
  EXPECT_EQ(reports[0].second, (ErrorTags{{"settings.field", "presenceHidden"}}));
  EXPECT_EQ(SnackBarHost::of(screen).currentText(), u"Couldn't save settings — try again"_s);
}

TEST_F(SettingsScreen, AFailureAfterTheScreenWentIsOnlyReported) {
  open();
  // With both a gate and an error set, the save stays pending until the gate opens and only then
  // fails.
  server.saveGate.emplace();
  server.saveError = std::make_exception_ptr(std::runtime_error("refused"));
  box(SettingsSwitch::showCards)->click();
  settle(sched);
  // Destroys the screen while its save is pending; the screen pointer dangles from here on, so
  // only the reports are checked.
  window.reset();
  server.saveGate->complete();
  settle(sched);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].second.at("settings.field"), "showCardsOnCall");
}

TEST_F(SettingsScreen, ALoadFailureShowsItsTextInPlaceOfTheSwitches) {
  server.fetchError = std::make_exception_ptr(std::runtime_error("server unreachable"));
  open();
  auto* error = screen->findChild<QLabel*>(u"notificationSettingsError"_s);
  ASSERT_TRUE(error);
  // Visibility depends on the parents being shown too, which open() sees to.
  EXPECT_TRUE(error->isVisible());
  EXPECT_EQ(error->text(), u"server unreachable"_s);
  EXPECT_FALSE(box(SettingsSwitch::preview)->isVisible());
}

}  // namespace
}  // namespace kiv::messenger
