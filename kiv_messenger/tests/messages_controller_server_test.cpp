// The messages controller through the messenger runtime against the loopback test server: the
// send answer and its echo in either order, and a text sent while the server is unreachable.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include <QElapsedTimer>
#include <QHash>
#include <QFile>
#include <QTemporaryDir>

#include "async/errors.h"
#include "async/scheduler.h"
#include "async/testing.h"
#include "cache/messenger_cache_store.h"
#include "errors/diagnostics.h"
#include "events/messenger_event_bus.h"
#include "messages/messages_controller.h"
#include "messages/messages_rpc.h"
#include "outbox/outbox_sender.h"
#include "runtime/messenger_runtime.h"
#include "server_test_support.h"
#include "runtime_test_support.h"
#include "session_test_support.h"
#include "signed_in_runtime_fixture.h"
#include "testserver/test_server.h"

namespace kiv::messenger::testing {
namespace {

using async::testing::capture;
using async::testing::runUntil;
using namespace std::chrono_literals;
using testserver::Gate;
using testserver::TestServer;

class MessagesControllerServer : public ServerRuntimeFixture {
 protected:
  void SetUp() override {
    ServerRuntimeFixture::SetUp();
    if (HasFatalFailure()) return;
    addAnnAndBob();
    group = model().addGroupRoom(ann, "Team", {bob});
    model().postMessage(group, bob, "hello");

    signIn("ann@example.test", "password-ann");
    if (HasFatalFailure()) return;
    ASSERT_NE(runtime->cacheStore(), nullptr);
    ASSERT_NE(runtime->outbox(), nullptr);

    controller = newController(group);
    echoes = runtime->eventBus().events().listen([this](const proto::MessengerEvent& e) {
      if (e.eventType == proto::MessengerEventType::messageCreated && e.roomId == group) ++echoCount;
    });
    auto init = capture(controller->init());
    ASSERT_TRUE(spin([&] { return init->done && streamOpen(); }));
  }

  void TearDown() override {
    echoes.cancel();
    if (controller) controller->dispose();
    controller.reset();
    ServerRuntimeFixture::TearDown();
  }

  // A chat's controller of the room, as the chat screen builds it: with the cache and the outbox.
  std::unique_ptr<MessagesController> newController(std::int64_t room) {
    MessagesController::Args a;
    MessengerEventBus* bus = &runtime->eventBus();
    a.events = [bus](std::function<void(const proto::MessengerEvent&)> fn) {
      return bus->events().listen(std::move(fn));
    };
    a.roomId = room;
    a.rpc = std::make_shared<ClientMessagesRpc>(runtime->sharedClient(), runtimeSessionManager(*runtime));
    a.myMatrixUserId = QString::fromStdString(runtime->session().matrixUserId);
    a.myMessengerUserId = runtime->currentMessengerUserId();
    a.cache = runtime->cacheStore();
    a.outbox = MessagesOutbox::over(runtime->boundOutbox());
    a.scheduler = &sched;
    return std::make_unique<MessagesController>(std::move(a));
  }

