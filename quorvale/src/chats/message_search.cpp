/*
 * Turns edits of a search field into delayed searches and holds the latest hits. An edit restarts
 * the timer, the timer calls start, and start hands the task to a detached run, which writes hits
 * and flags and emits changed.
 */
#include "chats/message_search.h"

#include "async/detach.h"

namespace quorvale {

MessageSearch::MessageSearch(SearchFn search, std::int64_t limit, kiv::async::Scheduler* scheduler,
                             QObject* parent)
    : QObject(parent),
      search_(std::move(search)),
      limit_(limit),
      scheduler_(scheduler ? scheduler : &kiv::async::Scheduler::real()) {}

void MessageSearch::edit(const QString& text) {
  if (stopped_) return;
  timer_.cancel();
  const QString trimmed = text.trimmed();
  if (trimmed.size() >= kMinimumLength) {
    searching_ = true;
    failed_ = false;
    QPointer<MessageSearch> self(this);
    timer_ = scheduler_->callAfter(kDebounce, [self, trimmed] {
      if (self) self->start(trimmed);
    });
  } else {
    hits_.clear();
    searching_ = false;
    failed_ = false;
  }
  Q_EMIT changed();
}

void MessageSearch::clearHits() {
  if (hits_.empty()) return;
  hits_.clear();
  Q_EMIT changed();
}

void MessageSearch::stop() {
  stopped_ = true;
  timer_.cancel();
}

void MessageSearch::start(QString text) {
  if (stopped_) return;
  const int mine = ++sequence_;
  // A search function that throws before returning a task is turned into a task that throws when
  // awaited, so run handles both failures in one place.
  QCoro::Task<Hits> call = [&]() -> QCoro::Task<Hits> {
    try {
      return search_(text, limit_);
    } catch (...) {
      auto error = std::current_exception();
      // The error is a parameter because the coroutine keeps its parameters, while a capture would
      // go with the temporary lambda.
      return [](std::exception_ptr e) -> QCoro::Task<Hits> {
        std::rethrow_exception(e);
        co_return Hits{};
      }(error);
    }
  }();
  kiv::async::detach(run(QPointer<MessageSearch>(this), mine, std::move(text), std::move(call)));
}

QCoro::Task<> MessageSearch::run(QPointer<MessageSearch> self, int sequence, QString text,
                                 QCoro::Task<Hits> call) {
  Hits result;
  std::exception_ptr error;
  try {
    auto awaited = co_await std::move(call);
    result = std::move(awaited);
  } catch (...) {
    error = std::current_exception();
  }
  // The owner may have gone, stopped or searched again during the wait: reply 1 arriving when
  // sequence_ is 2 is dropped.
  if (!self || self->stopped_ || self->sequence_ != sequence) co_return;
  if (error) {
    if (self->onFailure_) self->onFailure_(error, text);
    // The failure handler may have deleted the search.
    if (!self) co_return;
    self->hits_.clear();
    self->searching_ = false;
    self->failed_ = true;
  } else {
    self->hits_ = std::move(result);
    self->searching_ = false;
    self->failed_ = false;
  }
  Q_EMIT self->changed();
}

}  // namespace quorvale
