#pragma once
// Sends events to one user at a steady rate for a while, through the model's event path, so a
// client's event stream sees a storm (load tests). Real time: the server runs on the event loop.
#include <chrono>
#include <cstdint>

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include "testserver/model.h"

namespace kiv::testserver {

class EventInjector : public QObject {
 public:
  EventInjector(Model& model, UserId user, proto::MessengerEvent event, int perSecond,
                std::chrono::milliseconds duration, QObject* parent = nullptr)
      : QObject(parent), model_(&model), user_(user), event_(std::move(event)),
        perSecond_(perSecond), duration_(duration) {
    // Ticks every 5 ms and catches up to the count due by now, so the rate holds even when
    // a tick comes late.
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(5);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] { tick(); });
  }

  void start() {
    clock_.start();
    timer_.start();
  }
  bool finished() const { return !timer_.isActive() && clock_.isValid(); }
  std::int64_t sent() const { return sent_; }

 private:
  void tick() {
    const auto elapsed = std::min<std::int64_t>(clock_.elapsed(), duration_.count());
    const std::int64_t due = elapsed * perSecond_ / 1000;
    while (sent_ < due) {
      model_->injectEvent(user_, event_);
      ++sent_;
    }
    if (elapsed >= duration_.count()) timer_.stop();
  }

  Model* model_;
  UserId user_;
  proto::MessengerEvent event_;
  int perSecond_;
  std::chrono::milliseconds duration_;
  QTimer timer_;
  QElapsedTimer clock_;
  std::int64_t sent_ = 0;
};

}  // namespace kiv::testserver
