#pragma once
// The deal list of one CRM space for the signed-in user: every page of deals matching the
// filters, then the space's pipelines, published as a CrmState. The default view (my next
// steps: steps on, no segment, no query) keeps an offline copy "steps:<space>:<user>" and falls
// back to it when the server cannot be reached. The controller also mirrors the space's
// activities waiting in the outbox (reloading when one leaves or hits a version conflict) and
// records new activities, queueing them when the server is unreachable.
//
//   CrmController c(CrmRpc::over(runtime), runtime.cacheStore(), runtime.boundOutbox(), space, me);
//   QObject::connect(&c, &CrmController::changed, view, &View::rebuild);
//   c.stepsMode = false; c.mine = true;
//   co_await c.load();                                       // never fails; read c.state()
//   bool queued = co_await c.addActivity(deal, fields, std::nullopt);
//   c.dispose();
//
// Everything runs on the UI thread; only the latest load publishes, and nothing publishes after
// dispose. The outbox is held through its session's handle: a controller outliving the session
// queues nothing more.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include "async/latest.h"
#include "crm/crm_rpc.h"
#include "crm/crm_state.h"
#include "outbox/outbox_item.h"
#include "runtime/session_bound.h"

namespace kiv::messenger {

class MessengerCacheStore;
class OutboxSender;

// A deal as the offline copies keep it: no contacts, activities or documents, and the company
// (if any) without its notes.
proto::Json crmCacheDeal(const proto::CrmDealView& deal);
// The text of the steps copy: {"deals": [...crmCacheDeal], "pipelines": [...]}.
QString crmStepsCopyText(const std::vector<proto::CrmDealView>& deals,
                         const std::vector<CrmPipelineInfo>& pipelines);
// Reads a steps copy; a proto::DecodeFailure when it does not read.
CrmReady crmReadStepsCopy(const QString& text);

class CrmController : public QObject {
  Q_OBJECT
 public:
  // More deals end a load as unavailable.
  static constexpr std::size_t kDealLimit = 10'000;

  CrmController(CrmRpc rpc, MessengerCacheStore* cacheStore, SessionBound<OutboxSender> outbox,
                std::int64_t spaceId, std::int64_t userId, QObject* parent = nullptr);
  ~CrmController() override;

  // The filters; the screen sets them and then calls load().
  std::optional<std::int64_t> segmentId;
  bool mine = true;
  bool stepsMode = true;
  bool overdue = false;
  std::optional<QString> query;

  // Reloads with the current filters; the state shown stays until the new one is published.
  // Completes once the result is published or dropped; never fails.
  QCoro::Task<> load();
  // False when the server took the activity, true when it was queued in the outbox (the server
  // unreachable and an outbox present); the server's failure otherwise.
  QCoro::Task<bool> addActivity(const proto::CrmDealView& deal, proto::Json fields,
                                std::optional<proto::Json> nextStep);
  // Forgets the count of expired queued activities.
  QCoro::Task<> acknowledgeExpiredActivities();
  // Stops for good: no state is published afterwards.
  void dispose();

  const CrmState& state() const { return *state_; }
  // The space's queued activities, oldest first.
  const QList<OutboxItem>& queue() const { return queue_; }
  qint64 expiredActivities() const { return expiredActivities_; }
  // The outbox the queued activities wait in; null without one or once its session has ended.
  OutboxSender* outbox() const { return outbox_.getOrNull(); }
  bool isDisposed() const { return disposed_; }
  std::int64_t spaceId() const { return spaceId_; }
  // "steps:<space>:<user>"
  QString stepsKey() const;
  // "expiredActivities:<space>"
  QString expiredKey() const;

 Q_SIGNALS:
  // The state, the queue or the expired count changed.
  void changed();

 protected:
  // One look at the cache store: every outbox row, and the expired count of the space.
  struct QueueRead {
    QList<OutboxItem> rows;
    qint64 expired = 0;
  };
  // Nothing without a store; fails when the store fails or closes meanwhile. Virtual so a test
  // can hold reads back and end them in any order.
  virtual QCoro::Task<QueueRead> readQueue();

 private:
  static QCoro::Task<> runLoad(QPointer<CrmController> self);
  static QCoro::Task<> refreshQueue(QPointer<CrmController> self);
  static QCoro::Task<bool> runAddActivity(QPointer<CrmController> self, CrmRpc rpc,
                                          SessionBound<OutboxSender> outbox, proto::Json activity);
  static QCoro::Task<> runAcknowledge(QPointer<CrmController> self);
  // States are shared and immutable, so a worker may encode one while a newer one shows.
  void publish(std::shared_ptr<const CrmState> state);
  bool isCurrent(std::uint64_t generation) const { return !disposed_ && generation == generation_; }

  CrmRpc rpc_;
  std::int64_t spaceId_;
  std::int64_t userId_;
  QPointer<MessengerCacheStore> cacheStore_;
  SessionBound<OutboxSender> outbox_;
  QMetaObject::Connection outboxSubscription_;
  QList<OutboxItem> queue_;
  qint64 expiredActivities_ = 0;
  kiv::async::LatestRead queueReads_;  // only the latest queue read shows
  std::shared_ptr<const CrmState> state_ = std::make_shared<const CrmState>(CrmLoading{});
  bool disposed_ = false;
  std::uint64_t generation_ = 0;
};

}  // namespace kiv::messenger