  // Real events and virtual time together (back-offs of the bus and the outbox).
  bool spin(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
    return runUntil(
        [&] {
          sched.advance(50ms);
          return done();
        },
        limit);
  }
  bool streamOpen() {
    for (const auto& s : server.http().ws().streams()) {
      if (s->isOpen() && s->method() == "userEventStream") return true;
    }
    return false;
  }
  std::vector<ChatMessage> shownWhere(const std::function<bool(const ChatMessage&)>& pick) const {
    std::vector<ChatMessage> out;
    if (const auto* r = std::get_if<MessagesReady>(&controller->state())) {
      for (const auto& m : r->messages) {
        if (pick(m)) out.push_back(m);
      }
    }
    return out;
  }
  std::vector<ChatMessage> withTxn(const QString& txn) const {
    return shownWhere([&](const ChatMessage& m) { return m.clientTxnId() == txn; });
  }
  std::vector<ChatMessage> withBody(const QString& body) const {
    return shownWhere([&](const ChatMessage& m) { return m.body() == body; });
  }
  // Virtual time never ahead of real time, so the client's 8 s call limit does not end a call
  // the loaded test machine is merely slow to answer (the controller's first page starts several
  // calls at once, and a held answer must stay held). A fixed step per turn was not enough: the
  // loop turns fast enough to pass 8 virtual seconds in a fraction of a real one. For waits that
  // need no back-off.
  bool spinGently(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
    QElapsedTimer real;
    real.start();
    qint64 advancedMs = 0;
    return runUntil(
        [&] {
          const qint64 step = std::min<qint64>(real.elapsed() - advancedMs, 2);
          if (step > 0) {
            sched.advance(std::chrono::milliseconds(step));
            advancedMs += step;
          }
          return done();
        },
        limit);
  }
  QList<OutboxItem> outboxRows() {
    auto all = capture(runtime->cacheStore()->allOutbox());
    runUntil([&] { return all->done; }, 5s);
    return all->value.value_or(QList<OutboxItem>());
  }
  std::optional<OutboxItem> outboxRow(const QString& txn) {
    for (const auto& r : outboxRows()) {
      if (r.clientTxnId == txn) return r;
    }
    return std::nullopt;
  }
  std::string rowsDump() {
    std::string out;
    for (const auto& r : outboxRows())
      out += " [" + r.status.toStdString() + " attempts " + std::to_string(r.attempts) + " next " +
             std::to_string(r.nextAttemptAt - sched.systemMillis()) + " err " + r.lastError.value_or(QString()).toStdString() + "]";
    return out;
  }
  // The first page with bob's "hello"; loaded again when the first try ran out of time.
  std::optional<ChatMessage> loadedHello() {
    for (int attempt = 0; attempt < 3 && !helloMessage(); ++attempt) {
      auto init = capture(controller->init());
      spinGently([&] { return init->done; });
    }
    return helloMessage();
  }
  std::optional<ChatMessage> helloMessage() const {
    if (const auto* r = std::get_if<MessagesReady>(&controller->state())) {
      for (const auto& m : r->messages) {
        if (m.body() == u"hello") return m;
      }
    }
    return std::nullopt;
  }
  bool shownOnceAsSent(const QString& txn) const {
    auto own = withTxn(txn);
    return own.size() == 1 && own[0].status() == ChatMessageStatus::sent;
  }

