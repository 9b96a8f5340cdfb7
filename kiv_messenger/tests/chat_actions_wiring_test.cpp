// The message actions on a real chat page over the faked surroundings: which sheet a long
// press opens, selection mode and its bar, the composer's handlers, the gestures' routes
// (avatars, sources, threads, tasks, receipts), the title, the escalations, the search page
// with its bar, the pinned banner, and the thread page.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>

#include "bubbles/body_text.h"
#include "bubbles/message_bubble.h"
#include "chat/chat_route.h"
#include "chat/chat_screen.h"
#include "chat/feed_view.h"
#include "chat_actions/chat_actions_wiring.h"
#include "chat_actions/search_in_room.h"
#include "chat_actions/thread_screen.h"
#include "chat_test_support.h"
#include "composer/composer_widget.h"
#include "i18n/kiv_l10n.h"
#include "ui/shared_components.h"
#include "protocol/errors/peer_unavailable_exception.h"
#include "protocol/errors/write_banned_exception.h"
#include "async/detach.h"
#include "async/testing.h"
#include "widgets/navigator.h"
#include "tests/support/qt_test_text.h"
#include "tests/support/widget_input.h"

namespace kiv::messenger {
namespace {

using namespace chat_testing;

// Runs the message actions on a whole chat page with the server and the outside services replaced
// by recorders. `WiringTest` puts a `ChatScreen` on a `Navigator`, attaches `ChatActionsWiring` to
// it, and notes snacks, error tags, opened links and pushed pages. A test sets its services first,
// because `open` builds the wiring from them; it then acts through bubble callbacks, sheets or the
// header, calls `settle` to let tasks finish, and reads the records. Changing `details` and
// refetching turns the same page into another kind of room. The last tests build thread and search
// pages directly, each on its own virtual clock.
proto::RoomDetails groupRoom(proto::RoomMemberRole role = proto::RoomMemberRole::member) {
  proto::RoomDetails d;
  d.id = 7;
  d.name = "Team";
  d.roomType = proto::RoomType::group;
  d.viewerRole = role;
  d.participants = {participant(kMe, "Me"), participant(kPeer, "Peer"), participant(3, "Bot", proto::ParticipantKind::bot)};
  d.totalParticipants = 3;
  return d;
}

template <class T>
QCoro::Task<T> fail(std::exception_ptr e) {
  // The `co_return` after it is never reached, but it makes this a coroutine. The exception is
  // therefore kept in the task and appears where that is awaited, not at the call. `T` must be
  // default-constructible.
  std::rethrow_exception(e);
  co_return T{};
}

// Searches answer from a list; the rest as the fake page's RPC.
class SearchRpc : public FakeRpc {
 public:
  // These lists are read at each call, so a test fills them before the page asks. Room, query and
  // thread root are ignored: what is in the list is the answer.
  std::vector<proto::MessengerMessage> found;
  std::vector<proto::MessengerMessage> pinned;
  std::vector<proto::MessengerMessage> thread;
  std::vector<std::optional<std::string>> replies;  // reply reference of each send
  QCoro::Task<proto::MessengerMessage> sendMessage(std::int64_t room, std::string body, std::string type,
                                                   std::string txn, SendMessageOptions options) override {
    // Noted before `options` is moved into the base call, after which its reply reference could no
    // longer be relied on.
    replies.push_back(options.replyToMatrixEventId);
    return FakeRpc::sendMessage(room, std::move(body), std::move(type), std::move(txn), std::move(options));
  }
  QCoro::Task<std::vector<proto::MessengerMessage>> searchMessages(std::int64_t, std::string) override {
    return answer(found);
  }
  QCoro::Task<std::vector<proto::MessengerMessage>> listPinnedMessages(std::int64_t) override { return answer(pinned); }
  QCoro::Task<Page> listThreadMessages(std::int64_t, std::string, std::optional<std::string>) override {
    Page p;
    p.messages = thread;
    return answer(p);
  }
};

class WiringTest : public ChatScreenTest {
 protected:
  // The same object as the base fixture's `rpc`, kept under its own type so that tests can fill
  // the lists and read the replies.
  std::shared_ptr<SearchRpc> search = std::make_shared<SearchRpc>();
  std::vector<QString> snacks;
  std::vector<QUrl> opened;
  std::vector<std::pair<QString, QString>> pushes;  // route name, page object name
  std::vector<ThreadPageParams> threads;
  // Completed by each test before `open`; the wiring is built from it there.
  ChatActionsWiringServices wiringServices;
  Navigator navigator;
  // Null until `open` has run, which `TearDown` has to allow for.
  ChatScreen* page = nullptr;
  ChatActionsWiring* wiring = nullptr;

  WiringTest() {
    rpc = search;
    // The actions share the fixture's virtual clock, so their delays pass only when a test
    // advances it.
    wiringServices.actions.scheduler = &sched;
    wiringServices.actions.showSnack = [this](QString text, std::chrono::milliseconds) { snacks.push_back(text); };
    wiringServices.actions.reportError = [this](std::exception_ptr, ErrorTags tags) { reported.push_back(tags); };
    wiringServices.actions.openExternal = [this](QUrl url) {
      opened.push_back(url);
      return true;
    };
    // A bare named widget takes the place of the thread page: the parameters and the push are
    // under test here, not the page itself.
    wiringServices.threadPage = [this](ThreadPageParams p) -> QWidget* {
      threads.push_back(p);
      auto* w = new QWidget;
      w->setObjectName(QStringLiteral("thread"));
      return w;
    };
  }

