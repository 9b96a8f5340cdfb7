/*
 * Runs callbacks after a delay, either on QTimer or on a clock that moves only when told to.
 * callAfter gives each callback an id and leaves the waiting to the concrete schedule(); the
 * returned handle later cancels or queries by that id. Timer builds restarting and repeating on
 * these one-shot callbacks.
 */
#include "async/scheduler.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include "async/loop.h"

namespace kiv::async {

TimerHandle& TimerHandle::operator=(TimerHandle&& o) noexcept {
  if (this != &o) {
    cancel();
    scheduler_ = std::exchange(o.scheduler_, nullptr);
    alive_ = std::move(o.alive_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void TimerHandle::cancel() {
  // scheduler_ is a plain pointer, so the weak token must be checked before it is used; id 0 means
  // there is nothing to cancel.
  if (id_ != 0 && !alive_.expired()) scheduler_->cancel(id_);
  id_ = 0;
}

bool TimerHandle::isPending() const {
  return id_ != 0 && !alive_.expired() && scheduler_->isPending(id_);
}

Scheduler::Scheduler() : alive_(std::make_shared<int>(0)) {}
Scheduler::~Scheduler() = default;

TimerHandle Scheduler::callAfter(Duration delay, std::function<void()> fn) {
  if (delay < Duration::zero()) delay = Duration::zero();
  std::uint64_t id = nextId_++;
  schedule(id, delay, std::move(fn));
  return TimerHandle(this, alive_, id);
}

Scheduler& Scheduler::real() {
  // Never destroyed: timers may still be pending when static destructors run.
  static auto* instance = new RealScheduler;
  return *instance;
}

// ---- RealScheduler

namespace {
const QElapsedTimer& monotonic() {
  static QElapsedTimer t = [] {
    QElapsedTimer e;
    e.start();
    return e;
  }();
  return t;
}
}  // namespace

RealScheduler::RealScheduler() : context_(std::make_unique<QObject>()) {}

RealScheduler::~RealScheduler() {
  // The timers are children of the context and go with it.
  timers_.clear();
}

Duration RealScheduler::now() const {
  return Duration(monotonic().elapsed());
}

std::int64_t RealScheduler::systemMillis() const {
  return QDateTime::currentMSecsSinceEpoch();
}

void RealScheduler::schedule(std::uint64_t id, Duration delay, std::function<void()> fn) {
  auto* timer = new QTimer(context_.get());
  timer->setSingleShot(true);
  timer->setTimerType(delay < 2s ? Qt::PreciseTimer : Qt::CoarseTimer);
  QObject::connect(timer, &QTimer::timeout, timer, [this, id, timer, fn = std::move(fn)]() {
    // The id goes first, so a cancel() from within fn finds nothing and cannot delete the timer
    // that is still emitting; deleteLater waits for the same reason.
    timers_.erase(id);
    timer->deleteLater();
    fn();
  });
  timers_[id] = timer;
  timer->start(static_cast<int>(std::min<std::int64_t>(delay.count(), INT32_MAX)));
}

void RealScheduler::cancel(std::uint64_t id) {
  auto it = timers_.find(id);
  if (it == timers_.end()) return;
  delete it->second;
  timers_.erase(it);
}

bool RealScheduler::isPending(std::uint64_t id) const {
  return timers_.count(id) != 0;
}

// ---- VirtualScheduler

VirtualScheduler::VirtualScheduler(std::int64_t systemMillisAtStart)
    : epoch_(systemMillisAtStart) {}
VirtualScheduler::~VirtualScheduler() = default;

void VirtualScheduler::schedule(std::uint64_t id, Duration delay, std::function<void()> fn) {
  Key key{now_ + delay, id};
  timers_.emplace(key, std::move(fn));
  // The map is ordered by due time, so cancel() needs this second index to rebuild the key from an
  // id alone.
  dueById_[id] = key.due;
}

void VirtualScheduler::cancel(std::uint64_t id) {
  auto it = dueById_.find(id);
  if (it == dueById_.end()) return;
  timers_.erase(Key{it->second, id});
  dueById_.erase(it);
}

bool VirtualScheduler::isPending(std::uint64_t id) const {
  return dueById_.count(id) != 0;
}

std::optional<Duration> VirtualScheduler::nextDelay() const {
  if (timers_.empty()) return std::nullopt;
  return timers_.begin()->first.due - now_;
}

bool VirtualScheduler::fireFirstDueBy(Duration limit) {
  if (timers_.empty() || timers_.begin()->first.due > limit) return false;
  // Taken out of both maps before it runs, so the callback may set or cancel timers freely and
  // already counts as fired.
  auto node = timers_.extract(timers_.begin());
  dueById_.erase(node.key().id);
  now_ = std::max(now_, node.key().due);
  node.mapped()();
  drain();
  return true;
}

// With a 4 ms periodic timer started at 0, advance(10ms) fires it at 4 and 8, leaves the one due
// at 12 and ends with now_ at 10.
void VirtualScheduler::advance(Duration d) {
  const Duration target = now_ + std::max(d, Duration::zero());
  drain();
  while (fireFirstDueBy(target)) {
  }
  now_ = target;
  drain();
}

bool VirtualScheduler::runNext() {
  // Posted work may set or cancel timers, so it runs before the next one is chosen.
  drain();
  if (timers_.empty()) return false;
  return fireFirstDueBy(timers_.begin()->first.due);
}

// ---- Timer

void Timer::arm(Duration delay) {
  handle_ = scheduler_->callAfter(delay, [this] {
    // Armed again before onFire_, so that a stop() inside the callback cancels the next round too.
    if (periodic_) arm(interval_);
    onFire_();
  });
}

void Timer::start(Duration delay) {
  periodic_ = false;
  arm(delay);
}

void Timer::startPeriodic(Duration interval) {
  periodic_ = true;
  interval_ = interval;
  arm(interval);
}

void Timer::stop() {
  periodic_ = false;
  handle_.cancel();
}

}  // namespace kiv::async
