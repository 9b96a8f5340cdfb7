// The message adapter and the attachment transport through the messenger runtime against the
// loopback test server: what goes on the wire, the state error before any request, typed
// failures by class, the session repair, and the storage path with its fallbacks.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include "async/errors.h"
#include "async/scheduler.h"
#include "async/testing.h"
#include "cache/messenger_cache_store.h"
#include "client/client.h"
#include "events/messenger_event_bus.h"
#include "messages/attachments/attachment_transport.h"
#include "messages/attachments/mxc_image_provider.h"
#include "messages/link_previews.h"
#include "outbox/outbox_sender.h"
#include "messages/messages_rpc.h"
#include "runtime/messenger_runtime.h"
#include "picture_bytes.h"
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
using namespace Qt::StringLiterals;
using proto::Json;
using testserver::TestServer;
using testserver::TestServerOptions;

proto::Bytes pngBytes() {
  QImage image(1, 1, QImage::Format_ARGB32);
  image.fill(Qt::blue);
  QByteArray out;
  QBuffer buffer(&out);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return proto::Bytes(out.begin(), out.end());
}

// A full download the server refuses, counted.
QCoro::Task<proto::AttachmentBytes> refuseDownload(int* asked, std::string mxcUrl) {
  ++*asked;
  throw proto::AttachmentAccessDeniedException(mxcUrl);
  co_return proto::AttachmentBytes{};
}

class MessagesIoServer : public ServerRuntimeFixture {
 protected:
  void SetUp() override {
    ServerRuntimeFixture::SetUp();
    if (HasFatalFailure()) return;
    addAnnAndBob();
    group = model().addGroupRoom(ann, "Team", {bob});

    signIn("ann@example.test", "password-ann");
    if (HasFatalFailure()) return;
    rpc = std::make_shared<ClientMessagesRpc>(runtime->sharedClient(),
                                              runtimeSessionManager(*runtime));
    server.http().clearRecord();
  }

  void TearDown() override {
    transport.reset();
    rpc.reset();
    ServerRuntimeFixture::TearDown();
  }

  // The messenger calls since the last clearRecord: method and arguments without "method".
  std::vector<std::pair<std::string, Json>> calls(const std::string& only = {}) {
    std::vector<std::pair<std::string, Json>> out;
    for (const auto& r : server.http().requests()) {
      if (r.verb != "POST" || r.endpoint() != QStringLiteral("messenger")) continue;
      const std::string method = r.rpcMethod();
      if (!only.empty() && method != only) continue;
      Json body = r.json();
      body.erase("method");
      out.emplace_back(method, body);
    }
    return out;
  }

  AttachmentTransport& storage(std::chrono::milliseconds transferTimeout = 30s) {
    transport = AttachmentTransport::over(rpc, {.transferTimeout = transferTimeout});
    return *transport;
  }

  std::shared_ptr<ClientMessagesRpc> rpc;
  std::shared_ptr<AttachmentTransport> transport;
  std::int64_t group = 0;
};

// ---- the adapter

TEST_F(MessagesIoServer, WithoutSessionEveryCallFailsBeforeAnyRequest) {
  MessengerRuntime idle(MessengerRuntimeOptions{
      .scheduler = &sched, .lifecycleObservers = [](auto) { return async::Subscription(); }});
  ClientMessagesRpc orphan(runtime->sharedClient(), runtimeSessionManager(idle));
  try {
    auto task = orphan.listMessages(group, std::nullopt);
    ADD_FAILURE() << "no state error";
  } catch (const async::StateError& e) {
    EXPECT_STREQ(e.what(),
                 "MessengerSessionManager отсутствует. KivMessenger.init() ещё не вызван или "
                 "dispose() уже отработал.");
  }
  EXPECT_THROW((void)orphan.sendTyping(group, true), async::StateError);
  EXPECT_TRUE(calls().empty());
}

