#pragma once
// The root of the application: who is signed in decides what the window shows. The state owns
// the phase, starts, switches and ends the messenger session of the signed-in account, parks
// links and notification taps until the ready phase, and replays them once after its first
// frame. AppRootView shows it; everything else reaches the program through the seams below.
//
//   QuorvaleAppState state(auth, themes, {.runtime = ..., .scheduler = ...});
//   state.start();                      // bootstrap: restore the look and the stored account
//   connect(&state, &QuorvaleAppState::phaseChanged, view, ...);
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include "contacts/people_links.h"
#include "async/completion.h"
#include "async/scheduler.h"
#include "async/stream.h"
#include "errors/error_reporter.h"
#include "protocol/all.h"
#include "l10n/quorvale_l10n.h"
#include "root/links.h"
#include "runtime/messenger_calls_feature.h"
#include "runtime/runtime_types.h"
#include "session/auth_token_provider.h"
#include "session/messenger_session_state.h"
#include "theme/kiv_messenger_theme.h"
#include "widgets/navigator.h"

namespace kiv::messenger {
class MessengerRuntime;
class ThemeController;
}  // namespace kiv::messenger

namespace quorvale {

class EmailAuthController;
class LocaleController;

enum class AppPhase { bootstrap, unauthenticated, verifying, error, ready };
enum class AddAccountRoute { verifyEmail, switchToNew, stayOnLogin };

AddAccountRoute addAccountRoute(const QString& email, bool verified,
                                const std::optional<QString>& sessionAccount);

// What the root uses of the messenger runtime of one session.
class SessionRuntime {
 public:
  virtual ~SessionRuntime() = default;
  virtual QCoro::Task<> init(std::shared_ptr<kiv::messenger::AuthTokenProvider> auth,
                             std::shared_ptr<kiv::messenger::MessengerCallsFeature> calls,
                             kiv::messenger::KivMessengerLocale locale,
                             kiv::messenger::KivMessengerThemePtr theme) = 0;
  virtual QCoro::Task<> dispose() = 0;
  virtual bool isInitialized() const = 0;
  virtual void setAttachmentCacheLimitBytes(std::int64_t bytes) = 0;
  virtual void updateLocale(kiv::messenger::KivMessengerLocale locale) = 0;
  virtual void updateTheme(kiv::messenger::KivMessengerThemePtr theme) = 0;
  // Survives dispose and init.
  virtual kiv::async::Subscription listenSessionState(
      std::function<void(kiv::messenger::MessengerSessionState)> fn) = 0;
  // The current session's event stream (nothing without a session).
  virtual kiv::async::Subscription listenEvents(
      std::function<void(const kiv::proto::MessengerEvent&)> fn) = 0;
  virtual std::optional<kiv::proto::MessengerSession> sessionOrNull() const = 0;
  // The first 50 rooms; a list fetched within the last second serves (one request per burst).
  virtual QCoro::Task<std::vector<kiv::proto::RoomSummary>> listRooms() = 0;
  virtual QCoro::Task<std::optional<QString>> myUiLocale() = 0;
  virtual QCoro::Task<std::int64_t> createDirect(std::int64_t peerMessengerUserId) = 0;
};

// The process-wide runtime behind SessionRuntime.
std::shared_ptr<SessionRuntime> messengerRuntimeSession(kiv::messenger::MessengerRuntime& runtime);

// Invite and account links, as the people features parse them.
using InviteLink = kiv::messenger::InviteLink;
using IdentityLinkRequest = kiv::messenger::IdentityLinkRequest;

// The desktop notifications: what the root hands them per session.
class DesktopNotificationsSeam : public RoomNotificationCanceller {
 public:
  virtual void attachStream(SessionRuntime& runtime) { (void)runtime; }
  virtual void setRoomOpenAction(
      std::function<void(std::int64_t roomId, std::optional<QString> eventId)> action) {
    (void)action;
  }
  QCoro::Task<> cancelRoom(std::int64_t roomId) override;
  // Desktop notifications snoozed: the in-app banners stay away as well.
  virtual bool isSnoozed() const { return false; }
  // No account is signed in any more: stop following the stream, close what is open.
  virtual void signedOut() {}
};

// The screens that later features provide.
class RootScreens {
 public:
  virtual ~RootScreens() = default;
  // Pushes the room's chat (skipped when that room's route is already on top and skipIfOnTop).
  virtual void openChatRoom(kiv::messenger::Navigator& navigator, std::int64_t roomId,
                            std::optional<QString> initialTargetEventId, bool skipIfOnTop);
  virtual void openThreadRoute(kiv::messenger::Navigator& navigator, std::int64_t roomId,
                               QString threadRootEventId);
  // Deal screens come with the CRM; nothing until then.
  virtual void openDeal(kiv::messenger::Navigator& navigator, std::int64_t dealId);
  virtual void showPendingAnnouncements(kiv::messenger::Navigator& navigator) { (void)navigator; }
  // Confirms an account link; false is no.
  virtual QCoro::Task<bool> confirmIdentityLink(QString title, QString text, QString cancel,
                                                QString confirm);
  virtual void showSnackBar(const QString& text) { (void)text; }
};

// Route names of the rooms' placeholder pages.
QString chatRouteName(std::int64_t roomId);
QString threadRouteName(std::int64_t roomId, const QString& rootEventId);

struct IdentityLinkPreview {
  QString productDisplayName;
  std::optional<QString> externalDisplayName;
  bool alreadyLinkedToMe = false;
};

struct QuorvaleAppSeams {
  std::shared_ptr<SessionRuntime> runtime;  // required
  kiv::async::Scheduler* scheduler = nullptr;  // real when null
  LocaleController* locale = nullptr;
  // Reports with tags ("phase": "boot", "boot.sessionRead", "contactSync").
  std::function<void(std::exception_ptr, kiv::messenger::ErrorTags)> report;
  // A fresh calls feature per session; none until calls exist.
  std::function<std::shared_ptr<kiv::messenger::MessengerCallsFeature>()> newCallsFeature;
  std::shared_ptr<DesktopNotificationsSeam> notifications;
  std::shared_ptr<RootScreens> screens;
  // The other bootstrap hydrations (theme, glass gate, cache settings, quick replies), run
  // together with the accounts'; each may fail.
  std::vector<std::function<QCoro::Task<>()>> hydrations;
  // Once all of them are done (the quick replies reach the native side).
  std::function<QCoro::Task<>()> afterHydrations;
  // The cache setting's limit, handed to each new session.
  std::function<std::int64_t()> attachmentCacheLimit;
  // The automatic update check, started as a session start's last step (once per process).
  std::function<void()> bootstrapUpdates;
  // Link parsers and the trust-token redemption of the people features.
  std::function<std::optional<InviteLink>(const QUrl&)> parseInvite;
  std::function<std::optional<IdentityLinkRequest>(const QUrl&)> parseIdentityLink;
  std::function<QCoro::Task<std::optional<std::int64_t>>(QString)> redeemTrustToken;
  std::function<QCoro::Task<IdentityLinkPreview>(QString)> previewIdentityLink;
  std::function<QCoro::Task<>(QString)> confirmIdentityLink;
  // Cross-account contact sync: the ids added (switched off: none).
  std::function<QCoro::Task<std::vector<std::int64_t>>(QString email)> syncContacts;
  std::function<QCoro::Task<>(QString email)> forgetContacts;
  // The connectivity probe (GET of the server's base URL); never fails.
  std::function<void()> probe;
  // The theme bundle for a session start.
  std::function<kiv::messenger::KivMessengerThemePtr()> bundle;
  // Runs work after the next frame is drawn (default: the next turn of the event loop).
  std::function<void(std::function<void()>)> afterNextFrame;
  // The launch link.
  std::optional<QUrl> launchLink;
  // The session start's limit.
  std::chrono::milliseconds initLimit{20'000};
};

class QuorvaleAppState : public QObject {
  Q_OBJECT
 public:
  QuorvaleAppState(EmailAuthController* auth, QuorvaleAppSeams seams, QObject* parent = nullptr);
  ~QuorvaleAppState() override;

