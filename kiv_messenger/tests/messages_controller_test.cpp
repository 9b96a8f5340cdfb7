// The messages controller over a scriptable message adapter, a hand-fed event stream, the real
// cache on a temporary file, a recording outbox and virtual time.
#include <gtest/gtest.h>

#include <deque>
#include <map>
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
#include "crm/crm_rpc.h"
#include "errors/diagnostics.h"
#include "messages/crm_room_controller.h"
#include "messages/messages_controller.h"
#include "outbox/outbox_sender.h"
#include "messages/messages_rpc.h"
#include "outbox/outbox_sender.h"
#include "protocol/all.h"

namespace kiv::messenger::testing {
namespace {

using async::Completion;
using async::testing::capture;
using namespace std::chrono_literals;
using Page = proto::MessengerMessageListPage;

// Messages from msg(), events and the controller's Args share this room id, so a test has to set
// another one explicitly (8 in the filter test) to get a foreign event.
constexpr std::int64_t kRoom = 7;
constexpr std::int64_t kMe = 12;
const QString kMeMatrix = QStringLiteral("@me:kiv");
// This starts the virtual scheduler and is also the zero point for the atMs offsets below, so
// msg("e1", 1000) is stamped 1'700'000'001'000. Tests give small offsets, and their order alone
// decides the order of the list.
constexpr std::int64_t kBaseMs = 1'700'000'000'000;

// The transaction id decides the author: with one, the message comes from kMe and looks like the
// echo of an own send; without one, it comes from user 99, "@other:kiv". The body is derived from
// the id, so "e2" reads "body e2", and tests that compare captions or forwarded bodies rely on
// that.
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

// A next token of nullopt means that the server has nothing older. The controller turns it into
// hasMore == false, while a string such as "t1" is what the next loadMore must send back.
Page page(std::vector<proto::MessengerMessage> messages, std::optional<std::string> next) {
  Page p;
  p.messages = std::move(messages);
  p.nextToken = std::move(next);
  return p;
}

// The event takes its room from the message, so a test that changes roomId on the message first
// gets an event that is consistently for the other room.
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
class FakeMessagesRpc : public MessagesRpc {
 public:
  // One recorded call of sendMessage, written before the reply is chosen, so failed tries are
  // counted as well as successful ones.
  struct Send {
    std::string body, msgType, txn;
    SendMessageOptions options;
  };
  // Main and thread listings both draw from this queue, front first. An entry used up is gone;
  // with the queue empty, defaultPage answers at once.
  std::deque<Completion<Page>> pages;
  Page defaultPage;
  // One entry per page request, main or thread. nullopt stands for a request of the newest page,
  // so the size counts fetches and back() shows where the last one started.
  std::vector<std::optional<std::string>> pageTokens;
  std::vector<std::string> threadRoots;
  std::deque<Completion<proto::MessengerMessage>> sendReplies;
  std::vector<Send> sends;
  // This numbers the calls of sendMessage, not the successes: it goes up even when a scripted
  // reply or failure is used instead of the "$sentN" message.
  int nextEvent = 1;
  // Answered with false by default, so init() does not wait for it. A test that needs the answer
  // late replaces it with a fresh Completion.
  Completion<bool> taskIntegration = answered(false);
  int typingCalls = 0;

  // Completes the value before anyone waits for it, so the awaiting coroutine gets its result
  // without a further step from the test.
  template <class T>
  static Completion<T> answered(T value) {
    Completion<T> c;
    c.complete(std::move(value));
    return c;
  }

  // The returned Completion and the queued one share one result. The test keeps its copy and
  // completes or fails it later, while the controller waits on the copy taken from the queue. Call
  // this before the request it should hold, otherwise the default page has already answered.
  Completion<Page> holdPage() {
    pages.emplace_back();
    return pages.back();
  }
  Completion<proto::MessengerMessage> holdSend() {
    sendReplies.emplace_back();
    return sendReplies.back();
  }
  // Queues replies that have failed before they are asked for. The Completion returned by
  // holdSend() is a temporary, but its failure is seen through the queued copy. After the given
  // number of tries, sends fall back to the default success.
  template <class E>
  void failSends(E error, int times) {
    for (int i = 0; i < times; ++i) holdSend().fail(error);
  }

  // Not a coroutine itself: the token is recorded at the moment of the call, and the waiting
  // happens in the task that answerPage() returns.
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
  // Records the call, then answers with the front of sendReplies or, with none queued, with a
  // stored copy of what was sent. A scripted reply is returned as the test completed it, so the
  // test itself must put the right transaction id into it.
  QCoro::Task<proto::MessengerMessage> sendMessage(std::int64_t roomId, std::string body,
                                                   std::string msgType, std::string txn,
                                                   SendMessageOptions options) override {
    sends.push_back({body, msgType, txn, options});
    sendRooms.push_back(roomId);
    // The offset of 500 seconds makes a default answer newer than the page messages of most tests.
    // Where the order matters, a later message needs a larger offset, such as the 600'000 used for
    // "l1".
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
    // The Completion is copied out before pop_front(), because the pop destroys the queued
    // element.
    auto reply = sendReplies.front();
    sendReplies.pop_front();
    return awaitOf(reply);
  }
  // The Completion is copied into the waiting task at the call. Replacing the field afterwards
  // affects later calls but leaves an earlier run waiting on its own answer, which the stale-load
  // test depends on.
  QCoro::Task<bool> isTaskIntegrationAvailable(std::int64_t) override {
    return awaitOf(taskIntegration);
  }
  // Every call fails. The co_return after the throw cannot be reached but makes this function a
  // coroutine, so the exception ends up in the returned task and not in the caller's stack at the
  // call. Removing it would change how the failure reaches the controller.
  QCoro::Task<> sendTyping(std::int64_t, bool) override {
    ++typingCalls;
    throw rpc::RpcNotFoundException();
    co_return;
  }

  // Uploads, edits, deletes, reactions, pins, read marks, search and tasks: recorded; a queued
  // Completion is awaited, else the answer comes at once.
  struct Upload {
    std::size_t size;
    std::string mime, name;
  };
  std::vector<Upload> uploads;
  std::deque<Completion<proto::AttachmentRef>> uploadReplies;
  std::deque<Completion<proto::MessengerMessage>> editReplies;
  std::vector<std::string> edits;
  std::deque<Completion<bool>> deleteReplies;
  std::vector<std::string> deletes;
  std::vector<std::pair<std::string, std::string>> reactionsSent;
  std::vector<std::string> reactionsRemoved;
  std::vector<proto::MessengerEvent> seededReactions;
  std::vector<std::vector<std::string>> reactionQueries;
  std::vector<proto::MessengerMessage> pinned;
  int pinnedLoads = 0;
  bool failPin = false;
  std::vector<proto::MessengerEvent> seededReceipts;
  std::vector<std::optional<std::string>> markReadRoots;
  std::deque<bool> markReadFails;
  std::vector<std::string> searches;
  std::vector<proto::MessengerMessage> searchResults;
  // Filled in step with sends, one room per call, since Send itself does not carry the room. A
  // test that clears sends but not this list loses the matching indexes.
  std::vector<std::int64_t> sendRooms;

  QCoro::Task<proto::AttachmentRef> uploadAttachment(proto::Bytes bytes, std::string mime, std::string name) override {
    uploads.push_back({bytes.size(), mime, name});
    proto::AttachmentRef ref;
    ref.mxcUrl = "mxc://kiv/" + name;
    ref.mimeType = mime;
    ref.sizeBytes = static_cast<std::int64_t>(bytes.size());
    ref.originalFilename = name;
    if (uploadReplies.empty()) return awaitOf(answered(ref));
    auto reply = uploadReplies.front();
    uploadReplies.pop_front();
    return awaitOf(reply);
  }
  Completion<proto::AttachmentRef> holdUpload() {
    uploadReplies.emplace_back();
    return uploadReplies.back();
  }
  // The default answer has the new body but no editedAt, author 99 and the time offset 0. A test
  // that looks at those fields after an edit should queue its own reply.
  QCoro::Task<proto::MessengerMessage> editMessage(std::int64_t, std::string id, std::string body,
                                                   std::optional<std::vector<std::int64_t>>) override {
    edits.push_back(id);
    proto::MessengerMessage stored = msg(id, 0);
    stored.body = body;
    if (editReplies.empty()) return awaitOf(answered(stored));
    auto reply = editReplies.front();
    editReplies.pop_front();
    return awaitOf(reply);
  }
  // The bool in the Completion has no meaning here; it lets a test end or fail the deletion when
  // it likes. With nothing queued the deletion succeeds at once.
  QCoro::Task<> deleteMessage(std::int64_t, std::string id) override {
    deletes.push_back(id);
    if (deleteReplies.empty()) co_return;
    auto reply = deleteReplies.front();
    deleteReplies.pop_front();
    co_await reply;
  }
  // Succeeds without publishing an event. The controller's known reactions therefore stay as they
  // are until the test publishes a reactionChanged event itself.
  QCoro::Task<std::string> sendReaction(std::int64_t, std::string target, std::string key) override {
    reactionsSent.emplace_back(target, key);
    co_return std::string("$r");
  }
  QCoro::Task<> removeReaction(std::int64_t, std::string id) override {
    reactionsRemoved.push_back(id);
    throw rpc::RpcNotFoundException();  // ignored by the controller
    co_return;
  }
  // Returns the seeded events whatever ids are asked for. Seeds must be set before the load that
  // should see them, and the queries are recorded so that a test can check which ids were asked.
  QCoro::Task<std::vector<proto::MessengerEvent>> listReactions(std::int64_t, std::vector<std::string> ids) override {
    reactionQueries.push_back(ids);
    co_return std::vector<proto::MessengerEvent>(seededReactions);
  }
  std::deque<Completion<std::vector<proto::MessengerMessage>>> pinnedReplies;
  QCoro::Task<std::vector<proto::MessengerMessage>> listPinnedMessages(std::int64_t) override {
    // Counted at the call, before the answer, so a listing that is still held is included.
    ++pinnedLoads;
    if (pinnedReplies.empty()) return awaitOf(answered(std::vector<proto::MessengerMessage>(pinned)));
    auto reply = pinnedReplies.front();
    pinnedReplies.pop_front();
    return awaitOf(reply);
  }
  // A successful pin does not change the pinned list of this fake. The test sees the effect as one
  // more load in pinnedLoads, not as new content.
  QCoro::Task<std::vector<std::string>> pinMessage(std::int64_t, std::string) override {
    if (failPin) throw proto::InsufficientPowerException();
    co_return std::vector<std::string>{};
  }
  QCoro::Task<std::vector<std::string>> unpinMessage(std::int64_t, std::string) override {
    co_return std::vector<std::string>{};
  }
  QCoro::Task<std::vector<proto::MessengerMessage>> searchMessages(std::int64_t, std::string q) override {
    searches.push_back(q);
    co_return std::vector<proto::MessengerMessage>(searchResults);
  }
  QCoro::Task<std::vector<proto::MessengerEvent>> listReadReceipts(std::int64_t) override {
    co_return std::vector<proto::MessengerEvent>(seededReceipts);
  }
  // Each call takes one flag from markReadFails, and an empty queue means success. The root is
  // recorded before a possible failure, so failed marks appear in markReadRoots too.
  QCoro::Task<bool> markRead(std::int64_t, std::string, std::optional<std::string> root) override {
    markReadRoots.push_back(root);
    bool fail = false;
    if (!markReadFails.empty()) {
      fail = markReadFails.front();
      markReadFails.pop_front();
    }
    if (fail) throw rpc::RpcInternalServerErrorException();
    co_return true;
  }
  QCoro::Task<proto::TaskLink> createTaskFromMessage(std::int64_t roomId, std::string id, std::string body) override {
    proto::TaskLink link;
    link.roomId = roomId;
    link.matrixEventId = id;
    link.title = body;
    co_return link;
  }

