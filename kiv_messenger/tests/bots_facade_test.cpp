// The bot facades over a runtime against the loopback test server, on virtual time: the wire
// form of all 26 operations, the session check, the fallbacks, withRpcs, the runtime's getters;
// the readers of a bot record; the server's rights, tokens and limits.
#include <gtest/gtest.h>

#include "async/errors.h"
#include "async/testing.h"
#include "bots/kiv_messenger_bots.h"
#include "bots_test_support.h"
#include "client/rpc_errors.h"
#include "testserver/bot_model.h"

namespace kiv::messenger::testing {
namespace {

using namespace Qt::StringLiterals;
using async::testing::capture;
using proto::Json;
using testserver::BotModel;
using Admin = KivMessengerBotsAdmin;

// The text of the session check inside the three facades, which fails a call made when no session
// manager exists. It differs from the runtime getters' text, checked at the end of
// WithoutASessionNothingIsSent, so a match here tells which of the two guards refused.
const std::string kNoBotManager =
    "MessengerSessionManager отсутствует. KivMessenger.init() ещё не вызван или dispose() уже "
    "отработал.";

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class BotsFacade : public BotsServerFixture {};

// Every operation of the three facades in a sequence whose later steps use what earlier ones
// made: the endpoint and method it reaches, its argument object exactly (key order, nulls, the
// fixed values) and the decoded answer.
TEST_F(BotsFacade, EveryOperationGoesOutInWireOrderAndComesBackDecoded) {
  auto own = runtime->myBots();
  auto admin = runtime->botsAdmin();
  auto catalog = runtime->botCatalog();
  // The server's own state, read and changed without a request. Steps use it to check a token or
  // to plant a value that a decoded answer must then carry.
  auto& bots = server->model().bots();
  const auto bob = account("bob@example.test", "Bob");
  const auto room = server->model().addGroupRoom(me, "Ops", {bob});
  const auto bobsRoom = server->model().addGroupRoom(bob, "Bob's", {me});
  // Filled in by the two create steps and captured by reference in the later ones. Moving a step
  // ahead of its create would send bot id 0.
  std::int64_t mine = 0, other = 0;
  std::int64_t otherUser = 0;
  // One call with its wire name. The function makes the call, checks the decoded answer itself and
  // returns the argument object that should have gone out, which the loop below compares with the
  // recorded request.
  struct Step {
    const char* endpoint;
    const char* method;
    std::function<Json()> run;
  };
  const Step steps[] = {
      {"myBots", "create", [&] {
         // The create answer carries a real token, which the server model must recognise. The id
         // is optional in the record, so it is dereferenced before later steps use it.
         auto b = finish(own->create("Deploy", "send_messages,read_only", true, "read_addressed"));
         mine = *b.id;
         EXPECT_TRUE(bots.tokenMatches(mine, b.accessToken));
         EXPECT_EQ(b.capabilities, "send_messages,read_only");
         return Json{{"name", "Deploy"}, {"capabilities", "send_messages,read_only"},
                     {"discoverable", true}, {"readMode", "read_addressed"}};
       }},
      {"myBots", "list", [&] {
         // A listing does not repeat the token from create: the test server puts its canary value
         // in that field, and the facade hands it on unchanged. Keeping it out of the rows is the
         // page's job, checked by the page tests.
         auto list = finish(own->list());
         EXPECT_EQ(list.size(), 1u);
         EXPECT_EQ(list.at(0).accessToken, BotModel::kCanaryToken);
         return Json::object();
       }},
      {"myBots", "rotateToken", [&] {
         auto b = finish(own->rotateToken(mine));
         EXPECT_TRUE(bots.tokenMatches(mine, b.accessToken));
         return Json{{"botId", mine}};
       }},
      {"myBots", "setEnabled", [&] {
         EXPECT_FALSE(finish(own->setEnabled(mine, false)).enabled);
         return Json{{"botId", mine}, {"enabled", false}};
       }},
      {"myBots", "setDiscoverable", [&] {
         EXPECT_FALSE(finish(own->setDiscoverable(mine, false)).discoverable);
         return Json{{"botId", mine}, {"discoverable", false}};
       }},
      {"myBots", "setReadMode", [&] {
         // A planted count of 3 cannot be mistaken for a zero default, so the result must have
         // been decoded from the answer.
         bots.setUnboundSubscriptions(mine, 3);
         auto r = finish(own->setReadMode(mine, "read_all"));
         EXPECT_EQ(r.bot.readMode, "read_all");
         EXPECT_EQ(r.unboundSubscriptionCount, 3);
         return Json{{"botId", mine}, {"readMode", "read_all"}};
       }},
      {"myBots", "setDescription", [&] {
         // Two spaces must survive the round trip, which shows that neither the facade nor the
         // server trims a description or turns a blank one into null.
         EXPECT_EQ(finish(own->setDescription(mine, "  ")).description, "  ");
         return Json{{"botId", mine}, {"description", "  "}};
       }},
      {"botAdmin", "isBotAdmin", [&] {
         EXPECT_TRUE(finish(admin->isBotAdmin()));
         return Json::object();
       }},
      {"botAdmin", "createBot", [&] {
         // The facade takes capabilities, discoverable, name, owner and read mode, while the wire
         // starts with the two external keys, then name and owner. The tenant key and the null
         // product key are not arguments: the facade fills them in.
         auto b = finish(admin->createBot("manage_room", false, "Helper", "bob@example.test",
                                          "read_all"));
         // Two ids are kept because the operations differ: most take the bot's id, but getBotCard
         // takes the id of the messenger user behind the bot.
         other = *b.id;
         otherUser = b.messengerUserId;
         EXPECT_EQ(b.ownerEmail, "bob@example.test");
         EXPECT_TRUE(bots.tokenMatches(other, b.accessToken));
         return Json{{"tenantExternalKey", "kiv"}, {"productExternalKey", nullptr},
                     {"name", "Helper"}, {"ownerEmail", "bob@example.test"},
                     {"capabilities", "manage_room"}, {"discoverable", false},
                     {"readMode", "read_all"}};
       }},
      {"botAdmin", "listBots", [&] {
         EXPECT_EQ(finish(admin->listBots()).size(), 2u);
         return Json{{"tenantExternalKey", "kiv"}};
       }},
      {"botAdmin", "rotateBotToken", [&] {
         EXPECT_TRUE(bots.tokenMatches(other, finish(admin->rotateToken(other)).accessToken));
         return Json{{"botId", other}};
       }},
      {"botAdmin", "setBotEnabled", [&] {
         EXPECT_TRUE(finish(admin->setEnabled(other, true)).enabled);
         return Json{{"botId", other}, {"enabled", true}};
       }},
      {"botAdmin", "setBotReadMode", [&] {
         EXPECT_EQ(finish(admin->setReadMode(other, "read_addressed")).bot.readMode,
                   "read_addressed");
         return Json{{"botId", other}, {"readMode", "read_addressed"}};
       }},
      {"botAdmin", "setBotDiscoverable", [&] {
         // Helper was created hidden, and Deploy was hidden by an earlier step. Opening Helper
         // here is what later makes it the single entry of listAvailableBots.
         EXPECT_TRUE(finish(admin->setDiscoverable(other, true)).discoverable);
         return Json{{"botId", other}, {"discoverable", true}};
       }},
      {"botAdmin", "addBotToRoom", [&] {
         // The room belongs to Bob and this user is just a member there, so the call rests on the
         // administrator's right. The later steps listRooms and removeFromRoom need this
         // membership.
         finish(admin->addToRoom(mine, bobsRoom));
         return Json{{"botId", mine}, {"roomId", bobsRoom}};
       }},
      {"botAdmin", "listBotRoomIds", [&] {
         EXPECT_EQ(finish(admin->listBotRoomIds(mine)), (std::set<std::int64_t>{bobsRoom}));
         return Json{{"botId", mine}};
       }},
      {"botAdmin", "listAllRooms", [&] {
         // Both rooms count, Ops and Bob's, unlike listMyAdminRooms below, which returns one. The
         // limit of 200 is the facade's default.
         EXPECT_EQ(finish(admin->listAllRooms()).size(), 2u);
         return Json{{"limit", 200}};
       }},
      {"botAdmin", "listAuditEvents", [&] {
         auto events = finish(admin->listAuditEvents(other));
         EXPECT_TRUE(!events.empty() && events.front().actorEmail == "ann@example.test");
         return Json{{"botId", other}, {"limit", 100}};
       }},
      {"myBots", "listRooms", [&] {
         auto rooms = finish(own->listRooms(mine));
         EXPECT_TRUE(rooms.size() == 1 && rooms[0].id == bobsRoom);
         return Json{{"botId", mine}};
       }},
      {"myBots", "removeFromRoom", [&] {
         finish(own->removeFromRoom(mine, bobsRoom));
         return Json{{"botId", mine}, {"roomId", bobsRoom}};
       }},
      {"myBots", "listAuditEvents", [&] {
         // The removal made by the step before must stand at the front, so this step depends on
         // its place in the sequence and on the newest event coming first.
         auto events = finish(own->listAuditEvents(mine));
         EXPECT_TRUE(!events.empty() && events.front().action == "removed_from_room");
         return Json{{"botId", mine}, {"limit", 100}};
       }},
      {"botCatalog", "listAvailableBots", [&] {
         // Called without a room, the facade still sends the key with an explicit null instead of
         // leaving it out.
         auto list = finish(catalog->listAvailableBots());
         EXPECT_TRUE(list.size() == 1 && list[0].botId == other) << "only discoverable bots";
         return Json{{"roomId", nullptr}};
       }},
      {"botCatalog", "getBotCard", [&] {
         auto card = finish(catalog->getBotCard(otherUser));
         EXPECT_TRUE(card && card->name == "Helper" && !card->inRoom);
         return Json{{"botMessengerUserId", otherUser}, {"roomId", nullptr}};
       }},
      {"botCatalog", "listMyAdminRooms", [&] {
         auto rooms = finish(catalog->listMyAdminRooms());
         EXPECT_TRUE(rooms.size() == 1 && rooms[0].id == room) << "not Bob's room";
         return Json{{"limit", 200}};
       }},
      {"botCatalog", "addBotToMyRoom", [&] {
         finish(catalog->addBotToMyRoom(other, room));
         // Asks for the card again, now with a room, to see the effect of the add. This extra
         // getBotCard request does not disturb the loop, which looks up requests by the step's own
         // method.
         EXPECT_TRUE(finish(catalog->getBotCard(otherUser, room))->inRoom);
         return Json{{"botId", other}, {"roomId", room}};
       }},
      {"botCatalog", "removeBotFromMyRoom", [&] {
         finish(catalog->removeBotFromMyRoom(other, room));
         return Json{{"botId", other}, {"roomId", room}};
       }},
  };
  std::set<std::string> operations;
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.endpoint) + "." + step.method);
    // The call has to finish before the recorded requests are looked up, and its return value is
    // the expected body.
    const Json expected = step.run();
    const auto sentNow = server->http().requestsFor(QString::fromLatin1(step.endpoint), step.method);
    ASSERT_FALSE(sentNow.empty());
    Json body = sentNow.front().json();
    // The method name must be the last key of the body. It is checked and erased first, so that a
    // step's expected object needs to list just the arguments.
    ASSERT_EQ(body.back(), Json(step.method));
    body.erase("method");
    // Comparing the dumped text makes key order and explicit nulls part of the check.
    EXPECT_EQ(body.dump(), expected.dump());
    operations.insert(std::string(step.endpoint) + "." + step.method);
  }
  // A set counts an operation listed twice once, so 26 means that many different ones: 10 of
  // myBots, 11 of botAdmin and 5 of botCatalog.
  EXPECT_EQ(operations.size(), 26u);
}

