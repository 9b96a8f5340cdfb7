#pragma once
// The chats open in the chats section: at most six, in tab order, with their recency, the
// room in the main pane, an optional room beside it, which of the two has the focus, the
// pinned rooms, the history for going back and the message each room was asked to show. It
// holds room ids only; every view reads it and rebuilds on `changed`.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include <QObject>
#include <QString>

namespace kiv::messenger {

using RoomId = std::int64_t;

class ChatWorkspaceController : public QObject {
  Q_OBJECT
 public:
  static constexpr std::size_t kCapacity = 6;
  static constexpr std::size_t kBackStackLimit = 32;

  explicit ChatWorkspaceController(QObject* parent = nullptr) : QObject(parent) {}

  std::vector<RoomId> openRoomIds() const { return open_; }
  std::vector<RoomId> mruRoomIds() const { return recency_; }
  std::optional<RoomId> primaryRoomId() const { return primary_; }
  std::optional<RoomId> companionRoomId() const { return companion_; }
  std::optional<RoomId> focusedRoomId() const { return focused_; }
  bool isPinned(RoomId id) const { return pinned_.count(id) != 0; }
  std::optional<QString> targetEventFor(RoomId id) const;
  bool canGoBack() const;
  bool isOpen(RoomId id) const;
  // Oldest first; for checks of the history's bounds.
  const std::vector<RoomId>& backStack() const { return back_; }

  void open(RoomId id);
  void openFresh(RoomId id, std::optional<QString> targetEventId = std::nullopt);
  void openBeside(RoomId id);
  void close(RoomId id);
  void closeCompanion();
  void cycle(bool forward);
  void focus(RoomId id);
  void togglePin(RoomId id);
  bool maybeGoBack();

  // Stops notifying; the views drop their connections with it.
  void dispose() { disposed_ = true; }

 Q_SIGNALS:
  void changed();

 private:
  void touch(RoomId id);
  void pushBack(RoomId id);
  void forget(RoomId id);
  void ensureOpen(RoomId id);
  RoomId chooseVictim() const;
  void repair();
  void repairAndNotify();
  void select(RoomId id, bool pushBackPrimary);

  std::vector<RoomId> open_;
  std::vector<RoomId> recency_;
  std::vector<RoomId> back_;
  std::set<RoomId> pinned_;
  std::map<RoomId, QString> targets_;
  std::optional<RoomId> primary_;
  std::optional<RoomId> companion_;
  std::optional<RoomId> focused_;
  bool disposed_ = false;
};

}  // namespace kiv::messenger
