/*
 * Lets the user page through chat pictures, zoom and pan them, and copy the current one to the
 * clipboard. GalleryZoom is pure geometry; ZoomablePicture turns wheel, mouse and pinch input into
 * calls on it and paints the result; ChatImageGallery keeps a stack of such pages, each built when
 * first shown. Arrows, keys and a page's swiped signal all turn pages through jump. A page starts
 * with a screen-sized decode and loads larger ones as zooming needs them. Coroutines test their
 * QPointer after waiting, since the gallery can close meanwhile.
 */
#include "bubbles/image_gallery.h"

#include <algorithm>
#include <cmath>

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QPainter>
#include <QScreen>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include "bubbles/attachment_views.h"
#include "bubbles/body_text.h"
#include "bubbles/bubble_rules.h"
#include "i18n/kiv_l10n.h"
#include "messages/attachments/mxc_image_provider.h"
#include "runtime/messenger_runtime.h"
#include "ui/eased_value.h"
#include "ui/icons.h"
#include "ui/shared_components.h"

namespace kiv::messenger {

namespace {

// Takes everything by value, so a copy under way does not depend on the ImageActions that started
// it.
QCoro::Task<> copyWith(FullDownloader download, ImageActions::ClipboardWriter writer, std::string mxcUrl) {
  auto record = co_await download(mxcUrl);
  writer(QByteArray(reinterpret_cast<const char*>(record.bytes.data()), static_cast<qsizetype>(record.bytes.size())));
}

// A round arrow over the picture: a white 32-pixel chevron on a dark disc, faint when disabled.
QToolButton* arrow(Icon chevron, QWidget* parent) {
  auto* b = new QToolButton(parent);
  QIcon icon(iconPixmap(chevron, 32, Qt::white));
  icon.addPixmap(iconPixmap(chevron, 32, QColor(255, 255, 255, 61)), QIcon::Disabled);
  b->setIcon(icon);
  b->setIconSize(QSize(32, 32));
  b->setFixedSize(48, 48);
  // A radius of 24 is half the fixed 48-pixel side, which makes the button a disc.
  b->setStyleSheet(QStringLiteral("QToolButton { background: rgba(0,0,0,89); border: none; border-radius: 24px; }"));
  return b;
}

// One notch of a mouse wheel with Ctrl zooms by a fifth.
constexpr double kWheelZoomStep = 1.2;
// A zoomed picture scrolls this many pixels per wheel notch.
constexpr double kWheelPanPerNotch = 60.0;
// Decoded again once the shown size outgrows the decoded one by more than this.
constexpr double kSharpenSlack = 1.1;
// Arrows and keys turn the page over this long.
constexpr std::chrono::milliseconds kPageTurn{200};

}  // namespace

// ---- zoom and pan

double GalleryZoom::fitFactor() const {
  // The smaller ratio makes the whole picture fit: 4000x2000 in a 1000x1000 view gives min(0.25,
  // 0.5) = 0.25. A picture smaller than the view gets a factor above 1 and is enlarged. An empty
  // size gives 1, which avoids a division by zero.
  if (picture_.isEmpty() || view_.isEmpty()) return 1.0;
  return std::min(view_.width() / picture_.width(), view_.height() / picture_.height());
}

// The limit is three times the scale at which the picture covers the view, expressed relative to
// the fitted size. For 4000x2000 in 1000x1000 that is 3 * 0.5 / 0.25 = 6. Covering never takes
// less than fitting, so the result is at least 3 and the range from 1 up to it is valid for
// std::clamp.
double GalleryZoom::maxScale() const {
  if (picture_.isEmpty() || view_.isEmpty()) return 3.0;
  const double cover = std::max(view_.width() / picture_.width(), view_.height() / picture_.height());
  return 3.0 * cover / fitFactor();
}

void GalleryZoom::setSizes(QSizeF picture, QSizeF view) {
  picture_ = picture;
  view_ = view;
  // The scale is limited before clamp() runs, because the offset's range is computed from it.
  scale_ = std::clamp(scale_, 1.0, maxScale());
  clamp();
}

// The rectangle is in view coordinates. offset_ is how far the picture's centre lies from the
// view's centre, in view pixels.
QRectF GalleryZoom::shown() const {
  const QSizeF size = picture_ * (fitFactor() * scale_);
  const QPointF centre = QPointF(view_.width() / 2, view_.height() / 2) + offset_;
  return {centre.x() - size.width() / 2, centre.y() - size.height() / 2, size.width(), size.height()};
}

void GalleryZoom::zoomAt(double factor, QPointF anchor) {
  // Written as a negation so that NaN is refused along with zero and negative factors.
  if (!(factor > 0)) return;
  const double next = std::clamp(scale_ * factor, 1.0, maxScale());
  // The ratio actually applied after limiting, not the one asked for; using `factor` below would
  // make the picture drift at either end of the range. With the anchor 200 pixels right of the
  // centre, no offset and k = 2, the new offset is 200 - 200 * 2 = -200: the point now 400 from
  // the picture's centre is still 200 from the view's.
  const double k = next / scale_;
  const QPointF centre(view_.width() / 2, view_.height() / 2);
  // The picture's point under the anchor stays under it.
  offset_ = anchor - centre - (anchor - centre - offset_) * k;
  scale_ = next;
  // Near an edge the limits win over the anchor, so the point under the pointer may shift.
  clamp();
}

void GalleryZoom::panBy(QPointF delta) {
  offset_ += delta;
  clamp();
}

void GalleryZoom::toggleAt(QPointF anchor) {
  if (zoomed()) {
    reset();
  } else {
    // From the fitted scale of 1, this factor lands exactly on the maximum.
    zoomAt(maxScale(), anchor);
  }
}

void GalleryZoom::reset() {
  scale_ = 1.0;
  offset_ = {};
}

// Keeps the picture's edges from coming inside the view. Each axis is limited by half its
// overhang: 1500 shown in a view of 1000 allows offsets from -250 to 250. An axis that does not
// overhang is centred, so a wide picture may pan sideways only.
void GalleryZoom::clamp() {
  const QSizeF size = picture_ * (fitFactor() * scale_);
  const auto axis = [](double offset, double shown, double view) {
    const double slack = (shown - view) / 2;
    return slack <= 0 ? 0.0 : std::clamp(offset, -slack, slack);
  };
  offset_ = {axis(offset_.x(), size.width(), view_.width()), axis(offset_.y(), size.height(), view_.height())};
}

// Shared by drags and sideways scrolling. A 1000-pixel page needs 200 pixels of travel, while a
// 200-pixel page needs the floor of 48, so that a small slip does not turn it.
double gallerySwipeThreshold(double pageWidth) {
  return std::max(48.0, pageWidth / 5);
}

ZoomablePicture::ZoomablePicture(QString mxcUrl, ThumbnailDownloader thumb, FullDownloader full,
                                 QSize decodeBox, QWidget* parent)
    : QWidget(parent), mxcUrl_(std::move(mxcUrl)), thumb_(thumb), full_(full), decodeBox_(decodeBox) {
  setObjectName(QStringLiteral("galleryPage"));
  // The ring while loading and the broken picture come from the picture view; once loaded this
  // page paints the picture itself, zoomed and panned.
  picture_ = new MxcPicture(mxcUrl_, true, thumb_, full_, Qt::white, 0, true, this, decodeBox_);
  // The picture view covers the page, so without this it would receive the mouse events meant for
  // zooming and dragging.
  picture_->setAttribute(Qt::WA_TransparentForMouseEvents);
  connect(picture_, &MxcPicture::stateChanged, this, &ZoomablePicture::onLoaded);
  // Called directly as well, because the picture may have been ready before the signal was
  // connected.
  onLoaded();
}

// Until the picture is ready the child view stays visible, and image_ stays null, which is what
// switches off painting, dragging and zooming by wheel or pinch.
void ZoomablePicture::onLoaded() {
  if (picture_->state() != MxcPicture::State::ready) {
    picture_->show();
    return;
  }
  image_ = picture_->image();
  picture_->hide();
  zoom_.setSizes(QSizeF(image_.size()), QSizeF(size()));
  update();
}

void ZoomablePicture::zoomAt(double factor, QPointF anchor) {
  zoom_.zoomAt(factor, anchor);
  zoomChanged();
}

void ZoomablePicture::resetZoom() {
  zoom_.reset();
  zoomChanged();
}

// Follows zoomAt, resetZoom and a double click. Panning only repaints, because it does not change
// how many pixels are needed.
void ZoomablePicture::zoomChanged() {
  setCursor(zoom_.zoomed() ? Qt::OpenHandCursor : Qt::ArrowCursor);
  update();
  maybeSharpen();
}

void ZoomablePicture::maybeSharpen() {
  // sharpening_ allows one load at a time. sharpest_ ends the attempts for good once a load has
  // failed or brought no more pixels.
  if (image_.isNull() || sharpening_ || sharpest_) return;
  // Counted in device pixels: a picture shown 1000 wide on a screen with ratio 2 needs 2000. With
  // the slack, a decode 1920 wide serves until more than 2112 are needed.
  const QSizeF needed = zoom_.shown().size() * devicePixelRatioF();
  if (needed.width() <= image_.width() * kSharpenSlack && needed.height() <= image_.height() * kSharpenSlack) return;
  // Doubling steps keep the decoded sizes (and the cache's entries) few.
  QSize box = decodeBox_.isValid() && !decodeBox_.isEmpty() ? decodeBox_ : image_.size();
  while (box.width() < needed.width() && box.height() < needed.height()) box *= 2;
  // Set before the call, since the coroutine starts at once and clears the flag itself, possibly
  // before returning.
  sharpening_ = true;
  sharpen(QPointer<ZoomablePicture>(this), box);
}

QCoro::Task<> ZoomablePicture::sharpen(QPointer<ZoomablePicture> self, QSize box) {
  QImage sharper;
  try {
    // The page's members are read before the first wait, while the caller still guarantees that it
    // exists. The provider lives in the coroutine frame and so lasts through the load.
    MxcImageProvider provider(self->mxcUrl_, box.width(), box.height(), true, self->thumb_, self->full_);
    auto loading = provider.load();
    QImage got = co_await loading;
    sharper = got;
  } catch (...) {
    // A failed load counts as no gain: the picture already on show stays.
    sharper = QImage();
  }
  if (!self) co_return;
  self->sharpening_ = false;
  // No more pixels than before: the source (or the pixel cap) is reached.
  if (sharper.isNull() || sharper.width() <= self->image_.width()) {
    self->sharpest_ = true;
    co_return;
  }
  // zoom_ keeps the size of the first decode. The shown rectangle and the largest scale depend
  // only on the picture's proportions, so a larger decode of the same picture fills the same place
  // without a jump.
  self->image_ = sharper;
  self->decodeBox_ = box;
  self->update();
  // The user may have zoomed further during the load, so the need is checked again.
  self->maybeSharpen();
}

bool ZoomablePicture::event(QEvent* event) {
  if (event->type() == QEvent::NativeGesture) {
    auto* gesture = static_cast<QNativeGestureEvent*>(event);
    if (gesture->gestureType() == Qt::ZoomNativeGesture && !image_.isNull()) {
      // The gesture reports a change, not a factor: 0.05 enlarges by 1.05.
      zoomAt(1.0 + gesture->value(), gesture->position());
      return true;
    }
  }
  return QWidget::event(event);
}

void ZoomablePicture::paintEvent(QPaintEvent*) {
  if (image_.isNull()) return;
  QPainter p(this);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  // The sideways drag moves only the painting and leaves the zoom state alone, so clearing dragX_
  // puts the picture back.
  p.drawImage(zoom_.shown().translated(dragX_, 0), image_);
}

void ZoomablePicture::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The picture view is in no layout, so it has to be sized by hand. Before loading, the image
  // size is empty, and setSizes then uses its neutral factors.
  picture_->setGeometry(rect());
  zoom_.setSizes(QSizeF(image_.size()), QSizeF(size()));
}

