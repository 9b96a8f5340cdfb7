/*
 * Holds the switch between blur and solid tint, and works out colours that stay readable on glass.
 * The mode and the device flag are the switch's two inputs; changing either one recomputes a
 * single cached result and signals only a real change. The colour functions unpack to fractional
 * channels, composite or blend there, and round once when packing the result. The accent search
 * combines these steps, compositing each candidate over the background before measuring its
 * contrast.
 */
#include "theme/glass_effects.h"

#include <algorithm>
#include <cmath>

namespace kiv::messenger {

namespace {

constexpr double kReadableRatio = 4.5;
constexpr int kAccentSteps = 20;

// A colour on fractional channels, so the contrast search never rounds in between.
struct Rgba {
  double a, r, g, b;
};

Rgba fractions(Argb c) {
  return {alphaOf(c) / 255.0, redOf(c) / 255.0, greenOf(c) / 255.0, blueOf(c) / 255.0};
}

int to8(double v) { return static_cast<int>(std::lround(std::clamp(v, 0.0, 1.0) * 255.0)); }

Argb toArgb(const Rgba& c) { return argbOf(to8(c.a), to8(c.r), to8(c.g), to8(c.b)); }

Rgba over(const Rgba& f, const Rgba& b) {
  // Past this check the foreground alpha is above 0, so the resulting alpha is too, and the
  // division below cannot be by zero.
  if (f.a <= 0.0) return b;
  const double out = f.a + b.a * (1.0 - f.a);
  auto channel = [&](double cf, double cb) { return (cf * f.a + cb * b.a * (1.0 - f.a)) / out; };
  return {out, channel(f.r, b.r), channel(f.g, b.g), channel(f.b, b.b)};
}

Rgba lerp(const Rgba& x, const Rgba& y, double t) {
  return {lerpReal(x.a, y.a, t), lerpReal(x.r, y.r, t), lerpReal(x.g, y.g, t),
          lerpReal(x.b, y.b, t)};
}

double linearChannel(double c) {
  return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

double luminance(const Rgba& c) {
  return 0.2126 * linearChannel(c.r) + 0.7152 * linearChannel(c.g) + 0.0722 * linearChannel(c.b);
}

double ratio(const Rgba& x, const Rgba& y) {
  const double lx = luminance(x);
  const double ly = luminance(y);
  return (std::max(lx, ly) + 0.05) / (std::min(lx, ly) + 0.05);
}

// Luminance ignores alpha, so a translucent candidate is flattened onto the background first;
// measured raw, it would count as if it were opaque.
bool readableOver(const Rgba& candidate, const Rgba& background) {
  return isReadableContrast(ratio(over(candidate, background), background));
}

}  // namespace

QString glassEffectsModeName(GlassEffectsMode mode) {
  switch (mode) {
    case GlassEffectsMode::on: return QStringLiteral("on");
    case GlassEffectsMode::off: return QStringLiteral("off");
    case GlassEffectsMode::automatic: break;
  }
  return QStringLiteral("auto");
}

std::optional<GlassEffectsMode> glassEffectsModeFromName(const QString& name) {
  // Matching goes through the naming function, so reading and writing share one table. The match
  // is exact: "On" or an empty name gives none.
  for (auto mode : {GlassEffectsMode::automatic, GlassEffectsMode::on, GlassEffectsMode::off}) {
    if (glassEffectsModeName(mode) == name) return mode;
  }
  return std::nullopt;
}

GlassEffects& GlassEffects::instance() {
  static GlassEffects* effects = new GlassEffects();  // lives for the process
  return *effects;
}

void GlassEffects::setMode(GlassEffectsMode mode) {
  mode_ = mode;
  recompute();
}

void GlassEffects::configureDevice(bool capable) {
  deviceCapable_ = capable;
  recompute();
}

void GlassEffects::recompute() {
  const bool next = mode_ == GlassEffectsMode::on ||
                    (mode_ == GlassEffectsMode::automatic && deviceCapable_);
  if (next == enabled_) return;
  // Stored before the signal, so a slot that calls enabled() already sees the new value. Going
  // from automatic to on with a capable device returns above without a signal.
  enabled_ = next;
  Q_EMIT enabledChanged(enabled_);
}

GlassBlur glassBlur(double sigma) {
  const double s = std::max(sigma, 0.0);
  return {s, s};
}

Argb compositeOver(Argb foreground, Argb background) {
  if (alphaOf(foreground) == 0) return background;
  return toArgb(over(fractions(foreground), fractions(background)));
}

Argb highlightSurface(Argb color, Brightness brightness, HighlightStrength strength) {
  const bool strong = strength == HighlightStrength::strong;
  const double alpha = brightness == Brightness::dark ? (strong ? 0.32 : 0.18)
                                                      : (strong ? 0.10 : 0.06);
  // White in light, subtle mode: 0.06 becomes alpha 15 of 255, and each channel drops to 240,
  // giving 0xFFF0F0F0.
  return compositeOver(withAlpha(0xFF000000, alpha), color);
}

Argb inkedSurface(Argb surface, std::optional<Argb> base) {
  // Over an opaque base the result is opaque; without a base the surface keeps its own alpha.
  return base ? compositeOver(surface, *base) : surface;
}

Argb onHighlight(Argb color) { return withAlpha(color, 0.85); }

bool isReadableContrast(double value) { return value >= kReadableRatio; }

double relativeLuminance(Argb color) { return luminance(fractions(color)); }

double contrastRatio(Argb a, Argb b) { return ratio(fractions(a), fractions(b)); }

Argb readableAccent(Argb accent, Argb background, Argb fallback) {
  const Rgba a = fractions(accent);
  const Rgba bg = fractions(background);
  const Rgba f = fractions(fallback);
  if (readableOver(a, bg)) return accent;
  // Each step moves 5% closer to the fallback, alpha included, so the first hit stays nearest to
  // the accent. Step 20 is the fallback itself, so the return after the loop is reached only when
  // that misses the ratio too.
  for (int i = 1; i <= kAccentSteps; ++i) {
    // Judged as it will be drawn: rounded to whole channels, a blend just over the line can
    // fall just under it.
    const Argb candidate = toArgb(lerp(a, f, static_cast<double>(i) / kAccentSteps));
    if (readableOver(fractions(candidate), bg)) return candidate;
  }
  return fallback;
}

}  // namespace kiv::messenger
