// Cache store operations next to a floor of raw prepared statements doing the same work in one
// transaction on the calling thread: the same tables and statements, the same encoding and
// decoding of the records. What is left of the store's figure is the trip to its worker and
// its own bookkeeping. The work is split across two threads, so the pairs compare wall time.
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTemporaryDir>

#include <sqlite3.h>

#include "bench/ratio_main.h"

#include "cache/messenger_cache_store.h"
#include "outbox/outbox_item.h"
#include "protocol/wire/json.h"

namespace {

using kiv::messenger::MessengerCacheStore;
namespace proto = kiv::proto;

constexpr int kRooms = 1000;
constexpr int kPage = 50;
constexpr int kRoomMessages = 500;
constexpr int kCreatedPerIteration = 100;
constexpr qint64 kUser = 1001;

// --- running tasks from the benchmark loop ---

template <typename T>
QCoro::Task<> drive(QCoro::Task<T> task, bool* done, QEventLoop* loop) {
  co_await task;
  *done = true;
  loop->quit();
}

template <typename T>
void wait(QCoro::Task<T> task) {
  QEventLoop loop;
  bool done = false;
  drive(std::move(task), &done, &loop);
  if (!done) loop.exec();
}

template <typename T>
T value(QCoro::Task<T> task) {
  std::optional<T> result;
  auto run = [](QCoro::Task<T> t, std::optional<T>* out) -> QCoro::Task<> {
    T v = co_await t;
    out->emplace(std::move(v));
  };
  wait(run(std::move(task), &result));
  return std::move(*result);
}

// --- data ---

proto::RoomSummary makeRoom(int id) {
  proto::RoomSummary r;
  r.id = id;
  r.name = "Project room number " + std::to_string(id);
  r.avatarUrl = "mxc://example.org/avatar" + std::to_string(id);
  r.lastMessagePreview = "Let us meet tomorrow at ten to go through the numbers once more";
  r.lastMessageAt = proto::Timestamp::fromMillisUtc(1'700'000'000'000 + id * 1000LL);
  r.unreadCount = id % 7;
  r.roomType = proto::RoomType::group;
  r.productId = 3;
  return r;
}

proto::MessengerMessage makeMessage(int roomId, int n) {
  proto::MessengerMessage m;
  m.matrixEventId = "$event" + std::to_string(roomId) + "_" + std::to_string(n);
  m.roomId = roomId;
  m.matrixRoomId = "!room" + std::to_string(roomId) + ":example.org";
  m.senderMessengerUserId = 55;
  m.senderMatrixUserId = "@colleague:example.org";
  m.msgType = "m.text";
  m.body =
      "Here is the draft of the report; please have a look before the call. " + std::to_string(n);
  m.serverTimestamp = proto::Timestamp::fromMillisUtc(1'700'000'000'000 + n * 1000LL);
  m.senderDisplayName = "A. Colleague";
  return m;
}

std::vector<proto::RoomSummary> rooms() {
  std::vector<proto::RoomSummary> out;
  for (int i = 1; i <= kRooms; ++i) out.push_back(makeRoom(i));
  return out;
}

// --- the store under test ---

struct StoreFixture {
  QTemporaryDir dir;
  std::unique_ptr<MessengerCacheStore> store;
  StoreFixture() {
    store = value(MessengerCacheStore::openForUser(dir.path(), QStringLiteral("bench"), kUser));
    if (!store) std::abort();
  }
};

// --- the floor: the same tables, raw statements on this thread ---

class Floor {
 public:
  Floor() {
    const std::string path = m_dir.filePath(QStringLiteral("floor.db")).toStdString();
    sqlite3_open(path.c_str(), &m_db);
    exec(
        "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"
        "CREATE TABLE cached_rooms (userId INTEGER NOT NULL, roomId INTEGER NOT NULL, "
        "lastMessageAt INTEGER, productId INTEGER, archived INTEGER NOT NULL DEFAULT 0, "
        "nameLower TEXT, lastViewedAt INTEGER, json TEXT NOT NULL, PRIMARY KEY (userId, roomId));"
        "CREATE INDEX idx_rooms_user_time ON cached_rooms (userId, lastMessageAt);"
        "CREATE TABLE cached_messages (userId INTEGER NOT NULL, roomId INTEGER NOT NULL, "
        "matrixEventId TEXT NOT NULL, serverTimestamp INTEGER NOT NULL, json TEXT NOT NULL, "
        "PRIMARY KEY (userId, roomId, matrixEventId));"
        "CREATE INDEX idx_msgs ON cached_messages (userId, roomId, serverTimestamp);");
  }
  ~Floor() {
    for (auto* st : m_statements) sqlite3_finalize(st);
    sqlite3_close(m_db);
  }
  void exec(const char* sql) { sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr); }
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v3(m_db, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr);
    m_statements.push_back(st);
    return st;
  }

 private:
  QTemporaryDir m_dir;
  sqlite3* m_db = nullptr;
  std::vector<sqlite3_stmt*> m_statements;
};

