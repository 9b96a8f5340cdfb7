// The CRM's detail pages and forms against the loopback test server: the deal page (space found
// or not, copy first, days, activities, denial, the copy's writes and reads, its chat room), the
// company page and the paged list, the new deal form's rules and its chooser, the company and
// contact forms with lost replies, and the deal openers.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include <QApplication>
#include <QScrollBar>
#include <QScrollArea>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include "async/detach.h"
#include "async/scheduler.h"
#include "async/testing.h"
#include "cache/messenger_cache_store.h"
#include "chat/chat_screen.h"
#include "crm/crm_components.h"
#include "crm/crm_detail.h"
#include "crm/crm_forms.h"
#include "crm/crm_rows.h"
#include "crm_server_fixture.h"
#include "crm/crm_writes.h"
#include "i18n/kiv_l10n.h"
#include "runtime/kiv_messenger.h"
#include "runtime/messenger_runtime.h"
#include "runtime_test_support.h"
#include "server_test_support.h"
#include "session_test_support.h"
#include "testserver/test_server.h"
#include "screen_pixels.h"
#include "scroll_end_support.h"
#include "ui/shared_components.h"
#include "ui/text_scale.h"
#include "ui/wallpaper.h"
#include "widgets/navigator.h"
#include "widgets/ui_context.h"

namespace kiv::messenger::testing {
namespace {

using async::testing::capture;
using async::testing::runUntil;
using namespace std::chrono_literals;

// ---- rules as tables

TEST(CrmDetailRules, DaysInStageAreWholeTruncatedAndClamped) {
  // A fixed instant in whole milliseconds converts to microseconds without loss, so the cases can
  // sit one microsecond from a day boundary. An age of two days less 1 µs must give 1, a stage
  // time in the future must give 0 and not -5, and 400000 days must stop at 99999.
  const QDateTime now = QDateTime::fromMSecsSinceEpoch(1'800'000'000'000);
  const std::int64_t day = 86'400'000'000LL;
  const std::int64_t nowMicros = now.toMSecsSinceEpoch() * 1000;
  const struct {
    std::int64_t sinceMicros;
    int days;
  } cases[] = {
      {nowMicros, 0},
      {nowMicros - day + 1, 0},
      {nowMicros - 2 * day + 1, 1},  // toward zero, not rounded
      {nowMicros + 5 * day, 0},      // in the future
      {nowMicros - 99999 * day, 99999},
      {nowMicros - 400000 * day, 99999},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(crmDaysInStage(proto::Timestamp::fromMicros(c.sinceMicros), now), c.days) << c.sinceMicros;
  }
}

TEST(CrmDetailRules, OwnerChoiceAndTheNewDealFields) {
  // One segment per kind of member: a manager, a partner who writes, and a viewer who does not. Of
  // these the manager alone may choose an owner, and an id the space does not list (9) gives no
  // choice either.
  CrmSpaceInfo space;
  space.segments = {{1, QStringLiteral("A"), QStringLiteral("crm_manager"), true},
                    {2, QStringLiteral("B"), QStringLiteral("crm_partner"), true},
                    {3, QStringLiteral("C"), QStringLiteral("crm_viewer"), false}};
  EXPECT_TRUE(crmCanChooseOwner(space, 1));
  EXPECT_FALSE(crmCanChooseOwner(space, 2));
  EXPECT_FALSE(crmCanChooseOwner(space, 3));
  EXPECT_FALSE(crmCanChooseOwner(space, 9));
  // The admin flag outweighs the role: the partner's segment now allows a choice, and so does id
  // 9, which is in no segment list. An admin check placed after the segment lookup would fail the
  // second expectation.
  space.isAdmin = true;
  EXPECT_TRUE(crmCanChooseOwner(space, 2));
  EXPECT_TRUE(crmCanChooseOwner(space, 9));

  // The padding shows which fields are trimmed. Title, currency and next step lose their outer
  // spaces, while the amount keeps its leading space and changes only its decimal comma, so " 1,5"
  // goes out as " 1.5".
  CrmDealDraft d{.companyId = 4, .segmentId = 1, .pipelineId = 5, .stageId = 6, .ownerUserId = 7,
                 .title = QStringLiteral("  Supply "), .amount = QStringLiteral(" 1,5"),
                 .currency = QStringLiteral(" EUR "), .nextStep = QStringLiteral(" Call "),
                 .due = QDateTime(QDate(2026, 3, 1), QTime(9, 0), Qt::UTC)};
  const proto::Json json = crmNewDealFields(d);
  // The keys are compared in sequence and the expected list is not alphabetical, so this also
  // holds the Json type to keeping insertion order. Adding, dropping or moving a field in
  // crmNewDealFields shows up here.
  std::vector<std::string> keys;
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"companyId", "segmentId", "pipelineId", "stageId", "title", "ownerUserId",
                                            "amount", "currency", "nextStep", "nextStepAt", "nextStepPending"}));
  EXPECT_EQ(json.at("title"), "Supply");
  EXPECT_EQ(json.at("amount"), " 1.5");  // as typed but for the decimal point
  EXPECT_EQ(json.at("currency"), "EUR");
  EXPECT_EQ(json.at("nextStep"), "Call");
  EXPECT_EQ(json.at("nextStepAt"), "2026-03-01T09:00:00.000Z");
  EXPECT_EQ(json.at("nextStepPending"), false);
  // An empty amount still sends its key, with null as the value, so the set of keys does not
  // depend on what the user filled in.
  d.amount.clear();
  EXPECT_TRUE(crmNewDealFields(d).at("amount").is_null());
}

TEST(CrmDetailRules, DealLinksTakeEveryPositive64BitId) {
  // 9223372036854775807 is the largest signed 64-bit value and must be accepted. One more has to
  // give nullopt instead of wrapping to a negative id, and 0 is refused because ids start above
  // it.
  EXPECT_EQ(KivMessenger::crmDealIdFromUri(QUrl(QStringLiteral("quorvale://crm/deal/9223372036854775807"))),
            std::optional<std::int64_t>(9223372036854775807LL));
  EXPECT_EQ(KivMessenger::crmDealIdFromUri(QUrl(QStringLiteral("quorvale://crm/deal/1000000000000000000"))),
            std::optional<std::int64_t>(1000000000000000000LL));
  EXPECT_EQ(KivMessenger::crmDealIdFromUri(QUrl(QStringLiteral("quorvale://crm/deal/9223372036854775808"))),
            std::nullopt);
  EXPECT_EQ(KivMessenger::crmDealIdFromUri(QUrl(QStringLiteral("quorvale://crm/deal/0"))), std::nullopt);
}

// ---- against the test server

class CrmDetail : public CrmServerFixture {
 protected:
  // A fatal gtest failure returns only from the function it happens in, so HasFatalFailure is
  // checked after each step that may fail. Without the checks, setup would go on with a server or
  // runtime that is not there. The roles, pipeline, company and deal are seeded before the runtime
  // starts, so the first context it reads already has them.
  void SetUp() override {
    CrmServerFixture::SetUp();
    if (HasFatalFailure()) return;
    seedSales();
    crm().setRole(segment, bob, "crm_partner", true, false);
    pipelineId = crm().addPipeline(space, "Main", {{"Lead", "open", 1}, {"Talk", "open", 2}, {"Won", "won", 3}});
    stages = crm().stageIds(pipelineId);
    company = crm().addCompany(segment, "Aurora");
    dealId = addSupplyDeal(company);
    startRuntime("ann@example.test", "password-ann");
    if (HasFatalFailure()) return;
    // The "base" label is the bottom route, so the navigator's depth is 1 before a test begins, 2
    // with a deal page open and 3 with a chat above that. Tests that compare depth() count on it.
    auto* layout = new QVBoxLayout(&englishWindow(700, 900));
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(nav.stack());
    nav.push([] { return new QLabel(QStringLiteral("base")); });
    window->show();
  }

  // The routes are popped before the base fixture tears down, because the pages on them hold a
  // CrmRpc made over the fixture's runtime.
  void TearDown() override {
    while (nav.depth() > 0) nav.pop();
    CrmServerFixture::TearDown();
  }

