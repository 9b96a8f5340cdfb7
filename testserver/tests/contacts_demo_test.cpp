// addContact on the wire, the demo room of every kind of message and the chat demo room.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>

#include <QCoreApplication>
#include <QElapsedTimer>

#include "client/client.h"
#include "client/rpc_errors.h"
#include "protocol/all.h"
#include "tests/support/run_sync.h"
#include "testserver/bubbles_demo_seed.h"
#include "testserver/chat_demo_seed.h"
#include "testserver/test_server.h"

namespace kiv::testserver {
namespace {

using namespace std::chrono_literals;
using qv::test::runSync;

// Starts a TestServer inside the test process, fills it with demo content and checks that content
// through a signed-in client over HTTP or directly on the model. Each test calls seedDemo first,
// because the later seeding works from its accounts. Only the first test listens on a port; the
// others read the model, and two of them run the writer from the Qt event loop. The class declared
// here hands the token of a session to the client as its authorization header.
class Bearer : public rpc::AuthKeyProvider {
 public:
  explicit Bearer(std::string v) : value(std::move(v)) {}
  QCoro::Task<std::optional<std::string>> authHeaderValue() override {
    // The member is copied and never moved from, so later requests get the same header.
    std::optional<std::string> copy = value;
    co_return copy;
  }
  std::string value;
};

TEST(TestServerContacts, AddContactOnTheWireAndTheDemoRoom) {
  TestServerOptions options;
  options.model.passwordIterations = 1000;
  TestServer server(options);
  ASSERT_TRUE(server.listen());
  const DemoSeed seed = server.seedDemo();
  // The seed takes the server's base address, which is why the server is already listening.
  const auto room = seedBubblesDemoRoom(server.model(), seed, server.baseUrl().toStdString());

  auto client = std::make_unique<rpc::Client>(rpc::ClientOptions{.connectionTimeout = 8s, .baseUrl = server.baseUrl()});
  // Signing in takes two steps: the context proves the account, and the session made from it holds
  // the token for messenger calls.
  const auto ctx = runSync(client->emailAuth.signIn(seed.demo.email, seed.demo.password,
                                                    proto::DevicePlatform::desktop, "box", "1.0"));
  const auto session = runSync(client->messenger.session(ctx));
  client->setAuthKeyProvider(std::make_shared<Bearer>("Bearer " + session.sessionToken));

  // Being in seed.contacts does not yet make this person a contact in the model. The first check
  // pins that down; otherwise the later one would prove nothing.
  const UserId noor = seed.contacts.at(2).userId;
  EXPECT_FALSE(server.model().isContact(seed.demo.userId, noor));
  runSync(client->messenger.addContact(noor));
  runSync(client->messenger.addContact(noor));  // again: no change, no failure
  EXPECT_TRUE(server.model().isContact(seed.demo.userId, noor));
  // The user's own id and an id without an account are refused alike.
  EXPECT_THROW(runSync(client->messenger.addContact(seed.demo.userId)), proto::PeerUnavailableException);
  EXPECT_THROW(runSync(client->messenger.addContact(999999)), proto::PeerUnavailableException);

  // Only this page is searched, so each kind must occur among the room's newest 50 messages.
  const auto page = runSync(client->messenger.listMessages(room.roomId, std::nullopt, 50));
  std::set<std::string> kinds;
  for (const auto& m : page.messages) {
    if (m.deletedAt) kinds.insert("deleted");
    if (m.replyToMessageId) kinds.insert("reply");
    if (m.taskStage) kinds.insert("task");
    if (m.attachment) kinds.insert(m.attachment->mimeType);
    if (m.attachment && m.attachment->thumbnailMxcUrl) kinds.insert("thumbnail");
    kinds.insert(m.msgType);
    // The keys are sought as plain text in the raw bytes; a message without content gives an empty
    // string and matches none.
    const std::string content = m.content ? std::string(m.content->begin(), m.content->end()) : "";
    for (const char* key : {"kiv.album_id", "kiv.forwarded_from", "kiv.sticker", "kiv.contact_card",
                            "kiv.contact_list", "kiv.status_card"}) {
      if (content.find(key) != std::string::npos) kinds.insert(key);
    }
  }
  for (const char* kind : {"deleted", "reply", "task", "image/png", "thumbnail", "application/pdf", "audio/ogg",
                           "kiv.album_id", "kiv.forwarded_from", "kiv.sticker", "kiv.contact_card",
                           "kiv.contact_list", "kiv.status_card"}) {
    EXPECT_TRUE(kinds.count(kind)) << kind;
  }
  const auto previews = runSync(client->messenger.getLinkPreviews({"https://docs.example.org/guide/getting-started"}));
  ASSERT_EQ(previews.size(), 1u);
  EXPECT_EQ(previews[0].siteName, "Example Docs");
}

// The chat demo: days of history, two messages the demo user has not read, a bot with
// commands; its writer types before each line and ends typing when the line is sent.
TEST(TestServerContacts, ChatDemoRoomAndItsWriter) {
  TestServerOptions options;
  options.model.passwordIterations = 1000;
  TestServer server(options);
  const DemoSeed seed = server.seedDemo();
  Model& model = server.model();
  const ChatDemoRoom demo = seedChatDemoRoom(model, seed);
  const UserId me = seed.demo.userId;

  const auto page = model.listMessages(me, demo.roomId, std::nullopt, 50);
  std::set<std::int64_t> days;
  // Whole days since the epoch in UTC: 86,399,999 ms is day 0 and 86,400,000 ms is day 1.
  for (const auto& m : page.messages) days.insert(m.serverTimestamp.millis() / 86'400'000);
  EXPECT_GE(days.size(), 3u);
  const auto rooms = model.listRooms(me, RoomQuery{});
  const auto room = std::find_if(rooms.begin(), rooms.end(), [&](const auto& r) { return r.id == demo.roomId; });
  ASSERT_NE(room, rooms.end());
  EXPECT_EQ(room->unreadCount, 2);
  EXPECT_EQ(demo.unread, 2);
  EXPECT_FALSE(model.listRoomBotCommands(me, demo.roomId).empty());

  std::vector<std::string> seen;  // what the demo user's streams would get
  // Set after the seeding, so only what the writer causes is recorded. The model reports an event
  // once per receiving user, hence the filter.
  model.onEvent = [&](UserId user, const proto::MessengerEvent& e) {
    if (user != me) return;
    if (e.eventType == proto::MessengerEventType::typingChanged)
      seen.push_back(e.typingMatrixUserIds && !e.typingMatrixUserIds->empty() ? "typing" : "stopped");
    if (e.eventType == proto::MessengerEventType::messageCreated && e.message &&
        e.message->senderMessengerUserId == demo.writer)
      seen.push_back("message");
  };
  ChatDemoWriter writer(model, demo, 5ms, 5ms);
  writer.start();
  // The writer needs a running event loop, and the clock ends the wait after 5 seconds if it never
  // finishes.
  QElapsedTimer clock;
  clock.start();
  while (!writer.finished() && clock.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  ASSERT_TRUE(writer.finished());
  // Three lines are written, and for each the typing ends before its message appears.
  EXPECT_EQ(seen, (std::vector<std::string>{"typing", "stopped", "message", "typing", "stopped", "message", "typing",
                                            "stopped", "message"}));
  const auto after = model.listRooms(me, RoomQuery{});
  // The 2 unread messages from the seed plus the 3 just written.
  EXPECT_EQ(std::find_if(after.begin(), after.end(), [&](const auto& r) { return r.id == demo.roomId; })->unreadCount,
            5);
}

TEST(TestServerContacts, TheRepeatingDemoWriterGoesOnPastItsScript) {
  TestServerOptions options;
  options.model.passwordIterations = 1000;
  TestServer server(options);
  DemoSeed seed = server.seedDemo();
  const auto demo = seedChatDemoRoom(server.model(), seed);
  ChatDemoWriter writer(server.model(), demo, 5ms, 5ms, nullptr, true);
  writer.start();
  QElapsedTimer clock;
  clock.start();
  while (writer.written() < 5 && clock.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  // The plain writer is finished after three lines, so a fifth line shows that this one went on.
  EXPECT_GE(writer.written(), 5);
  EXPECT_FALSE(writer.finished());
}

// The many-rooms seed: its filler rooms are older than the demo's, so a client that reads only
// the newest part of the list still has every room of the demo.
TEST(TestServerContacts, ManyRoomsComeAfterTheDemoRooms) {
  TestServerOptions options;
  options.model.passwordIterations = 1000;
  TestServer server(options);
  DemoSeed seed = server.seedDemo();
  Model& model = server.model();
  // The chat room is added so that the loop below checks it with the other demo rooms.
  seed.rooms.push_back(seedChatDemoRoom(model, seed).roomId);
  const UserId me = seed.demo.userId;
  const std::size_t before = model.listRooms(me, RoomQuery{.limit = 200}).size();
  const auto extra = model.addManyGroupRooms(me, 400);
  // The page holds exactly as many rooms as existed before the filler. If one filler room ranked
  // too high, it would push an older room off the page and both loops would notice.
  const auto newest = model.listRooms(me, RoomQuery{.limit = static_cast<std::int64_t>(before)});
  std::set<std::int64_t> shown;
  for (const auto& r : newest) shown.insert(r.id);
  for (const std::int64_t id : seed.rooms) EXPECT_TRUE(shown.contains(id)) << "demo room " << id;
  for (const std::int64_t id : extra) EXPECT_FALSE(shown.contains(id)) << "filler room " << id;
}

}  // namespace
}  // namespace kiv::testserver
