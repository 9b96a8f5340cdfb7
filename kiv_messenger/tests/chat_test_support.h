/*
 * Lets a chat page or its model run without a server, real time or a real calls feature. The
 * fixture hands out a set of service functions that read its fields when called, so a test steers
 * the page by changing fields, queueing failures or holding answers back. Events go in through the
 * broadcasts, which the page and its message controller both listen to, and what the page asked
 * for is recorded in vectors and counters. After each stimulus the test has to settle the
 * scheduler and the Qt event loop before it looks at the result.
 */
#pragma once
// Fakes of the chat page's surroundings on virtual time: the message RPC, the calls feature,
// the feed viewport and a fixture whose services record what the page asks for.
#include <gtest/gtest.h>

#include <deque>
#include <map>

#include <QCoreApplication>

#include "async/completion.h"
#include "async/errors.h"
#include "async/scheduler.h"
#include "cache/messenger_cache_store.h"
#include "chat/chat_screen_model.h"
#include "messages/messages_rpc.h"
#include "runtime/active_room.h"
#include "runtime/messenger_calls_feature.h"

namespace kiv::messenger::chat_testing {

using async::Completion;
using Page = proto::MessengerMessageListPage;
using namespace std::chrono_literals;

// Milliseconds since the epoch. The virtual clock starts here, and the message times in the tests
// are offsets from it.
inline constexpr std::int64_t kNow = 1'760'000'000'000;  // 2025-10-09 UTC
inline constexpr std::int64_t kMe = 1;
inline constexpr std::int64_t kPeer = 2;
inline const QString kMeMatrix = QStringLiteral("@me:kiv");

// A text message in room 7, the same id directRoom() has. The body follows the id, so a test can
// find the message on screen: id m5 reads "text m5".
inline proto::MessengerMessage msg(const std::string& id, std::int64_t atMs, std::int64_t sender = kPeer) {
  proto::MessengerMessage m;
  m.matrixEventId = id;
  m.roomId = 7;
  m.senderMessengerUserId = sender;
  // User 2 becomes @u2:kiv, while kMe gets its fixed id. participant() builds its ids by the same
  // rule, so senders and members match.
  m.senderMatrixUserId = sender == kMe ? kMeMatrix.toStdString() : "@u" + std::to_string(sender) + ":kiv";
  m.msgType = "m.text";
  m.body = "text " + id;
  m.serverTimestamp = proto::Timestamp::fromMillisUtc(atMs);
  return m;
}

inline proto::MessengerEvent created(proto::MessengerMessage m) {
  proto::MessengerEvent e;
  e.eventType = proto::MessengerEventType::messageCreated;
  // Read before the message is moved from on the next line.
  e.roomId = m.roomId;
  e.message = std::move(m);
  return e;
}

// A task that already holds its result. The value is taken by copy, so it lives in the coroutine
// and does not depend on the caller's variable.
template <class T>
QCoro::Task<T> answer(T value) {
  co_return value;
}
inline QCoro::Task<> done() {
  co_return;
}
// Turns a task with a result into one without. The result is dropped, but an exception still
// reaches whoever awaits it.
template <class T>
QCoro::Task<> ignore(QCoro::Task<T> task) {
  co_await std::move(task);
}

// Pages come from a queue (then an endless older history when `endless`), everything else at
// once; read marks are counted.
class FakeRpc : public MessagesRpc {
 public:
  std::deque<Page> pages;
  // Given once the queue is empty, for any token and any number of times. With a nextToken set,
  // asking for older messages returns this same page again.
  Page defaultPage;
  int pageCalls = 0;
  int freshPageCalls = 0;
  std::vector<std::string> marks;

  // Older pages answered only when the test completes them, before the queue.
  std::deque<Completion<Page>> heldOlder;
  // First pages likewise (a slow link).
  std::deque<Completion<Page>> heldFirst;

