// The application frame: its nesting, the theme and flat flag, the text scale and the phase
// screens with their texts.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QStandardPaths>
#include <QTimer>

#include "async/errors.h"
#include "async/testing.h"
#include "client/rpc_errors.h"
#include "frame/application_frame.h"
#include "frame/phase_screens.h"
#include "l10n/quorvale_l10n.h"
#include "theme/glass_effects.h"
#include "theme/quorvale_theme.h"
#include "theme/theme_controller.h"
#include "ui/icons.h"
#include "ui/kiv_questions.h"
#include "ui/shared_components.h"
#include "ui/wallpaper.h"
#include "utils/memory_key_value_store.h"
#include "widgets/ui_context.h"

using namespace quorvale;
using namespace kiv::messenger;
using namespace Qt::StringLiterals;

namespace {

// Gives tests a plain synchronous language switch: choose() hands the preference straight to
// applyPreference and returns nothing to wait for, unlike the theme setters, whose results go
// through finish().
class TestLocale : public LocaleController {
 public:
  void choose(LocalePreference p) { applyPreference(p); }
};

// Runs the queued async work to its end, then requires the captured outcome to be complete. The
// fatal assertion returns from this helper alone, so the calling test still runs on after a
// failure.
template <class T>
void finish(const std::shared_ptr<kiv::async::testing::Outcome<T>>& outcome) {
  kiv::async::drain();
  ASSERT_TRUE(outcome->done);
}

}  // namespace

TEST(TextScale, PlatformThenUserFactor) {
  // The factors multiply: 10 pt × 1.25 × 1.3 = 16.25. In the next case a platform scale of 0
  // counts as 1, giving 10 × 1.3 = 13 rather than a zero-sized font.
  EXPECT_DOUBLE_EQ(scaledTextPointSize(10, 1.25, 1.3), 16.25);
  EXPECT_DOUBLE_EQ(scaledTextPointSize(10, 0, 1.3), 13);  // no platform scale: none
  EXPECT_DOUBLE_EQ(scaledTextPointSize(12, 1, 1), 12);
}

// The style sheet's pictures live in the cache, so a later start finds them; each file holds
// its own drawing, whatever icon and colour were asked before.
TEST(StyleIcons, EachFileHoldsItsDrawingAndIsKeptInTheCache) {
  using kiv::messenger::Icon;
  struct Case {
    Icon icon;
    kiv::messenger::Argb color;
  };
  // The first two cases share the icon and the first and third share the colour, so a file name
  // built from just one of the two would repeat a path and fail the contains() check below.
  const Case cases[] = {{Icon::check, 0xFFFFFFFF}, {Icon::check, 0xFF101010}, {Icon::expandMore, 0xFFFFFFFF}};
  QStringList paths;
  for (const Case& c : cases) {
    const QString path = iconFile(c.icon, c.color);
    EXPECT_TRUE(path.startsWith(QStandardPaths::writableLocation(QStandardPaths::CacheLocation))) << path.toStdString();
    // Both images are brought to one pixel format before comparison, since QImage treats images of
    // different formats as unequal even when they look the same.
    const QImage drawn = kiv::messenger::iconPixmap(c.icon, 32, QColor::fromRgba(c.color))
                             .toImage()
                             .convertToFormat(QImage::Format_ARGB32_Premultiplied);
    EXPECT_EQ(QImage(path).convertToFormat(QImage::Format_ARGB32_Premultiplied), drawn) << path.toStdString();
    // Asking again for the same pair must give the same path, now that the file exists.
    EXPECT_EQ(iconFile(c.icon, c.color), path);
    EXPECT_FALSE(paths.contains(path));
    paths << path;
  }
}

