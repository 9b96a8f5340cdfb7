#pragma once
// A broadcast whose owner hears when the first listener arrives and when the last one leaves,
// so it can run an upstream source only while someone listens.
//
// publish() calls the listeners present when it starts, in subscription order; a listener
// cancelled during a publish is not called afterwards, one added during a publish hears the
// next value. A listener that throws does not keep the others from the value: its failure goes
// to the error hook. Values after close() are dropped; close() does not run onCancel.
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "async/stream.h"

namespace kiv::messenger {

template <class T>
class ObservedBroadcast {
 public:
  struct Hooks {
    std::function<void()> onListen;  // the first listener arrived
    std::function<void()> onCancel;  // the last listener left
    std::function<void(std::exception_ptr)> onListenerError;
  };

  explicit ObservedBroadcast(Hooks hooks = {}) : state_(std::make_shared<State>()) {
    state_->hooks = std::move(hooks);
  }
  ObservedBroadcast(const ObservedBroadcast&) = delete;
  ObservedBroadcast& operator=(const ObservedBroadcast&) = delete;
  ~ObservedBroadcast() {
    state_->closed = true;
    for (auto& l : state_->listeners) l->active = false;
  }

  [[nodiscard]] async::Subscription listen(std::function<void(const T&)> fn) {
    if (state_->closed) return {};
    auto l = std::make_shared<Listener>(Listener{std::move(fn), true});
    state_->listeners.push_back(l);
    ++state_->active;
    std::weak_ptr<State> weak = state_;
    async::Subscription sub([weak, l] {
      auto s = weak.lock();
      if (!s || !l->active) return;
      l->active = false;
      --s->active;
      s->compact();
      if (s->active == 0 && !s->closed && s->hooks.onCancel) s->hooks.onCancel();
    });
    if (state_->active == 1 && state_->hooks.onListen) state_->hooks.onListen();
    return sub;
  }

  void publish(const T& value) {
    auto s = state_;
    if (s->closed) return;
    ++s->publishing;
    const std::size_t n = s->listeners.size();
    for (std::size_t i = 0; i < n && !s->closed; ++i) {
      Listener* l = s->listeners[i].get();
      if (!l->active) continue;
      try {
        l->fn(value);
      } catch (...) {
        if (s->hooks.onListenerError) s->hooks.onListenerError(std::current_exception());
      }
    }
    --s->publishing;
    s->compact();
  }

  // No more values; the listeners are dropped without hearing onCancel.
  void close() {
    state_->closed = true;
    for (auto& l : state_->listeners) l->active = false;
    state_->active = 0;
    state_->compact();
  }
  bool isClosed() const { return state_->closed; }
  std::size_t listenerCount() const { return state_->active; }

 private:
  struct Listener {
    std::function<void(const T&)> fn;
    bool active;
  };
  struct State {
    std::vector<std::shared_ptr<Listener>> listeners;
    std::size_t active = 0;
    int publishing = 0;
    bool closed = false;
    Hooks hooks;
    // Removal waits while a publish walks the list by index.
    void compact() {
      if (publishing == 0) std::erase_if(listeners, [](const auto& l) { return !l->active; });
    }
  };

  std::shared_ptr<State> state_;
};

}  // namespace kiv::messenger
