// The frame of a loading page: the header's refresh by key and button, and the body's states.
#include <gtest/gtest.h>

#include <memory>

#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPaintEngine>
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

  // Where both scroll bars show, the clear list leaves the square between them unpainted: a
  // square there would stand past the panel's rounded corner.
  list->setStyleSheet(u"QAbstractScrollArea::corner { background: red; }"_s);
  list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  QCoreApplication::sendPostedEvents();
  shot.fill(Qt::transparent);
  const_cast<KivListPanel*>(panel)->render(&shot, QPoint(), QRegion(), QWidget::RenderFlags(QWidget::DrawChildren));
  const QPoint corner = list->geometry().bottomRight() - QPoint(3, 3);
  EXPECT_NE(shot.pixel(corner), qRgb(255, 0, 0)) << "no square between the scroll bars";
}

namespace {

// What a paint hands its engine: the rounded outlines (paths and polygons) apart from plain
// rectangles.
class OutlineCounter final : public QPaintEngine {
 public:
  OutlineCounter() : QPaintEngine(QPaintEngine::AllFeatures) {}
  bool begin(QPaintDevice*) override { return true; }
  bool end() override { return true; }
  void updateState(const QPaintEngineState&) override {}
  Type type() const override { return QPaintEngine::User; }
  void drawPath(const QPainterPath&) override { ++outlines; }
  void drawPolygon(const QPointF*, int, PolygonDrawMode) override { ++outlines; }
  void drawRects(const QRectF*, int count) override { rects += count; }
  void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override {}
  int outlines = 0;
  int rects = 0;
};

class CountingDevice final : public QPaintDevice {
 public:
  explicit CountingDevice(QSize size) : size_(size) {}
  QPaintEngine* paintEngine() const override { return &engine; }
  mutable OutlineCounter engine;

 protected:
  int metric(PaintDeviceMetric m) const override {
    switch (m) {
      case PdmWidth: return size_.width();
      case PdmHeight: return size_.height();
      case PdmDpiX: case PdmDpiY: case PdmPhysicalDpiX: case PdmPhysicalDpiY: return 96;
      case PdmDepth: return 32;
      case PdmDevicePixelRatio: return 1;
      case PdmDevicePixelRatioScaled: return int(QPaintDevice::devicePixelRatioFScale());
      default: return 1000;
    }
  }

 private:
  QSize size_;
};

}  // namespace

// A row's update repaints the panel behind it (the list is clear): the part clear of the edge
// and the rounded corners is filled plainly, as the whole panel's paint fills it, without the
// antialiased outline; a part at a corner still gets the rounded edge.
TEST(PageSkeleton, ARowsRepaintFillsThePanelPlainlyAwayFromItsEdge) {
  std::unique_ptr<QWidget> page(kivListPage(new QListView));
  page->resize(300, 400);
  page->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(page.get()));
  auto* panel = page->findChild<KivListPanel*>();
  ASSERT_NE(panel, nullptr);
  const QRect row(KivListPanel::kInset, 180, panel->width() - 2 * KivListPanel::kInset, 56);
  const QRect corner(0, 0, 40, 40);

  CountingDevice middle(panel->size());
  panel->render(&middle, QPoint(), QRegion(row), QWidget::RenderFlags());
  EXPECT_EQ(middle.engine.outlines, 0) << "a row away from the edge fills without the rounded outline";
  EXPECT_GT(middle.engine.rects, 0);
  CountingDevice top(panel->size());
  panel->render(&top, QPoint(), QRegion(corner), QWidget::RenderFlags());
  EXPECT_GT(top.engine.outlines, 0) << "a corner keeps its rounded edge";

  // The same pixels as the whole panel's paint, inside the row and at the corner (a region is
  // rendered from the target's top-left).
  auto shot = [&](const QRegion& region) {
    QImage image(panel->size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    panel->render(&image, QPoint(), region, QWidget::RenderFlags());
    return image;
  };
  const QImage whole = shot(QRegion(panel->rect()));
  for (const QRect& part : {row, corner}) {
    const QImage partial = shot(QRegion(part));
    int unlike = 0;
    for (int y = part.top(); y <= part.bottom(); ++y)
      for (int x = part.left(); x <= part.right(); ++x) unlike += partial.pixel(x - part.left(), y - part.top()) != whole.pixel(x, y);
    EXPECT_EQ(unlike, 0) << "in " << part.x() << "," << part.y();
  }
}
