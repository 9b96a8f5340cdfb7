#pragma once
// The one-line description of a theme, in the table's language.
#include <QString>

#include "l10n/quorvale_l10n.h"
#include "theme/theme_controller.h"

namespace quorvale {

QString themeDescription(kiv::messenger::QuorvaleThemeId theme, const QuorvaleL10n& strings);

}  // namespace quorvale
