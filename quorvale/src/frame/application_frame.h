#pragma once
// The application frame: every route is shown inside it, outermost first: the text scale, the
// wallpaper stack, the call overlay host around the conference overlay host around the message
// banner host (all three pass their child through until the features that fill them exist),
// then the content. The frame follows the theme controller (bundle, palette, style sheet,
// wallpaper), the flat flag (wallpaper only) and the language, and shows the phase screens.
//
//   auto frame = quorvale::createApplicationFrame({.themes = &themeController, .locale = &localeController});
//   frame->showSplash();            // until the root view arrives
//   frame->setContent(rootView);    // the ready phase
//   frame->showError(error, retry); // the error phase
//   frame->show();
#include <exception>
#include <functional>
#include <memory>

#include <QPalette>
#include <QPointer>
#include <QString>
#include <QWidget>

#include "l10n/quorvale_l10n.h"
#include "settings/locale_controller.h"
#include "theme/colors.h"
#include "theme/theme_controller.h"

class QApplication;
class QStackedWidget;

namespace kiv::messenger {
class GlassBackground;
enum class Icon;
}

namespace quorvale {

// A font size scaled by the platform's text scale (1 when it gives none), then by the user's.
double scaledTextPointSize(double pointSize, double platformScale, double userScale);

// The stock controls' colours (Fusion style) from the bundle's scheme and ink.
QPalette applicationPalette(const kiv::messenger::KivMessengerTheme& bundle);
// The fill of text fields: the container tint over the reading tint, so that a field on the
// wallpaper reads over its bright parts too.
kiv::messenger::Argb applicationFieldFill(const kiv::messenger::KivMessengerTheme& bundle);
// Radii and translucent fills the palette cannot carry; dialogs and sheets on the dialog
// surface, menus on the overlay surface.
QString applicationStyleSheet(const kiv::messenger::KivMessengerTheme& bundle);
// The icon drawn in the colour as a picture file for a style sheet; kept between starts.
QString iconFile(kiv::messenger::Icon icon, kiv::messenger::Argb color);

// The frame's title.
inline constexpr char16_t kApplicationTitle[] = u"QUORvale";

enum class FramePhase { splash, error, content, addAccount };

struct ApplicationFrameOptions {
  // Theme and flat flag; null: sunset, not flat, never changing.
  kiv::messenger::ThemeController* themes = nullptr;
  // The screens' language; null: follow the system.
  LocaleController* locale = nullptr;
  // Each new bundle (hand it to the messenger runtime).
  std::function<void(kiv::messenger::KivMessengerThemePtr)> onBundle;
  // Also set the palette, style sheet and font of the whole application (dialogs and menus
  // are windows of their own).
  bool applyToApplication = true;
};

class ApplicationFrame : public QWidget {
  Q_OBJECT
 public:
  explicit ApplicationFrame(ApplicationFrameOptions options, QWidget* parent = nullptr);
  ~ApplicationFrame() override;

  FramePhase phase() const { return phase_; }
  void showSplash();
  void showError(std::exception_ptr error, std::function<void()> retry);
  // The frame takes the content (the root view) and shows it.
  void setContent(QWidget* content);
  // The sign-in or sign-up view framed with the way back to the current account.
  void showAddAccount(QWidget* signInView, std::function<void()> cancel);
  // The opaque cover while accounts switch.
  void setSwitching(bool switching);
  bool isSwitching() const;

  // The user's text scale (1 = none).
  void setTextScale(double scale);
  double textScale() const { return textScale_; }

  // The slots the call, conference and banner features lay their overlays into; each covers
  // the content area and lets input through where it draws nothing.
  QWidget* callOverlayHost() const { return callHost_; }
  QWidget* conferenceOverlayHost() const { return conferenceHost_; }
  QWidget* messageBannerHost() const { return bannerHost_; }

  kiv::messenger::GlassBackground& wallpaper() const { return *wallpaper_; }
  const kiv::messenger::KivMessengerThemePtr& bundle() const { return bundle_; }
  std::shared_ptr<const QuorvaleL10n> strings() const { return strings_; }
  // The widget of the current phase.
  QWidget* currentView() const;
  // Where the phases' views live: a view built as its child is styled once, not again over its
  // whole tree when it is shown.
  QWidget* viewHost() const;

 Q_SIGNALS:
  void bundleChanged();

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void applyTheme();
  void applyLocale();
  void applyFont();
  void showPhase(QWidget* view, FramePhase phase);

  ApplicationFrameOptions options_;
  kiv::messenger::KivMessengerThemePtr bundle_;
  std::shared_ptr<const QuorvaleL10n> strings_;
  double textScale_ = 1.0;
  double basePointSize_ = 0;
  FramePhase phase_ = FramePhase::splash;
  kiv::messenger::GlassBackground* wallpaper_;
  QWidget* callHost_;
  QWidget* conferenceHost_;
  QWidget* bannerHost_;
  QStackedWidget* stack_;
  QPointer<QWidget> current_;
  QWidget* switching_ = nullptr;
  // What to redo on a language change.
  std::function<void()> rebuildPhase_;
};

std::unique_ptr<ApplicationFrame> createApplicationFrame(ApplicationFrameOptions options);

}  // namespace quorvale
