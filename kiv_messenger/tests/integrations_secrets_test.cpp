// Webhook tokens, the URLs made from them, bot tokens and webhook secrets are secrets: in the
// answers of create and rotate, well formed or not, they reach the caller and the once-only
// dialog and nothing else: no log line, failure text, error report, snack bar or session file.
#include <gtest/gtest.h>

#include <QDirIterator>
#include <QFile>
#include <QMutex>

#include "integrations/integrations_screen.h"
#include "integrations/kiv_messenger_integrations.h"
#include "integrations_test_support.h"
#include "secret_scan_fixture.h"
#include "ui/shared_components.h"

namespace kiv::messenger::testing {
namespace {

using namespace Qt::StringLiterals;
using proto::Json;
using testserver::Reply;

// Two tests push marker strings and credentials issued by the test server through the create and
// rotate calls, then search for them. The first drives the integrations facade directly with
// scripted replies; the second drives the page's model, with lambdas standing in for its dialogs.
// Both first show that the secrets do arrive where they belong, then hand them to expectNowhere,
// which searches the log lines, failure texts, error reports and files collected by the fixture.
// The scan has to come last, since it sees only what has been written by then.
constexpr const char* kHookMarker = "kivhook_MARKER-0b7c-webhook-token";
constexpr const char* kIntegrationBotMarker = "kivbot_MARKER-61aa-bot-token";
constexpr const char* kSecretMarker = "whsec_MARKER-93fe-subscription-secret";

class IntegrationSecrets : public SecretScanFixture<IntegrationsServerFixture> {
 protected:
  ErrorTags reportTags() const override { return {{"integrations.action", "createWebhook"}}; }

