// Screen sharing with the GStreamer engine on a real X display (run under xvfb-run): sources
// listed from Qt and the window manager's client list, a capture sent to a connected peer,
// rendered there, stopped, and shared again on the same transceiver.
#include <gtest/gtest.h>

#include <QApplication>
#include <QColor>
#include <QImage>
#include <QPalette>
#include <QTemporaryDir>
#include <QWidget>
#include <QWindow>

#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "async/testing.h"
#include "calls/gst/engine_tables.h"
#include "calls/gst/gst_webrtc_adapter.h"
#include "kiv_messenger_calls/tests/gst_test_support.h"

// As in the engine's other tests: GLib's plug-in loader and OpenSSL's per-thread state of the
// DTLS threads stay for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:_dl_init\nleak:libcrypto.so\n";
}
// The slow unwinder sees past GLib's frames, down to the initialiser.
extern "C" const char* __asan_default_options() {
  return "fast_unwind_on_malloc=0";
}

namespace kiv::messenger {
namespace {

using namespace std::chrono_literals;
using async::testing::runUntil;
using gsttest::await;
using gsttest::kHangGuard;
using gsttest::Side;

// A plain green window at a known place. There is no window manager on the test display, so
// the test announces the window in the root's client list the way one would.
struct SharedWindow {
  SharedWindow() {
    widget.setWindowTitle(QStringLiteral("Quarterly notes"));
    widget.setAutoFillBackground(true);
    QPalette p = widget.palette();
    p.setColor(QPalette::Window, QColor(0, 200, 0));
    widget.setPalette(p);
    widget.setGeometry(120, 150, 640, 400);
    widget.show();
    runUntil([&] { return widget.windowHandle() != nullptr && widget.windowHandle()->isExposed(); },
             5s);
    runUntil([] { return false; }, 200ms);
    announce(static_cast<xcb_window_t>(widget.winId()));
  }
  ~SharedWindow() { announce(XCB_NONE); }

  static void announce(xcb_window_t window) {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    const char name[] = "_NET_CLIENT_LIST";
    xcb_intern_atom_reply_t* atom =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof name - 1, name), nullptr);
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    // Checked, so the server has applied it before anyone looks.
    xcb_generic_error_t* error = xcb_request_check(
        c, xcb_change_property_checked(c, XCB_PROP_MODE_REPLACE, root, atom->atom,
                                       XCB_ATOM_WINDOW, 32, window == XCB_NONE ? 0 : 1, &window));
    EXPECT_EQ(error, nullptr);
    std::free(error);
    std::free(atom);
    xcb_disconnect(c);
  }

  std::string sourceId() const { return gstengine::windowSourceId(widget.winId()); }
  QWidget widget;
};

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

bool greenAt(const QImage& image, int x, int y) {
  const QColor c = image.pixelColor(x, y);
  return c.green() > 150 && c.red() < 60 && c.blue() < 60;
}

TEST(GstScreenShare, ListsScreensAndWindows) {
  SharedWindow window;
  auto reporter = std::make_shared<RecordingErrorReporter>();
  RealWebRtcAdapter adapter(reporter, gsttest::toneOptions(440));
  const auto sources = await(adapter.listScreenShareSources());
  ASSERT_GE(sources.size(), 2u);
  EXPECT_EQ(sources.front().id, "screen:0");
  EXPECT_FALSE(sources.front().isWindow);
  EXPECT_EQ(sources.back().id, window.sourceId());
  EXPECT_EQ(sources.back().name, "Quarterly notes");
  EXPECT_TRUE(sources.back().isWindow);

  // Only what is listed can be captured.
  for (const std::string id : {"window:4242", "screen:7", "screen:0 "}) {
    try {
      await(adapter.getDisplayMedia(kScreenShareCaps, id));
      ADD_FAILURE() << id;
    } catch (const ScreenSharePermissionDeniedException& e) {
      EXPECT_EQ(std::string(e.what()),
                "ScreenSharePermissionDeniedException(захват экрана не начат: no such screen or "
                "window)");
    }
  }
}

