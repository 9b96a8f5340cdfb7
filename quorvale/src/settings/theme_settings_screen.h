#pragma once
// The appearance page: the six themes as live preview cards, the "No glow" switch and the
// three-way glass effects setting. It stores nothing itself: each choice goes to the
// controller that owns it, which applies and keeps it.
#include <memory>
#include <vector>

#include <QObject>
#include <QWidget>

#include "async/scheduler.h"
#include "theme/colors.h"
#include "theme/glass_effects.h"
#include "theme/theme_controller.h"

class QLabel;

namespace kiv::messenger {
class KivPill;
class KivSwitch;
}

namespace quorvale {

class QuorvaleL10n;

// How a theme's card looks, apart from its wallpaper.
struct ThemeCardLook {
  kiv::messenger::Argb accent;       // the selected card's glow (and paper's check circle)
  kiv::messenger::Argb checkCircle;  // the selected card's round badge
  kiv::messenger::Argb checkMark;
  kiv::messenger::Argb text;
  bool darkened;  // the lower half fades to black under light texts
};
ThemeCardLook themeCardLook(kiv::messenger::QuorvaleThemeId theme);

class ThemeSettingsModel : public QObject {
  Q_OBJECT
 public:
  // The card and pill animations run on `scheduler` (the real clock when none).
  ThemeSettingsModel(kiv::messenger::ThemeController* themes, kiv::messenger::GlassEffectsGate* glass,
                     std::shared_ptr<const QuorvaleL10n> strings, QObject* parent = nullptr,
                     kiv::async::Scheduler* scheduler = nullptr);
  kiv::async::Scheduler& scheduler() const { return *scheduler_; }

  kiv::messenger::QuorvaleThemeId selected() const;
  bool flat() const;
  // The selected card changes nothing.
  void chooseTheme(kiv::messenger::QuorvaleThemeId theme);
  void setFlat(bool flat);
  kiv::messenger::GlassEffectsMode glassMode() const;
  QString glassExplanation() const;
  QStringList pillLabels() const;
  // Applies at once without waiting for the write, then rebuilds the glass section.
  void chooseGlassMode(kiv::messenger::GlassEffectsMode mode);
  const QuorvaleL10n& strings() const { return *strings_; }

 Q_SIGNALS:
  void themesChanged();
  void glassChanged();

 private:
  kiv::messenger::ThemeController* themes_;
  kiv::messenger::GlassEffectsGate* glass_;
  std::shared_ptr<const QuorvaleL10n> strings_;
  kiv::async::Scheduler* scheduler_;
};

class ThemeSettingsScreen : public QWidget {
  Q_OBJECT
 public:
  ThemeSettingsScreen(ThemeSettingsModel* model, QWidget* parent = nullptr);
  ThemeSettingsModel* model() const { return model_; }
  QWidget* card(kiv::messenger::QuorvaleThemeId theme) const;
  QLabel* glassExplanation() const { return glassExplanation_; }
  kiv::messenger::KivPill* pill(int index) const { return pills_.at(static_cast<std::size_t>(index)); }

 private:
  void rebuildGlass();
  ThemeSettingsModel* model_;
  std::vector<QWidget*> cards_;
  kiv::messenger::KivSwitch* flat_;
  QLabel* glassExplanation_;
  std::vector<kiv::messenger::KivPill*> pills_;
};

}  // namespace quorvale
