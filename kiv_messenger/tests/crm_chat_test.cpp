// The CRM in chat rooms: the room controller's change counter and answered set, the live
// refresher on virtual time with a fake lifecycle, the proposal card (layout, debounce, replies,
// refusals, new inputs, visibility under a navigator) over a fake status reader, the deal banner
// against the test server, and a proposal answered in a real chat page.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QPointer>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include "async/completion.h"
#include "async/detach.h"
#include "async/errors.h"
#include "async/scheduler.h"
#include "async/stream.h"
#include "async/testing.h"
#include "bubbles/message_bubble.h"
#include "chat/chat_screen.h"
#include "chat/feed_view.h"
#include "crm/crm_components.h"
#include "crm/crm_deal_banner.h"
#include "crm/crm_detail.h"
#include "crm/crm_live_refresh.h"
#include "crm/crm_proposal_card.h"
#include "crm_server_fixture.h"
#include "i18n/kiv_l10n.h"
#include "messages/crm_room_controller.h"
#include "runtime/kiv_messenger.h"
#include "runtime/messenger_runtime.h"
#include "runtime_test_support.h"
#include "server_test_support.h"
#include "session_test_support.h"
#include "testserver/test_server.h"
#include "ui/shared_components.h"
#include "widgets/navigator.h"
#include "widgets/ui_context.h"

namespace kiv::messenger::testing {
namespace {

using async::testing::capture;
using async::testing::runUntil;
using namespace std::chrono_literals;

// Copies the text byte for byte, so a test can pass content that is not valid UTF-8.
proto::Bytes bytes(std::string_view text) { return proto::Bytes(text.begin(), text.end()); }

// Handling an event can post further ones, such as a layout request after a child was added, so a
// few passes are made instead of one.
void pump() {
  for (int i = 0; i < 3; ++i) QApplication::processEvents();
}

// ---- room controller

TEST(CrmRoomControllerTest, OnlyAnObjectUnderACrmKeyCountsOnce) {
  // A message counts when its content is a JSON object with an object under one of the two CRM
  // keys. Both keys in one message still count once; a text or number under the key, broken JSON
  // or bytes, or an array around the object count as nothing.
  const struct {
    const char* what;
    std::string content;
    int bump;
  } cases[] = {
      {"event object", R"({"app.kiv.crm_event":{"dealId":5}})", 1},
      {"proposal object", R"({"app.kiv.crm_proposal":{"proposalId":3}})", 1},
      {"both keys", R"({"app.kiv.crm_event":{"dealId":5},"app.kiv.crm_proposal":{"proposalId":3}})", 1},
      {"text value", R"({"app.kiv.crm_event":"5"})", 0},
      {"number value", R"({"app.kiv.crm_proposal":7})", 0},
      {"invalid UTF-8", "{\"app.kiv.crm_event\":{\"note\":\"\xff\xfe\"}}", 0},
      {"invalid JSON", R"({"app.kiv.crm_event":{)", 0},
      {"no object", R"([{"app.kiv.crm_event":{}}])", 0},
      {"other key", R"({"kiv.sticker":{}})", 0},
  };
  CrmRoomController room;
  int notices = 0;
  QObject::connect(&room, &CrmRoomController::changed, [&] { ++notices; });
  room.messageChanged(std::nullopt);
  EXPECT_EQ(room.revision(), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The counters grow over the whole table, so each case compares against the values just before
    // it. The signal must follow the revision exactly: one notice for a bump, none otherwise.
    const int revision = room.revision();
    const int heard = notices;
    room.messageChanged(bytes(c.content));
    EXPECT_EQ(room.revision() - revision, c.bump);
    EXPECT_EQ(notices - heard, c.bump);
  }
}

TEST(CrmRoomControllerTest, AnAnswerStartsOnceUntilItFails) {
  CrmRoomController room;
  int notices = 0;
  QObject::connect(&room, &CrmRoomController::changed, [&] { ++notices; });
  // beginReply claims the proposal before anything is sent and tells the listeners. Until
  // replyFailed releases the claim, a second start for the same id is refused, which keeps two
  // cards from sending two answers.
  EXPECT_TRUE(room.beginReply(4));
  EXPECT_EQ(notices, 1);
  EXPECT_TRUE(room.answered(4));
  EXPECT_FALSE(room.beginReply(4));
  EXPECT_EQ(notices, 1) << "a refused start tells nobody";
  EXPECT_FALSE(room.answered(5));
  room.replyFailed(4);
  EXPECT_EQ(notices, 2);
  EXPECT_FALSE(room.answered(4));
  EXPECT_TRUE(room.beginReply(4));
  EXPECT_EQ(notices, 3);
  // The cards read the status again when the revision moves. Were an answer to raise it, each
  // press would cost every card in the room a read.
  EXPECT_EQ(room.revision(), 0) << "answers are no CRM messages";
}

// ---- live refresh

struct FakeLifecycle {
  std::optional<AppLifecycleState> state;
  async::Broadcast<AppLifecycleState> changes;

