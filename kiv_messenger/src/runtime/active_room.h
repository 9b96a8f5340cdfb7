#pragma once
// The room that is open on screen. Process-wide: the chat screen claims and releases it; the
// in-app banners and the composer read current() when they need it.
#include <cstdint>
#include <functional>
#include <optional>

#include "async/stream.h"

namespace kiv::messenger {

class ActiveRoom {
 public:
  ActiveRoom() = default;
  ActiveRoom(const ActiveRoom&) = delete;
  ActiveRoom& operator=(const ActiveRoom&) = delete;

  static ActiveRoom& instance();

  // Makes `roomId` the current room.
  void claim(std::int64_t roomId) { set(roomId); }
  // Clears the current room only when it is `roomId`: a screen closing after another one
  // claimed its room does not undo that claim.
  void release(std::int64_t roomId) {
    if (current_ == roomId) set(std::nullopt);
  }
  std::optional<std::int64_t> current() const { return current_; }

  // Called with the new value on every change (never for a repeated value).
  [[nodiscard]] async::Subscription observe(std::function<void(const std::optional<std::int64_t>&)> fn) {
    return changes_.listen(std::move(fn));
  }

 private:
  void set(std::optional<std::int64_t> value) {
    if (value == current_) return;
    current_ = value;
    changes_.publish(current_);
  }

  std::optional<std::int64_t> current_;
  async::Broadcast<std::optional<std::int64_t>> changes_;
};

}  // namespace kiv::messenger
