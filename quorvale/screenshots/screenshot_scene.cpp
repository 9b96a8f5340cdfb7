/*
 * Keeps the list of scenes, renders them and turns live widgets into pictures. Scene files add
 * themselves through registerScene during static initialisation, scenes() hands out the sorted
 * list, and renderScene runs one entry. A wait that gives up inside a scene doesn't throw:
 * waitUntil notes it in shared state, which renderScene empties before the scene and reads after
 * it, so scenes have to run one at a time. The widget pictures go through shotOf, where the
 * contrast check sees them, and the modal, dimmed and side-by-side helpers build on those images.
 */
#include "screenshot_scene.h"

#include "contrast_check.h"
#include "async/scheduler.h"
#include "async/testing.h"
#include "frame/application_frame.h"
#include "i18n/string_table.h"
#include "settings/text_scale_controller.h"
#include "theme/theme_controller.h"
#include "ui/text_scale.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <utility>

#include <QAbstractItemView>
#include <QApplication>
#include <QKeyEvent>
#include <QDialog>
#include <QTimer>
#include <QElapsedTimer>
#include <QFont>
#include <QPainter>
#include <QWidget>
#include <QWindow>

namespace qv::shots {

namespace {
std::vector<Scene>& registry() {
  // Built on first use, because scene files register during static initialisation, when a plain
  // global in this file might not be constructed yet.
  static std::vector<Scene> all;
  return all;
}

// QV_SHOTS_TRACE=1 names the waits that took long.
bool tracing() {
  // Read once per process. Any value counts as on, even 0.
  static const bool on = qEnvironmentVariableIsSet("QV_SHOTS_TRACE");
  return on;
}
}  // namespace

ShotOptions& shotOptions() {
  static ShotOptions options;
  return options;
}

kiv::messenger::UiLanguage languageOr(kiv::messenger::UiLanguage fallback) {
  return shotOptions().language.value_or(fallback);
}

namespace {
// Gives each application frame the text size as it first shows. A frame takes the application's
// font as its 100 %: once it goes, the font and the kit's sizes go back to 100 % for the next.
class TextScaleForFrames final : public QObject {
 public:
  // The font is copied here, before a frame has scaled it, so it has to be constructed ahead of
  // the first frame.
  explicit TextScaleForFrames(double scale) : scale_(scale), font_(QApplication::font()) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::Show) return false;
    auto* frame = qobject_cast<quorvale::ApplicationFrame*>(watched);
    // A frame already at the wanted size is left alone. A frame shown again is therefore not
    // connected a second time, as long as it reports the scale it was given.
    if (!frame || frame->textScale() == scale_) return false;
    frame->setTextScale(scale_);
    // By the time this signal comes the frame is mostly destroyed, so the handler touches only
    // application-wide state.
    connect(frame, &QObject::destroyed, this, [this] {
      QApplication::setFont(font_);
      kiv::messenger::KivTextScale::instance().setFactor(1.0);
    });
    // False lets the Show event go on to the frame.
    return false;
  }

 private:
  double scale_;
  QFont font_;
};
}  // namespace

void applyTextScaleToFrames() {
  const double scale = shotOptions().textScale;
  if (scale == 1.0) return;
  // The setting too, so the screens that show it (the settings row) tell the size in use.
  kiv::async::testing::capture(quorvale::TextScaleController::instance().setScale(scale));
  // Each call would install a further filter, and the filter stays for the frames that follow.
  qApp->installEventFilter(new TextScaleForFrames(scale));
}

bool registerScene(Scene scene) {
  registry().push_back(std::move(scene));
  // The constant result lets a static variable's initialiser make the call.
  return true;
}

const std::vector<Scene>& scenes() {
  auto& all = registry();
  // Sorts the registry in place on each call and returns a reference to it, so registering a scene
  // later can invalidate iterators a caller holds.
  std::sort(all.begin(), all.end(), [](const Scene& a, const Scene& b) { return a.stem < b.stem; });
  return all;
}

namespace {
struct Waits {
  QStringList failed;
  kiv::async::Scheduler* clock = nullptr;
};
Waits& waits() {
  static Waits state;
  return state;
}
// What the waits that gave up waited for, since the last take.
QStringList takeFailedWaits() { return std::exchange(waits().failed, {}); }
}  // namespace

