/*
 * Keeps a whole CRM in memory for the test server: spaces own segments and pipelines, and
 * companies, deals, contacts and documents sit in segments, all numbered from the one counter
 * nextId_. Seeding calls change the records directly, while calls made for a user check the denied
 * list and the user's role first and answer with copies fitted to what that user may read. Writes
 * also go through an idempotency table, so a repeated key returns the stored changeset instead of
 * applying twice. Refusals are exceptions: access denied, invalid input or, for a stale deal
 * version, a conflict.
 */
#include "testserver/crm_model.h"

#include <algorithm>
#include <stdexcept>

#include <QByteArray>
#include <QRegularExpression>
#include <QString>

namespace kiv::testserver {

namespace {

using proto::Json;

// Marked noreturn, so callers can use an iterator right after a failed check would have thrown,
// with no else branch.
[[noreturn]] void invalid(std::string field, std::string reason) {
  throw proto::CrmInputInvalid(std::move(field), std::nullopt, std::move(reason));
}

// Also thrown for unknown spaces, segments, deals and companies in reads, so a caller can't tell a
// missing record from a forbidden one.
[[noreturn]] void denied() {
  throw proto::CrmAccessDenied(std::string("CRM access denied"));
}

// Goes through QString because titles are UTF-8: lowering byte by byte would miss or damage
// letters outside ASCII, such as Cyrillic.
std::string lower(const std::string& s) {
  return QString::fromStdString(s).toLower().toStdString();
}

// Wraps the offset so clients treat it as opaque: 50 becomes "deals:50" and then "ZGVhbHM6NTA=".
std::string cursorFor(std::int64_t offset) {
  return QByteArray("deals:" + QByteArray::number(offset)).toBase64().toStdString();
}

// Reverses cursorFor. Broken base64 decodes to an empty array, which lacks the prefix, so ok stays
// false and the cursor is refused just like a non-numeric offset.
std::int64_t offsetOf(const std::string& cursor) {
  const QByteArray raw = QByteArray::fromBase64(QByteArray::fromStdString(cursor),
                                                QByteArray::AbortOnBase64DecodingErrors);
  bool ok = false;
  const std::int64_t offset = raw.startsWith("deals:") ? raw.mid(6).toLongLong(&ok) : 0;
  // Zero is refused too: the first page is asked for without a cursor, and cursorFor is only given
  // offsets past it.
  if (!ok || offset <= 0) invalid("cursor", "unknown cursor");
  return offset;
}

}  // namespace

// All times in the model come from this function, so moving the caller's clock moves due dates and
// stamps with it.
CrmModel::CrmModel(std::function<proto::Timestamp()> now) : now_(std::move(now)) {}

// ---- seeding

std::int64_t CrmModel::addSpace(std::string name, std::optional<std::string> currency,
                                std::string timezone, std::optional<std::int64_t> agentRoomId) {
  Space s;
  s.id = nextId_++;
  s.name = std::move(name);
  s.currency = std::move(currency);
  s.timezone = std::move(timezone);
  s.agentRoomId = agentRoomId;
  spaces_[s.id] = s;
  return s.id;
}

std::int64_t CrmModel::addSegment(std::int64_t spaceId, std::string name) {
  Segment g;
  g.id = nextId_++;
  g.spaceId = spaceId;
  g.name = std::move(name);
  // The link is kept on both sides, the space listing its segments and the segment naming its
  // space. An unknown space throws here, before the segment is stored.
  spaces_.at(spaceId).segments.push_back(g.id);
  segments_[g.id] = g;
  return g.id;
}

void CrmModel::setRole(std::int64_t segmentId, UserId user, std::string role, bool canWrite,
                       bool pdRead) {
  // Replaces the role the user already had in this segment; the three values are not merged.
  segments_.at(segmentId).roles[user] = Role{std::move(role), canWrite, pdRead};
}

// An admin needs no role entries: roleIn answers with full manager rights in each segment of the
// space.
void CrmModel::addAdmin(std::int64_t spaceId, UserId user) {
  spaces_.at(spaceId).admins.insert(user);
}

std::int64_t CrmModel::addPipeline(std::int64_t spaceId, std::string name,
                                   std::vector<StageSeed> stages) {
  Pipeline p;
  p.id = nextId_++;
  p.spaceId = spaceId;
  p.name = std::move(name);
  // Stages keep the order given, whatever their sortOrder, and take ids from the shared counter,
  // so a stage id is unique across pipelines.
  for (auto& s : stages) p.stages.emplace_back(nextId_++, std::move(s));
  spaces_.at(spaceId).pipelines.push_back(p.id);
  pipelines_[p.id] = std::move(p);
  // p has been moved from, so the id is read back from the map. Ids only grow, which makes the new
  // pipeline the last key.
  return pipelines_.rbegin()->first;
}

// Starts active, at version 1 and of kind "other", with no owner; editCompany sets the rest.
std::int64_t CrmModel::addCompany(std::int64_t segmentId, std::string name,
                                  std::optional<std::string> notes) {
  proto::CrmCompanyView c;
  c.id = nextId_++;
  c.spaceId = segments_.at(segmentId).spaceId;
  c.segmentId = segmentId;
  c.version = 1;
  c.name = std::move(name);
  c.kind = proto::CrmCompanyKind::other;
  c.notes = std::move(notes);
  c.status = proto::CrmCompanyStatus::active;
  companies_[c.id] = c;
  return c.id;
}

// The contact hangs on a company, a deal or both, and is found later by those ids. The segment
// must exist, because contactFor looks it up with at() on each read.
std::int64_t CrmModel::addContact(std::int64_t segmentId, std::optional<std::int64_t> companyId,
                                  std::optional<std::int64_t> dealId, std::string fullName,
                                  std::optional<std::string> phone) {
  proto::CrmContactView c;
  c.id = nextId_++;
  c.segmentId = segmentId;
  c.companyId = companyId;
  c.dealId = dealId;
  c.version = 1;
  c.fullName = std::move(fullName);
  c.phone = std::move(phone);
  contacts_[c.id] = c;
  return c.id;
}

// Only the title and the links are set; the address or stored file comes through editDocument.
std::int64_t CrmModel::addDocument(std::int64_t segmentId, std::optional<std::int64_t> companyId,
                                   std::optional<std::int64_t> dealId, std::string title) {
  proto::CrmDocumentView d;
  d.id = nextId_++;
  d.segmentId = segmentId;
  d.companyId = companyId;
  d.dealId = dealId;
  d.version = 1;
  d.kind = proto::CrmDocumentKind::other;
  d.title = std::move(title);
  documents_[d.id] = d;
  return d.id;
}

// Puts a seeded deal in the first pipeline of its segment's space and opens it in that pipeline's
// first stage by sortOrder. Unknown segments and companies throw std::out_of_range before anything
// is stored.
std::int64_t CrmModel::addDeal(DealSeed seed) {
  const Segment& g = segments_.at(seed.segmentId);
  const Space& s = spaces_.at(g.spaceId);
  proto::CrmDealView d;
  d.id = nextId_++;
  d.spaceId = s.id;
  d.segmentId = g.id;
  d.version = 1;
  if (!s.pipelines.empty()) {
    const Pipeline& p = pipelines_.at(s.pipelines.front());
    d.pipelineId = p.id;
    // Stages may be stored in any order: with Proposal (3), Lead (1) and Won (5), the deal starts
    // in Lead. The kind isn't looked at, so a pipeline with only closing stages gives a deal in
    // one of those.
    const auto lowest = std::min_element(p.stages.begin(), p.stages.end(), [](const auto& a, const auto& b) {
      return a.second.sortOrder < b.second.sortOrder;
    });
    // An empty pipeline gives end(), and the stage id keeps its default.
    if (lowest != p.stages.end()) d.stageId = lowest->first;
  }
  // This is a copy taken now; dealFor replaces it with the current company on each read.
  if (seed.companyId) d.company = companies_.at(*seed.companyId);
  d.title = std::move(seed.title);
  d.ownerUserId = seed.owner;
  d.participants = {seed.owner};
  d.amount = std::move(seed.amount);
  d.currency = std::move(seed.currency);
  d.nextStep = std::move(seed.nextStep);
  d.nextStepAt = seed.nextStepAt;
  d.nextStepAssigneeId = seed.assignee;
  d.nextStepState = proto::CrmNextStepState::open;
  d.stageChangedAt = now_();
  deals_[d.id] = d;
  return d.id;
}

// Makes count deals that differ in title, amount and due time. The first is "Deal 1" for "1000.50"
// due in one hour, the third "Deal 3" for "1002.50" due in three, so listDeals returns them in
// creation order. count must not be negative, as it is cast to an unsigned size for reserve.
std::vector<std::int64_t> CrmModel::seedDeals(std::int64_t segmentId, UserId user, int count) {
  std::vector<std::int64_t> ids;
  ids.reserve(static_cast<std::size_t>(count));
  const std::int64_t start = now_().millis();
  for (int i = 0; i < count; ++i) {
    DealSeed seed;
    seed.segmentId = segmentId;
    seed.title = "Deal " + std::to_string(i + 1);
    seed.owner = user;
    seed.assignee = user;
    seed.amount = std::to_string(1000 + i) + ".50";
    seed.currency = "RUB";
    seed.nextStep = "Call back";
    seed.nextStepAt = proto::Timestamp::fromMillisUtc(start + (i + 1) * 3'600'000LL);
    ids.push_back(addDeal(std::move(seed)));
  }
  return ids;
}

// A proposal with a canned answer: proposalStatus returns this text as it stands, and
// answerProposal ignores the proposal because it has no deal to change.
std::int64_t CrmModel::addProposal(std::string statusJson) {
  const std::int64_t id = nextId_++;
  proposals_[id].statusJson = std::move(statusJson);
  return id;
}

std::int64_t CrmModel::addDealProposal(ProposalSeed seed) {
  const std::int64_t id = nextId_++;
  Proposal& p = proposals_[id];
  // The deal's space and the expiry are read before the seed is moved into the proposal two lines
  // down.
  p.spaceId = deals_.at(seed.dealId).spaceId;
  p.expiresAt = seed.expiresAt;
  p.seed = std::move(seed);
  return id;
}

void CrmModel::setProposalStatus(std::int64_t proposalId, std::string status,
                                 std::optional<proto::Timestamp> expiresAt) {
  Proposal& p = proposals_.at(proposalId);
  // Dropping the canned text makes proposalStatus build its answer from the fields again. An
  // absent expiresAt clears the earlier expiry.
  p.statusJson.reset();
  p.status = std::move(status);
  p.expiresAt = expiresAt;
}

std::string CrmModel::proposalStatusOf(std::int64_t proposalId) const { return proposals_.at(proposalId).status; }

// Searches all the pipelines, which works without a pipeline id because stage ids don't repeat. An
// unknown stage gives a dash, so message text can still be built.
std::string CrmModel::stageName(std::int64_t stageId) const {
  for (const auto& [id, p] : pipelines_) {
    for (const auto& [sid, stage] : p.stages) {
      if (sid == stageId) return stage.name;
    }
  }
  return "—";
}

// Builds the message text from the deal as it is now, with a line for each proposed change, such
// as "Stage: Lead → Qualified". It has to be built before the proposal is applied: afterwards both
// sides of the arrow would show the new value.
std::string CrmModel::proposalBody(std::int64_t proposalId) const {
  const Proposal& p = proposals_.at(proposalId);
  const proto::CrmDealView& deal = deals_.at(p.seed.dealId);
  std::string body = "Предложение #" + std::to_string(proposalId) + "\n";
  body += "Deal «" + deal.title + "»\n";
  if (p.seed.stageId) body += "  Stage: " + stageName(deal.stageId) + " → " + stageName(*p.seed.stageId) + "\n";
  if (p.seed.nextStep) {
    body += "  Next step: " + deal.nextStep.value_or("—") + " → " + *p.seed.nextStep + "\n";
  }
  body += "Reply «да» to apply or «нет» to reject.";
  return body;
}

// Records where the proposal was posted, which is how proposalOfMessage gets from a room message
// back to it. A later call replaces the earlier place.
void CrmModel::setProposalMessage(std::int64_t proposalId, std::int64_t roomId, std::string eventId) {
  Proposal& p = proposals_.at(proposalId);
  p.roomId = roomId;
  p.eventId = std::move(eventId);
}

std::optional<std::int64_t> CrmModel::proposalOfMessage(std::int64_t roomId, const std::string& eventId) const {
  for (const auto& [id, p] : proposals_) {
    // Both parts must match; a proposal that hasn't been tied to a message keeps its default room
    // and event.
    if (p.roomId == roomId && p.eventId == eventId) return id;
  }
  return std::nullopt;
}

// Applies or rejects a proposal once. The result is the changed deal's id; a rejection and an
// ignored answer both give nullopt, so a caller who must tell them apart reads proposalStatusOf.
std::optional<std::int64_t> CrmModel::answerProposal(UserId user, std::int64_t proposalId, bool yes) {
  Proposal& p = proposals_.at(proposalId);
  // The order matters: a canned proposal has no space set, so it must drop out before space() is
  // called, which would throw. The denied list is checked directly because checkAllowed would
  // throw where this call stays silent.
  if (p.statusJson || p.status != "proposed" || denied_.count(user) != 0 || !sees(user, space(p.spaceId))) {
    return std::nullopt;
  }
  if (!yes) {
    p.status = "rejected";
    return std::nullopt;
  }
  proto::CrmDealView& deal = deals_.at(p.seed.dealId);
  if (p.seed.stageId) {
    deal.stageId = *p.seed.stageId;
    deal.stageChangedAt = now_();
  }
  if (p.seed.nextStep) {
    deal.nextStep = *p.seed.nextStep;
    deal.nextStepPending = false;
  }
  // Counts as a write, so a client still holding the old version gets a conflict on its next one.
  ++deal.version;
  p.status = "applied";
  return deal.id;
}

std::int64_t CrmModel::addStage(std::int64_t pipelineId, StageSeed stage) {
  const std::int64_t id = nextId_++;
  // Appended at the end whatever its sortOrder; readers sort by that field themselves.
  pipelines_.at(pipelineId).stages.emplace_back(id, std::move(stage));
  return id;
}

// Returns the ids in storage order, not by sortOrder, so a caller can match them to the stages it
// passed to addPipeline.
std::vector<std::int64_t> CrmModel::stageIds(std::int64_t pipelineId) const {
  std::vector<std::int64_t> ids;
  for (const auto& [id, stage] : pipelines_.at(pipelineId).stages) ids.push_back(id);
  return ids;
}

// Changes the stored deal in place without a rights check, a version step or an activity; the
// three edit calls below work the same way on their records. An unknown id throws
// std::out_of_range.
void CrmModel::editDeal(std::int64_t dealId, const std::function<void(proto::CrmDealView&)>& edit) {
  edit(deals_.at(dealId));
}

void CrmModel::editCompany(std::int64_t companyId, const std::function<void(proto::CrmCompanyView&)>& edit) {
  edit(companies_.at(companyId));
}

void CrmModel::editContact(std::int64_t contactId, const std::function<void(proto::CrmContactView&)>& edit) {
  edit(contacts_.at(contactId));
}

void CrmModel::editDocument(std::int64_t documentId, const std::function<void(proto::CrmDocumentView&)>& edit) {
  edit(documents_.at(documentId));
}

// ---- knobs

void CrmModel::denyUser(UserId user, bool deny) {
  // denied_ is a set, so denying a user twice, or allowing one who wasn't denied, changes nothing.
  if (deny) {
    denied_.insert(user);
  } else {
    denied_.erase(user);
  }
}

// Acts like a write by someone else: a client that read version 1 now sends a stale version and
// gets a CrmVersionConflict.
void CrmModel::bumpVersion(std::int64_t dealId) {
  ++deals_.at(dealId).version;
}

// Counts writes that took effect under a key, over all users. Replays don't add to it, so a
// retried request still gives 1 and an unused key gives 0.
int CrmModel::writesApplied(const std::string& idempotencyKey) const {
  const auto it = writesPerKey_.find(idempotencyKey);
  return it == writesPerKey_.end() ? 0 : it->second;
}

// The stored record, without the contacts, documents and refreshed company that dealFor adds for a
// reader.
const proto::CrmDealView& CrmModel::deal(std::int64_t dealId) const {
  return deals_.at(dealId);
}

// ---- rights

void CrmModel::checkAllowed(UserId user) const {
  if (denied_.count(user) != 0) denied();
}

// Turns an unknown id into the same refusal as a forbidden one, where at() would throw a different
// exception.
const CrmModel::Space& CrmModel::space(std::int64_t spaceId) const {
  const auto it = spaces_.find(spaceId);
  if (it == spaces_.end()) denied();
  return it->second;
}

const CrmModel::Segment& CrmModel::segment(std::int64_t segmentId) const {
  const auto it = segments_.find(segmentId);
  if (it == segments_.end()) denied();
  return it->second;
}

// The admin check comes first, so an admin who also has a viewer role in the segment still gets
// full rights. nullopt means the segment is hidden from the user.
std::optional<CrmModel::Role> CrmModel::roleIn(UserId user, const Segment& g) const {
  if (spaces_.at(g.spaceId).admins.count(user) != 0) return Role{"crm_manager", true, true};
  const auto it = g.roles.find(user);
  if (it == g.roles.end()) return std::nullopt;
  return it->second;
}

// One role in one segment is enough to see the space; what is inside is then filtered by segment
// through roleIn.
bool CrmModel::sees(UserId user, const Space& s) const {
  if (s.admins.count(user) != 0) return true;
  return std::any_of(s.segments.begin(), s.segments.end(),
                     [&](std::int64_t id) { return segments_.at(id).roles.count(user) != 0; });
}

// The reader is ignored, since a company is returned whole; contacts are the records that get
// blanked by role.
proto::CrmCompanyView CrmModel::companyFor(UserId, const proto::CrmCompanyView& company) const {
  return company;
}

// Without pdRead the answer is built from an empty view, copying only ids and the version. A field
// added to contacts later therefore stays hidden until it is copied here, while blanking a full
// copy would let it through.
proto::CrmContactView CrmModel::contactFor(UserId user, const proto::CrmContactView& contact) const {
  const auto role = roleIn(user, segments_.at(contact.segmentId));
  if (role && role->pdRead) return contact;
  proto::CrmContactView c;
  c.id = contact.id;
  c.segmentId = contact.segmentId;
  c.companyId = contact.companyId;
  c.dealId = contact.dealId;
  c.version = contact.version;
  c.pdRedacted = true;
  return c;
}

// Completes a copy of the stored deal for one reader. Contacts and documents are stored apart and
// matched by deal id; those tied only to the deal's company are left out.
proto::CrmDealView CrmModel::dealFor(UserId user, const proto::CrmDealView& deal) const {
  proto::CrmDealView d = deal;
  if (d.company) {
    // Shows edits made to the company since the deal was created; if it can't be found, the deal's
    // own copy remains.
    if (auto it = companies_.find(d.company->id); it != companies_.end()) d.company = it->second;
  }
  for (const auto& [id, c] : contacts_) {
    if (c.dealId == deal.id) d.contacts.push_back(contactFor(user, c));
  }
  for (const auto& [id, doc] : documents_) {
    if (doc.dealId == deal.id) d.documents.push_back(doc);
  }
  return d;
}

// ---- the endpoint

std::string CrmModel::contextJson(UserId user) const {
  checkAllowed(user);
  Json out = Json::array();
  for (const auto& [id, s] : spaces_) {
    // Hidden spaces are left out without an error, so a user with no roles gets an empty array.
    if (!sees(user, s)) continue;
    Json segments = Json::array();
    for (std::int64_t gid : s.segments) {
      const Segment& g = segments_.at(gid);
      const auto role = roleIn(user, g);
      // A visible space may hold segments the user has no role in; those are not listed.
      if (!role) continue;
      segments.push_back(Json{{"id", g.id},
                              {"name", g.name},
                              {"role", role->role},
                              {"canWrite", role->canWrite},
                              {"pdRead", role->pdRead}});
    }
    Json space = Json::object();
    space["spaceId"] = s.id;
    space["name"] = s.name;
    // A space without a currency sends null, so the key is present either way; agentRoomId works
    // alike.
    space["currency"] = s.currency ? Json(*s.currency) : Json();
    space["timezone"] = s.timezone;
    space["isAdmin"] = s.admins.count(user) != 0;
    space["segments"] = std::move(segments);
    space["agentRoomId"] = s.agentRoomId ? Json(*s.agentRoomId) : Json();
    out.push_back(std::move(space));
  }
  return out.dump();
}

std::string CrmModel::pipelinesJson(UserId user, std::int64_t spaceId) const {
  checkAllowed(user);
  const Space& s = space(spaceId);
  if (!sees(user, s)) denied();
  Json list = Json::array();
  for (std::int64_t pid : s.pipelines) {
    const Pipeline& p = pipelines_.at(pid);
    Json stages = Json::array();
    // Sent in storage order together with sortOrder, leaving the sorting to the client.
    for (const auto& [stageId, stage] : p.stages) {
      stages.push_back(Json{{"id", stageId},
                            {"name", stage.name},
                            {"kind", stage.kind},
                            {"sortOrder", stage.sortOrder}});
    }
    list.push_back(Json{{"id", p.id}, {"name", p.name}, {"stages", std::move(stages)}});
  }
  return Json{{"pipelines", std::move(list)}}.dump();
}

// Filters all deals, sorts the matches and cuts one page from them on each call. The cursor is
// just an offset into that list, so a client has to repeat the same filters with it, and deals
// changed between two calls can shift the page borders.
proto::CrmDealPage CrmModel::listDeals(UserId user, const DealQuery& q) {
  checkAllowed(user);
  const Space& s = space(q.spaceId);
  if (!sees(user, s)) denied();
  const std::int64_t offset = q.cursor ? offsetOf(*q.cursor) : 0;
  const std::int64_t nowMillis = now_().millis();
  const std::string needle = q.text ? lower(*q.text) : std::string();

  std::vector<const proto::CrmDealView*> matching;
  for (const auto& [id, d] : deals_) {
    // A deal in a segment where the user has no role is skipped quietly; seeing the space is not
    // enough.
    if (d.spaceId != q.spaceId || !roleIn(user, segments_.at(d.segmentId))) continue;
    if (q.ownerUserId && d.ownerUserId != *q.ownerUserId) continue;
    if (q.segmentId && d.segmentId != *q.segmentId) continue;
    // Both sides are optional, so a deal without an assignee doesn't match a filter that names
    // one.
    if (q.assigneeId && d.nextStepAssigneeId != q.assigneeId) continue;
    // false acts like no filter and does not select deals that are on time. A deal without a date
    // is not overdue, nor is one due exactly now.
    if (q.overdue.value_or(false) && !(d.nextStepAt && d.nextStepAt->millis() < nowMillis)) continue;
    if (!needle.empty() && lower(d.title).find(needle) == std::string::npos) continue;
    matching.push_back(&d);
  }
  // By next-step time, deals without one last, then by id.
  std::stable_sort(matching.begin(), matching.end(), [](const auto* a, const auto* b) {
    if (a->nextStepAt.has_value() != b->nextStepAt.has_value()) return a->nextStepAt.has_value();
    if (a->nextStepAt && a->nextStepAt->micros != b->nextStepAt->micros)
      return a->nextStepAt->micros < b->nextStepAt->micros;
    // The id settles equal times, which gives one fixed order; without it two deals due at the
    // same moment could appear on both pages or on neither.
    return a->id < b->id;
  });

  proto::CrmDealPage page;
  const auto total = static_cast<std::int64_t>(matching.size());
  // An offset past the end leaves the loop without a turn and gives an empty page with no cursor.
  for (std::int64_t i = offset; i < std::min(total, offset + kPageSize); ++i)
    page.items.push_back(dealFor(user, *matching[static_cast<std::size_t>(i)]));
  // Strictly less, so a last page that happens to be full carries no cursor to an empty one.
  if (offset + kPageSize < total) {
    // With repeatCursor_ set, the cursor sent before is sent again, so a client that follows it
    // gets the same page over and over. lastCursor_ is shared by all users and queries.
    page.nextCursor = repeatCursor_ && lastCursor_ ? *lastCursor_ : cursorFor(offset + kPageSize);
    lastCursor_ = page.nextCursor;
  }
  return page;
}

proto::CrmDealView CrmModel::getDeal(UserId user, std::int64_t dealId) const {
  checkAllowed(user);
  const auto it = deals_.find(dealId);
  // The role is looked up only when the deal exists; the order of the two conditions keeps end()
  // from being read.
  if (it == deals_.end() || !roleIn(user, segments_.at(it->second.segmentId))) denied();
  return dealFor(user, it->second);
}

proto::CrmCompanyDetails CrmModel::getCompany(UserId user, std::int64_t companyId) const {
  checkAllowed(user);
  const auto it = companies_.find(companyId);
  if (it == companies_.end() || !roleIn(user, segments_.at(it->second.segmentId))) denied();
  proto::CrmCompanyDetails out;
  out.company = companyFor(user, it->second);
  // The company's deals may lie in several segments, and those in segments hidden from the user
  // are dropped together with their activities. Activities are gathered deal by deal, not sorted
  // by time.
  for (const auto& [id, d] : deals_) {
    if (!d.company || d.company->id != companyId) continue;
    if (!roleIn(user, segments_.at(d.segmentId))) continue;
    out.deals.push_back(dealFor(user, d));
    for (const auto& a : d.activities) out.activities.push_back(a);
  }
  for (const auto& [id, c] : contacts_) {
    if (c.companyId == companyId) out.contacts.push_back(contactFor(user, c));
  }
  for (const auto& [id, doc] : documents_) {
    if (doc.companyId == companyId) out.documents.push_back(doc);
  }
  return out;
}

// Pages by the last id seen instead of an offset, so companies added meanwhile don't shift the
// pages. No next cursor is returned: the client sends the id of the last company it got, and a
// list shorter than kPageSize is the end.
std::vector<proto::CrmCompanyView> CrmModel::listCompanies(
    UserId user, std::int64_t spaceId, const std::optional<std::string>& cursor) const {
  checkAllowed(user);
  const Space& s = space(spaceId);
  if (!sees(user, s)) denied();
  std::int64_t after = 0;
  if (cursor) {
    bool ok = false;
    after = QString::fromStdString(*cursor).toLongLong(&ok);
    // This cursor is a plain number, unlike the wrapped one of listDeals; text and negative
    // numbers are refused.
    if (!ok || after < 0) invalid("cursor", "expected the id of the last company");
  }
  std::vector<proto::CrmCompanyView> out;
  // upper_bound starts after the given id even if that company isn't in the map: cursor "120"
  // continues with the first id above 120.
  for (auto it = companies_.upper_bound(after); it != companies_.end(); ++it) {
    if (it->second.spaceId != spaceId || !roleIn(user, segments_.at(it->second.segmentId))) continue;
    out.push_back(companyFor(user, it->second));
    if (static_cast<std::int64_t>(out.size()) == kPageSize) break;
  }
  return out;
}

std::vector<proto::CrmUserView> CrmModel::assignableUsers(UserId user, std::int64_t spaceId,
                                                          std::int64_t segmentId) const {
  checkAllowed(user);
  const Segment& g = segment(segmentId);
  // The segment must belong to the space named in the call; a valid id from another space is
  // refused like a hidden one.
  if (g.spaceId != spaceId || !roleIn(user, g)) denied();
  // Admins qualify without a role entry. The set drops those who also have one and returns the
  // users in id order.
  std::set<UserId> ids(spaces_.at(spaceId).admins.begin(), spaces_.at(spaceId).admins.end());
  for (const auto& [id, role] : g.roles) {
    // Viewers are left out: a deal's owner has to be able to write in its segment.
    if (role.canWrite) ids.insert(id);
  }
  std::vector<proto::CrmUserView> out;
  for (UserId id : ids) {
    proto::CrmUserView u;
    u.id = id;
    out.push_back(u);
  }
  return out;
}

// Finds companies by name and deals by title, ignoring case. Only the kinds asked for get a key in
// the answer, so an empty list means nothing was found and a missing key means it wasn't asked. An
// empty query matches everything the user can see.
std::string CrmModel::search(UserId user, std::int64_t spaceId, const std::string& query,
                             const std::vector<proto::CrmEntityKind>& types) const {
  checkAllowed(user);
  const Space& s = space(spaceId);
  if (!sees(user, s)) denied();
  const std::string needle = lower(query);
  const auto wants = [&types](proto::CrmEntityKind k) {
    return std::find(types.begin(), types.end(), k) != types.end();
  };
  Json out = Json::object();
  if (wants(proto::CrmEntityKind::company)) {
    Json list = Json::array();
    for (const auto& [id, c] : companies_) {
      if (c.spaceId != spaceId || !roleIn(user, segments_.at(c.segmentId))) continue;
      if (lower(c.name).find(needle) != std::string::npos) list.push_back(companyFor(user, c).toJson());
    }
    out["companies"] = std::move(list);
  }
  if (wants(proto::CrmEntityKind::deal)) {
    Json list = Json::array();
    for (const auto& [id, d] : deals_) {
      if (d.spaceId != spaceId || !roleIn(user, segments_.at(d.segmentId))) continue;
      if (lower(d.title).find(needle) != std::string::npos) list.push_back(dealFor(user, d).toJson());
    }
    out["deals"] = std::move(list);
  }
  return out.dump();
}

// Logs an activity on a deal and can change its next step in the same write. The deal's version
// goes up once for both, and the changeset lists the new activity first and the deal second.
proto::CrmChangesetView CrmModel::addActivity(UserId user, std::int64_t spaceId,
                                              const std::string& fieldsJson,
                                              const std::string& idempotencyKey,
                                              const std::string& nextStepJson,
                                              std::int64_t dealVersion) {
  checkAllowed(user);
  // The raw texts are compared on a retry, so the same JSON with other spacing counts as different
  // arguments.
  const std::string arguments = std::to_string(spaceId) + '\n' + fieldsJson + '\n' + nextStepJson +
                                '\n' + std::to_string(dealVersion);
  // Must come before the version check: a retry carries the version from before its first success,
  // so it would end in a conflict instead of getting its changeset back.
  if (const auto it = writes_.find({user, idempotencyKey}); it != writes_.end()) {
    if (it->second.arguments != arguments) invalid("idempotencyKey", "used with other arguments");
    return it->second.changeset;
  }

  const Space& s = space(spaceId);
  if (!sees(user, s)) denied();
  Json fields;
  try {
    fields = proto::parseJson(fieldsJson);
  } catch (const proto::DecodeFailure&) {
    invalid("fieldsJson", "no JSON");
  }
  if (!fields.is_object()) invalid("fieldsJson", "no JSON object");
  const auto dealIt = fields.find("dealId");
  if (dealIt == fields.end() || !dealIt->is_number_integer()) invalid("dealId", "required");
  auto found = deals_.find(dealIt->get<std::int64_t>());
  // A deal of another space is reported as unknown, so the answer doesn't reveal that it exists.
  if (found == deals_.end() || found->second.spaceId != spaceId) invalid("dealId", "unknown deal");
  proto::CrmDealView& deal = found->second;
  const auto role = roleIn(user, segments_.at(deal.segmentId));
  if (!role || !role->canWrite) denied();
  // The write is refused if the deal changed since the client read it. Sending 3 when the deal is
  // at 4 reports expected 3 and actual 4, so the client can reload and try again.
  if (deal.version != dealVersion) {
    proto::CrmVersionConflictItem item;
    item.entity = proto::CrmEntityKind::deal;
    item.entityId = deal.id;
    item.expectedVersion = dealVersion;
    item.actualVersion = deal.version;
    throw proto::CrmVersionConflict({item});
  }
  const auto summary = fields.find("summary");
  if (summary == fields.end() || !summary->is_string() || summary->get<std::string>().empty())
    invalid("summary", "required");
  Json nextStep;
  try {
    nextStep = proto::parseJson(nextStepJson);
  } catch (const proto::DecodeFailure&) {
    invalid("nextStepJson", "no JSON");
  }
  // The text "null" means the next step stays as it is; only an object changes it.
  if (!nextStep.is_null() && !nextStep.is_object()) invalid("nextStepJson", "no JSON object");

  const proto::Timestamp now = now_();
  proto::CrmActivityView a;
  a.id = nextId_++;
  a.segmentId = deal.segmentId;
  a.companyId = deal.company ? std::optional(deal.company->id) : std::nullopt;
  a.dealId = deal.id;
  a.version = 1;
  // The default when no type is given; an unknown name is refused, while a type that isn't text is
  // ignored.
  a.type = proto::CrmActivityType::note;
  if (const auto t = fields.find("type"); t != fields.end() && t->is_string()) {
    try {
      a.type = proto::enumFromNameOrThrow<proto::CrmActivityType>(t->get<std::string>());
    } catch (const proto::DecodeFailure&) {
      invalid("type", "unknown activity type");
    }
  }
  // An activity counts as happening now unless the client sends its own time, as for a call logged
  // later.
  a.occurredAt = now;
  if (const auto o = fields.find("occurredAt"); o != fields.end() && o->is_string()) {
    try {
      a.occurredAt = proto::Timestamp::parse(o->get<std::string>());
    } catch (const proto::DecodeFailure&) {
      invalid("occurredAt", "no time");
    }
  }
  a.summary = summary->get<std::string>();
  const auto source = fields.find("sourceJson");
  a.sourceJson = source != fields.end() && source->is_string() ? source->get<std::string>() : "{}";
  a.authorUserId = user;
  a.actorKind = proto::CrmActorKind::user;

  // Kept before the step below, so the changeset can show both versions, for instance 1 and 2.
  const std::int64_t before = deal.version;
  deal.activities.push_back(a);
  deal.lastActivityAt = now;
  std::vector<std::string> changed = {"lastActivityAt"};
  if (nextStep.is_object()) {
    // A missing key leaves the step alone, while a present value that isn't text, such as null,
    // clears it.
    if (const auto v = nextStep.find("nextStep"); v != nextStep.end())
      deal.nextStep = v->is_string() ? std::optional(v->get<std::string>()) : std::nullopt;
    if (const auto v = nextStep.find("nextStepAt"); v != nextStep.end() && v->is_string())
      deal.nextStepAt = proto::Timestamp::parse(v->get<std::string>());
    if (const auto v = nextStep.find("nextStepPending"); v != nextStep.end() && v->is_boolean())
      deal.nextStepPending = v->get<bool>();
    if (const auto v = nextStep.find("nextStepAssigneeId"); v != nextStep.end())
      deal.nextStepAssigneeId = v->is_number_integer() ? std::optional(v->get<std::int64_t>()) : std::nullopt;
    changed.insert(changed.end(), {"nextStep", "nextStepAt", "nextStepPending", "nextStepAssigneeId"});
  }
  ++deal.version;

  proto::CrmChangesetView cs;
  cs.id = nextId_++;
  cs.spaceId = spaceId;
  cs.actorUserId = user;
  cs.actorKind = proto::CrmActorKind::user;
  cs.status = proto::CrmChangesetStatus::applied;
  cs.createdAt = now;
  cs.appliedAt = now;
  cs.undoable = false;
  proto::CrmChangeView created;
  created.seq = 1;
  created.entity = proto::CrmEntityKind::activity;
  created.entityId = a.id;
  created.op = proto::CrmChangeOperation::create;
  // Version 0 stands for a record that did not exist before this write.
  created.versionBefore = 0;
  created.versionAfter = 1;
  proto::CrmChangeView updated;
  updated.seq = 2;
  updated.entity = proto::CrmEntityKind::deal;
  updated.entityId = deal.id;
  updated.op = nextStep.is_object() ? proto::CrmChangeOperation::next_step
                                    : proto::CrmChangeOperation::update;
  updated.changedFields = changed;
  updated.versionBefore = before;
  updated.versionAfter = deal.version;
  cs.items = {created, updated};

  // Stored only once the write has gone through, so a refused request can be corrected and sent
  // again under the same key.
  writes_[{user, idempotencyKey}] = Write{arguments, cs};
  ++writesPerKey_[idempotencyKey];
  ++writesTotal_;
  return cs;
}

// The common path of writes that change one deal: it handles rights, replay and the version, then
// calls edit for the actual change and records the activity and changeset. edit returns the names
// of the changed fields and may throw to refuse.
proto::CrmChangesetView CrmModel::writeDeal(
    UserId user, std::int64_t spaceId, std::int64_t dealId, std::int64_t version,
    const std::string& idempotencyKey, const std::string& arguments, proto::CrmActivityType activityType,
    proto::CrmChangeOperation op, const std::function<std::vector<std::string>(proto::CrmDealView&)>& edit) {
  checkAllowed(user);
  if (const auto it = writes_.find({user, idempotencyKey}); it != writes_.end()) {
    if (it->second.arguments != arguments) invalid("idempotencyKey", "used with other arguments");
    return it->second.changeset;
  }
  const Space& s = space(spaceId);
  if (!sees(user, s)) denied();
  auto found = deals_.find(dealId);
  if (found == deals_.end() || found->second.spaceId != spaceId) invalid("dealId", "unknown deal");
  proto::CrmDealView& deal = found->second;
  const auto role = roleIn(user, segments_.at(deal.segmentId));
  if (!role || !role->canWrite) denied();
  if (deal.version != version) {
    proto::CrmVersionConflictItem item;
    item.entity = proto::CrmEntityKind::deal;
    item.entityId = deal.id;
    item.expectedVersion = version;
    item.actualVersion = deal.version;
    throw proto::CrmVersionConflict({item});
  }
  // Working on a copy means that a refusal thrown by edit leaves the stored deal and its version
  // as they were.
  proto::CrmDealView edited = deal;
  const std::vector<std::string> changed = edit(edited);  // may refuse before anything changes

  const proto::Timestamp now = now_();
  proto::CrmActivityView a;
  a.id = nextId_++;
  a.segmentId = edited.segmentId;
  a.companyId = edited.company ? std::optional(edited.company->id) : std::nullopt;
  a.dealId = edited.id;
  a.version = 1;
  a.type = activityType;
  a.occurredAt = now;
  a.summary = "";
  a.sourceJson = "{}";
  a.authorUserId = user;
  a.actorKind = proto::CrmActorKind::user;
  edited.activities.push_back(a);
  const std::int64_t before = edited.version;
  ++edited.version;
  // The edit, the new activity and the higher version reach the stored deal in this one
  // assignment.
  deal = std::move(edited);

  proto::CrmChangesetView cs;
  cs.id = nextId_++;
  cs.spaceId = spaceId;
  cs.actorUserId = user;
  cs.actorKind = proto::CrmActorKind::user;
  cs.status = proto::CrmChangesetStatus::applied;
  cs.createdAt = now;
  cs.appliedAt = now;
  cs.undoable = false;
  proto::CrmChangeView updated;
  updated.seq = 1;
  updated.entity = proto::CrmEntityKind::deal;
  updated.entityId = deal.id;
  updated.op = op;
  updated.changedFields = changed;
  updated.versionBefore = before;
  updated.versionAfter = deal.version;
  cs.items = {updated};
  writes_[{user, idempotencyKey}] = Write{arguments, cs};
  ++writesPerKey_[idempotencyKey];
  ++writesTotal_;
  return cs;
}

proto::CrmChangesetView CrmModel::moveStage(UserId user, std::int64_t spaceId, std::int64_t dealId,
                                            std::int64_t version, std::int64_t stageId,
                                            const std::optional<std::string>& closeReason,
                                            const std::string& idempotencyKey) {
  // The leading word keeps a move from matching a next step change under the same key. The reason
  // is marked "1" or "0", so an empty reason, "1", differs from none, "0". Space 3, deal 17,
  // version 2 and stage 9 without a reason give the parts move, 3, 17, 2, 9 and 0, one to a line.
  const std::string arguments = "move\n" + std::to_string(spaceId) + '\n' + std::to_string(dealId) + '\n' +
                                std::to_string(version) + '\n' + std::to_string(stageId) + '\n' +
                                (closeReason ? "1" + *closeReason : "0");
  return writeDeal(user, spaceId, dealId, version, idempotencyKey, arguments, proto::CrmActivityType::stage_change,
                   proto::CrmChangeOperation::stage, [&](proto::CrmDealView& deal) {
                     const Pipeline& pipeline = pipelines_.at(deal.pipelineId);
                     const auto stage = std::find_if(pipeline.stages.begin(), pipeline.stages.end(),
                                                     [&](const auto& st) { return st.first == stageId; });
                     // Only stages of the deal's own pipeline count; this throws before the copy
                     // is touched.
                     if (stage == pipeline.stages.end()) invalid("stageId", "no stage of the deal's pipeline");
                     const std::string& kind = stage->second.kind;
                     const proto::Timestamp now = now_();
                     deal.stageId = stageId;
                     deal.stageChangedAt = now;
                     std::vector<std::string> changed{"stageId", "stageChangedAt"};
                     // The stage's kind decides the closing fields, not its name: won and lost
                     // close the deal now, while paused takes a reason but leaves it open.
                     if (kind == "won" || kind == "lost") {
                       deal.closedAt = now;
                       deal.closeReason = closeReason;
                       changed.insert(changed.end(), {"closedAt", "closeReason"});
                     } else if (kind == "paused") {
                       deal.closeReason = closeReason;
                       changed.push_back("closeReason");
                     } else if (deal.closedAt) {
                       // A closed deal moved back to an open stage, say from Won to Lead, is open
                       // again, so its closing time and reason go.
                       deal.closedAt.reset();
                       deal.closeReason.reset();
                       changed.insert(changed.end(), {"closedAt", "closeReason"});
                     }
                     return changed;
                   });
}

proto::CrmChangesetView CrmModel::setNextStep(UserId user, std::int64_t spaceId, std::int64_t dealId,
                                              std::int64_t version, const std::string& nextStep,
                                              const proto::Timestamp& nextStepAt,
                                              std::optional<std::int64_t> assigneeId,
                                              const std::string& idempotencyKey) {
  // A missing assignee is written as "-", which no number prints as, so it can't be mistaken for
  // an id.
  const std::string arguments = "next\n" + std::to_string(spaceId) + '\n' + std::to_string(dealId) + '\n' +
                                std::to_string(version) + '\n' + nextStep + '\n' + nextStepAt.toIso8601() + '\n' +
                                (assigneeId ? std::to_string(*assigneeId) : "-");
  return writeDeal(user, spaceId, dealId, version, idempotencyKey, arguments,
                   proto::CrmActivityType::next_step_change, proto::CrmChangeOperation::next_step,
                   [&](proto::CrmDealView& deal) {
                     // Empty text removes the step instead of storing an empty one.
                     deal.nextStep = nextStep.empty() ? std::nullopt : std::optional(nextStep);
                     deal.nextStepAt = nextStepAt;
                     deal.nextStepPending = false;
                     // Without an assignee in the call the present one stays; this call can't
                     // clear it.
                     if (assigneeId) deal.nextStepAssigneeId = assigneeId;
                     return std::vector<std::string>{"nextStep", "nextStepAt", "nextStepPending",
                                                     "nextStepAssigneeId"};
                   });
}

std::string CrmModel::proposalStatus(UserId user, std::int64_t proposalId) const {
  checkAllowed(user);
  const auto it = proposals_.find(proposalId);
  // An unknown proposal is invalid input here, not a denied read.
  if (it == proposals_.end()) invalid("proposalId", "unknown proposal");
  const Proposal& p = it->second;
  // Comes before the space check because a canned proposal has no space to look up.
  if (p.statusJson) return *p.statusJson;
  if (!sees(user, space(p.spaceId))) denied();
  Json record{{"proposalId", proposalId}, {"status", p.status}};
  record["expiresAt"] = p.expiresAt ? Json(p.expiresAt->toIso8601()) : Json(nullptr);
  return record.dump();
}

// ---- creation

namespace {

// Gives the create calls one way to read their fields: text that isn't JSON and JSON that isn't an
// object are both refused under "fieldsJson".
Json fieldsOf(const std::string& fieldsJson) {
  Json fields;
  try {
    fields = proto::parseJson(fieldsJson);
  } catch (const proto::DecodeFailure&) {
    invalid("fieldsJson", "no JSON");
  }
  if (!fields.is_object()) invalid("fieldsJson", "no JSON object");
  return fields;
}

// Only JSON integers pass: "5" and 5.0 are refused under the field's own name, the same as a
// missing value.
std::int64_t integerField(const Json& fields, const char* name) {
  const auto it = fields.find(name);
  if (it == fields.end() || !it->is_number_integer()) invalid(name, "required integer");
  return it->get<std::int64_t>();
}

// A missing key and null are treated alike: refused if required, otherwise read as empty text. A
// value of another type is refused even for an optional field.
std::string textField(const Json& fields, const char* name, bool required) {
  const auto it = fields.find(name);
  if (it == fields.end() || it->is_null()) {
    if (required) invalid(name, "required");
    return {};
  }
  if (!it->is_string()) invalid(name, "text expected");
  return it->get<std::string>();
}

// Accepts "12", "-3" and "12.50" but not ".5", "1e5" or "1,5". The expression is static, so it is
// compiled once.
bool isDecimal(const std::string& text) {
  static const QRegularExpression decimal(QStringLiteral("^-?[0-9]+(\\.[0-9]+)?$"));
  return decimal.match(QString::fromStdString(text)).hasMatch();
}

}  // namespace

// Gives the stored changeset for a key this user has already used, or nullopt if the write is new.
// Keys are kept per user, so two users may pick the same one.
std::optional<proto::CrmChangesetView> CrmModel::replay(UserId user, const std::string& key,
                                                        const std::string& arguments) const {
  const auto it = writes_.find({user, key});
  if (it == writes_.end()) return std::nullopt;
  if (it->second.arguments != arguments) invalid("idempotencyKey", "used with other arguments");
  return it->second.changeset;
}

// The last step of a create call, run after the record is stored. The change from version 0 to 1
// agrees with the version the create calls give a new record.
proto::CrmChangesetView CrmModel::recordCreate(UserId user, std::int64_t spaceId, const std::string& key,
                                               const std::string& arguments, proto::CrmEntityKind entity,
                                               std::int64_t id) {
  const proto::Timestamp now = now_();
  proto::CrmChangesetView cs;
  cs.id = nextId_++;
  cs.spaceId = spaceId;
  cs.actorUserId = user;
  cs.actorKind = proto::CrmActorKind::user;
  cs.status = proto::CrmChangesetStatus::applied;
  cs.createdAt = now;
  cs.appliedAt = now;
  cs.undoable = false;
  proto::CrmChangeView created;
  created.seq = 1;
  created.entity = entity;
  created.entityId = id;
  created.op = proto::CrmChangeOperation::create;
  created.versionBefore = 0;
  created.versionAfter = 1;
  cs.items = {created};
  writes_[{user, key}] = Write{arguments, cs};
  ++writesPerKey_[key];
  ++writesTotal_;
  return cs;
}

// The segment named by a client must lie in the given space and be writable for the user. A wrong
// segment is invalid input, while a hidden space or a missing write right is a refusal. The result
// refers to the stored segment, not a copy.
const CrmModel::Segment& CrmModel::writableSegment(UserId user, std::int64_t spaceId, std::int64_t segmentId) const {
  const Space& s = space(spaceId);
  if (!sees(user, s)) denied();
  const auto it = segments_.find(segmentId);
  if (it == segments_.end() || it->second.spaceId != spaceId) invalid("segmentId", "unknown segment");
  const auto role = roleIn(user, it->second);
  if (!role || !role->canWrite) denied();
  return it->second;
}

proto::CrmChangesetView CrmModel::createDeal(UserId user, std::int64_t spaceId, const std::string& fieldsJson,
                                             const std::string& key) {
  checkAllowed(user);
  const std::string arguments = std::to_string(spaceId) + '\n' + fieldsJson;
  // Runs before the fields are checked, so a retry still gets its changeset if, say, the owner has
  // since lost the right to write.
  if (auto done = replay(user, key, arguments)) return *done;
  const Json fields = fieldsOf(fieldsJson);
  const Segment& g = writableSegment(user, spaceId, integerField(fields, "segmentId"));
  const auto company = companies_.find(integerField(fields, "companyId"));
  if (company == companies_.end() || company->second.spaceId != spaceId) invalid("companyId", "unknown company");
  const auto pipeline = pipelines_.find(integerField(fields, "pipelineId"));
  if (pipeline == pipelines_.end() || pipeline->second.spaceId != spaceId) invalid("pipelineId", "unknown pipeline");
  const std::int64_t stageId = integerField(fields, "stageId");
  const auto stage = std::find_if(pipeline->second.stages.begin(), pipeline->second.stages.end(),
                                  [stageId](const auto& st) { return st.first == stageId; });
  // A new deal can't start won, lost or paused, so a pipeline without an open stage takes no new
  // deals.
  if (stage == pipeline->second.stages.end() || stage->second.kind != "open") invalid("stageId", "no open stage");
  const std::string title = QString::fromStdString(textField(fields, "title", true)).trimmed().toStdString();
  // Checked after trimming, so a title of spaces only is refused too.
  if (title.empty()) invalid("title", "empty");
  const UserId owner = integerField(fields, "ownerUserId");
  const auto owners = assignableUsers(user, spaceId, g.id);
  // The owner must be an admin of the space or have write rights in the deal's segment.
  if (std::none_of(owners.begin(), owners.end(), [owner](const auto& u) { return u.id == owner; })) {
    invalid("ownerUserId", "not assignable");
  }
  std::optional<std::string> amount;
  if (const auto it = fields.find("amount"); it != fields.end() && !it->is_null()) {
    // Amounts travel as text, which keeps digits such as "0.10" exact; a JSON number is refused.
    if (!it->is_string() || !isDecimal(it->get<std::string>())) invalid("amount", "no decimal");
    amount = it->get<std::string>();
  }
  const std::string currency = textField(fields, "currency", false);
  const std::string nextStep = textField(fields, "nextStep", false);
  std::optional<proto::Timestamp> nextStepAt;
  // Empty text counts as no date, the same as a missing field.
  if (const std::string at = textField(fields, "nextStepAt", false); !at.empty()) {
    try {
      nextStepAt = proto::Timestamp::parse(at);
    } catch (...) {
      invalid("nextStepAt", "no timestamp");
    }
  }

  // The checks are done, so from here on the id is taken and the deal is stored without a further
  // refusal.
  proto::CrmDealView d;
  d.id = nextId_++;
  d.spaceId = spaceId;
  d.segmentId = g.id;
  d.version = 1;
  d.company = company->second;
  d.pipelineId = pipeline->first;
  d.stageId = stageId;
  d.title = title;
  d.ownerUserId = owner;
  d.participants = {owner};
  d.amount = amount;
  // Empty text leaves the field unset, so a client sees no currency rather than a blank one; the
  // next step below is treated the same.
  if (!currency.empty()) d.currency = currency;
  if (!nextStep.empty()) d.nextStep = nextStep;
  d.nextStepAt = nextStepAt;
  d.nextStepState = proto::CrmNextStepState::open;
  d.stageChangedAt = now_();
  deals_[d.id] = d;
  return recordCreate(user, spaceId, key, arguments, proto::CrmEntityKind::deal, d.id);
}

proto::CrmChangesetView CrmModel::createCompany(UserId user, std::int64_t spaceId, const std::string& fieldsJson,
                                                const std::string& key) {
  checkAllowed(user);
  const std::string arguments = std::to_string(spaceId) + '\n' + fieldsJson;
  if (auto done = replay(user, key, arguments)) return *done;
  const Json fields = fieldsOf(fieldsJson);
  const Segment& g = writableSegment(user, spaceId, integerField(fields, "segmentId"));
  const std::string name = QString::fromStdString(textField(fields, "name", true)).trimmed().toStdString();
  if (name.empty()) invalid("name", "empty");
  proto::CrmCompanyView c;
  c.id = nextId_++;
  c.spaceId = spaceId;
  c.segmentId = g.id;
  c.version = 1;
  c.name = name;
  // A missing kind means "other", but a null one is refused because textField is told that it is
  // required.
  const std::string kind = fields.contains("kind") ? textField(fields, "kind", true) : "other";
  bool known = false;
  for (const auto k : proto::allValues<proto::CrmCompanyKind>()) {
    if (proto::enumName(k) == kind) {
      c.kind = k;
      known = true;
    }
  }
  // The company isn't in the map yet, so a refusal here costs only an unused id.
  if (!known) invalid("kind", "unknown kind");
  // The creator becomes the owner unless the fields name someone.
  c.ownerUserId = fields.contains("ownerUserId") ? integerField(fields, "ownerUserId") : user;
  c.status = proto::CrmCompanyStatus::active;
  companies_[c.id] = c;
  return recordCreate(user, spaceId, key, arguments, proto::CrmEntityKind::company, c.id);
}

proto::CrmChangesetView CrmModel::createContact(UserId user, std::int64_t spaceId, const std::string& fieldsJson,
                                                const std::string& key) {
  checkAllowed(user);
  const std::string arguments = std::to_string(spaceId) + '\n' + fieldsJson;
  if (auto done = replay(user, key, arguments)) return *done;
  const Json fields = fieldsOf(fieldsJson);
  const auto company = companies_.find(integerField(fields, "companyId"));
  if (company == companies_.end() || company->second.spaceId != spaceId) invalid("companyId", "unknown company");
  // Called for its checks alone. The segment comes from the company, not from the client's fields,
  // so a contact ends up in its company's segment.
  writableSegment(user, spaceId, company->second.segmentId);
  const std::string name = QString::fromStdString(textField(fields, "fullName", true)).trimmed().toStdString();
  if (name.empty()) invalid("fullName", "empty");
  const std::int64_t id = addContact(company->second.segmentId, company->first, std::nullopt, name);
  return recordCreate(user, spaceId, key, arguments, proto::CrmEntityKind::contact, id);
}

std::optional<std::int64_t> CrmModel::dealRoom(UserId user, std::int64_t dealId) const {
  // The result is dropped; the call is there to throw when the user may not read the deal or it
  // doesn't exist. A nullopt below therefore means a readable deal without a room.
  getDeal(user, dealId);  // the rights of a read
  const auto it = dealRooms_.find(dealId);
  if (it == dealRooms_.end()) return std::nullopt;
  return it->second;
}

// A deal has one room at most: setting another replaces the link. The deal's version stays as it
// is.
void CrmModel::setDealRoom(std::int64_t dealId, std::int64_t roomId) { dealRooms_[dealId] = roomId; }

}  // namespace kiv::testserver
