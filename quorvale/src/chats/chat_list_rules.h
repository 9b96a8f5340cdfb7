#pragma once
// The rules of the chat list screens as plain functions: which rooms the list shows for a
// filter, a folder and a query, how many chats count as unread, how folders, periods and
// typing people are named, and the support inbox's grouping and filtering. No state.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <QString>
#include <QStringList>

#include "chatlist/chat_folders.h"
#include "chatlist/chats_list_controller.h"
#include "l10n/chat_time.h"
#include "l10n/quorvale_l10n.h"
#include "protocol/all.h"

namespace kiv::messenger {
class KivL10n;
}

namespace quorvale {

using kiv::proto::RoomSummary;
using RoomVector = std::vector<RoomSummary>;
using kiv::messenger::RoomRows;

// The five pills of the chat list, in pill order.
enum class ChatsFilter : int { all = 0, direct = 1, support = 2, unread = 3, archive = 4 };
inline constexpr int kChatsFilterCount = 5;

// The controller's rooms for the list: a ready state's, an error state's kept ones, none
// while loading. Valid while the state lives.
const RoomRows& listRoomsOf(const kiv::messenger::ChatsListState& state);

// Root rows (folders and rooms) only for All or Support, with the search row closed (absent
// query, not an empty one) and no folder selected.
bool isRootMode(ChatsFilter filter, const std::optional<QString>& query,
                const std::optional<std::string>& folderKey);

using RoomsInFolder = std::function<RoomVector(const std::string& folderKey)>;

// The given rooms without a folder key, else the folder's rooms as `roomsInFolder` gives them.
RoomVector baseRoomsForFolder(const RoomVector& rooms, const std::optional<std::string>& folderKey,
                              const RoomsInFolder& roomsInFolder);

// The lower-cased texts the searches match, kept per room between keystrokes, with each room's
// answers to the last two queries. An entry serves only while the fields it was made from are
// unchanged, so a room change costs that room's texts alone: a search again with the same
// query, or with the one before (a letter taken back), matches only the changed rooms. A query
// that extends the one before (another letter typed) looks again only at the rooms that
// answered the one before. Owners clear the cache when rooms that left could pile up in it.
// One set of strings per cache.
class RoomSearchTexts {
 public:
  enum class NameMatch : std::uint8_t { none, whole, tokens };

  // Starts a name search: `query` trimmed and lower-cased, not empty; `tokens` its pieces of
  // 3+ UTF-16 units.
  void beginNameSearch(const QString& query, const QStringList& tokens);
  // The room's name against the search begun last: the whole query, every token, or neither.
  NameMatch nameMatch(const RoomSummary& room);
  // Starts a support search: `query` trimmed and lower-cased, not empty.
  void beginSupportSearch(const QString& query);
  // Whether the support row's title, requester role, project or preview holds the query.
  bool supportMatch(const RoomSummary& room, const QuorvaleL10n& strings);
  void clear();
  std::size_t size() const { return names_.size() + support_.size(); }

