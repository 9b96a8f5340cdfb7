// The allowlist page offscreen against the test server: paste runs and their summaries, the
// entry dialog's rules, a refused address, the page closed while a paste runs, a load overtaken
// by a newer one and the access message for every failed load.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QApplication>
#include <QKeyEvent>
#include <QStackedWidget>
#include <QToolButton>

#include "i18n/kiv_l10n.h"
#include "pulse/pulse_allowlist_screen.h"
#include "pulse_test_support.h"
#include "ui/shared_components.h"
#include "widgets/navigator.h"

namespace kiv::messenger::testing {
namespace {

using namespace std::chrono_literals;
using namespace Qt::StringLiterals;
using testserver::Reply;

// Hosts the page in a shown window. The QPointer turns null when the page is destroyed, by a test
// or by its parent, so the fixture never deletes it twice.
class PulseAllowlist : public PulseServerFixture {
 protected:
  void SetUp() override {
    PulseServerFixture::SetUp();
    window.resize(480, 640);
    window.show();
  }
  void TearDown() override {
    // The page goes before the base fixture is torn down. If a test has already destroyed it, the
    // pointer is null and delete does nothing.
    delete screen.data();
    PulseServerFixture::TearDown();
  }

  // Returns once the first load has ended, well or badly, so each test that opens the page this
  // way starts with one list request already sent. A timeout is only an EXPECT, since ASSERT can't
  // be used in a function that returns a value.
  PulseAllowlistScreen* open() {
    screen = new PulseAllowlistScreen(runtime->pulse(), &window);
    screen->resize(window.size());
    screen->show();
    EXPECT_TRUE(pump([&] { return screen->model()->load() != PulseAllowlistModel::Load::loading; }));
    return screen;
  }
  testserver::PulseModel& pm() { return server->model().pulse(); }
  std::vector<std::string> listed() {
    std::vector<std::string> out;
    for (const auto& e : screen->model()->entries()) out.push_back(allowlistEntryTitle(e).toStdString());
    return out;
  }
  // Pastes through the dialog and waits for the summary.
  void pasteThroughDialog(const QString& text, const QString& note = {}) {
    auto* dialog = screen->openPasteDialog();
    ASSERT_NE(dialog, nullptr);
    dialog->textField()->setPlainText(text);
    dialog->noteField()->setText(note);
    ASSERT_TRUE(dialog->createButton()->isEnabled());
    dialog->createButton()->click();
    // Checked before events are pumped again: the click itself must mark the model busy and lock
    // both buttons, so no second action can start in between.
    EXPECT_TRUE(screen->model()->busy());
    EXPECT_FALSE(screen->pasteButton()->isEnabled());
    EXPECT_FALSE(screen->allowButton()->isEnabled());
    // Waiting for busy alone would not do, as the paste is followed by a reload and the list is
    // settled only when that has ended too.
    ASSERT_TRUE(pump([&] {
      return !screen->model()->busy() &&
             screen->model()->load() != PulseAllowlistModel::Load::loading;
    }));
  }
  QString snack() { return SnackBarHost::of(screen).currentText(); }

