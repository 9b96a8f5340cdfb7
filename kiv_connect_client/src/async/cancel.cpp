#include "async/cancel.h"

#include <utility>

namespace kiv::async {

namespace {
std::shared_ptr<Cancellation>& currentSlot() {
  thread_local std::shared_ptr<Cancellation> slot;
  return slot;
}
}  // namespace

std::uint64_t Cancellation::onCancel(std::function<void()> stop) {
  if (cancelled_) {
    stop();
    return 0;
  }
  const std::uint64_t key = nextKey_++;
  stops_.emplace(key, std::move(stop));
  return key;
}

void Cancellation::cancel() {
  if (cancelled_) return;
  cancelled_ = true;
  // A stop may end its work at once, and that work forgets its key: run from a moved list.
  auto stops = std::move(stops_);
  stops_.clear();
  for (auto& [key, stop] : stops) stop();
}

std::shared_ptr<Cancellation> Cancellation::current() {
  return currentSlot();
}

CancelScope::CancelScope(std::shared_ptr<Cancellation> cancellation)
    : previous_(std::exchange(currentSlot(), std::move(cancellation))) {}

CancelScope::~CancelScope() {
  currentSlot() = std::move(previous_);
}

}  // namespace kiv::async
