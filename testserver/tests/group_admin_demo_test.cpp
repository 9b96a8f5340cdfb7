// The rooms of the group administration demo on the wire: a write ban refuses sends until it
// ends, a hidden member list is for admins, a listed-participants cap keeps the full total,
// and bots are members of kind bot.
#include <gtest/gtest.h>

#include <memory>

#include "client/client.h"
#include "client/rpc_errors.h"
#include "protocol/all.h"
#include "protocol/write_ban.h"
#include "tests/support/run_sync.h"
#include "testserver/group_admin_demo_seed.h"
#include "testserver/test_server.h"

namespace kiv::testserver {
namespace {

using namespace std::chrono_literals;
using qv::test::runSync;

// Signs two demo accounts in to one in-process server and lets both act on the same group room, so
// that what the owner sets is checked from the side of the member it affects. The signedIn helper
// gives each account its own client and session. Bans run out by moving the model's clock, not by
// waiting.
class GroupAdminBearer : public rpc::AuthKeyProvider {
 public:
  explicit GroupAdminBearer(std::string v) : value(std::move(v)) {}
  QCoro::Task<std::optional<std::string>> authHeaderValue() override {
    std::optional<std::string> copy = value;
    co_return copy;
  }
  std::string value;
};

// The server must be listening already, since the client is built on its base URL. The person must
// come from the same server's seed, or the sign-in is refused.
std::unique_ptr<rpc::Client> signedIn(TestServer& server, const DemoSeed::Person& who) {
  auto client = std::make_unique<rpc::Client>(rpc::ClientOptions{.connectionTimeout = 8s, .baseUrl = server.baseUrl()});
  const auto ctx = runSync(client->emailAuth.signIn(who.email, who.password, proto::DevicePlatform::desktop, "box", "1.0"));
  const auto session = runSync(client->messenger.session(ctx));
  client->setAuthKeyProvider(std::make_shared<GroupAdminBearer>("Bearer " + session.sessionToken));
  return client;
}

TEST(TestServerGroupAdmin, WriteBansHiddenListsCapsAndBots) {
  TestServerOptions options;
  options.model.passwordIterations = 1000;
  // The hour of write ban below must not outlast the sessions.
  options.model.messengerTokenLifetime = std::chrono::hours(24);
  TestServer server(options);
  ASSERT_TRUE(server.listen());
  const DemoSeed seed = server.seedDemo();
  const auto demo = seedGroupAdminDemo(server.model(), seed);
  auto owner = signedIn(server, seed.demo);
  auto banned = signedIn(server, seed.contacts.at(1));  // write-banned without an end

  const auto crew = runSync(owner->messenger.getRoom(demo.crewRoomId));
  bool sawBot = false;
  for (const auto& p : crew.participants)
    sawBot = sawBot || p.participantKind == proto::ParticipantKind::bot;
  EXPECT_TRUE(sawBot);
  EXPECT_EQ(runSync(owner->messenger.listBannedUsers(demo.crewRoomId)).size(), 2U);

  // Caught by hand instead of with EXPECT_THROW, because the end of the ban is read from the
  // exception.
  try {
    runSync(banned->messenger.sendMessage(demo.crewRoomId, "hi", "m.text", "t1"));
    ADD_FAILURE() << "a write-banned member sent";
  } catch (const proto::WriteBannedException& e) {
    EXPECT_TRUE(proto::isPermanentWriteBan(e.until) || e.until.micros > 0);
  }
  // Puts a ban of 3600 seconds in place of the endless one. Moving the clock by 3601 seconds then
  // lands one second past its end.
  runSync(owner->messenger.setWriteBan(demo.crewRoomId, seed.contacts.at(1).userId, true, 3600));
  EXPECT_THROW(runSync(banned->messenger.sendMessage(demo.crewRoomId, "hi", "m.text", "t2")),
               proto::WriteBannedException);
  server.model().advanceTime(std::chrono::seconds(3601));
  EXPECT_NO_THROW(runSync(banned->messenger.sendMessage(demo.crewRoomId, "back", "m.text", "t3")));

  runSync(owner->messenger.setParticipantsHidden(demo.crewRoomId, true));
  const auto hidden = runSync(banned->messenger.getRoom(demo.crewRoomId));
  // With the list hidden, a plain member finds only himself in it, while the total stays true and
  // the owner still gets everyone.
  ASSERT_EQ(hidden.participants.size(), 1U);
  EXPECT_EQ(hidden.participants[0].messengerUserId, seed.contacts.at(1).userId);
  EXPECT_EQ(hidden.totalParticipants, crew.totalParticipants);
  EXPECT_EQ(runSync(owner->messenger.getRoom(demo.crewRoomId)).participants.size(), crew.participants.size());

  const auto big = runSync(owner->messenger.getRoom(demo.bigRoomId));
  // The list stops at 12 entries, but the total still counts all 40 members.
  EXPECT_EQ(big.participants.size(), 12U);
  EXPECT_EQ(big.totalParticipants, 40);
  // 604800 seconds are 7 days of 86400 seconds.
  EXPECT_EQ(runSync(owner->messenger.getRoom(demo.savedRoomId)).autoCleanupTtlSeconds, std::optional<std::int64_t>(604800));
}

}  // namespace
}  // namespace kiv::testserver