void ZoomablePicture::wheelEvent(QWheelEvent* event) {
  if (image_.isNull()) return event->ignore();
  const QPoint angle = event->angleDelta();
  if (event->modifiers() & Qt::ControlModifier) {
    // A notch is 120 units, so 120 gives 1.2 and -240 gives 1.2 to the power -2, about 0.69. With
    // powers, equal turns in and out cancel, except where the limits cut in.
    if (angle.y() != 0) zoomAt(std::pow(kWheelZoomStep, angle.y() / 120.0), event->position());
    return event->accept();
  }
  // Touchpads may report exact pixels, which are used as they are; otherwise the angle becomes 60
  // pixels per notch.
  const QPointF travel = !event->pixelDelta().isNull() ? QPointF(event->pixelDelta())
                                                       : QPointF(angle) / 120.0 * kWheelPanPerNotch;
  if (zoom_.zoomed()) {
    zoom_.panBy(travel);
    update();
    return event->accept();
  }
  // Momentum goes on after the fingers have lifted and would turn further pages. Mostly vertical
  // travel is left to the parent.
  if (event->phase() == Qt::ScrollMomentum || std::abs(travel.x()) <= std::abs(travel.y())) {
    return event->ignore();
  }
  // A mouse's sideways wheel turns one page per notch; a touchpad's travel adds up.
  scrollX_ += event->pixelDelta().isNull() ? (angle.x() > 0 ? 1 : -1) * gallerySwipeThreshold(width()) : travel.x();
  if (std::abs(scrollX_) >= gallerySwipeThreshold(width())) {
    const int delta = scrollX_ < 0 ? 1 : -1;
    // Cleared before the signal, so the next page needs the full travel again. A wheel notch adds
    // exactly one threshold and therefore turns at once, while leftward travel, which is negative,
    // goes to the next picture.
    scrollX_ = 0;
    Q_EMIT swiped(delta);
  }
  if (event->phase() == Qt::ScrollEnd) scrollX_ = 0;
  event->accept();
}