  // The condition is never true, so spin runs for its whole second. Tests call this before
  // checking that something did not happen: a late reply or an unwanted request gets time to show
  // itself.
  void pauseRealTime() { spin([] { return false; }, 1s); }
  CrmRpc rpc() { return CrmRpc::over(*runtime); }
  // Each call asks the server for the context again, so the result has the roles as they stand at
  // that moment. Set up segments and roles first, then call this. The result is empty if the
  // user's context does not list the space.
  std::optional<CrmSpaceInfo> spaceInfo() {
    auto spaces = capture(rpc().context());
    EXPECT_TRUE(spin([&] { return spaces->done; }));
    return crmSpaceById(*spaces->value, space);
  }
  // A deal page pushed on the test's navigator, loaded.
  CrmDealScreen* openDeal(std::optional<CrmSpaceInfo> s, std::int64_t id = 0) {
    // An id of 0 stands for the fixture's own deal. The wait ends on a deal or on a failure, and a
    // deal may come from the stored copy, so callers that care must still check failed() and
    // offline().
    auto* page = new CrmDealScreen(id ? id : dealId, rpc(), std::move(s), nullptr);
    nav.push([page] { return page; });
    EXPECT_TRUE(spin([&] { return page->model().deal() || page->model().failed(); }));
    return page;
  }
  // Pending events run first, so a page that is about to rebuild itself is searched in its new
  // state. The result is null when no such child exists, and a pointer found earlier should not be
  // kept across a reload or an action that rebuilds the page.
  template <class W>
  W* find(QWidget* in, const char* name) {
    QApplication::processEvents();
    return in->findChild<W*>(QLatin1String(name));
  }
  // Looks in the open overlay, not in the page. A missing pill and a disabled one both give false,
  // so ASSERT_TRUE(click(...)) also proves that the button could be pressed.
  bool click(const char* name) {
    auto* pill = inOverlay<CrmPill>(name);
    if (!pill || !pill->isEnabled()) return false;
    pill->click();
    QApplication::processEvents();
    return true;
  }
  QString snack() { return SnackBarHost::of(window.get()).currentText(); }
  void addActivities(std::int64_t deal, int count) {
    // Activities are appended oldest first, one minute apart, so with a count of 6 the newest is
    // "Call 5". The ids start at 9000 on every call; a second call for the same deal would repeat
    // them.
    crm().editDeal(deal, [count](proto::CrmDealView& d) {
      for (int i = 0; i < count; ++i) {
        proto::CrmActivityView a;
        a.id = 9000 + i;
        a.dealId = d.id;
        a.segmentId = d.segmentId;
        a.version = 1;
        a.type = proto::CrmActivityType::call;
        a.occurredAt = proto::Timestamp::fromMillisUtc(1'700'000'000'000 + i * 60'000LL);
        a.summary = "Call " + std::to_string(i);
        a.sourceJson = "{}";
        a.actorKind = proto::CrmActorKind::user;
        d.activities.push_back(a);
      }
    });
  }

  Navigator nav;
  std::int64_t pipelineId = 0, company = 0, dealId = 0;
  // The pipeline's stage ids as the server gives them. Tests take stages[0] as the open stage
  // where a new deal begins.
  std::vector<std::int64_t> stages;
};

TEST_F(CrmDetail, DealFoundByIdShowsItsSpaceStageActivitiesAndDays) {
  addActivities(dealId, 6);
  // The extra 1000 ms puts the stage change a little over three days back, so truncation gives 3
  // and not 2. The test would have to run for almost a day before the label reached 4.
  crm().editDeal(dealId, [](proto::CrmDealView& d) {
    d.stageChangedAt = proto::Timestamp::fromMillisUtc(QDateTime::currentMSecsSinceEpoch() - 3 * 86'400'000LL - 1000);
  });
  CrmDealScreen* page = openDeal(std::nullopt);  // the space comes from the context
  auto& m = page->model();
  ASSERT_TRUE(m.space());
  EXPECT_TRUE(m.canWrite());
  EXPECT_FALSE(m.offline());
  EXPECT_EQ(m.stage()->id, stages[0]);
  EXPECT_EQ(find<QLabel>(page, "crmDealDays")->text(), QStringLiteral("3 days in stage"));
  EXPECT_EQ(find<QLabel>(page, "crmDealPipeline")->text(), QStringLiteral("Stage · Main"));
  EXPECT_TRUE(find<CrmStageBar>(page, "crmDealStageBar"));
  EXPECT_TRUE(find<CrmPill>(page, "crmDealChangeStage"));
  EXPECT_TRUE(find<CrmPill>(page, "crmDealDone")->hasAction());
  EXPECT_TRUE(find<CrmPill>(page, "crmDealAddActivity")->hasAction());
  ASSERT_TRUE(find<CrmFlatRow>(page, "crmDealCompany"));
  EXPECT_TRUE(find<CrmFlatRow>(page, "crmDealCompany")->hasAction());
  // Six activities: the five newest, then all once asked; the button is gone for good.
  EXPECT_EQ(m.shownActivities().size(), 5u);
  // With "Call 0" to "Call 5" seeded, the front entry must be the latest one. Taking the first
  // five as stored would put "Call 0" here.
  EXPECT_EQ(m.shownActivities().front().summary, "Call 5");
  auto* all = find<QPushButton>(page, "crmDealAllActivities");
  ASSERT_TRUE(all);
  // The click rebuilds the activities part of the page, so the list is looked up again afterwards.
  // Row 0 is still the newest, which shows that asking for all changes the number of rows and not
  // their order.
  all->click();
  auto* activities = find<QWidget>(page, "crmDealActivities")->findChild<CrmActivityList*>();
  ASSERT_TRUE(activities);
  EXPECT_EQ(activities->count(), 6);
  EXPECT_EQ(activities->rowTexts(0)[2], QStringLiteral("Call 5"));
  EXPECT_FALSE(find<QPushButton>(page, "crmDealAllActivities"));
  // Loading again replaces the deal in the model. The choice to see all activities has to outlive
  // that, or the list would fall back to five and the button would return.
  auto reload = capture(m.load());
  ASSERT_TRUE(spin([&] { return reload->done; }));
  EXPECT_TRUE(m.allActivities());
  // The copy was written as the offline copies keep deals.
  auto copy = capture(runtime->cacheStore()->getCrm(QStringLiteral("deal:%1").arg(dealId)));
  ASSERT_TRUE(spin([&] { return copy->done; }));
  ASSERT_TRUE(*copy->value);
  EXPECT_TRUE(proto::parseJson((*copy->value)->toStdString()).at("activities").empty());
}

// "All" and a reload build the page again; the reader stays where they were.
TEST_F(CrmDetail, AllAndAReloadKeepThePagesPlace) {
  addActivities(dealId, 30);
  // A low window makes the page overflow, since without a scroll range there would be no position
  // to keep.
  window->resize(480, 500);
  CrmDealScreen* page = openDeal(std::nullopt);
  // The scroll area is looked up on each use, because a rebuild may replace it and leave an older
  // pointer dangling. Areas that are hidden or have no range are passed over, so null means that
  // nothing on the page scrolls yet.
  const auto bar = [&]() -> QScrollBar* {
    QApplication::processEvents();
    for (auto* area : page->findChildren<QScrollArea*>()) {
      if (area->isVisible() && area->verticalScrollBar()->maximum() > 0) return area->verticalScrollBar();
    }
    return nullptr;
  };
  // QScrollBar clamps setValue to its range. With a maximum below 200 the position would be cut
  // silently and the later comparisons with 200 could not hold.
  ASSERT_TRUE(spin([&] { return bar() && bar()->maximum() > 200; }));
  bar()->setValue(200);
  find<QPushButton>(page, "crmDealAllActivities")->click();
  // The value is waited for instead of read once: a rebuilt page gets its scroll range when its
  // layout has run, and until then the bar cannot stand at 200.
  EXPECT_TRUE(spin([&] { return bar() && bar()->value() == 200; }, 5s)) << "after All";
  auto reload = capture(page->model().load());
  ASSERT_TRUE(spin([&] { return reload->done; }));
  EXPECT_TRUE(spin([&] { return bar() && bar()->value() == 200; }, 5s)) << "after a reload";
}

// Over the window's wallpaper, a scrolled deal page shows what a fresh render shows: no band of
// an earlier position stays on its cards.
TEST_F(CrmDetail, ScrollingTheDealLeavesNoBands) {
  addActivities(dealId, 12);
  window->resize(480, 500);
  // The wallpaper is a child of the window, which owns it, and lower() puts it behind the
  // navigator's pages so that it shows through them.
  auto* wallpaper = new GlassBackground(GlassPalette::sunset, false, window.get());
  wallpaper->setGeometry(window->rect());
  wallpaper->lower();
  CrmDealScreen* page = openDeal(std::nullopt);
  QScrollBar* bar = nullptr;
  ASSERT_TRUE(spin([&] {
    QApplication::processEvents();
    for (auto* area : page->findChildren<QScrollArea*>())
      if (area->isVisible() && area->verticalScrollBar()->maximum() > 200) bar = area->verticalScrollBar();
    return bar != nullptr;
  }));
  // The stops go down, back up, to the very end and then to the top. The short moves leave much of
  // the old view on screen, where a part that was shifted but not painted again would stand out.
  // Events are processed after each move so that the painting is done before the comparison.
  for (int at : {40, 130, 70, bar->maximum(), 0}) {
    bar->setValue(at);
    QApplication::processEvents();
    EXPECT_LE(pixelsUnlikeAFreshRender(*window), kFewEdgePixels) << "scrolled to " << at;
  }
}

TEST_F(CrmDetail, DealWithoutSpaceOrPipelineAndAtTheLimits) {
  // Five activities: no "All". An unknown pipeline: "—" and no bar. 99999 days at most.
  addActivities(dealId, 5);
  // One edit takes away everything the page might look up. -9e15 µs is about 104166 days before
  // 1970, so the age is above 99999 whatever today's date is and the clamp has to act.
  crm().editDeal(dealId, [](proto::CrmDealView& d) {
    d.pipelineId = 424242;
    d.company.reset();
    d.nextStep.reset();
    d.nextStepAt.reset();
    d.stageChangedAt = proto::Timestamp::fromMicros(-9'000'000'000'000'000LL);  // some 285 years ago
  });
  // A space that is not the deal's: no write right.
  CrmSpaceInfo other;
  // The id differs from the deal's space, so the rights in this CrmSpaceInfo must not be applied
  // to the deal. The page has to compare the ids and not simply trust the space it was handed.
  other.spaceId = space + 1000;
  CrmDealScreen* page = openDeal(other);
  auto& m = page->model();
  ASSERT_TRUE(m.deal());
  EXPECT_FALSE(m.pipeline());
  EXPECT_FALSE(m.canWrite());
  EXPECT_EQ(find<QLabel>(page, "crmDealPipeline")->text(), QStringLiteral("Stage · —"));
  EXPECT_EQ(find<QLabel>(page, "crmDealStage")->text(), QStringLiteral("—"));
  EXPECT_FALSE(find<CrmStageBar>(page, "crmDealStageBar"));
  EXPECT_EQ(find<QLabel>(page, "crmDealDays")->text(), QStringLiteral("99999 days in stage"));
  // Without the right to write, the stage and done pills are not built at all, whereas the
  // add-activity pill stays on the page without an action. A test for its absence would therefore
  // be wrong.
  EXPECT_FALSE(find<CrmPill>(page, "crmDealChangeStage"));
  EXPECT_FALSE(find<CrmPill>(page, "crmDealDone"));
  EXPECT_FALSE(find<CrmPill>(page, "crmDealAddActivity")->hasAction());
  EXPECT_FALSE(find<QPushButton>(page, "crmDealAllActivities"));
  EXPECT_FALSE(find<CrmFlatRow>(page, "crmDealCompany"));
  EXPECT_EQ(find<QLabel>(page, "crmDealNextStep")->text(), QStringLiteral("Clarify"));
  EXPECT_EQ(find<QLabel>(page, "crmDealDue")->text(), QStringLiteral("Clarify"));
  EXPECT_EQ(find<QLabel>(page, "crmDealAssignee")->text(), QStringLiteral("Assignee — —"));
}

TEST_F(CrmDetail, TheCopyShowsOfflineAndDenialRemovesIt) {
  CrmDealScreen* page = openDeal(spaceInfo());
  ASSERT_FALSE(page->model().offline());
  ASSERT_EQ(page->model().pipelines().size(), 1u);
  // A 404 is a transport failure: the copy with the offline line, the pipelines kept.
  server.dispatcher().failNext("crm", "getDeal", testserver::Reply::empty(404));
  // The first load succeeded and left both a stored copy and the pipelines in the model. This
  // second load takes the queued failure and falls back to the copy.
  auto reload = capture(page->model().load());
  ASSERT_TRUE(spin([&] { return reload->done; }));
  EXPECT_TRUE(page->model().offline());
  EXPECT_TRUE(find<QLabel>(page, "crmOfflineLine"));
  EXPECT_TRUE(page->model().deal()->activities.empty());
  // The pipelines come from the earlier load by the same model, not from the copy. They must
  // survive the failed reload, because the stage bar and the stage name are drawn from them.
  EXPECT_EQ(page->model().pipelines().size(), 1u);
  EXPECT_TRUE(find<CrmStageBar>(page, "crmDealStageBar"));

  // A page that starts from the copy: no pipelines, so no stage name or bar; headers count 0.
  server.dispatcher().failNext("crm", "getDeal", testserver::Reply::empty(503));
  // spaceInfo() asks for the context and not for the deal, so it does not use up the failure
  // queued for getDeal. The new page has a new model with no pipelines from an earlier load.
  CrmDealScreen* second = openDeal(spaceInfo());
  EXPECT_TRUE(second->model().offline());
  EXPECT_FALSE(find<CrmStageBar>(second, "crmDealStageBar"));
  EXPECT_EQ(find<QLabel>(second, "crmDealStage")->text(), QStringLiteral("—"));
  EXPECT_FALSE(find<CrmPill>(second, "crmDealChangeStage"));
  EXPECT_EQ(second->findChildren<CrmContactTile*>().size(), 0);

  // Denied: the copy is deleted and the error view says so; a later outage finds nothing.
  crm().denyUser(ann);
  // Denial must not be treated like an outage. Falling back to the copy here would keep showing
  // the deal to a user who has lost access, so the model fails, and the copy is checked to be gone
  // from the store.
  auto denied = capture(second->model().load());
  ASSERT_TRUE(spin([&] { return denied->done; }));
  EXPECT_TRUE(second->model().failed());
  EXPECT_TRUE(second->model().denied());
  ASSERT_TRUE(find<CrmError>(second, "crmError"));
  EXPECT_EQ(find<CrmError>(second, "crmError")->messageText(), QStringLiteral("No access"));
  auto gone = capture(runtime->cacheStore()->getCrm(QStringLiteral("deal:%1").arg(dealId)));
  ASSERT_TRUE(spin([&] { return gone->done; }));
  EXPECT_FALSE(*gone->value);
  // Access comes back before the next failure, so that failure is an outage and nothing else. With
  // the copy already deleted there is nothing to fall back to, and denied() must be false again
  // although the previous load set it.
  crm().denyUser(ann, false);
  server.dispatcher().failNext("crm", "getDeal", testserver::Reply::empty(503));
  auto outage = capture(second->model().load());
  ASSERT_TRUE(spin([&] { return outage->done; }));
  EXPECT_TRUE(second->model().failed());
  EXPECT_FALSE(second->model().denied());
}

TEST_F(CrmDetail, ACopyIsShownWhenTheSpaceCannotBeLookedUpAndKeptForTheNextTime) {
  // The deal's copy exists, the context's does not; offline, the space stays unknown.
  CrmDealScreen* first = openDeal(spaceInfo());
  ASSERT_FALSE(first->model().failed());
  // Removing the stored context while leaving the deal's copy separates the two lookups. With the
  // context still stored, the space could be found offline and the case would not arise.
  auto removing = capture(runtime->cacheStore()->removeCrm(QString::fromLatin1(kCrmContextKey)));
  ASSERT_TRUE(spin([&] { return removing->done; }));
  // Both calls have to fail: the deal's, so that the copy is used, and the context's, so that the
  // space cannot be learned from the server. Each failure applies to the next call of its own
  // method.
  server.dispatcher().failNext("crm", "getDeal", testserver::Reply::empty(503));
  server.dispatcher().failNext("crm", "getContext", testserver::Reply::empty(503));
  CrmDealScreen* page = openDeal(std::nullopt);
  EXPECT_FALSE(page->model().failed());
  EXPECT_TRUE(page->model().offline());
  EXPECT_FALSE(page->model().space());
  EXPECT_FALSE(find<CrmPill>(page, "crmDealDone"));
  // Not knowing the space is no proof of lost access, so the copy must stay in the store. Compare
  // the denial case, where it is deleted.
  auto kept = capture(runtime->cacheStore()->getCrm(QStringLiteral("deal:%1").arg(dealId)));
  ASSERT_TRUE(spin([&] { return kept->done; }));
  EXPECT_TRUE(*kept->value);
}

TEST_F(CrmDetail, AFailedCopyWriteStillShowsTheServersDeal) {
  QTemporaryDir dir;
  auto opening = capture(MessengerCacheStore::openForUser(dir.path(), QStringLiteral("broken"), ann));
  ASSERT_TRUE(spin([&] { return opening->done; }));
  // Ownership moves from the opened result to a shared pointer, because both the test and the
  // callback given to CrmRpc need the store to stay alive.
  std::shared_ptr<MessengerCacheStore> broken(opening->value->release());
  ASSERT_TRUE(broken);
  // The store object remains but is closed, so the page's attempt to write its copy fails while
  // the pointer itself stays valid.
  auto closing = capture(broken->close());
  ASSERT_TRUE(spin([&] { return closing->done; }));
  // The callback captures the shared pointer by value and hands out the raw one. That keeps the
  // store alive for as long as this CrmRpc or a copy of it holds the callback.
  CrmRpc failing(runtime->sharedClient(), {.cacheStore = [broken] { return broken.get(); }});
  auto* page = new CrmDealScreen(dealId, failing, spaceInfo(), nullptr);
  nav.push([page] { return page; });
  ASSERT_TRUE(spin([&] { return page->model().deal() || page->model().failed(); }));
  // The deal may be shown before the write of its copy has failed. The pause lets that failure
  // arrive, so the checks below also cover an error that comes late.
  pauseRealTime();
  EXPECT_FALSE(page->model().failed());
  EXPECT_EQ(page->model().deal()->title, "Supply");
}

TEST_F(CrmDetail, TheDealsRoomIsMadeOnceAndMarkedAsTheDeals) {
  std::vector<std::int64_t> rooms;
  for (int i = 0; i < 2; ++i) {
    // The id is copied into the lambda, so it does not depend on the fixture when the call runs.
    // Both rounds send the same request, and the second must find the room the first one made.
    auto asked = capture(rpc().call<std::int64_t>([id = dealId](rpc::Client& c) { return c.crm.getOrCreateDealRoom(id); }));
    ASSERT_TRUE(spin([&] { return asked->done; }));
    ASSERT_FALSE(asked->error);
    rooms.push_back(*asked->value);
  }
  EXPECT_EQ(rooms[0], rooms[1]);
  // Read from the server's own model as the user ann. The entity type and id tie the room to the
  // deal, and the id is kept as decimal text.
  const auto details = model().getRoom(ann, rooms[0]);
  EXPECT_EQ(details.productEntityType, std::optional<std::string>("crm_deal"));
  EXPECT_EQ(details.productEntityId, std::optional<std::string>(std::to_string(dealId)));
}

TEST_F(CrmDetail, DealChatOpensTheDealsRoomOverThePage) {
  CrmDealScreen* page = openDeal(spaceInfo());
  auto* chat = find<CrmPill>(page, "crmDealChat");
  ASSERT_TRUE(chat);
  ASSERT_TRUE(chat->isEnabled());
  chat->click();
  // Depth 3 is the base route, the deal page and the chat above it. On a timeout the snack bar's
  // text is printed, since that is where a message to the user would be found.
  ASSERT_TRUE(spin([&] { return nav.depth() == 3; }, 20s)) << snack().toStdString();
  auto* room = qobject_cast<ChatScreen*>(nav.topRoute()->page.data());
  ASSERT_TRUE(room);
  // The expected room id is taken from the server, so this also checks that the page opened the
  // deal's own room and not just some chat.
  const auto made = crm().dealRoom(ann, dealId);
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(room->model().roomId(), *made);
  // The room really opens: its details load through the session the page was opened in.
  ASSERT_TRUE(spin([&] { return room->model().roomDetails().has_value(); }, 20s));
  EXPECT_EQ(room->model().roomDetails()->productEntityId, std::optional<std::string>(std::to_string(dealId)));
  EXPECT_TRUE(snack().isEmpty());
}

// ---- company

TEST_F(CrmDetail, CompanyPageDerivesOwnerRegionAndRights) {
  // A user who writes North only reads a company of South, which has a website.
  const std::int64_t south = crm().addSegment(space, "South");
  crm().setRole(south, ann, "crm_viewer", false, false);
  const std::int64_t southCompany = crm().addCompany(south, "Southern");
  crm().editCompany(southCompany, [](proto::CrmCompanyView& c) { c.website = "southern.test"; });
  // The rights are changed in this local value alone; the page works from the CrmSpaceInfo it is
  // given. Admin is switched off and writing is left on for one segment, North, while the company
  // belongs to South.
  CrmSpaceInfo partner = *spaceInfo();
  partner.isAdmin = false;
  for (auto& g : partner.segments) {
    g.canWrite = g.id == segment;
    g.role = QStringLiteral("crm_partner");
  }
  auto* page = new CrmCompanyScreen(southCompany, rpc(), partner);
  nav.push([page] { return page; });
  ASSERT_TRUE(spin([&] { return page->model().details().has_value(); }));
  EXPECT_EQ(page->model().regionText(), QStringLiteral("South"));  // the segment's name
  EXPECT_EQ(page->model().ownerName(), QStringLiteral("—"));
  EXPECT_EQ(find<QLabel>(page, "crmCompanyOwner")->text(), QStringLiteral("Owner — · southern.test"));
  // The two buttons follow different rules. Adding a deal stays possible although South is
  // read-only, since the user can write in North. Adding a contact goes, because South, the
  // company's own segment, is not writable.
  EXPECT_TRUE(find<CrmPill>(page, "crmCompanyAddDeal"));
  EXPECT_FALSE(find<CrmPill>(page, "crmCompanyAddContact"));
  EXPECT_EQ(find<CrmPill>(page, "crmCompanyKind")->content().text, QStringLiteral("Other"));
  EXPECT_EQ(find<CrmPill>(page, "crmCompanyStatus")->content().text, QStringLiteral("Active"));
  EXPECT_EQ(find<QLabel>(page, "crmCompanyNotes")->text(), QStringLiteral("—"));
  EXPECT_TRUE(find<QLabel>(page, "crmCompanyOrganizer")->text().contains(QStringLiteral("a Orvenna organizer")));

  // Without a region and with the segment unknown to the space: "—".
  CrmSpaceInfo bare = partner;
  // With no segments there is no name to take for the region and no right to find for the
  // company's segment, so the text falls back to a dash and the contact button is missing.
  bare.segments.clear();
  auto* other = new CrmCompanyScreen(southCompany, rpc(), bare);
  nav.push([other] { return other; });
  ASSERT_TRUE(spin([&] { return other->model().details().has_value(); }));
  EXPECT_EQ(other->model().regionText(), QStringLiteral("—"));
  EXPECT_FALSE(find<CrmPill>(other, "crmCompanyAddContact"));
}

TEST_F(CrmDetail, CompanyOfflineCopyHasNoContactsActivitiesOrNotes) {
  // Notes and a contact are seeded so that their absence offline means something: the online load
  // must show the contact first, and the copy must then come without either.
  const std::int64_t withNotes = crm().addCompany(segment, "Noted", "secret notes");
  crm().addContact(segment, withNotes, std::nullopt, "Ivan");
  auto* page = new CrmCompanyScreen(withNotes, rpc(), spaceInfo());
  nav.push([page] { return page; });
  ASSERT_TRUE(spin([&] { return page->model().details().has_value(); }));
  EXPECT_EQ(page->model().details()->contacts.size(), 1u);
  EXPECT_TRUE(find<CrmPill>(page, "crmCompanyAddContact"));
  // The failed load below can only show a copy that is already stored, so the pause gives the
  // write time to finish.
  pauseRealTime();
  server.dispatcher().failNext("crm", "getCompany", testserver::Reply::empty(503));
  auto reload = capture(page->model().load());
  ASSERT_TRUE(spin([&] { return reload->done; }));
  ASSERT_TRUE(page->model().offline());
  EXPECT_TRUE(page->model().details()->contacts.empty());
  EXPECT_FALSE(page->model().details()->company.notes);
  EXPECT_EQ(find<QLabel>(page, "crmCompanyNotes")->text(), QStringLiteral("—"));
  EXPECT_TRUE(find<QLabel>(page, "crmOfflineLine"));
}

TEST_F(CrmDetail, CompanyListPagesByHundredsAndDropsOverTakenPages) {
  // 230 companies of which Aurora is one.
  for (int i = 0; i < 229; ++i) crm().addCompany(segment, "Company " + std::to_string(i));
  const auto s = spaceInfo();
  CrmCompaniesModel model(rpc());
  CrmCompanies view(&model);
  model.setSpace(*s);
  ASSERT_TRUE(spin([&] { return !model.loading(); }));
  EXPECT_EQ(model.rowCount(), 100);
  EXPECT_TRUE(model.hasMore());
  auto* more = view.findChild<QPushButton*>(QStringLiteral("crmLoadMore"));
  ASSERT_TRUE(more);
  more->click();
  ASSERT_TRUE(model.loading());
  // The button is looked up again because the view may have rebuilt it after the first click. If
  // this click were to send a request, the count of listCompanies calls below would be 3 and not
  // 2.
  view.findChild<QPushButton*>(QStringLiteral("crmLoadMore"))->click();  // inert while the page loads
  ASSERT_TRUE(spin([&] { return !model.loading(); }));
  EXPECT_EQ(model.rowCount(), 200);
  const auto pages = calls("listCompanies");
  ASSERT_EQ(pages.size(), 2u);
  // The cursor of the second page is the id of the last row of the first, index 99 of the list.
  // The rows already loaded keep their places when a page is appended, so the index still holds at
  // 200 rows.
  EXPECT_EQ(pages[1].json().at("cursor"), std::to_string(model.companies()[99].id));
  async::detach(model.load(true));
  ASSERT_TRUE(spin([&] { return !model.loading(); }));
  EXPECT_EQ(model.rowCount(), 230);
  EXPECT_FALSE(model.hasMore());
  EXPECT_FALSE(view.findChild<QPushButton*>(QStringLiteral("crmLoadMore")));

  // Another space while a page of the first one is on its way: only the new space's shows.
  const std::int64_t empty = crm().addSpace("Empty");
  const std::int64_t emptySegment = crm().addSegment(empty, "Only");
  crm().setRole(emptySegment, ann, "crm_manager", true, true);
  // The delay makes the first space's answer arrive after the second space's. The model must
  // recognise it as belonging to an earlier request; otherwise old rows would appear under the new
  // space.
  server.dispatcher().delayNext("crm", "listCompanies", 300ms);
  async::detach(model.load(false));
  CrmSpaceInfo emptySpace;
  emptySpace.spaceId = empty;
  model.setSpace(emptySpace);
  ASSERT_TRUE(spin([&] { return !model.loading(); }));
  // One second outlasts the 300 ms delay, so the overtaken answer has come in by the time the
  // empty list is checked.
  pauseRealTime();
  EXPECT_EQ(model.rowCount(), 0);
  EXPECT_TRUE(view.findChild<QLabel*>(QStringLiteral("crmNothingYet")));

  // A failure of any page replaces the list by the error view.
  model.setSpace(*s);
  ASSERT_TRUE(spin([&] { return !model.loading(); }));
  server.dispatcher().failNext("crm", "listCompanies", testserver::Reply::empty(503));
  async::detach(model.load(true));
  ASSERT_TRUE(spin([&] { return !model.loading(); }));
  EXPECT_EQ(model.rowCount(), 0);
  EXPECT_TRUE(view.findChild<CrmError*>(QStringLiteral("crmError")));
}

// ---- forms

TEST_F(CrmDetail, DealFormOwnerRulesPerSegmentAndQuickSwitches) {
  const std::int64_t south = crm().addSegment(space, "South");
  crm().setRole(south, ann, "crm_partner", true, false);
  const std::int64_t east = crm().addSegment(space, "East");
  crm().setRole(east, ann, "crm_manager", true, false);
  crm().setRole(east, bob, "crm_manager", true, false);
  const std::int64_t west = crm().addSegment(space, "West");
  crm().setRole(west, ann, "crm_manager", false, false);  // nobody writes there
  // Read after all roles are set, because the form decides from this value whether the user may
  // choose an owner in each segment. South gives the partner's case, East and West the manager's
  // with and without writers.
  const auto s = spaceInfo();
  auto pipelines = capture(rpc().pipelines(space));
  ASSERT_TRUE(spin([&] { return pipelines->done; }));
  proto::CrmCompanyView aurora;
  aurora.id = company;
  aurora.segmentId = segment;
  CrmDealFormModel form(rpc(), *s, crmPipelinesWithOpenStage(*pipelines->value), aurora, ann);
  // The list of possible owners is loaded separately from building the form, and canSave() is
  // false while it is on its way. The test therefore waits before looking at the form.
  auto owners = capture(form.loadOwners());
  ASSERT_TRUE(spin([&] { return owners->done; }));
  EXPECT_TRUE(form.ownerChoice());
  EXPECT_EQ(form.ownerId(), ann);
  EXPECT_TRUE(form.canSave());

  // A partner: no choice, the user owns the deal.
  auto partner = capture(form.chooseSegment(south));
  ASSERT_TRUE(spin([&] { return partner->done; }));
  EXPECT_FALSE(form.ownerChoice());
  EXPECT_EQ(form.ownerId(), ann);
  EXPECT_TRUE(form.canSave());
  // A manager where nobody may write: the list is empty and Save is off.
  auto none = capture(form.chooseSegment(west));
  ASSERT_TRUE(spin([&] { return none->done; }));
  EXPECT_TRUE(form.owners().empty());
  EXPECT_FALSE(form.canSave());

  // Quick switches: a slow answer for East, then North at once; only North's list stays.
  server.dispatcher().delayNext("crm", "getAssignableUsers", 300ms);
  auto slow = capture(form.chooseSegment(east));
  EXPECT_FALSE(form.canSave());  // owners loading
  auto fast = capture(form.chooseSegment(segment));
  // Both calls must finish before the check. East's answer comes last, so a form that simply took
  // the latest answer would end with East's owners under North.
  ASSERT_TRUE(spin([&] { return slow->done && fast->done; }));
  EXPECT_EQ(form.segmentId(), segment);
  ASSERT_EQ(form.owners().size(), 2u);  // ann and bob write North

  // The current user not among the owners: the first one owns the deal.
  crm().setRole(east, ann, "crm_manager", false, false);
  crm().setRole(east, bob, "crm_manager", true, false);
  auto fallback = capture(form.chooseSegment(east));
  ASSERT_TRUE(spin([&] { return fallback->done; }));
  EXPECT_EQ(form.ownerId(), bob);

  // Another company keeps the segment.
  proto::CrmCompanyView other;
  other.id = crm().addCompany(segment, "Other");
  other.segmentId = segment;
  // This company belongs to North while the form stands on East. Choosing a company must not undo
  // the segment the user picked.
  form.chooseCompany(other);
  EXPECT_EQ(form.segmentId(), east);
}

TEST_F(CrmDetail, DealFormSavesOnceThroughALostReply) {
  const auto s = spaceInfo();
  auto pipelines = capture(rpc().pipelines(space));
  ASSERT_TRUE(spin([&] { return pipelines->done; }));
  proto::CrmCompanyView aurora;
  aurora.id = company;
  aurora.segmentId = segment;
  CrmDealFormModel form(rpc(), *s, crmPipelinesWithOpenStage(*pipelines->value), aurora, ann);
  auto owners = capture(form.loadOwners());
  ASSERT_TRUE(spin([&] { return owners->done; }));
  // Blank title or next step: nothing.
  auto blank = capture(form.save(QStringLiteral("  "), {}, QStringLiteral("RUB"), QStringLiteral("Call")));
  ASSERT_TRUE(spin([&] { return blank->done; }));
  EXPECT_FALSE(*blank->value);
  EXPECT_TRUE(calls("createDeal").empty());

  // The write reaches the server but its reply does not come back, so the client cannot tell
  // whether the deal exists. It asks again with the same idempotency key, and the server applies
  // the write once: two requests, one deal.
  server.dispatcher().loseReplyNext("crm", "createDeal");
  auto saved = capture(form.save(QStringLiteral(" New supply "), QStringLiteral("12,50"), QStringLiteral("RUB"),
                                 QStringLiteral("Send offer")));
  ASSERT_TRUE(spin([&] { return saved->done; }));
  EXPECT_TRUE(*saved->value);
  EXPECT_TRUE(form.busy());  // the form closes with busy on
  const auto sent = calls("createDeal");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].json().at("idempotencyKey"), sent[1].json().at("idempotencyKey"));
  EXPECT_EQ(crm().writesApplied(sent[0].json().at("idempotencyKey").get<std::string>()), 1);
  const proto::Json fields = proto::parseJson(sent[0].json().at("fieldsJson").get<std::string>());
  EXPECT_EQ(fields.at("amount"), "12.50");
  // The form was given no stage by the test. It starts on the first open stage of the pipeline,
  // which is the one named Lead.
  EXPECT_EQ(fields.at("stageId"), stages[0]);
  EXPECT_EQ(fields.at("title"), "New supply");

