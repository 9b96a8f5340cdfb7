// The chat page's model on virtual time: routes, start-up and staging, visibility and the
// active-room claim, recovery, disposal, room data and presence, read marks, the scroll rules
// against a fake viewport, and the feed and header tables.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <deque>
#include <map>

#include <QCoreApplication>
#include <QDialog>
#include <QLabel>
#include <QTimer>

#include "async/backoff.h"
#include "async/completion.h"
#include "async/detach.h"
#include "async/errors.h"
#include "async/scheduler.h"
#include "chat/chat_feed.h"
#include "client/rpc_errors.h"
#include "chat/chat_header.h"
#include "chat/chat_route.h"
#include "chat/chat_screen_model.h"
#include "contacts/kiv_messenger_contact_cards.h"
#include "i18n/kiv_l10n.h"
#include "messages/messages_rpc.h"
#include "runtime/active_room.h"
#include "runtime/messenger_calls_feature.h"
#include "runtime/messenger_runtime.h"
#include "chat_test_support.h"
#include "ui/relative_time.h"
#include "ui/shared_components.h"
#include "widgets/navigator.h"
#include "widgets/pane_load_queue.h"

namespace kiv::messenger {
namespace {

using namespace chat_testing;
using namespace std::chrono_literals;
using Page = proto::MessengerMessageListPage;

// ---- routes

TEST(ChatRoutes, NamesAndOnlyTheTopmostRouteCounts) {
  EXPECT_EQ(chatRouteName(7), QStringLiteral("chat/7"));
  EXPECT_EQ(threadRouteName(7, QStringLiteral("$root")), QStringLiteral("thread/7/$root"));

  Navigator nav;
  int built = 0;
  // Counts the pages really built. A skipped push must not build one, as the total at the end
  // shows.
  auto build = [&built](std::int64_t, std::optional<QString>) {
    ++built;
    return new QLabel();
  };
  async::detach(openChatRoomWith(nav, 7, {}, build));
  async::detach(openChatRoomWith(nav, 7, {}, build));  // on top already
  EXPECT_EQ(nav.depth(), 1);
  EXPECT_TRUE(isChatRouteOnTop(nav, 7));
  EXPECT_FALSE(isChatRouteOnTop(nav, 70));  // decimal text, not a prefix
  // With skipIfOnTop off, a second page of the same room goes on top of the first, as for a jump
  // to a certain event.
  async::detach(openChatRoomWith(nav, 7, {.initialTargetEventId = QStringLiteral("$t"), .skipIfOnTop = false}, build));
  EXPECT_EQ(nav.depth(), 2);

  // A chat page deeper in the stack does not stop a push.
  async::detach(openThreadRoute(nav, 7, QStringLiteral("$a"), [] { return new QLabel(); }));
  async::detach(openThreadRoute(nav, 7, QStringLiteral("$a"), [] { return new QLabel(); }));
  // The two identical thread calls add one page between them, so a thread already on top is
  // skipped like a chat.
  EXPECT_EQ(nav.depth(), 3);
  EXPECT_FALSE(isChatRouteOnTop(nav, 7));
  async::detach(openChatRoomWith(nav, 7, {}, build));
  async::detach(openThreadRoute(nav, 7, QStringLiteral("$b"), [] { return new QLabel(); }));
  EXPECT_EQ(nav.depth(), 5);
  // Five opened pages, three of them chats: the first open, the one with a target event, and the
  // one pushed over thread $a. The repeated open at the start built nothing.
  EXPECT_EQ(built, 3);
  while (nav.pop()) {
  }
  // The openers finish once their pages are popped.
  for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
}

// ---- start-up, staging and disposal

TEST_F(ChatScreenTest, StartUpWithoutAClientFailsWithTheRuntimesText) {
  MessengerRuntime runtime(MessengerRuntimeOptions{.scheduler = &sched});
  ChatScreenModel model({.roomId = 7}, ChatScreenServices::fromRuntime(runtime));
  try {
    model.start();
    FAIL() << "started without a client";
  } catch (const async::StateError& e) {
    // Just the beginning of the text is compared, so the advice that follows it may change freely.
    EXPECT_TRUE(QString::fromUtf8(e.what()).startsWith(QStringLiteral("KivMessenger.init() не вызывался.")));
  }
}

TEST_F(ChatScreenTest, HiddenPanesLoadOneAfterAnotherAndAPromotedLoadRunsOnce) {
  // An empty completion for rooms 2 and 3 keeps their details unanswered until complete is called,
  // which holds room 2's load at the head of the queue while the test looks around.
  heldDetails[2] = {};
  heldDetails[3] = {};
  auto shown = make({.roomId = 1});
  auto second = make({.roomId = 2, .isActive = false});
  auto third = make({.roomId = 3, .isActive = false});
  auto fourth = make({.roomId = 4, .isActive = false});
  EXPECT_EQ(detailsCalls[1], 1);
  EXPECT_EQ(detailsCalls[2], 1);  // the queue's first runs
  EXPECT_EQ(detailsCalls[3], 0);  // waits for it
  // Loading in the background is not showing: a hidden pane fetches its details without claiming
  // the active room.
  EXPECT_FALSE(active.current() == 2);

  // Room 3 is still waiting behind room 2, which has not answered. Becoming active lets it load at
  // once instead of taking its turn.
  third->update({.roomId = 3, .isActive = true});  // promoted beside the running load
  settle();
  EXPECT_EQ(detailsCalls[3], 1);
  EXPECT_EQ(active.current(), 3);
  fourth->dispose();  // never loads

  // Room 2's answer lets the queue go on. Room 3 has loaded by promotion, so its turn must pass
  // without a second call, and room 4 was disposed while waiting.
  heldDetails[2].complete(details);
  heldDetails[3].complete(details);
  settle();
  EXPECT_EQ(detailsCalls[3], 1);
  EXPECT_EQ(detailsCalls[4], 0);
  EXPECT_EQ(PaneLoadQueue::pendingCount(), 0u);
  // The fourth pane is left out, having been disposed above.
  for (auto* m : {shown.get(), second.get(), third.get()}) m->dispose();
}

TEST_F(ChatScreenTest, DisposeReleasesOnlyItsOwnRoomAndDropsLateResults) {
  // The details are still under way when the page goes, so their answer arrives at a disposed
  // model.
  heldDetails[7] = {};
  auto model = make({.roomId = 7});
  EXPECT_EQ(active.current(), 7);
  int published = 0;
  QObject::connect(model.get(), &ChatScreenModel::roomDataChanged, [&] { ++published; });
  const int before = published;
  // From here on the claim belongs to room 9. A dispose that released without checking the owner
  // would leave the application with no active room.
  active.claim(9);  // another page took over
  // Fetched before dispose and asked afterwards; the model object itself lives to the end of the
  // test.
  auto* controller = model->controller();
  const auto told = presence.size();
  model->dispose();
  EXPECT_TRUE(controller->isDisposed());
  EXPECT_EQ(active.current(), 9);
  EXPECT_EQ(presence.size(), told) << "the server keeps the room the other page told it";
  // The late answer must neither emit roomDataChanged nor store the details.
  heldDetails[7].complete(details);
  settle();
  EXPECT_EQ(published, before);
  EXPECT_FALSE(model->roomDetails().has_value());
}

TEST_F(ChatScreenTest, ClosingThePageOfTheOpenRoomTellsTheServerNoRoomIsOpen) {
  auto model = make({.roomId = 7});
  ASSERT_EQ(active.current(), 7);
  model->dispose();
  // With no other claim in between, dispose releases the room and the server is told so by an
  // empty value, not by silence.
  EXPECT_EQ(active.current(), std::nullopt);
  EXPECT_EQ(presence.back(), std::nullopt);
}

// ---- visibility, the claim and presence

TEST_F(ChatScreenTest, VisibilityClaimsAndReleasesTheRoom) {
  Navigator nav;
  KivRouteObserver observer;
  nav.addObserver(&observer);
  // Set before make, so that the model is created with this observer among its own.
  observers = {&observer};
  std::unique_ptr<ChatScreenModel> model;
  nav.push([] { return new QLabel(); }, chatRouteName(7));
  model = make({.roomId = 7});
  // The model has to know which route is its page: being covered means that another route lies
  // above this one.
  model->setRoute(nav.topRoute());
  EXPECT_EQ(active.current(), 7);
  // Creation and setRoute together tell the server once, not twice.
  EXPECT_EQ(presence, (std::vector<std::optional<std::int64_t>>{7}));

  // An unfocused or hidden application changes nothing here.
  lifecycle.publish(AppLifecycleState::inactive);
  // Losing focus clears appResumed but sends nothing, so the server still takes room 7 to be open.
  EXPECT_FALSE(model->appResumed());
  EXPECT_EQ(presence.size(), 1u);

  // A page pushed over this one while the application is away tells nobody.
  nav.push([] { return new QLabel(); }, QStringLiteral("other"));
  EXPECT_TRUE(model->coveredByRoute());
  EXPECT_EQ(presence.size(), 1u);
  // Resuming by itself is not enough for a claim. The page must be uncovered too, and that happens
  // with the pop below.
  lifecycle.publish(AppLifecycleState::resumed);  // still covered: no claim
  EXPECT_EQ(presence.size(), 1u);

  nav.pop();  // uncovered, resumed: claimed again
  EXPECT_EQ(presence.back(), 7);
  // The same push as before, now with the application in front, does release the room and tells
  // the server.
  nav.push([] { return new QLabel(); }, QStringLiteral("other"));  // covered while resumed
  EXPECT_EQ(active.current(), std::nullopt);
  EXPECT_EQ(presence.back(), std::nullopt);
  nav.pop();
  EXPECT_EQ(active.current(), 7);
  // Disposed before the routes are popped, so that emptying the navigator no longer reaches the
  // model as a change of cover.
  model->dispose();
  while (nav.pop()) {
  }
}

// A dialog or sheet over a pane covers its page like a pushed page: nested overlays and a page
// pushed meanwhile keep it covered until the last of them goes.
TEST_F(ChatScreenTest, OverlaysCoverThePageUntilTheLastOneCloses) {
  // Paired with the release at the end of the test. In between, the observer is part of what
  // kivAllRouteObservers returns.
  KivRouteObserver* nested = createNestedKivRouteObserver();
  Navigator nav;
  nav.addObserver(nested);
  observers = kivAllRouteObservers();
  nav.push([] { return new QLabel(); }, chatRouteName(7));
  auto model = make({.roomId = 7});
  model->setRoute(nav.topRoute());
  ASSERT_EQ(active.current(), 7);

  // The cover lasts as long as the object: its construction covers the page and its destruction
  // lifts the cover again.
  auto outer = std::make_unique<KivOverlayCover>();
  EXPECT_TRUE(model->coveredByRoute());
  EXPECT_EQ(active.current(), std::nullopt);
  {
    // Opens and closes inside the outer overlay. A plain flag in place of a count would be cleared
    // by this one.
    KivOverlayCover inner;
  }
  EXPECT_TRUE(model->coveredByRoute());  // the outer one is still open
  nav.push([] { return new QLabel(); }, QStringLiteral("other"));
  nav.pop();
  EXPECT_TRUE(model->coveredByRoute());  // popping a page does not lift an open overlay
  outer.reset();
  EXPECT_FALSE(model->coveredByRoute());
  EXPECT_EQ(active.current(), 7);

  // The shared sheet helper: covered while it runs, uncovered once it is dismissed.
  std::optional<bool> coveredWhileOpen;
  auto* content = new QLabel(QStringLiteral("sheet"));
  // showKivModalSheet does not return until the sheet is closed, so the look inside and the
  // dismissal are queued beforehand. The zero timer fires in the sheet's own event loop, when
  // content already sits in the dialog.
  QTimer::singleShot(0, content, [&, content] {
    coveredWhileOpen = model->coveredByRoute();
    if (auto* dialog = qobject_cast<QDialog*>(content->window())) dialog->reject();
  });
  showKivModalSheet(nullptr, content);
  EXPECT_EQ(coveredWhileOpen, true);
  EXPECT_FALSE(model->coveredByRoute());
  EXPECT_EQ(active.current(), 7);

  // A navigator that lets go of the observer leaves nothing for an overlay to cover.
  nav.removeObserver(nested);
  // Once removed, the observer must forget its route as well, or a later overlay would reach a
  // page that it no longer watches.
  EXPECT_EQ(nested->topRoute(), nullptr);
  // The model goes first, while the observer it was given still exists.
  model->dispose();
  releaseNestedKivRouteObserver(nested);
  while (nav.pop()) {
  }
}

TEST_F(ChatScreenTest, APaneThatBecomesActiveClaimsUnlessCovered) {
  auto pane = make({.roomId = 5, .isActive = false});
  EXPECT_EQ(active.current(), std::nullopt);
  EXPECT_TRUE(presence.empty());
  pane->update({.roomId = 5, .isActive = true});
  EXPECT_EQ(active.current(), 5);
  // Hiding a pane does not release the room by itself. Here the claim ends with dispose.
  pane->update({.roomId = 5, .isActive = false});  // hiding changes nothing
  EXPECT_EQ(active.current(), 5);
  pane->dispose();
  EXPECT_EQ(active.current(), std::nullopt);
}

// ---- read marks

TEST_F(ChatScreenTest, ReadMarksGateFirstAtOnceThenARestartableWait) {
  rpc->defaultPage.messages = {msg("e1", kNow - 5000)};
  auto model = make({.roomId = 7});
  // The mark for e1 is there without any advance of the clock: the first one does not wait.
  EXPECT_EQ(rpc->marks, (std::vector<std::string>{"e1"}));  // the first one at once

  // The wait is measured from the newest arrival. After the second 300 ms, e2 is 600 ms old but e3
  // just 300, so nothing has been sent. Another 200 ms make it 500 since e3, and e3 is marked.
  arrive("e2");
  sched.advance(300ms);
  arrive("e3");  // restarts the wait
  sched.advance(300ms);
  EXPECT_EQ(rpc->marks.size(), 1u);
  sched.advance(200ms);
  settle();
  EXPECT_EQ(rpc->marks.back(), "e3");

  // Scrolled away from the bottom: nothing is marked.
  viewport.at = 300;
  model->onScroll({.kind = ChatScreenModel::ScrollKind::update});
  arrive("e4");
  // A full second is longer than the wait, so the missing mark is due to the scroll position and
  // not to a timer still running.
  sched.advance(1s);
  settle();
  EXPECT_EQ(rpc->marks.back(), "e3");
  viewport.at = 0;
  // Reaching the bottom marks e4 without the test advancing the clock.
  model->onScroll({.kind = ChatScreenModel::ScrollKind::update});  // back at the bottom
  settle();
  EXPECT_EQ(rpc->marks.back(), "e4");

  // Returning to the foreground re-sends the same event.
  const auto sent = rpc->marks.size();
  lifecycle.publish(AppLifecycleState::inactive);
  arrive("e5");
  sched.advance(1s);
  settle();
  EXPECT_EQ(rpc->marks.size(), sent);
  lifecycle.publish(AppLifecycleState::resumed);
  settle();
  EXPECT_EQ(rpc->marks.back(), "e5");
  lifecycle.publish(AppLifecycleState::inactive);
  lifecycle.publish(AppLifecycleState::resumed);
  settle();
  EXPECT_EQ(rpc->marks.size(), sent + 2);
  EXPECT_EQ(rpc->marks.back(), "e5");
  model->dispose();
}

TEST_F(ChatScreenTest, RecoveryOnlyAfterAKnownUnhealthyState) {
  auto model = make({.roomId = 7});
  const int fresh = rpc->freshPageCalls;
  // The first healthy state follows no known trouble, so the data just loaded is not fetched
  // again.
  connection.publish(MessengerConnectionState::healthy);
  settle();
  EXPECT_EQ(rpc->freshPageCalls, fresh);
  connection.publish(MessengerConnectionState::reconnecting);
  connection.publish(MessengerConnectionState::healthy);
  settle();
  // One fresh page for one reconnect; more would mean that the reconnecting state started a load
  // too.
  EXPECT_EQ(rpc->freshPageCalls, fresh + 1);
  model->dispose();
}

// ---- scrolling

TEST_F(ChatScreenTest, JumpButtonHysteresisAndBadge) {
  rpc->defaultPage.messages = {msg("e1", kNow - 5000)};
  auto model = make({.roomId = 7});
  // Works in viewport heights, the unit of the button's limits, and scrolls through the model as
  // the view would.
  auto scrollTo = [&](double viewports) {
    viewport.at = viewports * viewport.extent;
    model->onScroll({.kind = ChatScreenModel::ScrollKind::update});
    return model->showJumpButton();
  };
  // Two limits keep the button from flickering. It appears somewhere between 1.4 and 1.6 viewports
  // and goes between 0.4 and 0.6, so in the range between the two its last state holds: shown at
  // 0.6 on the way down, still hidden at 1.4 on the way up.
  EXPECT_TRUE(scrollTo(1.6));
  EXPECT_TRUE(scrollTo(0.6));
  EXPECT_FALSE(scrollTo(0.4));
  EXPECT_FALSE(scrollTo(1.4));
  EXPECT_EQ(model->jumpAnchorEventId(), QStringLiteral("e1"));

  arrive("p1");
  arrive("mine", kMe);
  arrive("p2");
  // Three messages came after the anchor e1 and one is the user's own, which leaves 2.
  EXPECT_EQ(model->jumpBadge(), 2);  // own messages do not count
  viewport.at = 0;
  // Reaching the bottom empties the badge, as everything counted has now come into view.
  model->onScroll({.kind = ChatScreenModel::ScrollKind::end});
  EXPECT_EQ(model->jumpBadge(), 0);
  model->dispose();
}

TEST_F(ChatScreenTest, OldestEndLoadsMoreAndADragCountsAsTheUsersScroll) {
  Page first;
  first.messages = {msg("e2", kNow - 2000), msg("e1", kNow - 3000)};
  // The token marks the page as having older history. Without it, the scroll below would have
  // nothing to ask for.
  first.nextToken = "older";
  rpc->pages.push_back(first);
  auto model = make({.roomId = 7});
  const int calls = rpc->pageCalls;
  // Stops 150 short of the oldest end: loading starts ahead of it, not when it is reached.
  viewport.at = viewport.max - 150;
  model->onScroll({.kind = ChatScreenModel::ScrollKind::update});
  settle();
  EXPECT_EQ(rpc->pageCalls, calls + 1);
  // Moving the offset, as the program itself may do, does not count as the user's scroll. The flag
  // needs a start event that comes from a drag.
  EXPECT_FALSE(model->userScrolled());
  model->onScroll({.kind = ChatScreenModel::ScrollKind::start, .drag = true});
  EXPECT_TRUE(model->userScrolled());
  model->dispose();
}

TEST_F(ChatScreenTest, StickyDateFromLaidOutSeparatorsAndHiddenAfterScrolling) {
  rpc->defaultPage.messages = {msg("e1", kNow - 5000)};
  auto model = make({.roomId = 7});
  const QDateTime today = localDayKey(kNow), before = localDayKey(kNow - 86'400'000);
  // The model learns which days have a separator through these calls; the viewport reports just
  // those laid out now.
  model->noteSeparatorDay(today);
  model->noteSeparatorDay(before);
  // Nothing laid out: the newest message's day.
  model->onScroll({.kind = ChatScreenModel::ScrollKind::update});
  EXPECT_EQ(model->stickyDate(), today);
  EXPECT_TRUE(model->stickyVisible());
  // Positions are measured from the top edge, down being positive. The older day's separator has
  // gone past the top at -40 and today's is still 300 below, so the message at the top belongs to
  // the older day.
  viewport.separators = {{today, 300}, {before, -40}};
  model->onScroll({.kind = ChatScreenModel::ScrollKind::update});
  EXPECT_EQ(model->stickyDate(), before);
  EXPECT_TRUE(model->stickyShown());
  // A separator scrolled under the label's place: the label gives way until it has moved on.
  viewport.separators = {{today, 10}, {before, -400}};
  model->onScroll({.kind = ChatScreenModel::ScrollKind::update});
  EXPECT_TRUE(model->stickyCovered());
  EXPECT_FALSE(model->stickyShown());
  // At 60 the separator is clear of the label's place, so the label returns. Its date was kept
  // while it was covered.
  viewport.separators = {{today, 60}, {before, -350}};
  model->onScroll({.kind = ChatScreenModel::ScrollKind::update});
  EXPECT_TRUE(model->stickyShown());
  // The label stays 1.5 s after the last scroll: still visible at 1400 ms, gone with the next 100.
  sched.advance(1400ms);
  EXPECT_TRUE(model->stickyVisible());
  sched.advance(100ms);
  EXPECT_FALSE(model->stickyVisible());
  model->dispose();
}

// The label names the day of the topmost visible message. Just after a send the feed's top shows
// yesterday's messages under a laid-out "today" separator; it must not name the separator's day,
// nor repeat the day of a separator shown just below it.
TEST_F(ChatScreenTest, StickyDateNamesTheTopMessagesOwnDayWhenItsSeparatorIsOffScreen) {
  constexpr std::int64_t kDay = 86'400'000;
  // Newest first, with a gap between the message of two days ago and that of five days ago for the
  // case that skips empty days.
  rpc->defaultPage.messages = {msg("t", kNow - 5000), msg("y", kNow - kDay), msg("y2", kNow - 2 * kDay),
                               msg("old", kNow - 5 * kDay)};
  auto model = make({.roomId = 7});
  const QDateTime today = localDayKey(kNow), yesterday = localDayKey(kNow - kDay),
                  twoDays = localDayKey(kNow - 2 * kDay), fiveDays = localDayKey(kNow - 5 * kDay);
  // All four days are made known up front, because the answer is often a day whose separator is
  // not laid out.
  for (const auto& d : {today, yesterday, twoDays, fiveDays}) model->noteSeparatorDay(d);
  struct Case {
    std::map<QDateTime, double> separators;
    QDateTime expected;
  };
  // With separators at 420 and 120, the upper one is yesterday's and begins below the top edge.
  // What lies above it is therefore older, and the next older known day is the one two days back.
  // For twoDays at 40 the same step leads to fiveDays, since the days in between have no
  // separator.
  const std::vector<Case> cases = {
      {{{today, 300}}, yesterday},                   // only today's separator, low in the feed
      {{{today, 420}, {yesterday, 120}}, twoDays},   // the stacked "Yesterday" over a 2-day-old message
      {{{twoDays, 40}}, fiveDays},                   // days without messages are skipped
      {{{yesterday, 200}, {twoDays, -30}}, twoDays}, // a separator at the top names its own day
      {{{fiveDays, 80}}, fiveDays},                  // nothing older loaded: the feed starts with that day
  };
  // One model serves all cases; each scroll works the date out anew from the separators given.
  for (const auto& c : cases) {
    viewport.separators = c.separators;
    model->onScroll({.kind = ChatScreenModel::ScrollKind::update});
    // The map is ordered by day, so a failure prints the position of the oldest separator of the
    // case, enough to recognise it in the table.
    EXPECT_EQ(model->stickyDate(), c.expected) << c.separators.begin()->second;
  }
  model->dispose();
}

TEST_F(ChatScreenTest, ScrollToMessageLoadsOlderPagesAndGivesUpWithANotice) {
  // As the default page it answers each request alike, with the target missing and a token for
  // more, so nothing but the limit on attempts can end the search.
  Page endless;
  endless.messages = {msg("old", kNow - 90'000'000)};
  endless.nextToken = "more";
  rpc->defaultPage = endless;
  auto model = make({.roomId = 7});
  QStringList notices;
  QObject::connect(model.get(), &ChatScreenModel::notice, [&](const QString& t, int) { notices << t; });
  const int calls = rpc->pageCalls;
  async::detach(model->scrollToMessage(QStringLiteral("$absent")));
  settle();
  // Counted from after the start-up load, so these are the older pages alone.
  EXPECT_EQ(rpc->pageCalls - calls, 16);
  EXPECT_EQ(notices, QStringList{QStringLiteral("Could not go to the message.")});

  // A loaded message is revealed a little above the bottom edge.
  viewport.rows[QStringLiteral("old")] = 800;
  async::detach(model->scrollToMessage(QStringLiteral("old")));
  settle();
  ASSERT_FALSE(viewport.animations.empty());
  // The row at 800 is aimed at 0.3 of a viewport less than its own offset. With a viewport 500
  // high that would be 650, which puts the message 150 above the bottom edge.
  EXPECT_DOUBLE_EQ(viewport.animations.back(), 800 - 0.3 * viewport.extent);
  EXPECT_EQ(notices.size(), 1);
  model->dispose();
}

TEST_F(ChatScreenTest, ScrollToMessageWithoutOlderHistoryIsTooFar) {
  // The page has no token, so the search ends at once, with a different text from the one for
  // running out of attempts.
  rpc->defaultPage.messages = {msg("e1", kNow - 5000)};
  auto model = make({.roomId = 7});
  QStringList notices;
  QObject::connect(model.get(), &ChatScreenModel::notice, [&](const QString& t, int) { notices << t; });
  async::detach(model->scrollToMessage(QStringLiteral("$absent")));
  settle();
  EXPECT_EQ(notices, QStringList{QStringLiteral("The message is too far back in the history — could not go to it.")});
  model->dispose();
}

// The pinned banner, a search result and a forward's source scroll through this: older pages
// load until the message is there (16 at most), a page already loading is waited for, and the
// end of the history or a failed reveal ends with a notice.
TEST_F(ChatScreenTest, ScrollToMessageTable) {
  struct Case {
    const char* name;
    int foundOnPage;  // 0: in the first page; -1: never
    // How many pages follow the first. Each page but the last carries a token, so with 3 the
    // search makes three loads and then finds the history ended.
    int olderPages;
    // False leaves the target without a row in the viewport: it is loaded but cannot be revealed.
    bool laidOut;
    bool pageAlreadyLoading;
    // Loads needed to reach the target or give up, including one that was already running before
    // the search began.
    int loads;
    const char* notice;
  };
  const QString failed = QStringLiteral("Could not go to the message.");
  const QString tooFar = QStringLiteral("The message is too far back in the history — could not go to it.");
  const std::vector<Case> cases = {
      {"loaded", 0, 5, true, false, 0, nullptr},
      {"two pages back", 2, 5, true, false, 2, nullptr},
      {"not revealed", 0, 5, false, false, 0, "failed"},
      {"history ends", -1, 3, true, false, 3, "far"},
      {"sixteen attempts", -1, 100, true, false, 16, "failed"},
      {"a page is loading already", 1, 5, true, true, 1, nullptr},
  };
  for (const auto& c : cases) {
    // A new server and viewport for each case, replaced before make so that the model starts out
    // with them; pages or animations left over would blur the counts.
    rpc = std::make_shared<FakeRpc>();
    viewport = FakeViewport{};
    // Runs back a second with each message made, so later pages are older than earlier ones.
    std::int64_t t = kNow - 1000;
    auto pageOf = [&](int n) {
      Page p;
      p.messages = {msg("p" + std::to_string(n), t -= 1000)};
      if (n == c.foundOnPage) p.messages.push_back(msg("target", t -= 1000));
      if (n < c.olderPages) p.nextToken = "after" + std::to_string(n);
      return p;
    };
    // Forty older pages are plenty for a search that stops after 16, so the case of 100 need not
    // build them all.
    for (int n = 0; n <= std::min(c.olderPages, 40); ++n) rpc->pages.push_back(pageOf(n));
    if (c.laidOut) viewport.rows[QStringLiteral("target")] = 900;
    auto model = make({.roomId = 7});
    QStringList notices;
    QObject::connect(model.get(), &ChatScreenModel::notice, [&](const QString& text, int) { notices << text; });
    // Set in the one case with a load under way. The fake server gets a copy, and completing this
    // one answers the request held there.
    std::optional<Completion<Page>> running;
    if (c.pageAlreadyLoading) {
      running = Completion<Page>();
      rpc->heldOlder.push_back(*running);
      // Start-up has taken page 0, so the front of the queue is page 1. It is removed because the
      // held request delivers that page, built again by pageOf(1).
      rpc->pages.pop_front();  // the held one answers in its place
      async::detach(ignore(model->controller()->loadMore()));
      settle();
    }
    // Taken after the running load was started, which is why that case expects no further call
    // even though its table entry says 1.
    const int before = rpc->pageCalls;
    async::detach(model->scrollToMessage(QStringLiteral("target")));
    settle();
    if (running) {
      // Completed after scrollToMessage has begun, so the search must wait for the running load
      // and then find the target in it.
      running->complete(pageOf(1));
      settle();
    }
    EXPECT_EQ(rpc->pageCalls - before, c.pageAlreadyLoading ? 0 : c.loads) << c.name;
    const QStringList expected =
        c.notice ? QStringList{std::string(c.notice) == "far" ? tooFar : failed} : QStringList{};
    EXPECT_EQ(notices, expected) << c.name;
    // No notice by itself could also mean that nothing happened, so a success must have moved the
    // viewport as well.
    if (!c.notice) {
      EXPECT_FALSE(viewport.animations.empty()) << c.name;
    }
    model->dispose();
  }
}

TEST_F(ChatScreenTest, EstimatedJumpUsesALaidOutNeighbour) {
  // m0 is the newest and m19 the oldest, one second apart, so the number is also the place in the
  // feed.
  for (int i = 0; i < 20; ++i) rpc->defaultPage.messages.push_back(msg("m" + std::to_string(i), kNow - 1000 * (i + 1)));
  auto model = make({.roomId = 7});
  viewport.max = 2000;
  viewport.extent = 500;
  // 21 rows (20 messages and one separator): a row is about 2500 / 21 high.
  viewport.rows[QStringLiteral("m3")] = 300;
  // The content is 2000 + 500 = 2500 high, about 119 for each of 21 rows. m5 lies two rows beyond
  // m3, so from 300 the jump goes to about 538.
  EXPECT_TRUE(model->jumpTowardsMessage(QStringLiteral("m5")));
  EXPECT_NEAR(viewport.at, 300 + 2 * 2500.0 / 21, 0.01);
  viewport.rows.clear();
  EXPECT_TRUE(model->jumpTowardsMessage(QStringLiteral("m15")));  // no neighbour: row times height
  EXPECT_NEAR(viewport.at, 15 * 2500.0 / 21, 0.01);
  // The estimate is where the viewport already stands, about 1786. False tells the caller that a
  // further jump would gain nothing.
  EXPECT_FALSE(model->jumpTowardsMessage(QStringLiteral("m15")));  // already there
  // Nineteen rows come to about 2262, past the largest offset, so the jump stops at 2000.
  EXPECT_TRUE(model->jumpTowardsMessage(QStringLiteral("m19")));   // clamped to the oldest end
  EXPECT_DOUBLE_EQ(viewport.at, 2000);
  model->dispose();
}

// ---- room data and presence

TEST_F(ChatScreenTest, RoomDataPresenceEventsAndPeerActivity) {
  proto::PresenceInfo info;
  info.online = true;
  info.lastActiveAt = proto::Timestamp::fromMillisUtc(kNow - 60'000);
  // The answers for presence, bots and calls are set before make, since the model asks for them
  // while starting.
  presenceAnswer = {info};
  proto::RoomBotCommands commands;
  commands.botName = "helper";
  bots = {commands};
  calls = std::make_shared<FakeCalls>();
  auto model = make({.roomId = 7});
  EXPECT_EQ(model->peerId(), kPeer);
  // The peer is subscribed to once, and the first answer already supplies the online flag and the
  // time checked next.
  EXPECT_EQ(presenceSubscriptions, (std::vector<std::vector<std::int64_t>>{{kPeer}}));
  EXPECT_TRUE(model->peerOnline());
  EXPECT_EQ(model->peerLastActiveMillis(), kNow - 60'000);
  EXPECT_EQ(cardRequests, (std::vector<std::int64_t>{kPeer}));
  EXPECT_TRUE(model->introCard().has_value());
  EXPECT_EQ(model->botCommands().size(), 1u);
  EXPECT_EQ(model->taskStats()->active, 3);
  EXPECT_EQ(model->peerDisplayName(), QStringLiteral("Peer"));

  // Both values are optional because an event may lack either, and the two gaps are treated
  // differently below.
  auto presenceEvent = [&](std::int64_t user, std::optional<bool> online, std::optional<std::int64_t> at) {
    proto::MessengerEvent e;
    e.eventType = proto::MessengerEventType::presenceUpdated;
    e.presenceUserId = user;
    e.presenceOnline = online;
    if (at) e.presenceLastActiveAt = proto::Timestamp::fromMillisUtc(*at);
    bus.publish(e);
  };
  // Events for all users pass over the same bus, so the model has to compare the user id.
  presenceEvent(3, false, kNow);  // someone else
  EXPECT_TRUE(model->peerOnline());
  presenceEvent(kPeer, std::nullopt, std::nullopt);  // no flag: offline; no time: kept
  EXPECT_FALSE(model->peerOnline());
  EXPECT_EQ(model->peerLastActiveMillis(), kNow - 60'000);

  // A message from the peer is a sign of activity, but it may just move the time forward. This one
  // is two minutes old, against a known time of one minute ago, and changes nothing.
  bus.publish(created(msg("older", kNow - 120'000)));
  settle();
  EXPECT_EQ(model->peerLastActiveMillis(), kNow - 60'000);
  bus.publish(created(msg("newer", kNow + 5'000)));
  settle();
  EXPECT_EQ(model->peerLastActiveMillis(), kNow + 5'000);

  sched.advance(120s);  // the subscription is renewed
  settle();
  EXPECT_EQ(presenceSubscriptions.size(), 2u);
  model->dispose();
  // Twice the renewal period after dispose, so a timer left running would show as a third
  // subscription.
  sched.advance(240s);
  EXPECT_EQ(presenceSubscriptions.size(), 2u);
}

TEST_F(ChatScreenTest, FailedTaskCountsAreReportedWithTheirTag) {
  failTasks = true;
  auto model = make({.roomId = 7});
  // Stops before the index below when nothing was reported.
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0], (ErrorTags{{"chat.action", "roomTaskStats"}}));
  // The failure stays with the task counts, which remain empty; the page itself has started.
  EXPECT_FALSE(model->taskStats().has_value());
  model->dispose();
}

// ---- room data lost to an unreachable server

std::exception_ptr timedOut() {
  // Handed over as an exception_ptr so that the fake calls can fail with it later. In these tests
  // a timeout stands for a server that cannot be reached.
  return std::make_exception_ptr(async::TimeoutException(6s, "roomDetails"));
}

TEST_F(ChatScreenTest, RoomDetailsLostToAnUnreachableServerComeOnAGrowingBackOff) {
  // One entry is used up per call, so the first two fetches fail and the third gets an answer. The
  // two kinds of error show that a timeout and a closed connection both lead to another try.
  failures["details"] = {timedOut(), std::make_exception_ptr(rpc::RpcClientException("closed", -1))};
  auto model = make({.roomId = 7});
  int published = 0;
  QObject::connect(model.get(), &ChatScreenModel::roomDataChanged, [&] { ++published; });
  EXPECT_EQ(detailsCalls[7], 1);
  // One millisecond short of the delay, so a try that came early would be noticed.
  sched.advance(999ms);
  settle();
  EXPECT_EQ(detailsCalls[7], 1);
  sched.advance(1ms);  // 1 s after the first failure
  settle();
  EXPECT_EQ(detailsCalls[7], 2);
  EXPECT_FALSE(model->roomDetails().has_value());
  // The second delay is counted from the second failure and is twice the first. The clock is
  // stopped a millisecond early again.
  sched.advance(1999ms);
  settle();
  EXPECT_EQ(detailsCalls[7], 2);
  sched.advance(1ms);  // 2 s after the second
  settle();
  EXPECT_EQ(detailsCalls[7], 3);
  ASSERT_TRUE(model->roomDetails().has_value());
  EXPECT_GT(published, 0);
  EXPECT_EQ(model->peerId(), kPeer);
  // Far longer than the next delay would be, so a timer that outlived the success would have
  // fired.
  sched.advance(120s);
  settle();
  EXPECT_EQ(detailsCalls[7], 3) << "no tries after the answer";
  model->dispose();

  // The delay doubles from 1 s: the fifth is 16 s, and the sixth would be 32 but is held at 30.
  // The fortieth checks that so many doublings do not overflow.
  EXPECT_EQ(async::Backoff::delayAfter(5, 1s, 30s), 16s);
  EXPECT_EQ(async::Backoff::delayAfter(6, 1s, 30s), 30s);
  EXPECT_EQ(async::Backoff::delayAfter(40, 1s, 30s), 30s);
}

TEST_F(ChatScreenTest, RoomDetailsAreFetchedAtOnceWhenTheConnectionComesBack) {
  failures["details"] = {timedOut()};
  auto model = make({.roomId = 7});
  connection.publish(MessengerConnectionState::reconnecting);
  connection.publish(MessengerConnectionState::healthy);
  settle();
  // The clock has not been advanced, so the second call comes from the reconnect and not from the
  // back-off.
  EXPECT_EQ(detailsCalls[7], 2);
  EXPECT_TRUE(model->roomDetails().has_value());
  // The back-off's first delay of 1 s passes many times over here, so a pending try that was not
  // cancelled would show up as a third call.
  sched.advance(60s);
  settle();
  EXPECT_EQ(detailsCalls[7], 2) << "the back-off's try was the one just made";
  model->dispose();
}

TEST_F(ChatScreenTest, RoomDetailsAreNotFetchedAgainForADisposedPageOrAFinalFailure) {
  // Two ways for the tries to end: the page is gone, or the server has given a definite answer
  // that repeating would not change.
  const std::vector<std::pair<const char*, std::exception_ptr>> cases{
      {"disposed page", timedOut()},
      {"not found", std::make_exception_ptr(rpc::RpcNotFoundException())},
      {"forbidden", std::make_exception_ptr(rpc::RpcForbiddenException())},
  };
  for (const auto& [name, error] : cases) {
    SCOPED_TRACE(name);
    // Each case opens room 7 again, so the count starts anew.
    detailsCalls.clear();
    // Just one failure is queued. A second fetch would therefore succeed, and both the count and
    // the presence of details would give it away.
    failures["details"] = {error};
    auto model = make({.roomId = 7});
    // Disposed between the failure and its next try, with the back-off timer already set.
    if (std::string(name) == "disposed page") model->dispose();
    sched.advance(120s);
    settle();
    EXPECT_EQ(detailsCalls[7], 1);
    EXPECT_FALSE(model->roomDetails().has_value());
    // For the disposed page this is the second dispose, so calling it twice has to be harmless.
    model->dispose();
  }
}

TEST_F(ChatScreenTest, PresenceCardBotsAndTaskCountsLostToAnUnreachableServerComeLater) {
  proto::PresenceInfo info;
  info.online = true;
  presenceAnswer = {info};
  proto::RoomBotCommands commands;
  commands.botName = "helper";
  bots = {commands};
  // Each of the four calls fails once. The room details do arrive, so these retries run without
  // the one for the details.
  for (const char* call : {"presence", "card", "bots", "tasks"}) failures[call] = {timedOut()};
  auto model = make({.roomId = 7});
  EXPECT_FALSE(model->peerOnline());
  EXPECT_FALSE(model->introCard().has_value());
  EXPECT_TRUE(model->botCommands().empty());
  EXPECT_FALSE(model->taskStats().has_value());
  // One second is the first delay, and it brings all four back together.
  sched.advance(1s);
  settle();
  EXPECT_TRUE(model->peerOnline());
  EXPECT_TRUE(model->introCard().has_value());
  EXPECT_EQ(model->botCommands().size(), 1u);
  ASSERT_TRUE(model->taskStats().has_value());
  EXPECT_EQ(model->taskStats()->active, 3);
  EXPECT_EQ(cardRequests.size(), 2u) << "the presence try leaves the card to its own";
  EXPECT_TRUE(reported.empty()) << "an unreachable server is no reportable fault";
  model->dispose();
}

TEST_F(ChatScreenTest, ADirectRoomWithoutPeerSubscribesToNobody) {
  // The user is the sole participant, so there is nobody to take as the peer.
  details.participants = {participant(kMe, "Me")};
  auto model = make({.roomId = 7});
  EXPECT_FALSE(model->peerId().has_value());
  // No call at all, not even one with an empty list of users.
  EXPECT_TRUE(presenceSubscriptions.empty());
  model->dispose();
}

TEST_F(ChatScreenTest, ConferenceBannerAndCallButtonsFollowTheCallsFeature) {
  calls = std::make_shared<FakeCalls>();
  details.roomType = proto::RoomType::group;
  auto model = make({.roomId = 7});
  EXPECT_EQ(model->conferenceBannerCount(), std::nullopt);
  // The fake changes without a signal and the count is right at the next question, so the model
  // reads it from the calls feature each time and keeps no copy.
  calls->members = 3;
  EXPECT_EQ(model->conferenceBannerCount(), 3);
  calls->inConference = true;  // joined or joining: the banner goes
  EXPECT_EQ(model->conferenceBannerCount(), std::nullopt);
  calls->inConference = false;
  EXPECT_EQ(model->conferenceBannerCount(), 3);

  int busy = 0;
  QObject::connect(model.get(), &ChatScreenModel::callBusy, [&] { ++busy; });
  async::detach(model->startConferenceCall());
  settle();
  EXPECT_EQ(calls->joined, (std::vector<std::int64_t>{7}));
  // While another call is on, the second attempt emits callBusy and does not join, so the list of
  // joined rooms stays at one.
  calls->busy = true;
  async::detach(model->startConferenceCall());
  settle();
  EXPECT_EQ(busy, 1);
  EXPECT_EQ(calls->joined.size(), 1u);
  model->dispose();
}

TEST_F(ChatScreenTest, BackGuardClearsSelectionThenGoesToThePreviousPane) {
  int backs = 0;
  auto model = make({.roomId = 7, .onBack = [&] { ++backs; }, .backReturnsToPreviousPane = true});
  model->setSelectedIds({QStringLiteral("e1")});
  // False means that the model has used the back press up and the page stays. A selection takes
  // the first press, and onBack is not called yet.
  EXPECT_FALSE(model->handleBack());
  EXPECT_TRUE(model->selectedIds().isEmpty());
  EXPECT_EQ(backs, 0);
  // With nothing selected, the press goes to onBack. The answer is still false, because the pane
  // is switched and no page is to be popped.
  EXPECT_FALSE(model->handleBack());
  EXPECT_EQ(backs, 1);
  model->dispose();

  auto pushed = make({.roomId = 8});
  pushed->setSelectedIds({QStringLiteral("e1")});
  EXPECT_FALSE(pushed->handleBack());
  // A page without backReturnsToPreviousPane returns true here, which leaves the pop to the
  // caller.
  EXPECT_TRUE(pushed->handleBack());
  pushed->dispose();
}

// ---- tables

TEST(ChatFeedRows, DaySeparatorsUnderTwoTimeZones) {
  // The zone belongs to the whole process, so the old value is kept and put back at the end for
  // the tests that follow.
  const QByteArray saved = qgetenv("TZ");
  for (const char* zone : {"Europe/Moscow", "America/New_York"}) {
    qputenv("TZ", zone);
    // The C library reads TZ again on this call; setting the variable alone need not change the
    // local time.
    tzset();
    // Wall-clock times in the current zone, so each pass gets different instants for the same days
    // and hours.
    auto at = [](int day, int h, int m) {
      return QDateTime(QDate(2025, 3, day), QTime(h, m), Qt::LocalTime).toMSecsSinceEpoch();
    };
    auto messages = [](std::vector<std::int64_t> times) {
      QList<ChatMessage> list;
      int n = 0;
      for (auto t : times) list.append(ChatMessage::fromServer(msg("m" + std::to_string(n++), t)));
      return list;
    };
    // Newest first: 00:01 of the 11th, 23:59 of the 10th, 00:01 of the 10th.
    auto rows = buildFeedRows(messages({at(11, 0, 1), at(10, 23, 59), at(10, 0, 1)}));
    // A separator comes after the oldest message of its day in this newest-first list, which puts
    // it above that day when the feed is drawn upwards. The two minutes between 23:59 and 00:01
    // split two days, while the almost 24 hours between the messages of the 10th do not.
    const std::vector<ChatFeedRow> expected = {
        MessageFeedRow{0}, DateSeparatorFeedRow{localDayKey(at(11, 0, 1))}, MessageFeedRow{1},
        MessageFeedRow{2}, DateSeparatorFeedRow{localDayKey(at(10, 0, 1))}};
    EXPECT_EQ(rows, expected) << zone;
    EXPECT_EQ(buildFeedRows(messages({at(10, 12, 0)})).size(), 2u);
    EXPECT_TRUE(buildFeedRows({}).empty());
  }
  // An unset variable and an empty one both read as empty here, and both are restored as unset.
  if (saved.isEmpty()) qunsetenv("TZ");
  else qputenv("TZ", saved);
  tzset();
}

ChatMessage bubble(const char* txn, std::int64_t at, std::optional<QString> album, bool picture,
                   const QString& body = {}) {
  // A bubble that has not been confirmed by the server: it is known by its transaction id, which
  // is why the tiles below are compared by that.
  ChatMessage::OptimisticArgs a;
  a.body = body;
  a.clientTxnId = QString::fromUtf8(txn);
  a.senderMatrixUserId = kMeMatrix;
  a.senderMessengerUserId = kMe;
  a.albumId = std::move(album);
  // Local image bytes are what make the bubble a picture; without them it can serve as the album's
  // caption.
  if (picture) a.localImageBytes = QByteArray("png");
  a.serverTimestamp = proto::Timestamp::fromMillisUtc(at);
  async::VirtualScheduler clock(kNow);
  return ChatMessage::optimistic(a, clock);
}

TEST(ChatFeedRows, AlbumsLeadWithTheNewestMember) {
  const QString album = QStringLiteral("a1");
  // Newest first: the caption was sent last.
  QList<ChatMessage> list = {bubble("cap", 40, album, false, QStringLiteral("caption")), bubble("p3", 30, album, true),
                             bubble("p2", 20, album, true), bubble("p1", 10, album, true),
                             bubble("lone", 5, QStringLiteral("a2"), true)};
  const auto albums = groupAlbums(list);
  // Album a2 has one loaded member and forms no group, so a1 is alone.
  ASSERT_EQ(albums.membersByLeader.size(), 1);
  // The key is the index of the newest member, here the caption at 0. The other members are hidden
  // as rows of their own and drawn within the leader.
  EXPECT_EQ(albums.membersByLeader.value(0), (QList<int>{0, 1, 2, 3}));
  EXPECT_EQ(albums.hidden, (QSet<int>{1, 2, 3}));  // a single loaded member stays ordinary
  QList<ChatMessage> members;
  for (int i : albums.membersByLeader.value(0)) members.append(list[i]);
  QStringList tiles;
  for (const auto& m : albumTileMembers(members)) tiles << *m.clientTxnId();
  // Tiles run from the oldest to the newest, against the order of the list, and the caption bubble
  // is not one of them.
  EXPECT_EQ(tiles, (QStringList{QStringLiteral("p1"), QStringLiteral("p2"), QStringLiteral("p3")}));
  EXPECT_EQ(albumCaption(members), QStringLiteral("caption"));
}

TEST(ChatFeedRows, AvatarOnTheNewestAndNameOnTheOldestOfARun) {
  QList<ChatMessage> list;
  // Newest first: one message of user 3, a run of two from user 2, and one of the user's own.
  for (auto [id, sender] : std::vector<std::pair<std::string, std::int64_t>>{{"c", 3}, {"b", 2}, {"a", 2}, {"z", kMe}})
    list.append(ChatMessage::fromServer(msg(id, kNow, sender)));
  struct Case {
    int index;
    bool mine, avatar, name;
  };
  // In the run of user 2, b is the newer and carries the avatar, a the older and carries the name.
  // Message c is a run of one and gets both. The user's own message z gets neither, even with both
  // switched on.
  for (const Case& k : std::vector<Case>{{0, false, true, true}, {1, false, true, false}, {2, false, false, true},
                                         {3, true, false, false}}) {
    const auto f = bubbleFlags(list, k.index, kMe, true, true);
    EXPECT_EQ(f.isMine, k.mine) << k.index;
    EXPECT_EQ(f.showAvatar, k.avatar) << k.index;
    EXPECT_EQ(f.showSenderName, k.name) << k.index;
  }
  EXPECT_FALSE(bubbleFlags(list, 0, kMe, false, false).showAvatar);  // not a group
  // Pending and failed bubbles are one's own whatever their sender.
  EXPECT_TRUE(isOwnMessage(bubble("t", 1, std::nullopt, false), 99));
}

TEST(ChatFeedRows, BadgesTypingNamesAndTheFloatingDay) {
  EXPECT_EQ(jumpBadgeText(0), QString());
  EXPECT_EQ(jumpBadgeText(99), QStringLiteral("99"));
  EXPECT_EQ(jumpBadgeText(100), QStringLiteral("99+"));
  QList<ChatMessage> list;
  // All 120 come after the anchor in time and none is the user's own, so the count is past the 99
  // that the text can show.
  for (int i = 0; i < 120; ++i) list.append(ChatMessage::fromServer(msg("n" + std::to_string(i), kNow)));
  list.append(ChatMessage::fromServer(msg("anchor", kNow - 1)));
  EXPECT_EQ(jumpBadgeText(jumpBadgeCount(list, QStringLiteral("anchor"), kMe)), QStringLiteral("99+"));
  // Without the anchor there is no telling what is new, so the result is 0 and not the whole list.
  EXPECT_EQ(jumpBadgeCount(list, QStringLiteral("gone"), kMe), 0);  // anchor no longer loaded

  QHash<QString, proto::RoomParticipant> people;
  people.insert(QStringLiteral("@u2:kiv"), participant(kPeer, "Anna"));
  EXPECT_EQ(typingDisplayName(QStringLiteral("@u2:kiv"), people), QStringLiteral("Anna"));
  // For a user who is not among the participants, the part between "@" and ":" is shown. When that
  // part is empty or the "@" is missing, the whole id is shown, so the name does not come out
  // blank.
  EXPECT_EQ(typingDisplayName(QStringLiteral("@bob:kiv"), people), QStringLiteral("bob"));
  EXPECT_EQ(typingDisplayName(QStringLiteral("@:kiv"), people), QStringLiteral("@:kiv"));
  EXPECT_EQ(typingDisplayName(QStringLiteral("bob:kiv"), people), QStringLiteral("bob:kiv"));

  const QDateTime a = localDayKey(kNow), b = localDayKey(kNow - 86'400'000), c = localDayKey(kNow - 2 * 86'400'000);
  // Both b and c have passed the top; b at -10 is the nearer one, so the messages at the top are
  // its own.
  EXPECT_EQ(stickyDayFor({{a, 300}, {b, -10}, {c, -400}}, {}), b);  // lowest at or above the top
  EXPECT_EQ(stickyDayFor({}, {}), std::nullopt);

  // The floating label at 6, both chips 26 tall: a separator anywhere over 6..32 is under it.
  const std::vector<std::pair<double, bool>> under = {{-21, false}, {-19, true}, {6, true}, {31, true}, {33, false}};
  // The label ends at 6 + 26 = 32. A chip at -21 ends at 5, just above the label, and one at -19
  // ends at 7 and touches it. At 31 it still overlaps by one, and at 33 it has moved clear. The
  // separator at -400 must not influence the result.
  for (const auto& [top, expected] : under)
    EXPECT_EQ(separatorUnderLabel({{c, -400}, {a, top}}, 6, 26), expected) << top;
  EXPECT_FALSE(separatorUnderLabel({}, 6, 26));
}

TEST(ChatHeader, ActionsOverflowAndTitle) {
  const KivL10nEn en;
  const KivL10nRu ru;
  // Reduces the buttons to their actions, so that one comparison checks both which are there and
  // in what order.
  auto actions = [&](const ChatHeaderInputs& in) {
    std::vector<ChatHeaderAction> out;
    for (const auto& b : chatHeaderButtons(in, en)) out.push_back(b.action);
    return out;
  };
  using A = ChatHeaderAction;
  // Before the details: switcher (when given), tasks (when there are tasks), search.
  EXPECT_EQ(actions({}), (std::vector<A>{A::search}));
  auto withSwitcher = chatHeaderButtons({.hasSwitcher = true, .paneCount = 1}, en);
  EXPECT_EQ(withSwitcher[0].objectName, QStringLiteral("chatSwitcherButton"));
  // One pane leaves nothing to switch to, so the switcher has no badge; from two on, it shows the
  // number of panes.
  EXPECT_FALSE(withSwitcher[0].badge.has_value());
  EXPECT_EQ(chatHeaderButtons({.hasSwitcher = true, .paneCount = 2}, en)[0].badge, 2);
  EXPECT_EQ(withSwitcher[1].tooltip, QStringLiteral("Search"));

  proto::RoomDetails direct = directRoom();
  proto::RoomDetails group = directRoom();
  group.roomType = proto::RoomType::group;
  EXPECT_EQ(actions({.details = &direct, .callsInstalled = true}), (std::vector<A>{A::call, A::search}));
  EXPECT_EQ(actions({.details = &group, .callsInstalled = true}), (std::vector<A>{A::conferenceCall, A::search}));
  // The room type picks the kind of call button, but without an installed calls feature there is
  // none.
  EXPECT_EQ(actions({.details = &group}), (std::vector<A>{A::search}));
  proto::RoomTaskStats none, some;
  none.total = 5;
  some.total = 5;
  some.active = 150;
  // The button depends on the total and the badge on the active tasks: with 5 tasks and none
  // active there is a button without a badge.
  auto tasks = chatHeaderButtons({.taskStats = none}, en);
  EXPECT_EQ(tasks[0].objectName, QStringLiteral("roomTasksButton"));
  EXPECT_FALSE(tasks[0].badge.has_value());
  // The button carries the raw number; the header inputs do not shorten it to "99+" as
  // jumpBadgeText does.
  EXPECT_EQ(chatHeaderButtons({.taskStats = some}, en)[0].badge, 150);

  proto::RoomDetails object = group;
  object.roomType = proto::RoomType::productRoom;
  object.productEntityType = "object";
  object.canEscalateSupport = true;
  // The overflow button appears when there are entries to put in it, and this room has two.
  EXPECT_EQ(actions({.details = &object}), (std::vector<A>{A::search, A::overflow}));
  const auto entries = chatOverflowEntries(&object, ru);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].objectName, QStringLiteral("escalateToDevelopersItem"));
  EXPECT_EQ(entries[0].text, QStringLiteral("Обратиться к разработчикам"));
  EXPECT_EQ(entries[1].objectName, QStringLiteral("escalateSupportItem"));

  // Participants line in both languages: 1, 3 and 5.
  struct Plural {
    int n;
    const char* en;
    const char* ru;
  };
  // Russian needs three forms where English has two, so 3 and 5 are both tested; a rule with just
  // singular and plural would fail one of them.
  for (const Plural& p : std::vector<Plural>{{1, "1 participant", "1 участник"},
                                             {3, "3 participants", "3 участника"},
                                             {5, "5 participants", "5 участников"}}) {
    group.totalParticipants = p.n;
    EXPECT_EQ(chatTitleLines(group, false, std::nullopt, kNow, en).line2, QString::fromUtf8(p.en));
    EXPECT_EQ(chatTitleLines(group, false, std::nullopt, kNow, ru).line2, QString::fromUtf8(p.ru));
  }
  // Zero gives an empty line and not "0 participants".
  group.totalParticipants = 0;
  EXPECT_TRUE(chatTitleLines(group, false, std::nullopt, kNow, en).line2.isEmpty());

  EXPECT_EQ(chatTitleLines(direct, true, std::nullopt, kNow, en).line2, QStringLiteral("online"));
  // Offline with no known last activity: nothing can be said, so the line stays empty.
  EXPECT_TRUE(chatTitleLines(direct, false, std::nullopt, kNow, en).line2.isEmpty());
  direct.participants[1].participantKind = proto::ParticipantKind::bot;
  EXPECT_EQ(chatTitleLines(direct, false, kNow - 10'000, kNow, en).botKind, proto::ParticipantKind::bot);
  direct.name.reset();
  // A room without a name gets a dash as its title, so the first line is not left empty.
  EXPECT_EQ(chatTitleLines(direct, false, std::nullopt, kNow, en).line1, QStringLiteral("—"));
}

TEST(ChatHeader, SenderNamesByRoomTypeAndMembers) {
  struct Case {
    proto::RoomType type;
    int total;
    bool bot;
    bool names;
  };
  // In a group, names appear from three participants on, or with two when one is a bot or an
  // integration. Saved and direct rooms show none, whatever the members: five participants and a
  // bot do not change that for a saved room.
  for (const Case& k : std::vector<Case>{{proto::RoomType::group, 2, true, true},
                                         {proto::RoomType::group, 2, false, false},
                                         {proto::RoomType::group, 3, false, true},
                                         {proto::RoomType::saved, 5, true, false},
                                         {proto::RoomType::direct, 2, true, false}}) {
    proto::RoomDetails d = directRoom();
    d.roomType = k.type;
    d.totalParticipants = k.total;
    if (k.bot) d.participants[1].participantKind = proto::ParticipantKind::integration;
    EXPECT_EQ(showsSenderNames(&d), k.names) << static_cast<int>(k.type) << " " << k.total;
  }
  // Until the details have loaded there is no room to judge by, so a null pointer is accepted and
  // means no names.
  EXPECT_FALSE(showsSenderNames(nullptr));
}

TEST(ContactCards, KeptForFiveMinutes) {
  // Declared before the cards that use it, so it is destroyed after them.
  async::VirtualScheduler sched(kNow);
  int fetches = 0;
  KivMessengerContactCards cards(
      {.get =
           [&fetches](std::int64_t id) {
             ++fetches;
             proto::ContactCardInfo c;
             c.displayName = std::to_string(id);
             return answer(std::optional(c));
           }},
      sched);
  // The result is dropped, since the test is about how often the fetch function runs and not about
  // the card.
  auto get = [&] { async::detach(ignore(cards.get(2))); };
  get();
  get();
  EXPECT_EQ(fetches, 1);
  // Exactly five minutes on, the kept card no longer counts: the limit itself already belongs to
  // the expired side.
  sched.advance(300s);
  get();
  EXPECT_EQ(fetches, 2);
}

}  // namespace
}  // namespace kiv::messenger