// A text field may lie on a sheet, a dialog or straight on the wallpaper (the composer, a form
// page): its text and placeholder read at 4.5:1 over the wallpaper's brightest parts as well.
TEST(FieldColours, TextAndPlaceholderReadOnEveryBackdropOfEveryTheme) {
  for (GlassPalette palette : {GlassPalette::sunset, GlassPalette::oceanic, GlassPalette::aurora, GlassPalette::ember,
                               GlassPalette::midnight, GlassPalette::paper}) {
    const auto bundle = QuorvaleTheme::buildGlass(palette);
    const QPalette colours = applicationPalette(*bundle);
    const Argb field = applicationFieldFill(*bundle);
    const WallpaperDesign design = wallpaperDesign(palette);
    // A bundle without glass ink of its own is judged with the dark ink, so the sheet and dialog
    // backdrops exist for every palette in the list.
    const GlassInk ink = bundle->glassInk().value_or(GlassInk::dark());
    std::vector<Argb> backdrops{design.base, ink.sheetBase, ink.dialogSurface};
    for (const auto& blob : design.blobs) backdrops.push_back(blob.color);
    for (Argb under : backdrops) {
      // Contrast is measured between the colours as seen: the field's fill is laid over the
      // backdrop first, then the text colour over that result. Comparing the raw colours would
      // ignore what shows through a translucent fill or placeholder.
      const Argb shown = compositeOver(field, under);
      for (auto role : {QPalette::Text, QPalette::PlaceholderText}) {
        const Argb ink = compositeOver(colours.color(role).rgba(), shown);
        EXPECT_GE(contrastRatio(ink, shown), 4.5)
            << int(palette) << " role " << int(role) << " over " << QColor::fromRgba(under).name().toStdString();
      }
    }
  }
}

TEST(PhaseScreens, NoConnectionTexts) {
  const QuorvaleL10nEn en;
  const QuorvaleL10nRu ru;
  struct Case {
    std::exception_ptr error;
    bool noConnection;
  };
  // A plain runtime_error carries nothing but its message, so those rows pin down which wordings
  // count as a lost connection. An internal error reported by the server is not one, because the
  // server did answer.
  const Case cases[] = {
      {std::make_exception_ptr(kiv::async::TimeoutException(std::chrono::seconds(20), "session start")), true},
      {std::make_exception_ptr(kiv::rpc::RpcClientException("connection closed", -1)), true},
      {std::make_exception_ptr(std::runtime_error("SocketException: read failed")), true},
      {std::make_exception_ptr(std::runtime_error("Failed host lookup: 'api'")), true},
      {std::make_exception_ptr(std::runtime_error("OS Error: Connection refused, errno = 111")), true},
      {std::make_exception_ptr(std::runtime_error("Connection timed out")), true},
      {std::make_exception_ptr(std::runtime_error("Network is unreachable")), true},
      {std::make_exception_ptr(std::runtime_error("connection refused")), false},  // case-sensitive
      {std::make_exception_ptr(kiv::rpc::RpcInternalServerErrorException()), false},
      {std::make_exception_ptr(std::logic_error("bad state")), false},
  };
  for (const auto& c : cases) EXPECT_EQ(looksLikeNoConnection(c.error), c.noConnection) << quorvale::errorText(c.error).toStdString();

  const auto timeout = cases[0].error;
  EXPECT_EQ(bootErrorMessage(timeout, en), u"No connection to the server.\nCheck your internet connection."_s);
  EXPECT_EQ(bootErrorMessage(timeout, ru), u"Нет связи с сервером.\nПроверьте интернет-соединение."_s);
  // This message matches none of the connection wordings, so the boot text falls back to the
  // general heading with the error's own text on the next line.
  const auto other = std::make_exception_ptr(std::runtime_error("quota exceeded"));
  EXPECT_EQ(bootErrorMessage(other, en), u"Could not connect:\nquota exceeded"_s);
  EXPECT_EQ(bootErrorMessage(other, ru), u"Не удалось подключиться:\nquota exceeded"_s);
}

TEST(PhaseScreens, ScreensShowTheirTextsAndRetryRuns) {
  const QuorvaleL10nRu ru;
  SplashScreen splash(ru);
  EXPECT_EQ(splash.text(), u"Подключение…"_s);
  int retries = 0;
  // The markup in the error text must come through message() unchanged; the label's plain text
  // format then keeps Qt from detecting it as rich text and rendering it bold.
  ErrorRetryScreen error(std::make_exception_ptr(std::runtime_error("<b>bold</b>")), [&] { ++retries; }, ru);
  EXPECT_EQ(error.message(), u"Не удалось подключиться:\n<b>bold</b>"_s);
  EXPECT_EQ(error.findChild<QLabel*>()->textFormat(), Qt::PlainText);  // server text is never HTML
  EXPECT_EQ(error.retryButton()->text(), u"Повторить"_s);
  EXPECT_TRUE(error.retryButton()->isEnabled());
  error.retryButton()->click();
  // A second click must run the callback again: the first one neither disables the button nor uses
  // up the callback.
  error.retryButton()->click();
  EXPECT_EQ(retries, 2);
  SwitchingOverlay switching(ru);
  EXPECT_EQ(switching.text(), u"Переключаем аккаунт…"_s);
  int cancels = 0;
  AddAccountChrome chrome(new QWidget, [&] { ++cancels; }, ru);
  EXPECT_EQ(chrome.backButton()->text(), u"К текущему аккаунту"_s);
  chrome.backButton()->click();
  EXPECT_EQ(cancels, 1);
}

