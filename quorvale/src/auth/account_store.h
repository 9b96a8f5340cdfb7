#pragma once
// The roster of accounts signed in on this machine, kept in the protected key-value store, and
// which of them is active. Only the e-mail auth controller creates and calls it.
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <QList>
#include <QString>

#include <qcoro/qcorotask.h>

#include "async/scheduler.h"
#include "errors/error_reporter.h"
#include "protocol/wire/json.h"
#include "utils/key_value_store.h"

namespace quorvale {

// The protected store could not be read at start. Its text is the class name with the cause.
class SessionStorageUnavailableException : public std::runtime_error {
 public:
  explicit SessionStorageUnavailableException(std::exception_ptr cause);
  std::exception_ptr cause() const { return cause_; }

 private:
  std::exception_ptr cause_;
};

struct StoredAccount {
  QString email;
  QString sessionToken;
  QString accountId;
  bool verified = false;
  std::optional<QString> displayName;
  std::optional<QString> avatarUrl;

  // All six keys in order; absent values as null.
  kiv::proto::Json toJson() const;
  // Throws std::invalid_argument for any other shape than the one toJson writes.
  static StoredAccount fromJson(const kiv::proto::Json& json);
  // Given values replace, absent ones keep: a cached name or avatar cannot be cleared.
  StoredAccount copyWith(std::optional<QString> avatarUrl = std::nullopt,
                         std::optional<QString> displayName = std::nullopt,
                         std::optional<bool> verified = std::nullopt) const;

  bool operator==(const StoredAccount&) const = default;
};

size_t qHash(const StoredAccount& account, size_t seed = 0);

// Trimmed, then lower case.
QString normaliseEmail(const QString& email);

// How a failed write is reported: the error and a "phase" tag.
using AccountStorageReporter = std::function<void(std::exception_ptr, kiv::messenger::ErrorTags)>;

class AccountStore {
 public:
  static constexpr const char* kAccountsKey = "kiv_quorvale_accounts_v1";
  static constexpr const char* kActiveKey = "kiv_quorvale_active_account_v1";
  static constexpr const char* kDeviceMarkerKey = "kiv_quorvale_accounts_this_device_v1";
  // Where a roster value that is no JSON array is kept before the next write replaces it.
  static constexpr const char* kUnreadableRosterKey = "kiv_quorvale_accounts_v1_unreadable";

  // Reads back off after failed read k by k x 150 ms.
  static constexpr kiv::async::Duration kRetryStep{150};

  AccountStore(std::shared_ptr<kiv::messenger::KeyValueStore> storage,
               kiv::async::Scheduler* scheduler, AccountStorageReporter reporter);

  QList<StoredAccount> accounts() const;
  std::optional<StoredAccount> active() const;
  bool isEmpty() const;
  // Whether the device-marker step rewrote the roster during this run.
  bool migratedThisRun() const;

  // Raises SessionStorageUnavailableException when the store cannot be read.
  QCoro::Task<void> hydrate();
  // The normalised e-mail; the account becomes active.
  QCoro::Task<QString> addOrUpdate(StoredAccount account);
  // StateError when the e-mail is not in the roster.
  QCoro::Task<void> setActive(QString email);
  // The active e-mail after the removal.
  QCoro::Task<std::optional<QString>> remove(QString email);
  QCoro::Task<void> updateProfile(QString email, std::optional<QString> displayName = std::nullopt,
                                  std::optional<QString> avatarUrl = std::nullopt,
                                  std::optional<bool> verified = std::nullopt);

  // A failed rewrite of the controller's session envelope after the device-marker step.
  void reportCredentialStorageFailure(std::exception_ptr error);

  // One read with the retry schedule; the last error is raised after the third failure.
  static QCoro::Task<std::optional<QString>> readWithRetry(
      std::shared_ptr<kiv::messenger::KeyValueStore> storage, kiv::async::Scheduler* scheduler,
      QString key);

 private:
  struct State;
  // The device marker as read once: whether the read succeeded, and the value.
  struct MarkerRead {
    bool read = false;
    std::optional<QString> value;
  };
  static QCoro::Task<void> hydrateImpl(std::shared_ptr<State> st);
  static QCoro::Task<MarkerRead> readMarker(std::shared_ptr<kiv::messenger::KeyValueStore> storage);
  static QCoro::Task<void> migrateToThisDeviceIfNeeded(std::shared_ptr<State> st,
                                                      MarkerRead marker);
  static QCoro::Task<void> persist(std::shared_ptr<State> st, std::string phase);
  static QCoro::Task<QString> addOrUpdateImpl(std::shared_ptr<State> st, StoredAccount account);
  static QCoro::Task<void> setActiveImpl(std::shared_ptr<State> st, QString email);
  static QCoro::Task<std::optional<QString>> removeImpl(std::shared_ptr<State> st, QString email);
  static QCoro::Task<void> updateProfileImpl(std::shared_ptr<State> st, QString email,
                                             std::optional<QString> displayName,
                                             std::optional<QString> avatarUrl,
                                             std::optional<bool> verified);

  std::shared_ptr<State> state_;
};

}  // namespace quorvale
