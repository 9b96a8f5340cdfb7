#pragma once
// The chat workspace: a strip of up to six tabs above one or two chat panes. Every open room
// keeps a live pane (its own navigator) so switching tabs never rebuilds a chat; titles come
// from room details loaded at most two at a time; rooms that hear a message while unfocused
// get a dot.
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <QPointer>
#include <QWidget>

#include "workspace/chat_workspace_controller.h"
#include "workspace/workspace_seams.h"

namespace kiv::messenger {

class KivRouteObserver;
class Navigator;

class ChatWorkspace : public QWidget {
  Q_OBJECT
 public:
  static constexpr double kSplitMinWidth = 1200;
  static constexpr int kMaxDetailLoads = 2;
  static constexpr int kTabBarHeight = 46;
  static constexpr int kCollapseMargin = 6;
  static constexpr int kMaxTabWidth = 190;

  ChatWorkspace(ChatWorkspaceController* controller, ChatPageFactory pages,
                WorkspaceServices services, QWidget* parent = nullptr);
  ~ChatWorkspace() override;

  // What the tabs and panes show, for checks and the host.
  QString tabTitle(RoomId id) const;
  bool hasAttention(RoomId id) const { return attention_.count(id) != 0; }
  int loadingCount() const { return static_cast<int>(loading_.size()); }
  bool isSplit() const { return split_; }
  QWidget* paneOf(RoomId id) const;
  Navigator* paneNavigator(RoomId id) const;
  QWidget* tabBar() const;
  QWidget* emptyPane() const { return empty_; }
  // Whether the room's pane is the visible, focused one.
  bool isActivePane(RoomId id) const;
  // Panes (and their chat pages) exist only while live; the narrow layout turns the
  // workspace off so no hidden page reads the chats the pager shows.
  void setLive(bool live);
  bool isLive() const { return live_; }
  // The tab menu's "Open beside": the room in the second pane with the keyboard, or, where the
  // pane area is too narrow for two panes, a companion tab that waits for a wider window while
  // the keyboard stays in the pane that shows, with a notice saying so.
  void openBeside(RoomId id);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  // Texts follow the window's language, so they are taken again once the workspace shows.
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct Pane;
  class TabBar;
  void rebuild();
  void applyTexts();
  void layoutPanes();
  // Whether the pane area is wide enough to show the companion beside the primary.
  bool showsBeside() const;
  void syncPanes();
  Pane& paneFor(RoomId id);
  ChatPageOptions optionsFor(RoomId id) const;
  void request(RoomId id);
  void drain();
  static QCoro::Task<> load(QPointer<ChatWorkspace> self, RoomId id);
  void onEvent(const proto::MessengerEvent& event);
  bool inside(const QObject* object) const;
  std::optional<RoomId> paneRoomOf(const QObject* object) const;
  bool handleShortcut(int key, Qt::KeyboardModifiers modifiers, bool act);

  QPointer<ChatWorkspaceController> controller_;
  ChatPageFactory pages_;
  WorkspaceServices services_;
  std::map<RoomId, proto::RoomDetails> details_;
  std::vector<RoomId> queued_;
  std::set<RoomId> loading_;
  std::set<RoomId> failed_;
  std::set<RoomId> attention_;
  async::Subscription events_;
  std::map<RoomId, KivRouteObserver*> observers_;
  std::map<RoomId, std::unique_ptr<Pane>> panes_;
  TabBar* tabBar_ = nullptr;
  QWidget* area_ = nullptr;
  QWidget* empty_ = nullptr;
  QWidget* divider_ = nullptr;
  QWidget* collapse_ = nullptr;
  bool split_ = false;
  bool live_ = true;
};

}  // namespace kiv::messenger
