// Cost of decoding and re-encoding the chat list and the live event stream, measured against
// floors of the same run that use the product's own JSON reader and writer (depth limit and
// UTF-8 handling included): parsing alone for decoding, parsing plus writing for the round trip.
//
//   bench_records [--benchmark_filter=...]
#include <cstdio>
#include <string>
#include <vector>

#include "bench/ratio_main.h"

#include "protocol/messenger_event.h"
#include "protocol/protocol.h"
#include "protocol/room_summary.h"

namespace kiv::proto {
namespace {

// Events take their room ids from this full number, not from roomCount(), so the event texts do
// not depend on how far the room list is scaled.
const int kRoomsFull = 1000;
int roomCount() { return qv::bench::scaled(kRoomsFull); }
int eventCount() { return qv::bench::scaled(10000); }

Timestamp at(std::int64_t ms) { return Timestamp::fromMillisUtc(ms); }

// The fields follow from the index alone, so each run with the same count gives the same bytes.
// The moduli differ, which mixes sparse and full records: room 1 has no optional block, while room
// 0 passes every test below.
std::string roomListText() {
  std::vector<RoomSummary> rooms;
  rooms.reserve(roomCount());
  // A fixed base in milliseconds instead of the clock. Room 2, for example, has its last message
  // at t0 + 1994.
  const std::int64_t t0 = 1'700'000'000'000;
  for (int i = 0; i < roomCount(); ++i) {
    RoomSummary r{.id = 10'000 + i,
                  .name = "Room number " + std::to_string(i),
                  .lastMessagePreview = "The last thing somebody said in room " + std::to_string(i),
                  .lastMessageAt = at(t0 + i * 997),
                  .unreadCount = i % 17,
                  .archived = i % 11 == 0,
                  .muted = i % 5 == 0,
                  .roomType = i % 3 == 0 ? RoomType::direct : RoomType::group};
    if (i % 3 == 0) {
      r.directPeerMessengerUserId = 500 + i;
      r.directPeerKind = ParticipantKind::user;
      r.avatarUrl = "mxc://kiv/avatar" + std::to_string(i);
    }
    if (i % 7 == 0) r.pinnedAt = at(t0 - i);
    // Runs after the direct-peer block and overrides the type. Room 30 passes both tests, so it is
    // a support room that also carries the peer fields. Of rooms 0 to 29, 3 are support, 9 direct
    // and 18 group.
    if (i % 10 == 0) {
      r.roomType = RoomType::support;
      r.productId = 3;
      r.productKey = "shop";
      r.productName = "Shop";
      r.supportTicketStage = "in_progress";
      r.supportAwaitingSince = at(t0 + i);
      r.supportViewerIsRequester = false;
    }
    rooms.push_back(std::move(r));
  }
  return dumpJson(wire::writeList(rooms));
}

// Makes a repeating pattern of ten frames: three messages, then one each of typing, read receipt,
// presence, reaction, call candidates, conference and keep-alive. Changing a case changes the mix,
// and with it what the event figures mean.
std::vector<std::string> eventTexts() {
  const std::string body1k = [] {
    std::string s;
    // ASCII with characters that need escaping, cut to exactly 1 KB.
    while (s.size() < 1024) s += "Lorem ipsum \"dolor\" sit amet,\tconsectetur adipiscing elit.\n";
    // The loop overshoots, and this cuts the surplus. With ASCII alone, the cut cannot split a
    // character. In JSON the body takes more than 1024 bytes, since quotes, tabs and line ends are
    // escaped.
    s.resize(1024);
    return s;
  }();
  std::vector<std::string> out;
  out.reserve(eventCount());
  const std::int64_t t0 = 1'700'000'000'000;
  for (int i = 0; i < eventCount(); ++i) {
    MessengerEvent e{.eventType = MessengerEventType::heartbeat, .serverTimestamp = at(t0 + i)};
    switch (i % 10) {
      case 0:
      case 1:
      case 2: {  // messages with 1 KB bodies
        e.eventType = i % 10 == 2 ? MessengerEventType::messageUpdated : MessengerEventType::messageCreated;
        // Set before the message is built, because the initialiser below reads *e.roomId twice.
        // Event 2341 gets room 10341.
        e.roomId = 10'000 + i % kRoomsFull;
        MessengerMessage m{.matrixEventId = "$ev" + std::to_string(i) + ":kiv",
                           .roomId = *e.roomId,
                           .matrixRoomId = "!room" + std::to_string(*e.roomId) + ":kiv",
                           .senderMessengerUserId = 700 + i % 50,
                           .senderMatrixUserId = "@user" + std::to_string(i % 50) + ":kiv",
                           .msgType = "m.text",
                           .body = body1k,
                           .serverTimestamp = at(t0 + i),
                           .clientTxnId = "txn-" + std::to_string(i),
                           .senderDisplayName = "User " + std::to_string(i % 50)};
        // Multiples of 30 and of 20 both end in case 0, so only created messages get these extras.
        // Of events 0 to 59, 0 and 30 carry content, and 0, 20 and 40 carry mentions.
        if (i % 30 == 0) m.content = Bytes{'{', '"', 'k', '"', ':', '1', '}'};
        if (i % 20 == 0) m.mentionedMessengerUserIds = std::vector<std::int64_t>{701, 702};
        e.message = std::move(m);
        break;
      }
      case 3:
        e.eventType = MessengerEventType::typingChanged;
        e.roomId = 10'000 + i % kRoomsFull;
        e.typingMatrixUserIds = std::vector<std::string>{"@user1:kiv", "@user2:kiv"};
        e.typingDisplayNames = std::vector<std::string>{"User 1", "User 2"};
        e.typingBotMatrixUserIds = std::vector<std::string>{};
        break;
      case 4:
        e.eventType = MessengerEventType::readReceiptUpdated;
        e.roomId = 10'000 + i % kRoomsFull;
        // Points back at the created message that opens the same group of ten: event 14 names
        // $ev10:kiv.
        e.readReceiptEventId = "$ev" + std::to_string(i - 4) + ":kiv";
        e.readReceiptUserId = 700 + i % 50;
        e.readReceiptMatrixUserId = "@user" + std::to_string(i % 50) + ":kiv";
        break;
      case 5:
        e.eventType = MessengerEventType::presenceUpdated;
        // No room id here: presence belongs to a user. The last activity lies one second before
        // the event's own time.
        e.presenceUserId = 700 + i % 50;
        e.presenceOnline = i % 2 == 0;
        e.presenceLastActiveAt = at(t0 + i - 1000);
        break;
      case 6:
        e.eventType = MessengerEventType::reactionChanged;
        e.roomId = 10'000 + i % kRoomsFull;
        // Steps back to the start of the group of ten, as the read receipt does: event 16 names
        // $ev10:kiv.
        e.reactionTargetEventId = "$ev" + std::to_string(i - 6) + ":kiv";
        // The one text in the events outside ASCII. It takes four bytes in UTF-8, so the reader
        // and writer meet a multi-byte character.
        e.reactionKey = "\U0001F44D";
        e.reactionReactorMatrixUserId = "@user3:kiv";
        e.reactionEventId = "$re" + std::to_string(i) + ":kiv";
        e.reactionRedacted = false;
        break;
      case 7:
        e.eventType = MessengerEventType::callCandidates;
        e.roomId = 10'000 + i % kRoomsFull;
        // One such event falls in each group of ten, so i / 10 gives each its own call: event 17
        // is call-1.
        e.callId = "call-" + std::to_string(i / 10);
        e.callPartyId = "party-a";
        e.callVersion = "1";
        e.callCandidates = std::vector<CallIceCandidate>{
            {.candidate = "candidate:1 1 udp 2122260223 192.0.2.1 54400 typ host", .sdpMid = "0", .sdpMLineIndex = 0},
            {.candidate = "candidate:2 1 udp 1686052607 198.51.100.7 54400 typ srflx", .sdpMid = "0",
             .sdpMLineIndex = 0}};
        break;
      case 8:
        e.eventType = MessengerEventType::conferenceUpdated;
        e.roomId = 10'000 + i % kRoomsFull;
        e.conferenceConfId = "conf-" + std::to_string(i / 10);
        e.conferenceMembers = std::vector<ConferenceMember>{
            {.messengerUserId = 701, .partyId = "p1", .joinedAt = at(t0)},
            {.messengerUserId = 702, .partyId = "p2", .joinedAt = at(t0 + 5)}};
        break;
      // Keeps the heartbeat type and time set at the top, which makes it the smallest frame.
      default:  // keep-alive
        break;
    }
    // One text per event, because each frame is parsed by itself and not as part of an array.
    out.push_back(dumpJson(e.toJson()));
  }
  return out;
}

// The list is built once, on the first call, and keeps that size. The benchmarks call this inside
// their timed loops, which is cheap only because main has already built it.
const std::string& rooms() {
  static const std::string text = roomListText();
  return text;
}

const std::vector<std::string>& events() {
  static const std::vector<std::string> texts = eventTexts();
  return texts;
}

// Adds up the texts in 64 bits, since the total is later multiplied by the iteration count.
std::int64_t bytesOf(const std::vector<std::string>& texts) {
  std::int64_t n = 0;
  for (const auto& t : texts) n += static_cast<std::int64_t>(t.size());
  return n;
}

// --- chat list --------------------------------------------------------------------------------

void Rooms_Parse(benchmark::State& state) {
  for (auto _ : state) {
    Json j = parseJson(rooms());
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(rooms().size()));
}

void Rooms_ParseDump(benchmark::State& state) {
  for (auto _ : state) {
    std::string out = dumpJson(parseJson(rooms()));
    benchmark::DoNotOptimize(out);
  }
  // Throughput counts the input text only, not the text written, so it compares directly with
  // parsing alone.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(rooms().size()));
}

void Rooms_Decode(benchmark::State& state) {
  for (auto _ : state) {
    // Parsing is included, so the work of making records is the difference to Rooms_Parse. The
    // list also dies inside the loop, and freeing it counts.
    auto list = Protocol::deserialize<std::vector<RoomSummary>>(parseJson(rooms()));
    benchmark::DoNotOptimize(list);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(rooms().size()));
}

void Rooms_DecodeEncode(benchmark::State& state) {
  for (auto _ : state) {
    auto list = Protocol::deserialize<std::vector<RoomSummary>>(parseJson(rooms()));
    std::string out = dumpJson(wire::writeList(list));
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(rooms().size()));
}

// --- event stream -----------------------------------------------------------------------------

void Events_Parse(benchmark::State& state) {
  // One iteration is the whole stream, so the time shown is for all frames and not for one.
  for (auto _ : state) {
    for (const auto& t : events()) {
      Json j = parseJson(t);
      benchmark::DoNotOptimize(j);
    }
  }
  state.SetBytesProcessed(state.iterations() * bytesOf(events()));
}

void Events_ParseDump(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& t : events()) {
      std::string out = dumpJson(parseJson(t));
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetBytesProcessed(state.iterations() * bytesOf(events()));
}

void Events_Decode(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& t : events()) {
      auto e = Protocol::deserialize<MessengerEvent>(parseJson(t));
      benchmark::DoNotOptimize(e);
    }
  }
  state.SetBytesProcessed(state.iterations() * bytesOf(events()));
}

