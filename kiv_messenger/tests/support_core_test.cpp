// The support adapters on the wire, the support-team controller, the support-team menu and the
// list controllers, on virtual time against fakes and the test server.
#include <gtest/gtest.h>

#include "async/testing.h"
#include "signed_in_runtime_fixture.h"
#include "support/support_lists.h"
#include "support/support_team_controller.h"
#include "support/support_team_menu.h"
#include "support_test_support.h"
#include "testserver/support_model.h"

namespace kiv::messenger {
namespace {

using testing::FakeObjectRoomsRpc;
using testing::FakeSupportTeamRpc;
using testing::Scripted;
using testing::teamMember;
using testing::teamView;
using Role = proto::SupportTeamRole;

// The length comes from the compiler, so no terminator is searched for. Decoding as UTF-8 yields a
// real QString, which both the rpc arguments and the comparisons with controller and menu results
// need.
QString operator""_q(const char* text, std::size_t size) {
  return QString::fromUtf8(text, static_cast<qsizetype>(size));
}

// capture starts the task and keeps its outcome, runUntil pumps the loop until it is done, and the
// value is then handed back; for a void task the constexpr branch drops out. Use it for tasks that
// can finish by themselves. A test that holds a gate has to call capture directly, because here
// the wait would come before the gate could be completed.
template <class T>
auto run(QCoro::Task<T> task) {
  auto out = async::testing::capture(std::move(task));
  EXPECT_TRUE(async::testing::runUntil([&] { return out->done; }));
  if constexpr (!std::is_void_v<T>) return *out->value;
}

// ---- the adapter on the wire

class SupportWireTest : public testing::SignedInRuntimeFixture {
 protected:
  // The signed-in user is the sole owner and Bob a plain member, both on tier 1. That split
  // matters twice: Bob can be changed and removed without touching the user's own rights, and the
  // user's attempt to leave is refused until Bob is made an owner too.
  void grantRights(testserver::UserId user) override {
    auto& support = server->model().support();
    support.addProduct("kiv", "acme", "Acme");
    bob = server->model().createAccount("bob@example.test", "password-bob", "bob", "Bob", true).userId;
    support.seedTeam("kiv", "acme", {{user, Role::owner, 1}, {bob, Role::member, 1}});
  }
  // Stays 0 until grantRights creates the account; the tests read it as the id of the member they
  // act on.
  testserver::UserId bob = 0;
};

// Each row is one client call run against the live test server, and the check reads the JSON body
// the server recorded. The table runs once without a tenant key and once with "kiv".
TEST_F(SupportWireTest, EveryCallSendsTheTenantKeyOrNullExceptTheTwoFixedOnes) {
  struct Row {
    const char* method;
    // Takes the rpc as an argument so that the same row can run over the adapter without a tenant
    // and over the one with it.
    std::function<QCoro::Task<proto::SupportTeamView>(ClientSupportTeamRpc&)> call;
    // What tenantExternalKey carries with the key "kiv": "kiv", null, or absent.
    const char* withKey;
  };
  // A local copy, so the row lambdas capture a plain number instead of the fixture.
  const std::int64_t b = bob;
  // The order of the rows matters, since they all change one team: Bob is promoted, demoted,
  // removed and then added back. That leaves him on the team for the second pass and for the
  // promotion after the loop.
  const std::vector<Row> rows = {
      {"getSupportTeam", [](ClientSupportTeamRpc& r) { return r.getSupportTeam("acme"_q); }, "kiv"},
      {"setSupportTeamTimeout", [](ClientSupportTeamRpc& r) { return r.setTimeout(30, "acme"_q); }, "kiv"},
      {"setSupportTeamMemberTier", [b](ClientSupportTeamRpc& r) { return r.setMemberTier("acme"_q, b, 2); }, "kiv"},
      {"setSupportTeamMemberRole", [b](ClientSupportTeamRpc& r) { return r.setMemberRole("acme"_q, Role::owner, b); },
       "kiv"},
      {"setSupportTeamMemberRole", [b](ClientSupportTeamRpc& r) { return r.setMemberRole("acme"_q, Role::member, b); },
       "kiv"},
      {"removeSupportTeamMember", [b](ClientSupportTeamRpc& r) { return r.removeMember("acme"_q, b); }, "kiv"},
      {"addSupportTeamMember", [](ClientSupportTeamRpc& r) { return r.addMember("bob@example.test"_q, "acme"_q); }, "kiv"},
      {"addSupportTeamMemberById", [b](ClientSupportTeamRpc& r) { return r.addMemberById(b, "acme"_q); }, "null"},
  };
  // The pass without a tenant works because just one tenant has a product "acme" here; with a
  // second one the server would refuse the key as ambiguous, as the next test shows.
  for (const bool withTenant : {false, true}) {
    ClientSupportTeamRpc rpc(runtime->sharedClient(),
                             withTenant ? std::optional<QString>(QStringLiteral("kiv")) : std::nullopt);
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(row.method) + (withTenant ? " with a tenant" : " without"));
      // The requests are counted before and after because a method recurs:
      // setSupportTeamMemberRole stands in two rows, and every row runs in both passes. Comparing
      // with before + 1 shows that this call sent exactly one request.
      const auto before = server->http().requestsFor(QStringLiteral("messenger"), row.method).size();
      finish(row.call(rpc));
      const auto requests = server->http().requestsFor(QStringLiteral("messenger"), row.method);
      ASSERT_EQ(requests.size(), before + 1);
      const proto::Json body = requests.back().json();
      EXPECT_EQ(body.at("productExternalKey"), "acme");
      // at() throws when the key is absent, so reaching the checks below already proves that the
      // field was sent, even where its value is null.
      const proto::Json& tenant = body.at("tenantExternalKey");
      // Two conditions must hold for "kiv" to be expected: the adapter has a tenant and the row
      // passes it on. addSupportTeamMemberById has "null" in its row, so it expects null in both
      // passes.
      if (withTenant && std::string(row.withKey) == "kiv") {
        EXPECT_EQ(tenant, "kiv");
      } else {
        EXPECT_TRUE(tenant.is_null());
      }
      // rfind with position 0 is a prefix test. "addSupportTeamMember" matches, while
      // "setSupportTeamMemberTier" does not, although its body has a tier as well, 2 in this
      // table. The add calls are given no tier, so the 1 comes from the adapter.
      if (body.contains("tier") && std::string(row.method).rfind("add", 0) == 0) {
        EXPECT_EQ(body.at("tier"), 1);
      }
    }
  }
  // createSupportTeam carries no tenant key at all, and leaving is keyed like the rest.
  server->model().support().addProduct("kiv", "orbit", "Orbit");
  ClientSupportTeamRpc keyed(runtime->sharedClient(), QStringLiteral("kiv"));
  finish(keyed.createTeam("orbit"_q));
  EXPECT_FALSE(server->http().requestsFor(QStringLiteral("messenger"), "createSupportTeam").back().json().contains("tenantExternalKey"));
  // The user is the sole owner at this point and would be refused when leaving, so Bob becomes a
  // second owner first.
  finish(keyed.setMemberRole("acme"_q, Role::owner, bob));
  finish(keyed.leaveTeam("acme"_q));
  EXPECT_EQ(server->http().requestsFor(QStringLiteral("messenger"), "leaveSupportTeam").back().json().at("tenantExternalKey"), "kiv");
}

