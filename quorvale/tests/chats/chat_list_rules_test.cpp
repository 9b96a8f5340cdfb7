// The chat list's rules as tables: the name search, modes and the flat list, the unread count,
// counters, folder labels, typing lines, the saved-section texts and the support inbox rules
// under a pinned zone.
#include <algorithm>
#include <functional>
#include <random>

#include <gtest/gtest.h>

#include "chats/chat_list_rules.h"
#include "i18n/kiv_l10n.h"

namespace quorvale {
namespace {

using namespace Qt::StringLiterals;
using kiv::messenger::ChatFolder;
using kiv::messenger::ChatFolderKind;
using kiv::proto::ParticipantKind;
using kiv::proto::RoomType;
using kiv::proto::Timestamp;

const QuorvaleL10nEn kEn;
const QuorvaleL10nRu kRu;

RoomSummary room(std::int64_t id, std::optional<std::string> name, RoomType type = RoomType::group) {
  RoomSummary r;
  r.id = id;
  r.name = std::move(name);
  r.roomType = type;
  return r;
}

std::vector<std::int64_t> ids(const RoomVector& rooms) {
  std::vector<std::int64_t> out;
  for (const auto& r : rooms) out.push_back(r.id);
  return out;
}

TEST(ChatListSearch, WholeQueryFirstThenEveryTokenInListOrder) {
  const RoomVector rooms = {room(1, "Team lunch"),          room(2, "Design team"),
                            room(3, "Lunch with the team"), room(4, "Go team go"),
                            room(5, std::nullopt),          room(6, "Ёлка ПРАЗДНИК")};
  struct Case {
    std::optional<QString> query;
    std::vector<std::int64_t> expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {1, 2, 3, 4, 5, 6}},
      {u"   "_s, {1, 2, 3, 4, 5, 6}},
      {u"team"_s, {1, 2, 3, 4}},
      // Whole-query matches (1) before rooms holding both tokens (3).
      {u"  TEAM lunch "_s, {1, 3}},
      // "go" is no token: the whole query "go lunch" matches nothing, "lunch" is the only token.
      {u"go lunch"_s, {1, 3}},
      // Two letters: only whole-name matches, no tokens at all.
      {u"go"_s, {4}},
      {u"ab cd"_s, {}},
      {u"ёлка праздник"_s, {6}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ids(searchRooms(rooms, c.query)), c.expected) << c.query.value_or(u"<absent>"_s).toStdString();
  }
}

TEST(ChatListModes, RootOnlyForAllOrSupportWithClosedSearchAndNoFolder) {
  struct Case {
    ChatsFilter filter;
    std::optional<QString> query;
    std::optional<std::string> folder;
    bool root;
  };
  const std::vector<Case> cases = {
      {ChatsFilter::all, std::nullopt, std::nullopt, true},
      {ChatsFilter::support, std::nullopt, std::nullopt, true},
      {ChatsFilter::all, u""_s, std::nullopt, false},  // an open, empty search row
      {ChatsFilter::all, std::nullopt, "custom:1", false},
      {ChatsFilter::direct, std::nullopt, std::nullopt, false},
      {ChatsFilter::unread, std::nullopt, std::nullopt, false},
      {ChatsFilter::archive, std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isRootMode(c.filter, c.query, c.folder), c.root) << static_cast<int>(c.filter);
  }
}

TEST(ChatListFlat, FollowsTheStepsInTheControllersOrder) {
  RoomVector rooms = {room(1, "Zed", RoomType::direct),   room(2, "Alpha", RoomType::group),
                      room(3, "Help", RoomType::support), room(4, "Gone help", RoomType::support),
                      room(5, "Notes", RoomType::saved),  room(6, "Bea", RoomType::direct)};
  rooms[3].dismissedUntilMessage = true;
  rooms[5].unreadCount = 2;
  rooms[1].unreadCount = 1;
  RoomVector saved = {room(5, "Notes", RoomType::saved), room(7, "Files", RoomType::saved)};
  int folderCalls = 0;
  const RoomsInFolder inFolder = [&](const std::string& key) {
    ++folderCalls;
    EXPECT_EQ(key, "__saved__");
    return saved;
  };
  struct Case {
    ChatsFilter filter;
    std::optional<QString> query;
    std::optional<std::string> folder;
    std::vector<std::int64_t> expected;
  };
  const std::vector<Case> cases = {
      // No sorting: the controller's order; no saved, no dismissed support rooms.
      {ChatsFilter::all, u""_s, std::nullopt, {1, 2, 3, 6}},
      {ChatsFilter::direct, std::nullopt, std::nullopt, {1, 6}},
      {ChatsFilter::support, u""_s, std::nullopt, {3}},
      {ChatsFilter::unread, std::nullopt, std::nullopt, {2, 6}},
      {ChatsFilter::archive, std::nullopt, std::nullopt, {1, 2, 3, 6}},
      {ChatsFilter::all, u"help"_s, std::nullopt, {3}},
      // A folder's rooms as the controller gives them, the saved ones included.
      {ChatsFilter::all, std::nullopt, "__saved__", {5, 7}},
      // The pill's filter stays in force behind the folder: no direct chat among saved ones.
      {ChatsFilter::direct, std::nullopt, "__saved__", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ids(flatRooms(rooms, c.filter, c.query, c.folder, inFolder)), c.expected)
        << static_cast<int>(c.filter) << " " << c.folder.value_or("-");
  }
  EXPECT_EQ(folderCalls, 2);
}

TEST(ChatListUnread, CountsChatsNotMessages) {
  RoomVector rooms = {room(1, "a"), room(2, "b"), room(3, "c", RoomType::support),
                      room(4, "d", RoomType::support), room(5, "e")};
  rooms[0].unreadCount = 5;    // counts once
  rooms[1].unreadCount = 1;
  rooms[1].archived = true;    // archived: no
  rooms[2].unreadCount = 3;
  rooms[2].dismissedUntilMessage = true;  // dismissed support: no
  rooms[3].unreadCount = 2;    // support, not dismissed: yes
  EXPECT_EQ(unreadChatCount(rooms), 2);
  EXPECT_EQ(unreadChatCount(RoomVector{}), 0);
}

TEST(ChatListCounters, RowsCapAtNinetyNinePillsNever) {
  struct Case {
    std::int64_t count;
    QString row;
    QString pill;
  };
  const std::vector<Case> cases = {
      {0, u""_s, u""_s}, {1, u"1"_s, u"1"_s}, {99, u"99"_s, u"99"_s},
      {100, u"99+"_s, u"100"_s}, {250, u"99+"_s, u"250"_s}};
  for (const auto& c : cases) {
    EXPECT_EQ(cappedUnreadText(c.count), c.row) << c.count;
    EXPECT_EQ(pillCountText(c.count), c.pill) << c.count;
  }
  EXPECT_EQ(pillCountText(std::nullopt), u""_s);
}

TEST(ChatListFolders, LabelsByKind) {
  ChatFolder saved;
  saved.kind = ChatFolderKind::saved;
  ChatFolder custom;
  custom.kind = ChatFolderKind::custom;
  custom.customFolderId = 4;
  ChatFolder named = custom;
  named.customFolderName = "Work";
  ChatFolder support;
  support.kind = ChatFolderKind::support;
  support.productId = 12;
  ChatFolder keyed = support;
  keyed.productExternalKey = "league";
  ChatFolder product = keyed;
  product.kind = ChatFolderKind::product;
  product.name = "League app";
  struct Case {
    ChatFolder folder;
    QString en;
    QString ru;
  };
  const std::vector<Case> cases = {
      {saved, u"Saved messages"_s, u"Избранное"_s},
      {custom, u"Folder"_s, u"Папка"_s},
      {named, u"Work"_s, u"Work"_s},
      {support, u"Product 12"_s, u"Продукт 12"_s},
      {keyed, u"league"_s, u"league"_s},
      {product, u"League app"_s, u"League app"_s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(folderLabelFor(c.folder, kEn), c.en);
    EXPECT_EQ(folderLabelFor(c.folder, kRu), c.ru);
  }
  EXPECT_EQ(activeFolderLabel({saved, named}, "custom:4", kEn), u"Work"_s);
  EXPECT_EQ(activeFolderLabel({saved, named}, "custom:99", kRu), u"Папка"_s);
}

TEST(ChatRowTyping, NamesAgentsAndCounts) {
  const kiv::messenger::KivL10nEn strings;
  RoomSummary group = room(1, "Crew");
  RoomSummary direct = room(2, "Mira", RoomType::direct);
  RoomSummary botDirect = room(3, "Helper", RoomType::direct);
  botDirect.directPeerKind = ParticipantKind::bot;
  struct Case {
    RoomSummary room;
    std::vector<std::string> ids, names, bots;
    QString expected;
  };
  const std::vector<Case> cases = {
      {group, {}, {}, {}, u""_s},
      {group, {"@mira:kiv"}, {"Mira K"}, {}, u"Mira K is typing…"_s},
      // No display name: the local part, only when the colon stands at position 2 or later.
      {group, {"@mira:kiv"}, {}, {}, u"mira is typing…"_s},
      {group, {"@:kiv"}, {}, {}, u"@:kiv is typing…"_s},
      {group, {"mira"}, {}, {}, u"mira is typing…"_s},
      {group, {"@bot:kiv"}, {"Bot"}, {"@bot:kiv"}, u"Bot is thinking…"_s},
      {group, {"@a:kiv", "@b:kiv", "@c:kiv"}, {}, {}, u"3 people are typing…"_s},
      {direct, {"@mira:kiv"}, {"someone else"}, {}, u"Mira is typing…"_s},
      // A bot peer reads as thinking even when no bot id came with the event.
      {botDirect, {"@helper:kiv"}, {}, {}, u"Helper is thinking…"_s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chatRowTypingLabel(c.room, c.ids, c.names, c.bots, strings), c.expected)
        << c.expected.toStdString();
  }
}

TEST(SavedSections, ErrorTextByTheFirstCodeAndPeriodLabels) {
  struct ErrorCase {
    QString error;
    QString expected;
  };
  const std::vector<ErrorCase> errors = {
      {u"400: saved_chat_name_taken saved_chat_limit"_s, kEn.savedErrorLimit()},
      {u"RpcException: createSavedChat: saved_chat_name_taken"_s, kEn.savedErrorNameTaken()},
      {u"saved_chat_name_invalid"_s, kEn.savedErrorNameInvalid()},
      {u"saved chats не подключены"_s, u"Could not create the section"_s},
  };
  for (const auto& c : errors) EXPECT_EQ(savedErrorText(c.error, kEn), c.expected);
  EXPECT_EQ(savedErrorText(u"saved_chat_limit"_s, kRu), u"Достигнут предел разделов. Удалите ненужный."_s);

  using std::chrono::seconds;
  struct PeriodCase {
    std::optional<seconds> period;
    QString en;
    QString ru;
  };
  const std::vector<PeriodCase> periods = {
      {std::nullopt, u"Never"_s, u"Никогда"_s},
      {seconds(86400), u"After 1 day"_s, u"Через 1 день"_s},
      {seconds(604800), u"After a week"_s, u"Через неделю"_s},
      {seconds(2592000), u"After a month"_s, u"Через месяц"_s},
      {seconds(2 * 86400), u"After 2 d."_s, u"Через 2 дн."_s},
  };
  for (const auto& c : periods) {
    EXPECT_EQ(autoCleanupLabel(c.period, kEn), c.en);
    EXPECT_EQ(autoCleanupLabel(c.period, kRu), c.ru);
  }
  ASSERT_EQ(autoCleanupChoices().size(), 4u);
  EXPECT_FALSE(autoCleanupChoices()[0].has_value());
}

// ---- support inbox

constexpr std::int64_t kMinute = 60'000'000;

TEST(SupportRules, WaitLevelsInMicroseconds) {
  const std::int64_t now = 1'800'000'000'000'000;
  auto since = [now](std::int64_t ago) { return Timestamp::fromMicros(now - ago); };
  struct Case {
    std::optional<Timestamp> since;
    SupportWaitLevel level;
  };
  const std::vector<Case> cases = {
      {std::nullopt, SupportWaitLevel::answered},
      {since(5 * kMinute - 1'000'000), SupportWaitLevel::onTrack},
      {since(5 * kMinute), SupportWaitLevel::waiting},
      {since(20 * kMinute - 1'000'000), SupportWaitLevel::waiting},
      {since(20 * kMinute), SupportWaitLevel::overdue},
      {since(-kMinute), SupportWaitLevel::onTrack},  // in the future
  };
  for (const auto& c : cases) EXPECT_EQ(supportWaitLevel(c.since, now), c.level);
}

TEST(SupportRules, RoleChoicesKeepTheFirstFormSortedByLabel) {
  auto withRole = [](std::int64_t id, std::optional<std::string> role) {
    RoomSummary r = room(id, "r", RoomType::support);
    r.supportRequesterRole = std::move(role);
    return r;
  };
  const RoomVector rooms = {withRole(1, " Coach"), withRole(2, "coach"), withRole(3, "COACH"),
                            withRole(4, "   "),     withRole(5, std::nullopt), withRole(6, "Manager"),
                            withRole(7, "admin"),  withRole(8, "parent")};
  EXPECT_EQ(supportRoleChoices(rooms, kEn), (QStringList{u"admin"_s, u"Coach"_s, u"Manager"_s, u"parent"_s}));
  // Russian labels sort by their own letters; the unknown role by itself, Latin first.
  EXPECT_EQ(supportRoleChoices(rooms, kRu), (QStringList{u"Manager"_s, u"admin"_s, u"parent"_s, u"Coach"_s}));
  EXPECT_EQ(supportRoleLabel(" Coach ", kEn), u"Coach"_s);
  EXPECT_EQ(supportRoleLabel("Manager", kRu), u"Manager"_s);
  EXPECT_EQ(supportRoleLabel("  ", kEn), std::nullopt);
}

TEST(SupportRules, TitlesAndProjectLabels) {
  RoomSummary r = room(1, "Support — Anna Petrova", RoomType::support);
  EXPECT_EQ(supportRowTitle(r, kEn), u"Anna Petrova"_s);
  EXPECT_EQ(supportRowTitle(r, kRu), u"Support — Anna Petrova"_s);
  r.name = "Поддержка — Анна";
  EXPECT_EQ(supportRowTitle(r, kRu), u"Анна"_s);
  r.name = "Support — ";
  EXPECT_EQ(supportRowTitle(r, kEn), u"Support —"_s);  // only the prefix: the trimmed name
  r.name = std::nullopt;
  EXPECT_EQ(supportRowTitle(r, kEn), u"—"_s);
  r.supportRequesterName = "  Ben  ";
  r.supportRequesterRole = "coach";
  EXPECT_EQ(supportRowTitle(r, kEn), u"Ben · Coach"_s);
  EXPECT_EQ(supportRowTitle(r, kRu), u"Ben · Тренер"_s);

  RoomSummary p = room(2, "x", RoomType::support);
  EXPECT_EQ(supportProjectLabel(p), u"#0"_s);
  p.productId = 7;
  EXPECT_EQ(supportProjectLabel(p), u"#7"_s);
  p.productKey = "league";
  EXPECT_EQ(supportProjectLabel(p), u"league"_s);
  p.productName = "";
  EXPECT_EQ(supportProjectLabel(p), u""_s);  // only absence falls through
}

TEST(SupportRules, FilterInTheGivenOrderUnderAPinnedZone) {
  // 2026-03-10 10:00 in a zone three hours ahead of UTC.
  const QTimeZone zone(3 * 3600);
  const QDateTime now(QDate(2026, 3, 10), QTime(10, 0), zone);
  ChatClock clock;
  clock.now = [now] { return now.toUTC(); };
  clock.zone = zone;
  auto at = [](const QDateTime& t) { return Timestamp::fromMillisUtc(t.toMSecsSinceEpoch()); };
  auto make = [&](std::int64_t id, const char* name, QDateTime last) {
    RoomSummary r = room(id, name, RoomType::support);
    r.lastMessageAt = at(last);
    r.productName = "League";
    return r;
  };
  RoomVector rooms = {
      make(1, "Anna", QDateTime(QDate(2026, 3, 10), QTime(0, 0), zone)),     // today, midnight
      make(2, "Ben", QDateTime(QDate(2026, 3, 9), QTime(23, 59), zone)),     // yesterday
      make(3, "Cleo", now.addSecs(-604800)),                                // exactly 7 days
      make(4, "Dan", now.addSecs(-604801)),
      make(5, "Eve", now.addDays(-40)),
  };
  rooms[0].supportRequesterRole = "coach";
  rooms[1].supportRequesterRole = " Coach ";
  rooms[1].supportOperatorRequestedAt = at(now);
  rooms[2].lastMessagePreview = "The schedule is broken";
  rooms[4].lastMessageAt.reset();
  struct Case {
    bool called;
    std::set<std::int64_t> found;
    SupportPeriod period;
    QString query;
    std::optional<QString> role;
    std::vector<std::int64_t> expected;
  };
  const std::vector<Case> cases = {
      {false, {}, SupportPeriod::all, u""_s, std::nullopt, {1, 2, 3, 4, 5}},
      {true, {}, SupportPeriod::all, u""_s, std::nullopt, {2}},
      {false, {}, SupportPeriod::all, u""_s, u"COACH "_s, {1, 2}},
      {false, {}, SupportPeriod::today, u""_s, std::nullopt, {1}},
      {false, {}, SupportPeriod::week, u""_s, std::nullopt, {1, 2, 3}},
      {false, {}, SupportPeriod::month, u""_s, std::nullopt, {1, 2, 3, 4}},
      // The title carries the role's label; the raw role is matched as stored.
      {false, {}, SupportPeriod::all, u"coach"_s, std::nullopt, {1, 2}},
      {false, {}, SupportPeriod::all, u" SCHEDULE "_s, std::nullopt, {3}},
      {false, {}, SupportPeriod::all, u"league"_s, std::nullopt, {1, 2, 3, 4, 5}},
      // Found by the message search: passes the query, not the other tests.
      {false, {5, 4}, SupportPeriod::all, u"zzz"_s, std::nullopt, {4, 5}},
      {false, {5, 4}, SupportPeriod::month, u"zzz"_s, std::nullopt, {4}},
  };
  // Without a cache, and with one kept across the cases as across keystrokes.
  RoomSearchTexts texts;
  for (const auto& c : cases) {
    for (RoomSearchTexts* cache : {static_cast<RoomSearchTexts*>(nullptr), &texts}) {
      EXPECT_EQ(ids(filterSupportRooms(rooms, c.called, c.found, kEn, c.period, c.query, c.role, clock,
                                       cache)),
                c.expected)
          << c.query.toStdString() << " period " << static_cast<int>(c.period) << " cached " << !!cache;
    }
  }
  // The Russian title holds the Russian label, so the English one no longer matches.
  EXPECT_EQ(ids(filterSupportRooms(rooms, false, {}, kRu, SupportPeriod::all, u"тренер"_s,
                                   std::nullopt, clock)),
            (std::vector<std::int64_t>{1, 2}));
}

// The kept texts follow a room's fields even before the owner clears them: a renamed room is
// found by its new name only, an edited preview by its new text only.
TEST(RoomSearchTexts, FollowChangedRoomsWithoutAClear) {
  RoomSearchTexts texts;
  RoomVector rooms = {room(1, "Design team"), room(2, "Lunch crew", RoomType::support)};
  rooms[1].lastMessagePreview = "see you at noon";
  EXPECT_EQ(ids(searchRooms(rooms, u"team"_s, &texts)), (std::vector<std::int64_t>{1}));
  EXPECT_EQ(ids(filterSupportRooms(rooms, false, {}, kEn, SupportPeriod::all, u"noon"_s, std::nullopt, {},
                                   &texts)),
            (std::vector<std::int64_t>{2}));
  rooms[0].name = "Ops";
  rooms[1].name = "Team lunch";
  rooms[1].lastMessagePreview = "moved to Friday";
  EXPECT_EQ(ids(searchRooms(rooms, u"team"_s, &texts)), (std::vector<std::int64_t>{2}));
  EXPECT_EQ(ids(flatRooms(rooms, ChatsFilter::all, u"team"_s, std::nullopt, {}, &texts)),
            (std::vector<std::int64_t>{2}));
  for (const auto& [query, expected] : std::vector<std::pair<QString, std::vector<std::int64_t>>>{
           {u"noon"_s, {}}, {u"friday"_s, {2}}}) {
    EXPECT_EQ(ids(filterSupportRooms(rooms, false, {}, kEn, SupportPeriod::all, query, std::nullopt, {},
                                     &texts)),
              expected)
        << query.toStdString();
  }
  texts.clear();
  EXPECT_EQ(texts.size(), 0u);
}

std::vector<std::int64_t> ids(const RoomRefs& rooms) {
  std::vector<std::int64_t> out;
  for (const auto* r : rooms) out.push_back(r->id);
  return out;
}

// Changes between keystrokes, one after another over one kept cache: a changed room is found by
// its new texts only and in its new place, exactly as a search without kept texts finds it.
TEST(RoomSearchTexts, ChangedRoomsAreFoundInTheirPlaceByTheirNewTexts) {
  RoomVector rooms = {room(1, "Team lunch"), room(2, "Design"),
                      room(3, "Lunch with the team", RoomType::support), room(4, "Go team go")};
  rooms[2].lastMessagePreview = "see you at noon";
  const auto renamed = [](std::int64_t id, std::string name) {
    return [id, name](RoomVector& list) {
      for (auto& r : list) {
        if (r.id == id) r.name = name;
      }
    };
  };
  // A message moves its room to the top, with the new preview.
  const auto toTop = [](std::int64_t id, std::string preview) {
    return [id, preview](RoomVector& list) {
      const auto it =
          std::find_if(list.begin(), list.end(), [id](const RoomSummary& r) { return r.id == id; });
      it->lastMessagePreview = preview;
      std::rotate(list.begin(), it, it + 1);
    };
  };
  struct Step {
    std::function<void(RoomVector&)> change;
    QString query;
    std::vector<std::int64_t> flat;
    std::vector<std::int64_t> inbox;
  };
  const std::vector<Step> steps = {
      {[](RoomVector&) {}, u"team lunch"_s, {1, 3}, {1}},
      // Whole-name matches keep the list's order among themselves, ahead of token matches.
      {renamed(2, "Team lunch notes"), u"team lunch"_s, {1, 2, 3}, {1, 2}},
      {toTop(2, "minutes"), u"team lunch"_s, {2, 1, 3}, {2, 1}},
      {renamed(1, "Ops"), u"team lunch"_s, {2, 3}, {2}},
      {renamed(1, "Ops"), u"ops"_s, {1}, {1}},
      // The old preview finds its room no more, the new one does.
      {toTop(3, "moved to Friday"), u"noon"_s, {}, {}},
      {renamed(3, "Friday crew"), u"friday"_s, {3}, {3}},
      {renamed(3, "Friday crew"), u"lunch"_s, {2}, {2}},
      // Typing on, and taking a letter back. Two letters make no token, so the third letter
      // may bring rooms the first two did not (by its token); further letters only drop rooms,
      // except a room that changed meanwhile.
      {[](RoomVector&) {}, u"te"_s, {2, 4}, {2, 4}},
      {[](RoomVector&) {}, u"tea"_s, {2, 4}, {2, 4}},
      {renamed(1, "Team room"), u"team"_s, {2, 1, 4}, {2, 1, 4}},
      {[](RoomVector&) {}, u"team l"_s, {2, 1, 4}, {2}},
      {[](RoomVector&) {}, u"team"_s, {2, 1, 4}, {2, 1, 4}},
      {[](RoomVector&) {}, u"team l"_s, {2, 1, 4}, {2}},
      // Taken back and typed again over a room that changed meanwhile.
      {renamed(2, "Planning"), u"team"_s, {1, 4}, {1, 4}},
      {[](RoomVector&) {}, u"team l"_s, {1, 4}, {}},
      {renamed(4, "xyz only"), u"ab cd"_s, {}, {}},
      {[](RoomVector&) {}, u"ab cd xyz"_s, {4}, {}},
  };
  RoomSearchTexts names;
  RoomSearchTexts inboxTexts;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    step.change(rooms);
    const auto flat = flatRoomRefs(rooms, false, ChatsFilter::all, step.query, &names);
    EXPECT_EQ(ids(flat), step.flat) << "step " << i;
    EXPECT_EQ(ids(flatRoomRefs(rooms, false, ChatsFilter::all, step.query)), step.flat) << "step " << i;
    const auto inboxOf = [&](RoomSearchTexts* cache) {
      return ids(supportRoomRefs(rooms, false, {}, kEn, SupportPeriod::all, step.query, std::nullopt,
                                 {}, cache));
    };
    EXPECT_EQ(inboxOf(&inboxTexts), step.inbox) << "step " << i;
    EXPECT_EQ(inboxOf(nullptr), step.inbox) << "step " << i;
    // The references point into the list searched: nothing is copied.
    for (const auto* r : flat) EXPECT_TRUE(r >= rooms.data() && r < rooms.data() + rooms.size());
  }
}

// A seeded chain of random one-room changes (messages, reads, pins, dismissals, moves), each
// mended from the last mended folders, rows and badge as the list and its screen mend them,
// and compared with a whole build over the new list after every step.
TEST(ChatListMending, ASeededChainOfOneRoomChangesMatchesAWholeBuildAfterEachStep) {
  using kiv::messenger::buildFolders;
  using kiv::messenger::buildRootRows;
  using kiv::messenger::ChatFolderRow;
  using kiv::messenger::ChatRoomRow;
  using kiv::messenger::ChatRootRow;
  using Folders = std::vector<ChatFolder>;
  constexpr std::uint32_t kSeed = 20261218;
  constexpr int kSteps = 3000;
  std::mt19937 random(kSeed);
  const auto pick = [&random](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };

  const std::vector<std::optional<std::int64_t>> products = {std::nullopt, 4, 9};
  const RoomType types[] = {RoomType::group, RoomType::direct, RoomType::support, RoomType::saved};
  std::vector<RoomRows::Row> start;
  for (std::int64_t id = 1; id <= 14; ++id) {
    RoomSummary r = room(id, "r" + std::to_string(id), types[pick(4)]);
    r.productId = products[static_cast<std::size_t>(pick(3))];
    r.unreadCount = pick(3);
    if (pick(4)) r.lastMessageAt = Timestamp::fromMillisUtc(10 * pick(8));
    if (r.roomType == RoomType::support) {
      if (pick(2)) r.dismissedUntilMessage = true;
      if (!pick(3)) r.supportViewerIsRequester = true;
    }
    start.push_back(std::make_shared<const RoomSummary>(std::move(r)));
  }
  std::vector<kiv::proto::ChatFolderView> custom(2);
  for (std::size_t i = 0; i < custom.size(); ++i) {
    custom[i].id = static_cast<std::int64_t>(i + 1);
    custom[i].name = "f" + std::to_string(i + 1);
    for (std::int64_t id = 1; id <= 14; ++id) {
      if (!pick(4)) custom[i].roomIds.push_back(id);
    }
  }
  std::vector<kiv::proto::Product> known(1);
  known[0].id = 9;

  const auto describe = [](const std::vector<ChatRootRow>& rows) {
    std::string out;
    for (const auto& row : rows) {
      const auto* f = std::get_if<ChatFolderRow>(&row);
      out += (f ? f->folder->selectionKey() : std::to_string(std::get<ChatRoomRow>(row).room->id)) + " ";
    }
    return out;
  };

  auto rooms = std::make_shared<const RoomRows>(RoomRows::ofRows(start));
  auto folders = std::make_shared<const Folders>(buildFolders(*rooms, custom, known));
  auto rows = buildRootRows(rooms, folders);
  int badge = unreadChatCount(*rooms);
  std::int64_t clock = 100;
  int mendedFolders = 0;
  int mendedRows = 0;
  for (int step = 0; step < kSteps; ++step) {
    std::vector<RoomRows::Row> next = rooms->rows();
    auto at = next.begin() + pick(static_cast<int>(next.size()));
    RoomSummary r = **at;
    bool toFront = false;
    switch (pick(9)) {
      case 0:  // a message: newer than every other, as new as another, or late
      case 1: {
        const int when = pick(3);
        r.lastMessageAt = Timestamp::fromMillisUtc(when == 0 ? (clock += 10) : when == 1 ? clock : clock - 35);
        r.lastMessagePreview = "m" + std::to_string(step);
        r.unreadCount += 1;
        toFront = pick(4) != 0;
        break;
      }
      case 2: r.unreadCount = 0; break;
      case 3: r.unreadCount += 1 + pick(3); break;
      case 4:
        if (r.pinnedAt) {
          r.pinnedAt.reset();
        } else {
          r.pinnedAt = Timestamp::fromMillisUtc(clock + pick(2));
        }
        break;
      case 5:
        if (r.dismissedUntilMessage.value_or(false)) {
          r.dismissedUntilMessage.reset();
        } else {
          r.dismissedUntilMessage = true;
        }
        break;
      case 6: r.lastMessagePreview = "edited " + std::to_string(step); break;
      case 7: r.archived = !r.archived; break;
      case 8:
        r.supportViewerIsRequester = !r.supportViewerIsRequester.value_or(false);
        break;
    }
    *at = std::make_shared<const RoomSummary>(std::move(r));
    if (toFront) std::rotate(next.begin(), at, std::next(at));
    const auto now = std::make_shared<const RoomRows>(RoomRows::ofRows(std::move(next)));
    const auto change = kiv::messenger::oneRoomChanged(*rooms, *now);
    ASSERT_TRUE(change) << "seed " << kSeed << ", step " << step;
    const RoomRows::Row& was = rooms->row(change->was);
    const RoomRows::Row& is = now->row(change->now);

    // Mended where mending can tell, built over the new list where it cannot.
    auto mended = kiv::messenger::foldersAfterRoomChange(*folders, *was, *is);
    const auto nextFolders = std::make_shared<const Folders>(mended ? std::move(*mended) : buildFolders(*now, custom, known));
    std::optional<std::vector<ChatRootRow>> nextRows;
    if (mended) {
      ++mendedFolders;
      nextRows = kiv::messenger::rootRowsAfterRoomChange(rows, *folders, nextFolders, was, is);
    }
    if (nextRows) {
      ++mendedRows;
    } else {
      nextRows = buildRootRows(now, nextFolders);
    }
    badge = unreadChatCountAfterChange(badge, *was, *is);

    const Folders whole = buildFolders(*now, custom, known);
    const std::string trace = "seed " + std::to_string(kSeed) + ", step " + std::to_string(step) +
                              ", room " + std::to_string(is->id);
    const auto text = [](const Folders& list) {
      std::string out;
      for (const auto& f : list) out += f.toString() + " ";
      return out;
    };
    ASSERT_EQ(text(*nextFolders), text(whole)) << trace;
    ASSERT_TRUE(*nextFolders == whole) << trace;
    ASSERT_EQ(describe(*nextRows), describe(buildRootRows(now, std::make_shared<const Folders>(whole)))) << trace;
    ASSERT_EQ(badge, unreadChatCount(*now)) << trace;
    rooms = now;
    folders = nextFolders;
    rows = std::move(*nextRows);
  }
  // The chain took the mending paths, not only whole builds.
  EXPECT_GT(mendedFolders, kSteps / 5) << mendedRows;
  EXPECT_GT(mendedRows, kSteps / 10) << mendedFolders;
}

}  // namespace
}  // namespace quorvale
