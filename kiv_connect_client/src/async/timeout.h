#pragma once
// A timeout race: the awaited work is not cancelled when the time is up, and its late result
// (or failure) is dropped.
#include <qcoro/qcorotask.h>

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
// scheduler must outlive the race.
template <class T>
QCoro::Task<T> withTimeout(Scheduler& scheduler, Duration limit, QCoro::Task<T> work) {
  Completion<T> race;
  detail::settleInto(std::move(work), race);
  TimerHandle timer =
      scheduler.callAfter(limit, [race, limit]() mutable { race.fail(TimeoutException(limit)); });
  if constexpr (std::is_void_v<T>) {
    co_await race;
  } else {
    T value = co_await race.take();
    co_return value;
  }
}

}  // namespace kiv::async
