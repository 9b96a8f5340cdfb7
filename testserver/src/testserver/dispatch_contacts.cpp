// The handlers of the people operations: contacts, requests, labels, trust tokens, nearby
// meetings, contact cards, own teams, profile translations and the avatar.
#include "testserver/dispatch.h"

namespace kiv::testserver {

// Maps the messenger endpoint's people operations onto the model, with the signed-in user as the
// first argument each time, so a client acts as itself and cannot name another caller. Lists go
// through listJson and records through toJson(). Changes without a result answer null, and so do
// lookups whose optional comes back empty.
void Dispatcher::registerContactHandlers() {
  Model& m = model_;
  // Captured by copy in the handlers below; a reference to this local would dangle once
  // registration ends.
  const proto::Json null;
  // Builds its own null instead of capturing the shared one; the answer on the wire is the same.
  serve("messenger", "addContact", [&m](const Call& c) {
    m.addContact(c.user(), c.integer("contactMessengerUserId"));
    return proto::Json();
  });
  serve("messenger", "listIncomingContactRequests", [&m](const Call& c) {
    return listJson(m.listIncomingContactRequests(c.user()));
  });
  serve("messenger", "sendContactRequest", [&m, null](const Call& c) {
    m.sendContactRequest(c.user(), c.integer("toMessengerUserId"));
    return null;
  });
  // Accepting and declining take the id of the request, while sending takes the id of the target
  // user. The two kinds of id have the same type, so the compiler does not catch a mix-up.
  serve("messenger", "acceptContactRequest", [&m](const Call& c) {
    return m.acceptContactRequest(c.user(), c.integer("requestId")).toJson();
  });
  serve("messenger", "declineContactRequest", [&m, null](const Call& c) {
    m.declineContactRequest(c.user(), c.integer("requestId"));
    return null;
  });
  serve("messenger", "getContactRelation", [&m](const Call& c) {
    return m.contactRelation(c.user(), c.integer("otherMessengerUserId")).toJson();
  });
  serve("messenger", "getContactProfile", [&m](const Call& c) {
    return m.contactProfile(c.user(), c.integer("contactMessengerUserId")).toJson();
  });
  // Both strings are read with text() and not optText(), so a call carries the name and the note
  // each time, even when only one of them changes.
  serve("messenger", "setContactMeta", [&m](const Call& c) {
    return m.setContactMeta(c.user(), c.integer("contactMessengerUserId"), c.text("customName"), c.text("note"))
        .toJson();
  });
  serve("messenger", "blockUser", [&m, null](const Call& c) {
    m.blockUser(c.user(), c.integer("targetMessengerUserId"));
    return null;
  });
  serve("messenger", "unblockUser", [&m, null](const Call& c) {
    m.unblockUser(c.user(), c.integer("targetMessengerUserId"));
    return null;
  });
  serve("messenger", "listContactLabels", [&m](const Call& c) { return listJson(m.contactLabels(c.user())); });
  serve("messenger", "createContactLabel",
        [&m](const Call& c) { return m.createContactLabel(c.user(), c.text("name")).toJson(); });
  // Answers the renamed label as a record, so the client needs no second call to see the result.
  serve("messenger", "renameContactLabel", [&m](const Call& c) {
    return m.renameContactLabel(c.user(), c.integer("labelId"), c.text("name")).toJson();
  });
  serve("messenger", "deleteContactLabel", [&m, null](const Call& c) {
    m.deleteContactLabel(c.user(), c.integer("labelId"));
    return null;
  });
  serve("messenger", "listContactLabelAssignments",
        [&m](const Call& c) { return listJson(m.contactLabelAssignments(c.user())); });
  // One method covers both directions: assigned=true puts the label on the contact and false takes
  // it off. The argument order is label first, then contact.
  serve("messenger", "setContactLabelAssigned", [&m, null](const Call& c) {
    m.setContactLabelAssigned(c.user(), c.integer("labelId"), c.integer("contactMessengerUserId"),
                              c.flag("assigned"));
    return null;
  });
  // The kind arrives in its wire form and is decoded by the registry before the model sees it.
  serve("messenger", "issueTrustToken", [&m](const Call& c) {
    return m.issueTrustToken(c.user(), c.as<proto::TrustTokenKind>("kind")).toJson();
  });
  // A token that yields no result answers null, which is a normal reply and not an error.
  serve("messenger", "redeemTrustToken", [&m](const Call& c) {
    auto result = m.redeemTrustToken(c.user(), c.text("token"));
    return result ? result->toJson() : proto::Json();
  });
  serve("messenger", "confirmNearby", [&m](const Call& c) {
    return m.confirmNearby(c.user(), c.integer("peerMessengerUserId")).toJson();
  });
  // A user without a card gets null, so a client can tell this from a card with empty fields.
  serve("messenger", "getMyContactCard", [&m](const Call& c) {
    auto card = m.myContactCard(c.user());
    return card ? card->toJson() : proto::Json();
  });
  // The whole card is decoded as one record, so the client sends the complete card and not single
  // fields. The answer is the card the model returns, which need not be assumed equal to the
  // input.
  serve("messenger", "setMyContactCard", [&m](const Call& c) {
    return m.setMyContactCard(c.user(), c.as<proto::ContactCard>("card")).toJson();
  });
  serve("messenger", "deleteMyContactCard", [&m, null](const Call& c) {
    m.deleteMyContactCard(c.user());
    return null;
  });
  serve("messenger", "listMyTeams", [&m](const Call& c) { return listJson(m.myTeams(c.user())); });
  // The description may be absent; the name is required.
  serve("messenger", "createMyTeam", [&m](const Call& c) {
    return m.createMyTeam(c.user(), c.text("name"), c.optText("description")).toJson();
  });
  serve("messenger", "deleteMyTeam", [&m, null](const Call& c) {
    m.deleteMyTeam(c.user(), c.integer("teamId"));
    return null;
  });
  serve("messenger", "listMyTeamMembers",
        [&m](const Call& c) { return listJson(m.myTeamMembers(c.user(), c.integer("teamId"))); });
  // teamId goes before messengerUserId, as in the removal below; both are integers, so the order
  // is not checked by the compiler.
  serve("messenger", "addMyTeamMember", [&m, null](const Call& c) {
    m.addMyTeamMember(c.user(), c.integer("teamId"), c.integer("messengerUserId"));
    return null;
  });
  serve("messenger", "removeMyTeamMember", [&m, null](const Call& c) {
    m.removeMyTeamMember(c.user(), c.integer("teamId"), c.integer("messengerUserId"));
    return null;
  });
  // Takes no member id: the one who leaves is the caller. Removing somebody else goes through
  // removeMyTeamMember.
  serve("messenger", "leaveMyTeam", [&m, null](const Call& c) {
    m.leaveMyTeam(c.user(), c.integer("teamId"));
    return null;
  });
  serve("messenger", "listMyProfileTranslations",
        [&m](const Call& c) { return listJson(m.profileTranslations(c.user())); });
  // Only the locale is required. The four profile fields are optional one by one, and the model
  // may return no translation at all, which is answered as null.
  serve("messenger", "setProfileTranslation", [&m](const Call& c) {
    auto t = m.setProfileTranslation(c.user(), c.text("locale"), c.optText("displayName"), c.optText("about"),
                                     c.optText("jobTitle"), c.optText("company"));
    return t ? t->toJson() : proto::Json();
  });
  // The locale alone picks the translation, since the user is already fixed by the call.
  serve("messenger", "deleteProfileTranslation", [&m, null](const Call& c) {
    m.deleteProfileTranslation(c.user(), c.text("locale"));
    return null;
  });
  // bytes() supplies the image as binary data, with its type passed separately as text. The
  // model's result is a plain value, so it is wrapped directly instead of through toJson().
  serve("messenger", "uploadUserAvatar", [&m](const Call& c) {
    return proto::Json(m.uploadUserAvatar(c.user(), c.bytes("bytes"), c.text("mimeType")));
  });
}

}  // namespace kiv::testserver