  // A refusal keeps the form for another try.
  CrmDealFormModel again(rpc(), *s, crmPipelinesWithOpenStage(*pipelines->value), aurora, ann);
  auto againOwners = capture(again.loadOwners());
  ASSERT_TRUE(spin([&] { return againOwners->done; }));
  std::exception_ptr told;
  // save() returns false for a blank field and for a refusal alike. The failed signal carries the
  // error of the refusal, and busy() has to be off afterwards so that Save can be pressed again.
  QObject::connect(&again, &CrmDealFormModel::failed, [&told](std::exception_ptr e) { told = e; });
  auto refused = capture(again.save(QStringLiteral("Bad"), QStringLiteral("abc"), {}, QStringLiteral("Call")));
  ASSERT_TRUE(spin([&] { return refused->done; }));
  EXPECT_FALSE(*refused->value);
  EXPECT_FALSE(again.busy());
  EXPECT_TRUE(told);
}

TEST_F(CrmDetail, NewDealWithoutOpenStageOrCompanyAndTheChooser) {
  // No open stage in the only pipeline.
  const std::int64_t closedSpace = crm().addSpace("Closed");
  const std::int64_t closedSegment = crm().addSegment(closedSpace, "Only");
  crm().setRole(closedSegment, ann, "crm_manager", true, true);
  // The pipeline has a single stage of the "won" kind, so nothing is left once pipelines without
  // an open stage are dropped. The space does have a company, so the missing stage alone stops the
  // deal.
  crm().addPipeline(closedSpace, "Done", {{"Won", "won", 1}});
  crm().addCompany(closedSegment, "Someone");
  auto spaces = capture(rpc().context());
  ASSERT_TRUE(spin([&] { return spaces->done; }));
  auto noStage = capture(crmCreateDeal(window.get(), rpc(), *crmSpaceById(*spaces->value, closedSpace), std::nullopt));
  ASSERT_TRUE(spin([&] { return noStage->done; }));
  EXPECT_EQ(snack(), QStringLiteral("This pipeline has no open stage. Contact your CRM administrator."));
  EXPECT_FALSE(overlay());

  // No company: the question, the company form, then the deal form for the new company.
  const std::int64_t bare = crm().addSpace("Bare");
  const std::int64_t bareSegment = crm().addSegment(bare, "Only");
  crm().setRole(bareSegment, ann, "crm_partner", true, true);
  crm().addPipeline(bare, "Main", {{"Lead", "open", 1}});
  // The context is fetched again because the earlier answer was taken before this space existed,
  // and looking it up there would give an empty optional.
  spaces = capture(rpc().context());
  ASSERT_TRUE(spin([&] { return spaces->done; }));
  // One task covers the question, the company form and the deal form. It stays unfinished through
  // all of them and is waited for only after the last Save.
  auto creating = capture(crmCreateDeal(window.get(), rpc(), *crmSpaceById(*spaces->value, bare), std::nullopt));
  ASSERT_TRUE(spin([&] { return overlay() != nullptr; }));
  ASSERT_TRUE(click("crm-dialog-confirm"));  // "New company"
  ASSERT_TRUE(spin([&] { return inOverlay<QLineEdit>("crm-company-name") != nullptr; }));
  // True only if the label exists and is visible. A hidden label and one that was never built both
  // count as no message.
  const auto missing = [&](const char* name) {
    auto* line = inOverlay<QLabel>(name);
    return line && line->isVisible();
  };
  EXPECT_FALSE(missing("crm-company-name-missing"));
  inOverlay<QLineEdit>("crm-company-name")->setText(QStringLiteral("   "));
  ASSERT_TRUE(click("crm-dialog-confirm"));
  pauseRealTime();
  EXPECT_TRUE(calls("createCompany").empty());
  EXPECT_TRUE(missing("crm-company-name-missing"));  // says why nothing happened
  inOverlay<QLineEdit>("crm-company-name")->setText(QStringLiteral(" Fresh Co "));
  // The flow must go on to the deal form even though the first reply is lost. The repeat carries
  // the same key, so one company is created and the user is not asked twice.
  server.dispatcher().loseReplyNext("crm", "createCompany");
  ASSERT_TRUE(click("crm-dialog-confirm"));
  ASSERT_TRUE(spin([&] { return inOverlay<QLineEdit>("crm-deal-title") != nullptr; }));
  const auto made = calls("createCompany");
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(crm().writesApplied(made[0].json().at("idempotencyKey").get<std::string>()), 1);
  const proto::Json fields = proto::parseJson(made[0].json().at("fieldsJson").get<std::string>());
  // The whole object is compared, so optional fields left alone must not be sent at all. The name
  // arrives trimmed and the user is the owner, as a partner has no choice.
  EXPECT_EQ(fields, proto::parseJson(R"({"name":"Fresh Co","segmentId":)" + std::to_string(bareSegment) +
                                     R"(,"kind":"other","ownerUserId":)" + std::to_string(ann) + "}"));
  EXPECT_EQ(inOverlay<QLabel>("crm-deal-company-name")->text(), QStringLiteral("Fresh Co"));
  EXPECT_FALSE(inOverlay<QWidget>("crm-deal-owner"));  // a partner chooses no owner
  // Save with a blank title or next step sends nothing and says which field is missing.
  struct Blank {
    const char* title;
    const char* nextStep;
    bool titleMissing, nextStepMissing;
  };
  // Both fields blank, then each one alone. The rows run in one open dialog, so a message shown
  // for one row also has to disappear when the next row fills that field.
  for (const Blank& b : {Blank{"", "", true, true}, Blank{"First", "  ", false, true}, Blank{" ", "Meet", true, false}}) {
    inOverlay<QLineEdit>("crm-deal-title")->setText(QString::fromUtf8(b.title));
    inOverlay<QLineEdit>("crm-deal-next-step")->setText(QString::fromUtf8(b.nextStep));
    ASSERT_TRUE(click("crm-dialog-confirm"));
    pauseRealTime();
    EXPECT_EQ(missing("crm-deal-title-missing"), b.titleMissing) << b.title << "/" << b.nextStep;
    EXPECT_EQ(missing("crm-deal-next-step-missing"), b.nextStepMissing) << b.title << "/" << b.nextStep;
    // The first missing field is in sight in the form's scroll, however long the form.
    auto* first = inOverlay<QLabel>(b.titleMissing ? "crm-deal-title-missing" : "crm-deal-next-step-missing");
    // visibleRegion() leaves out what a parent clips, so a label that is shown but scrolled out of
    // the view has an empty region here. isVisible() alone would not notice that.
    EXPECT_FALSE(first->visibleRegion().isEmpty()) << b.title << "/" << b.nextStep;
  }
  EXPECT_TRUE(calls("createDeal").empty());
  inOverlay<QLineEdit>("crm-deal-title")->setText(QStringLiteral("First"));
  // keyClicks sends key events as a user's typing would. QLineEdit emits textEdited for those but
  // not for setText, so only this way covers both signals. The field then reads "First!" and is
  // set back before saving.
  QTest::keyClicks(inOverlay<QLineEdit>("crm-deal-title"), QStringLiteral("!"));
  EXPECT_FALSE(missing("crm-deal-title-missing"));  // typing there takes the line away
  inOverlay<QLineEdit>("crm-deal-title")->setText(QStringLiteral("First"));
  inOverlay<QLineEdit>("crm-deal-next-step")->setText(QStringLiteral("Meet"));
  ASSERT_TRUE(click("crm-dialog-confirm"));
  ASSERT_TRUE(spin([&] { return creating->done; }));
  ASSERT_EQ(calls("createDeal").size(), 1u);
  const proto::Json deal = proto::parseJson(calls("createDeal")[0].json().at("fieldsJson").get<std::string>());
  EXPECT_TRUE(deal.at("amount").is_null());
  EXPECT_EQ(deal.at("ownerUserId"), ann);
}

