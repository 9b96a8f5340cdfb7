/*
 * Forwards static calls to one runtime, runs server operations on its client, opens pages and
 * parses deal links. Plain forwards go through runtime(), the process-wide object unless a test
 * has set its own. Server operations take one of two paths: retried, which needs the session
 * manager and follows the auth-retry rule, or direct, which makes a single call. Text arguments
 * become UTF-8 std::string before the call, and text results are turned back into QString.
 * openScreen pushes a page on the nearest navigator and keeps its context in step with the window
 * it came from.
 */
#include "runtime/kiv_messenger.h"

#include <QPointer>

#include <QStringList>
#include <QWidget>

#include "async/errors.h"
#include "client/client.h"
#include "session/auth_retry.h"
#include "widgets/navigator.h"
#include "widgets/route_observer.h"
#include "widgets/ui_context.h"

namespace kiv::messenger {

namespace {

// Not owned. Null selects the process-wide runtime, so a test must clear it before its own runtime
// is destroyed.
MessengerRuntime* runtimeOverride = nullptr;

// A failure inside sessionManager() is swallowed and leaves the pointer null, so the last check
// reports it with the same state error as an uninitialised runtime.
std::shared_ptr<MessengerSessionManager> requireSessionManager() {
  auto& r = KivMessenger::runtime();
  if (!r.isInitialized()) throw async::StateError(KivMessenger::kNoSessionManager);
  std::shared_ptr<MessengerSessionManager> manager;
  try {
    manager = r.sessionManager();
  } catch (...) {
  }
  if (!manager) throw async::StateError(KivMessenger::kNoSessionManager);
  return manager;
}

std::shared_ptr<rpc::Client> requireClient() {
  auto& r = KivMessenger::runtime();
  if (!r.isInitialized()) throw async::StateError(KivMessenger::kNoClient);
  return r.sharedClient();
}

template <class T>
QCoro::Task<T> retried(std::function<QCoro::Task<T>(rpc::Client&)> call) {
  auto manager = requireSessionManager();  // before any call, outside the coroutine
  // The client is looked up inside the attempt, so a repeated attempt uses the client the runtime
  // has at that moment, and fails with the client state error if dispose() has run in between.
  CallFn<T> attempt = [call] {
    auto client = requireClient();
    return call(*client);
  };
  return withAuthRetry<T>(std::move(attempt), std::move(manager));
}

// A by-value parameter lives in the coroutine frame, so a dispose() during the call drops only the
// runtime's reference and the client object stays until the work has ended.
template <class T>
QCoro::Task<T> keepClient(std::shared_ptr<rpc::Client> client, QCoro::Task<T> work) {
  (void)client;  // alive until the call ends
  // A variable cannot have type void, so calls without a result need their own branch.
  if constexpr (std::is_void_v<T>) {
    co_await work;
  } else {
    T value = co_await work;
    co_return value;
  }
}

// One attempt without auth retry: a refused call fails for the awaiting caller as it is. Being a
// plain function, it throws for a missing client at the call, before there is a task to await.
template <class T>
QCoro::Task<T> direct(const std::function<QCoro::Task<T>(rpc::Client&)>& call) {
  auto client = requireClient();
  auto work = call(*client);
  return keepClient<T>(std::move(client), std::move(work));
}

// An absent value stays absent and does not become an empty string.
QCoro::Task<std::optional<QString>> toQString(QCoro::Task<std::optional<std::string>> work) {
  auto value = co_await work;
  std::optional<QString> out;
  if (value) out = QString::fromStdString(*value);
  co_return out;
}

QCoro::Task<QString> plainQString(QCoro::Task<std::string> work) {
  std::string value = co_await work;
  co_return QString::fromStdString(value);
}

QCoro::Task<std::optional<QVariant>> awaitRoute(async::Completion<RouteResult> result) {
  RouteResult value = co_await result;
  co_return value;
}

}  // namespace

MessengerRuntime& KivMessenger::runtime() {
  return runtimeOverride ? *runtimeOverride : MessengerRuntime::instance();
}

// Null brings the process-wide runtime back. References taken from the earlier runtime are not
// redirected.
void KivMessenger::setRuntimeForTesting(MessengerRuntime* runtime) {
  runtimeOverride = runtime;
}

QCoro::Task<> KivMessenger::init(std::shared_ptr<AuthTokenProvider> auth,
                                 std::shared_ptr<MessengerCallsFeature> calls,
                                 KivMessengerLocale locale, KivMessengerThemePtr theme) {
  return runtime().init(std::move(auth), std::move(calls), std::move(locale), std::move(theme));
}

QCoro::Task<> KivMessenger::dispose() {
  return runtime().dispose();
}

bool KivMessenger::isInitialized() {
  return runtime().isInitialized();
}

void KivMessenger::configureErrorReporter(std::shared_ptr<ErrorReporter> reporter) {
  runtime().configureErrorReporter(std::move(reporter));
}

void KivMessenger::updateTheme(KivMessengerThemePtr theme) {
  runtime().updateTheme(std::move(theme));
}

proto::MessengerSession KivMessenger::session() {
  return runtime().session();
}

std::optional<proto::MessengerSession> KivMessenger::sessionOrNull() {
  return runtime().sessionOrNull();
}

async::Broadcast<MessengerSessionState>& KivMessenger::sessionStateStream() {
  return runtime().stateStream();
}

KivMessengerRooms& KivMessenger::rooms() {
  return runtime().rooms();
}

std::shared_ptr<KivMessengerPlatformAdmin> KivMessenger::platformAdmin() {
  return runtime().platformAdmin();
}

std::shared_ptr<KivMessengerBotsAdmin> KivMessenger::botsAdmin() {
  return runtime().botsAdmin();
}

KivMessengerSettings& KivMessenger::notificationSettings() {
  return runtime().notificationSettings();
}

KivMessengerContacts& KivMessenger::contacts() { return runtime().contacts(); }

KivMessengerContactCards& KivMessenger::contactCards() { return runtime().contactCards(); }
std::shared_ptr<KivMessengerStickers> KivMessenger::stickers() { return runtime().stickers(); }

const std::shared_ptr<MessengerCallsFeature>& KivMessenger::callsFeature() {
  return runtime().callsFeature();
}

void KivMessenger::setAttachmentCacheLimitBytes(std::int64_t bytes) {
  runtime().setAttachmentCacheLimitBytes(bytes);
}

bool KivMessenger::isAttachmentCacheAvailable() {
  return runtime().isAttachmentCacheAvailable();
}

QCoro::Task<> KivMessenger::clearAttachmentCache() {
  return runtime().clearAttachmentCache();
}

QCoro::Task<std::int64_t> KivMessenger::attachmentCacheSizeBytes() {
  return runtime().attachmentCacheSizeBytes();
}

QCoro::Task<std::vector<proto::CallHistoryEntry>> KivMessenger::listCallHistory(std::int64_t limit) {
  return retried<std::vector<proto::CallHistoryEntry>>(
      [limit](rpc::Client& c) { return c.messenger.listCallHistory(limit); });
}

QCoro::Task<std::vector<proto::MessengerMessage>> KivMessenger::searchAllMessages(
    QString query, std::int64_t limit) {
  // Converted once and captured by value, so a second attempt sends the same text after the
  // caller's QString is gone.
  std::string q = query.toStdString();
  return retried<std::vector<proto::MessengerMessage>>(
      [q, limit](rpc::Client& c) { return c.messenger.searchAllMessages(q, limit); });
}

QCoro::Task<proto::PushTestResult> KivMessenger::testPush() {
  return retried<proto::PushTestResult>([](rpc::Client& c) { return c.messenger.testPush(); });
}

QCoro::Task<proto::IdentityLinkPreview> KivMessenger::previewIdentityLink(QString code) {
  std::string c = code.toStdString();
  return retried<proto::IdentityLinkPreview>(
      [c](rpc::Client& client) { return client.connectIdentityLink.previewLinkCode(c); });
}

QCoro::Task<proto::IdentityLinkResult> KivMessenger::confirmIdentityLink(QString code) {
  std::string c = code.toStdString();
  return retried<proto::IdentityLinkResult>(
      [c](rpc::Client& client) { return client.connectIdentityLink.redeemLinkCode(c); });
}

QCoro::Task<> KivMessenger::setDisplayName(QString displayName) {
  std::string n = displayName.toStdString();
  return direct<void>([n](rpc::Client& c) { return c.messenger.setDisplayName(n); });
}

QCoro::Task<std::optional<QString>> KivMessenger::myProfileLocale() {
  return toQString(direct<std::optional<std::string>>(
      [](rpc::Client& c) { return c.messenger.myProfileLocale(); }));
}

QCoro::Task<> KivMessenger::setDefaultProfileLocale(QString locale) {
  std::string l = locale.toStdString();
  return direct<void>([l](rpc::Client& c) { return c.messenger.setDefaultProfileLocale(l); });
}

QCoro::Task<> KivMessenger::deleteProfileTranslation(QString locale) {
  std::string l = locale.toStdString();
  return direct<void>([l](rpc::Client& c) { return c.messenger.deleteProfileTranslation(l); });
}

QCoro::Task<std::vector<proto::ProfileTranslation>> KivMessenger::listMyProfileTranslations() {
  return direct<std::vector<proto::ProfileTranslation>>(
      [](rpc::Client& c) { return c.messenger.listMyProfileTranslations(); });
}

QCoro::Task<std::optional<proto::ProfileTranslation>> KivMessenger::setProfileTranslation(
    QString locale, std::optional<QString> displayName) {
  std::string l = locale.toStdString();
  std::optional<std::string> n;
  // No display name is passed on as nullopt, which stays distinct from an empty name.
  if (displayName) n = displayName->toStdString();
  return direct<std::optional<proto::ProfileTranslation>>([l, n](rpc::Client& c) {
    return c.messenger.setProfileTranslation(l, n, std::nullopt, std::nullopt, std::nullopt);
  });
}

QCoro::Task<QString> KivMessenger::uploadUserAvatar(proto::Bytes bytes, QString mimeType) {
  std::string m = mimeType.toStdString();
  return plainQString(
      direct<std::string>([&bytes, m](rpc::Client& c) { return c.messenger.uploadUserAvatar(bytes, m); }));
}

// Throws at the call when no navigator is found, before the page is built. The builder passed to
// push captures copies and a guarded pointer, never `from`, so it does not depend on that widget
// staying alive.
QCoro::Task<std::optional<QVariant>> KivMessenger::openScreen(QWidget* from,
                                                               std::function<QWidget*()> page) {
  Navigator* navigator = Navigator::nearest(from);
  if (!navigator) throw async::StateError("KivMessenger.openScreen: no navigator above the widget");
  const KivMessengerThemePtr theme = runtime().theme();
  const KivMessengerLocale locale = runtime().locale();
  const UiContext outer = UiContext::of(from);
  // Becomes null when the host widget is destroyed, and is null from the start when `from` has no
  // context host. The page then keeps the context it was given when built.
  QPointer<UiContextHost> outerHost(UiContextHost::nearest(from));
  auto route = navigator->push([page, theme, locale, outer, outerHost]() -> QWidget* {
    QWidget* w = page();
    UiContext::set(w, outer.messengerScope(theme, locale));
    // The page follows the window's later theme, language and text size.
    if (outerHost) {
      // With w as the receiver the connection ends when the page is destroyed, so the lambda never
      // touches a deleted page.
      QObject::connect(outerHost, &UiContextHost::changed, w, [w, outerHost] {
        if (!outerHost) return;
        auto& r = runtime();
        // Theme and locale are read from the runtime at each change; the copies captured for the
        // first build would be out of date here.
        UiContext::set(w, outerHost->context().messengerScope(r.theme(), r.locale()));
        w->update();
      });
    }
    return w;
  });
  return awaitRoute(std::move(route));
}

KivRouteObserver* KivMessenger::createNestedRouteObserver() {
  return createNestedKivRouteObserver();
}

// Reduces the link to three segments and checks each in turn. For //crm/deal/42 the host gives
// "crm" and the path "/deal/42" loses its slash and splits into "deal" and "42", so the result is
// 42. With an empty host, as in ///crm/deal/42, the path alone gives the same three.
std::optional<std::int64_t> KivMessenger::crmDealIdFromUri(const QUrl& uri) {
  const QString scheme = uri.scheme().toLower();
  if (scheme != QStringLiteral("quorvale") && scheme != QStringLiteral("orvenna")) return std::nullopt;
  QStringList segments;
  const QString host = uri.host(QUrl::FullyDecoded);
  if (!host.isEmpty()) segments << host.toLower();
  QString path = uri.path(QUrl::FullyDecoded);
  if (path.startsWith(QLatin1Char('/'))) path.remove(0, 1);
  if (!path.isEmpty()) segments << path.split(QLatin1Char('/'));
  // The split keeps empty parts, so a trailing slash counts: //crm/deal/42/ gives four segments
  // and no deal.
  if (segments.size() != 3) return std::nullopt;
  if (segments[0] != QStringLiteral("crm") || segments[1] != QStringLiteral("deal")) return std::nullopt;
  const QString& id = segments[2];
  if (id.isEmpty()) return std::nullopt;
  // Only ASCII digits pass. toLongLong alone would also take a sign or surrounding spaces, such as
  // "+42".
  for (QChar ch : id) {
    if (ch < QLatin1Char('0') || ch > QLatin1Char('9')) return std::nullopt;
  }
  // Every positive 64-bit id; a number past the range is no deal.
  bool ok = false;
  // 9223372036854775807 is the largest id accepted; one more clears ok. "0" passes the digit check
  // and is refused by the sign test, while "007" gives 7.
  const qlonglong value = id.toLongLong(&ok);
  if (!ok || value <= 0) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

}  // namespace kiv::messenger
