// The Linux host against a fake notification service on a private session bus: pop-ups go
// out as Notify calls with escaped text, a click comes back as the tap, a room's pop-ups are
// closed.
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QProcess>

#include "async/loop.h"
#include "async/testing.h"
#include "desktop/desktop_popup.h"
#include "desktop/platform_popup_host.h"
#include "desktop/popup_channel.h"

namespace quorvale {
namespace {

using kiv::async::testing::capture;
using kiv::async::testing::runUntil;

// Plays a desktop notification service on a private bus and checks the pop-up host against it in
// both directions. A pop-up passes through the in-process channel to the host and over D-Bus to
// the service, which answers with an id; later clicks and closes refer to that id. Calls and
// signals cross the bus asynchronously, so the test turns the event loop and drains queued work
// before it compares what the service recorded or which taps ran.
constexpr char kPath[] = "/org/freedesktop/Notifications";
constexpr char kInterface[] = "org.freedesktop.Notifications";

// Answers Notify with ascending ids and records what it was asked.
class FakeNotificationService final : public QDBusVirtualObject {
 public:
  explicit FakeNotificationService(QDBusConnection bus) : bus_(std::move(bus)) {}
  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    const auto args = message.arguments();
    if (message.member() == QStringLiteral("Notify")) {
      // Notify carries the title as argument 3 and the body as argument 4, counted from 0.
      notified.push_back({args.value(3).toString(), args.value(4).toString()});
      // The size after the push is the id, so ids start at 1 and the pop-up with id 2 is
      // notified[1].
      connection.send(message.createReply(QVariant::fromValue(uint(notified.size()))));
      return true;
    }
    if (message.member() == QStringLiteral("CloseNotification")) {
      closed.push_back(args.value(0).toUInt());
      connection.send(message.createReply());
      return true;
    }
    return false;
  }
  void click(uint id) {
    auto signal = QDBusMessage::createSignal(QLatin1String(kPath), QLatin1String(kInterface),
                                             QStringLiteral("ActionInvoked"));
    signal << id << QStringLiteral("default");
    bus_.send(signal);
  }
  std::vector<std::pair<QString, QString>> notified;
  std::vector<uint> closed;

 private:
  QDBusConnection bus_;
};

TEST(DbusPopupHost, NotifiesClicksAndClosesRooms) {
  QProcess daemon;
  // With --nofork the daemon stays this process's child, so kill at the end reaches it; its
  // address is read from standard output.
  daemon.start(QStringLiteral("dbus-daemon"),
               {QStringLiteral("--session"), QStringLiteral("--nofork"),
                QStringLiteral("--print-address")});
  if (!daemon.waitForStarted(5000) || !daemon.waitForReadyRead(5000))
    GTEST_SKIP() << "no dbus-daemon";
  const QString address = QString::fromUtf8(daemon.readLine()).trimmed();
  // The host takes the session bus: this private one.
  qputenv("DBUS_SESSION_BUS_ADDRESS", address.toUtf8());
  // Qt opens the session bus once per process and keeps it, so the address has to be set before
  // this first use.
  ASSERT_TRUE(QDBusConnection::sessionBus().isConnected());

  QDBusConnection serviceBus = QDBusConnection::connectToBus(address, QStringLiteral("fake-service"));
  ASSERT_TRUE(serviceBus.isConnected());
  FakeNotificationService service(serviceBus);
  // The object is in place before the name is claimed, so a call sent to the name finds it.
  ASSERT_TRUE(serviceBus.registerVirtualObject(QLatin1String(kPath), &service));
  ASSERT_TRUE(serviceBus.registerService(QLatin1String(kInterface)));

  auto channel = std::make_shared<InProcessPopupChannel>();
  {
    auto host = createPlatformPopupHost(channel, std::make_shared<NotificationSound>());
    DesktopPopup popup(channel);
    std::vector<int> taps;
    // Rooms 5, 6 and 5 get ids 1, 2 and 3 in the order they are shown; the clicks and closes below
    // rely on it.
    capture(popup.show(QStringLiteral("Team"), QStringLiteral("<b>hi</b> & bye"), 5,
                       [&] { taps.push_back(1); }));
    capture(popup.show(QStringLiteral("Other"), QStringLiteral("x"), 6, [&] { taps.push_back(2); }));
    capture(popup.show(QStringLiteral("Team"), QStringLiteral("y"), 5, [&] { taps.push_back(3); }));
    ASSERT_TRUE(runUntil([&] { kiv::async::drain(); return service.notified.size() == 3; }));
    EXPECT_EQ(service.notified[0].first, QStringLiteral("Team"));
    EXPECT_EQ(service.notified[0].second, QStringLiteral("&lt;b&gt;hi&lt;/b&gt; &amp; bye"));
    // The server ids come back asynchronously; give them a moment to be recorded.
    runUntil([] { return false; }, std::chrono::milliseconds(200));

    service.click(2);
    ASSERT_TRUE(runUntil([&] { kiv::async::drain(); return !taps.empty(); }));
    EXPECT_EQ(taps, std::vector<int>{2});

    capture(popup.closeByRoom(5));
    ASSERT_TRUE(runUntil([&] { kiv::async::drain(); return service.closed.size() == 2; }));
    EXPECT_EQ(service.closed, (std::vector<uint>{1, 3}));
    service.click(1);  // already closed: nothing runs
    // An absent tap cannot be waited for, so this just lets 200 ms pass: the predicate never
    // holds.
    runUntil([] { return false; }, std::chrono::milliseconds(200));
    kiv::async::drain();
    EXPECT_EQ(taps, std::vector<int>{2});
  }
  // The host ended with the block above, while its bus and service were still up.
  serviceBus.unregisterService(QLatin1String(kInterface));
  QDBusConnection::disconnectFromBus(QStringLiteral("fake-service"));
  daemon.kill();
  daemon.waitForFinished(5000);
}

}  // namespace
}  // namespace quorvale
