/*
 * Turns each call of the support interfaces into one request on the shared RPC client. A method
 * converts its Qt strings to standard ones, packs them with a share of the client into a lambda,
 * and hands that lambda to sessionRequestWith together with the session manager lookup. The
 * lambdas capture values and never the adapter itself, and calling one leaves its captures
 * unchanged, so it can be run again with the same arguments. The adapters keep no results between
 * calls.
 */
#include "support/support_rpc.h"

#include <utility>

#include "runtime/kiv_messenger.h"
#include "runtime/messenger_runtime.h"

namespace kiv::messenger {

namespace {

// Replaces an empty lookup once, at construction, so the methods can pass lookup_ on without
// testing it. The fallback asks for the runtime inside the lambda, so an adapter can be built
// before the runtime's session manager exists.
SessionManagerLookup orRuntime(SessionManagerLookup lookup) {
  if (lookup) return lookup;
  return [] { return KivMessenger::runtime().sessionManager(); };
}

// QString holds UTF-16; toStdString() gives UTF-8, so non-ASCII keys and filters keep their
// characters.
std::string wireText(const QString& text) { return text.toStdString(); }

}  // namespace

// ---- support team

ClientSupportTeamRpc::ClientSupportTeamRpc(std::shared_ptr<rpc::Client> client, std::optional<QString> tenantKey,
                                           SessionManagerLookup sessionManager)
    : client_(std::move(client)), tenantKey_(std::move(tenantKey)), lookup_(orRuntime(std::move(sessionManager))) {}

// Keeps "no tenant" apart from a tenant key that is present but empty: only the first becomes
// nullopt.
std::optional<std::string> ClientSupportTeamRpc::tenant() const {
  if (!tenantKey_) return std::nullopt;
  return wireText(*tenantKey_);
}

// The key and tenant are converted while the lambda is built, before sessionRequestWith is
// entered, so the request holds finished strings rather than references to the parameters.
QCoro::Task<proto::SupportTeamView> ClientSupportTeamRpc::getSupportTeam(QString productKey) {
  return sessionRequestWith<proto::SupportTeamView>(
      lookup_, [c = client_, key = wireText(productKey), tenant = tenant()] {
        return c->messenger.getSupportTeam(key, tenant);
      });
}

// Takes no tenant even when the adapter holds one, so a team created through a tenant-bound
// adapter is requested by product key alone.
QCoro::Task<proto::SupportTeamView> ClientSupportTeamRpc::createTeam(QString productKey) {
  return sessionRequestWith<proto::SupportTeamView>(
      lookup_, [c = client_, key = wireText(productKey)] { return c->messenger.createSupportTeam(key); });
}

// The minutes come first here but second in the client call, after the key.
QCoro::Task<proto::SupportTeamView> ClientSupportTeamRpc::setTimeout(std::int64_t minutes, QString productKey) {
  return sessionRequestWith<proto::SupportTeamView>(
      lookup_, [c = client_, key = wireText(productKey), minutes, tenant = tenant()] {
        return c->messenger.setSupportTeamTimeout(key, minutes, tenant);
      });
}

// Both parameters are QString and the client takes them in the opposite order, key before email.
// Swapping them would still compile, so check the order when editing.
QCoro::Task<proto::SupportTeamView> ClientSupportTeamRpc::addMember(QString email, QString productKey) {
  return sessionRequestWith<proto::SupportTeamView>(
      lookup_, [c = client_, key = wireText(productKey), email = wireText(email), tenant = tenant()] {
        return c->messenger.addSupportTeamMember(key, email, tenant);
      });
}

// The tenant is left out of the captures on purpose of the client call's signature, which takes
// only the key and the user id here.
QCoro::Task<proto::SupportTeamView> ClientSupportTeamRpc::addMemberById(std::int64_t messengerUserId,
                                                                        QString productKey) {
  return sessionRequestWith<proto::SupportTeamView>(
      lookup_, [c = client_, key = wireText(productKey), messengerUserId] {
        return c->messenger.addSupportTeamMemberById(key, messengerUserId);
      });
}

// The void form of the request: there is no team view to return, so success shows only as the task
// finishing without an exception.
QCoro::Task<> ClientSupportTeamRpc::leaveTeam(QString productKey) {
  return sessionRequestWith<void>(lookup_, [c = client_, key = wireText(productKey), tenant = tenant()] {
    return c->messenger.leaveSupportTeam(key, tenant);
  });
}

// Like the role and tier changes, it returns the team view from the server's answer, so a caller
// can show that instead of editing its old copy.
QCoro::Task<proto::SupportTeamView> ClientSupportTeamRpc::removeMember(QString productKey, std::int64_t target) {
  return sessionRequestWith<proto::SupportTeamView>(
      lookup_, [c = client_, key = wireText(productKey), target, tenant = tenant()] {
        return c->messenger.removeSupportTeamMember(key, target, tenant);
      });
}

// The role comes before the target here, while the client call takes the target first.
QCoro::Task<proto::SupportTeamView> ClientSupportTeamRpc::setMemberRole(QString productKey, proto::SupportTeamRole role,
                                                                        std::int64_t target) {
  return sessionRequestWith<proto::SupportTeamView>(
      lookup_, [c = client_, key = wireText(productKey), target, role, tenant = tenant()] {
        return c->messenger.setSupportTeamMemberRole(key, target, role, tenant);
      });
}

// Target and tier are both 64-bit integers, so a swap would compile and address the wrong member.
// For member 42 and tier 2 the call ends in (key, 42, 2, tenant).
QCoro::Task<proto::SupportTeamView> ClientSupportTeamRpc::setMemberTier(QString productKey, std::int64_t target,
                                                                        std::int64_t tier) {
  return sessionRequestWith<proto::SupportTeamView>(
      lookup_, [c = client_, key = wireText(productKey), target, tier, tenant = tenant()] {
        return c->messenger.setSupportTeamMemberTier(key, target, tier, tenant);
      });
}

// ---- tickets and tasks

ClientMyTicketsRpc::ClientMyTicketsRpc(std::shared_ptr<rpc::Client> client, SessionManagerLookup sessionManager)
    : client_(std::move(client)), lookup_(orRuntime(std::move(sessionManager))) {}

QCoro::Task<std::vector<proto::TicketView>> ClientMyTicketsRpc::listMyTickets() {
  return sessionRequestWith<std::vector<proto::TicketView>>(lookup_,
                                                            [c = client_] { return c->messenger.listMyTickets(); });
}

ClientMyTasksRpc::ClientMyTasksRpc(std::shared_ptr<rpc::Client> client, SessionManagerLookup sessionManager)
    : client_(std::move(client)), lookup_(orRuntime(std::move(sessionManager))) {}

// The filter is forwarded as text without being compared with the known filter constants.
QCoro::Task<std::vector<proto::TicketView>> ClientMyTasksRpc::listMyTasks(QString filter) {
  return sessionRequestWith<std::vector<proto::TicketView>>(
      lookup_, [c = client_, filter = wireText(filter)] { return c->messenger.listMyTasks(filter); });
}

QCoro::Task<std::vector<proto::RoomTaskView>> ClientMyTasksRpc::listRoomTasks(std::int64_t roomId) {
  return sessionRequestWith<std::vector<proto::RoomTaskView>>(
      lookup_, [c = client_, roomId] { return c->messenger.listRoomTasks(roomId); });
}

// ---- object rooms

ClientObjectRoomsCatalogRpc::ClientObjectRoomsCatalogRpc(std::shared_ptr<rpc::Client> client,
                                                         SessionManagerLookup sessionManager)
    : client_(std::move(client)), lookup_(orRuntime(std::move(sessionManager))) {}

// Failures are not caught here; ObjectRoomsCatalogController turns them into its unavailable
// state.
QCoro::Task<std::vector<proto::ProductObjectRoom>> ClientObjectRoomsCatalogRpc::listProductObjectRooms(
    QString productKey) {
  return sessionRequestWith<std::vector<proto::ProductObjectRoom>>(
      lookup_, [c = client_, key = wireText(productKey)] { return c->messenger.listProductObjectRooms(key); });
}

// The details returned are what the controller's join() hands on after its reload.
QCoro::Task<proto::RoomDetails> ClientObjectRoomsCatalogRpc::joinProductRoom(std::int64_t roomId) {
  return sessionRequestWith<proto::RoomDetails>(lookup_,
                                                [c = client_, roomId] { return c->messenger.joinProductRoom(roomId); });
}

// Completes without a value, so the controller takes reaching the line after its co_await as
// success.
QCoro::Task<> ClientObjectRoomsCatalogRpc::leaveProductRoom(std::int64_t roomId) {
  return sessionRequestWith<void>(lookup_, [c = client_, roomId] { return c->messenger.leaveProductRoom(roomId); });
}

}  // namespace kiv::messenger
