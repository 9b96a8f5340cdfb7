#pragma once
// The look the application hands the messenger library: an immutable bundle of a colour scheme
// and three theme extensions, shared as a pointer to const. Every part and every role is
// optional; an unlisted role is absent, never zero.
#include <map>
#include <memory>
#include <optional>
#include <variant>

#include "theme/colors.h"

namespace kiv::messenger {

enum class Brightness { dark, light };

struct ColorScheme {
  std::optional<Brightness> brightness;
  std::optional<Argb> primary, onPrimary, primaryContainer, onPrimaryContainer;
  std::optional<Argb> secondary, onSecondary, secondaryContainer, onSecondaryContainer;
  std::optional<Argb> tertiary, onTertiary;
  std::optional<Argb> error, onError, errorContainer, onErrorContainer;
  std::optional<Argb> surface, onSurface, onSurfaceVariant;
  std::optional<Argb> surfaceContainerLowest, surfaceContainerLow, surfaceContainer,
      surfaceContainerHigh, surfaceContainerHighest;
  std::optional<Argb> outline, outlineVariant;
  std::optional<Argb> inverseSurface, onInverseSurface, inversePrimary;
  std::optional<Argb> background, onBackground;

  bool operator==(const ColorScheme&) const = default;
};

struct EdgeInsets {
  double left = 0, top = 0, right = 0, bottom = 0;
  static EdgeInsets symmetric(double horizontal, double vertical) {
    return {horizontal, vertical, horizontal, vertical};
  }
  EdgeInsets lerp(const EdgeInsets& o, double t) const;
  bool operator==(const EdgeInsets&) const = default;
};

// Circular corner radii.
struct CornerRadii {
  double topLeft = 0, topRight = 0, bottomLeft = 0, bottomRight = 0;
  CornerRadii lerp(const CornerRadii& o, double t) const;
  bool operator==(const CornerRadii&) const = default;
};

struct KivMessageBubbleTokens;
struct KivRoomTileTokens;
struct GlassInk;
// One theme extension of any kind; a theme holds at most one per kind.
using ThemeExtension = std::variant<KivMessageBubbleTokens, KivRoomTileTokens, GlassInk>;
enum class ThemeExtensionKind { messageBubbleTokens, roomTileTokens, glassInk };

struct KivMessageBubbleTokens {
  CornerRadii outgoingRadius{16, 16, 16, 4};
  CornerRadii incomingRadius{16, 16, 4, 16};
  EdgeInsets bubblePadding = EdgeInsets::symmetric(12, 8);
  std::optional<Argb> surfaceBase;
  std::optional<Argb> incomingBackground;
  double maxWidthFactor = 0.78;
  double statusIconSize = 14;
  double verticalGap = 8;
  EdgeInsets composerPadding{8, 4, 8, 8};

  // The values of the glass themes (colours left to the palette).
  static KivMessageBubbleTokens glass();
  // Another kind of extension returns this one.
  KivMessageBubbleTokens lerp(const ThemeExtension* other, double t) const;
  bool operator==(const KivMessageBubbleTokens&) const = default;
};

struct KivRoomTileTokens {
  double avatarSize = 44;
  double unreadBadgeSize = 20;
  EdgeInsets tilePadding = EdgeInsets::symmetric(16, 8);
  double titleGap = 4;

  static KivRoomTileTokens glass();
  KivRoomTileTokens lerp(const ThemeExtension* other, double t) const;
  bool operator==(const KivRoomTileTokens&) const = default;
};

struct GlassInk {
  Brightness brightness = Brightness::dark;
  Argb inkColor = 0xFFFFFFFF;
  Argb warmColor = 0xFFFFFCF8;
  Argb onAccent = 0xFF1A0F1A;
  Argb sheetBase = 0xFF1F1A15;
  Argb dialogSurface = 0xFF2A2330;
  Argb backdropTint = 0xE62A2330;

  static GlassInk dark() { return {}; }
  static GlassInk light();

  Argb ink(int alpha8) const { return withAlpha8(inkColor, alpha8); }
  Argb warm(int alpha8) const { return withAlpha8(warmColor, alpha8); }
  Argb overlaySurface() const { return withAlpha(sheetBase, 0.97); }
  Argb overlaySheetSurface() const { return withAlpha(sheetBase, 0.96); }
  // A glass card or chip that carries text over the wallpaper: enough of the sheet's base that
  // secondary and accent text read at 4.5:1 over the wallpaper's brightest blob too.
  Argb readingSurface() const { return withAlpha(sheetBase, 0.86); }

  // A missing other, or another kind, returns this ink unchanged.
  GlassInk lerp(const ThemeExtension* other, double t) const;
  bool operator==(const GlassInk&) const = default;
};

ThemeExtensionKind kindOf(const ThemeExtension& e);
// Interpolates an extension towards another at t; different kinds keep the first.
ThemeExtension lerpExtension(const ThemeExtension& a, const ThemeExtension* b, double t);

// The application theme the bundle is applied to: the scheme, the extensions by kind and the
// colours of body and display text.
struct AppTheme {
  std::optional<ColorScheme> colorScheme;
  std::map<ThemeExtensionKind, ThemeExtension> extensions;
  std::optional<Argb> bodyTextColor;
  std::optional<Argb> displayTextColor;

  template <class E>
  const E* extension() const {
    for (const auto& [kind, ext] : extensions) {
      if (const auto* e = std::get_if<E>(&ext)) return e;
    }
    return nullptr;
  }
  void putExtension(ThemeExtension e) { extensions.insert_or_assign(kindOf(e), std::move(e)); }

  // The theme's glass ink, or the built-in dark ink when it has none.
  GlassInk glassInk() const;

  bool operator==(const AppTheme&) const = default;
};

class KivMessengerTheme;
using KivMessengerThemePtr = std::shared_ptr<const KivMessengerTheme>;

class KivMessengerTheme {
 public:
  KivMessengerTheme() = default;
  KivMessengerTheme(std::optional<ColorScheme> colorScheme,
                    std::optional<KivMessageBubbleTokens> bubbleTokens,
                    std::optional<KivRoomTileTokens> roomTileTokens, std::optional<GlassInk> glassInk)
      : colorScheme_(std::move(colorScheme)),
        bubbleTokens_(std::move(bubbleTokens)),
        roomTileTokens_(std::move(roomTileTokens)),
        glassInk_(std::move(glassInk)) {}

  // The shared empty bundle: the runtime's default and a no-op under a scope.
  static KivMessengerThemePtr empty();

  const std::optional<ColorScheme>& colorScheme() const { return colorScheme_; }
  const std::optional<KivMessageBubbleTokens>& bubbleTokens() const { return bubbleTokens_; }
  const std::optional<KivRoomTileTokens>& roomTileTokens() const { return roomTileTokens_; }
  const std::optional<GlassInk>& glassInk() const { return glassInk_; }

  bool isEmpty() const { return !colorScheme_ && !bubbleTokens_ && !roomTileTokens_ && !glassInk_; }

  // The theme with this bundle applied: present extensions replace those of their kind; a
  // present scheme replaces the scheme and re-colours body and display text in on-surface.
  AppTheme applyTo(AppTheme theme) const;

  bool operator==(const KivMessengerTheme&) const = default;

 private:
  std::optional<ColorScheme> colorScheme_;
  std::optional<KivMessageBubbleTokens> bubbleTokens_;
  std::optional<KivRoomTileTokens> roomTileTokens_;
  std::optional<GlassInk> glassInk_;
};

}  // namespace kiv::messenger