void ZoomablePicture::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || image_.isNull()) return QWidget::mousePressEvent(event);
  // A set pressedAt_ marks a drag under way, and the move and release handlers test it. It keeps
  // the start for measuring a swipe, while lastDrag_ advances with each move for panning.
  pressedAt_ = event->position();
  lastDrag_ = event->position();
  dragX_ = 0;
  if (zoom_.zoomed()) setCursor(Qt::ClosedHandCursor);
  event->accept();
}

void ZoomablePicture::mouseMoveEvent(QMouseEvent* event) {
  if (!pressedAt_) return QWidget::mouseMoveEvent(event);
  const QPointF step = event->position() - lastDrag_;
  lastDrag_ = event->position();
  if (zoom_.zoomed()) {
    zoom_.panBy(step);
  } else {
    // The fitted picture follows the pointer sideways until it is let go.
    dragX_ = event->position().x() - pressedAt_->x();
  }
  update();
  event->accept();
}

void ZoomablePicture::mouseReleaseEvent(QMouseEvent* event) {
  if (!pressedAt_ || event->button() != Qt::LeftButton) return QWidget::mouseReleaseEvent(event);
  const double travel = event->position().x() - pressedAt_->x();
  // Decided before pressedAt_ is cleared. A zoomed picture never swipes, as its drags pan.
  const bool swipe = !zoom_.zoomed() && std::abs(travel) >= gallerySwipeThreshold(width());
  pressedAt_.reset();
  dragX_ = 0;
  setCursor(zoom_.zoomed() ? Qt::OpenHandCursor : Qt::ArrowCursor);
  update();
  event->accept();
  // Sent last because the gallery's jump resets this page's zoom and starts moving it, so the drag
  // must be over by then.
  if (swipe) Q_EMIT swiped(travel < 0 ? 1 : -1);
}