TEST(GstScreenShare, ShareRenderStopAndShareAgain) {
  SharedWindow window;
  Side a(440.0);
  Side b(660.0);
  a.open();
  b.open();
  gsttest::connect(a, b);
  std::shared_ptr<RtcMediaStream> remote;
  int remoteStreams = 0;
  b.pc->onRemoteVideoStream = [&](std::shared_ptr<RtcMediaStream> s) {
    remote = std::move(s);
    ++remoteStreams;
  };
  auto renderer = await(b.adapter.createVideoRenderer());
  QWidget* view = RealWebRtcAdapter::buildView(*renderer);
  ASSERT_NE(view, nullptr);
  std::unique_ptr<QWidget> viewOwner(view);
  view->resize(640, 480);

  // The whole screen (1920x1080 on the test display), sized down to 1280x720.
  auto screen = await(a.adapter.getDisplayMedia(kScreenShareCaps, "screen:0"));
  ASSERT_EQ(screen->videoTracks().size(), 1u);
  auto sender = await(a.pc->addVideoTrack(screen));
  ASSERT_NE(sender, nullptr);
  await(sender->applyScreenShareCaps(kScreenShareCaps));
  const RtcSdp offer = gsttest::negotiate(a, b);
  EXPECT_EQ(count(offer.sdp, "m=video"), 1) << offer.sdp;
  EXPECT_NE(offer.sdp.find("VP8/90000"), std::string::npos) << offer.sdp;
  EXPECT_NE(offer.sdp.find("b=AS:800"), std::string::npos) << offer.sdp;
  ASSERT_TRUE(runUntil([&] { return remote != nullptr; }, kHangGuard));
  ASSERT_EQ(remote->videoTracks().size(), 1u);
  renderer->setSrcObject(remote);
  ASSERT_TRUE(runUntil([&] { return RealWebRtcAdapter::framesShown(*renderer) >= 3; }, kHangGuard));
  QImage frame = RealWebRtcAdapter::lastFrame(*renderer);
  EXPECT_EQ(frame.size(), QSize(1280, 720));
  // The window's middle, two thirds of the way down in scale.
  EXPECT_TRUE(greenAt(frame, (120 + 320) * 2 / 3, (150 + 200) * 2 / 3));
  // The view letterboxes the frame, unmirrored: black bars above and below, the window on
  // the left as on the screen.
  const QImage shot = view->grab().toImage();
  EXPECT_TRUE(greenAt(shot, (120 + 320) / 3, 60 + (150 + 200) / 3));
  EXPECT_EQ(shot.pixelColor((120 + 320) / 3, 20), QColor(Qt::black));

  // Removing the sender stops the picture; the audio carries on.
  await(a.pc->removeVideoSender(sender));
  const RtcSdp afterRemoval = gsttest::negotiate(a, b);
  EXPECT_EQ(count(afterRemoval.sdp, "m=video"), 1);
  // Frames on their way still land; then none for a good while (a share still sent would
  // bring 15 a second).
  int stopped = RealWebRtcAdapter::framesShown(*renderer);
  auto lastChange = std::chrono::steady_clock::now();
  EXPECT_TRUE(runUntil(
      [&] {
        const int now = RealWebRtcAdapter::framesShown(*renderer);
        if (now != stopped) {
          stopped = now;
          lastChange = std::chrono::steady_clock::now();
        }
        return std::chrono::steady_clock::now() - lastChange > 1500ms;
      }));
  const auto audioBefore = b.sample().receivedPackets.value_or(0);
  EXPECT_TRUE(runUntil([&] { return b.sample().receivedPackets.value_or(0) > audioBefore; }, kHangGuard));
  await(screen->dispose());

  // A second share, of the window this time, goes out on the same transceiver.
  auto shared = await(a.adapter.getDisplayMedia(kScreenShareCaps, window.sourceId()));
  auto again = await(a.pc->addVideoTrack(shared));
  ASSERT_NE(again, nullptr);
  int shown = remoteStreams;
  const RtcSdp reoffer = gsttest::negotiate(a, b);
  EXPECT_EQ(count(reoffer.sdp, "m=video"), 1) << reoffer.sdp;
  EXPECT_NE(reoffer.sdp.find("a=sendonly"), std::string::npos) << reoffer.sdp;
  ASSERT_TRUE(runUntil(
      [&] {
        // Whether the engine reports the stream anew or keeps the old one, the renderer follows.
        if (remoteStreams != shown) {
          shown = remoteStreams;
          renderer->setSrcObject(remote);
        }
        return RealWebRtcAdapter::framesShown(*renderer) >= stopped + 3;
      },
      kHangGuard));
  frame = RealWebRtcAdapter::lastFrame(*renderer);
  EXPECT_EQ(frame.size(), QSize(640, 400));
  EXPECT_TRUE(greenAt(frame, 320, 200));

  await(renderer->dispose());
  await(shared->dispose());
  await(a.pc->close());
  await(b.pc->close());
  await(a.mic->dispose());
  await(b.mic->dispose());
}

}  // namespace
}  // namespace kiv::messenger

int main(int argc, char** argv) {
  // A real X display (xvfb-run): captures read its screen and windows.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "xcb");
  QTemporaryDir runtimeDir;
  if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) {
    qputenv("XDG_RUNTIME_DIR", runtimeDir.path().toUtf8());
  }
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