// Where the form's scroll in the open overlay ends and what its view shows.
struct OverlayForm {
  // Null when no overlay is open or when it has no scroll area; the other members mean nothing
  // then.
  QScrollArea* scroll = nullptr;
  // The clear part of the view in its pixels: under any fade at its top, above the one at its
  // bottom.
  int clearStart = 0;
  // The end is exclusive: with a view 400 high and no fade, the clear part is 0 to 400.
  int clearEnd = 0;
};

OverlayForm overlayForm(QWidget* overlay) {
  OverlayForm out;
  out.scroll = overlay ? overlay->findChild<QScrollArea*>() : nullptr;
  if (!out.scroll) return out;
  // Both ends begin at the full viewport and are drawn in by what covers it. Hints and fades are
  // children of the scroll area, beside the viewport, so view->y() is subtracted to get viewport
  // coordinates. With the viewport at 0, a hint at 380 lowers clearEnd from 400 to 380.
  QWidget* view = out.scroll->viewport();
  out.clearEnd = view->height();
  for (auto* hint : out.scroll->findChildren<ScrollMoreHint*>(Qt::FindDirectChildrenOnly)) {
    if (hint->wanted() && hint->isVisible()) out.clearEnd = std::min(out.clearEnd, hint->y() - view->y());
  }
  for (QWidget* fade : out.scroll->findChildren<QWidget*>(QStringLiteral("crmTopFade"), Qt::FindDirectChildrenOnly)) {
    // QRect::bottom() is the last row inside the rectangle, hence the + 1: a fade from 0 with a
    // height of 24 has bottom 23, and the clear part starts at 24.
    if (fade->isVisible()) out.clearStart = std::max(out.clearStart, fade->geometry().bottom() + 1 - view->y());
  }
  return out;
}

