// The model's contacts and the admin seed of task badges.
#include "testserver/model.h"

namespace kiv::testserver {

void Model::addContact(UserId viewer, UserId contact) {
  if (contact == viewer || !users_.count(contact)) throw proto::PeerUnavailableException();
  contacts_[viewer].insert(contact);
}

bool Model::isContact(UserId viewer, UserId contact) const {
  const auto it = contacts_.find(viewer);
  return it != contacts_.end() && it->second.count(contact) > 0;
}

void Model::setTaskBadge(std::int64_t roomId, const std::string& matrixEventId, const std::string& stage,
                         const std::string& url, const std::string& key, const std::string& title) {
  Room& room = rooms_.at(roomId);
  proto::MessengerMessage& m = messageRef(room, matrixEventId);
  m.taskStage = stage;
  m.taskUrl = url;
  m.taskKey = key;
  m.taskTitle = title;
  m.taskThreadRootEventId = matrixEventId;
}

}  // namespace kiv::testserver

namespace kiv::testserver {

void Model::setAttachmentDetails(const std::string& mxcUrl, std::optional<std::int64_t> width,
                                 std::optional<std::int64_t> height, std::optional<std::int64_t> durationMs,
                                 std::optional<std::string> thumbnailMxcUrl) {
  proto::AttachmentRef& ref = uploads_.at(mxcUrl).ref;
  ref.width = width;
  ref.height = height;
  ref.durationMs = durationMs;
  ref.thumbnailMxcUrl = std::move(thumbnailMxcUrl);
}

}  // namespace kiv::testserver
