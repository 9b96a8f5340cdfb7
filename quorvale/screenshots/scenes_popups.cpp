// Three desktop pop-ups stacked in the bottom-right corner of the screen's work area, as the
// painted host places them, taken from the screen itself.
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>
#include <QWidget>

#include "async/loop.h"
#include "async/testing.h"
#include "desktop/desktop_popup.h"
#include "desktop/platform_popup_host.h"
#include "desktop/popup_channel.h"
#include "screenshot_scene.h"

namespace {

struct Silent final : quorvale::NotificationSound {
  void play() override {}
};

}  // namespace

QV_SCREENSHOT_SCENE(popupsStacked, "popups_stacked") {
  auto channel = std::make_shared<quorvale::InProcessPopupChannel>();
  auto host = quorvale::createPlatformPopupHost(channel, std::make_shared<Silent>());
  quorvale::DesktopPopup popup(channel);
  kiv::async::testing::capture(popup.show(QStringLiteral("Weekend hike"),
                                          QStringLiteral("Weather looks good for Saturday."), 3, [] {}));
  kiv::async::testing::capture(popup.show(
      QStringLiteral("Tomas Lind"),
      QStringLiteral("Could you send me the slides from Monday? The ones with the budget figures and the "
                     "timeline for the spring release, I'd like to go through them before our call."),
      2, [] {}));
  kiv::async::testing::capture(popup.show(QStringLiteral("Mira Kovac"),
                                          QStringLiteral("Hi! Are we still on for tomorrow?"), 1, [] {}));
  qv::shots::waitUntil("three pop-ups", [&] {
    kiv::async::drain();
    return host->windows().size() == 3;
  });

  // The corner of the work area that holds the stack, with a margin of desktop around it; a
  // plain backdrop stands for the desktop under the stack.
  QScreen* screen = QGuiApplication::primaryScreen();
  const QRect area = screen->availableGeometry();
  QRect stack;
  for (QWidget* w : host->windows()) stack = stack.united(w->frameGeometry());
  const auto desktop = qv::shots::desktopCorner(stack, area);
  const QRect corner = desktop.rect;
  for (QWidget* w : host->windows()) w->raise();
  qv::shots::settle(400);
  // The screen shows each pop-up's own picture: the contrast check reads each there.
  for (QWidget* w : host->windows()) qv::shots::shotOf(*w);
  QImage shot = screen->grabWindow(0, corner.x(), corner.y(), corner.width(), corner.height()).toImage();
  if (shot.isNull() || shot.size() != corner.size()) {
    // No screen to read (an offscreen platform): the windows painted where they stand.
    shot = QImage(corner.size(), QImage::Format_ARGB32);
    shot.fill(QColor(0x3A, 0x4A, 0x5C));
    QPainter painter(&shot);
    for (QWidget* w : host->windows()) painter.drawPixmap(w->geometry().topLeft() - corner.topLeft(), w->grab());
  }
  host->closeAll();
  return shot;
}
