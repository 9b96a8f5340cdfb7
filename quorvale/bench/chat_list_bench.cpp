// One keystroke's work on the chat list over 5,000 rooms (the flat list with the name search,
// the unread count and the support inbox filter), with the lower-cased texts kept from the last
// keystroke and just after a room changed, next to two floors: lower-casing and matching the
// same names in a plain loop (the name search alone), and the whole keystroke done plainly
// (names and support texts made and matched afresh, the unread rooms counted). Then the first
// painted frame of a 10,000-room list offscreen next to a plain list view of the same names. Then 50 incoming messages through the rooms facade,
// the chat list controller and the chat list screen of an account with 10,000 rooms, next to
// the same messages into an account of 16 rooms (the demo's size); both count the room-list
// pages asked for during the messages, which must be none. The account's screen lies on the
// Sunset wallpaper, as in the program: its rows pick their ink by what lies under them. Then the first load of an account
// with 10,000 rooms, from the screen made to its painted list, next to the same pages joined
// and their names painted in a plain list view.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <deque>

#include <QApplication>
#include <QListView>
#include <QStringListModel>

#include "async/completion.h"
#include "async/detach.h"
#include "async/stream.h"
#include "events/messenger_event_bus.h"
#include "rooms/kiv_messenger_rooms.h"
#include "ui/wallpaper.h"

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
// A letter typed and taken back: each keystroke asks a query other than the one before.
const std::vector<QString> kQueries = {QStringLiteral("team lunc"), kQuery};
// Three queries in turn, none the extension of the one before or among the last two asked:
// every keystroke looks at every room again.
const std::vector<QString> kNewQueries = {kQuery, QStringLiteral("design crew"),
                                          QStringLiteral("support notes")};

// The work of one keystroke, the last letter typed or taken back. `warm`: the lower-cased
// texts kept from the previous keystroke, as while typing; otherwise one room's name and
// preview changed since (a message came in and the room was renamed): the screen keeps its
// texts and only that room's are made again.
void keystroke(benchmark::State& state, bool warm, const std::vector<QString>& queries = kQueries) {
  auto rooms = makeRooms(qv::bench::scaled(5000));
  const quorvale::RoomsInFolder none = [](const std::string&) { return RoomVector{}; };
  quorvale::RoomSearchTexts names;
  quorvale::RoomSearchTexts inboxTexts;
  quorvale::RoomRefs found;
  quorvale::RoomRefs inbox;
  int changes = 0;
  std::size_t keystrokes = 0;
  for (auto _ : state) {
    const QString& query = queries[keystrokes++ % queries.size()];
    if (!warm) {
      auto& changed = rooms[static_cast<std::size_t>(changes * 5) % rooms.size()];
      changed.name = "team lunch renamed " + std::to_string(changes);
      changed.lastMessagePreview = "Message number " + std::to_string(changes);
      ++changes;
    }
    // As the screens do it: the rows point into the list, no room is copied.
    found = quorvale::flatRoomRefs(rooms, false, quorvale::ChatsFilter::all, query, &names);
    const int unread = quorvale::unreadChatCount(rooms);
    inbox = quorvale::supportRoomRefs(rooms, false, {}, kStrings, quorvale::SupportPeriod::all, query,
                                      std::nullopt, {}, &inboxTexts);
    benchmark::DoNotOptimize(found.data());
    benchmark::DoNotOptimize(unread);
    benchmark::DoNotOptimize(inbox.data());
  }
  state.counters["found"] = static_cast<double>(found.size());
  state.counters["inbox"] = static_cast<double>(inbox.size());
  if (found.empty() || inbox.empty()) state.SkipWithError("the keystroke found no room");
}

void ChatList_Keystroke(benchmark::State& state) { keystroke(state, true); }
BENCHMARK(ChatList_Keystroke)->Unit(benchmark::kMicrosecond);

void ChatList_KeystrokeAfterRoomChange(benchmark::State& state) { keystroke(state, false); }
BENCHMARK(ChatList_KeystrokeAfterRoomChange)->Unit(benchmark::kMicrosecond);

void ChatList_KeystrokeNewQuery(benchmark::State& state) { keystroke(state, true, kNewQueries); }
BENCHMARK(ChatList_KeystrokeNewQuery)->Unit(benchmark::kMicrosecond);

// Floor: the name search alone, plainly: each name lower-cased and matched; a keystroke must
// at least test every name against the query.
void ChatList_Floor(benchmark::State& state) {
  const auto rooms = makeRooms(qv::bench::scaled(5000));
  int hits = 0;
  std::size_t keystrokes = 0;
  for (auto _ : state) {
    const QString& query = kQueries[keystrokes++ % 2];
    hits = 0;
    for (const auto& r : rooms) hits += QString::fromStdString(*r.name).toLower().contains(query);
    benchmark::DoNotOptimize(hits);
  }
  state.counters["found"] = hits;
  if (hits == 0) state.SkipWithError("the plain loop matched no name");
}
BENCHMARK(ChatList_Floor)->Unit(benchmark::kMicrosecond);

