#include "ui/theme_access.h"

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

KivRoomTileTokens tileTokensOf(const QWidget* widget) {
  const auto context = widget ? UiContext::find(widget) : std::nullopt;
  if (context) {
    if (const auto* tokens = context->theme.extension<KivRoomTileTokens>()) return *tokens;
  }
  return KivRoomTileTokens{};
}

}  // namespace kiv::messenger
