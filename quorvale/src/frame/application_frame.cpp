#include "frame/application_frame.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QPointer>
#include <QResizeEvent>
#include <QSaveFile>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QStyle>
#include <QStyleFactory>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include "frame/phase_screens.h"
#include "i18n/kiv_l10n.h"
#include "l10n/app_locale.h"
#include "theme/glass_effects.h"
#include "ui/glass_backdrop.h"
#include "ui/icons.h"
#include "ui/theme_access.h"
#include "ui/kiv_questions.h"
#include "ui/text_scale.h"
#include "ui/wallpaper.h"
#include "widgets/ui_context.h"

namespace quorvale {

using namespace kiv::messenger;

double scaledTextPointSize(double pointSize, double platformScale, double userScale) {
  const double base = platformScale > 0 ? platformScale : 1.0;
  return pointSize * base * userScale;
}

namespace {

QColor colour(Argb c) {
  return QColor::fromRgba(c);
}

QString css(Argb c) {
  return QStringLiteral("rgba(%1, %2, %3, %4)")
      .arg(redOf(c))
      .arg(greenOf(c))
      .arg(blueOf(c))
      .arg(alphaOf(c));
}

GlassInk inkOfBundle(const KivMessengerTheme& bundle) {
  return bundle.glassInk().value_or(GlassInk::dark());
}

// A pass-through slot: lays its one child over its whole area.
QWidget* passThroughHost(QWidget* parent, const char16_t* name) {
  auto* host = new QWidget(parent);
  host->setObjectName(QString::fromUtf16(name));
  auto* layout = new QVBoxLayout(host);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  return host;
}

Argb fieldFill(const ColorScheme& s, const GlassInk& ink) {
  return kiv::messenger::GlassBackdrop::readingFill(QColor::fromRgba(s.surfaceContainer.value_or(0x1AFFFFFF)), ink)
      .rgba();
}

}  // namespace

Argb applicationFieldFill(const KivMessengerTheme& bundle) {
  return fieldFill(bundle.colorScheme().value_or(ColorScheme{}), inkOfBundle(bundle));
}

QPalette applicationPalette(const KivMessengerTheme& bundle) {
  const ColorScheme s = bundle.colorScheme().value_or(ColorScheme{});
  const GlassInk ink = inkOfBundle(bundle);
  const Argb primary = s.primary.value_or(0xFFE89A55);
  const Argb onSurface = s.onSurface.value_or(ink.inkColor);
  // Placeholders: the secondary text of labels, made to read on a field's fill wherever the field
  // lies: a sheet, a dialog, a raised surface, or the wallpaper at its brightest.
  Argb placeholder = kiv::messenger::secondaryText(s).rgba();
  const Argb field = fieldFill(s, ink);
  const bool dark = ink.brightness == Brightness::dark;
  const Argb page = s.background.value_or(dark ? 0xFF121212 : 0xFFFFFFFF);
  const Argb raised = compositeOver(s.surfaceContainerHigh.value_or(dark ? 0x2EFFFFFF : 0x12111216), page);
  for (Argb under : {ink.sheetBase, ink.dialogSurface, raised, dark ? 0xFFFFFFFFu : 0xFFE6E6E8u}) {
    placeholder = kiv::messenger::readableAccent(placeholder, compositeOver(field, under), onSurface);
  }
  QPalette p;
  for (auto group : {QPalette::Active, QPalette::Inactive}) {
    p.setColor(group, QPalette::Window, colour(ink.sheetBase));
    p.setColor(group, QPalette::WindowText, colour(onSurface));
    p.setColor(group, QPalette::Base, colour(ink.dialogSurface));
    p.setColor(group, QPalette::AlternateBase, colour(compositeOver(s.surfaceContainer.value_or(0x1AFFFFFF), ink.dialogSurface)));
    p.setColor(group, QPalette::Text, colour(onSurface));
    p.setColor(group, QPalette::PlaceholderText, colour(placeholder));
    p.setColor(group, QPalette::Button, colour(compositeOver(s.surfaceContainerHigh.value_or(0x2EFFFFFF), ink.sheetBase)));
    p.setColor(group, QPalette::ButtonText, colour(onSurface));
    p.setColor(group, QPalette::BrightText, colour(s.error.value_or(0xFFCF6679)));
    p.setColor(group, QPalette::Highlight, colour(primary));
    p.setColor(group, QPalette::HighlightedText, colour(s.onPrimary.value_or(ink.onAccent)));
    p.setColor(group, QPalette::ToolTipBase, colour(ink.overlaySurface()));
    p.setColor(group, QPalette::ToolTipText, colour(ink.inkColor));
    p.setColor(group, QPalette::Link, colour(primary));
    p.setColor(group, QPalette::Light, colour(s.outline.value_or(0x33FFFFFF)));
    p.setColor(group, QPalette::Mid, colour(s.outlineVariant.value_or(0x14FFFFFF)));
  }
  p.setColor(QPalette::Disabled, QPalette::WindowText, colour(ink.ink(110)));
  p.setColor(QPalette::Disabled, QPalette::Text, colour(ink.ink(110)));
  p.setColor(QPalette::Disabled, QPalette::ButtonText, colour(ink.ink(110)));
  return p;
}

namespace {

// Where the style sheet's pictures are kept between starts; a fresh temporary directory when
// the cache cannot be written.
QString styleIconDirectory() {
  const QString cache = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
  if (!cache.isEmpty()) {
    const QString dir = cache + QStringLiteral("/style-icons");
    if (QDir().mkpath(dir) && QFileInfo(dir).isWritable()) return dir;
  }
  static QTemporaryDir fallback;
  return fallback.path();
}

}  // namespace

// A drawn icon as a picture file: a style sheet takes pictures from files only. Writing one
// loads every image plugin there is, so the files are kept between starts, named by their
// pixels: a start after the first writes none, and a changed drawing never meets a stale file.
QString iconFile(kiv::messenger::Icon icon, Argb color) {
  const QImage image = kiv::messenger::iconPixmap(icon, 32, colour(color))
                           .toImage()
                           .convertToFormat(QImage::Format_ARGB32_Premultiplied);
  QCryptographicHash digest(QCryptographicHash::Sha1);
  digest.addData(QByteArrayView(reinterpret_cast<const char*>(image.constBits()), image.sizeInBytes()));
  static const QString dir = styleIconDirectory();
  const QString path = QStringLiteral("%1/icon-%2x%3-%4.png")
                           .arg(dir)
                           .arg(image.width())
                           .arg(image.height())
                           .arg(QString::fromLatin1(digest.result().toHex()));
  if (QFile::exists(path)) return path;
  // Whole or not at all: another instance of the program may be writing the same file.
  QSaveFile file(path);
  if (file.open(QIODevice::WriteOnly) && image.save(&file, "PNG")) file.commit();
  return path;
}

QString applicationStyleSheet(const KivMessengerTheme& bundle) {
  const ColorScheme s = bundle.colorScheme().value_or(ColorScheme{});
  const GlassInk ink = inkOfBundle(bundle);
  const Argb primary = s.primary.value_or(0xFFE89A55);
  QString q;
  q += QStringLiteral("QDialog { background: %1; }\n").arg(css(ink.dialogSurface));
  q += QStringLiteral("QDialog#kivModalSheet { background: %1; border-top-left-radius: 16px;"
                      " border-top-right-radius: 16px; }\n")
           .arg(css(ink.dialogSurface));
  q += QStringLiteral("QMenu { background: %1; color: %2; border: 1px solid %3; border-radius: 12px; padding: 6px; }\n"
                      "QMenu::item { padding: 8px 16px; border-radius: 8px; }\n"
                      "QMenu::item:selected { background: %4; }\n")
           .arg(css(ink.overlaySurface()), css(ink.inkColor), css(s.outlineVariant.value_or(0x14FFFFFF)),
                css(s.surfaceContainerHigh.value_or(0x2EFFFFFF)));
  q += QStringLiteral("QToolTip { background: %1; color: %2; border: none; border-radius: 8px; padding: 6px 10px; }\n")
           .arg(css(ink.overlaySurface()), css(ink.inkColor));
  // A capsule: the radius is half the least height (a style sheet drops a radius larger than
  // half the button's height and paints a square instead).
  q += QStringLiteral("QPushButton { background: %1; color: %2; border: 1px solid %3; border-radius: 19px;"
                      " min-height: 18px; padding: 9px 22px; font-weight: 600; }\n"
                      "QPushButton:hover { background: %4; }\n")
           .arg(css(s.surfaceContainerHigh.value_or(0x2EFFFFFF)), css(ink.inkColor),
                css(s.outline.value_or(0x33FFFFFF)), css(s.surfaceContainerHighest.value_or(0x2EFFFFFF)));
  // Borderless, the filled and text buttons are lower: their radius is half their own least height.
  q += QStringLiteral("QPushButton#filled { background: %1; color: %2; border: none; border-radius: 18px; }\n"
                      "QPushButton#filled:hover { background: %3; }\n")
           .arg(css(primary), css(ink.onAccent), css(withAlpha(primary, 0.88)));
  q += QStringLiteral("QPushButton#textButton { background: transparent; border: none; color: %1; padding: 8px 12px;"
                      " border-radius: 17px; font-weight: 500; }\n"
                      "QPushButton#textButton:hover { background: %2; }\n")
           .arg(css(ink.inkColor), css(s.surfaceContainer.value_or(0x1AFFFFFF)));
  // No `color` here: a style sheet's colour would also set the placeholder to it at half
  // opacity; fields take both from the palette.
  q += QStringLiteral("QLineEdit, QTextEdit, QPlainTextEdit { background: %1; border: 1px solid %2;"
                      " border-radius: 12px; padding: 8px 12px; selection-background-color: %3; }\n")
           .arg(css(fieldFill(s, ink)), css(s.outline.value_or(0x33FFFFFF)), css(withAlpha(primary, 0.45)));
  // Tabs are capsules as the filter pills are: a faint ink tint, the current one filled with ink.
  q += QStringLiteral("QTabWidget::pane { border: none; }\n"
                      "QTabBar::tab { background: %1; color: %2; border: 0.5px solid %3; border-radius: 14px;"
                      " min-height: 18px; padding: 5px 14px; margin: 4px 3px; font-weight: 500; }\n"
                      "QTabBar::tab:hover { background: %4; }\n"
                      "QTabBar::tab:selected { background: %5; color: %6; border: none; }\n")
           .arg(css(ink.ink(26)), css(ink.warmColor), css(ink.ink(51)), css(ink.ink(40)), css(ink.ink(217)),
                css(ink.onAccent));
  // Tick boxes and choosers in the theme's ink rather than the platform's grey.
  q += QStringLiteral("QCheckBox, QRadioButton { color: %1; spacing: 8px; }\n"
                      "QCheckBox::indicator { width: 16px; height: 16px; border: 2px solid %2; border-radius: 5px;"
                      " background: transparent; }\n"
                      "QCheckBox::indicator:checked { background: %3; border-color: %3; image: url(%4); }\n"
                      "QCheckBox::indicator:disabled { border-color: %5; }\n")
           .arg(css(ink.inkColor), css(ink.ink(170)), css(primary), iconFile(kiv::messenger::Icon::check, ink.onAccent),
                css(ink.ink(80)));
  q += QStringLiteral("QComboBox { background: %1; color: %2; border: 1px solid %3; border-radius: 12px;"
                      " min-height: 22px; padding: 6px 12px; }\n"
                      "QComboBox::drop-down { border: none; width: 28px; }\n"
                      "QComboBox::down-arrow { image: url(%4); width: 16px; height: 16px; }\n"
                      "QComboBox QAbstractItemView { background: %5; color: %2; border: 1px solid %3; outline: none;"
                      " selection-background-color: %6; selection-color: %2; }\n")
           .arg(css(s.surfaceContainer.value_or(0x1AFFFFFF)), css(ink.inkColor), css(s.outline.value_or(0x33FFFFFF)),
                iconFile(kiv::messenger::Icon::expandMore, ink.inkColor), css(ink.overlaySurface()),
                css(s.surfaceContainerHigh.value_or(0x2EFFFFFF)));
  q += QStringLiteral("QScrollBar:horizontal { background: transparent; height: 8px; margin: 2px; }\n"
                      "QScrollBar::handle:horizontal { background: %1; border-radius: 4px; min-width: 32px; }\n"
                      "QScrollBar::add-line:horizontal, QScrollBar::sub-line:horizontal { width: 0; }\n")
           .arg(css(s.outline.value_or(0x33FFFFFF)));
  q += QStringLiteral("QScrollBar:vertical { background: transparent; width: 8px; margin: 2px; }\n"
                      "QScrollBar::handle:vertical { background: %1; border-radius: 4px; min-height: 32px; }\n"
                      "QScrollBar::add-line, QScrollBar::sub-line { height: 0; }\n")
           .arg(css(s.outline.value_or(0x33FFFFFF)));
  return q;
}

ApplicationFrame::ApplicationFrame(ApplicationFrameOptions options, QWidget* parent)
    : QWidget(parent), options_(std::move(options)) {
  setWindowTitle(QString::fromUtf16(kApplicationTitle));
  setObjectName(QStringLiteral("applicationFrame"));
  basePointSize_ = QApplication::font().pointSizeF() > 0 ? QApplication::font().pointSizeF() : 10.0;
  const QuorvaleThemeId theme = options_.themes ? options_.themes->theme() : QuorvaleThemeId::sunset;
  const bool flat = options_.themes && options_.themes->flatWallpaper();
  wallpaper_ = new GlassBackground(infoOf(theme).palette, flat, this);
  callHost_ = passThroughHost(this, u"callOverlayHost");
  conferenceHost_ = passThroughHost(callHost_, u"conferenceOverlayHost");
  callHost_->layout()->addWidget(conferenceHost_);
  bannerHost_ = passThroughHost(conferenceHost_, u"messageBannerHost");
  conferenceHost_->layout()->addWidget(bannerHost_);
  stack_ = new QStackedWidget(bannerHost_);
  stack_->setObjectName(QStringLiteral("frameContent"));
  bannerHost_->layout()->addWidget(stack_);
  callHost_->raise();

  if (options_.themes) {
    connect(options_.themes, &ThemeController::themeChanged, this, [this] { applyTheme(); });
    // The flat flag repaints only the wallpaper.
    connect(options_.themes, &ThemeController::flatWallpaperChanged, wallpaper_, &GlassBackground::setFlat);
  }
  if (options_.locale) {
    connect(options_.locale, &LocaleController::preferenceChanged, this, [this] { applyLocale(); });
  }
  applyLocale();
  applyTheme();
  applyFont();
  resize(1280, 720);
  showSplash();
}

ApplicationFrame::~ApplicationFrame() = default;

void ApplicationFrame::applyTheme() {
  const QuorvaleThemeId theme = options_.themes ? options_.themes->theme() : QuorvaleThemeId::sunset;
  bundle_ = buildSdkTheme(theme);
  if (options_.onBundle) options_.onBundle(bundle_);
  wallpaper_->setPalette(infoOf(theme).palette);
  // Applied at once: the switch is one repaint rather than a 200 ms blend.
  if (options_.applyToApplication && qobject_cast<QApplication*>(QCoreApplication::instance())) {
    if (!QApplication::style() || QApplication::style()->name().compare(u"fusion", Qt::CaseInsensitive) != 0) {
      QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    }
    QApplication::setPalette(applicationPalette(*bundle_));
    qApp->setStyleSheet(applicationStyleSheet(*bundle_));
  } else {
    setPalette(applicationPalette(*bundle_));
    setStyleSheet(applicationStyleSheet(*bundle_));
  }
  UiContext context = UiContext::find(this).value_or(UiContext{});
  context.theme = bundle_->applyTo(AppTheme{});
  context.bundle = bundle_;
  context.textScale = textScale_;
  UiContext::set(this, std::move(context));
  if (rebuildPhase_) rebuildPhase_();
  update();
  Q_EMIT bundleChanged();
}

void ApplicationFrame::applyLocale() {
  const LocalePreference pref = options_.locale ? options_.locale->preference() : LocalePreference::system;
  const QLocale locale(appScopeLocale(pref));
  strings_ = lookupQuorvaleL10n(locale);
  UiContext context = UiContext::find(this).value_or(UiContext{});
  context.appStrings = strings_;
  context.kivStrings = lookupKivL10n(locale);
  UiContext::set(this, std::move(context));
  if (rebuildPhase_) rebuildPhase_();
}

void ApplicationFrame::applyFont() {
  QFont f = QApplication::font();
  f.setPointSizeF(scaledTextPointSize(basePointSize_, 1.0, textScale_));
  if (options_.applyToApplication && qobject_cast<QApplication*>(QCoreApplication::instance())) {
    QApplication::setFont(f);
    // Qt tells only the windows of a new application font, and a window passes it on only to
    // children outside a style sheet: every widget under the application's sheet resolves it
    // here, keeping what it set itself.
    QEvent change(QEvent::ApplicationFontChange);
    for (QWidget* w : QApplication::allWidgets()) {
      if (!w->isWindow()) QCoreApplication::sendEvent(w, &change);
    }
    // The kit's own pixel sizes do not come from the application font.
    kiv::messenger::KivTextScale::instance().setFactor(textScale_);
  } else {
    setFont(f);
  }
}

void ApplicationFrame::setTextScale(double scale) {
  if (scale == textScale_ || !(scale > 0)) return;
  textScale_ = scale;
  // The fonts first: what follows the context measures its rows in them.
  applyFont();
  if (auto context = UiContext::find(this)) {
    context->textScale = scale;
    UiContext::set(this, *context);
  }
}

void ApplicationFrame::showPhase(QWidget* view, FramePhase phase) {
  if (current_ && current_ != view) {
    stack_->removeWidget(current_);
    // The questions open over the old content end first; it goes once their loops have
    // returned, so the flows that asked still find their pages when they re-check them.
    kiv::messenger::dismissKivQuestions([old = QPointer<QWidget>(current_)] {
      if (old) old->deleteLater();
    });
  }
  current_ = view;
  phase_ = phase;
  stack_->addWidget(view);
  stack_->setCurrentWidget(view);
}

void ApplicationFrame::showSplash() {
  rebuildPhase_ = [this] { showPhase(new SplashScreen(*strings_, stack_), FramePhase::splash); };
  rebuildPhase_();
}

void ApplicationFrame::showError(std::exception_ptr error, std::function<void()> retry) {
  rebuildPhase_ = [this, error, retry] { showPhase(new ErrorRetryScreen(error, retry, *strings_, stack_), FramePhase::error); };
  rebuildPhase_();
}

void ApplicationFrame::setContent(QWidget* content) {
  rebuildPhase_ = nullptr;  // the content follows the context on its own
  showPhase(content, FramePhase::content);
}

void ApplicationFrame::showAddAccount(QWidget* signInView, std::function<void()> cancel) {
  rebuildPhase_ = nullptr;
  showPhase(new AddAccountChrome(signInView, std::move(cancel), *strings_, stack_), FramePhase::addAccount);
}

void ApplicationFrame::setSwitching(bool switching) {
  if (switching == isSwitching()) return;
  if (switching) {
    switching_ = new SwitchingOverlay(*strings_, this);
    switching_->setGeometry(rect());
    switching_->show();
    switching_->raise();
  } else {
    delete switching_;
    switching_ = nullptr;
  }
}

QWidget* ApplicationFrame::viewHost() const { return stack_; }

bool ApplicationFrame::isSwitching() const {
  return switching_ != nullptr;
}

QWidget* ApplicationFrame::currentView() const {
  return current_;
}

void ApplicationFrame::resizeEvent(QResizeEvent* event) {
  wallpaper_->setGeometry(rect());
  callHost_->setGeometry(rect());
  if (switching_) switching_->setGeometry(rect());
  QWidget::resizeEvent(event);
}

std::unique_ptr<ApplicationFrame> createApplicationFrame(ApplicationFrameOptions options) {
  return std::make_unique<ApplicationFrame>(std::move(options));
}

}  // namespace quorvale
