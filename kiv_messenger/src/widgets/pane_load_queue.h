#pragma once
// Spreads the initial loads of several chat panes over time: one queued load runs at a time,
// in the order the panes asked, while a promoted pane jumps the queue without being awaited.
// Owners are held through QObject guards: a destroyed owner leaves the queue, so a new pane
// at a reused address is never mistaken for it.
#include <functional>

#include <QObject>

#include <qcoro/qcorotask.h>

namespace kiv::messenger {

class PaneLoadQueue {
 public:
  // Starts the load and returns its completion; its failures are swallowed here (loads
  // report their own errors).
  using Loader = std::function<QCoro::Task<>()>;

  // Ignored when the owner has started or is already pending (it keeps its first loader
  // and place); otherwise queued at the end.
  static void enqueue(QObject* owner, Loader loader);
  // A pending owner leaves the queue and its load starts at once, not awaited by the queue.
  static void promote(QObject* owner);
  // Forgets the owner (pending or started); a running load is not stopped.
  static void cancel(QObject* owner);

  static bool isPending(const QObject* owner);
  static bool hasStarted(const QObject* owner);
  static std::size_t pendingCount();
  static bool isDraining();

 private:
  static QCoro::Task<> drain();
  static QCoro::Task<> run(Loader loader);
};

}  // namespace kiv::messenger
