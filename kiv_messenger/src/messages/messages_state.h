#pragma once
// The published state of one message list: loading, ready (newest first) or failed.
#include <cstddef>
#include <optional>
#include <variant>

#include <QList>

#include "messages/chat_message.h"
#include "messages/error_value.h"

namespace kiv::messenger {

struct MessagesLoading {
  bool operator==(const MessagesLoading&) const = default;
};

struct MessagesReady {
  QList<ChatMessage> messages;  // index 0 is the newest
  bool hasMore = false;
  bool paginating = false;

  struct Changes {
    std::optional<QList<ChatMessage>> messages;
    std::optional<bool> hasMore;
    std::optional<bool> paginating;
  };
  // Each given value replaces its field; the others come from this value.
  MessagesReady copyWith(Changes changes) const;

  // Same length and pairwise equal messages (message equality), same flags.
  bool operator==(const MessagesReady&) const = default;
  std::size_t hashValue() const;
};

struct MessagesError {
  ErrorValue error;
  std::optional<MessagesReady> previous;  // the list shown before the failure, if any
  bool operator==(const MessagesError&) const = default;
};

using MessagesState = std::variant<MessagesLoading, MessagesReady, MessagesError>;

}  // namespace kiv::messenger
