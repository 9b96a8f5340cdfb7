/*
 * Groups a flat room list into folders with counters, then orders folders and rooms into the
 * top-level rows of the chat list. buildFolders makes the folders in one pass over the rooms, and
 * buildRootRows places some of them among the rooms that no folder hides. After a change to a
 * single room, foldersAfterRoomChange and then rootRowsAfterRoomChange mend the previous results,
 * or return nothing when the answer depends on rooms they don't read. Both paths must agree, so a
 * change to the grouping, the latest-room rule or the sort order has to be made in both.
 */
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

// An absent flag counts as false: a support room is dismissed just when the flag is present and
// true. The requester test below treats its flag the same way.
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
  // Points into the rooms being grouped, so a Group must not outlive them. Null while no room has
  // been considered.
  const RoomSummary* latest = nullptr;
  // Set once a support room is counted for a product; it turns that product's folder into a
  // support folder.
  bool supportInbox = false;

  void add(const RoomSummary& r) {
    ++count;
    unread += r.unreadCount;
    considerLatest(r);
  }
  // The first room is taken even if undated; later ones replace it only with a strictly later
  // date. On a tie the room earlier in the list stays: for dates 5, 9, 9 the second room is the
  // latest. replaceInGroup relies on this rule.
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
    // A group without rooms leaves lastAt and lastPreview unset, which sorts its folder among the
    // undated rows.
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
  // The added 1 keeps a present value whose hash is 0 apart from an absent one.
  return v ? std::hash<T>{}(*v) + 1 : 0;
}

}  // namespace

// ChatsListController::roomsInFolder finds a folder by this text. A product's folder changes kind
// when its first support room is counted, so its key then changes as well, from "product:7" to
// "support:7".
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

