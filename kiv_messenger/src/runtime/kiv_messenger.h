#pragma once
// The messenger library's public entry point: static members that forward to the process-wide
// runtime, a few direct server operations, the parser of CRM deal links and the generic screen
// opener that every library screen's opener is built on.
//
//   if (KivMessenger::isInitialized()) auto& rooms = KivMessenger::rooms();
//   auto deal = KivMessenger::crmDealIdFromUri(QUrl("quorvale://crm/deal/42"));   // 42
//   co_await KivMessenger::openScreen(widget, [] { return new SomePage; });
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <QVariant>

#include <qcoro/qcorotask.h>

#include "protocol/all.h"
#include "runtime/messenger_runtime.h"

class QWidget;

namespace kiv::messenger {

class KivRouteObserver;

class KivMessenger {
 public:
  KivMessenger() = delete;

  // The runtime the facade forwards to (the process-wide one unless a test sets another).
  static MessengerRuntime& runtime();
  static void setRuntimeForTesting(MessengerRuntime* runtime);

  // ---- lifecycle
  static QCoro::Task<> init(std::shared_ptr<AuthTokenProvider> auth,
                            std::shared_ptr<MessengerCallsFeature> calls, KivMessengerLocale locale,
                            KivMessengerThemePtr theme);
  static QCoro::Task<> dispose();
  static bool isInitialized();
  static void configureErrorReporter(std::shared_ptr<ErrorReporter> reporter);
  static void updateTheme(KivMessengerThemePtr theme);

  // ---- session and facades (the runtime's state errors when absent)
  static proto::MessengerSession session();
  static std::optional<proto::MessengerSession> sessionOrNull();
  static async::Broadcast<MessengerSessionState>& sessionStateStream();
  static KivMessengerRooms& rooms();
  static KivMessengerSettings& notificationSettings();
  static std::shared_ptr<KivMessengerBotsAdmin> botsAdmin();
  static std::shared_ptr<KivMessengerPlatformAdmin> platformAdmin();
  static KivMessengerContacts& contacts();
  static KivMessengerContactCards& contactCards();
  static std::shared_ptr<KivMessengerStickers> stickers();
  static const std::shared_ptr<MessengerCallsFeature>& callsFeature();

  // ---- attachment cache
  static void setAttachmentCacheLimitBytes(std::int64_t bytes);
  static bool isAttachmentCacheAvailable();
  static QCoro::Task<> clearAttachmentCache();
  static QCoro::Task<std::int64_t> attachmentCacheSizeBytes();

  // ---- server operations. The auth-retried ones throw the session-manager state error at
  // once, before any call; all of them fail with the client state error without a client.
  static QCoro::Task<std::vector<proto::CallHistoryEntry>> listCallHistory(std::int64_t limit = 100);
  static QCoro::Task<std::vector<proto::MessengerMessage>> searchAllMessages(QString query,
                                                                             std::int64_t limit);
  static QCoro::Task<proto::PushTestResult> testPush();
  static QCoro::Task<proto::IdentityLinkPreview> previewIdentityLink(QString code);
  static QCoro::Task<proto::IdentityLinkResult> confirmIdentityLink(QString code);
  static QCoro::Task<> setDisplayName(QString displayName);
  static QCoro::Task<std::optional<QString>> myProfileLocale();
  static QCoro::Task<> setDefaultProfileLocale(QString locale);
  static QCoro::Task<> deleteProfileTranslation(QString locale);
  static QCoro::Task<std::vector<proto::ProfileTranslation>> listMyProfileTranslations();
  // Only the display name travels; about, job title and company stay with the card.
  static QCoro::Task<std::optional<proto::ProfileTranslation>> setProfileTranslation(
      QString locale, std::optional<QString> displayName);
  // The new avatar's address.
  static QCoro::Task<QString> uploadUserAvatar(proto::Bytes bytes, QString mimeType);

  static constexpr const char* kNoSessionManager =
      "MessengerSessionManager отсутствует. KivMessenger.init() ещё не вызван или dispose() уже "
      "отработал.";
  static constexpr const char* kNoClient =
      "KivMessenger.init() не вызывался. Вызови KivMessenger.init() при старте приложения "
      "(см. руководство по интеграции).";

  // ---- screens
  // Pushes the page on the navigator nearest to `from`, wrapped in the messenger scope with
  // the runtime's theme as it is now; no route name. Completes with the page's result when it
  // is popped (none when removed otherwise).
  static QCoro::Task<std::optional<QVariant>> openScreen(QWidget* from,
                                                         std::function<QWidget*()> page);
  // The chat page of the room, every other argument at its default, through openScreen;
  // completes when it is popped. Defined by the chat page library (kiv_chat_views).
  static QCoro::Task<> openRoom(QWidget* from, std::int64_t roomId);
  // The people list, one person's contact profile, and the incoming message requests, each
  // through openScreen; each completes when its page is popped. Defined by the people pages'
  // library (kiv_people_views).
  static QCoro::Task<> openPeople(QWidget* from);
  static QCoro::Task<> openContactProfile(QWidget* from, std::int64_t messengerUserId);
  static QCoro::Task<> openContactRequests(QWidget* from);
  // A new nested route observer for a navigator of the host's own (a pane beside the chat
  // list), registered in the process-wide list so dialogs and sheets cover its top route too.
  // The caller installs it on its navigator and hands it to releaseNestedKivRouteObserver
  // when that navigator goes.
  static KivRouteObserver* createNestedRouteObserver();
  // A new CRM page holding the shell's menu control (or null). Defined by the CRM page library
  // (kiv_crm_views).
  static QWidget* crmView(QWidget* menu);
  // The deal page, pushed straight on the navigator nearest to `context` (no messenger scope
  // of its own, no route name) over a new CRM adapter of runtime()'s client; without a client
  // the page fails as it is built, with the client state error. Completes when the page
  // closes. Defined by the CRM page library (kiv_crm_views).
  static QCoro::Task<> openDeal(QWidget* context, std::int64_t dealId);

  // The support pages, each one push through openScreen; defined by the support page library
  // (kiv_support_views). The support team's page gives true only after the user left the
  // team, false when it was closed otherwise.
  static QCoro::Task<bool> openSupportTeam(QWidget* context, QString productKey);
  static QCoro::Task<> openMyTickets(QWidget* context);
  // The tasks of every room of the user.
  static QCoro::Task<> openTasks(QWidget* context);
  static QCoro::Task<> openObjectRoomsCatalog(QWidget* context, QString productKey, QString title);

  // ---- links
  // The deal of "quorvale://crm/deal/<id>" or "orvenna://crm/deal/<id>" (scheme and host in any
  // case; the host may be left out, path segments exact; id an integer above 0), or none.
  static std::optional<std::int64_t> crmDealIdFromUri(const QUrl& uri);
};

}  // namespace kiv::messenger
