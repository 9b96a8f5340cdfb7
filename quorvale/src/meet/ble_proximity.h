#pragma once
// People in Bluetooth LE range: while running, the device advertises the user's messenger id
// and listens for the same advertisement from others, publishing who is near, strongest signal
// first. Nothing here is trusted: the server makes a contact only when both sides confirm.
//
//   BleProximityDiscovery nearby(scanner, advertiser, scheduler);
//   connect(&nearby, &BleProximityDiscovery::peersChanged, ...);
//   co_await nearby.start(ownId);  ...  co_await nearby.stop();
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <QByteArray>
#include <QObject>
#include <QString>
#include <qcoro/qcorotask.h>

#include "async/scheduler.h"

namespace quorvale {

// "c4a7157a-0000-1000-8000-00805f9b34fb": advertised, and the scan's only filter.
extern const QString kProximityServiceUuid;
// The manufacturer-data company identifier the payload is filed under.
inline constexpr std::uint16_t kProximityCompanyId = 0xFFFF;

// The advertised id: exactly 4 bytes, big-endian.
struct ProximityPayload {
  std::int64_t messengerUserId = 0;
  // Throws std::invalid_argument outside 0…4294967295.
  QByteArray encode() const;
};

// One device's latest advertisement as the scanner saw it.
struct BleScanResult {
  std::map<std::uint16_t, QByteArray> manufacturerData;
  int rssi = 0;
};

struct NearbyPeer {
  std::int64_t messengerUserId = 0;
  int rssi = 0;
  std::chrono::milliseconds lastSeen{0};
  friend bool operator==(const NearbyPeer&, const NearbyPeer&) = default;
};

// The radio's listening half. Results arrive as batches through the callback set by
// `setResultHandler`; a platform without LE says so from `isSupported`.
class BleScanner {
 public:
  virtual ~BleScanner() = default;
  virtual QCoro::Task<bool> isSupported() = 0;
  // `continuous`: a device that keeps advertising is reported again each time.
  virtual QCoro::Task<> startScan(QString serviceUuid, bool continuous) = 0;
  virtual QCoro::Task<> stopScan() = 0;
  // None stops the deliveries.
  virtual void setResultHandler(std::function<void(const std::vector<BleScanResult>&)> handler) = 0;
};

// The radio's speaking half.
class BleAdvertiser {
 public:
  virtual ~BleAdvertiser() = default;
  virtual QCoro::Task<bool> isSupported() = 0;
  // The service UUID and one manufacturer-data entry; no device name, no transmit power.
  virtual QCoro::Task<> startAdvertising(QString serviceUuid, std::uint16_t companyId, QByteArray data) = 0;
  virtual QCoro::Task<> stopAdvertising() = 0;
};

class BleProximityDiscovery : public QObject {
  Q_OBJECT
 public:
  static constexpr std::chrono::seconds kStaleAfter{10};
  static constexpr std::chrono::seconds kPruneEvery{2};
  // At most two lists a second, however fast the radio reports: the first change goes out at
  // once, later ones together when the half second is over.
  static constexpr std::chrono::milliseconds kPublishEvery{500};
  // A crowd (or someone advertising many ids) is cut here, keeping the strongest signals.
  static constexpr std::size_t kMaxPeers = 100;

  BleProximityDiscovery(std::shared_ptr<BleScanner> scanner, std::shared_ptr<BleAdvertiser> advertiser,
                        kiv::async::Scheduler& scheduler, QObject* parent = nullptr);
  ~BleProximityDiscovery() override;

  // The scanner's own check; a failing check is false.
  QCoro::Task<bool> isSupported();
  // Advertises the id (when the platform can) and scans; safe to call again while running.
  QCoro::Task<> start(std::int64_t ownMessengerUserId);
  // Stops both, forgets every peer and publishes an empty list.
  QCoro::Task<> stop();
  // Stops, then publishes nothing more. The last call.
  QCoro::Task<> dispose();

  bool isAdvertising() const { return advertising_; }
  bool isRunning() const { return subscribed_; }

 Q_SIGNALS:
  // Strongest signal first by 10 dB steps, then in first-seen order, so small swings of the
  // signal do not reorder the list; only changes after a listener connected reach it.
  void peersChanged(const std::vector<quorvale::NearbyPeer>& peers);

 private:
  QCoro::Task<> startAdvertising(std::int64_t id);
  void onScanResults(const std::vector<BleScanResult>& results);
  void prune();
  void emitPeers();
  void publish();

  std::shared_ptr<BleScanner> scanner_;
  std::shared_ptr<BleAdvertiser> advertiser_;
  kiv::async::Scheduler* scheduler_;
  std::vector<NearbyPeer> peers_;  // first-seen order
  bool subscribed_ = false;
  std::unique_ptr<kiv::async::Timer> pruneTimer_;
  bool advertising_ = false;
  bool closed_ = false;
  std::optional<std::chrono::milliseconds> lastPublished_;
  kiv::async::TimerHandle publishTimer_;
};

}  // namespace quorvale
