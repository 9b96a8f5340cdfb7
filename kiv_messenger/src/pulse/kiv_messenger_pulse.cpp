/*
 * Builds the table of "pulse" operations that the monitoring screens call. attach wraps a client
 * in one closure per operation: the status stream goes straight to the endpoint, while the
 * requests pass through sessionSend. It then hands the filled struct to withRpcs, which refuses a
 * struct with an unset operation and moves a full one into shared ownership. The closures share
 * the client through a shared pointer, so it lives at least as long as the facade does.
 */
#include "pulse/kiv_messenger_pulse.h"

#include <stdexcept>
#include <type_traits>
#include <utility>

#include "client/client.h"
#include "runtime/session_request.h"

namespace kiv::messenger {

namespace {

using Pulse = KivMessengerPulse;

// A template because the operations are std::function objects of different signatures; what they
// share is the test for being set, which is what "!op" asks.
template <class T>
void require(const T& op, const char* name) {
  // The name is passed as text because a member cannot tell its own. An unset listFolders gives
  // "KivMessengerPulse.withRpcs: listFolders is missing".
  if (!op) throw std::invalid_argument(std::string("KivMessengerPulse.withRpcs: ") + name +
                                       " is missing");
}

}  // namespace

std::shared_ptr<KivMessengerPulse> KivMessengerPulse::attach(std::shared_ptr<rpc::Client> client) {
  using namespace proto;
  Pulse p;
  // Opening the stream is a plain call with a stream as its result, not a task, so it bypasses
  // sessionSend, and the caller gets what the endpoint call returns.
  p.statusStream = [client] {
    return client->rpc().callStreamingEndpoint<PulseEvent>(
        "pulse", "statusStream", rpc::EndpointPulse::statusStreamArgs());
  };
  p.listFolders = [client] {
    // The request is handed over as a lambda, not as a started call: sending is left to
    // sessionSend, which can run the lambda again for a retry. The inner lambda captures its own
    // copy of the client pointer and so does not depend on the closure around it.
    return sessionSend<std::vector<PulseFolder>>([client] { return client->pulse.listFolders(); });
  };
  p.createFolder = [client](CreateFolderArgs a) {
    // The arguments are captured by value because the request may run after this call has
    // returned. They are passed on without being moved from, so a repeated run sends the same
    // values.
    return sessionSend<PulseFolder>([client, a] { return client->pulse.createFolder(a.name, a.parentId); });
  };
  p.renameFolder = [client](RenameFolderArgs a) {
    return sessionSend<PulseFolder>([client, a] { return client->pulse.renameFolder(a.id, a.name); });
  };
  p.deleteFolder = [client](IdArgs a) {
    // With void there is no value to hand back: the caller learns of success by the task ending
    // without an exception.
    return sessionSend<void>([client, a] { return client->pulse.deleteFolder(a.id); });
  };
  p.listMonitors = [client] {
    return sessionSend<std::vector<PulseMonitor>>([client] { return client->pulse.listMonitors(); });
  };
  p.createMonitor = [client](CreateMonitorArgs a) {
    return sessionSend<PulseMonitorCreated>([client, a] {
      // The stub takes its values by position. The period and the grace time are both 64-bit
      // integers, so swapping them would still compile; keep the order of CreateMonitorArgs.
      return client->pulse.createMonitor(a.name, a.folderId, a.periodSeconds, a.graceSeconds);
    });
  };
  p.rotateToken = [client](IdArgs a) {
    // Gives PulseMonitorCreated, the result type of createMonitor, and not the PulseMonitor that
    // the other changes to a monitor return.
    return sessionSend<PulseMonitorCreated>([client, a] { return client->pulse.rotateToken(a.id); });
  };
  p.setPaused = [client](SetPausedArgs a) {
    return sessionSend<PulseMonitor>([client, a] { return client->pulse.setPaused(a.id, a.paused); });
  };
  p.updateMonitor = [client](UpdateMonitorArgs a) {
    return sessionSend<PulseMonitor>([client, a] {
      return client->pulse.updateMonitor(a.id, a.name, a.periodSeconds, a.graceSeconds);
    });
  };
  p.moveMonitor = [client](MoveMonitorArgs a) {
    // An empty folderId is passed on as it is and not replaced by a number such as 0, so the
    // request can tell "no folder" from a folder id.
    return sessionSend<PulseMonitor>([client, a] { return client->pulse.moveMonitor(a.id, a.folderId); });
  };
  p.deleteMonitor = [client](IdArgs a) {
    return sessionSend<void>([client, a] { return client->pulse.deleteMonitor(a.id); });
  };
  p.createTlsProbeMonitor = [client](CreateTlsProbeMonitorArgs a) {
    // The stub adds the fixed keys: expectedSubject null, failureThreshold 2, recoveryThreshold 1.
    return sessionSend<PulseTlsProbe>([client, a] {
      // Thirteen values by position, several neighbours of one type: period, grace and timeout are
      // all integers, as are the two day limits at the end. The compiler would not notice an
      // exchange among them.
      return client->pulse.createTlsProbeMonitor(
          a.name, a.connectHost, a.port, a.serverName, a.folderId, a.periodSeconds, a.graceSeconds,
          a.timeoutSeconds, a.validationMode, a.expectedThumbprint, a.certificateSetKey,
          a.warnBeforeDays, a.errorBeforeDays);
    });
  };
  p.listTlsProbes = [client] {
    return sessionSend<std::vector<PulseTlsProbe>>([client] { return client->pulse.listTlsProbes(); });
  };
  p.listProbeAllowlist = [client] {
    return sessionSend<std::vector<PulseProbeAllowlistEntry>>(
        [client] { return client->pulse.listProbeAllowlist(); });
  };
  p.addProbeAllowlistEntry = [client](AddProbeAllowlistEntryArgs a) {
    return sessionSend<PulseProbeAllowlistEntry>([client, a] {
      return client->pulse.addProbeAllowlistEntry(a.address, a.prefixLength, a.port, a.note);
    });
  };
  p.removeProbeAllowlistEntry = [client](IdArgs a) {
    return sessionSend<void>([client, a] { return client->pulse.removeProbeAllowlistEntry(a.id); });
  };
  p.getTlsProbe = [client](MonitorArgs a) {
    // An empty optional is an ordinary result here, separate from a failure, which arrives as an
    // exception.
    return sessionSend<std::optional<PulseTlsProbe>>(
        [client, a] { return client->pulse.getTlsProbe(a.monitorId); });
  };
  p.runProbeNow = [client](MonitorArgs a) {
    return sessionSend<PulseTlsProbe>([client, a] { return client->pulse.runProbeNow(a.monitorId); });
  };
  p.updateProbeTarget = [client](UpdateProbeTargetArgs a) {
    return sessionSend<PulseTlsProbe>([client, a] {
      // The stub's method has a different name from the facade's operation: updateTlsProbeTarget
      // here, updateProbeTarget for the screens.
      return client->pulse.updateTlsProbeTarget(a.monitorId, a.connectHost, a.port, a.serverName);
    });
  };
  p.listValueThresholds = [client](MonitorArgs a) {
    return sessionSend<std::vector<PulseValueThreshold>>(
        [client, a] { return client->pulse.listValueThresholds(a.monitorId); });
  };
  p.setValueThreshold = [client](SetValueThresholdArgs a) {
    return sessionSend<PulseValueThreshold>([client, a] {
      // The four limits are all optional doubles: first the lower pair, then the upper pair, with
      // warn before error in both.
      return client->pulse.setValueThreshold(a.monitorId, a.name, a.warnBelow, a.errorBelow,
                                             a.warnAbove, a.errorAbove);
    });
  };
  p.removeValueThreshold = [client](RemoveValueThresholdArgs a) {
    return sessionSend<void>(
        [client, a] { return client->pulse.removeValueThreshold(a.monitorId, a.name); });
  };
  p.getExpiryReminder = [client](MonitorArgs a) {
    return sessionSend<std::optional<PulseExpiryReminder>>(
        [client, a] { return client->pulse.getExpiryReminder(a.monitorId); });
  };
  p.setExpiryThresholds = [client](SetExpiryThresholdsArgs a) {
    return sessionSend<PulseExpiryReminder>([client, a] {
      // The thresholds travel as the one string the caller gave; nothing here splits or checks it.
      return client->pulse.setExpiryThresholds(a.monitorId, a.thresholdDays);
    });
  };
  p.listRules = [client] {
    return sessionSend<std::vector<PulseAlertRule>>([client] { return client->pulse.listRules(); });
  };
  p.createRule = [client](CreateRuleArgs a) {
    return sessionSend<PulseAlertRule>([client, a] {
      // The two scopes come before the room, and both escalation steps put their minutes before
      // their user ids. Several neighbours share a type, so the order has to be kept by hand.
      return client->pulse.createRule(a.scopeFolderId, a.scopeMonitorId, a.roomId, a.minSeverity,
                                      a.escalateAfterMinutes, a.level1UserIds,
                                      a.escalate2AfterMinutes, a.level2UserIds);
    });
  };
  p.deleteRule = [client](IdArgs a) {
    return sessionSend<void>([client, a] { return client->pulse.deleteRule(a.id); });
  };
  p.listIncidents = [client](ListIncidentsArgs a) {
    return sessionSend<std::vector<PulseIncident>>(
        [client, a] { return client->pulse.listIncidents(a.monitorId, a.limit); });
  };
  p.ackIncident = [client](AckIncidentArgs a) {
    return sessionSend<PulseIncident>([client, a] { return client->pulse.ackIncident(a.incidentId); });
  };
  p.listMyAccess = [client] {
    return sessionSend<std::vector<PulseAccessEntry>>([client] { return client->pulse.listMyAccess(); });
  };
  p.listMembers = [client](MemberScopeArgs a) {
    // Both scope fields are forwarded as given. Choosing exactly one of them is the caller's part;
    // no check is made here.
    return sessionSend<std::vector<PulseMemberView>>(
        [client, a] { return client->pulse.listMembers(a.folderId, a.monitorId); });
  };
  p.setMember = [client](SetMemberArgs a) {
    return sessionSend<void>([client, a] {
      return client->pulse.setMember(a.folderId, a.monitorId, a.messengerUserId, a.role);
    });
  };
  p.removeMember = [client](RemoveMemberArgs a) {
    return sessionSend<void>([client, a] {
      return client->pulse.removeMember(a.folderId, a.monitorId, a.messengerUserId);
    });
  };
  // The live facade passes the same check as a hand-made one, so an operation left unassigned
  // above fails at attach instead of throwing std::bad_function_call when a screen first calls it.
  return withRpcs(std::move(p));
}

// Takes the struct by value, so the caller keeps its own copy unless it moves it in. The checks
// follow the order of declaration, and the first unset operation ends the call. A new operation
// needs a line here as well as in attach, or it could stay unset unnoticed.
std::shared_ptr<KivMessengerPulse> KivMessengerPulse::withRpcs(KivMessengerPulse o) {
  require(o.statusStream, "statusStream");
  require(o.listFolders, "listFolders");
  require(o.createFolder, "createFolder");
  require(o.renameFolder, "renameFolder");
  require(o.deleteFolder, "deleteFolder");
  require(o.listMonitors, "listMonitors");
  require(o.createMonitor, "createMonitor");
  require(o.rotateToken, "rotateToken");
  require(o.setPaused, "setPaused");
  require(o.updateMonitor, "updateMonitor");
  require(o.moveMonitor, "moveMonitor");
  require(o.deleteMonitor, "deleteMonitor");
  require(o.createTlsProbeMonitor, "createTlsProbeMonitor");
  require(o.listTlsProbes, "listTlsProbes");
  require(o.listProbeAllowlist, "listProbeAllowlist");
  require(o.addProbeAllowlistEntry, "addProbeAllowlistEntry");
  require(o.removeProbeAllowlistEntry, "removeProbeAllowlistEntry");
  require(o.getTlsProbe, "getTlsProbe");
  require(o.runProbeNow, "runProbeNow");
  require(o.updateProbeTarget, "updateProbeTarget");
  require(o.listValueThresholds, "listValueThresholds");
  require(o.setValueThreshold, "setValueThreshold");
  require(o.removeValueThreshold, "removeValueThreshold");
  require(o.getExpiryReminder, "getExpiryReminder");
  require(o.setExpiryThresholds, "setExpiryThresholds");
  require(o.listRules, "listRules");
  require(o.createRule, "createRule");
  require(o.deleteRule, "deleteRule");
  require(o.listIncidents, "listIncidents");
  require(o.ackIncident, "ackIncident");
  require(o.listMyAccess, "listMyAccess");
  require(o.listMembers, "listMembers");
  require(o.setMember, "setMember");
  require(o.removeMember, "removeMember");
  // Moving hands the closures and what they captured to the shared object without copying them.
  return std::make_shared<KivMessengerPulse>(std::move(o));
}

}  // namespace kiv::messenger
