// The platform administration facade over a runtime against the loopback test server, on
// virtual time: the wire form of all 21 operations, the fallbacks without a session and on
// failures, what passes through; the server's rights, keys, secrets and team limits.
#include <gtest/gtest.h>

#include "async/errors.h"
#include "async/testing.h"
#include "client/rpc_errors.h"
#include "platform_admin/kiv_messenger_platform_admin.h"
#include "platform_admin_test_support.h"
#include "testserver/support_model.h"

namespace kiv::messenger::testing {
namespace {

using namespace Qt::StringLiterals;
using async::testing::capture;
using proto::Json;
using testserver::Reply;

// The no-session test compares the whole message with what(), so the wording counts down to the
// spaces. The literals are joined without a separator, which is why the second one ends in a
// blank.
const std::string kNoManager =
    "MessengerSessionManager отсутствует. KivMessenger.init() ещё не вызван или dispose() уже "
    "отработал.";

// Adds two helpers to the shared fixture, which brings the runtime, the loopback server, the
// signed-in user and finish(). finish() runs a task to its end and rethrows its error, so the
// tests can wrap it in EXPECT_THROW.
class PlatformAdminFacade : public PlatformAdminServerFixture {
 protected:
  // The seven reads with a fallback give false or an empty list.
  void expectFallbacks(KivMessengerPlatformAdmin& admin) {
    // A read that passed its error on would throw out of finish() here, so these lines check both
    // that nothing is thrown and that the fallback value comes back.
    EXPECT_FALSE(finish(admin.isPlatformAdmin()));
    EXPECT_TRUE(finish(admin.listTenants()).empty());
    EXPECT_TRUE(finish(admin.listDeliveryHealth()).empty());
    EXPECT_TRUE(finish(admin.listProducts("kiv")).empty());
    EXPECT_TRUE(finish(admin.listTeams("kiv")).empty());
    // The team id 1 needs no team behind it, because the callers of this helper have already made
    // the call fail or cut the session.
    EXPECT_TRUE(finish(admin.listTeamMembers("kiv", 1)).empty());
    EXPECT_TRUE(finish(admin.listTenantSupport("kiv")).empty());
  }

