/*
 * Paints drawings, stored as fractions of a picture, into whatever rectangle that picture
 * occupies, so the screen and the flattened PNG follow the same rules. On screen, PhotoPainter
 * fits the picture into the widget and paints over it with a cache of finished captions. For
 * export, flattenAnnotations() has a worker run renderAnnotated(), which uses the picture's own
 * pixel rectangle and no cache. Line widths and text sizes follow the shorter side of the
 * rectangle, which keeps their proportion to the picture at every scale. toImageSpace() reverses
 * the mapping, so a drawing appears under the pointer that made it.
 */
#include "photo_edit/photo_annotations.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <QBuffer>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>

#include "messages/attachments/mxc_image_provider.h"
#include "utils/on_worker.h"

namespace kiv::messenger {

namespace {

constexpr double kHeadAngle = 0.4487989505128276;  // π/7

// For example, (0.5, 0.25) in a 400×200 rectangle placed at (10, 20) gives (210, 70).
QPointF mapped(QPointF p, const QRectF& r) {
  return {r.left() + p.x() * r.width(), r.top() + p.y() * r.height()};
}

// A separable Gaussian over the alpha of a premultiplied black layer; the colour stays black.
void blurAlpha(QImage& layer, double radius) {
  // The kernel is cut at three sigma: radius 3 gives sigma 2.23 and a reach of 7, radius 6 gives
  // 3.96 and 12. captionShadow() repeats this formula for its margins, so the two must change
  // together.
  const double sigma = 0.57735 * radius + 0.5;
  const int reach = static_cast<int>(std::ceil(sigma * 3));
  std::vector<double> kernel(2 * reach + 1);
  double sum = 0;
  for (int i = -reach; i <= reach; ++i) sum += kernel[i + reach] = std::exp(-(i * i) / (2 * sigma * sigma));
  // The cut-off weights are scaled to add up to 1; otherwise the blur would change the overall
  // strength of the shadow.
  for (double& k : kernel) k /= sum;
  const int w = layer.width();
  const int h = layer.height();
  // Alpha stays in doubles between the two passes, so it is rounded once, at the end.
  std::vector<double> in(static_cast<std::size_t>(w) * h);
  std::vector<double> tmp(in.size());
  for (int y = 0; y < h; ++y) {
    const auto* line = reinterpret_cast<const QRgb*>(layer.constScanLine(y));
    for (int x = 0; x < w; ++x) in[y * w + x] = qAlpha(line[x]);
  }
  // Rows first, then columns over that result: at reach 12 this costs 50 products per pixel
  // instead of the 625 of a square kernel.
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      double a = 0;
      for (int i = -reach; i <= reach; ++i) {
        const int xx = x + i;
        // Neighbours beyond the image count as transparent, so text too close to the border would
        // lose part of its shadow. The caller's margin prevents that.
        if (xx >= 0 && xx < w) a += in[y * w + xx] * kernel[i + reach];
      }
      tmp[y * w + x] = a;
    }
  }
  for (int y = 0; y < h; ++y) {
    auto* line = reinterpret_cast<QRgb*>(layer.scanLine(y));
    for (int x = 0; x < w; ++x) {
      double a = 0;
      for (int i = -reach; i <= reach; ++i) {
        const int yy = y + i;
        if (yy >= 0 && yy < h) a += tmp[yy * w + x] * kernel[i + reach];
      }
      // Black with any alpha is already a valid premultiplied pixel, so it can be written without
      // scaling the colour.
      line[x] = qRgba(0, 0, 0, std::clamp(static_cast<int>(std::lround(a)), 0, 255));
    }
  }
}

// Both shadows of a caption (without offset, each an alpha layer of the text blurred) in one
// layer, and where it goes relative to the caption's anchor.
CaptionLayer captionShadow(const QTextLayout& layout) {
  const QRectF bounds = layout.boundingRect();
  const struct {
    double opacity, radius;
  } shadows[] = {{0.54, 3}, {0.38, 6}};
  // The blur's reach plus one spare pixel: 8 for radius 3 and 13 for radius 6.
  auto marginOf = [](double radius) { return static_cast<int>(std::ceil((0.57735 * radius + 0.5) * 3)) + 1; };
  // The common layer is sized by the second shadow, which therefore has to be the wider one.
  const int outer = marginOf(shadows[1].radius);
  CaptionLayer out;
  // The extra pixel covers a fraction lost when the bounds are rounded: a width of 100.4 becomes
  // 100 + 2 × 13 + 1 = 127.
  out.image = QImage(bounds.size().toSize() + QSize(2 * outer + 1, 2 * outer + 1), QImage::Format_ARGB32_Premultiplied);
  out.image.fill(Qt::transparent);
  out.offset = bounds.topLeft() - QPointF(outer, outer);
  QPainter combined(&out.image);
  for (const auto& s : shadows) {
    const int margin = marginOf(s.radius);
    QImage layer(bounds.size().toSize() + QSize(2 * margin + 1, 2 * margin + 1), QImage::Format_ARGB32_Premultiplied);
    layer.fill(Qt::transparent);
    {
      QPainter lp(&layer);
      lp.setPen(Qt::black);
      // Moves the top-left of the text's bounds to (margin, margin), wherever the layout itself
      // begins.
      layout.draw(&lp, QPointF(margin - bounds.left(), margin - bounds.top()));
    }
    blurAlpha(layer, s.radius);
    combined.setOpacity(s.opacity);
    // Lines up the text inside both layers: the narrow shadow has it at 8 and is shifted by 13 - 8
    // = 5, which matches the wide one at 13.
    combined.drawImage(QPointF(outer - margin, outer - margin), layer);
  }
  return out;
}

