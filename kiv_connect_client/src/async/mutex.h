#pragma once
// An asynchronous mutex: `auto lock = co_await mutex.lock();` waits without blocking the event
// loop; the lock is released when `lock` is destroyed (or by unlock()). Waiters get the lock
// in the order they asked for it; the next one is resumed from the event loop.
#include <coroutine>
#include <deque>
#include <memory>

namespace kiv::async {

class AsyncMutex {
  struct State {
    bool locked = false;
    std::deque<std::coroutine_handle<>> waiters;
  };

 public:
  class Lock {
   public:
    Lock() = default;
    Lock(Lock&& o) noexcept : state_(std::move(o.state_)) {}
    Lock& operator=(Lock&& o) noexcept {
      if (this != &o) {
        unlock();
        state_ = std::move(o.state_);
      }
      return *this;
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    ~Lock() { unlock(); }

    bool ownsLock() const { return state_ != nullptr; }
    void unlock();

   private:
    friend class AsyncMutex;
    explicit Lock(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  class Awaiter {
   public:
    explicit Awaiter(std::shared_ptr<State> s) : state_(std::move(s)) {}
    bool await_ready() {
      if (state_->locked) return false;
      state_->locked = true;
      return true;
    }
    // Ownership is handed over by unlock() before this waiter resumes.
    void await_suspend(std::coroutine_handle<> h) { state_->waiters.push_back(h); }
    Lock await_resume() { return Lock(state_); }

   private:
    std::shared_ptr<State> state_;
  };

  AsyncMutex() : state_(std::make_shared<State>()) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  Awaiter lock() { return Awaiter(state_); }
  bool isLocked() const { return state_->locked; }
  std::size_t waiterCount() const { return state_->waiters.size(); }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kiv::async
