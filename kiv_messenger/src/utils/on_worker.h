#pragma once
// Work that would stall the window (decoding large pictures, writing tens of megabytes) runs on
// a worker thread and is awaited:
//
//   auto decoding = onWorker([bytes] { return decode(bytes); });
//   QImage image = co_await decoding;
//
// The task is named before it is awaited: with GCC 12, a capturing lambda written inside the
// co_await expression itself has its captures destroyed twice.
//
// Exceptions do not cross QtConcurrent on their own: one the work throws is carried over and
// thrown again here as it was thrown. The result is moved to the caller, never copied (a
// decoded page of rooms is not copied on its way back). The caller checks its owner still
// lives after the await.
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>

#include "async/worker_pool.h"

namespace kiv::messenger {

// On the given pool's threads (one of a single thread keeps a run of large decodes in one heap).
template <class Work>
QCoro::Task<std::invoke_result_t<Work>> onWorker(QThreadPool* pool, Work work) {
  using Result = std::invoke_result_t<Work>;
  struct Outcome {
    std::optional<Result> value;
    std::exception_ptr failure;
  };
  // The future hands its result out by copy: a pointer to it is what gets copied.
  auto future = QtConcurrent::run(pool, [work = std::move(work)]() -> std::shared_ptr<Outcome> {
    auto outcome = std::make_shared<Outcome>();
    try {
      outcome->value.emplace(work());
    } catch (...) {
      outcome->failure = std::current_exception();
    }
    return outcome;
  });
  std::shared_ptr<Outcome> outcome = co_await future;
  if (outcome->failure) std::rethrow_exception(outcome->failure);
  co_return std::move(*outcome->value);
}

template <class Work>
QCoro::Task<std::invoke_result_t<Work>> onWorker(Work work) {
  return onWorker(async::workerPool(), std::move(work));
}

}  // namespace kiv::messenger