void Events_DecodeEncode(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& t : events()) {
      auto e = Protocol::deserialize<MessengerEvent>(parseJson(t));
      std::string out = dumpJson(e.toJson());
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetBytesProcessed(state.iterations() * bytesOf(events()));
}

BENCHMARK(Rooms_Parse)->Unit(benchmark::kMillisecond);
BENCHMARK(Rooms_Decode)->Unit(benchmark::kMillisecond);
BENCHMARK(Rooms_ParseDump)->Unit(benchmark::kMillisecond);
BENCHMARK(Rooms_DecodeEncode)->Unit(benchmark::kMillisecond);
BENCHMARK(Events_Parse)->Unit(benchmark::kMillisecond);
BENCHMARK(Events_Decode)->Unit(benchmark::kMillisecond);
BENCHMARK(Events_ParseDump)->Unit(benchmark::kMillisecond);
BENCHMARK(Events_DecodeEncode)->Unit(benchmark::kMillisecond);

// Each pair names the measured benchmark first and its floor second. Both must read the same text,
// or the ratio would compare different work.
QV_BENCH_RATIO("Rooms_Decode", "Rooms_Parse",
               "the same room list parsed by the product's JSON reader, no records made");
QV_BENCH_RATIO("Rooms_DecodeEncode", "Rooms_ParseDump",
               "the same room list parsed and written back as JSON, no records made");
QV_BENCH_RATIO("Events_Decode", "Events_Parse",
               "the same frames parsed by the product's JSON reader, no events made");
QV_BENCH_RATIO("Events_DecodeEncode", "Events_ParseDump",
               "the same frames parsed and written back as JSON, no events made");

}  // namespace
}  // namespace kiv::proto

int main(int argc, char** argv) {
  // Comes before the first request for a count: the print below builds both texts, and a size
  // chosen after that would not reach them.
  qv::bench::detectSmoke(argc, argv);
  // Besides reporting the sizes, this builds the room and event texts, which keeps that work out
  // of the first benchmark's time.
  std::printf("room list: %d rooms, %zu bytes; events: %d, %lld bytes\n", kiv::proto::roomCount(),
              kiv::proto::rooms().size(), kiv::proto::eventCount(),
              static_cast<long long>(kiv::proto::bytesOf(kiv::proto::events())));
  return qv::bench::runWithRatios(argc, argv);
}
