#pragma once
// Encoded pictures of any size and format, one colour, for decode tests and benchmarks, and
// pictures that only claim a size.
#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QSize>

namespace qvtest {

inline QByteArray encodedPicture(QSize size, const char* format) {
  QImage image(size, QImage::Format_RGB32);
  image.fill(Qt::darkCyan);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, format);
  return bytes;
}

// A small sound PNG whose header claims `claimed` pixels: only the size stops a decode.
inline QByteArray pngClaiming(QSize claimed) {
  QByteArray png = encodedPicture({4, 4}, "PNG");
  // IHDR starts at byte 8: length (4), "IHDR" (4), width (4), height (4), ..., then its CRC.
  auto put32 = [&png](int at, quint32 v) {
    for (int i = 0; i < 4; ++i) png[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
  };
  put32(16, static_cast<quint32>(claimed.width()));
  put32(20, static_cast<quint32>(claimed.height()));
  // The CRC covers the chunk type and data (bytes 12..28).
  quint32 crc = 0xFFFFFFFFu;
  for (char c : png.mid(12, 17)) {
    crc ^= static_cast<quint8>(c);
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  put32(29, ~crc);
  return png;
}

}  // namespace qvtest