  std::unique_ptr<MessagesController> controller;
  async::Subscription echoes;
  int echoCount = 0;
  std::int64_t group = 0;
};

TEST_F(MessagesControllerServer, EchoBeforeTheAnswerGivesOneBubble) {
  auto gate = std::make_shared<Gate>();
  server.dispatcher().holdNext("messenger", "sendMessage", gate);
  auto sending = capture(controller->sendMessage(QStringLiteral("echo first")));
  ASSERT_TRUE(spinGently([&] { return echoCount == 1; }));
  ASSERT_FALSE(sending->done);
  gate->open();
  ASSERT_TRUE(spinGently([&] { return sending->done; }));
  const QString txn = *sending->value;
  EXPECT_TRUE(shownOnceAsSent(txn));
  EXPECT_EQ(model().messagesWithClientTxnId(txn.toStdString(), group), 1u);
}

TEST_F(MessagesControllerServer, AnswerBeforeTheEchoGivesOneBubble) {
  server.holdEvents();
  auto sending = capture(controller->sendMessage(QStringLiteral("answer first")));
  ASSERT_TRUE(spinGently([&] { return sending->done; }));
  const QString txn = *sending->value;
  EXPECT_TRUE(shownOnceAsSent(txn));
  EXPECT_EQ(echoCount, 0);
  server.releaseEvents();
  ASSERT_TRUE(spinGently([&] { return echoCount == 1; }));
  EXPECT_TRUE(shownOnceAsSent(txn));
}

// A room opened and a text sent at once: the first page, made by the server before the send,
// lands before or after the send's answer and its echo, over the cached page of an earlier visit
// or over nothing but the bubble. In every order the own message is shown once, sent as soon as
// the answer is in, and a message arriving later keeps it.
enum class Arrival { page, answer, echo };
const char* nameOf(Arrival a) { return a == Arrival::page ? "page" : a == Arrival::answer ? "answer" : "echo"; }

class OwnTextWhileTheFirstPageLoads : public MessagesControllerServer {
 protected:
  // One row in a room of its own (a failed assertion ends that row only).
  void openAndSend(bool cachedPage, const std::array<Arrival, 3>& order, int n) {
    const QString body = QStringLiteral("mine %1").arg(n);
    const std::int64_t room = model().addGroupRoom(ann, "Room " + std::to_string(n), {bob});
    QHash<QString, int> arrived;
    async::Subscription counting = runtime->eventBus().events().listen([&](const proto::MessengerEvent& e) {
      if (e.eventType == proto::MessengerEventType::messageCreated && e.roomId == room && e.message) {
        ++arrived[QString::fromStdString(e.message->body)];
      }
    });
    // The live "hello" lands in the cache, as every live message does: the cached page of an
    // earlier visit. For a room opened for the first time the cache is emptied again.
    model().postMessage(room, bob, "hello");
    ASSERT_TRUE(spinGently([&] { return arrived.value(QStringLiteral("hello")) == 1; }));
    MessengerCacheStore* cache = runtime->cacheStore();
    const auto cachedCount = [&]() -> std::size_t {
      auto reading = capture(cache->getMessages(room, MessagesController::kCachePageSize));
      if (!spinGently([&] { return reading->done; }) || !reading->value) return 0;
      return reading->value->size();
    };
    std::size_t cached = 0;
    for (int read = 0; read < 20 && cached == 0; ++read) cached = cachedCount();
    ASSERT_EQ(cached, 1u);
    if (!cachedPage) {
      auto resetting = capture(cache->resetRoomMessages(room));
      ASSERT_TRUE(spinGently([&] { return resetting->done; }));
      ASSERT_EQ(cachedCount(), 0u);
    }
    controller->dispose();
    controller = newController(room);

    auto pageGate = std::make_shared<Gate>();
    auto answerGate = std::make_shared<Gate>();
    server.dispatcher().holdNext("messenger", "listMessages", pageGate);
    server.dispatcher().holdNext("messenger", "sendMessage", answerGate);
    server.holdEvents();
    const auto calls = [&](const char* method) {
      return server.http().requestsFor(QStringLiteral("messenger"), method).size();
    };
    const std::size_t listed = calls("listMessages");
    const std::size_t sent = calls("sendMessage");
    auto init = capture(controller->init());
    // The page is made now; what was cached shows meanwhile.
    ASSERT_TRUE(spinGently([&] { return calls("listMessages") > listed; }));
    ASSERT_EQ(std::holds_alternative<MessagesReady>(controller->state()), cachedPage);
    auto sending = capture(controller->sendMessage(body));
    ASSERT_TRUE(spinGently([&] { return calls("sendMessage") > sent && server.heldEventCount() > 0; }));

    for (const Arrival arrival : order) {
      switch (arrival) {
        case Arrival::page:
          pageGate->open();
          ASSERT_TRUE(spinGently([&] { return init->done; }));
          break;
        case Arrival::answer:
          answerGate->open();
          ASSERT_TRUE(spinGently([&] { return sending->done; }));
          break;
        case Arrival::echo:
          server.releaseEvents();
          ASSERT_TRUE(spinGently([&] { return arrived.value(body) == 1; }));
          break;
      }
      const auto mine = withBody(body);
      ASSERT_EQ(mine.size(), 1u) << "after the " << nameOf(arrival);
      if (sending->done) {
        EXPECT_EQ(mine[0].status(), ChatMessageStatus::sent) << "after the " << nameOf(arrival);
      }
    }

    model().postMessage(room, bob, "later");
    ASSERT_TRUE(spinGently([&] { return withBody(QStringLiteral("later")).size() == 1; }));
    const auto mine = withBody(body);
    ASSERT_EQ(mine.size(), 1u) << "after a later message";
    EXPECT_EQ(mine[0].status(), ChatMessageStatus::sent);
    EXPECT_EQ(mine[0].clientTxnId(), *sending->value);
    EXPECT_EQ(model().messagesWithClientTxnId(sending->value->toStdString(), room), 1u);
  }
};

TEST_F(OwnTextWhileTheFirstPageLoads, StaysOnceWhateverArrivesFirst) {
  using enum Arrival;
  const std::array<Arrival, 3> orders[] = {
      {answer, page, echo}, {answer, echo, page}, {page, answer, echo},
      {page, echo, answer}, {echo, answer, page}, {echo, page, answer},
  };
  int n = 0;
  for (const bool cachedPage : {false, true}) {
    for (const auto& order : orders) {
      SCOPED_TRACE(std::string(cachedPage ? "cached page: " : "no cached page: ") + nameOf(order[0]) + ", " +
                   nameOf(order[1]) + ", " + nameOf(order[2]));
      openAndSend(cachedPage, order, ++n);
      server.releaseEvents();
      server.dispatcher().clearFaults();
    }
  }
}

TEST_F(MessagesControllerServer, TextSentWhileUnreachableIsStoredOnceLater) {
  server.refuseConnections();
  auto sending = capture(controller->sendMessage(QStringLiteral("offline")));
  ASSERT_TRUE(spin([&] { return sending->done; }));
  const QString txn = *sending->value;
  ASSERT_EQ(withTxn(txn).size(), 1u);
  EXPECT_EQ(withTxn(txn)[0].status(), ChatMessageStatus::pending);
  EXPECT_TRUE(spin([&] { return controller->isOutboxTxn(txn); }));
  // Unreachable for a minute: the outbox keeps the row through several failed tries. The minute
  // is counted in virtual time: a span of real time let a fast loop run through all 50 tries.
  const std::int64_t refusedFrom = sched.systemMillis();
  spin([&] { return sched.systemMillis() - refusedFrom >= 60'000; });
  ASSERT_TRUE(server.acceptConnections());
  // The row's next try may lie minutes ahead (its back-off). Virtual time jumps there, never
  // past it: a jump fires every timer on its way and runs the work they post, but no socket
  // is served meanwhile, so a try started inside a jump would hear nothing and its 8 s call
  // limit would end it inside the same jump (and push the row a longest delay further on).
  // Landing on the due moment, the outbox is kicked, as the runtime does once its stream is
  // healthy again, and virtual time then keeps to real time while the try runs. A try still
  // running (refused calls may end late) is left to finish before anything jumps.
  const auto sentOnce = [&] {
    return model().messagesWithClientTxnId(txn.toStdString(), group) == 1 && !controller->isOutboxTxn(txn);
  };
  bool delivered = false;
  for (int round = 0; round < 3 && !delivered; ++round) {
    const std::optional<OutboxItem> row = outboxRow(txn);
    if (row && row->status == outbox::kStatusPending && row->nextAttemptAt > sched.systemMillis())
      sched.advance(std::chrono::milliseconds(row->nextAttemptAt - sched.systemMillis()));
    runtime->outbox()->kick();
    delivered = spinGently(sentOnce, 15s);
  }
  ASSERT_TRUE(delivered) << "stored " << model().messagesWithClientTxnId(txn.toStdString(), group) << ", still queued "
                         << controller->isOutboxTxn(txn) << rowsDump();
  // The stream's own reconnect back-off runs on: moved along like the refusal minute.
  ASSERT_TRUE(spin([&] { return streamOpen(); }));
  // The echo may have gone out before the stream was back; the screen refreshes the newest
  // page once the stream is healthy again.
  auto refreshing = capture(controller->refreshLatest());
  ASSERT_TRUE(spinGently([&] { return refreshing->done && shownOnceAsSent(txn); }));
  EXPECT_EQ(model().messagesWithClientTxnId(txn.toStdString(), group), 1u);
}


// The session ends before the chat's controller does (its screen not yet torn down): the
// outbox went with the session, so a late retry or discard fails instead of reaching it.
TEST_F(MessagesControllerServer, OutboxCallsAfterTheSessionEndedFail) {
  auto disposing = capture(runtime->dispose());
  ASSERT_TRUE(spin([&] { return disposing->done; }));
  const QString txn = QStringLiteral("txn-late");
  using OutboxCall = QCoro::Task<> (MessagesController::*)(QString);
  for (OutboxCall call : {&MessagesController::retryOutbox, &MessagesController::discardOutbox}) {
    auto out = capture((controller.get()->*call)(txn));
    ASSERT_TRUE(spin([&] { return out->done; }));
    EXPECT_TRUE(out->errorAs<async::StateError>());
  }
}

TEST_F(MessagesControllerServer, AnotherSessionsReactionPinAndReadMarkArriveThroughEvents) {
  const std::optional<ChatMessage> hello = loadedHello();
  ASSERT_TRUE(hello.has_value());
  const QString helloId = *hello->matrixEventId();
  const QString bobMatrix = hello->senderMatrixUserId();

  model().sendReaction(bob, group, helloId.toStdString(), "+1");
  ASSERT_TRUE(spinGently([&] {
    return controller->reactionsFor(helloId) == QList<ReactionGroup>{{QStringLiteral("+1"), 1, false}};
  }));
  // One's own toggle goes to the server and comes back as an event; a second toggle removes it.
  auto adding = capture(controller->toggleReaction(helloId, QStringLiteral("+1")));
  ASSERT_TRUE(spinGently([&] {
    return adding->done &&
           controller->reactionsFor(helloId) == QList<ReactionGroup>{{QStringLiteral("+1"), 2, true}};
  }));
  auto removing = capture(controller->toggleReaction(helloId, QStringLiteral("+1")));
  ASSERT_TRUE(spinGently([&] {
    return removing->done &&
           controller->reactionsFor(helloId) == QList<ReactionGroup>{{QStringLiteral("+1"), 1, false}};
  }));

  model().setMessagePinned(bob, group, helloId.toStdString(), true);
  ASSERT_TRUE(spinGently([&] { return controller->isPinned(helloId) && controller->pinnedMessages().size() == 1; }));

  auto sending = capture(controller->sendMessage(QStringLiteral("read me")));
  ASSERT_TRUE(spinGently([&] { return sending->done && shownOnceAsSent(*sending->value); }));
  const ChatMessage own = withTxn(*sending->value).at(0);
  EXPECT_TRUE(controller->readByPeerMatrixIds(own).isEmpty());
  model().markRead(bob, group, own.matrixEventId()->toStdString(), std::nullopt);
  ASSERT_TRUE(spinGently([&] { return controller->readByPeerMatrixIds(own) == QSet<QString>{bobMatrix}; }));
}

TEST_F(MessagesControllerServer, ReadMarkFailuresOfTheRoomAreReportedOnce) {
  std::vector<std::map<std::string, std::string>> reports;
  KivMessengerDiagnostics::onPersistentFailure() = [&](std::exception_ptr, const auto& tags) {
    reports.push_back(tags);
  };
  const std::optional<ChatMessage> hello = loadedHello();
  ASSERT_TRUE(hello.has_value());
  const QString helloId = *hello->matrixEventId();
  model().failMarkRead(group, 3);
  for (int i = 0; i < 4; ++i) {
    auto marking = capture(controller->markRead(helloId));
    ASSERT_TRUE(spinGently([&] { return marking->done; }));
    EXPECT_FALSE(marking->error);
  }
  KivMessengerDiagnostics::onPersistentFailure() = nullptr;
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].at("streak"), "2");
  EXPECT_EQ(reports[0].at("roomId"), std::to_string(group));
}

TEST_F(MessagesControllerServer, TypedFailuresReachTheCaller) {
  // A write ban without end marks the text failed after one try, with the server's record.
  proto::WriteBannedException banned(proto::Timestamp::fromMillisUtc(253'402'300'000'000));
  server.dispatcher().failNextFor(ann, "messenger", "sendMessage", banned);
  auto sending = capture(controller->sendMessage(QStringLiteral("banned")));
  ASSERT_TRUE(spinGently([&] { return sending->done; }));
  const ChatMessage failed = withTxn(*sending->value).at(0);
  ASSERT_EQ(failed.status(), ChatMessageStatus::failed);
  const auto record = failed.lastError()->as<proto::WriteBannedException>();
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->until, banned.until);

