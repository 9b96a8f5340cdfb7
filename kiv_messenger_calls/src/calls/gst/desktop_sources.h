#pragma once
// What can be shared on this desktop, and where a chosen source lies. On X11 the screens come
// from Qt and the windows from the window manager's client list. Elsewhere (Wayland) the
// desktop portal's own picker chooses: the list holds its one entry when a portal runs.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <qcoro/qcorotask.h>

#include "calls/webrtc_adapter.h"

namespace kiv::messenger::gstengine {

// A region of the X11 root window (`window` 0), or a whole window; sizes in device pixels.
struct CaptureArea {
  std::uint64_t window = 0;
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// True when captures go through X11 (the Qt platform is xcb and a display is set).
bool x11Desktop();

// The one source of a desktop whose portal chooses what is shared.
inline constexpr std::string_view kPortalSourceId = "portal";
// True when captures go through the desktop portal: not X11, and the session bus has a
// ScreenCast portal. The bus is asked once per process, without blocking; callers that come
// while it answers share that answer.
QCoro::Task<bool> portalDesktop();

// Screens first, in Qt's order, then the client windows the window manager lists, named by
// their UTF-8 title (the plain title when that is missing). Off X11, the portal's one source.
QCoro::Task<std::vector<ScreenShareSource>> desktopSources();

// Where `sourceId` points now; without an id, the primary screen. None when the id names
// nothing that exists.
std::optional<CaptureArea> captureAreaOf(std::optional<std::string_view> sourceId);

}  // namespace kiv::messenger::gstengine
