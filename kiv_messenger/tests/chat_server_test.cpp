// The chat page's room data over the wire against the loopback test server: the peer's
// presence and its events (only for what one watches), the room's bot commands, its task
// counts and a contact card; a picture someone else sent, as the receiver's bubble shows it.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include <QTemporaryDir>

#include "async/testing.h"
#include "bubbles/attachment_views.h"
#include "bubbles/message_bubble.h"
#include "chat/chat_screen_model.h"
#include "messages/attachments/attachment_transport.h"
#include "messages/messages_rpc.h"
#include "picture_bytes.h"
#include "runtime/messenger_runtime.h"
#include "runtime_test_support.h"
#include "server_test_support.h"
#include "session_test_support.h"
#include "signed_in_runtime_fixture.h"
#include "testserver/test_server.h"

namespace kiv::messenger::testing {
namespace {

using async::testing::runUntil;
using namespace std::chrono_literals;

// Ann is signed in and does the watching, Bob is her peer in the room, and Cy has an account but
// is no member. The data is put into the server's model directly, then read back through the
// page's services.
TEST(ChatServer, PresenceBotCommandsTaskCountsAndCards) {
  testserver::TestServer server{quickPasswords()};
  ASSERT_TRUE(server.listen());
  auto& m = server.model();
  const auto ann = m.createAccount("ann@example.test", "password-ann", "ann", "Ann", true).userId;
  const auto bob = m.createAccount("bob@example.test", "password-bob", "bob", "Bob", true).userId;
  // Cy plays two parts: the bot's user id in the command list, and the user whose presence changes
  // while Ann is not subscribed to it.
  const auto cy = m.createAccount("cy@example.test", "password-cy", "cyd", "Cy", true).userId;
  const auto room = m.addDirectRoom(ann, bob);
  proto::RoomBotCommands bot;
  bot.botMessengerUserId = cy;
  bot.botName = "Helper";
  bot.commands = {{.command = "/help", .description = "What I can do"}};
  m.setRoomBotCommands(room, {bot});
  // These two results are kept because the badges below are set by event id. The third message
  // gets no badge and so stays out of the task counts.
  const auto open = m.postMessage(room, bob, "Fix the door");
  const auto closed = m.postMessage(room, bob, "Order paint");
  m.postMessage(room, bob, "No task here");
  m.setTaskBadge(room, open.matrixEventId, "in_progress", "https://tasks.example/1", "T-1", "Door");
  m.setTaskBadge(room, closed.matrixEventId, "accepted", "https://tasks.example/2", "T-2", "Paint");
  // Set before the runtime starts, so no event announces it to Ann. The subscription's own answer
  // has to bring Bob's online state.
  m.setPresence(bob, room, true);

  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  auto runtime = std::make_unique<MessengerRuntime>(serverRuntimeOptions(server.baseUrl(), dir.path()));
  finish(runtime->init(signedInAuth(server, "ann@example.test", "password-ann"), nullptr, KivMessengerLocale(), {}));
  const ChatScreenServices s = ChatScreenServices::fromRuntime(*runtime);

  std::vector<proto::MessengerEvent> heard;
  bool streaming = false;
  auto listening = s.events([&](const proto::MessengerEvent& e) {
    if (e.eventType == proto::MessengerEventType::presenceUpdated) heard.push_back(e);
    if (e.eventType == proto::MessengerEventType::messageCreated) streaming = true;
  });
  // The event stream is open once a new message comes through it.
  m.postMessage(room, bob, "Are you there?");
  // Without this wait the presence change below could be published before the stream listens, and
  // the test would miss it.
  ASSERT_TRUE(runUntil([&] { return streaming; }));
  // An unknown user has no entry; the known one comes with its id, state and time.
  const auto infos = finish(s.subscribePresence({bob, 987'654}));
  // Asserted, not expected, since the next lines index the first entry.
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].messengerUserId, bob);
  EXPECT_TRUE(infos[0].online);
  EXPECT_TRUE(infos[0].lastActiveAt.has_value());

  // Only the watched user's changes reach the watcher.
  m.setPresence(cy, std::nullopt, true);
  // Bob's change comes after Cy's, so waiting for the first heard event does not stop before Cy's
  // change was made.
  m.setPresence(bob, std::nullopt, false);
  ASSERT_TRUE(runUntil([&] { return !heard.empty(); }));
  // The condition is never true, so this runs the event loop for the full 200 ms. A stray event
  // about Cy, or a second one about Bob, gets time to arrive before the count is checked.
  runUntil([] { return false; }, 200ms);
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].presenceUserId, bob);
  EXPECT_EQ(heard[0].presenceOnline, false);
  EXPECT_TRUE(heard[0].presenceLastActiveAt.has_value());

