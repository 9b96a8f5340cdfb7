/*
 * Lets the user pick an image file and prepares it as an avatar: decoded, scaled down to the side
 * limit and encoded again as PNG or JPEG. Reading and encoding run on a worker, while the file
 * question and the widget stay with the caller. When decoding or encoding fails, the original
 * bytes are passed on without a type, and guessAvatarMime can supply one from a file name.
 */
#include "ui/avatar_picker.h"

#include <algorithm>

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageWriter>
#include <QPointer>
#include <QWidget>

#include "ui/kiv_questions.h"
#include "messages/attachments/mxc_image_provider.h"
#include "utils/on_worker.h"
#include "widgets/route_observer.h"

namespace kiv::messenger {

PickedAvatar prepareAvatarImage(QByteArray bytes, QString fileName) {
  QImage image;
  try {
    // The orientation tag is applied before it is dropped.
    image = decodeAttachmentImage(bytes, QSize(kAvatarMaxSide, kAvatarMaxSide));
  } catch (const std::exception&) {
    return PickedAvatar{std::move(bytes), std::move(fileName), std::nullopt};
  }
  if (image.width() > kAvatarMaxSide || image.height() > kAvatarMaxSide) {
    // Rounded, not cut: 3000 x 2000 gives 1024 x 683.
    const double scale = std::min(static_cast<double>(kAvatarMaxSide) / image.width(),
                                  static_cast<double>(kAvatarMaxSide) / image.height());
    // The lower bound of 1 matters for extreme shapes: 5000 x 1 has the scale 0.2048, its height
    // rounds to 0, and scaling to 0 would give a null image.
    image = image.scaled(std::max(1, qRound(image.width() * scale)), std::max(1, qRound(image.height() * scale)),
                         Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  }
  // A picture with an alpha channel that is opaque everywhere is written as JPEG.
  const bool alpha = image.hasAlphaChannel() &&
                     [&image] {
                       // Converted so that each pixel can be read as a QRgb whatever the source
                       // format. The scan stops at the first pixel that is not opaque.
                       const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
                       for (int y = 0; y < argb.height(); ++y) {
                         const auto* line = reinterpret_cast<const QRgb*>(argb.constScanLine(y));
                         for (int x = 0; x < argb.width(); ++x)
                           if (qAlpha(line[x]) != 255) return true;
                       }
                       return false;
                     }();
  QByteArray out;
  QBuffer sink(&out);
  sink.open(QIODevice::WriteOnly);
  QImageWriter writer(&sink, alpha ? "png" : "jpeg");
  if (!alpha) {
    writer.setQuality(kAvatarJpegQuality);
    // JPEG stores no alpha. At this point the image has none or is opaque throughout, so dropping
    // it loses nothing.
    image = image.convertToFormat(QImage::Format_RGB32);
  }
  if (!writer.write(image)) return PickedAvatar{std::move(bytes), std::move(fileName), std::nullopt};
  // The name keeps its old extension: an opaque .webp comes back as JPEG data, so the type given
  // here is the one that describes the bytes.
  return PickedAvatar{std::move(out), std::move(fileName),
                      alpha ? QStringLiteral("image/png") : QStringLiteral("image/jpeg")};
}

QString guessAvatarMime(const QString& fileName) {
  const QString name = fileName.toLower();
  if (name.endsWith(QLatin1String(".png"))) return QStringLiteral("image/png");
  if (name.endsWith(QLatin1String(".webp"))) return QStringLiteral("image/webp");
  if (name.endsWith(QLatin1String(".gif"))) return QStringLiteral("image/gif");
  if (name.endsWith(QLatin1String(".heic"))) return QStringLiteral("image/heic");
  if (name.endsWith(QLatin1String(".heif"))) return QStringLiteral("image/heif");
  // Any other ending, or none at all, counts as JPEG.
  return QStringLiteral("image/jpeg");
}

QCoro::Task<std::optional<PickedAvatar>> pickAvatarImage(QWidget* context) {
  QPointer<QWidget> ctx(context);
  const QString path =
      askKivOpenFiles(context, QString(), QStringLiteral("Images (*.png *.jpg *.jpeg *.gif *.webp *.bmp *.heic *.heif)"))
          .value(0);
  // Cancelling leaves the list empty, and value(0) then gives an empty path. The widget may also
  // have gone while the question was open.
  if (path.isEmpty() || !ctx) co_return std::nullopt;
  const QString name = QFileInfo(path).fileName();
  // The worker gets copies of two strings and no widget. A file that cannot be opened gives the
  // same empty result as cancelling.
  auto working = onWorker([path, name]() -> std::optional<PickedAvatar> {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    return prepareAvatarImage(file.readAll(), name);
  });
  auto picked = co_await std::move(working);
  co_return picked;
}

}  // namespace kiv::messenger
