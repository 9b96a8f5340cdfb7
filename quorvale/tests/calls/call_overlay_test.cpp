// The one-to-one call layer over a fake controller on virtual time: views and keys per state,
// ringing, ringback, the ended notice, the call timer, names, the caller's card and session
// switches; the asset ringback player's rules.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QLabel>

#include "async/scheduler.h"
#include "calls/call_layer.h"
#include "calls/call_overlay_host.h"
#include "frame/phase_screens.h"
#include "call_test_support.h"

namespace quorvale {
namespace {

using namespace std::chrono_literals;
namespace call = kiv::messenger::call;
using kiv::async::VirtualScheduler;
using testing::FakeCallController;
using testing::FakeRingback;
using testing::shown;
using testing::textOf;

// Runs a real host on replaceable parts. A test sets the controller's state, moves sched and reads
// the widgets by object name. The dependencies capture the fixture, so a change to resolved or
// wallOffset takes effect the next time the host asks.
struct CallHostFixture : ::testing::Test {
  VirtualScheduler sched;
  QWidget slot;
  std::shared_ptr<FakeCallController> controller = std::make_shared<FakeCallController>();
  // What the host is given when it asks for a controller. It starts as the fixture's own; a test
  // sets it to null or to another one and then publishes a session event to play a session switch.
  std::shared_ptr<CallControlSurface> current = controller;
  std::shared_ptr<FakeRingback> ringback = std::make_shared<FakeRingback>();
  std::vector<std::int64_t> alerts;  // virtual ms of each alert tick
  // The name the lookup returns for any peer; nullopt stands for a peer it does not know.
  std::optional<QString> resolved;
  // Moves the wall clock apart from the scheduler, as a sleeping machine or a changed system time
  // would.
  std::int64_t wallOffset = 0;
  kiv::async::Broadcast<bool> sessionEvents;
  // Null until build() runs. Some tests delete it and build another.
  CallOverlayHost* host = nullptr;

