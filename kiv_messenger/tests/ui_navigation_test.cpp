// The navigator with its route observers, the chat-pane load queue and the UI context with
// the messenger scope.
#include <gtest/gtest.h>

#include <QLabel>
#include <QStackedWidget>

#include "async/async.h"
#include "async/testing.h"
#include "i18n/kiv_l10n.h"
#include "runtime/kiv_messenger.h"
#include "theme/quorvale_theme.h"
#include "widgets/navigator.h"
#include "widgets/pane_load_queue.h"
#include "widgets/route_observer.h"
#include "widgets/ui_context.h"

namespace kiv::messenger {
namespace {

using async::testing::capture;
using namespace Qt::StringLiterals;

// --- navigator --------------------------------------------------------------------------------

struct Recorder : RouteAware {
  // Recorders write through a pointer into one shared list, so the order of calls between
  // different screens can be checked. The list must outlive them.
  explicit Recorder(QStringList* log, QString name) : log(log), name(std::move(name)) {}
  void didPush() override { *log << name + u":push"_s; }
  void didPop() override { *log << name + u":pop"_s; }
  void didPushNext() override { *log << name + u":covered"_s; }
  void didPopNext() override { *log << name + u":uncovered"_s; }
  QStringList* log;
  QString name;
};

// Wraps the completion in a task that capture can run. The completion is taken by value, so the
// coroutine keeps its own copy after the temporary returned by push is gone.
QCoro::Task<RouteResult> awaitRoute(async::Completion<RouteResult> result) {
  auto value = co_await result;
  co_return value;
}

TEST(NavigatorTest, PushAwaitPopAndObservers) {
  Navigator nav;
  KivRouteObserver observer;
  nav.addObserver(&observer);
  QStringList log;

  nav.push([] { return new QLabel(u"home"_s); }, u"/"_s);
  Recorder home(&log, u"home"_s);
  // The page is already on the stack, yet the log starts with "home:push": subscribing itself
  // reports the push to a late subscriber.
  observer.subscribe(&home, nav.topRoute());

  // The task stays suspended until the page leaves the stack; its outcome is read through details.
  auto details = capture(awaitRoute(nav.push([] { return new QLabel(u"details"_s); }, u"/details"_s)));
  EXPECT_EQ(nav.topRouteName(), u"/details"_s);
  EXPECT_EQ(nav.depth(), 2);
  Recorder detailsScreen(&log, u"details"_s);
  observer.subscribe(&detailsScreen, nav.topRoute());

  EXPECT_TRUE(nav.pop(QVariant(42)));
  // The waiting coroutine has to be resumed before its outcome is read, hence the drain before
  // each look at done.
  async::drain();
  ASSERT_TRUE(details->done);
  // There are two layers: the outer value says the task returned, the inner one that the page was
  // popped with a result. Both are checked before the dereference below.
  ASSERT_TRUE(details->value && details->value->has_value());
  EXPECT_EQ((*details->value)->toInt(), 42);
  EXPECT_EQ(nav.topRouteName(), u"/"_s);
  // The popped page hears of it before the page it uncovers. "home:covered" precedes
  // "details:push" because the details recorder subscribes after its page was pushed.
  EXPECT_EQ(log, (QStringList{u"home:push"_s, u"home:covered"_s, u"details:push"_s,
                              u"details:pop"_s, u"home:uncovered"_s}));

  // A page removed from under the stack, or one left when the navigator dies, gets nothing.
  auto removed = capture(awaitRoute(nav.push([] { return new QLabel(); }, u"/removed"_s)));
  // Removing the route must still complete its result, though with no value; otherwise whoever
  // awaits the page would stay suspended.
  nav.removeRoute(nav.topRoute());
  async::drain();
  ASSERT_TRUE(removed->done);
  EXPECT_FALSE(removed->value->has_value());

  // Declared outside the block so that the outcome can be read after the navigator is destroyed.
  std::shared_ptr<async::testing::Outcome<RouteResult>> orphan;
  {
    Navigator shortLived;
    orphan = capture(awaitRoute(shortLived.push([] { return new QLabel(); })));
  }
  async::drain();
  ASSERT_TRUE(orphan->done);
  EXPECT_FALSE(orphan->value->has_value());
}

TEST(NavigatorTest, APageThatThrowsGetsTheErrorPage) {
  Navigator nav;
  // The lambda names its return type because a body that only throws would deduce void. Without an
  // error page builder the exception reaches the caller and the stack stays as it was.
  EXPECT_THROW(nav.push([]() -> QWidget* { throw std::runtime_error("boom"); }),
               std::runtime_error);
  EXPECT_EQ(nav.depth(), 0);

  // The builder is static and shared by all navigators, so it is reset right after the push below;
  // left in place, it would change how later tests see a throwing page.
  Navigator::setErrorPageBuilder([](std::exception_ptr error, const QString&) -> QWidget* {
    try {
      // An exception_ptr gives no access to its exception, so it is rethrown to read the message.
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      return new QLabel(QString::fromUtf8(e.what()));
    }
  });
  nav.push([]() -> QWidget* { throw std::runtime_error("boom"); }, u"/broken"_s);
  Navigator::setErrorPageBuilder({});
  ASSERT_EQ(nav.depth(), 1);
  auto* shown = qobject_cast<QLabel*>(nav.stack()->currentWidget());
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(shown->text(), u"boom"_s);
  // The error page takes the place of the broken one under the same route name.
  EXPECT_EQ(nav.topRouteName(), u"/broken"_s);
}

TEST(RouteObservers, NestedListKeepsCreationOrder) {
  auto* a = createNestedKivRouteObserver();
  auto* b = createNestedKivRouteObserver();
  // The list is process-wide and compared whole, so a nested observer left behind by another test
  // would fail this one. That is also why both are released by the end.
  EXPECT_EQ(kivAllRouteObservers(), (QList<KivRouteObserver*>{kivPrimaryRouteObserver(), a, b}));
  KivRouteObserver stranger;
  releaseNestedKivRouteObserver(&stranger);  // never created: nothing changes
  EXPECT_EQ(kivAllRouteObservers().size(), 3);
  releaseNestedKivRouteObserver(a);
  EXPECT_EQ(kivAllRouteObservers(), (QList<KivRouteObserver*>{kivPrimaryRouteObserver(), b}));
  releaseNestedKivRouteObserver(b);
}

// A host's own navigator gets its observer from the facade: the route under it hears pages
// pushed and popped over it, and the process-wide overlay cover reaches it too.
TEST(RouteObservers, FacadeNestedObserverTellsTheHostsRoutes) {
  struct Log : RouteAware {
    QStringList seen;
    void didPush() override { seen << u"push"_s; }
    void didPop() override { seen << u"pop"_s; }
    void didPushNext() override { seen << u"pushNext"_s; }
    void didPopNext() override { seen << u"popNext"_s; }
  };
  KivRouteObserver* nested = KivMessenger::createNestedRouteObserver();
  ASSERT_TRUE(kivAllRouteObservers().contains(nested));
  {
    Navigator nav;
    nav.addObserver(nested);
    // Subscribing below reports the push, "/over" covers and uncovers the route, the overlay cover
    // does the same without a page, and the last pop removes the route: six entries in all.
    nav.push([] { return new QLabel(); }, u"/pane"_s);
    Log log;
    nested->subscribe(&log, nav.topRoute());
    nav.push([] { return new QLabel(); }, u"/over"_s);
    nav.pop();
    { KivOverlayCover cover; }
    nav.pop();
    EXPECT_EQ(log.seen, (QStringList{u"push"_s, u"pushNext"_s, u"popNext"_s, u"pushNext"_s,
                                     u"popNext"_s, u"pop"_s}));
    // The navigator holds a plain pointer to the observer, so it is detached before the observer
    // is released.
    nav.removeObserver(nested);
  }
  releaseNestedKivRouteObserver(nested);
  EXPECT_FALSE(kivAllRouteObservers().contains(nested));
}

// --- pane load queue --------------------------------------------------------------------------

QCoro::Task<> failingLoad() {
  // The unreachable co_return below makes this a coroutine, so the exception is stored in the
  // returned task instead of being thrown at the call.
  throw std::runtime_error("load failed later");
  co_return;
}

class PaneLoadQueueTest : public ::testing::Test {
 protected:
  // A loader that logs its start and finishes when the test completes its gate.
  PaneLoadQueue::Loader loader(const QString& name) {
    // The loader keeps a copy of the gate while finish() completes the one in the map; this works
    // because copies of a completion share their state.
    auto gate = gates[name];
    return [this, name, gate]() {
      // Logged at the start of the load, so the log shows the order of starting, not of finishing.
      log << name;
      return waitFor(gate);
    };
  }
  // The gate is a parameter, so it lives in the coroutine's frame. A lambda coroutine would reach
  // its captures through the closure, which may be gone by the time it resumes.
  static QCoro::Task<> waitFor(async::Completion<> gate) { co_await gate; }
  void finish(const QString& name, bool fail = false) {
    if (fail) {
      gates[name].fail(std::runtime_error("load failed"));
    } else {
      gates[name].complete();
    }
    // Lets the queue react to the finished load, so a test can look at the log straight after
    // finish().
    async::drain();
  }
  void TearDown() override {
    // Tests may leave loads running, so every gate is opened here, including those already
    // finished, for which a second completion must do no harm. The queue is static: a load left
    // over would carry into the next test.
    for (auto& [name, gate] : gates) gate.complete();
    async::drain();
    EXPECT_FALSE(PaneLoadQueue::isDraining());
    EXPECT_EQ(PaneLoadQueue::pendingCount(), 0u);
  }

