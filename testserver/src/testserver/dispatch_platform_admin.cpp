// The handlers of the platform administration endpoint "connectTenantAdmin"; the rights live in
// PlatformAdminModel.
#include "testserver/dispatch.h"
#include "testserver/platform_admin_model.h"

namespace kiv::testserver {

// Each handler passes the calling user first, since the model needs it to decide on the rights.
// Method names and argument keys are plain strings that the compiler cannot check: changing one
// changes what a client has to send.
void Dispatcher::registerPlatformAdminHandlers() {
  Model& m = model_;
  using proto::Json;
  const char* ep = "connectTenantAdmin";
  // The explicit reference return type matters: without it the lambda would return a copy of the
  // PlatformAdminModel, and changes made by a handler would be lost with it. The handlers copy
  // this small lambda, and it asks the model for the object anew on each call.
  const auto admin = [&m]() -> PlatformAdminModel& { return m.platformAdmin(); };

  serve(ep, "isPlatformAdmin", [admin](const Call& c) { return Json(admin().isPlatformAdmin(c.user())); });
  serve(ep, "listTenants", [admin](const Call& c) { return listJson(admin().listTenants(c.user())); });
  serve(ep, "listDeliveryHealth", [admin](const Call& c) { return listJson(admin().listDeliveryHealth(c.user())); });
  // The new tenant's key is read as "externalKey"; the methods that act on an existing tenant read
  // it as "tenantExternalKey".
  serve(ep, "createTenant", [admin](const Call& c) {
    return admin().createTenant(c.user(), c.text("externalKey"), c.text("name")).toJson();
  });
  serve(ep, "listProducts", [admin](const Call& c) {
    return listJson(admin().listProducts(c.user(), c.text("tenantExternalKey")));
  });
  // The owner can be named by email, by user id, by both or by neither. All four cases are passed
  // on as they come, so the choice between them is up to the model.
  serve(ep, "provisionSupportTeam", [admin](const Call& c) {
    admin().provisionSupportTeam(c.user(), c.text("tenantExternalKey"), c.text("productExternalKey"),
                                 c.optText("ownerEmail"), c.optInteger("ownerMessengerUserId"));
    return Json();
  });
  // Here the product's own key is "externalKey", while deleteProduct and provisionSupportTeam read
  // "productExternalKey". Unlike createTenant and createTeam, the answer is null and not the
  // created object.
  serve(ep, "createProduct", [admin](const Call& c) {
    admin().createProduct(c.user(), c.text("tenantExternalKey"), c.text("externalKey"), c.text("displayName"));
    return Json();
  });
  serve(ep, "deleteProduct", [admin](const Call& c) {
    admin().deleteProduct(c.user(), c.text("tenantExternalKey"), c.text("productExternalKey"));
    return Json();
  });
  serve(ep, "listTeams", [admin](const Call& c) { return listJson(admin().listTeams(c.user(), c.text("tenantExternalKey"))); });
  serve(ep, "createTeam", [admin](const Call& c) {
    return admin().createTeam(c.user(), c.text("tenantExternalKey"), c.text("name"), c.optText("description")).toJson();
  });
  // The team id travels together with the tenant key, so the model can check that the two belong
  // together.
  serve(ep, "deleteTeam", [admin](const Call& c) {
    admin().deleteTeam(c.user(), c.text("tenantExternalKey"), c.integer("teamId"));
    return Json();
  });
  serve(ep, "listTeamMembers", [admin](const Call& c) {
    return listJson(admin().listTeamMembers(c.user(), c.text("tenantExternalKey"), c.integer("teamId")));
  });
  serve(ep, "addTeamMember", [admin](const Call& c) {
    admin().addTeamMember(c.user(), c.text("tenantExternalKey"), c.integer("teamId"), c.integer("messengerUserId"));
    return Json();
  });
  serve(ep, "removeTeamMember", [admin](const Call& c) {
    admin().removeTeamMember(c.user(), c.text("tenantExternalKey"), c.integer("teamId"), c.integer("messengerUserId"));
    return Json();
  });
  serve(ep, "listTenantSupport", [admin](const Call& c) {
    return listJson(admin().listTenantSupport(c.user(), c.text("tenantExternalKey")));
  });
  serve(ep, "addTenantSupportMember", [admin](const Call& c) {
    admin().addTenantSupportMember(c.user(), c.text("tenantExternalKey"), c.integer("messengerUserId"),
                                   c.optInteger("tier"));
    return Json();
  });
  serve(ep, "removeTenantSupportMember", [admin](const Call& c) {
    admin().removeTenantSupportMember(c.user(), c.text("tenantExternalKey"), c.integer("messengerUserId"));
    return Json();
  });
  serve(ep, "enableAndGenerate", [admin](const Call& c) {
    return Json(admin().enableAndGenerate(c.user(), c.text("tenantExternalKey")));
  });
  // With no grace period given the model gets an empty optional, not 0, so any default has to be
  // chosen there.
  serve(ep, "rotateSecret", [admin](const Call& c) {
    return Json(admin().rotateSecret(c.user(), c.text("tenantExternalKey"), c.optInteger("graceSeconds")));
  });
  serve(ep, "disable", [admin](const Call& c) {
    admin().disable(c.user(), c.text("tenantExternalKey"));
    return Json();
  });
  serve(ep, "listAuditEvents", [admin](const Call& c) {
    return listJson(admin().listAuditEvents(c.user(), c.text("tenantExternalKey"), c.integer("limit")));
  });
}

}  // namespace kiv::testserver
