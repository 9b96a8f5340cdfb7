#pragma once
// The open pop-ups, oldest to newest, over a backend that owns the native windows and a
// timer interface (the Qt host adapts its scheduler; tests use a fake).
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "popup_core.h"

namespace hostcore {

using WindowHandle = std::uint64_t;  // 0: none

struct PopupContent {
  std::int32_t id = 0;
  std::string title;
  std::string body;
  std::int32_t roomId = -1;
};

class PopupBackend {
 public:
  virtual ~PopupBackend() = default;
  // A window for the pop-up, not shown yet; 0 when the system refused it.
  virtual WindowHandle createWindow(const PopupContent& content) = 0;
  // Shows the window without activating it, on top, at `rect` (logical pixels).
  virtual void moveWindow(WindowHandle window, PopupRect rect) = 0;
  virtual void destroyWindow(WindowHandle window) = 0;
  virtual WorkArea workArea() = 0;
  virtual void playSound() = 0;
};

class PopupTimers {
 public:
  virtual ~PopupTimers() = default;
  virtual std::uint64_t startTimer(std::int32_t ms, std::function<void()> fire) = 0;
  virtual void cancelTimer(std::uint64_t timer) = 0;
};

class PopupStack final : public PopupOperations {
 public:
  static constexpr std::int32_t kLifetimeMs = 6000;
  // Layout is at this DPI: the Qt host works in logical pixels.
  PopupStack(PopupBackend& backend, PopupTimers& timers, std::int32_t dpi = 96);
  ~PopupStack() override;
  PopupStack(const PopupStack&) = delete;
  PopupStack& operator=(const PopupStack&) = delete;

  // Runs after a left click, with the clicked pop-up's id.
  void setClickCallback(std::function<void(std::int32_t id)> fn) { onClick_ = std::move(fn); }

  void showPopup(std::int32_t id, const std::string& title, const std::string& body,
                 std::int32_t roomId) override;
  void closeAll() override;
  void closeByRoom(std::int32_t roomId) override;
  void playNotificationSound() override { backend_.playSound(); }

  // Places every open pop-up again (after the work area changed).
  void layout();

  void leftClick(WindowHandle window);
  void rightClick(WindowHandle window);

  std::size_t size() const { return popups_.size(); }
  // Oldest first.
  std::vector<PopupContent> open() const;
  std::vector<WindowHandle> windows() const;

 private:
  struct Popup {
    PopupContent content;
    WindowHandle window = 0;
    std::uint64_t timer = 0;
  };
  void close(WindowHandle window);
  void destroy(Popup& p);

  PopupBackend& backend_;
  PopupTimers& timers_;
  std::int32_t dpi_;
  std::function<void(std::int32_t)> onClick_;
  std::vector<Popup> popups_;
};

}  // namespace hostcore
