#pragma once
// The one user event stream of a signed-in messenger session.
//
// The bus opens the server's userEventStream when its first listener subscribes and closes it
// when the last one leaves. It hands every event to all listeners, drops heartbeats and
// repeated events, keeps the stream alive across failures (back-off with jitter, a 2 s
// confirmation of a new subscription, a 20 s watchdog that notices a silent stream), follows
// the session state and the application lifecycle, publishes the stream's health as
// MessengerConnectionState, acknowledges new messages and reports an outage of two minutes
// or more once.
//
//   auto bus = MessengerEventBus::attach(endpoints.messenger, openUserEventStream, report,
//                                        onStreamAuthError, sessionStates);
//   auto sub = bus->events().listen([](const proto::MessengerEvent& e) { ... });
//   ...
//   co_await bus->dispose();
//
// Everything runs on the application's event loop; every timer goes through the scheduler.
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <qcoro/qcorotask.h>

#include "async/lifetime.h"
#include "async/scheduler.h"
#include "async/stream.h"
#include "errors/error_reporter.h"
#include "events/delivery_ack_sender.h"
#include "events/messenger_connection_state.h"
#include "events/observed_broadcast.h"
#include "events/stream_outage.h"
#include "protocol/messenger_event.h"
#include "protocol/wire/json.h"
#include "runtime/app_lifecycle.h"
#include "session/messenger_session_state.h"

namespace kiv::rpc {
class EndpointMessenger;
}

namespace kiv::messenger {

// Opens a new user event stream.
using EventStreamOpener = std::function<async::Stream<proto::MessengerEvent>()>;
// The messenger endpoint's streaming call "userEventStream" with the given arguments (as built
// by EndpointMessenger::userEventStreamArgs); the client's method streams provide it.
using UserEventStreamCall = std::function<async::Stream<proto::MessengerEvent>(proto::Json args)>;
// The messenger endpoint's setPresence.
using PresenceSender =
    std::function<QCoro::Task<void>(std::optional<std::int64_t> currentRoomId, bool foreground)>;
// Called when the stream fails for lack of authentication; the runtime heals the session.
using StreamAuthErrorCallback = std::function<void(std::exception_ptr error)>;

struct EventBusOptions {
  // Scheduler::real() when null.
  async::Scheduler* scheduler = nullptr;
  // Uniform numbers in [0, 1) for the back-off jitter; a generator of the bus's own when empty.
  std::function<double()> random;
  // The platform's current lifecycle state (AppVisibility's when empty); the watchdog uses it
  // to notice a resume that never reached the bus.
  std::function<std::optional<AppLifecycleState>()> platformLifecycleState;
  // Whether the user can see the application (AppVisibility's isActive when empty); new
  // messages are acknowledged only then.
  std::function<bool()> isAppActive;
};

// The insertion-ordered set of the last `capacity` duplicate keys.
class SeenKeys {
 public:
  explicit SeenKeys(std::size_t capacity);
  // False when the key is held already (its position does not change); otherwise adds it and
  // forgets the oldest keys beyond the capacity.
  bool insert(std::string key);
  bool contains(const std::string& key) const { return keys_.contains(key); }
  std::size_t size() const { return keys_.size(); }
  void clear();

