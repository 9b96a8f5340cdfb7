// The monitoring facade over a runtime against the loopback test server, on virtual time: the
// wire form of every request, the session check, the retries, typed failures, the status
// stream, the runtime's getter and a facade kept past its session; the server's rights.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "async/errors.h"
#include "async/scheduler.h"
#include "async/testing.h"
#include "client/client.h"
#include "client/rpc_errors.h"
#include "pulse/kiv_messenger_pulse.h"
#include "pulse_test_support.h"
#include "testserver/pulse_model.h"

namespace kiv::messenger::testing {
namespace {

using namespace std::chrono_literals;
using namespace Qt::StringLiterals;
using async::testing::capture;
using async::testing::runUntil;
using proto::Json;
using testserver::Reply;
using P = KivMessengerPulse;

// Drives facade operations one after another through real HTTP and websocket traffic and checks
// both ends: the decoded answer or typed failure on the client, and the recorded requests and
// model state on the server. A call is either run to its end with finish, or captured and pumped
// until done when the test needs its error or its timing. Server-side state that no facade call in
// the sequence produces, such as an open incident or a role for another user, is set directly in
// the model. Request counts are taken before and after a step, so that traffic from the setup does
// not disturb them. Statements within a test depend on their order, because later ones use the
// ids, roles and counts left by earlier ones.
const std::string kNoManager =
    "MessengerSessionManager отсутствует. KivMessenger.init() ещё не вызван или dispose() уже "
    "отработал.";
// The getter's text, raised when the runtime holds no facade. It differs from the text above,
// which a request on a facade kept by the caller fails with when there is no session manager.
const std::string kNoPulse =
    "KivMessengerPulse отсутствует. KivMessenger.init() не вызван или dispose() уже отработал.";

// Gives the error's text, or a fixed phrase when the outcome holds no StateError. A wrong error
// type then shows up as a readable text mismatch instead of a null dereference.
template <class T>
std::string stateErrorOf(const async::testing::Outcome<T>& out) {
  auto e = out.template errorAs<async::StateError>();
  return e ? std::string(e->what()) : std::string("no state error");
}

// Wraps one read of the stream in a task that capture can hold. The coroutine keeps only the
// pointer, so the stream must outlive the task; callers keep it as a local of the test. An empty
// optional means the stream has ended.
QCoro::Task<std::optional<proto::PulseEvent>> nextOf(async::Stream<proto::PulseEvent>* stream) {
  std::optional<proto::PulseEvent> event = co_await stream->next();
  co_return event;
}

class PulseFacade : public PulseServerFixture {};

// Every request, in a sequence whose later steps use what the earlier ones made: the method it
// reaches, its argument object exactly (key order, nulls, fixed values) and the decoded answer.
TEST_F(PulseFacade, EveryRequestGoesOutInWireOrderAndComesBackDecoded) {
  auto pulse = runtime->pulse();
  auto& pm = server->model().pulse();
  const auto bob = account("bob@example.test", "Bob");
  // Filled in by the steps as they run and read by later ones through the reference captures.
  // Moving a step ahead of the one that sets its id would send 0.
  std::int64_t folder = 0, sub = 0, monitor = 0, probe = 0, entry = 0, rule = 0, incident = 0;
  std::string firstToken;
  struct Step {
    const char* method;
    std::function<Json()> run;  // runs the operation, checks its answer, gives the arguments
  };
  // The order is part of the test: the allowlist entry comes before the probe it covers, the
  // incident before its acknowledgement, and the removals at the end.
  const Step steps[] = {
      {"createFolder", [&] {
         auto f = finish(pulse->createFolder({.name = "Ops"}));
         EXPECT_EQ(f.name, "Ops");
         EXPECT_FALSE(f.parentId);
         folder = *f.id;
         return Json{{"name", "Ops"}, {"parentId", nullptr}};
       }},
      {"listFolders", [&] {
         auto list = finish(pulse->listFolders());
         EXPECT_EQ(list.size(), 1u);
         return Json::object();
       }},
      {"renameFolder", [&] {
         EXPECT_EQ(finish(pulse->renameFolder({.id = folder, .name = "Ops 2"})).name, "Ops 2");
         return Json{{"id", folder}, {"name", "Ops 2"}};
       }},
      {"createMonitor", [&] {
         // This step also calls createFolder, which does no harm: the loop looks only at requests
         // for the step's own method, and the createFolder row has already been checked.
         sub = *finish(pulse->createFolder({.name = "Sub", .parentId = folder})).id;
         auto c = finish(pulse->createMonitor(
             {.name = "cron", .folderId = sub, .periodSeconds = 60, .graceSeconds = 30}));
         monitor = *c.monitor.id;
         // Kept so that the rotateToken step can show both that the new token differs and that
         // this one no longer matches.
         firstToken = c.token;
         EXPECT_FALSE(c.token.empty());
         EXPECT_TRUE(c.beatUrl.ends_with("pulse/beat/" + std::to_string(monitor))) << c.beatUrl;
         EXPECT_EQ(c.monitor.kind, "heartbeat");
         EXPECT_TRUE(pm.tokenMatches(monitor, c.token));
         return Json{{"name", "cron"}, {"folderId", sub}, {"periodSeconds", 60}, {"graceSeconds", 30}};
       }},
      {"listMonitors", [&] {
         EXPECT_EQ(finish(pulse->listMonitors()).size(), 1u);
         return Json::object();
       }},
      {"rotateToken", [&] {
         auto c = finish(pulse->rotateToken({.id = monitor}));
         EXPECT_NE(c.token, firstToken);
         EXPECT_TRUE(pm.tokenMatches(monitor, c.token));
         EXPECT_FALSE(pm.tokenMatches(monitor, firstToken)) << "the old token stops working";
         return Json{{"id", monitor}};
       }},
      {"setPaused", [&] {
         EXPECT_TRUE(finish(pulse->setPaused({.id = monitor, .paused = true})).paused);
         return Json{{"id", monitor}, {"paused", true}};
       }},
      {"updateMonitor", [&] {
         // Fields left unset go out as explicit nulls, and the server takes null as no change: the
         // period becomes 120 while the grace stays at the 30 given on creation.
         auto m = finish(pulse->updateMonitor({.id = monitor, .periodSeconds = 120}));
         EXPECT_EQ(m.periodSeconds, 120);
         EXPECT_EQ(m.graceSeconds, 30);
         return Json{{"id", monitor}, {"name", nullptr}, {"periodSeconds", 120}, {"graceSeconds", nullptr}};
       }},
      {"moveMonitor", [&] {
         // Here an unset folder is a value of its own: null takes the monitor out of its folder,
         // where in updateMonitor null leaves a field alone. It also leaves the Sub folder empty,
         // which the last step needs to delete it.
         EXPECT_FALSE(finish(pulse->moveMonitor({.id = monitor})).folderId);
         return Json{{"id", monitor}, {"folderId", nullptr}};
       }},
      {"addProbeAllowlistEntry", [&] {
         auto e = finish(pulse->addProbeAllowlistEntry(
             {.address = "192.0.2.0", .prefixLength = 24, .port = 443}));
         entry = *e.id;
         EXPECT_EQ(e.prefixLength, 24);
         return Json{{"address", "192.0.2.0"}, {"prefixLength", 24}, {"port", 443}, {"note", nullptr}};
       }},
      {"listProbeAllowlist", [&] {
         EXPECT_EQ(finish(pulse->listProbeAllowlist()).size(), 1u);
         return Json::object();
       }},
      {"createTlsProbeMonitor", [&] {
         auto p = finish(pulse->createTlsProbeMonitor({.name = "web",
                                                        .connectHost = "192.0.2.10",
                                                        .port = 443,
                                                        .serverName = "example.org",
                                                        .periodSeconds = 300,
                                                        .graceSeconds = 60,
                                                        .timeoutSeconds = 10,
                                                        .validationMode = "publicPki",
                                                        .certificateSetKey = "set-1",
                                                        .warnBeforeDays = 30,
                                                        .errorBeforeDays = 7}));
         probe = p.monitorId;
         // Neither threshold was set in the call, yet the expected arguments contain 2 and 1:
         // these defaults are filled in on the client and sent, not left as null for the server to
         // decide.
         EXPECT_EQ(p.failureThreshold, 2);
         EXPECT_EQ(p.recoveryThreshold, 1);
         EXPECT_EQ(p.certificateSetKey, "set-1");
         return Json{{"name", "web"},           {"connectHost", "192.0.2.10"},
                     {"port", 443},             {"serverName", "example.org"},
                     {"folderId", nullptr},     {"periodSeconds", 300},
                     {"graceSeconds", 60},      {"timeoutSeconds", 10},
                     {"validationMode", "publicPki"}, {"expectedThumbprint", nullptr},
                     {"expectedSubject", nullptr},    {"certificateSetKey", "set-1"},
                     {"warnBeforeDays", 30},    {"errorBeforeDays", 7},
                     {"failureThreshold", 2},   {"recoveryThreshold", 1}};
       }},
      {"listTlsProbes", [&] {
         EXPECT_EQ(finish(pulse->listTlsProbes()).size(), 1u);
         return Json::object();
       }},
      {"getTlsProbe", [&] {
         auto p = finish(pulse->getTlsProbe({.monitorId = probe}));
         EXPECT_TRUE(p && p->connectHost == "192.0.2.10");
         // The loop compares the latest request, so the arguments returned below are those of this
         // second call, with the heartbeat's id and not the probe's.
         EXPECT_FALSE(finish(pulse->getTlsProbe({.monitorId = monitor}))) << "a heartbeat has none";
         return Json{{"monitorId", monitor}};
       }},
      {"runProbeNow", [&] {
         EXPECT_TRUE(finish(pulse->runProbeNow({.monitorId = probe})).lastCheckAt);
         return Json{{"monitorId", probe}};
       }},
      {"updateTlsProbeTarget", [&] {
         // The operation's name on the facade differs from the method on the wire, which is
         // updateTlsProbeTarget; the check after the loop makes sure the facade name is never
         // sent. The null port keeps 443.
         auto p = finish(pulse->updateProbeTarget({.monitorId = probe, .connectHost = "192.0.2.20"}));
         EXPECT_EQ(p.connectHost, "192.0.2.20");
         EXPECT_EQ(p.port, 443);
         return Json{{"monitorId", probe}, {"connectHost", "192.0.2.20"}, {"port", nullptr},
                     {"serverName", nullptr}};
       }},
      {"setValueThreshold", [&] {
         // errorAbove is given as the integer 1 but travels as the double 1.0, and the comparison
         // of the JSON text expects it in that form.
         auto t = finish(pulse->setValueThreshold(
             {.monitorId = monitor, .name = "cpu", .warnAbove = 0.8, .errorAbove = 1}));
         EXPECT_EQ(t.errorAbove, 1.0);
         EXPECT_FALSE(t.warnBelow);
         return Json{{"monitorId", monitor}, {"name", "cpu"}, {"warnBelow", nullptr},
                     {"errorBelow", nullptr}, {"warnAbove", 0.8}, {"errorAbove", 1.0}};
       }},
      {"listValueThresholds", [&] {
         EXPECT_EQ(finish(pulse->listValueThresholds({.monitorId = monitor})).size(), 1u);
         return Json{{"monitorId", monitor}};
       }},
      {"removeValueThreshold", [&] {
         finish(pulse->removeValueThreshold({.monitorId = monitor, .name = "cpu"}));
         return Json{{"monitorId", monitor}, {"name", "cpu"}};
       }},
      {"getExpiryReminder", [&] {
         // Nothing has set a reminder so far, so this reads the one the probe got on creation. It
         // has to run before setExpiryThresholds replaces the list with 30,7.
         auto r = finish(pulse->getExpiryReminder({.monitorId = probe}));
         EXPECT_TRUE(r && r->thresholdDays == "30,14,7,1");
         return Json{{"monitorId", probe}};
       }},
      {"setExpiryThresholds", [&] {
         EXPECT_EQ(finish(pulse->setExpiryThresholds({.monitorId = probe, .thresholdDays = "30,7"}))
                       .thresholdDays,
                   "30,7");
         return Json{{"monitorId", probe}, {"thresholdDays", "30,7"}};
       }},
      {"createRule", [&] {
         auto r = finish(pulse->createRule({.scopeFolderId = folder, .roomId = 5,
                                            .minSeverity = "error", .level2UserIds = "7,8"}));
         rule = *r.id;
         EXPECT_EQ(r.botMessengerUserId, testserver::PulseModel::kAlertBotUserId);
         return Json{{"scopeFolderId", folder},       {"scopeMonitorId", nullptr},
                     {"roomId", 5},                   {"minSeverity", "error"},
                     {"escalateAfterMinutes", nullptr}, {"level1UserIds", nullptr},
                     {"escalate2AfterMinutes", nullptr}, {"level2UserIds", "7,8"}};
       }},
      {"listRules", [&] {
         EXPECT_EQ(finish(pulse->listRules()).size(), 1u);
         return Json::object();
       }},
      {"deleteRule", [&] {
         finish(pulse->deleteRule({.id = rule}));
         return Json{{"id", rule}};
       }},
      {"listIncidents", [&] {
         // Opened in the model because no request in this sequence opens an incident. The id is
         // kept for the ackIncident step.
         incident = pm.openIncident(monitor, "error");
         auto list = finish(pulse->listIncidents({.monitorId = monitor, .limit = 20}));
         EXPECT_TRUE(list.size() == 1 && list[0].id == incident);
         return Json{{"monitorId", monitor}, {"limit", 20}};
       }},
      {"ackIncident", [&] {
         EXPECT_EQ(finish(pulse->ackIncident({.incidentId = incident})).ackedBy, me);
         return Json{{"incidentId", incident}};
       }},
      {"listMyAccess", [&] {
         auto access = finish(pulse->listMyAccess());
         EXPECT_EQ(access.size(), 4u);  // two folders, two monitors
         return Json::object();
       }},
      {"setMember", [&] {
         // The role is given on the parent folder only, so that listMembers on Sub has an
         // inherited member to report.
         finish(pulse->setMember({.folderId = folder, .messengerUserId = bob, .role = "viewer"}));
         return Json{{"folderId", folder}, {"monitorId", nullptr}, {"messengerUserId", bob},
                     {"role", "viewer"}};
       }},
      {"listMembers", [&] {
         auto members = finish(pulse->listMembers({.folderId = sub}));
         // The creator holds a role on Sub itself and bob gets his from the parent, so exactly one
         // of the two is marked inherited, with the parent named as its source.
         EXPECT_EQ(members.size(), 2u);
         for (const auto& m : members) {
           EXPECT_EQ(m.inherited, m.messengerUserId == bob) << m.messengerUserId;
           if (m.inherited) {
             EXPECT_EQ(m.inheritedFromFolderId, folder);
           }
         }
         return Json{{"folderId", sub}, {"monitorId", nullptr}};
       }},
      {"removeMember", [&] {
         // Names the folder the role was given on; on Sub bob was only an inherited member.
         finish(pulse->removeMember({.folderId = folder, .messengerUserId = bob}));
         return Json{{"folderId", folder}, {"monitorId", nullptr}, {"messengerUserId", bob}};
       }},
      {"removeProbeAllowlistEntry", [&] {
         finish(pulse->removeProbeAllowlistEntry({.id = entry}));
         return Json{{"id", entry}};
       }},
      {"deleteMonitor", [&] {
         finish(pulse->deleteMonitor({.id = monitor}));
         return Json{{"id", monitor}};
       }},
      {"deleteFolder", [&] {
         finish(pulse->deleteFolder({.id = sub}));
         return Json{{"id", sub}};
       }},
  };
  std::set<std::string> methods;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.method);
    // Must run before the lookup below, since it is what sends the request.
    const Json expected = step.run();
    const auto sent = server->http().requestsFor(u"pulse"_s, step.method);
    ASSERT_FALSE(sent.empty());
    Json body = sent.back().json();
    // The method name has to be the last member of the body. Once it is erased, what remains is
    // the argument object alone.
    ASSERT_EQ(body.back(), Json(step.method));
    body.erase("method");
    // Compared as text, so that a changed key order, a dropped null or an extra field fails the
    // test.
    EXPECT_EQ(body.dump(), expected.dump());
    methods.insert(step.method);
  }
  // One entry for each distinct method. A row that repeated another's method would bring the count
  // below 33.
  EXPECT_EQ(methods.size(), 33u);
  EXPECT_TRUE(server->http().requestsFor(u"pulse"_s, "updateProbeTarget").empty());
  for (const auto& r : server->http().requests()) {
    if (r.endpoint() == u"pulse"_s) {
      EXPECT_TRUE(r.header("authorization")) << r.rpcMethod();
    }
  }
}

