// File actions with fake desktops, private temporary copies, the audio row's state machine with
// a fake player, and the contact cards' adds.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QThreadPool>

#include "async/completion.h"
#include "async/loop.h"
#include "async/testing.h"
#include "async/worker_pool.h"
#include "bubbles/audio_row_model.h"
#include "bubbles/file_actions.h"
#include "bubbles/special_cards.h"
#include "bubbles_test_support.h"
#include "ui/shared_components.h"
#include "utils/on_worker.h"

namespace kiv::messenger {
namespace {

using namespace testing;

// Work handed to a worker thread comes back as it left: a failure as the type it was thrown as
// (callers tell a refusal from a fault by its type), a result moved out whole, one that cannot
// be copied too. It runs on the program's own pool, never on Qt's, whose threads the window's
// thread waits for when it scales a large picture.
TEST(WorkOnAWorker, FailuresKeepTheirTypeAndResultsAreMovedOut) {
  // The declared return type is needed: a lambda that does nothing but throw would be deduced as
  // void, and the task would then carry no int.
  auto failed = kiv::async::testing::capture(
      onWorker([]() -> int { throw std::invalid_argument("not a page"); }));
  // A unique_ptr has no copy constructor, so this line compiles only as long as the result is
  // moved at each step from the worker to the captured value.
  auto moved = kiv::async::testing::capture(
      onWorker([] { return std::make_unique<std::string>("rooms"); }));
  // The question is asked inside the work itself, since currentThread() answers for the thread
  // that calls it; the test's thread reads the resulting bool afterwards.
  auto where = kiv::async::testing::capture(onWorker([] {
    const QThread* self = QThread::currentThread();
    return async::workerPool()->contains(self) && !QThreadPool::globalInstance()->contains(self);
  }));
  // One run of the loop finishes all three tasks. It is an ASSERT because the checks below
  // dereference values that are there only once the tasks are done.
  ASSERT_TRUE(kiv::async::testing::runUntil(
      [&] { return failed->done && moved->done && where->done; }));
  EXPECT_TRUE(where->value && *where->value);
  const auto refusal = failed->errorAs<std::invalid_argument>();
  ASSERT_TRUE(refusal);
  EXPECT_STREQ(refusal->what(), "not a page");
  // Two things are checked before the double dereference: that the task left a value, and that the
  // unique_ptr inside it was not emptied on the way.
  ASSERT_TRUE(moved->value && *moved->value);
  EXPECT_EQ(**moved->value, "rooms");
}

TEST(FilePreviewRules, PreviewableAndWrapping) {
  struct Case {
    const char* name;
    const char* mime;
    std::int64_t size;
    bool preview;
  };
  // The sizes 2097152 and 2097153 stand on both sides of the limit, 2 * 1024 * 1024, which itself
  // still counts as previewable. A name or a type is enough alone: "app.log" passes with a generic
  // type, "README" by its text type, "main.cpp" with no type. Case matters in neither.
  const Case cases[] = {
      {"app.log", "application/octet-stream", 2097152, true},
      {"app.log", "application/octet-stream", 2097153, false},
      {"notes.TXT", "application/octet-stream", 10, true},
      {"README", "text/plain", 10, true},
      {"data", "APPLICATION/JSON", 10, true},
      {"main.cpp", "", 10, true},
      {".env", "", 10, false},
      {"photo.png", "image/png", 10, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isTextPreviewable(QLatin1String(c.name), QLatin1String(c.mime), c.size), c.preview) << c.name;
  }
  EXPECT_TRUE(wrapsLinesByDefault(QStringLiteral("notes.TXT")));
  EXPECT_TRUE(wrapsLinesByDefault(QStringLiteral("README")));
  EXPECT_FALSE(wrapsLinesByDefault(QStringLiteral("data.csv")));
  EXPECT_FALSE(wrapsLinesByDefault(QStringLiteral("x.MD")));
  // A leading dot starts no extension, so ".env" gives nothing for the preview rule above to go
  // by. With several dots the last one counts, and the result keeps its dot: "archive.tar.gz"
  // gives ".gz".
  EXPECT_EQ(fileExtension(QStringLiteral(".env")), QString());
  EXPECT_EQ(fileExtension(QStringLiteral("archive.tar.gz")), QStringLiteral(".gz"));
}

TEST(FileNames, SafeNames) {
  // The last path part is taken first, with slash and backslash both as separators, then forbidden
  // characters become underscores: "../../evil:name?.txt" leaves "evil:name?.txt", then
  // "evil_name_.txt". When nothing usable is left, as with blanks, ".." or "ok/", the name falls
  // back to "file.bin".
  const std::pair<const char*, const char*> cases[] = {
      {"../../evil:name?.txt", "evil_name_.txt"},
      {"   ", "file.bin"},
      {"dir\\win.doc", "win.doc"},
      {"a<b>c|d*e\"f", "a_b_c_d_e_f"},
      {"..", "file.bin"},
      {"ok/", "file.bin"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(safeFileName(QLatin1String(in)), QLatin1String(out)) << in;
  // A control character such as the tab is replaced by an underscore, while the bidirectional
  // controls below are dropped without a trace.
  EXPECT_EQ(safeFileName(QStringLiteral("tab\there")), QStringLiteral("tab_here"));
  // Bidirectional controls go from shown and saved names: no "invoice<U+202E>fdp.exe" reading as a PDF.
  for (const char16_t control : {u'\u200E', u'\u200F', u'\u202A', u'\u202B', u'\u202C', u'\u202D', u'\u202E',
                                 u'\u2066', u'\u2067', u'\u2068', u'\u2069'}) {
    const QString name = QStringLiteral("invoice") + QChar(control) + QStringLiteral("fdp.exe");
    EXPECT_EQ(safeFileName(name), QStringLiteral("invoicefdp.exe")) << int(control);
    EXPECT_EQ(shownFileName(name), QStringLiteral("invoicefdp.exe")) << int(control);
  }
}

TEST(FilePreviewRules, VeryLongLinesAreShownUnwrapped) {
  EXPECT_FALSE(hasVeryLongLine(QString()));
  // The limit is inclusive and the count starts again at each line break: two lines of exactly
  // kLongLineUnits pass, though the text as a whole is longer than the limit.
  EXPECT_FALSE(hasVeryLongLine(QString(kLongLineUnits, u'x') + u'\n' + QString(kLongLineUnits, u'y')));
  // One unit over the limit is enough, and the long line stands second, so looking at the first
  // line alone would miss it.
  EXPECT_TRUE(hasVeryLongLine(QStringLiteral("short\n") + QString(kLongLineUnits + 1, u'x')));
  EXPECT_TRUE(hasVeryLongLine(QString(2 * 1024 * 1024, u'x')));
}

TEST(FilePreviewRules, VeryLongLinesAreCutWithAnEllipsis) {
  const QString ok(kLongLineUnits, u'x');
  const QString ell(QChar(0x2026));
  struct Case {
    QString text;
    QString shown;
  };
  const Case cases[] = {
      {QString(), QString()},
      {QStringLiteral("a\nb\n"), QStringLiteral("a\nb\n")},
      {ok + u'\n' + ok, ok + u'\n' + ok},
      {QStringLiteral("short\n") + QString(2 * 1024 * 1024, u'y') + QStringLiteral("\nend"),
       QStringLiteral("short\n") + QString(kLongLineUnits, u'y') + ell + QStringLiteral("\nend")},
      // A character of two units is never split at the cut.
      {QString(kLongLineUnits - 1, u'z') + QStringLiteral("\U0001F600tail"), QString(kLongLineUnits - 1, u'z') + ell},
  };
  // In the last case the z's fill kLongLineUnits - 1 units and the emoji takes two, so the limit
  // falls in its middle; the whole emoji goes, and one unit fewer than the limit stands before the
  // ellipsis. The text's size is printed on failure because the texts run to megabytes.
  for (const auto& k : cases) EXPECT_EQ(cutLongLines(k.text), k.shown) << k.text.size();
}

TEST(FileNames, UniqueFilesAreCreatedExclusively) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  // A failed creation becomes an empty name, so it shows up as a mismatch in the comparison and
  // not as a dereferenced empty optional.
  auto name = [](const std::optional<QString>& path) { return path ? QFileInfo(*path).fileName() : QString(); };
  // The temporary QFile closes at the end of the statement and leaves an empty file behind, which
  // is all that is needed to occupy the name.
  QFile(dir.filePath(QStringLiteral("report.pdf"))).open(QIODevice::WriteOnly);
  EXPECT_EQ(name(createUniqueFile(dir.path(), QStringLiteral("report.pdf"))), QStringLiteral("report (1).pdf"));
  // The call above already created "report (1).pdf", not merely proposed it, so the same request
  // now moves on to the next number.
  EXPECT_EQ(name(createUniqueFile(dir.path(), QStringLiteral("report.pdf"))), QStringLiteral("report (2).pdf"));
  QFile(dir.filePath(QStringLiteral("archive.tar.gz"))).open(QIODevice::WriteOnly);
  // The number goes before the last extension, by the same split as fileExtension: "archive.tar" +
  // " (1)" + ".gz". For ".env" below, which has no extension, it goes to the end.
  EXPECT_EQ(name(createUniqueFile(dir.path(), QStringLiteral("archive.tar.gz"))), QStringLiteral("archive.tar (1).gz"));
  QFile(dir.filePath(QStringLiteral(".env"))).open(QIODevice::WriteOnly);
  EXPECT_EQ(name(createUniqueFile(dir.path(), QStringLiteral(".env"))), QStringLiteral(".env (1)"));
  // A planted link under the wanted name is taken as taken, never written through.
  const QString target = dir.filePath(QStringLiteral("target"));
  // The link dangles, since its target was never created. QFile::exists follows links and would
  // call the name free, so the name has to be claimed by creating the file exclusively.
  QFile::link(target, dir.filePath(QStringLiteral("x.txt")));
  EXPECT_EQ(name(createUniqueFile(dir.path(), QStringLiteral("x.txt"))), QStringLiteral("x (1).txt"));
  EXPECT_FALSE(QFile::exists(target));
  // Over-long names keep their extension within 255 bytes.
  const QString longName = QString(300, QChar(0x044F)) + QStringLiteral(".pdf");  // 2 bytes each
  const auto first = createUniqueFile(dir.path(), longName);
  const auto second = createUniqueFile(dir.path(), longName);
  ASSERT_TRUE(first && second);
  EXPECT_LE(name(first).toUtf8().size(), 255);
  EXPECT_LE(name(second).toUtf8().size(), 255);
  EXPECT_TRUE(name(first).endsWith(QStringLiteral(".pdf")));
  // The number must fit within the 255 bytes too: " (1).pdf" takes 8 of them and leaves 247 for
  // the stem, at most 123 letters of two bytes, where the first name could keep 125.
  EXPECT_TRUE(name(second).endsWith(QStringLiteral(" (1).pdf")));
  // The attempts are capped.
  QFile(dir.filePath(QStringLiteral("c.txt"))).open(QIODevice::WriteOnly);
  QFile(dir.filePath(QStringLiteral("c (1).txt"))).open(QIODevice::WriteOnly);
  // The last argument limits the numbered tries. "c.txt" and "c (1).txt" are both taken, so with a
  // limit of 1 the result is nullopt and "c (2).txt" is not tried.
  EXPECT_EQ(createUniqueFile(dir.path(), QStringLiteral("c.txt"), 1), std::nullopt);
  EXPECT_EQ(createUniqueFile(dir.path() + QStringLiteral("/missing"), QStringLiteral("c.txt")), std::nullopt);
}

// Gives each test an empty cache folder of its own, so that private copies land there and the
// user's real cache is left alone. The folder goes away with the fixture.
class PrivateTemp : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(home_.isValid());
    qputenv("XDG_CACHE_HOME", home_.path().toUtf8());
    // In test mode QStandardPaths uses its own test locations and ignores XDG_CACHE_HOME, so the
    // variable set above would have no effect.
    QStandardPaths::setTestModeEnabled(false);
  }
  // The environment belongs to the whole process, so the variable must not outlive the folder it
  // points to.
  void TearDown() override { qunsetenv("XDG_CACHE_HOME"); }
  QTemporaryDir home_;
};

TEST_F(PrivateTemp, CopiesGoToAPrivateFolderAndReplaceLinks) {
  const auto dir = privateTempDir();
  ASSERT_TRUE(dir);
  EXPECT_TRUE(dir->startsWith(home_.path()));
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(*dir).constData(), &st), 0);
  // The mask leaves just the permission bits, and they must match exactly: full access for the
  // owner, none for the group or others.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A link planted under the copy's name is replaced, not followed.
  const QString victim = home_.filePath(QStringLiteral("victim"));
  QFile v(victim);
  ASSERT_TRUE(v.open(QIODevice::WriteOnly));
  v.write("keep");
  v.close();
  // The link has to stand there before the copy is written. A write that followed it would put
  // "new" into the victim, which is why the victim's "keep" is read back below.
  QFile::link(victim, QDir(*dir).filePath(QStringLiteral("a.pdf")));
  const QString path = writePrivateTempFile(QStringLiteral("a.pdf"), QByteArray("new"));
  EXPECT_FALSE(QFileInfo(path).isSymLink());
  QFile check(victim);
  ASSERT_TRUE(check.open(QIODevice::ReadOnly));
  EXPECT_EQ(check.readAll(), QByteArray("keep"));
  EXPECT_FALSE(QFileInfo(path).permissions() & (QFileDevice::ExeOwner | QFileDevice::ExeGroup | QFileDevice::ExeOther));
  // A second copy of the same name replaces the first.
  EXPECT_EQ(writePrivateTempFile(QStringLiteral("a.pdf"), QByteArray("newer")), path);
}