// The sheet and the dialog measure their forms as shown (fonts and style sheets reach the fields
// then, the text size scales them, holders fill after the build): in a window with room every
// field shows whole at rest, with no fade and nothing to scroll, at any text size.
TEST_F(CrmDetail, OverlayFormsOpenTallEnoughForEveryField) {
  // High enough that a form has room for its full height. Any scroll range found below then comes
  // from a wrong measurement and not from a lack of space.
  window->resize(760, 1300);
  const auto s = spaceInfo();
  ASSERT_TRUE(s);
  proto::CrmDealView deal;
  deal.id = dealId;
  deal.title = "Annual supply";
  struct Row {
    const char* form;
    UiLanguage language;
    double textSize;
  };
  // Each form is opened plainly in English and again in Russian at 1.3 times the text size, which
  // changes both the width and the height the fields need.
  for (const Row& row : {Row{"activity", UiLanguage::en, 1.0}, Row{"activity", UiLanguage::ru, 1.3},
                         Row{"new deal", UiLanguage::en, 1.0}, Row{"new deal", UiLanguage::ru, 1.3}}) {
    SCOPED_TRACE(std::string(row.form) + (row.language == UiLanguage::ru ? " ru " : " en ") +
                 std::to_string(row.textSize));
    UiContext c;
    // The two string tables are different types with no common pointer type, so one branch is
    // converted by name to give the conditional expression its type.
    c.kivStrings = row.language == UiLanguage::ru ? std::shared_ptr<const StringTable>(std::make_shared<KivL10nRu>())
                                                  : std::make_shared<KivL10nEn>();
    // The strings and the text size are in place before the overlay is built, so the form is
    // measured with them from the start.
    UiContext::set(window.get(), c);
    KivTextScale::instance().setFactor(row.textSize);
    auto opened = std::string_view(row.form) == "activity"
                      ? capture(crmQuickActivity(window.get(), nullptr, deal, 77))
                      : capture(crmCreateDeal(window.get(), rpc(), *s, std::nullopt));
    ASSERT_TRUE(spin([&] { return overlay() != nullptr; }));
    // One layout pass may post events that lead to another, so several rounds run before anything
    // is measured.
    for (int i = 0; i < 4; ++i) QApplication::processEvents();
    const OverlayForm form = overlayForm(overlay());
    ASSERT_TRUE(form.scroll);
    EXPECT_EQ(form.scroll->verticalScrollBar()->maximum(), 0);
    // Nor is anything cut at the side: the page is no wider than its view, and the pills (the
    // due date among them) get the width their text asks for.
    EXPECT_LE(form.scroll->widget()->width(), form.scroll->viewport()->width());
    // A pill narrower than its size hint would cut its text. Hidden pills are skipped because
    // their current width says nothing about how they would be shown.
    for (auto* pill : form.scroll->widget()->findChildren<CrmPill*>()) {
      if (pill->isVisible()) {
        EXPECT_GE(pill->width(), pill->sizeHint().width()) << pill->objectName().toStdString();
      }
    }
    const ScrollEnd end = scrollEndOf(*form.scroll);
    EXPECT_FALSE(end.fadesAtRest);
    EXPECT_GE(end.roomUnderLast, 0);
    // Dismissing the overlay ends the opener's task. Waiting for it here matters because the next
    // row waits for an overlay to appear, and one left over from this row would satisfy that at
    // once.
    crmDismissOverlay(window.get());
    EXPECT_TRUE(spin([&] { return opened->done; }));
  }
  // The text scale is one shared instance, so it goes back to 1.0 for the tests that run after
  // this one.
  KivTextScale::instance().setFactor(1.0);
}

