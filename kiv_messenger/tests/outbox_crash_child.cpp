// Child process of the outbox crash test: opens the cache in <dir>, queues <count> texts with
// the client transaction ids "<prefix>-0", "<prefix>-1", ... through an outbox sender that
// talks to the server at <baseUrl>, and runs until the outbox is empty. Prints "queued <id>"
// once each row is committed and "empty" at the end; the test kills it long before, mostly.
#include <cstdio>
#include <memory>

#include <QCoreApplication>
#include <QTimer>

#include "cache/messenger_cache_store.h"
#include "client/endpoints/endpoint_caller.h"
#include "client/endpoints/endpoint_messenger.h"
#include "client/rpc_client.h"
#include "crash_child_support.h"
#include "outbox/outbox_sender.h"

namespace {

using namespace kiv::messenger;
using kiv::messenger::testing::say;
using kiv::proto::Json;

// The generated stubs over the call layer.
class RpcCaller final : public kiv::rpc::EndpointCaller {
 public:
  explicit RpcCaller(kiv::rpc::RpcClient& client) : client_(&client) {}
  QCoro::Task<Json> callEndpoint(std::string endpoint, std::string method, Json args,
                                 bool authenticated) override {
    return call(client_, std::move(endpoint), std::move(method), std::move(args), authenticated);
  }

 private:
  static QCoro::Task<Json> call(kiv::rpc::RpcClient* client, std::string endpoint,
                                std::string method, Json args, bool authenticated) {
    kiv::rpc::RpcArgs rpcArgs;
    for (auto it = args.begin(); it != args.end(); ++it) rpcArgs.add(it.key(), it.value());
    auto raw = client->callRaw(std::move(endpoint), std::move(method), rpcArgs, authenticated);
    const std::string body = co_await raw;
    co_return kiv::proto::parseJson(body);
  }
  kiv::rpc::RpcClient* client_;
};

struct Session {
  std::unique_ptr<MessengerCacheStore> store;
  std::unique_ptr<kiv::rpc::RpcClient> client;
  std::unique_ptr<RpcCaller> caller;
  std::unique_ptr<kiv::rpc::EndpointMessenger> messenger;
  std::unique_ptr<OutboxSender> sender;
};

QCoro::Task<> run(Session* s, QString dir, QString baseUrl, QString prefix, int count) {
  auto opening = MessengerCacheStore::openForUser(dir, QStringLiteral("crash"), 1001);
  auto awaited = co_await opening;
  s->store = std::move(awaited);
  if (!s->store) {
    say("open-failed");
    QCoreApplication::exit(2);
    co_return;
  }
  s->client = std::make_unique<kiv::rpc::RpcClient>(
      kiv::rpc::RpcClientOptions{.baseUrl = baseUrl, .connectionTimeout = std::chrono::seconds(8)});
  s->caller = std::make_unique<RpcCaller>(*s->client);
  s->messenger = std::make_unique<kiv::rpc::EndpointMessenger>(*s->caller);
  auto report = [](std::exception_ptr e, const ErrorTags&) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      std::fprintf(stderr, "outbox report: %s\n", x.what());
    }
  };
  s->sender = std::make_unique<OutboxSender>(report, outboxCallsFor(*s->messenger),
                                             CacheOutboxRowStore::over(*s->store));
  s->sender->kick();
  for (int i = 0; i < count; ++i) {
    const QString txn = prefix + QStringLiteral("-%1").arg(i);
    auto queueing = s->sender->enqueueText(QStringLiteral("text ") + txn, txn, 7);
    co_await queueing;
    say("queued " + txn.toStdString());
  }
  auto draining = kiv::messenger::testing::drainOutbox(s->store.get());
  const bool empty = co_await draining;
  if (!empty) co_return;
  auto disposing = s->sender->dispose();
  co_await disposing;
  // A drain still running stops at its next check.
  auto stopping = kiv::messenger::testing::waitUntil([s] { return !s->sender->isDraining(); });
  const bool stopped = co_await stopping;
  if (!stopped) say("drain-still-running");
  auto closing = s->store->close();
  co_await closing;
  QCoreApplication::exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc < 5) return 2;
  const QString dir = QString::fromLocal8Bit(argv[1]);
  const QString baseUrl = QString::fromLocal8Bit(argv[2]);
  const QString prefix = QString::fromLocal8Bit(argv[3]);
  const int count = std::atoi(argv[4]);
  Session session;
  QTimer::singleShot(0, &app, [&] { run(&session, dir, baseUrl, prefix, count); });
  return app.exec();
}
