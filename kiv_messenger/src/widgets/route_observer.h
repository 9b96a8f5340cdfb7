#pragma once
// Route observers: a screen subscribes to its route and hears when that route is pushed,
// popped, covered by a newly pushed route or uncovered again. There is one primary observer
// for the root navigator and one nested observer per chat-pane navigator.
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <QList>
#include <QObject>
#include <QPointer>
#include <QVariant>

namespace kiv::messenger {

struct NavRoute;
class KivRouteObserver;

class RouteAware {
 public:
  RouteAware() = default;
  RouteAware(const RouteAware&) = delete;
  RouteAware& operator=(const RouteAware&) = delete;
  // Leaves every observer it is still subscribed on.
  virtual ~RouteAware();

  virtual void didPush() {}      // the route was pushed (also told at once on subscribing)
  virtual void didPop() {}       // the route was popped
  virtual void didPushNext() {}  // a new route covers this one
  virtual void didPopNext() {}   // the route above was popped: this one is uncovered

 private:
  friend class KivRouteObserver;
  std::vector<QPointer<KivRouteObserver>> observers_;
};

class KivRouteObserver : public QObject {
  Q_OBJECT
 public:
  explicit KivRouteObserver(QObject* parent = nullptr) : QObject(parent) {}
  ~KivRouteObserver() override;

  // Subscribes to the route and tells the subscriber didPush at once.
  void subscribe(RouteAware* aware, const NavRoute* route);
  // Leaves every route of this observer.
  void unsubscribe(RouteAware* aware);
  std::size_t subscriberCount(const NavRoute* route) const;

  // Called by the navigator.
  void didPush(const NavRoute* route, const NavRoute* previous);
  void didPop(const NavRoute* route, const NavRoute* previous);
  void didRemove(const NavRoute* route, const NavRoute* previous);

  // A modal dialog or sheet opens over the top route like a pushed page; nested overlays
  // count, so only the last one to close uncovers it. Returns the covered route (or null).
  const NavRoute* coverTop();
  void uncover(const NavRoute* route);
  const NavRoute* topRoute() const { return top_; }

 private:
  template <class F>
  void tell(const NavRoute* route, F&& f);
  std::map<const NavRoute*, std::vector<RouteAware*>> subscribers_;
  const NavRoute* top_ = nullptr;
  std::map<const NavRoute*, int> overlays_;
};

// While alive, every observer's top route counts as covered (didPushNext, then didPopNext
// when it goes): the dialog and sheet helpers hold one around their modal run.
class KivOverlayCover {
 public:
  KivOverlayCover();
  ~KivOverlayCover();
  KivOverlayCover(const KivOverlayCover&) = delete;
  KivOverlayCover& operator=(const KivOverlayCover&) = delete;

 private:
  std::vector<std::pair<QPointer<KivRouteObserver>, const NavRoute*>> covered_;
};

// The primary observer, created on first use; the application frame installs it on its root
// navigator.
KivRouteObserver* kivPrimaryRouteObserver();
// A new nested observer appended to the process-wide list.
KivRouteObserver* createNestedKivRouteObserver();
// Removes the first occurrence (nothing when absent) and deletes it.
void releaseNestedKivRouteObserver(KivRouteObserver* observer);
// The primary observer followed by the nested ones in creation order.
QList<KivRouteObserver*> kivAllRouteObservers();

}  // namespace kiv::messenger
