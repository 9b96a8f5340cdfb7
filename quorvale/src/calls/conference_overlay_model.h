#pragma once
// The state and logic of the group-call layer: the view of each conference state, the room's
// details for names, the ringing of invitations, the ended notice, and the active view's
// timer, presenter switch and screen-source picker.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QObject>
#include <QString>
#include <qcoro/qcorotask.h>

#include "async/lifetime.h"
#include "async/scheduler.h"
#include "async/stream.h"
#include "calls/call_overlay_model.h"
#include "calls/call_sounds.h"
#include "calls/conference_state.h"
#include "calls/webrtc_adapter.h"
#include "i18n/kiv_l10n.h"
#include "protocol/room_details.h"

class QWidget;

namespace quorvale {

// What the layer needs of a group-call controller; the program's is the session's
// ConferenceCallController, tests pass a fake.
class ConferenceControlSurface {
 public:
  virtual ~ConferenceControlSurface() = default;
  virtual const kiv::messenger::conference::ConferenceCallState& state() const = 0;
  [[nodiscard]] virtual kiv::async::Subscription onChanged(std::function<void()> listener) = 0;
  // Started, not awaited.
  virtual void accept() = 0;
  virtual void decline() = 0;
  virtual void leave() = 0;
  virtual void toggleMute() = 0;
  virtual void toggleSpeaker() = 0;
  virtual void startScreenShare(const std::string& sourceId) = 0;
  virtual void stopScreenShare() = 0;
  // Never fails: empty when nothing can be listed.
  virtual QCoro::Task<std::vector<kiv::messenger::ScreenShareSource>> listScreenShareSources() = 0;
  // The presenter's screen as a widget owned by `parent`, or none while there is no renderer.
  virtual QWidget* buildScreenView(QWidget* parent) = 0;
};

struct ConferenceOverlayDeps {
  kiv::async::Scheduler* scheduler = nullptr;
  std::function<std::shared_ptr<ConferenceControlSurface>()> controller;
  std::function<std::optional<QString>(std::int64_t roomId)> roomName;
  CallAlertTick alert;
  std::function<bool()> isInitialized;
  std::function<QCoro::Task<kiv::proto::RoomDetails>(std::int64_t roomId)> roomDetails;
  std::function<kiv::async::Subscription(std::function<void()>)> sessionEvents;
  // Runs work after the current frame is drawn; none: on the next turn of the event loop.
  std::function<void(std::function<void()>)> afterFrame;
  kiv::async::Duration endedVisible = std::chrono::seconds(3);
  // The wall clock the call timer compares with (ms since the epoch); none: the scheduler's.
  std::function<std::int64_t()> wallMs;
};

class ConferenceOverlayModel : public QObject {
  Q_OBJECT
 public:
  enum class View { none, incoming, joining, active, ended };

  explicit ConferenceOverlayModel(ConferenceOverlayDeps deps, QObject* parent = nullptr);
  ~ConferenceOverlayModel() override;

  void rebuild();
  void setStrings(std::shared_ptr<const kiv::messenger::KivL10n> strings);
  const kiv::messenger::KivL10n& strings() const { return *strings_; }

  View view() const;
  const kiv::messenger::conference::ConferenceCallState& state() const { return state_; }
  const kiv::messenger::conference::ConferenceActive* active() const;
  QString incomingTitle() const;
  QString incomingSubtitle() const;
  // The active view's title.
  QString activeTitle() const;
  QString endedText() const;
  // Why the call ended, under the notice; empty where the notice says it all.
  QString endedReason() const;
  std::optional<QString> roomName() const;
  QString participantName(std::int64_t userId) const;
  QString participantAvatar(std::int64_t userId) const;
  bool ringing() const { return ringtone_.isRinging(); }
  ConferenceControlSurface* controller() const { return controller_.get(); }

  // The active view's own state.
  QString timerText() const { return timer_.text(); }
  bool showScreen() const { return showScreen_; }
  bool loadingSources() const { return loadingSources_; }
  const std::optional<std::vector<kiv::messenger::ScreenShareSource>>& pickerSources() const { return sources_; }
  // Whether the middle area shows the screen (else the list or the picker).
  bool screenAreaShown() const;
  bool shareBusy() const;

  void accept();
  void decline();
  void leave();
  void toggleMute();
  void toggleSpeaker();
  void toggleScreenView();
  void shareTapped();
  void pickSource(const std::string& sourceId);
  void closePicker();

 Q_SIGNALS:
  void changed();
  void timerChanged();

 private:
  void syncSubscription();
  void onConferenceChanged();
  void syncEndedHide();
  void syncRingtone();
  void syncActive(const kiv::messenger::conference::ConferenceCallState& previous);
  void scheduleRoomInfo();
  std::optional<std::int64_t> roomOfInterest() const;
  static QCoro::Task<> fetchRoomInfo(ConferenceOverlayModel* self, kiv::async::Alive alive, std::int64_t roomId);
  static QCoro::Task<> loadSources(ConferenceOverlayModel* self, kiv::async::Alive alive,
                                   std::shared_ptr<ConferenceControlSurface> controller);

  ConferenceOverlayDeps deps_;
  std::shared_ptr<const kiv::messenger::KivL10n> strings_;
  std::shared_ptr<ConferenceControlSurface> controller_;
  kiv::async::Subscription controllerSub_;
  kiv::async::Subscription sessionSub_;
  kiv::messenger::conference::ConferenceCallState state_ = kiv::messenger::conference::ConferenceCallIdle{};
  IncomingRingtone ringtone_;
  CallEndedNotice endedNotice_;
  std::optional<std::int64_t> askedRoom_;
  std::optional<kiv::proto::RoomDetails> details_;
  // The active view's state, fresh for each conference id.
  std::optional<std::string> activeConfId_;
  CallTimer timer_;
  bool showScreen_ = true;
  bool loadingSources_ = false;
  std::optional<std::vector<kiv::messenger::ScreenShareSource>> sources_;
  kiv::async::Lifetime lifetime_;
  // Ends with each conference id: a late source list for an old view is dropped.
  std::unique_ptr<kiv::async::Lifetime> viewLifetime_ = std::make_unique<kiv::async::Lifetime>();
};

}  // namespace quorvale
