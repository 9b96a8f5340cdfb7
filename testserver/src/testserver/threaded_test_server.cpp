#include "testserver/threaded_test_server.h"

#include <utility>

#include <QEventLoop>
#include <QMetaObject>

namespace kiv::testserver {

ThreadedTestServer::ThreadedTestServer(TestServerOptions options, Seed seed) {
  // A plain thread rather than a QThread: QThread::wait() returns before the thread's
  // thread-local destructors have run, join() only after.
  thread_ = std::thread([this, options = std::move(options), seed = std::move(seed)] {
    QEventLoop loop;
    TestServer server(options);
    server.listen();
    if (seed) seed(server);
    {
      std::lock_guard lock(mutex_);
      baseUrl_ = server.baseUrl();
      loop_ = &loop;
      serving_ = true;
    }
    ready_.notify_all();
    loop.exec();
    std::lock_guard lock(mutex_);
    loop_ = nullptr;
  });
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [this] { return serving_; });
}

ThreadedTestServer::~ThreadedTestServer() { stop(); }

QString ThreadedTestServer::baseUrl() const {
  std::lock_guard lock(mutex_);
  return baseUrl_;
}

void ThreadedTestServer::stop() {
  {
    std::lock_guard lock(mutex_);
    // Queued: the loop quits on its own thread, even if it has not begun to run yet.
    if (loop_) QMetaObject::invokeMethod(loop_, &QEventLoop::quit, Qt::QueuedConnection);
  }
  if (thread_.joinable()) thread_.join();
}

namespace {

TestServerOptions quietOptions() {
  TestServerOptions options;
  options.model.passwordIterations = 1000;
  options.recordRequests = false;
  return options;
}

}  // namespace

ManyRoomsServer::ManyRoomsServer(int rooms)
    : server(quietOptions(), [this, rooms](TestServer& s) {
        auto& model = s.model();
        const auto owner =
            model.createAccount("many@rooms.test", "password-many", "many", "Many", true).userId;
        model.addManyGroupRooms(owner, rooms);
        context = model.signIn("many@rooms.test", "password-many", proto::DevicePlatform::desktop,
                               "measure", "1.0");
      }) {}

}  // namespace kiv::testserver
