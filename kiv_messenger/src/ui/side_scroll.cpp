#include "ui/side_scroll.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>

#include <QDialog>
#include <QGraphicsOpacityEffect>
#include <QLayout>
#include <QPointer>
#include <QScreen>
#include <QLinearGradient>
#include <QScrollBar>
#include <QWheelEvent>

#include "ui/shared_components.h"

namespace kiv::messenger {

namespace {
// Pixels per wheel notch (120 units of angle).
constexpr int kWheelStep = 48;
// Each arrow's lane beside the view, and the row's end padding beside a lane.
constexpr int kArrowLane = 32;
constexpr int kGapInLane = 4;
constexpr int kArrowSide = 28;
// How far before the view's right edge a control cut there starts to fade out.
constexpr int kFadeWidth = 36;
// Calls back after the row's layout has moved its controls (a control's text changed, the row
// was refilled), when the fade must follow.
class RowWatch final : public QObject {
 public:
  RowWatch(QObject* row, std::function<void()> moved) : QObject(row), moved_(std::move(moved)) {
    row->installEventFilter(this);
  }
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Resize) {
      QMetaObject::invokeMethod(this, moved_, Qt::QueuedConnection);
    }
    return false;
  }

 private:
  std::function<void()> moved_;
};

}  // namespace

KivSideScroll::KivSideScroll(const QString& arrowsName, int endPadding, QWidget* parent, async::Scheduler& clock)
    : QScrollArea(parent), endPadding_(endPadding), settling_(clock, [this] { settle(); }) {
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setWidgetResizable(true);
  // What lies behind shows through the row.
  viewport()->setAutoFillBackground(false);
  fade_ = nullptr;
  moreLeft_ = new KivIconButton(Icon::chevronLeft, kArrowSide, KivIconButton::Look::accent, this);
  moreRight_ = new KivIconButton(Icon::chevronRight, kArrowSide, KivIconButton::Look::accent, this);
  moreLeft_->setObjectName(arrowsName + QStringLiteral("Left"));
  moreRight_->setObjectName(arrowsName + QStringLiteral("Right"));
  for (auto* edge : {moreLeft_, moreRight_}) {
    edge->setIconSize(16);
    edge->setFixedSize(kArrowSide, kArrowSide);
    // A mouse aid: with focus, an arrow hiding at the row's end would hand focus to a control
    // in the row, and the area would scroll back to it.
    edge->setFocusPolicy(Qt::NoFocus);
    edge->hide();
  }
  connect(moreLeft_, &QAbstractButton::clicked, this, [this] { step(false); });
  connect(moreRight_, &QAbstractButton::clicked, this, [this] { step(true); });
  connect(horizontalScrollBar(), &QScrollBar::valueChanged, this, &KivSideScroll::placeEdges);
  connect(horizontalScrollBar(), &QScrollBar::rangeChanged, this, &KivSideScroll::placeEdges);
}

void KivSideScroll::setRow(QWidget* row) {
  if (QLayout* layout = row->layout()) {
    const QMargins m = layout->contentsMargins();
    layout->setContentsMargins(endPadding_, m.top(), endPadding_, m.bottom());
  }
  // What lies behind shows through the row.
  placeScrollPage(this, row);
  new RowWatch(row, [self = QPointer<KivSideScroll>(this)] {
    if (self) self->fadeCutEnd();
  });
  // A new row starts without lanes; they come back at once when it overflows.
  setViewportMargins(0, 0, 0, 0);
  placeEdges();
}

