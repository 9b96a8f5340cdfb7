/*
 * Ties one messenger session to a one-to-one call controller and a group-call controller, and lets
 * static functions find them again. attach() builds both over one shared adapter and call RPC, and
 * changes in either are passed on through notifyChanged(). Before attach() and after dispose()
 * there are no controllers: queries answer false or nullopt, while starting or joining throws a
 * StateError. The static lookups cast a feature back to the local class, so another implementation
 * of the interface gives null.
 */
#include "calls/kiv_messenger_calls.h"

#include <utility>

#include "async/errors.h"
#include "calls/call_controller.h"
#include "calls/call_rpc.h"
#include "calls/conference_controller.h"
#include "calls/conference_rpc.h"
#include "runtime/kiv_messenger.h"
#include "runtime/messenger_runtime.h"

namespace kiv::messenger {

namespace {

class CallsFeature final : public MessengerCallsFeature {
 public:
  explicit CallsFeature(WebRtcAdapterFactory factory) : factory_(std::move(factory)) {}
  // The subscriptions go first because their callbacks use this object, which is being destroyed.
  // After dispose() both controller pointers are null and are skipped.
  ~CallsFeature() override {
    subscription_.cancel();
    conferenceSubscription_.cancel();
    if (conferenceController_) conferenceController_->dispose();
    if (callController_) callController_->dispose();
  }

  void attach(MessengerCallsContext context) override {
    // One attach per object: context_ blocks a second one while attached, disposed_ blocks it
    // afterwards. If the factory below throws, context_ stays set and a retry is refused too.
    if (context_ || disposed_) throw async::StateError(kFreshCallsFeatureText);
    if (!context.scheduler || !context.events)
      throw async::StateError("The calls context lacks its scheduler or event stream.");
    // Moved in before anything is built, so the lines below must read context_ and no longer the
    // parameter.
    context_ = std::move(context);
    adapter_ = factory_(context_->reporter, *context_->scheduler);
    auto rpc = std::make_shared<ClientCallRpc>(*context_);
    callController_ = std::make_shared<CallController>(*context_->events, rpc, adapter_,
                                                       context_->reporter, *context_->scheduler);
    auto conferenceRpc = std::make_shared<ClientConferenceRpc>(*context_);
    conferenceController_ = std::make_shared<ConferenceCallController>(
        rpc, conferenceRpc, *context_->events, context_->currentUserId, adapter_,
        context_->reporter, *context_->scheduler);
    // Both callbacks capture a bare `this`, so both subscriptions must be cancelled before this
    // object goes away.
    subscription_ = callController_->onChanged([this] { notifyChanged(); });
    conferenceSubscription_ = conferenceController_->onChanged([this] { notifyChanged(); });
  }

  QCoro::Task<> dispose() override {
    if (disposed_) co_return;
    // Set before the teardown, so a repeated call returns at once. Nothing in this coroutine
    // awaits, so the teardown runs through without a pause.
    disposed_ = true;
    // The members are emptied before the controllers are disposed, so a query made meanwhile
    // already sees a feature without calls. The locals keep both controllers alive until the end.
    auto controller = std::exchange(callController_, nullptr);
    auto conference = std::exchange(conferenceController_, nullptr);
    context_.reset();
    conferenceSubscription_.cancel();
    subscription_.cancel();
    if (conference) conference->dispose();
    if (controller) controller->dispose();
    adapter_.reset();
    closeChanges();
  }

  // Idle and ended both count as free; ringing, connecting and connected count as busy. The group
  // call is looked at only when the one-to-one call is free.
  bool isBusy() const override {
    if (!callController_) return false;
    const auto& s = callController_->state();
    if (!std::holds_alternative<call::CallIdle>(s) && !std::holds_alternative<call::CallEnded>(s))
      return true;
    if (!conferenceController_) return false;
    const auto& g = conferenceController_->state();
    return !std::holds_alternative<conference::ConferenceCallIdle>(g) &&
           !std::holds_alternative<conference::ConferenceCallEnded>(g);
  }

