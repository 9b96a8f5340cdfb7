// The people pages as the signed-in program opens them against the loopback test server: the
// chat list's requests button opens the message requests, and a direct chat's "Contact profile"
// in the room menu opens the peer's profile.
#include <QAbstractButton>
#include <QPointer>
#include <gtest/gtest.h>

#include "chats/chats_widgets.h"
#include "people/people_screens.h"
#include "widgets/navigator.h"
#include "quorvale/tests/desktop/notifying_program.h"

namespace quorvale {
namespace {

using namespace std::chrono_literals;
using desktop_testing::NotifyingProgram;
using kiv::async::testing::runUntil;

TEST(PeopleEntries, TheRequestsButtonAndTheRoomMenuOpenThePeoplePages) {
  NotifyingProgram p({.behindFacade = true});
  ASSERT_TRUE(p.waitReady());
  p.focusOverride = true;  // no pop-ups
  auto* chats = p.window.findChild<ChatsScreen*>();
  ASSERT_TRUE(chats);
  auto* requests = chats->findChild<QAbstractButton*>(QStringLiteral("contactRequests"));
  ASSERT_TRUE(requests);
  // The demo account has requests waiting, so the button shows.
  ASSERT_TRUE(runUntil([&] { return requests->isVisible(); }, 10s));
  requests->click();
  ASSERT_TRUE(runUntil(
      [&] {
        auto* page = p.window.findChild<kiv::messenger::ContactRequestsScreen*>();
        return page && page->model().requests() && !page->model().requests()->empty();
      },
      10s));

  ASSERT_TRUE(chats->onOpenContactProfile);
  const auto mira = p.demo.contacts.at(0).userId;
  chats->onOpenContactProfile(chats, mira);
  ASSERT_TRUE(runUntil(
      [&] {
        auto* page = p.window.findChild<kiv::messenger::ContactProfileScreen*>();
        return page && page->model().profile();
      },
      10s));
  auto* profile = p.window.findChild<kiv::messenger::ContactProfileScreen*>();
  EXPECT_EQ(profile->model().userId(), mira);
  EXPECT_EQ(profile->model().shownName(), QStringLiteral("Mira Kovac"));

  // Both pages go back, so their openers finish before the program does.
  QPointer<QWidget> shownProfile = profile;
  QPointer<QWidget> shownRequests = p.window.findChild<kiv::messenger::ContactRequestsScreen*>();
  for (QPointer<QWidget> page : {shownProfile, shownRequests}) {
    if (auto* navigator = page ? kiv::messenger::Navigator::nearest(page) : nullptr) navigator->pop();
    runUntil([&] { return page.isNull(); }, 2s);
  }
  kiv::async::drain();
}

}  // namespace
}  // namespace quorvale
