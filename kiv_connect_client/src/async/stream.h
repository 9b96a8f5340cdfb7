#pragma once
// Streams of values.
//
// Broadcast<T>: any number of listeners; publish() calls the current listeners at once, in
// the order they subscribed. A Subscription stops its listener when cancelled or destroyed,
// also in the middle of a publish.
//
// StreamController<T> / Stream<T>: a single-subscription stream. The producer adds values,
// errors and the end; they are buffered until the one consumer takes them with
// `auto v = co_await stream.next();` (std::nullopt after the end; an error is rethrown by the
// next() that reaches it). Hooks: onListen (first next()) and onCancel (the consumer cancels
// or drops the stream before it reached the end).
#include <coroutine>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "async/errors.h"
#include "async/loop.h"

namespace kiv::async {

class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  Subscription(Subscription&& o) noexcept : cancel_(std::exchange(o.cancel_, nullptr)) {}
  Subscription& operator=(Subscription&& o) noexcept {
    if (this != &o) {
      cancel();
      cancel_ = std::exchange(o.cancel_, nullptr);
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { cancel(); }

  void cancel() {
    if (auto c = std::exchange(cancel_, nullptr)) c();
  }
  bool isActive() const { return static_cast<bool>(cancel_); }

 private:
  std::function<void()> cancel_;
};

template <class T>
class Broadcast {
  struct Listener {
    std::function<void(const T&)> fn;
    bool active = true;
  };
  struct State {
    std::vector<std::shared_ptr<Listener>> listeners;
    bool closed = false;
  };

 public:
  Broadcast() : state_(std::make_shared<State>()) {}
  Broadcast(const Broadcast&) = delete;
  Broadcast& operator=(const Broadcast&) = delete;

  [[nodiscard]] Subscription listen(std::function<void(const T&)> fn) {
    if (state_->closed) return {};
    auto l = std::make_shared<Listener>(Listener{std::move(fn)});
    state_->listeners.push_back(l);
    std::weak_ptr<State> weak = state_;
    return Subscription([weak, l] {
      l->active = false;
      if (auto s = weak.lock()) std::erase(s->listeners, l);
    });
  }

  void publish(const T& value) {
    if (state_->closed) return;
    auto keep = state_;
    auto snapshot = state_->listeners;
    for (const auto& l : snapshot) {
      if (l->active) l->fn(value);
    }
  }

  // No more values; listeners are dropped.
  void close() {
    state_->closed = true;
    for (auto& l : state_->listeners) l->active = false;
    state_->listeners.clear();
  }
  bool isClosed() const { return state_->closed; }
  std::size_t listenerCount() const { return state_->listeners.size(); }

 private:
  std::shared_ptr<State> state_;
};

template <class T>
class Stream;

template <class T>
class StreamController {
 public:
  struct State {
    std::deque<std::variant<T, std::exception_ptr>> buffer;
    bool producerClosed = false;
    bool cancelled = false;
    bool endSeen = false;
    bool listened = false;
    bool streamTaken = false;
    std::coroutine_handle<> waiter;
    std::function<void()> onListen;
    std::function<void()> onCancel;

    void wake() {
      if (auto h = std::exchange(waiter, nullptr)) post([h] { h.resume(); });
    }
  };

  StreamController() : state_(std::make_shared<State>()) {}

  // The consumer side; taken once.
  Stream<T> stream();

  void setOnListen(std::function<void()> fn) { state_->onListen = std::move(fn); }
  void setOnCancel(std::function<void()> fn) { state_->onCancel = std::move(fn); }

  // Values and errors after close() or after the consumer cancelled are dropped.
  void add(T value) {
    if (isClosed()) return;
    state_->buffer.emplace_back(std::in_place_index<0>, std::move(value));
    state_->wake();
  }
  void addError(std::exception_ptr error) {
    if (isClosed()) return;
    state_->buffer.emplace_back(std::in_place_index<1>, std::move(error));
    state_->wake();
  }
  template <class E>
  void addError(E error) {
    addError(std::make_exception_ptr(std::move(error)));
  }
  void close() {
    if (state_->producerClosed) return;
    state_->producerClosed = true;
    state_->wake();
  }
  // Closed by the producer or cancelled by the consumer.
  bool isClosed() const { return state_->producerClosed || state_->cancelled; }
  bool isCancelled() const { return state_->cancelled; }
  bool hasListener() const { return state_->listened && !state_->cancelled; }

 private:
  std::shared_ptr<State> state_;
};

template <class T>
class Stream {
  using State = typename StreamController<T>::State;

 public:
  Stream() = default;
  Stream(Stream&&) noexcept = default;
  Stream& operator=(Stream&& o) noexcept {
    if (this != &o) {
      cancel();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~Stream() { cancel(); }

  class NextAwaiter {
   public:
    explicit NextAwaiter(std::shared_ptr<State> s) : state_(std::move(s)) {}
    bool await_ready() {
      if (!state_) return true;
      if (!state_->listened) {
        state_->listened = true;
        if (state_->onListen) std::exchange(state_->onListen, nullptr)();
      }
      return !state_->buffer.empty() || state_->producerClosed || state_->cancelled;
    }
    void await_suspend(std::coroutine_handle<> h) {
      if (state_->waiter) throw StateError("Stream is already being awaited");
      state_->waiter = h;
    }
    std::optional<T> await_resume() {
      if (!state_ || state_->cancelled || state_->buffer.empty()) {
        if (state_) state_->endSeen = true;
        return std::nullopt;
      }
      auto item = std::move(state_->buffer.front());
      state_->buffer.pop_front();
      if (item.index() == 1) std::rethrow_exception(std::get<1>(item));
      return std::move(std::get<0>(item));
    }

   private:
    std::shared_ptr<State> state_;
  };

  // The next value; std::nullopt once the stream has ended.
  NextAwaiter next() { return NextAwaiter(state_); }

  // Stops listening; the producer's onCancel runs unless the end was already reached.
  void cancel() {
    if (!state_) return;
    auto s = std::move(state_);
    state_.reset();
    if (s->cancelled) return;
    const bool ended = s->endSeen || (s->producerClosed && s->buffer.empty());
    s->cancelled = true;
    s->buffer.clear();
    s->wake();
    if (!ended && s->onCancel) std::exchange(s->onCancel, nullptr)();
  }
  bool isValid() const { return state_ != nullptr; }

 private:
  friend class StreamController<T>;
  explicit Stream(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

template <class T>
Stream<T> StreamController<T>::stream() {
  if (state_->streamTaken) throw StateError("Stream has already been listened to.");
  state_->streamTaken = true;
  return Stream<T>(state_);
}

}  // namespace kiv::async
