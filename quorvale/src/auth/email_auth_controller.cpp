/*
 * Drives the sign-in state: it calls the server, records the result in the AccountStore and in a
 * separate session envelope, then sets state_ and emits changed(). Sign-in and sign-up meet in
 * persistAndAdopt; signing out ends in adoptActiveAfterRemoval, which moves on to the next stored
 * account. On sign-in, verification and switching, storage is written before state_, so a failed
 * write throws and leaves the state as it was. Coroutines that touch the controller after a
 * co_await hold a QPointer and stop when it is gone. hydrate() has to run first for accounts from
 * an earlier run to be found.
 */
#include "auth/email_auth_controller.h"

#include <QDateTime>
#include <QPointer>
#include <QSysInfo>

#include "async/errors.h"
#include "auth/auth_log.h"
#include "runtime/messenger_runtime.h"
#include "utils/secure_key_value_store.h"

#ifndef QV_APP_VERSION
// With neither macro set by the build, the version sent to the server is "0.0.0+".
#define QV_APP_VERSION "0.0.0"
#endif
#ifndef QV_APP_BUILD_NUMBER
#define QV_APP_BUILD_NUMBER ""
#endif

namespace quorvale {

using kiv::proto::Json;

namespace {

std::string str(const QString& s) {
  return s.toStdString();
}

QString qstr(const std::string& s) {
  return QString::fromStdString(s);
}

AccountStorageReporter runtimeReporter() {
  return [](std::exception_ptr error, kiv::messenger::ErrorTags tags) {
    // The runtime is looked up at the time of a report, so creating the controller does not need
    // it yet.
    kiv::messenger::MessengerRuntime::instance().reportError(std::move(error), tags);
  };
}

std::shared_ptr<kiv::messenger::KeyValueStore> storageOf(
    const EmailAuthControllerOptions& options) {
  // A given store wins. Whichever is chosen is shared by the envelope code here and by the
  // AccountStore, so both see the same entries.
  if (options.storage) return options.storage;
  return std::make_shared<kiv::messenger::SecureKeyValueStore>(QStringLiteral("quorvale"),
                                                               options.scheduler);
}

kiv::async::Scheduler* schedulerOf(const EmailAuthControllerOptions& options) {
  // Not owned: a scheduler passed in has to outlive the controller and its running reads.
  return options.scheduler != nullptr ? options.scheduler : &kiv::async::Scheduler::real();
}

}  // namespace

// Later members are built from options_, storage_ and scheduler_. C++ initialises members in the
// order the class declares them, so the declarations must keep this order.
EmailAuthController::EmailAuthController(EmailAuthControllerOptions options, QObject* parent)
    : QObject(parent),
      options_(std::move(options)),
      apiBaseUrl_(options_.baseUrl.value_or(kiv::rpc::Client::configuredBaseUrl())),
      storage_(storageOf(options_)),
      scheduler_(schedulerOf(options_)),
      store_(storage_, scheduler_, options_.reporter ? options_.reporter : runtimeReporter()) {}

EmailAuthController::~EmailAuthController() = default;

// ---- reading the state

bool EmailAuthController::isSignedIn() const {
  return std::holds_alternative<EmailAuthSignedIn>(state_);
}

bool EmailAuthController::isVerified() const {
  // Signed out and unknown both count as not verified.
  const auto* s = std::get_if<EmailAuthSignedIn>(&state_);
  return s != nullptr && s->verified;
}

std::optional<QString> EmailAuthController::signedInEmail() const {
  const auto* s = std::get_if<EmailAuthSignedIn>(&state_);
  if (s == nullptr) return std::nullopt;
  return s->email;
}

QList<AccountSummary> EmailAuthController::accounts() const {
  QList<AccountSummary> out;
  // The summaries leave out the session token, so it does not reach the users of this list.
  for (const StoredAccount& a : store_.accounts())
    out.append({a.email, a.accountId, a.verified, a.displayName, a.avatarUrl});
  return out;
}

// The reference points into state_ and is valid until the next setState. Callers that suspend
// before they are done with it take a copy.
const EmailAuthSignedIn& EmailAuthController::requireSignedIn(const char* message) const {
  const auto* s = std::get_if<EmailAuthSignedIn>(&state_);
  if (s == nullptr) throw kiv::async::StateError(message);
  return *s;
}

void EmailAuthController::setState(EmailAuthState state) {
  // Emits nothing by itself; callers follow with notify() once the whole step is done.
  state_ = std::move(state);
}

void EmailAuthController::notify() {
  Q_EMIT changed();
}

void EmailAuthController::adoptFromStore(const StoredAccount& a) {
  setState(EmailAuthSignedIn{a.sessionToken, a.accountId, a.email, a.verified});
}

std::shared_ptr<kiv::rpc::Client> EmailAuthController::preAuthClient() {
  // Built on first use and then shared. Callers hold their own shared_ptr in the coroutine frame,
  // so the client outlives a call even if the controller is destroyed meanwhile.
  if (!preAuthClient_) {
    kiv::rpc::ClientOptions options;
    options.baseUrl = options_.baseUrl;
    options.scheduler = options_.scheduler;
    preAuthClient_ = std::make_shared<kiv::rpc::Client>(options);
  }
  return preAuthClient_;
}

void EmailAuthController::ensureDeviceInfo() {
  // The details are gathered once; a host name changed later is not picked up by this controller.
  if (deviceInfoResolved_) return;
  deviceInfoResolved_ = true;
  deviceInfo_.platform = kiv::proto::DevicePlatform::desktop;
  const QString host =
      (options_.hostName ? options_.hostName() : QSysInfo::machineHostName()).trimmed();
  // An empty name stays unset, so the server gets no value instead of an empty one.
  if (!host.isEmpty()) deviceInfo_.deviceName = str(host);
  // Version 1.4.0 with build number 27 gives "1.4.0+27".
  const QString version =
      options_.appVersion.value_or(QStringLiteral(QV_APP_VERSION "+" QV_APP_BUILD_NUMBER));
  if (!version.isEmpty()) deviceInfo_.appVersion = str(version);
}

// ---- the auth provider

QCoro::Task<kiv::proto::MessengerAuthContext> EmailAuthController::getAuthContext() {
  // Nothing is awaited here, so the reference stays valid until its values are copied into the
  // context.
  const EmailAuthSignedIn& s = requireSignedIn(
      "EmailAuthController.getAuthContext called when signed out — auth gate likely bypassed.");
  kiv::proto::MessengerAuthContext ctx{.tenantExternalKey = kTenantKey,
                                       .productExternalKey = std::string(kProductKey),
                                       .identityProvider = kiv::proto::IdentityProvider::kiv,
                                       .externalUserId = str(s.accountId),
                                       .accessToken = str(s.sessionToken),
                                       .deviceId = std::nullopt};
  co_return ctx;
}

// ---- the envelope

QCoro::Task<std::optional<StoredAccount>> EmailAuthController::readLegacyEnvelope() {
  // Two outcomes are kept apart: a store that cannot be read throws, while a missing, empty or
  // malformed envelope returns nothing and counts as no earlier session.
  std::optional<QString> raw;
  std::exception_ptr failure;
  try {
    auto reading =
        AccountStore::readWithRetry(storage_, scheduler_, QString::fromLatin1(kEnvelopeKey));
    auto value = co_await reading;
    raw = std::move(value);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) throw SessionStorageUnavailableException(failure);
  if (!raw || raw->isEmpty()) co_return std::nullopt;
  const Json json = Json::parse(str(*raw), nullptr, false);
  auto textAt = [&json](const char* key) -> std::optional<QString> {
    auto it = json.find(key);
    if (it == json.end() || !it->is_string()) return std::nullopt;
    return qstr(it->get<std::string>());
  };
  if (!json.is_object()) co_return std::nullopt;
  auto email = textAt("email");
  auto token = textAt("token");
  auto accountId = textAt("accountId");
  // The three texts are required together, since a session without a token or an account id cannot
  // be used.
  if (!email || !token || !accountId) co_return std::nullopt;
  bool verified = false;
  if (auto it = json.find("verified"); it != json.end() && !it->is_null()) {
    // A flag of the wrong type rejects the whole envelope, as StoredAccount::fromJson does for a
    // roster record.
    if (!it->is_boolean()) co_return std::nullopt;
    verified = it->get<bool>();
  }
  // The address is passed on as read; addOrUpdate normalises it when hydrate imports the account.
  StoredAccount account{*email, *token, *accountId, verified, std::nullopt, std::nullopt};
  co_return account;
}

QCoro::Task<void> EmailAuthController::persistEnvelope(QString accountId, QString email,
                                                       QString token, bool verified) {
  QPointer<EmailAuthController> self(this);
  // The envelope describes one session and is replaced as a whole, while the roster keeps the
  // other accounts.
  Json envelope = Json::object();
  envelope["token"] = str(token);
  envelope["accountId"] = str(accountId);
  envelope["email"] = str(email);
  envelope["verified"] = verified;
  envelope["deviceId"] = nullptr;
  // UTC with milliseconds, taken from the scheduler's clock, so a scheduler supplied in the
  // options also determines this time.
  envelope["signedInAt"] =
      str(QDateTime::fromMSecsSinceEpoch(scheduler_->systemMillis(), Qt::UTC)
              .toString(Qt::ISODateWithMs));
  std::exception_ptr failure;
  try {
    auto writing = storage_->write(QString::fromLatin1(kEnvelopeKey),
                                   QString::fromStdString(envelope.dump()));
    co_await writing;
    if (!self) co_return;
    // Keeps the roster's flag in step with the envelope. When the flag is unchanged, as right
    // after persistAndAdopt has added the account, this causes no second write.
    auto updating = store_.updateProfile(email, std::nullopt, std::nullopt, verified);
    co_await updating;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    qCWarning(lcAuth).noquote() << "[EmailAuth] session envelope write failed for" << email << ":"
                                << errorTypeName(failure);
    // Logged here and thrown on; hydrate and refreshVerifiedStatus absorb it, while the other
    // callers let it end their step.
    std::rethrow_exception(failure);
  }
}

QCoro::Task<void> EmailAuthController::persistAndAdopt(kiv::proto::MessengerAuthContext context,
                                                       QString typedEmail) {
  QPointer<EmailAuthController> self(this);
  const QString email = normaliseEmail(typedEmail);
  // addOrUpdate replaces the whole record, so what is already known about a returning account is
  // carried over. Without this, a new sign-in would lose the cached name, avatar and confirmed
  // flag.
  bool verified = false;
  std::optional<QString> displayName;
  std::optional<QString> avatarUrl;
  for (const StoredAccount& a : store_.accounts()) {
    if (a.email != email) continue;
    verified = a.verified;
    displayName = a.displayName;
    avatarUrl = a.avatarUrl;
  }
  const QString token = qstr(context.accessToken);
  const QString accountId = qstr(context.externalUserId);
  // The roster comes first because persistEnvelope updates the account's entry there, and
  // updateProfile ignores an address it does not find.
  auto adding =
      store_.addOrUpdate(StoredAccount{email, token, accountId, verified, displayName, avatarUrl});
  co_await adding;
  if (!self) co_return;
  auto writing = persistEnvelope(accountId, email, token, verified);
  co_await writing;
  if (!self) co_return;
  setState(EmailAuthSignedIn{token, accountId, email, verified});
  qCInfo(lcAuth).noquote() << "[EmailAuth] signed in as" << email << "account" << accountId
                           << (verified ? "(e-mail confirmed)" : "(e-mail not confirmed on this device yet)");
  notify();
}

// ---- start

QCoro::Task<void> EmailAuthController::hydrate() {
  QPointer<EmailAuthController> self(this);
  // The two kinds of failure end differently: an unreadable store leaves the state unknown and
  // throws to the caller, while any other failure means signed out and is just logged.
  std::exception_ptr storageUnavailable;
  std::exception_ptr other;
  try {
    auto hydrating = store_.hydrate();
    co_await hydrating;
    if (!self) co_return;
    // The envelope is consulted when the roster is empty; stored accounts take precedence over it.
    if (store_.isEmpty()) {
      auto reading = readLegacyEnvelope();
      auto envelope = co_await reading;
      if (!self) co_return;
      if (envelope) {
        qCInfo(lcAuth).noquote() << "[EmailAuth] importing the stored session of"
                                 << envelope->email;
        // Adding also makes the account active, so store_.active() below finds it.
        auto adding = store_.addOrUpdate(*envelope);
        co_await adding;
        if (!self) co_return;
      }
    }
    if (auto active = store_.active()) {
      // Adopted before the envelope is rewritten, so a failure of that write still leaves the user
      // signed in.
      adoptFromStore(*active);
      if (store_.migratedThisRun()) {
        std::exception_ptr envelopeFailure;
        try {
          auto writing =
              persistEnvelope(active->accountId, active->email, active->sessionToken,
                              active->verified);
          co_await writing;
        } catch (...) {
          envelopeFailure = std::current_exception();
        }
        if (!self) co_return;
        // The roster already holds the session, so this failure is reported and the start goes on.
        if (envelopeFailure) store_.reportCredentialStorageFailure(envelopeFailure);
      }
    } else {
      setState(EmailAuthSignedOut{});
    }
  } catch (const SessionStorageUnavailableException&) {
    storageUnavailable = std::current_exception();
  } catch (...) {
    other = std::current_exception();
  }
  if (!self) co_return;
  if (storageUnavailable) {
    qCWarning(lcAuth).noquote() << "[EmailAuth] hydrate: the protected store is unavailable";
    // Not signed out: the accounts may still be in the store, they just could not be read now.
    // Listeners are told before the exception leaves.
    setState(EmailAuthUnknown{});
    notify();
    std::rethrow_exception(storageUnavailable);
  }
  if (other) {
    qCWarning(lcAuth).noquote() << "[EmailAuth] hydrate failed:" << errorTypeName(other);
    setState(EmailAuthSignedOut{});
  }
  // Comes before the server check, so the first screen does not wait for the network.
  notify();
  if (isSignedIn() && !isVerified()) {
    // Announces a change itself, so no second notify() is needed here.
    auto refreshing = refreshVerifiedStatus();
    co_await refreshing;
  }
}

// ---- sign-in and sign-up

QCoro::Task<void> EmailAuthController::signIn(QString email, QString password) {
  QPointer<EmailAuthController> self(this);
  // Has to run before the call, because deviceInfo_ is sent along with the credentials.
  ensureDeviceInfo();
  qCInfo(lcAuth).noquote() << "[EmailAuth] signing in" << normaliseEmail(email);
  auto client = preAuthClient();
  // The address goes to the server as typed; the normalised form serves the log and the store. A
  // refusal throws from the co_await, before anything is stored.
  auto calling = client->emailAuth.signIn(str(email), str(password), deviceInfo_.platform,
                                          deviceInfo_.deviceName, deviceInfo_.appVersion);
  auto context = co_await calling;
  if (!self) co_return;
  auto adopting = persistAndAdopt(std::move(context), email);
  co_await adopting;
  if (!self) co_return;
  // persistAndAdopt knows just the flag stored on this device, false for a new account, so the
  // server is asked for the current one.
  auto refreshing = refreshVerifiedStatus();
  co_await refreshing;
}

QCoro::Task<void> EmailAuthController::signUp(std::optional<QString> displayName, QString email,
                                              QString password, QString username) {
  QPointer<EmailAuthController> self(this);
  ensureDeviceInfo();
  qCInfo(lcAuth).noquote() << "[EmailAuth] signing up" << normaliseEmail(email);
  auto client = preAuthClient();
  // An absent name is passed on as absent, not as an empty text.
  std::optional<std::string> name;
  if (displayName) name = str(*displayName);
  auto calling =
      client->emailAuth.signUp(str(email), str(password), str(username), name,
                               deviceInfo_.platform, deviceInfo_.deviceName, deviceInfo_.appVersion);
  auto context = co_await calling;
  if (!self) co_return;
  // Unlike signIn, no status check follows: a new account starts unconfirmed and changes through
  // verifyEmail or a later check.
  auto adopting = persistAndAdopt(std::move(context), email);
  co_await adopting;
}

// ---- verification

QCoro::Task<void> EmailAuthController::verifyEmail(QString code) {
  QPointer<EmailAuthController> self(this);
  // A copy, because state_ may be replaced while the server answers.
  const EmailAuthSignedIn s = requireSignedIn("verifyEmail called when signed out");
  auto client = preAuthClient();
  auto calling = client->emailAuth.verifyEmail(str(s.sessionToken), str(code));
  // The returned context is not used: the token stays the one from sign-in or sign-up.
  auto ignored = co_await calling;
  (void)ignored;
  // Only for the account that was verified: a switch or sign-out meanwhile keeps its own.
  auto stillThatAccount = [&] {
    const auto* now = std::get_if<EmailAuthSignedIn>(&state_);
    // The token identifies the session, so signing in again to the same address also counts as a
    // different one.
    return now != nullptr && now->sessionToken == s.sessionToken;
  };
  // self is tested first because the lambda reads state_ through this, which must still exist.
  if (!self || !stillThatAccount()) co_return;
  // Writes the confirmed flag to the envelope and, through updateProfile, to the roster.
  auto writing = persistEnvelope(s.accountId, s.email, s.sessionToken, true);
  co_await writing;
  // Asked again because the user may have switched accounts during the storage write.
  if (!self || !stillThatAccount()) co_return;
  setState(EmailAuthSignedIn{s.sessionToken, s.accountId, s.email, true});
  qCInfo(lcAuth).noquote() << "[EmailAuth] e-mail confirmed for" << s.email;
  notify();
}

QCoro::Task<void> EmailAuthController::resendVerification() {
  QPointer<EmailAuthController> self(this);
  const EmailAuthSignedIn s = requireSignedIn("resendVerification called when signed out");
  auto client = preAuthClient();
  // Both outcomes are noted in the handlers and acted on below, since a catch block allows no
  // co_await.
  std::exception_ptr failure;
  bool alreadyVerified = false;
  try {
    auto calling = client->emailAuth.resendVerification(str(s.sessionToken));
    co_await calling;
  } catch (const kiv::proto::EmailAuthException& e) {
    // This refusal means the goal is already reached, so it does not become an error; the refresh
    // below brings the local flag up to date.
    if (e.reason == "already_verified") {
      alreadyVerified = true;
    } else {
      failure = std::current_exception();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(failure);
  if (!self) co_return;
  if (alreadyVerified) {
    qCInfo(lcAuth).noquote() << "[EmailAuth] resend: already verified";
    auto refreshing = refreshVerifiedStatus();
    co_await refreshing;
  }
}

QCoro::Task<void> EmailAuthController::refreshVerifiedStatus() {
  QPointer<EmailAuthController> self(this);
  const auto* current = std::get_if<EmailAuthSignedIn>(&state_);
  if (current == nullptr) co_return;
  // current points into state_, so its values are copied before the first suspension.
  const EmailAuthSignedIn s = *current;
  try {
    auto client = preAuthClient();
    auto asking = client->emailAuth.getAccountVerifiedStatus(str(s.sessionToken));
    // The answer can just raise the flag: false leaves the local state alone, so an account
    // confirmed here does not fall back.
    const bool verified = co_await asking;
    if (!self) co_return;
    const auto* now = std::get_if<EmailAuthSignedIn>(&state_);
    // Only for the account that was asked about, and only a change.
    if (!verified || now == nullptr || now->sessionToken != s.sessionToken || now->verified)
      co_return;
    auto writing = persistEnvelope(s.accountId, s.email, s.sessionToken, true);
    co_await writing;
    if (!self) co_return;
    // The keyring answers later: another check may have confirmed it meanwhile, or the user
    // switched accounts, whose state stays as it is.
    now = std::get_if<EmailAuthSignedIn>(&state_);
    if (now == nullptr || now->sessionToken != s.sessionToken || now->verified) co_return;
    setState(EmailAuthSignedIn{s.sessionToken, s.accountId, s.email, true});
    qCInfo(lcAuth).noquote() << "[EmailAuth] the server reports" << s.email << "verified";
    notify();
  } catch (...) {
    // Failures end here, so signIn and hydrate succeed even when this check does not; the flag
    // keeps its old value.
    qCInfo(lcAuth).noquote() << "[EmailAuth] verified-status check failed:"
                             << errorTypeName(std::current_exception());
  }
}

// ---- calls without a signed-in account

QCoro::Task<bool> EmailAuthController::checkUsernameAvailable(QString username) {
  // Needs no session and touches no member after the co_await, hence no QPointer; the same holds
  // for the two password reset calls below.
  auto client = preAuthClient();
  auto calling = client->emailAuth.checkUsernameAvailable(str(username));
  const bool available = co_await calling;
  co_return available;
}

QCoro::Task<void> EmailAuthController::requestPasswordReset(QString email) {
  auto client = preAuthClient();
  auto calling = client->emailAuth.requestPasswordReset(str(email));
  co_await calling;
}

QCoro::Task<void> EmailAuthController::confirmPasswordReset(QString code, QString email,
                                                            QString newPassword) {
  auto client = preAuthClient();
  // The server call takes the address before the code, the reverse of this method's order. All
  // three are texts, so the compiler would not catch a swap.
  auto calling = client->emailAuth.confirmPasswordReset(str(email), str(code), str(newPassword));
  co_await calling;
}

// ---- the signed-in account

QCoro::Task<void> EmailAuthController::changePassword(QString currentPassword,
                                                      QString newPassword) {
  // Stored data stays as it is: the session token held here is not replaced after the change.
  const EmailAuthSignedIn s = requireSignedIn("changePassword called when signed out");
  auto client = preAuthClient();
  auto calling =
      client->emailAuth.changePassword(str(s.sessionToken), str(currentPassword), str(newPassword));
  co_await calling;
}

QCoro::Task<void> EmailAuthController::deleteMyAccount(QString password) {
  QPointer<EmailAuthController> self(this);
  const EmailAuthSignedIn s = requireSignedIn("deleteMyAccount called when signed out");
  auto client = preAuthClient();
  auto calling = client->emailAuth.deleteMyAccount(str(s.sessionToken), str(password));
  // A refusal throws here, so the local account is kept when the server did not delete it.
  co_await calling;
  if (!self) co_return;
  // signOut calls the server again with the deleted account's token; a failure of that call is
  // ignored there, and the local removal goes on.
  auto signingOut = signOut();
  co_await signingOut;
}

QCoro::Task<QList<kiv::proto::DeviceSessionInfo>> EmailAuthController::listMyDevices() {
  const EmailAuthSignedIn s = requireSignedIn("listMyDevices called when signed out");
  auto client = preAuthClient();
  auto calling = client->emailAuth.listMyDevices(str(s.sessionToken));
  auto devices = co_await calling;
  // Copied into a QList, the container the callers of this class get their lists in.
  QList<kiv::proto::DeviceSessionInfo> out(devices.begin(), devices.end());
  co_return out;
}

QCoro::Task<bool> EmailAuthController::revokeDevice(std::int64_t sessionId) {
  // The copied token stays in use even if the user switches accounts during the call; the same
  // holds for signOutAllOtherDevices.
  const EmailAuthSignedIn s = requireSignedIn("revokeDevice called when signed out");
  auto client = preAuthClient();
  auto calling = client->emailAuth.revokeDevice(str(s.sessionToken), sessionId);
  const bool revoked = co_await calling;
  co_return revoked;
}

QCoro::Task<std::int64_t> EmailAuthController::signOutAllOtherDevices() {
  const EmailAuthSignedIn s = requireSignedIn("signOutAllOtherDevices called when signed out");
  auto client = preAuthClient();
  auto calling = client->emailAuth.signOutAllOtherDevices(str(s.sessionToken));
  const std::int64_t ended = co_await calling;
  co_return ended;
}

// ---- sign-out, removal, switching

QCoro::Task<void> EmailAuthController::adoptActiveAfterRemoval() {
  QPointer<EmailAuthController> self(this);
  // Expects the account to be gone from store_ already, which then names the next active one. Does
  // not notify; signOut does that afterwards.
  if (auto next = store_.active()) {
    auto writing = persistEnvelope(next->accountId, next->email, next->sessionToken, next->verified);
    co_await writing;
    if (!self) co_return;
    adoptFromStore(*next);
  } else {
    // An envelope left behind would be imported again by hydrate at the next start, as the roster
    // is empty, and would undo the sign-out.
    auto removing = storage_->remove(QString::fromLatin1(kEnvelopeKey));
    co_await removing;
    if (!self) co_return;
    setState(EmailAuthSignedOut{});
  }
}

QCoro::Task<void> EmailAuthController::signOut() {
  QPointer<EmailAuthController> self(this);
  // When nobody is signed in, this part is skipped but the step below still brings envelope and
  // state in line with the store.
  if (const auto* current = std::get_if<EmailAuthSignedIn>(&state_)) {
    const EmailAuthSignedIn s = *current;
    // The server's answer never blocks the local sign-out.
    try {
      auto client = preAuthClient();
      auto calling = client->emailAuth.signOut(str(s.sessionToken));
      co_await calling;
    } catch (...) {
      qCInfo(lcAuth).noquote() << "[EmailAuth] server sign-out failed (ignored):"
                               << errorTypeName(std::current_exception());
    }
    if (!self) co_return;
    // Other stored accounts stay. With a and b stored and a active, signing out of a ends with b
    // signed in, so isSignedIn() may still be true afterwards.
    auto removing = store_.remove(s.email);
    co_await removing;
    if (!self) co_return;
    qCInfo(lcAuth).noquote() << "[EmailAuth] signed out of" << s.email;
  }
  auto adopting = adoptActiveAfterRemoval();
  co_await adopting;
  if (!self) co_return;
  notify();
}

QCoro::Task<bool> EmailAuthController::removeAccount(QString email) {
  QPointer<EmailAuthController> self(this);
  const QString e = normaliseEmail(email);
  // True tells the caller that the active account was the one removed; the paths below return
  // false and leave state_ untouched.
  if (signedInEmail() == e) {
    auto signingOut = signOut();
    co_await signingOut;
    co_return true;
  }
  // An inactive account has its own token in the roster, which is needed to end its session on the
  // server. An unknown address yields none and skips that call.
  std::optional<QString> token;
  for (const StoredAccount& a : store_.accounts()) {
    if (a.email == e) token = a.sessionToken;
  }
  if (token) {
    try {
      auto client = preAuthClient();
      auto calling = client->emailAuth.signOut(str(*token));
      co_await calling;
    } catch (...) {
      qCInfo(lcAuth).noquote() << "[EmailAuth] server sign-out of" << e << "failed (ignored):"
                               << errorTypeName(std::current_exception());
    }
    if (!self) co_return false;
  }
  auto removing = store_.remove(e);
  co_await removing;
  if (!self) co_return false;
  // state_ is unchanged, but accounts() now returns a different list.
  notify();
  co_return false;
}

QCoro::Task<void> EmailAuthController::prepareSwitch(QString email) {
  QPointer<EmailAuthController> self(this);
  // An address that is not in the roster throws StateError here, before the envelope or state_ is
  // touched.
  auto activating = store_.setActive(email);
  co_await activating;
  if (!self) co_return;
  auto active = store_.active();
  // The roster can change while the write is pending, so the active account is looked up afresh
  // and may be missing.
  if (!active) throw kiv::async::StateError("prepareSwitch: roster empty after setActive");
  // The envelope is written before the new account is adopted, so a failure here throws without
  // announcing a switch.
  auto writing =
      persistEnvelope(active->accountId, active->email, active->sessionToken, active->verified);
  co_await writing;
  if (!self) co_return;
  adoptFromStore(*active);
  qCInfo(lcAuth).noquote() << "[EmailAuth] switched to" << active->email;
  notify();
}

QCoro::Task<void> EmailAuthController::cacheActiveProfile(std::optional<QString> displayName,
                                                          std::optional<QString> avatarUrl) {
  QPointer<EmailAuthController> self(this);
  const auto email = signedInEmail();
  if (!email) co_return;
  // Absent values keep what is cached, and the confirmed flag is left alone. changed() is emitted
  // below even when nothing differed.
  auto updating = store_.updateProfile(*email, displayName, avatarUrl, std::nullopt);
  co_await updating;
  if (!self) co_return;
  notify();
}

QCoro::Task<void> EmailAuthController::backfillDeviceInfo() {
  const auto* current = std::get_if<EmailAuthSignedIn>(&state_);
  if (current == nullptr) co_return;
  // Copied because current points into state_. After the co_await no member is used, so no
  // QPointer is needed.
  const QString token = current->sessionToken;
  ensureDeviceInfo();
  try {
    auto client = preAuthClient();
    auto calling = client->emailAuth.updateMyDeviceInfo(str(token), deviceInfo_.platform,
                                                        deviceInfo_.deviceName,
                                                        deviceInfo_.appVersion);
    // The result is not needed, and a failure is logged and dropped, so callers can await this
    // without handling errors from the call.
    auto ignored = co_await calling;
    (void)ignored;
  } catch (...) {
    qCInfo(lcAuth).noquote() << "[EmailAuth] device information update failed (ignored):"
                             << errorTypeName(std::current_exception());
  }
}

}  // namespace quorvale
