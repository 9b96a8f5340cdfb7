#pragma once
// A messenger within one process: the application's side hands its messages straight to the
// host's handlers. What the host sends goes nowhere unless a subclass takes it.
#include <map>
#include <optional>

#include "embedding.h"

namespace qvwin {

class LoopbackMessenger : public BinaryMessenger {
 public:
  void Send(const std::string&, const hostcore::Bytes&) override {}
  void SetMessageHandler(const std::string& channel,
                         std::function<hostcore::Bytes(const hostcore::Bytes&)> handler) override {
    if (handler)
      handlers_[channel] = std::move(handler);
    else
      handlers_.erase(channel);
  }
  // The handler's answer; nothing when no handler listens on the channel.
  std::optional<hostcore::Bytes> Deliver(const std::string& channel, const hostcore::Bytes& message) {
    auto it = handlers_.find(channel);
    if (it == handlers_.end()) return std::nullopt;
    return it->second(message);
  }
  bool Listens(const std::string& channel) const { return handlers_.count(channel) != 0; }

 private:
  std::map<std::string, std::function<hostcore::Bytes(const hostcore::Bytes&)>> handlers_;
};

}  // namespace qvwin
