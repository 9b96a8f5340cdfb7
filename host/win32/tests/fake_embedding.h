#pragma once
// A recording stand-in for the UI runtime's embedding: a real child window as the view, a
// messenger that keeps what the host sends and can call the host's handlers, and a frame
// the test draws by hand.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "channel_codec.h"
#include "embedding.h"
#include "loopback_messenger.h"

namespace qvwin::testing {

class FakeMessenger final : public LoopbackMessenger {
 public:
  void Send(const std::string& channel, const hostcore::Bytes& message) override {
    sent.emplace_back(channel, message);
  }
  // The application's call; nothing when no handler listens.
  std::optional<hostcore::Reply> Call(const std::string& channel, const hostcore::MethodCall& call) {
    auto reply = Deliver(channel, hostcore::encodeCall(call));
    if (!reply) return std::nullopt;
    return hostcore::decodeReply(*reply);
  }
  // The calls the host sent, decoded.
  std::vector<hostcore::MethodCall> SentCalls() const {
    std::vector<hostcore::MethodCall> out;
    for (const auto& [channel, bytes] : sent)
      if (auto call = hostcore::decodeCall(bytes)) out.push_back(*call);
    return out;
  }

  std::vector<std::pair<std::string, hostcore::Bytes>> sent;
};

class FakeEngine final : public Engine {
 public:
  // The messenger outlives the engine, so tests read it after the window went.
  explicit FakeEngine(FakeMessenger& m) : messenger(m) {}
  BinaryMessenger& Messenger() override { return messenger; }
  PluginRegistrar* RegistrarForPlugin(const std::string& name) override {
    return &registrars[name];
  }
  void ReloadSystemFonts() override { ++fontReloads; }
  void SetNextFrameCallback(std::function<void()> callback) override {
    nextFrame = std::move(callback);
  }
  void DrawFrame() {
    if (auto callback = std::exchange(nextFrame, nullptr)) callback();
  }

  FakeMessenger& messenger;
  std::map<std::string, PluginRegistrar> registrars;
  std::function<void()> nextFrame;
  int fontReloads = 0;
};

class FakeController final : public ViewController {
 public:
  FakeController(int width, int height, bool withEngine, FakeMessenger& messenger)
      : engine(messenger), withEngine_(withEngine) {
    view_ = CreateWindowExW(0, L"STATIC", L"", WS_CHILD | WS_VISIBLE, 0, 0, width, height,
                            HWND_MESSAGE, nullptr, GetModuleHandleW(nullptr), nullptr);
  }
  ~FakeController() override { DestroyWindow(view_); }
  Engine* GetEngine() override { return withEngine_ ? &engine : nullptr; }
  HWND ViewWindow() override { return view_; }
  std::optional<LRESULT> HandleTopLevelWindowProc(HWND, UINT message, WPARAM, LPARAM) override {
    if (message == claimed) return 42;
    return std::nullopt;
  }
  void ForceRedraw() override { ++redraws; }

  FakeEngine engine;
  UINT claimed = WM_APP + 7;
  int redraws = 0;

 private:
  bool withEngine_;
  HWND view_ = nullptr;
};

class FakeEmbedding final : public Embedding {
 public:
  std::unique_ptr<ViewController> CreateViewController(int width, int height,
                                                       const Project& project) override {
    size = {width, height};
    projects.push_back(project);
    auto controller = std::make_unique<FakeController>(width, height, withEngine, messenger);
    last = controller.get();
    return controller;
  }
  UINT MonitorDpiOf(HMONITOR) override { return dpi; }
  void RegisterPlugin(const std::string& name, PluginRegistrar* registrar) override {
    plugins.emplace_back(name, registrar);
  }
  void OpenArguments(const std::vector<std::string>& arguments) override {
    opened.push_back(arguments);
  }

  bool withEngine = true;
  UINT dpi = 96;
  FakeMessenger messenger;
  // The latest controller; gone once the window released it.
  FakeController* last = nullptr;
  std::pair<int, int> size;
  std::vector<Project> projects;
  std::vector<std::pair<std::string, PluginRegistrar*>> plugins;
  std::vector<std::vector<std::string>> opened;
};

}  // namespace qvwin::testing
