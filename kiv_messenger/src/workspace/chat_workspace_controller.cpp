/*
 * Keeps the open rooms within kCapacity and decides which is primary, companion and focused as
 * rooms are opened, closed, cycled or revisited. A call that changes state edits the lists first,
 * then goes through repairAndNotify(), which restores the invariants before the views hear
 * changed(). Opening runs ensureOpen() before primary_ or companion_ moves, so the rooms still on
 * screen are spared from eviction. recency_ runs newest first, while back_ runs newest last.
 */
#include "workspace/chat_workspace_controller.h"

#include <algorithm>

namespace kiv::messenger {

namespace {

bool contains(const std::vector<RoomId>& list, RoomId id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

void erase(std::vector<RoomId>& list, RoomId id) {
  list.erase(std::remove(list.begin(), list.end(), id), list.end());
}

}  // namespace

std::optional<QString> ChatWorkspaceController::targetEventFor(RoomId id) const {
  const auto it = targets_.find(id);
  if (it == targets_.end()) return std::nullopt;
  return it->second;
}

bool ChatWorkspaceController::isOpen(RoomId id) const { return contains(open_, id); }

bool ChatWorkspaceController::canGoBack() const {
  return std::any_of(back_.begin(), back_.end(),
                     [this](RoomId id) { return isOpen(id) && id != primary_; });
}

void ChatWorkspaceController::touch(RoomId id) {
  erase(recency_, id);
  recency_.insert(recency_.begin(), id);
}

// A repeated room moves to the newest end instead of being stored twice, so [1, 2, 3] plus 1
// becomes [2, 3, 1]. Past kBackStackLimit the oldest entry drops off.
void ChatWorkspaceController::pushBack(RoomId id) {
  erase(back_, id);
  back_.push_back(id);
  if (back_.size() > kBackStackLimit) back_.erase(back_.begin());
}

void ChatWorkspaceController::forget(RoomId id) {
  erase(recency_, id);
  erase(back_, id);
  pinned_.erase(id);
  targets_.erase(id);
}

void ChatWorkspaceController::ensureOpen(RoomId id) {
  if (isOpen(id)) return;
  if (open_.size() >= kCapacity) {
    const RoomId victim = chooseVictim();
    erase(open_, victim);
    forget(victim);
  }
  open_.push_back(id);
}

// Walks recency_ from its oldest end, then tab order, and gives up a pinned room only when no
// unpinned one is off screen. With tabs 1 to 6 opened in that order and 6 primary, opening 7
// evicts 1, or 2 if 1 is pinned. At most two rooms are on screen, so at capacity the last line is
// just a guard.
RoomId ChatWorkspaceController::chooseVictim() const {
  auto onScreen = [this](RoomId id) { return id == primary_ || id == companion_; };
  for (auto it = recency_.rbegin(); it != recency_.rend(); ++it) {
    if (isOpen(*it) && !onScreen(*it) && !isPinned(*it)) return *it;
  }
  for (RoomId id : open_) {
    if (!onScreen(id) && !isPinned(id)) return id;
  }
  for (RoomId id : open_) {
    if (!onScreen(id)) return id;
  }
  return open_.front();
}

void ChatWorkspaceController::repair() {
  if (open_.empty()) {
    primary_.reset();
    companion_.reset();
    focused_.reset();
    return;
  }
  // Primary is settled first because the companion and the focus are checked against it.
  if (!primary_ || !isOpen(*primary_)) primary_ = open_.front();
  if (!companion_ || !isOpen(*companion_) || companion_ == primary_) companion_.reset();
  if (!focused_ || (focused_ != primary_ && focused_ != companion_)) focused_ = primary_;
}

void ChatWorkspaceController::repairAndNotify() {
  repair();
  if (!disposed_) Q_EMIT changed();
}

void ChatWorkspaceController::select(RoomId id, bool pushBackPrimary) {
  if (primary_ == id && focused_ == id && isOpen(id)) return;
  ensureOpen(id);
  if (pushBackPrimary && primary_ && *primary_ != id) pushBack(*primary_);
  if (companion_ == id) companion_.reset();
  primary_ = id;
  focused_ = id;
  touch(id);
  repairAndNotify();
}

void ChatWorkspaceController::open(RoomId id) { select(id, true); }

void ChatWorkspaceController::openFresh(RoomId id, std::optional<QString> targetEventId) {
  back_.clear();
  std::optional<QString> target;
  if (targetEventId) {
    const QString trimmed = targetEventId->trimmed();
    if (!trimmed.isEmpty()) target = trimmed;
  }
  // Compared before targets_ changes. select() returns without a signal when the room is already
  // primary and focused, so a new target alone needs its own notification below.
  const bool targetChanged = target != targetEventFor(id);
  if (target) {
    targets_[id] = *target;
  } else {
    targets_.erase(id);
  }
  select(id, false);
  if (targetChanged) repairAndNotify();
}

void ChatWorkspaceController::openBeside(RoomId id) {
  if (primary_ == id) return;
  if (!primary_) {
    open(id);
    return;
  }
  ensureOpen(id);
  companion_ = id;
  focused_ = id;
  touch(id);
  repairAndNotify();
}

void ChatWorkspaceController::close(RoomId id) {
  const auto it = std::find(open_.begin(), open_.end(), id);
  if (it == open_.end()) return;
  const auto position = static_cast<std::ptrdiff_t>(it - open_.begin());
  open_.erase(it);
  forget(id);
  if (companion_ == id) companion_.reset();
  if (primary_ == id) {
    if (open_.empty()) {
      primary_.reset();
    } else {
      const auto last = static_cast<std::ptrdiff_t>(open_.size()) - 1;
      // The left neighbour takes over, or the new first tab if the first one closed: closing
      // position 2 of 3 picks index 1, closing position 0 clamps -1 to 0. The signed type keeps
      // that -1 from wrapping.
      primary_ = open_[static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(position - 1, 0, last))];
    }
    if (primary_ && primary_ == companion_) companion_.reset();
  }
  if (!focused_ || focused_ == id) focused_ = primary_;
  repairAndNotify();
}

void ChatWorkspaceController::closeCompanion() {
  if (!companion_) return;
  companion_.reset();
  focused_ = primary_;
  repairAndNotify();
}

void ChatWorkspaceController::cycle(bool forward) {
  if (open_.size() < 2 || !primary_) return;
  const auto it = std::find(open_.begin(), open_.end(), *primary_);
  if (it == open_.end()) return;
  const auto n = static_cast<std::ptrdiff_t>(open_.size());
  const auto p = static_cast<std::ptrdiff_t>(it - open_.begin());
  // Adding n keeps the backward step from going negative: with 3 tabs at position 0 it gives (0 -
  // 1 + 3) % 3 = 2, the last tab.
  const auto next = forward ? (p + 1 + n) % n : (p - 1 + n) % n;
  select(open_[static_cast<std::size_t>(next)], false);
}

void ChatWorkspaceController::focus(RoomId id) {
  if (focused_ == id) return;
  if (id != primary_ && id != companion_) return;
  focused_ = id;
  touch(id);
  repairAndNotify();
}

void ChatWorkspaceController::togglePin(RoomId id) {
  if (isPinned(id)) {
    pinned_.erase(id);
  } else {
    ensureOpen(id);
    pinned_.insert(id);
    touch(id);
  }
  repairAndNotify();
}

// Discards entries that have closed or are already primary until one can be shown. The room being
// left is not pushed, so there is no way forward again.
bool ChatWorkspaceController::maybeGoBack() {
  while (!back_.empty()) {
    const RoomId entry = back_.back();
    back_.pop_back();
    if (!isOpen(entry) || entry == primary_) continue;
    if (companion_ == entry) companion_.reset();
    primary_ = entry;
    focused_ = entry;
    touch(entry);
    repairAndNotify();
    return true;
  }
  return false;
}

}  // namespace kiv::messenger
