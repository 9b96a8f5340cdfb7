#include "bubbles/file_actions.h"

#include <stdio.h>
#include <algorithm>
#include <chrono>
#include <utility>
#include <sys/stat.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QProcess>
#include <QTemporaryFile>
#include <QStandardPaths>
#include <QStringDecoder>
#include <QUrl>
#include <qcoro/qcoroprocess.h>
#include <qcoro/qcorosignal.h>

#include "i18n/kiv_l10n.h"
#include "messages/message_text.h"
#include "utils/on_worker.h"

namespace kiv::messenger {

namespace {

const QStringList& previewExtensions() {
  static const QStringList list = [] {
    QStringList l;
    for (const char* e : {".md", ".markdown", ".txt", ".log", ".csv", ".json", ".yaml", ".yml", ".xml", ".ini", ".conf", ".sql", ".py", ".js", ".ts", ".sh", ".ps1", ".bat", ".html", ".css", ".kt", ".java", ".cs", ".go", ".rs", ".cpp"}) l.append(QLatin1String(e));
    return l;
  }();
  return list;
}

constexpr int kMaxNameBytes = 255;

// The name as "stem (n).ext" (or the name itself for n = 0), shortened in its stem until it
// fits the file system's 255 bytes.
QString candidateName(const QString& name, int n) {
  const QString ext = fileExtension(name);
  QString stem = name.left(name.size() - ext.size());
  const QString suffix = n == 0 ? QString() : QStringLiteral(" (%1)").arg(n);
  auto bytes = [&] { return (stem + suffix + ext).toUtf8().size(); };
  while (bytes() > kMaxNameBytes && !stem.isEmpty()) {
    stem.chop(stem.size() >= 2 && stem.at(stem.size() - 1).isLowSurrogate() ? 2 : 1);
  }
  QString result = stem + suffix + ext;
  // An extension alone too long: keep its last bytes' worth.
  while (result.toUtf8().size() > kMaxNameBytes) result.remove(0, 1);
  return result;
}

// Opens a new file (created exclusively: no check-then-write race) under the first free
// "stem (n).ext" name; false when no name could be had.
bool openUniqueFile(QFile& file, const QString& folder, const QString& name, int maxAttempts) {
  const QDir dir(folder);
  for (int n = 0; n <= maxAttempts; ++n) {
    file.setFileName(dir.filePath(candidateName(name, n)));
    if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) return true;
    // Anything but "taken" (no folder, no right to write) will not change with another name.
    if (file.error() != QFileDevice::OpenError || !file.exists()) return false;
  }
  return false;
}

QCoro::Task<QByteArray> bytesFrom(FullDownloader download, QString mxcUrl) {
  auto record = co_await download(mxcUrl.toStdString());
  co_return QByteArray(reinterpret_cast<const char*>(record.bytes.data()), static_cast<qsizetype>(record.bytes.size()));
}

// xdg-mime's answer: the desktop file of the type's default program, or nothing. Waits without
// blocking the window.
QCoro::Task<bool> hasDefaultHandler(QString mimeType) {
  if (mimeType.isEmpty()) co_return false;
  auto* process = new QProcess();
  process->start(QStringLiteral("xdg-mime"), {QStringLiteral("query"), QStringLiteral("default"), mimeType});
  const bool finished = co_await qCoro(*process).waitForFinished(std::chrono::milliseconds(3000));
  if (!finished) {
    process->kill();
    co_await qCoro(*process).waitForFinished(std::chrono::milliseconds(1000));
  }
  const bool found = finished && process->exitStatus() == QProcess::NormalExit && process->exitCode() == 0 &&
                     !process->readAllStandardOutput().trimmed().isEmpty();
  process->deleteLater();
  co_return found;
}

class SystemDesktop final : public DesktopFileOperations {
 public:
  std::optional<QString> downloadsDir() override {
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    if (dir.isEmpty()) return std::nullopt;
    QDir().mkpath(dir);
    return dir;
  }

  QCoro::Task<bool> openPath(QString path, QString mimeType) override {
    // The desktop's opener only says that a launcher started; ask for the handler first.
    const bool handled = co_await hasDefaultHandler(mimeType);
    if (!handled) co_return false;
    co_return QDesktopServices::openUrl(QUrl::fromLocalFile(path));
  }

