#pragma once
// The application's one authority on who is signed in. It owns the account roster, makes every
// call of the server's emailAuth endpoint through its own unauthenticated client, keeps the
// active account's session envelope in the protected store, and is the messenger runtime's
// auth provider. Observers hear changed() once per change of state or roster.
//
//   EmailAuthController auth;                  // the protected store, the build's server
//   co_await auth.hydrate();                   // SessionStorageUnavailableException: no store
//   co_await auth.signIn(email, password);     // EmailAuthException, transport failures
//   runtime.init(&auth, ...);                  // getAuthContext() per session start
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include <QList>
#include <QObject>
#include <QString>

#include "async/scheduler.h"
#include "auth/account_store.h"
#include "auth/email_auth_operations.h"
#include "client/client.h"
#include "protocol/all.h"
#include "session/auth_token_provider.h"
#include "utils/key_value_store.h"

namespace quorvale {

struct EmailAuthUnknown {
  bool operator==(const EmailAuthUnknown&) const = default;
};
struct EmailAuthSignedOut {
  bool operator==(const EmailAuthSignedOut&) const = default;
};
struct EmailAuthSignedIn {
  QString sessionToken;
  QString accountId;
  QString email;  // normalised
  bool verified = false;
  bool operator==(const EmailAuthSignedIn&) const = default;
};
using EmailAuthState = std::variant<EmailAuthUnknown, EmailAuthSignedOut, EmailAuthSignedIn>;

// One roster entry as the shell and the settings see it: everything but the session token.
struct AccountSummary {
  QString email;
  QString accountId;
  bool verified = false;
  std::optional<QString> displayName;
  std::optional<QString> avatarUrl;
  bool operator==(const AccountSummary&) const = default;
};

struct EmailAuthControllerOptions {
  // The protected store (the system's, through QtKeychain, when null).
  std::shared_ptr<kiv::messenger::KeyValueStore> storage;
  // Timers: store retries and the client's time limits (the real scheduler when null).
  kiv::async::Scheduler* scheduler = nullptr;
  // Another server address than the build setting (tests).
  std::optional<QString> baseUrl;
  // Failed credential writes (the messenger runtime's reportError when empty).
  AccountStorageReporter reporter;
  // The device name's source (the machine's host name when empty).
  std::function<QString()> hostName;
  // "<version>+<build>" (the build's own when absent; an empty text reads as unreadable).
  std::optional<QString> appVersion;
};

class EmailAuthController final : public QObject,
                                  public kiv::messenger::AuthTokenProvider,
                                  public EmailAuthOperations {
  Q_OBJECT
 public:
  static constexpr const char* kEnvelopeKey = "kiv_quorvale_email_session_v1";
  static constexpr const char* kTenantKey = "kiv";
  static constexpr const char* kProductKey = "quorvale";

  explicit EmailAuthController(EmailAuthControllerOptions options = {}, QObject* parent = nullptr);
  ~EmailAuthController() override;

  const EmailAuthState& state() const { return state_; }
  bool isSignedIn() const;
  bool isVerified() const;
  std::optional<QString> signedInEmail() const override;
  // The roster in roster order, without session tokens.
  QList<AccountSummary> accounts() const;

  QCoro::Task<kiv::proto::MessengerAuthContext> getAuthContext() override;
  QCoro::Task<void> hydrate();
  QCoro::Task<void> signIn(QString email, QString password) override;
  QCoro::Task<void> signUp(std::optional<QString> displayName, QString email, QString password,
                           QString username) override;
  QCoro::Task<void> verifyEmail(QString code) override;
  QCoro::Task<void> resendVerification() override;
  QCoro::Task<void> refreshVerifiedStatus() override;
  QCoro::Task<bool> checkUsernameAvailable(QString username) override;
  QCoro::Task<void> requestPasswordReset(QString email) override;
  QCoro::Task<void> confirmPasswordReset(QString code, QString email,
                                         QString newPassword) override;
  QCoro::Task<void> changePassword(QString currentPassword, QString newPassword);
  QCoro::Task<void> deleteMyAccount(QString password);
  QCoro::Task<QList<kiv::proto::DeviceSessionInfo>> listMyDevices();
  QCoro::Task<bool> revokeDevice(std::int64_t sessionId);
  QCoro::Task<std::int64_t> signOutAllOtherDevices();
  QCoro::Task<void> signOut();
  // Whether the signed-in account was the one removed.
  QCoro::Task<bool> removeAccount(QString email);
  QCoro::Task<void> prepareSwitch(QString email);
  QCoro::Task<void> cacheActiveProfile(std::optional<QString> displayName,
                                       std::optional<QString> avatarUrl);
  // Never fails.
  QCoro::Task<void> backfillDeviceInfo();

 Q_SIGNALS:
  void changed();

 private:
  struct DeviceInfo {
    kiv::proto::DevicePlatform platform = kiv::proto::DevicePlatform::desktop;
    std::optional<std::string> deviceName;
    std::optional<std::string> appVersion;
  };

  std::shared_ptr<kiv::rpc::Client> preAuthClient();
  const EmailAuthSignedIn& requireSignedIn(const char* message) const;
  void ensureDeviceInfo();
  void setState(EmailAuthState state);
  void notify();
  void adoptFromStore(const StoredAccount& account);
  QCoro::Task<std::optional<StoredAccount>> readLegacyEnvelope();
  QCoro::Task<void> persistEnvelope(QString accountId, QString email, QString token, bool verified);
  QCoro::Task<void> persistAndAdopt(kiv::proto::MessengerAuthContext context, QString email);
  QCoro::Task<void> adoptActiveAfterRemoval();

  EmailAuthControllerOptions options_;
  QString apiBaseUrl_;
  std::shared_ptr<kiv::messenger::KeyValueStore> storage_;
  kiv::async::Scheduler* scheduler_;
  AccountStore store_;
  DeviceInfo deviceInfo_;
  bool deviceInfoResolved_ = false;
  std::shared_ptr<kiv::rpc::Client> preAuthClient_;
  EmailAuthState state_ = EmailAuthUnknown{};
};

}  // namespace quorvale