  // Copies of a completion share one outcome: the test keeps its own and completes it, which
  // resumes the task waiting here.
  static QCoro::Task<Page> awaitPage(Completion<Page> c) {
    Page p = co_await c;
    co_return p;
  }
  // The next first pages fail with the runtime's state error.
  int freshFailures = 0;
  // The co_return after the throw is never reached, but it makes this a coroutine. The error
  // therefore sits in the task and surfaces when it is awaited, as a failed call would, instead of
  // at the call itself.
  static QCoro::Task<Page> failing() {
    throw async::StateError("KivMessenger.init() не вызывался.");
    co_return Page{};
  }
  // Sources are tried in a fixed order: a pending failure (first pages only), then a held
  // completion, then the queue, then the default page. The counters go up before that, so failed
  // and held calls count too.
  QCoro::Task<Page> listMessages(std::int64_t, std::optional<std::string> token) override {
    ++pageCalls;
    if (!token) ++freshPageCalls;
    if (!token && freshFailures > 0) {
      --freshFailures;
      return failing();
    }
    // Both choices are members of the same type, so this binds to the real queue and the pop below
    // removes from it.
    if (auto& held = token ? heldOlder : heldFirst; !held.empty()) {
      auto next = held.front();
      held.pop_front();
      return awaitPage(next);
    }
    if (pages.empty()) return answer(defaultPage);
    Page p = pages.front();
    pages.pop_front();
    return answer(p);
  }
  QCoro::Task<Page> listThreadMessages(std::int64_t, std::string, std::optional<std::string>) override {
    return answer(Page{});
  }
  std::vector<std::string> sentBodies;  // in the order the sends reached the server
  // Uploads fail until a test turns this off.
  bool uploadsFail = true;
  int uploadCalls = 0;

  QCoro::Task<proto::MessengerMessage> sendMessage(std::int64_t, std::string body, std::string msgType,
                                                   std::string txn, SendMessageOptions options) override {
    sentBodies.push_back(body);
    // The body is already recorded, so numbering starts at 1: the first send comes back as $sent1
    // at kNow + 1, the second as $sent2 at kNow + 2.
    auto m = msg("$sent" + std::to_string(sentBodies.size()), kNow + static_cast<std::int64_t>(sentBodies.size()), kMe);
    m.body = body;
    m.msgType = msgType;
    // The caller's transaction id goes back with the answer, which ties it to the send.
    m.clientTxnId = txn;
    m.attachment = options.attachment;
    // The album id travels in the message's content as JSON: album a1 gives {"kiv.album_id":"a1"}.
    if (options.albumId) {
      const std::string content = "{\"kiv.album_id\":\"" + *options.albumId + "\"}";
      m.content = proto::Bytes(content.begin(), content.end());
    }
    return answer(m);
  }
  // Keeps the message id only; the room and the last argument are dropped.
  QCoro::Task<bool> markRead(std::int64_t, std::string id, std::optional<std::string>) override {
    marks.push_back(id);
    return answer(true);
  }
  QCoro::Task<bool> isTaskIntegrationAvailable(std::int64_t) override { return answer(false); }
  QCoro::Task<> sendTyping(std::int64_t, bool) override { co_return; }
  QCoro::Task<std::vector<proto::MessengerEvent>> listReactions(std::int64_t, std::vector<std::string>) override {
    return answer(std::vector<proto::MessengerEvent>{});
  }
  QCoro::Task<std::vector<proto::MessengerEvent>> listReadReceipts(std::int64_t) override {
    return answer(std::vector<proto::MessengerEvent>{});
  }
  QCoro::Task<std::vector<proto::MessengerMessage>> listPinnedMessages(std::int64_t) override {
    return answer(std::vector<proto::MessengerMessage>{});
  }
  QCoro::Task<proto::AttachmentRef> uploadAttachment(proto::Bytes, std::string mime, std::string name) override {
    // Counted before the failure check, so a failed attempt and its retry make two.
    ++uploadCalls;
    if (uploadsFail) return unused<proto::AttachmentRef>();
    proto::AttachmentRef a;
    a.mxcUrl = "mxc://kiv/" + name;
    a.mimeType = mime;
    a.originalFilename = name;
    return answer(a);
  }
  // Most of the calls from here on fail when awaited, so a test that comes to rely on one notices.
  // Deleting a message and removing a reaction just finish.
  QCoro::Task<proto::AttachmentUrl> getAttachmentUrl(std::string, bool) override { return unused<proto::AttachmentUrl>(); }
  QCoro::Task<proto::AttachmentBytes> downloadAttachment(std::string) override { return unused<proto::AttachmentBytes>(); }
  QCoro::Task<proto::AttachmentBytes> downloadAttachmentThumbnail(std::string, std::optional<std::int64_t>, std::optional<std::int64_t>) override { return unused<proto::AttachmentBytes>(); }
  QCoro::Task<proto::MessengerMessage> editMessage(std::int64_t, std::string, std::string, std::optional<std::vector<std::int64_t>>) override { return unused<proto::MessengerMessage>(); }
  QCoro::Task<> deleteMessage(std::int64_t, std::string) override { co_return; }
  QCoro::Task<std::string> sendReaction(std::int64_t, std::string, std::string) override { return unused<std::string>(); }
  QCoro::Task<> removeReaction(std::int64_t, std::string) override { co_return; }
  QCoro::Task<std::vector<std::string>> pinMessage(std::int64_t, std::string) override { return unused<std::vector<std::string>>(); }
  QCoro::Task<std::vector<std::string>> unpinMessage(std::int64_t, std::string) override { return unused<std::vector<std::string>>(); }
  QCoro::Task<std::vector<proto::MessengerMessage>> searchMessages(std::int64_t, std::string) override { return unused<std::vector<proto::MessengerMessage>>(); }
  QCoro::Task<proto::TaskLink> createTaskFromMessage(std::int64_t, std::string, std::string) override { return unused<proto::TaskLink>(); }

