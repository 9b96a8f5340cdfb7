#pragma once
// A waiter's way to say it no longer waits, so the work it started can let go of what it holds
// (a connection, above all). QCoro tasks run on when dropped, so the work must be told.
//
//   auto cancellation = std::make_shared<Cancellation>();
//   QCoro::Task<R> call;
//   {
//     CancelScope scope(cancellation);    // current while the work starts, on this thread
//     call = client.callEndpoint<R>(...); // registers how to stop itself
//   }
//   ...
//   cancellation->cancel();               // runs the registered stops once
//
// withTimeout(scheduler, limit, start) does this for the work `start` begins.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

namespace kiv::async {

class Cancellation {
 public:
  // Runs `stop` at cancel(), or at once when cancelled already. The key is for forget().
  std::uint64_t onCancel(std::function<void()> stop);
  // The work ended on its own: its stop is not run.
  void forget(std::uint64_t key) { stops_.erase(key); }
  void cancel();
  bool isCancelled() const { return cancelled_; }

  // The cancellation of the innermost CancelScope on this thread; null outside any.
  static std::shared_ptr<Cancellation> current();

 private:
  friend class CancelScope;
  bool cancelled_ = false;
  std::uint64_t nextKey_ = 1;
  std::map<std::uint64_t, std::function<void()>> stops_;
};

// Makes a cancellation current for the work started while the scope lives (only the part that
// runs before its first suspension sees it). Scopes nest.
class CancelScope {
 public:
  explicit CancelScope(std::shared_ptr<Cancellation> cancellation);
  ~CancelScope();
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

 private:
  std::shared_ptr<Cancellation> previous_;
};

}  // namespace kiv::async