  // Not used by the controller.
  QCoro::Task<proto::AttachmentUrl> getAttachmentUrl(std::string, bool) override { return unused<proto::AttachmentUrl>(); }
  QCoro::Task<proto::AttachmentBytes> downloadAttachment(std::string) override { return unused<proto::AttachmentBytes>(); }
  QCoro::Task<proto::AttachmentBytes> downloadAttachmentThumbnail(std::string, std::optional<std::int64_t>, std::optional<std::int64_t>) override { return unused<proto::AttachmentBytes>(); }

 private:
  // The Completion is taken by value on purpose: a coroutine keeps its parameters in its own
  // frame, so the wait outlives the local variable of the caller. With a reference, a held reply
  // would dangle as soon as the calling method returned.
  template <class T>
  static QCoro::Task<T> awaitOf(Completion<T> c) {
    T v = co_await c;
    co_return v;
  }
  // Fails through the task if the controller ever calls one of the three methods above, which
  // makes such a call show up as an error in the test instead of an empty answer.
  template <class T>
  static QCoro::Task<T> unused() {
    throw async::StateError("not used here");
    co_return T{};
  }
  // Common end of both listings: takes the oldest held page, or answers with a copy of defaultPage
  // as it is at the time of the call. Changing defaultPage later does not alter a page already
  // given out.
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

// Stands in for the hand-off of texts and records the calls. It neither sends nor writes rows to
// the cache, so tests of the outbox mirror put their rows into the store directly.
class FakeOutbox : public MessagesOutbox {
 public:
  struct Queued {
    QString body, txn;
    std::int64_t roomId;
  };
  std::vector<Queued> queued;
  std::vector<QString> retried, discarded;
  // When set, enqueueText fails before recording, so queued keeps its size and the controller has
  // to go on with its own tries.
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

// Holds one controller and what it is wired to. The controller is declared after the scheduler,
// bus and store, so it is destroyed before them even without TearDown; it is given plain pointers
// to the scheduler and the store and must not outlive them.
class MessagesControllerTest : public ::testing::Test {
 protected:
  async::VirtualScheduler sched{kBaseMs};
  std::shared_ptr<FakeMessagesRpc> rpc = std::make_shared<FakeMessagesRpc>();
  std::shared_ptr<FakeOutbox> outbox = std::make_shared<FakeOutbox>();
  async::Broadcast<proto::MessengerEvent> bus;
  QTemporaryDir dir;
  std::unique_ptr<MessengerCacheStore> store;
  std::unique_ptr<MessagesController> c;
  int stateSignals = 0;

  // The order matters: the controller stops and goes away first, then the store it points to is
  // closed. Closing is awaited so that the cache is done with its files before the temporary
  // directory is removed.
  void TearDown() override {
    if (c) c->dispose();
    c.reset();
    if (store) await(store->close());
  }

  // Must run before make(true), which passes store.get() as it is at that moment. The ASSERT lines
  // leave just this helper on failure, not the test that called it.
  void openStore() {
    ASSERT_TRUE(dir.isValid());
    store = await(MessengerCacheStore::openForUser(dir.path(), QStringLiteral("msgs"), kMe));
    ASSERT_NE(store, nullptr);
  }

  // Builds a controller without starting it; the test calls init() itself, so it can queue replies
  // first. A second call in one test replaces the earlier controller, while rpc, bus, outbox and
  // stateSignals carry on with what they have gathered.
  void make(bool withCache, bool withOutbox = true, std::optional<QString> thread = std::nullopt) {
    MessagesController::Args a;
    // The controller gets the bus as a function that registers a listener and hands back what
    // bus.listen() returns, so each controller has its own subscription to the same events.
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
    // heldFile is looked at on each read, not once here. A test can therefore set it after the
    // controller is running, and reads that have already started are not affected.
    a.readFile = [this](QString path) { return heldFile ? readHeld(*heldFile) : readFake(path); };
    c = std::make_unique<MessagesController>(std::move(a));
    QObject::connect(c.get(), &MessagesController::stateChanged, [this] { ++stateSignals; });
  }
  // Set: every file read waits until the test ends it.
  std::optional<async::Completion<std::optional<QByteArray>>> heldFile;
  // Takes the Completion by value so that the coroutine owns a copy for as long as it waits.
  static QCoro::Task<std::optional<QByteArray>> readHeld(async::Completion<std::optional<QByteArray>> held) {
    std::optional<QByteArray> bytes = co_await held;
    co_return bytes;
  }
  // The path is part of the returned bytes, so a test can tell which file was read:
  // "/outbox/a.png" gives "IMG:/outbox/a.png". A path ending in "missing.png" behaves like a file
  // that cannot be read.
  static QCoro::Task<std::optional<QByteArray>> readFake(QString path) {
    if (path.endsWith(u"missing.png")) co_return std::nullopt;
    co_return QByteArray("IMG:") + path.toUtf8();
  }

  // Runs posted work and real events (the cache thread) until the condition holds.
  void settleUntil(const std::function<bool()>& until) {
    // Needed whenever the cache takes part: its answers come from a real thread, so a fixed number
    // of flushes might look too early. The scheduler is flushed on each round because an arriving
    // answer may post further work there.
    ASSERT_TRUE(async::testing::runUntil([&] {
      sched.flush();
      return until();
    }));
  }
  // Runs several rounds because work done in one can post more in another: a drained event may
  // resume a coroutine that posts to the scheduler. It does not move virtual time, so waits
  // between tries need sched.advance() or runNext().
  void flush() {
    for (int i = 0; i < 5; ++i) {
      sched.flush();
      async::drain();
    }
  }

  // Starts the task and runs what can run now. The outcome may still be open, for example while a
  // reply is held, so check done before reading value or error.
  template <class T>
  std::shared_ptr<async::testing::Outcome<T>> start(QCoro::Task<T> task) {
    auto out = capture(std::move(task));
    flush();
    return out;
  }

  // For tests that expect the ready state. In another state it records a failure and returns an
  // empty list holder, so the test goes on without a null access. The reference points into the
  // controller's state, so take copies of what must survive the next change.
  const MessagesReady& ready() const {
    const auto* r = std::get_if<MessagesReady>(&c->state());
    if (!r) {
      ADD_FAILURE() << "state is not ready (index " << c->state().index() << ")";
      static const MessagesReady kNone;
      return kNone;
    }
    return *r;
  }
  // The shown list, newest first, as short strings: the event id, or "~" and the transaction id
  // for a bubble without one. It also reads the list kept inside an error state, unlike ready(),
  // so it can be used after a failed load.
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
  // Returns a list rather than one message so that tests can check for duplicates: an own message
  // must have exactly one bubble for its transaction id, whichever answer comes first.
  std::vector<ChatMessage> withTxn(const QString& txn) const {
    std::vector<ChatMessage> out;
    for (const auto& m : ready().messages) {
      if (m.clientTxnId() == txn) out.push_back(m);
    }
    return out;
  }

  // A ready main-timeline controller over the cache showing e1.
  void readyOverCacheWithOne() {
    openStore();
    rpc->defaultPage = page({msg("e1", 1000)}, std::nullopt);
    make(true);
    // Waits with settleUntil because init() reads the cache here, and that answer comes from the
    // cache's thread.
    auto init = start(c->init());
    settleUntil([&] { return init->done; });
  }

  // A ready main-timeline controller without cache showing e3, e2, e1 (newest first).
  void readyWithThree(bool withOutbox = true, std::optional<std::string> next = "t1") {
    // The default token "t1" leaves more to load. The page has fixed times of 1000, 2000 and 3000,
    // so tests can place new messages before, between or after them.
    rpc->defaultPage = page({msg("e3", 3000), msg("e2", 2000), msg("e1", 1000)}, next);
    make(false, withOutbox);
    start(c->init());
    ASSERT_TRUE(c->initialLoadDone());
  }
};

// ---- live merge ---------------------------------------------------------------------------------

TEST_F(MessagesControllerTest, OwnMessageIsShownOnceInBothEchoOrders) {
  // The reply to the send and the live event describe the same stored message and can arrive in
  // either order. Both orders must end in one bubble with the server's id and the status sent.
  for (bool echoFirst : {true, false}) {
    SCOPED_TRACE(echoFirst ? "echo first" : "reply first");
    readyWithThree();
    // Holding the reply leaves the bubble pending, so the test can read the generated transaction
    // id from the recorded call and build an echo that carries it.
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
      // Lets the reply be merged completely before the event is published; without this the second
      // order would not really be tested.
      flush();
      bus.publish(created(stored));
    }
    flush();
    ASSERT_TRUE(sending->done);
    EXPECT_EQ(ids(), (std::vector<std::string>{"$own", "e3", "e2", "e1"}));
    auto own = withTxn(QString::fromStdString(txn));
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(own[0].status(), ChatMessageStatus::sent);
    // The fake is shared by both rounds, so the record is emptied to make sends[0] belong to the
    // new round.
    rpc->sends.clear();
    c.reset();
  }
}

// The main timeline refuses messages of another room and messages with a thread id. A thread
// controller is the reverse for its own room: it takes replies with its root and refuses main
// messages and other threads.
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

// Typing is signalled per event even when the set is unchanged, so two equal events give two
// signals. CRM content in a message raises the room controller's revision by one, and only if the
// key holds an object.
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
  // The server's list names the typer too; the page never shows one typing to oneself.
  typing.typingMatrixUserIds = std::vector<std::string>{kMeMatrix.toStdString(), "@a:kiv"};
  bus.publish(typing);
  EXPECT_EQ(c->typingUsers(), QSet<QString>{QStringLiteral("@a:kiv")});
  typing.typingMatrixUserIds = std::vector<std::string>{kMeMatrix.toStdString()};
  bus.publish(typing);
  EXPECT_TRUE(c->typingUsers().isEmpty());
  typing.typingMatrixUserIds = std::vector<std::string>{"@a:kiv"};

