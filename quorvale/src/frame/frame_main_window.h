#pragma once
// The program's main window: the application frame, showing the splash until a root view is
// set into it.
#include <memory>

#include "app/startup.h"
#include "frame/application_frame.h"

namespace quorvale {

class FrameMainWindow : public MainWindowHost {
 public:
  explicit FrameMainWindow(ApplicationFrameOptions options = {});
  ~FrameMainWindow() override;

  QWidget* window() override { return frame_.get(); }
  ApplicationFrame& frame() { return *frame_; }
  // Shows the frame; it keeps the splash until a root view is set as its content.
  void showRootView() override;

 private:
  std::unique_ptr<ApplicationFrame> frame_;
};

}  // namespace quorvale
