#include "async/worker_pool.h"

#include <mutex>

#include <QCoreApplication>
#include <QThreadPool>

namespace kiv::async {
namespace {

std::mutex poolMutex;
QThreadPool* pool = nullptr;  // guarded by poolMutex

void drainPool() {
  QThreadPool* ending = nullptr;
  {
    std::lock_guard lock(poolMutex);
    ending = pool;
    pool = nullptr;
  }
  if (!ending) return;
  ending->waitForDone();
  delete ending;
}

}  // namespace

QThreadPool* workerPool() {
  std::lock_guard lock(poolMutex);
  if (!pool) {
    pool = new QThreadPool();
    pool->setObjectName(QStringLiteral("workers"));
    // Without an application object the pool lives as long as the process.
    if (QCoreApplication::instance()) qAddPostRoutine(drainPool);
  }
  return pool;
}

}  // namespace kiv::async
