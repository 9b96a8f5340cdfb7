#pragma once
// Process-wide names of rooms for the call screens, filled by the application's warm-up from
// the room list so an incoming call can be named before the room is loaded.
#include <cstdint>
#include <map>
#include <optional>

#include <QString>

namespace kiv::messenger {

class CallNameCache {
 public:
  static std::optional<QString> get(std::optional<std::int64_t> roomId) {
    if (!roomId) return std::nullopt;
    const auto it = names().find(*roomId);
    if (it == names().end()) return std::nullopt;
    return it->second;
  }
  static void put(std::int64_t roomId, QString name) { names()[roomId] = std::move(name); }
  static void clear() { names().clear(); }

 private:
  static std::map<std::int64_t, QString>& names() {
    static std::map<std::int64_t, QString> map;
    return map;
  }
};

}  // namespace kiv::messenger
