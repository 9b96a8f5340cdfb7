/*
 * Picks a theme's localized one-line description from the string table passed in, keeping no
 * state.
 */
#include "theme/theme_description.h"

namespace quorvale {

QString themeDescription(kiv::messenger::QuorvaleThemeId theme, const QuorvaleL10n& strings) {
  using kiv::messenger::QuorvaleThemeId;
  switch (theme) {
    case QuorvaleThemeId::oceanic: return strings.themeDescriptionOceanic();
    case QuorvaleThemeId::aurora: return strings.themeDescriptionAurora();
    case QuorvaleThemeId::ember: return strings.themeDescriptionEmber();
    case QuorvaleThemeId::midnight: return strings.themeDescriptionMidnight();
    case QuorvaleThemeId::paper: return strings.themeDescriptionPaper();
    // Sunset leaves the switch to share the final return, which also covers a value outside the
    // enumerators.
    case QuorvaleThemeId::sunset: break;
  }
  return strings.themeDescriptionSunset();
}

}  // namespace quorvale
