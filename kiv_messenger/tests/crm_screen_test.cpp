// The CRM section's page against the loopback test server: start-up (no spaces, denied,
// failed, retry), one and two spaces, the modes and their filter resets, search and segment,
// the queued rows and the expired banner, the wide layout, the agent, refresh by F5 and the
// header button, removal, the page as the home shell's CRM section, and a space chosen in
// the pipeline.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include "async/errors.h"
#include "async/scheduler.h"
#include "async/testing.h"
#include "cache/messenger_cache_store.h"
#include "crm/crm_components.h"
#include "crm/crm_rows.h"
#include "crm/crm_screen.h"
#include "crm_server_fixture.h"
#include "home/glass_app_shell.h"
#include "i18n/kiv_l10n.h"
#include "outbox/outbox_sender.h"
#include "runtime/kiv_messenger.h"
#include "runtime/messenger_runtime.h"
#include "runtime_test_support.h"
#include "server_test_support.h"
#include "session_test_support.h"
#include "testserver/test_server.h"
#include "ui/shared_components.h"
#include "widgets/ui_context.h"
#include "workspace/nav_scope.h"

namespace kiv::messenger::testing {
namespace {

using async::testing::capture;
using async::testing::runUntil;
using namespace std::chrono_literals;
using Pairs = std::vector<std::pair<std::int64_t, QString>>;

// Wraps a value in a coroutine, so a test's dialog callback can return the task type the page
// awaits. The value is taken by copy, because it has to live in the coroutine frame and not in the
// caller's expression.
template <class T>
QCoro::Task<T> ready(T value) {
  co_return value;
}
QCoro::Task<> nothing() { co_return; }

// SetUp seeds the server but signs nobody in. The tests call start() themselves, since some change
// the server first, one signs in as Bob and one needs no runtime at all. Bob gets no role from the
// seed, so his CRM is empty.
class CrmScreenServer : public CrmServerFixture {
 protected:
  void SetUp() override {
    CrmServerFixture::SetUp();
    // A fatal assertion in the base SetUp only returns from that function. Without this check the
    // seeding below would go on against a server that may not have started.
    if (HasFatalFailure()) return;
    seedSales();
    // The deals are Ann's and sit in "North". The pipeline's name comes back later in the header's
    // subtitle.
    crm().addPipeline(space, "Main", {{"Won", "won", 3}, {"Lead", "open", 1}});
    crm().seedDeals(segment, ann, 3);
  }

  void start(const char* email = "ann@example.test", const char* password = "password-ann") {
    startRuntime(email, password);
  }

  // Hides the fixture's function of the same name, which returns the requests themselves. Here the
  // count is enough: tests take it before an action and compare afterwards.
  std::size_t calls(const std::string& method) { return CrmServerFixture::calls(method).size(); }

  // Puts a new page into a new window and shows it. The layout hands the page to the window, so
  // the window deletes it. A second call would replace the window and with it the earlier page.
  // The width matters: 1099 and 1100 lie on the two sides of the switch to the wide layout.
  CrmScreen& show(int width = 900, CrmScreenEnv env = {}, QWidget* menu = nullptr) {
    auto* layout = new QVBoxLayout(&englishWindow(width, 700));
    layout->setContentsMargins(0, 0, 0, 0);
    screen = new CrmScreen(menu, std::move(env));
    layout->addWidget(screen);
    window->show();
    // Keyboard focus takes effect in the active window, so the window is activated before the page
    // asks for focus.
    QApplication::setActiveWindow(window.get());
    screen->setFocus();
    return *screen;
  }
  CrmScreenModel& m() { return screen->model(); }
  // A reload keeps the ready state while the new list is on its way, so this can be true right
  // after a refresh was asked for. A test that waits for a reload must also watch the number of
  // requests.
  bool isReady() {
    return m().controller() && std::holds_alternative<CrmReady>(m().controller()->state());
  }
  // Waits until the start-up has an outcome: a failure, no controller because there are no spaces,
  // or a controller that has left its loading state. Loading is asked first, so that a result from
  // an earlier attempt does not end the wait. False means the time limit passed.
  bool settled() {
    return spin([&] {
      if (m().loading()) return false;
      if (m().failed()) return true;
      return !m().controller() || !std::holds_alternative<CrmLoading>(m().controller()->state());
    });
  }
  // Sees visible widgets only, after pending events ran. A null result therefore means hidden or
  // absent, and a pointer kept from before a rebuild may belong to an earlier build, so the tests
  // look widgets up again.
  template <class W>
  W* find(const char* name) {
    return shownChild<W>(name);
  }
  // Compares the whole label text, so a changed word or full stop in the English strings makes
  // this false.
  bool shows(const QString& text) {
    QApplication::processEvents();
    for (auto* label : window->findChildren<QLabel*>()) {
      if (label->isVisible() && label->text() == text) return true;
    }
    return false;
  }

