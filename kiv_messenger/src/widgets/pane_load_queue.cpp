/*
 * Runs queued loads one after another in a coroutine over process-wide static state. Enqueuing
 * records the owner and starts the drain coroutine unless it is already working; promoting takes
 * an entry out and runs it beside the drain. An owner moves from pending to started and stays
 * there until it is cancelled or destroyed, which keeps it from being loaded twice. Nothing is
 * locked, so the calls must come from one thread.
 */
#include "widgets/pane_load_queue.h"

#include <algorithm>
#include <deque>
#include <map>
#include <utility>

namespace kiv::messenger {

namespace {

struct Pending {
  QObject* owner;
  PaneLoadQueue::Loader loader;
};

struct QueueState {
  std::deque<Pending> pending;
  std::map<const QObject*, bool> started;  // set of owners
  // One destroyed() connection per owner that is pending or started.
  std::map<const QObject*, QMetaObject::Connection> watches;
  bool draining = false;
};

QueueState& state() {
  static QueueState s;
  return s;
}

auto pendingOf(const QObject* owner) {
  auto& s = state();
  return std::find_if(s.pending.begin(), s.pending.end(),
                      [owner](const Pending& p) { return p.owner == owner; });
}

void forget(const QObject* owner) {
  auto& s = state();
  if (auto it = pendingOf(owner); it != s.pending.end()) s.pending.erase(it);
  s.started.erase(owner);
  if (auto w = s.watches.find(owner); w != s.watches.end()) {
    QObject::disconnect(w->second);
    s.watches.erase(w);
  }
}

void watch(QObject* owner) {
  auto& s = state();
  if (s.watches.count(owner)) return;
  // Uses the pointer only as a key, since the owner is already being destroyed when this runs.
  s.watches[owner] = QObject::connect(owner, &QObject::destroyed, [owner] { forget(owner); });
}

}  // namespace

void PaneLoadQueue::enqueue(QObject* owner, Loader loader) {
  if (!owner) return;
  auto& s = state();
  if (s.started.count(owner) || pendingOf(owner) != s.pending.end()) return;
  watch(owner);
  s.pending.push_back({owner, std::move(loader)});
  // Not awaited: the task runs at once up to its first suspension, so the load may start before
  // enqueue() returns.
  drain();
}

void PaneLoadQueue::promote(QObject* owner) {
  auto& s = state();
  const auto it = pendingOf(owner);
  if (it == s.pending.end()) return;
  Loader loader = std::move(it->loader);
  s.pending.erase(it);
  s.started[owner] = true;
  run(std::move(loader));  // not awaited: the drain loop goes on beside it
}

void PaneLoadQueue::cancel(QObject* owner) { forget(owner); }

bool PaneLoadQueue::isPending(const QObject* owner) { return pendingOf(owner) != state().pending.end(); }

bool PaneLoadQueue::hasStarted(const QObject* owner) { return state().started.count(owner) > 0; }

std::size_t PaneLoadQueue::pendingCount() { return state().pending.size(); }

bool PaneLoadQueue::isDraining() { return state().draining; }

QCoro::Task<> PaneLoadQueue::drain() {
  auto& s = state();
  // The drain already at work picks up the new entry, because its loop checks the deque after each
  // load.
  if (s.draining) co_return;
  s.draining = true;
  try {
    while (!s.pending.empty()) {
      Pending next = std::move(s.pending.front());
      s.pending.pop_front();
      // Marked before the load starts, so an enqueue() of the same owner from inside its loader is
      // ignored.
      s.started[next.owner] = true;
      auto loading = run(std::move(next.loader));
      co_await loading;
    }
  } catch (...) {
    s.draining = false;
    throw;
  }
  s.draining = false;
}

// Takes the loader by value so that it lives in the coroutine frame: a lambda that is itself a
// coroutine reaches its captures through the lambda object even after suspending.
QCoro::Task<> PaneLoadQueue::run(Loader loader) {
  try {
    auto loading = loader();
    co_await loading;
  } catch (...) {
    // Loads report their own errors; the queue only needs to go on.
  }
}

}  // namespace kiv::messenger
