/*
 * Runs one server event stream on behalf of all listeners and fans its events out to them. The
 * first listener leads to startUnderlyingSubscription, which opens the stream and starts pump;
 * pump hands events to onStreamEvent, an ended stream to scheduleReconnect and errors to
 * onStreamFailure. The timers, the stream callbacks and forceReconnect share attempts_, state_ and
 * outageStart_, which describe the current outage. Stopping is asynchronous: while a stop waits
 * for its pump, a start is only noted in restartPending_. Coroutines check their lifetime watch
 * after a wait before they touch the bus, which may be gone by then.
 */
#include "events/messenger_event_bus.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <utility>

#include "async/completion.h"
#include "async/errors.h"
#include "client/endpoints/endpoint_messenger.h"
#include "runtime/app_visibility.h"
#include "session/auth_retry.h"
#include "util/redact.h"

namespace kiv::messenger {

using proto::MessengerEvent;
using proto::MessengerEventType;

namespace {

// Presence is best effort: an unreachable server is not worth a report.
bool isTransportFailure(const std::exception_ptr& error) {
  // Rethrowing gives access to the type behind the exception_ptr. A timeout counts as a transport
  // failure right here; other errors are left to shouldRetryTransport.
  try {
    std::rethrow_exception(error);
  } catch (const async::TimeoutException&) {
    return true;
  } catch (...) {
  }
  return shouldRetryTransport(error);
}

std::function<double()> defaultRandom() {
  // std::function needs a copyable callable, so the engine sits behind a shared_ptr; copies of the
  // function then draw from one sequence instead of repeating each other's numbers.
  auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
  return [engine] { return std::uniform_real_distribution<double>(0.0, 1.0)(*engine); };
}

}  // namespace

// ---- SeenKeys

SeenKeys::SeenKeys(std::size_t capacity) : capacity_(capacity) {
  // One more than the capacity, because insert adds the new key before it removes the oldest one.
  keys_.reserve(capacity + 1);
}

bool SeenKeys::insert(std::string key) {
  auto [it, added] = keys_.insert(std::move(key));
  if (!added) return false;
  // order_ keeps the address of the key inside the set, so a pointer has to leave order_ before
  // its key is erased. With a capacity of 1000, the 1001st distinct key pushes out the first,
  // which would then count as new again.
  order_.push_back(&*it);
  while (keys_.size() > capacity_) {
    const std::string* oldest = order_.front();
    order_.pop_front();
    keys_.erase(*oldest);
  }
  return true;
}

void SeenKeys::clear() {
  // The pointers go first, since they refer to elements of keys_.
  order_.clear();
  keys_.clear();
}

// ---- the server stream subscription

// One subscription to a server stream: the pump reads it until it ends or is cancelled.
// Once cancelled it delivers nothing more.
struct MessengerEventBus::StreamSubscription {
  async::Stream<MessengerEvent> stream;
  bool cancelled = false;
  async::Completion<void> done;  // the pump has finished
};

// ---- construction

std::unique_ptr<MessengerEventBus> MessengerEventBus::attach(
    rpc::EndpointMessenger& messenger, UserEventStreamCall userEventStream, ReportCallback report,
    StreamAuthErrorCallback onStreamAuthError,
    async::Broadcast<MessengerSessionState>& sessionStates, EventBusOptions options) {
  rpc::EndpointMessenger* endpoint = &messenger;
  DeliveryConfirmer confirm = [endpoint](std::vector<std::string> ids) {
    return endpoint->confirmDelivery(ids);
  };
  PresenceSender presence = [endpoint](std::optional<std::int64_t> room, bool foreground) {
    return endpoint->setPresence(room, foreground);
  };
  // The opener runs again for each reconnect, so it calls the stored function without consuming it
  // and builds fresh arguments every time.
  EventStreamOpener open = [call = std::move(userEventStream)] {
    return call(rpc::EndpointMessenger::userEventStreamArgs(knownEventTypeNames()));
  };
  return attachWithFactory(std::move(confirm), std::move(report), std::move(onStreamAuthError),
                           sessionStates, std::move(presence), std::move(open), std::move(options));
}

std::unique_ptr<MessengerEventBus> MessengerEventBus::attachWithFactory(
    DeliveryConfirmer confirmDelivery, ReportCallback report,
    StreamAuthErrorCallback onStreamAuthError,
    async::Broadcast<MessengerSessionState>& sessionStates, PresenceSender setPresence,
    EventStreamOpener openStream, EventBusOptions options) {
  // The constructor is private, which rules out std::make_unique.
  std::unique_ptr<MessengerEventBus> bus(new MessengerEventBus(
      std::move(confirmDelivery), std::move(report), std::move(onStreamAuthError),
      std::move(setPresence), std::move(openStream), std::move(options)));
  bus->subscribeToSessionStates(sessionStates);
  return bus;
}

MessengerEventBus::MessengerEventBus(DeliveryConfirmer confirmDelivery, ReportCallback report,
                                     StreamAuthErrorCallback onStreamAuthError,
                                     PresenceSender setPresence, EventStreamOpener openStream,
                                     EventBusOptions options)
    : scheduler_(options.scheduler != nullptr ? options.scheduler : &async::Scheduler::real()),
      random_(options.random ? std::move(options.random) : defaultRandom()),
      platformLifecycleState_(std::move(options.platformLifecycleState)),
      openStream_(std::move(openStream)),
      setPresence_(std::move(setPresence)),
      report_(std::move(report)),
      onStreamAuthError_(std::move(onStreamAuthError)),
      reconnectTimer_(*scheduler_,
                      [this] {
                        // Listeners may have left or the application may have gone to the
                        // background during the delay, so the conditions are tested again when the
                        // timer fires.
                        if (!disposed_ && hasListeners() && !backgrounded_) startUnderlyingSubscription();
                      }),
      confirmTimer_(*scheduler_, [this] { onConfirmTimer(); }),
      watchdog_(*scheduler_, [this] { watchdogTick(); }),
      deliveryAcks_(std::move(confirmDelivery), [this](std::exception_ptr e) { this->report(std::move(e)); },
                    *scheduler_, std::move(options.isAppActive)) {
  if (!platformLifecycleState_) {
    platformLifecycleState_ = [] { return AppVisibility::instance().lifecycleState(); };
  }
}

MessengerEventBus::~MessengerEventBus() {
  // Ending the lifetime comes first: cancelling the stream may resume pump or a waiting stop, and
  // they must find the bus gone rather than call into it. Exceptions from the cancel are swallowed
  // because they must not leave a destructor.
  lifetime_.end();
  disposed_ = true;
  sessionStateSubscription_.cancel();
  if (auto sub = std::exchange(subscription_, nullptr)) {
    sub->cancelled = true;
    try {
      sub->stream.cancel();
    } catch (...) {
    }
  }
  deliveryAcks_.dispose();
}

void MessengerEventBus::subscribeToSessionStates(
    async::Broadcast<MessengerSessionState>& sessionStates) {
  // The subscription is cancelled by dispose and by the destructor, before `this` goes away.
  sessionStateSubscription_ =
      sessionStates.listen([this](const MessengerSessionState& s) { onSessionState(s); });
}

std::vector<std::string> MessengerEventBus::knownEventTypeNames() {
  const auto& names = proto::EnumInfo<MessengerEventType>::names;
  return {names.begin(), names.end()};
}

async::Duration MessengerEventBus::backoffFor(int attempts, double uniform) {
  // Attempts are 1-based and clamped to the table, so the seventh and all later ones use 30000 ms.
  // The jitter factor lies in [0.8, 1.2): attempt 1 with uniform 0.25 gives 500 * 0.9 = 450 ms,
  // attempt 10 with uniform 0 gives 30000 * 0.8 = 24000 ms.
  const int index = std::clamp(attempts - 1, 0, static_cast<int>(kBackoffTable.size()) - 1);
  const double jitter = 0.8 + 0.4 * uniform;
  const double ms = static_cast<double>(kBackoffTable[index].count()) * jitter;
  return async::Duration{static_cast<async::Duration::rep>(std::llround(ms))};
}

// ---- listeners

ObservedBroadcast<MessengerEvent>& MessengerEventBus::eventsController() {
  if (!events_) {
    events_ = std::make_unique<ObservedBroadcast<MessengerEvent>>(
        ObservedBroadcast<MessengerEvent>::Hooks{
            [this] { onFirstListener(); }, [this] { onLastListenerGone(); },
            [this](std::exception_ptr e) { report(std::move(e)); }});
    // A broadcast first requested after disposal is closed at once, so listen returns an empty
    // subscription and no hook runs.
    if (disposed_) events_->close();
  }
  return *events_;
}

ObservedBroadcast<MessengerEvent>& MessengerEventBus::events() {
  return eventsController();
}

bool MessengerEventBus::hasListeners() const {
  return events_ && events_->listenerCount() > 0;
}

// ObservedBroadcast counts the new listener before it calls this hook, so hasListeners() is
// already true here. The watchdog was stopped with the last listener and resumes at once if
// heartbeats have been seen before.
void MessengerEventBus::onFirstListener() {
  if (disposed_) return;
  if (heartbeatSeen_) startWatchdog();
  startUnderlyingSubscription();
}

void MessengerEventBus::onLastListenerGone() {
  watchdog_.stop();
  stopUnderlyingSubscription();
}

void MessengerEventBus::emitLocal(const MessengerEvent& event) {
  if (disposed_) return;
  eventsController().publish(event);
}

// ---- the server stream

void MessengerEventBus::startUnderlyingSubscription() {
  if (disposed_) return;
  // The old pump has not finished yet. The last stop in flight picks the request up, so two
  // streams do not run side by side.
  if (isStopping()) {
    restartPending_ = true;
    return;
  }
  if (subscription_) return;
  auto sub = std::make_shared<StreamSubscription>();
  try {
    sub->stream = openStream_();
  } catch (...) {
    // An opener that throws is handled like a stream that failed later, with the same
    // authentication check and back-off.
    onStreamFailure(std::current_exception());
    return;
  }
  subscription_ = sub;
  // Opening counts as activity; otherwise the watchdog would measure a new stream against the last
  // event of the previous one.
  lastEventTime_ = scheduler_->now();
  armConfirmation();
  // Last: the pump may hand over buffered events at once.
  pump(this, lifetime_.watch(), std::move(sub));
}

QCoro::Task<> MessengerEventBus::pump(MessengerEventBus* bus, async::Alive alive,
                                      std::shared_ptr<StreamSubscription> sub) {
  for (;;) {
    std::optional<MessengerEvent> event;
    std::exception_ptr failure;
    try {
      auto next = co_await sub->stream.next();
      event = std::move(next);
    } catch (...) {
      failure = std::current_exception();
    }
    // The bus pointer may dangle after the wait, so alive is tested before any use of it. A
    // cancelled subscription also drops an event or error that was already on its way.
    if (!alive || sub->cancelled) break;
    if (failure) {
      bus->onStreamFailure(failure);
      break;
    }
    if (!event) {
      bus->scheduleReconnect(nullptr);
      break;
    }
    bus->onStreamEvent(*event);
  }
  // Reached from every break above. stopUnderlyingSubscription waits for this completion and would
  // otherwise keep isStopping() true.
  sub->done.complete();
}

void MessengerEventBus::armConfirmation() {
  confirmTimer_.stop();
  // Both are tested because forceResubscribe sets reconnecting without counting an attempt, and
  // forceReconnect clears attempts_ without changing state_.
  if (state_ != MessengerConnectionState::healthy || attempts_ != 0) {
    confirmTimer_.start(kReconnectConfirmation);
  }
}

void MessengerEventBus::onConfirmTimer() {
  // A subscription that stayed up for 2 s counts as restored even before its first event.
  if (disposed_ || isStopping() || !hasListeners() || backgrounded_ || !subscription_) return;
  if (attempts_ == 0 && state_ == MessengerConnectionState::healthy) return;
  forgetOutage();
  setConnectionState(MessengerConnectionState::healthy);
}

void MessengerEventBus::cancelSubscription(const std::shared_ptr<StreamSubscription>& sub) {
  if (sub->cancelled) return;
  // Set before the cancel, which may resume pump; pump would otherwise take the end of the stream
  // for a failure and schedule a reconnect.
  sub->cancelled = true;
  try {
    sub->stream.cancel();
  } catch (...) {
    report(std::current_exception());
  }
}

// Callers may drop the returned task: the part up to the first wait runs at once, so the timers
// are stopped and the subscription is cancelled when the call returns.
QCoro::Task<void> MessengerEventBus::stopUnderlyingSubscription() {
  auto alive = lifetime_.watch();
  reconnectTimer_.stop();
  confirmTimer_.stop();
  std::shared_ptr<StreamSubscription> sub = subscription_;
  if (!sub) co_return;
  ++stopsInFlight_;
  cancelSubscription(sub);
  async::Completion<void> done = sub->done;
  co_await done;
  if (!alive) co_return;
  // A start that ran meanwhile (restart pending) owns a new subscription: keep that one.
  if (subscription_ == sub) subscription_.reset();
  // Overlapping stops wait for the same pump; only the last to finish may act on restartPending_.
  if (--stopsInFlight_ > 0) co_return;
  if (restartPending_) {
    restartPending_ = false;
    if (!disposed_ && hasListeners() && !backgrounded_) startUnderlyingSubscription();
  }
}

void MessengerEventBus::onStreamEvent(const MessengerEvent& event) {
  if (disposed_) return;
  lastEventTime_ = scheduler_->now();
  const bool heartbeat = event.eventType == MessengerEventType::heartbeat;
  // The first heartbeat shows that the server sends them, and from then on silence can be judged.
  // The flag stays set for later streams.
  if (heartbeat && !heartbeatSeen_) {
    heartbeatSeen_ = true;
    startWatchdog();
  }
  // Any event, a heartbeat or a repetition included, proves that the stream works and ends the
  // outage.
  if (attempts_ != 0 || state_ != MessengerConnectionState::healthy) {
    forgetOutage();
    setConnectionState(MessengerConnectionState::healthy);
  }
  if (heartbeat) return;
  if (event.message && !event.message->matrixEventId.empty()) {
    const std::string& id = event.message->matrixEventId;
    // The key joins event type and message id, so different event types about one message all pass
    // while a repeated one is dropped. Events without a message id skip this check.
    std::string key(proto::enumName(event.eventType));
    key.reserve(key.size() + 1 + id.size());
    key += ':';
    key += id;
    if (!seenKeys_.insert(std::move(key))) return;
    if (event.eventType == MessengerEventType::messageCreated) deliveryAcks_.noteDelivered(id);
  }
  if (events_) events_->publish(event);
}

// The stop started here must not be awaited: when pump is the caller, the stop waits for that same
// pump to finish.
void MessengerEventBus::onStreamFailure(std::exception_ptr error) {
  if (disposed_) return;
  // The same failures that the auth-retry rule treats as a lost session.
  if (isAuthFailure(error)) {
    // The runtime heals the session; the stream comes back with the active session state,
    // forceReconnect or the watchdog.
    stopUnderlyingSubscription();
    if (onStreamAuthError_) {
      try {
        onStreamAuthError_(error);
      } catch (...) {
        report(std::current_exception());
      }
    }
    return;
  }
  scheduleReconnect(std::move(error));
}

void MessengerEventBus::scheduleReconnect(std::exception_ptr error) {
  if (disposed_) return;
  // Started before the early return below, so periodic checks go on even when no reconnect is
  // scheduled here.
  startWatchdog();
  confirmTimer_.stop();
  if (auto sub = std::exchange(subscription_, nullptr)) cancelSubscription(sub);
  // While a reconnect is already pending, a further failure neither counts as an attempt nor
  // extends the delay.
  if (reconnectTimer_.isActive() || backgrounded_ || !hasListeners()) return;
  ++attempts_;
  const async::Duration now = scheduler_->now();
  if (!outageStart_) outageStart_ = now;
  const async::Duration delay = nextBackoff();
  // Failures 1 and 2 give reconnecting, the third gives disconnected. A stream that simply ends
  // counts too.
  setConnectionState(attempts_ < kDisconnectedAfterAttempts ? MessengerConnectionState::reconnecting
                                                            : MessengerConnectionState::disconnected);
  // With a jitter factor of 1 and attempts that fail at once, the first seven waits add up to 61.5
  // s and the tenth failure comes at 121.5 s, which is the first past the limit. A plain end of
  // stream carries no error and leaves the report to a later failure.
  if (error && !outageReported_ && now - *outageStart_ >= kOutageReportAfter) {
    outageReported_ = true;
    // Error texts of the stream may quote a whole protocol message, credentials included.
    StreamOutage outage(now - *outageStart_, attempts_, redactSecrets(describeTransportError(error)));
    report(std::make_exception_ptr(std::move(outage)));
  }
  reconnectTimer_.start(delay);
}

async::Duration MessengerEventBus::nextBackoff() {
  return backoffFor(attempts_, random_());
}

void MessengerEventBus::forgetOutage() {
  attempts_ = 0;
  outageStart_.reset();
  outageReported_ = false;
}

// ---- watchdog

void MessengerEventBus::startWatchdog() {
  if (!watchdog_.isActive()) watchdog_.startPeriodic(kWatchdogPeriod);
}

void MessengerEventBus::watchdogTick() {
  if (disposed_ || isStopping() || !hasListeners()) return;
  if (backgrounded_) {
    // A resume that never reached the bus: the platform says the application is back.
    if (!backgroundFlagIsStale()) return;
    backgrounded_ = false;
  }
  if (!subscription_) {
    // A pending reconnect keeps its back-off; the watchdog steps in only when nothing else is
    // going to open the stream.
    if (!reconnectTimer_.isActive()) startUnderlyingSubscription();
    return;
  }
  // Without heartbeats a quiet stream is not a dead one.
  if (heartbeatSeen_ && lastEventTime_ && scheduler_->now() - *lastEventTime_ >= kHeartbeatStaleness) {
    // The check runs every 20 s, so a silent stream is noticed roughly 150 to 170 s after its last
    // event.
    forceResubscribe();
  }
}

bool MessengerEventBus::backgroundFlagIsStale() const {
  const std::optional<AppLifecycleState> state = platformLifecycleState_();
  // An unknown platform state does not count as stale, so the bus stays in the background.
  return state && *state != AppLifecycleState::paused && *state != AppLifecycleState::detached;
}

QCoro::Task<void> MessengerEventBus::forceResubscribe() {
  auto alive = lifetime_.watch();
  reconnectTimer_.stop();
  setConnectionState(MessengerConnectionState::reconnecting);
  auto stop = stopUnderlyingSubscription();
  co_await stop;
  if (!alive) co_return;
  // The stop may already have started a new stream for a pending restart; this call then finds
  // subscription_ set and does nothing.
  if (!disposed_ && hasListeners() && !backgrounded_) startUnderlyingSubscription();
}

// ---- session and lifecycle

void MessengerEventBus::onSessionState(MessengerSessionState state) {
  if (disposed_) return;
  switch (state) {
    case MessengerSessionState::refreshing:
    case MessengerSessionState::expired:
    case MessengerSessionState::error:
      stopUnderlyingSubscription();
      break;
    case MessengerSessionState::active:
      if (hasListeners() && !backgrounded_) startUnderlyingSubscription();
      break;
    case MessengerSessionState::uninitialised:
      break;
  }
}

void MessengerEventBus::onAppLifecycleChanged(AppLifecycleState state) {
  if (disposed_) return;
  switch (state) {
    case AppLifecycleState::resumed:
      // Only a real change passes: paused followed by detached sends presence once, and resumed
      // without a preceding pause does nothing.
      if (!backgrounded_) return;
      backgrounded_ = false;
      sendPresence(true);
      if (hasListeners()) startUnderlyingSubscription();
      break;
    case AppLifecycleState::paused:
    case AppLifecycleState::detached:
      if (backgrounded_) return;
      backgrounded_ = true;
      // Its ticks are what discover a missed resume while the stream is closed.
      startWatchdog();
      sendPresence(false);
      stopUnderlyingSubscription();
      break;
    case AppLifecycleState::inactive:
    case AppLifecycleState::hidden:
      break;
  }
}

void MessengerEventBus::forceReconnect() {
  if (disposed_ || !hasListeners() || backgrounded_) return;
  if (subscription_ && !isStopping() && !reconnectTimer_.isActive() &&
      state_ == MessengerConnectionState::healthy) {
    return;
  }
  reconnectTimer_.stop();
  stopUnderlyingSubscription();
  // The next failure starts again at the 500 ms step. state_ stays as it is until an event or the
  // confirmation timer makes it healthy.
  forgetOutage();
  // Waits for the stop above when one is in progress (restart pending).
  startUnderlyingSubscription();
}

void MessengerEventBus::sendPresence(bool foreground) {
  if (!setPresence_) return;
  firePresence(setPresence_, foreground, [this](std::exception_ptr e) { report(std::move(e)); },
               lifetime_.watch());
}

// Static, with its arguments taken by value, so the coroutine frame owns what it needs if the bus
// dies during the call. The report callback captures the bus and is therefore called only while
// alive holds.
QCoro::Task<> MessengerEventBus::firePresence(PresenceSender sender, bool foreground,
                                              ReportCallback report, async::Alive alive) {
  std::exception_ptr failure;
  try {
    auto call = sender(std::nullopt, foreground);
    co_await call;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && alive && !isTransportFailure(failure)) report(failure);
}

// ---- state, reports, disposal

void MessengerEventBus::setConnectionState(MessengerConnectionState state) {
  if (disposed_ || state == state_) return;
  // Stored before publishing, so a listener that asks connectionState() sees the new value.
  state_ = state;
  stateController_.publish(state);
}

void MessengerEventBus::report(std::exception_ptr error) {
  if (!report_) return;
  try {
    report_(std::move(error));
  } catch (...) {
  }
}

QCoro::Task<void> MessengerEventBus::dispose() {
  if (disposed_) co_return;
  auto alive = lifetime_.watch();
  // Set before the stop, so that neither a pending restart nor a timer callback can open a new
  // stream while this waits.
  disposed_ = true;
  reconnectTimer_.stop();
  watchdog_.stop();
  confirmTimer_.stop();
  sessionStateSubscription_.cancel();
  auto stop = stopUnderlyingSubscription();
  co_await stop;
  if (!alive) co_return;
  // Closed only after the pump has ended; closing drops the listeners without running
  // onLastListenerGone.
  if (events_) events_->close();
  stateController_.close();
  seenKeys_.clear();
  deliveryAcks_.dispose();
}

// The rethrow serves only to find out whether the error is a StreamOutage; the reporter receives
// the original exception in either case.
void reportEventBusError(ErrorReporter& reporter, std::exception_ptr error) {
  ErrorTags tags{{"source", "event_bus"}};
  try {
    std::rethrow_exception(error);
  } catch (const StreamOutage& outage) {
    tags.merge(outage.tags());
  } catch (...) {
  }
  reporter.report(std::move(error), tags);
}

}  // namespace kiv::messenger
