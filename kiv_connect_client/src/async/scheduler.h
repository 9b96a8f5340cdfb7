#pragma once
// The clock and timer seam. Every timer of the runtime goes through a Scheduler, so tests
// swap in VirtualScheduler and run 8 s timeouts and 30 s back-offs in microseconds.
#include <chrono>
#include <coroutine>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>

class QObject;

namespace kiv::async {

using Duration = std::chrono::milliseconds;
using namespace std::chrono_literals;

class Scheduler;

// A pending one-shot timer. Destroying or cancelling it stops the timer; both are harmless
// after it fired and after its scheduler is gone. Move-only.
class TimerHandle {
 public:
  TimerHandle() = default;
  TimerHandle(TimerHandle&& o) noexcept { *this = std::move(o); }
  TimerHandle& operator=(TimerHandle&& o) noexcept;
  TimerHandle(const TimerHandle&) = delete;
  TimerHandle& operator=(const TimerHandle&) = delete;
  ~TimerHandle() { cancel(); }

  void cancel();
  // Leaves the timer running without a handle.
  void release() { id_ = 0; }
  bool isPending() const;

 private:
  friend class Scheduler;
  TimerHandle(Scheduler* s, std::weak_ptr<void> alive, std::uint64_t id)
      : scheduler_(s), alive_(std::move(alive)), id_(id) {}
  Scheduler* scheduler_ = nullptr;
  std::weak_ptr<void> alive_;
  std::uint64_t id_ = 0;
};

class Scheduler {
 public:
  virtual ~Scheduler();

  // Monotonic time for measuring intervals; starts at an arbitrary origin.
  virtual Duration now() const = 0;
  // Wall clock: milliseconds since the Unix epoch (UTC).
  virtual std::int64_t systemMillis() const = 0;

  // Runs `fn` once after `delay` (negative delays count as zero), from the event loop.
  [[nodiscard]] TimerHandle callAfter(Duration delay, std::function<void()> fn);

  // The process-wide scheduler over QTimer and the system clock.
  static Scheduler& real();

  // Expires with the scheduler: for work that may outlive the one it was handed.
  std::weak_ptr<const void> lifetime() const { return alive_; }

 protected:
  Scheduler();
  virtual void schedule(std::uint64_t id, Duration delay, std::function<void()> fn) = 0;
  virtual void cancel(std::uint64_t id) = 0;
  virtual bool isPending(std::uint64_t id) const = 0;

 private:
  friend class TimerHandle;
  std::shared_ptr<int> alive_;
  std::uint64_t nextId_ = 1;
};

// QTimer and the system clock.
class RealScheduler final : public Scheduler {
 public:
  RealScheduler();
  ~RealScheduler() override;
  Duration now() const override;
  std::int64_t systemMillis() const override;

 protected:
  void schedule(std::uint64_t id, Duration delay, std::function<void()> fn) override;
  void cancel(std::uint64_t id) override;
  bool isPending(std::uint64_t id) const override;

 private:
  std::unique_ptr<QObject> context_;
  std::map<std::uint64_t, QObject*> timers_;
};

// Time that moves only when the test says so. Due timers fire in order of their due time
// (ties in the order they were set), each with now() at its due time; work posted to the
// event loop (resumed coroutines) runs after each timer.
class VirtualScheduler final : public Scheduler {
 public:
  explicit VirtualScheduler(std::int64_t systemMillisAtStart = 1'700'000'000'000);
  ~VirtualScheduler() override;

  Duration now() const override { return now_; }
  std::int64_t systemMillis() const override { return epoch_ + now_.count(); }

  // Moves time forward by `d`, firing every timer that falls due on the way.
  void advance(Duration d);
  // Fires what is due now and runs posted work.
  void flush() { advance(Duration::zero()); }
  // Moves to the next pending timer and fires it; false when none is pending.
  bool runNext();
  std::size_t pendingCount() const { return timers_.size(); }
  // Delay until the next timer, if any.
  std::optional<Duration> nextDelay() const;

 protected:
  void schedule(std::uint64_t id, Duration delay, std::function<void()> fn) override;
  void cancel(std::uint64_t id) override;
  bool isPending(std::uint64_t id) const override;

 private:
  struct Key {
    Duration due;
    std::uint64_t id;
    bool operator<(const Key& o) const { return due != o.due ? due < o.due : id < o.id; }
  };
  bool fireFirstDueBy(Duration limit);

  Duration now_{0};
  std::int64_t epoch_;
  std::map<Key, std::function<void()>> timers_;
  std::map<std::uint64_t, Duration> dueById_;
};

// A restartable timer, one-shot or periodic, calling `onFire` from the event loop. Stopped
// when destroyed, so an owner that holds it by value never gets a call after its death.
class Timer {
 public:
  Timer(Scheduler& scheduler, std::function<void()> onFire)
      : scheduler_(&scheduler), onFire_(std::move(onFire)) {}
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  void start(Duration delay);
  void startPeriodic(Duration interval);
  void stop();
  bool isActive() const { return handle_.isPending(); }

 private:
  void arm(Duration delay);
  Scheduler* scheduler_;
  std::function<void()> onFire_;
  TimerHandle handle_;
  Duration interval_{0};
  bool periodic_ = false;
};

// co_await delay(scheduler, 300ms): resumes the coroutine after the delay.
class DelayAwaiter {
 public:
  DelayAwaiter(Scheduler& s, Duration d) : scheduler_(&s), delay_(d) {}
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    handle_ = scheduler_->callAfter(delay_, [h] { h.resume(); });
  }
  void await_resume() noexcept { handle_.release(); }

 private:
  Scheduler* scheduler_;
  Duration delay_;
  TimerHandle handle_;
};

inline DelayAwaiter delay(Scheduler& s, Duration d) {
  return {s, d};
}

}  // namespace kiv::async
