#pragma once
// Choosing a picture for an avatar (a group's, the user's own): a file dialog filtered to
// images, the file read and re-encoded off the UI thread.
//
//   auto picked = co_await pickAvatarImage(context);   // none when cancelled
//   rooms->setRoomAvatar(id, picked->bytes, picked->mimeType.value_or(guessAvatarMime(picked->fileName)));
//
// The picture is scaled to fit 1024 x 1024 (never enlarged) and written as JPEG at quality 85
// when opaque, or as PNG when it has alpha; re-encoding drops metadata such as a location. A
// file that cannot be decoded here (HEIC, HEIF) goes as picked, with no type.
#include <optional>

#include <QByteArray>
#include <QString>
#include <qcoro/qcorotask.h>

class QWidget;

namespace kiv::messenger {

struct PickedAvatar {
  QByteArray bytes;
  QString fileName;
  std::optional<QString> mimeType;  // none: the picker could not tell
};

inline constexpr int kAvatarMaxSide = 1024;
inline constexpr int kAvatarJpegQuality = 85;

// The re-encoding rule, on any thread. Decoding keeps to the image allocation limit.
PickedAvatar prepareAvatarImage(QByteArray bytes, QString fileName);
// The type named by the file's extension, for files the picker gave no type: .png, .webp,
// .gif, .heic, .heif, otherwise "image/jpeg".
QString guessAvatarMime(const QString& fileName);

// Opens the file dialog over `context`; none when cancelled or the file cannot be read.
// Throws when the dialog cannot be opened.
QCoro::Task<std::optional<PickedAvatar>> pickAvatarImage(QWidget* context);

}  // namespace kiv::messenger
