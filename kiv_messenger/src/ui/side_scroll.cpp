#include "ui/side_scroll.h"

#include <cstdlib>

#include <QLayout>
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
}  // namespace

KivSideScroll::KivSideScroll(const QString& arrowsName, int endPadding, QWidget* parent)
    : QScrollArea(parent), endPadding_(endPadding) {
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setWidgetResizable(true);
  // What lies behind shows through the row.
  viewport()->setAutoFillBackground(false);
  moreLeft_ = new KivIconButton(Icon::chevronLeft, kArrowSide, KivIconButton::Look::accent, this);
  moreRight_ = new KivIconButton(Icon::chevronRight, kArrowSide, KivIconButton::Look::accent, this);
  moreLeft_->setObjectName(arrowsName + QStringLiteral("Left"));
  moreRight_->setObjectName(arrowsName + QStringLiteral("Right"));
  for (auto* edge : {moreLeft_, moreRight_}) {
    edge->setIconSize(16);
    edge->setFixedSize(kArrowSide, kArrowSide);
    edge->hide();
  }
  connect(moreLeft_, &QAbstractButton::clicked, this,
          [this] { horizontalScrollBar()->setValue(horizontalScrollBar()->value() - viewport()->width() / 2); });
  connect(moreRight_, &QAbstractButton::clicked, this,
          [this] { horizontalScrollBar()->setValue(horizontalScrollBar()->value() + viewport()->width() / 2); });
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
  const int y = (height() - moreLeft_->height()) / 2;
  const int inset = (kArrowLane - moreLeft_->width()) / 2;
  moreLeft_->move(inset, y);
  moreRight_->move(width() - moreRight_->width() - inset, y);
  moreLeft_->setVisible(overflow && bar->value() > 0);
  moreRight_->setVisible(overflow && bar->value() < bar->maximum());
  moreLeft_->raise();
  moreRight_->raise();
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
  event->accept();
}

}  // namespace kiv::messenger