  // Pinning in a room where only admins pin: a member is refused, the owner is not.
  const std::optional<ChatMessage> hello = loadedHello();
  ASSERT_TRUE(hello.has_value());
  const QString helloId = *hello->matrixEventId();
  model().setPinningNeedsAdmin(group, true);
  EXPECT_THROW(model().setMessagePinned(bob, group, helloId.toStdString(), true),
               proto::InsufficientPowerException);
  auto pinning = capture(controller->pinMessage(helloId));
  ASSERT_TRUE(spinGently([&] { return pinning->done && controller->isPinned(helloId); }));
  // A refusal reaches the caller and the pinned list is not reloaded.
  server.dispatcher().failNextFor(ann, "messenger", "unpinMessage", proto::InsufficientPowerException());
  auto unpinning = capture(controller->unpinMessage(helloId));
  ASSERT_TRUE(spinGently([&] { return unpinning->done; }));
  EXPECT_TRUE(unpinning->errorAs<proto::InsufficientPowerException>().has_value());
  EXPECT_TRUE(controller->isPinned(helloId));

  // A stalled upload ends at its limit (31 s for 100 bytes) as a failure.
  server.dispatcher().failNext("messenger", "uploadAttachment", testserver::Reply::faulty(testserver::Reply::Fault::noHeaders));
  auto uploading = capture(controller->sendAttachment(std::nullopt, QByteArray(100, 'z'),
                                                       QStringLiteral("image/png"), QStringLiteral("z.png")));
  ASSERT_TRUE(spin([&] { return uploading->done; }, 60s));
  EXPECT_TRUE(uploading->errorAs<async::TimeoutException>().has_value());