  // Owned by the window, not by the fixture. A test in which the page is deleted sets this to
  // null, because m() and isReady() go through it.
  CrmScreen* screen = nullptr;
};

TEST_F(CrmScreenServer, NoSpacesShowsNothingYetAndRefreshStartsAgain) {
  start("bob@example.test", "password-bob");
  show();
  ASSERT_TRUE(settled());
  EXPECT_TRUE(m().spaces().empty());
  EXPECT_TRUE(find<QLabel>("crmNothingYet"));
  EXPECT_FALSE(find<QWidget>("crmSpaceChooser"));
  EXPECT_FALSE(find<QWidget>("crmAgentButton"));
  for (CrmViewMode mode : {CrmViewMode::pipeline, CrmViewMode::companies}) {
    // Without a space there is nothing to load, so the page is checked straight after the mode
    // change, with no wait. The button for a new deal is there in both modes but disabled.
    m().modeChanged(mode);
    auto* add = find<CrmPill>("crmNewDealButton");
    ASSERT_TRUE(add);
    EXPECT_FALSE(add->isEnabled());
    EXPECT_TRUE(find<QLabel>("crmNothingYet"));
  }
  EXPECT_EQ(find<CrmScreenHeader>("crmScreenHeader")->titleText(), QStringLiteral("CRM · companies"));
  // With no controller to reload, F5 has to repeat the start itself. That shows as exactly one
  // more context request.
  const std::size_t before = calls("getContext");
  QTest::keyClick(screen, Qt::Key_F5);
  ASSERT_TRUE(spin([&] { return calls("getContext") == before + 1 && !m().loading(); }));
}

TEST_F(CrmScreenServer, DeniedAndFailedStartUpsOfferRetry) {
  start();
  // Ann signs in before she is refused, so the sign-in succeeds and the refusal meets the page's
  // first context request.
  crm().denyUser(ann);
  show();
  ASSERT_TRUE(settled());
  EXPECT_TRUE(m().failed());
  EXPECT_TRUE(m().denied());
  auto* error = find<CrmError>("crmError");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->messageText(), QStringLiteral("No access"));

  // Retry after the refusal ends, but the server fails: the general form.
  crm().denyUser(ann, false);
  // The prepared failure is used up by one request. The sequence is thus refusal, then a bare 400,
  // then a real answer for the second retry.
  server.dispatcher().failNext("crm", "getContext", testserver::Reply::empty(400));
  error->retryButton()->click();
  // The old failure would satisfy settled() too, so this relies on the click marking the model as
  // loading, or clearing the failure, before it returns.
  ASSERT_TRUE(settled());
  EXPECT_TRUE(m().failed());
  EXPECT_FALSE(m().denied());
  EXPECT_EQ(find<CrmError>("crmError")->messageText(), QStringLiteral("Could not load. Try again."));

