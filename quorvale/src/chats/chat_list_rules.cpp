/*
 * Decides which chats a list shows, in what order, and with which labels. Rooms pass through as
 * pointers into the caller's container: first the folder and filter rules, then the search, and
 * only the variants that return a RoomVector copy the rooms left over. RoomSearchTexts keeps
 * lower-cased texts and earlier answers for each room, so typing on in a search does not scan
 * every text again; a search must be begun on it before rooms are matched. The remaining functions
 * turn counts, folders, typing users, roles and waiting times into display values without keeping
 * state.
 */
#include "chats/chat_list_rules.h"

#include <algorithm>
#include <unordered_set>

#include <QDateTime>
#include <QRegularExpression>
#include <QTimeZone>

#include "i18n/kiv_l10n.h"
#include "messages/typing_label.h"

namespace quorvale {

using kiv::messenger::ChatFolder;
using kiv::messenger::ChatFolderKind;
using kiv::proto::ParticipantKind;
using kiv::proto::RoomType;

namespace {

QString text(const std::optional<std::string>& value) {
  return value ? QString::fromStdString(*value) : QString();
}

bool isDismissedSupport(const RoomSummary& room) {
  // An absent flag counts as not dismissed.
  return room.roomType == RoomType::support && room.dismissedUntilMessage.value_or(false);
}

bool keptByFilter(const RoomSummary& room, ChatsFilter filter) {
  switch (filter) {
    case ChatsFilter::direct: return room.roomType == RoomType::direct;
    case ChatsFilter::support: return room.roomType == RoomType::support;
    case ChatsFilter::unread: return room.unreadCount > 0;
    case ChatsFilter::all:
    // Both keep every room; whether a room is archived is not tested in this function.
    case ChatsFilter::archive: return true;
  }
  return true;
}

}  // namespace

const RoomRows& listRoomsOf(const kiv::messenger::ChatsListState& state) {
  static const RoomRows kNone;
  // While loading, the list is empty even if rooms are present. The static list gives the returned
  // reference something that outlives the call.
  if (state.kind() == kiv::messenger::ChatsListState::Kind::loading || !state.rooms()) return kNone;
  return *state.rooms();
}

bool isRootMode(ChatsFilter filter, const std::optional<QString>& query,
                const std::optional<std::string>& folderKey) {
  // Only the presence of a query is tested, so an empty query that is set already leaves root
  // mode.
  return (filter == ChatsFilter::all || filter == ChatsFilter::support) && !query && !folderKey;
}

RoomVector baseRoomsForFolder(const RoomVector& rooms, const std::optional<std::string>& folderKey,
                              const RoomsInFolder& roomsInFolder) {
  if (!folderKey) return rooms;
  return roomsInFolder(*folderKey);
}

void RoomSearchTexts::begin(Asked& asked, const QString& text, const QStringList& tokens,
                            bool narrows) {
  if (asked.now.id != 0 && text == asked.now.text) return;  // the same query: every answer stands
  // Taken before the queries change places below. An id of 0 stands for no query, so the first
  // search has nothing to narrow from.
  const std::uint32_t from = asked.now.id != 0 && narrows ? asked.now.id : 0;
  // Typing \"an\", then \"ann\", then deleting a letter brings back \"an\" with its old id, so the
  // answers stored under that id can be used again.
  if (asked.before.id != 0 && text == asked.before.text) {
    std::swap(asked.now, asked.before);  // asked again: its kept answers stand
  } else {
    asked.before = std::move(asked.now);
    asked.now = {text, tokens, ++asked.lastId, 0};
  }
  asked.now.narrowsFrom = from;
}

void RoomSearchTexts::beginNameSearch(const QString& query, const QStringList& tokens) {
  // Typing on extends the query: a whole match of the new one holds the old one whole, and a
  // token of the old one lies inside a token of the new one. Without old tokens, the new query
  // must have none either, or a room could match it by tokens alone.
  const Query& last = nameAsked_.now;
  // From \"x an\" (no tokens) to \"x ann\" (token \"ann\") the text is extended but does not
  // narrow: a room \"ann lee\" fails the first query and matches the second by its token.
  const bool narrows =
      query.startsWith(last.text) && (!last.tokens.isEmpty() || tokens.isEmpty());
  begin(nameAsked_, query, tokens, narrows);
}

RoomSearchTexts::NameMatch RoomSearchTexts::nameMatch(const RoomSummary& room) {
  auto [it, made] = names_.try_emplace(room.id);
  NameEntry& entry = it->second;
  // A renamed room gets a new lower-cased text, and its answers are forgotten because they were
  // given for the old name.
  if (made || entry.source != room.name) {
    entry.source = room.name;
    entry.lower = text(room.name).toLower();
    entry.answers.forget();
  }
  const Query& query = nameAsked_.now;
  if (const NameMatch* known = entry.answers.to(query.id)) return *known;
  NameMatch match = NameMatch::none;
  const NameMatch* before = entry.answers.to(query.narrowsFrom);
  // If the query being narrowed did not match this room, the longer one cannot either, and the
  // text search is skipped. Without a stored earlier answer the name is searched.
  if (!before || *before != NameMatch::none) {
    const QString& name = entry.lower;
    if (name.contains(query.text)) {
      match = NameMatch::whole;
    } else if (!query.tokens.isEmpty() &&
               std::all_of(query.tokens.begin(), query.tokens.end(),
                           [&name](const QString& t) { return name.contains(t); })) {
      match = NameMatch::tokens;
    }
  }
  entry.answers.put(query.id, match, nameAsked_.before.id);
  return match;
}

RoomSearchTexts::SupportSource RoomSearchTexts::SupportSource::of(const RoomSummary& room) {
  return {room.name,       room.supportRequesterName, room.supportRequesterRole, room.productName,
          room.productKey, room.lastMessagePreview,   room.productId};
}

// Must compare every room field that goes into the text built by supportMatch(). A field added
// there has to be added here and in of(), or a change to it would leave the old text in use.
bool RoomSearchTexts::SupportSource::describes(const RoomSummary& room) const {
  return productId == room.productId && name == room.name && preview == room.lastMessagePreview &&
         requesterName == room.supportRequesterName && requesterRole == room.supportRequesterRole &&
         productName == room.productName && productKey == room.productKey;
}

void RoomSearchTexts::beginSupportSearch(const QString& query) {
  // Support search is a plain substring test without tokens, so any extension of the last query
  // narrows it.
  begin(supportAsked_, query, {}, query.startsWith(supportAsked_.now.text));
}

bool RoomSearchTexts::supportMatch(const RoomSummary& room, const QuorvaleL10n& strings) {
  auto [it, made] = support_.try_emplace(room.id);
  SupportEntry& entry = it->second;
  if (made || !entry.source.describes(room)) {
    // The line breaks keep fields apart: with a title ending in \"an\" and a role starting with
    // \"na\", the query \"anna\" does not match across the two.
    entry.lower = (supportRowTitle(room, strings) + QLatin1Char('\n') + text(room.supportRequesterRole) +
                   QLatin1Char('\n') + supportProjectLabel(room) + QLatin1Char('\n') +
                   text(room.lastMessagePreview))
                      .toLower();
    entry.source = SupportSource::of(room);
    entry.answers.forget();
  }
  const Query& query = supportAsked_.now;
  if (const bool* known = entry.answers.to(query.id)) return *known;
  const bool* before = entry.answers.to(query.narrowsFrom);
  // An earlier no settles the answer without scanning the text; an earlier yes still has to be
  // tested against the longer query.
  const bool match = (!before || *before) && entry.lower.contains(query.text);
  entry.answers.put(query.id, match, supportAsked_.before.id);
  return match;
}

// Texts and answers go, while the queries and their ids stay. The support texts contain localized
// labels, and supportMatch() does not notice a change of strings, so after one they are rebuilt
// only through this or a change in the room.
void RoomSearchTexts::clear() {
  names_.clear();
  support_.clear();
}

namespace {

// The name search over references, so that only the rooms it keeps are ever copied.
RoomRefs searchRoomRefs(const RoomRefs& rooms, const std::optional<QString>& query,
                        RoomSearchTexts& texts) {
  const QString q = query.value_or(QString()).trimmed().toLower();
  // A blank query keeps every room in its order and leaves the cached queries untouched.
  if (q.isEmpty()) return rooms;
  static const QRegularExpression kSpaces(QStringLiteral("\\s+"));
  QStringList tokens;
  for (const QString& piece : q.split(kSpaces, Qt::SkipEmptyParts)) {
    // Pieces under three characters are ignored as tokens. \"jo smith\" leaves only \"smith\", so
    // the name \"smith, anna\" matches by token although it lacks \"jo\".
    if (piece.size() >= 3) tokens.push_back(piece);
  }
  // Has to come before the loop, since nameMatch() answers for the query set here.
  texts.beginNameSearch(q, tokens);
  RoomRefs whole;
  RoomRefs byTokens;
  for (const RoomSummary* room : rooms) {
    switch (texts.nameMatch(*room)) {
      case RoomSearchTexts::NameMatch::whole: whole.push_back(room); break;
      case RoomSearchTexts::NameMatch::tokens: byTokens.push_back(room); break;
      case RoomSearchTexts::NameMatch::none: break;
    }
  }
  // Rooms holding the whole query come first, then the token matches; each group keeps the order
  // of the input.
  whole.insert(whole.end(), byTokens.begin(), byTokens.end());
  return whole;
}

RoomVector copied(const RoomRefs& refs) {
  RoomVector out;
  out.reserve(refs.size());
  for (const RoomSummary* room : refs) out.push_back(*room);
  return out;
}

}  // namespace

RoomVector searchRooms(const RoomVector& rooms, const std::optional<QString>& query,
                       RoomSearchTexts* texts) {
  // Without a cache from the caller this one serves a single call, so nothing is reused between
  // searches.
  RoomSearchTexts local;
  RoomRefs refs;
  refs.reserve(rooms.size());
  for (const auto& room : rooms) refs.push_back(&room);
  return copied(searchRoomRefs(refs, query, texts ? *texts : local));
}

namespace {

// The result points into the container passed in and is valid only as long as that container lives
// and its elements stay in place.
template <typename Rooms>
RoomRefs flatRoomRefsIn(const Rooms& rooms, bool inFolder, ChatsFilter filter,
                        const std::optional<QString>& query, RoomSearchTexts* texts) {
  RoomRefs base;
  base.reserve(rooms.size());
  for (const auto& room : rooms) {
    // Dismissed support rooms and saved chats are left out of the general list but stay visible
    // inside a folder.
    if (!inFolder && (isDismissedSupport(room) || room.roomType == RoomType::saved)) continue;
    base.push_back(&room);
  }
  // The two excluded filters keep everything, so the pass over the rooms is spared.
  if (filter != ChatsFilter::all && filter != ChatsFilter::archive) {
    std::erase_if(base, [filter](const RoomSummary* r) { return !keptByFilter(*r, filter); });
  }
  RoomSearchTexts local;
  return searchRoomRefs(base, query, texts ? *texts : local);
}

template <typename Rooms>
int unreadChatCountIn(const Rooms& rooms) {
  return static_cast<int>(std::count_if(rooms.begin(), rooms.end(), isUnreadChat));
}

}  // namespace

RoomRefs flatRoomRefs(const RoomVector& rooms, bool inFolder, ChatsFilter filter,
                      const std::optional<QString>& query, RoomSearchTexts* texts) {
  return flatRoomRefsIn(rooms, inFolder, filter, query, texts);
}

RoomRefs flatRoomRefs(const RoomRows& rooms, bool inFolder, ChatsFilter filter,
                      const std::optional<QString>& query, RoomSearchTexts* texts) {
  return flatRoomRefsIn(rooms, inFolder, filter, query, texts);
}

RoomVector flatRooms(const RoomVector& listRooms, ChatsFilter filter,
                     const std::optional<QString>& query,
                     const std::optional<std::string>& folderKey,
                     const RoomsInFolder& roomsInFolder, RoomSearchTexts* texts) {
  if (!folderKey) return copied(flatRoomRefs(listRooms, false, filter, query, texts));
  // The folder's rooms are a local copy, so the references into it have to be copied out before
  // the function returns.
  const RoomVector inFolder = baseRoomsForFolder(listRooms, folderKey, roomsInFolder);
  return copied(flatRoomRefs(inFolder, true, filter, query, texts));
}

// Counts as one chat however many messages are unread. Archived rooms and dismissed support rooms
// never count.
bool isUnreadChat(const RoomSummary& r) {
  return !r.archived && r.unreadCount >= 1 && !isDismissedSupport(r);
}

int unreadChatCountAfterChange(int counted, const RoomSummary& was, const RoomSummary& now) {
  // Saves a full recount, provided that the old count included the room as it was. With 5 counted,
  // a room going from 2 unread to 0 gives 4, and one going from 2 to 7 leaves 5.
  return counted + int(isUnreadChat(now)) - int(isUnreadChat(was));
}

int unreadChatCount(const RoomVector& rooms) { return unreadChatCountIn(rooms); }

int unreadChatCount(const RoomRows& rooms) { return unreadChatCountIn(rooms); }

QString cappedUnreadText(std::int64_t count) {
  if (count < 1) return {};
  // 99 is shown as it is, 100 and above become \"99+\", and anything below 1 gives an empty text.
  return count >= 100 ? QStringLiteral("99+") : QString::number(count);
}

QString pillCountText(std::optional<std::int64_t> count) {
  if (!count || *count < 1) return {};
  // Not capped, unlike cappedUnreadText(): 250 stays \"250\".
  return QString::number(*count);
}

QString folderLabelFor(const ChatFolder& folder, const QuorvaleL10n& strings) {
  switch (folder.kind) {
    case ChatFolderKind::saved: return strings.folderSavedMessages();
    case ChatFolderKind::custom: {
      const QString name = text(folder.customFolderName);
      return name.isEmpty() ? strings.folderUnnamed() : name;
    }
    case ChatFolderKind::support:
    case ChatFolderKind::product:
      // The name is preferred, then the external key, and last a label made from the product
      // number, with 0 if that is missing.
      if (folder.name) return text(folder.name);
      if (folder.productExternalKey) return text(folder.productExternalKey);
      return strings.folderProduct(QString::number(folder.productId.value_or(0)));
    case ChatFolderKind::all:
    case ChatFolderKind::personal: break;
  }
  return folder.name ? text(folder.name) : strings.folderUnnamed();
}

QString activeFolderLabel(const std::vector<ChatFolder>& folders, const std::string& folderKey,
                          const QuorvaleL10n& strings) {
  for (const auto& folder : folders) {
    if (folder.selectionKey() == folderKey) return folderLabelFor(folder, strings);
  }
  // Reached when the selected key matches none of the folders given.
  return strings.folderUnnamed();
}

QString chatRowTypingLabel(const RoomSummary& room, const std::vector<std::string>& typingIds,
                           const std::vector<std::string>& typingNames,
                           const std::vector<std::string>& typingBotIds,
                           const kiv::messenger::KivL10n& strings) {
  const auto n = static_cast<std::int64_t>(typingIds.size());
  if (n == 0) return {};
  const bool direct = room.roomType == RoomType::direct;
  std::int64_t agents = 0;
  if (direct) {
    const auto kind = room.directPeerKind;
    const bool agentPeer = kind == ParticipantKind::bot || kind == ParticipantKind::integration ||
                           kind == ParticipantKind::aiAgent;
    // In a direct chat one sign of an agent is enough: a bot id among the typing users or an agent
    // as the peer makes all of them count as agents. In other rooms only the ids listed as bots
    // do.
    agents = (!typingBotIds.empty() || agentPeer) ? n : 0;
  } else {
    const std::unordered_set<std::string> bots(typingBotIds.begin(), typingBotIds.end());
    agents = std::count_if(typingIds.begin(), typingIds.end(),
                           [&bots](const std::string& id) { return bots.contains(id); });
  }
  // Stays empty when several people type in a group, so the label then has only the counts to work
  // with.
  QStringList names;
  if (direct) {
    const QString name = text(room.name);
    if (!name.isEmpty()) names.push_back(name);
  } else if (n == 1) {
    if (!typingNames.empty()) {
      names.push_back(QString::fromStdString(typingNames.front()));
    } else {
      const QString id = QString::fromStdString(typingIds.front());
      const auto colon = id.indexOf(QLatin1Char(':'));
      // \"@anna:home\" has its colon at 5 and gives the four characters \"anna\". With \"@:home\"
      // the colon is at 1 and nothing would be left, so the whole id is shown.
      names.push_back(id.startsWith(QLatin1Char('@')) && colon >= 2 ? id.mid(1, colon - 1) : id);
    }
  }
  return kiv::messenger::typingIndicatorLabel(strings, agents, n, names);
}

QString savedErrorText(const QString& errorText, const QuorvaleL10n& strings) {
  // The codes are looked for anywhere in the text, so an error may carry other words around them.
  // An unknown error gets the general message.
  if (errorText.contains(QLatin1String("saved_chat_limit"))) return strings.savedErrorLimit();
  if (errorText.contains(QLatin1String("saved_chat_name_taken"))) return strings.savedErrorNameTaken();
  if (errorText.contains(QLatin1String("saved_chat_name_invalid"))) {
    return strings.savedErrorNameInvalid();
  }
  return strings.savedErrorOther();
}

std::vector<std::optional<std::chrono::seconds>> autoCleanupChoices() {
  // No cleanup, then 1, 7 and 30 days in seconds. autoCleanupLabel() has a fixed wording for each
  // of these, so the two lists belong together.
  return {std::nullopt, std::chrono::seconds(86400), std::chrono::seconds(604800),
          std::chrono::seconds(2592000)};
}

QString autoCleanupLabel(std::optional<std::chrono::seconds> period, const QuorvaleL10n& strings) {
  if (!period) return strings.autoCleanupNever();
  // Whole days only: 604800 seconds give 7 and the week label, while 100000 seconds are cut to 1
  // and read as a day.
  const auto days = period->count() / 86400;
  switch (days) {
    case 1: return strings.autoCleanupDay();
    case 7: return strings.autoCleanupWeek();
    case 30: return strings.autoCleanupMonth();
    default: return strings.autoCleanupDays(QString::number(days));
  }
}

SupportWaitLevel supportWaitLevel(const std::optional<kiv::proto::Timestamp>& since,
                                  std::int64_t nowMicros) {
  if (!since) return SupportWaitLevel::answered;
  const std::int64_t wait = nowMicros - since->micros;
  // The limits are 5 and 20 minutes in microseconds. A wait of exactly 5 minutes is already
  // waiting, and one of exactly 20 is overdue. A start time ahead of the clock gives a negative
  // wait and stays on track.
  if (wait < 300'000'000) return SupportWaitLevel::onTrack;
  if (wait < 1'200'000'000) return SupportWaitLevel::waiting;
  return SupportWaitLevel::overdue;
}

std::optional<QString> supportRoleLabel(const std::optional<std::string>& role,
                                        const QuorvaleL10n& strings) {
  const QString trimmed = text(role).trimmed();
  if (trimmed.isEmpty()) return std::nullopt;
  // Known roles are recognised in any letter case. An unknown one is shown as it was entered,
  // without the outer blanks.
  const QString key = trimmed.toLower();
  if (key == QLatin1String("parent")) return strings.supportRoleParent();
  if (key == QLatin1String("coach")) return strings.supportRoleCoach();
  if (key == QLatin1String("player")) return strings.supportRolePlayer();
  if (key == QLatin1String("organizer")) return strings.supportRoleOrganizer();
  if (key == QLatin1String("referee")) return strings.supportRoleReferee();
  if (key == QLatin1String("admin")) return strings.supportRoleAdmin();
  return trimmed;
}

QStringList supportRoleChoices(const RoomRows& rooms, const QuorvaleL10n& strings) {
  QStringList forms;
  std::set<QString> seen;
  for (const auto& room : rooms) {
    const QString role = text(room.supportRequesterRole).trimmed();
    if (role.isEmpty()) continue;
    // \"Coach\" and \"coach\" are one choice, and the spelling met first is the one returned.
    if (seen.insert(role.toLower()).second) forms.push_back(role);
  }
  std::vector<std::pair<QString, QString>> keyed;
  keyed.reserve(forms.size());
  for (const auto& form : forms) {
    // Sorting goes by the label the user reads, not by the stored role, so the order follows the
    // language in use.
    keyed.emplace_back(supportRoleLabel(form.toStdString(), strings).value_or(form).toLower(), form);
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  QStringList out;
  for (auto& [key, form] : keyed) out.push_back(form);
  return out;
}

QString supportProjectLabel(const RoomSummary& room) {
  if (room.productName) return text(room.productName);
  if (room.productKey) return text(room.productKey);
  // Without a name or key the number identifies the project; a missing number gives \"#0\".
  return QStringLiteral("#") + QString::number(room.productId.value_or(0));
}

QString supportRequesterBaseName(const RoomSummary& room, const QuorvaleL10n& strings) {
  const QString requester = text(room.supportRequesterName).trimmed();
  if (!requester.isEmpty()) return requester;
  const QString name = text(room.name).trimmed();
  if (name.isEmpty()) return QStringLiteral("—");
  const QString prefix = strings.supportRoomPrefix();
  // The prefix is cut only if something remains after it; a room named exactly like the prefix
  // keeps its name.
  if (name.startsWith(prefix) && name.size() > prefix.size()) return name.mid(prefix.size());
  return name;
}

// supportMatch() searches this title too, so a change here also changes what a support search
// finds.
QString supportRowTitle(const RoomSummary& room, const QuorvaleL10n& strings) {
  const QString base = supportRequesterBaseName(room, strings);
  const auto label = supportRoleLabel(room.supportRequesterRole, strings);
  return label ? base + QStringLiteral(" · ") + *label : base;
}

QString supportPeriodLabel(SupportPeriod period, const QuorvaleL10n& strings) {
  switch (period) {
    case SupportPeriod::today: return strings.supportPeriodToday();
    case SupportPeriod::week: return strings.supportPeriodWeek();
    case SupportPeriod::month: return strings.supportPeriodMonth();
    case SupportPeriod::all: break;
  }
  return strings.supportPeriodAll();
}

RoomVector filterSupportRooms(const RoomVector& rooms, bool calledOnly,
                              const std::set<std::int64_t>& messageSearchRoomIds,
                              const QuorvaleL10n& strings, SupportPeriod period,
                              const QString& query, const std::optional<QString>& role,
                              const ChatClock& clock, RoomSearchTexts* texts) {
  return copied(supportRoomRefs(rooms, calledOnly, messageSearchRoomIds, strings, period, query, role,
                                clock, texts));
}

namespace {

// The conditions are joined by and: a room has to pass each one that is set. Input order is kept,
// and the result points into the rooms passed in.
template <typename Rooms>
RoomRefs supportRoomRefsIn(const Rooms& rooms, bool calledOnly,
                           const std::set<std::int64_t>& messageSearchRoomIds,
                           const QuorvaleL10n& strings, SupportPeriod period, const QString& query,
                           const std::optional<QString>& role, const ChatClock& clock,
                           RoomSearchTexts* texts) {
  const QString q = query.trimmed().toLower();
  const std::optional<QString> roleKey =
      role ? std::optional<QString>(role->trimmed().toLower()) : std::nullopt;
  std::optional<std::int64_t> cutoffMicros;
  const QDateTime now = clock.now();
  switch (period) {
    case SupportPeriod::all: break;
    case SupportPeriod::today: {
      const QDateTime local = now.toTimeZone(clock.zone);
      // Today starts at midnight in the clock's zone, not 24 hours ago; at 09:00 it covers nine
      // hours on an ordinary day. The factor 1000 turns milliseconds into the microseconds of
      // lastMessageAt.
      cutoffMicros = QDateTime(local.date(), QTime(0, 0), clock.zone).toMSecsSinceEpoch() * 1000;
      break;
    }
    // Seven days back from this moment, and thirty in the month case below, without aligning to
    // calendar weeks or months.
    case SupportPeriod::week: cutoffMicros = (now.toMSecsSinceEpoch() - 604'800'000LL) * 1000; break;
    case SupportPeriod::month:
      cutoffMicros = (now.toMSecsSinceEpoch() - 2'592'000'000LL) * 1000;
      break;
  }
  RoomSearchTexts local;
  RoomSearchTexts& cache = texts ? *texts : local;
  // supportMatch() is called only for a query that is not blank, and it needs the search begun
  // first.
  if (!q.isEmpty()) cache.beginSupportSearch(q);
  RoomRefs out;
  for (const auto& room : rooms) {
    if (calledOnly && !room.supportOperatorRequestedAt) continue;
    if (roleKey && text(room.supportRequesterRole).trimmed().toLower() != *roleKey) continue;
    // With a period set, a room that has no last message is left out. A message exactly at the
    // cutoff is kept.
    if (cutoffMicros && (!room.lastMessageAt || room.lastMessageAt->micros < *cutoffMicros)) continue;
    // A room whose messages matched is kept even if its own title, role, project and preview do
    // not contain the query; its text is then not looked at.
    if (!q.isEmpty() && !messageSearchRoomIds.contains(room.id) &&
        !cache.supportMatch(room, strings)) {
      continue;
    }
    out.push_back(&room);
  }
  return out;
}

}  // namespace

RoomRefs supportRoomRefs(const RoomVector& rooms, bool calledOnly,
                         const std::set<std::int64_t>& messageSearchRoomIds,
                         const QuorvaleL10n& strings, SupportPeriod period, const QString& query,
                         const std::optional<QString>& role, const ChatClock& clock,
                         RoomSearchTexts* texts) {
  return supportRoomRefsIn(rooms, calledOnly, messageSearchRoomIds, strings, period, query, role,
                           clock, texts);
}

RoomRefs supportRoomRefs(const RoomRows& rooms, bool calledOnly,
                         const std::set<std::int64_t>& messageSearchRoomIds,
                         const QuorvaleL10n& strings, SupportPeriod period, const QString& query,
                         const std::optional<QString>& role, const ChatClock& clock,
                         RoomSearchTexts* texts) {
  return supportRoomRefsIn(rooms, calledOnly, messageSearchRoomIds, strings, period, query, role,
                           clock, texts);
}

}  // namespace quorvale
