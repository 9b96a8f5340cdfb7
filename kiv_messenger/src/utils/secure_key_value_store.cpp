#include "utils/secure_key_value_store.h"

#include <qt6keychain/keychain.h>

#include <memory>
#include "async/completion.h"
#include "platform/secret_service.h"

namespace kiv::messenger {

namespace {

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
  auto job = makeJob<QKeychain::ReadPasswordJob>(service_, key);
  auto running = run(job.get(), *scheduler_, timeout_);
  const bool finished = co_await running;
  if (!finished) {
    (void)job.release();  // it deletes itself once it ends
    throw timedOut("read");
  }
  if (job->error() == QKeychain::EntryNotFound) co_return std::nullopt;
  if (job->error() != QKeychain::NoError) throw toError(job->error(), "read");
  co_return job->textData();
}

QCoro::Task<void> SecureKeyValueStore::write(QString key, QString value) {
  if (!secretServiceReachable()) throw missingService("write");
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
}

QCoro::Task<void> SecureKeyValueStore::remove(QString key) {
  if (!secretServiceReachable()) throw missingService("remove");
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
}

}  // namespace kiv::messenger
