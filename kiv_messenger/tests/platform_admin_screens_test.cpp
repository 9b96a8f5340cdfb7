// The platform administration pages over a fake facade: the rules of tiles, dialogs, counts and
// delivery verdicts in both languages under a pinned time zone, and the flows of the pages'
// view-models, among them the reload that a running load used to swallow.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QTest>

#include <cstdlib>
#include <ctime>
#include <deque>

#include "async/completion.h"
#include "async/testing.h"
#include "bots/bot_views.h"
#include "tests/support/zone_pinned.h"
#include "client/rpc_errors.h"
#include "i18n/kiv_l10n.h"
#include "platform_admin/kiv_messenger_platform_admin.h"
#include "platform_admin/platform_admin.h"
#include "ui/relative_time.h"

namespace kiv::messenger::testing {
namespace {

using namespace Qt::StringLiterals;
using async::testing::capture;
using Admin = KivMessengerPlatformAdmin;

// Local times below are Berlin's.
class PlatformAdminRules : public qv::test::BerlinTimeSuite {};
class PlatformAdminFlows : public qv::test::BerlinTimeSuite {};
class TenantDirectory : public qv::test::BerlinTimeSuite {};
// Unlike the flow tests, this suite shows a real screen and presses keys in a real dialog.
class PlatformAdminSecretDialog : public qv::test::BerlinTimeSuite {};

std::shared_ptr<const KivL10n> en() { return KivL10n::forLanguage(UiLanguage::en); }
std::shared_ptr<const KivL10n> ru() { return KivL10n::forLanguage(UiLanguage::ru); }

// Key and name are optional because the pages must cope with tenants that lack either or both.
proto::ConnectTenantStatus tenant(std::optional<std::string> key, std::optional<std::string> name, bool enabled,
                                  bool hasSecret) {
  proto::ConnectTenantStatus t;
  t.tenantExternalKey = std::move(key);
  t.tenantName = std::move(name);
  t.enabled = enabled;
  t.hasSecret = hasSecret;
  return t;
}

// The display name is made from the key, so product("shop", true, 2) reads "shop app" and has a
// support team of two.
proto::ProductAdminView product(std::string key, bool team, std::int64_t size = 0) {
  proto::ProductAdminView p;
  p.externalKey = key;
  p.displayName = key + " app";
  p.hasSupportTeam = team;
  p.supportTeamSize = size;
  return p;
}

// Runs the event loop until the condition holds. It returns false when it gives up, so callers
// wrap it in ASSERT_TRUE.
bool waitFor(const std::function<bool()>& done) { return async::testing::runUntil(done); }

// Waits for a task and drops its result. It returns void because ASSERT_TRUE can only be used in a
// void function. After a wait that gives up, just this helper returns and the calling test goes
// on, marked as failed.
template <class T>
void finish(QCoro::Task<T> task) {
  auto out = capture(std::move(task));
  ASSERT_TRUE(waitFor([&] { return out->done; }));
  if (out->error) std::rethrow_exception(out->error);
}

// ---- the fake facade: records each call, answers from its fields, holds product loads on
// request and fails the next change with `failure`.
struct Fake {
  // One line for each call in the order made: the method name, then its arguments, parted by
  // blanks, such as "rotateSecret acme 300". The tests count these by prefix or look at the last
  // ones.
  std::vector<std::string> calls;
  std::vector<proto::ConnectTenantStatus> tenants;
  // The rows of each tenant, by its external key.
  std::map<std::string, std::vector<proto::ProductAdminView>> products;
  std::vector<proto::TeamView> teams;
  std::vector<proto::TeamMemberView> members;
  // Used up by the next call that checks it, so a test sets it right before the action that has to
  // fail.
  std::exception_ptr failure;
  bool holdProducts = false;
  // One gate for each held product load, in call order. Gates are not removed once completed, so
  // front() stays the first load and back() the newest.
  std::deque<async::Completion<>> gates;
  std::string secret = "svc-secret-1";

