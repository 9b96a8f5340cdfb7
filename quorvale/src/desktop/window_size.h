#pragma once
// The remembered window size: restored at start-up clamped to the screen, saved half a second
// after resizing stops (never while maximised, minimised or hidden). Sizes are logical pixels
// of the window's client area.
#include <memory>
#include <optional>

#include <QSizeF>
#include <QString>

#include <qcoro/qcorotask.h>

#include "async/scheduler.h"

namespace kiv::messenger {
class KeyValueStore;
}

namespace quorvale {

class WindowService;

inline constexpr char16_t kWindowSizeKey[] = u"quorvale_window_size_v1";
inline constexpr QSizeF kMinimumWindowSize{640, 480};
inline constexpr QSizeF kDefaultWindowSize{1280, 720};
inline constexpr double kLargestStoredDimension = 16000;
inline constexpr kiv::async::Duration kWindowSizeSaveDelay{500};

// "<width>;<height>", each a complete finite decimal above 0 and at most 16000.
std::optional<QSizeF> parseWindowSize(const std::optional<QString>& text);
// "1280.0;720.0": each dimension in its shortest round-trip form.
QString formatWindowSize(QSizeF size);
// Into 640 … max(screen, 640) × 480 … max(screen, 480); an empty or non-finite screen
// dimension has no upper bound; a non-finite remembered dimension takes the default.
QSizeF clampWindowSize(QSizeF remembered, QSizeF screen);

class WindowSizeController {
 public:
  explicit WindowSizeController(std::shared_ptr<kiv::messenger::KeyValueStore> store);
  QCoro::Task<> hydrate();
  std::optional<QSizeF> remembered() const { return remembered_; }
  std::optional<QSizeF> sizeToApply(QSizeF screen) const;
  // Writes only a changed size; a failed write is ignored.
  QCoro::Task<> remember(QSizeF size);

 private:
  std::shared_ptr<kiv::messenger::KeyValueStore> store_;
  std::optional<QSizeF> remembered_;
};

class WindowSizeSaver {
 public:
  WindowSizeSaver(WindowService& window, WindowSizeController& sizes,
                  kiv::async::Scheduler& scheduler);
  ~WindowSizeSaver();
  // Minimum size, the remembered size, then following resizes; once; never fails.
  QCoro::Task<> restoreAndWatch();
  bool watching() const { return *watching_; }
  void onWindowResized();

 private:
  void save();
  WindowService& window_;
  WindowSizeController& sizes_;
  kiv::async::Scheduler& scheduler_;
  kiv::async::TimerHandle saveTimer_;
  // Shared with the window listener, which may outlive this object.
  std::shared_ptr<bool> watching_ = std::make_shared<bool>(false);
  std::shared_ptr<WindowSizeSaver*> self_ = std::make_shared<WindowSizeSaver*>(this);
};

}  // namespace quorvale