// Without a session manager every slot fails with the state error and sends nothing; the
// two forgiving reads answer false and the empty set instead; the getters fail after dispose.
TEST_F(BotsFacade, WithoutASessionNothingIsSent) {
  // The facades are taken before dispose because the getters themselves fail afterwards, as the
  // end of this test shows. That way the calls reach the check inside each facade.
  auto own = runtime->myBots();
  auto admin = runtime->botsAdmin();
  auto catalog = runtime->botCatalog();
  finish(runtime->dispose());
  const auto before = botRequests();

  // Generic because the tasks have different result types, which is also why errorAs needs the
  // template keyword. A failed ASSERT leaves just this lambda, so the remaining calls are still
  // tried.
  auto expectStateError = [&](auto task) {
    auto out = capture(std::move(task));
    ASSERT_TRUE(pump([&] { return out->done; }));
    auto e = out->template errorAs<async::StateError>();
    ASSERT_TRUE(e);
    EXPECT_EQ(std::string(e->what()), kNoBotManager);
  };
  expectStateError(own->list());
  expectStateError(own->create("x", "send_messages", false, "read_all"));
  expectStateError(own->setDescription(1, ""));
  expectStateError(admin->listBots());
  expectStateError(admin->createBot("send_messages", false, "x", "a@b", "read_all"));
  expectStateError(catalog->listAvailableBots(5));
  expectStateError(catalog->getBotCard(7));
  EXPECT_FALSE(finish(admin->isBotAdmin()));
  EXPECT_TRUE(finish(admin->listBotRoomIds(1)).empty());
  {
    // This call fails with another text: without a session it turns to the user's own rooms, and
    // it is the rooms getter that then refuses. Hence the separate check instead of
    // expectStateError.
    auto out = capture(admin->listAllRooms());
    ASSERT_TRUE(pump([&] { return out->done; }));
    auto e = out->errorAs<async::StateError>();
    ASSERT_TRUE(e);
    EXPECT_EQ(std::string(e->what()),
              "KivMessengerRooms отсутствует. KivMessenger.init() не вызван или dispose() уже "
              "отработал.");
  }
  // Leaves real time for a stray request to reach the server before the counts are compared.
  pauseRealTime();
  EXPECT_EQ(botRequests(), before);

  // The fourth entry goes through the static KivMessenger accessor instead of the runtime and must
  // give the same text as the first.
  for (const auto& [name, get] : std::vector<std::pair<std::string, std::function<void()>>>{
           {"KivMessengerBotsAdmin", [&] { runtime->botsAdmin(); }},
           {"KivMessengerMyBots", [&] { runtime->myBots(); }},
           {"KivMessengerBotCatalog", [&] { runtime->botCatalog(); }},
           {"KivMessengerBotsAdmin", [] { KivMessenger::botsAdmin(); }}}) {
    EXPECT_EQ(stateError(get),
              name + " отсутствует. KivMessenger.init() не вызван или dispose() уже отработал.");
  }
}

