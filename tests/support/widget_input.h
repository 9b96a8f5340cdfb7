#pragma once
// Input for widget tests on the offscreen platform.
#include <functional>

#include <QApplication>
#include <QMouseEvent>
#include <QPoint>
#include <QTimer>
#include <QWidget>

// A left click at a point of the widget: press and release, sent directly.
inline void click(QWidget* target, QPoint at) {
  const QPointF global = target->mapToGlobal(QPointF(at));
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(at), global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &press);
  QMouseEvent release(QEvent::MouseButtonRelease, QPointF(at), global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(target, &release);
}

// Acts on the next modal widget once its own event loop runs.
inline void onNextModal(std::function<void(QWidget*)> act) {
  QTimer::singleShot(0, [act] {
    if (auto* modal = QApplication::activeModalWidget()) act(modal);
  });
}