  QCoro::Task<bool> revealInFolder(QString path) override {
    auto call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.FileManager1"),
                                               QStringLiteral("/org/freedesktop/FileManager1"),
                                               QStringLiteral("org.freedesktop.FileManager1"),
                                               QStringLiteral("ShowItems"));
    call << QStringList{QUrl::fromLocalFile(path).toString()} << QString();
    auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call, 3000));
    if (!watcher->isFinished()) co_await qCoro(watcher, &QDBusPendingCallWatcher::finished);
    const bool shown = !watcher->isError();
    watcher->deleteLater();
    if (shown) co_return true;
    co_return QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(path).absolutePath()));
  }
};

// Types the desktop runs, installs or launches instead of showing; scripts inherit the
// executable type in the shared MIME database.
bool isRiskyType(const QMimeType& type) {
  static const char* const kRisky[] = {
      "application/x-executable", "application/x-sharedlib", "application/x-pie-executable",
      "application/x-shellscript", "application/x-desktop", "application/x-msdownload",
      "application/x-ms-dos-executable", "application/x-msi", "application/x-ms-shortcut",
      "application/vnd.microsoft.portable-executable", "application/x-msdos-program",
      "application/java-archive", "application/x-java-archive", "application/x-java-jnlp-file",
      "application/x-deb", "application/vnd.debian.binary-package", "application/x-rpm",
      "application/vnd.appimage", "application/x-iso9660-appimage", "application/vnd.flatpak",
      "application/vnd.flatpak.ref", "application/x-flatpak", "application/x-perl",
      "application/x-ruby", "text/x-python", "text/x-python3", "application/x-bat",
      "application/x-powershell", "text/x-powershell", "application/x-apple-diskimage",
      "application/x-msdos-batch", "application/vnd.ms-powershell",
  };
  for (const char* name : kRisky) {
    if (type.inherits(QLatin1String(name))) return true;
  }
  return false;
}

// Extensions that are run whatever the content says.
bool hasRiskyExtension(const QString& name) {
  static const QStringList kExtensions = {
      QStringLiteral(".desktop"), QStringLiteral(".sh"),   QStringLiteral(".bash"), QStringLiteral(".run"),
      QStringLiteral(".exe"),  QStringLiteral(".msi"),  QStringLiteral(".bat"),
      QStringLiteral(".cmd"),     QStringLiteral(".com"),  QStringLiteral(".scr"),  QStringLiteral(".ps1"),
      QStringLiteral(".vbs"),     QStringLiteral(".jar"),  QStringLiteral(".jnlp"), QStringLiteral(".appimage"),
      QStringLiteral(".deb"),     QStringLiteral(".rpm"),  QStringLiteral(".flatpakref"), QStringLiteral(".py"),
      QStringLiteral(".pl"),      QStringLiteral(".rb"),   QStringLiteral(".lnk"),  QStringLiteral(".dmg"),
      QStringLiteral(".pkg"),
  };
  return kExtensions.contains(fileExtension(name).toLower());
}

}  // namespace

QString fileExtension(const QString& name) {
  const auto dot = name.lastIndexOf(QLatin1Char('.'));
  if (dot <= 0) return {};
  return name.mid(dot);
}

bool isTextPreviewable(const QString& fileName, const QString& mimeType, std::int64_t sizeBytes) {
  if (sizeBytes > kTextPreviewLimitBytes) return false;
  const QString mime = mimeType.toLower();
  if (mime.startsWith(QLatin1String("text/")) || mime == QLatin1String("application/json") ||
      mime == QLatin1String("application/xml")) {
    return true;
  }
  return previewExtensions().contains(fileExtension(fileName).toLower());
}

bool wrapsLinesByDefault(const QString& fileName) {
  const QString ext = fileExtension(fileName).toLower();
  return ext.isEmpty() || ext == QLatin1String(".txt") || !previewExtensions().contains(ext);
}

QString shownFileName(const QString& originalFilename) {
  return withoutBidiControls(originalFilename);
}