// Qt delivers the second press of a double click here instead of to mousePressEvent. No drag is
// started, and the release that follows finds pressedAt_ empty.
void ZoomablePicture::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || image_.isNull()) return QWidget::mouseDoubleClickEvent(event);
  zoom_.toggleAt(event->position());
  zoomChanged();
  event->accept();
}

// ---- the gallery

ImageActions::ImageActions(FullDownloader download, ClipboardWriter copyImageBytes)
    : download_(std::move(download)), copy_(std::move(copyImageBytes)) {}

ImageActions ImageActions::fromDownloader(FullDownloader download) {
  return ImageActions(std::move(download), [](const QByteArray& bytes) {
    // Capped like every attachment picture; throws when it does not decode.
    const QImage image = decodeAttachmentImage(bytes);
    QGuiApplication::clipboard()->setImage(image);
  });
}

QCoro::Task<> ImageActions::copyImage(proto::AttachmentRef picture) const {
  return copyWith(download_, copy_, picture.mxcUrl);
}

// The start index is limited against pictures_, because the parameter has been moved from; this
// needs pictures_ to be declared before current_.
ChatImageGallery::ChatImageGallery(std::vector<proto::AttachmentRef> pictures, int startIndex,
                                   ThumbnailDownloader thumb, FullDownloader full, QWidget* parent)
    : QWidget(parent),
      pictures_(std::move(pictures)),
      current_(clampGalleryIndex(startIndex, static_cast<int>(pictures_.size()))),
      thumb_(thumb),
      full_(full),
      actions_(ImageActions::fromDownloader(full)) {
  setObjectName(QStringLiteral("chatImageGallery"));
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, Qt::black);
  setPalette(pal);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  auto* bar = new QHBoxLayout;
  auto* back = new QToolButton(this);
  back->setObjectName(QStringLiteral("galleryBack"));
  back->setIcon(QIcon(iconPixmap(Icon::arrowBack, 24, Qt::white)));
  back->setIconSize(QSize(24, 24));
  back->setStyleSheet(QStringLiteral("border: none; padding: 8px;"));
  connect(back, &QToolButton::clicked, this, &QWidget::close);
  bar->addWidget(back);
  bar->addStretch(1);
  counter_ = new QLabel(this);
  counter_->setObjectName(QStringLiteral("galleryCounter"));
  counter_->setStyleSheet(QStringLiteral("color: rgba(255,255,255,179); font-size: 14pt;"));
  bar->addWidget(counter_);
  copyButton_ = new QToolButton(this);
  copyButton_->setObjectName(QStringLiteral("galleryCopy"));
  copyButton_->setIcon(copyIcon(Qt::white, 20));
  copyButton_->setIconSize(QSize(20, 20));
  copyButton_->setToolTip(KivL10n::ofOrEnglish(parent)->galleryCopyImage());
  copyButton_->setStyleSheet(QStringLiteral("color: white; border: none; font-size: 20px;"));
  bar->addWidget(copyButton_);
  column->addLayout(bar);
  pages_ = new QStackedWidget(this);
  // Empty placeholders make the stack's index equal the picture's index from the start, without
  // downloading anything.
  for (std::size_t i = 0; i < pictures_.size(); ++i) pages_->addWidget(new QWidget(pages_));
  column->addWidget(pages_, 1);
  // The arrows belong to no layout; they float over the pages, and resizeEvent places them.
  left_ = arrow(Icon::chevronLeft, this);
  right_ = arrow(Icon::chevronRight, this);
  left_->setObjectName(QStringLiteral("galleryPrevious"));
  right_->setObjectName(QStringLiteral("galleryNext"));
  connect(left_, &QToolButton::clicked, this, [this] { jump(-1); });
  connect(right_, &QToolButton::clicked, this, [this] { jump(1); });
  connect(copyButton_, &QToolButton::clicked, this, &ChatImageGallery::runPrimaryAction);
  setFocusPolicy(Qt::StrongFocus);
  // Builds and shows the first page, so the widgets it touches must exist by now.
  refresh();
}