// The same keystroke without kept texts: every name and support text made, lower-cased and
// matched afresh, the unread rooms counted, the matches collected as references.
void ChatList_PlainKeystroke(benchmark::State& state) {
  const auto rooms = makeRooms(qv::bench::scaled(5000));
  std::size_t found = 0;
  std::size_t inbox = 0;
  std::size_t keystrokes = 0;
  for (auto _ : state) {
    const QString& query = kQueries[keystrokes++ % 2];
    quorvale::RoomRefs names;
    quorvale::RoomRefs support;
    int unread = 0;
    for (const auto& r : rooms) {
      if (QString::fromStdString(r.name.value_or("")).toLower().contains(query)) names.push_back(&r);
      if (r.unreadCount > 0 && !r.archived) ++unread;
      const QString text = quorvale::supportRowTitle(r, kStrings) + QLatin1Char('\n') +
                           QString::fromStdString(r.supportRequesterRole.value_or("")) + QLatin1Char('\n') +
                           quorvale::supportProjectLabel(r) + QLatin1Char('\n') +
                           QString::fromStdString(r.lastMessagePreview.value_or(""));
      if (text.toLower().contains(query)) support.push_back(&r);
    }
    found = names.size();
    inbox = support.size();
    benchmark::DoNotOptimize(names.data());
    benchmark::DoNotOptimize(support.data());
    benchmark::DoNotOptimize(unread);
  }
  state.counters["found"] = static_cast<double>(found);
  state.counters["inbox"] = static_cast<double>(inbox);
  if (found == 0 || inbox == 0) state.SkipWithError("the plain keystroke found no room");
}
BENCHMARK(ChatList_PlainKeystroke)->Unit(benchmark::kMicrosecond);

void ChatList_FirstFrame(benchmark::State& state) {
  const auto rooms = makeRooms(qv::bench::scaled(10000));
  auto strings = std::make_shared<quorvale::QuorvaleL10nEn>();
  for (auto _ : state) {
    quorvale::ChatListModel model(strings);
    std::vector<quorvale::ChatListEntry> entries;
    entries.reserve(rooms.size());
    for (const auto& r : rooms) {
      quorvale::ChatListEntry e;
      e.room = std::make_shared<const RoomSummary>(r);
      entries.push_back(std::move(e));
    }
    model.setEntries(std::move(entries));
    quorvale::ChatRowsView view(&model);
    view.resize(420, 800);
    QPixmap frame = view.grab();
    benchmark::DoNotOptimize(frame);
    state.counters["rowsPainted"] = view.delegate().paintedRows();
    if (view.delegate().paintedRows() == 0) state.SkipWithError("the frame painted no row");
  }
}
BENCHMARK(ChatList_FirstFrame)->Unit(benchmark::kMillisecond);

