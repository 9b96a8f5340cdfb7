/*
 * Turns stream errors into readable text and wraps a long outage as an exception with tags.
 * describeTransportError takes the text of an exception from errorText and restores WebSocket
 * addresses that appear in it as http or https with port 0 and a trailing "#". StreamOutage keeps
 * the resulting text together with the duration and the number of attempts.
 */
#include "events/stream_outage.h"


namespace kiv::messenger {

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Length of the run from `from` of characters that are neither whitespace, quotes nor `stop`.
std::size_t runLength(std::string_view text, std::size_t from, char stop) {
  std::size_t i = from;
  while (i < text.size() && !isSpace(text[i]) && text[i] != '\'' && text[i] != '"' && text[i] != stop) ++i;
  return i - from;
}

}  // namespace

// The pattern (https?)://([^\s'"/]+):0(/[^\s'"#]*)# written out by hand: the host runs up to the
// first "/", which must follow ":0"; the path runs up to the first "#".
std::string describeTransportError(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::string_view rest = text.substr(i);
    const bool secure = rest.starts_with("https://");
    if (secure || rest.starts_with("http://")) {
      const std::size_t hostAt = i + (secure ? 8 : 7);
      const std::size_t hostRun = runLength(text, hostAt, '/');
      const std::size_t slashAt = hostAt + hostRun;
      // At least three characters means a non-empty host before ":0". For "chat:0" the run is 6
      // long and the first 4 are kept.
      if (hostRun >= 3 && slashAt < text.size() && text[slashAt] == '/' &&
          text.substr(slashAt - 2, 2) == ":0") {
        const std::size_t pathRun = runLength(text, slashAt, '#');
        const std::size_t hashAt = slashAt + pathRun;
        if (hashAt < text.size() && text[hashAt] == '#') {
          out += secure ? "wss://" : "ws://";
          out += text.substr(hostAt, hostRun - 2);
          out += text.substr(slashAt, pathRun);
          i = hashAt + 1;
          continue;
        }
      }
    }
    // Without a full match one character is copied and the search resumes at the next, so other
    // text stays unchanged.
    out += text[i];
    ++i;
  }
  return out;
}

// A null pointer gives an empty string; exceptions not derived from std::exception give a fixed
// text.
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
  // The cast cuts off fractions: 121500 ms becomes "121".
  return {{"outage.seconds", std::to_string(std::chrono::duration_cast<std::chrono::seconds>(duration_).count())},
          {"outage.attempts", std::to_string(attempts_)}};
}

}  // namespace kiv::messenger
