#pragma once
// The cross-room message search behind a search field: each edit waits out a short debounce on
// the scheduler, only the newest search may apply its result, and nothing applies once the
// owner has stopped it.
//
//   MessageSearch search(searchFn, 30, scheduler);
//   search.edit(text);        // every keystroke
//   search.hits(), search.searching(), search.failed()
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QString>
#include <qcoro/qcorotask.h>

#include "async/scheduler.h"
#include "protocol/all.h"

namespace quorvale {

class MessageSearch : public QObject {
  Q_OBJECT
 public:
  static constexpr std::chrono::milliseconds kDebounce{350};
  static constexpr int kMinimumLength = 2;

  using Hits = std::vector<kiv::proto::MessengerMessage>;
  using SearchFn = std::function<QCoro::Task<Hits>(QString text, std::int64_t limit)>;
  // A current failure with the text that was searched.
  using FailureFn = std::function<void(std::exception_ptr, const QString& text)>;

  MessageSearch(SearchFn search, std::int64_t limit, kiv::async::Scheduler* scheduler = nullptr,
                QObject* parent = nullptr);

  void setOnFailure(FailureFn onFailure) { onFailure_ = std::move(onFailure); }

  // An edit of the field: cancels the pending search; a trimmed text of 2+ characters starts
  // one after the debounce (searching set, failed cleared), a shorter one empties the hits and
  // clears both flags.
  void edit(const QString& text);
  // Empties the hits at once, as a new query makes the old ones meaningless.
  void clearHits();
  // The owner ends: no timer stays pending and no later result applies.
  void stop();

  const Hits& hits() const { return hits_; }
  bool searching() const { return searching_; }
  bool failed() const { return failed_; }
  int sequence() const { return sequence_; }
  bool timerPending() const { return timer_.isPending(); }

 Q_SIGNALS:
  void changed();

 private:
  void start(QString text);
  static QCoro::Task<> run(QPointer<MessageSearch> self, int sequence, QString text,
                           QCoro::Task<Hits> call);

  SearchFn search_;
  std::int64_t limit_;
  kiv::async::Scheduler* scheduler_;
  FailureFn onFailure_;
  kiv::async::TimerHandle timer_;
  Hits hits_;
  bool searching_ = false;
  bool failed_ = false;
  bool stopped_ = false;
  int sequence_ = 0;
};

}  // namespace quorvale
