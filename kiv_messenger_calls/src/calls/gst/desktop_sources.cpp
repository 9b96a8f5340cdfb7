#include "calls/gst/desktop_sources.h"

#include <QDBusConnection>
#include <QGuiApplication>
#include <QScreen>

#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "async/detach.h"
#include "calls/gst/engine_tables.h"
#include "calls/gst/screencast_portal.h"

namespace kiv::messenger::gstengine {

namespace {

// A connection of our own to the display Qt uses, with the EWMH atoms, for one query.
class EwmhConnection {
 public:
  EwmhConnection() {
    conn_ = xcb_connect(nullptr, &screen_);
    if (conn_ == nullptr || xcb_connection_has_error(conn_) != 0) return;
    xcb_intern_atom_cookie_t* cookies = xcb_ewmh_init_atoms(conn_, &ewmh_);
    ready_ = cookies != nullptr && xcb_ewmh_init_atoms_replies(&ewmh_, cookies, nullptr) != 0;
  }
  ~EwmhConnection() {
    if (ready_) xcb_ewmh_connection_wipe(&ewmh_);
    if (conn_ != nullptr) xcb_disconnect(conn_);
  }
  EwmhConnection(const EwmhConnection&) = delete;
  EwmhConnection& operator=(const EwmhConnection&) = delete;

  bool ready() const { return ready_; }

  std::vector<xcb_window_t> clients() {
    std::vector<xcb_window_t> out;
    xcb_ewmh_get_windows_reply_t list;
    if (xcb_ewmh_get_client_list_reply(&ewmh_, xcb_ewmh_get_client_list(&ewmh_, screen_), &list,
                                       nullptr) != 0) {
      out.assign(list.windows, list.windows + list.windows_len);
      xcb_ewmh_get_windows_reply_wipe(&list);
    }
    return out;
  }

  std::string title(xcb_window_t window) {
    std::string out;
    xcb_ewmh_get_utf8_strings_reply_t name;
    if (xcb_ewmh_get_wm_name_reply(&ewmh_, xcb_ewmh_get_wm_name(&ewmh_, window), &name,
                                   nullptr) != 0) {
      out.assign(name.strings, name.strings_len);
      xcb_ewmh_get_utf8_strings_reply_wipe(&name);
    }
    if (!out.empty()) return out;
    xcb_get_property_reply_t* plain = xcb_get_property_reply(
        conn_,
        xcb_get_property(conn_, 0, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 0, 1024),
        nullptr);
    if (plain != nullptr) {
      out.assign(static_cast<const char*>(xcb_get_property_value(plain)),
                 static_cast<std::size_t>(xcb_get_property_value_length(plain)));
      std::free(plain);
    }
    return out;
  }

  // The window's size, when it still exists.
  std::optional<CaptureArea> area(xcb_window_t window) {
    xcb_get_geometry_reply_t* geo =
        xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, window), nullptr);
    if (geo == nullptr) return std::nullopt;
    CaptureArea a{window, 0, 0, geo->width, geo->height};
    std::free(geo);
    return a;
  }

 private:
  xcb_connection_t* conn_ = nullptr;
  int screen_ = 0;
  xcb_ewmh_connection_t ewmh_{};
  bool ready_ = false;
};

std::optional<CaptureArea> screenArea(QScreen* screen) {
  if (screen == nullptr) return std::nullopt;
  const QRect g = screen->geometry();
  const double ratio = screen->devicePixelRatio();
  CaptureArea a;
  a.x = static_cast<int>(g.x() * ratio);
  a.y = static_cast<int>(g.y() * ratio);
  a.width = static_cast<int>(g.width() * ratio);
  a.height = static_cast<int>(g.height() * ratio);
  if (a.width <= 0 || a.height <= 0) return std::nullopt;
  return a;
}

}  // namespace

bool x11Desktop() {
  const char* display = std::getenv("DISPLAY");
  return display != nullptr && *display != '\0' && qGuiApp != nullptr &&
         QGuiApplication::platformName() == QLatin1String("xcb");
}

namespace {

// The session bus's answer, once known; the check in flight, while it is.
std::optional<bool> portalKnown;
std::optional<async::Completion<bool>> portalAsking;

QCoro::Task<> askPortal(async::Completion<bool> done) {
  auto asking = ScreenCastPortal::available(QDBusConnection::sessionBus());
  const bool there = co_await asking;
  portalKnown = there;
  portalAsking.reset();
  done.complete(there);
}

}  // namespace

QCoro::Task<bool> portalDesktop() {
  if (x11Desktop()) co_return false;
  if (portalKnown) co_return *portalKnown;
  // Held here: a bus that is not there answers at once, before the detach returns.
  async::Completion<bool> waiting;
  if (portalAsking) {
    waiting = *portalAsking;
  } else {
    portalAsking = waiting;
    async::detach(askPortal(waiting));
  }
  const bool there = co_await waiting;
  co_return there;
}

QCoro::Task<std::vector<ScreenShareSource>> desktopSources() {
  std::vector<ScreenShareSource> out;
  if (!x11Desktop()) {
    // The portal's dialog lists the screens and windows itself.
    auto asking = portalDesktop();
    const bool portal = co_await asking;
    if (portal) out.push_back({std::string(kPortalSourceId), std::string(), false});
    co_return out;
  }
  const auto screens = QGuiApplication::screens();
  for (int i = 0; i < screens.size(); ++i) {
    out.push_back({screenSourceId(i), screens[i]->name().toStdString(), false});
  }
  EwmhConnection x;
  if (!x.ready()) co_return out;
  for (xcb_window_t w : x.clients()) {
    out.push_back({windowSourceId(w), x.title(w), true});
  }
  co_return out;
}

std::optional<CaptureArea> captureAreaOf(std::optional<std::string_view> sourceId) {
  if (!x11Desktop()) return std::nullopt;
  if (!sourceId) return screenArea(QGuiApplication::primaryScreen());
  const auto ref = parseSourceId(*sourceId);
  if (!ref) return std::nullopt;
  if (!ref->isWindow) {
    const auto screens = QGuiApplication::screens();
    if (ref->number >= static_cast<std::uint64_t>(screens.size())) return std::nullopt;
    return screenArea(screens[static_cast<int>(ref->number)]);
  }
  // Only windows the window manager lists may be captured.
  EwmhConnection x;
  if (!x.ready()) return std::nullopt;
  for (xcb_window_t w : x.clients()) {
    if (w == ref->number) return x.area(w);
  }
  return std::nullopt;
}

}  // namespace kiv::messenger::gstengine