// Member order matters here. The frame is given raw pointers to themes and locale and a callback
// that appends to handed, so all three are declared before it: they exist when the frame is
// created and outlive it on destruction.
class FrameTest : public ::testing::Test {
 protected:
  std::shared_ptr<MemoryKeyValueStore> store = std::make_shared<MemoryKeyValueStore>();
  ThemeController themes{store};
  TestLocale locale;
  std::vector<KivMessengerThemePtr> handed;
  // The callback already runs during creation, so handed holds one bundle before a test body
  // starts; the theme test counts from there.
  std::unique_ptr<ApplicationFrame> frame = createApplicationFrame(
      {.themes = &themes, .locale = &locale, .onBundle = [this](KivMessengerThemePtr b) { handed.push_back(b); },
       .applyToApplication = false});
};

TEST_F(FrameTest, NestingTitleAndPassThroughSlots) {
  EXPECT_EQ(frame->windowTitle(), u"QUORvale"_s);
  auto* content = new QLabel(u"root"_s);
  frame->setContent(content);
  EXPECT_EQ(frame->phase(), FramePhase::content);
  // Outermost first: frame, call host, conference host, banner host, content.
  QList<QWidget*> chain;
  // Climbs from the content to the frame and prepends each named host, which leaves the outermost
  // first. Unnamed wrappers and the frameContent widget are skipped, so layout helpers may be
  // added without breaking the check.
  for (QWidget* w = content->parentWidget(); w && w != frame.get(); w = w->parentWidget()) {
    if (!w->objectName().isEmpty() && w->objectName() != u"frameContent"_s) chain.prepend(w);
  }
  ASSERT_EQ(chain.size(), 3);
  EXPECT_EQ(chain[0], frame->callOverlayHost());
  EXPECT_EQ(chain[1], frame->conferenceOverlayHost());
  EXPECT_EQ(chain[2], frame->messageBannerHost());
  // The wallpaper lies under the hosts and fills the window.
  frame->resize(640, 400);
  // Qt holds back resize events and layout for a hidden widget, so the geometries are read after
  // the frame is shown.
  frame->show();
  EXPECT_EQ(frame->wallpaper().geometry(), frame->rect());
  EXPECT_EQ(frame->callOverlayHost()->geometry(), frame->rect());
  // Siblings are stacked in child order, later ones on top, so a smaller index puts the wallpaper
  // beneath the overlay host.
  EXPECT_LT(frame->children().indexOf(&frame->wallpaper()), frame->children().indexOf(frame->callOverlayHost()));
  frame->hide();
}

TEST_F(FrameTest, ThemeChangesEverythingFlatOnlyTheWallpaper) {
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(frame->wallpaper().palette(), GlassPalette::sunset);
  int bundles = 0;
  // Connected after the frame was built, so this counter starts at 0 while handed starts at 1. One
  // theme change therefore gives 1 and 2.
  QObject::connect(frame.get(), &ApplicationFrame::bundleChanged, [&] { ++bundles; });
  finish(kiv::async::testing::capture(themes.setTheme(QuorvaleThemeId::paper)));
  EXPECT_EQ(bundles, 1);
  ASSERT_EQ(handed.size(), 2u);
  EXPECT_EQ(handed.back(), frame->bundle());
  EXPECT_EQ(frame->wallpaper().palette(), GlassPalette::paper);
  EXPECT_EQ(UiContext::of(frame.get()).theme.glassInk().brightness, Brightness::light);
  EXPECT_EQ(UiContext::of(frame.get()).bundle, frame->bundle());
  EXPECT_EQ(frame->palette().color(QPalette::Base), QColor::fromRgba(0xFFFFFFFF));

  // Going flat reaches the wallpaper without a new bundle: both counts stay where the theme change
  // left them.
  finish(kiv::async::testing::capture(themes.setFlat(true)));
  EXPECT_TRUE(frame->wallpaper().flat());
  EXPECT_EQ(bundles, 1);
  EXPECT_EQ(handed.size(), 2u);
}

