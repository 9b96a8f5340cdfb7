/*
 * Shows pop-ups as painted windows and connects the host core's stack to the channel. A call from
 * the application arrives as bytes at the handler Host installs and is carried out on the
 * PopupStack, which works through the backend for windows and sound and through the scheduler for
 * its timers. Clicks run the other way: the window's callback tells the stack, whose click
 * callback sends the tap through the channel.
 */
#include "desktop/platform_popup_host.h"

#include <chrono>
#include <map>
#include <memory>

#include <QApplication>
#include <QFile>
#include <QPointer>
#include <QScreen>
#include <QString>

#include "async/scheduler.h"
#include "desktop/notification_popup.h"
#include "desktop/popup_channel.h"
#include "media/media_module.h"
#include "popup_core.h"
#include "popup_stack.h"

namespace quorvale {

void NotificationSound::play() { QApplication::beep(); }

namespace {

constexpr char kThemeSound[] = "/usr/share/sounds/freedesktop/stereo/message-new-instant.oga";

// Through the media module, which loads on the first sound: a start need not wait for it.
class MediaSound final : public NotificationSound {
 public:
  void play() override { sound_.play(); }

 private:
  FileSound sound_{QString::fromLatin1(kThemeSound)};
};

// The painted windows behind the host core's stack.
class WidgetBackend final : public hostcore::PopupBackend {
 public:
  explicit WidgetBackend(std::shared_ptr<NotificationSound> sound) : sound_(std::move(sound)) {}
  ~WidgetBackend() override {
    // The windows have no parent, so the backend frees those still open; an entry whose window is
    // already gone holds null, and deleting null does nothing.
    for (auto& [handle, window] : windows_) delete window.data();
  }

  // Set once the stack exists: the clicks go to it.
  hostcore::PopupStack* stack = nullptr;

  // The new window stays hidden until the first moveWindow() gives it a place. Handles count up
  // from 1 and are not reused, so a late call with an old handle finds nothing in the map.
  hostcore::WindowHandle createWindow(const hostcore::PopupContent& content) override {
    auto* window = new NotificationPopupWidget(
        QString::fromStdU16String(hostcore::utf8ToUtf16(content.title)),
        QString::fromStdU16String(hostcore::utf8ToUtf16(content.body)));
    const hostcore::WindowHandle handle = nextHandle_++;
    window->onLeftClick = [this, window, handle] {
      // Marks this window as the one whose handler is running, for destroyWindow() to see if the
      // stack closes it from within the click.
      Dispatch d(dispatching_, window);
      if (stack) stack->leftClick(handle);
    };
    window->onRightClick = [this, window, handle] {
      Dispatch d(dispatching_, window);
      if (stack) stack->rightClick(handle);
    };
    windows_.emplace(handle, window);
    return handle;
  }

  void moveWindow(hostcore::WindowHandle handle, hostcore::PopupRect rect) override {
    auto it = windows_.find(handle);
    if (it == windows_.end() || !it->second) return;
    QWidget* window = it->second;
    window->setGeometry(rect.x, rect.y, rect.width, rect.height);
    if (window->isVisible()) return;
    // Shown without activating (WA_ShowWithoutActivating), above the other windows; staying
    // on top is the window's own flag.
    window->show();
    window->raise();
  }

  void destroyWindow(hostcore::WindowHandle handle) override {
    auto it = windows_.find(handle);
    if (it == windows_.end()) return;
    QPointer<NotificationPopupWidget> window = it->second;
    windows_.erase(it);
    if (!window) return;
    // A window waiting for its deferred deletion can then no longer reach the stack. The click
    // being handled runs on the copy made in mouseReleaseEvent(), so clearing the members does not
    // destroy it.
    window->onLeftClick = {};
    window->onRightClick = {};
    if (window != dispatching_) {
      delete window.data();
      return;
    }
    // The click that closes a pop-up runs inside the pop-up's own event handler: it leaves
    // the screen now and is freed from the event loop.
    window->hide();
    window->deleteLater();
  }

  hostcore::WorkArea workArea() override {
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) return {0, 0, 1280, 720};
    const QRect r = screen->availableGeometry();
    // Right and bottom are computed as exclusive edges, which QRect::right() and bottom() are not:
    // left 0 and width 1920 give 1920, where right() would give 1919.
    return {r.left(), r.top(), r.left() + r.width(), r.top() + r.height()};
  }

  void playSound() override {
    if (sound_) sound_->play();
  }

