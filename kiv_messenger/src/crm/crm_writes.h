#pragma once
// The CRM's write flows that the views and the deal page open: the quick activity sheet (what
// happened and the next step, queued when offline), the date-and-time picker, rescheduling a
// next step and changing a deal's stage. Each write reloads from the server afterwards, and a
// failure is told through crmShowError.
//
//   co_await crmMoveStage(this, rpc, deal, stage, [c] { return c->load(); });
//   if (!self) co_return;
//
// Every write carries one idempotency key made before the call, so the auth retry's repeat of
// a request whose reply was lost is applied once.
#include <cstdint>
#include <functional>
#include <optional>

#include <QDateTime>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include "crm/crm_rpc.h"
#include "crm/crm_state.h"
#include "protocol/crm/crm_deal_view.h"

class QWidget;

namespace kiv::messenger {

class CrmController;

using CrmReload = std::function<QCoro::Task<>()>;

// ISO 8601 in UTC with milliseconds (microseconds when they are not whole): "2026-03-01T09:00:00.000Z".
QString crmIsoUtc(const QDateTime& time);

// The first and last day the picker offers.
inline const QDate kCrmFirstPickDate{2020, 1, 1};
inline const QDate kCrmLastPickDate{2100, 1, 1};

// A date, then a time, from the initial time (now without one; clamped into the range). None
// when cancelled or when the caller is gone; seconds are zero.
QCoro::Task<std::optional<QDateTime>> crmPickDate(QWidget* context, std::optional<QDateTime> initial);

// Picks a new time from the deal's next-step time and sends it with the text unchanged (empty
// when the deal has none). A cancelled pick sends nothing and does not reload.
QCoro::Task<> crmReschedule(QWidget* context, CrmRpc rpc, proto::CrmDealView deal, CrmReload reload);

// Confirms a move to an open stage, or asks the closing reason for any other; cancelling sends
// and reloads nothing. The same stage does nothing at all.
QCoro::Task<> crmMoveStage(QWidget* context, CrmRpc rpc, proto::CrmDealView deal, CrmStageInfo stage,
                           CrmReload reload);

// The sheet's fields as Save sends them.
struct CrmActivityDraft {
  proto::CrmActivityType type = proto::CrmActivityType::meeting;
  QDateTime when;
  QDateTime due;
  QString outcome;
  QString nextStep;
};
// {"companyId", "dealId", "type", "occurredAt", "summary", "sourceJson"} and {"nextStep",
// "nextStepAt", "nextStepPending", "nextStepAssigneeId"}.
proto::Json crmActivityFields(const proto::CrmDealView& deal, const CrmActivityDraft& draft);
proto::Json crmActivityNextStep(const proto::CrmDealView& deal, const CrmActivityDraft& draft);

// The quick activity sheet over the screen; completes when it is gone.
QCoro::Task<> crmQuickActivity(QWidget* context, QPointer<CrmController> controller, proto::CrmDealView deal,
                               std::optional<std::int64_t> agentRoomId);

}  // namespace kiv::messenger
