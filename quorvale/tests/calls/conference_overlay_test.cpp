// The group-call layer over a fake controller on virtual time: notices, invitation texts,
// the active view's participants, the screen-share flows and the presenter switch, late room
// details.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractItemView>

#include "async/scheduler.h"
#include "calls/call_layer.h"
#include "calls/conference_overlay_host.h"
#include "call_test_support.h"
#include "ui/shared_components.h"

namespace quorvale {
namespace {

using namespace std::chrono_literals;
namespace conf = kiv::messenger::conference;
using kiv::async::VirtualScheduler;
using testing::FakeConferenceController;
using testing::shown;
using testing::textOf;

// Drives the group-call layer with no network and no real clock. A test calls build() first,
// pushes a call state with controller->set(), then reads or taps the resulting widgets by object
// name through key(), text() and tap(). Changes of state show at once, but answers that arrive
// later need more steps: room details are requested only in drawFrame(), and a completed answer
// reaches the widgets after sched.flush(). The vectors record what the layer asked for, so a test
// can check both the screen and the requests behind it.
struct ConferenceFixture : ::testing::Test {
  // Declared before slot, so it is destroyed after it: the host is built on slot and is handed a
  // raw pointer to this scheduler.
  VirtualScheduler sched;
  QWidget slot;
  std::shared_ptr<FakeConferenceController> controller = std::make_shared<FakeConferenceController>();
  std::vector<std::int64_t> alerts;
  std::vector<std::int64_t> detailsAsked;
  // One completion answers the room request. Until a test completes it, the coroutine in build()
  // stays suspended, which is how a test holds an answer back.
  kiv::async::Completion<kiv::proto::RoomDetails> details;
  // Callbacks the host wants run once a frame is drawn. They only collect here; nothing runs them
  // until drawFrame().
  std::vector<std::function<void()>> afterFrame;
  // Null until build(). layer(), key(), text() and tap() all go through it, so none of them may be
  // called earlier.
  ConferenceOverlayHost* host = nullptr;

