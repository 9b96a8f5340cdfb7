/*
 * Loads a space's CRM deals and pipelines, publishes them as one shared constant state, and keeps
 * an offline copy of the plain steps view for when the server can't be reached. Every load takes a
 * new generation number and publishes only while that number is current, so a later load or
 * dispose() silences the earlier ones. Beside this, the outbox is read again on changes to room 0,
 * and a load follows when this space's queued activities shrink or report a version conflict. The
 * long-running coroutines hold the controller through a QPointer and look at it again after
 * waiting, since it may be destroyed meanwhile.
 */
#include "crm/crm_controller.h"

#include <set>
#include <utility>

#include <QLoggingCategory>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include "async/detach.h"
#include "async/errors.h"
#include "async/worker_pool.h"
#include "cache/messenger_cache_store.h"
#include "outbox/outbox_sender.h"
#include "protocol/wire/errors.h"
#include "protocol/wire/json.h"
#include "util/redact.h"

namespace kiv::messenger {

Q_LOGGING_CATEGORY(lcCrm, "kiv.messenger.crm", QtInfoMsg)

namespace {

// The exception's text is redacted before it can reach the log. `error` must hold an exception,
// because rethrowing a null pointer is undefined.
QString logText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return QString::fromStdString(redactSecrets(e.what()));
  } catch (...) {
  }
  return QStringLiteral("unknown failure");
}

// The row's space, when its body is a JSON object with an integer "spaceId".
std::optional<std::int64_t> queuedSpace(const OutboxItem& row) {
  // A body that does not parse counts as having no space, so one bad row is merely left out of the
  // queue. refreshQueue calls this outside its own try block, where a throw would end the whole
  // refresh. For example, {"spaceId": 7} gives 7, while {"spaceId": "7"} gives none.
  try {
    const proto::Json body = proto::parseJson(row.body.toStdString());
    if (!body.is_object()) return std::nullopt;
    const auto it = body.find("spaceId");
    if (it == body.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<std::int64_t>();
  } catch (const proto::DecodeFailure&) {
    return std::nullopt;
  }
}

}  // namespace

// --- the offline copy ---

proto::Json crmCacheDeal(const proto::CrmDealView& deal) {
  // The bulky or personal parts are emptied, not removed: the three lists stay as [] and the
  // company's notes as null, so the copy keeps the keys of a full deal.
  proto::Json json = deal.toJson();
  json["contacts"] = proto::Json::array();
  json["activities"] = proto::Json::array();
  json["documents"] = proto::Json::array();
  if (deal.company) {
    proto::Json company = deal.company->toJson();
    company["notes"] = nullptr;
    json["company"] = std::move(company);
  }
  return json;
}

// Runs on a worker thread during a load, so it may touch nothing but its arguments. The two keys
// written here are the ones crmReadStepsCopy insists on; change both together.
QString crmStepsCopyText(const std::vector<proto::CrmDealView>& deals,
                         const std::vector<CrmPipelineInfo>& pipelines) {
  proto::Json dealList = proto::Json::array();
  for (const auto& d : deals) dealList.push_back(crmCacheDeal(d));
  proto::Json pipelineList = proto::Json::array();
  for (const auto& p : pipelines) pipelineList.push_back(p.toJson());
  proto::Json copy = proto::Json::object();
  copy["deals"] = std::move(dealList);
  copy["pipelines"] = std::move(pipelineList);
  return QString::fromStdString(proto::dumpJson(copy));
}

// Throws on anything but an object holding both lists, and lets the decoders' own exceptions
// through; runLoad takes any throw as a damaged copy. The tally is left unset for the caller to
// fill.
CrmReady crmReadStepsCopy(const QString& text) {
  const proto::Json json = proto::parseJson(text.toStdString());
  if (!json.is_object()) throw proto::TypeError("CRM steps copy: no JSON object");
  const auto deals = json.find("deals");
  const auto pipelines = json.find("pipelines");
  if (deals == json.end() || !deals->is_array() || pipelines == json.end() || !pipelines->is_array())
    throw proto::TypeError("CRM steps copy: \"deals\" and \"pipelines\" must be lists");
  CrmReady ready;
  ready.fromCache = true;
  ready.deals.reserve(deals->size());
  for (const auto& d : *deals) ready.deals.push_back(proto::CrmDealView::fromJson(d));
  for (const auto& p : *pipelines) ready.pipelines.push_back(CrmPipelineInfo::fromJson(p));
  return ready;
}

