// Bot access tokens are secrets: a token in the answers of create, createBot and the two
// rotations, well formed or not, and the canary token of every other Bot answer reach no log
// line, failure text, error report or file the session writes.
#include <gtest/gtest.h>

#include <QDirIterator>
#include <QFile>
#include <QLoggingCategory>
#include <QMutex>
#include <QTemporaryDir>

#include "bots/bot_management_screen.h"
#include "bots/kiv_messenger_bots.h"
#include "bots_test_support.h"
#include "secret_scan_fixture.h"
#include "ui/shared_components.h"

namespace kiv::messenger::testing {
namespace {

using namespace Qt::StringLiterals;
using proto::Json;
using testserver::Reply;

// Plants a marker token in the server's answers to bot creation and token rotation, then searches
// what the session left behind for it. The first test calls the two API objects directly, first
// with well-formed answers, then with broken and failing ones, and scans log lines, failure texts,
// error reports and written files. The second goes through the two management pages with their
// dialogs replaced by callbacks, and scans the rows, the snack bar and the log. The log lines are
// shared state, read under the scan mutex.
constexpr const char* kBotMarker = "kivbot_MARKER-5d1e8b7a-access-token";

class BotSecrets : public SecretScanFixture<BotsServerFixture> {
 protected:
  ErrorTags reportTags() const override { return {{"bots.action", "create"}}; }
};

TEST_F(BotSecrets, TokensInCreateAndRotateAnswersLeaveNoTrace) {
  auto own = runtime->myBots();
  auto admin = runtime->botsAdmin();
  // A real bot comes first: its id serves the rotations, and its JSON with the token swapped is an
  // answer the client can parse.
  const auto real = finish(own->create("Deploy", "send_messages", false, "read_addressed"));
  Json good = real.toJson();
  good["accessToken"] = kBotMarker;

  // Well formed: the caller gets the token, nothing else does.
  server->http().once(u"myBots"_s, "create", Reply::json(good));
  EXPECT_EQ(finish(own->create("x", "send_messages", false, "read_all")).accessToken, kBotMarker);
  server->http().once(u"myBots"_s, "rotateToken", Reply::json(good));
  EXPECT_EQ(finish(own->rotateToken(*real.id)).accessToken, kBotMarker);
  server->http().once(u"botAdmin"_s, "createBot", Reply::json(good));
  EXPECT_EQ(finish(admin->createBot("send_messages", false, "y", "ann@example.test", "read_all"))
                .accessToken,
            kBotMarker);
  server->http().once(u"botAdmin"_s, "rotateBotToken", Reply::json(good));
  EXPECT_EQ(finish(admin->rotateToken(*real.id)).accessToken, kBotMarker);
  // Lists carry the canary, which is as secret as any token.
  for (const auto& b : finish(own->list())) EXPECT_EQ(b.accessToken, testserver::BotModel::kCanaryToken);
  for (const auto& b : finish(admin->listBots())) EXPECT_EQ(b.accessToken, testserver::BotModel::kCanaryToken);

  // Malformed answers whose failures quote the reply, and failed replies that echo it.
  Json badName = good;
  badName["name"] = 5;
  Json badId = good;
  badId["id"] = "one";
  // Two fields of the wrong type, a body cut off mid-object, an error status with a full bot body,
  // plain text, a typed error with the whole bot nested as a string in a detail, and an array in
  // place of an object.
  const std::vector<Reply> replies = {
      Reply::json(badName),
      Reply::json(badId),
      Reply::raw(200, QByteArray("{\"accessToken\": \"") + kBotMarker + "\", \"name\": "),
      Reply::json(good, 500),
      Reply::raw(400, QByteArray("bad request: accessToken=") + kBotMarker),
      Reply::typedError("BotLimitExceededException", Json{{"limit", 3}, {"hint", good.dump()}}, 409),
      Reply::json(Json::array({good})),
  };
  for (const auto& reply : replies) {
    server->http().once(u"myBots"_s, "create", reply);
    run(own->create("z", "send_messages", false, "read_all"));
    server->http().once(u"myBots"_s, "rotateToken", reply);
    run(own->rotateToken(*real.id));
    server->http().once(u"botAdmin"_s, "createBot", reply);
    run(admin->createBot("send_messages", false, "z", "ann@example.test", "read_all"));
    server->http().once(u"botAdmin"_s, "rotateBotToken", reply);
    run(admin->rotateToken(*real.id));
  }
  // Seven replies through four calls make 28 calls. The floor of 20 keeps the scan below from
  // passing merely because few failures were recorded.
  EXPECT_GE(failures.size(), 20u);
  // The session ends before the scan, so files written during shutdown are searched too.
  finish(runtime->dispose());

  for (const char* secret : {kBotMarker, testserver::BotModel::kCanaryToken}) {
    SCOPED_TRACE(secret);
    const QString marker = QString::fromLatin1(secret);
    {
      // The inner block releases the lock before the slower search through files.
      QMutexLocker lock(&secret_scan::mutex);
      for (const QString& line : lines) EXPECT_FALSE(line.contains(marker)) << line.toStdString();
    }
    for (const auto& f : failures) EXPECT_EQ(f.find(secret), std::string::npos) << f;
    for (const auto& entry : reporter->entries)
      EXPECT_EQ(entry.text.find(secret), std::string::npos) << entry.text;
    // QDirIterator skips hidden files unless asked for them, and stays in the top directory
    // without the Subdirectories flag.
    QDirIterator it(appSupport.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
      QFile file(it.next());
      ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << file.fileName().toStdString();
      // The search runs over raw bytes, so a binary file is covered as well as a text one.
      EXPECT_EQ(file.readAll().indexOf(secret), -1) << file.fileName().toStdString();
    }
  }
  // With no report at all, the report scan above would have checked nothing.
  EXPECT_FALSE(reporter->entries.empty());
}

// The pages' create and rotate: the token reaches the token dialog and nothing else, neither
// the list rows, nor a snack bar, nor a log line; the listed canary neither.
TEST_F(BotSecrets, ThePagesKeepTokensToTheTokenDialog) {
  account("bob@example.test", "Bob");
  MyBotsScreen own(runtime->myBots());
  BotsAdminScreen admin(runtime->botsAdmin());
  std::vector<QString> tokens;
  for (BotManagementScreen* page : {static_cast<BotManagementScreen*>(&own),
                                    static_cast<BotManagementScreen*>(&admin)}) {
    auto* model = page->model();
    ASSERT_TRUE(pump([&] { return model->load() == BotManagementModel::Load::ready; }));
    // These callbacks answer at once in place of modal dialogs, so they must be set before create
    // and rotate run.
    model->dialogs.create = [](bool) {
      BotCreateRequest r;
      r.name = u"Deploy"_s;
      r.ownerEmail = u"bob@example.test"_s;
      r.capabilities = {"send_messages"};
      return std::optional(r);
    };
    model->dialogs.confirmRotation = [] { return true; };
    model->dialogs.showToken = [&](const QString& token) { tokens.push_back(token); };
    finish(model->create());
    ASSERT_FALSE(model->rows()->rows().empty());
    finish(model->rotate(model->rows()->rows().back().bot));
    // A failed rotation's snack bar.
    server->dispatcher().failNext(page == &own ? "myBots" : "botAdmin",
                                  page == &own ? "rotateToken" : "rotateBotToken",
                                  Reply::raw(400, QByteArray("bad: accessToken=") + kBotMarker));
    finish(model->rotate(model->rows()->rows().back().bot));
  }
  // Two pages, each with one creation and one successful rotation, give four tokens; the failed
  // rotations add none.
  ASSERT_EQ(tokens.size(), 4u);
  std::vector<QString> secrets = tokens;
  secrets.push_back(QString::fromLatin1(testserver::BotModel::kCanaryToken));
  secrets.push_back(QString::fromLatin1(kBotMarker));
  for (BotManagementScreen* page : {static_cast<BotManagementScreen*>(&own),
                                    static_cast<BotManagementScreen*>(&admin)}) {
    // The failed rotation was the last action on both pages, so its message is the current one: a
    // fixed text without the server's reply.
    EXPECT_EQ(SnackBarHost::of(page).currentText(), u"Action failed — try again"_s);
    // Listed bots arrive with the canary in this field, so an empty value shows that it was
    // dropped before the rows were built.
    for (const auto& row : page->model()->rows()->rows()) EXPECT_TRUE(row.bot.accessToken.empty());
  }
  QMutexLocker lock(&secret_scan::mutex);
  for (const QString& secret : secrets)
    for (const QString& line : lines) EXPECT_FALSE(line.contains(secret)) << line.toStdString();
}

}  // namespace
}  // namespace kiv::messenger::testing