 private:
  std::size_t capacity_;
  std::unordered_set<std::string> keys_;
  std::deque<const std::string*> order_;  // element addresses survive rehashing
};

class MessengerEventBus {
 public:
  static constexpr std::array<async::Duration, 7> kBackoffTable{
      async::Duration{500}, async::Duration{1'000}, async::Duration{2'000}, async::Duration{4'000},
      async::Duration{8'000}, async::Duration{16'000}, async::Duration{30'000}};
  static constexpr int kDisconnectedAfterAttempts = 3;
  static constexpr async::Duration kOutageReportAfter{120'000};
  static constexpr async::Duration kReconnectConfirmation{2'000};
  static constexpr async::Duration kWatchdogPeriod{20'000};
  static constexpr async::Duration kHeartbeatStaleness{150'000};
  static constexpr std::size_t kSeenKeysKept = 1'000;

  // Builds the bus on the session's messenger endpoint: presence through setPresence,
  // acknowledgements through confirmDelivery, and the stream through `userEventStream` called
  // with the capability list and the names of all 32 event types. The endpoint object must
  // outlive the bus.
  static std::unique_ptr<MessengerEventBus> attach(
      rpc::EndpointMessenger& messenger, UserEventStreamCall userEventStream, ReportCallback report,
      StreamAuthErrorCallback onStreamAuthError,
      async::Broadcast<MessengerSessionState>& sessionStates, EventBusOptions options = {});

  // The same over any collaborators (tests pass fakes). Subscribes to the session states.
  static std::unique_ptr<MessengerEventBus> attachWithFactory(
      DeliveryConfirmer confirmDelivery, ReportCallback report,
      StreamAuthErrorCallback onStreamAuthError,
      async::Broadcast<MessengerSessionState>& sessionStates, PresenceSender setPresence,
      EventStreamOpener openStream, EventBusOptions options = {});

  // The names of all MessengerEventType values in declaration order (the known event types
  // announced when the stream is opened).
  static std::vector<std::string> knownEventTypeNames();
  // Back-off before the given attempt (1-based) for a jitter number in [0, 1).
  static async::Duration backoffFor(int attempts, double uniform);

  MessengerEventBus(const MessengerEventBus&) = delete;
  MessengerEventBus& operator=(const MessengerEventBus&) = delete;
  ~MessengerEventBus();

  // Every event of the stream (and the local ones), without heartbeats and repetitions. The
  // first listener opens the server stream; the last one leaving closes it.
  ObservedBroadcast<proto::MessengerEvent>& events();

  MessengerConnectionState connectionState() const { return state_; }
  // Each change of the connection state (never the current value on subscribe).
  async::Broadcast<MessengerConnectionState>& connectionStateStream() { return stateController_; }

  bool hasListeners() const;

  // Delivers a locally made event (a room this client created) to the current listeners:
  // no duplicate check, no acknowledgement, no effect on the connection state.
  void emitLocal(const proto::MessengerEvent& event);

  // Makes sure a fresh subscription runs unless the stream already runs healthy.
  void forceReconnect();

  // The runtime hands every lifecycle change here first.
  void onAppLifecycleChanged(AppLifecycleState state);

  // Ends the bus for good; a second call does nothing.
  QCoro::Task<void> dispose();
  bool isDisposed() const { return disposed_; }

  // For diagnostics and tests.
  bool isStopping() const { return stopsInFlight_ > 0; }
  bool isRestartPending() const { return restartPending_; }
  bool isBackgrounded() const { return backgrounded_; }
  bool hasSubscription() const { return subscription_ != nullptr; }

 private:
  struct StreamSubscription;

  MessengerEventBus(DeliveryConfirmer confirmDelivery, ReportCallback report,
                    StreamAuthErrorCallback onStreamAuthError, PresenceSender setPresence,
                    EventStreamOpener openStream, EventBusOptions options);
  void subscribeToSessionStates(async::Broadcast<MessengerSessionState>& sessionStates);

  static QCoro::Task<> pump(MessengerEventBus* bus, async::Alive alive,
                            std::shared_ptr<StreamSubscription> sub);
  static QCoro::Task<> firePresence(PresenceSender sender, bool foreground, ReportCallback report,
                                    async::Alive alive);

  void onFirstListener();
  void onLastListenerGone();
  void startUnderlyingSubscription();
  QCoro::Task<void> stopUnderlyingSubscription();
  QCoro::Task<void> forceResubscribe();
  void cancelSubscription(const std::shared_ptr<StreamSubscription>& sub);
  void armConfirmation();
  void onConfirmTimer();

  void onStreamEvent(const proto::MessengerEvent& event);
  void onStreamFailure(std::exception_ptr error);
  void scheduleReconnect(std::exception_ptr error);
  async::Duration nextBackoff();
  void forgetOutage();

  void startWatchdog();
  void watchdogTick();
  bool backgroundFlagIsStale() const;

  void onSessionState(MessengerSessionState state);
  void setConnectionState(MessengerConnectionState state);
  void sendPresence(bool foreground);
  void report(std::exception_ptr error);
  ObservedBroadcast<proto::MessengerEvent>& eventsController();

  async::Scheduler* scheduler_;
  std::function<double()> random_;
  std::function<std::optional<AppLifecycleState>()> platformLifecycleState_;
  EventStreamOpener openStream_;
  PresenceSender setPresence_;
  ReportCallback report_;
  StreamAuthErrorCallback onStreamAuthError_;

  bool disposed_ = false;
  int attempts_ = 0;
  std::optional<async::Duration> outageStart_;
  bool outageReported_ = false;
  async::Timer reconnectTimer_;
  async::Timer confirmTimer_;
  async::Timer watchdog_;
  std::optional<async::Duration> lastEventTime_;
  bool heartbeatSeen_ = false;
  MessengerConnectionState state_ = MessengerConnectionState::healthy;
  bool backgrounded_ = false;
  SeenKeys seenKeys_{kSeenKeysKept};
  int stopsInFlight_ = 0;
  bool restartPending_ = false;
  std::unique_ptr<ObservedBroadcast<proto::MessengerEvent>> events_;
  async::Broadcast<MessengerConnectionState> stateController_;
  std::shared_ptr<StreamSubscription> subscription_;
  async::Subscription sessionStateSubscription_;
  DeliveryAckSender deliveryAcks_;
  async::Lifetime lifetime_;
};

// The runtime's report callback for the bus: tags "source" = "event_bus", plus the outage's own
// tags when the error is a StreamOutage.
void reportEventBusError(ErrorReporter& reporter, std::exception_ptr error);

}  // namespace kiv::messenger
