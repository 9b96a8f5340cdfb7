#pragma once
// The process-wide error reporter as the messenger library sees it: every subsystem reports an
// error with a map of string tags whose key names the area ("phase", "room.action", ...).
// Texts handed in must already be free of credentials.
#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace kiv::messenger {

using ErrorTags = std::map<std::string, std::string>;

class ErrorReporter {
 public:
  virtual ~ErrorReporter() = default;
  virtual void report(std::exception_ptr error, const ErrorTags& tags) = 0;
  // For failures that are described rather than thrown.
  virtual void reportMessage(const std::string& message, const ErrorTags& tags) = 0;
};

// Keeps every report, for tests.
class RecordingErrorReporter : public ErrorReporter {
 public:
  struct Entry {
    std::string text;  // what() of the error, or the message
    ErrorTags tags;
  };
  void report(std::exception_ptr error, const ErrorTags& tags) override {
    std::string text;
    try {
      if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
      text = e.what();
    } catch (...) {
      text = "unknown error";
    }
    entries.push_back({std::move(text), tags});
  }
  void reportMessage(const std::string& message, const ErrorTags& tags) override {
    entries.push_back({message, tags});
  }
  std::vector<Entry> entries;
};

}  // namespace kiv::messenger