  // Gives the newest request of one operation without its "method" entry, which leaves just the
  // arguments. With no such request it returns a null value, so a comparison of dumps fails
  // instead of reading past the end.
  Json lastBody(const char* method) {
    const auto sent = server->http().requestsFor(u"connectTenantAdmin"_s, method);
    if (sent.empty()) return Json();
    Json body = sent.back().json();
    body.erase("method");
    return body;
  }
};

// Every operation in a sequence whose later steps use what earlier ones made: its argument
// object exactly (key order, the nulls the facade always sends, the 50 and the seconds) and
// the decoded answer.
TEST_F(PlatformAdminFacade, EveryOperationGoesOutInWireOrderAndComesBackDecoded) {
  auto admin = runtime->platformAdmin();
  auto& model = server->model().platformAdmin();
  const auto bob = account("bob@example.test", "Bob");
  // No operation of the facade creates a health row, so one is put straight into the server's
  // model for the last step to find.
  proto::ProductDeliveryHealth health;
  health.productExternalKey = "shop";
  health.verdict = "ok";
  model.addDeliveryHealth(health);
  // Filled in by the createTeam and enableAndGenerate steps and read by later ones. The lambdas
  // capture them by reference, so each sees the value at the time it runs.
  std::int64_t team = 0;
  std::string secret;
  // A step makes its call, checks the decoded answer and returns the argument object it expects on
  // the wire, with the keys in the order they must be sent.
  struct Step {
    const char* method;
    std::function<Json()> run;
  };
  // The order matters: products, teams and secrets exist only after the step that makes them, and
  // the deletions come after the steps that list them.
  const Step steps[] = {
      {"isPlatformAdmin", [&] {
         EXPECT_TRUE(finish(admin->isPlatformAdmin()));
         return Json::object();
       }},
      {"createTenant", [&] {
         const auto t = finish(admin->createTenant("acme", "Acme"));
         EXPECT_EQ(t.tenantExternalKey, "acme");
         EXPECT_FALSE(t.enabled);
         return Json{{"externalKey", "acme"}, {"name", "Acme"}};
       }},
      {"listTenants", [&] {
         // The new "acme" and the one tenant the server had from the start.
         EXPECT_EQ(finish(admin->listTenants()).size(), 2u);
         return Json::object();
       }},
      {"createProduct", [&] {
         finish(admin->createProduct("acme", "shop", "Shop"));
         return Json{{"tenantExternalKey", "acme"}, {"externalKey", "shop"}, {"displayName", "Shop"}};
       }},
      {"provisionSupportTeam", [&] {
         finish(admin->provisionSupportTeam("acme", "shop"));
         return Json{{"tenantExternalKey", "acme"}, {"productExternalKey", "shop"}, {"ownerEmail", nullptr},
                     {"ownerMessengerUserId", nullptr}};
       }},
      {"listProducts", [&] {
         const auto list = finish(admin->listProducts("acme"));
         EXPECT_EQ(list.size(), 1u);
         EXPECT_TRUE(list.at(0).hasSupportTeam);
         // No owner was named when the team was provisioned, so its one member is the caller.
         EXPECT_EQ(list.at(0).supportTeamSize, 1);
         return Json{{"tenantExternalKey", "acme"}};
       }},
      {"deleteProduct", [&] {
         finish(admin->deleteProduct("acme", "shop"));
         // This sends a second listProducts. It does not disturb the check of that operation,
         // whose own step has already run and which looks at the first request sent.
         EXPECT_TRUE(finish(admin->listProducts("acme")).empty());
         return Json{{"tenantExternalKey", "acme"}, {"productExternalKey", "shop"}};
       }},
      {"createTeam", [&] {
         const auto t = finish(admin->createTeam("acme", "Ops"));
         team = t.id;
         EXPECT_EQ(t.memberCount, 0);
         return Json{{"tenantExternalKey", "acme"}, {"name", "Ops"}, {"description", nullptr}};
       }},
      {"listTeams", [&] {
         EXPECT_EQ(finish(admin->listTeams("acme")).size(), 1u);
         return Json{{"tenantExternalKey", "acme"}};
       }},
      {"addTeamMember", [&] {
         finish(admin->addTeamMember("acme", team, bob));
         return Json{{"tenantExternalKey", "acme"}, {"teamId", team}, {"messengerUserId", bob}};
       }},
      {"listTeamMembers", [&] {
         const auto members = finish(admin->listTeamMembers("acme", team));
         EXPECT_EQ(members.size(), 1u);
         EXPECT_EQ(members.at(0).displayName, "Bob");
         return Json{{"tenantExternalKey", "acme"}, {"teamId", team}};
       }},
      {"removeTeamMember", [&] {
         finish(admin->removeTeamMember("acme", team, bob));
         return Json{{"tenantExternalKey", "acme"}, {"teamId", team}, {"messengerUserId", bob}};
       }},
      {"deleteTeam", [&] {
         finish(admin->deleteTeam("acme", team));
         return Json{{"tenantExternalKey", "acme"}, {"teamId", team}};
       }},
      {"addTenantSupportMember", [&] {
         finish(admin->addTenantSupportMember("acme", bob));
         return Json{{"tenantExternalKey", "acme"}, {"messengerUserId", bob}, {"tier", nullptr}};
       }},
      {"listTenantSupport", [&] {
         const auto people = finish(admin->listTenantSupport("acme"));
         EXPECT_EQ(people.size(), 1u);
         return Json{{"tenantExternalKey", "acme"}};
       }},
      {"removeTenantSupportMember", [&] {
         finish(admin->removeTenantSupportMember("acme", bob));
         EXPECT_TRUE(finish(admin->listTenantSupport("acme")).empty());
         return Json{{"tenantExternalKey", "acme"}, {"messengerUserId", bob}};
       }},
      {"enableAndGenerate", [&] {
         secret = finish(admin->enableAndGenerate("acme"));
         EXPECT_TRUE(model.secretValid("acme", secret));
         return Json{{"tenantExternalKey", "acme"}};
       }},
      {"rotateSecret", [&] {
         const auto fresh = finish(admin->rotateSecret("acme", 0));
         EXPECT_TRUE(model.secretValid("acme", fresh));
         EXPECT_FALSE(model.secretValid("acme", secret));  // no grace
         secret = fresh;
         return Json{{"tenantExternalKey", "acme"}, {"graceSeconds", 0}};
       }},
      {"disable", [&] {
         finish(admin->disable("acme"));
         EXPECT_FALSE(model.secretValid("acme", secret));
         return Json{{"tenantExternalKey", "acme"}};
       }},
      {"listAuditEvents", [&] {
         const auto events = finish(admin->listAuditEvents("acme"));
         // Enabling, rotating and disabling account for the three events; creating the tenant, its
         // products and its teams adds none. The newest comes first, so index 0 is the disable
         // step just before.
         EXPECT_EQ(events.size(), 3u);
         EXPECT_EQ(events.at(0).action, "disabled");
         EXPECT_EQ(events.at(0).actorEmail, "ann@example.test");
         // The call names no limit, so the 50 is what the facade fills in.
         return Json{{"tenantExternalKey", "acme"}, {"limit", 50}};
       }},
      {"listDeliveryHealth", [&] {
         const auto list = finish(admin->listDeliveryHealth());
         EXPECT_EQ(list.size(), 1u);
         return Json::object();
       }},
  };
  std::set<std::string> operations;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.method);
    const Json expected = step.run();
    // Some steps call a listing again to check their result, so a method may have several
    // requests. The first is the one sent by the method's own step.
    const auto sent = server->http().requestsFor(u"connectTenantAdmin"_s, step.method);
    ASSERT_FALSE(sent.empty());
    Json body = sent.front().json();
    // The method name has to be the last entry of the body. That is checked before it is erased,
    // since only the arguments are left afterwards.
    ASSERT_EQ(body.back(), Json(step.method));
    body.erase("method");
    // Comparing the dumped text makes the order of the keys count, and a null that was left out
    // shows as a difference.
    EXPECT_EQ(body.dump(), expected.dump());
    operations.insert(step.method);
  }
  // The set drops repeats, so a step listed twice in place of another would give 20 here.
  EXPECT_EQ(operations.size(), 21u);