  QCoro::Task<> startCall(std::optional<QString> peerDisplayName,
                          std::optional<std::int64_t> peerMessengerUserId,
                          std::int64_t roomId) override {
    if (!callController_) throw async::StateError(kCallingNotInstalledText);
    std::optional<std::string> name;
    // A missing name stays nullopt and does not become an empty string.
    if (peerDisplayName) name = peerDisplayName->toStdString();
    // This copy keeps the controller alive across the await, since dispose() can clear the member
    // meanwhile.
    auto controller = callController_;
    auto starting = controller->startCall(std::move(name), peerMessengerUserId, roomId);
    co_await starting;
  }

  QCoro::Task<> joinConference(std::int64_t roomId) override {
    if (!conferenceController_) throw async::StateError(kCallingNotInstalledText);
    auto controller = conferenceController_;
    auto joining = controller->join(roomId);
    co_await joining;
  }

  // Joining already counts: while room 7 is being joined, the answer is true for 7 and false for
  // 8.
  bool isInConference(std::int64_t roomId) const override {
    if (!conferenceController_) return false;
    const auto& s = conferenceController_->state();
    if (const auto* joining = std::get_if<conference::ConferenceJoining>(&s))
      return joining->roomId == roomId;
    if (const auto* active = std::get_if<conference::ConferenceActive>(&s))
      return active->roomId == roomId;
    return false;
  }

  // Nullopt means that no live conference is known for the room, which differs from a count of
  // zero.
  std::optional<int> conferenceMemberCount(std::int64_t roomId) const override {
    if (!conferenceController_) return std::nullopt;
    auto info = conferenceController_->liveConferenceInRoom(roomId);
    if (!info) return std::nullopt;
    return info->memberCount;
  }

  // Without a controller this quietly does nothing, unlike joinConference(), which throws.
  QCoro::Task<> refreshRoomConference(std::int64_t roomId) override {
    if (!conferenceController_) co_return;
    auto controller = conferenceController_;
    auto refreshing = controller->refreshRoomConference(roomId);
    co_await refreshing;
  }

  std::shared_ptr<CallController> callController() const { return callController_; }
  std::shared_ptr<ConferenceCallController> conferenceController() const {
    return conferenceController_;
  }

 private:
  WebRtcAdapterFactory factory_;
  std::optional<MessengerCallsContext> context_;
  std::shared_ptr<WebRtcAdapter> adapter_;
  std::shared_ptr<CallController> callController_;
  std::shared_ptr<ConferenceCallController> conferenceController_;
  async::Subscription subscription_;
  async::Subscription conferenceSubscription_;
  bool disposed_ = false;
};

}  // namespace

std::shared_ptr<MessengerCallsFeature> KivMessengerCalls::feature(
    WebRtcAdapterFactory adapterFactory) {
  return std::make_shared<CallsFeature>(std::move(adapterFactory));
}

std::shared_ptr<CallController> KivMessengerCalls::callControllerOf(
    const std::shared_ptr<MessengerCallsFeature>& feature) {
  // A null feature is fine here: dynamic_cast of a null pointer gives null.
  auto* ours = dynamic_cast<CallsFeature*>(feature.get());
  return ours ? ours->callController() : nullptr;
}

std::shared_ptr<ConferenceCallController> KivMessengerCalls::conferenceCallsOf(
    const std::shared_ptr<MessengerCallsFeature>& feature) {
  auto* ours = dynamic_cast<CallsFeature*>(feature.get());
  return ours ? ours->conferenceController() : nullptr;
}

// The facade's runtime: the process's own, or the one a test put behind the facade.
std::shared_ptr<ConferenceCallController> KivMessengerCalls::conferenceCallsOrNull() {
  return conferenceCallsOf(KivMessenger::runtime().callsFeature());
}

std::shared_ptr<CallController> KivMessengerCalls::callControllerOrNull() {
  return callControllerOf(KivMessenger::runtime().callsFeature());
}

std::shared_ptr<CallController> KivMessengerCalls::callController() {
  auto controller = callControllerOrNull();
  if (!controller) throw async::StateError(kCallingNotInstalledText);
  return controller;
}

QCoro::Task<> KivMessengerCalls::startCall(std::int64_t roomId,
                                           std::optional<std::int64_t> peerMessengerUserId) {
  // Inside a coroutine the StateError thrown here is stored in the task and reaches the caller
  // when it is awaited.
  auto controller = callController();
  auto starting = controller->startCall(std::nullopt, peerMessengerUserId, roomId);
  co_await starting;
}

}  // namespace kiv::messenger
