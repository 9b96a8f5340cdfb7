/*
 * Fills a test server's model with ready-made rooms by calling the model as the demo user would.
 * It takes the demo user and two contacts from a base seed that must already have run, creates the
 * other accounts itself, and returns the room ids so that callers can find the rooms. Order
 * matters within each room: the room and its members come first, then roles, bans and messages.
 */
#include "testserver/group_admin_demo_seed.h"

#include "testserver/integration_model.h"

#include <string>
#include <vector>

namespace kiv::testserver {

GroupAdminDemo seedGroupAdminDemo(Model& model, const DemoSeed& seed) {
  GroupAdminDemo out;
  const UserId me = seed.demo.userId;
  auto account = [&model](const std::string& handle, const std::string& name) {
    return model.createAccount(handle + "@quorvale.test", "not-used-" + handle, handle, name, true).userId;
  };
  // The seed must hold at least two contacts; at() throws otherwise.
  const UserId admin = seed.contacts.at(0).userId;
  const UserId muted = seed.contacts.at(1).userId;
  const UserId quiet = account("ivo", "Ivo Brandt");
  const UserId gone1 = account("rex", "Rex Palmer");
  const UserId gone2 = account("lia", "Lia Moreau");
  out.crewRoomId = model.addGroupRoom(me, "Design crew", {admin, muted, quiet, gone1, gone2});
  model.setRoomMemberRole(me, out.crewRoomId, admin, proto::RoomMemberRole::admin);
  model.addRoomMember(out.crewRoomId, model.addBotUser("Crew Bot"));
  model.setWriteBan(me, out.crewRoomId, muted, true, std::nullopt);
  model.banUser(me, out.crewRoomId, gone1);
  model.banUser(me, out.crewRoomId, gone2);
  model.postMessage(out.crewRoomId, admin, "New mock-ups are in the shared folder.");
  // A group with integrations: an autopost that has posted and a webhook bot.
  out.releaseRoomId = model.addGroupRoom(me, "Release train", {admin});
  auto& integrations = model.integrations();
  const auto autopost = integrations.createWebhook(me, out.releaseRoomId, "CI · Deploy");
  integrations.post(*autopost.webhook.id, "Build 412 is live on staging.");
  integrations.createBot(me, out.releaseRoomId, "Release notes", "https://ci.quorvale.test/hooks/messenger",
                         "message.created,user.joined,user.left,user.removed");

  std::vector<UserId> crowd;
  // The 39 accounts plus the demo user, who creates the room, make 40 members.
  for (int i = 1; i <= 39; ++i) crowd.push_back(account("member" + std::to_string(i), "Member " + std::to_string(i)));
  out.bigRoomId = model.addGroupRoom(me, "Town hall", crowd);
  model.setParticipantsListCap(out.bigRoomId, 12);
  model.postMessage(out.bigRoomId, crowd.front(), "Welcome, everyone!");

  out.savedRoomId = model.createSavedChat(me, "Notes").id;
  // The lifetime is in seconds: 7 * 86400 = 604800.
  model.setRoomAutoCleanupTtl(me, out.savedRoomId, 7 * 86400);
  // Contacts who are not in the crew, for adding members.
  for (int i = 1; i <= 3; ++i) {
    const UserId c = account("friend" + std::to_string(i), "Friend " + std::to_string(i));
    // Added in both directions, so each side has the other as a contact.
    model.addContact(me, c);
    model.addContact(c, me);
  }
  return out;
}

}  // namespace kiv::testserver
