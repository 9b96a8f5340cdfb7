// The call signalling methods: sendCallEvent, getTurnCredentials, listCallHistory and the
// group-call roster methods.
#include "testserver/dispatch.h"

namespace kiv::testserver {

// Hands call signalling, TURN credentials, conference state and call history to the model. Methods
// that change a conference or a screen share pass c.session() as well as c.user(), because one
// user may be signed in on several sessions and each has its own party. Reading the state needs
// only the user.
void Dispatcher::registerCallHandlers() {
  Model& m = model_;
  using proto::Json;
  serve("messenger", "sendCallEvent", [&m](const Call& c) {
    // Null has to be tested before decoding, since the vector type has no empty-optional state.
    // Null gives nullopt, while [] gives a present but empty list, so the model can tell the two
    // apart.
    auto optCandidates = [&c]() -> std::optional<std::vector<proto::CallIceCandidate>> {
      const auto& v = c.args().at("candidates");
      if (v.is_null()) return std::nullopt;
      return c.as<std::vector<proto::CallIceCandidate>>("candidates");
    };
    m.sendCallEvent(c.user(), c.integer("roomId"), c.as<proto::CallEventType>("eventType"),
                    c.text("callId"), c.text("partyId"), c.optText("sdp"), optCandidates(),
                    c.optText("hangupReason"), c.optText("selectedPartyId"), c.optText("sdpType"));
    return Json();
  });
  // The one handler here that ignores the caller; the model's JSON is passed on as it is.
  serve("messenger", "getTurnCredentials", [&m](const Call&) { return m.turnCredentialsJson(); });
  serve("messenger", "joinConference", [&m](const Call& c) {
    return m.joinConference(c.user(), c.session(), c.integer("roomId"), c.text("partyId")).toJson();
  });
  // No partyId is sent: the session tells the model which party leaves, so the same user's other
  // devices can stay.
  serve("messenger", "leaveConference", [&m](const Call& c) {
    m.leaveConference(c.user(), c.session(), c.integer("roomId"));
    return Json();
  });
  // An empty state answers null instead of a record.
  serve("messenger", "getConference", [&m](const Call& c) {
    auto state = m.getConference(c.user(), c.integer("roomId"));
    return state ? state->toJson() : Json();
  });
  serve("messenger", "startScreenShare", [&m](const Call& c) {
    return m.startScreenShare(c.user(), c.session(), c.integer("roomId"), c.text("partyId"))
        .toJson();
  });
  // Like leaving, stopping relies on the session alone, whereas starting also names the partyId.
  serve("messenger", "stopScreenShare", [&m](const Call& c) {
    m.stopScreenShare(c.user(), c.session(), c.integer("roomId"));
    return Json();
  });
  serve("messenger", "listCallHistory", [&m](const Call& c) {
    Json out = Json::array();
    for (const auto& e : m.callHistory(c.user(), c.integer("limit"))) out.push_back(e.toJson());
    return out;
  });
}

}  // namespace kiv::testserver
