#pragma once
// Files the user chooses, drops or pastes, turned into attachments ready to send: the size
// limit, reading off the UI thread, image format detection and the pasted-image name.
#include <cstdint>
#include <functional>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>

#include <qcoro/qcorotask.h>
#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include "messages/picked_attachment.h"

class QWidget;

namespace kiv::messenger {

inline constexpr std::int64_t kAttachmentSizeLimit = 52'428'800;  // "50 MB"
inline constexpr int kMaxPendingAttachments = 10;

// A file offered before it is read.
struct AttachmentCandidate {
  QString fileName;       // the last path segment
  std::int64_t size = 0;  // as reported; 0 or less: not reported
  QString path;
};

struct AttachmentPickOutcome {
  QList<PickedAttachment> attachments;
  QStringList rejectedNames;  // too large, empty or of unknown size
};

bool withinSizeLimit(std::int64_t size);
// The name shown and sent for a local path: its last segment, never a directory.
QString attachmentFileName(const QString& path);

// Reads a whole file; none when it cannot be read. The default runs off the UI thread.
using AttachmentFileReader = std::function<QCoro::Task<std::optional<QByteArray>>(QString path)>;
AttachmentFileReader threadedFileReader();

// In order: a size outside 1 … the limit is rejected unread; once `maxCount` are accepted the
// walk stops; an unreadable file is reported and skipped.
QCoro::Task<AttachmentPickOutcome> buildAttachmentsFromCandidates(
    QList<AttachmentCandidate> candidates, int maxCount, AttachmentFileReader read = {});
AttachmentPickOutcome partitionBySizeLimit(const QList<PickedAttachment>& attachments);

std::optional<QString> sniffImageMime(const QByteArray& bytes);
// The first frame decoded and written as PNG; none on any failure.
std::optional<QByteArray> encodePngViaEngine(const QByteArray& bytes);
// A clipboard image named "clipboard-" + stamp + extension; kept formats are left as they are.
PickedAttachment pastedImageAttachment(QByteArray bytes, std::int64_t stampMillis);

// One process-wide flag: a system picker is open.
bool pickInProgress();
void setPickInProgress(bool value);

// A second pick while the platform's picker is still open.
class ConcurrentPickException : public std::runtime_error {
 public:
  ConcurrentPickException() : std::runtime_error("ConcurrentPickException: выбор уже выполняется") {}
};

// A failure the platform's picker names with a code; "multiple_request" is its refusal of a
// second request while one is open.
class PlatformPickError : public std::runtime_error {
 public:
  PlatformPickError(QString code, const std::string& message)
      : std::runtime_error(message), code_(std::move(code)) {}
  const QString& code() const { return code_; }

 private:
  QString code_;
};
inline const QString kMultipleRequestCode = QStringLiteral("multiple_request");

// True exactly for a platform error whose code is "multiple_request".
bool isConcurrentPickError(const std::exception_ptr& error);

// What the platform's image picker hands back for one picture: bytes when it has them in
// memory, otherwise only the path; the MIME type when it knows one.
struct PlatformPickedImage {
  QString path;
  std::optional<QByteArray> bytes;
  QString mimeType;
};
class ImagePicker {
 public:
  virtual ~ImagePicker() = default;
  // Up to `limit` pictures, unresized; empty when cancelled. Throws PlatformPickError.
  virtual QCoro::Task<QList<PlatformPickedImage>> pickMultiImage(int limit) = 0;
};
// The desktop's picker: the system file dialog with image filters over `context`. It refuses
// a request while a dialog of its own is open with "multiple_request".
std::shared_ptr<ImagePicker> fileDialogImagePicker(QWidget* context);

// Several pictures through the picker, flagged as a pick in progress while it is open; not yet
// limited by size. A refusal becomes ConcurrentPickException; any other failure is reported
// ("pickMultiImage") and gives an empty list. The file name is the path's last segment, the
// MIME type the picker's or else the extension's.
QCoro::Task<QList<PickedAttachment>> pickImagesAttachment(std::shared_ptr<ImagePicker> picker,
                                                          int maxCount,
                                                          AttachmentFileReader read = {});

// One image picked from the gallery, as read from disk (no resizing).
struct PickedImage {
  QByteArray bytes;
  QString mimeType;
  QString fileName;
};
// The gallery's one-image pick: a file dialog for one image over `context` while no other
// picker is open (the pick-in-progress flag); none when cancelled, busy or unreadable. The
// desktop has no camera source.
QCoro::Task<std::optional<PickedImage>> pickImageAttachment(QWidget* context);

// The chat's slot for dropped files: one handler at a time.
class AttachmentDropSink {
 public:
  using Handler = std::function<QCoro::Task<>(QList<AttachmentCandidate>)>;
  // The token identifies who installed the handler, so an owner only clears its own.
  void install(const void* owner, Handler handler) {
    owner_ = owner;
    handler_ = std::move(handler);
  }
  void clearIfOwnedBy(const void* owner) {
    if (owner_ != owner) return;
    owner_ = nullptr;
    handler_ = nullptr;
  }
  bool hasHandler() const { return static_cast<bool>(handler_); }
  const Handler& handler() const { return handler_; }

 private:
  const void* owner_ = nullptr;
  Handler handler_;
};

}  // namespace kiv::messenger
