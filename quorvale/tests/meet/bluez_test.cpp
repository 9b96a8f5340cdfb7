// The BlueZ backend against python-dbusmock's bluez5 template, on a bus of the test's own that
// the mock takes for the system bus; the advertising manager is added to the mocked adapter.
// What no machine here has: a radio. Whether a real adapter accepts the filter and the
// advertisement, and what it reports, is checked only against the mock.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include "async/loop.h"
#include "async/testing.h"
#include "meet/ble_proximity.h"
#include "platform/bluez_ble.h"

namespace quorvale {
namespace {

using namespace std::chrono_literals;
using namespace Qt::StringLiterals;
using kiv::async::testing::capture;
using kiv::async::testing::runUntil;

// Both the mock and the helper script run under this interpreter, so it has to be the one that can
// import dbusmock and dbus.
const QString kPython = u"/usr/bin/python3"_s;

// Talks to the mock as a second client: property updates with D-Bus's exact types, and the
// registered advertisement read back from whoever registered it.
constexpr const char* kHelper = R"PY(
import dbus, json, sys
bus = dbus.bus.BusConnection(sys.argv[1])
cmd = sys.argv[2]
if cmd == 'report':
    dev = bus.get_object('org.bluez', sys.argv[3])
    data = dbus.Array([dbus.Byte(b) for b in bytes.fromhex(sys.argv[4])], signature='y', variant_level=1)
    props = {'RSSI': dbus.Int16(int(sys.argv[5])),
             'UUIDs': dbus.Array(sys.argv[6].split(',') if sys.argv[6] else [], signature='s')}
    dev.UpdateProperties('org.bluez.Device1', props, dbus_interface='org.freedesktop.DBus.Mock')
    # The mock's update takes no dictionaries; a set of the one property announces it alike.
    dev.Set('org.bluez.Device1', 'ManufacturerData',
            dbus.Dictionary({dbus.UInt16(0xFFFF): data}, signature='qv', variant_level=1),
            dbus_interface='org.freedesktop.DBus.Properties')
elif cmd == 'stale':
    # Data announced for a path whose device BlueZ has dropped: an object of another interface
    # stands in at the path only to send the signal.
    root = bus.get_object('org.bluez', '/org/bluez')
    root.AddObject(sys.argv[3], 'org.bluez.Stale', {}, [], dbus_interface='org.freedesktop.DBus.Mock')
    stale = bus.get_object('org.bluez', sys.argv[3])
    data = dbus.Array([dbus.Byte(b) for b in bytes.fromhex(sys.argv[4])], signature='y', variant_level=1)
    changed = dbus.Dictionary({'ManufacturerData': dbus.Dictionary({dbus.UInt16(0xFFFF): data}, signature='qv',
                                                                  variant_level=1)}, signature='sv')
    stale.EmitSignal('org.freedesktop.DBus.Properties', 'PropertiesChanged', 'sa{sv}as',
                     ['org.bluez.Device1', changed, dbus.Array([], signature='s')],
                     dbus_interface='org.freedesktop.DBus.Mock')
elif cmd == 'advert':
    adapter = bus.get_object('org.bluez', '/org/bluez/hci0')
    calls = adapter.GetMethodCalls('RegisterAdvertisement', dbus_interface='org.freedesktop.DBus.Mock')
    gone = adapter.GetMethodCalls('UnregisterAdvertisement', dbus_interface='org.freedesktop.DBus.Mock')
    out = {'registered': len(calls), 'unregistered': [str(c[1][0]) for c in gone],
           'calls': [str(c[1][0]) for c in calls]}
    if calls and len(gone) < len(calls):
        path = str(calls[-1][1][0])
        ad = bus.get_object(sys.argv[3], path)
        props = ad.GetAll('org.bluez.LEAdvertisement1', dbus_interface='org.freedesktop.DBus.Properties')
        out['path'] = path
        out['Type'] = str(props['Type'])
        out['ServiceUUIDs'] = [str(u) for u in props['ServiceUUIDs']]
        out['ManufacturerData'] = {str(int(k)): bytes(v).hex() for k, v in props['ManufacturerData'].items()}
        out['Includes'] = [str(i) for i in props.get('Includes', [])]
        out['names'] = sorted(str(k) for k in props.keys())
    print(json.dumps(out))
elif cmd == 'filter':
    adapter = bus.get_object('org.bluez', '/org/bluez/hci0')
    p = adapter.GetAll('org.bluez.Adapter1', dbus_interface='org.freedesktop.DBus.Properties')
    f = p.get('DiscoveryFilter', {})
    print(json.dumps({'Discovering': bool(p['Discovering']),
                      'Transport': str(f.get('Transport', '')),
                      'UUIDs': [str(u) for u in f.get('UUIDs', [])],
                      'DuplicateData': bool(f.get('DuplicateData', False))}))
)PY";

bool haveTools() { return QFile::exists(kPython) && QFile::exists(u"/usr/bin/dbus-daemon"_s); }

// Gives each test its own bus daemon and its own mock process, so adapters and devices added in
// one test do not reach the next. Two clients drive the mock: the connection in bus, which the
// backend under test shares with call(), and the helper script, which connects anew for each
// command.
class BluezMock : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip leaves SetUp here, and gtest still runs TearDown, which therefore has to cope with
    // a null bus and processes that were not started.
    if (!haveTools()) GTEST_SKIP() << "dbus-daemon or python3-dbusmock missing";
    ASSERT_TRUE(dir.isValid());
    helper = dir.filePath(u"bluez_helper.py"_s);
    QFile f(helper);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(kHelper);
    f.close();
    // Without --nofork the daemon would detach from this QProcess and TearDown could not end it.
    // The address goes to standard output, where the next lines read it.
    daemon.start(u"/usr/bin/dbus-daemon"_s, {u"--session"_s, u"--nofork"_s, u"--print-address=1"_s});
    ASSERT_TRUE(daemon.waitForStarted(5000));
    ASSERT_TRUE(runUntil([&] { return daemon.canReadLine(); }));
    // readLine keeps the newline, which must not end up in the address.
    address = QString::fromUtf8(daemon.readLine()).trimmed();
    auto env = QProcessEnvironment::systemEnvironment();
    // The mock is started with --system, and this variable is what makes its system bus the
    // private daemon. It is set for the child process alone.
    env.insert(u"DBUS_SYSTEM_BUS_ADDRESS"_s, address);
    mock.setProcessEnvironment(env);
    mock.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    mock.start(kPython, {u"-m"_s, u"dbusmock"_s, u"--system"_s, u"--template"_s, u"bluez5"_s});
    ASSERT_TRUE(mock.waitForStarted(5000));
    bus = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(address, u"bluez-test"_s));
    ASSERT_TRUE(bus->isConnected());
    // A started process has not yet claimed its bus name. Calls sent before org.bluez is
    // registered would find nobody to answer them.
    ASSERT_TRUE(runUntil([&] { return bus->interface()->isServiceRegistered(u"org.bluez"_s).value(); }));
  }
  void TearDown() override {
    // The connection closes once the last reference is gone, so the fixture's own goes first. The
    // name has to be freed as well: connectToBus returns an existing connection of the same name,
    // and the next test would get one to a daemon that has ended.
    bus.reset();
    QDBusConnection::disconnectFromBus(u"bluez-test"_s);
    // The mock is a client of the daemon, so it is ended first. The second wait reaps a killed
    // process, since a QProcess should not be destroyed while running.
    for (QProcess* p : {&mock, &daemon}) {
      if (p->state() != QProcess::NotRunning) {
        p->terminate();
        if (!p->waitForFinished(3000)) p->kill();
        p->waitForFinished(3000);
      }
    }
  }

  // Blocks for up to 10 s without running the event loop. A failure comes back as an error message
  // and not as an exception, so callers compare the reply's type.
  QDBusMessage call(const QString& path, const QString& iface, const QString& method, const QVariantList& args) {
    auto m = QDBusMessage::createMethodCall(u"org.bluez"_s, path, iface, method);
    m.setArguments(args);
    return bus->call(m, QDBus::Block, 10000);
  }
  // Adds hci0 and then puts the advertising manager's two methods on it. They are given an empty
  // return signature and an empty body, so they accept the call and do nothing; the mock's call
  // log is what the helper's advert command reads later.
  void addAdapter() {
    const auto r = call(u"/org/bluez"_s, u"org.bluez.Mock"_s, u"AddAdapter"_s, {u"hci0"_s, u"test"_s});
    ASSERT_EQ(r.type(), QDBusMessage::ReplyMessage) << r.errorMessage().toStdString();
    for (const auto& [name, sig] : {std::pair{u"RegisterAdvertisement"_s, u"oa{sv}"_s},
                                    std::pair{u"UnregisterAdvertisement"_s, u"o"_s}}) {
      const auto added = call(u"/org/bluez/hci0"_s, u"org.freedesktop.DBus.Mock"_s, u"AddMethod"_s,
                              {u"org.bluez.LEAdvertisingManager1"_s, name, sig, QString(), QString()});
      ASSERT_EQ(added.type(), QDBusMessage::ReplyMessage) << added.errorMessage().toStdString();
    }
  }
  // Returns the object path of the new device, which the helper commands take as their target. The
  // parameter is the device's address and hides the member of that name, which is the bus address.
  QString addDevice(const QString& address) {
    const auto r = call(u"/org/bluez"_s, u"org.bluez.Mock"_s, u"AddDevice"_s, {u"hci0"_s, address, u"peer"_s});
    return r.arguments().value(0).toString();
  }
  // Runs the helper while this process keeps answering the bus.
  QByteArray helperRun(const QStringList& args) {
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // The script sees the bus address as argv[1], the command as argv[2] and the command's own
    // arguments from argv[3] on.
    p.start(kPython, QStringList{helper, address} + args);
    if (!p.waitForStarted(5000)) return {};
    // A plain waitForFinished would stall the advert command: the script calls GetAll on an object
    // that this process exports, and the answer needs the event loop.
    runUntil([&] { return p.state() == QProcess::NotRunning; }, 20s);
    return p.readAllStandardOutput();
  }
  // Output that is not a JSON object gives an empty one, whose keys read as false, 0 or an empty
  // string.
  QJsonObject helperJson(const QStringList& args) { return QJsonDocument::fromJson(helperRun(args)).object(); }
  // Lets a plain test body wait for a coroutine. An exception from the task is thrown again here,
  // so it fails the test with its own message.
  template <class T>
  T finish(QCoro::Task<T> task) {
    auto out = capture(std::move(task));
    runUntil([&] { return out->done; }, 10s);
    EXPECT_TRUE(out->done);
    if (out->error) std::rethrow_exception(out->error);
    if constexpr (std::is_void_v<T>) {
      return;
    } else {
      // After a timeout there is no value. The failed check above has been recorded by then, and a
      // default T lets the test run on.
      return out->value.value_or(T{});
    }
  }

  QTemporaryDir dir;
  QString helper;
  QProcess daemon;
  QProcess mock;
  QString address;
  std::unique_ptr<QDBusConnection> bus;
};