  CallOverlayDeps deps() {
    CallOverlayDeps d;
    d.scheduler = &sched;
    d.controller = [this] { return current; };
    d.peerName = [this](const CallPeerRef&) { return resolved; };
    d.alert = [this] { alerts.push_back(sched.now().count()); };
    d.ringback = [this]() -> std::shared_ptr<CallRingbackPlayer> { return ringback; };
    // Cards are off by default, so the plain call tests need no room or settings data. CardFixture
    // replaces this.
    d.canShowCard = [] { return false; };
    // The event's value is dropped: the host learns only that the session changed and asks for the
    // controller again. The returned subscription belongs to the host.
    d.sessionEvents = [this](std::function<void()> fn) {
      return sessionEvents.listen([fn = std::move(fn)](const bool&) { fn(); });
    };
    d.wallMs = [this] { return sched.systemMillis() + wallOffset; };
    return d;
  }
  void build() {
    slot.resize(900, 700);
    // The window's capsule rule for push buttons, which the round controls must not follow.
    slot.setStyleSheet(QStringLiteral("QPushButton { min-height: 18px; padding: 9px 22px; border-radius: 19px; }"));
    host = new CallOverlayHost(deps(), &slot);
    // isVisible() is true only if the ancestors are shown as well, so without this the layer would
    // count as hidden in each state.
    slot.show();
  }
  QWidget* layer() { return host->layer(); }
  // Gives null when no widget of that name is showing, which lets a test also check that a control
  // is absent.
  QWidget* key(const char* name) { return shown(layer(), QString::fromLatin1(name)); }
  QString text(const char* name) { return textOf(layer(), QString::fromLatin1(name)); }
};

TEST_F(CallHostFixture, EachStateShowsItsViewKeysAndTexts) {
  build();
  EXPECT_FALSE(layer()->isVisible()) << "no call: the layer lets input through";

  struct Case {
    call::CallState state;
    const char* text;
    const char* textKey;
    std::vector<const char*> keys;
  };
  // The expected texts show the name rules too: "  Anna  " is trimmed, and "@boris:server" is cut
  // to the part between the at sign and the colon.
  const std::vector<Case> cases = {
      {call::CallOutgoingRinging{"c1", 7, 9, std::string("  Anna  "), false}, "Calling Anna…", "callTitle",
       {"callOutgoingHangupButton"}},
      {call::CallIncomingRinging{"c2", 7, std::string("@boris:server")}, "boris is calling", "callTitle",
       {"callIncomingDeclineButton", "callIncomingAcceptButton"}},
      {call::CallConnecting{"c2", 7}, "Connecting…", "callConnectingText", {}},
      {call::CallConnected{"c2", 7, sched.systemMillis(), false, false}, "00:00", "callTimer",
       {"callMuteButton", "callSpeakerButton", "callInCallHangupButton"}},
      {call::CallEnded{call::CallEndReason::declined, "c2"}, "Call declined", "callEndedText", {}},
  };
  for (const auto& c : cases) {
    controller->set(c.state);
    SCOPED_TRACE(call::describe(c.state));
    EXPECT_TRUE(layer()->isVisible());
    QCoreApplication::processEvents();  // the layouts place the view
    EXPECT_EQ(text(c.textKey), QString::fromUtf8(c.text));
    // Only the connecting view shows the connecting text and its ring.
    const bool connecting = std::holds_alternative<call::CallConnecting>(c.state);
    EXPECT_EQ(key("callConnectingText") != nullptr, connecting);
    const auto rings = layer()->findChildren<ProgressRing*>();
    // A ring may exist in a view that is hidden, so visibility within the layer is compared rather
    // than existence.
    EXPECT_EQ(std::any_of(rings.begin(), rings.end(), [&](QWidget* w) { return w->isVisibleTo(layer()); }), connecting);
    for (const char* k : c.keys) {
      auto* button = qobject_cast<QAbstractButton*>(key(k));
      ASSERT_NE(button, nullptr) << k;
      // The style sheet from build() would give a capsule 36 high, 18 plus twice 9. The round
      // buttons must keep their own size in spite of it.
      EXPECT_EQ(button->size(), QSize(64, 64));
      // With an icon and no text, the accessible name is all a screen reader has to announce.
      EXPECT_FALSE(button->accessibleName().isEmpty());
      EXPECT_TRUE(button->text().isEmpty()) << "the icon only";
    }
    // While connecting there is no control at all.
    if (std::holds_alternative<call::CallConnecting>(c.state)) {
      const auto buttons = layer()->findChildren<CallRoundButton*>();
      EXPECT_TRUE(std::none_of(buttons.begin(), buttons.end(), [&](QWidget* w) { return w->isVisibleTo(layer()); }));
    }
  }

  // The content column is at most 420 wide and centred.
  const QRect column = host->layer()->column()->geometry();
  EXPECT_LE(column.width(), 420);
  // In a slot 900 wide, a column of 420 starts at 240 and ends at pixel 659; both centres come out
  // as 449 in whole numbers.
  EXPECT_EQ(column.center().x(), QRect(QPoint(), slot.size()).center().x());

  controller->set(call::CallIdle{});
  EXPECT_FALSE(layer()->isVisible());
}

TEST_F(CallHostFixture, EndTextsAndControlsFollowTheState) {
  build();
  const std::vector<std::pair<call::CallEndReason, const char*>> ends = {
      {call::CallEndReason::declined, "Call declined"},
      {call::CallEndReason::micDenied, "Allow microphone access"},
      {call::CallEndReason::failed, "Call error"},
      {call::CallEndReason::peerUnavailable, "User unavailable"},
      {call::CallEndReason::remoteHangup, "Call ended"},
      {call::CallEndReason::timeout, "Call ended"},
  };
  for (const auto& [reason, expected] : ends) {
    // Idle has to come between two endings. After a notice has run out, a further ended state on
    // its own does not open a new one, and all rounds use the same call id.
    controller->set(call::CallIdle{});
    controller->set(call::CallEnded{reason, "x"});
    EXPECT_EQ(text("callEndedText"), QString::fromUtf8(expected));
    // Only a refused microphone says why, as a group call does, for as long as the notice shows.
    const bool why = reason == call::CallEndReason::micDenied;
    EXPECT_EQ(key("callEndedReason") != nullptr, why) << expected;
    if (why) {
      EXPECT_EQ(text("callEndedReason"), host->model()->strings().callEndedMicDeniedWhy());
      // 2999 ms and 1 ms more: the reason line lives exactly as long as the three-second notice.
      // The cases that follow also show that a closed notice can open again after idle.
      sched.advance(2999ms);
      EXPECT_NE(key("callEndedReason"), nullptr);
      sched.advance(1ms);
      EXPECT_FALSE(layer()->isVisible());
    }
  }

  controller->set(call::CallConnected{"c", 1, sched.systemMillis(), true, true});
  auto* mute = qobject_cast<QAbstractButton*>(key("callMuteButton"));
  auto* speaker = qobject_cast<QAbstractButton*>(key("callSpeakerButton"));
  // The call starts muted and with the speaker on, and the names say what a press will do, not
  // what the state is.
  EXPECT_EQ(mute->accessibleName(), QStringLiteral("Unmute"));
  EXPECT_EQ(speaker->accessibleName(), QStringLiteral("Speaker off"));
  mute->click();
  speaker->click();
  qobject_cast<QAbstractButton*>(key("callInCallHangupButton"))->click();
  // The clicks go straight to the controller, once each and in order.
  EXPECT_EQ(controller->calls, (std::vector<std::string>{"toggleMute", "toggleSpeaker", "hangup"}));
}

TEST_F(CallHostFixture, RussianTexts) {
  build();
  // The language is changed on a host that already exists, and the texts of the next states must
  // use it. With neither a name nor a caller id, the title falls back to the translated word for a
  // contact.
  host->model()->setStrings(kiv::messenger::KivL10n::forLanguage(kiv::messenger::UiLanguage::ru));
  controller->set(call::CallIncomingRinging{"c", 3, std::nullopt});
  EXPECT_EQ(host->model()->title(), QStringLiteral("Собеседник звонит"));
  EXPECT_EQ(host->model()->subtitle(), QStringLiteral("Входящий звонок"));
  controller->set(call::CallOutgoingRinging{"d", 3, std::nullopt, std::nullopt, true});
  EXPECT_EQ(host->model()->title(), QStringLiteral("Звоним Собеседник…"));
}

// The order of sources for a name: the lookup result if it is not blank, then the caller id, then
// "Contact".
TEST_F(CallHostFixture, CallerNames) {
  build();
  struct Case {
    std::optional<QString> resolver;
    std::optional<std::string> caller;
    const char* title;
  };
  // From a caller id the part after the at sign is used, up to a colon if there is one. "@:server"
  // leaves nothing and "anna:server" has no at sign, so both fall through to "Contact".
  const std::vector<Case> cases = {
      {QStringLiteral("  Olga "), std::string("@anna:server"), "Olga is calling"},
      {QStringLiteral("   "), std::string("@anna:server"), "anna is calling"},
      {std::nullopt, std::string("@anna"), "anna is calling"},
      {std::nullopt, std::string("@:server"), "Contact is calling"},
      {std::nullopt, std::string("anna:server"), "Contact is calling"},
      {std::nullopt, std::nullopt, "Contact is calling"},
  };
  int n = 0;
  for (const auto& c : cases) {
    resolved = c.resolver;
    // A new id each time, so the host sees a new call and not an update of the last one.
    controller->set(call::CallIncomingRinging{"n" + std::to_string(n++), 5, c.caller});
    EXPECT_EQ(text("callTitle"), QString::fromUtf8(c.title));
  }
  // An outgoing call without a name never reads the caller id.
  resolved.reset();
  controller->set(call::CallOutgoingRinging{"o", 5, 1, std::string(" "), false});
  EXPECT_EQ(text("callTitle"), QStringLiteral("Calling Contact…"));
}

TEST_F(CallHostFixture, RingbackFollowsTheOutgoingCall) {
  build();
  controller->set(call::CallOutgoingRinging{"c", 1, 2, std::nullopt, false});
  controller->set(call::CallOutgoingRinging{"c", 1, 2, std::string("Anna"), false});  // same tone
  controller->set(call::CallOutgoingRinging{"c", 1, 2, std::string("Anna"), true});
  controller->set(call::CallConnecting{"c", 1});
  controller->set(call::CallConnected{"c", 1, sched.systemMillis()});
  // Five states give three entries. The flag picks the tone, false for connecting and true for
  // ringing; the state that only adds a name does not restart it, and connected does not stop it a
  // second time.
  EXPECT_EQ(ringback->calls, (std::vector<std::string>{"play CallRingbackTone.connecting",
                                                       "play CallRingbackTone.ringing", "stop"}));
  EXPECT_TRUE(alerts.empty()) << "an outgoing call does not ring here";
  delete host;
  EXPECT_EQ(ringback->calls.back(), "dispose") << "the host made the player and releases it";
}

TEST_F(CallHostFixture, RingtoneTicksUntilTheCallLeavesRinging) {
  const std::vector<call::CallState> ends = {
      call::CallConnecting{"c", 1},
      call::CallEnded{call::CallEndReason::declined, "c"},
      call::CallEnded{call::CallEndReason::remoteHangup, "c"},
  };
  for (const auto& end : ends) {
    SCOPED_TRACE(call::describe(end));
    alerts.clear();
    // The old host goes before the controller is replaced, so that one host alone is ringing in
    // each round.
    if (host) delete host;
    controller = std::make_shared<FakeCallController>();
    current = controller;
    build();
    // The virtual clock runs on from round to round, so the ticks are compared with the start of
    // this one.
    const std::int64_t t0 = sched.now().count();
    controller->set(call::CallIncomingRinging{"c", 1, std::nullopt});
    controller->set(call::CallIncomingRinging{"c", 1, std::nullopt});  // no second start
    sched.advance(4500ms);
    // The first tick comes at once and the rest every two seconds, which makes three in 4.5
    // seconds. A second ticker from the repeated state would double the entries.
    EXPECT_EQ(alerts, (std::vector<std::int64_t>{t0, t0 + 2000, t0 + 4000}));
    controller->set(end);
    sched.advance(10s);
    // A ticker left running would have added five more in these ten seconds, from t0 + 6000 to t0
    // + 14000.
    EXPECT_EQ(alerts.size(), 3u);
    EXPECT_FALSE(host->model()->ringing());
  }
}

TEST_F(CallHostFixture, EndedNoticeStaysThreeSecondsAndANewCallReplacesIt) {
  build();
  controller->set(call::CallEnded{call::CallEndReason::remoteHangup, "a"});
  sched.advance(2999ms);
  EXPECT_NE(key("callEndedText"), nullptr);
  sched.advance(1ms);
  EXPECT_FALSE(layer()->isVisible());
  // A further ended state right after does not bring the notice back.
  controller->set(call::CallEnded{call::CallEndReason::localHangup, "a"});
  EXPECT_FALSE(layer()->isVisible());

  // Idle ends the spent notice, so the next ending may show one again.
  controller->set(call::CallIdle{});
  controller->set(call::CallEnded{call::CallEndReason::remoteHangup, "b"});
  sched.advance(1s);
  controller->set(call::CallIncomingRinging{"c", 1, std::nullopt});
  EXPECT_EQ(key("callEndedText"), nullptr);
  EXPECT_NE(key("callIncomingAcceptButton"), nullptr);
  // The notice for "b" had two seconds left when the new call came. Five seconds go past that
  // point, so a timer left over would have closed the ringing view.
  sched.advance(5s);
  EXPECT_NE(key("callIncomingAcceptButton"), nullptr) << "the old timer is gone";
}

TEST_F(CallHostFixture, CallTimerCountsOnTheWallClockAndNeverBack) {
  build();
  const std::int64_t now = sched.systemMillis();
  // Places the connection 3598 seconds in the past, two ticks short of the hour, where the format
  // changes.
  controller->set(call::CallConnected{"c", 1, now - (59 * 60 + 58) * 1000});
  EXPECT_EQ(text("callTimer"), QStringLiteral("59:58"));
  // Kept to compare the widget itself later: a tick must change the text of this label, not build
  // the view anew.
  auto* label = key("callTimer");
  sched.advance(1s);
  EXPECT_EQ(text("callTimer"), QStringLiteral("59:59"));
  sched.advance(1s);
  EXPECT_EQ(text("callTimer"), QStringLiteral("1:00:00"));
  EXPECT_EQ(key("callTimer"), label) << "a tick repaints the label only";
  // The machine sleeps a minute: no tick ran, the wall clock moved on.
  wallOffset += 60'000;
  // The elapsed time is taken from the wall clock and not from counted ticks, so one tick catches
  // up the whole minute: 1:00:00 plus 60 and 1 seconds.
  sched.advance(1s);
  EXPECT_EQ(text("callTimer"), QStringLiteral("1:01:01"));
  // The clock is set back: the timer goes on by one second a tick.
  wallOffset -= 600'000;
  // By the wall clock the call would now be about nine minutes shorter. The timer does not fall
  // back and adds a second to what it last showed.
  sched.advance(1s);
  EXPECT_EQ(text("callTimer"), QStringLiteral("1:01:02"));

  // A connection time in the future starts at zero.
  controller->set(call::CallConnected{"d", 1, sched.systemMillis() + 5000});
  // The new call id also starts the count afresh; the 1:01:02 of the previous call is not carried
  // over.
  EXPECT_EQ(text("callTimer"), QStringLiteral("00:00"));
  EXPECT_EQ(formatCallElapsed(7s), QStringLiteral("00:07"));
  EXPECT_EQ(formatCallElapsed(754s), QStringLiteral("12:34"));
  // 3723 is 3600 plus 120 plus 3. Minutes get two digits, hours as many as they need.
  EXPECT_EQ(formatCallElapsed(3723s), QStringLiteral("1:02:03"));
}

TEST_F(CallHostFixture, SessionSwitchDropsTheControllerAndSilencesBothSounds) {
  build();
  controller->set(call::CallIncomingRinging{"c", 1, std::nullopt});
  EXPECT_TRUE(host->model()->ringing());
  // Set before the event is published, because the host asks for its controller while handling the
  // event.
  current = nullptr;
  sessionEvents.publish(true);
  EXPECT_FALSE(host->model()->ringing());
  EXPECT_FALSE(layer()->isVisible());
  const auto before = alerts.size();
  // At one tick every two seconds, a ringtone still running would have sounded at least twice.
  sched.advance(5s);
  EXPECT_EQ(alerts.size(), before);
  // The fixture still holds the old controller, so it can go on changing state. The host must have
  // ended its subscription.
  controller->set(call::CallIncomingRinging{"late", 1, std::nullopt});
  EXPECT_FALSE(layer()->isVisible()) << "the old controller is not listened to";

  // The next session rings back while calling out; a switch stops the ringback.
  auto next = std::make_shared<FakeCallController>();
  current = next;
  sessionEvents.publish(true);
  next->set(call::CallOutgoingRinging{"o", 1, 2, std::nullopt, true});
  EXPECT_EQ(ringback->calls.back(), "play CallRingbackTone.ringing");
  current = nullptr;
  sessionEvents.publish(true);
  // Losing the session stops the tone although the call itself did not change state.
  EXPECT_EQ(ringback->calls.back(), "stop");
}

// --- the caller's card

struct CardFixture : CallHostFixture {
  // Counts how often the setting is asked for, which shows whether the host began looking for a
  // card at all.
  int settingsReads = 0;
  bool showCards = true;
  std::vector<kiv::proto::RoomSummary> rooms;
  std::vector<std::int64_t> prefetched;
  // Holds the card back until the test answers. A fetch waits on the completion that is in place
  // when it starts, so a test renews this one before the call it is meant for.
  kiv::async::Completion<std::optional<kiv::proto::ContactCardInfo>> card;
  // Whether there is anything to draw a card with; the host gets it through canShowCard.
  bool factory = true;

