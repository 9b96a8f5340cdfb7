/*
 * Keeps a vector of routes in step with the pages of a QStackedWidget, the last route being the
 * top. A push builds the page, appends its route and tells the observers; pop and removal by route
 * share one private step that takes the route out, drops its page, tells the observers and then
 * completes the route's result. A property on the stack widget leads from the widgets inside it
 * back to the navigator. The observer list is copied before it is walked, so a callback may change
 * it.
 */
#include "widgets/navigator.h"

#include <algorithm>

#include <QStackedWidget>

namespace kiv::messenger {

namespace {

Navigator::ErrorPageBuilder& errorPageBuilder() {
  static Navigator::ErrorPageBuilder builder;
  return builder;
}

}  // namespace

void Navigator::setErrorPageBuilder(ErrorPageBuilder builder) {
  errorPageBuilder() = std::move(builder);
}

Navigator::Navigator(QStackedWidget* stack, QObject* parent) : QObject(parent), stack_(stack) {
  if (!stack_) {
    stack_ = new QStackedWidget();
    ownsStack_ = true;
  }
  stack_->setProperty(kNavigatorProperty, QVariant::fromValue<QObject*>(this));
}

Navigator* Navigator::nearest(const QWidget* widget) {
  for (const QWidget* w = widget; w != nullptr; w = w->parentWidget()) {
    const QVariant v = w->property(kNavigatorProperty);
    // A widget without the property gives an invalid QVariant, whose QObject pointer is null, so
    // the climb goes on.
    if (auto* nav = qobject_cast<Navigator*>(v.value<QObject*>())) return nav;
  }
  return nullptr;
}

Navigator* Navigator::outermost(const QWidget* widget) {
  Navigator* found = nullptr;
  for (const QWidget* w = widget; w != nullptr; w = w->parentWidget()) {
    const QVariant v = w->property(kNavigatorProperty);
    // No early return: a later match is further out and replaces the earlier one.
    if (auto* nav = qobject_cast<Navigator*>(v.value<QObject*>())) found = nav;
  }
  return found;
}

Navigator::~Navigator() {
  // The observers forget the routes going with this navigator.
  for (std::size_t i = routes_.size(); i-- > 0;) {
    for (auto& observer : std::vector(observers_)) {
      if (observer) observer->didRemove(routes_[i].get(), i > 0 ? routes_[i - 1].get() : nullptr);
    }
  }
  // The routes leave the member before their results complete, so code run by a completion sees a
  // depth of 0.
  auto routes = std::move(routes_);
  for (auto& route : routes) route->result.complete(std::nullopt);
  // The QPointer is null when a parent widget has already deleted the stack.
  if (ownsStack_ && stack_) delete stack_.data();
}

async::Completion<RouteResult> Navigator::push(const PageBuilder& build, QString routeName) {
  QWidget* page = nullptr;
  try {
    page = build();
  } catch (...) {
    auto& fallback = errorPageBuilder();
    if (!fallback) throw;
    page = fallback(std::current_exception(), routeName);
  }
  auto route = std::make_unique<NavRoute>();
  route->name = std::move(routeName);
  route->page = page;
  // Taken now, because an observer told below may pop the route and destroy it before the return.
  auto result = route->result;
  // Read before the push_back, while the top is still the page about to be covered.
  const NavRoute* previous = topRoute();
  NavRoute* pushed = route.get();
  routes_.push_back(std::move(route));
  if (page) {
    stack_->addWidget(page);
    stack_->setCurrentWidget(page);
    // A page destroyed behind the navigator's back leaves with an empty result.
    connect(page, &QObject::destroyed, this, [this, pushed] { removeRoute(pushed); });
  }
  for (auto& observer : std::vector(observers_)) {
    if (observer) observer->didPush(pushed, previous);
  }
  Q_EMIT routesChanged();
  return result;
}

bool Navigator::pop(RouteResult result) {
  if (routes_.empty()) return false;
  detach(routes_.size() - 1, std::move(result), true);
  return true;
}

void Navigator::removeRoute(const NavRoute* route) {
  const auto it = std::find_if(routes_.begin(), routes_.end(),
                               [route](const auto& r) { return r.get() == route; });
  if (it == routes_.end()) return;
  detach(static_cast<std::size_t>(it - routes_.begin()), std::nullopt, false);
}

const NavRoute* Navigator::routeOf(const QWidget* page) const {
  for (const auto& route : routes_) {
    if (route->page == page) return route.get();
  }
  return nullptr;
}

// The route leaves the vector first but stays alive in a local until the end, so observers can
// still use its address while depth() and topRoute() already show the new state.
void Navigator::detach(std::size_t index, RouteResult result, bool popped) {
  std::unique_ptr<NavRoute> route = std::move(routes_[index]);
  routes_.erase(routes_.begin() + static_cast<std::ptrdiff_t>(index));
  const NavRoute* previous = index > 0 ? routes_[index - 1].get() : nullptr;
  if (QWidget* page = route->page) {
    // Without this, the deferred deletion below would later call removeRoute() with the address of
    // a freed route.
    disconnect(page, &QObject::destroyed, this, nullptr);
    if (stack_) stack_->removeWidget(page);
    page->deleteLater();
  }
  if (stack_ && !routes_.empty() && routes_.back()->page) stack_->setCurrentWidget(routes_.back()->page);
  // After the erase, index equals the new size only if the route was last: of 3 routes, index 2
  // meets size 2, index 1 does not.
  const bool wasTop = index == routes_.size();
  for (auto& observer : std::vector(observers_)) {
    if (!observer) continue;
    if (popped && wasTop) {
      observer->didPop(route.get(), previous);
    } else {
      observer->didRemove(route.get(), previous);
    }
  }
  route->result.complete(std::move(result));
  Q_EMIT routesChanged();
}

void Navigator::addObserver(KivRouteObserver* observer) {
  if (std::find(observers_.begin(), observers_.end(), observer) == observers_.end()) {
    observers_.emplace_back(observer);
  }
}

void Navigator::removeObserver(KivRouteObserver* observer) {
  const bool had = std::find(observers_.begin(), observers_.end(), observer) != observers_.end();
  std::erase_if(observers_, [observer](const auto& o) { return o == observer || !o; });
  // The observer forgets this navigator's routes: none of them is its top any more.
  if (had && observer) {
    // From the top down, each with the route below it, so the observer's top moves down step by
    // step and ends at null.
    for (std::size_t i = routes_.size(); i-- > 0;)
      observer->didRemove(routes_[i].get(), i > 0 ? routes_[i - 1].get() : nullptr);
  }
}

}  // namespace kiv::messenger
