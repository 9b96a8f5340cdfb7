// The fatal error screen: its summary and clipboard texts, the copy button, and the builder's
// limit of three screens per process (its own suite, so its own process).
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QMouseEvent>
#include <QStackedWidget>

#include "i18n/kiv_l10n.h"
#include "ui/fatal_error_screen.h"
#include "widgets/navigator.h"
#include "widgets/ui_context.h"

namespace some::deep::ns {
// Checks how an error turns into text and how a page that throws is replaced by an error screen.
// The text tests wrap an exception into details and compare the resulting strings exactly; this
// type sits in nested namespaces to show that a summary keeps only the class's own name. The last
// test installs the error page builder, pushes page factories that throw and inspects the widgets
// left in the navigator's stack. The builder and its count belong to the process, so that test's
// steps depend on their order.
class InvalidTokenException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
}  // namespace some::deep::ns

namespace kiv::messenger {
namespace {

using namespace Qt::StringLiterals;

// Taking the error by its static type keeps its class in the exception pointer, and the summaries
// print that class.
template <class E>
FatalErrorDetails detailsOf(E error, std::optional<QString> stack = std::nullopt, QString library = {}) {
  return {.exception = std::make_exception_ptr(std::move(error)), .stack = std::move(stack),
          .library = std::move(library)};
}

TEST(FatalErrorTexts, Summary) {
  using some::deep::ns::InvalidTokenException;
  EXPECT_EQ(fatalErrorSummary(detailsOf(InvalidTokenException("InvalidTokenException: expired"))),
            u"InvalidTokenException: expired"_s);
  // A message without the class name gets it as a prefix; the one above already starts with it and
  // is not prefixed twice.
  EXPECT_EQ(fatalErrorSummary(detailsOf(InvalidTokenException("expired"))),
            u"InvalidTokenException: expired"_s);
  EXPECT_EQ(fatalErrorSummary(detailsOf(std::runtime_error("first\nsecond"))), u"runtime_error: first"_s);
  const QString long201(201, u'x');
  // The ellipsis counts towards the limit of 200: 201 characters become 199 plus the mark, while
  // exactly 200 stay whole.
  EXPECT_EQ(fatalErrorFirstLine(long201), QString(199, u'x') + u'…');
  EXPECT_EQ(fatalErrorFirstLine(QString(200, u'x')), QString(200, u'x'));
  EXPECT_EQ(fatalErrorFirstLine(u"a\nb"_s), u"a"_s);
}

TEST(FatalErrorTexts, ClipboardText) {
  // A library of spaces counts as none, so no "где" line appears.
  EXPECT_EQ(fatalErrorClipboardText(detailsOf(std::runtime_error("boom"), std::nullopt, u"  "_s)),
            u"runtime_error: boom\n"_s);
  // No credential reaches the clipboard.
  EXPECT_EQ(fatalErrorSummary(detailsOf(std::runtime_error("refused: Bearer abc.def"))),
            u"runtime_error: refused: Bearer <redacted>"_s);
  QStringList lines;
  for (int i = 1; i <= 50; ++i) lines << u"#%1 frame"_s.arg(i);
  const QString text =
      fatalErrorClipboardText(detailsOf(std::runtime_error("boom"), lines.join(u'\n'), u"/chat/5"_s));
  // Of the 50 frames only the first 20 are kept, after the summary, the place and a separator.
  const QStringList expected = QStringList{u"runtime_error: boom"_s, u"где: /chat/5"_s, u"---"_s} + lines.mid(0, 20);
  EXPECT_EQ(text, expected.join(u'\n'));
}

// Its own suite: the builder's count lives for the process.
TEST(FatalErrorBuilder, ThreeScreensThenThePlainBoxAndTheCopyButton) {
  installKivErrorWidget();
  Navigator nav;
  // A Russian window: the screens speak its language.
  const auto speaking = [&nav](std::shared_ptr<const KivL10n> strings) {
    UiContext context;
    context.kivStrings = std::move(strings);
    UiContext::set(nav.stack(), context);
  };
  speaking(std::make_shared<KivL10nRu>());
  for (int i = 1; i <= 4; ++i) {
    // The factory's exception stays inside push, which puts an error page on the stack instead.
    nav.push([]() -> QWidget* { throw std::runtime_error("page failed"); }, u"/broken"_s);
    QWidget* shown = nav.stack()->currentWidget();
    ASSERT_TRUE(shown);
    if (i <= 3) {
      EXPECT_TRUE(qobject_cast<KivFatalErrorScreen*>(shown)) << i;
    } else {
      EXPECT_EQ(shown->objectName(), u"minimalErrorLeaf"_s);
      EXPECT_TRUE(shown->findChildren<QWidget*>().isEmpty());
    }
  }
  EXPECT_EQ(kivFatalErrorScreenCount(), 3);
  // The builder is static, so it is cleared here rather than left for later navigators.
  Navigator::setErrorPageBuilder({});

  auto* screen = qobject_cast<KivFatalErrorScreen*>(nav.stack()->widget(0));
  ASSERT_TRUE(screen);
  EXPECT_EQ(screen->layoutDirection(), Qt::LeftToRight);
  EXPECT_EQ(screen->findChild<QLabel*>(u"fatalErrorTitle"_s)->text(), u"Приложение не смогло запуститься"_s);
  EXPECT_EQ(screen->findChild<QLabel*>(u"fatalErrorSummary"_s)->text(), u"runtime_error: page failed"_s);
  auto* button = screen->findChild<QLabel*>(u"fatalErrorCopy"_s);
  ASSERT_TRUE(button);
  EXPECT_EQ(button->text(), u"Скопировать подробности"_s);
  nav.stack()->resize(480, 640);
  nav.stack()->setCurrentIndex(0);
  nav.stack()->show();
  const QPointF at(5, 5);
  // The copy button is a label without a click method, so the mouse release is sent to it
  // directly.
  QMouseEvent release(QEvent::MouseButtonRelease, at, button->mapToGlobal(at), Qt::LeftButton, {}, {});
  QApplication::sendEvent(button, &release);
  EXPECT_EQ(button->text(), u"Скопировано"_s);
  EXPECT_TRUE(screen->copied());
  EXPECT_EQ(QGuiApplication::clipboard()->text(), u"runtime_error: page failed\nгде: /broken\n"_s);
  // The window switching to English takes the shown screen along, still copied.
  speaking(std::make_shared<KivL10nEn>());
  EXPECT_EQ(screen->findChild<QLabel*>(u"fatalErrorTitle"_s)->text(), u"The app could not start"_s);
  EXPECT_EQ(button->text(), u"Copied"_s);
}

}  // namespace
}  // namespace kiv::messenger