// Stands in for the desktop: it records what it is asked and starts no program. Tests share it
// with FileActions through a shared_ptr, so changing a field also affects actions that already
// hold it.
class FakeDesktop : public DesktopFileOperations {
 public:
  // Left empty it plays a system without a Downloads folder, and saving then goes to the private
  // temporary folder.
  std::optional<QString> downloads;
  // The answer of openPath; false plays a desktop that has no program for the file.
  bool opens = true;
  QStringList opened;
  QStringList revealed;
  QStringList types;
  std::optional<QString> downloadsDir() override { return downloads; }
  QCoro::Task<bool> openPath(QString path, QString mimeType) override {
    opened << path;
    types << mimeType;
    co_return opens;
  }
  QCoro::Task<bool> revealInFolder(QString path) override {
    revealed << path;
    co_return true;
  }
};

// Keeps the last snack bar shown, each call overwriting the one before. A text that is still empty
// means nothing was shown, and calling run stands for pressing the action button.
class RecordingFeedback : public FileActionFeedback {
 public:
  QString text;
  std::optional<QString> action;
  std::function<void()> run;
  void show(const QString& t, std::optional<QString> a, std::function<void()> r) override {
    text = t;
    action = std::move(a);
    run = std::move(r);
  }
};

// Taking the bytes by value keeps them in the coroutine's frame. Lambdas can return this task
// without being coroutines themselves, whose captures would be lost if the lambda went away first.
QCoro::Task<QByteArray> ready(QByteArray bytes) { co_return bytes; }
// The byte 0xFF never occurs in valid UTF-8: saved files must keep it as it is, and the text
// preview must replace it.
QCoro::Task<QByteArray> bytesOk(QString) { co_return QByteArray("file bytes \xff"); }
QCoro::Task<QByteArray> bytesFail(QString) {
  throw std::runtime_error("download failed");
  // Never reached, but it is what makes the function a coroutine: the exception is then stored in
  // the task and surfaces where the task is awaited, not at the call.
  co_return QByteArray();
}