// Floor: the same names in a plain list view, first frame grabbed; one name is the least a row
// shows. The view declares equal rows, so it measures only the rows the frame shows: a row's
// height follows from its kind, not from its texts, so no list need read the 10,000 rooms'
// texts to lay out the first screen.
void PlainList_FirstFrame(benchmark::State& state) {
  const auto rooms = makeRooms(qv::bench::scaled(10000));
  for (auto _ : state) {
    QStringList names;
    names.reserve(static_cast<qsizetype>(rooms.size()));
    for (const auto& r : rooms) names.push_back(QString::fromStdString(*r.name));
    QStringListModel model(names);
    QListView view;
    view.setUniformItemSizes(true);
    view.setModel(&model);
    view.resize(420, 800);
    QPixmap frame = view.grab();
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(PlainList_FirstFrame)->Unit(benchmark::kMillisecond);

QCoro::Task<kiv::proto::RoomListPage> pageOf(kiv::proto::RoomListPage page) { co_return page; }

// A signed-in account's chat list screen over a facade whose pages come from `rooms`, fed
// messages through the event bus as the server's stream would.
struct AccountScreen {
  // The pages are served out of `source`, which the caller keeps alive: nothing is copied
  // but each page as it is asked for.
  explicit AccountScreen(const RoomVector& source) {
    const RoomVector* rooms = &source;
    namespace km = kiv::messenger;
    bus = km::MessengerEventBus::attachWithFactory(
        [](std::vector<std::string>) -> QCoro::Task<void> { co_return; },
        [](std::exception_ptr) {}, [](std::exception_ptr) {}, sessionStates,
        [](std::optional<std::int64_t>, bool) -> QCoro::Task<void> { co_return; },
        [this] { return upstreams.emplace_back().stream(); });
    km::KivMessengerRoomsEnvironment env;
    env.myMatrixUserId = [] { return std::string("@me:kiv"); };
    facade = km::KivMessengerRooms::attachWithRpcs({}, *bus, env);
    facade->setRoomPageRpc([this, rooms](km::RoomListQuery q) {
      ++pages;
      const std::size_t from = q.cursor ? std::stoul(*q.cursor) : 0;
      kiv::proto::RoomListPage page;
      const std::size_t to = std::min(rooms->size(), from + static_cast<std::size_t>(q.limit));
      page.rooms.assign(rooms->begin() + static_cast<std::ptrdiff_t>(from),
                        rooms->begin() + static_cast<std::ptrdiff_t>(to));
      if (to < rooms->size()) page.nextCursor = std::to_string(to);
      return pageOf(std::move(page));
    });
    quorvale::ChatsScreenServices services;
    auto* events = bus.get();
    services.controller = std::make_unique<km::ChatsListController>(
        [events](std::function<void(const kiv::proto::MessengerEvent&)> fn) {
          return events->events().listen(std::move(fn));
        },
        *facade, km::SessionStateSource{});
    services.rooms = km::SessionBound<km::KivMessengerRooms>::unbound(*facade);
    screen = std::make_unique<quorvale::ChatsScreen>(std::move(services),
                                                     std::make_shared<quorvale::QuorvaleL10nEn>());
    screen->setInWorkspace(true);
    window.resize(1400, 960);
    auto* wallpaper = new kiv::messenger::GlassBackground(kiv::messenger::GlassPalette::sunset, false, &window);
    wallpaper->setGeometry(window.rect());
    wallpaper->ensureImage();
    screen->setParent(&window);
    screen->setGeometry(window.rect());
    window.show();
    while (screen->model().controller().state()->kind() !=
           kiv::messenger::ChatsListState::Kind::ready) {
      QCoreApplication::processEvents();
    }
    QCoreApplication::processEvents();
  }

  ~AccountScreen() {
    screen.reset();
    facade.reset();
    bool closed = false;
    kiv::async::detach(closeBus(bus.get(), &closed));
    while (!closed) QCoreApplication::processEvents();
  }

  static QCoro::Task<> closeBus(kiv::messenger::MessengerEventBus* bus, bool* closed) {
    co_await bus->dispose();
    *closed = true;
  }

  // One message from someone else into `roomId`, as the stream hands it over.
  void message(std::int64_t roomId) {
    ++sent;
    kiv::proto::MessengerEvent e;
    e.eventType = kiv::proto::MessengerEventType::messageCreated;
    e.roomId = roomId;
    kiv::proto::MessengerMessage m;
    m.roomId = roomId;
    m.matrixEventId = "$m" + std::to_string(sent);
    m.body = "Message number " + std::to_string(sent);
    m.senderMatrixUserId = "@peer:kiv";
    m.serverTimestamp = kiv::proto::Timestamp::fromMillisUtc(1'800'000'000'000 + sent);
    e.message = m;
    bus->events().publish(e);
    QCoreApplication::processEvents();
  }

  kiv::async::Broadcast<kiv::messenger::MessengerSessionState> sessionStates;
  std::deque<kiv::async::StreamController<kiv::proto::MessengerEvent>> upstreams;
  std::unique_ptr<kiv::messenger::MessengerEventBus> bus;
  std::unique_ptr<kiv::messenger::KivMessengerRooms> facade;
  QWidget window;
  std::unique_ptr<quorvale::ChatsScreen> screen;
  int pages = 0;
  int sent = 0;
};

// 50 messages, a few rooms taking turns, each painted into the list before the next.
void messagesInto(benchmark::State& state, int roomCount) {
  const auto rooms = makeRooms(roomCount);
  AccountScreen account(rooms);
  const int pagesBefore = account.pages;
  for (auto _ : state) {
    for (int i = 0; i < 50; ++i) account.message(rooms[static_cast<std::size_t>((i * 7) % 5)].id);
  }
  const int walked = account.pages - pagesBefore;
  state.counters["pagesAskedDuringMessages"] = walked;
  if (walked != 0) state.SkipWithError("the messages walked the room list");
  if (account.screen->model().controller().state()->rooms()->front().lastMessagePreview !=
      "Message number " + std::to_string(account.sent)) {
    state.SkipWithError("the last message never reached the list");
  }
}

void ChatList_FiftyMessagesLargeAccount(benchmark::State& state) {
  messagesInto(state, qv::bench::scaled(10000));
}
BENCHMARK(ChatList_FiftyMessagesLargeAccount)->Unit(benchmark::kMillisecond);

// Floor: the same 50 messages into an account of the demo's size; a message changes one room,
// so an account of any size should pay about what this one does.
void ChatList_FiftyMessagesDemoAccount(benchmark::State& state) { messagesInto(state, 16); }
BENCHMARK(ChatList_FiftyMessagesDemoAccount)->Unit(benchmark::kMillisecond);

// The first load of an account with 10,000 rooms: the chat list screen made, its controller
// walking the facade's pages of 200 (served from memory), until the server's list is painted.
void ChatList_LargeFirstLoad(benchmark::State& state) {
  const auto rooms = makeRooms(qv::bench::scaled(10000));
  int rows = 0;
  int painted = 0;
  bool serverList = false;
  for (auto _ : state) {
    auto account = std::make_unique<AccountScreen>(rooms);
    auto& list = account->screen->list();
    list.delegate().resetPaintedRows();
    QPixmap frame = account->screen->grab();
    benchmark::DoNotOptimize(frame);
    rows = list.model()->rowCount();
    painted = list.delegate().paintedRows();
    serverList = list.property("serverList").toBool();
    state.PauseTiming();
    account.reset();
    state.ResumeTiming();
  }
  state.counters["rows"] = rows;
  state.counters["rowsPainted"] = painted;
  // Support rooms go into their product's folder: fewer rows than rooms, but thousands.
  if (!serverList || static_cast<std::size_t>(rows) < rooms.size() / 2 || painted == 0) {
    state.SkipWithError("the server's list was not painted");
  }
}
BENCHMARK(ChatList_LargeFirstLoad)->Unit(benchmark::kMillisecond);

// Floor: the same pages copied out of memory and joined into one block made for them all, their
// names in a QListView over a QStringListModel, first frame grabbed; every page must arrive and
// every room be listed, and nothing less shows the same first frame.
void PlainList_LargeFirstLoad(benchmark::State& state) {
  const auto rooms = makeRooms(qv::bench::scaled(10000));
  for (auto _ : state) {
    RoomVector joined;
    joined.reserve(rooms.size());
    for (std::size_t from = 0; from < rooms.size(); from += 200) {
      const std::size_t to = std::min(rooms.size(), from + 200);
      RoomVector page(rooms.begin() + static_cast<std::ptrdiff_t>(from),
                      rooms.begin() + static_cast<std::ptrdiff_t>(to));
      joined.insert(joined.end(), std::make_move_iterator(page.begin()),
                    std::make_move_iterator(page.end()));
    }
    QStringList names;
    names.reserve(static_cast<qsizetype>(joined.size()));
    for (const auto& r : joined) names.push_back(QString::fromStdString(*r.name));
    QStringListModel model(names);
    QListView view;
    view.setModel(&model);
    view.resize(1400, 960);
    QPixmap frame = view.grab();
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(PlainList_LargeFirstLoad)->Unit(benchmark::kMillisecond);

QV_BENCH_RATIO("ChatList_Keystroke", "ChatList_Floor",
               "the same 5,000 names lower-cased and matched in a plain loop (the name search alone)");
QV_BENCH_RATIO("ChatList_Keystroke", "ChatList_PlainKeystroke",
               "the whole keystroke plainly: names and support texts made and matched afresh, unread counted");
QV_BENCH_RATIO("ChatList_FiftyMessagesLargeAccount", "ChatList_FiftyMessagesDemoAccount",
               "the same 50 messages into an account of 16 rooms, the demo's size");
QV_BENCH_RATIO("ChatList_KeystrokeAfterRoomChange", "ChatList_Floor",
               "the same 5,000 names lower-cased and matched in a plain loop (the name search alone)");
QV_BENCH_RATIO("ChatList_KeystrokeAfterRoomChange", "ChatList_PlainKeystroke",
               "the whole keystroke plainly: names and support texts made and matched afresh, unread counted");
QV_BENCH_RATIO("ChatList_KeystrokeNewQuery", "ChatList_Floor",
               "the same 5,000 names lower-cased and matched in a plain loop (the name search alone)");
QV_BENCH_RATIO("ChatList_LargeFirstLoad", "PlainList_LargeFirstLoad",
               "the same 10,000 rooms' pages of 200 joined, their names in a QListView, first frame grabbed");
QV_BENCH_RATIO("ChatList_FirstFrame", "PlainList_FirstFrame",
               "the same 10,000 names in a QListView over a QStringListModel, first frame grabbed");

}  // namespace

int main(int argc, char** argv) {
#if defined(__GLIBC__)
  // The heap as the program sets it (host/main.cpp): blocks of 256 KiB and more get their own
  // mappings, so a large list costs its first touch every time, here as there.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif
  QApplication app(argc, argv);
  return qv::bench::runWithRatios(argc, argv);
}
