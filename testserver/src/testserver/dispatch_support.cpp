// The support-team, ticket, task and object-room methods of `messenger` over the support model.
#include "testserver/dispatch.h"
#include "testserver/support_model.h"

namespace kiv::testserver {

// Here m is the endpoint name and model the Model, unlike in the sibling dispatch code, where m is
// the Model; take care when moving handlers.
void Dispatcher::registerSupportHandlers() {
  Model& model = model_;
  using proto::Json;
  const char* m = "messenger";
  // key and tenant keep the argument names of the team methods in one place. They capture nothing,
  // so the handlers can copy them freely. The tenant may be left out, the product key is read as
  // required.
  const auto key = [](const Call& c) { return c.text("productExternalKey"); };
  const auto tenant = [](const Call& c) { return c.optText("tenantExternalKey"); };

  serve(m, "getSupportTeam", [&model, key, tenant](const Call& c) {
    return model.support().getTeam(c.user(), key(c), tenant(c)).toJson();
  });
  // Passes no tenant, unlike the other team methods, so a tenantExternalKey sent along has no
  // effect here.
  serve(m, "createSupportTeam",
        [&model, key](const Call& c) { return model.support().createTeam(c.user(), key(c)).toJson(); });
  serve(m, "setSupportTeamTimeout", [&model, key, tenant](const Call& c) {
    return model.support().setTimeout(c.user(), key(c), c.integer("minutes"), tenant(c)).toJson();
  });
  serve(m, "addSupportTeamMember", [&model, key, tenant](const Call& c) {
    return model.support().addMemberByEmail(c.user(), key(c), c.text("email"), c.integer("tier"), tenant(c)).toJson();
  });
  // The user to add comes as "messengerUserId", whereas removing a member or changing role or tier
  // reads "targetMessengerUserId". Id and tier are both integers, so their order matters.
  serve(m, "addSupportTeamMemberById", [&model, key, tenant](const Call& c) {
    return model.support()
        .addMemberById(c.user(), key(c), c.integer("messengerUserId"), c.integer("tier"), tenant(c))
        .toJson();
  });
  serve(m, "removeSupportTeamMember", [&model, key, tenant](const Call& c) {
    return model.support().removeMember(c.user(), key(c), c.integer("targetMessengerUserId"), tenant(c)).toJson();
  });
  serve(m, "setSupportTeamMemberRole", [&model, key, tenant](const Call& c) {
    return model.support()
        .setRole(c.user(), key(c), c.integer("targetMessengerUserId"), c.as<proto::SupportTeamRole>("role"), tenant(c))
        .toJson();
  });
  serve(m, "setSupportTeamMemberTier", [&model, key, tenant](const Call& c) {
    return model.support()
        .setTier(c.user(), key(c), c.integer("targetMessengerUserId"), c.integer("tier"), tenant(c))
        .toJson();
  });
  // Acts on the caller's own membership, so no target id is read. The answer is null, while
  // removeSupportTeamMember returns an object.
  serve(m, "leaveSupportTeam", [&model, key, tenant](const Call& c) {
    model.support().leave(c.user(), key(c), tenant(c));
    return Json();
  });

  serve(m, "listMyTickets", [&model](const Call& c) { return listJson(model.support().listMyTickets(c.user())); });
  serve(m, "listMyTasks", [&model](const Call& c) {
    return listJson(model.support().listMyTasks(c.user(), c.text("filter")));
  });
  serve(m, "listRoomTasks", [&model](const Call& c) {
    return listJson(model.support().listRoomTasks(c.user(), c.integer("roomId")));
  });
  serve(m, "listProductObjectRooms", [&model, key](const Call& c) {
    return listJson(model.support().listObjectRooms(c.user(), key(c)));
  });
  serve(m, "joinProductRoom", [&model](const Call& c) {
    return model.support().joinObjectRoom(c.user(), c.integer("roomId")).toJson();
  });
  // Joining answers with an object, leaving with null.
  serve(m, "leaveProductRoom", [&model](const Call& c) {
    model.support().leaveObjectRoom(c.user(), c.integer("roomId"));
    return Json();
  });
}

}  // namespace kiv::testserver
