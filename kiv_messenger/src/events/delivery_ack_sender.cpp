#include "events/delivery_ack_sender.h"

#include <utility>

#include "runtime/app_visibility.h"

namespace kiv::messenger {

DeliveryAckSender::DeliveryAckSender(DeliveryConfirmer confirmer, ReportCallback report,
                                     async::Scheduler& scheduler, std::function<bool()> isAppActive)
    : confirmer_(std::move(confirmer)),
      report_(std::move(report)),
      isAppActive_(std::move(isAppActive)),
      flushTimer_(scheduler, [this] { flush(); }) {
  if (!isAppActive_) isAppActive_ = [] { return AppVisibility::instance().isActive(); };
}

DeliveryAckSender::~DeliveryAckSender() {
  dispose();
}

void DeliveryAckSender::noteDelivered(const std::string& matrixEventId) {
  if (disposed_ || matrixEventId.empty()) return;
  if (!isAppActive_()) return;
  if (!pendingSet_.insert(matrixEventId).second) return;
  pending_.push_back(matrixEventId);
  if (pending_.size() >= kBatchLimit) {
    flush();
  } else if (!flushTimer_.isActive()) {
    // Later ids do not push the timer back: a batch leaves at most 150 ms after its first id.
    flushTimer_.start(kFlushDelay);
  }
}

void DeliveryAckSender::dispose() {
  if (disposed_) return;
  disposed_ = true;
  // An acknowledgement still in flight fails quietly once its sender is gone.
  lifetime_.end();
  flushTimer_.stop();
  pending_.clear();
  pendingSet_.clear();
}

void DeliveryAckSender::flush() {
  flushTimer_.stop();
  if (pending_.empty()) return;
  std::vector<std::string> batch = std::exchange(pending_, {});
  pendingSet_.clear();
  // Not awaited; a failed batch is reported and not sent again.
  send(confirmer_, std::move(batch), report_, lifetime_.watch());
}

QCoro::Task<> DeliveryAckSender::send(DeliveryConfirmer confirmer, std::vector<std::string> ids,
                                      ReportCallback report, async::Alive alive) {
  std::exception_ptr failure;
  try {
    auto call = confirmer(std::move(ids));
    co_await call;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && alive && report) {
    try {
      report(failure);
    } catch (...) {
    }
  }
}

}  // namespace kiv::messenger
