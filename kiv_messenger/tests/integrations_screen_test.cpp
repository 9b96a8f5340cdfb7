// The integrations page over a fake facade, offscreen: sections that load and fail apart, which
// action reloads what, overlapping reloads, the failure reports and snack bars, records without
// an id; the rules of its dialogs (the webhook URL, the last post, the https address, the URL
// error, the credentials' order).
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QTest>

#include <deque>
#include <set>
#include <stdexcept>

#include "async/completion.h"
#include "async/detach.h"
#include "async/testing.h"
#include "i18n/kiv_l10n.h"
#include "integrations/integrations_screen.h"
#include "ui/relative_time.h"
#include "ui/shared_components.h"

namespace kiv::messenger::testing {
namespace {

using namespace Qt::StringLiterals;
using Integrations = KivMessengerIntegrations;
using proto::BotIntegrationView;
using proto::IncomingWebhook;

// Runs the integrations page and its model with no server: the slots built by facadeOver log each
// call in a Fake and then answer from its rows, fail or wait, as the test has set. The page tests
// run a model action to its end and compare the log with what reached the dialogs, notices and
// reports. The other tests check the text and address rules and the real dialogs without a Fake.
// Slots hold the Fake by raw pointer, so it must outlive the facade and the model, and a changed
// setting counts from the next call.
struct Fake {
  std::vector<std::string> calls;
  std::vector<IncomingWebhook> hooks;
  std::vector<BotIntegrationView> bots;
  // Operation names without detail: "testPost" makes every test post fail, whichever webhook it is
  // for.
  std::set<std::string> failing;
  bool holdHookLists = false;
  // One entry for each held list call, in the order the calls started, so the index tells a test
  // which reload it is completing.
  std::deque<async::Completion<std::vector<IncomingWebhook>>> heldHookLists;

