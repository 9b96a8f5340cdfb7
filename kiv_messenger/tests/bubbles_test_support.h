/*
 * Builds sample data with fixed defaults, so a test sets just the fields it is about: a server
 * record, which sent() turns into a chat message, an optimistic message made without one, an
 * attachment and the English strings.
 */
#pragma once
// Messages and strings for the bubble tests.
#include <string_view>

#include <QString>

#include "async/scheduler.h"
#include "i18n/kiv_l10n.h"
#include "messages/chat_message.h"
#include "tests/support/qt_test_text.h"


namespace kiv::messenger::testing {

// Each record has the same event id, so a test that needs two distinct messages must overwrite
// matrixEventId.
inline proto::MessengerMessage record(std::string_view content = {}, std::string body = "hello") {
  proto::MessengerMessage r;
  r.matrixEventId = "$e1";
  r.roomId = 7;
  r.senderMatrixUserId = "@ann:srv";
  r.senderMessengerUserId = 11;
  r.msgType = "m.text";
  r.body = std::move(body);
  r.serverTimestamp = proto::Timestamp::fromMillisUtc(1'700'000'000'000);
  // Empty content leaves the field as constructed instead of assigning zero bytes.
  if (!content.empty()) r.content = proto::Bytes(content.begin(), content.end());
  return r;
}

inline ChatMessage sent(std::string_view content = {}, std::string body = "hello") {
  return ChatMessage::fromServer(record(content, std::move(body)));
}

inline ChatMessage pending(const QString& txn = QStringLiteral("t1")) {
  // Static, so it outlives the returned message and is shared by all calls.
  static async::VirtualScheduler clock;
  ChatMessage::OptimisticArgs a;
  a.body = QStringLiteral("hi");
  a.clientTxnId = txn;
  a.senderMatrixUserId = QStringLiteral("@me:srv");
  return ChatMessage::optimistic(a, clock);
}

inline proto::AttachmentRef attachment(std::string mime, std::string name = "f.bin",
                                       std::optional<std::string> thumb = std::nullopt) {
  proto::AttachmentRef a;
  a.mxcUrl = "mxc://srv/" + name;
  a.mimeType = std::move(mime);
  a.sizeBytes = 1234;
  a.originalFilename = std::move(name);
  a.thumbnailMxcUrl = std::move(thumb);
  return a;
}

inline const KivL10n& en() {
  // The static pointer keeps the table alive for the returned reference.
  static const auto table = KivL10n::forLanguage(UiLanguage::en);
  return *table;
}

}  // namespace kiv::messenger::testing
