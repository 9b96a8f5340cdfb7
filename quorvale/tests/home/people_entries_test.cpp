// The people pages as the signed-in program opens them against the loopback test server: the
// chat list's requests button opens the message requests, and a direct chat's "Contact profile"
// in the room menu opens the peer's profile; the create menu's QR and nearby entries open the
// scanner and the nearby screen.
#include <QAbstractButton>
#include <QCoreApplication>
#include <QMenu>
#include <QPointer>
#include <gtest/gtest.h>

#include "chats/chats_widgets.h"
#include "meet/nearby.h"
#include "meet/qr_scan.h"
#include "people/people_screens.h"
#include "widgets/navigator.h"
#include "quorvale/tests/desktop/notifying_program.h"

// The scanner starts the real camera stack: Qt Multimedia's GStreamer device providers (the
// PulseAudio and Vulkan ones, and a library constructor they load) keep what they allocate for
// the life of the process. Matched by library: those stacks are cut short where system libraries
// keep no frame pointers.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libpulse.so\nleak:libglib-2.0.so\nleak:__vasprintf_internal\n";
}

namespace quorvale {
namespace {

using namespace std::chrono_literals;
using desktop_testing::NotifyingProgram;
using kiv::async::testing::runUntil;

// Pops `page` off its navigator and waits until it is gone, so its opener finishes.
void goBack(QPointer<QWidget> page) {
  if (auto* navigator = page ? kiv::messenger::Navigator::nearest(page) : nullptr) navigator->pop();
  // The navigator deletes a popped page later; deferred deletes wait for the loop level they were
  // posted at, which a nested wait never returns to.
  runUntil(
      [&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return page.isNull();
      },
      2s);
}

TEST(PeopleEntries, TheRequestsButtonAndTheRoomMenuOpenThePeoplePages) {
  NotifyingProgram p({.behindFacade = true});
  ASSERT_TRUE(p.waitReady());
  p.focusOverride = true;  // no pop-ups
  auto* chats = p.window.findChild<ChatsScreen*>();
  ASSERT_TRUE(chats);
  auto* requests = chats->findChild<QAbstractButton*>(QStringLiteral("contactRequests"));
  ASSERT_TRUE(requests);
  // The demo account has requests waiting, so the button shows.
  ASSERT_TRUE(runUntil([&] { return requests->isVisible(); }));
  requests->click();
  ASSERT_TRUE(runUntil(
      [&] {
        auto* page = p.window.findChild<kiv::messenger::ContactRequestsScreen*>();
        return page && page->model().requests() && !page->model().requests()->empty();
      }));

  ASSERT_TRUE(chats->onOpenContactProfile);
  const auto mira = p.demo.contacts.at(0).userId;
  chats->onOpenContactProfile(chats, mira);
  ASSERT_TRUE(runUntil(
      [&] {
        auto* page = p.window.findChild<kiv::messenger::ContactProfileScreen*>();
        return page && page->model().profile();
      }));
  auto* profile = p.window.findChild<kiv::messenger::ContactProfileScreen*>();
  EXPECT_EQ(profile->model().userId(), mira);
  EXPECT_EQ(profile->model().shownName(), QStringLiteral("Mira Kovac"));

  // Both pages go back, so their openers finish before the program does.
  QPointer<QWidget> shownProfile = profile;
  QPointer<QWidget> shownRequests = p.window.findChild<kiv::messenger::ContactRequestsScreen*>();
  for (QPointer<QWidget> page : {shownProfile, shownRequests}) goBack(page);
  kiv::async::drain();
}

TEST(PeopleEntries, TheCreateMenuOpensTheScannerAndNearby) {
  NotifyingProgram p({.behindFacade = true});
  ASSERT_TRUE(p.waitReady());
  p.focusOverride = true;  // no pop-ups
  auto* chats = p.window.findChild<ChatsScreen*>();
  ASSERT_TRUE(chats);
  auto* create = chats->findChild<QAbstractButton*>(QStringLiteral("createChat"));
  ASSERT_TRUE(create);
  const auto opened = [&](int entry) -> QWidget* {
    if (entry == 2) return p.window.findChild<QrScanScreen*>();
    return p.window.findChild<NearbyScreen*>();
  };
  for (int entry : {2, 3}) {
    SCOPED_TRACE(entry);
    ASSERT_FALSE(opened(entry));
    create->click();
    QMenu* menu = nullptr;
    ASSERT_TRUE(runUntil(
        [&] {
          for (auto* m : chats->findChildren<QMenu*>(QStringLiteral("createMenu")))
            if (m->isVisible()) menu = m;
          return menu != nullptr;
        }));
    const auto entries = menu->actions();
    ASSERT_EQ(entries.size(), 4);
    ASSERT_TRUE(entries[entry]->isEnabled());
    entries[entry]->trigger();
    menu->close();
    ASSERT_TRUE(runUntil([&] { return opened(entry) && opened(entry)->isVisible(); }));
    goBack(opened(entry));
    EXPECT_FALSE(opened(entry));
  }
  kiv::async::drain();
}

}  // namespace
}  // namespace quorvale
