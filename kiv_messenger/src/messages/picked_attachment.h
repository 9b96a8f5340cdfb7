#pragma once
// A file chosen, dropped or pasted, held in memory and ready to send; and what an album edit in
// the composer hands to the messages controller.
#include <optional>

#include <QByteArray>
#include <QList>
#include <QString>

namespace kiv::messenger {

struct PickedAttachment {
  QByteArray bytes;  // the whole content
  QString mimeType;
  QString fileName;  // no directory part

  // The same file name with new content (after the photo editor changed an image).
  PickedAttachment copyWithEdited(QByteArray newBytes, QString newMimeType) const {
    return PickedAttachment{std::move(newBytes), std::move(newMimeType), fileName};
  }
  bool operator==(const PickedAttachment&) const = default;
};

struct ComposerAlbumEditResult {
  QList<QString> removedEventIds;
  QList<PickedAttachment> addedAttachments;
  QString albumId;
  QString caption;  // trimmed text of the field
  std::optional<QString> captionEventId;
};

}  // namespace kiv::messenger
