/*
 * Gives the core's pop-up stack its hands on Windows: windows, placement, timers, sound and
 * painting. Requests from the channel go into the stack, which calls back through the private
 * overrides to create, move and destroy windows. The window procedure turns clicks and timer ticks
 * into calls on the stack or on the stored expiry functions. Texts and expiries are kept in two
 * maps keyed by window handle, and the handle also serves as the timer's identity.
 */
#include "popup_manager.h"

#include <utility>

namespace qvwin {
namespace {

HWND toHwnd(hostcore::WindowHandle w) { return reinterpret_cast<HWND>(static_cast<UINT_PTR>(w)); }
hostcore::WindowHandle fromHwnd(HWND w) { return reinterpret_cast<UINT_PTR>(w); }

// 96 DPI is the unscaled size, and MulDiv rounds to the nearest pixel: 14 at 144 DPI gives 21, and
// 3 at 120 DPI gives 4.
int scaled(int value, UINT dpi) { return MulDiv(value, static_cast<int>(dpi), 96); }

char32_t upperCodePoint(char32_t cp) {
  // The whole code point at once, so letters beyond the basic plane upper-case too.
  std::u16string units;
  if (cp >= 0x10000) {
    // Splits the code point into a surrogate pair: U+10428 leaves 0x428 after the subtraction,
    // which gives D801 and DC28. The return below joins a pair the same way backwards, so D801
    // DC00 becomes U+10400.
    units = {static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)),
             static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF))};
  } else {
    units = {static_cast<char16_t>(cp)};
  }
  // Works in place and keeps the length, so the size still tells a pair from a single unit
  // afterwards.
  CharUpperBuffW(reinterpret_cast<wchar_t*>(units.data()), static_cast<DWORD>(units.size()));
  if (units.size() == 2)
    return 0x10000 + ((static_cast<char32_t>(units[0]) - 0xD800) << 10) + (units[1] - 0xDC00);
  return units[0];
}

Gdiplus::Color argb(std::uint32_t v) { return Gdiplus::Color(static_cast<Gdiplus::ARGB>(v)); }

HFONT makeFont(int characterHeight, int weight, UINT dpi) {
  return CreateFontW(-scaled(characterHeight, dpi), 0, 0, 0, weight, FALSE, FALSE, FALSE,
                     DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY,
                     DEFAULT_PITCH | FF_DONTCARE, L"Segoe UI");
}

// Takes over the font and deletes it, so callers pass a fresh one from makeFont and must not use
// it again. DT_NOPREFIX shows an ampersand in a message as it is instead of underlining the next
// letter.
void drawText(HDC dc, const std::u16string& text, RECT box, HFONT font, COLORREF colour,
              UINT format) {
  const HGDIOBJ old = SelectObject(dc, font);
  SetTextColor(dc, colour);
  DrawTextW(dc, reinterpret_cast<const wchar_t*>(text.c_str()), static_cast<int>(text.size()),
            &box, format | DT_NOPREFIX);
  SelectObject(dc, old);
  DeleteObject(font);
}

}  // namespace

NotificationPopupManager& NotificationPopupManager::Instance() {
  static NotificationPopupManager manager;
  return manager;
}

// The stack goes first, by hand. Left to the order of the members it would be destroyed after the
// two maps, which are declared later, and any call it made back into this object would find them
// gone.
NotificationPopupManager::~NotificationPopupManager() {
  stack_.reset();
  clickCallback_ = nullptr;
  if (gdiplusToken_ != 0) Gdiplus::GdiplusShutdown(gdiplusToken_);
}

void NotificationPopupManager::ShowPopup(std::int32_t id, std::int32_t roomId,
                                         const std::string& title, const std::string& body) {
  // The window class and GDI+ are set up together at the first pop-up. The class has no background
  // brush, since Paint fills the whole client area.
  if (!classRegistered_) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = PopupWindowProc;
    wc.hInstance = ModuleInstance();
    wc.hCursor = LoadCursorW(nullptr, IDC_HAND);
    wc.lpszClassName = kPopupWindowClass;
    RegisterClassW(&wc);
    classRegistered_ = true;
    Gdiplus::GdiplusStartupInput input;
    Gdiplus::GdiplusStartup(&gdiplusToken_, &input, nullptr);
  }
  if (!stack_) {
    // The two bases are private, so the conversions have to be written inside this class;
    // make_unique could not do them from a plain *this.
    hostcore::PopupBackend& backend = *this;
    hostcore::PopupTimers& timers = *this;
    stack_ = std::make_unique<hostcore::PopupStack>(backend, timers,
                                                    static_cast<std::int32_t>(GetDpiForSystem()));
    // Reads clickCallback_ at each click, so SetClickCallback may be called before the first
    // pop-up or replace the callback later.
    stack_->setClickCallback([this](std::int32_t clicked) {
      if (clickCallback_) clickCallback_(clicked);
    });
  }
  stack_->showPopup(id, title, body, roomId);
}

