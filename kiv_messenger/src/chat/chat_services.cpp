// The chat page's services over the process-wide messenger runtime.
#include <QGuiApplication>
#include <QPointer>

#include "async/errors.h"
#include "cache/messenger_cache_store.h"
#include "chat/chat_screen_model.h"
#include "contacts/kiv_messenger_contact_cards.h"
#include "client/client.h"
#include "messages/messages_rpc.h"
#include "outbox/outbox_sender.h"
#include "rooms/kiv_messenger_rooms.h"
#include "runtime/active_room.h"
#include "runtime/app_visibility.h"
#include "runtime/messenger_runtime.h"
#include "runtime/qt_app_lifecycle.h"
#include "session/auth_retry.h"

namespace kiv::messenger {

namespace {

// One observer serves every caller. It is made on the first call that finds an application object;
// before that the result is null, so callers must check it. The QPointer clears itself when the
// object is destroyed, so a later call makes a new one instead of returning a dangling pointer.
QtAppLifecycle* pageLifecycle() {
  static QPointer<QtAppLifecycle> lifecycle;
  if (!lifecycle && qGuiApp) lifecycle = new QtAppLifecycle(AppVisibility::instance(), qGuiApp);
  return lifecycle;
}

// As a coroutine it keeps the client in its frame until the call ends, and a throw from
// sharedClient() reaches whoever awaits the task. In the plain lambdas below, such as
// subscribePresence, the same throw leaves the call itself.
QCoro::Task<> sendPresence(MessengerRuntime* runtime, std::optional<std::int64_t> roomId) {
  auto client = runtime->sharedClient();
  co_await client->messenger.setPresence(roomId, true);
}

}  // namespace

// The lambdas hold a bare pointer to the runtime, so it must outlive the returned services. Most
// of them ask it afresh on each call and so follow a changed session or client.
ChatScreenServices ChatScreenServices::fromRuntime(MessengerRuntime& runtime) {
  MessengerRuntime* rt = &runtime;
  ChatScreenServices s;
  s.scheduler = &async::Scheduler::real();
  s.makeController = [rt](std::int64_t roomId) {
    auto client = rt->sharedClient();  // the runtime's not-initialised error first
    auto rpc = std::make_shared<ClientMessagesRpc>(client, runtimeSessionManager(*rt));
    auto& bus = rt->eventBus();  // "MessengerEventBus отсутствует. …"
    // Read once per controller: both user ids stay as they were when the room was opened, unlike
    // myMessengerUserId below.
    const auto session = rt->session();
    auto* events = &bus.events();
    MessagesController::Args args;
    args.events = [events](std::function<void(const proto::MessengerEvent&)> fn) { return events->listen(std::move(fn)); };
    args.roomId = roomId;
    args.rpc = std::move(rpc);
    args.myMatrixUserId = QString::fromStdString(session.matrixUserId);
    args.myMessengerUserId = session.messengerUserId;
    args.cache = rt->cacheStore();
    // Without an outbox the argument keeps its default, and boundOutbox() is not called.
    if (rt->outbox() != nullptr) args.outbox = MessagesOutbox::over(rt->boundOutbox());
    return std::make_unique<MessagesController>(std::move(args));
  };
  s.myMessengerUserId = [rt] { return rt->session().messengerUserId; };
  s.events = [rt](std::function<void(const proto::MessengerEvent&)> fn) {
    return rt->eventBus().events().listen(std::move(fn));
  };
  s.connectionState = [rt] { return rt->connectionState(); };
  s.connectionChanges = [rt](std::function<void(const MessengerConnectionState&)> fn) {
    return rt->connectionStateStream().listen(std::move(fn));
  };
  s.lifecycleChanges = [](std::function<void(const AppLifecycleState&)> fn) -> async::Subscription {
    auto* lifecycle = pageLifecycle();
    // With no application there is nothing to observe: the caller gets an empty subscription and
    // fn is dropped.
    if (!lifecycle) return {};
    return lifecycle->observe(std::move(fn));
  };
  s.lifecycleState = [] { return AppVisibility::instance().lifecycleState(); };
  s.roomDetails = [rt](std::int64_t roomId) { return rt->rooms().get(roomId); };
  s.subscribePresence = [rt](std::vector<std::int64_t> ids) {
    auto c = rt->sharedClient();
    // The inner lambda owns copies of the client and the ids, because the task can outlive this
    // call and its locals.
    return withAuthRetry([c, ids] { return c->messenger.subscribePresence(ids); }, rt->sessionManager());
  };
  s.botCommands = [rt](std::int64_t roomId) {
    auto c = rt->sharedClient();
    return withAuthRetry([c, roomId] { return c->messenger.listRoomBotCommands(roomId); }, rt->sessionManager());
  };
  s.taskStats = [rt](std::int64_t roomId) {
    auto c = rt->sharedClient();
    return withAuthRetry([c, roomId] { return c->messenger.roomTaskStats(roomId); }, rt->sessionManager());
  };
  s.contactCard = [rt](std::int64_t userId) { return rt->contactCards().get(userId); };
  s.setPresence = [rt](std::optional<std::int64_t> roomId) { return sendPresence(rt, roomId); };
  s.calls = [rt] { return rt->callsFeature(); };
  s.reportError = [rt](std::exception_ptr e, const ErrorTags& tags) { rt->reportError(std::move(e), tags); };
  s.activeRoom = &ActiveRoom::instance();
  s.routeObservers = [] { return kivAllRouteObservers(); };
  return s;
}

}  // namespace kiv::messenger
