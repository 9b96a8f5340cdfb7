// Decoding and re-encoding enumeration-bearing records against the product's own JSON reader
// and writer on the same bytes.
#include <string>

#include "bench/ratio_main.h"
#include "protocol/protocol.h"
#include "protocol/room_participant.h"

namespace {

using kiv::proto::Json;

// Built on the first call and shared by the three benchmarks, which fetch it before their timed
// loops, so building it is not measured.
const std::string& participantsText() {
  static const std::string text = [] {
    Json arr = Json::array();
    const char* roles[] = {"owner", "admin", "member"};
    const char* kinds[] = {"user", "bot", "system", "integration", "aiAgent"};
    for (int i = 0; i < qv::bench::scaled(10000); ++i) {
      // Roles repeat every 3 records and kinds every 5, so 15 records in a row cover each pairing;
      // record 7 is an admin of kind system.
      kiv::proto::RoomParticipant p{
          .messengerUserId = 1000 + i,
          .matrixUserId = "@user" + std::to_string(i) + ":example.org",
          .displayName = "User " + std::to_string(i),
          .role = kiv::proto::enumFromNameOrThrow<kiv::proto::RoomMemberRole>(roles[i % 3]),
          .participantKind =
              kiv::proto::enumFromNameOrThrow<kiv::proto::ParticipantKind>(kinds[i % 5])};
      arr.push_back(p.toJson());
    }
    return arr.dump();
  }();
  return text;
}

void parse(benchmark::State& state) {
  const std::string& text = participantsText();
  // The parsed value is a temporary, so freeing it is part of the measured time.
  for (auto _ : state) benchmark::DoNotOptimize(kiv::proto::parseJson(text));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(parse)->Unit(benchmark::kMillisecond);

void parseDecodeEncode(benchmark::State& state) {
  const std::string& text = participantsText();
  // The path is text, Json, records, Json, text. What it takes beyond parseDump is the cost of the
  // steps between Json and records.
  for (auto _ : state) {
    auto list = kiv::proto::Protocol::deserialize<std::vector<kiv::proto::RoomParticipant>>(
        kiv::proto::parseJson(text));
    benchmark::DoNotOptimize(kiv::proto::dumpJson(kiv::proto::wire::writeList(list)));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(parseDecodeEncode)->Unit(benchmark::kMillisecond);

void parseDump(benchmark::State& state) {
  const std::string& text = participantsText();
  for (auto _ : state) benchmark::DoNotOptimize(kiv::proto::dumpJson(kiv::proto::parseJson(text)));
}
BENCHMARK(parseDump)->Unit(benchmark::kMillisecond);

// The names are strings: renaming a benchmark function needs the same change here.
QV_BENCH_RATIO("parseDecodeEncode", "parseDump",
               "the same JSON parsed and written back by the product's reader and writer, no "
               "records made");

}  // namespace

QV_BENCH_MAIN()
