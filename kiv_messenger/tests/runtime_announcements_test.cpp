// Announcements through the runtime against the loopback test server: order, seen marks, the
// link opened after its mark; the link table; the dialog's buttons and icon.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <QTemporaryDir>

#include "async/errors.h"
#include "async/scheduler.h"
#include "async/testing.h"
#include "i18n/kiv_l10n.h"
#include "runtime/messenger_runtime.h"
#include "server_test_support.h"
#include "runtime_test_support.h"
#include "session_test_support.h"
#include "signed_in_runtime_fixture.h"
#include "testserver/test_server.h"
#include "ui/announcements.h"
#include "utils/memory_key_value_store.h"

namespace kiv::messenger::testing {
namespace {

using namespace std::chrono_literals;
using namespace Qt::StringLiterals;
using async::testing::runUntil;
using testserver::TestServer;

// Runs the announcement flow with its dialogs replaced by a coroutine that records titles and
// answers from a script. The fixture signs an account in to a loopback server, so seen marks can
// be read straight from the server's model. One call runs the whole sequence, while hooks on the
// fake dialog and on the link opener look at that model midway, which is how the order of marking
// and opening is checked. The other tests need no server and cover an uninitialised runtime, the
// choice of link target and the dialog itself.
proto::AnnouncementView announcement(std::string kind, std::string title, std::optional<std::string> url = {},
                                     std::string severity = "info") {
  proto::AnnouncementView a;
  a.kind = std::move(kind);
  a.title = std::move(title);
  a.body = "**Hello** there";
  a.url = std::move(url);
  a.severity = std::move(severity);
  return a;
}

// Takes the place of the real link opener while a test runs, so an opened address is only
// recorded.
struct RecordingOpener : ExternalLinkOpener {
  std::function<void(const QUrl&)> onOpen;
  std::vector<QUrl> opened;
  void open(const QUrl& url) override {
    // The hook runs inside the open call, so a test can read the server's state at the very moment
    // a link is opened.
    if (onOpen) onOpen(url);
    opened.push_back(url);
  }
};

// Script and record of the fake dialogs: titles in chooseGo are answered as if the user had
// followed the link, all others as dismissed.
struct Shown {
  std::vector<std::string> titles;
  std::set<std::string> chooseGo;
  std::function<void()> afterEach;
};

// The announcement is taken by value so that the coroutine frame owns it. afterEach runs before
// the answer is returned, so the server has no mark for this announcement yet, only for earlier
// ones.
QCoro::Task<bool> fakeShow(Shown* shown, proto::AnnouncementView a) {
  shown->titles.push_back(a.title);
  if (shown->afterEach) shown->afterEach();
  co_return shown->chooseGo.count(a.title) > 0;
}

class Announcements : public ServerRuntimeFixture {
 protected:
  void SetUp() override {
    ServerRuntimeFixture::SetUp();
    // A fatal assertion in the base set-up only leaves that function, so without this check the
    // code below would go on with a half-built fixture.
    if (HasFatalFailure()) return;
    ann = model().createAccount("ann@example.test", "password-ann", "ann", "Ann", true).userId;
    signIn("ann@example.test", "password-ann", false);
    if (HasFatalFailure()) return;
    ExternalLinkOpener::setForTesting(&opener);
    window.resize(400, 300);
    window.show();
  }
  void TearDown() override {
    // The opener is a member of this fixture, so the global pointer to it has to be cleared before
    // the fixture is destroyed.
    ExternalLinkOpener::setForTesting(nullptr);
    ServerRuntimeFixture::TearDown();
  }
  void showAll() {
    finish(showPendingAnnouncements(&window, runtime.get(), [this](QWidget*, const proto::AnnouncementView& a) {
      return fakeShow(&shown, a);
    }));
  }

