#pragma once
// The messenger session kept across restarts in the protected key-value store. One stored
// session exists, whatever account it belongs to; its fingerprint tells the owner.
#include <memory>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>
#include <QString>

#include "protocol/messenger_auth_context.h"
#include "protocol/messenger_session.h"
#include "protocol/wire/json.h"
#include "utils/key_value_store.h"

namespace kiv::messenger {

// Lowercase hex SHA-256 of "tenant|product|provider|externalUserId" (an absent product key is
// the empty text). The access token and the device id take no part.
std::string authContextFingerprint(const proto::MessengerAuthContext& context);

struct StoredMessengerSession {
  std::string fingerprint;
  proto::MessengerSession session;
  proto::Timestamp storedAt;  // UTC

  // {"fingerprint": ..., "storedAt": ISO-8601 UTC, "session": the tagged session object}
  proto::Json toJson() const;
  // Throws (the codec's errors, or std::invalid_argument) when the value is not that form.
  static StoredMessengerSession fromJson(const proto::Json& json);
};

class AuthTokenStore {
 public:
  virtual ~AuthTokenStore() = default;
  virtual QCoro::Task<std::optional<StoredMessengerSession>> read() = 0;
  virtual QCoro::Task<void> write(StoredMessengerSession stored) = 0;
  virtual QCoro::Task<void> clear() = 0;
};

// Over the protected key-value store. Store failures are swallowed: a failed write leaves the
// in-memory copy, a failed or empty read gives what this process last wrote or read.
class SecureAuthTokenStore final : public AuthTokenStore {
 public:
  static constexpr const char* kKey = "kiv_messenger.session.v1";

  explicit SecureAuthTokenStore(std::shared_ptr<KeyValueStore> store);

  QCoro::Task<std::optional<StoredMessengerSession>> read() override;
  // Replaces the stored value in place: the previous session stays readable until the new one
  // is written, so an interrupted write never loses it.
  QCoro::Task<void> write(StoredMessengerSession stored) override;
  QCoro::Task<void> clear() override;

 private:
  struct State {
    std::shared_ptr<KeyValueStore> store;
    std::optional<StoredMessengerSession> cachedSession;
  };
  static QCoro::Task<std::optional<StoredMessengerSession>> readImpl(std::shared_ptr<State> st);
  static QCoro::Task<void> writeImpl(std::shared_ptr<State> st, StoredMessengerSession stored);
  static QCoro::Task<void> clearImpl(std::shared_ptr<State> st);

  std::shared_ptr<State> state_;
};

}  // namespace kiv::messenger
