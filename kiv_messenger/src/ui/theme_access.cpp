#include "ui/theme_access.h"

#include <QEvent>
#include <QWidget>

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

// Applies again when the widget shows or changes parents: it may sit on another surface now
// (a paper card, a sheet) even under the same theme host.
class PlacementFollower final : public QObject {
 public:
  PlacementFollower(QWidget* widget, std::function<void()> apply)
      : QObject(widget), widget_(widget), apply_(std::move(apply)) {
    widget->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == widget_ && (event->type() == QEvent::Show || event->type() == QEvent::ParentChange)) apply_();
    return false;
  }

 private:
  QWidget* widget_;
  std::function<void()> apply_;
};

}  // namespace

void followTheme(QWidget* widget, std::function<void()> apply) {
  if (!widget || !apply) return;
  apply();
  new PlacementFollower(widget, apply);
  UiContext::follow(widget, std::move(apply));
}

KivRoomTileTokens tileTokensOf(const QWidget* widget) {
  const auto context = widget ? UiContext::find(widget) : std::nullopt;
  if (context) {
    if (const auto* tokens = context->theme.extension<KivRoomTileTokens>()) return *tokens;
  }
  return KivRoomTileTokens{};
}

}  // namespace kiv::messenger
