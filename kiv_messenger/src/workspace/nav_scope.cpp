/*
 * Publishes the navigation scope as a property on one widget and lets widgets below find it by
 * walking up their parents. setScope() emits changed(), on which the followers and holders bound
 * to that host work out their bottom inset again. A holder that takes the inset into its layout
 * margin marks itself, and a follower inside it then reads 0, so the space is not added twice.
 * Both helpers are children of the widget they serve and watch its events to bind again after it
 * moves.
 */
#include "workspace/nav_scope.h"

#include <QEvent>
#include <QLayout>
#include <QPointer>
#include <QVariant>
#include <QWidget>

namespace kiv::messenger {

namespace {
constexpr const char* kHostProperty = "kivGlassNavScopeHost";
constexpr const char* kRunsUnderProperty = "kivRunsUnderNavBar";
constexpr const char* kHeldProperty = "kivNavInsetHeld";

// The bar's inset as it reaches `widget`: 0 once a holder between it and the scope took it.
int insetReaching(const QWidget* widget, const GlassNavScopeHost* host) {
  if (!host || host->scope().bottomInset <= 0) return 0;
  const QObject* owner = host->parent();
  // Starts at the parent, so a widget's own held mark does not count. NavInsetHolder relies on
  // this: it asks for itself, and the mark from its last update would otherwise turn its inset to
  // 0.
  for (const QWidget* w = widget ? widget->parentWidget() : nullptr; w && w != owner; w = w->parentWidget()) {
    if (w->property(kHeldProperty).toBool()) return 0;
  }
  return host->scope().bottomInset;
}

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
    // Moving an ancestor sends this widget no ParentChange; the Show it gets when it appears in
    // the new place covers that case.
    if (watched == widget_ && (type == QEvent::Show || type == QEvent::ParentChange)) {
      bind();
      update();
    }
    return false;
  }

 private:
  void bind() {
    auto* host = GlassNavScopeHost::nearest(widget_);
    // Stopping here for an unchanged host avoids a second connection, which would run update()
    // twice per change.
    if (host == host_) return;
    if (host_) disconnect(host_, nullptr, this, nullptr);
    host_ = host;
    if (host_) connect(host_, &GlassNavScopeHost::changed, this, [this] { update(); });
  }
  void update() {
    const int inset = insetReaching(widget_, host_);
    if (inset == applied_) return;
    applied_ = inset;
    apply_(inset);
  }

  QWidget* widget_;
  std::function<void(int)> apply_;
  QPointer<GlassNavScopeHost> host_;
  // No real inset is negative, so the first update always calls apply_, even with 0.
  int applied_ = -1;
};

// The foot of a holder's layout: its own margin plus the bar's inset while the page in it does
// not run under the bar. A section's page is swapped inside it, so each new child counts.
class NavInsetHolder final : public QObject {
 public:
  explicit NavInsetHolder(QWidget* holder) : QObject(holder), holder_(holder) {
    // Read once, so the layout must exist by now, and a bottom margin set on it later is
    // overwritten. With a base of 12 and an inset of 64 the foot becomes 76, and returns to 12
    // when the inset goes.
    if (QLayout* layout = holder->layout()) base_ = layout->contentsMargins().bottom();
    holder->installEventFilter(this);
    bind();
    update();
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched != holder_) return false;
    switch (event->type()) {
      case QEvent::Show:
      case QEvent::ParentChange:
        bind();
        update();
        break;
      // Setting the runs-under property on a page raises no event handled here, so a page must
      // carry it before it is added.
      case QEvent::ChildAdded:
      case QEvent::ChildRemoved:
        update();
        break;
      default:
        break;
    }
    return false;
  }

 private:
  bool pageRunsUnder() const {
    for (const QWidget* child : holder_->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
      // A page on its way out was hidden first.
      const bool leaving = child->isHidden() && child->testAttribute(Qt::WA_WState_ExplicitShowHide);
      if (!leaving && child->property(kRunsUnderProperty).toBool()) return true;
    }
    return false;
  }
  void bind() {
    auto* host = GlassNavScopeHost::nearest(holder_);
    if (host == host_) return;
    if (host_) disconnect(host_, nullptr, this, nullptr);
    host_ = host;
    if (host_) connect(host_, &GlassNavScopeHost::changed, this, [this] { update(); });
  }
  void update() {
    const int inset = pageRunsUnder() ? 0 : insetReaching(holder_, host_);
    // Cleared as well as set: once a page that runs under the bar moves in, the followers inside
    // must read the inset again.
    holder_->setProperty(kHeldProperty, inset > 0);
    QLayout* layout = holder_->layout();
    if (!layout) return;
    QMargins m = layout->contentsMargins();
    if (m.bottom() == base_ + inset) return;
    m.setBottom(base_ + inset);
    layout->setContentsMargins(m);
  }

  QWidget* holder_;
  QPointer<GlassNavScopeHost> host_;
  int base_ = 0;
};
}  // namespace

std::vector<int> glassNavIndices(bool crmShown) {
  // These are section indices, not positions: without CRM the profile is third in the list but
  // still has index 3.
  if (crmShown) return {kSectionChats, kSectionMonitoring, kSectionCrm, kSectionProfile};
  return {kSectionChats, kSectionMonitoring, kSectionProfile};
}

GlassNavScopeHost::GlassNavScopeHost(QWidget* owner) : QObject(owner) {
  // Stored as a plain QObject pointer, which QVariant handles without registering a type;
  // nearest() casts it back. The host is a child of the owner and goes with it.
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
      // A property that does not hold a host does not end the search; the walk goes on to the
      // parent.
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
  // Not a leak: the constructor makes the widget its parent. It also calls apply before this
  // function returns.
  new BottomInsetFollower(widget, std::move(apply));
}

void setRunsUnderNavBar(QWidget* page) {
  if (page) page->setProperty(kRunsUnderProperty, true);
}

void holdClearOfNavBar(QWidget* holder) {
  if (holder) new NavInsetHolder(holder);
}

}  // namespace kiv::messenger