  // Listens to the auth controller, takes the launch link, runs the bootstrap.
  void start();

  AppPhase phase() const { return phase_; }
  std::exception_ptr bootError() const { return bootError_; }
  bool retryBootstraps() const { return retryBootstraps_; }
  bool showSignUp() const { return showSignUp_; }
  bool showPasswordReset() const { return showPasswordReset_; }
  std::optional<QString> rememberedEmail() const { return rememberedEmail_; }
  bool startInFlight() const { return startInFlight_; }
  std::optional<QString> sessionAccount() const { return sessionAccount_; }
  bool switching() const { return switching_; }
  bool addingAccount() const { return addingAccount_; }
  EmailAuthController* auth() const { return auth_; }
  RoomNotificationDismisser& dismisser() { return *dismisser_; }
  const std::optional<InviteLink>& pendingInvite() const { return pendingInvite_; }
  const std::optional<TapData>& pendingTap() const { return pendingTap_; }
  int rebuilds() const { return rebuilds_; }

  // The navigator of the ready phase (the view sets it).
  void setNavigator(kiv::messenger::Navigator* navigator);
  kiv::messenger::Navigator* navigator() const { return navigator_; }

  static QCoro::Task<> runBootstrap(QPointer<QuorvaleAppState> self);
  void retryBootstrap();
  QCoro::Task<> retryInit();
  void retry();
  void routeFromAuthState();
  void startAddAccount();
  void cancelAddAccount();
  void rememberDraftEmail(const QString& text);
  void setShowSignUp(bool on, const QString& email);
  void setShowPasswordReset(bool on, const QString& email);
  // After a successful reset: the sign-in screen with that e-mail.
  void passwordResetDone(const QString& email);

