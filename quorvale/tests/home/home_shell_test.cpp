// The home screen's section navigation: the mode choice, the bars and kebab with CRM hidden,
// the scope's reach, and the CRM section's availability and first-visit build.
#include <QApplication>
#include <QImage>
#include <QListView>
#include <QMenu>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QTreeView>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "async/detach.h"
#include "home/glass_app_shell.h"
#include "home/glass_nav.h"
#include "nested_loop_test_support.h"
#include "theme/theme_controller.h"
#include "ui/text_scale.h"
#include "ui/theme_access.h"
#include "utils/memory_key_value_store.h"
#include "widgets/navigator.h"
#include "widgets/ui_context.h"

namespace quorvale {
namespace {

using kiv::messenger::NavStyleController;

TEST(HomeNavTest, ModeChoice) {
  struct Case {
    NavStyle style;
    double width;
    GlassNavMode want;
  };
  for (const Case& c : std::vector<Case>{{NavStyle::automatic, 799.9, GlassNavMode::bottomNav},
                                         {NavStyle::automatic, 800, GlassNavMode::kebab},
                                         {NavStyle::kebab, 300, GlassNavMode::kebab},
                                         {NavStyle::sideRail, 2000, GlassNavMode::sideRail},
                                         {NavStyle::bottomNav, 2000, GlassNavMode::bottomNav}})
    EXPECT_EQ(chooseNavMode(c.style, c.width), c.want) << c.width;
  auto strings = lookupQuorvaleL10n(QLocale(QLocale::English));
  EXPECT_EQ(glassNavTabLabel(2, *strings), QStringLiteral("CRM"));
  EXPECT_EQ(glassNavTabLabel(7, *strings), QStringLiteral("Profile"));
}

struct FakeSession {
  std::optional<kiv::proto::MessengerSession> session;
  kiv::async::Broadcast<int> changes;
  HomeSession home() {
    return {[this] { return session; },
            [this](std::function<void()> fn) { return changes.listen([fn](const int&) { fn(); }); }};
  }
  void set(bool enabled, std::optional<std::vector<std::string>> roles) {
    kiv::proto::MessengerSession s;
    s.crmEnabled = enabled;
    s.crmRoles = std::move(roles);
    session = s;
    changes.publish(0);
  }
};

TEST(HomeNavTest, WithCrmHiddenProfileKeepsIndexThree) {
  FakeSession session;
  session.set(true, std::vector<std::string>{});  // enabled, but no roles
  NavStyleController styles(std::make_shared<kiv::messenger::MemoryKeyValueStore>());
  GlassAppShell shell({}, session.home(), &styles);
  shell.resize(700, 600);
  shell.show();
  ASSERT_FALSE(shell.crmShown());
  auto* bar = shell.scaffold()->bottomNav();
  ASSERT_EQ(shell.scaffold()->mode(), GlassNavMode::bottomNav);
  QStringList labels;
  for (QToolButton* tab : bar->tabs()) labels << tab->accessibleName();
  EXPECT_EQ(labels, (QStringList{QStringLiteral("Chats"), QStringLiteral("Monitoring"), QStringLiteral("Profile")}));
  bar->tabFor(3)->click();
  EXPECT_EQ(shell.currentIndex(), 3);
  EXPECT_TRUE(shell.scaffold()->bottomNav()->tabFor(3)->isChecked());

  // A wide window switches to the kebab live; its menu offers the same three rows.
  shell.resize(800, 600);
  EXPECT_EQ(shell.scaffold()->mode(), GlassNavMode::kebab);
  auto* kebab = shell.section(3)->findChild<GlassNavKebab*>();
  ASSERT_TRUE(kebab);
  EXPECT_TRUE(kebab->isVisibleTo(&shell));
  std::vector<int> rows;
  for (const auto& row : kebab->rows()) rows.push_back(row.index);
  EXPECT_EQ(rows, (std::vector<int>{0, 1, 3}));
  kebab->choose(1);
  EXPECT_EQ(shell.currentIndex(), 1);
  // The preference wins over the width.
  kiv::async::detach(styles.setStyle(NavStyle::sideRail));
  EXPECT_EQ(shell.scaffold()->mode(), GlassNavMode::sideRail);
  EXPECT_FALSE(kebab->isVisibleTo(&shell));
}

TEST(HomeNavTest, KebabReachesOnlyScreensInsideTheShell) {
  NavStyleController styles;
  QStackedWidget root;
  kiv::messenger::Navigator nav(&root);
  GlassNavKebab* inside = nullptr;
  nav.push([&] {
    auto* scaffoldContent = new QWidget();
    inside = new GlassNavKebab(scaffoldContent);
    auto* scaffold = new GlassNavScaffold(scaffoldContent, &styles);
    scaffold->resize(1000, 600);
    scaffold->setState(false, 9, nullptr);  // an index outside 0..3
    return scaffold;
  });
  GlassNavKebab* pushed = nullptr;
  nav.push([&] {
    auto* page = new QWidget();
    pushed = new GlassNavKebab(page);
    return page;
  });
  EXPECT_TRUE(kiv::messenger::glassNavKebabEnabled(inside));
  EXPECT_EQ(inside->shownIndex(), 0);
  EXPECT_FALSE(kiv::messenger::glassNavKebabEnabled(pushed));
}

// The kebab's pill takes the colours of every theme it is shown in: its fill is the theme's
// primary and its picture is drawn in the ink on primary, after each switch as at the start.
TEST(HomeNavTest, TheKebabFollowsEveryThemeChange) {
  using kiv::messenger::QuorvaleThemeId;
  const auto themed = [](QuorvaleThemeId theme) {
    kiv::messenger::UiContext context;
    context.bundle = kiv::messenger::buildSdkTheme(theme);
    context.theme = context.bundle->applyTo(kiv::messenger::AppTheme{});
    return context;
  };
  NavStyleController styles;
  QWidget window;
  kiv::messenger::UiContext::set(&window, themed(QuorvaleThemeId::sunset));
  auto* content = new QWidget();
  auto* kebab = new GlassNavKebab(content);
  auto* scaffold = new GlassNavScaffold(content, &styles, &window);
  scaffold->resize(1000, 600);
  scaffold->setState(false, 0, nullptr);
  window.show();
  ASSERT_TRUE(kebab->isVisible());
  struct Look {
    QString fill;
    QRgb picture = 0;  // the most opaque pixel of the picture
  };
  const auto look = [&] {
    Look l;
    const QString sheet = kebab->styleSheet();
    const auto at = sheet.indexOf(QStringLiteral("background: "));
    if (at >= 0) l.fill = sheet.mid(at + 12, 7);
    const QImage image = kebab->icon().pixmap(QSize(34, 20), 2.0).toImage();
    int alpha = 0;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) {
        const QRgb pixel = image.pixel(x, y);
        if (qAlpha(pixel) > alpha) {
          alpha = qAlpha(pixel);
          l.picture = pixel;
        }
      }
    }
    return l;
  };
  for (auto theme : {QuorvaleThemeId::paper, QuorvaleThemeId::sunset, QuorvaleThemeId::oceanic}) {
    SCOPED_TRACE(static_cast<int>(theme));
    kiv::messenger::UiContext::set(&window, themed(theme));
    const auto scheme = kiv::messenger::schemeOf(kebab);
    ASSERT_TRUE(scheme.primary && scheme.onPrimary);
    const Look now = look();
    EXPECT_EQ(now.fill, QColor::fromRgba(*scheme.primary).name());
    EXPECT_EQ(QColor(now.picture).rgb(), QColor::fromRgba(*scheme.onPrimary).rgb());
  }
}

