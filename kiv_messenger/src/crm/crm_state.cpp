/*
 * Turns CRM JSON into space, pipeline and stage values and adds up deal amounts per currency for
 * display. The readers in the first anonymous namespace check a field's type before it is used and
 * throw TypeError on a mismatch, so a fromJson call yields a complete value or none. The sums
 * exist in two forms: crmStageTotals walks a list of deals directly, while CrmDealTally walks it
 * once and then answers counts and totals by pipeline and stage from its groups. Both take amounts
 * through summedAmount, so they agree on which deals count.
 */
#include "crm/crm_state.h"

#include <algorithm>
#include <string>
#include <string_view>

#include <QStringList>

#include "protocol/wire/codec.h"
#include "protocol/wire/errors.h"

namespace kiv::messenger {

namespace {

// An absent key and an explicit null look alike to callers: both give a null value, which the
// required readers reject and the optional ones turn into nullopt. The reference points into json
// or at the static null, so json must outlive its use.
const proto::Json& member(const proto::Json& json, const char* key) {
  static const proto::Json missing;
  if (!json.is_object()) throw proto::TypeError(std::string("CRM value is no JSON object at \"") + key + '"');
  const auto it = json.find(key);
  return it == json.end() ? missing : *it;
}

[[noreturn]] void wrongType(const char* key, const char* type) {
  throw proto::TypeError(std::string("CRM value: \"") + key + "\" is no " + type);
}

std::int64_t integer(const proto::Json& json, const char* key) {
  const proto::Json& v = member(json, key);
  // A number with a fraction part, even 3.0, is a float to the JSON library and is rejected here.
  if (!v.is_number_integer()) wrongType(key, "integer");
  return proto::wire::readInt(&v, key);
}

// Only null or absence gives nullopt; a present value of the wrong type still throws.
std::optional<std::int64_t> optInteger(const proto::Json& json, const char* key) {
  const proto::Json& v = member(json, key);
  if (v.is_null()) return std::nullopt;
  return integer(json, key);
}

QString text(const proto::Json& json, const char* key) {
  const proto::Json& v = member(json, key);
  if (!v.is_string()) wrongType(key, "text");
  return QString::fromStdString(v.get<std::string>());
}

std::optional<QString> optText(const proto::Json& json, const char* key) {
  if (member(json, key).is_null()) return std::nullopt;
  return text(json, key);
}

bool boolean(const proto::Json& json, const char* key) {
  const proto::Json& v = member(json, key);
  if (!v.is_boolean()) wrongType(key, "boolean");
  return v.get<bool>();
}

const proto::Json& array(const proto::Json& json, const char* key) {
  const proto::Json& v = member(json, key);
  if (!v.is_array()) wrongType(key, "list");
  return v;
}

}  // namespace

const CrmUnavailable CrmUnavailable::kDenied{true};
const CrmUnavailable CrmUnavailable::kFailed{false};

CrmSegmentInfo CrmSegmentInfo::fromJson(const proto::Json& json) {
  CrmSegmentInfo s;
  s.id = integer(json, "id");
  s.name = text(json, "name");
  s.role = text(json, "role");
  s.canWrite = boolean(json, "canWrite");
  // Read for its check alone: the value is dropped, but a segment without a boolean here is
  // refused.
  boolean(json, "pdRead");
  return s;
}

CrmSpaceInfo CrmSpaceInfo::fromJson(const proto::Json& json) {
  CrmSpaceInfo s;
  s.spaceId = integer(json, "spaceId");
  s.name = text(json, "name");
  s.currency = optText(json, "currency");
  s.isAdmin = boolean(json, "isAdmin");
  // One malformed segment throws out of the loop, so the whole space is refused rather than shown
  // with fewer segments.
  for (const auto& e : array(json, "segments")) s.segments.push_back(CrmSegmentInfo::fromJson(e));
  s.agentRoomId = optInteger(json, "agentRoomId");
  text(json, "timezone");
  return s;
}

bool CrmSpaceInfo::canWrite() const {
  return isAdmin || std::any_of(segments.begin(), segments.end(),
                                [](const CrmSegmentInfo& s) { return s.canWrite; });
}

// For a non-admin an unknown segment id gives false, while an admin gets true for any id, listed
// or not.
bool CrmSpaceInfo::canWriteSegment(std::int64_t segmentId) const {
  if (isAdmin) return true;
  for (const auto& s : segments) {
    if (s.id == segmentId) return s.canWrite;
  }
  return false;
}

CrmStageInfo CrmStageInfo::fromJson(const proto::Json& json) {
  CrmStageInfo s;
  s.id = integer(json, "id");
  s.name = text(json, "name");
  const proto::Json& kind = member(json, "kind");
  if (!kind.is_string()) wrongType("kind", "stage kind");
  // A kind name the enum lacks throws, so it never becomes a default kind.
  s.kind = proto::enumFromNameOrThrow<proto::CrmStageKind>(kind.get<std::string>());
  s.sortOrder = integer(json, "sortOrder");
  return s;
}

proto::Json CrmStageInfo::toJson() const {
  proto::Json j = proto::Json::object();
  j["id"] = id;
  j["name"] = name.toStdString();
  j["kind"] = std::string(proto::enumName(kind));
  j["sortOrder"] = sortOrder;
  return j;
}

CrmPipelineInfo CrmPipelineInfo::fromJson(const proto::Json& json) {
  CrmPipelineInfo p;
  p.id = integer(json, "id");
  p.name = text(json, "name");
  for (const auto& e : array(json, "stages")) p.stages.push_back(CrmStageInfo::fromJson(e));
  // Stages are held in ascending sortOrder whatever order they arrived in, and toJson writes them
  // in that held order.
  std::sort(p.stages.begin(), p.stages.end(),
            [](const CrmStageInfo& a, const CrmStageInfo& b) { return a.sortOrder < b.sortOrder; });
  return p;
}

proto::Json CrmPipelineInfo::toJson() const {
  proto::Json j = proto::Json::object();
  j["id"] = id;
  j["name"] = name.toStdString();
  proto::Json stageList = proto::Json::array();
  for (const auto& s : stages) stageList.push_back(s.toJson());
  j["stages"] = std::move(stageList);
  return j;
}

namespace {

// What a deal adds to its totals: an open deal's amount that parses, with a currency.
std::optional<CrmDecimal> summedAmount(const proto::CrmDealView& deal) {
  if (deal.closedAt || !deal.amount || !deal.currency) return std::nullopt;
  return CrmDecimal::parse(std::string_view(*deal.amount));
}

}  // namespace

// Sums every deal passed in without looking at its stage, so the caller picks the deals.
// Currencies are never mixed and keep the order of first appearance: 100 USD, 50 EUR and 25 USD
// give USD 125, then EUR 50.
CrmTotals crmStageTotals(const std::vector<proto::CrmDealView>& deals) {
  CrmTotals totals;
  for (const auto& deal : deals) {
    const auto amount = summedAmount(deal);
    if (!amount) continue;
    const QString code = QString::fromUtf8(deal.currency->data(),
                                           static_cast<qsizetype>(deal.currency->size()));
    auto it = std::find_if(totals.begin(), totals.end(),
                           [&code](const auto& entry) { return entry.first == code; });
    if (it == totals.end()) {
      totals.emplace_back(code, *amount);
    } else {
      it->second = it->second + *amount;
    }
  }
  return totals;
}

QString crmTotalsTextOf(const CrmTotals& totals, const QLocale& locale) {
  QStringList parts;
  for (const auto& [code, sum] : totals) parts << crmMoneyDecimal(sum, code, locale);
  return parts.join(QStringLiteral(" · "));
}

QString crmTotalsText(const std::vector<proto::CrmDealView>& deals, const QLocale& locale) {
  return crmTotalsTextOf(crmStageTotals(deals), locale);
}

// Keeps one row per deal in input order, plus running groups. A group's deal count takes in every
// deal, its sums only those summedAmount accepts: an open 100 USD, a closed 40 USD and an open
// deal without an amount make 3 deals and USD 100.
CrmDealTally::CrmDealTally(const std::vector<proto::CrmDealView>& deals) {
  rows_.reserve(deals.size());
  // Deals come grouped by stage more often than not: the last group is looked at first.
  Group* stage = nullptr;
  Group* pipeline = nullptr;
  std::pair<std::int64_t, std::int64_t> stageKey{};
  std::int64_t pipelineKey = 0;
  for (const auto& deal : deals) {
    Row& row = rows_.emplace_back();
    row.pipelineId = deal.pipelineId;
    row.stageId = deal.stageId;
    if (deal.nextStepAt) row.dueMicros = deal.nextStepAt->micros;
    row.pending = deal.nextStepPending;
    row.closed = deal.closedAt.has_value();
    // The null test makes the first deal look its group up even when its ids equal the
    // zero-initialised key. The kept pointer relies on map elements staying in place while others
    // are inserted.
    if (!stage || stageKey != std::pair(deal.pipelineId, deal.stageId)) {
      stageKey = {deal.pipelineId, deal.stageId};
      stage = &stages_[stageKey];
    }
    if (!pipeline || pipelineKey != deal.pipelineId) {
      pipelineKey = deal.pipelineId;
      pipeline = &pipelines_[pipelineKey];
    }
    ++stage->deals;
    ++pipeline->deals;
    const auto amount = summedAmount(deal);
    if (!amount) continue;
    // The same amount goes to both groups, so a pipeline's sums equal those of its stages
    // together.
    for (Group* group : {stage, pipeline}) {
      auto it = std::find_if(group->sums.begin(), group->sums.end(),
                             [&deal](const auto& entry) { return entry.first == *deal.currency; });
      if (it == group->sums.end()) {
        group->sums.emplace_back(*deal.currency, *amount);
      } else {
        it->second = it->second + *amount;
      }
    }
  }
}

// A null group, meaning no deal was seen for that key, gives empty totals. Currency codes become
// QString only here, which spares the constructor a conversion per deal.
CrmTotals CrmDealTally::totalsOf(const Group* group) {
  CrmTotals totals;
  if (!group) return totals;
  totals.reserve(group->sums.size());
  for (const auto& [code, sum] : group->sums) {
    totals.emplace_back(QString::fromUtf8(code.data(), static_cast<qsizetype>(code.size())), sum);
  }
  return totals;
}

std::size_t CrmDealTally::stageCount(std::int64_t pipelineId, std::int64_t stageId) const {
  // Uses find, as indexing would insert an empty group for an unknown key.
  const auto it = stages_.find({pipelineId, stageId});
  return it == stages_.end() ? 0 : it->second.deals;
}

CrmTotals CrmDealTally::stageTotals(std::int64_t pipelineId, std::int64_t stageId) const {
  const auto it = stages_.find({pipelineId, stageId});
  return totalsOf(it == stages_.end() ? nullptr : &it->second);
}

std::size_t CrmDealTally::pipelineCount(std::int64_t pipelineId) const {
  const auto it = pipelines_.find(pipelineId);
  return it == pipelines_.end() ? 0 : it->second.deals;
}

CrmTotals CrmDealTally::pipelineTotals(std::int64_t pipelineId) const {
  const auto it = pipelines_.find(pipelineId);
  return totalsOf(it == pipelines_.end() ? nullptr : &it->second);
}

// The bound is exclusive and rows without a date never count: for 1000, dates of 999, 1000 and
// none give 1. Closed and pending rows count too when they have an earlier date.
std::size_t CrmDealTally::dueBefore(std::int64_t micros) const {
  return std::size_t(std::count_if(rows_.begin(), rows_.end(),
                                   [micros](const Row& row) { return row.dueMicros && *row.dueMicros < micros; }));
}

// Reuses the stored tally only when it has as many rows as there are deals; otherwise builds a new
// one, which is not stored in ready. Only the number is compared, so code that alters deals
// without changing their number must replace the tally as well.
std::shared_ptr<const CrmDealTally> crmTallyOf(const CrmReady& ready) {
  if (ready.tally && ready.tally->rows().size() == ready.deals.size()) return ready.tally;
  return std::make_shared<const CrmDealTally>(ready.deals);
}

}  // namespace kiv::messenger