void NotificationPopupManager::ClosePopup(HWND window) {
  if (stack_) stack_->rightClick(fromHwnd(window));
}

void NotificationPopupManager::CloseAll() {
  if (stack_) stack_->closeAll();
}

void NotificationPopupManager::CloseByRoom(std::int32_t roomId) {
  if (stack_) stack_->closeByRoom(roomId);
}

void NotificationPopupManager::PlayNotificationSound() { playSound(); }

void NotificationPopupManager::SetClickCallback(std::function<void(std::int32_t)> callback) {
  clickCallback_ = std::move(callback);
}

void NotificationPopupManager::Layout() {
  if (stack_) stack_->layout();
}

std::vector<HWND> NotificationPopupManager::Windows() const {
  std::vector<HWND> out;
  if (stack_)
    for (auto w : stack_->windows()) out.push_back(toHwnd(w));
  return out;
}

// The pointer stays valid until that window's record is erased; adding or removing other pop-ups
// does not move it.
const NotificationPopup* NotificationPopupManager::find(HWND window) const {
  auto it = records_.find(window);
  return it == records_.end() ? nullptr : &it->second;
}

// The window starts hidden at the origin; moveWindow places it and then shows it. A zero handle
// reports that no window could be made, and in that case nothing is recorded.
hostcore::WindowHandle NotificationPopupManager::createWindow(
    const hostcore::PopupContent& content) {
  const int dpi = static_cast<int>(GetDpiForSystem());
  const HWND window = CreateWindowExW(
      WS_EX_NOACTIVATE | WS_EX_TOOLWINDOW | WS_EX_TOPMOST, kPopupWindowClass, L"", WS_POPUP, 0, 0,
      MulDiv(hostcore::kPopupWidth, dpi, 96), MulDiv(hostcore::kPopupHeight, dpi, 96), nullptr,
      nullptr, ModuleInstance(), nullptr);
  if (window == nullptr) return 0;
  const DWORD corner = kDwmCornerRound;
  // The result is not checked, because the pop-up works with square corners too.
  systemSeams().setWindowAttribute(window, kDwmWindowCornerPreference, &corner, sizeof(corner));
  records_[window] = NotificationPopup{hostcore::utf8ToUtf16(content.title),
                                       hostcore::utf8ToUtf16(content.body)};
  lastCreated_ = window;
  return fromHwnd(window);
}

void NotificationPopupManager::moveWindow(hostcore::WindowHandle handle, hostcore::PopupRect r) {
  const HWND window = toHwnd(handle);
  // SWP_NOACTIVATE here and SW_SHOWNOACTIVATE below leave the keyboard focus in the window the
  // user is working in. Showing comes after placing, so a new pop-up does not flash in the
  // screen's corner.
  SetWindowPos(window, HWND_TOPMOST, r.x, r.y, r.width, r.height, SWP_NOACTIVATE);
  if (!IsWindowVisible(window)) ShowWindow(window, SW_SHOWNOACTIVATE);
}

void NotificationPopupManager::destroyWindow(hostcore::WindowHandle handle) {
  const HWND window = toHwnd(handle);
  // Erased before the window goes, so messages sent while it is being destroyed find no record.
  records_.erase(window);
  DestroyWindow(window);
}

hostcore::WorkArea NotificationPopupManager::workArea() {
  RECT area{};
  // This is the primary monitor's area without the taskbar; if the call fails the rectangle stays
  // all zero.
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
  return hostcore::WorkArea{area.left, area.top, area.right, area.bottom};
}

void NotificationPopupManager::playSound() {
  auto& seams = systemSeams();
  // SND_ASYNC returns at once, so the message loop is not held up while the sound plays. The plain
  // beep is used when the call reports failure.
  if (!seams.playSound(L"Notification.Default", nullptr, SND_ALIAS | SND_NODEFAULT | SND_ASYNC))
    seams.messageBeep(MB_OK);
}

std::uint64_t NotificationPopupManager::startTimer(std::int32_t ms, std::function<void()> fire) {
  // The stack starts a pop-up's timer right after creating its window.
  const HWND window = lastCreated_;
  expiries_[window] = std::move(fire);
  // Timer ids are separate for each window, so one constant id serves all pop-ups. The timer
  // repeats until it is killed or its window is destroyed.
  SetTimer(window, kPopupTimerId, static_cast<UINT>(ms), nullptr);
  return fromHwnd(window);
}