// The kebab's menu is text of the window: its rows grow with the text size.
TEST(HomeNavTest, TheKebabMenuFollowsTheTextSize) {
  NavStyleController styles;
  auto* content = new QWidget();
  auto* kebab = new GlassNavKebab(content);
  GlassNavScaffold scaffold(content, &styles);
  scaffold.resize(1000, 600);
  scaffold.setState(false, 0, nullptr);
  // The size the open menu's rows are drawn in; the menu closes without a choice.
  const auto menuPixels = [kebab] {
    int px = 0;
    QTimer poll;
    poll.setInterval(5);
    QObject::connect(&poll, &QTimer::timeout, [&] {
      auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
      if (!menu) return;
      poll.stop();
      px = QFontInfo(menu->font()).pixelSize();
      menu->close();
    });
    poll.start();
    kebab->click();
    return px;
  };
  const int normal = menuPixels();
  ASSERT_GT(normal, 0);
  kiv::messenger::KivTextScale::instance().setFactor(1.3);
  const int larger = menuPixels();
  kiv::messenger::KivTextScale::instance().setFactor(1.0);
  EXPECT_GE(larger, normal * 1.25);
}

// The side rail holds its longest label whole in either language and at a larger text size, and
// keeps its width through section changes.
TEST(HomeNavTest, TheSideRailHoldsEveryLabelWholeThroughSectionChanges) {
  NavStyleController styles;
  kiv::async::detach(styles.setStyle(NavStyle::sideRail));
  for (const auto& strings : {std::shared_ptr<const QuorvaleL10n>(std::make_shared<QuorvaleL10nEn>()),
                              std::shared_ptr<const QuorvaleL10n>(std::make_shared<QuorvaleL10nRu>())}) {
    for (const double factor : {1.0, 1.3}) {
      SCOPED_TRACE(strings->navMonitoring().toStdString() + " at " + std::to_string(factor));
      kiv::messenger::KivTextScale::instance().setFactor(factor);
      QWidget window;
      kiv::messenger::UiContext context;
      context.appStrings = strings;
      kiv::messenger::UiContext::set(&window, context);
      auto* scaffold = new GlassNavScaffold(new QWidget(), &styles, &window);
      auto chosen = std::make_shared<int>(0);
      auto select = std::make_shared<const std::function<void(int)>>([chosen](int index) { *chosen = index; });
      scaffold->setState(true, 0, select);
      window.resize(1000, 600);
      scaffold->resize(window.size());
      window.show();
      QCoreApplication::processEvents();
      GlassNavTabs* rail = scaffold->sideRail();
      const QSize first = rail->size();
      for (int index : {1, 2, 3, 0}) {
        rail->tabFor(index)->click();
        scaffold->setState(true, *chosen, select);
        QCoreApplication::processEvents();
        EXPECT_EQ(rail->size(), first) << "after choosing " << index;
        ASSERT_EQ(rail->tabs().size(), 4);
        for (QToolButton* tab : rail->tabs()) {
          EXPECT_TRUE(tab->isVisible());
          EXPECT_TRUE(rail->rect().contains(tab->geometry())) << tab->text().toStdString();
          EXPECT_GE(tab->width(), tab->sizeHint().width()) << tab->text().toStdString() << " is cut";
        }
      }
    }
  }
  kiv::messenger::KivTextScale::instance().setFactor(1.0);
}

