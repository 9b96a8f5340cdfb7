#pragma once
// The state and logic of one open chat page, free of widgets: it owns the room's messages
// controller, stages its first load through the pane load queue while hidden, claims the
// active room and tells the server the current room while the user can see it, recovers after
// a lost connection, follows the room's details and the direct peer's presence, and holds the
// scroll, jump, floating-date and read-mark rules. The feed view talks to it through
// FeedViewport, so every rule runs in tests on virtual time without pixels.
//
//   auto model = std::make_unique<ChatScreenModel>(ChatScreenParams{.roomId = 7},
//                                                  ChatScreenServices::fromRuntime(runtime));
//   model->setViewport(&feedView);   // the feed's scroll position and laid-out rows
//   model->start();                  // throws the runtime's state error when it lacks a part
//   model->setRoute(navigator.routeOf(page));
//   ...
//   model->dispose();
#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <qcoro/qcorotask.h>

#include "async/backoff.h"
#include "async/lifetime.h"
#include "async/scheduler.h"
#include "async/stream.h"
#include "chat/chat_feed.h"
#include "errors/error_reporter.h"
#include "events/messenger_connection_state.h"
#include "messages/messages_controller.h"
#include "protocol/contact_card_info.h"
#include "protocol/presence_info.h"
#include "protocol/room_bot_commands.h"
#include "protocol/room_details.h"
#include "protocol/room_task_stats.h"
#include "runtime/app_lifecycle.h"
#include "widgets/route_observer.h"

namespace kiv::messenger {

class ActiveRoom;
class KivL10n;
class MessengerCallsFeature;
class MessengerRuntime;

// The page's parameters; the workspace passes new values through update().
struct ChatScreenParams {
  std::int64_t roomId = 0;
  std::optional<QString> initialComposerText;
  std::optional<QString> initialTargetEventId;
  bool isActive = true;
  int paneCount = 0;
  std::function<void()> onOpenSwitcher;
  std::function<void()> onBack;
  bool backReturnsToPreviousPane = false;
};

// The feed as the scroll rules see it. Offset 0 is the newest end (the list is reversed);
// the maximum extent is the oldest end.
class FeedViewport {
 public:
  virtual ~FeedViewport() = default;
  // False before the feed has a scroll position (nothing laid out yet).
  virtual bool hasPosition() const = 0;
  virtual double offset() const = 0;
  virtual double minExtent() const { return 0; }
  virtual double maxExtent() const = 0;
  virtual double viewportExtent() const = 0;
  virtual void jumpTo(double offset) = 0;
  // Animates with an ease-out curve and completes when done (or replaced).
  virtual QCoro::Task<> animateTo(double offset, async::Duration duration) = 0;
  // The offset at which the message's row is revealed with `alignment` (0: its bottom on the
  // feed's bottom edge; 0.3: a little above); none while its row is not laid out.
  virtual std::optional<double> revealOffset(const QString& eventId, double alignment) const = 0;
  // Top edges of laid-out separator rows relative to the feed's top edge.
  virtual std::optional<double> separatorTop(const QDateTime& day) const = 0;
  // The height of a laid-out separator's chip (the floating label wears the same chip); 0
  // while none is laid out.
  virtual double separatorChipHeight() const = 0;
};

// Everything the page reaches outside itself; fromRuntime() wires the messenger runtime.
struct ChatScreenServices {
  async::Scheduler* scheduler = nullptr;
  // Start-up steps 1 to 5: the runtime's parts in order (each missing one throws its state
  // error) and the room's controller.
  std::function<std::unique_ptr<MessagesController>(std::int64_t roomId)> makeController;
  std::function<std::int64_t()> myMessengerUserId;
  MessengerEventSource events;
  std::function<MessengerConnectionState()> connectionState;
  std::function<async::Subscription(std::function<void(const MessengerConnectionState&)>)> connectionChanges;
  std::function<async::Subscription(std::function<void(const AppLifecycleState&)>)> lifecycleChanges;
  std::function<std::optional<AppLifecycleState>()> lifecycleState;
  std::function<QCoro::Task<proto::RoomDetails>(std::int64_t roomId)> roomDetails;
  std::function<QCoro::Task<std::vector<proto::PresenceInfo>>(std::vector<std::int64_t>)> subscribePresence;
  std::function<QCoro::Task<std::vector<proto::RoomBotCommands>>(std::int64_t roomId)> botCommands;
  std::function<QCoro::Task<proto::RoomTaskStats>(std::int64_t roomId)> taskStats;
  std::function<QCoro::Task<std::optional<proto::ContactCardInfo>>(std::int64_t userId)> contactCard;
  std::function<QCoro::Task<>(std::optional<std::int64_t> currentRoomId)> setPresence;
  std::function<std::shared_ptr<MessengerCallsFeature>()> calls;
  std::function<void(std::exception_ptr, const ErrorTags&)> reportError;
  ActiveRoom* activeRoom = nullptr;
  std::function<QList<KivRouteObserver*>()> routeObservers;
  // Runs after the next frame has been laid out (a zero timer in the app).
  std::function<void(std::function<void()>)> afterFrame;