  QWidget window;
  QPointer<PulseAllowlistScreen> screen;
};

// Pushed over another page, the arrow in its bar and Escape both lead back.
TEST_F(PulseAllowlist, TheArrowAndEscapeLeaveThePushedPage) {
  // The navigator needs a page underneath, so an empty widget is pushed first; depth 1 then means
  // that the pushed page is gone.
  Navigator nav(new QStackedWidget(&window));
  nav.stack()->resize(window.size());
  nav.stack()->show();
  nav.push([] { return new QWidget(); });
  const auto push = [&] {
    nav.push([&] { return screen = new PulseAllowlistScreen(runtime->pulse()); });
    EXPECT_EQ(nav.depth(), 2);
    return screen.data();
  };
  auto* page = push();
  auto* back = page->findChild<KivBackButton*>();
  ASSERT_NE(back, nullptr);
  back->click();
  EXPECT_EQ(nav.depth(), 1);
  // The arrow has removed the first page, so Escape gets a fresh one.
  page = push();
  QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  // sendEvent delivers the key straight to the page and returns when it is handled, so the test
  // depends on neither focus nor pumping.
  QApplication::sendEvent(page, &escape);
  EXPECT_EQ(nav.depth(), 1);
}

TEST_F(PulseAllowlist, AThreeLinePasteCountsAddedPresentAndRejectedAndSendsEveryTarget) {
  pm().seedAllowlistEntry("192.0.2.10", std::nullopt, 443, "web");
  open();
  EXPECT_EQ(listed(), std::vector<std::string>{"192.0.2.10:443"});
  // The first line matches the seeded entry, the second is new and the third can't be parsed,
  // which gives one of each. In the second line the mask stands between the bracketed address and
  // the port.
  pasteThroughDialog(u"192.0.2.10:443\n[2001:db8::]/32:8443\nnot a target\n"_s, u"  audit  "_s);
  EXPECT_EQ(snack(), u"Added 1, already there 1, rejected 1"_s);
  EXPECT_EQ(listed(), (std::vector<std::string>{"192.0.2.10:443", "2001:db8::/32:8443"}));
  const auto sentAdds = server->http().requestsFor(u"pulse"_s, "addProbeAllowlistEntry");
  ASSERT_EQ(sentAdds.size(), 2u) << "the listed target is sent too";
  EXPECT_EQ(sentAdds[0].json()["address"], "192.0.2.10");
  EXPECT_EQ(sentAdds[1].json()["address"], "2001:db8::");
  // The note was typed with blanks around it and is sent trimmed.
  EXPECT_EQ(sentAdds[1].json()["note"], "audit");
  EXPECT_TRUE(screen->pasteButton()->isEnabled());
}

TEST_F(PulseAllowlist, ARepeatedKeyWithAnotherMaskIsSentOnceWithTheFirstMask) {
  open();
  // Address and port make the key and the mask is no part of it, so the second line repeats the
  // first. It is dropped without being counted as added, present or rejected.
  pasteThroughDialog(u"192.0.2.0/24:443\n192.0.2.0/16:443"_s);
  const auto sentAdds = server->http().requestsFor(u"pulse"_s, "addProbeAllowlistEntry");
  ASSERT_EQ(sentAdds.size(), 1u);
  EXPECT_EQ(sentAdds[0].json()["prefixLength"], 24);
  EXPECT_EQ(snack(), u"Added 1, already there 0, rejected 0"_s);
}

TEST_F(PulseAllowlist, EveryTargetRefusedCountsAsRejectedWithTheUnparsedLines) {
  open();
  // Three lines parse and are sent, but the server refuses them; the fourth is not a target at
  // all. Both kinds add up to 4 rejected.
  pasteThroughDialog(u"127.0.0.1:443\n169.254.0.7:80\n[::1]:22\nhttp://x\n"_s);
  EXPECT_EQ(snack(), u"Added 0, already there 0, rejected 4"_s);
  EXPECT_EQ(screen->centreText(), u"No allowed targets yet"_s);
  // A paste with nothing to read sends nothing.
  screen->model()->paste(u"junk\n# note\nmore junk"_s, std::nullopt);
  // The line starting with # is skipped as a comment, so only two of the three lines count. The
  // text is there at once, since no request is awaited.
  EXPECT_EQ(snack(), u"Lines not parsed: 2"_s);
  // Still the three requests of the first paste.
  EXPECT_EQ(server->http().requestsFor(u"pulse"_s, "addProbeAllowlistEntry").size(), 3u);
}

TEST_F(PulseAllowlist, TheEntryDialogEnablesCreateOnlyForAnAddressAndAPortInRange) {
  open();
  auto* dialog = screen->openEntryDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->portField()->text(), u"443"_s);
  struct Case {
    QString address, port;
    bool enabled;
  };
  // Blanks around either field are ignored, an address of blanks alone counts as empty, and the
  // port must be a whole number from 1 to 65535.
  const Case cases[] = {
      {u""_s, u"443"_s, false},         {u"   "_s, u"443"_s, false},
      {u"192.0.2.1"_s, u""_s, false},   {u"192.0.2.1"_s, u"0"_s, false},
      {u"192.0.2.1"_s, u"65536"_s, false}, {u"192.0.2.1"_s, u"65535"_s, true},
      {u" host "_s, u" 1 "_s, true},    {u"h"_s, u"44x"_s, false},
      {u"h"_s, u"1234567890123456789012345"_s, false},  // no integer, never wrapped
      {u"h"_s, u"18446744073709551659"_s, false},       // 2^64 + 43 must not read as 43
  };
  for (const auto& c : cases) {
    SCOPED_TRACE((c.address + u" / "_s + c.port).toStdString());
    dialog->addressField()->setText(c.address);
    dialog->portField()->setText(c.port);
    EXPECT_EQ(dialog->createButton()->isEnabled(), c.enabled);
  }
  struct Mask {
    QString text;
    std::optional<std::int64_t> prefix;
  };
  // The dialog passes on any integer as the mask, even 200 or -1, without a range check. Letters,
  // an empty field or a number too large to hold give no mask, and the entry is still made.
  const Mask masks[] = {{u"24"_s, 24}, {u" 200 "_s, 200}, {u"-1"_s, -1}, {u"ab"_s, std::nullopt},
                        {u""_s, std::nullopt}, {u"99999999999999999999"_s, std::nullopt}};
  for (const auto& m : masks) {
    auto entry = allowlistEntryFrom(u" 192.0.2.0 "_s, m.text, u"443"_s, u"  "_s);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->prefixLength, m.prefix) << m.text.toStdString();
    EXPECT_EQ(entry->address, u"192.0.2.0"_s);
    // A note of blanks alone becomes no note, not an empty one.
    EXPECT_FALSE(entry->note);
  }
  dialog->reject();
}