  // Counts by the start of the line, so "create" covers createTenant, createProduct and
  // createTeam, while "rotateSecret acme 300" also pins the arguments.
  int count(const std::string& prefix) const {
    return static_cast<int>(std::count_if(calls.begin(), calls.end(),
                                          [&](const std::string& c) { return c.rfind(prefix, 0) == 0; }));
  }
  void throwFailure() {
    // The field is cleared before the throw, so a repeat of the same action succeeds.
    if (auto f = std::exchange(failure, nullptr)) std::rethrow_exception(f);
  }
};

// The call is recorded before the failure is thrown, so a refused call is counted too. As a
// coroutine it delivers the failure through the task, the way a real RPC would, and not from the
// call of the slot.
template <class T>
QCoro::Task<T> fakeAnswer(Fake* f, std::string call, T value) {
  f->calls.push_back(std::move(call));
  f->throwFailure();
  co_return value;
}

// The same for operations that answer with nothing.
QCoro::Task<> fakeDone(Fake* f, std::string call) {
  f->calls.push_back(std::move(call));
  f->throwFailure();
  co_return;
}

// Does not look at `failure`, so a product load cannot use up an error meant for a change. The key
// is taken by value because the coroutine may be suspended for long after its caller has returned.
QCoro::Task<std::vector<proto::ProductAdminView>> fakeProducts(Fake* f, std::string key) {
  f->calls.push_back("listProducts " + key);
  // Copied before the wait: a product added while the gate is closed is missing from this answer,
  // which is what the reload test relies on. An unknown tenant gives an empty list.
  const auto rows = f->products[key];  // as the server had them when asked
  if (f->holdProducts) {
    async::Completion<> gate;
    // The copy in the queue and the local one share their state, so completing the queued gate
    // resumes the wait below.
    f->gates.push_back(gate);
    co_await gate;
  }
  co_return rows;
}

// Writes a missing number as "null", so the recorded call tells "not given" from 0.
std::string opt(const std::optional<std::int64_t>& v) { return v ? std::to_string(*v) : "null"; }

// Builds a real facade whose slots answer from the fake. Every slot has to be filled, as withRpcs
// throws for a missing one. The lambdas keep a bare pointer, so the Fake must outlive the facade
// and must not move.
std::shared_ptr<Admin> fakeAdmin(Fake& fake) {
  Fake* f = &fake;
  Admin::Slots s;
  s.isPlatformAdmin = [f] { return fakeAnswer(f, "isPlatformAdmin", true); };
  // The fields are read when the slot is called, so a test can change the answer between two
  // loads.
  s.listTenants = [f] { return fakeAnswer(f, "listTenants", f->tenants); };
  s.listDeliveryHealth = [f] {
    return fakeAnswer(f, "listDeliveryHealth", std::vector<proto::ProductDeliveryHealth>{});
  };
  s.createTenant = [f](Admin::KeyNameArgs a) {
    return fakeAnswer(f, "createTenant " + a.externalKey + " " + a.name, proto::ConnectTenantStatus{});
  };
  s.listProducts = [f](std::string k) { return fakeProducts(f, k); };
  // An owner's e-mail is recorded only as the word "email" at the end; the owner's id is written
  // out.
  s.provisionSupportTeam = [f](Admin::ProvisionArgs a) {
    return fakeDone(f, "provisionSupportTeam " + a.tenantExternalKey + " " + a.productExternalKey + " " +
                           opt(a.ownerMessengerUserId) + (a.ownerEmail ? " email" : ""));
  };
  // The row is really added, without a support team, so a later listProducts shows the new
  // product. The other changes are only recorded.
  s.createProduct = [f](Admin::ProductArgs a) {
    f->products[a.tenantExternalKey].push_back(product(a.externalKey, false));
    return fakeDone(f, "createProduct " + a.tenantExternalKey + " " + a.externalKey + " " + a.displayName);
  };
  s.deleteProduct = [f](Admin::ProductKeyArgs a) {
    return fakeDone(f, "deleteProduct " + a.tenantExternalKey + " " + a.productExternalKey);
  };
  s.listTeams = [f](std::string k) { return fakeAnswer(f, "listTeams " + k, f->teams); };
  s.createTeam = [f](Admin::TeamArgs a) {
    return fakeAnswer(f, "createTeam " + a.name + " " + a.description.value_or("null"), proto::TeamView{});
  };
  s.deleteTeam = [f](Admin::TeamIdArgs a) { return fakeDone(f, "deleteTeam " + std::to_string(a.teamId)); };
  s.listTeamMembers = [f](Admin::TeamIdArgs a) {
    return fakeAnswer(f, "listTeamMembers " + std::to_string(a.teamId), f->members);
  };
  s.addTeamMember = [f](Admin::TeamMemberArgs a) {
    return fakeDone(f, "addTeamMember " + std::to_string(a.teamId) + " " + std::to_string(a.messengerUserId));
  };
  s.removeTeamMember = [f](Admin::TeamMemberArgs a) {
    return fakeDone(f, "removeTeamMember " + std::to_string(a.teamId) + " " + std::to_string(a.messengerUserId));
  };
  s.listTenantSupport = [f](std::string k) {
    return fakeAnswer(f, "listTenantSupport " + k, std::vector<proto::TenantSupportMemberView>{});
  };
  s.addTenantSupportMember = [f](Admin::SupportMemberArgs a) {
    return fakeDone(f, "addTenantSupportMember " + std::to_string(a.messengerUserId) + " " + opt(a.tier));
  };
  s.removeTenantSupportMember = [f](Admin::UserArgs a) {
    return fakeDone(f, "removeTenantSupportMember " + std::to_string(a.messengerUserId));
  };
  s.enableAndGenerate = [f](std::string k) { return fakeAnswer(f, "enableAndGenerate " + k, f->secret); };
  s.rotateSecret = [f](Admin::RotateArgs a) {
    return fakeAnswer(f, "rotateSecret " + a.tenantExternalKey + " " + opt(a.graceSeconds), f->secret);
  };
  s.disable = [f](std::string k) { return fakeDone(f, "disable " + k); };
  s.listAuditEvents = [f](Admin::AuditArgs a) {
    return fakeAnswer(f, "listAuditEvents " + a.tenantExternalKey + " " + std::to_string(a.limit),
                      std::vector<proto::ConnectKeyAuditEvent>{});
  };
  return Admin::withRpcs(std::move(s));
}

// What the flows asked of the user.
struct Asked {
  std::vector<QString> snacks;
  std::vector<QString> secrets;
  std::vector<QString> picks;
  // Stays empty until the tenant choice is shown, which tells "never asked" from "asked with an
  // empty list".
  std::optional<std::vector<std::pair<QString, QString>>> choices;
};

// The answers of the dialogs and the state under test. `state` is declared last and so destroyed
// first, while the fake and the records its callbacks point to still exist. The callbacks hold
// `this`, so a Page must stay where it was made.
struct Page {
  Fake fake;
  Asked asked;
  // An empty optional here and in the three answers below stands for a dialog the user closed
  // without an answer.
  std::optional<std::pair<QString, QString>> keyName;
  std::optional<std::int64_t> minutes;
  std::optional<QString> chosen;
  std::optional<proto::RoomParticipant> picked;
  std::unique_ptr<PlatformAdminState> state;

