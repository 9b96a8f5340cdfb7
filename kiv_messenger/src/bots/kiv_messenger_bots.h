#pragma once
// The bot facades of one signed-in session: own bots ("myBots"), bot administration
// ("botAdmin") and the public catalog ("botCatalog"). The runtime builds them at init (attach)
// and owns them; screens keep a shared pointer.
//
//   auto bots = KivMessenger::runtime().myBots();
//   proto::Bot created = co_await bots->create("Deploy", "send_messages", false, "read_addressed");
//   auto admin = KivMessenger::botsAdmin();
//   bool mayAdminister = co_await admin->isBotAdmin();   // false on any failure
//
// Each facade is a set of call slots fixed at construction: attach binds them to the client's
// endpoint stubs, withRpcs takes given functions and runs them as they are. An attached slot
// looks up the runtime's session manager when called (its state error, before anything is sent,
// when there is none) and runs the call through withAuthRetry. Nothing is cached; failures pass
// through unchanged except where a method says otherwise.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "protocol/all.h"

namespace kiv::rpc {
class Client;
}

namespace kiv::messenger {

template <class T>
using BotSlot = std::function<QCoro::Task<T>()>;
template <class T, class A>
using BotSlotWith = std::function<QCoro::Task<T>(A)>;

// withRpcs of a function-field facade: every slot must be given.
template <class T>
void requireFacadeSlot(const T& slot, const char* facade, const char* name) {
  if (!slot)
    throw std::invalid_argument(std::string(facade) + ".withRpcs: " + name + " is missing");
}

struct BotIdArgs {
  std::int64_t botId = 0;
};
struct BotFlagArgs {
  std::int64_t botId = 0;
  bool value = false;
};
struct BotTextArgs {
  std::int64_t botId = 0;
  std::string value;
};
struct BotRoomArgs {
  std::int64_t botId = 0;
  std::int64_t roomId = 0;
};
struct BotAuditArgs {
  std::int64_t botId = 0;
  std::int64_t limit = 0;
};
struct LimitArgs {
  std::int64_t limit = 0;
};

class KivMessengerMyBots {
 public:
  static constexpr std::int64_t kAuditLimit = 100;

  struct CreateArgs {
    std::string name;
    std::string capabilities;
    bool discoverable = false;
    std::string readMode;
  };
  // The ten slots, in this order.
  struct Slots {
    BotSlot<std::vector<proto::Bot>> list;
    BotSlotWith<proto::Bot, CreateArgs> create;
    BotSlotWith<proto::Bot, BotIdArgs> rotateToken;
    BotSlotWith<proto::Bot, BotFlagArgs> setEnabled;
    BotSlotWith<proto::Bot, BotFlagArgs> setDiscoverable;
    BotSlotWith<proto::BotReadModeResult, BotTextArgs> setReadMode;
    BotSlotWith<proto::Bot, BotTextArgs> setDescription;
    BotSlotWith<std::vector<proto::RoomSummary>, BotIdArgs> listRooms;
    BotSlotWith<void, BotRoomArgs> removeFromRoom;
    BotSlotWith<std::vector<proto::BotAuditEvent>, BotAuditArgs> listAuditEvents;
  };

  static std::shared_ptr<KivMessengerMyBots> attach(std::shared_ptr<rpc::Client> client);
  // Throws std::invalid_argument naming the first missing slot.
  static std::shared_ptr<KivMessengerMyBots> withRpcs(Slots slots);

  QCoro::Task<std::vector<proto::Bot>> list();
  QCoro::Task<proto::Bot> create(std::string name, std::string capabilities, bool discoverable,
                                 std::string readMode);
  QCoro::Task<proto::Bot> rotateToken(std::int64_t botId);
  QCoro::Task<proto::Bot> setEnabled(std::int64_t botId, bool enabled);
  QCoro::Task<proto::Bot> setDiscoverable(std::int64_t botId, bool discoverable);
  QCoro::Task<proto::BotReadModeResult> setReadMode(std::int64_t botId, std::string readMode);
  // Sent exactly as given: untrimmed, also when empty.
  QCoro::Task<proto::Bot> setDescription(std::int64_t botId, std::string description);
  QCoro::Task<std::vector<proto::RoomSummary>> listRooms(std::int64_t botId);
  QCoro::Task<> removeFromRoom(std::int64_t botId, std::int64_t roomId);
  // At most kAuditLimit events.
  QCoro::Task<std::vector<proto::BotAuditEvent>> listAuditEvents(std::int64_t botId);

  const Slots& slots() const { return slots_; }

 private:
  explicit KivMessengerMyBots(Slots slots) : slots_(std::move(slots)) {}
  Slots slots_;
};

class KivMessengerBotsAdmin {
 public:
  static constexpr const char* kTenant = "kiv";
  static constexpr std::int64_t kAuditLimit = 100;
  static constexpr std::int64_t kRoomLimit = 200;