// Lays the caption out, builds its shadow and puts the text on top. With a cache the result is
// kept as one image; without one it is drawn straight into the painter.
void paintCaption(QPainter& p, const TextAnnotation& t, const QRectF& r, double side, CaptionLayerCache* cache) {
  if (t.text.isEmpty()) return;
  QFont font = p.font();
  // Pixels, not points: neither the screen's density nor the text-size setting applies.
  font.setPixelSize(std::max(1, static_cast<int>(std::lround(t.sizeFactor * side))));
  font.setWeight(QFont::DemiBold);
  const QPointF at = mapped(t.anchor, r);
  const qreal density = p.device() ? p.device()->devicePixelRatioF() : 1.0;
  // Captions never change: a kept one is a single image, nothing laid out or blurred again.
  const QString key = QStringLiteral("%1|%2|%3|%4|").arg(font.key()).arg(r.width(), 0, 'f', 2).arg(t.color).arg(density) +
                      t.text;
  // The anchor is not in the key, so a caption drawn elsewhere reuses its layer. The text comes
  // last and is appended rather than substituted, so a bar or percent sign in it cannot disturb
  // the other fields.
  if (cache) {
    if (const CaptionLayer* kept = cache->object(key)) {
      p.drawImage(at + kept->offset, kept->image);
      return;
    }
  }
  QTextLayout layout(t.text, font, p.device());
  QTextOption option;
  option.setTextDirection(Qt::LeftToRight);
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  layout.beginLayout();
  double y = 0;
  // createLine() returns an invalid line once the text is used up. Lines wrap at the full width of
  // the rectangle, whatever the anchor.
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(r.width());
    line.setPosition(QPointF(0, y));
    y += line.height();
  }
  layout.endLayout();
  const CaptionLayer shadow = captionShadow(layout);
  if (!cache) {
    p.drawImage(at + shadow.offset, shadow.image);
    p.save();
    p.setPen(QColor::fromRgba(t.color));
    layout.draw(&p, at);
    p.restore();
    return;
  }
  // Shadows and text in one layer at the device's density, so the text stays sharp.
  CaptionLayer whole;
  whole.offset = shadow.offset;
  // At density 2 a 127×40 shadow gets 254×80 pixels, while the ratio set next keeps the painter's
  // coordinates at 127×40.
  whole.image = QImage(shadow.image.size() * density, QImage::Format_ARGB32_Premultiplied);
  whole.image.setDevicePixelRatio(density);
  whole.image.fill(Qt::transparent);
  {
    QPainter lp(&whole.image);
    lp.setRenderHint(QPainter::SmoothPixmapTransform);
    lp.drawImage(QRectF(QPointF(0, 0), QSizeF(shadow.image.size())), shadow.image);
    lp.setPen(QColor::fromRgba(t.color));
    // Undoes the layer's offset: the layer is drawn at the anchor plus the offset, so the text
    // itself starts exactly at the anchor.
    layout.draw(&lp, -shadow.offset);
  }
  // Drawn before it is handed over: QCache takes ownership and deletes an entry at once when its
  // cost exceeds the whole budget. The byte count is likewise read before the move.
  p.drawImage(at + whole.offset, whole.image);
  const auto bytes = static_cast<qsizetype>(whole.image.sizeInBytes());
  cache->insert(key, new CaptionLayer(std::move(whole)), std::max<qsizetype>(1, bytes));
}

}  // namespace

// An 800×400 picture in a 400×400 box is scaled by 0.5 and lands at (0, 100) with size 400×200.
QRectF fittedImageRect(QSizeF box, QSizeF picture) {
  if (picture.width() <= 0 || picture.height() <= 0) return QRectF(QPointF(0, 0), box);
  const double scale = std::min(box.width() / picture.width(), box.height() / picture.height());
  const double w = picture.width() * scale;
  const double h = picture.height() * scale;
  return {(box.width() - w) / 2, (box.height() - h) / 2, w, h};
}

std::optional<QPointF> toImageSpace(QPointF point, QSizeF box, QSizeF picture) {
  const QRectF r = fittedImageRect(box, picture);
  if (r.width() <= 0 || r.height() <= 0) return std::nullopt;
  if (point.x() < r.left() || point.x() >= r.right() || point.y() < r.top() || point.y() >= r.bottom()) {
    return std::nullopt;
  }
  // With that 800×400 picture in a 400×400 box, the point (200, 150) becomes (0.5, 0.25).
  return QPointF((point.x() - r.left()) / r.width(), (point.y() - r.top()) / r.height());
}

