// Group administration against the loopback test server over HTTP and the event stream, on
// virtual time: the owner's moderation as the server applies it, the refusals it gives, a
// room change one member makes seen by another, and a dissolved room leaving its open tab.
#include <gtest/gtest.h>

#include <QPointer>
#include <QStackedWidget>

#include <memory>
#include <string>

#include "chat_actions/chat_handlers.h"
#include "group_admin/group_settings_screen.h"
#include "group_admin/participant_sheet.h"
#include "i18n/kiv_l10n.h"
#include "messages/messages_rpc.h"
#include "rooms/kiv_messenger_rooms.h"
#include "signed_in_runtime_fixture.h"
#include "ui/shared_components.h"
#include "widgets/navigator.h"
#include "workspace/chat_workspace_controller.h"

namespace kiv::messenger::testing {
namespace {

using Role = proto::RoomMemberRole;

QString q(const char* text) { return QString::fromUtf8(text); }

class GroupAdminServer : public SignedInRuntimeFixture {
 protected:
  void SetUp() override {
    SignedInRuntimeFixture::SetUp();
    bob = account("bob@example.test", "Bob");
    cat = account("cat@example.test", "Cat");
    room = server->model().createGroup(me, "Crew", {bob, cat}, std::nullopt).id;
    window.resize(480, 720);
    window.show();
  }
  void TearDown() override {
    nav.reset();
    for (auto& other : others) finish(other->dispose());
    others.clear();
    SignedInRuntimeFixture::TearDown();
  }

  MessengerRuntime& signIn(const std::string& email) {
    others.push_back(signInRuntime(email));
    return *others.back();
  }

  // One moderation action as the sheet runs it, with what it reported.
  bool act(MessengerRuntime& as, const char* tag, std::function<QCoro::Task<>(KivMessengerRooms&)> op) {
    KivMessengerRooms* rooms = &as.rooms();
    return finish(runAdminAction(
        &window, q(tag), [rooms, op] { return op(*rooms); },
        [this](std::exception_ptr, const ErrorTags& tags) { reported.push_back(tags.at("room.action")); }));
  }

  QString snack() { return SnackBarHost::of(&window).currentText(); }

  Navigator& navigator() {
    if (!nav) {
      nav = std::make_unique<Navigator>(new QStackedWidget(&window));
      nav->stack()->resize(window.size());
      nav->stack()->show();
      nav->push([] { return new QWidget(); }, q("root"));
    }
    return *nav;
  }

  testserver::UserId bob = 0;
  testserver::UserId cat = 0;
  std::int64_t room = 0;
  std::vector<std::unique_ptr<MessengerRuntime>> others;
  std::vector<std::string> reported;
  QWidget window;
  std::unique_ptr<Navigator> nav;
};

TEST_F(GroupAdminServer, OwnerModeratesAndTheServerRefusesAnAdminKickingTheOwner) {
  const auto s = KivL10n::forLanguage(UiLanguage::en);
  ASSERT_TRUE(act(*runtime, "promote:admin", [this](KivMessengerRooms& r) {
    return r.setRoomMemberRole(Role::admin, room, bob);
  }));
  ASSERT_TRUE(act(*runtime, "writeBan", [this](KivMessengerRooms& r) { return r.setWriteBan(true, room, cat); }));
  EXPECT_EQ(server->model().roleOf(room, bob), Role::admin);

  // The write-banned member's send is refused on the wire and told with the ban's text.
  MessengerRuntime& catSide = signIn("cat@example.test");
  ClientMessagesRpc catMessages(catSide.sharedClient(), runtimeSessionManager(catSide));
  std::exception_ptr refused;
  try {
    finish(catMessages.sendMessage(room, "hello", "m.text", "txn-1"));
  } catch (...) {
    refused = std::current_exception();
  }
  ASSERT_TRUE(refused);
  try {
    std::rethrow_exception(refused);
  } catch (const proto::WriteBannedException& ban) {
    EXPECT_EQ(writeBanText(*s, ban), q("An admin has forbidden you from writing in this chat"));
  } catch (...) {
    ADD_FAILURE() << "not a write ban";
  }

  // The new admin may not kick the owner: told on screen, not reported, the owner stays.
  MessengerRuntime& bobSide = signIn("bob@example.test");
  EXPECT_FALSE(act(bobSide, "kick", [this](KivMessengerRooms& r) { return r.kickUser(room, me); }));
  EXPECT_EQ(snack(), q("You don't have permission to perform this action."));
  EXPECT_EQ(server->model().roleOf(room, me), Role::owner);

  // A ban removes the member and lists them as banned.
  ASSERT_TRUE(act(*runtime, "ban", [this](KivMessengerRooms& r) { return r.banUser(room, cat); }));
  EXPECT_FALSE(server->model().roleOf(room, cat).has_value());
  const auto banned = finish(runtime->rooms().listBannedUsers(room));
  ASSERT_EQ(banned.size(), 1U);
  EXPECT_EQ(banned.front().messengerUserId, cat);
  EXPECT_TRUE(reported.empty());
}

TEST_F(GroupAdminServer, AvatarChangeReachesAnotherMemberAndDissolutionClosesTheTab) {
  MessengerRuntime& bobSide = signIn("bob@example.test");
  // Bob holds the room's details already; the change must reach him through the stream.
  const auto before = finish(bobSide.rooms().get(room));
  EXPECT_FALSE(before.avatarUrl.has_value());

  auto* controller = new ChatWorkspaceController(&window);
  controller->open(room);
  QPointer<GroupSettingsScreen> screen;
  navigator().push([&] {
    screen = new GroupSettingsScreen(runtime->boundRooms(), me, room, {});
    return screen.data();
  });
  ASSERT_TRUE(pump([&] { return screen->model()->details().has_value(); }));
  finish(screen->model()->uploadAvatar(PickedAvatar{QByteArray("png-bytes"), q("a.png"), q("image/png")}));
  const auto stored = server->model().getRoom(me, room).avatarUrl;
  ASSERT_TRUE(stored.has_value());
  std::optional<std::string> seen;
  for (int tries = 0; tries < 40 && seen != stored; ++tries) {
    pauseRealTime();
    seen = finish(bobSide.rooms().get(room)).avatarUrl;
  }
  EXPECT_EQ(seen, stored);

  finish(screen->model()->dissolve());
  pump([&] { return !controller->isOpen(room); });
  EXPECT_FALSE(controller->isOpen(room));
  EXPECT_EQ(navigator().depth(), 1);
  EXPECT_FALSE(server->model().roleOf(room, me).has_value());
  EXPECT_TRUE(reporter->entries.empty());
}

}  // namespace
}  // namespace kiv::messenger::testing
