#pragma once
// Clicks as the user makes them: through the window system at a point of a window, so the
// window decides what lies under the pointer (a strip over a list, a modal window over a page)
// and the press and release reach whatever takes them there.
#include <optional>

#include <QPoint>
#include <QTest>
#include <QWidget>
#include <QWindow>

// A left click at `at` in `target` (its middle when none), handed to `target`'s window.
inline void clickThroughWindow(QWidget* target, std::optional<QPoint> at = std::nullopt) {
  QWidget* window = target->window();
  const QPoint inWindow = target->mapTo(window, at.value_or(target->rect().center()));
  QTest::mouseClick(window->windowHandle(), Qt::LeftButton, Qt::NoModifier, inWindow);
}
