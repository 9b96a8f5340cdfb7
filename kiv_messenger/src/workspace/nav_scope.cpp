#include "workspace/nav_scope.h"

#include <QVariant>
#include <QWidget>

namespace kiv::messenger {

namespace {
constexpr const char* kHostProperty = "kivGlassNavScopeHost";
}

std::vector<int> glassNavIndices(bool crmShown) {
  if (crmShown) return {kSectionChats, kSectionMonitoring, kSectionCrm, kSectionProfile};
  return {kSectionChats, kSectionMonitoring, kSectionProfile};
}

GlassNavScopeHost::GlassNavScopeHost(QWidget* owner) : QObject(owner) {
  owner->setProperty(kHostProperty, QVariant::fromValue(static_cast<QObject*>(this)));
}

void GlassNavScopeHost::setScope(GlassNavScope scope) {
  if (scope == scope_) return;
  scope_ = std::move(scope);
  Q_EMIT changed();
}

GlassNavScopeHost* GlassNavScopeHost::nearest(const QWidget* widget) {
  for (const QWidget* w = widget; w; w = w->parentWidget()) {
    const QVariant v = w->property(kHostProperty);
    if (v.isValid()) {
      if (auto* host = qobject_cast<GlassNavScopeHost*>(v.value<QObject*>())) return host;
    }
  }
  return nullptr;
}

std::optional<GlassNavScope> GlassNavScope::maybeOf(const QWidget* widget) {
  if (auto* host = GlassNavScopeHost::nearest(widget)) return host->scope();
  return std::nullopt;
}

bool glassNavKebabEnabled(const QWidget* widget) {
  const auto scope = GlassNavScope::maybeOf(widget);
  return scope && scope->mode == GlassNavMode::kebab;
}

}  // namespace kiv::messenger