  CallOverlayDeps cardDeps() {
    CallOverlayDeps d = deps();
    d.canShowCard = [this] { return factory; };
    d.cards.isInitialized = [] { return true; };
    d.cards.showCardsOnCall = [this]() -> QCoro::Task<bool> {
      ++settingsReads;
      co_return showCards;
    };
    d.cards.listRooms = [this]() -> QCoro::Task<std::vector<kiv::proto::RoomSummary>> {
      std::vector<kiv::proto::RoomSummary> copy = rooms;  // GCC 12 would move the member
      co_return copy;
    };
    d.cards.prefetchCard = [this](std::int64_t id) -> QCoro::Task<std::optional<kiv::proto::ContactCardInfo>> {
      prefetched.push_back(id);
      auto c = co_await card;
      co_return c;
    };
    return d;
  }
  // The slot is not shown: the card tests read the model and the recorded requests, not widgets.
  void buildWithCards() {
    slot.resize(900, 700);
    host = new CallOverlayHost(cardDeps(), &slot);
  }
  // Fills only the two fields the card rules need. A room without a peer id stands for one that is
  // not a direct chat.
  static kiv::proto::RoomSummary room(std::int64_t id, std::optional<std::int64_t> peer) {
    kiv::proto::RoomSummary r;
    r.id = id;
    r.directPeerMessengerUserId = peer;
    return r;
  }
};

TEST_F(CardFixture, CardRules) {
  struct Case {
    const char* what;
    bool showCards;
    bool factory;
    std::vector<kiv::proto::RoomSummary> rooms;
    std::vector<std::int64_t> prefetched;
  };
  // The call below is in room 5. In the first case that room leads to user 42, so the fetch asks
  // for 42, the peer and not the room. In the others a link is missing or switched off, and
  // nothing is fetched.
  const std::vector<Case> cases = {
      {"direct room listed", true, true, {room(3, 77), room(5, 42)}, {42}},
      {"room beyond the first page", true, true, {room(3, 77)}, {}},
      {"not a direct chat", true, true, {room(5, std::nullopt)}, {}},
      {"setting off", false, true, {room(5, 42)}, {}},
      {"no card drawing yet", true, false, {room(5, 42)}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    delete host;
    prefetched.clear();
    showCards = c.showCards;
    factory = c.factory;
    rooms = c.rooms;
    card = {};
    const int reads = settingsReads;
    buildWithCards();
    // The controller is shared by all rounds and still holds the ringing call of the last one.
    // Idle clears it, so that what follows counts as a new call.
    controller->set(call::CallIdle{});
    controller->set(call::CallIncomingRinging{"c", 5, std::nullopt});
    sched.flush();
    EXPECT_EQ(prefetched, c.prefetched);
    // Lets a fetch that is waiting run to its end before the next round deletes the host.
    card.complete(std::nullopt);
    sched.flush();
    if (!c.factory) {
      EXPECT_EQ(settingsReads, reads) << "nothing asked";
    }
  }
}

TEST_F(CardFixture, CardKeptOnlyForTheSameRingingCall) {
  rooms = {room(5, 42)};
  buildWithCards();
  kiv::proto::ContactCardInfo info;
  // Ringing: the card arrives and is kept; the same call is not fetched again.
  controller->set(call::CallIncomingRinging{"c", 5, std::nullopt});
  // The same call id with a caller added is an update, so it must not start a second fetch.
  controller->set(call::CallIncomingRinging{"c", 5, std::string("@a:s")});
  card.complete(info);
  sched.flush();
  EXPECT_TRUE(host->model()->card().has_value());
  EXPECT_EQ(prefetched.size(), 1u);
  controller->set(call::CallConnected{"c", 5, sched.systemMillis()});
  EXPECT_TRUE(host->model()->card().has_value()) << "kept while connected";
  controller->set(call::CallEnded{call::CallEndReason::localHangup, "c"});
  EXPECT_FALSE(host->model()->card().has_value());

  // A late card for a call that no longer rings is dropped.
  card = {};
  controller->set(call::CallIncomingRinging{"d", 5, std::nullopt});
  // Brings the new fetch as far as its wait, so that the answer below really arrives after the
  // call has ended.
  sched.flush();
  controller->set(call::CallEnded{call::CallEndReason::remoteHangup, "d"});
  card.complete(info);
  sched.flush();
  EXPECT_FALSE(host->model()->card().has_value());
}

// --- the asset player

struct OutputLog final : RingbackAudioOutput {
  explicit OutputLog(std::vector<std::string>* log, bool fail) : log_(log), fail_(fail) {}
  void setSource(const char* path) override { note(std::string("source ") + path); }
  void setLoopForever() override { note("loop"); }
  // to_string gives "0.600000"; the first three characters are enough for the log.
  void setVolume(double v) override { note("volume " + std::to_string(v).substr(0, 3)); }
  void play() override { note("play"); }
  void stop() override { note("stop"); }
  void release() override { note("release"); }
  void note(std::string s) {
    // Logged before the throw, so the test can see the calls that reached a failing output.
    log_->push_back(std::move(s));
    if (fail_) throw std::runtime_error("no audio back end");
  }
  // The player owns the output, so the log lives in the test and is only pointed to from here.
  std::vector<std::string>* log_;
  bool fail_;
};

TEST(AssetRingbackPlayerTest, PlayStopAndDisposeRules) {
  // Both rounds must pass: an output that throws at each call may not let an exception out of the
  // player or change what it remembers.
  for (bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "failing output" : "working output");
    std::vector<std::string> log;
    AssetRingbackPlayer player(std::make_unique<OutputLog>(&log, failing));
    player.stop();  // nothing playing
    EXPECT_TRUE(log.empty());
    player.play(CallRingbackTone::ringing);
    player.play(CallRingbackTone::ringing);
    // The second play of the same tone does nothing, which is why the log below holds a single
    // start.
    EXPECT_EQ(player.playing(), CallRingbackTone::ringing) << "recorded although the output failed";
    if (!failing) {
      // Source, loop and volume are set before play. This is compared for the working output only,
      // since a failing one throws at its first call.
      EXPECT_EQ(log, (std::vector<std::string>{
                         "source packages/kiv_messenger_calls/assets/audio/ringback_ringing.wav", "loop",
                         "volume 0.6", "play"}));
    }
    log.clear();
    player.stop();
    // The stop reaches a failing output too, because the player goes by the tone it recorded and
    // not by whether sound came out.
    EXPECT_EQ(log, std::vector<std::string>{"stop"});
    player.dispose();
    player.dispose();
    player.play(CallRingbackTone::connecting);
    player.stop();
    // The log was cleared after the start, so these two entries are all that came later. The
    // second dispose releases nothing again, and play and stop are ignored from then on.
    EXPECT_EQ(log, (std::vector<std::string>{"stop", "release"}));
  }
}

}  // namespace
}  // namespace quorvale
