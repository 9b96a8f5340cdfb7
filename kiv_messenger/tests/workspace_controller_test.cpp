// The workspace controller's rules: a table of operation scripts with the state they must
// leave, and random operation sequences checked against the invariants after every change.
#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "workspace/chat_workspace_controller.h"
#include "workspace/switcher_lists.h"

namespace kiv::messenger {
namespace {

using Ids = std::vector<RoomId>;
using Opt = std::optional<RoomId>;
constexpr Opt none = std::nullopt;

// The random test casts a number from 0 to 9 straight to this type, so the ten values must stay
// contiguous from zero. A new operation needs a branch in apply and a larger modulus there.
enum class K { open, fresh, beside, close, closeCompanion, next, prev, focus, pin, back };

// The id is ignored by closeCompanion, next, prev and back, and only fresh reads the target. The
// defaults let the table write such operations as {K::next}.
struct Op {
  K kind;
  RoomId id = 0;
  std::optional<QString> target = std::nullopt;
};

// Runs one operation; answers maybeGoBack's result (true for the others).
bool apply(ChatWorkspaceController& c, const Op& op) {
  switch (op.kind) {
    case K::open: c.open(op.id); break;
    case K::fresh: c.openFresh(op.id, op.target); break;
    case K::beside: c.openBeside(op.id); break;
    case K::close: c.close(op.id); break;
    case K::closeCompanion: c.closeCompanion(); break;
    case K::next: c.cycle(true); break;
    case K::prev: c.cycle(false); break;
    case K::focus: c.focus(op.id); break;
    case K::pin: c.togglePin(op.id); break;
    // The one branch that leaves early. False means there was no earlier room to return to, as in
    // the row that closes room 1 before going back from room 2.
    case K::back: return c.maybeGoBack();
  }
  return true;
}

// Table rows fill these fields by position, so their order is part of the table's format. A row
// may stop after notifications: an omitted result or back goes unchecked, while an omitted pinned
// still demands that no open room is pinned.
struct Expect {
  Ids open;
  Opt primary, companion, focused;
  int notifications;  // of the last operation
  std::optional<bool> result = std::nullopt;
  Ids pinned = {};
  // An unset value skips the check, an empty list demands an empty history. Rows write Ids{} for
  // the latter, because a bare {} would leave the optional itself unset.
  std::optional<Ids> back = std::nullopt;
};

struct Case {
  std::string name;
  std::vector<Op> setup;
  Op last;
  Expect want;
};

// With distinct ids on a new controller the last one ends up primary and the earlier ones form the
// history: {1, 2, 3} gives primary 3 and history {1, 2}.
std::vector<Op> openAll(std::initializer_list<RoomId> ids) {
  std::vector<Op> ops;
  for (RoomId id : ids) ops.push_back({K::open, id});
  return ops;
}

// Lets a setup read as one expression. Literal lists in the table name their type because a bare
// braced list cannot be an operand of +.
std::vector<Op> operator+(std::vector<Op> a, const std::vector<Op>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The setup brings a controller into a state, and only the last operation is measured. Several
// rows pin one rule from different sides: when the companion becomes primary, by opening, cycling,
// going back or closing the primary beside it, the companion slot empties.
TEST(ChatWorkspaceController, OperationTable) {
  // In the first row tabs 1 to 6 are full when 7 arrives. Pins protect 1 and 2, and the panes
  // protect 5 and 6, which leaves 3 and 4; 4 was used longer ago and goes. The history, oldest
  // first, gains 5 as the primary being left and loses 4 from its middle, giving {1, 2, 3, 5}.
  const std::vector<Case> cases = {
      {"seventh room evicts the least recent unpinned background room",
       // 1..6 open; 5 primary with 6 beside; 1 and 2 pinned; 3 used after 4.
       openAll({1, 2, 3, 4, 5}) + std::vector<Op>{{K::open, 3}, {K::open, 5}, {K::beside, 6},
                                                 {K::pin, 1}, {K::pin, 2}},
       {K::open, 7},
       {{1, 2, 3, 5, 6, 7}, 7, 6, 7, 1, std::nullopt, {1, 2}, Ids{1, 2, 3, 5}}},
      {"all background rooms pinned: the first pinned tab goes and is unpinned",
       openAll({1, 2, 3, 4, 5}) + std::vector<Op>{{K::beside, 6}, {K::pin, 1}, {K::pin, 2},
                                                 {K::pin, 3}, {K::pin, 4}},
       {K::open, 7},
       {{2, 3, 4, 5, 6, 7}, 7, 6, 7, 1, std::nullopt, {2, 3, 4}}},
      {"open of the focused primary changes nothing", openAll({1, 2}), {K::open, 2},
       {{1, 2}, 2, none, 2, 0}},
      {"open of the primary while the companion has the focus",
       openAll({1, 2}) + std::vector<Op>{{K::beside, 1}}, {K::open, 2},
       {{1, 2}, 2, 1, 2, 1}},
      {"open of the companion collapses the split",
       openAll({1, 2}) + std::vector<Op>{{K::beside, 1}}, {K::open, 1},
       {{1, 2}, 1, none, 1, 1}},
      {"close of a room that is not open", openAll({1, 2}), {K::close, 9},
       {{1, 2}, 2, none, 2, 0}},
      {"closing the first tab as primary makes the next primary",
       openAll({1, 2, 3}) + std::vector<Op>{{K::open, 1}}, {K::close, 1},
       {{2, 3}, 2, none, 2, 1}},
      {"closing the primary elsewhere makes the tab to its left primary",
       openAll({1, 2, 3}) + std::vector<Op>{{K::open, 3}}, {K::close, 3},
       {{1, 2}, 2, none, 2, 1}},
      {"closing a middle primary", openAll({1, 2, 3}) + std::vector<Op>{{K::open, 2}},
       {K::close, 2}, {{1, 3}, 1, none, 1, 1}},
      {"closing the last room clears the selection", openAll({4}), {K::close, 4},
       {{}, none, none, none, 1, std::nullopt, {}, Ids{}}},
      {"closing the focused companion focuses the primary",
       openAll({1, 2}) + std::vector<Op>{{K::beside, 1}}, {K::close, 1},
       {{2}, 2, none, 2, 1}},
      {"closing the primary whose left neighbour is the companion collapses the split",
       openAll({1, 2, 3}) + std::vector<Op>{{K::beside, 2}}, {K::close, 3},
       {{1, 2}, 2, none, 2, 1}},
      {"closeCompanion without a companion", openAll({1, 2}), {K::closeCompanion},
       {{1, 2}, 2, none, 2, 0}},
      {"closeCompanion keeps the room as a tab",
       openAll({1, 2}) + std::vector<Op>{{K::beside, 1}}, {K::closeCompanion},
       {{1, 2}, 2, none, 2, 1}},
      {"openFresh with a blank target removes the stored one and empties the history",
       std::vector<Op>{{K::fresh, 1, QStringLiteral("$e1")}} + openAll({2}),
       {K::fresh, 1, QStringLiteral("  ")},
       {{1, 2}, 1, none, 1, 2, std::nullopt, {}, Ids{}}},
      {"openFresh of the focused primary with a new target notifies once",
       openAll({1}), {K::fresh, 1, QStringLiteral(" $e2 ")},
       {{1}, 1, none, 1, 1}},
      {"openFresh of the focused primary with the same target notifies nobody",
       std::vector<Op>{{K::fresh, 1, QStringLiteral("$e")}}, {K::fresh, 1, QStringLiteral("$e")},
       {{1}, 1, none, 1, 0}},
      {"openBeside of the primary does nothing", openAll({1, 2}), {K::beside, 2},
       {{1, 2}, 2, none, 2, 0}},
      {"openBeside without a primary opens it", {}, {K::beside, 5},
       {{5}, 5, none, 5, 1}},
      {"openBeside keeps the previous companion as a tab",
       openAll({1, 2}) + std::vector<Op>{{K::beside, 1}}, {K::beside, 3},
       {{1, 2, 3}, 2, 3, 3, 1}},
      {"cycle backwards on the first tab wraps to the last",
       openAll({1, 2, 3}) + std::vector<Op>{{K::open, 1}}, {K::prev},
       {{1, 2, 3}, 3, none, 3, 1, std::nullopt, {}, Ids{1, 2, 3}}},
      {"cycle forwards on the last tab wraps to the first", openAll({1, 2, 3}), {K::next},
       {{1, 2, 3}, 1, none, 1, 1, std::nullopt, {}, Ids{1, 2}}},
      {"cycle with one room does nothing", openAll({1}), {K::next}, {{1}, 1, none, 1, 0}},
      {"cycle onto the companion collapses the split",
       openAll({1, 2}) + std::vector<Op>{{K::beside, 1}}, {K::next},
       {{1, 2}, 1, none, 1, 1}},
      {"focus of a room on no pane", openAll({1, 2}), {K::focus, 1}, {{1, 2}, 2, none, 2, 0}},
      {"focus of the focused room", openAll({1, 2}), {K::focus, 2}, {{1, 2}, 2, none, 2, 0}},
      {"focus moves between the panes", openAll({1, 2}) + std::vector<Op>{{K::beside, 1}},
       {K::focus, 2}, {{1, 2}, 2, 1, 2, 1}},
      {"togglePin twice on a closed room leaves a background tab",
       openAll({1}) + std::vector<Op>{{K::pin, 2}}, {K::pin, 2},
       {{1, 2}, 1, none, 1, 1, std::nullopt, {}}},
      {"maybeGoBack after the previous primary closed returns to the one before",
       openAll({1, 2, 3}) + std::vector<Op>{{K::close, 2}}, {K::back},
       {{1, 3}, 1, none, 1, 1, true, {}, Ids{}}},
      {"maybeGoBack with no open earlier room",
       openAll({1, 2}) + std::vector<Op>{{K::close, 1}}, {K::back},
       {{2}, 2, none, 2, 0, false}},
      {"maybeGoBack skips the entry that became primary by cycling",
       openAll({1, 2, 3}) + std::vector<Op>{{K::prev}}, {K::back},
       {{1, 2, 3}, 1, none, 1, 1, true, {}, Ids{}}},
      {"maybeGoBack onto the companion collapses the split",
       openAll({1, 2}) + std::vector<Op>{{K::beside, 1}}, {K::back},
       {{1, 2}, 1, none, 1, 1, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new controller for each row, so neither pins, targets nor history leak from one row into
    // the next.
    ChatWorkspaceController w;
    for (const Op& op : c.setup) apply(w, op);
    int notified = 0;
    // Connected after the setup, so the count covers the last operation alone. Connecting earlier
    // would add the setup's own notifications to every expected number.
    QObject::connect(&w, &ChatWorkspaceController::changed, [&] { ++notified; });
    const bool result = apply(w, c.last);
    EXPECT_EQ(w.openRoomIds(), c.want.open);
    EXPECT_EQ(w.primaryRoomId(), c.want.primary);
    EXPECT_EQ(w.companionRoomId(), c.want.companion);
    EXPECT_EQ(w.focusedRoomId(), c.want.focused);
    EXPECT_EQ(notified, c.want.notifications);
    if (c.want.result) {
      EXPECT_EQ(result, *c.want.result);
    }
    // Collected by walking the tabs, so an expected list must be in tab order, not in the order of
    // pinning. Pins on closed rooms do not show up here; checkInvariants looks for those.
    Ids pinned;
    for (RoomId id : w.openRoomIds())
      if (w.isPinned(id)) pinned.push_back(id);
    EXPECT_EQ(pinned, c.want.pinned);
    if (c.want.back) {
      EXPECT_EQ(w.backStack(), *c.want.back);
    }
  }
}

// Follows one room with a stored target through two evictions of other rooms, then through its own
// closing. Tabs go from 1..6 to {1, 3, 4, 5, 6, 7}, then {1, 4, 5, 6, 7, 8}, and the four closes
// leave 1 and 4.
TEST(ChatWorkspaceController, EvictionForgetsTheVictimEverywhere) {
  ChatWorkspaceController w;
  w.openFresh(1, QStringLiteral("$target"));
  for (RoomId id : {2, 3, 4, 5, 6}) w.open(id);
  // Toggling twice leaves no pin but counts as a use of room 1. Without it room 1, opened first,
  // would be the oldest and the next open would evict it together with its target.
  w.togglePin(1);
  w.togglePin(1);  // pinned and unpinned again: room 1 stays least recent but 2 is older
  // The list runs from most to least recent, so its end is the next victim. The rest of the test
  // depends on that being room 2, hence an assertion that stops the test.
  ASSERT_EQ(w.mruRoomIds().back(), 2);
  w.open(7);
  EXPECT_EQ(w.openRoomIds(), (Ids{1, 3, 4, 5, 6, 7}));
  w.open(8);  // now room 3 is the least recent
  EXPECT_FALSE(w.isOpen(3));
  w.close(5);
  w.close(6);
  w.close(7);
  w.close(8);
  // Room 1 kept its target; the back stack holds no closed or evicted room.
  EXPECT_EQ(w.targetEventFor(1), QStringLiteral("$target"));
  for (RoomId id : w.backStack()) EXPECT_TRUE(w.isOpen(id));
  // Closing must discard the target, and the plain open that follows must not bring the old one
  // back.
  w.close(1);
  EXPECT_EQ(w.targetEventFor(1), std::nullopt);
  w.open(1);
  EXPECT_EQ(w.targetEventFor(1), std::nullopt);
}

TEST(ChatWorkspaceController, BackStackIsBoundedAndHoldsNoDuplicates) {
  ChatWorkspaceController w;
  for (int round = 0; round < 20; ++round)
    for (RoomId id : {1, 2, 3, 4, 5, 6}) w.open(id);
  // Only six rooms can be open, so the history is short; churn through evictions instead.
  for (RoomId id = 10; id < 80; ++id) w.open(id);
  // The churn ends with rooms 74 to 79 open and 79 primary. Every earlier room was evicted, so its
  // history entry must be gone as well.
  const Ids back = w.backStack();
  EXPECT_LE(back.size(), ChatWorkspaceController::kBackStackLimit);
  EXPECT_EQ(std::set<RoomId>(back.begin(), back.end()).size(), back.size());
  // Going back walks only open rooms, newest first, and ends with false.
  int steps = 0;
  while (w.maybeGoBack()) ++steps;
  // Six open rooms less the current primary leave five to return to, 78 down to 74. A closed room
  // left in the history would make the count differ or the loop stop early.
  EXPECT_EQ(steps, 5);
  EXPECT_FALSE(w.canGoBack());
}

// Returns void because the fatal assertions need it. A failed one leaves only this function, so
// the caller's loop goes on unless it checks for failure itself.
void checkInvariants(const ChatWorkspaceController& w) {
  const Ids open = w.openRoomIds();
  ASSERT_LE(open.size(), ChatWorkspaceController::kCapacity);
  ASSERT_EQ(std::set<RoomId>(open.begin(), open.end()).size(), open.size());
  auto isOpen = [&](RoomId id) { return std::find(open.begin(), open.end(), id) != open.end(); };
  // Panes and focus exist exactly as long as there are tabs: with none open all three must be
  // unset, otherwise a primary is required and only the companion is optional.
  if (open.empty()) {
    ASSERT_FALSE(w.primaryRoomId());
    ASSERT_FALSE(w.companionRoomId());
    ASSERT_FALSE(w.focusedRoomId());
  } else {
    // The presence test comes first so that an unset primary fails the assertion and is not
    // dereferenced.
    ASSERT_TRUE(w.primaryRoomId() && isOpen(*w.primaryRoomId()));
    if (w.companionRoomId()) {
      ASSERT_TRUE(isOpen(*w.companionRoomId()));
      ASSERT_NE(w.companionRoomId(), w.primaryRoomId());
    }
    ASSERT_TRUE(w.focusedRoomId() == w.primaryRoomId() ||
                w.focusedRoomId() == w.companionRoomId());
  }
  const Ids mru = w.mruRoomIds();
  for (RoomId id : mru) ASSERT_TRUE(isOpen(id));
  const Ids back = w.backStack();
  ASSERT_LE(back.size(), ChatWorkspaceController::kBackStackLimit);
  ASSERT_EQ(std::set<RoomId>(back.begin(), back.end()).size(), back.size());
  for (RoomId id : back) ASSERT_TRUE(isOpen(id));
  // The range matches the ids 0 to 11 that the random test draws and snap records. Widening one
  // without the others would leave rooms unchecked.
  for (RoomId id = 0; id < 12; ++id) {
    if (isOpen(id)) continue;
    ASSERT_FALSE(w.isPinned(id));
    ASSERT_FALSE(w.targetEventFor(id));
  }
}

// Everything observable about the controller at one moment, held by value so that it outlasts the
// next operation. snap fills the fields by position, so both must change together.
struct Snapshot {
  Ids open, mru, back;
  Opt primary, companion, focused;
  std::vector<bool> pinned;
  std::vector<std::optional<QString>> targets;
  bool operator==(const Snapshot&) const = default;
};

Snapshot snap(const ChatWorkspaceController& w) {
  Snapshot s{w.openRoomIds(), w.mruRoomIds(), w.backStack(), w.primaryRoomId(),
             w.companionRoomId(), w.focusedRoomId(), {}, {}};
  // Closed rooms are recorded too, so the position in both lists equals the room id and two
  // snapshots line up.
  for (RoomId id = 0; id < 12; ++id) {
    s.pinned.push_back(w.isPinned(id));
    s.targets.push_back(w.targetEventFor(id));
  }
  return s;
}

TEST(ChatWorkspaceController, RandomSequencesKeepTheInvariants) {
  // The fixed seed makes every execution draw the same operations, so the run and step in a
  // failure message are enough to reach the same state again.
  std::mt19937 rng(20261214);
  // A null string, a blank one and two different ids, so that openFresh meets absent, unchanged
  // and changed targets.
  const QString targets[] = {QString(), QStringLiteral(" "), QStringLiteral("$a"),
                             QStringLiteral("$b")};
  for (int run = 0; run < 200; ++run) {
    ChatWorkspaceController w;
    Snapshot before = snap(w);
    int notified = 0;
    QObject::connect(&w, &ChatWorkspaceController::changed, [&] {
      ++notified;
      // Checked inside the notification as well as after the operation: a listener that reads the
      // controller at once must already find a consistent state.
      checkInvariants(w);
    });
    for (int step = 0; step < 120; ++step) {
      // Braced initializers are evaluated left to right, so the kind is drawn before the id and
      // the sequence does not depend on the compiler.
      Op op{static_cast<K>(rng() % 10), static_cast<RoomId>(rng() % 12)};
      // About half of the openFresh calls keep an unset target. The extra numbers are drawn only
      // for this operation, so changing the condition shifts everything drawn later.
      if (op.kind == K::fresh && rng() % 2) op.target = targets[rng() % 4];
      const int seen = notified;
      apply(w, op);
      checkInvariants(w);
      const Snapshot after = snap(w);
      // Nothing visible changed: nobody may hear of it (the back stack alone may shrink as
      // maybeGoBack and openFresh drop entries quietly).
      if (notified == seen) {
        // Compared on copies because the real histories are still needed below, and after becomes
        // the next step's starting point.
        Snapshot a = after, b = before;
        a.back.clear();
        b.back.clear();
        ASSERT_EQ(a, b) << "silent change, run " << run << " step " << step;
      }
      // Cycling must not add to the history. From primary 3 with history {1, 2}, stepping forward
      // to 1 leaves {1, 2}; recording 3 would make going back retrace the cycling.
      if (op.kind == K::next || op.kind == K::prev) {
        ASSERT_TRUE(after.back.size() <= before.back.size());
      }
      before = after;
    }
  }
}

}  // namespace
}  // namespace kiv::messenger
