#pragma once
// The test server's bots: the own bots of each user ("myBots"), the tenant's bot
// administration ("botAdmin") and the public catalog ("botCatalog").
//
// Rights: myBots touches only the caller's bots (BotNotFoundException otherwise); botAdmin
// answers isBotAdmin to everyone and refuses every other call of a non-administrator with
// Forbidden (status 403, no record); the catalog adds and removes bots only in rooms where the
// caller is owner or admin (InsufficientPowerException), exactly the rooms listMyAdminRooms lists.
//
// Access tokens are kept only as SHA-256 digests: the plain token appears only in the answers of
// create, createBot and the two rotations. Every other Bot answer carries kCanaryToken, so a test
// can tell a token that should never be shown from a fresh one.
//
//   auto& bots = server.model().bots();
//   bots.setBotAdmin(user);  bots.setBotLimit(user, 1);
//   auto id = bots.seedBot({.owner = user, .name = "Deploy", .discoverable = true});
//   bots.setUnboundSubscriptions(id, 3);  bots.recordDenied(id, "send_messages");
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "protocol/all.h"
#include "testserver/model.h"

namespace kiv::testserver {

class BotModel {
 public:
  explicit BotModel(Model& model);

  static constexpr const char* kCanaryToken = "kivbot_CANARY-listed-token-never-shown";
  static constexpr std::int64_t kDefaultBotLimit = 20;

  // ---- myBots (the caller first)
  std::vector<proto::Bot> listOwn(UserId user) const;
  proto::Bot create(UserId user, const std::string& name, const std::string& capabilities,
                    bool discoverable, const std::string& readMode);
  proto::Bot rotateOwn(UserId user, std::int64_t botId);
  proto::Bot setEnabledOwn(UserId user, std::int64_t botId, bool enabled);
  proto::Bot setDiscoverableOwn(UserId user, std::int64_t botId, bool discoverable);
  proto::BotReadModeResult setReadModeOwn(UserId user, std::int64_t botId,
                                          const std::string& readMode);
  proto::Bot setDescriptionOwn(UserId user, std::int64_t botId, const std::string& description);
  std::vector<proto::RoomSummary> listRoomsOwn(UserId user, std::int64_t botId) const;
  void removeFromRoomOwn(UserId user, std::int64_t botId, std::int64_t roomId);
  std::vector<proto::BotAuditEvent> auditOwn(UserId user, std::int64_t botId,
                                             std::int64_t limit) const;

  // ---- botAdmin
  bool isBotAdmin(UserId user) const { return admins_.count(user) != 0; }
  std::vector<proto::Bot> listBots(UserId user, const std::string& tenantKey) const;
  proto::Bot createBot(UserId user, const std::string& tenantKey,
                       const std::optional<std::string>& productKey, const std::string& name,
                       const std::string& ownerEmail, const std::string& capabilities,
                       bool discoverable, const std::string& readMode);
  proto::Bot rotateAny(UserId user, std::int64_t botId);
  proto::Bot setEnabledAny(UserId user, std::int64_t botId, bool enabled);
  proto::BotReadModeResult setReadModeAny(UserId user, std::int64_t botId,
                                          const std::string& readMode);
  void addToRoomAny(UserId user, std::int64_t botId, std::int64_t roomId);
  std::vector<proto::BotAuditEvent> auditAny(UserId user, std::int64_t botId,
                                             std::int64_t limit) const;
  proto::Bot setDiscoverableAny(UserId user, std::int64_t botId, bool discoverable);
  std::vector<proto::RoomSummary> listAllRooms(UserId user, std::int64_t limit) const;
  std::vector<std::int64_t> listBotRoomIds(UserId user, std::int64_t botId) const;

  // ---- botCatalog
  std::vector<proto::AvailableBot> listAvailable(UserId user,
                                                 std::optional<std::int64_t> roomId) const;
  std::optional<proto::AvailableBot> card(UserId user, UserId botUser,
                                          std::optional<std::int64_t> roomId) const;
  std::vector<proto::RoomSummary> listMyAdminRooms(UserId user, std::int64_t limit) const;
  void addToMyRoom(UserId user, std::int64_t botId, std::int64_t roomId);
  void removeFromMyRoom(UserId user, std::int64_t botId, std::int64_t roomId);

  // ---- controls (tests, demo seed)
  void setBotAdmin(UserId user, bool admin = true);
  void setBotLimit(UserId user, std::int64_t limit) { limits_[user] = limit; }
  void setUnboundSubscriptions(std::int64_t botId, std::int64_t count);
  // The commands text as the bot's program declared it (any text, also malformed).
  void setCommandsJson(std::int64_t botId, std::optional<std::string> commandsJson);
  struct SeedInput {
    UserId owner = 0;
    std::string name;
    std::string capabilities = "send_messages";
    bool discoverable = false;
    std::optional<std::string> readMode = std::string("read_addressed");
    std::optional<std::string> description;
    std::optional<std::string> commandsJson;
    bool enabled = true;
  };
  // A bot made directly (no limit, no audit row); its id.
  std::int64_t seedBot(const SeedInput& input);
  // A refused action of the bot's program: an audit row "capability_denied" without an actor.
  void recordDenied(std::int64_t botId, const std::string& details);
  bool tokenMatches(std::int64_t botId, const std::string& token) const;
  UserId botUserOf(std::int64_t botId) const;
  // How many tokens were issued (create and rotate answers), for checks.
  int tokensIssued() const { return tokensIssued_; }

 private:
  struct Row {
    proto::Bot bot;
    UserId owner = 0;
    std::int64_t unbound = 0;
    std::vector<proto::BotAuditEvent> audit;  // oldest first
  };

  Row& ownRow(UserId user, std::int64_t botId);
  const Row& ownRow(UserId user, std::int64_t botId) const;
  Row& anyRow(std::int64_t botId);
  const Row& anyRow(std::int64_t botId) const;
  void requireAdmin(UserId user) const;
  std::int64_t makeBot(UserId owner, const std::string& name, const std::string& capabilities,
                       bool discoverable, const std::optional<std::string>& readMode);
  std::string issueToken(Row& row);
  proto::Bot shown(const Row& row) const;  // with the canary in place of the token
  proto::Bot withToken(Row& row);          // a fresh token, the only plain one
  void audit(Row& row, const std::string& action, std::optional<UserId> actor,
             std::optional<std::string> details = std::nullopt);
  proto::Bot setEnabled(Row& row, UserId actor, bool enabled);
  proto::Bot setDiscoverable(Row& row, UserId actor, bool discoverable);
  proto::BotReadModeResult setReadMode(Row& row, UserId actor, const std::string& readMode);
  void join(Row& row, UserId actor, std::int64_t roomId);
  void leave(Row& row, UserId actor, std::int64_t roomId);
  std::vector<proto::BotAuditEvent> lastEvents(const Row& row, std::int64_t limit) const;
  proto::AvailableBot available(const Row& row, std::optional<std::int64_t> roomId) const;
  std::vector<std::int64_t> adminRoomIds(UserId user) const;
  bool inRoom(const Row& row, std::int64_t roomId) const;
  std::int64_t ownedCount(UserId user) const;

  Model& model_;
  std::int64_t nextAudit_ = 1;
  std::map<std::int64_t, Row> bots_;
  std::map<std::int64_t, std::string> tokenHashes_;
  std::set<UserId> admins_;
  std::map<UserId, std::int64_t> limits_;
  int tokensIssued_ = 0;
};

}  // namespace kiv::testserver
