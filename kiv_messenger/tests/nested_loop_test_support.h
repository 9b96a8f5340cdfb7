#pragma once
// A session that ends while a menu, dialog or file picker is open: the application frame
// replaces the page (deleteLater) inside the nested loop the menu or dialog runs. These helpers
// do that to a page as soon as a popup or a modal window shows.
#include <functional>
#include <memory>

#include <QApplication>
#include <QPointer>
#include <QTimer>
#include <QWidget>

namespace qvtest {

// Once a popup or modal window is up: runs `also` (say, picks a row of a sheet), then deletes
// the page as the frame does. The flag tells that it happened.
inline std::shared_ptr<bool> endPageWhenModalShows(QWidget* page, std::function<void(QWidget*)> also = {}) {
  auto done = std::make_shared<bool>(false);
  auto* timer = new QTimer();
  timer->setInterval(5);
  QPointer<QWidget> target(page);
  QObject::connect(timer, &QTimer::timeout, [timer, target, done, also] {
    QWidget* up = QApplication::activePopupWidget();
    if (!up) up = QApplication::activeModalWidget();
    if (!up) return;
    timer->stop();
    timer->deleteLater();
    if (target) target->deleteLater();
    if (also) also(up);
    *done = true;
  });
  timer->start();
  return done;
}

}  // namespace qvtest
