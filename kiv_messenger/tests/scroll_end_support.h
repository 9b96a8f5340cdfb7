// How a scroll area ends: a form or list taller than its place fades where more lies below, and
// scrolled to its end its last control rests whole inside the view with room under it.
#pragma once

#include <algorithm>

#include <QAbstractItemView>
#include <QApplication>
#include <QScrollArea>
#include <QScrollBar>

#include "ui/shared_components.h"

namespace kiv::messenger::testing {

struct ScrollEnd {
  // At the top, with more below: the kit's fade lies over the view's bottom.
  bool fadesAtRest = false;
  // Scrolled to the end: pixels between the last shown control's bottom and the view's bottom
  // (negative when the control is cut).
  int roomUnderLast = -1;
};

inline ScrollEnd scrollEndOf(QAbstractScrollArea& area) {
  QApplication::processEvents();
  ScrollEnd out;
  QScrollBar* bar = area.verticalScrollBar();
  bar->setValue(0);
  for (auto* hint : area.findChildren<ScrollMoreHint*>(Qt::FindDirectChildrenOnly)) {
    out.fadesAtRest = out.fadesAtRest || (hint->wanted() && hint->isVisible());
  }
  bar->setValue(bar->maximum());
  QApplication::processEvents();
  QWidget* view = area.viewport();
  int lowest = -1;
  if (auto* items = qobject_cast<QAbstractItemView*>(&area); items && items->model()) {
    const int rows = items->model()->rowCount();
    if (rows > 0) lowest = items->visualRect(items->model()->index(rows - 1, 0)).bottom();
  } else if (auto* scroll = qobject_cast<QScrollArea*>(&area); scroll && scroll->widget()) {
    for (QWidget* w : scroll->widget()->findChildren<QWidget*>()) {
      if (!w->isVisibleTo(scroll->widget()) || !w->findChildren<QWidget*>().isEmpty()) continue;
      lowest = std::max(lowest, w->mapTo(view, QPoint(0, w->height() - 1)).y());
    }
  }
  out.roomUnderLast = view->height() - 1 - lowest;
  return out;
}

}  // namespace kiv::messenger::testing
