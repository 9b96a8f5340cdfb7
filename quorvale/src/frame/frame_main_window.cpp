/*
 * Owns the application frame and, when asked to show the root view, puts up the splash unless
 * content is present.
 */
#include "frame/frame_main_window.h"

namespace quorvale {

FrameMainWindow::FrameMainWindow(ApplicationFrameOptions options)
    : frame_(createApplicationFrame(std::move(options))) {}

FrameMainWindow::~FrameMainWindow() = default;

void FrameMainWindow::showRootView() {
  if (frame_->phase() != FramePhase::content) frame_->showSplash();
  frame_->show();
}

}  // namespace quorvale
