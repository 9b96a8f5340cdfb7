// One keystroke's work on the chat list over 5,000 rooms (the flat list with the name search,
// the unread count and the support inbox filter), with the lower-cased texts kept from the last
// keystroke and just after they were cleared, next to a floor: lower-casing and matching the
// same names in a plain loop. Then the first painted frame of a 10,000-room list offscreen next
// to a plain list view of the same names.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QListView>
#include <QStringListModel>

#include "bench/ratio_main.h"
#include "chats/chat_list_rules.h"
#include "chats/chats_widgets.h"

namespace {

using quorvale::RoomSummary;
using quorvale::RoomVector;

const char* kWords[] = {"team", "lunch", "design", "support", "league", "hike", "crew", "notes"};

RoomVector makeRooms(int n) {
  RoomVector rooms;
  rooms.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    RoomSummary r;
    r.id = i + 1;
    r.name = std::string(kWords[i % 8]) + " " + kWords[(i / 8) % 8] + " " + std::to_string(i);
    r.roomType = i % 5 == 0 ? kiv::proto::RoomType::support : kiv::proto::RoomType::group;
    r.unreadCount = i % 3;
    r.lastMessagePreview = "Last message number " + std::to_string(i);
    r.lastMessageAt = kiv::proto::Timestamp::fromMillisUtc(1'760'000'000'000 - i * 60'000LL);
    if (i % 5 == 0) {
      r.supportRequesterName = "Requester " + std::to_string(i);
      r.supportRequesterRole = i % 2 ? "coach" : "parent";
      r.productName = "League";
    }
    rooms.push_back(std::move(r));
  }
  return rooms;
}

const quorvale::QuorvaleL10nEn kStrings;
const QString kQuery = QStringLiteral("team lunch");

// The work of one keystroke. `warm`: the lower-cased texts kept from the previous keystroke,
// as while typing; cold: the cache just cleared, as after the rooms changed.
void keystroke(benchmark::State& state, bool warm) {
  const auto rooms = makeRooms(qv::bench::scaled(5000));
  const quorvale::RoomsInFolder none = [](const std::string&) { return RoomVector{}; };
  quorvale::RoomSearchTexts names;
  quorvale::RoomSearchTexts inboxTexts;
  for (auto _ : state) {
    if (!warm) {
      names.clear();
      inboxTexts.clear();
    }
    auto flat = quorvale::flatRooms(rooms, quorvale::ChatsFilter::all, kQuery, std::nullopt, none, &names);
    const int unread = quorvale::unreadChatCount(rooms);
    auto inbox = quorvale::filterSupportRooms(rooms, false, {}, kStrings, quorvale::SupportPeriod::all,
                                              kQuery, std::nullopt, {}, &inboxTexts);
    benchmark::DoNotOptimize(flat);
    benchmark::DoNotOptimize(unread);
    benchmark::DoNotOptimize(inbox);
  }
}

void ChatList_Keystroke(benchmark::State& state) { keystroke(state, true); }
BENCHMARK(ChatList_Keystroke)->Unit(benchmark::kMicrosecond);

void ChatList_KeystrokeAfterRoomChange(benchmark::State& state) { keystroke(state, false); }
BENCHMARK(ChatList_KeystrokeAfterRoomChange)->Unit(benchmark::kMicrosecond);

void ChatList_Floor(benchmark::State& state) {
  const auto rooms = makeRooms(qv::bench::scaled(5000));
  for (auto _ : state) {
    int hits = 0;
    for (const auto& r : rooms) hits += QString::fromStdString(*r.name).toLower().contains(kQuery);
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(ChatList_Floor)->Unit(benchmark::kMicrosecond);

void ChatList_FirstFrame(benchmark::State& state) {
  const auto rooms = makeRooms(qv::bench::scaled(10000));
  auto strings = std::make_shared<quorvale::QuorvaleL10nEn>();
  for (auto _ : state) {
    quorvale::ChatListModel model(strings);
    std::vector<quorvale::ChatListEntry> entries;
    entries.reserve(rooms.size());
    for (const auto& r : rooms) {
      quorvale::ChatListEntry e;
      e.room = r;
      entries.push_back(std::move(e));
    }
    model.setEntries(std::move(entries));
    quorvale::ChatRowsView view(&model);
    view.resize(420, 800);
    QPixmap frame = view.grab();
    benchmark::DoNotOptimize(frame);
    state.counters["rowsPainted"] = view.delegate().paintedRows();
  }
}
BENCHMARK(ChatList_FirstFrame)->Unit(benchmark::kMillisecond);

void PlainList_FirstFrame(benchmark::State& state) {
  const auto rooms = makeRooms(qv::bench::scaled(10000));
  for (auto _ : state) {
    QStringList names;
    names.reserve(static_cast<qsizetype>(rooms.size()));
    for (const auto& r : rooms) names.push_back(QString::fromStdString(*r.name));
    QStringListModel model(names);
    QListView view;
    view.setModel(&model);
    view.resize(420, 800);
    QPixmap frame = view.grab();
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(PlainList_FirstFrame)->Unit(benchmark::kMillisecond);

QV_BENCH_RATIO("ChatList_Keystroke", "ChatList_Floor");
QV_BENCH_RATIO("ChatList_KeystrokeAfterRoomChange", "ChatList_Floor");
QV_BENCH_RATIO("ChatList_FirstFrame", "PlainList_FirstFrame");

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  return qv::bench::runWithRatios(argc, argv);
}