  // The grace's far end: 1440 minutes go out as 86400 seconds and keep the old secret alive.
  const auto first = finish(admin->enableAndGenerate("acme"));
  const auto second = finish(admin->rotateSecret("acme", 1440));
  // rotateSecret already went out once with a grace of 0, so this check needs the newest request
  // and not the first.
  EXPECT_EQ(lastBody("rotateSecret").dump(), (Json{{"tenantExternalKey", "acme"}, {"graceSeconds", 86400}}).dump());
  EXPECT_TRUE(model.secretValid("acme", first));
  EXPECT_TRUE(model.secretValid("acme", second));
  const auto tenants = finish(admin->listTenants());
  ASSERT_EQ(tenants.size(), 2u);
  // Index 1 is "acme", listed after the tenant that was there first. The rotation with a grace has
  // given it an end time for the old secret.
  ASSERT_TRUE(tenants.at(1).graceActiveUntil.has_value());
}

// Without a session manager the reads give their fallbacks and the rest the state error; none
// sends anything.
TEST_F(PlatformAdminFacade, WithoutASessionTheReadsFallBackAndNothingIsSent) {
  // Taken before dispose(), because asking the runtime for the facade afterwards throws. The test
  // needs a facade that has outlived its session.
  auto admin = runtime->platformAdmin();
  finish(runtime->dispose());
  EXPECT_EQ(stateError([&] { (void)runtime->platformAdmin(); }),
            "KivMessengerPlatformAdmin отсутствует. KivMessenger.init() не вызван или dispose() уже отработал.");
  const auto before = adminRequests();
  expectFallbacks(*admin);
  // Runs a task that must fail and checks the message. capture() keeps the error with the result,
  // so the wait can end normally before it is rethrown. An exception of another type escapes the
  // catch and fails the test.
  const auto expectStateError = [&](auto task) {
    auto out = capture(std::move(task));
    ASSERT_TRUE(pump([&] { return out->done; }));
    ASSERT_TRUE(out->error);
    try {
      std::rethrow_exception(out->error);
    } catch (const async::StateError& e) {
      EXPECT_EQ(e.what(), kNoManager);
    }
  };
  expectStateError(admin->enableAndGenerate("kiv"));
  expectStateError(admin->rotateSecret("kiv", 5));
  expectStateError(admin->listAuditEvents("kiv"));
  expectStateError(admin->createTenant("x1", "X"));
  // The clock of the test is virtual but the server sits on a real socket, so a request sent by
  // mistake needs real time to arrive before the count is compared.
  pauseRealTime();
  EXPECT_EQ(adminRequests(), before);
}

