#pragma once
// What a painting widget reads from the theme around it, with the built-in defaults where the
// surroundings carry none.
#include "theme/kiv_messenger_theme.h"

class QWidget;

namespace kiv::messenger {

ColorScheme schemeOf(const QWidget* widget);
GlassInk inkOf(const QWidget* widget);
KivRoomTileTokens tileTokensOf(const QWidget* widget);

}  // namespace kiv::messenger