  // The dialogs read the fields each time they are asked, so a test may change an answer after
  // make(). The fake's settings can be changed later too, for the same reason.
  void make() {
    PlatformAdminDialogs d;
    d.keyAndName = [this](QString) { return keyName; };
    d.rotateMinutes = [this] { return minutes; };
    d.showSecret = [this](const QString& s) { asked.secrets.push_back(s); };
    // Both confirmations agree at once, so the flows under test go straight on to the call.
    d.confirmDisable = [] { return true; };
    d.confirmDeleteProduct = [](const QString&) { return true; };
    d.chooseTenant = [this](std::vector<std::pair<QString, QString>> c) {
      asked.choices = c;
      return chosen;
    };
    d.snack = [this](const QString& t) { asked.snacks.push_back(t); };
    // The lambda is no coroutine itself: it hands `picked` by value to a static one, so the
    // waiting task does not depend on the lambda's captures.
    d.pickUser = [this](QString title) -> QCoro::Task<std::optional<proto::RoomParticipant>> {
      asked.picks.push_back(title);
      return pickAnswer(picked);
    };
    PlatformAdminOpeners o;
    state = std::make_unique<PlatformAdminState>(fakeAdmin(fake), d, o);
  }
  static QCoro::Task<std::optional<proto::RoomParticipant>> pickAnswer(std::optional<proto::RoomParticipant> p) {
    co_return p;
  }
};

// ---- rules

TEST_F(PlatformAdminRules, TheRotateDialogTakesWholeMinutesUpToADay) {
  // Both ends are allowed: 0 is no grace and 1440 is a full day, while 1441 is refused. Blanks
  // around the number are trimmed; a sign, a fraction, a letter or an empty field gives no value.
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"", std::nullopt}, {"-1", std::nullopt}, {"1441", std::nullopt}, {"x", std::nullopt},
      {" 0 ", 0},         {"1440", 1440},       {"5", 5},              {"1.5", std::nullopt},
  };
  for (const auto& [typed, minutes] : cases) EXPECT_EQ(parseGraceMinutes(QString::fromUtf8(typed)), minutes) << typed;
}

TEST_F(PlatformAdminRules, TheMenuFollowsModeAndSecret) {
  using A = TenantAction;
  struct Case {
    bool enabled, hasSecret;
    std::vector<A> menu;
  };
  // All four pairs of the two flags. Rotating needs both the mode and a secret, otherwise the
  // entry offers to generate one. Disabling is offered whenever the mode is on, even without a
  // secret.
  const Case cases[] = {
      {true, true, {A::addProduct, A::tenantSupport, A::tenantTeams, A::rotate, A::disable, A::audit}},
      {true, false, {A::addProduct, A::tenantSupport, A::tenantTeams, A::enableGenerate, A::disable, A::audit}},
      {false, true, {A::addProduct, A::tenantSupport, A::tenantTeams, A::enableGenerate, A::audit}},
      {false, false, {A::addProduct, A::tenantSupport, A::tenantTeams, A::enableGenerate, A::audit}},
  };
  // The vectors are compared in order, so the place of an entry in the menu is checked as well.
  for (const auto& c : cases) EXPECT_EQ(tenantMenu(tenant("k", "K", c.enabled, c.hasSecret)), c.menu);
  EXPECT_EQ(tenantActionLabel(A::enableGenerate, *en()), u"Enable & generate secret"_s);
}

TEST_F(PlatformAdminRules, TitlesKeysAndTheGraceLine) {
  EXPECT_EQ(tenantTitle(tenant(std::nullopt, std::nullopt, false, false)), u"?"_s);
  // Empty strings count as missing: the title falls back from the name to the key and then to "?".
  EXPECT_EQ(tenantTitle(tenant(std::string(), std::string(), false, false)), u"?"_s);
  // A missing key becomes an empty string rather than the "?" of the title, since this value is
  // sent to the server.
  EXPECT_EQ(tenantKeyOf(tenant(std::nullopt, std::nullopt, false, false)), QString());
  EXPECT_EQ(tenantTitle(tenant("acme", std::nullopt, false, false)), u"acme"_s);
  // The name keeps its angle brackets as typed; the title neither strips nor escapes them.
  EXPECT_EQ(tenantTitle(tenant("acme", "Acme <b>Corp</b>", false, false)), u"Acme <b>Corp</b>"_s);
  // 08:07 UTC on 5 March is 09:07 in Berlin.
  const auto until = proto::Timestamp::fromMillisUtc(QDateTime(QDate(2026, 3, 5), QTime(8, 7), Qt::UTC).toMSecsSinceEpoch());
  // Only the words differ between the languages; the date stays day before month with a 24-hour
  // time.
  EXPECT_EQ(graceLine(*en(), until), u"previous secret valid until 05.03 09:07"_s);
  EXPECT_EQ(graceLine(*ru(), until), u"прежний секрет действует до 05.03 09:07"_s);
}

TEST_F(PlatformAdminRules, CreateErrorsNameTheKeyProblem) {
  const auto s = en();
  EXPECT_EQ(createErrorText(std::make_exception_ptr(proto::TenantAlreadyExistsException("a")), *s),
            u"That key is already taken"_s);
  EXPECT_EQ(createErrorText(std::make_exception_ptr(proto::ProductAlreadyExistsException("a")), *s),
            u"That key is already taken"_s);
  EXPECT_EQ(createErrorText(std::make_exception_ptr(proto::InvalidExternalKeyException("A")), *s),
            u"Invalid key: lowercase latin, digits, _ and -, at least 2 characters"_s);
  // A failure that is not about the key falls back to the general text.
  EXPECT_EQ(createErrorText(std::make_exception_ptr(rpc::RpcForbiddenException()), *s), u"Action failed — try again"_s);
}

