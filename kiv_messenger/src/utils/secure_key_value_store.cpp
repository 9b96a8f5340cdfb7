#include "utils/secure_key_value_store.h"

#include <qt6keychain/keychain.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QThread>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "async/completion.h"
#include "async/detach.h"
#include "platform/secret_service.h"

namespace kiv::messenger {

namespace {

// Each operation's key and outcome, never a value:
//   QT_LOGGING_RULES="kiv.messenger.store.debug=true"
Q_LOGGING_CATEGORY(lcStore, "kiv.messenger.store", QtWarningMsg)

// What this process last read from or wrote to each entry (none: known to be absent), shared
// by every store of the process, kept as a digest so no secret stays behind in memory. A write of the value an entry is known to hold is skipped: a
// start writes back several entries it has just read, and each write makes the Secret Service
// rewrite its keyring file while the start waits. Reads always ask the backend. Every write or
// removal makes the entry unknown until it succeeds, and an answer counts only when no write or
// removal started after the operation that got it, whatever order the backend answers in.
class KnownValues {
 public:
  static KnownValues& instance() {
    static KnownValues known;
    return known;
  }
  // The entry's generation, for an answer that leaves it as it is (a read).
  std::uint64_t current(const QString& service, const QString& key) {
    const std::lock_guard lock(mutex_);
    return entries_[{service, key}].generation;
  }
  // A write or removal starts: the entry is unknown, and answers started before it stale.
  std::uint64_t change(const QString& service, const QString& key) {
    const std::lock_guard lock(mutex_);
    Entry& entry = entries_[{service, key}];
    entry.known = false;
    return ++entry.generation;
  }
  void settle(const QString& service, const QString& key, std::uint64_t generation,
              const std::optional<QString>& value) {
    std::optional<QByteArray> digest;
    if (value) digest = digestOf(*value);
    const std::lock_guard lock(mutex_);
    Entry& entry = entries_[{service, key}];
    if (entry.generation != generation) return;
    entry.known = true;
    entry.digest = std::move(digest);
  }
  bool holds(const QString& service, const QString& key, const QString& value) const {
    const QByteArray digest = digestOf(value);
    const std::lock_guard lock(mutex_);
    const auto it = entries_.find({service, key});
    return it != entries_.end() && it->second.known && it->second.digest == digest;
  }

 private:
  static QByteArray digestOf(const QString& value) {
    return QCryptographicHash::hash(value.toUtf8(), QCryptographicHash::Sha256);
  }
  struct Entry {
    bool known = false;
    std::optional<QByteArray> digest;
    std::uint64_t generation = 0;
  };
  mutable std::mutex mutex_;
  std::map<std::pair<QString, QString>, Entry> entries_;
};

// Reads started ahead of their first reader (readAhead), shared by every store of the process.
// One serves the first read of its key, and only while no write or removal started after it.
class BegunReads {
 public:
  using Outcome = async::Completion<std::optional<QString>>;
  static BegunReads& instance() {
    static BegunReads begun;
    return begun;
  }
  // False when a read of the key is already waiting to be taken.
  bool add(const QString& service, const QString& key, std::uint64_t generation, Outcome outcome) {
    const std::lock_guard lock(mutex_);
    return entries_.try_emplace({service, key}, Entry{generation, std::move(outcome)}).second;
  }
  std::optional<Outcome> take(const QString& service, const QString& key,
                              std::uint64_t generation) {
    const std::lock_guard lock(mutex_);
    const auto it = entries_.find({service, key});
    if (it == entries_.end()) return std::nullopt;
    Entry entry = std::move(it->second);
    entries_.erase(it);
    if (entry.generation != generation) return std::nullopt;
    return std::move(entry.outcome);
  }
  void drop(const QString& service, const QString& key) {
    const std::lock_guard lock(mutex_);
    entries_.erase({service, key});
  }

