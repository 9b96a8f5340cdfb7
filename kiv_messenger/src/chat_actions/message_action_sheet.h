#pragma once
// The message action sheet: the quick reactions, the title and one row per offered action.
// The content only tells what was chosen; showMessageActionSheet closes the sheet and then
// runs the action against the screen under it.
#include <functional>
#include <memory>
#include <optional>

#include <QWidget>

#include "chat_actions/message_actions.h"

namespace kiv::messenger {

class MessagesController;

QString messageActionObjectName(MessageAction action);

// Object names: "reaction:0" … "reaction:5", "reaction:more", "messageActionTitle" and one
// row per action (messageActionObjectName).
class MessageActionSheet : public QWidget {
  Q_OBJECT
 public:
  MessageActionSheet(MessageActionRows rows, std::shared_ptr<const KivL10n> strings, QWidget* parent = nullptr);
  const MessageActionRows& rows() const { return rows_; }

 Q_SIGNALS:
  void chosen(MessageAction action);
  void reacted(const QString& emoji);
  void moreReactionsRequested();

 private:
  MessageActionRows rows_;
};

struct MessageSheetCallbacks {
  std::function<void(ChatMessage)> replyWithMention;  // empty hides the row
  std::function<void(ChatMessage)> directMessage;     // empty hides the row
  std::function<void(ChatMessage)> select;
  std::function<void(ChatMessage)> edit;
};

// Asks before deleting: true (Delete), false (Cancel), none (dismissed).
std::optional<bool> confirmDeleteMessage(QWidget* over);

// Opens the sheet over `context` (the chat screen) and returns once it has closed; the chosen
// action then runs against the context.
void showMessageActionSheet(QWidget* context, MessagesController& controller, const ChatMessage& message, bool own,
                            bool canPin, MessageSheetCallbacks callbacks);
// The same over any target, for the sheet's callers that bring their own.
void showMessageActionSheetFor(QWidget* context, MessageActionTarget target, const ChatMessage& message, bool own,
                               bool canPin, MessageSheetCallbacks callbacks);

}  // namespace kiv::messenger
