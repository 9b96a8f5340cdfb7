/*
 * Backs three facades over the client's bot endpoints: a user's own bots, bot administration and
 * the bot catalog. A public method packs its arguments into a small struct and hands it to the
 * matching slot in slots_; the slots made by attach forward it through sessionSend to the client
 * stub. Both ways of building a facade end in withRpcs, which refuses an incomplete slot set, so
 * the methods call their slots without checking them. In the administration facade, isBotAdmin,
 * listAllRooms and listBotRoomIds turn a failure into a substitute answer, while the other calls
 * let it reach the caller. readModeOf and commandsOf send nothing and only interpret fields of a
 * bot already received.
 */
#include "bots/kiv_messenger_bots.h"

#include <stdexcept>
#include <type_traits>
#include <utility>

#include <QString>

#include "async/errors.h"
#include "client/client.h"
#include "rooms/kiv_messenger_rooms.h"
#include "runtime/kiv_messenger.h"
#include "runtime/session_request.h"

namespace kiv::messenger {

namespace {

// Second source for KivMessengerBotsAdmin::listAllRooms, asked for at most kRoomLimit (200) rooms.
// It has no catch of its own, so a failure here reaches whoever awaits listAllRooms.
QCoro::Task<std::vector<proto::RoomSummary>> ownRoomsFallback() {
  auto& runtime = KivMessenger::runtime();
  KivMessengerRooms& rooms = runtime.rooms();  // its state error without a rooms facade
  auto list = co_await rooms.list(std::nullopt, KivMessengerBotsAdmin::kRoomLimit);
  // A null list counts as no rooms rather than as an error.
  co_return list ? list->copied() : std::vector<proto::RoomSummary>{};
}

}  // namespace

// ---- own bots

std::shared_ptr<KivMessengerMyBots> KivMessengerMyBots::attach(std::shared_ptr<rpc::Client> c) {
  using namespace proto;
  // Slots hold the client by shared_ptr copy, so it lives at least as long as they do. The inner
  // lambdas also capture the client and the arguments by value: they may run after the slot has
  // returned, and a retry must send the same arguments again.
  Slots s;
  s.list = [c] { return sessionSend<std::vector<Bot>>([c] { return c->myBots.list(); }); };
  s.create = [c](CreateArgs a) {
    return sessionSend<Bot>(
        [c, a] { return c->myBots.create(a.name, a.capabilities, a.discoverable, a.readMode); });
  };
  s.rotateToken = [c](BotIdArgs a) {
    return sessionSend<Bot>([c, a] { return c->myBots.rotateToken(a.botId); });
  };
  s.setEnabled = [c](BotFlagArgs a) {
    return sessionSend<Bot>([c, a] { return c->myBots.setEnabled(a.botId, a.value); });
  };
  s.setDiscoverable = [c](BotFlagArgs a) {
    return sessionSend<Bot>([c, a] { return c->myBots.setDiscoverable(a.botId, a.value); });
  };
  // BotTextArgs::value is the mode here and the description in setDescription below; only the slot
  // it goes to tells them apart.
  s.setReadMode = [c](BotTextArgs a) {
    return sessionSend<BotReadModeResult>([c, a] { return c->myBots.setReadMode(a.botId, a.value); });
  };
  s.setDescription = [c](BotTextArgs a) {
    return sessionSend<Bot>([c, a] { return c->myBots.setDescription(a.botId, a.value); });
  };
  s.listRooms = [c](BotIdArgs a) {
    return sessionSend<std::vector<RoomSummary>>([c, a] { return c->myBots.listRooms(a.botId); });
  };
  s.removeFromRoom = [c](BotRoomArgs a) {
    return sessionSend<void>([c, a] { return c->myBots.removeFromRoom(a.botId, a.roomId); });
  };
  s.listAuditEvents = [c](BotAuditArgs a) {
    return sessionSend<std::vector<BotAuditEvent>>(
        [c, a] { return c->myBots.listAuditEvents(a.botId, a.limit); });
  };
  // Going through withRpcs applies its check to these bindings too: a slot added to Slots but not
  // bound above makes attach throw.
  return withRpcs(std::move(s));
}

// The checks run in declaration order before anything is constructed, so the exception names the
// first gap, for example "KivMessengerMyBots.withRpcs: create is missing". Without them an empty
// std::function would only throw std::bad_function_call when its method is first used. A new slot
// needs its own line here.
std::shared_ptr<KivMessengerMyBots> KivMessengerMyBots::withRpcs(Slots s) {
  const char* f = "KivMessengerMyBots";
  requireFacadeSlot(s.list, f, "list");
  requireFacadeSlot(s.create, f, "create");
  requireFacadeSlot(s.rotateToken, f, "rotateToken");
  requireFacadeSlot(s.setEnabled, f, "setEnabled");
  requireFacadeSlot(s.setDiscoverable, f, "setDiscoverable");
  requireFacadeSlot(s.setReadMode, f, "setReadMode");
  requireFacadeSlot(s.setDescription, f, "setDescription");
  requireFacadeSlot(s.listRooms, f, "listRooms");
  requireFacadeSlot(s.removeFromRoom, f, "removeFromRoom");
  requireFacadeSlot(s.listAuditEvents, f, "listAuditEvents");
  // The constructor is private, so std::make_shared could not reach it; plain new inside the
  // member function can.
  return std::shared_ptr<KivMessengerMyBots>(new KivMessengerMyBots(std::move(s)));
}

// Like the other plain forwarders, this is not a coroutine: it returns the slot's own task.
// Whatever a slot throws before it returns a task therefore leaves at the call, not at the
// co_await.
QCoro::Task<std::vector<proto::Bot>> KivMessengerMyBots::list() { return slots_.list(); }
QCoro::Task<proto::Bot> KivMessengerMyBots::create(std::string name, std::string capabilities,
                                                   bool discoverable, std::string readMode) {
  // Filled by position, so the order must stay that of CreateArgs. Name, capabilities and read
  // mode are all strings, and swapping them would still compile.
  return slots_.create({std::move(name), std::move(capabilities), discoverable, std::move(readMode)});
}
QCoro::Task<proto::Bot> KivMessengerMyBots::rotateToken(std::int64_t botId) {
  return slots_.rotateToken({botId});
}
QCoro::Task<proto::Bot> KivMessengerMyBots::setEnabled(std::int64_t botId, bool enabled) {
  return slots_.setEnabled({botId, enabled});
}
QCoro::Task<proto::Bot> KivMessengerMyBots::setDiscoverable(std::int64_t botId, bool discoverable) {
  return slots_.setDiscoverable({botId, discoverable});
}
QCoro::Task<proto::BotReadModeResult> KivMessengerMyBots::setReadMode(std::int64_t botId,
                                                                      std::string readMode) {
  return slots_.setReadMode({botId, std::move(readMode)});
}
QCoro::Task<proto::Bot> KivMessengerMyBots::setDescription(std::int64_t botId,
                                                           std::string description) {
  return slots_.setDescription({botId, std::move(description)});
}
QCoro::Task<std::vector<proto::RoomSummary>> KivMessengerMyBots::listRooms(std::int64_t botId) {
  return slots_.listRooms({botId});
}
QCoro::Task<> KivMessengerMyBots::removeFromRoom(std::int64_t botId, std::int64_t roomId) {
  // Both ids are std::int64_t, so the compiler would not notice a swap; BotRoomArgs takes the bot
  // first, then the room.
  return slots_.removeFromRoom({botId, roomId});
}
QCoro::Task<std::vector<proto::BotAuditEvent>> KivMessengerMyBots::listAuditEvents(
    std::int64_t botId) {
  // The limit is fixed at kAuditLimit (100); callers cannot ask for more through this method.
  return slots_.listAuditEvents({botId, kAuditLimit});
}

// ---- bot administration

std::shared_ptr<KivMessengerBotsAdmin> KivMessengerBotsAdmin::attach(
    std::shared_ptr<rpc::Client> c) {
  using namespace proto;
  Slots s;
  s.isBotAdmin = [c] { return sessionSend<bool>([c] { return c->botAdmin.isBotAdmin(); }); };
  s.listBots = [c](std::string tenant) {
    return sessionSend<std::vector<Bot>>([c, tenant] { return c->botAdmin.listBots(tenant); });
  };
  // The stub takes tenant, product, name, owner, capabilities, discoverable, read mode, which is
  // not the field order of CreateBotArgs. Passing the fields by name keeps the neighbouring
  // strings in their places.
  s.createBot = [c](CreateBotArgs a) {
    return sessionSend<Bot>([c, a] {
      return c->botAdmin.createBot(a.tenantExternalKey, a.productExternalKey, a.name,
                                   a.ownerEmail, a.capabilities, a.discoverable, a.readMode);
    });
  };
  s.rotateToken = [c](BotIdArgs a) {
    return sessionSend<Bot>([c, a] { return c->botAdmin.rotateBotToken(a.botId); });
  };
  s.setEnabled = [c](BotFlagArgs a) {
    return sessionSend<Bot>([c, a] { return c->botAdmin.setBotEnabled(a.botId, a.value); });
  };
  s.setReadMode = [c](BotTextArgs a) {
    return sessionSend<BotReadModeResult>(
        [c, a] { return c->botAdmin.setBotReadMode(a.botId, a.value); });
  };
  s.addToRoom = [c](BotRoomArgs a) {
    return sessionSend<void>([c, a] { return c->botAdmin.addBotToRoom(a.botId, a.roomId); });
  };
  s.listAuditEvents = [c](BotAuditArgs a) {
    return sessionSend<std::vector<BotAuditEvent>>(
        [c, a] { return c->botAdmin.listAuditEvents(a.botId, a.limit); });
  };
  s.setDiscoverable = [c](BotFlagArgs a) {
    return sessionSend<Bot>([c, a] { return c->botAdmin.setBotDiscoverable(a.botId, a.value); });
  };
  s.listAllRooms = [c](LimitArgs a) {
    return sessionSend<std::vector<RoomSummary>>([c, a] { return c->botAdmin.listAllRooms(a.limit); });
  };
  s.listBotRoomIds = [c](BotIdArgs a) {
    return sessionSend<std::vector<std::int64_t>>(
        [c, a] { return c->botAdmin.listBotRoomIds(a.botId); });
  };
  return withRpcs(std::move(s));
}

// Same contract as KivMessengerMyBots::withRpcs: the first empty slot throws
// std::invalid_argument, and no facade is made.
std::shared_ptr<KivMessengerBotsAdmin> KivMessengerBotsAdmin::withRpcs(Slots s) {
  const char* f = "KivMessengerBotsAdmin";
  requireFacadeSlot(s.isBotAdmin, f, "isBotAdmin");
  requireFacadeSlot(s.listBots, f, "listBots");
  requireFacadeSlot(s.createBot, f, "createBot");
  requireFacadeSlot(s.rotateToken, f, "rotateToken");
  requireFacadeSlot(s.setEnabled, f, "setEnabled");
  requireFacadeSlot(s.setReadMode, f, "setReadMode");
  requireFacadeSlot(s.addToRoom, f, "addToRoom");
  requireFacadeSlot(s.listAuditEvents, f, "listAuditEvents");
  requireFacadeSlot(s.setDiscoverable, f, "setDiscoverable");
  requireFacadeSlot(s.listAllRooms, f, "listAllRooms");
  requireFacadeSlot(s.listBotRoomIds, f, "listBotRoomIds");
  return std::shared_ptr<KivMessengerBotsAdmin>(new KivMessengerBotsAdmin(std::move(s)));
}

// The await sits inside the try, so an exception thrown while the call is started and one
// delivered by its task both end as false. A caller cannot tell "not an administrator" from "could
// not ask".
QCoro::Task<bool> KivMessengerBotsAdmin::isBotAdmin() {
  try {
    const bool admin = co_await slots_.isBotAdmin();
    co_return admin;
  } catch (...) {
  }
  co_return false;
}

// The tenant is always kTenant; callers have no way to name another.
QCoro::Task<std::vector<proto::Bot>> KivMessengerBotsAdmin::listBots() {
  return slots_.listBots(kTenant);
}

// The parameter order differs from KivMessengerMyBots::create, which starts with the name. Here
// the capabilities come first, and since four of the parameters are strings, mixed-up arguments
// still compile.
QCoro::Task<proto::Bot> KivMessengerBotsAdmin::createBot(std::string capabilities,
                                                         bool discoverable, std::string name,
                                                         std::string ownerEmail,
                                                         std::string readMode) {
  // Designated initializers must follow the declaration order of CreateBotArgs, so reordering that
  // struct means reordering this list.
  return slots_.createBot({.capabilities = std::move(capabilities),
                           .discoverable = discoverable,
                           .name = std::move(name),
                           .ownerEmail = std::move(ownerEmail),
                           .readMode = std::move(readMode),
                           .tenantExternalKey = kTenant,
                           .productExternalKey = std::nullopt});
}

QCoro::Task<proto::Bot> KivMessengerBotsAdmin::rotateToken(std::int64_t botId) {
  return slots_.rotateToken({botId});
}
QCoro::Task<proto::Bot> KivMessengerBotsAdmin::setEnabled(std::int64_t botId, bool enabled) {
  return slots_.setEnabled({botId, enabled});
}
QCoro::Task<proto::Bot> KivMessengerBotsAdmin::setDiscoverable(std::int64_t botId,
                                                               bool discoverable) {
  return slots_.setDiscoverable({botId, discoverable});
}
QCoro::Task<proto::BotReadModeResult> KivMessengerBotsAdmin::setReadMode(std::int64_t botId,
                                                                         std::string readMode) {
  return slots_.setReadMode({botId, std::move(readMode)});
}
QCoro::Task<> KivMessengerBotsAdmin::addToRoom(std::int64_t botId, std::int64_t roomId) {
  return slots_.addToRoom({botId, roomId});
}
QCoro::Task<std::vector<proto::BotAuditEvent>> KivMessengerBotsAdmin::listAuditEvents(
    std::int64_t botId) {
  return slots_.listAuditEvents({botId, kAuditLimit});
}

// Tries the platform-wide list first and the user's own rooms only when that call throws. An empty
// answer is a success and is returned as it is, without the fallback.
QCoro::Task<std::vector<proto::RoomSummary>> KivMessengerBotsAdmin::listAllRooms() {
  bool failed = false;
  try {
    auto rooms = co_await slots_.listAllRooms({kRoomLimit});
    co_return rooms;
  } catch (...) {
    // C++ does not allow co_await inside a catch handler, so the handler only ends the failed
    // attempt and the fallback is awaited after it. Success has already returned above, so only a
    // failure gets that far.
    failed = true;
  }
  (void)failed;
  auto own = co_await ownRoomsFallback();
  co_return own;
}

// Collects the ids into a set, so duplicates collapse: 7, 7, 9 becomes {7, 9}. An empty result can
// mean either that the bot is in no room or that the call failed.
QCoro::Task<std::set<std::int64_t>> KivMessengerBotsAdmin::listBotRoomIds(std::int64_t botId) {
  std::set<std::int64_t> out;
  try {
    auto ids = co_await slots_.listBotRoomIds({botId});
    out.insert(ids.begin(), ids.end());
  } catch (...) {
    // Drops anything inserted before the failure, so the result is either complete or empty.
    out.clear();
  }
  co_return out;
}

// Trims first, then compares with case: " read_addressed " gives "read_addressed", while
// "Read_All" is unknown and also gives "read_addressed". The result is one of two values, which is
// what readsAllMessages relies on.
std::string KivMessengerBotsAdmin::readModeOf(const proto::Bot& bot) {
  const QString mode = bot.readMode ? QString::fromStdString(*bot.readMode).trimmed() : QString();
  // An absent mode was turned into an empty QString above, so absent, empty and all-blank modes
  // share this branch.
  if (mode.isEmpty()) return "read_all";
  if (mode == u"read_all" || mode == u"read_addressed") return mode.toStdString();
  // An unknown mode falls to the narrower reading, unlike a missing one.
  return "read_addressed";
}

// Skips bad entries one by one but gives up on a text that is not a JSON array. For example,
// [{"command":"start"}, {"command":""}, 5] yields the single command "start" with an empty
// description.
std::vector<proto::BotCommand> KivMessengerBotsAdmin::commandsOf(const proto::Bot& bot) {
  // The presence test must come first, because the right-hand side dereferences the optional.
  // Trimming serves only this blank test; the parser gets the text as stored.
  if (!bot.commandsJson || QString::fromStdString(*bot.commandsJson).trimmed().isEmpty())
    return {};
  try {
    // Malformed text throws here and ends in the catch below as an empty list.
    const proto::Json json = proto::Json::parse(*bot.commandsJson);
    if (!json.is_array()) return {};
    std::vector<proto::BotCommand> out;
    for (const auto& e : json) {
      if (!e.is_object()) continue;
      auto c = e.find("command");
      // The end test must precede is_string, since the end iterator must not be dereferenced.
      if (c == e.end() || !c->is_string()) continue;
      std::string command = c->get<std::string>();
      if (command.empty()) continue;
      auto d = e.find("description");
      // Only the command is required: a missing or non-string description becomes an empty string
      // and the entry stays.
      out.push_back(proto::BotCommand{
          .command = std::move(command),
          .description = d != e.end() && d->is_string() ? d->get<std::string>() : std::string()});
    }
    return out;
  } catch (...) {
    // Entries gathered before the exception are dropped with the local list, so a failure never
    // returns part of the commands.
    return {};
  }
}

// ---- catalog

std::shared_ptr<KivMessengerBotCatalog> KivMessengerBotCatalog::attach(
    std::shared_ptr<rpc::Client> c) {
  using namespace proto;
  // Bound as in the other two attach functions, with the client and arguments held by value in
  // every lambda.
  Slots s;
  s.listAvailableBots = [c](std::optional<std::int64_t> roomId) {
    return sessionSend<std::vector<AvailableBot>>(
        [c, roomId] { return c->botCatalog.listAvailableBots(roomId); });
  };
  // The card is looked up by the bot's messenger user id, whereas the add and remove slots below
  // take a botId. An empty optional is a normal answer here, not a failure.
  s.getBotCard = [c](CardArgs a) {
    return sessionSend<std::optional<AvailableBot>>(
        [c, a] { return c->botCatalog.getBotCard(a.botMessengerUserId, a.roomId); });
  };
  s.listMyAdminRooms = [c](LimitArgs a) {
    return sessionSend<std::vector<RoomSummary>>(
        [c, a] { return c->botCatalog.listMyAdminRooms(a.limit); });
  };
  s.addBotToMyRoom = [c](BotRoomArgs a) {
    return sessionSend<void>([c, a] { return c->botCatalog.addBotToMyRoom(a.botId, a.roomId); });
  };
  s.removeBotFromMyRoom = [c](BotRoomArgs a) {
    return sessionSend<void>([c, a] { return c->botCatalog.removeBotFromMyRoom(a.botId, a.roomId); });
  };
  return withRpcs(std::move(s));
}

// Checks the five slots before construction, like the other withRpcs functions, so attach cannot
// return a partly bound catalog either.
std::shared_ptr<KivMessengerBotCatalog> KivMessengerBotCatalog::withRpcs(Slots s) {
  const char* f = "KivMessengerBotCatalog";
  requireFacadeSlot(s.listAvailableBots, f, "listAvailableBots");
  requireFacadeSlot(s.getBotCard, f, "getBotCard");
  requireFacadeSlot(s.listMyAdminRooms, f, "listMyAdminRooms");
  requireFacadeSlot(s.addBotToMyRoom, f, "addBotToMyRoom");
  requireFacadeSlot(s.removeBotFromMyRoom, f, "removeBotFromMyRoom");
  return std::shared_ptr<KivMessengerBotCatalog>(new KivMessengerBotCatalog(std::move(s)));
}

QCoro::Task<std::vector<proto::AvailableBot>> KivMessengerBotCatalog::listAvailableBots(
    std::optional<std::int64_t> roomId) {
  return slots_.listAvailableBots(roomId);
}
QCoro::Task<std::optional<proto::AvailableBot>> KivMessengerBotCatalog::getBotCard(
    std::int64_t botMessengerUserId, std::optional<std::int64_t> roomId) {
  return slots_.getBotCard({botMessengerUserId, roomId});
}
QCoro::Task<std::vector<proto::RoomSummary>> KivMessengerBotCatalog::listMyAdminRooms() {
  // Uses this class's own kRoomLimit, a constant separate from the one in KivMessengerBotsAdmin,
  // though both are 200; changing one leaves the other as it is.
  return slots_.listMyAdminRooms({kRoomLimit});
}
QCoro::Task<> KivMessengerBotCatalog::addBotToMyRoom(std::int64_t botId, std::int64_t roomId) {
  // Bot first, then room, as BotRoomArgs declares them; removeBotFromMyRoom below depends on the
  // same order.
  return slots_.addBotToMyRoom({botId, roomId});
}
QCoro::Task<> KivMessengerBotCatalog::removeBotFromMyRoom(std::int64_t botId,
                                                          std::int64_t roomId) {
  return slots_.removeBotFromMyRoom({botId, roomId});
}

}  // namespace kiv::messenger
