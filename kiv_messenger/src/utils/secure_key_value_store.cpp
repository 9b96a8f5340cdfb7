#include "utils/secure_key_value_store.h"

#include <qt6keychain/keychain.h>

#include <memory>
#include <qcoro/qcorosignal.h>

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

// Starts the job and waits for `finished`, which some backends emit from inside start().
QCoro::Task<void> run(QKeychain::Job* job) {
  auto done = std::make_shared<bool>(false);
  QObject::connect(job, &QKeychain::Job::finished, job, [done] { *done = true; });
  job->start();
  if (!*done) co_await qCoro(job, &QKeychain::Job::finished);
}

}  // namespace

SecureKeyValueStore::SecureKeyValueStore(QString service) : service_(std::move(service)) {}

QCoro::Task<std::optional<QString>> SecureKeyValueStore::read(QString key) {
  auto job = makeJob<QKeychain::ReadPasswordJob>(service_, key);
  co_await run(job.get());
  if (job->error() == QKeychain::EntryNotFound) co_return std::nullopt;
  if (job->error() != QKeychain::NoError) throw toError(job->error(), "read");
  co_return job->textData();
}

QCoro::Task<void> SecureKeyValueStore::write(QString key, QString value) {
  // The backend replaces an existing entry in place, so a crash never leaves the key empty.
  auto job = makeJob<QKeychain::WritePasswordJob>(service_, key);
  job->setTextData(value);
  co_await run(job.get());
  if (job->error() != QKeychain::NoError) throw toError(job->error(), "write");
}

QCoro::Task<void> SecureKeyValueStore::remove(QString key) {
  auto job = makeJob<QKeychain::DeletePasswordJob>(service_, key);
  co_await run(job.get());
  if (job->error() != QKeychain::NoError && job->error() != QKeychain::EntryNotFound) {
    throw toError(job->error(), "remove");
  }
}

}  // namespace kiv::messenger