  // A key holding a string, an unrelated key and bytes that are not JSON must all be taken
  // quietly: the message is accepted, and the revision stays where it was.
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
    // The ids must differ, since a known event id is ignored. The revision does not move after the
    // last three cases, so the third character of the content tells them apart: 'a', 'o' and a
    // space.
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

  // Taken after the deletion, so the two events that follow must add nothing to it. A deletion is
  // final for the controller: neither an edit nor a second deletion reopens the message.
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
  // The server page is held before init() so that the cached page is shown first and can be
  // checked. A page answered at once would replace it before the test could look.
  auto serverPage = rpc->holdPage();
  auto init = start(c->init());
  settleUntil([&] { return std::holds_alternative<MessagesReady>(c->state()); });
  EXPECT_EQ(ids(), (std::vector<std::string>{"c2", "c1"}));
  // The cache cannot tell whether the server has older messages, so more is assumed until the
  // server page arrives with its token.
  EXPECT_TRUE(ready().hasMore);
  EXPECT_FALSE(c->initialLoadDone());
  // Live messages while loading are merged into the page that replaces the cached one.
  bus.publish(created(msg("live", 6000)));

  serverPage.complete(page({msg("s2", 5000), msg("s1", 4000)}, std::nullopt));
  settleUntil([&] { return init->done; });
  EXPECT_EQ(ids(), (std::vector<std::string>{"live", "s2", "s1"}));
  EXPECT_FALSE(ready().hasMore);
  // With 3 unread messages the boundary is the third item of live, s2, s1. The count came from the
  // cached room summary, not from the page.
  EXPECT_EQ(c->readBoundaryEventId(), std::optional<QString>(QStringLiteral("s1")));
  // The page does not reach the cached messages: the cache holds the page alone.
  std::vector<proto::MessengerMessage> cached;
  // The page is written to the cache after it is shown, on the cache's thread, so the test polls.
  // Two rows starting with s2 show that c2 and c1 are gone.
  settleUntil([&] {
    cached = await(store->getMessages(kRoom, 10));
    return cached.size() == 2 && cached[0].matrixEventId == "s2";
  });
}

TEST_F(MessagesControllerTest, FailedFirstPageKeepsTheCachedPageElsePublishesTheError) {
  openStore();
  await(store->putMessages(kRoom, {msg("c1", 100)}));
  make(true);
  // Fails the page before init() asks for it. The cached page still wins: the state ends as ready
  // with c1, and initialLoadDone() is true even though the server gave nothing.
  rpc->holdPage().fail(rpc::RpcInternalServerErrorException());
  auto init = start(c->init());
  settleUntil([&] { return init->done; });
  EXPECT_TRUE(c->initialLoadDone());
  EXPECT_EQ(ids(), std::vector<std::string>{"c1"});
  EXPECT_TRUE(std::holds_alternative<MessagesReady>(c->state()));

  // The same failure without a cache leaves nothing to show, so the error is the state itself and
  // has no previous list.
  make(false);
  rpc->holdPage().fail(rpc::RpcInternalServerErrorException());
  start(c->init());
  const auto* error = std::get_if<MessagesError>(&c->state());
  ASSERT_NE(error, nullptr);
  EXPECT_FALSE(error->previous.has_value());
  EXPECT_TRUE(error->error.is<rpc::RpcInternalServerErrorException>());
}

// With the cached page shown and the first page failed, what arrived meanwhile stays, and
// paging starts with the newest page (merged by time) before it goes to older ones.
TEST_F(MessagesControllerTest, AfterAFailedFirstPageTheCachedListKeepsLiveMessagesAndPagesFromTheNewest) {
  openStore();
  await(store->putMessages(kRoom, {msg("c2", 200), msg("c1", 100)}));
  make(true);
  auto first = rpc->holdPage();
  auto init = start(c->init());
  settleUntil([&] { return std::holds_alternative<MessagesReady>(c->state()); });
  bus.publish(created(msg("l1", 300)));
  first.fail(rpc::RpcInternalServerErrorException());
  settleUntil([&] { return init->done; });
  EXPECT_EQ(ids(), (std::vector<std::string>{"l1", "c2", "c1"}));
  ASSERT_TRUE(ready().hasMore);

  // The page overlaps the cached list in l1 and c2, which must not be doubled, and n2 is placed in
  // front by its time.
  rpc->defaultPage = page({msg("n2", 5000), msg("l1", 300), msg("c2", 200)}, "older");
  start(c->loadMore());
  // The first loadMore() has no token, because the failed first page never gave one. Starting from
  // an older position would leave a gap between the server's newest messages and the cached ones.
  EXPECT_EQ(rpc->pageTokens.back(), std::nullopt);
  EXPECT_EQ(ids(), (std::vector<std::string>{"n2", "l1", "c2", "c1"}));
  EXPECT_TRUE(ready().hasMore);
  EXPECT_FALSE(ready().paginating);
  rpc->defaultPage = page({msg("c1", 100), msg("c0", 50)}, std::nullopt);
  start(c->loadMore());
  // From here paging is the usual one: the token of the newest page leads to c1 and c0, and c1 is
  // recognised as already loaded.
  EXPECT_EQ(rpc->pageTokens.back(), std::optional<std::string>("older"));
  EXPECT_EQ(ids(), (std::vector<std::string>{"n2", "l1", "c2", "c1", "c0"}));
  EXPECT_FALSE(ready().hasMore);
}

// A text sent while a first load without cache fails is no history: the failure shows with the
// bubbles kept, stays through later changes, and a new load clears it.
TEST_F(MessagesControllerTest, ATextSentDuringAFailingFirstLoadDoesNotHideTheFailure) {
  // Without cache there is no page to fall back on, and without outbox the text goes straight to
  // the fake, which stores it as "$sent1".
  make(false, false);
  auto first = rpc->holdPage();
  start(c->init());
  auto sent = start(c->sendMessage(QStringLiteral("hello")));
  ASSERT_TRUE(sent->done);
  first.fail(rpc::RpcInternalServerErrorException());
  flush();
  // Looked up again at each use, since every published state can replace the variant and leave an
  // old pointer dangling.
  auto error = [&] { return std::get_if<MessagesError>(&c->state()); };
  ASSERT_NE(error(), nullptr);
  ASSERT_TRUE(error()->previous.has_value());
  // The kept list holds the sent text and not a server page, so it must not offer paging.
  EXPECT_FALSE(error()->previous->hasMore);
  EXPECT_EQ(ids(), std::vector<std::string>{"$sent1"});
  EXPECT_TRUE(c->firstLoadFailed());
  // At 600'000 this message is newer than "$sent1" at 500'000, hence the order below. Merging it
  // keeps the error state rather than turning it into ready.
  bus.publish(created(msg("l1", 600'000)));
  flush();
  ASSERT_NE(error(), nullptr);
  EXPECT_EQ(ids(), (std::vector<std::string>{"l1", "$sent1"}));

  rpc->defaultPage = page({msg("l1", 600'000), msg("p1", 100)}, std::nullopt);
  start(c->init());
  EXPECT_FALSE(c->firstLoadFailed());
  // "$sent1" is absent because the list now comes from the new page, which does not contain it.
  EXPECT_EQ(ids(), (std::vector<std::string>{"l1", "p1"}));
  EXPECT_TRUE(std::holds_alternative<MessagesReady>(c->state()));
}

TEST_F(MessagesControllerTest, StaleFirstLoadIsDroppedAndTaskAnswerKeptOnlyForTheCurrentRun) {
  make(false);
  // An open answer for the first run. It is copied into firstTask below before the field is
  // replaced for the second run, so the two runs can be answered separately.
  rpc->taskIntegration = Completion<bool>();
  auto first = rpc->holdPage();
  auto second = rpc->holdPage();
  auto firstInit = start(c->init());
  auto firstTask = rpc->taskIntegration;
  rpc->taskIntegration = Completion<bool>();
  auto secondInit = start(c->init());
  // Both answers of the first run arrive late. Its task must end, but neither its page nor its
  // task answer may change the controller, which is still loading for the second run.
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
  // One held page for the first run and one for each allowed restart. A run that found the queue
  // empty would get the default page at once and end the loading too early.
  for (int i = 0; i <= MessagesController::kMaxRestartsInRow; ++i) held.push_back(rpc->holdPage());
  start(c->init());
  std::int64_t n = 0;
  // n goes on across bursts, so no id is repeated, and the times start at 10'000, which keeps the
  // live messages newer than the page's p1.
  auto burst = [&](int count) {
    for (int i = 0; i < count; ++i, ++n) bus.publish(created(msg("b" + std::to_string(n), 10'000 + n)));
    flush();
  };
  burst(MessagesController::kMaxBufferedEvents);
  EXPECT_EQ(c->loadGeneration(), 1);
  burst(1);  // the 101st message finds the buffer full
  EXPECT_EQ(c->loadGeneration(), 2);
  EXPECT_TRUE(std::holds_alternative<MessagesLoading>(c->state()));
  // Each round fills the buffer of a fresh run and adds one message, so the generation goes up by
  // exactly one: after the round for r it is r + 1.
  for (int r = 2; r <= MessagesController::kMaxRestartsInRow; ++r) {
    burst(MessagesController::kMaxBufferedEvents + 1);
    EXPECT_EQ(c->loadGeneration(), r + 1);
  }
  // Beyond the bound the run keeps everything and applies its page.
  burst(MessagesController::kMaxBufferedEvents + 5);
  EXPECT_EQ(c->loadGeneration(), MessagesController::kMaxRestartsInRow + 1);
  // The last held page belongs to the run that may no longer restart, so this is the one whose
  // answer counts.
  held.back().complete(page({msg("p1", 1)}, std::nullopt));
  flush();
  ASSERT_TRUE(c->initialLoadDone());
  // The last burst counts kMaxBufferedEvents + 5 messages, and the page adds p1, which makes + 6.
  // Messages buffered by the abandoned runs are not in the list.
  EXPECT_EQ(ready().messages.size(), static_cast<qsizetype>(MessagesController::kMaxBufferedEvents + 6));
  EXPECT_EQ(ids().back(), "p1");
  for (auto& stale : held) stale.complete(page({msg("stale", 2)}, std::nullopt));
  flush();
  EXPECT_EQ(ids().back(), "p1");
}

// ---- paging -----------------------------------------------------------------------------------------

TEST_F(MessagesControllerTest, LoadMoreGuardsAppendsAndKeepsTheListAfterAFailure) {
  readyWithThree();
  // Held so that a second loadMore() can be made while the first is still fetching.
  auto more = rpc->holdPage();
  auto loading = start(c->loadMore());
  EXPECT_TRUE(ready().paginating);
  auto again = start(c->loadMore());
  EXPECT_FALSE(again->done) << "waits for the page being fetched";
  // One request is the first page, the other this loadMore(). The second caller joins the running
  // fetch, and when that fails it ends too, without starting a request of its own.
  EXPECT_EQ(rpc->pageTokens.size(), 2u) << "one page fetch at a time";
  more.fail(rpc::RpcClientException("Connection refused", -1));
  flush();
  EXPECT_TRUE(again->done);
  EXPECT_EQ(rpc->pageTokens.size(), 2u);
  const auto* error = std::get_if<MessagesError>(&c->state());
  ASSERT_NE(error, nullptr);
  ASSERT_TRUE(error->previous.has_value());
  EXPECT_FALSE(error->previous->paginating);

  // The kept list stays the current one: live merges, sends and paging go on from it.
  bus.publish(created(msg("e4", 4000)));
  EXPECT_EQ(ids(), (std::vector<std::string>{"e4", "e3", "e2", "e1"}));
  rpc->defaultPage = page({msg("e1", 1000), msg("e0", 500)}, std::nullopt);
  start(c->loadMore());
  // The failed fetch did not use up the token, so "t1" is asked for again. The page repeats e1,
  // which is not added twice.
  EXPECT_EQ(rpc->pageTokens.back(), std::optional<std::string>("t1"));
  EXPECT_EQ(ids(), (std::vector<std::string>{"e4", "e3", "e2", "e1", "e0"}));
  EXPECT_FALSE(ready().hasMore);
  const std::size_t fetches = rpc->pageTokens.size();
  start(c->loadMore());
  EXPECT_EQ(rpc->pageTokens.size(), fetches) << "nothing more to load";
  start(c->sendMessage(QStringLiteral("x")));
  // Five loaded messages and the sent one. Sending works on the list after the failure in the same
  // way as before it.
  EXPECT_EQ(ready().messages.size(), 6);
}

// After a failed older page the state is an error that carries the list. Edits and deletes must
// look their message up in that kept list, otherwise they would find nothing and send no call.
TEST_F(MessagesControllerTest, EditsAndDeletesGoOnAfterAFailedPage) {
  readyWithThree();
  auto more = rpc->holdPage();
  start(c->loadMore());
  more.fail(rpc::RpcClientException("Connection refused", -1));
  flush();
  ASSERT_TRUE(std::holds_alternative<MessagesError>(c->state()));
  start(c->editMessage(QStringLiteral("e2"), QStringLiteral("fixed")));
  start(c->deleteMessage(QStringLiteral("e1")));
  EXPECT_EQ(rpc->edits.size(), 1u);
  EXPECT_EQ(rpc->deletes.size(), 1u);
  EXPECT_TRUE(c->findByEventId(QStringLiteral("e1"))->isDeleted());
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
  // The bubble, n2 and n1. The page shares no message with the old list, so e5 to e1 are dropped;
  // keeping them would hide the gap between e5 and n1.
  ASSERT_EQ(ids().size(), 3u);
  EXPECT_EQ(ids()[1], "n2");
  EXPECT_EQ(ids()[2], "n1");
  // An empty page is enough here, because the test looks at the token of the request and not at
  // what it brings.
  rpc->defaultPage = page({}, std::nullopt);
  start(c->loadMore());
  EXPECT_EQ(rpc->pageTokens.back(), std::optional<std::string>("after-gap"));
  // The send ends after its list was replaced. Its failure must still find the bubble by
  // transaction id.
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
  // The count is one-based from the newest and stops at the last item: of b, a, a count of 1 gives
  // b, 2 gives a, and 3 also gives a. Zero or an unknown count gives no boundary.
  const Case cases[] = {{3, QStringLiteral("a")}, {1, QStringLiteral("b")}, {2, QStringLiteral("a")},
                        {0, std::nullopt},        {std::nullopt, std::nullopt}};
  for (const Case& k : cases) EXPECT_EQ(readBoundaryOf(list, k.unread), k.expected);
  EXPECT_EQ(readBoundaryOf({}, 2), std::nullopt);
  // An optimistic message has no event id, so it cannot be a boundary even when the count points
  // at it.
  ChatMessage::OptimisticArgs a;
  a.clientTxnId = QStringLiteral("t");
  EXPECT_EQ(readBoundaryOf({ChatMessage::optimistic(a, sched)}, 1), std::nullopt);
}

// ---- lifetime ---------------------------------------------------------------------------------------------

TEST_F(MessagesControllerTest, NothingIsPublishedOrSentAfterDispose) {
  readyWithThree();
  // A send and a page fetch are both open when the controller is disposed, so their answers and a
  // live event arrive afterwards. The waiting callers must still finish, but no state signal may
  // follow.
  auto reply = rpc->holdSend();
  auto more = rpc->holdPage();
  auto sending = start(c->sendMessage(QStringLiteral("late")));
  auto loading = start(c->loadMore());
  const int before = stateSignals;
  c->dispose();
  // Calling dispose() again must be harmless, since TearDown calls it once more as well.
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
  // Sending after dispose still returns an id in the usual layout: 32 hexadecimal digits and 4
  // hyphens make 36 characters. Nothing is sent for it, so the count of sends stays at one.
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
  // Transient means that a later try may succeed: time-outs, connection errors and the general RPC
  // statuses, even 400 and 403. Typed protocol exceptions and local errors are final. A new
  // exception type belongs in this table, as the outcome decides between waiting and marking the
  // bubble failed.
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
      {"outbox step", std::make_exception_ptr(OutboxStepTimeout(QStringLiteral("crmActivity"), 30s)),
       true},
      {"crm denied", std::make_exception_ptr(proto::CrmAccessDenied()), false},
      {"crm conflict", std::make_exception_ptr(proto::CrmVersionConflict()), false},
      {"crm input", std::make_exception_ptr(proto::CrmInputInvalid("summary", {}, {})), false},
      {"crm bad text", std::make_exception_ptr(proto::FormatError("no JSON")), false},
  };
  // The message and the CRM classification are kept in agreement: both are checked against the
  // same expected value in each case.
  for (const Case& k : cases) {
    EXPECT_EQ(isTransientSendFailure(k.error), k.transient) << k.name;
    EXPECT_EQ(isCrmTransportFailure(k.error), k.transient) << k.name;
  }
}

TEST_F(MessagesControllerTest, TransientFailuresAreTriedSixTimesOnTheSchedule) {
  rpc->defaultPage = page({msg("r1", 1000, std::nullopt, std::string("root"))}, std::nullopt);
  make(false, true, QStringLiteral("root"));  // a thread: never the outbox
  start(c->init());
  std::vector<ErrorValue> reported;
  c->setOnError([&](const ErrorValue& e) { reported.push_back(e); });
  // Exactly as many failures as there are tries. A seventh try would get the default success and
  // turn the bubble to sent, so the failed status below also bounds the count.
  rpc->failSends(rpc::RpcClientException("refused", -1), 6);
  const auto t0 = sched.now();
  std::vector<std::int64_t> triedAt;
  auto sending = start(c->sendMessage(QStringLiteral("x")));
  triedAt.push_back((sched.now() - t0).count());
  // runNext() moves virtual time to the next planned step. A step need not be a send, so a time is
  // noted only when the number of sends has grown.
  while (!sending->done && sched.runNext()) {
    flush();
    if (rpc->sends.size() > triedAt.size()) triedAt.push_back((sched.now() - t0).count());
  }
  ASSERT_TRUE(sending->done);
  // The times are counted from the first try, so the waits between them are 1, 3, 10, 15 and 30
  // seconds.
  EXPECT_EQ(triedAt, (std::vector<std::int64_t>{0, 1000, 4000, 14000, 29000, 59000}));
  EXPECT_TRUE(outbox->queued.empty());
  const ChatMessage bubble = withTxn(*sending->value).at(0);
  EXPECT_EQ(bubble.status(), ChatMessageStatus::failed);
  // The error is told once at the end, not for each of the six tries.
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_TRUE(bubble.lastError()->is<rpc::RpcClientException>());
}

// An outbox is available here, yet a final failure must not go to it: the server would refuse the
// same text again, so the bubble fails after one call.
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
  // One transient failure of a plain text in the main timeline is enough for the hand-off; the
  // controller does not go through its own waits first.
  rpc->failSends(rpc::RpcClientException("refused", -1), 1);
  auto sending = start(c->sendMessage(QStringLiteral("queued")));
  ASSERT_TRUE(sending->done);
  ASSERT_EQ(outbox->queued.size(), 1u);
  EXPECT_EQ(outbox->queued[0].txn, *sending->value);
  EXPECT_EQ(outbox->queued[0].roomId, kRoom);
  // The call has ended, but the message is not delivered. It stays pending under the same
  // transaction id, which is how the outbox's later result can be matched to this bubble.
  EXPECT_EQ(withTxn(*sending->value).at(0).status(), ChatMessageStatus::pending);

  // With an attachment the outbox is not used.
  proto::AttachmentRef file;
  file.mxcUrl = "mxc://kiv/f";
  file.mimeType = "application/pdf";
  file.originalFilename = "report.pdf";
  rpc->failSends(rpc::RpcClientException("refused", -1), 1);
  // The text is empty, so the file name becomes the body, both in the bubble and in the call. The
  // PDF type leads to "m.file".
  auto withFile = start(c->sendMessage(QString(), {.attachment = file}));
  EXPECT_EQ(outbox->queued.size(), 1u);
  // One second is the first wait of the schedule. The single scripted failure is used up, so the
  // second try gets the default success.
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
  // The first try and the one after the wait. The failing hand-off cost no further send, and the
  // bubble was not marked failed because of it.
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
  // Two first tries that failed and two retries. The retries reuse the transaction ids, so each
  // message keeps its one bubble instead of getting a second.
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
  // A sticker without an id cannot be sent. The caller still gets a transaction id of the usual
  // length, but there is neither a call nor a bubble for it.
  auto none = start(c->sendSticker(noId));
  ASSERT_TRUE(none->done);
  EXPECT_EQ(none->value->size(), 36);
  EXPECT_TRUE(rpc->sends.empty());
  EXPECT_TRUE(withTxn(*none->value).empty());

  // Set so that the test can see it cleared by the send. The reply id itself is passed to
  // sendSticker() as an argument.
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
  // The name is built from the alias and the image type: "cat" and "image/webp" give "cat.webp".
  // The alias between colons serves as the body.
  EXPECT_EQ(rpc->sends[0].options.attachment->originalFilename, "cat.webp");
  EXPECT_EQ(rpc->sends[0].options.replyToMatrixEventId, std::optional<std::string>("e2"));

  // The fake fails each typing call. Typing is a mere hint to others, so the failure must not
  // reach the caller.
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
  // Two bubbles and p1. Neither local text is in the server page, so applying the page has to
  // carry them over; p1 stays last as the oldest.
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
  // A set drops repeats, so its final size equals the number of rounds only if no id came twice.
  // Uniqueness matters because bubbles, echoes and outbox rows are matched by this id.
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
  readyOverCacheWithOne();

  // The rows go straight into the store, as another part of the program would write them. The
  // controller has to notice the change and read the rows itself.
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
  // Rows are placed by createdAt: the image at 6000, the text at 5000, then e1 at 1000. The "~"
  // shows that both are still without an event id.
  EXPECT_EQ(ids(), (std::vector<std::string>{"~row-image", "~row-text", "e1"}));
  EXPECT_EQ(ready().messages[0].localImageBytes(), std::optional<QByteArray>("IMG:/outbox/a.png"));
  EXPECT_TRUE(c->isOutboxTxn(QStringLiteral("row-text")));

  // A failed row shows its error; retrying it resets the row rather than sending.
  await(store->markOutboxFailed(QStringLiteral("row-text"), 3, QStringLiteral("server said no"), std::nullopt));
  settleUntil([&] { return withTxn(QStringLiteral("row-text")).at(0).status() == ChatMessageStatus::failed; });
  EXPECT_EQ(withTxn(QStringLiteral("row-text")).at(0).lastError()->text(), QStringLiteral("server said no"));
  // The outbox owns this message, so the controller passes the retry on. Sending it directly as
  // well could deliver the text twice.
  start(c->retry(QStringLiteral("row-text")));
  EXPECT_EQ(outbox->retried, std::vector<QString>{QStringLiteral("row-text")});
  EXPECT_TRUE(rpc->sends.empty());

  // A discarded row's bubble goes; a row delivered (its echo came) stays as sent.
  bus.publish(created(msg("$img", 7000, std::string("row-image"))));
  await(store->deleteOutbox(QStringLiteral("row-text")));
  await(store->deleteOutbox(QStringLiteral("row-image")));
  // Waits for both conditions, because the deletions are seen through separate reads of the store.
  // The image row is gone there, but its bubble has become "$img" through the echo and therefore
  // remains.
  settleUntil([&] { return !c->isOutboxTxn(QStringLiteral("row-image")) && ready().messages.size() == 2; });
  EXPECT_EQ(ids(), (std::vector<std::string>{"$img", "e1"}));
}


TEST_F(MessagesControllerTest, AnOlderOutboxReadEndingLastBringsNoRowBack) {
  readyOverCacheWithOne();

  // The first read holds the image row and waits for its file; the row is discarded and a
  // second read, finding nothing, ends first.
  heldFile.emplace();
  OutboxItem image;
  image.clientTxnId = QStringLiteral("row-image");
  image.roomId = kRoom;
  image.kind = outbox::kKindAttachment.toString();
  image.attachmentPath = QStringLiteral("/outbox/a.png");
  image.mimeType = QStringLiteral("image/png");
  image.createdAt = kBaseMs + 6000;
  // Writing the row sets off the first read, which then waits for heldFile. The deletion that
  // follows sets off the second.
  await(store->enqueueOutbox(image));
  await(store->deleteOutbox(QStringLiteral("row-image")));
  await(store->allOutbox());  // queued behind the second read, so that read has ended
  flush();
  ASSERT_EQ(ids(), (std::vector<std::string>{"e1"}));
  // Now the first read can finish with the image row it saw earlier. Its result is out of date and
  // must be dropped, otherwise a discarded picture would come back as a bubble.
  heldFile->complete(QByteArray("IMG"));
  flush();
  EXPECT_EQ(ids(), (std::vector<std::string>{"e1"}));
  EXPECT_FALSE(c->isOutboxTxn(QStringLiteral("row-image")));
}

// ---- albums ---------------------------------------------------------------------------------------

PickedAttachment pic(const QString& name, qsizetype size = 10) {
  return PickedAttachment{QByteArray(size, 'x'), QStringLiteral("image/png"), name};
}

proto::AttachmentRef refFor(const std::string& name) {
  proto::AttachmentRef ref;
  ref.mxcUrl = "mxc://kiv/" + name;
  ref.mimeType = "image/png";
  ref.originalFilename = name;
  return ref;
}

proto::Bytes content(const std::string& json) { return proto::Bytes(json.begin(), json.end()); }

// With image set the message gets an attachment and the file name as body; otherwise it is a text,
// "body cap" for the id "cap", and acts as the album's caption. The album is known from the
// content alone.
proto::MessengerMessage inAlbum(const std::string& eventId, std::int64_t atMs, const std::string& album,
                                bool image) {
  proto::MessengerMessage m = msg(eventId, atMs);
  m.content = content(R"({"kiv.album_id":")" + album + R"("})");
  if (image) {
    m.attachment = refFor(eventId + ".png");
    m.msgType = "m.image";
    m.body = eventId + ".png";
  }
  return m;
}

TEST_F(MessagesControllerTest, RefreshLatestKeepsTheBytesOfAPictureItConfirms) {
  readyWithThree();
  // The upload is held so that the bubble is still pending and holds the picked bytes when the
  // refreshed page arrives.
  auto upload = rpc->holdUpload();
  c->sendAlbumOptimistic(QString(), {pic(QStringLiteral("c.png"))});
  flush();
  const ChatMessage pending = ready().messages[0];
  ASSERT_TRUE(pending.clientTxnId().has_value());
  // Built without a transaction id first, so its author is user 99. The id added afterwards is the
  // one link between the server's message and the bubble.
  proto::MessengerMessage echo = msg("e9", 3500);
  echo.clientTxnId = pending.clientTxnId()->toStdString();
  rpc->defaultPage = page({echo, msg("e3", 3000)}, "t");
  start(c->refreshLatest());
  const ChatMessage confirmed = ready().messages[0];
  EXPECT_EQ(confirmed.matrixEventId(), std::optional<QString>(QStringLiteral("e9")));
  // The server's message has no local bytes. They must be taken over from the bubble it replaces,
  // or the picture would vanish until it is downloaded.
  EXPECT_EQ(confirmed.localImageBytes(), std::optional<QByteArray>(QByteArray(10, 'x')));
  upload.complete(refFor("c.png"));
  flush();
}

TEST_F(MessagesControllerTest, SingleImageIsNoAlbumAndACaptionWaitsForItsImage) {
  readyWithThree();
  // The caption is trimmed first, so blanks count as no caption. One image without a caption needs
  // no album, hence no album id is returned or sent.
  EXPECT_FALSE(c->sendAlbumOptimistic(QStringLiteral("  "), {pic(QStringLiteral("a.png"))}).has_value());
  flush();
  ASSERT_EQ(rpc->uploads.size(), 1u);
  ASSERT_EQ(rpc->sends.size(), 1u);
  EXPECT_FALSE(rpc->sends[0].options.albumId.has_value());
  EXPECT_EQ(rpc->sends[0].body, "a.png");
  EXPECT_EQ(rpc->sends[0].msgType, "m.image");
  EXPECT_EQ(ready().messages[0].status(), ChatMessageStatus::sent);

  // With the image still uploading, both bubbles can be checked before anything is sent.
  auto upload = rpc->holdUpload();
  const auto album = c->sendAlbumOptimistic(QStringLiteral(" look "), {pic(QStringLiteral("b.png"))},
                                            QList<std::int64_t>{5});
  ASSERT_TRUE(album.has_value());
  EXPECT_EQ(album->size(), 36);
  // Both bubbles at once: the caption (with the mentions) in front of its image.
  const ChatMessage caption = ready().messages[0];
  const ChatMessage image = ready().messages[1];
  EXPECT_EQ(caption.body(), QStringLiteral("look"));
  EXPECT_EQ(caption.mentionedMessengerUserIds(), (std::optional<QList<std::int64_t>>{{5}}));
  EXPECT_EQ(image.body(), QStringLiteral("b.png"));
  EXPECT_EQ(image.localImageBytes(), std::optional<QByteArray>(QByteArray(10, 'x')));
  EXPECT_FALSE(image.mentionedMessengerUserIds().has_value());
  EXPECT_EQ(image.albumId(), album);
  EXPECT_TRUE(c->holdsCaption(*album));
  EXPECT_EQ(rpc->sends.size(), 1u) << "nothing is sent before the image is uploaded";

  upload.complete(refFor("b.png"));
  flush();
  // The first part of the test made one send, this part two: the image, then its caption. The
  // caption waits so that it does not arrive for an image that failed.
  ASSERT_EQ(rpc->sends.size(), 3u);
  EXPECT_EQ(rpc->sends[1].body, "b.png");
  EXPECT_EQ(rpc->sends[1].options.albumId, album->toStdString());
  EXPECT_EQ(rpc->sends[2].body, "look");
  EXPECT_EQ(rpc->sends[2].msgType, "m.text");
  EXPECT_EQ(rpc->sends[2].options.albumId, album->toStdString());
  // The mentions belong to the caption's text and are sent with it, not with the image.
  EXPECT_EQ(rpc->sends[2].options.mentionedMessengerUserIds, (std::optional<std::vector<std::int64_t>>{{5}}));
  EXPECT_FALSE(c->holdsCaption(*album));
}

TEST_F(MessagesControllerTest, FailedAlbumUploadHoldsTheCaptionUntilItsRetrySends) {
  readyWithThree();
  std::vector<ErrorValue> errors;
  c->setOnError([&](const ErrorValue& e) { errors.push_back(e); });
  // The three replies are queued in the order of the files, so the second file is the one refused.
  rpc->uploadReplies.push_back(FakeMessagesRpc::answered(refFor("1.png")));
  rpc->holdUpload().fail(proto::AttachmentRejectedException());
  rpc->uploadReplies.push_back(FakeMessagesRpc::answered(refFor("3.png")));
  const auto album = c->sendAlbumOptimistic(
      QStringLiteral("cap"), {pic(QStringLiteral("1.png")), pic(QStringLiteral("2.png")), pic(QStringLiteral("3.png"))});
  flush();
  ASSERT_TRUE(album.has_value());
  EXPECT_EQ(rpc->uploads.size(), 3u) << "a failed file does not stop the others";
  // Images 1 and 3 are sent, while the caption stays back because one member of the album is not
  // delivered yet.
  ASSERT_EQ(rpc->sends.size(), 2u);
  EXPECT_EQ(rpc->sends[0].body, "1.png");
  EXPECT_EQ(rpc->sends[1].body, "3.png");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].is<proto::AttachmentRejectedException>());
  EXPECT_TRUE(c->holdsCaption(*album));
  QString failedTxn;
  for (const ChatMessage& m : ready().messages) {
    if (m.body() == u"2.png") {
      EXPECT_EQ(m.status(), ChatMessageStatus::failed);
      failedTxn = *m.clientTxnId();
    }
    if (m.body() == u"cap") {
      EXPECT_EQ(m.status(), ChatMessageStatus::pending);
    }
  }
  ASSERT_FALSE(failedTxn.isEmpty());

  // The retry has to upload again, as the first upload gave no reference. That works because the
  // bubble's bytes, name and type were kept: 10 bytes of "2.png" as "image/png".
  start(c->retry(failedTxn));
  flush();
  ASSERT_EQ(rpc->uploads.size(), 4u);
  EXPECT_EQ(rpc->uploads[3].name, "2.png");
  EXPECT_EQ(rpc->uploads[3].mime, "image/png");
  EXPECT_EQ(rpc->uploads[3].size, 10u);
  ASSERT_EQ(rpc->sends.size(), 4u);
  // The retried image keeps its transaction id. With it the album is complete, and so the caption
  // follows as the fourth send.
  EXPECT_EQ(rpc->sends[2].txn, failedTxn.toStdString());
  EXPECT_EQ(rpc->sends[3].body, "cap");
  EXPECT_FALSE(c->holdsCaption(*album));
  for (const ChatMessage& m : ready().messages) EXPECT_EQ(m.status(), ChatMessageStatus::sent);
}

TEST_F(MessagesControllerTest, UploadsEndAtTheirSizeLimitForAlbumsAndSingleAttachments) {
  struct Case {
    qsizetype size;
    std::chrono::milliseconds limit;
  };
  // The pairs fit 30 seconds plus 10 seconds per MiB, rounded up to whole seconds: 5 MiB gives 30
  // + 50 = 80, one byte over 1 MiB gives 41, and 100 bytes give 31.
  for (const Case k : {Case{5 * 1'048'576, 80s}, Case{100, 31s}, Case{1'048'577, 41s}}) {
    SCOPED_TRACE(k.size);
    EXPECT_EQ(MessagesController::uploadTimeLimit(k.size), k.limit);
    readyWithThree();
    std::vector<ErrorValue> errors;
    c->setOnError([&](const ErrorValue& e) { errors.push_back(e); });
    auto stalled = rpc->holdUpload();
    c->sendAlbumOptimistic(QString(), {pic(QStringLiteral("big.png"), k.size)});
    flush();
    // One millisecond before the limit nothing has happened; the next step reaches it. Together
    // they fix the limit exactly.
    sched.advance(k.limit - 1ms);
    EXPECT_EQ(ready().messages[0].status(), ChatMessageStatus::pending);
    sched.advance(1ms);
    flush();
    EXPECT_EQ(ready().messages[0].status(), ChatMessageStatus::failed);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].is<async::TimeoutException>());

    // The same limit applies to a single attachment, but here the time-out reaches the caller
    // through the task.
    auto stalledSingle = rpc->holdUpload();
    auto single = start(c->sendAttachment(std::nullopt, QByteArray(k.size, 'y'), QStringLiteral("image/png"),
                                          QStringLiteral("one.png")));
    sched.advance(k.limit - 1ms);
    flush();
    EXPECT_FALSE(single->done);
    sched.advance(1ms);
    flush();
    ASSERT_TRUE(single->done);
    EXPECT_TRUE(single->errorAs<async::TimeoutException>().has_value());
    // Late answers are dropped.
    stalled.complete(refFor("late.png"));
    // An upload answered after its time-out must not start a send; the empty list of sends below
    // shows that for both uploads.
    stalledSingle.complete(refFor("late.png"));
    flush();
    EXPECT_EQ(ready().messages[0].status(), ChatMessageStatus::failed);
    EXPECT_TRUE(rpc->sends.empty());
    c.reset();
  }
}

TEST_F(MessagesControllerTest, SingleAttachmentSendsTheFileNameAsBody) {
  readyWithThree();
  // The album id is passed through as given, and the returned transaction id is the one used in
  // the call.
  auto txn = start(c->sendAttachment(QStringLiteral("alb"), QByteArray("pdf"), QStringLiteral("application/pdf"),
                                     QStringLiteral("doc.pdf")));
  ASSERT_TRUE(txn->done);
  ASSERT_EQ(rpc->sends.size(), 1u);
  EXPECT_EQ(rpc->sends[0].txn, txn->value->toStdString());
  EXPECT_EQ(rpc->sends[0].body, "doc.pdf");
  EXPECT_EQ(rpc->sends[0].msgType, "m.file");
  EXPECT_EQ(rpc->sends[0].options.albumId, std::optional<std::string>("alb"));
}

TEST_F(MessagesControllerTest, AlbumEditAddsThenRemovesThenTouchesTheCaption) {
  rpc->defaultPage = page({inAlbum("cap", 3000, "alb", false), inAlbum("i2", 2000, "alb", true),
                           inAlbum("i1", 1000, "alb", true)},
                          std::nullopt);
  make(false);
  start(c->init());
  EXPECT_EQ(c->albumMembersOf(*c->findByEventId(QStringLiteral("i1"))).size(), 3);
  // A message without an album id has no members, not even itself.
  EXPECT_TRUE(c->albumMembersOf(ChatMessage::fromServer(msg("x", 1))).isEmpty());

  // Only removals: the unchanged caption (after trimming) is left alone.
  start(c->editAlbum({{QStringLiteral("i2")}, {}, QStringLiteral("alb"), QStringLiteral(" body cap "),
                      QStringLiteral("cap")}));
  EXPECT_EQ(rpc->deletes, std::vector<std::string>{"i2"});
  EXPECT_TRUE(rpc->edits.empty());
  EXPECT_TRUE(rpc->sends.empty());

  // Additions go first and in order, then the caption edit.
  auto edit = start(c->editAlbum({{}, {pic(QStringLiteral("n1.png")), pic(QStringLiteral("n2.png"))},
                                  QStringLiteral("alb"), QStringLiteral("new"), QStringLiteral("cap")}));
  ASSERT_TRUE(edit->done);
  // The files are uploaded and sent one after the other, which keeps their order in the album. The
  // caption edit comes last.
  ASSERT_EQ(rpc->sends.size(), 2u);
  EXPECT_EQ(rpc->sends[0].body, "n1.png");
  EXPECT_EQ(rpc->sends[1].body, "n2.png");
  EXPECT_EQ(rpc->sends[1].options.albumId, std::optional<std::string>("alb"));
  EXPECT_EQ(rpc->edits, std::vector<std::string>{"cap"});

  // An empty caption deletes the caption message; a first caption is sent as a new message.
  start(c->editAlbum({{}, {}, QStringLiteral("alb"), QString(), QStringLiteral("cap")}));
  EXPECT_EQ(rpc->deletes.back(), "cap");
  // Without a caption message to edit, the text is sent as a new message with the album id. The
  // missing event id is what tells this case from the one before.
  start(c->editAlbum({{}, {}, QStringLiteral("alb"), QStringLiteral("first"), std::nullopt}));
  EXPECT_EQ(rpc->sends.back().body, "first");
  EXPECT_EQ(rpc->sends.back().options.albumId, std::optional<std::string>("alb"));

  // The first failure ends the edit and reaches the caller.
  rpc->holdUpload().fail(rpc::RpcInternalServerErrorException());
  const auto deletesBefore = rpc->deletes.size();
  auto failing = start(c->editAlbum({{QStringLiteral("i1")}, {pic(QStringLiteral("n3.png"))},
                                     QStringLiteral("alb"), QString(), std::nullopt}));
  ASSERT_TRUE(failing->done);
  EXPECT_TRUE(failing->errorAs<rpc::RpcInternalServerErrorException>().has_value());
  // Additions come before removals, so the failed upload of n3 leaves i1 in place. The other order
  // would lose a picture without having its replacement.
  EXPECT_EQ(rpc->deletes.size(), deletesBefore);
}

// ---- edits and deletes --------------------------------------------------------------------------

TEST_F(MessagesControllerTest, EditAndDeleteNeedALoadedUndeletedMessageAndTheServerWins) {
  readyWithThree();
  // An id that is not loaded is ignored without a call, so a wrong id neither fails nor reaches
  // the server.
  start(c->editMessage(QStringLiteral("nope"), QStringLiteral("x")));
  start(c->deleteMessage(QStringLiteral("nope")));
  EXPECT_TRUE(rpc->edits.empty());
  EXPECT_TRUE(rpc->deletes.empty());

  auto reply = Completion<proto::MessengerMessage>();
  rpc->editReplies.push_back(reply);
  // The new text and the current virtual time are shown at once, before the reply. The server's
  // version then replaces body, edit time and mentions, even where they differ from what was
  // typed.
  auto editing = start(c->editMessage(QStringLiteral("e2"), QStringLiteral("mine"), QList<std::int64_t>{4}));
  EXPECT_EQ(c->findByEventId(QStringLiteral("e2"))->body(), QStringLiteral("mine"));
  EXPECT_EQ(c->findByEventId(QStringLiteral("e2"))->editedAt(), Timestamp::fromMillisUtc(sched.systemMillis()));
  proto::MessengerMessage stored = msg("e2", 2000);
  stored.body = "stored text";
  stored.editedAt = proto::Timestamp::fromMillisUtc(kBaseMs + 77'000);
  stored.mentionedMessengerUserIds = std::vector<std::int64_t>{8};
  reply.complete(stored);
  flush();
  ASSERT_TRUE(editing->done);
  const ChatMessage edited = *c->findByEventId(QStringLiteral("e2"));
  EXPECT_EQ(edited.body(), QStringLiteral("stored text"));
  EXPECT_EQ(edited.editedAt(), stored.editedAt);
  EXPECT_EQ(edited.mentionedMessengerUserIds(), (std::optional<QList<std::int64_t>>{{8}}));

  start(c->deleteMessage(QStringLiteral("e1")));
  EXPECT_TRUE(c->findByEventId(QStringLiteral("e1"))->isDeleted());
  // e1 is deleted by now, so both calls end without reaching the server and the counts stay at one
  // each.
  start(c->editMessage(QStringLiteral("e1"), QStringLiteral("late")));
  start(c->deleteMessage(QStringLiteral("e1")));
  EXPECT_EQ(rpc->edits.size(), 1u);
  EXPECT_EQ(rpc->deletes.size(), 1u);
}

TEST_F(MessagesControllerTest, FailedEditOrDeleteRollsBackOnlyThatMessage) {
  for (bool isEdit : {true, false}) {
    SCOPED_TRACE(isEdit ? "edit" : "delete");
    readyWithThree();
    int errorCalls = 0;
    c->setOnError([&](const ErrorValue&) { ++errorCalls; });
    Completion<proto::MessengerMessage> editReply;
    Completion<bool> deleteReply;
    rpc->editReplies.push_back(editReply);
    rpc->deleteReplies.push_back(deleteReply);
    // A copy of the message, taken before the change, to compare with after the rollback.
    const ChatMessage before = *c->findByEventId(QStringLiteral("e3"));
    auto op = start(isEdit ? c->editMessage(QStringLiteral("e3"), QStringLiteral("changed"))
                           : c->deleteMessage(QStringLiteral("e3")));
    // Meanwhile a message arrives and another one is edited by its author.
    bus.publish(created(msg("e4", 4000)));
    proto::MessengerMessage other = msg("e1", 1000);
    other.body = "edited elsewhere";
    other.editedAt = proto::Timestamp::fromMillisUtc(kBaseMs + 5000);
    bus.publish(event(proto::MessengerEventType::messageUpdated, other));
    if (isEdit) {
      editReply.fail(proto::WriteBannedException());
    } else {
      deleteReply.fail(proto::WriteBannedException());
    }
    flush();
    ASSERT_TRUE(op->done);
    // The failure goes both ways: it is told to the error handler once, and it ends the task so
    // that the caller sees it.
    EXPECT_TRUE(op->errorAs<proto::WriteBannedException>().has_value());
    EXPECT_EQ(errorCalls, 1);
    // Restoring the whole list as it was before the operation would lose e4 and the other author's
    // edit. Only e3 may go back.
    EXPECT_EQ(ids(), (std::vector<std::string>{"e4", "e3", "e2", "e1"}));
    const ChatMessage after = *c->findByEventId(QStringLiteral("e3"));
    EXPECT_EQ(after.body(), before.body());
    EXPECT_FALSE(after.isDeleted());
    EXPECT_FALSE(after.editedAt().has_value());
    EXPECT_EQ(c->findByEventId(QStringLiteral("e1"))->body(), QStringLiteral("edited elsewhere"));
    // Each round queues a reply of both kinds and uses one. The unused one has to go, or the next
    // round would take it before its own.
    rpc->editReplies.clear();
    rpc->deleteReplies.clear();
    c.reset();
  }

  // After dispose a failure is neither told nor rethrown.
  readyWithThree();
  int errorCalls = 0;
  c->setOnError([&](const ErrorValue&) { ++errorCalls; });
  Completion<bool> deleteReply;
  rpc->deleteReplies.push_back(deleteReply);
  auto op = start(c->deleteMessage(QStringLiteral("e2")));
  c->dispose();
  deleteReply.fail(proto::WriteBannedException());
  flush();
  ASSERT_TRUE(op->done);
  EXPECT_FALSE(op->error);
  EXPECT_EQ(errorCalls, 0);
}

// ---- reactions and pins --------------------------------------------------------------------------

proto::MessengerEvent reaction(const std::string& id, std::optional<std::string> target,
                               std::optional<std::string> key, std::optional<std::string> reactor,
                               bool redacted = false) {
  proto::MessengerEvent e;
  e.eventType = proto::MessengerEventType::reactionChanged;
  e.roomId = kRoom;
  e.reactionEventId = id;
  e.reactionTargetEventId = std::move(target);
  e.reactionKey = std::move(key);
  e.reactionReactorMatrixUserId = std::move(reactor);
  e.reactionRedacted = redacted;
  return e;
}

TEST_F(MessagesControllerTest, ReactionEventsKeepKeyOrderAndBumpOnlyOnChange) {
  // Set before the controller starts, since the listing for the first page is made during init().
  rpc->seededReactions = {reaction("$s1", "e2", "👍", "@a:kiv")};
  readyWithThree();
  ASSERT_EQ(rpc->reactionQueries.size(), 1u) << "one listing for the whole page";
  EXPECT_EQ(rpc->reactionQueries[0], (std::vector<std::string>{"e3", "e2", "e1"}));
  const int seeded = c->reactionsRevision();
  // Taking over the seeded reactions counts as one change.
  EXPECT_EQ(seeded, 1);

  bus.publish(reaction("$r1", "e2", "❤", kMeMatrix.toStdString()));
  bus.publish(reaction("$r2", "e2", "👍", kMeMatrix.toStdString()));
  // Each group is the key, the number of reactors and whether oneself is among them. The thumb
  // came first with the seed, so it stays first although the heart was added before its second
  // reactor.
  EXPECT_EQ(c->reactionsFor(QStringLiteral("e2")),
            (QList<ReactionGroup>{{QStringLiteral("👍"), 2, true}, {QStringLiteral("❤"), 1, true}}));
  EXPECT_EQ(c->reactionsRevision(), seeded + 2);

  // Ignored: a repeat, an event missing a field, a redaction of an unknown reaction.
  bus.publish(reaction("$r1", "e2", "❤", kMeMatrix.toStdString()));
  bus.publish(reaction("$r3", "e2", std::nullopt, "@a:kiv"));
  bus.publish(reaction("$zz", std::nullopt, std::nullopt, std::nullopt, true));
  EXPECT_EQ(c->reactionsRevision(), seeded + 2);

  // The last reactor of a key gone: the key goes; the order of the others stays.
  bus.publish(reaction("$r1", std::nullopt, std::nullopt, std::nullopt, true));
  EXPECT_EQ(c->reactionsFor(QStringLiteral("e2")), (QList<ReactionGroup>{{QStringLiteral("👍"), 2, true}}));
  bus.publish(reaction("$r1", std::nullopt, std::nullopt, std::nullopt, true));
  // Just the first redaction of "$r1" counts. Repeating it finds an unknown id and leaves the
  // revision alone, which avoids a needless repaint.
  EXPECT_EQ(c->reactionsRevision(), seeded + 3);
  bus.publish(reaction("$r2", std::nullopt, std::nullopt, std::nullopt, true));
  bus.publish(reaction("$s1", std::nullopt, std::nullopt, std::nullopt, true));
  EXPECT_TRUE(c->reactionsFor(QStringLiteral("e2")).isEmpty());

  // Older pages are seeded with their appended messages only.
  rpc->defaultPage = page({msg("e1", 1000), msg("e0", 500)}, std::nullopt);
  start(c->loadMore());
  ASSERT_EQ(rpc->reactionQueries.size(), 2u);
  EXPECT_EQ(rpc->reactionQueries[1], std::vector<std::string>{"e0"});
}

TEST_F(MessagesControllerTest, ToggleReactionDecidesFromTheKnownReactionsOnly) {
  readyWithThree();
  // The fake sends no event back, so the controller does not know of its own reaction yet. Adding
  // shows nothing before the event, and the second toggle decides to add again.
  start(c->toggleReaction(QStringLiteral("e1"), QStringLiteral("👍")));
  start(c->toggleReaction(QStringLiteral("e1"), QStringLiteral("👍")));
  EXPECT_EQ(rpc->reactionsSent.size(), 2u) << "no event came between: a second add";
  EXPECT_TRUE(c->reactionsFor(QStringLiteral("e1")).isEmpty());

  bus.publish(reaction("$other", "e1", "👍", "@a:kiv"));
  // Two own reactions with the same key, as the double add above could produce. The toggle removes
  // the first known one by its event id and leaves the other person's alone.
  bus.publish(reaction("$mine1", "e1", "👍", kMeMatrix.toStdString()));
  bus.publish(reaction("$mine2", "e1", "👍", kMeMatrix.toStdString()));
  auto removing = start(c->toggleReaction(QStringLiteral("e1"), QStringLiteral("👍")));
  EXPECT_TRUE(removing->done);
  EXPECT_FALSE(removing->error) << "a failed removal is ignored";
  EXPECT_EQ(rpc->reactionsRemoved, std::vector<std::string>{"$mine1"});
}

TEST_F(MessagesControllerTest, PinnedListReloadsOnlyWhenTheSetChanges) {
  rpc->pinned = {msg("e2", 2000), msg("e1", 1000)};
  readyWithThree();
  EXPECT_EQ(rpc->pinnedLoads, 1);
  EXPECT_EQ(c->pinnedMessages().size(), 2);
  EXPECT_TRUE(c->isPinned(QStringLiteral("e1")));

  proto::MessengerEvent changed;
  changed.eventType = proto::MessengerEventType::pinnedMessagesChanged;
  changed.roomId = kRoom;
  // The ids are compared as a set with those already loaded, so another order is no change and
  // costs no request.
  changed.pinnedEventIds = std::vector<std::string>{"e1", "e2"};
  bus.publish(changed);
  flush();
  EXPECT_EQ(rpc->pinnedLoads, 1) << "the same ids in another order";
  changed.pinnedEventIds = std::vector<std::string>{"e1"};
  bus.publish(changed);
  flush();
  EXPECT_EQ(rpc->pinnedLoads, 2);

  start(c->pinMessage(QStringLiteral("e3")));
  // A successful pin reloads the list by itself, without waiting for an event. A refused pin
  // changes nothing on the server, so it fails to the caller and does not reload.
  EXPECT_EQ(rpc->pinnedLoads, 3);
  rpc->failPin = true;
  auto failing = start(c->pinMessage(QStringLiteral("e3")));
  EXPECT_TRUE(failing->errorAs<proto::InsufficientPowerException>().has_value());
  EXPECT_EQ(rpc->pinnedLoads, 3);
}

TEST_F(MessagesControllerTest, AnOlderPinnedListEndingLastIsNotShown) {
  rpc->pinned = {msg("e1", 1000)};
  readyWithThree();
  ASSERT_TRUE(c->isPinned(QStringLiteral("e1")));
  // e2 pinned, then unpinned again: the second list is answered first.
  auto withE2 = rpc->pinnedReplies.emplace_back();
  auto withoutE2 = rpc->pinnedReplies.emplace_back();
  proto::MessengerEvent changed;
  changed.eventType = proto::MessengerEventType::pinnedMessagesChanged;
  changed.roomId = kRoom;
  changed.pinnedEventIds = std::vector<std::string>{"e1", "e2"};
  bus.publish(changed);
  flush();
  start(c->unpinMessage(QStringLiteral("e2")));
  flush();
  // The load at the start, the one for the event and the one after the unpin; the last two are
  // still waiting.
  ASSERT_EQ(rpc->pinnedLoads, 3);
  withoutE2.complete(std::vector<proto::MessengerMessage>{msg("e1", 1000)});
  flush();
  // The older request ends last, and its list still contains e2. It must be dropped, because the
  // newer request has already given the current state.
  withE2.complete(std::vector<proto::MessengerMessage>{msg("e2", 2000), msg("e1", 1000)});
  flush();
  EXPECT_FALSE(c->isPinned(QStringLiteral("e2")));
  EXPECT_EQ(c->pinnedMessages().size(), 1);
}

// ---- read marks and receipts -----------------------------------------------------------------------

TEST_F(MessagesControllerTest, ReadMarkFailuresAreReportedOncePerStreakForTheRoom) {
  std::vector<std::map<std::string, std::string>> reports;
  // The handler is global and captures the local reports by reference, so it has to be taken away
  // again before the test ends.
  KivMessengerDiagnostics::onPersistentFailure() = [&](std::exception_ptr, const auto& tags) {
    reports.push_back(tags);
  };
  readyWithThree();
  // Three failures in a row give one report. It is made at the second, so a single failure stays
  // quiet, and the third adds nothing. The caller sees no error in either case.
  rpc->markReadFails = {true, true, true};
  for (int i = 0; i < 3; ++i) {
    auto marking = start(c->markRead(QStringLiteral("e3")));
    ASSERT_TRUE(marking->done);
    EXPECT_FALSE(marking->error);
  }
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], (std::map<std::string, std::string>{
                            {"op", "markRead"}, {"roomId", "7"}, {"thread", "false"}, {"streak", "2"}}));

  // A success ends the streak; a thread controller of the room shares it.
  start(c->markRead(QStringLiteral("e3")));
  make(false, false, QStringLiteral("root"));
  start(c->init());
  // The success above has set the streak back, so two new failures are needed for the second
  // report, and it shows a streak of 2 again.
  rpc->markReadFails = {true, true};
  start(c->markRead(QStringLiteral("r1")));
  start(c->markRead(QStringLiteral("root")));
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1].at("thread"), "true");
  EXPECT_EQ(reports[1].at("streak"), "2");
  // Marks in a thread carry the root, except the mark on the root itself.
  const auto n = rpc->markReadRoots.size();
  EXPECT_EQ(rpc->markReadRoots[n - 2], std::optional<std::string>("root"));
  EXPECT_EQ(rpc->markReadRoots[n - 1], std::nullopt);
  EXPECT_EQ(rpc->markReadRoots[0], std::nullopt);
  rpc->markReadFails.clear();
  start(c->markRead(QStringLiteral("r1")));  // leaves the room's streak clear for other tests
  KivMessengerDiagnostics::onPersistentFailure() = nullptr;
}

proto::MessengerEvent receipt(const std::string& user, const std::string& eventId, std::int64_t atMs) {
  proto::MessengerEvent e;
  e.eventType = proto::MessengerEventType::readReceiptUpdated;
  e.roomId = kRoom;
  e.readReceiptMatrixUserId = user;
  e.readReceiptEventId = eventId;
  e.serverTimestamp = proto::Timestamp::fromMillisUtc(kBaseMs + atMs);
  return e;
}

TEST_F(MessagesControllerTest, ReceiptsOnlyMoveForwardAndNeverNameOneself) {
  // The receipt of "@a:kiv" is stamped 99'999 but names e1, whose own time is 1000. If the stamp
  // counted, that user would appear as a reader of e3 as well.
  rpc->seededReceipts = {receipt("@a:kiv", "e1", 99'999), receipt(kMeMatrix.toStdString(), "e3", 0)};
  readyWithThree();
  const auto e1 = *c->findByEventId(QStringLiteral("e1"));
  const auto e2 = *c->findByEventId(QStringLiteral("e2"));
  const auto e3 = *c->findByEventId(QStringLiteral("e3"));
  // A loaded event's own time counts, not the receipt's.
  EXPECT_EQ(c->readByPeerMatrixIds(e1), QSet<QString>{QStringLiteral("@a:kiv")});
  EXPECT_TRUE(c->readByPeerMatrixIds(e2).isEmpty());
  EXPECT_TRUE(c->readByPeerMatrixIds(e3).isEmpty()) << "own receipt is never a reader";
  const int revision = c->receiptsRevision();

  // Moves the position from 1000 to e3's 3000, although the receipt itself is stamped 0. Having
  // read e3 includes the older e2.
  bus.publish(receipt("@a:kiv", "e3", 0));
  EXPECT_EQ(c->readByPeerMatrixIds(e2), QSet<QString>{QStringLiteral("@a:kiv")});
  bus.publish(receipt("@a:kiv", "e1", 0));  // older: no move back
  EXPECT_EQ(c->readByPeerMatrixIds(e3), QSet<QString>{QStringLiteral("@a:kiv")});
  // The move forward counts once; the older receipt changed nothing and so must not signal a
  // change.
  EXPECT_EQ(c->receiptsRevision(), revision + 1);
  // An unloaded event uses the receipt's own time.
  bus.publish(receipt("@b:kiv", "gone", 2500));
  EXPECT_EQ(c->readByPeerMatrixIds(e2), (QSet<QString>{QStringLiteral("@a:kiv"), QStringLiteral("@b:kiv")}));
  EXPECT_EQ(c->readByPeerMatrixIds(e3), QSet<QString>{QStringLiteral("@a:kiv")});
}

// ---- forwarding, search, tasks --------------------------------------------------------------------

TEST_F(MessagesControllerTest, ForwardingSendsWholeAlbumsOnceOldestFirst) {
  proto::MessengerMessage text = msg("t", 500);
  text.senderDisplayName = "Other";
  rpc->defaultPage = page({inAlbum("cap", 3000, "alb", false), inAlbum("i2", 2000, "alb", true),
                           inAlbum("i1", 1000, "alb", true), text},
                          std::nullopt);
  make(false);
  start(c->init());
  const auto i1 = *c->findByEventId(QStringLiteral("i1"));
  const auto i2 = *c->findByEventId(QStringLiteral("i2"));
  const auto t = *c->findByEventId(QStringLiteral("t"));
  // The selection is out of order, names the room twice and leaves out the caption. The result
  // goes by time, t 500, i1 1000, i2 2000, cap 3000, and each message is sent once: two images of
  // one album do not bring it twice.
  auto forwarding = start(c->forwardMessagesToRooms({i2, t, i1}, {40, 40}));
  ASSERT_TRUE(forwarding->done);
  ASSERT_EQ(rpc->sends.size(), 4u) << "one target room, given twice";
  std::vector<std::string> bodies;
  for (const auto& s : rpc->sends) bodies.push_back(s.body);
  EXPECT_EQ(bodies, (std::vector<std::string>{"body t", "i1.png", "i2.png", "body cap"}));
  EXPECT_EQ(rpc->sendRooms, (std::vector<std::int64_t>{40, 40, 40, 40}));
  EXPECT_FALSE(rpc->sends[0].options.albumId.has_value()) << "a single item gets no album";
  const auto album = rpc->sends[1].options.albumId;
  ASSERT_TRUE(album.has_value());
  // The copies form an album of their own. Using the old id would tie them to the original one.
  EXPECT_NE(*album, "alb");
  EXPECT_EQ(rpc->sends[3].options.albumId, album);
  EXPECT_EQ(rpc->sends[1].msgType, "m.image");
  EXPECT_EQ(rpc->sends[3].msgType, "m.text");
  EXPECT_EQ(rpc->sends[0].options.forwardedFromName, std::optional<std::string>("Other"));
  // These messages have no display name, so the name is taken from the user id "@other:kiv" and
  // becomes "other".
  EXPECT_EQ(rpc->sends[1].options.forwardedFromName, std::optional<std::string>("other"));
  EXPECT_EQ(rpc->sends[1].options.forwardedFromMessengerUserId, std::optional<std::int64_t>(99));
  EXPECT_EQ(rpc->sends[2].options.forwardedFromRoomId, std::optional<std::int64_t>(kRoom));
  EXPECT_EQ(rpc->sends[2].options.forwardedFromEventId, std::optional<std::string>("i2"));
  EXPECT_NE(rpc->sends[0].txn, rpc->sends[1].txn);
  // The four loaded messages and nothing more: the copies go to another room, so this timeline
  // must not show them.
  EXPECT_EQ(ready().messages.size(), 4) << "forwarding shows no bubbles";
}

TEST_F(MessagesControllerTest, ForwardedMessageKeepsItsFirstAuthorAndSource) {
  readyWithThree();
  proto::MessengerMessage withSource = msg("f1", 100);
  withSource.content = content(
      R"({"kiv.forwarded_from":"Zed","kiv.forwarded_from_uid":5,"kiv.forwarded_room_id":3,"kiv.forwarded_event_id":"$orig"})");
  proto::MessengerMessage without = msg("f2", 200);
  without.content = content(R"({"kiv.forwarded_from":"Yan"})");
  // Given newest first but sent by time, so f1 at 100 is the first call. Its source fields win
  // over its sender, 99, which keeps the first author through repeated forwarding.
  start(c->forwardMessages({ChatMessage::fromServer(without), ChatMessage::fromServer(withSource)}, 9));
  ASSERT_EQ(rpc->sends.size(), 2u);
  EXPECT_EQ(rpc->sends[0].options.forwardedFromName, std::optional<std::string>("Zed"));
  EXPECT_EQ(rpc->sends[0].options.forwardedFromMessengerUserId, std::optional<std::int64_t>(5));
  EXPECT_EQ(rpc->sends[0].options.forwardedFromRoomId, std::optional<std::int64_t>(3));
  EXPECT_EQ(rpc->sends[0].options.forwardedFromEventId, std::optional<std::string>("$orig"));
  EXPECT_EQ(rpc->sends[1].options.forwardedFromName, std::optional<std::string>("Yan"));
  EXPECT_FALSE(rpc->sends[1].options.forwardedFromRoomId.has_value()) << "forwarded without a source";

  // The first failure stops everything after it.
  rpc->sends.clear();
  rpc->holdSend().fail(proto::WriteBannedException());
  auto failing = start(c->forwardMessagesToRooms({ChatMessage::fromServer(msg("e1", 1000))}, {1, 2}));
  EXPECT_TRUE(failing->errorAs<proto::WriteBannedException>().has_value());
  // Two rooms were asked for. The failure in the first ends the whole run and reaches the caller,
  // so the second room gets no call.
  EXPECT_EQ(rpc->sends.size(), 1u);
}

TEST_F(MessagesControllerTest, SearchNeedsTwoCharactersAndSendsTheQueryUntrimmed) {
  readyWithThree();
  rpc->searchResults = {msg("hit", 10)};
  // The length is checked after trimming: this leaves one character, so the answer is empty
  // without a request. " ab " leaves two and is then sent with its spaces.
  auto none = start(c->searchMessages(QStringLiteral("a   ")));
  ASSERT_TRUE(none->done);
  EXPECT_TRUE(none->value->isEmpty());
  EXPECT_TRUE(rpc->searches.empty());
  auto found = start(c->searchMessages(QStringLiteral(" ab ")));
  EXPECT_EQ(rpc->searches, std::vector<std::string>{" ab "});
  ASSERT_EQ(found->value->size(), 1);
  EXPECT_EQ(found->value->at(0).matrixEventId(), std::optional<QString>(QStringLiteral("hit")));

  auto task = start(c->createTaskFromMessage(QStringLiteral("do it"), QStringLiteral("e2")));
  EXPECT_EQ(task->value->matrixEventId, "e2");
  EXPECT_EQ(task->value->title, std::optional<std::string>("do it"));
}

}  // namespace
}  // namespace kiv::messenger::testing
