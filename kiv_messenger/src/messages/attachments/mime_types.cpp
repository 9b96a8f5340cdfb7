/*
 * Answers two questions from text alone: which MIME type a file name suggests, and whether a media
 * address points into object storage. The first looks up the name's last extension in a fixed
 * table, the second examines the part after the server name; neither opens a file or keeps
 * anything between calls except the table.
 */
#include "messages/attachments/mime_types.h"

#include <QHash>

namespace kiv::messenger {

namespace {

// Built on the first call and shared by later ones; C++ makes that first initialisation
// thread-safe. Keys must be lower case and include the dot, since guessMimeFromExtension searches
// in that form, and an entry written otherwise would never be found.
const QHash<QString, QString>& mimeTable() {
  static const QHash<QString, QString> table = {
      {QStringLiteral(".jpg"), QStringLiteral("image/jpeg")},
      {QStringLiteral(".jpeg"), QStringLiteral("image/jpeg")},
      {QStringLiteral(".png"), QStringLiteral("image/png")},
      {QStringLiteral(".webp"), QStringLiteral("image/webp")},
      {QStringLiteral(".gif"), QStringLiteral("image/gif")},
      {QStringLiteral(".heic"), QStringLiteral("image/heic")},
      {QStringLiteral(".heif"), QStringLiteral("image/heif")},
      {QStringLiteral(".avif"), QStringLiteral("image/avif")},
      {QStringLiteral(".bmp"), QStringLiteral("image/bmp")},
      {QStringLiteral(".tif"), QStringLiteral("image/tiff")},
      {QStringLiteral(".tiff"), QStringLiteral("image/tiff")},
      {QStringLiteral(".svg"), QStringLiteral("image/svg+xml")},
      {QStringLiteral(".mp4"), QStringLiteral("video/mp4")},
      {QStringLiteral(".mov"), QStringLiteral("video/quicktime")},
      {QStringLiteral(".webm"), QStringLiteral("video/webm")},
      {QStringLiteral(".mkv"), QStringLiteral("video/x-matroska")},
      {QStringLiteral(".avi"), QStringLiteral("video/x-msvideo")},
      {QStringLiteral(".mp3"), QStringLiteral("audio/mpeg")},
      {QStringLiteral(".m4a"), QStringLiteral("audio/mp4")},
      {QStringLiteral(".aac"), QStringLiteral("audio/aac")},
      {QStringLiteral(".ogg"), QStringLiteral("audio/ogg")},
      {QStringLiteral(".oga"), QStringLiteral("audio/ogg")},
      {QStringLiteral(".opus"), QStringLiteral("audio/opus")},
      {QStringLiteral(".wav"), QStringLiteral("audio/wav")},
      {QStringLiteral(".flac"), QStringLiteral("audio/flac")},
      {QStringLiteral(".txt"), QStringLiteral("text/plain")},
      {QStringLiteral(".log"), QStringLiteral("text/plain")},
      {QStringLiteral(".csv"), QStringLiteral("text/csv")},
      {QStringLiteral(".md"), QStringLiteral("text/markdown")},
      {QStringLiteral(".html"), QStringLiteral("text/html")},
      {QStringLiteral(".htm"), QStringLiteral("text/html")},
      {QStringLiteral(".pdf"), QStringLiteral("application/pdf")},
      {QStringLiteral(".json"), QStringLiteral("application/json")},
      {QStringLiteral(".xml"), QStringLiteral("application/xml")},
      {QStringLiteral(".rtf"), QStringLiteral("application/rtf")},
      {QStringLiteral(".doc"), QStringLiteral("application/msword")},
      {QStringLiteral(".docx"),
       QStringLiteral("application/vnd.openxmlformats-officedocument.wordprocessingml.document")},
      {QStringLiteral(".xls"), QStringLiteral("application/vnd.ms-excel")},
      {QStringLiteral(".xlsx"),
       QStringLiteral("application/vnd.openxmlformats-officedocument.spreadsheetml.sheet")},
      {QStringLiteral(".ppt"), QStringLiteral("application/vnd.ms-powerpoint")},
      {QStringLiteral(".pptx"),
       QStringLiteral("application/vnd.openxmlformats-officedocument.presentationml.presentation")},
      {QStringLiteral(".zip"), QStringLiteral("application/zip")},
      {QStringLiteral(".rar"), QStringLiteral("application/vnd.rar")},
      {QStringLiteral(".7z"), QStringLiteral("application/x-7z-compressed")},
      {QStringLiteral(".gz"), QStringLiteral("application/gzip")},
      {QStringLiteral(".tar"), QStringLiteral("application/x-tar")},
  };
  return table;
}

}  // namespace

QString guessMimeFromExtension(const QString& fileName) {
  const QString lower = fileName.toLower();
  // Only the last extension counts: "backup.tar.gz" is looked up as ".gz" and gives
  // application/gzip, and "Photo.JPG" becomes ".jpg" and gives image/jpeg.
  const qsizetype dot = lower.lastIndexOf(u'.');
  // Covers the empty name too, and must precede sliced(), which does not accept a negative
  // position.
  if (dot < 0) return QStringLiteral("application/octet-stream");
  // The slice keeps the dot to match the keys. A name ending in a dot yields just ".", which is
  // not in the table and gets the generic type.
  return mimeTable().value(lower.sliced(dot), QStringLiteral("application/octet-stream"));
}

bool isStorageBackedMxc(const QString& mxcUrl) {
  if (!mxcUrl.startsWith(QStringLiteral("mxc://"))) return false;
  const qsizetype slash = mxcUrl.indexOf(u'/', 6);
  if (slash < 0) return false;
  // Only the media id is tested, so a server name beginning with "s3_" does not count. If the
  // slash ends the address the view is empty and the answer is false. The comparison is
  // case-sensitive.
  return QStringView(mxcUrl).sliced(slash + 1).startsWith(u"s3_");
}

}  // namespace kiv::messenger