 private:
  struct Entry {
    std::uint64_t generation;
    Outcome outcome;
  };
  std::mutex mutex_;
  std::map<std::pair<QString, QString>, Entry> entries_;
};

KeyValueStoreError toError(QKeychain::Error error, const char* operation) {
  using K = KeyValueStoreError::Kind;
  // QtKeychain's own error text can name the key; only the operation and kind are kept.
  switch (error) {
    case QKeychain::NoBackendAvailable:
    case QKeychain::NotImplemented:
    case QKeychain::OtherError:
      return KeyValueStoreError(K::unavailable,
                                std::string("Protected storage is not available (") + operation + ")");
    case QKeychain::AccessDenied:
    case QKeychain::AccessDeniedByUser:
      return KeyValueStoreError(K::accessDenied,
                                std::string("Protected storage denied access (") + operation + ")");
    default:
      return KeyValueStoreError(K::failed, std::string("Protected storage failed (") + operation + ")");
  }
}

// The thread every QtKeychain job of the process runs on. The backend answers over the bus
// from its own event loop, one job after another: on the application's thread each step of a
// job waited for that thread to come back to its event loop, and building a window there held
// the keyring up with it. Started on first use; it ends with the application (a routine of
// its destruction), so no answer is ever posted to an application that is gone.
class KeyringThread {
 public:
  static KeyringThread& instance() {
    static KeyringThread* keyring = new KeyringThread();  // lives as long as the process
    return *keyring;
  }

  // Runs `work` on the keyring thread; false when there is none (no application, or it ended).
  bool run(std::function<void()> work) {
    const std::lock_guard lock(mutex_);
    if (ended_ || QCoreApplication::instance() == nullptr) return false;
    if (thread_ == nullptr) {
      thread_ = new QThread();
      thread_->setObjectName(QStringLiteral("keyring"));
      context_ = new QObject();
      context_->moveToThread(thread_);
      thread_->start();
      qAddPostRoutine(&KeyringThread::end);
    }
    return QMetaObject::invokeMethod(context_, std::move(work), Qt::QueuedConnection);
  }

  // From the keyring thread: what its jobs hang on. A job still waiting when the thread ends
  // (a keyring whose prompt nobody answers) is deleted with it instead of left behind.
  QObject* context() {
    const std::lock_guard lock(mutex_);
    return context_;
  }

  // From the keyring thread: runs `fn` on the application's thread, unless the application
  // ended meanwhile.
  void answer(std::function<void()> fn) {
    const std::lock_guard lock(mutex_);
    if (ended_) return;
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(fn), Qt::QueuedConnection);
  }

 private:
  static void end() {
    KeyringThread& keyring = instance();
    QThread* thread = nullptr;
    {
      const std::lock_guard lock(keyring.mutex_);
      keyring.ended_ = true;
      thread = keyring.thread_;
    }
    if (thread == nullptr) return;
    thread->quit();
    // A thread that does not come back in time is left to the end of the process.
    if (!thread->wait(2000)) return;
    // Taken only now: a job the thread was still building while it stopped hangs on it too.
    QObject* context = nullptr;
    {
      const std::lock_guard lock(keyring.mutex_);
      context = std::exchange(keyring.context_, nullptr);
      keyring.thread_ = nullptr;
    }
    delete context;
    delete thread;
  }

