// Beat tokens are secrets: a token in the answers of createMonitor and rotateToken, well
// formed or not, reaches no log line, failure text, error report or file the session writes.
#include <gtest/gtest.h>

#include <QDirIterator>
#include <QFile>
#include <QLoggingCategory>
#include <QMutex>
#include <QTemporaryDir>

#include "pulse_test_support.h"
#include "secret_scan_fixture.h"

namespace kiv::messenger::testing {
namespace {

using namespace Qt::StringLiterals;
using proto::Json;
using testserver::Reply;

// Has no character that JSON escapes, so a plain substring search finds it in a dumped reply as
// well as in raw text.
constexpr const char* kMarker = "pt_MARKER-7f3a9c1e-beat-token";

class PulseSecrets : public SecretScanFixture<PulseServerFixture> {
 protected:
  ErrorTags reportTags() const override { return {{"pulse.action", "createMonitor"}}; }
};

// Takes the token and URL as Json rather than strings, so a caller can build a record with a
// wrongly typed field, such as the number 5 for beatUrl.
Json createdJson(const Json& monitor, const Json& token, const Json& beatUrl) {
  return Json{{"__className__", "PulseMonitorCreated"},
              {"monitor", monitor},
              {"token", token},
              {"beatUrl", beatUrl}};
}

TEST_F(PulseSecrets, AMarkerTokenInCreateAndRotateAnswersLeavesNoTrace) {
  auto pulse = runtime->pulse();
  // This first call has no scripted reply; its monitor supplies a valid record for the scripted
  // answers and the id for the rotateToken calls.
  const auto real = finish(pulse->createMonitor({.name = "m", .periodSeconds = 60}));
  const Json monitor = real.monitor.toJson();
  const Json good = createdJson(monitor, kMarker, "https://example.test/pulse/beat");

  // Well formed: the caller gets the token, nothing else does.
  server->http().once(u"pulse"_s, "createMonitor", Reply::json(good));
  // Getting the marker back proves that the scripted reply was used and the token entered the
  // session. Without that, the searches below could pass with nothing to find.
  EXPECT_EQ(finish(pulse->createMonitor({.name = "m2", .periodSeconds = 60})).token, kMarker);
  server->http().once(u"pulse"_s, "rotateToken", Reply::json(good));
  EXPECT_EQ(finish(pulse->rotateToken({.id = *real.monitor.id})).token, kMarker);

  // Malformed answers whose failures quote the reply, and failed replies that echo it.
  const Json badUrl = createdJson(monitor, kMarker, 5);
  // Json copies by value, so breaking periodSeconds here leaves monitor and good intact for the
  // other replies.
  Json badMonitor = createdJson(monitor, kMarker, "u");
  badMonitor["monitor"]["periodSeconds"] = "sixty";
  // The mix covers wrong field types, JSON cut off after beatUrl, an array in place of an object,
  // other class names, and error statuses whose bodies carry the token.
  const std::vector<Reply> replies = {
      Reply::json(badUrl),
      Reply::json(badMonitor),
      Reply::raw(200, QByteArray("{\"token\": \"") + kMarker + "\", \"beatUrl\": "),
      Reply::json(good, 500),
      Reply::raw(400, QByteArray("bad request: token=") + kMarker),
      Reply::typedError("MessengerNotAuthenticatedException", Json{{"hint", good.dump()}}, 403),
      Reply::json(Json::array({good})),
      Reply::json(Json{{"__className__", "PulseMonitor"}, {"token", kMarker}}),
      Reply::json(Json{{"__className__", "NoSuchRecord"}, {"token", kMarker}}),
      Reply::raw(502, QByteArray::fromStdString(good.dump())),
      Reply::raw(422, QByteArray::fromStdString("echo: " + good.dump())),
  };
  for (const auto& reply : replies) {
    // Each reply serves one call, so it is queued again for rotateToken.
    server->http().once(u"pulse"_s, "createMonitor", reply);
    run(pulse->createMonitor({.name = "m3", .periodSeconds = 60}));
    server->http().once(u"pulse"_s, "rotateToken", reply);
    run(pulse->rotateToken({.id = *real.monitor.id}));
  }
  // Eleven replies through two calls make 22 runs, of which at least 16 must have been recorded as
  // failures.
  EXPECT_GE(failures.size(), 16u);
  // Shows that reply text does reach failure messages with the token replaced, so the marker's
  // absence below is not just due to replies never being quoted.
  EXPECT_TRUE(std::any_of(failures.begin(), failures.end(), [](const std::string& f) {
    return f.find("\"token\":\"<redacted>\"") != std::string::npos;
  })) << "some failure quotes the reply";
  // Disposing first lets the scans below include what shutdown logs or writes.
  finish(runtime->dispose());

  const QString marker = QString::fromLatin1(kMarker);
  {
    QMutexLocker lock(&secret_scan::mutex);
    for (const QString& line : lines) EXPECT_FALSE(line.contains(marker)) << line.toStdString();
  }
  for (const auto& f : failures) EXPECT_EQ(f.find(kMarker), std::string::npos) << f;
  // An empty list would let the loop below pass without checking anything.
  ASSERT_FALSE(reporter->entries.empty());
  for (const auto& entry : reporter->entries)
    EXPECT_EQ(entry.text.find(kMarker), std::string::npos) << entry.text;
  int files = 0;
  // QDir::Hidden is needed because the iterator otherwise skips hidden files.
  QDirIterator it(appSupport.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    QFile file(it.next());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << file.fileName().toStdString();
    // Searches raw bytes, so binary files are covered like text ones; indexOf gives -1 when
    // nothing matches.
    EXPECT_EQ(file.readAll().indexOf(kMarker), -1) << file.fileName().toStdString();
    ++files;
  }
  EXPECT_GT(files, 0) << "the session wrote its state and cache files";
}

}  // namespace
}  // namespace kiv::messenger::testing
