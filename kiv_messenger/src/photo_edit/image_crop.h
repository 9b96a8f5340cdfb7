#pragma once
// The image cropping control: a controller holding the picture and the crop rectangle in the
// picture's own pixels, a view that shows and edits it, and the cut, which runs on a worker and
// encodes in the format of the input (JPEG stays JPEG at full quality, BMP and ICO stay, the
// rest becomes PNG).
#include <functional>
#include <optional>

#include <QByteArray>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QRectF>
#include <QWidget>
#include <qcoro/qcorotask.h>

namespace kiv::messenger {

enum class CropStatus { idle, cropping };
enum class CropOutput { jpeg, bmp, ico, png };
// How the crop rectangle moves: a free rectangle whose corners and edges are dragged, or a
// fixed square with a circular guide under which the picture pans and zooms.
enum class CropMode { free, square };

// The output format for input bytes, by their content.
CropOutput cropOutputOf(const QByteArray& bytes);
// Baseline JPEG through libjpeg-turbo with every component sampled 1×1; empty on failure.
QByteArray encodeJpegFullChroma(const QImage& image, int quality);
// The `rect` (in the first frame's pixels, clipped to it) of the picture, encoded by
// cropOutputOf(); throws when it cannot be decoded, the cut is empty or encoding fails.
QByteArray cutImageBytes(const QByteArray& bytes, const QRect& rect);

class ImageCropController : public QObject {
  Q_OBJECT
 public:
  using ResultHandler = std::function<void(std::optional<QByteArray> cropped)>;
  // The cut run on the worker; cutImageBytes() unless replaced.
  using Cut = std::function<QByteArray(const QByteArray& bytes, const QRect& rect)>;

  explicit ImageCropController(CropMode mode, QObject* parent = nullptr);

  CropMode mode() const { return mode_; }
  CropStatus status() const { return status_; }
  // New bytes: decoded on a worker, then the rectangle starts over (the whole picture, or its
  // centred largest square). `decoded` skips the decode when the caller has the frame.
  void setImage(QByteArray bytes, QImage decoded = {});
  const QByteArray& bytes() const { return bytes_; }
  const QImage& picture() const { return picture_; }
  // In the picture's pixels; empty until the picture is decoded.
  QRectF cropRect() const { return rect_; }
  void setCropRect(QRectF rect);
  // Square mode: moves the square by a picture-pixel offset, and scales it by `factor` (below 1
  // zooms in) about a picture point; the square always stays inside the picture.
  void pan(QPointF delta);
  void zoom(double factor, QPointF about);

  void setResultHandler(ResultHandler handler) { handler_ = std::move(handler); }
  void setCut(Cut cut) { cut_ = std::move(cut); }
  // Cuts the rectangle on a worker and hands the result to the handler; ignored while cropping
  // or before the picture is known.
  void crop();
  // The pixels crop() cuts: the rectangle's aligned cover in free mode; in square mode a square
  // of the rounded side at the rounded corner, kept inside the picture.
  QRect cutRect() const;

 Q_SIGNALS:
  void statusChanged();
  void changed();  // picture or rectangle

 private:
  static QCoro::Task<> runDecode(QPointer<ImageCropController> self, QByteArray bytes, quint64 serial);
  static QCoro::Task<> runCrop(QPointer<ImageCropController> self, Cut cut, QByteArray bytes, QRect rect);
  void resetRect();
  QRectF clamped(QRectF rect) const;

  CropMode mode_;
  CropStatus status_ = CropStatus::idle;
  QByteArray bytes_;
  QImage picture_;
  QRectF rect_;
  quint64 serial_ = 0;
  ResultHandler handler_;
  Cut cut_ = cutImageBytes;
};

// Shows the controller's picture and rectangle and edits them with the mouse: in free mode the
// corners and edges are dragged and the inside moves the rectangle; in square mode a drag pans
// and the wheel zooms about the pointer. Arrow keys move, +/- zoom.
class ImageCropView : public QWidget {
  Q_OBJECT
 public:
  explicit ImageCropView(ImageCropController* controller, QWidget* parent = nullptr);
  // Where the picture is drawn in the view (square mode: scaled so the rectangle fills the square).
  QRectF pictureRect() const;
  // The crop rectangle in view coordinates.
  QRectF viewCropRect() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  QRectF squareFrame() const;
  double scale() const;  // view pixels per picture pixel
  void updateCursor(QPointF pos);
  int hitEdges(QPointF pos) const;

  QPointer<ImageCropController> controller_;
  int dragEdges_ = 0;  // bit set of left/top/right/bottom; all four moves the rectangle
  QPointF dragLast_;
  bool dragging_ = false;
};

}  // namespace kiv::messenger
