/*
 * Wraps SQLite handles in C++ objects and turns failed calls into SqliteError. A Connection opens
 * the file and keeps compiled statements in a map keyed by their SQL text; prepare lends one out
 * as a Statement, which marks its entry busy and gives it back on destruction. Binds, steps and
 * column reads work on that borrowed handle, so a Statement must not outlive its Connection.
 * Transaction brackets such work with BEGIN and COMMIT, and rolls back when it goes out of scope
 * uncommitted.
 */
#include "cache/sqlite_connection.h"

#include <sqlite3.h>

namespace kiv::messenger {

SqliteError::SqliteError(int code, const std::string& message)
    : std::runtime_error(message), m_code(code) {}

// --- Statement ---

Statement::Statement(Connection* conn, sqlite3_stmt* stmt, bool* busyFlag)
    : m_conn(conn), m_stmt(stmt), m_busyFlag(busyFlag) {}

// Only the source's handle is cleared: its destructor then returns early, so the statement and its
// busy flag are released once, by the new owner.
Statement::Statement(Statement&& other) noexcept
    : m_conn(other.m_conn), m_stmt(other.m_stmt), m_busyFlag(other.m_busyFlag) {
  other.m_stmt = nullptr;
}

Statement::~Statement() {
  if (!m_stmt) return;
  if (m_busyFlag) {
    // The reset ends a run that may still hold a read lock, and clearing the bindings keeps old
    // values from reaching the next borrower; an unbound parameter reads as NULL.
    sqlite3_reset(m_stmt);
    sqlite3_clear_bindings(m_stmt);
    *m_busyFlag = false;
  } else {
    sqlite3_finalize(m_stmt);
  }
}

Statement& Statement::bind(int index, std::int64_t value) {
  m_conn->check(sqlite3_bind_int64(m_stmt, index, value));
  return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
  m_conn->check(
      sqlite3_bind_text64(m_stmt, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind(int index, const std::optional<std::int64_t>& value) {
  return value ? bind(index, *value) : bindNull(index);
}

Statement& Statement::bind(int index, const std::optional<std::string>& text) {
  return text ? bind(index, std::string_view(*text)) : bindNull(index);
}

Statement& Statement::bindBlob(int index, const void* data, std::size_t size) {
  // An empty blob is still a blob, never NULL.
  if (size == 0) {
    m_conn->check(sqlite3_bind_zeroblob(m_stmt, index, 0));
  } else {
    m_conn->check(sqlite3_bind_blob64(m_stmt, index, data, size, SQLITE_TRANSIENT));
  }
  return *this;
}

Statement& Statement::bindNull(int index) {
  m_conn->check(sqlite3_bind_null(m_stmt, index));
  return *this;
}

bool Statement::step() {
  const int rc = sqlite3_step(m_stmt);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The statement's own error code carries the reason (constraint, busy, I/O).
  const std::string message = sqlite3_errmsg(m_conn->handle());
  // The message is copied before this reset, which is another SQLite call and may change the
  // connection's last error.
  sqlite3_reset(m_stmt);
  throw SqliteError(rc, message);
}

int Statement::exec() {
  while (step()) {
  }
  // sqlite3_changes reports the latest INSERT, UPDATE or DELETE, so after another kind of
  // statement this is an older count.
  return m_conn->changes();
}

void Statement::reset() {
  sqlite3_reset(m_stmt);
  sqlite3_clear_bindings(m_stmt);
}

int Statement::columnCount() const {
  return sqlite3_column_count(m_stmt);
}

std::string_view Statement::columnName(int col) const {
  const char* name = sqlite3_column_name(m_stmt, col);
  return name ? std::string_view(name) : std::string_view();
}

int Statement::columnType(int col) const {
  return sqlite3_column_type(m_stmt, col);
}

bool Statement::isNull(int col) const {
  return columnType(col) == SQLITE_NULL;
}

std::int64_t Statement::columnInt(int col) const {
  return sqlite3_column_int64(m_stmt, col);
}

double Statement::columnDouble(int col) const {
  return sqlite3_column_double(m_stmt, col);
}

std::string_view Statement::columnText(int col) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, col));
  if (!text) return {};
  // The length is asked for after the text, since fetching the text may convert the value to UTF-8
  // and change its byte count.
  return {text, static_cast<std::size_t>(sqlite3_column_bytes(m_stmt, col))};
}

std::optional<std::int64_t> Statement::columnOptInt(int col) const {
  if (isNull(col)) return std::nullopt;
  return columnInt(col);
}

std::optional<std::string> Statement::columnOptText(int col) const {
  if (isNull(col)) return std::nullopt;
  return std::string(columnText(col));
}

std::string_view Statement::columnBlob(int col) const {
  const auto* data = static_cast<const char*>(sqlite3_column_blob(m_stmt, col));
  if (!data) return {};
  return {data, static_cast<std::size_t>(sqlite3_column_bytes(m_stmt, col))};
}

// --- Connection ---

Connection::Connection(const std::string& path) {
  const int rc =
      sqlite3_open_v2(path.c_str(), &m_db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle that must be closed, and the destructor does not
    // run for a constructor that throws.
    const std::string message = m_db ? sqlite3_errmsg(m_db) : sqlite3_errstr(rc);
    sqlite3_close_v2(m_db);
    m_db = nullptr;
    throw SqliteError(rc, message);
  }
  // Later errors then carry the detailed code, such as 2067 for a unique constraint rather than
  // the plain 19.
  sqlite3_extended_result_codes(m_db, 1);
  // Another process of the application may hold the file briefly.
  sqlite3_busy_timeout(m_db, 5000);
}

Connection::~Connection() {
  for (auto& entry : m_cache) sqlite3_finalize(entry.second.stmt);
  sqlite3_close_v2(m_db);
}

Statement Connection::prepare(std::string_view sql, bool reuse) {
  if (!reuse) {
    sqlite3_stmt* stmt = nullptr;
    check(sqlite3_prepare_v2(m_db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr));
    return Statement(this, stmt, nullptr);
  }
  auto it = m_cache.find(sql);
  if (it != m_cache.end() && !it->second.busy) {
    it->second.busy = true;
    return Statement(this, it->second.stmt, &it->second.busy);
  }
  sqlite3_stmt* stmt = nullptr;
  check(sqlite3_prepare_v3(m_db, sql.data(), static_cast<int>(sql.size()),
                           SQLITE_PREPARE_PERSISTENT, &stmt, nullptr));
  if (it == m_cache.end()) {
    // The map keeps its own copy of the SQL text, and the entry starts busy because its statement
    // is handed out at once.
    auto& entry = m_cache.emplace(std::string(sql), CachedStatement{stmt, true}).first->second;
    return Statement(this, stmt, &entry.busy);
  }
  // The cached copy is in use further up the stack: this one lives only as long as the handle.
  return Statement(this, stmt, nullptr);
}

void Connection::execScript(const char* sql) {
  char* error = nullptr;
  const int rc = sqlite3_exec(m_db, sql, nullptr, nullptr, &error);
  if (rc != SQLITE_OK) {
    const std::string message = error ? error : sqlite3_errstr(rc);
    sqlite3_free(error);
    throw SqliteError(rc, message);
  }
}

int Connection::changes() const {
  return sqlite3_changes(m_db);
}

void Connection::check(int rc) const {
  if (rc == SQLITE_OK || rc == SQLITE_ROW || rc == SQLITE_DONE) return;
  throw SqliteError(rc, sqlite3_errmsg(m_db));
}

// --- Transaction ---

Transaction::Transaction(Connection& conn, Mode mode) : m_conn(conn) {
  // Both modes take the write lock here, waiting up to the busy timeout, so a competing writer
  // shows up before any work is done.
  m_conn.execScript(mode == Mode::Exclusive ? "BEGIN EXCLUSIVE" : "BEGIN IMMEDIATE");
}

Transaction::~Transaction() {
  if (m_open) sqlite3_exec(m_conn.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::commit() {
  m_conn.execScript("COMMIT");
  // Reached only when COMMIT succeeded; if it throws, m_open stays true and the destructor rolls
  // back.
  m_open = false;
}

}  // namespace kiv::messenger