TEST_F(MessagesIoServer, PagesAndSearchAskForFiftyAndABareSendCarriesFourValues) {
  finish(rpc->listMessages(group, std::nullopt));
  finish(rpc->searchMessages(group, "x"));
  finish(rpc->listThreadMessages(group, "$root", std::nullopt));
  const proto::MessengerMessage sent = finish(rpc->sendMessage(group, "hi", "m.text", "txn-1"));
  EXPECT_EQ(sent.body, "hi");

  auto list = calls("listMessages");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].second["limit"], 50);
  auto search = calls("searchMessages");
  ASSERT_FALSE(search.empty());
  EXPECT_EQ(search[0].second["limit"], 50);
  auto thread = calls("listThreadMessages");
  ASSERT_FALSE(thread.empty());
  EXPECT_EQ(thread[0].second["limit"], 50);

  auto send = calls("sendMessage");
  ASSERT_EQ(send.size(), 1u);
  std::vector<std::string> present;
  for (const auto& [key, value] : send[0].second.items()) {
    if (!value.is_null()) present.push_back(key);
  }
  EXPECT_EQ(present, (std::vector<std::string>{"roomId", "body", "msgType", "clientTxnId"}));
}

TEST_F(MessagesIoServer, TypedFailureReachesTheCallerByClassAndAnExpiredSessionHeals) {
  auto denied = failureOf<proto::AttachmentAccessDeniedException>(
      rpc->downloadAttachment("mxc://kiv.local/nothing"));
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->mxcUrl, "mxc://kiv.local/nothing");

  model().revokeAllSessionTokens();
  const std::string reaction = finish(rpc->listMessages(group, std::nullopt)).messages.empty()
                                   ? "empty"
                                   : "some";
  EXPECT_FALSE(reaction.empty());
  EXPECT_EQ(calls("listMessages").size(), 2u);  // refused once, then again after the repair
}

// ---- the attachment transport

TEST_F(MessagesIoServer, StorageFetchTakesTheServersContentType) {
  const auto ref = model().seedAttachment(ann, "s3_pic", pngBytes(), "image/png");
  server.dispatcher().setStorageFaults({.contentType = QByteArray("text/html")});
  const proto::AttachmentBytes got = finish(storage().full(ref.mxcUrl));
  EXPECT_EQ(got.bytes, pngBytes());
  EXPECT_EQ(got.contentType, "image/png");
  EXPECT_EQ(server.dispatcher().storageGets(), 1);
  ASSERT_EQ(calls("getAttachmentUrl").size(), 1u);
  EXPECT_EQ(calls("getAttachmentUrl")[0].second["thumbnail"], false);
  EXPECT_TRUE(calls("downloadAttachment").empty());
}

TEST_F(MessagesIoServer, StorageFailuresFallBackToTheServerDownload) {
  const auto ref = model().seedAttachment(ann, "s3_pic", pngBytes(), "image/png");
  struct Case {
    const char* name;
    testserver::Dispatcher::StorageFaults faults;
  };
  for (const Case& c : {Case{"403", {.status = 403}}, Case{"500", {.status = 500}},
                        Case{"stall", {.stall = true}}}) {
    SCOPED_TRACE(c.name);
    server.http().clearRecord();
    server.dispatcher().setStorageFaults(c.faults);
    const proto::AttachmentBytes got = finish(storage(300ms).full(ref.mxcUrl));
    EXPECT_EQ(got.bytes, pngBytes());
    EXPECT_EQ(calls("downloadAttachment").size(), 1u);
  }
}

TEST_F(MessagesIoServer, ThumbnailFallbackSendsTheSizeOnlyToTheServerDownload) {
  const auto ref = model().seedAttachment(ann, "s3_pic", pngBytes(), "image/png");
  server.dispatcher().setStorageFaults({.status = 500});
  finish(storage().thumbnail(ref.mxcUrl, 320, 240));
  auto url = calls("getAttachmentUrl");
  ASSERT_EQ(url.size(), 1u);
  EXPECT_EQ(url[0].second["thumbnail"], true);
  EXPECT_FALSE(url[0].second.contains("width"));
  auto thumb = calls("downloadAttachmentThumbnail");
  ASSERT_EQ(thumb.size(), 1u);
  EXPECT_EQ(thumb[0].second["width"], 320);
  EXPECT_EQ(thumb[0].second["height"], 240);
}

