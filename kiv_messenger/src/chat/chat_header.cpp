/*
 * Derives the chat header from room details and a few inputs: its buttons, its overflow menu, its
 * two title lines and the result of going back. The functions keep no state, and the order in
 * which buttons and entries are appended is the order returned. Room details may be null in the
 * functions that take a pointer, and then they leave out whatever depends on the room. The test
 * for non-human participants comes from the feed rules, so both treat bots alike.
 */
#include "chat/chat_header.h"

#include "chat/chat_feed.h"
#include "i18n/kiv_l10n.h"
#include "ui/relative_time.h"

namespace kiv::messenger {

using proto::RoomType;

bool isObjectRoom(const proto::RoomDetails* details) {
  return details && details->roomType == RoomType::productRoom && details->productEntityType == "object";
}

std::vector<ChatHeaderButton> chatHeaderButtons(const ChatHeaderInputs& in, const KivL10n& strings) {
  std::vector<ChatHeaderButton> out;
  if (in.hasSwitcher) {
    std::optional<std::int64_t> badge;
    // A single pane still gets the button, but without a number.
    if (in.paneCount >= 2) badge = in.paneCount;
    out.push_back({ChatHeaderAction::switcher, strings.chatSwitcherTooltip(), QStringLiteral("chatSwitcherButton"), badge});
  }
  const auto* d = in.details;
  if (d && in.callsInstalled && d->roomType == RoomType::direct)
    out.push_back({ChatHeaderAction::call, strings.chatCallTooltip(), QStringLiteral("chatCallButton"), {}});
  if (d && in.callsInstalled && d->roomType == RoomType::group)
    out.push_back({ChatHeaderAction::conferenceCall, strings.chatGroupCallTooltip(),
                   QStringLiteral("chatConferenceCallButton"), {}});
  // The tasks button has a place in the order but shows nothing without tasks.
  if (in.taskStats && in.taskStats->total >= 1) {
    std::optional<std::int64_t> badge;
    // With 3 tasks of which none is active, the button shows without a badge.
    if (in.taskStats->active > 0) badge = in.taskStats->active;
    out.push_back({ChatHeaderAction::tasks, strings.chatTasksTooltip(), QStringLiteral("roomTasksButton"), badge});
  }
  out.push_back({ChatHeaderAction::search, strings.chatSearchTooltip(), {}, {}});
  // This condition must match the ones in chatOverflowEntries, or the menu button could open an
  // empty menu or hide existing entries.
  if (d && (isObjectRoom(d) || d->canEscalateSupport))
    out.push_back({ChatHeaderAction::overflow, {}, QStringLiteral("chatOverflowMenu"), {}});
  return out;
}

std::vector<ChatOverflowEntry> chatOverflowEntries(const proto::RoomDetails* details, const KivL10n& strings) {
  std::vector<ChatOverflowEntry> out;
  if (isObjectRoom(details))
    out.push_back({ChatOverflowAction::escalate, strings.chatEscalateToDevelopers(),
                   QStringLiteral("escalateToDevelopersItem")});
  if (details && details->canEscalateSupport)
    out.push_back({ChatOverflowAction::escalateSupport, strings.chatEscalateSupport(),
                   QStringLiteral("escalateSupportItem")});
  return out;
}

BackOutcome chatBackOutcome(bool hasSelection, bool backReturnsToPreviousPane, bool hasOnBack) {
  // A selection is cleared before anything else, so leaving the chat then takes a second step
  // back.
  if (hasSelection) return BackOutcome::clearSelection;
  if (!backReturnsToPreviousPane) return BackOutcome::close;
  return hasOnBack ? BackOutcome::previousPane : BackOutcome::nothing;
}

ChatTitleLines chatTitleLines(const proto::RoomDetails& details, bool peerOnline,
                              std::optional<std::int64_t> peerLastActiveMillis, std::int64_t nowMillis,
                              const KivL10n& strings) {
  ChatTitleLines t;
  t.line1 = details.name && !details.name->empty() ? QString::fromStdString(*details.name) : QStringLiteral("—");
  if (details.roomType == RoomType::direct) {
    for (const auto& p : details.participants) {
      // The first non-human participant in list order decides the kind; botKind stays unset when
      // there is none.
      if (isNonHumanKind(p.participantKind)) {
        t.botKind = p.participantKind;
        break;
      }
    }
    // Being online wins over the last activity. When humanLastSeen yields nothing, the second line
    // stays empty.
    if (peerOnline) t.line2 = strings.chatPeerOnline();
    else if (auto seen = humanLastSeen(peerLastActiveMillis, nowMillis, strings)) t.line2 = *seen;
    return t;
  }
  t.editable = true;
  // A count of 0 leaves the second line empty and participantsLine unset.
  if (details.totalParticipants > 0) {
    t.line2 = strings.roomParticipantsCount(details.totalParticipants);
    t.participantsLine = true;
  }
  return t;
}

bool hasNonHumanParticipant(const proto::RoomDetails* details) {
  if (!details) return false;
  for (const auto& p : details->participants)
    if (isNonHumanKind(p.participantKind)) return true;
  return false;
}

bool showsSenderNames(const proto::RoomDetails* details) {
  if (!details || details->roomType == RoomType::direct || details->roomType == RoomType::saved) return false;
  // Two participants are enough when one is not human; otherwise names start at three. Direct and
  // saved rooms were ruled out above, whatever their size.
  return details->totalParticipants >= 3 || hasNonHumanParticipant(details);
}

}  // namespace kiv::messenger