  static ChatScreenServices fromRuntime(MessengerRuntime& runtime);
};

class ChatScreenModel : public QObject, public RouteAware {
  Q_OBJECT

 public:
  static constexpr double kLoadMoreThresholdPx = 200;
  static constexpr double kBottomSlackPx = 64;
  static constexpr async::Duration kMarkReadDelay{500};
  static constexpr async::Duration kStickyHideDelay{1'500};
  // The floating date label's top edge below the feed's top edge.
  static constexpr int kStickyTopPx = 6;
  static constexpr async::Duration kPresenceRefresh{120'000};
  static constexpr async::Duration kScrollAnimation{280};
  static constexpr double kInstantJumpPx = 3000;
  static constexpr int kRevealRounds = 12;
  static constexpr int kScrollToMessageAttempts = 16;

  enum class ScrollKind { start, update, end, other };
  struct ScrollNotice {
    ScrollKind kind = ScrollKind::update;
    bool drag = false;  // a start carrying drag details: the user took the feed
  };

  ChatScreenModel(ChatScreenParams params, ChatScreenServices services, QObject* parent = nullptr);
  ~ChatScreenModel() override;

  // Start-up; throws the runtime's state error when a part is missing (no page then).
  void start();
  // The route enclosing the page (none: not on a navigator); subscribes at every observer.
  void setRoute(const NavRoute* route);
  // The parent rebuilt the page with new parameters (the room id never changes).
  void update(ChatScreenParams params);
  // Whether the page is on screen; a page nobody sees never marks messages read.
  void setOnScreen(bool onScreen);
  bool onScreen() const { return onScreen_; }
  // The table the notices are written in; English until the page gives its own.
  std::function<std::shared_ptr<const KivL10n>()> strings;
  void dispose();
  bool isDisposed() const { return disposed_; }
  void setViewport(FeedViewport* viewport) { viewport_ = viewport; }

  // ---- page state
  const ChatScreenParams& params() const { return params_; }
  std::int64_t roomId() const { return params_.roomId; }
  MessagesController* controller() const { return controller_.get(); }
  std::int64_t myMessengerUserId() const { return myMessengerUserId_; }
  bool appResumed() const { return appResumed_; }
  bool coveredByRoute() const { return coveredByRoute_; }
  bool initialLoadStarted() const { return initialLoadStarted_; }
  bool canMarkRead() const;
  async::Scheduler& scheduler() const { return *scheduler_; }
  bool atBottom() const { return atBottom_; }
  bool showJumpButton() const { return showJumpButton_; }
  int jumpBadge() const;
  const std::optional<QString>& jumpAnchorEventId() const { return jumpAnchorEventId_; }
  bool userScrolled() const { return userScrolled_; }
  const std::optional<QString>& lastMarkedEventId() const { return lastMarkedEventId_; }
  const std::optional<QDateTime>& stickyDate() const { return stickyDate_; }
  bool stickyVisible() const { return stickyVisible_; }
  // A separator lies at the floating label's place.
  bool stickyCovered() const { return stickyCovered_; }
  // The floating label is drawn: a day, while scrolling, and no separator under it.
  bool stickyShown() const { return stickyDate_ && stickyVisible_ && !stickyCovered_; }
  // The message list the feed shows: the ready list, or the one a failure kept.
  const MessagesReady* shownList() const;

  // ---- room data
  const std::optional<proto::RoomDetails>& roomDetails() const { return roomDetails_; }
  const QHash<std::int64_t, proto::RoomParticipant>& participantsById() const { return participantsById_; }
  const QHash<QString, proto::RoomParticipant>& participantsByMatrixId() const { return participantsByMatrixId_; }
  std::optional<std::int64_t> peerId() const { return peerId_; }
  bool peerOnline() const { return peerOnline_; }
  std::optional<std::int64_t> peerLastActiveMillis() const { return peerLastActiveMillis_; }
  const std::vector<proto::RoomBotCommands>& botCommands() const { return botCommands_; }
  const std::optional<proto::RoomTaskStats>& taskStats() const { return taskStats_; }
  const std::optional<proto::ContactCardInfo>& introCard() const { return introCard_; }
  std::shared_ptr<MessengerCallsFeature> callsFeature() const;
  bool isObjectRoom() const;
  bool showsSenderNames() const;
  bool isGroup() const;
  std::optional<std::int64_t> peerMessengerUserId() const;
  std::optional<QString> peerDisplayName() const;
  // The composer's reply label: the participant's display name, else the Matrix id.
  QString replySenderName() const;

  // ---- selection (the message actions build on it)
  const QSet<QString>& selectedIds() const { return selectedIds_; }
  void setSelectedIds(QSet<QString> ids);
  bool selectionMode() const { return !selectedIds_.isEmpty(); }
  // The system back action: true when the page may close.
  bool handleBack();

  // ---- feed
  void onScroll(ScrollNotice notice);
  void flushMarkRead(bool force = false);
  QCoro::Task<> jumpToLatest();
  bool jumpTowardsMessage(const QString& eventId);
  QCoro::Task<bool> revealLoadedMessage(QString eventId);
  // Loads older pages until the message is loaded (16 attempts), then reveals it; failures
  // end with a notice.
  QCoro::Task<> scrollToMessage(QString eventId);
  // The separator days in the order the feed first asked for them.
  void noteSeparatorDay(const QDateTime& day);

  // ---- hooks for the message actions and the send handlers
  void setSendErrorHandler(std::function<void(const ErrorValue&)> handler) { sendErrorHandler_ = std::move(handler); }
  // Reads the room's details again (after an escalation or a closed settings page).
  QCoro::Task<> refetchRoomDetails() { return fetchRoomDetails(QPointer<ChatScreenModel>(this)); }

  // ---- header actions
  QCoro::Task<> startCall();
  QCoro::Task<> startConferenceCall();
  // The conference banner's member count; none hides it.
  std::optional<int> conferenceBannerCount() const;

  // Anchoring at the first unread message ends once it succeeded after the first server page.
  static bool shouldAnchorAtBoundary(const std::optional<QString>& anchored, bool anchoredAfterServerPage);

 Q_SIGNALS:
  void roomDataChanged();
  void jumpButtonChanged();
  void stickyChanged();
  void selectionChanged();
  void coveredChanged();
  void notice(const QString& text, int durationMs);
  void callsChanged();
  // A call or conference runs already: the page shows its busy notice.
  void callBusy();

 protected:
  void didPushNext() override;
  void didPopNext() override;

 private:
  void onStateChanged();
  void onLifecycle(AppLifecycleState state);
  void onConnectionChange(MessengerConnectionState state);
  void firePresence(std::optional<std::int64_t> roomId);
  void scheduleMarkRead();
  std::optional<QString> newestMarkableEventId() const;
  void notePeerActivity();
  void maybeJumpToInitialTarget();
  void maybeAnchorAtReadBoundary();
  void onScrollSticky();
  void updateStickyDate();
  void applyRoomDetails(proto::RoomDetails details);
  void afterFrame(std::function<void()> fn);

  static QCoro::Task<> startInitialLoad(QPointer<ChatScreenModel> self);
  static QCoro::Task<> fetchRoomDetails(QPointer<ChatScreenModel> self);
  // `withCard`: the peer's intro card is fetched along (a presence retry leaves it to its own).
  static QCoro::Task<> fetchPeerLastSeen(QPointer<ChatScreenModel> self, proto::RoomDetails details,
                                         bool withCard = true);
  static QCoro::Task<> fetchIntroCard(QPointer<ChatScreenModel> self, std::int64_t userId);
  static QCoro::Task<> fetchBotCommands(QPointer<ChatScreenModel> self);
  static QCoro::Task<> loadRoomTaskStats(QPointer<ChatScreenModel> self);
  // Schedules `retry` on `backoff` when `error` says the server was out of reach; false when
  // the failure is final (or the page is gone).
  bool retryLater(async::Backoff& backoff, const std::exception_ptr& error, std::function<void()> retry);
  std::array<async::Backoff*, 5> retries() {
    return {&detailsRetry_, &presenceRetry_, &introCardRetry_, &botCommandsRetry_, &taskStatsRetry_};
  }
  static QCoro::Task<> refreshConference(QPointer<ChatScreenModel> self);
  static QCoro::Task<> sendPresence(ChatScreenServices* services, std::optional<std::int64_t> roomId,
                                    QPointer<ChatScreenModel> self);

  ChatScreenParams params_;
  ChatScreenServices services_;
  async::Scheduler* scheduler_;
  FeedViewport* viewport_ = nullptr;
  bool started_ = false;
  bool disposed_ = false;

  std::unique_ptr<MessagesController> controller_;
  std::int64_t myMessengerUserId_ = 0;
  QMetaObject::Connection stateConnection_;
  async::Subscription connectionSubscription_;
  std::optional<MessengerConnectionState> connectionState_;
  async::Subscription lifecycleSubscription_;
  async::Timer markReadTimer_;
  bool firstMarkPending_ = true;
  std::optional<QString> lastMarkedEventId_;
  bool initialTargetHandled_ = false;
  bool appResumed_ = true;
  bool atBottom_ = true;
  bool showJumpButton_ = false;
  std::optional<QString> jumpAnchorEventId_;
  bool coveredByRoute_ = false;
  bool onScreen_ = true;
  const NavRoute* subscribedRoute_ = nullptr;
  QList<QPointer<KivRouteObserver>> routeObservers_;

  // Each room-data fetch that failed for want of the server tries again on its own back-off
  // (and at once when the connection comes back); other failures are final.
  async::Backoff detailsRetry_;
  async::Backoff presenceRetry_;
  async::Backoff introCardRetry_;
  async::Backoff botCommandsRetry_;
  async::Backoff taskStatsRetry_;
  std::optional<proto::RoomDetails> roomDetails_;
  std::vector<proto::RoomBotCommands> botCommands_;
  std::optional<std::int64_t> peerLastActiveMillis_;
  bool peerOnline_ = false;
  async::Timer presenceRefreshTimer_;
  bool presenceRefreshStarted_ = false;
  async::Subscription presenceEventsSubscription_;
  std::optional<std::int64_t> peerId_;
  QHash<std::int64_t, proto::RoomParticipant> participantsById_;
  QHash<QString, proto::RoomParticipant> participantsByMatrixId_;
  std::optional<proto::ContactCardInfo> introCard_;
  std::optional<proto::RoomTaskStats> taskStats_;
  async::Subscription callsSubscription_;

  bool userScrolled_ = false;
  // The user sent a message since opening: the feed follows it, never the first unread again.
  bool sentSinceOpening_ = false;
  std::optional<QString> anchoredBoundaryEventId_;
  bool anchoredAfterServerPage_ = false;
  std::vector<QDateTime> separatorDays_;
  std::optional<QDateTime> stickyDate_;
  bool stickyVisible_ = false;
  bool stickyCovered_ = false;
  async::Timer stickyHideTimer_;
  QSet<QString> selectedIds_;
  bool initialLoadStarted_ = false;
  std::function<void(const ErrorValue&)> sendErrorHandler_;
  std::vector<async::TimerHandle> frameCallbacks_;
};

}  // namespace kiv::messenger
