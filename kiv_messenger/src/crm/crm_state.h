#pragma once
// The CRM's own values, which travel as JSON text rather than protocol records: the spaces the
// signed-in user may work in (with segments and rights), the pipelines of a space with their
// stages, the load states of a space's deal list, and per-currency totals of deals.
//
// The readers are strict: each required key must hold a value of its type (integers as JSON
// integers), and one bad element fails the whole read with a proto::DecodeFailure.
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <QString>

#include "crm/crm_format.h"
#include "protocol/crm/crm_deal_view.h"
#include "protocol/crm/crm_stage_kind.h"
#include "protocol/wire/json.h"

namespace kiv::messenger {

struct CrmSegmentInfo {
  std::int64_t id = 0;
  QString name;
  QString role;  // "crm_manager", "crm_partner", "crm_viewer"
  bool canWrite = false;

  // "pdRead" must be a boolean; it is not kept.
  static CrmSegmentInfo fromJson(const proto::Json& json);
};

struct CrmSpaceInfo {
  std::int64_t spaceId = 0;
  QString name;
  std::optional<QString> currency;
  bool isAdmin = false;
  std::vector<CrmSegmentInfo> segments;  // in the server's order
  std::optional<std::int64_t> agentRoomId;

  // "timezone" must be text; it is not kept.
  static CrmSpaceInfo fromJson(const proto::Json& json);

  // Admins write everywhere; others where at least one segment lets them.
  bool canWrite() const;
  // Admins: always; others: the first segment with that id, false when there is none.
  bool canWriteSegment(std::int64_t segmentId) const;
};

struct CrmStageInfo {
  std::int64_t id = 0;
  QString name;
  proto::CrmStageKind kind = proto::CrmStageKind::open;
  std::int64_t sortOrder = 0;

  static CrmStageInfo fromJson(const proto::Json& json);
  proto::Json toJson() const;
};

struct CrmPipelineInfo {
  std::int64_t id = 0;
  QString name;
  std::vector<CrmStageInfo> stages;  // by sort order

  // Sorts the stages by sort order.
  static CrmPipelineInfo fromJson(const proto::Json& json);
  proto::Json toJson() const;
};

// The load state of one space's deal list.
struct CrmLoading {};
struct CrmReady {
  std::vector<proto::CrmDealView> deals;
  std::vector<CrmPipelineInfo> pipelines;
  bool fromCache = false;  // the offline copy, not the server
};
struct CrmUnavailable {
  bool denied = false;  // the server refused access (and the copy is gone)

  static const CrmUnavailable kDenied;
  static const CrmUnavailable kFailed;
};
using CrmState = std::variant<CrmLoading, CrmReady, CrmUnavailable>;

// Currency code → exact sum, in the order the currencies first appear.
using CrmTotals = std::vector<std::pair<QString, CrmDecimal>>;

// Sums the open deals with an amount that parses and a currency, per currency code as given.
CrmTotals crmStageTotals(const std::vector<proto::CrmDealView>& deals);
// The totals as money texts joined with " · "; empty without anything to sum.
QString crmTotalsText(const std::vector<proto::CrmDealView>& deals, const QLocale& locale);

}  // namespace kiv::messenger