  static QCoro::Task<> initSdkAndProceed(QPointer<QuorvaleAppState> self);
  // Fails with what failed; the root is then back on a session start of the account still
  // signed in (or on the sign-in screen), never on the old session's shell.
  static QCoro::Task<> switchAccount(QPointer<QuorvaleAppState> self, QString email,
                                     bool alreadyActive);
  // The shell's account list: a failure is reported and shown as a snack bar.
  static QCoro::Task<> switchAccountFromShell(QPointer<QuorvaleAppState> self, QString email);
  static QCoro::Task<> removeAccount(QPointer<QuorvaleAppState> self, QString email);
  static QCoro::Task<std::vector<std::int64_t>> syncContactsAcrossAccounts(
      QPointer<QuorvaleAppState> self);
  static QCoro::Task<> onSessionExpired(QPointer<QuorvaleAppState> self);

  // A link from outside (the command line, or the running program's link source).
  void handleInviteUri(const QUrl& uri);
  void handleNotificationTapData(const TapData& data);
  static QCoro::Task<> processInvite(QPointer<QuorvaleAppState> self, InviteLink link);
  static QCoro::Task<> processIdentityLink(QPointer<QuorvaleAppState> self,
                                           IdentityLinkRequest request);
  // On return to the foreground, in the ready phase only.
  static QCoro::Task<> reconcileRoomNotifications(QPointer<QuorvaleAppState> self);
  void onApplicationStateChanged(Qt::ApplicationState state);

  static QString identityLinkReasonText(const QString& reason, const QString& product,
                                        const QuorvaleL10n& strings);

 Q_SIGNALS:
  // One per rebuild of the phase view (phase or a view field changed).
  void rebuilt();
  void phaseChanged(quorvale::AppPhase phase);
  void switchingChanged(bool switching);

 private:
  static QCoro::Task<> runSessionStart(QPointer<QuorvaleAppState> self);
  static QCoro::Task<> switchFromRouting(QPointer<QuorvaleAppState> self, QString email);
  void setPhase(AppPhase phase);
  // The error phase with this failure; Retry runs the bootstrap or the session start.
  void showError(std::exception_ptr error, bool retryBootstraps);
  void rebuild();
  void listenToSessionState();
  void afterFirstFrame();
  std::shared_ptr<const QuorvaleL10n> strings() const;
  void report(std::exception_ptr error, const char* phase);

  EmailAuthController* auth_;
  QuorvaleAppSeams seams_;
  kiv::async::Scheduler* scheduler_;
  AppPhase phase_ = AppPhase::bootstrap;
  std::exception_ptr bootError_;
  bool retryBootstraps_ = false;
  bool showSignUp_ = false;
  bool showPasswordReset_ = false;
  std::optional<QString> rememberedEmail_;
  bool startInFlight_ = false;
  // Completed when the start in flight ends, whichever way.
  kiv::async::Completion<void> startEnded_;
  std::optional<QString> sessionAccount_;
  bool switching_ = false;
  bool addingAccount_ = false;
  QPointer<kiv::messenger::Navigator> navigator_;
  RoomNotificationDismisser* dismisser_;
  std::optional<InviteLink> pendingInvite_;
  std::optional<IdentityLinkRequest> pendingIdentityLink_;
  bool initialLinkTaken_ = false;
  std::optional<TapData> pendingTap_;
  kiv::async::Subscription sessionStateSubscription_;
  bool expiryHandled_ = false;
  // The account whose start the server refused, until its sign-out ends.
  std::optional<QString> rejectedAccount_;
  // The account whose start failed; routing leaves it on the error screen until Retry.
  std::optional<QString> failedAccount_;
  // Advanced at each session start: the work registered for after a frame belongs to one.
  std::uint64_t sessionEpoch_ = 0;
  int rebuilds_ = 0;
  bool started_ = false;
};

}  // namespace quorvale