ChatImageGallery::~ChatImageGallery() = default;

// Returns false when galleryJump offers no target, which lets the key handler pass the event on.
// Otherwise the new page becomes current at once, and the slide only moves the two widgets.
bool ChatImageGallery::jump(int delta) {
  const auto target = galleryJump(current_, delta, static_cast<int>(pictures_.size()));
  if (!target) return false;
  // The page left behind is fitted again for when it comes back.
  if (auto* leaving = currentPage()) leaving->resetZoom();
  // A turn under way lands at once (a held key turns page by page).
  endTurn();
  // Taken before refresh changes the stack's current widget.
  QWidget* leaving = pages_->currentWidget();
  current_ = *target;
  refresh();
  if (leaving && leaving != pages_->currentWidget()) {
    if (!turn_) turn_ = std::make_unique<EasedValue>(*clock_, kPageTurn, [this] { placeTurn(); });
    turn_->setValue(0);
    // Set after setValue(0), so a callback from that call would find no page to move.
    leaving_ = leaving;
    turnDirection_ = delta > 0 ? 1 : -1;
    // The stack hid this page when the index changed; it has to be visible to slide out.
    leaving->show();
    turn_->animateTo(1);
  }
  return true;
}

void ChatImageGallery::placeTurn() {
  if (!leaving_ || !turn_) return;
  if (!turn_->isRunning()) return endTurn();
  // The new page comes in from the side it lies on, pushing the old one out.
  const int width = pages_->width();
  // At a width of 1000 and a value of 0.25, going forward puts the new page at 750 and the old one
  // at -250. Going back mirrors this to -750 and 250, so the two stay edge to edge.
  const int shift = static_cast<int>(std::lround((1.0 - turn_->value()) * width)) * turnDirection_;
  if (auto* arriving = pages_->currentWidget()) arriving->move(shift, 0);
  leaving_->move(shift - turnDirection_ * width, 0);
}

