#pragma once
// The chat's pictures full screen, one after another: arrows, keys, swipes, zoom and pan, a
// counter and the copy action.
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QImage>
#include <QPointF>
#include <QPointer>
#include <QRectF>
#include <QSizeF>
#include <QWidget>
#include <qcoro/qcorotask.h>

#include "async/scheduler.h"
#include "messages/attachments/attachment_transport.h"
#include "protocol/attachment_ref.h"

class QLabel;
class QStackedWidget;
class QToolButton;

namespace kiv::messenger {

class EasedValue;
class MxcPicture;

// Zoom and pan of one page. Scale 1 shows the whole picture inside the page; the largest is
// three times the scale at which the picture covers the page. The offset moves the picture's
// centre from the page's; it is clamped so that a zoomed picture never leaves a gap at an edge
// it could fill, and a picture narrower than the page stays centred on that axis.
class GalleryZoom {
 public:
  void setSizes(QSizeF picture, QSizeF view);  // keeps the zoom, clamps again
  double scale() const { return scale_; }
  double maxScale() const;
  bool zoomed() const { return scale_ > 1.0 + 1e-9; }
  QPointF offset() const { return offset_; }
  // Where the picture is drawn, in the page's coordinates.
  QRectF shown() const;
  // Multiplies the scale (within the limits), keeping the picture's point under `anchor` there.
  void zoomAt(double factor, QPointF anchor);
  void panBy(QPointF delta);
  // Fitted: to the largest zoom around `anchor`; zoomed: back to fitted.
  void toggleAt(QPointF anchor);
  void reset();

 private:
  double fitFactor() const;
  void clamp();
  QSizeF picture_;
  QSizeF view_;
  double scale_ = 1.0;
  QPointF offset_;
};

// How far a drag or a sideways scroll must travel to turn the page: a fifth of its width, at
// least 48 pixels.
double gallerySwipeThreshold(double pageWidth);

// One page: the picture fitted, zoomed with Ctrl+wheel, a pinch or a double-click, panned by
// dragging or scrolling while zoomed. While fitted, a sideways drag or scroll past the
// threshold asks for the next or previous page. A zoomed picture is decoded again at the size
// it is shown (on a worker, within the attachment pixel cap).
class ZoomablePicture : public QWidget {
  Q_OBJECT
 public:
  ZoomablePicture(QString mxcUrl, ThumbnailDownloader thumb, FullDownloader full, QSize decodeBox,
                  QWidget* parent = nullptr);
  MxcPicture* picture() const { return picture_; }
  const GalleryZoom& zoom() const { return zoom_; }
  void zoomAt(double factor, QPointF anchor);
  void resetZoom();
  // The pixels of the picture as decoded now (empty until loaded).
  QSize decodedSize() const { return image_.size(); }
 Q_SIGNALS:
  void swiped(int delta);  // +1 the next page, -1 the previous one

 protected:
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;

 private:
  void onLoaded();
  void zoomChanged();
  void maybeSharpen();
  static QCoro::Task<> sharpen(QPointer<ZoomablePicture> self, QSize box);
  QString mxcUrl_;
  ThumbnailDownloader thumb_;
  FullDownloader full_;
  MxcPicture* picture_;
  QImage image_;
  QSize decodeBox_;
  bool sharpening_ = false;
  bool sharpest_ = false;
  GalleryZoom zoom_;
  std::optional<QPointF> pressedAt_;
  QPointF lastDrag_;
  double dragX_ = 0;
  double scrollX_ = 0;
};

// Picture operations; only the copy is used.
class ImageActions {
 public:
  using ClipboardWriter = std::function<void(const QByteArray& bytes)>;
  ImageActions(FullDownloader download, ClipboardWriter copyImageBytes);
  static ImageActions fromDownloader(FullDownloader download);
  QCoro::Task<> copyImage(proto::AttachmentRef picture) const;
  QCoro::Task<> runPrimary(proto::AttachmentRef picture) const { return copyImage(std::move(picture)); }

 private:
  FullDownloader download_;
  ClipboardWriter copy_;
};

class ChatImageGallery : public QWidget {
  Q_OBJECT
 public:
  ChatImageGallery(std::vector<proto::AttachmentRef> pictures, int startIndex, ThumbnailDownloader thumb,
                   FullDownloader full, QWidget* parent = nullptr);
  ~ChatImageGallery() override;
  int current() const { return current_; }
  bool busy() const { return busy_; }
  // Pages that hold their picture (made so far).
  int madePages() const;
  // Moves by delta when the target exists; false otherwise.
  bool jump(int delta);
  // The clock of the page turn (the real one unless set, before the first turn).
  void setClock(async::Scheduler& clock) { clock_ = &clock; }
  void setActions(ImageActions actions) { actions_ = std::move(actions); }
  void runPrimaryAction();
  // The shown page once made (null while it is a placeholder).
  ZoomablePicture* currentPage() const;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  static QCoro::Task<> copy(QPointer<ChatImageGallery> self, ImageActions actions, proto::AttachmentRef picture);
  void refresh();
  // Pages are made as they come into view: an album does not decode all its pictures at once.
  void ensurePage(int index);
  // Arrows and keys slide the next page in over 200 ms, easing out.
  void placeTurn();
  void endTurn();
  std::vector<proto::AttachmentRef> pictures_;
  int current_ = 0;
  ThumbnailDownloader thumb_;
  FullDownloader full_;
  bool busy_ = false;
  ImageActions actions_;
  QLabel* counter_;
  QToolButton* copyButton_;
  QToolButton* left_;
  QToolButton* right_;
  QStackedWidget* pages_;
  async::Scheduler* clock_ = &async::Scheduler::real();
  std::unique_ptr<EasedValue> turn_;  // 0 … 1 of the page turn under way
  QPointer<QWidget> leaving_;
  int turnDirection_ = 1;
};

}  // namespace kiv::messenger
