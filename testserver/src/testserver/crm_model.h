#pragma once
// The test server's CRM: spaces with segments, per-user roles (with write and personal-data
// rights) and admins; pipelines whose stages are stored out of order; companies, contacts,
// activities, documents and versioned deals; changesets and per-user idempotency keys.
//
// The `crm` endpoint's answers come from here. Every refusal is a typed record
// (CrmAccessDenied, CrmVersionConflict, CrmInputInvalid), never a bare status: the client
// counts an untyped failure as the server being unreachable.
//
//   auto& crm = server.model().crm();
//   auto space = crm.addSpace("Sales");
//   auto segment = crm.addSegment(space, "North");
//   crm.setRole(segment, ann, "crm_manager", /*canWrite=*/true, /*pdRead=*/true);
//   auto pipeline = crm.addPipeline(space, "Main", {{"Won", "won", 3}, {"Lead", "open", 1}});
//   crm.seedDeals(space, segment, ann, 250);
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "protocol/all.h"

namespace kiv::testserver {

class CrmModel {
 public:
  using UserId = std::int64_t;

  struct StageSeed {
    std::string name;
    std::string kind;  // "open", "won", "lost", "paused"
    std::int64_t sortOrder = 0;
  };
  struct DealSeed {
    std::int64_t segmentId = 0;
    std::string title;
    UserId owner = 0;
    std::optional<std::int64_t> companyId;
    std::optional<std::string> amount;
    std::optional<std::string> currency;
    std::optional<std::string> nextStep;
    std::optional<proto::Timestamp> nextStepAt;
    std::optional<UserId> assignee;
  };
  // The filters of listDeals.
  struct DealQuery {
    std::int64_t spaceId = 0;
    std::optional<std::string> cursor;
    std::optional<std::int64_t> ownerUserId;
    std::optional<std::int64_t> segmentId;
    std::optional<std::int64_t> assigneeId;
    std::optional<bool> overdue;
    std::optional<std::string> text;
  };

  static constexpr std::int64_t kPageSize = 100;

  explicit CrmModel(std::function<proto::Timestamp()> now);

  // ---- seeding
  std::int64_t addSpace(std::string name, std::optional<std::string> currency = "RUB",
                        std::string timezone = "Europe/Moscow",
                        std::optional<std::int64_t> agentRoomId = std::nullopt);
  std::int64_t addSegment(std::int64_t spaceId, std::string name);
  void setRole(std::int64_t segmentId, UserId user, std::string role, bool canWrite, bool pdRead);
  void addAdmin(std::int64_t spaceId, UserId user);
  // The stages are kept in the order given (the server does not sort them).
  std::int64_t addPipeline(std::int64_t spaceId, std::string name, std::vector<StageSeed> stages);
  std::int64_t addCompany(std::int64_t segmentId, std::string name,
                          std::optional<std::string> notes = std::nullopt);
  std::int64_t addContact(std::int64_t segmentId, std::optional<std::int64_t> companyId,
                          std::optional<std::int64_t> dealId, std::string fullName,
                          std::optional<std::string> phone = std::nullopt);
  std::int64_t addDocument(std::int64_t segmentId, std::optional<std::int64_t> companyId,
                           std::optional<std::int64_t> dealId, std::string title);
  // In the space's first pipeline, at its lowest stage.
  std::int64_t addDeal(DealSeed seed);
  // `count` deals owned by and assigned to `user`, next steps an hour apart from now on.
  std::vector<std::int64_t> seedDeals(std::int64_t segmentId, UserId user, int count);
  // A proposal whose status record is this JSON text, served as it is.
  std::int64_t addProposal(std::string statusJson);
  // An agent's proposal about one deal: a new stage, a new next step, or both.
  struct ProposalSeed {
    std::int64_t dealId = 0;
    std::optional<std::int64_t> stageId;
    std::optional<std::string> nextStep;
    std::optional<proto::Timestamp> expiresAt;
  };
  // Status "proposed".
  std::int64_t addDealProposal(ProposalSeed seed);
  // Any status and expiry, as the server's own jobs would set them.
  void setProposalStatus(std::int64_t proposalId, std::string status,
                         std::optional<proto::Timestamp> expiresAt = std::nullopt);
  std::string proposalStatusOf(std::int64_t proposalId) const;
  // The proposal's chat text: its heading, one "  label: old → new" line per change and a
  // closing sentence.
  std::string proposalBody(std::int64_t proposalId) const;
  // The message that carries the proposal in its agent room.
  void setProposalMessage(std::int64_t proposalId, std::int64_t roomId, std::string eventId);
  std::optional<std::int64_t> proposalOfMessage(std::int64_t roomId, const std::string& eventId) const;
  // "да" applies a proposed change to its deal (the deal's id is returned), "нет" rejects it;
  // a proposal that is no longer proposed, or one the user cannot see, stays as it is.
  std::optional<std::int64_t> answerProposal(UserId user, std::int64_t proposalId, bool yes);
  // A stage added to a pipeline later (after clients cached its stages).
  std::int64_t addStage(std::int64_t pipelineId, StageSeed stage);
  std::string stageName(std::int64_t stageId) const;
  // The stage ids of a pipeline in the order they were given.
  std::vector<std::int64_t> stageIds(std::int64_t pipelineId) const;
  // Seeding edits of stored records (any field the seed wants beyond the add* defaults).
  void editDeal(std::int64_t dealId, const std::function<void(proto::CrmDealView&)>& edit);
  void editCompany(std::int64_t companyId, const std::function<void(proto::CrmCompanyView&)>& edit);
  void editContact(std::int64_t contactId, const std::function<void(proto::CrmContactView&)>& edit);
  void editDocument(std::int64_t documentId, const std::function<void(proto::CrmDocumentView&)>& edit);

