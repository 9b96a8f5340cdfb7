// The painted pop-up host behind the real channel: windows that never take the focus, stacked
// in the bottom-right corner of the work area, the click paths, the 6 s expiry on virtual
// time, the flood cap, and what a pop-up paints.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QImage>
#include <QMouseEvent>
#include <QScreen>

#include "async/loop.h"
#include "async/scheduler.h"
#include "async/testing.h"
#include "desktop/desktop_popup.h"
#include "desktop/notification_popup.h"
#include "desktop/platform_popup_host.h"
#include "desktop/popup_channel.h"

namespace quorvale {
namespace {

using ::testing::ElementsAre;
using kiv::async::drain;
using kiv::async::testing::capture;
using namespace std::chrono_literals;

struct CountingSound final : NotificationSound {
  void play() override { ++plays; }
  int plays = 0;
};

struct HostFixture {
  ~HostFixture() { host.reset(); }
  void show(const QString& title, std::optional<std::int64_t> room, int tag) {
    capture(popup.show(title, QStringLiteral("body of ") + title, room, [this, tag] { taps.push_back(tag); }));
    drain();
  }
  std::vector<QWidget*> windows() const { return host->windows(); }
  QStringList titles() const {
    QStringList out;
    for (QWidget* w : windows()) out << static_cast<NotificationPopupWidget*>(w)->title();
    return out;
  }
  static void click(QWidget* w, Qt::MouseButton button) {
    const QPointF at(w->width() / 2.0, w->height() / 2.0);
    QMouseEvent press(QEvent::MouseButtonPress, at, w->mapToGlobal(at), button, button, Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, at, w->mapToGlobal(at), button, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(w, &press);
    QApplication::sendEvent(w, &release);
    drain();
  }

  kiv::async::VirtualScheduler scheduler;
  std::shared_ptr<CountingSound> sound = std::make_shared<CountingSound>();
  std::shared_ptr<InProcessPopupChannel> channel = std::make_shared<InProcessPopupChannel>();
  std::unique_ptr<PlatformPopupHost> host = createPlatformPopupHost(channel, sound, &scheduler);
  DesktopPopup popup{channel};
  std::vector<int> taps;
};

QRect workArea() { return QGuiApplication::primaryScreen()->availableGeometry(); }

// Where the i-th pop-up from the bottom (0 = newest) goes: 12 from the right and bottom
// edges, 372 × 92, 6 apart.
QRect slot(int fromBottom) {
  const QRect area = workArea();
  const int right = area.left() + area.width();
  const int bottom = area.top() + area.height();
  return QRect(right - 12 - 372, bottom - 12 - 92 - fromBottom * (92 + 6), 372, 92);
}

TEST(PopupHost, StacksInTheCornerWithoutTakingTheFocus) {
  QWidget main;
  main.show();
  main.activateWindow();
  QApplication::setActiveWindow(&main);
  const bool mainActive = QApplication::activeWindow() == &main;

  HostFixture f;
  f.show(QStringLiteral("One"), 5, 1);
  f.show(QStringLiteral("Two"), 6, 2);
  f.show(QStringLiteral("Three"), 5, 3);
  const auto windows = f.windows();
  ASSERT_EQ(windows.size(), 3u);
  for (QWidget* w : windows) {
    EXPECT_TRUE(w->isVisible());
    EXPECT_TRUE(w->isWindow());
    const Qt::WindowFlags flags = w->windowFlags();
    EXPECT_EQ(flags & Qt::WindowType_Mask, Qt::Tool);
    EXPECT_TRUE(flags.testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowDoesNotAcceptFocus));
    EXPECT_TRUE(w->testAttribute(Qt::WA_ShowWithoutActivating));
  }
  EXPECT_EQ(windows[2]->geometry(), slot(0));  // the newest at the bottom
  EXPECT_EQ(windows[1]->geometry(), slot(1));
  EXPECT_EQ(windows[0]->geometry(), slot(2));
  if (mainActive) {
    EXPECT_EQ(QApplication::activeWindow(), &main);
  }

