/*
 * Supplies the glass and light token values, blends theme extensions, and lays a bundle over an
 * application theme. Blending starts from one extension and dispatches on its kind; the other side
 * is used only when it holds the same kind, otherwise the first comes back unchanged. Applying a
 * bundle works on a copy of the theme: extensions are replaced by kind first, then the scheme
 * together with the text colours that follow from it.
 */
#include "theme/kiv_messenger_theme.h"

namespace kiv::messenger {

EdgeInsets EdgeInsets::lerp(const EdgeInsets& o, double t) const {
  return {lerpReal(left, o.left, t), lerpReal(top, o.top, t), lerpReal(right, o.right, t),
          lerpReal(bottom, o.bottom, t)};
}

CornerRadii CornerRadii::lerp(const CornerRadii& o, double t) const {
  return {lerpReal(topLeft, o.topLeft, t), lerpReal(topRight, o.topRight, t),
          lerpReal(bottomLeft, o.bottomLeft, t), lerpReal(bottomRight, o.bottomRight, t)};
}

KivMessageBubbleTokens KivMessageBubbleTokens::glass() {
  KivMessageBubbleTokens t;
  // The order is top left, top right, bottom left, bottom right, so the tight corner of 6 sits
  // bottom right here and bottom left for incoming bubbles.
  t.outgoingRadius = {22, 22, 22, 6};
  t.incomingRadius = {22, 22, 6, 22};
  t.bubblePadding = EdgeInsets::symmetric(12, 8);
  t.maxWidthFactor = 0.78;
  t.statusIconSize = 11;
  t.verticalGap = 6;
  t.composerPadding = {10, 8, 10, 32};
  return t;
}

KivMessageBubbleTokens KivMessageBubbleTokens::lerp(const ThemeExtension* other, double t) const {
  const auto* o = other ? std::get_if<KivMessageBubbleTokens>(other) : nullptr;
  if (!o) return *this;
  KivMessageBubbleTokens r;
  r.outgoingRadius = outgoingRadius.lerp(o->outgoingRadius, t);
  r.incomingRadius = incomingRadius.lerp(o->incomingRadius, t);
  r.bubblePadding = bubblePadding.lerp(o->bubblePadding, t);
  // This colour and the next may be absent on either side; an absent end fades the other's alpha
  // instead of blending with black.
  r.surfaceBase = lerpArgb(surfaceBase, o->surfaceBase, t);
  r.incomingBackground = lerpArgb(incomingBackground, o->incomingBackground, t);
  r.maxWidthFactor = lerpReal(maxWidthFactor, o->maxWidthFactor, t);
  r.statusIconSize = lerpReal(statusIconSize, o->statusIconSize, t);
  r.verticalGap = lerpReal(verticalGap, o->verticalGap, t);
  r.composerPadding = composerPadding.lerp(o->composerPadding, t);
  return r;
}

KivRoomTileTokens KivRoomTileTokens::glass() {
  return {50, 20, EdgeInsets::symmetric(16, 14), 2};
}

KivRoomTileTokens KivRoomTileTokens::lerp(const ThemeExtension* other, double t) const {
  const auto* o = other ? std::get_if<KivRoomTileTokens>(other) : nullptr;
  if (!o) return *this;
  return {lerpReal(avatarSize, o->avatarSize, t), lerpReal(unreadBadgeSize, o->unreadBadgeSize, t),
          tilePadding.lerp(o->tilePadding, t), lerpReal(titleGap, o->titleGap, t)};
}

GlassInk GlassInk::light() {
  // Filled by position, so the values must follow the field order in the struct; most share one
  // type, and a swap would still compile.
  return {Brightness::light, 0xFF111216, 0xFF111216, 0xFFFFFFFF,
          0xFFFFFFFF,        0xFFFFFFFF, 0xEBF7F7F9};
}

GlassInk GlassInk::lerp(const ThemeExtension* other, double t) const {
  const auto* o = other ? std::get_if<GlassInk>(other) : nullptr;
  if (!o) return *this;
  // Brightness has no halfway value, so it flips at the midpoint: t = 0.49 keeps this one, 0.5
  // takes the other, while the colours move gradually.
  return {t >= 0.5 ? o->brightness : brightness,
          lerpArgb(inkColor, o->inkColor, t),
          lerpArgb(warmColor, o->warmColor, t),
          lerpArgb(onAccent, o->onAccent, t),
          lerpArgb(sheetBase, o->sheetBase, t),
          lerpArgb(dialogSurface, o->dialogSurface, t),
          lerpArgb(backdropTint, o->backdropTint, t)};
}

ThemeExtensionKind kindOf(const ThemeExtension& e) {
  // The variant's index doubles as the kind, so the enum and the variant's alternatives must keep
  // the same order; extensions are stored in the theme under this key.
  return static_cast<ThemeExtensionKind>(e.index());
}

ThemeExtension lerpExtension(const ThemeExtension& a, const ThemeExtension* b, double t) {
  return std::visit([&](const auto& ext) -> ThemeExtension { return ext.lerp(b, t); }, a);
}

GlassInk AppTheme::glassInk() const {
  const auto* ink = extension<GlassInk>();
  return ink ? *ink : GlassInk::dark();
}

KivMessengerThemePtr KivMessengerTheme::empty() {
  // Built on the first call and shared afterwards, so every caller gets the same pointer.
  static const KivMessengerThemePtr kEmpty = std::make_shared<const KivMessengerTheme>();
  return kEmpty;
}

AppTheme KivMessengerTheme::applyTo(AppTheme theme) const {
  if (bubbleTokens_) theme.putExtension(*bubbleTokens_);
  if (roomTileTokens_) theme.putExtension(*roomTileTokens_);
  if (glassInk_) theme.putExtension(*glassInk_);
  // Without a scheme the theme keeps its own scheme and text colours.
  if (!colorScheme_) return theme;
  theme.colorScheme = colorScheme_;
  // A scheme that lacks on-surface clears both text colours; the theme's earlier ones are not
  // kept.
  theme.bodyTextColor = colorScheme_->onSurface;
  theme.displayTextColor = colorScheme_->onSurface;
  return theme;
}

}  // namespace kiv::messenger
