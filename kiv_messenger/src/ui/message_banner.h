#pragma once
// The in-app banner for a new message in another room while the window is active.
// MessageBannerModel decides per event and holds the one banner on show; MessageBannerOverlay
// draws it at the top of the slot it is given, without taking focus or input elsewhere.
//
//   auto* model = new MessageBannerModel(RuntimeMessageBannerSource::shared(), enabled, onTap);
//   new MessageBannerOverlay(model, frame.messageBannerHost());
//   model->start();
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include "async/scheduler.h"
#include "async/stream.h"
#include "protocol/all.h"
#include "session/messenger_session_state.h"

namespace kiv::messenger {

class KivL10n;
class KivAvatarImage;

// What the banners read of the session and the application.
class MessageBannerSource {
 public:
  virtual ~MessageBannerSource() = default;
  // The session's events; throws when there is no event bus.
  virtual async::Subscription events(std::function<void(const proto::MessengerEvent&)> listener) = 0;
  virtual async::Subscription sessionStates(std::function<void(MessengerSessionState)> listener) = 0;
  virtual std::optional<std::int64_t> selfMessengerUserId() = 0;
  // The summary among the first 50 rooms; none when absent or on any failure.
  virtual QCoro::Task<std::optional<proto::RoomSummary>> room(std::int64_t roomId) = 0;
  // The preview setting; no on any failure.
  virtual QCoro::Task<bool> showPreview() = 0;
  virtual bool isAppActive() = 0;
  virtual std::optional<std::int64_t> activeRoom() = 0;
  // Called with the room that opens on screen (none when it closes).
  virtual async::Subscription activeRoomChanges(std::function<void(std::optional<std::int64_t>)> listener) = 0;
};

// Over the process-wide runtime; holds no state of its own.
class RuntimeMessageBannerSource final : public MessageBannerSource {
 public:
  static std::shared_ptr<MessageBannerSource> shared();
  async::Subscription events(std::function<void(const proto::MessengerEvent&)> listener) override;
  async::Subscription sessionStates(std::function<void(MessengerSessionState)> listener) override;
  std::optional<std::int64_t> selfMessengerUserId() override;
  QCoro::Task<std::optional<proto::RoomSummary>> room(std::int64_t roomId) override;
  QCoro::Task<bool> showPreview() override;
  bool isAppActive() override;
  std::optional<std::int64_t> activeRoom() override;
  async::Subscription activeRoomChanges(std::function<void(std::optional<std::int64_t>)> listener) override;
};

struct BannerData {
  std::int64_t roomId = 0;
  QString eventId;
  QString title;
  QString text;
  std::optional<QString> avatarUrl;
  // "roomId:eventId": another message is another banner, which slides in anew.
  QString identity() const { return QString::number(roomId) + u':' + eventId; }
};

class MessageBannerModel : public QObject {
  Q_OBJECT
 public:
  static constexpr std::chrono::milliseconds kDisplayDuration{4000};
  using OnTap = std::function<void(std::int64_t roomId, std::optional<QString> eventId)>;

  MessageBannerModel(std::shared_ptr<MessageBannerSource> source, std::function<bool()> enabled,
                     OnTap onTap, async::Scheduler* scheduler = nullptr,
                     std::chrono::milliseconds displayDuration = kDisplayDuration,
                     QObject* parent = nullptr);
  ~MessageBannerModel() override;

  // Follows the session states and subscribes to the current session's events.
  void start();
  // The table the texts come from (English until set).
  void setStrings(std::shared_ptr<const KivL10n> strings);
  // Asked per banner; a null answer keeps the table set last.
  void setStringsProvider(std::function<std::shared_ptr<const KivL10n>()> provider) {
    stringsProvider_ = std::move(provider);
  }

  const std::optional<BannerData>& current() const { return current_; }
  bool isSubscribed() const { return subscribed_; }
  // A tap: hides, then hands the room and event over.
  void open();
  // An upward swipe.
  void hide();

  // One event through the decision (the subscription calls it).
  void handle(const proto::MessengerEvent& event);

 Q_SIGNALS:
  void changed();

 private:
  static QCoro::Task<> decide(QPointer<MessageBannerModel> self, std::uint64_t generation,
                              proto::MessengerMessage message);
  void resubscribe();
  void show(BannerData data);
  bool stillCurrent(std::uint64_t generation) const;

  std::shared_ptr<MessageBannerSource> source_;
  std::function<bool()> enabled_;
  OnTap onTap_;
  async::Scheduler* scheduler_;
  std::chrono::milliseconds displayDuration_;
  std::shared_ptr<const KivL10n> strings_;
  std::function<std::shared_ptr<const KivL10n>()> stringsProvider_;
  async::Subscription events_;
  async::Subscription states_;
  async::Subscription openedRooms_;
  bool subscribed_ = false;
  std::uint64_t generation_ = 0;  // advanced by every resubscription
  async::Timer hideTimer_;
  std::optional<BannerData> current_;
};

// The banner over the content: top centre, at most 460 px wide, 8 px in; it slides in over
// 220 ms, opens on a tap and goes on an upward drag.
class MessageBannerOverlay : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kMaxWidth = 460;
  static constexpr int kInset = 8;

  MessageBannerOverlay(MessageBannerModel* model, QWidget* slot);
  QWidget* banner() const { return banner_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void refresh();
  void place(int slideOffset);
  MessageBannerModel* model_;
  QWidget* banner_;
  QString shownIdentity_;
  int slideOffset_ = 0;
};

}  // namespace kiv::messenger
