// The tray on a real desktop bus: under dbus-run-session and Xvfb, with a minimal StatusNotifier
// watcher and host of our own (sni_watcher) owning the watcher's name, Qt's tray icon goes over
// D-Bus. The host reads the item's tooltip and menu as a panel would, and activating the item
// brings back the window the close button hid.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMainWindow>
#include <QProcess>
#include <QSystemTrayIcon>

#include "async/scheduler.h"
#include "async/testing.h"
#include "desktop/desktop_notification_prefs.h"
#include "desktop/desktop_tray.h"
#include "l10n/quorvale_l10n.h"
#include "platform/tray_icon_service.h"
#include "platform/window_service.h"
#include "root/app_badge.h"
#include "runtime/app_visibility.h"
#include "utils/memory_key_value_store.h"

namespace quorvale {
namespace {

using namespace std::chrono_literals;

// The watcher process and the lines it has written.
class WatcherProcess {
 public:
  WatcherProcess() {
    process_.setProgram(QStringLiteral(QV_SNI_WATCHER));
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QObject::connect(&process_, &QProcess::readyReadStandardOutput, [this] {
      while (process_.canReadLine()) lines_ << QString::fromUtf8(process_.readLine()).trimmed();
    });
    process_.start();
  }
  ~WatcherProcess() {
    process_.closeWriteChannel();
    if (!process_.waitForFinished(3000)) {
      process_.kill();
      process_.waitForFinished(3000);
    }
  }
  void send(const char* command) {
    process_.write(command);
    process_.write("\n");
  }
  // The first line starting with `prefix`, waiting for it on the event loop.
  std::optional<QString> await(const QString& prefix) {
    std::optional<QString> found;
    kiv::async::testing::runUntil(
        [&] {
          for (const QString& line : lines_) {
            if (line.startsWith(prefix) || line.startsWith(QLatin1String("error"))) {
              found = line;
              return true;
            }
          }
          return false;
        },
        10s);
    if (found) lines_.removeOne(*found);
    return found;
  }

 private:
  QProcess process_;
  QStringList lines_;
};

TEST(RealTray, TheItemCarriesTooltipAndMenuAndActivatingItShowsTheWindow) {
  ASSERT_TRUE(QDBusConnection::sessionBus().isConnected()) << "run under dbus-run-session";
  WatcherProcess watcher;
  ASSERT_EQ(watcher.await(QStringLiteral("ready")), QStringLiteral("ready"));
  // Qt decides between the D-Bus tray and the X one at the first tray icon, after this.
  EXPECT_TRUE(QSystemTrayIcon::isSystemTrayAvailable()) << "Qt did not take the D-Bus tray";

  kiv::messenger::AppVisibility::instance().setHidden(false);
  const auto strings = std::make_shared<QuorvaleL10nEn>();
  auto store = std::make_shared<kiv::messenger::MemoryKeyValueStore>();
  kiv::async::VirtualScheduler scheduler;
  DesktopNotificationPrefs prefs(store, scheduler);
  AppUnreadBadge unread;
  WindowVisibilitySync visibility([] {});
  CloseToTrayController closeToTray(store);
  QMainWindow window;
  window.resize(640, 480);
  QtWindowService windows(&window);
  QtTrayIconService icons;
  ASSERT_TRUE(icons.isAvailable());
  std::vector<QString> log;
  std::vector<int> exits;
  DesktopTray tray({.window = &windows,
                    .tray = &icons,
                    .visibility = &visibility,
                    .closeToTray = &closeToTray,
                    .prefs = &prefs,
                    .unread = &unread,
                    .log = [&log](const QString& line) { log.push_back(line); },
                    .exit = [&exits](int code) { exits.push_back(code); }});
  tray.setStrings(strings);
  tray.init();
  ASSERT_TRUE(tray.isInitialised()) << (log.empty() ? std::string() : log.front().toStdString());

  const auto item = watcher.await(QStringLiteral("item "));
  ASSERT_TRUE(item && item->startsWith(QStringLiteral("item "))) << item.value_or(QString()).toStdString();

  watcher.send("dump");
  const auto dumped = watcher.await(QStringLiteral("strings "));
  ASSERT_TRUE(dumped && dumped->startsWith(QStringLiteral("strings "))) << dumped.value_or(QString()).toStdString();
  QStringList seen;
  for (const auto& v : QJsonDocument::fromJson(dumped->mid(8).toUtf8()).array()) seen << v.toString();
  for (const QString& expected :
       {strings->trayTooltip(), strings->trayOpen(), strings->trayNotifications(), strings->traySound(),
        strings->traySnooze15(), strings->traySnooze60(), strings->traySnoozeMorning(),
        strings->traySnoozeIndefinitely(), strings->trayQuit()}) {
    EXPECT_TRUE(seen.contains(expected)) << expected.toStdString() << " not in " << seen.join(u'|').toStdString();
  }

  windows.show();
  ASSERT_TRUE(kiv::async::testing::runUntil([&] { return window.isVisible(); }));
  EXPECT_FALSE(window.close()) << "close to tray keeps the window";
  kiv::async::testing::runUntil([&] { return !window.isVisible(); }, 5s);
  EXPECT_FALSE(window.isVisible());
  EXPECT_TRUE(visibility.hidden());

  watcher.send("activate");
  EXPECT_EQ(watcher.await(QStringLiteral("activated")), QStringLiteral("activated"));
  EXPECT_TRUE(kiv::async::testing::runUntil([&] { return window.isVisible(); }));
  EXPECT_FALSE(visibility.hidden());
  EXPECT_TRUE(exits.empty());

  tray.releaseNativeResources();
  kiv::messenger::AppVisibility::instance().setHidden(false);
}

}  // namespace
}  // namespace quorvale

int main(int argc, char** argv) {
  // The X platform: its desktop theme is the one that offers the D-Bus tray.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "xcb");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
