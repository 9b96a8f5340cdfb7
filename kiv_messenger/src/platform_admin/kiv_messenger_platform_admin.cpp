/*
 * Turns each administrator operation into one call on the client's connectTenantAdmin stub and
 * decides which failures the caller gets to see. attach fills a table of call slots over the
 * client and passes it to withRpcs, which refuses an incomplete table before it builds the object.
 * The public methods then pack their arguments into the slot's struct and return the slot's task.
 * The yes/no question and the plain list reads swallow failures; changes, issued secrets and the
 * audit list let them through. The slots are the only state and are not reassigned here after
 * construction, so the methods need no particular order among themselves.
 */
#include "platform_admin/kiv_messenger_platform_admin.h"

#include <utility>

#include "client/client.h"
#include "runtime/session_request.h"

namespace kiv::messenger {

namespace {

// The list reads stand for "none, no access or no answer" alike: every failure is empty.
template <class T>
QCoro::Task<std::vector<T>> emptyOnFailure(QCoro::Task<std::vector<T>> call) {
  // The await has to sit inside the try: a failure of the call is rethrown where its task is
  // awaited, not where the task was made. The slot itself is called earlier, while the argument is
  // built, so a slot must report its failure through the task it returns for it to end up as an
  // empty list.
  try {
    std::vector<T> list = co_await std::move(call);
    co_return list;
  } catch (...) {
  }
  // Reached only after the catch; what went wrong is dropped here, so a caller cannot tell a
  // refusal from a tenant that has nothing.
  co_return std::vector<T>{};
}

}  // namespace

// Only builds the table and sends nothing: the client is first dereferenced when a slot runs. A
// new operation needs its entry in Slots, an assignment here, a check in withRpcs and a method; if
// the assignment is forgotten, the check makes attach throw.
std::shared_ptr<KivMessengerPlatformAdmin> KivMessengerPlatformAdmin::attach(std::shared_ptr<rpc::Client> c) {
  using namespace proto;
  Slots s;
  // Both lambdas hold their own shared pointer: the outer one keeps the client alive as long as
  // the slot, the inner one for as long as the send holds it. The stub is called inside the inner
  // lambda, so running it again makes a fresh call instead of reusing a finished task.
  s.isPlatformAdmin = [c] { return sessionSend<bool>([c] { return c->connectTenantAdmin.isPlatformAdmin(); }); };
  s.listTenants = [c] {
    return sessionSend<std::vector<ConnectTenantStatus>>([c] { return c->connectTenantAdmin.listTenants(); });
  };
  s.listDeliveryHealth = [c] {
    return sessionSend<std::vector<ProductDeliveryHealth>>(
        [c] { return c->connectTenantAdmin.listDeliveryHealth(); });
  };
  // The inner lambda copies the arguments and passes them on without moving them, so a repeated
  // run still sends the same values. The slots below with arguments follow the same pattern.
  s.createTenant = [c](KeyNameArgs a) {
    return sessionSend<ConnectTenantStatus>(
        [c, a] { return c->connectTenantAdmin.createTenant(a.externalKey, a.name); });
  };
  s.listProducts = [c](Key t) {
    return sessionSend<std::vector<ProductAdminView>>([c, t] { return c->connectTenantAdmin.listProducts(t); });
  };
  // The slot can carry an owner by e-mail or by id and forwards both as they come; the choice to
  // leave the e-mail out is made in the public method, not here.
  s.provisionSupportTeam = [c](ProvisionArgs a) {
    return sessionSend<void>([c, a] {
      return c->connectTenantAdmin.provisionSupportTeam(a.tenantExternalKey, a.productExternalKey, a.ownerEmail,
                                                        a.ownerMessengerUserId);
    });
  };
  s.createProduct = [c](ProductArgs a) {
    return sessionSend<void>([c, a] {
      return c->connectTenantAdmin.createProduct(a.tenantExternalKey, a.externalKey, a.displayName);
    });
  };
  s.deleteProduct = [c](ProductKeyArgs a) {
    return sessionSend<void>(
        [c, a] { return c->connectTenantAdmin.deleteProduct(a.tenantExternalKey, a.productExternalKey); });
  };
  s.listTeams = [c](Key t) {
    return sessionSend<std::vector<TeamView>>([c, t] { return c->connectTenantAdmin.listTeams(t); });
  };
  s.createTeam = [c](TeamArgs a) {
    return sessionSend<TeamView>(
        [c, a] { return c->connectTenantAdmin.createTeam(a.tenantExternalKey, a.name, a.description); });
  };
  s.deleteTeam = [c](TeamIdArgs a) {
    return sessionSend<void>([c, a] { return c->connectTenantAdmin.deleteTeam(a.tenantExternalKey, a.teamId); });
  };
  s.listTeamMembers = [c](TeamIdArgs a) {
    return sessionSend<std::vector<TeamMemberView>>(
        [c, a] { return c->connectTenantAdmin.listTeamMembers(a.tenantExternalKey, a.teamId); });
  };
  s.addTeamMember = [c](TeamMemberArgs a) {
    return sessionSend<void>([c, a] {
      return c->connectTenantAdmin.addTeamMember(a.tenantExternalKey, a.teamId, a.messengerUserId);
    });
  };
  s.removeTeamMember = [c](TeamMemberArgs a) {
    return sessionSend<void>([c, a] {
      return c->connectTenantAdmin.removeTeamMember(a.tenantExternalKey, a.teamId, a.messengerUserId);
    });
  };
  s.listTenantSupport = [c](Key t) {
    return sessionSend<std::vector<TenantSupportMemberView>>(
        [c, t] { return c->connectTenantAdmin.listTenantSupport(t); });
  };
  s.addTenantSupportMember = [c](SupportMemberArgs a) {
    return sessionSend<void>([c, a] {
      return c->connectTenantAdmin.addTenantSupportMember(a.tenantExternalKey, a.messengerUserId, a.tier);
    });
  };
  s.removeTenantSupportMember = [c](UserArgs a) {
    return sessionSend<void>([c, a] {
      return c->connectTenantAdmin.removeTenantSupportMember(a.tenantExternalKey, a.messengerUserId);
    });
  };
  s.enableAndGenerate = [c](Key t) {
    return sessionSend<std::string>([c, t] { return c->connectTenantAdmin.enableAndGenerate(t); });
  };
  // The grace is already in seconds at this level; the conversion from minutes belongs to the
  // public method.
  s.rotateSecret = [c](RotateArgs a) {
    return sessionSend<std::string>(
        [c, a] { return c->connectTenantAdmin.rotateSecret(a.tenantExternalKey, a.graceSeconds); });
  };
  s.disable = [c](Key t) { return sessionSend<void>([c, t] { return c->connectTenantAdmin.disable(t); }); };
  s.listAuditEvents = [c](AuditArgs a) {
    return sessionSend<std::vector<ConnectKeyAuditEvent>>(
        [c, a] { return c->connectTenantAdmin.listAuditEvents(a.tenantExternalKey, a.limit); });
  };
  return withRpcs(std::move(s));
}

// The checks run in the order of Slots, so the first gap in that order is the one reported, and
// they finish before the table is moved into the object.
std::shared_ptr<KivMessengerPlatformAdmin> KivMessengerPlatformAdmin::withRpcs(Slots s) {
  const char* f = "KivMessengerPlatformAdmin";
  requireFacadeSlot(s.isPlatformAdmin, f, "isPlatformAdmin");
  requireFacadeSlot(s.listTenants, f, "listTenants");
  requireFacadeSlot(s.listDeliveryHealth, f, "listDeliveryHealth");
  requireFacadeSlot(s.createTenant, f, "createTenant");
  requireFacadeSlot(s.listProducts, f, "listProducts");
  requireFacadeSlot(s.provisionSupportTeam, f, "provisionSupportTeam");
  requireFacadeSlot(s.createProduct, f, "createProduct");
  requireFacadeSlot(s.deleteProduct, f, "deleteProduct");
  requireFacadeSlot(s.listTeams, f, "listTeams");
  requireFacadeSlot(s.createTeam, f, "createTeam");
  requireFacadeSlot(s.deleteTeam, f, "deleteTeam");
  requireFacadeSlot(s.listTeamMembers, f, "listTeamMembers");
  requireFacadeSlot(s.addTeamMember, f, "addTeamMember");
  requireFacadeSlot(s.removeTeamMember, f, "removeTeamMember");
  requireFacadeSlot(s.listTenantSupport, f, "listTenantSupport");
  requireFacadeSlot(s.addTenantSupportMember, f, "addTenantSupportMember");
  requireFacadeSlot(s.removeTenantSupportMember, f, "removeTenantSupportMember");
  requireFacadeSlot(s.enableAndGenerate, f, "enableAndGenerate");
  requireFacadeSlot(s.rotateSecret, f, "rotateSecret");
  requireFacadeSlot(s.disable, f, "disable");
  requireFacadeSlot(s.listAuditEvents, f, "listAuditEvents");
  // The constructor is private, which std::make_shared could not reach, hence the plain new inside
  // a member function.
  return std::shared_ptr<KivMessengerPlatformAdmin>(new KivMessengerPlatformAdmin(std::move(s)));
}

// Has its own try because emptyOnFailure handles only lists. The slot is called inside it, so even
// a throw before a task exists gives false. False therefore means "no" or "could not find out".
QCoro::Task<bool> KivMessengerPlatformAdmin::isPlatformAdmin() {
  try {
    const bool admin = co_await slots_.isPlatformAdmin();
    co_return admin;
  } catch (...) {
  }
  co_return false;
}

QCoro::Task<std::vector<proto::ConnectTenantStatus>> KivMessengerPlatformAdmin::listTenants() {
  return emptyOnFailure(slots_.listTenants());
}
QCoro::Task<std::vector<proto::ProductDeliveryHealth>> KivMessengerPlatformAdmin::listDeliveryHealth() {
  return emptyOnFailure(slots_.listDeliveryHealth());
}
QCoro::Task<proto::ConnectTenantStatus> KivMessengerPlatformAdmin::createTenant(std::string externalKey,
                                                                              std::string name) {
  // The argument structs are filled by position, and neighbouring fields often share a type, so
  // swapped values would still compile; keep the order of the struct's declaration.
  return slots_.createTenant({std::move(externalKey), std::move(name)});
}
QCoro::Task<std::vector<proto::ProductAdminView>> KivMessengerPlatformAdmin::listProducts(std::string tenantKey) {
  return emptyOnFailure(slots_.listProducts(std::move(tenantKey)));
}
QCoro::Task<> KivMessengerPlatformAdmin::provisionSupportTeam(std::string tenantKey, std::string productKey,
                                                             std::optional<std::int64_t> owner) {
  // The third field is the owner's e-mail, left out on purpose; an owner id that was not given
  // stays absent and is not turned into 0.
  return slots_.provisionSupportTeam({std::move(tenantKey), std::move(productKey), std::nullopt, owner});
}
QCoro::Task<> KivMessengerPlatformAdmin::createProduct(std::string tenantKey, std::string externalKey,
                                                      std::string displayName) {
  return slots_.createProduct({std::move(tenantKey), std::move(externalKey), std::move(displayName)});
}
QCoro::Task<> KivMessengerPlatformAdmin::deleteProduct(std::string tenantKey, std::string productKey) {
  return slots_.deleteProduct({std::move(tenantKey), std::move(productKey)});
}
QCoro::Task<std::vector<proto::TeamView>> KivMessengerPlatformAdmin::listTeams(std::string tenantKey) {
  return emptyOnFailure(slots_.listTeams(std::move(tenantKey)));
}
QCoro::Task<proto::TeamView> KivMessengerPlatformAdmin::createTeam(std::string tenantKey, std::string name,
                                                                   std::optional<std::string> description) {
  return slots_.createTeam({std::move(tenantKey), std::move(name), std::move(description)});
}
QCoro::Task<> KivMessengerPlatformAdmin::deleteTeam(std::string tenantKey, std::int64_t teamId) {
  return slots_.deleteTeam({std::move(tenantKey), teamId});
}
QCoro::Task<std::vector<proto::TeamMemberView>> KivMessengerPlatformAdmin::listTeamMembers(std::string tenantKey,
                                                                                          std::int64_t teamId) {
  return emptyOnFailure(slots_.listTeamMembers({std::move(tenantKey), teamId}));
}
QCoro::Task<> KivMessengerPlatformAdmin::addTeamMember(std::string tenantKey, std::int64_t teamId,
                                                      std::int64_t messengerUserId) {
  // Team id first, then user id: both are 64-bit integers, so the compiler would not notice an
  // exchange.
  return slots_.addTeamMember({std::move(tenantKey), teamId, messengerUserId});
}
QCoro::Task<> KivMessengerPlatformAdmin::removeTeamMember(std::string tenantKey, std::int64_t teamId,
                                                         std::int64_t messengerUserId) {
  return slots_.removeTeamMember({std::move(tenantKey), teamId, messengerUserId});
}
QCoro::Task<std::vector<proto::TenantSupportMemberView>> KivMessengerPlatformAdmin::listTenantSupport(
    std::string tenantKey) {
  return emptyOnFailure(slots_.listTenantSupport(std::move(tenantKey)));
}
QCoro::Task<> KivMessengerPlatformAdmin::addTenantSupportMember(std::string tenantKey, std::int64_t messengerUserId) {
  // The empty last field is the tier.
  return slots_.addTenantSupportMember({std::move(tenantKey), messengerUserId, std::nullopt});
}
QCoro::Task<> KivMessengerPlatformAdmin::removeTenantSupportMember(std::string tenantKey,
                                                                  std::int64_t messengerUserId) {
  return slots_.removeTenantSupportMember({std::move(tenantKey), messengerUserId});
}
QCoro::Task<std::string> KivMessengerPlatformAdmin::enableAndGenerate(std::string tenantKey) {
  // A failure is passed on and not replaced by an empty string, which a caller could take for an
  // issued secret.
  return slots_.enableAndGenerate(std::move(tenantKey));
}
QCoro::Task<std::string> KivMessengerPlatformAdmin::rotateSecret(std::string tenantKey, std::int64_t graceMinutes) {
  // 5 minutes are sent as 300 seconds and 1440 as 86400. 0 is sent as an explicit 0, not as an
  // absent grace. The range is not checked here.
  return slots_.rotateSecret({std::move(tenantKey), graceMinutes * 60});
}
QCoro::Task<> KivMessengerPlatformAdmin::disable(std::string tenantKey) {
  return slots_.disable(std::move(tenantKey));
}
QCoro::Task<std::vector<proto::ConnectKeyAuditEvent>> KivMessengerPlatformAdmin::listAuditEvents(
    std::string tenantKey) {
  // Not wrapped in emptyOnFailure, unlike the other lists, so a failed load stays distinct from a
  // tenant without events.
  return slots_.listAuditEvents({std::move(tenantKey), kAuditLimit});
}

}  // namespace kiv::messenger
