// Child process of the crash test: commits a few outbox rows, then writes room batches
// one after the other until it is killed. Prints "outbox-committed" once the outbox rows are
// in, and "batch <k> <ms>" after each batch has been committed.
#include <chrono>
#include <cstdio>

#include <QCoreApplication>
#include <QTimer>

#include "cache/messenger_cache_store.h"

namespace {

using kiv::messenger::MessengerCacheStore;
using kiv::messenger::OutboxItem;

constexpr int kBatchRooms = 20000;

void say(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

QCoro::Task<> run(QString dir) {
  // Calls are made before their co_await: GCC 12 mishandles temporaries inside co_await.
  auto opening = MessengerCacheStore::openForUser(dir, QStringLiteral("crash"), 1001);
  auto store = co_await opening;
  if (!store) {
    say("open-failed");
    QCoreApplication::exit(2);
    co_return;
  }
  for (int i = 0; i < 5; ++i) {
    OutboxItem item;
    item.clientTxnId = QStringLiteral("txn-%1").arg(i);
    item.roomId = 10 + i;
    item.kind = QStringLiteral("text");
    item.body = QStringLiteral("queued %1").arg(i);
    item.createdAt = i;
    auto enqueued = store->enqueueOutbox(item);
    co_await enqueued;
  }
  auto sending = store->markOutboxSending(QStringLiteral("txn-1"));
  co_await sending;
  auto failed =
      store->markOutboxFailed(QStringLiteral("txn-2"), 4, QStringLiteral("gave up"), std::nullopt);
  co_await failed;
  say("outbox-committed");

  const std::string filler(400, 'r');
  for (int batch = 0;; ++batch) {
    std::vector<kiv::proto::RoomSummary> rooms;
    rooms.reserve(kBatchRooms);
    for (int i = 0; i < kBatchRooms; ++i) {
      kiv::proto::RoomSummary room;
      room.id = static_cast<std::int64_t>(batch) * kBatchRooms + i + 1;
      room.name = filler;
      room.roomType = kiv::proto::RoomType::group;
      room.lastMessageAt = kiv::proto::Timestamp::fromMillisUtc(room.id);
      rooms.push_back(std::move(room));
    }
    const auto started = std::chrono::steady_clock::now();
    auto written = store->putRooms(std::move(rooms));
    co_await written;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - started)
                        .count();
    say("batch " + std::to_string(batch) + " " + std::to_string(ms));
  }
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc < 2) return 2;
  const QString dir = QString::fromLocal8Bit(argv[1]);
  QTimer::singleShot(0, &app, [dir] { run(dir); });
  return app.exec();
}
