#pragma once
// Thin RAII layer over the SQLite C interface. A Connection and its statements belong to the
// one worker thread of a CacheDatabase; nothing here is touched from any other thread.
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

struct sqlite3;
struct sqlite3_stmt;

namespace kiv::messenger {

// A failed SQLite call. Callers of the cache see it unchanged.
class SqliteError : public std::runtime_error {
 public:
  SqliteError(int code, const std::string& message);
  int code() const { return m_code; }

 private:
  int m_code;
};

class Connection;

// A prepared statement borrowed from the connection's cache; reset and unbound when it goes.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  // Binding by 1-based index; each returns *this so binds chain.
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const std::string& text) {
    return bind(index, std::string_view(text));
  }
  Statement& bind(int index, const std::optional<std::int64_t>& value);
  Statement& bind(int index, const std::optional<std::string>& text);
  Statement& bindBlob(int index, const void* data, std::size_t size);
  Statement& bindNull(int index);

  // Steps once; true while a row is available.
  bool step();
  // Runs a statement that yields no rows; returns the number of rows it changed.
  int exec();
  // Ready for another run with new bindings.
  void reset();

  int columnCount() const;
  std::string_view columnName(int col) const;
  int columnType(int col) const;  // SQLITE_INTEGER, SQLITE_TEXT, SQLITE_BLOB, ...
  bool isNull(int col) const;
  std::int64_t columnInt(int col) const;
  double columnDouble(int col) const;
  std::string_view columnText(int col) const;  // valid until the next step
  std::optional<std::int64_t> columnOptInt(int col) const;
  std::optional<std::string> columnOptText(int col) const;
  std::string_view columnBlob(int col) const;  // raw bytes, valid until the next step

 private:
  friend class Connection;
  Statement(Connection* conn, sqlite3_stmt* stmt, bool* busyFlag);

  Connection* m_conn;
  sqlite3_stmt* m_stmt;
  bool* m_busyFlag;  // set for a cached statement, which goes back to the cache
};

class Connection {
 public:
  // Opens (creating when missing) the file read-write; throws SqliteError.
  explicit Connection(const std::string& path);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  sqlite3* handle() const { return m_db; }

  // A statement for this SQL text, prepared once and reused; `reuse` false for text built
  // at run time (a placeholder list of varying length), which is finalised after use.
  Statement prepare(std::string_view sql, bool reuse = true);
  // Runs SQL text without parameters (schema, pragmas, transaction control).
  void execScript(const char* sql);
  int changes() const;
  // Throws SqliteError with the connection's last message when rc is an error code.
  void check(int rc) const;

 private:
  struct CachedStatement {
    sqlite3_stmt* stmt = nullptr;
    bool busy = false;
  };
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  sqlite3* m_db = nullptr;
  // Node-based: the busy flags that statements point at stay where they are.
  std::unordered_map<std::string, CachedStatement, TextHash, std::equal_to<>> m_cache;
};

// One transaction; rolled back on destruction unless committed.
class Transaction {
 public:
  enum class Mode { Immediate, Exclusive };
  explicit Transaction(Connection& conn, Mode mode = Mode::Immediate);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();
  void commit();

 private:
  Connection& m_conn;
  bool m_open = true;
};

}  // namespace kiv::messenger
