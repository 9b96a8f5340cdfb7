#pragma once
// How an error reads in reports: a type name and a message, and the one-line text form
// ("Type: message") that the transport-noise filter looks at.
//
// Our transport failures are named after what they are rather than after the class that
// carries them: a call that never reached the server (an RPC failure with status -1) reads as
// "SocketException", a failure of the event stream's connection as "WebSocketException".
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quorvale {

// Running out of stack cannot be caught in C++; code that detects deep recursion itself
// throws this, so the throttle can report it once per process.
class StackOverflowError : public std::runtime_error {
 public:
  explicit StackOverflowError(const std::string& what = "Stack Overflow")
      : std::runtime_error(what) {}
};

struct ErrorDescription {
  std::string type;   // "SocketException", "InvalidTokenException", "std::logic_error", ...
  std::string value;  // the message, credentials removed

  // "type: value", or the value alone when it already starts with the type name.
  std::string textForm() const;
};

// Empty type and value for a null error.
ErrorDescription describeError(const std::exception_ptr& error);

// Reports carry no personal data: e-mail addresses, files in the user's folders and file names
// with a common document or media extension are masked in any text that goes into a report.
std::string maskPersonalData(std::string_view text);

// The error as a report carries it: credentials removed, personal data masked, and a server
// reply's body left out (the kind of failure and the status stay).
ErrorDescription describeErrorForReport(const std::exception_ptr& error);

bool isStackOverflow(const std::exception_ptr& error);

// True when the text contains one of the known transport-noise markers (case-sensitive).
// An empty text is not noise.
bool isKnownTransportNoiseText(std::string_view text);
// The same, on the error's text form; false for a null error.
bool isKnownTransportNoise(const std::exception_ptr& error);

}  // namespace quorvale
