#pragma once
// Worker-side helpers shared by the store's translation units: row writes, record decoding
// and the store's diagnostic lines. Everything here runs on the database worker.
#include <cstdint>
#include <optional>
#include <string>

#include "cache/sqlite_connection.h"
#include "protocol/messenger_message.h"
#include "protocol/room_summary.h"

namespace kiv::messenger::cache_rows {

// Prints one diagnostic line of the store.
void logLine(const std::string& text);

// Decodes a record from its stored JSON text; nothing when the text is not JSON, not an
// object or not a valid record (missing field, unknown enumeration value).
template <typename Record>
std::optional<Record> decode(std::string_view jsonText);

extern template std::optional<proto::RoomSummary> decode<proto::RoomSummary>(std::string_view);
extern template std::optional<proto::MessengerMessage> decode<proto::MessengerMessage>(
    std::string_view);

// Upsert of a room row, keeping columns the record does not feed (lastViewedAt).
void writeRoom(Connection& conn, std::int64_t userId, const proto::RoomSummary& room);
// Insert-or-replace of a message row under `roomId`.
void writeMessage(Connection& conn, std::int64_t userId, std::int64_t roomId,
                  const proto::MessengerMessage& message);

// Reads one row's `json` text from `cached_crm`; nothing when there is no row.
// The integer member `key` of a JSON object text; nothing when the text is no object, the
// member is missing or is not a 64-bit integer.
std::optional<std::int64_t> integerMember(std::string_view jsonText, std::string_view key);

std::optional<std::string> readCrm(Connection& conn, std::int64_t userId, std::string_view key);
void writeCrm(Connection& conn, std::int64_t userId, std::string_view key, std::string_view text);

}  // namespace kiv::messenger::cache_rows