TEST_F(SupportWireTest, TheServersRefusalsArriveTyped) {
  auto& support = server->model().support();
  // The same external key now exists under two tenants. The adapter without a tenant can no longer
  // name one product, while the one keyed "kiv" still reaches the seeded team with its 2 members.
  support.addProduct("partner", "acme", "Acme (partner)");
  ClientSupportTeamRpc plain(runtime->sharedClient());
  ClientSupportTeamRpc keyed(runtime->sharedClient(), QStringLiteral("kiv"));
  EXPECT_THROW(finish(plain.getSupportTeam("acme"_q)), proto::AmbiguousProductKeyException);
  EXPECT_EQ(finish(keyed.getSupportTeam("acme"_q)).members.size(), 2u);
  EXPECT_THROW(finish(keyed.addMember("nobody@example.test"_q, "acme"_q)), proto::PeerUnavailableException);
  // Bob is still on the team, but he is no owner. What blocks leaving is the lack of another
  // owner, not the lack of another member.
  EXPECT_THROW(finish(keyed.leaveTeam("acme"_q)), proto::LastOwnerCannotDemoteException);
  // "orbit" exists under one tenant and has no team yet, so the key resolves and the refusal is
  // about membership instead of ambiguity.
  support.addProduct("kiv", "orbit", "Orbit");
  EXPECT_THROW(finish(plain.getSupportTeam("orbit"_q)), proto::NotSupportTeamMemberException);
  // A member who is not an owner may look and leave, not change.
  support.seedTeam("kiv", "orbit", {{bob, Role::owner, 1}, {me, Role::member, 1}});
  EXPECT_FALSE(finish(plain.getSupportTeam("orbit"_q)).viewerIsOwner);
  EXPECT_THROW(finish(plain.setTimeout(5, "orbit"_q)), proto::NotSupportTeamOwnerException);
  finish(plain.leaveTeam("orbit"_q));
  // The second read shows that leaving took effect on the server: the same call succeeded for this
  // user a few steps earlier.
  EXPECT_THROW(finish(plain.getSupportTeam("orbit"_q)), proto::NotSupportTeamMemberException);
}

