// The group administration screens through the messenger runtime against an in-process test
// server with the demo and its administration rooms: group settings, participants with the
// action sheet, banned users and adding members; both themes.
#include "async/testing.h"
#include "frame/application_frame.h"
#include "group_admin/add_members_screen.h"
#include "group_admin/banned_users_screen.h"
#include "group_admin/group_settings_screen.h"
#include "group_admin/participants_screen.h"
#include "runtime/kiv_messenger.h"
#include "runtime/messenger_runtime.h"
#include "runtime_test_support.h"
#include "settings/locale_controller.h"
#include "scene_runtime.h"
#include "screenshot_scene.h"
#include "testserver/group_admin_demo_seed.h"
#include "testserver/test_server.h"
#include "theme/theme_controller.h"
#include "utils/memory_key_value_store.h"

#include <QListView>

namespace {

using namespace kiv::messenger;
namespace proto = kiv::proto;

// Pictures one group administration page per call, in a given theme and language. Each call builds
// its own test server, seeds it, signs a runtime in and puts the chosen page in a frame. The
// switch picks the page together with a check that tells when its model has stopped loading, and
// the picture is taken only after that check and a short settling time. The scenes at the end
// choose the view: the English ones run through both themes, the Russian ones call the builder
// directly.
enum class GroupAdminView { settings, participants, sheet, banned, addMembers };

// The order of the locals matters: the second seeding builds on the first one's result, and
// sign-in needs the seeded demo user. They are destroyed in reverse, so the frame goes before the
// runtime and the runtime before its server. A server that can't listen or a failed sign-in gives
// a null image.
QImage groupAdminIn(QuorvaleThemeId id, GroupAdminView view, bool russian = false) {
  kiv::testserver::TestServer server;
  if (!server.listen()) return {};
  const auto seed = server.seedDemo();
  const auto demo = kiv::testserver::seedGroupAdminDemo(server.model(), seed);
  qv::shots::SceneRuntime signedIn(server, seed.demo);
  if (!signedIn.ok()) return {};
  MessengerRuntime& runtime = signedIn.runtime();
  qv::shots::SceneFrame shown(id, russian ? UiLanguage::ru : UiLanguage::en);
  auto& frame = shown.frame;
  const auto rooms = runtime.boundRooms();
  const std::int64_t me = runtime.currentMessengerUserId();
  const QSize size(480, 720);
  QImage shot;
  std::function<bool()> ready;
  QWidget* content = nullptr;
  ParticipantsScreen* participants = nullptr;
  switch (view) {
    case GroupAdminView::settings: {
      auto* page = new GroupSettingsScreen(rooms, me, demo.crewRoomId, {});
      // Waits for the load to leave pending, not for one particular result, so whatever state it
      // ends in is pictured.
      ready = [page] { return page->model()->load() != GroupSettingsModel::Load::pending; };
      content = page;
      break;
    }
    case GroupAdminView::participants:
    case GroupAdminView::sheet: {
      // Kept outside the switch as well, because the sheet is opened from this page after it has
      // loaded.
      participants = new ParticipantsScreen(rooms, me, demo.crewRoomId);
      ready = [participants] { return participants->model()->load() != ParticipantsModel::Load::pending; };
      content = participants;
      break;
    }
    case GroupAdminView::banned: {
      auto* page = new BannedUsersScreen(rooms, demo.crewRoomId);
      ready = [page] { return page->model()->load() != BannedUsersModel::Load::pending; };
      content = page;
      break;
    }
    case GroupAdminView::addMembers: {
      auto* page = new AddMembersScreen(rooms, demo.crewRoomId);
      ready = [page] { return !page->model()->loadingContacts(); };
      content = page;
      break;
    }
  }
  shown.show(content, size, ready);
  qv::shots::settle(300);
  if (view == GroupAdminView::sheet && participants) {
    // The sheet of the write-banned member, as the owner sees it.
    int row = 0;
    // The scan doesn't stop at a match, so the last write-banned row wins: with bans in rows 2 and
    // 4, row ends as 4. With none it stays 0, the first participant.
    for (int i = 0; i < participants->model()->rowCount(); ++i)
      if (participants->model()->participant(i).writeBannedUntil) row = i;
    shot = qv::shots::shootModal(*frame, size, [participants, row] { participants->openSheet(row); });
  } else {
    shot = qv::shots::grab(*frame, size);
  }
  return shot;
}

QImage bothThemes(GroupAdminView view) {
  return qv::shots::inBothThemes([&](QuorvaleThemeId id) { return groupAdminIn(id, view); });
}

}  // namespace

QV_SCREENSHOT_SCENE(groupSettings, "group_settings") { return bothThemes(GroupAdminView::settings); }
QV_SCREENSHOT_SCENE(groupParticipants, "participants") { return bothThemes(GroupAdminView::participants); }
QV_SCREENSHOT_SCENE(groupParticipantSheet, "participant_sheet") { return bothThemes(GroupAdminView::sheet); }
QV_SCREENSHOT_SCENE(groupBannedUsers, "banned_users") { return bothThemes(GroupAdminView::banned); }
QV_SCREENSHOT_SCENE(groupAddMembers, "add_members") { return bothThemes(GroupAdminView::addMembers); }
// One picture in the sunset theme only, not a pair.
QV_SCREENSHOT_SCENE(groupSettingsRu, "group_settings_ru") {
  return groupAdminIn(QuorvaleThemeId::sunset, GroupAdminView::settings, true);
}
QV_SCREENSHOT_SCENE(groupAddMembersRu, "add_members_ru") {
  return groupAdminIn(QuorvaleThemeId::sunset, GroupAdminView::addMembers, true);
}
