// The handlers of the contacts operations.
#include "testserver/dispatch.h"

namespace kiv::testserver {

void Dispatcher::registerContactHandlers() {
  Model& m = model_;
  serve("messenger", "addContact", [&m](const Call& c) {
    m.addContact(c.user(), c.integer("contactMessengerUserId"));
    return proto::Json();
  });
  serve("messenger", "listIncomingContactRequests", [&m](const Call& c) {
    return listJson(m.listIncomingContactRequests(c.user()));
  });
}

}  // namespace kiv::testserver
