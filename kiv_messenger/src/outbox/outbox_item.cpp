/*
 * Turns the list of mentioned user ids into the JSON text of one outbox column and back; an absent
 * list stays absent, while an empty one becomes an empty array.
 */
#include "outbox/outbox_item.h"

#include <cstdint>
#include <limits>

#include "protocol/wire/errors.h"
#include "protocol/wire/json.h"

namespace kiv::messenger {

std::optional<QList<qint64>> OutboxItem::mentionsFromJson(const std::optional<QString>& text) {
  if (!text || text->isEmpty()) return std::nullopt;
  proto::Json json;
  try {
    json = proto::parseJson(text->toStdString());
  } catch (const proto::DecodeFailure&) {
    return std::nullopt;
  }
  if (!json.is_array()) return std::nullopt;
  QList<qint64> ids;
  for (const auto& element : json) {
    if (!element.is_number_integer()) continue;
    // An unsigned value above the signed 64-bit maximum, such as 9223372036854775808, also counts
    // as an integer here; it is skipped because the conversion below would turn it into a negative
    // id.
    if (element.is_number_unsigned() &&
        element.get<std::uint64_t>() >
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      continue;
    }
    ids.append(element.get<std::int64_t>());
  }
  return ids;
}

std::optional<QString> OutboxItem::mentionsToJson(const std::optional<QList<qint64>>& ids) {
  if (!ids) return std::nullopt;
  proto::Json json = proto::Json::array();
  for (const qint64 id : *ids) json.push_back(static_cast<std::int64_t>(id));
  return QString::fromStdString(proto::dumpJson(json));
}

}  // namespace kiv::messenger
