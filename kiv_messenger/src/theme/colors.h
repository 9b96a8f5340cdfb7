#pragma once
// 32-bit ARGB colours (0xAARRGGBB) and the small arithmetic the look is built from.
#include <cstdint>
#include <optional>

namespace kiv::messenger {

using Argb = std::uint32_t;

constexpr int alphaOf(Argb c) { return static_cast<int>((c >> 24) & 0xFF); }
constexpr int redOf(Argb c) { return static_cast<int>((c >> 16) & 0xFF); }
constexpr int greenOf(Argb c) { return static_cast<int>((c >> 8) & 0xFF); }
constexpr int blueOf(Argb c) { return static_cast<int>(c & 0xFF); }

constexpr Argb argbOf(int a, int r, int g, int b) {
  return (static_cast<Argb>(a & 0xFF) << 24) | (static_cast<Argb>(r & 0xFF) << 16) |
         (static_cast<Argb>(g & 0xFF) << 8) | static_cast<Argb>(b & 0xFF);
}

// The colour with its alpha replaced by an 8-bit value.
constexpr Argb withAlpha8(Argb c, int alpha) { return (c & 0x00FFFFFFu) | (static_cast<Argb>(alpha & 0xFF) << 24); }
// The colour with its alpha replaced by a fraction, stored as round(a x 255).
Argb withAlpha(Argb c, double alpha);

// Channel-by-channel interpolation at t, alpha included.
Argb lerpArgb(Argb a, Argb b, double t);
// As above for colours that may be absent: an absent end fades the other one in or out.
std::optional<Argb> lerpArgb(std::optional<Argb> a, std::optional<Argb> b, double t);

inline double lerpReal(double a, double b, double t) { return a * (1.0 - t) + b * t; }

}  // namespace kiv::messenger