  find<CrmError>("crmError")->retryButton()->click();
  ASSERT_TRUE(spin([&] { return isReady(); }));
  EXPECT_FALSE(m().failed());
  EXPECT_TRUE(find<QWidget>("crmDealTitles"));
}

TEST_F(CrmScreenServer, WithoutAClientTheStartFailsWithTheRuntimeError) {
  // No start() here, so there is no client. The error must come out of the call itself, as nothing
  // in this line runs the event loop for a later failure.
  CrmScreenModel model(CrmScreenEnv::fromRuntime());
  EXPECT_THROW(model.start(), async::StateError);
  // The page shows the general error instead of letting the failure out of its show event.
  show();
  // Checked without a wait: the failed state has to be set while the page is being shown.
  EXPECT_TRUE(m().failed());
  EXPECT_TRUE(find<CrmError>("crmError"));
}

TEST_F(CrmScreenServer, TwoSpacesChooserAgentAndWideLayout) {
  // The agent's room is given to the second space only. That is why "Sales" shows no agent button
  // and "Renewals" does.
  const std::int64_t room = model().addGroupRoom(ann, "Agent", {});
  const std::int64_t second = crm().addSpace("Renewals", "USD", "Europe/Berlin", room);
  crm().setRole(crm().addSegment(second, "South"), ann, "crm_manager", true, true);
  start();
  std::vector<std::int64_t> opened;
  CrmScreenEnv env;
  // Each option is a pair of space id and name. The callback answers with the id of the second
  // one, which makes the click on the chooser switch from "Sales" to "Renewals".
  env.choiceDialog = [&](Pairs options) {
    EXPECT_EQ(options.size(), 2u);
    return ready(std::optional<std::int64_t>(options[1].first));
  };
  env.openRoom = [&](std::int64_t id) {
    opened.push_back(id);
    return nothing();
  };
  show(1099, env);
  ASSERT_TRUE(spin([&] { return isReady(); }));
  auto* chooser = find<CrmPill>("crmSpaceChooser");
  ASSERT_TRUE(chooser);
  EXPECT_EQ(chooser->content().text, QStringLiteral("Sales"));
  EXPECT_FALSE(find<QWidget>("crmAgentButton"));

  // The mended fault: a space chosen in the pipeline lists the pipeline, not my steps.
  m().modeChanged(CrmViewMode::pipeline);
  // An arbitrary id. It belongs to the old space's pipelines, so changing the space must clear it,
  // as checked below.
  m().setPipelineId(7);
  // A QPointer becomes null when its object is deleted, which lets the test see the old controller
  // go without touching freed memory.
  QPointer<CrmController> old = m().controller();
  chooser->click();
  // The old space was ready as well, so isReady() alone would be true at once. The new space id
  // has to be there together with a ready controller.
  ASSERT_TRUE(spin([&] { return m().space() && m().space()->spaceId == second && isReady(); }));
  EXPECT_TRUE(old.isNull());  // disposed and gone
  EXPECT_FALSE(m().controller()->stepsMode);
  EXPECT_FALSE(m().pipelineId());
  EXPECT_EQ(find<CrmPill>("crmSpaceChooser")->content().text, QStringLiteral("Renewals"));

  // 1099: the frame keeps header, pills and a full-width agent button.
  auto* agent = find<CrmPill>("crmAgentButton");
  ASSERT_TRUE(agent);
  EXPECT_TRUE(find<CrmScreenHeader>("crmScreenHeader"));
  EXPECT_TRUE(find<QWidget>("crmModePills"));
  // The widget could be wide while the pill painted inside it stays narrow, so both the widget's
  // width and the painted rectangle are checked.
  EXPECT_GT(agent->width(), 1000);
  EXPECT_EQ(agent->pillRect().width(), agent->width());
  agent->click();
  ASSERT_TRUE(spin([&] { return opened.size() == 1; }));
  EXPECT_EQ(opened[0], room);

  // 1100 with the pipeline ready: the pipeline view draws its own header.
  window->resize(1100, 700);
  QApplication::processEvents();
  EXPECT_TRUE(screen->widePipeline());
  EXPECT_FALSE(find<CrmScreenHeader>("crmScreenHeader"));
  EXPECT_FALSE(find<QWidget>("crmModePills"));
  EXPECT_FALSE(find<QWidget>("crmAgentButton"));
  EXPECT_TRUE(find<QWidget>("crmSpaceChooser"));
  // The wide layout without a frame belongs to the pipeline. Back in the steps at the same width,
  // the frame returns, and its agent button is 360 wide instead of filling the row.
  m().modeChanged(CrmViewMode::steps);
  ASSERT_TRUE(spin([&] { return isReady(); }));
  ASSERT_TRUE(find<CrmPill>("crmAgentButton"));
  EXPECT_EQ(find<CrmPill>("crmAgentButton")->width(), 360);
  EXPECT_EQ(find<CrmPill>("crmAgentButton")->pillRect().width(), 360) << "the pill drawn at its content's width";
}

TEST_F(CrmScreenServer, ModeChangesResetFiltersAndReload) {
  start();
  show();
  ASSERT_TRUE(spin([&] { return isReady(); }));
  CrmController* c = m().controller();
  // Sets the three filters that a mode change must clear and the one it must keep. It writes the
  // fields directly and so starts no load of its own.
  auto setFilters = [&] {
    c->segmentId = segment;
    c->overdue = true;
    c->query = QStringLiteral("acme");
    c->mine = false;
  };
  setFilters();
  std::size_t loads = calls("listDeals");
  m().modeChanged(CrmViewMode::companies);  // loads nothing, keeps the filters
  // The condition is never true and the limit is zero, so this just gives the event loop a turn
  // before the requests are counted.
  spin([] { return false; }, 0s);
  EXPECT_EQ(calls("listDeals"), loads);
  EXPECT_EQ(c->query, QStringLiteral("acme"));
  EXPECT_EQ(find<CrmScreenHeader>("crmScreenHeader")->titleText(), QStringLiteral("CRM · companies"));
  EXPECT_TRUE(find<QWidget>("crmCompaniesBody"));

  // Steps appears twice on purpose: choosing the mode that is already shown also clears the
  // filters and loads again.
  for (CrmViewMode mode : {CrmViewMode::steps, CrmViewMode::steps, CrmViewMode::pipeline}) {
    setFilters();
    loads = calls("listDeals");
    m().modeChanged(mode);
    // The filters are checked before the event loop runs, so modeChanged has to reset them itself
    // and not when the answer arrives.
    EXPECT_EQ(c->stepsMode, mode == CrmViewMode::steps);
    EXPECT_FALSE(c->segmentId);
    EXPECT_FALSE(c->overdue);
    EXPECT_FALSE(c->query);
    EXPECT_FALSE(c->mine);  // kept
    // The old list stays ready during the reload. The higher request count shows that a new load
    // began, and readiness alone would not.
    ASSERT_TRUE(spin([&] { return calls("listDeals") > loads && isReady(); }));
  }
  // Pipeline subtitle: the first pipeline and the segment (All without one).
  EXPECT_EQ(find<CrmScreenHeader>("crmScreenHeader")->subtitleText(), QStringLiteral("Main · Segment: All"));
}

TEST_F(CrmScreenServer, SearchAndSegmentDialogs) {
  start();
  std::optional<QString> answer;
  std::optional<std::int64_t> picked;
  Pairs offered;
  CrmScreenEnv env;
  // The callbacks read the captured variables when the dialog is asked for, so changing answer or
  // picked before a call changes what the user seems to enter.
  env.searchDialog = [&](QString) { return ready(answer); };
  env.segmentDialog = [&](Pairs segments) {
    offered = segments;
    return ready(picked);
  };
  show(900, env);
  ASSERT_TRUE(spin([&] { return isReady(); }));
  CrmController* c = m().controller();
  struct Case {
    std::optional<QString> answer;
    std::optional<QString> query;
    bool reloads;
  };
  // The cases run in order on one controller. Entered text is trimmed, so "  acme " becomes
  // "acme"; a dismissed dialog leaves "acme" and sends nothing; blank text removes the query and
  // loads the unfiltered list.
  const Case cases[] = {{QStringLiteral("  acme "), QStringLiteral("acme"), true},
                        {std::nullopt, QStringLiteral("acme"), false},
                        {QStringLiteral("   "), std::nullopt, true}};
  for (const Case& k : cases) {
    answer = k.answer;
    const std::size_t loads = calls("listDeals");
    auto done = capture(m().search());
    ASSERT_TRUE(spin([&] { return done->done; }));
    EXPECT_EQ(c->query, k.query);
    EXPECT_EQ(calls("listDeals") > loads, k.reloads);
  }
  picked = segment;
  auto one = capture(m().segment());
  ASSERT_TRUE(spin([&] { return one->done; }));
  EXPECT_EQ(c->segmentId, segment);
  // The dialog is offered the real segments. The choice of all segments is not among them and
  // comes back as -1.
  EXPECT_EQ(offered, (Pairs{{segment, QStringLiteral("North")}}));
  // -1 stands for all segments and clears the filter, whereas an empty answer, tested next, means
  // the dialog was dismissed and leaves the filter alone.
  picked = -1;
  auto all = capture(m().segment());
  ASSERT_TRUE(spin([&] { return all->done; }));
  EXPECT_FALSE(c->segmentId);
  picked.reset();
  c->segmentId = segment;
  const std::size_t loads = calls("listDeals");
  auto dismissed = capture(m().segment());
  ASSERT_TRUE(spin([&] { return dismissed->done; }));
  EXPECT_EQ(c->segmentId, segment);
  EXPECT_EQ(calls("listDeals"), loads);
}

// No callbacks are passed in, so the header buttons open the page's own dialogs and the test works
// on their widgets.
TEST_F(CrmScreenServer, RealDialogsFromTheHeader) {
  start();
  show();
  ASSERT_TRUE(spin([&] { return isReady(); }));
  CrmController* c = m().controller();
  c->query = QStringLiteral("old");
  find<CrmPill>("crmSearchButton")->click();
  auto* field = find<QLineEdit>("crmSearchField");
  ASSERT_TRUE(field);
  EXPECT_EQ(field->text(), QStringLiteral("old"));
  // The spaces around the word show that the real dialog's answer is trimmed too.
  field->setText(QStringLiteral(" new "));
  QTest::keyClick(field, Qt::Key_Return);
  ASSERT_TRUE(spin([&] { return c->query == QStringLiteral("new"); }));

  c->segmentId = segment;
  find<CrmPill>("crmSegmentButton")->click();
  QApplication::processEvents();
  QPushButton* all = nullptr;
  // The options share one object name, so the wanted one is found by its text, and hidden ones are
  // skipped.
  for (auto* b : window->findChildren<QPushButton*>(QStringLiteral("crmChoiceOption"))) {
    if (b->isVisible() && b->text() == u"All") all = b;
  }
  ASSERT_TRUE(all);
  all->click();
  ASSERT_TRUE(spin([&] { return !c->segmentId.has_value(); }));

  // A click outside the dialog changes nothing.
  c->segmentId = segment;
  find<CrmPill>("crmSegmentButton")->click();
  QApplication::processEvents();
  // Dismissing closes the dialog without an answer. The wait ends when no overlay is left, and the
  // segment must still be set.
  crmDismissOverlay(screen);
  spin([&] { return crmOpenOverlay(screen) == nullptr; });
  EXPECT_EQ(c->segmentId, segment);
}

TEST_F(CrmScreenServer, QueuedRowsTextsDiscardAndTheExpiredBanner) {
  struct Row {
    const char* status;
    std::optional<QString> lastError;
    CrmQueuedText text;
  };
  // A version conflict decides the text whatever the status is. Otherwise "failed" gives the
  // failure text, and a row still waiting or being sent counts as queued, even with a temporary
  // error noted on it.
  const Row rows[] = {{"failed", QStringLiteral("crm_version_conflict"), CrmQueuedText::dataChanged},
                      {"pending", QStringLiteral("crm_version_conflict"), CrmQueuedText::dataChanged},
                      {"failed", QStringLiteral("crm_send_failed"), CrmQueuedText::failed},
                      {"pending", QStringLiteral("temporary_unavailable"), CrmQueuedText::queued},
                      {"sending", std::nullopt, CrmQueuedText::queued}};
  for (const Row& r : rows) {
    OutboxItem item;
    item.status = QString::fromLatin1(r.status);
    item.lastError = r.lastError;
    EXPECT_EQ(crmQueuedText(item), r.text) << r.status;
  }

  start();
  show();
  ASSERT_TRUE(spin([&] { return isReady(); }));
  CrmController* c = m().controller();
  // With the server away the outbox cannot deliver the activity, so the row stays in the queue
  // long enough to be seen and cancelled.
  server.refuseConnections();
  const QString body = QStringLiteral(R"({"spaceId": %1, "dealVersion": 1, "fields": {}, "nextStep": null})").arg(space);
  auto queued = capture(runtime->outbox()->enqueueCrmActivity(QStringLiteral("txn-1"), body));
  // Two things have to happen: the outbox stores the row, and the controller reads its queue again
  // and finds it.
  ASSERT_TRUE(spin([&] { return queued->done && c->queue().size() == 1; }));
  ASSERT_TRUE(find<CrmFlatRow>("crmQueuedRow"));
  EXPECT_TRUE(shows(QStringLiteral("Activity queued. Will send when connection returns.")));
  auto* cancel = find<CrmFlatRow>("crmQueuedRow")->findChild<CrmCircleButton*>();
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->toolTip(), QStringLiteral("Cancel"));
  cancel->click();
  ASSERT_TRUE(spin([&] { return c->queue().empty(); }));
  EXPECT_FALSE(find<CrmFlatRow>("crmQueuedRow"));

