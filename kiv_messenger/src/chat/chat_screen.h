#pragma once
// The page of one open chat: header (title, call, tasks, search, overflow), the feed with its
// jump button and floating date, the conference banner, the typing line and the composer, all
// drawn from ChatScreenModel. The workspace builds one per open room and passes new
// parameters through setParams; full pages come from openChatRoom.
//
//   auto* page = new ChatScreen({.roomId = 7});
//   navigator.push([page] { return page; }, chatRouteName(7));
//
// Hooks for the message actions: onMessageActions (long press or context menu of a bubble),
// the model's selection set, and scrollToMessage.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include <QPointer>
#include <QWidget>

#include "bubbles/message_bubble.h"
#include "chat/chat_header.h"
#include "chat/chat_screen_model.h"

class QLabel;
class QAbstractButton;
class QPushButton;
class QStackedWidget;
class QHBoxLayout;
class QVBoxLayout;

namespace kiv::messenger {

class ChatDealBanner;
class KivBusyBar;
class ComposerWidget;
class CrmAgentHeader;
class FeedView;
class IntroCardView;
class KivBackArrow;
class KivIconButton;
class Navigator;
struct NavRoute;
class ParticipantsCardAnchor;
struct ComposerParams;

// Picture downloads through a page's messages controller; once the page is gone they fail.
ThumbnailDownloader controllerThumbnails(QPointer<MessagesController> controller);
FullDownloader controllerFullSizes(QPointer<MessagesController> controller);

class ChatScreen : public QWidget {
  Q_OBJECT
 public:
  // Services default to the process-wide runtime's; a missing runtime part throws here.
  explicit ChatScreen(ChatScreenParams params, std::optional<ChatScreenServices> services = std::nullopt,
                      QWidget* parent = nullptr);
  ~ChatScreen() override;

  ChatScreenModel& model() { return *model_; }
  FeedView* feed() const { return feed_; }
  ComposerWidget* composer() const { return composer_; }
  void setParams(ChatScreenParams params);
  // Keeps the header's buttons clear of a control the host lays over its end.
  void setHeaderEndInset(int inset);
  // The system back action: true when the page may close.
  bool handleBack() { return model_->handleBack(); }
  // The header's back arrow, Escape, Alt+Left and the mouse's back button: the back guard
  // first, then the page's route closes (never the first page of its navigator).
  void goBack();
  QAbstractButton* backButton() const;
  QCoro::Task<> scrollToMessage(QString eventId) { return model_->scrollToMessage(std::move(eventId)); }

  // A long press or context menu on a bubble: the message and whether it is one's own.
  std::function<void(const ChatMessage&, bool isMine)> onMessageActions;
  std::function<void()> onOpenSearch;
  // The tasks button shows only once its handler is set.
  void setOnOpenTasks(std::function<void()> handler) {
    onOpenTasks_ = std::move(handler);
    refreshHeader();
  }
  std::function<void(ChatOverflowAction)> onOverflowAction;
  std::function<void()> onTitleTap;
  // Further bubble inputs and composer parameters, applied after the page's own.
  std::function<void(MessageBubbleInputs&, const ChatMessage&)> onBubbleInputs;
  std::function<void(ComposerParams&)> onComposerParams;
  void refreshComposerParams() { refreshComposer(); }
  // A bar in the page's column right above `before` (header() or feedArea()).
  void insertBar(QWidget* bar, QWidget* before);
  QWidget* header() const { return header_; }
  QWidget* feedArea() const;
  QLabel* titleLabel() const { return title_; }
  // The pencil after an editable title.
  QLabel* titlePencil() const { return titlePencil_; }
  // Runs on every page once it is built; the application installs its message actions here.
  static void setDecorator(std::function<void(ChatScreen&)> decorator);
  // Makes the deal banner of pages whose room belongs to a deal (none: no banner).
  static void setDealBannerFactory(std::function<ChatDealBanner*(CrmRoomController&, QWidget*)> factory);
  // Opens a deal's page from a bubble's "Open deal" (none: the button does nothing). The CRM
  // library installs it, so the chat library does not depend on it.
  static void setDealOpener(std::function<void(QWidget* from, std::int64_t dealId)> opener);

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  // The navigator and route back closes; none for a workspace pane's own page.
  std::pair<Navigator*, const NavRoute*> closableRoute() const;
  void refreshBack();
  void buildHeader();
  void refreshHeader();
  std::function<void()> onOpenTasks_;
  void refreshFeed();
  void refreshJump();
  void refreshSticky();
  void refreshTyping();
  void refreshBanner();
  void refreshComposer();
  void refreshDealBanner();
  void placeOverlays();
  MessageBubbleInputs bubbleInputs(const QList<ChatMessage>& messages, int index, const FeedAlbums& albums) const;

  std::unique_ptr<ChatScreenModel> model_;
  QWidget* header_ = nullptr;
  KivBackArrow* back_ = nullptr;
  QHBoxLayout* actions_ = nullptr;
  QLabel* title_ = nullptr;
  QLabel* titlePencil_ = nullptr;
  QLabel* subtitle_ = nullptr;
  ParticipantsCardAnchor* participants_ = nullptr;
  CrmAgentHeader* crmHeader_ = nullptr;
  ChatDealBanner* dealBanner_ = nullptr;
  std::optional<std::int64_t> bannerDeal_;
  IntroCardView* intro_ = nullptr;
  QLabel* connectionBanner_ = nullptr;
  QStackedWidget* feedStack_ = nullptr;
  QLabel* feedMessage_ = nullptr;
  // Starts the load again after a failed first page.
  QPushButton* loadRetry_ = nullptr;
  // Runs above the feed while older messages load.
  KivBusyBar* paging_ = nullptr;
  FeedView* feed_ = nullptr;
  KivIconButton* jump_ = nullptr;
  QLabel* jumpBadge_ = nullptr;
  QLabel* sticky_ = nullptr;
  QWidget* conference_ = nullptr;
  QLabel* conferenceCount_ = nullptr;
  QLabel* typing_ = nullptr;
  ComposerWidget* composer_ = nullptr;
  std::shared_ptr<std::map<std::int64_t, proto::RoomParticipant>> byId_;
  std::shared_ptr<std::map<QString, proto::RoomParticipant>> byMatrixId_;
  BodyFoldMemory folds_;
};

}  // namespace kiv::messenger
