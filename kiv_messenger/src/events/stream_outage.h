#pragma once
// The error the event bus reports when the user event stream stays down for two minutes, and
// the text rule for transport failures.
#include <chrono>
#include <exception>
#include <string>
#include <string_view>

#include "errors/error_reporter.h"

namespace kiv::messenger {

// Text of any failure with the platform WebSocket client's internal address form
// ("http(s)://host:0/path#") turned back into the WebSocket address ("ws(s)://host/path").
std::string describeTransportError(std::string_view text);
std::string describeTransportError(const std::exception_ptr& error);

// What the failure's what() says; "Unknown error" for non-standard exceptions.
std::string errorText(const std::exception_ptr& error);

class StreamOutage : public std::exception {
 public:
  // `errorText` is the triggering failure's text as described above; it must already be free
  // of credentials.
  StreamOutage(std::chrono::milliseconds duration, int attempts, std::string errorText);

  std::chrono::milliseconds duration() const { return duration_; }
  int attempts() const { return attempts_; }
  const std::string& errorText() const { return errorText_; }

  // "outage.seconds" (whole seconds, truncated) and "outage.attempts".
  ErrorTags tags() const;
  // "Связь со стримом не восстановилась: " and the error text.
  const std::string& toString() const { return text_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::chrono::milliseconds duration_;
  int attempts_;
  std::string errorText_;
  std::string text_;
};

}  // namespace kiv::messenger
