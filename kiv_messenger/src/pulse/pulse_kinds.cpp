/*
 * Ranks role names, reduces a user's access entries to one role per target, and reads the numbers
 * out of a monitor's last-values text. fromEntries() fills the two maps and the role getters then
 * look them up, so a role test is a lookup followed by a comparison of ranks. Absent ids, roles
 * and texts give none, false or an empty list instead of an error.
 */
#include "pulse/pulse_kinds.h"

#include <QString>

#include "protocol/wire/json.h"

namespace kiv::messenger {

int PulseClientRoles::rank(std::string_view role) {
  if (role == "owner") return 3;
  if (role == "admin") return 2;
  if (role == "viewer") return 1;
  return 0;
}

bool PulseClientRoles::atLeast(const std::optional<std::string>& role, std::string_view minimum) {
  if (!role) return false;
  const int have = rank(*role);
  // Without this test an unknown role would reach an unknown minimum, since both rank 0 and 0 >= 0
  // holds.
  if (have == 0) return false;
  return have >= rank(minimum);
}

PulseAccessMap PulseAccessMap::fromEntries(const std::vector<proto::PulseAccessEntry>& entries) {
  PulseAccessMap map;
  for (const auto& entry : entries) {
    auto& target = entry.targetKind == "folder" ? map.folders_ : map.monitors_;
    auto [it, inserted] = target.try_emplace(entry.targetId, entry.role);
    // try_emplace leaves an existing entry alone, so repeats are settled here: viewer then admin
    // stores admin (2 > 1), admin then viewer keeps admin.
    if (!inserted && PulseClientRoles::rank(entry.role) > PulseClientRoles::rank(it->second))
      it->second = entry.role;
  }
  return map;
}

namespace {

std::optional<std::string> roleIn(const std::unordered_map<std::int64_t, std::string>& map,
                                  std::optional<std::int64_t> id) {
  if (!id) return std::nullopt;
  auto it = map.find(*id);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

}  // namespace

std::optional<std::string> PulseAccessMap::folderRole(std::optional<std::int64_t> folderId) const {
  return roleIn(folders_, folderId);
}

std::optional<std::string> PulseAccessMap::monitorRole(std::optional<std::int64_t> monitorId) const {
  return roleIn(monitors_, monitorId);
}

bool PulseAccessMap::folderAtLeast(std::optional<std::int64_t> folderId,
                                   std::string_view minimum) const {
  return PulseClientRoles::atLeast(folderRole(folderId), minimum);
}

bool PulseMonitorKinds::isProbe(const std::optional<std::string>& kind) {
  return kind && *kind == "tlsProbe";
}

bool PulseMonitorKinds::isUserEditable(const std::optional<std::string>& kind) {
  return kind && (*kind == "heartbeat" || *kind == "tlsProbe");
}

std::string MonitorValue::text() const {
  // Reals go through the JSON writer so that 80.0 keeps its fraction and is not mistaken for the
  // integer 80.
  return isInteger ? std::to_string(integer) : proto::dumpJson(proto::Json(real));
}

std::vector<MonitorValue> decodeMonitorValues(const std::optional<std::string>& json) {
  std::vector<MonitorValue> out;
  if (!json || QString::fromStdString(*json).trimmed().isEmpty()) return out;
  proto::Json doc;
  try {
    doc = proto::parseJson(*json);
  } catch (...) {
    return out;  // a bad last-values text shows no values, nothing more
  }
  if (!doc.is_object()) return out;
  for (const auto& [name, value] : doc.items()) {
    // Also true for unsigned numbers, hence the range check inside. Strings, booleans, nulls and
    // nested values match neither branch and are skipped.
    if (value.is_number_integer()) {
      MonitorValue v{.name = name, .isInteger = true};
      // Unsigned integers beyond int64 are read as reals rather than wrapped.
      if (value.is_number_unsigned() &&
          value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
        // For example 9223372036854775808, one past INT64_MAX, arrives here.
        v.isInteger = false;
        v.real = value.get<double>();
      } else {
        v.integer = value.get<std::int64_t>();
      }
      out.push_back(std::move(v));
    } else if (value.is_number_float()) {
      out.push_back(MonitorValue{.name = name, .real = value.get<double>()});
    }
  }
  return out;
}

}  // namespace kiv::messenger