 private:
  struct SupportSource {
    std::optional<std::string> name, requesterName, requesterRole, productName, productKey, preview;
    std::optional<std::int64_t> productId;
    static SupportSource of(const RoomSummary& room);
    // Compared field by field in place: a keystroke copies nothing for an unchanged room.
    bool describes(const RoomSummary& room) const;
  };
  struct Query {
    QString text;
    QStringList tokens;
    std::uint32_t id = 0;  // 0: none asked yet
    // The query asked just before, when whatever matches this one matched that one: a room that
    // did not answer that one cannot answer this one. 0: none such.
    std::uint32_t narrowsFrom = 0;
  };
  // The query asked last and the one before it.
  struct Asked {
    Query now;
    Query before;
    std::uint32_t lastId = 0;
  };
  // A room's answers to the last queries it was asked, while its texts stay the same.
  template <class Match>
  struct Answers {
    struct Slot {
      std::uint32_t query = 0;
      Match match{};
    };
    Slot slots[2];
    const Match* to(std::uint32_t query) const {
      for (const auto& slot : slots) {
        if (query != 0 && slot.query == query) return &slot.match;
      }
      return nullptr;
    }
    // Over the slot that does not hold the answer to `keep`.
    void put(std::uint32_t query, Match match, std::uint32_t keep) {
      (slots[0].query == keep ? slots[1] : slots[0]) = {query, match};
    }
    void forget() { slots[0] = slots[1] = {}; }
  };
  struct NameEntry {
    std::optional<std::string> source;
    QString lower;
    Answers<NameMatch> answers;
  };
  struct SupportEntry {
    SupportSource source;
    QString lower;
    Answers<bool> answers;
  };
  // `narrows`: whatever matches `text` matches the query asked last.
  static void begin(Asked& asked, const QString& text, const QStringList& tokens, bool narrows);
  Asked nameAsked_;
  Asked supportAsked_;
  std::unordered_map<std::int64_t, NameEntry> names_;
  std::unordered_map<std::int64_t, SupportEntry> support_;
};

// Rooms picked out of a list without copying them; valid while that list lives.
using RoomRefs = std::vector<const RoomSummary*>;

// Name search: whole-query matches first, then names holding every token of 3+ UTF-16 units,
// each group in list order. A blank or absent query keeps the list.
// `texts`, when given, keeps the lower-cased names for the next call.
RoomVector searchRooms(const RoomVector& rooms, const std::optional<QString>& query,
                       RoomSearchTexts* texts = nullptr);

// The flat list: base rooms (without a folder: no dismissed support rooms, no saved rooms),
// then the pill's filter, then the name search. No sorting of its own; the filter stays in
// force behind an open folder.
RoomVector flatRooms(const RoomVector& listRooms, ChatsFilter filter,
                     const std::optional<QString>& query,
                     const std::optional<std::string>& folderKey,
                     const RoomsInFolder& roomsInFolder, RoomSearchTexts* texts = nullptr);
// As flatRooms over rooms already chosen: `inFolder` says they are an open folder's (kept as
// given) rather than the whole list's. References into `rooms`, nothing copied.
RoomRefs flatRoomRefs(const RoomVector& rooms, bool inFolder, ChatsFilter filter,
                      const std::optional<QString>& query, RoomSearchTexts* texts = nullptr);
RoomRefs flatRoomRefs(const RoomRows& rooms, bool inFolder, ChatsFilter filter,
                      const std::optional<QString>& query, RoomSearchTexts* texts = nullptr);

// Chats (not messages) with unread messages: not archived, unread >= 1, not a dismissed
// support room.
int unreadChatCount(const RoomVector& rooms);
int unreadChatCount(const RoomRows& rooms);
bool isUnreadChat(const RoomSummary& room);
// The count over a list after one room of it changed from `was` to `now`.
int unreadChatCountAfterChange(int counted, const RoomSummary& was, const RoomSummary& now);

// A row's or folder row's counter: "99+" from 100 on; empty below 1.
QString cappedUnreadText(std::int64_t count);
// A pill's counter: written out in full; empty below 1.
QString pillCountText(std::optional<std::int64_t> count);

// The folder's name for the user.
QString folderLabelFor(const kiv::messenger::ChatFolder& folder, const QuorvaleL10n& strings);
// The label of the folder bar in wide mode: the first folder with the key (its own name for a
// custom folder), "Folder" when none has it.
QString activeFolderLabel(const std::vector<kiv::messenger::ChatFolder>& folders,
                          const std::string& folderKey, const QuorvaleL10n& strings);

// The second line of a chat row while people type in it; empty with nobody typing.
QString chatRowTypingLabel(const RoomSummary& room, const std::vector<std::string>& typingIds,
                           const std::vector<std::string>& typingNames,
                           const std::vector<std::string>& typingBotIds,
                           const kiv::messenger::KivL10n& strings);

// ---- saved-message sections

inline constexpr int kSavedSectionNameLimit = 64;
// The message for a failed section creation, by the first code the error text contains.
QString savedErrorText(const QString& errorText, const QuorvaleL10n& strings);
// The auto-delete choices in sheet order: never, 1 day, 1 week, 30 days.
std::vector<std::optional<std::chrono::seconds>> autoCleanupChoices();
QString autoCleanupLabel(std::optional<std::chrono::seconds> period, const QuorvaleL10n& strings);

// ---- support inbox

enum class SupportPeriod { all, today, week, month };
enum class SupportWaitLevel { answered, onTrack, waiting, overdue };

SupportWaitLevel supportWaitLevel(const std::optional<kiv::proto::Timestamp>& since,
                                  std::int64_t nowMicros);
std::optional<QString> supportRoleLabel(const std::optional<std::string>& role,
                                        const QuorvaleL10n& strings);
QStringList supportRoleChoices(const RoomRows& rooms, const QuorvaleL10n& strings);
QString supportProjectLabel(const RoomSummary& room);
// The requester's name a support row is titled by (without the role).
QString supportRequesterBaseName(const RoomSummary& room, const QuorvaleL10n& strings);
QString supportRowTitle(const RoomSummary& room, const QuorvaleL10n& strings);
QString supportPeriodLabel(SupportPeriod period, const QuorvaleL10n& strings);

RoomVector filterSupportRooms(const RoomVector& rooms, bool calledOnly,
                              const std::set<std::int64_t>& messageSearchRoomIds,
                              const QuorvaleL10n& strings, SupportPeriod period,
                              const QString& query, const std::optional<QString>& role,
                              const ChatClock& clock = {}, RoomSearchTexts* texts = nullptr);
// As filterSupportRooms, as references into `rooms`.
RoomRefs supportRoomRefs(const RoomVector& rooms, bool calledOnly,
                         const std::set<std::int64_t>& messageSearchRoomIds,
                         const QuorvaleL10n& strings, SupportPeriod period, const QString& query,
                         const std::optional<QString>& role, const ChatClock& clock = {},
                         RoomSearchTexts* texts = nullptr);
RoomRefs supportRoomRefs(const RoomRows& rooms, bool calledOnly,
                         const std::set<std::int64_t>& messageSearchRoomIds,
                         const QuorvaleL10n& strings, SupportPeriod period, const QString& query,
                         const std::optional<QString>& role, const ChatClock& clock = {},
                         RoomSearchTexts* texts = nullptr);

}  // namespace quorvale
