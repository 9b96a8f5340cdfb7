/*
 * Scans for and broadcasts Bluetooth LE advertisements by talking to BlueZ over D-Bus. The scanner
 * seeds a table of known devices, listens to three BlueZ signals and feeds new and changed devices
 * through changed(), which merges the properties and passes matching manufacturer data to the
 * handler. The advertiser exports an object describing the broadcast, then asks BlueZ to read it
 * from there. Both look up a powered adapter at each start and remember its path, so that the stop
 * goes to the same adapter. The calls are coroutines that may suspend, so members can change
 * across a co_await.
 */
#include "platform/bluez_ble.h"

#include <atomic>
#include <stdexcept>
#include <map>
#include <optional>

#include <QDBusAbstractAdaptor>
#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QPointer>
#include <qcoro/qcorodbuspendingcall.h>

using BluezManufacturerData = QMap<quint16, QDBusVariant>;
// The alias hides the comma in the map's type, which the macro would take for an argument
// separator. The declaration has to stand outside the namespace.
Q_DECLARE_METATYPE(BluezManufacturerData)

namespace quorvale {

namespace {

const QString kBluez = QStringLiteral("org.bluez");
const QString kAdapterIface = QStringLiteral("org.bluez.Adapter1");
const QString kDeviceIface = QStringLiteral("org.bluez.Device1");
const QString kAdvertisingManagerIface = QStringLiteral("org.bluez.LEAdvertisingManager1");
const QString kObjectManagerIface = QStringLiteral("org.freedesktop.DBus.ObjectManager");
const QString kPropertiesIface = QStringLiteral("org.freedesktop.DBus.Properties");

using Interfaces = std::map<QString, QVariantMap>;
using ManagedObjects = std::map<QString, Interfaces>;

QVariantMap readProperties(const QDBusArgument& arg) {
  QVariantMap out;
  arg >> out;
  return out;
}

Interfaces readInterfaces(const QDBusArgument& arg) {
  Interfaces out;
  arg.beginMap();
  while (!arg.atEnd()) {
    QString name;
    arg.beginMapEntry();
    arg >> name;
    out[name] = readProperties(arg);
    arg.endMapEntry();
  }
  arg.endMap();
  return out;
}

// Reads the GetManagedObjects reply, a{oa{sa{sv}}}: object path to interfaces to properties. The
// map is sorted by path, which also fixes the order in which poweredAdapter() tries adapters: hci0
// before hci1.
ManagedObjects readManagedObjects(const QDBusArgument& arg) {
  ManagedObjects out;
  arg.beginMap();
  while (!arg.atEnd()) {
    QDBusObjectPath path;
    arg.beginMapEntry();
    arg >> path;
    out[path.path()] = readInterfaces(arg);
    arg.endMapEntry();
  }
  arg.endMap();
  return out;
}

// a{qv} holding ay values; anything else reads as empty.
std::map<std::uint16_t, QByteArray> readManufacturerData(const QVariant& value) {
  std::map<std::uint16_t, QByteArray> out;
  if (!value.canConvert<QDBusArgument>()) return out;
  const auto arg = value.value<QDBusArgument>();
  if (arg.currentSignature() != QLatin1String("a{qv}")) return out;
  arg.beginMap();
  while (!arg.atEnd()) {
    quint16 company = 0;
    QDBusVariant data;
    arg.beginMapEntry();
    arg >> company >> data;
    arg.endMapEntry();
    out[company] = data.variant().toByteArray();
  }
  arg.endMap();
  return out;
}

// The UUID in its full 128-bit form, from a 16-, 32- or 128-bit spelling.
QString fullUuid(QString uuid) {
  uuid = uuid.trimmed().toLower();
  if (uuid.startsWith(QLatin1String("0x"))) uuid = uuid.mid(2);
  // The two steps chain: 0x180F has become 180f, then turns into 0000180f and
  // 0000180f-0000-1000-8000-00805f9b34fb. A 128-bit spelling passes both untouched.
  if (uuid.size() == 4) uuid = QStringLiteral("0000") + uuid;
  if (uuid.size() == 8) uuid += QStringLiteral("-0000-1000-8000-00805f9b34fb");
  return uuid;
}

// The first powered adapter's path, or none.
QCoro::Task<std::optional<QString>> poweredAdapter(QDBusConnection bus) {
  // No connection, a failed call and no adapter switched on all end as none, so isSupported()
  // answers false instead of throwing.
  if (!bus.isConnected()) co_return std::nullopt;
  auto call = bus.asyncCall(
      QDBusMessage::createMethodCall(kBluez, QStringLiteral("/"), kObjectManagerIface, QStringLiteral("GetManagedObjects")));
  const QDBusMessage reply = co_await call;
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) co_return std::nullopt;
  const auto objects = readManagedObjects(reply.arguments().first().value<QDBusArgument>());
  for (const auto& [path, interfaces] : objects) {
    const auto adapter = interfaces.find(kAdapterIface);
    if (adapter != interfaces.end() && adapter->second.value(QStringLiteral("Powered")).toBool()) co_return path;
  }
  co_return std::nullopt;
}

// Sends the call and turns an error reply into an exception with the error's name and text; a
// normal reply's values are dropped. The parameters are copies held by the coroutine, so the wait
// does not depend on the calling object.
QCoro::Task<> callOrThrow(QDBusConnection bus, QDBusMessage message) {
  auto call = bus.asyncCall(message);
  const QDBusMessage reply = co_await call;
  if (reply.type() == QDBusMessage::ErrorMessage) {
    throw std::runtime_error((reply.errorName() + QStringLiteral(": ") + reply.errorMessage()).toStdString());
  }
}

// ---- scanning

class BluezScanner final : public QObject, public BleScanner {
  Q_OBJECT
 public:
  explicit BluezScanner(QDBusConnection bus) : bus_(std::move(bus)) {}
  ~BluezScanner() override { unsubscribe(); }

