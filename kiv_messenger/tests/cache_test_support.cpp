/*
 * Captures Qt log output for the cache tests and builds the records they store and compare. Qt's
 * message handler is a plain function without an object, so the captured lines live in a list
 * shared by the whole file, and only one capture should be alive at a time.
 */
#include "cache_test_support.h"

namespace kiv::messenger::testing {

namespace {
// Guards g_lines, since Qt calls the handler on whichever thread logs.
std::mutex g_logMutex;
QStringList g_lines;
}  // namespace

LogCapture::LogCapture() {
  std::lock_guard lock(g_logMutex);
  // Lines left from an earlier capture must not count towards this one.
  g_lines.clear();
  m_previous = qInstallMessageHandler(&LogCapture::handler);
}

LogCapture::~LogCapture() {
  qInstallMessageHandler(m_previous);
}

QStringList LogCapture::lines() const {
  std::lock_guard lock(g_logMutex);
  return g_lines;
}

void LogCapture::handler(QtMsgType, const QMessageLogContext&, const QString& msg) {
  std::lock_guard lock(g_logMutex);
  g_lines.append(msg);
}

proto::RoomSummary room(qint64 id, std::optional<qint64> lastAtMs, bool archived) {
  proto::RoomSummary r;
  r.id = id;
  r.name = "Room " + std::to_string(id);
  r.archived = archived;
  r.roomType = proto::RoomType::group;
  // Without a time the field stays empty, which is how tests get undated rooms.
  if (lastAtMs) r.lastMessageAt = proto::Timestamp::fromMillisUtc(*lastAtMs);
  return r;
}

proto::MessengerMessage message(qint64 roomId, const std::string& eventId, qint64 atMs,
                                std::optional<qint64> sender, const std::string& body) {
  proto::MessengerMessage m;
  m.matrixEventId = eventId;
  m.roomId = roomId;
  m.matrixRoomId = "!room" + std::to_string(roomId) + ":example.org";
  m.senderMessengerUserId = sender;
  m.senderMatrixUserId = "@someone:example.org";
  m.msgType = "m.text";
  m.body = body;
  m.serverTimestamp = proto::Timestamp::fromMillisUtc(atMs);
  return m;
}

std::vector<qint64> ids(const std::vector<proto::RoomSummary>& rooms) {
  std::vector<qint64> out;
  for (const auto& r : rooms) out.push_back(r.id);
  return out;
}

std::vector<std::string> eventIds(const std::vector<proto::MessengerMessage>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(m.matrixEventId);
  return out;
}

}  // namespace kiv::messenger::testing
