// The manifest check and the updater against the test server's update site: a key pair made
// per run, a recording installer runner, the time limits on virtual time.
#include <gtest/gtest.h>

#include <algorithm>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPushButton>
#include <QTemporaryDir>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "async/loop.h"
#include "async/scheduler.h"
#include "async/testing.h"
#include "l10n/quorvale_l10n.h"
#include "testserver/http_server.h"
#include "update/update_controller.h"
#include "update/update_installer.h"
#include "update/update_manifest.h"

namespace quorvale {
namespace {

using kiv::async::VirtualScheduler;
using kiv::async::testing::capture;
using kiv::async::testing::settle;
using kiv::testserver::HttpTestServer;
using kiv::testserver::Reply;
using namespace std::chrono_literals;

// An Ed25519 pair for this run: the public half as the build would pin it.
struct KeyPair {
  // The member initializers run before this body, so key is null when EVP_PKEY_keygen allocates
  // the new pair into it.
  KeyPair() {
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(context);
    EVP_PKEY_keygen(context, &key);
    EVP_PKEY_CTX_free(context);
    // The size goes in as the room in the buffer and comes back as the bytes written; a raw
    // Ed25519 public key is 32 bytes, so publicKey must be resized before the call.
    std::size_t size = 32;
    publicKey.resize(32);
    EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(publicKey.data()), &size);
  }
  ~KeyPair() { EVP_PKEY_free(key); }
  // Writes the private half unencrypted through a memory BIO, the text form that signInstaller
  // takes in sign().
  QByteArray pem() const {
    BIO* out = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    // BIO_get_mem_data hands out a pointer into the BIO's own buffer, so the bytes are copied into
    // text before BIO_free releases them.
    const long size = BIO_get_mem_data(out, &data);
    QByteArray text(data, static_cast<qsizetype>(size));
    BIO_free(out);
    return text;
  }
  // The ".sig" a release of `build` publishes for these bytes.
  QByteArray sign(const QByteArray& file, std::int64_t build = 25) const {
    // The statement binds build, length and SHA-512 together. A signature for one build therefore
    // doesn't fit another, even when the installer's bytes are the same.
    return signInstaller(pem(), {build, file.size(), QCryptographicHash::hash(file, QCryptographicHash::Sha512)});
  }
  EVP_PKEY* key = nullptr;
  QByteArray publicKey;
};

// The entry is spliced in as raw JSON, so a case can pass an object, an array or odd numbers. The
// windows build of 99 is a decoy: a reader that took the wrong platform would offer 99 where the
// tests expect 25 or nothing.
Reply manifest(const std::string& linuxEntry) {
  return Reply::raw(200, QByteArray::fromStdString("{\"windows\":{\"build\":99},\"linux\":" + linuxEntry + "}"),
                    "application/json");
}

// Gives each test its own server, folder, key pair and virtual clock. Controllers made within one
// test share the folder, so a second controller finds what the first one downloaded.
class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.listen());
    ASSERT_TRUE(folder.isValid());
  }

  // baseUrl() ends in a slash: installerUrl() appends to it directly, while callers of base() add
  // their own.
  QString base() const { return server.baseUrl().chopped(1); }
  QString installerUrl() const { return server.baseUrl() + QStringLiteral("files/setup.bin"); }

  // Waits on real sockets while virtual time stands still.
  template <class T>
  void wait(const std::shared_ptr<kiv::async::testing::Outcome<T>>& outcome) {
    // A fatal assertion needs a function returning void, which is why this wait is a helper; on
    // failure it leaves the helper, not the calling test.
    ASSERT_TRUE(settle([&] { return outcome->done; }));
  }

  // Runs one check against a manifest holding this entry. With the default running build of 24,
  // the lowest build that counts as an update is 25.
  std::optional<UpdateInfo> check(const std::string& entry, std::optional<std::int64_t> running = 24) {
    server.on(QStringLiteral("version.json"), "", manifest(entry));
    auto outcome = capture(checkForUpdate(QUrl(base() + QStringLiteral("/version.json")), running, clock));
    // The 20 s are real time for the sockets; the clock passed to checkForUpdate stands still, so
    // its own limits can't expire here.
    settle([&] { return outcome->done; }, 20s);
    EXPECT_TRUE(outcome->done && !outcome->error);
    // The value is an optional inside an optional: the outer one says whether the check produced a
    // result, the inner one whether that result is an update. value_or folds both into one.
    return outcome->value.value_or(std::nullopt);
  }

  // Sets up the three addresses of a release: manifest, installer, and the installer's address
  // plus ".sig". Without a given signature it signs these bytes for this build, so a caller passes
  // one to make a mismatch. Tests call on() again afterwards to replace single answers.
  void publish(std::int64_t build, const QByteArray& installer, std::optional<QByteArray> signature = {}) {
    server.on(QStringLiteral("version.json"), "",
              manifest("{\"build\":" + std::to_string(build) + ",\"url\":\"" + installerUrl().toStdString() + "\"}"));
    server.on(QStringLiteral("files/setup.bin"), "", Reply::raw(200, installer, "application/octet-stream"));
    server.on(QStringLiteral("files/setup.bin.sig"), "",
              Reply::raw(200, signature.value_or(keys.sign(installer, build)), "application/octet-stream"));
  }

  // Builds the updater's outside connections afresh on each call, all bound to this fixture. The
  // lambdas hold this, so they see later changes to the fixture's fields, and a controller made
  // from them must not outlive the test.
  UpdateSeams seams() {
    UpdateSeams s;
    s.site = {base(), keys.publicKey};
    // A subfolder that the fixture doesn't create, so the updater has to make it, and its
    // permissions can be tested.
    s.installer.folder = folder.path() + QStringLiteral("/quorvale_update");
    s.installer.scheduler = &clock;
    // Records the launch in place of running a program, and answers with startWorks.
    s.installer.startDetached = [this](const QString& program, const QStringList& arguments) {
      started.push_back({program, arguments});
      return startWorks;
    };
    // Release and exit write to the same log, so a test can compare their order as well as their
    // number. Exit just logs, or the test program itself would end.
    s.installer.releaseNativeResources = [this] { log.push_back("release"); };
    s.installer.exit = [this](int code) { log.push_back("exit " + std::to_string(code)); };
    // Reads the field at the time of the call. A test can thus raise running between download and
    // install and see the install judged by the new value.
    s.runningBuild = [this] { return std::optional<std::int64_t>(running); };
    s.report = [this](std::exception_ptr, const QString& message, const QString& phase, std::int64_t build) {
      reports.push_back({message, phase, build});
    };
    return s;
  }

  int installerRequests() const {
    return static_cast<int>(server.requestsFor(QStringLiteral("files/setup.bin"), "").size());
  }

  // What the report seam received, without the exception; tests match on the message text and the
  // phase.
  struct Report {
    QString message;
    QString phase;
    std::int64_t build;
  };

  HttpTestServer server;
  QTemporaryDir folder;
  // Moves only through advance(), so limits of many seconds are tested without waiting for them.
  VirtualScheduler clock;
  KeyPair keys;
  std::vector<std::pair<QString, QStringList>> started;
  bool startWorks = true;
  // The build that seams() reports as running; one below the 25 that most tests publish.
  std::int64_t running = 24;
  std::vector<std::string> log;
  std::vector<Report> reports;
};

