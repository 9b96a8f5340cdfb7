// The chat page's widgets offscreen over the faked surroundings: the feed realises only the
// rows on screen at their measured heights, keeps the reader's place when messages arrive and
// carries the controls automation looks for.
#include <gtest/gtest.h>

#include <QToolButton>

#include "chat/chat_screen.h"
#include "chat/feed_view.h"
#include "chat_test_support.h"

namespace kiv::messenger {
namespace {

using namespace chat_testing;

class ChatViewsTest : public ChatScreenTest {
 protected:
  std::unique_ptr<ChatScreen> open(int messages) {
    for (int i = 0; i < messages; ++i)
      rpc->defaultPage.messages.push_back(msg("m" + std::to_string(i), kNow - 60'000LL * (i + 1), i % 3 ? kPeer : kMe));
    auto page = std::make_unique<ChatScreen>(ChatScreenParams{.roomId = 7}, services());
    page->resize(480, 640);
    page->show();
    settle();
    return page;
  }
};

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
  EXPECT_NE(page->findChild<QToolButton*>(QStringLiteral("chatJumpToLatestButton")), nullptr);
  EXPECT_NE(page->findChild<QWidget*>(QStringLiteral("chatStickyDate")), nullptr);
  page->model().dispose();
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

}  // namespace
}  // namespace kiv::messenger