  const auto commands = finish(s.botCommands(room));
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].botMessengerUserId, cy);
  EXPECT_EQ(commands[0].botName, "Helper");
  ASSERT_EQ(commands[0].commands.size(), 1u);
  EXPECT_EQ(commands[0].commands[0].command, "/help");

  // Four messages are in the room by now and two carry a badge, so the total is 2. Of those, T-1
  // is in progress and T-2 accepted, which leaves 1 active.
  const auto stats = finish(s.taskStats(room));
  EXPECT_EQ(stats.total, 2);
  EXPECT_EQ(stats.active, 1);  // an accepted task is final

  const auto card = finish(s.contactCard(bob));
  ASSERT_TRUE(card.has_value());
  EXPECT_EQ(card->ownerMessengerUserId, bob);
  EXPECT_EQ(card->displayName, "Bob");
  // An unknown id is an empty answer, not an error.
  EXPECT_FALSE(finish(s.contactCard(987'654)).has_value());

  // The listener writes to locals by reference, so it is cancelled while they still exist and
  // before the runtime goes.
  listening.cancel();
  finish(runtime->dispose());
}

// An image upload carries its thumbnail, so the receiver's bubble is a picture, not a file row.
TEST(ChatServer, AnUploadedImageReachesTheReceiverAsAPicture) {
  testserver::TestServer server{quickPasswords()};
  ASSERT_TRUE(server.listen());
  auto& m = server.model();
  const auto ann = m.createAccount("ann@example.test", "password-ann", "ann", "Ann", true).userId;
  const auto bob = m.createAccount("bob@example.test", "password-bob", "bob", "Bob", true).userId;
  const auto room = m.addDirectRoom(ann, bob);
  const QByteArray png = qvtest::encodedPicture({40, 30}, "PNG");
  const auto ref = m.uploadAttachment(ann, proto::Bytes(png.begin(), png.end()), "image/png", "shot.png");
  // For an image the server model gives the picture's own address as its thumbnail, so both fields
  // hold the same value.
  EXPECT_EQ(ref.thumbnailMxcUrl, std::optional<std::string>(ref.mxcUrl));
  // The counterexample: the same call with a PDF type leaves the thumbnail empty. This upload is
  // not sent, so the room still holds one message.
  const auto doc = m.uploadAttachment(ann, proto::Bytes{1, 2, 3}, "application/pdf", "plan.pdf");
  EXPECT_FALSE(doc.thumbnailMxcUrl.has_value());
  m.sendMessage(ann, {.roomId = room, .body = "", .msgType = "m.image", .clientTxnId = "p1", .attachment = ref});

  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  auto runtime = std::make_unique<MessengerRuntime>(serverRuntimeOptions(server.baseUrl(), dir.path()));
  // Bob signs in after the picture was sent, so he gets it from the server's message list and not
  // from a live event.
  finish(runtime->init(signedInAuth(server, "bob@example.test", "password-bob"), nullptr, KivMessengerLocale(), {}));
  auto rpc = std::make_shared<ClientMessagesRpc>(runtime->sharedClient(), runtimeSessionManager(*runtime));
  const auto page = finish(rpc->listMessages(room, std::nullopt));
  ASSERT_EQ(page.messages.size(), 1u);
  ASSERT_TRUE(page.messages[0].attachment.has_value());
  EXPECT_EQ(page.messages[0].attachment->thumbnailMxcUrl, std::optional<std::string>(ref.mxcUrl));

  const auto transport = AttachmentTransport::over(rpc);
  QWidget window;
  auto* bubble = new MessageBubble(&window);
  MessageBubbleInputs in;
  in.message = ChatMessage::fromServer(page.messages[0]);
  // The callbacks hold the transport by shared pointer, so it lives as long as the bubble's inputs
  // do.
  in.downloadThumbnail = [transport](std::string mxcUrl, std::optional<std::int64_t> w, std::optional<std::int64_t> h) {
    return transport->thumbnail(std::move(mxcUrl), w, h);
  };
  in.downloadFullSize = [transport](std::string mxcUrl) { return transport->full(std::move(mxcUrl)); };
  bubble->bind(in);
  auto* picture = bubble->findChild<MxcPicture*>(QStringLiteral("attachmentImagePreview"));
  ASSERT_TRUE(picture) << "the receiver sees a picture";
  EXPECT_FALSE(bubble->findChild<QWidget*>(QStringLiteral("attachmentFileRow")));
  // Finding the widget proves only which view the bubble chose. Reaching the ready state also
  // takes the picture through the download callbacks and the server.
  EXPECT_TRUE(runUntil([&] { return picture->state() == MxcPicture::State::ready; }));
  // Deleted by hand, ahead of its parent window, so the bubble is gone before the runtime behind
  // its downloads is disposed.
  delete bubble;
  finish(runtime->dispose());
}

}  // namespace
}  // namespace kiv::messenger::testing