void KivSideScroll::placeEdges() {
  QLayout* layout = widget() ? widget()->layout() : nullptr;
  if (!layout) return;
  // Lanes are reserved while the row overflows the area's full width; they only make the view
  // narrower, so the choice is stable.
  const QMargins ends = layout->contentsMargins();
  const int rowWidth = layout->sizeHint().width() - ends.left() - ends.right();
  const bool overflow = rowWidth + endPadding_ * 2 > width();
  const int lane = overflow ? kArrowLane : 0;
  if (viewportMargins().left() != lane) {
    setViewportMargins(lane, 0, lane, 0);
    const int end = overflow ? kGapInLane : endPadding_;
    layout->setContentsMargins(end, ends.top(), end, ends.bottom());
  }
  const QScrollBar* bar = horizontalScrollBar();
  if (overflow) {
    const int right = width() - kArrowLane - shownWidth(heading_.value_or(bar->value()));
    if (viewportMargins().right() != right) setViewportMargins(lane, 0, right, 0);
  }
  const int y = (height() - moreLeft_->height()) / 2;
  const int inset = (kArrowLane - moreLeft_->width()) / 2;
  moreLeft_->move(inset, y);
  moreRight_->move(width() - moreRight_->width() - inset, y);
  moreLeft_->setVisible(overflow && bar->value() > 0);
  moreRight_->setVisible(overflow && bar->value() < bar->maximum());
  moreLeft_->raise();
  moreRight_->raise();
  fadeCutEnd();
}

int KivSideScroll::shownWidth(int value) const {
  // The view runs up to the right lane, and never past the row's end; a control that only partly
  // fits shows its start there under the fade (fadeCutEnd), so the row never ends in a hole.
  const int full = width() - 2 * kArrowLane;
  return std::max(std::min(full, widget()->width() - value), 0);
}

void KivSideScroll::fadeCutEnd() {
  const int value = horizontalScrollBar()->value();
  const int shown = viewport()->width();
  QWidget* cut = nullptr;
  int visible = 0;
  for (QWidget* piece : pieces()) {
    const QRect at = piece->geometry().translated(-value, 0);
    if (at.left() < shown && at.right() + 1 > shown) {
      cut = piece;
      visible = shown - std::max(at.left(), 0);
      break;
    }
  }
  // A control with an effect of its own keeps it, unfaded.
  if (!cut || cut->width() <= 0 || (cut->graphicsEffect() && cut->graphicsEffect() != fade_)) {
    if (fade_) fade_->setEnabled(false);
    return;
  }
  if (!fade_) {
    // The effect lives on the control it fades and goes with it.
    fade_ = new QGraphicsOpacityEffect();
    connect(fade_, &QObject::destroyed, this, [this] { fade_ = nullptr; });
  }
  if (cut->graphicsEffect() != fade_) cut->setGraphicsEffect(fade_);
  // Over the control's own box: from a little before the view's edge (never before the control's
  // start) to the edge, clear.
  const int leftCut = std::max(0, value - cut->x());
  const double edge = static_cast<double>(leftCut + visible) / cut->width();
  const double from = static_cast<double>(leftCut + std::max(0, visible - kFadeWidth)) / cut->width();
  QLinearGradient mask(0, 0, 1, 0);
  mask.setCoordinateMode(QGradient::ObjectBoundingMode);
  mask.setColorAt(0, QColor(0, 0, 0, 255));
  mask.setColorAt(std::clamp(from, 0.0, 1.0), QColor(0, 0, 0, 255));
  mask.setColorAt(std::clamp(edge, 0.0, 1.0), QColor(0, 0, 0, 0));
  mask.setColorAt(1, QColor(0, 0, 0, 0));
  fade_->setOpacityMask(QBrush(mask));
  fade_->setEnabled(true);
}

void KivSideScroll::moveTo(int value) {
  // The view takes its width for the new place first, so the scroll range holds that place.
  heading_ = value;
  placeEdges();
  horizontalScrollBar()->setValue(value);
  heading_.reset();
  placeEdges();
}

std::vector<QWidget*> KivSideScroll::pieces() const {
  std::vector<QWidget*> out;
  QLayout* layout = widget() ? widget()->layout() : nullptr;
  if (!layout) return out;
  for (int i = 0; i < layout->count(); ++i) {
    QWidget* piece = layout->itemAt(i)->widget();
    if (piece && !piece->isHidden()) out.push_back(piece);
  }
  std::sort(out.begin(), out.end(), [](QWidget* a, QWidget* b) { return a->x() < b->x(); });
  return out;
}

