/*
 * Keeps the text size factor on a step of the table: hydrate loads it from the store and setScale
 * changes and saves it, both setting scale_ before they emit changed, so that listeners read the
 * new value.
 */
#include "settings/text_scale_controller.h"

#include <cmath>

#include "utils/quiet_store.h"
#include "utils/shortest_decimal.h"

namespace quorvale {

TextScaleController::TextScaleController(std::shared_ptr<kiv::messenger::KeyValueStore> store,
                                         QObject* parent)
    : QObject(parent), store_(std::move(store)) {}

TextScaleController& TextScaleController::instance() {
  static auto* controller = new TextScaleController();
  return *controller;
}

double TextScaleController::nearestStep(double x) {
  if (!std::isfinite(x)) return kTextScaleSteps.front();
  double best = kTextScaleSteps.front();
  double bestDistance = std::abs(x - best);
  for (double step : kTextScaleSteps) {
    const double distance = std::abs(x - step);
    // The steps ascend and the comparison is strict, so an equal distance keeps the smaller step.
    // For 1.2 the distance to 1.15 is 0.05 and to 1.3 is 0.1, which gives 1.15.
    if (distance < bestDistance) {
      best = step;
      bestDistance = distance;
    }
  }
  return best;
}

QCoro::Task<> TextScaleController::hydrate() {
  auto reading = kiv::messenger::readQuietly(store_, QString::fromUtf16(kTextScaleKey));
  const std::optional<QString> value = co_await reading;
  double scale = 1.0;
  if (value) {
    bool ok = false;
    const double parsed = value->trimmed().toDouble(&ok);
    if (ok) scale = nearestStep(parsed);
  }
  scale_ = scale;
  Q_EMIT changed();
}

QCoro::Task<> TextScaleController::setScale(double scale) {
  const double step = nearestStep(scale);
  // Compared after snapping: 1.14 while 1.15 is in use neither signals nor writes.
  if (step == scale_) co_return;
  scale_ = step;
  Q_EMIT changed();
  auto writing = kiv::messenger::writeQuietly(store_, QString::fromUtf16(kTextScaleKey),
                                              kiv::messenger::shortestDecimal(step));
  co_await writing;
}

}  // namespace quorvale
