#pragma once
// A result that many coroutines can await, and single-flight work built on it.
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <qcoro/qcorotask.h>

#include "async/errors.h"
#include "async/loop.h"

namespace kiv::async {

// One result, set once, awaited by any number of coroutines (each gets a copy of the value or
// the failure rethrown). Copies of a Completion share the result; == compares identity.
// Waiters are resumed from the event loop (see loop.h). A Completion that is never set leaves
// its waiters suspended.
template <class T = void>
class Completion {
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  struct State {
    std::variant<std::monostate, Stored, std::exception_ptr> result;
    bool done = false;
    std::vector<std::coroutine_handle<>> waiters;
  };

 public:
  Completion() : state_(std::make_shared<State>()) {}

  bool isDone() const { return state_->done; }

  // Set the value; false (and nothing changes) when the result was already set.
  template <class... A>
  bool complete(A&&... value) {
    return setValue(false, std::forward<A>(value)...);
  }

  bool fail(std::exception_ptr error) { return setError(false, std::move(error)); }

  template <class E>
  bool fail(E error) {
    return fail(std::make_exception_ptr(std::move(error)));
  }

  // Like complete() and fail(), but the waiters run inside this call, before it returns. For
  // shutdowns: a resumption queued on the event loop is lost when the application ends first,
  // and the suspended coroutine with whatever it holds is never freed. The caller's state must
  // be settled, since the waiters run at once.
  template <class... A>
  bool completeNow(A&&... value) {
    return setValue(true, std::forward<A>(value)...);
  }

  bool failNow(std::exception_ptr error) { return setError(true, std::move(error)); }

  friend bool operator==(const Completion& a, const Completion& b) { return a.state_ == b.state_; }

  class Awaiter {
   public:
    explicit Awaiter(std::shared_ptr<State> s) : state_(std::move(s)) {}
    bool await_ready() const noexcept { return state_->done; }
    void await_suspend(std::coroutine_handle<> h) { state_->waiters.push_back(h); }
    T await_resume() const {
      if (auto* e = std::get_if<2>(&state_->result)) std::rethrow_exception(*e);
      if constexpr (!std::is_void_v<T>) return std::get<1>(state_->result);
    }

   private:
    std::shared_ptr<State> state_;
  };

  Awaiter operator co_await() const { return Awaiter(state_); }

  // Awaits the result and moves the value out instead of copying it, for the one waiter that
  // owns it (a list of thousands of rooms is not copied on its way). Any other waiter would
  // then find a moved-from value: only for completions that have a single waiter.
  class Taker {
   public:
    explicit Taker(std::shared_ptr<State> s) : state_(std::move(s)) {}
    bool await_ready() const noexcept { return state_->done; }
    void await_suspend(std::coroutine_handle<> h) { state_->waiters.push_back(h); }
    T await_resume() {
      if (auto* e = std::get_if<2>(&state_->result)) std::rethrow_exception(*e);
      if constexpr (!std::is_void_v<T>) return std::move(std::get<1>(state_->result));
    }

   private:
    std::shared_ptr<State> state_;
  };

  Taker take() const { return Taker(state_); }

 private:
  template <class... A>
  bool setValue(bool now, A&&... value) {
    if (state_->done) return false;
    if constexpr (std::is_void_v<T>) {
      static_assert(sizeof...(A) == 0);
      state_->result.template emplace<1>();
    } else {
      state_->result.template emplace<1>(std::forward<A>(value)...);
    }
    finish(now);
    return true;
  }

  bool setError(bool now, std::exception_ptr error) {
    if (state_->done) return false;
    state_->result.template emplace<2>(std::move(error));
    finish(now);
    return true;
  }

  void finish(bool now = false) {
    state_->done = true;
    auto waiters = std::move(state_->waiters);
    state_->waiters.clear();
    if (now) {
      auto keep = state_;
      for (auto h : waiters) h.resume();
      return;
    }
    for (auto h : waiters) post([h, keep = state_] { h.resume(); });
  }

  std::shared_ptr<State> state_;
};

// Single-flight work: while a run is pending every caller of run() awaits that run's result;
// otherwise run() starts a new one with `start`. When a run ends its record is cleared only if
// it is still the pending one; if meanwhile another run was recorded (after forget()), the
// starter fails with a StateError carrying `conflictText`.
template <class T>
class SingleFlight {
  struct State {
    std::optional<Completion<T>> pending;
    std::string conflictText;
  };

 public:
  explicit SingleFlight(std::string conflictText = "Concurrent calls detected.")
      : state_(std::make_shared<State>(State{std::nullopt, std::move(conflictText)})) {}

  bool isPending() const { return state_->pending.has_value(); }
  // Drops the record of the pending run; its starter will then report the conflict.
  void forget() { state_->pending.reset(); }

  // `start` is called only when no run is pending; it returns the work's task.
  QCoro::Task<T> run(std::function<QCoro::Task<T>()> start) {
    return runImpl(state_, std::move(start));
  }

 private:
  static QCoro::Task<T> runImpl(std::shared_ptr<State> st, std::function<QCoro::Task<T>()> start) {
    if (st->pending) {
      Completion<T> joined = *st->pending;
      if constexpr (std::is_void_v<T>) {
        co_await joined;
        co_return;
      } else {
        T value = co_await joined;
        co_return value;
      }
    }
    Completion<T> mine;
    st->pending = mine;
    std::exception_ptr error;
    std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> value;
    try {
      if constexpr (std::is_void_v<T>) {
        co_await start();
        value.emplace();
      } else {
        T v = co_await start();
        value.emplace(std::move(v));
      }
    } catch (...) {
      error = std::current_exception();
    }
    const bool stillMine = st->pending && *st->pending == mine;
    if (stillMine) st->pending.reset();
    if (error) {
      mine.fail(error);
    } else if constexpr (std::is_void_v<T>) {
      mine.complete();
    } else {
      mine.complete(*value);
    }
    if (!stillMine) throw StateError(st->conflictText);
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) co_return std::move(*value);
  }

  std::shared_ptr<State> state_;
};

}  // namespace kiv::async
