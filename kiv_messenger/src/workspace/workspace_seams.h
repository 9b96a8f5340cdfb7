#pragma once
// What the chats section takes from its neighbours: the chat page of one room, the chat list
// and the session's services. Each has a default that works against the running messenger
// runtime; tests and the application hand in their own.
#include <functional>
#include <memory>
#include <optional>

#include <QString>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include "async/stream.h"
#include "protocol/all.h"
#include "workspace/chat_workspace_controller.h"

namespace kiv::messenger {

// How a pane or the pager shows one chat.
struct ChatPageOptions {
  RoomId roomId = 0;
  std::optional<QString> targetEventId;
  // An active chat loads at once, reports presence and marks messages read.
  bool active = true;
  int openChats = 0;
  std::function<void()> onSwitcher;  // none: no switcher button
  std::function<bool()> onBack;      // none: back closes the page
  bool backReturnsToPreviousChat = false;
  // Room the page's header leaves free at its end for a control the host lays over it.
  int headerEndInset = 0;
};

struct ChatPageFactory {
  std::function<QWidget*(const ChatPageOptions&)> create;
  // Hands changed options to a page made by `create`; may be empty.
  std::function<void(QWidget*, const ChatPageOptions&)> update;

  // A titled placeholder per room until the conversation screen is wired in.
  static ChatPageFactory placeholder();
};

// The chat list as the chats section lends it: one instance moved between the sidebar and the
// narrow layout, only its inputs changing.
class ChatListSlot {
 public:
  virtual ~ChatListSlot() = default;
  virtual QWidget* widget() = 0;
  virtual void setInWorkspace(bool inWorkspace) = 0;
  virtual void setSelectedRoomId(std::optional<RoomId> roomId) = 0;
  virtual void setOnOpenChat(std::function<void(RoomId)> onOpenChat) = 0;
};
using ChatListFactory = std::function<std::unique_ptr<ChatListSlot>()>;

// The session's services the workspace reads; the defaults reach the running runtime.
struct WorkspaceServices {
  std::function<QCoro::Task<proto::RoomDetails>(RoomId)> roomDetails;
  // Throws when there is no event stream (the workspace then runs without marks).
  std::function<async::Subscription(std::function<void(const proto::MessengerEvent&)>)> events;
  std::function<QCoro::Task<std::vector<proto::RoomSummary>>()> cachedRooms;
  std::function<QCoro::Task<std::vector<proto::RoomSummary>>()> listRooms;

  static WorkspaceServices fromRuntime();
};

struct ChatsDesktopOptions {
  ChatPageFactory chatPages = ChatPageFactory::placeholder();
  ChatListFactory chatList;  // empty: the minimal list of the session's rooms
  WorkspaceServices services = WorkspaceServices::fromRuntime();
  // The docked section bar placed below the list in the kebab mode; empty: none.
  std::function<QWidget*()> dockedNavBar;
};

}  // namespace kiv::messenger
