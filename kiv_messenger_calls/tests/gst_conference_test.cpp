// A group call of three accounts on the loopback test server with the real engine: test
// tones on every side, a full mesh of real peer connections, and a screen share of a real X
// display (run under xvfb-run).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QTemporaryDir>

#include "async/testing.h"
#include "calls/conference_controller.h"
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
using namespace conference;
using gsttest::await;
using gsttest::WatchedAdapter;

struct Member : CallsSession {
  explicit Member(double hz) : toneHz(hz) {}
  double toneHz;
  WatchedAdapter* adapter = nullptr;

  std::shared_ptr<ConferenceCallController> conf() const {
    return KivMessengerCalls::conferenceCallsOf(feature);
  }
  bool connectedTo(std::size_t rows) const {
    const auto* a = std::get_if<ConferenceActive>(&conf()->state());
    if (!a || a->participants.size() != rows) return false;
    for (const auto& p : a->participants) {
      if (p.phase != ConferencePairPhase::connected) return false;
    }
    return true;
  }
  std::vector<std::shared_ptr<RtcPeerConnection>> liveConnections() const {
    std::vector<std::shared_ptr<RtcPeerConnection>> out;
    for (const auto& w : adapter->connections) {
      if (auto pc = w.lock()) out.push_back(pc);
    }
    return out;
  }
};

class GstConferenceTest : public ::testing::Test {
 protected:
  // The STUN server is a closed loopback port: no host outside is ever asked.
  GstConferenceTest() : server(quickPasswords()) {
    setenv("QV_CALLS_STUN_URL", "stun:127.0.0.1:3478", 1);
  }

  void start(Member& m, const char* email, const char* password) {
    startCallsSession(server, m, email, password,
                      [&m](std::shared_ptr<ErrorReporter> reporter, async::Scheduler& scheduler) {
                        auto adapter = std::make_shared<WatchedAdapter>(std::move(reporter),
                                                                        m.toneHz, scheduler);
                        m.adapter = adapter.get();
                        return adapter;
                      });
  }

  int openStreams() { return openEventStreams(server); }

  testserver::TestServer server;
};

TEST_F(GstConferenceTest, ThreeMembersHearEachOtherAndSeeAShare) {
  auto& model = server.model();
  ASSERT_TRUE(server.listen());
  const auto ann = model.createAccount("ann@example.test", "password-ann", "ann", "Ann", true);
  const auto bob = model.createAccount("bob@example.test", "password-bob", "bob", "Bob", true);
  const auto cid = model.createAccount("cid@example.test", "password-cid", "cid", "Cid", true);
  const std::int64_t room = model.addGroupRoom(ann.userId, "Team", {bob.userId, cid.userId});

  Member a(440.0), b(550.0), c(660.0);
  start(a, "ann@example.test", "password-ann");
  start(b, "bob@example.test", "password-bob");
  start(c, "cid@example.test", "password-cid");
  ASSERT_TRUE(runUntil([&] { return openStreams() == 3; }));

  finish(a.feature->joinConference(room));
  for (Member* m : {&b, &c}) {
    ASSERT_TRUE(runUntil([&] {
      return std::holds_alternative<ConferenceIncomingRinging>(m->conf()->state());
    }));
    finish(m->conf()->accept());
  }
  ASSERT_TRUE(runUntil([&] { return a.connectedTo(3) && b.connectedTo(3) && c.connectedTo(3); }))
      << describe(a.conf()->state()) << "\n"
      << describe(b.conf()->state()) << "\n"
      << describe(c.conf()->state());

  // Every pair carries sound both ways: each member hears both others above silence.
  for (Member* m : {&a, &b, &c}) {
    const auto pcs = m->liveConnections();
    ASSERT_EQ(pcs.size(), 2u);
    for (const auto& pc : pcs) {
      EXPECT_TRUE(runUntil(
          [&] {
            const auto s = sampleFromStats(await(RealWebRtcAdapter::stats(*pc)));
            return s.receivedPackets.value_or(0) > 0 && s.receivedLevel.value_or(0) > 0.01;
          }));
    }
  }

  // Ann shares the screen; both others show it once their pair delivered video.
  auto sharing = async::testing::capture(a.conf()->startScreenShare(std::string("screen:0")));
  ASSERT_TRUE(runUntil([&] { return sharing->done; }));
  ASSERT_TRUE(sharing->value.value_or(false));
  EXPECT_TRUE(runUntil([&] {
    return b.conf()->shownScreenStream() && c.conf()->shownScreenStream();
  }));
  EXPECT_EQ(std::get<ConferenceActive>(b.conf()->state()).presenterUserId, ann.userId);

  for (Member* m : {&a, &b, &c}) finish(m->conf()->leave());
  EXPECT_FALSE(model.conferenceIdOf(room));
  for (Member* m : {&a, &b, &c}) finish(m->runtime->dispose());
  async::testing::settle([] { return true; });
}

}  // namespace
}  // namespace kiv::messenger::testing

int main(int argc, char** argv) {
  // A real X display (xvfb-run): the share captures its screen.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "xcb");
  QTemporaryDir runtimeDir;
  if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) {
    qputenv("XDG_RUNTIME_DIR", runtimeDir.path().toUtf8());
  }
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
