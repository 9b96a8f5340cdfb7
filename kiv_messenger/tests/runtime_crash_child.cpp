// Child process of the runtime crash test: builds a messenger runtime against the server at
// <baseUrl> with its application-support directory <dir>, queues <count> texts with the client
// transaction ids "<prefix>-0", "<prefix>-1", ... into room <roomId> through the runtime's
// outbox, and runs until the outbox is empty. Prints "queued <id>" once each row is committed
// and "empty" at the end; the test kills it long before, mostly.
//
// The auth context (it carries the sign-in's access token) comes as one JSON text on stdin,
// never on the command line where every process of the machine could read it.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>

#include <QCoreApplication>
#include <QTimer>

#include "client/client.h"
#include "crash_child_support.h"
#include "outbox/outbox_sender.h"
#include "protocol/messenger_auth_context.h"
#include "protocol/wire/json.h"
#include "runtime/messenger_runtime.h"
#include "utils/memory_key_value_store.h"

namespace {

using namespace kiv::messenger;
using kiv::messenger::testing::say;

class FixedAuth final : public AuthTokenProvider {
 public:
  explicit FixedAuth(kiv::proto::MessengerAuthContext context) : context_(std::move(context)) {}
  QCoro::Task<kiv::proto::MessengerAuthContext> getAuthContext() override {
    kiv::proto::MessengerAuthContext copy = context_;
    co_return copy;
  }

 private:
  kiv::proto::MessengerAuthContext context_;
};

// Error texts carry no secrets; the test shows them when the child fails.
class StderrReporter final : public ErrorReporter {
 public:
  void report(std::exception_ptr error, const ErrorTags&) override {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "runtime report: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "runtime report: unknown failure\n");
    }
  }
  void reportMessage(const std::string& message, const ErrorTags&) override {
    std::fprintf(stderr, "runtime report: %s\n", message.c_str());
  }
};

struct Args {
  QString dir;
  QString baseUrl;
  std::int64_t roomId = 0;
  QString prefix;
  int count = 0;
  kiv::proto::MessengerAuthContext auth;
};

QCoro::Task<> run(MessengerRuntime* runtime, Args args) {
  try {
    auto starting = runtime->init(std::make_shared<FixedAuth>(args.auth), nullptr,
                                  KivMessengerLocale::russian(), KivMessengerTheme::empty());
    co_await starting;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "init failed: %s\n", e.what());
    QCoreApplication::exit(2);
    co_return;
  }
  OutboxSender* outbox = runtime->outbox();
  if (outbox == nullptr || runtime->cacheStore() == nullptr) {
    say("no-outbox");
    QCoreApplication::exit(2);
    co_return;
  }
  for (int i = 0; i < args.count; ++i) {
    const QString txn = args.prefix + QStringLiteral("-%1").arg(i);
    auto queueing = outbox->enqueueText(QStringLiteral("text ") + txn, txn, args.roomId);
    co_await queueing;
    say("queued " + txn.toStdString());
  }
  auto draining = kiv::messenger::testing::drainOutbox(runtime->cacheStore());
  const bool empty = co_await draining;
  if (!empty) co_return;
  // Calls still in flight (an outbox drain, a heartbeat) hold the client until they end.
  std::weak_ptr<kiv::rpc::Client> client = runtime->sharedClient();
  try {
    auto disposing = runtime->dispose();
    co_await disposing;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "dispose failed: %s\n", e.what());
    QCoreApplication::exit(4);
    co_return;
  }
  auto ending = kiv::messenger::testing::waitUntil([client] { return client.expired(); });
  const bool ended = co_await ending;
  if (!ended) say("calls-still-running");
  QCoreApplication::exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc < 6) return 2;
  Args args;
  args.dir = QString::fromLocal8Bit(argv[1]);
  args.baseUrl = QString::fromLocal8Bit(argv[2]);
  args.roomId = std::atoll(argv[3]);
  args.prefix = QString::fromLocal8Bit(argv[4]);
  args.count = std::atoi(argv[5]);
  const std::string input{std::istreambuf_iterator<char>(std::cin), {}};
  try {
    args.auth = kiv::proto::MessengerAuthContext::fromJson(kiv::proto::parseJson(input));
  } catch (const std::exception&) {
    std::fprintf(stderr, "no auth context on stdin\n");
    return 2;
  }

  const QString dir = args.dir;
  MessengerRuntime runtime(MessengerRuntimeOptions{
      .baseUrl = args.baseUrl,
      .keyValueStore = std::make_shared<MemoryKeyValueStore>(),
      .appSupportDirectory = [dir] { return std::optional<QString>(dir); },
      // No GUI application here: nothing to observe.
      .lifecycleObservers = [](auto) { return kiv::async::Subscription(); },
  });
  runtime.configureErrorReporter(std::make_shared<StderrReporter>());
  QTimer::singleShot(0, &app, [&] { run(&runtime, std::move(args)); });
  return app.exec();
}
