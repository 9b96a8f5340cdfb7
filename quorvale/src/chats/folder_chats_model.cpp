/*
 * Decides which rooms a folder screen lists and which texts and controls go with them. Rooms are
 * read from the controller on each call, so no list is kept here; the support inbox narrows them
 * by query, role, period, the called flag and the rooms that message hits belong to. Filter
 * setters store their value and lead to the changed signal, which also passes on changes in the
 * controller and the search, so a view can read the rooms again. Ending stops the search and the
 * typing subscription, and later queries are ignored.
 */
#include "chats/folder_chats_model.h"

#include "rooms/kiv_messenger_rooms.h"

namespace quorvale {

// The parameters are moved into members first, so the kind is worked out from folderKey_ and the
// search is built from services_. This depends on both being declared before kind_ and search_ in
// the class.
FolderChatsModel::FolderChatsModel(kiv::messenger::ChatsListController& controller,
                                   std::string folderKey, QString title,
                                   FolderChatsServices services,
                                   std::shared_ptr<const QuorvaleL10n> strings, QObject* parent)
    : QObject(parent),
      controller_(&controller),
      folderKey_(std::move(folderKey)),
      title_(std::move(title)),
      kind_(kindOf(folderKey_)),
      services_(std::move(services)),
      strings_(std::move(strings)),
      search_(new MessageSearch(services_.searchMessages, kMessageSearchLimit, services_.scheduler,
                                this)) {
  // The handler keeps its own copy of the reporter and does not reach into the model. The searched
  // text it receives is not passed on.
  auto report = services_.reportError;
  search_->setOnFailure([report](std::exception_ptr error, const QString&) {
    if (report) report(std::move(error), {{"feature", "supportInboxSearch"}});
  });
  connect(search_, &MessageSearch::changed, this, &FolderChatsModel::changed);
  connect(controller_, &kiv::messenger::ChatsListController::changed, this,
          &FolderChatsModel::changed);
  if (services_.rooms) {
    QPointer<FolderChatsModel> self(this);
    typingSubscription_ = services_.rooms->typingTick().changes().listen([self](const int&) {
      if (self) Q_EMIT self->typingChanged();
    });
  }
}

FolderChatsModel::~FolderChatsModel() { end(); }

void FolderChatsModel::end() {
  // The destructor calls this again after an explicit end, so the second call must do nothing.
  if (ended_) return;
  ended_ = true;
  search_->stop();
  typingSubscription_.cancel();
}

FolderChatsModel::Kind FolderChatsModel::kindOf(const std::string& folderKey) {
  // A prefix is enough for an inbox, so "support:abc" is one, while the saved folder's key must
  // match exactly.
  if (folderKey.starts_with("support:")) return Kind::supportInbox;
  if (folderKey == "__saved__") return Kind::saved;
  return Kind::regular;
}

RoomVector FolderChatsModel::folderRooms() const {
  auto rooms = controller_->roomsInFolder(folderKey_);
  return rooms ? rooms->copied() : RoomVector{};
}

std::set<std::int64_t> FolderChatsModel::messageSearchRoomIds() const {
  std::set<std::int64_t> ids;
  for (const auto& hit : search_->hits()) ids.insert(hit.roomId);
  return ids;
}

RoomVector FolderChatsModel::shownRooms() const {
  RoomVector out;
  for (const auto& room : shownRoomsShared()) out.push_back(*room);
  return out;
}

std::vector<std::shared_ptr<const RoomSummary>> FolderChatsModel::shownRoomsShared() const {
  std::vector<std::shared_ptr<const RoomSummary>> out;
  const auto rooms = controller_->roomsInFolder(folderKey_);
  if (!rooms) return out;
  if (kind_ != Kind::supportInbox) {
    out.reserve(rooms->size());
    // Each pointer shares ownership of the whole list but points at one room, so holding a single
    // row keeps the list alive.
    for (const auto& room : *rooms) out.emplace_back(rooms, &room);
    return out;
  }
  // With 10 rooms the cache may hold 84 entries; at 85 it is emptied and filled again by the call
  // below.
  if (searchTexts_.size() > 2 * rooms->size() + 64) searchTexts_.clear();
  const auto refs = supportRoomRefs(*rooms, calledOnly_, messageSearchRoomIds(), *strings_, period_,
                                    query_, role_, services_.clock, &searchTexts_);
  out.reserve(refs.size());
  for (const RoomSummary* room : refs) out.emplace_back(rooms, room);
  return out;
}

bool FolderChatsModel::supportStyle(const RoomSummary& room) const {
  return kind_ == Kind::supportInbox && room.roomType == kiv::proto::RoomType::support;
}

bool FolderChatsModel::showsInboxControls() const {
  if (kind_ != Kind::supportInbox) return false;
  const auto rooms = controller_->roomsInFolder(folderKey_);
  return rooms && !rooms->empty();
}

QStringList FolderChatsModel::roleChoices() const {
  const auto rooms = controller_->roomsInFolder(folderKey_);
  return rooms ? supportRoleChoices(*rooms, *strings_) : QStringList();
}

bool FolderChatsModel::anyFilter() const {
  // A query of spaces alone does not count as a filter.
  return !query_.trimmed().isEmpty() || role_ || period_ != SupportPeriod::all || calledOnly_;
}

QString FolderChatsModel::emptyText() const {
  switch (kind_) {
    case Kind::supportInbox:
      return anyFilter() ? strings_->supportNothingFound() : strings_->supportInboxEmpty();
    case Kind::saved: return strings_->savedFolderEmpty();
    case Kind::regular: break;
  }
  return strings_->folderEmpty();
}

bool FolderChatsModel::showsNewSection() const {
  return kind_ == Kind::saved && controller_->savedChatsAvailable();
}

QString FolderChatsModel::roleChipLabel() const {
  if (!role_) return strings_->supportAllRoles();
  // A role without a known label is shown as its raw value.
  return supportRoleLabel(role_->toStdString(), *strings_).value_or(*role_);
}

void FolderChatsModel::setQuery(const QString& text) {
  if (ended_) return;
  // Stored before the search is touched, because clearHits and edit can both emit changed and a
  // listener must then read the new text. Their signal also serves this setter, which emits none
  // itself.
  query_ = text;
  // Rooms found by the previous search leave at once; the new search brings its own.
  search_->clearHits();
  search_->edit(text);
}

void FolderChatsModel::setCalledOnly(bool on) {
  calledOnly_ = on;
  Q_EMIT changed();
}

void FolderChatsModel::setPeriod(SupportPeriod period) {
  period_ = period;
  Q_EMIT changed();
}

void FolderChatsModel::setRole(std::optional<QString> role) {
  role_ = std::move(role);
  Q_EMIT changed();
}

}  // namespace quorvale