  std::vector<QWidget*> windowsInOrder(const std::vector<hostcore::WindowHandle>& handles) const {
    std::vector<QWidget*> out;
    for (auto handle : handles) {
      auto it = windows_.find(handle);
      if (it != windows_.end() && it->second) out.push_back(it->second);
    }
    return out;
  }

 private:
  // Restores the previous value rather than null, so a click handled inside another one leaves the
  // outer window still marked.
  struct Dispatch {
    Dispatch(QWidget*& slot, QWidget* w) : slot_(slot), previous_(slot) { slot_ = w; }
    ~Dispatch() { slot_ = previous_; }
    QWidget*& slot_;
    QWidget* previous_;
  };
  std::shared_ptr<NotificationSound> sound_;
  QWidget* dispatching_ = nullptr;
  hostcore::WindowHandle nextHandle_ = 1;
  std::map<hostcore::WindowHandle, QPointer<NotificationPopupWidget>> windows_;
};

// The core's timers on the scheduler seam, so tests run the 6 s on virtual time.
class SchedulerTimers final : public hostcore::PopupTimers {
 public:
  explicit SchedulerTimers(kiv::async::Scheduler& scheduler) : scheduler_(scheduler) {}
  std::uint64_t startTimer(std::int32_t ms, std::function<void()> fire) override {
    const std::uint64_t id = nextId_++;
    timers_[id] = scheduler_.callAfter(std::chrono::milliseconds(ms), [this, id, fire = std::move(fire)] {
      // The entry goes before fire() runs, so the callback may start or cancel timers without
      // meeting its own spent id.
      if (auto it = timers_.find(id); it != timers_.end()) {
        it->second.release();
        timers_.erase(it);
      }
      fire();
    });
    return id;
  }
  void cancelTimer(std::uint64_t timer) override { timers_.erase(timer); }

 private:
  kiv::async::Scheduler& scheduler_;
  std::uint64_t nextId_ = 1;
  std::map<std::uint64_t, kiv::async::TimerHandle> timers_;
};

class Host final : public PlatformPopupHost {
 public:
  Host(std::shared_ptr<InProcessPopupChannel> channel, std::shared_ptr<NotificationSound> sound,
       kiv::async::Scheduler& scheduler)
      : channel_(std::move(channel)), backend_(std::move(sound)), timers_(scheduler),
        stack_(backend_, timers_) {
    backend_.stack = &stack_;
    std::weak_ptr<InProcessPopupChannel> weak = channel_;
    stack_.setClickCallback([weak](std::int32_t id) {
      if (auto channel = weak.lock()) channel->sendToApplication(hostcore::popupTappedCall(id));
    });
    hostcore::PopupOperations* target = &stack_;
    // The handler holds a bare pointer to the stack, which is why the destructor has to take it
    // off the channel.
    channel_->setHostHandler([target](const hostcore::Bytes& call) {
      return hostcore::handlePopupCallBytes(call, *target);
    });
  }
  ~Host() override {
    // No call may reach the stack once it is being torn down, so the handler goes first. The
    // windows are closed next, while the backend is still connected, and only then is the click
    // path cut.
    channel_->setHostHandler({});
    stack_.closeAll();
    backend_.stack = nullptr;
  }
  void closeAll() override { stack_.closeAll(); }
  std::vector<QWidget*> windows() const override {
    return backend_.windowsInOrder(stack_.windows());
  }

 private:
  std::shared_ptr<InProcessPopupChannel> channel_;
  WidgetBackend backend_;
  SchedulerTimers timers_;
  // Declared last: it is built on backend_ and timers_ and must be destroyed before them.
  hostcore::PopupStack stack_;
};

}  // namespace

std::shared_ptr<NotificationSound> createNotificationSound() {
  if (mediaModuleAvailable() && QFile::exists(QString::fromLatin1(kThemeSound)))
    return std::make_shared<MediaSound>();
  return std::make_shared<NotificationSound>();
}

std::unique_ptr<PlatformPopupHost> createPlatformPopupHost(
    std::shared_ptr<InProcessPopupChannel> channel, std::shared_ptr<NotificationSound> sound,
    kiv::async::Scheduler* scheduler) {
  // The host keeps only a reference, so a scheduler passed in must outlive it.
  return std::make_unique<Host>(std::move(channel), std::move(sound),
                                scheduler ? *scheduler : kiv::async::Scheduler::real());
}

}  // namespace quorvale
