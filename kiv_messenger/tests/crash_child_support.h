#pragma once
// Shared by the children of the outbox crash tests: one line of output that the test reads
// even when the child is killed right after, and the wait for an empty outbox.
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include <QCoreApplication>
#include <QList>

#include <qcoro/qcorotask.h>

#include "async/scheduler.h"
#include "cache/messenger_cache_store.h"
#include "outbox/outbox_item.h"

namespace kiv::messenger::testing {

// Writes one line to stdout at once: the test may kill the process the next moment.
inline void say(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Looks at the outbox every 20 ms until no row is left, then prints "empty" and gives true.
// A row that failed for good prints "failed <id> <error>", ends the loop with 3 and gives false.
inline QCoro::Task<bool> drainOutbox(MessengerCacheStore* store) {
  for (;;) {
    auto reading = store->allOutbox();
    const QList<OutboxItem> rows = co_await reading;
    for (const auto& row : rows) {
      if (row.status == outbox::kStatusFailed) {
        say("failed " + row.clientTxnId.toStdString() + " " +
            row.lastError.value_or(QString()).toStdString());
        QCoreApplication::exit(3);
        co_return false;
      }
    }
    if (rows.isEmpty()) break;
    co_await async::delay(async::Scheduler::real(), std::chrono::milliseconds(20));
  }
  say("empty");
  co_return true;
}

// Looks every 5 ms until `done()`, at most `limit`: a child leaves only once the work it
// started has ended, so no suspended frame is dropped with the application.
inline QCoro::Task<bool> waitUntil(std::function<bool()> done,
                                   std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = async::Scheduler::real().now() + limit;
  while (!done()) {
    if (async::Scheduler::real().now() > until) co_return false;
    co_await async::delay(async::Scheduler::real(), std::chrono::milliseconds(5));
  }
  co_return true;
}

}  // namespace kiv::messenger::testing