TEST_F(MessagesIoServer, RefusalsEndTheFetchWithoutAServerDownload) {
  // Bob's file in no room of Ann's, and a file that has no thumbnail.
  const auto secret = model().seedAttachment(bob, "s3_secret", pngBytes(), "image/png");
  const auto doc = model().seedAttachment(ann, "s3_doc", {1, 2, 3}, "application/pdf");
  EXPECT_TRUE(failureOf<proto::AttachmentAccessDeniedException>(storage().full(secret.mxcUrl)));
  EXPECT_TRUE(
      failureOf<proto::ThumbnailUnavailableException>(storage().thumbnail(doc.mxcUrl, 64, 64)));
  EXPECT_EQ(calls("getAttachmentUrl").size(), 2u);
  EXPECT_TRUE(calls("downloadAttachment").empty());
  EXPECT_TRUE(calls("downloadAttachmentThumbnail").empty());
  EXPECT_EQ(server.dispatcher().storageGets(), 0);
}

// A storage object past its bound is cut off as it arrives. A file then fails: the server is
// not asked for the same bytes. A thumbnail is asked of the server at the size wanted. Small
// bounds stand in for the real ones (20 MiB, 128 MiB). Served without a length and never
// finished, only a client that stops on its own ends the download: one that read on would wait
// for the rest.
TEST_F(MessagesIoServer, AStorageObjectPastItsBoundIsCutOff) {
  const proto::Bytes big(1 << 20, 7);
  const auto ref = model().seedAttachment(ann, "s3_big", big, "image/png");
  const auto small = model().seedAttachment(ann, "s3_small", proto::Bytes(300 << 10, 5), "image/png");
  transport = AttachmentTransport::over(rpc, {.maxThumbnailBytes = 64 << 10, .maxFileBytes = 512 << 10});
  struct Case {
    const char* name;
    bool thumbnail;
    std::optional<qint64> stallAfter;  // none: the whole file with its length
  };
  for (const Case& c : {Case{"file, its length past the bound", false, std::nullopt},
                        Case{"file, no length, more bytes than the bound", false, 768 << 10},
                        Case{"thumbnail, no length, more bytes than the bound", true, 256 << 10}}) {
    SCOPED_TRACE(c.name);
    server.http().clearRecord();
    server.dispatcher().setStorageFaults({.stallAfter = c.stallAfter});
    const int gets = server.dispatcher().storageGets();
    if (c.thumbnail) {
      // Bytes that read as no picture: the server serves them as they are.
      EXPECT_EQ(finish(transport->thumbnail(ref.mxcUrl, 320, 240)).bytes, big);
      const auto thumb = calls("downloadAttachmentThumbnail");
      ASSERT_EQ(thumb.size(), 1u);
      EXPECT_EQ(thumb[0].second["width"], 320);
      EXPECT_EQ(thumb[0].second["height"], 240);
    } else {
      EXPECT_TRUE(failureOf<AttachmentTooLargeError>(transport->full(ref.mxcUrl)));
      EXPECT_TRUE(calls("downloadAttachmentThumbnail").empty());
    }
    EXPECT_EQ(server.dispatcher().storageGets(), gets + 1);
    EXPECT_TRUE(calls("downloadAttachment").empty());
  }
  // Within the file's bound, past the thumbnail's.
  server.dispatcher().setStorageFaults({});
  EXPECT_EQ(finish(transport->full(small.mxcUrl)).bytes, proto::Bytes(300 << 10, 5));
}

