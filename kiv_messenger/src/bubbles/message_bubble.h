#pragma once
// One message in the feed: the bubble on its side with the sender, task badge, forwarded line,
// reply chip, content, thread link, footer and reactions. A bubble owns no data: the feed binds
// it to inputs (again, when it reuses the row) and every action leaves through a callback.
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QPointer>
#include <QSet>
#include <QWidget>
#include <qcoro/qcorotask.h>

#include "async/scheduler.h"
#include "bubbles/attachment_views.h"
#include "bubbles/bubble_rules.h"
#include "bubbles/bubble_services.h"

class QLabel;
class QHBoxLayout;
class QVBoxLayout;

namespace kiv::messenger {

class LinkPreviewStore;
class BodyTextView;

// Which bodies the user expanded, kept by the feed while it lives (by event or transaction id).
using BodyFoldMemory = std::shared_ptr<QSet<QString>>;

// The CRM proposal card comes from the CRM feature, registered at start-up.
struct CrmProposalCardArgs {
  std::int64_t proposalId = 0;
  QString body;
  QString replyToEventId;
  std::function<QCoro::Task<CrmStatus>(std::int64_t)> readStatus;
  // Sends the answer as a reply to the event; completes when sent, fails when it was not.
  std::function<QCoro::Task<>(QString text, QString replyToEventId)> sendReply;
  QObject* crmRoomController = nullptr;
};
struct CrmProposalCardFactory {
  std::function<QWidget*(const CrmProposalCardArgs&, QWidget* parent)> make;
  // Shows another proposal in a card `make` made (a bubble bound again).
  std::function<void(QWidget* card, const CrmProposalCardArgs&)> rebind;
  explicit operator bool() const { return static_cast<bool>(make); }
};
void setCrmProposalCardFactory(CrmProposalCardFactory factory);
bool hasCrmProposalCardFactory();

struct MessageBubbleInputs {
  std::shared_ptr<LinkPreviewStore> linkPreviewStore;
  QObject* crmRoomController = nullptr;
  std::optional<ChatMessage> message;
  bool isMine = false;
  bool selectionMode = false;
  bool isSelected = false;
  std::function<void()> onToggleSelected;
  std::optional<std::vector<AlbumTile>> albumTiles;
  std::optional<QString> albumCaption;
  OpenImage onOpenImage;
  std::function<void(const ChatMessage&)> onRetry;
  // The proposal cards' answer: the text as a reply to the event; completes when sent.
  std::function<QCoro::Task<>(QString text, QString replyToEventId)> onSendCrmReply;
  ThumbnailDownloader downloadThumbnail;
  FullDownloader downloadFullSize;
  std::function<void(const ChatMessage&)> onLongPress;
  std::function<std::optional<ChatMessage>(const QString& eventId)> findReplyTarget;
  std::function<void(const QString& eventId)> onReplyTap;
  std::function<void(const ForwardSource&)> onForwardSourceTap;
  std::shared_ptr<const ParticipantsByMessengerId> participantsByMessengerId;
  std::shared_ptr<const ParticipantsByMatrixId> participantsByMatrixId;
  std::int64_t readCount = 0;
  bool isGroup = false;
  std::function<void()> onReadCountTap;
  std::vector<ReactionGroup> reactions;
  std::function<void(const QString& emoji)> onReactionTap;
  bool showAvatar = false;
  bool showSenderName = false;
  std::function<void(const QString& matrixUserId)> onAvatarTap;
  std::optional<std::int64_t> threadReplyCount;
  std::function<void()> onOpenThread;
  std::function<void(const QString& threadRootEventId, const QString& taskUrl, const QString& taskKey,
                     const QString& taskTitle)>
      onOpenTask;
  // Controller-side and feature inputs the feed supplies.
  std::function<void(std::int64_t dealId)> onOpenDeal;
  ContactAdder addContact;  // none: the runtime's contacts facade
  OpenFile onOpenFile;      // none: openAttachment
  BodyFoldMemory foldMemory;
  async::Scheduler* scheduler = nullptr;  // long press timing; none: the real one
};

// The text the bubble of these inputs shows in its body (its caption for an album), as the body
// shows it: what a selection over several messages copies of it. Empty without a body.
QString bubbleSelectableText(const MessageBubbleInputs& inputs);

class MessageBubble : public QWidget {
  Q_OBJECT
 public:
  explicit MessageBubble(QWidget* parent = nullptr);
  ~MessageBubble() override;
  // Shows the inputs; the row can be rebound to another message.
  void bind(MessageBubbleInputs inputs);
  // Lays the parts out from the bubble down at once, each at the size its parent gives it. In
  // the order their layouts ask, a part would first be laid out at the size the previous
  // message left it: a text laid out for nothing. A bubble on screen does so when bound again.
  void layOutNow();
  const MessageBubbleInputs& inputs() const { return inputs_; }
  BubbleContent content() const { return content_; }
  StatusIconKind statusIcon() const { return status_; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  // Long press or right click, when allowed; true when it went out.
  bool requestActions();
  // The body's text view, when the bubble shows one.
  BodyTextView* bodyView() const;
  // Inputs of one shape are shown by the same widgets: a bubble bound again to inputs of its
  // shape keeps them and changes only what they show. None: the widgets are built anew.
  static std::optional<std::size_t> shapeOf(const MessageBubbleInputs& inputs);
  std::optional<std::size_t> shape() const { return shape_; }
  // The widgets a refill changes (made with them, where they are defined).
  struct Parts {
    virtual ~Parts() = default;
  };

 Q_SIGNALS:
  // The content's height changed by itself (a preview arrived, a body unfolded).
  void heightChanged();

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  // A bubble bound before it joined its window takes the window's theme when shown.
  void showEvent(QShowEvent* event) override;

 private:
  void rebuild();
  void refill();
  QWidget* buildContent(QWidget* parent, const BubbleColors& colors);
  QWidget* buildFooter(QWidget* parent, const BubbleColors& colors);
  BodyTextView* makeBody(QWidget* parent, const QString& text, std::optional<QList<std::int64_t>> mentions);
  void applyWidth(int width) const;
  QString messageKey() const;

  MessageBubbleInputs inputs_;
  BubbleContent content_ = BubbleContent::ordinary;
  StatusIconKind status_ = StatusIconKind::none;
  QWidget* frame_ = nullptr;  // the bubble itself
  QWidget* row_ = nullptr;
  QHBoxLayout* outer_ = nullptr;
  async::TimerHandle longPress_;
  double widthFactor_ = 0.78;
  ColorScheme usedScheme_;
  QPointer<QObject> themeHost_;
  std::optional<std::size_t> shape_;
  std::unique_ptr<Parts> parts_;  // the widgets a refill changes
};

}  // namespace kiv::messenger
