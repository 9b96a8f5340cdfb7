// The real protected store against a private Secret Service (run by with_keyring.sh).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <QCoreApplication>
#include <QThread>
#include <QThreadPool>
#include <QUuid>
#include "tests/support/run_sync.h"

#include "async/scheduler.h"
#include "async/testing.h"
#include "platform/secret_service.h"

#include "session/auth_token_store.h"
#include "utils/secure_key_value_store.h"

namespace kiv::messenger {
namespace {

// As a start does: the session bus and the Secret Service's name asked after on a worker.
void askAheadOnAWorker() {
  QThreadPool pool;
  pool.start([] { askAheadForSecretService(); });
  pool.waitForDone();
}

TEST(SecureKeyValueStore, WritesReadsOverwritesAndDeletes) {
  askAheadOnAWorker();
  SecureKeyValueStore store(QStringLiteral("quorvale-test"));
  const QString key = QStringLiteral("probe.") + QUuid::createUuid().toString(QUuid::WithoutBraces);

  EXPECT_EQ(qv::test::runSync(store.read(key)), std::nullopt);
  qv::test::runSync(store.write(key, QStringLiteral("first")));
  EXPECT_EQ(qv::test::runSync(store.read(key)), QStringLiteral("first"));
  qv::test::runSync(store.write(key, QStringLiteral("second \u00e9")));
  EXPECT_EQ(qv::test::runSync(store.read(key)), QStringLiteral("second \u00e9"));
  qv::test::runSync(store.remove(key));
  EXPECT_EQ(qv::test::runSync(store.read(key)), std::nullopt);
  qv::test::runSync(store.remove(key));  // removing again is fine
}

// A write or removal under way outlives the store that started it (a session ending while
// the keyring answers), and still ends as the keyring says.
TEST(SecureKeyValueStore, AWriteOrRemovalOutlivesItsStore) {
  const QString key = QStringLiteral("probe.") + QUuid::createUuid().toString(QUuid::WithoutBraces);
  auto store = std::make_unique<SecureKeyValueStore>(QStringLiteral("quorvale-test"));
  auto writing = store->write(key, QStringLiteral("kept"));
  store.reset();
  qv::test::runSync(std::move(writing));
  EXPECT_EQ(qv::test::runSync(SecureKeyValueStore(QStringLiteral("quorvale-test")).read(key)), QStringLiteral("kept"));

  store = std::make_unique<SecureKeyValueStore>(QStringLiteral("quorvale-test"));
  auto removing = store->remove(key);
  store.reset();
  qv::test::runSync(std::move(removing));
  EXPECT_EQ(qv::test::runSync(SecureKeyValueStore(QStringLiteral("quorvale-test")).read(key)), std::nullopt);
}

TEST(SecureKeyValueStore, KeepsTheMessengerSessionAcrossStoreInstances) {
  auto backend = std::make_shared<SecureKeyValueStore>(QStringLiteral("quorvale-test"));
  proto::MessengerSession session;
  session.sessionToken = "keyring-token";
  session.messengerUserId = 7;
  session.matrixUserId = "@u7:kiv";
  session.tenantId = 1;
  session.expiresAt = proto::Timestamp::fromMillisUtc(1'700'003'600'000);
  StoredMessengerSession stored{std::string(64, 'f'), session,
                                proto::Timestamp::fromMillisUtc(1'700'000'000'000)};

  qv::test::runSync(SecureAuthTokenStore(backend).write(stored));
  stored.session.sessionToken = "keyring-token-2";
  qv::test::runSync(SecureAuthTokenStore(backend).write(stored));
  auto restored = qv::test::runSync(SecureAuthTokenStore(backend).read());
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->session.sessionToken, "keyring-token-2");
  qv::test::runSync(SecureAuthTokenStore(backend).clear());
  EXPECT_FALSE(qv::test::runSync(SecureAuthTokenStore(backend).read()));
}

// Counts the operations that reached the Secret Service (each arms one time limit); its time
// never moves, so no limit runs out.
class ArmedLimits final : public async::Scheduler {
 public:
  int armed = 0;
  async::Duration now() const override { return async::Duration::zero(); }
  std::int64_t systemMillis() const override { return 0; }