  // ---- knobs of tests
  // Every call of the user is refused with CrmAccessDenied (or served again).
  void denyUser(UserId user, bool denied = true);
  // listDeals answers the cursor it gave last once more instead of a new one.
  void repeatLastCursor(bool on = true) { repeatCursor_ = on; }
  // Another writer changed the deal: its version grows by one.
  void bumpVersion(std::int64_t dealId);
  // Writes applied under the idempotency key (a repeat of the key applies nothing).
  int writesApplied(const std::string& idempotencyKey) const;
  int writesAppliedTotal() const { return writesTotal_; }
  const proto::CrmDealView& deal(std::int64_t dealId) const;

  // ---- the endpoint
  std::string contextJson(UserId user) const;
  std::string pipelinesJson(UserId user, std::int64_t spaceId) const;
  proto::CrmDealPage listDeals(UserId user, const DealQuery& query);
  proto::CrmDealView getDeal(UserId user, std::int64_t dealId) const;
  proto::CrmCompanyDetails getCompany(UserId user, std::int64_t companyId) const;
  // After the company id in the cursor text.
  std::vector<proto::CrmCompanyView> listCompanies(UserId user, std::int64_t spaceId,
                                                   const std::optional<std::string>& cursor) const;
  std::vector<proto::CrmUserView> assignableUsers(UserId user, std::int64_t spaceId,
                                                  std::int64_t segmentId) const;
  std::string search(UserId user, std::int64_t spaceId, const std::string& query,
                     const std::vector<proto::CrmEntityKind>& types) const;
  proto::CrmChangesetView addActivity(UserId user, std::int64_t spaceId,
                                      const std::string& fieldsJson,
                                      const std::string& idempotencyKey,
                                      const std::string& nextStepJson, std::int64_t dealVersion);
  // Both need the write right of the deal's segment and its current version, record their
  // activity, bump the version and replay a known key.
  proto::CrmChangesetView moveStage(UserId user, std::int64_t spaceId, std::int64_t dealId,
                                    std::int64_t version, std::int64_t stageId,
                                    const std::optional<std::string>& closeReason,
                                    const std::string& idempotencyKey);
  proto::CrmChangesetView setNextStep(UserId user, std::int64_t spaceId, std::int64_t dealId,
                                      std::int64_t version, const std::string& nextStep,
                                      const proto::Timestamp& nextStepAt,
                                      std::optional<std::int64_t> assigneeId,
                                      const std::string& idempotencyKey);
  std::string proposalStatus(UserId user, std::int64_t proposalId) const;
  // Creation from the forms' fields; each needs the write right of the segment it lands in,
  // replays a known key and names the new id in item 0 of its changeset.
  proto::CrmChangesetView createDeal(UserId user, std::int64_t spaceId, const std::string& fieldsJson,
                                     const std::string& idempotencyKey);
  proto::CrmChangesetView createCompany(UserId user, std::int64_t spaceId, const std::string& fieldsJson,
                                        const std::string& idempotencyKey);
  proto::CrmChangesetView createContact(UserId user, std::int64_t spaceId, const std::string& fieldsJson,
                                        const std::string& idempotencyKey);
  // The room of a deal once it was made (the dispatcher makes it); checks the user sees the deal.
  std::optional<std::int64_t> dealRoom(UserId user, std::int64_t dealId) const;
  void setDealRoom(std::int64_t dealId, std::int64_t roomId);

