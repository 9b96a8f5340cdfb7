#pragma once
// The application's hook for failures that keep coming back (a room that never loads, a
// send that fails again and again): it sends them to its reporter with their context.
#include <exception>
#include <functional>
#include <map>
#include <string>

namespace kiv::messenger {

class KivMessengerDiagnostics {
 public:
  using Hook = std::function<void(std::exception_ptr error,
                                  const std::map<std::string, std::string>& context)>;

  // Set once by the application at start.
  static Hook& onPersistentFailure() {
    static Hook hook;
    return hook;
  }

  // Calls the hook when set; whatever it throws is swallowed.
  static void reportPersistent(std::exception_ptr error,
                               const std::map<std::string, std::string>& context) {
    const Hook& hook = onPersistentFailure();
    if (!hook) return;
    try {
      hook(std::move(error), context);
    } catch (...) {
    }
  }
};

}  // namespace kiv::messenger
