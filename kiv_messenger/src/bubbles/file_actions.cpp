#include "bubbles/file_actions.h"

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryFile>
#include <QStandardPaths>
#include <QStringDecoder>
#include <QUrl>

#include "i18n/kiv_l10n.h"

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

QCoro::Task<QByteArray> bytesFrom(FullDownloader download, QString mxcUrl) {
  auto record = co_await download(mxcUrl.toStdString());
  co_return QByteArray(reinterpret_cast<const char*>(record.bytes.data()), static_cast<qsizetype>(record.bytes.size()));
}

class SystemDesktop final : public DesktopFileOperations {
 public:
  std::optional<QString> downloadsDir() override {
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    if (dir.isEmpty()) return std::nullopt;
    QDir().mkpath(dir);
    return dir;
  }

  bool openPath(const QString& path, const QString& mimeType) override {
    // The desktop's opener only says that a launcher started; ask for the handler first.
    if (!hasDefaultHandler(mimeType)) return false;
    return QDesktopServices::openUrl(QUrl::fromLocalFile(path));
  }

  bool revealInFolder(const QString& path) override {
    auto call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.FileManager1"),
                                               QStringLiteral("/org/freedesktop/FileManager1"),
                                               QStringLiteral("org.freedesktop.FileManager1"),
                                               QStringLiteral("ShowItems"));
    call << QStringList{QUrl::fromLocalFile(path).toString()} << QString();
    const auto reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 3000);
    if (reply.type() == QDBusMessage::ReplyMessage) return true;
    return QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(path).absolutePath()));
  }

 private:
  static bool hasDefaultHandler(const QString& mimeType) {
    if (mimeType.isEmpty()) return false;
    QProcess process;
    process.start(QStringLiteral("xdg-mime"), {QStringLiteral("query"), QStringLiteral("default"), mimeType});
    if (!process.waitForFinished(3000)) {
      process.kill();
      process.waitForFinished(1000);
      return false;
    }
    return process.exitCode() == 0 && !process.readAllStandardOutput().trimmed().isEmpty();
  }
};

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

QString safeFileName(const QString& originalFilename) {
  QString name = originalFilename.trimmed();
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
  const QDir dir(folder);
  for (int n = 0; n <= maxAttempts; ++n) {
    QFile file(dir.filePath(candidateName(name, n)));
    if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
      file.close();
      return file.fileName();
    }
    // Anything but "taken" (no folder, no right to write) will not change with another name.
    if (file.error() != QFileDevice::OpenError || !file.exists()) return std::nullopt;
  }
  return std::nullopt;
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
  QStringDecoder decoder(QStringDecoder::Utf8);
  QString text = decoder.decode(bytes);
  co_return text;
}

QCoro::Task<QString> FileActions::saveToDisk(proto::AttachmentRef a) const {
  auto download = download_;
  auto desktop = desktop_;
  const QString name = safeName(a);
  const QByteArray bytes = co_await download(QString::fromStdString(a.mxcUrl));
  const auto folder = desktop->downloadsDir();
  if (!folder) {
    QString temp = writePrivateTempFile(name, bytes);
    co_return temp;
  }
  const auto path = createUniqueFile(*folder, name);
  if (!path) throw std::runtime_error("no free file name in the Downloads folder");
  QFile file(*path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::ExistingOnly) || file.write(bytes) != bytes.size() ||
      !file.flush()) {
    file.remove();
    throw std::runtime_error("could not write the file");
  }
  file.close();
  QString saved = *path;
  co_return saved;
}

QCoro::Task<> FileActions::openExternally(proto::AttachmentRef a) const {
  auto download = download_;
  auto desktop = desktop_;
  const QString name = safeName(a);
  const QByteArray bytes = co_await download(QString::fromStdString(a.mxcUrl));
  const QString path = writePrivateTempFile(name, bytes);
  if (!desktop->openPath(path, QString::fromStdString(a.mimeType))) throw NoHandlerForFileException(name);
}

QCoro::Task<> runFileAction(FileAction action, std::shared_ptr<FileActionFeedback> feedback,
                            std::shared_ptr<const KivL10n> strings, bool onSavedPath,
                            std::function<bool(QString)> reveal) {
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
  } catch (...) {
    feedback->show(strings->fileCouldNotOpen(), std::nullopt, {});
  }
}

}  // namespace kiv::messenger
