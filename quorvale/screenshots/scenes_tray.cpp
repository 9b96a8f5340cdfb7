// The tray menu while notifications are muted for an hour, in Russian: the menu popped up at a
// fixed point with its notifications submenu open beside it.
#include <ctime>

#include <QAction>
#include <QDateTime>
#include <QMenu>
#include <QPainter>
#include <QTimeZone>

#include "async/loop.h"
#include "async/scheduler.h"
#include "async/testing.h"
#include "desktop/desktop_notification_prefs.h"
#include "desktop/desktop_tray.h"
#include "frame/application_frame.h"
#include "l10n/quorvale_l10n.h"
#include "platform/tray_icon_service.h"
#include "screenshot_scene.h"
#include "theme/theme_controller.h"
#include "utils/memory_key_value_store.h"

QV_SCREENSHOT_SCENE(trayMenu, "tray-menu") {
  using namespace std::chrono_literals;
  // A fixed clock read in UTC, so the status line says the same on every machine.
  qputenv("TZ", "UTC");
  tzset();
  const std::int64_t nine = QDateTime(QDate(2026, 3, 10), QTime(9, 0), QTimeZone::utc()).toMSecsSinceEpoch();
  kiv::async::VirtualScheduler scheduler(nine);
  quorvale::DesktopNotificationPrefs prefs(std::make_shared<kiv::messenger::MemoryKeyValueStore>(), scheduler);
  kiv::async::testing::capture(prefs.snoozeFor(60min));
  scheduler.flush();
  kiv::async::drain();

  // The menu takes the application's look, which the program's frame sets: here the midnight
  // theme's, whatever scene ran before in this process.
  kiv::messenger::ThemeController themes(std::make_shared<kiv::messenger::MemoryKeyValueStore>());
  kiv::async::testing::capture(themes.setTheme(kiv::messenger::QuorvaleThemeId::midnight));
  kiv::async::drain();
  auto frame = quorvale::createApplicationFrame({.themes = &themes});

  quorvale::QtTrayIconService icons;
  icons.setMenu(quorvale::trayMenuItems(prefs, quorvale::QuorvaleL10nRu()));
  QMenu* menu = icons.menu();
  menu->popup(QPoint(24, 24));
  qv::shots::waitUntil("the tray menu to show", [menu] { return menu->isVisible(); });
  QAction* notifications = nullptr;
  for (QAction* action : menu->actions())
    if (action->menu()) notifications = action;
  QMenu* sub = notifications->menu();
  menu->setActiveAction(notifications);
  sub->popup(menu->geometry().topLeft() + QPoint(menu->width() - 4, menu->actionGeometry(notifications).top()));
  qv::shots::waitUntil("the notifications submenu to show", [sub] { return sub->isVisible(); });
  qv::shots::settle(300);

  const QRect both = menu->geometry().united(sub->geometry());
  const QRect area = both.adjusted(-24, -24, 24, 24);
  QImage shot(area.size(), QImage::Format_ARGB32);
  shot.fill(QColor(0x3A, 0x4A, 0x5C));
  QPainter painter(&shot);
  // Each menu is a window of its own: the contrast check reads each in its own picture.
  painter.drawImage(menu->geometry().topLeft() - area.topLeft(), qv::shots::shotOf(*menu));
  painter.drawImage(sub->geometry().topLeft() - area.topLeft(), qv::shots::shotOf(*sub));
  painter.end();
  sub->hide();
  menu->hide();
  return shot;
}