// Two separate repeats are covered: one after a delay when the connection fails, and one after a
// session refresh when the server refuses the session. Both are hidden from the caller, who sees
// only the final answer.
TEST_F(PulseFacade, RetriesOnceAfterAFailedConnectionAndRepairsTheSessionOnce) {
  auto pulse = runtime->pulse();
  // The first attempt finds no server (status -1); the second comes 300 ms later. No other
  // call may be on its way, or its own repeat would be taken for this one's.
  ASSERT_TRUE(runUntil([&] { return callsAnswered(); }));
  server->refuseConnections();
  auto out = capture(pulse->listFolders());
  // The refusal seen (on a loaded machine long after the call): only the repeat's timer waits.
  ASSERT_TRUE(runUntil([&] { return callsAnswered() && sched.nextDelay() == 300ms; }));
  // The first failure is held back from the caller while the repeat is pending.
  ASSERT_FALSE(out->done);
  ASSERT_TRUE(server->acceptConnections());
  // Stops one millisecond short of the 300 ms delay, then gives real socket traffic time to
  // arrive, so that a repeat sent too early would be counted.
  sched.advance(299ms);
  pauseRealTime();
  EXPECT_EQ(sent("listFolders"), 0) << "not before 300 ms";
  ASSERT_TRUE(runUntil([&] { return sched.nextDelay() == 1ms; }));
  sched.advance(1ms);
  // The repeat may meet the event stream's own reconnect, which runs on the clock.
  ASSERT_TRUE(pump([&] { return out->done; })) << "sent " << sent("listFolders");
  EXPECT_FALSE(out->error);
  // The refused attempt never reached the server, so only the repeat is counted.
  EXPECT_EQ(sent("listFolders"), 1);

  // A refused session is repaired once and the call sent again.
  const auto refreshes = server->http().requestsFor(u"messenger"_s, "refresh").size();
  // Makes one listMonitors call fail as unauthenticated. The first request takes that failure, one
  // refresh follows and the second request succeeds: two sends and one more refresh than before.
  server->dispatcher().failNextFor(me, "pulse", "listMonitors",
                                  proto::MessengerNotAuthenticatedException(std::string("stale")));
  EXPECT_TRUE(finish(pulse->listMonitors()).empty());
  EXPECT_EQ(sent("listMonitors"), 2);
  EXPECT_EQ(server->http().requestsFor(u"messenger"_s, "refresh").size(), refreshes + 1);
}

