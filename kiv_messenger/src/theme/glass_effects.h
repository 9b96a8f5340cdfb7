#pragma once
// The process-wide glass switch (blur behind panels or a solid tint) and the colour rules that
// keep highlighted surfaces distinct and accent text readable on translucent glass.
#include <QObject>

#include "theme/kiv_messenger_theme.h"

namespace kiv::messenger {

enum class GlassEffectsMode { automatic, on, off };

// "auto", "on", "off": the stored names.
QString glassEffectsModeName(GlassEffectsMode mode);
std::optional<GlassEffectsMode> glassEffectsModeFromName(const QString& name);

class GlassEffects : public QObject {
  Q_OBJECT
 public:
  static GlassEffects& instance();

  GlassEffectsMode mode() const { return mode_; }
  bool deviceCapable() const { return deviceCapable_; }
  // On for `on`, off for `off`, the device flag for `auto`.
  bool enabled() const { return enabled_; }

  void setMode(GlassEffectsMode mode);
  void configureDevice(bool capable);

 Q_SIGNALS:
  // Only when the value changes.
  void enabledChanged(bool enabled);

 private:
  GlassEffects() = default;
  void recompute();

  bool deviceCapable_ = true;
  GlassEffectsMode mode_ = GlassEffectsMode::automatic;
  bool enabled_ = true;
};

// A Gaussian blur with the same sigma on both axes.
struct GlassBlur {
  double sigmaX = 0;
  double sigmaY = 0;
  bool operator==(const GlassBlur&) const = default;
};
// A negative sigma is taken as 0.
GlassBlur glassBlur(double sigma);

enum class HighlightStrength { subtle, strong };

// Source-over on fractional channels; a fully transparent foreground leaves the background.
Argb compositeOver(Argb foreground, Argb background);
// The colour darkened by black at an alpha chosen by brightness and strength.
Argb highlightSurface(Argb color, Brightness brightness,
                      HighlightStrength strength = HighlightStrength::strong);
// The surface made opaque over the theme's base, when there is one.
Argb inkedSurface(Argb surface, std::optional<Argb> base = std::nullopt);
// Secondary text on a highlight: the colour at alpha 0.85.
Argb onHighlight(Argb color);

// WCAG 2 relative luminance (alpha ignored) and contrast ratio.
double relativeLuminance(Argb color);
double contrastRatio(Argb a, Argb b);
// WCAG AA for normal text: a ratio of at least 4.5.
bool isReadableContrast(double ratio);
// The accent, or the first of 20 blends towards the fallback, that reaches 4.5 over the
// background; the fallback when none does.
Argb readableAccent(Argb accent, Argb background, Argb fallback);

}  // namespace kiv::messenger
