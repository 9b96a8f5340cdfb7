// The integrations page of the demo's "Release train" group (an autopost that has posted and a
// webhook bot) with its once-only dialogs, and reporting a message: the reason sheet and the
// abuse support chat with the complaint in its composer; both themes. Tokens in the dialogs are
// made-up ones.
#include <QApplication>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>

#include "async/testing.h"
#include "chat/chat_screen.h"
#include "frame/application_frame.h"
#include "integrations/integrations_screen.h"
#include "l10n/quorvale_l10n.h"
#include "rooms/kiv_messenger_rooms.h"
#include "root/report_message.h"
#include "runtime/kiv_messenger.h"
#include "runtime/messenger_runtime.h"
#include "runtime_test_support.h"
#include "scene_runtime.h"
#include "screenshot_scene.h"
#include "testserver/group_admin_demo_seed.h"
#include "testserver/test_server.h"
#include "theme/theme_controller.h"
#include "ui/shared_components.h"
#include "utils/memory_key_value_store.h"

namespace {

using namespace kiv::messenger;
namespace proto = kiv::proto;

// Pictures either the integrations page, alone or under one of its dialogs, or the support chat
// used for reporting a message. Each call starts and seeds its own test server, signs in, and then
// takes one of two branches on the requested shot. The report branch opens a support room first
// and builds a chat screen on it; the other loads the integrations page and, for the dialog shots,
// hands the dialogs ready-made values. Both wait for their models before taking the picture.
enum class IntegrationShot { page, webhookUrl, credentials, reportSheet, reportComposer };

// Filled in by hand and passed straight to the dialog, so no bot has to be created on the server
// for the picture.
proto::BotIntegrationCreated madeUpBotCredentials() {
  proto::BotIntegrationCreated c;
  c.bot.accessToken = "kitltf_Mb2gX5aDp8XhY4kPl0HdW5cBe9mB7pYh7nPiTy";
  c.bot.messengerUserId = 48213;
  c.subscription.secret = "whxvt_7Gs4Nb1GsW5fZv0ImV5oUd9wAy7xKy9a";
  c.subscription.eventTypes = KivMessengerIntegrations::kBotEventTypes;
  c.apiBase = "https://bots.quorvale.test/api/";
  return c;
}

// Returns a null image when the server can't listen, sign-in fails or the support room doesn't
// open.
QImage integrationShotIn(QuorvaleThemeId id, IntegrationShot view) {
  kiv::testserver::TestServer server;
  if (!server.listen()) return {};
  const auto seed = server.seedDemo();
  const auto demo = kiv::testserver::seedGroupAdminDemo(server.model(), seed);
  qv::shots::SceneRuntime signedIn(server, seed.demo);
  if (!signedIn.ok()) return {};
  MessengerRuntime& runtime = signedIn.runtime();
  qv::shots::SceneFrame shown(id);
  auto& frame = shown.frame;
  const QSize size(520, 720);
  QImage shot;
  ChatScreen* chat = nullptr;
  if (view == IntegrationShot::reportSheet || view == IntegrationShot::reportComposer) {
    // The support chat of the context "abuse", as the report opens it.
    auto support = kiv::async::testing::capture(runtime.rooms().openSupportChat("abuse"));
    // The room's id is needed to build the chat screen, so the request has to finish first. Being
    // done doesn't mean it succeeded, hence the check of the value after it.
    qv::shots::waitUntil("the support room", [&] { return support->done; });
    if (!support->value) return {};
    ChatScreenParams params;
    params.roomId = support->value->id;
    // Only the composer shot starts with text. The reported message is a local record that is
    // never sent to the server; it just feeds the complaint text, which is in English in both
    // themes.
    if (view == IntegrationShot::reportComposer) {
      proto::MessengerMessage record;
      record.body = "Win a free phone! Click the link and enter your card number.";
      record.senderMatrixUserId = "@spammer:kiv.local";
      record.matrixEventId = "$4kPq9:kiv.local";
      const auto strings = quorvale::QuorvaleL10n::forLanguage(UiLanguage::en);
      params.initialComposerText = quorvale::abuseComplaintText(
          *strings, ChatMessage::fromServer(record), QStringLiteral("Phishing: asks for card numbers."));
    }
    chat = new ChatScreen(params, ChatScreenServices::fromRuntime(runtime));
    shown.show(chat, size, [&] { return chat->model().controller()->initialLoadDone(); });
    qv::shots::settle(300);
    if (view == IntegrationShot::reportSheet) {
      shot = qv::shots::shootModal(*frame, size, [chat] {
        // The timer is started before the sheet is asked for, so the typing doesn't depend on that
        // call returning while the sheet is still open.
        QWidget* context = chat;
        // Typed into the sheet once it is up, so "Send report" shows enabled.
        QTimer::singleShot(150, [] {
          // If no modal widget is active after 150 ms, or it has no such field, nothing is typed.
          if (auto* w = QApplication::activeModalWidget())
            if (auto* field = w->findChild<QPlainTextEdit*>(QStringLiteral("reportReasonField")))
              field->setPlainText(QStringLiteral("Phishing: asks for card numbers."));
        });
        quorvale::askReportReason(context);
      });
    } else {
      shot = qv::shots::grab(*frame, size);
    }
    // Disposed here while the runtime and the server still exist; both are destroyed when the
    // function returns.
    chat->model().dispose();
  } else {
    auto* page = new IntegrationsScreen(demo.releaseRoomId);
    auto* model = page->model();
    shown.show(page, size, [model] {
      // The two sections load separately, so both must have left the loading state; otherwise one
      // could be pictured half-filled.
      return model->webhooks().load != IntegrationsSection<proto::IncomingWebhook>::Load::loading &&
             model->bots().load != IntegrationsSection<proto::BotIntegrationView>::Load::loading;
    });
    qv::shots::settle(300);
    if (view == IntegrationShot::webhookUrl) {
      // The base comes from the running runtime, and only the token is invented.
      const QString url = integrationsWebhookUrl(runtime.hooksBaseUrl(),
                                                 QStringLiteral("kivhook_T2rX9mQ4vL8pZc1NwY7bKs3hGd5eFa0j"));
      shot = qv::shots::shootModal(*frame, size, [page, url] { showWebhookUrlDialog(page, url); });
    } else if (view == IntegrationShot::credentials) {
      const std::int64_t room = demo.releaseRoomId;
      // The credentials picture is 900 high instead of 720, at the same width of 520.
      shot = qv::shots::shootModal(*frame, QSize(size.width(), 900),
                                   [page, room] { showBotCredentialsDialog(page, madeUpBotCredentials(), room); });
    } else {
      shot = qv::shots::grab(*frame, size);
    }
  }
  return shot;
}

}  // namespace

// The shot is passed along after the theme, so the function itself serves as the callback without
// a lambda.
QV_SCREENSHOT_SCENE(integrationsPage, "integrations") { return qv::shots::inBothThemes(integrationShotIn, IntegrationShot::page); }
QV_SCREENSHOT_SCENE(integrationsWebhookUrl, "webhook_url") { return qv::shots::inBothThemes(integrationShotIn, IntegrationShot::webhookUrl); }
QV_SCREENSHOT_SCENE(integrationsBotCredentials, "bot_credentials") {
  return qv::shots::inBothThemes(integrationShotIn, IntegrationShot::credentials);
}
QV_SCREENSHOT_SCENE(reportSheet, "report_sheet") { return qv::shots::inBothThemes(integrationShotIn, IntegrationShot::reportSheet); }
QV_SCREENSHOT_SCENE(reportComposer, "report_composer") { return qv::shots::inBothThemes(integrationShotIn, IntegrationShot::reportComposer); }