// Puts both pages back at the origin and hides the old one. The eased value may still be running,
// but placeTurn returns early once leaving_ is empty.
void ChatImageGallery::endTurn() {
  if (auto* arriving = pages_->currentWidget()) arriving->move(0, 0);
  if (leaving_) {
    leaving_->move(0, 0);
    if (leaving_ != pages_->currentWidget()) leaving_->hide();
  }
  leaving_.clear();
}

// Derives the counter, the buttons and the visible page from current_, busy_ and the list, so it
// has to follow a change to either of those two fields.
void ChatImageGallery::refresh() {
  const int count = static_cast<int>(pictures_.size());
  const bool several = count > 1;
  counter_->setVisible(several);
  counter_->setText(QStringLiteral("%1 / %2").arg(current_ + 1).arg(count));
  left_->setVisible(several);
  right_->setVisible(several);
  left_->setEnabled(current_ >= 1);
  right_->setEnabled(current_ < count - 1);
  copyButton_->setEnabled(!busy_ && count > 0);
  if (count > 0) {
    // The real page must be in the stack before the index is set, or the placeholder would be
    // shown.
    ensurePage(current_);
    pages_->setCurrentIndex(current_);
  }
}

void ChatImageGallery::ensurePage(int index) {
  QWidget* placeholder = pages_->widget(index);
  if (!placeholder || qobject_cast<ZoomablePicture*>(placeholder)) return;
  // Decoded for the screen, not beyond it, until zoomed.
  const QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
  // In device pixels: a 1920x1080 screen with ratio 2 gives a box of 3840x2160.
  const QSize box = screen ? (QSizeF(screen->size()) * screen->devicePixelRatio()).toSize() : QSize(1920, 1080);
  auto* page = new ZoomablePicture(QString::fromStdString(pictures_[static_cast<std::size_t>(index)].mxcUrl),
                                   thumb_, full_, box, pages_);
  connect(page, &ZoomablePicture::swiped, this, [this](int delta) { jump(delta); });
  // Inserting first gives the page the placeholder's index, and removing the placeholder then
  // returns later pages to theirs. The stack's current index can move meanwhile, so refresh sets
  // it afterwards.
  pages_->insertWidget(index, page);
  pages_->removeWidget(placeholder);
  placeholder->deleteLater();
}

