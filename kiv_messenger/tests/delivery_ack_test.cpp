// Delivery acknowledgements, app visibility, the active room and the Qt lifecycle binding.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <QGuiApplication>

#include "async/async.h"
#include "events/delivery_ack_sender.h"
#include "runtime/active_room.h"
#include "runtime/app_visibility.h"
#include "runtime/qt_app_lifecycle.h"

namespace kiv::messenger {
namespace {

using async::Duration;
using async::VirtualScheduler;
using namespace std::chrono_literals;

// One call of the send callback, stamped with the virtual time at which it came, so a test can
// check when a batch left as well as which ids it held.
struct Batch {
  Duration at;
  std::vector<std::string> ids;
};

// Stands in for the delivery call. The batch is logged before the throw, so a failed call still
// counts in the log. Because co_return makes this a coroutine, the exception is kept in the task
// and surfaces where the task is awaited, not out of the callback itself.
QCoro::Task<void> recordBatch(VirtualScheduler* sched, std::vector<Batch>* log, std::vector<std::string> ids,
                              bool fail) {
  log->push_back({sched->now(), std::move(ids)});
  if (fail) throw std::runtime_error("confirmDelivery failed");
  co_return;
}

// The callbacks handed to acks capture this and read the other members, so acks is declared last:
// it is built after them and destroyed before them. Keep that order when adding members.
class DeliveryAckTest : public ::testing::Test {
 protected:
  VirtualScheduler sched;
  std::vector<Batch> batches;
  std::vector<std::string> reports;
  bool active = true;
  // Read when a batch is sent, not when an id is noted, so a test can flip it between batches.
  bool failCalls = false;
  DeliveryAckSender acks{
      [this](std::vector<std::string> ids) { return recordBatch(&sched, &batches, std::move(ids), failCalls); },
      [this](std::exception_ptr e) {
        // An exception_ptr can't be inspected directly; rethrowing it is the way to reach what().
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& x) {
          reports.emplace_back(x.what());
        }
      },
      sched, [this] { return active; }};

  // Half-open range: ids(0, 3) gives $e0, $e1 and $e2.
  static std::vector<std::string> ids(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) out.push_back("$e" + std::to_string(i));
    return out;
  }
};

TEST_F(DeliveryAckTest, BatchLeaves150msAfterItsFirstIdInArrivalOrder) {
  acks.noteDelivered("$c");
  sched.advance(40ms);
  acks.noteDelivered("$a");
  // The repeat neither adds a second entry nor moves $c from the front of the batch.
  acks.noteDelivered("$c");  // already pending
  sched.advance(60ms);
  acks.noteDelivered("$b");
  // The clock now stands at 40 + 60 + 49 = 149 ms. The wait counts from $c at 0 ms; if each new id
  // restarted it, $b at 100 ms would push the batch out to 250 ms.
  sched.advance(49ms);
  EXPECT_TRUE(batches.empty());
  sched.advance(1ms);
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].at, 150ms);
  EXPECT_EQ(batches[0].ids, (std::vector<std::string>{"$c", "$a", "$b"}));
  sched.advance(1s);
  EXPECT_EQ(batches.size(), 1u);
}

TEST_F(DeliveryAckTest, TwoHundredthIdSendsAtOnceAndTheNextStartsANewBatch) {
  // Stops one short of the limit, so the next id alone triggers the send. No time is advanced,
  // hence the 0 ms stamp below.
  for (const auto& id : ids(0, 199)) acks.noteDelivered(id);
  EXPECT_TRUE(batches.empty());
  acks.noteDelivered("$e199");
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].at, 0ms);
  EXPECT_EQ(batches[0].ids, ids(0, 200));
  EXPECT_EQ(acks.pendingCount(), 0u);

  // The timer started by the first batch would have fired at 150 ms. Were it still running, it
  // would send $next only 50 ms after it was noted; a fresh timer sends it at 100 + 150 = 250 ms.
  sched.advance(100ms);
  acks.noteDelivered("$next");
  sched.advance(149ms);
  EXPECT_EQ(batches.size(), 1u) << "the first batch's timer is gone";
  sched.advance(1ms);
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[1].at, 250ms);
  EXPECT_EQ(batches[1].ids, std::vector<std::string>{"$next"});
}

TEST_F(DeliveryAckTest, IdsNotedWhileInactiveOrEmptyAreNeverSent) {
  active = false;
  acks.noteDelivered("$unseen");
  // Activity is judged when the id is noted: becoming active again does not bring $unseen back.
  active = true;
  acks.noteDelivered("");
  sched.advance(1s);
  EXPECT_TRUE(batches.empty());
  // A normal id still goes out, and it travels alone, so neither skipped id was left in the queue.
  acks.noteDelivered("$seen");
  sched.advance(150ms);
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].ids, std::vector<std::string>{"$seen"});
}

TEST_F(DeliveryAckTest, FailedBatchIsReportedAndDroppedWithoutStoppingLaterOnes) {
  failCalls = true;
  acks.noteDelivered("$a");
  sched.advance(150ms);
  failCalls = false;
  acks.noteDelivered("$b");
  sched.advance(150ms);
  // Two entries because the failing call was logged too. The second holds just $b, which shows
  // that $a was not queued again after its failure.
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[1].ids, std::vector<std::string>{"$b"});
  EXPECT_EQ(reports, std::vector<std::string>{"confirmDelivery failed"});
}

