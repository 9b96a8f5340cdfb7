#pragma once
// The test server's monitoring state, per tenant: the folder tree, heartbeat and TLS-probe
// monitors with their probes, expiry reminders and value thresholds, alert rules, incidents,
// the probe allowlist and the members with their roles.
//
// Rights are checked on every call and inherited down the tree: viewers read; admins change
// monitors, sub-folders, rules, thresholds, pauses, tokens and incidents; owners delete, move,
// retarget and manage members; tenant-level Pulse admins create at the top level and edit the
// allowlist. A missing right is Forbidden (status 403, the protocol has no refusal record); a
// user without monitoring access gets MessengerNotAuthenticatedException on every call.
//
// Beat tokens are kept only as SHA-256 digests; the plain token appears only in the answers of
// createMonitor and rotateToken. The server never connects to a probe target.
//
//   auto& pulse = server.model().pulse();
//   pulse.grantAccess(user);  pulse.setTenantAdmin(admin);
//   pulse.setStatus(monitorId, "down", "no beat for 5 min");  // an event to every viewer
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "protocol/all.h"
#include "testserver/model.h"

namespace kiv::testserver {

// One range the allowlist refuses, with the reason the refusal carries.
struct PulseDeniedRange {
  std::string network;  // an IPv4 or IPv6 address
  int prefixLength = 0;
  std::string reason;
};

class PulseModel {
 public:
  explicit PulseModel(Model& model);

  // Raised for every monitor change to each user who sees the monitor, and "access.changed"
  // to a user whose roles changed.
  std::function<void(UserId, const proto::PulseEvent&)> onEvent;