  auto put = capture(runtime->cacheStore()->putCrm(c->expiredKey(), QStringLiteral("3")));
  ASSERT_TRUE(spin([&] { return put->done; }));
  // The controller reads the expired count together with its queue. The signal is sent by hand to
  // make it read, because the test wrote the count straight into the store.
  Q_EMIT runtime->cacheStore()->outboxRoomChanges(0);
  ASSERT_TRUE(spin([&] { return c->expiredActivities() == 3; }));
  ASSERT_TRUE(find<QWidget>("crmExpiredBanner"));
  EXPECT_TRUE(shows(QStringLiteral("Expired queued activities removed: 3. Please recreate them.")));
  find<QWidget>("crmExpiredBanner")->findChild<CrmPill*>()->click();
  ASSERT_TRUE(spin([&] { return c->expiredActivities() == 0; }));
  EXPECT_FALSE(find<QWidget>("crmExpiredBanner"));
}

TEST_F(CrmScreenServer, RefreshByF5AndTheHeaderButtonThenRemovalDisposes) {
  start();
  show();
  ASSERT_TRUE(spin([&] { return isReady(); }));
  std::size_t loads = calls("listDeals");
  QTest::keyClick(screen, Qt::Key_F5);
  ASSERT_TRUE(spin([&] { return calls("listDeals") > loads; }));
  ASSERT_TRUE(spin([&] { return isReady(); }));
  // Counted afresh once the F5 load is ready, so that load cannot pass for the one the button
  // starts.
  loads = calls("listDeals");
  ASSERT_TRUE(screen->refreshButton()->isVisible());
  screen->refreshButton()->click();
  ASSERT_TRUE(spin([&] { return calls("listDeals") > loads; }));
  ASSERT_TRUE(spin([&] { return isReady(); }));

  QPointer<CrmController> controller = m().controller();
  int changes = 0;
  QObject::connect(controller.data(), &CrmController::changed, [&] { ++changes; });
  // Deleting the page must delete its controller at once, as the check below runs no events first.
  delete screen;
  screen = nullptr;
  EXPECT_TRUE(controller.isNull());
}