// Each failure must arrive as its own exception type with its fields intact, so that a caller can
// tell a forbidden probe target from, say, the demotion of a last owner.
TEST_F(PulseFacade, FailuresPassThroughUnchanged) {
  auto pulse = runtime->pulse();
  // The server's own refusal records.
  auto refused = capture(pulse->addProbeAllowlistEntry({.address = "127.0.0.1", .port = 443}));
  ASSERT_TRUE(pump([&] { return refused->done; }));
  auto notAllowed = refused->errorAs<proto::ProbeTargetNotAllowedException>();
  ASSERT_TRUE(notAllowed);
  EXPECT_EQ(notAllowed->address, "127.0.0.1");
  EXPECT_EQ(notAllowed->reason, "loopback addresses are not probed");
  EXPECT_EQ(sent("addProbeAllowlistEntry"), 1) << "a typed refusal is not repeated";

  const auto folder = *finish(pulse->createFolder({.name = "Ops"})).id;
  // The creator is the folder's only owner, so taking the admin role would leave it without one.
  auto lastOwner = capture(pulse->setMember({.folderId = folder, .messengerUserId = me, .role = "admin"}));
  ASSERT_TRUE(pump([&] { return lastOwner->done; }));
  EXPECT_TRUE(lastOwner->errorAs<proto::LastOwnerCannotDemoteException>());

  // The address is not a loopback one; it is refused because the only attempt to add an allowlist
  // entry in this test failed, so nothing covers it.
  auto uncovered = capture(pulse->createTlsProbeMonitor(
      {.name = "x", .connectHost = "198.51.100.1", .port = 443, .serverName = "x",
       .periodSeconds = 60, .timeoutSeconds = 5, .validationMode = "publicPki"}));
  ASSERT_TRUE(pump([&] { return uncovered->done; }));
  EXPECT_TRUE(uncovered->errorAs<proto::ProbeTargetNotAllowedException>());
}

