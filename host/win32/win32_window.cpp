/*
 * Runs a top-level window whose C++ object and native handle can end in either order. Create
 * passes the object through CreateWindowExW, the static WindowProc stores it in the window's user
 * data, and later messages go from there to the virtual HandleMessage. Closing meets in Destroy
 * from both sides: the owner calls it, or WM_DESTROY does after clearing window_. A shared count
 * of objects decides when the window class is unregistered.
 */
#include "win32_window.h"

#include <optional>

#include "window_rules.h"

namespace qvwin {
namespace {

// Counts objects, not native windows. It is a plain int, so the objects belong on one thread.
int liveWindows = 0;

class WindowClassRegistrar {
 public:
  static WindowClassRegistrar& instance() {
    static WindowClassRegistrar registrar;
    return registrar;
  }
  // The proc counts only on the call that registers; while the flag is set, a later one is
  // ignored.
  void ensureRegistered(WNDPROC proc) {
    if (registered_) return;
    WNDCLASSW wc{};
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = proc;
    wc.hInstance = ModuleInstance();
    wc.hIcon = LoadIconW(ModuleInstance(), MAKEINTRESOURCEW(kAppIconId));
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.lpszClassName = kMainWindowClass;
    RegisterClassW(&wc);
    registered_ = true;
  }
  void unregister() {
    UnregisterClassW(kMainWindowClass, ModuleInstance());
    registered_ = false;
  }
  bool registered() const { return registered_; }

 private:
  bool registered_ = false;
};

void enableNonClientDpiScaling(HWND window) {
  // Only on systems that have it (Windows 10 1607 on).
  HMODULE user32 = LoadLibraryW(L"User32.dll");
  if (user32 == nullptr) return;
  using Fn = BOOL(WINAPI*)(HWND);
  auto fn = reinterpret_cast<Fn>(
      reinterpret_cast<void*>(GetProcAddress(user32, "EnableNonClientDpiScaling")));
  if (fn != nullptr) fn(window);
  // Drops just the reference that LoadLibraryW added; the process keeps User32 loaded.
  FreeLibrary(user32);
}

}  // namespace

Win32Window::Win32Window() { ++liveWindows; }

Win32Window::~Win32Window() {
  // Counted down first, so that Destroy sees zero for the last object and unregisters the class.
  // OnDestroy resolves to the base version here, since the derived part is already gone.
  --liveWindows;
  Destroy();
}

bool Win32Window::ClassRegistered() { return WindowClassRegistrar::instance().registered(); }

bool Win32Window::Create(const std::wstring& title, Point origin, Size size) {
  Destroy();
  WindowClassRegistrar::instance().ensureRegistered(WindowProc);
  const HMONITOR monitor = MonitorFromPoint(POINT{origin.x, origin.y}, MONITOR_DEFAULTTONEAREST);
  const auto r = hostcore::scaleWindowRect({origin.x, origin.y, size.width, size.height},
                                           static_cast<std::int32_t>(MonitorDpiAt(monitor)));
  // WM_NCCREATE arrives inside this call, so window_ is set before it returns and OnCreate can use
  // GetHandle.
  const HWND window =
      CreateWindowExW(0, kMainWindowClass, title.c_str(), WS_OVERLAPPEDWINDOW, r.x, r.y, r.width,
                      r.height, nullptr, nullptr, ModuleInstance(), this);
  if (window == nullptr) return false;
  ApplyTitleBarTheme(window);
  return OnCreate();
}

// ShowWindow reports whether the window was visible before, so showing a hidden one returns false.
bool Win32Window::Show() { return ShowWindow(window_, SW_SHOWNORMAL) != 0; }

void Win32Window::Destroy() {
  // OnDestroy can run more than once: Create calls Destroy first, and DestroyWindow below sends
  // WM_DESTROY, which calls Destroy again. Overrides must bear repetition.
  OnDestroy();
  if (window_ != nullptr) {
    const HWND window = window_;
    // Cleared before DestroyWindow, so the nested Destroy finds null and does not destroy the
    // handle twice.
    window_ = nullptr;
    DestroyWindow(window);
  }
  if (liveWindows == 0) WindowClassRegistrar::instance().unregister();
}

void Win32Window::SetContentWindow(HWND content) {
  child_ = content;
  // Parent first: MoveWindow takes a child's position relative to its parent's client area.
  SetParent(content, window_);
  const RECT frame = GetClientArea();
  MoveWindow(content, frame.left, frame.top, frame.right - frame.left, frame.bottom - frame.top,
             TRUE);
  SetFocus(child_);
}

RECT Win32Window::GetClientArea() const {
  RECT frame{};
  GetClientRect(window_, &frame);
  return frame;
}

LRESULT CALLBACK Win32Window::WindowProc(HWND window, UINT message, WPARAM wparam,
                                         LPARAM lparam) noexcept {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    auto* self = static_cast<Win32Window*>(create->lpCreateParams);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    enableNonClientDpiScaling(window);
    self->window_ = window;
    return DefWindowProcW(window, message, wparam, lparam);
  }
  auto* self = reinterpret_cast<Win32Window*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (message == WM_NCDESTROY) {
    // The object may outlive its window; no later message of this handle reaches it.
    SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    return DefWindowProcW(window, message, wparam, lparam);
  }
  // Messages sent before WM_NCCREATE, such as WM_GETMINMAXINFO, find no object and get default
  // handling.
  if (self != nullptr) return self->HandleMessage(window, message, wparam, lparam);
  return DefWindowProcW(window, message, wparam, lparam);
}

LRESULT Win32Window::HandleMessage(HWND window, UINT message, WPARAM wparam,
                                   LPARAM lparam) noexcept {
  switch (message) {
    case WM_DESTROY:
      window_ = nullptr;
      Destroy();
      if (quitOnClose_) PostQuitMessage(0);
      return 0;
    case WM_DPICHANGED: {
      const auto* suggested = reinterpret_cast<const RECT*>(lparam);
      // Windows suggests this rectangle for the new DPI, so no scaling is done here.
      SetWindowPos(window, nullptr, suggested->left, suggested->top,
                   suggested->right - suggested->left, suggested->bottom - suggested->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_SIZE: {
      if (child_ != nullptr) {
        const RECT frame = GetClientArea();
        MoveWindow(child_, frame.left, frame.top, frame.right - frame.left,
                   frame.bottom - frame.top, TRUE);
      }
      return 0;
    }
    case WM_ACTIVATE:
      if (child_ != nullptr) SetFocus(child_);
      return 0;
    case WM_DWMCOLORIZATIONCOLORCHANGED:
      ApplyTitleBarTheme(window);
      return 0;
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

void ApplyTitleBarTheme(HWND window) {
  DWORD value = 0;
  DWORD size = sizeof(value);
  std::optional<std::uint32_t> light;
  if (RegGetValueW(HKEY_CURRENT_USER,
                   L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                   L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &value, &size) == ERROR_SUCCESS)
    light = value;
  const auto dark = hostcore::darkTitleBar(light);
  if (!dark) return;
  const BOOL enable = *dark ? TRUE : FALSE;
  systemSeams().setWindowAttribute(window, kDwmUseImmersiveDarkMode, &enable, sizeof(enable));
}

}  // namespace qvwin
