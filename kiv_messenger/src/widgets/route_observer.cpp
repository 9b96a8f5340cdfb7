/*
 * Passes a navigator's pushes and pops on to the subscribers of the affected routes. Subscriptions
 * are recorded on both sides, by route in the observer and as guarded pointers in the subscriber,
 * so whichever side goes first can detach from the other. The observer also tracks the top route
 * and counts the overlays open over a route, so that a page and an overlay over the same route do
 * not both announce the cover. Routes serve only as map keys here and are not dereferenced.
 */
#include "widgets/route_observer.h"

#include <algorithm>


namespace kiv::messenger {

namespace {

QList<KivRouteObserver*>& nestedObservers() {
  static QList<KivRouteObserver*> observers;
  return observers;
}

}  // namespace

RouteAware::~RouteAware() {
  // Moved out first, because unsubscribe() erases from observers_ and would otherwise change the
  // vector under this loop.
  auto observers = std::move(observers_);
  for (auto& observer : observers) {
    if (observer) observer->unsubscribe(this);
  }
}

KivRouteObserver::~KivRouteObserver() {
  for (auto& [route, list] : subscribers_) {
    for (auto* aware : list) {
      // Runs before ~QObject clears the QPointers, so the comparison with this still matches.
      std::erase_if(aware->observers_, [this](const auto& o) { return o == this; });
    }
  }
}

void KivRouteObserver::subscribe(RouteAware* aware, const NavRoute* route) {
  auto& list = subscribers_[route];
  if (std::find(list.begin(), list.end(), aware) != list.end()) return;
  list.push_back(aware);
  // One entry per observer is enough, even when the subscriber follows several of its routes.
  if (std::find(aware->observers_.begin(), aware->observers_.end(), this) ==
      aware->observers_.end()) {
    aware->observers_.emplace_back(this);
  }
  aware->didPush();
}

void KivRouteObserver::unsubscribe(RouteAware* aware) {
  for (auto it = subscribers_.begin(); it != subscribers_.end();) {
    std::erase(it->second, aware);
    it = it->second.empty() ? subscribers_.erase(it) : std::next(it);
  }
  std::erase_if(aware->observers_, [this](const auto& o) { return o == this || !o; });
}

std::size_t KivRouteObserver::subscriberCount(const NavRoute* route) const {
  const auto it = subscribers_.find(route);
  return it == subscribers_.end() ? 0 : it->second.size();
}

template <class F>
void KivRouteObserver::tell(const NavRoute* route, F&& f) {
  const auto it = subscribers_.find(route);
  if (it == subscribers_.end()) return;
  const auto list = it->second;  // a subscriber may unsubscribe while told
  for (auto* aware : list) {
    // Looked up anew for each subscriber: an earlier callback may have dropped it or the whole
    // route, and a dropped subscriber may already be destroyed.
    const auto now = subscribers_.find(route);
    if (now != subscribers_.end() &&
        std::find(now->second.begin(), now->second.end(), aware) != now->second.end()) {
      f(aware);
    }
  }
}

void KivRouteObserver::didPush(const NavRoute* route, const NavRoute* previous) {
  // Set before anyone is told, so a callback that opens an overlay covers the new route.
  top_ = route;
  // Already covered by an overlay: it heard didPushNext then.
  if (previous && !overlays_.count(previous)) tell(previous, [](RouteAware* a) { a->didPushNext(); });
  tell(route, [](RouteAware* a) { a->didPush(); });
}

void KivRouteObserver::didPop(const NavRoute* route, const NavRoute* previous) {
  if (top_ == route) top_ = previous;
  tell(route, [](RouteAware* a) { a->didPop(); });
  // An overlay still open over the uncovered route keeps it covered.
  if (previous && !overlays_.count(previous)) tell(previous, [](RouteAware* a) { a->didPopNext(); });
  // A later route may get the same address, so nothing may stay recorded under it.
  subscribers_.erase(route);
  overlays_.erase(route);
}

// Unlike didPop() this tells no subscriber. Removing a route below the top leaves top_ as it is.
void KivRouteObserver::didRemove(const NavRoute* route, const NavRoute* previous) {
  if (top_ == route) top_ = previous;
  subscribers_.erase(route);
  overlays_.erase(route);
}

const NavRoute* KivRouteObserver::coverTop() {
  const NavRoute* route = top_;
  if (!route) return nullptr;
  // Two nested overlays raise the count to 1 and then 2, and only the first is announced;
  // uncover() counts back down and reports at 0.
  if (overlays_[route]++ == 0) tell(route, [](RouteAware* a) { a->didPushNext(); });
  return route;
}

void KivRouteObserver::uncover(const NavRoute* route) {
  const auto it = overlays_.find(route);
  if (it == overlays_.end()) return;  // the route went meanwhile
  if (--it->second > 0) return;
  overlays_.erase(it);
  // A page pushed over it meanwhile still covers it.
  if (route == top_) tell(route, [](RouteAware* a) { a->didPopNext(); });
}

KivOverlayCover::KivOverlayCover() {
  for (auto* observer : kivAllRouteObservers()) {
    // The route is remembered with its observer, since another one may be on top when the cover
    // ends.
    if (const NavRoute* route = observer->coverTop()) covered_.emplace_back(observer, route);
  }
}

KivOverlayCover::~KivOverlayCover() {
  for (auto& [observer, route] : covered_) {
    if (observer) observer->uncover(route);
  }
}

KivRouteObserver* kivPrimaryRouteObserver() {
  static auto* primary = new KivRouteObserver();  // lives for the process
  return primary;
}

KivRouteObserver* createNestedKivRouteObserver() {
  auto* observer = new KivRouteObserver();
  nestedObservers().append(observer);
  return observer;
}

void releaseNestedKivRouteObserver(KivRouteObserver* observer) {
  // The list decides: the primary observer is not in it and so is not deleted here.
  if (nestedObservers().removeOne(observer)) delete observer;
}

QList<KivRouteObserver*> kivAllRouteObservers() {
  QList<KivRouteObserver*> all{kivPrimaryRouteObserver()};
  all.append(nestedObservers());
  return all;
}

}  // namespace kiv::messenger