// What each role may do on a folder, as the server decides it.
TEST_F(PulseFacade, TheServerChecksRightsDownTheTree) {
  auto& pm = server->model().pulse();
  const auto bob = account("bob@example.test", "Bob");
  auto bobRuntime = signInRuntime("bob@example.test");
  auto admin = runtime->pulse();
  // Top holds Child, with a monitor in it, and Empty. The order of creation matters: the ids
  // expected further down are counted from Child's.
  const auto top = *finish(admin->createFolder({.name = "Top"})).id;
  const auto child = *finish(admin->createFolder({.name = "Child", .parentId = top})).id;
  finish(admin->createMonitor({.name = "m", .folderId = child, .periodSeconds = 60}));
  const auto empty = *finish(admin->createFolder({.name = "Empty", .parentId = top})).id;
  pm.grantAccess(bob);

  // Makes bob's runtime the current one for his calls. The fixture's own is put back at the end,
  // before bob's is disposed of and goes out of scope, so the static pointer is not left pointing
  // at a dead object.
  KivMessenger::setRuntimeForTesting(bobRuntime.get());
  auto pulse = bobRuntime->pulse();
  // Reduces a call to one number for the table: 200 for success, the status of an rpc failure, or
  // -2 for any other error. -2 stays apart from -1, the status of a failed connection.
  auto status = [&](auto task) -> int {
    auto out = capture(std::move(task));
    EXPECT_TRUE(pump([&] { return out->done; }));
    if (!out->error) return 200;
    auto e = out->template errorAs<rpc::RpcClientException>();
    return e ? e->statusCode() : -2;
  };
  struct Case {
    const char* role;  // bob's role on the top folder, inherited by the child
    int read, rename, createIn, deleteEmpty, deleteFull, atTop;
  };
  // Rights grow from row to row: a viewer reads, an admin also renames and creates, an owner also
  // deletes. Even an owner cannot delete a folder with contents or create one at the top level.
  // The owner row must be last, because it really deletes Empty.
  const Case cases[] = {
      {"viewer", 200, 403, 403, 403, 403, 403},
      {"admin", 200, 200, 200, 403, 403, 403},
      {"owner", 200, 200, 200, 200, 403, 403},
  };
  int made = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.role);
    // Given on Top while most calls below aim at Child or Empty, so the results show the role
    // reaching down the tree.
    pm.grantRole(bob, top, std::nullopt, c.role);
    EXPECT_EQ(status(pulse->listMembers({.folderId = child})), c.read);
    EXPECT_EQ(status(pulse->renameFolder({.id = child, .name = "C"})), c.rename);
    EXPECT_EQ(status(pulse->createFolder({.name = "n" + std::to_string(++made), .parentId = child})),
              c.createIn);
    const int deleted = status(pulse->deleteFolder({.id = empty}));
    EXPECT_EQ(deleted, c.deleteEmpty);
    EXPECT_EQ(status(pulse->deleteFolder({.id = top})), c.deleteFull) << "not empty";
    EXPECT_EQ(status(pulse->createFolder({.name = "root"})), c.atTop);
    // Empty is gone now, so a further row could not repeat the same delete.
    if (deleted == 200) break;
  }
  std::map<std::int64_t, bool> inherited;
  for (const auto& a : finish(pulse->listMyAccess())) inherited[a.targetId] = a.inherited;
  // Folders and monitors draw ids from one sequence. After Child come its monitor (+1) and Empty
  // (+2, deleted by now, so not listed). The viewer's attempt was refused and used no id, so n2
  // and n3, made as admin and as owner, are +3 and +4. Bob created those himself, hence not
  // inherited.
  EXPECT_EQ(inherited, (std::map<std::int64_t, bool>{
                           {top, false}, {child, true}, {child + 1, true}, {child + 3, false},
                           {child + 4, false}}))
      << "top, child, its monitor, and the two folders bob made there";

  // No monitoring access at all: a session failure the repair cannot cure.
  pm.grantAccess(bob, false);
  const auto refreshes = server->http().requestsFor(u"messenger"_s, "refresh").size();
  auto denied = capture(pulse->listFolders());
  ASSERT_TRUE(pump([&] { return denied->done; }));
  EXPECT_TRUE(denied->errorAs<proto::MessengerNotAuthenticatedException>());
  // Exactly one refresh: the refusal is repaired once, the repeated call is refused again, and
  // that second refusal goes to the caller instead of starting a loop.
  EXPECT_EQ(server->http().requestsFor(u"messenger"_s, "refresh").size(), refreshes + 1);
  auto stream = pulse->statusStream();
  auto first = capture(nextOf(&stream));
  ASSERT_TRUE(pump([&] { return first->done; }));
  EXPECT_TRUE(first->error) << "the stream is refused";
  KivMessenger::setRuntimeForTesting(runtime.get());
  finish(bobRuntime->dispose());
}

