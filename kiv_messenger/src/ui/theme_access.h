#pragma once
// What a painting widget reads from the theme around it, with the built-in defaults where the
// surroundings carry none.
#include <QColor>

#include "theme/kiv_messenger_theme.h"

class QWidget;

namespace kiv::messenger {

ColorScheme schemeOf(const QWidget* widget);
GlassInk inkOf(const QWidget* widget);
KivRoomTileTokens tileTokensOf(const QWidget* widget);
// The scheme's error colour, or the standard red where it names none.
inline QColor errorColourOf(const QWidget* widget) {
  return QColor::fromRgba(schemeOf(widget).error.value_or(0xFFB3261E));
}

// The colour with its opacity scaled by `factor` (0 to 1): tints and muted texts from one ink.
inline QColor faded(QColor colour, double factor) {
  colour.setAlphaF(colour.alphaF() * factor);
  return colour;
}

}  // namespace kiv::messenger
