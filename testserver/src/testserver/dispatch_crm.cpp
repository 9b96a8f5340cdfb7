// The `crm` endpoint over the CRM model. The four methods whose result is text answer JSON
// strings holding JSON.
#include "testserver/dispatch.h"

namespace kiv::testserver {

// Serves the CRM calls from the CrmModel, whose reference is taken once at registration and shared
// by the handlers, so that object must live as long as the dispatcher. Most calls are a direct
// pass of caller, ids and text. Creating a deal room is the exception: it joins the CRM model,
// which remembers the room, with the messenger model, which owns it.
void Dispatcher::registerCrmHandlers() {
  CrmModel& crm = model_.crm();
  using proto::Json;
  // Wrapping text in Json makes a JSON string and does not parse it: the text {"a":1} travels as
  // "{\"a\":1}", and the client has to decode it a second time.
  serve("crm", "getContext", [&crm](const Call& c) { return Json(crm.contextJson(c.user())); });
  serve("crm", "listPipelines", [&crm](const Call& c) {
    return Json(crm.pipelinesJson(c.user(), c.integer("spaceId")));
  });
  // The filters are gathered in a query object and stay empty when not given. overdue therefore
  // has three states: true, false and no filter.
  serve("crm", "listDeals", [&crm](const Call& c) {
    CrmModel::DealQuery q;
    q.spaceId = c.integer("spaceId");
    q.cursor = c.optText("cursor");
    q.ownerUserId = c.optInteger("ownerUserId");
    q.segmentId = c.optInteger("segmentId");
    q.assigneeId = c.optInteger("assigneeId");
    q.overdue = c.optFlag("overdue");
    q.text = c.optText("text");
    return crm.listDeals(c.user(), q).toJson();
  });
  serve("crm", "getDeal",
        [&crm](const Call& c) { return crm.getDeal(c.user(), c.integer("id")).toJson(); });
  serve("crm", "getCompany",
        [&crm](const Call& c) { return crm.getCompany(c.user(), c.integer("id")).toJson(); });
  // The answer is a bare array, with no cursor of its own beside the items.
  serve("crm", "listCompanies", [&crm](const Call& c) {
    return listJson(crm.listCompanies(c.user(), c.integer("spaceId"), c.optText("cursor")));
  });
  serve("crm", "getAssignableUsers", [&crm](const Call& c) {
    return listJson(crm.assignableUsers(c.user(), c.integer("spaceId"), c.integer("segmentId")));
  });
  serve("crm", "search", [&crm](const Call& c) {
    return Json(crm.search(c.user(), c.integer("spaceId"), c.text("query"),
                           c.as<std::vector<proto::CrmEntityKind>>("types")));
  });
  // The fields and the next step stay JSON text here; reading them is left to the model. The
  // idempotency key and the deal version are passed along for it to judge.
  serve("crm", "addActivity", [&crm](const Call& c) {
    return crm
        .addActivity(c.user(), c.integer("spaceId"), c.text("fieldsJson"), c.text("idempotencyKey"),
                     c.text("nextStepJson"), c.integer("dealVersion"))
        .toJson();
  });
  // Four integers follow each other as space, deal, version and stage; a wrong order would still
  // compile.
  serve("crm", "moveStage", [&crm](const Call& c) {
    return crm
        .moveStage(c.user(), c.integer("spaceId"), c.integer("dealId"), c.integer("version"), c.integer("stageId"),
                   c.optText("closeReason"), c.text("idempotencyKey"))
        .toJson();
  });
  // The time is required and decoded by the registry, while the assignee may be left out.
  serve("crm", "setNextStep", [&crm](const Call& c) {
    return crm
        .setNextStep(c.user(), c.integer("spaceId"), c.integer("dealId"), c.integer("version"), c.text("nextStep"),
                     c.as<proto::Timestamp>("nextStepAt"), c.optInteger("assigneeId"), c.text("idempotencyKey"))
        .toJson();
  });
  serve("crm", "createDeal", [&crm](const Call& c) {
    return crm.createDeal(c.user(), c.integer("spaceId"), c.text("fieldsJson"), c.text("idempotencyKey")).toJson();
  });
  serve("crm", "createCompany", [&crm](const Call& c) {
    return crm.createCompany(c.user(), c.integer("spaceId"), c.text("fieldsJson"), c.text("idempotencyKey")).toJson();
  });
  serve("crm", "createContact", [&crm](const Call& c) {
    return crm.createContact(c.user(), c.integer("spaceId"), c.text("fieldsJson"), c.text("idempotencyKey")).toJson();
  });
  // A real group room of the deal, marked as the deal's; the same room on a repeat, joined by
  // whoever else may read the deal.
  serve("crm", "getOrCreateDealRoom", [this, &crm](const Call& c) {
    const std::int64_t dealId = c.integer("dealId");
    // A known room ends the call here. The caller is added to it first, so that the returned id is
    // a room they belong to.
    if (auto room = crm.dealRoom(c.user(), dealId)) {
      model_.addRoomMember(*room, c.user());
      return Json(*room);
    }
    // Read before the group is created, so an exception from this lookup leaves no stray room
    // behind. It also supplies the title for the room.
    const proto::CrmDealView deal = crm.getDeal(c.user(), dealId);
    const std::int64_t room = model_.createGroup(c.user(), deal.title, {}, std::nullopt).id;
    // The id is stored as text, so deal 42 is marked as "crm_deal" with "42".
    model_.setRoomProductEntity(room, std::string("crm_deal"), std::to_string(dealId));
    // This link is what makes a repeat find the room: if the first call for deal 42 creates room
    // 7, the next one gets 7 from dealRoom. Without it each call would create another group.
    crm.setDealRoom(dealId, room);
    return Json(room);
  });
  serve("crm", "getProposalStatus", [&crm](const Call& c) {
    return Json(crm.proposalStatus(c.user(), c.integer("proposalId")));
  });
}

}  // namespace kiv::testserver
