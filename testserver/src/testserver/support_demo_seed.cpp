#include "testserver/support_demo_seed.h"

#include "testserver/support_model.h"

namespace kiv::testserver {

namespace {

proto::TicketView ticket(std::string kind, std::string stage, std::int64_t roomId) {
  proto::TicketView t;
  t.kind = std::move(kind);
  t.status = stage == "accepted" || stage == "rejected" ? "closed" : "open";
  t.stage = std::move(stage);
  t.roomId = roomId;
  t.createdAt = proto::Timestamp::fromMicros(1'760'000'000'000'000, true);
  t.updatedAt = t.createdAt;
  return t;
}

}  // namespace

SupportDemo seedSupportDemo(Model& model, const DemoSeed& seed) {
  SupportDemo demo;
  SupportModel& support = model.support();
  const UserId me = seed.demo.userId;
  const UserId first = seed.contacts.size() > 0 ? seed.contacts[0].userId : me;
  const UserId second = seed.contacts.size() > 1 ? seed.contacts[1].userId : me;
  const UserId third = seed.contacts.size() > 2 ? seed.contacts[2].userId : me;
  const std::string kiv(kTenantKey);

  support.addProduct(kiv, demo.ownedProduct, "Acme Store");
  support.addProduct(kiv, demo.servedProduct, "Helpdesk");
  support.addProduct(kiv, demo.candidateProduct, "Orbit CRM");
  support.addProduct(kiv, demo.sharedProduct, "Shared Portal");
  support.addProduct("partner", demo.sharedProduct, "Shared Portal (partner)");

  const UserId bot = model.addBotUser("Triage bot");
  support.markBot(bot);
  using Role = proto::SupportTeamRole;
  support.seedTeam(kiv, demo.ownedProduct,
                   {{me, Role::owner, 1}, {first, Role::member, 1}, {second, Role::owner, 2}, {bot, Role::member, 1}},
                   15);
  support.addTenantSupport(kiv, third, 3);
  support.seedTeam(kiv, demo.servedProduct, {{first, Role::owner, 1}, {me, Role::member, 2}});
  support.seedTeam(kiv, demo.sharedProduct, {{me, Role::owner, 1}});

  // Tickets: every kind and stage, with and without threads and task keys.
  const std::int64_t supportRoom = model.openSupportChat(me, "quorvale", "general").id;
  const std::int64_t bugRoom = model.openSupportChat(me, "quorvale", "bug").id;
  // A ticket's thread: the user's message, then the operator's answer in its thread.
  model.addRoomMember(supportRoom, first);
  model.addRoomMember(bugRoom, first);
  std::int64_t txn = 0;
  const auto thread = [&](std::int64_t roomId, const std::string& question, const std::string& answer) {
    const std::string root = model.postMessage(roomId, me, question).matrixEventId;
    OutgoingMessage reply;
    reply.roomId = roomId;
    reply.body = answer;
    reply.threadId = root;
    reply.clientTxnId = "support-demo-" + std::to_string(++txn);
    model.sendMessage(first, reply);
    return root;
  };
  struct TicketSeed {
    const char* kind;
    const char* stage;
    const char* taskTitle;
    const char* key;
    const char* preview;
    std::int64_t unread;
    bool threaded;
  };
  const TicketSeed tickets[] = {
      {"bug", "in_progress", "Вложения не открываются на Windows 11", "QV-214", "Оператор: воспроизвели, чиним", 5, true},
      {"idea", "new", "", nullptr, "Хочу тёмную тему для виджета", 0, false},
      {"bug", "awaiting_user", "  ", "QV-198", "Пришлите, пожалуйста, лог за вчера", 150, true},
      {"general", "accepted", "Перенос аккаунта", "QV-150", "Готово, аккаунт перенесён", 0, true},
      {"idea", "rejected", "Экспорт чатов в PDF", "QV-121", "Пока не планируем", 0, false},
      {"general", "on_hold", "", nullptr, "Ждём ответа от партнёра", 1, false},
  };
  for (const auto& s : tickets) {
    proto::TicketView t = ticket(s.kind, s.stage, std::string(s.kind) == "bug" ? bugRoom : supportRoom);
    if (*s.taskTitle) t.taskTitle = s.taskTitle;
    if (s.key) t.externalTaskKey = s.key;
    t.title = std::string(s.kind) == "bug" ? "Сообщение об ошибке" : "Обращение";
    t.lastEventPreview = s.preview;
    t.unreadCount = s.unread;
    const bool titled = std::string(s.taskTitle).find_first_not_of(' ') != std::string::npos;
    if (s.threaded) t.threadRootEventId = thread(t.roomId, titled ? s.taskTitle : *t.title, s.preview);
    support.addTicket(me, std::move(t));
    ++demo.tickets;
  }

  // Tasks of a team room: across rooms (both filters) and of the room itself.
  demo.tasksRoom = model.addGroupRoom(me, "Release 2.4", {first, second});
  struct TaskSeed {
    const char* kind;
    const char* stage;
    const char* title;
    const char* key;
    std::int64_t unread;
    bool threaded;
    bool mine;
  };
  const TaskSeed tasks[] = {
      {"bug", "in_progress", "Crash when pasting a large image", "REL-41", 5, true, true},
      {"idea", "new", "Pin drafts to the top", "REL-42", 0, true, false},
      {"general", "awaiting_user", "", "REL-43", 150, false, true},
      {"bug", "accepted", "Login loop after password reset", "REL-38", 0, true, false},
      {"general", "on_hold", "  ", nullptr, 0, false, false},
      {"idea", "rejected", "Animated wallpapers", "REL-30", 1, true, true},
  };
  for (const auto& s : tasks) {
    const std::string body = *s.title ? s.title : "Task without a title";
    const std::string anchor = model.postMessage(demo.tasksRoom, s.mine ? me : first, body).matrixEventId;
    proto::TicketView t = ticket(s.kind, s.stage, demo.tasksRoom);
    if (*s.title) t.title = s.title;
    if (s.key) t.externalTaskKey = s.key;
    t.lastEventPreview = body;
    t.unreadCount = s.unread;
    if (s.threaded) t.threadRootEventId = anchor;
    support.addTask(s.mine ? me : first, t);
    proto::RoomTaskView r;
    r.roomId = demo.tasksRoom;
    r.externalTaskUrl = std::string("https://tasks.example.test/") + (s.key ? s.key : "none");
    if (s.key) r.externalTaskKey = s.key;
    if (*s.title) r.title = s.title;
    r.stage = s.stage;
    r.anchorEventId = anchor;
    r.unreadCount = s.unread;
    r.createdAt = t.createdAt;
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
    const char* last;
  };
  const RoomSeed rooms[] = {
      {"Order #10452 — delivery", "order-10452", true, "Courier is on the way"},
      {"Warehouse B inventory", "wh-b", false, "Stock count finished"},
      {"", "order-10460", false, "Customer asked for a refund"},
      {"Store 7 — cash desk", "store-7", true, nullptr},
  };
  for (const auto& s : rooms) {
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