// --- the controller ---

CrmController::CrmController(CrmRpc rpc, MessengerCacheStore* cacheStore, SessionBound<OutboxSender> outbox,
                             std::int64_t spaceId, std::int64_t userId, QObject* parent)
    : QObject(parent),
      rpc_(std::move(rpc)),
      spaceId_(spaceId),
      userId_(userId),
      cacheStore_(cacheStore),
      outbox_(std::move(outbox)) {
  if (cacheStore_) {
    QPointer<CrmController> self = this;
    // Room id 0 marks the rows that are no chat messages: the CRM activities.
    outboxSubscription_ = connect(cacheStore_.data(), &MessengerCacheStore::outboxRoomChanges, this,
                                  [self](qint64 roomId) {
                                    if (self && roomId == 0) async::detach(refreshQueue(self));
                                  });
  }
  async::detach(refreshQueue(this));
}

CrmController::~CrmController() {
  dispose();
}

// The steps list is filtered by assignee, so its copy belongs to one user in one space: space 3
// and user 8 give "steps:3:8".
QString CrmController::stepsKey() const {
  return QStringLiteral("steps:%1:%2").arg(spaceId_).arg(userId_);
}

QString CrmController::expiredKey() const {
  return QStringLiteral("expiredActivities:%1").arg(spaceId_);
}

// Views and the encoding worker may hold the old state while a new one is set, so a state is
// replaced as a whole and not edited in place.
void CrmController::publish(std::shared_ptr<const CrmState> state) {
  if (disposed_) return;
  state_ = std::move(state);
  Q_EMIT changed();
}

// May be called early and again by the destructor. Raising the generation makes loads still
// waiting stale, so they end without publishing.
void CrmController::dispose() {
  if (disposed_) return;
  disposed_ = true;
  disconnect(outboxSubscription_);
  ++generation_;
}

QCoro::Task<> CrmController::load() {
  return runLoad(this);
}

