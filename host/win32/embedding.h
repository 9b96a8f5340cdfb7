#pragma once
// What the main window needs of the UI runtime's Windows embedding. The program supplies a
// placeholder view (Debian has no Qt for mingw); tests supply a recording fake.
#include "win32_system.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "channel_codec.h"

namespace qvwin {

// Where the runtime's files and the compiled application lie, and the application's arguments.
struct Project {
  std::wstring assetsPath;
  std::wstring icuDataPath;
  std::wstring aotLibraryPath;
  std::vector<std::string> entrypointArguments;
};

class BinaryMessenger {
 public:
  virtual ~BinaryMessenger() = default;
  // Sends one message to the application; no reply is awaited.
  virtual void Send(const std::string& channel, const hostcore::Bytes& message) = 0;
  // The handler answers each message from the application; an empty one removes it.
  virtual void SetMessageHandler(const std::string& channel,
                                 std::function<hostcore::Bytes(const hostcore::Bytes&)> handler) = 0;
};

class PluginRegistrar {
 public:
  virtual ~PluginRegistrar() = default;
};

class Engine {
 public:
  virtual ~Engine() = default;
  virtual BinaryMessenger& Messenger() = 0;
  virtual PluginRegistrar* RegistrarForPlugin(const std::string& name) = 0;
  virtual void ReloadSystemFonts() = 0;
  // Runs once, after the next frame is drawn.
  virtual void SetNextFrameCallback(std::function<void()> callback) = 0;
};

class ViewController {
 public:
  virtual ~ViewController() = default;
  // Nothing when the runtime could not start.
  virtual Engine* GetEngine() = 0;
  // The view's native child window; none when there is no view.
  virtual HWND ViewWindow() = 0;
  // A chance at each top-level message first: a result when it handled it.
  virtual std::optional<LRESULT> HandleTopLevelWindowProc(HWND window, UINT message,
                                                          WPARAM wparam, LPARAM lparam) = 0;
  virtual void ForceRedraw() = 0;
};

class Embedding {
 public:
  virtual ~Embedding() = default;
  // Width and height in physical pixels.
  virtual std::unique_ptr<ViewController> CreateViewController(int width, int height,
                                                               const Project& project) = 0;
  virtual UINT MonitorDpiOf(HMONITOR monitor) = 0;
  // Registers the native plugin of that name with its registrar.
  virtual void RegisterPlugin(const std::string& name, PluginRegistrar* registrar) = 0;
  // The arguments of a later start of the program (a link clicked while it runs).
  virtual void OpenArguments(const std::vector<std::string>& arguments) = 0;
};

}  // namespace qvwin
