#include "contacts/kiv_messenger_teams.h"

#include <type_traits>

#include "client/client.h"
#include "session/auth_retry.h"
#include "session/messenger_session_manager.h"

namespace kiv::messenger {

namespace {

using TeamsLookup = std::function<std::shared_ptr<MessengerSessionManager>()>;

template <class T>
QCoro::Task<T> teamsCall(TeamsLookup lookup, CallFn<T> call) {
  std::shared_ptr<MessengerSessionManager> manager = lookup();  // state error: nothing sent
  auto running = withAuthRetry<T>(std::move(call), std::move(manager));
  if constexpr (std::is_void_v<T>) {
    co_await std::move(running);
  } else {
    T value = co_await std::move(running);
    co_return value;
  }
}

}  // namespace

std::unique_ptr<KivMessengerTeams> KivMessengerTeams::attach(std::shared_ptr<rpc::Client> client,
                                                             TeamsLookup sm) {
  using namespace proto;
  auto t = std::make_unique<KivMessengerTeams>();
  t->list = [client, sm] {
    return teamsCall<std::vector<TeamView>>(sm, [client] { return client->messenger.listMyTeams(); });
  };
  t->create = [client, sm](std::string name, std::optional<std::string> description) {
    return teamsCall<TeamView>(sm, [client, name, description] {
      return client->messenger.createMyTeam(name, description);
    });
  };
  t->deleteTeam = [client, sm](std::int64_t teamId) {
    return teamsCall<void>(sm, [client, teamId] { return client->messenger.deleteMyTeam(teamId); });
  };
  t->members = [client, sm](std::int64_t teamId) {
    return teamsCall<std::vector<TeamMemberView>>(
        sm, [client, teamId] { return client->messenger.listMyTeamMembers(teamId); });
  };
  t->addMember = [client, sm](std::int64_t userId, std::int64_t teamId) {
    return teamsCall<void>(
        sm, [client, userId, teamId] { return client->messenger.addMyTeamMember(teamId, userId); });
  };
  t->removeMember = [client, sm](std::int64_t userId, std::int64_t teamId) {
    return teamsCall<void>(sm, [client, userId, teamId] {
      return client->messenger.removeMyTeamMember(teamId, userId);
    });
  };
  t->leave = [client, sm](std::int64_t teamId) {
    return teamsCall<void>(sm, [client, teamId] { return client->messenger.leaveMyTeam(teamId); });
  };
  return t;
}

}  // namespace kiv::messenger
