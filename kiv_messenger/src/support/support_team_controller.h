#pragma once
// The state of one product's support team for one open screen, and every change to it.
//
//   SupportTeamController controller("acme", std::make_shared<ClientSupportTeamRpc>(client));
//   controller.init();                         // one load; later calls do nothing
//   bool ok = co_await controller.addMember(" bob@example.test ");
//
// Nothing here throws: a failed load ends in SupportTeamUnavailable, a failed change gives
// false (or failed / lastOwner for leave) with the failure kept in lastError() for the screen's
// text. Changes are neither queued nor refused while another runs; the screen disables its
// controls while the state is busy. After dispose() calls still complete, nothing is published.
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <variant>

#include <QObject>
#include <QPointer>
#include <QString>
#include <qcoro/qcorotask.h>

#include "async/latest.h"
#include "protocol/all.h"
#include "support/support_rpc.h"

namespace kiv::messenger {

struct SupportTeamLoading {
  bool operator==(const SupportTeamLoading&) const = default;
};
struct SupportTeamReady {
  proto::SupportTeamView team;
  bool busy = false;
  SupportTeamReady withBusy(bool b) const { return {team, b}; }
};
struct SupportTeamUnavailable {
  bool notMember = false;
};
using SupportTeamState = std::variant<SupportTeamLoading, SupportTeamReady, SupportTeamUnavailable>;

enum class SupportTeamLeaveResult { ok, lastOwner, failed };

class SupportTeamController : public QObject {
  Q_OBJECT
 public:
  SupportTeamController(QString productKey, std::shared_ptr<SupportTeamRpc> rpc, QObject* parent = nullptr);

  const QString& productKey() const { return productKey_; }
  const SupportTeamState& state() const { return state_; }
  const SupportTeamReady* ready() const { return std::get_if<SupportTeamReady>(&state_); }
  // The failure of the last change; none after a success or before any change.
  const std::exception_ptr& lastError() const { return lastError_; }
  bool disposed() const { return disposed_; }

  QCoro::Task<> init();
  // One load without the started guard, keeping the current view until the answer (Retry).
  QCoro::Task<> load();

  QCoro::Task<bool> setTimeout(std::int64_t minutes);
  QCoro::Task<bool> addMember(QString email);
  QCoro::Task<bool> addMemberById(std::int64_t messengerUserId);
  QCoro::Task<bool> removeMember(std::int64_t messengerUserId);
  QCoro::Task<bool> setMemberRole(std::int64_t messengerUserId, proto::SupportTeamRole role);
  QCoro::Task<bool> setMemberTier(std::int64_t messengerUserId, std::int64_t tier);
  QCoro::Task<SupportTeamLeaveResult> leave();

  void dispose();

 Q_SIGNALS:
  void changed();

 private:
  enum class Change { timeout, addEmail, addId, remove, role, tier };
  struct ChangeArgs {
    Change kind;
    std::int64_t number = 0;
    QString text;
    proto::SupportTeamRole role = proto::SupportTeamRole::member;
    std::int64_t tier = 1;
  };
  static QCoro::Task<proto::SupportTeamView> changeCall(SupportTeamRpc& rpc, const QString& key,
                                                        const ChangeArgs& args);
  void publish(SupportTeamState state);
  static QCoro::Task<> runLoad(QPointer<SupportTeamController> self, std::shared_ptr<SupportTeamRpc> rpc,
                               QString key);
  static QCoro::Task<bool> runChange(QPointer<SupportTeamController> self, ChangeArgs args);
  static QCoro::Task<SupportTeamLeaveResult> runLeave(QPointer<SupportTeamController> self);

  std::shared_ptr<SupportTeamRpc> rpc_;
  QString productKey_;
  SupportTeamState state_ = SupportTeamLoading{};
  bool disposed_ = false;
  bool started_ = false;
  std::exception_ptr lastError_;
  kiv::async::LatestRead teamReads_;  // loads and changes answered out of order: only the latest shows
};

}  // namespace kiv::messenger
