#pragma once
// The notification pop-ups: the Win32 backend of the core's pop-up stack. One borderless,
// never-activated window per notification in the work area's bottom-right corner.
#include "win32_system.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "popup_stack.h"

namespace qvwin {

inline constexpr wchar_t kPopupWindowClass[] = L"QuorvaleNotificationPopup";
inline constexpr UINT_PTR kPopupTimerId = 1;

// The texts a pop-up shows.
struct NotificationPopup {
  std::u16string title;
  std::u16string body;
};

class NotificationPopupManager final : public hostcore::PopupOperations,
                                       private hostcore::PopupBackend,
                                       private hostcore::PopupTimers {
 public:
  static NotificationPopupManager& Instance();
  ~NotificationPopupManager() override;

  void ShowPopup(std::int32_t id, std::int32_t roomId, const std::string& title,
                 const std::string& body);
  // Closes the pop-up of that window, if it is one, and stacks the rest again.
  void ClosePopup(HWND window);
  void CloseAll();
  void CloseByRoom(std::int32_t roomId);
  void PlayNotificationSound();
  void SetClickCallback(std::function<void(std::int32_t id)> callback);
  void Layout();

  std::size_t OpenCount() const { return records_.size(); }
  // Oldest first.
  std::vector<HWND> Windows() const;

  // Paints one pop-up into `dc` (GDI+ must be started); no texts: the background only.
  static void Paint(HDC dc, int width, int height, UINT dpi, const NotificationPopup* texts);

  // The channel's side.
  void showPopup(std::int32_t id, const std::string& title, const std::string& body,
                 std::int32_t roomId) override {
    ShowPopup(id, roomId, title, body);
  }
  void closeAll() override { CloseAll(); }
  void closeByRoom(std::int32_t roomId) override { CloseByRoom(roomId); }
  void playNotificationSound() override { PlayNotificationSound(); }

 private:
  NotificationPopupManager() = default;
  static LRESULT CALLBACK PopupWindowProc(HWND window, UINT message, WPARAM wparam,
                                          LPARAM lparam) noexcept;
  const NotificationPopup* find(HWND window) const;

  hostcore::WindowHandle createWindow(const hostcore::PopupContent& content) override;
  void moveWindow(hostcore::WindowHandle window, hostcore::PopupRect rect) override;
  void destroyWindow(hostcore::WindowHandle window) override;
  hostcore::WorkArea workArea() override;
  void playSound() override;
  std::uint64_t startTimer(std::int32_t ms, std::function<void()> fire) override;
  void cancelTimer(std::uint64_t timer) override;

  bool classRegistered_ = false;
  ULONG_PTR gdiplusToken_ = 0;
  // Made at the first show, at the system DPI (it does not change while the process runs).
  std::unique_ptr<hostcore::PopupStack> stack_;
  std::function<void(std::int32_t)> clickCallback_;
  // Looked up by window handle: a late message to a closed pop-up finds nothing.
  std::map<HWND, NotificationPopup> records_;
  std::map<HWND, std::function<void()>> expiries_;
  HWND lastCreated_ = nullptr;
};

}  // namespace qvwin
