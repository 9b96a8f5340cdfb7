// The people facades of a signed-in runtime against the test server: every operation with
// its wire arguments, the state errors, the event wiring, translations and the avatar.
#include <QNetworkAccessManager>
#include <QNetworkReply>

#include "contacts/kiv_messenger_contact_cards.h"
#include "contacts/kiv_messenger_contacts.h"
#include "contacts/kiv_messenger_teams.h"
#include "pulse_test_support.h"

namespace kiv::messenger::testing {
namespace {

// Tests act as the signed-in user `me` on two other accounts, and can check both ends of a call:
// the requests the server recorded and the state its model holds.
class PeopleServer : public PulseServerFixture {
 protected:
  void SetUp() override {
    PulseServerFixture::SetUp();
    bob = account("bob@example.test", "Bob");
    cy = account("cy@example.test", "Cyrus");
  }
  // The last call of `method`: its arguments in wire order, without "method".
  std::string lastArgs(const char* method) const {
    // Takes the newest recorded call, so a method sent several times in one test is judged by its
    // latest use. The marker for an unsent method is no JSON object, so it cannot equal an
    // expected argument string.
    const auto calls = server->http().requestsFor(QStringLiteral("messenger"), method);
    if (calls.empty()) return "<not sent>";
    proto::Json body = calls.back().json();
    body.erase("method");
    // The whole body is compared as text, which makes key order and explicit nulls part of the
    // check, not just the values.
    return body.dump();
  }
  testserver::UserId bob = 0;
  testserver::UserId cy = 0;
};

// The steps build on one another in one session: the relation and profile checks need the contact
// added first, and the team calls need the id that creation returned. Moving a step can change
// what the later ones find.
TEST_F(PeopleServer, EveryOperationSendsItsWireArguments) {
  auto& contacts = runtime->contacts();
  auto& teams = runtime->teams();
  auto& cards = runtime->contactCards();
  const std::string b = std::to_string(bob);
  const std::string c = std::to_string(cy);

  finish(contacts.addContact(bob));
  EXPECT_EQ(lastArgs("addContact"), R"({"contactMessengerUserId":)" + b + "}");
  EXPECT_TRUE(finish(contacts.relation(bob)).isContact);
  EXPECT_EQ(lastArgs("getContactRelation"), R"({"otherMessengerUserId":)" + b + "}");
  // A note left out goes on the wire as an empty string, unlike the note of a contact request or
  // the colour of a label, which go as null.
  auto profile = finish(contacts.setMeta(bob, std::string("Bobby"), std::nullopt));
  EXPECT_EQ(profile.customName, "Bobby");
  EXPECT_EQ(lastArgs("setContactMeta"), R"({"contactMessengerUserId":)" + b + R"(,"customName":"Bobby","note":""})");
  EXPECT_TRUE(finish(contacts.getProfile(bob)).knownViaManualContact);
  finish(contacts.blockUser(cy));
  EXPECT_EQ(lastArgs("blockUser"), R"({"targetMessengerUserId":)" + c + "}");
  EXPECT_TRUE(finish(contacts.relation(cy)).blockedByMe);
  finish(contacts.unblockUser(cy));
  EXPECT_EQ(lastArgs("unblockUser"), R"({"targetMessengerUserId":)" + c + "}");
  // Cy was unblocked just before. The first request passes, and a second one to the same person
  // straight after is refused with its own exception type.
  finish(contacts.sendContactRequest(cy));
  EXPECT_EQ(lastArgs("sendContactRequest"), R"({"toMessengerUserId":)" + c + R"(,"note":null})");
  EXPECT_THROW(finish(contacts.sendContactRequest(cy)), proto::RateLimitExceededException);

  // The server gives the label its id, so the expected strings further down are built from the
  // answer.
  const auto label = finish(contacts.createLabel("Work"));
  EXPECT_EQ(lastArgs("createContactLabel"), R"({"name":"Work","colorHex":null})");
  const std::string l = std::to_string(*label.id);
  finish(contacts.renameLabel(*label.id, "Job"));
  EXPECT_EQ(lastArgs("renameContactLabel"), R"({"labelId":)" + l + R"(,"name":"Job","colorHex":null})");
  finish(contacts.setLabelAssigned(true, bob, *label.id));
  EXPECT_EQ(lastArgs("setContactLabelAssigned"),
            R"({"labelId":)" + l + R"(,"contactMessengerUserId":)" + b + R"(,"assigned":true})");
  // Bob is the one person the label was put on, hence a single assignment.
  EXPECT_EQ(finish(contacts.listLabelAssignments()).size(), 1u);
  EXPECT_EQ(finish(contacts.listLabels()).at(0).name, "Job");
  finish(contacts.deleteLabel(*label.id));
  EXPECT_EQ(lastArgs("deleteContactLabel"), R"({"labelId":)" + l + "}");

  const auto issued = finish(contacts.issueTrustToken(proto::TrustTokenKind::invite));
  EXPECT_EQ(lastArgs("issueTrustToken"), R"({"kind":"invite"})");
  // A token the server does not know gives an empty result, not an exception.
  EXPECT_FALSE(finish(contacts.redeemTrustToken("unknown")).has_value());
  // Cy has not confirmed from the other side, so the call succeeds but reports no match.
  EXPECT_FALSE(finish(contacts.confirmNearby(cy)).matched);
  EXPECT_EQ(lastArgs("confirmNearby"), R"({"peerMessengerUserId":)" + c + "}");

  auto room = finish(runtime->rooms().createDirect(bob));
  finish(contacts.shareContact(cy, room.id));
  // Sharing a contact goes out as an ordinary sendMessage with its own message type and an empty
  // body. Its fields are checked one by one because the transaction id has a part that the test
  // does not predict.
  const auto share = server->http().requestsFor(QStringLiteral("messenger"), "sendMessage").back().json();
  EXPECT_EQ(share["msgType"], "kiv.contact_card");
  EXPECT_EQ(share["body"], "");
  EXPECT_EQ(share["sharedContactMessengerUserId"], cy);
  // The id begins with the shared person and the room: for person 3 and room 7 it would start
  // "share-3-7-". The rest is left open.
  EXPECT_TRUE(share["clientTxnId"].get<std::string>().starts_with("share-" + c + "-" + std::to_string(room.id) + "-"));

  const auto team = finish(teams.create("Crew", std::nullopt));
  EXPECT_EQ(lastArgs("createMyTeam"), R"({"name":"Crew","description":null})");
  const std::string t = std::to_string(team.id);
  finish(teams.addMember(bob, team.id));
  EXPECT_EQ(lastArgs("addMyTeamMember"), R"({"teamId":)" + t + R"(,"messengerUserId":)" + b + "}");
  // Creating the team made its creator a member, so adding Bob gives two.
  EXPECT_EQ(finish(teams.members(team.id)).size(), 2u);
  EXPECT_EQ(finish(teams.list()).size(), 1u);
  // No account has this id, and the refusal arrives as a typed exception.
  EXPECT_THROW(finish(teams.addMember(987654, team.id)), proto::TeamPeerUnknownException);
  finish(teams.removeMember(bob, team.id));
  EXPECT_EQ(lastArgs("removeMyTeamMember"), R"({"teamId":)" + t + R"(,"messengerUserId":)" + b + "}");
  EXPECT_THROW(finish(teams.leave(team.id)), proto::TeamAccessDeniedException);  // the owner stays
  // Deletion works after the refused leave, so that refusal left the team in place.
  finish(teams.deleteTeam(team.id));
  EXPECT_EQ(lastArgs("deleteMyTeam"), R"({"teamId":)" + t + "}");

  proto::ContactCard card;
  card.template_ = "classic";
  card.phone = "+1 555";
  // The phone is marked for contacts, yet the owner still reads it back in full below.
  card.contactsOnlyFields = {"phone"};
  EXPECT_EQ(finish(cards.setMy(card)).messengerUserId, me);
  EXPECT_EQ(finish(cards.getMy())->phone, "+1 555");
  finish(cards.deleteMy());
  EXPECT_FALSE(finish(cards.getMy()).has_value());
  EXPECT_FALSE(finish(cards.get(me)).has_value());  // "no card" for everyone now
  (void)issued;
}

TEST_F(PeopleServer, RequestsAcceptedOpenTheChatAndTheCountFollows) {
  std::vector<int> heard;
  auto sub = runtime->contacts().incomingRequestCount().changes().listen([&heard](int n) { heard.push_back(n); });
  auto other = signInRuntime("bob@example.test");
  // KivMessenger points at one runtime at a time. It is switched to Bob's for his call and back
  // again before the first runtime is used.
  KivMessenger::setRuntimeForTesting(other.get());
  finish(other->contacts().sendContactRequest(me));
  KivMessenger::setRuntimeForTesting(runtime.get());
  // This side has made no request of its own yet; the count rises from what the server pushes, so
  // the test has to wait for it.
  ASSERT_TRUE(pump([&] { return runtime->contacts().incomingRequestCount().value() == 1; }));
  const auto requests = finish(runtime->contacts().listIncomingRequests());
  ASSERT_EQ(requests.size(), 1u);
  const auto room = finish(runtime->contacts().acceptContactRequest(requests[0].requestId));
  EXPECT_EQ(room.roomType, proto::RoomType::direct);
  // A read started after the accept's own (the stream telling of the request) has the last
  // word on the count, so the count may settle a moment after the accept returns.
  EXPECT_TRUE(pump([&] { return runtime->contacts().incomingRequestCount().value() == 0; }));
  // Asked from Bob's side: accepting made the accepting user a contact of the sender.
  EXPECT_TRUE(server->model().isContact(bob, me));
  finish(other->dispose());
}

TEST_F(PeopleServer, TrustTokensAndNearbyMakeContacts) {
  const auto issued = finish(runtime->contacts().issueTrustToken(proto::TrustTokenKind::qr));
  auto other = signInRuntime("bob@example.test");
  KivMessenger::setRuntimeForTesting(other.get());
  const auto redeemed = finish(other->contacts().redeemTrustToken(issued.token));
  ASSERT_TRUE(redeemed);
  // The redeemer learns who issued the token: Bob's new contact is the signed-in user of the first
  // runtime.
  EXPECT_EQ(redeemed->contactMessengerUserId, me);
  // Nearby: matched once both sides confirmed.
  EXPECT_FALSE(finish(other->contacts().confirmNearby(cy)).matched);
  auto third = signInRuntime("cy@example.test");
  KivMessenger::setRuntimeForTesting(third.get());
  // Bob confirmed Cy earlier, so this second confirmation completes the pair and the answer names
  // Bob.
  const auto met = finish(third->contacts().confirmNearby(bob));
  EXPECT_TRUE(met.matched);
  EXPECT_EQ(met.contactMessengerUserId, bob);
  EXPECT_TRUE(server->model().isContact(bob, cy));
  KivMessenger::setRuntimeForTesting(runtime.get());
  // The token never appears in what the client reports.
  for (const auto& r : reporter->entries) EXPECT_EQ(r.text.find(issued.token), std::string::npos);
  finish(other->dispose());
  finish(third->dispose());
}

TEST_F(PeopleServer, MetaEventsDropTheLabelCaches) {
  auto& contacts = runtime->contacts();
  finish(contacts.createLabel("A"));
  finish(contacts.listLabels());
  const auto asked = [this] {
    return server->http().requestsFor(QStringLiteral("messenger"), "listContactLabels").size();
  };
  // Counted after the listing that filled the cache, so a further request must come from a later
  // call.
  const auto before = asked();
  finish(contacts.listLabels());
  EXPECT_EQ(asked(), before);  // cached
  // Changed in the server's model directly, so the client can learn of it from the event alone.
  server->model().touchContactMeta(me);
  // The event arrives over the stream; the next listing then asks the server.
  for (int i = 0; i < 20 && asked() == before; ++i) {
    // The stream needs real time to deliver. The loop ends at the first new request or after 20
    // tries, so the final count shows exactly one extra read.
    pauseRealTime();
    finish(contacts.listLabels());
  }
  EXPECT_EQ(asked(), before + 1);
}

TEST_F(PeopleServer, GettersAndStateErrors) {
  EXPECT_EQ(stateError([&] { runtime->teams(); }), "no state error");
  // The function object is taken while the runtime lives and called after it is disposed. It must
  // then fail with a state error.
  auto adder = runtime->contacts().contactAdder();
  finish(runtime->dispose());
  EXPECT_EQ(stateError([&] { runtime->contacts(); }),
            "KivMessengerContacts отсутствует. KivMessenger.init() не вызван или dispose() уже отработал.");
  EXPECT_EQ(stateError([&] { runtime->teams(); }),
            "KivMessengerTeams отсутствует. KivMessenger.init() не вызван или dispose() уже отработал.");
  EXPECT_EQ(stateError([&] { runtime->contactCards(); }),
            "KivMessengerContactCards отсутствует. KivMessenger.init() не вызван или dispose() уже отработал.");
  // Equal counts before and after show that the late call failed before anything was sent.
  const auto calls = server->http().requests().size();
  EXPECT_EQ(stateError([&] { finish(adder(bob)); }),
            "MessengerSessionManager отсутствует. KivMessenger.init() ещё не вызван или dispose() уже отработал.");
  EXPECT_EQ(server->http().requests().size(), calls);
}

TEST_F(PeopleServer, TranslationsAndAvatar) {
  auto t = finish(KivMessenger::setProfileTranslation(QStringLiteral("ru"), QStringLiteral("Анна")));
  ASSERT_TRUE(t);
  // Fields that were not given travel as explicit nulls.
  EXPECT_EQ(lastArgs("setProfileTranslation"),
            R"({"locale":"ru","displayName":"Анна","about":null,"jobTitle":null,"company":null})");
  auto listed = finish(KivMessenger::listMyProfileTranslations());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].displayName, "Анна");
  finish(KivMessenger::deleteProfileTranslation(QStringLiteral("ru")));
  EXPECT_TRUE(finish(KivMessenger::listMyProfileTranslations()).empty());

  // Seven bytes that begin like a PNG but hold no picture: the test is about the bytes coming back
  // unchanged, not about decoding.
  const proto::Bytes png{0x89, 'P', 'N', 'G', 1, 2, 3};
  const QString url = finish(KivMessenger::uploadUserAvatar(png, QStringLiteral("image/png")));
  // A plain network manager fetches the address, so it has to work without anything the runtime
  // might add to a request.
  QNetworkAccessManager net;
  QNetworkReply* reply = net.get(QNetworkRequest(QUrl(url)));
  ASSERT_TRUE(pump([&] { return reply->isFinished(); }));
  const QByteArray body = reply->readAll();
  EXPECT_EQ(body, QByteArray(reinterpret_cast<const char*>(png.data()), static_cast<qsizetype>(png.size())));
  reply->deleteLater();
  // The upload also made the address the user's avatar in the server's model.
  EXPECT_EQ(server->model().avatarUrlOf(me), url.toStdString());
}

}  // namespace
}  // namespace kiv::messenger::testing
