#pragma once
// Opening, previewing and saving file attachments: which files preview as text, safe names,
// free names in the Downloads folder, private temporary copies, and the hand-over to the
// desktop. The desktop side is an interface so tests run without one.
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include <QByteArray>
#include <QString>
#include <qcoro/qcorotask.h>

#include "messages/attachments/attachment_transport.h"
#include "protocol/attachment_ref.h"

namespace kiv::messenger {

class KivL10n;

inline constexpr std::int64_t kTextPreviewLimitBytes = 2097152;
inline constexpr const char* kFallbackFileName = "file.bin";

// The written file is a program, a script, a launcher or an installer: the desktop would run
// it, so it is not handed over. `typeName` names the type as the desktop knows it.
class RiskyFileTypeException : public std::runtime_error {
 public:
  RiskyFileTypeException(QString name, QString typeName)
      : std::runtime_error("RiskyFileTypeException"), name_(std::move(name)), typeName_(std::move(typeName)) {}
  const QString& fileName() const { return name_; }
  const QString& typeName() const { return typeName_; }

 private:
  QString name_;
  QString typeName_;
};

class NoHandlerForFileException : public std::runtime_error {
 public:
  explicit NoHandlerForFileException(QString name)
      : std::runtime_error((QStringLiteral("NoHandlerForFileException(") + name + QLatin1Char(')')).toStdString()), name_(std::move(name)) {}
  const QString& fileName() const { return name_; }

 private:
  QString name_;
};

// The extension from the last dot, dot included; a leading dot starts none.
QString fileExtension(const QString& name);
bool isTextPreviewable(const QString& fileName, const QString& mimeType, std::int64_t sizeBytes);
bool wrapsLinesByDefault(const QString& fileName);
QString safeFileName(const QString& originalFilename);
// A received file's name as shown: without the bidirectional controls that could make
// "invoice\u202Efdp.exe" read as a PDF.
QString shownFileName(const QString& originalFilename);

// Lines this long are shown unwrapped whatever the name says: laying out megabytes of one
// wrapped line stalls the window.
inline constexpr qsizetype kLongLineUnits = 10000;
bool hasVeryLongLine(const QString& text);
// The text with every line past kLongLineUnits cut there and ended with "…": a preview lays out
// megabytes of one line for seconds, wrapped or not.
QString cutLongLines(const QString& text);

// The type of a written file as the desktop will see it (name and content), and whether the
// desktop would run such a file rather than show it.
struct WrittenFileType {
  QString mimeName;
  QString description;
  bool risky = false;
};
WrittenFileType writtenFileType(const QString& path);

// Creates a file that did not exist in `folder` for `name`, trying "stem (n).ext" on; the file
// is created exclusively (no check-then-write race), names stay within 255 bytes (the stem is
// shortened, the extension kept) and the attempts are capped. Returns the created path, or
// none when no name could be had. The file is left empty for the caller to fill.
std::optional<QString> createUniqueFile(const QString& folder, const QString& name, int maxAttempts = 10000);

// The per-user private folder of temporary copies (mode 0700 under the application's cache);
// created on first use; none when it cannot be made private.
std::optional<QString> privateTempDir();
// Writes the bytes to `name` in the private folder through a new file renamed into place (so a
// planted link is replaced, never followed), without the execute bit. Throws on failure.
QString writePrivateTempFile(const QString& name, const QByteArray& bytes);
// The same on a worker thread, so that tens of megabytes do not stall the window.
QCoro::Task<QString> writePrivateTempFileOffThread(QString name, QByteArray bytes);

// What the desktop does with files.
class DesktopFileOperations {
 public:
  virtual ~DesktopFileOperations() = default;
  // The user's Downloads folder, or none.
  virtual std::optional<QString> downloadsDir() = 0;
  // Opens the file in its associated program; false when no program is associated with
  // `mimeType` (the written file's own type) or the start failed. Never blocks the window.
  virtual QCoro::Task<bool> openPath(QString path, QString mimeType) = 0;
  // Shows the folder holding the path. Never blocks the window.
  virtual QCoro::Task<bool> revealInFolder(QString path) = 0;
};
// The default: QStandardPaths' downloads, the MIME type's default handler from xdg-mime (run
// without waiting on the UI thread), the file manager's ShowItems over D-Bus (an asynchronous
// call), else the folder itself.
std::shared_ptr<DesktopFileOperations> systemDesktopFileOperations();

using FileBytesDownloader = std::function<QCoro::Task<QByteArray>(QString mxcUrl)>;

class FileActions {
 public:
  FileActions(FileBytesDownloader download, std::shared_ptr<DesktopFileOperations> desktop);
  static FileActions fromDownloader(FullDownloader download,
                                    std::shared_ptr<DesktopFileOperations> desktop = systemDesktopFileOperations());

  QString safeName(const proto::AttachmentRef& a) const;
  QCoro::Task<QString> loadTextPreview(proto::AttachmentRef a) const;
  QCoro::Task<QString> saveToDisk(proto::AttachmentRef a) const;
  QCoro::Task<> openExternally(proto::AttachmentRef a) const;
  QCoro::Task<bool> revealInFolder(QString path) const { return desktop_->revealInFolder(std::move(path)); }
  const std::shared_ptr<DesktopFileOperations>& desktop() const { return desktop_; }
  const FileBytesDownloader& downloader() const { return download_; }

 private:
  FileBytesDownloader download_;
  std::shared_ptr<DesktopFileOperations> desktop_;
};

// Where runFileAction tells its outcome: a snack bar with an optional action.
class FileActionFeedback {
 public:
  virtual ~FileActionFeedback() = default;
  virtual void show(const QString& text, std::optional<QString> actionLabel, std::function<void()> action) = 0;
};

using FileAction = std::function<QCoro::Task<std::optional<QString>>()>;

// Runs the action and tells the outcome: "Saved: …" (with "Open folder" when `reveal` is
// given) for a saved path, the no-program text, the refused-type text, or "Could not open the
// file".
QCoro::Task<> runFileAction(FileAction action, std::shared_ptr<FileActionFeedback> feedback,
                            std::shared_ptr<const KivL10n> strings, bool onSavedPath,
                            std::function<void(QString)> reveal);

}  // namespace kiv::messenger
