#pragma once
// The messages of the method-stream connection as text frames: what the network sends is read
// here, without Qt, so the fuzz target reaches the same parser as the client.
#include <array>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/protocol.h"

namespace kiv::rpc {

// The answer to an open command ("res"), in wire order.
enum class StreamOpenResult {
  success,
  endpointNotFound,
  authenticationFailed,
  authorizationDeclined,
  invalidArguments,
};
std::string_view streamOpenResultName(StreamOpenResult r);
std::optional<StreamOpenResult> streamOpenResultFromName(std::string_view name);

enum class StreamMessageType { omsc, omsr, msm, msse, cmsc, ping, pong, brm };
inline constexpr std::array<std::string_view, 8> kStreamMessageTypeNames = {
    "omsc", "omsr", "msm", "msse", "cmsc", "ping", "pong", "brm"};

// A frame that is no valid message; `cause` says why (it may quote the frame).
struct BadStreamFrame {
  std::string cause;
};

// One received message, its members checked and its record or exception decoded.
struct StreamMessage {
  StreamMessageType type = StreamMessageType::ping;
  std::string en;
  std::string m;
  std::string cid;
  std::optional<std::string> p;
  StreamOpenResult res = StreamOpenResult::success;
  bool closedWithError = false;
  std::optional<proto::Decoded> record;  // "o"
  std::exception_ptr exception;          // "ex"
};

// Reads one text frame; throws BadStreamFrame when it is no valid message.
StreamMessage parseStreamFrame(std::string_view text);

}  // namespace kiv::rpc
