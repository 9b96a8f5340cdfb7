// Desktop pop-ups and the tray end to end in a real X session (run under xvfb-run): the root
// over a real runtime against the loopback test server, the painted pop-up host, and a main
// window that really loses and gains the keyboard focus and hides to the tray.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMainWindow>
#include <QMouseEvent>
#include <QTemporaryDir>
#include <QWindow>

#include "desktop/notification_popup.h"
#include "desktop/single_instance.h"
#include "notifying_program.h"
#include "runtime/app_visibility.h"
#include "widgets/navigator.h"
#include "workspace/chat_workspace_controller.h"
#include "workspace/chats_desktop.h"

namespace quorvale {
namespace {

using kiv::async::testing::capture;
using kiv::async::testing::runUntil;
using namespace std::chrono_literals;

// A left click in the middle of a pop-up.
void clickPopup(QWidget* popup) {
  const QPointF at(popup->width() / 2.0, popup->height() / 2.0);
  QMouseEvent press(QEvent::MouseButtonPress, at, popup->mapToGlobal(at), Qt::LeftButton,
                    Qt::LeftButton, Qt::NoModifier);
  QMouseEvent release(QEvent::MouseButtonRelease, at, popup->mapToGlobal(at), Qt::LeftButton,
                      Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(popup, &press);
  QApplication::sendEvent(popup, &release);
}

TEST(PopupsEndToEnd, AMessageWhileUnfocusedPopsUpAndAClickOpensItsRoom) {
  desktop_testing::NotifyingProgram p;
  ASSERT_TRUE(runUntil([&] { return p.state->phase() == AppPhase::ready; }));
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
  clickPopup(shown);
  EXPECT_TRUE(p.popups().empty());
  EXPECT_TRUE(runUntil([&] { return p.window.isActiveWindow(); }));
  // The window is wide, so the room opens as the workspace's primary chat.
  ASSERT_TRUE(runUntil(
      [&] {
        auto* chats = p.window.findChild<kiv::messenger::GlassChatsDesktop*>();
        return chats && chats->controller() && chats->controller()->primaryRoomId() == room;
      }));

  // Own messages and messages while the window has the focus stay quiet.
  p.server.model().postMessage(room, p.demo.demo.userId, "mine");
  p.server.model().postMessage(room, mira.userId, "seen in the window");
  runUntil([] { return false; }, 1s);
  EXPECT_TRUE(p.popups().empty());

  // Unfocused again, a pop-up opens; the last sign-out closes it, and later messages of the
  // old stream raise nothing over the sign-in screen.
  ASSERT_TRUE(p.unfocus());
  p.server.model().postMessage(room, mira.userId, "one more");
  ASSERT_TRUE(runUntil([&] { return p.popups().size() == 1; }));
  auto signingOut = capture(p.auth->signOut());
  ASSERT_TRUE(runUntil([&] { return signingOut->done && p.state->phase() == AppPhase::unauthenticated; }));
  EXPECT_TRUE(p.popups().empty());
  p.server.model().postMessage(room, mira.userId, "after sign-out");
  p.server.model().postMessage(p.demo.rooms.at(2), mira.userId, "after sign-out, in the group");
  runUntil([] { return false; }, 1500ms);
  EXPECT_TRUE(p.popups().empty());
}

TEST(TrayEndToEnd, CloseHidesToTheTrayAndAPopupOrASecondStartBringsTheWindowBack) {
  desktop_testing::NotifyingProgram p({.withTray = true});
  ASSERT_TRUE(p.waitReady());
  ASSERT_TRUE(p.programTray->tray.isInitialised()) << p.programTray->log.join(u'\n').toStdString();
  // The user works in the window (Xvfb has no window manager to give it the focus).
  p.window.activateWindow();
  ASSERT_TRUE(runUntil([&] { return p.window.isActiveWindow(); }));
  auto& visibility = kiv::messenger::AppVisibility::instance();
  // Active as the program judges it (the window system's focus); QWidget's own record of the
  // active window can stay empty after a hide and show under Xvfb.
  const auto windowActive = [&] {
    return p.window.isVisible() && QGuiApplication::focusWindow() == p.window.windowHandle() &&
           programIsActive();
  };

  // The close button (the window manager's close request): hidden, still running.
  const auto closeToTray = [&] {
    p.window.close();
    return runUntil([&] { return !p.window.isVisible(); }, 5s);
  };
  ASSERT_TRUE(closeToTray());
  EXPECT_TRUE(runUntil([] { return !programIsActive(); }));
  EXPECT_FALSE(p.window.isMinimized());
  EXPECT_FALSE(visibility.isActive());
  EXPECT_TRUE(p.programTray->exitCodes.empty());
  EXPECT_FALSE(p.programTray->icons.removed);

  // Another user writes while the window is in the tray: a pop-up, whose click brings the
  // window back, visible and active.
  const std::int64_t room = p.demo.rooms.at(0);
  const auto mira = p.demo.contacts.at(0);
  for (int i = 0; i < 10 && p.popups().empty(); ++i) {
    p.server.model().postMessage(room, mira.userId, "Still there?");
    runUntil([&] { return !p.popups().empty(); }, 1s);
  }
  ASSERT_EQ(p.popups().size(), 1u);
  EXPECT_FALSE(p.window.isVisible()) << "a pop-up does not bring the window back by itself";
  // Clicked once it is on screen, as a user would.
  ASSERT_TRUE(runUntil(
      [&] {
        QWindow* shown = p.popups().front()->windowHandle();
        return shown && shown->isExposed();
      }));
  clickPopup(p.popups().front());
  EXPECT_TRUE(runUntil(windowActive));
  EXPECT_TRUE(visibility.isActive());

  // Hidden again, a second start of the program hands its activation to this one.
  ASSERT_TRUE(closeToTray());
  EXPECT_TRUE(runUntil([] { return !programIsActive(); }));
  EXPECT_FALSE(visibility.isActive());
  QTemporaryDir runtime;
  SingleInstance first(runtime.path());
  ASSERT_TRUE(first.claim());
  int activations = 0;
  QObject::connect(&first, &SingleInstance::activated, [&](const QStringList& a, const QString& t) {
    ++activations;
    activateMainWindow(a, t);
  });
  // Xvfb has no window manager: the X server ignores a focus request older than its last
  // focus change (the hide), and Qt's X time moves only with the events it sees. A real second
  // start follows the user's input at a launcher; a window shown and hidden stands in for it.
  {
    QWidget launcher;
    launcher.resize(20, 20);
    launcher.show();
    ASSERT_TRUE(runUntil([&] { return launcher.windowHandle() && launcher.windowHandle()->isExposed(); }));
  }
  ASSERT_FALSE(p.window.isVisible());
  SingleInstance second(runtime.path());
  EXPECT_FALSE(second.claim());
  ASSERT_TRUE(second.forwardActivation({QStringLiteral("quorvale")}, QString(), 200));
  EXPECT_TRUE(runUntil(windowActive)) << "activations: " << activations;
  EXPECT_TRUE(visibility.isActive());
  EXPECT_TRUE(p.programTray->exitCodes.empty());
}

}  // namespace
}  // namespace quorvale

int main(int argc, char** argv) { return quorvale::desktop_testing::runInXSession(argc, argv); }
