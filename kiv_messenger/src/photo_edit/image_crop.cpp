/*
 * Holds a crop rectangle over a decoded picture, lets mouse, wheel and keys change it, and cuts
 * the encoded bytes on a worker. The controller keeps the rectangle in picture pixels and the view
 * converts to and from its own pixels with scale() and pictureRect(). In square mode the frame
 * stands still and the picture moves and scales beneath it; in free mode the picture stands still
 * and the rectangle's edges are dragged. Input goes from the view to the controller, whose
 * changed() repaints the view. The cut reads the original bytes again, so the size on screen does
 * not affect its resolution.
 */
#include "photo_edit/image_crop.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <QBuffer>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QWheelEvent>

#include "async/detach.h"
#include "photo_edit/photo_annotations.h"
#include "messages/attachments/mxc_image_provider.h"
#include "utils/on_worker.h"

namespace kiv::messenger {

namespace {

constexpr double kMinCropSide = 16;  // picture pixels
constexpr double kHandleReach = 10;  // view pixels around an edge that grab it
// View pixels left free around the square frame, and around the fitted picture in free mode as
// well.
constexpr double kSquareMargin = 24;
// Bits, so a corner is the sum of its two edges: left and top give 3. All four together mean the
// whole rectangle is being moved.
enum Edge { edgeLeft = 1, edgeTop = 2, edgeRight = 4, edgeBottom = 8, edgeAll = 15 };

// Empty bytes stand for a failed encoding; cutImageBytes turns them into an exception.
QByteArray encoded(const QImage& image, const char* format) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  if (!image.save(&buffer, format)) return {};
  return bytes;
}

}  // namespace

// Formats not named here, such as GIF and WebP, are written as PNG.
CropOutput cropOutputOf(const QByteArray& bytes) {
  const QByteArray format = imageFormatOf(bytes);
  if (format == "jpeg" || format == "jpg") return CropOutput::jpeg;
  if (format == "bmp") return CropOutput::bmp;
  if (format == "ico") return CropOutput::ico;
  return CropOutput::png;
}

QByteArray cutImageBytes(const QByteArray& bytes, const QRect& rect) {
  const QImage picture = decodeFirstFrame(bytes);
  if (picture.isNull()) throw std::runtime_error("the picture could not be decoded");
  // The part of the rectangle outside the picture is dropped: (90, 70) with size 20x20 on a 100x80
  // picture leaves 10x10.
  const QRect cut = rect.intersected(picture.rect());
  if (cut.isEmpty()) throw std::runtime_error("the crop is empty");
  const QImage part = picture.copy(cut);
  QByteArray out;
  switch (cropOutputOf(bytes)) {
    case CropOutput::jpeg: out = encodeJpegFullChroma(part, 100); break;
    case CropOutput::bmp: out = encoded(part, "BMP"); break;
    case CropOutput::ico: out = encoded(part, "ICO"); break;
    case CropOutput::png: out = encoded(part, "PNG"); break;
  }
  if (out.isEmpty()) throw std::runtime_error("the crop could not be encoded");
  return out;
}

// ---- ImageCropController

ImageCropController::ImageCropController(CropMode mode, QObject* parent) : QObject(parent), mode_(mode) {}

// `decoded` must be the decoded form of `bytes`: the rectangle is laid out on the former, but the
// cut is made from the latter. Passing it avoids a worker round trip.
void ImageCropController::setImage(QByteArray bytes, QImage decoded) {
  bytes_ = std::move(bytes);
  // Makes any decode still running out of date, so an older picture cannot replace this one.
  ++serial_;
  // While the picture is null, pan, zoom, setCropRect and crop do nothing.
  picture_ = {};
  rect_ = {};
  if (!decoded.isNull()) {
    picture_ = std::move(decoded);
    resetRect();
    return;
  }
  Q_EMIT changed();
  async::detach(runDecode(QPointer<ImageCropController>(this), bytes_, serial_));
}

