#pragma once
// Rooms for the group administration screens on top of the demo: a group the demo user owns
// with an admin, a bot, a write-banned member and two banned users; a group with an autopost that
// has posted and a webhook bot; a 40-member group whose details list 12; a saved chat deleting
// messages after 7 days; contacts outside the group.
#include <cstdint>

#include "testserver/model.h"
#include "testserver/test_server.h"

namespace kiv::testserver {

struct GroupAdminDemo {
  std::int64_t crewRoomId = 0;
  std::int64_t bigRoomId = 0;
  std::int64_t releaseRoomId = 0;
  std::int64_t savedRoomId = 0;
};

GroupAdminDemo seedGroupAdminDemo(Model& model, const DemoSeed& seed);

}  // namespace kiv::testserver