// The provider hands out a null session manager. The call must end with an error instead of
// hanging, and the request count of 0 shows that it stopped before the wire. capture is used
// because the error itself is inspected.
TEST_F(SupportWireTest, WithoutASessionManagerNothingIsSent) {
  ClientMyTicketsRpc tickets(runtime->sharedClient(), [] { return std::shared_ptr<MessengerSessionManager>(); });
  auto out = async::testing::capture(tickets.listMyTickets());
  ASSERT_TRUE(pump([&] { return out->done; }));
  EXPECT_TRUE(out->error);
  EXPECT_EQ(sent("messenger", "listMyTickets"), 0);
}

// ---- the controller

SupportTeamController* controllerOver(std::shared_ptr<FakeSupportTeamRpc> rpc) {
  // The caller owns the result. The tests put it into a unique_ptr at once, which also lets them
  // connect to its signal through get().
  return new SupportTeamController("acme"_q, std::move(rpc));
}

// The first init fails and the second still sends nothing, so init counts as used up by its start,
// not by its success. Trying again is the job of load.
TEST(SupportTeamControllerTest, InitLoadsOnceAndAFailedLoadTellsNotMemberApart) {
  auto rpc = std::make_shared<FakeSupportTeamRpc>();
  rpc->fail(proto::NotSupportTeamMemberException());
  std::unique_ptr<SupportTeamController> c(controllerOver(rpc));
  run(c->init());
  run(c->init());
  EXPECT_EQ(rpc->calls.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<SupportTeamUnavailable>(c->state()));
  EXPECT_TRUE(std::get<SupportTeamUnavailable>(c->state()).notMember);
  // Retry: the unavailable view stays until the answer, which is any other failure now.
  async::Completion<> gate;
  // A scripted answer is a function plus an optional gate: the fake holds the answer back until
  // the gate completes. Copies of a Completion share their state, so completing the local one
  // releases the copy stored in the script.
  rpc->teams.push_back({[]() -> proto::SupportTeamView { throw std::runtime_error("down"); }, gate});
  auto retry = async::testing::capture(c->load());
  // The condition is false throughout, so settle uses up its whole span. This gives the load time
  // to reach the gate and would let a wrong switch back to the loading view show.
  async::testing::settle([] { return false; }, std::chrono::milliseconds(20));
  EXPECT_TRUE(std::holds_alternative<SupportTeamUnavailable>(c->state()));
  gate.complete();
  ASSERT_TRUE(async::testing::runUntil([&] { return retry->done; }));
  EXPECT_FALSE(std::get<SupportTeamUnavailable>(c->state()).notMember);
  // A failed load is told through the state alone; lastError is kept for changes such as adding a
  // member or leaving.
  EXPECT_FALSE(c->lastError());
}

TEST(SupportTeamControllerTest, ChangesOutsideTheReadyStateOrWithABlankAddressSendNothing) {
  auto rpc = std::make_shared<FakeSupportTeamRpc>();
  std::unique_ptr<SupportTeamController> c(controllerOver(rpc));
  EXPECT_FALSE(run(c->setTimeout(5)));                      // loading
  EXPECT_EQ(run(c->leave()), SupportTeamLeaveResult::failed);
  rpc->fail(std::runtime_error("down"));
  run(c->init());
  EXPECT_FALSE(run(c->addMemberById(4)));                   // unavailable
  // Drops the record of the failed init, so that the comparison at the end sees just the load that
  // succeeded and would show any call made by the blank address.
  rpc->calls.clear();
  rpc->answer(teamView(60, true));
  run(c->load());
  // Connected after the load, so its own signals are not counted. The 0 below then means that the
  // blank address did not even raise and drop the busy flag.
  int published = 0;
  QObject::connect(c.get(), &SupportTeamController::changed, [&] { ++published; });
  EXPECT_FALSE(run(c->addMember("   \t "_q)));
  EXPECT_EQ(published, 0);
  EXPECT_EQ(rpc->calls, std::vector<std::string>{"getSupportTeam acme"});
}

