// Figures, not limits: a signed-in runtime's chat list against the test server holding 1,000
// and 10,000 rooms while 200 events a second arrive for 10 s. Prints the time from init to the
// first server list, the refresh runs and the room-list pages the server answered (a run
// within the facade's 30-second list cache reaches no server).
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTemporaryDir>

#include "async/testing.h"
#include "chatlist/chats_list_controller.h"
#include "runtime/messenger_runtime.h"
#include "runtime_test_support.h"
#include "session/auth_token_provider.h"
#include "testserver/event_injector.h"
#include "testserver/test_server.h"
#include "utils/memory_key_value_store.h"

namespace kiv::messenger::testing {
namespace {

using namespace std::chrono_literals;
using async::testing::capture;
using async::testing::runUntil;

// Answers each request with the one context it was built with, so the runtime starts already
// signed in and no sign-in is part of the measured time.
class FixedAuth : public AuthTokenProvider {
 public:
  explicit FixedAuth(proto::MessengerAuthContext c) : context_(std::move(c)) {}
  QCoro::Task<proto::MessengerAuthContext> getAuthContext() override { return give(context_); }

 private:
  // The coroutine takes the context by value, so its frame owns a copy and the returned task does
  // not depend on this object's member while it waits to run.
  static QCoro::Task<proto::MessengerAuthContext> give(proto::MessengerAuthContext c) { co_return c; }
  proto::MessengerAuthContext context_;
};

// Fills the server, starts a runtime on it, times the first list, then counts runs and pages
// across the burst. A failed ASSERT returns from this function early, which ends the calling test
// because nothing follows the call.
void storm(int roomCount) {
  testserver::TestServerOptions serverOptions;
  serverOptions.model.passwordIterations = 1000;
  testserver::TestServer server(serverOptions);
  ASSERT_TRUE(server.listen());
  auto& model = server.model();
  const auto me = model.createAccount("me@example.test", "password-me", "meuser", "Me", true).userId;
  const auto peer = model.createAccount("peer@example.test", "password-peer", "peeruser", "Peer", true).userId;
  // The rooms are added before the runtime starts, so the first server list already has all of
  // them to load.
  for (int i = 0; i < roomCount; ++i) model.addGroupRoom(me, "Room " + std::to_string(i), {peer});

  QTemporaryDir dir;
  MessengerRuntimeOptions options = serverRuntimeOptions(server.baseUrl(), dir.path());
  MessengerRuntime runtime(options);
  auto auth = std::make_shared<FixedAuth>(
      model.signIn("me@example.test", "password-me", proto::DevicePlatform::desktop, "box", "1.0"));
  auto init = capture(runtime.init(auth, nullptr, KivMessengerLocale(), {}));
  ASSERT_TRUE(runUntil([&] { return init->done; }));
  ASSERT_FALSE(init->error);

  MessengerRuntime* rt = &runtime;
  auto& rooms = runtime.rooms();
  ChatsListController list(
      [rt](std::function<void(const proto::MessengerEvent&)> fn) { return rt->eventBus().events().listen(fn); },
      rooms, {});
  // Counts ready states whose list did not come from the cache; a cached list shown first must not
  // stop the clock.
  int readyFromServer = 0;
  QObject::connect(&list, &ChatsListController::changed, [&] {
    const auto& s = list.state();
    if (s->kind() == ChatsListState::Kind::ready && !static_cast<const ChatsListReady&>(*s).fromCache) {
      ++readyFromServer;
    }
  });
  // Started after the runtime's own init, so the figure covers the list controller alone.
  QElapsedTimer clock;
  clock.start();
  list.init();
  ASSERT_TRUE(runUntil([&] { return readyFromServer > 0; }, 60s));
  const auto firstList = clock.elapsed();
  const int runsBefore = list.runsStarted();

  // Goes through the server's whole request log on each call and adds 1 for each room-list page,
  // so a span is measured as the difference between two calls.
  auto pages = [&server] {
    int n = 0;
    for (const auto& r : server.http().requests()) n += r.rpcMethod() == "listRoomsPage";
    return n;
  };
  const int pagesBefore = pages();
  proto::MessengerEvent event;
  event.eventType = proto::MessengerEventType::roomUpdated;
  // 200 events a second for 10 s comes to about 2,000 room updates, sent as changes to the
  // signed-in account.
  testserver::EventInjector injector(model, me, event, 200, 10s);
  injector.start();
  ASSERT_TRUE(runUntil([&] { return injector.finished(); }));
  // Waiting for a refresh before reading the counters lets the work the last events caused finish;
  // otherwise the printed figures could miss a run still under way.
  auto idle = capture(list.refresh());
  ASSERT_TRUE(runUntil([&] { return idle->done; }, 60s));
  std::printf("[chatlist storm] rooms=%d first server list after %lld ms; events sent=%lld; "
              "refresh runs=%d; room-list pages the server answered=%d (pages of 200; "
              "the runs and pages include one closing refresh)\n",
              roomCount, static_cast<long long>(firstList), static_cast<long long>(injector.sent()),
              list.runsStarted() - runsBefore, pages() - pagesBefore);
  // The controller goes first because it holds a reference to the runtime's rooms facade and
  // listens on its event bus.
  list.dispose();
  auto closing = capture(runtime.dispose());
  ASSERT_TRUE(runUntil([&] { return closing->done; }));
}

TEST(ChatListStorm, ThousandRooms) { storm(1000); }
TEST(ChatListStorm, TenThousandRooms) { storm(10000); }

}  // namespace
}  // namespace kiv::messenger::testing
