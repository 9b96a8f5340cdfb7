// Processes that queue texts through the messenger runtime are killed outright while its outbox
// is sending to the test server; a fresh process on the same application-support directory
// delivers every queued text, and the server (one message per client transaction id) stores
// each text exactly once.
#include <algorithm>
#include <iostream>
#include <map>
#include <random>
#include <set>

#include <QProcess>
#include <QTimer>

#include "cache_test_support.h"
#include "client/client.h"
#include "crash_test_support.h"
#include "runtime/messenger_runtime.h"
#include "tests/support/run_sync.h"
#include "testserver/test_server.h"

namespace kiv::messenger {
namespace {

using namespace kiv::messenger::testing;
using testserver::RecordedRequest;
using testserver::TestServer;
using testserver::TestServerOptions;

constexpr int kRuntimeKills = 24;
constexpr int kRuntimeTextsPerRound = 3;

TestServerOptions serverOptions() {
  TestServerOptions o;
  o.model.passwordIterations = 1000;  // one sign-in; the hash is the same, only cheaper
  return o;
}

class RuntimeCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_dir.isValid());
    ASSERT_TRUE(m_server.listen());
    m_server.http().onRequest = [this](const RecordedRequest& r) {
      m_server.http().clearRecord();  // the recorder would keep every body for nothing
      if (r.endpoint() == u"messenger" && r.rpcMethod() == "sendMessage") onSend(r);
    };

    // A signed-up, verified account with a room of its own, signed in once.
    rpc::Client client(rpc::ClientOptions{.connectionTimeout = std::chrono::seconds(8),
                                          .baseUrl = m_server.baseUrl()});
    const std::string email = "crash@example.test";
    const std::string password = "crash test password";
    const auto platform = proto::DevicePlatform::desktop;
    const proto::MessengerAuthContext signedUp = qv::test::runSync(
        client.emailAuth.signUp(email, password, "crash", "Crash", platform, "box", "1.0"));
    const auto code = m_server.model().verificationCode(email);
    ASSERT_TRUE(code);
    qv::test::runSync(client.emailAuth.verifyEmail(signedUp.accessToken, *code));
    m_auth = qv::test::runSync(client.emailAuth.signIn(email, password, platform, "box", "1.0"));
    client.close();
    const auto user = m_server.model().userIdForEmail(email);
    ASSERT_TRUE(user);
    m_user = *user;
    m_room = m_server.model().addGroupRoom(m_user, "Crash", {});
  }

  // Kills the running child on its k-th send request: at once (the server still stores the
  // text but the child never sees the answer) or a few milliseconds later (around the answer).
  void onSend(const RecordedRequest& request) {
    ++m_requests[request.json().value("clientTxnId", std::string())];
    if (m_child == nullptr || ++m_childRequests != m_killAt) return;
    if (m_killBeforeReply) {
      m_child->kill();
    } else {
      QTimer::singleShot(static_cast<int>(m_rng() % 4), m_child,
                         [child = m_child] { child->kill(); });
    }
  }

  // Runs one child until it ends; true when it was killed.
  bool runChild(const QString& prefix, int count, QStringList* lines) {
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_child = &child;
    m_childRequests = 0;
    m_killAt = count > 0 ? 1 + static_cast<int>(m_rng() % kRuntimeTextsPerRound) : -1;
    m_killBeforeReply = m_rng() % 2 == 0;
    child.start(QStringLiteral(QV_RUNTIME_CRASH_CHILD),
                {m_dir.path(), m_server.baseUrl(), QString::number(m_room), prefix,
                 QString::number(count)});
    // The auth context holds the access token: it goes through the child's stdin only.
    child.write(QByteArray::fromStdString(m_auth.toJson().dump()));
    child.closeWriteChannel();
    const bool killed = awaitChild(child, prefix, lines);
    m_child = nullptr;
    return killed;
  }

  // What the server stored in the room, oldest first: (client transaction id, body).
  std::vector<std::pair<std::string, std::string>> storedTexts() {
    std::vector<std::pair<std::string, std::string>> out;
    std::optional<std::string> token;
    do {
      const proto::MessengerMessageListPage page =
          m_server.model().listMessages(m_user, m_room, token, 200);
      for (const auto& m : page.messages) out.emplace_back(m.clientTxnId.value_or(""), m.body);
      token = page.nextToken;
    } while (token);
    std::reverse(out.begin(), out.end());
    return out;
  }

  QTemporaryDir m_dir;
  TestServer m_server{serverOptions()};
  proto::MessengerAuthContext m_auth;
  testserver::UserId m_user = 0;
  std::int64_t m_room = 0;
  std::mt19937 m_rng{20240612};
  QProcess* m_child = nullptr;
  int m_childRequests = 0;
  int m_killAt = -1;
  bool m_killBeforeReply = false;
  std::map<std::string, int> m_requests;
};

TEST_F(RuntimeCrashTest, EveryQueuedTextIsStoredOnceAcrossKills) {
  const KillRounds rounds = runKillRounds(
      kRuntimeKills, kRuntimeTextsPerRound, [this](const QString& prefix, int count, QStringList* lines) {
        return runChild(prefix, count, lines);
      });
  ASSERT_GE(rounds.kills, kRuntimeKills);
  const int kills = rounds.kills;
  const std::set<std::string>& queued = rounds.queued;
  std::map<std::string, int> intended;  // id -> place in the order of queueing
  for (const auto& txn : rounds.intended) intended.emplace(txn, static_cast<int>(intended.size()));

  // A fresh process on the same directory delivers what is left and finds the outbox empty.
  QStringList lines;
  EXPECT_FALSE(runChild(QStringLiteral("final"), 0, &lines));
  EXPECT_TRUE(lines.contains(QStringLiteral("empty"))) << lines.join(u'|').toStdString();
  const QString ns = MessengerRuntime::cacheNamespaceFor(m_server.baseUrl());
  EXPECT_EQ(RawDb(m_dir.filePath(MessengerCacheStore::databaseFileName(ns)))
                .integer("SELECT COUNT(*) FROM outbox"),
            0);

  // Each queued text once, with its body, nothing unknown, in the order of queueing.
  const auto stored = storedTexts();
  std::map<std::string, int> times;
  int lastPlace = -1;
  for (const auto& [txn, body] : stored) {
    ++times[txn];
    EXPECT_EQ(body, "text " + txn);
    const auto it = intended.find(txn);
    if (it == intended.end()) {
      ADD_FAILURE() << "unknown id " << txn;
      continue;
    }
    EXPECT_GT(it->second, lastPlace) << txn << " stored out of order";
    lastPlace = it->second;
  }
  for (const auto& txn : queued) EXPECT_EQ(times[txn], 1) << txn;
  EXPECT_EQ(stored.size(), m_server.model().messageCount(m_room));
  int requests = 0;
  for (const auto& [txn, n] : m_requests) requests += n;
  std::cout << "kills " << kills << ", texts queued " << queued.size() << ", stored "
            << stored.size() << ", send requests " << requests << " (resends "
            << requests - static_cast<int>(stored.size()) << ")\n";
}

}  // namespace
}  // namespace kiv::messenger
