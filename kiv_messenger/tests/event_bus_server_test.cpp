// The event bus over a real WebSocket against the loopback test server: a dropped connection
// is followed by a reconnect after the back-off, and repeated events reach listeners once.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <QElapsedTimer>

#include "async/testing.h"
#include "client/client.h"
#include "events/messenger_event_bus.h"
#include "testserver/http_server.h"
#include "testserver/ws_server.h"

namespace kiv::messenger {
namespace {

using namespace std::chrono_literals;
using async::testing::runUntil;
using proto::MessengerEvent;
using proto::MessengerEventType;
using testserver::HttpTestServer;
using testserver::OpenAnswer;
using testserver::Reply;

// Time and room are fixed and only the id varies, so two calls with the same id build the same
// event, as a server repeating itself would send.
MessengerEvent created(std::string id) {
  return MessengerEvent{.eventType = MessengerEventType::messageCreated,
                        .serverTimestamp = proto::Timestamp::fromMillisUtc(1'700'000'000'000),
                        .roomId = 7,
                        .message = proto::MessengerMessage{.matrixEventId = std::move(id), .roomId = 7}};
}

// Carries no message. The test's listener reads e.message without checking it, so the test relies
// on heartbeats not being passed on to listeners.
MessengerEvent serverHeartbeat() {
  return MessengerEvent{.eventType = MessengerEventType::heartbeat,
                        .serverTimestamp = proto::Timestamp::fromMillisUtc(1'700'000'000'000)};
}

// Runs on real sockets and real time, so each step that depends on the other side waits with
// runUntil before anything is checked.
TEST(EventBusServer, ReconnectsAfterADroppedConnectionAndDeliversRepeatsOnce) {
  HttpTestServer server;
  ASSERT_TRUE(server.listen());
  auto& ws = server.ws();
  // The stream answer and the replies are set up before the bus attaches, so they are ready
  // whenever its requests arrive.
  ws.onOpen("messenger", "userEventStream", OpenAnswer::success());
  server.on(QStringLiteral("messenger"), "confirmDelivery", Reply::json(proto::Json()));
  server.on(QStringLiteral("messenger"), "setPresence", Reply::json(proto::Json()));

  rpc::Client client(rpc::ClientOptions{.connectionTimeout = 8s, .baseUrl = server.baseUrl()});
  async::Broadcast<MessengerSessionState> sessionStates;
  RecordingErrorReporter reporter;
  int authErrors = 0;
  EventBusOptions options;
  options.isAppActive = [] { return true; };
  // The callbacks capture client, reporter and authErrors by reference, so those are declared
  // before the bus and must outlive it.
  auto bus = MessengerEventBus::attach(
      client.messenger,
      [&client](proto::Json args) {
        return client.rpc().callStreamingEndpoint<MessengerEvent>("messenger", "userEventStream",
                                                                   std::move(args));
      },
      [&reporter](std::exception_ptr e) { reportEventBusError(reporter, std::move(e)); },
      [&authErrors](std::exception_ptr) { ++authErrors; }, sessionStates, options);

  std::vector<MessengerConnectionState> states;
  auto stateSub = bus->connectionStateStream().listen([&](const MessengerConnectionState& s) { states.push_back(s); });
  std::vector<std::string> received;
  auto listener = bus->events().listen([&](const MessengerEvent& e) { received.push_back(e.message->matrixEventId); });

  // Closed streams stay in ws.streams(), so the open ones have to be counted separately: after the
  // reconnect the list holds two, of which one is open.
  auto openStreams = [&ws] {
    int n = 0;
    for (const auto& s : ws.streams()) n += s->isOpen() ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(runUntil([&] { return openStreams() == 1; }));
  const auto first = ws.lastStream("messenger", "userEventStream");
  const auto args = first->args();
  // These sizes pin what the client announces when it opens the stream; a change to either list
  // has to be matched here.
  EXPECT_EQ(args["knownEventTypes"].size(), 32u);
  EXPECT_EQ(args["capabilities"].size(), 6u);

  // Four pushes should give two deliveries. If the repeated $e1 got through, the wait could end on
  // $e1, $e1, and the comparison of received near the end would fail.
  first->push(created("$e1"));
  first->push(serverHeartbeat());
  first->push(created("$e1"));
  first->push(created("$e2"));
  ASSERT_TRUE(runUntil([&] { return received.size() >= 2; }));

  QElapsedTimer sinceDrop;
  // Started before the drop so that the whole back-off is measured. Only a lower bound is checked,
  // since real time may add any delay on top.
  sinceDrop.start();
  ws.dropConnection();
  ASSERT_TRUE(runUntil([&] { return ws.streams().size() == 2 && openStreams() == 1; }));
  EXPECT_GE(sinceDrop.elapsed(), 400) << "the first back-off is at least 0.4 s";
  // The first connection added no entry, and an open second stream alone is not yet reported as
  // healthy; that state shows up once events have arrived on it.
  EXPECT_EQ(states, std::vector<MessengerConnectionState>{MessengerConnectionState::reconnecting});

  // A server replaying after the reconnect: the repeat is dropped, the new event passes.
  const auto second = ws.lastStream("messenger", "userEventStream");
  // $e2 came over the first stream, so the record of ids already seen has to survive the reconnect
  // for this one to be dropped.
  second->push(created("$e2"));
  second->push(created("$e3"));
  ASSERT_TRUE(runUntil([&] { return received.size() >= 3; }));
  EXPECT_EQ(states, (std::vector<MessengerConnectionState>{MessengerConnectionState::reconnecting,
                                                           MessengerConnectionState::healthy}));

  std::vector<std::string> acknowledged;
  ASSERT_TRUE(runUntil([&] {
    // The ids may be spread over several requests, and each poll reads all requests from the
    // start, so the list is cleared to avoid counting them twice.
    acknowledged.clear();
    for (const auto& r : server.requestsFor(QStringLiteral("messenger"), "confirmDelivery")) {
      const proto::Json body = r.json();
      for (const auto& id : body.at("matrixEventIds")) acknowledged.push_back(id.get<std::string>());
    }
    return acknowledged.size() >= 3;
  })) << [&] {
    // Evaluated only if the wait fails: it lists the requests the server received and the reported
    // errors, to show how far the acknowledgements got.
    std::string all;
    for (const auto& r : server.requests()) all += r.rpcMethod() + " " + r.body.toStdString() + "\n";
    for (const auto& e : reporter.entries) all += "report: " + e.text + "\n";
    return all;
  }();
  EXPECT_EQ(received, (std::vector<std::string>{"$e1", "$e2", "$e3"}));
  // Repeated events are not acknowledged again: $e1 and $e2 were each pushed twice but appear
  // once.
  EXPECT_EQ(acknowledged, (std::vector<std::string>{"$e1", "$e2", "$e3"}));
  EXPECT_TRUE(reporter.entries.empty());
  EXPECT_EQ(authErrors, 0);

  // Cancelling the event listener is enough to make the client close the stream, before dispose is
  // called and while stateSub is still subscribed.
  listener.cancel();
  ASSERT_TRUE(runUntil([&] { return second->clientCloseReason().has_value(); }));
  EXPECT_EQ(*second->clientCloseReason(), "done");
  // Dispose is asynchronous, so it is run to its end before the client it was attached to is
  // closed.
  auto disposed = async::testing::capture(bus->dispose());
  ASSERT_TRUE(runUntil([&] { return disposed->done; }));
  client.close();
}

}  // namespace
}  // namespace kiv::messenger
