/*
 * Fills a test model with a fixed support scene for one demo user: products, teams, tickets, tasks
 * of a team room and object rooms. The model creates the rooms and posts the messages first,
 * because the event ids it returns become the thread roots and task anchors of the views then
 * handed to the support model. Small tables drive the three loops, so a new case is usually one
 * more row. The returned struct carries the product keys used here, the room ids and the counts of
 * what was added.
 */
#include "testserver/support_demo_seed.h"

#include <algorithm>
#include <string>
#include <vector>

#include "testserver/support_model.h"

namespace kiv::testserver {

namespace {

// Derives the status from the stage: "accepted" and "rejected" give "closed", any other stage,
// such as "on_hold", gives "open".
proto::TicketView ticket(std::string kind, std::string stage, std::int64_t roomId) {
  proto::TicketView t;
  t.kind = std::move(kind);
  // Compares `stage` before the next line moves it away; swapped, the comparison would read a
  // moved-from string.
  t.status = stage == "accepted" || stage == "rejected" ? "closed" : "open";
  t.stage = std::move(stage);
  t.roomId = roomId;
  // A constant instant instead of the clock, so repeated seeding gives the same times.
  t.createdAt = proto::Timestamp::fromMicros(1'760'000'000'000'000, true);
  t.updatedAt = t.createdAt;
  return t;
}

}  // namespace

SupportDemo seedSupportDemo(Model& model, const DemoSeed& seed) {
  SupportDemo demo;
  SupportModel& support = model.support();
  const UserId me = seed.demo.userId;
  // Missing contacts fall back to the demo user: with one contact, `first` is that contact while
  // `second` and `third` are `me`.
  const UserId first = seed.contacts.size() > 0 ? seed.contacts[0].userId : me;
  const UserId second = seed.contacts.size() > 1 ? seed.contacts[1].userId : me;
  const UserId third = seed.contacts.size() > 2 ? seed.contacts[2].userId : me;
  const std::string kiv(kTenantKey);

  support.addProduct(kiv, demo.ownedProduct, "Acme Store");
  support.addProduct(kiv, demo.servedProduct, "Helpdesk");
  support.addProduct(kiv, demo.candidateProduct, "Orbit CRM");
  support.addProduct(kiv, demo.sharedProduct, "Shared Portal");
  // The same product key under a second tenant, so only tenant and key together tell the two
  // apart.
  support.addProduct("partner", demo.sharedProduct, "Shared Portal (partner)");

  const UserId bot = model.addBotUser("Triage bot");
  support.markBot(bot);
  using Role = proto::SupportTeamRole;
  support.seedTeam(kiv, demo.ownedProduct,
                   {{me, Role::owner, 1}, {first, Role::member, 1}, {second, Role::owner, 2}, {bot, Role::member, 1}},
                   15);
  support.addTenantSupport(kiv, third, 3);
  // The demo user is a plain member here but an owner in the other two teams, which gives both
  // roles to look at.
  support.seedTeam(kiv, demo.servedProduct, {{first, Role::owner, 1}, {me, Role::member, 2}});
  support.seedTeam(kiv, demo.sharedProduct, {{me, Role::owner, 1}});

  // Tickets: every kind and stage, with and without threads and task keys.
  const std::int64_t supportRoom = model.openSupportChat(me, "quorvale", "general").id;
  const std::int64_t bugRoom = model.openSupportChat(me, "quorvale", "bug").id;
  // A ticket's thread: the user's message, then the operator's answers in its thread.
  model.addRoomMember(supportRoom, first);
  // `first` writes the answers in both support rooms, so the joins come before any message is
  // sent.
  model.addRoomMember(bugRoom, first);
  // Shared by tickets and tasks so that no transaction id repeats: the tickets' four answers take
  // support-demo-1 to 4, the tasks' three replies 5 to 7.
  std::int64_t txn = 0;
  const auto answer = [&](std::int64_t roomId, const std::string& root, UserId from, const std::string& text) {
    OutgoingMessage reply;
    reply.roomId = roomId;
    reply.body = text;
    reply.threadId = root;
    reply.clientTxnId = "support-demo-" + std::to_string(++txn);
    model.sendMessage(from, reply);
  };
  // True for an empty text or one of spaces only. The pointer must not be null.
  const auto blank = [](const char* text) { return std::string(text).find_first_not_of(' ') == std::string::npos; };
  // A threaded ticket's replies are its answers, the last one its preview; as many are unread as
  // `unread` says (never more than there are). A ticket without a thread has nothing to read.
  struct TicketSeed {
    const char* kind;
    const char* stage;
    // Empty leaves the view's title unset, while a title of spaces is stored as it is.
    const char* taskTitle;
    const char* key;
    std::vector<const char*> answers;  // none: no thread, `preview` is the user's own text
    // May be null only in a row with answers, since a row without them copies it into a string.
    const char* preview;
    std::int64_t unread;
  };
  const TicketSeed tickets[] = {
      {"bug", "in_progress", "Attachments do not open on Windows 11", "QV-214",
       {"We can reproduce it on our side.", "A fix is being tested; we will write when it ships."}, nullptr, 2},
      {"idea", "new", "", nullptr, {}, "A dark theme for the widget, please", 0},
      {"bug", "awaiting_user", "  ", "QV-198", {"Could you send us yesterday's log, please?"}, nullptr, 1},
      {"general", "accepted", "Account transfer", "QV-150", {"Done: your account has been moved."}, nullptr, 0},
      {"idea", "rejected", "Export chats to PDF", "QV-121", {}, "Not planned for now", 0},
      {"general", "on_hold", "", nullptr, {}, "Waiting for the partner's answer", 0},
  };
  for (const auto& s : tickets) {
    // Bugs go to their own room; ideas and general requests share the other.
    proto::TicketView t = ticket(s.kind, s.stage, std::string(s.kind) == "bug" ? bugRoom : supportRoom);
    if (*s.taskTitle) t.taskTitle = s.taskTitle;
    if (s.key) t.externalTaskKey = s.key;
    t.title = std::string(s.kind) == "bug" ? "Bug report" : "Request";
    t.lastEventPreview = s.answers.empty() ? s.preview : s.answers.back();
    t.unreadCount = std::min<std::int64_t>(s.unread, static_cast<std::int64_t>(s.answers.size()));
    if (!s.answers.empty()) {
      // The root needs visible text, so the row titled with spaces posts "Bug report" instead.
      // This reads `t.title`, which must be set by then.
      const std::string root = model.postMessage(t.roomId, me, blank(s.taskTitle) ? *t.title : s.taskTitle).matrixEventId;
      for (const char* a : s.answers) answer(t.roomId, root, first, a);
      t.threadRootEventId = root;
    }
    support.addTicket(me, std::move(t));
    ++demo.tickets;
  }

  // Tasks of a team room: across rooms (both filters) and of the room itself.
  demo.tasksRoom = model.addGroupRoom(me, "Release 2.4", {first, second});
  // A threaded task's replies are what it has unread (the demo user has read none of them).
  struct TaskSeed {
    const char* kind;
    const char* stage;
    const char* title;
    const char* key;
    std::vector<const char*> replies;
    // Independent of `replies`: REL-42 has a thread root but no replies yet.
    bool threaded;
    // Picks the author of the anchor message, the user the task is added for and, by exclusion,
    // who replies.
    bool mine;
  };
  const TaskSeed tasks[] = {
      {"bug", "in_progress", "Crash when pasting a large image", "REL-41",
       {"Reproduced with a 40 MB picture.", "Fixed on the branch, waiting for review."}, true, true},
      {"idea", "new", "Pin drafts to the top", "REL-42", {}, true, false},
      {"general", "awaiting_user", "", "REL-43", {}, false, true},
      {"bug", "accepted", "Login loop after password reset", "REL-38", {}, true, false},
      {"general", "on_hold", "  ", nullptr, {}, false, false},
      {"idea", "rejected", "Animated wallpapers", "REL-30", {"Not this release: too heavy for older machines."}, true,
       true},
  };
  for (const auto& s : tasks) {
    // A blank title still anchors on a message that shows something.
    const std::string body = blank(s.title) ? "Task without a title" : s.title;
    const UserId author = s.mine ? me : first;
    // Posted for unthreaded tasks too, because the room's task view and the badge refer to it.
    const std::string anchor = model.postMessage(demo.tasksRoom, author, body).matrixEventId;
    const UserId other = s.mine ? first : me;
    for (const char* r : s.replies) answer(demo.tasksRoom, anchor, other, r);
    proto::TicketView t = ticket(s.kind, s.stage, demo.tasksRoom);
    if (*s.title) t.title = s.title;
    if (s.key) t.externalTaskKey = s.key;
    t.lastEventPreview = s.replies.empty() ? body : s.replies.back();
    // Unread: the replies of someone else; the demo user's own are read.
    t.unreadCount = other == me ? 0 : static_cast<std::int64_t>(s.replies.size());
    if (s.threaded) t.threadRootEventId = anchor;
    // Passed without a move, as `t` is still read below for the unread count and the creation
    // time.
    support.addTask(s.mine ? me : first, t);
    proto::RoomTaskView r;
    r.roomId = demo.tasksRoom;
    r.externalTaskUrl = std::string("https://tasks.example.test/") + (s.key ? s.key : "none");
    if (s.key) r.externalTaskKey = s.key;
    if (*s.title) r.title = s.title;
    r.stage = s.stage;
    r.anchorEventId = anchor;
    r.unreadCount = t.unreadCount;
    r.createdAt = t.createdAt;
    // Five of the six rows have a key and get a badge. It takes `body`, which is never blank, and
    // must run before `r` is moved away.
    if (s.key) model.setTaskBadge(demo.tasksRoom, anchor, s.stage, r.externalTaskUrl, s.key, body);
    support.addRoomTask(std::move(r));
    ++demo.tasks;
  }
  model.setTaskIntegration(demo.tasksRoom, true);

  // Object rooms of the owned product: named and nameless, joined and not.
  struct RoomSeed {
    const char* name;
    const char* object;
    bool joined;
    // Null leaves the room without a posted message.
    const char* last;
  };
  const RoomSeed rooms[] = {
      {"Order #10452 — delivery", "order-10452", true, "Courier is on the way"},
      {"Warehouse B inventory", "wh-b", false, "Stock count finished"},
      {"", "order-10460", false, "Customer asked for a refund"},
      {"Store 7 — cash desk", "store-7", true, nullptr},
  };
  for (const auto& s : rooms) {
    // `first` creates the room and `second` is invited to each one; the demo user is added only
    // where the row says so.
    std::vector<UserId> members{second};
    if (s.joined) members.push_back(me);
    const std::int64_t id = model.addGroupRoom(first, s.name, members);
    if (s.last) model.postMessage(id, first, s.last);
    support.addObjectRoom(kiv, demo.ownedProduct, id, first, s.object);
    demo.objectRooms.push_back(id);
  }
  return demo;
}

}  // namespace kiv::testserver