TEST_F(CrmScreenServer, CrmViewHoldsTheMenuControl) {
  start();
  auto* menu = new QWidget();
  menu->setObjectName(QStringLiteral("menu"));
  // The page has no parent, so the test owns it. The menu becomes its descendant and is deleted
  // along with it.
  std::unique_ptr<QWidget> page(KivMessenger::crmView(menu));
  auto* crm = qobject_cast<CrmScreen*>(page.get());
  ASSERT_TRUE(crm);
  EXPECT_TRUE(page->isAncestorOf(menu));
}

TEST_F(CrmScreenServer, TheMenuControlStaysShownInTheHeaderAcrossRebuilds) {
  // The shell's menu is the only way out of the section in its compact navigation: a page
  // that rebuilds its header once the data arrives must not leave it hidden.
  start();
  auto* menu = new QWidget();
  menu->setObjectName(QStringLiteral("menu"));
  menu->setFixedSize(40, 40);
  show(900, {}, menu);
  menu->show();  // as the shell does once the page sits in its navigation
  ASSERT_TRUE(settled());
  ASSERT_TRUE(spin([&] { return isReady(); }));
  QApplication::processEvents();
  EXPECT_TRUE(menu->isVisible());
  // Looks up the header shown now, not one kept from before the data arrived, and requires the
  // menu to sit inside that one.
  EXPECT_TRUE(find<QWidget>("crmScreenHeader") && find<QWidget>("crmScreenHeader")->isAncestorOf(menu));
  m().modeChanged(CrmViewMode::companies);
  ASSERT_TRUE(settled());
  QApplication::processEvents();
  EXPECT_TRUE(menu->isVisible());
}

}  // namespace
}  // namespace kiv::messenger::testing