// A user who is not a bot administrator: isBotAdmin is false on the 403, the room ids are the
// empty set, the platform's rooms fall back to the user's own; the other calls fail plainly.
TEST_F(BotsFacade, ANonAdministratorGetsTheFallbacks) {
  server->model().bots().setBotAdmin(me, false);
  const auto bob = account("bob@example.test", "Bob");
  // One room of each user tells the two sources apart: the platform's list would hold both rooms,
  // the fallback holds just this one.
  const auto mineRoom = server->model().addGroupRoom(me, "Mine", {});
  server->model().addGroupRoom(bob, "Not mine", {});
  auto admin = runtime->botsAdmin();

  EXPECT_FALSE(finish(admin->isBotAdmin()));
  // A count of 1 shows that the question did go out, so false is the answer to a refusal, and that
  // the 403 was not tried again.
  EXPECT_EQ(sent("botAdmin", "isBotAdmin"), 1);
  EXPECT_TRUE(finish(admin->listBotRoomIds(5001)).empty());
  auto rooms = finish(admin->listAllRooms());
  ASSERT_EQ(rooms.size(), 1u);
  EXPECT_EQ(rooms[0].id, mineRoom);
  EXPECT_EQ(sent("botAdmin", "listAllRooms"), 1);

  // listBots has no fallback, so the refusal reaches the caller as a typed error.
  auto refused = capture(admin->listBots());
  ASSERT_TRUE(pump([&] { return refused->done; }));
  EXPECT_TRUE(refused->errorAs<rpc::RpcForbiddenException>());
}

