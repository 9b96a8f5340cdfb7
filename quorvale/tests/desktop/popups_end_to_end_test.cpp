// Desktop pop-ups end to end in a real X session (run under xvfb-run): the root over a real
// runtime against the loopback test server, the painted pop-up host, and a main window that
// really loses and gains the keyboard focus.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMainWindow>
#include <QMouseEvent>
#include <QTemporaryDir>

#include "desktop/notification_popup.h"
#include "notifying_program.h"
#include "widgets/navigator.h"
#include "workspace/chat_workspace_controller.h"
#include "workspace/chats_desktop.h"

namespace quorvale {
namespace {

using kiv::async::testing::capture;
using kiv::async::testing::runUntil;
using namespace std::chrono_literals;

TEST(PopupsEndToEnd, AMessageWhileUnfocusedPopsUpAndAClickOpensItsRoom) {
  desktop_testing::NotifyingProgram p;
  ASSERT_TRUE(runUntil([&] { return p.state->phase() == AppPhase::ready; }, 20s));
  ASSERT_TRUE(p.unfocus()) << "the X server gave the focus to no other window";

  const std::int64_t room = p.demo.rooms.at(0);  // the direct chat with the first contact
  const auto mira = p.demo.contacts.at(0);
  // The ready page can come before the event stream is open: the contact writes until it
  // arrives (each message would pop up; only the first can be open).
  for (int i = 0; i < 10 && p.popups().empty(); ++i) {
    p.server.model().postMessage(room, mira.userId, "Are you there?");
    runUntil([&] { return !p.popups().empty(); }, 1s);
  }
  ASSERT_EQ(p.popups().size(), 1u);
  auto* shown = static_cast<NotificationPopupWidget*>(p.popups().front());
  EXPECT_EQ(shown->title(), QString::fromStdString(mira.displayName));
  EXPECT_EQ(shown->body(), QStringLiteral("Are you there?"));
  EXPECT_TRUE(shown->isVisible());
  EXPECT_FALSE(shown->isActiveWindow());
  EXPECT_TRUE(p.other.isActiveWindow());  // showing it took the focus from nobody

  // A left click: the pop-up goes, the window comes forward with the room open.
  const QPointF at(shown->width() / 2.0, shown->height() / 2.0);
  QMouseEvent press(QEvent::MouseButtonPress, at, shown->mapToGlobal(at), Qt::LeftButton,
                    Qt::LeftButton, Qt::NoModifier);
  QMouseEvent release(QEvent::MouseButtonRelease, at, shown->mapToGlobal(at), Qt::LeftButton,
                      Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(shown, &press);
  QApplication::sendEvent(shown, &release);
  EXPECT_TRUE(p.popups().empty());
  EXPECT_TRUE(runUntil([&] { return p.window.isActiveWindow(); }, 5s));
  // The window is wide, so the room opens as the workspace's primary chat.
  ASSERT_TRUE(runUntil(
      [&] {
        auto* chats = p.window.findChild<kiv::messenger::GlassChatsDesktop*>();
        return chats && chats->controller() && chats->controller()->primaryRoomId() == room;
      },
      5s));

  // Own messages and messages while the window has the focus stay quiet.
  p.server.model().postMessage(room, p.demo.demo.userId, "mine");
  p.server.model().postMessage(room, mira.userId, "seen in the window");
  runUntil([] { return false; }, 1s);
  EXPECT_TRUE(p.popups().empty());

  // Unfocused again, a pop-up opens; the last sign-out closes it, and later messages of the
  // old stream raise nothing over the sign-in screen.
  ASSERT_TRUE(p.unfocus());
  p.server.model().postMessage(room, mira.userId, "one more");
  ASSERT_TRUE(runUntil([&] { return p.popups().size() == 1; }, 10s));
  auto signingOut = capture(p.auth->signOut());
  ASSERT_TRUE(runUntil([&] { return signingOut->done && p.state->phase() == AppPhase::unauthenticated; }, 10s));
  EXPECT_TRUE(p.popups().empty());
  p.server.model().postMessage(room, mira.userId, "after sign-out");
  p.server.model().postMessage(p.demo.rooms.at(2), mira.userId, "after sign-out, in the group");
  runUntil([] { return false; }, 1500ms);
  EXPECT_TRUE(p.popups().empty());
}

}  // namespace
}  // namespace quorvale

int main(int argc, char** argv) {
  // A real X display (xvfb-run): focus and activation are the windowing system's own.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "xcb");
  QTemporaryDir runtimeDir;
  if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) qputenv("XDG_RUNTIME_DIR", runtimeDir.path().toUtf8());
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