namespace kiv::messenger::testing {
namespace {

TEST_F(CrmScreenServer, TheShellBuildsTheViewOnTheFirstVisitAndDeletesItWhenCrmGoesAway) {
  start();
  auto session = runtime->sessionOrNull();
  ASSERT_TRUE(session);
  // The shell gets this same session through home.current, so switching the flag here and further
  // down is what it sees when it builds and rebuilds.
  session->crmEnabled = true;
  session->crmRoles = std::vector<std::string>{"crm_manager"};
  quorvale::HomeSections sections;
  sections.chats = [] { return new QLabel(); };
  sections.crm = [](QWidget* kebab) { return KivMessenger::crmView(kebab); };
  quorvale::HomeSession home;
  home.current = [&session] { return session; };
  // Replaces show(): the shell creates the page itself. Using the fixture's window keeps the
  // teardown order.
  window = std::make_unique<QWidget>();
  UiContext c;
  c.kivStrings = std::make_shared<KivL10nEn>();
  UiContext::set(window.get(), c);
  auto* shell = new quorvale::GlassAppShell(sections, home, nullptr, window.get());
  window->resize(900, 700);
  window->show();
  EXPECT_FALSE(shell->crmView());
  shell->select(kSectionCrm);
  QPointer<CrmScreen> page = qobject_cast<CrmScreen*>(shell->crmView());
  ASSERT_TRUE(page);
  // The page was built by the shell, so the pointer is set by hand for m() and isReady() to work.
  screen = page;
  ASSERT_TRUE(spin([&] { return isReady(); }));
  QPointer<CrmController> controller = m().controller();
  shell->select(kSectionChats);
  EXPECT_EQ(shell->crmView(), page.data());  // leaving the section keeps the view

  session->crmEnabled = false;
  // The shell takes notice of the changed session when it rebuilds. The page and its controller
  // must be gone when this returns, without a turn of the event loop.
  shell->rebuild();
  screen = nullptr;
  EXPECT_TRUE(page.isNull());
  EXPECT_TRUE(controller.isNull());
  EXPECT_FALSE(shell->crmView());
}

}  // namespace
}  // namespace kiv::messenger::testing
