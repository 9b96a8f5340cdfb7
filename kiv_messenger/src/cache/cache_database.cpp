/*
 * Runs database work on one thread per file and hands results back to the threads that wait for
 * them. Callers put jobs into a queue guarded by a mutex; the worker takes them in order and
 * passes each the connection, which is null until an open job has succeeded. An open must
 * therefore be queued before the jobs that need it.
 */
#include "cache/cache_database.h"

#include <filesystem>

#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <sqlite3.h>

#include "async/uncaught.h"

namespace kiv::messenger {

namespace detail {

// Queued even when called on the target's own thread, so the coroutine resumes from the event loop
// and never inside finish.
void postResume(QObject* target, std::coroutine_handle<> handle) {
  QMetaObject::invokeMethod(
      target, [handle] { handle.resume(); }, Qt::QueuedConnection);
}

QObject* resumerForCurrentThread() {
  // One small object per thread that awaits the database; it lives as long as the thread.
  thread_local std::unique_ptr<QObject> resumer;
  if (!resumer) resumer = std::make_unique<QObject>();
  return resumer.get();
}

}  // namespace detail

CacheDatabase::CacheDatabase(std::string path) : m_path(std::move(path)) {
  // Started in the body, when the mutex, queue and condition variable the loop uses already exist.
  m_thread = std::thread([this] { workerLoop(); });
}

CacheDatabase::~CacheDatabase() {
  {
    std::lock_guard lock(m_mutex);
    m_stopping = true;
  }
  m_wake.notify_one();
  m_thread.join();
}

void CacheDatabase::enqueue(Job job) {
  {
    std::lock_guard lock(m_mutex);
    m_jobs.push_back(std::move(job));
  }
  m_wake.notify_one();
}

void CacheDatabase::post(std::function<void(Connection*)> work) {
  enqueue(std::move(work));
}

void CacheDatabase::workerLoop() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(m_mutex);
      m_wake.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
      if (m_jobs.empty()) break;  // stopping, and everything queued has run
      job = std::move(m_jobs.front());
      m_jobs.pop_front();
    }
    // A job's own failures go to whoever awaits it; one that escapes would end the process.
    try {
      // Runs with the mutex released, so other threads, and the job itself, can queue more work
      // meanwhile.
      job(m_conn.get());
    } catch (...) {
      async::reportUncaughtFailure(std::current_exception());
    }
  }
  // Closed here so that the connection ends on the thread that used it, before the destructor's
  // join returns.
  m_conn.reset();
}

DbCall<void> CacheDatabase::open(std::function<void(Connection&)> prepare) {
  auto state = std::make_shared<detail::JobState<void>>();
  enqueue([this, state, prepare = std::move(prepare)](Connection*) {
    try {
      if (!m_conn) {
        // The application-support directory may not exist yet on a first start.
        const auto dir = std::filesystem::path(m_path).parent_path();
        if (!dir.empty()) std::filesystem::create_directories(dir);
        auto conn = std::make_unique<Connection>(m_path);
        prepare(*conn);
        // Stored only once prepare has returned; if it throws, the local closes the half-prepared
        // connection and m_conn stays null.
        m_conn = std::move(conn);
      }
      state->value = true;
    } catch (...) {
      state->error = std::current_exception();
    }
    state->finish();
  });
  return DbCall<void>(state);
}

std::shared_ptr<CacheDatabase> CacheDatabaseFactory::databaseFor(const std::string& path) {
  std::lock_guard lock(m_mutex);
  for (auto it = m_open.begin(); it != m_open.end();) {
    it = it->second.expired() ? m_open.erase(it) : std::next(it);
  }
  // Indexing adds an empty entry for a new path; its lock yields null, and the entry is filled
  // below.
  if (auto existing = m_open[path].lock()) return existing;
  auto db = std::make_shared<CacheDatabase>(path);
  m_open[path] = db;
  return db;
}

CacheDatabaseFactory& resolveCacheDatabaseFactory() {
  static CacheDatabaseFactory factory;
  static const bool loaded = [] {
    sqlite3* probe = nullptr;
    const int rc = sqlite3_open(":memory:", &probe);
    // Closed before the check because SQLite usually hands out a handle even when opening fails.
    sqlite3_close(probe);
    if (rc != SQLITE_OK) throw SqliteError(rc, sqlite3_errstr(rc));
    return true;
  }();
  (void)loaded;
  return factory;
}

}  // namespace kiv::messenger
