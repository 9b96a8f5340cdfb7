// The integrations facade over a runtime against the loopback test server, on virtual time: the
// wire form of all eleven operations, the session check, withRpcs; the server's rights, token
// rotation, test posts and the https rule.
#include <gtest/gtest.h>

#include "async/errors.h"
#include "async/testing.h"
#include "integrations/kiv_messenger_integrations.h"
#include "integrations_test_support.h"
#include "protocol/all.h"

namespace kiv::messenger::testing {
namespace {

using async::testing::capture;
using proto::Json;
using Integrations = KivMessengerIntegrations;

// Runs the integrations facade against the loopback server and checks both ends of each operation:
// the decoded answer the caller gets and what the server then holds or has received. A call
// returns a task, which the tests drive to its end with finish, or with capture and pump where an
// error is expected. The tests share the fixture's runtime, room and server, and the order of
// calls matters: ids and tokens come from earlier answers, and a runtime that has been disposed
// stays so for the rest of its test.
class IntegrationsFacade : public IntegrationsServerFixture {};

// A free coroutine, not a capturing lambda, because by-value parameters are kept in the
// coroutine's own frame, while a lambda's captures stay in the closure and can die before the task
// ends.
QCoro::Task<std::vector<proto::IncomingWebhook>> noteList(std::vector<std::string>* log,
                                                          std::string what, std::int64_t roomId) {
  // Name and room are joined into one entry, so listWebhooks for room 3 is logged as
  // "listWebhooks|3".
  log->push_back(what + "|" + std::to_string(roomId));
  co_return std::vector<proto::IncomingWebhook>{};
}

// The caller joins all the arguments into one text before the call, so one comparison covers every
// argument the slot was given.
QCoro::Task<proto::BotIntegrationCreated> noteCreate(std::vector<std::string>* log, std::string what) {
  log->push_back(std::move(what));
  co_return proto::BotIntegrationCreated{};
}

// Every operation in a sequence whose later steps use what earlier ones made: the endpoint and
// method it reaches, its argument object exactly (key order, the fixed event list) and the
// decoded answer.
TEST_F(IntegrationsFacade, EveryOperationGoesOutInWireOrderAndComesBackDecoded) {
  auto facade = runtime->integrations();
  auto& model = integrations();
  // Filled by the two create steps and read by the steps after them; token keeps the first token
  // on purpose, so that rotation can be checked against it.
  std::int64_t hook = 0, botId = 0;
  std::string token;
  struct Step {
    const char* endpoint;
    const char* method;
    // Makes the calls and returns the arguments expected on the wire. They are built after the
    // calls because the ids in them are known only then.
    std::function<Json()> run;
  };
  // The order is part of the test: a webhook is made, used and deleted, then a bot. A step moved
  // ahead of its create step would send id 0.
  const Step steps[] = {
      {"incomingWebhook", "createWebhook", [&] {
         auto made = finish(facade->createWebhook("CI", room));
         hook = *made.webhook.id;
         token = made.token;
         EXPECT_TRUE(model.tokenLive(hook, token));
         EXPECT_EQ(made.webhook.name, "CI");
         // The record carries a hash; the token itself comes only beside it in the answer.
         EXPECT_NE(made.webhook.tokenHash, token);
         return Json{{"roomId", room}, {"name", "CI"}};
       }},
      {"incomingWebhook", "listWebhooks", [&] {
         auto list = finish(facade->listWebhooks(room));
         EXPECT_TRUE(list.size() == 1 && list[0].postCount == 0 && !list[0].lastPostedAt);
         return Json{{"roomId", room}};
       }},
      {"incomingWebhook", "testPost", [&] {
         const auto before = server->model().messageCount(room);
         finish(facade->testPost(hook));
         EXPECT_EQ(server->model().messageCount(room), before + 1);
         // This extra list call doesn't disturb the check below, which looks requests up by method
         // as well as endpoint.
         auto list = finish(facade->listWebhooks(room));
         EXPECT_TRUE(list.at(0).postCount == 1 && list.at(0).lastPostedAt);
         return Json{{"id", hook}};
       }},
      {"incomingWebhook", "rotateToken", [&] {
         auto made = finish(facade->rotateToken(hook));
         EXPECT_FALSE(model.tokenLive(hook, token)) << "rotation kills the old token";
         EXPECT_TRUE(model.tokenLive(hook, made.token));
         return Json{{"id", hook}};
       }},
      {"incomingWebhook", "setEnabled", [&] {
         // The flag comes before the id here, while setBotIntegrationEnabled takes the id first.
         // On the wire the id leads in both.
         EXPECT_FALSE(finish(facade->setEnabled(false, hook)).enabled);
         return Json{{"id", hook}, {"enabled", false}};
       }},
      {"incomingWebhook", "deleteWebhook", [&] {
         finish(facade->deleteWebhook(hook));
         EXPECT_TRUE(finish(facade->listWebhooks(room)).empty());
         return Json{{"id", hook}};
       }},
      {"botIntegration", "createBotIntegration", [&] {
         auto made = finish(facade->createBotIntegration("Deploy", room, "https://ci.example/hook"));
         botId = *made.bot.id;
         EXPECT_TRUE(model.botTokenLive(botId, made.bot.accessToken));
         EXPECT_TRUE(model.secretLive(botId, made.subscription.secret));
         EXPECT_EQ(made.subscription.eventTypes, Integrations::kBotEventTypes);
         EXPECT_FALSE(made.apiBase.empty());
         // The caller never passes eventTypes; the facade adds it. The list is written out rather
         // than taken from kBotEventTypes, so a change to that constant shows up here as a change
         // of the wire form.
         return Json{{"roomId", room}, {"name", "Deploy"}, {"webhookUrl", "https://ci.example/hook"},
                     {"eventTypes", "message.created,user.joined,user.left,user.removed"}};
       }},
      {"botIntegration", "listBotIntegrations", [&] {
         auto list = finish(facade->listBotIntegrations(room));
         EXPECT_TRUE(list.size() == 1 && list[0].botEnabled && list[0].subscriptionEnabled);
         return Json{{"roomId", room}};
       }},
      {"botIntegration", "rotateWebhookSecret", [&] {
         auto made = finish(facade->rotateWebhookSecret(botId));
         EXPECT_TRUE(model.secretLive(botId, made.subscription.secret));
         // Rotating the secret must leave the answer with a working access token too, not only a
         // new secret.
         EXPECT_TRUE(model.botTokenLive(botId, made.bot.accessToken));
         return Json{{"botId", botId}};
       }},
      {"botIntegration", "setEnabled", [&] {
         finish(facade->setBotIntegrationEnabled(botId, false));
         auto list = finish(facade->listBotIntegrations(room));
         // One call with one flag turns off both the bot and its subscription.
         EXPECT_TRUE(!list.at(0).botEnabled && !list.at(0).subscriptionEnabled);
         return Json{{"botId", botId}, {"enabled", false}};
       }},
      {"botIntegration", "deleteBotIntegration", [&] {
         finish(facade->deleteBotIntegration(botId));
         EXPECT_TRUE(finish(facade->listBotIntegrations(room)).empty());
         return Json{{"botId", botId}};
       }},
  };
  std::set<std::string> operations;
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.endpoint) + "." + step.method);
    // Must run before the requests are read, since this is what sends them.
    const Json expected = step.run();
    const auto sentNow = server->http().requestsFor(QString::fromLatin1(step.endpoint), step.method);
    ASSERT_FALSE(sentNow.empty());
    // The first request is the right one because each step is the first to use its endpoint and
    // method pair; later list calls come after that pair was checked.
    Json body = sentNow.front().json();
    // "method" has to be the last key. Once it is erased the rest is compared as text, so
    // {"id":7,"method":"testPost"} must leave exactly {"id":7}, and a changed key order fails.
    ASSERT_EQ(body.back(), Json(step.method));
    body.erase("method");
    EXPECT_EQ(body.dump(), expected.dump());
    operations.insert(std::string(step.endpoint) + "." + step.method);
  }
  // A set, so a step repeated by mistake can't stand in for an operation that was left out.
  EXPECT_EQ(operations.size(), 11u);
}

