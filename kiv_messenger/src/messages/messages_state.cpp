/*
 * Copies a ready list state with chosen fields replaced, and hashes it in step with its equality.
 */
#include "messages/messages_state.h"

namespace kiv::messenger {

// A given false replaces true; only an absent value keeps the old one.
MessagesReady MessagesReady::copyWith(Changes c) const {
  return MessagesReady{c.messages ? std::move(*c.messages) : messages, c.hasMore.value_or(hasMore),
                       c.paginating.value_or(paginating)};
}

std::size_t MessagesReady::hashValue() const {
  std::size_t h = 0;
  // Mixes in the earlier h, so message order counts.
  const auto combine = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  for (const ChatMessage& m : messages) combine(m.hashValue());
  combine(hasMore ? 1 : 2);
  combine(paginating ? 1 : 2);
  return h;
}

}  // namespace kiv::messenger