void bindText(sqlite3_stmt* st, int i, const std::string& s) {
  sqlite3_bind_text(st, i, s.data(), static_cast<int>(s.size()), SQLITE_STATIC);
}

// The room row as the store writes it: the record encoded, its name lower-cased.
void bindRoom(sqlite3_stmt* st, const proto::RoomSummary& r, std::string& json, std::string& name) {
  json = proto::dumpJson(r.toJson());
  sqlite3_bind_int64(st, 1, kUser);
  sqlite3_bind_int64(st, 2, r.id);
  if (r.lastMessageAt) {
    sqlite3_bind_int64(st, 3, r.lastMessageAt->millis());
  } else {
    sqlite3_bind_null(st, 3);
  }
  if (r.productId) {
    sqlite3_bind_int64(st, 4, *r.productId);
  } else {
    sqlite3_bind_null(st, 4);
  }
  sqlite3_bind_int64(st, 5, r.archived ? 1 : 0);
  if (r.name) {
    name = QString::fromStdString(*r.name).toLower().toStdString();
    bindText(st, 6, name);
  } else {
    sqlite3_bind_null(st, 6);
  }
  bindText(st, 7, json);
}

void insertRooms(Floor& floor, sqlite3_stmt* st, const std::vector<proto::RoomSummary>& list) {
  std::string json;
  std::string name;
  floor.exec("BEGIN IMMEDIATE");
  for (const auto& r : list) {
    bindRoom(st, r, json, name);
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  floor.exec("COMMIT");
}

const char* kFloorRoomUpsert =
    "INSERT INTO cached_rooms (userId, roomId, lastMessageAt, productId, archived, nameLower, "
    "json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
    "ON CONFLICT(userId, roomId) DO UPDATE SET lastMessageAt = excluded.lastMessageAt, "
    "productId = excluded.productId, archived = excluded.archived, "
    "nameLower = excluded.nameLower, json = excluded.json";

// --- benchmarks ---

void BM_PutRooms_Store(benchmark::State& state) {
  StoreFixture f;
  const auto list = rooms();
  for (auto _ : state) wait(f.store->putRooms(list));
  state.SetItemsProcessed(state.iterations() * kRooms);
}

// Floor: the same rows through one prepared upsert in one transaction on this thread; the
// store must write each encoded room once, and cannot do it with fewer statements or commits.
void BM_PutRooms_Floor(benchmark::State& state) {
  Floor floor;
  auto* st = floor.prepare(kFloorRoomUpsert);
  const auto list = rooms();
  for (auto _ : state) insertRooms(floor, st, list);
  state.SetItemsProcessed(state.iterations() * kRooms);
}

void BM_GetRooms_Store(benchmark::State& state) {
  StoreFixture f;
  wait(f.store->putRooms(rooms()));
  for (auto _ : state) {
    auto list = value(f.store->getRooms(true, kRooms));
    if (list.size() != kRooms) state.SkipWithError("wrong count");
    benchmark::DoNotOptimize(list);
  }
  state.SetItemsProcessed(state.iterations() * kRooms);
}

void selectTexts(Floor& floor, sqlite3_stmt* st, std::vector<std::string>& out) {
  floor.exec("BEGIN");
  out.clear();
  while (sqlite3_step(st) == SQLITE_ROW) {
    out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)),
                     static_cast<std::size_t>(sqlite3_column_bytes(st, 1)));
  }
  sqlite3_reset(st);
  floor.exec("COMMIT");
}