TEST_F(BluezMock, ScansWithTheFilterAndReportsOnlyChangesAfterTheStart) {
  EXPECT_FALSE(finish(makeBluezBle(*bus).first->isSupported())) << "no adapter yet";
  addAdapter();
  auto [scanner, advertiser] = makeBluezBle(*bus);
  EXPECT_TRUE(finish(scanner->isSupported()));
  std::vector<BleScanResult> seen;
  scanner->setResultHandler([&](const std::vector<BleScanResult>& r) { seen.insert(seen.end(), r.begin(), r.end()); });
  // Known before the start, with data: not a report.
  const QString early = addDevice(u"11:22:33:44:55:01"_s);
  helperRun({u"report"_s, early, u"00000001"_s, u"-40"_s, kProximityServiceUuid});
  finish(scanner->startScan(kProximityServiceUuid, true));
  const auto filter = helperJson({u"filter"_s});
  EXPECT_TRUE(filter[u"Discovering"_s].toBool());
  EXPECT_EQ(filter[u"Transport"_s].toString(), u"le"_s);
  EXPECT_EQ(filter[u"UUIDs"_s].toArray(), QJsonArray{kProximityServiceUuid});
  EXPECT_TRUE(filter[u"DuplicateData"_s].toBool());
  // Delivers signals that have already arrived, so that the empty list below means more than an
  // idle event loop.
  QCoreApplication::processEvents();
  EXPECT_TRUE(seen.empty());

  const QString peer = addDevice(u"11:22:33:44:55:02"_s);  // added without data: no report
  const QString other = addDevice(u"11:22:33:44:55:03"_s);
  // Sent ahead of the peer's report, so had the backend let this other service through, it would
  // be the first entry in seen.
  helperRun({u"report"_s, other, u"00000003"_s, u"-30"_s, u"0000180f-0000-1000-8000-00805f9b34fb"_s});
  // The service in its 32-bit spelling still counts.
  helperRun({u"report"_s, peer, u"00000102"_s, u"-55"_s, u"C4A7157A"_s});
  ASSERT_TRUE(runUntil([&] { return !seen.empty(); }));
  // The helper announces signal and services in one update and the data in a second one. One
  // result with -55 shows that the data alone triggers a report and that it carries the signal
  // announced before it.
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].rssi, -55);
  EXPECT_EQ(seen[0].manufacturerData.at(0xFFFF), QByteArray::fromHex("00000102"));

  finish(scanner->stopScan());
  EXPECT_FALSE(helperJson({u"filter"_s})[u"Discovering"_s].toBool());
  helperRun({u"report"_s, peer, u"00000102"_s, u"-20"_s, kProximityServiceUuid});
  QCoreApplication::processEvents();
  EXPECT_EQ(seen.size(), 1U) << "nothing after the stop";
}

