/*
 * Adapts the messenger's call and conference controllers to the surfaces that the overlay layers
 * drive, and fills the bundle of callbacks each layer runs on. A bundle's controller callback asks
 * the calls facade for the current controller on every call and wraps it in an adapter, which a
 * function static keeps while the controller stays the same. The session's calls feature is made
 * here too, over an engine adapter that loads on first use. Test media has to be set before that
 * feature is made, because the options are copied into it. The statics are changed without a lock,
 * so callers must stay on one thread.
 */
#include "calls/call_program_wiring.h"

#include "async/detach.h"
#include "calls/call_controller.h"
#include "calls/conference_controller.h"
#include "calls/conference_overlay_host.h"
#ifdef QV_HAVE_GST_CALLS
#include "calls/calls_engine.h"
#include "calls/gst/gst_webrtc_adapter.h"
#endif
#include "calls/kiv_messenger_calls.h"
#include "contacts/kiv_messenger_contact_cards.h"
#include "rooms/kiv_messenger_rooms.h"
#include "runtime/call_name_cache.h"
#include "runtime/kiv_messenger.h"
#include "settings/kiv_messenger_settings.h"

namespace quorvale {

namespace {

// The surface's methods return nothing, so the coroutines of accept, decline and hangup are handed
// to detach and run on by themselves. The user of the surface follows the call through state() and
// onChanged().
class ControllerSurface final : public CallControlSurface {
 public:
  explicit ControllerSurface(std::shared_ptr<kiv::messenger::CallController> controller)
      : controller_(std::move(controller)) {}
  const kiv::messenger::call::CallState& state() const override { return controller_->state(); }
  kiv::async::Subscription onChanged(std::function<void()> listener) override {
    return controller_->onChanged(std::move(listener));
  }
  void accept() override { kiv::async::detach(controller_->accept()); }
  void decline() override { kiv::async::detach(controller_->decline()); }
  void hangup() override { kiv::async::detach(controller_->hangup()); }
  void toggleMute() override { controller_->toggleMute(); }
  void toggleSpeaker() override { controller_->toggleSpeaker(); }
  // Serves as the identity check in callControlSurfaceOf. The adapter co-owns its controller, so
  // while the adapter is held no new controller can turn up at the same address and be taken for
  // the old one.
  const kiv::messenger::CallController* controller() const { return controller_.get(); }

 private:
  std::shared_ptr<kiv::messenger::CallController> controller_;
};

// A setting that was never stored counts as false, so no cards show on a call until they are
// turned on.
QCoro::Task<bool> readShowCardsOnCall() {
  const auto settings = co_await kiv::messenger::KivMessenger::notificationSettings().get();
  co_return settings.showCardsOnCall.value_or(false);
}

// A null listing becomes an empty vector, so the card code gets a list in either case.
QCoro::Task<std::vector<kiv::proto::RoomSummary>> listFirstRooms() {
  const auto rooms = co_await kiv::messenger::KivMessenger::rooms().list();
  co_return rooms ? rooms->copied() : std::vector<kiv::proto::RoomSummary>{};
}

QCoro::Task<std::optional<kiv::proto::ContactCardInfo>> prefetchCallerCard(std::int64_t userId) {
  auto card = co_await kiv::messenger::KivMessenger::contactCards().prefetch(userId);
  co_return card;
}

#ifdef QV_HAVE_GST_CALLS
// Empty means that newProgramCallsFeature uses default-constructed options.
std::optional<kiv::messenger::GstMediaOptions>& testMedia() {
  static std::optional<kiv::messenger::GstMediaOptions> options;
  return options;
}
#endif

// The group-call counterpart of ControllerSurface. Here decline and stopScreenShare are plain
// calls on the controller, while accept, leave and the start of a share are coroutines and get
// detached.
class ConferenceSurface final : public ConferenceControlSurface {
 public:
  explicit ConferenceSurface(std::shared_ptr<kiv::messenger::ConferenceCallController> controller)
      : controller_(std::move(controller)) {}
  const kiv::messenger::conference::ConferenceCallState& state() const override { return controller_->state(); }
  kiv::async::Subscription onChanged(std::function<void()> listener) override {
    return controller_->onChanged(std::move(listener));
  }
  void accept() override { kiv::async::detach(controller_->accept()); }
  void decline() override { controller_->decline(); }
  void leave() override { kiv::async::detach(controller_->leave()); }
  void toggleMute() override { controller_->toggleMute(); }
  void toggleSpeaker() override { controller_->toggleSpeaker(); }
  void startScreenShare(const std::string& sourceId) override {
    kiv::async::detach(startShare(controller_, sourceId));
  }
  void stopScreenShare() override { controller_->stopScreenShare(); }
  QCoro::Task<std::vector<kiv::messenger::ScreenShareSource>> listScreenShareSources() override {
    return controller_->listScreenShareSources();
  }
  // Returns null when there is no renderer, when the engine cannot be had, and in a build without
  // QV_HAVE_GST_CALLS, so the caller has to cope without a view.
  QWidget* buildScreenView(QWidget* parent) override {
#ifdef QV_HAVE_GST_CALLS
    // A renderer comes from the engine, so its module is loaded by now.
    const CallsEngine* engine = callsEngine();
    if (auto renderer = controller_->screenShareRenderer(); renderer && engine) {
      return engine->buildView(*renderer, parent);
    }
#else
    (void)parent;
#endif
    return nullptr;
  }
  const kiv::messenger::ConferenceCallController* controller() const { return controller_.get(); }

