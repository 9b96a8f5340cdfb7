// The messages controller over a scriptable message adapter, a hand-fed event stream, the real
// cache on a temporary file, a recording outbox and virtual time.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <QRegularExpression>
#include <QTemporaryDir>

#include "async/completion.h"
#include "async/errors.h"
#include "async/scheduler.h"
#include "async/testing.h"
#include "cache_test_support.h"
#include "client/rpc_errors.h"
#include "messages/crm_room_controller.h"
#include "messages/messages_controller.h"
#include "messages/messages_rpc.h"
#include "outbox/outbox_sender.h"
#include "protocol/all.h"

namespace kiv::messenger::testing {
namespace {

using async::Completion;
using async::testing::capture;
using namespace std::chrono_literals;
using Page = proto::MessengerMessageListPage;

constexpr std::int64_t kRoom = 7;
constexpr std::int64_t kMe = 12;
const QString kMeMatrix = QStringLiteral("@me:kiv");
constexpr std::int64_t kBaseMs = 1'700'000'000'000;

proto::MessengerMessage msg(const std::string& eventId, std::int64_t atMs,
                            std::optional<std::string> txn = std::nullopt,
                            std::optional<std::string> thread = std::nullopt) {
  proto::MessengerMessage m;
  m.matrixEventId = eventId;
  m.roomId = kRoom;
  m.matrixRoomId = "!room:kiv";
  m.senderMessengerUserId = txn ? kMe : 99;
  m.senderMatrixUserId = txn ? kMeMatrix.toStdString() : "@other:kiv";
  m.msgType = "m.text";
  m.body = "body " + eventId;
  m.serverTimestamp = proto::Timestamp::fromMillisUtc(kBaseMs + atMs);
  m.clientTxnId = std::move(txn);
  m.threadId = std::move(thread);
  return m;
}

Page page(std::vector<proto::MessengerMessage> messages, std::optional<std::string> next) {
  Page p;
  p.messages = std::move(messages);
  p.nextToken = std::move(next);
  return p;
}

proto::MessengerEvent event(proto::MessengerEventType type, proto::MessengerMessage m) {
  proto::MessengerEvent e;
  e.eventType = type;
  e.roomId = m.roomId;
  e.message = std::move(m);
  return e;
}
proto::MessengerEvent created(proto::MessengerMessage m) {
  return event(proto::MessengerEventType::messageCreated, std::move(m));
}

// Scripted answers: a queued Completion is awaited, else the default answer comes at once.
class FakeRpc : public MessagesRpc {
 public:
  struct Send {
    std::string body, msgType, txn;
    SendMessageOptions options;
  };
  std::deque<Completion<Page>> pages;
  Page defaultPage;
  std::vector<std::optional<std::string>> pageTokens;
  std::vector<std::string> threadRoots;
  std::deque<Completion<proto::MessengerMessage>> sendReplies;
  std::vector<Send> sends;
  int nextEvent = 1;
  Completion<bool> taskIntegration = answered(false);
  int typingCalls = 0;

  template <class T>
  static Completion<T> answered(T value) {
    Completion<T> c;
    c.complete(std::move(value));
    return c;
  }

  Completion<Page> holdPage() {
    pages.emplace_back();
    return pages.back();
  }
  Completion<proto::MessengerMessage> holdSend() {
    sendReplies.emplace_back();
    return sendReplies.back();
  }
  template <class E>
  void failSends(E error, int times) {
    for (int i = 0; i < times; ++i) holdSend().fail(error);
  }

  QCoro::Task<Page> listMessages(std::int64_t, std::optional<std::string> token) override {
    pageTokens.push_back(token);
    return answerPage();
  }
  QCoro::Task<Page> listThreadMessages(std::int64_t, std::string root,
                                       std::optional<std::string> token) override {
    threadRoots.push_back(root);
    pageTokens.push_back(token);
    return answerPage();
  }
  QCoro::Task<proto::MessengerMessage> sendMessage(std::int64_t roomId, std::string body,
                                                   std::string msgType, std::string txn,
                                                   SendMessageOptions options) override {
    sends.push_back({body, msgType, txn, options});
    proto::MessengerMessage stored = msg("$sent" + std::to_string(nextEvent++), 500'000, txn,
                                         options.threadId);
    stored.roomId = roomId;
    stored.body = body;
    stored.msgType = msgType;
    if (sendReplies.empty()) {
      Completion<proto::MessengerMessage> now;
      now.complete(stored);
      return awaitOf(now);
    }
    auto reply = sendReplies.front();
    sendReplies.pop_front();
    return awaitOf(reply);
  }
  QCoro::Task<bool> isTaskIntegrationAvailable(std::int64_t) override {
    return awaitOf(taskIntegration);
  }
  QCoro::Task<> sendTyping(std::int64_t, bool) override {
    ++typingCalls;
    throw rpc::RpcNotFoundException();
    co_return;
  }

