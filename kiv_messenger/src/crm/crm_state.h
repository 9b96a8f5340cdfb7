#pragma once
// The CRM's own values, which travel as JSON text rather than protocol records: the spaces the
// signed-in user may work in (with segments and rights), the pipelines of a space with their
// stages, the load states of a space's deal list, and per-currency totals of deals.
//
// The readers are strict: each required key must hold a value of its type (integers as JSON
// integers), and one bad element fails the whole read with a proto::DecodeFailure.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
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

// Currency code → exact sum, in the order the currencies first appear.
using CrmTotals = std::vector<std::pair<QString, CrmDecimal>>;

// What the views count and sum over one load's deals: per stage and per pipeline the number of
// deals and the open deals' totals, and per deal what the date buckets read. Built once per
// load and shared by the steps list, the stage strip and the board, so a change of filter,
// stage or form sums nothing again. The rows keep the deals' order.
class CrmDealTally {
 public:
  struct Row {
    std::int64_t pipelineId = 0;
    std::int64_t stageId = 0;
    std::optional<std::int64_t> dueMicros;  // the next step's time
    bool pending = false;
    bool closed = false;
  };

  CrmDealTally() = default;
  explicit CrmDealTally(const std::vector<proto::CrmDealView>& deals);

  const std::vector<Row>& rows() const { return rows_; }
  // The pipeline's deals in the stage, closed ones included, and crmStageTotals of them.
  std::size_t stageCount(std::int64_t pipelineId, std::int64_t stageId) const;
  CrmTotals stageTotals(std::int64_t pipelineId, std::int64_t stageId) const;
  // The pipeline's deals, closed ones included, and crmStageTotals of them (the open ones).
  std::size_t pipelineCount(std::int64_t pipelineId) const;
  CrmTotals pipelineTotals(std::int64_t pipelineId) const;
  // The deals whose next step is due before the instant, closed ones included.
  std::size_t dueBefore(std::int64_t micros) const;

 private:
  struct Group {
    std::size_t deals = 0;
    std::vector<std::pair<std::string, CrmDecimal>> sums;  // as the currencies first appear
  };
  static CrmTotals totalsOf(const Group* group);

  std::vector<Row> rows_;
  std::map<std::pair<std::int64_t, std::int64_t>, Group> stages_;
  std::map<std::int64_t, Group> pipelines_;
};

// The load state of one space's deal list.
struct CrmLoading {};
struct CrmReady {
  std::vector<proto::CrmDealView> deals;
  std::vector<CrmPipelineInfo> pipelines;
  bool fromCache = false;  // the offline copy, not the server
  // The tally of `deals`, made by the controller as the load is published.
  std::shared_ptr<const CrmDealTally> tally;
};
// The ready state's own tally, or one made now when it has none for its deals.
std::shared_ptr<const CrmDealTally> crmTallyOf(const CrmReady& ready);
struct CrmUnavailable {
  bool denied = false;  // the server refused access (and the copy is gone)

  static const CrmUnavailable kDenied;
  static const CrmUnavailable kFailed;
};
using CrmState = std::variant<CrmLoading, CrmReady, CrmUnavailable>;

// Sums the open deals with an amount that parses and a currency, per currency code as given.
CrmTotals crmStageTotals(const std::vector<proto::CrmDealView>& deals);
// The totals as money texts joined with " · "; empty without anything to sum.
QString crmTotalsText(const std::vector<proto::CrmDealView>& deals, const QLocale& locale);
QString crmTotalsTextOf(const CrmTotals& totals, const QLocale& locale);

}  // namespace kiv::messenger
