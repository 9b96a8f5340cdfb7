/*
 * Joins the main window to the application's view. Creating the window builds a view controller of
 * the client area's size, registers the plugins and opens the pop-up channel; the channel's
 * handler passes the application's calls to the pop-up manager, and a click on a pop-up travels
 * back over it as a tapped call. Top-level messages go to the controller first, then to the cases
 * here, then to the base window. Teardown runs in the opposite order: pop-ups, channel,
 * controller.
 */
#include "host_window.h"

#include "popup_core.h"
#include "popup_manager.h"
#include "window_rules.h"

namespace qvwin {
namespace {

// The pop-up channel: at most one per process, from the main window's creation to its
// destruction.
class PopupChannel {
 public:
  explicit PopupChannel(BinaryMessenger& messenger) : messenger_(messenger) {
    messenger_.SetMessageHandler(hostcore::kPopupChannel, [](const hostcore::Bytes& call) {
      return hostcore::handlePopupCallBytes(call, NotificationPopupManager::Instance());
    });
  }
  ~PopupChannel() { messenger_.SetMessageHandler(hostcore::kPopupChannel, nullptr); }
  PopupChannel(const PopupChannel&) = delete;
  PopupChannel& operator=(const PopupChannel&) = delete;

  void SendTapped(std::int32_t id) {
    messenger_.Send(hostcore::kPopupChannel, hostcore::encodeCall(hostcore::popupTappedCall(id)));
  }

 private:
  BinaryMessenger& messenger_;
};

// Held outside the window object because the click callback captures nothing: it looks here at
// each click and finds either the current channel or none.
std::unique_ptr<PopupChannel>& popupChannel() {
  static std::unique_ptr<PopupChannel> channel;
  return channel;
}

}  // namespace

HostWindow::HostWindow(Embedding& embedding, Project project)
    : embedding_(embedding), project_(std::move(project)) {}

HostWindow::~HostWindow() {
  if (GetHandle() == nullptr) {
    controller_.reset();
    return;
  }
  // The window outlives this part of the object: tear down what this class set up first.
  OnDestroy();
}

bool HostWindow::OnCreate() {
  if (!Win32Window::OnCreate()) return false;
  const RECT frame = GetClientArea();
  controller_.reset();
  controller_ = embedding_.CreateViewController(frame.right - frame.left,
                                                frame.bottom - frame.top, project_);
  if (!controller_ || controller_->GetEngine() == nullptr || controller_->ViewWindow() == nullptr)
    return false;
  Engine& engine = *controller_->GetEngine();
  RegisterPlugins(engine);
  SetupPopupChannel(engine);
  SetContentWindow(controller_->ViewWindow());
  // Set before the redraw is asked for, so the frame that request produces finds the callback
  // waiting.
  engine.SetNextFrameCallback([this] { Show(); });
  controller_->ForceRedraw();
  return true;
}

// The channel's destructor still calls the engine's messenger, so the channel must go before the
// controller.
void HostWindow::OnDestroy() {
  NotificationPopupManager::Instance().CloseAll();
  popupChannel().reset();
  controller_.reset();
}

void HostWindow::RegisterPlugins(Engine& engine) {
  for (const auto name : kPluginNames) {
    const std::string n(name);
    embedding_.RegisterPlugin(n, engine.RegistrarForPlugin(n));
  }
}

void HostWindow::SetupPopupChannel(Engine& engine) {
  // The old channel must go before the new one is built. In a plain assignment the new channel
  // would register its handler first, and the old one's destructor would then remove it from the
  // same messenger.
  popupChannel().reset();
  popupChannel() = std::make_unique<PopupChannel>(engine.Messenger());
  NotificationPopupManager::Instance().SetClickCallback([](std::int32_t id) {
    if (popupChannel()) popupChannel()->SendTapped(id);
  });
}

LRESULT HostWindow::HandleMessage(HWND window, UINT message, WPARAM wparam,
                                  LPARAM lparam) noexcept {
  if (controller_) {
    if (auto handled = controller_->HandleTopLevelWindowProc(window, message, wparam, lparam))
      return *handled;
  }
  switch (message) {
    case WM_FONTCHANGE:
      if (controller_ && controller_->GetEngine() != nullptr)
        controller_->GetEngine()->ReloadSystemFonts();
      break;
    case WM_COPYDATA: {
      // A later start's arguments; anything malformed is dropped.
      const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
      // Data under another tag is left to the base window; the length is checked before a single
      // byte is read.
      if (data == nullptr || data->dwData != kForwardedArgumentsTag) break;
      if (data->cbData > hostcore::kForwardedArgumentsMax) return FALSE;
      const std::string_view bytes(static_cast<const char*>(data->lpData), data->cbData);
      const auto arguments = hostcore::decodeForwardedArguments(bytes);
      if (!arguments) return FALSE;
      embedding_.OpenArguments(*arguments);
      return TRUE;
    }
    default:
      break;
  }
  return Win32Window::HandleMessage(window, message, wparam, lparam);
}

}  // namespace qvwin