TEST_F(PulseAllowlist, ARefusedAddressShowsTheServersReasonAndLeavesTheList) {
  pm().seedAllowlistEntry("198.51.100.7", 32, 443, std::nullopt);
  open();
  auto* dialog = screen->openEntryDialog();
  dialog->addressField()->setText(u"127.0.0.1"_s);
  // Letters in the mask field don't block the button, unlike letters in the port.
  dialog->maskField()->setText(u"x"_s);
  dialog->createButton()->click();
  ASSERT_TRUE(pump([&] { return !screen->model()->busy(); }));
  EXPECT_EQ(snack(), u"Address not allowed: loopback addresses are not probed"_s);
  EXPECT_EQ(listed(), std::vector<std::string>{"198.51.100.7/32:443"});
  const auto sentAdds = server->http().requestsFor(u"pulse"_s, "addProbeAllowlistEntry");
  ASSERT_EQ(sentAdds.size(), 1u);
  EXPECT_TRUE(sentAdds[0].json()["prefixLength"].is_null()) << "a mask of letters is no mask";

  // A failure without a record: the generic text.
  server->dispatcher().failNext("pulse", "addProbeAllowlistEntry", Reply::empty(500));
  // Added through the model directly, as only the message for a bare 500 matters here.
  screen->model()->add({.address = u"192.0.2.1"_s, .port = 443});
  ASSERT_TRUE(pump([&] { return !screen->model()->busy(); }));
  EXPECT_EQ(snack(), u"Action failed — try again"_s);
}

TEST_F(PulseAllowlist, ThePasteLoopRunsToItsEndAfterThePageCloses) {
  open();
  auto gate = std::make_shared<testserver::Gate>();
  // Holding the first add keeps the paste in the middle of its run: one request is out and two
  // targets are still unsent when the page is deleted.
  server->dispatcher().holdNext("pulse", "addProbeAllowlistEntry", gate);
  screen->model()->paste(u"192.0.2.1:443\n192.0.2.2:443\n192.0.2.3:443"_s, u"n"_s);
  ASSERT_TRUE(pump([&] { return sent("addProbeAllowlistEntry") == 1; }));
  delete screen.data();
  gate->open();
  // Reads the server's model directly, since the page is gone and a request would spoil the count
  // of list loads below.
  ASSERT_TRUE(pump([&] { return pm().listProbeAllowlist(me).size() == 3; }));
  // Leaves time for a surplus request to show up before the counts are compared.
  pauseRealTime();
  EXPECT_EQ(sent("addProbeAllowlistEntry"), 3);
  EXPECT_EQ(sent("listProbeAllowlist"), 2) << "the first load and the paste's; no reload after";
}

