#pragma once
// The pure parts of the narrow pager and its "Recent chats" sheet: which pane shows, and the
// two sections of the sheet.
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "protocol/all.h"
#include "workspace/chat_workspace_controller.h"

namespace kiv::messenger {

// The sheet lists at most this many rooms over both sections.
inline constexpr std::size_t kSwitcherMaxRows = 14;

// The primary's position among the open rooms; 0 when it is none or not among them.
std::size_t visiblePaneIndex(const std::vector<RoomId>& openRoomIds,
                             std::optional<RoomId> primaryRoomId);

struct SwitcherSections {
  std::vector<proto::RoomSummary> openNow;
  std::vector<proto::RoomSummary> recent;
};

// Open rooms (given in tab order) present in the list, pinned first, each group by recency
// and then tab order; and the
// other rooms by `recentChatsOrder`, both together cut to kSwitcherMaxRows.
SwitcherSections switcherSections(const std::vector<proto::RoomSummary>& rooms,
                                  const std::function<bool(RoomId)>& isPinned,
                                  const std::vector<RoomId>& recency,
                                  const std::vector<RoomId>& openRoomIds);

// Rooms with a last message first, newest first; then rooms without one; ties by ascending id.
std::vector<proto::RoomSummary> recentChatsOrder(std::vector<proto::RoomSummary> rooms);

}  // namespace kiv::messenger
