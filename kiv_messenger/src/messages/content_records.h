#pragma once
// Custom content of a stored message: one JSON object in the record's content bytes. Each
// reader takes the whole decoded object (or none) and returns its record or none; none throws,
// and malformed values only make a record absent.
#include <cstdint>
#include <optional>

#include <QByteArray>
#include <QList>
#include <QString>

#include "protocol/wire/json.h"

namespace kiv::messenger {

namespace content_keys {
inline constexpr const char* kAlbumId = "kiv.album_id";
inline constexpr const char* kForwardedFrom = "kiv.forwarded_from";
inline constexpr const char* kForwardedFromUid = "kiv.forwarded_from_uid";
inline constexpr const char* kForwardedRoomId = "kiv.forwarded_room_id";
inline constexpr const char* kForwardedEventId = "kiv.forwarded_event_id";
inline constexpr const char* kSticker = "kiv.sticker";
inline constexpr const char* kContactCard = "kiv.contact_card";
inline constexpr const char* kContactList = "kiv.contact_list";
inline constexpr const char* kStatusCard = "kiv.status_card";
inline constexpr const char* kCrmProposal = "app.kiv.crm_proposal";
inline constexpr const char* kCrmEvent = "app.kiv.crm_event";
}  // namespace content_keys

using ContentObject = kiv::proto::Json;

// The content object of a message: none for absent or empty bytes, bytes that are not UTF-8,
// text that is not JSON, and JSON that is not an object. Never reported.
std::optional<ContentObject> decodeMessageContent(const QByteArray& bytes);
std::optional<ContentObject> decodeMessageContent(const std::optional<std::vector<std::uint8_t>>& bytes);

// Readers of single values. A JSON integer token only (12.0 is no integer).
std::optional<std::int64_t> jsonInteger(const ContentObject* value);
// Text with at least one character.
std::optional<QString> jsonNonEmptyText(const ContentObject* value);
// Lenient positive integer: an integer; a whole floating-point number; a text (trimmed) that
// is a decimal literal with optional sign or 0x and hex digits. Below 1 is none.
std::optional<std::int64_t> jsonPositiveInt(const ContentObject* value);
// The member `key` of an object value; null when `value` is none or not an object.
const ContentObject* jsonMember(const ContentObject* value, const char* key);

enum class StatusCardLevel { info, success, warn, error };
QString statusCardLevelName(StatusCardLevel level);

struct StatusCardField {
  QString name;
  QString value;
  bool operator==(const StatusCardField&) const = default;
  QString toString() const;
};

struct StatusCardLink {
  QString url;
  std::optional<QString> label;
  bool operator==(const StatusCardLink&) const = default;
  QString toString() const;
};

struct StatusCardData {
  StatusCardLevel level = StatusCardLevel::info;
  std::optional<QString> title;
  std::optional<QString> text;
  QList<StatusCardField> fields;
  std::optional<StatusCardLink> link;

  static std::optional<StatusCardData> tryParse(const ContentObject* content);
  bool operator==(const StatusCardData&) const = default;
  QString toString() const;
};

struct StickerData {
  std::optional<std::int64_t> id;
  QString alias;
  std::optional<std::int64_t> packId;

  static std::optional<StickerData> tryParse(const ContentObject* content);
  bool operator==(const StickerData&) const = default;
  QString toString() const;
};

struct SharedContactData {
  std::int64_t messengerUserId = 0;  // at least 1
  std::optional<QString> displayName;
  std::optional<QString> avatarUrl;

  static std::optional<SharedContactData> tryParse(const ContentObject* content);
  // One contact-card object (an element of a contact list, or the value under the key).
  static std::optional<SharedContactData> fromCardObject(const ContentObject* card);
  bool operator==(const SharedContactData&) const = default;
};

// No value equality: two lists are different values even with the same contacts.
struct SharedContactListData {
  std::optional<QString> label;
  QList<SharedContactData> contacts;  // at least one, in content order

  static std::optional<SharedContactListData> tryParse(const ContentObject* content);
};

struct ForwardSource {
  std::int64_t roomId = 0;  // at least 1
  QString eventId;          // not empty

  static std::optional<ForwardSource> tryParse(const ContentObject* content);
  bool operator==(const ForwardSource&) const = default;
  QString toString() const;
};

// The message type of an attachment by its MIME type (case-sensitive prefixes).
QString matrixMsgTypeForMime(const QString& mimeType);

}  // namespace kiv::messenger