// Hands runFileAction the path it shows after "Saved: ". The parameters are taken by value, so
// they live in the coroutine's frame until the save ends.
QCoro::Task<std::optional<QString>> saveAction(FileActions actions, proto::AttachmentRef a) {
  QString path = co_await actions.saveToDisk(a);
  co_return std::optional<QString>(path);
}
// Returns no path, so a successful opening shows no snack bar; failures travel as exceptions.
QCoro::Task<std::optional<QString>> openAction(FileActions actions, proto::AttachmentRef a) {
  co_await actions.openExternally(a);
  co_return std::nullopt;
}

// Turns a task into a plain call: it runs the loop until the task is done, then rethrows its
// exception or moves its value out. The rethrow is what lets EXPECT_THROW see the original type.
template <class T>
T await(QCoro::Task<T> task) {
  auto out = async::testing::capture(std::move(task));
  async::testing::runUntil([&] { return out->done; });
  if (out->error) std::rethrow_exception(out->error);
  // For a void task there is no value to dereference; if constexpr drops the line from that
  // instantiation.
  if constexpr (!std::is_void_v<T>) return std::move(*out->value);
}

TEST_F(PrivateTemp, SaveOpenAndTheirSnackBars) {
  QTemporaryDir downloads;
  auto desktop = std::make_shared<FakeDesktop>();
  desktop->downloads = downloads.path();
  FileActions actions(bytesOk, desktop);
  const auto strings = KivL10n::forLanguage(UiLanguage::en);
  const auto report = attachment("application/pdf", "report.pdf");

  auto feedback = std::make_shared<RecordingFeedback>();
  auto reveal = [desktop](QString p) { async::testing::capture(desktop->revealInFolder(p)); };
  await(runFileAction([actions, report] { return saveAction(actions, report); }, feedback, strings, true, reveal));
  EXPECT_EQ(feedback->text, QStringLiteral("Saved: ") + downloads.filePath(QStringLiteral("report.pdf")));
  EXPECT_EQ(feedback->action, QStringLiteral("Open folder"));
  // Pressing the button is what calls reveal with the saved path; the desktop is not asked before
  // that.
  feedback->run();
  EXPECT_EQ(desktop->revealed, QStringList{downloads.filePath(QStringLiteral("report.pdf"))});
  // The first copy is kept, so the same attachment gets the next free name. With no reveal
  // function the snack bar has no action to offer.
  await(runFileAction([actions, report] { return saveAction(actions, report); }, feedback, strings, true, {}));
  EXPECT_EQ(feedback->text, QStringLiteral("Saved: ") + downloads.filePath(QStringLiteral("report (1).pdf")));
  EXPECT_FALSE(feedback->action);

  // No Downloads folder: the private temporary folder.
  desktop->downloads.reset();
  const QString tempPath = await(actions.saveToDisk(report));
  EXPECT_TRUE(tempPath.startsWith(home_.path()));

  // No program for the file: the safe name in quotes.
  desktop->opens = false;
  // The same cleaned name is used in the message and on disk: the last part "x:y.thing" becomes
  // "x_y.thing".
  const auto evil = attachment("application/x-thing", "../x:y.thing");
  await(runFileAction([actions, evil] { return openAction(actions, evil); }, feedback, strings, false, {}));
  EXPECT_EQ(feedback->text, QStringLiteral("No app to open \"x_y.thing\""));
  // The opened file is a copy in the private folder. value(0) gives an empty string when nothing
  // was opened, so the check fails where an index would crash.
  EXPECT_TRUE(desktop->opened.value(0).startsWith(home_.path()));
  await(runFileAction([actions, evil] { return openAction(actions, evil); }, feedback,
                      KivL10n::forLanguage(UiLanguage::ru), false, {}));
  EXPECT_EQ(feedback->text, QStringLiteral("Нет программы для открытия «x_y.thing»"));

  // Any other failure.
  FileActions failing(bytesFail, desktop);
  // Since await rethrows, this plain call also shows that runFileAction turned the download's
  // exception into text and let nothing through.
  await(runFileAction([failing, report] { return saveAction(failing, report); }, feedback, strings, true, reveal));
  EXPECT_EQ(feedback->text, QStringLiteral("Could not open the file"));

  // Text with malformed bytes decodes with replacement characters.
  EXPECT_EQ(await(actions.loadTextPreview(report)), QStringLiteral("file bytes \uFFFD"));
}