// A picture past the thumbnail bound (20 MiB) shows as the server's thumbnail of the size asked
// for, whether it is kept in storage (cut off there) or only on the server, and never as the
// whole picture fetched again.
TEST_F(MessagesIoServer, APicturePastTheThumbnailBoundShowsTheServersThumbnail) {
  QByteArray encoded = qvtest::encodedPicture({2800, 2700}, "BMP");
  ASSERT_GT(encoded.size(), 21 << 20);
  const proto::Bytes bytes(encoded.begin(), encoded.end());
  encoded.clear();
  const auto stored = model().seedAttachment(ann, "s3_huge", bytes, "image/bmp");
  const auto onServer = model().seedAttachment(ann, "huge", bytes, "image/bmp");

  transport = AttachmentTransport::over(rpc);
  MxcImageProvider::setEnvironment({.cacheStore = [] { return SessionBound<MessengerCacheStore>(); },
                                    .cacheLimitBytes = [] { return std::int64_t{-1}; },
                                    .scheduler = &sched});
  auto t = transport;
  ThumbnailDownloader thumb = [t](std::string url, std::optional<std::int64_t> w, std::optional<std::int64_t> h) {
    return t->thumbnail(std::move(url), w, h);
  };
  FullDownloader full = [t](std::string url) { return t->full(std::move(url)); };
  for (const auto& [ref, inStorage] : {std::pair{stored, true}, std::pair{onServer, false}}) {
    SCOPED_TRACE(ref.mxcUrl);
    server.http().clearRecord();
    const int gets = server.dispatcher().storageGets();
    const MxcImageKey key{.mxcUrl = QString::fromStdString(ref.mxcUrl), .width = 320, .height = 240};
    const QImage shown = finish(MxcImageProvider::loadUncached(key, thumb, full));
    EXPECT_LE(shown.width(), 320);
    EXPECT_EQ(shown.height(), 240);
    EXPECT_EQ(shown.pixelColor(shown.width() / 2, shown.height() / 2), QColor(0, 128, 128));
    EXPECT_EQ(calls("downloadAttachmentThumbnail").size(), 1u);
    EXPECT_TRUE(calls("downloadAttachment").empty());
    EXPECT_EQ(server.dispatcher().storageGets(), gets + (inStorage ? 1 : 0));
  }
  MxcImageProvider::resetEnvironment();
}

TEST_F(MessagesIoServer, OnlyLowerCaseS3IdsAndHttpAddressesTakeTheStoragePath) {
  const auto upper = model().seedAttachment(ann, "S3_pic", pngBytes(), "image/png");
  EXPECT_EQ(finish(storage().full(upper.mxcUrl)).bytes, pngBytes());
  EXPECT_TRUE(calls("getAttachmentUrl").empty());
  EXPECT_EQ(calls("downloadAttachment").size(), 1u);

  // A server address that would read a local file is a storage failure: the RPC path instead.
  const auto ref = model().seedAttachment(ann, "s3_pic", pngBytes(), "image/png");
  server.http().clearRecord();
  proto::AttachmentUrl local{.url = "file:///etc/hostname", .contentType = "text/plain"};
  server.dispatcher().failNext("messenger", "getAttachmentUrl",
                               testserver::Reply::json(local.toJson()));
  const proto::AttachmentBytes got = finish(storage().full(ref.mxcUrl));
  EXPECT_EQ(got.bytes, pngBytes());
  EXPECT_EQ(got.contentType, "image/png");
  EXPECT_EQ(calls("downloadAttachment").size(), 1u);
}

// ---- the message operations on the test server, with the events they cause