  CrmLifecycleSource source() {
    return {[this] { return state; },
            [this](std::function<void(const AppLifecycleState&)> fn) { return changes.listen(std::move(fn)); }};
  }
  void set(AppLifecycleState s) {
    // The state is stored before it is published, so a listener that asks for the current state
    // during the notice gets the new one.
    state = s;
    changes.publish(s);
  }
};

TEST(CrmLiveRefreshTest, TicksWhileSeenInTheForegroundAndResumesAtOnce) {
  async::VirtualScheduler sched;
  FakeLifecycle life;  // no state known yet: the foreground
  int runs = 0;
  CrmLiveRefresh live([&] { ++runs; }, sched, life.source());
  sched.advance(600s);
  EXPECT_EQ(runs, 0) << "invisible";

  // The timer starts when the refresher becomes visible, and nothing runs at that moment. The
  // period is 120 s: no run at 119.999 s, the first at 120 s, the second at 240 s. An argument
  // without a value leaves that setting as it was.
  live.update(true, std::nullopt);
  sched.advance(119'999ms);
  EXPECT_EQ(runs, 0);
  sched.advance(1ms);
  EXPECT_EQ(runs, 1);
  sched.advance(120s);
  EXPECT_EQ(runs, 2);

  // An update restarts the period.
  sched.advance(60s);
  // This comes 60 s into a period. Had the old timer been kept, the third run would fall 60 s
  // later; with the restart it falls after the full 119 s + 1 s.
  live.update(std::nullopt, std::nullopt);
  sched.advance(119s);
  EXPECT_EQ(runs, 2);
  sched.advance(1s);
  EXPECT_EQ(runs, 3);

  // The background stops it; coming back runs at once and restarts the period.
  sched.advance(30s);
  life.set(AppLifecycleState::hidden);
  sched.advance(600s);
  EXPECT_EQ(runs, 3);
  // The resume accounts for run 4 without any time passing. The next run comes 120 s after the
  // resume, so the 30 s that had passed before the background do not count.
  life.set(AppLifecycleState::resumed);
  EXPECT_EQ(runs, 4);
  sched.advance(119s);
  EXPECT_EQ(runs, 4);
  sched.advance(1s);
  EXPECT_EQ(runs, 5);

  // Inactive (a window without focus) is no foreground either.
  life.set(AppLifecycleState::inactive);
  EXPECT_FALSE(live.isTicking());
  life.set(AppLifecycleState::resumed);
  EXPECT_EQ(runs, 6);

  // Invisible: a resume runs nothing.
  live.update(false, std::nullopt);
  life.set(AppLifecycleState::paused);
  life.set(AppLifecycleState::resumed);
  sched.advance(600s);
  EXPECT_EQ(runs, 6);

  // Terminal stops it for good, resume included.
  live.update(true, true);
  life.set(AppLifecycleState::hidden);
  life.set(AppLifecycleState::resumed);
  sched.advance(600s);
  EXPECT_EQ(runs, 6);
  EXPECT_FALSE(live.isTicking());

  // Terminal is cleared first, so that the silence which follows can be put down to dispose()
  // alone.
  live.update(std::nullopt, false);
  live.dispose();
  life.set(AppLifecycleState::hidden);
  life.set(AppLifecycleState::resumed);
  sched.advance(600s);
  EXPECT_EQ(runs, 6) << "disposed";
}

TEST(CrmLiveRefreshTest, AKnownBackgroundStartsWithoutTimer) {
  async::VirtualScheduler sched;
  FakeLifecycle life;
  // The state is set without a notice, before the refresher exists. It must therefore ask for the
  // current state and not rely on changes alone, or it would tick in the background until the next
  // one.
  life.state = AppLifecycleState::hidden;
  int runs = 0;
  CrmLiveRefresh live([&] { ++runs; }, sched, life.source());
  live.update(true, false);
  EXPECT_FALSE(live.isTicking());
  life.set(AppLifecycleState::resumed);
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(live.isTicking());
}

// ---- proposal card: layout

TEST(CrmProposalLayoutTest, LinesRowsAndTheTitleLine) {
  // The four-line proposal 12.
  const CrmProposalLayout four = crmProposalLayout(
      QStringLiteral("Предложение #12\n  Stage: Lead → Talk\nNext step: Call back\nReply «да» to apply."), 12);
  // The first line is the title with this id and is dropped, and the last line becomes the footer.
  // Of the two lines between, "Stage" is a row with an old and a new value, while "Next step: Call
  // back" has neither indent nor arrow and stays a heading.
  ASSERT_EQ(four.lines.size(), 2u);
  EXPECT_EQ(four.lines[0].kind, CrmProposalLine::Kind::row);
  EXPECT_EQ(four.lines[0].label, QStringLiteral("Stage"));
  EXPECT_TRUE(four.lines[0].change);
  EXPECT_EQ(four.lines[0].oldValue, QStringLiteral("Lead"));
  EXPECT_EQ(four.lines[0].newValue, QStringLiteral("Talk"));
  EXPECT_EQ(four.lines[1].kind, CrmProposalLine::Kind::heading);
  EXPECT_EQ(four.lines[1].text, QStringLiteral("Next step: Call back"));
  EXPECT_EQ(four.footer, QStringLiteral("Reply «да» to apply."));

  // A single line: no server lines, only the footer; also when it reads like the title.
  const CrmProposalLayout single = crmProposalLayout(QStringLiteral("Предложение #12"), 12);
  EXPECT_TRUE(single.lines.empty());
  EXPECT_EQ(single.footer, QStringLiteral("Предложение #12"));

  // Only "#" with this id is the card's own title.
  const struct {
    const char* body;
    std::size_t lines;
  } titles[] = {
      {" Предложение #12 \nend", 0},
      {"Предложение №12\nend", 1},
      {"Предложение #13\nend", 1},
  };
  for (const auto& t : titles) {
    EXPECT_EQ(crmProposalLayout(QString::fromUtf8(t.body), 12).lines.size(), t.lines) << t.body;
  }

  // A line is a row when it has a label before its first colon and either an indent or an arrow
  // after that colon. One space after the colon is dropped, so "Owner:  Ann" keeps " Ann". Later
  // colons belong to the value, as in "b: c", and markup is kept as plain text.
  const struct {
    const char* line;
    CrmProposalLine::Kind kind;
    const char* label;
    const char* value;
    const char* oldValue;
    const char* newValue;
  } lines[] = {
      {"  Amount: 100", CrmProposalLine::Kind::row, "Amount", "100", "", ""},     // label without arrow
      {"Amount: 100 → 200", CrmProposalLine::Kind::row, "Amount", "", "100", "200"},
      {"  Owner:  Ann → Bob", CrmProposalLine::Kind::row, "Owner", "", " Ann", "Bob"},
      {"Amount → 200: x", CrmProposalLine::Kind::heading, "", "", "", ""},       // the arrow before the colon
      {": 100 → 200", CrmProposalLine::Kind::heading, "", "", "", ""},           // nothing before the colon
      {"  Note: a → b: c", CrmProposalLine::Kind::row, "Note", "", "a", "b: c"},
      {"Deal «Supply»", CrmProposalLine::Kind::heading, "", "", "", ""},
      {"<b>Stage</b>: <i>x</i> → y", CrmProposalLine::Kind::row, "<b>Stage</b>", "", "<i>x</i>", "y"},
  };
  for (const auto& l : lines) {
    SCOPED_TRACE(l.line);
    const CrmProposalLine got = crmProposalLine(QString::fromUtf8(l.line));
    EXPECT_EQ(got.kind, l.kind);
    // A heading carries no label or values to compare, so the columns left empty in the table are
    // skipped.
    if (got.kind != CrmProposalLine::Kind::row) continue;
    EXPECT_EQ(got.label, QString::fromUtf8(l.label));
    EXPECT_EQ(got.value, QString::fromUtf8(l.value));
    EXPECT_EQ(got.oldValue, QString::fromUtf8(l.oldValue));
    EXPECT_EQ(got.newValue, QString::fromUtf8(l.newValue));
  }
}

TEST(CrmProposalLayoutTest, TitleAndStatusTextsInBothLanguages) {
  const KivL10nRu ru;
  const KivL10nEn en;
  EXPECT_EQ(crmProposalTitle(ru, 12), QStringLiteral("ПРЕДЛОЖЕНИЕ №12"));
  EXPECT_EQ(crmProposalTitle(en, 12), QStringLiteral("PROPOSAL #12"));
  const struct {
    std::optional<QString> status;
    bool denied;
    const char* ru;
    const char* en;
  } cases[] = {
      {QStringLiteral("proposed"), false, "Ждёт подтверждения", "Awaiting confirmation"},
      {QStringLiteral("applied"), false, "Применено", "Applied"},
      {QStringLiteral("superseded"), false, "Заменено новым предложением", "Replaced by a new proposal"},
      {QStringLiteral("draft"), false, "Не удалось загрузить. Повторите попытку.", "Could not load. Try again."},
      {std::nullopt, false, "Не удалось загрузить. Повторите попытку.", "Could not load. Try again."},
      {QStringLiteral("applied"), true, "Нет доступа", "No access"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(crmProposalStatusText(ru, c.status, c.denied), QString::fromUtf8(c.ru));
    EXPECT_EQ(crmProposalStatusText(en, c.status, c.denied), QString::fromUtf8(c.en));
  }
  for (const char* s : {"applied", "rejected", "stale", "superseded", "expired"}) {
    EXPECT_TRUE(crmProposalIsFinal(QString::fromUtf8(s))) << s;
  }
  // "proposed" can still change and an absent status may yet load, so neither may end the refresh.
  EXPECT_FALSE(crmProposalIsFinal(QStringLiteral("proposed")));
  EXPECT_FALSE(crmProposalIsFinal(std::nullopt));
}

// ---- proposal card: behaviour over fakes

// The status records the fake server gives, and the reads and answers it saw.
struct FakeCrm {
  std::map<std::int64_t, CrmProposalStatus> records;
  std::map<std::int64_t, int> reads;
  std::exception_ptr readFailure;
  std::vector<QString> answers;
  async::Completion<> sendGate;
  bool sendFails = false;

  int totalReads() const {
    int n = 0;
    for (const auto& [id, count] : reads) n += count;
    return n;
  }
  void setStatus(std::int64_t id, const char* status, std::optional<QString> expires = std::nullopt) {
    // The whole record is replaced, so an expiry set earlier is gone unless it is passed again.
    records[id] = {{QStringLiteral("status"), QString::fromUtf8(status)}};
    if (expires) records[id][QStringLiteral("expiresAt")] = *expires;
  }
};

// The coroutine has no suspension point, so a card has its status or its failure as soon as it has
// asked. An id without a record gives an empty one, which the card takes as an unknown status.
QCoro::Task<CrmProposalStatus> fakeRead(FakeCrm* crm, std::int64_t id) {
  ++crm->reads[id];
  if (crm->readFailure) std::rethrow_exception(crm->readFailure);
  CrmProposalStatus record = crm->records[id];
  co_return record;
}

QCoro::Task<> fakeSend(FakeCrm* crm, QString answer) {
  // The answer is noted before the wait, so a test can see it while the send is still in flight.
  crm->answers.push_back(answer);
  async::Completion<> gate = crm->sendGate;
  co_await gate;
  // The flag is read after the gate opens, so a test may set it at any time before it completes
  // the gate.
  if (crm->sendFails) throw async::StateError("send failed");
}

class CrmCardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window = englishWindow();
    column = new QVBoxLayout(window.get());
    window->resize(480, 900);
    window->show();
  }

  // A three-line body: a title that the card drops, one change row and a footer. With a null
  // controller the card makes a room of its own.
  CrmProposalCardInputs inputs(std::int64_t id, QPointer<CrmRoomController> controller) {
    CrmProposalCardInputs in;
    in.proposalId = id;
    in.body = QStringLiteral("Предложение #%1\n  Stage: Lead → Talk\nReply to answer.").arg(id);
    in.eventId = QStringLiteral("$proposal-%1").arg(id);
    in.readStatus = [this](std::int64_t pid) { return fakeRead(&crm, pid); };
    in.onReply = [this](QString answer, QString) { return fakeSend(&crm, std::move(answer)); };
    in.room = controller;
    return in;
  }
  CrmProposalCard* card(std::int64_t id, QPointer<CrmRoomController> controller) {
    auto* c = new CrmProposalCard(inputs(id, controller), {.scheduler = &sched, .lifecycle = life.source()});
    // The layout hands the card to the window, which deletes it; the raw pointers in the tests are
    // valid as long as the window lives.
    column->addWidget(c);
    pump();
    return c;
  }
  // Lets resumed coroutines run.
  void settle() {
    sched.flush();
    pump();
  }
  template <class W>
  W* find(QWidget* in, const char* name) {
    // The card may rebuild its children through posted events, so these are handled before the
    // search. Null means that the child is not there now, which is what the absence checks rely
    // on.
    pump();
    return in->findChild<W*>(QLatin1String(name));
  }
  QString pillText(CrmProposalCard* c) {
    auto* status = find<QLabel>(c, "crmProposalStatus");
    return status ? status->text() : QString();
  }

  // The order matters. Members are destroyed from the last to the first, so the window and its
  // cards go before the room, the fake server, the lifecycle and the scheduler that those cards
  // point to.
  async::VirtualScheduler sched;
  FakeLifecycle life;
  FakeCrm crm;
  CrmRoomController room;
  std::unique_ptr<QWidget> window;
  QVBoxLayout* column = nullptr;
};

TEST_F(CrmCardTest, ShowsTheStatusExpiryAndButtonsAndABurstGivesOneRead) {
  crm.setStatus(12, "proposed", QStringLiteral("2030-01-02T10:00:00.000Z"));
  auto* c = card(12, &room);
  // Showing a card costs one read, with no timer or room message needed.
  EXPECT_EQ(crm.reads[12], 1);
  EXPECT_EQ(find<QLabel>(c, "crmProposalTitle")->text(), QStringLiteral("PROPOSAL #12"));
  EXPECT_EQ(pillText(c), QStringLiteral("Awaiting confirmation"));
  ASSERT_TRUE(find<QLabel>(c, "crmProposalExpiry"));
  EXPECT_TRUE(find<QLabel>(c, "crmProposalExpiry")->text().startsWith(QStringLiteral("Expires ")));
  EXPECT_TRUE(find<CrmPill>(c, "crmProposalYes"));
  EXPECT_TRUE(find<CrmPill>(c, "crmProposalNo"));
  EXPECT_FALSE(find<QLabel>(c, "crmProposalWaiting"));
  // The status is a tinted box, no taller than the answers' capsules it stands above.
  EXPECT_LT(find<QWidget>(c, "crmProposalStatus")->height(), find<CrmPill>(c, "crmProposalYes")->pillRect().height());

  // Two CRM messages within 300 ms: one read, 300 ms after the second.
  room.roomChanged();
  sched.advance(200ms);
  room.roomChanged();
  sched.advance(299ms);
  EXPECT_EQ(crm.reads[12], 1);
  sched.advance(1ms);
  EXPECT_EQ(crm.reads[12], 2);
  // A notice without a new revision (an answer elsewhere) reads nothing.
  room.beginReply(99);
  sched.advance(1s);
  EXPECT_EQ(crm.reads[12], 2);
}

TEST_F(CrmCardTest, ADoublePressSendsOneAnswerAndCardsOfOneProposalBothWait) {
  crm.setStatus(12, "proposed");
  auto* first = card(12, &room);
  auto* second = card(12, &room);
  auto* yes = find<CrmPill>(first, "crmProposalYes");
  ASSERT_TRUE(yes);
  // The press claims proposal 12 in the shared room. Both replies below then find it taken, the
  // one from the other card included, and send nothing, so "да" is the single answer.
  yes->click();
  pump();
  EXPECT_FALSE(first->model().showsButtons());
  async::detach(first->model().reply(true));
  async::detach(second->model().reply(false));
  settle();
  EXPECT_EQ(crm.answers, (std::vector<QString>{QStringLiteral("да")}));
  for (auto* c : {first, second}) {
    EXPECT_TRUE(c->model().showsWaiting());
    EXPECT_TRUE(find<QLabel>(c, "crmProposalWaiting"));
    EXPECT_FALSE(find<CrmPill>(c, "crmProposalYes"));
  }
  const int before = crm.reads[12];
  crm.sendGate.complete();
  settle();
  // Two cards show this proposal, yet the count grows by one: the card that sent the answer reads,
  // and the other does not.
  EXPECT_EQ(crm.reads[12], before + 1) << "a sent answer reads the status again";
  // The server still says "proposed": the answer stays, the buttons stay hidden.
  EXPECT_TRUE(first->model().showsWaiting());
  // replying() covers the send itself and ends with it. The waiting text depends on the mark in
  // the room, which a successful send leaves in place, so the two differ here.
  EXPECT_FALSE(first->model().replying());
  EXPECT_EQ(find<QLabel>(second, "crmProposalWaiting")->text(), QStringLiteral("Reply sent — waiting for the server"));
}

TEST_F(CrmCardTest, AFailedReplyBringsTheButtonsBackWithTheLoadFailureText) {
  crm.setStatus(12, "proposed");
  crm.sendFails = true;
  auto* c = card(12, &room);
  async::detach(c->model().reply(false));
  settle();
  // The send is held at the gate, so this sees the card between the press and the failure.
  ASSERT_TRUE(c->model().replying());
  EXPECT_EQ(crm.answers, (std::vector<QString>{QStringLiteral("нет")}));
  crm.sendGate.complete();
  settle();
  // The failure releases the claim in the room. Without that the buttons would stay hidden, since
  // a card offers none for an answered proposal.
  EXPECT_FALSE(room.answered(12));
  EXPECT_FALSE(c->model().replying());
  EXPECT_EQ(pillText(c), QStringLiteral("Awaiting confirmation")) << "the status is kept";
  auto* yes = find<CrmPill>(c, "crmProposalYes");
  ASSERT_TRUE(yes);
  EXPECT_TRUE(yes->isEnabled());
  EXPECT_EQ(SnackBarHost::of(window.get()).currentText(), QStringLiteral("Could not load. Try again."));
}

TEST_F(CrmCardTest, DenialAndAFinalStatusEndTheReads) {
  crm.setStatus(12, "proposed");
  crm.setStatus(13, "proposed", QStringLiteral("2030-01-02T10:00:00Z"));
  auto* applied = card(12, &room);
  // The failure is in place just for the first read of card 13 and is cleared right after. A later
  // read of that card would succeed and change its text, so "No access" at the end shows that none
  // took place.
  crm.readFailure = std::make_exception_ptr(proto::CrmAccessDenied(std::string("no")));
  auto* denied = card(13, &room);
  crm.readFailure = nullptr;
  EXPECT_TRUE(denied->model().denied());
  EXPECT_EQ(pillText(denied), QStringLiteral("No access"));
  EXPECT_FALSE(find<QLabel>(denied, "crmProposalExpiry"));
  EXPECT_FALSE(find<CrmPill>(denied, "crmProposalYes"));

  crm.setStatus(12, "applied");
  room.roomChanged();
  sched.advance(300ms);
  EXPECT_EQ(pillText(applied), QStringLiteral("Applied"));
  EXPECT_FALSE(find<CrmPill>(applied, "crmProposalYes"));
  // From here each cause of a read is tried in turn: a room change, the timer over 600 s, and a
  // return from the background. One card is final and the other denied, so the total must stand
  // still.
  const int reads = crm.totalReads();
  room.roomChanged();
  sched.advance(1s);
  sched.advance(600s);
  life.set(AppLifecycleState::hidden);
  life.set(AppLifecycleState::resumed);
  settle();
  EXPECT_EQ(crm.totalReads(), reads);
  EXPECT_EQ(pillText(denied), QStringLiteral("No access"));

  // Any other failure keeps what the card showed.
  crm.setStatus(14, "proposed");
  auto* kept = card(14, &room);
  // An error other than a denial leaves the status and the buttons as they were and does not end
  // the refresh.
  crm.readFailure = std::make_exception_ptr(async::StateError("CRM unavailable"));
  room.roomChanged();
  sched.advance(300ms);
  EXPECT_EQ(pillText(kept), QStringLiteral("Awaiting confirmation"));
  EXPECT_TRUE(kept->model().showsButtons());
}

TEST_F(CrmCardTest, NewInputsResetTheCardAndSwapTheRoom) {
  crm.setStatus(12, "applied");
  crm.setStatus(20, "proposed");
  // Without a controller the card creates its own room and owns it; the QPointer below shows when
  // that room is deleted.
  auto* c = card(12, nullptr);
  EXPECT_TRUE(c->model().ownsRoom());
  QPointer<CrmRoomController> own = c->model().room();
  EXPECT_TRUE(c->model().live().terminal());

  // The same proposal with another room: the room is swapped, nothing read again.
  c->setInputs(inputs(12, &room));
  // The status belongs to the proposal and not to the room, so a swap of the room alone keeps
  // "Applied" and costs no read.
  EXPECT_FALSE(c->model().ownsRoom());
  EXPECT_FALSE(own) << "the card's own room went";
  EXPECT_EQ(c->model().room(), &room);
  EXPECT_EQ(crm.reads[12], 1);
  EXPECT_EQ(pillText(c), QStringLiteral("Applied"));

  // Another proposal: status, terminal and replying start afresh.
  c->setInputs(inputs(20, &room));
  EXPECT_EQ(crm.reads[20], 1);
  // Proposal 12 had ended the refresh. If terminal were carried over, the card would show proposal
  // 20 without ever refreshing it.
  EXPECT_FALSE(c->model().live().terminal());
  EXPECT_EQ(pillText(c), QStringLiteral("Awaiting confirmation"));
  room.roomChanged();
  sched.advance(300ms);
  EXPECT_EQ(crm.reads[20], 2) << "room changes read again";
  EXPECT_EQ(crm.reads[12], 1);
}

TEST_F(CrmCardTest, ACoveredPageAndAHiddenPaneAreInvisible) {
  crm.setStatus(12, "proposed");
  Navigator nav;
  column->addWidget(nav.stack());
  CrmProposalCard* c = nullptr;
  // The card is built inside the page builder, as a page under a navigator would do it, and the
  // pointer is handed out for the checks below.
  nav.push([&]() -> QWidget* {
    auto* page = new QWidget();
    auto* l = new QVBoxLayout(page);
    c = new CrmProposalCard(inputs(12, &room), {.scheduler = &sched, .lifecycle = life.source()});
    l->addWidget(c);
    return page;
  });
  pump();
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->computeVisible());
  EXPECT_TRUE(c->model().live().visible());