// Without a session manager every slot fails with the state error and sends nothing; the getter
// fails after dispose. withRpcs runs the given functions as they are, with no session at all.
TEST_F(IntegrationsFacade, WithoutASessionNothingIsSentAndGivenSlotsRunAsTheyAre) {
  // Taken while the runtime still lives, because the getter itself fails after dispose; the facade
  // held here is then used without a session.
  auto facade = runtime->integrations();
  finish(runtime->dispose());
  const auto before = integrationRequests();
  const std::string noManager =
      "MessengerSessionManager отсутствует. KivMessenger.init() ещё не вызван или dispose() уже "
      "отработал.";
  // Takes any task, as the slots differ in result type. The call itself returns normally and the
  // error arrives through the task, unlike the getter below, which throws at once.
  auto expectStateError = [&](auto task) {
    auto out = capture(std::move(task));
    ASSERT_TRUE(pump([&] { return out->done; }));
    auto e = out->template errorAs<async::StateError>();
    ASSERT_TRUE(e);
    EXPECT_EQ(std::string(e->what()), noManager);
  };
  expectStateError(facade->listWebhooks(room));
  expectStateError(facade->createWebhook("x", room));
  expectStateError(facade->setEnabled(true, 1));
  expectStateError(facade->testPost(1));
  expectStateError(facade->createBotIntegration("x", room, "https://a"));
  expectStateError(facade->setBotIntegrationEnabled(1, true));
  pauseRealTime();
  EXPECT_EQ(integrationRequests(), before);
  // The getter's text is its own: it names the integrations object, not the session manager.
  EXPECT_EQ(stateError([&] { runtime->integrations(); }),
            "KivMessengerIntegrations отсутствует. KivMessenger.init() не вызван или dispose() уже "
            "отработал.");

  std::vector<std::string> calls;
  // The slots copy this pointer, so calls has to outlive every task they start.
  auto* log = &calls;
  Integrations::Slots s;
  s.listWebhooks = [log](Integrations::RoomArgs a) { return noteList(log, "listWebhooks", a.roomId); };
  // These lambdas may be coroutines themselves because they capture nothing.
  s.createWebhook = [](auto) -> QCoro::Task<proto::IncomingWebhookCreated> { co_return {}; };
  s.rotateToken = [](auto) -> QCoro::Task<proto::IncomingWebhookCreated> { co_return {}; };
  s.setEnabled = [](auto) -> QCoro::Task<proto::IncomingWebhook> { co_return {}; };
  s.deleteWebhook = [](auto) -> QCoro::Task<> { co_return; };
  s.testPost = [](auto) -> QCoro::Task<> { co_return; };
  s.listBotIntegrations = [](auto) -> QCoro::Task<std::vector<proto::BotIntegrationView>> { co_return {}; };
  s.createBotIntegration = [log](Integrations::CreateBotArgs a) {
    return noteCreate(log, a.eventTypes + "|" + a.name + "|" + std::to_string(a.roomId) + "|" + a.webhookUrl);
  };
  s.rotateWebhookSecret = [](auto) -> QCoro::Task<proto::BotIntegrationCreated> { co_return {}; };
  s.setBotIntegrationEnabled = [](auto) -> QCoro::Task<> { co_return; };
  // Ten of the eleven slots are set here, and one empty slot is enough for withRpcs to refuse.
  // Passing s as an lvalue leaves it usable for the second try.
  EXPECT_THROW(Integrations::withRpcs(s), std::invalid_argument) << "deleteBotIntegration missing";
  s.deleteBotIntegration = [](auto) -> QCoro::Task<> { co_return; };
  auto given = Integrations::withRpcs(s);
  // The runtime is still disposed, so an answer here shows that given slots need no session.
  finish(given->listWebhooks(3));
  finish(given->createBotIntegration("B", 3, "https://x"));
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "listWebhooks|3",
                       "message.created,user.joined,user.left,user.removed|B|3|https://x"}));
}

