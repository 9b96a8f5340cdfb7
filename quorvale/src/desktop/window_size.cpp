/*
 * Stores the window size as text in a key-value store and brings it back within the limits of the
 * current screen. The controller owns the remembered value and its store traffic, while the saver
 * connects it to the window: restoreAndWatch() loads, applies and only then listens, and later
 * resizes lead through a delayed save() to remember(). Both work in coroutines, so code after a
 * co_await has to allow for what happened in between. Store failures are swallowed and leave the
 * window usable without a remembered size.
 */
#include "desktop/window_size.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "async/detach.h"
#include "platform/window_service.h"
#include "utils/key_value_store.h"
#include "utils/shortest_decimal.h"

namespace quorvale {

namespace {

// A whole decimal number and nothing else: no spaces, sign "+", hex, "inf" or "nan".
std::optional<double> parseDimension(const QString& part) {
  // Characters outside Latin-1 turn into '?', which the loop below refuses.
  const QByteArray text = part.toLatin1();
  if (text.isEmpty() || part.size() != text.size()) return std::nullopt;
  for (char c : text) {
    // from_chars would accept "inf" and "nan", so letters other than the exponent's are refused
    // first. The minus is needed for exponents such as "1e-3"; a leading one gets through here and
    // fails the value <= 0 test.
    const bool allowed = (c >= '0' && c <= '9') || c == '.' || c == '-' || c == 'e' || c == 'E';
    if (!allowed) return std::nullopt;
  }
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value,
                                            std::chars_format::general);
  // The number must reach the end of the text: "12.5.1" parses as 12.5, stops at the second point
  // and is refused.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (!std::isfinite(value) || value <= 0 || value > kLargestStoredDimension) return std::nullopt;
  return value;
}

double clampDimension(double value, double fallback, double minimum, double screen) {
  if (!std::isfinite(value)) value = fallback;
  // std::clamp needs an upper bound not below the lower one, so a small screen is raised to the
  // minimum. With a minimum of 640, a width of 3000 becomes 1920 on a 1920 screen and 640 on a 500
  // one.
  const double upper = std::isfinite(screen) && screen > 0 ? std::max(screen, minimum)
                                                            : std::numeric_limits<double>::infinity();
  return std::clamp(value, minimum, upper);
}

}  // namespace

std::optional<QSizeF> parseWindowSize(const std::optional<QString>& text) {
  if (!text || text->isEmpty()) return std::nullopt;
  // Empty parts are kept, so "1280;" has two parts and fails in parseDimension(), while "1;2;3"
  // fails on the count.
  const QStringList parts = text->split(u';');
  if (parts.size() != 2) return std::nullopt;
  const auto width = parseDimension(parts[0]);
  const auto height = parseDimension(parts[1]);
  if (!width || !height) return std::nullopt;
  return QSizeF(*width, *height);
}

QString formatWindowSize(QSizeF size) {
  return kiv::messenger::shortestDecimal(size.width()) + u';' +
         kiv::messenger::shortestDecimal(size.height());
}

QSizeF clampWindowSize(QSizeF remembered, QSizeF screen) {
  return QSizeF(clampDimension(remembered.width(), kDefaultWindowSize.width(),
                               kMinimumWindowSize.width(), screen.width()),
                clampDimension(remembered.height(), kDefaultWindowSize.height(),
                               kMinimumWindowSize.height(), screen.height()));
}

// ---- WindowSizeController

WindowSizeController::WindowSizeController(std::shared_ptr<kiv::messenger::KeyValueStore> store)
    : store_(std::move(store)) {}

QCoro::Task<> WindowSizeController::hydrate() {
  std::optional<QString> text;
  try {
    auto reading = store_->read(QString::fromUtf16(kWindowSizeKey));
    auto awaited = co_await reading;
    text = std::move(awaited);
  } catch (...) {
    // A failed read counts as nothing stored: remembered_ is then cleared below, not left at an
    // earlier value.
    text.reset();
  }
  remembered_ = parseWindowSize(text);
}

std::optional<QSizeF> WindowSizeController::sizeToApply(QSizeF screen) const {
  // None means the caller leaves the window's size alone; the default size is not applied here.
  if (!remembered_) return std::nullopt;
  return clampWindowSize(*remembered_, screen);
}

QCoro::Task<> WindowSizeController::remember(QSizeF size) {
  if (remembered_ && *remembered_ == size) co_return;
  // Set before the write is awaited, so a repeated call with the same size returns early while the
  // first write is still running. After a failed write, the same size is not tried again until
  // another one has been remembered.
  remembered_ = size;
  // The coroutine's own reference keeps the store alive during the write, and no member is used
  // after the co_await.
  auto store = store_;
  try {
    auto writing = store->write(QString::fromUtf16(kWindowSizeKey), formatWindowSize(size));
    co_await writing;
  } catch (...) {
  }
}

// ---- WindowSizeSaver

WindowSizeSaver::WindowSizeSaver(WindowService& window, WindowSizeController& sizes,
                                 kiv::async::Scheduler& scheduler)
    : window_(window), sizes_(sizes), scheduler_(scheduler) {}

// Empties the shared slot, so the window listener and a suspended restoreAndWatch() find null and
// do not touch the destroyed object.
WindowSizeSaver::~WindowSizeSaver() {
  *self_ = nullptr;
}

QCoro::Task<> WindowSizeSaver::restoreAndWatch() {
  if (*watching_) co_return;
  auto self = self_;
  try {
    window_.ensureReady();
    window_.setMinimumSize(kMinimumWindowSize);
    auto hydrating = sizes_.hydrate();
    co_await hydrating;
    // The saver may have been destroyed during the wait. The local copy of self_ lives in the
    // coroutine frame and can still be asked, whereas members may be read only after this test.
    if (!*self) co_return;
    const QSizeF screen = window_.screenSize();
    if (auto size = sizes_.sizeToApply(screen)) window_.setSize(*size);
    // Added after setSize(), so a resize event raised within that call is not heard. watching_
    // turns true only after this succeeds, which lets a failed attempt be repeated.
    window_.addListener([self](const QString& event) {
      if (*self && event == QLatin1String("resize")) (*self)->onWindowResized();
    });
    *watching_ = true;
  } catch (...) {
  }
}

void WindowSizeSaver::onWindowResized() {
  // No size is passed on: save() reads the window when the timer fires, and so stores the size of
  // that moment.
  saveTimer_ = scheduler_.callAfter(kWindowSizeSaveDelay, [this] { save(); });
}

void WindowSizeSaver::save() {
  try {
    // The state is also judged when the timer fires. A window maximised since the resize saves
    // nothing, and the earlier stored size stays.
    if (window_.isMaximized() || window_.isMinimized() || !window_.isVisible()) return;
    kiv::async::detach(sizes_.remember(window_.size()));
  } catch (...) {
  }
}

}  // namespace quorvale
