// A one-to-one call between two accounts on the loopback test server, through two call
// controllers with the real engine: test tones, real signalling, real media.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <QTemporaryDir>

#include "async/testing.h"
#include "calls/call_controller.h"
#include "calls/kiv_messenger_calls.h"
#include "kiv_messenger/tests/runtime_test_support.h"
#include "kiv_messenger/tests/server_test_support.h"
#include "kiv_messenger/tests/session_test_support.h"
#include "kiv_messenger_calls/tests/calls_session_support.h"
#include "kiv_messenger_calls/tests/gst_test_support.h"
#include "runtime/messenger_runtime.h"
#include "testserver/test_server.h"

namespace kiv::messenger::testing {
namespace {

using async::testing::runUntil;
using namespace std::chrono_literals;
using namespace call;
using gsttest::await;
using gsttest::WatchedAdapter;

struct Party : CallsSession {
  explicit Party(double hz) : toneHz(hz) {}
  double toneHz;
  WatchedAdapter* adapter = nullptr;

  std::shared_ptr<CallController> calls() const {
    return KivMessengerCalls::callControllerOf(feature);
  }
  template <class S>
  bool is() const {
    return std::holds_alternative<S>(calls()->state());
  }
  std::shared_ptr<RtcPeerConnection> connection() const {
    return adapter && !adapter->connections.empty() ? adapter->connections.back().lock() : nullptr;
  }
  CallStatsSnapshot sample() const {
    auto pc = connection();
    if (!pc) return {};
    return sampleFromStats(await(RealWebRtcAdapter::stats(*pc)));
  }
  std::vector<RecordingErrorReporter::Entry> mediaReports() const {
    std::vector<RecordingErrorReporter::Entry> out;
    for (const auto& e : reporter->entries) {
      if (e.text.rfind("CallMedia: ", 0) == 0) out.push_back(e);
    }
    return out;
  }
};

class GstCallServerTest : public ::testing::Test {
 protected:
  // The STUN server is a closed loopback port: no host outside is ever asked.
  GstCallServerTest() : server(quickPasswords()) {
    setenv("QV_CALLS_STUN_URL", "stun:127.0.0.1:3478", 1);
  }

  void start(Party& p, const char* email, const char* password) {
    startCallsSession(server, p, email, password,
                      [&p](std::shared_ptr<ErrorReporter> reporter, async::Scheduler& scheduler) {
                        auto adapter = std::make_shared<WatchedAdapter>(std::move(reporter),
                                                                        p.toneHz, scheduler);
                        p.adapter = adapter.get();
                        return adapter;
                      });
  }

  int openStreams() { return openEventStreams(server); }

  testserver::TestServer server;
};

TEST_F(GstCallServerTest, PlaceAnswerTalkAndHangUp) {
  auto& model = server.model();
  ASSERT_TRUE(server.listen());
  const auto ann = model.createAccount("ann@example.test", "password-ann", "ann", "Ann", true);
  const auto bob = model.createAccount("bob@example.test", "password-bob", "bob", "Bob", true);
  const std::int64_t room = model.createDirect(ann.userId, bob.userId).id;
  // A TURN server nobody listens on: the engine takes the credential, no relay comes of it.
  model.setTurnCredentials({{"turn:127.0.0.1:3478?transport=udp"}, "1700000000:ann",
                            "turn+secret/99=", 600});

  Party caller(440.0), callee(660.0);
  start(caller, "ann@example.test", "password-ann");
  start(callee, "bob@example.test", "password-bob");
  ASSERT_TRUE(runUntil([&] { return openStreams() == 2; }));

  auto placing = async::testing::capture(caller.calls()->startCall("Bob", bob.userId, room));
  ASSERT_TRUE(runUntil([&] { return callee.is<CallIncomingRinging>(); }));
  auto accepting = async::testing::capture(callee.calls()->accept());
  ASSERT_TRUE(runUntil([&] { return caller.is<CallConnected>() && callee.is<CallConnected>(); }));
  EXPECT_FALSE(placing->error);
  EXPECT_FALSE(accepting->error);

  // Talk: each side hears the other's tone, and what it receives keeps growing.
  for (Party* p : {&caller, &callee}) {
    ASSERT_TRUE(runUntil(
        [&] {
          const auto s = p->sample();
          return s.receivedPackets.value_or(0) > 0 && s.receivedLevel.value_or(0) > 0.01;
        }));
  }
  const auto callerBefore = caller.sample().receivedPackets.value_or(0);
  const auto calleeBefore = callee.sample().receivedPackets.value_or(0);
  runUntil([] { return false; }, 3s);
  EXPECT_GT(caller.sample().receivedPackets.value_or(0), callerBefore);
  EXPECT_GT(callee.sample().receivedPackets.value_or(0), calleeBefore);
  // The diagnostics sample every 3 s; the report reads the last sample against the first.
  for (Party* p : {&caller, &callee}) {
    auto pc = p->connection();
    ASSERT_TRUE(pc);
    ASSERT_TRUE(runUntil([&] { return RealWebRtcAdapter::collector(*pc)->sampleCount() >= 2; }));
  }

  auto hanging = async::testing::capture(caller.calls()->hangup());
  ASSERT_TRUE(runUntil([&] { return callee.is<CallEnded>() && hanging->done; }));
  EXPECT_EQ(std::get<CallEnded>(caller.calls()->state()).reason, CallEndReason::localHangup);
  EXPECT_EQ(std::get<CallEnded>(callee.calls()->state()).reason, CallEndReason::remoteHangup);
  for (Party* p : {&caller, &callee}) {
    ASSERT_TRUE(runUntil([&] { return !p->mediaReports().empty(); }));
    const auto reports = p->mediaReports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].text, "CallMedia: rtp_ok_playout_suspect");
    EXPECT_EQ(reports[0].tags.at("diag.recv_growth"), "yes");
    // Closing released the connection: nobody holds it any more.
    EXPECT_TRUE(runUntil([&] { return p->connection() == nullptr; }));
  }

  // The TURN credential went into the engine and nowhere else.
  for (Party* p : {&caller, &callee}) {
    for (const auto& e : p->reporter->entries) {
      EXPECT_EQ(e.text.find("turn+secret"), std::string::npos) << e.text;
      for (const auto& [k, v] : e.tags) {
        EXPECT_EQ(v.find("turn+secret"), std::string::npos) << k << ": " << v;
        EXPECT_EQ(v.find("turn%2Bsecret"), std::string::npos) << k << ": " << v;
      }
    }
  }
  for (Party* p : {&caller, &callee}) finish(p->runtime->dispose());
  async::testing::settle([] { return true; });
}

}  // namespace
}  // namespace kiv::messenger::testing
