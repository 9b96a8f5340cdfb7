#include "workspace/nav_scope.h"

#include <QEvent>
#include <QPointer>
#include <QVariant>
#include <QWidget>

namespace kiv::messenger {

namespace {
constexpr const char* kHostProperty = "kivGlassNavScopeHost";

// Binds to the nearest scope again whenever the widget shows or changes parents: sections are
// built apart and placed under the scaffold later.
class BottomInsetFollower final : public QObject {
 public:
  BottomInsetFollower(QWidget* widget, std::function<void(int)> apply)
      : QObject(widget), widget_(widget), apply_(std::move(apply)) {
    widget->installEventFilter(this);
    bind();
    update();
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    const auto type = event->type();
    if (watched == widget_ && (type == QEvent::Show || type == QEvent::ParentChange)) {
      bind();
      update();
    }
    return false;
  }

 private:
  void bind() {
    auto* host = GlassNavScopeHost::nearest(widget_);
    if (host == host_) return;
    if (host_) disconnect(host_, nullptr, this, nullptr);
    host_ = host;
    if (host_) connect(host_, &GlassNavScopeHost::changed, this, [this] { update(); });
  }
  void update() {
    const int inset = host_ ? host_->scope().bottomInset : 0;
    if (inset == applied_) return;
    applied_ = inset;
    apply_(inset);
  }

  QWidget* widget_;
  std::function<void(int)> apply_;
  QPointer<GlassNavScopeHost> host_;
  int applied_ = -1;
};
}  // namespace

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

void followNavBottomInset(QWidget* widget, std::function<void(int)> apply) {
  if (!widget || !apply) return;
  new BottomInsetFollower(widget, std::move(apply));
}

}  // namespace kiv::messenger
