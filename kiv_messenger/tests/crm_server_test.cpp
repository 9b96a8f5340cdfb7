// The CRM adapter and the deal-list controller through a messenger runtime against the loopback
// test server: the context copy, recorded arguments, the server's refusals, paging, the steps
// copy and its filters, queued activities, and one road for direct and queued sends.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "async/completion.h"
#include "async/errors.h"
#include "async/scheduler.h"
#include "async/testing.h"
#include "bubbles/bubble_services.h"
#include "cache/messenger_cache_store.h"
#include "client/rpc_errors.h"
#include "crm/crm_controller.h"
#include "crm/crm_rpc.h"
#include "crm_server_fixture.h"
#include "outbox/outbox_sender.h"
#include "runtime/kiv_messenger.h"
#include "runtime/messenger_runtime.h"
#include "runtime_test_support.h"
#include "server_test_support.h"
#include "session_test_support.h"
#include "testserver/test_server.h"

namespace kiv::messenger::testing {
namespace {

using async::testing::capture;
using async::testing::runUntil;
using namespace std::chrono_literals;
using testserver::Gate;
using testserver::Reply;

// The whole expected message, compared character by character. The compiler joins the two
// literals, so a change in the runtime's wording has to be copied here exactly.
const char* kNoManager =
    "MessengerSessionManager отсутствует. KivMessenger.init() ещё не вызван или dispose() уже "
    "отработал.";

// Each test starts with Ann signed in and with an open cache and outbox. Tests that need another
// user or no session end this runtime themselves.
class CrmServer : public CrmServerFixture {
 protected:
  void SetUp() override {
    CrmServerFixture::SetUp();
    if (HasFatalFailure()) return;
    seedSales();
    // The stages are given out of order on purpose: "Won" comes first here but has sort order 3.
    // Tests that expect "Lead" in front thereby prove the sorting.
    crm().addPipeline(space, "Main",
                      {{"Won", "won", 3}, {"Lead", "open", 1}, {"Talk", "open", 2}});
    startRuntime("ann@example.test", "password-ann");
    if (HasFatalFailure()) return;
    ASSERT_NE(runtime->cacheStore(), nullptr);
    ASSERT_NE(runtime->outbox(), nullptr);
  }

  // The controller works with the runtime's cache and outbox, so it goes before the base class
  // ends the runtime.
  void TearDown() override {
    controller.reset();
    CrmServerFixture::TearDown();
  }

  MessengerCacheStore& cache() { return *runtime->cacheStore(); }

  // Turns a task into a plain call: runs the event loop until it ends, then returns the value or
  // throws the task's own error. For a void task there is no value to move out, hence the
  // compile-time branch.
  template <class T>
  T await(QCoro::Task<T> task) {
    auto out = capture(std::move(task));
    EXPECT_TRUE(spin([&] { return out->done; }));
    if (out->error) std::rethrow_exception(out->error);
    if constexpr (!std::is_void_v<T>) return *std::move(out->value);
  }
  // The counterpart of await() for calls that must fail. A task that succeeds fails the test here;
  // one that fails with another type gives an empty result, which is why callers check
  // has_value().
  template <class E, class T>
  std::optional<E> failure(QCoro::Task<T> task) {
    auto out = capture(std::move(task));
    EXPECT_TRUE(spin([&] { return out->done; }));
    EXPECT_TRUE(out->error != nullptr);
    return out->template errorAs<E>();
  }

  std::optional<QString> stored(const QString& key) { return await(cache().getCrm(key)); }

  // Replaces and deletes the controller made before, so references to that one end here. The
  // change counter is not reset; tests note it first and compare afterwards.
  CrmController& makeController() {
    controller = std::make_unique<CrmController>(CrmRpc::over(*runtime), runtime->cacheStore(),
                                                 runtime->boundOutbox(), space, ann);
    QObject::connect(controller.get(), &CrmController::changed, [this] { ++changes; });
    return *controller;
  }
  // Points into the controller's current state and is null in other states. Ask again after a load
  // instead of keeping the pointer, since a new state replaces what it points to.
  const CrmReady* ready() const { return std::get_if<CrmReady>(&controller->state()); }
  const CrmUnavailable* unavailable() const {
    return std::get_if<CrmUnavailable>(&controller->state());
  }

  // A complete activity for one deal. The members keep the order in which they are added, and a
  // test compares the sent text with this object's dump, so reordering these lines changes the
  // expected bytes.
  proto::Json fields(std::int64_t dealId, const std::string& summary = "Called") const {
    proto::Json f = proto::Json::object();
    f["companyId"] = nullptr;
    f["dealId"] = dealId;
    f["type"] = "call";
    f["occurredAt"] = "2026-01-09T10:00:00.000Z";
    f["summary"] = summary;
    f["sourceJson"] = "{}";
    return f;
  }

