#pragma once
// The user's own teams: named lists of people without a chat. No state beyond its seven
// operations; every call goes to the server. attach binds them to the messenger endpoint
// (session check, then withAuthRetry); tests build one from their own operations.
//
//   auto& teams = runtime.teams();
//   auto mine = co_await teams.list();
//   co_await teams.addMember(userId, teamId);
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "protocol/all.h"

namespace kiv::rpc {
class Client;
}

namespace kiv::messenger {

class MessengerSessionManager;

struct KivMessengerTeams {
  std::function<QCoro::Task<std::vector<proto::TeamView>>()> list;
  std::function<QCoro::Task<proto::TeamView>(std::string name,
                                             std::optional<std::string> description)>
      create;
  // "delete" is a keyword here.
  std::function<QCoro::Task<>(std::int64_t teamId)> deleteTeam;
  std::function<QCoro::Task<std::vector<proto::TeamMemberView>>(std::int64_t teamId)> members;
  std::function<QCoro::Task<>(std::int64_t messengerUserId, std::int64_t teamId)> addMember;
  std::function<QCoro::Task<>(std::int64_t messengerUserId, std::int64_t teamId)> removeMember;
  std::function<QCoro::Task<>(std::int64_t teamId)> leave;

  static std::unique_ptr<KivMessengerTeams> attach(
      std::shared_ptr<rpc::Client> client,
      std::function<std::shared_ptr<MessengerSessionManager>()> sessionManager);
};

}  // namespace kiv::messenger
