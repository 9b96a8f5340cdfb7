// The handlers of the monitoring endpoint "pulse"; the rights live in PulseModel.
#include "testserver/dispatch.h"
#include "testserver/pulse_model.h"

namespace kiv::testserver {

// Four shapes of answer occur: toJson() for one object, listJson for a list, null for a method
// without result, and null or an object where the model may have nothing to return. Monitors are
// addressed by "id" in the methods that manage them and by "monitorId" in those for probes,
// thresholds, reminders and incidents.
void Dispatcher::registerPulseHandlers() {
  Model& m = model_;
  using proto::Json;
  const char* ep = "pulse";
  // Reads an optional number: null becomes an empty optional, and a whole number such as 80
  // becomes 80.0. The key itself must be present, because at() throws for a key that is not there.
  auto optReal = [](const Call& c, const char* key) -> std::optional<double> {
    const Json& v = c.args().at(key);
    if (v.is_null()) return std::nullopt;
    return v.get<double>();
  };
  serve(ep, "listFolders", [&m](const Call& c) { return listJson(m.pulse().listFolders(c.user())); });
  // A null parentId reaches the model as an empty optional, which keeps "no parent" apart from any
  // real folder id.
  serve(ep, "createFolder", [&m](const Call& c) {
    return m.pulse().createFolder(c.user(), c.text("name"), c.optInteger("parentId")).toJson();
  });
  serve(ep, "renameFolder", [&m](const Call& c) {
    return m.pulse().renameFolder(c.user(), c.integer("id"), c.text("name")).toJson();
  });
  serve(ep, "deleteFolder", [&m](const Call& c) {
    m.pulse().deleteFolder(c.user(), c.integer("id"));
    return Json();
  });
  serve(ep, "listMonitors", [&m](const Call& c) { return listJson(m.pulse().listMonitors(c.user())); });
  serve(ep, "createMonitor", [&m](const Call& c) {
    return m.pulse()
        .createMonitor(c.user(), c.text("name"), c.optInteger("folderId"),
                       c.integer("periodSeconds"), c.integer("graceSeconds"))
        .toJson();
  });
  // The optionals let a client change one setting alone: with only graceSeconds given, name and
  // periodSeconds arrive empty. The folder is not among the fields; moveMonitor changes it.
  serve(ep, "updateMonitor", [&m](const Call& c) {
    return m.pulse()
        .updateMonitor(c.user(), c.integer("id"), c.optText("name"), c.optInteger("periodSeconds"),
                       c.optInteger("graceSeconds"))
        .toJson();
  });
  // An empty folderId is passed on as such, so a move can name no folder at all.
  serve(ep, "moveMonitor", [&m](const Call& c) {
    return m.pulse().moveMonitor(c.user(), c.integer("id"), c.optInteger("folderId")).toJson();
  });
  serve(ep, "setPaused", [&m](const Call& c) {
    return m.pulse().setPaused(c.user(), c.integer("id"), c.flag("paused")).toJson();
  });
  serve(ep, "rotateToken",
        [&m](const Call& c) { return m.pulse().rotateToken(c.user(), c.integer("id")).toJson(); });
  serve(ep, "deleteMonitor", [&m](const Call& c) {
    m.pulse().deleteMonitor(c.user(), c.integer("id"));
    return Json();
  });
  serve(ep, "listTlsProbes", [&m](const Call& c) { return listJson(m.pulse().listTlsProbes(c.user())); });
  // The input goes through a struct filled by field name, because a call with this many texts and
  // integers in a row would still compile with two of them swapped. A new field has to be read
  // here as well, or the model sees only the struct's initial value.
  serve(ep, "createTlsProbeMonitor", [&m](const Call& c) {
    PulseModel::ProbeInput in;
    in.name = c.text("name");
    in.connectHost = c.text("connectHost");
    in.port = c.integer("port");
    in.serverName = c.text("serverName");
    in.folderId = c.optInteger("folderId");
    in.periodSeconds = c.integer("periodSeconds");
    in.graceSeconds = c.integer("graceSeconds");
    in.timeoutSeconds = c.integer("timeoutSeconds");
    in.validationMode = c.text("validationMode");
    in.expectedThumbprint = c.optText("expectedThumbprint");
    in.expectedSubject = c.optText("expectedSubject");
    in.certificateSetKey = c.optText("certificateSetKey");
    in.warnBeforeDays = c.integer("warnBeforeDays");
    in.errorBeforeDays = c.integer("errorBeforeDays");
    in.failureThreshold = c.integer("failureThreshold");
    in.recoveryThreshold = c.integer("recoveryThreshold");
    return m.pulse().createTlsProbeMonitor(c.user(), in).toJson();
  });
  // A monitor for which the model returns no probe is answered with null, not with an error, so
  // the client has to expect both.
  serve(ep, "getTlsProbe", [&m](const Call& c) {
    auto probe = m.pulse().getTlsProbe(c.user(), c.integer("monitorId"));
    return probe ? probe->toJson() : Json();
  });
  serve(ep, "updateTlsProbeTarget", [&m](const Call& c) {
    return m.pulse()
        .updateTlsProbeTarget(c.user(), c.integer("monitorId"), c.optText("connectHost"),
                              c.optInteger("port"), c.optText("serverName"))
        .toJson();
  });
  serve(ep, "runProbeNow", [&m](const Call& c) {
    return m.pulse().runProbeNow(c.user(), c.integer("monitorId")).toJson();
  });
  serve(ep, "listValueThresholds", [&m](const Call& c) {
    return listJson(m.pulse().listValueThresholds(c.user(), c.integer("monitorId")));
  });
  // optReal is captured by copy because the local lambda is gone when the handler runs. The four
  // bounds have the same type, so their order must match the model's: warnBelow, errorBelow,
  // warnAbove, errorAbove. With only warnAbove 80 and errorAbove 90 set, the model gets empty,
  // empty, 80.0, 90.0.
  serve(ep, "setValueThreshold", [&m, optReal](const Call& c) {
    return m.pulse()
        .setValueThreshold(c.user(), c.integer("monitorId"), c.text("name"), optReal(c, "warnBelow"),
                           optReal(c, "errorBelow"), optReal(c, "warnAbove"),
                           optReal(c, "errorAbove"))
        .toJson();
  });
  serve(ep, "removeValueThreshold", [&m](const Call& c) {
    m.pulse().removeValueThreshold(c.user(), c.integer("monitorId"), c.text("name"));
    return Json();
  });
  serve(ep, "getExpiryReminder", [&m](const Call& c) {
    auto reminder = m.pulse().getExpiryReminder(c.user(), c.integer("monitorId"));
    return reminder ? reminder->toJson() : Json();
  });
  // thresholdDays is one text here, not a JSON list; it is handed on unparsed, so its format is
  // the model's concern.
  serve(ep, "setExpiryThresholds", [&m](const Call& c) {
    return m.pulse()
        .setExpiryThresholds(c.user(), c.integer("monitorId"), c.text("thresholdDays"))
        .toJson();
  });
  serve(ep, "listIncidents", [&m](const Call& c) {
    return listJson(m.pulse().listIncidents(c.user(), c.integer("monitorId"), c.integer("limit")));
  });
  serve(ep, "ackIncident", [&m](const Call& c) {
    return m.pulse().ackIncident(c.user(), c.integer("incidentId")).toJson();
  });
  serve(ep, "listRules", [&m](const Call& c) { return listJson(m.pulse().listRules(c.user())); });
  // Both scopes are optional and nothing here demands exactly one of them. The two user id lists
  // are optional texts that are passed on unparsed, like the delays that go with them.
  serve(ep, "createRule", [&m](const Call& c) {
    PulseModel::RuleInput in;
    in.scopeFolderId = c.optInteger("scopeFolderId");
    in.scopeMonitorId = c.optInteger("scopeMonitorId");
    in.roomId = c.integer("roomId");
    in.minSeverity = c.text("minSeverity");
    in.escalateAfterMinutes = c.optInteger("escalateAfterMinutes");
    in.level1UserIds = c.optText("level1UserIds");
    in.escalate2AfterMinutes = c.optInteger("escalate2AfterMinutes");
    in.level2UserIds = c.optText("level2UserIds");
    return m.pulse().createRule(c.user(), in).toJson();
  });
  serve(ep, "deleteRule", [&m](const Call& c) {
    m.pulse().deleteRule(c.user(), c.integer("id"));
    return Json();
  });
  serve(ep, "listMembers", [&m](const Call& c) {
    return listJson(
        m.pulse().listMembers(c.user(), c.optInteger("folderId"), c.optInteger("monitorId")));
  });
  // Folder and monitor are both optional and of the same type, so the folder must stay first, as
  // in listMembers and removeMember. The role is handed on as plain text, without conversion to an
  // enum.
  serve(ep, "setMember", [&m](const Call& c) {
    m.pulse().setMember(c.user(), c.optInteger("folderId"), c.optInteger("monitorId"),
                        c.integer("messengerUserId"), c.text("role"));
    return Json();
  });
  serve(ep, "removeMember", [&m](const Call& c) {
    m.pulse().removeMember(c.user(), c.optInteger("folderId"), c.optInteger("monitorId"),
                           c.integer("messengerUserId"));
    return Json();
  });
  serve(ep, "listMyAccess", [&m](const Call& c) { return listJson(m.pulse().listMyAccess(c.user())); });
  serve(ep, "listProbeAllowlist",
        [&m](const Call& c) { return listJson(m.pulse().listProbeAllowlist(c.user())); });
  serve(ep, "addProbeAllowlistEntry", [&m](const Call& c) {
    return m.pulse()
        .addProbeAllowlistEntry(c.user(), c.text("address"), c.optInteger("prefixLength"),
                                c.integer("port"), c.optText("note"))
        .toJson();
  });
  serve(ep, "removeProbeAllowlistEntry", [&m](const Call& c) {
    m.pulse().removeProbeAllowlistEntry(c.user(), c.integer("id"));
    return Json();
  });
}


// Answers 204 when the model accepts the beat and 401 otherwise. A malformed id, an absent token
// header and a beat the model turns down all get the same empty 401, so a sender cannot tell them
// apart by the reply.
Reply Dispatcher::answerBeat(const RecordedRequest& request) {
  // "/pulse/beat/<id>" with whatever query the URL carried.
  const QString rest = request.endpoint().mid(11);
  bool ok = false;
  // The first 11 characters, "pulse/beat/", are already cut off. For "pulse/beat/42?x=1" the rest
  // is "42?x=1", the part before the question mark is "42" and the id is 42. An empty id, one with
  // trailing characters such as "42/" or one too large for 64 bits leaves ok false.
  const std::int64_t id = rest.section(u'?', 0, 0).toLongLong(&ok);
  const auto token = request.header("x-pulse-token");
  if (!ok || !token) return Reply::empty(401);
  // Copied with its explicit length, so a zero byte inside the body does not cut it short.
  const std::string body(request.body.constData(), static_cast<std::size_t>(request.body.size()));
  if (!model_.pulse().beat(id, token->toStdString(), body, request.path.toStdString()))
    return Reply::empty(401);
  return Reply::empty(204);
}

}  // namespace kiv::testserver
