#include "chats/chats_screen_model.h"

#include <algorithm>

#include "async/detach.h"
#include "contacts/kiv_messenger_contacts.h"
#include "events/messenger_event_bus.h"
#include "rooms/kiv_messenger_rooms.h"
#include "runtime/kiv_messenger.h"
#include "runtime/messenger_runtime.h"

namespace quorvale {

using kiv::messenger::ChatFolder;
using kiv::messenger::ChatFolderKind;
using kiv::messenger::ChatsListController;
using kiv::messenger::ChatsListFilter;
using kiv::messenger::ChatsListState;

ChatsScreenServices ChatsScreenServices::fromRuntime(kiv::messenger::MessengerRuntime& runtime) {
  ChatsScreenServices services;
  auto rooms = runtime.boundRooms();
  auto bus = runtime.boundEventBus();
  auto* rt = &runtime;
  services.controller = std::make_unique<ChatsListController>(
      [bus](std::function<void(const kiv::proto::MessengerEvent&)> fn) {
        // A session that has ended has no events left to hear.
        auto* live = bus.getOrNull();
        return live ? live->events().listen(std::move(fn)) : kiv::async::Subscription();
      },
      rooms,
      [rt](std::function<void(const kiv::messenger::MessengerSessionState&)> fn) {
        return rt->stateStream().listen(std::move(fn));
      });
  services.rooms = rooms;
  services.contacts = runtime.boundContacts();
  services.connectionStates = &runtime.connectionStateStream();
  services.connectionState = runtime.connectionState();
  services.searchMessages = [](QString text, std::int64_t limit) {
    return kiv::messenger::KivMessenger::searchAllMessages(std::move(text), limit);
  };
  return services;
}

ChatsScreenModel::ChatsScreenModel(ChatsScreenServices services,
                                   std::shared_ptr<const QuorvaleL10n> strings, QObject* parent)
    : QObject(parent),
      services_(std::move(services)),
      strings_(std::move(strings)),
      search_(new MessageSearch(services_.searchMessages, kMessageSearchLimit, services_.scheduler,
                                this)) {
  if (!services_.missedCalls) services_.missedCalls = std::make_shared<NoMissedCalls>();
  auto capture = services_.capture;
  search_->setOnFailure([capture](std::exception_ptr error, const QString& text) {
    if (!capture) return;
    CaptureScope scope;
    scope.tag("feature", "cross_room_search");
    scope.tag("queryLength", std::to_string(text.size()));
    capture(std::move(error), std::move(scope));
  });
  connect(search_, &MessageSearch::changed, this, &ChatsScreenModel::changed);
}

ChatsScreenModel::~ChatsScreenModel() { end(); }

void ChatsScreenModel::setSelectedRoomId(std::optional<std::int64_t> roomId) {
  if (roomId == selectedRoomId_) return;
  selectedRoomId_ = roomId;
  Q_EMIT listChanged();
}

void ChatsScreenModel::setInWorkspace(bool inWorkspace) {
  if (inWorkspace == inWorkspace_) return;
  inWorkspace_ = inWorkspace;
  Q_EMIT changed();
}

void ChatsScreenModel::start() {
  if (started_ || ended_) return;
  started_ = true;
  auto& controller = *services_.controller;
  connect(&controller, &ChatsListController::changed, this, &ChatsScreenModel::rebuildList);
  if (services_.rooms) {
    QPointer<ChatsScreenModel> self(this);
    typingSubscription_ = services_.rooms->typingTick().changes().listen([self](const int&) {
      if (self) Q_EMIT self->typingChanged();
    });
  }
  controller.init();
  kiv::async::detach(controller.loadAvailableProducts());
  if (services_.contacts) {
    QPointer<ChatsScreenModel> self(this);
    requestsSubscription_ =
        services_.contacts->incomingRequestCount().changes().listen([self](const int&) {
          if (self) Q_EMIT self->changed();
        });
    kiv::async::detach(services_.contacts->refreshIncomingRequests());
  }
  {
    QPointer<ChatsScreenModel> self(this);
    missedCallsSubscription_ = services_.missedCalls->onCountChanged([self] {
      if (self) Q_EMIT self->changed();
    });
  }
  kiv::async::detach(services_.missedCalls->refresh());
  rebuildList();
}

void ChatsScreenModel::end() {
  if (ended_) return;
  ended_ = true;
  search_->stop();
  typingSubscription_.cancel();
  requestsSubscription_.cancel();
  missedCallsSubscription_.cancel();
  if (services_.controller) {
    disconnect(services_.controller.get(), nullptr, this, nullptr);
    services_.controller->dispose();
  }
  if (services_.setBadge) services_.setBadge(0);
}

void ChatsScreenModel::rebuildList() {
  if (ended_) return;
  const auto& rooms = listRoomsOf(*controller().state());
  if (searchTexts_.size() > 2 * rooms.size() + 64) searchTexts_.clear();
  if (filter_ != ChatsFilter::archive) countUnread();
  if (services_.setBadge) services_.setBadge(unreadCount_);
  Q_EMIT listChanged();
  if (query_ && !query_->trimmed().isEmpty()) pageInMoreRooms();
}

void ChatsScreenModel::countUnread() {
  const auto& state = *controller().state();
  kiv::messenger::RoomList rooms =
      state.kind() == ChatsListState::Kind::loading ? nullptr : state.rooms();
  if (rooms && countedRooms_) {
    if (rooms == countedRooms_) return;
    if (const auto change = kiv::messenger::oneRoomChanged(*countedRooms_, *rooms)) {
      unreadCount_ = unreadChatCountAfterChange(unreadCount_, (*countedRooms_)[change->was],
                                                (*rooms)[change->now]);
      countedRooms_ = std::move(rooms);
      return;
    }
  }
  unreadCount_ = rooms ? unreadChatCount(*rooms) : 0;
  countedRooms_ = std::move(rooms);
}

void ChatsScreenModel::reachedEnd() { pageInMoreRooms(); }

void ChatsScreenModel::pageInMoreRooms() {
  if (ended_ || !controller().hasMoreRooms()) return;
  kiv::async::detach(runPageIn(QPointer<ChatsScreenModel>(this)));
}

QCoro::Task<> ChatsScreenModel::runPageIn(QPointer<ChatsScreenModel> self) {
  try {
    auto paging = self->controller().loadMoreRooms();
    co_await std::move(paging);
  } catch (...) {
    // The rooms shown stay; the next scroll or keystroke asks again.
  }
}

bool ChatsScreenModel::rootMode() const { return isRootMode(filter_, query_, folderKey_); }

std::vector<ChatsListItem> ChatsScreenModel::items() const {
  std::vector<ChatsListItem> out;
  items(out);
  return out;
}

void ChatsScreenModel::items(std::vector<ChatsListItem>& out) const {
  out.clear();
  if (rootMode()) {
    auto rows = controller().rootRows();
    if (!rows) return;
    // Items share the rooms and folders of the rows: nothing is copied.
    std::vector<kiv::messenger::ChatRootRow> support;
    if (filter_ == ChatsFilter::support) support = kiv::messenger::supportRootRows(*rows);
    const auto& shown = filter_ == ChatsFilter::support ? support : *rows;
    out.reserve(shown.size());
    for (const auto& row : shown) {
      if (const auto* folder = std::get_if<kiv::messenger::ChatFolderRow>(&row)) {
        out.emplace_back(folder->folder);
      } else {
        out.emplace_back(std::get<kiv::messenger::ChatRoomRow>(row).room);
      }
    }
    return;
  }
  // The rows point into the controller's list (or the folder's): a keystroke copies no room.
  const auto& state = *controller().state();
  const kiv::messenger::RoomList base =
      folderKey_ ? controller().roomsInFolder(*folderKey_)
                 : (state.kind() == ChatsListState::Kind::loading ? nullptr : state.rooms());
  if (!base) return;
  const auto refs = flatRoomRefs(*base, folderKey_.has_value(), filter_, query_, &searchTexts_);
  out.reserve(refs.size());
  for (const RoomSummary* room : refs) {
    out.emplace_back(std::shared_ptr<const RoomSummary>(base, room));
  }
}

bool ChatsScreenModel::showMessageSection() const {
  if (!query_ || query_->trimmed().size() < MessageSearch::kMinimumLength) return false;
  return !search_->hits().empty() || search_->searching() || search_->failed();
}

ChatsScreenModel::Body ChatsScreenModel::body() const { return body(items()); }

ChatsScreenModel::Body ChatsScreenModel::body(const std::vector<ChatsListItem>& items) const {
  const auto& state = *controller().state();
  if (state.kind() == ChatsListState::Kind::loading) return Body::loading;
  const bool anything = !items.empty() || showMessageSection();
  if (state.kind() == ChatsListState::Kind::error && !anything) return Body::error;
  return anything ? Body::list : Body::nothingFound;
}

std::optional<QString> ChatsScreenModel::folderLabel() const {
  if (!inWorkspace_ || !folderKey_) return std::nullopt;
  return activeFolderLabel(*controller().folders(), *folderKey_, *strings_);
}

std::vector<FolderOption> ChatsScreenModel::folderOptions() const {
  std::vector<FolderOption> out;
  for (const auto& folder : *controller().folders()) {
    if (folder.kind == ChatFolderKind::custom) {
      out.push_back({folder.selectionKey(), folderLabelFor(folder, *strings_)});
    }
  }
  return out;
}

QString ChatsScreenModel::folderChipLabel() const {
  if (folderKey_) {
    for (const auto& option : folderOptions()) {
      if (option.key == *folderKey_) return option.name;
    }
  }
  return strings_->folderUnnamed();
}

int ChatsScreenModel::contactRequestCount() const {
  return services_.contacts ? services_.contacts->incomingRequestCount().value() : 0;
}

int ChatsScreenModel::missedCallCount() const { return services_.missedCalls->count(); }

QString ChatsScreenModel::hitRoomName(const kiv::proto::MessengerMessage& hit) const {
  const auto& rooms = listRoomsOf(*controller().state());
  const auto it = std::find_if(rooms.begin(), rooms.end(),
                               [&hit](const RoomSummary& r) { return r.id == hit.roomId; });
  if (it == rooms.end() || !it->name || it->name->empty()) return strings_->chatsHitUnknownRoom();
  return QString::fromStdString(*it->name);
}

QString ChatsScreenModel::typingLabelFor(const RoomSummary& room,
                                         const kiv::messenger::KivL10n& strings) const {
  if (!services_.rooms) return {};
  auto& rooms = services_.rooms.get();
  return chatRowTypingLabel(room, rooms.typingMatrixUserIdsFor(room.id),
                            rooms.typingDisplayNamesFor(room.id),
                            rooms.typingBotMatrixUserIdsFor(room.id), strings);
}

void ChatsScreenModel::setFilter(int index) {
  if (ended_) return;
  filter_ = static_cast<ChatsFilter>(std::clamp(index, 0, kChatsFilterCount - 1));
  if (filter_ != ChatsFilter::archive) countUnread();
  Q_EMIT changed();
  controller().setFilter(filter_ == ChatsFilter::archive ? ChatsListFilter::archived
                                                         : ChatsListFilter::active);
}

void ChatsScreenModel::openSearch() {
  query_ = QString();
  Q_EMIT changed();
}

void ChatsScreenModel::closeSearch() {
  query_.reset();
  Q_EMIT changed();
}

void ChatsScreenModel::editQuery(const QString& text) {
  if (ended_) return;
  query_ = text;
  search_->edit(text);  // announces the change itself
  if (!text.trimmed().isEmpty()) pageInMoreRooms();
}

void ChatsScreenModel::setFolderKey(std::optional<std::string> key) {
  if (key == folderKey_) return;
  folderKey_ = std::move(key);
  Q_EMIT changed();
}

FolderChatsServices ChatsScreenModel::folderServices() const {
  FolderChatsServices services;
  services.rooms = services_.rooms;
  services.searchMessages = services_.searchMessages;
  services.scheduler = services_.scheduler;
  if (auto capture = services_.capture) {
    services.reportError = [capture](std::exception_ptr error, const kiv::messenger::ErrorTags& tags) {
      CaptureScope scope;
      for (const auto& [key, value] : tags) scope.tag(key, value);
      capture(std::move(error), std::move(scope));
    };
  }
  return services;
}

void ChatsScreenModel::openFolder(const ChatFolder& folder) {
  if (inWorkspace_) {
    setFolderKey(folder.selectionKey());
  } else {
    Q_EMIT pushFolderScreen(QString::fromStdString(folder.selectionKey()),
                            folderLabelFor(folder, *strings_));
  }
}

void ChatsScreenModel::chooseFolderOption(const std::string& key) {
  setFolderKey(key == kClearKey ? std::nullopt : std::optional<std::string>(key));
}

void ChatsScreenModel::openRoom(std::int64_t roomId) {
  if (onOpenChat) onOpenChat(roomId);
}

void ChatsScreenModel::openHit(std::size_t index) {
  const auto& hits = search_->hits();
  if (index < hits.size()) openRoom(hits[index].roomId);
}

void ChatsScreenModel::retry() { kiv::async::detach(controller().refresh()); }

QCoro::Task<> ChatsScreenModel::openSaved() { return runOpenSaved(QPointer<ChatsScreenModel>(this)); }

QCoro::Task<> ChatsScreenModel::runOpenSaved(QPointer<ChatsScreenModel> self) {
  if (!self || self->ended_) co_return;
  auto capture = self->services_.capture;
  std::exception_ptr error;
  try {
    auto ensuring = self->controller().ensureDefaultSavedChat();
    co_await std::move(ensuring);
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    if (capture) capture(error, CaptureScope{});
    if (!self || self->ended_) co_return;
    auto saved = self->controller().savedChats();
    if (!saved || saved->empty()) {
      Q_EMIT self->snackBar(self->strings_->chatsSavedOpenFailed());
      co_return;
    }
  }
  if (!self || self->ended_) co_return;
  if (self->inWorkspace_) {
    self->setFolderKey(std::string(kSavedKey));
  } else {
    Q_EMIT self->pushFolderScreen(QString::fromLatin1(kSavedKey), self->strings_->folderSavedMessages());
  }
}

}  // namespace quorvale
