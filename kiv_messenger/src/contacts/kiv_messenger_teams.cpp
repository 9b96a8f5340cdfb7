/*
 * Fills each operation slot with a closure that forwards to the client's messenger endpoint. A
 * closure holds its own copies of the client pointer and the session lookup, so it keeps working
 * after attach has returned. The endpoint call sits in an inner lambda handed to
 * sessionRequestWith, so calling a slot does not touch the endpoint directly.
 */
#include "contacts/kiv_messenger_teams.h"

#include "client/client.h"
#include "runtime/session_request.h"
#include "session/messenger_session_manager.h"

namespace kiv::messenger {

std::unique_ptr<KivMessengerTeams> KivMessengerTeams::attach(std::shared_ptr<rpc::Client> client,
                                                             SessionManagerLookup sm) {
  using namespace proto;
  auto t = std::make_unique<KivMessengerTeams>();
  t->list = [client, sm] {
    return sessionRequestWith<std::vector<TeamView>>(sm, [client] { return client->messenger.listMyTeams(); });
  };
  t->create = [client, sm](std::string name, std::optional<std::string> description) {
    // The arguments are copied into the inner lambda because the slot's own parameters end with
    // its call.
    return sessionRequestWith<TeamView>(sm, [client, name, description] {
      return client->messenger.createMyTeam(name, description);
    });
  };
  t->deleteTeam = [client, sm](std::int64_t teamId) {
    return sessionRequestWith<void>(sm, [client, teamId] { return client->messenger.deleteMyTeam(teamId); });
  };
  t->members = [client, sm](std::int64_t teamId) {
    return sessionRequestWith<std::vector<TeamMemberView>>(
        sm, [client, teamId] { return client->messenger.listMyTeamMembers(teamId); });
  };
  // The slot takes the person first, the endpoint the team: addMember(7, 3) becomes
  // addMyTeamMember(3, 7). Both are plain integers, so the compiler would accept a swap.
  t->addMember = [client, sm](std::int64_t userId, std::int64_t teamId) {
    return sessionRequestWith<void>(
        sm, [client, userId, teamId] { return client->messenger.addMyTeamMember(teamId, userId); });
  };
  t->removeMember = [client, sm](std::int64_t userId, std::int64_t teamId) {
    return sessionRequestWith<void>(sm, [client, userId, teamId] {
      return client->messenger.removeMyTeamMember(teamId, userId);
    });
  };
  t->leave = [client, sm](std::int64_t teamId) {
    return sessionRequestWith<void>(sm, [client, teamId] { return client->messenger.leaveMyTeam(teamId); });
  };
  return t;
}

}  // namespace kiv::messenger
