// The thread page's controller over a runtime of its own against the loopback test server:
// the process-wide runtime never starts here, so every call must go through the given one.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include <QTemporaryDir>

#include "async/testing.h"
#include "chat_actions/thread_page.h"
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

TEST(ThreadServer, APageOverAGivenRuntimeLoadsSendsAndMarksReplies) {
  testserver::TestServer server{quickPasswords()};
  ASSERT_TRUE(server.listen());
  auto& m = server.model();
  const auto ann = m.createAccount("ann@example.test", "password-ann", "ann", "Ann", true).userId;
  const auto bob = m.createAccount("bob@example.test", "password-bob", "bob", "Bob", true).userId;
  const auto room = m.addDirectRoom(ann, bob);
  const auto root = m.postMessage(room, bob, "Fix the door").matrixEventId;
  testserver::OutgoingMessage reply;
  reply.roomId = room;
  reply.body = "The hinge is loose";
  reply.threadId = root;
  reply.clientTxnId = "bob-1";
  m.sendMessage(bob, reply);

  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  auto runtime = std::make_unique<MessengerRuntime>(serverRuntimeOptions(server.baseUrl(), dir.path()));
  finish(runtime->init(signedInAuth(server, "ann@example.test", "password-ann"), nullptr, KivMessengerLocale(), {}));
  ASSERT_FALSE(MessengerRuntime::instance().isInitialized());

  const ThreadPageParams params{room, QString::fromStdString(root)};
  {
    ThreadPageModel page(params, ThreadPageModel::makeController(params, nullptr, runtime.get()), {});
    page.start();
    ASSERT_TRUE(runUntil([&] { return page.composerEnabled(); }));
    const auto& first = std::get<MessagesReady>(page.controller().state()).messages;
    ASSERT_EQ(first.size(), 1);
    EXPECT_EQ(first[0].body(), QStringLiteral("The hinge is loose"));
    // The reply goes into the thread, and the newest sent reply is marked read.
    finish(page.send(QStringLiteral("I'll bring a screwdriver")));
    const auto listed = m.listThreadMessages(ann, room, root, std::nullopt, 50).messages;
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_TRUE(runUntil([&] { return page.lastMarked().has_value(); }));
    page.dispose();
  }
  finish(runtime->dispose());
}

}  // namespace
}  // namespace kiv::messenger::testing