  // Compares whole entries: "testPost" does not count "testPost:1".
  int count(const std::string& call) const {
    return static_cast<int>(std::count(calls.begin(), calls.end(), call));
  }
  // Logs first and throws after, so a refused call still shows in calls. Inside the coroutines
  // below the throw becomes the error of the task, as a failed request would.
  void note(const std::string& op, const std::string& detail = {}) {
    calls.push_back(detail.empty() ? op : op + ":" + detail);
    if (failing.count(op)) throw std::runtime_error(op + " refused");
  }
};

// An empty id makes the record the page can't act on. Room 9 matches the room the models are built
// with.
IncomingWebhook hook(std::optional<std::int64_t> id, std::string name, bool enabled = true) {
  IncomingWebhook h;
  h.id = id;
  h.roomId = 9;
  h.name = std::move(name);
  h.enabled = enabled;
  return h;
}

// The two flags are set apart so that a mixed row, with the bot off and its subscription on, can
// be made.
BotIntegrationView bot(std::int64_t id, std::string name, bool botOn, bool subscriptionOn) {
  BotIntegrationView b;
  b.botId = id;
  b.name = std::move(name);
  b.botEnabled = botOn;
  b.subscriptionEnabled = subscriptionOn;
  b.webhookUrl = "https://ci.example/hook";
  b.eventTypes = Integrations::kBotEventTypes;
  return b;
}

proto::BotIntegrationCreated credentials() {
  proto::BotIntegrationCreated c;
  c.bot.accessToken = "kivbot_tok";
  // Too large for 32 bits, so a narrowed id would show up in the dialog's text.
  c.bot.messengerUserId = 123456789012;
  c.subscription.secret = "whsec_1";
  c.subscription.eventTypes = Integrations::kBotEventTypes;
  c.apiBase = "https://bots.example/api/";
  return c;
}

QCoro::Task<std::vector<IncomingWebhook>> listHooks(Fake* f) {
  f->note("listWebhooks");
  if (f->holdHookLists) {
    f->heldHookLists.emplace_back();
    // A copy that shares its state with the entry in the deque: completing the entry from the test
    // wakes this coroutine.
    auto held = f->heldHookLists.back();
    // While held, the rows come from the test's complete call and hooks is not read.
    std::vector<IncomingWebhook> rows = co_await held;
    co_return rows;
  }
  co_return f->hooks;
}
QCoro::Task<std::vector<BotIntegrationView>> listBots(Fake* f) {
  f->note("listBotIntegrations");
  co_return f->bots;
}
QCoro::Task<proto::IncomingWebhookCreated> made(Fake* f, std::string op, std::string detail) {
  // The token names the operation that made it, so a shown URL ending in "tok-rotateToken" proves
  // which answer reached the dialog.
  f->note(op, detail);
  co_return proto::IncomingWebhookCreated{.webhook = hook(1, "CI"), .token = "tok-" + op};
}
QCoro::Task<IncomingWebhook> toggled(Fake* f, std::string detail) {
  f->note("setEnabled", detail);
  co_return hook(1, "CI");
}
QCoro::Task<> plain(Fake* f, std::string op, std::string detail) {
  f->note(op, detail);
  co_return;
}
QCoro::Task<proto::BotIntegrationCreated> botMade(Fake* f, std::string op, std::string detail) {
  f->note(op, detail);
  co_return credentials();
}

// Fills all eleven slots, since withRpcs refuses a set with a gap. The lambdas only forward to the
// coroutines above, which keep f and the texts in their own frames.
std::shared_ptr<Integrations> facadeOver(Fake* f) {
  Integrations::Slots s;
  s.listWebhooks = [f](Integrations::RoomArgs) { return listHooks(f); };
  s.createWebhook = [f](Integrations::CreateWebhookArgs a) { return made(f, "createWebhook", a.name); };
  s.rotateToken = [f](Integrations::WebhookArgs a) { return made(f, "rotateToken", std::to_string(a.id)); };
  s.setEnabled = [f](Integrations::WebhookEnabledArgs a) {
    // The wanted state is part of the entry: turning webhook 1 off is logged as
    // "setEnabled:1=off".
    return toggled(f, std::to_string(a.id) + (a.enabled ? "=on" : "=off"));
  };
  s.deleteWebhook = [f](Integrations::WebhookArgs a) { return plain(f, "deleteWebhook", std::to_string(a.id)); };
  s.testPost = [f](Integrations::WebhookArgs a) { return plain(f, "testPost", std::to_string(a.id)); };
  s.listBotIntegrations = [f](Integrations::RoomArgs) { return listBots(f); };
  s.createBotIntegration = [f](Integrations::CreateBotArgs a) {
    return botMade(f, "createBotIntegration", a.name + "@" + a.webhookUrl);
  };
  s.rotateWebhookSecret = [f](BotIdArgs a) { return botMade(f, "rotateWebhookSecret", std::to_string(a.botId)); };
  s.setBotIntegrationEnabled = [f](BotFlagArgs a) {
    return plain(f, "setBotIntegrationEnabled", std::to_string(a.botId) + (a.value ? "=on" : "=off"));
  };
  s.deleteBotIntegration = [f](BotIdArgs a) { return plain(f, "deleteBotIntegration", std::to_string(a.botId)); };
  return Integrations::withRpcs(std::move(s));
}

bool pump(const std::function<bool()>& done) { return async::testing::runUntil(done); }

template <class T>
void finish(QCoro::Task<T> task) {
  auto out = async::testing::capture(std::move(task));
  ASSERT_TRUE(pump([&] { return out->done; }));
  // Model actions are expected to end without an error even when the call failed; the failure goes
  // to the reporter instead.
  ASSERT_FALSE(out->error);
}

// Gives each test fresh rows, scripted dialog answers and lists of what the model showed or
// reported. Tests change the answers between actions.
class IntegrationsPage : public ::testing::Test {
 protected:
  void SetUp() override {
    // One row of each kind the toggles must tell apart: webhooks on and off, bots fully on and
    // mixed.
    fake.hooks = {hook(1, "CI"), hook(2, "Deploy", false)};
    fake.bots = {bot(11, "Ops bot", true, true), bot(12, "Half bot", false, true)};
  }
  // A model that reports into `reports` and answers the dialogs as the test says.
  std::unique_ptr<IntegrationsModel> makeModel(const QString& base = u"https://hooks.example/"_s,
                                               bool waitForLists = true) {
    // Building the model already starts both list calls, so anything that should affect the first
    // load must be set in the fake before this.
    auto m = std::make_unique<IntegrationsModel>(
        facadeOver(&fake), 9, base, nullptr,
        [this](std::exception_ptr e, const ErrorTags& tags) {
          try {
            // The message can be read only by throwing the stored exception again and catching it.
            std::rethrow_exception(e);
          } catch (const std::exception& x) {
            reports.push_back({x.what(), tags});
          }
        });
    auto& d = m->dialogs;
    // The dialog functions read the fixture's fields when called, so an answer changed after the
    // model was built still counts.
    d.askAutopostName = [this] { return autopostName; };
    d.showWebhookUrl = [this](const QString& url) { shownUrls.push_back(url); };
    d.confirmDeleteAutopost = [this] {
      ++confirmations;
      return confirm;
    };
    d.askBot = [this] { return botRequest; };
    d.showBotCredentials = [this](const proto::BotIntegrationCreated& c) {
      shownSecrets.push_back(QString::fromStdString(c.subscription.secret));
    };
    // Both delete questions share one function, and so one counter.
    d.confirmDeleteBot = d.confirmDeleteAutopost;
    QObject::connect(m.get(), &IntegrationsModel::notice, m.get(),
                     [this](IntegrationsNotice n) { notices.push_back(n); });
    // Skipped by the test that holds the webhook list, where this wait could not end.
    if (waitForLists) settled(*m);
    return m;
  }
  void settled(const IntegrationsModel& m) {
    ASSERT_TRUE(pump([&] {
      // Failed counts as settled too; only loading keeps the wait going.
      return m.webhooks().load != IntegrationsSection<IncomingWebhook>::Load::loading &&
             m.bots().load != IntegrationsSection<BotIntegrationView>::Load::loading;
    }));
  }