TEST_F(MessagesIoServer, MessageOperationsAnswerFromTheRoomAndTellItsMembers) {
  using proto::MessengerEventType;
  std::vector<proto::MessengerEvent> seen;
  auto sub = runtime->eventBus().events().listen(
      [&](const proto::MessengerEvent& e) { seen.push_back(e); });
  // The event that `type` caused, once it came down Ann's own event stream.
  auto arrived = [&](MessengerEventType type) -> std::optional<proto::MessengerEvent> {
    std::optional<proto::MessengerEvent> hit;
    runUntil(
        [&] {
          for (const auto& e : seen) {
            if (e.eventType == type) hit = e;
          }
          return hit.has_value();
        },
        10s);
    return hit;
  };

  const auto root = finish(rpc->sendMessage(group, "Hello Team", "m.text", "t-root"));
  ASSERT_TRUE(arrived(MessengerEventType::messageCreated)) << "no event stream";
  const auto reply = finish(rpc->sendMessage(group, "in the thread", "m.text", "t-reply",
                                             {.threadId = root.matrixEventId}));
  const auto thread = finish(rpc->listThreadMessages(group, root.matrixEventId, std::nullopt));
  ASSERT_EQ(thread.messages.size(), 1u);
  EXPECT_EQ(thread.messages[0].matrixEventId, reply.matrixEventId);
  EXPECT_EQ(thread.messages[0].threadId, root.matrixEventId);

  model().setTaskIntegration(group, true);
  std::string reactionId;
  struct Case {
    const char* name;
    std::function<void()> act;
    MessengerEventType type;
    std::function<void(const proto::MessengerEvent&)> check;
  };
  const std::vector<Case> cases = {
      {"edit", [&] { finish(rpc->editMessage(group, root.matrixEventId, "Hello again", {})); },
       MessengerEventType::messageUpdated,
       [](const auto& e) {
         ASSERT_TRUE(e.message);
         EXPECT_EQ(e.message->body, "Hello again");
         EXPECT_TRUE(e.message->editedAt);
       }},
      {"typing", [&] { finish(rpc->sendTyping(group, true)); }, MessengerEventType::typingChanged,
       [](const auto& e) {
         EXPECT_EQ(e.typingMatrixUserIds, (std::vector<std::string>{"@ann:kiv.local"}));
       }},
      {"reaction", [&] { reactionId = finish(rpc->sendReaction(group, root.matrixEventId, "+1")); },
       MessengerEventType::reactionChanged,
       [&](const auto& e) {
         EXPECT_EQ(e.reactionEventId, reactionId);
         EXPECT_EQ(e.reactionKey, "+1");
         EXPECT_EQ(e.reactionTargetEventId, root.matrixEventId);
         EXPECT_EQ(e.reactionRedacted, false);
         const auto listed = finish(rpc->listReactions(group, {root.matrixEventId}));
         ASSERT_EQ(listed.size(), 1u);
         EXPECT_EQ(listed[0].reactionEventId, reactionId);
       }},
      {"unreact", [&] { finish(rpc->removeReaction(group, reactionId)); },
       MessengerEventType::reactionChanged,
       [&](const auto& e) {
         EXPECT_EQ(e.reactionEventId, reactionId);
         EXPECT_EQ(e.reactionRedacted, true);
         EXPECT_TRUE(finish(rpc->listReactions(group, {root.matrixEventId})).empty());
       }},
      {"pin",
       [&] {
         EXPECT_EQ(finish(rpc->pinMessage(group, root.matrixEventId)),
                   std::vector<std::string>{root.matrixEventId});
       },
       MessengerEventType::pinnedMessagesChanged,
       [&](const auto& e) {
         EXPECT_EQ(e.pinnedEventIds, std::vector<std::string>{root.matrixEventId});
         const auto pinned = finish(rpc->listPinnedMessages(group));
         ASSERT_EQ(pinned.size(), 1u);
         EXPECT_EQ(pinned[0].body, "Hello again");
       }},
      {"unpin", [&] { EXPECT_TRUE(finish(rpc->unpinMessage(group, root.matrixEventId)).empty()); },
       MessengerEventType::pinnedMessagesChanged,
       [](const auto& e) { EXPECT_EQ(e.pinnedEventIds, std::vector<std::string>{}); }},
      {"task",
       [&] {
         ASSERT_TRUE(finish(rpc->isTaskIntegrationAvailable(group)));
         const proto::TaskLink link =
             finish(rpc->createTaskFromMessage(group, root.matrixEventId, "Fix it\nsoon"));
         EXPECT_EQ(link.matrixEventId, root.matrixEventId);
         EXPECT_EQ(link.title, "Fix it");
       },
       MessengerEventType::taskBadgeUpdated,
       [&](const auto& e) {
         EXPECT_EQ(e.taskBadgeEventId, root.matrixEventId);
         EXPECT_EQ(e.taskTitle, "Fix it");
         EXPECT_TRUE(e.taskUrl);
       }},
      {"delete", [&] { finish(rpc->deleteMessage(group, reply.matrixEventId)); },
       MessengerEventType::messageDeleted,
       [&](const auto& e) {
         ASSERT_TRUE(e.message);
         EXPECT_EQ(e.message->matrixEventId, reply.matrixEventId);
         EXPECT_TRUE(e.message->deletedAt);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seen.clear();
    c.act();
    const auto event = arrived(c.type);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->roomId, group);
    c.check(*event);
  }

  // Bob reads: Ann's stream hears of it and the receipts list it.
  seen.clear();
  model().markRead(bob, group, root.matrixEventId, std::nullopt);
  const auto receipt = arrived(MessengerEventType::readReceiptUpdated);
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->readReceiptUserId, bob);
  const auto receipts = finish(rpc->listReadReceipts(group));
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts[0].readReceiptEventId, root.matrixEventId);
  EXPECT_TRUE(finish(rpc->markRead(group, root.matrixEventId)));
  EXPECT_EQ(finish(rpc->listReadReceipts(group)).size(), 2u);
}