  // A second route covers the page. 240 s would be two periods, yet no read is made while the card
  // is covered.
  nav.push([] { return new QLabel(QStringLiteral("over")); });
  pump();
  EXPECT_FALSE(c->model().live().visible()) << "covered";
  const int reads = crm.reads[12];
  sched.advance(240s);
  EXPECT_EQ(crm.reads[12], reads);
  // Coming back into view starts a new period without a read of its own: the one extra read falls
  // 120 s after the pop.
  nav.pop();
  pump();
  EXPECT_TRUE(c->model().live().visible());
  sched.advance(120s);
  EXPECT_EQ(crm.reads[12], reads + 1);

  nav.stack()->hide();  // a hidden pane
  pump();
  EXPECT_FALSE(c->model().live().visible());
  nav.stack()->show();
  pump();
  EXPECT_TRUE(c->model().live().visible());

  // In no page at all: seen while shown.
  auto* loose = card(12, &room);
  EXPECT_TRUE(loose->model().live().visible());
  // Shown but never on screen, as in the bubble the feed measures rows on.
  QWidget measuring;
  measuring.setAttribute(Qt::WA_DontShowOnScreen);
  auto* measured = new CrmProposalCard(inputs(12, &room), {.scheduler = &sched, .lifecycle = life.source()}, &measuring);
  measuring.show();
  pump();
  EXPECT_TRUE(measured->isVisible());
  EXPECT_FALSE(measured->model().live().visible());
  while (nav.depth() > 0) nav.pop();
}

// Counts the reads of thirty cards in one room over each cause in turn. Every card must read once
// per cause, so the load grows with the number of cards and not with the number of messages.
TEST_F(CrmCardTest, ThirtyCardsReadOncePerCardPerReason) {
  std::vector<CrmProposalCard*> cards;
  for (int i = 0; i < 30; ++i) {
    crm.setStatus(100 + i, "proposed");
    cards.push_back(card(100 + i, &room));
  }
  const auto perCard = [&](int expected) {
    for (int i = 0; i < 30; ++i) EXPECT_EQ(crm.reads[100 + i], expected) << "card " << i;
  };
  perCard(1);
  // A burst of 20 CRM messages, 50 ms apart.
  for (int i = 0; i < 20; ++i) {
    room.messageChanged(bytes(R"({"app.kiv.crm_event":{"dealId":1}})"));
    sched.advance(50ms);
  }
  // The messages come 50 ms apart, less than the 300 ms wait, so each one starts the wait again
  // and the whole second of the burst gives no read. The single read follows 300 ms after the last
  // message.
  sched.advance(300ms);
  perCard(2);
  // Each read restarts the period (it tells the refresher whether the status is final).
  sched.advance(119s);
  perCard(2);
  sched.advance(1s);
  perCard(3);
  sched.advance(120s);
  perCard(4);
  life.set(AppLifecycleState::hidden);
  // Four periods pass in the background without a read, and the resume makes up for them with one.
  sched.advance(480s);
  perCard(4);
  life.set(AppLifecycleState::resumed);
  perCard(5);
  // A third of them end: one more read each, then none.
  for (int i = 0; i < 10; ++i) crm.setStatus(100 + i, "expired");
  // The tick that brings "expired" is still a read, which gives 6 for all thirty. In the next 240
  // s the ten finished cards stay at 6 and the other twenty tick twice, to 8.
  sched.advance(120s);
  perCard(6);
  sched.advance(240s);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(crm.reads[100 + i], 6);
  for (int i = 10; i < 30; ++i) EXPECT_EQ(crm.reads[100 + i], 8);
}

// ---- deal banner texts

TEST(CrmDealBannerTexts, TitleAndSubtitle) {
  CrmTextContext context = CrmTextContext::forLanguage(false);
  // Zone and clock are fixed, so "overdue" does not depend on the machine or the day. The step is
  // due one day before `now`, which gives "1 day overdue".
  context.zone = QTimeZone::utc();
  const QDateTime now(QDate(2026, 3, 10), QTime(12, 0), QTimeZone::utc());
  context.now = [now] { return now; };
  const KivL10nEn en;
  proto::CrmDealView deal;
  deal.nextStep = "Call back";
  deal.nextStepAt = proto::Timestamp::fromMillisUtc(now.addDays(-1).toMSecsSinceEpoch());
  EXPECT_EQ(crmDealBannerTitle(en, QStringLiteral("Talk"), deal), QStringLiteral("Talk · Call back"));
  EXPECT_EQ(crmDealBannerSubtitle(deal, context), QStringLiteral("1 day overdue"));
  // A stage without a name is shown as a dash and does not hide the next step beside it.
  EXPECT_EQ(crmDealBannerTitle(en, std::nullopt, deal), QStringLiteral("— · Call back"));
  deal.nextStep.reset();
  deal.nextStepAt.reset();
  EXPECT_EQ(crmDealBannerTitle(en, QStringLiteral("Talk"), deal), QStringLiteral("Talk · Clarify"));
  EXPECT_EQ(crmDealBannerSubtitle(deal, context), QStringLiteral("—"));
  // An empty next step counts like none, so the title asks to clarify it here too.
  deal.nextStep = "";
  EXPECT_EQ(crmDealBannerTitle(KivL10nRu(), QStringLiteral("Этап"), deal), QStringLiteral("Этап · Уточнить"));
}

// ---- against the test server

class CrmChatServer : public CrmServerFixture {
 protected:
  void SetUp() override {
    CrmServerFixture::SetUp();
    // A fatal failure in the base SetUp returns from that function alone. Without this check the
    // lines below would go on with a server that did not start.
    if (HasFatalFailure()) return;
    seedSales();
    pipelineId = crm().addPipeline(space, "Main", {{"Lead", "open", 1}, {"Talk", "open", 2}, {"Won", "won", 3}});
    stages = crm().stageIds(pipelineId);
    // The deal starts in "Lead" with the next step "Call back", which is what the banner tests
    // expect to see first.
    dealId = addSupplyDeal();
    startRuntime("ann@example.test", "password-ann");
    if (HasFatalFailure()) return;
    column = new QVBoxLayout(&englishWindow(700, 900));
    column->setContentsMargins(0, 0, 0, 0);
    window->show();
  }

