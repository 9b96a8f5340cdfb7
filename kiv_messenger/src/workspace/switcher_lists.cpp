/*
 * Pure functions over room ids and summaries, with no state kept between calls. switcherSections
 * gathers the open rooms first, then passes the remaining ones through recentChatsOrder and trims
 * them to the rows left. Whether an id is open decides its section, so no room appears in both.
 */
#include "workspace/switcher_lists.h"

#include <algorithm>
#include <map>
#include <set>

namespace kiv::messenger {

std::size_t visiblePaneIndex(const std::vector<RoomId>& openRoomIds,
                             std::optional<RoomId> primaryRoomId) {
  if (!primaryRoomId) return 0;
  const auto it = std::find(openRoomIds.begin(), openRoomIds.end(), *primaryRoomId);
  return it == openRoomIds.end() ? 0 : static_cast<std::size_t>(it - openRoomIds.begin());
}

SwitcherSections switcherSections(const std::vector<proto::RoomSummary>& rooms,
                                  const std::function<bool(RoomId)>& isPinned,
                                  const std::vector<RoomId>& recency,
                                  const std::vector<RoomId>& openRoomIds) {
  std::map<RoomId, const proto::RoomSummary*> byId;
  for (const auto& r : rooms) byId.emplace(r.id, &r);

  const std::set<RoomId> open(openRoomIds.begin(), openRoomIds.end());
  std::vector<RoomId> collected;
  auto collect = [&](RoomId id) {
    // Skipping ids without a summary also keeps the byId[id] lookups below from inserting a null
    // pointer and dereferencing it.
    if (!open.count(id) || !byId.count(id)) return;
    if (std::find(collected.begin(), collected.end(), id) != collected.end()) return;
    collected.push_back(id);
  };
  for (RoomId id : recency) collect(id);
  // Adds open rooms that recency lacks: recency {3, 9} with open {1, 2, 3}, all listed, gives 3,
  // 1, 2.
  for (RoomId id : openRoomIds) collect(id);

  SwitcherSections out;
  for (RoomId id : collected) {
    if (isPinned && isPinned(id)) out.openNow.push_back(*byId[id]);
  }
  for (RoomId id : collected) {
    if (!isPinned || !isPinned(id)) out.openNow.push_back(*byId[id]);
  }

  std::vector<proto::RoomSummary> others;
  for (const auto& r : rooms) {
    if (!open.count(r.id)) others.push_back(r);
  }
  others = recentChatsOrder(std::move(others));
  // Compared before subtracting because the sizes are unsigned: 5 open rooms leave 9 rows, 14 or
  // more leave 0.
  const std::size_t room =
      out.openNow.size() >= kSwitcherMaxRows ? 0 : kSwitcherMaxRows - out.openNow.size();
  if (others.size() > room) others.resize(room);
  out.recent = std::move(others);
  return out;
}

std::vector<proto::RoomSummary> recentChatsOrder(std::vector<proto::RoomSummary> rooms) {
  std::stable_sort(rooms.begin(), rooms.end(),
                   [](const proto::RoomSummary& a, const proto::RoomSummary& b) {
                     if (a.lastMessageAt.has_value() != b.lastMessageAt.has_value())
                       return a.lastMessageAt.has_value();
                     // Past the check above both times are set or both missing, so testing a alone
                     // makes reading b valid.
                     if (a.lastMessageAt && a.lastMessageAt->micros != b.lastMessageAt->micros)
                       return a.lastMessageAt->micros > b.lastMessageAt->micros;
                     return a.id < b.id;
                   });
  return rooms;
}

}  // namespace kiv::messenger
