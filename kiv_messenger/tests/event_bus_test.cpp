// The event bus on virtual time against a scripted stream opener.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "async/async.h"
#include "async/testing.h"
#include "client/endpoints/endpoint_messenger.h"
#include "client/rpc_errors.h"
#include "errors/error_reporter.h"
#include "events/messenger_event_bus.h"
#include "protocol/errors/invalid_token_exception.h"
#include "protocol/errors/messenger_not_authenticated_exception.h"

namespace kiv::messenger {
namespace {

using async::Duration;
using async::StreamController;
using async::VirtualScheduler;
using proto::MessengerEvent;
using proto::MessengerEventType;
using State = MessengerConnectionState;
using namespace std::chrono_literals;

// Exercises the event bus through its public calls, on a clock the test moves by hand, so outages
// of many minutes need no real waiting. The fixture gives the bus a fake stream opener and
// callbacks that write into member records. A test feeds the newest fake stream, flushes or
// advances the scheduler, then compares the records and the times at which streams were opened.
// Flushing matters: the bus finishes part of its work, such as stopping a stream, in queued steps,
// so a check made too early sees the state in between.
MessengerEvent event(MessengerEventType type, std::string messageId = {}) {
  MessengerEvent e{.eventType = type, .serverTimestamp = proto::Timestamp::fromMillisUtc(1'700'000'000'000)};
  // An empty id leaves `message` unset. Such events have nothing to build a duplicate key from, so
  // two of them in a row are both delivered.
  if (!messageId.empty()) {
    e.message = proto::MessengerMessage{.matrixEventId = std::move(messageId), .roomId = 7};
  }
  return e;
}

MessengerEvent heartbeat() {
  return event(MessengerEventType::heartbeat);
}

// The user event stream as the server side of a test sees it: every open makes a new stream
// that the test feeds; `script` runs on each new stream (fail it at once, for example).
struct FakeEventSource {
  // Not owned, and dereferenced by open(); it has to be set before the first listener arrives.
  VirtualScheduler* sched = nullptr;
  // Shared ownership keeps earlier controllers inspectable after the bus has moved on, so a test
  // can still ask whether streams[0] was cancelled.
  std::vector<std::shared_ptr<StreamController<MessengerEvent>>> streams;
  // One entry per attempt, including attempts that throw, so this can be longer than `streams`.
  std::vector<Duration> openedAt;
  std::function<void(StreamController<MessengerEvent>&)> script;
  std::exception_ptr throwOnOpen;

  // The script runs before the stream is handed back, so an error or close it adds is already in
  // the controller when the bus starts to listen. The tests with failing scripts rely on the
  // controller keeping it for that listener.
  async::Stream<MessengerEvent> open() {
    openedAt.push_back(sched->now());
    if (throwOnOpen) std::rethrow_exception(throwOnOpen);
    auto controller = std::make_shared<StreamController<MessengerEvent>>();
    streams.push_back(controller);
    auto stream = controller->stream();
    if (script) script(*controller);
    return stream;
  }
  std::size_t opens() const { return openedAt.size(); }
  // Needs at least one open that did not throw; on an empty `streams`, back() is undefined.
  StreamController<MessengerEvent>& current() { return *streams.back(); }
};

// The call is logged before the failure is raised, so a failing presence call still counts as
// made. The exception stays in the task and surfaces where the task is awaited, not at the call.
QCoro::Task<void> recordPresence(std::vector<bool>* log, bool foreground, std::exception_ptr failure) {
  log->push_back(foreground);
  if (failure) std::rethrow_exception(failure);
  co_return;
}

// `ids` is taken by value so that the coroutine frame owns the strings; `log` is a plain pointer
// and must outlive the task.
QCoro::Task<void> recordConfirm(std::vector<std::vector<std::string>>* log, std::vector<std::string> ids) {
  log->push_back(std::move(ids));
  co_return;
}

class EventBusTest : public ::testing::Test {
 protected:
  EventBusTest() {
    // Has to come before the bus can call open(), which reads this clock.
    server.sched = &sched;
    makeBus();
  }
  ~EventBusTest() override {
    // A bus destroyed with a stream open leaves the reader's wake-up on the event loop.
    bus.reset();
    // Runs that leftover wake-up here, while the scheduler and the records are still alive; the
    // members are destroyed only after this body ends.
    async::drain();
  }