  // Not used by this part of the controller.
  QCoro::Task<proto::AttachmentRef> uploadAttachment(proto::Bytes, std::string, std::string) override { return unused<proto::AttachmentRef>(); }
  QCoro::Task<proto::AttachmentUrl> getAttachmentUrl(std::string, bool) override { return unused<proto::AttachmentUrl>(); }
  QCoro::Task<proto::AttachmentBytes> downloadAttachment(std::string) override { return unused<proto::AttachmentBytes>(); }
  QCoro::Task<proto::AttachmentBytes> downloadAttachmentThumbnail(std::string, std::optional<std::int64_t>, std::optional<std::int64_t>) override { return unused<proto::AttachmentBytes>(); }
  QCoro::Task<proto::MessengerMessage> editMessage(std::int64_t, std::string, std::string, std::optional<std::vector<std::int64_t>>) override { return unused<proto::MessengerMessage>(); }
  QCoro::Task<> deleteMessage(std::int64_t, std::string) override { co_return; }
  QCoro::Task<std::string> sendReaction(std::int64_t, std::string, std::string) override { return unused<std::string>(); }
  QCoro::Task<> removeReaction(std::int64_t, std::string) override { co_return; }
  QCoro::Task<std::vector<proto::MessengerEvent>> listReactions(std::int64_t, std::vector<std::string>) override { return unused<std::vector<proto::MessengerEvent>>(); }
  QCoro::Task<std::vector<proto::MessengerMessage>> listPinnedMessages(std::int64_t) override { return unused<std::vector<proto::MessengerMessage>>(); }
  QCoro::Task<std::vector<std::string>> pinMessage(std::int64_t, std::string) override { return unused<std::vector<std::string>>(); }
  QCoro::Task<std::vector<std::string>> unpinMessage(std::int64_t, std::string) override { return unused<std::vector<std::string>>(); }
  QCoro::Task<std::vector<proto::MessengerMessage>> searchMessages(std::int64_t, std::string) override { return unused<std::vector<proto::MessengerMessage>>(); }
  QCoro::Task<std::vector<proto::MessengerEvent>> listReadReceipts(std::int64_t) override { return unused<std::vector<proto::MessengerEvent>>(); }
  QCoro::Task<bool> markRead(std::int64_t, std::string, std::optional<std::string>) override { return unused<bool>(); }
  QCoro::Task<proto::TaskLink> createTaskFromMessage(std::int64_t, std::string, std::string) override { return unused<proto::TaskLink>(); }

 private:
  template <class T>
  static QCoro::Task<T> awaitOf(Completion<T> c) {
    T v = co_await c;
    co_return v;
  }
  template <class T>
  static QCoro::Task<T> unused() {
    throw async::StateError("not used here");
    co_return T{};
  }
  QCoro::Task<Page> answerPage() {
    if (pages.empty()) {
      Completion<Page> now;
      now.complete(defaultPage);
      return awaitOf(now);
    }
    auto c = pages.front();
    pages.pop_front();
    return awaitOf(c);
  }
};

class FakeOutbox : public MessagesOutbox {
 public:
  struct Queued {
    QString body, txn;
    std::int64_t roomId;
  };
  std::vector<Queued> queued;
  std::vector<QString> retried, discarded;
  bool failEnqueue = false;

  QCoro::Task<> enqueueText(QString body, QString txn, std::int64_t roomId,
                            OutboxTextOptions) override {
    if (failEnqueue) throw std::runtime_error("disk full");
    queued.push_back({body, txn, roomId});
    co_return;
  }
  QCoro::Task<> retry(QString txn) override {
    retried.push_back(txn);
    co_return;
  }
  QCoro::Task<> discard(QString txn) override {
    discarded.push_back(txn);
    co_return;
  }
};

class MessagesControllerTest : public ::testing::Test {
 protected:
  async::VirtualScheduler sched{kBaseMs};
  std::shared_ptr<FakeRpc> rpc = std::make_shared<FakeRpc>();
  std::shared_ptr<FakeOutbox> outbox = std::make_shared<FakeOutbox>();
  async::Broadcast<proto::MessengerEvent> bus;
  QTemporaryDir dir;
  std::unique_ptr<MessengerCacheStore> store;
  std::unique_ptr<MessagesController> c;
  int stateSignals = 0;

  void TearDown() override {
    if (c) c->dispose();
    c.reset();
    if (store) await(store->close());
  }

  void openStore() {
    ASSERT_TRUE(dir.isValid());
    store = await(MessengerCacheStore::openForUser(dir.path(), QStringLiteral("msgs"), kMe));
    ASSERT_NE(store, nullptr);
  }

  void make(bool withCache, bool withOutbox = true, std::optional<QString> thread = std::nullopt) {
    MessagesController::Args a;
    a.events = [this](std::function<void(const proto::MessengerEvent&)> fn) {
      return bus.listen(std::move(fn));
    };
    a.roomId = kRoom;
    a.rpc = rpc;
    a.myMatrixUserId = kMeMatrix;
    a.myMessengerUserId = kMe;
    if (withCache) a.cache = store.get();
    if (withOutbox) a.outbox = outbox;
    a.threadRootEventId = thread;
    a.scheduler = &sched;
    a.readFile = [](QString path) { return readFake(path); };
    c = std::make_unique<MessagesController>(std::move(a));
    QObject::connect(c.get(), &MessagesController::stateChanged, [this] { ++stateSignals; });
  }
  static QCoro::Task<std::optional<QByteArray>> readFake(QString path) {
    if (path.endsWith(u"missing.png")) co_return std::nullopt;
    co_return QByteArray("IMG:") + path.toUtf8();
  }