 protected:
  void schedule(std::uint64_t, async::Duration, std::function<void()>) override { ++armed; }
  void cancel(std::uint64_t) override {}
  bool isPending(std::uint64_t) const override { return false; }
};

// A write of the value an entry is known to hold (read or written by any store of the process)
// does not reach the Secret Service; any other write does, and the entry ends as written.
TEST(SecureKeyValueStore, SkipsOnlyWritesOfTheValueAnEntryIsKnownToHold) {
  struct Step {
    int store;  // 0 or 1: two stores of the process
    char op;    // 'r'ead, 'w'rite, 'd'elete
    const char* value;
    bool reaches;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::optional<QString> stored;
  };
  const QString a = QStringLiteral("a");
  const std::vector<Case> cases = {
      {"the same value again", {{0, 'w', "a", true}, {1, 'w', "a", false}}, a},
      {"back after another store's write", {{0, 'w', "a", true}, {1, 'w', "b", true}, {0, 'w', "a", true}}, a},
      {"again after a removal", {{0, 'w', "a", true}, {1, 'd', "", true}, {0, 'w', "a", true}}, a},
      {"an entry read as absent", {{0, 'r', "", true}, {1, 'w', "a", true}, {0, 'w', "a", false}}, a},
      {"a removal, twice", {{0, 'w', "a", true}, {0, 'd', "", true}, {1, 'd', "", true}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ArmedLimits limits;
    SecureKeyValueStore stores[] = {SecureKeyValueStore(QStringLiteral("quorvale-test"), &limits),
                                    SecureKeyValueStore(QStringLiteral("quorvale-test"), &limits)};
    const QString key = QStringLiteral("probe.") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      SCOPED_TRACE(i);
      const int before = limits.armed;
      SecureKeyValueStore& store = stores[step.store];
      if (step.op == 'r') qv::test::runSync(store.read(key));
      if (step.op == 'w') qv::test::runSync(store.write(key, QString::fromUtf8(step.value)));
      if (step.op == 'd') qv::test::runSync(store.remove(key));
      EXPECT_EQ(limits.armed - before, step.reaches ? 1 : 0);
    }
    EXPECT_EQ(qv::test::runSync(SecureKeyValueStore(QStringLiteral("quorvale-test")).read(key)), c.stored);
    qv::test::runSync(SecureKeyValueStore(QStringLiteral("quorvale-test")).remove(key));
  }
}

// A read begun ahead serves the first read of its key, from any store of the process, without
// asking the Secret Service again; a write or removal in between makes that read ask anew.
TEST(SecureKeyValueStore, ReadsBegunAheadServeTheFirstReadOfTheirKeyUnlessChangedSince) {
  struct Step {
    char op;  // 'a'head (begin a read), 'r'ead, 'w'rite, 'd'elete
    const char* value;  // written, or expected from a read (null: absent)
    int reaches;        // operations that reach the Secret Service
  };
  struct Case {
    const char* name;
    const char* stored;  // before the steps (null: absent)
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"a stored value, then asked again", "v", {{'a', "", 1}, {'r', "v", 0}, {'r', "v", 1}}},
      {"an absent entry", nullptr, {{'a', "", 1}, {'r', nullptr, 0}}},
      {"begun twice", "v", {{'a', "", 1}, {'a', "", 0}, {'r', "v", 0}}},
      {"written in between", "v", {{'a', "", 1}, {'w', "new", 1}, {'r', "new", 1}}},
      {"removed in between", "v", {{'a', "", 1}, {'d', "", 1}, {'r', nullptr, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString key =
        QStringLiteral("probe.") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    SecureKeyValueStore plain(QStringLiteral("quorvale-test"));
    if (c.stored) qv::test::runSync(plain.write(key, QString::fromUtf8(c.stored)));
    ArmedLimits limits;
    SecureKeyValueStore ahead(QStringLiteral("quorvale-test"), &limits);
    SecureKeyValueStore reader(QStringLiteral("quorvale-test"), &limits);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      SCOPED_TRACE(i);
      const int before = limits.armed;
      if (step.op == 'a') {
        ahead.readAhead({key});
        // It goes to the Secret Service from the keyring thread, once the bus was asked there.
        async::testing::runUntil([&] { return limits.armed - before >= step.reaches; });
      }
      if (step.op == 'w') qv::test::runSync(reader.write(key, QString::fromUtf8(step.value)));
      if (step.op == 'd') qv::test::runSync(reader.remove(key));
      if (step.op == 'r') {
        const std::optional<QString> expected =
            step.value ? std::optional<QString>(QString::fromUtf8(step.value)) : std::nullopt;
        EXPECT_EQ(qv::test::runSync(reader.read(key)), expected);
      }
      EXPECT_EQ(limits.armed - before, step.reaches);
    }
    qv::test::runSync(plain.remove(key));
  }
}

// A bus that keeps the keyring waiting (a slow connection, a daemon slow to answer) never holds
// up the thread that asked: a start reads ahead, goes on to its next step and first frame, and
// its reader gets the value once the bus has answered.
TEST(SecureKeyValueStore, AReadAheadGoesOnWhileTheBusKeepsTheKeyringWaiting) {
  const QString key = QStringLiteral("probe.") + QUuid::createUuid().toString(QUuid::WithoutBraces);
  SecureKeyValueStore plain(QStringLiteral("quorvale-test"));
  qv::test::runSync(plain.write(key, QStringLiteral("kept")));

  std::mutex mutex;
  std::condition_variable answered;
  bool released = false;
  std::atomic<bool> askedOnTheCallersThread{false};
  std::atomic<int> asked{0};
  setSecretServiceProbeForTesting([&] {
    if (QThread::currentThread() == QCoreApplication::instance()->thread()) {
      askedOnTheCallersThread = true;  // would block the window here
      return true;
    }
    ++asked;
    std::unique_lock lock(mutex);
    answered.wait(lock, [&] { return released; });
    return true;
  });
  const auto release = [&] {
    {
      const std::lock_guard lock(mutex);
      released = true;
    }
    answered.notify_all();
  };
  struct Restore {
    std::function<void()> release;
    ~Restore() {
      release();
      setSecretServiceProbeForTesting(nullptr);
    }
  } restore{release};

  async::VirtualScheduler limits;
  SecureKeyValueStore ahead(QStringLiteral("quorvale-test"), &limits);
  ahead.readAhead({key});
  bool nextStep = false;
  QMetaObject::invokeMethod(QCoreApplication::instance(), [&] { nextStep = true; }, Qt::QueuedConnection);
  auto reading = async::testing::capture(SecureKeyValueStore(QStringLiteral("quorvale-test"), &limits).read(key));
  ASSERT_TRUE(async::testing::runUntil([&] { return nextStep && (asked > 0 || askedOnTheCallersThread); }));
  EXPECT_FALSE(askedOnTheCallersThread);
  EXPECT_FALSE(reading->done);

  release();
  ASSERT_TRUE(async::testing::runUntil([&] { return reading->done; }));
  ASSERT_FALSE(reading->error);
  ASSERT_TRUE(reading->value);
  EXPECT_EQ(*reading->value, std::optional<QString>(QStringLiteral("kept")));
  EXPECT_FALSE(askedOnTheCallersThread);
  setSecretServiceProbeForTesting(nullptr);
  qv::test::runSync(plain.remove(key));
}

// How with_keyring.sh left the Secret Service: "unlocked" (default), "locked" (no keyring
// unlocked and nobody to answer a prompt), "hung" (the daemon stopped: calls are never
// answered), "absent" (no session bus at all) or "unowned" (a bus on which nothing owns or can
// start the Secret Service).
QByteArray keyringMode() {
  const QByteArray mode = qgetenv("QV_KEYRING_MODE");
  return mode.isEmpty() ? QByteArrayLiteral("unlocked") : mode;
}

TEST(SecureKeyValueStoreUnreachable, EveryOperationEndsInTheStoresOwnFailure) {
  const QByteArray mode = keyringMode();
  if (mode == "unlocked") GTEST_SKIP() << "the keyring answers here";
  // The time limit runs on virtual time: a backend that never answers costs the test no wait,
  // and a failure told at once is seen to come before any of the limit has passed.
  constexpr std::chrono::seconds kLimit{2};
  async::VirtualScheduler sched;
  SecureKeyValueStore store(QStringLiteral("quorvale-test"), &sched, kLimit);
  const QString key = QStringLiteral("probe.") + QUuid::createUuid().toString(QUuid::WithoutBraces);
  // Runs an operation to its end, letting the limit's time pass once it waits on its limit;
  // gives the virtual time that passed.
  const auto untilEnded = [&](auto task) {
    const async::Duration from = sched.now();
    auto out = async::testing::capture(std::move(task));
    async::testing::runUntil([&] { return out->done || sched.pendingCount() > 0; }, std::chrono::seconds(60));
    if (!out->done) sched.advance(kLimit);
    async::testing::runUntil([&] { return out->done; }, std::chrono::seconds(60));
    if (!out->done) throw std::runtime_error("still running after its time limit");
    if (out->error) std::rethrow_exception(out->error);
    return sched.now() - from;
  };
  struct Operation {
    std::string name;  // as the failure's text names it
    std::function<async::Duration()> run;
  };
  const std::vector<Operation> operations = {
      {"write", [&] { return untilEnded(store.write(key, QStringLiteral("v"))); }},
      {"read", [&] { return untilEnded(store.read(key)); }},
      // Asked ahead from a worker first: a service that is not there stays not there.
      {"read", [&] {
         askAheadOnAWorker();
         return untilEnded(store.read(key));
       }},
      // A read begun ahead hands its reader the failure it met.
      {"read", [&] {
         store.readAhead({key});
         return untilEnded(store.read(key));
       }},
      {"remove", [&] { return untilEnded(store.remove(key)); }}};
  for (const auto& [name, operation] : operations) {
    SCOPED_TRACE(name);
    if (mode == "locked" && name != "write") continue;  // nothing to unlock for
    const async::Duration before = sched.now();
    try {
      operation();
      ADD_FAILURE() << "no failure";
    } catch (const KeyValueStoreError& e) {
      const async::Duration waited = sched.now() - before;
      if (mode == "hung") {
        EXPECT_EQ(e.kind, KeyValueStoreError::Kind::unavailable);
        EXPECT_EQ(std::string(e.what()), std::string("Protected storage did not answer (") + name + ")");
        EXPECT_TRUE(e.lasting);
        EXPECT_EQ(waited, kLimit);
      } else if (mode == "absent" || mode == "unowned") {
        // Told at once, without waiting out the time limit.
        EXPECT_EQ(e.kind, KeyValueStoreError::Kind::unavailable);
        EXPECT_EQ(std::string(e.what()),
                  std::string("Protected storage is not available: no Secret Service (") + name + ")");
        EXPECT_TRUE(e.lasting);
        EXPECT_EQ(waited, async::Duration::zero());
      }
    } catch (const std::exception& e) {
      ADD_FAILURE() << "not the store's failure: " << e.what();
    }
  }
}

}  // namespace
}  // namespace kiv::messenger
