#pragma once
// Owner liveness for coroutines of non-QObject owners (QObjects use QPointer):
//
//   class Owner { kiv::async::Lifetime lifetime_; ... };
//   QCoro::Task<> Owner::work() {           // a member coroutine of Owner
//     auto alive = lifetime_.watch();        // before the first co_await
//     auto reply = co_await fetch();
//     if (!alive) co_return;                 // the owner is gone: touch nothing of it
//     ...
//   }
#include <memory>

namespace kiv::async {

class Alive {
 public:
  explicit operator bool() const { return !token_.expired(); }

 private:
  friend class Lifetime;
  explicit Alive(std::weak_ptr<int> t) : token_(std::move(t)) {}
  std::weak_ptr<int> token_;
};

class Lifetime {
 public:
  Lifetime() : token_(std::make_shared<int>(0)) {}
  Lifetime(const Lifetime&) = delete;
  Lifetime& operator=(const Lifetime&) = delete;

  Alive watch() const { return Alive(token_); }
  // Ends the lifetime early (dispose): every watcher sees the owner as gone.
  void end() { token_.reset(); }
  bool ended() const { return token_ == nullptr; }

 private:
  std::shared_ptr<int> token_;
};

}  // namespace kiv::async