QList<QPointF> arrowHead(QPointF from, QPointF to, double headLength) {
  const QPointF d = to - from;
  const double length = std::hypot(d.x(), d.y());
  if (length < 0.0001) return {};
  const double a = std::atan2(d.y(), d.x());
  // The head is never longer than the shaft. A shaft from (0, 0) to (100, 0) with head length 20
  // gives ends near (82, 8.7) and (82, -8.7).
  const double h = std::min(headLength, length);
  return {to - h * QPointF(std::cos(a - kHeadAngle), std::sin(a - kHeadAngle)),
          to - h * QPointF(std::cos(a + kHeadAngle), std::sin(a + kHeadAngle))};
}

// Paints in list order, so later annotations cover earlier ones. In a 1000×500 rectangle the
// default stroke factor gives 0.012 × 500 = 6 pixels, and an arrowhead four times that, 24.
void paintAnnotations(QPainter& p, const std::vector<PhotoAnnotation>& annotations, const QRectF& r,
                      CaptionLayerCache* captionLayers) {
  const double side = std::min(r.width(), r.height());
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  for (const PhotoAnnotation& a : annotations) {
    if (const auto* stroke = std::get_if<BrushStroke>(&a)) {
      const double width = stroke->widthFactor * side;
      const QColor color = QColor::fromRgba(stroke->color);
      if (stroke->points.isEmpty()) continue;
      // A path holding only its start has no segment to stroke, so a dot is filled as a circle as
      // wide as the line would be.
      if (stroke->points.size() == 1) {
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawEllipse(mapped(stroke->points.front(), r), width / 2, width / 2);
        continue;
      }
      QPainterPath path(mapped(stroke->points.front(), r));
      for (qsizetype i = 1; i < stroke->points.size(); ++i) path.lineTo(mapped(stroke->points[i], r));
      p.setPen(QPen(color, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
      p.setBrush(Qt::NoBrush);
      p.drawPath(path);
    } else if (const auto* shape = std::get_if<ShapeAnnotation>(&a)) {
      const double width = shape->widthFactor * side;
      p.setPen(QPen(QColor::fromRgba(shape->color), width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
      p.setBrush(Qt::NoBrush);
      const QPointF s = mapped(shape->start, r);
      const QPointF e = mapped(shape->end, r);
      if (shape->kind == ShapeKind::rect) {
        // A drag up or to the left gives a negative width or height, which normalized() turns
        // round.
        p.drawRect(QRectF(s, e).normalized());
      } else {
        p.drawLine(s, e);
        for (const QPointF& end : arrowHead(s, e, 4 * width)) p.drawLine(e, end);
      }
    } else if (const auto* text = std::get_if<TextAnnotation>(&a)) {
      paintCaption(p, *text, r, side, captionLayers);
    }
  }
  p.restore();
}

QImage renderAnnotated(const QImage& picture, const std::vector<PhotoAnnotation>& annotations) {
  QImage out(picture.size(), QImage::Format_ARGB32_Premultiplied);
  if (out.isNull()) return out;
  out.fill(Qt::transparent);
  QPainter p(&out);
  p.drawImage(QPointF(0, 0), picture);
  // No cache is passed: it belongs to the painter's thread, and this also runs on a worker.
  paintAnnotations(p, annotations, QRectF(0, 0, picture.width(), picture.height()));
  return out;
}

QCoro::Task<QByteArray> flattenAnnotations(std::vector<PhotoAnnotation> annotations, QImage picture) {
  // The worker's function owns the list and the picture, so it does not depend on what the caller
  // does with its own meanwhile.
  auto work = onWorker([annotations = std::move(annotations), picture = std::move(picture)] {
    QImage out = renderAnnotated(picture, annotations);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (out.isNull() || !out.save(&buffer, "PNG")) throw std::runtime_error("the picture could not be encoded");
    return bytes;
  });
  QByteArray png = co_await work;
  co_return png;
}

// Turns every decoding exception into a null image, so the reason for the failure is lost to the
// caller.
QImage decodeFirstFrame(const QByteArray& bytes) {
  try {
    return decodeFullImage(bytes);
  } catch (const std::exception&) {
    return {};
  }
}

// ---- PhotoPainter

PhotoPainter::PhotoPainter(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_OpaquePaintEvent, false);
}

void PhotoPainter::setContent(QImage picture, PhotoAnnotationList annotations) {
  // Both tests compare identity, not content, so they are cheap; an equal list in a new allocation
  // still repaints.
  if (picture.cacheKey() == picture_.cacheKey() && annotations == annotations_) return;
  picture_ = std::move(picture);
  annotations_ = std::move(annotations);
  update();
}

void PhotoPainter::paintEvent(QPaintEvent*) {
  ++paints_;
  if (picture_.isNull()) return;
  QPainter p(this);
  const QRectF r = fittedImageRect(size(), picture_.size());
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  p.drawImage(r, picture_);
  if (annotations_) paintAnnotations(p, *annotations_, r, &captionLayers_);
}

}  // namespace kiv::messenger
