#pragma once
// What the chat page's header and frame show, as data: the action buttons in order with their
// tooltips and object names, the overflow entries, the title's two lines, the back guard and
// the conference banner's condition. The widgets only draw these.
#include <cstdint>
#include <optional>
#include <vector>

#include <QString>

#include "protocol/room_details.h"
#include "protocol/room_task_stats.h"

namespace kiv::messenger {

class KivL10n;

enum class ChatHeaderAction { switcher, call, conferenceCall, tasks, search, overflow };
enum class ChatOverflowAction { escalate, escalateSupport };

struct ChatHeaderButton {
  ChatHeaderAction action;
  QString tooltip;     // empty: none of its own
  QString objectName;  // empty: none
  // The switcher's pane count, the tasks button's active count; the badge shows when set.
  std::optional<std::int64_t> badge;
};

struct ChatHeaderInputs {
  const proto::RoomDetails* details = nullptr;
  bool hasSwitcher = false;
  int paneCount = 0;
  bool callsInstalled = false;
  std::optional<proto::RoomTaskStats> taskStats;
};

bool isObjectRoom(const proto::RoomDetails* details);
std::vector<ChatHeaderButton> chatHeaderButtons(const ChatHeaderInputs& in, const KivL10n& strings);

struct ChatOverflowEntry {
  ChatOverflowAction action;
  QString text;
  QString objectName;
};
std::vector<ChatOverflowEntry> chatOverflowEntries(const proto::RoomDetails* details, const KivL10n& strings);

// The system back action. Closing is allowed only with nothing selected and outside a
// workspace pane that goes back; otherwise the selection is cleared first, else the pane
// before this one is focused.
enum class BackOutcome { close, clearSelection, previousPane, nothing };
BackOutcome chatBackOutcome(bool hasSelection, bool backReturnsToPreviousPane, bool hasOnBack);

// The title's lines; `line2` is empty when there is none. In a direct room line 2 is the peer's
// presence; in other rooms the participants count (shown through the participants card).
struct ChatTitleLines {
  QString line1;
  QString line2;
  bool participantsLine = false;  // line 2 opens the participants card
  bool editable = false;          // the pencil after the name
  std::optional<proto::ParticipantKind> botKind;  // the bot badge after a direct room's name
};
ChatTitleLines chatTitleLines(const proto::RoomDetails& details, bool peerOnline,
                              std::optional<std::int64_t> peerLastActiveMillis, std::int64_t nowMillis,
                              const KivL10n& strings);

// Room types that name senders above bubbles: not direct or saved; three or more members,
// or any non-human participant.
bool showsSenderNames(const proto::RoomDetails* details);
bool hasNonHumanParticipant(const proto::RoomDetails* details);

}  // namespace kiv::messenger