int ChatImageGallery::madePages() const {
  int made = 0;
  for (int i = 0; i < pages_->count(); ++i) made += qobject_cast<ZoomablePicture*>(pages_->widget(i)) != nullptr;
  return made;
}

// Null when the gallery is empty or the current entry is still a placeholder.
ZoomablePicture* ChatImageGallery::currentPage() const {
  return qobject_cast<ZoomablePicture*>(pages_->currentWidget());
}

void ChatImageGallery::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  const int y = (height() - left_->height()) / 2;
  left_->move(8, y);
  right_->move(width() - 8 - right_->width(), y);
  // pages_ is a sibling covering the same area, so the arrows have to lie above it.
  left_->raise();
  right_->raise();
}

void ChatImageGallery::keyPressEvent(QKeyEvent* event) {
  // Presses and auto-repeats alike.
  switch (event->key()) {
    case Qt::Key_Escape:
      close();
      event->accept();
      return;
    case Qt::Key_Left:
    case Qt::Key_Right:
      if (jump(event->key() == Qt::Key_Left ? -1 : 1)) {
        event->accept();
      } else {
        event->ignore();
      }
      return;
    case Qt::Key_Plus:
    // On many keyboards plus is Shift with the equals key, so Ctrl with that key alone arrives as
    // Key_Equal.
    case Qt::Key_Equal:
    case Qt::Key_Minus:
    case Qt::Key_0: {
      ZoomablePicture* page = currentPage();
      if (!page || !(event->modifiers() & Qt::ControlModifier)) return event->ignore();
      const QPointF centre = QRectF(page->rect()).center();
      if (event->key() == Qt::Key_0) {
        page->resetZoom();
      } else {
        // Zooming out uses the reciprocal, so one step out undoes one step in.
        page->zoomAt(event->key() == Qt::Key_Minus ? 1 / kWheelZoomStep : kWheelZoomStep, centre);
      }
      event->accept();
      return;
    }
    default:
      event->ignore();
  }
}

void ChatImageGallery::runPrimaryAction() {
  // busy_ holds off a second copy until the first has ended; the disabled button alone would not
  // stop a direct call.
  if (busy_ || pictures_.empty()) return;
  busy_ = true;
  refresh();
  // The picture is passed by value, so turning the page during the download does not change what
  // is copied.
  copy(QPointer<ChatImageGallery>(this), actions_, pictures_[static_cast<std::size_t>(current_)]);
}

QCoro::Task<> ChatImageGallery::copy(QPointer<ChatImageGallery> self, ImageActions actions,
                                     proto::AttachmentRef picture) {
  std::exception_ptr failure;
  try {
    co_await actions.runPrimary(picture);
  } catch (...) {
    failure = std::current_exception();
  }
  // Reported before the test of `self`, so a failure is recorded even if the gallery has been
  // closed.
  if (failure) MessengerRuntime::instance().reportError(failure, {{"image.action", "copy"}});
  if (!self) co_return;
  const auto s = KivL10n::ofOrEnglish(self);
  if (failure) {
    SnackBarHost::of(self).show(s->galleryCopyFailed(), std::chrono::seconds(3));
  } else {
    SnackBarHost::of(self).show(s->galleryImageCopied(), std::chrono::seconds(2));
  }
  // Reached after success and failure alike, so the button comes back either way.
  self->busy_ = false;
  self->refresh();
}

}  // namespace kiv::messenger