TEST_F(BluezMock, ADeviceBlueZDropsIsForgotten) {
  addAdapter();
  auto [scanner, advertiser] = makeBluezBle(*bus);
  std::vector<QByteArray> seen;
  scanner->setResultHandler([&](const std::vector<BleScanResult>& r) {
    for (const auto& one : r) seen.push_back(one.manufacturerData.at(0xFFFF));
  });
  finish(scanner->startScan(kProximityServiceUuid, true));
  const QString peer = addDevice(u"11:22:33:44:55:04"_s);
  helperRun({u"report"_s, peer, u"00000104"_s, u"-50"_s, kProximityServiceUuid});
  // The backend must have accepted the device once, or there would be no remembered service list
  // for the removal to clear.
  ASSERT_TRUE(runUntil([&] { return !seen.empty(); }));

  // Removed, the device's old service list no longer vouches for data announced at its path.
  const auto removed =
      call(u"/org/bluez/hci0"_s, u"org.bluez.Adapter1"_s, u"RemoveDevice"_s, {QVariant::fromValue(QDBusObjectPath(peer))});
  ASSERT_EQ(removed.type(), QDBusMessage::ReplyMessage) << removed.errorMessage().toStdString();
  // The signal names no services, so 00000105 could pass the filter only on what was remembered
  // for this path.
  helperRun({u"stale"_s, peer, u"00000105"_s});
  // A later report of another device: the bus keeps one sender's signals in order.
  const QString fence = addDevice(u"11:22:33:44:55:05"_s);
  helperRun({u"report"_s, fence, u"00000106"_s, u"-60"_s, kProximityServiceUuid});
  ASSERT_TRUE(runUntil([&] { return seen.back() == QByteArray::fromHex("00000106"); }));
  EXPECT_EQ(seen, (std::vector<QByteArray>{QByteArray::fromHex("00000104"), QByteArray::fromHex("00000106")}));
  finish(scanner->stopScan());
}