// Builds a catalog from plain functions after the runtime is disposed, so a hidden use of the
// session would fail here. The slots record what they receive, which shows the arguments the
// facade fills in by default.
TEST_F(BotsFacade, WithRpcsRunsTheGivenFunctionsWithoutASession) {
  finish(runtime->dispose());
  std::vector<std::string> calls;
  KivMessengerBotCatalog::Slots s;
  // The call is recorded in the outer function, and the inner coroutine captures nothing. That
  // inner lambda is a temporary that is gone once the task has been returned, so a capture read on
  // a later resume would refer to a destroyed object.
  s.listAvailableBots = [&](std::optional<std::int64_t> room) -> QCoro::Task<std::vector<proto::AvailableBot>> {
    calls.push_back("list " + (room ? std::to_string(*room) : std::string("null")));
    return []() -> QCoro::Task<std::vector<proto::AvailableBot>> { co_return {}; }();
  };
  s.getBotCard = [&](KivMessengerBotCatalog::CardArgs) {
    calls.push_back("card");
    return []() -> QCoro::Task<std::optional<proto::AvailableBot>> { co_return std::nullopt; }();
  };
  s.listMyAdminRooms = [&](LimitArgs a) {
    calls.push_back("rooms " + std::to_string(a.limit));
    return []() -> QCoro::Task<std::vector<proto::RoomSummary>> { co_return {}; }();
  };
  // The two writing slots are not called in this test, but they are filled so that the set is
  // complete when withRpcs checks it.
  s.addBotToMyRoom = [&](BotRoomArgs) { return []() -> QCoro::Task<> { co_return; }(); };
  s.removeBotFromMyRoom = [&](BotRoomArgs) { return []() -> QCoro::Task<> { co_return; }(); };
  auto catalog = KivMessengerBotCatalog::withRpcs(s);
  finish(catalog->listAvailableBots());
  EXPECT_FALSE(finish(catalog->getBotCard(3)));
  finish(catalog->listMyAdminRooms());
  EXPECT_EQ(calls, (std::vector<std::string>{"list null", "card", "rooms 200"}));

  // A missing slot is refused when the catalog is built, not later at the first call that needs
  // it.
  s.getBotCard = nullptr;
  EXPECT_THROW(KivMessengerBotCatalog::withRpcs(s), std::invalid_argument);
}