  RecordingOpener opener;
  Shown shown;
  QWidget window;
};

TEST_F(Announcements, OneAfterAnotherInServerOrderEachMarkedSeenThenTheLinkOpened) {
  const auto first = model().addAnnouncement(ann, announcement("text", "first"));
  // The spaces around the address are deliberate: the opened URL is expected without them.
  const auto second = model().addAnnouncement(ann, announcement("link", "second", "  https://example.test/news  "));
  const auto third = model().addAnnouncement(ann, announcement("link", "third", "https://example.test/other"));
  // The third announcement has a link too but is not chosen, so exactly one address may be opened.
  shown.chooseGo = {"second"};
  // Each dialog opens only after the previous one's mark.
  std::vector<bool> previousSeen;
  shown.afterEach = [&] {
    // The title is recorded before this hook runs, so n counts the dialog now showing: at 2 the
    // first must already be marked, at 3 the second.
    const std::size_t n = shown.titles.size();
    if (n == 2) previousSeen.push_back(model().announcementSeen(ann, first));
    if (n == 3) previousSeen.push_back(model().announcementSeen(ann, second));
  };
  bool markedBeforeOpen = false;
  opener.onOpen = [&](const QUrl&) { markedBeforeOpen = model().announcementSeen(ann, second); };
  showAll();
  EXPECT_EQ(shown.titles, (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_EQ(previousSeen, (std::vector<bool>{true, true}));
  ASSERT_EQ(opener.opened.size(), 1u);
  EXPECT_EQ(opener.opened[0], QUrl(u"https://example.test/news"_s));
  EXPECT_TRUE(markedBeforeOpen);
  EXPECT_TRUE(model().announcementSeen(ann, third));
  // An empty list shows that dismissing a dialog marks its announcement just as following the link
  // does.
  EXPECT_TRUE(model().listAnnouncements(ann).empty());

  shown.titles.clear();
  showAll();  // nothing pending: nothing shown
  EXPECT_TRUE(shown.titles.empty());
}

TEST_F(Announcements, AFailedMarkStillOpensTheLinkAndStaysPending) {
  model().addAnnouncement(ann, announcement("link", "go", "http://example.test/"));
  shown.chooseGo = {"go"};
  // The next two mark calls are answered with a 500, so a second attempt would fail as well and
  // the announcement stays pending.
  server.dispatcher().failNext("messenger", "markAnnouncementSeen",
                               testserver::Reply::typedError("InternalServerErrorException", proto::Json::object(), 500), 2);
  showAll();
  EXPECT_EQ(opener.opened.size(), 1u);
  EXPECT_EQ(model().listAnnouncements(ann).size(), 1u);
}

TEST_F(Announcements, AnUnreadableListShowsNothingAndAGoneContextStops) {
  model().addAnnouncement(ann, announcement("text", "a"));
  model().addAnnouncement(ann, announcement("text", "b"));
  // Only one list call fails, so the second showAll below gets the real list.
  server.dispatcher().failNext("messenger", "listAnnouncements",
                               testserver::Reply::typedError("InternalServerErrorException", proto::Json::object(), 500), 1);
  showAll();
  EXPECT_TRUE(shown.titles.empty());

  shown.afterEach = [&] { window.hide(); };  // the window goes while the first one shows
  showAll();
  // Two announcements were pending and one is left, so the first is still marked although its
  // window was hidden while it showed.
  EXPECT_EQ(shown.titles, (std::vector<std::string>{"a"}));
  EXPECT_EQ(model().listAnnouncements(ann).size(), 1u);  // the second was neither shown nor marked
}

TEST(AnnouncementsWithoutRuntime, FailWithTheInitStateError) {
  MessengerRuntime runtime(MessengerRuntimeOptions{.lifecycleObservers = [](auto) { return async::Subscription(); }});
  QWidget window;
  // Nothing turns an event loop here: the error has to be there as soon as the call returns.
  auto out = async::testing::capture(showPendingAnnouncements(&window, &runtime));
  ASSERT_TRUE(out->done);
  auto error = out->errorAs<async::StateError>();
  ASSERT_TRUE(error);
  EXPECT_STREQ(error->what(), "KivMessenger.init() не вызывался.");
}

TEST(AnnouncementLinks, OnlyLinkKindWithAnHttpAddressAndHost) {
  struct Case {
    const char* kind;
    std::optional<std::string> url;
    std::optional<QString> target;
  };
  // QUrl lower-cases scheme and host, hence the expected form of the upper-case row. The address
  // with three slashes parses but has an empty host.
  const Case cases[] = {
      {"link", " https://example.test/a?b=1 ", u"https://example.test/a?b=1"_s},
      {"link", "http://example.test", u"http://example.test"_s},
      {"link", "HTTPS://Example.test/", u"https://example.test/"_s},
      {"link", "ftp://example.test/file", std::nullopt},
      {"link", "https:///nohost", std::nullopt},
      {"link", "mailto:a@example.test", std::nullopt},
      {"link", "   ", std::nullopt},
      {"link", std::nullopt, std::nullopt},
      {"text", "https://example.test/", std::nullopt},
      {"route", "https://example.test/", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url.value_or("(none)"));
    const auto target = announcementLinkTarget(announcement(c.kind, "t", c.url));
    // This has to be fatal: with a target found but none expected, the comparison below would
    // dereference an empty optional.
    ASSERT_EQ(target.has_value(), c.target.has_value());
    if (target) {
      EXPECT_EQ(*target, QUrl(*c.target));
    }
  }
}

TEST(AnnouncementDialogView, ButtonsIconAndChoice) {
  QWidget parent;
  const auto ru = KivL10n::forLanguage(UiLanguage::ru);
  AnnouncementDialog info(announcement("text", "News"), *ru, &parent);
  EXPECT_EQ(info.objectName(), u"announcementDialog"_s);
  EXPECT_TRUE(info.isModal());
  EXPECT_FALSE(info.hasGo());
  EXPECT_FALSE(info.isWarning());
  EXPECT_EQ(info.findChild<QPushButton*>(u"announcementDismiss"_s)->text(), u"Понятно"_s);
  EXPECT_FALSE(info.findChild<QPushButton*>(u"announcementOpen"_s));

  const auto en = KivL10n::forLanguage(UiLanguage::en);
  AnnouncementDialog link(announcement("link", "Update", "https://example.test/", "warning"), *en, &parent);
  EXPECT_TRUE(link.isWarning());
  auto* go = link.findChild<QPushButton*>(u"announcementOpen"_s);
  ASSERT_TRUE(go);
  EXPECT_EQ(go->text(), u"Go"_s);
  // open() shows the modal dialog without blocking, so the click can follow in the same function.
  link.open();
  go->click();
  EXPECT_TRUE(link.goChosen());
  EXPECT_EQ(link.result(), QDialog::Accepted);
}

}  // namespace
}  // namespace kiv::messenger::testing
