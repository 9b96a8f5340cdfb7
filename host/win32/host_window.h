#pragma once
// The main window: the runtime's view of the application, its native plugins, the pop-up
// channel, and the arguments a second start forwards.
#include <array>
#include <memory>
#include <string_view>

#include "embedding.h"
#include "win32_window.h"

namespace qvwin {

// The plugins the application uses, registered in this order, each under its own name.
inline constexpr std::array<std::string_view, 18> kPluginNames{
    "deep_links",        "connectivity",   "drop_files",      "file_dialogs",
    "firebase_core",     "ble_advertise",  "ble_scan",        "secure_storage",
    "webrtc",            "clipboard_files", "permissions",    "audio_record",
    "screen_info",       "share_sheet",    "tray",            "url_launcher",
    "window_manager",    "taskbar_overlay"};

// WM_COPYDATA's tag for forwarded arguments ("QVAR").
inline constexpr ULONG_PTR kForwardedArgumentsTag = 0x51564152;

class HostWindow : public Win32Window {
 public:
  HostWindow(Embedding& embedding, Project project);
  ~HostWindow() override;

 protected:
  bool OnCreate() override;
  void OnDestroy() override;
  LRESULT HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) noexcept override;
  UINT MonitorDpiAt(HMONITOR monitor) override { return embedding_.MonitorDpiOf(monitor); }

 private:
  void RegisterPlugins(Engine& engine);
  void SetupPopupChannel(Engine& engine);

  Embedding& embedding_;
  Project project_;
  std::unique_ptr<ViewController> controller_;
};

}  // namespace qvwin
