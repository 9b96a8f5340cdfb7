#pragma once
// The monitoring facade of one signed-in session: the Pulse screens' only road to the "pulse"
// endpoint. The runtime builds it at init (attach) and owns it; screens keep a shared pointer.
// Every member is a replaceable operation, so tests and other implementations can assemble a
// facade of their own through withRpcs.
//
//   std::shared_ptr<KivMessengerPulse> pulse = KivMessenger::runtime().pulse();
//   auto folders = co_await pulse->listFolders();
//   auto entry = co_await pulse->addProbeAllowlistEntry({.address = "192.0.2.10", .port = 443});
//   async::Stream<proto::PulseEvent> events = pulse->statusStream();
//
// Requests look up the runtime's session manager when called (failing at once, before any
// request, without one) and run through withAuthRetry; outcomes pass through unchanged. The
// status stream is the endpoint's stream as it is: no session check, retry or reconnect.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "async/stream.h"
#include "protocol/all.h"

namespace kiv::rpc {
class Client;
}

namespace kiv::messenger {

struct KivMessengerPulse {
  // ---- arguments, in wire order; an absent optional travels as null
  struct CreateFolderArgs {
    std::string name;
    std::optional<std::int64_t> parentId;
  };
  struct RenameFolderArgs {
    std::int64_t id = 0;
    std::string name;
  };
  struct IdArgs {
    std::int64_t id = 0;
  };
  struct CreateMonitorArgs {
    std::string name;
    std::optional<std::int64_t> folderId;
    std::int64_t periodSeconds = 0;
    std::int64_t graceSeconds = 0;
  };
  struct SetPausedArgs {
    std::int64_t id = 0;
    bool paused = false;
  };
  struct UpdateMonitorArgs {
    std::int64_t id = 0;
    std::optional<std::string> name;
    std::optional<std::int64_t> periodSeconds;
    std::optional<std::int64_t> graceSeconds;
  };
  struct MoveMonitorArgs {
    std::int64_t id = 0;
    std::optional<std::int64_t> folderId;
  };
  struct CreateTlsProbeMonitorArgs {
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
    std::optional<std::string> certificateSetKey;
    std::int64_t warnBeforeDays = 0;
    std::int64_t errorBeforeDays = 0;
  };
  struct AddProbeAllowlistEntryArgs {
    std::string address;
    std::optional<std::int64_t> prefixLength;
    std::int64_t port = 0;
    std::optional<std::string> note;
  };
  struct MonitorArgs {
    std::int64_t monitorId = 0;
  };
  struct UpdateProbeTargetArgs {
    std::int64_t monitorId = 0;
    std::optional<std::string> connectHost;
    std::optional<std::int64_t> port;
    std::optional<std::string> serverName;
  };
  struct SetValueThresholdArgs {
    std::int64_t monitorId = 0;
    std::string name;
    std::optional<double> warnBelow;
    std::optional<double> errorBelow;
    std::optional<double> warnAbove;
    std::optional<double> errorAbove;
  };
  struct RemoveValueThresholdArgs {
    std::int64_t monitorId = 0;
    std::string name;
  };
  struct SetExpiryThresholdsArgs {
    std::int64_t monitorId = 0;
    std::string thresholdDays;
  };
  struct CreateRuleArgs {
    std::optional<std::int64_t> scopeFolderId;
    std::optional<std::int64_t> scopeMonitorId;
    std::int64_t roomId = 0;
    std::string minSeverity;
    std::optional<std::int64_t> escalateAfterMinutes;
    std::optional<std::string> level1UserIds;
    std::optional<std::int64_t> escalate2AfterMinutes;
    std::optional<std::string> level2UserIds;
  };
  struct ListIncidentsArgs {
    std::int64_t monitorId = 0;
    std::int64_t limit = 0;
  };
  struct AckIncidentArgs {
    std::int64_t incidentId = 0;
  };
  // A folder or a monitor: the caller gives one of the two.
  struct MemberScopeArgs {
    std::optional<std::int64_t> folderId;
    std::optional<std::int64_t> monitorId;
  };
  struct SetMemberArgs {
    std::optional<std::int64_t> folderId;
    std::optional<std::int64_t> monitorId;
    std::int64_t messengerUserId = 0;
    std::string role;
  };
  struct RemoveMemberArgs {
    std::optional<std::int64_t> folderId;
    std::optional<std::int64_t> monitorId;
    std::int64_t messengerUserId = 0;
  };

