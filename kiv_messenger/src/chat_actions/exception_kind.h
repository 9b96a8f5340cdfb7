#pragma once
// Small rules shared by the chat action models.
#include <exception>
#include <functional>

namespace kiv::messenger {

// Whether a task's failure is of type E (anything else, including none of the known types, is not).
template <class E>
bool failedWith(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const E&) {
    return true;
  } catch (...) {
  }
  return false;
}

// A page without a visibility probe counts as shown.
inline bool isShown(const std::function<bool()>& shown) { return !shown || shown(); }

}  // namespace kiv::messenger