TEST(SupportTeamControllerTest, AChangeIsBusyUntilTheAnswerAndAFailureKeepsTheTeam) {
  auto rpc = std::make_shared<FakeSupportTeamRpc>();
  rpc->answer(teamView(60, true));
  std::unique_ptr<SupportTeamController> c(controllerOver(rpc));
  run(c->init());
  async::Completion<> gate;
  // The answer lists one member. A count of 1 afterwards shows that the controller takes the team
  // from the answer to the change, with no second read.
  const auto updated = teamView(60, true, {teamMember(5, Role::member, 1)});
  rpc->teams.push_back({[updated] { return updated; }, gate});
  auto adding = async::testing::capture(c->addMember("  bob@example.test "_q));
  // During a change the state stays ready with the team still in it and just the busy flag raised,
  // so a page can go on showing the members while it waits.
  ASSERT_TRUE(async::testing::runUntil([&] { return c->ready() && c->ready()->busy; }));
  gate.complete();
  ASSERT_TRUE(async::testing::runUntil([&] { return adding->done; }));
  EXPECT_TRUE(*adding->value);
  // The address was given with blanks on both sides and is recorded without them, so trimming
  // happens before the call.
  EXPECT_EQ(rpc->calls.back(), "addMember bob@example.test acme");
  EXPECT_EQ(c->ready()->team.members.size(), 1u);
  EXPECT_FALSE(c->ready()->busy);

  rpc->fail(proto::PeerUnavailableException());
  EXPECT_FALSE(run(c->setMemberTier(5, 2)));
  EXPECT_EQ(rpc->calls.back(), "setMemberTier acme 5 2");
  EXPECT_EQ(c->ready()->team.members.size(), 1u);
  EXPECT_FALSE(c->ready()->busy);
  // lastError holds the original exception, so its type survives and a page can choose a text by
  // it.
  EXPECT_THROW(std::rethrow_exception(c->lastError()), proto::PeerUnavailableException);
  // The next change starts with the error cleared.
  rpc->answer(teamView(-3, true));
  // A negative number goes through unchanged: the controller sends -3, reports success and shows
  // the value the answer carries. It applies no range of its own.
  EXPECT_TRUE(run(c->setTimeout(-3)));
  EXPECT_FALSE(c->lastError());
  EXPECT_EQ(c->ready()->team.escalationTimeoutMinutes, -3);
}

// Scripted answers are taken in the order of the calls. The reload starts first and takes the
// gated one, and the add gets the answer with one member at once. When the gate opens, the reload
// brings the team from before the add; the controller has to drop it, yet the reload task must
// still finish.
TEST(SupportTeamControllerTest, ALoadAnsweredAfterALaterChangeShowsNothingOlder) {
  auto rpc = std::make_shared<FakeSupportTeamRpc>();
  rpc->answer(teamView(60, true));
  std::unique_ptr<SupportTeamController> c(controllerOver(rpc));
  run(c->init());
  async::Completion<> gate;
  rpc->teams.push_back({[] { return teamView(60, true); }, gate});
  auto reloading = async::testing::capture(c->load());
  rpc->answer(teamView(60, true, {teamMember(5, Role::member, 1)}));
  auto adding = async::testing::capture(c->addMemberById(5));
  async::drain();
  ASSERT_TRUE(adding->done);
  gate.complete();
  async::drain();
  ASSERT_TRUE(reloading->done);
  ASSERT_TRUE(c->ready());
  EXPECT_EQ(c->ready()->team.members.size(), 1u);
}