  template <class T>
  using Op = std::function<QCoro::Task<T>()>;
  template <class T, class A>
  using OpWith = std::function<QCoro::Task<T>(A)>;

  // ---- the 34 operations, in this order
  std::function<async::Stream<proto::PulseEvent>()> statusStream;
  Op<std::vector<proto::PulseFolder>> listFolders;
  OpWith<proto::PulseFolder, CreateFolderArgs> createFolder;
  OpWith<proto::PulseFolder, RenameFolderArgs> renameFolder;
  OpWith<void, IdArgs> deleteFolder;
  Op<std::vector<proto::PulseMonitor>> listMonitors;
  OpWith<proto::PulseMonitorCreated, CreateMonitorArgs> createMonitor;
  OpWith<proto::PulseMonitorCreated, IdArgs> rotateToken;
  OpWith<proto::PulseMonitor, SetPausedArgs> setPaused;
  OpWith<proto::PulseMonitor, UpdateMonitorArgs> updateMonitor;
  OpWith<proto::PulseMonitor, MoveMonitorArgs> moveMonitor;
  OpWith<void, IdArgs> deleteMonitor;
  OpWith<proto::PulseTlsProbe, CreateTlsProbeMonitorArgs> createTlsProbeMonitor;
  Op<std::vector<proto::PulseTlsProbe>> listTlsProbes;
  Op<std::vector<proto::PulseProbeAllowlistEntry>> listProbeAllowlist;
  OpWith<proto::PulseProbeAllowlistEntry, AddProbeAllowlistEntryArgs> addProbeAllowlistEntry;
  OpWith<void, IdArgs> removeProbeAllowlistEntry;
  OpWith<std::optional<proto::PulseTlsProbe>, MonitorArgs> getTlsProbe;
  OpWith<proto::PulseTlsProbe, MonitorArgs> runProbeNow;
  OpWith<proto::PulseTlsProbe, UpdateProbeTargetArgs> updateProbeTarget;
  OpWith<std::vector<proto::PulseValueThreshold>, MonitorArgs> listValueThresholds;
  OpWith<proto::PulseValueThreshold, SetValueThresholdArgs> setValueThreshold;
  OpWith<void, RemoveValueThresholdArgs> removeValueThreshold;
  OpWith<std::optional<proto::PulseExpiryReminder>, MonitorArgs> getExpiryReminder;
  OpWith<proto::PulseExpiryReminder, SetExpiryThresholdsArgs> setExpiryThresholds;
  Op<std::vector<proto::PulseAlertRule>> listRules;
  OpWith<proto::PulseAlertRule, CreateRuleArgs> createRule;
  OpWith<void, IdArgs> deleteRule;
  OpWith<std::vector<proto::PulseIncident>, ListIncidentsArgs> listIncidents;
  OpWith<proto::PulseIncident, AckIncidentArgs> ackIncident;
  Op<std::vector<proto::PulseAccessEntry>> listMyAccess;
  OpWith<std::vector<proto::PulseMemberView>, MemberScopeArgs> listMembers;
  OpWith<void, SetMemberArgs> setMember;
  OpWith<void, RemoveMemberArgs> removeMember;

  // The live facade over the client's "pulse" endpoint. The facade keeps the client: after
  // its session ends, its calls and stream fail and send nothing.
  static std::shared_ptr<KivMessengerPulse> attach(std::shared_ptr<rpc::Client> client);
  // A facade of the given operations; throws std::invalid_argument naming the first missing
  // one.
  static std::shared_ptr<KivMessengerPulse> withRpcs(KivMessengerPulse operations);
};

}  // namespace kiv::messenger
