// The handlers of the contacts operations.
#include "testserver/dispatch.h"

namespace kiv::testserver {

namespace {

template <class T>
proto::Json listJson(const std::vector<T>& items) {
  proto::Json out = proto::Json::array();
  for (const auto& item : items) out.push_back(item.toJson());
  return out;
}

}  // namespace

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