  // Runs posted work and real events (the cache thread) until the condition holds.
  void settleUntil(const std::function<bool()>& until) {
    ASSERT_TRUE(async::testing::runUntil([&] {
      sched.flush();
      return until();
    }));
  }
  void flush() {
    for (int i = 0; i < 5; ++i) {
      sched.flush();
      async::drain();
    }
  }

  template <class T>
  std::shared_ptr<async::testing::Outcome<T>> start(QCoro::Task<T> task) {
    auto out = capture(std::move(task));
    flush();
    return out;
  }

  const MessagesReady& ready() const {
    const auto* r = std::get_if<MessagesReady>(&c->state());
    if (!r) {
      ADD_FAILURE() << "state is not ready (index " << c->state().index() << ")";
      static const MessagesReady kNone;
      return kNone;
    }
    return *r;
  }
  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    const auto* r = std::get_if<MessagesReady>(&c->state());
    const MessagesReady* shown = r;
    if (!shown) {
      if (const auto* e = std::get_if<MessagesError>(&c->state()); e && e->previous) shown = &*e->previous;
    }
    if (!shown) return out;
    for (const auto& m : shown->messages) {
      out.push_back(m.matrixEventId() ? m.matrixEventId()->toStdString()
                                      : "~" + m.clientTxnId().value_or(QString()).toStdString());
    }
    return out;
  }
  std::vector<ChatMessage> withTxn(const QString& txn) const {
    std::vector<ChatMessage> out;
    for (const auto& m : ready().messages) {
      if (m.clientTxnId() == txn) out.push_back(m);
    }
    return out;
  }

