#pragma once
// The chats section of the home screen: on a wide window the chat list as a resizable sidebar
// beside the workspace of open chats, on a narrow one the chat list alone with chats opened
// in a full-screen pager. One chat list instance moves between the two.
#include <memory>
#include <optional>

#include <QPointer>
#include <QWidget>

#include "workspace/chat_workspace_controller.h"
#include "workspace/workspace_seams.h"

class QStackedWidget;
class QVBoxLayout;

namespace kiv::messenger {

class ChatWorkspace;
class ChatsListController;
class ChatPager;
class Navigator;
class ResizableSidebarLayout;
class SidebarWidthController;

// The rooms of a chat-list controller as a plain list (empty without one), standing in for
// the chat list screen behind the same inputs; the second reads the running runtime.
std::unique_ptr<ChatListSlot> minimalChatList(std::unique_ptr<ChatsListController> controller);
std::unique_ptr<ChatListSlot> minimalChatListOfRuntime();

// From this width the section shows the sidebar and the workspace.
inline constexpr double kWideMinWidth = 800;

class GlassChatsDesktop : public QWidget {
  Q_OBJECT
 public:
  explicit GlassChatsDesktop(ChatsDesktopOptions options = {},
                             SidebarWidthController* widths = nullptr, QWidget* parent = nullptr);
  ~GlassChatsDesktop() override;

  ChatWorkspaceController* controller() const { return controller_; }
  bool isWide() const { return wide_; }
  ChatListSlot* chatList() const { return list_.get(); }
  ChatWorkspace* workspace() const { return workspace_; }
  ResizableSidebarLayout* sidebarLayout() const { return sidebar_; }
  // The pager page while its route is on the navigator.
  QWidget* pagerPage() const;
  ChatPager* pager() const;

  // Opens a room asked for from outside (a notification tap); false when the section is not
  // shown and nothing opened.
  bool openExternal(RoomId roomId, std::optional<QString> eventId = std::nullopt);
  // The phone list's way: a fresh history and the pager on top.
  void openFromPhoneList(RoomId roomId);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void chooseLayout();
  int availableWidth() const;
  void applyListInputs();
  void pushPager();
  void updateDockedBar();

  ChatsDesktopOptions options_;
  ChatWorkspaceController* controller_;
  std::unique_ptr<ChatListSlot> list_;
  QStackedWidget* modes_;
  QWidget* narrow_;
  QWidget* sidebarBox_;
  QWidget* dockedBar_ = nullptr;
  ChatWorkspace* workspace_;
  ResizableSidebarLayout* sidebar_;
  QPointer<QWidget> pagerPage_;
  QPointer<Navigator> pagerNav_;
  bool wide_ = false;
  bool chosen_ = false;
  // What the shell beside this section took of the navigator's width when last shown.
  int chrome_ = 0;
};

}  // namespace kiv::messenger
