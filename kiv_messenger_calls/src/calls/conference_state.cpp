/*
 * Turns call states into text and converts pair call ids to and from their string form. describe
 * visits the state variant and uses the toString functions for phases and end reasons.
 * ConferencePairCallId::build and tryParse share one layout of four parts joined by colons, so a
 * change to one needs the same change in the other.
 */
#include "calls/conference_state.h"

#include <charconv>

namespace kiv::messenger::conference {

const char* toString(ConferencePairPhase phase) {
  switch (phase) {
    case ConferencePairPhase::connecting: return "connecting";
    case ConferencePairPhase::connected: return "connected";
    case ConferencePairPhase::failed: return "failed";
  }
  // Reached only by a value outside the enumerators. The switch has no default label, so compilers
  // can warn when a new phase is left out.
  return "connecting";
}

const char* toString(ConferenceEndReason reason) {
  switch (reason) {
    case ConferenceEndReason::localLeave: return "localLeave";
    case ConferenceEndReason::conferenceDied: return "conferenceDied";
    case ConferenceEndReason::conferenceFull: return "conferenceFull";
    case ConferenceEndReason::micDenied: return "micDenied";
    case ConferenceEndReason::failed: return "failed";
    case ConferenceEndReason::displaced: return "displaced";
  }
  return "failed";
}

namespace {

std::string opt(const std::optional<std::int64_t>& v) {
  return v ? std::to_string(*v) : std::string("-");
}

// std::visit needs an overload for each alternative, so adding a state without one here fails to
// compile.
struct Describe {
  std::string operator()(const ConferenceCallIdle&) const { return "idle"; }
  std::string operator()(const ConferenceIncomingRinging& s) const {
    return "ringing(room " + std::to_string(s.roomId) + ", " + s.confId + ", initiator " +
           opt(s.initiatorUserId) + ", " + std::to_string(s.memberCount) + " members)";
  }
  std::string operator()(const ConferenceJoining& s) const {
    return "joining(room " + std::to_string(s.roomId) + ")";
  }
  std::string operator()(const ConferenceActive& s) const {
    std::string out = "active(room " + std::to_string(s.roomId) + ", " + s.confId + ", [";
    for (const auto& p : s.participants) {
      out += std::to_string(p.messengerUserId) + "/" + p.partyId + " " + toString(p.phase) +
             (p.isSelf ? " self" : "") + (p.isSharing ? " sharing" : "") + "; ";
    }
    // Flags go through std::to_string and print as 1 or 0; an absent id prints as "-".
    out += "], muted " + std::to_string(s.muted) + ", presenter " + opt(s.presenterUserId) +
           ", presenting " + std::to_string(s.isPresenting) + ", starting " +
           std::to_string(s.shareStarting) + ", busy " + opt(s.shareBusyUserId) + ")";
    return out;
  }
  std::string operator()(const ConferenceCallEnded& s) const {
    return std::string("ended(") + toString(s.reason) + ", room " + opt(s.roomId) + ", " +
           s.confId.value_or("-") + ", max " +
           (s.maxParticipants ? std::to_string(*s.maxParticipants) : std::string("-")) + ")";
  }
};

}  // namespace

std::string describe(const ConferenceCallState& state) {
  return std::visit(Describe{}, state);
}

// With "c1", 42 and "f9" this gives "conf:c1:42:f9". Neither id may contain a colon, or tryParse
// counts more than four parts and rejects the result.
std::string ConferencePairCallId::build(const std::string& confId, std::int64_t calleeUserId,
                                        const std::string& freshId) {
  return "conf:" + confId + ":" + std::to_string(calleeUserId) + ":" + freshId;
}

std::optional<ConferencePairCallId> ConferencePairCallId::tryParse(const std::string& callId) {
  if (callId.rfind("conf:", 0) != 0) return std::nullopt;
  std::vector<std::string> parts;
  std::size_t from = 0;
  while (true) {
    const std::size_t at = callId.find(':', from);
    // The last part runs to the end of the string, and empty parts are kept: "conf:c1:42:" yields
    // four parts with an empty fourth, which the check below refuses.
    parts.push_back(callId.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) break;
    from = at + 1;
  }
  if (parts.size() != 4 || parts[1].empty() || parts[3].empty() || parts[2].empty())
    return std::nullopt;
  std::int64_t callee = 0;
  const std::string& digits = parts[2];
  const char* begin = digits.data();
  // std::from_chars does not accept a leading plus, so it is skipped by hand. Reading *begin is
  // valid because an empty part was refused above.
  if (*begin == '+') ++begin;
  const auto [end, ec] = std::from_chars(begin, digits.data() + digits.size(), callee);
  // Parsing has to consume the whole part: "42x" stops at the x and is refused, as are a lone "+"
  // and a number too large for 64 bits.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return ConferencePairCallId{parts[1], callee};
}

}  // namespace kiv::messenger::conference