  // The banner models and the pages work over the runtime, so they are dropped before the base
  // class takes it down.
  void TearDown() override {
    banners.clear();
    while (nav.depth() > 0) nav.pop();
    CrmServerFixture::TearDown();
  }

  // Virtual time stands still.
  bool wait(const std::function<bool()>& done) { return runUntil(done, 30s); }
  // Hides the base method of the same name and gives the number of recorded requests instead of
  // the requests themselves.
  int calls(const std::string& method) { return static_cast<int>(CrmServerFixture::calls(method).size()); }
  CrmDealBannerModel& banner() {
    // The models are held by pointer, so a reference returned earlier stays valid when a later
    // banner makes the vector grow.
    banners.push_back(std::make_unique<CrmDealBannerModel>(CrmRpc::over(*runtime), &room, sched));
    return *banners.back();
  }
  void load(CrmDealBannerModel& b) {
    auto loading = capture(b.load());
    ASSERT_TRUE(wait([&] { return loading->done; }));
  }

  QVBoxLayout* column = nullptr;
  Navigator nav;
  CrmRoomController room;
  std::vector<std::unique_ptr<CrmDealBannerModel>> banners;
  std::int64_t pipelineId = 0, dealId = 0;
  std::vector<std::int64_t> stages;
};

TEST_F(CrmChatServer, BannerFollowsTheRoomAndItsStagesWithOneReadPerBurst) {
  auto* widget = new CrmDealBanner(CrmRpc::over(*runtime), room, &sched, {});
  column->addWidget(widget);
  // The widget is in the layout from the start, so it must ask for no height until it has a deal
  // to show.
  EXPECT_EQ(widget->sizeHint().height(), 0) << "nothing before a deal loads";
  widget->setDeal(dealId);
  ASSERT_TRUE(wait([&] { return widget->model().shown(); }));
  pump();
  auto* title = widget->findChild<QLabel*>(QStringLiteral("crmDealBannerTitle"));
  ASSERT_TRUE(title);
  EXPECT_EQ(title->text(), QStringLiteral("Lead · Call back"));
  EXPECT_EQ(calls("getDeal"), 1);
  EXPECT_EQ(calls("listPipelines"), 1);

  // A stage created after the catalog was fetched: fetched once more.
  const std::int64_t review = crm().addStage(pipelineId, {"Review", "open", 9});
  // The deal moves to a stage that the cached catalog does not hold. The banner must fetch the
  // catalog again at once and not wait until it has aged out, or it would have no name for the
  // stage.
  crm().editDeal(dealId, [review](proto::CrmDealView& d) { d.stageId = review; });
  room.messageChanged(bytes(R"({"app.kiv.crm_event":{"dealId":1}})"));
  sched.advance(200ms);
  room.messageChanged(bytes(R"({"app.kiv.crm_proposal":{"proposalId":1}})"));
  // As with the cards, the second message starts the 300 ms wait again: the read is due at 500 ms,
  // and at 499 ms there is still just the first one.
  sched.advance(299ms);
  EXPECT_EQ(calls("getDeal"), 1);
  sched.advance(1ms);
  ASSERT_TRUE(wait([&] { return widget->model().stageName() == QStringLiteral("Review"); }));
  EXPECT_EQ(calls("getDeal"), 2) << "two messages within 300 ms: one read";
  EXPECT_EQ(calls("listPipelines"), 2);

  // A failed read hides it until the next message.
  crm().denyUser(ann);
  // The denial itself tells the banner nothing; it is noticed when the next room change leads to a
  // read that fails.
  room.roomChanged();
  sched.advance(300ms);
  ASSERT_TRUE(wait([&] { return !widget->model().shown(); }));
  pump();
  EXPECT_FALSE(widget->findChild<QLabel*>(QStringLiteral("crmDealBannerTitle")));
  crm().denyUser(ann, false);
  // Access is back by now, so a poll would succeed and show the banner again. That it stays hidden
  // for 600 s shows that it waits for a room message.
  sched.advance(600s);
  EXPECT_FALSE(widget->model().shown()) << "no polling";
  room.roomChanged();
  sched.advance(300ms);
  ASSERT_TRUE(wait([&] { return widget->model().shown(); }));
}

TEST_F(CrmChatServer, CatalogAgesOutAfter300sSharesItsFetchAndForgetsFailures) {
  auto& b = banner();
  b.setDeal(dealId);
  ASSERT_TRUE(wait([&] { return b.shown(); }));
  EXPECT_EQ(calls("listPipelines"), 1);
  sched.advance(300s);
  load(b);
  // The limit is inclusive: an entry aged exactly 300 s is used again, and one millisecond later
  // it is not.
  EXPECT_EQ(calls("listPipelines"), 1) << "at 300 s the entry still holds";
  sched.advance(1ms);
  load(b);
  EXPECT_EQ(calls("listPipelines"), 2) << "after 300 s it is fetched again";

  // Concurrent loads of a fresh banner share the one fetch in flight.
  auto& fresh = banner();
  // The delay keeps the first catalog request open while the second load begins, so the second has
  // a fetch in flight to join.
  server.dispatcher().delayNext("crm", "listPipelines", 300ms);
  fresh.setDeal(dealId);
  auto second = capture(fresh.load());
  ASSERT_TRUE(wait([&] { return second->done && fresh.shown(); }));
  // Deal reads are not shared: three from the first banner and two from this one make 5. The
  // catalog went from 2 to 3, one fetch for both loads.
  EXPECT_EQ(calls("getDeal"), 5);
  EXPECT_EQ(calls("listPipelines"), 3);

  // A failed fetch is dropped, never reused.
  auto& failing = banner();
  server.dispatcher().failNextFor(ann, "crm", "listPipelines", proto::CrmAccessDenied(std::string("no")));
  failing.setDeal(dealId);
  // Both counts are reached when the requests arrive, before their answers do, which is why the
  // refusal is given time of its own below.
  ASSERT_TRUE(wait([&] { return calls("listPipelines") == 4 && calls("getDeal") == 6; }));
  runUntil([] { return false; }, 500ms);  // the refusal arrives
  EXPECT_FALSE(failing.shown());
  // Had the failed fetch been kept as the catalog, this load would fail as well. It asks the
  // server again, which makes the fifth catalog request.
  load(failing);
  EXPECT_TRUE(failing.shown());
  EXPECT_EQ(calls("listPipelines"), 5);
}

// Dragging the window's edge re-measures every row of a chat with thirty proposals; the rows
// out of view are measured on a bubble never shown, whose cards read no status.
TEST_F(CrmChatServer, AWidthChangeReadsNoProposalStatusForRowsItOnlyMeasures) {
  // The card factory is installed before the page opens, so that the feed builds proposal cards
  // for these messages. With thirty of them the chat is taller than the window, and many rows are
  // measured without being shown.
  installCrmProposalCards();
  const testserver::UserId agent = model().addBotUser("CRM agent");
  const std::int64_t agentRoom = model().addGroupRoom(ann, "CRM agent", {});
  model().setRoomProductEntity(agentRoom, "crm_agent", std::to_string(ann));
  model().addRoomMember(agentRoom, agent);
  for (int i = 0; i < 30; ++i) {
    testserver::CrmModel::ProposalSeed seed;
    seed.dealId = dealId;
    seed.stageId = stages[1];
    seed.nextStep = "Step " + std::to_string(i);
    model().postCrmProposal(agentRoom, agent, crm().addDealProposal(seed));
  }
  column->addWidget(nav.stack());
  async::detach(KivMessenger::openRoom(nav.stack(), agentRoom));
  pump();
  auto* page = qobject_cast<ChatScreen*>(nav.topRoute()->page.data());
  ASSERT_TRUE(page);
  // isVisible() is also true for the cards in the bubble used for measuring, so the ancestors are
  // searched for the attribute that keeps a widget off the screen.
  const auto onScreen = [](const QWidget* w) {
    if (!w->isVisible()) return false;
    for (; w; w = w->parentWidget()) {
      if (w->testAttribute(Qt::WA_DontShowOnScreen)) return false;
    }
    return true;
  };
  // Every card on screen has read its status.
  const auto shownRead = [&] {
    int shown = 0;
    for (auto* c : page->findChildren<CrmProposalCard*>()) {
      if (!onScreen(c)) continue;
      if (!c->model().status()) return false;
      ++shown;
    }
    return shown > 0;
  };
  // The feed settles at the newest rows first.
  ASSERT_TRUE(spin(shownRead));
  // The feed may still move rows after the first cards have loaded. The pause and the second check
  // make the counts below start from a quiet page.
  spin([] { return false; }, 1s);
  ASSERT_TRUE(spin(shownRead));
  const auto cardsOnScreen = [&] {
    std::set<const CrmProposalCard*> out;
    for (auto* c : page->findChildren<CrmProposalCard*>()) {
      if (onScreen(c)) out.insert(c);
    }
    return out;
  };
  const auto shownBefore = cardsOnScreen();
  const int before = calls("getProposalStatus");
  // The window shrinks from 700 to 500 pixels in 40 steps of 5. Events are handled after each
  // step, so the feed lays out every width and cannot merge them into one change.
  for (int step = 1; step <= 40; ++step) {
    window->resize(700 - 5 * step, 900);
    QApplication::processEvents();
    sched.flush();
  }
  spin([] { return false; }, 1s);
  ASSERT_TRUE(spin(shownRead));
  // Only a card that came into view reads; the measured rows read nothing.
  int cameIntoView = 0;
  // A narrower window can bring other rows into view, and a new card there reads once. Cards are
  // compared by address, so one built anew counts as new and its read is expected.
  for (const auto* c : cardsOnScreen()) cameIntoView += !shownBefore.count(c);
  EXPECT_EQ(calls("getProposalStatus") - before, cameIntoView) << "a narrower window changes no proposal";
  // Scrolled up screen by screen, a card whose row left the view is not left shown outside it.
  FeedView* feed = page->feed();
  for (int screen = 1; screen <= 3; ++screen) {
    // Jumps by whole viewports, so the rows shown before a jump should be out of view after it.
    feed->jumpTo(screen * feed->viewportExtent());
    QApplication::processEvents();
    for (auto* c : page->findChildren<CrmProposalCard*>()) {
      if (!onScreen(c)) continue;
      // Climbs from the card to the direct child of the viewport, which is the row. Its geometry
      // is in viewport coordinates and can be compared with the viewport's own rectangle.
      const QWidget* row = c;
      while (row->parentWidget() != feed->viewport()) row = row->parentWidget();
      EXPECT_TRUE(feed->viewport()->rect().intersects(row->geometry())) << "screen " << screen;
    }
  }
}

TEST_F(CrmChatServer, AnsweringTheDemoProposalAppliesItAndTheDealRoomsBannerFollows) {
  // Follows one answer the whole way: the press sends a reply to the agent's room, the server
  // applies the proposal to the deal, and its event in the deal room makes the banner there load
  // the deal again.
  installCrmProposalCards();
  installCrmDealBanner();
  const testserver::UserId agent = model().addBotUser("CRM agent");
  const std::int64_t agentRoom = model().addGroupRoom(ann, "CRM agent", {});
  model().setRoomProductEntity(agentRoom, "crm_agent", std::to_string(ann));
  model().addRoomMember(agentRoom, agent);
  const std::int64_t dealRoom = model().addGroupRoom(ann, "Supply", {});
  model().setRoomProductEntity(dealRoom, "crm_deal", std::to_string(dealId));
  crm().setDealRoom(dealId, dealRoom);
  testserver::CrmModel::ProposalSeed seed;
  seed.dealId = dealId;
  // The deal is in "Lead", and this proposal moves it to "Talk". The banner check at the end waits
  // for that name.
  seed.stageId = stages[1];
  seed.nextStep = "Send the contract";
  const std::int64_t proposal = crm().addDealProposal(seed);
  // The posted message is kept because its event id is needed later to prove that the answer
  // replies to it.
  const auto posted = model().postCrmProposal(agentRoom, agent, proposal);

  // The deal room in one pane, the agent's room in another.
  Navigator dealPane;
  column->addWidget(nav.stack());
  column->addWidget(dealPane.stack());
  async::detach(KivMessenger::openRoom(dealPane.stack(), dealRoom));
  async::detach(KivMessenger::openRoom(nav.stack(), agentRoom));
  pump();
  auto* dealPage = qobject_cast<ChatScreen*>(dealPane.topRoute()->page.data());
  auto* agentPage = qobject_cast<ChatScreen*>(nav.topRoute()->page.data());
  ASSERT_TRUE(dealPage && agentPage);
  CrmDealBanner* banner = nullptr;
  // The banner is looked up again in each pass, as the page may create it after it has opened.
  ASSERT_TRUE(spin([&] {
    banner = dealPage->findChild<CrmDealBanner*>();
    return banner && banner->model().shown();
  }));
  EXPECT_EQ(banner->model().stageName(), QStringLiteral("Lead"));
  // The card on screen: the feed also measures rows on a bubble it never shows.
  const auto onScreen = [](const QWidget* w) {
    if (!w->isVisible()) return false;
    for (; w; w = w->parentWidget()) {
      if (w->testAttribute(Qt::WA_DontShowOnScreen)) return false;
    }
    return true;
  };
  // The same message can have a second card in the measuring bubble, so the search returns the
  // first card that is really on screen.
  const auto shownCard = [&]() -> CrmProposalCard* {
    for (auto* c : agentPage->findChildren<CrmProposalCard*>()) {
      if (onScreen(c)) return c;
    }
    return nullptr;
  };
  CrmProposalCard* card = nullptr;
  ASSERT_TRUE(spin([&] {
    card = shownCard();
    return card && card->model().status() == QStringLiteral("proposed");
  }));
  // The card grew with its status and buttons; the feed lays the row out again and keeps the
  // card as it is, so it neither reads again nor falls back to the unknown status.
  const QPointer<CrmProposalCard> kept(card);
  // The server's reads of this proposal say nothing of the kept card itself: on a loaded
  // machine the feed may realise the same message again for a moment (a row it measures or
  // brings into view), and that card reads once as a new card should. The kept card keeps its
  // place and its status; a card built anew in its place would read and show the unknown status
  // first.
  const std::int64_t keptId = card->model().inputs().proposalId;
  const bool readBefore = std::ranges::any_of(CrmServerFixture::calls("getProposalStatus"),
                                              [&](const auto& r) { return r.json().at("proposalId") == keptId; });
  EXPECT_TRUE(readBefore) << "the shown card read its status";
  // A fixed wait gives the feed time to lay out the grown row again. The checks after it would
  // pass too early if they ran right after the status arrived.
  spin([] { return false; }, 2s);
  ASSERT_TRUE(kept);
  // The address must be the same: a card built anew would look alike, but it would have lost its
  // state and read again.
  EXPECT_EQ(shownCard(), kept.data());
  EXPECT_EQ(kept->model().status(), std::optional<QString>(QStringLiteral("proposed")));
  QWidget* bubble = kept->parentWidget();
  while (bubble && !qobject_cast<MessageBubble*>(bubble)) bubble = bubble->parentWidget();
  ASSERT_TRUE(bubble);
  // The bubble has to be at least as tall as its content needs at this width; a row still at its
  // old height would cut off the buttons.
  EXPECT_GE(bubble->height(), bubble->heightForWidth(bubble->width())) << "the row holds the whole card";
  auto* yes = card->findChild<CrmPill*>(QStringLiteral("crmProposalYes"));
  ASSERT_TRUE(yes);
  yes->click();
  // The feed may realise the card again meanwhile: whichever card shows, it shows "Applied".
  ASSERT_TRUE(spin([&] {
    for (auto* shown : agentPage->findChildren<CrmProposalCard*>()) {
      auto* status = shown->findChild<QLabel*>(QStringLiteral("crmProposalStatus"));
      // In the page's own language ("Applied" / "Применено").
      const QString applied = crmProposalStatusText(*KivL10n::ofOrEnglish(shown), QStringLiteral("applied"), false);
      // The text is compared in the language of the card found, and any visible card of the page
      // may satisfy the check.
      if (shown->isVisible() && status && status->text() == applied) return true;
    }
    return false;
  }));
  EXPECT_TRUE(kept && onScreen(kept)) << "the answer arriving below keeps the card it answers";
  EXPECT_EQ(crm().proposalStatusOf(proposal), "applied");

  // The answer is a reply "да" to the proposal message.
  const auto page = model().listMessages(ann, agentRoom, std::nullopt, 20);
  bool answered = false;
  for (const auto& m : page.messages) {
    // The text alone could be an ordinary message. The link to the proposal's event is what makes
    // it an answer to this proposal.
    if (m.body == "да" && m.replyToMessageId == posted.matrixEventId) answered = true;
  }
  EXPECT_TRUE(answered);

  // The agent's event in the deal room reloads the banner.
  ASSERT_TRUE(spin([&] { return banner->model().stageName() == QStringLiteral("Talk"); }));
  EXPECT_EQ(banner->model().deal()->nextStep, std::optional<std::string>("Send the contract"));
  // Both factories are static and outlive this test, so they are cleared to keep later tests in
  // the same process from getting banners and cards they did not ask for.
  ChatScreen::setDealBannerFactory({});
  setCrmProposalCardFactory({});
}

}  // namespace
}  // namespace kiv::messenger::testing
