#pragma once
// The generated table of every wire class, by name: what the registry, the debug printer,
// the round-trip tool and the fuzz target look classes up in.
#include <span>
#include <string>
#include <string_view>

#include "protocol/wire/json.h"

namespace kiv::proto {

enum class ClassKind { record, error, enumeration };

struct FieldInfo {
  std::string_view name;  // JSON key
  std::string_view type;  // schema kind: int, text, list<RoomSummary>, RoomType, ...
  char presence;          // 'r' required, 'o' optional, 'd' defaulted
  bool secret;            // holds a credential: never shown by debug printers
};

struct ClassEntry {
  std::string_view name;
  ClassKind kind;
  // Decodes the JSON value as this class and writes it back.
  Json (*roundTrip)(const Json&);
  // Text form of the decoded value (error records and enumerations); null for records.
  std::string (*textForm)(const Json&);
  // Error records: decodes and throws the concrete class. Null otherwise.
  void (*raise)(const Json&);
  std::span<const FieldInfo> fields;       // records and error records
  std::span<const std::string_view> values;  // enumerations
};

// All classes, sorted by name.
std::span<const ClassEntry> allClasses();

}  // namespace kiv::proto
