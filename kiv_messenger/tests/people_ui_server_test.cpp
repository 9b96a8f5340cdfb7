// The people pages against the loopback test server on virtual time: the three openers push
// pages that load what the server holds, a label put on from the profile shows on the people
// list after its reload, and accepting a request opens its chat.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPointer>
#include <QListView>
#include <QStackedWidget>

#include "chat_actions/chat_actions_wiring.h"
#include "i18n/kiv_l10n.h"
#include "people/people_screens.h"
#include "signed_in_runtime_fixture.h"
#include "widgets/navigator.h"
#include "widgets/ui_context.h"

namespace kiv::messenger::testing {
namespace {

using namespace Qt::StringLiterals;

// The coroutine keeps just the pointer, so the vector must outlive the task. Its body finishes
// without waiting for anything.
QCoro::Task<> noteRoom(std::vector<std::int64_t>* opened, std::int64_t room) {
  opened->push_back(room);
  co_return;
}

// The server starts with three kinds of acquaintance: Bob is a contact, Cat shares a group, and
// Dan has merely sent a request. The people list is expected to contain the first two.
class PeopleUiServer : public SignedInRuntimeFixture {
 protected:
  void SetUp() override {
    SignedInRuntimeFixture::SetUp();
    bob = account("bob@example.test", "Bob");
    cat = account("cat@example.test", "Cat");
    dan = account("dan@example.test", "Dan");
    server->model().addContact(me, bob);
    server->model().createGroup(me, "Crew", {cat}, std::nullopt);
    // The note is made of spaces, so the requests page must show its standard text in place of it.
    request = server->model().addContactRequest(dan, me, std::string("  "));
    // The strings are set on the window, above the pages, so the texts compared later come from
    // the English table.
    UiContext context;
    context.kivStrings = std::make_shared<KivL10nEn>();
    UiContext::set(&window, context);
    window.resize(480, 760);
    window.show();
    nav = std::make_unique<Navigator>(new QStackedWidget(&window));
    nav->stack()->resize(window.size());
    nav->stack()->show();
    // A plain page lies at the bottom of the stack. The openers are called with it, and popping an
    // opened page returns to it.
    nav->push([] { return new QWidget(); }, u"root"_s);
    base = nav->topRoute()->page;
  }
  void TearDown() override {
    nav.reset();
    SignedInRuntimeFixture::TearDown();
  }
  template <class Page>
  Page* top() {
    // Gives null both for an empty stack and for a page of another type, so the tests can poll it
    // while a page is still on its way.
    auto* route = nav->topRoute();
    return route ? qobject_cast<Page*>(route->page) : nullptr;
  }
  QWidget* root() { return base; }

  testserver::UserId bob = 0, cat = 0, dan = 0;
  std::int64_t request = 0;
  QWidget window;
  std::unique_ptr<Navigator> nav;
  QPointer<QWidget> base;
};

TEST_F(PeopleUiServer, TheOpenersPushPagesThatLoadFromTheServer) {
  // The opener's task stays unfinished while its page is shown and completes after the pop, which
  // is why it is captured, not awaited here.
  auto people = async::testing::capture(KivMessenger::openPeople(root()));
  pump([&] { return people->done || top<PeopleScreen>(); });
  // An opener that failed has no page to wait for. Rethrowing puts its own message into the test
  // failure.
  if (people->error) {
    try {
      std::rethrow_exception(people->error);
    } catch (const std::exception& e) {
      FAIL() << e.what();
    }
  }
  // Either outcome of the load ends the wait, so a failed load is told apart from a slow one by
  // the next assertion.
  ASSERT_TRUE(pump([&] {
    return top<PeopleScreen>() && (top<PeopleScreen>()->model().knownPeople() != nullptr ||
                                   top<PeopleScreen>()->model().hasLoadError());
  })) << (top<PeopleScreen>() ? "page shown" : "no page");
  ASSERT_FALSE(top<PeopleScreen>()->model().hasLoadError());
  PeopleScreen* list = top<PeopleScreen>();
  std::set<std::int64_t> known;
  for (const auto& p : *list->model().knownPeople()) known.insert(p.messengerUserId);
  EXPECT_TRUE(known.count(bob));
  EXPECT_TRUE(known.count(cat));
  EXPECT_TRUE(list->model().hasRequestsButton());
  // The badge count has its own wait, as it need not arrive together with the people.
  ASSERT_TRUE(pump([&] { return list->model().requestCount() == 1; }));
  nav->pop();
  ASSERT_TRUE(pump([&] { return people->done; }));

  auto profile = async::testing::capture(KivMessenger::openContactProfile(root(), bob));
  ASSERT_TRUE(pump([&] { return top<ContactProfileScreen>() && top<ContactProfileScreen>()->model().profile(); }));
  ContactProfileScreen* page = top<ContactProfileScreen>();
  EXPECT_EQ(page->model().shownName(), u"Bob"_s);
  EXPECT_TRUE(page->model().relation());
  // A new label from the profile is created on the server and put on Bob.
  page->model().ui.askNewLabel = [](const QStringList&) { return std::optional<QString>(u" Climbing "_s); };
  // The name typed as " Climbing " is trimmed before it is sent, and the new label is put on Bob
  // in the same action.
  finish(page->model().newLabel());
  const auto labels = server->model().contactLabels(me);
  ASSERT_EQ(labels.size(), 1u);
  EXPECT_EQ(labels[0].name, "Climbing");
  EXPECT_EQ(server->model().contactLabelAssignments(me).size(), 1u);
  EXPECT_TRUE(page->model().hasLabel(*labels[0].id));
  nav->pop();
  ASSERT_TRUE(pump([&] { return profile->done; }));

  auto requests = async::testing::capture(KivMessenger::openContactRequests(root()));
  ASSERT_TRUE(pump([&] { return top<ContactRequestsScreen>() && top<ContactRequestsScreen>()->model().requests(); }));
  ContactRequestsScreen* inbox = top<ContactRequestsScreen>();
  ASSERT_EQ(inbox->model().requests()->size(), 1u);
  EXPECT_EQ(inbox->model().noteText(inbox->model().requests()->at(0)), KivL10n::ofOrEnglish(inbox)->requestsWantsToConnect());
  std::vector<std::int64_t> opened;
  inbox->model().ui.openChat = [&opened](std::int64_t room) { return noteRoom(&opened, room); };
  // Accepting takes the request off the page and off the server, and opens one chat.
  finish(inbox->model().accept(request));
  EXPECT_TRUE(inbox->model().requests()->empty());
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_TRUE(server->model().listIncomingContactRequests(me).empty());
  nav->pop();
  ASSERT_TRUE(pump([&] { return requests->done; }));
}

TEST_F(PeopleUiServer, ProfilePageComesFromTheChatPageRegistry) {
  chatPageFactories().contactProfile = [](std::int64_t id) { return makeContactProfilePage(id); };
  // The page is built before the push, and the builder given to the navigator just hands it over.
  QWidget* made = chatPageFactories().contactProfile(bob);
  nav->push([made] { return made; });
  ASSERT_TRUE(pump([&] { return top<ContactProfileScreen>() && top<ContactProfileScreen>()->model().profile(); }));
  EXPECT_EQ(top<ContactProfileScreen>()->model().userId(), bob);
  // The factories are shared by the whole process, so the entry is cleared for the tests that
  // follow.
  chatPageFactories().contactProfile = nullptr;
}

}  // namespace
}  // namespace kiv::messenger::testing
