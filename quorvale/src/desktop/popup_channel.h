#pragma once
// The pop-up channel between the application and the host in the same process. Every call is
// encoded and decoded as it would be between two programs, and every answer arrives later
// from the event loop, never inside the call.
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include <qcoro/qcorotask.h>

#include "channel_codec.h"

namespace quorvale {

// An error reply, a not-implemented reply, no host, or bytes that do not decode.
class PopupChannelError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class PopupChannel {
 public:
  virtual ~PopupChannel() = default;
  // The host's success value; PopupChannelError otherwise.
  virtual QCoro::Task<hostcore::Value> invokeMethod(std::string method,
                                                    hostcore::Value arguments) = 0;
  // Calls from the host ("popupTapped"); they are answered without a value.
  virtual void setMethodCallHandler(std::function<void(const hostcore::MethodCall&)> handler) = 0;
};

class InProcessPopupChannel final : public PopupChannel {
 public:
  using HostHandler = std::function<hostcore::Bytes(const hostcore::Bytes&)>;
  InProcessPopupChannel();
  ~InProcessPopupChannel() override;

  // The host's end; without one every call fails.
  void setHostHandler(HostHandler handler);
  // A call from the host, delivered from the event loop.
  void sendToApplication(const hostcore::MethodCall& call);

  QCoro::Task<hostcore::Value> invokeMethod(std::string method,
                                            hostcore::Value arguments) override;
  void setMethodCallHandler(std::function<void(const hostcore::MethodCall&)> handler) override;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quorvale
