#pragma once
// The rules behind what a monitoring user may see and do, as far as the client decides it:
// role ranks, the user's role per folder and per monitor, the monitor kinds and the last
// numeric values a monitor reported. The server checks every right again; these only show,
// hide or disable controls.
//
//   auto access = PulseAccessMap::fromEntries(co_await pulse->listMyAccess({}));
//   if (access.folderAtLeast(folderId, "admin")) ...
//   for (const auto& v : decodeMonitorValues(monitor.lastValuesJson)) ... v.text() ...
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "protocol/pulse_access_entry.h"

namespace kiv::messenger {

struct PulseClientRoles {
  // Rank of a role name: viewer 1, admin 2, owner 3, anything else 0.
  static int rank(std::string_view role);
  // False for an absent or unknown role whatever the minimum; otherwise rank(role) >=
  // rank(minimum), so an unknown minimum is reached by every known role.
  static bool atLeast(const std::optional<std::string>& role, std::string_view minimum);
};

class PulseAccessMap {
 public:
  // Only the exact kind "folder" is a folder; every other kind counts as a monitor. For a
  // repeated target a later role wins only with a strictly higher rank.
  static PulseAccessMap fromEntries(const std::vector<proto::PulseAccessEntry>& entries);

  // The stored role; none for an absent id or a target without an entry. A monitor never
  // falls back to its folder's role.
  std::optional<std::string> folderRole(std::optional<std::int64_t> folderId) const;
  std::optional<std::string> monitorRole(std::optional<std::int64_t> monitorId) const;
  bool folderAtLeast(std::optional<std::int64_t> folderId, std::string_view minimum) const;

 private:
  std::unordered_map<std::int64_t, std::string> folders_;
  std::unordered_map<std::int64_t, std::string> monitors_;
};

struct PulseMonitorKinds {
  static bool isProbe(const std::optional<std::string>& kind);
  static bool isUserEditable(const std::optional<std::string>& kind);
};

// One numeric value of a monitor's last beat, kept as the document had it: an integer prints
// as "3", a real as "80.0".
struct MonitorValue {
  std::string name;
  bool isInteger = false;
  std::int64_t integer = 0;
  double real = 0.0;

  double asDouble() const { return isInteger ? static_cast<double>(integer) : real; }
  // The number as JSON writes it.
  std::string text() const;
  bool operator==(const MonitorValue&) const = default;
};

// The numeric members of a JSON object text, in document order; empty for an absent, blank or
// malformed text or one that is no object. Never fails.
std::vector<MonitorValue> decodeMonitorValues(const std::optional<std::string>& json);

}  // namespace kiv::messenger
