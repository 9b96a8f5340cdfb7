#pragma once
// The one navigation abstraction: a stack of page widgets. push() gives an awaitable result
// that arrives when the page is popped; it is empty when the page is removed otherwise or
// the navigator dies. Observers hear push, pop, cover and uncover per route.
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QStackedWidget>
#include <QString>
#include <QVariant>

#include "async/completion.h"
#include "widgets/route_observer.h"

namespace kiv::messenger {

using RouteResult = std::optional<QVariant>;

// One pushed page; its address is the route's identity for observers.
struct NavRoute {
  QString name;
  QPointer<QWidget> page;
  async::Completion<RouteResult> result;
};

class Navigator : public QObject {
  Q_OBJECT
 public:
  using PageBuilder = std::function<QWidget*()>;
  // Given the failure and the failed page's route name (may be empty).
  using ErrorPageBuilder = std::function<QWidget*(std::exception_ptr, const QString& routeName)>;

  // Pages live in `stack`; without one the navigator makes its own (see stack()).
  explicit Navigator(QStackedWidget* stack = nullptr, QObject* parent = nullptr);
  ~Navigator() override;

  QStackedWidget* stack() const { return stack_; }
  // The navigator whose stack holds the widget (or one of its parents); null when none.
  static Navigator* nearest(const QWidget* widget);
  // The outermost navigator above the widget: the one whose pages cover the whole window.
  static Navigator* outermost(const QWidget* widget);
  static constexpr const char* kNavigatorProperty = "kivNavigator";

  // Builds the page and shows it on top. A builder that throws gets the installed error page
  // in its place (with none installed the failure propagates).
  async::Completion<RouteResult> push(const PageBuilder& build, QString routeName = {});
  // Removes the top page and hands it `result`; false when the stack is empty.
  bool pop(RouteResult result = std::nullopt);
  // Removes a page wherever it is; its result is empty.
  void removeRoute(const NavRoute* route);

  int depth() const { return static_cast<int>(routes_.size()); }
  const NavRoute* topRoute() const { return routes_.empty() ? nullptr : routes_.back().get(); }
  QString topRouteName() const { return routes_.empty() ? QString() : routes_.back()->name; }
  // The route whose page is `page`, if any.
  const NavRoute* routeOf(const QWidget* page) const;

  void addObserver(KivRouteObserver* observer);
  void removeObserver(KivRouteObserver* observer);

  // The page shown in place of one that failed while built; start-up installs it.
  static void setErrorPageBuilder(ErrorPageBuilder builder);

 Q_SIGNALS:
  void routesChanged();

 private:
  void detach(std::size_t index, RouteResult result, bool popped);

  QPointer<QStackedWidget> stack_;
  bool ownsStack_ = false;
  std::vector<std::unique_ptr<NavRoute>> routes_;
  std::vector<QPointer<KivRouteObserver>> observers_;
};

}  // namespace kiv::messenger