// A bot's own record is read leniently: absent or blank means read_all, outer spaces are ignored,
// and any other unknown word, also one in another case, means read_addressed. The catalog compares
// the exact text instead. So " read_all " reads everything by the first rule and not by the
// second.
TEST(BotReaders, ReadModeOfAndTheCatalogRule) {
  struct Case {
    std::optional<std::string> stored;
    std::string effective;
    bool catalogReadsAll;
  };
  const Case cases[] = {
      {std::nullopt, "read_all", false}, {"", "read_all", false},
      {"  ", "read_all", false},         {" read_all ", "read_all", false},
      {"read_all", "read_all", true},    {"read_addressed", "read_addressed", false},
      {"READ_ALL", "read_addressed", false}, {"x", "read_addressed", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("<absent>"));
    proto::Bot bot;
    bot.readMode = c.stored;
    EXPECT_EQ(Admin::readModeOf(bot), c.effective);
    EXPECT_EQ(Admin::readsAllMessages(bot), c.effective == "read_all");
    proto::AvailableBot listed;
    // A catalog entry's read mode is not optional, so the absent case becomes the empty string
    // here.
    listed.readMode = c.stored.value_or("");
    EXPECT_EQ(KivMessengerBotCatalog::readsAllMessages(listed), c.catalogReadsAll);
  }
}

