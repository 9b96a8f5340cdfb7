#include "chatlist/chat_folders.h"

#include <algorithm>
#include <functional>
#include <map>
#include <unordered_map>
#include <unordered_set>

namespace kiv::messenger {
namespace {

using proto::RoomSummary;
using proto::RoomType;

bool isDismissedSupport(const RoomSummary& r) {
  return r.roomType == RoomType::support && r.dismissedUntilMessage.value_or(false);
}
bool isRequesterSupport(const RoomSummary& r) {
  return r.roomType == RoomType::support && r.supportViewerIsRequester.value_or(false);
}
bool isSaved(const RoomSummary& r) { return r.roomType == RoomType::saved; }

// Counters of one group of rooms; `latest` follows the latest-room rule.
struct Group {
  std::int64_t count = 0;
  std::int64_t unread = 0;
  const RoomSummary* latest = nullptr;
  bool supportInbox = false;

  void add(const RoomSummary& r) {
    ++count;
    unread += r.unreadCount;
    considerLatest(r);
  }
  void considerLatest(const RoomSummary& r) {
    if (!latest) {
      latest = &r;
      return;
    }
    if (r.lastMessageAt &&
        (!latest->lastMessageAt || latest->lastMessageAt->micros < r.lastMessageAt->micros)) {
      latest = &r;
    }
  }
  void fill(ChatFolder& f) const {
    f.unread = unread;
    f.rooms = count;
    if (latest) {
      f.lastAt = latest->lastMessageAt;
      f.lastPreview = latest->lastMessagePreview;
    }
  }
};

void hashCombine(std::size_t& seed, std::size_t v) {
  seed ^= v + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

template <class T>
std::size_t hashOpt(const std::optional<T>& v) {
  return v ? std::hash<T>{}(*v) + 1 : 0;
}

}  // namespace

std::string ChatFolder::selectionKey() const {
  switch (kind) {
    case ChatFolderKind::all:
      return "__all__";
    case ChatFolderKind::personal:
      return "__personal__";
    case ChatFolderKind::support:
      return "support:" + std::to_string(productId.value_or(0));
    case ChatFolderKind::saved:
      return "__saved__";
    case ChatFolderKind::product:
      return "product:" + std::to_string(productId.value_or(0));
    case ChatFolderKind::custom:
      return "custom:" + std::to_string(customFolderId.value_or(0));
  }
  return {};
}

void ChatFolder::setCustomRoomIds(const std::vector<std::int64_t>& ids) {
  std::vector<std::int64_t> ordered;
  ordered.reserve(ids.size());
  std::unordered_set<std::int64_t> seen;
  for (auto id : ids) {
    if (seen.insert(id).second) ordered.push_back(id);
  }
  auto sorted = std::make_shared<std::vector<std::int64_t>>(ordered);
  std::sort(sorted->begin(), sorted->end());
  customRoomIds = std::move(ordered);
  sortedIds_ = std::move(sorted);
}

bool ChatFolder::matches(const RoomSummary& room) const {
  switch (kind) {
    case ChatFolderKind::all:
      return true;
    case ChatFolderKind::personal:
      return !room.productId && !isSaved(room);
    case ChatFolderKind::saved:
      return isSaved(room);
    case ChatFolderKind::support:
    case ChatFolderKind::product:
      return room.productId && productId && *room.productId == *productId &&
             !isRequesterSupport(room) && !isDismissedSupport(room);
    case ChatFolderKind::custom:
      if (sortedIds_) return std::binary_search(sortedIds_->begin(), sortedIds_->end(), room.id);
      return customRoomIds &&
             std::find(customRoomIds->begin(), customRoomIds->end(), room.id) != customRoomIds->end();
  }
  return false;
}

std::string ChatFolder::toString() const {
  return "ChatFolder(" + selectionKey() + ", name=" + name.value_or("null") +
         ", unread=" + std::to_string(unread) + ", rooms=" + std::to_string(rooms) +
         ", lastAt=" + (lastAt ? lastAt->toIso8601() : std::string("null")) + ")";
}

bool operator==(const ChatFolder& a, const ChatFolder& b) {
  return a.kind == b.kind && a.customFolderId == b.customFolderId &&
         a.customFolderName == b.customFolderName && a.customRoomIds == b.customRoomIds &&
         a.productId == b.productId && a.productExternalKey == b.productExternalKey &&
         a.name == b.name && a.unread == b.unread && a.rooms == b.rooms && a.lastAt == b.lastAt &&
         a.lastPreview == b.lastPreview;
}

std::size_t ChatFolderHash::operator()(const ChatFolder& f) const {
  std::size_t h = static_cast<std::size_t>(f.kind);
  hashCombine(h, hashOpt(f.customFolderId));
  hashCombine(h, hashOpt(f.customFolderName));
  if (f.customRoomIds) {
    for (auto id : *f.customRoomIds) hashCombine(h, std::hash<std::int64_t>{}(id));
  }
  hashCombine(h, hashOpt(f.productId));
  hashCombine(h, hashOpt(f.productExternalKey));
  hashCombine(h, hashOpt(f.name));
  hashCombine(h, std::hash<std::int64_t>{}(f.unread));
  hashCombine(h, std::hash<std::int64_t>{}(f.rooms));
  hashCombine(h, f.lastAt ? std::hash<std::int64_t>{}(f.lastAt->micros) + 1 : 0);
  hashCombine(h, hashOpt(f.lastPreview));
  return h;
}

bool isSupportInboxRoom(const RoomSummary& room) {
  return room.roomType == RoomType::support && !isDismissedSupport(room) &&
         !room.supportViewerIsRequester.value_or(false);
}

std::vector<ChatFolder> buildFolders(
    const RoomRows& rooms,
    const std::optional<std::vector<proto::ChatFolderView>>& customFolders,
    const std::optional<std::vector<proto::Product>>& products) {
  Group all;
  Group saved;
  Group personal;
  std::map<std::int64_t, Group> byProduct;
  for (const auto& r : rooms) {
    if (isDismissedSupport(r)) continue;
    all.unread += r.unreadCount;
    all.considerLatest(r);
    if (isSaved(r)) {
      saved.add(r);
      continue;
    }
    if (isRequesterSupport(r)) continue;
    if (!r.productId) {
      personal.add(r);
      continue;
    }
    auto& g = byProduct[*r.productId];
    g.add(r);
    if (r.roomType == RoomType::support) g.supportInbox = true;
  }

  std::unordered_map<std::int64_t, const proto::Product*> productIndex;
  if (products) {
    for (const auto& p : *products) {
      if (p.id) productIndex[*p.id] = &p;
    }
  }

  std::vector<ChatFolder> out;
  out.reserve(3 + byProduct.size() + (customFolders ? customFolders->size() : 0));
  {
    ChatFolder f;
    f.kind = ChatFolderKind::all;
    all.fill(f);
    f.rooms = static_cast<std::int64_t>(rooms.size());
    out.push_back(std::move(f));
  }
  if (saved.count > 0) {
    ChatFolder f;
    f.kind = ChatFolderKind::saved;
    saved.fill(f);
    out.push_back(std::move(f));
  }
  if (customFolders) {
    // First room of each id, so a folder's counters take each listed room once.
    std::unordered_map<std::int64_t, const RoomSummary*> roomById;
    roomById.reserve(rooms.size());
    for (const auto& r : rooms) roomById.emplace(r.id, &r);
    for (const auto& view : *customFolders) {
      ChatFolder f;
      f.kind = ChatFolderKind::custom;
      f.customFolderId = view.id;
      f.customFolderName = view.name;
      f.setCustomRoomIds(view.roomIds);
      Group g;
      for (auto id : *f.customRoomIds) {
        auto it = roomById.find(id);
        if (it != roomById.end()) g.add(*it->second);
      }
      g.fill(f);
      out.push_back(std::move(f));
    }
  }
  for (const auto& [productId, g] : byProduct) {
    ChatFolder f;
    f.kind = g.supportInbox ? ChatFolderKind::support : ChatFolderKind::product;
    f.productId = productId;
    if (auto it = productIndex.find(productId); it != productIndex.end()) {
      f.productExternalKey = it->second->externalKey;
      f.name = it->second->displayName;
    }
    g.fill(f);
    out.push_back(std::move(f));
  }
  if (personal.count > 0) {
    ChatFolder f;
    f.kind = ChatFolderKind::personal;
    personal.fill(f);
    out.push_back(std::move(f));
  }
  return out;
}

bool foldersVisible(const std::vector<ChatFolder>& folders) {
  int others = 0;
  for (const auto& f : folders) {
    if (f.kind != ChatFolderKind::all && ++others > 1) return true;
  }
  return false;
}

namespace {

struct SortKey {
  std::optional<std::int64_t> pin;
  std::optional<std::int64_t> activity;
  std::size_t index;
};

SortKey keyOf(const RoomSummary& room, std::size_t index) {
  SortKey k{std::nullopt, std::nullopt, index};
  if (room.pinnedAt) k.pin = room.pinnedAt->micros;
  if (room.lastMessageAt) k.activity = room.lastMessageAt->micros;
  return k;
}

SortKey keyOf(const ChatFolder& folder, std::size_t index) {
  SortKey k{std::nullopt, std::nullopt, index};
  if (folder.lastAt) k.activity = folder.lastAt->micros;
  return k;
}

// True when a comes before b: pinned rows first (oldest pin first), then by latest activity
// (newest first), undated last; ties by the position in the unsorted list.
bool before(const SortKey& a, const SortKey& b) {
  if (!a.pin && !b.pin) {
    if (!a.activity && !b.activity) return a.index < b.index;
    if (!a.activity) return false;
    if (!b.activity) return true;
    if (*a.activity != *b.activity) return *a.activity > *b.activity;
    return a.index < b.index;
  }
  if (!a.pin) return false;
  if (!b.pin) return true;
  if (*a.pin != *b.pin) return *a.pin < *b.pin;
  return a.index < b.index;
}

}  // namespace

std::vector<ChatRootRow> buildRootRows(const std::shared_ptr<const RoomRows>& roomList,
                                       const std::shared_ptr<const std::vector<ChatFolder>>& folderList) {
  const auto& rooms = roomList->rows();
  const auto& folders = *folderList;
  const bool grouped = foldersVisible(folders);
  const auto shown = [grouped](const RoomSummary& r) {
    const bool hidden = isDismissedSupport(r) || isSupportInboxRoom(r) || isSaved(r) ||
                        (grouped && r.productId && !isRequesterSupport(r));
    return r.pinnedAt || !hidden;
  };
  const auto leading = [](const ChatFolder& f) {
    return f.kind == ChatFolderKind::custom || f.kind == ChatFolderKind::support ||
           f.kind == ChatFolderKind::saved;
  };
  const auto trailing = [grouped](const ChatFolder& f) {
    return grouped && f.kind == ChatFolderKind::product;
  };

  // The unsorted list is the leading folders, the shown rooms in the list's order, then the
  // product folders; a row's key carries its place there. The rooms come in the server's order
  // and a message moves one room up without reordering the list, so nearly all of them are
  // already in order: those are kept where they are and the rest (the rooms out of place and
  // the folders, a few) are sorted aside and merged in. Sorted and merged under a total order,
  // the rows come out as a sort of everything gives, with no key or row of 10,000 made twice.
  struct Aside {
    SortKey key;
    const ChatFolder* folder;
    std::size_t room;
  };
  std::vector<Aside> aside;
  enum Place : std::uint8_t { hidden, inOrder, outOfOrder };
  std::vector<Place> place(rooms.size(), hidden);
  std::size_t index = 0;
  for (const auto& f : folders) {
    if (leading(f)) aside.push_back({keyOf(f, index++), &f, 0});
  }
  const std::size_t firstRoom = index;
  std::optional<SortKey> lastInOrder;
  for (std::size_t i = 0; i < rooms.size(); ++i) {
    const RoomSummary& r = *rooms[i];
    if (!shown(r)) continue;
    const SortKey key = keyOf(r, index++);
    if (!lastInOrder || !before(key, *lastInOrder)) {
      place[i] = inOrder;
      lastInOrder = key;
    } else {
      place[i] = outOfOrder;
      aside.push_back({key, nullptr, i});
    }
  }
  for (const auto& f : folders) {
    if (trailing(f)) aside.push_back({keyOf(f, index++), &f, 0});
  }
  std::sort(aside.begin(), aside.end(), [](const Aside& a, const Aside& b) { return before(a.key, b.key); });

  std::vector<ChatRootRow> rows;
  rows.reserve(index);
  auto next = aside.begin();
  const auto putAside = [&rows, &rooms, &folderList](const Aside& a) {
    if (a.folder) {
      rows.emplace_back(ChatFolderRow{std::shared_ptr<const ChatFolder>(folderList, a.folder)});
    } else {
      rows.emplace_back(ChatRoomRow{rooms[a.room]});
    }
  };
  index = firstRoom;
  for (std::size_t i = 0; i < rooms.size(); ++i) {
    if (place[i] == hidden) continue;
    if (place[i] == inOrder) {
      if (next != aside.end()) {
        const SortKey key = keyOf(*rooms[i], index);
        while (next != aside.end() && before(next->key, key)) putAside(*next++);
      }
      rows.emplace_back(ChatRoomRow{rooms[i]});
    }
    ++index;
  }
  while (next != aside.end()) putAside(*next++);
  return rows;
}

std::vector<ChatRootRow> buildRootRows(const std::vector<RoomSummary>& rooms,
                                       const std::vector<ChatFolder>& folders) {
  return buildRootRows(std::make_shared<const RoomRows>(rooms),
                       std::make_shared<const std::vector<ChatFolder>>(folders));
}

std::vector<ChatRootRow> supportRootRows(const std::vector<ChatRootRow>& rows) {
  std::vector<ChatRootRow> out;
  for (const auto& row : rows) {
    if (const auto* fr = std::get_if<ChatFolderRow>(&row)) {
      if (fr->folder->kind == ChatFolderKind::support) out.push_back(row);
    } else if (isRequesterSupport(*std::get<ChatRoomRow>(row).room)) {
      out.push_back(row);
    }
  }
  return out;
}

}  // namespace kiv::messenger
