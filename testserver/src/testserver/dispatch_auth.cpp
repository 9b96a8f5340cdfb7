// The emailAuth endpoint: sign-up, verification, sign-in and sign-out, passwords, account
// removal and device sessions. Every method is unauthenticated; the device session travels
// as the argument sessionToken.
#include "testserver/dispatch.h"

namespace kiv::testserver {

// Binds each emailAuth call to one model operation: the lambda reads the checked arguments from
// the Call, runs the model and turns the result into the JSON answer. Callers are known by their
// arguments alone, so a handler here must not use c.user(), which is set for authenticated methods
// only. A record answers through toJson(), a plain value is wrapped in Json, and an operation
// without a result answers null.
void Dispatcher::registerAuthHandlers() {
  Model& m = model_;
  using proto::Json;
  const Json null;
  // Adapts an operation without a result to the Handler signature. op and null are captured by
  // copy because the handler is called after this function has returned, when its locals no longer
  // exist.
  auto none = [this, null](const char* method, std::function<void(const Call&)> op) {
    serve("emailAuth", method, [op, null](const Call& c) {
      op(c);
      return null;
    });
  };

  // The platform is an enumeration, so the registry decodes it through as<>; the opt arguments
  // reach the model as empty optionals when the client gives no value.
  serve("emailAuth", "signUp", [&m](const Call& c) {
    return m
        .signUp(c.text("email"), c.text("password"), c.text("username"), c.optText("displayName"),
                c.as<proto::DevicePlatform>("platform"), c.optText("deviceName"),
                c.optText("appVersion"))
        .toJson();
  });
  serve("emailAuth", "verifyEmail", [&m](const Call& c) {
    return m.verifyEmail(c.text("sessionToken"), c.text("code")).toJson();
  });
  none("resendVerification", [&m](const Call& c) { m.resendVerification(c.text("sessionToken")); });
  serve("emailAuth", "getAccountVerifiedStatus",
        [&m](const Call& c) { return Json(m.accountVerified(c.text("sessionToken"))); });
  serve("emailAuth", "checkUsernameAvailable",
        [&m](const Call& c) { return Json(m.usernameAvailable(c.text("username"))); });
  serve("emailAuth", "signIn", [&m](const Call& c) {
    return m
        .signIn(c.text("email"), c.text("password"), c.as<proto::DevicePlatform>("platform"),
                c.optText("deviceName"), c.optText("appVersion"))
        .toJson();
  });
  none("signOut", [&m](const Call& c) { m.signOut(c.text("sessionToken")); });
  none("requestPasswordReset", [&m](const Call& c) { m.requestPasswordReset(c.text("email")); });
  // No session is involved here: the e-mail address and the code together stand for the caller.
  none("confirmPasswordReset", [&m](const Call& c) {
    m.confirmPasswordReset(c.text("email"), c.text("code"), c.text("newPassword"));
  });
  none("changePassword", [&m](const Call& c) {
    m.changePassword(c.text("sessionToken"), c.text("currentPassword"), c.text("newPassword"));
  });
  none("deleteMyAccount",
       [&m](const Call& c) { m.deleteMyAccount(c.text("sessionToken"), c.text("password")); });
  // Starting from Json::array() makes an empty device list answer [] and not null.
  serve("emailAuth", "listMyDevices", [&m](const Call& c) {
    Json out = Json::array();
    for (const auto& d : m.listMyDevices(c.text("sessionToken"))) out.push_back(d.toJson());
    return out;
  });
  // The token names the calling session, while the session to revoke is given by its numeric id.
  serve("emailAuth", "revokeDevice", [&m](const Call& c) {
    return Json(m.revokeDevice(c.text("sessionToken"), c.integer("targetSessionId")));
  });
  serve("emailAuth", "signOutAllOtherDevices",
        [&m](const Call& c) { return Json(m.signOutAllOtherDevices(c.text("sessionToken"))); });
  serve("emailAuth", "updateMyDeviceInfo", [&m](const Call& c) {
    return Json(m.updateMyDeviceInfo(c.text("sessionToken"), c.as<proto::DevicePlatform>("platform"),
                                     c.optText("deviceName"), c.optText("appVersion")));
  });
}

}  // namespace kiv::testserver
