#pragma once
// The platform administrator's facade over the "connectTenantAdmin" endpoint: tenants and their
// service secrets, products and their support teams, tenant teams, tenant-wide support and
// push-delivery health. The runtime builds it at init (attach) and owns it; screens keep a
// shared pointer.
//
//   auto admin = KivMessenger::platformAdmin();
//   if (co_await admin->isPlatformAdmin()) { auto tenants = co_await admin->listTenants(); }
//   QString secret = co_await admin->rotateSecret("acme", 5);   // shown once, never kept
//
// Built like the bot facades: 21 call slots fixed at construction (attach over the client's
// stubs, each looking up the session manager when it runs and going through withAuthRetry;
// withRpcs takes given functions). isPlatformAdmin and the six list reads turn every failure
// (the missing session included) into false or an empty list; the others pass failures on.
// The secrets of enableAndGenerate and rotateSecret are handed to the caller and kept nowhere.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "bots/kiv_messenger_bots.h"
#include "protocol/all.h"

namespace kiv::rpc {
class Client;
}

namespace kiv::messenger {

class KivMessengerPlatformAdmin {
 public:
  static constexpr std::int64_t kAuditLimit = 50;

  struct KeyNameArgs {
    std::string externalKey;
    std::string name;
  };
  struct ProvisionArgs {
    std::string tenantExternalKey;
    std::string productExternalKey;
    std::optional<std::string> ownerEmail;
    std::optional<std::int64_t> ownerMessengerUserId;
  };
  struct ProductArgs {
    std::string tenantExternalKey;
    std::string externalKey;  // the product's
    std::string displayName;
  };
  struct ProductKeyArgs {
    std::string tenantExternalKey;
    std::string productExternalKey;
  };
  struct TeamArgs {
    std::string tenantExternalKey;
    std::string name;
    std::optional<std::string> description;
  };
  struct TeamIdArgs {
    std::string tenantExternalKey;
    std::int64_t teamId = 0;
  };
  struct TeamMemberArgs {
    std::string tenantExternalKey;
    std::int64_t teamId = 0;
    std::int64_t messengerUserId = 0;
  };
  struct SupportMemberArgs {
    std::string tenantExternalKey;
    std::int64_t messengerUserId = 0;
    std::optional<std::int64_t> tier;
  };
  struct UserArgs {
    std::string tenantExternalKey;
    std::int64_t messengerUserId = 0;
  };
  struct RotateArgs {
    std::string tenantExternalKey;
    std::optional<std::int64_t> graceSeconds;
  };
  struct AuditArgs {
    std::string tenantExternalKey;
    std::int64_t limit = 0;
  };
  using Key = std::string;  // a tenant's external key

  // The 21 slots, in this order.
  struct Slots {
    BotSlot<bool> isPlatformAdmin;
    BotSlot<std::vector<proto::ConnectTenantStatus>> listTenants;
    BotSlot<std::vector<proto::ProductDeliveryHealth>> listDeliveryHealth;
    BotSlotWith<proto::ConnectTenantStatus, KeyNameArgs> createTenant;
    BotSlotWith<std::vector<proto::ProductAdminView>, Key> listProducts;
    BotSlotWith<void, ProvisionArgs> provisionSupportTeam;
    BotSlotWith<void, ProductArgs> createProduct;
    BotSlotWith<void, ProductKeyArgs> deleteProduct;
    BotSlotWith<std::vector<proto::TeamView>, Key> listTeams;
    BotSlotWith<proto::TeamView, TeamArgs> createTeam;
    BotSlotWith<void, TeamIdArgs> deleteTeam;
    BotSlotWith<std::vector<proto::TeamMemberView>, TeamIdArgs> listTeamMembers;
    BotSlotWith<void, TeamMemberArgs> addTeamMember;
    BotSlotWith<void, TeamMemberArgs> removeTeamMember;
    BotSlotWith<std::vector<proto::TenantSupportMemberView>, Key> listTenantSupport;
    BotSlotWith<void, SupportMemberArgs> addTenantSupportMember;
    BotSlotWith<void, UserArgs> removeTenantSupportMember;
    BotSlotWith<std::string, Key> enableAndGenerate;
    BotSlotWith<std::string, RotateArgs> rotateSecret;
    BotSlotWith<void, Key> disable;
    BotSlotWith<std::vector<proto::ConnectKeyAuditEvent>, AuditArgs> listAuditEvents;
  };

  static std::shared_ptr<KivMessengerPlatformAdmin> attach(std::shared_ptr<rpc::Client> client);
  // Throws std::invalid_argument naming the first missing slot.
  static std::shared_ptr<KivMessengerPlatformAdmin> withRpcs(Slots slots);

  // False on any failure.
  QCoro::Task<bool> isPlatformAdmin();
  // Empty on any failure (none, no access and no answer alike).
  QCoro::Task<std::vector<proto::ConnectTenantStatus>> listTenants();
  QCoro::Task<std::vector<proto::ProductDeliveryHealth>> listDeliveryHealth();
  QCoro::Task<proto::ConnectTenantStatus> createTenant(std::string externalKey, std::string name);
  QCoro::Task<std::vector<proto::ProductAdminView>> listProducts(std::string tenantKey);
  // Never sends an owner e-mail; no owner id: the server makes the caller owner.
  QCoro::Task<> provisionSupportTeam(std::string tenantKey, std::string productKey,
                                     std::optional<std::int64_t> ownerMessengerUserId = std::nullopt);
  QCoro::Task<> createProduct(std::string tenantKey, std::string externalKey, std::string displayName);
  QCoro::Task<> deleteProduct(std::string tenantKey, std::string productKey);
  QCoro::Task<std::vector<proto::TeamView>> listTeams(std::string tenantKey);
  QCoro::Task<proto::TeamView> createTeam(std::string tenantKey, std::string name,
                                          std::optional<std::string> description = std::nullopt);
  QCoro::Task<> deleteTeam(std::string tenantKey, std::int64_t teamId);
  QCoro::Task<std::vector<proto::TeamMemberView>> listTeamMembers(std::string tenantKey, std::int64_t teamId);
  QCoro::Task<> addTeamMember(std::string tenantKey, std::int64_t teamId, std::int64_t messengerUserId);
  QCoro::Task<> removeTeamMember(std::string tenantKey, std::int64_t teamId, std::int64_t messengerUserId);
  QCoro::Task<std::vector<proto::TenantSupportMemberView>> listTenantSupport(std::string tenantKey);
  // Never sends a tier.
  QCoro::Task<> addTenantSupportMember(std::string tenantKey, std::int64_t messengerUserId);
  QCoro::Task<> removeTenantSupportMember(std::string tenantKey, std::int64_t messengerUserId);
  // The new service secret.
  QCoro::Task<std::string> enableAndGenerate(std::string tenantKey);
  // Sends the grace as seconds; the caller keeps it within 0 to 1440 minutes.
  QCoro::Task<std::string> rotateSecret(std::string tenantKey, std::int64_t graceMinutes);
  QCoro::Task<> disable(std::string tenantKey);
  // At most kAuditLimit events; failures reach the caller.
  QCoro::Task<std::vector<proto::ConnectKeyAuditEvent>> listAuditEvents(std::string tenantKey);

  const Slots& slots() const { return slots_; }

 private:
  explicit KivMessengerPlatformAdmin(Slots slots) : slots_(std::move(slots)) {}
  Slots slots_;
};

}  // namespace kiv::messenger