TEST_F(PlatformAdminRules, CountPhrasesFollowEachLanguagesPlurals) {
  struct Case {
    std::int64_t n;
    const char16_t* en;
    const char16_t* ru;
  };
  // Russian picks its form by the last digits: 1 and 21 take the singular and 2 the form for few,
  // but 11 goes with 0 and 5 although it ends in 1. English has just the two forms, so 21 is
  // plural there.
  const Case cases[] = {
      {0, u"Support: 0 members", u"Поддержка: 0 участников"}, {1, u"Support: 1 member", u"Поддержка: 1 участник"},
      {2, u"Support: 2 members", u"Поддержка: 2 участника"},  {5, u"Support: 5 members", u"Поддержка: 5 участников"},
      {11, u"Support: 11 members", u"Поддержка: 11 участников"},
      {21, u"Support: 21 members", u"Поддержка: 21 участник"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(productSupportPhrase(product("p", true, c.n), *en()), QString::fromUtf16(c.en));
    EXPECT_EQ(productSupportPhrase(product("p", true, c.n), *ru()), QString::fromUtf16(c.ru));
  }
  EXPECT_EQ(productSupportPhrase(product("p", false), *en()), u"No support team"_s);
  // The counts after the key are rooms, tickets, bots, identities, devices and webhooks. The
  // phrase leaves out the zeros, so 2, 0, 1, 0, 5, 0 gives three parts.
  const proto::ProductInUseException busy("p", 2, 0, 1, 0, 5, 0);
  EXPECT_EQ(busyWhat(*en(), busy), u"2 rooms, 1 bot, 5 devices"_s);
  EXPECT_EQ(busyWhat(*ru(), busy), u"2 комнаты, 1 бот, 5 устройств"_s);
  // Covers the three kinds the first example left at zero, with 21 and 11 again for the forms that
  // are easy to get wrong.
  EXPECT_EQ(busyWhat(*ru(), proto::ProductInUseException("p", 0, 21, 0, 11, 0, 1)),
            u"21 обращение, 11 пользователей, 1 вебхук"_s);
}

TEST_F(PlatformAdminRules, AuditRowsAndPeopleNames) {
  EXPECT_EQ(auditActionLabel(u"disabled"_s, *en()), u"Disabled"_s);
  EXPECT_EQ(auditActionLabel(u"secret_rotated"_s, *ru()), u"Секрет ротирован"_s);
  // An action the client has no label for is shown as the server sent it.
  EXPECT_EQ(auditActionLabel(u"key_eaten"_s, *en()), u"key_eaten"_s);
  // A fresh event has no actor, and that reads as "system".
  proto::ConnectKeyAuditEvent e;
  EXPECT_EQ(auditActor(e, *en()), u"system"_s);
  e.actorEmail = "ann@example.test";
  EXPECT_EQ(auditActor(e, *en()), u"ann@example.test"_s);
  // Without a name the person is shown by id, so the row is never blank.
  EXPECT_EQ(personName(std::nullopt, 42), u"#42"_s);
  EXPECT_EQ(personName(std::string("Bob"), 42), u"Bob"_s);
}

TEST_F(PlatformAdminRules, DeliveryVerdictsAndTheFourLines) {
  using C = DeliveryVerdictLook::Colour;
  struct Case {
    const char* verdict;
    Icon icon;
    C colour;
    const char16_t* text;
  };
  // The last row is a verdict the client does not know: it gets the help icon, the neutral colour
  // and the server's own word as text. The two orange rows concern devices, the error colour is
  // kept for missing keys.
  const Case cases[] = {
      {"ok", Icon::checkCircle, C::green, u"delivery works"},
      {"noDevices", Icon::deviceOff, C::orange, u"no devices — the app does not register tokens"},
      {"noCredentials", Icon::keyOff, C::error, u"no sending keys — nothing to deliver with"},
      {"stale", Icon::hourglassOff, C::orange, u"all registrations are stale"},
      {"throttled", Icon::help, C::outline, u"throttled"},
  };
  for (const auto& c : cases) {
    const auto look = deliveryVerdict(QString::fromLatin1(c.verdict), *en());
    EXPECT_EQ(look.icon, c.icon) << c.verdict;
    EXPECT_EQ(look.colour, c.colour) << c.verdict;
    EXPECT_EQ(look.text, QString::fromUtf16(c.text));
  }
  proto::ProductDeliveryHealth h;
  h.productDisplayName = "Shop";
  h.productExternalKey = "shop";
  h.deliveryTransport = "pigeon";
  // A transport the client does not recognise is shown with "(?)" after it; the mark goes once
  // this flag is true.
  h.deliveryTransportKnown = false;
  h.verdict = "stale";
  h.devicesFcm = 3;
  h.devicesRustore = 0;
  h.devicesVoip = 1;
  h.hasFcmCredentials = true;
  h.hasVoipCredentials = true;
  h.staleDevices = 2;
  // A fixed "now" is passed in, so the age of the last registration is three hours whenever the
  // test runs.
  const std::int64_t now = 1'800'000'000'000;
  h.lastSeenAt = proto::Timestamp::fromMillisUtc(now - 3 * 3600'000);
  EXPECT_EQ(deliveryTitle(h), u"Shop · shop · pigeon (?)"_s);
  // The expected age comes from the same formatter, so this test checks how the line is put
  // together and not the wording of the age.
  const QString ago = formatRelativeTime(now - 3 * 3600'000, now, u"en"_s, false);
  // The order is verdict, device counts, keys, last registration. Device kinds with a count of 0
  // stay in the line, but keys that are not there are left out, so RuStore appears only in the
  // second line.
  EXPECT_EQ(deliveryLines(h, *en(), now, u"en"_s),
            (std::vector<QString>{u"all registrations are stale"_s, u"devices: 3 FCM · 0 RuStore · 1 VoIP"_s,
                                  u"keys: FCM, VoIP"_s, ago + u" · not refreshed: 2"_s}));
  // With no stale devices the "not refreshed" part goes, and the last line is the age alone.
  h.staleDevices = 0;
  h.hasFcmCredentials = h.hasVoipCredentials = false;
  h.deliveryTransportKnown = true;
  EXPECT_EQ(deliveryTitle(h), u"Shop · shop · pigeon"_s);
  EXPECT_EQ(deliveryLines(h, *en(), now, u"en"_s)[2], u"no keys"_s);
  EXPECT_EQ(deliveryLines(h, *en(), now, u"en"_s)[3], ago);
  h.lastSeenAt.reset();
  // With no last registration the line says so and drops the stale count, even though it is 7
  // here.
  h.staleDevices = 7;
  EXPECT_EQ(deliveryLines(h, *ru(), now, u"ru"_s)[3], u"регистраций не было"_s);
  EXPECT_EQ(deliveryLines(h, *ru(), now, u"ru"_s)[1], u"устройств: 3 FCM · 0 RuStore · 1 VoIP"_s);
}

// ---- the platform page's flows

TEST_F(PlatformAdminFlows, SecretsGoToTheDialogAndTheListReloadsAfterIt) {
  Page page;
  page.fake.tenants = {tenant("acme", "Acme", true, true), tenant(std::nullopt, std::nullopt, false, false)};
  page.make();
  auto& st = *page.state;
  finish(st.refresh());
  ASSERT_TRUE(st.tenants());
  EXPECT_EQ(st.tenants()->size(), 2u);

  finish(st.enableAndGenerate(u"acme"_s));
  EXPECT_EQ(page.asked.secrets, std::vector<QString>{u"svc-secret-1"_s});
  // One load from refresh() and one after the secret was shown.
  EXPECT_EQ(page.fake.count("listTenants"), 2);
  // A keyless tenant is called with "".
  finish(st.runAction(page.fake.tenants[1], TenantAction::enableGenerate));
  // The last call is the reload of the tenants, so the action is the one before it. The blank at
  // the end is followed by the empty key.
  EXPECT_EQ(page.fake.calls[page.fake.calls.size() - 2], "enableAndGenerate ");

  // Rotation: nothing without minutes, seconds on the wire, the dialog again.
  finish(st.rotate(u"acme"_s));
  // page.minutes is still empty, as if the dialog had been closed, so nothing was sent.
  EXPECT_EQ(page.fake.count("rotateSecret"), 0);
  page.minutes = 5;
  finish(st.rotate(u"acme"_s));
  // The dialog speaks in minutes and the call in seconds: 5 * 60 = 300.
  EXPECT_EQ(page.fake.count("rotateSecret acme 300"), 1);
  // Two from generating and one from the rotation; the rotation that was cancelled showed none.
  EXPECT_EQ(page.asked.secrets.size(), 3u);

  // A failure: the snack bar, no secret, no reload; disabling shows nothing on success.
  const int lists = page.fake.count("listTenants");
  // The next call is rotateSecret, so that is the one that fails.
  page.fake.failure = std::make_exception_ptr(rpc::RpcForbiddenException());
  finish(st.rotate(u"acme"_s));
  EXPECT_EQ(page.asked.snacks, std::vector<QString>{u"Action failed — try again"_s});
  EXPECT_EQ(page.asked.secrets.size(), 3u);
  EXPECT_EQ(page.fake.count("listTenants"), lists);
  // The failure was used up by the rotation, so disabling goes through: the snack count stays at 1
  // and the list is loaded once more.
  finish(st.disable(u"acme"_s));
  EXPECT_EQ(page.asked.snacks.size(), 1u);
  EXPECT_EQ(page.fake.count("listTenants"), lists + 1);
  // Snack texts are meant for anyone looking at the screen, so the secret must not turn up in one
  // of them.
  for (const auto& s : page.asked.snacks) EXPECT_FALSE(s.contains(u"svc-secret"_s));
}

TEST_F(PlatformAdminFlows, ABlankKeyOrNameCreatesNothing) {
  Page page;
  page.make();
  // An empty key, a name of blanks only, and both blank at once. The values count as blank after
  // trimming.
  for (const auto& typed : {std::pair(u""_s, u"Name"_s), std::pair(u"key"_s, u"  "_s), std::pair(u" "_s, u""_s)}) {
    page.keyName = typed;
    finish(page.state->createTenant());
    finish(page.state->createProduct(u"kiv"_s));
  }
  // The prefix covers createTenant as well as createProduct, both of which were tried with each
  // pair.
  EXPECT_EQ(page.fake.count("create"), 0);
  EXPECT_TRUE(page.asked.snacks.empty());
  page.keyName = std::pair(u" shop "_s, u" Shop "_s);
  page.fake.failure = std::make_exception_ptr(proto::ProductAlreadyExistsException("shop"));
  // This attempt meets the failure and the same one below succeeds, with the typed values
  // unchanged.
  finish(page.state->createProduct(u"kiv"_s));
  EXPECT_EQ(page.asked.snacks.back(), u"That key is already taken"_s);
  finish(page.state->createProduct(u"kiv"_s));
  // One more call, the reload, follows the creation, so it is second from the end. The blanks
  // around " shop " and " Shop " are gone.
  EXPECT_EQ(page.fake.calls.at(page.fake.calls.size() - 2), "createProduct kiv shop Shop");
  EXPECT_EQ(page.asked.snacks.back(), u"Created"_s);
}

TEST_F(PlatformAdminFlows, ExpandingTwiceLoadsOnceAndTheCacheOutlivesARefresh) {
  Page page;
  page.fake.tenants = {tenant("acme", "Acme", true, true)};
  page.fake.products["acme"] = {product("shop", true, 2)};
  // Keeps the first load open, so the second expansion below arrives while it is still running.
  page.fake.holdProducts = true;
  page.make();
  auto& st = *page.state;
  finish(st.refresh());
  st.setExpanded(u"acme"_s, true);
  st.setExpanded(u"acme"_s, true);
  // The state says loading at once, before any answer, and this is what keeps the second expansion
  // from starting a load of its own.
  EXPECT_EQ(st.productsState(u"acme"_s), PlatformAdminState::Products::loading);
  ASSERT_TRUE(waitFor([&] { return page.fake.gates.size() == 1; }));
  page.fake.gates.front().complete();
  ASSERT_TRUE(waitFor([&] { return st.productsState(u"acme"_s) == PlatformAdminState::Products::list; }));
  EXPECT_EQ(page.fake.count("listProducts"), 1);
  st.setExpanded(u"acme"_s, false);
  st.setExpanded(u"acme"_s, true);
  finish(st.refresh());
  // Closing and opening the tile and reloading the tenants all use the rows already there. Holding
  // is still on, so another load would also have waited at a gate.
  EXPECT_EQ(page.fake.count("listProducts"), 1);
  EXPECT_EQ(st.productsState(u"acme"_s), PlatformAdminState::Products::list);
}

// A change made while a load runs: the old load's rows are not kept, a second load follows and
// its answer, with the new product, is what the tile shows.
TEST_F(PlatformAdminFlows, AReloadAskedForDuringALoadIsNotLost) {
  Page page;
  page.fake.tenants = {tenant("acme", "Acme", true, true)};
  page.fake.products["acme"] = {product("shop", false)};
  page.fake.holdProducts = true;
  page.make();
  auto& st = *page.state;
  finish(st.refresh());
  // Starts the first load, which copies the rows with only "shop" and then waits at its gate.
  st.setExpanded(u"acme"_s, true);
  ASSERT_TRUE(waitFor([&] { return page.fake.gates.size() == 1; }));
  page.keyName = std::pair(u"blog"_s, u"Blog"_s);
  auto creating = capture(st.createProduct(u"acme"_s));
  // The creation ends while the first load is still held, so it does not wait for that load.
  ASSERT_TRUE(waitFor([&] { return creating->done; }));
  page.fake.gates.front().complete();  // the old answer: only "shop"
  // A second gate appears only once the first load has returned and its follow-up has started.
  ASSERT_TRUE(waitFor([&] { return page.fake.gates.size() == 2; }));
  // Still loading and not a list: showing the old rows here would hide the new product for a
  // moment.
  EXPECT_EQ(st.productsState(u"acme"_s), PlatformAdminState::Products::loading);
  page.fake.gates.back().complete();
  ASSERT_TRUE(waitFor([&] { return st.productsState(u"acme"_s) == PlatformAdminState::Products::list; }));
  ASSERT_EQ(st.products(u"acme"_s)->size(), 2u);
  EXPECT_EQ(st.products(u"acme"_s)->back().externalKey, "blog");
  // Exactly two: the request made during the load leads to one follow-up and no further ones.
  EXPECT_EQ(page.fake.count("listProducts"), 2);
}

TEST_F(PlatformAdminFlows, OwnersDeletionsAndTheTenantChoice) {
  Page page;
  // One tenant with blanks around its name, one without a key and one without a name, for the
  // choice at the end of the test.
  page.fake.tenants = {tenant("acme", "  Acme ", true, true), tenant(std::nullopt, "Nameless", false, false),
                       tenant("bare", std::nullopt, false, false)};
  page.make();
  auto& st = *page.state;
  // Set up support: no picker, no owner.
  finish(st.provisionSupportTeam(u"acme"_s, product("shop", false)));
  EXPECT_TRUE(page.asked.picks.empty());
  // A change to a product's support reloads that tenant's products, so the last call is a
  // listProducts.
  EXPECT_EQ(page.fake.calls.back().rfind("listProducts", 0), 0u);
  EXPECT_EQ(page.fake.count("provisionSupportTeam acme shop null"), 1);
  // Change owner: a closed picker sends nothing; a pick sends the id.
  finish(st.provisionSupportTeam(u"acme"_s, product("shop", true, 1)));
  EXPECT_EQ(page.asked.picks, std::vector<QString>{u"Change owner"_s});
  // `picked` is still empty, so the count stays at the one call made by the setup above.
  EXPECT_EQ(page.fake.count("provisionSupportTeam"), 1);
  proto::RoomParticipant bob;
  bob.messengerUserId = 77;
  page.picked = bob;
  finish(st.provisionSupportTeam(u"acme"_s, product("shop", true, 1)));
  EXPECT_EQ(page.fake.count("provisionSupportTeam acme shop 77"), 1);
  // The message takes the address from the exception; no address was typed in this flow.
  page.fake.failure = std::make_exception_ptr(proto::OperatorEmailNotResolvedException("x@y.test"));
  finish(st.provisionSupportTeam(u"acme"_s, product("shop", true, 1)));
  EXPECT_EQ(page.asked.snacks.back(), u"User x@y.test not found — they have never signed in"_s);

  // The same counts as in the phrase test, now set into the full message.
  page.fake.failure = std::make_exception_ptr(proto::ProductInUseException("shop", 2, 0, 1, 0, 5, 0));
  finish(st.deleteProduct(u"acme"_s, product("shop", true, 1)));
  EXPECT_EQ(page.asked.snacks.back(),
            u"Product is in use and was not deleted: 2 rooms, 1 bot, 5 devices. Clear that first — otherwise "
            u"conversations would outlive the product."_s);

  // The add menu's product waits for the tenants and offers only those with a key.
  auto creating = capture(st.createProduct());
  // createProduct() was started before the tenants had been loaded and is waiting, so it is
  // captured and not finished. This load lets it go on.
  finish(st.refresh());
  ASSERT_TRUE(waitFor([&] { return creating->done; }));
  ASSERT_TRUE(page.asked.choices);
  // The labels fit a name, a blank and the key in brackets, trimmed as a whole: "  Acme " keeps
  // its inner blank, which makes two before the bracket, and a missing name leaves just "(bare)".
  // The tenant without a key is not offered.
  EXPECT_EQ(*page.asked.choices, (std::vector<std::pair<QString, QString>>{{u"Acme  (acme)"_s, u"acme"_s},
                                                                        {u"(bare)"_s, u"bare"_s}}));
  // `chosen` is empty, so the choice was closed and nothing is created.
  EXPECT_EQ(page.fake.count("createProduct"), 0);
}

// ---- tenant support, teams and members

struct Directory {
  Fake fake;
  std::vector<QString> snacks;
  std::optional<proto::RoomParticipant> picked;
  std::optional<std::pair<QString, QString>> typed;
  int opened = 0;
  std::unique_ptr<TenantDirectoryState> state;
  // When set, the picker stays open until the test completes this; otherwise it answers at once
  // with `picked`.
  std::shared_ptr<async::Completion<std::optional<proto::RoomParticipant>>> pickGate;

  // The team with id 9 is passed for each kind, so the member calls in these tests carry a 9.
  void make(TenantDirectoryState::Kind kind) {
    TenantDirectoryState::Dialogs d;
    d.pickUser = [this](QString) { return pickAnswer(this); };
    d.confirm = [](QString, QString, QString) { return true; };
    d.newTeam = [this] { return typed; };
    d.snack = [this](const QString& t) { snacks.push_back(t); };
    d.openTeam = [this](proto::TeamView) { return openAnswer(this); };
    proto::TeamView team;
    team.id = 9;
    team.name = "Ops";
    state = std::make_unique<TenantDirectoryState>(kind, fakeAdmin(fake), u"acme"_s, team, d);
  }
  // Takes the Directory by pointer, so `picked` is read when the picker opens. The gate is copied
  // into the coroutine first, which keeps it alive for as long as the wait lasts.
  static QCoro::Task<std::optional<proto::RoomParticipant>> pickAnswer(Directory* d) {
    if (d->pickGate) {
      auto gate = d->pickGate;
      auto answer = co_await *gate;
      co_return answer;
    }
    co_return d->picked;
  }
  static QCoro::Task<> openAnswer(Directory* d) {
    ++d->opened;
    co_return;
  }
};

// A 409 as the RPC layer reports it, with the name of the conflict somewhere inside a longer
// message, so the screens have to search the text for it.
std::exception_ptr conflict(const char* text) {
  return std::make_exception_ptr(rpc::RpcClientException(std::string("Unknown error, data: ") + text, 409));
}

TEST_F(TenantDirectory, TeamsNameTheirConflictsAndReloadAfterTheMembersPage) {
  Directory dir;
  proto::TeamView ops;
  ops.id = 9;
  ops.name = "Ops";
  ops.memberCount = 3;
  dir.fake.teams = {ops};
  dir.make(TenantDirectoryState::Kind::teams);
  auto& st = *dir.state;
  finish(st.load());
  ASSERT_TRUE(st.entries());
  ASSERT_EQ(st.entries()->size(), 1u);
  EXPECT_EQ(st.entries()->at(0).memberCount, 3);

  // Blank names create nothing; a blank description goes as none.
  EXPECT_FALSE(TenantDirectoryState::newTeamValues(u"   "_s, u"x"_s));
  // The name is trimmed, and a description of blanks only becomes none rather than an empty
  // string.
  const auto values = TenantDirectoryState::newTeamValues(u" Sales "_s, u"  "_s);
  ASSERT_TRUE(values);
  EXPECT_EQ(values->first, "Sales");
  EXPECT_FALSE(values->second);
  dir.typed = std::pair(u" "_s, u"d"_s);
  finish(st.add());
  EXPECT_EQ(dir.fake.count("createTeam"), 0);
  dir.typed = std::pair(u"Sales"_s, u" "_s);
  finish(st.add());
  EXPECT_EQ(dir.fake.count("createTeam Sales null"), 1);
  // The first load and the one after the team was created; the blank name before it caused neither
  // a call nor a reload.
  EXPECT_EQ(dir.fake.count("listTeams"), 2);

  const int lists = dir.fake.count("listTeams");
  // Only the taken name has a text of its own here. TeamFull concerns members, so when creating a
  // team it gets the general text, just like an unknown conflict. `typed` still holds "Sales", so
  // each round reaches the call.
  for (const char* text : {"connectTenantAdmin.createTeam: TeamNameTaken: Sales", "TeamFull", "boom"}) {
    dir.fake.failure = conflict(text);
    finish(st.add());
  }
  EXPECT_EQ(dir.snacks, (std::vector<QString>{u"A team with this name already exists"_s,
                                              u"Action failed — try again"_s, u"Action failed — try again"_s}));
  EXPECT_EQ(dir.fake.count("listTeams"), lists);

  finish(st.open(st.entries()->at(0)));
  EXPECT_EQ(dir.opened, 1);
  // The members page may have changed the member counts, so the list is loaded again once that
  // page has closed.
  EXPECT_EQ(dir.fake.count("listTeams"), lists + 1);
}

TEST_F(TenantDirectory, MembersNameAFullTeamAndAPickAfterClosingCallsNothing) {
  Directory dir;
  dir.make(TenantDirectoryState::Kind::teamMembers);
  proto::RoomParticipant bob;
  bob.messengerUserId = 5;
  dir.picked = bob;
  dir.fake.failure = conflict("connectTenantAdmin.addTeamMember: TeamFull: at most 1");
  finish(dir.state->add());
  EXPECT_EQ(dir.snacks, std::vector<QString>{u"The team is already at its member limit"_s});
  finish(dir.state->add());
  // The refused attempt is counted as well, because the fake records a call before it fails.
  EXPECT_EQ(dir.fake.count("addTeamMember 9 5"), 2);
  // Only the add that succeeded reloads the members.
  EXPECT_EQ(dir.fake.count("listTeamMembers 9"), 1);

  // The screen closes while the picker is open.
  Directory gone;
  gone.pickGate = std::make_shared<async::Completion<std::optional<proto::RoomParticipant>>>();
  gone.make(TenantDirectoryState::Kind::support);
  // The task is now waiting in the picker, so it cannot be finished here, only captured.
  auto adding = capture(gone.state->add());
  // Destroys the state while its own add() is suspended. When the picker answers, the coroutine
  // has to notice this before it touches a member.
  gone.state.reset();
  // A real person is picked, so only the closed screen can be the reason that no call follows.
  gone.pickGate->complete(std::optional(bob));
  // The task must still come to an end and not stay suspended for good.
  ASSERT_TRUE(waitFor([&] { return adding->done; }));
  EXPECT_EQ(gone.fake.count("addTenantSupportMember"), 0);
}

TEST_F(TenantDirectory, SupportAddsWithoutATierAndTheEmptyTextsShow) {
  Directory dir;
  dir.make(TenantDirectoryState::Kind::support);
  finish(dir.state->load());
  // A loaded but empty list, which differs from no list at all: the empty text may only be shown
  // once the answer is there.
  ASSERT_TRUE(dir.state->entries());
  EXPECT_TRUE(dir.state->entries()->empty());
  proto::RoomParticipant bob;
  bob.messengerUserId = 5;
  dir.picked = bob;
  finish(dir.state->add());
  EXPECT_EQ(dir.fake.count("addTenantSupportMember 5 null"), 1);
  // The screen starts its own load. The fake answers support lists with no one, even after the add
  // above, so the empty text is due.
  TenantDirectoryScreen page(TenantDirectoryState::Kind::support, fakeAdmin(dir.fake), u"acme"_s, u"Acme"_s);
  ASSERT_TRUE(waitFor([&] { return page.state().entries().has_value(); }));
  // Collects the text of every label, so the check does not depend on where the screen puts it; on
  // failure all texts are printed.
  QStringList texts;
  for (auto* l : page.findChildren<QLabel*>()) texts << l->text();
  EXPECT_TRUE(texts.contains(u"Nobody — operators are listed per product team"_s)) << texts.join(u'|').toStdString();
  EXPECT_TRUE(texts.contains(u"Acme (acme)"_s));
}

// ---- the secret dialog

TEST_F(PlatformAdminSecretDialog, OnlyOkClosesItAndTheListReloadsAfter) {
  Fake fake;
  fake.tenants = {tenant("acme", "Acme", true, false)};
  PlatformAdminDialogs d;
  // Only the snack bar is replaced. showSecret is left unset, so the screen brings up its own
  // dialog, which is what this test is about.
  d.snack = [](const QString&) {};
  PlatformAdminScreen screen(fakeAdmin(fake), d);
  screen.resize(600, 500);
  screen.show();
  ASSERT_TRUE(waitFor([&] { return screen.state().tenants().has_value(); }));
  bool escapeKept = false;
  QString shown;
  // Has to be set before the call below: the dialog is modal, and the timer fires in the event
  // loop that runs while it is open.
  QTimer::singleShot(50, [&] {
    QWidget* dialog = QApplication::activeModalWidget();
    ASSERT_NE(dialog, nullptr);
    QTest::keyClick(dialog, Qt::Key_Escape);
    // Read right after the key press and before OK is clicked, since the dialog is gone by the
    // time the test goes on.
    escapeKept = dialog->isVisible();
    if (auto* field = dialog->findChild<CopyableField*>()) shown = field->value();
    auto* ok = dialog->findChild<QPushButton*>(u"platformSecretOk"_s);
    ASSERT_NE(ok, nullptr);
    // Closes the dialog and so lets enableAndGenerate() go on to the reload.
    ok->click();
  });
  finish(screen.state().enableAndGenerate(u"acme"_s));
  EXPECT_TRUE(escapeKept);
  EXPECT_EQ(shown, u"svc-secret-1"_s);
  // The screen's own first load and the one after the dialog was closed.
  EXPECT_EQ(fake.count("listTenants"), 2);
}

}  // namespace
}  // namespace kiv::messenger::testing
