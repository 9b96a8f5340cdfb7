#pragma once
// Bluetooth LE scanning and advertising through BlueZ's D-Bus interface on the system bus
// (org.bluez): an unprivileged user can do both there, where a raw HCI socket would need root.
//
//   auto [scanner, advertiser] = makeBluezBle();                 // the system bus
//   auto [scanner, advertiser] = makeBluezBle(someConnection);   // tests: a private bus
#include <memory>
#include <utility>

#include <QDBusConnection>

#include "meet/ble_proximity.h"

namespace quorvale {

// One adapter shared by the pair: the first powered one on the bus, looked up on each use.
std::pair<std::shared_ptr<BleScanner>, std::shared_ptr<BleAdvertiser>> makeBluezBle(
    QDBusConnection bus = QDBusConnection::systemBus());

}  // namespace quorvale
