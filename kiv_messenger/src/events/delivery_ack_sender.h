#pragma once
// Tells the server in batches which new messages reached this device while the user could see
// the application. One per event bus, which hands it the id of every new message.
#include <cstddef>
#include <exception>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include <qcoro/qcorotask.h>

#include "async/lifetime.h"
#include "async/scheduler.h"

namespace kiv::messenger {

// The messenger endpoint's confirmDelivery (named list matrixEventIds).
using DeliveryConfirmer = std::function<QCoro::Task<void>(std::vector<std::string> matrixEventIds)>;
// Receives failures that nobody awaits.
using ReportCallback = std::function<void(std::exception_ptr error)>;

class DeliveryAckSender {
 public:
  static constexpr async::Duration kFlushDelay{150};
  static constexpr std::size_t kBatchLimit = 200;

  // `isAppActive` says whether the user can see the application now (AppVisibility's
  // isActive when empty).
  DeliveryAckSender(DeliveryConfirmer confirmer, ReportCallback report, async::Scheduler& scheduler,
                    std::function<bool()> isAppActive = {});
  DeliveryAckSender(const DeliveryAckSender&) = delete;
  DeliveryAckSender& operator=(const DeliveryAckSender&) = delete;
  ~DeliveryAckSender();

  // Queues one message id. Ignored after dispose, for an empty id, and while the application
  // is not active (such a message is never acknowledged, also not later).
  void noteDelivered(const std::string& matrixEventId);
  // Stops for good; pending ids are dropped unsent.
  void dispose();

  bool isDisposed() const { return disposed_; }
  std::size_t pendingCount() const { return pending_.size(); }

 private:
  void flush();
  static QCoro::Task<> send(DeliveryConfirmer confirmer, std::vector<std::string> ids,
                            ReportCallback report, async::Alive alive);

  DeliveryConfirmer confirmer_;
  ReportCallback report_;
  std::function<bool()> isAppActive_;
  async::Timer flushTimer_;
  std::vector<std::string> pending_;  // in arrival order
  std::unordered_set<std::string> pendingSet_;
  bool disposed_ = false;
  async::Lifetime lifetime_;
};

}  // namespace kiv::messenger
