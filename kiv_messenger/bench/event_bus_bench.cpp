// The live event path: 20,000 WebSocket frames of the user event stream, each parsed, decoded
// to a MessengerEvent and pushed through the event bus (heartbeat handling, duplicate check,
// acknowledgement queue, fan-out to three listeners), next to the raw parse and decode of the
// same frames, and next to the same path done plainly (a set for repeats, a loop of
// listeners). Prints events per second and the ratios.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include <benchmark/benchmark.h>

#include "async/scheduler.h"
#include "async/stream.h"
#include "bench/ratio_main.h"
#include "events/messenger_event_bus.h"
#include "protocol/protocol.h"
#include "protocol/wire/json.h"

namespace {

namespace proto = kiv::proto;
using kiv::messenger::MessengerEventBus;
using proto::Json;
using proto::MessengerEvent;
using proto::MessengerEventType;

// 20,000 frames when measuring, fewer in a smoke run.
int frameCount() { return qv::bench::scaled(20'000); }

MessengerEvent makeEvent(int i) {
  const auto ts = proto::Timestamp::fromMillisUtc(1'700'000'000'000 + i);
  MessengerEvent e{.eventType = MessengerEventType::messageCreated, .serverTimestamp = ts, .roomId = 100 + i % 50};
  const int kind = i % 20;
  auto message = [&](int n) {
    return proto::MessengerMessage{.matrixEventId = "$ev" + std::to_string(n) + ":chat.example.test",
                                   .roomId = 100 + n % 50,
                                   .matrixRoomId = "!room" + std::to_string(n % 50) + ":chat.example.test",
                                   .senderMessengerUserId = 5000 + n % 7,
                                   .senderMatrixUserId = "@user" + std::to_string(n % 7) + ":chat.example.test",
                                   .msgType = "m.text",
                                   .body = "Message number " + std::to_string(n) + " with a line of ordinary text.",
                                   .serverTimestamp = ts,
                                   .senderDisplayName = "Пользователь " + std::to_string(n % 7)};
  };
  if (kind < 12) {
    e.message = message(i);  // new messages
  } else if (kind == 12) {
    e.message = message(i - 1);  // the server repeats the previous frame's message
  } else if (kind < 15) {
    e.eventType = MessengerEventType::messageUpdated;
    e.message = message(i - 5);
  } else if (kind < 17) {
    e.eventType = MessengerEventType::typingChanged;
    e.typingMatrixUserIds = std::vector<std::string>{"@user1:chat.example.test"};
    e.typingDisplayNames = std::vector<std::string>{"Пользователь 1"};
    e.typingBotMatrixUserIds = std::vector<std::string>{};
  } else if (kind == 17) {
    e.eventType = MessengerEventType::readReceiptUpdated;
    e.readReceiptEventId = "$ev" + std::to_string(i - 3) + ":chat.example.test";
    e.readReceiptUserId = 5001;
    e.readReceiptMatrixUserId = "@user1:chat.example.test";
  } else {
    e = MessengerEvent{.eventType = MessengerEventType::heartbeat, .serverTimestamp = ts};
  }
  return e;
}

// One "stream message" frame of the method-stream protocol carrying the event.
std::string frameOf(const MessengerEvent& e) {
  Json o = Json::object();
  o["className"] = "MessengerEvent";
  o["data"] = e.toJson();
  Json data = Json::object();
  data["en"] = "messenger";
  data["m"] = "userEventStream";
  data["cid"] = "7f1c7a8e-3a51-4f0e-9a43-2d1b8f6c9e10";
  data["o"] = std::move(o);
  Json frame = Json::object();
  frame["type"] = "msm";
  frame["data"] = std::move(data);
  return proto::dumpJson(frame);
}

const std::vector<std::string>& frames() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> out;
    out.reserve(frameCount());
    for (int i = 0; i < frameCount(); ++i) out.push_back(frameOf(makeEvent(i)));
    return out;
  }();
  return all;
}

MessengerEvent decodeFrame(const std::string& text) {
  Json frame = proto::parseJson(text);
  if (frame.at("type").get_ref<const std::string&>() != "msm") throw std::runtime_error("not a stream message");
  return proto::Protocol::deserializeByClassNameAs<MessengerEvent>(frame.at("data").at("o"));
}

QCoro::Task<void> confirmNothing(std::vector<std::string>) {
  co_return;
}
QCoro::Task<void> presenceNothing(std::optional<std::int64_t>, bool) {
  co_return;
}

// A bus on virtual time with three listeners over one fake server stream.
struct Pipeline {
  kiv::async::VirtualScheduler sched;
  kiv::async::Broadcast<kiv::messenger::MessengerSessionState> sessionStates;
  std::shared_ptr<kiv::async::StreamController<MessengerEvent>> server;
  std::unique_ptr<MessengerEventBus> bus;
  std::vector<kiv::async::Subscription> listeners;
  std::int64_t delivered = 0;
  std::int64_t messages = 0;

