/*
 * Stands in for a real view with a child window that paints a fixed text. The controller owns both
 * the engine and the window, and the window procedure finds the controller through the window's
 * user data. A forced redraw posts a frame message, whose handling runs the engine's frame
 * callback; the first such message can also queue the demo. Demo calls are encoded and delivered
 * through the messenger, so they reach the handler the host registered on the pop-up channel.
 */
#include "placeholder_view.h"

#include <algorithm>

#include "loopback_messenger.h"
#include "popup_core.h"

namespace qvwin {
namespace {

constexpr wchar_t kViewClass[] = L"QuorvalePlaceholderView";
constexpr UINT kDemoMessage = WM_APP + 1;
constexpr UINT kFrameMessage = WM_APP + 2;

class PlaceholderEngine final : public Engine {
 public:
  BinaryMessenger& Messenger() override { return messenger_; }
  PluginRegistrar* RegistrarForPlugin(const std::string&) override { return nullptr; }
  void ReloadSystemFonts() override {}
  void SetNextFrameCallback(std::function<void()> callback) override {
    nextFrame_ = std::move(callback);
  }
  void FrameDrawn() {
    // The member is emptied before the call, so a callback runs once and may itself set the next
    // one.
    if (auto callback = std::exchange(nextFrame_, nullptr)) callback();
  }
  void CallHost(const hostcore::MethodCall& call) {
    // The handler's reply is dropped; with no handler on the channel the call has no effect.
    messenger_.Deliver(hostcore::kPopupChannel, hostcore::encodeCall(call));
  }

 private:
  LoopbackMessenger messenger_;
  std::function<void()> nextFrame_;
};

class PlaceholderController final : public ViewController {
 public:
  PlaceholderController(int width, int height, bool demo) : demo_(demo) {
    // The class is registered once per process and the outcome remembered. On failure view_ stays
    // null, which makes the host window's creation fail.
    static const bool registered = [] {
      WNDCLASSW wc{};
      wc.style = CS_HREDRAW | CS_VREDRAW;
      wc.lpfnWndProc = ViewProc;
      wc.hInstance = ModuleInstance();
      wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
      wc.lpszClassName = kViewClass;
      return RegisterClassW(&wc) != 0;
    }();
    if (!registered) return;
    // A child of the message-only parent until the main window adopts it.
    view_ = CreateWindowExW(0, kViewClass, L"", WS_CHILD | WS_VISIBLE, 0, 0, width, height,
                            HWND_MESSAGE, nullptr, ModuleInstance(), this);
  }
  // WM_NCDESTROY arrives during this call, while the members are still alive, and clears the
  // pointer the window procedure uses.
  ~PlaceholderController() override {
    if (view_ != nullptr) DestroyWindow(view_);
  }
  Engine* GetEngine() override { return &engine_; }
  HWND ViewWindow() override { return view_; }
  std::optional<LRESULT> HandleTopLevelWindowProc(HWND, UINT, WPARAM, LPARAM) override {
    return std::nullopt;
  }
  // A hidden window gets no WM_PAINT: the frame counts as drawn once it is asked for, and
  // paints when the window shows.
  void ForceRedraw() override {
    if (view_ == nullptr) return;
    InvalidateRect(view_, nullptr, TRUE);
    PostMessageW(view_, kFrameMessage, 0, 0);
  }

 private:
  static LRESULT CALLBACK ViewProc(HWND window, UINT message, WPARAM wparam,
                                   LPARAM lparam) noexcept {
    if (message == WM_NCCREATE) {
      // The controller comes in as the last argument of CreateWindowExW. Until it is stored here,
      // messages get the default handling.
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
      SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
      return DefWindowProcW(window, message, wparam, lparam);
    }
    auto* self = reinterpret_cast<PlaceholderController*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (message == WM_NCDESTROY) SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    if (self == nullptr) return DefWindowProcW(window, message, wparam, lparam);
    switch (message) {
      case WM_PAINT:
        self->Paint();
        return 0;
      case kFrameMessage:
        self->FrameReady();
        return 0;
      case kDemoMessage:
        self->ShowDemo();
        return 0;
      default:
        return DefWindowProcW(window, message, wparam, lparam);
    }
  }

  void Paint() {
    PAINTSTRUCT ps;
    // BeginPaint also marks the area as painted; without it Windows would keep sending WM_PAINT.
    const HDC dc = BeginPaint(view_, &ps);
    RECT client{};
    GetClientRect(view_, &client);
    const HBRUSH background = CreateSolidBrush(RGB(0x1F, 0x1A, 0x15));
    FillRect(dc, &client, background);
    DeleteObject(background);
    const UINT dpi = GetDpiForWindow(view_);
    // A negative height asks for the character height rather than the cell height. At 144 DPI, 28
    // becomes 42.
    const HFONT font = CreateFontW(-MulDiv(28, static_cast<int>(dpi), 96), 0, 0, 0, 600, FALSE,
                                   FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                                   CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH,
                                   L"Segoe UI");
    const HGDIOBJ old = SelectObject(dc, font);
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, RGB(255, 252, 248));
    DrawTextW(dc, L"Quorvale", -1, &client, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
    // The font must be out of the device context before it is deleted.
    SelectObject(dc, old);
    DeleteObject(font);
    EndPaint(view_, &ps);
  }

  void FrameReady() {
    if (!firstFrame_) {
      firstFrame_ = true;
      // Posted, not called: the demo waits for a later turn of the message loop, after the frame
      // callback below has run and shown the main window.
      if (demo_) PostMessageW(view_, kDemoMessage, 0, 0);
    }
    engine_.FrameDrawn();
  }

  void ShowDemo() {
    struct Demo {
      const char* title;
      const char* body;
    };
    // Oldest first: the last one sits at the bottom.
    const Demo demo[] = {
        {"Design review",
         "Maya: the new onboarding screens are in the shared folder, with notes on every step "
         "and the open questions for Thursday"},
        {"Anna Petrova", "Are we still on for lunch tomorrow? I booked a table for 12:30"},
        {"Release 1.4", "Build 182 passed every check and is ready to ship to the beta group"},
    };
    std::int32_t id = 1;
    for (const auto& d : demo) {
      // Each demo pop-up uses its number, 1 to 3, as both its id and its room.
      hostcore::ValueMap args{{"id", std::int64_t{id}}, {"title", d.title}, {"body", d.body},
                              {"roomId", std::int64_t{id}}};
      engine_.CallHost(hostcore::MethodCall{"show", std::move(args)});
      ++id;
    }
  }

  bool demo_;
  bool firstFrame_ = false;
  PlaceholderEngine engine_;
  HWND view_ = nullptr;
};

}  // namespace

std::unique_ptr<ViewController> PlaceholderEmbedding::CreateViewController(
    int width, int height, const Project& project) {
  const auto& args = project.entrypointArguments;
  // The argument has to match exactly but may stand anywhere in the list.
  const bool demo = std::find(args.begin(), args.end(), "--demo-popups") != args.end();
  return std::make_unique<PlaceholderController>(width, height, demo);
}

}  // namespace qvwin
