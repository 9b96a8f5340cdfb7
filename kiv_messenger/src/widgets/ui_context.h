#pragma once
// What every widget reads from its surroundings: the application theme, the theme bundle the
// subtree was wrapped in, both string tables and the text scale. It is set on a window or
// page and found by walking up the parents.
#include <functional>
#include <memory>
#include <optional>

#include <QObject>

#include "i18n/string_table.h"
#include "runtime/runtime_types.h"
#include "theme/kiv_messenger_theme.h"

class QWidget;

namespace kiv::messenger {

struct UiContext {
  AppTheme theme;
  // The bundle the subtree was wrapped in by a messenger scope; null outside one.
  KivMessengerThemePtr bundle;
  std::shared_ptr<const StringTable> kivStrings;
  std::shared_ptr<const StringTable> appStrings;
  double textScale = 1.0;

  // The messenger scope: a non-empty bundle is applied to the theme (an empty one keeps it),
  // and both tables always follow the runtime's locale (English for "en", Russian otherwise);
  // the library's table is supplied when the surroundings have none.
  UiContext messengerScope(KivMessengerThemePtr scopeBundle, const KivMessengerLocale& locale) const;

  // Whether a change from `before` concerns dependents: the bundle counts by identity, the
  // tables by family and language.
  static bool differs(const UiContext& before, const UiContext& after);

  // The nearest context of the widget or its parents.
  static std::optional<UiContext> find(const QWidget* widget);
  // As find(); none is a wiring fault and throws.
  static UiContext of(const QWidget* widget);
  // Sets (or replaces) the context of this widget's subtree; dependents are told through
  // the host's changed() when it differs.
  static void set(QWidget* widget, UiContext context);
  // Calls `changed` whenever the context around the widget changes (theme, tables, text
  // scale), following the widget to whichever host is nearest once it is placed or moved.
  // Lives as long as the widget.
  static void follow(QWidget* widget, std::function<void()> changed);
  // As follow(), and also whenever the widget is polished, shows or changes parents under the
  // same host: for what depends on the surface under the widget too (a paper card, a sheet),
  // and for a widget that is only rendered, never shown.
  static void followPlacement(QWidget* widget, std::function<void()> changed);
};

// Carries a widget's context as a child object; listeners connect to changed().
class UiContextHost : public QObject {
  Q_OBJECT
 public:
  explicit UiContextHost(QWidget* owner, UiContext context);

  const UiContext& context() const { return context_; }
  void setContext(UiContext context);

  // The host set directly on this widget, if any.
  static UiContextHost* on(const QWidget* widget);
  // The nearest host of the widget or its parents.
  static UiContextHost* nearest(const QWidget* widget);

 Q_SIGNALS:
  void changed();

 private:
  UiContext context_;
};

}  // namespace kiv::messenger
