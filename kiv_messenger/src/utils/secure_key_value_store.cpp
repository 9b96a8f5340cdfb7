#include "utils/secure_key_value_store.h"

#include <qt6keychain/keychain.h>

#include <QCryptographicHash>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "async/completion.h"
#include "platform/secret_service.h"

namespace kiv::messenger {

namespace {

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

template <class JobT>
std::unique_ptr<JobT> makeJob(const QString& service, const QString& key) {
  auto job = std::make_unique<JobT>(service);
  job->setAutoDelete(false);
  job->setInsecureFallback(false);
  job->setKey(key);
  return job;
}

// Starts the job and waits for `finished` (which some backends emit from inside start()), at
// most `limit`. False when the limit passed first; the job then deletes itself if it ever ends.
QCoro::Task<bool> run(QKeychain::Job* job, async::Scheduler& scheduler,
                      std::chrono::milliseconds limit) {
  async::Completion<bool> ended;
  QObject::connect(job, &QKeychain::Job::finished, job,
                   [ended]() mutable { (void)ended.complete(true); });
  job->start();
  async::TimerHandle timer =
      scheduler.callAfter(limit, [ended]() mutable { (void)ended.complete(false); });
  const bool finished = co_await ended;
  if (!finished) {
    QObject::disconnect(job, &QKeychain::Job::finished, job, nullptr);
    job->setAutoDelete(true);
  }
  co_return finished;
}

// Nobody owns the Secret Service's name and nothing can start it: a call would only wait out
// its time limit.
KeyValueStoreError missingService(const char* operation) {
  return KeyValueStoreError(KeyValueStoreError::Kind::unavailable,
                            std::string("Protected storage is not available: no Secret Service (") +
                                operation + ")",
                            true);
}

KeyValueStoreError timedOut(const char* operation) {
  return KeyValueStoreError(KeyValueStoreError::Kind::unavailable,
                            std::string("Protected storage did not answer (") + operation + ")", true);
}

}  // namespace

SecureKeyValueStore::SecureKeyValueStore(QString service, async::Scheduler* scheduler,
                                         std::chrono::milliseconds timeout)
    : service_(std::move(service)),
      scheduler_(scheduler != nullptr ? scheduler : &async::Scheduler::real()),
      timeout_(timeout) {}

QCoro::Task<std::optional<QString>> SecureKeyValueStore::read(QString key) {
  if (!secretServiceReachable()) throw missingService("read");
  KnownValues& known = KnownValues::instance();
  const std::uint64_t generation = known.current(service_, key);
  auto job = makeJob<QKeychain::ReadPasswordJob>(service_, key);
  auto running = run(job.get(), *scheduler_, timeout_);
  const bool finished = co_await running;
  if (!finished) {
    (void)job.release();  // it deletes itself once it ends
    throw timedOut("read");
  }
  if (job->error() == QKeychain::EntryNotFound) {
    known.settle(service_, key, generation, std::nullopt);
    co_return std::nullopt;
  }
  if (job->error() != QKeychain::NoError) throw toError(job->error(), "read");
  QString value = job->textData();
  known.settle(service_, key, generation, value);
  co_return value;
}

QCoro::Task<void> SecureKeyValueStore::write(QString key, QString value) {
  if (!secretServiceReachable()) throw missingService("write");
  KnownValues& known = KnownValues::instance();
  if (known.holds(service_, key, value)) co_return;
  const std::uint64_t generation = known.change(service_, key);
  // The backend replaces an existing entry in place, so a crash never leaves the key empty.
  auto job = makeJob<QKeychain::WritePasswordJob>(service_, key);
  job->setTextData(value);
  auto running = run(job.get(), *scheduler_, timeout_);
  const bool finished = co_await running;
  if (!finished) {
    (void)job.release();
    throw timedOut("write");
  }
  if (job->error() != QKeychain::NoError) throw toError(job->error(), "write");
  known.settle(service_, key, generation, value);
}

QCoro::Task<void> SecureKeyValueStore::remove(QString key) {
  if (!secretServiceReachable()) throw missingService("remove");
  KnownValues& known = KnownValues::instance();
  const std::uint64_t generation = known.change(service_, key);
  auto job = makeJob<QKeychain::DeletePasswordJob>(service_, key);
  auto running = run(job.get(), *scheduler_, timeout_);
  const bool finished = co_await running;
  if (!finished) {
    (void)job.release();
    throw timedOut("remove");
  }
  if (job->error() != QKeychain::NoError && job->error() != QKeychain::EntryNotFound) {
    throw toError(job->error(), "remove");
  }
  known.settle(service_, key, generation, std::nullopt);
}

}  // namespace kiv::messenger
