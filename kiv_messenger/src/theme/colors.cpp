/*
 * Turns fractional colour arithmetic back into whole 8-bit channels. It clamps before packing,
 * because the packing helpers only mask and a value past 255 would wrap.
 */
#include "theme/colors.h"

#include <algorithm>
#include <cmath>

namespace kiv::messenger {

namespace {

int lerpChannel(int a, int b, double t) {
  return std::clamp(static_cast<int>(std::lround(a + (b - a) * t)), 0, 255);
}

Argb scaleAlpha(Argb c, double factor) {
  return withAlpha8(c, std::clamp(static_cast<int>(std::lround(alphaOf(c) * factor)), 0, 255));
}

}  // namespace

Argb withAlpha(Argb c, double alpha) {
  return withAlpha8(c, static_cast<int>(std::lround(std::clamp(alpha, 0.0, 1.0) * 255.0)));
}

Argb lerpArgb(Argb a, Argb b, double t) {
  return argbOf(lerpChannel(alphaOf(a), alphaOf(b), t), lerpChannel(redOf(a), redOf(b), t),
                lerpChannel(greenOf(a), greenOf(b), t), lerpChannel(blueOf(a), blueOf(b), t));
}

// An absent end keeps the other's red, green and blue and scales only its alpha: alpha 128 fading
// out at t = 0.25 becomes 96.
std::optional<Argb> lerpArgb(std::optional<Argb> a, std::optional<Argb> b, double t) {
  if (a && b) return lerpArgb(*a, *b, t);
  if (a) return scaleAlpha(*a, 1.0 - t);
  if (b) return scaleAlpha(*b, t);
  return std::nullopt;
}

}  // namespace kiv::messenger
