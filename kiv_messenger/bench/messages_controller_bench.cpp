// The messages controller merging a burst of 1,000 live events (new messages, echoes of
// bubbles of this client, edits, deletions) into a 2,000-message list, next to copying that
// list 1,000 times: the floor that publishing a new list for every change costs.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include <QCoreApplication>

#include "async/completion.h"
#include "async/loop.h"
#include "async/scheduler.h"
#include "bench/ratio_main.h"
#include "messages/messages_controller.h"
#include "messages/messages_rpc.h"
#include "protocol/all.h"

namespace {

using namespace kiv::messenger;
namespace proto = kiv::proto;
namespace async = kiv::async;

constexpr std::int64_t kRoom = 1;
constexpr std::int64_t kMe = 5;
constexpr std::int64_t kBaseMs = 1'700'000'000'000;

int listSize() { return qv::bench::scaled(2000); }
int eventCount() { return qv::bench::scaled(1000); }

proto::MessengerMessage message(const std::string& id, std::int64_t atMs,
                                std::optional<std::string> txn = std::nullopt) {
  proto::MessengerMessage m;
  m.matrixEventId = id;
  m.roomId = kRoom;
  m.senderMatrixUserId = "@x:kiv";
  m.msgType = "m.text";
  m.body = "message " + id;
  m.serverTimestamp = proto::Timestamp::fromMillisUtc(kBaseMs + atMs);
  m.clientTxnId = std::move(txn);
  return m;
}

template <class T>
QCoro::Task<T> refuse() {
  throw proto::WriteBannedException();
  co_return T{};
}

// A first page of the whole list; every send refused (the bubbles stay, failed).
class BenchRpc : public MessagesRpc {
 public:
  proto::MessengerMessageListPage page;
  QCoro::Task<proto::MessengerMessageListPage> listMessages(std::int64_t, std::optional<std::string>) override { co_return page; }
  QCoro::Task<proto::MessengerMessageListPage> listThreadMessages(std::int64_t, std::string, std::optional<std::string>) override { co_return page; }
  QCoro::Task<proto::MessengerMessage> sendMessage(std::int64_t, std::string, std::string, std::string, SendMessageOptions) override { return refuse<proto::MessengerMessage>(); }
  QCoro::Task<proto::AttachmentRef> uploadAttachment(proto::Bytes, std::string, std::string) override { return refuse<proto::AttachmentRef>(); }
  QCoro::Task<proto::AttachmentUrl> getAttachmentUrl(std::string, bool) override { return refuse<proto::AttachmentUrl>(); }
  QCoro::Task<proto::AttachmentBytes> downloadAttachment(std::string) override { return refuse<proto::AttachmentBytes>(); }
  QCoro::Task<proto::AttachmentBytes> downloadAttachmentThumbnail(std::string, std::optional<std::int64_t>, std::optional<std::int64_t>) override { return refuse<proto::AttachmentBytes>(); }
  QCoro::Task<proto::MessengerMessage> editMessage(std::int64_t, std::string, std::string, std::optional<std::vector<std::int64_t>>) override { return refuse<proto::MessengerMessage>(); }
  QCoro::Task<> deleteMessage(std::int64_t, std::string) override { co_return; }
  QCoro::Task<> sendTyping(std::int64_t, bool) override { co_return; }
  QCoro::Task<std::string> sendReaction(std::int64_t, std::string, std::string) override { return refuse<std::string>(); }
  QCoro::Task<> removeReaction(std::int64_t, std::string) override { co_return; }
  QCoro::Task<std::vector<proto::MessengerEvent>> listReactions(std::int64_t, std::vector<std::string>) override { return refuse<std::vector<proto::MessengerEvent>>(); }
  QCoro::Task<std::vector<proto::MessengerMessage>> listPinnedMessages(std::int64_t) override { return refuse<std::vector<proto::MessengerMessage>>(); }
  QCoro::Task<std::vector<std::string>> pinMessage(std::int64_t, std::string) override { return refuse<std::vector<std::string>>(); }
  QCoro::Task<std::vector<std::string>> unpinMessage(std::int64_t, std::string) override { return refuse<std::vector<std::string>>(); }
  QCoro::Task<std::vector<proto::MessengerMessage>> searchMessages(std::int64_t, std::string) override { return refuse<std::vector<proto::MessengerMessage>>(); }
  QCoro::Task<std::vector<proto::MessengerEvent>> listReadReceipts(std::int64_t) override { return refuse<std::vector<proto::MessengerEvent>>(); }
  QCoro::Task<bool> markRead(std::int64_t, std::string, std::optional<std::string>) override { co_return false; }
  QCoro::Task<bool> isTaskIntegrationAvailable(std::int64_t) override { co_return false; }
  QCoro::Task<proto::TaskLink> createTaskFromMessage(std::int64_t, std::string, std::string) override { return refuse<proto::TaskLink>(); }
};

// The controller showing the list, with a quarter of the burst's size as failed own bubbles,
// and the burst: new messages, echoes of those bubbles, edits and deletions, interleaved.
struct Fixture {
  async::VirtualScheduler sched;
  std::shared_ptr<BenchRpc> rpc = std::make_shared<BenchRpc>();
  async::Broadcast<proto::MessengerEvent> bus;
  std::unique_ptr<MessagesController> controller;
  std::vector<proto::MessengerEvent> burst;

