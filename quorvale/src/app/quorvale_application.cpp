/*
 * Wraps event delivery so that an exception from a handler is reported and the event loop carries
 * on.
 */
#include "app/quorvale_application.h"

#include "errors/error_hooks.h"
#include "errors/error_text.h"

namespace quorvale {

QuorvaleApplication::QuorvaleApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool QuorvaleApplication::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    if (ErrorHooks* hooks = processErrorHooks()) {
      hooks->onFrameworkError(error);
    } else {
      qWarning("Error while handling an event: %s", describeError(error).textForm().c_str());
    }
    // The event counts as not handled, since its handler did not finish.
    return false;
  }
}

}  // namespace quorvale