  void build() {
    ConferenceOverlayDeps d;
    d.scheduler = &sched;
    d.controller = [this]() -> std::shared_ptr<ConferenceControlSurface> { return controller; };
    // No room name is known in advance, so titles stay generic until the room details arrive.
    d.roomName = [](std::int64_t) { return std::optional<QString>(); };
    d.alert = [this] { alerts.push_back(sched.now().count()); };
    d.isInitialized = [] { return true; };
    d.roomDetails = [this](std::int64_t roomId) -> QCoro::Task<kiv::proto::RoomDetails> {
      // Recorded before the first suspension, so a request counts as asked even while its answer
      // is still pending.
      detailsAsked.push_back(roomId);
      auto r = co_await details;
      co_return r;
    };
    d.afterFrame = [this](std::function<void()> fn) { afterFrame.push_back(std::move(fn)); };
    slot.resize(900, 700);
    host = new ConferenceOverlayHost(std::move(d), &slot);
    slot.show();
  }
  // Stands in for one painted frame. The queue is moved out before it runs, so a callback that
  // asks for another frame lands in the next drawFrame() and cannot invalidate the loop's
  // iterators. The flush then runs whatever the callbacks left on the scheduler.
  void drawFrame() {
    auto pending = std::move(afterFrame);
    afterFrame.clear();
    for (auto& fn : pending) fn();
    sched.flush();
  }
  QWidget* layer() { return host->layer(); }
  QWidget* key(const QString& name) { return shown(layer(), name); }
  QString text(const QString& name) { return textOf(layer(), name); }
  // Fails when the widget is not shown or is not a button. ASSERT_NE returns from this helper
  // only, so the calling test carries on after a failed tap.
  void tap(const QString& name) {
    auto* b = qobject_cast<QAbstractButton*>(key(name));
    ASSERT_NE(b, nullptr) << name.toStdString();
    b->click();
  }
  static conf::ConferenceParticipantView member(std::int64_t id, conf::ConferencePairPhase phase, bool self = false,
                                                bool sharing = false) {
    conf::ConferenceParticipantView p;
    p.messengerUserId = id;
    p.phase = phase;
    p.isSelf = self;
    p.isSharing = sharing;
    return p;
  }
  // Builds a running call with the user as participant 1, connected, and participant 2 with a
  // failed link. The start time is taken from the virtual clock, so the call's timer begins at
  // zero. The presenter argument fills presenterUserId alone; tests that need isSharing or
  // isPresenting set them on the result.
  conf::ConferenceActive active(std::optional<std::int64_t> presenter = std::nullopt) const {
    conf::ConferenceActive a;
    a.roomId = 9;
    a.confId = "k1";
    a.startedAt = sched.systemMillis();
    a.participants = {member(1, conf::ConferencePairPhase::connected, true),
                      member(2, conf::ConferencePairPhase::failed)};
    a.presenterUserId = presenter;
    return a;
  }
  // The strings are awkward on purpose of the checks: " Team " must be shown trimmed, and
  // participant 2 has a blank display name, so the username "gleb" has to take its place.
  static kiv::proto::RoomDetails roomDetails() {
    kiv::proto::RoomDetails r;
    r.id = 9;
    r.name = std::string(" Team ");
    kiv::proto::RoomParticipant me;
    me.messengerUserId = 1;
    me.displayName = std::string("Vera");
    kiv::proto::RoomParticipant other;
    other.messengerUserId = 2;
    other.displayName = std::string("  ");
    other.username = std::string("gleb");
    r.participants = {me, other};
    return r;
  }
};

TEST_F(ConferenceFixture, FullConferenceNoticeWithAndWithoutALimit) {
  build();
  // With no limit given the text falls back to 4; a given limit of 6 is shown as it is.
  for (auto [limit, expected] : std::vector<std::pair<std::optional<int>, const char*>>{
           {std::nullopt, "Conference is full (max 4)"}, {6, "Conference is full (max 6)"}}) {
    // Going through idle makes the second case a new ending and not a change to the first notice.
    controller->set(conf::ConferenceCallIdle{});
    conf::ConferenceCallEnded ended;
    ended.reason = conf::ConferenceEndReason::conferenceFull;
    ended.maxParticipants = limit;
    controller->set(ended);
    EXPECT_EQ(text(QStringLiteral("conferenceEndedText")), QString::fromUtf8(expected));
    // The notice hides itself, and three virtual seconds are enough for it to be gone.
    sched.advance(3s);
    EXPECT_FALSE(layer()->isVisible());
  }
  // Other endings show nothing at all.
  controller->set(conf::ConferenceCallEnded{conf::ConferenceEndReason::localLeave});
  // The layer was already hidden and no time has passed since this ending, so a notice shown even
  // briefly would be caught here.
  EXPECT_FALSE(layer()->isVisible());
}

TEST_F(ConferenceFixture, InvitationSubtitleAndLateRoomDetails) {
  build();
  struct Case {
    std::optional<std::int64_t> inviter;
    int members;
    const char* subtitle;
  };
  // Each part of the subtitle is left out when it has nothing to say: no inviter drops the
  // invitation, zero members drops the count, and with neither the plain "Incoming call" remains.
  // One member takes the singular. "Contact" stands for an inviter whose name is not known yet.
  const std::vector<Case> cases = {
      {std::nullopt, 0, "Incoming call"},
      {2, 0, "Contact is inviting you"},
      {std::nullopt, 3, "3 participants"},
      {2, 1, "Contact is inviting you · 1 participant"},
  };
  // The cases share room 9, and the last one, inviter 2 with one member, stays in force for the
  // rest of the test.
  for (const auto& c : cases) {
    controller->set(conf::ConferenceIncomingRinging{9, "k", c.inviter, c.members});
    EXPECT_EQ(text(QStringLiteral("conferenceIncomingSubtitle")), QString::fromUtf8(c.subtitle));
  }
  EXPECT_EQ(text(QStringLiteral("conferenceIncomingTitle")), QStringLiteral("Group call"));
  EXPECT_TRUE(detailsAsked.empty()) << "details wait for the frame to be drawn";
  drawFrame();
  // Four ringing notices came before this frame, yet the room was requested once.
  EXPECT_EQ(detailsAsked, std::vector<std::int64_t>{9});
  details.complete(roomDetails());
  // Completing the details is not enough by itself; the flush lets the waiting coroutine go on and
  // update the texts.
  sched.flush();
  EXPECT_EQ(text(QStringLiteral("conferenceIncomingTitle")), QStringLiteral("Group call in Team"));
  // Inviter 2 has only spaces as a display name, so "Contact" turns into the username, while the
  // count from the last notice is kept.
  EXPECT_EQ(text(QStringLiteral("conferenceIncomingSubtitle")), QStringLiteral("gleb is inviting you · 1 participant"));
  EXPECT_TRUE(host->model()->ringing()) << "the ringing goes on";
  drawFrame();
  EXPECT_EQ(detailsAsked.size(), 1u) << "the same room is asked once";

  tap(QStringLiteral("conferenceIncomingAcceptButton"));
  EXPECT_EQ(controller->calls, std::vector<std::string>{"accept"});
  // The test moves the call on itself: the tap only told the controller "accept".
  controller->set(conf::ConferenceJoining{9});
  EXPECT_FALSE(host->model()->ringing());
  EXPECT_EQ(text(QStringLiteral("conferenceJoiningText")), QStringLiteral("Connecting…"));
}

// Room details answered after the call has gone must be dropped. Both rings use the same room id,
// so it is the idle state in between that makes the answer stale, not a different number.
TEST_F(ConferenceFixture, DetailsForAnotherRoomArriveTooLate) {
  build();
  controller->set(conf::ConferenceIncomingRinging{9, "k", 2, 0});
  drawFrame();
  controller->set(conf::ConferenceCallIdle{});  // forgets the room
  // The request from the first ring is still waiting here and gets its answer only now, with no
  // room to apply it to.
  details.complete(roomDetails());
  sched.flush();
  controller->set(conf::ConferenceIncomingRinging{9, "k", 2, 0});
  // Had the late answer been kept, this would read "gleb". No frame is drawn after the second
  // ring, so no new request could have supplied the name either.
  EXPECT_EQ(text(QStringLiteral("conferenceIncomingSubtitle")), QStringLiteral("Contact is inviting you"));
}

TEST_F(ConferenceFixture, ActiveViewRowsAndTimer) {
  build();
  auto a = active();
  controller->set(a);
  // The view's object name carries the conference id, "k1" from active().
  ASSERT_NE(key(QStringLiteral("conferenceActive_k1")), nullptr);
  drawFrame();
  details.complete(roomDetails());
  sched.flush();
  EXPECT_EQ(text(QStringLiteral("conferenceTitle")), QStringLiteral("Team"));
  auto* list = qobject_cast<QAbstractItemView*>(key(QStringLiteral("conferenceParticipants")));
  ASSERT_NE(list, nullptr);
  QStringList rows;
  for (int i = 0; i < list->model()->rowCount(); ++i) {
    const QModelIndex index = list->model()->index(i, 0);
    // Flattens a row to "id name|presenting|no connection". An empty field means that the row
    // shows no such mark.
    rows << QStringLiteral("%1 %2|%3|%4")
                .arg(index.data(ConferenceParticipantRows::UserIdRole).toLongLong())
                .arg(index.data().toString(), index.data(ConferenceParticipantRows::PresentingRole).toString(),
                     index.data(ConferenceParticipantRows::NoConnectionRole).toString());
  }
  // The user's own row gets "(You)" and, being connected, no mark; participant 2 has a failed link
  // and gets "No connection".
  EXPECT_EQ(rows, (QStringList{QStringLiteral("1 Vera (You)||"),
                               QStringLiteral("2 ") + host->model()->participantName(2) + QStringLiteral("||No connection")}));
  EXPECT_EQ(text(QStringLiteral("conferenceTimer")), QStringLiteral("00:00"));
  // The call started at the clock's current time, so 61 seconds later the timer reads one minute
  // and one second.
  sched.advance(61s);
  EXPECT_EQ(text(QStringLiteral("conferenceTimer")), QStringLiteral("01:01"));
  EXPECT_EQ(key(QStringLiteral("conferenceScreenToggleButton")), nullptr) << "no presenter, no switch";
  tap(QStringLiteral("conferenceLeaveButton"));
  EXPECT_EQ(controller->calls.back(), "leave");
}

TEST_F(ConferenceFixture, ShareTapFlows) {
  build();
  controller->set(active());
  tap(QStringLiteral("conferenceScreenShareButton"));
  tap(QStringLiteral("conferenceScreenShareButton"));  // ignored while loading
  // Two taps gave one "list": the second came while the sources were still being fetched.
  EXPECT_EQ(controller->calls, std::vector<std::string>{"list"});
  EXPECT_TRUE(static_cast<CallRoundButton*>(key(QStringLiteral("conferenceScreenShareButton")))->isBusy());
  // The first source has no title and must fall back to "Screen". The flag in the last field picks
  // the icon: false gives the desktop one, true the window one.
  controller->pendingSources.complete(std::vector<kiv::messenger::ScreenShareSource>{
      {"s1", "", false}, {"w2", "Editor", true}});
  sched.flush();
  ASSERT_NE(key(QStringLiteral("conferenceSourcePicker")), nullptr);
  EXPECT_EQ(key(QStringLiteral("conferenceSource_s1"))->accessibleName(), QStringLiteral("Screen"));
  EXPECT_EQ(key(QStringLiteral("conferenceSource_w2"))->accessibleName(), QStringLiteral("Editor"));
  {
    // A sheet's card: its rows are the kit's sheet rows led by their icons, and Cancel closes the
    // card right under them, not at the foot of the layer.
    using kiv::messenger::Icon;
    using kiv::messenger::kKivSheetRowIcon;
    QWidget* card = key(QStringLiteral("conferenceSourcePicker"));
    EXPECT_EQ(key(QStringLiteral("conferenceSource_s1"))->property(kKivSheetRowIcon).toInt(), static_cast<int>(Icon::desktop));
    EXPECT_EQ(key(QStringLiteral("conferenceSource_w2"))->property(kKivSheetRowIcon).toInt(), static_cast<int>(Icon::window));
    EXPECT_TRUE(card->testAttribute(Qt::WA_StyledBackground));
    EXPECT_LT(card->width(), layer()->width() - 100) << "a card, not the layer's width";
    QWidget* last = key(QStringLiteral("conferenceSource_w2"));
    QWidget* cancel = key(QStringLiteral("conferenceSourcePickerCancel"));
    // Both edges are mapped into the card's coordinates, so the gap can be measured even if the
    // row and Cancel have different parents.
    const int lastBottom = last->mapTo(card, QPoint(0, last->height())).y();
    const int cancelTop = cancel->mapTo(card, QPoint(0, 0)).y();
    EXPECT_LT(cancelTop - lastBottom, 24) << "Cancel sits under the rows";
    EXPECT_EQ(cancel->width(), last->width()) << "Cancel is the sheet's last row";
    EXPECT_LE(cancel->mapTo(card, QPoint(0, cancel->height())).y(), card->height());
  }
  tap(QStringLiteral("conferenceSource_w2"));
  // No flush comes between the tap and this check: the picker must not wait for the share to
  // start.
  EXPECT_EQ(key(QStringLiteral("conferenceSourcePicker")), nullptr) << "closed at once";
  EXPECT_EQ(controller->calls.back(), "start:w2");

  // While the controller starts the share the button is busy and ignores taps.
  auto starting = active();
  starting.shareStarting = true;
  controller->set(starting);
  EXPECT_TRUE(static_cast<CallRoundButton*>(key(QStringLiteral("conferenceScreenShareButton")))->isBusy());
  tap(QStringLiteral("conferenceScreenShareButton"));
  // The last call is still the earlier start, so the tap on the busy button added nothing after
  // it.
  EXPECT_EQ(controller->calls.back(), "start:w2");

  // While presenting a tap stops the share.
  auto presenting = active(1);
  presenting.isPresenting = true;
  controller->set(presenting);
  EXPECT_NE(key(QStringLiteral("conferenceSelfPresentingBanner")), nullptr);
  EXPECT_EQ(key(QStringLiteral("conferenceScreenShareButton"))->accessibleName(), QStringLiteral("Stop sharing"));
  tap(QStringLiteral("conferenceScreenShareButton"));
  EXPECT_EQ(controller->calls.back(), "stop");

  // An empty list says so; Cancel closes the picker.
  controller->set(active());
  // The earlier completion has already delivered two sources. A fresh one is needed so that this
  // tap waits for its own, empty answer.
  controller->pendingSources = {};
  tap(QStringLiteral("conferenceScreenShareButton"));
  controller->pendingSources.complete(std::vector<kiv::messenger::ScreenShareSource>{});
  sched.flush();
  EXPECT_EQ(text(QStringLiteral("conferenceSourcePickerEmpty")), QStringLiteral("No sources found"));
  tap(QStringLiteral("conferenceSourcePickerCancel"));
  EXPECT_EQ(key(QStringLiteral("conferenceSourcePicker")), nullptr);
}

TEST_F(ConferenceFixture, PresenterSwitchSequence) {
  build();
  controller->set(active());
  EXPECT_NE(key(QStringLiteral("conferenceParticipants")), nullptr);
  // A presenter comes: the screen is shown, with a way back to the list.
  auto shared = active(2);
  shared.participants[1].isSharing = true;
  // The view switches to the presenter's screen by itself, with no tap from the user.
  controller->set(shared);
  EXPECT_NE(key(QStringLiteral("conferenceScreenSurface")), nullptr);
  // This test never draws a frame, so no details were requested and the presenter is still
  // "Contact".
  EXPECT_EQ(text(QStringLiteral("conferencePresenterLabel")), QStringLiteral("Contact is sharing their screen"));
  tap(QStringLiteral("conferenceScreenToggleButton"));
  EXPECT_NE(key(QStringLiteral("conferenceParticipants")), nullptr);
  auto* list = qobject_cast<QAbstractItemView*>(key(QStringLiteral("conferenceParticipants")));
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->model()->index(1, 0).data(ConferenceParticipantRows::PresentingRole).toString(),
            QStringLiteral("Presenter's screen"));
  // The same presenter again keeps the user's choice.
  controller->set(shared);
  EXPECT_NE(key(QStringLiteral("conferenceParticipants")), nullptr);
  // With the picker open the presenter leaves: the list, no switch, no picker.
  tap(QStringLiteral("conferenceScreenShareButton"));
  controller->pendingSources.complete(std::vector<kiv::messenger::ScreenShareSource>{{"s1", "Main", false}});
  sched.flush();
  ASSERT_NE(key(QStringLiteral("conferenceSourcePicker")), nullptr);
  // A presenter leaving closes the picker, whereas a presenter starting leaves it open, as
  // RealChangesKeepTheWidgets checks.
  controller->set(active());
  EXPECT_EQ(key(QStringLiteral("conferenceSourcePicker")), nullptr);
  EXPECT_NE(key(QStringLiteral("conferenceParticipants")), nullptr);
  EXPECT_EQ(key(QStringLiteral("conferenceScreenToggleButton")), nullptr);
}

// Notices that change nothing shown leave the widgets alone (a call's own repeats, other
// rooms' live calls), and the presenter's screen keeps one renderer view however often the
// call changes around it; a view no longer shown is dropped.
TEST_F(ConferenceFixture, TheViewUpdatesInPlace) {
  controller->drawsScreen = true;
  build();
  auto shared = active(2);
  shared.participants[1].isSharing = true;
  controller->set(shared);
  QWidget* view = key(QStringLiteral("conferenceActive_k1"));
  ASSERT_NE(view, nullptr);
  // Both loops repeat what is already shown, first as notices from the controller, then as direct
  // rebuilds of the model. The view must remain the same object, not an equal copy.
  for (int i = 0; i < 100; ++i) controller->set(shared);
  for (int i = 0; i < 100; ++i) host->model()->rebuild();
  EXPECT_EQ(key(QStringLiteral("conferenceActive_k1")), view) << "nothing changed, nothing rebuilt";
  // These notices do differ: mute flips each time and every third one puts the user's link back to
  // connecting.
  for (int i = 0; i < 300; ++i) {
    auto next = shared;
    next.muted = i % 2 == 0;
    next.participants[0].phase = i % 3 == 0 ? conf::ConferencePairPhase::connecting : conf::ConferencePairPhase::connected;
    controller->set(next);
  }
  EXPECT_NE(key(QStringLiteral("fakeScreenView")), nullptr);
  // screenViews counts each view ever made, so a renderer dropped and made again would raise it to
  // 2.
  EXPECT_EQ(controller->screenViews.size(), 1u);

  // Another presenter: a new view in place of the old; the list, then leaving: none.
  auto other = active(1);
  other.participants[0].isSharing = true;
  controller->set(other);
  // Two made but one live means the first presenter's view was destroyed when the second took
  // over.
  EXPECT_EQ(controller->screenViews.size(), 2u);
  EXPECT_EQ(controller->liveScreenViews(), 1);
  tap(QStringLiteral("conferenceScreenToggleButton"));
  // Going to the list drops the renderer view instead of hiding it, and going back makes another.
  EXPECT_EQ(controller->liveScreenViews(), 0);
  tap(QStringLiteral("conferenceScreenToggleButton"));
  EXPECT_EQ(controller->liveScreenViews(), 1);
  controller->set(conf::ConferenceCallIdle{});
  EXPECT_EQ(controller->liveScreenViews(), 0);
}

// Real changes (links flipping, mute, people coming and going, a presenter starting) update
// the shown widgets in place: the controls and the list stay the same objects and the list's
// rows are inserted or removed, never reset; an open source picker keeps its rows and the
// focused one; the presenter's screen keeps one renderer view through it all.
TEST_F(ConferenceFixture, RealChangesKeepTheWidgets) {
  controller->drawsScreen = true;
  build();
  controller->set(active());
  // The details are settled before the widgets are remembered, so the loops below see changes to
  // the call alone.
  drawFrame();
  details.complete(roomDetails());
  sched.flush();
  std::vector<std::pair<QString, QWidget*>> kept;
  for (const char* name : {"conferenceActive_k1", "conferenceTitle", "conferenceParticipants", "conferenceMuteButton",
                           "conferenceScreenShareButton", "conferenceLeaveButton"}) {
    kept.emplace_back(QString::fromLatin1(name), key(QString::fromLatin1(name)));
    ASSERT_NE(kept.back().second, nullptr) << name;
  }
  auto* list = qobject_cast<QAbstractItemView*>(key(QStringLiteral("conferenceParticipants")));
  ASSERT_NE(list, nullptr);
  QAbstractItemModel* rows = list->model();
  int resets = 0;
  QObject::connect(rows, &QAbstractItemModel::modelReset, [&resets] { ++resets; });
  // Builds the notice for step i from three cycles: mute every 2, participant 2's link every 3,
  // participant 3's presence every 4. At step 0 the call is unmuted, 2 is connecting and 3 is
  // there; at step 2, 3 has left. All combinations come round within 12 steps.
  auto notice = [&](int i, std::optional<std::int64_t> presenter) {
    auto next = active(presenter);
    next.muted = i % 2 == 1;
    next.participants[1].phase = i % 3 == 0 ? conf::ConferencePairPhase::connecting : conf::ConferencePairPhase::connected;
    next.participants[1].isSharing = presenter == 2;
    if (i % 4 < 2) next.participants.push_back(member(3, conf::ConferencePairPhase::connecting));
    controller->set(next);
  };
  // Compares pointers, so a widget replaced by an identical one fails. It needs the widgets to be
  // shown, which is why the loop with the picker open does not call it.
  auto expectKept = [&](int i) {
    for (const auto& [name, widget] : kept) ASSERT_EQ(key(name), widget) << name.toStdString() << " at notice " << i;
  };
  for (int i = 0; i < 60; ++i) {
    notice(i, std::nullopt);
    expectKept(i);
    ASSERT_EQ(list->model(), rows);
    ASSERT_EQ(rows->rowCount(), i % 4 < 2 ? 3 : 2) << "at notice " << i;
  }
  EXPECT_EQ(resets, 0);
  // The last step was 59: 59 % 3 is 2, so the link is connected, and 59 % 2 is 1, so the call is
  // muted and the button offers "Unmute".
  EXPECT_EQ(rows->index(1, 0).data(ConferenceParticipantRows::PhaseRole).toInt(),
            static_cast<int>(conf::ConferencePairPhase::connected));
  EXPECT_EQ(key(QStringLiteral("conferenceMuteButton"))->accessibleName(), QStringLiteral("Unmute"));

  // The picker open with a row chosen by keyboard; the notices go on and a presenter starts.
  tap(QStringLiteral("conferenceScreenShareButton"));
  controller->pendingSources.complete(std::vector<kiv::messenger::ScreenShareSource>{
      {"s1", "Main", false}, {"w2", "Editor", true}, {"w3", "Terminal", true}});
  sched.flush();
  QWidget* picker = key(QStringLiteral("conferenceSourcePicker"));
  QWidget* chosen = key(QStringLiteral("conferenceSource_w2"));
  ASSERT_NE(picker, nullptr);
  ASSERT_NE(chosen, nullptr);
  chosen->setFocus();
  // Asks the window for its focus child, which is known even when the window is not the active one
  // on the desktop.
  ASSERT_EQ(slot.focusWidget(), chosen);
  for (int i = 0; i < 60; ++i) {
    // The first ten notices have no presenter; from the eleventh on participant 2 presents, and
    // neither the picker nor its focused row may change at that point.
    notice(i, i < 10 ? std::nullopt : std::optional<std::int64_t>(2));
    ASSERT_EQ(key(QStringLiteral("conferenceSourcePicker")), picker) << "at notice " << i;
    ASSERT_EQ(key(QStringLiteral("conferenceSource_w2")), chosen);
    ASSERT_EQ(slot.focusWidget(), chosen);
  }
  EXPECT_TRUE(controller->screenViews.empty()) << "the picker covers the screen";
  tap(QStringLiteral("conferenceSourcePickerCancel"));
  for (int i = 0; i < 60; ++i) notice(i, 2);
  EXPECT_NE(key(QStringLiteral("fakeScreenView")), nullptr);
  EXPECT_EQ(controller->screenViews.size(), 1u);
  tap(QStringLiteral("conferenceScreenToggleButton"));
  EXPECT_EQ(key(QStringLiteral("conferenceParticipants")), list) << "the same list comes back";
  // The 0 is only a label for the failure message. The list was hidden behind the screen meanwhile
  // and must still be the same object.
  expectKept(0);
  // Covers the whole test, including the rows that came and went while the list was out of sight.
  EXPECT_EQ(resets, 0);
}

}  // namespace
}  // namespace quorvale