TEST_F(MessagesIoServer, SearchIsCaseInsensitiveNewestFirstAndLimited) {
  for (int i = 0; i < 55; ++i) model().postMessage(group, bob, "Deploy step " + std::to_string(i));
  model().postMessage(group, bob, "nothing here");
  const auto found = finish(rpc->searchMessages(group, "DEPLOY"));
  ASSERT_EQ(found.size(), 50u);
  EXPECT_EQ(found.front().body, "Deploy step 54");
  EXPECT_EQ(found.back().body, "Deploy step 5");
}

TEST_F(MessagesIoServer, SendWritesContentKeysAndSeededContentComesBackAsStored) {
  const auto sent = finish(rpc->sendMessage(group, "fwd", "m.text", "t-fwd",
                                            {.albumId = "album-1",
                                             .forwardedFromName = "Bob",
                                             .forwardedFromMessengerUserId = bob,
                                             .forwardedFromRoomId = group,
                                             .forwardedFromEventId = "$orig"}));
  ASSERT_TRUE(sent.content);
  const Json content = Json::parse(sent.content->begin(), sent.content->end());
  EXPECT_EQ(content["kiv.album_id"], "album-1");
  EXPECT_EQ(content["kiv.forwarded_from"], "Bob");
  EXPECT_EQ(content["kiv.forwarded_from_uid"], bob);
  EXPECT_EQ(content["kiv.forwarded_room_id"], group);
  EXPECT_EQ(content["kiv.forwarded_event_id"], "$orig");
  const auto pack = model().createStickerPack(ann, "Mine");
  const auto own = model().addSticker(ann, *pack.id, pngBytes(), "image/png", "smile");
  const auto sticker =
      finish(rpc->sendMessage(group, "", "kiv.sticker", "t-st", {.stickerId = *own.id}));
  ASSERT_TRUE(sticker.content);
  EXPECT_TRUE(Json::parse(sticker.content->begin(), sticker.content->end())["kiv.sticker"]
                  .contains("alias"));
  const auto plain = finish(rpc->sendMessage(group, "plain", "m.text", "t-plain"));
  EXPECT_FALSE(plain.content);

  const std::string raw = R"({"kiv.status_card": {"level": "warn", "title": "Build)";  // cut off
  model().postMessageWithContent(group, bob, "status", "kiv.status_card",
                                 proto::Bytes(raw.begin(), raw.end()));
  const auto page = finish(rpc->listMessages(group, std::nullopt));
  ASSERT_FALSE(page.messages.empty());
  EXPECT_EQ(page.messages[0].msgType, "kiv.status_card");
  EXPECT_EQ(page.messages[0].content, proto::Bytes(raw.begin(), raw.end()));
}