// Each entry is one deviation from a good one. A fractional 25.9 is cut to 25, but the string "25"
// is refused; blanks around the address are trimmed, but an address of blanks alone gives nothing.
// 1e300 lies far outside std::int64_t, and an entry with "version":3 is refused whole. Plain http
// to an outside host is refused where https passes.
TEST_F(UpdateTest, TheManifestIsReadStrictly) {
  const QString url = installerUrl();
  const std::string u = url.toStdString();
  // expected holds the build that must be offered, or nullopt where the check must find no update.
  const struct {
    std::string entry;
    std::optional<std::int64_t> expected;
  } cases[] = {
      {"{\"build\":24,\"url\":\"" + u + "\"}", std::nullopt},
      {"{\"build\":25,\"url\":\"" + u + "\"}", 25},
      {"{\"build\":25.9,\"url\":\"" + u + "\"}", 25},
      {"{\"build\":\"25\",\"url\":\"" + u + "\"}", std::nullopt},
      {"{\"build\":25,\"url\":\"  " + u + "  \"}", 25},
      {"{\"build\":25,\"url\":\"  \"}", std::nullopt},  // only the site's download page
      {"{\"build\":25}", std::nullopt},
      {"{\"build\":25,\"url\":\"" + u + "\",\"version\":3}", std::nullopt},
      {"{\"build\":1e300,\"url\":\"" + u + "\"}", std::nullopt},
      {"{\"build\":25,\"url\":\"http://updates.example.org/setup\"}", std::nullopt},
      {"{\"build\":25,\"url\":\"https://updates.example.org/setup\"}", 25},
      {"[1]", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto info = check(c.entry);
    EXPECT_EQ(info ? std::optional<std::int64_t>(info->build) : std::nullopt, c.expected) << c.entry;
    // The https case has an address of its own, so the comparison is limited to entries naming the
    // test server. For the entry with blanks it proves that the returned address is the trimmed
    // one.
    if (info && c.expected && c.entry.find(u) != std::string::npos) {
      EXPECT_EQ(info->url, url);
    }
  }
  // The same entry gives nothing in the first case, where 24 is running; with the running build
  // unknown, 24 is newer than the assumed 23.
  EXPECT_TRUE(check("{\"build\":24,\"url\":\"" + u + "\"}", std::nullopt)) << "unknown running build: 23";
}

TEST_F(UpdateTest, BrokenAnswersAndSilenceGiveNoUpdate) {
  const auto url = QUrl(base() + QStringLiteral("/version.json"));
  // A missing manifest, text that isn't JSON, an array where an object belongs, and an address
  // holding the byte 0xff, which is not valid UTF-8.
  const Reply replies[] = {
      Reply::empty(404),
      Reply::raw(200, "not json"),
      Reply::raw(200, "[{\"linux\":{\"build\":30}}]"),
      Reply::raw(200, QByteArray("{\"linux\":{\"build\":30,\"url\":\"https://a.example/\xff\"}}")),
  };
  for (const Reply& reply : replies) {
    server.on(QStringLiteral("version.json"), "", reply);
    auto outcome = capture(checkForUpdate(url, 24, clock));
    // The clock isn't advanced in this loop, so these answers must settle the check by themselves
    // and not through a time limit.
    ASSERT_TRUE(settle([&] { return outcome->done; }));
    EXPECT_FALSE(outcome->value.value_or(std::nullopt)) << reply.body.toStdString();
  }
  // The request arrives but no headers come back, so just the time limit can end this check.
  server.on(QStringLiteral("version.json"), "", Reply::faulty(Reply::Fault::noHeaders));
  auto silent = capture(checkForUpdate(url, 24, clock));
  // Four requests came from the loop above, so the fifth is the silent one. Waiting for it makes
  // sure the request is under way before virtual time moves.
  settle([&] { return !server.requestsFor(QStringLiteral("version.json"), "").empty() &&
                      server.requests().size() >= 5; });
  clock.advance(11s);
  // The predicate never holds, so this simply runs the loop for 50 ms of real time; a limit that
  // fired too early would show up in the next line.
  settle([] { return false; }, 50ms);
  EXPECT_FALSE(silent->done) << "still within the 12 s for the headers";
  // 11 s and 1 s make the full 12 s.
  clock.advance(1s);
  ASSERT_TRUE(settle([&] { return silent->done; }));
  EXPECT_FALSE(silent->value.value_or(std::nullopt));
}

TEST_F(UpdateTest, ADownloadFillsTheInstallerAndACompleteOneIsReused) {
  const QByteArray installer(300 * 1024, 'i');
  publish(25, installer);
  UpdateController controller(seams());
  std::vector<int> percents;
  // Collects the percentage at each change that carries progress, so the order and the final value
  // can be examined after the download.
  QObject::connect(&controller, &UpdateController::changed, [&] {
    if (controller.progress()) percents.push_back(updatePercent(*controller.progress()));
  });
  auto first = capture(UpdateController::checkNow(&controller));
  wait(first);
  // The check answers as soon as the download has begun and doesn't wait for its end; the phase
  // tells when the file is ready.
  EXPECT_EQ(first->value, UpdateCheckOutcome::downloading);
  // A check while downloading answers so and starts nothing.
  auto during = capture(UpdateController::checkNow(&controller));
  wait(during);
  EXPECT_EQ(during->value, UpdateCheckOutcome::downloading);
  ASSERT_TRUE(settle([&] { return controller.phase() == UpdatePhase::ready; }));
  EXPECT_EQ(installerRequests(), 1);
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
  EXPECT_EQ(percents.back(), 100);
  const QString path = *controller.installerPath();
  QFile meta(path + QStringLiteral(".meta.json"));
  ASSERT_TRUE(meta.open(QIODevice::ReadOnly));
  // The record is compared byte for byte: 300 * 1024 is 307200.
  EXPECT_EQ(meta.readAll(), QByteArray("{\"build\":25,\"size\":307200}"));
  EXPECT_FALSE(QFileInfo::exists(path + QStringLiteral(".part")));
  // In Qt's permission bits 0x0070 is the group and 0x0007 everyone else, so the mask demands that
  // neither has any access.
  EXPECT_EQ(QFileInfo(QFileInfo(path).absolutePath()).permissions().toInt() & 0x0077, 0) << "the user's own folder";

  auto ready = capture(UpdateController::checkNow(&controller));
  wait(ready);
  EXPECT_EQ(ready->value, UpdateCheckOutcome::readyToInstall);

  // A later run finds the complete installer and downloads nothing.
  UpdateController later(seams());
  auto again = capture(UpdateController::checkNow(&later));
  wait(again);
  EXPECT_EQ(again->value, UpdateCheckOutcome::readyToInstall);
  // The count still stands at 1, so this controller took the file left in the shared folder.
  EXPECT_EQ(installerRequests(), 1);

  // A record of another build, or of another size, is no complete installer.
  for (const QByteArray& record : {QByteArray("{\"build\":26,\"size\":307200}"), QByteArray("{\"build\":25,\"size\":5}")}) {
    QFile rewrite(path + QStringLiteral(".meta.json"));
    ASSERT_TRUE(rewrite.open(QIODevice::WriteOnly | QIODevice::Truncate));
    rewrite.write(record);
    rewrite.close();
    // The installer itself is untouched and just its record differs, so each refusal comes from
    // comparing the record with build 25 and the file's real 307200 bytes.
    auto found = capture(findExistingInstaller(seams().installer, 25));
    wait(found);
    EXPECT_FALSE(found->value.value_or(std::nullopt)) << record.toStdString();
  }
}

TEST_F(UpdateTest, BootstrapChecksOnceAndOverlappingChecksDownloadOnce) {
  publish(25, QByteArray(64 * 1024, 'b'));
  UpdateController controller(seams());
  // Both checks are started before either is awaited, so the second meets the first in flight.
  // They must share one manifest request and one download.
  auto a = capture(UpdateController::checkNow(&controller));
  auto b = capture(UpdateController::checkNow(&controller));
  wait(a);
  wait(b);
  EXPECT_EQ(a->value, UpdateCheckOutcome::downloading);
  EXPECT_EQ(b->value, UpdateCheckOutcome::downloading);
  ASSERT_TRUE(settle([&] { return controller.phase() == UpdatePhase::ready; }));
  EXPECT_EQ(installerRequests(), 1);
  EXPECT_EQ(server.requestsFor(QStringLiteral("version.json"), "").size(), 1u);

  // This controller starts with the installer already in the folder. Its two bootstraps together
  // add one manifest request, taking the count from 1 to 2.
  UpdateController fresh(seams());
  auto one = capture(UpdateController::bootstrap(&fresh));
  auto two = capture(UpdateController::bootstrap(&fresh));
  wait(one);
  wait(two);
  EXPECT_EQ(server.requestsFor(QStringLiteral("version.json"), "").size(), 2u);
}

TEST_F(UpdateTest, FailedDownloadsAreReportedAndLeaveNoPartialFile) {
  const QByteArray installer(10 * 1024 * 1024, 'x');
  publish(25, installer);
  Reply truncated = Reply::raw(200, installer.left(3 * 1024 * 1024), "application/octet-stream");
  // The headers promise 10485760 bytes but the body ends after 3145728, the two numbers the
  // report's message must carry.
  truncated.declaredLength = installer.size();
  server.on(QStringLiteral("files/setup.bin"), "", truncated);
  UpdateController controller(seams());
  // The outcome is dropped because it settles when the download starts; a failed download shows in
  // the phase and in reports.
  capture(UpdateController::checkNow(&controller));
  ASSERT_TRUE(settle([&] { return controller.phase() == UpdatePhase::error; }));
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].message.startsWith(QStringLiteral("update download failed: installer truncated: 3145728/10485760")))
      << reports[0].message.toStdString();
  EXPECT_EQ(reports[0].phase, QStringLiteral("update.download"));
  EXPECT_EQ(reports[0].build, 25);
  const QString path = seams().installer.folder + QStringLiteral("/QuorvaleSetup.exe");
  EXPECT_FALSE(QFileInfo::exists(path + QStringLiteral(".part")));
  EXPECT_FALSE(QFileInfo::exists(path + QStringLiteral(".meta.json")));
  UpdateAppBarAction action(&controller, lookupQuorvaleL10n(QLocale(QLocale::English)));
  // isVisibleTo asks whether the button would show if its parent were shown; the action itself is
  // never put on screen here.
  EXPECT_TRUE(action.button()->isVisibleTo(&action)) << "the Update button offers a new download";

  // No length: no progress, and the size check is skipped.
  Reply unsized = Reply::raw(200, installer.left(1000), "application/octet-stream");
  unsized.noContentLength = true;
  server.on(QStringLiteral("files/setup.bin"), "", unsized);
  // The content is now just the first 1000 bytes, so the signature has to be made anew for them.
  server.on(QStringLiteral("files/setup.bin.sig"), "", Reply::raw(200, keys.sign(installer.left(1000))));
  bool sawProgress = false;
  QObject::connect(&controller, &UpdateController::changed, [&] { sawProgress |= controller.progress().has_value(); });
  // From the error phase, install() fetches the installer again and ends at ready; it doesn't go
  // on to start it.
  capture(UpdateController::install(&controller));
  ASSERT_TRUE(settle([&] { return controller.phase() == UpdatePhase::ready; }));
  EXPECT_FALSE(sawProgress);

  // A stall: nothing for 60 s fails the download as stalled.
  UpdateController stalled(seams());
  // Build 26 keeps the installer of build 25, now complete in the same folder, from being reused,
  // so a download really begins.
  publish(26, installer);
  Reply stall = Reply::raw(200, installer, "application/octet-stream");
  stall.stallAfter = 4096;
  server.on(QStringLiteral("files/setup.bin"), "", stall);
  capture(UpdateController::checkNow(&stalled));
  // Progress proves that the first bytes have arrived. Only then does the clock move, so the 60 s
  // are measured within the body and not while connecting.
  ASSERT_TRUE(settle([&] { return stalled.phase() == UpdatePhase::downloading && stalled.progress(); }));
  clock.advance(59s);
  // Gives a stall limit that fired too early 50 ms of real time to show; 59 s must leave the
  // download running, and one more second must end it.
  settle([] { return false; }, 50ms);
  EXPECT_EQ(stalled.phase(), UpdatePhase::downloading);
  clock.advance(1s);
  ASSERT_TRUE(settle([&] { return stalled.phase() == UpdatePhase::error; }));
  EXPECT_TRUE(reports.back().message.contains(QStringLiteral("installer stalled")));
}

