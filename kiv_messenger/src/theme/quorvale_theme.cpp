/*
 * Turns a palette choice into an immutable theme bundle made of a colour scheme, bubble tokens,
 * room tile tokens and glass ink. buildGlass is the way in: paper branches off to a separate light
 * scheme, while the other palettes share one dark scheme in which just the accent and the base
 * colour vary. The scheme's surface is fully transparent in both, and the opaque base travels in
 * the bubbles' surfaceBase instead. Nothing is cached, so two calls for one palette give two
 * bundles.
 */
#include "theme/quorvale_theme.h"

namespace kiv::messenger {

namespace {

// Both fields have the same type, so swapping them, here or in the structured binding in
// buildGlass, would still compile and exchange the colours.
struct DarkPalette {
  Argb accent;
  Argb base;
};

DarkPalette darkPalette(GlassPalette palette) {
  switch (palette) {
    case GlassPalette::sunset: return {0xFFE89A55, 0xFF2A1428};
    case GlassPalette::oceanic: return {0xFF5BB8A8, 0xFF0F1F38};
    case GlassPalette::aurora: return {0xFFA65BD8, 0xFF13092E};
    case GlassPalette::ember: return {0xFFE0682E, 0xFF2A0F0F};
    // These two leave the switch for the neutral grey pair below it. With no default label, a
    // compiler that checks enum switches can point out a palette added later.
    case GlassPalette::midnight:
    case GlassPalette::paper: break;
  }
  return {0xFFD6DAE0, 0xFF0A0A0C};
}

KivMessengerThemePtr buildGlassLight() {
  // The translucent layers are this one near-black at different strengths: alpha 245 of 255 is
  // about 96 percent, for text, and 10 is about 4 percent, for a faint container.
  constexpr Argb ink = 0xFF111216;
  ColorScheme s;
  s.brightness = Brightness::light;
  s.primary = s.secondary = 0xFF2E3138;
  s.onPrimary = s.onSecondary = 0xFFFFFFFF;
  s.primaryContainer = 0xFFDCDFE5;
  s.onPrimaryContainer = withAlpha8(ink, 245);
  s.secondaryContainer = withAlpha8(ink, 15);
  s.onSecondaryContainer = withAlpha8(ink, 245);
  s.tertiary = 0xFF2E9E4F;
  s.onTertiary = 0xFFFFFFFF;
  s.error = 0xFFC62828;
  s.onError = 0xFFFFFFFF;
  s.surface = 0x00000000;
  s.onSurface = withAlpha8(ink, 230);
  s.surfaceContainerLowest = 0x00000000;
  s.surfaceContainerLow = withAlpha8(ink, 10);
  s.surfaceContainer = withAlpha8(ink, 10);
  s.surfaceContainerHigh = withAlpha8(ink, 18);
  s.surfaceContainerHighest = withAlpha8(ink, 20);
  s.onSurfaceVariant = withAlpha8(ink, 158);
  s.outline = withAlpha8(ink, 36);
  s.outlineVariant = withAlpha8(ink, 20);
  s.inverseSurface = 0xFF2B2D33;
  s.onInverseSurface = 0xF5FFFFFF;
  s.inversePrimary = 0xFFD6DAE0;
  s.background = 0xFFFFFFFF;
  s.onBackground = 0xFF000000;

  auto bubbles = KivMessageBubbleTokens::glass();
  bubbles.surfaceBase = 0xFFFFFFFF;
  bubbles.incomingBackground = 0xFFFFFFFF;
  return std::make_shared<const KivMessengerTheme>(s, bubbles, KivRoomTileTokens::glass(),
                                                   GlassInk::light());
}

}  // namespace

KivMessengerThemePtr QuorvaleTheme::buildGlass(GlassPalette palette) {
  // Paper has to leave before darkPalette, which would hand it midnight's colours.
  if (palette == GlassPalette::paper) return buildGlassLight();
  const auto [accent, base] = darkPalette(palette);
  ColorScheme s;
  s.brightness = Brightness::dark;
  s.primary = s.secondary = accent;
  s.onPrimary = s.onSecondary = 0xFF1A0F1A;
  s.primaryContainer = withAlpha(accent, 0.33);
  s.onPrimaryContainer = 0xF5FFFCF8;
  s.secondaryContainer = 0x1AFFFFFF;
  s.onSecondaryContainer = 0xF5FFFCF8;
  s.tertiary = 0xFF8DE89E;
  s.onTertiary = 0xFF1A0F1A;
  s.error = 0xFFCF6679;
  s.onError = 0xFF000000;
  s.surface = 0x00000000;
  s.onSurface = 0xF5FFFCF8;
  s.surfaceContainerLowest = 0x00000000;
  s.surfaceContainerLow = 0x1AFFFFFF;
  s.surfaceContainer = 0x1AFFFFFF;
  s.surfaceContainerHigh = 0x2EFFFFFF;
  s.surfaceContainerHighest = 0x2EFFFFFF;
  s.onSurfaceVariant = 0xB8FFFCF8;
  s.outline = 0x33FFFFFF;
  s.outlineVariant = 0x14FFFFFF;
  s.inverseSurface = 0xFF2A2330;
  s.onInverseSurface = 0xF5FFFCF8;
  s.background = 0xFF121212;
  s.onBackground = 0xFFFFFFFF;

  auto bubbles = KivMessageBubbleTokens::glass();
  bubbles.surfaceBase = base;
  return std::make_shared<const KivMessengerTheme>(s, bubbles, KivRoomTileTokens::glass(),
                                                   GlassInk::dark());
}

}  // namespace kiv::messenger