QCoro::Task<> ImageCropController::runDecode(QPointer<ImageCropController> self, QByteArray bytes,
                                             quint64 serial) {
  auto work = onWorker([bytes] { return decodeFirstFrame(bytes); });
  QImage image = co_await work;
  // Dropped when the controller has gone, when a newer setImage has taken over, or when decoding
  // failed; in the last case the picture stays null.
  if (!self || self->serial_ != serial || image.isNull()) co_return;
  self->picture_ = std::move(image);
  self->resetRect();
}

void ImageCropController::resetRect() {
  const QSizeF size = picture_.size();
  if (mode_ == CropMode::free) {
    rect_ = QRectF(QPointF(0, 0), size);
  } else {
    // The largest centred square: a 300x200 picture gives side 200 at (50, 0).
    const double side = std::min(size.width(), size.height());
    rect_ = QRectF((size.width() - side) / 2, (size.height() - side) / 2, side, side);
  }
  Q_EMIT changed();
}

// The size is cut down before the position is limited. Otherwise the upper limit could fall below
// zero, which std::clamp does not allow. With a 200 square on a 300x200 picture, a left of 150
// comes back to 100.
QRectF ImageCropController::clamped(QRectF r) const {
  const QRectF bounds(QPointF(0, 0), QSizeF(picture_.size()));
  r = r.normalized();
  r.setWidth(std::min(r.width(), bounds.width()));
  r.setHeight(std::min(r.height(), bounds.height()));
  r.moveLeft(std::clamp(r.left(), 0.0, bounds.width() - r.width()));
  r.moveTop(std::clamp(r.top(), 0.0, bounds.height() - r.height()));
  return r;
}

void ImageCropController::setCropRect(QRectF rect) {
  if (picture_.isNull()) return;
  // A picture smaller than the minimum lowers it: 10x40 gives a minimum side of 10.
  const double minSide = std::min({kMinCropSide, double(picture_.width()), double(picture_.height())});
  rect = rect.normalized();
  if (rect.width() < minSide) rect.setWidth(minSide);
  if (rect.height() < minSide) rect.setHeight(minSide);
  if (mode_ == CropMode::square) rect.setHeight(rect.width());
  rect_ = clamped(rect);
  Q_EMIT changed();
}

// The delta is in picture pixels. The rectangle keeps its size and stops at the picture's edge.
void ImageCropController::pan(QPointF delta) {
  if (picture_.isNull()) return;
  rect_ = clamped(rect_.translated(delta));
  Q_EMIT changed();
}

// Scales the crop rectangle, not the picture: a factor below 1 shrinks the square, so the picture
// looks larger in the view. `about` is in picture pixels.
void ImageCropController::zoom(double factor, QPointF about) {
  if (picture_.isNull() || factor <= 0) return;
  const double maxSide = std::min(picture_.width(), picture_.height());
  const double minSide = std::min(kMinCropSide, maxSide);
  const double side = std::clamp(rect_.width() * factor, minSide, maxSide);
  // Taken from the limited side, not from `factor`, so at either limit it is 1 and the square does
  // not drift. With side 200 at (50, 0), factor 0.9 and `about` (150, 100), the side becomes 180
  // at (60, 10).
  const double k = side / rect_.width();
  // The picture point under the pointer stays under it.
  const QPointF topLeft = about + (rect_.topLeft() - about) * k;
  rect_ = clamped(QRectF(topLeft, QSizeF(side, side)));
  Q_EMIT changed();
}

// One cut at a time. Bytes and rectangle are copied at this moment, so later moves or a new
// picture do not alter a running cut.
void ImageCropController::crop() {
  if (status_ == CropStatus::cropping || picture_.isNull()) return;
  status_ = CropStatus::cropping;
  Q_EMIT statusChanged();
  async::detach(runCrop(QPointer<ImageCropController>(this), cut_, bytes_, cutRect()));
}

QRect ImageCropController::cutRect() const {
  // Rounds outwards, so partly covered pixels are kept: a left of 10.2 and a right of 20.6 give 11
  // columns from 10.
  if (mode_ != CropMode::square) return rect_.toAlignedRect().intersected(picture_.rect());
  // One integral side, so the cut is square whatever fractions a zoom and a pan left.
  const int side = std::clamp(qRound(rect_.width()), 1, std::min(picture_.width(), picture_.height()));
  // The position is limited with the rounded side. On a 300 wide picture, x 100.5 and width 199.5
  // round to 101 and 200, one column too far, so x becomes 100.
  return {std::clamp(qRound(rect_.x()), 0, picture_.width() - side),
          std::clamp(qRound(rect_.y()), 0, picture_.height() - side), side, side};
}

