#pragma once
// The support side's roads to the server: one interface per screen family (support team,
// tickets, tasks, object rooms) and its adapter over the runtime's RPC client. Every call
// looks the session manager up when it runs (the runtime's state error when there is none)
// and goes through withAuthRetry; typed server failures reach the caller unchanged.
//
//   auto rpc = std::make_shared<ClientSupportTeamRpc>(KivMessenger::runtime().sharedClient());
//   proto::SupportTeamView team = co_await rpc->getSupportTeam("acme");
//
// The support-team adapter may hold a tenant key (platform administration opens a product of
// one tenant); every call sends it, or null without one, except createSupportTeam (no key on
// the wire) and addSupportTeamMemberById (always null, fixed by the method table).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QString>
#include <qcoro/qcorotask.h>

#include "client/client.h"
#include "protocol/all.h"
#include "runtime/session_request.h"

namespace kiv::messenger {

class SupportTeamRpc {
 public:
  virtual ~SupportTeamRpc() = default;
  virtual QCoro::Task<proto::SupportTeamView> getSupportTeam(QString productKey) = 0;
  virtual QCoro::Task<proto::SupportTeamView> createTeam(QString productKey) = 0;
  virtual QCoro::Task<proto::SupportTeamView> setTimeout(std::int64_t minutes, QString productKey) = 0;
  // Both adds put the new member on the front line (tier 1, fixed on the wire).
  virtual QCoro::Task<proto::SupportTeamView> addMember(QString email, QString productKey) = 0;
  virtual QCoro::Task<proto::SupportTeamView> addMemberById(std::int64_t messengerUserId, QString productKey) = 0;
  virtual QCoro::Task<> leaveTeam(QString productKey) = 0;
  virtual QCoro::Task<proto::SupportTeamView> removeMember(QString productKey, std::int64_t target) = 0;
  virtual QCoro::Task<proto::SupportTeamView> setMemberRole(QString productKey, proto::SupportTeamRole role,
                                                            std::int64_t target) = 0;
  virtual QCoro::Task<proto::SupportTeamView> setMemberTier(QString productKey, std::int64_t target,
                                                            std::int64_t tier) = 0;
};

class ClientSupportTeamRpc final : public SupportTeamRpc {
 public:
  // `sessionManager` empty: the installed runtime's at each call.
  explicit ClientSupportTeamRpc(std::shared_ptr<rpc::Client> client, std::optional<QString> tenantKey = std::nullopt,
                                SessionManagerLookup sessionManager = {});
  const std::optional<QString>& tenantKey() const { return tenantKey_; }

  QCoro::Task<proto::SupportTeamView> getSupportTeam(QString productKey) override;
  QCoro::Task<proto::SupportTeamView> createTeam(QString productKey) override;
  QCoro::Task<proto::SupportTeamView> setTimeout(std::int64_t minutes, QString productKey) override;
  QCoro::Task<proto::SupportTeamView> addMember(QString email, QString productKey) override;
  QCoro::Task<proto::SupportTeamView> addMemberById(std::int64_t messengerUserId, QString productKey) override;
  QCoro::Task<> leaveTeam(QString productKey) override;
  QCoro::Task<proto::SupportTeamView> removeMember(QString productKey, std::int64_t target) override;
  QCoro::Task<proto::SupportTeamView> setMemberRole(QString productKey, proto::SupportTeamRole role,
                                                    std::int64_t target) override;
  QCoro::Task<proto::SupportTeamView> setMemberTier(QString productKey, std::int64_t target,
                                                    std::int64_t tier) override;

 private:
  std::optional<std::string> tenant() const;
  std::shared_ptr<rpc::Client> client_;
  std::optional<QString> tenantKey_;
  SessionManagerLookup lookup_;
};

class MyTicketsRpc {
 public:
  virtual ~MyTicketsRpc() = default;
  virtual QCoro::Task<std::vector<proto::TicketView>> listMyTickets() = 0;
};

class ClientMyTicketsRpc final : public MyTicketsRpc {
 public:
  explicit ClientMyTicketsRpc(std::shared_ptr<rpc::Client> client, SessionManagerLookup sessionManager = {});
  QCoro::Task<std::vector<proto::TicketView>> listMyTickets() override;

 private:
  std::shared_ptr<rpc::Client> client_;
  SessionManagerLookup lookup_;
};

// The cross-room filters.
inline constexpr const char* kTasksFilterAll = "all";
inline constexpr const char* kTasksFilterInitiator = "initiator";

class MyTasksRpc {
 public:
  virtual ~MyTasksRpc() = default;
  // roomId travels as null (fixed by the method table).
  virtual QCoro::Task<std::vector<proto::TicketView>> listMyTasks(QString filter) = 0;
  virtual QCoro::Task<std::vector<proto::RoomTaskView>> listRoomTasks(std::int64_t roomId) = 0;
};

class ClientMyTasksRpc final : public MyTasksRpc {
 public:
  explicit ClientMyTasksRpc(std::shared_ptr<rpc::Client> client, SessionManagerLookup sessionManager = {});
  QCoro::Task<std::vector<proto::TicketView>> listMyTasks(QString filter) override;
  QCoro::Task<std::vector<proto::RoomTaskView>> listRoomTasks(std::int64_t roomId) override;

 private:
  std::shared_ptr<rpc::Client> client_;
  SessionManagerLookup lookup_;
};

class ObjectRoomsCatalogRpc {
 public:
  virtual ~ObjectRoomsCatalogRpc() = default;
  virtual QCoro::Task<std::vector<proto::ProductObjectRoom>> listProductObjectRooms(QString productKey) = 0;
  virtual QCoro::Task<proto::RoomDetails> joinProductRoom(std::int64_t roomId) = 0;
  virtual QCoro::Task<> leaveProductRoom(std::int64_t roomId) = 0;
};

class ClientObjectRoomsCatalogRpc final : public ObjectRoomsCatalogRpc {
 public:
  explicit ClientObjectRoomsCatalogRpc(std::shared_ptr<rpc::Client> client, SessionManagerLookup sessionManager = {});
  QCoro::Task<std::vector<proto::ProductObjectRoom>> listProductObjectRooms(QString productKey) override;
  QCoro::Task<proto::RoomDetails> joinProductRoom(std::int64_t roomId) override;
  QCoro::Task<> leaveProductRoom(std::int64_t roomId) override;

 private:
  std::shared_ptr<rpc::Client> client_;
  SessionManagerLookup lookup_;
};

}  // namespace kiv::messenger
