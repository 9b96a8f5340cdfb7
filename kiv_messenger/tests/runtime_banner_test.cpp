// The in-app banner's decision table against a fake source on virtual time, and the overlay's
// tap and swipe offscreen.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMouseEvent>

#include "async/completion.h"
#include "async/loop.h"
#include "async/scheduler.h"
#include "async/stream.h"
#include "i18n/kiv_l10n.h"
#include "ui/message_banner.h"
#include "ui/text_scale.h"

namespace kiv::messenger {
namespace {

using namespace std::chrono_literals;
using namespace Qt::StringLiterals;

// Publishes messenger events on a fake source and checks which become a banner, what it says and
// when it goes. The model looks up the room and the preview setting in coroutines, so tests
// publish, settle the loop and the virtual clock, then read the current banner. Holding the room
// lookup lets a test change the open room or the session in the middle of a decision. Other tests
// put the real overlay on the same model, send it mouse events and measure its text. Of the rooms
// here, kUnlisted is left out of the source's list and kOpen starts as the room on screen.
constexpr std::int64_t kMe = 7, kAnn = 8;
constexpr std::int64_t kGroup = 100, kDirect = 101, kMuted = 102, kUnlisted = 103, kOpen = 104;

struct FakeSource;
// The two lookups are declared ahead because the overrides call them, while their bodies need the
// complete struct.
QCoro::Task<std::optional<proto::RoomSummary>> lookUpRoom(FakeSource* s, std::int64_t roomId);
QCoro::Task<bool> lookUpPreview(FakeSource* s);

// One session's events and the lookups, each of which can be held.
struct FakeSource final : MessageBannerSource {
  // Held by pointer so that a test can swap the bus for an account switch or drop it for a
  // sign-out, while the state and open-room streams stay in place.
  std::unique_ptr<async::Broadcast<proto::MessengerEvent>> bus =
      std::make_unique<async::Broadcast<proto::MessengerEvent>>();
  async::Broadcast<MessengerSessionState> states;
  std::optional<std::int64_t> self = kMe;
  std::vector<proto::RoomSummary> rooms;
  bool preview = true;
  bool active = true;
  std::optional<std::int64_t> open = kOpen;
  // While empty, room lookups answer at once. Once set, a lookup waits until the test completes
  // it.
  std::optional<async::Completion<>> roomGate;
  int subscriptions = 0;

  async::Subscription events(std::function<void(const proto::MessengerEvent&)> l) override {
    // With no bus this throws before counting, so subscriptions holds successful ones only, and
    // the model has to cope with the exception.
    if (!bus) throw std::runtime_error("MessengerEventBus отсутствует.");
    ++subscriptions;
    return bus->listen(std::move(l));
  }
  async::Subscription sessionStates(std::function<void(MessengerSessionState)> l) override {
    return states.listen([l](const MessengerSessionState& s) { l(s); });
  }
  std::optional<std::int64_t> selfMessengerUserId() override { return self; }
  QCoro::Task<std::optional<proto::RoomSummary>> room(std::int64_t id) override { return lookUpRoom(this, id); }
  QCoro::Task<bool> showPreview() override { return lookUpPreview(this); }
  bool isAppActive() override { return active; }
  std::optional<std::int64_t> activeRoom() override { return open; }
  async::Broadcast<std::optional<std::int64_t>> opened;
  async::Subscription activeRoomChanges(std::function<void(std::optional<std::int64_t>)> l) override {
    return opened.listen([l](const std::optional<std::int64_t>& r) { l(r); });
  }
  void openRoom(std::optional<std::int64_t> room) {
    // The value is set before it is published, so a listener that asks activeRoom() already sees
    // the new room.
    open = room;
    opened.publish(room);
  }
};

QCoro::Task<std::optional<proto::RoomSummary>> lookUpRoom(FakeSource* s, std::int64_t roomId) {
  if (s->roomGate) {
    // The wait is on a copy kept in the coroutine frame, not on the object inside the optional,
    // which a test may replace. Completing the original wakes the copy.
    auto gate = *s->roomGate;
    co_await gate;
  }
  // The list is searched after the wait, so a held lookup sees the rooms as they are when it is
  // released.
  for (const auto& r : s->rooms)
    if (r.id == roomId) co_return r;
  co_return std::nullopt;
}

QCoro::Task<bool> lookUpPreview(FakeSource* s) {
  co_return s->preview;
}

proto::RoomSummary summary(std::int64_t id, const char* name, proto::RoomType type, bool muted = false) {
  proto::RoomSummary r;
  r.id = id;
  r.name = name;
  r.roomType = type;
  r.muted = muted;
  r.avatarUrl = "https://example.test/a.png";
  return r;
}

// The defaults describe a message that does earn a banner, so a test names only the field it is
// about.
struct Msg {
  std::int64_t room = kGroup;
  std::int64_t sender = kAnn;
  std::string body = "hello";
  std::optional<std::string> senderName = "Ann";
  bool mentionedRoom = false;
  std::optional<std::vector<std::int64_t>> mentioned;
  std::string id = "$e1";
};

// The room id goes into both the event and its message, so the two always agree.
proto::MessengerEvent messageEvent(const Msg& m) {
  proto::MessengerMessage msg;
  msg.matrixEventId = m.id;
  msg.roomId = m.room;
  msg.senderMessengerUserId = m.sender;
  msg.body = m.body;
  msg.senderDisplayName = m.senderName;
  msg.mentionedRoom = m.mentionedRoom;
  msg.mentionedMessengerUserIds = m.mentioned;
  proto::MessengerEvent e;
  e.eventType = proto::MessengerEventType::messageCreated;
  e.roomId = m.room;
  e.message = msg;
  return e;
}

class Banners : public ::testing::Test {
 protected:
  async::VirtualScheduler sched;
  std::shared_ptr<FakeSource> source = std::make_shared<FakeSource>();
  bool enabled = true;
  int enabledAsked = 0;
  std::vector<std::pair<std::int64_t, std::optional<QString>>> taps;
  std::unique_ptr<MessageBannerModel> model;