QCoro::Task<> CrmController::runLoad(QPointer<CrmController> self) {
  if (!self || self->disposed_) co_return;
  // From here on the filters are locals: every page is asked for with the same ones, even if the
  // fields change while a page is on its way.
  const std::uint64_t g = ++self->generation_;
  const CrmRpc rpc = self->rpc_;
  const std::int64_t space = self->spaceId_;
  const std::int64_t user = self->userId_;
  const bool steps = self->stepsMode;
  const bool defaultView = steps && !self->segmentId && !self->query;
  // Steps mode filters by assignee and ignores `mine`; otherwise `mine` filters by owner. At most
  // one of the two is set.
  const std::optional<std::int64_t> assignee = steps ? std::optional(user) : std::nullopt;
  const std::optional<std::int64_t> owner =
      !steps && self->mine ? std::optional(user) : std::nullopt;
  const bool overdue = self->overdue;
  const std::optional<std::int64_t> segment = self->segmentId;
  const std::optional<std::string> text =
      self->query ? std::optional(self->query->toStdString()) : std::nullopt;
  const QString key = self->stepsKey();
  QPointer<MessengerCacheStore> store = self->cacheStore_;

  std::exception_ptr failure;
  bool published = false;
  try {
    std::vector<proto::CrmDealView> deals;
    std::set<std::string> seen;
    std::optional<std::string> cursor;
    do {
      auto paging = rpc.deals(space, cursor, assignee, overdue, owner, segment, text);
      proto::CrmDealPage page = co_await paging;
      if (!self || !self->isCurrent(g)) co_return;
      for (auto& d : page.items) deals.push_back(std::move(d));
      cursor = std::move(page.nextCursor);
      if (deals.size() > kDealLimit) throw async::StateError("CRM result limit exceeded");
      // A cursor seen before would page in a circle. With cursors A, B, A the third insert fails
      // and the load ends in the catch below, with nothing published.
      if (cursor && !seen.insert(*cursor).second) throw async::StateError("Invalid cursor");
    } while (cursor);
    auto listing = rpc.pipelines(space);
    std::vector<CrmPipelineInfo> pipelines = co_await listing;
    if (!self || !self->isCurrent(g)) co_return;
    CrmReady loaded{std::move(deals), std::move(pipelines), false, nullptr};
    // Counted and summed once per load; the views only read it.
    loaded.tally = std::make_shared<const CrmDealTally>(loaded.deals);
    auto ready = std::make_shared<const CrmState>(std::move(loaded));
    self->publish(ready);
    // Tells the handling below that a later failure concerns only the offline copy, not the list
    // already on screen.
    published = true;
    if (defaultView && store) {
      // Ten thousand deals take longer than a frame to encode: a worker does it.
      QFuture<QString> encoding = QtConcurrent::run(async::workerPool(), [ready] {
        // The captured shared pointer keeps this state alive for the worker even if a newer load
        // replaces it meanwhile.
        const auto& r = std::get<CrmReady>(*ready);
        return crmStepsCopyText(r.deals, r.pipelines);
      });
      const QString copy = co_await encoding;
      if (store) {
        auto writing = store->putCrm(key, copy);
        co_await writing;
      }
    }
  } catch (...) {
    // The exception is only kept here because a catch block cannot co_await, and the recovery
    // below has to wait for the store.
    failure = std::current_exception();
  }
  if (!failure || !self || !self->isCurrent(g)) co_return;
  if (published) {
    // The server's list stays: a copy that could not be written is no reason to hide it.
    qCWarning(lcCrm).noquote() << "CRM steps copy not written:" << logText(failure);
    co_return;
  }
  // The copy goes before the denial is published, whichever view was loading, so a later offline
  // load cannot show deals the user may no longer see. If removal fails, the denial is still
  // published.
  if (isCrmAccessDenied(failure)) {
    if (store) {
      std::exception_ptr removeFailure;
      try {
        auto removing = store->removeCrm(key);
        co_await removing;
      } catch (...) {
        removeFailure = std::current_exception();
      }
      if (removeFailure) qCWarning(lcCrm).noquote() << "CRM steps copy not removed:" << logText(removeFailure);
      if (!self || !self->isCurrent(g)) co_return;
    }
    self->publish(std::make_shared<const CrmState>(CrmUnavailable::kDenied));
    co_return;
  }
  // Other views have no copy of their own, and the steps list would be a wrong answer to their
  // filters, so they go straight to kFailed.
  if (isCrmTransportFailure(failure) && defaultView && store) {
    std::optional<QString> cached;
    try {
      auto reading = store->getCrm(key);
      auto awaited = co_await reading;
      cached = std::move(awaited);
    } catch (...) {
      // A copy that cannot be read counts as no copy, and the load ends as failed.
      cached.reset();
    }
    if (!self || !self->isCurrent(g)) co_return;
    if (cached) {
      std::optional<CrmReady> copy;
      try {
        copy = crmReadStepsCopy(*cached);
      } catch (...) {
        copy.reset();
      }
      if (copy) {
        copy->tally = std::make_shared<const CrmDealTally>(copy->deals);
        self->publish(std::make_shared<const CrmState>(std::move(*copy)));
        co_return;
      }
      // A damaged copy is dropped.
      if (store) {
        try {
          auto removing = store->removeCrm(key);
          co_await removing;
        } catch (...) {
        }
      }
      if (!self || !self->isCurrent(g)) co_return;
    }
  }
  self->publish(std::make_shared<const CrmState>(CrmUnavailable::kFailed));
}

QCoro::Task<CrmController::QueueRead> CrmController::readQueue() {
  QueueRead read;
  // Only locals after the first wait: the controller may be gone when the reads end.
  QPointer<MessengerCacheStore> store = cacheStore_;
  // Without a store the queue is simply empty and the expired count 0.
  if (!store) co_return read;
  const QString expiredKey = this->expiredKey();
  auto reading = store->allOutbox();
  read.rows = co_await reading;
  // Throwing instead of returning half a reading lets refreshQueue keep what it showed before.
  if (!store) throw async::StateError("CRM queue: the cache store closed");
  auto counting = store->getCrm(expiredKey);
  const std::optional<QString> count = co_await counting;
  bool ok = false;
  // A missing or non-numeric count becomes 0: "12" gives 12, "abc" gives 0.
  const qint64 n = count ? count->toLongLong(&ok) : 0;
  read.expired = ok ? n : 0;
  co_return read;
}