// Refusals, typed failures and broken replies give false or empty lists; the audit log and the
// changes pass theirs on, a product in use with all six counts.
TEST_F(PlatformAdminFacade, FailuresGiveTheFallbacksOrReachTheCaller) {
  auto admin = runtime->platformAdmin();
  auto& d = server->dispatcher();
  // Three ways to fail: an error the client decodes into a type, a bare 500, and a 200 whose body
  // does not parse.
  const std::vector<Reply> faults = {
      Reply::typedError("TenantNotFoundException", Json{{"tenantExternalKey", "kiv"}}, 400),
      Reply::empty(500),
      Reply::raw(200, "{not json"),
  };
  // Each round arms one failure for each of the seven reads, and expectFallbacks calls each of
  // them once, so no failure is left over for the next round.
  for (const auto& fault : faults) {
    for (const char* m : {"isPlatformAdmin", "listTenants", "listDeliveryHealth", "listProducts", "listTeams",
                          "listTeamMembers", "listTenantSupport"})
      d.failNext("connectTenantAdmin", m, fault);
    expectFallbacks(*admin);
  }
  d.failNext("connectTenantAdmin", "listAuditEvents",
             Reply::typedError("TenantNotFoundException", Json{{"tenantExternalKey", "kiv"}}, 400));
  // Unlike the seven reads, the audit log lets the typed error through, so a caller can tell a
  // failure from an empty log.
  EXPECT_THROW(finish(admin->listAuditEvents("kiv")), proto::TenantNotFoundException);

  server->model().support().addProduct("kiv", "busy", "Busy");
  // identities and webhooks are not named and stay 0. The checks below expect those zeros too, so
  // a count that landed in the wrong field would show.
  server->model().platformAdmin().setProductUse("kiv", "busy", {.rooms = 2, .tickets = 0, .bots = 1, .devices = 5});
  try {
    finish(admin->deleteProduct("kiv", "busy"));
    ADD_FAILURE() << "deleted a product in use";
  } catch (const proto::ProductInUseException& e) {
    EXPECT_EQ(e.rooms, 2);
    EXPECT_EQ(e.tickets, 0);
    EXPECT_EQ(e.bots, 1);
    EXPECT_EQ(e.identities, 0);
    EXPECT_EQ(e.devices, 5);
    EXPECT_EQ(e.webhooks, 0);
  }

  // A user who is no platform administrator: false, empty, and 403 for the rest.
  server->model().platformAdmin().setPlatformAdmin(me, false);
  EXPECT_FALSE(finish(admin->isPlatformAdmin()));
  EXPECT_TRUE(finish(admin->listTenants()).empty());
  // The same lack of rights that gave an empty tenant list above reaches the caller here as an
  // exception.
  EXPECT_THROW(finish(admin->listAuditEvents("kiv")), rpc::RpcForbiddenException);
  EXPECT_THROW(finish(admin->enableAndGenerate("kiv")), rpc::RpcForbiddenException);
}

