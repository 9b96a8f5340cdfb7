#pragma once
// A group room of the demo account with several days of conversation, messages the demo user
// has not read yet and a room bot with slash commands: the chat page's demo. ChatDemoWriter
// keeps the room alive while the server runs: the second user types, then writes.
#include <chrono>
#include <cstdint>

#include <QObject>
#include <QTimer>

#include "testserver/model.h"
#include "testserver/test_server.h"

namespace kiv::testserver {

struct ChatDemoRoom {
  std::int64_t roomId = 0;
  UserId writer = 0;  // the second user, who types and writes while the page is open
  int unread = 0;
};

ChatDemoRoom seedChatDemoRoom(Model& model, const DemoSeed& seed);

// Every `pause` the room's writer types for `typing`, then writes the next line of a short
// script; it stops after the last line, or with `repeat` starts the script again, for as long
// as the server runs. Real time: the server runs on the event loop.
class ChatDemoWriter : public QObject {
 public:
  ChatDemoWriter(Model& model, ChatDemoRoom room, std::chrono::milliseconds pause,
                 std::chrono::milliseconds typing, QObject* parent = nullptr, bool repeat = false);
  void start() { timer_.start(pause_); }
  int written() const { return written_; }
  bool finished() const;

 private:
  void step();

  Model* model_;
  ChatDemoRoom room_;
  std::chrono::milliseconds pause_;
  std::chrono::milliseconds typing_;
  QTimer timer_;
  bool typingNow_ = false;
  bool repeat_ = false;
  int written_ = 0;
};

}  // namespace kiv::testserver
