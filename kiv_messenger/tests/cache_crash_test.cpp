// A process killed outright in the middle of a batch write leaves a readable file holding all
// or none of that batch, and the outbox rows it committed earlier.
#include <QFileInfo>
#include <QProcess>
#include <QThread>

#include "cache_test_support.h"

namespace kiv::messenger {
namespace {

using namespace kiv::messenger::testing;

constexpr long long kBatchRooms = 20000;  // as in the child

class CacheCrashTest : public ::testing::Test {
 protected:
  QString dbPath() const {
    return m_dir.filePath(MessengerCacheStore::databaseFileName(QStringLiteral("crash")));
  }

  // Reads the child's lines that are complete so far.
  void drain() {
    m_buffer += m_child.readAllStandardOutput();
    int nl;
    while ((nl = m_buffer.indexOf('\n')) >= 0) {
      m_lines << QString::fromUtf8(m_buffer.left(nl));
      m_buffer.remove(0, nl + 1);
    }
  }
  // Waits for a line starting with `prefix`, for as long as the child runs (a loaded machine
  // only makes it slower); returns the line.
  QString waitForLine(const QString& prefix) {
    for (;;) {
      const bool running = m_child.state() == QProcess::Running;
      drain();
      for (const auto& line : m_lines) {
        if (line.startsWith(prefix)) return line;
      }
      if (!running) break;
      m_child.waitForReadyRead(-1);
    }
    ADD_FAILURE() << "child ended without saying " << prefix.toStdString();
    return {};
  }
  int batchesReported() {
    drain();
    int n = 0;
    for (const auto& line : m_lines) n += line.startsWith(QStringLiteral("batch ")) ? 1 : 0;
    return n;
  }
  void start() {
    m_child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_child.start(QStringLiteral(QV_CACHE_CRASH_CHILD), {m_dir.path()});
    ASSERT_TRUE(m_child.waitForStarted());
    waitForLine(QStringLiteral("outbox-committed"));
  }
  void killChild() {
    m_child.kill();  // SIGKILL
    ASSERT_TRUE(m_child.waitForFinished());
    EXPECT_EQ(m_child.exitStatus(), QProcess::CrashExit);
  }

  // The file after the kill: intact, whole batches only, the outbox as committed.
  void checkFile() {
    const int reported = batchesReported();
    RawDb db(dbPath());
    EXPECT_EQ(db.text("PRAGMA integrity_check"), "ok");
    const long long rooms = db.integer("SELECT COUNT(*) FROM cached_rooms");
    EXPECT_EQ(rooms % kBatchRooms, 0) << rooms << " rooms";
    EXPECT_GE(rooms / kBatchRooms, reported);
    EXPECT_LE(rooms / kBatchRooms, reported + 1);
    if (rooms > 0) {
      EXPECT_EQ(db.integer("SELECT MIN(roomId) FROM cached_rooms"), 1);
      EXPECT_EQ(db.integer("SELECT MAX(roomId) FROM cached_rooms"), rooms);
    }
    EXPECT_EQ(db.rows("SELECT clientTxnId, roomId, body, status, attempts, lastError FROM outbox "
                      "ORDER BY createdAt"),
              (std::vector<std::vector<std::string>>{
                  {"txn-0", "10", "queued 0", "pending", "0", "NULL"},
                  {"txn-1", "11", "queued 1", "sending", "0", "NULL"},
                  {"txn-2", "12", "queued 2", "failed", "4", "gave up"},
                  {"txn-3", "13", "queued 3", "pending", "0", "NULL"},
                  {"txn-4", "14", "queued 4", "pending", "0", "NULL"}}));
    m_batchesInFile = rooms / kBatchRooms;
    m_reported = reported;

    // And the store opens it and works on.
    auto store =
        await(MessengerCacheStore::openForUser(m_dir.path(), QStringLiteral("crash"), 1001));
    ASSERT_TRUE(store);
    EXPECT_EQ(await(store->allOutbox()).size(), 5);
    EXPECT_EQ(await(store->getRooms(false, 10)).size(), rooms > 0 ? 10u : 0u);
  }

  QTemporaryDir m_dir;
  QProcess m_child;
  QByteArray m_buffer;
  QStringList m_lines;
  long long m_batchesInFile = -1;
  int m_reported = -1;
};

TEST_F(CacheCrashTest, KilledDuringFirstBatch) {
  start();
  const QString wal = dbPath() + QStringLiteral("-wal");
  const qint64 base = QFileInfo(wal).size();
  // The open batch spills its pages into the log long before it commits: once the log has
  // grown by a few MiB the batch is under way.
  while (QFileInfo(wal).size() < base + 4 * 1024 * 1024 && m_child.state() == QProcess::Running) {
    QThread::usleep(200);
  }
  killChild();
  checkFile();
  // The batch was cut short: nothing of it is in the file.
  EXPECT_EQ(m_reported, 0);
  EXPECT_EQ(m_batchesInFile, 0);
}

TEST_F(CacheCrashTest, KilledDuringLaterBatches) {
  start();
  // Wait for one batch to be committed, then kill part-way through the following one.
  const QStringList first = waitForLine(QStringLiteral("batch 0 ")).split(u' ');
  const int batchMs = first.value(2).toInt();
  QThread::msleep(static_cast<unsigned long>(std::max(1, batchMs / 2)));
  killChild();
  checkFile();
  EXPECT_GE(m_batchesInFile, 1);
}

}  // namespace
}  // namespace kiv::messenger