// Save with a required field blank in a form taller than its dialog: the view brings the whole
// field, label down to the line under it, clear of the title above and the fade below, and its
// top edge cuts no control.
TEST_F(CrmDetail, NewDealSaveWithABlankFieldBringsTheWholeFieldIntoSight) {
  // Low on purpose: with all fields in sight there would be no scrolling to check. The range of
  // the scroll bar is asserted below for the same reason.
  window->resize(700, 520);
  const auto s = spaceInfo();
  ASSERT_TRUE(s);
  auto creating = capture(crmCreateDeal(window.get(), rpc(), *s, std::nullopt));
  ASSERT_TRUE(spin([&] { return inOverlay<QLineEdit>("crm-deal-title") != nullptr; }));
  for (int i = 0; i < 4; ++i) QApplication::processEvents();
  struct Row {
    const char* blank;
    bool fromEnd;  // where the view rests before Save
  };
  // The view starts at the end for the title and at the top for the next step, so in both rows
  // Save has to move it toward the blank field, once up and once down.
  for (const Row& row : {Row{"crm-deal-title", true}, Row{"crm-deal-next-step", false}}) {
    SCOPED_TRACE(row.blank);
    const bool titleBlank = std::string_view(row.blank) == "crm-deal-title";
    inOverlay<QLineEdit>("crm-deal-title")->setText(titleBlank ? QString() : QStringLiteral("First"));
    inOverlay<QLineEdit>("crm-deal-next-step")->setText(titleBlank ? QStringLiteral("Meet") : QString());
    OverlayForm form = overlayForm(overlay());
    ASSERT_TRUE(form.scroll);
    QScrollBar* bar = form.scroll->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0);  // the form is taller than the dialog
    bar->setValue(row.fromEnd ? bar->maximum() : 0);
    ASSERT_TRUE(click("crm-dialog-confirm"));
    for (int i = 0; i < 4; ++i) QApplication::processEvents();
    // Measured again after Save, because the fades come and go with the scroll position and the
    // earlier values belong to the old one.
    form = overlayForm(overlay());
    QWidget* view = form.scroll->viewport();
    // The parent of the line edit is the holder of the whole field, label included. The message
    // under it is named after the field with "-missing" added, so the top is taken from the holder
    // and the bottom from the message.
    QWidget* field = inOverlay<QLineEdit>(row.blank)->parentWidget();
    auto* line = inOverlay<QLabel>((std::string(row.blank) + "-missing").c_str());
    ASSERT_TRUE(line && line->isVisible());
    EXPECT_GE(field->mapTo(view, QPoint(0, 0)).y(), form.clearStart);
    EXPECT_LE(line->mapTo(view, QPoint(0, line->height())).y(), form.clearEnd);
    QWidget* page = form.scroll->widget();
    for (QWidget* w : page->findChildren<QWidget*>()) {
      // Controls: what takes focus, and what has nothing inside.
      const auto inner = w->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
      // Plain containers are left out, since a box around many fields may well start above the
      // view. What can take focus, or has no visible child, is something the reader sees as one
      // piece.
      const bool control = w->focusPolicy() != Qt::NoFocus ||
                           std::none_of(inner.begin(), inner.end(), [page](QWidget* c) { return c->isVisibleTo(page); });
      if (!w->isVisibleTo(page) || !control) continue;
      const int top = w->mapTo(view, QPoint(0, 0)).y();
      // Cut means starting above the view and ending inside it. A control 40 high with its top at
      // -10 fails, while one at -50 is wholly out of sight and passes.
      EXPECT_FALSE(top < 0 && top + w->height() > 0) << w->metaObject()->className() << " "
                                                     << w->objectName().toStdString() << " cut at the top";
    }
  }
  crmDismissOverlay(window.get());
  EXPECT_TRUE(spin([&] { return creating->done; }));
}