TEST_F(FrameTest, PhasesFollowTheLanguageAndTheSwitchingCoverSitsOnTop) {
  locale.choose(LocalePreference::english);
  EXPECT_EQ(frame->phase(), FramePhase::splash);
  auto* splash = qobject_cast<SplashScreen*>(frame->currentView());
  ASSERT_NE(splash, nullptr);
  EXPECT_EQ(splash->text(), u"Connecting…"_s);
  locale.choose(LocalePreference::russian);
  // The view is fetched again after each language change, because the frame may have replaced the
  // screen and left the earlier pointer dangling.
  splash = qobject_cast<SplashScreen*>(frame->currentView());
  ASSERT_NE(splash, nullptr);
  EXPECT_EQ(splash->text(), u"Подключение…"_s);

  int retries = 0;
  frame->showError(std::make_exception_ptr(kiv::async::TimeoutException(std::chrono::seconds(20), "limit")),
                   [&] { ++retries; });
  auto* error = qobject_cast<ErrorRetryScreen*>(frame->currentView());
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->message(), u"Нет связи с сервером.\nПроверьте интернет-соединение."_s);
  error->retryButton()->click();
  EXPECT_EQ(retries, 1);
  // The frame has to keep the error itself, not its finished text, so that the message can be
  // worded again in the new language.
  locale.choose(LocalePreference::english);
  error = qobject_cast<ErrorRetryScreen*>(frame->currentView());
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->message(), u"No connection to the server.\nCheck your internet connection."_s);

  frame->setSwitching(true);
  auto* cover = frame->findChild<SwitchingOverlay*>();
  ASSERT_NE(cover, nullptr);
  EXPECT_EQ(cover->text(), u"Switching account…"_s);
  // The last child is painted above its siblings, so the cover hides whatever phase lies below it.
  EXPECT_EQ(frame->children().last(), cover);
  frame->setSwitching(false);
  EXPECT_EQ(frame->findChild<SwitchingOverlay*>(), nullptr);
}

TEST_F(FrameTest, TextScaleGoesThroughTheFont) {
  const double base = frame->font().pointSizeF();
  frame->setTextScale(1.3);
  EXPECT_NEAR(frame->font().pointSizeF(), base * 1.3, 0.01);
  EXPECT_DOUBLE_EQ(UiContext::of(frame.get()).textScale, 1.3);
}

// A library sheet is a window of its own: its buttons still take the frame's theme (the same
// capsule as a button inside the frame, not the style's grey square), in both themes.
TEST_F(FrameTest, SheetsOpenedOverTheFrameTakeItsButtonLook) {
  auto* page = new QWidget;
  auto* reference = new QPushButton(u"Done · 1"_s, page);
  frame->setContent(page);
  frame->resize(480, 640);
  frame->show();
  for (QuorvaleThemeId theme : {QuorvaleThemeId::paper, QuorvaleThemeId::sunset}) {
    SCOPED_TRACE(static_cast<int>(theme));
    finish(kiv::async::testing::capture(themes.setTheme(theme)));
    // Each at its own height, as a layout gives it.
    reference->resize(reference->sizeHint());
    QImage inFrame = reference->grab().toImage();
    QImage inSheet;
    auto* content = new QWidget;
    auto* done = new QPushButton(u"Done · 1"_s, content);
    // Inside a dialog a push button becomes auto-default, which can reserve extra room for the
    // default indicator. Turning it off keeps both buttons the same size for the pixel comparison.
    done->setAutoDefault(false);
    reference->setAutoDefault(false);
    // Queued before the sheet opens because showKivModalSheet blocks: the timer fires inside the
    // sheet's own loop, takes the picture while the button is alive, then rejects the dialog so
    // the call can return.
    QTimer::singleShot(0, done, [&] {
      done->resize(done->sizeHint());
      inSheet = done->grab().toImage();
      if (auto* dialog = qobject_cast<QDialog*>(done->window())) dialog->reject();
    });
    showKivModalSheet(page, content);
    ASSERT_FALSE(inSheet.isNull());
    // The capsule leaves its corners clear; its middle is the frame's button fill.
    ASSERT_EQ(inSheet.size(), inFrame.size());
    const int w = inFrame.width(), h = inFrame.height();
    // Two opposite corners, a point near the top edge and one near the left edge: places that show
    // the capsule's shape and fill while keeping away from the label in the middle.
    for (QPoint at : {QPoint(2, 2), QPoint(w - 3, h - 3), QPoint(w / 2, 4), QPoint(10, h / 2)}) {
      EXPECT_EQ(inSheet.pixelColor(at), inFrame.pixelColor(at)) << at.x() << "," << at.y();
    }
    EXPECT_LT(inSheet.pixelColor(2, 2).alpha(), 128);
    EXPECT_LT(inSheet.pixelColor(w - 3, h - 3).alpha(), 128);
  }
}