  QObject a, b, c;
  // B2 has a name of its own so the log can tell which of two loaders for the same owner ran.
  std::map<QString, async::Completion<>> gates{
      {u"A"_s, {}}, {u"B"_s, {}}, {u"C"_s, {}}, {u"B2"_s, {}}};
  QStringList log;
};

TEST_F(PaneLoadQueueTest, RunsOneAtATimeInOrderEvenAfterAFailure) {
  PaneLoadQueue::enqueue(&a, loader(u"A"_s));
  PaneLoadQueue::enqueue(&b, loader(u"B"_s));
  PaneLoadQueue::enqueue(&c, loader(u"C"_s));
  // An idle queue starts the first load inside enqueue, with no drain; the others wait.
  EXPECT_EQ(log, QStringList{u"A"_s});
  finish(u"A"_s, /*fail=*/true);
  EXPECT_EQ(log, (QStringList{u"A"_s, u"B"_s}));
  finish(u"B"_s);
  EXPECT_EQ(log, (QStringList{u"A"_s, u"B"_s, u"C"_s}));
  finish(u"C"_s);
  // Started owners stay started: a second enqueue is ignored.
  PaneLoadQueue::enqueue(&a, loader(u"A"_s));
  EXPECT_EQ(log.size(), 3);
  // Cancelling clears the started marks, which the static queue would otherwise keep for these
  // owners.
  for (auto* owner : {&a, &b, &c}) PaneLoadQueue::cancel(owner);
}

TEST_F(PaneLoadQueueTest, PromoteJumpsTheQueueWithoutBeingAwaited) {
  PaneLoadQueue::enqueue(&a, loader(u"A"_s));
  PaneLoadQueue::enqueue(&b, loader(u"B"_s));
  PaneLoadQueue::enqueue(&c, loader(u"C"_s));
  PaneLoadQueue::promote(&c);
  // C starts at once beside A, and B keeps its place as the next to run.
  EXPECT_EQ(log, (QStringList{u"A"_s, u"C"_s}));
  PaneLoadQueue::promote(&a);  // already running: left alone
  finish(u"A"_s);
  EXPECT_EQ(log, (QStringList{u"A"_s, u"C"_s, u"B"_s}));  // C still running
  finish(u"B"_s);
  // C's gate is still closed here, yet the queue counts as idle: a promoted load is not part of
  // the draining.
  EXPECT_FALSE(PaneLoadQueue::isDraining());
  EXPECT_EQ(log.count(u"C"_s), 1);
  for (auto* owner : {&a, &b, &c}) PaneLoadQueue::cancel(owner);
}

TEST_F(PaneLoadQueueTest, DuplicateEnqueueKeepsTheFirstLoaderAndPlace) {
  PaneLoadQueue::enqueue(&a, loader(u"A"_s));
  PaneLoadQueue::enqueue(&b, loader(u"B"_s));
  PaneLoadQueue::enqueue(&c, loader(u"C"_s));
  PaneLoadQueue::enqueue(&b, loader(u"B2"_s));
  // B and C wait; A is running and so is not counted, and the second enqueue of B adds nothing.
  EXPECT_EQ(PaneLoadQueue::pendingCount(), 2u);
  finish(u"A"_s);
  finish(u"B"_s);
  // B still runs before C and with its first loader; had the second replaced it, the log would
  // show B2.
  EXPECT_EQ(log, (QStringList{u"A"_s, u"B"_s, u"C"_s}));
  for (auto* owner : {&a, &b, &c}) PaneLoadQueue::cancel(owner);
}

TEST_F(PaneLoadQueueTest, CancelThenEnqueueQueuesAtTheEnd) {
  PaneLoadQueue::enqueue(&a, loader(u"A"_s));
  PaneLoadQueue::enqueue(&b, loader(u"B"_s));
  PaneLoadQueue::enqueue(&c, loader(u"C"_s));
  PaneLoadQueue::cancel(&b);
  EXPECT_FALSE(PaneLoadQueue::isPending(&b));
  // B has lost its place ahead of C, so its new loader runs last.
  PaneLoadQueue::enqueue(&b, loader(u"B2"_s));
  // A running load is not stopped by a cancel, and its owner may queue again.
  PaneLoadQueue::cancel(&a);
  EXPECT_FALSE(PaneLoadQueue::hasStarted(&a));
  // Although A was cancelled, its load still holds the queue, and C starts only when that load
  // ends.
  finish(u"A"_s);
  finish(u"C"_s);
  EXPECT_EQ(log, (QStringList{u"A"_s, u"C"_s, u"B2"_s}));
  for (auto* owner : {&a, &b, &c}) PaneLoadQueue::cancel(owner);
}

TEST_F(PaneLoadQueueTest, ALoaderThatThrowsAtOnceDoesNotStopTheQueue) {
  // This lambda is not a coroutine, so it throws at the call, before there is a task to await. The
  // queue has to catch that as well and go on to B.
  PaneLoadQueue::enqueue(&a, []() -> QCoro::Task<> { throw std::runtime_error("no task"); });
  PaneLoadQueue::enqueue(&b, loader(u"B"_s));
  EXPECT_EQ(log, QStringList{u"B"_s});
  finish(u"B"_s);
  // Here the call succeeds and the returned task carries the exception, the other way a load can
  // fail.
  PaneLoadQueue::enqueue(&c, [] { return failingLoad(); });
  PaneLoadQueue::promote(&c);  // runs beside, its failure swallowed too
  EXPECT_FALSE(PaneLoadQueue::isDraining());
  for (auto* owner : {&a, &b, &c}) PaneLoadQueue::cancel(owner);
}

TEST_F(PaneLoadQueueTest, ADestroyedOwnerLeavesBothSets) {
  auto* started = new QObject();
  auto* waiting = new QObject();
  PaneLoadQueue::enqueue(started, loader(u"A"_s));
  PaneLoadQueue::enqueue(waiting, loader(u"B"_s));
  delete waiting;
  // Deleting the owner removes its waiting load without a cancel. The other load is running, so it
  // was never in this count.
  EXPECT_EQ(PaneLoadQueue::pendingCount(), 0u);
  delete started;
  EXPECT_FALSE(PaneLoadQueue::hasStarted(started));
  // A new pane, possibly at a reused address, queues normally.
  auto* fresh = new QObject();
  PaneLoadQueue::enqueue(fresh, loader(u"C"_s));
  // The load outlives its deleted owner and holds the queue until it ends; only then does the new
  // pane's load start. B never runs.
  finish(u"A"_s);
  EXPECT_EQ(log, (QStringList{u"A"_s, u"C"_s}));
  delete fresh;
}

// --- UI context and the messenger scope -------------------------------------------------------

TEST(UiContextTest, MessengerScopeAppliesBundleAndAlwaysOverridesLocale) {
  // The outer context has a colour, a table and a scale of its own, so the checks can tell what
  // the scope inherits from what it replaces.
  UiContext outer;
  outer.theme.bodyTextColor = 0xFF010203;
  outer.kivStrings = std::make_shared<KivL10nEn>();
  outer.textScale = 1.25;

  // An empty bundle leaves the theme alone, but the locale still swaps the English table for the
  // Russian one.
  const UiContext plain = outer.messengerScope(KivMessengerTheme::empty(), KivMessengerLocale(u"ru"_s));
  EXPECT_EQ(plain.theme, outer.theme);
  EXPECT_EQ(plain.kivStrings->localeName(), u"ru"_s);
  EXPECT_EQ(plain.appStrings, nullptr);
  EXPECT_EQ(plain.textScale, 1.25);

  const auto sunset = QuorvaleTheme::glassSunset();
  const UiContext themed = outer.messengerScope(sunset, KivMessengerLocale(u"en-US"_s));
  // The bundle is applied on top of the outer theme rather than put in its place.
  EXPECT_EQ(themed.theme, sunset->applyTo(outer.theme));
  EXPECT_EQ(themed.bundle, sunset);
  EXPECT_EQ(themed.kivStrings->localeName(), u"en"_s);

  // A root without the library's table still gets one inside the scope.
  const UiContext bare = UiContext{}.messengerScope(nullptr, KivMessengerLocale(u"de"_s));
  // For "de" the scope settles on the Russian table, whereas lookupKivL10n throws for the same
  // language.
  ASSERT_NE(std::dynamic_pointer_cast<const KivL10nRu>(bare.kivStrings), nullptr);
  // A missing bundle becomes the shared empty one, so code inside the scope need not check for
  // null.
  EXPECT_EQ(bare.bundle, KivMessengerTheme::empty());
}

TEST(UiContextTest, DependentsHearOnlyWhenTheBundleIsAnotherObject) {
  QWidget window;
  auto* screen = new QWidget(&window);
  UiContext outer;
  outer.kivStrings = std::make_shared<KivL10nEn>();
  UiContext::set(&window, outer);

  const auto bundle = QuorvaleTheme::glassOceanic();
  const KivMessengerLocale locale(u"ru"_s);
  // The scope is built from the window's context each time, not from the screen's own, so repeated
  // calls do not stack one scope on another.
  UiContext::set(screen, UiContext::of(&window).messengerScope(bundle, locale));
  int changed = 0;
  // Connected after the first set, so the counter sees only the later ones.
  QObject::connect(UiContextHost::on(screen), &UiContextHost::changed, [&changed] { ++changed; });

  UiContext::set(screen, UiContext::of(&window).messengerScope(bundle, locale));
  EXPECT_EQ(changed, 0);
  const auto equalCopy = QuorvaleTheme::glassOceanic();  // same content, another object
  // Bundles are compared by identity, so equal content does not suppress the signal.
  UiContext::set(screen, UiContext::of(&window).messengerScope(equalCopy, locale));
  EXPECT_EQ(changed, 1);
  // The new widget has no context of its own and finds the screen's, which holds the latest
  // bundle; the screen owns and deletes it.
  EXPECT_EQ(UiContext::of(new QWidget(screen)).bundle, equalCopy);
}

}  // namespace
}  // namespace kiv::messenger
