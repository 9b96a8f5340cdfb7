/*
 * Fills a demo group room with a conversation spread over four days, then keeps it moving while
 * the server runs. seedChatDemoRoom posts the old lines by shifting the model's clock, marks all
 * but the last two as read and returns the room. ChatDemoWriter takes that room and, once start is
 * called, lets a single timer alternate between a typing notice and a posted line.
 */
#include "testserver/chat_demo_seed.h"

#include <chrono>
#include <utility>
#include <vector>

namespace kiv::testserver {

namespace {

const std::vector<const char*>& writerScript() {
  static const std::vector<const char*> lines = {
      "Remarks are in: section 4 needs a clearer deadline.",
      "And the payment terms in 6.2 still say 60 days, we agreed on 30.",
      "Otherwise it looks good to me 👍",
  };
  return lines;
}

}  // namespace

ChatDemoRoom seedChatDemoRoom(Model& model, const DemoSeed& seed) {
  using namespace std::chrono;
  // Two contacts are required: at() throws std::out_of_range when the seed has fewer.
  const UserId me = seed.demo.userId;
  const UserId mira = seed.contacts.at(0).userId;
  const UserId tomas = seed.contacts.at(1).userId;
  ChatDemoRoom demo;
  demo.writer = mira;
  demo.roomId = model.addGroupRoom(me, "Harbour project", {mira, tomas});

  // Four days of talk, oldest first; the clock is moved back and returned step by step.
  struct Line {
    int hoursAgo;
    UserId sender;
    const char* body;
  };
  const std::vector<Line> lines = {
      {75, mira, "Kick-off notes are in the shared folder."},
      {74, tomas, "Thanks! I'll read them tonight."},
      {73, me, "Let's meet **Thursday** to go through the budget."},
      {50, tomas, "The supplier sent a new quote, about 8% lower."},
      {49, mira, "Nice. Does it still include delivery?"},
      {48, tomas, "Yes, delivery and installation."},
      {26, me, "I booked the meeting room for Thursday 10:00."},
      {25, mira, "See https://quorvale.example/rooms for the floor plan."},
      {3, tomas, "Draft contract attached to the ticket."},
      {2, mira, "Read it — two small remarks, I'll write them up."},
      {1, tomas, "Great, waiting for them."},
  };
  int now = 0;  // hours moved back so far
  std::string lastRead;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& l = lines[i];
    // A negative step moves the clock back: the first line shifts it by 0 - 75 = -75 hours, the
    // second by 75 - 74 = +1. The lines must stay sorted oldest first for the room to be posted in
    // time order.
    model.advanceTime(hours(now - l.hoursAgo));
    now = l.hoursAgo;
    auto m = model.postMessage(demo.roomId, l.sender, l.body);
    // With 11 lines this is index 8, the draft contract; the offset and demo.unread have to change
    // together.
    if (i + 3 == lines.size()) lastRead = m.matrixEventId;
  }
  // The last line leaves the clock one hour behind, so this brings it back to where it started.
  model.advanceTime(hours(now));
  // The last two messages are new to the demo user.
  model.markRead(me, demo.roomId, lastRead, std::nullopt);
  demo.unread = 2;

  proto::RoomBotCommands bot;
  bot.botMessengerUserId = tomas;
  bot.botName = "Harbour bot";
  bot.commands = {proto::BotCommand{"status", "Project status"}, proto::BotCommand{"remind", "Set a reminder"}};
  model.setRoomBotCommands(demo.roomId, {bot});
  return demo;
}

ChatDemoWriter::ChatDemoWriter(Model& model, ChatDemoRoom room, std::chrono::milliseconds pause,
                               std::chrono::milliseconds typing, QObject* parent, bool repeat)
    : QObject(parent), model_(&model), room_(room), pause_(pause), typing_(typing), repeat_(repeat) {
  timer_.setSingleShot(true);
  QObject::connect(&timer_, &QTimer::timeout, this, [this] { step(); });
}

bool ChatDemoWriter::finished() const {
  return !repeat_ && written_ >= static_cast<int>(writerScript().size());
}

// Each call does half a turn: the first shows the writer typing, the second clears that and posts.
// The single-shot timer is started again by hand, so not starting it ends the script.
void ChatDemoWriter::step() {
  if (finished()) return;
  if (!typingNow_) {
    typingNow_ = true;
    model_->setTyping(room_.roomId, {room_.writer});
    timer_.start(typing_);
    return;
  }
  typingNow_ = false;
  model_->setTyping(room_.roomId, {});
  const auto& script = writerScript();
  model_->postMessage(room_.roomId, room_.writer, script[static_cast<std::size_t>(written_) % script.size()]);
  ++written_;
  if (!finished()) timer_.start(pause_);
}

}  // namespace kiv::testserver
