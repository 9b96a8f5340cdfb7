// The runtime end to end against the loopback application server, in real time: it signs in,
// hears a live message, keeps a text written while the server refuses connections in its
// outbox, and delivers it exactly once when the server is back.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <QTemporaryDir>

#include "async/testing.h"
#include "cache/messenger_cache_store.h"
#include "outbox/outbox_sender.h"
#include "runtime/messenger_runtime.h"
#include "server_test_support.h"
#include "runtime_test_support.h"
#include "session_test_support.h"
#include "signed_in_runtime_fixture.h"
#include "testserver/test_server.h"

namespace kiv::messenger::testing {
namespace {

using async::testing::capture;
using async::testing::runUntil;
using namespace std::chrono_literals;
using testserver::TestServer;
using testserver::TestServerOptions;
using Event = proto::MessengerEvent;

TEST(RuntimeServer, LiveEventsAndATextWrittenOfflineDeliveredOnceWhenTheServerIsBack) {
  TestServer server(quickPasswords());
  ASSERT_TRUE(server.listen());
  auto& model = server.model();
  const auto ann = model.createAccount("ann@example.test", "password-ann", "ann", "Ann", true);
  const auto bob = model.createAccount("bob@example.test", "password-bob", "bob", "Bob", true);
  const std::int64_t room = model.createDirect(ann.userId, bob.userId).id;

  QTemporaryDir appSupport;
  ASSERT_TRUE(appSupport.isValid());
  MessengerRuntimeOptions options = serverRuntimeOptions(server.baseUrl(), appSupport.path());
  MessengerRuntime runtime(options);
  auto reporter = std::make_shared<RecordingErrorReporter>();
  runtime.configureErrorReporter(reporter);

  finish(runtime.init(signedInAuth(server, "ann@example.test", "password-ann"), nullptr, KivMessengerLocale(), {}));
  EXPECT_EQ(runtime.currentMessengerUserId(), ann.userId);
  ASSERT_NE(runtime.outbox(), nullptr);

  std::vector<Event> created;
  auto listening = runtime.eventBus().events().listen([&](const Event& e) {
    if (e.eventType == proto::MessengerEventType::messageCreated) created.push_back(e);
  });
  auto openStreams = [&] {
    int n = 0;
    for (const auto& s : server.http().ws().streams()) n += s->isOpen() ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(runUntil([&] { return openStreams() == 1; }));

  model.sendMessage(bob.userId, {.roomId = room, .body = "hi Ann", .clientTxnId = "bob-1"});
  ASSERT_TRUE(runUntil([&] { return created.size() == 1; })) << "live event";
  EXPECT_EQ(created[0].message->body, "hi Ann");
  ASSERT_TRUE(runUntil([&] { return !model.deliveredEventIds(ann.userId).empty(); }))
      << "the live message is acknowledged";
  EXPECT_EQ(model.deliveredEventIds(ann.userId)[0], created[0].message->matrixEventId);
  runUntil([] { return false; }, 300ms);  // lets the acknowledgement's reply arrive

  // The server goes away: the stream notices, and a text written now waits in the outbox.
  server.refuseConnections();
  ASSERT_TRUE(runUntil(
      [&] { return runtime.connectionState() != MessengerConnectionState::healthy; }, 20s));
  const QString txn = QStringLiteral("ann-offline-1");
  finish(runtime.outbox()->enqueueText(QStringLiteral("written offline"), txn, room));
  MessengerCacheStore* cache = runtime.cacheStore();
  bool triedOnce = false;
  for (int i = 0; i < 100 && !triedOnce; ++i) {
    const QList<OutboxItem> rows = finish(cache->allOutbox());
    ASSERT_EQ(rows.size(), 1);
    triedOnce = rows[0].attempts >= 1 && rows[0].status == outbox::kStatusPending;
    if (!triedOnce) runUntil([] { return false; }, 50ms);
  }
  ASSERT_TRUE(triedOnce) << "the send failed and the row waits for its next try";
  EXPECT_EQ(model.messagesWithClientTxnId(txn.toStdString()), 0u);

  // Back: the stream recovers, the outbox delivers, and the text arrives once, echoed live.
  ASSERT_TRUE(server.acceptConnections());
  auto echoed = [&] {
    for (const auto& e : created) {
      if (e.message && e.message->clientTxnId == txn.toStdString()) return true;
    }
    return false;
  };
  ASSERT_TRUE(runUntil(
      [&] {
        return model.messagesWithClientTxnId(txn.toStdString()) == 1 && echoed() &&
               runtime.connectionState() == MessengerConnectionState::healthy;
      },
      45s));
  bool emptied = false;
  for (int i = 0; i < 100 && !emptied; ++i) {
    emptied = finish(cache->allOutbox()).isEmpty();
    if (!emptied) runUntil([] { return false; }, 50ms);
  }
  EXPECT_TRUE(emptied) << "the delivered row leaves the outbox";

  // Later kicks find nothing to send again.
  runtime.didChangeAppLifecycleState(AppLifecycleState::resumed);
  runUntil([] { return false; }, 500ms);
  EXPECT_EQ(model.messagesWithClientTxnId(txn.toStdString()), 1u);

  listening.cancel();
  std::weak_ptr<rpc::Client> client = runtime.sharedClient();
  finish(runtime.dispose());
  // Calls still in flight hold the client: the test ends once they have all ended.
  EXPECT_TRUE(runUntil([&] {
    async::drain();
    return client.expired();
  }, 20s));
  async::drain();
  // An acknowledgement whose reply was cut off by the outage is reported by the event bus
  // (and dropped); nothing else may be.
  for (const auto& e : reporter->entries) {
    const bool cutAcknowledgement = e.tags == ErrorTags{{"source", "event_bus"}} &&
                                    e.text.find("statusCode = -1") != std::string::npos;
    if (!cutAcknowledgement) {
      std::string tags;
      for (const auto& [k, v] : e.tags) tags += k + "=" + v + " ";
      ADD_FAILURE() << "reported: " << e.text << " " << tags;
    }
  }
}

}  // namespace
}  // namespace kiv::messenger::testing
