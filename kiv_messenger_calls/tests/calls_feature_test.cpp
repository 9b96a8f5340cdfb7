/*
 * Exercises the calls feature from attach to dispose with a fake WebRTC adapter and a virtual
 * clock. Events published on the fixture's broadcast reach the one-to-one and group controllers,
 * and their changes come back through the feature as notifications, busy state and member counts.
 * Controllers exist only between attach and dispose, and a feature can be attached once. After
 * disposal it answers as idle and refuses to start or join calls. The last test covers the static
 * facade with no feature installed.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "async/errors.h"
#include "async/loop.h"
#include "async/scheduler.h"
#include "async/testing.h"
#include "calls/call_controller.h"
#include "calls/conference_controller.h"
#include "calls/kiv_messenger_calls.h"
#include "kiv_messenger_calls/tests/fake_webrtc.h"

namespace kiv::messenger {
namespace {

using testing::FakeWebRtcAdapter;

// The context passes raw pointers to events and scheduler, so both are declared before the
// feature, which is then released ahead of them.
struct FeatureFixture : ::testing::Test {
  async::VirtualScheduler scheduler;
  ObservedBroadcast<proto::MessengerEvent> events;
  std::shared_ptr<RecordingErrorReporter> reporter = std::make_shared<RecordingErrorReporter>();
  std::shared_ptr<FakeWebRtcAdapter> adapter;
  int adaptersMade = 0;
  std::shared_ptr<MessengerCallsFeature> feature =
      KivMessengerCalls::feature([this](std::shared_ptr<ErrorReporter>, async::Scheduler&) {
        ++adaptersMade;
        adapter = std::make_shared<FakeWebRtcAdapter>();
        return adapter;
      });

  MessengerCallsContext context() {
    MessengerCallsContext c;
    c.events = &events;
    c.scheduler = &scheduler;
    c.reporter = reporter;
    // The local user is 1. The group test uses member 2, so its roster describes a call that
    // somebody else is in.
    c.currentUserId = [] { return std::int64_t{1}; };
    return c;
  }
  void invite(const std::string& callId) {
    proto::MessengerEvent e;
    e.eventType = proto::MessengerEventType::callInvite;
    // Stamped from the virtual clock, so the invite is brand new by the same time the feature is
    // given.
    e.serverTimestamp = proto::Timestamp::fromMillisUtc(scheduler.systemMillis());
    e.roomId = 7;
    e.callId = callId;
    e.callSdp = "v=0\r\n";
    events.publish(e);
    // Flushing the scheduler and then draining the loop lets the work started by the event settle
    // before the caller checks anything.
    scheduler.flush();
    async::drain();
  }
  // Only StateError is turned into text. Another exception type escapes and fails the test, and a
  // call that does not throw gives "no error", which matches no expected message.
  template <class F>
  std::string stateErrorOf(F f) {
    try {
      f();
    } catch (const async::StateError& e) {
      return e.what();
    }
    return "no error";
  }
};

TEST_F(FeatureFixture, AttachOnceDisposeOnce) {
  EXPECT_FALSE(feature->isBusy());
  EXPECT_EQ(KivMessengerCalls::callControllerOf(feature), nullptr);
  feature->attach(context());
  EXPECT_EQ(adaptersMade, 1);
  EXPECT_NE(KivMessengerCalls::callControllerOf(feature), nullptr);
  EXPECT_EQ(stateErrorOf([&] { feature->attach(context()); }),
            "Use a fresh calls feature for each session.");

  // This shared pointer keeps the controller alive after the feature lets go of it, so its
  // disposed state can still be read.
  auto controller = KivMessengerCalls::callControllerOf(feature);
  invite("in-1");
  EXPECT_TRUE(feature->isBusy());
  EXPECT_FALSE(feature->isInConference(7));

  int notified = 0;
  auto sub = feature->onChanged([&](const bool&) { ++notified; });
  feature->dispose();
  // Disposing twice must be harmless.
  feature->dispose();
  EXPECT_TRUE(controller->isDisposed());
  EXPECT_FALSE(feature->isBusy());
  EXPECT_EQ(KivMessengerCalls::callControllerOf(feature), nullptr);
  EXPECT_EQ(notified, 0);  // disposal publishes nothing
  // Disposal does not make the feature attachable again; the error is the same as for a second
  // attach on a live one.
  EXPECT_EQ(stateErrorOf([&] { feature->attach(context()); }),
            "Use a fresh calls feature for each session.");
  // The refusal travels inside the returned task, so it is read through capture and not with
  // stateErrorOf.
  auto started = async::testing::capture(feature->startCall(std::nullopt, std::nullopt, 7));
  EXPECT_TRUE(started->errorAs<async::StateError>());
}

TEST_F(FeatureFixture, OneNotificationPerControllerChange) {
  feature->attach(context());
  int notified = 0;
  auto sub = feature->onChanged([&](const bool&) { ++notified; });
  auto controller = KivMessengerCalls::callControllerOf(feature);
  invite("in-1");
  EXPECT_EQ(notified, 1);
  invite("in-1");  // repeated: no change
  EXPECT_EQ(notified, 1);
  // The result is held while the scheduler and loop run the decline to its end. The whole decline
  // adds one notification, taking the total from 1 to 2.
  auto declining = controller->decline();
  scheduler.flush();
  async::drain();
  EXPECT_EQ(notified, 2);
  EXPECT_FALSE(feature->isBusy());
  feature->dispose();
}

TEST_F(FeatureFixture, GroupCallsThroughTheFeature) {
  feature->attach(context());
  auto conference = KivMessengerCalls::conferenceCallsOf(feature);
  ASSERT_NE(conference, nullptr);
  int notified = 0;
  auto sub = feature->onChanged([&](const bool&) { ++notified; });
  // Another member's call in room 7: the live room and the ringing offer notify the feature.
  proto::MessengerEvent roster;
  roster.eventType = proto::MessengerEventType::conferenceUpdated;
  roster.roomId = 7;
  roster.conferenceConfId = "c1";
  proto::ConferenceMember other{};
  other.messengerUserId = 2;
  other.partyId = "p2";
  // The same member is listed twice on purpose: the expected count of 2 shows that entries are
  // counted without merging equal ids.
  roster.conferenceMembers = std::vector<proto::ConferenceMember>{other, other};
  // There is no flush or drain after this, so the feature has to take in the roster during publish
  // itself.
  events.publish(roster);
  EXPECT_EQ(feature->conferenceMemberCount(7), 2);
  // A room with no known call gives an empty value, not 0.
  EXPECT_EQ(feature->conferenceMemberCount(8), std::nullopt);
  EXPECT_GE(notified, 1);
  EXPECT_TRUE(feature->isBusy()) << "a ringing group call";
  EXPECT_FALSE(feature->isInConference(7)) << "ringing is not being in it";
  const int before = notified;
  events.publish(roster);  // the same roster again: nothing changed
  EXPECT_EQ(notified, before);
  conference->decline();
  EXPECT_FALSE(feature->isBusy());

  feature->dispose();
  EXPECT_TRUE(conference->isDisposed());
  EXPECT_EQ(KivMessengerCalls::conferenceCallsOf(feature), nullptr);
  EXPECT_EQ(feature->conferenceMemberCount(7), std::nullopt);
  EXPECT_FALSE(feature->isInConference(7));
  // After disposal a refresh finishes quietly, while a join fails with StateError.
  EXPECT_TRUE(async::testing::capture(feature->refreshRoomConference(7))->done);
  EXPECT_TRUE(async::testing::capture(feature->joinConference(7))->errorAs<async::StateError>());
}

// The fixture has already created a feature here, but creating one does not install it, so the
// facade must still find nothing. The OrNull getters return null, callController() throws, and
// startCall delivers the same message through its task.
TEST_F(FeatureFixture, FacadeWithoutAnInstalledFeature) {
  EXPECT_EQ(KivMessengerCalls::conferenceCallsOrNull(), nullptr);
  EXPECT_EQ(KivMessengerCalls::callControllerOrNull(), nullptr);
  EXPECT_EQ(stateErrorOf([] { KivMessengerCalls::callController(); }),
            "Calling is not installed or its session has ended.");
  auto started = async::testing::capture(KivMessengerCalls::startCall(7));
  auto error = started->errorAs<async::StateError>();
  ASSERT_TRUE(error);
  EXPECT_STREQ(error->what(), "Calling is not installed or its session has ended.");
}

}  // namespace
}  // namespace kiv::messenger