  Pipeline() {
    kiv::messenger::EventBusOptions options;
    options.scheduler = &sched;
    options.isAppActive = [] { return true; };
    options.platformLifecycleState = [] { return kiv::messenger::AppLifecycleState::resumed; };
    bus = MessengerEventBus::attachWithFactory(
        confirmNothing, [](std::exception_ptr) {}, [](std::exception_ptr) {}, sessionStates, presenceNothing,
        [this] {
          server = std::make_shared<kiv::async::StreamController<MessengerEvent>>();
          return server->stream();
        },
        options);
    listeners.push_back(bus->events().listen([this](const MessengerEvent&) { ++delivered; }));
    listeners.push_back(bus->events().listen([this](const MessengerEvent& e) {
      if (e.message) ++messages;
    }));
    listeners.push_back(bus->events().listen([](const MessengerEvent& e) { benchmark::DoNotOptimize(e.roomId); }));
  }
};

// Floor: each frame parsed and decoded into its event, no bus; every listener reads these
// events, so no path to them can do less.
void BM_RawDecode(benchmark::State& state) {
  const auto& all = frames();
  for (auto _ : state) {
    for (const auto& f : all) {
      MessengerEvent e = decodeFrame(f);
      benchmark::DoNotOptimize(e);
    }
  }
  state.SetItemsProcessed(state.iterations() * frameCount());
}

// Without an application object the stream hands each value to the bus inside add().
void BM_EventPath(benchmark::State& state) {
  const auto& all = frames();
  Pipeline p;
  for (auto _ : state) {
    for (const auto& f : all) p.server->add(decodeFrame(f));
  }
  state.SetItemsProcessed(state.iterations() * frameCount());
  state.counters["delivered_per_pass"] = static_cast<double>(p.delivered) / static_cast<double>(state.iterations());
  if (p.delivered == 0) state.SkipWithError("the bus delivered no event");
}

// The plain version of the path: each frame parsed and decoded, heartbeats dropped, a message
// seen before dropped (a plain set of event ids), the rest queued for acknowledgement and
// handed to three listeners of the same work as the bus's. The least a path that drops the same
// frames and delivers the same events can do.
void BM_PlainDispatch(benchmark::State& state) {
  const auto& all = frames();
  std::int64_t delivered = 0;
  std::int64_t messages = 0;
  const std::vector<std::function<void(const MessengerEvent&)>> listeners = {
      [&delivered](const MessengerEvent&) { ++delivered; },
      [&messages](const MessengerEvent& e) {
        if (e.message) ++messages;
      },
      [](const MessengerEvent& e) { benchmark::DoNotOptimize(e.roomId); }};
  for (auto _ : state) {
    std::unordered_set<std::string> seen;
    std::vector<std::string> acks;
    for (const auto& f : all) {
      MessengerEvent e = decodeFrame(f);
      if (e.eventType == MessengerEventType::heartbeat) continue;
      if (e.message && e.eventType == MessengerEventType::messageCreated &&
          !seen.insert(e.message->matrixEventId).second) {
        continue;
      }
      if (e.message) acks.push_back(e.message->matrixEventId);
      for (const auto& listen : listeners) listen(e);
    }
    benchmark::DoNotOptimize(acks.data());
  }
  state.SetItemsProcessed(state.iterations() * frameCount());
  if (delivered == 0) state.SkipWithError("the plain dispatch delivered no event");
}

// The bus alone on events decoded beforehand.
void BM_BusOnly(benchmark::State& state) {
  std::vector<MessengerEvent> events;
  for (const auto& f : frames()) events.push_back(decodeFrame(f));
  Pipeline p;
  for (auto _ : state) {
    for (const auto& e : events) p.server->add(e);
  }
  state.SetItemsProcessed(state.iterations() * frameCount());
}

BENCHMARK(BM_RawDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EventPath)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BusOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainDispatch)->Unit(benchmark::kMillisecond);
QV_BENCH_RATIO("BM_EventPath", "BM_RawDecode",
               "the same frames parsed and decoded into events, no bus");
QV_BENCH_RATIO("BM_EventPath", "BM_PlainDispatch",
               "the same frames decoded, heartbeats and repeats dropped, acks queued, three listeners "
               "called in a plain loop");
QV_BENCH_RATIO("BM_BusOnly", "BM_RawDecode",
               "the same frames parsed and decoded into events, no bus");

}  // namespace

QV_BENCH_MAIN()