QCoro::Task<> CrmController::refreshQueue(QPointer<CrmController> self) {
  if (!self || self->disposed_) co_return;
  // Reads may end out of order: a read whose data is ready when it is awaited goes on at once,
  // while an earlier one still waits for its turn on the loop. Only the latest read shows, or
  // a row already discarded would come back and stay.
  const auto turn = self->queueReads_.take();
  const std::int64_t space = self->spaceId_;
  QueueRead read;
  try {
    auto reading = self->readQueue();
    read = co_await reading;
  } catch (...) {
    co_return;  // the queue shows what it showed
  }
  if (!turn.current() || self->disposed_) co_return;
  self->expiredActivities_ = read.expired;
  QList<OutboxItem> fresh;
  for (const auto& row : read.rows) {
    // The outbox also holds chat messages and other spaces' activities; only this space's
    // activities belong in the queue.
    if (row.kind == outbox::kKindCrmActivity && queuedSpace(row) == space) fresh.push_back(row);
  }
  const QList<OutboxItem> old = std::exchange(self->queue_, fresh);
  Q_EMIT self->changed();
  // The first filling has nothing to compare with, so it starts no load.
  if (old.isEmpty()) co_return;
  const bool conflict = std::any_of(fresh.begin(), fresh.end(), [](const OutboxItem& row) {
    return row.lastError == QStringLiteral("crm_version_conflict");
  });
  // Going from two rows to one means an activity left the queue, and the deals may have changed
  // with it. A conflicting row stays queued, so the count alone would miss it.
  if (fresh.size() < old.size() || conflict) async::detach(runLoad(self));
}

QCoro::Task<bool> CrmController::addActivity(const proto::CrmDealView& deal, proto::Json fields,
                                             std::optional<proto::Json> nextStep) {
  // The deal's version goes along as the user saw it. queuedSpace later reads "spaceId" from the
  // top level of this same object, so it must stay there. A missing next step is sent as null.
  proto::Json activity = proto::Json::object();
  activity["spaceId"] = deal.spaceId;
  activity["dealVersion"] = deal.version;
  activity["fields"] = std::move(fields);
  activity["nextStep"] = nextStep ? std::move(*nextStep) : proto::Json();
  return runAddActivity(this, rpc_, outbox_, std::move(activity));
}

QCoro::Task<bool> CrmController::runAddActivity(QPointer<CrmController> self, CrmRpc rpc,
                                                SessionBound<OutboxSender> outbox, proto::Json activity) {
  // One key per activity, made before the first attempt: every later attempt (the outbox's
  // too) carries it, so the server applies the activity once.
  const QString key = CrmRpc::newIdempotencyKey();
  std::exception_ptr failure;
  try {
    // Gives false when the server took the activity at once and true when it was queued.
    // `activity` is not moved into the call, because queueing needs it again.
    auto sending = rpc.activity(activity, key);
    co_await sending;
    co_return false;
  } catch (...) {
    failure = std::current_exception();
  }
  // An untyped 403 or 404 counts as a transport failure too, so such an activity is queued
  // rather than lost; the server's typed refusals reach the caller. The outbox may have ended
  // with its session while the call ran, and a disposed controller queues nothing: the failure
  // reaches the caller then.
  if (!isCrmTransportFailure(failure) || !outbox || !self || self->disposed_)
    std::rethrow_exception(failure);
  auto queueing = outbox->enqueueCrmActivity(key, QString::fromStdString(proto::dumpJson(activity)));
  co_await queueing;
  co_return true;
}

QCoro::Task<> CrmController::acknowledgeExpiredActivities() {
  return runAcknowledge(this);
}

QCoro::Task<> CrmController::runAcknowledge(QPointer<CrmController> self) {
  if (!self) co_return;
  QPointer<MessengerCacheStore> store = self->cacheStore_;
  const QString key = self->expiredKey();
  if (store) {
    // The stored count goes first: were only the member cleared, the next refreshQueue would read
    // the old number back. If the removal throws, the shown count stays.
    auto removing = store->removeCrm(key);
    co_await removing;
  }
  if (!self || self->disposed_) co_return;
  self->expiredActivities_ = 0;
  Q_EMIT self->changed();
}

}  // namespace kiv::messenger
