/*
 * Turns the loosely typed key-value data of a push message into typed call and read-sync values.
 * Each tryParse checks the type entry, then reads its fields through readPushInt and readPushText,
 * which give nullopt for a missing or unusable value. A required field without a value rejects the
 * whole push, while an optional one falls back to a default or stays unset. The CallKit id is
 * worked out on demand, and equality and the printed form both use that result.
 */
#include "push/call_push_data.h"

#include <limits>

#include <QRegularExpression>

namespace kiv::messenger {

// Accepts the integer types listed and decimal text; a bool, a double or text such as "12.0" gives
// nullopt and is not rounded or converted.
std::optional<std::int64_t> readPushInt(const QVariant& value) {
  switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::Short:
      return value.toLongLong();
    case QMetaType::ULongLong: {
      const qulonglong v = value.toULongLong();
      // Anything above the signed 64-bit maximum would come out negative from the cast below.
      if (v > static_cast<qulonglong>(std::numeric_limits<qint64>::max())) return std::nullopt;
      return static_cast<std::int64_t>(v);
    }
    case QMetaType::QString: {
      const QString text = value.toString().trimmed();
      static const QRegularExpression decimal(QStringLiteral("^[+-]?[0-9]+$"));
      // Allows one optional sign and ASCII digits only: " +42 " is trimmed and gives 42, while "4
      // 2" and "0x10" are refused.
      if (!decimal.match(text).hasMatch()) return std::nullopt;
      bool ok = false;
      const qlonglong v = text.toLongLong(&ok, 10);
      if (!ok) return std::nullopt;  // beyond 64 bits
      return v;
    }
    default:
      return std::nullopt;
  }
}

// Blank text counts as missing, so callers handle both the same way. Numbers are not converted to
// text.
std::optional<QString> readPushText(const QVariant& value) {
  if (value.typeId() != QMetaType::QString) return std::nullopt;
  QString text = value.toString().trimmed();
  if (text.isEmpty()) return std::nullopt;
  return text;
}

// Formats 32 hex digits as a UUID, keeping their letter case:
// conf_0123456789abcdef0123456789abcdef becomes 01234567-89ab-cdef-0123-456789abcdef.
QString CallPushData::conferenceCallKitId(const QString& confId) {
  QString rest = confId;
  if (rest.startsWith(QStringLiteral("conf_"))) rest = rest.mid(5);
  static const QRegularExpression hex(QStringLiteral("^[0-9a-fA-F]{32}$"));
  // The fallback is the full input, with any conf_ prefix still on it, not the shortened rest.
  if (!hex.match(rest).hasMatch()) return confId;
  return rest.mid(0, 8) + u'-' + rest.mid(8, 4) + u'-' + rest.mid(12, 4) + u'-' +
         rest.mid(16, 4) + u'-' + rest.mid(20, 12);
}

// A non-empty stored id wins, then the one derived from the conference id, then the call id. The
// conference id is dereferenced unchecked, so isConference() may be true only while confId is set.
QString CallPushData::callKitId() const {
  if (storedCallKitId && !storedCallKitId->isEmpty()) return *storedCallKitId;
  if (isConference()) return conferenceCallKitId(*confId);
  return callId;
}

std::optional<CallPushData> CallPushData::tryParse(const QVariantMap& data) {
  if (data.value(QStringLiteral("type")) != QVariant(QStringLiteral("call"))) return std::nullopt;
  const auto callId = readPushText(data.value(QStringLiteral("callId")));
  const auto roomId = readPushInt(data.value(QStringLiteral("roomId")));
  std::optional<QString> confId;
  // A confId without the conference kind is ignored. A conference push whose confId is blank still
  // parses, but with confId unset.
  if (data.value(QStringLiteral("callKind")) == QVariant(QStringLiteral("conference")))
    confId = readPushText(data.value(QStringLiteral("confId")));
  if (!callId || !roomId) return std::nullopt;
  CallPushData out;
  out.callId = *callId;
  out.roomId = *roomId;
  out.matrixRoomId = readPushText(data.value(QStringLiteral("matrixRoomId"))).value_or(QString());
  // An absent or unreadable caller id becomes 0, so the two cannot be told apart from a real 0
  // afterwards.
  out.callerId = readPushInt(data.value(QStringLiteral("callerId"))).value_or(0);
  out.callerName = readPushText(data.value(QStringLiteral("callerName"))).value_or(QString());
  out.confId = confId;
  out.roomName = readPushText(data.value(QStringLiteral("roomName"))).value_or(QString());
  // Kept only for conferences; otherwise a callKitId in the data would override the call id in
  // callKitId().
  if (confId) out.storedCallKitId = readPushText(data.value(QStringLiteral("callKitId")));
  return out;
}

// Compares the resulting CallKit id, not the stored one: a push that carries the id derivable from
// its confId equals one that carries none, if the other fields match.
bool operator==(const CallPushData& a, const CallPushData& b) {
  return a.callId == b.callId && a.roomId == b.roomId && a.matrixRoomId == b.matrixRoomId &&
         a.callerId == b.callerId && a.callerName == b.callerName && a.confId == b.confId &&
         a.roomName == b.roomName && a.callKitId() == b.callKitId();
}

namespace {

QString orNull(const std::optional<QString>& v) {
  return v ? *v : QStringLiteral("null");
}

}  // namespace

QString CallPushData::toString() const {
  return QStringLiteral("CallPushData(callId: ") + callId +
         QStringLiteral(", roomId: ") + QString::number(roomId) +
         QStringLiteral(", matrixRoomId: ") + matrixRoomId +
         QStringLiteral(", callerId: ") + QString::number(callerId) +
         QStringLiteral(", callerName: ") + callerName + QStringLiteral(", confId: ") +
         orNull(confId) + QStringLiteral(", roomName: ") + roomName +
         QStringLiteral(", callKitId: ") + callKitId() + u')';
}

// Only the room id is required. Unlike callerId in a call push, recipientId stays optional, so a
// missing one remains distinct from 0.
std::optional<ReadSyncPushData> ReadSyncPushData::tryParse(const QVariantMap& data) {
  if (data.value(QStringLiteral("type")) != QVariant(QStringLiteral("read_sync")))
    return std::nullopt;
  const auto roomId = readPushInt(data.value(QStringLiteral("roomId")));
  if (!roomId) return std::nullopt;
  ReadSyncPushData out;
  out.roomId = *roomId;
  out.matrixRoomId = readPushText(data.value(QStringLiteral("matrixRoomId"))).value_or(QString());
  out.recipientId = readPushInt(data.value(QStringLiteral("recipientId")));
  out.threadKey = readPushText(data.value(QStringLiteral("threadKey")));
  return out;
}

// A missing recipient or thread key prints as null, but a missing matrixRoomId prints as nothing,
// because parsing already made it an empty string.
QString ReadSyncPushData::toString() const {
  return QStringLiteral("ReadSyncPushData(roomId: ") + QString::number(roomId) +
         QStringLiteral(", matrixRoomId: ") + matrixRoomId + QStringLiteral(", recipientId: ") +
         (recipientId ? QString::number(*recipientId) : QStringLiteral("null")) +
         QStringLiteral(", threadKey: ") + orNull(threadKey) + u')';
}

}  // namespace kiv::messenger
