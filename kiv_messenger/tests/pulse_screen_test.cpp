// The monitoring section offscreen on virtual time: the rule tables (tree, roll-ups, subtitles,
// periods, the new-monitor form, the beat command), then the screen against the test server:
// loads, the live stream and its reopening, the layouts, the folder and add actions, and a
// beat sent by the command the dialog shows.
#include <map>
#include <set>

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QListView>
#include <QProcess>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QTest>
#include <QToolButton>
#include <QTreeView>

#include "async/stream.h"
#include "async/testing.h"
#include "client/client.h"
#include "client/method_stream.h"
#include "i18n/kiv_l10n.h"
#include "pulse/pulse_screen.h"
#include "pulse_test_support.h"
#include "scroll_end_support.h"
#include "ui/page_skeleton.h"
#include "ui/shared_components.h"

namespace kiv::messenger::testing {
namespace {

using namespace std::chrono_literals;
using namespace Qt::StringLiterals;
using testserver::Reply;

// Checks the monitoring section from its plain functions up to the whole screen. The table tests
// feed hand-made folders, monitors and forms to PulseTree and to the subtitle, period, menu and
// command functions. The middle tests build a PulseScreen over listsOnly, whose lists answer at
// once, and push events through a StreamController of their own. The fixture tests open the screen
// against a test server and count its requests and streams. Screen tests run on a virtual clock,
// so a result shows up after the scheduler and the event loop have had their turns, by turn, pump
// or runUntil.
const KivL10n& en() {
  static auto s = KivL10n::forLanguage(UiLanguage::en);
  return *s;
}

// A parent of nullopt makes a root folder. A parent id that no folder in the list carries makes an
// orphan, which the tree tests use on purpose, as with folder 5 under 99.
proto::PulseFolder folder(std::int64_t id, std::optional<std::int64_t> parent, std::string name,
                          std::int64_t sortOrder = 0) {
  return {.id = id, .parentId = parent, .name = std::move(name), .sortOrder = sortOrder};
}

// Fields not set here keep the message's defaults. Tests that need a kind, a status text or a beat
// time set them on the returned copy.
proto::PulseMonitor monitor(std::int64_t id, std::optional<std::int64_t> folderId, std::string name,
                            std::string status = "ok", bool paused = false) {
  proto::PulseMonitor m;
  m.id = id;
  m.folderId = folderId;
  m.name = std::move(name);
  m.status = std::move(status);
  m.paused = paused;
  return m;
}

// The tree hands out indexes into its own storage, not folder ids, so each one has to go through
// t.folder before its name can be read.
std::vector<std::string> folderNames(const PulseTree& t, std::optional<std::int64_t> parent) {
  std::vector<std::string> out;
  for (std::size_t i : t.subfolders(parent)) out.push_back(t.folder(i).name);
  return out;
}

std::vector<std::string> monitorNames(const PulseTree& t, std::optional<std::int64_t> folderId) {
  std::vector<std::string> out;
  for (std::size_t i : t.monitorsIn(folderId)) out.push_back(t.monitor(i).name);
  return out;
}

// ---- tables

TEST(PulseTables, TreeSortsByOrderThenCodeUnitsAndRollsUpOnlyWhatRootsReach) {
  // Folder 5 names a parent that is not in the list, and folder 6 hangs below it. Folder 6 has a
  // valid parent, yet it is lost as well, since no chain of parents leads from it to a root.
  const auto t = PulseTree::build(
      {folder(1, std::nullopt, "beta"), folder(2, std::nullopt, "Alpha"), folder(3, std::nullopt, "zeta", -1),
       folder(4, 1, "sub"), folder(5, 99, "orphan"), folder(6, 5, "below orphan")},
      {monitor(10, std::nullopt, "b"), monitor(11, std::nullopt, "A"), monitor(12, 4, "deep", "warn"),
       monitor(13, 1, "top", "ok"), monitor(14, 5, "lost", "down"), monitor(15, 6, "lost too", "down"),
       monitor(16, 2, "paused down", "down", true), monitor(17, 2, "fine", "ok"),
       monitor(18, 3, "a odd", "mystery"), monitor(19, 3, "good", "ok")});
  // The sort order comes before the name: zeta has -1 and goes first, while Alpha and beta share 0
  // and are ordered by name.
  EXPECT_EQ(folderNames(t, std::nullopt), (std::vector<std::string>{"zeta", "Alpha", "beta"}));
  EXPECT_EQ(monitorNames(t, std::nullopt), (std::vector<std::string>{"A", "b"}));
  EXPECT_EQ(t.rollup(1), "warn") << "a sub-folder's warn beats the folder's own ok";
  EXPECT_EQ(t.rollup(2), "ok") << "a paused down is skipped";
  EXPECT_EQ(t.rollup(3), "mystery") << "an unknown status first ties ok and wins";
  EXPECT_EQ(t.rollup(4), "warn");
  // A folder whose monitors are all paused has no roll-up at all. That is a state of its own, not
  // ok.
  const auto empty = PulseTree::build({folder(1, std::nullopt, "x")}, {monitor(2, 1, "p", "down", true)});
  EXPECT_EQ(empty.rollup(1), std::nullopt);
  // The error monitor sorts first and down still wins, so the result comes from the rank of the
  // status and not from its position.
  const auto worst = PulseTree::build({folder(1, std::nullopt, "x")},
                                      {monitor(2, 1, "a", "error"), monitor(3, 1, "b", "down")});
  EXPECT_EQ(worst.rollup(1), "down");
  // Nothing below the orphan is reachable from a root.
  std::vector<std::string> reachable;
  // Descends from the roots by folder id, the way a view would reach the rows. It is a
  // std::function because the lambda has to call itself.
  std::function<void(std::optional<std::int64_t>)> walk = [&](std::optional<std::int64_t> f) {
    for (std::size_t i : t.monitorsIn(f)) reachable.push_back(t.monitor(i).name);
    for (std::size_t i : t.subfolders(f)) walk(t.folder(i).id);
  };
  walk(std::nullopt);
  EXPECT_EQ(std::count(reachable.begin(), reachable.end(), "lost"), 0);
  EXPECT_EQ(std::count(reachable.begin(), reachable.end(), "lost too"), 0);
  // Equal sort orders fall back to the lower-cased name, by code unit, whatever the locale.
  const auto cased = PulseTree::build({folder(1, std::nullopt, "b"), folder(2, std::nullopt, "B2"),
                                       folder(3, std::nullopt, "a"), folder(4, std::nullopt, "Ä")},
                                      {});
  // Lower-cased, the names are b, b2, a and ä. The shorter b goes before b2, and ä, code unit
  // 0xE4, goes after every ASCII letter.
  EXPECT_EQ(folderNames(cased, std::nullopt), (std::vector<std::string>{"a", "b", "B2", "Ä"}));
}

// Folder lists a server should never send: every walk still ends, and what no root reaches
// shows nowhere.
TEST(PulseTables, RepeatedAndLoopedFolderIdsEndEveryWalk) {
  // Every case is judged from folder 7: what the roots are, what lies below 7 and what 7 rolls up
  // to.
  struct Case {
    const char* what;
    std::vector<proto::PulseFolder> folders;
    std::vector<std::string> roots;
    std::vector<std::string> below7;
    std::optional<std::string> rollup7;
  };
  const Case cases[] = {
      {"two folders 7, both under 7", {folder(7, 7, "a"), folder(7, 7, "b")}, {}, {}, std::nullopt},
      {"a repeated id keeps the first", {folder(7, std::nullopt, "Ops"), folder(7, 7, "copy"), folder(8, 7, "sub")},
       {"Ops"}, {"sub"}, std::string("down")},
      {"a self-parented child goes", {folder(7, std::nullopt, "Ops"), folder(9, 9, "self"), folder(8, 7, "sub")},
       {"Ops"}, {"sub"}, std::string("down")},
      {"a loop of two goes, with what hangs below it",
       {folder(7, std::nullopt, "Ops"), folder(8, 9, "x"), folder(9, 8, "y"), folder(10, 8, "below")},
       {"Ops"}, {}, std::string("ok")},
  };
  for (const Case& c : cases) {
    // The same four monitors go into each case, and the one in folder 7 is the only one that is
    // ok. A roll-up of down for folder 7 therefore proves that folder 8 was reached below it, and
    // ok proves that it was not.
    const auto t = PulseTree::build(c.folders, {monitor(1, 7, "top", "ok"), monitor(2, 8, "deep", "down"),
                                                monitor(3, 9, "looped", "down"), monitor(4, 10, "lost", "down")});
    EXPECT_EQ(folderNames(t, std::nullopt), c.roots) << c.what;
    EXPECT_EQ(folderNames(t, 7), c.below7) << c.what;
    EXPECT_EQ(t.rollup(7), c.rollup7) << c.what;
    // Folder 9 is missing, its own parent or part of a loop, depending on the case. Monitor 3 in
    // it is down, but no roll-up may come of it.
    EXPECT_EQ(t.rollup(9), std::nullopt) << c.what;
  }
}

// A status event puts a monitor's new state in its place: every roll-up must then be what a
// fresh build of the changed list gives, and the folders reported as changed exactly those
// whose roll-up moved (a folder left out keeps a stale dot on screen).
TEST(PulseTables, MonitorsReplacedInPlaceRollUpAsAFreshBuild) {
  // Folders 1, 2 and 3 form a chain, so a change in the deepest one has to travel up two levels.
  // Folder 4 stands apart and must stay out of the report when the chain changes.
  const std::vector<proto::PulseFolder> folders{folder(1, std::nullopt, "top"), folder(2, 1, "mid"),
                                                folder(3, 2, "deep"), folder(4, std::nullopt, "other"),
                                                folder(5, 99, "orphan")};
  std::vector<proto::PulseMonitor> monitors{monitor(10, 3, "deep a"),        monitor(11, 3, "deep b"),
                                            monitor(12, 2, "mid a", "warn"), monitor(13, 1, "top a"),
                                            monitor(14, 4, "other a", "late"), monitor(15, std::nullopt, "root"),
                                            monitor(16, 5, "lost")};
  // This tree is built once and from here on changed by replacement alone. The monitors list takes
  // the same changes beside it and feeds the fresh build that serves as the yardstick.
  PulseTree t = PulseTree::build(folders, monitors);
  struct Change {
    std::int64_t id;
    std::string status;
    bool paused = false;
  };
  // Each row is one event-loop turn's worth of events.
  const std::vector<std::vector<Change>> turns{
      {{10, "down"}},
      {{10, "ok"}},
      {{12, "ok"}, {11, "error"}},
      {{11, "error", true}},
      {{10, "ok", true}, {12, "down"}, {12, "ok"}},
      {{14, "down"}, {15, "down"}, {16, "down"}},
      {{13, "mystery"}},
      {{10, "late"}, {13, "ok"}},
  };
  // The fifth turn shows the difference between touched and moved. Monitor 10 is paused while 11
  // already is, so folder 3 loses its roll-up; monitor 12 goes down and back to ok within the
  // turn, so folders 2 and 1 stay ok. The expected report is folder 3 alone.
  for (std::size_t turn = 0; turn < turns.size(); ++turn) {
    std::map<std::int64_t, std::optional<std::string>> before;
    // Has to be read before the replacements below, since t is changed in place and the old
    // roll-ups are gone afterwards.
    for (const auto& f : folders) before[*f.id] = t.rollup(*f.id);
    for (const Change& c : turns[turn]) {
      // Dereferenced without a check, so every id used in the turns has to exist in the monitors
      // list.
      auto& listed = *std::find_if(monitors.begin(), monitors.end(), [&](const auto& m) { return m.id == c.id; });
      listed.status = c.status;
      listed.paused = c.paused;
      const auto at = t.replaceMonitor(listed);
      ASSERT_TRUE(at) << "turn " << turn;
      EXPECT_EQ(t.monitor(*at).status, c.status);
    }
    // Called once after all replacements of the turn, so a status that came and went in between
    // leaves no trace in the report.
    const std::vector<std::int64_t> reported = t.rollUpReplaced();
    const PulseTree fresh = PulseTree::build(folders, monitors);
    std::set<std::int64_t> moved;
    for (const auto& f : folders) {
      EXPECT_EQ(t.rollup(*f.id), fresh.rollup(*f.id)) << "turn " << turn << ", folder " << *f.id;
      if (before[*f.id] != fresh.rollup(*f.id)) moved.insert(*f.id);
    }
    // A set swallows repeats, so this comparison alone would pass if a folder were reported twice;
    // the size check after it covers that.
    EXPECT_EQ(std::set<std::int64_t>(reported.begin(), reported.end()), moved) << "turn " << turn;
    EXPECT_EQ(reported.size(), moved.size()) << "turn " << turn << ": each folder once";
  }
  // What changes a monitor's place, or names none the tree lists, asks for a new build and
  // leaves the tree as it was.
  auto renamed = monitors[0];
  // The name decides a monitor's place among its siblings, so a renamed monitor cannot simply take
  // over the old slot. The same goes for a changed folder.
  renamed.name = "deep z";
  auto moved = monitors[0];
  moved.folderId = 4;
  auto unknown = monitor(999, 3, "new");
  auto noId = monitors[0];
  noId.id.reset();
  for (const auto& m : {renamed, moved, unknown, noId}) EXPECT_FALSE(t.replaceMonitor(m)) << m.name;
  EXPECT_EQ(monitorNames(t, 3), (std::vector<std::string>{"deep a", "deep b"}));
  // The refused replacements must not have queued anything, so there is nothing left to roll up.
  EXPECT_TRUE(t.rollUpReplaced().empty());
}

TEST(PulseTables, SubtitlesReadStatusTextThenExpiryThenChecksAndBeats) {
  // A fixed now is handed to the function, so the day counts do not depend on when the test runs.
  const std::int64_t now = 1'800'000'000'000;
  const std::int64_t hour = 3'600'000;
  auto probeMonitor = monitor(1, std::nullopt, "p");
  probeMonitor.kind = "tlsProbe";
  proto::PulseTlsProbe probe;
  probe.monitorId = 1;
  struct Case {
    const char* what;
    std::optional<std::string> statusText;
    std::optional<std::int64_t> notAfterFromNow;
    QString expected;
  };
  // The expected dates go through the local time zone like the subtitle's own, so the rows hold in
  // whatever zone the test runs.
  const QString localDate =
      QDateTime::fromMSecsSinceEpoch(now - 23 * hour).toLocalTime().toString(u"dd.MM.yyyy"_s);
  const QString futureDate =
      QDateTime::fromMSecsSinceEpoch(now + 49 * hour).toLocalTime().toString(u"dd.MM.yyyy"_s);
  // Days are whole and cut toward zero. 49 hours ahead gives 2 days, 23 hours past still gives 0
  // and keeps the date, and 25 hours past is a full day gone and reads as expired. A status text
  // hides all of that unless it is blank.
  const Case cases[] = {
      {"status text wins", std::string("lag 42 s"), -100 * hour, u"lag 42 s"_s},
      {"blank status text falls back", std::string("   "), 49 * hour, u"2 d until "_s + futureDate},
      {"23 h past still 0 days", std::nullopt, -23 * hour, u"0 d until "_s + localDate},
      {"25 h past expired", std::nullopt, -25 * hour, u"certificate expired"_s},
  };
  for (const Case& c : cases) {
    auto m = probeMonitor;
    m.statusText = c.statusText;
    auto p = probe;
    if (c.notAfterFromNow) p.lastNotAfter = proto::Timestamp::fromMillisUtc(now + *c.notAfterFromNow);
    EXPECT_EQ(pulseMonitorSubtitle(en(), m, &p, now, u"en"_s), c.expected) << c.what;
  }
  // With neither a probe record nor a beat, the kind picks the wording: a tlsProbe speaks of
  // checks, a monitor without that kind speaks of a signal.
  EXPECT_EQ(pulseMonitorSubtitle(en(), probeMonitor, nullptr, now, u"en"_s), u"no checks yet"_s);
  EXPECT_EQ(pulseMonitorSubtitle(en(), monitor(2, std::nullopt, "h"), nullptr, now, u"en"_s), u"no signal yet"_s);
  auto beaten = monitor(3, std::nullopt, "h");
  beaten.lastBeatAt = proto::Timestamp::fromMillisUtc(now - 5 * 60'000);
  // Just the start is compared, because the rest is a relative time whose wording belongs to
  // another function.
  EXPECT_TRUE(pulseMonitorSubtitle(en(), beaten, nullptr, now, u"en"_s).startsWith(u"signal "_s));
}

// The probe form is taller than a short dialog: it fades into the dialog's fill while more lies
// below, and its last field rests whole above the actions with room under it.
TEST(PulseDialogs, ALongNewMonitorFormFadesAndEndsWithRoom) {
  PulseNewMonitorDialog dialog({}, std::nullopt, nullptr);
  // Picks the kind by its data value, so the test does not depend on the order of the entries in
  // the box.
  dialog.kindBox()->setCurrentIndex(dialog.kindBox()->findData(u"tlsProbe"_s));
  dialog.resize(480, 460);
  dialog.show();
  auto* scroll = dialog.findChild<QScrollArea*>();
  ASSERT_NE(scroll, nullptr);
  // Makes sure that the form really overflows at this size. Without anything to scroll, the checks
  // of the fade and of the room at the end would prove nothing.
  ASSERT_GT(scroll->verticalScrollBar()->maximum(), 0);
  const testing::ScrollEnd end = testing::scrollEndOf(*scroll);
  EXPECT_TRUE(end.fadesAtRest);
  EXPECT_GE(end.roomUnderLast, kScrollEndPadding);
}

TEST(PulseTables, PeriodLabelsAndMenus) {
  // 61 seconds is no whole number of minutes and stays in seconds, while 604800 is 7 * 86400 and
  // reads as days.
  EXPECT_EQ(pulsePeriodLabel(en(), 61), u"61 s"_s);
  EXPECT_EQ(pulsePeriodLabel(en(), 604800), u"every 7 days"_s);
  auto seconds = [](const std::vector<PulsePeriodItem>& items) {
    std::vector<std::int64_t> out;
    for (const auto& i : items) out.push_back(i.seconds);
    return out;
  };
  // The menu has seven standard periods, and 300 is one of them. A current period outside that set
  // gets an eighth entry, so the menu can still show what is selected: 45 lands first and 120
  // second.
  EXPECT_EQ(pulsePeriodMenuItems(en(), 300).size(), 7u);
  const auto with45 = seconds(pulsePeriodMenuItems(en(), 45));
  ASSERT_EQ(with45.size(), 8u);
  EXPECT_EQ(with45.front(), 45);
  const auto with120 = seconds(pulsePeriodMenuItems(en(), 120));
  ASSERT_EQ(with120.size(), 8u);
  EXPECT_EQ(with120[1], 120);
}

TEST(PulseTables, FolderMenusFollowTheRole) {
  using A = PulseFolderAction;
  // Without a role there is no menu, even where a members page exists. Each step up adds entries:
  // admin can add and rename, and remove appears for the owner alone, at the end.
  EXPECT_TRUE(pulseFolderMenu(std::nullopt, true).empty());
  EXPECT_EQ(pulseFolderMenu(std::string("viewer"), true), std::vector<A>{A::members});
  EXPECT_TRUE(pulseFolderMenu(std::string("viewer"), false).empty()) << "no members page yet: no menu";
  EXPECT_EQ(pulseFolderMenu(std::string("admin"), true),
            (std::vector<A>{A::addMonitor, A::addFolder, A::rename, A::members}));
  EXPECT_EQ(pulseFolderMenu(std::string("owner"), true),
            (std::vector<A>{A::addMonitor, A::addFolder, A::rename, A::members, A::remove}));
}

TEST(PulseTables, NewMonitorFormValidityAndSubmit) {
  struct Case {
    const char* what;
    std::function<void(PulseNewMonitorForm&)> edit;
    bool valid;
  };
  // Fills in a complete and valid probe. The rows below call it first and then spoil one field, so
  // an invalid result can be put down to that field. The port is not set here, which means that
  // the form's default port has to be valid too.
  auto probe = [](PulseNewMonitorForm& f) {
    f.name = u"shop"_s;
    f.chooseKind("tlsProbe");
    f.host = u"192.0.2.1"_s;
    f.serverName = u"shop.example.org"_s;
  };
  // Some lambdas hold probe by reference; that works because the table does not outlive this
  // function.
  const Case cases[] = {
      {"blank heartbeat name", [](auto& f) { f.name = u"  "_s; }, false},
      {"heartbeat", [](auto& f) { f.name = u"cron"_s; }, true},
      {"blank probe name", [&](auto& f) { probe(f); f.name = u" "_s; }, false},
      {"probe", probe, true},
      {"probe without host", [&](auto& f) { probe(f); f.host = u" "_s; }, false},
      {"probe without server name", [&](auto& f) { probe(f); f.serverName.clear(); }, false},
      {"port 0", [&](auto& f) { probe(f); f.port = u"0"_s; }, false},
      {"port 65536", [&](auto& f) { probe(f); f.port = u"65536"_s; }, false},
      {"port with a letter", [&](auto& f) { probe(f); f.port = u"44a"_s; }, false},
      {"empty port", [&](auto& f) { probe(f); f.port.clear(); }, false},
      {"port 65535", [&](auto& f) { probe(f); f.port = u"65535"_s; }, true},
      {"port ' 1 '", [&](auto& f) { probe(f); f.port = u" 1 "_s; }, true},
      {"heartbeat ignores the port", [](auto& f) { f.name = u"x"_s; f.port = u"0"_s; }, true},
  };
  for (const Case& c : cases) {
    PulseNewMonitorForm f;
    c.edit(f);
    EXPECT_EQ(f.valid(), c.valid) << c.what;
    // submit has to agree with valid: a form that is not valid gives nothing back instead of a
    // half-filled request.
    EXPECT_EQ(f.submit().has_value(), c.valid) << c.what;
  }
  // The period follows the kind until picked.
  PulseNewMonitorForm f;
  // The defaults are a day, 86400 seconds, for a probe and five minutes, 300, for a heartbeat.
  // Once choosePeriod has set 900, a change of kind no longer touches it.
  f.chooseKind("tlsProbe");
  EXPECT_EQ(f.periodSeconds, 86400);
  f.chooseKind("heartbeat");
  EXPECT_EQ(f.periodSeconds, 300);
  f.choosePeriod(900);
  f.chooseKind("tlsProbe");
  EXPECT_EQ(f.periodSeconds, 900);
  // Numbers: defaults for junk and overflow, grace not below 0, error not above warn; the
  // thumbprint comes back whatever the mode.
  probe(f);
  // Traced through submit: a grace of -5 becomes 0, the timeout has too many digits for 64 bits
  // and falls back to 10, and an error limit of 20 days is cut to the warning limit of 7.
  f.grace = u"-5"_s;
  f.timeout = u"99999999999999999999"_s;
  f.warn = u"7"_s;
  f.error = u"20"_s;
  f.chooseValidation("pinnedSelfSigned");
  f.thumbprint = u" AB:CD "_s;
  // Going back to no explicit mode makes submit send "publicPki". The thumbprint typed for the
  // pinned mode is still returned, trimmed.
  f.chooseValidation(std::nullopt);
  f.thresholds = u" 10,5 "_s;
  const auto out = f.submit();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->graceSeconds, 0);
  EXPECT_EQ(out->timeoutSeconds, 10);
  EXPECT_EQ(out->warnBeforeDays, 7);
  EXPECT_EQ(out->errorBeforeDays, 7);
  EXPECT_EQ(out->validationMode, "publicPki");
  EXPECT_EQ(out->expectedThumbprint, u"AB:CD"_s);
  EXPECT_EQ(out->thresholdDays, u"10,5"_s);
  EXPECT_EQ(out->certificateSetKey, std::nullopt);
  // The largest signed 64-bit value is still read as a number. One more overflows, and the
  // fallback given as the second argument comes back.
  EXPECT_EQ(pulseIntOr(u"9223372036854775807"_s, 1), 9223372036854775807LL);
  EXPECT_EQ(pulseIntOr(u"9223372036854775808"_s, 1), 1);
}

// Text with a character outside the plain set puts the URL in single quotes, where a shell expands
// nothing. A single quote inside is written as '\'': close, an escaped quote, open again. One odd
// text is enough for both: with the token a'b the harmless URL is quoted as well.
TEST(PulseTables, BeatCommandKeepsThePlainFormOnlyForSafeText) {
  struct Case {
    QString url, token, expected;
  };
  const Case cases[] = {
      {u"https://h.example/pulse/beat/7"_s, u"tok_1-2"_s,
       u"curl -fsS -X POST -H 'X-Pulse-Token: tok_1-2' https://h.example/pulse/beat/7"_s},
      {u"https://h/b?a=1&b=2"_s, u"t"_s, u"curl -fsS -X POST -H 'X-Pulse-Token: t' 'https://h/b?a=1&b=2'"_s},
      {u"https://h/b;$(id)"_s, u"t"_s, u"curl -fsS -X POST -H 'X-Pulse-Token: t' 'https://h/b;$(id)'"_s},
      {u"https://h/b c"_s, u"t"_s, u"curl -fsS -X POST -H 'X-Pulse-Token: t' 'https://h/b c'"_s},
      {u"https://h/b'x"_s, u"t"_s, u"curl -fsS -X POST -H 'X-Pulse-Token: t' 'https://h/b'\\''x'"_s},
      {u"https://h/b"_s, u"a'b"_s, u"curl -fsS -X POST -H 'X-Pulse-Token: a'\\''b' 'https://h/b'"_s},
      {u"https://h/b"_s, u"a\nb"_s, u"curl -fsS -X POST -H 'X-Pulse-Token: a\nb' 'https://h/b'"_s},
  };
  for (const Case& c : cases) EXPECT_EQ(pulseBeatCommand(c.url, c.token), c.expected) << c.url.toStdString();
}

// ---- a burst of stream events

template <class T>
QCoro::Task<T> ready(T value) {
  // The value is a by-value parameter and so lives in the coroutine's own frame; a temporary
  // handed in by the caller cannot dangle.
  co_return value;
}

// Pulse whose lists answer at once with what is given and which calls no server.
KivMessengerPulse listsOnly(std::vector<proto::PulseFolder> folders, std::vector<proto::PulseMonitor> monitors) {
  auto client = std::make_shared<rpc::Client>(rpc::ClientOptions{.baseUrl = u"http://127.0.0.1:9/"_s});
  KivMessengerPulse ops = *KivMessengerPulse::attach(client);
  // The lists are captured by value, so each load gives the starting data again, whatever events
  // have changed on the screen since.
  ops.listFolders = [folders] { return ready(folders); };
  ops.listMonitors = [monitors] { return ready(monitors); };
  ops.listMyAccess = [] { return ready(std::vector<proto::PulseAccessEntry>{}); };
  ops.listTlsProbes = [] { return ready(std::vector<proto::PulseTlsProbe>{}); };
  // statusStream is still the attached one here. The callers replace it with a controller of their
  // own before they make the screen.
  return ops;
}

// The header keeps its inset whether the shell's section button shows or hides (it hides
// outside the kebab mode), and the title keeps clear of the button.
TEST(PulseHeader, TheTitleKeepsItsInsetWithTheSectionButtonShownOrHidden) {
  async::VirtualScheduler sched;
  KivMessengerPulse ops = listsOnly({}, {});
  auto events = std::make_shared<async::StreamController<proto::PulseEvent>>();
  ops.statusStream = [events] { return events->stream(); };
  QWidget window;
  window.resize(900, 600);
  auto* button = new QWidget();
  button->setFixedSize(54, 28);
  auto* screen = new PulseScreen(KivMessengerPulse::withRpcs(ops), sched, button, nullptr, &window);
  screen->resize(900, 600);
  window.show();
  auto* header = screen->findChild<KivPageHeader*>();
  ASSERT_NE(header, nullptr);
  for (bool shown : {true, false}) {
    button->setVisible(shown);
    // Recomputes the layout now rather than at the next layout event, so the positions read below
    // belong to the visibility just set.
    header->layout()->activate();
    const int title = header->title()->geometry().left();
    if (shown) {
      EXPECT_GE(button->geometry().left(), 12);
      // In Qt the right edge of a QRect is left + width - 1, the last pixel inside. At least 4
      // beyond it leaves three free pixels between button and title.
      EXPECT_GE(title, button->geometry().right() + 4);
    } else {
      EXPECT_GE(title, 12);
    }
  }
  // The screen goes before the scheduler it was given; flush and drain then run whatever its
  // destruction left queued.
  delete screen;
  sched.flush();
  async::drain();
}

// The docked section bar under the wide tree takes the width its tabs ask for (a larger text
// size asks more than the tree column's 260).
TEST(PulseHeader, TheDockedBarGetsTheWidthItsTabsAskFor) {
  async::VirtualScheduler sched;
  KivMessengerPulse ops = listsOnly({}, {});
  auto events = std::make_shared<async::StreamController<proto::PulseEvent>>();
  ops.statusStream = [events] { return events->stream(); };
  QWidget window;
  window.resize(1100, 600);
  auto* docked = new QWidget();
  auto* tabs = new QHBoxLayout(docked);
  for (const char* label : {"Chats", "Monitoring", "CRM", "Profile"}) {
    auto* tab = new QLabel(QString::fromLatin1(label));
    QFont f = tab->font();
    // A large pixel size makes the tabs wider than the tree column whatever the platform's default
    // font is. The ASSERT on the size hint checks that this precondition really holds.
    f.setPixelSize(22);
    tab->setFont(f);
    tabs->addWidget(tab);
  }
  ASSERT_GT(docked->sizeHint().width(), PulseScreen::kLeftColumn);
  auto* screen = new PulseScreen(KivMessengerPulse::withRpcs(ops), sched, nullptr, docked, &window);
  screen->resize(1100, 600);
  window.show();
  // The lists answer through coroutines, so the load needs several rounds of scheduler and event
  // loop before the state turns ready.
  ASSERT_TRUE(async::testing::runUntil([&] {
    sched.flush();
    async::drain();
    return screen->model()->state() == PulseScreenModel::State::ready;
  }));
  QApplication::processEvents();
  EXPECT_GE(docked->width(), docked->sizeHint().width());
  delete screen;
  sched.flush();
  async::drain();
}

// More roots than the wide layout's left column holds: the list scrolls down only, its rows as
// wide as what is left beside the scroll bar.
TEST(PulseRoots, ALongListScrollsOnlyDown) {
  async::VirtualScheduler sched;
  std::vector<proto::PulseMonitor> monitors;
  // 40 rows in a window 500 high are meant to overflow the column, and the check of the vertical
  // scroll bar confirms that they do.
  for (int i = 0; i < 40; ++i) monitors.push_back(monitor(100 + i, std::nullopt, "Service probe " + std::to_string(i)));
  KivMessengerPulse ops = listsOnly({}, monitors);
  auto events = std::make_shared<async::StreamController<proto::PulseEvent>>();
  ops.statusStream = [events] { return events->stream(); };
  QWidget window;
  window.resize(1100, 500);
  auto* screen = new PulseScreen(KivMessengerPulse::withRpcs(ops), sched, nullptr, nullptr, &window);
  screen->resize(1100, 500);
  window.show();
  ASSERT_TRUE(async::testing::runUntil([&] {
    sched.flush();
    async::drain();
    return screen->model()->state() == PulseScreenModel::State::ready;
  }));
  QApplication::processEvents();
  auto* roots = screen->findChild<QListView*>(QStringLiteral("pulseRoots"));
  ASSERT_NE(roots, nullptr);
  ASSERT_TRUE(roots->isVisible());
  EXPECT_TRUE(roots->verticalScrollBar()->isVisible());
  EXPECT_FALSE(roots->horizontalScrollBar()->isVisible());
  // The right edge of visualRect is the row's last pixel column, hence width - 1. A row that
  // reached under the scroll bar would go past it.
  EXPECT_LE(roots->visualRect(roots->model()->index(0, 0)).right(), roots->viewport()->width() - 1);
  delete screen;
  sched.flush();
  async::drain();
}

// An outage turns many monitors at once: the list takes every event as it comes, the tree is
// rebuilt once after the burst, and a hidden screen rebuilds nothing until it is shown again.
TEST(PulseBurst, ABurstRebuildsTheTreeOnceAndAHiddenScreenCatchesUpWhenShown) {
  async::VirtualScheduler sched;
  const std::vector<proto::PulseFolder> folders{folder(1, std::nullopt, "Ops")};
  std::vector<proto::PulseMonitor> monitors;
  for (int i = 0; i < 200; ++i) monitors.push_back(monitor(100 + i, 1, "svc " + std::to_string(i)));
  auto events = std::make_shared<async::StreamController<proto::PulseEvent>>();
  KivMessengerPulse ops = listsOnly(folders, monitors);
  ops.statusStream = [events] { return events->stream(); };
  QWidget window;
  window.resize(600, 700);
  window.show();
  auto* screen = new PulseScreen(KivMessengerPulse::withRpcs(ops), sched, nullptr, nullptr, &window);
  screen->resize(600, 700);
  screen->show();
  // One round of event handling: flush runs what is due, drain lets the coroutines go on, and the
  // second flush takes what they scheduled in turn.
  const auto turn = [&] {
    sched.flush();
    async::drain();
    sched.flush();
  };
  // Being ready is not enough here: the burst travels over the event stream, so the screen has to
  // be subscribed as well.
  ASSERT_TRUE(async::testing::runUntil([&] {
    turn();
    return screen->model()->state() == PulseScreenModel::State::ready && screen->model()->subscribed();
  }));
  screen->setExpanded(1, true);
  // Attached after the load, so the signals of the first build are not part of the count.
  QSignalSpy rebuilds(screen->model(), &PulseScreenModel::monitorsChanged);
  const auto send = [&](std::string type, proto::PulseMonitor m) {
    events->add(proto::PulseEvent{.eventType = std::move(type), .monitor = std::move(m)});
  };
  // Each m is a copy, so the monitors list keeps its ok states. The hidden part below relies on
  // that when it sends the same list again as the recovery.
  for (auto m : monitors) {
    m.status = "down";
    send("monitor.changed", m);
  }
  // The first round handles the burst; the second would bring out a late extra rebuild before the
  // count is checked.
  turn();
  turn();
  EXPECT_EQ(rebuilds.count(), 1);
  EXPECT_EQ(screen->model()->tree().rollup(1), "down");
  auto* rows = qobject_cast<QStandardItemModel*>(screen->tree()->model());
  ASSERT_EQ(rows->rowCount(rows->index(0, 0)), 200);
  // Looks at the last of the 200 rows, so a refresh that stopped early would show. This role
  // carries the colour of the status dot.
  EXPECT_EQ(rows->index(199, 0, rows->index(0, 0)).data(Qt::UserRole + 3).value<QColor>(),
            pulseStatusColor(screen, std::string("down")));

  // Hidden: the list follows, the tree waits.
  screen->hide();
  // All 200 monitors go back to ok and one is deleted, so the list must hold 199 while the tree
  // signal stays at the one rebuild from before.
  for (auto m : monitors) send("monitor.changed", m);
  send("monitor.deleted", monitors[0]);
  turn();
  turn();
  EXPECT_EQ(rebuilds.count(), 1);
  EXPECT_EQ(screen->model()->monitors().size(), 199u);
  EXPECT_EQ(screen->model()->monitors()[0].status, "ok");
  screen->show();
  turn();
  // Showing the screen makes up for all 201 missed events with one rebuild.
  EXPECT_EQ(rebuilds.count(), 2);
  EXPECT_EQ(screen->model()->tree().rollup(1), "ok");
  EXPECT_EQ(rows->rowCount(rows->index(0, 0)), 199);
  // Deleted before the stream closes, so that the end of the stream meets no screen that might
  // want to open it again.
  delete screen;
  events->close();
  turn();
}

// Every role of every row, in order, folder children included.
QStringList dumpRows(const QAbstractItemModel* rows, const QModelIndex& parent = {}) {
  QStringList out;
  for (int r = 0; r < rows->rowCount(parent); ++r) {
    const QModelIndex at = rows->index(r, 0, parent);
    QStringList roles{at.data().toString()};
    // Covers the ten custom roles after Qt::UserRole. A role beyond that range would not be
    // compared, so widen it when the rows get more.
    for (int role = Qt::UserRole + 1; role <= Qt::UserRole + 10; ++role) {
      const QVariant v = at.data(role);
      // Colours are written with their alpha part, so two dots that differ in opacity alone still
      // count as different.
      roles << (v.metaType() == QMetaType::fromType<QColor>() ? v.value<QColor>().name(QColor::HexArgb) : v.toString());
    }
    out << roles.join(u'|');
    // The indent marks the depth, so a row that ends up under the wrong parent makes a different
    // dump even if its own data is right.
    for (const QString& child : dumpRows(rows, at)) out << u"  "_s + child;
  }
  return out;
}

// Status events change the shown rows in place; those rows must then hold what a full fill at
// that moment writes, in both layouts: dots, badges, folder roll-ups, and the relative times of
// rows no event touched.
TEST(PulseBurst, RowsChangedInPlaceReadAsAFreshFill) {
  async::VirtualScheduler sched;
  const std::int64_t start = sched.systemMillis();
  const std::vector<proto::PulseFolder> folders{folder(1, std::nullopt, "Ops"), folder(2, 1, "Deep"),
                                                folder(3, std::nullopt, "Other")};
  std::vector<proto::PulseMonitor> monitors{monitor(10, 2, "db"), monitor(11, 2, "cache"), monitor(12, 1, "api", "warn"),
                                            monitor(13, std::nullopt, "edge"),
                                            monitor(14, std::nullopt, "parked", "down", true)};
  // The beat times are set against the virtual clock, five minutes and 90 seconds before the
  // start, so their relative texts change just when the test advances it.
  monitors[0].lastBeatAt = proto::Timestamp::fromMillisUtc(start - 5 * 60'000);
  monitors[1].lastBeatAt = proto::Timestamp::fromMillisUtc(start - 90'000);
  KivMessengerPulse ops = listsOnly(folders, monitors);
  const auto turn = [&] {
    sched.flush();
    async::drain();
    sched.flush();
  };
  struct Change {
    // A position in the monitors list, not an id: 0 is monitor 10 and 4 is the parked monitor 14.
    std::size_t monitor;
    std::string status;
    bool paused = false;
  };
  const std::vector<std::vector<Change>> turns{
      {{0, "down"}},                // a deep badge and every folder above turn
      {{0, "ok"}, {2, "late"}},     // back, while another monitor of the chain turns
      {{4, "ok"}},                  // unpaused: the paused badge goes, the root row gets its dot
      {{1, "warn", true}},          // paused: its badge and dot change, the roll-up skips it
      {{3, "late"}, {3, "down"}},   // the last state of a turn wins
  };
  // The two widths give the narrow and the wide layout. Both passes share one clock, and five
  // turns of two minutes put the second pass ten minutes later; the lists themselves start afresh.
  for (int width : {600, 900}) {
    auto events = std::make_shared<async::StreamController<proto::PulseEvent>>();
    // Each pass needs a controller of its own, because the one before is closed at the end of its
    // pass.
    ops.statusStream = [events] { return events->stream(); };
    QWidget window;
    window.resize(width, 700);
    window.show();
    auto* screen = new PulseScreen(KivMessengerPulse::withRpcs(ops), sched, nullptr, nullptr, &window);
    screen->resize(width, 700);
    screen->show();
    ASSERT_TRUE(async::testing::runUntil([&] {
      turn();
      return screen->model()->state() == PulseScreenModel::State::ready && screen->model()->subscribed();
    }));
    // The wide layout has a pane beside the tree, and choosing a folder gives it rows to compare.
    if (width >= PulseScreen::kWideFrom) screen->model()->selectFolder(1);
    screen->setExpanded(1, true);
    screen->setExpanded(2, true);
    const auto shown = [&] {
      return dumpRows(screen->tree()->model()) + dumpRows(screen->rootList()->model()) +
             dumpRows(screen->pane()->model());
    };
    for (std::size_t n = 0; n < turns.size(); ++n) {
      // Moves the relative times on, so rows that no event names have to change too: a beat five
      // minutes old at the start is seven minutes old on the first turn.
      sched.advance(2min);
      for (const Change& c : turns[n]) {
        // Starts from the list's original entry, so an event differs from it in status and paused
        // alone; name, folder and beat time keep the row in its place.
        auto m = monitors[c.monitor];
        m.status = c.status;
        m.paused = c.paused;
        events->add(proto::PulseEvent{.eventType = "monitor.changed", .monitor = m});
      }
      turn();
      turn();
      // Guards the test itself: if the change had been a whole rebuild, the comparison below would
      // set one full fill against another and prove nothing.
      ASSERT_FALSE(screen->model()->treeChange().whole) << "width " << width << ", turn " << n;
      // Has to be taken before setExpanded refills the rows. The virtual clock stands still
      // between the two dumps, so relative times cannot make them differ.
      const QStringList inPlace = shown();
      screen->setExpanded(2, true);  // fills every row again
      EXPECT_EQ(inPlace, shown()) << "width " << width << ", turn " << n;
    }
    delete screen;
    events->close();
    turn();
  }
}

// ---- the screen against the test server

class PulseScreenTest : public PulseServerFixture {
 protected:
  void SetUp() override {
    // The base comes first, because the server and the runtime have to be there before a test
    // makes a screen. The window is shown empty, and the screen is added later as its child.
    PulseServerFixture::SetUp();
    window.resize(600, 700);
    window.show();
  }
  void TearDown() override {
    // The window is a member and outlives TearDown, so without this its child screen would still
    // be running while the base takes the server down. A test that has already deleted the screen
    // leaves the QPointer null, and deleting null does nothing.
    delete screen.data();
    // The pages are shared by the whole process, so whatever a test has set is cleared for the
    // next one.
    pulsePages() = {};
    PulseServerFixture::TearDown();
  }

  testserver::PulseModel& pm() { return server->model().pulse(); }

  // The screen as the shell makes it: nothing loads until it is shown.
  PulseScreen* make(int width = 600) {
    screen = new PulseScreen(nullptr, nullptr, &window);
    screen->resize(width, 700);
    return screen;
  }
  // Returns as soon as the load is over, whatever its outcome. The status stream may still be on
  // its way, so a test that needs it waits for streamsOpen as well.
  PulseScreen* open(int width = 600) {
    make(width);
    screen->show();
    waitLoaded();
    return screen;
  }
  void waitLoaded() {
    EXPECT_TRUE(pump([&] { return screen->model()->state() != PulseScreenModel::State::loading; }));
  }
  // Counts every status stream the server has seen, closed ones included. A reopening raises this
  // number, while streamsOpen merely goes back to 1, so the tests that forbid a reopening compare
  // this one.
  int streamsOpened() const {
    int n = 0;
    for (const auto& s : server->http().ws().streams()) n += s->endpoint() == "pulse" && s->method() == "statusStream";
    return n;
  }
  int streamsOpen() const {
    int n = 0;
    for (const auto& s : server->http().ws().streams())
      n += s->isOpen() && s->endpoint() == "pulse" && s->method() == "statusStream";
    return n;
  }
  // Reads one level of the tree: the top rows by default, or the children of the given parent.
  std::vector<QString> rows(QStandardItemModel* m, const QModelIndex& parent = {}) {
    std::vector<QString> out;
    for (int r = 0; r < m->rowCount(parent); ++r) out.push_back(m->index(r, 0, parent).data().toString());
    return out;
  }
  QStandardItemModel* treeRows() { return qobject_cast<QStandardItemModel*>(screen->tree()->model()); }
  QString snack() { return SnackBarHost::of(screen).currentText(); }
  // Writes into the server's data directly, without a request from the client, so seeding does not
  // disturb the counts of calls sent.
  std::int64_t seedFolder(const std::string& name, std::optional<std::int64_t> parent = std::nullopt) {
    return *pm().createFolder(me, name, parent).id;
  }
  std::int64_t seedMonitor(const std::string& name, std::optional<std::int64_t> folder = std::nullopt) {
    return *pm().createMonitor(me, name, folder, 300, 60).monitor.id;
  }
  // The pointer leads into the model's own list and may go stale with the next event or reload, so
  // callers look the monitor up again instead of keeping it.
  const proto::PulseMonitor* shown(const std::string& name) {
    for (const auto& m : screen->model()->monitors())
      if (m.name == name) return &m;
    return nullptr;
  }

  QWidget window;
  QPointer<PulseScreen> screen;
};

TEST_F(PulseScreenTest, TheFirstShowNotConstructionStartsTheLoadAndShowsTheTree) {
  const auto ops = seedFolder("Ops");
  seedMonitor("db", ops);
  seedMonitor("root one");
  make();
  // Gives a load that was started too early the time to reach the server; without the pause the
  // count of zero would hold in any case.
  pauseRealTime();
  EXPECT_EQ(pulseRequests(), 0u) << "the shell builds sections up front";
  screen->show();
  waitLoaded();
  EXPECT_EQ(screen->model()->state(), PulseScreenModel::State::ready);
  EXPECT_EQ(screen->body(), PulseScreen::Body::narrow);
  EXPECT_EQ(rows(treeRows()), (std::vector<QString>{u"Ops"_s, u"root one"_s}));
  EXPECT_EQ(sent("listFolders"), 1);
  EXPECT_EQ(sent("listMonitors"), 1);
  EXPECT_EQ(sent("listMyAccess"), 1);
  EXPECT_EQ(sent("listTlsProbes"), 1);
  EXPECT_TRUE(pump([&] { return streamsOpen() == 1; }));
  EXPECT_TRUE(screen->addButton()->isVisibleTo(screen));
}

// The steps build on each other: the monitor that the second load brings is the old data which the
// failed third load has to keep. Each load is waited for before the next begins.
TEST_F(PulseScreenTest, LoadOutcomes) {
  // Empty.
  open();
  EXPECT_EQ(screen->body(), PulseScreen::Body::message);
  EXPECT_EQ(screen->message()->message(), u"No monitors yet"_s);
  // A failed reload keeps the data; the message names the error and offers Retry.
  seedMonitor("kept");
  screen->model()->load();
  waitLoaded();
  ASSERT_NE(shown("kept"), nullptr);
  // Applies to the next call of this method and no further, so the Retry below reaches a working
  // listMonitors.
  server->dispatcher().failNext("pulse", "listMonitors", Reply::typedError("NotFound", proto::Json::object(), 500));
  screen->model()->load();
  waitLoaded();
  EXPECT_EQ(screen->model()->state(), PulseScreenModel::State::loadError);
  EXPECT_EQ(screen->message()->message(), u"Failed to load monitoring"_s);
  EXPECT_FALSE(screen->message()->secondary().isEmpty());
  EXPECT_NE(shown("kept"), nullptr) << "old data stays";
  EXPECT_FALSE(screen->addButton()->isVisibleTo(screen));
  // Optional lists failing still give the tree, without roles.
  server->dispatcher().failNext("pulse", "listMyAccess", Reply::typedError("NotFound", proto::Json::object(), 500));
  server->dispatcher().failNext("pulse", "listTlsProbes", Reply::typedError("NotFound", proto::Json::object(), 500));
  // Retry is clicked as a user would do it, and the two failures set above meet this very load.
  screen->message()->button()->click();
  waitLoaded();
  EXPECT_EQ(screen->model()->state(), PulseScreenModel::State::ready);
  EXPECT_EQ(rows(treeRows()), std::vector<QString>{u"kept"_s});
  // Unreachable: its own text and no second line.
  server->refuseConnections();
  screen->model()->load();
  waitLoaded();
  EXPECT_EQ(screen->model()->state(), PulseScreenModel::State::loadError);
  EXPECT_EQ(screen->message()->message(), u"No connection to the server"_s);
  EXPECT_TRUE(screen->message()->secondary().isEmpty());
  // Lets the server listen again, so that the fixture's teardown does not run against a closed
  // port.
  EXPECT_TRUE(server->http().acceptConnections());
}

TEST_F(PulseScreenTest, NoAccessAfterTheRetryShowsTheLockAndNeverReopensTheStream) {
  open();
  ASSERT_TRUE(pump([&] { return streamsOpen() == 1; }));
  // This user has access by a grant and as tenant admin. Both have to go, or the load would still
  // succeed.
  pm().grantAccess(me, false);
  pm().setTenantAdmin(me, false);
  screen->model()->load();
  waitLoaded();
  EXPECT_EQ(screen->model()->state(), PulseScreenModel::State::noAccess);
  EXPECT_EQ(screen->message()->message(), u"You don't have access to monitoring."_s);
  EXPECT_FALSE(screen->addButton()->isVisibleTo(screen));
  // The total is kept rather than the number of open streams: the stream is about to end, and what
  // must not happen is another one being opened.
  const int opened = streamsOpened();
  server->endPulseStreams(me);
  pauseRealTime();
  // With no access a reopen is never armed, whenever the end is seen, so
  // the clock rests on nothing the pause let run.
  sched.advance(30s);
  // 30 seconds is six times the five-second delay of a reopening. The pause lets a stream opened
  // by mistake reach the server before the count is compared.
  pauseRealTime();
  EXPECT_EQ(streamsOpened(), opened);
  EXPECT_FALSE(screen->model()->reconnectPending());
}

TEST_F(PulseScreenTest, AStaleLoadFinishingLastChangesNothing) {
  seedMonitor("first");
  open();
  auto gate = std::make_shared<testserver::Gate>();
  // Holds the next listMonitors call and no later one, so the first reload hangs while the second
  // gets its answer.
  server->dispatcher().holdNext("pulse", "listMonitors", gate);
  screen->model()->load();  // held
  // The held request has to arrive before the newer load starts; otherwise the gate would catch
  // the newer one and the roles would be swapped.
  pauseRealTime();
  seedMonitor("second");
  screen->model()->load();  // newer, answered at once
  waitLoaded();
  ASSERT_NE(shown("second"), nullptr);
  // Two opened and one open: the newer load has replaced the subscription of the first. The count
  // has to settle here, before the gate opens, or the check at the end could not tell who
  // subscribed.
  ASSERT_TRUE(pump([&] { return streamsOpened() == 2 && streamsOpen() == 1; }));
  const int opened = streamsOpened();
  gate->open();
  pauseRealTime();
  EXPECT_NE(shown("second"), nullptr) << "the older answer does not win";
  EXPECT_EQ(streamsOpened(), opened) << "nor does it subscribe";
}

TEST_F(PulseScreenTest, StreamMergesAppendsIgnoresAndReloadsOnAccessChange) {
  const auto ops = seedFolder("Ops");
  const auto db = seedMonitor("db", ops);
  open();
  ASSERT_TRUE(pump([&] { return streamsOpen() == 1; }));
  screen->setExpanded(ops, true);
  // Changing the status in the server's data sends the event by itself; the screen makes no
  // request for it.
  pm().setStatus(db, "down", "no beat");
  ASSERT_TRUE(pump([&] { return shown("db") && shown("db")->status == "down"; }));
  EXPECT_EQ(screen->model()->monitors().size(), 1u);
  const int listed = sent("listMonitors");
  // A monitor made elsewhere arrives by event and is appended, sorted into its folder.
  server->pushPulseEvent(me, proto::PulseEvent{.eventType = "monitor.created", .monitor = monitor(999, ops, "api")});
  // Monitor 999 exists in the pushed event alone and not in the server's data, so a reload could
  // not have brought it and the merge is what is seen here.
  ASSERT_TRUE(pump([&] { return shown("api") != nullptr; }));
  EXPECT_EQ(sent("listMonitors"), listed) << "events do not reload";
  // The tree follows once the turn that brought the event is over.
  EXPECT_TRUE(pump([&] { return rows(treeRows(), treeRows()->index(0, 0)).size() == 2; }));
  EXPECT_EQ(rows(treeRows(), treeRows()->index(0, 0)), (std::vector<QString>{u"api"_s, u"db"_s}));
  // Events without a monitor id change nothing.
  proto::PulseEvent bare{.eventType = "monitor.changed", .monitor = monitor(0, std::nullopt, "ghost")};
  // The helper sets an id every time, so it is taken away here to get an event that cannot be
  // matched.
  bare.monitor->id.reset();
  server->pushPulseEvent(me, bare);
  pauseRealTime();
  EXPECT_EQ(shown("ghost"), nullptr);
  // "access.changed" reloads everything; the folder stays expanded.
  server->pushPulseEvent(me, proto::PulseEvent{.eventType = "access.changed"});
  // Exactly one more listing than before: none of the status, creation and bare events has caused
  // a load of its own.
  ASSERT_TRUE(pump([&] { return sent("listMonitors") == listed + 1; }));
  waitLoaded();
  EXPECT_TRUE(screen->tree()->isExpanded(treeRows()->index(0, 0)));
  EXPECT_EQ(screen->expanded().count(u"pulse-folder-"_s + QString::number(ops)), 1u);
}

// Another user deletes a monitor this user sees: it leaves the tree without a reload.
TEST_F(PulseScreenTest, AMonitorDeletedByAnotherUserLeavesTheTree) {
  // Bob makes the folder and the monitors, and this user sees them through a viewer role alone, so
  // the deletion cannot be an action of this screen.
  const auto bob = account("bob@example.test", "Bob");
  pm().setTenantAdmin(bob);
  const auto ops = *pm().createFolder(bob, "Ops", std::nullopt).id;
  const auto db = *pm().createMonitor(bob, "db", ops, 300, 60).monitor.id;
  pm().createMonitor(bob, "api", ops, 300, 60);
  pm().grantRole(me, ops, std::nullopt, "viewer");
  open();
  ASSERT_TRUE(pump([&] { return streamsOpen() == 1; }));
  screen->setExpanded(ops, true);
  ASSERT_NE(shown("db"), nullptr);
  const int listed = sent("listMonitors");
  // The change and the deletion follow each other closely, so the screen may get both in one turn.
  // The earlier change must not leave the monitor standing or bring it back.
  pm().setStatus(db, "down");
  pm().deleteMonitor(bob, db);
  ASSERT_TRUE(pump([&] { return shown("db") == nullptr; }));
  EXPECT_TRUE(pump([&] { return rows(treeRows(), treeRows()->index(0, 0)) == std::vector<QString>{u"api"_s}; }));
  EXPECT_EQ(sent("listMonitors"), listed);
}

TEST_F(PulseScreenTest, TheStreamReopensExactlyFiveSecondsAfterItsEndAndNeverAfterDispose) {
  open();
  ASSERT_TRUE(pump([&] { return streamsOpen() == 1; }));
  const int opened = streamsOpened();
  server->failPulseStreams(me);
  // The delay runs on the virtual clock and starts when the reopening is armed. Advancing before
  // that would spend the time on nothing.
  ASSERT_TRUE(pump([&] { return screen->model()->reconnectPending(); }));
  // One millisecond short of the five seconds. The step of 1 ms further down completes 5000, which
  // is what pins the delay exactly.
  sched.advance(4999ms);
  pauseRealTime();
  EXPECT_EQ(streamsOpened(), opened);
  ASSERT_TRUE(async::testing::runUntil([&] { return screen->model()->reconnectPending(); }));
  sched.advance(1ms);
  ASSERT_TRUE(pump([&] { return streamsOpened() == opened + 1; }));
  EXPECT_EQ(sent("listMonitors"), 1) << "a reopen does not reload";
  // Ended again, then the screen goes: no reopen.
  server->endPulseStreams(me);
  ASSERT_TRUE(pump([&] { return screen->model()->reconnectPending(); }));
  // The reopening is armed at this moment. Deleting the screen has to cancel it, and twice the
  // delay passes below without a new stream.
  delete screen.data();
  sched.advance(10s);
  pauseRealTime();
  EXPECT_EQ(streamsOpened(), opened + 1);
}

TEST_F(PulseScreenTest, SignOutEndsTheStreamWithoutReopening) {
  open();
  ASSERT_TRUE(pump([&] { return streamsOpen() == 1; }));
  const int opened = streamsOpened();
  // Sign-out takes the shell and its sections with it, then the session ends.
  delete screen.data();
  // The order matters: the screen is gone before the runtime it uses is disposed of, as at a real
  // sign-out.
  finish(runtime->dispose());
  sched.advance(10s);
  pauseRealTime();
  EXPECT_EQ(streamsOpened(), opened);
  runtime.reset();
}

TEST_F(PulseScreenTest, LayoutWidensAtEightHundredAndNarrowingClosesTheDetail) {
  const auto ops = seedFolder("Ops");
  seedMonitor("db", ops);
  seedMonitor("root mon");
  // 799 is the last narrow width and 800 the first wide one, so an off-by-one in the comparison
  // fails on one side or the other.
  open(799);
  EXPECT_FALSE(screen->model()->wide());
  EXPECT_EQ(screen->body(), PulseScreen::Body::narrow);
  screen->resize(800, 700);
  QApplication::processEvents();
  EXPECT_TRUE(screen->model()->wide());
  EXPECT_EQ(screen->body(), PulseScreen::Body::wide);
  EXPECT_EQ(screen->paneTitle(), u"Monitoring"_s);
  screen->model()->selectFolder(ops);
  EXPECT_EQ(screen->paneTitle(), u"Ops"_s);
  screen->model()->openMonitorDetail(*shown("db"));
  ASSERT_NE(screen->detail(), nullptr);
  EXPECT_EQ(screen->paneTitle(), u"db"_s);
  // A QPointer turns null when its widget is deleted, so the comparison after the next selection
  // shows that the detail is still the same object and not a new one like it.
  QPointer<QWidget> detail = screen->detail();
  // Another root row changes the selection but keeps the detail (same key, same widget).
  screen->model()->selectMonitor(*shown("root mon")->id);
  EXPECT_EQ(screen->detail(), detail.data());
  screen->resize(640, 700);
  // Pumped rather than checked at once, because the detail need not be closed within the resize
  // itself.
  EXPECT_TRUE(pump([&] { return !screen->model()->openMonitor(); }));
  screen->resize(1000, 700);
  QApplication::processEvents();
  EXPECT_EQ(screen->body(), PulseScreen::Body::wide);
  EXPECT_EQ(screen->detail(), nullptr) << "widening does not bring the detail back";
}

TEST_F(PulseScreenTest, F5AndTheRefreshButtonReload) {
  open();
  const int before = sent("listFolders");
  screen->refreshButton()->click();
  // Waits before F5 is pressed, so each trigger starts a load of its own and the count ends at two
  // more.
  waitLoaded();
  QTest::keyClick(screen, Qt::Key_F5);
  waitLoaded();
  EXPECT_TRUE(pump([&] { return sent("listFolders") == before + 2; }));
}

TEST_F(PulseScreenTest, NamePromptSubmitsTrimmedTextOnlyWhenNotBlank) {
  open();
  auto* dialog = screen->openAddFolder(std::nullopt);
  dialog->field()->setText(u"   "_s);
  EXPECT_FALSE(dialog->submitButton()->isEnabled());
  // Enter is a way to submit of its own, apart from the button, so the rule against blank text has
  // to hold here too.
  QTest::keyClick(dialog->field(), Qt::Key_Return);
  EXPECT_TRUE(dialog->isVisible()) << "Enter does nothing while blank";
  dialog->field()->setText(u"  Prod  "_s);
  QTest::keyClick(dialog->field(), Qt::Key_Return);
  ASSERT_TRUE(pump([&] { return sent("createFolder") == 1; }));
  const auto calls = server->http().requestsFor(u"pulse"_s, "createFolder");
  // The trimming is checked in the request that went out, not in the field or in the tree.
  EXPECT_EQ(calls[0].json()["name"], "Prod") << calls[0].json().dump();
  EXPECT_TRUE(pump([&] { return rows(treeRows()) == std::vector<QString>{u"Prod"_s}; }));
}

TEST_F(PulseScreenTest, RenameUnchangedStillCallsAndARefusedDeleteSaysNotEmpty) {
  const auto ops = seedFolder("Ops");
  seedMonitor("db", ops);
  open();
  EXPECT_EQ(screen->folderMenu(ops).back(), PulseFolderAction::remove);
  // A copy, not a reference: the reload after the rename replaces the model's folders, and the
  // delete below still uses f.
  const auto f = *std::find_if(screen->model()->folders().begin(), screen->model()->folders().end(),
                               [&](const auto& x) { return x.id == ops; });
  auto* rename = screen->openRename(f);
  EXPECT_EQ(rename->field()->text(), u"Ops"_s);
  rename->submitButton()->click();
  ASSERT_TRUE(pump([&] { return sent("renameFolder") == 1; }));
  // One listing from opening the screen and one from the rename, although the name has not
  // changed.
  EXPECT_TRUE(pump([&] { return sent("listFolders") == 2; })) << "and reloads";
  waitLoaded();
  auto* remove = screen->openDelete(f);
  remove->findChild<QPushButton*>(u"pulseDeleteConfirm"_s)->click();
  ASSERT_TRUE(pump([&] { return snack() == u"Folder is not empty"_s; }));
  EXPECT_EQ(sent("listFolders"), 2) << "no reload after a failure";
  // The refused delete makes one report. It serves as the baseline for the folder without an id
  // below, which must add none.
  ASSERT_EQ(reporter->entries.size(), 1u);
  EXPECT_EQ(reporter->entries[0].tags, (ErrorTags{{"pulse.action", "deleteFolder"}}));
  // A folder without an id is an argument error: the same text, no report.
  auto noId = f;
  noId.id.reset();
  screen->model()->deleteFolder(noId);
  pauseRealTime();
  EXPECT_EQ(reporter->entries.size(), 1u);
}

TEST_F(PulseScreenTest, TlsProbeMakesOneCallOrTwoAndAFailedReminderStillReloads) {
  pm().seedAllowlistEntry("192.0.2.0", 24, 443, std::nullopt);
  open();
  auto submitProbe = [&](const QString& thresholds) {
    auto* dialog = screen->openAddMonitor(std::nullopt);
    // The second entry is the TLS probe; the visible probe block and the period of a day confirm
    // that.
    dialog->kindBox()->setCurrentIndex(1);
    EXPECT_TRUE(dialog->probeBlock()->isVisibleTo(dialog));
    EXPECT_EQ(dialog->form().periodSeconds, 86400);
    dialog->nameField()->setText(u"shop"_s);
    dialog->hostField()->setText(u"192.0.2.5"_s);
    dialog->serverNameField()->setText(u"shop.example.org"_s);
    dialog->thresholdsField()->setText(thresholds);
    EXPECT_TRUE(dialog->createButton()->isEnabled());
    dialog->createButton()->click();
  };
  // (Creating also raises "access.changed" for the new owner, which reloads on its own.)
  int loads = sent("listFolders");
  // These thresholds need no second call. The next submission names the same four days in another
  // order and does send one, so it is the text that is compared, not the set of days.
  submitProbe(u"30,14,7,1"_s);
  // At least one more load is asked for rather than exactly one, because the access change may add
  // a reload of its own.
  ASSERT_TRUE(pump([&] { return sent("createTlsProbeMonitor") == 1 && sent("listFolders") > loads; }));
  EXPECT_EQ(sent("setExpiryThresholds"), 0);
  waitLoaded();
  loads = sent("listFolders");
  submitProbe(u"1,7,14,30"_s);
  ASSERT_TRUE(pump([&] { return sent("setExpiryThresholds") == 1 && sent("listFolders") > loads; }));
  waitLoaded();
  // The reminder call fails: reported as the probe's creation, a snack bar, and a reload so
  // the new probe shows.
  server->dispatcher().failNext("pulse", "setExpiryThresholds", Reply::typedError("NotFound", proto::Json::object(), 500));
  loads = sent("listFolders");
  submitProbe(u"5"_s);
  ASSERT_TRUE(pump([&] { return snack() == u"Action failed — try again"_s; }));
  ASSERT_TRUE(pump([&] { return sent("listFolders") > loads; }));
  waitLoaded();
  // Three submissions, three monitors: the probe whose reminder call failed had been created
  // before that and is not taken back.
  EXPECT_EQ(screen->model()->monitors().size(), 3u);
  ASSERT_EQ(reporter->entries.size(), 1u);
  EXPECT_EQ(reporter->entries[0].tags, (ErrorTags{{"pulse.action", "createTlsProbeMonitor"}}));
}

TEST_F(PulseScreenTest, AScreenClosedMidCreateNeverShowsTheToken) {
  open();
  int shownBeats = 0;
  // Takes the place of the dialog and counts how often the token would have been shown. The
  // counter is a local that outlives the screen, so a late call could still be counted.
  screen->model()->showBeat = [&](const QString&, const QString&, std::function<void()>) { ++shownBeats; };
  auto gate = std::make_shared<testserver::Gate>();
  server->dispatcher().holdNext("pulse", "createMonitor", gate);
  PulseNewMonitor m;
  m.name = u"cron"_s;
  screen->model()->addMonitor(m);
  // The request has to be at the server before the screen goes. Only then does the gate hold an
  // answer that comes back to a deleted screen.
  ASSERT_TRUE(pump([&] { return sent("createMonitor") == 1; }));
  delete screen.data();
  gate->open();
  pauseRealTime();
  EXPECT_EQ(shownBeats, 0);
  EXPECT_EQ(pm().listMonitors(me).size(), 1u) << "the monitor exists all the same";
}

// The command the beat dialog shows, run by a shell, records exactly one beat with its URL
// byte for byte (also one whose query a shell would act on), and the tile turns ok live; the
// token reaches no report.
TEST_F(PulseScreenTest, TheShownCommandSendsOneBeatAndTheTileTurnsOk) {
  open();
  std::vector<std::string> tokens;
  // The second suffix is full of characters a shell acts on. Unquoted, & and ; would split the
  // command, and $(touch$IFS.pwned) would create a file, with $IFS standing in for the space.
  for (const std::string& suffix : {std::string(), std::string("?a=1&b=2;c=$(touch$IFS.pwned)")}) {
    pm().setBeatUrlSuffix(suffix);
    QPointer<PulseBeatDialog> beat;
    // Does what the screen's own hook is there for, with the real dialog, and keeps the token for
    // the search through the reports at the end. The closed callback has to run when the dialog
    // finishes.
    screen->model()->showBeat = [&](const QString& url, const QString& token, std::function<void()> closed) {
      tokens.push_back(token.toStdString());
      beat = new PulseBeatDialog(url, token, screen);
      QObject::connect(beat, &QDialog::finished, screen, [closed] { closed(); });
      beat->open();
    };
    const std::string name = "cron" + std::to_string(tokens.size());
    PulseNewMonitor m;
    m.name = QString::fromStdString(name);
    screen->model()->addMonitor(m);
    ASSERT_TRUE(pump([&] { return beat != nullptr; }));
    const QString command = beat->command();
    beat->accept();
    waitLoaded();
    ASSERT_NE(shown(name), nullptr);
    // Until the reloads after the creation settle, the stream may be between subscriptions.
    const std::int64_t id = *shown(name)->id;
    // Sets the status again on each round until it arrives. A single event sent while no stream is
    // open would be lost, and the wait would run out.
    ASSERT_TRUE(pump([&] {
      if (shown(name)->status != "late") pm().setStatus(id, "late");
      return shown(name)->status == "late";
    }));
    const std::size_t before = pm().beatLog().size();
    QProcess shell;
    // The temporary directory is where a stray touch would leave its file, and the check for
    // .pwned below looks there.
    shell.setWorkingDirectory(QDir::tempPath());
    shell.start(u"sh"_s, {u"-c"_s, command});
    // Pumping keeps the event loop of this thread going while the command talks to the test
    // server; a blocking wait for the process would stop it.
    ASSERT_TRUE(pump([&] { return shell.state() == QProcess::NotRunning; }));
    EXPECT_EQ(shell.exitCode(), 0) << shell.readAllStandardError().toStdString();
    ASSERT_EQ(pm().beatLog().size(), before + 1);
    const std::string expected = "/pulse/beat/" + std::to_string(*shown(name)->id) + suffix;
    // The logged path has to include the suffix unchanged, which shows that the shell passed the
    // URL on as one word.
    EXPECT_EQ(pm().beatLog().back(), expected);
    EXPECT_TRUE(pump([&] { return shown(name)->status == "ok"; }));
    EXPECT_FALSE(QFile::exists(QDir::tempPath() + u"/.pwned"_s));
  }
  // Looks for both tokens in the text of whatever was reported during the run, from the creation
  // to the beat.
  for (const auto& e : reporter->entries) {
    for (const auto& t : tokens) EXPECT_EQ(e.text.find(t), std::string::npos);
  }
}

}  // namespace
}  // namespace kiv::messenger::testing