bool hasVeryLongLine(const QString& text) {
  qsizetype start = 0;
  while (start < text.size()) {
    qsizetype end = text.indexOf(QLatin1Char('\n'), start);
    if (end < 0) end = text.size();
    if (end - start > kLongLineUnits) return true;
    start = end + 1;
  }
  return false;
}

QString cutLongLines(const QString& text) {
  QString out;
  out.reserve(std::min(text.size(), 64 * kLongLineUnits));
  qsizetype start = 0;
  while (start <= text.size()) {
    qsizetype end = text.indexOf(QLatin1Char('\n'), start);
    const bool last = end < 0;
    if (last) end = text.size();
    if (end - start > kLongLineUnits) {
      qsizetype cut = start + kLongLineUnits;
      if (text[cut - 1].isHighSurrogate()) --cut;  // never half a character
      out += QStringView(text).mid(start, cut - start);
      out += QChar(0x2026);
    } else {
      out += QStringView(text).mid(start, end - start);
    }
    if (last) break;
    out += QLatin1Char('\n');
    start = end + 1;
  }
  return out;
}

WrittenFileType writtenFileType(const QString& path) {
  static const QMimeDatabase db;
  const QMimeType type = db.mimeTypeForFile(path, QMimeDatabase::MatchDefault);
  WrittenFileType t;
  t.mimeName = type.name();
  t.description = type.comment().isEmpty() ? type.name() : type.comment();
  t.risky = isRiskyType(type) || hasRiskyExtension(QFileInfo(path).fileName());
  return t;
}

QString safeFileName(const QString& originalFilename) {
  QString name = shownFileName(originalFilename).trimmed();
  if (name.isEmpty()) return QLatin1String(kFallbackFileName);
  const auto cut = std::max(name.lastIndexOf(QLatin1Char('/')), name.lastIndexOf(QLatin1Char('\\')));
  name = name.mid(cut + 1);
  for (auto& ch : name) {
    const char16_t u = ch.unicode();
    if (u < 0x20 || u == '\\' || u == '/' || u == ':' || u == '*' || u == '?' || u == '"' || u == '<' ||
        u == '>' || u == '|') {
      ch = QLatin1Char('_');
    }
  }
  if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")) {
    return QLatin1String(kFallbackFileName);
  }
  return name;
}

std::optional<QString> createUniqueFile(const QString& folder, const QString& name, int maxAttempts) {
  QFile file;
  if (!openUniqueFile(file, folder, name, maxAttempts)) return std::nullopt;
  file.close();
  return file.fileName();
}

