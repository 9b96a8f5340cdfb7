#pragma once
// The notification-area icon: icon from an asset path, tooltip, a context menu of keyed items,
// popping the menu up, removal, and icon presses and menu clicks. Every call may throw;
// callers catch. Tests use a recording fake; the program uses QtTrayIconService.
#include <functional>
#include <memory>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QMenu>
#include <QString>
#include <QSystemTrayIcon>

namespace quorvale {

struct TrayMenuItem {
  enum class Kind { normal, checkbox, separator, submenu };
  Kind kind = Kind::normal;
  QString key;  // what a click reports; empty for separators and submenus
  QString label;
  bool enabled = true;
  bool checked = false;
  std::vector<TrayMenuItem> children;  // a submenu's items

  static TrayMenuItem separator() { return {Kind::separator, {}, {}, true, false, {}}; }
};

enum class TrayPress { left, right };

class TrayIconService {
 public:
  struct Listener {
    std::function<void(TrayPress)> onPress;
    std::function<void(const QString& key)> onMenuClick;
  };
  virtual ~TrayIconService() = default;

  // Whether the desktop shows tray icons at all (no host on plain X or some desktops).
  virtual bool isAvailable() const = 0;
  // `assetPath` as "assets/<name>.ico".
  virtual void setIcon(const QString& assetPath) = 0;
  virtual void setToolTip(const QString& text) = 0;
  virtual void setMenu(const std::vector<TrayMenuItem>& items) = 0;
  virtual void popUpMenu() = 0;
  virtual void destroy() = 0;
  virtual void setListener(Listener listener) = 0;
};

// QSystemTrayIcon (StatusNotifier on the session bus where a watcher runs, else XEmbed) with
// a QMenu. A menu that may be open is never deleted under the user: a new one takes its
// place and the old goes later.
class QtTrayIconService final : public QObject, public TrayIconService {
 public:
  QtTrayIconService();
  ~QtTrayIconService() override;

  bool isAvailable() const override;
  void setIcon(const QString& assetPath) override;
  void setToolTip(const QString& text) override;
  void setMenu(const std::vector<TrayMenuItem>& items) override;
  void popUpMenu() override;
  void destroy() override;
  void setListener(Listener listener) override { listener_ = std::move(listener); }

  QSystemTrayIcon* icon() const { return icon_; }
  QMenu* menu() const { return menu_; }

 private:
  void fill(QMenu* menu, const std::vector<TrayMenuItem>& items);
  QSystemTrayIcon* ensureIcon();
  QPointer<QSystemTrayIcon> icon_;
  QPointer<QMenu> menu_;
  Listener listener_;
};

}  // namespace quorvale
