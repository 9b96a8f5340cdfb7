#pragma once
// The host's side of the pop-up channel: the pop-ups are the host's own painted windows,
// stacked in the bottom-right corner of the primary screen's work area by the host core, each
// closing after 6 s on the scheduler; a left click closes one and comes back as
// "popupTapped", a right click only closes it. Placement needs a windowing system that lets
// a program place its windows (X11, XWayland); native Wayland decides where they go itself.
#include <functional>
#include <memory>
#include <vector>

class QWidget;

namespace kiv::async {
class Scheduler;
}

namespace quorvale {

class InProcessPopupChannel;

// The notification sound; the default beeps.
class NotificationSound {
 public:
  virtual ~NotificationSound() = default;
  virtual void play();
};

// The desktop's "message-new-instant" sound through the media module when both exist; a beep
// otherwise.
std::shared_ptr<NotificationSound> createNotificationSound();

class PlatformPopupHost {
 public:
  virtual ~PlatformPopupHost() = default;
  // The host's own closing, at once (the main window is going away).
  virtual void closeAll() = 0;
  // The open pop-up windows, oldest first.
  virtual std::vector<QWidget*> windows() const = 0;
};

// Installs itself as the channel's host; the channel's calls fail once it is gone. The
// pop-ups expire on `scheduler` (the real one by default).
std::unique_ptr<PlatformPopupHost> createPlatformPopupHost(
    std::shared_ptr<InProcessPopupChannel> channel, std::shared_ptr<NotificationSound> sound,
    kiv::async::Scheduler* scheduler = nullptr);

}  // namespace quorvale