 private:
  struct Role {
    std::string role;
    bool canWrite = false;
    bool pdRead = false;
  };
  struct Segment {
    std::int64_t id = 0;
    std::int64_t spaceId = 0;
    std::string name;
    std::map<UserId, Role> roles;
  };
  struct Space {
    std::int64_t id = 0;
    std::string name;
    std::optional<std::string> currency;
    std::string timezone;
    std::optional<std::int64_t> agentRoomId;
    std::set<UserId> admins;
    std::vector<std::int64_t> segments;
    std::vector<std::int64_t> pipelines;
  };
  struct Pipeline {
    std::int64_t id = 0;
    std::int64_t spaceId = 0;
    std::string name;
    std::vector<std::pair<std::int64_t, StageSeed>> stages;  // as stored, out of order
  };
  struct Write {
    std::string arguments;  // what the key was first used with
    proto::CrmChangesetView changeset;
  };

  void checkAllowed(UserId user) const;
  const Space& space(std::int64_t spaceId) const;
  const Segment& segment(std::int64_t segmentId) const;
  // The user's role in the segment; admins get full rights; none: no access.
  std::optional<Role> roleIn(UserId user, const Segment& segment) const;
  bool sees(UserId user, const Space& space) const;
  // One deal write under a key: the replay, the checks, the edit (which names the fields it
  // changed), the activity it leaves and the changeset.
  proto::CrmChangesetView writeDeal(
      UserId user, std::int64_t spaceId, std::int64_t dealId, std::int64_t version,
      const std::string& idempotencyKey, const std::string& arguments,
      proto::CrmActivityType activityType, proto::CrmChangeOperation op,
      const std::function<std::vector<std::string>(proto::CrmDealView&)>& edit);
  // A known key's changeset (the same arguments) or none.
  std::optional<proto::CrmChangesetView> replay(UserId user, const std::string& key, const std::string& arguments) const;
  // The changeset of one created entity, recorded under the key.
  proto::CrmChangesetView recordCreate(UserId user, std::int64_t spaceId, const std::string& key,
                                       const std::string& arguments, proto::CrmEntityKind entity, std::int64_t id);
  // The fields object and the writable segment of the space it names.
  const Segment& writableSegment(UserId user, std::int64_t spaceId, std::int64_t segmentId) const;
  proto::CrmCompanyView companyFor(UserId user, const proto::CrmCompanyView& company) const;
  proto::CrmContactView contactFor(UserId user, const proto::CrmContactView& contact) const;
  proto::CrmDealView dealFor(UserId user, const proto::CrmDealView& deal) const;

  std::function<proto::Timestamp()> now_;
  std::int64_t nextId_ = 1;
  std::map<std::int64_t, Space> spaces_;
  std::map<std::int64_t, Segment> segments_;
  std::map<std::int64_t, Pipeline> pipelines_;
  std::map<std::int64_t, proto::CrmCompanyView> companies_;
  std::map<std::int64_t, proto::CrmContactView> contacts_;
  std::map<std::int64_t, proto::CrmDocumentView> documents_;
  std::map<std::int64_t, proto::CrmDealView> deals_;
  struct Proposal {
    std::optional<std::string> statusJson;  // served as it is when set
    std::int64_t spaceId = 0;
    ProposalSeed seed;
    std::string status = "proposed";
    std::optional<proto::Timestamp> expiresAt;
    std::int64_t roomId = 0;
    std::string eventId;
  };
  std::map<std::int64_t, Proposal> proposals_;
  std::map<std::int64_t, std::int64_t> dealRooms_;
  std::set<UserId> denied_;
  std::map<std::pair<UserId, std::string>, Write> writes_;
  std::map<std::string, int> writesPerKey_;
  int writesTotal_ = 0;
  bool repeatCursor_ = false;
  std::optional<std::string> lastCursor_;
};

}  // namespace kiv::testserver