// A session that ends while the kebab's menu is open deletes the page in the menu's loop.
TEST(HomeNavTest, APageGoingWhileTheKebabMenuIsOpenEndsTheMenuCleanly) {
  NavStyleController styles;
  auto* scaffoldContent = new QWidget();
  auto* kebab = new GlassNavKebab(scaffoldContent);
  auto* scaffold = new GlassNavScaffold(scaffoldContent, &styles);
  scaffold->resize(1000, 600);
  scaffold->setState(false, 0, nullptr);
  ASSERT_FALSE(kebab->rows().empty());
  QPointer<GlassNavScaffold> alive(scaffold);
  auto ended = qvtest::endPageWhenModalShows(scaffold);
  kebab->click();
  EXPECT_TRUE(*ended);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(alive.isNull());
}

TEST(HomeNavTest, CrmIsBuiltOnTheFirstVisitAndAnewAfterItCameBack) {
  FakeSession session;
  int builds = 0;
  HomeSections sections;
  sections.crm = [&](QWidget* header) {
    ++builds;
    auto* page = new QWidget();
    if (header) header->setParent(page);
    return page;
  };
  GlassAppShell shell(sections, session.home());
  EXPECT_FALSE(shell.crmShown());
  EXPECT_TRUE(crmAvailable(std::nullopt) == false);
  session.set(true, std::vector<std::string>{"manager"});
  EXPECT_TRUE(shell.crmShown());
  EXPECT_EQ(builds, 0);  // not before the first visit
  shell.select(2);
  EXPECT_EQ(builds, 1);
  shell.select(0);
  shell.select(2);
  EXPECT_EQ(builds, 1);  // kept while available
  session.set(false, std::vector<std::string>{"manager"});
  EXPECT_EQ(shell.currentIndex(), 0);
  EXPECT_FALSE(shell.crmView());
  session.set(true, std::vector<std::string>{"manager"});
  EXPECT_EQ(builds, 1);
  shell.select(2);
  EXPECT_EQ(builds, 2);
  session.set(true, std::nullopt);
  EXPECT_FALSE(shell.crmShown());
}

// A page shaped like the chat list: header buttons above its list, and the list takes the
// keyboard when the page shows with nothing visible holding it.
class ListPage : public QWidget {
 public:
  ListPage(const QString& name, QWidget* header, QWidget* bar, bool takesKeyboardOnShow, bool tree = false)
      : takes_(takesKeyboardOnShow) {
    auto* column = new QVBoxLayout(this);
    if (header) column->addWidget(header);
    auto* headerButton = new QPushButton(name + QStringLiteral("Header"), this);
    headerButton->setObjectName(name + QStringLiteral("Header"));
    column->addWidget(headerButton);
    if (tree) list_ = new QTreeView(this);
    else list_ = new QListView(this);
    list_->setObjectName(name + QStringLiteral("List"));
    column->addWidget(list_, 1);
    if (bar) column->addWidget(bar);
  }

 protected:
  void showEvent(QShowEvent* e) override {
    QWidget::showEvent(e);
    if (QWidget* w = window(); takes_ && (!w->focusWidget() || !w->focusWidget()->isVisible()))
      list_->setFocus(Qt::OtherFocusReason);
  }