 private:
  // Throws inside a coroutine for the same reason as failing(). T needs a default constructor
  // because of the unreachable co_return.
  template <class T>
  static QCoro::Task<T> unused() {
    throw async::StateError("not used here");
    co_return T{};
  }
};

// Answers come from plain fields and calls are recorded. Setting a field tells nobody, so a test
// calls changed() afterwards to notify the listeners.
class FakeCalls : public MessengerCallsFeature {
 public:
  std::optional<int> members;
  bool inConference = false;
  bool busy = false;
  std::vector<std::int64_t> joined;
  std::vector<std::optional<std::int64_t>> calledPeers;
  void attach(MessengerCallsContext) override {}
  QCoro::Task<> dispose() override { co_return; }
  bool isBusy() const override { return busy; }
  QCoro::Task<> startCall(std::optional<QString>, std::optional<std::int64_t> peer, std::int64_t) override {
    calledPeers.push_back(peer);
    co_return;
  }
  QCoro::Task<> joinConference(std::int64_t roomId) override {
    joined.push_back(roomId);
    co_return;
  }
  bool isInConference(std::int64_t) const override { return inConference; }
  std::optional<int> conferenceMemberCount(std::int64_t) const override { return members; }
  QCoro::Task<> refreshRoomConference(std::int64_t) override { co_return; }
  void changed() { notifyChanged(); }
};

// A viewport without layout: offsets are whatever the test or the model last set, and they are not
// clamped to max.
class FakeViewport : public FeedViewport {
 public:
  double at = 0, max = 5000, extent = 500;
  std::map<QString, double> rows;  // laid-out rows: bottom-aligned reveal offsets
  std::map<QDateTime, double> separators;
  std::vector<double> jumps, animations;
  bool hasPosition() const override { return true; }
  double offset() const override { return at; }
  double maxExtent() const override { return max; }
  double viewportExtent() const override { return extent; }
  void jumpTo(double o) override {
    jumps.push_back(o);
    at = o;
  }
  // Arrives at once and ignores the duration, so no virtual time has to pass. Kept apart from
  // jumps so that a test can tell which way the model moved.
  QCoro::Task<> animateTo(double o, async::Duration) override {
    animations.push_back(o);
    at = o;
    co_return;
  }
  // Alignment shifts the stored offset by a share of the viewport. With a row at 1200 and an
  // extent of 500, alignment 0 gives 1200, 0.5 gives 950 and 1 gives 700. A row not in the map
  // counts as not laid out.
  std::optional<double> revealOffset(const QString& id, double alignment) const override {
    auto it = rows.find(id);
    if (it == rows.end()) return std::nullopt;
    return it->second - alignment * extent;
  }
  std::optional<double> separatorTop(const QDateTime& day) const override {
    auto it = separators.find(day);
    if (it == separators.end()) return std::nullopt;
    return it->second;
  }
  // Zero while no separator is laid out, otherwise the height below.
  double separatorChipHeight() const override { return separators.empty() ? 0 : chipHeight; }
  double chipHeight = 26;
};

inline proto::RoomParticipant participant(std::int64_t id, const std::string& name,
                                   std::optional<proto::ParticipantKind> kind = std::nullopt) {
  proto::RoomParticipant p;
  p.messengerUserId = id;
  p.matrixUserId = id == kMe ? kMeMatrix.toStdString() : "@u" + std::to_string(id) + ":kiv";
  p.displayName = name;
  p.participantKind = kind;
  return p;
}

inline proto::RoomDetails directRoom() {
  proto::RoomDetails d;
  d.id = 7;
  d.name = "Peer";
  d.roomType = proto::RoomType::direct;
  d.participants = {participant(kMe, "Me"), participant(kPeer, "Peer")};
  d.totalParticipants = 2;
  return d;
}

class ChatScreenTest : public ::testing::Test {
 protected:
  // Declared first, so it is destroyed last of the fixture's own fields.
  async::VirtualScheduler sched{kNow};
  // A test may put in a new one, but a controller keeps the one it was made with, so the swap has
  // to come before the page opens.
  std::shared_ptr<FakeRpc> rpc = std::make_shared<FakeRpc>();
  async::Broadcast<proto::MessengerEvent> bus;
  async::Broadcast<MessengerConnectionState> connection;
  async::Broadcast<AppLifecycleState> lifecycle;
  ActiveRoom active;
  // The room given to each setPresence call, in order; an empty entry means no room.
  std::vector<std::optional<std::int64_t>> presence;
  std::map<std::int64_t, int> detailsCalls;
  // By room id. An entry is not used up: every request for that room waits on the same completion
  // while it is in the map.
  std::map<std::int64_t, Completion<proto::RoomDetails>> heldDetails;
  proto::RoomDetails details = directRoom();
  std::vector<std::vector<std::int64_t>> presenceSubscriptions;
  std::vector<proto::PresenceInfo> presenceAnswer;
  std::vector<proto::RoomBotCommands> bots;
  // Fails every task count request that gets past the queue of failures, unlike an entry in that
  // queue, which is spent on one call.
  bool failTasks = false;
  // Failures the named room-data call ("details", "presence", "card", "bots", "tasks") throws,
  // one per call, before it answers.
  std::map<std::string, std::deque<std::exception_ptr>> failures;
  std::vector<ErrorTags> reported;
  std::vector<std::int64_t> cardRequests;
  QList<KivRouteObserver*> observers;
  // Null unless a test sets it, which the page sees as having no calls feature.
  std::shared_ptr<FakeCalls> calls;
  FakeViewport viewport;
  // The room's offline cache (its unread count at opening), when a test gives one.
  QPointer<MessengerCacheStore> cache;