bool waitUntil(std::string_view what, const std::function<bool()>& condition, std::source_location where) {
  auto& clock = waits().clock ? *waits().clock : kiv::async::Scheduler::real();
  const auto start = clock.now();
  // The condition is tested before the limit, so one that already holds returns without running
  // any events, and one that comes true in the last turn still counts.
  while (!condition()) {
    if (clock.now() - start >= kiv::async::testing::kHangGuard) {
      // The guard is in milliseconds: 30000 would read as "waited 30 s". Only the file's name is
      // kept from its path.
      waits().failed << QStringLiteral("waited %1 s for %2 (%3:%4)")
                            .arg(kiv::async::testing::kHangGuard.count() / 1000)
                            .arg(QString::fromUtf8(what.data(), qsizetype(what.size())),
                                 QString::fromUtf8(where.file_name()).section(u'/', -1))
                            .arg(where.line());
      return false;
    }
    // The 20 ms is a ceiling, not a sleep: the call returns as soon as no events are pending.
    QApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  if (tracing() && clock.now() - start > std::chrono::milliseconds(300)) {
    std::fprintf(stderr, "  waited %lld ms at %s:%u\n", static_cast<long long>((clock.now() - start).count()),
                 where.file_name(), where.line());
  }
  return true;
}

void setWaitClockForTesting(kiv::async::Scheduler* clock) { waits().clock = clock; }

SceneOutcome renderScene(const Scene& scene) {
  SceneOutcome outcome;
  // Drops what earlier waits outside this scene left behind, so it isn't blamed on this one.
  takeFailedWaits();
  try {
    outcome.image = scene.render();
  } catch (const std::exception& e) {
    outcome.failures << QString::fromUtf8(e.what());
  }
  // Waits that gave up before an exception are reported too, after the exception's own text.
  outcome.failures << takeFailedWaits();
  const QString stem = QString::fromStdString(scene.stem);
  for (QString& failure : outcome.failures) failure = stem + QStringLiteral(": ") + failure;
  // A scene carries on after a wait gives up and may still return a picture, which is discarded
  // here.
  if (!outcome.failures.isEmpty()) outcome.image = QImage();
  return outcome;
}

// Always runs for the whole time, whether or not anything is pending, and a slow event handler can
// stretch it.
void settle(int ms) {
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 10);
}

bool tabToList(QWidget& window, int downs) {
  // Without an active window there is no focus widget, and the Tab presses would have nowhere to
  // start.
  window.activateWindow();
  QApplication::setActiveWindow(&window);
  settle(50);
  const auto press = [](QWidget* to, int key) {
    QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(to, &down);
    QKeyEvent up(QEvent::KeyRelease, key, Qt::NoModifier);
    QApplication::sendEvent(to, &up);
  };
  // Focus is checked before each Tab, so a list that already has it gets no Tab. The bound of 24
  // ends the search in a window without a reachable list.
  for (int i = 0; i < 24; ++i) {
    QWidget* focus = QApplication::focusWidget();
    // The focus may sit on a child inside the list, so the parents are searched as well.
    for (QWidget* w = focus; w; w = w->parentWidget()) {
      if (auto* list = qobject_cast<QAbstractItemView*>(w)) {
        for (int d = 0; d < downs; ++d) press(list, Qt::Key_Down);
        settle(50);
        return true;
      }
    }
    press(focus ? focus : &window, Qt::Key_Tab);
    settle(20);
  }
  return false;
}

QImage grab(QWidget& widget, QSize size) {
  widget.resize(size);
  widget.show();
  // The window handle is null until the native window exists, hence the check before asking
  // whether it is exposed.
  waitUntil("the window to be exposed", [&] { return widget.windowHandle() && widget.windowHandle()->isExposed(); });
  settle(150);
  return shotOf(widget);
}

QImage shotOf(QWidget& widget) {
  QImage shot = widget.grab().toImage();
  checkContrast(widget, shot);
  return shot;
}

QImage grabWithModal(QWidget& window, QSize size) {
  QImage shot = grab(window, size);
  if (auto* modal = QApplication::activeModalWidget(); modal && modal != &window) {
    // Every dialog the same way: centred over the dimmed page, where the platform's placement
    // offscreen is not where a desktop puts it. A sheet (a pop-up on the window's bottom edge)
    // shows where it stands.
    if (qobject_cast<QDialog*>(modal) && modal->windowType() == Qt::Dialog) return overDimmed(shot, *modal, size);
    QPainter p(&shot);
    // Both positions are on the screen, and the difference places the modal in the picture: one at
    // (140, 90) over a window at (100, 50) is drawn at (40, 40).
    const QPoint at = modal->geometry().topLeft() - window.geometry().topLeft();
    p.drawImage(at, shotOf(*modal));
  }
  return shot;
}

