// The application's side of desktop notifications: the pop-up client over the real channel
// codec, the rules that decide on a pop-up, and the sound and snooze preferences, all on
// virtual time against fakes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include <QDialog>
#include <QMainWindow>

#include "async/completion.h"
#include "async/loop.h"
#include "async/scheduler.h"
#include "async/stream.h"
#include "async/testing.h"
#include "desktop/desktop_notification_prefs.h"
#include "desktop/desktop_notifications.h"
#include "desktop/desktop_popup.h"
#include "desktop/popup_channel.h"
#include "l10n/quorvale_l10n.h"
#include "popup_core.h"
#include "utils/memory_key_value_store.h"

namespace quorvale {
namespace {

using ::testing::ElementsAre;
using kiv::async::drain;
using kiv::async::testing::capture;

// The host's side as the fake records it.
struct HostRecorder : hostcore::PopupOperations {
  struct Shown {
    std::int32_t id;
    std::string title;
    std::string body;
    std::int32_t roomId;
  };
  void showPopup(std::int32_t id, const std::string& title, const std::string& body,
                 std::int32_t roomId) override {
    shown.push_back({id, title, body, roomId});
  }
  void closeAll() override { ++closedAll; }
  void closeByRoom(std::int32_t roomId) override { closedRooms.push_back(roomId); }
  void playNotificationSound() override { ++sounds; }
  std::vector<Shown> shown;
  int closedAll = 0;
  std::vector<std::int32_t> closedRooms;
  int sounds = 0;
};

struct ChannelFixture {
  ChannelFixture() {
    channel->setHostHandler([this](const hostcore::Bytes& call) -> hostcore::Bytes {
      ++calls;
      if (failShows) {
        auto decoded = hostcore::decodeCall(call);
        if (decoded && decoded->method == "show")
          return hostcore::encodeReply(hostcore::Reply::error("boom", "refused"));
      }
      return hostcore::handlePopupCallBytes(call, host);
    });
  }
  void tap(std::int64_t id) {
    channel->sendToApplication(
        {"popupTapped", hostcore::Value(hostcore::ValueMap{{hostcore::Value("id"), hostcore::Value(id)}})});
    drain();
  }
  std::shared_ptr<InProcessPopupChannel> channel = std::make_shared<InProcessPopupChannel>();
  HostRecorder host;
  int calls = 0;
  bool failShows = false;
  QStringList log;
  DesktopPopup popup{channel, [this](const QString& line) { log << line; }};
};

TEST(DesktopPopup, IdsCallbacksAndEviction) {
  ChannelFixture f;
  std::vector<int> ran;
  auto first = capture(f.popup.show(QStringLiteral("A"), QStringLiteral("a"), 5, [&] { ran.push_back(1); }));
  EXPECT_FALSE(first->done);  // the answer comes from the event loop, not inside the call
  EXPECT_EQ(f.host.shown.size(), 1u);
  drain();
  EXPECT_TRUE(first->done);
  f.failShows = true;
  capture(f.popup.show(QStringLiteral("B"), QStringLiteral("b"), std::nullopt, [&] { ran.push_back(2); }));
  drain();
  EXPECT_THAT(f.log, ElementsAre(QStringLiteral("[DesktopPopup] show failed: boom: refused")));
  EXPECT_EQ(f.popup.tapCallbackCount(), 1u);  // a failed show drops its callback, keeps its id
  f.failShows = false;
  for (int i = 3; i <= 34; ++i) capture(f.popup.show(QStringLiteral("C"), QStringLiteral("c"), 7, [&ran, i] { ran.push_back(i); }));
  drain();
  ASSERT_EQ(f.host.shown.size(), 33u);
  EXPECT_EQ(f.host.shown[0].id, 1);
  EXPECT_EQ(f.host.shown[0].roomId, 5);
  EXPECT_EQ(f.host.shown[1].id, 3);  // id 2 went to the refused show
  EXPECT_EQ(f.host.shown.back().id, 34);
  EXPECT_EQ(f.popup.tapCallbackCount(), 32u);
  f.tap(1);  // pushed out by the 33rd
  EXPECT_TRUE(ran.empty());
  f.tap(3);
  f.tap(3);  // once only
  f.tap(34);
  EXPECT_THAT(ran, ElementsAre(3, 34));
  EXPECT_EQ(f.popup.tapCallbackCount(), 30u);
  // A real is truncated; an id that is no number, or no map, runs nothing.
  f.channel->sendToApplication(
      {"popupTapped", hostcore::Value(hostcore::ValueMap{{hostcore::Value("id"), hostcore::Value(10.7)}})});
  f.channel->sendToApplication(
      {"popupTapped", hostcore::Value(hostcore::ValueMap{{hostcore::Value("id"), hostcore::Value("11")}})});
  f.channel->sendToApplication({"popupTapped", hostcore::Value(11)});
  f.channel->sendToApplication({"other", hostcore::Value()});
  drain();
  EXPECT_THAT(ran, ElementsAre(3, 34, 10));
}

TEST(DesktopPopup, RoomCloseSoundAndFailures) {
  ChannelFixture f;
  capture(f.popup.show(QStringLiteral("A"), QStringLiteral("a"), std::nullopt, [] {}));
  capture(f.popup.closeByRoom(-1));
  capture(f.popup.closeByRoom(4));
  capture(f.popup.playSound());
  capture(f.popup.closeAll());
  drain();
  EXPECT_EQ(f.host.shown[0].roomId, -1);
  EXPECT_THAT(f.host.closedRooms, ElementsAre(4));  // -1 closes nothing, also not room -1
  EXPECT_EQ(f.host.sounds, 1);
  EXPECT_EQ(f.host.closedAll, 1);
  EXPECT_TRUE(f.log.isEmpty());

  // No host at all: every call is logged, nothing fails towards the caller.
  auto lonely = std::make_shared<InProcessPopupChannel>();
  QStringList log;
  DesktopPopup popup(lonely, [&](const QString& line) { log << line; });
  auto shown = capture(popup.show(QStringLiteral("A"), QStringLiteral("a"), 1, [] {}));
  auto sound = capture(popup.playSound());
  auto closed = capture(popup.closeByRoom(1));
  drain();
  EXPECT_TRUE(shown->value && sound->value && closed->value);
  EXPECT_EQ(log.size(), 3);
  EXPECT_TRUE(log[0].startsWith(QStringLiteral("[DesktopPopup] show failed: ")));
  EXPECT_TRUE(log[1].startsWith(QStringLiteral("[DesktopPopup] playSound failed: ")));
  EXPECT_TRUE(log[2].startsWith(QStringLiteral("[DesktopPopup] closeByRoom failed: ")));
  EXPECT_EQ(popup.tapCallbackCount(), 0u);
}

// ---- sound and snooze

class TzPin {
 public:
  explicit TzPin(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~TzPin() {
    if (saved_)
      setenv("TZ", saved_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

std::int64_t localMillis(int y, int mo, int d, int h, int mi) {
  return QDateTime(QDate(y, mo, d), QTime(h, mi)).toMSecsSinceEpoch();
}

struct PrefsFixture {
  explicit PrefsFixture(std::int64_t startMillis) : scheduler(startMillis) {
    QObject::connect(&prefs, &DesktopNotificationPrefs::changed, [this] { ++changes; });
  }
  void hydrate() {
    capture(prefs.hydrate());
    scheduler.flush();
    drain();
  }
  template <class T>
  void run(QCoro::Task<T> task) {
    capture(std::move(task));
    scheduler.flush();
    drain();
  }
  std::optional<QString> snoozeText() const {
    auto it = store->values.constFind(QString::fromUtf16(kDesktopNotifSnoozeKey));
    return it == store->values.constEnd() ? std::nullopt : std::optional<QString>(*it);
  }
  std::shared_ptr<kiv::messenger::MemoryKeyValueStore> store =
      std::make_shared<kiv::messenger::MemoryKeyValueStore>();
  kiv::async::VirtualScheduler scheduler;
  DesktopNotificationPrefs prefs{store, scheduler};
  int changes = 0;
};

TEST(DesktopNotificationPrefs, SoundReadsOnlyFalseAsOff) {
  for (auto [stored, on] : std::vector<std::pair<std::optional<QString>, bool>>{
           {std::nullopt, true}, {QStringLiteral("false"), false}, {QStringLiteral("true"), true},
           {QStringLiteral("0"), true}, {QStringLiteral("no"), true}, {QString(), true},
           {QStringLiteral("FALSE"), true}}) {
    PrefsFixture f(0);
    if (stored) f.store->values[QString::fromUtf16(kDesktopNotifSoundKey)] = *stored;
    f.hydrate();
    EXPECT_EQ(f.prefs.soundEnabled(), on) << stored.value_or(QStringLiteral("<none>")).toStdString();
    EXPECT_FALSE(f.prefs.isSnoozed());
    EXPECT_EQ(f.changes, 0);
  }
  PrefsFixture f(0);
  f.store->failReads = true;
  f.hydrate();
  EXPECT_TRUE(f.prefs.soundEnabled());
  f.store->failReads = false;
  f.run(f.prefs.setSoundEnabled(false));
  f.run(f.prefs.setSoundEnabled(false));  // unchanged: nobody told, nothing written
  EXPECT_EQ(f.changes, 1);
  EXPECT_EQ(f.store->values[QString::fromUtf16(kDesktopNotifSoundKey)], QStringLiteral("false"));
  f.store->failWrites = true;
  f.run(f.prefs.setSoundEnabled(true));
  EXPECT_TRUE(f.prefs.soundEnabled());  // memory keeps it
}

TEST(DesktopNotificationPrefs, UntilMorningAndLabels) {
  TzPin tz("Europe/Berlin");
  const QuorvaleL10nEn en;
  const QuorvaleL10nRu ru;
  struct Case {
    int hour, minute;
    int endDay;  // of March 2026
  };
  for (Case c : {Case{7, 59, 10}, Case{8, 0, 11}, Case{23, 30, 11}, Case{0, 0, 10}}) {
    PrefsFixture f(localMillis(2026, 3, 10, c.hour, c.minute));
    f.run(f.prefs.snoozeUntilMorning());
    EXPECT_EQ(f.prefs.snoozedUntilMillis(), localMillis(2026, 3, c.endDay, 8, 0))
        << c.hour << ":" << c.minute;
    EXPECT_TRUE(f.prefs.isSnoozed());
    EXPECT_EQ(f.changes, 1);
    const QString label = f.prefs.statusLabel(en);
    EXPECT_EQ(label, c.endDay == 10 ? QStringLiteral("Muted until 08:00")
                                    : QStringLiteral("Muted until 11.03 08:00"));
  }
  // Across the spring clock change 24 hours land at 09:00 local time, not at 08:00.
  PrefsFixture dst(localMillis(2026, 3, 28, 9, 0));
  dst.run(dst.prefs.snoozeUntilMorning());
  EXPECT_EQ(dst.prefs.snoozedUntilLocal()->time(), QTime(9, 0));

  PrefsFixture f(localMillis(2026, 3, 10, 9, 0));
  EXPECT_EQ(f.prefs.statusLabel(en), QStringLiteral("Notifications are on"));
  EXPECT_EQ(f.prefs.statusLabel(ru), QStringLiteral("Уведомления включены"));
  f.run(f.prefs.snoozeFor(std::chrono::minutes(5)));
  EXPECT_EQ(f.prefs.statusLabel(en), QStringLiteral("Muted until 09:05"));
  EXPECT_EQ(f.prefs.statusLabel(ru), QStringLiteral("Отключены до 09:05"));
  f.run(f.prefs.snoozeIndefinitely());
  EXPECT_EQ(f.prefs.statusLabel(en), QStringLiteral("Notifications are off"));
  EXPECT_EQ(f.prefs.statusLabel(ru), QStringLiteral("Уведомления отключены"));
  EXPECT_FALSE(f.prefs.snoozedUntilLocal());
}

TEST(DesktopNotificationPrefs, TimedSnoozeEndsByItselfAlsoBeyondATimersRange) {
  PrefsFixture f(1'700'000'000'000);
  f.run(f.prefs.snoozeFor(std::chrono::seconds(900)));
  EXPECT_EQ(f.snoozeText(), DesktopNotificationPrefs::isoText(1'700'000'900'000));
  EXPECT_EQ(f.snoozeText(), QStringLiteral("2023-11-14T22:28:20.000Z"));
  f.scheduler.advance(std::chrono::milliseconds(899'999));
  drain();
  EXPECT_TRUE(f.prefs.isSnoozed());
  f.scheduler.advance(std::chrono::milliseconds(1));
  drain();
  EXPECT_FALSE(f.prefs.isSnoozed());
  EXPECT_EQ(f.changes, 2);
  EXPECT_FALSE(f.snoozeText());

  // 40 days: no single timer waits that long; the snooze still ends on the millisecond.
  const auto forty = std::chrono::milliseconds(std::chrono::hours(24 * 40));
  f.run(f.prefs.snoozeFor(forty));
  f.scheduler.advance(forty - std::chrono::milliseconds(1));
  drain();
  EXPECT_TRUE(f.prefs.isSnoozed());
  EXPECT_LE(f.scheduler.nextDelay().value_or(forty), DesktopNotificationPrefs::kLongestTimerStep);
  f.scheduler.advance(std::chrono::milliseconds(1));
  drain();
  EXPECT_FALSE(f.prefs.isSnoozed());
  EXPECT_EQ(f.changes, 4);

  // resume without a snooze tells nobody; with one it ends and deletes the key.
  f.run(f.prefs.resume());
  EXPECT_EQ(f.changes, 4);
  f.run(f.prefs.snoozeFor(std::chrono::hours(1)));
  f.run(f.prefs.resume());
  EXPECT_EQ(f.changes, 6);
  EXPECT_FALSE(f.snoozeText());
  EXPECT_EQ(f.scheduler.pendingCount(), 0u);
}

TEST(DesktopNotificationPrefs, SnoozesAcrossARestart) {
  PrefsFixture first(1'700'000'000'000);
  first.run(first.prefs.snoozeIndefinitely());
  EXPECT_EQ(first.snoozeText(), QStringLiteral("9999-01-01T00:00:00.000Z"));
  EXPECT_EQ(first.scheduler.pendingCount(), 0u);

  struct Case {
    QString stored;
    bool snoozed;
    bool indefinite;
    bool keyKept;
  };
  for (const Case& c : {Case{QStringLiteral("9999-01-01T00:00:00.000Z"), true, true, true},
                        Case{QStringLiteral("9999-06-01T00:00:00.000Z"), true, true, true},
                        Case{QStringLiteral("2023-11-14T22:28:20.000Z"), true, false, true},
                        Case{QStringLiteral("2023-11-14T22:28:20.123456Z"), true, false, true},
                        Case{QStringLiteral("2023-11-14T22:13:19.999Z"), false, false, false},
                        Case{QStringLiteral("2023-11-14T22:13:20.000Z"), false, false, false},
                        Case{QStringLiteral("yesterday"), false, false, true}}) {
    PrefsFixture f(1'700'000'000'000);  // 2023-11-14T22:13:20Z
    f.store->values[QString::fromUtf16(kDesktopNotifSnoozeKey)] = c.stored;
    f.hydrate();
    EXPECT_EQ(f.prefs.isSnoozed(), c.snoozed) << c.stored.toStdString();
    EXPECT_EQ(f.prefs.isSnoozedIndefinitely(), c.indefinite) << c.stored.toStdString();
    EXPECT_EQ(f.snoozeText().has_value(), c.keyKept) << c.stored.toStdString();
    EXPECT_EQ(f.changes, 0);
    EXPECT_EQ(f.prefs.statusLabel(QuorvaleL10nEn()) == QStringLiteral("Notifications are on"),
              !c.snoozed);
  }
  PrefsFixture timed(1'700'000'000'000);
  timed.store->values[QString::fromUtf16(kDesktopNotifSnoozeKey)] = QStringLiteral("2023-11-14T22:28:20.000Z");
  timed.hydrate();
  timed.scheduler.advance(std::chrono::seconds(900));
  drain();
  EXPECT_FALSE(timed.prefs.isSnoozed());
  EXPECT_EQ(timed.changes, 1);
}

// ---- the rules

class FakeRuntime final : public SessionRuntime {
 public:
  QCoro::Task<> init(std::shared_ptr<kiv::messenger::AuthTokenProvider>,
                     std::shared_ptr<kiv::messenger::MessengerCallsFeature>,
                     kiv::messenger::KivMessengerLocale,
                     kiv::messenger::KivMessengerThemePtr) override {
    co_return;
  }
  QCoro::Task<> dispose() override { co_return; }
  bool isInitialized() const override { return initialized; }
  void setAttachmentCacheLimitBytes(std::int64_t) override {}
  void updateLocale(kiv::messenger::KivMessengerLocale) override {}
  void updateTheme(kiv::messenger::KivMessengerThemePtr) override {}
  kiv::async::Subscription listenSessionState(
      std::function<void(kiv::messenger::MessengerSessionState)>) override {
    return {};
  }
  kiv::async::Subscription listenEvents(
      std::function<void(const kiv::proto::MessengerEvent&)> fn) override {
    return events.listen(std::move(fn));
  }
  std::optional<kiv::proto::MessengerSession> sessionOrNull() const override {
    if (!initialized) return std::nullopt;
    kiv::proto::MessengerSession s;
    s.messengerUserId = ownId;
    return s;
  }
  QCoro::Task<std::vector<kiv::proto::RoomSummary>> listRooms() override {
    if (holdRooms) {
      auto waiting = roomsGate;
      co_await waiting;
    }
    if (failRooms) throw std::runtime_error("rooms down");
    std::vector<kiv::proto::RoomSummary> copy = rooms;
    co_return copy;
  }
  QCoro::Task<std::optional<QString>> myUiLocale() override { co_return std::nullopt; }
  QCoro::Task<std::int64_t> createDirect(std::int64_t) override { co_return 0; }

  void message(std::int64_t roomId, std::string body, std::int64_t sender = 2,
               kiv::proto::MessengerEventType type = kiv::proto::MessengerEventType::messageCreated) {
    kiv::proto::MessengerEvent e;
    e.eventType = type;
    kiv::proto::MessengerMessage m;
    m.roomId = roomId;
    m.body = std::move(body);
    m.senderMessengerUserId = sender;
    m.matrixEventId = "$ev" + std::to_string(roomId);
    e.message = m;
    events.publish(e);
  }

  bool initialized = true;
  std::int64_t ownId = 1;
  std::vector<kiv::proto::RoomSummary> rooms;
  bool failRooms = false;
  bool holdRooms = false;
  kiv::async::Completion<> roomsGate;
  kiv::async::Broadcast<kiv::proto::MessengerEvent> events;
};

kiv::proto::RoomSummary room(std::int64_t id, std::string name, bool muted = false) {
  kiv::proto::RoomSummary r;
  r.id = id;
  r.name = std::move(name);
  r.muted = muted;
  return r;
}

struct RulesFixture {
  RulesFixture() {
    runtime->rooms = {room(10, "Team"), room(11, "Quiet", true), room(12, " "), room(13, "")};
    runtime->rooms.back().name.reset();
    notifications.attachStream(*runtime);
    notifications.setRoomOpenAction([this](std::int64_t roomId, std::optional<QString> eventId) {
      opened.emplace_back(roomId, eventId.value_or(QString()));
    });
  }
  void settle() {
    scheduler.flush();
    drain();
  }
  std::shared_ptr<FakeRuntime> runtime = std::make_shared<FakeRuntime>();
  ChannelFixture channel;
  kiv::async::VirtualScheduler scheduler{1'700'000'000'000};
  std::shared_ptr<kiv::messenger::MemoryKeyValueStore> store =
      std::make_shared<kiv::messenger::MemoryKeyValueStore>();
  DesktopNotificationPrefs prefs{store, scheduler};
  bool focused = false;
  bool focusThrows = false;
  bool programFocus = false;  // the program's own seam instead of `focused`
  std::optional<bool> preview = true;  // none: reading fails
  int windowShown = 0;
  std::vector<std::pair<std::int64_t, QString>> opened;
  QStringList logged;
  DesktopNotifications notifications{
      runtime, channel.popup, prefs,
      DesktopNotificationsSeams{
          .isFocused =
              [this] {
                if (focusThrows) throw std::runtime_error("no window");
                if (programFocus) return programIsActive();
                return focused;
              },
          .showWindow = [this] { ++windowShown; },
          .showMessagePreview = [this]() -> QCoro::Task<bool> { return readPreview(this); },
          .log = [this](const QString& line) { logged << line; },
          .scheduler = &scheduler}};

  static QCoro::Task<bool> readPreview(RulesFixture* self) {
    if (!self->preview) throw std::runtime_error("settings down");
    co_return *self->preview;
  }
};

TEST(DesktopNotifications, RuleTable) {
  const QString long181 = QString(181, QLatin1Char('x'));
  const QString exact180 = QString(180, QLatin1Char('y'));
  // 176 units and an emoji across the cut: the pair goes whole or not at all.
  const QString pairAtCut = QString(176, QLatin1Char('z')) + QStringLiteral("😀") + QString(10, QLatin1Char('z'));
  struct Case {
    const char* name;
    std::function<void(RulesFixture&)> arrange;
    std::int64_t roomId;
    QString body;
    std::int64_t sender;
    // Expected: nothing (empty title) or the pop-up's title and text.
    std::optional<std::pair<QString, QString>> popup;
    int sounds;
  };
  const std::vector<Case> cases = {
      {"plain", {}, 10, QStringLiteral("hello"), 2, std::pair{QStringLiteral("Team"), QStringLiteral("hello")}, 1},
      {"focused", [](RulesFixture& f) { f.focused = true; }, 10, QStringLiteral("hi"), 2, std::nullopt, 0},
      {"focus query fails", [](RulesFixture& f) { f.focusThrows = true; }, 10, QStringLiteral("hi"), 2,
       std::pair{QStringLiteral("Team"), QStringLiteral("hi")}, 1},
      {"own message", {}, 10, QStringLiteral("hi"), 1, std::nullopt, 0},
      {"runtime gone", [](RulesFixture& f) { f.runtime->initialized = false; }, 10, QStringLiteral("hi"), 2,
       std::nullopt, 0},
      {"muted room", {}, 11, QStringLiteral("hi"), 2, std::nullopt, 0},
      {"room with a blank name", {}, 12, QStringLiteral("hi"), 2, std::pair{QStringLiteral("QUORvale"), QStringLiteral("hi")}, 1},
      {"room without a name", {}, 13, QStringLiteral("hi"), 2, std::pair{QStringLiteral("QUORvale"), QStringLiteral("hi")}, 1},
      {"room not listed", {}, 99, QStringLiteral("hi"), 2, std::pair{QStringLiteral("QUORvale"), QStringLiteral("hi")}, 1},
      {"rooms fail", [](RulesFixture& f) { f.runtime->failRooms = true; }, 11, QStringLiteral("hi"), 2,
       std::pair{QStringLiteral("QUORvale"), QStringLiteral("hi")}, 1},
      {"snoozed", [](RulesFixture& f) { capture(f.prefs.snoozeIndefinitely()); }, 10, QStringLiteral("hi"), 2,
       std::nullopt, 0},
      {"previews off", [](RulesFixture& f) { f.preview = false; }, 10, QStringLiteral(""), 2,
       std::pair{QStringLiteral("Team"), QStringLiteral("New message")}, 1},
      {"settings fail", [](RulesFixture& f) { f.preview.reset(); }, 10, QStringLiteral("secret"), 2,
       std::pair{QStringLiteral("Team"), QStringLiteral("secret")}, 1},
      {"only whitespace", {}, 10, QStringLiteral(" \n\t"), 2, std::pair{QStringLiteral("Team"), QStringLiteral("Attachment")}, 1},
      {"181 units", {}, 10, long181, 2,
       std::pair{QStringLiteral("Team"), QString(177, QLatin1Char('x')) + QChar(0x2026)}, 1},
      {"180 units", {}, 10, exact180, 2, std::pair{QStringLiteral("Team"), exact180}, 1},
      {"pair at the cut", {}, 10, pairAtCut, 2,
       std::pair{QStringLiteral("Team"), QString(176, QLatin1Char('z')) + QChar(0x2026)}, 1},
      {"sound off", [](RulesFixture& f) { capture(f.prefs.setSoundEnabled(false)); }, 10, QStringLiteral("hi"), 2,
       std::pair{QStringLiteral("Team"), QStringLiteral("hi")}, 0},
  };
  for (const Case& c : cases) {
    RulesFixture f;
    if (c.arrange) c.arrange(f);
    f.settle();
    f.runtime->message(c.roomId, c.body.toStdString(), c.sender);
    f.settle();
    const auto& shown = f.channel.host.shown;
    if (!c.popup) {
      EXPECT_TRUE(shown.empty()) << c.name;
    } else {
      ASSERT_EQ(shown.size(), 1u) << c.name;
      EXPECT_EQ(QString::fromStdString(shown[0].title), c.popup->first) << c.name;
      EXPECT_EQ(QString::fromStdString(shown[0].body), c.popup->second) << c.name;
      EXPECT_EQ(shown[0].roomId, c.roomId) << c.name;
    }
    EXPECT_EQ(f.channel.host.sounds, c.sounds) << c.name;
  }
}

// A burst of messages shows every pop-up but plays one sound a second at most.
TEST(DesktopNotifications, SoundsAreRateLimited) {
  RulesFixture f;
  f.settle();
  for (const char* body : {"a", "b", "c"}) f.runtime->message(10, body, 2);
  f.settle();
  EXPECT_EQ(f.channel.host.shown.size(), 3u);
  EXPECT_EQ(f.channel.host.sounds, 1);
  f.scheduler.advance(std::chrono::milliseconds(999));
  f.runtime->message(10, "d", 2);
  f.settle();
  EXPECT_EQ(f.channel.host.sounds, 1);
  f.scheduler.advance(std::chrono::milliseconds(1));
  f.runtime->message(10, "e", 2);
  f.settle();
  EXPECT_EQ(f.channel.host.sounds, 2);
}

// One of the program's own dialogs in front of the main window (an announcement, a picker):
// the program still has the focus and the in-app banner speaks, so no pop-up.
TEST(DesktopNotifications, AProgramDialogInFrontCountsAsFocused) {
  QMainWindow main;
  main.resize(400, 300);
  main.show();
  main.activateWindow();
  ASSERT_TRUE(kiv::async::testing::runUntil([&] { return main.isActiveWindow(); }));
  QDialog dialog(&main);
  dialog.show();
  dialog.activateWindow();
  ASSERT_TRUE(kiv::async::testing::runUntil([&] { return dialog.isActiveWindow(); }));
  ASSERT_FALSE(main.isActiveWindow());
  RulesFixture f;
  f.programFocus = true;
  f.runtime->message(10, "hi");
  f.settle();
  EXPECT_TRUE(f.channel.host.shown.empty());
  EXPECT_EQ(f.channel.host.sounds, 0);
}

TEST(DesktopNotifications, OtherEventsTapsAndRoomCancels) {
  RulesFixture f;
  f.runtime->message(10, "edit", 2, kiv::proto::MessengerEventType::messageUpdated);
  f.settle();
  EXPECT_TRUE(f.channel.host.shown.empty());
  f.runtime->message(10, "a");
  f.runtime->message(99, "b");
  f.settle();
  ASSERT_EQ(f.channel.host.shown.size(), 2u);
  f.channel.tap(f.channel.host.shown[0].id);
  EXPECT_EQ(f.windowShown, 1);
  EXPECT_THAT(f.opened, ElementsAre(std::pair<std::int64_t, QString>{10, QStringLiteral("$ev10")}));
  capture(f.notifications.cancelRoom(99));
  f.settle();
  EXPECT_THAT(f.channel.host.closedRooms, ElementsAre(99));

  // The test pop-up shows while focused and snoozed; a click only brings the window forward.
  f.focused = true;
  capture(f.prefs.snoozeIndefinitely());
  auto result = capture(f.notifications.debugTestToast(std::make_shared<QuorvaleL10nEn>()));
  f.settle();
  ASSERT_TRUE(result->value);
  // The diagnostic goes to the log, not into the user's sentence.
  EXPECT_EQ(*result->value, QStringLiteral("Notification sent — the popup should appear at the bottom right."));
  EXPECT_TRUE(f.logged.contains(QStringLiteral("[DesktopNotifications][DIAG] shown without errors; window focused=true")))
      << f.logged.join(u'\n').toStdString();
  ASSERT_EQ(f.channel.host.shown.size(), 3u);
  EXPECT_EQ(f.channel.host.shown[2].title, "QUORvale");
  EXPECT_EQ(f.channel.host.shown[2].roomId, -1);
  f.channel.tap(f.channel.host.shown[2].id);
  EXPECT_EQ(f.windowShown, 2);
  EXPECT_EQ(f.opened.size(), 1u);
}

TEST(DesktopNotifications, NothingAfterTheLastSignOutOrFromAPreviousSession) {
  RulesFixture f;
  // One message waits on the room list while the account signs out.
  f.runtime->holdRooms = true;
  f.runtime->message(10, "pending");
  f.settle();
  f.notifications.signedOut();
  f.runtime->holdRooms = false;
  f.runtime->roomsGate.complete();
  f.runtime->message(10, "after");
  f.settle();
  EXPECT_TRUE(f.channel.host.shown.empty());
  EXPECT_EQ(f.channel.host.closedAll, 1);
  EXPECT_EQ(f.runtime->events.listenerCount(), 0u);
}

TEST(DesktopNotifications, ASwitchDropsThePreviousSessionsPendingEvents) {
  RulesFixture f;
  f.runtime->holdRooms = true;
  f.runtime->message(10, "old account");
  f.settle();
  FakeRuntime next;
  f.notifications.attachStream(next);
  f.runtime->holdRooms = false;
  f.runtime->roomsGate.complete();
  f.settle();
  f.runtime->message(10, "old stream");
  f.settle();
  EXPECT_TRUE(f.channel.host.shown.empty());
  next.message(10, "new account");
  f.settle();
  ASSERT_EQ(f.channel.host.shown.size(), 1u);
  EXPECT_EQ(f.channel.host.shown[0].body, "new account");
}

}  // namespace
}  // namespace quorvale
