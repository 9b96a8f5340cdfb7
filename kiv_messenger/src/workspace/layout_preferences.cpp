/*
 * Converts the navigation style and the sidebar width to and from stored text and holds the live
 * value of each. The style is written on each change, while a width change is split: preview()
 * updates memory and signals, and commit() writes the result later. Hydrating replaces the value
 * without a signal, so listeners that read it earlier are not told.
 */
#include "workspace/layout_preferences.h"

#include <algorithm>
#include <cmath>

#include "utils/quiet_store.h"

namespace kiv::messenger {

namespace {

// Indexed by the NavStyle value in both directions, so the order must match the enum; a new style
// needs an entry here and a higher bound in navStyleFromId.
const QString kIds[] = {QStringLiteral("auto"), QStringLiteral("kebab"),
                        QStringLiteral("side_rail"), QStringLiteral("bottom_nav")};

}  // namespace

QString navStyleId(NavStyle style) { return kIds[static_cast<int>(style)]; }

std::optional<NavStyle> navStyleFromId(const std::optional<QString>& id) {
  if (!id) return std::nullopt;
  for (int i = 0; i < 4; ++i) {
    if (*id == kIds[i]) return static_cast<NavStyle>(i);
  }
  return std::nullopt;
}

NavStyleController::NavStyleController(std::shared_ptr<KeyValueStore> store, QObject* parent)
    : QObject(parent), store_(std::move(store)) {}

NavStyleController& NavStyleController::instance() {
  static auto* controller = new NavStyleController();
  return *controller;
}

QCoro::Task<> NavStyleController::hydrate() {
  const auto value = co_await readQuietly(store_, QString::fromUtf16(kNavStyleKey));
  style_ = navStyleFromId(value).value_or(NavStyle::automatic);
}

QCoro::Task<> NavStyleController::setStyle(NavStyle style) {
  if (style == style_) co_return;
  style_ = style;
  Q_EMIT changed();
  co_await writeQuietly(store_, QString::fromUtf16(kNavStyleKey), navStyleId(style));
}

std::optional<double> parseSidebarWidth(const std::optional<QString>& text) {
  if (!text) return std::nullopt;
  bool ok = false;
  const double value = text->trimmed().toDouble(&ok);
  if (!ok || !std::isfinite(value) || value < kMinSidebarWidth || value > kMaxStoredSidebarWidth)
    return std::nullopt;
  return value;
}

double clampSidebarWidth(double width, double available) {
  if (!std::isfinite(width)) width = kDefaultSidebarWidth;
  if (!std::isfinite(available) || available <= 0) return kMinSidebarWidth;
  // Keeps the bounds in order, which std::clamp requires: 500 available would give an upper bound
  // of 250, below the minimum, so it becomes 280.
  const double upper = std::max(kMinSidebarWidth, available / 2);
  return std::clamp(width, kMinSidebarWidth, upper);
}

SidebarWidthController::SidebarWidthController(std::shared_ptr<KeyValueStore> store,
                                               QObject* parent)
    : QObject(parent), store_(std::move(store)) {}

SidebarWidthController& SidebarWidthController::instance() {
  static auto* controller = new SidebarWidthController();
  return *controller;
}

QCoro::Task<> SidebarWidthController::hydrate() {
  const auto value = co_await readQuietly(store_, QString::fromUtf16(kSidebarWidthKey));
  width_ = parseSidebarWidth(value).value_or(kDefaultSidebarWidth);
}

void SidebarWidthController::preview(double width) {
  if (!std::isfinite(width)) return;
  width = std::max(width, kMinSidebarWidth);
  if (width == width_) return;
  width_ = width;
  Q_EMIT changed();
}

QCoro::Task<> SidebarWidthController::commit() {
  // std::round rounds halves away from zero.
  const auto rounded = static_cast<qint64>(std::round(width_));
  co_await writeQuietly(store_, QString::fromUtf16(kSidebarWidthKey), QString::number(rounded));
}

QCoro::Task<> SidebarWidthController::reset() {
  preview(kDefaultSidebarWidth);
  co_await commit();
}

}  // namespace kiv::messenger
