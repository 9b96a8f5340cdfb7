#pragma once
// New messages become desktop pop-ups while the main window lacks the focus: the current
// session's events are filtered (focused window, own message, muted room, snooze), given a
// title and a text, and shown through DesktopPopup. A click brings the window forward and
// opens the room.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <QString>
#include <qcoro/qcorotask.h>

#include "async/scheduler.h"
#include "async/lifetime.h"
#include "async/stream.h"
#include "root/app_root_state.h"

namespace quorvale {

class DesktopPopup;
class DesktopNotificationPrefs;

// Whether the program is the active one: also while one of its own windows other than the
// main window (a dialog, a file picker, the picture gallery) has the focus.
bool programIsActive();

struct DesktopNotificationsSeams {
  // Whether the program has the keyboard focus (programIsActive in the program); a throw
  // counts as no.
  std::function<bool()> isFocused;
  // Shows, restores and focuses the main window.
  std::function<void()> showWindow;
  // The account's preview setting; a throw keeps the message text.
  std::function<QCoro::Task<bool>()> showMessagePreview;
  // The diagnostic lines (the debug log by default).
  std::function<void(const QString&)> log;
  // The clock of the sound's rate limit (the real one when null).
  kiv::async::Scheduler* scheduler = nullptr;
};

class DesktopNotifications final : public DesktopNotificationsSeam {
 public:
  static constexpr int kMaxBodyUnits = 180;
  static constexpr int kCutBodyUnits = 177;
  static constexpr std::chrono::seconds kMinSoundGap{1};

  DesktopNotifications(std::shared_ptr<SessionRuntime> runtime, DesktopPopup& popup,
                       DesktopNotificationPrefs& prefs, DesktopNotificationsSeams seams);
  ~DesktopNotifications() override;

  void setStrings(std::shared_ptr<const QuorvaleL10n> strings) { strings_ = std::move(strings); }
  // The texts of the pop-ups: the start-up strings, English until they arrive.
  const QuorvaleL10n& strings() const;
  void setupEarly();

  void attachStream(SessionRuntime& runtime) override;
  void setRoomOpenAction(
      std::function<void(std::int64_t roomId, std::optional<QString> eventId)> action) override;
  QCoro::Task<> cancelRoom(std::int64_t roomId) override;
  bool isSnoozed() const override;
  void signedOut() override;

  // The settings screen's test pop-up; answers the text to show.
  QCoro::Task<QString> debugTestToast(std::shared_ptr<const QuorvaleL10n> strings);
  QString lastStatus() const { return lastStatus_; }

  // Over 180 UTF-16 units: the first 177 (never half a surrogate pair) and "…".
  static QString cutBody(const QString& body);

 private:
  QCoro::Task<> handleMessage(kiv::proto::MessengerMessage message, std::uint64_t generation);
  QCoro::Task<> showNotification(QString body, bool sound, QString title,
                                 std::optional<std::int64_t> roomId,
                                 std::optional<QString> eventId);
  bool current(const kiv::async::Alive& alive, std::uint64_t generation) const;
  bool focused() const;

  std::shared_ptr<SessionRuntime> runtime_;
  DesktopPopup& popup_;
  DesktopNotificationPrefs& prefs_;
  DesktopNotificationsSeams seams_;
  std::shared_ptr<const QuorvaleL10n> strings_;
  bool setUp_ = false;
  QString lastStatus_ = QStringLiteral("not initialised");
  kiv::async::Subscription subscription_;
  // Raised by every attach and sign-out: events of an older stream stop at their next step.
  std::uint64_t generation_ = 0;
  bool attached_ = false;
  std::function<void(std::int64_t, std::optional<QString>)> tapHandler_;
  // When the last sound played: a burst of messages plays one sound a second at most.
  std::optional<kiv::async::Duration> lastSound_;
  kiv::async::Lifetime lifetime_;
};

}  // namespace quorvale