TEST_F(UpdateTest, OnlyAWellSignedInstallerStartsAndThenTheProgramEnds) {
  const QByteArray installer(128 * 1024, 's');
  // The signature is genuine but made for other bytes. The download still reaches ready, because
  // the signature is judged at install.
  publish(25, installer, keys.sign(QByteArray("something else")));
  UpdateController controller(seams());
  capture(UpdateController::checkNow(&controller));
  ASSERT_TRUE(settle([&] { return controller.phase() == UpdatePhase::ready; }));

  UpdateAppBarAction action(&controller, lookupQuorvaleL10n(QLocale(QLocale::English)));
  std::vector<QString> snacks;
  // Takes the place of the real snack bar, so its text and duration can be examined.
  action.showSnackBar = [&](const QString& text, std::chrono::milliseconds duration) {
    snacks.push_back(text);
    EXPECT_EQ(duration, 8s);
  };
  // The good signature goes up after the bad one was fetched, so the first press still fails on
  // the stored one, and the download that follows picks up the good one.
  server.on(QStringLiteral("files/setup.bin.sig"), "", Reply::raw(200, keys.sign(installer)));
  action.button()->click();
  ASSERT_TRUE(settle([&] { return !snacks.empty(); }));
  EXPECT_TRUE(started.empty()) << "a bad signature never starts";
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].phase, QStringLiteral("update.install"));
  EXPECT_TRUE(reports[0].message.startsWith(QStringLiteral("update install failed: ")));
  EXPECT_EQ(installerRequests(), 2) << "downloaded again";
  EXPECT_TRUE(snacks[0].startsWith(QStringLiteral("Couldn't start the installer")));
  // By the time the snack bar appears, the second download is complete, so the next install()
  // works with the new signature.
  ASSERT_EQ(controller.phase(), UpdatePhase::ready);

  auto installing = capture(UpdateController::install(&controller));
  // Waits for the launch and not for the outcome, which stays open until the virtual clock has
  // passed the exit delay.
  settle([&] { return !started.empty(); });
  ASSERT_EQ(started.size(), 1u);
  const QString dir = seams().installer.folder;
  EXPECT_EQ(started[0].first, dir + QStringLiteral("/QuorvaleSetup.exe"));
  EXPECT_EQ(started[0].second, (QStringList{QStringLiteral("/SILENT"), QStringLiteral("/NOCANCEL"),
                                            QStringLiteral("/LOG=") + dir + QStringLiteral("/setup.log")}));
  // The mask leaves out 0x0700, Qt's bits for the current user, which depend on who runs the test.
  // What remains must be read, write and execute for the owner and nothing for group or others.
  EXPECT_EQ(QFileInfo(started[0].first).permissions().toInt() & 0x7077,
            (QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner).toInt());
  EXPECT_EQ(log, (std::vector<std::string>{"release"}));
  // The exit must come 700 ms after the start: at 699 ms the log is unchanged, and one more
  // millisecond adds the exit.
  clock.advance(699ms);
  EXPECT_EQ(log, (std::vector<std::string>{"release"}));
  clock.advance(1ms);
  ASSERT_TRUE(settle([&] { return installing->done; }));
  EXPECT_EQ(log, (std::vector<std::string>{"release", "exit 0"}));
}