 private:
  bool takes_;
  QAbstractItemView* list_ = nullptr;
};

// Sections chosen by keys alone in each navigation style, through the window system: Tab until
// the section's tab (or the kebab) holds the keyboard, Space, and in the kebab's menu Enter on
// the section's row. The keyboard then lands where the section's page opens with it, not on
// whatever follows the bar's old tabs in the focus chain, and never nowhere.
TEST(HomeNavTest, ASectionChosenByKeysOpensWithTheKeyboardWhereItsPageDoes) {
  struct Step {
    int index;
    const char* want;
  };
  // CRM's page has no list: its first control takes the keyboard.
  const std::vector<Step> steps{{2, "crmFirst"}, {1, "monitoringList"}, {3, "profileList"},
                                {0, "chatsList"},  {3, "profileList"},   {2, "crmFirst"}, {0, "chatsList"}};
  for (const NavStyle style : {NavStyle::bottomNav, NavStyle::sideRail, NavStyle::kebab}) {
    SCOPED_TRACE(static_cast<int>(style));
    NavStyleController styles;
    kiv::async::detach(styles.setStyle(style));
    FakeSession session;
    session.set(true, std::vector<std::string>{"manager"});
    HomeSections sections;
    sections.chats = [] { return new ListPage(QStringLiteral("chats"), new GlassNavKebab(), nullptr, true); };
    sections.monitoring = [](QWidget* header, QWidget* bar) {
      return new ListPage(QStringLiteral("monitoring"), header, bar, false, true);
    };
    sections.crm = [](QWidget* header) {
      auto* page = new QWidget();
      auto* column = new QVBoxLayout(page);
      if (header) column->addWidget(header);
      auto* first = new QPushButton(QStringLiteral("crmFirst"), page);
      first->setObjectName(QStringLiteral("crmFirst"));
      column->addWidget(first);
      column->addWidget(new QPushButton(QStringLiteral("crmSecond"), page));
      return page;
    };
    sections.settings = [] { return new ListPage(QStringLiteral("profile"), new GlassNavKebab(), nullptr, false); };
    QWidget window;
    window.resize(1280, 720);
    auto* column = new QVBoxLayout(&window);
    column->setContentsMargins(0, 0, 0, 0);
    auto* shell = new GlassAppShell(sections, session.home(), &styles);
    column->addWidget(shell);
    window.show();
    window.activateWindow();
    QApplication::setActiveWindow(&window);
    QCoreApplication::processEvents();
    ASSERT_TRUE(window.isActiveWindow());
    ASSERT_TRUE(QApplication::focusWidget());
    ASSERT_EQ(QApplication::focusWidget()->objectName(), QStringLiteral("chatsList"));

    const auto press = [](Qt::Key key) {
      QWidget* focus = QApplication::focusWidget();
      ASSERT_TRUE(focus) << "the keyboard is nowhere";
      QTest::keyClick(focus, key);
      QCoreApplication::processEvents();
    };
    for (const Step& step : steps) {
      SCOPED_TRACE(step.want);
      // Tab on until the control that chooses the section holds the keyboard.
      const QString tabName = QStringLiteral("navTab-%1").arg(step.index);
      const auto chooser = [&](QWidget* w) {
        return w && (w->objectName() == tabName || qobject_cast<GlassNavKebab*>(w));
      };
      for (int i = 0; i < 40 && !chooser(QApplication::focusWidget()); ++i) press(Qt::Key_Tab);
      ASSERT_TRUE(chooser(QApplication::focusWidget())) << "no section control reached by Tab";
      // The kebab's menu runs while it is open: its row is chosen by keys from inside.
      QTimer poll;
      if (qobject_cast<GlassNavKebab*>(QApplication::focusWidget())) {
        poll.setInterval(1);
        QObject::connect(&poll, &QTimer::timeout, [&] {
          auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
          if (!menu) return;
          poll.stop();
          for (QAction* a : menu->actions())
            if (a->data().toInt() == step.index) menu->setActiveAction(a);
          QTest::keyClick(menu, Qt::Key_Return);
        });
        poll.start();
      }
      press(Qt::Key_Space);
      for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
      // The offscreen platform leaves no window active once a popup closes; a desktop's
      // window manager gives the activation back to the window.
      if (QApplication::activeWindow() != &window) QApplication::setActiveWindow(&window);
      QCoreApplication::processEvents();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      ASSERT_EQ(shell->currentIndex(), step.index);
      QWidget* focus = QApplication::focusWidget();
      ASSERT_TRUE(focus && focus->isVisible()) << "the keyboard is nowhere";
      EXPECT_EQ(focus->objectName().toStdString(), step.want);
      // Arrows and Tab go on from there.
      press(Qt::Key_Down);
    }
  }
}

}  // namespace
}  // namespace quorvale