  std::mutex mutex_;
  QThread* thread_ = nullptr;
  QObject* context_ = nullptr;
  bool ended_ = false;
};

// What a finished job reports.
struct JobAnswer {
  QKeychain::Error error = QKeychain::NoError;
  QString text;          // a read's value
  bool noService = false;  // never started: nobody owns the Secret Service and nothing can start it
};

// One job on the keyring thread, waited for at most `limit` on the caller's `scheduler`.
// Nothing when the limit passed first; the job then ends unobserved and deletes itself.
// `make` builds the job on the keyring thread. The bus is asked after the Secret Service there
// too: connecting to it and the daemon's answers can block, and on the application's thread
// they held up the window (a start's first frame waited for the keyring). The limit runs from
// when the job goes to the Secret Service; a bus that does not answer ends the question
// with its own time-out.
QCoro::Task<std::optional<JobAnswer>> runJob(std::function<QKeychain::Job*()> make,
                                             async::Scheduler& scheduler,
                                             std::chrono::milliseconds limit, bool* started) {
  // Told at once when no bus can be there at all: nothing to ask, and no wait left behind.
  if (noSessionBusAtAll()) {
    *started = true;
    co_return JobAnswer{QKeychain::NoError, {}, true};
  }
  async::Completion<std::optional<JobAnswer>> ended;
  async::Completion<bool> reachable;
  *started = KeyringThread::instance().run([make = std::move(make), ended, reachable]() {
    const bool there = secretServiceReachable();
    KeyringThread::instance().answer([reachable, there]() mutable { (void)reachable.complete(there); });
    if (!there) return;
    QKeychain::Job* job = make();
    job->setParent(KeyringThread::instance().context());
    job->setAutoDelete(true);
    job->setInsecureFallback(false);
    // Some backends emit `finished` from inside start().
    QObject::connect(job, &QKeychain::Job::finished, job, [ended, job]() {
      JobAnswer answer{job->error(), {}};
      if (auto* read = qobject_cast<QKeychain::ReadPasswordJob*>(job)) {
        answer.text = read->textData();
      }
      KeyringThread::instance().answer([ended, answer]() mutable { (void)ended.complete(answer); });
    });
    job->start();
  });
  if (!*started) co_return std::nullopt;
  const bool there = co_await reachable;
  if (!there) co_return JobAnswer{QKeychain::NoError, {}, true};
  async::TimerHandle timer =
      scheduler.callAfter(limit, [ended]() mutable { (void)ended.complete(std::nullopt); });
  auto answer = co_await ended;
  co_return answer;
}

// Nobody owns the Secret Service's name and nothing can start it: a call would only wait out
// its time limit.
KeyValueStoreError missingService(const char* operation) {
  return KeyValueStoreError(KeyValueStoreError::Kind::unavailable,
                            std::string("Protected storage is not available: no Secret Service (") +
                                operation + ")",
                            true);
}

// The application is not running (yet, or any more): nothing could carry the answer back.
KeyValueStoreError noApplication(const char* operation) {
  return KeyValueStoreError(
      KeyValueStoreError::Kind::unavailable,
      std::string("Protected storage is not available outside the running application (") +
          operation + ")",
      true);
}

KeyValueStoreError timedOut(const char* operation) {
  return KeyValueStoreError(KeyValueStoreError::Kind::unavailable,
                            std::string("Protected storage did not answer (") + operation + ")", true);
}

QCoro::Task<std::optional<QString>> readNow(QString service, async::Scheduler* scheduler,
                                            std::chrono::milliseconds timeout, QString key) {
  KnownValues& known = KnownValues::instance();
  const std::uint64_t generation = known.current(service, key);
  QElapsedTimer took;
  took.start();
  bool started = false;
  auto running = runJob(
      [service, key]() {
        auto* job = new QKeychain::ReadPasswordJob(service);
        job->setKey(key);
        return job;
      },
      *scheduler, timeout, &started);
  const std::optional<JobAnswer> answer = co_await running;
  if (!started) throw noApplication("read");
  if (!answer) {
    qCDebug(lcStore) << "read" << key << "timed out";
    throw timedOut("read");
  }
  if (answer->noService) throw missingService("read");
  qCDebug(lcStore) << "read" << key << (answer->error == QKeychain::NoError ? "found" : "not found")
                   << took.elapsed() << "ms";
  if (answer->error == QKeychain::EntryNotFound) {
    known.settle(service, key, generation, std::nullopt);
    co_return std::nullopt;
  }
  if (answer->error != QKeychain::NoError) throw toError(answer->error, "read");
  known.settle(service, key, generation, answer->text);
  co_return answer->text;
}

// Completes `outcome` with what `reading` gives, failure included.
QCoro::Task<> readInto(QCoro::Task<std::optional<QString>> reading, BegunReads::Outcome outcome) {
  std::exception_ptr failure;
  std::optional<QString> value;
  try {
    auto read = co_await reading;
    value = std::move(read);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    outcome.fail(failure);
  } else {
    outcome.complete(std::move(value));
  }
}

}  // namespace

