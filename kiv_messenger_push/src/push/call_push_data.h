#pragma once
// The push data payloads of an incoming call and of a room read on another device.
#include <cstdint>
#include <optional>

#include <QString>
#include <QVariant>
#include <QVariantMap>

namespace kiv::messenger {

// An integer as it is, or trimmed text holding a decimal integer within 64 bits.
std::optional<std::int64_t> readPushInt(const QVariant& value);
// Trimmed, non-empty text.
std::optional<QString> readPushText(const QVariant& value);

struct CallPushData {
  QString callId;
  std::int64_t roomId = 0;
  QString matrixRoomId;
  std::int64_t callerId = 0;
  QString callerName;
  std::optional<QString> confId;
  QString roomName;
  std::optional<QString> storedCallKitId;

  bool isConference() const { return confId && !confId->isEmpty(); }
  // The stored id when not empty; else for a conference its derived id; else the call id.
  QString callKitId() const;
  QString toString() const;

  static std::optional<CallPushData> tryParse(const QVariantMap& data);
  // "conf_" and 32 hex digits: the digits in 8-4-4-4-12 groups; anything else unchanged.
  static QString conferenceCallKitId(const QString& confId);

  friend bool operator==(const CallPushData& a, const CallPushData& b);
};

struct ReadSyncPushData {
  std::int64_t roomId = 0;
  QString matrixRoomId;
  std::optional<std::int64_t> recipientId;
  std::optional<QString> threadKey;

  QString toString() const;
  static std::optional<ReadSyncPushData> tryParse(const QVariantMap& data);
  friend bool operator==(const ReadSyncPushData&, const ReadSyncPushData&) = default;
};

enum class ResolvedPushService { fcm };

}  // namespace kiv::messenger
