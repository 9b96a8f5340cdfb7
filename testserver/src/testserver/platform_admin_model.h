#pragma once
// The test server's platform administration ("connectTenantAdmin"): tenants with their
// issued-token mode and service secret, the tenants' teams and push-delivery health; products,
// their support teams and the tenant-wide support members live in SupportModel.
//
// Only platform administrators (setPlatformAdmin) are served; others get isPlatformAdmin false
// and 403 everywhere else. Keys are lowercase latin, digits, "_" and "-", at least 2 long
// (InvalidExternalKeyException). A service secret is random and only its SHA-256 is kept; a
// rotation keeps the previous hash until the grace ends, disabling wipes both. A taken team
// name or a full team answers 409 with "TeamNameTaken" or "TeamFull" in its text.
//
//   auto& admin = server.model().platformAdmin();
//   admin.setPlatformAdmin(me);
//   admin.addTenant("acme", "Acme Corp");
//   admin.setProductUse("acme", "shop", {.rooms = 2, .bots = 1});
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "protocol/all.h"
#include "testserver/model.h"
#include "testserver/test_server.h"

namespace kiv::testserver {

// A change the current state refuses (409, the text as given).
class Conflict : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class PlatformAdminModel {
 public:
  explicit PlatformAdminModel(Model& model);

  struct ProductUse {
    std::int64_t rooms = 0;
    std::int64_t tickets = 0;
    std::int64_t bots = 0;
    std::int64_t identities = 0;
    std::int64_t devices = 0;
    std::int64_t webhooks = 0;
  };

  // ---- the endpoint (the caller first)
  bool isPlatformAdmin(UserId user) const { return admins_.count(user) != 0; }
  std::vector<proto::ConnectTenantStatus> listTenants(UserId user) const;
  std::vector<proto::ProductDeliveryHealth> listDeliveryHealth(UserId user) const;
  proto::ConnectTenantStatus createTenant(UserId user, const std::string& key, const std::string& name);
  std::vector<proto::ProductAdminView> listProducts(UserId user, const std::string& tenantKey) const;
  void provisionSupportTeam(UserId user, const std::string& tenantKey, const std::string& productKey,
                            const std::optional<std::string>& ownerEmail, std::optional<UserId> owner);
  void createProduct(UserId user, const std::string& tenantKey, const std::string& key, const std::string& name);
  void deleteProduct(UserId user, const std::string& tenantKey, const std::string& productKey);
  std::vector<proto::TeamView> listTeams(UserId user, const std::string& tenantKey) const;
  proto::TeamView createTeam(UserId user, const std::string& tenantKey, const std::string& name,
                             const std::optional<std::string>& description);
  void deleteTeam(UserId user, const std::string& tenantKey, std::int64_t teamId);
  std::vector<proto::TeamMemberView> listTeamMembers(UserId user, const std::string& tenantKey,
                                                     std::int64_t teamId) const;
  void addTeamMember(UserId user, const std::string& tenantKey, std::int64_t teamId, UserId member);
  void removeTeamMember(UserId user, const std::string& tenantKey, std::int64_t teamId, UserId member);
  std::vector<proto::TenantSupportMemberView> listTenantSupport(UserId user, const std::string& tenantKey) const;
  void addTenantSupportMember(UserId user, const std::string& tenantKey, UserId member,
                              std::optional<std::int64_t> tier);
  void removeTenantSupportMember(UserId user, const std::string& tenantKey, UserId member);
  std::string enableAndGenerate(UserId user, const std::string& tenantKey);
  std::string rotateSecret(UserId user, const std::string& tenantKey, std::optional<std::int64_t> graceSeconds);
  void disable(UserId user, const std::string& tenantKey);
  std::vector<proto::ConnectKeyAuditEvent> listAuditEvents(UserId user, const std::string& tenantKey,
                                                           std::int64_t limit) const;

  // ---- controls (tests, demo seed)
  void setPlatformAdmin(UserId user, bool admin = true);
  // A tenant without secret; `key` may be empty for a keyless record.
  void addTenant(const std::string& key, const std::string& name);
  void setProductUse(const std::string& tenantKey, const std::string& productKey, ProductUse use);
  void setTeamMemberLimit(std::size_t limit) { teamMemberLimit_ = limit; }
  void addDeliveryHealth(proto::ProductDeliveryHealth row) { health_.push_back(std::move(row)); }
  // Whether `secret` opens the tenant now (its current hash, or the previous one in grace).
  bool secretValid(const std::string& tenantKey, const std::string& secret) const;

 private:
  struct TenantRow {
    std::int64_t id = 0;
    std::string key;
    std::string name;
    bool enabled = false;
    std::optional<std::string> secretHash;
    std::optional<std::string> previousHash;
    std::optional<proto::Timestamp> graceUntil;
  };
  struct TeamRow {
    std::int64_t id = 0;
    std::string tenantKey;
    std::string name;
    std::optional<std::string> description;
    std::vector<UserId> members;
  };

  void requireAdmin(UserId user) const;
  TenantRow& tenant(const std::string& key);
  const TenantRow& tenant(const std::string& key) const;
  TeamRow& team(const std::string& tenantKey, std::int64_t teamId);
  const TeamRow& team(const std::string& tenantKey, std::int64_t teamId) const;
  void audit(const TenantRow& t, UserId actor, const std::string& action, std::optional<std::string> details);
  std::string issueSecret(TenantRow& t);
  proto::ConnectTenantStatus status(const TenantRow& t) const;

  Model& model_;
  std::set<UserId> admins_;
  std::vector<TenantRow> tenants_;
  std::vector<TeamRow> teams_;
  std::vector<proto::ConnectKeyAuditEvent> audit_;
  std::vector<proto::ProductDeliveryHealth> health_;
  std::map<std::pair<std::string, std::string>, ProductUse> use_;
  std::size_t teamMemberLimit_ = 50;
  std::int64_t nextId_ = 700;
};

// The demo account as platform administrator (after the support demo, whose products it
// shows): tenants "kiv" (secret set) and "partner" (a secret in grace), a keyless tenant, teams,
// a product in use, and delivery health with every verdict, an unknown one and an unknown
// transport.
struct PlatformAdminDemo {
  std::string graceTenant = "partner";
  std::string busyProduct = "orbit";
};
PlatformAdminDemo seedPlatformAdminDemo(Model& model, const DemoSeed& seed);

}  // namespace kiv::testserver
