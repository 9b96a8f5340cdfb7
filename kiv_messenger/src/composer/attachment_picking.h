#pragma once
// Files the user chooses, drops or pastes, turned into attachments ready to send: the size
// limit, reading off the UI thread, image format detection and the pasted-image name.
#include <cstdint>
#include <functional>
#include <optional>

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