// A sheet's window is opaque: its shape, not transparency, rounds its top corners (the bottom
// ones lie on the window's edge).
TEST_F(FrameTest, ASheetsTopCornersAreRound) {
  auto* page = new QWidget;
  frame->setContent(page);
  frame->resize(480, 640);
  frame->show();
  auto* content = new QWidget;
  content->setMinimumHeight(200);
  QRegion shape;
  QSize size;
  QTimer::singleShot(0, content, [&] {
    QWidget* sheet = content->window();
    // Shape and size are copied while the sheet is still open, as the window may be gone once the
    // call returns.
    shape = sheet->mask();
    size = sheet->size();
    if (auto* dialog = qobject_cast<QDialog*>(sheet)) dialog->reject();
  });
  showKivModalSheet(page, content);
  // An empty region would mean no mask was set, or that the timer did not run. It contains no
  // point, so the checks on the corners left out would pass without proving anything.
  ASSERT_FALSE(shape.isEmpty());
  const int w = size.width(), h = size.height();
  // The points left out hug the top corners, while (0, 16) below must be inside: the left edge is
  // straight again by 16 px down.
  for (QPoint out : {QPoint(0, 0), QPoint(w - 1, 0), QPoint(2, 1)}) EXPECT_FALSE(shape.contains(out)) << out.x();
  for (QPoint in : {QPoint(w / 2, 0), QPoint(0, 16), QPoint(0, h - 1), QPoint(w - 1, h - 1), QPoint(w / 2, h / 2)}) {
    EXPECT_TRUE(shape.contains(in)) << in.x() << "," << in.y();
  }
}

// A session that ends while a question is open replaces the content inside that question's
// loop: the question is dismissed first and the old content goes only once the loop returned,
// so the flow that asked still finds its page.
TEST_F(FrameTest, ANewPhaseDismissesOpenQuestionsBeforeTheOldContentGoes) {
  // Each row opens one kind of question on the page and blocks until it closes, returning true if
  // it ended without an answer: Rejected for the dialog, no chosen action for the menu.
  struct Row {
    const char* name;
    std::function<bool(QWidget* page)> ask;  // true: dismissed
  };
  const std::vector<Row> rows = {
      {"dialog", [](QWidget* page) { return execKivDialog(new QDialog(page)) == QDialog::Rejected; }},
      {"menu",
       [](QWidget* page) {
         auto* menu = new QMenu(page);
         menu->addAction(u"Leave"_s)->setData(1);
         return !execKivMenu(menu, page->mapToGlobal(QPoint(4, 4)));
       }},
  };
  frame->resize(480, 640);
  frame->show();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto* page = new QWidget;
    frame->setContent(page);
    // QPointer turns null when the page is destroyed, which lets the test tell a page merely
    // replaced from one already deleted.
    QPointer<QWidget> old(page);
    auto* next = new QWidget;
    // Inside the question's loop, as a session end arrives.
    QTimer::singleShot(0, frame.get(), [&] { frame->setContent(next); });
    EXPECT_TRUE(row.ask(page));
    EXPECT_TRUE(old);  // the flow re-checks it after the answer
    EXPECT_EQ(frame->currentView(), next);
    // Deferred deletions wait for an event loop that the test body does not run, so they are
    // delivered by hand. The old page may go at this point, and not before the question has
    // returned.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(old);
  }
}

// A dialog that only its own button closes (a secret shown once) stays up over the new content;
// the old content goes after it is answered.
TEST_F(FrameTest, AQuestionThatRefusesDismissalKeepsTheOldContentUntilAnswered) {
  class OnlyOk : public QDialog {
   public:
    using QDialog::QDialog;
    // Escape and closing the window both reach QDialog through reject(), so an empty override
    // leaves accept() as the way out.
    void reject() override {}
  };
  frame->resize(480, 640);
  frame->show();
  auto* page = new QWidget;
  frame->setContent(page);
  QPointer<QWidget> old(page);
  auto* dialog = new OnlyOk(page);
  bool shownAfter = false;
  QTimer::singleShot(0, frame.get(), [&] {
    frame->setContent(new QWidget);
    // Delivers pending deletions while the dialog's loop still runs. The dialog is a child of the
    // old page, so a page deleted too early would take the open dialog with it.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // Recorded inside the loop, before accept(), because the dialog is no longer visible
    // afterwards.
    shownAfter = dialog->isVisible() && old;
    dialog->accept();
  });
  EXPECT_EQ(execKivDialog(dialog), QDialog::Accepted);
  EXPECT_TRUE(shownAfter);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(old);
}