  QCoro::Task<bool> isSupported() override {
    auto found = poweredAdapter(bus_);
    const auto adapter = co_await found;
    co_return adapter.has_value();
  }

  QCoro::Task<> startScan(QString serviceUuid, bool continuous) override {
    // The scanner may be destroyed while a call is pending. After each of the first two waits self
    // is checked before members are touched, and the steps after the filter call use only locals.
    QPointer<BluezScanner> self(this);
    auto bus = bus_;
    auto found = poweredAdapter(bus);
    const auto adapter = co_await found;
    if (!adapter) throw std::runtime_error("no powered Bluetooth adapter");
    if (!self) co_return;
    // changed() filters by both values, so they are set before the signals are connected.
    service_ = fullUuid(serviceUuid);
    adapter_ = *adapter;
    // Devices known before the start are remembered for their properties, not reported.
    auto listing = bus.asyncCall(QDBusMessage::createMethodCall(kBluez, QStringLiteral("/"), kObjectManagerIface,
                                                                QStringLiteral("GetManagedObjects")));
    const QDBusMessage known = co_await listing;
    if (!self) co_return;
    devices_.clear();
    if (known.type() == QDBusMessage::ReplyMessage && !known.arguments().isEmpty()) {
      for (const auto& [path, interfaces] : readManagedObjects(known.arguments().first().value<QDBusArgument>())) {
        const auto device = interfaces.find(kDeviceIface);
        if (device != interfaces.end()) devices_[path] = device->second;
      }
    }
    // Connected before discovery starts, so that the first devices found are not missed.
    subscribe();
    auto filter = QDBusMessage::createMethodCall(kBluez, *adapter, kAdapterIface, QStringLiteral("SetDiscoveryFilter"));
    QVariantMap options;
    options[QStringLiteral("Transport")] = QStringLiteral("le");
    options[QStringLiteral("UUIDs")] = QStringList{service_};
    // With true, BlueZ signals a device's data each time it is received, even when unchanged; with
    // false, repeats are held back.
    options[QStringLiteral("DuplicateData")] = continuous;
    filter << options;
    auto filtering = callOrThrow(bus, filter);
    co_await filtering;
    auto starting =
        callOrThrow(bus, QDBusMessage::createMethodCall(kBluez, *adapter, kAdapterIface, QStringLiteral("StartDiscovery")));
    co_await starting;
  }

  QCoro::Task<> stopScan() override {
    // Signals are cut first, so no result reaches the handler while BlueZ is still stopping.
    unsubscribe();
    if (adapter_.isEmpty()) co_return;
    // Emptied before the wait, so a second stopScan() in the meantime returns at once.
    const QString adapter = std::exchange(adapter_, QString());
    auto stopping =
        callOrThrow(bus_, QDBusMessage::createMethodCall(kBluez, adapter, kAdapterIface, QStringLiteral("StopDiscovery")));
    co_await stopping;
  }

  void setResultHandler(std::function<void(const std::vector<BleScanResult>&)> handler) override {
    handler_ = std::move(handler);
  }