  std::unique_ptr<CrmController> controller;
  // Counts the change signals of controllers from makeController(). Controllers that a test builds
  // itself are not connected to it.
  int changes = 0;
};

// ---- the adapter ---------------------------------------------------------------------------

TEST_F(CrmServer, ContextIsKeptAndServedFromTheCopyOnlyWhenTheServerCannotAnswer) {
  const CrmRpc rpc = CrmRpc::overRuntime();
  const QString key = QString::fromLatin1(kCrmContextKey);
  const auto spaces = await(rpc.context());
  ASSERT_EQ(spaces.size(), 1u);
  EXPECT_EQ(spaces[0].name, QStringLiteral("Sales"));
  ASSERT_EQ(spaces[0].segments.size(), 1u);
  // Comes from the role given in seedSales(), so the context carries the caller's own rights and
  // not just names.
  EXPECT_TRUE(spaces[0].segments[0].canWrite);
  EXPECT_EQ(stored(key), QString::fromStdString(crm().contextJson(ann)));  // unchanged text

  // Unreachable, then a bare 500: both answered from the copy.
  server.refuseConnections();
  EXPECT_EQ(await(rpc.context()).size(), 1u);
  ASSERT_TRUE(server.acceptConnections());
  // A bare 500 carries no typed CRM error, so it is treated like an unreachable server and the
  // stored context answers.
  server.dispatcher().failNext("crm", "getContext", Reply::empty(500));
  EXPECT_EQ(await(rpc.context()).size(), 1u);

  // Denial removes the copy and reaches the caller; a later offline start finds nothing.
  server.dispatcher().failNextFor(ann, "crm", "getContext", proto::CrmAccessDenied());
  // A typed refusal is a real answer. Falling back to the copy here would go on showing spaces the
  // user may no longer see.
  EXPECT_TRUE(failure<proto::CrmAccessDenied>(rpc.context()).has_value());
  EXPECT_FALSE(stored(key).has_value());
  server.refuseConnections();
  // With the copy deleted there is nothing to fall back on, so the connection's failure reaches
  // the caller.
  EXPECT_TRUE(failure<rpc::RpcClientException>(rpc.context()).has_value());
}

TEST_F(CrmServer, WithoutCrmTheContextIsAnEmptyListAndStored) {
  // Bob has no role anywhere.
  auth->context = model().signIn("bob@example.test", "password-bob", proto::DevicePlatform::desktop,
                                 "box", "1.0");
  // The runtime takes its user from the sign-in context when it is initialised, so it is ended and
  // started again to work as Bob.
  await(runtime->dispose());
  await(runtime->init(auth, nullptr, KivMessengerLocale(), {}));
  EXPECT_TRUE(await(CrmRpc::overRuntime().context()).empty());
  // An empty list is a valid answer and is stored as such, which is different from having no copy.
  EXPECT_EQ(stored(QString::fromLatin1(kCrmContextKey)), QStringLiteral("[]"));
}

TEST_F(CrmServer, ADamagedCopyIsDroppedOnceAndTheFirstFailurePassedOn) {
  const CrmRpc rpc = CrmRpc::overRuntime();
  const QString key = QString::fromLatin1(kCrmContextKey);
  // The space id is a string where a number belongs, so the text is valid JSON but cannot be read
  // as a context.
  await(cache().putCrm(key, QStringLiteral(R"([{"spaceId": "7"}])")));
  server.refuseConnections();
  // The caller learns that the server was unreachable, not that the copy was damaged. The
  // unreadable copy is removed on the way, and the second call below fails in the same way without
  // it.
  EXPECT_TRUE(failure<rpc::RpcClientException>(rpc.context()).has_value());
  EXPECT_FALSE(stored(key).has_value());
  EXPECT_TRUE(failure<rpc::RpcClientException>(rpc.context()).has_value());
}

TEST_F(CrmServer, WithoutASessionManagerNothingIsSentAndNoCopyRead) {
  const CrmRpc stale = CrmRpc::overRuntime();
  // A readable copy is put in place first. Without it the failure below could simply mean that
  // there was nothing to read.
  await(cache().putCrm(QString::fromLatin1(kCrmContextKey), QStringLiteral("[]")));
  await(runtime->dispose());
  // Only what the stale adapter sends counts, not the session's own goodbye.
  const std::size_t before = server.http().requests().size();
  const auto error = failure<async::StateError>(stale.context());
  ASSERT_TRUE(error.has_value());
  EXPECT_STREQ(error->what(), kNoManager);
  // The deal list is refused in the same way as the context, so the check for a session is not
  // special to the call that has a copy.
  EXPECT_TRUE(failure<async::StateError>(stale.deals(space, {}, ann, false, {}, {}, {})).has_value());
  EXPECT_EQ(server.http().requests().size(), before);
  // No client at all: the runtime's not-initialised error.
  EXPECT_THROW(CrmRpc::overRuntime(), async::StateError);
}

TEST_F(CrmServer, ArgumentsReachTheServerInTableOrder) {
  const CrmRpc rpc = CrmRpc::overRuntime();
  const auto deal = crm().seedDeals(segment, ann, 1).front();
  const std::int64_t company = crm().addCompany(segment, "Arena");

  // The third argument becomes the assignee and the fourth the overdue flag. The empty options are
  // still sent, as null, which is why the count below does not depend on the filters in use.
  await(rpc.deals(space, std::nullopt, ann, true, std::nullopt, segment, std::string("Deal")));
  const auto listed = calls("listDeals").back().json();
  EXPECT_EQ(listed.size(), 16u);  // 15 arguments and "method"
  EXPECT_EQ(listed["assigneeId"], ann);
  EXPECT_EQ(listed["overdue"], true);
  EXPECT_TRUE(listed["ownerUserId"].is_null());

  // The list starts after the cursor, so one less than the company's id still includes that
  // company. The number travels as text.
  EXPECT_EQ(await(rpc.companies(space, company - 1)).size(), 1u);
  EXPECT_EQ(calls("listCompanies").back().json()["cursor"], std::to_string(company - 1));
  // Four lower-case letters find "Arena": the search ignores case and accepts part of a name.
  EXPECT_EQ(await(rpc.searchCompanies(space, QStringLiteral("aren"))).size(), 1u);
  EXPECT_EQ(calls("search").back().json()["types"], proto::Json::array({"company"}));
  EXPECT_EQ(await(rpc.pipelines(space)).front().stages.front().name, QStringLiteral("Lead"));

  proto::Json activity = proto::Json::object();
  activity["spaceId"] = space;
  activity["dealVersion"] = 1;
  activity["fields"] = fields(deal);
  activity["nextStep"] = nullptr;
  // A fixed prefix and a random version 4 UUID: the pattern wants a 4 at the start of the third
  // group and 8, 9, a or b at the start of the fourth.
  const QString key = CrmRpc::newIdempotencyKey();
  EXPECT_TRUE(QRegularExpression(QStringLiteral(
                  "^crm-ui:[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"))
                  .match(key)
                  .hasMatch());
  EXPECT_NE(key, CrmRpc::newIdempotencyKey());
  await(rpc.activity(activity, key));
  const auto sent = calls("addActivity").back();
  EXPECT_EQ(sent.bodyKeys(), (std::vector<std::string>{"spaceId", "fieldsJson", "idempotencyKey",
                                                        "nextStepJson", "dealVersion", "grant",
                                                        "method"}));
  // The next step travels as JSON text inside a JSON body, so a missing one is the four letters
  // null in a string and not a JSON null.
  EXPECT_EQ(sent.json()["nextStepJson"], "null");
  EXPECT_EQ(sent.json()["idempotencyKey"], key.toStdString());
  EXPECT_EQ(sent.json()["fieldsJson"], fields(deal).dump());  // member order kept

  // The same activity read back from its queued text (positive numbers read as unsigned).
  activity["dealVersion"] = 2;
  // The first activity raised the deal from version 1 to 2, so this one names 2 and leaves it at
  // 3. Going through text matters because parsing may give the numbers another integer type than
  // the one they were built with.
  await(rpc.activity(proto::parseJson(activity.dump()), CrmRpc::newIdempotencyKey()));
  EXPECT_EQ(crm().deal(deal).version, 3);

  // A space id or deal version of another type fails before any request.
  const std::size_t before = calls("addActivity").size();
  // A string, a fraction and null. Each is put into an otherwise valid activity, one member at a
  // time, so the failure can be traced to that member.
  for (const proto::Json& bad : {proto::Json("7"), proto::Json(1.5), proto::Json()}) {
    proto::Json a = activity;
    a["dealVersion"] = bad;
    EXPECT_TRUE(failure<std::invalid_argument>(rpc.activity(a, key)).has_value());
    a = activity;
    a["spaceId"] = bad;
    EXPECT_TRUE(failure<std::invalid_argument>(rpc.activity(a, key)).has_value());
  }
  // The refusals came from the adapter itself: the server saw no further request.
  EXPECT_EQ(calls("addActivity").size(), before);
}

TEST_F(CrmServer, TheServerRefusesWritesWithTypedRecords) {
  const CrmRpc rpc = CrmRpc::overRuntime();
  const auto deal = crm().seedDeals(segment, ann, 1).front();
  // Builds an activity whose deal version and key can be varied separately, so each refusal below
  // has a single cause.
  const auto send = [&](proto::Json f, std::int64_t version, const QString& key) {
    proto::Json a = proto::Json::object();
    a["spaceId"] = space;
    a["dealVersion"] = version;
    a["fields"] = std::move(f);
    a["nextStep"] = nullptr;
    return rpc.activity(a, key);
  };

  const QString key = CrmRpc::newIdempotencyKey();
  const auto first = await(send(fields(deal), 1, key));
  EXPECT_EQ(crm().deal(deal).version, 2);
  // The same key and arguments: the first changeset, nothing applied again.
  EXPECT_EQ(await(send(fields(deal), 1, key)).id, first.id);
  EXPECT_EQ(crm().writesApplied(key.toStdString()), 1);
  // A known key with another summary is an error and not a repeat, so a key must stay tied to the
  // content it was first sent with.
  const auto reused = failure<proto::CrmInputInvalid>(send(fields(deal, "Other"), 1, key));
  ASSERT_TRUE(reused.has_value());
  EXPECT_EQ(reused->field, "idempotencyKey");

  // A fresh key makes this a new write, and now the old version counts: it names 1 while the deal
  // stands at 2, and the error carries both numbers.
  const auto conflict =
      failure<proto::CrmVersionConflict>(send(fields(deal), 1, CrmRpc::newIdempotencyKey()));
  ASSERT_TRUE(conflict.has_value());
  ASSERT_EQ(conflict->conflicts.size(), 1u);
  EXPECT_EQ(conflict->conflicts[0].expectedVersion, 1);
  EXPECT_EQ(conflict->conflicts[0].actualVersion, 2);

  // Key and version are right this time, so the empty summary is the one reason left to refuse.
  const auto noSummary =
      failure<proto::CrmInputInvalid>(send(fields(deal, ""), 2, CrmRpc::newIdempotencyKey()));
  ASSERT_TRUE(noSummary.has_value());
  EXPECT_EQ(noSummary->field, "summary");

  // Ann's role in the segment is replaced by one without write access. A correct version and a new
  // key do not help her then.
  crm().setRole(segment, ann, "crm_viewer", false, true);
  EXPECT_TRUE(failure<proto::CrmAccessDenied>(send(fields(deal), 2, CrmRpc::newIdempotencyKey()))
                  .has_value());
  // Six sends were made and one was applied. The repeat, the reused key, the conflict, the missing
  // summary and the viewer's attempt left no trace.
  EXPECT_EQ(crm().writesAppliedTotal(), 1);
}

TEST_F(CrmServer, AProposalStatusThatIsNoJsonObjectFailsTheRead) {
  const std::int64_t proposal = crm().addProposal(R"({"status": "accepted", "expiresAt": null})");
  const auto status = await(readCrmProposalStatus(proposal));
  EXPECT_EQ(status.at(QStringLiteral("status")).toString(), QStringLiteral("accepted"));
  // A member that is null must still be in the map, so that a reader can tell it from one the
  // server left out.
  EXPECT_TRUE(status.count(QStringLiteral("expiresAt")) == 1);

  // Broken JSON, an array and a plain string. The last two parse well but are not objects, and
  // they must fail the read as well.
  for (const char* garbled : {"{not json", "[1, 2]", "\"accepted\""}) {
    server.dispatcher().failNext("crm", "getProposalStatus", Reply::json(proto::Json(garbled)));
    EXPECT_TRUE(failure<proto::DecodeFailure>(readCrmProposalStatus(proposal)).has_value()) << garbled;
  }
  // Without a session the read fails with a message of its own, not with the one the adapter uses
  // for a missing session manager.
  await(runtime->dispose());
  const auto closed = failure<async::StateError>(readCrmProposalStatus(proposal));
  ASSERT_TRUE(closed.has_value());
  EXPECT_STREQ(closed->what(), "CRM unavailable");
}

// ---- the controller ------------------------------------------------------------------------

TEST_F(CrmServer, LoadsEveryPageThenThePipelinesAndKeepsTheCopy) {
  // The notes, and the contact's number added below, are there to be left out of the copy. They
  // must reach the loaded list yet not the stored text.
  const std::int64_t company = crm().addCompany(segment, "Arena", std::string("secret notes"));
  testserver::CrmModel::DealSeed seed;
  seed.segmentId = segment;
  seed.title = "With company";
  seed.owner = ann;
  seed.assignee = ann;
  seed.companyId = company;
  // The earliest possible due time here, so this deal comes first in the list. The checks on
  // front() and on the first stored deal depend on that.
  seed.nextStepAt = proto::Timestamp::fromMillisUtc(0);
  const std::int64_t withCompany = crm().addDeal(seed);
  crm().addContact(segment, company, withCompany, "Vera", std::string("+7 900"));
  // Together with the deal above this makes 250, enough for three pages.
  crm().seedDeals(segment, ann, 249);

  CrmController& c = makeController();
  EXPECT_TRUE(std::holds_alternative<CrmLoading>(c.state()));
  await(c.load());
  ASSERT_NE(ready(), nullptr);
  EXPECT_EQ(ready()->deals.size(), 250u);
  EXPECT_FALSE(ready()->fromCache);
  EXPECT_EQ(ready()->deals.front().contacts.size(), 1u);
  EXPECT_EQ(ready()->pipelines.front().stages.front().name, QStringLiteral("Lead"));
  const auto pages = calls("listDeals");
  ASSERT_EQ(pages.size(), 3u);
  // The first request has no cursor, and each later one passes on the cursor from the page before.
  // The third must differ from the second, or the load would be going round in circles.
  EXPECT_TRUE(pages[0].json()["cursor"].is_null());
  EXPECT_TRUE(pages[1].json()["cursor"].is_string());
  EXPECT_NE(pages[2].json()["cursor"], pages[1].json()["cursor"]);
  // A fresh controller asks for the user's own deals without being told to.
  EXPECT_EQ(pages[0].json()["assigneeId"], ann);

  // The copy has no contacts, activities, documents or company notes.
  const auto copy = stored(c.stepsKey());
  ASSERT_TRUE(copy.has_value());
  const proto::Json json = proto::parseJson(copy->toStdString());
  EXPECT_EQ(json["deals"].size(), 250u);
  EXPECT_TRUE(json["deals"][0]["contacts"].empty());
  EXPECT_TRUE(json["deals"][0]["company"]["notes"].is_null());
  EXPECT_EQ(json["deals"][0]["company"]["name"], "Arena");
  EXPECT_FALSE(copy->contains(QStringLiteral("secret notes")));
  // Compares the stored stage as text, so member names and their order are fixed too. The id is
  // taken from the loaded list because the server assigns it.
  EXPECT_EQ(json["pipelines"][0]["stages"][0].dump(),
            R"({"id":)" + std::to_string(ready()->pipelines[0].stages[0].id) +
                R"(,"name":"Lead","kind":"open","sortOrder":1})");

  // A reload keeps showing the list until the new one is there.
  const int before = changes;
  // capture() starts the load and returns while it is still running, which is the moment when the
  // old list must still be there.
  auto reloading = capture(c.load());
  EXPECT_NE(ready(), nullptr);
  EXPECT_TRUE(spin([&] { return reloading->done; }));
  // One signal for the whole reload: the controller announces the new list but no loading state in
  // between.
  EXPECT_EQ(changes, before + 1);
}

TEST_F(CrmServer, ARepeatedCursorOrTooManyDealsEndTheLoadAsUnavailable) {
  crm().seedDeals(segment, ann, 250);
  // Makes the server hand out a cursor it has already given. Following it would fetch the same
  // page over and over, so the controller has to notice the repeat.
  crm().repeatLastCursor();
  CrmController& c = makeController();
  await(c.load());
  ASSERT_NE(unavailable(), nullptr);
  // Unavailable has two forms. This is the general one, since the server never refused access.
  EXPECT_FALSE(unavailable()->denied);
  EXPECT_EQ(calls("listDeals").size(), 2u);  // the second page repeats the first cursor
}

TEST_F(CrmServer, TenThousandDealsLoadAndOneMoreIsTooMany) {
  crm().seedDeals(segment, ann, 10'000);
  CrmController& c = makeController();
  c.stepsMode = false;  // no copy: this is about the limit
  await(c.load());
  ASSERT_NE(ready(), nullptr);
  EXPECT_EQ(ready()->deals.size(), 10'000u);
  // The limit itself still loads: 10,000 deals are shown and 10,001 are not. The second load ends
  // as unavailable, although a full list was there before, instead of showing a shortened one.
  crm().seedDeals(segment, ann, 1);
  await(c.load());
  ASSERT_NE(unavailable(), nullptr);
  EXPECT_FALSE(unavailable()->denied);
}

TEST_F(CrmServer, TheCopyServesOnlyTheDefaultViewAndDenialRemovesIt) {
  crm().seedDeals(segment, ann, 3);
  CrmController& c = makeController();
  await(c.load());
  ASSERT_TRUE(stored(c.stepsKey()).has_value());

  struct Case {
    std::optional<std::int64_t> segmentId;
    std::optional<QString> query;
    bool fromCopy;
  };
  server.refuseConnections();
  // The copy holds the unfiltered list. Serving it for a segment or a search would show deals that
  // do not match, so those two views become unavailable offline.
  for (const Case& k : {Case{std::nullopt, std::nullopt, true}, Case{segment, std::nullopt, false},
                        Case{std::nullopt, QStringLiteral("Deal"), false}}) {
    c.segmentId = k.segmentId;
    c.query = k.query;
    await(c.load());
    if (k.fromCopy) {
      ASSERT_NE(ready(), nullptr);
      EXPECT_TRUE(ready()->fromCache);
      EXPECT_EQ(ready()->deals.size(), 3u);
    } else {
      // The list from the case before is still in the controller at this point, and it must be
      // replaced and not left standing under the new filter.
      ASSERT_NE(unavailable(), nullptr);
      EXPECT_FALSE(unavailable()->denied);
    }
  }

  // Denied with a filter set: the copy goes all the same.
  ASSERT_TRUE(server.acceptConnections());
  crm().denyUser(ann);
  await(c.load());
  // Refused access is marked as such, which lets the page say "No access" instead of offering the
  // general failure text.
  ASSERT_NE(unavailable(), nullptr);
  EXPECT_TRUE(unavailable()->denied);
  EXPECT_FALSE(stored(c.stepsKey()).has_value());

  // A later offline start has nothing to show.
  server.refuseConnections();
  // Replaces the controller, so c must not be used after this line. The new one has no filter and
  // the same stored key, which makes the missing copy the reason for its failure.
  CrmController& fresh = makeController();
  await(fresh.load());
  ASSERT_NE(unavailable(), nullptr);
  EXPECT_FALSE(unavailable()->denied);
}

TEST_F(CrmServer, ADamagedCopyIsRemoved) {
  CrmController& c = makeController();
  // The deal has an id and nothing else, so the text parses as JSON but the deal cannot be built
  // from it.
  await(cache().putCrm(c.stepsKey(), QStringLiteral(R"({"deals": [{"id": 1}], "pipelines": []})")));
  server.refuseConnections();
  await(c.load());
  ASSERT_NE(unavailable(), nullptr);
  EXPECT_FALSE(stored(c.stepsKey()).has_value());
}

TEST_F(CrmServer, OnlyTheLatestOfTwoQuickLoadsPublishes) {
  crm().seedDeals(segment, ann, 5);
  CrmController& c = makeController();
  auto gate = std::make_shared<Gate>();
  // The gate keeps back the answer to the first list request, so the load started first will end
  // last.
  server.dispatcher().holdNext("crm", "listDeals", gate);
  c.query = QStringLiteral("Deal 1");
  auto first = capture(c.load());
  // The second load must not start before the server has the first request, otherwise the gate
  // could catch the wrong one.
  ASSERT_TRUE(spin([&] { return calls("listDeals").size() == 1; }));
  c.query.reset();
  await(c.load());
  ASSERT_NE(ready(), nullptr);
  EXPECT_EQ(ready()->deals.size(), 5u);
  const int after = changes;
  // Now the answer for "Deal 1" arrives late. It has to be dropped: the five deals stay and no
  // change is signalled.
  gate->open();
  ASSERT_TRUE(spin([&] { return first->done; }));
  EXPECT_EQ(ready()->deals.size(), 5u);
  EXPECT_EQ(changes, after);
}

TEST_F(CrmServer, AFailedCopyWriteKeepsTheServersList) {
  crm().seedDeals(segment, ann, 2);
  auto opening =
      MessengerCacheStore::openForUser(appSupport.path(), QStringLiteral("closed"), ann);
  // A store with a name of its own, opened and closed again, so writes to it fail while the
  // runtime's own cache stays usable.
  std::unique_ptr<MessengerCacheStore> closed = await(std::move(opening));
  ASSERT_NE(closed, nullptr);
  await(closed->close());
  controller = std::make_unique<CrmController>(CrmRpc::over(*runtime), closed.get(), SessionBound<OutboxSender>(),
                                               space, ann);
  await(controller->load());
  // The copy is an extra. Losing it must not cost the user a list that the server has delivered.
  ASSERT_NE(ready(), nullptr);
  EXPECT_EQ(ready()->deals.size(), 2u);
}

TEST_F(CrmServer, AddActivityQueuesOnlyTransportFailuresAndOnlyWithAnOutbox) {
  const auto deal = crm().seedDeals(segment, ann, 1).front();
  CrmController& c = makeController();
  await(c.load());
  const proto::CrmDealView d = ready()->deals.front();
  // False means the server took the activity directly and true, further down, that it was queued.
  // The page tells the user which of the two happened by this value.
  EXPECT_FALSE(await(c.addActivity(d, fields(deal), std::nullopt)));

  // A bare 500 is no answer of the CRM: queued.
  server.dispatcher().failNext("crm", "addActivity", Reply::empty(500));
  proto::CrmDealView current = d;
  // The activity just sent raised the version to 2, while d still holds the 1 it was loaded with.
  // Without the change the next send would end in a conflict.
  current.version = 2;
  EXPECT_TRUE(await(c.addActivity(current, fields(deal, "Second"), std::nullopt)));
  // The outbox sends it on with the key of the refused attempt.
  ASSERT_TRUE(spin([&] { return crm().writesAppliedTotal() == 2; }));
  const auto sends = calls("addActivity");
  // The direct send, the attempt answered with 500 and the outbox's repeat. The last two have the
  // same body, key included, so the server can recognise a repeat.
  ASSERT_EQ(sends.size(), 3u);
  EXPECT_EQ(sends[2].body, sends[1].body);

  // A typed refusal reaches the caller and queues nothing.
  EXPECT_TRUE(failure<proto::CrmVersionConflict>(c.addActivity(d, fields(deal), std::nullopt))
                  .has_value());
  EXPECT_TRUE(await(cache().allOutbox()).isEmpty());

  // Offline without an outbox the failure itself reaches the caller.
  server.refuseConnections();
  // Built with an empty outbox binding. With nowhere to queue the activity, the caller must hear
  // of the failure, or the input would be lost silently.
  CrmController senderless(CrmRpc::over(*runtime), runtime->cacheStore(), {}, space, ann);
  EXPECT_TRUE(failure<rpc::RpcClientException>(
                  senderless.addActivity(current, fields(deal, "Third"), std::nullopt))
                  .has_value());
  senderless.dispose();
}

TEST_F(CrmServer, OneRoadForDirectAndQueuedActivities) {
  const auto deal = crm().seedDeals(segment, ann, 1).front();
  CrmController& c = makeController();
  await(c.load());
  const proto::CrmDealView d = ready()->deals.front();
  const auto keyOf = [](const testserver::RecordedRequest& r) {
    return r.json()["idempotencyKey"].get<std::string>();
  };

  // The answer is lost on the way; the auth retry repeats the request with the same key and the
  // server applies it once.
  auto gate = std::make_shared<Gate>();
  server.dispatcher().holdNext("crm", "addActivity", gate);
  auto direct = capture(c.addActivity(d, fields(deal), std::nullopt));
  ASSERT_TRUE(spin([&] { return calls("addActivity").size() == 1; }));
  // Refusing and accepting again at once cuts the open connection and leaves the server reachable
  // for the retry.
  server.refuseConnections();
  ASSERT_TRUE(server.acceptConnections());
  ASSERT_TRUE(spin([&] { return direct->done; }));
  ASSERT_FALSE(direct->error);
  EXPECT_FALSE(*direct->value);
  // Two requests with equal bodies and one applied write: the repeat below the controller reuses
  // the key, so it does not matter whether the first one took effect.
  ASSERT_EQ(calls("addActivity").size(), 2u);
  const std::string firstKey = keyOf(calls("addActivity")[0]);
  EXPECT_EQ(keyOf(calls("addActivity")[1]), firstKey);
  EXPECT_EQ(calls("addActivity")[1].body, calls("addActivity")[0].body);
  EXPECT_EQ(crm().writesApplied(firstKey), 1);

  // Lost again, and the server stays away: the activity is queued under its key.
  proto::CrmDealView current = d;
  current.version = 2;
  auto gate2 = std::make_shared<Gate>();
  server.dispatcher().holdNext("crm", "addActivity", gate2);
  auto queued = capture(c.addActivity(current, fields(deal, "Again"), std::nullopt));
  ASSERT_TRUE(spin([&] { return calls("addActivity").size() == 3; }));
  // This time the server does not come back, so the retry fails as well and the activity goes into
  // the outbox.
  server.refuseConnections();
  ASSERT_TRUE(spin([&] { return queued->done; }));
  ASSERT_FALSE(queued->error);
  EXPECT_TRUE(*queued->value);
  ASSERT_TRUE(spin([&] { return c.queue().size() == 1; }));
  const std::string secondKey = keyOf(calls("addActivity")[2]);
  // The outbox row takes the key of the failed direct send as its transaction id. A new key here
  // could make the server apply the same activity twice.
  EXPECT_EQ(c.queue().front().clientTxnId.toStdString(), secondKey);

  // Back: the outbox sends it with the same key and the same bytes; applied once; the queue
  // empties and the list reloads.
  const std::size_t loadsBefore = calls("listDeals").size();
  ASSERT_TRUE(server.acceptConnections());
  sched.advance(3s);
  runtime->outbox()->kick();
  ASSERT_TRUE(spin([&] { return c.queue().empty() && calls("listDeals").size() > loadsBefore; }));
  const auto sends = calls("addActivity");
  // At least four, because the outbox may need more than one attempt. What counts is that the last
  // one equals the lost request byte for byte.
  ASSERT_GE(sends.size(), 4u);
  EXPECT_EQ(keyOf(sends.back()), secondKey);
  EXPECT_EQ(sends.back().body, sends[2].body);
  EXPECT_EQ(crm().writesApplied(secondKey), 1);
  // From 1 to 2 by the first activity and to 3 by the second. A double application of either would
  // give a higher number.
  EXPECT_EQ(crm().deal(deal).version, 3);
  ASSERT_TRUE(spin([&] { return ready() != nullptr && ready()->deals.front().version == 3; }));
}

// The session ends while a controller lives on (its screen not yet torn down) and an activity
// is on its way: the outbox went with the session, so the lost activity's failure reaches the
// caller and nothing touches the freed sender.
TEST_F(CrmServer, AfterTheSessionEndsTheControllerQueuesNothing) {
  const auto deal = crm().seedDeals(segment, ann, 1).front();
  CrmController& c = makeController();
  await(c.load());
  const proto::CrmDealView d = ready()->deals.front();
  auto gate = std::make_shared<Gate>();
  server.dispatcher().holdNext("crm", "addActivity", gate);
  auto adding = capture(c.addActivity(d, fields(deal), std::nullopt));
  // The activity must have reached the server before the session ends, or the test would not cover
  // a request in flight.
  ASSERT_TRUE(spin([&] { return calls("addActivity").size() == 1; }));
  await(runtime->dispose());
  // The controller holds the outbox through a binding to the session, so after the end it gets
  // null and not a pointer to a deleted sender.
  EXPECT_EQ(c.outbox(), nullptr);
  server.refuseConnections();
  ASSERT_TRUE(spin([&] { return adding->done; }));
  EXPECT_TRUE(adding->error);
}

TEST_F(CrmServer, AQueuedActivityLosingToANewerVersionReloadsTheList) {
  const auto deal = crm().seedDeals(segment, ann, 1).front();
  CrmController& c = makeController();
  await(c.load());
  const proto::CrmDealView d = ready()->deals.front();
  server.refuseConnections();
  EXPECT_TRUE(await(c.addActivity(d, fields(deal), std::nullopt)));
  ASSERT_TRUE(spin([&] { return c.queue().size() == 1; }));

  // Someone else's change: the deal moves on while the queued activity still names the version it
  // was written against.
  crm().bumpVersion(deal);
  const std::size_t loadsBefore = calls("listDeals").size();
  ASSERT_TRUE(server.acceptConnections());
  sched.advance(3s);
  runtime->outbox()->kick();
  ASSERT_TRUE(spin([&] {
    // The row stays in the queue with its error, so the page can tell the user that the data
    // changed. The list is loaded again as well, which brings the newer version into view.
    return c.queue().size() == 1 && c.queue().front().lastError == QStringLiteral("crm_version_conflict") &&
           calls("listDeals").size() > loadsBefore;
  }));
  EXPECT_EQ(crm().writesAppliedTotal(), 0);
}

TEST_F(CrmServer, ExpiredCountIsReadAndAcknowledged) {
  CrmController& c = makeController();
  await(cache().putCrm(c.expiredKey(), QStringLiteral("3")));
  // A queue refresh reads the count.
  Q_EMIT cache().outboxRoomChanges(0);
  ASSERT_TRUE(spin([&] { return c.expiredActivities() == 3; }));
  // Acknowledging sets the shown count to zero and deletes the stored one, so it does not come
  // back with the next queue read.
  await(c.acknowledgeExpiredActivities());
  EXPECT_EQ(c.expiredActivities(), 0);
  EXPECT_FALSE(stored(c.expiredKey()).has_value());

  // After dispose the count is still deleted, and nobody is told.
  await(cache().putCrm(c.expiredKey(), QStringLiteral("2")));
  c.dispose();
  const int before = changes;
  // The user's acknowledgement still has to reach the store when the page closes in the meantime,
  // or the banner would appear again at the next start.
  await(c.acknowledgeExpiredActivities());
  EXPECT_FALSE(stored(c.expiredKey()).has_value());
  EXPECT_EQ(changes, before);
}

// Queue reads held back by the test and ended in the order it chooses.
class HeldQueueReads : public CrmController {
 public:
  using CrmController::CrmController;
  using CrmController::QueueRead;
  // One entry for each read in the order they began. Completing an entry ends that read, so the
  // test can finish a later one first.
  std::vector<async::Completion<QueueRead>> reads;

 protected:
  // Takes the place of the real read from the store. The copy put into the list and the one
  // awaited here share their state, which is how the test's value gets through.
  QCoro::Task<QueueRead> readQueue() override {
    async::Completion<QueueRead> read;
    reads.push_back(read);
    QueueRead value = co_await read;
    co_return value;
  }
};

TEST_F(CrmServer, AnOlderQueueReadEndingLastChangesNothing) {
  HeldQueueReads c(CrmRpc::over(*runtime), runtime->cacheStore(), runtime->boundOutbox(), space, ann);
  OutboxItem row;
  row.clientTxnId = QStringLiteral("txn-1");
  row.kind = outbox::kKindCrmActivity.toString();
  row.body = QStringLiteral(R"({"spaceId": %1, "dealVersion": 1, "fields": {}, "nextStep": null})").arg(space);
  // Two changes of the outbox: the row still there at the first read, discarded by the second.
  Q_EMIT cache().outboxRoomChanges(0);
  Q_EMIT cache().outboxRoomChanges(0);
  // The second change starts its own read without waiting for the first, so two are under way at
  // once.
  ASSERT_EQ(c.reads.size(), 2u);
  // The newer read ends first and finds an empty queue, which is the true state by then.
  c.reads[1].complete(HeldQueueReads::QueueRead{});
  async::drain();
  int changes = 0;
  QObject::connect(&c, &CrmController::changed, [&] { ++changes; });
  // The older read now reports a row that has since been discarded and a count of 3. Taking it
  // over would bring a cancelled activity back onto the page.
  c.reads[0].complete(HeldQueueReads::QueueRead{.rows = {row}, .expired = 3});
  async::drain();
  EXPECT_TRUE(c.queue().isEmpty());
  EXPECT_EQ(c.expiredActivities(), 0);
  EXPECT_EQ(changes, 0);
}

TEST_F(CrmServer, ALoadRunningAtDisposePublishesNothing) {
  crm().seedDeals(segment, ann, 2);
  CrmController& c = makeController();
  auto gate = std::make_shared<Gate>();
  server.dispatcher().holdNext("crm", "listDeals", gate);
  auto loading = capture(c.load());
  ASSERT_TRUE(spin([&] { return calls("listDeals").size() == 1; }));
  const int before = changes;
  // Disposing does not delete the controller, so its state can still be read below. The running
  // load has to end by itself without publishing.
  c.dispose();
  gate->open();
  ASSERT_TRUE(spin([&] { return loading->done; }));
  // The answer came after dispose, so the state is still the one from before the first list and no
  // change is signalled.
  EXPECT_TRUE(std::holds_alternative<CrmLoading>(c.state()));
  EXPECT_EQ(changes, before);
}

}  // namespace
}  // namespace kiv::messenger::testing