  Fixture() {
    const int size = listSize();
    for (int i = size; i > 0; --i) rpc->page.messages.push_back(message("e" + std::to_string(i), i * 10));
    MessagesController::Args a;
    a.events = [this](std::function<void(const proto::MessengerEvent&)> fn) { return bus.listen(std::move(fn)); };
    a.roomId = kRoom;
    a.rpc = rpc;
    a.myMatrixUserId = QStringLiteral("@me:kiv");
    a.myMessengerUserId = kMe;
    a.scheduler = &sched;
    controller = std::make_unique<MessagesController>(std::move(a));
    auto init = controller->init();
    async::drain();
    const int quarter = eventCount() / 4;
    std::vector<QString> txns;
    for (int i = 0; i < quarter; ++i) {
      auto sending = controller->sendMessage(QStringLiteral("own"));
      async::drain();
    }
    const auto& shown = std::get<MessagesReady>(controller->state()).messages;
    for (const auto& m : shown) {
      if (m.clientTxnId()) txns.push_back(*m.clientTxnId());
    }
    auto typed = [&](proto::MessengerEventType type, proto::MessengerMessage m) {
      proto::MessengerEvent e;
      e.eventType = type;
      e.roomId = kRoom;
      e.message = std::move(m);
      burst.push_back(std::move(e));
    };
    using T = proto::MessengerEventType;
    for (int i = 0; i < quarter; ++i) {
      typed(T::messageCreated, message("n" + std::to_string(i), size * 10 + i));
      typed(T::messageCreated, message("o" + std::to_string(i), size * 10 + i, txns[static_cast<std::size_t>(i)].toStdString()));
      proto::MessengerMessage edit = message("e" + std::to_string(1 + (i * 7) % size), 0);
      edit.body = "edited";
      edit.editedAt = proto::Timestamp::fromMillisUtc(kBaseMs + 1);
      typed(T::messageUpdated, edit);
      proto::MessengerMessage gone = message("e" + std::to_string(1 + (i * 13 + 3) % size), 0);
      gone.deletedAt = proto::Timestamp::fromMillisUtc(kBaseMs + 2);
      typed(T::messageDeleted, gone);
    }
  }
};

void BM_MergeBurst(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto fixture = std::make_unique<Fixture>();
    state.ResumeTiming();
    for (const auto& e : fixture->burst) fixture->bus.publish(e);
    benchmark::DoNotOptimize(fixture->controller->state());
    state.PauseTiming();
    fixture.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * eventCount());
}

void BM_CopyListPerEvent(benchmark::State& state) {
  Fixture fixture;
  const QList<ChatMessage> list = std::get<MessagesReady>(fixture.controller->state()).messages;
  for (auto _ : state) {
    for (int i = 0; i < eventCount(); ++i) {
      QList<ChatMessage> copy = list;
      copy.detach();
      benchmark::DoNotOptimize(copy.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * eventCount());
}

BENCHMARK(BM_CopyListPerEvent)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergeBurst)->Unit(benchmark::kMillisecond);
QV_BENCH_RATIO("BM_MergeBurst", "BM_CopyListPerEvent",
               "one copy of the 2,000-message list per event: a new list published per change");

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  qv::bench::detectSmoke(argc, argv);
  return qv::bench::runWithRatios(argc, argv);
}
