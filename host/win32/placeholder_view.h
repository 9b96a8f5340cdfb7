#pragma once
// The program's stand-in for the application's view: a child window painting the product
// name, behind a loopback messenger. With "--demo-popups" among its arguments it shows three
// notification pop-ups through the channel once its first frame is drawn.
#include "embedding.h"

namespace qvwin {

class PlaceholderEmbedding final : public Embedding {
 public:
  std::unique_ptr<ViewController> CreateViewController(int width, int height,
                                                       const Project& project) override;
  UINT MonitorDpiOf(HMONITOR monitor) override { return MonitorDpi(monitor); }
  // The placeholder has no native plugins.
  void RegisterPlugin(const std::string&, PluginRegistrar*) override {}
  void OpenArguments(const std::vector<std::string>&) override {}
};

}  // namespace qvwin
