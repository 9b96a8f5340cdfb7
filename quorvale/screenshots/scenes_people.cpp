// The people section against an in-process test server with the demo seed: the people list with
// a label chip on and two people picked (English and Russian), a contact's profile with its card,
// the message requests, the teams and one team's members.
#include <QApplication>

#include "async/testing.h"
#include "contacts/kiv_messenger_teams.h"
#include "frame/application_frame.h"
#include "settings/locale_controller.h"
#include "people/people_screens.h"
#include "runtime/kiv_messenger.h"
#include "runtime/messenger_runtime.h"
#include "runtime_test_support.h"
#include "scene_runtime.h"
#include "screenshot_scene.h"
#include "signed_in_auth.h"
#include "testserver/test_server.h"
#include "theme/theme_controller.h"
#include "utils/memory_key_value_store.h"

namespace {

using namespace kiv::messenger;
namespace proto = kiv::proto;

struct PeopleShot {
  std::function<QWidget*(const kiv::testserver::DemoSeed& seed)> make;
  std::function<bool(QWidget*)> ready;
  std::function<void(QWidget*, const kiv::testserver::DemoSeed& seed)> after;
  bool russian = false;
  QuorvaleThemeId theme = QuorvaleThemeId::sunset;
  QSize size{520, 820};
};

QImage peopleShot(const PeopleShot& shot) {
  kiv::testserver::TestServer server;
  if (!server.listen()) return {};
  const auto seed = server.seedDemo();
  qv::shots::SceneRuntime signedIn(server, seed.demo);
  if (!signedIn.ok()) return {};
  qv::shots::SceneFrame shown(shot.theme, shot.russian ? UiLanguage::ru : UiLanguage::en);
  QWidget* page = shot.make(seed);
  shown.show(page, shot.size, [&] { return shot.ready(page); });
  if (shot.after) shot.after(page, seed);
  qv::shots::settle(300);
  return qv::shots::grab(*shown.frame, shot.size);
}

// The list with the "Work" chip on and Mira and Tomas picked for a bulk label.
PeopleShot peopleList(bool russian) {
  PeopleShot s;
  s.russian = russian;
  s.make = [](const kiv::testserver::DemoSeed&) { return new PeopleScreen; };
  s.ready = [](QWidget* page) {
    auto& m = static_cast<PeopleScreen*>(page)->model();
    return m.knownPeople() != nullptr && !m.teams().empty();
  };
  s.after = [](QWidget* page, const kiv::testserver::DemoSeed& seed) {
    auto& m = static_cast<PeopleScreen*>(page)->model();
    for (const auto& label : m.labels())
      if (label.name == "Work") m.selectLabel(label.id.value_or(0));
    m.toggleSelection(seed.contacts[0].userId);
    m.toggleSelection(seed.contacts[1].userId);
  };
  return s;
}

QV_SCREENSHOT_SCENE(people, "people") { return peopleShot(peopleList(false)); }
QV_SCREENSHOT_SCENE(peopleRu, "people_ru") { return peopleShot(peopleList(true)); }
QV_SCREENSHOT_SCENE_ON_REQUEST(mainPeople, "main-people") {
  return qv::shots::inBothThemes([](QuorvaleThemeId id) {
    PeopleShot shot = peopleList(qv::shots::languageOr(UiLanguage::en) == UiLanguage::ru);
    shot.theme = id;
    return peopleShot(shot);
  });
}

// The list reached by Tab from the page's opening, two rows down: the current row shows.
QV_SCREENSHOT_SCENE(peopleByKeys, "people_keys") {
  return qv::shots::inBothThemes([](QuorvaleThemeId id) {
    PeopleShot s;
    s.theme = id;
    s.make = [](const kiv::testserver::DemoSeed&) { return new PeopleScreen; };
    s.ready = [](QWidget* page) {
      auto& m = static_cast<PeopleScreen*>(page)->model();
      return m.knownPeople() != nullptr && !m.teams().empty();
    };
    s.after = [](QWidget* page, const kiv::testserver::DemoSeed&) { qv::shots::tabToList(*page->window(), 2); };
    return peopleShot(s);
  });
}

// The painted lists in both themes, side by side.
QImage inBothThemes(PeopleShot s) {
  return qv::shots::inBothThemes([&s](QuorvaleThemeId id) {
    s.theme = id;
    return peopleShot(s);
  });
}

// A page of the section in both themes, pictured once its model has what `loaded` looks for;
// `make` builds the page (a plain one by default).
template <class Screen>
QImage pageInBothThemes(QSize size, std::function<bool(Screen&)> loaded,
                        std::function<QWidget*(const kiv::testserver::DemoSeed&)> make =
                            [](const kiv::testserver::DemoSeed&) -> QWidget* { return new Screen; }) {
  PeopleShot s;
  s.size = size;
  s.make = std::move(make);
  s.ready = [loaded = std::move(loaded)](QWidget* page) { return loaded(*static_cast<Screen*>(page)); };
  return inBothThemes(s);
}

QV_SCREENSHOT_SCENE(contactProfile, "contact_profile") {
  return pageInBothThemes<ContactProfileScreen>(
      {520, 1100}, [](ContactProfileScreen& page) { return page.model().profile().has_value() && page.model().card().has_value(); },
      [](const kiv::testserver::DemoSeed& seed) { return new ContactProfileScreen(seed.contacts[2].userId); });
}

QV_SCREENSHOT_SCENE(contactRequests, "contact_requests") {
  return pageInBothThemes<ContactRequestsScreen>(
      {520, 720}, [](ContactRequestsScreen& page) { return page.model().requests().has_value(); });
}

QV_SCREENSHOT_SCENE(myTeams, "my_teams") {
  return pageInBothThemes<MyTeamsScreen>({520, 720}, [](MyTeamsScreen& page) { return page.model().teams().has_value(); });
}

// The members of the demo user's own private team: the owner's row without a remove control.
QV_SCREENSHOT_SCENE(teamMembers, "team_members") {
  return pageInBothThemes<TeamMembersScreen>(
      {520, 720}, [](TeamMembersScreen& page) { return page.model().members().has_value(); },
      [](const kiv::testserver::DemoSeed&) -> QWidget* {
        auto teams = kiv::async::testing::capture(KivMessenger::runtime().teams().list());
        qv::shots::waitUntil("the teams to load", [&] { return teams->done; });
        proto::TeamView chosen;
        if (teams->value) {
          for (const auto& team : *teams->value)
            if (canEditTeam(team)) chosen = team;
        }
        return new TeamMembersScreen(chosen);
      });
}

}  // namespace