QCoro::Task<> ImageCropController::runCrop(QPointer<ImageCropController> self, Cut cut, QByteArray bytes,
                                           QRect rect) {
  std::optional<QByteArray> result;
  try {
    auto work = onWorker([cut, bytes, rect] { return cut(bytes, rect); });
    auto awaited = co_await work;
    result = std::move(awaited);
  } catch (const std::exception&) {
    result.reset();
  }
  if (!self) co_return;
  // Idle before the handler is called, so the handler may start another cut at once.
  self->status_ = CropStatus::idle;
  Q_EMIT self->statusChanged();
  // Checked again because a slot on statusChanged may have deleted the controller.
  if (!self) co_return;
  if (self->handler_) {
    // Called through a copy, as the handler may replace itself or destroy the controller while it
    // runs. It gets an empty optional when the cut threw.
    const auto handler = self->handler_;
    handler(std::move(result));
  }
}

// ---- ImageCropView

ImageCropView::ImageCropView(ImageCropController* controller, QWidget* parent)
    : QWidget(parent), controller_(controller) {
  setObjectName(QStringLiteral("imageCropView"));
  // Moves must arrive without a pressed button too, so that the cursor can show what a press would
  // grab.
  setMouseTracking(true);
  setFocusPolicy(Qt::StrongFocus);
  setMinimumSize(120, 120);
  connect(controller, &ImageCropController::changed, this, qOverload<>(&QWidget::update));
}

// A 400x300 view gives side 252 at (74, 24). The floor of 1 keeps the side positive in a tiny
// view, as scale() is later divided by.
QRectF ImageCropView::squareFrame() const {
  const double side = std::max(1.0, std::min(width(), height()) - 2 * kSquareMargin);
  return {(width() - side) / 2, (height() - side) / 2, side, side};
}

// View pixels per picture pixel. In square mode it follows from the crop, as the frame is fixed: a
// 252 frame over a 200 crop gives 1.26. Without a picture it is 1.
double ImageCropView::scale() const {
  if (!controller_ || controller_->picture().isNull()) return 1;
  if (controller_->mode() == CropMode::square) {
    const QRectF r = controller_->cropRect();
    return r.width() > 0 ? squareFrame().width() / r.width() : 1;
  }
  const QRectF fitted = fittedImageRect(QSizeF(width() - 2 * kSquareMargin, height() - 2 * kSquareMargin),
                                        controller_->picture().size());
  return fitted.width() / controller_->picture().width();
}

QRectF ImageCropView::pictureRect() const {
  if (!controller_ || controller_->picture().isNull()) return {};
  const QSizeF size = QSizeF(controller_->picture().size()) * scale();
  if (controller_->mode() == CropMode::square) {
    const QRectF frame = squareFrame();
    // Shifts the picture so the crop's corner lands on the frame's corner: a crop at (50, 0) with
    // scale 1.26 puts the picture's left at 74 - 63 = 11.
    return {frame.topLeft() - controller_->cropRect().topLeft() * scale(), size};
  }
  return {(width() - size.width()) / 2, (height() - size.height()) / 2, size.width(), size.height()};
}

// In square mode this comes out as squareFrame(); in free mode it is the rectangle over the
// resting picture.
QRectF ImageCropView::viewCropRect() const {
  if (!controller_) return {};
  const QRectF p = pictureRect();
  const QRectF r = controller_->cropRect();
  const double s = scale();
  return {p.left() + r.left() * s, p.top() + r.top() * s, r.width() * s, r.height() * s};
}

