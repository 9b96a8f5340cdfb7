/*
 * Turns Bluetooth LE advertisements into a paced, sorted list of nearby messenger ids while
 * advertising the user's own. Scanner batches enter at onScanResults, which updates peers_; prune
 * drops silent peers on a timer; both report through emitPeers, which paces publish, where
 * peersChanged goes out. The coroutines may outlive the object, so they keep their own references
 * to the radio halves and check a QPointer after a wait before touching members. After stop
 * another start works; after dispose closed_ makes start return at once.
 */
#include "meet/ble_proximity.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include <QPointer>

namespace quorvale {

namespace {
// Signals compared in 10 dB steps, so the small swings of one radio neither reorder the list
// nor swap who holds a place in it.
int signalStep(int rssi) { return rssi >= 0 ? rssi / 10 : -((-rssi + 9) / 10); }
}  // namespace

const QString kProximityServiceUuid = QStringLiteral("c4a7157a-0000-1000-8000-00805f9b34fb");

QByteArray ProximityPayload::encode() const {
  // The cast below would wrap silently, sending 4294967296 as 0. Under startAdvertising the throw
  // lands in its catch, and the device goes on to scan.
  if (messengerUserId < 0 || messengerUserId > 0xFFFFFFFFLL) {
    throw std::invalid_argument("messengerUserId: не помещается в uint32 (BLE manufacturer-data 4 байта): " +
                                std::to_string(messengerUserId));
  }
  const auto v = static_cast<std::uint32_t>(messengerUserId);
  QByteArray out(4, '\0');
  // Highest byte first, as onScanResults reads it: id 305419896 is 0x12345678 and becomes the
  // bytes 12 34 56 78.
  out[0] = static_cast<char>((v >> 24) & 0xFF);
  out[1] = static_cast<char>((v >> 16) & 0xFF);
  out[2] = static_cast<char>((v >> 8) & 0xFF);
  out[3] = static_cast<char>(v & 0xFF);
  return out;
}

BleProximityDiscovery::BleProximityDiscovery(std::shared_ptr<BleScanner> scanner,
                                             std::shared_ptr<BleAdvertiser> advertiser,
                                             kiv::async::Scheduler& scheduler, QObject* parent)
    : QObject(parent), scanner_(std::move(scanner)), advertiser_(std::move(advertiser)), scheduler_(&scheduler) {}

// The scanner is shared and may live on, so its callback is taken back here.
BleProximityDiscovery::~BleProximityDiscovery() {
  if (subscribed_ && scanner_) scanner_->setResultHandler(nullptr);
}

QCoro::Task<bool> BleProximityDiscovery::isSupported() {
  auto scanner = scanner_;
  try {
    auto check = scanner->isSupported();
    const bool supported = co_await check;
    co_return supported;
  } catch (...) {
    co_return false;
  }
}

QCoro::Task<> BleProximityDiscovery::start(std::int64_t ownMessengerUserId) {
  QPointer<BleProximityDiscovery> self(this);
  if (closed_) co_return;
  auto advertising = startAdvertising(ownMessengerUserId);
  co_await advertising;
  if (!self || self->closed_) co_return;
  if (!subscribed_) {
    subscribed_ = true;
    // Set before startScan, so the first batch has a receiver.
    scanner_->setResultHandler([self](const std::vector<BleScanResult>& results) {
      if (self) self->onScanResults(results);
    });
  }
  auto scanner = scanner_;
  try {
    auto scanning = scanner->startScan(kProximityServiceUuid, true);
    co_await scanning;
  } catch (...) {
    // No scan: the list simply stays empty.
  }
  if (!self || self->closed_) co_return;
  if (!pruneTimer_) {
    pruneTimer_ = std::make_unique<kiv::async::Timer>(*scheduler_, [this] { prune(); });
    pruneTimer_->startPeriodic(kPruneEvery);
  }
}

QCoro::Task<> BleProximityDiscovery::startAdvertising(std::int64_t id) {
  if (advertising_) co_return;
  QPointer<BleProximityDiscovery> self(this);
  auto advertiser = advertiser_;
  if (!advertiser) co_return;
  try {
    auto check = advertiser->isSupported();
    const bool supported = co_await check;
    if (!supported || !self) co_return;
    const QByteArray data = ProximityPayload{id}.encode();
    auto starting = advertiser->startAdvertising(kProximityServiceUuid, kProximityCompanyId, data);
    co_await starting;
    if (self) self->advertising_ = true;
  } catch (...) {
    // Not advertising: the device only scans.
  }
}

void BleProximityDiscovery::onScanResults(const std::vector<BleScanResult>& results) {
  if (closed_ || !subscribed_) return;
  const auto now = scheduler_->now();
  bool changed = false;
  for (const auto& result : results) {
    const auto data = result.manufacturerData.find(kProximityCompanyId);
    // Exactly four bytes keep the reads of b[0] to b[3] in range.
    if (data == result.manufacturerData.end() || data->second.size() != 4) continue;
    // Read as unsigned: 0xFF in a signed char would widen to 0xFFFFFFFF and swamp the other bytes
    // of the id.
    const auto* b = reinterpret_cast<const unsigned char*>(data->second.constData());
    const std::uint32_t id = (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) |
                             std::uint32_t(b[3]);
    if (id == 0) continue;
    const NearbyPeer peer{static_cast<std::int64_t>(id), result.rssi, now};
    auto it = std::find_if(peers_.begin(), peers_.end(),
                           [&](const NearbyPeer& p) { return p.messengerUserId == peer.messengerUserId; });
    if (it == peers_.end()) {
      if (peers_.size() >= kMaxPeers) {
        // Full: a clearly stronger newcomer takes the weakest place (the latest-seen of the
        // weakest), so a flood heard first cannot hide the person beside the user.
        auto weakest = peers_.begin();
        for (auto p = peers_.begin(); p != peers_.end(); ++p) {
          if (signalStep(p->rssi) <= signalStep(weakest->rssi)) weakest = p;
        }
        // A newcomer needs a higher step, not just a higher reading: against a weakest peer at -80
        // (step -8), -71 is also step -8 and is turned away, while -70 is step -7 and gets in.
        if (signalStep(peer.rssi) <= signalStep(weakest->rssi)) continue;
        peers_.erase(weakest);
      }
      peers_.push_back(peer);
      changed = true;
    } else {
      // A fresh lastSeen alone publishes nothing. Overwriting in place keeps the peer's first-seen
      // position.
      if (it->rssi != peer.rssi) changed = true;
      *it = peer;
    }
  }
  if (changed) emitPeers();
}

void BleProximityDiscovery::prune() {
  const auto cutoff = scheduler_->now() - std::chrono::duration_cast<std::chrono::milliseconds>(kStaleAfter);
  const auto before = peers_.size();
  // A peer heard exactly 10 seconds before stays; with a run every 2 seconds, a silent one leaves
  // after roughly 10 to 12.
  std::erase_if(peers_, [&](const NearbyPeer& p) { return p.lastSeen < cutoff; });
  if (peers_.size() != before) emitPeers();
}

void BleProximityDiscovery::emitPeers() {
  if (closed_ || publishTimer_.isPending()) return;
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(scheduler_->now());
  if (lastPublished_ && now - *lastPublished_ < kPublishEvery) {
    // After a list at 1000 ms, a change at 1200 waits 1000 + 500 - 1200 = 300 ms. Further changes
    // meanwhile return above, since publish reads peers_ when it fires.
    publishTimer_ = scheduler_->callAfter(*lastPublished_ + kPublishEvery - now, [this] { publish(); });
    return;
  }
  publish();
}

void BleProximityDiscovery::publish() {
  if (closed_) return;
  lastPublished_ = std::chrono::duration_cast<std::chrono::milliseconds>(scheduler_->now());
  // Sorting a copy leaves peers_ in first-seen order, which the stable sort uses for ties: -62 and
  // -68 are both step -7.
  auto copy = peers_;
  std::stable_sort(copy.begin(), copy.end(),
                   [](const NearbyPeer& a, const NearbyPeer& b) { return signalStep(a.rssi) > signalStep(b.rssi); });
  Q_EMIT peersChanged(copy);
}

QCoro::Task<> BleProximityDiscovery::stop() {
  QPointer<BleProximityDiscovery> self(this);
  pruneTimer_.reset();
  auto scanner = scanner_;
  auto advertiser = advertiser_;
  if (subscribed_) {
    // Cleared before the first wait, so a batch arriving while the scan stops is dropped.
    subscribed_ = false;
    scanner->setResultHandler(nullptr);
  }
  try {
    auto stopping = scanner->stopScan();
    co_await stopping;
  } catch (...) {
  }
  if (!self) co_return;
  if (advertising_) {
    advertising_ = false;
    try {
      auto stopping = advertiser->stopAdvertising();
      co_await stopping;
    } catch (...) {
    }
    if (!self) co_return;
  }
  peers_.clear();
  // Stopping says so at once.
  publishTimer_.cancel();
  publish();
}

QCoro::Task<> BleProximityDiscovery::dispose() {
  QPointer<BleProximityDiscovery> self(this);
  auto stopping = stop();
  co_await stopping;
  // Set after stop, because publish would otherwise hold back the final empty list.
  if (self) self->closed_ = true;
}

}  // namespace quorvale
