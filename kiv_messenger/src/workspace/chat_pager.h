#pragma once
// The narrow window's chats: one chat at a time out of the workspace's open rooms, moved
// between by a swipe across the header, by going back, and through the "Recent chats" sheet.
#include <map>
#include <optional>

#include <QElapsedTimer>
#include <QPointer>
#include <QWidget>

#include "workspace/chat_workspace_controller.h"
#include "workspace/workspace_seams.h"

class QLabel;
class QStackedWidget;
class QVBoxLayout;

namespace kiv::messenger {

// A horizontal release faster than this (logical pixels per second) cycles the chats.
inline constexpr double kSwipeCycleVelocity = 250;
// The strip over the chat header that watches swipes.
inline constexpr int kSwipeStripHeight = 56;

// -1 for a swipe to the left (cycle forward), +1 to the right (backward), 0 for anything slower.
int swipeDirection(double velocityPxPerSecond);

// The release velocity of a horizontal drag from its recent samples (the last 100 ms).
class SwipeVelocityTracker {
 public:
  void reset() { samples_.clear(); }
  void add(double x, qint64 millis);
  double velocity() const;

 private:
  std::vector<std::pair<double, qint64>> samples_;
};

class ChatPager : public QWidget {
  Q_OBJECT
 public:
  ChatPager(ChatWorkspaceController* controller, ChatPageFactory pages, WorkspaceServices services,
            QWidget* parent = nullptr);
  ~ChatPager() override;

  QWidget* pageOf(RoomId id) const;
  QWidget* shownPage() const;
  bool swipeStripActive() const;
  // Runs the swipe's end as a release with this velocity would.
  void endSwipe(double velocity);
  // Opens the "Recent chats" sheet (modal).
  void openSwitcher();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void rebuild();
  ChatPageOptions optionsFor(RoomId id) const;

  QPointer<ChatWorkspaceController> controller_;
  ChatPageFactory pages_;
  WorkspaceServices services_;
  QStackedWidget* stack_;
  std::map<RoomId, QPointer<QWidget>> pagesById_;
  SwipeVelocityTracker tracker_;
  bool tracking_ = false;
};

// The content of the "Recent chats" sheet; `done` closes it.
class SwitcherSheet : public QWidget {
  Q_OBJECT
 public:
  SwitcherSheet(ChatWorkspaceController* controller, WorkspaceServices services,
                std::function<void()> done, QWidget* parent = nullptr);

  // The rooms shown, none until a list arrived.
  const std::optional<std::vector<proto::RoomSummary>>& rooms() const { return rooms_; }
  void showRooms(std::vector<proto::RoomSummary> rooms, bool fromServer);
  // A tap and a long press on a row.
  void tapRoom(RoomId id);
  void longPressRoom(RoomId id);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void redraw();
  static QCoro::Task<> loadCached(QPointer<SwitcherSheet> self);
  static QCoro::Task<> loadList(QPointer<SwitcherSheet> self);

  QPointer<ChatWorkspaceController> controller_;
  WorkspaceServices services_;
  std::function<void()> done_;
  std::optional<std::vector<proto::RoomSummary>> rooms_;
  bool serverListArrived_ = false;
  QVBoxLayout* list_;
  QElapsedTimer pressTimer_;
};

}  // namespace kiv::messenger
