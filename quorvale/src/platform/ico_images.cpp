#include "platform/ico_images.h"

#include <QBuffer>
#include <QByteArray>
#include <QFile>
#include <QImageReader>
#include <QtEndian>

namespace quorvale {

std::vector<QImage> readPngIcoImages(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  const QByteArray data = file.readAll();
  constexpr qsizetype kHeader = 6;
  constexpr qsizetype kEntry = 16;
  if (data.size() < kHeader) return {};
  const auto* bytes = reinterpret_cast<const uchar*>(data.constData());
  const quint16 reserved = qFromLittleEndian<quint16>(bytes);
  const quint16 type = qFromLittleEndian<quint16>(bytes + 2);
  const quint16 count = qFromLittleEndian<quint16>(bytes + 4);
  if (reserved != 0 || type != 1 || count == 0 || data.size() < kHeader + count * kEntry) return {};
  static const QByteArray kPngSignature = QByteArrayLiteral("\x89PNG\r\n\x1a\n");
  std::vector<QImage> images;
  for (int i = 0; i < count; ++i) {
    const uchar* entry = bytes + kHeader + i * kEntry;
    const quint32 size = qFromLittleEndian<quint32>(entry + 8);
    const quint32 offset = qFromLittleEndian<quint32>(entry + 12);
    if (offset > static_cast<quint64>(data.size()) || size > static_cast<quint64>(data.size()) - offset) return {};
    QByteArray png = data.mid(offset, size);
    if (!png.startsWith(kPngSignature)) return {};
    // Named and not guessed: guessing asks every image plugin first, loading each.
    QBuffer buffer(&png);
    QImageReader reader(&buffer, QByteArrayLiteral("png"));
    reader.setAutoDetectImageFormat(false);
    QImage image = reader.read();
    if (image.isNull()) return {};
    images.push_back(std::move(image));
  }
  return images;
}

}  // namespace quorvale
