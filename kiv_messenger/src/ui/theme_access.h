#pragma once
// What a painting widget reads from the theme around it, with the built-in defaults where the
// surroundings carry none.
#include <functional>

#include <QColor>
#include <QRect>

#include "theme/kiv_messenger_theme.h"

class QWidget;

namespace kiv::messenger {

ColorScheme schemeOf(const QWidget* widget);
GlassInk inkOf(const QWidget* widget);
KivRoomTileTokens tileTokensOf(const QWidget* widget);
// The scheme's error colour (the standard red where it names none) as text: blended towards the
// theme's ink where it would not read on the page and on a raised surface ("Sign out", "Ban").
QColor errorColourOf(const QWidget* widget);
// The error colour as text on a sheet or dialog (a warning line, a destructive button's label):
// errorColourOf, made to read on their surfaces as well.
QColor readableErrorOf(const QWidget* widget);
// Secondary text (captions, handles, hints, "Message deleted"): the theme's variant ink, which
// reads at 4.5:1 on the page and on a raised surface; a fade of the main ink does not.
QColor secondaryText(const ColorScheme& scheme);
inline QColor secondaryTextOf(const QWidget* widget) { return secondaryText(schemeOf(widget)); }

// A fixed hue (a stage, a status, a call's outcome) used as text: the hue, or the first blend
// towards the theme's own ink that reads at 4.5:1 over the plain page and over a raised surface
// of the scheme, under the hue's own tint at `ownTint` (a badge tinted with its text's colour).
QColor readableHue(const QColor& hue, const ColorScheme& scheme, double ownTint = 0.0);

// Ink that a widget paints itself in `box` (a row's time or sub-line, a pill, a badge): the rule
// of the labels (readableHue: the hue, or its first blend towards the theme's ink that reads at
// 4.5:1 on the page and on a raised surface, under its own tint at `ownTint`), taken with the
// backdrop the box really has too: the wallpaper under it, where the widget stands on one. An
// empty box stands for the whole widget. `underTint`, when valid, is a tint the box lays under
// its text (a selected row's): the ink reads on every backdrop with that tint over it.
QColor paintedInk(const QColor& hue, const QWidget* widget, const QRect& box = {}, double ownTint = 0.0,
                  const QColor& underTint = QColor());
// While one lives, paintedInk finds each widget's theme and backdrop (the wallpaper behind it,
// its place on it, the reading tint) once rather than per row: a view holds one for one paint
// of its rows, when nothing moves. Frames do not nest; an inner one is inert.
class PaintedInkFrame {
 public:
  PaintedInkFrame();
  ~PaintedInkFrame();
  PaintedInkFrame(const PaintedInkFrame&) = delete;
  PaintedInkFrame& operator=(const PaintedInkFrame&) = delete;
  struct Place;

 private:
  bool active_ = false;
};

// paintedInk for a row an item view's delegate paints: `box` (the option's rect) is in the
// coordinates of the view's viewport, so the backdrop is looked up there and not on the view or
// the screen around it (whose corner lies elsewhere, and which may not lie on the list's tint).
// `view` is the item view (the option's widget) or its viewport.
QColor paintedRowInk(const QColor& hue, const QWidget* view, const QRect& box, double ownTint = 0.0,
                     const QColor& underTint = QColor());

// `ink` (a hue, or a fade of the foreground with its alpha) as text on `surface` (made opaque):
// as it shows there, or the first blend towards `foreground` that reads at 4.5:1 on it. For text
// on a surface of known colour (a bubble, a card's tint).
QColor readableOn(const QColor& ink, const QColor& surface, const QColor& foreground);

// Text on a filled control: the scheme's on-primary on the primary, else whichever of the
// scheme's light and dark inks reads better on `fill`.
QColor inkOnFill(const QColor& fill, const ColorScheme& scheme);
// A label or button whose text takes `ink` (secondaryTextOf, errorColourOf) wherever it is
// placed.
void followInk(QWidget* widget, QColor (*ink)(const QWidget*));

// Runs `apply` now and again whenever the colours around the widget may differ: whenever it is
// polished, shows or changes parents (pages are built before their navigator places them) and
// whenever the theme around it changes. Every widget that colours itself from the theme takes its
// colours here, reading them with schemeOf/inkOf inside `apply`: colours read once in a
// constructor keep the defaults or the previous theme. Lives as long as the widget.
void followTheme(QWidget* widget, std::function<void()> apply);

// The colour with its opacity scaled by `factor` (0 to 1): tints and muted texts from one ink.
inline QColor faded(QColor colour, double factor) {
  colour.setAlphaF(colour.alphaF() * factor);
  return colour;
}

}  // namespace kiv::messenger
