#pragma once
// A timeout race: its late result (or failure) is dropped. The work given as a task goes on
// when the time is up; work begun by a `start` function is cancelled then (see cancel.h).
#include <concepts>
#include <memory>

#include <qcoro/qcorotask.h>

#include "async/cancel.h"
#include "async/completion.h"
#include "async/errors.h"
#include "async/scheduler.h"

namespace kiv::async {

namespace detail {

template <class T>
QCoro::Task<> settleInto(QCoro::Task<T> work, Completion<T> race) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await work;
      race.complete();
    } else {
      T value = co_await work;
      race.complete(std::move(value));
    }
  } catch (...) {
    race.fail(std::current_exception());
  }
}

}  // namespace detail

// Gives the work's result, or fails with TimeoutException when `limit` passes first. The
// scheduler must outlive the race. A given `cancellation` is cancelled when the time is up.
template <class T>
QCoro::Task<T> withTimeout(Scheduler& scheduler, Duration limit, QCoro::Task<T> work,
                           std::shared_ptr<Cancellation> cancellation = nullptr) {
  Completion<T> race;
  detail::settleInto(std::move(work), race);
  TimerHandle timer = scheduler.callAfter(limit, [race, limit, cancellation]() mutable {
    race.fail(TimeoutException(limit));
    if (cancellation) cancellation->cancel();
  });
  if constexpr (std::is_void_v<T>) {
    co_await race;
  } else {
    T value = co_await race.take();
    co_return value;
  }
}

// The same race over the work `start()` begins; that work is cancelled when the time is up.
template <std::invocable Start>
auto withTimeout(Scheduler& scheduler, Duration limit, Start&& start) -> decltype(start()) {
  auto cancellation = std::make_shared<Cancellation>();
  auto work = [&] {
    CancelScope scope(cancellation);
    return start();
  }();
  return withTimeout(scheduler, limit, std::move(work), std::move(cancellation));
}

}  // namespace kiv::async
