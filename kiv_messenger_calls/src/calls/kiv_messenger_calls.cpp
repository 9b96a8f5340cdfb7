#include "calls/kiv_messenger_calls.h"

#include <utility>

#include "async/errors.h"
#include "calls/call_controller.h"
#include "calls/call_rpc.h"
#include "runtime/messenger_runtime.h"

namespace kiv::messenger {

namespace {

class CallsFeature final : public MessengerCallsFeature {
 public:
  explicit CallsFeature(WebRtcAdapterFactory factory) : factory_(std::move(factory)) {}
  ~CallsFeature() override {
    subscription_.cancel();
    if (callController_) callController_->dispose();
  }

  void attach(MessengerCallsContext context) override {
    if (context_ || disposed_) throw async::StateError(kFreshCallsFeatureText);
    if (!context.scheduler || !context.events)
      throw async::StateError("The calls context lacks its scheduler or event stream.");
    context_ = std::move(context);
    adapter_ = factory_(context_->reporter, *context_->scheduler);
    auto rpc = std::make_shared<ClientCallRpc>(*context_);
    callController_ = std::make_shared<CallController>(*context_->events, rpc, adapter_,
                                                       context_->reporter, *context_->scheduler);
    // Group calls come with their own controller; until then only one-to-one calls exist.
    subscription_ = callController_->onChanged([this] { notifyChanged(); });
  }

  QCoro::Task<> dispose() override {
    if (disposed_) co_return;
    disposed_ = true;
    auto controller = std::exchange(callController_, nullptr);
    context_.reset();
    subscription_.cancel();
    if (controller) controller->dispose();
    adapter_.reset();
    closeChanges();
  }

  bool isBusy() const override {
    if (!callController_) return false;
    const auto& s = callController_->state();
    return !std::holds_alternative<call::CallIdle>(s) &&
           !std::holds_alternative<call::CallEnded>(s);
  }

  QCoro::Task<> startCall(std::optional<QString> peerDisplayName,
                          std::optional<std::int64_t> peerMessengerUserId,
                          std::int64_t roomId) override {
    if (!callController_) throw async::StateError(kCallingNotInstalledText);
    std::optional<std::string> name;
    if (peerDisplayName) name = peerDisplayName->toStdString();
    auto controller = callController_;
    auto starting = controller->startCall(std::move(name), peerMessengerUserId, roomId);
    co_await starting;
  }

  QCoro::Task<> joinConference(std::int64_t) override {
    if (!callController_) throw async::StateError(kCallingNotInstalledText);
    throw async::StateError("Group calls are not installed.");
    co_return;
  }
  bool isInConference(std::int64_t) const override { return false; }
  std::optional<int> conferenceMemberCount(std::int64_t) const override { return std::nullopt; }
  QCoro::Task<> refreshRoomConference(std::int64_t) override { co_return; }

  std::shared_ptr<CallController> callController() const { return callController_; }

 private:
  WebRtcAdapterFactory factory_;
  std::optional<MessengerCallsContext> context_;
  std::shared_ptr<WebRtcAdapter> adapter_;
  std::shared_ptr<CallController> callController_;
  async::Subscription subscription_;
  bool disposed_ = false;
};

}  // namespace

std::shared_ptr<MessengerCallsFeature> KivMessengerCalls::feature(
    WebRtcAdapterFactory adapterFactory) {
  return std::make_shared<CallsFeature>(std::move(adapterFactory));
}

std::shared_ptr<CallController> KivMessengerCalls::callControllerOf(
    const std::shared_ptr<MessengerCallsFeature>& feature) {
  auto* ours = dynamic_cast<CallsFeature*>(feature.get());
  return ours ? ours->callController() : nullptr;
}

std::shared_ptr<CallController> KivMessengerCalls::callControllerOrNull() {
  return callControllerOf(MessengerRuntime::instance().callsFeature());
}

std::shared_ptr<CallController> KivMessengerCalls::callController() {
  auto controller = callControllerOrNull();
  if (!controller) throw async::StateError(kCallingNotInstalledText);
  return controller;
}

QCoro::Task<> KivMessengerCalls::startCall(std::int64_t roomId,
                                           std::optional<std::int64_t> peerMessengerUserId) {
  auto controller = callController();
  auto starting = controller->startCall(std::nullopt, peerMessengerUserId, roomId);
  co_await starting;
}

}  // namespace kiv::messenger