// Keeps the first of repeated ids: {5, 3, 5} becomes customRoomIds {5, 3} with the lookup {3, 5}.
// Set ids through this method, because matches() prefers the lookup whenever there is one and
// would not see ids assigned directly afterwards.
void ChatFolder::setCustomRoomIds(const std::vector<std::int64_t>& ids) {
  std::vector<std::int64_t> ordered;
  ordered.reserve(ids.size());
  std::unordered_set<std::int64_t> seen;
  for (auto id : ids) {
    if (seen.insert(id).second) ordered.push_back(id);
  }
  // Copied before `ordered` is moved away below; the other way round the lookup would be built
  // from a moved-from vector.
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
      // A support room carries the product's id even when the viewer is its requester or has
      // dismissed it, so both cases are excluded here by hand.
      return room.productId && productId && *room.productId == *productId &&
             !isRequesterSupport(room) && !isDismissedSupport(room);
    case ChatFolderKind::custom:
      // Binary search over the sorted copy; the linear search below serves folders whose ids were
      // assigned without setCustomRoomIds.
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

// The sorted lookup is left out because it derives from customRoomIds. The ids are compared in
// order, so the same ids listed differently make unequal folders.
bool operator==(const ChatFolder& a, const ChatFolder& b) {
  return a.kind == b.kind && a.customFolderId == b.customFolderId &&
         a.customFolderName == b.customFolderName && a.customRoomIds == b.customRoomIds &&
         a.productId == b.productId && a.productExternalKey == b.productExternalKey &&
         a.name == b.name && a.unread == b.unread && a.rooms == b.rooms && a.lastAt == b.lastAt &&
         a.lastPreview == b.lastPreview;
}

// Hashes the fields that operator== compares. A field hashed here but not compared there could
// give equal folders different hashes and break lookups in hashed containers.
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

// The order of the result matters: all, saved, custom folders as given, products by ascending id,
// personal. buildRootRows breaks ties between folders by this order. The saved and personal
// folders appear only when they hold a room, while a custom folder appears even when empty.
std::vector<ChatFolder> buildFolders(
    const RoomRows& rooms,
    const std::optional<std::vector<proto::ChatFolderView>>& customFolders,
    const std::optional<std::vector<proto::Product>>& products) {
  Group all;
  Group saved;
  Group personal;
  std::map<std::int64_t, Group> byProduct;
  for (const auto& r : rooms) {
    // Dismissed support rooms add nothing to the unread count or latest room of `all`, nor to the
    // groups below. Custom folders, which are filled from the whole list further down, still count
    // them.
    if (isDismissedSupport(r)) continue;
    all.unread += r.unreadCount;
    all.considerLatest(r);
    // Tested before the product, so a saved room that has a product id is counted as saved and not
    // in that product's group.
    if (isSaved(r)) {
      saved.add(r);
      continue;
    }
    // Counted in `all` above but in no product or personal group; such a room keeps a row of its
    // own at the top level.
    if (isRequesterSupport(r)) continue;
    if (!r.productId) {
      personal.add(r);
      continue;
    }
    auto& g = byProduct[*r.productId];
    g.add(r);
    // Dismissed and requester rooms were skipped above, so a support room that gets here belongs
    // to the support inbox.
    if (r.roomType == RoomType::support) g.supportInbox = true;
  }

  std::unordered_map<std::int64_t, const proto::Product*> productIndex;
  if (products) {
    for (const auto& p : *products) {
      // Products without an id are left out, and of two with the same id the later one is used.
      if (p.id) productIndex[*p.id] = &p;
    }
  }

  std::vector<ChatFolder> out;
  out.reserve(3 + byProduct.size() + (customFolders ? customFolders->size() : 0));
  {
    ChatFolder f;
    f.kind = ChatFolderKind::all;
    all.fill(f);
    // Replaces the 0 that fill() wrote, since `all` never goes through add(). The number is the
    // size of the whole list, dismissed support rooms included.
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
      // Ids that match no room in the list are passed over: with ids {4, 9} and only room 4
      // present, the folder shows one room.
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
    // A product absent from `products` still gets its folder, with the id but without a name or
    // external key.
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

// True from the second folder besides `all`: {all, personal} gives false, {all, saved, personal}
// gives true. At the top level this decides whether product rooms are gathered behind product
// folders.
bool foldersVisible(const std::vector<ChatFolder>& folders) {
  int others = 0;
  for (const auto& f : folders) {
    if (f.kind != ChatFolderKind::all && ++others > 1) return true;
  }
  return false;
}

namespace {

// What orders a row, in micros. Folders have no pin, so a pinned room comes before each folder.
// The index makes the order total, provided no two rows of one list share an index.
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

// A pin overrides the reasons to hide a room. Otherwise inbox and saved rooms stay behind their
// folders even when not grouped, whereas a product's other rooms are hidden only when grouped. An
// unpinned room of product 7 that is not a support room thus has a row of its own until a second
// folder appears.
bool shownAtRoot(const RoomSummary& r, bool grouped) {
  const bool hidden = isDismissedSupport(r) || isSupportInboxRoom(r) || isSaved(r) ||
                      (grouped && r.productId && !isRequesterSupport(r));
  return r.pinnedAt || !hidden;
}
bool leadingAtRoot(const ChatFolder& f) {
  return f.kind == ChatFolderKind::custom || f.kind == ChatFolderKind::support ||
         f.kind == ChatFolderKind::saved;
}
bool trailingAtRoot(const ChatFolder& f, bool grouped) {
  return grouped && f.kind == ChatFolderKind::product;
}

// `before` without the place in the unsorted list: nothing when only that place could tell.
std::optional<bool> beforeByKey(const SortKey& a, const SortKey& b) {
  if (a.pin.has_value() != b.pin.has_value()) return a.pin.has_value();
  if (a.pin) {
    if (*a.pin == *b.pin) return std::nullopt;
    return *a.pin < *b.pin;
  }
  if (a.activity.has_value() != b.activity.has_value()) return a.activity.has_value();
  if (!a.activity || *a.activity == *b.activity) return std::nullopt;
  return *a.activity > *b.activity;
}

SortKey keyOfRow(const ChatRootRow& row) {
  // The index 0 is a filler: these keys go to beforeByKey, which doesn't read it.
  if (const auto* f = std::get_if<ChatFolderRow>(&row)) return keyOf(*f->folder, 0);
  return keyOf(*std::get<ChatRoomRow>(row).room, 0);
}

}  // namespace

std::vector<ChatRootRow> buildRootRows(const std::shared_ptr<const RoomRows>& roomList,
                                       const std::shared_ptr<const std::vector<ChatFolder>>& folderList) {
  const auto& rooms = roomList->rows();
  const auto& folders = *folderList;
  const bool grouped = foldersVisible(folders);
  const auto shown = [grouped](const RoomSummary& r) { return shownAtRoot(r, grouped); };
  const auto trailing = [grouped](const ChatFolder& f) { return trailingAtRoot(f, grouped); };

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
    if (leadingAtRoot(f)) aside.push_back({keyOf(f, index++), &f, 0});
  }
  const std::size_t firstRoom = index;
  std::optional<SortKey> lastInOrder;
  for (std::size_t i = 0; i < rooms.size(); ++i) {
    const RoomSummary& r = *rooms[i];
    if (!shown(r)) continue;
    const SortKey key = keyOf(r, index++);
    // Compared with the last room kept in order, not with the last one seen. For activities 9, 5,
    // 8, 3 the rooms 9, 5 and 3 stay in order and 8 goes aside, because it belongs before 5. The
    // merge then gives 9, 8, 5, 3.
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
      // The pointer shares ownership of the whole list while pointing at one folder in it. No
      // folder is copied, and rootRowsAfterRoomChange can work out the folder's position from its
      // address.
      rows.emplace_back(ChatFolderRow{std::shared_ptr<const ChatFolder>(folderList, a.folder)});
    } else {
      rows.emplace_back(ChatRoomRow{rooms[a.room]});
    }
  };
  // Numbers the shown rooms again just as the first pass did, counting those set aside too. If the
  // two counts drifted apart, ties would be broken differently in the sort and in the merge.
  index = firstRoom;
  for (std::size_t i = 0; i < rooms.size(); ++i) {
    if (place[i] == hidden) continue;
    if (place[i] == inOrder) {
      // Once the rows set aside are used up, the remaining rooms are appended without making a
      // key.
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

namespace {

// The folders a room counts in, as buildFolders sorts it; a room that moves between them (or
// into or out of a custom folder) is left to a whole build.
struct Membership {
  bool dismissed;
  bool saved;
  bool requester;
  bool support;
  std::optional<std::int64_t> productId;
  friend bool operator==(const Membership&, const Membership&) = default;
};

Membership membershipOf(const RoomSummary& r) {
  // The support flag is part of it although no folder test below reads it: a room that turns into
  // a support room can change its product's folder from product to support.
  return {isDismissedSupport(r), isSaved(r), isRequesterSupport(r), r.roomType == RoomType::support,
          r.productId};
}

// One group's counters with `was` replaced by `now`; false when its latest room can't be told
// without the others (no dated room, or a tie the list's order breaks).
bool replaceInGroup(ChatFolder& f, const RoomSummary& was, const RoomSummary& now) {
  // The unread count is already changed when false is returned, so the caller has to discard the
  // folder then.
  f.unread += now.unreadCount - was.unreadCount;
  if (!f.lastAt) return false;
  const std::int64_t latest = f.lastAt->micros;
  if (now.lastMessageAt && now.lastMessageAt->micros > latest) {
    f.lastAt = now.lastMessageAt;
    f.lastPreview = now.lastMessagePreview;
    return true;
  }
  const auto ties = [latest](const RoomSummary& r) {
    return r.lastMessageAt && r.lastMessageAt->micros == latest;
  };
  // With the latest date at 100, a room going from 80 to 90 leaves the latest room as it was. One
  // going from 100 to 90 may hand the place to a room not seen here, and one arriving at 100 ties.
  // A room that stays at 100, for instance when marked read, needs a whole build too, as its
  // preview may have changed.
  return !ties(was) && !ties(now);
}

}  // namespace

std::optional<std::vector<ChatFolder>> foldersAfterRoomChange(const std::vector<ChatFolder>& folders,
                                                              const RoomSummary& was,
                                                              const RoomSummary& now) {
  const Membership m = membershipOf(now);
  // With the same membership before and after, the folders' room counts stay right and only
  // unread, lastAt and lastPreview need mending.
  if (was.id != now.id || membershipOf(was) != m) return std::nullopt;
  std::vector<ChatFolder> out = folders;
  for (auto& f : out) {
    // A dismissed support room counts in the custom folders that list it, and in no other.
    if (m.dismissed && f.kind != ChatFolderKind::custom) continue;
    bool member = false;
    switch (f.kind) {
      case ChatFolderKind::all: member = true; break;
      case ChatFolderKind::saved: member = m.saved; break;
      case ChatFolderKind::personal: member = !m.saved && !m.requester && !m.productId; break;
      case ChatFolderKind::support:
      case ChatFolderKind::product:
        member = !m.saved && !m.requester && m.productId && f.productId == m.productId;
        break;
      case ChatFolderKind::custom:
        if (f.matches(now)) return std::nullopt;
        break;
    }
    if (member && !replaceInGroup(f, was, now)) return std::nullopt;
  }
  return out;
}

// `rows` must be sorted and must point into lastFolders, and folderList must hold the same folders
// at the same positions. The result is for the caller to discard if empty; the rows passed in are
// used up either way.
std::optional<std::vector<ChatRootRow>> rootRowsAfterRoomChange(
    std::vector<ChatRootRow> rows, const std::vector<ChatFolder>& lastFolders,
    const std::shared_ptr<const std::vector<ChatFolder>>& folderList, const RoomRows::Row& was,
    const RoomRows::Row& now) {
  const auto& folders = *folderList;
  if (folders.size() != lastFolders.size()) return std::nullopt;
  const bool grouped = foldersVisible(folders);
  if (grouped != foldersVisible(lastFolders)) return std::nullopt;
  // Rows whose key changed leave and are put back in their place; the rest keep theirs.
  std::vector<ChatRootRow> moved;
  bool wasFound = false;
  std::size_t kept = 0;
  for (auto& row : rows) {
    if (auto* f = std::get_if<ChatFolderRow>(&row)) {
      // The address gives the folder's position in the last list, and the same position in the new
      // list gives its successor. A folder outside the list, judged by this position, ends the
      // mending.
      const auto at = static_cast<std::size_t>(f->folder.get() - lastFolders.data());
      if (f->folder.get() < lastFolders.data() || at >= folders.size()) return std::nullopt;
      ChatFolderRow next{std::shared_ptr<const ChatFolder>(folderList, &folders[at])};
      if (folders[at].lastAt != lastFolders[at].lastAt) {
        moved.emplace_back(std::move(next));
        continue;
      }
      row = std::move(next);
    } else if (std::get<ChatRoomRow>(row).room == was) {
      wasFound = true;
      continue;
    }
    // Closes the gaps in place as rows are taken out; the test avoids moving a row onto itself.
    if (&rows[kept] != &row) rows[kept] = std::move(row);
    ++kept;
  }
  // The room had a row exactly if it was shown at the top level. A mismatch means the rows were
  // not built from this state.
  if (wasFound != shownAtRoot(*was, grouped)) return std::nullopt;
  rows.resize(kept);
  if (shownAtRoot(*now, grouped)) moved.emplace_back(ChatRoomRow{now});
  for (auto& row : moved) {
    const SortKey key = keyOfRow(row);
    bool tie = false;
    // The kept rows are still sorted, so a binary search finds the place: a row of activity 80
    // goes between 90 and 70. A row of 70 would tie with the one there, and only the places in the
    // whole list could order the two, so the mending is given up.
    const auto at = std::partition_point(rows.begin(), rows.end(), [&](const ChatRootRow& other) {
      const auto first = beforeByKey(keyOfRow(other), key);
      if (!first) tie = true;
      return first.value_or(false);
    });
    if (tie || (at != rows.end() && !beforeByKey(keyOfRow(*at), key))) return std::nullopt;
    rows.insert(at, std::move(row));
  }
  return rows;
}

// Keeps the order of the given rows. Support rooms appear one by one only where the viewer is the
// requester; the others are represented by their support folder.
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