  Fake fake;
  // Padded at both ends with spaces inside: only the outer ones may go, giving "CI · Deploy". An
  // empty optional stands for a dismissed dialog.
  std::optional<QString> autopostName = u"  CI · Deploy  "_s;
  std::optional<AddBotRequest> botRequest = AddBotRequest{u"Deploy"_s, u"https://ci.example/hook"_s};
  bool confirm = true;
  int confirmations = 0;
  std::vector<QString> shownUrls;
  std::vector<QString> shownSecrets;
  std::vector<IntegrationsNotice> notices;
  std::vector<std::pair<std::string, ErrorTags>> reports;
};

// One section failing leaves the other shown; refresh-all fails while either fails and both
// requests restart; on the page the failure shows the section text and the failure's own.
TEST_F(IntegrationsPage, SectionsLoadAndFailApart) {
  fake.failing = {"listBotIntegrations"};
  IntegrationsScreen page(facadeOver(&fake), 9, u"https://hooks.example"_s);
  auto* m = page.model();
  settled(*m);
  EXPECT_EQ(m->webhooks().load, IntegrationsSection<IncomingWebhook>::Load::ready);
  EXPECT_EQ(m->webhooks().rows.size(), 2u);
  EXPECT_EQ(m->bots().load, IntegrationsSection<BotIntegrationView>::Load::failed);
  // True asks for the bots' section and false for the webhooks'.
  const QStringList bots = page.sectionTexts(true);
  EXPECT_TRUE(bots.contains(u"Failed to load integrations"_s)) << bots.join(u'|').toStdString();
  // The text of the exception thrown by the fake, shown under the section's general message.
  EXPECT_TRUE(bots.contains(u"listBotIntegrations refused"_s));
  const QStringList hooks = page.sectionTexts(false);
  EXPECT_TRUE(hooks.contains(u"CI"_s) && hooks.contains(u"Deploy"_s) && hooks.contains(u"disabled"_s))
      << hooks.join(u'|').toStdString();

  fake.calls.clear();
  auto out = async::testing::capture(m->refreshAll());
  ASSERT_TRUE(pump([&] { return out->done; }));
  EXPECT_FALSE(*out->value);
  // The webhooks had loaded well before, yet their list is asked for again along with the failed
  // one.
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"listWebhooks", "listBotIntegrations"}));
  fake.failing.clear();
  out = async::testing::capture(m->refreshAll());
  ASSERT_TRUE(pump([&] { return out->done; }));
  EXPECT_TRUE(*out->value);
  EXPECT_EQ(m->bots().rows.size(), 2u);
  EXPECT_TRUE(page.sectionTexts(true).contains(u"Half bot"_s));
}

