// A monitor's detail and the folder/monitor pages offscreen on virtual time: the rule tables
// (numbers, dates, days left, forms, labels), then the detail's actions, the alert rules, the
// value thresholds and the members against the test server.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>

#include <QApplication>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDialog>
#include <QKeyEvent>
#include <QMenu>
#include <QTimer>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QStackedWidget>
#include <QStandardItemModel>
#include <QTest>

#include "i18n/kiv_l10n.h"
#include "pulse/pulse_detail.h"
#include "pulse/pulse_pages.h"
#include "pulse_test_support.h"
#include "ui/shared_components.h"
#include "widgets/navigator.h"
#include "widgets/ui_context.h"

namespace kiv::messenger::testing {
namespace {

using namespace std::chrono_literals;
using namespace Qt::StringLiterals;
using testserver::Reply;
using A = PulseDetailAction;

// The function-local static keeps the texts loaded and owned for the rest of the run, so the
// returned reference stays valid after the call. They load once, on the first call.
const KivL10n& englishTexts() {
  static auto s = KivL10n::forLanguage(UiLanguage::en);
  return *s;
}

// One hour in milliseconds, the unit of the timestamps below. It is 64 bits wide, so sums with
// epoch times near 1.8e12 do not overflow.
constexpr std::int64_t kHour = 3'600'000;

// ---- tables

TEST(PulseDetailTables, WholeNumbersAndTheTwoForms) {
  // Spaces around the number and a leading plus are accepted; a space inside it or a lone sign is
  // not. The 64-bit limits are both inclusive: 9223372036854775807 parses, and one more gives
  // nullopt instead of wrapping round.
  const std::pair<QString, std::optional<std::int64_t>> numbers[] = {
      {u"0"_s, 0},  {u" -1 "_s, -1}, {u"+7"_s, 7}, {u""_s, std::nullopt}, {u"abc"_s, std::nullopt},
      {u"1 2"_s, std::nullopt}, {u"-"_s, std::nullopt},
      {u"9223372036854775807"_s, INT64_MAX}, {u"-9223372036854775808"_s, INT64_MIN},
      {u"9223372036854775808"_s, std::nullopt}, {u"1234567890123456789012345"_s, std::nullopt}};
  for (const auto& [text, want] : numbers) EXPECT_EQ(pulseWholeNumber(text), want) << text.toStdString();

  // The edit form takes its starting values from the monitor, and submit() gives nothing until one
  // of them differs. The result then carries all three fields: changing the period to 900 still
  // returns grace 60 and the name "db".
  proto::PulseMonitor m;
  m.name = "db";
  m.periodSeconds = 300;
  m.graceSeconds = 60;
  PulseEditForm f(m);
  EXPECT_FALSE(f.submit()) << "unchanged";
  f.period = 900;
  EXPECT_EQ(f.submit(), (PulseEditForm::Result{.grace = 60, .name = u"db"_s, .period = 900}));
  // Dirty means different from the starting values, not touched: going from 300 to 900 and back to
  // 300 leaves nothing to save.
  f.period = 300;
  EXPECT_FALSE(f.dirty()) << "its own period again";
  f.name = u"  db  "_s;
  EXPECT_FALSE(f.dirty()) << "spaces around the name";
  // The grace has really changed here, from 60 to 61, so the blank name is what makes the form
  // invalid. A changed field does not make up for a bad one.
  f.name = u"   "_s;
  f.grace = u"61"_s;
  EXPECT_FALSE(f.valid());
  f.name = u"db"_s;
  // With the name back to "db", the grace decides alone. Zero is the lowest value that submits;
  // negative, empty, non-numeric and too long texts are refused rather than clamped.
  for (const auto& [grace, ok] : {std::pair{u"0"_s, true}, {u"-1"_s, false}, {u""_s, false}, {u"abc"_s, false},
                                  {u"1234567890123456789012345"_s, false}}) {
    f.grace = grace;
    EXPECT_EQ(f.submit().has_value(), ok) << grace.toStdString();
  }

  // The target form differs from the edit form in one rule: it submits even when nothing was
  // changed, so a user can confirm the target as it stands.
  proto::PulseTlsProbe probe;
  probe.connectHost = "a.example";
  probe.port = 443;
  probe.serverName = "a.example";
  PulseTargetForm t(probe);
  EXPECT_EQ(t.submit(), (PulseTargetForm::Result{.host = u"a.example"_s, .port = 443, .sni = u"a.example"_s}))
      << "confirmed unchanged";
  // The valid ports run from 1 to 65535, both included, and the table checks the value just
  // outside each end. Spaces around the number are ignored.
  for (const auto& [port, ok] : {std::pair{u"0"_s, false}, {u"65536"_s, false}, {u"1"_s, true}, {u"65535"_s, true},
                                 {u" 443 "_s, true}}) {
    t.port = port;
    EXPECT_EQ(t.valid(), ok) << port.toStdString();
  }
  // The port is a good one again, so the blank host alone must make the form invalid.
  t.port = u"443"_s;
  t.host = u" "_s;
  EXPECT_FALSE(t.valid());
}

TEST(PulseDetailTables, DatesInAnyZoneAndDaysLeftTruncate) {
  // The instant is built in UTC, so the expected texts do not depend on the zone of the machine
  // that runs the test.
  const std::int64_t midnight = QDateTime(QDate(2026, 1, 5), QTime(0, 0), Qt::UTC).toMSecsSinceEpoch();
  const QByteArray before = qgetenv("TZ");
  // One zone lies ahead of UTC and one behind. Midnight UTC on 5 January is 09:00 that day in
  // Tokyo but 16:00 on 4 January in Los Angeles, so a formatter that used local time would get the
  // hour wrong in both and the date wrong in the second.
  for (const char* zone : {"Asia/Tokyo", "America/Los_Angeles"}) {
    qputenv("TZ", zone);
    // The C library keeps its zone data between calls; tzset() makes it read the changed TZ
    // variable.
    tzset();
    EXPECT_EQ(pulseUtcDate(midnight), u"2026-01-05 00:00 UTC"_s) << zone;
    EXPECT_EQ(pulseUtcDate(midnight + 9 * kHour + 5 * 60'000), u"2026-01-05 09:05 UTC"_s) << zone;
  }
  qputenv("TZ", before);
  tzset();
  const std::int64_t now = 1'800'000'000'000;
  auto at = [](std::int64_t ms) { return std::optional(proto::Timestamp::fromMillisUtc(ms)); };
  // A certificate without an expiry date has no day count at all, which is not the same as zero
  // days.
  EXPECT_EQ(pulseDaysLeft(std::nullopt, now), std::nullopt);
  // Days are whole and cut toward zero, so 23 hours before and 23 hours after the expiry both read
  // 0. Past that, -30 h / 24 h = -1.25 gives -1, where rounding down would give -2; 10 days and 5
  // hours gives 10.
  EXPECT_EQ(pulseDaysLeft(at(now + 23 * kHour), now), 0);
  EXPECT_EQ(pulseDaysLeft(at(now - 23 * kHour), now), 0);
  EXPECT_EQ(pulseDaysLeft(at(now - 25 * kHour), now), -1);
  EXPECT_EQ(pulseDaysLeft(at(now - 30 * kHour), now), -1);
  EXPECT_EQ(pulseDaysLeft(at(now + 10 * 24 * kHour + 5 * kHour), now), 10);
}

TEST(PulseDetailTables, CardRowsIncidentStatesAndLabels) {
  const std::int64_t now = 1'800'000'000'000;
  proto::PulseTlsProbe p;
  p.lastSubject = "CN=x";
  EXPECT_TRUE(pulseCertificateRows(englishTexts(), p, std::nullopt, now).empty()) << "no thumbprint: no rows";
  p.lastSubject.reset();
  p.lastThumbprint = "AB:CD";
  EXPECT_TRUE(pulseCertificateRows(englishTexts(), p, std::nullopt, now).empty()) << "a thumbprint alone: no rows";
  // Now the thumbprint comes with details, so rows appear. The subject is made of markup to check
  // that the row builder passes it on unchanged; showing it as plain text is left to the label.
  p.lastSubject = "<b>x</b><img src=http://evil/>";
  p.lastNotAfter = proto::Timestamp::fromMillisUtc(now - 30 * kHour);
  p.lastLatencyMs = 42;
  proto::PulseExpiryReminder r;
  // The thresholds are one comma-separated text, and the last row shows it as it is. Behind it
  // stands the last threshold notified, or "none yet" while that is unset.
  r.thresholdDays = "30,14,7,1";
  auto rows = pulseCertificateRows(englishTexts(), p, r, now);
  std::vector<QString> labels, values;
  for (const auto& row : rows) {
    labels.push_back(row.label);
    values.push_back(row.value);
  }
  // The order of the rows is part of the check, because the values below are read by index. The
  // expiry lies 30 hours back, so the third value is -1 after truncation.
  EXPECT_EQ(labels, (std::vector<QString>{u"Subject"_s, u"Valid until"_s, u"Days left"_s, u"Handshake"_s,
                                          u"Last reminder"_s}));
  EXPECT_EQ(values[0], u"<b>x</b><img src=http://evil/>"_s);
  EXPECT_EQ(values[2], u"-1"_s);
  EXPECT_EQ(values[3], u"42 ms"_s);
  EXPECT_EQ(values[4], u"30,14,7,1 · none yet"_s);
  r.lastNotifiedThreshold = 7;
  EXPECT_EQ(pulseCertificateRows(englishTexts(), p, r, now).back().value, u"30,14,7,1 · 7"_s);
  // The handshake label reads the same in the Russian texts as in the English ones.
  auto ru = KivL10n::forLanguage(UiLanguage::ru);
  EXPECT_EQ(pulseCertificateRows(*ru, p, r, now)[3].label, u"Handshake"_s);

  // The state comes from which timestamps are set: none means open, an acknowledgement means in
  // progress. A resolution wins over an acknowledgement, as the last step shows with both set.
  proto::PulseIncident i;
  EXPECT_EQ(pulseIncidentState(englishTexts(), i), u"open"_s);
  i.ackedAt = proto::Timestamp::fromMillisUtc(now);
  EXPECT_EQ(pulseIncidentState(englishTexts(), i), u"in progress"_s);
  i.resolvedAt = proto::Timestamp::fromMillisUtc(now);
  EXPECT_EQ(pulseIncidentState(englishTexts(), i), u"resolved"_s);

  // "late" and "ok" read in English just as they are stored, while "down" gets a capital letter.
  // The rule titles below use the same capitalised form.
  EXPECT_EQ(pulseSeverityLabel(englishTexts(), "late"), u"late"_s);
  EXPECT_EQ(pulseSeverityLabel(englishTexts(), "ok"), u"ok"_s);
  EXPECT_EQ(pulseSeverityLabel(englishTexts(), "down"), u"Down"_s);
  proto::PulseMonitor m;
  // The row mixes units: the period of 300 seconds is shown as 5 min, while the grace of 120 stays
  // in seconds.
  m.periodSeconds = 300;
  m.graceSeconds = 120;
  EXPECT_EQ(pulsePeriodRow(englishTexts(), m), u"Period 5 min · grace 120s"_s);
}

TEST(PulsePagesTables, BoundsRulesAndNames) {
  // A comma or a dot may be the decimal sign, and the digits on one side of it may be left out.
  // Two separators, hex notation and an exponent without digits are refused. So is whatever is not
  // finite, including 1e999, which is well formed but beyond the range of a double.
  const std::pair<QString, std::optional<double>> bounds[] = {
      {u"80"_s, 80.0},   {u"1,5"_s, 1.5},  {u" -2.5e3 "_s, -2500.0}, {u".5"_s, 0.5},   {u"5."_s, 5.0},
      {u"nan"_s, std::nullopt}, {u"inf"_s, std::nullopt}, {u"-Infinity"_s, std::nullopt},
      {u"1e999"_s, std::nullopt}, {u"0x1p3"_s, std::nullopt}, {u"1,000.5"_s, std::nullopt},
      {u""_s, std::nullopt}, {u"."_s, std::nullopt}, {u"1e"_s, std::nullopt}};
  for (const auto& [text, want] : bounds) EXPECT_EQ(pulseParseBound(text), want) << text.toStdString();
  // A whole bound keeps one decimal, so 80 reads "80.0", and 1.15 shows no digits from its binary
  // rounding.
  EXPECT_EQ(pulseBoundText(80), u"80.0"_s);
  EXPECT_EQ(pulseBoundText(1.15), u"1.15"_s);
  // The warning bound is set first but the error part leads the text, so the order comes from the
  // describing function and not from how the threshold was filled in.
  proto::PulseValueThreshold t;
  t.warnAbove = 80;
  t.errorBelow = 1.5;
  EXPECT_EQ(pulseDescribeThreshold(englishTexts(), t), u"Error below 1.5 · Warn above 80.0"_s);

  proto::PulseAlertRule rule;
  rule.minSeverity = "down";
  rule.roomId = 12;
  EXPECT_EQ(pulseRuleTitle(englishTexts(), rule), u"≥ Down → room 12"_s);
  // A severity the client has no label for is shown as received, so the title of such a rule is
  // still readable.
  rule.minSeverity = "fatal";
  EXPECT_EQ(pulseRuleTitle(englishTexts(), rule), u"≥ fatal → room 12"_s);
  proto::RoomSummary room;
  room.id = 5;
  // A name of nothing but spaces counts as no name and falls back to the id. A real name is
  // returned with its spaces kept, so " Ops " is not trimmed here.
  room.name = "  ";
  EXPECT_EQ(pulseRoomLabel(room), u"#5"_s);
  room.name = " Ops ";
  EXPECT_EQ(pulseRoomLabel(room), u" Ops "_s);
  // A room is the one thing the form insists on; the severity starts at "warn". An escalation time
  // that does not parse is left out of the rule instead of blocking it: "abc" gives a rule without
  // escalation, " 15 " gives 15 minutes.
  PulseNewRuleForm form;
  EXPECT_FALSE(form.submit());
  form.roomId = 5;
  form.escalation = u"abc"_s;
  EXPECT_EQ(form.submit(), (PulseNewRule{.roomId = 5, .minSeverity = "warn"}));
  form.escalation = u" 15 "_s;
  // The list of user ids loses its outer spaces and is then passed on as text, not split into
  // numbers.
  form.responsible = u" 1,2 "_s;
  EXPECT_EQ(form.submit(), (PulseNewRule{.roomId = 5, .minSeverity = "warn", .escalateAfterMinutes = 15,
                                         .level1UserIds = "1,2"}));

  struct NameCase {
    std::optional<std::string> display, user;
    bool inherited;
    QString name, subtitle;
  };
  // The name is the trimmed display name, else "@" with the trimmed username, else "#" with the
  // id. The subtitle is the username when there is one, else the role. An inherited member shows
  // the role and where it comes from even with a username, as the last row has it.
  const NameCase names[] = {
      {" Ann ", "ann", false, u"Ann"_s, u"@ann"_s},
      {"  ", " bob ", false, u"@bob"_s, u"@bob"_s},
      {std::nullopt, std::nullopt, false, u"#7"_s, u"Admin"_s},
      {"Cy", "cy", true, u"Cy"_s, u"Admin · Inherited from folder"_s},
  };
  for (const auto& c : names) {
    proto::PulseMemberView v{.messengerUserId = 7, .displayName = c.display, .username = c.user, .role = "admin",
                             .inherited = c.inherited};
    EXPECT_EQ(pulseMemberName(v), c.name);
    EXPECT_EQ(pulseMemberSubtitle(englishTexts(), v), c.subtitle);
  }
  EXPECT_EQ(pulseRoleLabel(englishTexts(), "auditor"), u"auditor"_s);
}

// ---- against the test server

class PulseDetailTest : public PulseServerFixture {
 protected:
  void SetUp() override {
    PulseServerFixture::SetUp();
    // Pages are pushed inside the messenger's scope, as the shell's window has it.
    UiContext::set(&window, UiContext{});
    // Child widgets become visible only when their parent is, so the window is shown before the
    // tests put pages and sheets in it.
    window.resize(600, 800);
    window.show();
  }
  void TearDown() override {
    // The pages are children of `window`, a member that lives until the fixture object itself is
    // destroyed. Deleting them here ends them and their models before the base teardown runs, not
    // after it.
    qDeleteAll(window.findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly));
    PulseServerFixture::TearDown();
  }
  // Direct access to the server's data, for preparing and checking state without going through the
  // client. What is done here is not counted by sent().
  testserver::PulseModel& pm() { return server->model().pulse(); }
  std::shared_ptr<KivMessengerPulse> pulse() { return runtime->pulse(); }
  // Answers the next row menu once it is up: notes its items, then picks the first or closes it.
  void answerRowMenu(bool choose) {
    menuOffered.clear();
    // The call that opens a row menu returns once the menu is answered, so the answer has to be
    // queued beforehand. The zero timer then fires from the menu's own event loop, while the popup
    // is up. Call this before the event or method that opens the menu.
    QTimer::singleShot(0, [this, choose] {
      auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
      // A failed ASSERT inside the lambda leaves the lambda, not the test body.
      ASSERT_NE(menu, nullptr);
      for (QAction* a : menu->actions()) menuOffered << a->text();
      if (!choose) {
        menu->close();
        return;
      }
      // The first action is made current and confirmed with Return, so the menu closes through its
      // normal key handling and reports the choice to its opener.
      menu->setActiveAction(menu->actions().front());
      QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
      QApplication::sendEvent(menu, &enter);
    });
  }
  QStringList menuOffered;
  proto::PulseMonitor heartbeat(const std::string& name = "db") {
    // Created as `me`, with a period of 300 seconds and a grace of 60. The token that comes with a
    // new monitor is dropped here, so a test that needs it calls createMonitor itself.
    return pm().createMonitor(me, name, std::nullopt, 300, 60).monitor;
  }
  proto::PulseMonitor probeMonitor() {
    pm().seedAllowlistEntry("192.0.2.10", std::nullopt, 443, std::nullopt);
    // The host comes from an address block reserved for documentation, so it belongs to no real
    // machine. Host and port match the allowlist entry seeded above.
    testserver::PulseModel::ProbeInput in{.name = "site", .connectHost = "192.0.2.10", .port = 443,
                                          .serverName = "site.example", .periodSeconds = 3600,
                                          .graceSeconds = 60, .timeoutSeconds = 10,
                                          .validationMode = "publicPki"};
    // Creating a probe returns the probe and not its monitor, so the monitor is looked up in the
    // list by the id the probe carries.
    const auto probe = pm().createTlsProbeMonitor(me, in);
    for (const auto& m : pm().listMonitors(me))
      if (m.id == probe.monitorId) return m;
    return {};
  }
  std::unique_ptr<PulseDetailModel> model(const proto::PulseMonitor& m, std::optional<std::string> role = "owner",
                                          std::vector<proto::PulseFolder> folders = {},
                                          std::function<void()> onChanged = {}) {
    auto d = std::make_unique<PulseDetailModel>(
        PulseDetailInputs{.pulse = pulse(), .monitor = m, .folders = std::move(folders), .role = role,
                          .onChanged = std::move(onChanged)});
    // Waits for the incident list, whether it loads or fails, so that tests start from a settled
    // model. It does not wait for a probe: a test that needs probe() must pump for it.
    EXPECT_TRUE(pump([&] { return !d->incidentsLoading(); }));
    return d;
  }
  // Just the tags, in the order of reporting. Tests compare the whole vector, so an extra or
  // missing report fails them as well as a wrong name.
  std::vector<ErrorTags> reported() const {
    std::vector<ErrorTags> out;
    for (const auto& e : reporter->entries) out.push_back(e.tags);
    return out;
  }
  QWidget window;
};

std::vector<A> shown(const PulseDetailModel& d) {
  std::vector<A> out;
  for (const auto& b : d.actions()) out.push_back(b.action);
  return out;
}

TEST_F(PulseDetailTest, TheActionTableOverRolesKindsProbeFoldersAndPause) {
  auto hb = heartbeat();
  const std::vector<proto::PulseFolder> folders{pm().createFolder(me, "Ops", std::nullopt)};
  struct Case {
    std::optional<std::string> role;
    bool withFolders;
    std::vector<A> want;
  };
  // No role, an unknown role and viewer all get the members page alone. Admin adds everything but
  // moving and deleting, which take an owner. Move also needs a folder to go to, so it drops out
  // of the last row.
  const Case cases[] = {
      {std::nullopt, true, {A::members}},
      {"superuser", true, {A::members}},
      {"viewer", true, {A::members}},
      {"admin", true, {A::edit, A::pause, A::rotateToken, A::alerts, A::thresholds, A::members}},
      {"owner", true, {A::edit, A::pause, A::rotateToken, A::alerts, A::thresholds, A::move, A::members, A::remove}},
      {"owner", false, {A::edit, A::pause, A::rotateToken, A::alerts, A::thresholds, A::members, A::remove}},
  };
  for (const auto& c : cases) {
    auto d = model(hb, c.role, c.withFolders ? folders : std::vector<proto::PulseFolder>{});
    EXPECT_EQ(shown(*d), c.want) << c.role.value_or("none");
    // A default incident is neither acknowledged nor resolved, so the role alone decides whether
    // it can be taken.
    EXPECT_EQ(d->canTake(proto::PulseIncident{}), c.role == "admin" || c.role == "owner");
  }
  // Kinds the server may add, and near misses of "tlsProbe": beats like a heartbeat (token,
  // thresholds, no check now) but are not editable, for every role that sees actions.
  struct KindCase {
    const char* kind;
    std::optional<std::string> role;
    std::vector<A> want;
  };
  const KindCase kinds[] = {
      {"agent", "owner", {A::pause, A::rotateToken, A::alerts, A::thresholds, A::move, A::members, A::remove}},
      {"agent", "admin", {A::pause, A::rotateToken, A::alerts, A::thresholds, A::members}},
      {"agent", "viewer", {A::members}},
      {"TlsProbe", "owner", {A::pause, A::rotateToken, A::alerts, A::thresholds, A::move, A::members, A::remove}},
      {"tlsprobe", "admin", {A::pause, A::rotateToken, A::alerts, A::thresholds, A::members}},
      {"", "owner", {A::pause, A::rotateToken, A::alerts, A::thresholds, A::move, A::members, A::remove}},
      {"heartbeat ", "admin", {A::pause, A::rotateToken, A::alerts, A::thresholds, A::members}},
  };
  for (const auto& c : kinds) {
    // The kind is changed on the client's copy only; the server still holds a plain heartbeat. The
    // match is exact, so a different case or a trailing space already makes it another kind.
    auto other = hb;
    other.kind = c.kind;
    auto d = model(other, c.role, folders);
    EXPECT_EQ(shown(*d), c.want) << "'" << c.kind << "' as " << c.role.value_or("none");
    EXPECT_FALSE(d->isProbe()) << c.kind;
    EXPECT_FALSE(d->probe().has_value()) << "no probe is loaded for " << c.kind;
  }
  // A probe: check now instead of the token, no thresholds, and the target only once loaded.
  auto site = probeMonitor();
  // The model() helper pumps until the incidents are in, and the probe could arrive meanwhile.
  // Building the model directly lets the first check see the actions before any answer.
  auto d = std::make_unique<PulseDetailModel>(
      PulseDetailInputs{.pulse = pulse(), .monitor = site, .folders = {}, .role = "owner", .onChanged = {}});
  EXPECT_EQ(shown(*d), (std::vector<A>{A::edit, A::pause, A::checkNow, A::alerts, A::members, A::remove}));
  ASSERT_TRUE(pump([&] { return d->probe().has_value() && !d->incidentsLoading(); }));
  EXPECT_EQ(shown(*d),
            (std::vector<A>{A::edit, A::pause, A::checkNow, A::alerts, A::changeTarget, A::members, A::remove}));
  // Paused: check now disabled; busy: every gated button disabled, the pages stay.
  pm().setPaused(me, *site.id, true);
  site.paused = true;
  auto paused = model(site, "admin");
  // The third button is check now, after edit and pause, as in the lists above.
  EXPECT_FALSE(paused->actions()[2].enabled);
  paused->togglePause();
  ASSERT_TRUE(paused->busy());
  for (const auto& b : paused->actions())
    EXPECT_EQ(b.enabled, b.action == A::alerts || b.action == A::members) << static_cast<int>(b.action);
  ASSERT_TRUE(pump([&] { return !paused->busy(); }));
  EXPECT_FALSE(paused->monitor().paused) << "the answer replaces the sheet's copy";
}

TEST_F(PulseDetailTest, EachActionsCallResultAndFailureName) {
  auto hb = heartbeat();
  auto site = probeMonitor();
  const auto ops = pm().createFolder(me, "Ops", std::nullopt);
  // `method` is the server call made to fail, `operation` the name the client reports for it. They
  // can differ: setPaused is reported as togglePause, and updateTlsProbeTarget as
  // updateProbeTarget.
  struct Case {
    const char* method;
    const char* operation;
    bool probe;
    std::function<void(PulseDetailModel&)> run;
    std::function<void(const PulseDetailModel&)> check;
  };
  const Case cases[] = {
      {"setPaused", "togglePause", false, [](PulseDetailModel& d) { d.togglePause(); },
       [](const PulseDetailModel& d) { EXPECT_TRUE(d.monitor().paused); }},
      {"updateMonitor", "updateMonitor", false,
       [](PulseDetailModel& d) { d.saveSettings({.grace = 5, .name = u"db2"_s, .period = 900}); },
       [](const PulseDetailModel& d) {
         EXPECT_EQ(d.monitor().name, "db2");
         EXPECT_EQ(d.monitor().periodSeconds, 900);
         EXPECT_EQ(d.monitor().graceSeconds, 5);
       }},
      {"moveMonitor", "moveMonitor", false, [&](PulseDetailModel& d) { d.moveTo(ops.id); },
       [&](const PulseDetailModel& d) { EXPECT_EQ(d.monitor().folderId, ops.id); }},
      {"runProbeNow", "runProbeNow", true, [](PulseDetailModel& d) { d.checkNow(); },
       [](const PulseDetailModel& d) { EXPECT_TRUE(d.probe()->lastCheckAt.has_value()); }},
      {"updateTlsProbeTarget", "updateProbeTarget", true,
       [](PulseDetailModel& d) { d.changeTarget({.host = u"192.0.2.10"_s, .port = 443, .sni = u"other.example"_s}); },
       [](const PulseDetailModel& d) { EXPECT_EQ(d.probe()->serverName, "other.example"); }},
  };
  for (const auto& c : cases) {
    // A queued failure is used up by one call, so the second round of the same action gets the
    // real answer.
    for (bool fail : {true, false}) {
      SCOPED_TRACE(std::string(c.method) + (fail ? " failing" : ""));
      reporter->entries.clear();
      auto d = model(c.probe ? site : hb, "owner", {ops});
      if (c.probe) {
        ASSERT_TRUE(pump([&] { return d->probe().has_value(); }));
      }
      // A copy, not a reference into the model, so it still holds the old values after the action
      // has run.
      const auto before = d->monitor();
      bool failedSignal = false;
      QObject::connect(d.get(), &PulseDetailModel::actionFailed, [&] { failedSignal = true; });
      if (fail) server->dispatcher().failNext("pulse", c.method, Reply::typedError("NotFound", proto::Json::object(), 500));
      c.run(*d);
      // Busy must be set within the call itself. If it came later, the wait below would end at
      // once and the checks would run before the answer.
      EXPECT_TRUE(d->busy());
      ASSERT_TRUE(pump([&] { return !d->busy(); }));
      EXPECT_EQ(failedSignal, fail);
      if (fail) {
        // One report under the action's own name, and the model keeps the monitor it had: a failed
        // change must not show up in the sheet.
        EXPECT_EQ(reported(), (std::vector<ErrorTags>{ErrorTags{{"pulse.action", c.operation}}}));
        EXPECT_EQ(d->monitor().name, before.name);
        EXPECT_EQ(d->monitor().paused, before.paused);
      } else {
        EXPECT_TRUE(reported().empty());
        c.check(*d);
      }
    }
  }
}

TEST_F(PulseDetailTest, RotateShowsTheNewTokenAndTheOldOneStopsWorking) {
  const auto created = pm().createMonitor(me, "db", std::nullopt, 300, 60);
  auto d = model(created.monitor);
  std::optional<QString> token;
  // The hook stands in for the dialog that shows a token. The optional stays empty until it is
  // called, which tells a failed rotation from a successful one.
  d->showBeat = [&](const QString&, const QString& t, std::function<void()>) {
    EXPECT_FALSE(d->busy()) << "busy clears before the dialog";
    token = t;
  };
  server->dispatcher().failNext("pulse", "rotateToken", Reply::typedError("NotFound", proto::Json::object(), 500));
  d->rotateToken();
  ASSERT_TRUE(pump([&] { return !d->busy(); }));
  EXPECT_FALSE(token) << "a failed rotation shows no dialog";
  d->rotateToken();
  ASSERT_TRUE(pump([&] { return token.has_value(); }));
  // The server itself is asked about both tokens. The new one must match, and the old one must
  // fail both the comparison and a real beat.
  EXPECT_TRUE(pm().tokenMatches(*created.monitor.id, token->toStdString()));
  EXPECT_FALSE(pm().tokenMatches(*created.monitor.id, created.token));
  EXPECT_FALSE(pm().beat(*created.monitor.id, created.token, "{}", "/beat"));
}

TEST_F(PulseDetailTest, DeleteInPaneAndSheetMovesAndTheCurrentFolder) {
  const auto ops = pm().createFolder(me, "Ops", std::nullopt);
  int changedCalls = 0;
  auto pane = model(heartbeat("a"), "owner", {ops}, [&] { ++changedCalls; });
  // A move to the folder the monitor is already in makes no call, so busy is not even set. This is
  // checked first for the root and, after the move, for the folder, which also shows that the
  // model took over the new folder.
  pane->moveTo(std::nullopt);
  EXPECT_FALSE(pane->busy()) << "root is where it already is";
  pane->moveTo(ops.id);
  ASSERT_TRUE(pump([&] { return changedCalls == 1; }));
  pane->moveTo(ops.id);
  EXPECT_FALSE(pane->busy());
  // The pane has no closeRoute, so a deletion is announced through onChanged, the same callback a
  // move uses. That is why the count goes from 1 to 2.
  pane->remove();
  ASSERT_TRUE(pump([&] { return changedCalls == 2; }));
  EXPECT_TRUE(pane->busy()) << "busy stays after a deletion";

  auto sheet = model(heartbeat("b"));
  int closed = 0;
  // A sheet sets closeRoute, and the deletion ends by calling it. With both monitors deleted, the
  // server's list must be empty.
  sheet->closeRoute = [&] { ++closed; };
  sheet->remove();
  ASSERT_TRUE(pump([&] { return closed == 1; }));
  EXPECT_EQ(pm().listMonitors(me).size(), 0u);
}

TEST_F(PulseDetailTest, IncidentsTakeAReminderFailureAndALateFailure) {
  auto hb = heartbeat();
  const auto first = pm().openIncident(*hb.id, "warn");
  // The first incident is resolved before the second opens, which leaves one closed and one open.
  // Even an admin cannot take the closed one.
  pm().resolveIncident(first);
  const auto second = pm().openIncident(*hb.id, "down");
  auto d = model(hb, "admin");
  ASSERT_EQ(d->incidents().size(), 2u);
  EXPECT_EQ(d->incidents()[0].id, second) << "newest first";
  EXPECT_FALSE(d->canTake(d->incidents()[1]));
  d->takeIncident(d->incidents()[0]);
  // Taking an incident is followed by a reload of the list, so the wait covers both the
  // acknowledgement and the end of loading.
  ASSERT_TRUE(pump([&] { return d->incidents()[0].ackedAt.has_value() && !d->incidentsLoading(); }));
  EXPECT_EQ(d->incidents()[0].ackedBy, me);

  // The list is requested as soon as a model exists, so the failure has to be queued before
  // model() is called. The same holds for the reminder below.
  server->dispatcher().failNext("pulse", "listIncidents", Reply::typedError("NotFound", proto::Json::object(), 500));
  EXPECT_TRUE(model(hb)->incidents().empty());
  EXPECT_TRUE(reported().empty()) << "a failed list is silent";

  auto site = probeMonitor();
  // The probe and its expiry reminder load as one step, reported under one name. When the reminder
  // fails, the report therefore says getTlsProbe.
  server->dispatcher().failNext("pulse", "getExpiryReminder",
                                Reply::typedError("NotFound", proto::Json::object(), 500));
  auto p = model(site);
  ASSERT_TRUE(pump([&] { return reporter->entries.size() == 1; }));
  EXPECT_EQ(reported(), (std::vector<ErrorTags>{ErrorTags{{"pulse.action", "getTlsProbe"}}}));
  EXPECT_FALSE(p->probe()) << "a failed reminder drops the probe too";

  // An answer after close: nothing to change, but the failure is still reported.
  reporter->entries.clear();
  auto late = model(hb);
  server->dispatcher().failNext("pulse", "setPaused", Reply::typedError("NotFound", proto::Json::object(), 500));
  late->togglePause();
  // The model is destroyed while its call is still under way, so the answer finds no model to
  // update.
  late.reset();
  ASSERT_TRUE(pump([&] { return reporter->entries.size() == 1; }));
  EXPECT_EQ(reported(), (std::vector<ErrorTags>{ErrorTags{{"pulse.action", "togglePause"}}}));
}

TEST_F(PulseDetailTest, TheSheetShowsHostileCertificateTextsLiterallyAndTheEditDialog) {
  auto site = probeMonitor();
  proto::PulseTlsProbe seen;
  seen.lastThumbprint = "AA:BB";
  seen.lastSubject = "<b>x</b><img src=http://127.0.0.1:1/x.png>";
  seen.lastPolicyErrors = "<a href='http://evil'>click</a>";
  // The texts go into the server before the sheet is built, so they arrive with the sheet's first
  // load of the probe.
  pm().setProbeObservations(*site.id, seen);
  auto* sheet = new PulseDetailSheet(
      PulseDetailInputs{.pulse = pulse(), .monitor = site, .folders = {}, .role = "owner", .onChanged = {}}, &window);
  sheet->resize(600, 800);
  sheet->show();
  ASSERT_TRUE(pump([&] { return sheet->model()->probe().has_value() && !sheet->model()->incidentsLoading(); }));
  // Counting the matches keeps the loop from passing on nothing: if the subject or the policy text
  // were missing, no label would be checked and the count would fall short of 2.
  int literal = 0;
  for (auto* l : sheet->findChildren<QLabel*>()) {
    if (l->text().contains(u"<b>x</b>") || l->text().contains(u"<a href")) {
      EXPECT_EQ(l->textFormat(), Qt::PlainText);
      EXPECT_FALSE(l->openExternalLinks());
      ++literal;
    }
  }
  EXPECT_EQ(literal, 2);
  ASSERT_TRUE(sheet->button(A::changeTarget));

  auto* edit = sheet->openEdit();
  EXPECT_FALSE(edit->saveButton()->isEnabled());
  EXPECT_TRUE(edit->periodHint()->isHidden()) << "no heartbeat hint for a probe";
  // Grace 0 is valid and differs from the monitor's 60, so this one change is enough to switch
  // Save on.
  edit->graceField()->setText(u"0"_s);
  EXPECT_TRUE(edit->saveButton()->isEnabled());
  edit->saveButton()->click();
  ASSERT_TRUE(pump([&] { return sheet->model()->monitor().graceSeconds == 0 && !sheet->model()->busy(); }));

  proto::PulseMonitor odd = site;
  // The box has an entry for the monitor's own period of 120 seconds, labelled in seconds. It
  // stands second of eight and is selected, so opening the dialog does not change the period.
  odd.periodSeconds = 120;
  // The dialog is a local with the sheet as its parent. It goes out of scope before TearDown
  // deletes the sheet, so Qt does not delete it a second time.
  PulseEditMonitorDialog own(odd, sheet);
  EXPECT_EQ(own.periodBox()->count(), 8);
  EXPECT_EQ(own.periodBox()->currentIndex(), 1);
  EXPECT_EQ(own.periodBox()->currentText(), u"120 s"_s);
}

TEST_F(PulseDetailTest, APageOpenedFromTheNarrowSheetStandsAboveItUntilPopped) {
  auto* sheet = new PulseDetailSheet(
      PulseDetailInputs{.pulse = pulse(), .monitor = heartbeat(), .folders = {}, .role = "owner", .onChanged = {}},
      &window);
  sheet->resize(500, 700);
  sheet->show();
  auto* stack = sheet->findChild<QStackedWidget*>(u"pulseDetailStack"_s);
  ASSERT_TRUE(stack);
  ASSERT_TRUE(sheet->button(A::members));
  sheet->button(A::members)->click();
  ASSERT_TRUE(pump([&] { return qobject_cast<PulseMembersScreen*>(stack->currentWidget()) != nullptr; }));
  // The page finds its navigator through its parents and pops itself, which must bring the sheet's
  // own detail back to the front of the stack.
  Navigator::nearest(stack->currentWidget())->pop();
  ASSERT_TRUE(pump([&] { return stack->currentWidget() == sheet->detail(); }));
}

// ---- pages

TEST_F(PulseDetailTest, AlertsFilterByScopeDeleteFromTheRowMenuAndReportFailures) {
  const auto ops = pm().createFolder(me, "Ops", std::nullopt);
  const auto sub = pm().createFolder(me, "Sub", ops.id);
  auto hb = heartbeat();
  // One rule each on a folder, its subfolder and a monitor. The folder's page must list its own
  // rule and leave out the subfolder's, so it expects one rule, for room 1.
  pm().createRule(me, {.scopeFolderId = ops.id, .roomId = 1, .minSeverity = "warn"});
  pm().createRule(me, {.scopeFolderId = sub.id, .roomId = 2, .minSeverity = "error"});
  pm().createRule(me, {.scopeMonitorId = hb.id, .roomId = 12, .minSeverity = "down", .escalateAfterMinutes = 5});
  auto* folderPage = new PulseAlertsScreen(pulse(), ops.id, std::nullopt, u"Ops"_s, &window);
  auto* monitorPage = new PulseAlertsScreen(pulse(), std::nullopt, hb.id, u"db"_s, &window);
  ASSERT_TRUE(pump([&] {
    return folderPage->model()->state() == PulseLoad::ready && monitorPage->model()->state() == PulseLoad::ready;
  }));
  ASSERT_EQ(folderPage->model()->rules().size(), 1u);
  EXPECT_EQ(folderPage->model()->rules()[0].roomId, 1);
  EXPECT_EQ(monitorPage->title(), u"Alerts · db"_s);
  ASSERT_EQ(monitorPage->rows()->rowCount(), 1);
  EXPECT_EQ(monitorPage->rows()->item(0)->text(), u"≥ Down → room 12\nEscalate after (min): 5"_s);

  server->dispatcher().failNext("pulse", "deleteRule", Reply::typedError("NotFound", proto::Json::object(), 500));
  monitorPage->show();
  monitorPage->resize(500, 600);
  // A menu key carries no position, so the list's current row decides which rule the menu is for.
  monitorPage->list()->setCurrentIndex(monitorPage->rows()->index(0, 0));
  // The menu key asks first: a menu of one item, and closing it deletes nothing.
  answerRowMenu(false);
  QContextMenuEvent key(QContextMenuEvent::Keyboard, QPoint(), QPoint());
  QApplication::sendEvent(monitorPage->list(), &key);
  EXPECT_EQ(menuOffered, QStringList{u"Delete rule"_s});
  // There is no event to wait for when nothing should happen, so time is allowed to pass before
  // the calls are counted.
  pauseRealTime();
  EXPECT_EQ(sent("deleteRule"), 0);
  // The failure queued earlier is still unused, since the closed menu sent nothing. It hits this
  // first real deletion; the right click further down then succeeds.
  answerRowMenu(true);
  QApplication::sendEvent(monitorPage->list(), &key);
  ASSERT_TRUE(pump([&] { return reporter->entries.size() == 1; }));
  EXPECT_EQ(reported(), (std::vector<ErrorTags>{ErrorTags{{"pulse.action", "deleteRule"}}}));
  EXPECT_EQ(SnackBarHost::of(monitorPage).currentText(), u"Action failed — try again"_s);
  EXPECT_EQ(monitorPage->model()->state(), PulseLoad::ready) << "no reload after a failure";
  const QRect row = monitorPage->list()->visualRect(monitorPage->rows()->index(0, 0));
  // visualRect() gives viewport coordinates, so the event goes to the viewport and not to the
  // list, with the same point mapped to the screen for the global position.
  QContextMenuEvent right(QContextMenuEvent::Mouse, row.center(), monitorPage->list()->viewport()->mapToGlobal(row.center()));
  answerRowMenu(true);
  QApplication::sendEvent(monitorPage->list()->viewport(), &right);
  ASSERT_TRUE(pump([&] { return monitorPage->model()->state() == PulseLoad::ready && monitorPage->model()->rules().empty(); }));

  // The dialog: a failed room list leaves Create off; rooms without a name read "#id".
  monitorPage->rooms = []() -> QCoro::Task<std::vector<proto::RoomSummary>> {
    throw std::runtime_error("offline");
    // The co_return is not reached, but it makes the lambda a coroutine. Without it the exception
    // would come out of the call itself instead of out of the awaited task.
    co_return {};
  };
  auto* failing = monitorPage->openNewRule();
  ASSERT_TRUE(pump([&] { return failing->roomsLoaded(); }));
  EXPECT_EQ(failing->roomBox()->count(), 0);
  EXPECT_FALSE(failing->createButton()->isEnabled());
  failing->reject();
  monitorPage->rooms = []() -> QCoro::Task<std::vector<proto::RoomSummary>> {
    proto::RoomSummary r;
    r.id = 9;
    co_return std::vector<proto::RoomSummary>{r};
  };
  auto* dialog = monitorPage->openNewRule();
  ASSERT_TRUE(pump([&] { return dialog->roomsLoaded(); }));
  EXPECT_EQ(dialog->roomBox()->itemText(0), u"#9"_s);
  dialog->roomBox()->setCurrentIndex(0);
  dialog->escalationField()->setText(u" 15 "_s);
  dialog->createButton()->click();
  ASSERT_TRUE(pump([&] { return monitorPage->model()->rules().size() == 1; }));
  // The escalation text " 15 " is trimmed and parsed. Fields left empty reach the server as unset,
  // not as zero or an empty text.
  const auto& made = monitorPage->model()->rules()[0];
  EXPECT_EQ(made.escalateAfterMinutes, 15);
  EXPECT_EQ(made.escalate2AfterMinutes, std::nullopt);
  EXPECT_EQ(made.level1UserIds, std::nullopt);
}

TEST_F(PulseDetailTest, ThresholdsOrderBusyAndSilentFailures) {
  auto hb = heartbeat();
  pm().setValueThreshold(me, *hb.id, "Zeta", std::nullopt, std::nullopt, 80.0, std::nullopt);
  // "disk" and "Temp" have reported values but no threshold, "Zeta" a threshold but no value. The
  // page shows both kinds in one list, ordered by character code: capitals sort before small
  // letters, hence Temp, Zeta, disk.
  auto* page = new PulseThresholdsScreen(pulse(), *hb.id, decodeMonitorValues(R"({"disk": 12, "Temp": 40.5})"),
                                         &window);
  ASSERT_TRUE(pump([&] { return !page->model()->loading(); }));
  std::vector<QString> names;
  for (const auto& r : page->model()->rows()) names.push_back(r.name);
  EXPECT_EQ(names, (std::vector<QString>{u"Temp"_s, u"Zeta"_s, u"disk"_s}));
  EXPECT_EQ(page->rows()->item(1)->text(), u"Zeta\nWarn above 80.0"_s);
  EXPECT_EQ(page->rows()->item(2)->text(), u"disk\nno threshold"_s);

  // An existing threshold keeps its name, so the name field is locked and the bounds alone can be
  // edited.
  auto* edit = page->openEdit(page->model()->rows()[1].threshold, u"Zeta"_s);
  EXPECT_FALSE(edit->nameField()->isEnabled());
  EXPECT_EQ(edit->warnAboveField()->text(), u"80.0"_s);
  edit->warnAboveField()->setText(u"inf"_s);
  EXPECT_FALSE(edit->createButton()->isEnabled()) << "a non-finite bound is no bound";
  edit->reject();
  auto* fresh = page->openEdit(std::nullopt, std::nullopt);
  EXPECT_EQ(fresh->chips(), (QStringList{u"disk"_s, u"Temp"_s})) << "the reported names, in their order";
  fresh->nameField()->setText(u"disk"_s);
  // Create needs a name and at least one bound that parses. "1,000.5" is no bound, so the button
  // stays off; a valid "1,5" in another field switches it on even though the first text is still
  // there.
  fresh->warnBelowField()->setText(u"1,000.5"_s);
  EXPECT_FALSE(fresh->createButton()->isEnabled());
  fresh->errorBelowField()->setText(u"1,5"_s);
  EXPECT_TRUE(fresh->createButton()->isEnabled());
  fresh->reject();

  page->show();
  page->resize(500, 600);
  page->longPressRow(2);
  EXPECT_FALSE(page->model()->busy()) << "no threshold: nothing to remove, no menu";
  answerRowMenu(false);
  page->longPressRow(1);
  EXPECT_EQ(menuOffered, QStringList{u"Delete threshold"_s});
  EXPECT_FALSE(page->model()->busy()) << "a closed menu removes nothing";
  answerRowMenu(true);
  page->longPressRow(1);
  // The removal is under way as soon as the menu is answered. Until it ends, Add is off and
  // openEdit() returns null, so callers must allow for a missing dialog.
  ASSERT_TRUE(page->model()->busy());
  EXPECT_FALSE(page->addButton()->isEnabled());
  EXPECT_EQ(page->openEdit(std::nullopt, std::nullopt), nullptr);
  ASSERT_TRUE(pump([&] { return !page->model()->busy() && !page->model()->loading(); }));
  EXPECT_FALSE(page->model()->rows()[1].threshold);

  server->dispatcher().failNext("pulse", "setValueThreshold", Reply::typedError("NotFound", proto::Json::object(), 500));
  // Saved through the model directly, as the dialog's own checks play no part in how a failure is
  // handled.
  page->model()->save({.name = "disk", .warnBelow = 5});
  ASSERT_TRUE(pump([&] { return !page->model()->busy(); }));
  EXPECT_EQ(SnackBarHost::of(page).currentText(), u"Action failed — try again"_s);
  EXPECT_TRUE(reported().empty()) << "threshold failures are not reported";
}

TEST_F(PulseDetailTest, MembersInheritedRowsSameRoleLastOwnerAndReportedFailures) {
  const auto bob = account("bob@example.test", "Bob");
  const auto carol = account("carol@example.test", "Carol");
  const auto ops = pm().createFolder(me, "Ops", std::nullopt);
  const auto hb = pm().createMonitor(me, "db", ops.id, 300, 60).monitor;
  // Bob is a member of the monitor itself, while Carol owns the folder above it. On the monitor's
  // page her access is inherited, so the list holds both kinds of row.
  pm().setMember(me, std::nullopt, hb.id, bob, "viewer");
  pm().setMember(me, ops.id, std::nullopt, carol, "owner");
  using Picker = PulseMembersScreen::Picker;
  auto* noPicker = new PulseMembersScreen(pulse(), std::nullopt, hb.id, u"db"_s, true, Picker{}, &window);
  EXPECT_TRUE(noPicker->addButton()->isHidden()) << "Add waits for a picker";
  auto* page = new PulseMembersScreen(
      pulse(), std::nullopt, hb.id, u"db"_s, true,
      [](QWidget*) -> QCoro::Task<std::optional<proto::RoomParticipant>> { co_return std::nullopt; }, &window);
  page->show();
  ASSERT_TRUE(pump([&] { return page->model()->state() == PulseLoad::ready; }));
  EXPECT_EQ(page->title(), u"Members · db"_s);
  EXPECT_FALSE(page->addButton()->isHidden());
  int inheritedRow = -1, bobRow = -1;
  for (int i = 0; i < static_cast<int>(page->model()->members().size()); ++i) {
    const auto& m = page->model()->members()[i];
    if (m.inherited) inheritedRow = i;
    if (m.messengerUserId == bob) bobRow = i;
  }
  ASSERT_GE(inheritedRow, 0);
  ASSERT_GE(bobRow, 0);
  EXPECT_FALSE(page->rowHasMenu(inheritedRow));
  EXPECT_TRUE(page->rowHasMenu(bobRow));
  // An inherited row has no menu, so a tap explains where the access can be changed instead.
  page->tapRow(inheritedRow);
  EXPECT_EQ(SnackBarHost::of(page).currentText(), u"Access comes from a parent folder. Change it there."_s);

  // The calls are counted from here and compared afterwards, so earlier ones do not matter.
  const int before = sent("setMember");
  page->model()->changeRole(page->model()->members()[bobRow], "viewer");
  pauseRealTime();
  EXPECT_EQ(sent("setMember"), before) << "the same role calls nothing";

  // Demoting the folder's only owner on the folder's page: the snack bar, nothing reported.
  const auto solo = pm().createFolder(me, "Solo", std::nullopt);
  auto* folderPage = new PulseMembersScreen(pulse(), solo.id, std::nullopt, u"Solo"_s, true, Picker{}, &window);
  ASSERT_TRUE(pump([&] { return folderPage->model()->state() == PulseLoad::ready; }));
  ASSERT_EQ(folderPage->model()->members().size(), 1u);
  folderPage->model()->changeRole(folderPage->model()->members()[0], "viewer");
  // The wait passes over the text about inherited access shown earlier, so it takes a new message
  // to end it.
  ASSERT_TRUE(pump([&] { return !SnackBarHost::of(folderPage).currentText().isEmpty() &&
                                SnackBarHost::of(folderPage).currentText() != u"Access comes from a parent folder. Change it there."_s; }));
  EXPECT_EQ(SnackBarHost::of(folderPage).currentText(), u"The last owner cannot be removed or demoted."_s);
  EXPECT_TRUE(reported().empty());

  // Changing a role and adding a member both use the server's setMember but are reported under
  // different names, which is why the failing method is worked out below. All three calls fail, so
  // Bob stays in the list and his row index stays valid.
  const std::pair<const char*, std::function<void()>> failing[] = {
      {"setMemberRole", [&] { page->model()->changeRole(page->model()->members()[bobRow], "admin"); }},
      {"removeMember", [&] { page->model()->remove(page->model()->members()[bobRow]); }},
      {"setMember", [&] { page->model()->add(bob, "admin"); }},
  };
  for (const auto& [operation, run] : failing) {
    reporter->entries.clear();
    server->dispatcher().failNext("pulse", std::string(operation) == "removeMember" ? "removeMember" : "setMember",
                                  Reply::typedError("NotFound", proto::Json::object(), 500));
    run();
    ASSERT_TRUE(pump([&] { return reporter->entries.size() == 1; })) << operation;
    EXPECT_EQ(reported(), (std::vector<ErrorTags>{ErrorTags{{"pulse.action", operation}}}));
  }
}

// A reload while Bob's row menu is open moves Cid into Bob's row: the role chosen is still
// Bob's, and the picker says whose it is; a member gone by then is left alone.
TEST_F(PulseDetailTest, ARowMenuActsOnTheMemberItOpenedFor) {
  const auto amy = account("amy@example.test", "Amy");
  const auto bob = account("bob@example.test", "Bob");
  const auto cid = account("cid@example.test", "Cid");
  const auto hb = heartbeat();
  for (const auto who : {amy, bob, cid}) pm().setMember(me, std::nullopt, hb.id, who, "viewer");
  auto* page = new PulseMembersScreen(pulse(), std::nullopt, hb.id, u"db"_s, true, PulseMembersScreen::Picker{}, &window);
  page->resize(500, 600);
  page->show();
  // Looks the row up anew on each call, as positions shift with every reload. Gives -1 for
  // somebody not in the list.
  const auto rowOf = [page](testserver::UserId id) {
    const auto& m = page->model()->members();
    for (int i = 0; i < static_cast<int>(m.size()); ++i) {
      if (m[i].messengerUserId == id) return i;
    }
    return -1;
  };
  ASSERT_TRUE(pump([&] { return page->model()->state() == PulseLoad::ready && rowOf(cid) >= 0; }));
  const int bobRow = rowOf(bob);
  // The test depends on Cid standing right below Bob. If they are in rows 2 and 3, Amy's leaving
  // from above moves them to 1 and 2, so Bob's old row number then points at Cid.
  ASSERT_EQ(rowOf(cid), bobRow + 1);
  // Amy leaves while the menu is up, and the list reloads before "Role" is chosen.
  QTimer::singleShot(0, [&] {
    ASSERT_NE(QApplication::activePopupWidget(), nullptr);
    pm().removeMember(me, std::nullopt, hb.id, amy);
    page->model()->reload();
    ASSERT_TRUE(pump([&] { return page->model()->state() == PulseLoad::ready && rowOf(amy) < 0; }));
    ASSERT_EQ(rowOf(cid), bobRow);
    // Queues a second timer that picks the first item, so the choice comes after the reload has
    // finished.
    answerRowMenu(true);
  });
  page->openRowMenu(bobRow, QRect(0, 0, 10, 10));
  auto* picker = page->findChild<QDialog*>(u"pulseRolePicker"_s);
  ASSERT_NE(picker, nullptr);
  auto* whose = picker->findChild<QLabel*>(u"pulseRoleWhose"_s);
  // The text is copied before the click, which may close the picker. A missing label leaves it
  // empty, and the comparison with "Bob" fails instead of the test crashing.
  const QString named = whose ? whose->text() : QString();
  picker->findChild<QPushButton*>(u"pulseRole_admin"_s)->click();
  // Reads the role from the server's own data, not from the page. An empty text means the person
  // is no longer a member.
  const auto roleOf = [&](testserver::UserId id) {
    for (const auto& m : pm().listMembers(me, std::nullopt, hb.id)) {
      if (m.messengerUserId == id) return m.role;
    }
    return std::string();
  };
  // Waits for either of the two to become admin. If the wrong member were changed, the checks
  // below would say so at once instead of the wait running out.
  ASSERT_TRUE(pump([&] { return roleOf(bob) == "admin" || roleOf(cid) == "admin"; }));
  EXPECT_EQ(roleOf(bob), "admin");
  EXPECT_EQ(roleOf(cid), "viewer");
  EXPECT_EQ(named, u"Bob"_s);
  // The next part opens Bob's menu by his current row, so the page must have caught up with the
  // change first.
  ASSERT_TRUE(pump([&] {
    return page->model()->state() == PulseLoad::ready && rowOf(bob) >= 0 &&
           page->model()->members()[rowOf(bob)].role == "admin";
  }));

  // Bob's access goes while his menu is open: "Revoke access" finds nobody to ask about.
  const int before = sent("removeMember");
  // The same kind of interruption, but the member himself goes and the last item is picked, so
  // answerRowMenu(), which takes the first, does not fit.
  QTimer::singleShot(0, [&] {
    pm().removeMember(me, std::nullopt, hb.id, bob);
    page->model()->reload();
    ASSERT_TRUE(pump([&] { return page->model()->state() == PulseLoad::ready && rowOf(bob) < 0; }));
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    ASSERT_NE(menu, nullptr);
    menu->setActiveAction(menu->actions().back());
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(menu, &enter);
  });
  page->openRowMenu(rowOf(bob), QRect(0, 0, 10, 10));
  EXPECT_EQ(page->findChild<QDialog*>(u"pulseRevokeDialog"_s), nullptr);
  pauseRealTime();
  // Bob was removed straight in the server's data, which sent() does not count, so an unchanged
  // count means that the page sent no removal of its own.
  EXPECT_EQ(sent("removeMember"), before);
  // Cid is the one who could have moved into Bob's place. Had he been removed instead, the role
  // would be empty.
  EXPECT_EQ(roleOf(cid), "viewer");
}

}  // namespace
}  // namespace kiv::messenger::testing