// The server's keys, owners and team limits, as the screens tell them apart.
TEST_F(PlatformAdminFacade, TheServerRefusesBadKeysTakenNamesAndFullTeams) {
  auto admin = runtime->platformAdmin();
  auto& model = server->model().platformAdmin();
  // "x" is too short, "has space" holds a blank, "Upper" has a capital, and "A" breaks two rules
  // at once.
  for (const char* bad : {"A", "x", "has space", "Upper"})
    EXPECT_THROW(finish(admin->createTenant(bad, "Name")), proto::InvalidExternalKeyException) << bad;
  EXPECT_THROW(finish(admin->createTenant("kiv", "Again")), proto::TenantAlreadyExistsException);
  finish(admin->createProduct("kiv", "shop", "Shop"));
  EXPECT_THROW(finish(admin->createProduct("kiv", "shop", "Shop")), proto::ProductAlreadyExistsException);
  EXPECT_THROW(finish(admin->createProduct("kiv", "S", "Shop")), proto::InvalidExternalKeyException);

  // An owner named by an e-mail nobody has; a given owner; the caller otherwise.
  auto provision = admin->slots().provisionSupportTeam;
  try {
    finish(provision({"kiv", "shop", std::string("ghost@example.test"), std::nullopt}));
    ADD_FAILURE() << "provisioned for nobody";
  } catch (const proto::OperatorEmailNotResolvedException& e) {
    EXPECT_EQ(e.email, "ghost@example.test");
  }
  const auto bob = account("bob@example.test", "Bob");
  finish(admin->provisionSupportTeam("kiv", "shop", bob));
  // The team is read as Bob. That he is its owner shows the given id was used and not the
  // administrator who made the call.
  const auto team = server->model().support().getTeam(bob, "shop", std::string("kiv"));
  EXPECT_TRUE(team.viewerIsOwner);

  const auto ops = finish(admin->createTeam("kiv", "Ops", "On call"));
  try {
    finish(admin->createTeam("kiv", "Ops"));
    ADD_FAILURE() << "a second team of the same name";
  } catch (const rpc::RpcClientException& e) {
    // The 409 alone does not say what clashed; the name of the conflict is found only in the
    // message text.
    EXPECT_EQ(e.statusCode(), 409);
    EXPECT_NE(std::string(e.what()).find("TeamNameTaken"), std::string::npos) << e.what();
  }
  // With a limit of 1, Bob fills the team and the second member is refused.
  model.setTeamMemberLimit(1);
  finish(admin->addTeamMember("kiv", ops.id, bob));
  try {
    finish(admin->addTeamMember("kiv", ops.id, me));
    ADD_FAILURE() << "a member past the limit";
  } catch (const rpc::RpcClientException& e) {
    EXPECT_NE(std::string(e.what()).find("TeamFull"), std::string::npos) << e.what();
  }
}

// withRpcs runs what it is given and names a missing slot.
TEST(PlatformAdminSlots, WithRpcsNamesTheMissingSlot) {
  // All slots are empty here, and the message names isPlatformAdmin, the first one looked at.
  KivMessengerPlatformAdmin::Slots slots;
  try {
    (void)KivMessengerPlatformAdmin::withRpcs(slots);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "KivMessengerPlatformAdmin.withRpcs: isPlatformAdmin is missing");
  }
}

}  // namespace
}  // namespace kiv::messenger::testing