  void SetUp() override {
    source->rooms = {summary(kGroup, "Team", proto::RoomType::group),
                     summary(kDirect, "Ann", proto::RoomType::direct),
                     summary(kMuted, "Quiet", proto::RoomType::group, true),
                     summary(kOpen, "Open", proto::RoomType::group)};
    // The callbacks capture the fixture and write to its members. The model is declared last there
    // and so is destroyed first.
    model = std::make_unique<MessageBannerModel>(
        source,
        [this] {
          ++enabledAsked;
          return enabled;
        },
        [this](std::int64_t room, std::optional<QString> ev) { taps.emplace_back(room, ev); }, &sched);
    model->start();
  }
  // Work finished in the loop can post to the scheduler and the other way round, so both are
  // emptied in turn for a fixed four rounds. A new banner's four seconds do not run out here.
  void settle() {
    for (int i = 0; i < 4; ++i) {
      async::drain();
      sched.flush();
    }
  }
  // Returns whatever is showing afterwards. If an earlier banner is still up, a message that was
  // turned down yields that one, not an empty result.
  std::optional<BannerData> deliver(const Msg& m) {
    source->bus->publish(messageEvent(m));
    settle();
    return model->current();
  }
};

TEST_F(Banners, DecisionTable) {
  struct Case {
    const char* name;
    Msg msg;
    std::function<void(FakeSource&)> setUp;
    std::optional<QString> title, text;  // none: no banner
  };
  // Muting is overridden by a room mention or by the user's own id: the list {3, 7} gives a
  // banner, {3} alone does not. For an unlisted room the sender's name becomes the title, and
  // without that the general text is used.
  const Case cases[] = {
      {"group with preview", {}, {}, u"Team"_s, u"Ann: hello"_s},
      {"own message", {.sender = kMe}, {}, {}, {}},
      {"room on screen", {.room = kOpen}, {}, {}, {}},
      {"muted", {.room = kMuted}, {}, {}, {}},
      {"muted, room mention", {.room = kMuted, .mentionedRoom = true}, {}, u"Quiet"_s, u"Ann: hello"_s},
      {"muted, own id mentioned", {.room = kMuted, .mentioned = std::vector<std::int64_t>{3, kMe}}, {},
       u"Quiet"_s, u"Ann: hello"_s},
      {"muted, someone else mentioned", {.room = kMuted, .mentioned = std::vector<std::int64_t>{3}}, {}, {}, {}},
      {"preview off", {}, [](FakeSource& s) { s.preview = false; }, u"Team"_s, u"New message"_s},
      {"empty body in a group", {.body = "  \n"}, {}, u"Team"_s, u"Ann: Attachment"_s},
      {"empty body in a direct room", {.room = kDirect, .body = ""}, {}, u"Ann"_s, u"Attachment"_s},
      {"direct room has no prefix", {.room = kDirect}, {}, u"Ann"_s, u"hello"_s},
      {"room not among the first 50", {.room = kUnlisted}, {}, u"Ann"_s, u"Ann: hello"_s},
      {"no name anywhere", {.room = kUnlisted, .senderName = std::nullopt}, {}, u"New message"_s, u"hello"_s},
      {"inactive window", {}, [](FakeSource& s) { s.active = false; }, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets a new source and model, so no banner or setting carries over. The source has
    // to be replaced first, because SetUp hands it to the model.
    source = std::make_shared<FakeSource>();
    SetUp();
    // Applied after the model has started, so the preview and activity settings must be read when
    // the event comes, not at the start.
    if (c.setUp) c.setUp(*source);
    const auto banner = deliver(c.msg);
    // Fatal because the lines below dereference both the banner and the expected title.
    ASSERT_EQ(banner.has_value(), c.title.has_value());
    if (!banner) continue;
    EXPECT_EQ(banner->title, *c.title);
    EXPECT_EQ(banner->text, *c.text);
    EXPECT_EQ(banner->roomId, c.msg.room);
    // The identity joins room and event, for example "100:$e1".
    EXPECT_EQ(banner->identity(), QString::number(c.msg.room) + u":$e1"_s);
  }
}

TEST_F(Banners, OtherEventsAndSnoozeShowNothingAndEnabledIsAskedOncePerEvent) {
  proto::MessengerEvent typing;
  typing.eventType = proto::MessengerEventType::typingChanged;
  source->bus->publish(typing);
  settle();
  EXPECT_FALSE(model->current());
  // Even a typing event costs one question, so the message that follows brings the count to 2.
  EXPECT_EQ(enabledAsked, 1);
  enabled = false;  // snoozed
  EXPECT_FALSE(deliver({}));
  EXPECT_EQ(enabledAsked, 2);
}

TEST_F(Banners, ANewBannerReplacesTheOldAndRestartsFourSeconds) {
  ASSERT_TRUE(deliver({.id = "$a"}));
  sched.advance(3s);
  ASSERT_TRUE(deliver({.body = "second", .id = "$b"}));
  EXPECT_EQ(model->current()->eventId, u"$b"_s);
  // The second banner came at 3 s. The first one's timer would have fired at 4 s, but this moves
  // the clock to 6.999 s with the banner still up, and the last millisecond ends it at 7 s.
  sched.advance(3999ms);
  EXPECT_TRUE(model->current());
  sched.advance(1ms);
  EXPECT_FALSE(model->current());
}

TEST_F(Banners, OpeningTheBannersRoomHidesItAndARoomOpenedDuringTheLookupGetsNone) {
  ASSERT_TRUE(deliver({.id = "$a"}));
  // Opening another room, or none, leaves the banner alone; only its own room takes it down.
  source->openRoom(kDirect);
  EXPECT_TRUE(model->current());
  source->openRoom(std::nullopt);
  EXPECT_TRUE(model->current());
  source->openRoom(kGroup);
  EXPECT_FALSE(model->current());

  // The group must not be the open room when the message arrives, or it would be turned down
  // before the case under test is reached.
  source->openRoom(kOpen);
  source->roomGate.emplace();
  source->bus->publish(messageEvent({.id = "$b"}));
  settle();
  // The room is opened between the start and the end of the lookup, so the model has to check the
  // open room after its wait as well.
  source->openRoom(kGroup);
  source->roomGate->complete();
  settle();
  EXPECT_FALSE(model->current());
}

TEST_F(Banners, ATapHidesThenHandsTheRoomAndEventOver) {
  deliver({.id = "$tap"});
  model->open();
  EXPECT_FALSE(model->current());
  ASSERT_EQ(taps.size(), 1u);
  EXPECT_EQ(taps[0].first, kGroup);
  EXPECT_EQ(taps[0].second, u"$tap"_s);
  // No task is left, so the tap also cancelled the hide timer.
  EXPECT_EQ(sched.pendingCount(), 0u);
}

TEST_F(Banners, AnAccountSwitchFollowsTheNewSessionsEvents) {
  // The old bus is kept alive so that it can still publish below; a listener left on it would
  // bring up a banner.
  auto oldBus = std::move(source->bus);
  source->bus = std::make_unique<async::Broadcast<proto::MessengerEvent>>();
  source->states.publish(MessengerSessionState::active);
  // One subscription from start() and one from the session change.
  EXPECT_EQ(source->subscriptions, 2);
  oldBus->publish(messageEvent({}));
  settle();
  EXPECT_FALSE(model->current());
  EXPECT_TRUE(deliver({}));
}

TEST_F(Banners, NoEventBusMeansNoSubscriptionAndNoBanner) {
  source->bus.reset();
  // The model subscribes anew on this state, and the source throws because the bus is gone; that
  // must end as unsubscribed, not as an error.
  source->states.publish(MessengerSessionState::uninitialised);
  EXPECT_FALSE(model->isSubscribed());
}

TEST_F(Banners, TheLastSignOutDropsADecisionInFlightAndHidesTheBanner) {
  deliver({.id = "$shown"});
  ASSERT_TRUE(model->current());
  source->roomGate.emplace();
  source->bus->publish(messageEvent({.id = "$late"}));
  settle();
  // Signed out while the room lookup waits.
  source->bus.reset();
  source->self.reset();
  // The banner must go during this publish: the check that follows does not settle first.
  source->states.publish(MessengerSessionState::uninitialised);
  EXPECT_FALSE(model->current());
  // Only now does the held lookup answer, and its result belongs to a session that has ended, so
  // no banner may appear.
  source->roomGate->complete();
  settle();
  EXPECT_FALSE(model->current());
}

TEST_F(Banners, OverlayTapAndUpwardDrag) {
  QWidget slot;
  slot.resize(800, 600);
  // The slot owns the overlay and, being a local, is destroyed before the fixture's model, so the
  // overlay never outlives the model it shows.
  auto* overlay = new MessageBannerOverlay(model.get(), &slot);
  slot.show();
  deliver({.body = "Are we still on for the design review at 3? I moved the slides to the shared folder.", .id = "$o"});
  ASSERT_TRUE(overlay->isVisible());
  QWidget* card = overlay->banner();
  // Both lines of the text fit: the height follows the wrapped text.
  EXPECT_EQ(overlay->height(), card->heightForWidth(overlay->width()));
  EXPECT_EQ(card->objectName(), u"kiv-message-banner"_s);
  EXPECT_EQ(card->focusPolicy(), Qt::NoFocus);
  EXPECT_LE(overlay->width(), MessageBannerOverlay::kMaxWidth);
  EXPECT_EQ(overlay->x(), (800 - overlay->width()) / 2);
  // Input outside the banner is not the overlay's.
  EXPECT_EQ(slot.childAt(10, 500), nullptr);

  const QPointF at(40, 20);
  QMouseEvent press(QEvent::MouseButtonPress, at, card->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, {});
  QApplication::sendEvent(card, &press);
  // From y = 20 to y = -30 the pointer moves 50 pixels up and not sideways, which dismisses the
  // banner without counting as a tap.
  const QPointF up(40, -30);
  // In a release event the button is named as the cause but is no longer among those held, hence
  // the empty set.
  QMouseEvent release(QEvent::MouseButtonRelease, up, card->mapToGlobal(up), Qt::LeftButton, {}, {});
  QApplication::sendEvent(card, &release);
  EXPECT_FALSE(model->current());
  EXPECT_FALSE(overlay->isVisible());
  EXPECT_TRUE(taps.empty());

  // The same card widget serves the next banner, so the pointer taken earlier is still good.
  deliver({.id = "$p"});
  QMouseEvent press2(QEvent::MouseButtonPress, at, card->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, {});
  QApplication::sendEvent(card, &press2);
  QMouseEvent release2(QEvent::MouseButtonRelease, at, card->mapToGlobal(at), Qt::LeftButton, {}, {});
  QApplication::sendEvent(card, &release2);
  ASSERT_EQ(taps.size(), 1u);
  EXPECT_EQ(taps[0].second, u"$p"_s);
}

TEST_F(Banners, ALongBodyIsCutToTwoLinesFromABoundedPrefix) {
  QWidget slot;
  slot.resize(800, 600);
  auto* overlay = new MessageBannerOverlay(model.get(), &slot);
  slot.show();
  // 4,096 units, without spaces and with them, one name full of markup for the tooltip.
  for (const std::string& body : {std::string(4096, 'x'), [] {
                                    std::string s;
                                    while (s.size() < 4096) s += "word ";
                                    return s;
                                  }()}) {
    // The two lengths differ, so each body gets its own event id.
    deliver({.body = body, .id = "$long" + std::to_string(body.size())});
    auto* text = overlay->banner()->findChild<QLabel*>(u"bannerText"_s);
    ASSERT_NE(text, nullptr);
    const QStringList lines = text->text().split(u'\n');
    EXPECT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines.last().endsWith(QChar(0x2026)));
    // The label must hold only a short part of the body, not the whole of it with the rest hidden.
    EXPECT_LT(text->text().size(), 600);
    const QFontMetrics fm(text->font());
    for (const QString& line : lines) EXPECT_LE(fm.horizontalAdvance(line), MessageBannerOverlay::kMaxWidth);
  }
  // The first room is the group that messages go to by default, so this name becomes the title. Qt
  // shows a tooltip that looks like markup as rich text, so the name has to arrive there escaped.
  source->rooms[0].name = "<img src=x width=12000 height=12000>";
  deliver({.id = "$markup"});
  auto* title = overlay->banner()->findChild<QLabel*>(u"bannerTitle"_s);
  ASSERT_NE(title, nullptr);
  EXPECT_TRUE(title->toolTip().contains(u"&lt;img"_s)) << title->toolTip().toStdString();
}

// The text size is changed in the settings while a banner shows, in both directions, then the
// window narrows: the banner is wrapped and measured again in its new fonts and width, so no
// line lies under another or beyond the card.
TEST_F(Banners, ATextSizeChangedWhileTheBannerShowsReflowsIt) {
  KivTextScale& scale = KivTextScale::instance();
  const double before = scale.factor();
  // The text scale is shared by the whole process. Restoring it in a destructor also covers a
  // fatal assertion that leaves the test early.
  struct Restore {
    KivTextScale& scale;
    double factor;
    ~Restore() { scale.setFactor(factor); }
  } restore{scale, before};
  scale.setFactor(1.0);
  QWidget slot;
  slot.resize(800, 600);
  auto* overlay = new MessageBannerOverlay(model.get(), &slot);
  slot.show();
  deliver({.body = "Please send me the final figures for the quarterly report before Friday, because "
                   "otherwise we will certainly miss the deadline.",
           .id = "$size"});
  ASSERT_TRUE(overlay->isVisible());
  QWidget* card = overlay->banner();
  auto* title = card->findChild<QLabel*>(u"bannerTitle"_s);
  auto* text = card->findChild<QLabel*>(u"bannerText"_s);
  ASSERT_TRUE(title && text);
  auto whole = [&] {
    // The first call delivers what the change has posted; the second handles layout requests,
    // including those queued meanwhile, so that the geometry read below is final.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    const QFontMetrics titleMetrics(title->font());
    const QFontMetrics textMetrics(text->font());
    const QStringList lines = text->text().split(u'\n');
    EXPECT_LE(lines.size(), 2);
    for (const QString& line : lines) EXPECT_LE(textMetrics.horizontalAdvance(line), text->width()) << line.toStdString();
    EXPECT_LE(titleMetrics.horizontalAdvance(title->text()), title->width());
    EXPECT_GE(title->height(), titleMetrics.height());
    // The gap below the last line is not needed: with a line spacing of 16 and a leading of 2, two
    // lines need 30 pixels, not 32.
    EXPECT_GE(text->height(), static_cast<int>(lines.size()) * textMetrics.lineSpacing() - textMetrics.leading());
    EXPECT_LE(title->geometry().bottom(), text->geometry().top());
    EXPECT_TRUE(card->rect().contains(text->geometry()));
    EXPECT_EQ(overlay->height(), card->heightForWidth(overlay->width()));
  };
  // Starting from 1.0 this goes up, back down and up again, so both growing and shrinking text are
  // measured.
  for (const double factor : {1.3, 1.0, 1.5}) {
    SCOPED_TRACE(factor);
    scale.setFactor(factor);
    whole();
  }
  // A window narrowed while it shows.
  slot.resize(360, 600);
  whole();
}

TEST_F(Banners, RussianTexts) {
  // The strings are replaced after the model has started and must apply to the next banner.
  model->setStrings(KivL10n::forLanguage(UiLanguage::ru));
  source->preview = false;
  // With neither a room nor a sender name the title falls back to the general text, and with the
  // preview off the body does too, so both are the same.
  const auto banner = deliver({.room = kUnlisted, .senderName = std::nullopt});
  ASSERT_TRUE(banner);
  EXPECT_EQ(banner->title, u"Новое сообщение"_s);
  EXPECT_EQ(banner->text, u"Новое сообщение"_s);
}

}  // namespace
}  // namespace kiv::messenger