void ImageCropView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), Qt::black);
  if (!controller_ || controller_->picture().isNull()) return;
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  p.drawImage(pictureRect(), controller_->picture());
  const QRectF crop = viewCropRect();
  // Dim what the cut leaves out.
  QPainterPath outside;
  outside.addRect(rect());
  QPainterPath kept;
  if (controller_->mode() == CropMode::square) {
    // The circle is only a guide. The dimmed corners between it and the square are still part of
    // the cut.
    kept.addEllipse(crop);
  } else {
    kept.addRect(crop);
  }
  p.fillPath(outside.subtracted(kept), QColor(0, 0, 0, 150));
  p.setPen(QPen(QColor(255, 255, 255, 220), 1.5));
  p.setBrush(Qt::NoBrush);
  p.drawRect(crop);
  if (controller_->mode() == CropMode::square) {
    p.drawEllipse(crop);
    return;
  }
  // Thirds and corner handles of the free rectangle.
  p.setPen(QPen(QColor(255, 255, 255, 90), 1));
  for (int i = 1; i < 3; ++i) {
    p.drawLine(QPointF(crop.left() + crop.width() * i / 3, crop.top()),
               QPointF(crop.left() + crop.width() * i / 3, crop.bottom()));
    p.drawLine(QPointF(crop.left(), crop.top() + crop.height() * i / 3),
               QPointF(crop.right(), crop.top() + crop.height() * i / 3));
  }
  p.setPen(QPen(Qt::white, 4, Qt::SolidLine, Qt::SquareCap));
  // At most a third of the shorter side, so the handles of a small rectangle do not meet: 30
  // pixels give 10 each.
  const double l = std::min(18.0, std::min(crop.width(), crop.height()) / 3);
  for (QPointF c : {crop.topLeft(), crop.topRight(), crop.bottomLeft(), crop.bottomRight()}) {
    const double dx = c.x() == crop.left() ? l : -l;
    const double dy = c.y() == crop.top() ? l : -l;
    p.drawLine(c, c + QPointF(dx, 0));
    p.drawLine(c, c + QPointF(0, dy));
  }
}

// Returns 0 for nothing to grab, the bits of the edges within reach, or all four for the inside.
int ImageCropView::hitEdges(QPointF pos) const {
  const QRectF r = viewCropRect();
  if (!r.adjusted(-kHandleReach, -kHandleReach, kHandleReach, kHandleReach).contains(pos)) return 0;
  int edges = 0;
  if (std::abs(pos.x() - r.left()) <= kHandleReach) edges |= edgeLeft;
  if (std::abs(pos.x() - r.right()) <= kHandleReach) edges |= edgeRight;
  if (std::abs(pos.y() - r.top()) <= kHandleReach) edges |= edgeTop;
  if (std::abs(pos.y() - r.bottom()) <= kHandleReach) edges |= edgeBottom;
  // In a very narrow rectangle both sides are within reach; one must win, or a drag would pull
  // both.
  if ((edges & edgeLeft) && (edges & edgeRight)) edges &= ~edgeRight;
  if ((edges & edgeTop) && (edges & edgeBottom)) edges &= ~edgeBottom;
  return edges ? edges : (r.contains(pos) ? int(edgeAll) : 0);
}

void ImageCropView::updateCursor(QPointF pos) {
  if (!controller_ || controller_->mode() == CropMode::square) {
    setCursor(dragging_ ? Qt::ClosedHandCursor : Qt::OpenHandCursor);
    return;
  }
  // During a drag the grabbed edges decide, so the shape holds even when the pointer runs ahead of
  // a limited edge.
  const int e = dragging_ ? dragEdges_ : hitEdges(pos);
  Qt::CursorShape shape = Qt::ArrowCursor;
  if (e == edgeAll) shape = dragging_ ? Qt::ClosedHandCursor : Qt::OpenHandCursor;
  else if (e == (edgeLeft | edgeTop) || e == (edgeRight | edgeBottom)) shape = Qt::SizeFDiagCursor;
  else if (e == (edgeRight | edgeTop) || e == (edgeLeft | edgeBottom)) shape = Qt::SizeBDiagCursor;
  else if (e & (edgeLeft | edgeRight)) shape = Qt::SizeHorCursor;
  else if (e & (edgeTop | edgeBottom)) shape = Qt::SizeVerCursor;
  setCursor(shape);
}

void ImageCropView::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || !controller_ || controller_->picture().isNull()) {
    QWidget::mousePressEvent(event);
    return;
  }
  // In square mode a press anywhere moves the picture; in free mode a press away from the
  // rectangle gives 0 and starts no drag.
  dragEdges_ = controller_->mode() == CropMode::square ? int(edgeAll) : hitEdges(event->position());
  dragging_ = dragEdges_ != 0;
  dragLast_ = event->position();
  updateCursor(event->position());
}

