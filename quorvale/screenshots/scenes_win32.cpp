// The Windows program's notification pop-ups: the cross-built program runs under wine on this
// scene's display, its placeholder view shows three pop-ups through the channel, and the
// screen's corner that holds them is taken. Wine draws no rounded corners (no DWM) and has no
// "Segoe UI" (its own face stands in).
#include <QColor>
#include <QFileInfo>
#include <QGuiApplication>
#include <QPixmap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QScreen>

#include "screenshot_scene.h"

namespace {

QProcessEnvironment wineEnvironment() {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("WINEPREFIX"), QStringLiteral(QV_WIN32_TREE "/wineprefix"));
  env.insert(QStringLiteral("WINEDEBUG"), QStringLiteral("-all"));
  env.insert(QStringLiteral("WINEDLLOVERRIDES"), QStringLiteral("mscoree,mshtml="));
  return env;
}

// The pop-up's background, dark brown, where a pop-up's right part lies.
bool popupAt(const QImage& screen, QPoint p) {
  const QColor c = screen.pixelColor(p);
  return c.red() > c.blue() && c.red() >= 0x18 && c.red() <= 0x34 && c.green() <= 0x2C;
}

}  // namespace

QV_SCREENSHOT_SCENE(win32Popups, "win32-popups") {
  const QString program = QStringLiteral(QV_WIN32_TREE "/bin/quorvale.exe");
  if (!QFileInfo::exists(program))
    qFatal("win32-popups: %s is missing (scripts/win32.sh builds it)", qPrintable(program));
  QScreen* screen = QGuiApplication::primaryScreen();
  const QRect area = screen->geometry();
  // The program's geometry at 96 DPI: 372 × 92 pop-ups, a margin of 12, a gap of 6.
  const QRect stack(area.right() + 1 - 12 - 372, area.bottom() + 1 - 12 - 3 * 92 - 2 * 6, 372,
                    3 * 92 + 2 * 6);
  // The pop-ups open over the backdrop.
  const auto desktop = qv::shots::desktopCorner(stack, area);
  const QRect corner = desktop.rect;
  qv::shots::settle(200);

  QProcess wine;
  wine.setProcessEnvironment(wineEnvironment());
  wine.start(QStringLiteral("wine"), {program, QStringLiteral("--demo-popups")});
  auto grabCorner = [&] {
    return screen->grabWindow(0, corner.x(), corner.y(), corner.width(), corner.height()).toImage();
  };
  // The oldest pop-up, at the top, is the last to be placed.
  const QPoint oldest = stack.topLeft() - corner.topLeft() + QPoint(360, 46);
  const QPoint newest = stack.bottomLeft() - corner.topLeft() + QPoint(360, -46);
  qv::shots::waitUntil("both pop-ups on the desktop", [&] {
    const QImage shot = grabCorner();
    return !shot.isNull() && popupAt(shot, oldest) && popupAt(shot, newest);
  });
  qv::shots::settle(500);
  const QImage shot = grabCorner();

  // Clean-up after the picture, which is right either way: these waits may give up quietly.
  wine.kill();
  wine.waitForFinished(5000);
  // The program's own wine server, started for this prefix, ends with it.
  QProcess stop;
  stop.setProcessEnvironment(wineEnvironment());
  stop.start(QStringLiteral("wineserver"), {QStringLiteral("-k")});
  stop.waitForFinished(10000);
  return shot;
}