  void makeBus() {
    EventBusOptions options;
    options.scheduler = &sched;
    // Called whenever the bus wants a random number, so the jitter comes from the fixture's seeded
    // generator.
    options.random = [this] { return uniform ? *uniform : dist(rng); };
    // The state is read at the time of each call, so a test changes what the platform reports by
    // assigning the member, without rebuilding the bus.
    options.platformLifecycleState = [this] { return platformState; };
    options.isAppActive = [this] { return appActive; };
    bus = MessengerEventBus::attachWithFactory(
        [this](std::vector<std::string> ids) { return recordConfirm(&confirmed, std::move(ids)); },
        [this](std::exception_ptr e) {
          // Stamped before the error is passed on, so reportedAt[0] is the virtual time of the
          // first report and can be compared with the outage limits.
          reportedAt.push_back(sched.now());
          reportEventBusError(reporter, std::move(e));
        },
        [this](std::exception_ptr e) { authErrors.push_back(std::move(e)); }, sessionStates,
        [this](std::optional<std::int64_t>, bool foreground) {
          return recordPresence(&presence, foreground, presenceFailure);
        },
        [this] { return server.open(); }, options);
    // The current state is not replayed on subscribing: tests whose stream never fails expect
    // `states` to stay empty.
    stateSub = bus->connectionStateStream().listen([this](const State& s) { states.push_back(s); });
  }

  // Flushes so that the stream is open when this returns and current() can be used. Loops cancel
  // `listener` before calling it again, which makes the next call a first listener that opens a
  // new stream.
  void listen() {
    listener = bus->events().listen([this](const MessengerEvent& e) { received.push_back(e); });
    sched.flush();
  }
  void push(const MessengerEvent& e) {
    server.current().add(e);
    sched.flush();
  }
  // Fails the current stream and lets the bus react.
  void fail(std::exception_ptr error) {
    server.current().addError(std::move(error));
    sched.flush();
  }
  // Runs timers until the bus opens another stream; the delay it took.
  Duration untilNextOpen() {
    const std::size_t n = server.opens();
    const Duration from = sched.now();
    while (server.opens() == n) {
      if (!sched.runNext()) {
        ADD_FAILURE() << "no further open";
        return Duration{-1};
      }
    }
    return sched.now() - from;
  }
  std::vector<std::string> receivedIds() const {
    std::vector<std::string> ids;
    for (const auto& e : received) ids.push_back(e.message ? e.message->matrixEventId : std::string("-"));
    return ids;
  }