void ImageCropView::mouseMoveEvent(QMouseEvent* event) {
  if (!dragging_ || !controller_) {
    updateCursor(event->position());
    return;
  }
  // Measured from the previous move and turned into picture pixels: 12.6 view pixels at scale 1.26
  // are 10.
  const QPointF delta = (event->position() - dragLast_) / scale();
  dragLast_ = event->position();
  if (controller_->mode() == CropMode::square) {
    // The picture follows the pointer, so the square moves the other way over it.
    controller_->pan(-delta);
    return;
  }
  if (dragEdges_ == edgeAll) {
    controller_->pan(delta);
    return;
  }
  QRectF r = controller_->cropRect();
  const double minSide = std::min({kMinCropSide, double(controller_->picture().width()),
                                   double(controller_->picture().height())});
  const QRectF bounds(QPointF(0, 0), QSizeF(controller_->picture().size()));
  // Each edge stops at the picture's border or the minimum side short of its opposite, so edges
  // cannot cross and the opposite edge stays put.
  if (dragEdges_ & edgeLeft) r.setLeft(std::clamp(r.left() + delta.x(), 0.0, r.right() - minSide));
  if (dragEdges_ & edgeRight) r.setRight(std::clamp(r.right() + delta.x(), r.left() + minSide, bounds.right()));
  if (dragEdges_ & edgeTop) r.setTop(std::clamp(r.top() + delta.y(), 0.0, r.bottom() - minSide));
  if (dragEdges_ & edgeBottom) r.setBottom(std::clamp(r.bottom() + delta.y(), r.top() + minSide, bounds.bottom()));
  controller_->setCropRect(r);
}

void ImageCropView::mouseReleaseEvent(QMouseEvent* event) {
  dragging_ = false;
  dragEdges_ = 0;
  updateCursor(event->position());
}

void ImageCropView::wheelEvent(QWheelEvent* event) {
  if (!controller_ || controller_->mode() != CropMode::square || controller_->picture().isNull()) {
    QWidget::wheelEvent(event);
    return;
  }
  // A usual wheel notch is 120. One notch up gives factor 0.9 and two give 0.81, bringing the
  // picture closer; down does the reverse.
  const double steps = event->angleDelta().y() / 120.0;
  if (steps == 0) return;
  const QPointF p = pictureRect().topLeft();
  // The pointer in picture pixels: (200, 150) with the picture at (11, 24) and scale 1.26 is (150,
  // 100).
  const QPointF about = (event->position() - p) / scale();
  controller_->zoom(std::pow(0.9, steps), about);
}

void ImageCropView::keyPressEvent(QKeyEvent* event) {
  if (!controller_ || controller_->picture().isNull()) {
    QWidget::keyPressEvent(event);
    return;
  }
  // Ten view pixels whatever the zoom. The sign flips in square mode because the arrows move the
  // picture there, and the rectangle in free mode.
  const double step = 10 / scale();
  const double sign = controller_->mode() == CropMode::square ? -1 : 1;
  switch (event->key()) {
    case Qt::Key_Left: controller_->pan(QPointF(-step * sign, 0)); return;
    case Qt::Key_Right: controller_->pan(QPointF(step * sign, 0)); return;
    case Qt::Key_Up: controller_->pan(QPointF(0, -step * sign)); return;
    case Qt::Key_Down: controller_->pan(QPointF(0, step * sign)); return;
    case Qt::Key_Plus:
    // The unshifted plus key on many keyboards.
    case Qt::Key_Equal:
    case Qt::Key_Minus:
      if (controller_->mode() == CropMode::square) {
        controller_->zoom(event->key() == Qt::Key_Minus ? 1 / 0.9 : 0.9, controller_->cropRect().center());
        return;
      }
      break;
    default: break;
  }
  // Keys not used here, Escape among them, go to the base class, which leaves them for the parent
  // widgets.
  QWidget::keyPressEvent(event);
}

}  // namespace kiv::messenger
