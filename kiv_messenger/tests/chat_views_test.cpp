// The chat page's widgets offscreen over the faked surroundings: the feed realises only the
// rows on screen at their measured heights, keeps the reader's place when messages arrive and
// carries the controls automation looks for.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>

#include <QLabel>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QThread>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <QClipboard>

#include "async/testing.h"
#include "bubbles/attachment_views.h"
#include "bubbles/body_text.h"
#include "bubbles/image_gallery.h"
#include "chat/chat_page_views.h"
#include "people/contact_card_view.h"
#include "chat/chat_screen.h"
#include "chat/feed_view.h"
#include "composer/composer_widget.h"
#include "i18n/kiv_l10n.h"
#include "cache_test_support.h"
#include "chat_test_support.h"
#include "nested_loop_test_support.h"
#include "tests/support/widget_input.h"
#include "theme/glass_effects.h"
#include "theme/quorvale_theme.h"
#include "ui/shared_components.h"
#include "ui/text_scale.h"
#include "ui/wallpaper.h"
#include "widgets/navigator.h"
#include "widgets/ui_context.h"

namespace kiv::messenger {
namespace {

using namespace chat_testing;
using async::testing::capture;

// Shown and within the viewport: a bubble that scrolled out may stay shown outside it a while.
bool onScreen(FeedView* feed, const QWidget* bubble) {
  return bubble->isVisible() && feed->viewport()->rect().intersects(bubble->geometry());
}

class ChatViewsTest : public ChatScreenTest {
 protected:
  static proto::MessengerMessage historic(int i) {
    return msg("m" + std::to_string(i), kNow - 60'000LL * (i + 1), i % 3 ? kPeer : kMe);
  }
  std::unique_ptr<ChatScreen> open(int messages) {
    for (int i = 0; i < messages; ++i) rpc->defaultPage.messages.push_back(historic(i));
    auto page = std::make_unique<ChatScreen>(ChatScreenParams{.roomId = 7}, services());
    page->resize(480, 640);
    page->show();
    settle();
    return page;
  }

  // The room in the offline cache: the history `open` gives and the unread count at opening.
  void cacheRoom(int messages, int unread) {
    cacheDir = std::make_unique<QTemporaryDir>();
    ASSERT_TRUE(cacheDir->isValid());
    store = testing::await(MessengerCacheStore::openForUser(cacheDir->path(), QStringLiteral("msgs"), kMe));
    ASSERT_NE(store, nullptr);
    proto::RoomSummary summary = testing::room(7);
    summary.unreadCount = unread;
    testing::await(store->putRooms(std::vector<proto::RoomSummary>{summary}));
    std::vector<proto::MessengerMessage> history;
    for (int i = 0; i < messages; ++i) history.push_back(historic(i));
    testing::await(store->putMessages(7, history));
    cache = store.get();
  }
  // The cache answers on its own thread; then the first unread anchors after a frame.
  void untilAnchored(ChatScreen& page) {
    while (!page.model().controller()->readBoundaryEventId()) {
      QThread::msleep(2);
      settle();
    }
    sched.advance(1s);
    settle();
  }
  // The page, then the cache under it.
  void closeCached(std::unique_ptr<ChatScreen> page) {
    page->model().dispose();
    page.reset();
    settle();
    cache = nullptr;
    store.reset();
  }
  static bool inView(FeedView* feed, const QString& body) {
    for (auto* bubble : feed->viewport()->findChildren<MessageBubble*>(Qt::FindDirectChildrenOnly)) {
      if (onScreen(feed, bubble) && bubble->inputs().message && bubble->inputs().message->body() == body)
        return feed->viewport()->rect().contains(bubble->geometry());
    }
    return false;
  }

  std::unique_ptr<QTemporaryDir> cacheDir;
  std::unique_ptr<MessengerCacheStore> store;
};

TEST_F(ChatViewsTest, ScrolledOutBubblesLeaveTheViewAndAreHiddenOnceTheFeedRests) {
  auto page = open(300);
  FeedView* feed = page->feed();
  const auto bubbles = [&] { return feed->viewport()->findChildren<MessageBubble*>(Qt::FindDirectChildrenOnly); };
  const auto shownOutside = [&] {
    int n = 0;
    for (auto* b : bubbles()) n += b->isVisible() && !onScreen(feed, b);
    return n;
  };
  for (int screen = 1; screen <= 6; ++screen) {
    feed->jumpTo(screen * feed->viewportExtent() * 0.7);
    // What is on screen is the rows at the offset, each once, one under the other.
    std::vector<MessageBubble*> onView;
    for (auto* b : bubbles()) {
      if (onScreen(feed, b)) onView.push_back(b);
    }
    ASSERT_GT(onView.size(), 2u);
    std::sort(onView.begin(), onView.end(), [](auto* a, auto* b) { return a->y() < b->y(); });
    for (std::size_t i = 1; i < onView.size(); ++i) {
      EXPECT_LE(onView[i - 1]->geometry().bottom(), onView[i]->y());
      EXPECT_NE(onView[i - 1]->inputs().message->matrixEventId(), onView[i]->inputs().message->matrixEventId());
    }
  }
  // While scrolling, bubbles that left the view stay shown out of it; at rest they are hidden.
  EXPECT_GT(shownOutside(), 0);
  sched.advance(1s);
  EXPECT_EQ(shownOutside(), 0);
  EXPECT_GT(feed->realisedCount(), 3);
  page->model().dispose();
}

TEST_F(ChatViewsTest, OnlyVisibleRowsAreRealisedAtTheirTextHeight) {
  auto page = open(300);
  FeedView* feed = page->feed();
  ASSERT_GE(feed->rowCount(), 300);
  EXPECT_GT(feed->realisedCount(), 3);
  EXPECT_LT(feed->realisedCount(), 40);
  // A one-line bubble is a line of text and its insets tall, not the height of an unwrapped
  // or unlaid bubble.
  for (auto* bubble : feed->viewport()->findChildren<MessageBubble*>(Qt::FindDirectChildrenOnly)) {
    if (!bubble->isVisible()) continue;
    EXPECT_GT(bubble->height(), 20);
    EXPECT_LT(bubble->height(), 140);
  }
  EXPECT_NE(page->findChild<QAbstractButton*>(QStringLiteral("chatJumpToLatestButton")), nullptr);
  EXPECT_NE(page->findChild<QWidget*>(QStringLiteral("chatStickyDate")), nullptr);
  // New receipts or reactions measure the rows again and keep them on screen.
  const int realised = feed->realisedCount();
  Q_EMIT page->model().controller()->receiptsRevisionChanged();
  EXPECT_EQ(feed->realisedCount(), realised);
  feed->jumpTo(900);
  Q_EMIT page->model().controller()->reactionsRevisionChanged();
  EXPECT_EQ(feed->offset(), 900);
  EXPECT_GT(feed->realisedCount(), 3);
  page->model().dispose();
}

TEST_F(ChatViewsTest, TheTasksButtonShowsOnlyOnceItOpensSomething) {
  auto page = open(3);
  ASSERT_TRUE(page->model().taskStats().has_value());
  EXPECT_EQ(page->findChild<QAbstractButton*>(QStringLiteral("roomTasksButton")), nullptr);
  int opened = 0;
  page->setOnOpenTasks([&] { ++opened; });
  auto* button = page->findChild<QAbstractButton*>(QStringLiteral("roomTasksButton"));
  ASSERT_NE(button, nullptr);
  button->click();
  EXPECT_EQ(opened, 1);
  page->model().dispose();
}

// A workspace pane builds its page hidden and lays it out later: the rows measured before that
// are measured again at the width and with the style the page shows with.
TEST_F(ChatViewsTest, RowsMeasuredOffScreenAreMeasuredAgainWhenShown) {
  for (int i = 0; i < 12; ++i) {
    auto m = msg("m" + std::to_string(i), kNow - 60'000LL * (i + 1), i % 2 ? kPeer : kMe);
    m.body = "Could you send me the slides from Monday? " + std::to_string(i);
    rpc->defaultPage.messages.push_back(m);
  }
  QWidget host;
  host.setStyleSheet(QStringLiteral("QWidget{font-size:13px;}"));
  auto* box = new QVBoxLayout(&host);
  box->setContentsMargins(0, 0, 0, 0);
  auto* page = new ChatScreen(ChatScreenParams{.roomId = 7}, services());
  page->feed()->resize(90, 300);  // a width no bubble is ever shown at
  settle();
  ASSERT_GE(page->feed()->rowCount(), 12);
  box->addWidget(page);
  host.resize(900, 640);
  host.show();
  settle();
  FeedView* feed = page->feed();
  int checked = 0;
  for (auto* bubble : feed->viewport()->findChildren<MessageBubble*>(Qt::FindDirectChildrenOnly)) {
    if (!bubble->isVisible()) continue;
    ++checked;
    // One line of text: its row is as tall as the bubble measures at the width it has.
    EXPECT_EQ(bubble->height(), bubble->heightForWidth(bubble->width()));
    EXPECT_LT(bubble->height(), 90);
  }
  EXPECT_GT(checked, 3);
  page->model().dispose();
}

// The page's own small texts grow with the text size, as the rest of its text does: the header's
// title, the floating date and the day separators' chips, and the "is typing" line (each once
// kept a fixed size).
TEST_F(ChatViewsTest, ThePagesOwnTextsGrowWithTheTextSize) {
  KivTextScale::instance();  // watching fonts before the page sets its own
  auto page = open(3);
  // Each text's pixel size, the feed's separator as the feed places it now.
  const auto sizes = [&] {
    std::vector<std::pair<std::string, int>> out;
    const auto add = [&](const std::string& name, QLabel* label) {
      ASSERT_NE(label, nullptr) << name;
      label->ensurePolished();
      out.emplace_back(name, QFontInfo(label->font()).pixelSize());
    };
    QLabel* separator = nullptr;
    for (auto* label : page->feed()->viewport()->findChildren<QLabel*>(Qt::FindDirectChildrenOnly)) {
      if (label->isVisible()) separator = label;
    }
    add("separator", separator);
    for (const char* name : {"chatTitle", "chatStickyDate", "chatTypingFooter"})
      add(name, page->findChild<QLabel*>(QLatin1String(name)));
    return out;
  };
  const auto before = sizes();
  KivTextScale::instance().setFactor(1.3);
  settle();
  const auto after = sizes();
  KivTextScale::instance().setFactor(1.0);
  settle();
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < before.size(); ++i) {
    EXPECT_NEAR(after[i].second, before[i].second * 1.3, 1.0) << before[i].first << " " << before[i].second;
  }
  page->model().dispose();
}

// A session that ends while the header's menu is open deletes the page inside the menu's loop.
TEST_F(ChatViewsTest, ThePageGoingWhileItsOverflowMenuIsOpenEndsTheMenuCleanly) {
  details.canEscalateSupport = true;
  auto* page = open(3).release();
  auto* overflow = page->findChild<QAbstractButton*>(QStringLiteral("chatOverflowMenu"));
  ASSERT_NE(overflow, nullptr);
  page->model().dispose();
  QPointer<ChatScreen> alive(page);
  auto ended = qvtest::endPageWhenModalShows(page);
  overflow->click();
  EXPECT_TRUE(*ended);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(alive.isNull());
}

TEST_F(ChatViewsTest, ArrivalsLeaveTheReaderWhereItWas) {
  auto page = open(120);
  FeedView* feed = page->feed();
  feed->jumpTo(1500);
  settle();
  const QString watched = QStringLiteral("m40");
  const double before = *feed->revealOffset(watched, 0) - feed->offset();
  arrive("new1");
  arrive("new2", kMe);
  const double after = *feed->revealOffset(watched, 0) - feed->offset();
  EXPECT_NEAR(after, before, 1.0);
  EXPECT_GT(feed->offset(), 1500);
  // At the bottom the newest message stays in view.
  feed->jumpTo(0);
  arrive("new3");
  EXPECT_EQ(feed->offset(), 0);
  page->model().dispose();
}

// A failed first load shows the user's text (never the runtime's) and a retry that loads again.
TEST_F(ChatViewsTest, AFailedFirstLoadShowsTheTitleAndRetries) {
  rpc->freshFailures = 1;
  auto page = open(5);
  auto* retry = page->findChild<QPushButton*>(QStringLiteral("chatLoadRetry"));
  ASSERT_NE(retry, nullptr);
  EXPECT_TRUE(retry->isVisible());
  QStringList texts;
  for (auto* label : page->findChildren<QLabel*>())
    if (label->isVisible()) texts << label->text();
  EXPECT_TRUE(texts.contains(QStringLiteral("Failed to load messages")));
  for (const auto& text : texts) EXPECT_FALSE(text.contains(QStringLiteral("KivMessenger"))) << text.toStdString();
  retry->click();
  settle();
  EXPECT_FALSE(retry->isVisible());
  EXPECT_TRUE(page->feed()->isVisible());
  EXPECT_GE(page->feed()->rowCount(), 5);
  page->model().dispose();
}

// At the very bottom the open chat follows what arrives, whatever the typing line under the
// feed does meanwhile, and reads it; an own message scrolls down to it from anywhere.
TEST_F(ChatViewsTest, AtTheBottomTheFeedFollowsArrivalsAndOwnSends) {
  auto page = open(60);
  FeedView* feed = page->feed();
  auto typing = [&](bool on) {
    proto::MessengerEvent e;
    e.eventType = proto::MessengerEventType::typingChanged;
    e.roomId = 7;
    e.typingMatrixUserIds = on ? std::vector<std::string>{"@u2:kiv"} : std::vector<std::string>{};
    bus.publish(e);
  };
  auto expectFollowed = [&](const std::string& what) {
    settle();
    sched.advance(1s);
    settle();
    const auto& newest = page->model().shownList()->messages.first();
    EXPECT_EQ(feed->offset(), 0) << what;
    EXPECT_TRUE(page->model().atBottom()) << what;
    EXPECT_FALSE(page->model().showJumpButton()) << what;
    EXPECT_EQ(page->model().jumpBadge(), 0) << what;
    ASSERT_TRUE(newest.matrixEventId()) << what;
    ASSERT_FALSE(rpc->marks.empty()) << what;
    EXPECT_EQ(QString::fromStdString(rpc->marks.back()), *newest.matrixEventId()) << what;
  };
  int n = 0;
  auto next = [&] { return "in" + std::to_string(++n); };
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"typing shows, then a message", [&] { typing(true); settle(); arrive(next()); }},
      {"a message, then typing shows", [&] { arrive(next()); typing(true); }},
      {"typing stops with the message", [&] { typing(true); settle(); typing(false); arrive(next()); }},
      {"typing stops, then a message", [&] { typing(false); settle(); arrive(next()); }},
      {"an own message", [&] { capture(page->model().controller()->sendMessage(QStringLiteral("mine"))); }},
      {"an own reply while scrolled up", [&] {
         feed->jumpTo(1500);
         settle();
         ASSERT_GT(feed->offset(), 1000);
         MessagesController::SendOptions reply;
         reply.replyToMatrixEventId = QStringLiteral("m3");
         capture(page->model().controller()->sendMessage(QStringLiteral("re"), reply));
       }},
  };
  for (const auto& [what, act] : cases) {
    act();
    expectFollowed(what);
  }
  page->model().dispose();
}

// Scrolling a day's separator through the floating date's place: wherever the two would meet
// only one day label is drawn there, and away from the separators the floating date shows.
TEST_F(ChatViewsTest, TheFloatingDateGivesWayToASeparatorUnderIt) {
  // Four days of history, eight hours apart, so several separators pass the top edge.
  for (int i = 0; i < 12; ++i)
    rpc->defaultPage.messages.push_back(msg("d" + std::to_string(i), kNow - 8 * 3'600'000LL * i));
  auto page = open(0);
  FeedView* feed = page->feed();
  auto* sticky = page->findChild<QLabel*>(QStringLiteral("chatStickyDate"));
  ASSERT_NE(sticky, nullptr);
  const auto onPage = [&](QWidget* w) { return QRect(w->mapTo(page.get(), QPoint(0, 0)), w->size()); };
  int met = 0, shown = 0;
  for (double at = 3; at <= feed->maxExtent(); at += 3) {
    feed->jumpTo(at);
    settle();
    ASSERT_TRUE(page->model().stickyVisible()) << at;
    std::vector<QLabel*> under;
    for (auto* label : feed->viewport()->findChildren<QLabel*>(Qt::FindDirectChildrenOnly)) {
      if (!label->isVisible()) continue;
      // The floating date's place, whether or not it is drawn now.
      QRect place = onPage(sticky);
      place.moveTop(onPage(feed->viewport()).top() + ChatScreenModel::kStickyTopPx);
      if (onPage(label).intersects(place)) under.push_back(label);
    }
    met += !under.empty();
    shown += sticky->isVisible();
    if (!under.empty()) {
      EXPECT_FALSE(sticky->isVisible()) << at << " " << under.front()->text().toStdString();
    }
  }
  EXPECT_GT(met, 0);    // a separator did pass under the floating date
  EXPECT_GT(shown, 0);  // and elsewhere the floating date showed
  page->model().dispose();
}

// Heights are kept for the shown list only: a long list replaced by a short one leaves none of
// the messages gone behind, so the cache does not grow for the page's life.
TEST_F(ChatViewsTest, MeasuredHeightsFollowTheShownList) {
  auto page = open(60);
  FeedView* feed = page->feed();
  ASSERT_GE(feed->measuredCount(), 60);
  feed->setMessages(page->model().shownList()->messages.mid(0, 5));
  EXPECT_EQ(feed->measuredCount(), 5);
  page->model().dispose();
}

// Opened with unread messages, the feed shows the first unread one at its bottom edge. Each own
// send or arrival then makes a newer message the first unread by count; the feed stays with
// what is new instead of anchoring there again, so each new line lands in view. So it does
// when the user sends before the first page is in (a slow link): from the send on, the feed
// follows what is new.
TEST_F(ChatViewsTest, AfterTheFirstUnreadAnchorNewLinesLandInView) {
  for (const bool firstPageHeld : {false, true}) {
    SCOPED_TRACE(firstPageHeld ? "first page held" : "first page in");
    rpc = std::make_shared<FakeRpc>();
    cacheRoom(30, 6);
    Completion<Page> firstPage;
    if (firstPageHeld) rpc->heldFirst.push_back(firstPage);
    auto page = open(30);
    FeedView* feed = page->feed();
    untilAnchored(*page);
    ASSERT_EQ(page->model().controller()->readBoundaryEventId(), std::optional<QString>(QStringLiteral("m5")));
    ASSERT_TRUE(inView(feed, QStringLiteral("text m5")));
    // The newer unread ones wait below: the reader is off the bottom.
    ASSERT_GT(feed->offset(), ChatScreenModel::kBottomSlackPx);
    EXPECT_EQ(page->model().controller()->initialLoadDone(), !firstPageHeld);

    capture(page->model().controller()->sendMessage(QStringLiteral("mine")));
    settle();
    sched.advance(1s);
    settle();
    EXPECT_TRUE(inView(feed, QStringLiteral("mine")));
    if (firstPageHeld) {
      // The server's page holds the sent message.
      ASSERT_EQ(rpc->sentBodies, std::vector<std::string>{"mine"});
      Page answer = rpc->defaultPage;
      auto sent = msg("$sent1", kNow + 1, kMe);
      sent.body = "mine";
      answer.messages.insert(answer.messages.begin(), sent);
      firstPage.complete(answer);
      settle();
      sched.advance(1s);
      settle();
      EXPECT_TRUE(inView(feed, QStringLiteral("mine")));
    }
    arrive("late" + std::to_string(firstPageHeld));
    sched.advance(1s);
    settle();
    EXPECT_TRUE(inView(feed, QStringLiteral("text late%1").arg(firstPageHeld)));
    EXPECT_EQ(feed->offset(), 0);
    closeCached(std::move(page));
  }
}

// Scrolling by the user's hand (the wheel, the keys) before the first page is in takes the feed
// from the first unread for good: the page arriving leaves the reader where the user went.
TEST_F(ChatViewsTest, AScrollBeforeTheFirstPageIsKeptWhenItArrives) {
  const std::vector<std::pair<const char*, std::function<void(FeedView*)>>> means = {
      {"wheel", [](FeedView* feed) {
         for (int notch = 0; notch < 8; ++notch) {
           const QPointF at(feed->viewport()->width() / 2.0, feed->viewport()->height() / 2.0);
           QWheelEvent wheel(at, feed->viewport()->mapToGlobal(at), QPoint(), QPoint(0, 120), Qt::NoButton,
                             Qt::NoModifier, Qt::NoScrollPhase, false);
           QCoreApplication::sendEvent(feed->viewport(), &wheel);
         }
       }},
      {"page up", [](FeedView* feed) {
         for (int press = 0; press < 2; ++press) {
           QKeyEvent key(QEvent::KeyPress, Qt::Key_PageUp, Qt::NoModifier);
           QCoreApplication::sendEvent(feed, &key);
         }
       }},
  };
  for (const auto& [what, scroll] : means) {
    SCOPED_TRACE(what);
    rpc = std::make_shared<FakeRpc>();
    cacheRoom(60, 10);
    Completion<Page> firstPage;
    rpc->heldFirst.push_back(firstPage);
    auto page = open(60);
    FeedView* feed = page->feed();
    untilAnchored(*page);
    ASSERT_TRUE(inView(feed, QStringLiteral("text m9")));
    const double anchored = feed->offset();
    scroll(feed);
    settle();
    ASSERT_GT(feed->offset(), anchored + 500);
    EXPECT_TRUE(page->model().userScrolled());
    const QString watched = QStringLiteral("m20");
    const double before = *feed->revealOffset(watched, 0) - feed->offset();
    firstPage.complete(rpc->defaultPage);
    settle();
    sched.advance(1s);
    settle();
    ASSERT_TRUE(page->model().controller()->initialLoadDone());
    EXPECT_NEAR(*feed->revealOffset(watched, 0) - feed->offset(), before, 1.0);
    closeCached(std::move(page));
  }
}

// Reaching the oldest loaded messages loads older ones under a thin busy bar above the feed.
TEST_F(ChatViewsTest, TheBusyBarRunsWhileOlderMessagesLoad) {
  rpc->defaultPage.nextToken = "older";
  Completion<Page> older;
  rpc->heldOlder.push_back(older);
  auto page = open(60);
  FeedView* feed = page->feed();
  // Drawn by the kit, not the platform style's dashed bar; it moves only while it shows.
  EXPECT_EQ(page->findChild<QProgressBar*>(), nullptr);
  auto* bar = dynamic_cast<KivBusyBar*>(page->findChild<QWidget*>(QStringLiteral("chatPagingBar")));
  ASSERT_NE(bar, nullptr);
  EXPECT_FALSE(bar->isVisible());
  EXPECT_FALSE(bar->isRunning());
  feed->jumpTo(feed->maxExtent());
  settle();
  ASSERT_TRUE(page->model().shownList()->paginating);
  EXPECT_TRUE(bar->isVisible());
  EXPECT_TRUE(bar->isRunning());
  EXPECT_EQ(bar->height(), 2);
  // Right above the feed.
  EXPECT_EQ(bar->geometry().bottom() + 1, page->feedArea()->geometry().top());
  Page answer;
  answer.messages = {msg("old", kNow - 3'600'000LL * 24)};
  older.complete(answer);
  settle();
  EXPECT_FALSE(page->model().shownList()->paginating);
  EXPECT_FALSE(bar->isVisible());
  EXPECT_FALSE(bar->isRunning());
  page->model().dispose();
}

// An album whose uploads both fail shows a retry on each picture; each retry uploads and sends
// its own picture, and the held caption goes last, once no picture is left to send.
TEST_F(ChatViewsTest, FailedAlbumPicturesRetryOneByOneAndTheCaptionGoesLast) {
  auto page = open(3);
  auto* controller = page->model().controller();
  controller->sendAlbumOptimistic(QStringLiteral("look"),
                                  {PickedAttachment{QByteArray("a"), QStringLiteral("image/png"), QStringLiteral("a.png")},
                                   PickedAttachment{QByteArray("b"), QStringLiteral("image/png"), QStringLiteral("b.png")}},
                                  std::nullopt);
  settle();
  ASSERT_EQ(rpc->uploadCalls, 2);
  auto retries = [&] {
    QList<QWidget*> tiles;
    for (auto* mark : page->feed()->viewport()->findChildren<QWidget*>(QStringLiteral("album-tile-retry")))
      if (mark->parentWidget()->isVisibleTo(page->feed()->viewport())) tiles.append(mark->parentWidget());
    return tiles;
  };
  ASSERT_EQ(retries().size(), 2);
  EXPECT_TRUE(rpc->sentBodies.empty());

  rpc->uploadsFail = false;
  click(retries().first(), QPoint(2, 2));
  settle();
  ASSERT_EQ(rpc->sentBodies.size(), 1u);
  ASSERT_EQ(retries().size(), 1);
  click(retries().first(), QPoint(2, 2));
  settle();
  EXPECT_TRUE(retries().isEmpty());
  ASSERT_EQ(rpc->sentBodies.size(), 3u);
  EXPECT_EQ((std::set<std::string>{rpc->sentBodies[0], rpc->sentBodies[1]}), (std::set<std::string>{"a.png", "b.png"}));
  EXPECT_EQ(rpc->sentBodies[2], "look");
  page->model().dispose();
}

// Read marks need the page on screen: a page built hidden, or hidden later (a narrow window's
// covered workspace, a background tab), marks nothing until it shows.
TEST_F(ChatViewsTest, OnlyAPageOnScreenMarksMessagesRead) {
  rpc->defaultPage.messages = {msg("e1", kNow - 5000)};
  QWidget host;
  host.resize(480, 640);
  auto* box = new QVBoxLayout(&host);
  auto* page = new ChatScreen(ChatScreenParams{.roomId = 7}, services());
  box->addWidget(page);
  settle();
  sched.advance(2s);
  settle();
  EXPECT_TRUE(rpc->marks.empty());
  host.show();
  settle();
  EXPECT_EQ(rpc->marks, std::vector<std::string>{"e1"});
  host.hide();
  arrive("e2");
  sched.advance(2s);
  settle();
  EXPECT_EQ(rpc->marks.back(), "e1");
  host.show();
  settle();
  EXPECT_EQ(rpc->marks.back(), "e2");
  page->model().dispose();
}

// A chat pushed over another page (the narrow layout's chat) goes back by its arrow, Escape,
// Alt+Left, Ctrl+W or the mouse's back button; a first page (a workspace pane's chat) has no
// back at all.
TEST_F(ChatViewsTest, BackArrowAndKeysCloseAPushedChat) {
  struct Case {
    const char* what;
    std::function<void(ChatScreen*)> act;
  };
  // Keys go where the user types: the composer's editor, and up from there.
  const auto key = [](int k, Qt::KeyboardModifiers mods) {
    return [k, mods](ChatScreen* page) {
      QWidget* editor = page->composer();
      for (auto* child : page->composer()->findChildren<QWidget*>())
        if (child->focusPolicy() & Qt::ClickFocus && child->isVisible()) editor = child;
      QKeyEvent press(QEvent::KeyPress, k, mods);
      QApplication::sendEvent(editor, &press);
    };
  };
  const std::vector<Case> cases{
      {"arrow", [](ChatScreen* page) { page->backButton()->click(); }},
      {"Escape", key(Qt::Key_Escape, Qt::NoModifier)},
      {"Alt+Left", key(Qt::Key_Left, Qt::AltModifier)},
      {"Ctrl+W", key(Qt::Key_W, Qt::ControlModifier)},
      {"mouse back button",
       [](ChatScreen* page) {
         const QPointF at(10, 10);
         QMouseEvent press(QEvent::MouseButtonPress, at, page->mapToGlobal(at), Qt::BackButton, Qt::BackButton,
                           Qt::NoModifier);
         QApplication::sendEvent(page, &press);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QWidget window;
    window.resize(480, 640);
    auto* stack = new QStackedWidget(&window);
    stack->resize(480, 640);
    Navigator nav(stack);
    ChatScreen* first = nullptr;
    nav.push([&] { return first = new ChatScreen(ChatScreenParams{.roomId = 6}, services()); });
    ChatScreen* page = nullptr;
    nav.push([&] { return page = new ChatScreen(ChatScreenParams{.roomId = 7}, services()); });
    window.show();
    settle();
    ASSERT_TRUE(page->backButton()->isVisible());
    page->composer()->setFocus();
    c.act(page);
    settle();
    EXPECT_EQ(nav.depth(), 1);
    ASSERT_TRUE(first->isVisible());
    EXPECT_FALSE(first->backButton()->isVisible());
    key(Qt::Key_Escape, Qt::NoModifier)(first);
    EXPECT_EQ(nav.depth(), 1);
    first->model().dispose();
  }
}

// A pushed chat's arrow is the one every page header has, not the style's small arrow.
TEST_F(ChatViewsTest, APushedChatsBackArrowIsEveryPagesArrow) {
  QWidget window;
  window.resize(480, 640);
  auto* stack = new QStackedWidget(&window);
  stack->resize(480, 640);
  Navigator nav(stack);
  nav.push([&] { return new QWidget(); });
  ChatScreen* page = nullptr;
  nav.push([&] { return page = new ChatScreen(ChatScreenParams{.roomId = 7}, services()); });
  window.show();
  settle();
  ASSERT_TRUE(page->backButton()->isVisible());
  const KivBackButton pageArrow;
  EXPECT_EQ(page->backButton()->size(), pageArrow.sizeHint());
  EXPECT_TRUE(qobject_cast<KivBackArrow*>(page->backButton()));
  page->model().dispose();
}

// The participants line opens a card of the listed members below it and says how many more
// there are; a press outside closes it. With nobody listed it is plain text.
TEST_F(ChatViewsTest, ParticipantsCardListsTheMembersAndTheRest) {
  QWidget window;
  window.resize(600, 500);
  auto* label = new QLabel(QStringLiteral("5 participants"));
  auto* anchor = new ParticipantsCardAnchor(label, {}, 5, &window);
  anchor->move(40, 30);
  window.show();
  click(label, QPoint(2, 2));
  EXPECT_EQ(anchor->card(), nullptr);

  anchor->setParticipants({participant(kPeer, " <b>Peer</b> "), participant(3, "   "),
                           participant(4, "Helper", proto::ParticipantKind::bot)},
                          5);
  click(label, QPoint(2, 2));
  QWidget* card = anchor->card();
  ASSERT_NE(card, nullptr);
  QStringList names;
  for (auto* row : card->findChildren<QWidget*>(QStringLiteral("participantsCardRow")))
    names << row->findChild<QLabel*>()->toolTip();
  // Blank names fall back to the Matrix id; names are others' text, so markup stays text.
  EXPECT_EQ(names, (QStringList{plainToolTip(QStringLiteral("<b>Peer</b>")), plainToolTip(QStringLiteral("@u3:kiv")),
                                plainToolTip(QStringLiteral("Helper"))}));
  EXPECT_NE(card->findChildren<QWidget*>(QStringLiteral("participantsCardRow"))[2]->findChild<KivBotBadge*>(),
            nullptr);
  auto* more = card->findChild<QLabel*>(QStringLiteral("participantsCardMore"));
  ASSERT_NE(more, nullptr);
  EXPECT_EQ(more->text(), QStringLiteral("2 more"));
  EXPECT_EQ(card->mapTo(&window, QPoint(0, 0)).y(), label->mapTo(&window, QPoint(0, label->height())).y() + 6);
  EXPECT_GE(card->width(), 220);
  EXPECT_LE(card->width(), 300);

  auto* barrier = window.findChild<QWidget*>(QStringLiteral("participantsCardBarrier"));
  ASSERT_NE(barrier, nullptr);
  click(barrier, {590, 490});
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(anchor->card(), nullptr);
}

TEST(CrmAgentHeaderTest, TheAvatarShowsTheTitlesFirstCharacter) {
  const std::vector<std::pair<QString, QString>> cases = {
      {QStringLiteral("CRM agent"), QStringLiteral("C")},
      {QStringLiteral("Агент CRM"), QStringLiteral("А")},
      {QStringLiteral("👩‍💻 Bot"), QStringLiteral("👩‍💻")},  // one user-perceived character
  };
  for (const auto& [title, initial] : cases) {
    CrmAgentHeader header(title, QStringLiteral("sub"));
    EXPECT_EQ(header.avatarText(), initial) << title.toStdString();
  }
}

// A direct room without messages shows the peer's card and the greeting once the card came.
TEST_F(ChatViewsTest, AnEmptyDirectRoomShowsTheIntroCard) {
  auto page = open(0);
  auto* intro = page->findChild<IntroCardView*>(QStringLiteral("chatIntroCard"));
  ASSERT_NE(intro, nullptr);
  EXPECT_TRUE(intro->isVisible());
  EXPECT_EQ(intro->tile()->nameText(), QStringLiteral("card 2"));
  EXPECT_EQ(intro->tile()->cardSize(), ContactCardSize::tile);
  EXPECT_EQ(intro->findChild<QLabel*>(QStringLiteral("chatIntroGreeting"))->text(),
            QStringLiteral("You're now connected — say hello 👋"));
  page->model().dispose();
}

proto::MessengerMessage picture(const std::string& id, std::int64_t atMs, const std::string& mime, bool thumbnail) {
  auto m = msg(id, atMs);
  m.msgType = "m.image";
  m.body = id;
  proto::AttachmentRef a;
  a.mxcUrl = "mxc://kiv/" + id;
  a.mimeType = mime;
  a.originalFilename = id;
  if (thumbnail) a.thumbnailMxcUrl = "mxc://kiv/" + id + "-small";
  m.attachment = a;
  return m;
}

// A tap on a picture opens the gallery of the loaded pictures (oldest first, only those shown
// as pictures) at that picture; a picture not among them opens nothing.
TEST_F(ChatViewsTest, ATappedPictureOpensTheGalleryAtItsPlace) {
  for (int i = 0; i < 30; ++i) {  // newest first: pN is the (N+1)-th oldest
    rpc->defaultPage.messages.push_back(picture("p" + std::to_string(29 - i), kNow - 60'000LL * (i + 1), "image/png", true));
    if (i == 4) rpc->defaultPage.messages.push_back(picture("raw", kNow - 60'000LL * (i + 1) - 1, "image/png", false));
    if (i == 9) rpc->defaultPage.messages.push_back(picture("doc", kNow - 60'000LL * (i + 1) - 1, "application/pdf", true));
  }
  auto page = std::make_unique<ChatScreen>(ChatScreenParams{.roomId = 7}, services());
  page->resize(480, 640);
  page->show();
  settle();
  const auto* list = page->model().shownList();
  ASSERT_NE(list, nullptr);
  const auto pictures = collectChatImages(list->messages);
  ASSERT_EQ(pictures.size(), 30u);
  EXPECT_EQ(pictures.front().mxcUrl, "mxc://kiv/p0");
  EXPECT_EQ(pictures.back().mxcUrl, "mxc://kiv/p29");

  MessageBubble* bubble = nullptr;
  for (auto* b : page->feed()->viewport()->findChildren<MessageBubble*>(Qt::FindDirectChildrenOnly))
    if (b->isVisible()) bubble = b;
  ASSERT_NE(bubble, nullptr);
  ASSERT_TRUE(bubble->inputs().onOpenImage);
  auto galleries = [&] { return page->window()->findChildren<ChatImageGallery*>(); };
  for (const char* untappable : {"raw", "doc"}) {
    proto::AttachmentRef a;
    a.mxcUrl = std::string("mxc://kiv/") + untappable;
    bubble->inputs().onOpenImage(a);
    EXPECT_TRUE(galleries().isEmpty()) << untappable;
  }
  proto::AttachmentRef tenthOldest;
  tenthOldest.mxcUrl = "mxc://kiv/p9";
  bubble->inputs().onOpenImage(tenthOldest);
  ASSERT_EQ(galleries().size(), 1);
  ChatImageGallery* gallery = galleries().front();
  EXPECT_EQ(gallery->current(), 9);
  EXPECT_TRUE(gallery->jump(-1));
  EXPECT_EQ(gallery->current(), 8);
  delete gallery;
  page->model().dispose();
}

class FakeDealBanner : public ChatDealBanner {
 public:
  using ChatDealBanner::ChatDealBanner;
  void setDeal(std::int64_t dealId) override { deals.push_back(dealId); }
  std::vector<std::int64_t> deals;
};

// The room of a deal gets one banner for the page's life; refreshes of the room's data (here
// presence) neither make a new one nor make it read the deal again. Other rooms get none.
TEST_F(ChatViewsTest, ADealRoomKeepsOneBannerForThePagesLife) {
  struct Uninstall {
    ~Uninstall() { ChatScreen::setDealBannerFactory({}); }
  } uninstall;
  int made = 0;
  FakeDealBanner* banner = nullptr;
  ChatScreen::setDealBannerFactory([&](CrmRoomController&, QWidget* parent) -> ChatDealBanner* {
    ++made;
    banner = new FakeDealBanner(parent);
    return banner;
  });
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> notDeals = {
      {std::nullopt, std::nullopt}, {"crm_deal", "deal-9"}, {"crm_agent", "9"}, {"crm_deal", std::nullopt}};
  for (const auto& [type, id] : notDeals) {
    details.productEntityType = type;
    details.productEntityId = id;
    auto page = open(0);
    EXPECT_EQ(made, 0) << type.value_or("-") << " " << id.value_or("-");
    page->model().dispose();
  }

  details.productEntityType = "crm_deal";
  details.productEntityId = "42";
  presenceAnswer = {proto::PresenceInfo{}};
  presenceAnswer[0].messengerUserId = kPeer;
  auto page = open(3);
  for (bool online : {true, false, true}) {
    proto::MessengerEvent e;
    e.eventType = proto::MessengerEventType::presenceUpdated;
    e.presenceUserId = kPeer;
    e.presenceOnline = online;
    bus.publish(e);
    settle();
  }
  EXPECT_EQ(made, 1);
  ASSERT_NE(banner, nullptr);
  EXPECT_EQ(banner->deals, (std::vector<std::int64_t>{42}));
  EXPECT_TRUE(banner->isVisible());
  EXPECT_GT(banner->parentWidget()->layout()->indexOf(page->feedArea()), banner->parentWidget()->layout()->indexOf(banner));
  // Its contents start where the header's title does, not at the pane's edge.
  auto* title = page->findChild<QLabel*>(QStringLiteral("chatTitle"));
  ASSERT_NE(title, nullptr);
  page->layout()->activate();
  EXPECT_EQ(banner->mapTo(page.get(), banner->contentsRect().topLeft()).x(), title->mapTo(page.get(), QPoint()).x());
  page->model().dispose();
}

// ---- selection over several messages

MessageBubble* shownBubble(FeedView* feed, const QString& id) {
  for (auto* bubble : feed->viewport()->findChildren<MessageBubble*>(Qt::FindDirectChildrenOnly)) {
    if (onScreen(feed, bubble) && bubble->inputs().message && bubble->inputs().message->matrixEventId() == id)
      return bubble;
  }
  return nullptr;
}

RichTextPiece* pieceOf(FeedView* feed, const char* id) {
  auto* bubble = shownBubble(feed, QString::fromLatin1(id));
  return bubble && bubble->bodyView() ? bubble->bodyView()->findChild<RichTextPiece*>() : nullptr;
}

// The first point of the piece's middle line where the text offset is reached.
QPoint pointAt(RichTextPiece* piece, int offset) {
  const int y = piece->height() / 2;
  for (int x = 0; x < piece->width(); ++x) {
    if (piece->positionAt(QPointF(x, y)) >= offset) return {x, y};
  }
  return {piece->width() - 1, y};
}

void mouse(QWidget* target, QEvent::Type type, QPoint local, Qt::MouseButton button, Qt::MouseButtons held) {
  QMouseEvent e(type, local, target->mapToGlobal(local), button, held, Qt::NoModifier);
  QCoreApplication::sendEvent(target, &e);
}

// A drag from one piece to a point in another, as the pressed piece receives it while it holds
// the mouse.
void drag(RichTextPiece* from, int fromOffset, RichTextPiece* to, int toOffset) {
  const QPoint start = pointAt(from, fromOffset);
  const QPoint end = from->mapFromGlobal(to->mapToGlobal(pointAt(to, toOffset)));
  mouse(from, QEvent::MouseButtonPress, start, Qt::LeftButton, Qt::LeftButton);
  mouse(from, QEvent::MouseMove, end, Qt::NoButton, Qt::LeftButton);
  mouse(from, QEvent::MouseButtonRelease, end, Qt::LeftButton, Qt::NoButton);
}

TEST_F(ChatViewsTest, ADragOutOfOneMessageSelectsOverTheNextOnesAndCopiesThemInOrder) {
  const std::vector<std::pair<std::string, std::string>> bodies{
      {"m0", "Delta four"}, {"m1", "Charlie three"}, {"m2", "Bravo **two**"}, {"m3", "Alpha one"},
      {"m4", "Look:\n```\ncode()\n```\nafter"}};
  for (int i = 0; i < 30; ++i) {
    auto m = msg("m" + std::to_string(i), kNow - 60'000LL * (i + 1), i % 3 ? kPeer : kMe);
    for (const auto& [id, body] : bodies) {
      if (id == m.matrixEventId) m.body = body;
    }
    rpc->defaultPage.messages.push_back(m);
  }
  auto page = std::make_unique<ChatScreen>(ChatScreenParams{.roomId = 7}, services());
  page->resize(480, 900);
  page->show();
  settle();
  FeedView* feed = page->feed();
  ASSERT_TRUE(pieceOf(feed, "m0") && pieceOf(feed, "m3") && shownBubble(feed, QStringLiteral("m4")));
  // The offsets a selection counts in are the shown text's, bubble by bubble (markdown and a
  // code block included).
  for (auto* bubble : feed->viewport()->findChildren<MessageBubble*>(Qt::FindDirectChildrenOnly)) {
    if (bubble->isVisible() && bubble->bodyView()) {
      EXPECT_EQ(bubble->bodyView()->shownLength(), bubbleSelectableText(bubble->inputs()).size());
    }
  }

  // Within one message the piece selects by itself.
  drag(pieceOf(feed, "m3"), 0, pieceOf(feed, "m3"), 5);
  EXPECT_FALSE(feed->hasExtendedSelection());
  EXPECT_EQ(pieceOf(feed, "m3")->selectedText(), QStringLiteral("Alpha"));

  struct Case {
    const char* what;
    const char* from;
    int fromOffset;
    const char* to;
    int toOffset;
    const char* copied;
  };
  const Case cases[] = {
      {"downwards", "m3", 2, "m1", 7, "pha one\nBravo two\nCharlie"},
      {"upwards, copied top to bottom", "m0", 5, "m2", 6, "two\nCharlie three\nDelta"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    drag(pieceOf(feed, c.from), c.fromOffset, pieceOf(feed, c.to), c.toOffset);
    ASSERT_TRUE(feed->hasExtendedSelection());
    EXPECT_EQ(feed->extendedSelectionText(), QString::fromUtf8(c.copied));
    // The message in between shows selected whole.
    EXPECT_FALSE(pieceOf(feed, "m2")->selectedText().isEmpty());
    QGuiApplication::clipboard()->clear();
    QKeyEvent copy(QEvent::KeyPress, Qt::Key_C, Qt::ControlModifier);
    QCoreApplication::sendEvent(feed, &copy);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QString::fromUtf8(c.copied));
  }
  EXPECT_EQ(pieceOf(feed, "m1")->selectedText(), QStringLiteral("Charlie three"));

  // Scrolled away and back, the selection is still there and shows on the rebound rows.
  feed->jumpTo(feed->maxExtent());
  EXPECT_FALSE(shownBubble(feed, QStringLiteral("m1")));
  EXPECT_EQ(feed->extendedSelectionText(), QStringLiteral("two\nCharlie three\nDelta"));
  feed->jumpTo(0);
  ASSERT_TRUE(pieceOf(feed, "m1"));
  EXPECT_EQ(pieceOf(feed, "m1")->selectedText(), QStringLiteral("Charlie three"));
  // Ctrl+C in a selected piece copies the whole selection too.
  QGuiApplication::clipboard()->clear();
  QKeyEvent copy(QEvent::KeyPress, Qt::Key_C, Qt::ControlModifier);
  QCoreApplication::sendEvent(pieceOf(feed, "m1"), &copy);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("two\nCharlie three\nDelta"));

  // Pressing the scroll bar scrolls it; a click among the messages ends it.
  ASSERT_TRUE(feed->verticalScrollBar()->isVisible());
  click(feed->verticalScrollBar(), {feed->verticalScrollBar()->width() / 2, 4});
  EXPECT_TRUE(feed->hasExtendedSelection());
  feed->jumpTo(0);
  click(shownBubble(feed, QStringLiteral("m3")), {4, 4});
  EXPECT_FALSE(feed->hasExtendedSelection());
  EXPECT_TRUE(pieceOf(feed, "m1")->selectedText().isEmpty());
  EXPECT_TRUE(pieceOf(feed, "m2")->selectedText().isEmpty());
  page->model().dispose();
}

// Rows off screen are measured one after another on bubbles kept for the purpose (a bubble
// bound again keeps its widgets and changes their texts), shared by the feeds of a window. Every
// row brought on screen shows at the height a new bubble of its message measures in that place:
// in a bare window, under the window's style sheet, on a page with a theme and strings of its
// own, and under a page whose style sheet sets another font or pads the labels (that feed
// measures on bubbles of its own). A second chat of the window builds no measurer where the
// first one's fit.
TEST(FeedMeasuring, RowsMeasuredOffScreenShowAtTheHeightTheirBubblesAskFor) {
  QList<ChatMessage> messages;
  static const char* const kBodies[] = {
      "Short one.",
      "A longer message that wraps over a few lines in a bubble of this width: `code`, **bold**, "
      "~~struck~~ and a [link](https://quorvale.example/docs) to the document, and then some more.",
      "- first point\n- second point\n- third point",
      "See **the plan** at https://quorvale.example/rooms before _Thursday_.",
      "Two\nlines",
  };
  for (int i = 0; i < 40; ++i) {
    auto m = msg("$m" + std::to_string(i), kNow - 7LL * 60'000 * i, i % 3 ? kPeer : kMe);
    m.body = kBodies[i % 5];
    if (i % 7 == 6) {
      m.msgType = "m.image";
      m.body = "photo.jpg";
      proto::AttachmentRef a;
      a.mxcUrl = "mxc://kiv/p" + std::to_string(i);
      a.mimeType = "image/jpeg";
      a.originalFilename = "photo.jpg";
      a.width = 1200;
      a.height = 300 + 100 * (i % 4);
      m.attachment = a;
    }
    messages.append(ChatMessage::fromServer(m));
  }
  const auto inputs = [](const QList<ChatMessage>& list, int index, const FeedAlbums&) {
    MessageBubbleInputs in;
    in.isMine = list[index].senderMessengerUserId() == kMe;
    in.isGroup = true;
    in.showAvatar = !in.isMine;
    in.showSenderName = !in.isMine && index % 2 == 0;
    if (index % 4 == 1) in.reactions = {ReactionGroup{QStringLiteral("👍"), 3, true}};
    if (index % 8 == 3) {
      in.reactions = {ReactionGroup{QStringLiteral("🎉"), 12, false}, ReactionGroup{QStringLiteral("🔥"), 1, false},
                      ReactionGroup{QStringLiteral("👀"), 2, true}, ReactionGroup{QStringLiteral("✅"), 7, false}};
    }
    return in;
  };
  UiContext themed;
  themed.theme = QuorvaleTheme::glassPaper()->applyTo(AppTheme{});
  themed.bundle = QuorvaleTheme::glassPaper();
  themed.kivStrings = KivL10n::forLanguage(UiLanguage::ru);
  struct Case {
    const char* name;
    QString windowSheet;
    QString pageSheet;
    bool pageContext;
    bool shared;
  };
  const Case cases[] = {
      {"bare window", {}, {}, false, true},
      {"window style sheet", QStringLiteral("QWidget{font-size:13px;}"), {}, false, true},
      {"page with its own theme and strings", {}, {}, true, true},
      {"page style sheet with another font", {}, QStringLiteral("QWidget{font-size:17px;}"), false, false},
      {"page style sheet padding the labels", {}, QStringLiteral("QLabel{padding:5px;}"), false, false},
  };
  const auto measurers = [](const QWidget& window) {
    int n = 0;
    for (auto* b : window.findChildren<MessageBubble*>()) {
      n += b->testAttribute(Qt::WA_DontShowOnScreen);
    }
    return n;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QWidget window;
    window.setStyleSheet(c.windowSheet);
    window.resize(420, 560);
    auto* page = new QWidget(&window);
    page->setStyleSheet(c.pageSheet);
    page->setGeometry(window.rect());
    if (c.pageContext) UiContext::set(page, themed);
    window.show();
    const auto open = [&] {
      auto feed = std::make_unique<FeedView>(page);
      feed->setInputsBuilder(inputs);
      feed->setGeometry(page->rect());
      feed->show();
      feed->setMessages(messages);
      QCoreApplication::processEvents();
      return feed;
    };
    open().reset();
    const int built = measurers(window);
    auto feed = open();
    if (c.shared) {
      EXPECT_GT(built, 0);
      EXPECT_EQ(measurers(window), built);
    }
    std::set<QString> seen;
    for (double offset = 0;; offset = std::min(offset + feed->viewportExtent() / 2, feed->maxExtent())) {
      feed->jumpTo(offset);
      QCoreApplication::processEvents();
      for (auto* bubble : feed->viewport()->findChildren<MessageBubble*>(Qt::FindDirectChildrenOnly)) {
        if (!onScreen(feed.get(), bubble) || !bubble->inputs().message) continue;
        const QString id = *bubble->inputs().message->matrixEventId();
        seen.insert(id);
        const int index = static_cast<int>(messages.indexOf(*bubble->inputs().message));
        MessageBubble fresh(page);
        fresh.setAttribute(Qt::WA_DontShowOnScreen);
        fresh.show();
        MessageBubbleInputs in = inputs(messages, index, FeedAlbums{});
        in.message = messages[index];
        fresh.bind(in);
        fresh.ensurePolished();
        fresh.setFixedWidth(bubble->width());
        fresh.layout()->activate();
        EXPECT_EQ(bubble->height(), fresh.heightForWidth(bubble->width())) << id.toStdString();
      }
      if (offset >= feed->maxExtent()) break;
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(messages.size()));
  }
}

// A row measured off screen hands the text it laid out to the bubble that shows it later:
// scrolling through a feed of texts never shown before lays none of them out again, and each
// shows as a fresh layout of its text at the width it has. A new width, and an edited text,
// are laid out anew.
TEST(FeedMeasuring, ShownRowsPaintTheTextsLaidOutToMeasureThem) {
  static const char* const kBodies[] = {
      "Short one, number %1.",
      "A longer message, number %1, that wraps over a few lines in a bubble of this width: `code`, "
      "**bold**, ~~struck~~ and a [link](https://quorvale.example/docs) to the document.",
      "- point %1\n- second point\n- third point",
  };
  QList<ChatMessage> messages;
  for (int i = 0; i < 150; ++i) {
    auto m = msg("$t" + std::to_string(i), kNow - 7LL * 60'000 * i, i % 3 ? kPeer : kMe);
    m.body = QString::fromLatin1(kBodies[i % 3]).arg(i).toStdString();
    messages.append(ChatMessage::fromServer(m));
  }
  QWidget window;
  window.resize(420, 560);
  auto* feed = new FeedView(&window);
  feed->setInputsBuilder([](const QList<ChatMessage>& list, int index, const FeedAlbums&) {
    MessageBubbleInputs in;
    in.isMine = list[index].senderMessengerUserId() == kMe;
    in.isGroup = true;
    in.showAvatar = !in.isMine;
    return in;
  });
  feed->setGeometry(window.rect());
  window.show();
  feed->setMessages(messages);
  QCoreApplication::processEvents();

  // Every text on screen, against a document of its own laid out at the piece's width.
  std::set<QString> shownBodies;
  const auto checkShown = [&](const char* when) {
    SCOPED_TRACE(when);
    for (auto* bubble : feed->viewport()->findChildren<MessageBubble*>(Qt::FindDirectChildrenOnly)) {
      if (!onScreen(feed, bubble) || !bubble->inputs().message) continue;
      const QString& body = bubble->inputs().message->body();
      auto* piece = bubble->bodyView() ? bubble->bodyView()->findChild<RichTextPiece*>() : nullptr;
      ASSERT_NE(piece, nullptr) << body.toStdString();
      BodyTextInputs in;
      in.text = body;
      QTextDocument fresh;
      fillDocument(fresh, bodySpans(in), piece->font(), Qt::black);
      fresh.setTextWidth(piece->width());
      EXPECT_EQ(piece->plainText(), fresh.toPlainText());
      EXPECT_EQ(piece->height(), static_cast<int>(std::ceil(fresh.size().height()))) << body.toStdString();
      shownBodies.insert(body);
    }
  };
  const auto scrollThrough = [&](const char* when) {
    for (double offset = 0;; offset = std::min(offset + feed->viewportExtent() / 2, feed->maxExtent())) {
      feed->jumpTo(offset);
      QCoreApplication::processEvents();
      checkShown(when);
      if (offset >= feed->maxExtent()) break;
    }
    feed->jumpTo(0);
    QCoreApplication::processEvents();
  };
  const auto laid = RichTextPiece::layoutsMade();
  scrollThrough("measured");
  EXPECT_EQ(RichTextPiece::layoutsMade(), laid) << "texts laid out again as their rows came on screen";
  EXPECT_EQ(shownBodies.size(), static_cast<std::size_t>(messages.size()));

  feed->setGeometry(0, 0, 330, window.height());
  QCoreApplication::processEvents();
  scrollThrough("narrower");

  auto edited = msg("$t0", kNow, kMe);
  edited.body = "Short one, number 0, edited to wrap over a few lines of the bubble at the width it has now.";
  messages[0] = ChatMessage::fromServer(edited);
  feed->setMessages(messages);
  QCoreApplication::processEvents();
  shownBodies.clear();
  checkShown("edited");
  EXPECT_TRUE(shownBodies.contains(messages[0].body()));
}

// The day chip keeps its text readable (WCAG AA) over every colour of the wallpaper (blobs blend
// up to white, shadows down to black), in the dark Sunset theme and the light White one.
TEST(DayChip, ReadsOverEveryColourOfTheWallpaper) {
  for (auto palette : {GlassPalette::sunset, GlassPalette::paper}) {
    const GlassInk ink = QuorvaleTheme::buildGlass(palette)->applyTo(AppTheme{}).glassInk();
    const auto [chip, text] = dateChipColors(ink);
    const WallpaperDesign design = wallpaperDesign(palette);
    std::vector<Argb> behind = {design.base, 0xFFFFFFFF, 0xFF000000};
    for (const auto& blob : design.blobs) behind.push_back(blob.color);
    for (Argb colour : behind) {
      EXPECT_GE(contrastRatio(compositeOver(chip, colour), text), 4.5)
          << static_cast<int>(palette) << " over " << std::hex << colour;
    }
  }
}

}  // namespace
}  // namespace kiv::messenger