// The reader keeps the entries it can use and drops the rest, but text that does not parse as a
// JSON array gives no commands at all. Names and descriptions are not trimmed, and order is kept.
TEST(BotReaders, CommandsOf) {
  struct Case {
    std::optional<std::string> json;
    std::vector<std::pair<std::string, std::string>> commands;
  };
  // In the first case the entry with an empty command, the one without a command and the number 7
  // are dropped. The help entry stays, but its description is the number 3, not text, and so
  // becomes empty.
  const Case cases[] = {
      {R"([{"command":"start","description":"Begin"},{"command":""},{"description":"only"},7,)"
       R"({"command":"help","description":3}])",
       {{"start", "Begin"}, {"help", ""}}},
      {R"([{"command":" spaced ","description":"kept"}])", {{" spaced ", "kept"}}},
      {std::nullopt, {}},
      {"   ", {}},
      {"[{\"command\":\"start\"", {}},
      {R"({"command":"start"})", {}},
      {R"([{"command":"start"},{"command":"x"}, ])", {}},  // invalid at the end: none at all
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json.value_or("<absent>"));
    proto::Bot bot;
    bot.commandsJson = c.json;
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& cmd : Admin::commandsOf(bot)) got.emplace_back(cmd.command, cmd.description);
    EXPECT_EQ(got, c.commands);
  }
}

// The server's rules: own bots only, the bot limit, catalog rights, a joined bot's kind.
TEST_F(BotsFacade, TheServerKeepsItsRights) {
  auto own = runtime->myBots();
  auto catalog = runtime->botCatalog();
  auto& bots = server->model().bots();
  const auto bob = account("bob@example.test", "Bob");
  // Seeded straight into the model, so it needs no request from Bob. Being discoverable, it can be
  // added through the catalog further down.
  const auto bobsBot = bots.seedBot({.owner = bob, .name = "Bob's", .discoverable = true});

  // Another owner's bot is reported as not found, with the id that was asked for, and not as
  // forbidden.
  auto notMine = capture(own->setEnabled(bobsBot, false));
  ASSERT_TRUE(pump([&] { return notMine->done; }));
  auto notFound = notMine->errorAs<proto::BotNotFoundException>();
  ASSERT_TRUE(notFound);
  EXPECT_EQ(notFound->botId, bobsBot);

  // Bob's bot does not count toward this user's limit. With a limit of 1 the first create fits and
  // the second is refused.
  bots.setBotLimit(me, 1);
  finish(own->create("one", "send_messages", false, "read_addressed"));
  // Taken after the successful create, so the equal count below shows that a refused create issues
  // no token.
  const int issued = bots.tokensIssued();
  auto second = capture(own->create("two", "send_messages", false, "read_addressed"));
  ASSERT_TRUE(pump([&] { return second->done; }));
  auto limit = second->errorAs<proto::BotLimitExceededException>();
  ASSERT_TRUE(limit);
  EXPECT_EQ(limit->limit, 1);
  EXPECT_EQ(bots.tokensIssued(), issued);

  // This user is just a member of Bob's room, and the catalog needs more power than that. The same
  // bot is accepted below in a room of the user's own, so the refusal is about the room and not
  // the bot.
  const auto bobsRoom = server->model().addGroupRoom(bob, "Bob's room", {me});
  auto refused = capture(catalog->addBotToMyRoom(bobsBot, bobsRoom));
  ASSERT_TRUE(pump([&] { return refused->done; }));
  EXPECT_TRUE(refused->errorAs<proto::InsufficientPowerException>());

  const auto myRoom = server->model().addGroupRoom(me, "Mine", {bob});
  finish(catalog->addBotToMyRoom(bobsBot, myRoom));
  const auto details = server->model().getRoom(me, myRoom);
  // The bot joins as a participant with its own messenger user id, so the loop looks for that id
  // together with the bot kind; a match on one of them is not enough.
  bool joinedAsBot = false;
  for (const auto& p : details.participants)
    joinedAsBot = joinedAsBot || (p.messengerUserId == bots.botUserOf(bobsBot) &&
                                  p.participantKind == proto::ParticipantKind::bot);
  EXPECT_TRUE(joinedAsBot);
}

}  // namespace
}  // namespace kiv::messenger::testing
