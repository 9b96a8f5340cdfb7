// The messages controller merging a burst of 1,000 live events (new messages, echoes of
// bubbles of this client, edits, deletions) into a 2,000-message list, next to the same burst
// merged into that list in place through an id index with nothing else around it.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QHash>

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

// Where each event id and each bubble's transaction id sits: ranks count from the oldest item,
// so a message put in front moves no other entry.
struct IdIndex {
  qsizetype top = -1;
  QHash<QString, qsizetype> byEvent;
  QHash<QString, qsizetype> byTxn;
};

IdIndex indexOf(const QList<ChatMessage>& list) {
  IdIndex index;
  index.top = list.size() - 1;
  for (qsizetype p = 0; p < list.size(); ++p) {
    const ChatMessage& m = list[p];
    if (m.matrixEventId()) index.byEvent.insert(*m.matrixEventId(), index.top - p);
    if (m.clientTxnId() && m.status() != ChatMessageStatus::sent) index.byTxn.insert(*m.clientTxnId(), index.top - p);
  }
  return index;
}

// The burst merged into the list in place through its id index, as the controller's rule
// merges it.
QList<ChatMessage> mergeInPlace(QList<ChatMessage> list, IdIndex& index, const std::vector<proto::MessengerEvent>& burst) {
  qsizetype& top = index.top;
  auto& byEvent = index.byEvent;
  auto& byTxn = index.byTxn;
  using T = proto::MessengerEventType;
  for (const auto& e : burst) {
    const proto::MessengerMessage& m = *e.message;
    const QString eventId = QString::fromStdString(m.matrixEventId);
    if (e.eventType == T::messageCreated) {
      if (m.clientTxnId) {
        const auto txn = byTxn.constFind(QString::fromStdString(*m.clientTxnId));
        if (txn != byTxn.cend()) {
          ChatMessage& bubble = list[top - *txn];
          bubble = ChatMessage::fromServer(m, std::nullopt, bubble.localImageBytes());
          byEvent.insert(eventId, *txn);
          byTxn.erase(txn);
          continue;
        }
      }
      if (byEvent.contains(eventId)) continue;
      list.prepend(ChatMessage::fromServer(m));
      byEvent.insert(eventId, ++top);
      continue;
    }
    const auto at = byEvent.constFind(eventId);
    if (at == byEvent.cend() || std::as_const(list)[top - *at].isDeleted()) continue;
    ChatMessage& item = list[top - *at];
    item = e.eventType == T::messageDeleted ? item.withDelete(m.deletedAt ? *m.deletedAt : m.serverTimestamp)
                                            : item.withServerEdit(m);
  }
  return list;
}

// The floor: the least work that gives the same list on screen, an in-place merge through an id
// index. The index is made before the clock, as the controller keeps its own from before the
// burst: the burst pays only for its look-ups and changes.
void BM_MergeInPlace(benchmark::State& state) {
  Fixture fixture;
  const QList<ChatMessage> shown = std::get<MessagesReady>(fixture.controller->state()).messages;
  const IdIndex shownIndex = indexOf(shown);
  QList<ChatMessage> merged;
  for (auto _ : state) {
    state.PauseTiming();
    QList<ChatMessage> list = shown;
    list.detach();
    IdIndex index = shownIndex;
    index.byEvent.detach();
    index.byTxn.detach();
    merged = {};
    state.ResumeTiming();
    QList<ChatMessage> out = mergeInPlace(std::move(list), index, fixture.burst);
    benchmark::DoNotOptimize(out.data());
    state.PauseTiming();
    merged = std::move(out);
    index = {};
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * eventCount());
  // Held to the controller's result, so the floor stays a floor of the same work.
  for (const auto& e : fixture.burst) fixture.bus.publish(e);
  if (merged != std::get<MessagesReady>(fixture.controller->state()).messages) {
    state.SkipWithError("the in-place merge left another list than the controller");
  }
}

BENCHMARK(BM_MergeInPlace)->Unit(benchmark::kMillisecond);
// A fixed count: each iteration first builds a fresh controller outside the clock (seconds of
// setup against a burst of about a millisecond), and the clock alone would ask for hundreds.
BENCHMARK(BM_MergeBurst)->Iterations(40)->Unit(benchmark::kMillisecond);
QV_BENCH_RATIO("BM_MergeBurst/iterations:40", "BM_MergeInPlace",
               "the least work for the same list: the burst merged in place through an id index made before it");

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  qv::bench::detectSmoke(argc, argv);
  return qv::bench::runWithRatios(argc, argv);
}