TEST_F(UpdateTest, APressWhileTheInstallerStartsStartsNothingMore) {
  publish(25, QByteArray(64 * 1024, 'p'));
  UpdateController controller(seams());
  capture(UpdateController::checkNow(&controller));
  ASSERT_TRUE(settle([&] { return controller.phase() == UpdatePhase::ready; }));
  UpdateAppBarAction action(&controller, lookupQuorvaleL10n(QLocale(QLocale::English)));
  action.button()->click();
  ASSERT_TRUE(settle([&] { return !started.empty(); }));
  EXPECT_EQ(controller.phase(), UpdatePhase::installing);
  // The button is disabled while installing, so the second attempt below calls install() directly
  // to test the controller's own guard.
  EXPECT_FALSE(action.button()->isEnabled());
  // A second press in the moment before the program ends.
  auto again = capture(UpdateController::install(&controller));
  clock.advance(kInstallerExitDelay);
  // Waiting for at least two entries rather than exactly two lets the comparison below catch a
  // second release or exit.
  ASSERT_TRUE(settle([&] { return again->done && log.size() >= 2; }));
  EXPECT_EQ(started.size(), 1u);
  EXPECT_EQ(log, (std::vector<std::string>{"release", "exit 0"}));
}

TEST_F(UpdateTest, TheSignatureMustVouchForTheAnnouncedNewerBuild) {
  const QByteArray installer(96 * 1024, 'v');
  const QByteArray genuine = keys.sign(installer, 25);
  QByteArray edited = genuine;
  // Rewrites the build line in the signed statement but keeps the signature made over "build 25",
  // so the text matches the manifest while the signature no longer matches the text.
  edited.replace("build 25\n", "build 26\n");
  // runningAtInstall applies after the download, and starts says whether the installer may be
  // launched.
  const struct {
    const char* what;
    std::int64_t announced;
    QByteArray signature;
    std::int64_t runningAtInstall;
    bool starts;
  } cases[] = {
      {"the signed build as announced", 25, genuine, 24, true},
      {"an older signed installer announced as newer", 26, genuine, 24, false},
      {"the statement edited to the announced build", 26, edited, 24, false},
      {"a build the program already runs", 25, genuine, 25, false},
  };
  for (const auto& c : cases) {
    started.clear();
    reports.clear();
    running = 24;
    publish(c.announced, installer, c.signature);
    UpdateController controller(seams());
    capture(UpdateController::checkNow(&controller));
    ASSERT_TRUE(settle([&] { return controller.phase() == UpdatePhase::ready; })) << c.what;
    // Set after the download on purpose: the last case downloads 25 as newer than 24, and by
    // install time 25 is running, so the install must be refused.
    running = c.runningAtInstall;
    auto installing = capture(UpdateController::install(&controller));
    // A launch shows in started while the outcome is still waiting for the exit delay, and a
    // refusal finishes without a launch, so either one ends the wait.
    ASSERT_TRUE(settle([&] { return !started.empty() || installing->done; })) << c.what;
    EXPECT_EQ(!started.empty(), c.starts) << c.what;
    if (!c.starts) {
      ASSERT_EQ(reports.size(), 1u) << c.what;
      EXPECT_EQ(reports[0].phase, QStringLiteral("update.install"));
    }
    // Lets a launched case run through its exit before the controller goes out of scope.
    clock.advance(kInstallerExitDelay);
    settle([&] { return installing->done; }, 20s);
  }
}

