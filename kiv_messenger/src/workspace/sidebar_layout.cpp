/*
 * Places the sidebar box, a hairline, the workspace and a drag handle side by side by hand.
 * Dragging runs in a loop: the handle's mouse events go to the width controller's preview(), its
 * changed() signal calls relayout(), and the end of the drag commits the width. Without a
 * controller the preferred width is the default and the handle does nothing.
 */
#include "workspace/sidebar_layout.h"

#include <cmath>

#include <QMouseEvent>
#include <QVBoxLayout>

#include "async/detach.h"
#include "ui/theme_access.h"

namespace kiv::messenger {

ResizableSidebarLayout::ResizableSidebarLayout(SidebarWidthController* widths, QWidget* sidebar,
                                               QWidget* workspace, QWidget* parent)
    : QWidget(parent), widths_(widths), workspace_(workspace) {
  setObjectName(QStringLiteral("resizableSidebarLayout"));
  box_ = new QWidget(this);
  box_->setObjectName(QStringLiteral("sidebar-resize-box"));
  auto* boxLayout = new QVBoxLayout(box_);
  boxLayout->setContentsMargins(0, 0, 0, 0);
  boxLayout->setSpacing(0);
  if (sidebar) boxLayout->addWidget(sidebar);
  divider_ = new QWidget(this);
  divider_->setObjectName(QStringLiteral("sidebarDivider"));
  divider_->setAutoFillBackground(true);
  QPalette pal = divider_->palette();
  QColor line = QColor::fromRgba(schemeOf(this).onSurface.value_or(0xFF1B1B1F));
  line.setAlphaF(0.12);
  pal.setColor(QPalette::Window, line);
  divider_->setPalette(pal);
  workspace_->setParent(this);
  handle_ = new QWidget(this);
  handle_->setObjectName(QStringLiteral("sidebar-resize-handle"));
  handle_->setCursor(Qt::SplitHCursor);
  handle_->installEventFilter(this);
  if (widths_) connect(widths_, &SidebarWidthController::changed, this, &ResizableSidebarLayout::relayout);
  relayout();
}

double ResizableSidebarLayout::sidebarWidth() const {
  // Clamped on reading only, so the preference survives a small window: 600 shows as 500 in a
  // window 1000 wide and as 600 again at 1400.
  return clampSidebarWidth(widths_ ? widths_->width() : kDefaultSidebarWidth, width());
}

QWidget* ResizableSidebarLayout::takeSidebar() {
  auto* layout = box_->layout();
  // takeAt() hands over the layout item, which is deleted here; the widget survives and remains a
  // child of the box until the caller moves it.
  QLayoutItem* item = layout->count() ? layout->takeAt(0) : nullptr;
  QWidget* w = item ? item->widget() : nullptr;
  delete item;
  return w;
}

void ResizableSidebarLayout::setSidebar(QWidget* sidebar) {
  if (QWidget* old = takeSidebar(); old && old != sidebar) old->setParent(nullptr);
  box_->layout()->addWidget(sidebar);
  // A widget that was taken out of its parent is hidden, and adding it to a layout does not undo
  // an explicit hide.
  sidebar->show();
}

void ResizableSidebarLayout::relayout() {
  const double w = sidebarWidth();
  const int h = height();
  const int boxWidth = static_cast<int>(std::lround(w));
  box_->setGeometry(0, 0, boxWidth, h);
  // The hairline sits on the boundary; Qt has no half pixels, so it takes one device pixel.
  divider_->setGeometry(boxWidth, 0, 1, h);
  // At width 360 in a window of 1000 the line is at x 360 and the workspace starts at 361, 639
  // wide.
  workspace_->setGeometry(boxWidth + 1, 0, std::max(0, width() - boxWidth - 1), h);
  // Centres the handle on the line: 360 - 4.25 rounds to 356, so it covers 356 to 364. It overlaps
  // its siblings and must be raised to get the mouse.
  handle_->setGeometry(static_cast<int>(std::lround(w - 4.25)), 0,
                       static_cast<int>(kHandleWidth), h);
  handle_->raise();
}

void ResizableSidebarLayout::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  relayout();
}

bool ResizableSidebarLayout::eventFilter(QObject* watched, QEvent* event) {
  if (watched != handle_ || !widths_) return false;
  auto commit = [this] {
    // Cleared first, so an ungrab or hide that follows the release does not write again.
    dragging_ = false;
    async::detach(widths_->commit());
  };
  switch (event->type()) {
    case QEvent::MouseButtonPress: {
      auto* e = static_cast<QMouseEvent*>(event);
      if (e->button() != Qt::LeftButton) return false;
      dragging_ = true;
      lastX_ = e->globalPosition().x();
      return true;
    }
    case QEvent::MouseMove: {
      if (!dragging_) return false;
      auto* e = static_cast<QMouseEvent*>(event);
      const double x = e->globalPosition().x();
      const double available = width();
      // Starts from the width on screen, not the stored one: with 600 stored but 500 shown, a move
      // of -20 gives 480 at once. Global coordinates are needed because the handle itself moves
      // during the drag.
      widths_->preview(
          clampSidebarWidth(clampSidebarWidth(widths_->width(), available) + (x - lastX_), available));
      lastX_ = x;
      return true;
    }
    case QEvent::MouseButtonRelease:
      if (!dragging_) return false;
      commit();
      return true;
    case QEvent::UngrabMouse:
    case QEvent::Hide:
      // A drag cut short still keeps where it got to.
      if (dragging_) commit();
      return false;
    case QEvent::MouseButtonDblClick:
      // The release that ends the double click then finds no drag and commits nothing.
      dragging_ = false;
      async::detach(widths_->reset());
      return true;
    default:
      return false;
  }
}

}  // namespace kiv::messenger