  // Declared ahead of the bus because its callbacks use the scheduler and write into the records
  // below; members are destroyed in reverse order.
  VirtualScheduler sched;
  // The fixed seed repeats the same jitter on every run of a build, so the range checks cannot
  // pass once and fail the next time.
  std::mt19937_64 rng{20240601};
  std::uniform_real_distribution<double> dist{0.0, 1.0};
  std::optional<double> uniform;
  // Empty means the platform state is unknown, which the bus treats differently from resumed.
  std::optional<AppLifecycleState> platformState;
  bool appActive = true;
  std::exception_ptr presenceFailure;
  async::Broadcast<MessengerSessionState> sessionStates;
  FakeEventSource server;
  RecordingErrorReporter reporter;
  std::vector<Duration> reportedAt;
  std::vector<std::exception_ptr> authErrors;
  std::vector<bool> presence;
  std::vector<std::vector<std::string>> confirmed;
  std::vector<State> states;
  std::vector<MessengerEvent> received;
  std::unique_ptr<MessengerEventBus> bus;
  async::Subscription stateSub;
  async::Subscription listener;
};

// A plain runtime_error is none of the authentication types, so the bus handles it as a lost
// connection and backs off.
std::exception_ptr socketError(std::string text = "Method stream WebSocket connection closed") {
  return std::make_exception_ptr(std::runtime_error(std::move(text)));
}

// ---- opening and the listeners

TEST_F(EventBusTest, FirstListenerOpensAndLastListenerClosesTheServerStream) {
  // Building the bus opens nothing; the first listener does.
  EXPECT_EQ(server.opens(), 0u);
  EXPECT_FALSE(bus->hasListeners());
  listen();
  ASSERT_EQ(server.opens(), 1u);
  auto second = bus->events().listen([](const MessengerEvent&) {});
  EXPECT_EQ(server.opens(), 1u) << "one server stream for all listeners";

  second.cancel();
  EXPECT_FALSE(server.current().isCancelled());
  listener.cancel();
  sched.flush();
  EXPECT_TRUE(server.current().isCancelled());
  EXPECT_FALSE(bus->hasSubscription());

  listen();
  EXPECT_EQ(server.opens(), 2u);
  EXPECT_FALSE(server.current().isCancelled());
}

TEST_F(EventBusTest, AttachOpensUserEventStreamWithCapabilitiesAndAllEventTypes) {
  std::vector<proto::Json> calls;
  // attach() only needs the endpoint for presence and acknowledgements; the stream call is a seam.
  struct NoCalls : rpc::EndpointCaller {
    QCoro::Task<proto::Json> callEndpoint(std::string, std::string, proto::Json, bool) override {
      throw std::logic_error("unexpected call");
    }
  } caller;
  rpc::EndpointMessenger messenger(caller);
  EventBusOptions options;
  options.scheduler = &sched;
  auto attached = MessengerEventBus::attach(
      messenger,
      [&calls](proto::Json args) {
        calls.push_back(std::move(args));
        return async::Stream<MessengerEvent>();
      },
      {}, {}, sessionStates, options);
  auto sub = attached->events().listen([](const MessengerEvent&) {});
  sched.flush();
  // At least one rather than exactly one: the seam returns a default-constructed stream, and this
  // test does not fix how the bus reacts to it. Only the arguments of the first call matter.
  ASSERT_GE(calls.size(), 1u);
  const proto::Json& args = calls.front();
  EXPECT_EQ(args.begin().key(), "capabilities");
  EXPECT_EQ(args["capabilities"], proto::Json::parse(R"(["call-negotiate", "presence", "pinned-messages",
      "conference", "task-badge", "delivery-ack"])"));
  ASSERT_EQ(args["knownEventTypes"].size(), 32u);
  // The first, the twentieth and the last name, together with the size, pin the order of the list
  // without repeating all 32 entries.
  EXPECT_EQ(args["knownEventTypes"].front(), "messageCreated");
  EXPECT_EQ(args["knownEventTypes"][19], "callCandidates");
  EXPECT_EQ(args["knownEventTypes"].back(), "heartbeat");
  sub.cancel();
  auto done = async::testing::capture(attached->dispose());
  sched.flush();
  EXPECT_TRUE(done->done);
}

TEST_F(EventBusTest, ListenerFailureDoesNotKeepOthersFromTheEvent) {
  // Registered ahead of the recording listener, so that its exception has the chance to cut off a
  // later one.
  auto throwing = bus->events().listen([](const MessengerEvent&) { throw std::runtime_error("listener bug"); });
  listen();
  push(event(MessengerEventType::roomUpdated));
  EXPECT_EQ(received.size(), 1u);
  ASSERT_EQ(reporter.entries.size(), 1u);
  EXPECT_EQ(reporter.entries[0].text, "listener bug");
  push(event(MessengerEventType::roomClosed));
  EXPECT_EQ(received.size(), 2u) << "the stream keeps running";
}

// ---- back-off and the connection states

TEST(EventBusBackoff, JitterScalesTheTableAndRoundsToMilliseconds) {
  struct Case {
    int attempts;
    double uniform;
    long long ms;
  };
  for (const Case& c : {Case{1, 0.0, 400}, Case{1, 0.5, 500}, Case{1, 0.123, 425}, Case{2, 0.999999, 1200},
                        Case{3, 0.25, 1800}, Case{4, 0.0, 3200}, Case{5, 0.0, 6400}, Case{6, 0.0, 12800},
                        Case{7, 0.0, 24000}, Case{8, 0.999999, 36000}, Case{50, 0.5, 30000}, Case{0, 0.5, 500}}) {
    EXPECT_EQ(MessengerEventBus::backoffFor(c.attempts, c.uniform).count(), c.ms)
        << "attempts " << c.attempts << " uniform " << c.uniform;
  }
}

TEST_F(EventBusTest, ConsecutiveFailuresBackOffWithinRangesAndMoveThroughTheStates) {
  server.script = [](StreamController<MessengerEvent>& s) { s.addError(socketError()); };
  listen();
  // Each pair is the base delay times 0.8 and times 1.2; from the seventh failure on, the base
  // stays at 30 s.
  const std::vector<std::pair<long long, long long>> ranges{
      {400, 600}, {800, 1200}, {1600, 2400}, {3200, 4800}, {6400, 9600}, {12800, 19200}, {24000, 36000},
      {24000, 36000}, {24000, 36000}};
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    // Two failures in a row still count as reconnecting; the third makes the state disconnected.
    EXPECT_EQ(bus->connectionState(), i < 2 ? State::reconnecting : State::disconnected) << "after failure " << i + 1;
    const Duration d = untilNextOpen();
    EXPECT_GE(d.count(), ranges[i].first) << "attempt " << i + 1;
    EXPECT_LE(d.count(), ranges[i].second) << "attempt " << i + 1;
  }
  EXPECT_EQ(states, (std::vector<State>{State::reconnecting, State::disconnected})) << "changes only";
}

struct RestoreCase {
  const char* name;
  bool byEvent;  // an event arrives; otherwise the new stream just stays up for 2 s
};

// GoogleTest finds this by overload and prints the name in failure messages instead of the bytes
// of the struct.
void PrintTo(const RestoreCase& c, std::ostream* os) { *os << c.name; }

class EventBusRestore : public EventBusTest, public ::testing::WithParamInterface<RestoreCase> {};

TEST_P(EventBusRestore, RestoredStreamMakesTheNextFailureTheFirstOfANewOutage) {
  // The first listen and the next three opens all fail, giving four failures. The script is then
  // removed while the fourth wait is still running, so the fifth stream stays up.
  server.script = [](StreamController<MessengerEvent>& s) { s.addError(socketError()); };
  listen();
  untilNextOpen();
  untilNextOpen();
  untilNextOpen();
  ASSERT_EQ(bus->connectionState(), State::disconnected);
  server.script = nullptr;
  untilNextOpen();  // this one stays up
  if (GetParam().byEvent) {
    push(heartbeat());
  } else {
    // Stopping 1 ms short pins the confirmation to exactly 2 s after the open, not merely to some
    // time before it.
    sched.advance(1999ms);
    EXPECT_EQ(bus->connectionState(), State::disconnected);
    sched.advance(1ms);
  }
  EXPECT_EQ(bus->connectionState(), State::healthy);
  EXPECT_TRUE(received.empty()) << "heartbeats are not delivered";

  fail(socketError());
  EXPECT_EQ(bus->connectionState(), State::reconnecting);
  // The range of attempt 1 proves the count was reset: had it gone on, this fifth failure would
  // wait at least 6400 ms.
  const Duration d = untilNextOpen();
  EXPECT_GE(d.count(), 400);
  EXPECT_LE(d.count(), 600);
}

// The name becomes part of the test's name, so it must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Ways, EventBusRestore,
                         ::testing::Values(RestoreCase{"event", true}, RestoreCase{"confirmation", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EventBusTest, OpenerThatThrowsCountsAsAFailure) {
  // The attempt is counted but leaves no controller, so current() is not usable until the retry
  // below succeeds.
  server.throwOnOpen = socketError("no route");
  listen();
  EXPECT_EQ(bus->connectionState(), State::reconnecting);
  server.throwOnOpen = nullptr;
  untilNextOpen();
  sched.advance(2s);
  EXPECT_EQ(bus->connectionState(), State::healthy);
}

// ---- the outage report

TEST_F(EventBusTest, LongOutageIsReportedOnceWithDescribedTextTagsAndNoSecret) {
  // Holds what the report must change: a bearer token that may not appear, and a socket address
  // written as https with port 0 and a trailing '#', which must come out as wss without either.
  const std::string cause =
      "Method stream WebSocket listen error: Bad request message: "
      R"({"type":"omsc","data":{"en":"messenger","m":"userEventStream","auth":"Bearer s3cr3t-t0ken"}})"
      ", closing connection (https://chat.example.test:0/v1/websocket#)";
  server.script = [cause](StreamController<MessengerEvent>& s) { s.addError(socketError(cause)); };
  listen();
  // The script fails the first stream as it opens and the clock has not moved, so this is the
  // start of the outage.
  const Duration firstFailure = sched.now();
  sched.advance(10min);

  ASSERT_EQ(reporter.entries.size(), 1u);
  const auto& entry = reporter.entries[0];
  EXPECT_THAT(entry.text, ::testing::StartsWith("Связь со стримом не восстановилась: Method stream WebSocket listen error"));
  EXPECT_THAT(entry.text, ::testing::HasSubstr("(wss://chat.example.test/v1/websocket)"));
  EXPECT_THAT(entry.text, ::testing::Not(::testing::HasSubstr("s3cr3t")));
  EXPECT_EQ(entry.tags.at("source"), "event_bus");
  // The first failure with an error after 120 s triggers it.
  EXPECT_GE(reportedAt[0] - firstFailure, 120s);
  // Failures are at most 36 s apart (30 s * 1.2), so the first one past 120 s comes no later than
  // 156 s; the extra second is slack.
  EXPECT_LT(reportedAt[0] - firstFailure, 120s + 37s);
  EXPECT_EQ(entry.tags.at("outage.seconds"),
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(reportedAt[0] - firstFailure).count()));
  // Opens happen at the failures; the report counts the failure that triggered it.
  std::size_t failuresByReport = 0;
  // The comparison includes the open at the very instant of the report, because that stream's
  // failure triggered it.
  for (Duration t : server.openedAt) failuresByReport += t <= reportedAt[0] ? 1 : 0;
  EXPECT_EQ(entry.tags.at("outage.attempts"), std::to_string(failuresByReport));
}

TEST_F(EventBusTest, StreamThatOnlyEndsIsNeverReported) {
  server.script = [](StreamController<MessengerEvent>& s) { s.close(); };
  listen();
  sched.advance(10min);
  // Holds for any jitter: the six growing waits add up to at most 37.8 s and later ones to 36 s
  // each, so ten minutes contain at least 22 opens.
  EXPECT_GT(server.opens(), 10u);
  // A clean end still counts as a failure for the back-off and the state; it only lacks an error
  // to report.
  EXPECT_EQ(bus->connectionState(), State::disconnected);
  EXPECT_TRUE(reporter.entries.empty());
}

// An address is rewritten only with a host, port 0, and a later '#' with no space before it; https
// becomes wss, http becomes ws, and the ":0" and '#' go. Port 443, a missing '#' or an empty host
// leave the text as it was. Only the last ":0" is removed, so "h:0:0" keeps "h:0", and the scheme
// is also found inside a word, as in "xhttps".
TEST(EventBusOutage, DescribeTransportErrorRestoresWebSocketAddresses) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& c : {
           Case{"failed: https://api.example.test:0/v1/websocket#", "failed: wss://api.example.test/v1/websocket"},
           Case{"http://127.0.0.1:0/v1/websocket# refused", "ws://127.0.0.1/v1/websocket refused"},
           Case{"'https://a.test:0/x#' and http://b.test:0/#", "'wss://a.test/x' and ws://b.test/"},
           Case{"https://a.test:443/v1/websocket#", "https://a.test:443/v1/websocket#"},
           Case{"https://a.test:0/v1/websocket", "https://a.test:0/v1/websocket"},
           Case{"plain text", "plain text"},
           Case{"http://:0/x#", "http://:0/x#"},
           Case{"https://h:0/a b#", "https://h:0/a b#"},
           Case{"https://h:0:0/p#q", "wss://h:0/pq"},
           Case{"xhttps://h:0/#end", "xwss://h/end"},
       }) {
    EXPECT_EQ(describeTransportError(std::string_view(c.in)), c.out);
  }
  // 125'999 ms shows that the seconds tag is cut down to 125, not rounded up to 126.
  const StreamOutage outage(std::chrono::milliseconds(125'999), 9, "boom");
  EXPECT_STREQ(outage.what(), "Связь со стримом не восстановилась: boom");
  EXPECT_EQ(outage.tags(), (ErrorTags{{"outage.seconds", "125"}, {"outage.attempts", "9"}}));
}

// ---- duplicates and acknowledgements

TEST_F(EventBusTest, DuplicateKeysAreDroppedOverTheLastThousand) {
  listen();
  push(event(MessengerEventType::messageCreated, "$m0"));
  push(event(MessengerEventType::messageCreated, "$m0"));
  push(event(MessengerEventType::messageUpdated, "$m0"));  // another type: another key
  push(event(MessengerEventType::messageUpdated, "$m0"));
  push(event(MessengerEventType::messageDeleted, "$m0"));
  push(event(MessengerEventType::messageDeleted, "$m0"));
  EXPECT_EQ(receivedIds(), (std::vector<std::string>{"$m0", "$m0", "$m0"}));
  EXPECT_EQ(received[1].eventType, MessengerEventType::messageUpdated);
  EXPECT_EQ(received[2].eventType, MessengerEventType::messageDeleted);

  // Three keys held; 997 more fill the window to exactly 1000.
  for (int i = 1; i <= 997; ++i) server.current().add(event(MessengerEventType::roomUpdated, "$f" + std::to_string(i)));
  sched.flush();
  received.clear();
  // Dropping a duplicate must not renew its key. The next new key still evicts messageCreated:$m0
  // as the oldest, although it was looked up just now; with renewal, messageUpdated:$m0 would go
  // instead and the final list would differ.
  push(event(MessengerEventType::messageCreated, "$m0"));
  EXPECT_TRUE(received.empty()) << "still among the last 1000 keys";
  push(event(MessengerEventType::roomUpdated, "$f998"));  // evicts messageCreated:$m0
  push(event(MessengerEventType::messageDeleted, "$m0"));  // still held
  push(event(MessengerEventType::messageCreated, "$m0"));
  EXPECT_EQ(receivedIds(), (std::vector<std::string>{"$f998", "$m0"}));
}

TEST_F(EventBusTest, NewMessagesAreAcknowledgedOnceAndOnlyWithAnId) {
  listen();
  push(event(MessengerEventType::messageCreated, "$a"));
  push(event(MessengerEventType::messageUpdated, "$b"));
  push(event(MessengerEventType::messageCreated));  // no id: delivered, never checked
  push(event(MessengerEventType::messageCreated));
  // Long enough for the first batch to go out, so "$a" and "$c" end up in separate calls.
  sched.advance(150ms);
  // A repeat is dropped before the acknowledgement step, so "$a" is not confirmed a second time.
  push(event(MessengerEventType::messageCreated, "$a"));
  push(event(MessengerEventType::messageCreated, "$c"));
  sched.advance(150ms);
  // Delivered are $a, $b, the two events without an id, and $c; only the new messages with an id
  // are confirmed.
  EXPECT_EQ(received.size(), 5u);
  EXPECT_EQ(confirmed, (std::vector<std::vector<std::string>>{{"$a"}, {"$c"}}));
}

TEST_F(EventBusTest, NothingIsAcknowledgedWhileTheApplicationIsNotActive) {
  listen();
  appActive = false;
  push(event(MessengerEventType::messageCreated, "$hidden"));
  // Active again before any time passes, so the test shows that activity is checked when the event
  // arrives. An unconfirmed message is not kept for later.
  appActive = true;
  sched.advance(1s);
  EXPECT_EQ(received.size(), 1u);
  EXPECT_TRUE(confirmed.empty());
}

TEST_F(EventBusTest, LocalEventsReachListenersWithoutChecksOrAcknowledgement) {
  // Dropped rather than stored: the listener added next does not receive it, and a local event
  // does not open the server stream.
  bus->emitLocal(event(MessengerEventType::roomCreated));  // nobody listens yet
  EXPECT_EQ(server.opens(), 0u);
  listen();
  bus->emitLocal(event(MessengerEventType::messageCreated, "$local"));
  bus->emitLocal(event(MessengerEventType::messageCreated, "$local"));
  sched.advance(1s);
  EXPECT_EQ(received.size(), 2u);
  // Checked before the same id arrives from the server, since that copy would be eligible for
  // acknowledgement.
  EXPECT_TRUE(confirmed.empty());
  push(event(MessengerEventType::messageCreated, "$local"));
  EXPECT_EQ(received.size(), 3u) << "local events leave no key behind";
  EXPECT_TRUE(states.empty());
}

// ---- the watchdog

TEST_F(EventBusTest, WatchdogResubscribesASilentStreamAfterHeartbeats) {
  listen();
  push(heartbeat());
  const Duration lastEvent = sched.now();
  while (server.opens() == 1) ASSERT_TRUE(sched.runNext());
  const Duration after = sched.now() - lastEvent;
  // Silence is judged on ticks 20 s apart, so the 150 s limit is noticed up to 20 s late: ticks at
  // 140 s and 160 s after the heartbeat would act at 160 s.
  EXPECT_GE(after, 150s);
  EXPECT_LE(after, 170s);
  EXPECT_TRUE(server.streams[0]->isCancelled());
  EXPECT_EQ(states, std::vector<State>{State::reconnecting});
  sched.advance(2s);
  EXPECT_EQ(bus->connectionState(), State::healthy) << "confirmed after 2 s";
}

TEST_F(EventBusTest, WatchdogLeavesAQuietStreamAloneWithoutHeartbeats) {
  listen();
  // Without this step no watchdog would be running and the long silence below would prove nothing.
  fail(socketError());  // the reconnect starts the watchdog
  untilNextOpen();
  push(event(MessengerEventType::roomUpdated));
  // Covers some 90 ticks. No heartbeat has come on either stream, so silence is not taken as a
  // sign of a dead connection.
  sched.advance(30min);
  EXPECT_EQ(server.opens(), 2u);
  EXPECT_EQ(bus->connectionState(), State::healthy);
}

TEST_F(EventBusTest, WatchdogRestartsAMissingSubscription) {
  listen();
  push(heartbeat());  // starts the watchdog
  fail(std::make_exception_ptr(rpc::RpcUnauthorizedException()));
  ASSERT_EQ(authErrors.size(), 1u);
  EXPECT_FALSE(bus->hasSubscription());
  // Pushing and failing do not move the clock, so 19 s and then 1 s place the tick exactly 20 s
  // after the heartbeat.
  sched.advance(19s);
  EXPECT_EQ(server.opens(), 1u) << "no reconnect of its own after an authentication failure";
  sched.advance(1s);
  EXPECT_EQ(server.opens(), 2u) << "the next tick brings the stream back";
}

// ---- authentication failures

class EventBusAuth : public EventBusTest, public ::testing::WithParamInterface<int> {};

TEST_P(EventBusAuth, AuthFailureStopsTheStreamAndGoesToTheCallback) {
  const std::vector<std::exception_ptr> errors{
      std::make_exception_ptr(rpc::RpcUnauthorizedException()),
      std::make_exception_ptr(proto::MessengerNotAuthenticatedException(std::nullopt)),
      std::make_exception_ptr(proto::InvalidTokenException("expired"))};
  listen();
  // The parameter indexes `errors`, so the values in the instantiation below must stay within the
  // size of that vector.
  fail(errors[GetParam()]);
  EXPECT_EQ(authErrors.size(), 1u);
  EXPECT_TRUE(server.current().isCancelled());
  // Nothing reopens even in five minutes because no heartbeat or reconnect has started the
  // watchdog, unlike in the missing-subscription test.
  sched.advance(5min);
  EXPECT_EQ(server.opens(), 1u);
  EXPECT_TRUE(states.empty());
  EXPECT_TRUE(reporter.entries.empty());
  // An active session is what lifts the stop, as after a renewed sign-in.
  sessionStates.publish(MessengerSessionState::active);
  sched.flush();
  EXPECT_EQ(server.opens(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, EventBusAuth, ::testing::Values(0, 1, 2));

// ---- session states

TEST_F(EventBusTest, SessionStatesStopAndStartTheStream) {
  for (MessengerSessionState stop :
       {MessengerSessionState::refreshing, MessengerSessionState::expired, MessengerSessionState::error}) {
    listen();
    const std::size_t opens = server.opens();
    sessionStates.publish(stop);
    sched.flush();
    EXPECT_TRUE(server.current().isCancelled());
    EXPECT_FALSE(bus->hasSubscription());
    sched.advance(1min);
    EXPECT_EQ(server.opens(), opens) << "nothing reconnects on its own";
    // This state neither starts nor stops anything; only the active one that follows reopens the
    // stream.
    sessionStates.publish(MessengerSessionState::uninitialised);
    sched.flush();
    EXPECT_EQ(server.opens(), opens);
    sessionStates.publish(MessengerSessionState::active);
    sched.flush();
    EXPECT_EQ(server.opens(), opens + 1);
    listener.cancel();
    sched.flush();
  }
  sessionStates.publish(MessengerSessionState::active);
  sched.flush();
  // Six is two opens in each of three rounds, one by the listener and one by the active state.
  EXPECT_EQ(server.opens(), 6u) << "no listeners: active opens nothing";
  EXPECT_TRUE(states.empty()) << "stopping does not change the connection state";
}

TEST_F(EventBusTest, StartDuringAStopWaitsForItAndRunsOnce) {
  listen();
  sessionStates.publish(MessengerSessionState::refreshing);
  EXPECT_TRUE(bus->isStopping());
  // Published without a flush in between, so the stop is still under way. The start is only
  // remembered, and the flush then finishes the stop and opens one new stream.
  sessionStates.publish(MessengerSessionState::active);
  EXPECT_TRUE(bus->isRestartPending());
  EXPECT_EQ(server.opens(), 1u);
  sched.flush();
  EXPECT_FALSE(bus->isStopping());
  EXPECT_FALSE(bus->isRestartPending());
  EXPECT_EQ(server.opens(), 2u);
  EXPECT_TRUE(server.streams[0]->isCancelled());
  EXPECT_FALSE(server.streams[1]->isCancelled());
}

// ---- application lifecycle

TEST_F(EventBusTest, PauseStopsTheStreamAndResumeBringsItBack) {
  for (AppLifecycleState background : {AppLifecycleState::paused, AppLifecycleState::detached}) {
    presence.clear();
    listen();
    const std::size_t opens = server.opens();
    // Inactive and hidden do not count as background: no presence call is made and the stream
    // stays open.
    bus->onAppLifecycleChanged(AppLifecycleState::inactive);
    bus->onAppLifecycleChanged(AppLifecycleState::hidden);
    sched.flush();
    EXPECT_TRUE(presence.empty());
    EXPECT_FALSE(server.current().isCancelled());

    bus->onAppLifecycleChanged(background);
    // The repeated notification has to be ignored, or `presence` would hold two entries.
    bus->onAppLifecycleChanged(background);
    sched.flush();
    EXPECT_EQ(presence, std::vector<bool>{false});
    EXPECT_TRUE(server.current().isCancelled());
    // Keeps the platform's answer in line with the notification; if it said resumed, a watchdog
    // tick could clear the background mark and reopen the stream.
    platformState = background;
    sched.advance(5min);
    EXPECT_EQ(server.opens(), opens) << "nothing reconnects in the background";

    bus->onAppLifecycleChanged(AppLifecycleState::resumed);
    bus->onAppLifecycleChanged(AppLifecycleState::resumed);
    sched.flush();
    EXPECT_EQ(presence, (std::vector<bool>{false, true}));
    EXPECT_EQ(server.opens(), opens + 1);
    listener.cancel();
    sched.flush();
  }
  EXPECT_TRUE(states.empty());
}

TEST_F(EventBusTest, WatchdogClearsAStaleBackgroundMark) {
  listen();
  bus->onAppLifecycleChanged(AppLifecycleState::paused);
  platformState = AppLifecycleState::paused;
  // Three ticks pass while the platform itself still says paused, so the mark must survive them.
  sched.advance(1min);
  EXPECT_EQ(server.opens(), 1u);
  // Back in the foreground without the notification reaching the bus.
  platformState = AppLifecycleState::resumed;
  // One tick interval, enough for the watchdog to compare its mark with the platform state and
  // reopen.
  sched.advance(20s);
  EXPECT_EQ(server.opens(), 2u);
  EXPECT_FALSE(bus->isBackgrounded());
}

TEST_F(EventBusTest, BackgroundMarkStaysWhileThePlatformStateIsUnknown) {
  listen();
  bus->onAppLifecycleChanged(AppLifecycleState::paused);
  // `platformState` stays empty here. An unknown state is no proof of being in the foreground, so
  // fifteen tick intervals change nothing.
  sched.advance(5min);
  EXPECT_EQ(server.opens(), 1u);
  EXPECT_TRUE(bus->isBackgrounded());
}

TEST_F(EventBusTest, PresenceFailuresOfTheTransportAreNotReported) {
  struct Case {
    std::exception_ptr error;
    bool reported;
  };
  const std::vector<Case> cases{
      {std::make_exception_ptr(async::TimeoutException(8s)), false},
      {std::make_exception_ptr(rpc::RpcClientException("refused", -1)), false},
      {std::make_exception_ptr(rpc::TlsHandshakeException("bad certificate")), false},
      {std::make_exception_ptr(rpc::HttpException("connection closed")), false},
      {std::make_exception_ptr(rpc::RpcInternalServerErrorException()), true},
  };
  listen();
  for (const Case& c : cases) {
    // Cleared for each case, so the count below belongs to one error only.
    reporter.entries.clear();
    presenceFailure = c.error;
    bus->onAppLifecycleChanged(AppLifecycleState::paused);
    bus->onAppLifecycleChanged(AppLifecycleState::resumed);
    sched.flush();
    // Pausing and resuming each make a failing presence call, hence two reports for an error that
    // is not a transport failure.
    EXPECT_EQ(reporter.entries.size(), c.reported ? 2u : 0u);
  }
}

// ---- forceReconnect

TEST_F(EventBusTest, ForceReconnectLeavesAHealthyStreamAlone) {
  listen();
  bus->forceReconnect();
  sched.flush();
  EXPECT_EQ(server.opens(), 1u);
  EXPECT_FALSE(server.current().isCancelled());
}

TEST_F(EventBusTest, ForceReconnectSkipsTheBackOffAndResetsAttempts) {
  server.script = [](StreamController<MessengerEvent>& s) { s.addError(socketError()); };
  listen();
  untilNextOpen();
  untilNextOpen();
  ASSERT_EQ(bus->connectionState(), State::disconnected);
  // Removed before the forced open, which is the fourth after three failed ones, so that stream
  // stays up.
  server.script = nullptr;
  bus->forceReconnect();
  sched.flush();
  EXPECT_EQ(server.opens(), 4u) << "opened at once";
  EXPECT_EQ(bus->connectionState(), State::disconnected) << "until an event or the confirmation";
  fail(socketError());
  EXPECT_EQ(bus->connectionState(), State::reconnecting) << "attempts started again";
  const Duration d = untilNextOpen();
  // Attempt 1 waits at most 600 ms; had the count continued, this fourth failure would wait at
  // least 3200 ms.
  EXPECT_LE(d.count(), 600);
}

// ---- dispose

TEST_F(EventBusTest, DisposeEndsEverythingAndLaterCallsHaveNoEffect) {
  // Leaves a back-off timer waiting when dispose() is called, so the test also covers a reconnect
  // that must no longer happen.
  server.script = [](StreamController<MessengerEvent>& s) { s.addError(socketError()); };
  listen();
  ASSERT_EQ(states.size(), 1u);
  auto done = async::testing::capture(bus->dispose());
  sched.flush();
  ASSERT_TRUE(done->done);
  EXPECT_TRUE(bus->isDisposed());
  const std::size_t opens = server.opens();

  bus->emitLocal(event(MessengerEventType::roomCreated));
  bus->onAppLifecycleChanged(AppLifecycleState::paused);
  bus->onAppLifecycleChanged(AppLifecycleState::resumed);
  sessionStates.publish(MessengerSessionState::active);
  bus->forceReconnect();
  sched.advance(10min);
  EXPECT_EQ(server.opens(), opens);
  EXPECT_TRUE(received.empty());
  EXPECT_TRUE(presence.empty());
  EXPECT_EQ(states.size(), 1u);
  // No timer may remain, neither the back-off from before nor one started by the calls made after
  // dispose.
  EXPECT_EQ(sched.pendingCount(), 0u);

  // A second dispose must complete too, so callers need not track whether one has already run.
  auto again = async::testing::capture(bus->dispose());
  sched.flush();
  EXPECT_TRUE(again->done);
}

TEST_F(EventBusTest, DisposeDropsPendingAcknowledgements) {
  listen();
  push(event(MessengerEventType::messageCreated, "$x"));
  auto done = async::testing::capture(bus->dispose());
  // Far longer than the 150 ms within which an acknowledgement goes out elsewhere, so an empty
  // list means the batch was dropped, not sent on the way out or merely delayed.
  sched.advance(1s);
  EXPECT_TRUE(done->done);
  EXPECT_TRUE(server.current().isCancelled());
  EXPECT_TRUE(confirmed.empty());
}

}  // namespace
}  // namespace kiv::messenger
