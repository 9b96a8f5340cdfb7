// Calls end to end in a real X session (xvfb-run): the program's window against the loopback
// test server, its session on the media engine with a test tone and a fake sink, and a second
// account as a headless party on the same engine. The chat list's calls button opens the
// journal and its closing marks the missed calls seen. The program receives a call, answers it,
// shows the running timer and hangs up; the journal lists the call; a call placed from the
// direct chat's header rings the other side and connects; in a group room the chat page shows
// the ongoing call (the ring dismissed), the program joins from it, and both members show
// connected; a group call started from the group chat's header is joined by the other member.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>

#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QListView>
#include <QPointer>

#include "async/testing.h"
#include "calls/call_controller.h"
#include "calls/call_program_wiring.h"
#include "calls/calls_history_screen.h"
#include "calls/conference_controller.h"
#include "calls/kiv_messenger_calls.h"
#include "calls/missed_calls_badge.h"
#include "chat/chat_screen.h"
#include "home/glass_app_shell.h"
#include "kiv_messenger_calls/tests/calls_session_support.h"
#include "kiv_messenger_calls/tests/gst_test_support.h"
#include "quorvale/tests/desktop/notifying_program.h"
#include "widgets/navigator.h"
#include "workspace/chats_desktop.h"

namespace quorvale {
namespace {

using namespace std::chrono_literals;
using desktop_testing::NotifyingProgram;
using kiv::async::testing::capture;
using kiv::async::testing::runUntil;
using kiv::testserver::DemoSeed;
using kiv::testserver::TestServer;
namespace km = kiv::messenger;

// The headless party: a session of its own on the engine, sounding another tone.
struct Party : km::testing::CallsSession {
  std::shared_ptr<km::CallController> calls() const { return km::KivMessengerCalls::callControllerOf(feature); }
  template <class S>
  bool is() const {
    return std::holds_alternative<S>(calls()->state());
  }
};

#ifdef QV_CALLS_ENGINE_MODULE
// Whether the calls engine's module is mapped into this process.
bool engineModuleLoaded() {
  QFile maps(QStringLiteral("/proc/self/maps"));
  return maps.open(QIODevice::ReadOnly) && maps.readAll().contains("quorvale-calls-engine");
}
#endif

template <class W>
W* shown(QWidget& root, const QString& name) {
  for (auto* w : root.findChildren<W*>(name)) {
    if (w->isVisible()) return w;
  }
  return nullptr;
}

template <class W>
W* waitShown(QWidget& root, const char* name, std::chrono::milliseconds limit = 20s) {
  W* found = nullptr;
  runUntil([&] { return (found = shown<W>(root, QString::fromLatin1(name))) != nullptr; }, limit);
  return found;
}

bool everyoneConnected(std::size_t members) {
  auto conf = km::KivMessengerCalls::conferenceCallsOrNull();
  const auto* active = conf ? std::get_if<km::conference::ConferenceActive>(&conf->state()) : nullptr;
  if (!active || active->participants.size() != members) return false;
  for (const auto& p : active->participants) {
    if (p.phase != km::conference::ConferencePairPhase::connected) return false;
  }
  return true;
}

// The chat page of a room, once it is shown.
km::ChatScreen* chatPage(QWidget& root, std::int64_t roomId) {
  km::ChatScreen* page = nullptr;
  runUntil(
      [&] {
        for (auto* s : root.findChildren<km::ChatScreen*>()) {
          if (s->model().roomId() == roomId && s->isVisible()) page = s;
        }
        return page != nullptr;
      },
      20s);
  return page;
}

TEST(CallsEndToEnd, ACallIsAnsweredTimedEndedAndListedThenAGroupCallIsJoined) {
  // No STUN server outside is ever asked.
  setenv("QV_CALLS_STUN_URL", "stun:127.0.0.1:3478", 1);
  const km::GstMediaOptions media = km::gsttest::toneOptions(440.0);
  setCallsMediaForTesting(&media);
  kiv::testserver::UserId caller = 0;
  std::int64_t direct = 0;
  std::int64_t group = 0;
  NotifyingProgram p({.beforeSignIn =
                          [&](TestServer& server, const DemoSeed& demo) {
                            caller = server.model()
                                         .createAccount("casey@example.test", "password-casey", "casey",
                                                        "Casey Caller", true)
                                         .userId;
                            direct = server.model().createDirect(demo.demo.userId, caller).id;
                            group = server.model().addGroupRoom(demo.demo.userId, "Standup", {caller});
                          },
                      .behindFacade = true,
                      .withCalls = true});
  ASSERT_TRUE(p.waitReady());
  p.window.resize(1280, 800);
#ifdef QV_CALLS_ENGINE_MODULE
  EXPECT_FALSE(engineModuleLoaded()) << "a session loads the media engine only for a call";
#endif

  // The seeded missed call shows on the chat list's calls button; the journal opened from it
  // marks the missed calls seen once it is closed, and the button goes.
  auto* callsButton = waitShown<QAbstractButton>(p.window, "callsJournal");
  ASSERT_TRUE(callsButton) << "missed: " << MissedCallsBadge::instance()->count();
  callsButton->click();
  CallsHistoryScreen* seenJournal = nullptr;
  ASSERT_TRUE(runUntil(
      [&] {
        seenJournal = p.window.findChild<CallsHistoryScreen*>();
        return seenJournal && seenJournal->model()->phase() == CallsHistoryModel::Phase::loaded;
      }));
  EXPECT_GT(MissedCallsBadge::instance()->count(), 0) << "seen only once the journal is closed";
  QPointer<CallsHistoryScreen> closedJournal(seenJournal);
  km::Navigator::nearest(seenJournal)->pop();
  // Gone for good, so the later look for a journal finds the new one.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  ASSERT_TRUE(closedJournal.isNull());
  EXPECT_TRUE(runUntil([&] { return !shown<QAbstractButton>(p.window, QStringLiteral("callsJournal")); }));
  EXPECT_EQ(MissedCallsBadge::instance()->count(), 0);
  Party other;
  km::testing::startCallsSession(
      p.server, other, "casey@example.test", "password-casey",
      [](std::shared_ptr<km::ErrorReporter> reporter, kiv::async::Scheduler& scheduler) {
        return std::make_shared<km::RealWebRtcAdapter>(std::move(reporter), km::gsttest::toneOptions(660.0),
                                                       scheduler);
      });
  ASSERT_TRUE(runUntil([&] { return km::testing::openEventStreams(p.server) >= 2; }));

  // The call rings in the window; answered, it connects and the timer runs; hung up here, it
  // ends on the other side.
  auto placing = capture(other.calls()->startCall("Demo", p.demo.demo.userId, direct));
  auto* accept = waitShown<QAbstractButton>(p.window, "callIncomingAcceptButton");
  ASSERT_TRUE(accept) << "caller: " << km::call::describe(other.calls()->state()) << "; here: "
                      << (km::KivMessengerCalls::callControllerOrNull()
                              ? km::call::describe(km::KivMessengerCalls::callControllerOrNull()->state())
                              : std::string("no controller"));
  EXPECT_TRUE(shown<QLabel>(p.window, QStringLiteral("callTitle")));
  accept->click();
  ASSERT_TRUE(runUntil([&] { return other.is<km::call::CallConnected>(); }));
#ifdef QV_CALLS_ENGINE_MODULE
  EXPECT_TRUE(engineModuleLoaded());
#endif
  auto* timer = waitShown<QLabel>(p.window, "callTimer");
  ASSERT_TRUE(timer);
  const QString first = timer->text();
  EXPECT_TRUE(runUntil(
      [&] {
        auto* t = shown<QLabel>(p.window, QStringLiteral("callTimer"));
        return t && t->text() != first;
      }))
      << first.toStdString();
  auto* hangup = shown<QAbstractButton>(p.window, QStringLiteral("callInCallHangupButton"));
  ASSERT_TRUE(hangup);
  hangup->click();
  // Ended here at once: the ended notice shows, then goes after its 3 s.
  EXPECT_TRUE(waitShown<QWidget>(p.window, "callEndedView"));
  EXPECT_TRUE(runUntil([&] { return !shown<QWidget>(p.window, QStringLiteral("callEndedView")); }));
  ASSERT_TRUE(runUntil([&] { return other.is<km::call::CallEnded>(); }));
  EXPECT_FALSE(placing->error);

  // The journal lists the call, answered, in the direct room.
  auto* home = p.window.findChild<GlassAppShell*>();
  ASSERT_TRUE(home);
  auto journalOpen = capture(openCallsJournal(home));
  CallsHistoryScreen* journal = nullptr;
  ASSERT_TRUE(runUntil(
      [&] {
        journal = p.window.findChild<CallsHistoryScreen*>();
        return journal && journal->model()->phase() == CallsHistoryModel::Phase::loaded;
      }));
  ASSERT_FALSE(journal->model()->groups().empty());
  const auto& call = journal->model()->groups().front().head();
  EXPECT_EQ(call.roomId, direct);
  EXPECT_EQ(call.callerMessengerUserId, caller);
  EXPECT_TRUE(call.answeredAt.has_value());
  EXPECT_GT(journal->rows()->rowCount(), 0);
  km::Navigator::nearest(journal)->pop();
  ASSERT_TRUE(runUntil([&] { return journalOpen->done; }));

  // A call placed from the direct chat's header rings the other side; answered there, both
  // connect; hung up there, it ends here.
  auto* chats = p.window.findChild<km::GlassChatsDesktop*>();
  ASSERT_TRUE(chats);
  chats->controller()->open(direct);
  auto* directPage = chatPage(p.window, direct);
  ASSERT_TRUE(directPage);
  auto* callButton = waitShown<QAbstractButton>(*directPage, "chatCallButton");
  ASSERT_TRUE(callButton);
  callButton->click();
  ASSERT_TRUE(runUntil([&] { return other.is<km::call::CallIncomingRinging>(); }))
      << km::call::describe(other.calls()->state());
  auto answering = capture(other.calls()->accept());
  auto* here = km::KivMessengerCalls::callControllerOrNull().get();
  ASSERT_TRUE(here);
  ASSERT_TRUE(runUntil(
      [&] { return other.is<km::call::CallConnected>() && std::holds_alternative<km::call::CallConnected>(here->state()); }))
      << "here: " << km::call::describe(here->state());
  EXPECT_TRUE(waitShown<QLabel>(p.window, "callTimer"));
  auto hangingUp = capture(other.calls()->hangup());
  ASSERT_TRUE(runUntil([&] { return !std::holds_alternative<km::call::CallConnected>(here->state()); }));
  ASSERT_TRUE(runUntil([&] { return !shown<QWidget>(p.window, QStringLiteral("callEndedView")); }));
  EXPECT_FALSE(answering->error);

  // A group call: the other member starts it; the group's chat page shows it ongoing; the
  // program joins from there and both members connect.
  auto starting = capture(other.feature->joinConference(group));
  chats->controller()->open(group);
  km::ChatScreen* page = nullptr;
  ASSERT_TRUE(runUntil(
      [&] {
        for (auto* s : p.window.findChildren<km::ChatScreen*>()) {
          if (s->model().roomId() == group && shown<QWidget>(*s, QStringLiteral("conferenceOngoingBanner"))) page = s;
        }
        return page != nullptr;
      }));
  // The group call rings here too; dismissed, it stays on the chat page to join from.
  if (auto* decline = waitShown<QAbstractButton>(p.window, "conferenceIncomingDeclineButton", 10s)) decline->click();
  ASSERT_TRUE(runUntil([&] { return !shown<QWidget>(p.window, QStringLiteral("conferenceIncomingView")); }));
  ASSERT_TRUE(shown<QWidget>(*page, QStringLiteral("conferenceOngoingBanner")));
  auto* join = shown<QAbstractButton>(*page, QStringLiteral("conferenceJoinButton"));
  ASSERT_TRUE(join);
  join->click();
  ASSERT_TRUE(runUntil([&] { return everyoneConnected(2); }));
  EXPECT_FALSE(starting->error);
  auto* participants = waitShown<QListView>(p.window, "conferenceParticipants");
  ASSERT_TRUE(participants);
  EXPECT_EQ(participants->model()->rowCount(), 2);
  auto* leave = shown<QAbstractButton>(p.window, QStringLiteral("conferenceLeaveButton"));
  ASSERT_TRUE(leave);
  leave->click();
  ASSERT_TRUE(runUntil(
      [&] {
        auto conf = km::KivMessengerCalls::conferenceCallsOrNull();
        return !conf || !std::holds_alternative<km::conference::ConferenceActive>(conf->state());
      }));

  // A group call started from the group chat's header rings the other member (gone meanwhile);
  // accepted there, both connect.
  auto otherLeaving = capture(km::KivMessengerCalls::conferenceCallsOf(other.feature)->leave());
  ASSERT_TRUE(runUntil([&] { return otherLeaving->done; }));
  auto* groupCall = waitShown<QAbstractButton>(*page, "chatConferenceCallButton");
  ASSERT_TRUE(groupCall);
  groupCall->click();
  ASSERT_TRUE(runUntil(
      [&] {
        auto conf = km::KivMessengerCalls::conferenceCallsOrNull();
        return conf && std::holds_alternative<km::conference::ConferenceActive>(conf->state());
      }));
  auto otherConference = km::KivMessengerCalls::conferenceCallsOf(other.feature);
  ASSERT_TRUE(runUntil(
      [&] { return std::holds_alternative<km::conference::ConferenceIncomingRinging>(otherConference->state()); }))
      << km::conference::describe(otherConference->state());
  auto rejoining = capture(otherConference->accept());
  ASSERT_TRUE(runUntil([&] { return everyoneConnected(2); }))
      << "here: " << km::conference::describe(km::KivMessengerCalls::conferenceCallsOrNull()->state())
      << "; other: " << km::conference::describe(otherConference->state());
  EXPECT_FALSE(rejoining->error);
  auto* leaveAgain = waitShown<QAbstractButton>(p.window, "conferenceLeaveButton");
  ASSERT_TRUE(leaveAgain);
  leaveAgain->click();
  ASSERT_TRUE(runUntil(
      [&] { return !std::holds_alternative<km::conference::ConferenceActive>(km::KivMessengerCalls::conferenceCallsOrNull()->state()); }));

  auto closing = capture(other.runtime->dispose());
  runUntil([&] { return closing->done; }, 10s);
  setCallsMediaForTesting(nullptr);
}

}  // namespace
}  // namespace quorvale

int main(int argc, char** argv) { return quorvale::desktop_testing::runInXSession(argc, argv); }
