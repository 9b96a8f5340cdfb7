#include "widgets/ui_context.h"

#include <stdexcept>
#include <typeinfo>

#include <QEvent>
#include <QLayout>
#include <QPointer>
#include <QWidget>

#include "i18n/kiv_l10n.h"

namespace kiv::messenger {

namespace {

bool sameTable(const std::shared_ptr<const StringTable>& a,
               const std::shared_ptr<const StringTable>& b) {
  if (!a || !b) return a == b;
  return typeid(*a) == typeid(*b);  // En and Ru are distinct classes of one family
}

std::shared_ptr<const StringTable> inLanguage(const std::shared_ptr<const StringTable>& table,
                                              UiLanguage language) {
  return table ? table->inLanguage(language) : nullptr;
}

// Binds to the nearest host again whenever the widget shows or changes parents (and, following
// every placement, when it is polished).
class UiContextFollower final : public QObject {
 public:
  UiContextFollower(QWidget* widget, std::function<void()> changed, bool everyPlacement)
      : QObject(widget), widget_(widget), changed_(std::move(changed)), everyPlacement_(everyPlacement) {
    widget->installEventFilter(this);
    bind();
  }

  // A host was set at or above the widget: the nearest may be another one now.
  void rebind() {
    if (bind()) changed_();
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched != widget_) return false;
    const auto type = event->type();
    const bool placed = type == QEvent::Show || type == QEvent::ParentChange;
    if (everyPlacement_ && (placed || type == QEvent::Polish)) {
      bind();
      changed_();
      relayoutIfShowing(type);
    } else if (placed && bind()) {
      // Placed under another host: its context may differ from the one the widget was built in.
      changed_();
      relayoutIfShowing(type);
    }
    return false;
  }

 private:
  // Texts and fonts changed while the widget shows (a page built in one language, shown in
  // another) are measured again at once: the relayout they ask for is lost while the widget is
  // in the middle of showing, which left a wrapped text the height of its old lines.
  void relayoutIfShowing(QEvent::Type type) {
    if (type != QEvent::Show || !widget_->layout()) return;
    widget_->layout()->invalidate();
    widget_->layout()->activate();
  }

  bool bind() {
    auto* host = UiContextHost::nearest(widget_);
    if (host == host_) return false;
    if (host_) disconnect(host_, nullptr, this, nullptr);
    host_ = host;
    if (host_) connect(host_, &UiContextHost::changed, this, [this] { changed_(); });
    return true;
  }

  QWidget* widget_;
  std::function<void()> changed_;
  bool everyPlacement_;
  QPointer<UiContextHost> host_;
};

}  // namespace

void UiContext::follow(QWidget* widget, std::function<void()> changed) {
  new UiContextFollower(widget, std::move(changed), false);
}

void UiContext::followPlacement(QWidget* widget, std::function<void()> changed) {
  new UiContextFollower(widget, std::move(changed), true);
}

UiContext UiContext::messengerScope(KivMessengerThemePtr scopeBundle,
                                    const KivMessengerLocale& locale) const {
  if (!scopeBundle) scopeBundle = KivMessengerTheme::empty();
  UiContext scoped = *this;
  if (!scopeBundle->isEmpty()) scoped.theme = scopeBundle->applyTo(theme);
  scoped.bundle = std::move(scopeBundle);
  const auto language =
      locale.languageCode() == u"en" ? UiLanguage::en : UiLanguage::ru;
  // The library's own screens always get its table, even under a root that registered none.
  scoped.kivStrings =
      kivStrings ? kivStrings->inLanguage(language) : KivL10n::forLanguage(language);
  scoped.appStrings = inLanguage(appStrings, language);
  return scoped;
}

bool UiContext::differs(const UiContext& before, const UiContext& after) {
  return before.bundle != after.bundle || !(before.theme == after.theme) ||
         !sameTable(before.kivStrings, after.kivStrings) ||
         !sameTable(before.appStrings, after.appStrings) || before.textScale != after.textScale;
}

std::optional<UiContext> UiContext::find(const QWidget* widget) {
  if (auto* host = UiContextHost::nearest(widget)) return host->context();
  return std::nullopt;
}

UiContext UiContext::of(const QWidget* widget) {
  auto context = find(widget);
  if (!context) throw std::logic_error("UiContext.of() called on a widget outside any UiContext");
  return *context;
}

void UiContext::set(QWidget* widget, UiContext context) {
  if (auto* host = UiContextHost::on(widget)) {
    host->setContext(std::move(context));
  } else {
    new UiContextHost(widget, std::move(context));
    // Pages get their context after they are built: what follows inside hears of it.
    for (QObject* child : widget->findChildren<QObject*>()) {
      if (auto* follower = dynamic_cast<UiContextFollower*>(child)) follower->rebind();
    }
  }
}

UiContextHost::UiContextHost(QWidget* owner, UiContext context)
    : QObject(owner), context_(std::move(context)) {}

void UiContextHost::setContext(UiContext context) {
  const bool notify = UiContext::differs(context_, context);
  context_ = std::move(context);
  if (notify) Q_EMIT changed();
}

UiContextHost* UiContextHost::on(const QWidget* widget) {
  return widget ? widget->findChild<UiContextHost*>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
}

UiContextHost* UiContextHost::nearest(const QWidget* widget) {
  for (const QWidget* w = widget; w; w = w->parentWidget()) {
    if (auto* host = on(w)) return host;
  }
  return nullptr;
}

}  // namespace kiv::messenger
