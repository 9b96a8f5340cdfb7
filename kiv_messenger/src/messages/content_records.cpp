/*
 * Decodes the stored content bytes of a message into one JSON object and reads typed records out
 * of it. decodeMessageContent comes first; a pointer to its result then goes to a record's
 * tryParse, which looks members up with jsonMember or underKey and converts them with the value
 * readers. Lookups and readers accept null, so a missing member passes through nested calls and
 * comes out as an absent value. The pointers they pass around refer into the decoded object, which
 * must outlive them; the finished records hold their own values.
 */
#include "messages/content_records.h"

#include <cmath>

#include <QStringDecoder>

#include "messages/message_whitespace.h"

namespace kiv::messenger {

namespace {

QString utf8Text(const std::string& s) { return QString::fromStdString(s); }

// Empty text counts as present here, unlike in jsonNonEmptyText. Status card fields rely on this:
// a field with value "" is kept.
std::optional<QString> jsonText(const ContentObject* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return utf8Text(v->get_ref<const std::string&>());
}

// A value of another type under the key, such as a string, is treated like a missing key.
const ContentObject* underKey(const ContentObject* content, const char* key) {
  const ContentObject* v = jsonMember(content, key);
  return v != nullptr && v->is_object() ? v : nullptr;
}

// Decimal digits with an optional sign, or 0x and hexadecimal digits (after the sign).
std::optional<std::int64_t> parseIntegerLiteral(const QString& s) {
  if (s.isEmpty()) return std::nullopt;
  qsizetype i = 0;
  bool negative = false;
  if (s[0] == u'+' || s[0] == u'-') {
    negative = s[0] == u'-';
    i = 1;
  }
  int base = 10;
  // The prefix needs both characters, so "0" stays decimal. "0x" alone moves i to the end and is
  // turned away by the next check.
  if (i + 1 < s.size() && s[i] == u'0' && (s[i + 1] == u'x' || s[i + 1] == u'X')) {
    base = 16;
    i += 2;
  }
  if (i >= s.size()) return std::nullopt;
  // toLongLong accepts more than this grammar, such as surrounding spaces or a sign of its own.
  // Without this scan "+-5" would lose its "+" and be read as -5.
  for (qsizetype k = i; k < s.size(); ++k) {
    const char16_t c = s[k].unicode();
    const bool dec = c >= u'0' && c <= u'9';
    const bool hex = (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
    if (!(dec || (base == 16 && hex))) return std::nullopt;
  }
  bool ok = false;
  // Only the magnitude is parsed, so it lies in 0 to 2^63-1 and the negation below cannot
  // overflow. "-0x10" gives 16 here and returns -16.
  const qint64 value = QStringView(s).sliced(i).toLongLong(&ok, base);
  if (!ok) return std::nullopt;
  return negative ? -value : value;
}

}  // namespace

std::optional<ContentObject> decodeMessageContent(const QByteArray& bytes) {
  if (bytes.isEmpty()) return std::nullopt;
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  // The conversion to QString is what runs the decoder, so it must happen before hasError() means
  // anything; the text itself is not used. Stateless makes a sequence cut off at the end an error
  // instead of holding it for a next call.
  [[maybe_unused]] const QString decoded = utf8(bytes);
  if (utf8.hasError()) return std::nullopt;
  // With exceptions off, broken JSON comes back as a discarded value. "{}" passes the check below
  // as an object without members, while "[]" does not.
  ContentObject parsed = ContentObject::parse(bytes.constBegin(), bytes.constEnd(), nullptr,
                                              /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return parsed;
}

std::optional<ContentObject> decodeMessageContent(const std::optional<std::vector<std::uint8_t>>& bytes) {
  if (!bytes || bytes->empty()) return std::nullopt;
  return decodeMessageContent(
      QByteArray(reinterpret_cast<const char*>(bytes->data()), static_cast<qsizetype>(bytes->size())));
}

// The result points into `value`, so it must not be used after that object is changed or
// destroyed.
const ContentObject* jsonMember(const ContentObject* value, const char* key) {
  if (value == nullptr || !value->is_object()) return nullptr;
  const auto it = value->find(key);
  return it == value->end() ? nullptr : &*it;
}

std::optional<std::int64_t> jsonInteger(const ContentObject* v) {
  if (v == nullptr) return std::nullopt;
  // This test must come first, because is_number_integer() is also true for unsigned values.
  // Otherwise 9223372036854775808 (2^63) would reach the signed read and come out negative.
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return std::nullopt;
}

std::optional<QString> jsonNonEmptyText(const ContentObject* v) {
  std::optional<QString> t = jsonText(v);
  if (t && t->isEmpty()) return std::nullopt;
  return t;
}

// Accepts 7, 7.0, "7" and "0x1F" (31), but not the text "7.0", since the literal parser takes no
// decimal point.
std::optional<std::int64_t> jsonPositiveInt(const ContentObject* v) {
  if (v == nullptr) return std::nullopt;
  std::optional<std::int64_t> n;
  if (v->is_number_integer()) {
    n = jsonInteger(v);
  } else if (v->is_number_float()) {
    // The range test must precede the cast, since converting a double outside the target range is
    // undefined behaviour.
    const double d = v->get<double>();
    // Whole and inside the integer range (2^63 itself is not).
    if (std::isfinite(d) && d == std::floor(d) && d >= -9.2233720368547758e18 && d < 9.2233720368547758e18) {
      n = static_cast<std::int64_t>(d);
    }
  } else if (v->is_string()) {
    n = parseIntegerLiteral(trimMessageText(utf8Text(v->get_ref<const std::string&>())));
  }
  if (n && *n < 1) return std::nullopt;
  return n;
}

// info leaves the switch and shares the final return, so a value outside the enumerators also
// yields "info".
QString statusCardLevelName(StatusCardLevel level) {
  switch (level) {
    case StatusCardLevel::success: return QStringLiteral("success");
    case StatusCardLevel::warn: return QStringLiteral("warn");
    case StatusCardLevel::error: return QStringLiteral("error");
    case StatusCardLevel::info: break;
  }
  return QStringLiteral("info");
}

QString StatusCardField::toString() const {
  return QStringLiteral("StatusCardField(") + name + QStringLiteral(": ") + value + u')';
}

QString StatusCardLink::toString() const {
  QString s = QStringLiteral("StatusCardLink(") + url;
  if (label) s += QStringLiteral(" '") + *label + u'\'';
  return s + u')';
}

// Only the object under the key is required. An empty card object still gives a record: level
// info, no title, text or link, and no fields.
std::optional<StatusCardData> StatusCardData::tryParse(const ContentObject* content) {
  const ContentObject* card = underKey(content, content_keys::kStatusCard);
  if (card == nullptr) return std::nullopt;
  StatusCardData d;
  if (const ContentObject* fields = jsonMember(card, "fields"); fields != nullptr && fields->is_array()) {
    // A field lacking a text name or value is dropped by itself; the others keep their order.
    for (const ContentObject& f : *fields) {
      const std::optional<QString> name = jsonText(jsonMember(&f, "name"));
      const std::optional<QString> value = jsonText(jsonMember(&f, "value"));
      if (name && value) d.fields.append({*name, *value});
    }
  }
  if (const ContentObject* link = underKey(card, "link")) {
    // A link without a non-empty URL is left out, but the card survives. An empty label becomes an
    // absent one.
    if (const std::optional<QString> url = jsonNonEmptyText(jsonMember(link, "url"))) {
      d.link = StatusCardLink{*url, jsonNonEmptyText(jsonMember(link, "label"))};
    }
  }
  const std::optional<QString> level = jsonText(jsonMember(card, "level"));
  // An absent optional equals no string, so a missing, unknown or differently cased level ("Warn")
  // keeps the default info.
  if (level == QStringLiteral("success")) {
    d.level = StatusCardLevel::success;
  } else if (level == QStringLiteral("warn")) {
    d.level = StatusCardLevel::warn;
  } else if (level == QStringLiteral("error")) {
    d.level = StatusCardLevel::error;
  }
  d.title = jsonNonEmptyText(jsonMember(card, "title"));
  d.text = jsonNonEmptyText(jsonMember(card, "text"));
  return d;
}

QString StatusCardData::toString() const {
  QString s = QStringLiteral("StatusCardData(") + statusCardLevelName(level) + QStringLiteral(" title=") +
              title.value_or(QStringLiteral("null")) + QStringLiteral(" fields=") +
              QString::number(fields.size());
  if (link) s += QStringLiteral(" link");
  return s + u')';
}

std::optional<StickerData> StickerData::tryParse(const ContentObject* content) {
  const ContentObject* sticker = underKey(content, content_keys::kSticker);
  if (sticker == nullptr) return std::nullopt;
  const std::optional<QString> alias = jsonText(jsonMember(sticker, "alias"));
  if (!alias) return std::nullopt;
  // Trimming comes before the emptiness test, so an alias of nothing but whitespace makes no
  // sticker. The record stores the trimmed form.
  QString trimmed = trimMessageText(*alias);
  if (trimmed.isEmpty()) return std::nullopt;
  // The ids are optional extras: 12.0 or "12" fails jsonInteger and leaves that id absent without
  // losing the sticker.
  return StickerData{jsonInteger(jsonMember(sticker, "id")), std::move(trimmed),
                     jsonInteger(jsonMember(sticker, "packId"))};
}

QString StickerData::toString() const {
  QString s = QStringLiteral("StickerData(:") + alias + u':';
  if (packId) s += QStringLiteral(" #") + QString::number(*packId);
  return s + u')';
}

// The id is read strictly, so "5" and 5.0 give no contact, unlike the lenient room id in
// ForwardSource. Name and avatar may be missing.
std::optional<SharedContactData> SharedContactData::fromCardObject(const ContentObject* card) {
  if (card == nullptr || !card->is_object()) return std::nullopt;
  const std::optional<std::int64_t> id = jsonInteger(jsonMember(card, "messengerUserId"));
  if (!id || *id < 1) return std::nullopt;
  return SharedContactData{*id, jsonNonEmptyText(jsonMember(card, "displayName")),
                           jsonNonEmptyText(jsonMember(card, "avatarUrl"))};
}

std::optional<SharedContactData> SharedContactData::tryParse(const ContentObject* content) {
  return fromCardObject(underKey(content, content_keys::kContactCard));
}

std::optional<SharedContactListData> SharedContactListData::tryParse(const ContentObject* content) {
  const ContentObject* list = underKey(content, content_keys::kContactList);
  // `list` may be null here; jsonMember then returns null and the check below ends the parse.
  const ContentObject* contacts = jsonMember(list, "contacts");
  if (contacts == nullptr || !contacts->is_array()) return std::nullopt;
  SharedContactListData d;
  for (const ContentObject& c : *contacts) {
    if (std::optional<SharedContactData> contact = SharedContactData::fromCardObject(&c)) {
      d.contacts.append(std::move(*contact));
    }
  }
  // Unusable entries were skipped above: ids 4, 0 and 9 give contacts 4 and 9. If nothing is left
  // there is no record, which keeps the rule of at least one contact.
  if (d.contacts.isEmpty()) return std::nullopt;
  d.label = jsonNonEmptyText(jsonMember(list, "label"));
  return d;
}

// Both values sit directly in the content object, and one without the other gives no source. The
// room id may also arrive as 12.0 or "12".
std::optional<ForwardSource> ForwardSource::tryParse(const ContentObject* content) {
  const std::optional<std::int64_t> room = jsonPositiveInt(jsonMember(content, content_keys::kForwardedRoomId));
  const std::optional<QString> event = jsonNonEmptyText(jsonMember(content, content_keys::kForwardedEventId));
  if (!room || !event) return std::nullopt;
  return ForwardSource{*room, *event};
}

QString ForwardSource::toString() const {
  return QStringLiteral("ForwardSource(room=") + QString::number(roomId) + QStringLiteral(", event=") +
         eventId + u')';
}

// The slash is part of each prefix, so "image" alone, like an empty type or "IMAGE/PNG", ends up
// as m.file.
QString matrixMsgTypeForMime(const QString& mimeType) {
  if (mimeType.startsWith(QStringLiteral("image/"))) return QStringLiteral("m.image");
  if (mimeType.startsWith(QStringLiteral("video/"))) return QStringLiteral("m.video");
  if (mimeType.startsWith(QStringLiteral("audio/"))) return QStringLiteral("m.audio");
  return QStringLiteral("m.file");
}

}  // namespace kiv::messenger
