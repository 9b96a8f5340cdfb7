// The frame of a loading page: the header's refresh by key and button, and the body's states.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <vector>

#include <QCoreApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QVBoxLayout>

#include "ui/glass_backdrop.h"
#include "ui/page_skeleton.h"
#include "ui/shared_components.h"
#include "ui/theme_access.h"
#include "ui/wallpaper.h"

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
  const QImage shot = page->grab().toImage();
  const QRgb under = page->palette().color(QPalette::Window).rgba();
  EXPECT_EQ(shot.pixel(panel->pos() + QPoint(1, 1)), under) << "the corner is rounded off: the page shows there";
  EXPECT_NE(shot.pixel(panel->geometry().center()), under) << "the rows lie on the tint";

  // Where both scroll bars show, the clear list leaves the square between them unpainted: a
  // square there would stand past the panel's rounded corner.
  list->setStyleSheet(u"QAbstractScrollArea::corner { background: red; }"_s);
  list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  QCoreApplication::sendPostedEvents();
  const QImage barred = page->grab().toImage();
  const QPoint corner = list->mapTo(page.get(), list->rect().bottomRight() - QPoint(3, 3));
  EXPECT_NE(barred.pixel(corner), qRgb(255, 0, 0)) << "no square between the scroll bars";
}

// The panel keeps its look over what lies under it as a picture: a row's repaint copies from it
// and makes none, and a new wallpaper or size makes it again, so the corners and the tint show
// the wallpaper of now.
TEST(PageSkeleton, ARowsRepaintCopiesThePanelsKeptPicture) {
  QWidget window;
  window.resize(320, 420);
  auto* wallpaper = new GlassBackground(GlassPalette::sunset, false, &window);
  auto* list = new QListView;
  QWidget* page = kivListPage(list, &window);
  const auto lay = [&](QSize size) {
    window.resize(size);
    wallpaper->setGeometry(window.rect());
    page->setGeometry(window.rect());
    wallpaper->ensureImage();
  };
  lay(window.size());
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  auto* panel = page->findChild<KivListPanel*>();
  ASSERT_NE(panel, nullptr);
  window.repaint();
  const int made = panel->picturesMade();
  ASSERT_GT(made, 0);
  // The window as painted: the offscreen platform grabs its backing store.
  const auto shown = [&] {
    return window.screen()->grabWindow(window.winId()).toImage().convertToFormat(QImage::Format_RGB32);
  };
  const QImage before = window.grab().toImage().convertToFormat(QImage::Format_RGB32);
  for (int y : {0, 56, 112}) list->viewport()->repaint(QRect(0, y, list->viewport()->width(), 56));
  EXPECT_EQ(panel->picturesMade(), made) << "a row's repaint copies the kept picture";
  EXPECT_EQ(shown(), before) << "as a fresh render of the window shows it";

  // What the window shows where the panel's corner is rounded off, and in its middle (the tint).
  const auto corner = [&] { return panel->mapTo(&window, QPoint(1, 1)); };
  const auto middle = [&] { return panel->mapTo(&window, panel->rect().center()); };
  const auto wallpaperAt = [&](QPoint at) { return wallpaper->cache().current()->pixel(at); };
  EXPECT_EQ(before.pixel(corner()), wallpaperAt(corner()));
  const QRgb tintBefore = before.pixel(middle());
  EXPECT_NE(tintBefore, wallpaperAt(middle()));

  // A new wallpaper: Qt repaints only the wallpaper, which takes its opaque covers for done.
  wallpaper->setPalette(GlassPalette::ember);
  wallpaper->ensureImage();
  QCoreApplication::processEvents();
  EXPECT_GT(panel->picturesMade(), made) << "a new wallpaper makes the picture again";
  QImage now = shown();
  EXPECT_EQ(now.pixel(corner()), wallpaperAt(corner()));
  EXPECT_NE(now.pixel(corner()), before.pixel(corner()));
  EXPECT_NE(now.pixel(middle()), tintBefore);

  lay(QSize(360, 460));
  QCoreApplication::processEvents();
  now = shown();
  const QPoint farCorner = panel->mapTo(&window, QPoint(panel->width() - 2, panel->height() - 2));
  EXPECT_EQ(now.pixel(farCorner), wallpaperAt(farCorner)) << "the picture follows the panel's size";
}

// Inks found inside a paint's frame are the ones found without it, for each widget and box in
// any order, and a frame keeps nothing past its paint: a widget moved since reads its new place.
TEST(PageSkeleton, PaintedInkInAFrameMatchesInkFoundAfresh) {
  QWidget window;
  window.resize(600, 800);
  auto* wallpaper = new GlassBackground(GlassPalette::sunset, false, &window);
  wallpaper->setGeometry(window.rect());
  wallpaper->ensureImage();
  auto* left = new QWidget(&window);
  left->setGeometry(0, 0, 300, 800);
  auto* right = new QWidget(&window);
  right->setGeometry(300, 0, 300, 800);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

  struct Ask {
    QWidget* widget;
    QRect box;
    QColor hue;
  };
  std::vector<Ask> asks;
  for (QWidget* w : {left, right}) {
    for (int y : {0, 260, 520, 740}) {
      for (QColor hue : {QColor(0x80, 0x80, 0x80), QColor(0xC0, 0x50, 0x30, 160)}) asks.push_back({w, QRect(0, y, 300, 56), hue});
    }
    asks.push_back({w, QRect(), QColor(0x90, 0x90, 0x90)});
  }
  std::vector<QRgb> fresh;
  for (const Ask& a : asks) fresh.push_back(paintedInk(a.hue, a.widget, a.box).rgba());
  ASSERT_GT(std::set<QRgb>(fresh.begin(), fresh.end()).size(), 4u) << "the backdrop must tell the boxes apart";
  {
    PaintedInkFrame frame;
    // Twice, the second pass backwards: rows and widgets asked in any order.
    for (std::size_t i = 0; i < asks.size(); ++i) {
      EXPECT_EQ(paintedInk(asks[i].hue, asks[i].widget, asks[i].box).rgba(), fresh[i]) << i;
    }
    for (std::size_t i = asks.size(); i-- > 0;) {
      EXPECT_EQ(paintedInk(asks[i].hue, asks[i].widget, asks[i].box).rgba(), fresh[i]) << i;
    }
  }
  // A box and hue that read apart on the two halves.
  const std::size_t half = asks.size() / 2;
  std::size_t same = 0;
  while (same + 1 < half && fresh[same] == fresh[same + half]) ++same;
  ASSERT_NE(fresh[same], fresh[same + half]) << "the two places must read apart";
  const Ask& onRight = asks[same + half];
  ASSERT_EQ(onRight.widget, right);
  const QRgb there = fresh[same + half];
  {
    PaintedInkFrame frame;
    EXPECT_EQ(paintedInk(onRight.hue, left, onRight.box).rgba(), fresh[same]);
  }
  left->move(300, 0);
  PaintedInkFrame frame;
  EXPECT_EQ(paintedInk(onRight.hue, left, onRight.box).rgba(), there) << "a moved widget reads its new place";
}
