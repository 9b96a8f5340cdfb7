#pragma once
// The test server's support side: products per tenant, their support teams, the tenant-wide
// support members, the users' tickets and tasks, and rooms tied to a product's objects.
//
// Rights follow the server: a team's changes need an owner (NotSupportTeamOwnerException for
// other members, NotSupportTeamMemberException for everyone else, also where the product has
// no team yet); the last owner can neither leave nor be demoted or removed
// (LastOwnerCannotDemoteException); an unknown e-mail or user is PeerUnavailableException; a
// product key held by two tenants, asked without a tenant key, is AmbiguousProductKeyException.
// createSupportTeam makes the caller the owner. Tenant-support members show on every team of
// their tenant as inherited members unless removed from that one product.
//
//   auto& support = server.model().support();
//   support.addProduct("kiv", "acme", "Acme");
//   support.seedTeam("kiv", "acme", {{owner, proto::SupportTeamRole::owner, 1}});
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "protocol/all.h"
#include "testserver/model.h"

namespace kiv::testserver {

class SupportModel {
 public:
  explicit SupportModel(Model& model);

  struct SeedMember {
    UserId user = 0;
    proto::SupportTeamRole role = proto::SupportTeamRole::member;
    std::int64_t tier = 1;
  };

  // ---- products (every user of the server sees every product)
  std::vector<proto::Product> availableProducts(UserId viewer) const;

  // ---- messenger: support teams (the caller first)
  proto::SupportTeamView getTeam(UserId user, const std::string& productKey,
                                 const std::optional<std::string>& tenantKey) const;
  proto::SupportTeamView createTeam(UserId user, const std::string& productKey);
  proto::SupportTeamView setTimeout(UserId user, const std::string& productKey, std::int64_t minutes,
                                    const std::optional<std::string>& tenantKey);
  proto::SupportTeamView addMemberByEmail(UserId user, const std::string& productKey, const std::string& email,
                                          std::int64_t tier, const std::optional<std::string>& tenantKey);
  proto::SupportTeamView addMemberById(UserId user, const std::string& productKey, UserId member,
                                       std::int64_t tier, const std::optional<std::string>& tenantKey);
  proto::SupportTeamView removeMember(UserId user, const std::string& productKey, UserId target,
                                      const std::optional<std::string>& tenantKey);
  proto::SupportTeamView setRole(UserId user, const std::string& productKey, UserId target,
                                 proto::SupportTeamRole role, const std::optional<std::string>& tenantKey);
  proto::SupportTeamView setTier(UserId user, const std::string& productKey, UserId target, std::int64_t tier,
                                 const std::optional<std::string>& tenantKey);
  void leave(UserId user, const std::string& productKey, const std::optional<std::string>& tenantKey);

  // ---- messenger: tickets, tasks, object rooms
  std::vector<proto::TicketView> listMyTickets(UserId user) const;
  // "all": the tasks of the user's rooms; "initiator": the tasks the user filed.
  std::vector<proto::TicketView> listMyTasks(UserId user, const std::string& filter) const;
  std::vector<proto::RoomTaskView> listRoomTasks(UserId user, std::int64_t roomId) const;
  // Team members of the product only.
  std::vector<proto::ProductObjectRoom> listObjectRooms(UserId user, const std::string& productKey) const;
  proto::RoomDetails joinObjectRoom(UserId user, std::int64_t roomId);
  void leaveObjectRoom(UserId user, std::int64_t roomId);

  // ---- admin API (tests, demo seed)
  // A product of a tenant; its id.
  std::int64_t addProduct(const std::string& tenantKey, const std::string& productKey,
                          const std::string& displayName);
  void seedTeam(const std::string& tenantKey, const std::string& productKey, std::vector<SeedMember> members,
                std::int64_t timeoutMinutes = 60);
  // Members of every team of the tenant (inherited).
  void addTenantSupport(const std::string& tenantKey, UserId user, std::int64_t tier = 1);
  void markBot(UserId user) { bots_.insert(user); }
  // Ids are given when absent (0).
  void addTicket(UserId owner, proto::TicketView ticket);
  void addTask(UserId initiator, proto::TicketView task);
  // One task per message of a room: a task for a message that has one replaces it (and keeps
  // its id and unread count unless given).
  void addRoomTask(proto::RoomTaskView task);
  // The task a message of the room was turned into.
  void addMessageTask(std::int64_t roomId, const std::string& anchorEventId, const std::string& url,
                      const std::string& key, const std::string& title, const std::string& stage,
                      proto::Timestamp createdAt);
  // A room already made (its owner stays), tied to an object of the product.
  void addObjectRoom(const std::string& tenantKey, const std::string& productKey, std::int64_t roomId,
                     UserId owner, std::optional<std::string> objectId);
  std::size_t productCount() const { return products_.size(); }

  // ---- platform administration (the rights are checked by the caller)
  bool hasProduct(const std::string& tenantKey, const std::string& productKey) const;
  // The tenant's products in creation order; a team's size counts inherited members too.
  std::vector<proto::ProductAdminView> adminProducts(const std::string& tenantKey) const;
  // Makes `owner` the team's only owner, creating the team when there is none.
  void provisionTeam(const std::string& tenantKey, const std::string& productKey, UserId owner);
  // The product goes with its support team.
  void removeProduct(const std::string& tenantKey, const std::string& productKey);
  std::vector<proto::TenantSupportMemberView> tenantSupport(const std::string& tenantKey) const;
  void removeTenantSupport(const std::string& tenantKey, UserId user);

 private:
  struct ProductRow {
    std::int64_t id = 0;
    std::string tenantKey;
    std::string key;
    std::string displayName;
  };
  struct MemberRow {
    UserId user = 0;
    proto::SupportTeamRole role = proto::SupportTeamRole::member;
    std::int64_t tier = 1;
  };
  struct TeamRow {
    std::int64_t id = 0;
    std::int64_t timeoutMinutes = 60;
    std::vector<MemberRow> members;  // in joining order
    std::set<UserId> excluded;       // tenant-support members removed from this product
  };
  struct ObjectRoomRow {
    std::int64_t productId = 0;
    std::int64_t roomId = 0;
    UserId owner = 0;
    std::optional<std::string> objectId;
  };

  const ProductRow& product(const std::string& productKey, const std::optional<std::string>& tenantKey) const;
  const TeamRow* teamOf(std::int64_t productId) const;
  TeamRow& ownedTeam(UserId user, const ProductRow& product);
  bool isMember(const TeamRow& team, const ProductRow& product, UserId user) const;
  proto::SupportTeamView view(const TeamRow& team, const ProductRow& product, UserId viewer) const;
  const ObjectRoomRow& objectRoom(std::int64_t roomId) const;
  static std::size_t owners(const TeamRow& team);

  Model& model_;
  std::int64_t nextId_ = 900;
  std::vector<ProductRow> products_;
  std::map<std::int64_t, TeamRow> teams_;  // by product id
  std::map<std::string, std::vector<MemberRow>> tenantSupport_;
  std::set<UserId> bots_;
  std::vector<std::pair<UserId, proto::TicketView>> tickets_;
  std::vector<std::pair<UserId, proto::TicketView>> tasks_;
  std::vector<proto::RoomTaskView> roomTasks_;
  std::vector<ObjectRoomRow> objectRooms_;
};

}  // namespace kiv::testserver
