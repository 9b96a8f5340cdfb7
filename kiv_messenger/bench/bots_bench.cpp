// The bot administration list arrives unpaged: decoding 5,000 bots plus the list model's build
// (commands and read mode computed once per record on arrival), beside a plain JSON parse of
// the same body.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/ratio_main.h"
#include "bots/bot_management_screen.h"
#include "bots/kiv_messenger_bots.h"
#include "protocol/protocol.h"

namespace {

std::string body() {
  const int count = qv::bench::scaled(5000);
  kiv::proto::Json list = kiv::proto::Json::array();
  for (int i = 0; i < count; ++i) {
    kiv::proto::Bot b;
    b.id = i + 1;
    b.messengerUserId = 10'000 + i;
    b.tenantId = 1;
    b.name = "Bot number " + std::to_string(i);
    b.ownerEmail = "owner" + std::to_string(i % 50) + "@example.test";
    b.accessToken = "kivbot_CANARY-listed-token-never-shown";
    b.capabilities = "read_only,send_messages";
    b.commandsJson = i % 3 == 0 ? std::string(R"([{"command":"start","description":"Begin"},)"
                                              R"({"command":"help","description":"What I do"}])")
                                : std::string("not json");
    b.readMode = i % 2 ? "read_all" : "read_addressed";
    b.description = "Posts deploy notices for team " + std::to_string(i % 40);
    b.discoverable = i % 5 == 0;
    b.createdAt = kiv::proto::Timestamp::fromMicros(1'700'000'000'000'000LL + i);
    list.push_back(b.toJson());
  }
  return list.dump();
}

const std::string& listBody() {
  static const std::string b = body();
  return b;
}

// Floor: the JSON parse alone; every row's text comes from this body, so no list can be shown
// without parsing it once.
void BM_ParseOnly(benchmark::State& state) {
  for (auto _ : state) {
    auto json = kiv::proto::Json::parse(listBody());
    benchmark::DoNotOptimize(json.size());
  }
}

// The decode into records and the list's own model build: the token dropped and the readers
// run once per record, as the rows keep them.
void BM_DecodeAndRows(benchmark::State& state) {
  kiv::messenger::BotRowsModel model;
  for (auto _ : state) {
    auto bots = kiv::proto::Protocol::deserialize<std::vector<kiv::proto::Bot>>(
        kiv::proto::Json::parse(listBody()));
    model.setBots(std::move(bots));
    benchmark::DoNotOptimize(model.rows().size());
  }
  state.counters["rows"] = static_cast<double>(model.rows().size());
  if (model.rows().empty()) state.SkipWithError("the list made no row");
}

BENCHMARK(BM_ParseOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeAndRows)->Unit(benchmark::kMillisecond);
QV_BENCH_RATIO("BM_DecodeAndRows", "BM_ParseOnly",
               "the JSON parse of the same body alone: no records, no rows");

}  // namespace

QV_BENCH_MAIN()
