// The tray, the close button, the window's visibility flag, the remembered window size and
// start with the system, against recording fakes on virtual time; the real window service
// over a QMainWindow offscreen; the XDG entry in a temporary configuration folder.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <set>
#include <stdexcept>

#include <QDir>
#include <QFile>
#include <QMainWindow>
#include <QTemporaryDir>

#include <gio/gdesktopappinfo.h>
#include <sys/wait.h>

#include "async/completion.h"
#include "async/loop.h"
#include "async/scheduler.h"
#include "async/testing.h"
#include "desktop/desktop_notification_prefs.h"
#include "desktop/desktop_tray.h"
#include "desktop/launch_at_startup.h"
#include "desktop/window_size.h"
#include "l10n/quorvale_l10n.h"
#include "platform/autostart_service.h"
#include "platform/ico_images.h"
#include "platform/tray_icon_service.h"
#include "platform/window_service.h"
#include "root/app_badge.h"
#include "runtime/app_visibility.h"
#include "utils/memory_key_value_store.h"
#include "utils/shortest_decimal.h"

namespace quorvale {
namespace {

// Drives the tray, window size and autostart code through fakes and compares the calls and state
// that result. FakeWindow and FakeTray write their actions into one shared Recorder, so the order
// across both can be checked, and a name in its failing set makes that call throw. TrayFixture and
// SaverFixture wire the real controllers to these fakes and to a VirtualScheduler, whose clock a
// test moves by hand before drain lets waiting work finish. The autostart tests write actual entry
// files, and one of them has GLib start the entry; the controller above that service is tested
// with FakeAutostart, whose enable can be held half-way.
QString operator""_q(const char* text, std::size_t size) {
  return QString::fromUtf8(text, static_cast<qsizetype>(size));
}
// Decodes as UTF-8, so the Russian menu texts can stand in the tables as plain literals.
std::vector<QString> strs(const std::vector<const char*>& items) {
  std::vector<QString> out;
  for (const char* item : items) out.push_back(QString::fromUtf8(item));
  return out;
}

using kiv::async::drain;
using kiv::async::testing::capture;
using namespace std::chrono_literals;

// Local time pinned to UTC, so a snooze's end reads the same everywhere.
class FixedTimeZone {
 public:
  FixedTimeZone() {
    // Copied into a string because the pointer from getenv may stop being valid once setenv
    // changes the variable.
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", "UTC", 1);
    // The C library keeps the zone it has read, so tzset must follow each change of TZ.
    tzset();
  }
  ~FixedTimeZone() {
    // A variable that was unset is removed again rather than left empty, since an empty TZ is not
    // the same as none.
    if (saved_) setenv("TZ", saved_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  // Reads the hour and minute as local time, so the result is UTC only while this object lives.
  // The date is fixed, which makes millis(9, 0) the same instant on each run.
  std::int64_t millis(int hour, int minute) const {
    return QDateTime(QDate(2026, 3, 10), QTime(hour, minute)).toMSecsSinceEpoch();
  }

 private:
  std::optional<std::string> saved_;
};

// Calls recorded by name; a call named in `failing` throws.
struct Recorder {
  std::vector<QString> calls;
  // Holds full call names such as "tray.setIcon". Tests fill it to provoke a failure and clear it
  // to let calls through again.
  std::set<QString> failing;
  void call(const char* name) { call(QString::fromUtf8(name)); }
  // Records before it throws, so a refused call still shows in calls; a test can tell "tried and
  // refused" from "not tried".
  void call(const QString& name) {
    calls.push_back(name);
    if (failing.count(name)) throw std::runtime_error(name.toStdString() + " refused");
  }
};

// Keeps just enough state to answer queries. Each action reports to the recorder first and changes
// its fields afterwards, so a refused action leaves the state as it was.
struct FakeWindow final : WindowService {
  Recorder* r;
  explicit FakeWindow(Recorder* rec) : r(rec) {}
  bool visible = true, maximized = false, minimized = false, focused = false;
  QSizeF current{1280, 720};
  QSizeF screen{1920, 1080};
  QSizeF minimum;
  void ensureReady() override { r->call("window.ensureReady"); }
  // The two directions have separate names, so a test can refuse "window.preventClose" without
  // also refusing the release of the close button.
  void setPreventClose(bool p) override { r->call(p ? "window.preventClose" : "window.allowClose"); }
  void show() override {
    r->call("window.show");
    visible = true;
    // Showing also restores a minimised window, so the later isMinimized query agrees with what
    // was asked.
    minimized = false;
  }
  void hide() override {
    r->call("window.hide");
    visible = false;
  }
  void minimize() override {
    r->call("window.minimize");
    minimized = true;
  }
  void focus() override {
    r->call("window.focus");
    focused = true;
  }
  void destroy() override {
    r->call("window.destroy");
    visible = false;
  }
  bool isFocused() const override { return focused; }
  // The cast is there only because query is not const; it changes nothing in the window.
  bool isVisible() const override { return const_cast<FakeWindow*>(this)->query("visible", visible); }
  bool isMaximized() const override { return const_cast<FakeWindow*>(this)->query("maximized", maximized); }
  bool isMinimized() const override { return const_cast<FakeWindow*>(this)->query("minimized", minimized); }
  QSizeF size() const override {
    r->call("window.size");
    return current;
  }
  void setSize(QSizeF s) override {
    r->call("window.setSize");
    current = s;
  }
  void setMinimumSize(QSizeF s) override {
    r->call("window.setMinimumSize");
    minimum = s;
  }
  QSizeF screenSize() const override { return screen; }
  // Plays the window system: a test raises "close" or "resize" and the registered listeners hear
  // it as if it came from a real window.
  void raise(const QString& event) { emitEvent(event); }
  // State queries are not recorded, so the expected call lists do not depend on how often the code
  // looks at the window. They can still be refused, by names such as "window.visible".
  bool query(const char* what, bool value) {
    if (r->failing.count(QStringLiteral("window.") + QString::fromUtf8(what)))
      throw std::runtime_error("query refused");
    return value;
  }
};

struct FakeTray final : TrayIconService {
  Recorder* r;
  explicit FakeTray(Recorder* rec) : r(rec) {}
  // Set to false to play a desktop that has no place to show tray icons.
  bool available = true;
  QString icon, tooltip;
  std::vector<TrayMenuItem> menu;
  // Counts setMenu calls, so a rebuild is noticed even when the new menu equals the old one.
  int menus = 0;
  // Kept so that tests can call onMenuClick and onPress the way the tray would. It is empty until
  // init has reached its last step.
  Listener listener;
  bool isAvailable() const override { return available; }
  void setIcon(const QString& path) override {
    r->call("tray.setIcon");
    icon = path;
  }
  void setToolTip(const QString& text) override {
    r->call("tray.setToolTip");
    tooltip = text;
  }
  void setMenu(const std::vector<TrayMenuItem>& items) override {
    r->call("tray.setMenu");
    menu = items;
    ++menus;
  }
  void popUpMenu() override { r->call("tray.popUpMenu"); }
  void destroy() override {
    r->call("tray.destroy");
    icon.clear();
  }
  void setListener(Listener l) override {
    r->call("tray.setListener");
    listener = std::move(l);
  }
};

// The members are built in the order written, and the later ones take pointers to the earlier
// ones. rec must come first and tray last; tray is then also destroyed first, while the objects it
// points to still exist.
struct TrayFixture {
  explicit TrayFixture(std::shared_ptr<const QuorvaleL10n> strings = std::make_shared<QuorvaleL10nEn>(),
                       std::int64_t startMillis = 1'700'000'000'000)
      : scheduler(startMillis) {
    // AppVisibility is one object for the whole process, so it is reset on the way in and on the
    // way out; otherwise a test that ends hidden would affect the next one.
    kiv::messenger::AppVisibility::instance().setHidden(false);
    tray.setStrings(std::move(strings));
  }
  ~TrayFixture() { kiv::messenger::AppVisibility::instance().setHidden(false); }
  template <class T>
  void run(QCoro::Task<T> task) {
    capture(std::move(task));
    scheduler.flush();
    drain();
  }
  // Hands over the calls recorded so far and leaves the list empty, so the next check sees only
  // what happened in between.
  std::vector<QString> drained() { return std::exchange(rec.calls, {}); }

  Recorder rec;
  FakeWindow window{&rec};
  FakeTray icons{&rec};
  std::shared_ptr<kiv::messenger::MemoryKeyValueStore> store =
      std::make_shared<kiv::messenger::MemoryKeyValueStore>();
  kiv::async::VirtualScheduler scheduler;
  DesktopNotificationPrefs prefs{store, scheduler};
  AppUnreadBadge unread;
  // Counts the callback given to visibility below, which is how tests see that the badge was asked
  // to refresh.
  int badgeRefreshes = 0;
  WindowVisibilitySync visibility{[this] { ++badgeRefreshes; }};
  CloseToTrayController closeToTray{store};
  std::vector<QString> log;
  // Quitting lands here as an exit code instead of ending the test process.
  std::vector<int> exits;
  DesktopTray tray{DesktopTraySeams{.window = &window,
                                    .tray = &icons,
                                    .visibility = &visibility,
                                    .closeToTray = &closeToTray,
                                    .prefs = &prefs,
                                    .unread = &unread,
                                    .log = [this](const QString& line) { log.push_back(line); },
                                    .exit = [this](int code) { exits.push_back(code); }}};
};

// Keys, kinds, states and labels of a menu, flattened: submenu items follow their parent,
// indented by ">".
std::vector<QString> describe(const std::vector<TrayMenuItem>& items, const QString& indent = {}) {
  std::vector<QString> out;
  for (const auto& item : items) {
    switch (item.kind) {
      case TrayMenuItem::Kind::separator:
        out.push_back(indent + QStringLiteral("---"));
        break;
      case TrayMenuItem::Kind::submenu: {
        out.push_back(indent + QStringLiteral("[") + item.label + QStringLiteral("]"));
        // The indent grows by one ">" per level, so an item inside a submenu of a submenu would
        // start with ">>".
        auto inner = describe(item.children, indent + u'>');
        out.insert(out.end(), inner.begin(), inner.end());
        break;
      }
      default:
        // The parts are key, label, the tick for a checkbox only, then the disabled mark. A ticked
        // sound box reads "notif_sound Sound [x]", and a greyed status line ends in " (disabled)".
        out.push_back(indent + item.key + u' ' + item.label +
                      QString::fromUtf8(item.kind == TrayMenuItem::Kind::checkbox ? (item.checked ? " [x]" : " [ ]") : "") +
                      QString::fromUtf8(item.enabled ? "" : " (disabled)"));
    }
  }
  return out;
}

// ---- the tray

TEST(DesktopTray, InitRunsItsStepsInOrderOnce) {
  TrayFixture f;
  f.tray.init();
  // The close button is caught before the icon exists, and the listener comes last, when icon,
  // tooltip and menu are already in place.
  EXPECT_EQ(f.drained(), (strs({"window.ensureReady", "window.preventClose", "tray.setIcon",
                                              "tray.setToolTip", "tray.setMenu", "tray.setListener"})));
  EXPECT_TRUE(f.tray.isInitialised());
  EXPECT_EQ(f.icons.icon, QStringLiteral("assets/tray_icon.ico"));
  EXPECT_EQ(f.icons.tooltip, QStringLiteral("QUORvale"));
  // A second init must do nothing at all: no repeated calls and no log line.
  f.tray.init();
  EXPECT_TRUE(f.drained().empty());
  EXPECT_TRUE(f.log.empty());
}

TEST(DesktopTray, AFailureAtAnyStepIsLoggedAndLeavesTheTrayInert) {
  // Each name is a step of init, refused one at a time in a fresh fixture, so every point of
  // failure is covered.
  for (const char* step : {"window.ensureReady", "window.preventClose", "tray.setIcon", "tray.setToolTip",
                           "tray.setMenu", "tray.setListener"}) {
    TrayFixture f;
    f.rec.failing.insert(QString::fromLatin1(step));
    f.tray.init();
    EXPECT_FALSE(f.tray.isInitialised()) << step;
    ASSERT_EQ(f.log.size(), 1u) << step;
    EXPECT_EQ(f.log[0], QStringLiteral("[DesktopTray] init failed: ") + QString::fromUtf8(step) + " refused"_q);
    // The refusals are lifted and the calls made so far dropped, so that anything the tray still
    // tried would succeed and be recorded. The empty list below then proves that it tried nothing.
    f.rec.failing.clear();
    f.drained();
    f.visibility.markHidden();
    // The window is marked hidden first; the flag still being set at the end shows that showWindow
    // returned without acting.
    f.tray.showWindow();
    f.unread.set(4);
    f.run(f.prefs.setSoundEnabled(false));
    EXPECT_TRUE(f.drained().empty()) << step;
    EXPECT_TRUE(f.visibility.hidden());
  }
  // Missing strings count as a failed init too: one log line and no initialised tray, not a crash.
  TrayFixture none(nullptr);
  none.tray.init();
  EXPECT_FALSE(none.tray.isInitialised());
  EXPECT_EQ(none.log.size(), 1u);
}

TEST(DesktopTray, FirstMenuShowsTheStoredSnooze) {
  TrayFixture f;
  // The value goes in as stored text and is hydrated before init, so the very first menu has to be
  // right without a later change signal.
  f.store->values[QString::fromUtf16(kDesktopNotifSnoozeKey)] =
      DesktopNotificationPrefs::isoText(DesktopNotificationPrefs::kIndefiniteMillis);
  f.run(f.prefs.hydrate());
  f.tray.init();
  const auto menu = describe(f.icons.menu);
  EXPECT_NE(std::find(menu.begin(), menu.end(), QStringLiteral(">snooze_off Turn notifications on")), menu.end());
  // Checks both halves of the snoozed menu: the entry that ends the snooze, and the status line
  // that cannot be clicked.
  EXPECT_NE(std::find(menu.begin(), menu.end(), QStringLiteral(">notif_status Notifications are off (disabled)")),
            menu.end());
}

TEST(DesktopTray, MenuInBothLanguagesFollowsThePreferences) {
  // The status line prints the end of a snooze in local time, so the zone must be fixed before any
  // time is computed.
  FixedTimeZone tz;
  struct Case {
    const char* name;
    std::shared_ptr<const QuorvaleL10n> strings;
    std::function<QCoro::Task<>(DesktopNotificationPrefs&)> apply;
    std::vector<const char*> menu;
  };
  // A coroutine that finishes without touching the preferences, so the cases with no change go
  // through the same path as the others.
  auto nothing = [](DesktopNotificationPrefs&) -> QCoro::Task<> { co_return; };
  auto hour = [](DesktopNotificationPrefs& p) { return p.snoozeFor(60min); };
  auto off = [](DesktopNotificationPrefs& p) { return p.snoozeIndefinitely(); };
  const std::vector<Case> cases{
      {"en, on", std::make_shared<QuorvaleL10nEn>(), nothing,
       {"show Open QUORvale", "---", "[Notifications]", ">notif_status Notifications are on (disabled)", ">---",
        ">notif_sound Sound [x]", ">---", ">snooze_15 Mute for 15 minutes", ">snooze_60 Mute for 1 hour",
        ">snooze_morning Mute until morning", ">snooze_indef Mute until I turn it back on", "---", "exit Quit"}},
      {"ru, on", std::make_shared<QuorvaleL10nRu>(), nothing,
       {"show Открыть QUORvale", "---", "[Уведомления]", ">notif_status Уведомления включены (disabled)", ">---",
        ">notif_sound Звук [x]", ">---", ">snooze_15 Отключить на 15 минут", ">snooze_60 Отключить на 1 час",
        ">snooze_morning Отключить до утра", ">snooze_indef Отключить (пока не включу)", "---", "exit Выход"}},
      {"en, an hour", std::make_shared<QuorvaleL10nEn>(), hour,
       {"show Open QUORvale", "---", "[Notifications]", ">notif_status Muted until 10:00 (disabled)", ">---",
        ">notif_sound Sound [x]", ">---", ">snooze_off Turn notifications on", "---", "exit Quit"}},
      {"ru, an hour", std::make_shared<QuorvaleL10nRu>(), hour,
       {"show Открыть QUORvale", "---", "[Уведомления]", ">notif_status Отключены до 10:00 (disabled)", ">---",
        ">notif_sound Звук [x]", ">---", ">snooze_off Включить уведомления", "---", "exit Выход"}},
      {"en, off", std::make_shared<QuorvaleL10nEn>(), off,
       {"show Open QUORvale", "---", "[Notifications]", ">notif_status Notifications are off (disabled)", ">---",
        ">notif_sound Sound [x]", ">---", ">snooze_off Turn notifications on", "---", "exit Quit"}},
      {"ru, off", std::make_shared<QuorvaleL10nRu>(), off,
       {"show Открыть QUORvale", "---", "[Уведомления]", ">notif_status Уведомления отключены (disabled)", ">---",
        ">notif_sound Звук [x]", ">---", ">snooze_off Включить уведомления", "---", "exit Выход"}},
  };
  for (const auto& c : cases) {
    // The clock starts at 9:00, so the sixty-minute snooze must read "until 10:00" in the expected
    // rows.
    TrayFixture f(c.strings, tz.millis(9, 0));
    f.tray.init();
    // The preference changes after init, so the menu compared below is one the tray rebuilt by
    // itself.
    f.run(c.apply(f.prefs));
    EXPECT_EQ(describe(f.icons.menu), strs(c.menu)) << c.name;
  }
  // The hour ends by itself: the menu follows without anyone touching it.
  TrayFixture f(std::make_shared<QuorvaleL10nEn>(), tz.millis(9, 0));
  f.tray.init();
  f.run(f.prefs.snoozeFor(60min));
  // Remembered because the final menu equals the first case's menu; the higher count shows that it
  // was set again when the snooze ran out.
  const int before = f.icons.menus;
  // Goes one second past the hour, so the result does not hang on what happens at the exact end.
  f.scheduler.advance(60min + 1s);
  drain();
  EXPECT_GT(f.icons.menus, before);
  EXPECT_EQ(describe(f.icons.menu), strs(cases[0].menu));
}

TEST(DesktopTray, ClicksAndPresses) {
  struct Case {
    std::function<void(TrayFixture&)> act;
    std::vector<const char*> calls;
    std::function<bool(TrayFixture&)> holds;
  };
  // Gives an action that clicks the entry with this key. It runs later, once the loop below has
  // built a fixture and its listener is set.
  auto click = [](const char* key) {
    return [key](TrayFixture& f) { f.icons.listener.onMenuClick(QString::fromLatin1(key)); };
  };
  // Each case pairs an action with the exact calls it may cause and a condition on the state
  // afterwards. Snoozes are compared with the virtual clock: fifteen minutes are 900'000 ms and an
  // hour 3'600'000 ms. The status line has a key but no action, so clicking it must cause no
  // calls.
  const std::vector<std::pair<const char*, Case>> cases{
      {"show", {click("show"), {"window.show", "window.focus"}, [](TrayFixture& f) { return !f.visibility.hidden(); }}},
      {"left press", {[](TrayFixture& f) { f.icons.listener.onPress(TrayPress::left); }, {"window.show", "window.focus"},
                      [](TrayFixture& f) { return !f.visibility.hidden() && f.badgeRefreshes == 1; }}},
      {"right press", {[](TrayFixture& f) { f.icons.listener.onPress(TrayPress::right); }, {"tray.popUpMenu"},
                       [](TrayFixture& f) { return f.visibility.hidden(); }}},
      {"sound", {click("notif_sound"), {"tray.setMenu"}, [](TrayFixture& f) { return !f.prefs.soundEnabled(); }}},
      {"15 min", {click("snooze_15"), {"tray.setMenu"},
                  [](TrayFixture& f) { return *f.prefs.snoozedUntilMillis() == f.scheduler.systemMillis() + 900'000; }}},
      {"1 hour", {click("snooze_60"), {"tray.setMenu"},
                  [](TrayFixture& f) { return *f.prefs.snoozedUntilMillis() == f.scheduler.systemMillis() + 3'600'000; }}},
      {"morning", {click("snooze_morning"), {"tray.setMenu"},
                   [](TrayFixture& f) { return f.prefs.isSnoozed() && !f.prefs.isSnoozedIndefinitely(); }}},
      {"indefinitely", {click("snooze_indef"), {"tray.setMenu"},
                        [](TrayFixture& f) { return f.prefs.isSnoozedIndefinitely(); }}},
      {"unknown", {click("notif_status"), {}, [](TrayFixture& f) { return !f.prefs.isSnoozed(); }}},
      {"exit", {click("exit"), {"tray.destroy", "window.allowClose", "window.destroy"},
                [](TrayFixture& f) { return f.exits == std::vector<int>{0} && !f.tray.isInitialised(); }}},
  };
  for (const auto& [name, c] : cases) {
    TrayFixture f;
    f.tray.init();
    // Starting hidden gives the show cases something to undo, and lets the right-press case prove
    // that opening the menu does not bring the window back.
    f.visibility.markHidden();
    f.drained();
    c.act(f);
    f.scheduler.flush();
    drain();
    EXPECT_EQ(f.drained(), strs(c.calls)) << name;
    EXPECT_TRUE(c.holds(f)) << name;
  }
  // Turning notifications back on after a snooze.
  TrayFixture f;
  f.tray.init();
  f.run(f.prefs.snoozeIndefinitely());
  f.icons.listener.onMenuClick(QStringLiteral("snooze_off"));
  f.scheduler.flush();
  drain();
  EXPECT_FALSE(f.prefs.isSnoozed());
}

TEST(DesktopTray, UnreadIconSwapsOnlyWhenUnreadFlips) {
  TrayFixture f;
  f.tray.init();
  std::vector<QString> icons;
  // Only the step between zero and more than zero matters. From 3 to 5 the unread icon stays, from
  // 0 to 0 the plain one stays, and both are written as "-" because no call was made.
  for (int count : {3, 5, 0, 0, 2}) {
    // Emptied before each count, so the check two lines on sees only the calls this count caused.
    f.drained();
    f.unread.set(count);
    icons.push_back(f.drained().empty() ? QStringLiteral("-") : f.icons.icon);
  }
  EXPECT_EQ(icons, (strs({"assets/tray_icon_unread.ico", "-", "assets/tray_icon.ico", "-",
                                          "assets/tray_icon_unread.ico"})));
  // A failed swap is logged.
  f.rec.failing.insert(QStringLiteral("tray.setIcon"));
  // The last count was 2, so this is a flip and the swap is attempted; refused, it ends as a log
  // line rather than an exception out of set.
  f.unread.set(0);
  ASSERT_EQ(f.log.size(), 1u);
  EXPECT_TRUE(f.log[0].startsWith(QStringLiteral("[DesktopTray] unread icon swap failed: ")));
  // Starting with unread chats shows the unread icon at once.
  TrayFixture g;
  // The count is set before init, so the first icon has to come from the current value and not
  // from a change signal.
  g.unread.set(7);
  g.tray.init();
  EXPECT_EQ(g.icons.icon, QStringLiteral("assets/tray_icon_unread.ico"));
}

// The tray's icons are read as the PNG pictures they hold, with no image plugin loaded (a suite
// of its own: its process has decoded nothing before); a damaged file is left to Qt's reader.
TEST(TrayIconFiles, ReadAsTheirPngPicturesWithoutImagePlugins) {
  for (const char* asset : {kTrayIconAsset, kTrayIconUnreadAsset}) {
    SCOPED_TRACE(asset);
    const auto images = readPngIcoImages(QStringLiteral(":/") + QString::fromLatin1(asset));
    // The reader keeps the file's order: 16 by 16 comes first and 64 by 64 last.
    ASSERT_EQ(images.size(), 3u);
    EXPECT_EQ(images[0].size(), QSize(16, 16));
    EXPECT_EQ(images[2].size(), QSize(64, 64));
  }
  // Linux lists the files mapped into the process here. Qt's image plugins load from a folder
  // named imageformats, so its absence shows that none was used for the reading above.
  QFile maps(QStringLiteral("/proc/self/maps"));
  ASSERT_TRUE(maps.open(QIODevice::ReadOnly));
  EXPECT_FALSE(maps.readAll().contains("/imageformats/"));
  QFile real(QStringLiteral(":/") + QString::fromLatin1(kTrayIconAsset));
  ASSERT_TRUE(real.open(QIODevice::ReadOnly));
  const QByteArray good = real.readAll();
  QByteArray pastEnd = good;
  pastEnd[6 + 12] = char(0xff);  // the first entry's offset far beyond the file
  QByteArray notPng = good;
  // Spoils the signature of the first picture only; the others stay as they were.
  notPng[good.indexOf("PNG")] = 'X';
  QByteArray noEntries = good.left(6);
  // Thirty bytes: the six-byte header, one complete sixteen-byte entry and half of the next, while
  // the header still announces more.
  QByteArray cut = good.left(6 + 16 + 8);
  QTemporaryDir dir;
  for (const auto& [name, bytes] : std::vector<std::pair<const char*, QByteArray>>{
           {"short", good.left(4)}, {"no entries", noEntries}, {"entries cut", cut},
           {"offset past the end", pastEnd}, {"not PNG", notPng}, {"last entry cut short", good.left(good.size() - 40)}}) {
    SCOPED_TRACE(name);
    const QString path = dir.filePath(QString::fromLatin1(name));
    QFile out(path);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(bytes);
    out.close();
    // One bad picture empties the whole result; no shortened list is returned. That is why cutting
    // 40 bytes off the end loses the earlier, intact pictures too.
    EXPECT_TRUE(readPngIcoImages(path).empty());
  }
  EXPECT_TRUE(readPngIcoImages(dir.filePath(QStringLiteral("missing.ico"))).empty());
}

TEST(DesktopTray, CloseButtonHidesToTheTrayOrQuits) {
  // Close to tray on (nothing stored): hidden, counted inactive, still running.
  TrayFixture on;
  // Nothing is stored, so hydrating leaves the default, which is on.
  on.run(on.closeToTray.hydrate());
  on.tray.init();
  on.drained();
  // Stands for the user pressing the close button; the tray decides what becomes of it.
  on.window.raise(QStringLiteral("close"));
  EXPECT_EQ(on.drained(), (strs({"window.hide"})));
  EXPECT_TRUE(kiv::messenger::AppVisibility::instance().isHidden());
  EXPECT_FALSE(kiv::messenger::AppVisibility::instance().isActive());
  EXPECT_TRUE(on.exits.empty());
  // Coming back clears the flag and refreshes the badge once, which the count below confirms.
  on.tray.showWindow();
  EXPECT_FALSE(kiv::messenger::AppVisibility::instance().isHidden());
  EXPECT_EQ(on.badgeRefreshes, 1);

  // Without a tray host the window goes to the taskbar instead: there is a way back.
  TrayFixture bare;
  // Set before init, which must still succeed: having no tray host is not a failed start.
  bare.icons.available = false;
  bare.tray.init();
  EXPECT_TRUE(bare.tray.isInitialised());
  bare.drained();
  bare.window.raise(QStringLiteral("close"));
  EXPECT_EQ(bare.drained(), (strs({"window.minimize"})));
  // A minimised window can still be reached from the taskbar, so it is not counted as hidden.
  EXPECT_FALSE(bare.visibility.hidden());
  bare.tray.showWindow();
  EXPECT_EQ(bare.drained(), (strs({"window.show", "window.focus"})));

  // Off: the one quit path; the icon goes, the loop ends with 0, a second quit is harmless.
  TrayFixture off;
  // Goes through the setting itself, so the stored text is checked along with its effect on the
  // close button.
  off.run(off.closeToTray.setEnabled(false));
  EXPECT_EQ(off.store->values[QString::fromUtf16(kCloseToTrayKey)], QStringLiteral("false"));
  off.tray.init();
  off.drained();
  off.window.raise(QStringLiteral("close"));
  // Quitting removes the icon, then releases the close button, then destroys the window, in this
  // order and with nothing in between.
  EXPECT_EQ(off.drained(), (strs({"tray.destroy", "window.allowClose", "window.destroy"})));
  EXPECT_EQ(off.exits, std::vector<int>{0});
  // After quitting, changes of the count or of a preference must no longer reach the icon or the
  // menu.
  off.unread.set(3);
  off.run(off.prefs.setSoundEnabled(false));
  EXPECT_TRUE(off.drained().empty());
}

TEST(CloseToTrayController, OnlyStoredFalseTurnsItOff) {
  struct Case {
    std::optional<QString> stored;
    bool failRead;
    bool enabled;
  };
  // Only the exact text "false" turns the setting off; "FALSE" does not. The last case stores
  // "false" but makes reading fail, and then the default, on, holds.
  for (const Case& c : {Case{QStringLiteral("false"), false, false}, Case{QStringLiteral("FALSE"), false, true},
                        Case{QStringLiteral("true"), false, true}, Case{std::nullopt, false, true},
                        Case{QStringLiteral("false"), true, true}}) {
    TrayFixture f;
    if (c.stored) f.store->values[QString::fromUtf16(kCloseToTrayKey)] = *c.stored;
    f.store->failReads = c.failRead;
    int told = 0;
    QObject::connect(&f.closeToTray, &CloseToTrayController::changed, [&] { ++told; });
    f.run(f.closeToTray.hydrate());
    EXPECT_EQ(f.closeToTray.enabled(), c.enabled) << c.stored.value_or(QStringLiteral("<none>")).toStdString() << c.failRead;
    // Hydrating does not send changed, not even in the first case, where the setting goes from on
    // to off.
    EXPECT_EQ(told, 0);
  }
  TrayFixture f;
  // A write that fails does not undo the choice: it holds for this run even though it was not
  // stored.
  f.store->failWrites = true;
  f.run(f.closeToTray.setEnabled(false));
  EXPECT_FALSE(f.closeToTray.enabled());  // memory keeps it
}

TEST(WindowVisibilitySync, EventsDriveTheHiddenFlag) {
  kiv::messenger::AppVisibility::instance().setHidden(false);
  int refreshes = 0;
  WindowVisibilitySync sync([&] { ++refreshes; });
  // None of these makes a visible window hidden, and a "show" without an earlier "hide" must not
  // refresh the badge.
  for (const char* e : {"resize", "close", "show"}) sync.onWindowEvent(QString::fromLatin1(e));
  EXPECT_FALSE(sync.hidden());
  EXPECT_EQ(refreshes, 0);
  sync.onWindowEvent(QStringLiteral("hide"));
  sync.onWindowEvent(QStringLiteral("hide"));
  EXPECT_TRUE(kiv::messenger::AppVisibility::instance().isHidden());
  sync.onWindowEvent(QStringLiteral("show"));
  sync.onWindowEvent(QStringLiteral("show"));
  EXPECT_FALSE(kiv::messenger::AppVisibility::instance().isHidden());
  // Two hides and two shows give one refresh in all, so repeated events are not counted again.
  EXPECT_EQ(refreshes, 1);
}

// ---- the real window service

TEST(QtWindowService, CloseIsForwardedAndOnlyTheProgramsHidesCount) {
  QMainWindow window;
  QtWindowService service(&window);
  std::vector<QString> events;
  service.addListener([&](const QString& e) {
    // Resize events are left out because their number depends on the platform and would make the
    // exact list below unreliable.
    if (e != QLatin1String("resize")) events.push_back(e);
  });
  service.show();
  service.setPreventClose(true);
  // QWidget::close returns false when the close event was turned down. The listener hears "close"
  // all the same and can then choose to hide or quit.
  EXPECT_FALSE(window.close());
  EXPECT_TRUE(window.isVisible());
  service.hide();
  service.show();
  EXPECT_EQ(events, (strs({"show", "close", "hide", "show"})));
  // Minimising and restoring are not the program hiding the window.
  events.clear();
  window.showMinimized();
  window.showNormal();
  // Only the absence of "hide" is checked; which other events the platform sends while minimising
  // is left open.
  EXPECT_EQ(std::count(events.begin(), events.end(), QStringLiteral("hide")), 0);
  // With the guard lifted, the same call goes through and the window really closes.
  service.setPreventClose(false);
  EXPECT_TRUE(window.close());
}

TEST(QtWindowService, RestoreGivesTheClampedSizeAndTheMinimum) {
  QMainWindow window;
  window.resize(1280, 720);
  QtWindowService service(&window);
  auto store = std::make_shared<kiv::messenger::MemoryKeyValueStore>();
  // Too wide and too low on purpose, so one restore covers both directions: the width comes down
  // to the screen and the height goes up to 480.
  store->values[QString::fromUtf16(kWindowSizeKey)] = QStringLiteral("15000.0;200.0");
  WindowSizeController sizes(store);
  kiv::async::VirtualScheduler scheduler;
  WindowSizeSaver saver(service, sizes, scheduler);
  capture(saver.restoreAndWatch());
  drain();
  EXPECT_TRUE(saver.watching());
  const QSizeF screen = service.screenSize();
  // A width of zero would mean a screen without bounds, and the expected size below could not be
  // worked out from it.
  ASSERT_GT(screen.width(), 0);
  EXPECT_EQ(window.minimumSize(), QSize(640, 480));
  // The inner max covers a screen narrower than 640, where the minimum wins over the screen.
  EXPECT_EQ(window.size(), QSize(std::max(640, int(screen.width())), 480));
}

// ---- window size

TEST(WindowSize, ParseAcceptsOnlyTwoCompleteNumbersInRange) {
  // Zero is outside the range and 16000 is inside it. Each half must be a number from end to end,
  // so units, leading blanks, hexadecimal, "inf" and "nan" lose the whole value, even when the
  // other half is good.
  const std::vector<std::pair<std::optional<QString>, std::optional<QSizeF>>> cases{
      {QStringLiteral("1280.0;720.0"), QSizeF(1280, 720)},
      {QStringLiteral("1280.5;720"), QSizeF(1280.5, 720)},
      {QStringLiteral("16000;0.5"), QSizeF(16000, 0.5)},
      {QStringLiteral("1e3;720"), QSizeF(1000, 720)},
      {std::nullopt, std::nullopt},
      {QStringLiteral(""), std::nullopt},
      {QStringLiteral("1280.0"), std::nullopt},
      {QStringLiteral("1;2;3"), std::nullopt},
      {QStringLiteral("abc;720"), std::nullopt},
      {QStringLiteral("1280px;720"), std::nullopt},
      {QStringLiteral(" 1280;720"), std::nullopt},
      {QStringLiteral("0;720"), std::nullopt},
      {QStringLiteral("-5;720"), std::nullopt},
      {QStringLiteral("16000.5;720"), std::nullopt},
      {QStringLiteral("inf;720"), std::nullopt},
      {QStringLiteral("nan;720"), std::nullopt},
      {QStringLiteral("0x500;720"), std::nullopt},
      {QStringLiteral("1280;"), std::nullopt},
  };
  for (const auto& [text, size] : cases) EXPECT_EQ(parseWindowSize(text), size) << text.value_or(QStringLiteral("<none>")).toStdString();
}

TEST(WindowSize, ClampToTheScreen) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const QSizeF hd(1920, 1080);
  // The screen's limit applies first and the minimum after it: 3000 by 2000 on a 500 by 400 screen
  // ends at 640 by 480. A side that is not finite takes its default, and a screen bound that is
  // zero or not finite sets no limit.
  const std::vector<std::tuple<QSizeF, QSizeF, QSizeF>> cases{
      {{1280, 720}, hd, {1280, 720}},
      {{3000, 2000}, hd, {1920, 1080}},
      {{500, 300}, hd, {640, 480}},
      {{3000, 2000}, {0, 0}, {3000, 2000}},          // a screen without bounds
      {{3000, 2000}, {500, 400}, {640, 480}},        // a screen smaller than the minimum
      {{nan, 900}, hd, {1280, 900}},                 // a non-finite width takes the default
      {{inf, 900}, {inf, nan}, {1280, 900}},
  };
  for (const auto& [remembered, screen, expected] : cases)
    EXPECT_EQ(clampWindowSize(remembered, screen), expected) << remembered.width() << "x" << remembered.height();
}

TEST(WindowSize, StoredFormIsTheShortestRoundTrip) {
  // Whole numbers keep their ".0", so 1280 is stored as "1280.0".
  EXPECT_EQ(formatWindowSize({1280, 720}), QStringLiteral("1280.0;720.0"));
  EXPECT_EQ(formatWindowSize({1280.5, 16000}), QStringLiteral("1280.5;16000.0"));
  // The sum is not exactly 0.3 in binary, and it takes all these digits to name that double and no
  // other. Rounding to fewer would not read back the same.
  EXPECT_EQ(kiv::messenger::shortestDecimal(0.1 + 0.2), QStringLiteral("0.30000000000000004"));
  EXPECT_EQ(kiv::messenger::shortestDecimal(1.15), QStringLiteral("1.15"));
  EXPECT_EQ(kiv::messenger::shortestDecimal(1.0), QStringLiteral("1.0"));
  // Reading the text back must give the identical double, from very small to very large values.
  for (double v : {1280.25, 0.1, 1e-7, 123456789.125, 1e300})
    EXPECT_EQ(kiv::messenger::shortestDecimal(v).toDouble(), v) << v;
}

struct SaverFixture {
  SaverFixture() {
    // Runs with an empty store, so no size is restored but watching has begun. The calls from this
    // start are cleared below, and tests see only their own.
    capture(saver.restoreAndWatch());
    drain();
    rec.calls.clear();
  }
  // Tells "nothing stored" from a stored text, which is how the tests notice that no save has
  // happened.
  std::optional<QString> stored() const {
    auto it = store->values.constFind(QString::fromUtf16(kWindowSizeKey));
    return it == store->values.constEnd() ? std::nullopt : std::optional<QString>(*it);
  }
  Recorder rec;
  FakeWindow window{&rec};
  std::shared_ptr<kiv::messenger::MemoryKeyValueStore> store =
      std::make_shared<kiv::messenger::MemoryKeyValueStore>();
  kiv::async::VirtualScheduler scheduler;
  WindowSizeController sizes{store};
  // Comes after the window, the sizes and the scheduler, because it is built from them.
  WindowSizeSaver saver{window, sizes, scheduler};
};

TEST(WindowSizeSaver, RestoresOnceAndSavesOnly500msAfterTheLastResize) {
  {
    // Nothing stored: the window keeps its size; a stored size is clamped to the screen.
    SaverFixture f;
    EXPECT_EQ(f.window.current, QSizeF(1280, 720));
    EXPECT_EQ(f.window.minimum, QSizeF(640, 480));
  }
  // Built by hand because SaverFixture restores in its constructor, too early for a test to store
  // a size first.
  Recorder rec;
  FakeWindow window{&rec};
  auto store = std::make_shared<kiv::messenger::MemoryKeyValueStore>();
  store->values[QString::fromUtf16(kWindowSizeKey)] = QStringLiteral("3000.0;2000.0");
  kiv::async::VirtualScheduler scheduler;
  WindowSizeController sizes{store};
  WindowSizeSaver saver{window, sizes, scheduler};
  capture(saver.restoreAndWatch());
  // The second call comes before drain has run, so the two may overlap; the single setSize counted
  // below shows that only one restored.
  capture(saver.restoreAndWatch());
  drain();
  EXPECT_EQ(window.current, QSizeF(1920, 1080));
  EXPECT_EQ(std::count(rec.calls.begin(), rec.calls.end(), QStringLiteral("window.setSize")), 1);

  SaverFixture f;
  // Resizes arrive every 100 ms, so each one falls inside the 500 ms wait of the one before and
  // starts it again. Two seconds pass without a save.
  for (int i = 0; i < 20; ++i) {
    f.window.current = QSizeF(900 + i, 700);
    f.window.raise(QStringLiteral("resize"));
    f.scheduler.advance(100ms);
    drain();
  }
  EXPECT_FALSE(f.stored());
  // The last resize is already 100 ms old, so this reaches 499 ms; the single millisecond further
  // down completes the wait. The saved width is that of the last round, 900 + 19 = 919.
  f.scheduler.advance(399ms);
  drain();
  EXPECT_FALSE(f.stored());
  f.scheduler.advance(1ms);
  drain();
  EXPECT_EQ(f.stored(), QStringLiteral("919.0;700.0"));
  // The same size is not written again.
  f.store->values.clear();
  // The store was emptied, so a second write would show. The saver compares with the size it saved
  // last, not with what the store holds.
  f.window.raise(QStringLiteral("resize"));
  f.scheduler.advance(500ms);
  drain();
  EXPECT_FALSE(f.stored());
}

TEST(WindowSizeSaver, NothingSavedWhileMaximisedMinimisedHiddenOrFailing) {
  struct Case {
    const char* name;
    std::function<void(FakeWindow&, Recorder&)> set;
  };
  for (const Case& c : {Case{"maximised", [](FakeWindow& w, Recorder&) { w.maximized = true; }},
                        Case{"minimised", [](FakeWindow& w, Recorder&) { w.minimized = true; }},
                        Case{"hidden", [](FakeWindow& w, Recorder&) { w.visible = false; }},
                        Case{"query fails", [](FakeWindow&, Recorder& r) { r.failing.insert("window.visible"_q); }}}) {
    SaverFixture f;
    c.set(f.window, f.rec);
    // Differs from the starting 1280 by 720, so a missing save cannot be put down to an unchanged
    // size.
    f.window.current = QSizeF(1000, 800);
    f.window.raise(QStringLiteral("resize"));
    // Twice the saver's delay, so a save that was going to happen would have happened by now.
    f.scheduler.advance(1s);
    drain();
    EXPECT_FALSE(f.stored()) << c.name;
  }
  // A failing window service leaves the start-up step silent.
  Recorder rec;
  // Refuses a call made while restoring. The task must still finish without an error, and the
  // saver must not claim to be watching.
  rec.failing.insert(QStringLiteral("window.setMinimumSize"));
  FakeWindow window{&rec};
  auto store = std::make_shared<kiv::messenger::MemoryKeyValueStore>();
  kiv::async::VirtualScheduler scheduler;
  WindowSizeController sizes{store};
  WindowSizeSaver saver{window, sizes, scheduler};
  auto outcome = capture(saver.restoreAndWatch());
  drain();
  EXPECT_TRUE(outcome->done);
  EXPECT_FALSE(outcome->error);
  EXPECT_FALSE(saver.watching());
}

// ---- start with the system

class XdgHome {
 public:
  // Points the configuration folder at an empty temporary one, so the user's own autostart entries
  // are neither read nor changed.
  XdgHome() {
    if (const char* old = std::getenv("XDG_CONFIG_HOME")) saved_ = old;
    qputenv("XDG_CONFIG_HOME", dir.path().toUtf8());
  }
  // The variable is put back before the members go, and so before dir deletes its folder.
  ~XdgHome() {
    if (saved_) qputenv("XDG_CONFIG_HOME", saved_->c_str());
    else qunsetenv("XDG_CONFIG_HOME");
  }
  // Spelled out here instead of asked of the service, so that it checks the place and name the
  // service chooses.
  QString entry() const { return dir.path() + QStringLiteral("/autostart/quorvale.desktop"); }
  QTemporaryDir dir;

 private:
  std::optional<std::string> saved_;
};

// Runs a task to its end and gives its value, or throws what the task threw, so that a failure
// surfaces in the test. It suits only tasks that one drain can finish; one waiting on a gate goes
// through capture instead.
template <class T>
T await(QCoro::Task<T> task) {
  auto outcome = capture(std::move(task));
  drain();
  EXPECT_TRUE(outcome->done);
  if (outcome->error) std::rethrow_exception(outcome->error);
  // For a void task there is no value to take, and the branch is not compiled.
  if constexpr (!std::is_void_v<T>) return *outcome->value;
}

// A file that cannot be opened reads as empty text, so callers see a mismatch in their comparison
// instead of an error.
QString readAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

TEST(XdgAutostart, AnAwkwardPathRoundTripsAndIsQuoted) {
  XdgHome home;
  // Has the characters that mean something in an Exec line: blank, percent, double quote, dollar,
  // backtick and backslash.
  const QString exe = QStringLiteral("/opt/My Apps/100% \"real\" $HOME `x` \\bin/quorvale");
  XdgAutostartService service;
  await(service.setup(QStringLiteral("QUORvale"), exe));
  EXPECT_FALSE(await(service.isEnabled()));
  EXPECT_TRUE(await(service.enable()));
  EXPECT_EQ(service.entryPath(), home.entry());
  const QString text = readAll(home.entry());
  EXPECT_TRUE(text.startsWith(QStringLiteral("[Desktop Entry]\nType=Application\nName=QUORvale\n"))) << text.toStdString();
  // Two layers of escaping are at work. Quoting turns " into \" and the entry file's string rules
  // double that backslash, giving \\"; one backslash therefore ends as four. The percent sign is
  // doubled because a single one starts a field code.
  EXPECT_TRUE(text.contains(
      QStringLiteral("Exec=env \"/opt/My Apps/100%% \\\\\"real\\\\\" \\\\$HOME \\\\`x\\\\` \\\\\\\\bin/quorvale\"\n")))
      << text.toStdString();
  // Reading must undo writing exactly, since isEnabled has to recognise the program's own path in
  // the entry.
  EXPECT_EQ(XdgAutostartService::programOfExec(XdgAutostartService::execValue(exe)), exe);
  EXPECT_TRUE(await(service.isEnabled()));
  EXPECT_TRUE(await(service.disable()));
  EXPECT_FALSE(QFile::exists(home.entry()));
  EXPECT_FALSE(await(service.isEnabled()));
}

// Loads the entry with GLib's own loader, as GNOME's session does, and starts it; gives what the
// started program wrote (its own path), or why it did not start.
QString launchWithGlib(const QString& entry, const QString& mark) {
  // Gives null when GLib does not accept the entry, for instance when it cannot find the program
  // to run.
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(QFile::encodeName(entry).constData());
  if (info == nullptr) return QStringLiteral("refused by GLib");
  GPid pid = 0;
  GError* error = nullptr;
  // GLib is told not to reap the child, so that the waitpid below can. The callback passes the
  // process id out through pid.
  const gboolean launched = g_desktop_app_info_launch_uris_as_manager(
      info, nullptr, nullptr, GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr, nullptr,
      [](GDesktopAppInfo*, GPid started, gpointer into) { *static_cast<GPid*>(into) = started; }, &pid, &error);
  g_object_unref(info);
  if (!launched) {
    const QString why = QString::fromUtf8(error ? error->message : "launch failed");
    g_clear_error(&error);
    return why;
  }
  // Waiting for the child to end guarantees that the mark is completely written before it is read.
  int status = 0;
  ::waitpid(pid, &status, 0);
  g_spawn_close_pid(pid);
  return readAll(mark);
}

TEST(XdgAutostart, GLibStartsTheEntryForAwkwardPaths) {
  // The second field says whether enable should agree to write the entry. A percent sign alone and
  // an equals sign alone both work; only the row that has the two together is refused.
  const struct {
    const char* folder;
    bool written;
  } cases[] = {
      {"My Apps", true},     {"say \"hi\"", true},  {"$HOME", true},      {"`id`", true},
      {"back\\slash", true}, {"100%", true},        {"%u and %%", true},  {"a;b", true},
      {"Программы", true},   {"it's", true},        {"a=b", true},        {"50%=half", false},
  };
  for (const auto& c : cases) {
    XdgHome home;
    const QString folder = home.dir.path() + QStringLiteral("/apps/") + QString::fromUtf8(c.folder);
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString exe = folder + QStringLiteral("/quorvale");
    const QString mark = home.dir.path() + QStringLiteral("/started");
    QFile script(exe);
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    // The script writes the path it was started by into the file named by the variable, so the
    // comparison shows any character lost on the way through the entry.
    script.write("#!/bin/sh\nprintf '%s' \"$0\" > \"$QV_AUTOSTART_MARK\"\n");
    script.close();
    script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // Passed on through the environment that the started program inherits.
    qputenv("QV_AUTOSTART_MARK", QFile::encodeName(mark));
    XdgAutostartService service;
    await(service.setup(QStringLiteral("QUORvale"), exe));
    EXPECT_EQ(await(service.enable()), c.written) << c.folder;
    // A refused enable must also read back as off, not merely return false.
    EXPECT_EQ(await(service.isEnabled()), c.written) << c.folder;
    if (c.written) {
      EXPECT_EQ(launchWithGlib(home.entry(), mark).toStdString(), exe.toStdString()) << c.folder;
    }
  }
  qunsetenv("QV_AUTOSTART_MARK");
}

TEST(XdgAutostart, SwitchedOffOrForeignEntriesReadAsOff) {
  const QString exe = QStringLiteral("/usr/bin/quorvale");
  // The second field is what isEnabled should say. The path counts with or without quotes, either
  // of the two switches turns the entry off, and a different program or no Exec at all reads as
  // not ours.
  const std::vector<std::pair<const char*, bool>> cases{
      {"Exec=/usr/bin/quorvale\n", true},
      {"Exec=\"/usr/bin/quorvale\"\nHidden=false\n", true},
      {"Exec=/usr/bin/quorvale\nHidden=true\n", false},
      {"Exec=/usr/bin/quorvale\nX-GNOME-Autostart-enabled=false\n", false},
      {"Exec=/old/place/quorvale\n", false},
      {"Name=QUORvale\n", false},
  };
  for (const auto& [body, enabled] : cases) {
    XdgHome home;
    QDir().mkpath(home.dir.path() + QStringLiteral("/autostart"));
    QFile f(home.entry());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray("[Desktop Entry]\nType=Application\n") + body);
    f.close();
    XdgAutostartService service;
    await(service.setup(QStringLiteral("QUORvale"), exe));
    EXPECT_EQ(await(service.isEnabled()), enabled) << body;
    // Disabling never removes another installation's entry.
    EXPECT_TRUE(await(service.disable()));
    // The file stays when its Exec names another program or is missing. An entry for this program
    // is removed even if it was already switched off.
    EXPECT_EQ(QFile::exists(home.entry()), QString::fromLatin1(body).contains(QLatin1String("/old/")) ||
                                               !QString::fromLatin1(body).contains(QLatin1String("Exec")))
        << body;
  }
}

TEST(XdgAutostart, AnUnwritableFolderRefuses) {
  XdgHome home;
  // A file where the folder should be: refused whoever runs the test.
  QFile blocker(home.dir.path() + QStringLiteral("/autostart"));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  XdgAutostartService service;
  await(service.setup(QStringLiteral("QUORvale"), QStringLiteral("/usr/bin/quorvale")));
  // The refusal is an ordinary false; await would rethrow an exception and fail the test.
  EXPECT_FALSE(await(service.enable()));
  EXPECT_FALSE(await(service.isEnabled()));
}

// A service whose answers the test sets, and whose enable can be held open.
struct FakeAutostart final : AutostartService {
  Recorder* r;
  explicit FakeAutostart(Recorder* rec) : r(rec) {}
  // What the system holds. Tests change it directly to play a change made outside the program.
  bool registered = false;
  // Makes enable and disable answer false and leave registered alone, which is different from
  // throwing through the recorder.
  bool refuse = false;
  std::optional<kiv::async::Completion<>> hold;
  QCoro::Task<> setup(QString, QString path) override {
    // The path is part of the recorded name, so tests can check it and can also refuse exactly
    // this set-up.
    r->call("setup:"_q + path);
    co_return;
  }
  QCoro::Task<bool> enable() override {
    r->call("enable");
    if (hold) {
      // A local copy lives in the coroutine, so the wait does not depend on hold still being set
      // when it resumes.
      auto gate = *hold;
      co_await gate;
    }
    if (!refuse) registered = true;
    co_return !refuse;
  }
  QCoro::Task<bool> disable() override {
    r->call("disable");
    if (!refuse) registered = false;
    co_return !refuse;
  }
  QCoro::Task<bool> isEnabled() override {
    r->call("isEnabled");
    co_return registered;
  }
};

TEST(LaunchAtStartupController, HydrateAndChangesSetUpFirst) {
  Recorder rec;
  auto service = std::make_shared<FakeAutostart>(&rec);
  // Starts registered, so hydrating has to turn the controller on and send one change.
  service->registered = true;
  LaunchAtStartupController c(service, [](AutostartService& s) { return s.setup("QUORvale"_q, "/usr/bin/quorvale"_q); });
  int told = 0;
  QObject::connect(&c, &LaunchAtStartupController::changed, [&] { ++told; });
  await(c.hydrate());
  EXPECT_TRUE(c.enabled());
  EXPECT_EQ(told, 1);
  EXPECT_TRUE(await(c.setEnabled(false)));
  EXPECT_FALSE(c.enabled());
  // The set-up runs before each operation, not once, and a change ends by asking the service again
  // instead of trusting its own request.
  EXPECT_EQ(rec.calls, (strs({"setup:/usr/bin/quorvale", "isEnabled", "setup:/usr/bin/quorvale",
                                            "disable", "isEnabled"})));
  EXPECT_EQ(told, 3);  // busy, then done

  // A failed set-up reads as off.
  rec.failing.insert("setup:/usr/bin/quorvale"_q);
  // The service would answer yes, so staying off can only come from the refused set-up.
  service->registered = true;
  await(c.hydrate());
  EXPECT_FALSE(c.enabled());
}

TEST(LaunchAtStartupController, BusyGuardRefusalAndFailure) {
  Recorder rec;
  auto service = std::make_shared<FakeAutostart>(&rec);
  LaunchAtStartupController c(service, [](AutostartService& s) { return s.setup("QUORvale"_q, "/x"_q); });
  service->hold.emplace();
  // Started with capture because it cannot finish yet; drain takes it as far as the gate and
  // leaves the controller busy.
  auto first = capture(c.setEnabled(true));
  drain();
  EXPECT_TRUE(c.busy());
  EXPECT_FALSE(await(c.setEnabled(false)));  // refused at once, nothing asked of the service
  EXPECT_EQ(std::count(rec.calls.begin(), rec.calls.end(), QStringLiteral("disable")), 0);
  // Opens the gate; the drain after it lets the first change run to its end.
  service->hold->complete();
  drain();
  EXPECT_TRUE(first->done);
  EXPECT_TRUE(*first->value);
  EXPECT_TRUE(c.enabled());
  EXPECT_FALSE(c.busy());
  service->hold.reset();

  struct Case {
    const char* name;
    bool refuse;
    const char* failing;
    bool result;
    bool enabledAfter;
  };
  // All three give false, but the state differs. After a refusal it is read again and follows the
  // service; when enable or the second reading throws, the value from before the call stays.
  for (const Case& k : {Case{"refused: state re-read", true, nullptr, false, false},
                        Case{"throws: state kept", false, "enable", false, true},
                        Case{"re-read throws: state kept", false, "isEnabled", false, true}}) {
    Recorder r;
    auto s = std::make_shared<FakeAutostart>(&r);
    LaunchAtStartupController controller(s, [](AutostartService& a) { return a.setup("QUORvale"_q, "/x"_q); });
    s->registered = true;
    await(controller.hydrate());
    ASSERT_TRUE(controller.enabled());
    // The controller still believes it is on while the service says off, so a state that was read
    // again can be told from one that was kept.
    s->registered = false;  // meanwhile removed behind our back
    s->refuse = k.refuse;
    if (k.failing) r.failing.insert(QString::fromLatin1(k.failing));
    EXPECT_EQ(await(controller.setEnabled(true)), k.result) << k.name;
    EXPECT_EQ(controller.enabled(), k.enabledAfter) << k.name;
    // Each of these ways out must release the guard, or no later change would be accepted.
    EXPECT_FALSE(controller.busy()) << k.name;
  }
}

}  // namespace
}  // namespace quorvale
