// A group call started from a group chat's header on a device whose microphone gives nothing:
// the real chat page and conference controller against the test server, on fake media. The
// header's control says it starts a group call, and the call layer tells why the call ended.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include <QAbstractButton>
#include <QLabel>

#include "async/scheduler.h"
#include "async/testing.h"
#include "call_test_support.h"
#include "calls/call_program_wiring.h"
#include "calls/conference_controller.h"
#include "calls/conference_overlay_host.h"
#include "calls/kiv_messenger_calls.h"
#include "chat/chat_screen.h"
#include "i18n/kiv_l10n.h"
#include "kiv_messenger_calls/tests/calls_session_support.h"
#include "kiv_messenger_calls/tests/fake_webrtc.h"
#include "widgets/ui_context.h"

namespace quorvale {
namespace {

using namespace std::chrono_literals;
namespace km = kiv::messenger;
namespace conf = km::conference;
using kiv::async::testing::runUntil;

// Runs a group call end to end against a local test server with a microphone that refuses. One
// signed-in session serves two passes, English and Russian; each builds its own window with a chat
// page and a call layer. Clicking the header's button leads through the real controller to an
// ended state, whose reason and texts are then compared with that language's strings. The session
// runs on real time through runUntil(), the layer on a virtual clock.
TEST(GroupCallFromChat, WithoutAMicrophoneTheCallLayerSaysWhyItEnded) {
  setenv("QV_CALLS_STUN_URL", "stun:127.0.0.1:3478", 1);
  kiv::testserver::TestServer server;
  ASSERT_TRUE(server.listen());
  auto& model = server.model();
  const auto ann = model.createAccount("ann@example.test", "password-ann", "ann", "Ann", true);
  const auto bob = model.createAccount("bob@example.test", "password-bob", "bob", "Bob", true);
  const std::int64_t room = model.addGroupRoom(ann.userId, "Standup", {bob.userId});
  std::shared_ptr<km::testing::FakeWebRtcAdapter> media;
  km::testing::CallsSession session;
  km::testing::startCallsSession(server, session, "ann@example.test", "password-ann",
                                 [&media](std::shared_ptr<km::ErrorReporter>, kiv::async::Scheduler&) {
                                   media = std::make_shared<km::testing::FakeWebRtcAdapter>();
                                   // Set before the adapter is handed over, so the session never
                                   // sees a working microphone.
                                   media->micDenied = true;
                                   return media;
                                 });

  for (const auto language : {km::UiLanguage::en, km::UiLanguage::ru}) {
    SCOPED_TRACE(static_cast<int>(language));
    const auto strings = km::KivL10n::forLanguage(language);
    QWidget window;
    km::UiContext context;
    context.kivStrings = strings;
    // Attached to the window before the page and the layer are created under it, so both are built
    // with this pass's language.
    km::UiContext::set(&window, context);
    window.resize(900, 700);
    auto* page = new km::ChatScreen(km::ChatScreenParams{.roomId = room},
                                    km::ChatScreenServices::fromRuntime(*session.runtime), &window);
    page->resize(window.size());
    // The call layer on a clock of its own: the notice stays until the test has read it.
    kiv::async::VirtualScheduler clock;
    ConferenceOverlayDeps deps;
    deps.scheduler = &clock;
    // Looks the controller up in the session at each call instead of holding on to one.
    deps.controller = [&session] {
      return conferenceSurfaceOf(km::KivMessengerCalls::conferenceCallsOf(session.feature));
    };
    auto* host = new ConferenceOverlayHost(std::move(deps), &window);
    window.show();

    QAbstractButton* groupCall = nullptr;
    // The button is not expected at once: the page first has to load the room from the server.
    ASSERT_TRUE(runUntil(
        [&] {
          groupCall = qobject_cast<QAbstractButton*>(testing::shown(page, QStringLiteral("chatConferenceCallButton")));
          return groupCall != nullptr;
        }));
    EXPECT_EQ(groupCall->toolTip(), strings->chatGroupCallTooltip());
    EXPECT_EQ(groupCall->accessibleName(), strings->chatGroupCallTooltip());
    groupCall->click();
    auto conference = km::KivMessengerCalls::conferenceCallsOf(session.feature);
    ASSERT_TRUE(runUntil([&] { return std::holds_alternative<conf::ConferenceCallEnded>(conference->state()); }));
    EXPECT_EQ(std::get<conf::ConferenceCallEnded>(conference->state()).reason, conf::ConferenceEndReason::micDenied);
    // The expected texts come from the same string table the window was given, so the check holds
    // in both languages.
    EXPECT_EQ(testing::textOf(host->layer(), QStringLiteral("conferenceEndedText")), strings->callEndedMicDenied());
    EXPECT_EQ(testing::textOf(host->layer(), QStringLiteral("conferenceEndedReason")), strings->callEndedMicDeniedWhy());
    // Only this clock can close the notice; the waiting above took real time and left it on show.
    clock.advance(3s);
    EXPECT_FALSE(host->layer()->isVisible());
    // The page's model is shut down while its window and the session's runtime still exist.
    page->model().dispose();
  }
  // Disposal is asynchronous: it is started here and given up to ten seconds to finish while the
  // server is still up.
  auto closing = kiv::async::testing::capture(session.runtime->dispose());
  runUntil([&] { return closing->done; }, 10s);
}

}  // namespace
}  // namespace quorvale
