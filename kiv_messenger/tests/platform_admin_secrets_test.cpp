// A tenant's service secret is a bare text answer: well formed it reaches the caller and the
// secret dialog only; malformed or inside a failed reply it reaches no failure text, log line,
// error report, snack bar or file of the session.
#include <gtest/gtest.h>

#include <QDirIterator>
#include <QFile>

#include "platform_admin/kiv_messenger_platform_admin.h"
#include "platform_admin/platform_admin.h"
#include "platform_admin_test_support.h"
#include "secret_scan_fixture.h"

namespace kiv::messenger::testing {
namespace {

using namespace Qt::StringLiterals;
using proto::Json;
using testserver::Reply;

// One distinctive string plays the secret in every planted reply, so a plain substring search is
// enough to find it wherever it ends up.
constexpr const char* kMarker = "kivsvc_MARKER-81c2e0f4-service-secret";

// Plants answers that carry the marker, lets the admin calls or the page consume them, then
// searches everything the session wrote or showed.
class PlatformAdminSecrets : public SecretScanFixture<PlatformAdminServerFixture> {
 protected:
  ErrorTags reportTags() const override { return {{"platform.action", "secret"}}; }

  // Searches the captured lines, the failure texts, the reports, the caller's own texts and the
  // raw bytes of every file below appSupport, hidden ones and subfolders included. Call it last,
  // since it sees only what has been collected by then.
  void expectNowhere(const std::vector<QString>& extraTexts) {
    const QString marker = QString::fromLatin1(kMarker);
    {
      // The lock covers only the walk over the lines; the block ends before the slower file search
      // starts.
      QMutexLocker lock(&secret_scan::mutex);
      for (const QString& line : lines) EXPECT_FALSE(line.contains(marker)) << line.toStdString();
    }
    for (const auto& f : failures) EXPECT_EQ(f.find(kMarker), std::string::npos) << f;
    for (const auto& entry : reporter->entries) EXPECT_EQ(entry.text.find(kMarker), std::string::npos) << entry.text;
    for (const auto& t : extraTexts) EXPECT_FALSE(t.contains(marker)) << t.toStdString();
    QDirIterator it(appSupport.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
      QFile file(it.next());
      // A file that can't be opened fails the test, because skipping it would pass unsearched
      // content as searched.
      ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << file.fileName().toStdString();
      EXPECT_EQ(file.readAll().indexOf(kMarker), -1) << file.fileName().toStdString();
    }
  }
};

TEST_F(PlatformAdminSecrets, SecretAnswersWellFormedOrNotLeaveNoTrace) {
  auto admin = runtime->platformAdmin();
  auto& http = server->http();
  // The well-formed answer is a bare JSON string, so the body is the marker in quotes and the
  // caller gets it without them.
  http.once(u"connectTenantAdmin"_s, "enableAndGenerate", Reply::json(Json(kMarker)));
  EXPECT_EQ(finish(admin->enableAndGenerate("kiv")), kMarker);
  http.once(u"connectTenantAdmin"_s, "rotateSecret", Reply::json(Json(kMarker)));
  EXPECT_EQ(finish(admin->rotateSecret("kiv", 5)), kMarker);

  const QByteArray m(kMarker);
  // The first two are valid JSON of the wrong shape, the next two are cut off in the middle, and
  // the last four carry the marker under an error status, the 500 even as a well-formed string.
  const std::vector<Reply> replies = {
      Reply::json(Json{{"secret", kMarker}}),
      Reply::json(Json::array({kMarker})),
      Reply::raw(200, "\"" + m),
      Reply::raw(200, "{\"secret\": \"" + m + "\", "),
      Reply::json(Json(kMarker), 500),
      Reply::raw(400, "bad request: " + m),
      Reply::raw(418, m),
      Reply::raw(409, "secret=" + m),
  };
  for (const auto& reply : replies) {
    http.once(u"connectTenantAdmin"_s, "enableAndGenerate", reply);
    run(admin->enableAndGenerate("kiv"));
    http.once(u"connectTenantAdmin"_s, "rotateSecret", reply);
    run(admin->rotateSecret("kiv", 5));
  }
  // Eight replies through two calls each make 16 failures; the two good answers before them must
  // add none.
  EXPECT_EQ(failures.size(), 2 * replies.size());
  expectNowhere({});
  // Without a single report, the search through the reports above would have passed on nothing.
  EXPECT_FALSE(reporter->entries.empty());
}

// The page: the secret reaches its dialog only; a broken answer's snack bar says nothing of it.
TEST_F(PlatformAdminSecrets, ThePageKeepsTheSecretToItsDialog) {
  std::vector<QString> shown;
  std::vector<QString> snacks;
  PlatformAdminDialogs d;
  d.showSecret = [&](const QString& s) { shown.push_back(s); };
  d.rotateMinutes = [] { return std::optional<std::int64_t>(5); };
  d.snack = [&](const QString& t) { snacks.push_back(t); };
  PlatformAdminState state(runtime->platformAdmin(), d, {});
  finish(state.refresh());
  // No reply is planted here, so the server's model makes the secret itself, which is why it is
  // checked below with secretValid and not against the marker.
  finish(state.enableAndGenerate(u"kiv"_s));
  server->http().once(u"connectTenantAdmin"_s, "rotateSecret", Reply::json(Json(kMarker)));
  finish(state.rotate(u"kiv"_s));
  // The error body repeats the marker, so a snack bar that quoted the server would show it.
  server->http().once(u"connectTenantAdmin"_s, "rotateSecret", Reply::raw(400, QByteArray("echo ") + kMarker));
  finish(state.rotate(u"kiv"_s));
  // Three actions open two dialogs, as the failed rotation opens none. The check must stop the
  // test, because both elements are indexed below.
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_TRUE(server->model().platformAdmin().secretValid("kiv", shown[0].toStdString()));
  EXPECT_EQ(shown[1], QString::fromLatin1(kMarker));
  EXPECT_EQ(snacks, std::vector<QString>{u"Action failed — try again"_s});
  std::vector<QString> texts = snacks;
  for (const auto& t : *state.tenants()) texts.push_back(tenantTitle(t));
  expectNowhere(texts);
}

}  // namespace
}  // namespace kiv::messenger::testing