 private Q_SLOTS:
  void onInterfacesAdded(const QDBusMessage& message) {
    const auto args = message.arguments();
    if (args.size() < 2) return;
    const QString path = args.at(0).value<QDBusObjectPath>().path();
    const auto interfaces = readInterfaces(args.at(1).value<QDBusArgument>());
    const auto device = interfaces.find(kDeviceIface);
    if (device != interfaces.end()) changed(path, device->second);
  }
  // A device BlueZ dropped is forgotten: a scan among many passers-by would keep them all.
  void onInterfacesRemoved(const QDBusMessage& message) {
    const auto args = message.arguments();
    if (args.size() < 2 || !args.at(1).toStringList().contains(kDeviceIface)) return;
    devices_.erase(args.at(0).value<QDBusObjectPath>().path());
  }
  void onPropertiesChanged(const QDBusMessage& message) {
    const auto args = message.arguments();
    // The signal comes from adapters and other objects too. Its arguments name the interface but
    // not the object, whose path is taken from the message.
    if (args.size() < 2 || args.at(0).toString() != kDeviceIface) return;
    changed(message.path(), readProperties(args.at(1).value<QDBusArgument>()));
  }

 private:
  void subscribe() {
    if (subscribed_) return;
    subscribed_ = true;
    // The empty path matches every object, since device paths are not known ahead. The slots take
    // the raw message, so the nested maps can be read by the helpers above.
    bus_.connect(kBluez, QString(), kObjectManagerIface, QStringLiteral("InterfacesAdded"), this,
                 SLOT(onInterfacesAdded(QDBusMessage)));
    bus_.connect(kBluez, QString(), kObjectManagerIface, QStringLiteral("InterfacesRemoved"), this,
                 SLOT(onInterfacesRemoved(QDBusMessage)));
    bus_.connect(kBluez, QString(), kPropertiesIface, QStringLiteral("PropertiesChanged"), this,
                 SLOT(onPropertiesChanged(QDBusMessage)));
  }
  void unsubscribe() {
    if (!subscribed_) return;
    subscribed_ = false;
    bus_.disconnect(kBluez, QString(), kObjectManagerIface, QStringLiteral("InterfacesAdded"), this,
                    SLOT(onInterfacesAdded(QDBusMessage)));
    bus_.disconnect(kBluez, QString(), kObjectManagerIface, QStringLiteral("InterfacesRemoved"), this,
                    SLOT(onInterfacesRemoved(QDBusMessage)));
    bus_.disconnect(kBluez, QString(), kPropertiesIface, QStringLiteral("PropertiesChanged"), this,
                    SLOT(onPropertiesChanged(QDBusMessage)));
  }

  // A device's change after the start: a report when it carries manufacturer data and the
  // device advertises the service.
  void changed(const QString& path, const QVariantMap& properties) {
    // The slash keeps /org/bluez/hci10/dev_X from passing as a device of /org/bluez/hci1. An empty
    // adapter_ means no scan is on.
    if (adapter_.isEmpty() || !path.startsWith(adapter_ + QLatin1Char('/'))) return;
    auto& known = devices_[path];
    // A change carries only what changed, so it is merged: the UUIDs and the RSSI used below may
    // date from an earlier signal or the listing at the start.
    for (auto it = properties.begin(); it != properties.end(); ++it) known[it.key()] = it.value();
    // Tests the change, not the merged table; otherwise a mere RSSI update would report old data
    // again.
    if (!properties.contains(QStringLiteral("ManufacturerData"))) return;
    bool hasService = false;
    for (const QString& uuid : known.value(QStringLiteral("UUIDs")).toStringList()) {
      if (fullUuid(uuid) == service_) hasService = true;
    }
    if (!hasService) return;
    BleScanResult result;
    result.manufacturerData = readManufacturerData(properties.value(QStringLiteral("ManufacturerData")));
    result.rssi = known.value(QStringLiteral("RSSI")).toInt();
    if (handler_) handler_({result});
  }

  QDBusConnection bus_;
  QString adapter_;
  QString service_;
  bool subscribed_ = false;
  std::map<QString, QVariantMap> devices_;
  std::function<void(const std::vector<BleScanResult>&)> handler_;
};

// ---- advertising

// The exported advertisement: a broadcast of the service and one manufacturer-data entry.
class BluezAdvertisement final : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.bluez.LEAdvertisement1")
  Q_PROPERTY(QString Type READ type)
  Q_PROPERTY(QStringList ServiceUUIDs READ serviceUuids)
  Q_PROPERTY(BluezManufacturerData ManufacturerData READ manufacturerData)
  Q_PROPERTY(QStringList Includes READ includes)
 public:
  // The host owns the adaptor as its QObject parent. BlueZ reads the properties over D-Bus; the
  // QByteArray in the variant travels as a byte array, with the company number as key.
  BluezAdvertisement(QObject* host, QString service, std::uint16_t company, QByteArray data)
      : QDBusAbstractAdaptor(host), service_(std::move(service)) {
    data_[company] = QDBusVariant(QVariant(data));
  }
  QString type() const { return QStringLiteral("broadcast"); }
  QStringList serviceUuids() const { return {service_}; }
  BluezManufacturerData manufacturerData() const { return data_; }
  QStringList includes() const { return {}; }

