#include "testserver/avatar_files.h"

#include <QBuffer>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QRegularExpression>

namespace kiv::testserver {

QString AvatarFiles::urlFor(const QString& baseUrl, const QString& name) {
  QString base = baseUrl;
  if (!base.endsWith(u'/')) base += u'/';
  return base + QStringLiteral("avatars/") + name + QStringLiteral(".png");
}

std::optional<Reply> AvatarFiles::answer(const QString& path) {
  static const QRegularExpression shape(QStringLiteral("^avatars/([A-Za-z0-9_-]{1,64})\\.png$"));
  const auto match = shape.match(path);
  if (!match.hasMatch()) return std::nullopt;
  Reply reply = Reply::raw(200, png(match.captured(1)), QByteArrayLiteral("image/png"));
  reply.headers.append({QByteArrayLiteral("Cache-Control"), QByteArrayLiteral("public, max-age=3600")});
  return reply;
}

QByteArray AvatarFiles::png(const QString& name, int size) {
  std::uint32_t h = 2166136261u;
  for (QChar c : name) h = (h ^ c.unicode()) * 16777619u;
  const int hue = static_cast<int>(h % 360);
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  {
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient sky(0, 0, 0, size);
    sky.setColorAt(0, QColor::fromHsl(hue, 150, 170));
    sky.setColorAt(1, QColor::fromHsl((hue + 30) % 360, 120, 110));
    p.fillRect(image.rect(), sky);
    // A head-and-shoulders silhouette, in a colour of its own per name.
    const QColor figure = QColor::fromHsl((hue + 180) % 360, 60, 235 - static_cast<int>((h >> 9) % 40));
    p.setPen(Qt::NoPen);
    p.setBrush(figure);
    const double s = size;
    p.drawEllipse(QPointF(s * 0.5, s * 0.4), s * 0.19, s * 0.21);
    p.drawEllipse(QPointF(s * 0.5, s * 1.02), s * 0.38, s * 0.36);
  }
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

}  // namespace kiv::testserver
