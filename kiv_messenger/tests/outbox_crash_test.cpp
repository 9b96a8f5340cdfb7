// Processes that queue texts are killed outright while their outbox is sending; a fresh process
// on the same file delivers every queued text, and resends carry the original client
// transaction id, so a server that keeps one message per id stores each text exactly once.
#include <iostream>
#include <map>
#include <random>
#include <set>

#include <QProcess>
#include <QTimer>

#include "cache_test_support.h"
#include "crash_test_support.h"
#include "testserver/http_server.h"

namespace kiv::messenger {
namespace {

using namespace kiv::messenger::testing;
using testserver::HttpTestServer;
using testserver::RecordedRequest;
using testserver::Reply;

constexpr int kKills = 24;
constexpr int kTextsPerRound = 3;

class OutboxCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_dir.isValid());
    ASSERT_TRUE(m_server.listen());
    m_server.on(QStringLiteral("messenger"), "sendMessage",
                [this](const RecordedRequest& r) { return onSend(r); });
  }

  // The server side: one message per client transaction id, whatever the number of requests.
  Reply onSend(const RecordedRequest& request) {
    const proto::Json args = request.json();
    const std::string txn = args.value("clientTxnId", std::string());
    const std::string body = args.value("body", std::string());
    ++m_requests[txn];
    if (body != "text " + txn) m_mismatches.push_back(txn + " / " + body);
    m_stored.insert(txn);
    if (m_child != nullptr && ++m_childRequests == m_killAt) {
      if (m_killBeforeReply) {
        m_child->kill();
      } else {
        QTimer::singleShot(static_cast<int>(m_rng() % 4), m_child, [child = m_child] {
          child->kill();
        });
      }
    }
    return Reply::json(message(7, "$" + txn, 1000).toJson());
  }

  // Runs one child until it ends; true when it was killed.
  bool runChild(const QString& prefix, int count, QStringList* lines) {
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_child = &child;
    m_childRequests = 0;
    m_killAt = count > 0 ? 1 + static_cast<int>(m_rng() % kTextsPerRound) : -1;
    m_killBeforeReply = m_rng() % 2 == 0;
    child.start(QStringLiteral(QV_OUTBOX_CRASH_CHILD),
                {m_dir.path(), m_server.baseUrl(), prefix, QString::number(count)});
    const bool killed = awaitChild(child, prefix, lines);
    m_child = nullptr;
    return killed;
  }

  QTemporaryDir m_dir;
  HttpTestServer m_server;
  std::mt19937 m_rng{20240611};
  QProcess* m_child = nullptr;
  int m_childRequests = 0;
  int m_killAt = -1;
  bool m_killBeforeReply = false;
  std::map<std::string, int> m_requests;
  std::set<std::string> m_stored;
  std::vector<std::string> m_mismatches;
};

TEST_F(OutboxCrashTest, EveryQueuedTextIsDeliveredOnceAcrossKills) {
  const KillRounds rounds = runKillRounds(
      kKills, kTextsPerRound,
      [this](const QString& prefix, int count, QStringList* lines) { return runChild(prefix, count, lines); });
  ASSERT_GE(rounds.kills, kKills);
  const int kills = rounds.kills;
  const std::set<std::string>& queued = rounds.queued;
  const std::set<std::string> intended(rounds.intended.begin(), rounds.intended.end());

  // A fresh process on the same file delivers what is left and finds the outbox empty.
  QStringList lines;
  EXPECT_FALSE(runChild(QStringLiteral("final"), 0, &lines));
  EXPECT_TRUE(lines.contains(QStringLiteral("empty"))) << lines.join(u'|').toStdString();
  EXPECT_EQ(RawDb(m_dir.filePath(MessengerCacheStore::databaseFileName(QStringLiteral("crash"))))
                .integer("SELECT COUNT(*) FROM outbox"),
            0);

  for (const auto& txn : queued) EXPECT_EQ(m_stored.count(txn), 1u) << txn << " never arrived";
  for (const auto& txn : m_stored) EXPECT_EQ(intended.count(txn), 1u) << "unknown id " << txn;
  EXPECT_TRUE(m_mismatches.empty()) << m_mismatches.front();
  // At least once, under a stable id: a child sends one row at a time, so a kill cuts off at
  // most one send, and only such a row is sent again.
  int requests = 0;
  int resends = 0;
  for (const auto& [txn, n] : m_requests) {
    requests += n;
    resends += n - 1;
  }
  EXPECT_LE(resends, kills);
  std::cout << "kills " << kills << ", texts queued " << queued.size() << ", stored "
            << m_stored.size() << ", send requests " << requests << " (resends "
            << requests - static_cast<int>(m_stored.size()) << ")\n";
}

}  // namespace
}  // namespace kiv::messenger
