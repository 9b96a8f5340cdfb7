#pragma once
// Drawings over a picture: immutable annotation values stored in image space (fractions of the
// picture's width and height), the rules that paint them into any rectangle, and the flattening
// that burns them into new PNG bytes at the picture's own resolution.
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include <QByteArray>
#include <QCache>
#include <QImage>
#include <QList>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <QWidget>
#include <qcoro/qcorotask.h>

class QPainter;

namespace kiv::messenger {

inline constexpr double kAnnotationStrokeFactor = 0.012;
inline constexpr double kAnnotationTextFactor = 0.06;

struct BrushStroke {
  QRgb color = 0;
  QList<QPointF> points;  // a single point is a dot
  double widthFactor = kAnnotationStrokeFactor;
  bool operator==(const BrushStroke&) const = default;
};

enum class ShapeKind { rect, arrow };

struct ShapeAnnotation {
  QRgb color = 0;
  ShapeKind kind = ShapeKind::arrow;
  QPointF start;
  QPointF end;
  double widthFactor = kAnnotationStrokeFactor;
  bool operator==(const ShapeAnnotation&) const = default;
};

struct TextAnnotation {
  QRgb color = 0;
  QString text;
  QPointF anchor;  // the caption's top-left corner
  double sizeFactor = kAnnotationTextFactor;
  bool operator==(const TextAnnotation&) const = default;
};

using PhotoAnnotation = std::variant<BrushStroke, ShapeAnnotation, TextAnnotation>;
// Shared and never changed in place: a new list is a new identity, which is what repaints.
using PhotoAnnotationList = std::shared_ptr<const std::vector<PhotoAnnotation>>;

// The rectangle inside a box of `box` that shows a picture of `picture` whole, centred; the
// whole box when a picture side is not positive.
QRectF fittedImageRect(QSizeF box, QSizeF picture);
// The image-space position of a box point; none outside the fitted rectangle (its right and
// bottom edges included) or when that rectangle is empty.
std::optional<QPointF> toImageSpace(QPointF point, QSizeF box, QSizeF picture);
// The two far ends of an arrowhead at `to`; none for a shaft shorter than 0.0001.
QList<QPointF> arrowHead(QPointF from, QPointF to, double headLength);
// A caption drawn into one premultiplied layer (its blurred shadows, and its text when kept),
// placed at the caption's anchor plus `offset`.
struct CaptionLayer {
  QImage image;
  QPointF offset;
};
// Captions drawn once, by caption, colour, font, wrap width and density, costed in bytes:
// captions never change, so a repaint (a stroke being drawn) lays out and blurs nothing again.
// One thread's: the painter's.
using CaptionLayerCache = QCache<QString, CaptionLayer>;
inline constexpr qsizetype kCaptionLayerCacheBytes = 32LL * 1024 * 1024;

// Paints the annotations over a picture drawn into `rect`; captions come from `captionLayers`
// when given.
void paintAnnotations(QPainter& painter, const std::vector<PhotoAnnotation>& annotations, const QRectF& rect,
                      CaptionLayerCache* captionLayers = nullptr);

// The picture with the annotations burnt in, W × H premultiplied.
QImage renderAnnotated(const QImage& picture, const std::vector<PhotoAnnotation>& annotations);
// renderAnnotated() encoded as PNG, on a worker; throws when it cannot be encoded.
QCoro::Task<QByteArray> flattenAnnotations(std::vector<PhotoAnnotation> annotations, QImage picture);

// The first frame of encoded image bytes at its own size; null when they cannot be decoded or
// the picture is past the editing budget (decodeFullImage).
QImage decodeFirstFrame(const QByteArray& bytes);

// The on-screen painter: the picture fitted into the widget and the annotations over it.
class PhotoPainter : public QWidget {
  Q_OBJECT
 public:
  explicit PhotoPainter(QWidget* parent = nullptr);
  // Repaints only when the picture or the list is a different one.
  void setContent(QImage picture, PhotoAnnotationList annotations);
  int paints() const { return paints_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QImage picture_;
  PhotoAnnotationList annotations_;
  CaptionLayerCache captionLayers_{kCaptionLayerCacheBytes};
  int paints_ = 0;
};

}  // namespace kiv::messenger