QImage overDimmed(QImage page, QWidget& dialog, QSize size) {
  const QImage over = shotOf(dialog);
  QPainter p(&page);
  p.fillRect(page.rect(), QColor(0, 0, 0, 110));
  // The dialog's picture is in device pixels and the layout in logical ones. An 800 × 600 picture
  // at ratio 2 measures 400 × 300, and in a 900 × 640 window lands at (250, 170).
  const qreal ratio = over.devicePixelRatio();
  const QSizeF logical(over.width() / ratio, over.height() / ratio);
  const QPointF at((size.width() - logical.width()) / 2, (size.height() - logical.height()) / 2);
  p.drawImage(QRectF(at, logical), over);
  p.end();
  return page;
}

// Since `open` blocks until the modal closes, the picture is taken from a timer that fires inside
// the modal's own event loop. If no dialog is caught before `open` returns, the result is a null
// image.
QImage shootModal(QWidget& window, QSize size, const std::function<void()>& open) {
  QImage shot;
  QTimer poll;
  poll.setInterval(100);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    auto* modal = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    if (!modal) return;
    // Stopped before settling, because settle runs the event loop and the timer would otherwise
    // enter this handler again.
    poll.stop();
    settle(300);
    shot = grabWithModal(window, size);
    // Closing the dialog is what lets `open` return.
    modal->reject();
  });
  window.resize(size);
  window.show();
  settle(150);
  poll.start();
  open();
  return shot;
}

DesktopCorner desktopCorner(QRect stack, QRect screenArea) {
  // QRect's right and bottom are the last pixels inside, hence the + 1. On a 1280-wide screen at
  // the origin, a stack starting at 896 gives a left edge of 856 and a width of 424.
  const QRect rect(stack.left() - 40, stack.top() - 40, screenArea.right() + 1 - (stack.left() - 40),
                   screenArea.bottom() + 1 - (stack.top() - 40));
  // The backdrop takes neither focus nor activation, so it leaves them with whatever has them.
  auto backdrop = std::make_unique<QWidget>(nullptr, Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus);
  backdrop->setAttribute(Qt::WA_ShowWithoutActivating);
  backdrop->setStyleSheet(QStringLiteral("background: #3A4A5C;"));
  backdrop->setGeometry(rect);
  backdrop->show();
  return DesktopCorner{rect, std::move(backdrop)};
}

QImage sideBySide(const QList<QImage>& images, const QStringList& captions) {
  constexpr int gap = 16;
  const int captionHeight = captions.isEmpty() ? 0 : 28;
  // Two 400 × 300 pictures with captions make 16 + 416 + 416 = 848 wide and 300 + 28 + 32 = 360
  // high.
  int width = gap;
  int height = 0;
  for (const auto& image : images) {
    width += image.width() + gap;
    height = std::max(height, image.height());
  }
  QImage out(width, height + captionHeight + 2 * gap, QImage::Format_ARGB32_Premultiplied);
  out.fill(QColor(0x30, 0x30, 0x34));
  QPainter painter(&out);
  QFont font = painter.font();
  font.setPixelSize(15);
  painter.setFont(font);
  painter.setPen(QColor(0xEE, 0xEE, 0xEE));
  int x = gap;
  for (qsizetype i = 0; i < images.size(); ++i) {
    // A list with fewer captions than pictures leaves the remaining ones unlabelled.
    if (i < captions.size()) {
      painter.drawText(QRect(x, gap, images[i].width(), captionHeight), Qt::AlignLeft | Qt::AlignVCenter,
                       captions[i]);
    }
    painter.drawImage(x, gap + captionHeight, images[i]);
    x += images[i].width() + gap;
  }
  return out;
}

QImage inBothThemes(const std::function<QImage(kiv::messenger::QuorvaleThemeId)>& pictureIn) {
  // The callback runs twice, and the dark picture is finished before the light one starts, so
  // state it captures carries over.
  const QImage dark = pictureIn(kiv::messenger::QuorvaleThemeId::sunset);
  const QImage light = pictureIn(kiv::messenger::QuorvaleThemeId::paper);
  return sideBySide({dark, light}, {QStringLiteral("Sunset"), QStringLiteral("White")});
}

}  // namespace qv::shots