// One subscription is followed through two events and a normal end, then a second one through a
// failure. The two endings must stay distinct: the normal one gives an empty event, the failure
// gives an error.
TEST_F(PulseFacade, TheStatusStreamCarriesChangesAndEndsWhenTheServerEndsIt) {
  auto pulse = runtime->pulse();
  auto& pm = server->model().pulse();
  const auto monitor = *finish(pulse->createMonitor({.name = "m", .periodSeconds = 60})).monitor.id;
  auto stream = pulse->statusStream();
  auto opened = [&] {
    auto s = server->http().ws().lastStream("pulse", "statusStream");
    return s && s->isOpen();
  };
  // The stream opens before anything reads from it. The status change waits for this, so that it
  // happens while the subscription is in place.
  ASSERT_TRUE(pump(opened));
  const auto firstStream = server->http().ws().lastStream("pulse", "statusStream");
  EXPECT_EQ(firstStream->argsText(), "{}");
  pm.setStatus(monitor, "down", "no beat");
  auto event = capture(nextOf(&stream));
  ASSERT_TRUE(pump([&] { return event->done; }));
  // Two layers of optional: the outer one says the task returned, the inner one that it returned
  // an event and not the end of the stream. Both are checked before the fields are read.
  ASSERT_TRUE(event->value && *event->value);
  EXPECT_EQ((*event->value)->eventType, "monitor.changed");
  EXPECT_EQ((*event->value)->monitor->status, "down");
  EXPECT_EQ((*event->value)->monitor->statusText, "no beat");

  pm.setTenantAdmin(me, true);  // the roles changed
  auto changed = capture(nextOf(&stream));
  ASSERT_TRUE(pump([&] { return changed->done; }));
  ASSERT_TRUE(changed->value && *changed->value);
  EXPECT_EQ((*changed->value)->eventType, "access.changed");

  server->endPulseStreams(me);
  auto end = capture(nextOf(&stream));
  ASSERT_TRUE(pump([&] { return end->done; }));
  EXPECT_FALSE(end->error);
  EXPECT_FALSE(end->value && *end->value) << "ended, and not opened again by itself";
  // Leaves real time for a reconnect to reach the server; without it the count below could pass
  // before an unwanted second stream had arrived.
  pauseRealTime();
  int pulseStreams = 0;
  // Counts the monitoring streams the server has recorded, ended ones included, so 1 means that
  // only the original subscription was ever opened.
  for (const auto& s : server->http().ws().streams()) pulseStreams += s->endpoint() == "pulse";
  EXPECT_EQ(pulseStreams, 1);

  // A new subscription opens a new stream; the server failing it fails the subscriber.
  auto again = pulse->statusStream();
  ASSERT_TRUE(pump([&] {
    auto s = server->http().ws().lastStream("pulse", "statusStream");
    // The first stream is excluded explicitly, so that the wait can only be satisfied by the new
    // subscription's own stream.
    return s && s->isOpen() && s != firstStream;
  }));
  server->failPulseStreams(me);
  auto failed = capture(nextOf(&again));
  ASSERT_TRUE(pump([&] { return failed->done; }));
  EXPECT_TRUE(failed->error);
}

