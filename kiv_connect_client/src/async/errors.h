#pragma once
// Failures raised by the asynchronous toolkit itself.
#include <chrono>
#include <stdexcept>
#include <string>

namespace kiv::async {

// An operation called in a state that does not allow it ("Client is closed").
class StateError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// An awaited result did not arrive within its time limit. The awaited work itself goes on;
// its late result is dropped.
class TimeoutException : public std::runtime_error {
 public:
  explicit TimeoutException(std::chrono::milliseconds after, const std::string& what = {});
  std::chrono::milliseconds after() const { return after_; }

 private:
  std::chrono::milliseconds after_;
};

}  // namespace kiv::async