  struct CreateBotArgs {
    std::string capabilities;
    bool discoverable = false;
    std::string name;
    std::string ownerEmail;
    std::string readMode;
    std::string tenantExternalKey;
    std::optional<std::string> productExternalKey;
  };
  // The eleven slots, in this order.
  struct Slots {
    BotSlot<bool> isBotAdmin;
    BotSlotWith<std::vector<proto::Bot>, std::string> listBots;  // the tenant's key
    BotSlotWith<proto::Bot, CreateBotArgs> createBot;
    BotSlotWith<proto::Bot, BotIdArgs> rotateToken;
    BotSlotWith<proto::Bot, BotFlagArgs> setEnabled;
    BotSlotWith<proto::BotReadModeResult, BotTextArgs> setReadMode;
    BotSlotWith<void, BotRoomArgs> addToRoom;
    BotSlotWith<std::vector<proto::BotAuditEvent>, BotAuditArgs> listAuditEvents;
    BotSlotWith<proto::Bot, BotFlagArgs> setDiscoverable;
    BotSlotWith<std::vector<proto::RoomSummary>, LimitArgs> listAllRooms;
    BotSlotWith<std::vector<std::int64_t>, BotIdArgs> listBotRoomIds;
  };

  static std::shared_ptr<KivMessengerBotsAdmin> attach(std::shared_ptr<rpc::Client> client);
  static std::shared_ptr<KivMessengerBotsAdmin> withRpcs(Slots slots);

  // False on any failure.
  QCoro::Task<bool> isBotAdmin();
  QCoro::Task<std::vector<proto::Bot>> listBots();
  // For the tenant "kiv", never a product.
  QCoro::Task<proto::Bot> createBot(std::string capabilities, bool discoverable, std::string name,
                                    std::string ownerEmail, std::string readMode);
  QCoro::Task<proto::Bot> rotateToken(std::int64_t botId);
  QCoro::Task<proto::Bot> setEnabled(std::int64_t botId, bool enabled);
  QCoro::Task<proto::Bot> setDiscoverable(std::int64_t botId, bool discoverable);
  QCoro::Task<proto::BotReadModeResult> setReadMode(std::int64_t botId, std::string readMode);
  QCoro::Task<> addToRoom(std::int64_t botId, std::int64_t roomId);
  QCoro::Task<std::vector<proto::BotAuditEvent>> listAuditEvents(std::int64_t botId);
  // Every room of the platform (up to kRoomLimit); when that fails, the administrator's own
  // rooms from the rooms facade (the rooms facade's state error without one).
  QCoro::Task<std::vector<proto::RoomSummary>> listAllRooms();
  // The empty set on any failure.
  QCoro::Task<std::set<std::int64_t>> listBotRoomIds(std::int64_t botId);

  // The effective read mode: blank or absent reads all, the two known modes as they are, any
  // other text reads only what is addressed to the bot.
  static std::string readModeOf(const proto::Bot& bot);
  static bool readsAllMessages(const proto::Bot& bot) { return readModeOf(bot) == "read_all"; }
  // The commands the bot declared in its commandsJson; any failure declares none.
  static std::vector<proto::BotCommand> commandsOf(const proto::Bot& bot);

  const Slots& slots() const { return slots_; }

 private:
  explicit KivMessengerBotsAdmin(Slots slots) : slots_(std::move(slots)) {}
  Slots slots_;
};

class KivMessengerBotCatalog {
 public:
  static constexpr std::int64_t kRoomLimit = 200;

  struct CardArgs {
    std::int64_t botMessengerUserId = 0;
    std::optional<std::int64_t> roomId;
  };
  // The five slots, in this order.
  struct Slots {
    BotSlotWith<std::vector<proto::AvailableBot>, std::optional<std::int64_t>> listAvailableBots;
    BotSlotWith<std::optional<proto::AvailableBot>, CardArgs> getBotCard;
    BotSlotWith<std::vector<proto::RoomSummary>, LimitArgs> listMyAdminRooms;
    BotSlotWith<void, BotRoomArgs> addBotToMyRoom;
    BotSlotWith<void, BotRoomArgs> removeBotFromMyRoom;
  };

  static std::shared_ptr<KivMessengerBotCatalog> attach(std::shared_ptr<rpc::Client> client);
  static std::shared_ptr<KivMessengerBotCatalog> withRpcs(Slots slots);

  // An absent room travels as null.
  QCoro::Task<std::vector<proto::AvailableBot>> listAvailableBots(
      std::optional<std::int64_t> roomId = std::nullopt);
  // None: no such bot for this user.
  QCoro::Task<std::optional<proto::AvailableBot>> getBotCard(
      std::int64_t botMessengerUserId, std::optional<std::int64_t> roomId = std::nullopt);
  QCoro::Task<std::vector<proto::RoomSummary>> listMyAdminRooms();
  QCoro::Task<> addBotToMyRoom(std::int64_t botId, std::int64_t roomId);
  QCoro::Task<> removeBotFromMyRoom(std::int64_t botId, std::int64_t roomId);

  // Exact: only "read_all" reads everything here.
  static bool readsAllMessages(const proto::AvailableBot& bot) { return bot.readMode == "read_all"; }

  const Slots& slots() const { return slots_; }

 private:
  explicit KivMessengerBotCatalog(Slots slots) : slots_(std::move(slots)) {}
  Slots slots_;
};

}  // namespace kiv::messenger