TEST_F(UpdateTest, DownloadsAreBoundedAndARefusedOneLeavesNothing) {
  const QByteArray installer(256 * 1024, 'g');
  const QString path = folder.path() + QStringLiteral("/quorvale_update/QuorvaleSetup.exe");
  Reply huge = Reply::raw(200, installer, "application/octet-stream");
  // 2 << 30 is 2147483648, the number in the expected message. The body holds just 256 KiB, so the
  // refusal must rest on the announced length.
  huge.declaredLength = std::int64_t{2} << 30;
  Reply growing = Reply::raw(200, installer, "application/octet-stream");
  // Without an announced length the bound has to be applied to the bytes as they arrive: 262144
  // come in against a limit of 65536.
  growing.noContentLength = true;
  // A valid signature followed by 4096 line breaks, so its length alone is the reason for refusal.
  Reply longSignature = Reply::raw(200, keys.sign(installer) + QByteArray(4096, '\n'));
  const struct {
    const char* what;
    std::optional<Reply> installerReply;
    std::optional<Reply> signatureReply;
    std::int64_t limit;
    const char* message;
  } cases[] = {
      {"a 2 GiB installer announced", huge, std::nullopt, kInstallerLimit, "installer too large: 2147483648"},
      {"an installer growing past the bound", growing, std::nullopt, 64 * 1024, "installer larger than 65536"},
      {"a signature of kilobytes", std::nullopt, longSignature, kInstallerLimit, "signature too large"},
  };
  for (const auto& c : cases) {
    reports.clear();
    // Starts each case from a good release and then replaces one answer, so the error can be
    // traced to that one.
    publish(25, installer);
    if (c.installerReply) server.on(QStringLiteral("files/setup.bin"), "", *c.installerReply);
    if (c.signatureReply) server.on(QStringLiteral("files/setup.bin.sig"), "", *c.signatureReply);
    UpdateSeams bounded = seams();
    bounded.installer.installerLimit = c.limit;
    UpdateController controller(bounded);
    capture(UpdateController::checkNow(&controller));
    ASSERT_TRUE(settle([&] { return controller.phase() == UpdatePhase::error; })) << c.what;
    ASSERT_EQ(reports.size(), 1u) << c.what;
    EXPECT_TRUE(reports[0].message.contains(QString::fromUtf8(c.message))) << reports[0].message.toStdString();
    EXPECT_FALSE(QFileInfo::exists(path + QStringLiteral(".part"))) << c.what;
    // The signature has a partial file of its own, which must be gone after a failure just like
    // the installer's.
    EXPECT_FALSE(QFileInfo::exists(path + QStringLiteral(".sig.part"))) << c.what;
    EXPECT_FALSE(QFileInfo::exists(path + QStringLiteral(".meta.json"))) << c.what;
  }
}