TEST(SupportTeamControllerTest, LeaveOutcomes) {
  struct Case {
    const char* name;
    // Plays the server: returning normally accepts the leave, throwing refuses it.
    std::function<void()> answer;
    SupportTeamLeaveResult result;
    // Being the last owner is an outcome with its own result value, so no error is kept for it.
    // Any other refusal gives failed and leaves its exception in lastError.
    bool keepsError;
  };
  const std::vector<Case> cases = {
      {"ok", [] {}, SupportTeamLeaveResult::ok, false},
      {"last owner", [] { throw proto::LastOwnerCannotDemoteException(); }, SupportTeamLeaveResult::lastOwner, false},
      {"other", [] { throw proto::AmbiguousProductKeyException("acme"); }, SupportTeamLeaveResult::failed, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto rpc = std::make_shared<FakeSupportTeamRpc>();
    rpc->answer(teamView(60, true, {teamMember(1, Role::owner, 1)}));
    rpc->leaves.push_back({k.answer, std::nullopt});
    std::unique_ptr<SupportTeamController> c(controllerOver(rpc));
    run(c->init());
    EXPECT_EQ(run(c->leave()), k.result);
    EXPECT_EQ(static_cast<bool>(c->lastError()), k.keepsError);
    // Holds for the successful leave too: the controller neither empties nor reloads the team, and
    // it lowers the busy flag. Closing the page is left to whoever called leave.
    ASSERT_TRUE(c->ready());
    EXPECT_FALSE(c->ready()->busy);
    EXPECT_EQ(c->ready()->team.members.size(), 1u);
  }
}

TEST(SupportTeamControllerTest, NothingIsPublishedAfterDispose) {
  auto rpc = std::make_shared<FakeSupportTeamRpc>();
  async::Completion<> gate;
  const auto team = teamView(60, true);
  rpc->teams.push_back({[team] { return team; }, gate});
  std::unique_ptr<SupportTeamController> c(controllerOver(rpc));
  int published = 0;
  // Connected before init, so the count of 0 covers the start of the load as well as its late
  // answer.
  QObject::connect(c.get(), &SupportTeamController::changed, [&] { ++published; });
  auto loading = async::testing::capture(c->init());
  c->dispose();
  gate.complete();
  // Disposing does not cancel the caller's task. It still completes, but its answer is dropped and
  // the state stays loading.
  ASSERT_TRUE(async::testing::runUntil([&] { return loading->done; }));
  EXPECT_EQ(published, 0);
  EXPECT_TRUE(std::holds_alternative<SupportTeamLoading>(c->state()));
  run(c->init());  // a disposed controller does not start
  EXPECT_EQ(rpc->calls.size(), 1u);
}

// ---- the menu

class SupportMenuTest : public testing::SignedInRuntimeFixture {
 protected:
  // The products are added out of order so that the sorting can show. The user is a plain member
  // of "zeta" and the owner of "Alpha", which covers both ways to count as a member; "beta" has no
  // team and has to end up as a candidate.
  void grantRights(testserver::UserId user) override {
    auto& support = server->model().support();
    const auto bob = server->model().createAccount("bob@example.test", "password-bob", "bob", "Bob", true).userId;
    for (const char* key : {"zeta", "Alpha", "beta", "mid"}) support.addProduct("kiv", key, std::string(key) + " app");
    support.addProduct("partner", "mid", "mid (partner)");  // ambiguous without a tenant: dropped
    support.seedTeam("kiv", "zeta", {{user, Role::member, 1}, {bob, Role::owner, 1}});
    support.seedTeam("kiv", "Alpha", {{user, Role::owner, 1}});
  }
};

// Keeps the order of the products, so comparing two key lists checks the sorting as well as the
// contents.
QStringList keys(const std::vector<SupportTeamProduct>& products) {
  QStringList out;
  for (const auto& p : products) out << p.externalKey;
  return out;
}

TEST_F(SupportMenuTest, ClassifiesSortsAndAnswersFromItsCache) {
  SupportTeamMenu menu;
  // load gives back the products whose team the user belongs to; the products without one are read
  // through candidates(), which holds nothing until a load has filled it.
  const auto members = finish(menu.load());
  EXPECT_EQ(keys(members), (QStringList{"Alpha"_q, "zeta"_q}));
  ASSERT_TRUE(menu.candidates());
  EXPECT_EQ(keys(*menu.candidates()), (QStringList{"beta"_q, "quorvale"_q}));
  EXPECT_EQ(members.front().displayName, "Alpha app"_q);
  const int probes = sent("messenger", "getSupportTeam");
  // One probe per listed product: zeta, Alpha, beta and quorvale make 4, and "mid" under two
  // tenants adds 2. Both "mid" probes are spent even though neither list shows it.
  EXPECT_EQ(probes, 6);  // "mid" is listed once per tenant
  finish(menu.load());
  EXPECT_EQ(sent("messenger", "getSupportTeam"), probes);
  EXPECT_EQ(sent("messenger", "getAvailableProducts"), 1);
  // Creating a team drops the cache; the next load sees the new member product.
  EXPECT_TRUE(finish(menu.createTeam("beta"_q)));
  EXPECT_FALSE(menu.candidates());
  EXPECT_EQ(keys(finish(menu.load())), (QStringList{"Alpha"_q, "beta"_q, "zeta"_q}));
  EXPECT_FALSE(finish(menu.createTeam("beta"_q)));  // exists now
}

TEST(SupportMenuFakeTest, AFailedProductListIsCachedEmptyAndConcurrentLoadsJoin) {
  int listed = 0;
  async::Completion<> gate;
  SupportTeamMenu::Deps deps;
  // The lambda is no coroutine itself; it returns the task made by playScripted. Its captures are
  // therefore needed just during the call. listed is counted by reference, and the gate is copied.
  deps.products = [&listed, gate]() -> QCoro::Task<std::vector<proto::Product>> {
    ++listed;
    return testing::playScripted<std::vector<proto::Product>>(
        {[]() -> std::vector<proto::Product> { throw std::runtime_error("offline"); }, gate});
  };
  deps.rpc = [] { return std::make_shared<FakeSupportTeamRpc>(); };
  SupportTeamMenu menu(deps);
  auto first = async::testing::capture(menu.load());
  // Started while the first load still waits at the gate. It must join that load, which the single
  // listing proves.
  auto second = async::testing::capture(menu.load());
  gate.complete();
  ASSERT_TRUE(async::testing::runUntil([&] { return first->done && second->done; }));
  EXPECT_EQ(listed, 1);
  EXPECT_TRUE(first->value->empty());
  ASSERT_TRUE(menu.candidates());
  EXPECT_TRUE(menu.candidates()->empty());
  // The failure was cached as an empty result, so this load answers from the cache and the product
  // list is not asked for again.
  run(menu.load());
  EXPECT_EQ(listed, 1);
}

TEST(SupportMenuFakeTest, ALoadOlderThanTheLatestInvalidateWritesNothing) {
  // The first load still sees the team; the user leaves it, the page invalidates and loads
  // again; the first load's late answer must not bring the team back.
  std::vector<async::Completion<>> gates(2);
  int listing = 0;
  SupportTeamMenu::Deps deps;
  deps.products = [&]() -> QCoro::Task<std::vector<proto::Product>> {
    proto::Product p;
    p.tenantId = 1;
    p.externalKey = "acme";
    p.displayName = "Acme";
    const std::vector<proto::Product> list{p};
    // The counter picks the gate: the first listing waits on gate 0 and the second on gate 1. The
    // test can thus release the newer load first. Two gates suffice because the last load must be
    // served from the cache.
    return testing::playScripted<std::vector<proto::Product>>({[list] { return list; }, gates[listing++]});
  };
  int probe = 0;
  deps.rpc = [&probe] {
    auto rpc = std::make_shared<FakeSupportTeamRpc>();
    // Counts the rpc objects handed out, which follows the order in which the loads start and not
    // the order in which their lists arrive. The older load gets the one that still shows the
    // team, although its list is released last.
    if (probe++ == 0) {
      rpc->answer(teamView(60, true));
    } else {
      rpc->fail(proto::NotSupportTeamMemberException());
    }
    return rpc;
  };
  SupportTeamMenu menu(deps);
  auto stale = async::testing::capture(menu.load());
  // Without this the second load would join the one already running instead of asking for a new
  // list.
  menu.invalidate();
  auto fresh = async::testing::capture(menu.load());
  gates[1].complete();
  ASSERT_TRUE(async::testing::runUntil([&] { return fresh->done; }));
  gates[0].complete();
  ASSERT_TRUE(async::testing::runUntil([&] { return stale->done; }));
  EXPECT_EQ(keys(*stale->value), QStringList{"acme"_q});  // its callers get their answer
  EXPECT_TRUE(fresh->value->empty());
  // Served from the cache written by the newer load. Had the late answer overwritten it, "acme"
  // would be back among the members here.
  EXPECT_TRUE(run(menu.load()).empty());
  EXPECT_EQ(keys(*menu.candidates()), QStringList{"acme"_q});
  EXPECT_EQ(listing, 2);
}

TEST(SupportMenuFakeTest, AtMostEightProbesRunAtOnce) {
  async::Completion<> gate;
  SupportTeamMenu::Deps deps;
  deps.products = []() -> QCoro::Task<std::vector<proto::Product>> {
    std::vector<proto::Product> list(20);
    // Gives the keys p100 to p119, all of one length, so they are distinct and sort as text in the
    // same order as by number.
    for (int i = 0; i < 20; ++i) list[i].externalKey = "p" + std::to_string(100 + i);
    return testing::playScripted<std::vector<proto::Product>>({[list] { return list; }, {}});
  };
  auto rpc = std::make_shared<FakeSupportTeamRpc>();
  for (int i = 0; i < 20; ++i) {
    const auto team = teamView(60, false);
    rpc->teams.push_back({[team] { return team; }, gate});
  }
  // One shared fake for all the probes, so that its call record counts them together.
  deps.rpc = [rpc] { return rpc; };
  SupportTeamMenu menu(deps);
  auto loading = async::testing::capture(menu.load());
  async::testing::settle([] { return false; }, std::chrono::milliseconds(30));
  // No answer can arrive while the gate is closed, so the calls recorded are exactly the probes in
  // flight: 8 started, 12 still waiting. Once the gate opens the rest follow, and the peak must
  // still read 8.
  EXPECT_EQ(rpc->calls.size(), 8u);
  gate.complete();
  ASSERT_TRUE(async::testing::runUntil([&] { return loading->done; }));
  EXPECT_EQ(loading->value->size(), 20u);
  EXPECT_EQ(menu.peakProbes(), 8);
}

// ---- object rooms

TEST(ObjectRoomsControllerTest, TheBusyMarkMovesAndAFailedJoinClearsOnlyItsOwnMark) {
  auto rpc = std::make_shared<FakeObjectRoomsRpc>();
  const std::vector<proto::ProductObjectRoom> rooms{testing::objectRoom(1, false), testing::objectRoom(2, true)};
  rpc->lists.push_back({[rooms] { return rooms; }, {}});
  ObjectRoomsCatalogController c("acme"_q, rpc);
  run(c.init());
  async::Completion<> joinGate;
  async::Completion<> leaveGate;
  rpc->joins.push_back({[]() -> proto::RoomDetails { throw std::runtime_error("refused"); }, joinGate});
  rpc->leaves.push_back({[] {}, leaveGate});
  auto after = rooms;
  after[1].viewerIsMember = false;
  // One list is queued for two calls, because just the leave succeeds and reloads. A reload after
  // the failed join would take this answer away from it.
  rpc->lists.push_back({[after] { return after; }, {}});
  auto joining = async::testing::capture(c.join(1));
  // Checked without running the loop: the mark is set as soon as join is called, before its first
  // wait.
  EXPECT_EQ(c.ready()->busyRoomId, 1);
  auto leaving = async::testing::capture(c.leave(2));
  // There is one mark for the whole list, not one per room, so starting the leave moves it from
  // room 1 to room 2.
  EXPECT_EQ(c.ready()->busyRoomId, 2);
  // The failed join must not clear the other room's mark nor bring back the older list.
  joinGate.complete();
  ASSERT_TRUE(async::testing::runUntil([&] { return joining->done; }));
  EXPECT_FALSE(*joining->value);
  EXPECT_EQ(c.ready()->busyRoomId, 2);
  leaveGate.complete();
  ASSERT_TRUE(async::testing::runUntil([&] { return leaving->done; }));
  EXPECT_TRUE(*leaving->value);
  EXPECT_FALSE(c.ready()->busyRoomId);
  EXPECT_FALSE(c.ready()->rooms[1].viewerIsMember);
  // A failure on its own clears its mark and keeps the list.
  rpc->joins.push_back({[]() -> proto::RoomDetails { throw std::runtime_error("refused"); }, {}});
  EXPECT_FALSE(run(c.join(1)));
  EXPECT_FALSE(c.ready()->busyRoomId);
  EXPECT_EQ(c.ready()->rooms.size(), 2u);
}

TEST(ObjectRoomsControllerTest, AJoinsReloadAnsweredAfterALaterLeavesShowsNothingOlder) {
  auto rpc = std::make_shared<FakeObjectRoomsRpc>();
  const std::vector<proto::ProductObjectRoom> rooms{testing::objectRoom(1, false), testing::objectRoom(2, true)};
  rpc->lists.push_back({[rooms] { return rooms; }, {}});
  ObjectRoomsCatalogController c("acme"_q, rpc);
  run(c.init());
  proto::RoomDetails details;
  details.id = 1;
  async::Completion<> afterJoin;
  rpc->joins.push_back({[details] { return details; }, {}});
  // This reload was asked for before the leave, so it still shows the user in room 2. It is queued
  // ahead of the newer list and held back, which makes the older view arrive last.
  rpc->lists.push_back({[] { return std::vector{testing::objectRoom(1, true), testing::objectRoom(2, true)}; }, afterJoin});
  rpc->leaves.push_back({[] {}, {}});
  rpc->lists.push_back({[] { return std::vector{testing::objectRoom(1, true), testing::objectRoom(2, false)}; }, {}});
  auto joining = async::testing::capture(c.join(1));
  // Must start after the join, since the lists are handed out in call order. The leave's own
  // reload then shows room 2 as left, and the join's late list must not undo that.
  auto leaving = async::testing::capture(c.leave(2));
  async::drain();
  ASSERT_TRUE(leaving->done);
  afterJoin.complete();
  async::drain();
  ASSERT_TRUE(joining->done);
  ASSERT_TRUE(c.ready());
  EXPECT_TRUE(c.ready()->rooms[0].viewerIsMember);
  EXPECT_FALSE(c.ready()->rooms[1].viewerIsMember) << "the room left stays left";
}

TEST(ObjectRoomsControllerTest, AJoinWhoseReloadFailsStillGivesTheRoom) {
  auto rpc = std::make_shared<FakeObjectRoomsRpc>();
  rpc->lists.push_back({[] { return std::vector<proto::ProductObjectRoom>{testing::objectRoom(1, false)}; }, {}});
  ObjectRoomsCatalogController c("acme"_q, rpc);
  EXPECT_FALSE(run(c.join(1)));  // not shown yet: nothing sent
  run(c.init());
  proto::RoomDetails details;
  details.id = 1;
  rpc->joins.push_back({[details] { return details; }, {}});
  rpc->lists.push_back({[]() -> std::vector<proto::ProductObjectRoom> { throw std::runtime_error("x"); }, {}});
  const auto joined = run(c.join(1));
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->id, 1);
  // The join went through on the server, so its room is returned, while the failed reload turns
  // the catalog unavailable. The two outcomes are reported separately.
  EXPECT_TRUE(std::holds_alternative<ObjectRoomsCatalogUnavailable>(c.state()));
  // The single join in the record shows that the attempt before init sent nothing.
  EXPECT_EQ(rpc->calls, (std::vector<std::string>{"list acme", "join 1", "list acme"}));
}