// ---- what the runtime holds for the message services

QCoro::Task<QImage> aPicture() {
  QImage image(4, 4, QImage::Format_ARGB32);
  image.fill(Qt::blue);
  co_return image;
}

TEST_F(MessagesIoServer, RuntimeServesPreviewsSendsItsOutboxThroughTheAdapterAndForgetsTheAccountsPictures) {
  // The preview store lives from init on and asks this server.
  ASSERT_TRUE(runtime->linkPreviews());
  model().seedLinkPreview({.url = "https://docs.example/a", .title = "Docs"});
  auto preview = capture(runtime->linkPreviews()->resolve(u"https://docs.example/a"_s));
  sched.flush();
  ASSERT_TRUE(runUntil([&] { return preview->done; }));
  ASSERT_TRUE(preview->value && *preview->value);
  EXPECT_EQ((*preview->value)->title, "Docs");
  EXPECT_EQ(calls("getLinkPreviews").size(), 1u);

  // A queued text goes out in the adapter's form: its four values and nothing else.
  ASSERT_NE(runtime->outbox(), nullptr);
  finish(runtime->outbox()->enqueueText(u"from the outbox"_s, u"ann-outbox-1"_s, group));
  ASSERT_TRUE(runUntil([&] { return model().messagesWithClientTxnId("ann-outbox-1") == 1; }));
  auto send = calls("sendMessage");
  ASSERT_EQ(send.size(), 1u);
  std::vector<std::string> present;
  for (const auto& [key, value] : send[0].second.items()) {
    if (!value.is_null()) present.push_back(key);
  }
  EXPECT_EQ(present, (std::vector<std::string>{"roomId", "body", "msgType", "clientTxnId"}));

  // A refusal and a picture in memory are kept until the runtime is disposed; then the next
  // load asks at once. The session's store ends with the session, before it is closed.
  const MxcImageKey shown{.mxcUrl = u"mxc://kiv.local/avatar"_s, .width = 4, .height = 4};
  ASSERT_FALSE(finish(MxcImageCache::instance().obtain(shown, aPicture)).isNull());
  ASSERT_TRUE(MxcImageCache::instance().find(shown));
  const SessionBound<MessengerCacheStore> storeOfTheSession = runtime->boundCacheStore();
  ASSERT_EQ(storeOfTheSession.getOrNull(), runtime->cacheStore());
  ASSERT_TRUE(storeOfTheSession);
  MxcImageProvider::setEnvironment({.cacheStore = [] { return SessionBound<MessengerCacheStore>(); },
                                    .cacheLimitBytes = [] { return std::int64_t{-1}; },
                                    .scheduler = &sched});
  int asked = 0;
  FullDownloader full = [&asked](std::string url) { return refuseDownload(&asked, url); };
  ThumbnailDownloader thumb = [](std::string, std::optional<std::int64_t>,
                                 std::optional<std::int64_t>) -> QCoro::Task<proto::AttachmentBytes> {
    throw std::logic_error("no thumbnail here");
  };
  const MxcImageKey key{.mxcUrl = u"mxc://kiv.local/secret"_s, .fullSize = true};
  for (int round = 0; round < 2; ++round) {
    EXPECT_TRUE(failureOf<proto::AttachmentAccessDeniedException>(
        MxcImageProvider::loadUncached(key, thumb, full)));
  }
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(MxcImageProvider::isAccessDenied(key.mxcUrl));
  finish(runtime->dispose());
  EXPECT_FALSE(storeOfTheSession);
  EXPECT_FALSE(runtime->boundCacheStore());
  runtime.reset();
  EXPECT_FALSE(MxcImageProvider::isAccessDenied(key.mxcUrl));
  EXPECT_FALSE(MxcImageCache::instance().find(shown));
  EXPECT_TRUE(failureOf<proto::AttachmentAccessDeniedException>(
      MxcImageProvider::loadUncached(key, thumb, full)));
  EXPECT_EQ(asked, 2);
  MxcImageProvider::clearAccessDenied();
  MxcImageProvider::resetEnvironment();
}

