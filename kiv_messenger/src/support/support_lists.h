#pragma once
// The list controllers of the support pages: the user's tickets, tasks across rooms (one per
// filter), one room's tasks, and a product's object rooms with joining and leaving.
//
//   MyTicketsController tickets(std::make_shared<ClientMyTicketsRpc>(client));
//   tickets.init();                 // one load; later calls do nothing
//   tickets.refresh();              // Retry and F5: one more load, no loading phase
//
// Each publishes a closed family of states (loading, ready, unavailable) and tells its
// listeners of every change. A load never throws: any failure publishes the unavailable
// state. After dispose() running loads complete and publish nothing.
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QString>
#include <qcoro/qcorotask.h>

#include "async/latest.h"
#include "protocol/all.h"
#include "support/support_rpc.h"

namespace kiv::messenger {

struct ListLoading {
  bool operator==(const ListLoading&) const = default;
};
template <class T>
struct ListReady {
  std::vector<T> items;
};
struct ListUnavailable {
  bool operator==(const ListUnavailable&) const = default;
};
template <class T>
using ListState = std::variant<ListLoading, ListReady<T>, ListUnavailable>;

using MyTicketsState = ListState<proto::TicketView>;
using MyTasksState = ListState<proto::TicketView>;
using RoomTasksState = ListState<proto::RoomTaskView>;

// The signal and the guards every list controller shares.
class SupportListBase : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  bool disposed() const { return disposed_; }
  bool started() const { return started_; }
  void dispose();

 Q_SIGNALS:
  void changed();

 protected:
  // True once: the first call on a controller neither started nor disposed.
  bool start();

 private:
  bool disposed_ = false;
  bool started_ = false;
};

template <class T>
class ListController : public SupportListBase {
 public:
  using Loader = std::function<QCoro::Task<std::vector<T>>()>;
  explicit ListController(Loader loader, QObject* parent = nullptr)
      : SupportListBase(parent), loader_(std::move(loader)) {}

  const ListState<T>& state() const { return state_; }
  const std::vector<T>* items() const {
    const auto* ready = std::get_if<ListReady<T>>(&state_);
    return ready ? &ready->items : nullptr;
  }

  QCoro::Task<> init() {
    if (!start()) return noop();
    return run(this, loader_);
  }
  QCoro::Task<> refresh() { return run(this, loader_); }

 private:
  static QCoro::Task<> noop() { co_return; }
  static QCoro::Task<> run(QPointer<SupportListBase> self, Loader loader) {
    ListState<T> next = ListLoading{};
    try {
      auto loading = loader();
      std::vector<T> items = co_await loading;
      next = ListReady<T>{std::move(items)};
    } catch (...) {
      next = ListUnavailable{};
    }
    if (auto* me = static_cast<ListController*>(self.data()); me && !me->disposed()) {
      me->state_ = std::move(next);
      Q_EMIT me->changed();
    }
  }

  Loader loader_;
  ListState<T> state_ = ListLoading{};
};

class MyTicketsController : public ListController<proto::TicketView> {
 public:
  explicit MyTicketsController(std::shared_ptr<MyTicketsRpc> rpc, QObject* parent = nullptr);
};

class MyTasksController : public ListController<proto::TicketView> {
 public:
  MyTasksController(QString filter, std::shared_ptr<MyTasksRpc> rpc, QObject* parent = nullptr);
  const QString& filter() const { return filter_; }

 private:
  QString filter_;
};

class RoomTasksController : public ListController<proto::RoomTaskView> {
 public:
  RoomTasksController(std::int64_t roomId, std::shared_ptr<MyTasksRpc> rpc, QObject* parent = nullptr);
  std::int64_t roomId() const { return roomId_; }

 private:
  std::int64_t roomId_;
};

// ---- object rooms

struct ObjectRoomsCatalogLoading {};
struct ObjectRoomsCatalogReady {
  std::vector<proto::ProductObjectRoom> rooms;
  std::optional<std::int64_t> busyRoomId;
  // Keeps the rooms; the busy mark is the given one, none with clearBusy or without one.
  ObjectRoomsCatalogReady copyWith(std::optional<std::int64_t> busy = std::nullopt, bool clearBusy = false) const {
    return {rooms, clearBusy ? std::nullopt : busy};
  }
};
struct ObjectRoomsCatalogUnavailable {};
using ObjectRoomsCatalogState =
    std::variant<ObjectRoomsCatalogLoading, ObjectRoomsCatalogReady, ObjectRoomsCatalogUnavailable>;

// One room is marked busy at a time: a join or leave on another row moves the mark; the first
// call still runs to its end. A join or leave that succeeds reloads the list; one that fails
// clears the mark on the list as it is then, only while it still names that room.
class ObjectRoomsCatalogController : public QObject {
  Q_OBJECT
 public:
  ObjectRoomsCatalogController(QString productKey, std::shared_ptr<ObjectRoomsCatalogRpc> rpc,
                               QObject* parent = nullptr);

  const QString& productKey() const { return productKey_; }
  const ObjectRoomsCatalogState& state() const { return state_; }
  const ObjectRoomsCatalogReady* ready() const { return std::get_if<ObjectRoomsCatalogReady>(&state_); }
  bool disposed() const { return disposed_; }

  QCoro::Task<> init();
  QCoro::Task<> refresh();
  // The room's details after the join and the reload; none when the list was not shown or the
  // join failed.
  QCoro::Task<std::optional<proto::RoomDetails>> join(std::int64_t roomId);
  QCoro::Task<bool> leave(std::int64_t roomId);
  void dispose();

 Q_SIGNALS:
  void changed();

 private:
  void publish(ObjectRoomsCatalogState state);
  // After a failed join or leave.
  void clearBusy(std::int64_t roomId);
  static QCoro::Task<> runLoad(QPointer<ObjectRoomsCatalogController> self,
                               std::shared_ptr<ObjectRoomsCatalogRpc> rpc, QString key);
  static QCoro::Task<std::optional<proto::RoomDetails>> runJoin(QPointer<ObjectRoomsCatalogController> self,
                                                                std::int64_t roomId);
  static QCoro::Task<bool> runLeave(QPointer<ObjectRoomsCatalogController> self, std::int64_t roomId);

  std::shared_ptr<ObjectRoomsCatalogRpc> rpc_;
  QString productKey_;
  ObjectRoomsCatalogState state_ = ObjectRoomsCatalogLoading{};
  bool disposed_ = false;
  bool started_ = false;
  kiv::async::LatestRead listReads_;  // a join's and a leave's reloads may answer out of order
};

}  // namespace kiv::messenger