  // No task integration in the room.
  auto task = capture(controller->createTaskFromMessage(QStringLiteral("do"), helloId));
  ASSERT_TRUE(spinGently([&] { return task->done; }));
  EXPECT_TRUE(task->errorAs<proto::TaskIntegrationNotConfiguredException>().has_value());
}


// Kibibytes of a line of /proc/self/status ("VmHWM", "VmRSS").
long procStatusKiB(const char* key) {
  QFile status(QStringLiteral("/proc/self/status"));
  if (!status.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : status.readAll().split('\n')) {
    if (line.startsWith(key)) return line.mid(static_cast<qsizetype>(std::strlen(key)) + 1).trimmed().split(' ').value(0).toLong();
  }
  return -1;
}

// A measurement, run by hand in an optimised tree without sanitizers:
//   kiv_messages_controller_test --gtest_also_run_disabled_tests --gtest_filter='*AlbumUploadPeak*'
// The in-process test server keeps every uploaded file, so its share is printed beside it.
TEST_F(MessagesControllerServer, DISABLED_AlbumUploadPeakMemory) {
  constexpr int kFiles = 10;
  constexpr qsizetype kBytes = 50 * 1'048'576;
  model().setMaxAttachmentBytes(kBytes);
  const long start = procStatusKiB("VmRSS:");
  QList<PickedAttachment> files;
  for (int i = 0; i < kFiles; ++i) {
    files.append(PickedAttachment{QByteArray(kBytes, static_cast<char>('a' + i)), QStringLiteral("image/jpeg"),
                                  QStringLiteral("f%1.jpg").arg(i)});
  }
  const long filled = procStatusKiB("VmRSS:");
  const auto album = controller->sendAlbumOptimistic(QString(), std::move(files));
  ASSERT_TRUE(album.has_value());
  auto allSent = [&] {
    int sent = 0;
    if (const auto* r = std::get_if<MessagesReady>(&controller->state())) {
      for (const auto& m : r->messages) sent += m.albumId() == album && m.status() == ChatMessageStatus::sent;
    }
    return sent == kFiles;
  };
  ASSERT_TRUE(spinGently(allSent, 600s));
  const long peak = procStatusKiB("VmHWM:");
  std::printf("album of %d x %lld MiB: RSS %ld MiB at start, %ld MiB with the files in memory, "
              "peak %ld MiB while uploading (the test server keeps %lld MiB of uploads)\n",
              kFiles, static_cast<long long>(kBytes / 1'048'576), start / 1024, filled / 1024, peak / 1024,
              static_cast<long long>(kFiles * (kBytes / 1'048'576)));
}

}  // namespace
}  // namespace kiv::messenger::testing
