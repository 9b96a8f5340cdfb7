#pragma once
// Links and notification taps: the readers of tap data, the desktop chats view's slot for
// opening rooms, the dismisser that closes notifications of rooms read elsewhere, and the
// invite address.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <QObject>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include "async/stream.h"
#include "protocol/all.h"

namespace quorvale {

// Notification tap data: "type", "roomId", "matrixEventId", "threadRootEventId", "deepLink",
// "dealId".
using TapData = std::map<QString, QString>;

// A decimal integer above 0 with nothing around it (no sign, no spaces), or none.
std::optional<std::int64_t> positiveId(const QString& text);

std::optional<std::int64_t> roomIdFromPushData(const TapData& data);
std::optional<QString> eventIdFromPushData(const TapData& data);
std::optional<QString> threadRootFromPushData(const TapData& data);
std::optional<std::int64_t> dealIdFromPushData(const TapData& data);

// Links that arrive while the program runs (handed over by a second start of the program).
class LinkSource : public QObject {
  Q_OBJECT
 public:
  static LinkSource& instance();
  // While nobody listens yet (a link that arrives during start-up), the newest link waits
  // for takeParked.
  void deliver(const QUrl& link);
  std::optional<QUrl> takeParked() { return std::exchange(parked_, std::nullopt); }

 Q_SIGNALS:
  void linkArrived(const QUrl& link);

 private:
  std::optional<QUrl> parked_;
};

// One process-wide slot for the desktop chats view's way of opening a room in a pane. A
// callable has no identity, so registering hands out a token and only that token empties it.
class ExternalChatOpener {
 public:
  // Answers whether the room was opened.
  using Callback = std::function<bool(std::int64_t roomId, std::optional<QString> eventId)>;
  static std::uint64_t registerOpener(Callback callback);
  static void unregister(std::uint64_t token);
  // False when nothing is registered or the registered opener could not open the room, so
  // the caller falls back to opening it another way.
  static bool open(std::int64_t roomId, std::optional<QString> eventId = std::nullopt);
};

class RoomNotificationCanceller {
 public:
  virtual ~RoomNotificationCanceller() = default;
  virtual QCoro::Task<> cancelRoom(std::int64_t roomId) = 0;
};

// Push notifications of other platforms: nothing to close here.
class MobileNotificationCanceller final : public RoomNotificationCanceller {
 public:
  QCoro::Task<> cancelRoom(std::int64_t roomId) override;
};

class RoomNotificationDismisser : public QObject {
  Q_OBJECT
 public:
  explicit RoomNotificationDismisser(
      std::vector<std::shared_ptr<RoomNotificationCanceller>> cancellers,
      QObject* parent = nullptr);

  // Follows the new session's events (the previous subscription ends): a room whose unread
  // count drops to exactly 0 gets its notifications closed.
  using EventListen = std::function<kiv::async::Subscription(
      std::function<void(const kiv::proto::MessengerEvent&)>)>;
  void attach(const EventListen& listen);
  // Every canceller in turn; one that fails is skipped.
  QCoro::Task<> dismiss(std::int64_t roomId);
  QCoro::Task<> reconcile(std::vector<kiv::proto::RoomSummary> rooms);
  static std::vector<std::int64_t> readRoomIds(const std::vector<kiv::proto::RoomSummary>& rooms);
  void dispose();
  bool isAttached() const { return subscription_.isActive(); }

 private:
  static QCoro::Task<> run(std::vector<std::shared_ptr<RoomNotificationCanceller>> cancellers,
                           std::int64_t roomId);
  static QCoro::Task<> runAll(std::vector<std::shared_ptr<RoomNotificationCanceller>> cancellers,
                              std::vector<std::int64_t> roomIds);
  std::vector<std::shared_ptr<RoomNotificationCanceller>> cancellers_;
  kiv::async::Subscription subscription_;
};

namespace AppConfig {
// The product's web domain (a build setting).
QString webDomain();
// "https://<domain>/i/<code>", the code percent-encoded as one path segment.
QString inviteUrl(const QString& code);
}  // namespace AppConfig

}  // namespace quorvale
