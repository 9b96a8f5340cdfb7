#include "platform/tray_icon_service.h"

#include <QAction>
#include <QCursor>
#include <QIcon>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>

#include "platform/ico_images.h"
#include "ui/kiv_questions.h"

namespace quorvale {

QtTrayIconService::QtTrayIconService() = default;

QtTrayIconService::~QtTrayIconService() {
  delete icon_.data();
  delete menu_.data();
}

bool QtTrayIconService::isAvailable() const {
  return QSystemTrayIcon::isSystemTrayAvailable();
}

QSystemTrayIcon* QtTrayIconService::ensureIcon() {
  if (icon_) return icon_;
  icon_ = new QSystemTrayIcon(this);
  connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (!listener_.onPress) return;
    if (reason == QSystemTrayIcon::Trigger) listener_.onPress(TrayPress::left);
    if (reason == QSystemTrayIcon::Context) listener_.onPress(TrayPress::right);
  });
  return icon_;
}

namespace {

// The program's icon files read as the PNG pictures they hold (ico_images.h), else by Qt.
QIcon iconOfFile(const QString& path) {
  const std::vector<QImage> images = readPngIcoImages(path);
  if (images.empty()) return QIcon(path);
  QIcon icon;
  for (const QImage& image : images) icon.addPixmap(QPixmap::fromImage(image));
  return icon;
}

}  // namespace

void QtTrayIconService::setIcon(const QString& assetPath) {
  QSystemTrayIcon* icon = ensureIcon();
  icon->setIcon(iconOfFile(QStringLiteral(":/") + assetPath));
  icon->show();
}

void QtTrayIconService::setToolTip(const QString& text) {
  ensureIcon()->setToolTip(text);
}

void QtTrayIconService::fill(QMenu* menu, const std::vector<TrayMenuItem>& items) {
  kiv::messenger::roundKivMenuCorners(menu);
  for (const TrayMenuItem& item : items) {
    switch (item.kind) {
      case TrayMenuItem::Kind::separator:
        menu->addSeparator();
        break;
      case TrayMenuItem::Kind::submenu:
        fill(menu->addMenu(item.label), item.children);
        break;
      case TrayMenuItem::Kind::normal:
      case TrayMenuItem::Kind::checkbox: {
        QAction* action = menu->addAction(item.label);
        action->setObjectName(item.key);
        action->setEnabled(item.enabled);
        if (item.kind == TrayMenuItem::Kind::checkbox) {
          action->setCheckable(true);
          action->setChecked(item.checked);
        }
        const QString key = item.key;
        connect(action, &QAction::triggered, this, [this, key] {
          if (listener_.onMenuClick) listener_.onMenuClick(key);
        });
        break;
      }
    }
  }
}

void QtTrayIconService::setMenu(const std::vector<TrayMenuItem>& items) {
  auto* menu = new QMenu();
  menu->setObjectName(QStringLiteral("trayMenu"));
  fill(menu, items);
  ensureIcon()->setContextMenu(menu);
  if (menu_) menu_->deleteLater();
  menu_ = menu;
}

void QtTrayIconService::popUpMenu() {
  // Qt opens the context menu itself on a right click where it draws the icon; only open it
  // when it is not showing already.
  if (menu_ && !menu_->isVisible()) menu_->popup(QCursor::pos());
}

void QtTrayIconService::destroy() {
  if (icon_) {
    icon_->hide();
    icon_->setContextMenu(nullptr);
    icon_->deleteLater();
  }
  if (menu_) menu_->deleteLater();
}

}  // namespace quorvale
