#pragma once
// The host's side of the pop-up channel on this platform. On Linux the pop-ups go to the
// desktop's notification service over the session bus (org.freedesktop.Notifications); a
// click on one comes back as "popupTapped". Elsewhere, and without a bus, the host accepts
// every call and shows nothing.
#include <functional>
#include <memory>

namespace quorvale {

class InProcessPopupChannel;

// The notification sound; the default beeps.
class NotificationSound {
 public:
  virtual ~NotificationSound() = default;
  virtual void play();
};

// The desktop's "message-new-instant" sound through Qt Multimedia when both exist; a beep
// otherwise.
std::shared_ptr<NotificationSound> createNotificationSound();

class PlatformPopupHost {
 public:
  virtual ~PlatformPopupHost() = default;
  // The host's own closing, at once (the main window is going away).
  virtual void closeAll() = 0;
};

// Installs itself as the channel's host; the channel's calls fail once it is gone.
std::unique_ptr<PlatformPopupHost> createPlatformPopupHost(
    std::shared_ptr<InProcessPopupChannel> channel, std::shared_ptr<NotificationSound> sound);

}  // namespace quorvale
