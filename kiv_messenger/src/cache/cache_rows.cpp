/*
 * Moves rooms, messages and CRM entries between their records and the rows of the cache tables. A
 * row holds the full record as JSON, and rooms and messages also have some of its values copied
 * into columns of their own, so both must be written together. Text that cannot be read as the
 * wanted record comes back as nullopt, like an entry that is absent.
 */
#include "cache/cache_rows.h"

#include <limits>

#include <QDebug>
#include <QString>

#include "cache/messenger_cache_store.h"
#include "protocol/wire/errors.h"
#include "protocol/wire/json.h"

namespace kiv::messenger::cache_rows {

void logLine(const std::string& text) {
  qWarning().noquote() << QString::fromStdString(text);
}

// Text that does not parse, is not an object or does not fit the record gives nullopt; other
// exceptions pass through to the caller.
template <typename Record>
std::optional<Record> decode(std::string_view jsonText) {
  try {
    const proto::Json json = proto::parseJson(jsonText);
    if (!json.is_object()) return std::nullopt;
    return Record::fromJson(json);
  } catch (const proto::DecodeFailure&) {
    return std::nullopt;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// The template's body is visible only in this source file, so a further record type needs its own
// line here to link.
template std::optional<proto::RoomSummary> decode<proto::RoomSummary>(std::string_view);
template std::optional<proto::MessengerMessage> decode<proto::MessengerMessage>(std::string_view);

// Updates an existing row in place instead of replacing it. A new column must be added to the
// insert and to the update list, or existing rows keep its old value.
void writeRoom(Connection& conn, std::int64_t userId, const proto::RoomSummary& room) {
  auto st = conn.prepare(
      "INSERT INTO cached_rooms (userId, roomId, lastMessageAt, productId, archived, nameLower, "
      "json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
      "ON CONFLICT(userId, roomId) DO UPDATE SET lastMessageAt = excluded.lastMessageAt, "
      "productId = excluded.productId, archived = excluded.archived, "
      "nameLower = excluded.nameLower, json = excluded.json");
  st.bind(1, userId).bind(2, room.id);
  // A room without messages stores NULL, which stays distinct from a timestamp of 0.
  if (room.lastMessageAt) {
    st.bind(3, room.lastMessageAt->millis());
  } else {
    st.bindNull(3);
  }
  st.bind(4, room.productId).bind(5, std::int64_t{room.archived ? 1 : 0});
  if (room.name) {
    // Lowered through QString because SQLite's built-in lower() changes ASCII letters only: É
    // becomes é here.
    st.bind(6, QString::fromStdString(*room.name).toLower().toStdString());
  } else {
    st.bindNull(6);
  }
  st.bind(7, proto::dumpJson(room.toJson()));
  st.exec();
}

void writeMessage(Connection& conn, std::int64_t userId, std::int64_t roomId,
                  const proto::MessengerMessage& message) {
  auto st = conn.prepare(
      "INSERT OR REPLACE INTO cached_messages (userId, roomId, matrixEventId, serverTimestamp, "
      "json) VALUES (?1, ?2, ?3, ?4, ?5)");
  st.bind(1, userId)
      .bind(2, roomId)
      .bind(3, message.matrixEventId)
      .bind(4, message.serverTimestamp.millis())
      .bind(5, proto::dumpJson(message.toJson()));
  st.exec();
}

std::optional<std::string> readCrm(Connection& conn, std::int64_t userId, std::string_view key) {
  auto st = conn.prepare("SELECT json FROM cached_crm WHERE userId = ?1 AND cacheKey = ?2");
  st.bind(1, userId).bind(2, key);
  if (!st.step()) return std::nullopt;
  // Copied into a string, since SQLite's column text does not outlive the statement.
  return std::string(st.columnText(0));
}

void writeCrm(Connection& conn, std::int64_t userId, std::string_view key, std::string_view text) {
  auto st = conn.prepare(
      "INSERT OR REPLACE INTO cached_crm (userId, cacheKey, json) VALUES (?1, ?2, ?3)");
  st.bind(1, userId).bind(2, key).bind(3, text);
  st.exec();
}

std::optional<std::int64_t> integerMember(std::string_view jsonText, std::string_view key) {
  try {
    const proto::Json json = proto::parseJson(jsonText);
    if (!json.is_object()) return std::nullopt;
    const auto it = json.find(key);
    if (it == json.end() || !it->is_number_integer()) return std::nullopt;
    // Guards the conversion: 9223372036854775807 passes, while one more would wrap to a negative
    // number and gives nullopt.
    if (it->is_number_unsigned() &&
        it->get<std::uint64_t>() >
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return it->get<std::int64_t>();
  } catch (const proto::DecodeFailure&) {
    return std::nullopt;
  }
}

}  // namespace kiv::messenger::cache_rows