  static QCoro::Task<proto::RoomDetails> awaitDetails(Completion<proto::RoomDetails> c) {
    proto::RoomDetails d = co_await c;
    co_return d;
  }
  template <class T>
  static QCoro::Task<T> failWith(std::exception_ptr error) {
    if (error) std::rethrow_exception(error);
    co_return T{};
  }
  // Takes the next queued failure for the call, or null when there is none. A queued null is used
  // up as well and lets its call succeed, so null followed by an error fails only the second call.
  std::exception_ptr nextFailure(const std::string& call) {
    auto& queue = failures[call];
    if (queue.empty()) return nullptr;
    auto error = queue.front();
    queue.pop_front();
    return error;
  }
  static QCoro::Task<proto::RoomTaskStats> taskAnswer(bool fail) {
    if (fail) throw std::runtime_error("stats down");
    proto::RoomTaskStats s;
    s.active = 3;
    s.total = 5;
    co_return s;
  }

  // The functions capture the fixture and read its fields at call time, so a change made while the
  // page is open shows in its next request. Models and pages built from them must not outlive the
  // fixture.
  ChatScreenServices services() {
    ChatScreenServices s;
    s.scheduler = &sched;
    s.makeController = [this](std::int64_t roomId) {
      MessagesController::Args a;
      a.events = [this](std::function<void(const proto::MessengerEvent&)> fn) { return bus.listen(std::move(fn)); };
      a.roomId = roomId;
      a.rpc = rpc;
      a.myMatrixUserId = kMeMatrix;
      a.myMessengerUserId = kMe;
      a.scheduler = &sched;
      a.cache = cache;
      return std::make_unique<MessagesController>(std::move(a));
    };
    s.myMessengerUserId = [] { return kMe; };
    s.events = [this](std::function<void(const proto::MessengerEvent&)> fn) { return bus.listen(std::move(fn)); };
    // Stays healthy whatever is published through the connection broadcast; that reaches listeners
    // only.
    s.connectionState = [] { return MessengerConnectionState::healthy; };
    s.connectionChanges = [this](std::function<void(const MessengerConnectionState&)> fn) {
      return connection.listen(std::move(fn));
    };
    s.lifecycleChanges = [this](std::function<void(const AppLifecycleState&)> fn) { return lifecycle.listen(std::move(fn)); };
    // The request is counted first, then a queued failure wins over held details, and those win
    // over the plain answer.
    s.roomDetails = [this](std::int64_t roomId) {
      ++detailsCalls[roomId];
      if (auto error = nextFailure("details")) return failWith<proto::RoomDetails>(error);
      if (auto it = heldDetails.find(roomId); it != heldDetails.end()) return awaitDetails(it->second);
      // A copy with the requested id, so room 6 and room 7 can be open together with the same
      // members.
      auto d = details;
      d.id = roomId;
      return answer(d);
    };
    s.subscribePresence = [this](std::vector<std::int64_t> ids) {
      presenceSubscriptions.push_back(ids);
      if (auto error = nextFailure("presence")) return failWith<std::vector<proto::PresenceInfo>>(error);
      return answer(presenceAnswer);
    };
    s.botCommands = [this](std::int64_t) {
      if (auto error = nextFailure("bots")) return failWith<std::vector<proto::RoomBotCommands>>(error);
      return answer(bots);
    };
    s.taskStats = [this](std::int64_t) {
      if (auto error = nextFailure("tasks")) return failWith<proto::RoomTaskStats>(error);
      return taskAnswer(failTasks);
    };
    // The name carries the id, so user 2 shows as "card 2" and a test can tell whose card was
    // loaded.
    s.contactCard = [this](std::int64_t id) {
      cardRequests.push_back(id);
      if (auto error = nextFailure("card")) return failWith<std::optional<proto::ContactCardInfo>>(error);
      proto::ContactCardInfo card;
      card.displayName = "card " + std::to_string(id);
      return answer(std::optional(card));
    };
    s.setPresence = [this](std::optional<std::int64_t> roomId) {
      presence.push_back(roomId);
      return done();
    };
    s.calls = [this] { return std::static_pointer_cast<MessengerCallsFeature>(calls); };
    s.reportError = [this](std::exception_ptr, const ErrorTags& tags) { reported.push_back(tags); };
    s.activeRoom = &active;
    s.routeObservers = [this] { return observers; };
    return s;
  }

  std::unique_ptr<ChatScreenModel> make(ChatScreenParams params, bool start = true) {
    auto m = std::make_unique<ChatScreenModel>(std::move(params), services());
    // Set before the start, so scrolling done while starting already lands on the fake. Passing
    // false for start lets a test act on a model that has not begun.
    m->setViewport(&viewport);
    if (start) m->start();
    settle();
    return m;
  }

  // Work done by the scheduler can post Qt events and those can schedule more work, so one pass
  // may stop halfway along a chain. Five rounds follow it further. Delayed work still needs
  // sched.advance().
  void settle() {
    for (int i = 0; i < 5; ++i) {
      sched.flush();
      QCoreApplication::processEvents();
    }
  }

  void arrive(const std::string& id, std::int64_t sender = kPeer) {
    // Static, so the time keeps rising across tests in the process and each arrival is newer than
    // the one before. The first is at kNow + 1000, later than the fake's first sends at kNow + 1
    // and on.
    static std::int64_t t = kNow;
    t += 1000;
    bus.publish(created(msg(id, t, sender)));
    settle();
  }

  // Runs leftover work while the fields it may refer to still exist.
  void TearDown() override { settle(); }
};

}  // namespace kiv::messenger::chat_testing
