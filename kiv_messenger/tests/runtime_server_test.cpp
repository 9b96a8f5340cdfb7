// The runtime end to end against the loopback application server, in real time: it signs in,
// hears a live message, keeps a text written while the server refuses connections in its
// outbox, and delivers it exactly once when the server is back. On virtual time: a text still
// on its way when the session ends reaches its room once, sent again by the next session.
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
      [&] { return runtime.connectionState() != MessengerConnectionState::healthy; }));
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
      }));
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
  }));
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

// A text on its way when the session ends (sign-out, account switch, quit): the server may
// already hold it while its answer comes too late to be written, or never. Nothing is written
// to the closed cache; the row waits in the file, and the next session sends it again under the
// same client transaction id, which the server recognises: the room gets the text once and the
// outbox ends empty.
class OutboxAcrossSessions : public ServerRuntimeFixture {
 protected:
  void endSession() {
    auto closing = capture(runtime->dispose());
    ASSERT_TRUE(runToEnd([&] { return closing->done; }));
    EXPECT_FALSE(closing->error);
    runtime.reset();
  }

  // The row as the cache file holds it, read while no session has the file open.
  std::optional<OutboxItem> storedRow(testserver::UserId user, const QString& txn) {
    auto store = finish(MessengerCacheStore::openForUser(
        appSupport.path(), MessengerRuntime::cacheNamespaceFor(server.baseUrl()), user));
    EXPECT_TRUE(store);
    if (!store) return std::nullopt;
    std::optional<OutboxItem> found;
    for (const OutboxItem& row : finish(store->allOutbox())) {
      if (row.clientTxnId == txn) found = row;
    }
    finish(store->close());
    return found;
  }

  std::size_t sendsOf(const QString& txn) {
    std::size_t n = 0;
    for (const auto& r : server.http().requestsFor(QStringLiteral("messenger"), "sendMessage")) {
      if (r.json().value("clientTxnId", std::string()) == txn.toStdString()) ++n;
    }
    return n;
  }

  // Waits until the live session's outbox no longer holds the row.
  bool outboxLeft(const QString& txn) {
    for (int i = 0; i < 200; ++i) {
      bool held = false;
      for (const OutboxItem& row : finish(runtime->cacheStore()->allOutbox())) {
        held = held || row.clientTxnId == txn;
      }
      if (!held) return true;
      async::testing::runUntil([] { return false; }, 50ms);
    }
    return false;
  }
};

TEST_F(OutboxAcrossSessions, ATextInFlightWhenTheSessionEndsReachesTheRoomOnce) {
  addAnnAndBob();
  const std::int64_t room = model().createDirect(ann, bob).id;
  enum class Answer { afterTheEnd, whileEnding, lost };
  struct Case {
    const char* what;
    Answer answer;
  };
  const Case cases[] = {
      {"the server's answer comes after the session ended", Answer::afterTheEnd},
      {"the server's answer comes while the session ends", Answer::whileEnding},
      {"the server's answer is lost before the session ends", Answer::lost},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const QString txn = QStringLiteral("ann-outbox-%1").arg(++n);
    auto gate = std::make_shared<testserver::Gate>();
    if (c.answer == Answer::lost) {
      // The repeats of the call (its transport's and its own) lose their answers too.
      server.dispatcher().loseReplyNext("messenger", "sendMessage", 10);
    } else {
      server.dispatcher().holdNext("messenger", "sendMessage", gate);
    }
    ASSERT_NO_FATAL_FAILURE(signIn("ann@example.test", "password-ann"));
    auto reporter = std::make_shared<RecordingErrorReporter>();
    runtime->configureErrorReporter(reporter);
    ASSERT_NE(runtime->outbox(), nullptr);

    finish(runtime->outbox()->enqueueText(QStringLiteral("on its way"), txn, room));
    ASSERT_TRUE(runToEnd([&] { return model().messagesWithClientTxnId(txn.toStdString()) == 1; }))
        << "the server holds the text";
    if (c.answer == Answer::lost) {
      // The failure is written once the call gives up: the row waits for its next try.
      // Giving up takes the clock moving on: it moves a step after each read of the row, so a
      // failure seen late is still followed by time.
      bool backedOff = false;
      QString seen;
      std::shared_ptr<async::testing::Outcome<QList<OutboxItem>>> read;
      const bool waited = runUntil([&] {
        if (read && read->done) {
          seen.clear();
          for (const OutboxItem& row : read->value.value_or(QList<OutboxItem>{})) {
            if (row.clientTxnId != txn) continue;
            seen = row.status + QStringLiteral(" ") + QString::number(row.attempts) +
                   QStringLiteral(" ") + row.lastError.value_or(QString());
            backedOff = row.attempts == 1 && row.status == outbox::kStatusPending;
          }
          read.reset();
          if (backedOff) return true;
          sched.advance(100ms);
        }
        if (!read) read = capture(runtime->cacheStore()->allOutbox());
        return false;
      });
      ASSERT_TRUE(waited) << seen.toStdString();
      server.dispatcher().clearFaults();
    }

    if (c.answer == Answer::whileEnding) {
      auto closing = capture(runtime->dispose());
      gate->open();
      ASSERT_TRUE(runToEnd([&] { return closing->done; }));
      EXPECT_FALSE(closing->error);
      runtime.reset();
    } else {
      ASSERT_NO_FATAL_FAILURE(endSession());
      gate->open();
    }
    // Whatever of the send still runs ends now, against a closed cache.
    async::testing::runUntil([] { return false; }, 300ms);
    async::drain();
    for (const auto& e : reporter->entries) {
      const auto source = e.tags.find("source");
      EXPECT_FALSE(source != e.tags.end() && source->second == "outbox") << e.text;
    }

    const std::optional<OutboxItem> left = storedRow(ann, txn);
    switch (c.answer) {
      case Answer::afterTheEnd:
        // The late answer wrote nothing: still "sending", as the session left it.
        ASSERT_TRUE(left);
        EXPECT_EQ(left->status, outbox::kStatusSending);
        EXPECT_EQ(left->attempts, 0);
        break;
      case Answer::whileEnding:
        // Delivered before the outbox stopped, or left "sending"; never counted as failed.
        if (left) {
          EXPECT_EQ(left->status, outbox::kStatusSending);
          EXPECT_EQ(left->attempts, 0);
        }
        break;
      case Answer::lost:
        ASSERT_TRUE(left);
        EXPECT_EQ(left->status, outbox::kStatusPending);
        EXPECT_EQ(left->attempts, 1);
        break;
    }
    const std::size_t sentBefore = sendsOf(txn);
    if (c.answer != Answer::lost) {
      EXPECT_EQ(sentBefore, 1u);
    }

    // The back-off of a lost answer has passed by the next start (the row was read above, so
    // the clock rests on nothing the pause let run).
    sched.advance(std::chrono::minutes(1));
    ASSERT_NO_FATAL_FAILURE(signIn("ann@example.test", "password-ann"));
    if (left) {
      ASSERT_TRUE(runToEnd([&] { return sendsOf(txn) == sentBefore + 1; }))
          << "sent again by the next session";
    }
    EXPECT_TRUE(outboxLeft(txn));
    EXPECT_EQ(model().messagesWithClientTxnId(txn.toStdString(), room), 1u);
    ASSERT_NO_FATAL_FAILURE(endSession());
  }
}

}  // namespace
}  // namespace kiv::messenger::testing
