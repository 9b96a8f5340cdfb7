// The async toolkit, on virtual time.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "async/async.h"
#include "async/testing.h"

namespace kiv::async {
namespace {

using testing::capture;

// Checks that one advance fires timers in order of due time, with the clock showing each timer's
// own due time and not the end of the advance, and that both ways of cancelling keep a timer from
// firing.
TEST(VirtualScheduler, FiresDueTimersInOrderAtTheirDueTime) {
  VirtualScheduler s;
  std::vector<std::string> log;
  auto note = [&](const char* what) {
    // Records the virtual time seen inside the callback, which gives entries such as "b@100".
    log.push_back(std::string(what) + "@" + std::to_string(s.now().count()));
  };
  auto a = s.callAfter(300ms, [&] { note("a"); });
  auto b = s.callAfter(100ms, [&] {
    note("b");
    // Set while firing and due within the same advance: fires in this advance too.
    s.callAfter(50ms, [&] { note("b+50"); }).release();
  });
  auto c = s.callAfter(100ms, [&] { note("c"); });  // same due time as b: after b
  auto dropped = s.callAfter(200ms, [&] { note("dropped"); });
  {
    auto scoped = s.callAfter(120ms, [&] { note("scoped"); });  // destroyed handle cancels
  }
  dropped.cancel();
  // One millisecond short of a's due time: everything due earlier has fired, while a is still
  // pending.
  s.advance(299ms);
  EXPECT_EQ(log, (std::vector<std::string>{"b@100", "c@100", "b+50@150"}));
  EXPECT_TRUE(a.isPending());
  s.advance(1ms);
  EXPECT_EQ(log.back(), "a@300");
  EXPECT_FALSE(a.isPending());
  EXPECT_EQ(s.now(), 300ms);
  // The virtual wall clock starts at 1,700,000,000,000 ms and moves with the advances, 299 + 1 =
  // 300 ms here.
  EXPECT_EQ(s.systemMillis(), 1'700'000'000'300);
  // Cancelled timers must not linger in the count either.
  EXPECT_EQ(s.pendingCount(), 0u);
}

// A timer may stop itself while its callback runs. The 200 s would have room for ten ticks of 20
// s, so a count of 3 shows that the stop took effect at once.
TEST(VirtualScheduler, PeriodicTimerStopsFromItsOwnCallback) {
  VirtualScheduler s;
  int ticks = 0;
  Timer t(s, [&] {
    if (++ticks == 3) t.stop();
  });
  t.startPeriodic(20s);
  s.advance(200s);
  EXPECT_EQ(ticks, 3);
  EXPECT_FALSE(t.isActive());
  t.start(5s);  // restartable as a one-shot
  s.advance(5s);
  // The callback is kept across stop and start. The count goes to 4, which no longer equals 3, so
  // stop is not called this time.
  EXPECT_EQ(ticks, 4);
}

// Uses the real clock, so the test waits on a condition instead of a fixed time. The cancelled
// timer is due first: had it fired, 0 would be in the list.
TEST(RealScheduler, FiresFromTheEventLoopAndCancels) {
  Scheduler& s = Scheduler::real();
  std::vector<int> fired;
  auto cancelled = s.callAfter(1ms, [&] { fired.push_back(0); });
  auto kept = s.callAfter(2ms, [&] { fired.push_back(1); });
  cancelled.cancel();
  EXPECT_TRUE(kept.isPending());
  ASSERT_TRUE(testing::runUntil([&] { return !fired.empty(); }));
  EXPECT_EQ(fired, std::vector<int>{1});
  EXPECT_FALSE(kept.isPending());
  // Only a lower bound, enough to show that real time is given in milliseconds since the epoch.
  EXPECT_GT(s.systemMillis(), 1'600'000'000'000);
}

// The scheduler is held by reference across the suspension, so it has to outlive the task.
QCoro::Task<int> sleepThen(Scheduler& s, Duration d, int value) {
  co_await delay(s, d);
  co_return value;
}

// The boundary is exact: still waiting at 7999 ms, done at 8000 ms, without any turn of a real
// event loop.
TEST(Delay, ResumesOnlyWhenVirtualTimeReachesIt) {
  VirtualScheduler s;
  auto out = capture(sleepThen(s, 8s, 42));
  s.advance(7999ms);
  EXPECT_FALSE(out->done);
  s.advance(1ms);
  ASSERT_TRUE(out->done);
  EXPECT_EQ(*out->value, 42);
}

// Sets the flag after the delay, which lets a test see that the work ended even when nobody
// received its value. The shared pointer keeps the flag alive for as long as the coroutine needs
// it.
QCoro::Task<int> completeAfter(Scheduler& s, Duration d, int value,
                               std::shared_ptr<bool> finished) {
  co_await delay(s, d);
  *finished = true;
  co_return value;
}

// The co_await makes this a coroutine, so the error is stored in the task and reaches whoever
// awaits it, not the caller that starts it.
QCoro::Task<int> failAfter(Scheduler& s, Duration d) {
  co_await delay(s, d);
  throw StateError("boom");
}

// Each case races work against a limit of 8 s and turns the outcome into one string. 8001 ms is
// the shortest overrun at this precision; the failing case shows that the work's own error passes
// through unchanged.
TEST(WithTimeout, GivesTheResultOrFailsAtTheLimitWithoutCancellingTheWork) {
  struct Case {
    Duration workTakes;
    bool fails;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {7s, false, "value 1"},
      {8001ms, false, "timeout after 8000 ms"},
      {1s, true, "error boom"},
  };
  for (const auto& c : cases) {
    VirtualScheduler s;
    auto finished = std::make_shared<bool>(false);
    auto work = c.fails ? failAfter(s, c.workTakes) : completeAfter(s, c.workTakes, 1, finished);
    auto out = capture(withTimeout(s, 8s, std::move(work)));
    // Goes past both the limit and the longest work, so a late result has time to arrive and be
    // dropped.
    s.advance(20s);
    ASSERT_TRUE(out->done);
    // Stays empty if none of the known outcomes occurred, which then fails the comparison.
    std::string got;
    if (out->value) got = "value " + std::to_string(*out->value);
    if (auto t = out->errorAs<TimeoutException>())
      got = "timeout after " + std::to_string(t->after().count()) + " ms";
    if (auto e = out->errorAs<StateError>()) got = std::string("error ") + e->what();
    EXPECT_EQ(got, c.expected) << c.workTakes.count();
    // The work ran to its end even when the race was lost; its late result was dropped.
    if (!c.fails) {
      EXPECT_TRUE(*finished);
    }
  }
  // The text gives the limit as hours, minutes and seconds with six decimals.
  EXPECT_STREQ(TimeoutException(8s).what(),
               "TimeoutException after 0:00:08.000000: Future not completed");
}

// Work that tells the cancellation current at its start how to stop it, and counts its stops.
QCoro::Task<int> stoppableAfter(Scheduler& s, Duration d, std::shared_ptr<int> stops) {
  // Has to be read before the first suspension: the scope that sets it ends once the start
  // returns.
  std::shared_ptr<Cancellation> cancellation = Cancellation::current();
  std::uint64_t key = 0;
  if (cancellation) key = cancellation->onCancel([stops] { ++*stops; });
  co_await delay(s, d);
  // Work that finished in time takes its callback back, so a later cancel does not count a stop
  // for it.
  if (cancellation) cancellation->forget(key);
  co_return 1;
}

// withTimeout can only cancel work that began inside its own scope. A callable is started there
// and finds a current cancellation; a finished task argument has already begun outside and finds
// none, so its stop count stays 0 even after a timeout.
TEST(WithTimeout, CancelsTheWorkItStartedOnlyWhenTheTimeIsUp) {
  struct Case {
    const char* name;
    Duration workTakes;
    bool started;  // begun by withTimeout, or handed over as a task
    bool timesOut;
    int stops;
  };
  const std::vector<Case> cases = {
      {"started, in time", 7s, true, false, 0},
      {"started, too late", 9s, true, true, 1},
      {"handed over, too late", 9s, false, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualScheduler s;
    auto stops = std::make_shared<int>(0);
    auto race = c.started ? withTimeout(s, 8s, [&] { return stoppableAfter(s, c.workTakes, stops); })
                          : withTimeout(s, 8s, stoppableAfter(s, c.workTakes, stops));
    // The scope ends with the start: later work is not tied to this race.
    EXPECT_EQ(Cancellation::current(), nullptr);
    auto out = capture(std::move(race));
    s.advance(20s);
    ASSERT_TRUE(out->done);
    EXPECT_EQ(static_cast<bool>(out->errorAs<TimeoutException>()), c.timesOut);
    EXPECT_EQ(*stops, c.stops);
  }
  // Scopes nest; work registered after the cancel is stopped at once.
  auto outer = std::make_shared<Cancellation>();
  auto inner = std::make_shared<Cancellation>();
  {
    CancelScope a(outer);
    {
      CancelScope b(inner);
      EXPECT_EQ(Cancellation::current(), inner);
    }
    EXPECT_EQ(Cancellation::current(), outer);
  }
  // Only the callback registered after this is counted: it runs during onCancel itself, so late is
  // 1 without any event loop turn.
  outer->cancel();
  int late = 0;
  outer->onCancel([&] { ++late; });
  EXPECT_EQ(late, 1);
}

// Counts the copies made of it; moves are free.
struct Counted {
  explicit Counted(std::shared_ptr<int> copies) : copies(std::move(copies)) {}
  Counted(const Counted& other) : copies(other.copies) { ++*copies; }
  Counted(Counted&&) noexcept = default;
  Counted& operator=(const Counted& other) {
    copies = other.copies;
    ++*copies;
    return *this;
  }
  Counted& operator=(Counted&&) noexcept = default;
  std::shared_ptr<int> copies;
};

QCoro::Task<Counted> countedAfter(Scheduler& s, Duration d, std::shared_ptr<int> copies) {
  co_await delay(s, d);
  co_return Counted(std::move(copies));
}

// A copy anywhere on the way from the coroutine through the race to the captured result would
// raise the counter. This matters for values that are large or can only be moved.
TEST(WithTimeout, HandsTheWorksValueOverWithoutCopyingIt) {
  VirtualScheduler s;
  auto copies = std::make_shared<int>(0);
  auto out = capture(withTimeout(s, 8s, countedAfter(s, 1s, copies)));
  s.advance(2s);
  ASSERT_TRUE(out->done);
  ASSERT_TRUE(out->value);
  EXPECT_EQ(*copies, 0);
}

// Takes the completion by value: copies share one state, so the test can complete its own copy and
// wake this waiter.
QCoro::Task<std::string> awaitCompletion(Completion<std::string> c,
                                         std::shared_ptr<std::vector<std::string>> log,
                                         std::string who) {
  std::string v = co_await c;
  log->push_back(who + ":" + v);
  co_return v;
}

// The first outcome wins: later attempts to complete or fail return false and change nothing.
// Waiters resume in the order in which they began to wait.
TEST(Completion, ResumesEveryWaiterFromTheEventLoopOnce) {
  Completion<std::string> c;
  auto log = std::make_shared<std::vector<std::string>>();
  auto a = capture(awaitCompletion(c, log, "a"));
  auto b = capture(awaitCompletion(c, log, "b"));
  EXPECT_TRUE(c.complete("x"));
  EXPECT_FALSE(c.complete("y"));
  EXPECT_FALSE(c.fail(StateError("late")));
  // Not resumed inside complete(): the completing code finishes first.
  EXPECT_TRUE(log->empty());
  // Runs the queued resumptions, which is the earliest point at which the waiters may write to the
  // log.
  drain();
  EXPECT_EQ(*log, (std::vector<std::string>{"a:x", "b:x"}));
  // Awaiting a completed one gives the value at once.
  auto late = capture(awaitCompletion(c, log, "late"));
  EXPECT_TRUE(late->done);

  Completion<std::string> failing;
  auto f = capture(awaitCompletion(failing, log, "f"));
  failing.fail(StateError("bad"));
  drain();
  EXPECT_TRUE(f->errorAs<StateError>());
}

// Counts a start before it waits, so a test can tell a shared run from a second one while the gate
// is still closed.
QCoro::Task<int> gatedWork(Completion<int> gate, std::shared_ptr<int> starts) {
  ++*starts;
  int v = co_await gate;
  co_return v;
}

// Callers that arrive during a run get its result; the record is cleared when it ends. The second
// half replaces the record during a run and checks that the displaced starter gets an error.
TEST(SingleFlight, SharesOneRunAmongConcurrentCallers) {
  SingleFlight<int> flight("Concurrent refresh calls detected.");
  auto starts = std::make_shared<int>(0);
  Completion<int> gate;
  auto start = [gate, starts] { return gatedWork(gate, starts); };
  auto first = capture(flight.run(start));
  auto second = capture(flight.run(start));
  // The second caller joined the run, and its own start function was not called.
  EXPECT_EQ(*starts, 1);
  EXPECT_TRUE(flight.isPending());
  gate.complete(5);
  drain();
  ASSERT_TRUE(first->done && second->done);
  EXPECT_EQ(*first->value, 5);
  EXPECT_EQ(*second->value, 5);
  EXPECT_FALSE(flight.isPending());

  // The next call starts a new run.
  Completion<int> gate2;
  auto third = capture(flight.run([gate2, starts] { return gatedWork(gate2, starts); }));
  EXPECT_EQ(*starts, 2);
  // Someone dropped the record meanwhile and started another run: the first starter learns.
  flight.forget();
  auto fourth = capture(flight.run([gate2, starts] { return gatedWork(gate2, starts); }));
  // Both runs wait on gate2, so both come to an end with 6, but the record no longer belongs to
  // the third call: it gets the error, and the fourth gets the value.
  gate2.complete(6);
  drain();
  auto conflict = third->errorAs<StateError>();
  ASSERT_TRUE(conflict);
  EXPECT_STREQ(conflict->what(), "Concurrent refresh calls detected.");
  EXPECT_EQ(*fourth->value, 6);
}

// Holds the lock across a suspension; it is released when the local lock is destroyed at the end,
// after the "-" entry.
QCoro::Task<> critical(AsyncMutex& m, Scheduler& s, std::shared_ptr<std::vector<std::string>> log,
                       std::string who) {
  auto lock = co_await m.lock();
  log->push_back(who + "+");
  co_await delay(s, 1s);
  log->push_back(who + "-");
}

// If the lock were given up during the delay, the log would begin "a+", "b+". Three holders of 1 s
// each fit into the 5 s advance.
TEST(AsyncMutex, ExclusiveWhileTheHolderIsSuspended) {
  VirtualScheduler s;
  AsyncMutex m;
  auto log = std::make_shared<std::vector<std::string>>();
  auto a = capture(critical(m, s, log, "a"));
  auto b = capture(critical(m, s, log, "b"));
  auto c = capture(critical(m, s, log, "c"));
  EXPECT_EQ(m.waiterCount(), 2u);
  s.advance(5s);
  EXPECT_TRUE(a->done && b->done && c->done);
  EXPECT_EQ(*log, (std::vector<std::string>{"a+", "a-", "b+", "b-", "c+", "c-"}));
  EXPECT_FALSE(m.isLocked());
}

// Moves the lock out of the coroutine, so it stays held after the coroutine ends and the test
// decides when to release it.
QCoro::Task<> takeLock(AsyncMutex& m, std::shared_ptr<AsyncMutex::Lock> slot,
                       std::shared_ptr<std::vector<std::string>> log, std::string who) {
  auto lock = co_await m.lock();
  log->push_back(who);
  *slot = std::move(lock);
}

// Unlocking passes ownership straight to the first waiter and only its resumption is left to the
// event loop. A newcomer in between cannot overtake it.
TEST(AsyncMutex, HandsOverInOrderWithoutBarging) {
  AsyncMutex m;
  auto log = std::make_shared<std::vector<std::string>>();
  auto slotA = std::make_shared<AsyncMutex::Lock>();
  auto slotB = std::make_shared<AsyncMutex::Lock>();
  auto slotC = std::make_shared<AsyncMutex::Lock>();
  capture(takeLock(m, slotA, log, "a"));
  capture(takeLock(m, slotB, log, "b"));
  slotA->unlock();
  // b owns the lock now although it has not run yet: c has to queue behind it.
  capture(takeLock(m, slotC, log, "c"));
  // Neither b, which already owns the lock, nor c has run before the event loop turns.
  EXPECT_EQ(*log, (std::vector<std::string>{"a"}));
  drain();
  EXPECT_EQ(*log, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(slotB->ownsLock());
  slotB->unlock();
  drain();
  EXPECT_EQ(*log, (std::vector<std::string>{"a", "b", "c"}));
  slotC->unlock();
  EXPECT_FALSE(m.isLocked());
}

TEST(Broadcast, DeliversInSubscriptionOrderAndStopsCancelledListeners) {
  Broadcast<int> bus;
  std::vector<std::string> log;
  // Declared before the first listener because that listener's callback refers to it; it is filled
  // in afterwards.
  Subscription second;
  auto first = bus.listen([&](const int& v) {
    log.push_back("1:" + std::to_string(v));
    if (v == 2) second.cancel();  // cancelled in the middle of a publish: not called for it
  });
  second = bus.listen([&](const int& v) { log.push_back("2:" + std::to_string(v)); });
  bus.publish(1);
  bus.publish(2);
  bus.publish(3);
  // Value 2 reaches only the first listener, which cancels the second before its turn. Value 3
  // then finds one listener left.
  EXPECT_EQ(log, (std::vector<std::string>{"1:1", "2:1", "1:2", "1:3"}));
  bus.close();
  bus.publish(4);
  // Publishing after close is ignored, and a listener added then gets an inactive subscription.
  EXPECT_EQ(log.size(), 4u);
  EXPECT_FALSE(bus.listen([](const int&) {}).isActive());
}

// Reads until next() gives no value. The try block stands inside the loop, so an error event is
// logged and reading goes on.
QCoro::Task<> consume(Stream<int> stream, std::shared_ptr<std::vector<std::string>> log) {
  while (true) {
    try {
      std::optional<int> v = co_await stream.next();
      if (!v) {
        log->push_back("end");
        co_return;
      }
      log->push_back(std::to_string(*v));
    } catch (const StateError& e) {
      log->push_back(std::string("error ") + e.what());
    }
  }
}

// Values, errors and the end arrive in the order they were added, including what was added before
// the stream had a reader. An error does not end the stream.
TEST(SingleSubscriptionStream, BuffersUntilListenedAndEndsAfterClose) {
  StreamController<int> controller;
  int listens = 0, cancels = 0;
  controller.setOnListen([&] { ++listens; });
  controller.setOnCancel([&] { ++cancels; });
  controller.add(1);  // before anyone listens: buffered
  auto log = std::make_shared<std::vector<std::string>>();
  auto done = capture(consume(controller.stream(), log));
  EXPECT_EQ(listens, 1);
  controller.add(2);
  controller.addError(StateError("bad frame"));
  controller.add(3);
  controller.close();
  controller.add(4);  // after close: dropped
  drain();
  EXPECT_TRUE(done->done);
  EXPECT_EQ(*log, (std::vector<std::string>{"1", "2", "error bad frame", "3", "end"}));
  EXPECT_EQ(cancels, 0);  // the end was reached: nothing to cancel
  // The stream can be taken only once, and asking again fails even after it has ended.
  EXPECT_THROW(controller.stream(), StateError);
}

// A second cancel, and the stream's destruction at the end of the block, must not notify the
// producer again.
TEST(SingleSubscriptionStream, CancelTellsTheProducerOnce) {
  StreamController<int> controller;
  int cancels = 0;
  controller.setOnCancel([&] { ++cancels; });
  {
    Stream<int> stream = controller.stream();
    stream.cancel();
    stream.cancel();
  }
  EXPECT_EQ(cancels, 1);
  EXPECT_TRUE(controller.isCancelled());
  controller.add(1);  // dropped, no failure
}

TEST(Lifetime, WatchersSeeTheOwnerGo) {
  // The lambda returns a watcher taken after the end from an owner that is destroyed on return:
  // the watcher must still be readable and say false.
  Alive alive = [] {
    Lifetime l;
    Alive a = l.watch();
    EXPECT_TRUE(a);
    l.end();
    EXPECT_FALSE(a);
    return l.watch();
  }();
  EXPECT_FALSE(alive);
}

}  // namespace
}  // namespace kiv::async
