// The model's contacts and the admin seed of task badges.
#include "testserver/model.h"
#include "testserver/support_model.h"

#include <algorithm>

namespace kiv::testserver {

// The contact goes into the viewer's own set and not the other way round, so isContact(contact,
// viewer) stays as it was. Adding oneself and adding an unknown id fail with the same exception.
void Model::addContact(UserId viewer, UserId contact) {
  if (contact == viewer || !users_.count(contact)) throw proto::PeerUnavailableException();
  contacts_[viewer].insert(contact);
}

std::vector<proto::ContactRequestView> Model::listIncomingContactRequests(UserId viewer) const {
  (void)user(viewer);
  std::vector<proto::ContactRequestView> out;
  for (const auto& row : contactRequests_) {
    if (row.to != viewer) continue;
    const User& from = user(row.from);
    proto::ContactRequestView view;
    view.requestId = row.id;
    view.fromMessengerUserId = row.from;
    // An account without a name or username is sent without one, as the real server does.
    if (!from.displayName.empty()) view.displayName = from.displayName;
    if (!from.username.empty()) view.username = from.username;
    view.note = row.note;
    out.push_back(std::move(view));
  }
  return out;
}

void Model::clearNames(UserId id) {
  User& u = users_.at(id);
  // The username is the key of the index entry, so the entry has to be erased before the name is
  // cleared; afterwards the key would be lost.
  userByUsername_.erase(u.username);
  u.username.clear();
  u.displayName.clear();
}

std::int64_t Model::addContactRequest(UserId from, UserId to, std::optional<std::string> note) {
  (void)user(from);
  (void)user(to);
  const std::int64_t id = nextId();
  // No check for an earlier request from the same sender is made here; sendContactRequest does
  // that before it calls. The row is stored before the event goes out, and the event carries no
  // request data, just its type and time.
  contactRequests_.push_back({id, from, to, std::move(note)});
  proto::MessengerEvent e;
  e.eventType = proto::MessengerEventType::contactRequestChanged;
  e.serverTimestamp = now();
  publish(to, e);
  return id;
}

void Model::removeContactRequest(std::int64_t requestId) {
  const auto it = std::find_if(contactRequests_.begin(), contactRequests_.end(),
                               [requestId](const ContactRequestRow& r) { return r.id == requestId; });
  if (it == contactRequests_.end()) return;
  // The addressee is copied out first because erasing the row invalidates the iterator, and the
  // event still needs a receiver.
  const UserId to = it->to;
  contactRequests_.erase(it);
  proto::MessengerEvent e;
  e.eventType = proto::MessengerEventType::contactRequestChanged;
  e.serverTimestamp = now();
  publish(to, e);
}

bool Model::isContact(UserId viewer, UserId contact) const {
  const auto it = contacts_.find(viewer);
  // Looking up with find keeps this const and leaves no empty set behind for a viewer without
  // contacts.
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
  // The badged message becomes the root of its own task thread. Nothing is published by this
  // method itself, unlike createTaskFromMessage, which sends taskBadgeUpdated to the members.
  m.taskThreadRootEventId = matrixEventId;
  support().addMessageTask(roomId, matrixEventId, url, key, title, stage, now());
}

}  // namespace kiv::testserver

namespace kiv::testserver {

void Model::setAttachmentDetails(const std::string& mxcUrl, std::optional<std::int64_t> width,
                                 std::optional<std::int64_t> height, std::optional<std::int64_t> durationMs,
                                 std::optional<std::string> thumbnailMxcUrl) {
  // An unknown address throws std::out_of_range. All four details are overwritten, so an argument
  // left empty clears the value set before.
  proto::AttachmentRef& ref = uploads_.at(mxcUrl).ref;
  ref.width = width;
  ref.height = height;
  ref.durationMs = durationMs;
  ref.thumbnailMxcUrl = std::move(thumbnailMxcUrl);
}

}  // namespace kiv::testserver
