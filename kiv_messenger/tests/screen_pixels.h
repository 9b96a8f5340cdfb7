// What a shown window's backing store holds against a fresh render of the same widgets: a view
// that scrolls by moving pixels it should have repainted leaves ghosts that only the first shows.
#pragma once

#include <QImage>
#include <QScreen>
#include <QWidget>

namespace kiv::messenger::testing {

// The number of pixels in which the window as last painted differs from a fresh render of it,
// after painting what is pending. The offscreen platform grabs the window's backing store.
// Ghosts and stale bands run to thousands; an antialiased edge cut by a scroll view's border
// may differ in a handful (kFewEdgePixels).
constexpr int kFewEdgePixels = 24;
inline int pixelsUnlikeAFreshRender(QWidget& window) {
  window.repaint();
  const QImage shown = window.screen()->grabWindow(window.winId()).toImage().convertToFormat(QImage::Format_RGB32);
  const QImage fresh = window.grab().toImage().convertToFormat(QImage::Format_RGB32);
  if (shown.size() != fresh.size()) return shown.width() * shown.height() + 1;
  int differing = 0;
  for (int y = 0; y < fresh.height(); ++y) {
    const auto* a = reinterpret_cast<const QRgb*>(shown.constScanLine(y));
    const auto* b = reinterpret_cast<const QRgb*>(fresh.constScanLine(y));
    for (int x = 0; x < fresh.width(); ++x) differing += a[x] != b[x] ? 1 : 0;
  }
  return differing;
}

}  // namespace kiv::messenger::testing