 public Q_SLOTS:
  Q_NOREPLY void Release() {}

 private:
  QString service_;
  BluezManufacturerData data_;
};

// Holds one advertisement at a time. path_ is set while an object is exported, adapter_ once BlueZ
// has accepted it; stopAdvertising() decides by these two what is left to undo.
class BluezAdvertiser final : public BleAdvertiser {
 public:
  explicit BluezAdvertiser(QDBusConnection bus) : bus_(std::move(bus)) {
    // Being static, the registration runs once per process; without it the ManufacturerData
    // property could not be sent.
    static const QMetaType registered = qDBusRegisterMetaType<BluezManufacturerData>();
    Q_UNUSED(registered);
  }
  ~BluezAdvertiser() override { unexport(); }

  QCoro::Task<bool> isSupported() override {
    auto found = poweredAdapter(bus_);
    const auto adapter = co_await found;
    co_return adapter.has_value();
  }

  QCoro::Task<> startAdvertising(QString serviceUuid, std::uint16_t companyId, QByteArray data) override {
    auto bus = bus_;
    auto found = poweredAdapter(bus);
    const auto adapter = co_await found;
    if (!adapter) throw std::runtime_error("no powered Bluetooth adapter");
    unexport();
    static std::atomic<int> next{0};
    // Each start gets a fresh path, advertisement1, then advertisement2, which lets the failure
    // branch below tell its own export from a later one.
    path_ = QStringLiteral("/org/quorvale/advertisement%1").arg(++next);
    host_ = std::make_unique<QObject>();
    new BluezAdvertisement(host_.get(), serviceUuid, companyId, data);
    // Exported before the registration, because BlueZ comes back to read the object while handling
    // it. ExportAdaptors exposes the adaptor's interface and not the host's own members.
    if (!bus.registerObject(path_, host_.get(), QDBusConnection::ExportAdaptors)) {
      unexport();
      throw std::runtime_error("the advertisement could not be exported");
    }
    auto reg = QDBusMessage::createMethodCall(kBluez, *adapter, kAdvertisingManagerIface,
                                              QStringLiteral("RegisterAdvertisement"));
    reg << QVariant::fromValue(QDBusObjectPath(path_)) << QVariantMap{};
    const QString path = path_;
    try {
      auto registering = callOrThrow(bus, reg);
      co_await registering;
    } catch (...) {
      // A stop or a newer start during the wait may have replaced path_; that newer export must
      // stay.
      if (path_ == path) unexport();
      throw;
    }
    adapter_ = *adapter;
  }

  QCoro::Task<> stopAdvertising() override {
    if (path_.isEmpty()) co_return;
    const QString path = path_;
    const QString adapter = std::exchange(adapter_, QString());
    auto bus = bus_;
    unexport();
    if (adapter.isEmpty()) co_return;
    auto unreg = QDBusMessage::createMethodCall(kBluez, adapter, kAdvertisingManagerIface,
                                                QStringLiteral("UnregisterAdvertisement"));
    unreg << QVariant::fromValue(QDBusObjectPath(path));
    auto unregistering = callOrThrow(bus, unreg);
    co_await unregistering;
  }

 private:
  void unexport() {
    // The object leaves the bus before its host is destroyed, and the host takes the adaptor with
    // it. Repeated calls do nothing.
    if (!path_.isEmpty()) bus_.unregisterObject(path_);
    path_.clear();
    host_.reset();
  }

  QDBusConnection bus_;
  QString adapter_;
  QString path_;
  std::unique_ptr<QObject> host_;
};

}  // namespace

// The two share only the connection. Nothing is sent here, so a missing bus shows first in
// isSupported() or a start.
std::pair<std::shared_ptr<BleScanner>, std::shared_ptr<BleAdvertiser>> makeBluezBle(QDBusConnection bus) {
  return {std::make_shared<BluezScanner>(bus), std::make_shared<BluezAdvertiser>(bus)};
}

}  // namespace quorvale

#include "bluez_ble.moc"
