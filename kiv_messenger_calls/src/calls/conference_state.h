#pragma once
// The published state of a group call: a closed family of immutable values with value
// equality, apart from the one-to-one family. Also the call ids of the mesh's pairs.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "protocol/wire/timestamp.h"

namespace kiv::messenger::conference {

// The state of the peer connection to one remote member; the own row is always connected.
enum class ConferencePairPhase { connecting, connected, failed };

enum class ConferenceEndReason {
  localLeave,
  conferenceDied,
  conferenceFull,
  micDenied,
  failed,
  displaced,
};

const char* toString(ConferencePairPhase phase);
const char* toString(ConferenceEndReason reason);

struct ConferenceParticipantView {
  std::int64_t messengerUserId = 0;
  std::string partyId;
  proto::Timestamp joinedAt;
  ConferencePairPhase phase = ConferencePairPhase::connecting;
  bool isSelf = false;
  bool isSharing = false;
  friend bool operator==(const ConferenceParticipantView&,
                         const ConferenceParticipantView&) = default;
};

// The live group call known for a room.
struct ConferenceRoomInfo {
  std::string confId;
  int memberCount = 0;
  std::optional<std::int64_t> initiatorUserId;  // the first roster member
  friend bool operator==(const ConferenceRoomInfo&, const ConferenceRoomInfo&) = default;
};

struct ConferenceCallIdle {
  friend bool operator==(const ConferenceCallIdle&, const ConferenceCallIdle&) = default;
};

// Another member's group call offered to the user. Initiator and count are absent/0 when the
// offer came from a pair invite before any roster was seen.
struct ConferenceIncomingRinging {
  std::int64_t roomId = 0;
  std::string confId;
  std::optional<std::int64_t> initiatorUserId;
  int memberCount = 0;
  friend bool operator==(const ConferenceIncomingRinging&,
                         const ConferenceIncomingRinging&) = default;
};

struct ConferenceJoining {
  std::int64_t roomId = 0;
  friend bool operator==(const ConferenceJoining&, const ConferenceJoining&) = default;
};

struct ConferenceActive {
  std::int64_t roomId = 0;
  std::string confId;
  std::int64_t startedAt = 0;  // wall clock at activation, ms since the epoch
  // Sorted by join time, then user id; the order is part of the value.
  std::vector<ConferenceParticipantView> participants;
  bool muted = false;
  bool speakerOn = false;
  bool canShareScreen = true;
  std::optional<std::int64_t> presenterUserId;
  bool isPresenting = false;
  bool shareStarting = false;
  // The member who already shares, for a few seconds after this user's share was refused.
  std::optional<std::int64_t> shareBusyUserId;
  friend bool operator==(const ConferenceActive&, const ConferenceActive&) = default;
};

struct ConferenceCallEnded {
  ConferenceEndReason reason = ConferenceEndReason::localLeave;
  std::optional<std::int64_t> roomId;
  std::optional<std::string> confId;
  std::optional<int> maxParticipants;  // only with conferenceFull
  friend bool operator==(const ConferenceCallEnded&, const ConferenceCallEnded&) = default;
};

using ConferenceCallState = std::variant<ConferenceCallIdle, ConferenceIncomingRinging,
                                         ConferenceJoining, ConferenceActive,
                                         ConferenceCallEnded>;

// For test failure messages.
std::string describe(const ConferenceCallState& state);

// "conf:<confId>:<calleeUserId>:<fresh id>", new for every attempt.
struct ConferencePairCallId {
  std::string confId;
  std::int64_t calleeUserId = 0;

  static std::string build(const std::string& confId, std::int64_t calleeUserId,
                           const std::string& freshId);
  // Exactly four parts, the first "conf", the third an integer, the second and fourth not
  // empty; anything else (a one-to-one call id, for one) is no pair id.
  static std::optional<ConferencePairCallId> tryParse(const std::string& callId);
  friend bool operator==(const ConferencePairCallId&, const ConferencePairCallId&) = default;
};

}  // namespace kiv::messenger::conference