  // The page on a navigator, as the application shows it; pushes above it are recorded.
  void open(proto::RoomDetails room, int messages = 4) {
    // Set before the page is built, so that its first request for the details already gets this
    // room.
    details = std::move(room);
    // `m0` is one minute old, `m1` two, and so on, newest first. Even numbers come from the peer
    // and odd ones are own messages, so `loaded(0)` is someone else's and `loaded(1)` is one's
    // own.
    for (int i = 0; i < messages; ++i)
      search->defaultPage.messages.push_back(msg("m" + std::to_string(i), kNow - 60'000LL * (i + 1), i % 2 ? kMe : kPeer));
    navigator.stack()->resize(520, 700);
    navigator.stack()->show();
    QObject::connect(&navigator, &Navigator::routesChanged, [this] {
      // The chat itself sits at depth 1 and is left out, as is a pop back to it. The widget's
      // object name tells which factory made the page.
      if (navigator.depth() > 1) pushes.emplace_back(navigator.topRouteName(), navigator.topRoute()->page->objectName());
    });
    navigator.push(
        [this]() -> QWidget* {
          page = new ChatScreen(ChatScreenParams{.roomId = 7}, services());
          wiring = new ChatActionsWiring(*page, wiringServices);
          return page;
        },
        chatRouteName(7));
    settle();
  }

  // Valid only once the messages have loaded: in another state `std::get` throws. The index is not
  // checked against the list.
  ChatMessage loaded(int index) const { return std::get<MessagesReady>(page->model().controller()->state()).messages[index]; }
  // Stands for `m0` without reading the feed, as `fromMe` does for `m1`, so these work whatever
  // state the controller is in.
  ChatMessage fromPeer() const { return ChatMessage::fromServer(msg("m0", kNow - 60'000)); }
  ChatMessage fromMe() const { return ChatMessage::fromServer(msg("m1", kNow - 120'000, kMe)); }

  void TearDown() override {
    // Disposes of the model first and then settles, so that work still under way ends while the
    // fixture's fakes are alive.
    if (page) page->model().dispose();
    settle();
  }
};

// Gives the action rows by object name. Reactions are `QToolButton`s, so they do not appear in the
// list.
QStringList sheetRows(QWidget* sheet) {
  QStringList names;
  for (auto* b : sheet->findChildren<QPushButton*>()) names << b->objectName();
  return names;
}

TEST_F(WiringTest, TheSheetOffersMentionAndDirectMessageOnlyOnOthersMessagesOutsideDirectRooms) {
  struct Case {
    const char* name;
    bool direct;
    bool own;
    bool offered;
  } cases[] = {
      {"someone else's in a group", false, false, true},
      {"own in a group", false, true, false},
      {"someone else's in a direct room", true, false, false},
  };
  open(groupRoom());
  // One page serves all the cases: the room's kind is changed in the faked details and fetched
  // again, so the sheet must go by the current details and not by those it opened with.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    details = c.direct ? directRoom() : groupRoom();
    async::detach(page->model().refetchRoomDetails());
    settle();
    QStringList rows;
    onNextModal([&rows](QWidget* sheet) {
      rows = sheetRows(sheet);
      // The sheet has to be closed here, or `openActions` would not return. `rows` is therefore
      // filled by the time it is checked.
      qobject_cast<QDialog*>(sheet)->reject();
    });
    wiring->openActions(c.own ? fromMe() : fromPeer(), c.own);
    EXPECT_EQ(rows.contains(QStringLiteral("replyWithMention")), c.offered);
    EXPECT_EQ(rows.contains(QStringLiteral("directMessage")), c.offered);
    EXPECT_TRUE(rows.contains(QStringLiteral("select")));
    // Edit goes by ownership alone, unlike the two rows above, which also depend on the kind of
    // room.
    EXPECT_EQ(rows.contains(QStringLiteral("edit")), c.own);
  }
}

TEST_F(WiringTest, SelectFromTheSheetSwapsTheAppBarAndBackOrCloseEndsIt) {
  open(groupRoom());
  // Armed before `openActions`, which shows the sheet and waits for the choice.
  onNextModal([](QWidget* sheet) { sheet->findChild<QPushButton*>(QStringLiteral("select"))->click(); });
  wiring->openActions(loaded(0), false);
  settle();
  auto* bar = page->findChild<QWidget*>(QStringLiteral("chatSelectionAppBar"));
  ASSERT_NE(bar, nullptr);
  EXPECT_TRUE(bar->isVisible());
  EXPECT_FALSE(page->header()->isVisible());
  EXPECT_EQ(bar->findChild<QLabel*>(QStringLiteral("chatSelectionTitle"))->text(), q("1 selected"));
  EXPECT_EQ(page->model().selectedIds(), QSet<QString>{QStringLiteral("m0")});
  // A tap on another bubble while selecting adds it.
  MessageBubbleInputs in;
  // Fills in the callbacks the page gives a bubble for this message. Calling one afterwards does
  // what the gesture would, with no need to find the bubble on screen.
  page->onBubbleInputs(in, loaded(1));
  in.onToggleSelected();
  EXPECT_EQ(bar->findChild<QLabel*>(QStringLiteral("chatSelectionTitle"))->text(), q("2 selected"));
  // False means that the back action was used up here and the page stays.
  EXPECT_FALSE(page->handleBack());  // the back action clears the selection first
  EXPECT_FALSE(wiring->selection().active());
  EXPECT_FALSE(bar->isVisible());
  EXPECT_TRUE(page->header()->isVisible());
  // Selection is entered again, this time directly, to try the second way out: the bar's own close
  // button.
  wiring->selection().enter(loaded(0));
  bar->findChild<QToolButton*>(QStringLiteral("chatSelectionClose"))->click();
  EXPECT_TRUE(page->model().selectedIds().isEmpty());
}

TEST_F(WiringTest, ForwardingTheSelectionAsksForRoomsAndKeepsItWhenNoneIsChosen) {
  std::vector<std::int64_t> firstRooms;
  wiringServices.pickForwardRooms = [&firstRooms](std::int64_t roomId) {
    firstRooms.push_back(roomId);
    // A present but empty list: the picker was answered, yet with no room. Nothing is sent, no
    // snack appears and the selection stays for another try.
    return std::optional<std::vector<proto::RoomSummary>>(std::vector<proto::RoomSummary>{});
  };
  open(groupRoom());
  wiring->selection().enter(loaded(0));
  page->findChild<QToolButton*>(QStringLiteral("chatSelectionForward"))->click();
  settle();
  // The picker is given the room being forwarded from, and is asked just once.
  EXPECT_EQ(firstRooms, std::vector<std::int64_t>{7});
  EXPECT_TRUE(wiring->selection().active());
  EXPECT_TRUE(snacks.empty());
}

TEST_F(WiringTest, EditFromTheSheetEntersEditModeAndAFailedEditIsReportedTwiceToldOnce) {
  open(groupRoom());
  onNextModal([](QWidget* sheet) { sheet->findChild<QPushButton*>(QStringLiteral("edit"))->click(); });
  // Index 1 is an own message, as `open` lays them out, so the sheet has its edit row.
  const ChatMessage mine = loaded(1);
  wiring->openActions(mine, true);
  settle();
  ASSERT_TRUE(wiring->editing());
  EXPECT_EQ(page->composer()->model().params().editing->matrixEventId(), mine.matrixEventId());
  // The fake server refuses edits.
  auto edit = page->composer()->model().params().onEdit;
  async::detach(edit(*mine.matrixEventId(), QStringLiteral("changed"), std::nullopt));
  settle();
  // Only reports that carry a `chat.action` tag are gathered; others would blur the order being
  // checked.
  std::vector<std::string> actions;
  for (const auto& tags : reported)
    if (auto it = tags.find("chat.action"); it != tags.end()) actions.push_back(it->second);
  // The one failure is reported first by the sending path and then by the edit action, while the
  // user sees a single snack.
  EXPECT_EQ(actions, (std::vector<std::string>{"send", "edit"}));
  EXPECT_EQ(snacks, std::vector<QString>{q("Edit failed — try again")});
  // A refused edit still ends edit mode, both in the wiring and in the composer's parameters.
  EXPECT_FALSE(wiring->editing());
  EXPECT_FALSE(page->composer()->model().params().editing);
}

TEST_F(WiringTest, SendsCarryTheReplyTargetAndABanIsToldOnThePage) {
  open(groupRoom());
  auto* controller = page->model().controller();
  // The target is held by the controller, not passed to `onSend`. The send must pick it up there
  // and clear it afterwards, so the next message is not a reply.
  controller->setReplyTarget(loaded(0));
  settle();
  auto send = page->composer()->model().params().onSend;
  async::detach(send(QStringLiteral("hello"), std::nullopt, std::nullopt));
  settle();
  EXPECT_EQ(search->replies, (std::vector<std::optional<std::string>>{"m0"}));
  EXPECT_FALSE(controller->replyTarget());

  proto::WriteBannedException ban;
  ban.until = proto::Timestamp::parse("9999-12-31T23:59:59.000Z");
  // The exception is handed straight to the controller's error callback, which spares a failing
  // send. With an end this far off the text names no date.
  controller->onError()(ErrorValue::fromException(std::make_exception_ptr(ban)));
  EXPECT_EQ(snacks.back(), q("An admin has forbidden you from writing in this chat"));
}

// The composer's sticker handlers: a picked sticker answers the reply target, the packs come
// from the session's facade (without one the load fails, which the panel shows), and Manage
// asks for the packs page above the chat (built over the session's facade, so only its route is
// looked at here).
TEST_F(WiringTest, StickersAnswerTheReplyTargetLoadFromTheSessionAndManageOpensThePacks) {
  std::vector<QString> routes;
  // Records the route's name and never calls the builder, so no packs page is made. The result is
  // ready at once, as if the page had closed straight away.
  wiringServices.pushPage = [&routes](std::function<QWidget*()>, QString name) {
    routes.push_back(name);
    return answer(RouteResult{});
  };
  open(groupRoom());
  auto* controller = page->model().controller();
  controller->setReplyTarget(loaded(0));
  settle();
  const ComposerParams p = page->composer()->model().params();
  ASSERT_TRUE(p.onSendSticker && p.loadStickerPacks && p.onManageStickers);
  proto::Sticker sticker;
  sticker.id = 5;
  sticker.packId = 2;
  // Only the reply reference is looked at below, so any filled-in sticker will do.
  sticker.mxcUrl = "mxc://kiv/sticker";
  sticker.mimeType = "image/webp";
  sticker.alias = ":ok:";
  async::detach(p.onSendSticker(sticker));
  settle();
  EXPECT_EQ(search->replies, (std::vector<std::optional<std::string>>{"m0"}));
  EXPECT_FALSE(controller->replyTarget());

  // Captures the outcome instead of letting the error escape; whether the task is done is checked
  // first, since an unfinished one would have no error either.
  auto packs = async::testing::capture(p.loadStickerPacks());
  settle();
  ASSERT_TRUE(packs->done);
  EXPECT_TRUE(packs->error);

  p.onManageStickers();
  settle();
  EXPECT_EQ(routes, std::vector<QString>{QStringLiteral("stickerPacks")});
}

// The header's tasks button opens the page registered for tasks, for this room and its name.
TEST_F(WiringTest, TheTasksButtonOpensTheRegisteredTasksPage) {
  std::vector<std::pair<std::int64_t, std::optional<QString>>> asked;
  // The page factories are shared by the whole program. The destructor puts the old one back even
  // when an `ASSERT` leaves early, and it runs before `asked`, which the new factory refers to, is
  // destroyed.
  struct Restore {
    decltype(chatPageFactories().tasks) saved = chatPageFactories().tasks;
    ~Restore() { chatPageFactories().tasks = saved; }
  } restore;
  chatPageFactories().tasks = [&asked](std::int64_t roomId, std::optional<QString> name) -> QWidget* {
    asked.emplace_back(roomId, name);
    auto* w = new QWidget;
    w->setObjectName(QStringLiteral("tasks"));
    return w;
  };
  open(groupRoom());
  auto* button = page->findChild<QAbstractButton*>(QStringLiteral("roomTasksButton"));
  ASSERT_NE(button, nullptr);
  button->click();
  settle();
  // Asked once, with the room's id and the name taken from its details.
  EXPECT_EQ(asked, (std::vector<std::pair<std::int64_t, std::optional<QString>>>{{7, QStringLiteral("Team")}}));
  ASSERT_FALSE(pushes.empty());
  EXPECT_EQ(pushes.back(), std::make_pair(QStringLiteral("roomTasks"), QStringLiteral("tasks")));
}

QCoro::Task<proto::RoomDetails> createdDirect(std::int64_t) {
  proto::RoomDetails d = directRoom();
  // An id other than the open room's 7 shows that the chat opened is the one just created.
  d.id = 40;
  co_return d;
}

TEST_F(WiringTest, AvatarSheetChoicesMentionOrOpenADirectChatOrTellTheUserIsUnavailable) {
  std::vector<std::int64_t> chats;
  // Captured by reference, so that changing it later changes what the next sheet answers. The same
  // goes for `unavailable`.
  std::optional<SenderAvatarAction> answer = SenderAvatarAction::directChat;
  std::vector<bool> askedSelf;
  wiringServices.askAvatarAction = [&](const proto::RoomParticipant&, bool self) {
    askedSelf.push_back(self);
    return answer;
  };
  bool unavailable = false;
  wiringServices.createDirect = [&unavailable](std::int64_t id) {
    return unavailable ? fail<proto::RoomDetails>(std::make_exception_ptr(proto::PeerUnavailableException()))
                       : createdDirect(id);
  };
  wiringServices.pushChat = [&chats](std::int64_t roomId) {
    chats.push_back(roomId);
    return done();
  };
  open(groupRoom());
  MessageBubbleInputs in;
  page->onBubbleInputs(in, loaded(0));
  ASSERT_TRUE(in.onAvatarTap);
  // The peer has id 2, and the tap hands over only the Matrix id; the wiring finds the participant
  // from it in the room's details.
  in.onAvatarTap(QStringLiteral("@u2:kiv"));
  settle();
  EXPECT_EQ(chats, std::vector<std::int64_t>{40});
  unavailable = true;
  in.onAvatarTap(QStringLiteral("@u2:kiv"));
  settle();
  EXPECT_EQ(snacks, std::vector<QString>{q("User unavailable")});
  // An unavailable peer is an ordinary outcome: the user is told, but nothing goes to error
  // reporting.
  EXPECT_TRUE(reported.empty());
  in.onAvatarTap(QString::fromStdString(kMeMatrix.toStdString()));
  in.onAvatarTap(QStringLiteral("@stranger:kiv"));  // not a participant: nothing
  // Four taps, three questions: two on the peer, one on oneself with the flag true, and none for
  // the stranger.
  EXPECT_EQ(askedSelf, (std::vector<bool>{false, false, true}));
  answer = SenderAvatarAction::mention;
  in.onAvatarTap(QStringLiteral("@u2:kiv"));
  settle();
  EXPECT_TRUE(page->composer()->field()->toPlainText().contains(QStringLiteral("Peer")) ||
              page->composer()->field()->toPlainText().contains(QStringLiteral("@")));
}

// "Profile" on a sender's avatar: a bot's opens its card in this room, a person's the profile.
TEST_F(WiringTest, AvatarProfileOpensTheBotCardOrThePersonsProfile) {
  std::vector<std::string> made;
  chatPageFactories().botCard = [&made](std::int64_t user, std::int64_t room) -> QWidget* {
    made.push_back("card " + std::to_string(user) + " " + std::to_string(room));
    auto* w = new QWidget;
    w->setObjectName(QStringLiteral("card"));
    return w;
  };
  // Both factories note which of them was called and with which ids; the card also gets the room,
  // the profile does not.
  chatPageFactories().contactProfile = [&made](std::int64_t user) -> QWidget* {
    made.push_back("profile " + std::to_string(user));
    auto* w = new QWidget;
    w->setObjectName(QStringLiteral("profile"));
    return w;
  };
  wiringServices.askAvatarAction = [](const proto::RoomParticipant&, bool) {
    return std::optional<SenderAvatarAction>(SenderAvatarAction::profile);
  };
  open(groupRoom());
  MessageBubbleInputs in;
  page->onBubbleInputs(in, loaded(0));
  ASSERT_TRUE(in.onAvatarTap);
  const struct {
    const char* who;
    QString matrixId;
    std::string made;
    QString page;
  } cases[] = {
      {"a bot", QStringLiteral("@u3:kiv"), "card 3 7", QStringLiteral("card")},
      {"a person", QStringLiteral("@u2:kiv"), "profile 2", QStringLiteral("profile")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    made.clear();
    in.onAvatarTap(c.matrixId);
    settle();
    EXPECT_EQ(made, std::vector<std::string>{c.made});
    ASSERT_FALSE(pushes.empty());
    EXPECT_EQ(pushes.back().second, c.page);
    // Back to the chat before the next case, so that each push starts from the same depth.
    navigator.pop();
    settle();
  }
  // The factories outlast the test while their lambdas refer to the local `made`, so they are
  // emptied before it goes out of scope.
  chatPageFactories() = {};
}

// Shows the sheet over a plain widget; `open` is not called, so there is no chat page here.
TEST_F(WiringTest, AvatarSheetOffersNoDirectMessageToOneself) {
  QWidget screen;
  screen.resize(400, 600);
  screen.show();
  const auto me = participant(kMe, "Me");
  QStringList rows;
  QString name;
  onNextModal([&](QWidget* sheet) {
    rows = sheetRows(sheet);
    name = sheet->findChild<QLabel*>(QStringLiteral("senderAvatarName"))->text();
    sheet->findChild<QPushButton*>(QStringLiteral("senderMention"))->click();
  });
  EXPECT_EQ(showSenderAvatarSheet(&screen, me, true), SenderAvatarAction::mention);
  // Compared as a whole list, so that an unexpected row, such as a direct message to oneself,
  // fails as well as a missing one.
  EXPECT_EQ(rows, (QStringList{QStringLiteral("senderProfile"), QStringLiteral("senderMention")}));
  EXPECT_EQ(name, q("Me"));
  auto bot = participant(3, "Helper", proto::ParticipantKind::bot);
  onNextModal([&](QWidget* sheet) {
    rows = sheetRows(sheet);
    EXPECT_TRUE(sheet->findChild<QPushButton*>(QStringLiteral("senderProfile"))->text().contains(q("Bot card")));
    qobject_cast<QDialog*>(sheet)->reject();
  });
  // A dismissed sheet gives no choice at all. For a bot the direct message row stays, and only the
  // profile's label differs.
  EXPECT_EQ(showSenderAvatarSheet(&screen, bot, false), std::nullopt);
  EXPECT_TRUE(rows.contains(QStringLiteral("senderDirectMessage")));
}

TEST_F(WiringTest, ThreadsTasksAndSourcesLeaveByTheirRoutes) {
  std::vector<std::pair<std::int64_t, std::optional<QString>>> rooms;
  int roomLookups = 0;
  wiringServices.openRoom = [&rooms](std::int64_t id, std::optional<QString> event) {
    rooms.emplace_back(id, event);
    return done();
  };
  // Counts the lookups and answers for any id, so the test can tell whether a source was resolved
  // through the rooms.
  wiringServices.getRoom = [&roomLookups](std::int64_t id) {
    ++roomLookups;
    auto d = directRoom();
    d.id = id;
    return answer(d);
  };
  open(groupRoom());
  MessageBubbleInputs in;
  page->onBubbleInputs(in, loaded(0));
  in.onOpenThread();
  settle();
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads[0].threadRootEventId, QStringLiteral("m0"));
  // With no task to name the thread, the root message's own text serves as its title.
  EXPECT_EQ(threads[0].taskTitle, std::optional<QString>(QStringLiteral("text m0")));
  EXPECT_EQ(pushes.back(), std::make_pair(QStringLiteral("thread/7/m0"), QStringLiteral("thread")));
  navigator.pop();
  // The first argument is a thread's root, so a thread opens. The title is empty, and it must
  // arrive as no value and not as an empty string.
  in.onOpenTask(QStringLiteral("$root"), QString(), QStringLiteral("KIV-1"), QString());
  settle();
  ASSERT_EQ(threads.size(), 2u);
  EXPECT_EQ(threads[1].taskKey, std::optional<QString>(QStringLiteral("KIV-1")));
  EXPECT_EQ(threads[1].taskTitle, std::nullopt);
  navigator.pop();
  // Task links open only as web links.
  in.onOpenTask(QString(), QStringLiteral("file:///etc/passwd"), QString(), QString());
  in.onOpenTask(QString(), QStringLiteral("https://tracker.example/KIV-1"), QString(), QString());
  EXPECT_EQ(opened, std::vector<QUrl>{QUrl(QStringLiteral("https://tracker.example/KIV-1"))});
  // A source in this room scrolls without asking the rooms; another opens by its route.
  in.onForwardSourceTap(ForwardSource{7, QStringLiteral("m2")});
  settle();
  // Room 7 is the open one, so its source is reached within the feed; room 9 below takes one
  // lookup and then the room's route.
  EXPECT_EQ(roomLookups, 0);
  in.onForwardSourceTap(ForwardSource{9, QStringLiteral("$far")});
  settle();
  EXPECT_EQ(roomLookups, 1);
  EXPECT_EQ(rooms, (std::vector<std::pair<std::int64_t, std::optional<QString>>>{{9, QStringLiteral("$far")}}));
}

TEST_F(WiringTest, ReadReceiptsOpenFromOwnMessagesOnceTheDetailsAreIn) {
  open(groupRoom());
  MessageBubbleInputs in;
  // Set before the page fills in the callbacks, because ownership decides whether there is a
  // receipts callback at all.
  in.isMine = true;
  page->onBubbleInputs(in, loaded(1));
  ASSERT_TRUE(in.onReadCountTap);
  QString caption;
  onNextModal([&caption](QWidget* sheet) {
    // If the caption is missing, `caption` stays empty and the check after the call fails, instead
    // of a null label being read.
    if (auto* l = sheet->findChild<QLabel*>(QStringLiteral("receiptsNotReadCaption"))) caption = l->text();
    qobject_cast<QDialog*>(sheet)->reject();
  });
  in.onReadCountTap();
  // Of the three participants, Peer and Bot remain, as nobody has read the message.
  EXPECT_EQ(caption, q("Not read (2)"));  // oneself is never listed
  MessageBubbleInputs other;
  page->onBubbleInputs(other, loaded(0));
  EXPECT_FALSE(other.onReadCountTap);
}

// A plain coroutine with parameters taken by value: its frame owns both the task and the result
// while it waits. The outer optional stays empty until the task ends, so "not finished" differs
// from false.
QCoro::Task<> keep(QCoro::Task<bool> task, std::shared_ptr<std::optional<bool>> out) {
  auto awaited = co_await std::move(task);
  *out = awaited;
}

TEST_F(WiringTest, TitleOpensTheProfileOrTheSettingsAndReadsTheDetailsAgain) {
  std::vector<std::int64_t> profiles;
  int invalidations = 0;
  std::vector<std::pair<std::int64_t, QString>> renames;
  RenameOperation rename;
  chatPageFactories().contactProfile = [&profiles](std::int64_t id) -> QWidget* {
    profiles.push_back(id);
    auto* w = new QWidget;
    w->setObjectName(QStringLiteral("profile"));
    return w;
  };
  chatPageFactories().groupSettings = [&rename](std::int64_t, RenameOperation op) -> QWidget* {
    rename = std::move(op);
    auto* w = new QWidget;
    w->setObjectName(QStringLiteral("settings"));
    return w;
  };
  wiringServices.invalidateRooms = [&invalidations] { ++invalidations; };
  // Gives back the current name, as if the user saved without changing it.
  wiringServices.askName = [](QWidget*, QString current) { return std::optional<QString>(current); };
  wiringServices.renameRoom = [&renames](std::int64_t id, QString name) {
    renames.emplace_back(id, name);
    return done();
  };
  open(directRoom());
  // Opening the page has already fetched the details, so later fetches are counted from here.
  const int before = detailsCalls[7];
  click(page->titleLabel(), QPoint(2, 2));
  settle();
  EXPECT_EQ(profiles, std::vector<std::int64_t>{kPeer});
  EXPECT_EQ(pushes.back().second, QStringLiteral("profile"));
  EXPECT_EQ(invalidations, 0);  // only once the profile has closed
  navigator.pop();
  settle();
  EXPECT_EQ(invalidations, 1);
  // Closing the profile both invalidates the room list and reads the details again, once each.
  EXPECT_EQ(detailsCalls[7], before + 1);

  // The same page now shows a group, so the same tap on the title must lead to the settings.
  details = groupRoom();
  async::detach(page->model().refetchRoomDetails());
  settle();
  click(page->titleLabel(), QPoint(2, 2));
  settle();
  EXPECT_EQ(pushes.back().second, QStringLiteral("settings"));
  ASSERT_TRUE(rename);
  auto renamed = std::make_shared<std::optional<bool>>();
  // Runs the operation the settings page was handed, as its own rename button would.
  auto task = rename(page, QStringLiteral("Team"));  // unchanged still goes to the server
  async::detach(keep(std::move(task), renamed));
  settle();
  EXPECT_EQ(*renamed, std::optional<bool>(true));
  EXPECT_EQ(renames, (std::vector<std::pair<std::int64_t, QString>>{{7, QStringLiteral("Team")}}));
  navigator.pop();
  settle();
  EXPECT_EQ(invalidations, 1);  // settings re-read through the cache
  // The factories refer to this test's locals, so they are emptied before it ends.
  chatPageFactories() = {};
}

QCoro::Task<proto::EscalationResult> escalated(bool fails, std::vector<std::int64_t> added) {
  // Thrown inside the coroutine, so the failure reaches the one awaiting the task, as a failed
  // server call would.
  if (fails) throw std::runtime_error("down");
  proto::EscalationResult r;
  r.addedMessengerUserIds = std::move(added);
  co_return r;
}

TEST_F(WiringTest, EscalationsTellTheirOutcome) {
  // One escalation succeeds without adding anybody, the other fails; each has its own text.
  wiringServices.escalateSupportRoom = [](std::int64_t) { return escalated(false, {}); };
  wiringServices.escalateToSupportTeam = [](std::int64_t) { return escalated(true, {}); };
  open(groupRoom());
  const int before = detailsCalls[7];
  page->onOverflowAction(ChatOverflowAction::escalateSupport);
  settle();
  // The details are read again after a successful escalation, even though nobody was added.
  EXPECT_EQ(detailsCalls[7], before + 1);
  page->onOverflowAction(ChatOverflowAction::escalate);
  settle();
  EXPECT_EQ(snacks, (std::vector<QString>{q("No one to escalate — no higher tier or already here"),
                                          q("Failed to connect the team — please try again")}));
  std::vector<std::string> actions;
  for (const auto& tags : reported)
    if (auto it = tags.find("chat.action"); it != tags.end()) actions.push_back(it->second);
  // Only the real failure is reported. Finding no one to add is told to the user and goes no
  // further.
  EXPECT_EQ(actions, std::vector<std::string>{"escalateToSupportTeam"});
}

TEST_F(WiringTest, SearchPagePickShowsTheBarWhichStepsAndClosesKeepingTheQuery) {
  for (int i = 0; i < 3; ++i) {
    auto m = msg("m" + std::to_string(i), kNow - 60'000LL * (i + 1));
    m.body = "Report " + std::to_string(i);
    search->found.push_back(m);
  }
  open(groupRoom());
  // Focus needs an active window, and the check on the field's focus below depends on it.
  QApplication::setActiveWindow(navigator.stack());
  page->onOpenSearch();
  settle();
  auto* searchPage = qobject_cast<SearchInRoomPage*>(navigator.topRoute()->page.data());
  ASSERT_NE(searchPage, nullptr);
  EXPECT_TRUE(searchPage->field()->hasFocus()) << "typing needs a click first";
  for (QChar ch : QStringLiteral("report")) {
    QKeyEvent key(QEvent::KeyPress, 0, Qt::NoModifier, QString(ch));
    QApplication::sendEvent(searchPage->field(), &key);
  }
  sched.advance(std::chrono::milliseconds(350));
  settle();
  ASSERT_EQ(searchPage->list()->count(), 3);
  // Emitted directly, as if the second hit had been clicked: index 1 is shown as "2/3".
  Q_EMIT searchPage->picked(1);
  settle();
  // A pick closes the search page by itself and leaves the bar on the chat.
  EXPECT_EQ(navigator.depth(), 1);
  auto* bar = page->findChild<QWidget*>(QStringLiteral("chatSearchBar"));
  EXPECT_TRUE(bar->isVisible());
  EXPECT_EQ(bar->findChild<QLabel*>(QStringLiteral("chatSearchPosition"))->text(), q("2/3 "));
  EXPECT_EQ(bar->findChild<QLabel*>(QStringLiteral("chatSearchQuery"))->text(), q("«report»"));
  auto* newer = bar->findChild<QToolButton*>(QStringLiteral("chatSearchNewer"));
  auto* older = bar->findChild<QToolButton*>(QStringLiteral("chatSearchOlder"));
  // The middle of three hits has a neighbour on both sides, so both arrows are enabled.
  EXPECT_TRUE(newer->isEnabled());
  EXPECT_TRUE(older->isEnabled());
  older->click();
  settle();
  EXPECT_EQ(bar->findChild<QLabel*>(QStringLiteral("chatSearchPosition"))->text(), q("3/3 "));
  // Older steps raise the position. At "3/3" there is none further, so the button goes grey.
  EXPECT_FALSE(older->isEnabled());
  bar->findChild<QToolButton*>(QStringLiteral("chatSearchClose"))->click();
  EXPECT_FALSE(bar->isVisible());
  page->onOpenSearch();
  settle();
  // Fetched again, since this is a new page; the earlier pointer belonged to the one the pick
  // closed.
  searchPage = qobject_cast<SearchInRoomPage*>(navigator.topRoute()->page.data());
  ASSERT_NE(searchPage, nullptr);
  EXPECT_EQ(searchPage->field()->text(), QStringLiteral("report"));
  // Only the query is carried over, not its hits; no search has run yet on this page.
  EXPECT_EQ(searchPage->list()->count(), 0);
  navigator.pop();  // back: the search state stays as it was
  settle();
  EXPECT_FALSE(bar->isVisible());
}

TEST_F(WiringTest, LeavingTheSearchPageFetchesTheRoomDetailsOnlyWhileTheyAreMissing) {
  // Creating this entry makes the fake hold back room 7's details until `complete` is called.
  heldDetails[7] = {};  // the first answer has not come when the search opens
  open(groupRoom());
  ASSERT_FALSE(page->model().roomDetails());
  // Counts the request made on opening, which is still unanswered, so that only what leaving the
  // search adds is measured.
  const int before = detailsCalls[7];
  page->onOpenSearch();
  settle();
  navigator.pop();
  settle();
  EXPECT_EQ(detailsCalls[7], before + 1);
  heldDetails[7].complete(groupRoom());
  settle();
  ASSERT_TRUE(page->model().roomDetails());
  page->onOpenSearch();
  settle();
  navigator.pop();
  settle();
  // The count has not moved since the first leaving: with the details in place, another visit to
  // the search costs no request.
  EXPECT_EQ(detailsCalls[7], before + 1);
}

TEST_F(WiringTest, PinnedBannerShowsThePinsAndOffersUnpinToThoseWhoMayPin) {
  // Filled before `open`, since the page loads its pins while opening.
  search->pinned = {msg("m0", kNow - 60'000), msg("m2", kNow - 180'000)};
  open(groupRoom(proto::RoomMemberRole::member));
  auto* banner = page->findChild<PinnedBanner*>(QStringLiteral("chatPinnedBanner"));
  ASSERT_NE(banner, nullptr);
  EXPECT_TRUE(banner->isVisible());
  EXPECT_EQ(banner->findChild<QLabel*>(QStringLiteral("pinnedBannerTitle"))->text(), q("Pinned message · 1/2"));
  // The last pin of the server's list comes first, so "1/2" goes with `m2`.
  EXPECT_EQ(banner->findChild<QLabel*>(QStringLiteral("pinnedBannerPreview"))->text(), q("text m2"));
  EXPECT_FALSE(banner->findChild<QToolButton*>(QStringLiteral("pinnedBannerUnpin"))->isVisible());
  // The viewer becomes an admin while the page is open, and the banner already showing must gain
  // its button once the details are read again.
  details = groupRoom(proto::RoomMemberRole::admin);
  async::detach(page->model().refetchRoomDetails());
  settle();
  EXPECT_TRUE(banner->findChild<QToolButton*>(QStringLiteral("pinnedBannerUnpin"))->isVisible());
}

// The controller of a thread of room 7 over the given bus and server calls.
std::unique_ptr<MessagesController> threadController(async::Broadcast<proto::MessengerEvent>& bus,
                                                     std::shared_ptr<SearchRpc> rpc, async::Scheduler& sched,
                                                     const QString& root) {
  MessagesController::Args a;
  // The controller listens on the bus by reference, so the bus must outlive it.
  a.events = [&bus](std::function<void(const proto::MessengerEvent&)> fn) { return bus.listen(std::move(fn)); };
  a.roomId = 7;
  a.rpc = std::move(rpc);
  a.myMatrixUserId = kMeMatrix;
  a.myMessengerUserId = kMe;
  a.scheduler = &sched;
  // Ties the controller to one thread; a reply carrying this root as its thread id belongs to it.
  a.threadRootEventId = root;
  return std::make_unique<MessagesController>(std::move(a));
}

TEST(ThreadScreenView, TitleEmptyTextRepliesAndAnotherThreadsBadge) {
  async::VirtualScheduler sched{kNow};
  auto rpc = std::make_shared<SearchRpc>();
  async::Broadcast<proto::MessengerEvent> bus;
  auto controllerFor = [&](const QString& root) { return threadController(bus, rpc, sched, root); };
  auto settle = [&sched] {
    // The scheduler and Qt's event queue can each give the other work, so they are run in turn for
    // several rounds; a single pass could stop halfway through a chain.
    for (int i = 0; i < 5; ++i) {
      sched.flush();
      QCoreApplication::processEvents();
    }
  };
  {
    // Scoped so that this screen and its controller are gone before the replies are set and a
    // second screen opens on the same root.
    ThreadScreenServices s;
    s.controller = controllerFor(QStringLiteral("$root"));
    s.myMessengerUserId = kMe;
    s.actions.scheduler = &sched;
    ThreadScreen empty({.roomId = 7, .threadRootEventId = QStringLiteral("$root")}, std::move(s));
    settle();
    EXPECT_EQ(empty.findChild<QLabel*>(QStringLiteral("threadTitle"))->text(), q("Task discussion"));
    // `isVisible` would be false for any child here, because the screen is never shown.
    // `isVisibleTo` tells whether the label itself is hidden.
    EXPECT_FALSE(empty.findChild<QLabel*>(QStringLiteral("threadSubtitle"))->isVisibleTo(&empty));
    EXPECT_EQ(empty.findChild<QLabel*>(QStringLiteral("threadMessage"))->text(),
              q("No replies yet. Ask a question about the task here."));
    EXPECT_TRUE(empty.composer()->model().params().enabled);
  }
  // Newest first, as the server lists them; `r1` is an own message and `r2` the peer's.
  rpc->thread = {msg("r2", kNow - 1000), msg("r1", kNow - 2000, kMe)};
  std::vector<ThreadOpening> openings;
  ThreadScreenServices s;
  s.controller = controllerFor(QStringLiteral("$root"));
  s.myMessengerUserId = kMe;
  s.actions.scheduler = &sched;
  s.openThread = [&openings](ThreadOpening o) { openings.push_back(o); };
  ThreadScreen thread({.roomId = 7, .threadRootEventId = QStringLiteral("$root"), .taskTitle = QStringLiteral("Fix"),
                       .taskKey = QStringLiteral("KIV-9"), .stageLabel = QStringLiteral("In progress")},
                      std::move(s));
  thread.resize(420, 600);
  thread.show();
  settle();
  EXPECT_EQ(thread.findChild<QLabel*>(QStringLiteral("threadTitle"))->text(), q("Fix"));
  // The subtitle joins the key and the stage with a dot; with neither given, the empty screen
  // above hides it.
  EXPECT_EQ(thread.findChild<QLabel*>(QStringLiteral("threadSubtitle"))->text(), q("KIV-9 · In progress"));
  EXPECT_EQ(thread.bubbleCount(), 2);
  auto bubbles = thread.list()->widget()->findChildren<MessageBubble*>();
  ASSERT_EQ(bubbles.size(), 2);
  // The thread page leaves these gestures without a callback, so its bubbles offer neither the
  // action sheet nor the avatar sheet.
  EXPECT_FALSE(bubbles[0]->inputs().onLongPress);
  EXPECT_FALSE(bubbles[0]->inputs().onAvatarTap);
  // The root differs from this thread's own `$root`, so the request goes out through `openThread`,
  // key included.
  bubbles[0]->inputs().onOpenTask(QStringLiteral("$other"), QString(), QStringLiteral("KIV-2"), QString());
  ASSERT_EQ(openings.size(), 1u);
  EXPECT_EQ(openings[0].threadRootEventId, QStringLiteral("$other"));
  EXPECT_EQ(openings[0].taskKey, std::optional<QString>(QStringLiteral("KIV-2")));
  // The newest sent reply is marked 500 ms later.
  sched.advance(std::chrono::milliseconds(500));
  settle();
  // Only the newest reply is marked, and only once; `r1` gets no mark of its own.
  EXPECT_EQ(rpc->marks, std::vector<std::string>{"r2"});
}

// A reply arriving adds its row; the rows already there stay as they are, a selection in them
// included.
TEST(ThreadScreenView, AnArrivingReplyKeepsTheRowsAndASelectionInThem) {
  async::VirtualScheduler sched{kNow};
  auto rpc = std::make_shared<SearchRpc>();
  async::Broadcast<proto::MessengerEvent> bus;
  rpc->thread = {msg("r2", kNow - 1000), msg("r1", kNow - 2000, kMe)};
  ThreadScreenServices s;
  s.controller = threadController(bus, rpc, sched, QStringLiteral("$root"));
  s.myMessengerUserId = kMe;
  s.actions.scheduler = &sched;
  ThreadScreen thread({.roomId = 7, .threadRootEventId = QStringLiteral("$root")}, std::move(s));
  thread.resize(420, 600);
  thread.show();
  auto settle = [&sched] {
    for (int i = 0; i < 5; ++i) {
      sched.flush();
      QCoreApplication::processEvents();
    }
  };
  settle();
  ASSERT_EQ(thread.bubbleCount(), 2);
  auto bubbles = thread.list()->widget()->findChildren<MessageBubble*>();
  // A `QPointer` turns null when its widget is deleted, so a list that rebuilt its rows would be
  // caught even if the new ones looked the same.
  QPointer<MessageBubble> oldest;
  for (auto* b : bubbles)
    if (b->inputs().message && b->inputs().message->matrixEventId() == QStringLiteral("r1")) oldest = b;
  ASSERT_TRUE(oldest && oldest->bodyView());
  QPointer<RichTextPiece> piece = oldest->bodyView()->findChild<RichTextPiece*>();
  ASSERT_TRUE(piece);
  // The selection lives in the widget and not in any model, so it survives only if this very
  // widget does.
  piece->selectAll();
  ASSERT_EQ(piece->selectedText(), QStringLiteral("text r1"));

  auto reply = msg("r3", kNow);
  // Without the thread's root on it, the event would not count as a reply in this thread.
  reply.threadId = "$root";
  bus.publish(created(reply));
  settle();
  EXPECT_EQ(thread.bubbleCount(), 3);
  // Checks that the widget is still the old one before its selection is read through the pointer.
  ASSERT_TRUE(piece);
  EXPECT_EQ(piece->selectedText(), QStringLiteral("text r1"));
  // Oldest at the top, the new reply at the bottom.
  auto* rows = thread.list()->widget();
  QStringList order;
  // Read from the layout, because `findChildren` follows the order of creation, which need not be
  // the order on screen. Items that are not bubbles are skipped.
  for (int i = 0; i < rows->layout()->count(); ++i) {
    if (auto* b = qobject_cast<MessageBubble*>(rows->layout()->itemAt(i)->widget()))
      order << b->inputs().message->matrixEventId().value_or(QString());
  }
  EXPECT_EQ(order, (QStringList{QStringLiteral("r1"), QStringLiteral("r2"), QStringLiteral("r3")}));
}

QCoro::Task<QList<ChatMessage>> noResults(QString) { co_return QList<ChatMessage>{}; }

// The thread page and the in-room search page, pushed over a chat, leave by their arrow, by
// Escape from the focused field and by the mouse's back button; a page under another one
// does not leave by its keys.
TEST(PushedPages, LeaveByTheArrowEscapeAndTheMouseBackButton) {
  async::VirtualScheduler sched{kNow};
  auto rpc = std::make_shared<SearchRpc>();
  async::Broadcast<proto::MessengerEvent> bus;
  auto settle = [&sched] {
    for (int i = 0; i < 5; ++i) {
      sched.flush();
      QCoreApplication::processEvents();
    }
  };
  // One model serves every search page built below, and it is declared before the navigators so
  // that it outlives them.
  SearchInRoomModel searchModel(&noResults, sched);
  // Builders rather than pages, since each way of leaving uses up the page it is tried on.
  const std::function<QWidget*()> builders[] = {
      [&]() -> QWidget* {
        ThreadScreenServices s;
        s.controller = threadController(bus, rpc, sched, QStringLiteral("$root"));
        s.myMessengerUserId = kMe;
        s.actions.scheduler = &sched;
        return new ThreadScreen({.roomId = 7, .threadRootEventId = QStringLiteral("$root")}, std::move(s));
      },
      [&]() -> QWidget* { return new SearchInRoomPage(searchModel, {}); },
  };
  enum class Way { arrow, escape, backButton };
  for (const auto& build : builders) {
    for (Way way : {Way::arrow, Way::escape, Way::backButton}) {
      Navigator navigator;
      navigator.stack()->resize(420, 600);
      navigator.stack()->show();
      // A page beneath is needed, so that leaving has somewhere to go: the depth falls from 2 to
      // 1.
      navigator.push([] { return new QWidget; }, QStringLiteral("chat"));
      navigator.push(build, QStringLiteral("pushed"));
      settle();
      QWidget* pushed = navigator.topRoute()->page;
      ASSERT_EQ(navigator.depth(), 2);
      auto* arrow = pushed->findChild<KivBackButton*>();
      ASSERT_NE(arrow, nullptr) << pushed->objectName().toStdString();
      // Keys and buttons start where the user is: the page's field (or the page itself).
      QWidget* inner = pushed->findChild<QLineEdit*>();
      // The search page has a `QLineEdit`; the thread page has the composer's `QPlainTextEdit`. A
      // page with neither gets the events itself.
      if (!inner) inner = pushed->findChild<QPlainTextEdit*>();
      if (!inner) inner = pushed;
      switch (way) {
        case Way::arrow: arrow->click(); break;
        case Way::escape: {
          QKeyEvent key(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
          // Sent to the inner field, so the key must get past it and reach whatever closes the
          // page.
          QApplication::sendEvent(inner, &key);
          break;
        }
        case Way::backButton: {
          // The release is sent, with no buttons left held, since the press alone is not what is
          // tried here.
          QMouseEvent release(QEvent::MouseButtonRelease, QPointF(5, 5), inner->mapToGlobal(QPointF(5, 5)),
                              Qt::BackButton, Qt::NoButton, Qt::NoModifier);
          QApplication::sendEvent(inner, &release);
          break;
        }
      }
      settle();
      EXPECT_EQ(navigator.depth(), 1) << pushed->objectName().toStdString() << " way " << static_cast<int>(way);
    }
  }
  // Covered by another page, the page's Escape leaves nothing.
  Navigator navigator;
  navigator.push([] { return new QWidget; }, QStringLiteral("chat"));
  navigator.push(builders[1], QStringLiteral("search"));
  QWidget* covered = navigator.topRoute()->page;
  navigator.push([] { return new QWidget; }, QStringLiteral("above"));
  QKeyEvent key(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  // Delivered straight to the covered page, past the focus, so the page itself must notice that it
  // is not on top. All three pages stay.
  QApplication::sendEvent(covered, &key);
  EXPECT_EQ(navigator.depth(), 3);
}

}  // namespace
}  // namespace kiv::messenger