  // ---- the endpoint (the caller first)
  std::vector<proto::PulseFolder> listFolders(UserId user) const;
  proto::PulseFolder createFolder(UserId user, const std::string& name,
                                  std::optional<std::int64_t> parentId);
  proto::PulseFolder renameFolder(UserId user, std::int64_t id, const std::string& name);
  void deleteFolder(UserId user, std::int64_t id);
  std::vector<proto::PulseMonitor> listMonitors(UserId user) const;
  proto::PulseMonitorCreated createMonitor(UserId user, const std::string& name,
                                           std::optional<std::int64_t> folderId,
                                           std::int64_t periodSeconds, std::int64_t graceSeconds);
  proto::PulseMonitor updateMonitor(UserId user, std::int64_t id, std::optional<std::string> name,
                                    std::optional<std::int64_t> periodSeconds,
                                    std::optional<std::int64_t> graceSeconds);
  proto::PulseMonitor moveMonitor(UserId user, std::int64_t id, std::optional<std::int64_t> folderId);
  proto::PulseMonitor setPaused(UserId user, std::int64_t id, bool paused);
  proto::PulseMonitorCreated rotateToken(UserId user, std::int64_t id);
  void deleteMonitor(UserId user, std::int64_t id);
  std::vector<proto::PulseTlsProbe> listTlsProbes(UserId user) const;
  struct ProbeInput {
    std::string name;
    std::string connectHost;
    std::int64_t port = 0;
    std::string serverName;
    std::optional<std::int64_t> folderId;
    std::int64_t periodSeconds = 0;
    std::int64_t graceSeconds = 0;
    std::int64_t timeoutSeconds = 0;
    std::string validationMode;
    std::optional<std::string> expectedThumbprint;
    std::optional<std::string> expectedSubject;
    std::optional<std::string> certificateSetKey;
    std::int64_t warnBeforeDays = 0;
    std::int64_t errorBeforeDays = 0;
    std::int64_t failureThreshold = 2;
    std::int64_t recoveryThreshold = 1;
  };
  proto::PulseTlsProbe createTlsProbeMonitor(UserId user, const ProbeInput& input);
  std::optional<proto::PulseTlsProbe> getTlsProbe(UserId user, std::int64_t monitorId) const;
  proto::PulseTlsProbe updateTlsProbeTarget(UserId user, std::int64_t monitorId,
                                            std::optional<std::string> connectHost,
                                            std::optional<std::int64_t> port,
                                            std::optional<std::string> serverName);
  proto::PulseTlsProbe runProbeNow(UserId user, std::int64_t monitorId);
  std::vector<proto::PulseValueThreshold> listValueThresholds(UserId user,
                                                              std::int64_t monitorId) const;
  proto::PulseValueThreshold setValueThreshold(UserId user, std::int64_t monitorId,
                                               const std::string& name,
                                               std::optional<double> warnBelow,
                                               std::optional<double> errorBelow,
                                               std::optional<double> warnAbove,
                                               std::optional<double> errorAbove);
  void removeValueThreshold(UserId user, std::int64_t monitorId, const std::string& name);
  std::optional<proto::PulseExpiryReminder> getExpiryReminder(UserId user,
                                                              std::int64_t monitorId) const;
  proto::PulseExpiryReminder setExpiryThresholds(UserId user, std::int64_t monitorId,
                                                 const std::string& thresholdDays);
  std::vector<proto::PulseIncident> listIncidents(UserId user, std::int64_t monitorId,
                                                  std::int64_t limit) const;
  proto::PulseIncident ackIncident(UserId user, std::int64_t incidentId);
  std::vector<proto::PulseAlertRule> listRules(UserId user) const;
  struct RuleInput {
    std::optional<std::int64_t> scopeFolderId;
    std::optional<std::int64_t> scopeMonitorId;
    std::int64_t roomId = 0;
    std::string minSeverity;
    std::optional<std::int64_t> escalateAfterMinutes;
    std::optional<std::string> level1UserIds;
    std::optional<std::int64_t> escalate2AfterMinutes;
    std::optional<std::string> level2UserIds;
  };
  proto::PulseAlertRule createRule(UserId user, const RuleInput& input);
  void deleteRule(UserId user, std::int64_t id);
  std::vector<proto::PulseMemberView> listMembers(UserId user, std::optional<std::int64_t> folderId,
                                                  std::optional<std::int64_t> monitorId) const;
  void setMember(UserId user, std::optional<std::int64_t> folderId,
                 std::optional<std::int64_t> monitorId, UserId member, const std::string& role);
  void removeMember(UserId user, std::optional<std::int64_t> folderId,
                    std::optional<std::int64_t> monitorId, UserId member);
  std::vector<proto::PulseAccessEntry> listMyAccess(UserId user) const;
  std::vector<proto::PulseProbeAllowlistEntry> listProbeAllowlist(UserId user) const;
  proto::PulseProbeAllowlistEntry addProbeAllowlistEntry(UserId user, const std::string& address,
                                                         std::optional<std::int64_t> prefixLength,
                                                         std::int64_t port,
                                                         std::optional<std::string> note);
  void removeProbeAllowlistEntry(UserId user, std::int64_t id);

  // Whether the user may open the status stream.
  bool hasAccess(UserId user) const;