QByteArray pdfBytes() { return QByteArray("%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\ntrailer\n%%EOF\n"); }
QByteArray elfBytes() {
  // The literal is split because a hex escape takes as many hex digits as follow, and the E of ELF
  // is one. The length is given so that zero bytes are not taken for an end.
  QByteArray b("\x7f" "ELF\x02\x01\x01", 7);
  // 7 + 9 bytes fill the 16 of the ELF identification, so the file's type and machine come next,
  // where content detection looks for them.
  b.append(QByteArray(9, '\0'));
  b.append(QByteArray("\x02\x00\x3e\x00", 4));  // an executable for x86-64
  b.append(QByteArray(48, '\0'));
  return b;
}

// The desktop opens the written copy by its name and content: that type is asked about, and
// programs, scripts and launchers are refused with their type named, whatever was declared.
TEST_F(PrivateTemp, OpeningGoesByTheWrittenFilesTypeAndRefusesPrograms) {
  auto desktop = std::make_shared<FakeDesktop>();
  const auto strings = KivL10n::forLanguage(UiLanguage::en);
  struct Case {
    const char* declared;
    const char* name;
    QByteArray bytes;
    const char* askedType;  // empty: refused, the desktop is never asked
  };
  const Case cases[] = {
      {"application/octet-stream", "paper.pdf", pdfBytes(), "application/pdf"},  // mislabelled, still opens
      {"application/pdf", "x.jar", QByteArray("PK\x03\x04 not really a pdf"), ""},
      {"application/pdf", "invoice\u202Efdp.exe", QByteArray("MZ\x90\x00", 4), ""},
      {"application/octet-stream", "paper", pdfBytes(), "application/pdf"},  // told by content
      {"application/pdf", "program", elfBytes(), ""},                          // a program by content
      {"text/plain", "run.sh", QByteArray("#!/bin/sh\nrm -rf ~\n"), ""},
      {"text/plain", "app.desktop", QByteArray("[Desktop Entry]\nType=Application\nExec=sh\n"), ""},
      {"text/plain", "setup.msi", QByteArray("\xd0\xcf\x11\xe0", 4), ""},
  };
  for (const auto& c : cases) {
    // The desktop serves the whole table; without clearing, the entries of earlier cases would
    // break the comparison with a list of one type.
    desktop->opened.clear();
    desktop->types.clear();
    const QByteArray bytes = c.bytes;
    FileActions actions([bytes](QString) -> QCoro::Task<QByteArray> { return ready(bytes); }, desktop);
    const auto a = attachment(c.declared, c.name);
    auto feedback = std::make_shared<RecordingFeedback>();
    await(runFileAction([actions, a] { return openAction(actions, a); }, feedback, strings, false, {}));
    // Reads the first character of the expected type, which is zero for the empty string and so
    // selects the refusal branch.
    if (*c.askedType) {
      EXPECT_EQ(desktop->types, QStringList{QLatin1String(c.askedType)}) << c.name;
      EXPECT_TRUE(feedback->text.isEmpty()) << c.name;
    } else {
      EXPECT_TRUE(desktop->opened.isEmpty()) << c.name;
      EXPECT_TRUE(feedback->text.startsWith(QStringLiteral("Not opened: \"") + safeFileName(QString::fromUtf8(c.name)) + QStringLiteral("\" is a program")))
          << feedback->text.toStdString();
      EXPECT_FALSE(feedback->text.contains(QChar(0x202E)));
    }
  }
}

