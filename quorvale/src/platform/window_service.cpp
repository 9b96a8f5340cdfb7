#include "platform/window_service.h"

#include <stdexcept>

#include <QCloseEvent>
#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

namespace quorvale {

void WindowService::emitEvent(const QString& event) {
  // A listener may add listeners; walk a copy.
  const auto listeners = listeners_;
  for (const auto& listener : listeners) listener(event);
}

QtWindowService::QtWindowService(QWidget* window) : window_(window) {
  if (window) window->installEventFilter(this);
}

QtWindowService::~QtWindowService() {
  if (window_) window_->removeEventFilter(this);
}

QWidget& QtWindowService::window() const {
  if (!window_) throw std::runtime_error("the main window is gone");
  return *window_;
}

void QtWindowService::setPreventClose(bool prevent) {
  preventClose_ = prevent;
  // A window hidden to the tray is still the program: closing a dialog while it is hidden
  // must not end it. Leaving goes through the quit path.
  if (prevent) QGuiApplication::setQuitOnLastWindowClosed(false);
}

void QtWindowService::ensureReady() {
  (void)window();
}

void QtWindowService::show() {
  QWidget& w = window();
  if (w.isMinimized()) w.showNormal();
  w.show();
}

void QtWindowService::hide() {
  window().hide();
}

void QtWindowService::minimize() {
  window().showMinimized();
}

void QtWindowService::focus() {
  QWidget& w = window();
  w.raise();
  w.activateWindow();
}

void QtWindowService::destroy() {
  preventClose_ = false;
  window().hide();
}

bool QtWindowService::isFocused() const {
  return window().isActiveWindow();
}
bool QtWindowService::isVisible() const {
  return window().isVisible();
}
bool QtWindowService::isMaximized() const {
  return window().isMaximized();
}
bool QtWindowService::isMinimized() const {
  return window().isMinimized();
}

QSizeF QtWindowService::size() const {
  return QSizeF(window().size());
}

void QtWindowService::setSize(QSizeF size) {
  window().resize(qRound(size.width()), qRound(size.height()));
}

void QtWindowService::setMinimumSize(QSizeF size) {
  window().setMinimumSize(qRound(size.width()), qRound(size.height()));
}

QSizeF QtWindowService::screenSize() const {
  QScreen* screen = window().screen();
  if (!screen) screen = QGuiApplication::primaryScreen();
  return screen ? QSizeF(screen->geometry().size()) : QSizeF();
}

bool QtWindowService::eventFilter(QObject* watched, QEvent* event) {
  if (watched != window_) return false;
  switch (event->type()) {
    case QEvent::Close:
      if (preventClose_) {
        event->ignore();
        emitEvent(QStringLiteral("close"));
        return true;
      }
      break;
    case QEvent::Show:
      if (!event->spontaneous()) emitEvent(QStringLiteral("show"));
      break;
    case QEvent::Hide:
      // Minimising hides a window spontaneously on some platforms; only the program's own
      // hide counts.
      if (!event->spontaneous() && !window_->isMinimized()) emitEvent(QStringLiteral("hide"));
      break;
    case QEvent::Resize:
      emitEvent(QStringLiteral("resize"));
      break;
    default:
      break;
  }
  return false;
}

}  // namespace quorvale
