#pragma once
// The six glass palettes of the application and the theme bundle each one builds.
#include "theme/kiv_messenger_theme.h"

namespace kiv::messenger {

enum class GlassPalette { sunset, oceanic, aurora, ember, midnight, paper };

class QuorvaleTheme {
 public:
  static KivMessengerThemePtr glassSunset() { return buildGlass(GlassPalette::sunset); }
  static KivMessengerThemePtr glassOceanic() { return buildGlass(GlassPalette::oceanic); }
  static KivMessengerThemePtr glassAurora() { return buildGlass(GlassPalette::aurora); }
  static KivMessengerThemePtr glassEmber() { return buildGlass(GlassPalette::ember); }
  static KivMessengerThemePtr glassMidnight() { return buildGlass(GlassPalette::midnight); }
  static KivMessengerThemePtr glassPaper() { return buildGlass(GlassPalette::paper); }

  // A new bundle for the palette: five dark palettes from an accent and a base, one light.
  static KivMessengerThemePtr buildGlass(GlassPalette palette);
};

}  // namespace kiv::messenger
