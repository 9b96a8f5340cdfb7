/*
 * Checks how the ICE server list is put together from a STUN address in the environment and TURN
 * credentials requested over RPC. Each test loads the fake RPC with credentials or a failure, and
 * the fixture runs the resolving coroutine to its end. When TURN yields nothing usable, the STUN
 * entry must still come back, along with one report that gives the cause without the credentials.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "async/testing.h"
#include "calls/call_rpc.h"
#include "kiv_messenger_calls/tests/fake_webrtc.h"
#include "protocol/errors/peer_unavailable_exception.h"

namespace kiv::messenger {
namespace {

using testing::FakeCallRpc;

// The class name is part of the expected cause text, which reads as type name, colon, message, so
// renaming it breaks the comparisons below.
class FailureWithSecrets : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct IceServersTest : ::testing::Test {
  // The last argument overwrites a value already set on the machine. The address has to match
  // kStun.
  IceServersTest() { setenv("QV_CALLS_STUN_URL", "stun:127.0.0.1:3478", 1); }
  std::shared_ptr<FakeCallRpc> rpc = std::make_shared<FakeCallRpc>();
  std::shared_ptr<RecordingErrorReporter> reporter = std::make_shared<RecordingErrorReporter>();

  IceServerList resolve() {
    auto out = async::testing::capture(resolveIceServers(rpc, reporter));
    async::drain();
    EXPECT_TRUE(out->done);
    EXPECT_FALSE(out->error);
    // A missing value becomes an empty list, so the caller's comparison fails instead of the
    // access throwing.
    return out->value.value_or(IceServerList{});
  }
};

const IceServer kStun{{"stun:127.0.0.1:3478"}, std::nullopt, std::nullopt};

TEST_F(IceServersTest, TurnAppendedAfterStunAndAskedForEveryCall) {
  rpc->turn = proto::TurnCredentials{{"turn:127.0.0.1:3478?transport=udp"}, "u-77", "pw-99", 60};
  EXPECT_EQ(resolve(), (IceServerList{kStun, {{"turn:127.0.0.1:3478?transport=udp"}, "u-77", "pw-99"}}));
  // A second resolve must send a second request; credentials from the first are not reused.
  resolve();
  EXPECT_EQ(rpc->turnRequests, 2);
  EXPECT_TRUE(reporter->entries.empty());
}

TEST_F(IceServersTest, MissingTurnFallsBackToStunWithOneReport) {
  const std::string longText(300, 'x');
  struct Case {
    const char* name;
    std::optional<proto::TurnCredentials> turn;
    std::exception_ptr failure;
    std::string cause;
  };
  // In the long case the prefix "FailureWithSecrets: " takes 20 characters, so 170 of the 300 x's
  // fit into the 190 that are kept, with no dots added.
  const Case cases[] = {
      {"empty urls", proto::TurnCredentials{{}, "u-77", "pw-99", 60}, nullptr, "empty_urls"},
      {"typed failure", std::nullopt, std::make_exception_ptr(proto::PeerUnavailableException()),
       "PeerUnavailableException: PeerUnavailableException"},
      {"long failure", std::nullopt, std::make_exception_ptr(FailureWithSecrets(longText)),
       ("FailureWithSecrets: " + longText).substr(0, 190)},
  };
  for (const auto& c : cases) {
    // All rows share one fixture, so old entries are cleared and both fake answers are set anew
    // each round.
    reporter->entries.clear();
    rpc->turn = c.turn;
    rpc->turnFailure = c.failure;
    EXPECT_EQ(resolve(), IceServerList{kStun}) << c.name;
    ASSERT_EQ(reporter->entries.size(), 1u) << c.name;
    EXPECT_EQ(reporter->entries[0].text,
              "CallTurn: TURN-креды не получены — звонок пойдёт STUN-only");
    EXPECT_EQ(reporter->entries[0].tags, (ErrorTags{{"turn.cause", c.cause}})) << c.name;
  }
}

TEST_F(IceServersTest, CredentialsQuotedByAFailureNeverReachTheReport) {
  rpc->turnFailure = std::make_exception_ptr(FailureWithSecrets(
      R"(FormatException: bad reply {"urls":"turn:x","username":"u-77","credential":"pw-99"})"));
  resolve();
  ASSERT_EQ(reporter->entries.size(), 1u);
  const std::string cause = reporter->entries[0].tags.at("turn.cause");
  EXPECT_EQ(cause.find("u-77"), std::string::npos) << cause;
  EXPECT_EQ(cause.find("pw-99"), std::string::npos) << cause;
  // Removing the credentials must not wipe the cause: the type name and the start of the message
  // have to survive.
  EXPECT_NE(cause.find("FailureWithSecrets: FormatException: bad reply"), std::string::npos);
}

}  // namespace
}  // namespace kiv::messenger