// Floor: the same select stepped once, each row's text copied out; any read of the list must
// at least run this statement. The decoding floor below adds what the rows need to be shown.
void BM_GetRooms_Floor(benchmark::State& state) {
  Floor floor;
  insertRooms(floor, floor.prepare(kFloorRoomUpsert), rooms());
  auto* st = floor.prepare(
      "SELECT roomId, json FROM cached_rooms WHERE userId = ?1 "
      "ORDER BY lastMessageAt IS NULL, lastMessageAt DESC LIMIT ?2");
  sqlite3_bind_int64(st, 1, kUser);
  sqlite3_bind_int64(st, 2, kRooms);
  std::vector<std::string> out;
  for (auto _ : state) {
    selectTexts(floor, st, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * kRooms);
}

void BM_GetMessages_Store(benchmark::State& state) {
  StoreFixture f;
  std::vector<proto::MessengerMessage> messages;
  for (int n = 0; n < kRoomMessages; ++n) messages.push_back(makeMessage(1, n));
  wait(f.store->putMessages(1, messages));
  for (auto _ : state) {
    auto page = value(f.store->getMessages(1, kPage));
    if (page.size() != kPage) state.SkipWithError("wrong count");
    benchmark::DoNotOptimize(page);
  }
  state.SetItemsProcessed(state.iterations() * kPage);
}

// Floor: the page's select stepped once, texts copied out; no read of the page can run less.
void BM_GetMessages_Floor(benchmark::State& state) {
  Floor floor;
  auto* ins = floor.prepare(
      "INSERT OR REPLACE INTO cached_messages (userId, roomId, matrixEventId, serverTimestamp, "
      "json) VALUES (?1, ?2, ?3, ?4, ?5)");
  floor.exec("BEGIN");
  for (int n = 0; n < kRoomMessages; ++n) {
    const auto m = makeMessage(1, n);
    const std::string json = proto::dumpJson(m.toJson());
    sqlite3_bind_int64(ins, 1, kUser);
    sqlite3_bind_int64(ins, 2, 1);
    bindText(ins, 3, m.matrixEventId);
    sqlite3_bind_int64(ins, 4, m.serverTimestamp.millis());
    bindText(ins, 5, json);
    sqlite3_step(ins);
    sqlite3_reset(ins);
  }
  floor.exec("COMMIT");
  auto* st = floor.prepare(
      "SELECT matrixEventId, json FROM cached_messages WHERE userId = ?1 AND roomId = ?2 "
      "ORDER BY serverTimestamp DESC LIMIT ?3");
  sqlite3_bind_int64(st, 1, kUser);
  sqlite3_bind_int64(st, 2, 1);
  sqlite3_bind_int64(st, 3, kPage);
  std::vector<std::string> out;
  for (auto _ : state) {
    selectTexts(floor, st, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * kPage);
}

// A stream of created messages into one room, started without waiting for each other.
void BM_ApplyMessageCreated_Store(benchmark::State& state) {
  StoreFixture f;
  wait(f.store->putRooms({makeRoom(1)}));
  int n = 0;
  std::vector<proto::MessengerMessage> batch;
  for (auto _ : state) {
    state.PauseTiming();
    batch.clear();
    for (int i = 0; i < kCreatedPerIteration; ++i) batch.push_back(makeMessage(1, 10'000 + n++));
    state.ResumeTiming();
    std::vector<QCoro::Task<>> started;
    started.reserve(batch.size());
    for (auto& m : batch) started.push_back(f.store->applyMessageCreated(std::move(m)));
    for (auto& t : started) wait(std::move(t));
  }
  state.SetItemsProcessed(state.iterations() * kCreatedPerIteration);
}

// Floor: the same work per message in one transaction: encode and insert it, read the room,
// decode it, update its preview, time and unread count, encode it and write it back. Each step
// changes what the list shows next, so none can be left out.
void BM_ApplyMessageCreated_Floor(benchmark::State& state) {
  Floor floor;
  auto* upsertRoom = floor.prepare(kFloorRoomUpsert);
  insertRooms(floor, upsertRoom, {makeRoom(1)});
  auto* ins = floor.prepare(
      "INSERT OR REPLACE INTO cached_messages (userId, roomId, matrixEventId, serverTimestamp, "
      "json) VALUES (?1, ?2, ?3, ?4, ?5)");
  auto* sel = floor.prepare(
      "SELECT lastMessageAt, json FROM cached_rooms WHERE userId = ?1 AND roomId = ?2");
  int n = 0;
  std::vector<proto::MessengerMessage> batch;
  std::string roomJson;
  std::string roomName;
  for (auto _ : state) {
    state.PauseTiming();
    batch.clear();
    for (int i = 0; i < kCreatedPerIteration; ++i) batch.push_back(makeMessage(1, 10'000 + n++));
    state.ResumeTiming();
    for (const auto& m : batch) {
      floor.exec("BEGIN IMMEDIATE");
      const std::string json = proto::dumpJson(m.toJson());
      sqlite3_bind_int64(ins, 1, kUser);
      sqlite3_bind_int64(ins, 2, m.roomId);
      bindText(ins, 3, m.matrixEventId);
      sqlite3_bind_int64(ins, 4, m.serverTimestamp.millis());
      bindText(ins, 5, json);
      sqlite3_step(ins);
      sqlite3_reset(ins);
      sqlite3_bind_int64(sel, 1, kUser);
      sqlite3_bind_int64(sel, 2, m.roomId);
      std::optional<proto::RoomSummary> room;
      if (sqlite3_step(sel) == SQLITE_ROW) {
        const std::string text(reinterpret_cast<const char*>(sqlite3_column_text(sel, 1)),
                               static_cast<std::size_t>(sqlite3_column_bytes(sel, 1)));
        room = proto::RoomSummary::fromJson(proto::parseJson(text));
      }
      sqlite3_reset(sel);
      if (room) {
        room->lastMessageAt = m.serverTimestamp;
        room->lastMessagePreview = MessengerCacheStore::previewOf(m.body);
        room->unreadCount += 1;
        bindRoom(upsertRoom, *room, roomJson, roomName);
        sqlite3_step(upsertRoom);
        sqlite3_reset(upsertRoom);
      }
      floor.exec("COMMIT");
    }
  }
  state.SetItemsProcessed(state.iterations() * kCreatedPerIteration);
}

// Floor: the select followed by the decoding of each text into its record, as the store does;
// the rows shown are these records, so no read can give them with less. What is left of the
// store's figure beyond this is the trip to the worker.
template <typename Record>
void decodeAll(const std::vector<std::string>& texts, std::vector<Record>& out) {
  out.clear();
  for (const auto& text : texts) out.push_back(Record::fromJson(proto::parseJson(text)));
}

void BM_GetRooms_FloorDecode(benchmark::State& state) {
  Floor floor;
  insertRooms(floor, floor.prepare(kFloorRoomUpsert), rooms());
  auto* st = floor.prepare(
      "SELECT roomId, json FROM cached_rooms WHERE userId = ?1 "
      "ORDER BY lastMessageAt IS NULL, lastMessageAt DESC LIMIT ?2");
  sqlite3_bind_int64(st, 1, kUser);
  sqlite3_bind_int64(st, 2, kRooms);
  std::vector<std::string> texts;
  std::vector<proto::RoomSummary> out;
  for (auto _ : state) {
    selectTexts(floor, st, texts);
    decodeAll(texts, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * kRooms);
}

// Floor: the page's select and each text decoded into the message the feed shows; the least
// work that yields the same messages.
void BM_GetMessages_FloorDecode(benchmark::State& state) {
  Floor floor;
  auto* ins = floor.prepare(
      "INSERT OR REPLACE INTO cached_messages (userId, roomId, matrixEventId, serverTimestamp, "
      "json) VALUES (?1, ?2, ?3, ?4, ?5)");
  floor.exec("BEGIN");
  for (int n = 0; n < kRoomMessages; ++n) {
    const auto m = makeMessage(1, n);
    const std::string json = proto::dumpJson(m.toJson());
    sqlite3_bind_int64(ins, 1, kUser);
    sqlite3_bind_int64(ins, 2, 1);
    bindText(ins, 3, m.matrixEventId);
    sqlite3_bind_int64(ins, 4, m.serverTimestamp.millis());
    bindText(ins, 5, json);
    sqlite3_step(ins);
    sqlite3_reset(ins);
  }
  floor.exec("COMMIT");
  auto* st = floor.prepare(
      "SELECT matrixEventId, json FROM cached_messages WHERE userId = ?1 AND roomId = ?2 "
      "ORDER BY serverTimestamp DESC LIMIT ?3");
  sqlite3_bind_int64(st, 1, kUser);
  sqlite3_bind_int64(st, 2, 1);
  sqlite3_bind_int64(st, 3, kPage);
  std::vector<std::string> texts;
  std::vector<proto::MessengerMessage> out;
  for (auto _ : state) {
    selectTexts(floor, st, texts);
    decodeAll(texts, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * kPage);
}

// One small read: what a trip to the worker and back costs beside the statement itself.
void BM_RoundTrip_Store(benchmark::State& state) {
  StoreFixture f;
  for (auto _ : state) benchmark::DoNotOptimize(value(f.store->getCrm(QStringLiteral("missing"))));
}

// Floor: the same one-row select stepped on this thread; a read of a missing key cannot do less
// than ask the table once.
void BM_RoundTrip_Floor(benchmark::State& state) {
  Floor floor;
  floor.exec(
      "CREATE TABLE cached_crm (userId INTEGER NOT NULL, cacheKey TEXT NOT NULL, "
      "json TEXT NOT NULL, PRIMARY KEY (userId, cacheKey))");
  auto* st = floor.prepare("SELECT json FROM cached_crm WHERE userId = ?1 AND cacheKey = ?2");
  const std::string key = "missing";
  for (auto _ : state) {
    sqlite3_bind_int64(st, 1, kUser);
    bindText(st, 2, key);
    benchmark::DoNotOptimize(sqlite3_step(st));
    sqlite3_reset(st);
  }
}

// --- the outbox: each queued text is its own commit, synced in full by the store ---

kiv::messenger::OutboxItem outboxText(int n) {
  kiv::messenger::OutboxItem item;
  item.clientTxnId = QStringLiteral("txn-%1").arg(n);
  item.userId = kUser;
  item.roomId = 1;
  item.kind = QStringLiteral("text");
  item.body = QStringLiteral("Queued while offline, number %1").arg(n);
  item.createdAt = 1'700'000'000'000 + n;
  return item;
}

void BM_EnqueueOutbox_Store(benchmark::State& state) {
  StoreFixture f;
  int n = 0;
  for (auto _ : state) wait(f.store->enqueueOutbox(outboxText(n++)));
}

// One autocommitted insert per text, as the store does it, under the given sync level.
void enqueueFloor(benchmark::State& state, const char* synchronous) {
  Floor floor;
  floor.exec(
      "CREATE TABLE outbox (clientTxnId TEXT PRIMARY KEY, userId INTEGER NOT NULL, "
      "roomId INTEGER NOT NULL, kind TEXT NOT NULL, body TEXT NOT NULL, "
      "createdAt INTEGER NOT NULL)");
  floor.exec(synchronous);
  auto* st = floor.prepare(
      "INSERT OR REPLACE INTO outbox (clientTxnId, userId, roomId, kind, body, createdAt) "
      "VALUES (?1, ?2, 1, 'text', ?3, ?4)");
  int n = 0;
  for (auto _ : state) {
    const std::string txn = "txn-" + std::to_string(n);
    const std::string body = "Queued while offline, number " + std::to_string(n);
    bindText(st, 1, txn);
    sqlite3_bind_int64(st, 2, kUser);
    bindText(st, 3, body);
    sqlite3_bind_int64(st, 4, 1'700'000'000'000 + n++);
    sqlite3_step(st);
    sqlite3_reset(st);
  }
}

// Floors: one autocommitted insert per text, under synchronous NORMAL (the least a kept write
// costs) and under FULL (what the store's promise that a queued text survives a power cut costs).
void BM_EnqueueOutbox_Floor(benchmark::State& state) {
  enqueueFloor(state, "PRAGMA synchronous = NORMAL");
}

void BM_EnqueueOutbox_FloorFull(benchmark::State& state) {
  enqueueFloor(state, "PRAGMA synchronous = FULL");
}

// The work of the store is split between this thread and its worker: compare wall time.
BENCHMARK(BM_PutRooms_Store)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PutRooms_Floor)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GetRooms_Store)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GetRooms_Floor)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GetMessages_Store)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_GetMessages_Floor)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_GetRooms_FloorDecode)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GetMessages_FloorDecode)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ApplyMessageCreated_Store)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ApplyMessageCreated_Floor)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RoundTrip_Store)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_RoundTrip_Floor)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_EnqueueOutbox_Store)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_EnqueueOutbox_Floor)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_EnqueueOutbox_FloorFull)->Unit(benchmark::kMicrosecond)->UseRealTime();

