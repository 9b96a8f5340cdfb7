#pragma once
// A test server serving from a thread of its own, as a real server runs beside the program, for
// measurements where the client's thread must not also do the server's work.
//
//   proto::MessengerAuthContext context;
//   ThreadedTestServer server(options, [&](TestServer& s) { ...seed...; context = ...; });
//   Client client({.baseUrl = server.baseUrl()});      // the seed has run, context is set
//
// Stopping joins the thread: its thread-local state (the TLS library's per-thread random
// generators among it) is freed before stop() returns, so a process ending right after it
// leaves nothing half torn down for the leak checker to find.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <QString>

#include "testserver/test_server.h"

class QEventLoop;

namespace kiv::testserver {

class ThreadedTestServer {
 public:
  // Runs on the server's thread once it listens, before the constructor returns.
  using Seed = std::function<void(TestServer&)>;

  // Starts the thread and returns once the server listens and the seed has run. Needs a
  // QCoreApplication.
  ThreadedTestServer(TestServerOptions options, Seed seed);
  ~ThreadedTestServer();
  ThreadedTestServer(const ThreadedTestServer&) = delete;
  ThreadedTestServer& operator=(const ThreadedTestServer&) = delete;

  QString baseUrl() const;
  // Ends the server's event loop and waits until its thread has ended. Idempotent.
  void stop();

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  bool serving_ = false;
  QEventLoop* loop_ = nullptr;
  QString baseUrl_;
  std::thread thread_;
};

// One signed-in account with `rooms` group rooms, on a quiet server (cheap password hashing,
// no request recorder) of its own thread: the large account of the walk measurements.
struct ManyRoomsServer {
  explicit ManyRoomsServer(int rooms);

  proto::MessengerAuthContext context;  // set by the seed, before `server` is made
  ThreadedTestServer server;
};

}  // namespace kiv::testserver