TEST_F(UpdateTest, AnAddressWithAQueryInstallsAndNeverReachesAReport) {
  const QByteArray installer(32 * 1024, 'q');
  const QString query = QStringLiteral("?token=s3cret-presigned");
  const QString url = installerUrl() + query;
  server.on(QStringLiteral("version.json"), "",
            manifest("{\"build\":25,\"url\":\"" + url.toStdString() + "\"}"));
  server.on(QStringLiteral("files/setup.bin") + query, "", Reply::raw(200, installer, "application/octet-stream"));
  // The ".sig" belongs to the path, so it stands before the question mark; put after the token, it
  // would ask for another address.
  server.on(QStringLiteral("files/setup.bin.sig") + query, "", Reply::raw(200, keys.sign(installer)));
  UpdateController controller(seams());
  capture(UpdateController::checkNow(&controller));
  ASSERT_TRUE(settle([&] { return controller.phase() == UpdatePhase::ready; }));
  auto installing = capture(UpdateController::install(&controller));
  ASSERT_TRUE(settle([&] { return !started.empty() || installing->done; }));
  EXPECT_EQ(started.size(), 1u) << "the signature's address keeps the query after the path";
  EXPECT_TRUE(reports.empty());

  const Reply failures[] = {Reply::empty(404), Reply::faulty(Reply::Fault::closeBeforeHeaders),
                            Reply::faulty(Reply::Fault::dropMidBody)};
  for (const Reply& failure : failures) {
    reports.clear();
    // A complete build 25 in the folder would be reused, and the failing answer would never be
    // requested.
    QDir(seams().installer.folder).removeRecursively();  // nothing kept from the install above
    server.on(QStringLiteral("files/setup.bin") + query, "", failure);
    UpdateController failing(seams());
    capture(UpdateController::checkNow(&failing));
    ASSERT_TRUE(settle([&] { return failing.phase() == UpdatePhase::error; }));
    ASSERT_EQ(reports.size(), 1u);
    // The token, the file name and the host each stand for one part of the address; none may
    // appear in the message.
    for (const char* secret : {"s3cret", "setup.bin", "127.0.0.1"})
      EXPECT_FALSE(reports[0].message.contains(QLatin1String(secret))) << reports[0].message.toStdString();
  }
  // The first install is still waiting for its exit on the virtual clock, so it is finished here
  // while its controller exists.
  clock.advance(kInstallerExitDelay);
  settle([&] { return installing->done; }, 20s);
}