int KivSideScroll::startShowing(const std::vector<QWidget*>& row, std::size_t index) const {
  const int value = horizontalScrollBar()->value();
  const int full = width() - 2 * kArrowLane;
  const QRect target = row[index]->geometry();
  // Beyond the left edge: its start meets the edge.
  if (target.left() - kGapInLane < value) return target.left() - kGapInLane;
  // Beyond the right edge: the first start from which it fits, so the left edge cuts nothing.
  for (std::size_t first = 0; first <= index; ++first) {
    const int start = row[first]->geometry().left() - kGapInLane;
    if (start >= value && target.right() + 1 + kGapInLane - start <= full) return start;
  }
  return target.left() - kGapInLane;
}

void KivSideScroll::step(bool forward) {
  if (widget() && widget()->layout()) widget()->layout()->activate();
  const std::vector<QWidget*> row = pieces();
  const int value = horizontalScrollBar()->value();
  const int viewEnd = value + viewport()->width();
  // The next control, that way, not shown whole.
  std::optional<std::size_t> next;
  for (std::size_t i = 0; i < row.size(); ++i) {
    const QRect at = row[i]->geometry();
    if (forward && at.right() + 1 > viewEnd) {
      next = i;
      break;
    }
    if (!forward && at.left() < value) next = i;
  }
  if (next) moveTo(startShowing(row, *next));
}

void KivSideScroll::settleLater() { settling_.start(kSettleAfter); }

void KivSideScroll::holdStill() { settling_.stop(); }

void KivSideScroll::settle() {
  if (widget() && widget()->layout()) widget()->layout()->activate();
  const std::vector<QWidget*> row = pieces();
  const int value = horizontalScrollBar()->value();
  for (std::size_t i = 0; i < row.size(); ++i) {
    const QRect at = row[i]->geometry();
    if (at.left() >= value || at.right() + 1 <= value) continue;
    const int back = std::max(0, at.left() - kGapInLane);
    if (i + 1 == row.size()) {
      moveTo(back);
      return;
    }
    const int forward = row[i + 1]->geometry().left() - kGapInLane;
    moveTo(value - back <= forward - value ? back : forward);
    return;
  }
}

void KivSideScroll::reveal(QWidget* piece) {
  if (widget() && widget()->layout()) widget()->layout()->activate();
  const std::vector<QWidget*> row = pieces();
  const auto at = std::find(row.begin(), row.end(), piece);
  if (at == row.end()) return;
  const QRect place = piece->geometry();
  const int value = horizontalScrollBar()->value();
  if (place.left() >= value && place.right() + 1 <= value + viewport()->width()) {
    settleLeftEdge();
    return;
  }
  moveTo(startShowing(row, static_cast<std::size_t>(at - row.begin())));
}

void KivSideScroll::settleLeftEdge() {
  if (widget() && widget()->layout()) widget()->layout()->activate();
  const std::vector<QWidget*> row = pieces();
  const int value = horizontalScrollBar()->value();
  for (std::size_t i = 0; i + 1 < row.size(); ++i) {
    const QRect at = row[i]->geometry();
    if (at.left() < value && at.right() + 1 > value) {
      // Forward, to the next control's start: what is in view stays in view.
      moveTo(row[i + 1]->geometry().left() - kGapInLane);
      return;
    }
  }
}

void KivSideScroll::resizeEvent(QResizeEvent* event) {
  QScrollArea::resizeEvent(event);
  placeEdges();
}

void KivSideScroll::wheelEvent(QWheelEvent* event) {
  QScrollBar* bar = horizontalScrollBar();
  if (bar->maximum() == 0) {
    event->ignore();
    return;
  }
  // Either wheel direction moves the row; a touchpad's pixels are taken as they come.
  const auto dominant = [](QPoint p) { return std::abs(p.x()) > std::abs(p.y()) ? p.x() : p.y(); };
  const int delta = !event->pixelDelta().isNull() ? dominant(event->pixelDelta())
                                                  : dominant(event->angleDelta()) * kWheelStep / 120;
  bar->setValue(bar->value() - delta);
  settleLater();
  event->accept();
}

// ---- KivFittedScroll