  // A ready main-timeline controller without cache showing e3, e2, e1 (newest first).
  void readyWithThree(bool withOutbox = true, std::optional<std::string> next = "t1") {
    rpc->defaultPage = page({msg("e3", 3000), msg("e2", 2000), msg("e1", 1000)}, next);
    make(false, withOutbox);
    start(c->init());
    ASSERT_TRUE(c->initialLoadDone());
  }
};

// ---- live merge ---------------------------------------------------------------------------------

TEST_F(MessagesControllerTest, OwnMessageIsShownOnceInBothEchoOrders) {
  for (bool echoFirst : {true, false}) {
    SCOPED_TRACE(echoFirst ? "echo first" : "reply first");
    readyWithThree();
    auto reply = rpc->holdSend();
    auto sending = start(c->sendMessage(QStringLiteral("hi")));
    ASSERT_EQ(rpc->sends.size(), 1u);
    const std::string txn = rpc->sends[0].txn;
    proto::MessengerMessage stored = msg("$own", 4000, txn);
    stored.body = "hi";
    if (echoFirst) {
      bus.publish(created(stored));
      reply.complete(stored);
    } else {
      reply.complete(stored);
      flush();
      bus.publish(created(stored));
    }
    flush();
    ASSERT_TRUE(sending->done);
    EXPECT_EQ(ids(), (std::vector<std::string>{"$own", "e3", "e2", "e1"}));
    auto own = withTxn(QString::fromStdString(txn));
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(own[0].status(), ChatMessageStatus::sent);
    rpc->sends.clear();
    c.reset();
  }
}

TEST_F(MessagesControllerTest, LiveEventsAreFilteredByRoomAndThread) {
  readyWithThree();
  proto::MessengerMessage other = msg("x1", 4000);
  other.roomId = 8;
  bus.publish(created(other));
  bus.publish(created(msg("threaded", 4100, std::nullopt, std::string("e2"))));
  bus.publish(created(msg("e4", 4200)));
  bus.publish(created(msg("e4", 4200)));  // a known event id changes nothing
  EXPECT_EQ(ids(), (std::vector<std::string>{"e4", "e3", "e2", "e1"}));

  // A thread takes only the replies of its own root.
  rpc->defaultPage = page({msg("r1", 1000, std::nullopt, std::string("root"))}, std::nullopt);
  make(false, false, QStringLiteral("root"));
  start(c->init());
  EXPECT_EQ(rpc->threadRoots, std::vector<std::string>{"root"});
  bus.publish(created(msg("main", 5000)));
  bus.publish(created(msg("r2", 5000, std::nullopt, std::string("root"))));
  bus.publish(created(msg("elsewhere", 5000, std::nullopt, std::string("other"))));
  EXPECT_EQ(ids(), (std::vector<std::string>{"r2", "r1"}));
}

TEST_F(MessagesControllerTest, TypingNotifiesOnEveryEventAndCrmKeysReachTheRoomController) {
  readyWithThree();
  int typingSignals = 0;
  QObject::connect(c.get(), &MessagesController::typingUsersChanged, [&] { ++typingSignals; });
  proto::MessengerEvent typing;
  typing.eventType = proto::MessengerEventType::typingChanged;
  typing.roomId = kRoom;
  typing.typingMatrixUserIds = std::vector<std::string>{"@a:kiv"};
  bus.publish(typing);
  bus.publish(typing);
  EXPECT_EQ(typingSignals, 2);
  EXPECT_EQ(c->typingUsers(), QSet<QString>{QStringLiteral("@a:kiv")});
  EXPECT_TRUE(c->typingBots().isEmpty());

  struct Case {
    const char* content;
    bool notifies;
  };
  const Case cases[] = {{R"({"app.kiv.crm_event":{"id":1}})", true},
                        {R"({"app.kiv.crm_proposal":{"id":2}})", true},
                        {R"({"app.kiv.crm_event":"text"})", false},
                        {R"({"other":{}})", false},
                        {"\xff\xfe not json", false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.content);
    const int before = c->crmRoom().revision();
    proto::MessengerMessage m = msg("crm" + std::to_string(before) + k.content[2], 6000);
    const std::string text = k.content;
    m.content = proto::Bytes(text.begin(), text.end());
    bus.publish(created(m));
    EXPECT_EQ(c->crmRoom().revision() - before, k.notifies ? 1 : 0);
  }
}

TEST_F(MessagesControllerTest, EditsAndDeletesOfLoadedMessages) {
  readyWithThree();
  proto::MessengerMessage deleted = msg("e2", 2000);
  deleted.deletedAt = proto::Timestamp::fromMillisUtc(kBaseMs + 9000);
  bus.publish(event(proto::MessengerEventType::messageDeleted, deleted));
  ASSERT_TRUE(c->findByEventId(QStringLiteral("e2"))->isDeleted());

  const int before = stateSignals;
  proto::MessengerMessage edit = msg("e2", 2000);
  edit.body = "changed";
  edit.editedAt = proto::Timestamp::fromMillisUtc(kBaseMs + 9500);
  bus.publish(event(proto::MessengerEventType::messageUpdated, edit));
  bus.publish(event(proto::MessengerEventType::messageDeleted, deleted));
  EXPECT_EQ(stateSignals, before) << "edits and deletes of a deleted message are ignored";
  EXPECT_NE(c->findByEventId(QStringLiteral("e2"))->body(), QStringLiteral("changed"));

  // An edit that changes only fields equality ignores still repaints.
  proto::MessengerMessage quiet = msg("e3", 3000);
  quiet.editedAt = proto::Timestamp::fromMillisUtc(kBaseMs + 9900);
  bus.publish(event(proto::MessengerEventType::messageUpdated, quiet));
  EXPECT_EQ(stateSignals, before + 1);
  EXPECT_TRUE(c->findByEventId(QStringLiteral("e3"))->editedAt().has_value());
}

// ---- first load -----------------------------------------------------------------------------------

TEST_F(MessagesControllerTest, CachedPageFirstThenServerPageReplacesIt) {
  openStore();
  proto::RoomSummary summary = room(kRoom);
  summary.unreadCount = 3;
  await(store->putRooms(std::vector<proto::RoomSummary>{summary}));
  await(store->putMessages(kRoom, {msg("c2", 200), msg("c1", 100)}));
  make(true);
  auto serverPage = rpc->holdPage();
  auto init = start(c->init());
  settleUntil([&] { return std::holds_alternative<MessagesReady>(c->state()); });
  EXPECT_EQ(ids(), (std::vector<std::string>{"c2", "c1"}));
  EXPECT_TRUE(ready().hasMore);
  EXPECT_FALSE(c->initialLoadDone());
  // Live messages while loading are merged into the page that replaces the cached one.
  bus.publish(created(msg("live", 6000)));

  serverPage.complete(page({msg("s2", 5000), msg("s1", 4000)}, std::nullopt));
  settleUntil([&] { return init->done; });
  EXPECT_EQ(ids(), (std::vector<std::string>{"live", "s2", "s1"}));
  EXPECT_FALSE(ready().hasMore);
  EXPECT_EQ(c->readBoundaryEventId(), std::optional<QString>(QStringLiteral("s1")));
  // The page does not reach the cached messages: the cache holds the page alone.
  std::vector<proto::MessengerMessage> cached;
  settleUntil([&] {
    cached = await(store->getMessages(kRoom, 10));
    return cached.size() == 2 && cached[0].matrixEventId == "s2";
  });
}

TEST_F(MessagesControllerTest, FailedFirstPageKeepsTheCachedPageElsePublishesTheError) {
  openStore();
  await(store->putMessages(kRoom, {msg("c1", 100)}));
  make(true);
  rpc->holdPage().fail(rpc::RpcInternalServerErrorException());
  auto init = start(c->init());
  settleUntil([&] { return init->done; });
  EXPECT_TRUE(c->initialLoadDone());
  EXPECT_EQ(ids(), std::vector<std::string>{"c1"});
  EXPECT_TRUE(std::holds_alternative<MessagesReady>(c->state()));

  make(false);
  rpc->holdPage().fail(rpc::RpcInternalServerErrorException());
  start(c->init());
  const auto* error = std::get_if<MessagesError>(&c->state());
  ASSERT_NE(error, nullptr);
  EXPECT_FALSE(error->previous.has_value());
  EXPECT_TRUE(error->error.is<rpc::RpcInternalServerErrorException>());
}

TEST_F(MessagesControllerTest, StaleFirstLoadIsDroppedAndTaskAnswerKeptOnlyForTheCurrentRun) {
  make(false);
  rpc->taskIntegration = Completion<bool>();
  auto first = rpc->holdPage();
  auto second = rpc->holdPage();
  auto firstInit = start(c->init());
  auto firstTask = rpc->taskIntegration;
  rpc->taskIntegration = Completion<bool>();
  auto secondInit = start(c->init());
  firstTask.complete(true);
  first.complete(page({msg("old", 1000)}, std::nullopt));
  flush();
  EXPECT_TRUE(firstInit->done);
  EXPECT_TRUE(std::holds_alternative<MessagesLoading>(c->state()));
  EXPECT_FALSE(c->taskIntegrationAvailable());
  rpc->taskIntegration.complete(true);
  second.complete(page({msg("new", 2000)}, std::nullopt));
  flush();
  EXPECT_TRUE(secondInit->done);
  EXPECT_EQ(ids(), std::vector<std::string>{"new"});
  EXPECT_TRUE(c->taskIntegrationAvailable());
}

TEST_F(MessagesControllerTest, FullLiveBufferRestartsTheLoadABoundedNumberOfTimes) {
  make(false);
  std::vector<Completion<Page>> held;
  for (int i = 0; i <= MessagesController::kMaxRestartsInRow; ++i) held.push_back(rpc->holdPage());
  start(c->init());
  std::int64_t n = 0;
  auto burst = [&](int count) {
    for (int i = 0; i < count; ++i, ++n) bus.publish(created(msg("b" + std::to_string(n), 10'000 + n)));
    flush();
  };
  burst(MessagesController::kMaxBufferedEvents);
  EXPECT_EQ(c->loadGeneration(), 1);
  burst(1);  // the 101st message finds the buffer full
  EXPECT_EQ(c->loadGeneration(), 2);
  EXPECT_TRUE(std::holds_alternative<MessagesLoading>(c->state()));
  for (int r = 2; r <= MessagesController::kMaxRestartsInRow; ++r) {
    burst(MessagesController::kMaxBufferedEvents + 1);
    EXPECT_EQ(c->loadGeneration(), r + 1);
  }
  // Beyond the bound the run keeps everything and applies its page.
  burst(MessagesController::kMaxBufferedEvents + 5);
  EXPECT_EQ(c->loadGeneration(), MessagesController::kMaxRestartsInRow + 1);
  held.back().complete(page({msg("p1", 1)}, std::nullopt));
  flush();
  ASSERT_TRUE(c->initialLoadDone());
  EXPECT_EQ(ready().messages.size(), static_cast<qsizetype>(MessagesController::kMaxBufferedEvents + 6));
  EXPECT_EQ(ids().back(), "p1");
  for (auto& stale : held) stale.complete(page({msg("stale", 2)}, std::nullopt));
  flush();
  EXPECT_EQ(ids().back(), "p1");
}

// ---- paging -----------------------------------------------------------------------------------------

TEST_F(MessagesControllerTest, LoadMoreGuardsAppendsAndKeepsTheListAfterAFailure) {
  readyWithThree();
  auto more = rpc->holdPage();
  auto loading = start(c->loadMore());
  EXPECT_TRUE(ready().paginating);
  auto again = start(c->loadMore());
  EXPECT_TRUE(again->done);
  EXPECT_EQ(rpc->pageTokens.size(), 2u) << "one page fetch at a time";
  more.fail(rpc::RpcClientException("Connection refused", -1));
  flush();
  const auto* error = std::get_if<MessagesError>(&c->state());
  ASSERT_NE(error, nullptr);
  ASSERT_TRUE(error->previous.has_value());
  EXPECT_FALSE(error->previous->paginating);

  // The kept list stays the current one: live merges, sends and paging go on from it.
  bus.publish(created(msg("e4", 4000)));
  EXPECT_EQ(ids(), (std::vector<std::string>{"e4", "e3", "e2", "e1"}));
  rpc->defaultPage = page({msg("e1", 1000), msg("e0", 500)}, std::nullopt);
  start(c->loadMore());
  EXPECT_EQ(rpc->pageTokens.back(), std::optional<std::string>("t1"));
  EXPECT_EQ(ids(), (std::vector<std::string>{"e4", "e3", "e2", "e1", "e0"}));
  EXPECT_FALSE(ready().hasMore);
  const std::size_t fetches = rpc->pageTokens.size();
  start(c->loadMore());
  EXPECT_EQ(rpc->pageTokens.size(), fetches) << "nothing more to load";
  start(c->sendMessage(QStringLiteral("x")));
  EXPECT_EQ(ready().messages.size(), 6);
}

TEST_F(MessagesControllerTest, RefreshLatestInsertsByTimeAndReplacesADisjointPage) {
  readyWithThree();
  // e25 has the time of e2 and goes after it; e5 is newest.
  rpc->defaultPage = page({msg("e5", 5000), msg("e3", 3000), msg("e25", 2000)}, "tx");
  start(c->refreshLatest());
  EXPECT_EQ(ids(), (std::vector<std::string>{"e5", "e3", "e2", "e25", "e1"}));
  EXPECT_TRUE(ready().hasMore);

  // A page wholly newer than the loaded messages replaces them and pages on from its token;
  // a local bubble stays.
  auto held = rpc->holdSend();
  start(c->sendMessage(QStringLiteral("pending")));
  rpc->defaultPage = page({msg("n2", 90'000), msg("n1", 80'000)}, "after-gap");
  start(c->refreshLatest());
  ASSERT_EQ(ids().size(), 3u);
  EXPECT_EQ(ids()[1], "n2");
  EXPECT_EQ(ids()[2], "n1");
  rpc->defaultPage = page({}, std::nullopt);
  start(c->loadMore());
  EXPECT_EQ(rpc->pageTokens.back(), std::optional<std::string>("after-gap"));
  held.fail(proto::WriteBannedException());
  flush();
  EXPECT_EQ(ready().messages.first().status(), ChatMessageStatus::failed);
}

TEST(ReadBoundary, TakesTheItemAtTheUnreadCount) {
  async::VirtualScheduler sched;
  QList<ChatMessage> list{ChatMessage::fromServer(msg("b", 2)), ChatMessage::fromServer(msg("a", 1))};
  struct Case {
    std::optional<std::int64_t> unread;
    std::optional<QString> expected;
  };
  const Case cases[] = {{3, QStringLiteral("a")}, {1, QStringLiteral("b")}, {2, QStringLiteral("a")},
                        {0, std::nullopt},        {std::nullopt, std::nullopt}};
  for (const Case& k : cases) EXPECT_EQ(readBoundaryOf(list, k.unread), k.expected);
  EXPECT_EQ(readBoundaryOf({}, 2), std::nullopt);
  ChatMessage::OptimisticArgs a;
  a.clientTxnId = QStringLiteral("t");
  EXPECT_EQ(readBoundaryOf({ChatMessage::optimistic(a, sched)}, 1), std::nullopt);
}

// ---- lifetime ---------------------------------------------------------------------------------------------

TEST_F(MessagesControllerTest, NothingIsPublishedOrSentAfterDispose) {
  readyWithThree();
  auto reply = rpc->holdSend();
  auto more = rpc->holdPage();
  auto sending = start(c->sendMessage(QStringLiteral("late")));
  auto loading = start(c->loadMore());
  const int before = stateSignals;
  c->dispose();
  c->dispose();
  reply.complete(msg("$late", 9000, rpc->sends[0].txn));
  more.complete(page({msg("old", 1)}, std::nullopt));
  bus.publish(created(msg("e9", 9000)));
  flush();
  EXPECT_TRUE(sending->done);
  EXPECT_TRUE(loading->done);
  EXPECT_EQ(stateSignals, before);
  auto after = start(c->sendMessage(QStringLiteral("no")));
  ASSERT_TRUE(after->done);
  EXPECT_EQ(after->value->size(), 36);
  EXPECT_EQ(rpc->sends.size(), 1u);
  start(c->init());
  EXPECT_EQ(stateSignals, before);
}

// ---- sending -------------------------------------------------------------------------------------------------

TEST(SendFailures, TransientAndFinal) {
  struct Case {
    const char* name;
    std::exception_ptr error;
    bool transient;
  };
  const Case cases[] = {
      {"time-out", std::make_exception_ptr(async::TimeoutException(1s)), true},
      {"socket", std::make_exception_ptr(rpc::RpcClientException("refused", -1)), true},
      {"general status", std::make_exception_ptr(rpc::RpcClientException("bad gateway", 502)), true},
      {"400", std::make_exception_ptr(rpc::RpcBadRequestException("x")), true},
      {"401", std::make_exception_ptr(rpc::RpcUnauthorizedException()), true},
      {"403", std::make_exception_ptr(rpc::RpcForbiddenException()), true},
      {"404", std::make_exception_ptr(rpc::RpcNotFoundException()), true},
      {"500", std::make_exception_ptr(rpc::RpcInternalServerErrorException()), true},
      {"tls", std::make_exception_ptr(rpc::TlsHandshakeException("bad cert")), true},
      {"http", std::make_exception_ptr(rpc::HttpException("closed")), true},
      {"typed", std::make_exception_ptr(proto::WriteBannedException()), false},
      {"state", std::make_exception_ptr(async::StateError("no session")), false},
      {"other", std::make_exception_ptr(std::runtime_error("x")), false},
  };
  for (const Case& k : cases) EXPECT_EQ(isTransientSendFailure(k.error), k.transient) << k.name;
}

TEST_F(MessagesControllerTest, TransientFailuresAreTriedSixTimesOnTheSchedule) {
  rpc->defaultPage = page({msg("r1", 1000, std::nullopt, std::string("root"))}, std::nullopt);
  make(false, true, QStringLiteral("root"));  // a thread: never the outbox
  start(c->init());
  std::vector<ErrorValue> reported;
  c->setOnError([&](const ErrorValue& e) { reported.push_back(e); });
  rpc->failSends(rpc::RpcClientException("refused", -1), 6);
  const auto t0 = sched.now();
  std::vector<std::int64_t> triedAt;
  auto sending = start(c->sendMessage(QStringLiteral("x")));
  triedAt.push_back((sched.now() - t0).count());
  while (!sending->done && sched.runNext()) {
    flush();
    if (rpc->sends.size() > triedAt.size()) triedAt.push_back((sched.now() - t0).count());
  }
  ASSERT_TRUE(sending->done);
  EXPECT_EQ(triedAt, (std::vector<std::int64_t>{0, 1000, 4000, 14000, 29000, 59000}));
  EXPECT_TRUE(outbox->queued.empty());
  const ChatMessage bubble = withTxn(*sending->value).at(0);
  EXPECT_EQ(bubble.status(), ChatMessageStatus::failed);
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_TRUE(bubble.lastError()->is<rpc::RpcClientException>());
}

TEST_F(MessagesControllerTest, FinalFailureMarksFailedAtOnce) {
  readyWithThree();
  int errors = 0;
  c->setOnError([&](const ErrorValue&) { ++errors; });
  rpc->failSends(proto::WriteBannedException(), 1);
  auto sending = start(c->sendMessage(QStringLiteral("x")));
  ASSERT_TRUE(sending->done);
  EXPECT_EQ(rpc->sends.size(), 1u);
  EXPECT_TRUE(outbox->queued.empty());
  EXPECT_EQ(withTxn(*sending->value).at(0).status(), ChatMessageStatus::failed);
  EXPECT_TRUE(withTxn(*sending->value).at(0).lastError()->is<proto::WriteBannedException>());
  EXPECT_EQ(errors, 1);
}

TEST_F(MessagesControllerTest, PlainTextGoesToTheOutboxAndAFailedHandOffKeepsTrying) {
  readyWithThree();
  rpc->failSends(rpc::RpcClientException("refused", -1), 1);
  auto sending = start(c->sendMessage(QStringLiteral("queued")));
  ASSERT_TRUE(sending->done);
  ASSERT_EQ(outbox->queued.size(), 1u);
  EXPECT_EQ(outbox->queued[0].txn, *sending->value);
  EXPECT_EQ(outbox->queued[0].roomId, kRoom);
  EXPECT_EQ(withTxn(*sending->value).at(0).status(), ChatMessageStatus::pending);

  // With an attachment the outbox is not used.
  proto::AttachmentRef file;
  file.mxcUrl = "mxc://kiv/f";
  file.mimeType = "application/pdf";
  file.originalFilename = "report.pdf";
  rpc->failSends(rpc::RpcClientException("refused", -1), 1);
  auto withFile = start(c->sendMessage(QString(), {.attachment = file}));
  EXPECT_EQ(outbox->queued.size(), 1u);
  sched.advance(1s);
  flush();
  ASSERT_TRUE(withFile->done);
  EXPECT_EQ(rpc->sends.back().body, "report.pdf");
  EXPECT_EQ(rpc->sends.back().msgType, "m.file");
  EXPECT_EQ(withTxn(*withFile->value).at(0).body(), QStringLiteral("report.pdf"));

  // A failing hand-off falls back to the waits and tries.
  outbox->failEnqueue = true;
  rpc->failSends(rpc::RpcClientException("refused", -1), 1);
  const std::size_t sendsBefore = rpc->sends.size();
  auto fallback = start(c->sendMessage(QStringLiteral("fallback")));
  EXPECT_FALSE(fallback->done);
  sched.advance(1s);
  flush();
  ASSERT_TRUE(fallback->done);
  EXPECT_EQ(rpc->sends.size(), sendsBefore + 2);
  EXPECT_EQ(withTxn(*fallback->value).at(0).status(), ChatMessageStatus::sent);
}

TEST_F(MessagesControllerTest, RetryResendsAFailedBubbleOrResetsItsOutboxRow) {
  readyWithThree();
  rpc->failSends(proto::WriteBannedException(), 2);
  auto first = start(c->sendMessage(QStringLiteral("a")));
  auto second = start(c->sendMessage(QStringLiteral("b")));
  ASSERT_EQ(withTxn(*first->value).at(0).status(), ChatMessageStatus::failed);
  auto all = start(c->retryAllFailed());
  ASSERT_TRUE(all->done);
  EXPECT_EQ(rpc->sends.size(), 4u);
  EXPECT_EQ(rpc->sends[2].txn, second->value->toStdString()) << "newest first";
  EXPECT_EQ(rpc->sends[3].txn, first->value->toStdString());
  EXPECT_EQ(withTxn(*first->value).size(), 1u);
  EXPECT_EQ(withTxn(*first->value).at(0).status(), ChatMessageStatus::sent);
}

TEST_F(MessagesControllerTest, StickersRepliesAndTyping) {
  readyWithThree();
  proto::Sticker noId;
  noId.alias = "cat";
  auto none = start(c->sendSticker(noId));
  ASSERT_TRUE(none->done);
  EXPECT_EQ(none->value->size(), 36);
  EXPECT_TRUE(rpc->sends.empty());
  EXPECT_TRUE(withTxn(*none->value).empty());

  c->setReplyTarget(*c->findByEventId(QStringLiteral("e2")));
  proto::Sticker cat = noId;
  cat.id = 5;
  cat.packId = 2;
  cat.mxcUrl = "mxc://kiv/cat";
  cat.mimeType = "image/webp";
  auto sent = start(c->sendSticker(cat, QStringLiteral("e2")));
  ASSERT_TRUE(sent->done);
  EXPECT_FALSE(c->replyTarget().has_value());
  ASSERT_EQ(rpc->sends.size(), 1u);
  EXPECT_EQ(rpc->sends[0].body, ":cat:");
  EXPECT_EQ(rpc->sends[0].msgType, "kiv.sticker");
  EXPECT_EQ(rpc->sends[0].options.stickerId, std::optional<std::int64_t>(5));
  EXPECT_EQ(rpc->sends[0].options.attachment->originalFilename, "cat.webp");
  EXPECT_EQ(rpc->sends[0].options.replyToMatrixEventId, std::optional<std::string>("e2"));

  auto typing = start(c->sendTyping(true));
  EXPECT_TRUE(typing->done);
  EXPECT_FALSE(typing->error);
}

TEST_F(MessagesControllerTest, TextSentDuringTheFirstLoadSurvivesThePage) {
  make(false);
  auto first = rpc->holdPage();
  start(c->init());
  rpc->failSends(proto::WriteBannedException(), 1);
  auto reply = rpc->holdSend();
  auto held = start(c->sendMessage(QStringLiteral("in flight")));
  auto failed = start(c->sendMessage(QStringLiteral("refused")));
  // The first send's reply is held; the second failed at once.
  first.complete(page({msg("p1", 100)}, std::nullopt));
  flush();
  ASSERT_EQ(ids().size(), 3u);
  EXPECT_EQ(ids().back(), "p1");
  reply.fail(proto::WriteBannedException());
  flush();
  ASSERT_TRUE(held->done);
  EXPECT_EQ(withTxn(*held->value).at(0).status(), ChatMessageStatus::failed);
  EXPECT_EQ(withTxn(*failed->value).at(0).status(), ChatMessageStatus::failed);
}

TEST(TransactionIds, LayoutAndUniqueness) {
  const QRegularExpression layout(QStringLiteral(
      "^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"));
  std::set<QString> seen;
  for (int i = 0; i < 20000; ++i) {
    const QString id = newClientTxnId();
    ASSERT_TRUE(layout.match(id).hasMatch()) << id.toStdString();
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 20000u);
}

// ---- outbox mirror ------------------------------------------------------------------------------------------

TEST_F(MessagesControllerTest, OutboxRowsAreMirroredAsBubbles) {
  openStore();
  rpc->defaultPage = page({msg("e1", 1000)}, std::nullopt);
  make(true);
  auto init = start(c->init());
  settleUntil([&] { return init->done; });

  OutboxItem text;
  text.clientTxnId = QStringLiteral("row-text");
  text.roomId = kRoom;
  text.kind = outbox::kKindText.toString();
  text.body = QStringLiteral("queued");
  text.createdAt = kBaseMs + 5000;
  OutboxItem image = text;
  image.clientTxnId = QStringLiteral("row-image");
  image.kind = outbox::kKindAttachment.toString();
  image.attachmentPath = QStringLiteral("/outbox/a.png");
  image.mimeType = QStringLiteral("image/png");
  image.createdAt = kBaseMs + 6000;
  await(store->enqueueOutbox(text));
  await(store->enqueueOutbox(image));
  settleUntil([&] { return ready().messages.size() == 3; });
  EXPECT_EQ(ids(), (std::vector<std::string>{"~row-image", "~row-text", "e1"}));
  EXPECT_EQ(ready().messages[0].localImageBytes(), std::optional<QByteArray>("IMG:/outbox/a.png"));
  EXPECT_TRUE(c->isOutboxTxn(QStringLiteral("row-text")));

  // A failed row shows its error; retrying it resets the row rather than sending.
  await(store->markOutboxFailed(QStringLiteral("row-text"), 3, QStringLiteral("server said no"), std::nullopt));
  settleUntil([&] { return withTxn(QStringLiteral("row-text")).at(0).status() == ChatMessageStatus::failed; });
  EXPECT_EQ(withTxn(QStringLiteral("row-text")).at(0).lastError()->text(), QStringLiteral("server said no"));
  start(c->retry(QStringLiteral("row-text")));
  EXPECT_EQ(outbox->retried, std::vector<QString>{QStringLiteral("row-text")});
  EXPECT_TRUE(rpc->sends.empty());

  // A discarded row's bubble goes; a row delivered (its echo came) stays as sent.
  bus.publish(created(msg("$img", 7000, std::string("row-image"))));
  await(store->deleteOutbox(QStringLiteral("row-text")));
  await(store->deleteOutbox(QStringLiteral("row-image")));
  settleUntil([&] { return !c->isOutboxTxn(QStringLiteral("row-image")) && ready().messages.size() == 2; });
  EXPECT_EQ(ids(), (std::vector<std::string>{"$img", "e1"}));
}

}  // namespace
}  // namespace kiv::messenger::testing
