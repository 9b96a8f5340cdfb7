#include "ui/theme_access.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

#include <QAbstractScrollArea>
#include <QPalette>
#include <QWidget>

#include "theme/colors.h"
#include "theme/glass_effects.h"
#include "ui/glass_backdrop.h"
#include "ui/wallpaper.h"
#include "widgets/ui_context.h"

namespace kiv::messenger {

ColorScheme schemeOf(const QWidget* widget) {
  const auto context = widget ? UiContext::find(widget) : std::nullopt;
  if (context && context->theme.colorScheme) return *context->theme.colorScheme;
  return ColorScheme{};
}

GlassInk inkOf(const QWidget* widget) {
  const auto context = widget ? UiContext::find(widget) : std::nullopt;
  return context ? context->theme.glassInk() : GlassInk::dark();
}

namespace {

// The readable form of `hue` over each of `backdrops` under its own tint (see readableHue).
Argb readableOverNow(Argb hue, const std::vector<Argb>& backdrops, Argb toward, double ownTint) {
  Argb ink = hue;
  // The tint follows the ink, so a blend moves what lies behind it a little: settle both.
  for (int pass = 0; pass < 3; ++pass) {
    const Argb before = ink;
    for (Argb under : backdrops) ink = readableAccent(ink, compositeOver(withAlpha(ink, ownTint), under), toward);
    if (ink == before) break;
  }
  return ink;
}

// Rows paint the same few inks over the same few backdrops on every paint: each answer is kept
// (a gamma curve per step makes them dear).
struct InkQuestion {
  Argb hue = 0;
  Argb toward = 0;
  double ownTint = 0;
  std::array<Argb, 3> backdrops{};
  std::size_t count = 0;
  bool operator==(const InkQuestion&) const = default;
};

struct InkQuestionHash {
  std::size_t operator()(const InkQuestion& q) const {
    std::size_t h = q.count;
    const auto mix = [&h](std::uint64_t v) { h ^= std::hash<std::uint64_t>{}(v) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    mix(q.hue);
    mix(q.toward);
    mix(std::bit_cast<std::uint64_t>(q.ownTint));
    for (std::size_t i = 0; i < q.count; ++i) mix(q.backdrops[i]);
    return h;
  }
};

Argb readableOver(Argb hue, const std::vector<Argb>& backdrops, Argb toward, double ownTint) {
  InkQuestion q{hue, toward, ownTint, {}, backdrops.size()};
  if (q.count > q.backdrops.size()) return readableOverNow(hue, backdrops, toward, ownTint);
  std::copy(backdrops.begin(), backdrops.end(), q.backdrops.begin());
  thread_local std::unordered_map<InkQuestion, Argb, InkQuestionHash> kept;
  if (auto it = kept.find(q); it != kept.end()) return it->second;
  // Themes and wallpapers come and go: a bound keeps the old answers from piling up.
  if (kept.size() >= 4096) kept.clear();
  const Argb ink = readableOverNow(hue, backdrops, toward, ownTint);
  kept.emplace(q, ink);
  return ink;
}

}  // namespace

QColor readableHue(const QColor& hue, const ColorScheme& scheme, double ownTint) {
  const bool dark = scheme.brightness == Brightness::dark;
  const Argb page = scheme.background.value_or(dark ? 0xFF121212 : 0xFFFFFFFF);
  const Argb raised = compositeOver(scheme.surfaceContainerHigh.value_or(dark ? 0x2EFFFFFF : 0x12111216), page);
  const Argb toward = dark ? 0xFFFFFFFF : 0xFF000000;
  return QColor::fromRgba(readableOver(hue.rgba(), {page, raised}, toward, ownTint));
}

// What paintedInk needs of a widget besides the box: its theme and where it lies.
struct PaintedInkFrame::Place {
  const QWidget* widget = nullptr;
  bool dark = false;
  Argb page = 0;
  Argb raised = 0;
  GlassBackground* wallpaper = nullptr;
  QPoint onWallpaper;  // the widget's origin in the wallpaper's coordinates
  std::optional<Argb> readingTint;
  // The last box asked about and the wallpaper's brightest colour under it: a row asks for
  // several inks over the same box.
  QRect lastBox;
  std::optional<Argb> lastUnder;
  bool hasLast = false;
};

namespace {

using Place = PaintedInkFrame::Place;

thread_local std::vector<Place>* framePlaces = nullptr;

Place placeOf(const QWidget* widget) {
  Place place;
  place.widget = widget;
  const ColorScheme scheme = schemeOf(widget);
  place.dark = scheme.brightness == Brightness::dark;
  place.page = scheme.background.value_or(place.dark ? 0xFF121212 : 0xFFFFFFFF);
  place.raised = compositeOver(scheme.surfaceContainerHigh.value_or(place.dark ? 0x2EFFFFFF : 0x12111216), place.page);
  if (widget) {
    place.wallpaper = GlassBackground::behind(widget);
    if (place.wallpaper) {
      place.onWallpaper = place.wallpaper->mapFrom(widget->window(), widget->mapTo(widget->window(), QPoint(0, 0)));
    }
    // On the reading tint the wallpaper shows through it only.
    if (GlassBackdrop::liesOnReadingTint(widget)) place.readingTint = GlassBackdrop::readingTint(inkOf(widget)).rgba();
  }
  return place;
}

std::optional<Argb> underOf(Place& place, const QRect& box) {
  if (!place.widget || !place.wallpaper) return std::nullopt;
  const QRect asked = box.isEmpty() ? place.widget->rect() : box;
  if (place.hasLast && place.lastBox == asked) return place.lastUnder;
  const auto under = GlassBackground::wallpaperUnder(place.wallpaper, asked.translated(place.onWallpaper));
  place.lastBox = asked;
  place.lastUnder = under ? std::optional<Argb>(under->rgba()) : std::nullopt;
  place.hasLast = true;
  return place.lastUnder;
}

}  // namespace

PaintedInkFrame::PaintedInkFrame() {
  if (framePlaces) return;
  framePlaces = new std::vector<Place>;
  active_ = true;
}

PaintedInkFrame::~PaintedInkFrame() {
  if (!active_) return;
  delete framePlaces;
  framePlaces = nullptr;
}

QColor paintedInk(const QColor& hue, const QWidget* widget, const QRect& box, double ownTint,
                  const QColor& underTint) {
  Place local;
  Place* place = nullptr;
  if (framePlaces) {
    for (Place& known : *framePlaces) {
      if (known.widget == widget) place = &known;
    }
    if (!place) place = &framePlaces->emplace_back(placeOf(widget));
  } else {
    local = placeOf(widget);
    place = &local;
  }
  const bool dark = place->dark;
  std::vector<Argb> backdrops{place->page, place->raised};
  if (const auto under = underOf(*place, box)) {
    backdrops.push_back(place->readingTint ? compositeOver(*place->readingTint, *under) : *under);
  }
  if (underTint.isValid()) {
    for (Argb& backdrop : backdrops) backdrop = compositeOver(underTint.rgba(), backdrop);
  }
  // A fade of the ink shows over what lies under it: blend it there first.
  const Argb shown = compositeOver(hue.rgba(), backdrops.back());
  return QColor::fromRgba(readableOver(hue.alpha() == 255 ? hue.rgba() : shown, backdrops,
                                       dark ? 0xFFFFFFFF : 0xFF000000, ownTint));
}

QColor readableOn(const QColor& ink, const QColor& surface, const QColor& foreground) {
  const Argb under = surface.rgba() | 0xFF000000u;
  const Argb towards = foreground.rgba() | 0xFF000000u;
  Argb readable = readableAccent(compositeOver(ink.rgba(), under), under, towards);
  // A little headroom: the surface as painted lies a level or so off the one computed here.
  for (int step = 0; step < 10 && contrastRatio(readable, under) < 4.6; ++step) {
    readable = lerpArgb(readable, towards, 0.1);
  }
  return QColor::fromRgba(readable);
}

QColor errorColourOf(const QWidget* widget) {
  const ColorScheme scheme = schemeOf(widget);
  return readableHue(QColor::fromRgba(scheme.error.value_or(0xFFB3261E)), scheme);
}

QColor readableErrorOf(const QWidget* widget) {
  // Sheets and dialogs are lighter than the page in a dark theme: the red reads on their raised
  // surface as well.
  const ColorScheme scheme = schemeOf(widget);
  const GlassInk ink = inkOf(widget);
  Argb error = errorColourOf(widget).rgba();
  const Argb raised = scheme.surfaceContainerHigh.value_or(0x2EFFFFFF);
  for (Argb sheet : {ink.sheetBase, ink.dialogSurface}) {
    error = readableAccent(error, compositeOver(raised, sheet), ink.inkColor);
  }
  return QColor::fromRgba(error);
}

QColor secondaryText(const ColorScheme& scheme) {
  const bool dark = scheme.brightness == Brightness::dark;
  return readableHue(QColor::fromRgba(scheme.onSurfaceVariant.value_or(dark ? 0xB8FFFCF8 : 0x9E111216)), scheme);
}

QColor inkOnFill(const QColor& fill, const ColorScheme& scheme) {
  const Argb solid = fill.rgb();
  if (scheme.primary && scheme.onPrimary && withAlpha8(*scheme.primary, 0xFF) == solid) {
    return QColor::fromRgba(*scheme.onPrimary);
  }
  const Argb light = 0xFFFFFFFF, dark = 0xFF111216;
  return QColor::fromRgba(contrastRatio(light, solid) >= contrastRatio(dark, solid) ? light : dark);
}

void followInk(QWidget* widget, QColor (*ink)(const QWidget*)) {
  followTheme(widget, [widget, ink] {
    QPalette palette = widget->palette();
    const QColor colour = ink(widget);
    if (palette.color(widget->foregroundRole()) == colour) return;
    palette.setColor(widget->foregroundRole(), colour);
    widget->setPalette(palette);
  });
}

void followTheme(QWidget* widget, std::function<void()> apply) {
  if (!widget || !apply) return;
  apply();
  UiContext::followPlacement(widget, std::move(apply));
}

KivRoomTileTokens tileTokensOf(const QWidget* widget) {
  const auto context = widget ? UiContext::find(widget) : std::nullopt;
  if (context) {
    if (const auto* tokens = context->theme.extension<KivRoomTileTokens>()) return *tokens;
  }
  return KivRoomTileTokens{};
}

QColor paintedRowInk(const QColor& hue, const QWidget* view, const QRect& box, double ownTint,
                     const QColor& underTint) {
  if (const auto* area = qobject_cast<const QAbstractScrollArea*>(view)) view = area->viewport();
  return paintedInk(hue, view, box, ownTint, underTint);
}

}  // namespace kiv::messenger
