#pragma once
// Work that would stall the window (decoding large pictures, writing tens of megabytes) runs on
// a worker thread and is awaited:
//
//   QImage image = co_await onWorker([bytes] { return decode(bytes); });
//
// Exceptions do not cross QtConcurrent: one the work throws is thrown again here as a
// std::runtime_error with its text. The caller checks its owner still lives after the await.
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>

namespace kiv::messenger {

template <class Work>
QCoro::Task<std::invoke_result_t<Work>> onWorker(Work work) {
  using Result = std::invoke_result_t<Work>;
  using Outcome = std::pair<std::optional<Result>, std::string>;
  auto future = QtConcurrent::run([work = std::move(work)]() -> Outcome {
    try {
      return {work(), {}};
    } catch (const std::exception& e) {
      return {std::nullopt, e.what()};
    } catch (...) {
      return {std::nullopt, "the work on a worker thread failed"};
    }
  });
  Outcome outcome = co_await future;
  if (!outcome.first) throw std::runtime_error(outcome.second);
  co_return std::move(*outcome.first);
}

}  // namespace kiv::messenger