  void expectNowhere(const std::vector<QString>& secrets) {
    for (const QString& secret : secrets) {
      SCOPED_TRACE(secret.toStdString());
      // An empty string is found in any text, so it would fail the searches below without a leak;
      // stopping here names the real cause.
      ASSERT_FALSE(secret.isEmpty());
      {
        // Held only while the log lines are read; the block ends it before the slower walk through
        // the files.
        QMutexLocker lock(&secret_scan::mutex);
        for (const QString& line : lines) EXPECT_FALSE(line.contains(secret)) << line.toStdString();
      }
      const std::string raw = secret.toStdString();
      for (const auto& f : failures) EXPECT_EQ(f.find(raw), std::string::npos) << f;
      for (const auto& entry : reporter->entries)
        EXPECT_EQ(entry.text.find(raw), std::string::npos) << entry.text;
      // Hidden files and subfolders are included, and the search is over raw bytes, so the format
      // of a file does not matter.
      QDirIterator it(appSupport.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
      while (it.hasNext()) {
        QFile file(it.next());
        // A file that cannot be opened ends the scan with a failure rather than passing unread.
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << file.fileName().toStdString();
        EXPECT_EQ(file.readAll().indexOf(QByteArray::fromStdString(raw)), -1) << file.fileName().toStdString();
      }
    }
  }
};

TEST_F(IntegrationSecrets, CreateAndRotateAnswersLeaveNoTrace) {
  auto facade = runtime->integrations();
  // These two calls get genuine answers: they supply the ids for the rotations, a valid JSON shape
  // to alter, and three more secrets for the final scan.
  const auto hook = finish(facade->createWebhook("CI", room));
  const auto bot = finish(facade->createBotIntegration("Deploy", room, "https://ci.example/hook"));
  Json goodHook = hook.toJson();
  goodHook["token"] = kHookMarker;
  Json goodBot = bot.toJson();
  goodBot["bot"]["accessToken"] = kIntegrationBotMarker;
  goodBot["subscription"]["secret"] = kSecretMarker;

  // Well formed: the caller gets them.
  server->http().once(u"incomingWebhook"_s, "createWebhook", Reply::json(goodHook));
  // Shows that the marker survives parsing and reaches the caller; otherwise the scan could pass
  // merely because no secret ever came in.
  EXPECT_EQ(finish(facade->createWebhook("x", room)).token, kHookMarker);
  server->http().once(u"incomingWebhook"_s, "rotateToken", Reply::json(goodHook));
  EXPECT_EQ(finish(facade->rotateToken(*hook.webhook.id)).token, kHookMarker);
  server->http().once(u"botIntegration"_s, "rotateWebhookSecret", Reply::json(goodBot));
  EXPECT_EQ(finish(facade->rotateWebhookSecret(*bot.bot.id)).subscription.secret, kSecretMarker);

  // Malformed answers whose failures would quote the reply, and failed replies echoing it.
  Json badHook = goodHook;
  // One field gets the wrong type while the token beside it stays intact, so an error that quoted
  // the object would carry the marker.
  badHook["webhook"]["name"] = 5;
  Json badBot = goodBot;
  badBot["apiBase"] = Json::array();
  // In each pair the first reply serves the two webhook calls, the second the two bot calls. The
  // markers hold only letters, digits, hyphens and underscores, so they stay searchable even when
  // dump() nests them as an escaped string.
  const std::vector<std::pair<Reply, Reply>> replies = {
      {Reply::json(badHook), Reply::json(badBot)},
      {Reply::raw(200, QByteArray("{\"token\": \"") + kHookMarker + "\", \"webhook\": "),
       Reply::raw(200, QByteArray("{\"apiBase\": \"x\", \"bot\": {\"accessToken\": \"") + kIntegrationBotMarker)},
      {Reply::json(goodHook, 500), Reply::json(goodBot, 500)},
      {Reply::raw(400, QByteArray("bad request: token=") + kHookMarker),
       Reply::raw(400, QByteArray("bad request: secret=") + kSecretMarker)},
      {Reply::typedError("WebhookSubscriptionException", Json{{"code", "invalid"}, {"hint", goodHook.dump()}}, 409),
       Reply::typedError("WebhookSubscriptionException", Json{{"code", "invalid"}, {"hint", goodBot.dump()}}, 409)},
  };
  for (const auto& [hookReply, botReply] : replies) {
    server->http().once(u"incomingWebhook"_s, "createWebhook", hookReply);
    run(facade->createWebhook("z", room));
    server->http().once(u"incomingWebhook"_s, "rotateToken", hookReply);
    run(facade->rotateToken(*hook.webhook.id));
    server->http().once(u"botIntegration"_s, "createBotIntegration", botReply);
    run(facade->createBotIntegration("z", room, "https://z.example"));
    server->http().once(u"botIntegration"_s, "rotateWebhookSecret", botReply);
    run(facade->rotateWebhookSecret(*bot.bot.id));
  }
  // Five pairs through four calls make 20 attempts, of which at least 16 must be recorded as
  // failures. This and the next check keep the scan from running over empty lists.
  EXPECT_GE(failures.size(), 16u);
  EXPECT_FALSE(reporter->entries.empty());
  // Disposing first means that whatever shutdown logs or saves is searched too.
  finish(runtime->dispose());
  expectNowhere({QString::fromLatin1(kHookMarker), QString::fromLatin1(kIntegrationBotMarker),
                 QString::fromLatin1(kSecretMarker), QString::fromStdString(hook.token),
                 QString::fromStdString(bot.bot.accessToken),
                 QString::fromStdString(bot.subscription.secret)});
}

// The page's flows against the server: the URL and the credentials reach the once-only dialogs
// and nothing else, also when a rotation fails with a reply that quotes a secret.
TEST_F(IntegrationSecrets, ThePageKeepsSecretsToItsDialogs) {
  IntegrationsScreen page(runtime->integrations(), room, runtime->hooksBaseUrl());
  auto* m = page.model();
  ASSERT_TRUE(pump([&] {
    return m->webhooks().load == IntegrationsSection<proto::IncomingWebhook>::Load::ready &&
           m->bots().load == IntegrationsSection<proto::BotIntegrationView>::Load::ready;
  }));
  std::vector<QString> secrets;
  m->dialogs.askAutopostName = [] { return std::optional(u"CI"_s); };
  m->dialogs.askBot = [] { return std::optional(AddBotRequest{u"Deploy"_s, u"https://ci.example/h"_s}); };
  // The order of capture matters below: adding gives the URL at 0 and the bot's token and secret
  // at 1 and 2; rotating gives the new URL at 3 and the bot's pair at 4 and 5.
  m->dialogs.showWebhookUrl = [&](const QString& url) { secrets.push_back(url); };
  m->dialogs.showBotCredentials = [&](const proto::BotIntegrationCreated& c) {
    secrets.push_back(QString::fromStdString(c.bot.accessToken));
    secrets.push_back(QString::fromStdString(c.subscription.secret));
  };
  finish(m->addAutopost());
  finish(m->addBot());
  ASSERT_EQ(m->webhooks().rows.size(), 1u);
  ASSERT_EQ(m->bots().rows.size(), 1u);
  finish(m->rotateToken(m->webhooks().rows[0]));
  finish(m->rotateSecret(m->bots().rows[0]));
  ASSERT_EQ(secrets.size(), 6u);
  // Index 3 is the URL shown after rotation; its part after the last slash must be the token the
  // server now accepts.
  EXPECT_TRUE(integrations().tokenLive(*m->webhooks().rows[0].id, secrets[3].section(u'/', -1).toStdString()));

  server->dispatcher().failNext("incomingWebhook", "rotateToken",
                                Reply::raw(400, QByteArray("bad: token=") + kHookMarker));
  finish(m->rotateToken(m->webhooks().rows[0]));
  EXPECT_EQ(SnackBarHost::of(&page).currentText(), u"Action failed — try again"_s);
  // back() on an empty list is undefined, so this has to stop the test.
  ASSERT_FALSE(reporter->entries.empty());
  EXPECT_EQ(reporter->entries.back().tags, (ErrorTags{{"integrations.action", "rotateToken"}}));
  // The marker came only in the failed reply, so the scan also covers a secret that no dialog
  // showed.
  secrets.push_back(QString::fromLatin1(kHookMarker));
  // The token alone, too: the URL's last part.
  secrets.push_back(secrets[0].section(u'/', -1));
  expectNowhere(secrets);
  for (const QString& secret : secrets) {
    EXPECT_FALSE(SnackBarHost::of(&page).currentText().contains(secret));
    EXPECT_FALSE(page.sectionTexts(false).join(u'|').contains(secret));
    EXPECT_FALSE(page.sectionTexts(true).join(u'|').contains(secret));
  }
}

}  // namespace
}  // namespace kiv::messenger::testing