TEST_F(UpdateTest, OffWithoutSiteAndKeyAsksNothingAndShowsNothing) {
  UpdateSeams off = seams();
  // The site's address stays set; the missing key alone must switch the updater off.
  off.site.publicKey.clear();
  UpdateController controller(off);
  EXPECT_FALSE(controller.available());
  auto boot = capture(UpdateController::bootstrap(&controller));
  wait(boot);
  auto asked = capture(UpdateController::checkNow(&controller));
  wait(asked);
  // A check asked for by hand ends in an error, and the request list below shows that neither it
  // nor the bootstrap contacted the server.
  EXPECT_TRUE(asked->error) << "no claim of being up to date";
  EXPECT_TRUE(server.requests().empty());
  UpdateAppBarAction action(&controller, lookupQuorvaleL10n(QLocale(QLocale::English)));
  EXPECT_TRUE(action.isHidden());
  EXPECT_FALSE(configuredUpdateSite().enabled()) << "a default build has no updater";
}

// Values outside 0 to 1 are clamped: -0.2 gives 0 and 1.7 gives 100. Within the range the result
// is rounded, halves upwards: 0.004 is 0.4 percent and gives 0, 0.125 is 12.5 percent and gives
// 13.
TEST(UpdatePercentTest, ClampedAndRounded) {
  EXPECT_EQ(updatePercent(-0.2), 0);
  EXPECT_EQ(updatePercent(0.004), 0);
  EXPECT_EQ(updatePercent(0.125), 13);
  EXPECT_EQ(updatePercent(1.7), 100);
}

}  // namespace
}  // namespace quorvale
