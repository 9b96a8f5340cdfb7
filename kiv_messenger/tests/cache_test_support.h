#pragma once
// Helpers for the cache tests: run a task to completion on the test's event loop, look into
// the database file through a connection of the test's own, and capture diagnostic lines.
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <QEventLoop>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>
#include <sqlite3.h>

#include "cache/messenger_cache_store.h"
#include "cache/sqlite_connection.h"
#include "protocol/wire/json.h"

namespace kiv::messenger::testing {

namespace detail {
template <typename T>
QCoro::Task<> drive(QCoro::Task<T> task, std::optional<T>* result, std::exception_ptr* error,
                    bool* done, QEventLoop* loop) {
  try {
    T value = co_await task;
    result->emplace(std::move(value));
  } catch (...) {
    *error = std::current_exception();
  }
  *done = true;
  loop->quit();
}

inline QCoro::Task<> driveVoid(QCoro::Task<> task, std::exception_ptr* error, bool* done,
                               QEventLoop* loop) {
  try {
    co_await task;
  } catch (...) {
    *error = std::current_exception();
  }
  *done = true;
  loop->quit();
}
}  // namespace detail

// Runs the task on a nested event loop and returns its value or rethrows its error.
template <typename T>
T await(QCoro::Task<T> task) {
  QEventLoop loop;
  std::optional<T> result;
  std::exception_ptr error;
  bool done = false;
  detail::drive(std::move(task), &result, &error, &done, &loop);
  if (!done) loop.exec();
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

inline void await(QCoro::Task<> task) {
  QEventLoop loop;
  std::exception_ptr error;
  bool done = false;
  detail::driveVoid(std::move(task), &error, &done, &loop);
  if (!done) loop.exec();
  if (error) std::rethrow_exception(error);
}

// A second connection to the cache file, for arranging and checking rows directly.
class RawDb {
 public:
  explicit RawDb(const QString& path) {
    if (sqlite3_open(path.toUtf8().constData(), &m_db) != SQLITE_OK) {
      ADD_FAILURE() << "cannot open " << path.toStdString();
    }
    sqlite3_busy_timeout(m_db, 5000);
  }
  ~RawDb() { sqlite3_close(m_db); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  void exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      ADD_FAILURE() << "sql failed: " << (error ? error : "?") << "\n  " << sql;
    }
    sqlite3_free(error);
  }
  // Every row of the query, columns as text ("NULL" for null).
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(m_db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "prepare failed: " << sqlite3_errmsg(m_db) << "\n  " << sql;
      return out;
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        const auto* text = sqlite3_column_text(st, i);
        row.emplace_back(text ? reinterpret_cast<const char*>(text) : "NULL");
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    return out;
  }
  std::string text(const std::string& sql) {
    const auto r = rows(sql);
    return r.empty() || r[0].empty() ? std::string("<none>") : r[0][0];
  }
  long long integer(const std::string& sql) { return std::stoll(text(sql)); }

 private:
  sqlite3* m_db = nullptr;
};

// Collects the application's log lines while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  QStringList lines() const;
  bool contains(const QString& line) const { return lines().contains(line); }

 private:
  static void handler(QtMsgType, const QMessageLogContext&, const QString& msg);
  QtMessageHandler m_previous;
};

// Records the room ids of outboxRoomChanges.
class OutboxSpy : public QObject {
 public:
  explicit OutboxSpy(MessengerCacheStore* store) {
    connect(store, &MessengerCacheStore::outboxRoomChanges, this,
            [this](qint64 room) { rooms.push_back(room); });
  }
  std::vector<qint64> take() { return std::exchange(rooms, {}); }
  std::vector<qint64> rooms;
};

// A fresh directory with helpers to open stores in it.
class CacheDirFixture : public ::testing::Test {
 protected:
  static constexpr qint64 kUser = 1001;
  QString ns() const { return QStringLiteral("testns"); }
  QString dbPath() const { return m_dir.filePath(MessengerCacheStore::databaseFileName(ns())); }
  std::unique_ptr<MessengerCacheStore> open(qint64 user = kUser) {
    auto store = await(
        MessengerCacheStore::openForUser(m_dir.path(), ns(), user, [this] { return clockMs; }));
    EXPECT_TRUE(store) << "open failed";
    return store;
  }
  qint64 clockMs = 1'700'000'000'000;
  QTemporaryDir m_dir;
};

// Record builders with the required fields filled in.
proto::RoomSummary room(qint64 id, std::optional<qint64> lastAtMs = std::nullopt,
                        bool archived = false);
proto::MessengerMessage message(qint64 roomId, const std::string& eventId, qint64 atMs,
                                std::optional<qint64> sender = std::nullopt,
                                const std::string& body = "hello");
std::vector<qint64> ids(const std::vector<proto::RoomSummary>& rooms);
std::vector<std::string> eventIds(const std::vector<proto::MessengerMessage>& messages);

}  // namespace kiv::messenger::testing
