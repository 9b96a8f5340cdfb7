/*
 * Carries method calls both ways between application and host as encoded bytes. invokeMethod()
 * encodes, runs the host handler at once, then waits for the event loop to hand it the reply and
 * turns anything but success into an exception. sendToApplication() encodes and posts, and the
 * application's handler sees the decoded call later.
 */
#include "desktop/popup_channel.h"

#include "async/completion.h"
#include "async/loop.h"

namespace quorvale {

struct InProcessPopupChannel::State {
  HostHandler host;
  std::function<void(const hostcore::MethodCall&)> appHandler;
};

InProcessPopupChannel::InProcessPopupChannel() : state_(std::make_shared<State>()) {}
InProcessPopupChannel::~InProcessPopupChannel() = default;

void InProcessPopupChannel::setHostHandler(HostHandler handler) {
  state_->host = std::move(handler);
}

void InProcessPopupChannel::setMethodCallHandler(
    std::function<void(const hostcore::MethodCall&)> handler) {
  state_->appHandler = std::move(handler);
}

void InProcessPopupChannel::sendToApplication(const hostcore::MethodCall& call) {
  // Weak, so a posted call does not keep the channel's state alive and is dropped when the channel
  // is gone. The handler is looked up on delivery, so one set or cleared in between counts.
  std::weak_ptr<State> weak = state_;
  hostcore::Bytes bytes = hostcore::encodeCall(call);
  kiv::async::post([weak, bytes = std::move(bytes)] {
    auto state = weak.lock();
    if (!state || !state->appHandler) return;
    auto decoded = hostcore::decodeCall(bytes);
    if (!decoded) return;
    state->appHandler(*decoded);
  });
}

QCoro::Task<hostcore::Value> InProcessPopupChannel::invokeMethod(std::string method,
                                                                 hostcore::Value arguments) {
  kiv::async::Completion<hostcore::Bytes> answered;
  {
    // A copy, so the handler stays whole even if it is replaced during its own call; the block
    // ends the copy's life before the coroutine suspends.
    HostHandler host = state_->host;
    if (!host) throw PopupChannelError("no host on the channel");
    // The host runs now, on this thread; its answer reaches the caller from the event loop.
    hostcore::Bytes reply = host(hostcore::encodeCall({std::move(method), std::move(arguments)}));
    kiv::async::post([answered, reply = std::move(reply)]() mutable {
      answered.complete(std::move(reply));
    });
  }
  hostcore::Bytes bytes = co_await answered;
  auto reply = hostcore::decodeReply(bytes);
  if (!reply) throw PopupChannelError("malformed reply");
  switch (reply->kind) {
    case hostcore::Reply::Kind::success:
      co_return reply->result;
    case hostcore::Reply::Kind::error:
      throw PopupChannelError(reply->errorCode + ": " + reply->errorMessage);
    case hostcore::Reply::Kind::notImplemented:
      break;
  }
  throw PopupChannelError("not implemented");
}

}  // namespace quorvale