// ---- an outbox upload the server stops reading

TEST_F(MessagesIoServer, AnOutboxUploadTheServerStopsReadingFailsAtTheCallsLimitAndStaysRetriable) {
  // The server reads nothing of the upload. The outbox step's own limit (five minutes for this
  // file, up to twenty for larger ones) would hold the connection all that time; the call's
  // limit on an upload that makes no progress ends it first.
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString files = dir.path() + u"/outbox"_s;
  ASSERT_TRUE(QDir().mkpath(files));
  QFile file(files + u"/blob.bin"_s);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(QByteArray(6 * 1024 * 1024, 'b'));
  file.close();
  auto store = finish(MessengerCacheStore::openForUser(dir.path(), u"outbox"_s, ann));
  ASSERT_TRUE(store);
  OutboxItem item;
  item.clientTxnId = u"ann-upload-1"_s;
  item.userId = ann;
  item.roomId = group;
  item.kind = outbox::kKindAttachment.toString();
  item.attachmentPath = QFileInfo(file).absoluteFilePath();
  item.mimeType = u"application/octet-stream"_s;
  item.originalFilename = u"blob.bin"_s;
  item.status = outbox::kStatusPending.toString();
  finish(store->enqueueOutbox(item));
  const auto only = [&] { return finish(store->allOutbox()).value(0); };

  server.http().stopReadingAfter(server.http().bytesRead());
  RecordingErrorReporter reporter;
  OutboxSender sender(
      [&reporter](std::exception_ptr e, const ErrorTags& tags) { reporter.report(e, tags); },
      outboxMessageCallsThrough(rpc), CacheOutboxRowStore::over(*store),
      OutboxSenderOptions{.scheduler = &sched, .attachmentDirectory = files});
  sender.kick();
  ASSERT_TRUE(runUntil([&] { return server.http().connectionsMidRequest() == 1; }));
  ASSERT_TRUE(runUntil([&] { return sender.currentStep() == u"uploadAttachment"_s; }));

  sched.advance(MessengerRuntime::kConnectionTimeout);
  // On a loaded machine the body may still trickle into the sockets' buffers for a moment, and
  // each bit of progress starts the call's limit again: virtual time runs on, a second per
  // 50 ms, well short of the outbox step's own limit, until the row is back.
  QElapsedTimer paced;
  paced.start();
  std::chrono::seconds advanced{0};
  ASSERT_TRUE(runUntil(
      [&] {
        if (only().status == outbox::kStatusPending) return true;
        if (paced.elapsed() >= 50 && advanced < 2min) {
          paced.restart();
          sched.advance(1s);
          advanced += 1s;
        }
        return false;
      }))
      << "the upload waits for the outbox step's limit, its row left sending";
  EXPECT_EQ(only().attempts, 1);
  EXPECT_TRUE(only().lastError && only().lastError->contains(u"Request body stalled"_s))
      << only().lastError.value_or(QString()).toStdString();
  EXPECT_TRUE(reporter.entries.empty()) << "no step of the outbox timed out";

  // The server reads again: the next poll after the row's backoff sends the file. The poll's
  // phase against the failure depends on how long the body trickled, so a bare poll period may
  // end just short of the one tick past the backoff.
  server.http().stopReadingAfter(-1);
  sched.advance(OutboxSender::kPollPeriod + OutboxSender::backoffFor(1));
  // Six megabytes through TLS on both ends of one sanitized process take seconds alone and
  // several times that beside a full test run: the cap only ends a hung run.
  EXPECT_TRUE(runUntil([&] { return model().messagesWithClientTxnId("ann-upload-1") == 1; }, 90s));
  EXPECT_TRUE(runUntil([&] { return finish(store->allOutbox()).isEmpty(); }, 90s));
  finish(sender.dispose());
  finish(store->close());
}

}  // namespace
}  // namespace kiv::messenger::testing