std::optional<QString> privateTempDir() {
  QString base = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
  if (base.isEmpty()) base = QDir::homePath() + QStringLiteral("/.cache");
  const QString path = base + QStringLiteral("/open-files");
  QDir().mkpath(base);
  const QByteArray native = QFile::encodeName(path);
  ::mkdir(native.constData(), 0700);
  struct stat st {};
  if (::lstat(native.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return std::nullopt;
  if ((st.st_mode & 0777) != 0700 && ::chmod(native.constData(), 0700) != 0) return std::nullopt;
  return path;
}

QString writePrivateTempFile(const QString& name, const QByteArray& bytes) {
  const auto dir = privateTempDir();
  if (!dir) throw std::runtime_error("no private folder for temporary files");
  const QString path = QDir(*dir).filePath(candidateName(name, 0));
  // A new file of our own (created exclusively, read-write for the owner only), then renamed
  // over the name: a link planted there is replaced, never followed.
  QTemporaryFile temp(QDir(*dir).filePath(QStringLiteral(".partial-XXXXXX")));
  if (!temp.open() || temp.write(bytes) != bytes.size() || !temp.flush()) {
    throw std::runtime_error("could not write the temporary file");
  }
  temp.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  if (::rename(QFile::encodeName(temp.fileName()).constData(), QFile::encodeName(path).constData()) != 0) {
    throw std::runtime_error("could not write the temporary file");
  }
  temp.setAutoRemove(false);
  return path;
}

QCoro::Task<QString> writePrivateTempFileOffThread(QString name, QByteArray bytes) {
  return onWorker([name, bytes] { return writePrivateTempFile(name, bytes); });
}

std::shared_ptr<DesktopFileOperations> systemDesktopFileOperations() { return std::make_shared<SystemDesktop>(); }

FileActions::FileActions(FileBytesDownloader download, std::shared_ptr<DesktopFileOperations> desktop)
    : download_(std::move(download)), desktop_(std::move(desktop)) {}

FileActions FileActions::fromDownloader(FullDownloader download, std::shared_ptr<DesktopFileOperations> desktop) {
  return FileActions([download](QString mxcUrl) { return bytesFrom(download, std::move(mxcUrl)); },
                     std::move(desktop));
}

QString FileActions::safeName(const proto::AttachmentRef& a) const {
  return safeFileName(QString::fromStdString(a.originalFilename));
}

QCoro::Task<QString> FileActions::loadTextPreview(proto::AttachmentRef a) const {
  auto download = download_;
  const QByteArray bytes = co_await download(QString::fromStdString(a.mxcUrl));
  // The declared size chose the preview; the bytes that came decide it.
  if (bytes.size() > kTextPreviewLimitBytes) throw std::runtime_error("file too large to preview");
  QStringDecoder decoder(QStringDecoder::Utf8);
  QString text = decoder.decode(bytes);
  co_return text;
}

namespace {

// Creates a free name in the folder and writes the bytes through the handle that created it.
QString saveInto(const QString& folder, const QString& name, const QByteArray& bytes) {
  QFile file;
  if (!openUniqueFile(file, folder, name, 10000)) throw std::runtime_error("no free file name in the Downloads folder");
  if (file.write(bytes) != bytes.size() || !file.flush()) {
    file.close();
    file.remove();
    throw std::runtime_error("could not write the file");
  }
  file.close();
  return file.fileName();
}

QCoro::Task<QString> saveIntoOffThread(QString folder, QString name, QByteArray bytes) {
  return onWorker([folder, name, bytes] { return saveInto(folder, name, bytes); });
}

}  // namespace

QCoro::Task<QString> FileActions::saveToDisk(proto::AttachmentRef a) const {
  auto download = download_;
  auto desktop = desktop_;
  const QString name = safeName(a);
  const QByteArray bytes = co_await download(QString::fromStdString(a.mxcUrl));
  const auto folder = desktop->downloadsDir();
  if (!folder) {
    QString temp = co_await writePrivateTempFileOffThread(name, bytes);
    co_return temp;
  }
  QString saved = co_await saveIntoOffThread(*folder, name, bytes);
  co_return saved;
}

QCoro::Task<> FileActions::openExternally(proto::AttachmentRef a) const {
  auto download = download_;
  auto desktop = desktop_;
  const QString name = safeName(a);
  const QByteArray bytes = co_await download(QString::fromStdString(a.mxcUrl));
  const QString path = co_await writePrivateTempFileOffThread(name, bytes);
  // The desktop opens the copy by its name and content, whatever the sender declared.
  const WrittenFileType type = writtenFileType(path);
  if (type.risky) {
    QFile::remove(path);
    throw RiskyFileTypeException(name, type.description);
  }
  const bool opened = co_await desktop->openPath(path, type.mimeName);
  if (!opened) throw NoHandlerForFileException(name);
}

QCoro::Task<> runFileAction(FileAction action, std::shared_ptr<FileActionFeedback> feedback,
                            std::shared_ptr<const KivL10n> strings, bool onSavedPath,
                            std::function<void(QString)> reveal) {
  std::optional<QString> path;
  std::exception_ptr failure;
  try {
    auto result = co_await action();
    path = result;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    if (onSavedPath && path) {
      const QString saved = *path;
      if (reveal) {
        feedback->show(strings->fileSaved(saved), strings->fileOpenFolder(), [reveal, saved] { reveal(saved); });
      } else {
        feedback->show(strings->fileSaved(saved), std::nullopt, {});
      }
    }
    co_return;
  }
  try {
    std::rethrow_exception(failure);
  } catch (const NoHandlerForFileException& e) {
    feedback->show(strings->fileNoApp(e.fileName()), std::nullopt, {});
  } catch (const RiskyFileTypeException& e) {
    feedback->show(strings->fileRiskyType(e.fileName(), e.typeName()), std::nullopt, {});
  } catch (...) {
    feedback->show(strings->fileCouldNotOpen(), std::nullopt, {});
  }
}

}  // namespace kiv::messenger