// ---- lists

TEST(SupportListsTest, ARefreshReplacesAShownListAndADisposedControllerStaysQuiet) {
  auto rpc = std::make_shared<testing::FakeTasksRpc>();
  bool failing = false;
  // A function instead of a queue, so it answers any number of calls. The flag is captured by
  // reference and switches the answers from success to failure between steps.
  rpc->tasks = [&failing](const QString&) -> std::vector<proto::TicketView> {
    if (failing) throw std::runtime_error("down");
    return std::vector<proto::TicketView>(2);
  };
  MyTasksController all(QString::fromLatin1(kTasksFilterAll), rpc);
  run(all.init());
  ASSERT_TRUE(all.items());
  EXPECT_EQ(all.items()->size(), 2u);
  failing = true;
  run(all.refresh());
  // A failed refresh replaces the list that was shown. Here the old rows are not kept, unlike a
  // failed change on the team controller.
  EXPECT_TRUE(std::holds_alternative<ListUnavailable>(all.state()));
  run(all.init());  // started already
  EXPECT_EQ(rpc->calls, (std::vector<std::string>{"listMyTasks all", "listMyTasks all"}));
  // The answer would be good again, so a controller that still listened would switch back to a
  // list. Staying unavailable shows that dispose silenced it.
  failing = false;
  all.dispose();
  run(all.refresh());
  EXPECT_TRUE(std::holds_alternative<ListUnavailable>(all.state()));
}