TEST_F(PulseAllowlist, OnlyTheLatestLoadIsShownAndEveryFailedLoadReadsAsNoAccess) {
  open();
  EXPECT_EQ(screen->centreText(), u"No allowed targets yet"_s);
  auto gate = std::make_shared<testserver::Gate>();
  // The second load is held at the server while the list is still empty, so its answer will be
  // older than that of the third.
  server->dispatcher().holdNext("pulse", "listProbeAllowlist", gate);
  screen->model()->reload();
  ASSERT_TRUE(pump([&] { return sent("listProbeAllowlist") == 2; }));
  EXPECT_TRUE(screen->showsProgress());
  pm().seedAllowlistEntry("192.0.2.9", std::nullopt, 8443, "later");
  screen->model()->reload();
  // The third load is answered while the second still waits, so the list appears before the gate
  // opens.
  ASSERT_TRUE(pump([&] { return screen->showsList(); }));
  gate->open();  // the overtaken answer: an empty list
  ASSERT_TRUE(pump([&] { return sent("listProbeAllowlist") == 3; }));
  // The late answer shows no sign of its own when it is ignored, so it gets time to arrive before
  // the list is checked.
  pauseRealTime();
  EXPECT_EQ(listed(), std::vector<std::string>{"192.0.2.9:8443"});
  EXPECT_TRUE(screen->showsList());

  struct Failure {
    const char* what;
    std::function<void()> arrange;
  };
  // The first case takes away both rights and lets the server refuse by itself; the others plant a
  // failed reply for the next load.
  const Failure failures[] = {
      {"no monitoring access", [&] { pm().grantAccess(me, false); pm().setTenantAdmin(me, false); }},
      {"server error", [&] { server->dispatcher().failNext("pulse", "listProbeAllowlist", Reply::empty(500)); }},
      {"refused", [&] { server->dispatcher().failNext("pulse", "listProbeAllowlist", Reply::empty(403)); }},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.what);
    f.arrange();
    screen->model()->reload();
    // The progress must show right after reload, otherwise the wait below could end at once on the
    // text of the previous round.
    EXPECT_TRUE(screen->showsProgress());
    ASSERT_TRUE(pump([&] { return !screen->showsProgress(); }));
    EXPECT_EQ(screen->centreText(), u"You don't have access to monitoring."_s);
    EXPECT_TRUE(screen->allowButton()->isEnabled()) << "the buttons stay";
    // Both rights come back after each round, so the next case fails only for its own reason.
    pm().grantAccess(me, true);
    pm().setTenantAdmin(me, true);
  }
}

TEST_F(PulseAllowlist, RowsReadAddressMaskAndPortWithTheNoteBelowAndRemoveAfterYes) {
  pm().seedAllowlistEntry("2001:db8::", 32, 443, "<b>not bold</b>");
  pm().seedAllowlistEntry("example.org", std::nullopt, 8443, std::nullopt);
  open();
  auto* rows = screen->list()->model();
  ASSERT_EQ(rows->rowCount(), 3);  // two entries and the free space below
  EXPECT_EQ(rows->index(0, 0).data().toString(), u"2001:db8::/32:443"_s);
  // The note comes through its own role with the tags as typed, not read as markup.
  EXPECT_EQ(rows->index(0, 0).data(Qt::UserRole + 1).toString(), u"<b>not bold</b>"_s);
  EXPECT_EQ(rows->index(1, 0).data().toString(), u"example.org:8443"_s);
  const int two = screen->list()->sizeHintForRow(0);
  const int one = screen->list()->sizeHintForRow(1);
  EXPECT_GT(two, one) << "a note takes a second line";

  // The id is copied out, because the entries change once the removal goes through.
  const auto id = *screen->model()->entries()[1].id;
  auto* no = screen->openRemoveDialog(id);
  no->reject();
  // Gives a wrongly sent removal time to reach the server before the count is taken as zero.
  pauseRealTime();
  EXPECT_EQ(sent("removeProbeAllowlistEntry"), 0);
  auto* yes = screen->openRemoveDialog(id);
  yes->findChild<QPushButton*>(u"pulseAllowlistDelete"_s)->click();
  // Waits for the shorter list as well as the end of the action, since the row disappears only
  // when the page has caught up.
  ASSERT_TRUE(pump([&] { return listed().size() == 1 && !screen->model()->busy(); }));
  EXPECT_EQ(listed(), std::vector<std::string>{"2001:db8::/32:443"});
}

}  // namespace
}  // namespace kiv::messenger::testing