  // Playing the sound goes to the host's sound.
  capture(f.popup.playSound());
  drain();
  EXPECT_EQ(f.sound->plays, 1);
}

TEST(PopupHost, ClicksCloseExpiryAndRooms) {
  HostFixture f;
  f.show(QStringLiteral("A"), 5, 1);
  f.show(QStringLiteral("B"), 6, 2);
  f.show(QStringLiteral("C"), 5, 3);

  // A right click only closes; the others slide down.
  HostFixture::click(f.windows()[2], Qt::RightButton);
  EXPECT_THAT(f.titles(), ElementsAre(QStringLiteral("A"), QStringLiteral("B")));
  EXPECT_TRUE(f.taps.empty());
  EXPECT_EQ(f.windows()[1]->geometry(), slot(0));

  // A left click closes and runs exactly that pop-up's tap, once.
  QWidget* a = f.windows()[0];
  HostFixture::click(a, Qt::LeftButton);
  EXPECT_THAT(f.taps, ElementsAre(1));
  EXPECT_THAT(f.titles(), ElementsAre(QStringLiteral("B")));
  EXPECT_EQ(f.windows()[0]->geometry(), slot(0));

  // Room -1 and a room without pop-ups close nothing; room 6 closes B.
  capture(f.popup.closeByRoom(-1));
  capture(f.popup.closeByRoom(9));
  drain();
  EXPECT_EQ(f.windows().size(), 1u);
  capture(f.popup.closeByRoom(6));
  drain();
  EXPECT_TRUE(f.windows().empty());

  // Left alone, a pop-up goes after 6 s, not before, and reports nothing.
  f.show(QStringLiteral("D"), std::nullopt, 4);
  f.scheduler.advance(5999ms);
  EXPECT_EQ(f.windows().size(), 1u);
  f.scheduler.advance(1ms);
  EXPECT_TRUE(f.windows().empty());
  EXPECT_THAT(f.taps, ElementsAre(1));

  // The main window going away closes them all at once.
  f.show(QStringLiteral("E"), 1, 5);
  f.show(QStringLiteral("F"), 2, 6);
  f.host->closeAll();
  EXPECT_TRUE(f.windows().empty());
  for (QWidget* w : QApplication::topLevelWidgets())
    EXPECT_FALSE(w->objectName() == QStringLiteral("notificationPopup") && w->isVisible());
}

TEST(PopupHost, AFloodKeepsOnlyWhatFitsOnTheScreen) {
  HostFixture f;
  const int fit = (workArea().height() - 12 - 92) / (92 + 6) + 1;
  for (int i = 0; i < fit + 3; ++i) f.show(QString::number(i), i, i);
  const auto windows = f.windows();
  ASSERT_EQ(static_cast<int>(windows.size()), fit);
  // The oldest went; the newest fill the stack, all of them inside the work area.
  EXPECT_EQ(f.titles().front(), QString::number(3));
  EXPECT_EQ(f.titles().back(), QString::number(fit + 2));
  for (QWidget* w : windows) EXPECT_TRUE(workArea().contains(w->geometry())) << w->geometry().y();
  // The pushed-out ones' taps are still held; clicking a shown one reports its own.
  HostFixture::click(windows.front(), Qt::LeftButton);
  EXPECT_THAT(f.taps, ElementsAre(3));
}

TEST(PopupHost, PaintsTheTitlesColoursAndCutsLongText) {
  NotificationPopupWidget popup(QStringLiteral("abc"), QStringLiteral("hello"));
  ASSERT_EQ(popup.size(), QSize(372, 92));
  const QImage image = popup.grab().toImage().convertToFormat(QImage::Format_RGB32);
  auto near = [&](QPoint at, QRgb want, int tolerance) {
    const QRgb got = image.pixel(at);
    return std::abs(qRed(got) - qRed(want)) <= tolerance &&
           std::abs(qGreen(got) - qGreen(want)) <= tolerance &&
           std::abs(qBlue(got) - qBlue(want)) <= tolerance;
  };
  // The background runs from 0x2E2720 at the top to 0x1F1A15 at the bottom.
  EXPECT_TRUE(near({200, 2}, 0x2E2720, 2)) << std::hex << image.pixel(200, 2);
  EXPECT_TRUE(near({200, 89}, 0x1F1A15, 2)) << std::hex << image.pixel(200, 89);
  // The avatar of "abc" (hue 294) runs from 0xC868D3 at the top-left to 0xC33070 at the
  // bottom-right: 10 px into its square the colour is a fifth of the way.
  const QPoint avatar(14, (92 - 44) / 2);
  EXPECT_TRUE(near(avatar + QPoint(10, 10), qRgb(199, 92, 189), 8)) << std::hex
      << image.pixel(avatar + QPoint(10, 10));
  EXPECT_TRUE(near(avatar + QPoint(34, 34), qRgb(196, 60, 131), 8)) << std::hex
      << image.pixel(avatar + QPoint(34, 34));

  struct Case {
    const char16_t* title;
    const char16_t* initials;
  };
  for (const Case& c : {Case{u"abc", u"A"}, Case{u"  \t ", u"?"}, Case{u"élan vital extra", u"ÉV"},
                        Case{u"9 lives", u"9L"}, Case{u"\U0001F600 smile", u"\U0001F600S"}}) {
    NotificationPopupWidget w(QString::fromUtf16(c.title), QString());
    EXPECT_EQ(w.initials(), QString::fromUtf16(c.initials)) << QString::fromUtf16(c.title).toStdString();
  }

  // The body wraps at words and cuts its last visible line with an ellipsis.
  const QString longBody = QStringLiteral("word ").repeated(80);
  NotificationPopupWidget wrapped(QStringLiteral("T"), longBody);
  const QStringList lines = wrapped.bodyLines();
  ASSERT_GE(lines.size(), 1);
  const QFontMetrics metrics(NotificationPopupWidget::bodyFont());
  EXPECT_LE(lines.size() * metrics.lineSpacing(), 92 - 14 - (14 + 20 + 3));
  EXPECT_TRUE(lines.last().endsWith(QChar(0x2026))) << lines.last().toStdString();
  for (const QString& line : lines) EXPECT_LE(metrics.horizontalAdvance(line), 372 - 14 - 70);
  EXPECT_THAT(NotificationPopupWidget::wrapWithEllipsis(QStringLiteral("short"), NotificationPopupWidget::bodyFont(), 288, 41),
              ElementsAre(QStringLiteral("short")));
  EXPECT_THAT(NotificationPopupWidget::wrapWithEllipsis(QStringLiteral("one\ntwo"), NotificationPopupWidget::bodyFont(), 288, 41),
              ElementsAre(QStringLiteral("one"), QStringLiteral("two")));
}

}  // namespace
}  // namespace quorvale