 private:
  // Takes both arguments by value, so the coroutine's frame owns them. The share can then go on
  // after the caller's string is gone or the adapter has been replaced, which a member coroutine
  // reading controller_ through this could not promise.
  static QCoro::Task<> startShare(std::shared_ptr<kiv::messenger::ConferenceCallController> controller,
                                  std::string sourceId) {
    co_await controller->startScreenShare(sourceId);
  }
  std::shared_ptr<kiv::messenger::ConferenceCallController> controller_;
};

// The new state itself is dropped: the event serves as a signal to rebuild.
kiv::async::Subscription listenToSessionState(std::function<void()> rebuild) {
  return kiv::messenger::KivMessenger::sessionStateStream().listen(
      [rebuild = std::move(rebuild)](const auto&) { rebuild(); });
}

}  // namespace

std::shared_ptr<ConferenceControlSurface> conferenceSurfaceOf(
    const std::shared_ptr<kiv::messenger::ConferenceCallController>& controller) {
  static std::shared_ptr<ConferenceSurface> held;
  // Letting go of the adapter here also releases its share of a disposed controller, instead of
  // holding it until the next call comes.
  if (!controller || controller->isDisposed()) {
    held.reset();
    return nullptr;
  }
  // Asking twice with controller A gives the same adapter both times; asking with B then makes a
  // new one, and holders of A's adapter keep theirs alive.
  if (!held || held->controller() != controller.get()) held = std::make_shared<ConferenceSurface>(controller);
  return held;
}

ConferenceOverlayDeps programConferenceOverlayDeps() {
  ConferenceOverlayDeps deps;
  deps.scheduler = &kiv::async::Scheduler::real();
  deps.controller = [] { return conferenceSurfaceOf(kiv::messenger::KivMessengerCalls::conferenceCallsOrNull()); };
  deps.roomName = [](std::int64_t roomId) { return kiv::messenger::CallNameCache::get(roomId); };
  deps.alert = createCallAlertTick();
  deps.isInitialized = [] { return kiv::messenger::KivMessenger::isInitialized(); };
  deps.roomDetails = [](std::int64_t roomId) { return kiv::messenger::KivMessenger::rooms().get(roomId); };
  deps.sessionEvents = listenToSessionState;
  return deps;
}

// Copies the options, so the caller's object may go away afterwards; null returns to the defaults.
// A feature that already exists keeps the media it was made with.
void setCallsMediaForTesting(const kiv::messenger::GstMediaOptions* options) {
#ifdef QV_HAVE_GST_CALLS
  if (options) {
    testMedia() = *options;
  } else {
    testMedia().reset();
  }
#else
  (void)options;
#endif
}

std::shared_ptr<kiv::messenger::MessengerCallsFeature> newProgramCallsFeature() {
#ifdef QV_HAVE_GST_CALLS
  if (!callsEngineAvailable()) return nullptr;
  // Captured by value below, since the factory may run after this function has returned.
  const kiv::messenger::GstMediaOptions media = testMedia().value_or(kiv::messenger::GstMediaOptions{});
  return kiv::messenger::KivMessengerCalls::feature(
      [media](std::shared_ptr<kiv::messenger::ErrorReporter> reporter, kiv::async::Scheduler& scheduler) {
        return lazyEngineAdapter(std::move(reporter), media, scheduler);
      });
#else
  return nullptr;
#endif
}

// Follows the same rules as conferenceSurfaceOf, with a static of its own, so a one-to-one call
// and a conference do not push out each other's adapter.
std::shared_ptr<CallControlSurface> callControlSurfaceOf(
    const std::shared_ptr<kiv::messenger::CallController>& controller) {
  static std::shared_ptr<ControllerSurface> held;
  if (!controller || controller->isDisposed()) {
    held.reset();
    return nullptr;
  }
  if (!held || held->controller() != controller.get()) held = std::make_shared<ControllerSurface>(controller);
  return held;
}

CallOverlayDeps programCallOverlayDeps() {
  CallOverlayDeps deps;
  deps.scheduler = &kiv::async::Scheduler::real();
  deps.controller = [] { return callControlSurfaceOf(kiv::messenger::KivMessengerCalls::callControllerOrNull()); };
  // The name is looked up by the peer's room, not by a user id.
  deps.peerName = [](const CallPeerRef& ref) { return kiv::messenger::CallNameCache::get(ref.roomId); };
  deps.alert = createCallAlertTick();
  deps.cards.isInitialized = [] { return kiv::messenger::KivMessenger::isInitialized(); };
  deps.cards.showCardsOnCall = readShowCardsOnCall;
  deps.cards.listRooms = listFirstRooms;
  deps.cards.prefetchCard = prefetchCallerCard;
  deps.sessionEvents = listenToSessionState;
  return deps;
}

}  // namespace quorvale
