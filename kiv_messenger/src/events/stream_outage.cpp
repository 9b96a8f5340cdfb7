#include "events/stream_outage.h"

#include <regex>

namespace kiv::messenger {

std::string describeTransportError(std::string_view text) {
  // The WebSocket client reports ws://host/path as http://host:0/path# (wss as https).
  static const std::regex internalAddress(R"re((https?)://([^\s'"/]+):0(/[^\s'"#]*)#)re");
  std::string out;
  auto begin = std::cregex_iterator(text.data(), text.data() + text.size(), internalAddress);
  const char* last = text.data();
  for (auto it = begin; it != std::cregex_iterator(); ++it) {
    const auto& m = *it;
    out.append(last, m[0].first);
    out += m[1].str() == "https" ? "wss" : "ws";
    out += "://";
    out += m[2].str();
    out += m[3].str();
    last = m[0].second;
  }
  out.append(last, text.data() + text.size());
  return out;
}

std::string errorText(const std::exception_ptr& error) {
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "Unknown error";
}

std::string describeTransportError(const std::exception_ptr& error) {
  return describeTransportError(errorText(error));
}

StreamOutage::StreamOutage(std::chrono::milliseconds duration, int attempts, std::string errorText)
    : duration_(duration),
      attempts_(attempts),
      errorText_(std::move(errorText)),
      text_("Связь со стримом не восстановилась: " + errorText_) {}

ErrorTags StreamOutage::tags() const {
  return {{"outage.seconds", std::to_string(std::chrono::duration_cast<std::chrono::seconds>(duration_).count())},
          {"outage.attempts", std::to_string(attempts_)}};
}

}  // namespace kiv::messenger