// ---- the test server's lists

class SupportListsServerTest : public testing::SignedInRuntimeFixture {
 protected:
  void grantRights(testserver::UserId user) override {
    auto& model = server->model();
    auto& support = model.support();
    bob = model.createAccount("bob@example.test", "password-bob", "bob", "Bob", true).userId;
    room = model.addGroupRoom(user, "Team", {bob});
    other = model.addGroupRoom(bob, "Bob's", {});
    proto::TicketView task;
    task.kind = "bug";
    task.stage = "new";
    task.roomId = room;
    support.addTask(bob, task);      // in my room, filed by Bob
    task.roomId = other;
    support.addTask(user, task);     // filed by me, in a room I left
    support.addProduct("kiv", "acme", "Acme");
    // Bob is the owner, so the user can leave the team at the end of the test without being
    // refused as its last owner.
    support.seedTeam("kiv", "acme", {{bob, Role::owner, 1}, {user, Role::member, 1}});
    // Bob is alone in this room and the user is on the product's team, so the catalog lists the
    // room as one the user has not joined.
    objectRoom = model.addGroupRoom(bob, "", {});
    support.addObjectRoom("kiv", "acme", objectRoom, bob, "o-1");
  }
  testserver::UserId bob = 0;
  std::int64_t room = 0, other = 0, objectRoom = 0;
};

