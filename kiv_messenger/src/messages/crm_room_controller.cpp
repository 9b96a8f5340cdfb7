/*
 * Turns message content with CRM data into a growing revision and a changed signal, and lets each
 * proposal be answered once unless the reply fails.
 */
#include "messages/crm_room_controller.h"

#include "protocol/wire/json.h"

namespace kiv::messenger {

CrmRoomController::CrmRoomController(QObject* parent) : QObject(parent) {}

bool CrmRoomController::carriesCrmData(const proto::Bytes& content) {
  // Invalid UTF-8 and broken JSON both come back discarded.
  const proto::Json json = proto::Json::parse(content.begin(), content.end(), nullptr, false);
  if (json.is_discarded() || !json.is_object()) return false;
  for (const char* key : {"app.kiv.crm_event", "app.kiv.crm_proposal"}) {
    auto it = json.find(key);
    if (it != json.end() && it->is_object()) return true;
  }
  return false;
}

void CrmRoomController::messageChanged(const std::optional<proto::Bytes>& content) {
  if (disposed_ || !content || !carriesCrmData(*content)) return;
  roomChanged();
}

void CrmRoomController::roomChanged() {
  if (disposed_) return;
  // Counted before notifying, so listeners already read the new revision.
  ++revision_;
  notify();
}

bool CrmRoomController::beginReply(std::int64_t proposalId) {
  // insert() tests and marks in one step.
  if (!answered_.insert(proposalId).second) return false;
  notify();
  return true;
}

void CrmRoomController::replyFailed(std::int64_t proposalId) {
  answered_.erase(proposalId);
  notify();
}

void CrmRoomController::notify() {
  // Checked here because beginReply and replyFailed still update the set after disposal.
  if (!disposed_) Q_EMIT changed();
}

}  // namespace kiv::messenger