// Only the room's owner and admins reach either endpoint; a plain member is refused with
// InsufficientPowerException on every list and action. Webhook bots take https addresses only.
TEST_F(IntegrationsFacade, TheServerKeepsOthersOutAndRefusesPlainAddresses) {
  auto facade = runtime->integrations();
  const auto made = finish(facade->createWebhook("CI", room));
  auto bobs = signInRuntime("bob@example.test");
  // Bob's runtime takes the owner's place for his calls.
  KivMessenger::setRuntimeForTesting(bobs.get());
  auto theirs = bobs->integrations();
  auto refused = [&](auto task) {
    auto out = capture(std::move(task));
    ASSERT_TRUE(pump([&] { return out->done; }));
    EXPECT_TRUE(out->template errorAs<proto::InsufficientPowerException>());
  };
  refused(theirs->listWebhooks(room));
  refused(theirs->listBotIntegrations(room));
  refused(theirs->rotateToken(*made.webhook.id));
  refused(theirs->testPost(*made.webhook.id));
  refused(theirs->createBotIntegration("B", room, "https://x.example"));
  // Bob's refused rotation must not have changed anything: the owner's token still works.
  EXPECT_TRUE(integrations().tokenLive(*made.webhook.id, made.token));
  finish(bobs->dispose());
  // The pointer handed over above was a raw one, so it is replaced before bobs goes out of scope.
  KivMessenger::setRuntimeForTesting(runtime.get());

  // Plain http, a scheme in capitals and https with no host: the prefix is matched by case and
  // something must follow it.
  for (const char* url : {"http://x.example/hook", "HTTPS://x.example", "https://"}) {
    SCOPED_TRACE(url);
    auto out = capture(facade->createBotIntegration("B", room, url));
    ASSERT_TRUE(pump([&] { return out->done; }));
    EXPECT_TRUE(out->errorAs<proto::WebhookSubscriptionException>());
  }
  // A refused address leaves no half-made bot behind.
  EXPECT_TRUE(finish(facade->listBotIntegrations(room)).empty());
}

}  // namespace
}  // namespace kiv::messenger::testing