// A facade kept by the caller fails in two ways, depending on the runtime. After dispose there is
// no session manager to ask; after a new init there is one again, but the kept facade still
// belongs to the old, closed client.
TEST_F(PulseFacade, TheGetterFollowsInitAndDisposeAndAKeptFacadeSendsNothing) {
  auto kept = runtime->pulse();
  // Repeated calls to the getter hand out the same facade, as long as the runtime is not disposed
  // of.
  EXPECT_EQ(runtime->pulse(), kept);
  finish(runtime->dispose());
  EXPECT_EQ(stateError([&] { runtime->pulse(); }), kNoPulse);
  const auto before = pulseRequests();
  auto noManager = capture(kept->listFolders());
  ASSERT_TRUE(pump([&] { return noManager->done; }));
  EXPECT_EQ(stateErrorOf(*noManager), kNoManager);
  EXPECT_EQ(pulseRequests(), before);

  initRuntime();
  auto fresh = runtime->pulse();
  EXPECT_NE(fresh, kept);
  // Counted again after init, so that requests made by the new session's start are not blamed on
  // the kept facade.
  const auto afterInit = pulseRequests();
  auto closed = capture(kept->listFolders());
  ASSERT_TRUE(pump([&] { return closed->done; }));
  EXPECT_EQ(stateErrorOf(*closed), "Client is closed");
  auto stream = kept->statusStream();
  auto next = capture(nextOf(&stream));
  ASSERT_TRUE(pump([&] { return next->done; }));
  // The closed client shows up as an error on the first read, not as a quiet end of the stream.
  EXPECT_TRUE(next->error);
  pauseRealTime();
  EXPECT_EQ(pulseRequests(), afterInit) << "the kept facade sent nothing";
  // No monitoring stream was opened at any point in this test, neither by the kept facade nor by
  // the fresh one.
  EXPECT_EQ(server->http().ws().lastStream("pulse", "statusStream"), nullptr);
  EXPECT_TRUE(finish(fresh->listFolders()).empty());
}

