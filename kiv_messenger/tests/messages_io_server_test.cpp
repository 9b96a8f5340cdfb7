// The message adapter and the attachment transport through the messenger runtime against the
// loopback test server: what goes on the wire, the state error before any request, typed
// failures by class, the session repair, and the storage path with its fallbacks.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <QBuffer>
#include <QImage>
#include <QTemporaryDir>

#include "async/errors.h"
#include "async/scheduler.h"
#include "async/testing.h"
#include "client/client.h"
#include "messages/attachments/attachment_transport.h"
#include "messages/messages_rpc.h"
#include "runtime/messenger_runtime.h"
#include "server_test_support.h"
#include "session_test_support.h"
#include "testserver/test_server.h"

namespace kiv::messenger::testing {
namespace {

using async::testing::capture;
using async::testing::runUntil;
using namespace std::chrono_literals;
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

class MessagesIoServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.listen());
    ann = model().createAccount("ann@example.test", "password-ann", "ann", "Ann", true).userId;
    bob = model().createAccount("bob@example.test", "password-bob", "bob", "Bob", true).userId;
    group = model().addGroupRoom(ann, "Team", {bob});

    ASSERT_TRUE(appSupport.isValid());
    MessengerRuntimeOptions options;
    options.scheduler = &sched;
    options.baseUrl = server.baseUrl();
    options.keyValueStore = std::make_shared<MemoryKeyValueStore>();
    options.appSupportDirectory = [this]() -> std::optional<QString> { return appSupport.path(); };
    options.lifecycleObservers = [](auto) { return async::Subscription(); };
    options.eventBus.isAppActive = [] { return true; };
    runtime = std::make_unique<MessengerRuntime>(options);
    auth = std::make_shared<FakeAuthProvider>();
    auth->context = model().signIn("ann@example.test", "password-ann",
                                   proto::DevicePlatform::desktop, "box", "1.0");
    finish(runtime->init(auth, nullptr, KivMessengerLocale(), {}));
    rpc = std::make_shared<ClientMessagesRpc>(runtime->sharedClient(),
                                              runtimeSessionManager(*runtime));
    server.http().clearRecord();
  }

  void TearDown() override {
    transport.reset();
    rpc.reset();
    if (runtime) finish(runtime->dispose());
    runtime.reset();
    server.refuseConnections();
    for (int i = 0; i < 3; ++i) {
      runUntil([] { return false; }, 100ms);
      sched.advance(1'000ms);
    }
  }

  testserver::Model& model() { return server.model(); }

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

  TestServer server{quickPasswords()};
  async::VirtualScheduler sched;
  QTemporaryDir appSupport;
  std::unique_ptr<MessengerRuntime> runtime;
  std::shared_ptr<FakeAuthProvider> auth;
  std::shared_ptr<ClientMessagesRpc> rpc;
  std::shared_ptr<AttachmentTransport> transport;
  testserver::UserId ann = 0, bob = 0;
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
  // The wire is what counts here; the test server does not answer these two yet.
  (void)failureOf<std::exception>(rpc->searchMessages(group, "x"));
  (void)failureOf<std::exception>(rpc->listThreadMessages(group, "$root", std::nullopt));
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

}  // namespace
}  // namespace kiv::messenger::testing
