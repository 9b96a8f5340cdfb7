/*
 * Loads one product's support team, sends changes to it, and keeps the outcome in a single state
 * that publish() swaps and announces through changed(). The public calls hand over to static
 * coroutines that hold a QPointer and their own copies of what the request needs, since the
 * controller can be destroyed while they wait. Loads and team changes draw turns from the same
 * teamReads_, and an answer is shown only while its turn is the latest; leaving takes no turn.
 * Exceptions from requests become a state, a false or a leave result.
 */
#include "support/support_team_controller.h"

#include <utility>

#include "chat_actions/exception_kind.h"

namespace kiv::messenger {


SupportTeamController::SupportTeamController(QString productKey, std::shared_ptr<SupportTeamRpc> rpc,
                                             QObject* parent)
    : QObject(parent), rpc_(std::move(rpc)), productKey_(std::move(productKey)) {}

// After dispose() the state stays as it was, so waiting coroutines can still call this and have no
// effect.
void SupportTeamController::publish(SupportTeamState state) {
  if (disposed_) return;
  state_ = std::move(state);
  Q_EMIT changed();
}

void SupportTeamController::dispose() {
  disposed_ = true;
  disconnect(this, &SupportTeamController::changed, nullptr, nullptr);
}

QCoro::Task<> SupportTeamController::init() {
  if (started_ || disposed_) co_return;
  // Set before the first wait, so a second init() during the load returns at once instead of
  // asking again.
  started_ = true;
  auto loading = runLoad(this, rpc_, productKey_);
  co_await loading;
}

QCoro::Task<> SupportTeamController::load() { return runLoad(this, rpc_, productKey_); }

QCoro::Task<> SupportTeamController::runLoad(QPointer<SupportTeamController> self,
                                              std::shared_ptr<SupportTeamRpc> rpc, QString key) {
  if (!self) co_return;
  const auto turn = self->teamReads_.take();
  SupportTeamState next = SupportTeamLoading{};
  try {
    auto asking = rpc->getSupportTeam(key);
    proto::SupportTeamView team = co_await asking;
    next = SupportTeamReady{std::move(team), false};
  } catch (...) {
    // Only the not-a-member failure sets the flag; the team screen then shows no Retry label,
    // while any other failure offers one.
    next = SupportTeamUnavailable{failedWith<proto::NotSupportTeamMemberException>(std::current_exception())};
  }
  if (turn.current()) self->publish(std::move(next));
}

// Takes references, so runChange keeps the rpc, key and args alive in its own frame until the
// answer. number is minutes for timeout and a user id elsewhere, except for addEmail, which reads
// text. tier leaves the switch so that each path returns.
QCoro::Task<proto::SupportTeamView> SupportTeamController::changeCall(SupportTeamRpc& rpc, const QString& key,
                                                                      const ChangeArgs& args) {
  switch (args.kind) {
    case Change::timeout:
      return rpc.setTimeout(args.number, key);
    case Change::addEmail:
      return rpc.addMember(args.text, key);
    case Change::addId:
      return rpc.addMemberById(args.number, key);
    case Change::remove:
      return rpc.removeMember(key, args.number);
    case Change::role:
      return rpc.setMemberRole(key, args.role, args.number);
    case Change::tier:
      break;
  }
  return rpc.setMemberTier(key, args.number, args.tier);
}

QCoro::Task<bool> SupportTeamController::runChange(QPointer<SupportTeamController> self, ChangeArgs args) {
  if (!self) co_return false;
  if (args.kind == Change::addEmail) {
    args.text = args.text.trimmed();
    // A blank address ends here with lastError_ untouched, as does a state without a team below.
    if (args.text.isEmpty()) co_return false;
  }
  const SupportTeamReady* current = self->ready();
  if (!current) co_return false;
  // A copy, because publish() replaces the state that current points into; it is also the view
  // restored on failure.
  const SupportTeamReady previous = *current;
  self->lastError_ = nullptr;
  self->publish(previous.withBusy(true));
  // The change answers with the whole team: a load asked before it shows an older one.
  const auto turn = self->teamReads_.take();
  std::shared_ptr<SupportTeamRpc> rpc = self->rpc_;
  const QString key = self->productKey_;
  std::optional<proto::SupportTeamView> answer;
  std::exception_ptr failure;
  try {
    auto call = changeCall(*rpc, key, args);
    proto::SupportTeamView team = co_await call;
    answer = std::move(team);
  } catch (...) {
    failure = std::current_exception();
  }
  // With the controller gone the caller still learns whether the request succeeded.
  if (!self) co_return !failure;
  if (failure) {
    self->lastError_ = failure;
    // With two changes overlapping, the first one's answer or rollback is not shown, since the
    // second took a later turn; its failure is still kept in lastError_.
    if (turn.current()) self->publish(previous.withBusy(false));
    co_return false;
  }
  if (turn.current()) self->publish(SupportTeamReady{std::move(*answer), false});
  co_return true;
}

QCoro::Task<bool> SupportTeamController::setTimeout(std::int64_t minutes) {
  return runChange(this, {Change::timeout, minutes, {}, {}});
}

QCoro::Task<bool> SupportTeamController::addMember(QString email) {
  return runChange(this, {Change::addEmail, 0, std::move(email), {}});
}

QCoro::Task<bool> SupportTeamController::addMemberById(std::int64_t messengerUserId) {
  return runChange(this, {Change::addId, messengerUserId, {}, {}});
}

QCoro::Task<bool> SupportTeamController::removeMember(std::int64_t messengerUserId) {
  return runChange(this, {Change::remove, messengerUserId, {}, {}});
}

QCoro::Task<bool> SupportTeamController::setMemberRole(std::int64_t messengerUserId, proto::SupportTeamRole role) {
  return runChange(this, {Change::role, messengerUserId, {}, role});
}

QCoro::Task<bool> SupportTeamController::setMemberTier(std::int64_t messengerUserId, std::int64_t tier) {
  return runChange(this, {Change::tier, messengerUserId, {}, {}, tier});
}

QCoro::Task<SupportTeamLeaveResult> SupportTeamController::leave() { return runLeave(this); }

QCoro::Task<SupportTeamLeaveResult> SupportTeamController::runLeave(QPointer<SupportTeamController> self) {
  if (!self) co_return SupportTeamLeaveResult::failed;
  const SupportTeamReady* current = self->ready();
  if (!current) co_return SupportTeamLeaveResult::failed;
  const SupportTeamReady previous = *current;
  self->lastError_ = nullptr;
  self->publish(previous.withBusy(true));
  std::shared_ptr<SupportTeamRpc> rpc = self->rpc_;
  const QString key = self->productKey_;
  std::exception_ptr failure;
  try {
    auto leaving = rpc->leaveTeam(key);
    co_await leaving;
  } catch (...) {
    failure = std::current_exception();
  }
  // The last-owner refusal is a result of its own and leaves lastError_ empty; the screen has a
  // separate text for it.
  const bool lastOwner = failure && failedWith<proto::LastOwnerCannotDemoteException>(failure);
  const auto result = !failure ? SupportTeamLeaveResult::ok
                      : lastOwner ? SupportTeamLeaveResult::lastOwner
                                  : SupportTeamLeaveResult::failed;
  if (!self) co_return result;
  if (failure && !lastOwner) self->lastError_ = failure;
  self->publish(previous.withBusy(false));
  co_return result;
}

}  // namespace kiv::messenger