// Works without the fixture or a server: both halves must fail before any network traffic, so the
// base URL only has to be well formed.
TEST(PulseFacadeShape, WithRpcsRefusesAMissingOperation) {
  auto client = std::make_shared<rpc::Client>(rpc::ClientOptions{.baseUrl = u"http://127.0.0.1:9/"_s});
  // Copied by value, so clearing an operation below changes this copy and not the facade that
  // attach returned.
  KivMessengerPulse ops = *KivMessengerPulse::attach(client);
  EXPECT_NO_THROW(KivMessengerPulse::withRpcs(ops));
  ops.ackIncident = nullptr;
  try {
    KivMessengerPulse::withRpcs(ops);
    ADD_FAILURE() << "accepted";
  } catch (const std::invalid_argument& e) {
    // The message has to name the operation that is missing, so that an incomplete set can be put
    // right from the error alone.
    EXPECT_NE(std::string(e.what()).find("ackIncident"), std::string::npos) << e.what();
  }
  // Without a runtime session a request fails before anything is sent.
  MessengerRuntime idle(serverRuntimeOptions(u"http://127.0.0.1:9/"_s, std::nullopt));
  KivMessenger::setRuntimeForTesting(&idle);
  auto out = capture(KivMessengerPulse::attach(client)->listMonitors());
  EXPECT_TRUE(runUntil([&] { return out->done; }));
  EXPECT_EQ(stateErrorOf(*out), kNoManager);
  // The runtime is a local of this test; the static pointer is cleared before it goes out of
  // scope, or later tests would find a dangling one.
  KivMessenger::setRuntimeForTesting(nullptr);
  client->close();
}

}  // namespace
}  // namespace kiv::messenger::testing
