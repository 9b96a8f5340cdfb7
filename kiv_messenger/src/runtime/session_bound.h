#pragma once
// SessionBound<T>: a screen's hold on one facade of one messenger session.
//
// The runtime destroys a session's facades (rooms, contacts, settings, the event bus, ...)
// when the session ends: at an account switch, a failed start, the last sign-out. A screen
// that can outlive that moment (the chat list, group settings, participants, people, CRM,
// Pulse, ...) must never keep a raw pointer or reference into a facade: a late click, a timer
// or a retry would reach freed memory. It keeps a SessionBound instead, taken from the
// runtime while the session lives:
//
//   SessionBound<KivMessengerRooms> rooms = runtime.bind(runtime.rooms());
//   ...
//   co_await rooms->listAll(false);   // session over: async::StateError, nothing touched
//   if (auto* r = rooms.getOrNull()) { ... }   // for reads that have a quiet fallback
//
// Every access checks the session's liveness token first and fails with the facade's own
// "<Facade> отсутствует. ..." state error once the session that made the handle has ended,
// also when a newer session exists by then: a handle never moves to another account.
// The check and the call happen on the UI thread, where the runtime also disposes, so the
// facade cannot go between them. Never keep what -> or get() hands out across a co_await:
// take it again from the handle after the wait.
//
// A handle made with `unbound` (tests, stand-alone facades whose owner outlives the screen)
// never ends; a default-constructed one is always ended.
#include <memory>
#include <string>
#include <utility>

#include "async/errors.h"

namespace kiv::messenger {

// Lives exactly as long as one session's facades; the runtime drops it first when the session
// ends, so every handle of that session reads as ended before any facade is destroyed.
struct SessionLiveness {};

template <class T>
class SessionBound {
 public:
  SessionBound() = default;
  SessionBound(T* facade, std::weak_ptr<const SessionLiveness> session, std::string missingText)
      : facade_(facade), session_(std::move(session)), missingText_(std::move(missingText)) {}

  // A handle whose facade is owned elsewhere and outlives every user of the handle.
  static SessionBound unbound(T& facade) {
    SessionBound handle;
    handle.facade_ = &facade;
    handle.unbound_ = true;
    return handle;
  }

  bool alive() const { return facade_ != nullptr && (unbound_ || !session_.expired()); }
  explicit operator bool() const { return alive(); }

  // The facade, or the state error when its session has ended.
  T& get() const {
    if (!alive()) {
      throw async::StateError(missingText_.empty() ? std::string("session ended") : missingText_);
    }
    return *facade_;
  }
  T* operator->() const { return &get(); }
  T* getOrNull() const { return alive() ? facade_ : nullptr; }

 private:
  T* facade_ = nullptr;
  std::weak_ptr<const SessionLiveness> session_;
  std::string missingText_;
  bool unbound_ = false;
};

}  // namespace kiv::messenger
