// libFuzzer target: one incoming method-stream text frame, through the client's frame parser.
//
// Input: the frame's text. Beyond "no crash": the parser fails only with BadStreamFrame (any
// other exception escaping would end the client's receive loop unhandled), and a frame it
// accepts carries what its kind promises.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/stream_frame.h"
#include "util/redact.h"

namespace {

using kiv::rpc::StreamMessageType;

bool isLowerOrUpperHexUuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = s[i];
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (dash ? c != '-' : !hex) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view frame(reinterpret_cast<const char*>(data), size);
  kiv::rpc::StreamMessage msg;
  try {
    msg = kiv::rpc::parseStreamFrame(frame);
  } catch (const kiv::rpc::BadStreamFrame& bad) {
    // The client puts the cause into a listenFailed error after redaction.
    (void)kiv::redactSecrets(bad.cause);
    return 0;
  }
  switch (msg.type) {
    case StreamMessageType::ping:
    case StreamMessageType::pong:
    case StreamMessageType::brm:
      return 0;
    case StreamMessageType::msm:
      if (!msg.record) std::abort();
      break;
    case StreamMessageType::msse:
      if (!msg.exception) std::abort();
      break;
    default:
      break;
  }
  if (!isLowerOrUpperHexUuid(msg.cid)) std::abort();
  return 0;
}
