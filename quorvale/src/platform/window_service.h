#pragma once
// The main window as the desktop side sees it: close handling, show/hide/focus, its size and
// state, and its events by name ("close", "show", "hide", "resize"). Every call may throw;
// callers catch. Tests use a recording fake; the program uses QtWindowService.
#include <functional>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QSizeF>
#include <QString>

class QWidget;

namespace quorvale {

class WindowService {
 public:
  using Listener = std::function<void(const QString& event)>;
  virtual ~WindowService() = default;

  virtual void ensureReady() = 0;
  // While prevented, the close button (or any close request) only raises "close".
  virtual void setPreventClose(bool prevent) = 0;
  // Shows the window, restoring it when minimised.
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void minimize() = 0;
  virtual void focus() = 0;
  virtual void destroy() = 0;
  virtual bool isFocused() const = 0;
  virtual bool isVisible() const = 0;
  virtual bool isMaximized() const = 0;
  virtual bool isMinimized() const = 0;
  // Logical pixels; the client area.
  virtual QSizeF size() const = 0;
  virtual void setSize(QSizeF size) = 0;
  virtual void setMinimumSize(QSizeF size) = 0;
  // The whole screen the window is on, in logical pixels; empty without one.
  virtual QSizeF screenSize() const = 0;

  void addListener(Listener listener) { listeners_.push_back(std::move(listener)); }

 protected:
  void emitEvent(const QString& event);

 private:
  std::vector<Listener> listeners_;
};

// Over a real top-level widget. "show" and "hide" are the program's own: a spontaneous hide
// or show (the window manager minimising or restoring) raises nothing.
class QtWindowService final : public QObject, public WindowService {
 public:
  explicit QtWindowService(QWidget* window);
  ~QtWindowService() override;

  void ensureReady() override;
  void setPreventClose(bool prevent) override;
  void show() override;
  void hide() override;
  void minimize() override;
  void focus() override;
  void destroy() override;
  bool isFocused() const override;
  bool isVisible() const override;
  bool isMaximized() const override;
  bool isMinimized() const override;
  QSizeF size() const override;
  void setSize(QSizeF size) override;
  void setMinimumSize(QSizeF size) override;
  QSizeF screenSize() const override;

  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget& window() const;
  QPointer<QWidget> window_;
  bool preventClose_ = false;
};

}  // namespace quorvale
