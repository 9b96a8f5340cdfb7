#pragma once
// A group room of the demo account with several days of conversation, messages the demo user
// has not read yet and a room bot with slash commands: the chat page's demo.
#include <cstdint>

#include "testserver/model.h"
#include "testserver/test_server.h"

namespace kiv::testserver {

struct ChatDemoRoom {
  std::int64_t roomId = 0;
  UserId writer = 0;  // the second user, who types and writes while the page is open
  int unread = 0;
};

ChatDemoRoom seedChatDemoRoom(Model& model, const DemoSeed& seed);

}  // namespace kiv::testserver