QV_BENCH_RATIO("BM_PutRooms_Store", "BM_PutRooms_Floor",
               "the same rooms encoded and upserted by raw prepared statements in one transaction "
               "on this thread");
QV_BENCH_RATIO("BM_GetRooms_Store", "BM_GetRooms_Floor",
               "the same select by a raw statement on this thread, texts only: the SQL share, no "
               "decoding");
QV_BENCH_RATIO("BM_GetRooms_Store", "BM_GetRooms_FloorDecode",
               "the same select by a raw statement on this thread, each text decoded into its "
               "room");
QV_BENCH_RATIO("BM_GetMessages_Store", "BM_GetMessages_Floor",
               "the same page selected by a raw statement on this thread, texts only: no decoding");
QV_BENCH_RATIO("BM_GetMessages_Store", "BM_GetMessages_FloorDecode",
               "the same page selected by a raw statement on this thread, each text decoded");
QV_BENCH_RATIO("BM_ApplyMessageCreated_Store", "BM_ApplyMessageCreated_Floor",
               "per message in one transaction: insert it, read and decode its room, update, "
               "encode, write back");
QV_BENCH_RATIO("BM_RoundTrip_Store", "BM_RoundTrip_Floor",
               "the same one-row select stepped by a raw statement on this thread");
QV_BENCH_RATIO("BM_EnqueueOutbox_Store", "BM_EnqueueOutbox_FloorFull",
               "one autocommitted raw insert per text under synchronous FULL, as the store syncs");
QV_BENCH_RATIO("BM_EnqueueOutbox_FloorFull", "BM_EnqueueOutbox_Floor",
               "one autocommitted raw insert per text under synchronous NORMAL");

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  return qv::bench::runWithRatios(argc, argv);
}