SecureKeyValueStore::SecureKeyValueStore(QString service, async::Scheduler* scheduler,
                                         std::chrono::milliseconds timeout)
    : service_(std::move(service)),
      scheduler_(scheduler != nullptr ? scheduler : &async::Scheduler::real()),
      timeout_(timeout) {}

QCoro::Task<std::optional<QString>> SecureKeyValueStore::read(QString key) {
  const std::uint64_t generation = KnownValues::instance().current(service_, key);
  std::optional<BegunReads::Outcome> begun = BegunReads::instance().take(service_, key, generation);
  if (begun) {
    qCDebug(lcStore) << "read" << key << "taken from a read begun ahead";
    auto value = co_await *begun;
    co_return value;
  }
  auto reading = readNow(service_, scheduler_, timeout_, key);
  auto value = co_await reading;
  co_return value;
}

void SecureKeyValueStore::readAhead(const QStringList& keys) {
  for (const QString& key : keys) {
    BegunReads::Outcome outcome;
    const std::uint64_t generation = KnownValues::instance().current(service_, key);
    if (!BegunReads::instance().add(service_, key, generation, outcome)) continue;
    async::detach(readInto(readNow(service_, scheduler_, timeout_, key), outcome));
  }
}

QCoro::Task<void> SecureKeyValueStore::write(QString key, QString value) {
  KnownValues& known = KnownValues::instance();
  if (known.holds(service_, key, value)) co_return;
  qCDebug(lcStore) << "write" << key;
  BegunReads::instance().drop(service_, key);
  const std::uint64_t generation = known.change(service_, key);
  // Nothing of the store is touched after the wait: it may be gone by then.
  const QString service = service_;
  // The backend replaces an existing entry in place, so a crash never leaves the key empty.
  bool started = false;
  auto running = runJob(
      [service, key, value]() {
        auto* job = new QKeychain::WritePasswordJob(service);
        job->setKey(key);
        job->setTextData(value);
        return job;
      },
      *scheduler_, timeout_, &started);
  const std::optional<JobAnswer> answer = co_await running;
  if (!started) throw noApplication("write");
  if (!answer) throw timedOut("write");
  if (answer->noService) throw missingService("write");
  if (answer->error != QKeychain::NoError) throw toError(answer->error, "write");
  known.settle(service, key, generation, value);
}

QCoro::Task<void> SecureKeyValueStore::remove(QString key) {
  qCDebug(lcStore) << "remove" << key;
  BegunReads::instance().drop(service_, key);
  KnownValues& known = KnownValues::instance();
  const std::uint64_t generation = known.change(service_, key);
  const QString service = service_;  // the store may be gone after the wait
  bool started = false;
  auto running = runJob(
      [service, key]() {
        auto* job = new QKeychain::DeletePasswordJob(service);
        job->setKey(key);
        return job;
      },
      *scheduler_, timeout_, &started);
  const std::optional<JobAnswer> answer = co_await running;
  if (!started) throw noApplication("remove");
  if (!answer) throw timedOut("remove");
  if (answer->noService) throw missingService("remove");
  if (answer->error != QKeychain::NoError && answer->error != QKeychain::EntryNotFound) {
    throw toError(answer->error, "remove");
  }
  known.settle(service, key, generation, std::nullopt);
}

}  // namespace kiv::messenger