KivFittedScroll::KivFittedScroll(QWidget* page, int maxHeight, QWidget* parent)
    : QScrollArea(parent), maxHeight_(maxHeight) {
  setWidgetResizable(true);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  placeScrollPage(this, page);
}

int KivFittedScroll::leastPageWidth() const {
  QWidget* page = widget();
  return page ? std::max(page->minimumWidth(), page->minimumSizeHint().width()) : 0;
}

int KivFittedScroll::pageHeight() const {
  QWidget* page = widget();
  if (!page) return 0;
  // Shown, the page is as wide as the viewport, and never narrower than it can be laid out;
  // before that, as wide as the area asks to be at least (narrower means taller: the area then
  // asks a little more than it needs, never less).
  int width = viewport()->width();
  if (!isVisible() || width <= 0) width = minimumWidth() - 2 * frameWidth();
  width = std::max(width, leastPageWidth());
  return page->hasHeightForWidth() ? page->heightForWidth(width) : page->sizeHint().height();
}

int KivFittedScroll::fittedHeight() const { return std::min(pageHeight() + 2 * frameWidth(), maxHeight_); }

int KivFittedScroll::widthFor(int pageWidth) const {
  // It never scrolls sideways: the page's width is the area's, with the bar's beside it once
  // the page is taller than the cap.
  const bool scrolls = pageHeight() + 2 * frameWidth() > maxHeight_;
  return pageWidth + 2 * frameWidth() + (scrolls ? verticalScrollBar()->sizeHint().width() : 0);
}

QSize KivFittedScroll::sizeHint() const {
  const int page = widget() ? std::max(widget()->sizeHint().width(), leastPageWidth()) : 0;
  return {widthFor(page), fittedHeight()};
}

QSize KivFittedScroll::minimumSizeHint() const {
  // The page's words and values that cannot wrap (a token, an address) widen it: the area, and
  // with it the window, follows once they are styled, rather than cutting them at the right.
  const QSize least = QScrollArea::minimumSizeHint();
  return {std::max(least.width(), widthFor(leastPageWidth())), yieldsHeight_ ? least.height() : fittedHeight()};
}

bool KivFittedScroll::event(QEvent* event) {
  // The page's layout changed (its request reaches the area through the viewport).
  const bool handled = QScrollArea::event(event);
  if (event->type() == QEvent::LayoutRequest) {
    updateGeometry();
    growWindow(true);
  }
  return handled;
}

void KivFittedScroll::showEvent(QShowEvent* event) {
  QScrollArea::showEvent(event);
  // The window took its size before this, from a measure its fields' style may since have
  // outgrown; it grows now, before it is placed and seen.
  growWindow(false);
}

void KivFittedScroll::growWindow(bool keepCentre) {
  // Only a dialog or sheet of its own grows; an area inside the main window takes its place.
  QWidget* frame = window();
  if (frame == this || !qobject_cast<QDialog*>(frame) || !isVisible()) return;
  // A window keeps the width it was given when that was set explicitly (a dialog's least
  // width), and its layout only grows it to what it asked for when shown: the area asks again.
  if (QLayout* layout = frame->layout()) layout->activate();
  const QSize need = minimumSizeHint().expandedTo(minimumSize()) - size();
  if (need.width() <= 0 && need.height() <= 0) return;
  QSize grown = frame->size() + need.expandedTo(QSize(0, 0));
  if (const QScreen* screen = frame->screen()) grown = grown.boundedTo(screen->availableGeometry().size());
  grown = grown.boundedTo(frame->maximumSize());
  if (!keepCentre) {
    frame->resize(grown);
    return;
  }
  // Shown: grown about its centre, where it was placed.
  const QRect was = frame->geometry();
  frame->setGeometry(QRect(QPoint(0, 0), grown).translated(was.center() - QRect(QPoint(0, 0), grown).center()));
}

void KivFittedScroll::resizeEvent(QResizeEvent* event) {
  QScrollArea::resizeEvent(event);
  // Wrapped lines take another height at another width.
  if (viewport()->width() != measuredWidth_) {
    measuredWidth_ = viewport()->width();
    updateGeometry();
  }
}

}  // namespace kiv::messenger
