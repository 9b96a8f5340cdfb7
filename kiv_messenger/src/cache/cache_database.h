#pragma once
// The worker that owns one SQLite connection. Jobs run one at a time in the order they were
// queued, each on the worker thread; the caller awaits a job's result and resumes on its own
// thread through that thread's event loop, so the UI thread never blocks on the database.
#include <condition_variable>
#include <coroutine>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>

#include <QPointer>

#include "cache/sqlite_connection.h"

class QObject;

namespace kiv::messenger {

namespace detail {

// Posts a resumption of `handle` to the event loop of the thread that owns `target`.
void postResume(QObject* target, std::coroutine_handle<> handle);
// An object living on the calling thread through which results come back to it.
QObject* resumerForCurrentThread();

template <typename T>
struct JobState {
  std::mutex mutex;
  bool done = false;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  std::exception_ptr error;
  std::coroutine_handle<> waiter;
  QPointer<QObject> resumer;

  void finish() {
    std::coroutine_handle<> toResume;
    QPointer<QObject> target;
    {
      std::lock_guard lock(mutex);
      done = true;
      toResume = waiter;
      target = resumer;
    }
    if (toResume && target) postResume(target, toResume);
  }
};

}  // namespace detail

// Awaitable result of one job. The job is queued when the call is made, whether or not the
// result is ever awaited.
template <typename T>
class DbCall {
 public:
  explicit DbCall(std::shared_ptr<detail::JobState<T>> state) : m_state(std::move(state)) {}

  bool await_ready() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->done;
  }
  bool await_suspend(std::coroutine_handle<> handle) {
    QObject* resumer = detail::resumerForCurrentThread();
    std::lock_guard lock(m_state->mutex);
    if (m_state->done) return false;
    m_state->waiter = handle;
    m_state->resumer = resumer;
    return true;
  }
  T await_resume() {
    if (m_state->error) std::rethrow_exception(m_state->error);
    if constexpr (!std::is_void_v<T>) return std::move(*m_state->value);
  }

 private:
  std::shared_ptr<detail::JobState<T>> m_state;
};

class CacheDatabase {
 public:
  // Starts the worker; the file is opened by the first job (see open()).
  explicit CacheDatabase(std::string path);
  CacheDatabase(const CacheDatabase&) = delete;
  CacheDatabase& operator=(const CacheDatabase&) = delete;
  // Runs the jobs still queued, closes the connection and joins the worker.
  ~CacheDatabase();

  const std::string& path() const { return m_path; }

  // Queues `job(Connection&)` and returns its awaitable result. A job that throws hands the
  // exception to the awaiting caller unchanged. Jobs queued before the connection is open,
  // or after it failed to open, fail with SqliteError.
  template <typename F>
  auto run(F job) -> DbCall<std::invoke_result_t<F&, Connection&>> {
    using T = std::invoke_result_t<F&, Connection&>;
    auto state = std::make_shared<detail::JobState<T>>();
    enqueue([state, job = std::move(job)](Connection* conn) mutable {
      try {
        if (!conn) throw SqliteError(21 /* SQLITE_MISUSE */, "cache database is not open");
        if constexpr (std::is_void_v<T>) {
          job(*conn);
          state->value = true;
        } else {
          state->value.emplace(job(*conn));
        }
      } catch (...) {
        state->error = std::current_exception();
      }
      state->finish();
    });
    return DbCall<T>(state);
  }

  // Queues work nobody awaits, run in turn like the other jobs (null while the file is not
  // open). A failure it throws is reported as an uncaught failure of the worker.
  void post(std::function<void(Connection*)> work);

  // Queues the opening of the file with `prepare` run on the fresh connection (schema step).
  // When the connection is already open, nothing is done; a failed open leaves it closed,
  // so a later open may try again.
  DbCall<void> open(std::function<void(Connection&)> prepare);

 private:
  using Job = std::function<void(Connection*)>;
  void enqueue(Job job);
  void workerLoop();

  std::string m_path;
  std::unique_ptr<Connection> m_conn;  // worker thread only
  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::deque<Job> m_jobs;
  bool m_stopping = false;
  std::thread m_thread;
};

// The platform's database factory: SQLite through its C interface, one worker per file.
class CacheDatabaseFactory {
 public:
  // The worker of `path`, shared while any holder keeps it: a second open of a path that is
  // open yields the same connection.
  std::shared_ptr<CacheDatabase> databaseFor(const std::string& path);

 private:
  std::mutex m_mutex;
  std::unordered_map<std::string, std::weak_ptr<CacheDatabase>> m_open;
};

// Makes sure the SQLite library works (an in-memory database opens and closes) and returns
// the process-wide factory. Throws SqliteError when the library cannot be used.
CacheDatabaseFactory& resolveCacheDatabaseFactory();

}  // namespace kiv::messenger