// The declared size chose the preview; bytes beyond the limit are never decoded.
TEST_F(PrivateTemp, ThePreviewChecksTheBytesThatCame) {
  auto desktop = std::make_shared<FakeDesktop>();
  const QByteArray big(kTextPreviewLimitBytes + 1, 'x');
  FileActions actions([big](QString) -> QCoro::Task<QByteArray> { return ready(big); }, desktop);
  auto a = attachment("text/plain", "small.log");
  // Ten declared bytes pass isTextPreviewable, while the download brings one byte more than
  // kTextPreviewLimitBytes, so the loader has to measure again.
  a.sizeBytes = 10;  // what the sender declared
  EXPECT_THROW(await(actions.loadTextPreview(a)), std::runtime_error);
}

// Saving writes through the handle that created the file: the bytes are there, nothing else
// was created.
TEST_F(PrivateTemp, SavingWritesTheBytesOnceIntoAFreeName) {
  QTemporaryDir downloads;
  auto desktop = std::make_shared<FakeDesktop>();
  desktop->downloads = downloads.path();
  FileActions actions(bytesOk, desktop);
  const QString path = await(actions.saveToDisk(attachment("application/pdf", "r.pdf")));
  QFile saved(path);
  ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
  EXPECT_EQ(saved.readAll(), QByteArray("file bytes \xff"));
  // The folder must hold exactly this one file: neither a numbered second file nor a leftover
  // partial one.
  EXPECT_EQ(QDir(downloads.path()).entryList(QDir::Files), QStringList{QStringLiteral("r.pdf")});
}

