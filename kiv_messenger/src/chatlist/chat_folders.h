#pragma once
// Chat folders: pure functions over the current rooms, the user's custom folders and the known
// products. They build the folders with their counters, decide which rooms belong to a folder,
// and build and sort the rows of the top level of the chat list. No state, no side effects.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "protocol/all.h"
#include "rooms/room_rows.h"

namespace kiv::messenger {

enum class ChatFolderKind : std::uint8_t { all, personal, support, saved, product, custom };

class ChatFolder {
 public:
  ChatFolderKind kind = ChatFolderKind::all;
  std::optional<std::int64_t> customFolderId;
  std::optional<std::string> customFolderName;
  // The server folder's room ids without repeats, in the order of its roomIds.
  std::optional<std::vector<std::int64_t>> customRoomIds;
  std::optional<std::int64_t> productId;
  std::optional<std::string> productExternalKey;
  std::optional<std::string> name;
  std::int64_t unread = 0;
  std::int64_t rooms = 0;
  std::optional<proto::Timestamp> lastAt;
  std::optional<std::string> lastPreview;

  // "__all__", "__personal__", "support:<id>", "__saved__", "product:<id>", "custom:<id>".
  std::string selectionKey() const;
  bool matches(const proto::RoomSummary& room) const;
  // For logs.
  std::string toString() const;

  // Sets customRoomIds (repeats dropped) and the lookup that matches() uses.
  void setCustomRoomIds(const std::vector<std::int64_t>& ids);

  friend bool operator==(const ChatFolder& a, const ChatFolder& b);

 private:
  // Sorted copy of customRoomIds, shared between copies of the folder.
  std::shared_ptr<const std::vector<std::int64_t>> sortedIds_;
};

struct ChatFolderHash {
  std::size_t operator()(const ChatFolder& folder) const;
};

// Rows share the folders and rooms they were built from: a list of 10,000 rooms is not
// copied again per rebuild.
struct ChatFolderRow {
  std::shared_ptr<const ChatFolder> folder;
};
struct ChatRoomRow {
  std::shared_ptr<const proto::RoomSummary> room;
};
using ChatRootRow = std::variant<ChatFolderRow, ChatRoomRow>;

bool isSupportInboxRoom(const proto::RoomSummary& room);

std::vector<ChatFolder> buildFolders(const RoomRows& rooms,
                                     const std::optional<std::vector<proto::ChatFolderView>>& customFolders,
                                     const std::optional<std::vector<proto::Product>>& products);
bool foldersVisible(const std::vector<ChatFolder>& folders);
std::vector<ChatRootRow> buildRootRows(
    const std::shared_ptr<const RoomRows>& rooms,
    const std::shared_ptr<const std::vector<ChatFolder>>& folders);
// The same over lists of the caller's own (copied once into shared ones).
std::vector<ChatRootRow> buildRootRows(const std::vector<proto::RoomSummary>& rooms,
                                       const std::vector<ChatFolder>& folders);
// After one room changed (`was` became `now`, in its place or moved, every other room the
// same): the folders and the root rows again, made from the last ones without reading the other
// rooms. Nothing where only a whole build can tell (the room changed folders, is in a custom
// folder, or ties another row that its place in the list would order).
std::optional<std::vector<ChatFolder>> foldersAfterRoomChange(
    const std::vector<ChatFolder>& folders, const proto::RoomSummary& was,
    const proto::RoomSummary& now);
// `rows` were built from `lastFolders`; `folders` are foldersAfterRoomChange's answer.
std::optional<std::vector<ChatRootRow>> rootRowsAfterRoomChange(
    std::vector<ChatRootRow> rows, const std::vector<ChatFolder>& lastFolders,
    const std::shared_ptr<const std::vector<ChatFolder>>& folders, const RoomRows::Row& was,
    const RoomRows::Row& now);
std::vector<ChatRootRow> supportRootRows(const std::vector<ChatRootRow>& rows);

}  // namespace kiv::messenger