TEST_F(SupportListsServerTest, FiltersObjectRoomsAndMembership) {
  ClientMyTasksRpc tasks(runtime->sharedClient());
  // "all" goes by the rooms the user is in: Bob's task in the shared room counts, the user's own
  // task in Bob's room does not. "initiator" below goes by who filed the task and finds just that
  // other one.
  EXPECT_EQ(finish(tasks.listMyTasks("all"_q)).size(), 1u);
  const auto mine = finish(tasks.listMyTasks("initiator"_q));
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0].roomId, other);
  EXPECT_TRUE(server->http().requestsFor(QStringLiteral("messenger"), "listMyTasks").back().json().at("roomId").is_null());
  EXPECT_ANY_THROW(finish(tasks.listRoomTasks(other)));

  ClientObjectRoomsCatalogRpc catalog(runtime->sharedClient());
  auto rooms = finish(catalog.listProductObjectRooms("acme"_q));
  ASSERT_EQ(rooms.size(), 1u);
  EXPECT_FALSE(rooms[0].viewerIsMember);
  EXPECT_EQ(finish(catalog.joinProductRoom(objectRoom)).id, objectRoom);
  rooms = finish(catalog.listProductObjectRooms("acme"_q));
  EXPECT_TRUE(rooms[0].viewerIsMember);
  // Bob and the user who has just joined make 2.
  EXPECT_EQ(rooms[0].totalParticipants, 2);
  finish(catalog.leaveProductRoom(objectRoom));
  EXPECT_FALSE(finish(catalog.listProductObjectRooms("acme"_q))[0].viewerIsMember);
  ClientSupportTeamRpc team(runtime->sharedClient());
  finish(team.leaveTeam("acme"_q));
  // The catalog depends on team membership. After leaving the team, the same call that worked
  // before is refused.
  EXPECT_THROW(finish(catalog.listProductObjectRooms("acme"_q)), proto::NotSupportTeamMemberException);
}

}  // namespace
}  // namespace kiv::messenger