TEST_F(BluezMock, TheAdvertisementIsExportedRegisteredAndWithdrawn) {
  addAdapter();
  auto [scanner, advertiser] = makeBluezBle(*bus);
  EXPECT_TRUE(finish(advertiser->isSupported()));
  finish(advertiser->startAdvertising(kProximityServiceUuid, 0xFFFF, QByteArray::fromHex("0000002a")));
  // The helper asks for the advertisement at this connection's unique bus name, because the
  // backend exports the object on the connection it was given.
  const auto ad = helperJson({u"advert"_s, bus->baseService()});
  EXPECT_EQ(ad[u"registered"_s].toInt(), 1);
  EXPECT_EQ(ad[u"Type"_s].toString(), u"broadcast"_s);
  EXPECT_EQ(ad[u"ServiceUUIDs"_s].toArray(), QJsonArray{kProximityServiceUuid});
  // The helper writes the company id as a decimal key and the data as hex, so 0xFFFF appears as
  // 65535.
  EXPECT_EQ(ad[u"ManufacturerData"_s].toObject(), (QJsonObject{{u"65535"_s, u"0000002a"_s}}));
  EXPECT_EQ(ad[u"Includes"_s].toArray(), QJsonArray{});
  EXPECT_FALSE(ad[u"names"_s].toArray().contains(u"LocalName"_s));
  finish(advertiser->stopAdvertising());
  // With as many withdrawals as registrations the helper skips reading the object, which may be
  // gone by now, and returns the logged paths alone.
  const auto after = helperJson({u"advert"_s, bus->baseService()});
  EXPECT_EQ(after[u"unregistered"_s].toArray(), after[u"calls"_s].toArray());
  EXPECT_EQ(after[u"unregistered"_s].toArray(), QJsonArray{ad[u"path"_s].toString()});
}

TEST_F(BluezMock, AnAdapterWithoutTheAdvertisingManagerScansOnly) {
  // Called directly and not through addAdapter, which would add the two advertising methods as
  // well.
  const auto r = call(u"/org/bluez"_s, u"org.bluez.Mock"_s, u"AddAdapter"_s, {u"hci0"_s, u"test"_s});
  ASSERT_EQ(r.type(), QDBusMessage::ReplyMessage);
  auto [scanner, advertiser] = makeBluezBle(*bus);
  // The discovery's timer runs on virtual time that this test does not advance, while the bus
  // traffic is real.
  kiv::async::VirtualScheduler clock;
  BleProximityDiscovery discovery(scanner, advertiser, clock);
  finish(discovery.start(42));
  EXPECT_FALSE(discovery.isAdvertising());
  EXPECT_TRUE(discovery.isRunning());
  EXPECT_TRUE(helperJson({u"filter"_s})[u"Discovering"_s].toBool());
  finish(discovery.stop());
}

}  // namespace
}  // namespace quorvale
