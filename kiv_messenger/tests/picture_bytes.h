#pragma once
// Encoded pictures of any size and format, one colour, for decode tests and benchmarks.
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

}  // namespace qvtest