TEST_F(DeliveryAckTest, DisposeDropsPendingIds) {
  acks.noteDelivered("$a");
  acks.dispose();
  // Noting an id after dispose must be harmless: it starts no timer and sends nothing.
  acks.noteDelivered("$b");
  sched.advance(1s);
  EXPECT_TRUE(batches.empty());
  EXPECT_EQ(sched.pendingCount(), 0u);
}

TEST(AppVisibilityTest, ActiveOnlyWhenResumedAndNotHidden) {
  struct Case {
    std::optional<AppLifecycleState> state;
    bool hidden;
    bool active;
  };
  // With no lifecycle state set yet, the app counts as active unless it is hidden. Each row gets a
  // fresh AppVisibility, so no state carries over between rows.
  for (const Case& c : {Case{std::nullopt, false, true}, Case{std::nullopt, true, false},
                        Case{AppLifecycleState::resumed, false, true}, Case{AppLifecycleState::resumed, true, false},
                        Case{AppLifecycleState::inactive, false, false}, Case{AppLifecycleState::hidden, false, false},
                        Case{AppLifecycleState::paused, false, false}, Case{AppLifecycleState::detached, false, false}}) {
    AppVisibility v;
    v.setLifecycleState(c.state);
    v.setHidden(c.hidden);
    EXPECT_EQ(v.isActive(), c.active) << (c.state ? appLifecycleStateName(*c.state) : "none") << " hidden " << c.hidden;
  }
}

TEST(ActiveRoomTest, ReleaseClearsOnlyItsOwnRoomAndRepeatedClaimsNotifyNobody) {
  ActiveRoom room;
  std::vector<std::optional<std::int64_t>> seen;
  auto sub = room.observe([&](const std::optional<std::int64_t>& v) { seen.push_back(v); });
  EXPECT_EQ(room.current(), std::nullopt);
  room.claim(5);
  room.claim(5);
  room.claim(9);
  room.release(5);  // a screen closing after another one claimed its room
  EXPECT_EQ(room.current(), 9);
  room.release(9);
  EXPECT_EQ(room.current(), std::nullopt);
  // The list starts at 5, so observing does not replay the initial empty value. The second claim
  // of 5 and the late release of 5 add nothing, as neither changes the current room.
  EXPECT_EQ(seen, (std::vector<std::optional<std::int64_t>>{5, 9, std::nullopt}));
}

TEST(QtAppLifecycleTest, MapsQtStatesAndFollowsChanges) {
  EXPECT_EQ(QtAppLifecycle::fromQt(Qt::ApplicationActive), AppLifecycleState::resumed);
  EXPECT_EQ(QtAppLifecycle::fromQt(Qt::ApplicationInactive), AppLifecycleState::inactive);
  EXPECT_EQ(QtAppLifecycle::fromQt(Qt::ApplicationHidden), AppLifecycleState::hidden);
  EXPECT_EQ(QtAppLifecycle::fromQt(Qt::ApplicationSuspended), AppLifecycleState::paused);

  AppVisibility visibility;
  std::vector<AppLifecycleState> seen;
  {
    // The inner block ends the binding's life before the final checks, while visibility and seen
    // outlive it. On construction it already copies Qt's current state into visibility.
    QtAppLifecycle lifecycle(visibility);
    ASSERT_NE(qobject_cast<QGuiApplication*>(QCoreApplication::instance()), nullptr);
    EXPECT_EQ(visibility.lifecycleState(), QtAppLifecycle::fromQt(QGuiApplication::applicationState()));
    auto sub = lifecycle.observe([&](const AppLifecycleState& s) { seen.push_back(s); });
    // States are fed in directly, so the test needs no real window changes. Whether this first
    // call notifies depends on the state Qt started in, which is why seen is checked by its last
    // entry and by counts, not as a whole list.
    lifecycle.handleApplicationState(Qt::ApplicationActive);
    lifecycle.handleApplicationState(Qt::ApplicationInactive);
    EXPECT_FALSE(visibility.isActive());
    // A repeated state must not notify again; the count of one inactive entry below rests on this.
    lifecycle.handleApplicationState(Qt::ApplicationInactive);
    lifecycle.handleApplicationState(Qt::ApplicationSuspended);
    lifecycle.handleApplicationState(Qt::ApplicationActive);
    EXPECT_TRUE(visibility.isActive());
    visibility.setHidden(true);  // hidden to the tray while Qt still says active
    EXPECT_FALSE(visibility.isActive());
    visibility.setHidden(false);
  }
  EXPECT_EQ(seen.back(), AppLifecycleState::resumed);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), AppLifecycleState::inactive), 1);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), AppLifecycleState::paused), 1);
  // Destroying the binding resets the state to none, so visibility does not stay stuck on the last
  // value Qt gave.
  EXPECT_EQ(visibility.lifecycleState(), std::nullopt) << "no binding any more";
}

}  // namespace
}  // namespace kiv::messenger