TEST_F(CrmDetail, ChooserSearchesEveryChangeClearsAndPages) {
  // With Aurora this makes 151 companies, so the first page of 100 is full and leaves a cursor.
  for (int i = 0; i < 150; ++i) crm().addCompany(segment, "Firm " + std::to_string(i));
  CrmCompanyChooserModel chooser(rpc(), space);
  auto start = capture(chooser.start());
  ASSERT_TRUE(spin([&] { return start->done; }));
  EXPECT_EQ(chooser.rowCount(), 100);
  ASSERT_TRUE(chooser.cursor());
  // Typing twelve characters against a server answering after 50 ms: a request per keystroke,
  // and only the last answer shows.
  crm().addCompany(segment, "Aurora Trade");
  server.dispatcher().delayNext("crm", "search", 50ms, 12);
  const QString typed = QStringLiteral("Aurora Trade");
  // The requests overlap, since none is waited for before the next keystroke. A shorter prefix
  // such as "Aurora" matches two companies, so a single row shows that an earlier answer did not
  // replace the last one.
  for (int i = 1; i <= typed.size(); ++i) async::detach(chooser.setText(typed.left(i)));
  ASSERT_TRUE(spin([&] { return !chooser.loading(); }));
  pauseRealTime();
  ASSERT_EQ(chooser.rowCount(), 1);
  EXPECT_EQ(chooser.companies()[0].name, "Aurora Trade");
  EXPECT_FALSE(chooser.cursor());  // searches are never continued
  EXPECT_EQ(calls("search").size(), 12u);
  // Clearing: the first page again, with its cursor; more appends.
  async::detach(chooser.setText(QStringLiteral("  ")));
  ASSERT_TRUE(spin([&] { return !chooser.loading(); }));
  EXPECT_EQ(chooser.rowCount(), 100);
  ASSERT_TRUE(chooser.cursor());
  async::detach(chooser.loadMore());
  ASSERT_TRUE(spin([&] { return !chooser.loading(); }));
  // 150 firms, Aurora and Aurora Trade make 152: the second page adds 52 rows to the 100 already
  // there, and the cursor is then gone.
  EXPECT_EQ(chooser.rowCount(), 152);
  EXPECT_FALSE(chooser.cursor());
}