void NotificationPopupManager::cancelTimer(std::uint64_t timer) {
  const HWND window = toHwnd(timer);
  KillTimer(window, kPopupTimerId);
  expiries_.erase(window);
}

LRESULT CALLBACK NotificationPopupManager::PopupWindowProc(HWND window, UINT message,
                                                           WPARAM wparam, LPARAM lparam) noexcept {
  auto& self = Instance();
  switch (message) {
    case WM_NCCREATE:
      return TRUE;
    case WM_MOUSEACTIVATE:
      // Refuses activation but still lets the click through, so the button messages below arrive.
      return MA_NOACTIVATE;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      const HDC dc = BeginPaint(window, &ps);
      RECT client{};
      GetClientRect(window, &client);
      Paint(dc, client.right, client.bottom, GetDpiForWindow(window), self.find(window));
      EndPaint(window, &ps);
      return 0;
    }
    case WM_TIMER: {
      if (wparam != kPopupTimerId) break;
      // A tick already queued when the timer was cancelled finds no entry and does nothing.
      auto it = self.expiries_.find(window);
      if (it != self.expiries_.end()) {
        auto fire = it->second;  // closing erases the entry
        fire();
      }
      return 0;
    }
    case WM_RBUTTONUP:
      if (self.find(window) != nullptr) self.ClosePopup(window);
      return 0;
    case WM_LBUTTONUP:
      if (self.find(window) != nullptr && self.stack_) self.stack_->leftClick(fromHwnd(window));
      return 0;
    default:
      break;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

void NotificationPopupManager::Paint(HDC dc, int w, int h, UINT dpi,
                                     const NotificationPopup* texts) {
  const int inset = scaled(14, dpi);
  const int avatar = scaled(44, dpi);
  const int avatarTop = (h - avatar) / 2;
  {
    // The enclosing block ends the GDI+ drawing before plain GDI writes text to the same device
    // context; the two must not overlap.
    Gdiplus::Graphics g(dc);
    g.SetSmoothingMode(Gdiplus::SmoothingModeAntiAlias);
    Gdiplus::LinearGradientBrush background(Gdiplus::Rect(0, 0, w, h), argb(0xFF2E2720),
                                            argb(0xFF1F1A15), Gdiplus::LinearGradientModeVertical);
    g.FillRectangle(&background, 0, 0, w, h);
    Gdiplus::Pen border(argb(0x2EFFFFFF), 1.0f);
    // The one-pixel pen also draws on the far edge, so width and height are one less to keep the
    // border inside the window.
    g.DrawRectangle(&border, 0, 0, w - 1, h - 1);
    if (texts != nullptr) {
      // The title picks the avatar's colour, so the same title gets the same one each time. The
      // gradient ends 40 degrees further round the colour wheel: 340 wraps to 20.
      const std::uint32_t hue = hostcore::titleHue(texts->title);
      Gdiplus::LinearGradientBrush fill(
          Gdiplus::Rect(inset, avatarTop, avatar, avatar),
          argb(hostcore::hslToArgb(hue, 0.55, 0.62, 255)),
          argb(hostcore::hslToArgb((hue + 40) % 360, 0.60, 0.48, 255)),
          Gdiplus::LinearGradientModeForwardDiagonal);
      g.FillEllipse(&fill, inset, avatarTop, avatar, avatar);
    }
  }
  SetBkMode(dc, TRANSPARENT);
  if (texts == nullptr) return;
  drawText(dc, hostcore::initials(texts->title, upperCodePoint),
           RECT{inset, avatarTop, inset + avatar, avatarTop + avatar}, makeFont(16, 600, dpi),
           RGB(255, 255, 255), DT_CENTER | DT_VCENTER | DT_SINGLELINE);
  // At 96 DPI the text starts at 14 + 44 + 12 = 70, the title box runs from 14 to 34, and the body
  // begins at 37.
  const int left = inset + avatar + scaled(12, dpi);
  const RECT titleBox{left, inset, w - inset, inset + scaled(20, dpi)};
  drawText(dc, texts->title, titleBox, makeFont(15, 600, dpi), RGB(255, 252, 248),
           DT_SINGLELINE | DT_END_ELLIPSIS);
  // DT_EDITCONTROL leaves out a last line that would be only partly visible.
  drawText(dc, texts->body, RECT{left, titleBox.bottom + scaled(3, dpi), w - inset, h - inset},
           makeFont(13, 400, dpi), RGB(190, 185, 178),
           DT_WORDBREAK | DT_EDITCONTROL | DT_END_ELLIPSIS);
}

}  // namespace qvwin
