// The call layers over the application frame (an incoming call in English and Russian, a
// connected call, a group call with its participants and its source picker, a group call
// without a microphone) and the call
// journal, over fake controllers so the pictures do not wait on live media.
#include <QLabel>

#include "async/scheduler.h"
#include "async/testing.h"
#include "calls/call_overlay_host.h"
#include "calls/calls_history_screen.h"
#include "calls/conference_overlay_host.h"
#include "call_test_support.h"
#include "frame/application_frame.h"
#include "screenshot_scene.h"
#include "settings/locale_controller.h"
#include "theme/theme_controller.h"
#include "utils/memory_key_value_store.h"

namespace {

using namespace std::chrono_literals;
namespace call = kiv::messenger::call;
namespace conf = kiv::messenger::conference;
using quorvale::testing::FakeCallController;
using quorvale::testing::FakeConferenceController;

// A frame in the sunset theme, in Russian when asked, with an empty signed-in page behind the layers.
struct CallStage {
  // The frame is handed plain pointers to `themes` and `locale`, so both are declared before it:
  // members are destroyed in reverse order, and the frame goes first.
  kiv::messenger::ThemeController themes{std::make_shared<kiv::messenger::MemoryKeyValueStore>()};
  quorvale::LocaleController locale;
  std::unique_ptr<quorvale::ApplicationFrame> frame;