// The row owns its player, so the test cannot reach it later; calls and listener are therefore
// kept in a Log that both share, and the test plays the player's events through it.
class FakePlayer : public AudioPlayer {
 public:
  struct Log {
    QStringList calls;
    Listener listener;
    bool failSource = false;
  };
  explicit FakePlayer(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  void setListener(Listener l) override { log_->listener = std::move(l); }
  void setSource(const QString& path) override {
    if (log_->failSource) throw std::runtime_error("no service");
    // The suffix alone is recorded, as the temporary file's full name is not fixed.
    log_->calls << QStringLiteral("source ") + QFileInfo(path).suffix();
  }
  void play() override {
    log_->calls << QStringLiteral("play");
    // The listener is called from within play(), so the row has to cope with a state change before
    // its own call returns. The second flag tells that the track has ended.
    if (log_->listener.state) log_->listener.state(true, false);
  }
  void pause() override {
    log_->calls << QStringLiteral("pause");
    if (log_->listener.state) log_->listener.state(false, false);
  }
  void seekToZero() override { log_->calls << QStringLiteral("seek0"); }

 private:
  std::shared_ptr<Log> log_;
};

struct Downloads {
  int count = 0;
  std::vector<async::Completion<proto::AttachmentBytes>> pending;
};

// Takes the completion by value, as a copy that shares its state: the vector in Downloads may move
// its elements when a later download is added, while this coroutine still waits.
QCoro::Task<proto::AttachmentBytes> waitFor(async::Completion<proto::AttachmentBytes> c) {
  auto bytes = co_await c;
  co_return bytes;
}

TEST_F(PrivateTemp, AudioRowStateMachine) {
  auto log = std::make_shared<FakePlayer::Log>();
  auto downloads = std::make_shared<Downloads>();
  auto a = attachment("audio/mp4", "voice.m4a");
  a.durationMs = 83000;
  FullDownloader download = [downloads](std::string) {
    ++downloads->count;
    downloads->pending.emplace_back();
    return waitFor(downloads->pending.back());
  };
  AudioRowModel row(a, download, std::make_unique<FakePlayer>(log));
  EXPECT_EQ(row.timeText(), QStringLiteral("00:00 / 01:23"));
  row.tap();
  EXPECT_TRUE(row.loading());
  row.tap();  // ignored while loading
  EXPECT_EQ(downloads->count, 1);
  downloads->pending.back().complete(proto::AttachmentBytes{{1, 2, 3}, "audio/mp4"});
  async::testing::runUntil([&] { return !row.loading(); });
  EXPECT_TRUE(row.prepared());
  EXPECT_TRUE(row.playing());
  // The order matters as well: the source is set before play. The suffix m4a follows from the type
  // audio/mp4.
  EXPECT_EQ(log->calls, (QStringList{QStringLiteral("source m4a"), QStringLiteral("play")}));
  EXPECT_TRUE(QFileInfo(row.tempFile()).fileName().startsWith(QStringLiteral("kiv_voice_")));
  EXPECT_TRUE(row.tempFile().startsWith(home_.path()));
  log->listener.position(90000);
  EXPECT_DOUBLE_EQ(row.progress(), 1.0);  // beyond the duration keeps the bar full
  row.tap();
  EXPECT_FALSE(row.playing());
  // The end: back to zero, still prepared; the next tap plays without downloading.
  log->listener.state(false, true);
  EXPECT_EQ(row.positionMs(), 0);
  EXPECT_FALSE(row.playing());
  row.tap();
  EXPECT_TRUE(row.playing());
  EXPECT_EQ(downloads->count, 1);
  // Remembered to check at the end that the other row, destroyed with the block below, leaves this
  // row's file in place.
  const QString file = row.tempFile();
  {
    // A failing player ends in the error state; the next tap downloads again.
    auto failLog = std::make_shared<FakePlayer::Log>();
    failLog->failSource = true;
    AudioRowModel broken(attachment("audio/flac", "x.flac"), download, std::make_unique<FakePlayer>(failLog));
    EXPECT_EQ(broken.timeText(), QStringLiteral("00:00 / --:--"));
    broken.tap();
    downloads->pending.back().complete(proto::AttachmentBytes{{1}, "audio/flac"});
    async::testing::runUntil([&] { return !broken.loading(); });
    EXPECT_TRUE(broken.hasError());
    EXPECT_FALSE(broken.prepared());
    broken.tap();
    EXPECT_FALSE(broken.hasError());
    EXPECT_TRUE(broken.loading());
    // One download for the first row and two for this one: the failed try and the tap after it.
    EXPECT_EQ(downloads->count, 3);
    downloads->pending.back().complete(proto::AttachmentBytes{{1}, "audio/flac"});
    async::testing::runUntil([&] { return !broken.loading(); });
  }
  EXPECT_TRUE(QFile::exists(file));
}

QCoro::Task<> addLater(std::shared_ptr<std::vector<async::Completion<bool>>> gates,
                       std::shared_ptr<QList<std::int64_t>> calls, std::int64_t id) {
  calls->push_back(id);
  gates->emplace_back();
  // A copy, not a reference: the next request adds a gate and may move the vector's elements while
  // this one is still waiting.
  auto gate = gates->back();
  const bool ok = co_await gate;
  if (!ok) throw std::runtime_error("refused");
}

TEST(SharedContacts, OneRequestForTwoClicksAndAddAllCounts) {
  auto gates = std::make_shared<std::vector<async::Completion<bool>>>();
  auto calls = std::make_shared<QList<std::int64_t>>();
  ContactAdder adder = [gates, calls](std::int64_t id) { return addLater(gates, calls, id); };
  // Declared before the cards that take it as parent, so it is destroyed after them. The other way
  // round it would delete cards that live on the stack.
  QWidget window;
  SharedContactCard card(SharedContactData{42, std::nullopt, std::nullopt}, Qt::black, Qt::white, adder, &window);
  auto* button = card.findChild<QPushButton*>(QStringLiteral("sharedContactAdd"));
  ASSERT_TRUE(button);
  card.add();
  card.add();
  EXPECT_EQ(calls->size(), 1);
  EXPECT_TRUE(card.busy());
  EXPECT_FALSE(button->isEnabled());
  gates->back().complete(true);
  async::testing::runUntil([&] { return !card.busy(); });
  EXPECT_TRUE(card.added());
  // isHidden() and not isVisible(), since the window is never shown and isVisible() would be false
  // in any case.
  EXPECT_TRUE(button->isHidden());
  EXPECT_EQ(SnackBarHost::of(&card).currentText(), QStringLiteral("Added to contacts"));
  card.add();
  EXPECT_EQ(calls->size(), 1);

  SharedContactListData list;
  list.contacts = {SharedContactData{1, QStringLiteral("A"), std::nullopt},
                   SharedContactData{2, std::nullopt, std::nullopt}};
  SharedContactListCard listCard(list, Qt::black, Qt::white, adder, &window);
  listCard.addAll();
  gates->back().complete(false);
  // Contacts are added one after another, and a refusal does not stop the rest. The wait for the
  // third call matters: until then gates->back() is still the gate already completed.
  async::testing::runUntil([&] { return calls->size() == 3; });
  gates->back().complete(false);
  async::testing::runUntil([&] { return SnackBarHost::of(&listCard).currentText() ==
                                        QStringLiteral("Action failed — please try again"); });
  // This time one add succeeds and one is refused: a single success is enough for the message of
  // success.
  listCard.addAll();
  gates->back().complete(true);
  async::testing::runUntil([&] { return calls->size() == 5; });
  gates->back().complete(false);
  EXPECT_TRUE(async::testing::runUntil(
      [&] { return SnackBarHost::of(&listCard).currentText() == QStringLiteral("Added to contacts"); }));
  // The cards inside keep their own state.
  for (auto* b : listCard.findChildren<QPushButton*>(QStringLiteral("sharedContactAdd"))) EXPECT_FALSE(b->isHidden());
  // Shown again for another contact while an add is under way: the card is as fresh, and the
  // old add's outcome does not mark the new contact.
  SharedContactCard moving(SharedContactData{7, std::nullopt, std::nullopt}, Qt::black, Qt::white, adder, &window);
  moving.add();
  moving.rebind(SharedContactData{8, QStringLiteral("Bo"), std::nullopt}, adder);
  EXPECT_FALSE(moving.busy());
  EXPECT_EQ(moving.findChild<QLabel*>(QStringLiteral("sharedContactName"))->text(), QStringLiteral("Bo"));
  // Completes the request for contact 7, which began before the rebind; the loop is drained so
  // that its outcome arrives before the card, now showing contact 8, is checked.
  gates->back().complete(true);
  async::drain();
  EXPECT_FALSE(moving.added());
  moving.add();
  EXPECT_EQ(calls->back(), 8);
  gates->back().complete(true);
  async::drain();
  EXPECT_TRUE(moving.added());
  // One contact: no "Add all".
  list.contacts.removeLast();
  SharedContactListCard single(list, Qt::black, Qt::white, adder, &window);
  EXPECT_FALSE(single.findChild<QPushButton*>(QStringLiteral("sharedContactAddAll")));
}

}  // namespace
}  // namespace kiv::messenger