// Which call each action makes (names trimmed, a mixed bot row enabling), which section it
// reloads, and what it shows.
TEST_F(IntegrationsPage, EachActionCallsOnceAndReloadsOnlyItsOwnSection) {
  // Three slashes at the end, to show further down that the URL dialog still gets just one.
  auto m = makeModel(u"https://hooks.example///"_s);
  // A copy, because the reloads in the cases before its use replace the rows.
  const auto mixed = m->bots().rows.at(1);
  struct Case {
    const char* name;
    std::function<QCoro::Task<>()> run;
    std::string call;
    // Exact numbers of list calls, so a reload of the wrong section fails as surely as a missing
    // one.
    int hookReloads, botReloads;
  };
  const std::vector<Case> cases = {
      {"add autopost", [&] { return m->addAutopost(); }, "createWebhook:CI · Deploy", 1, 0},
      {"test post", [&] { return m->testPost(hook(1, "CI")); }, "testPost:1", 0, 0},
      {"rotate token", [&] { return m->rotateToken(hook(1, "CI")); }, "rotateToken:1", 1, 0},
      {"disable autopost", [&] { return m->toggleEnabled(hook(1, "CI")); }, "setEnabled:1=off", 1, 0},
      {"enable autopost", [&] { return m->toggleEnabled(hook(2, "D", false)); }, "setEnabled:2=on", 1, 0},
      {"delete autopost", [&] { return m->deleteWebhook(hook(1, "CI")); }, "deleteWebhook:1", 1, 0},
      {"add bot", [&] { return m->addBot(); }, "createBotIntegration:Deploy@https://ci.example/hook", 0, 1},
      {"rotate secret", [&] { return m->rotateSecret(bot(11, "B", true, true)); }, "rotateWebhookSecret:11", 0, 1},
      {"disable bot", [&] { return m->toggleBot(bot(11, "B", true, true)); }, "setBotIntegrationEnabled:11=off", 0, 1},
      {"enable a mixed bot", [&] { return m->toggleBot(mixed); }, "setBotIntegrationEnabled:12=on", 0, 1},
      {"delete bot", [&] { return m->deleteBot(bot(11, "B", true, true)); }, "deleteBotIntegration:11", 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the calls of the first load and of the previous case.
    fake.calls.clear();
    // Waits for the action's reload as well, which the counts below rely on.
    finish(c.run());
    EXPECT_EQ(fake.count(c.call), 1) << ::testing::PrintToString(fake.calls);
    EXPECT_EQ(fake.count("listWebhooks"), c.hookReloads);
    EXPECT_EQ(fake.count("listBotIntegrations"), c.botReloads);
  }
  // The URL dialog after create and rotate: one "/" before the token; the credentials after
  // create and rotate; only the two deletes asked; "Test post sent" once.
  EXPECT_EQ(shownUrls, (std::vector<QString>{u"https://hooks.example/tok-createWebhook"_s,
                                             u"https://hooks.example/tok-rotateToken"_s}));
  // From adding the bot and rotating its secret; toggling or deleting a bot shows no credentials.
  EXPECT_EQ(shownSecrets.size(), 2u);
  EXPECT_EQ(confirmations, 2);
  EXPECT_EQ(notices, std::vector<IntegrationsNotice>{IntegrationsNotice::testPostSent});
  EXPECT_TRUE(reports.empty());
}

// Dismissed confirmations, a blank or dismissed name prompt and a dismissed bot dialog call
// nothing.
TEST_F(IntegrationsPage, DismissedDialogsCallNothing) {
  auto m = makeModel();
  // Set after the model was built, which works because the dialog functions look at the field anew
  // each time.
  confirm = false;
  autopostName = u"   "_s;
  fake.calls.clear();
  finish(m->deleteWebhook(hook(1, "CI")));
  finish(m->deleteBot(bot(11, "B", true, true)));
  finish(m->addAutopost());
  // From a blank name to no answer at all; both must end the action before a call.
  autopostName.reset();
  botRequest.reset();
  finish(m->addAutopost());
  finish(m->addBot());
  EXPECT_TRUE(fake.calls.empty()) << ::testing::PrintToString(fake.calls);
  // The two deletes did ask; they stopped at the answer, not before the question.
  EXPECT_EQ(confirmations, 2);
}

// Of two overlapping reloads of a section the one started last is shown, whatever order they
// end in.
TEST_F(IntegrationsPage, TheLastStartedReloadWins) {
  // Has to come before the model is built, so that the load it starts by itself is held as entry
  // 0.
  fake.holdHookLists = true;
  auto m = makeModel(u"https://hooks.example/"_s, false);  // the first autopost list is held
  ASSERT_EQ(fake.heldHookLists.size(), 1u);
  auto first = async::testing::capture(m->refreshWebhooks());
  auto second = async::testing::capture(m->refreshWebhooks());
  // Entry 0 is the first load, 1 and 2 the reloads started here. None waits for another to end, so
  // three are open at once.
  ASSERT_EQ(fake.heldHookLists.size(), 3u);
  // The answers arrive newest first. A model that showed whatever came last would end with the
  // empty list of entry 0.
  fake.heldHookLists[2].complete(std::vector<IncomingWebhook>{hook(3, "Newest")});
  ASSERT_TRUE(pump([&] { return second->done; }));
  fake.heldHookLists[1].complete(std::vector<IncomingWebhook>{hook(4, "Older")});
  fake.heldHookLists[0].complete(std::vector<IncomingWebhook>{});
  ASSERT_TRUE(pump([&] { return first->done; }));
  // No task was captured for the first load, so the loop runs another 50 ms to let its late answer
  // do any harm before the rows are checked.
  async::testing::runUntil([] { return false; }, std::chrono::milliseconds(50));
  ASSERT_EQ(m->webhooks().rows.size(), 1u);
  EXPECT_EQ(m->webhooks().rows[0].name, "Newest");
}

// Every failed action is reported under its operation and shown as one snack bar, with no
// dialog and no reload after it; a webhook without an id fails the same way without a call.
TEST_F(IntegrationsPage, FailuresAreReportedUnderTheirOperationAndShown) {
  // Declared before the page, whose reporter writes into it by reference.
  std::vector<ErrorTags> tags;
  IntegrationsScreen page(facadeOver(&fake), 9, u"https://hooks.example"_s, nullptr,
                          [&tags](std::exception_ptr, const ErrorTags& t) { tags.push_back(t); });
  auto* m = page.model();
  settled(*m);
  // Replaces the page's real dialogs, which would otherwise wait for a user.
  m->dialogs.askAutopostName = [] { return std::optional(u"CI"_s); };
  m->dialogs.askBot = [] { return std::optional(AddBotRequest{u"B"_s, u"https://b.example"_s}); };
  m->dialogs.confirmDeleteAutopost = [] { return true; };
  m->dialogs.confirmDeleteBot = [] { return true; };
  int dialogs = 0;
  m->dialogs.showWebhookUrl = [&](const QString&) { ++dialogs; };
  m->dialogs.showBotCredentials = [&](const proto::BotIntegrationCreated&) { ++dialogs; };
  // With no id there is nothing to send, so its four cases below expect a report and a snack bar
  // but no call.
  const auto unknown = hook(std::nullopt, "Lost");
  struct Case {
    std::string op;
    std::function<QCoro::Task<>()> run;
    // Whether the operation should reach the facade at all.
    bool calls;
  };
  const std::vector<Case> cases = {
      {"createWebhook", [&] { return m->addAutopost(); }, true},
      {"testPost", [&] { return m->testPost(hook(1, "CI")); }, true},
      {"rotateToken", [&] { return m->rotateToken(hook(1, "CI")); }, true},
      {"setEnabled", [&] { return m->toggleEnabled(hook(1, "CI")); }, true},
      {"deleteWebhook", [&] { return m->deleteWebhook(hook(1, "CI")); }, true},
      {"createBotIntegration", [&] { return m->addBot(); }, true},
      {"rotateWebhookSecret", [&] { return m->rotateSecret(bot(11, "B", true, true)); }, true},
      {"setBotIntegrationEnabled", [&] { return m->toggleBot(bot(11, "B", true, true)); }, true},
      {"deleteBotIntegration", [&] { return m->deleteBot(bot(11, "B", true, true)); }, true},
      {"testPost", [&] { return m->testPost(unknown); }, false},
      {"rotateToken", [&] { return m->rotateToken(unknown); }, false},
      {"setEnabled", [&] { return m->toggleEnabled(unknown); }, false},
      {"deleteWebhook", [&] { return m->deleteWebhook(unknown); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    fake.failing = {c.op};
    fake.calls.clear();
    // Clears the last case's message, so that the text checked below can only come from this one.
    SnackBarHost::of(&page).dismiss();
    const auto before = tags.size();
    finish(c.run());
    // One call in all, so this also rules out a reload after the failure.
    EXPECT_EQ(fake.calls.size(), c.calls ? 1u : 0u) << ::testing::PrintToString(fake.calls);
    EXPECT_EQ(SnackBarHost::of(&page).currentText(), u"Action failed — try again"_s);
    ASSERT_EQ(tags.size(), before + 1);
    // The tag holds the operation's plain name, the same for a refused call and for a missing id.
    EXPECT_EQ(tags.back(), (ErrorTags{{"integrations.action", c.op}}));
  }
  // Counted over all cases: a failed create or rotate has no URL or credentials to show.
  EXPECT_EQ(dialogs, 0);
}

// The webhook URL has exactly one "/" before the token, however many the base ends in.
TEST(IntegrationsRules, WebhookUrlAndLastPost) {
  for (const QString& base : {u"https://hooks.example"_s, u"https://hooks.example/"_s,
                              u"https://hooks.example///"_s}) {
    EXPECT_EQ(integrationsWebhookUrl(base, u"t0k"_s), u"https://hooks.example/t0k"_s) << base.toStdString();
  }
  const auto en = KivL10n::forLanguage(UiLanguage::en);
  const auto ru = KivL10n::forLanguage(UiLanguage::ru);
  // The last-post texts below use relative times in both languages, so the locales are registered
  // first.
  registerRelativeTimeLocales();
  auto w = hook(1, "CI");
  // The current time is passed in, which keeps the texts independent of the clock.
  const std::int64_t now = 1'760'000'000'000;
  EXPECT_EQ(webhookLastPostText(*en, w, now), u"no posts yet"_s);
  EXPECT_EQ(webhookLastPostText(*ru, w, now), u"постов ещё не было"_s);
  // Five seconds ago still reads as "now".
  w.lastPostedAt = proto::Timestamp::fromMillisUtc(now - 5'000);
  EXPECT_EQ(webhookLastPostText(*en, w, now), u"last post now"_s);
  EXPECT_TRUE(webhookLastPostText(*ru, w, now).startsWith(u"последний пост "_s));
}

// The https rule, the URL error's sequence and the add-bot result.
TEST(IntegrationsRules, AddBotAddressAndErrorFlag) {
  const std::vector<std::pair<QString, bool>> urls = {
      {u"http://x"_s, false}, {u"HTTPS://x"_s, false}, {u"https://"_s, false},
      {u"https://a"_s, true}, {u" https://a "_s, true}, {u"ftp://a.example"_s, false}};
  for (const auto& [url, valid] : urls) EXPECT_EQ(webhookBotUrlValid(url), valid) << url.toStdString();

  // The error needs two things at once: a submit refused for its address, and an address that is
  // invalid now. The steps below change one of them at a time.
  AddBotForm form;
  form.setName(u"Deploy"_s);
  form.setUrl(u"http://x"_s);
  EXPECT_FALSE(form.canCreate());
  EXPECT_FALSE(form.showsUrlError()) << "not before a submit";
  EXPECT_FALSE(form.submit());
  EXPECT_TRUE(form.showsUrlError());
  form.setUrl(u"https://x"_s);
  EXPECT_FALSE(form.showsUrlError()) << "hidden while valid";
  // No new submit is needed, since the flag from the refused one is still set.
  form.setUrl(u"https:/"_s);
  EXPECT_TRUE(form.showsUrlError()) << "back while invalid again";
  form.setUrl(u" https://x "_s);
  form.setName(u"  "_s);
  // Refused for the blank name alone. The address is valid after trimming, so this submit clears
  // the flag, and the bad address set next shows no error.
  EXPECT_FALSE(form.submit());
  form.setUrl(u"https:/"_s);
  EXPECT_FALSE(form.showsUrlError()) << "a valid address with a blank name cleared the flag";
  form.setUrl(u" https://x "_s);
  form.setName(u" Deploy "_s);
  const auto request = form.submit();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->name, u"Deploy"_s);
  EXPECT_EQ(request->url, u"https://x"_s);
}

// The credentials dialog is measured as it shows, with the window's style reaching its fields:
// with room to spare in the window every field and the closing line show whole without scrolling,
// the dialog as wide as its styled values need.
TEST(IntegrationsDialogs, TheCredentialsShowWholeWhenTheWindowHasRoom) {
  QWidget host;
  // The window's style makes the texts larger than the plain font the fields are built with.
  host.setStyleSheet(u"QLabel { font-size: 17px; } QLineEdit, QPlainTextEdit { font-size: 17px; }"_s);
  host.resize(900, 1000);
  host.show();
  // Not a value a scroll bar check would accept, so the test fails if the timer's function never
  // gets that far.
  int hidden = -1;
  bool lastShown = false;
  // Set before the dialog opens, because showing it blocks this function; the timer then fires
  // inside the dialog's own event loop.
  QTimer::singleShot(0, [&] {
    auto* up = QApplication::activeModalWidget();
    ASSERT_NE(up, nullptr);
    // Lets pending layout and style events run, so the sizes read next are the final ones.
    QApplication::processEvents();
    auto* scroll = up->findChild<QScrollArea*>(u"botCredentialsScroll"_s);
    ASSERT_NE(scroll, nullptr);
    // The maximum is how far the content can scroll; 0 means that it fits in height.
    hidden = scroll->verticalScrollBar()->maximum();
    // The last field (its copy button at the right) and the closing line, whole in the view:
    // not past its bottom, and not past its right edge, where nothing scrolls.
    auto* closing = up->findChild<QLabel*>(u"botCredentialsClosing"_s);
    const auto fields = up->findChildren<QWidget*>(u"copyableField"_s);
    ASSERT_NE(closing, nullptr);
    ASSERT_FALSE(fields.isEmpty());
    lastShown = true;
    for (QWidget* last : {static_cast<QWidget*>(closing), fields.last()}) {
      // Brought into the viewport's coordinates, so the test covers the right edge as well as the
      // bottom.
      const QRect at(last->mapTo(scroll->viewport(), QPoint(0, 0)), last->size());
      if (!scroll->viewport()->rect().contains(at)) lastShown = false;
    }
    // Ends the dialog's loop, which lets the call below return and the checks after it run.
    up->findChild<QPushButton*>(u"botCredentialsDialogAccept"_s)->click();
  });
  showBotCredentialsDialog(&host, credentials(), 42);
  EXPECT_EQ(hidden, 0) << "nothing behind a scroll bar";
  EXPECT_TRUE(lastShown) << "the last field and the closing line lie inside the view";
}

TEST(IntegrationsRules, CredentialsListSixFieldsInOrder) {
  const auto s = KivL10n::forLanguage(UiLanguage::en);
  // The room id is 2^53 + 1, which a double can't hold: passed through one it would come out as
  // 9007199254740992, and the value check below would fail.
  const auto fields = botCredentialFields(*s, credentials(), 9007199254740993);
  ASSERT_EQ(fields.size(), 6u);
  QStringList labels, values;
  for (const auto& f : fields) {
    labels << f.label;
    values << f.value;
  }
  EXPECT_EQ(labels, (QStringList{u"Bot token"_s, u"Webhook secret"_s, u"API base"_s, u"Room ID"_s,
                                 u"Bot user id"_s, u"Events"_s}));
  EXPECT_EQ(values, (QStringList{u"kivbot_tok"_s, u"whsec_1"_s, u"https://bots.example/api/"_s,
                                 u"9007199254740993"_s, u"123456789012"_s,
                                 u"message.created,user.joined,user.left,user.removed"_s}));
  // Only the fifth field, "Bot user id", carries a hint.
  for (std::size_t i = 0; i < fields.size(); ++i) EXPECT_EQ(fields[i].hint.has_value(), i == 4);
  EXPECT_EQ(*fields[4].hint, u"Use it to filter out the bot's own echoed messages."_s);
}

// The name prompt: blank keeps "Create" off and Enter does nothing; a padded name comes back
// trimmed. The add-bot dialog shows its URL error only after Enter with a bad address.
TEST(IntegrationsDialogs, NamePromptAndAddBot) {
  QWidget host;
  AutopostNameDialog prompt(&host);
  QTest::keyClicks(prompt.field(), u"   "_s);
  EXPECT_FALSE(prompt.createButton()->isEnabled());
  // Enter must obey the same rule as the disabled button: no result is stored.
  QTest::keyClick(prompt.field(), Qt::Key_Return);
  EXPECT_FALSE(prompt.result());
  // Typed after the three spaces already there, so the field holds "   CI  " and the result has to
  // be trimmed at both ends.
  QTest::keyClicks(prompt.field(), u"CI  "_s);
  EXPECT_TRUE(prompt.createButton()->isEnabled());
  QTest::keyClick(prompt.field(), Qt::Key_Return);
  ASSERT_TRUE(prompt.result());
  EXPECT_EQ(*prompt.result(), u"CI"_s);

  AddBotDialog add(&host);
  add.nameField()->setText(u"Deploy"_s);
  add.urlField()->setText(u"http://x"_s);
  EXPECT_FALSE(add.createButton()->isEnabled());
  // isHidden is asked because the dialog is never shown here, and isVisible would be false for
  // every child.
  EXPECT_TRUE(add.urlError()->isHidden());
  // "Create" is off, yet Enter still submits, and this is how a user gets to see what is wrong
  // with the address.
  QTest::keyClick(add.urlField(), Qt::Key_Return);
  EXPECT_FALSE(add.urlError()->isHidden());
  EXPECT_FALSE(add.result());
  // A valid address hides the error at once, without another Enter.
  add.urlField()->setText(u"https://x"_s);
  EXPECT_TRUE(add.urlError()->isHidden());
  EXPECT_TRUE(add.createButton()->isEnabled());
  QTest::keyClick(add.urlField(), Qt::Key_Return);
  ASSERT_TRUE(add.result());
  EXPECT_EQ(add.result()->url, u"https://x"_s);
}

}  // namespace
}  // namespace kiv::messenger::testing
