#pragma once
// The main window's reusable base: class registration, DPI-scaled creation, message routing
// to a virtual handler, a child content window over the client area and the title bar's
// dark or light look.
#include "win32_system.h"

#include <string>

namespace qvwin {

inline constexpr wchar_t kMainWindowClass[] = L"LUMARO_RUNNER_WIN32_WINDOW";
inline constexpr int kAppIconId = 101;

class Win32Window {
 public:
  struct Point {
    int x = 0, y = 0;
  };
  struct Size {
    int width = 0, height = 0;
  };

  Win32Window();
  virtual ~Win32Window();
  Win32Window(const Win32Window&) = delete;
  Win32Window& operator=(const Win32Window&) = delete;

  // Creates the window hidden; false when it or OnCreate failed.
  bool Create(const std::wstring& title, Point origin, Size size);
  bool Show();
  // OnDestroy, the window, and the class once no object is left.
  void Destroy();
  void SetContentWindow(HWND content);
  RECT GetClientArea() const;
  HWND GetHandle() const { return window_; }
  void SetQuitOnClose(bool quitOnClose) { quitOnClose_ = quitOnClose; }

  static bool ClassRegistered();

 protected:
  virtual LRESULT HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) noexcept;
  virtual bool OnCreate() { return true; }
  virtual void OnDestroy() {}
  virtual UINT MonitorDpiAt(HMONITOR monitor) { return MonitorDpi(monitor); }

 private:
  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wparam,
                                     LPARAM lparam) noexcept;

  bool quitOnClose_ = false;
  HWND window_ = nullptr;
  HWND child_ = nullptr;
};

// Dark title bar when apps use the dark theme; unchanged when the value cannot be read.
void ApplyTitleBarTheme(HWND window);

}  // namespace qvwin