  // ---- admin (tests, demo seeds)
  void grantAccess(UserId user, bool granted = true);
  // Tenant-level Pulse admin (implies access).
  void setTenantAdmin(UserId user, bool admin = true);
  // A role given directly, as setMember by an owner would.
  void grantRole(UserId user, std::optional<std::int64_t> folderId,
                 std::optional<std::int64_t> monitorId, const std::string& role);
  void setStatus(std::int64_t monitorId, const std::string& status,
                 std::optional<std::string> statusText = std::nullopt);
  // The last beat's values (a JSON object text), as a beat would set them.
  void setValues(std::int64_t monitorId, std::optional<std::string> valuesJson);
  // Opens an incident of the monitor; its id.
  std::int64_t openIncident(std::int64_t monitorId, const std::string& severity);
  void resolveIncident(std::int64_t incidentId);
  // What the last check saw (the last* fields of `seen`), as a probe run would record it; the
  // texts come from the probed host and are kept as they are.
  void setProbeObservations(std::int64_t monitorId, const proto::PulseTlsProbe& seen);
  // The threshold the last expiry reminder was sent for (the reminder is made when missing).
  void setReminderNotified(std::int64_t monitorId, std::optional<std::int64_t> threshold);
  // An allowlist entry added by the tenant's admin, past the deny list.
  proto::PulseProbeAllowlistEntry seedAllowlistEntry(const std::string& address,
                                                     std::optional<std::int64_t> prefixLength,
                                                     std::int64_t port,
                                                     std::optional<std::string> note);
  void setDeniedRanges(std::vector<PulseDeniedRange> ranges) { denied_ = std::move(ranges); }
  static std::vector<PulseDeniedRange> defaultDeniedRanges();
  // A beat sent to a monitor's beat URL: the token must match the stored digest. A JSON
  // object of numbers becomes the last values; the monitor turns "ok" and its viewers get an
  // event. False (nothing changes) for an unknown monitor or a wrong token.
  bool beat(std::int64_t monitorId, const std::string& token, const std::string& body,
            const std::string& requestTarget);
  // The request targets (path and query, as sent) of the beats accepted so far.
  const std::vector<std::string>& beatLog() const { return beatLog_; }
  // Appended to every beat URL handed out from now on, such as a query with "&", ";" and
  // "$(...)" that a shell would act on if the URL reached it unquoted.
  void setBeatUrlSuffix(std::string suffix) { beatUrlSuffix_ = std::move(suffix); }
  // A demo tree for screens: every status, both kinds, certificates near expiry.
  void seedDemoMonitors(UserId owner);
  // `count` heartbeat monitors spread over folders `depth` levels deep (benchmarks, load).
  void seedBulkMonitors(UserId owner, int count, int depth);
  // Whether `token` is the current beat token of the monitor.
  bool tokenMatches(std::int64_t monitorId, const std::string& token) const;
  // The user id under which alerts are posted.
  static constexpr UserId kAlertBotUserId = 900'001;

 private:
  struct MonitorRow {
    proto::PulseMonitor monitor;
    std::optional<proto::PulseTlsProbe> probe;
    std::optional<proto::PulseExpiryReminder> reminder;
    std::vector<proto::PulseValueThreshold> thresholds;
  };
  struct Effective {
    int rank = 0;
    std::optional<std::int64_t> fromFolder;  // set when the role comes from a folder above
  };
  using Target = std::pair<bool, std::int64_t>;  // folder?, id

  void requireAccess(UserId user) const;
  bool isAdmin(UserId user) const { return admins_.count(user) != 0; }
  Effective effective(UserId user, Target target) const;
  void requireRole(UserId user, Target target, int rank) const;
  // Creating under `folderId`: admin there, or a tenant admin at the top level.
  void requireCreateIn(UserId user, std::optional<std::int64_t> folderId) const;
  MonitorRow& monitorRow(std::int64_t id);
  const MonitorRow& monitorRow(std::int64_t id) const;
  proto::PulseFolder& folder(std::int64_t id);
  std::vector<std::int64_t> folderChain(std::optional<std::int64_t> folderId) const;
  std::set<UserId> interested(Target target) const;
  void publishMonitor(const MonitorRow& row, const std::string& type,
                      std::optional<std::int64_t> incidentId = std::nullopt,
                      std::set<UserId> also = {});
  void publishAccessChanged(UserId user);
  void requireCovered(const std::string& host, std::int64_t port) const;
  std::string issueToken(MonitorRow& row);
  Target scopeOf(std::optional<std::int64_t> folderId, std::optional<std::int64_t> monitorId) const;
  void requireNotLastOwner(Target target, UserId member, const std::string& newRole) const;
  proto::PulseMonitorCreated created(const MonitorRow& row, std::string token) const;

  Model& model_;
  std::int64_t tenantId_ = 1;
  std::int64_t nextId_ = 1;
  std::map<std::int64_t, proto::PulseFolder> folders_;
  std::map<std::int64_t, MonitorRow> monitors_;
  std::map<std::int64_t, std::string> tokenHashes_;
  std::vector<std::string> beatLog_;
  std::string beatUrlSuffix_;
  std::map<std::int64_t, proto::PulseAlertRule> rules_;
  std::map<std::int64_t, proto::PulseIncident> incidents_;
  std::vector<proto::PulseProbeAllowlistEntry> allowlist_;
  std::map<Target, std::map<UserId, std::pair<std::string, proto::Timestamp>>> members_;
  std::set<UserId> access_;
  std::set<UserId> admins_;
  std::vector<PulseDeniedRange> denied_ = defaultDeniedRanges();
};

}  // namespace kiv::testserver