  explicit CallStage(bool russian = false) {
    // Done before the frame is made, so the frame is built with the language already chosen. With
    // `russian` false the locale stays as constructed.
    if (russian) locale.adoptFromServer(QStringLiteral("ru"));
    frame = quorvale::createApplicationFrame({.themes = &themes, .locale = &locale});
    // A signed-in page, not the start-up splash: its ring and "Connecting…" would show
    // through the dimmed layer under the call's own texts.
    frame->setContent(new QWidget);
  }
};

// The lambdas hold `controller` and `name` by value, so the deps do not depend on the caller's
// variables. Whatever peer is asked about, the answer is the one name given here.
quorvale::CallOverlayDeps callDeps(std::shared_ptr<FakeCallController> controller, QString name) {
  quorvale::CallOverlayDeps d;
  d.controller = [controller] { return controller; };
  d.peerName = [name](const quorvale::CallPeerRef&) { return std::optional<QString>(name); };
  d.alert = [] {};
  d.ringback = [] { return std::make_shared<quorvale::testing::FakeRingback>(); };
  d.canShowCard = [] { return false; };
  return d;
}

QImage incoming(bool russian) {
  CallStage stage(russian);
  auto controller = std::make_shared<FakeCallController>();
  new quorvale::CallOverlayHost(callDeps(controller, russian ? QStringLiteral("Анна Петрова") : QStringLiteral("Anna Petrova")),
                                stage.frame->callOverlayHost());
  // Set once the host stands over the controller, so the host sees the call come in. The id does
  // not choose the name in the picture: `peerName` ignores the peer, which is how the Russian
  // scene gets a Russian name for the same id.
  controller->set(call::CallIncomingRinging{"c1", 4, std::string("@anna:quorvale.test")});
  return qv::shots::grab(*stage.frame, {960, 640});
}

QV_SCREENSHOT_SCENE(callIncoming, "call_incoming") { return incoming(false); }
QV_SCREENSHOT_SCENE(callIncomingRu, "call_incoming_ru") { return incoming(true); }

QV_SCREENSHOT_SCENE(callInCall, "call_in_call") {
  CallStage stage;
  auto controller = std::make_shared<FakeCallController>();
  new quorvale::CallOverlayHost(callDeps(controller, QStringLiteral("Anna Petrova")), stage.frame->callOverlayHost());
  // The start is counted back from now, (2 * 60 + 7) * 1000 = 127000 ms, so the call is 2:07 old
  // on every run. A fixed timestamp would make the duration grow from one run to the next.
  controller->set(
      call::CallConnected{"c1", 4, QDateTime::currentMSecsSinceEpoch() - (2 * 60 + 7) * 1000, false, true});
  return qv::shots::grab(*stage.frame, {960, 640});
}

// Must agree with `activeConference()`: the room id is 9 in both, and the ids 1 to 4 here are the
// ids of its participants. The conference state carries ids only, so the names are found by
// matching them against this list.
kiv::proto::RoomDetails teamRoom() {
  kiv::proto::RoomDetails r;
  r.id = 9;
  r.name = std::string("Weekend hike");
  const std::vector<std::pair<std::int64_t, const char*>> people = {
      {1, "Demo User"}, {2, "Mira Kovac"}, {3, "Tomas Lind"}, {4, "Noor Haddad"}};
  for (const auto& [id, name] : people) {
    kiv::proto::RoomParticipant p;
    p.messengerUserId = id;
    p.displayName = std::string(name);
    r.participants.push_back(p);
  }
  return r;
}

conf::ConferenceActive activeConference() {
  conf::ConferenceActive a;
  a.roomId = 9;
  a.confId = "k1";
  // 14 * 60 + 32 = 872 seconds back from now, so the call's age is 14:32 whenever the scene runs.
  a.startedAt = QDateTime::currentMSecsSinceEpoch() - (14 * 60 + 32) * 1000;
  auto member = [](std::int64_t id, conf::ConferencePairPhase phase, bool self) {
    conf::ConferenceParticipantView p;
    p.messengerUserId = id;
    p.phase = phase;
    p.isSelf = self;
    return p;
  };
  // User 1 is the viewer. The other three are each in a different phase, so one picture shows a
  // connected, a connecting and a failed participant.
  a.participants = {member(1, conf::ConferencePairPhase::connected, true),
                    member(2, conf::ConferencePairPhase::connected, false),
                    member(3, conf::ConferencePairPhase::connecting, false),
                    member(4, conf::ConferencePairPhase::failed, false)};
  return a;
}

// `roomName` has no answer, so among these deps the room's title can come only from `roomDetails`,
// which returns the same team for any id. The host is returned for scenes that go on to drive its
// model; the others ignore it.
quorvale::ConferenceOverlayHost* conferenceOver(CallStage& stage, std::shared_ptr<FakeConferenceController> c) {
  quorvale::ConferenceOverlayDeps d;
  d.controller = [c] { return c; };
  d.roomName = [](std::int64_t) { return std::optional<QString>(); };
  d.alert = [] {};
  d.isInitialized = [] { return true; };
  d.roomDetails = [](std::int64_t) -> QCoro::Task<kiv::proto::RoomDetails> { co_return teamRoom(); };
  return new quorvale::ConferenceOverlayHost(std::move(d), stage.frame->conferenceOverlayHost());
}

QV_SCREENSHOT_SCENE(conferenceActive, "conference_active") {
  CallStage stage;
  auto controller = std::make_shared<FakeConferenceController>();
  conferenceOver(stage, controller);
  controller->set(activeConference());
  // The participants' names come through the `roomDetails` task rather than with the state, so the
  // page gets time to take them in before the grab.
  qv::shots::settle(200);
  return qv::shots::grab(*stage.frame, {960, 720});
}

QV_SCREENSHOT_SCENE(conferenceSourcePicker, "conference_source_picker") {
  CallStage stage;
  auto controller = std::make_shared<FakeConferenceController>();
  auto* host = conferenceOver(stage, controller);
  controller->set(activeConference());
  // The answer to the source request is supplied before the tap that asks for it, so the request
  // does not stay open. With the order turned round, the picker would first be without sources.
  controller->pendingSources.complete(std::vector<kiv::messenger::ScreenShareSource>{
      {"screen-0", "Built-in display", false},
      {"screen-1", "", false},
      {"win-7", "Quarterly plan — Spreadsheet", true},
      {"win-9", "Terminal", true}});
  host->model()->shareTapped();
  // Even a ready answer reaches the model through asynchronous code, so the grab waits until the
  // model holds the list.
  qv::shots::waitUntil("the screen share picker's sources", [&] { return host->model()->pickerSources().has_value(); });
  return qv::shots::grab(*stage.frame, {960, 720});
}

// A group call that could not open a microphone: the notice and why, in both languages.
QImage conferenceMicDenied(bool russian) {
  CallStage stage(russian);
  auto controller = std::make_shared<FakeConferenceController>();
  conferenceOver(stage, controller);
  // The call goes straight to its ended state, with no active state before it; the reason alone
  // decides which notice is shown.
  controller->set(conf::ConferenceCallEnded{conf::ConferenceEndReason::micDenied, 9, std::string("k1"), std::nullopt});
  return qv::shots::grab(*stage.frame, {960, 640});
}

QV_SCREENSHOT_SCENE(conferenceMicDeniedEn, "conference_mic_denied") { return conferenceMicDenied(false); }
QV_SCREENSHOT_SCENE(conferenceMicDeniedRu, "conference_mic_denied_ru") { return conferenceMicDenied(true); }

QV_SCREENSHOT_SCENE(callsJournal, "calls_journal") {
  CallStage stage;
  using kiv::proto::CallHistoryEntry;
  using kiv::proto::CallStatus;
  const std::int64_t now = QDateTime::currentMSecsSinceEpoch();
  // Direction is not stored as such: it follows from who is the caller. The own id is 1, as
  // `ownUserId` says below, so an outgoing call is 1 to 2 and an incoming one 2 to 1. The other
  // side is user 2 in every entry, and only the room id tells the conversations apart.
  auto entry = [now](const char* id, std::int64_t room, CallStatus status, bool outgoing, std::int64_t minutesAgo,
                     std::optional<std::int64_t> seconds) {
    CallHistoryEntry e;
    e.callId = id;
    e.roomId = room;
    e.status = status;
    e.callerMessengerUserId = outgoing ? 1 : 2;
    e.calleeMessengerUserId = outgoing ? 2 : 1;
    e.startedAt = kiv::proto::Timestamp::fromMillisUtc(now - minutesAgo * 60'000);
    e.durationSeconds = seconds;
    return e;
  };
  // Newest first, from 12 minutes to 4 days ago; 26 * 60 minutes is 26 hours, which is always an
  // earlier day. Only completed calls have a duration: 412 seconds is 6:52 and 65 seconds is 1:05.
  std::vector<CallHistoryEntry> history = {
      entry("a", 1, CallStatus::missed, false, 12, std::nullopt),
      entry("b", 1, CallStatus::completed, true, 50, 412),
      entry("c", 1, CallStatus::completed, false, 70, 65),
      entry("d", 2, CallStatus::declined, false, 26 * 60, std::nullopt),
      entry("e", 3, CallStatus::missed, true, 3 * 24 * 60, std::nullopt),
      entry("f", 7, CallStatus::failed, true, 4 * 24 * 60, std::nullopt),
  };
  std::vector<kiv::proto::RoomSummary> rooms;
  // Names exist for rooms 1 to 3 only. Entry "f" belongs to room 7, so the journal also has a row
  // whose room is not in the list.
  for (auto [id, name] : std::vector<std::pair<std::int64_t, const char*>>{
           {1, "Mira Kovac"}, {2, "Tomas Lind"}, {3, "Noor Haddad"}}) {
    kiv::proto::RoomSummary r;
    r.id = id;
    r.name = std::string(name);
    r.roomType = kiv::proto::RoomType::direct;
    rooms.push_back(r);
  }
  quorvale::CallsHistoryDeps d;
  // The coroutine reads `history` from the lambda object, not from a copy in its own frame. That
  // holds because it never suspends: it has finished by the time the call returns. An added
  // `co_await` would need the data passed in another way.
  d.history = [history](std::int64_t) -> QCoro::Task<std::vector<CallHistoryEntry>> { co_return history; };
  d.listRooms = [rooms]() -> QCoro::Task<std::vector<kiv::proto::RoomSummary>> { co_return rooms; };
  d.ownUserId = [] { return std::int64_t{1}; };
  d.startCall = [](std::int64_t, std::optional<std::int64_t>) -> QCoro::Task<> { co_return; };
  auto* screen = new quorvale::CallsHistoryScreen(std::move(d));
  stage.frame->setContent(screen);
  // The journal loads through tasks, so the entries must be there before one of them is toggled by
  // its call id. "a" is the newest entry, the missed call of 12 minutes ago.
  qv::shots::waitUntil("the calls journal to load", [&] { return screen->model()->phase() == quorvale::CallsHistoryModel::Phase::loaded; });
  screen->model()->toggle("a");
  return qv::shots::grab(*stage.frame, {720, 640});
}

}  // namespace
