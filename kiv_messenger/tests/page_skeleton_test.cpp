// The frame of a loading page: the header's refresh by key and button, and the body's states.
#include <gtest/gtest.h>

#include <memory>

#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include "ui/glass_backdrop.h"
#include "ui/page_skeleton.h"
#include "ui/shared_components.h"

using namespace kiv::messenger;
using namespace Qt::StringLiterals;

TEST(PageSkeleton, F5AnywhereInThePageAndTheButtonRefresh) {
  QWidget page;
  auto* layout = new QVBoxLayout(&page);
  auto* header = new KivPageHeader(&page, u"Bots"_s);
  layout->addWidget(header);
  auto* field = new QLineEdit(&page);
  layout->addWidget(field);
  int refreshes = 0;
  KivIconButton* button = header->addRefresh([&] { ++refreshes; }, u"Refresh"_s);
  EXPECT_EQ(header->title()->text(), u"Bots"_s);
  EXPECT_EQ(header->title()->textFormat(), Qt::PlainText);
  EXPECT_EQ(button->parentWidget(), header) << "the button sits in the bar";
  page.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
  button->click();
  EXPECT_EQ(refreshes, 1);
  // A focused field inside the page leaves F5 to the page.
  field->setFocus();
  QTest::keyClick(field, Qt::Key_F5);
  EXPECT_EQ(refreshes, 2);
}

TEST(PageSkeleton, TheBodyShowsOneStateAndOnlyTheShownActionRuns) {
  KivPageStack stack(nullptr);
  auto* list = new QWidget(&stack);
  auto* other = new QWidget(&stack);
  stack.addContent(list);
  stack.addContent(other);
  EXPECT_EQ(stack.state(), KivPageStack::State::loading) << "a page starts loading";

  int retries = 0;
  stack.showMessage(u"Could not load"_s, u"Retry"_s, [&] { ++retries; });
  KivMessagePage* message = stack.messagePage();
  EXPECT_EQ(stack.state(), KivPageStack::State::message);
  EXPECT_EQ(stack.currentWidget(), message);
  EXPECT_EQ(message->text()->text(), u"Could not load"_s);
  EXPECT_EQ(message->text()->textFormat(), Qt::PlainText);
  EXPECT_TRUE(message->action()->isVisibleTo(message));
  message->action()->click();
  EXPECT_EQ(retries, 1);
  // A message without an action hides the button and drops the earlier action.
  stack.showMessage(u"Nothing here yet"_s);
  EXPECT_FALSE(message->action()->isVisibleTo(message));
  message->action()->click();
  EXPECT_EQ(retries, 1);

  // The message page sits between the loading page and the content, made late or not.
  EXPECT_EQ(stack.indexOf(message), 1);
  const struct {
    std::function<void()> show;
    KivPageStack::State state;
    QWidget* page;
  } cases[] = {
      {[&] { stack.showContent(); }, KivPageStack::State::content, list},
      {[&] { stack.showContent(other); }, KivPageStack::State::content, other},
      {[&] { stack.showLoading(); }, KivPageStack::State::loading, stack.widget(0)},
      {[&] { stack.showMessage(); }, KivPageStack::State::message, message},
  };
  for (const auto& c : cases) {
    c.show();
    EXPECT_EQ(stack.state(), c.state);
    EXPECT_EQ(stack.currentWidget(), c.page);
  }
}

TEST(PageSkeleton, AScreensOwnMessageWidgetTakesTheMessagePlace) {
  KivPageStack stack(nullptr, u"loadingBar"_s);
  auto* list = new QWidget(&stack);
  stack.addContent(list);
  auto* label = new QLabel(&stack);
  stack.setMessageWidget(label);
  EXPECT_EQ(stack.indexOf(label), 1);
  EXPECT_EQ(stack.messagePage(), nullptr) << "no second message page";
  stack.showContent();
  EXPECT_EQ(stack.currentWidget(), list);
  stack.showMessage();
  EXPECT_EQ(stack.state(), KivPageStack::State::message);
  EXPECT_NE(stack.findChild<QWidget*>(u"loadingBar"_s), nullptr);
}

// A list page lays its list on the rounded panel: the list drops its own frame and background,
// its rows keep clear of the rounded edge, and painters inside see the reading tint.
TEST(PageSkeleton, AListPageLaysItsListOnTheRoundedPanel) {
  auto* list = new QListView;
  list->setFrameShape(QFrame::StyledPanel);
  std::unique_ptr<QWidget> page(kivListPage(list));
  page->resize(300, 400);
  page->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(page.get()));
  const KivListPanel* panel = KivListPanel::under(list->viewport());
  ASSERT_NE(panel, nullptr);
  EXPECT_EQ(panel->parentWidget(), page.get());
  EXPECT_EQ(list->frameShape(), QFrame::NoFrame);
  EXPECT_FALSE(list->viewport()->autoFillBackground());
  EXPECT_TRUE(GlassBackdrop::liesOnReadingTint(list));
  EXPECT_EQ(list->geometry().topLeft(), QPoint(KivListPanel::kInset, KivListPanel::kInset));
  EXPECT_EQ(list->geometry().right(), panel->width() - 1 - KivListPanel::kInset);
  QImage shot(panel->size(), QImage::Format_ARGB32_Premultiplied);
  shot.fill(Qt::transparent);
  const_cast<KivListPanel*>(panel)->render(&shot, QPoint(), QRegion(), QWidget::RenderFlags());
  EXPECT_EQ(qAlpha(shot.pixel(1, 1)), 0) << "the corner is rounded off";
  EXPECT_GE(qAlpha(shot.pixel(panel->width() / 2, panel->height() / 2)), 200) << "the rows lie on the tint";
}
