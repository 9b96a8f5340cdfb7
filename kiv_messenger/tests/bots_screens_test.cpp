// The bot card against the test server on virtual time: which actions it offers for which
// rooms, a card handed in by the catalog, a screen closed while its request runs, and
// strangers' text shown exactly as typed.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>

#include "bots/bot_card_screen.h"
#include "bots/kiv_messenger_bots.h"
#include "bots_test_support.h"

namespace kiv::messenger::testing {
namespace {

using namespace Qt::StringLiterals;

class BotCard : public BotsServerFixture {
 protected:
  bool settled(BotCardScreen& screen) {
    return pump([&] {
      return screen.model()->card() != BotCardModel::Load::loading &&
             screen.model()->adminRooms() != BotCardModel::Load::loading;
    });
  }
};

// The actions follow the user's admin rooms and the card's room: no admin room, no add; the
// disconnect button only for an admin room the bot is in.
TEST_F(BotCard, TheButtonsFollowTheAdminRoomsAndTheCardsRoom) {
  auto& bots = server->model().bots();
  const auto bob = account("bob@example.test", "Bob");
  const auto bot = bots.seedBot({.owner = bob, .name = "Helper", .discoverable = true});
  const auto botUser = bots.botUserOf(bot);
  const auto bobsRoom = server->model().addGroupRoom(bob, "Bob's", {me});

  struct Case {
    const char* what;
    std::function<std::int64_t()> arrange;  // the card's room
    bool add;
    bool disconnect;
  };
  std::int64_t mine = 0;
  const Case cases[] = {
      {"no admin room", [&] { return bobsRoom; }, false, false},
      {"admin elsewhere", [&] {
         mine = server->model().addGroupRoom(me, "Mine", {});
         return bobsRoom;
       }, true, false},
      {"admin here, bot absent", [&] { return mine; }, true, false},
      {"admin here, bot in", [&] {
         bots.addToMyRoom(me, bot, mine);
         return mine;
       }, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto room = c.arrange();
    BotCardScreen screen(runtime->botCatalog(), botUser, room, std::nullopt);
    ASSERT_TRUE(settled(screen));
    ASSERT_TRUE(screen.model()->record());
    EXPECT_EQ(screen.addButton() != nullptr, c.add);
    EXPECT_EQ(screen.disconnectButton() != nullptr, c.disconnect);
  }
}

TEST_F(BotCard, AHandedInRecordShowsAtOnceAndTheFirstReloadAsksTheServer) {
  proto::AvailableBot record;
  record.botId = 1;
  record.messengerUserId = 77;
  record.name = "<b>x</b>";
  record.ownerEmail = "o@x.test";
  record.readMode = "read_all";
  record.discoverable = true;
  record.inRoom = false;
  BotCardScreen screen(runtime->botCatalog(), 77, 5, record);
  EXPECT_EQ(screen.model()->card(), BotCardModel::Load::ready);
  auto* name = screen.findChild<QLabel*>(u"botCardName"_s);
  ASSERT_TRUE(name);
  EXPECT_EQ(name->text(), u"<b>x</b>"_s);
  EXPECT_EQ(name->textFormat(), Qt::PlainText);
  ASSERT_TRUE(pump([&] { return screen.model()->adminRooms() != BotCardModel::Load::loading; }));
  EXPECT_EQ(sent("botCatalog", "getBotCard"), 0);

  screen.model()->reload();
  ASSERT_TRUE(settled(screen));
  EXPECT_EQ(sent("botCatalog", "getBotCard"), 1);
  EXPECT_EQ(screen.centreText(), u"This bot is not available"_s) << "no such bot on the server";
}

TEST_F(BotCard, AFailedCardAndAScreenClosedMidCall) {
  server->dispatcher().failNext("botCatalog", "getBotCard", testserver::Reply::empty(500), 4);
  {
    BotCardScreen screen(runtime->botCatalog(), 77, 5, std::nullopt);
    ASSERT_TRUE(settled(screen));
    EXPECT_EQ(screen.centreText(), u"Could not load the bot catalog"_s);
    EXPECT_EQ(screen.addButton(), nullptr);
  }
  server->dispatcher().clearFaults();
  auto gate = std::make_shared<testserver::Gate>();
  server->dispatcher().holdNext("botCatalog", "getBotCard", gate);
  auto screen = std::make_unique<BotCardScreen>(runtime->botCatalog(), 77, 5, std::nullopt);
  ASSERT_TRUE(pump([&] { return sent("botCatalog", "getBotCard") == 1; }));
  screen.reset();
  gate->open();
  ASSERT_TRUE(async::testing::runUntil([&] { return callsAnswered(); }));
  sched.advance(std::chrono::seconds(1));
  pauseRealTime();  // the late answer finds no screen and touches nothing
}

}  // namespace
}  // namespace kiv::messenger::testing
