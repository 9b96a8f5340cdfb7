/*
 * Starts the requests behind the support pages' lists and turns each outcome into a state the
 * views can show. The ticket and task controllers only bind their request into a loader that the
 * shared template runs. The object room catalogue has its own static coroutines, which take the
 * controller as a QPointer and keep their own share of the RPC object across each wait. A join or
 * leave first marks its room busy, then calls the server, and ends in a reload or in removing the
 * mark.
 */
#include "support/support_lists.h"

#include <utility>

namespace kiv::messenger {

void SupportListBase::dispose() {
  disposed_ = true;
  disconnect(this, &SupportListBase::changed, nullptr, nullptr);
}

// The flag is set before any request goes out, so a second init() during the first load is turned
// away too. refresh() does not pass through here.
bool SupportListBase::start() {
  if (started_ || disposed_) return false;
  started_ = true;
  return true;
}

MyTicketsController::MyTicketsController(std::shared_ptr<MyTicketsRpc> rpc, QObject* parent)
    : ListController([rpc] { return rpc->listMyTickets(); }, parent) {}

// The base is built before filter_, so the lambda has copied the filter by the time it is moved
// into the member.
MyTasksController::MyTasksController(QString filter, std::shared_ptr<MyTasksRpc> rpc, QObject* parent)
    : ListController([rpc, filter] { return rpc->listMyTasks(filter); }, parent), filter_(std::move(filter)) {}

RoomTasksController::RoomTasksController(std::int64_t roomId, std::shared_ptr<MyTasksRpc> rpc, QObject* parent)
    : ListController([rpc, roomId] { return rpc->listRoomTasks(roomId); }, parent), roomId_(roomId) {}

// ---- object rooms

ObjectRoomsCatalogController::ObjectRoomsCatalogController(QString productKey,
                                                           std::shared_ptr<ObjectRoomsCatalogRpc> rpc,
                                                           QObject* parent)
    : QObject(parent), rpc_(std::move(rpc)), productKey_(std::move(productKey)) {}

// The state is replaced before the signal, so a slot that reads state() sees the new one.
void ObjectRoomsCatalogController::publish(ObjectRoomsCatalogState state) {
  if (disposed_) return;
  state_ = std::move(state);
  Q_EMIT changed();
}

void ObjectRoomsCatalogController::dispose() {
  disposed_ = true;
  disconnect(this, &ObjectRoomsCatalogController::changed, nullptr, nullptr);
}

void ObjectRoomsCatalogController::clearBusy(std::int64_t roomId) {
  // The list may be newer than the one the action started on, or name another room by now:
  // only this room's own mark goes.
  const auto* current = ready();
  // With room 5 joining and the mark since moved to room 7, a failure for 5 finds 7 here and
  // leaves it alone.
  if (current && current->busyRoomId == roomId) publish(current->copyWith(std::nullopt, true));
}

QCoro::Task<> ObjectRoomsCatalogController::init() {
  if (started_ || disposed_) co_return;
  started_ = true;
  auto loading = runLoad(this, rpc_, productKey_);
  co_await loading;
}

QCoro::Task<> ObjectRoomsCatalogController::refresh() { return runLoad(this, rpc_, productKey_); }

QCoro::Task<> ObjectRoomsCatalogController::runLoad(QPointer<ObjectRoomsCatalogController> self,
                                                     std::shared_ptr<ObjectRoomsCatalogRpc> rpc, QString key) {
  if (!self) co_return;
  // The turn is taken before the request. If load A starts, then load B, and B answers first, A's
  // late answer is no longer current and is dropped.
  const auto turn = self->listReads_.take();
  ObjectRoomsCatalogState next = ObjectRoomsCatalogLoading{};
  try {
    auto listing = rpc->listProductObjectRooms(key);
    std::vector<proto::ProductObjectRoom> rooms = co_await listing;
    // A fresh list carries no busy mark, which is how a successful join or leave loses its own.
    next = ObjectRoomsCatalogReady{std::move(rooms), std::nullopt};
  } catch (...) {
    next = ObjectRoomsCatalogUnavailable{};
  }
  if (turn.current()) self->publish(std::move(next));
}

QCoro::Task<std::optional<proto::RoomDetails>> ObjectRoomsCatalogController::join(std::int64_t roomId) {
  return runJoin(this, roomId);
}

QCoro::Task<bool> ObjectRoomsCatalogController::leave(std::int64_t roomId) { return runLeave(this, roomId); }

QCoro::Task<std::optional<proto::RoomDetails>> ObjectRoomsCatalogController::runJoin(
    QPointer<ObjectRoomsCatalogController> self, std::int64_t roomId) {
  if (!self || !self->ready()) co_return std::nullopt;
  self->publish(self->ready()->copyWith(roomId));
  std::shared_ptr<ObjectRoomsCatalogRpc> rpc = self->rpc_;
  const QString key = self->productKey_;
  std::optional<proto::RoomDetails> details;
  try {
    auto joining = rpc->joinProductRoom(roomId);
    proto::RoomDetails room = co_await joining;
    details = std::move(room);
  } catch (...) {
  }
  // An empty value means the call threw. A failing reload further down does not change the result,
  // because runLoad turns its errors into the unavailable state.
  if (!details) {
    if (self) self->clearBusy(roomId);
    co_return std::nullopt;
  }
  auto reloading = runLoad(self, rpc, key);
  co_await reloading;
  co_return details;
}

QCoro::Task<bool> ObjectRoomsCatalogController::runLeave(QPointer<ObjectRoomsCatalogController> self,
                                                         std::int64_t roomId) {
  // False covers both a list that is not ready, where nothing is sent, and a failed call.
  if (!self || !self->ready()) co_return false;
  self->publish(self->ready()->copyWith(roomId));
  std::shared_ptr<ObjectRoomsCatalogRpc> rpc = self->rpc_;
  const QString key = self->productKey_;
  bool left = false;
  try {
    auto leaving = rpc->leaveProductRoom(roomId);
    co_await leaving;
    left = true;
  } catch (...) {
  }
  if (!left) {
    if (self) self->clearBusy(roomId);
    co_return false;
  }
  auto reloading = runLoad(self, rpc, key);
  co_await reloading;
  co_return true;
}

}  // namespace kiv::messenger