TEST_F(CrmDetail, CompanyFormCancelAndContactFormLostReply) {
  const auto s = spaceInfo();
  // Cancelling must end the task with an empty result even though a name was typed. The caller can
  // tell from that that no company was made, and no request may have been sent.
  auto cancelled = capture(crmCreateCompany(window.get(), rpc(), *s));
  ASSERT_TRUE(spin([&] { return overlay() != nullptr; }));
  inOverlay<QLineEdit>("crm-company-name")->setText(QStringLiteral("Never"));
  ASSERT_TRUE(click("crm-dialog-cancel"));
  ASSERT_TRUE(spin([&] { return cancelled->done; }));
  EXPECT_FALSE(*cancelled->value);
  EXPECT_TRUE(calls("createCompany").empty());

  proto::CrmCompanyView aurora;
  aurora.id = company;
  aurora.spaceId = space;
  auto contact = capture(crmCreateContact(window.get(), rpc(), aurora));
  ASSERT_TRUE(spin([&] { return overlay() != nullptr; }));
  inOverlay<QLineEdit>("crm-contact-name")->setText(QStringLiteral(" Ivan Petrov "));
  server.dispatcher().loseReplyNext("crm", "createContact");
  ASSERT_TRUE(click("crm-dialog-confirm"));
  ASSERT_TRUE(spin([&] { return contact->done; }));
  const auto sent = calls("createContact");
  // As with companies and deals, the lost reply leads to a second request with the same key and to
  // a single applied write.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].json().at("idempotencyKey"), sent[1].json().at("idempotencyKey"));
  EXPECT_EQ(crm().writesApplied(sent[0].json().at("idempotencyKey").get<std::string>()), 1);
  // Exactly two fields are sent, with the name trimmed. What the user left blank in the form is
  // not sent as null or as an empty string.
  EXPECT_EQ(proto::parseJson(sent[0].json().at("fieldsJson").get<std::string>()),
            proto::parseJson(R"({"companyId":)" + std::to_string(company) + R"(,"fullName":"Ivan Petrov"})"));
}

// ---- openers

TEST_F(CrmDetail, OpenDealPushesThePageWithoutAScopeAndFailsWithoutAClient) {
  // The depth is checked without waiting, so the opener must push its page before it first
  // suspends. Its task then stays open until the page is popped, as the wait after nav.pop()
  // shows.
  auto opened = capture(KivMessenger::openDeal(nav.stack(), dealId));
  ASSERT_EQ(nav.depth(), 2);
  auto* page = qobject_cast<CrmDealScreen*>(nav.topRoute()->page.data());
  ASSERT_TRUE(page);
  EXPECT_TRUE(nav.topRoute()->name.isEmpty());
  EXPECT_FALSE(UiContextHost::on(page));
  ASSERT_TRUE(spin([&] { return page->model().deal().has_value(); }));
  nav.pop();
  ASSERT_TRUE(spin([&] { return opened->done; }));

  // Without a client the page fails as it is built, with the client state error.
  KivMessenger::setRuntimeForTesting(nullptr);
  QTemporaryDir idleSupport;
  // This runtime is built but never started, so it has no client to give the page. The error has
  // to come out through the opener's task and not be left for the page to show.
  MessengerRuntime idle(serverRuntimeOptions(server.baseUrl(), idleSupport.path(), &sched));
  KivMessenger::setRuntimeForTesting(&idle);
  auto failing = capture(KivMessenger::openDeal(nav.stack(), dealId));
  ASSERT_TRUE(spin([&] { return failing->done; }));
  EXPECT_TRUE(failing->error);
  // The fixture's runtime is put back before the local one is destroyed at the end of the test;
  // otherwise KivMessenger would keep a pointer to a dead object.
  KivMessenger::setRuntimeForTesting(runtime.get());
}

}  // namespace
}  // namespace kiv::messenger::testing
