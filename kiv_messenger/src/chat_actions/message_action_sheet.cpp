#include "chat_actions/message_action_sheet.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QIcon>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "async/detach.h"
#include "ui/kiv_questions.h"
#include "ui/kiv_sheet.h"
#include "widgets/route_observer.h"
#include "composer/insert_picker.h"
#include "i18n/kiv_l10n.h"
#include "messages/messages_controller.h"
#include "ui/icons.h"
#include "ui/shared_components.h"
#include "ui/theme_access.h"

namespace kiv::messenger {
namespace {

QColor onSurfaceVariantOf(const QWidget* widget) {
  return QColor::fromRgba(schemeOf(widget).onSurfaceVariant.value_or(0xFF49454F));
}

Icon messageActionIcon(MessageAction action) {
  switch (action) {
    case MessageAction::reply: return Icon::reply;
    case MessageAction::replyWithMention: return Icon::person;
    case MessageAction::directMessage: return Icon::chats;
    case MessageAction::pin: return Icon::pushPinOutline;
    case MessageAction::unpin: return Icon::pushPin;
    case MessageAction::copy: return Icon::copy;
    case MessageAction::copyImage: return Icon::image;
    case MessageAction::forward: return Icon::forward;
    case MessageAction::report: return Icon::errorOutline;
    case MessageAction::select: return Icon::checkCircle;
    case MessageAction::edit: return Icon::edit;
    case MessageAction::remove: return Icon::deleteOutline;
    case MessageAction::share: return Icon::share;
    case MessageAction::createTask: return Icon::checklist;
    case MessageAction::retry: return Icon::refresh;
    case MessageAction::cancelSending: return Icon::close;
  }
  return Icon::more;
}

}  // namespace

QString messageActionObjectName(MessageAction action) {
  switch (action) {
    case MessageAction::reply: return QStringLiteral("reply");
    case MessageAction::replyWithMention: return QStringLiteral("replyWithMention");
    case MessageAction::directMessage: return QStringLiteral("directMessage");
    case MessageAction::pin: return QStringLiteral("pin");
    case MessageAction::unpin: return QStringLiteral("unpin");
    case MessageAction::copy: return QStringLiteral("copy");
    case MessageAction::copyImage: return QStringLiteral("copyImage");
    case MessageAction::forward: return QStringLiteral("forward");
    case MessageAction::report: return QStringLiteral("report");
    case MessageAction::select: return QStringLiteral("select");
    case MessageAction::edit: return QStringLiteral("edit");
    case MessageAction::remove: return QStringLiteral("delete");
    case MessageAction::share: return QStringLiteral("share");
    case MessageAction::createTask: return QStringLiteral("createTask");
    case MessageAction::retry: return QStringLiteral("retry");
    case MessageAction::cancelSending: return QStringLiteral("cancelSending");
  }
  return {};
}

MessageActionSheet::MessageActionSheet(MessageActionRows rows, std::shared_ptr<const KivL10n> s, QWidget* parent)
    : QWidget(parent), rows_(std::move(rows)) {
  setObjectName(QStringLiteral("messageActionSheet"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 12);
  if (rows_.quickReactions) {
    auto* reactions = new QHBoxLayout();
    reactions->setContentsMargins(16, 4, 16, 4);
    const auto& emoji = quickReactions();
    for (std::size_t i = 0; i < emoji.size(); ++i) {
      auto* button = new QToolButton(this);
      button->setObjectName(QStringLiteral("reaction:%1").arg(i));
      button->setText(emoji[i]);
      button->setAutoRaise(true);
      button->setFont(emojiFont(button->font(), 24));
      button->setMinimumSize(44, 44);
      const QString e = emoji[i];
      connect(button, &QToolButton::clicked, this, [this, e] { Q_EMIT reacted(e); });
      reactions->addStretch(1);
      reactions->addWidget(button);
    }
    auto* more = new QToolButton(this);
    more->setObjectName(QStringLiteral("reaction:more"));
    // Drawn, not a font glyph: no bundled or common system font is sure to have one that fits.
    more->setIcon(QIcon(iconPixmap(Icon::addReaction, 26, onSurfaceVariantOf(this))));
    more->setIconSize(QSize(26, 26));
    more->setToolTip(s->msgActionMorePicks());
    more->setAutoRaise(true);
    more->setMinimumSize(44, 44);
    connect(more, &QToolButton::clicked, this, [this] { Q_EMIT moreReactionsRequested(); });
    reactions->addStretch(1);
    reactions->addWidget(more);
    reactions->addStretch(1);
    outer->addLayout(reactions);
    outer->addWidget(kivDivider(this));
  }
  outer->addWidget(kivSheetTitle(QStringLiteral("messageActionTitle"), s->msgActionTitle(), this, 4));
  const KivSheetColumn column = kivSheetColumn(this);
  for (MessageAction action : rows_.rows) {
    // Dense rows; a pinned message's row shows the filled pin, one not pinned the outline.
    auto* button = kivSheetRowButton(messageActionObjectName(action), messageActionLabel(action, *s), column.page, 38,
                                     messageActionIcon(action));
    if (isDestructiveAction(action)) markKivSheetRowDestructive(button, errorColourOf(this));
    connect(button, &QPushButton::clicked, this, [this, action] { Q_EMIT chosen(action); });
    column.rows->addWidget(button);
  }
  column.finish(outer);
  new ScrollMoreHint(column.scroll, 0.6);
}

std::optional<bool> confirmDeleteMessage(QWidget* over) {
  auto strings = over ? KivL10n::maybeOf(over) : nullptr;
  if (!strings) strings = KivL10n::forLanguage(UiLanguage::en);
  return askKivConfirm(over, {.name = QStringLiteral("deleteMessage"),
                              .yesName = QStringLiteral("deleteMessageConfirm"),
                              .title = strings->msgDeleteConfirmTitle(),
                              .text = strings->msgDeleteConfirmText(),
                              .no = strings->dialogCancel(),
                              .yes = strings->dialogDelete(),
                              .colour = errorColourOf(over)});
}

void showMessageActionSheet(QWidget* context, MessagesController& controller, const ChatMessage& message, bool own,
                            bool canPin, MessageSheetCallbacks callbacks) {
  showMessageActionSheetFor(context, MessageActionTarget::over(controller), message, own, canPin,
                            std::move(callbacks));
}

void showMessageActionSheetFor(QWidget* context, MessageActionTarget target, const ChatMessage& message, bool own,
                               bool canPin, MessageSheetCallbacks callbacks) {
  // Taken from the screen before the sheet opens: snack bars land on the screen.
  ChatActionServices services = ChatActionServices::forWidget(context);
  if (!services.strings) services.strings = KivL10n::forLanguage(UiLanguage::en);
  const auto eventId = message.matrixEventId();
  const auto txn = message.clientTxnId();
  MessageActionFlags flags;
  flags.own = own;
  flags.canPin = canPin;
  flags.hasReplyWithMention = static_cast<bool>(callbacks.replyWithMention);
  flags.hasDirectMessage = static_cast<bool>(callbacks.directMessage);
  flags.reportHookSet = static_cast<bool>(messageReportHook());
  flags.pinned = eventId && target.isPinned && target.isPinned(*eventId);
  flags.taskIntegrationAvailable = target.taskIntegrationAvailable;
  flags.inOutbox = txn && target.isOutboxTxn && target.isOutboxTxn(*txn);

  MessageActionContext action{message, target, services};
  action.pinnedWhenBuilt = flags.pinned;
  action.replyWithMention = callbacks.replyWithMention;
  action.directMessage = callbacks.directMessage;
  action.select = callbacks.select;
  action.edit = callbacks.edit;
  QPointer<QWidget> screen(context);
  action.pickForwardRooms = [screen](std::int64_t roomId) { return showForwardPickerMulti(screen, roomId); };
  action.confirmDelete = [screen] { return confirmDeleteMessage(screen); };
  if (auto hook = messageReportHook()) {
    action.report = [hook, screen](ChatMessage m) { return hook(screen, std::move(m)); };
  }

  // Built under the page so its colours come from the page's theme; the sheet takes it over.
  auto* sheet = new MessageActionSheet(messageActionRows(message, flags), services.strings, context);
  if (context) sheet->setMaximumHeight(static_cast<int>(context->window()->height() * 0.85));
  std::optional<MessageAction> picked;
  std::optional<QString> reaction;
  QObject::connect(sheet, &MessageActionSheet::chosen, sheet, [&picked, sheet](MessageAction a) {
    picked = a;
    closeKivSheetOf(sheet);
  });
  QObject::connect(sheet, &MessageActionSheet::reacted, sheet, [&reaction, sheet](const QString& e) {
    reaction = e;
    closeKivSheetOf(sheet);
  });
  QObject::connect(sheet, &MessageActionSheet::moreReactionsRequested, sheet, [&reaction, sheet] {
    QPointer<MessageActionSheet> alive(sheet);
    auto emoji = showEmojiReactionPicker(sheet);
    // A dismissed picker leaves the action sheet open.
    if (!emoji || !alive) return;
    reaction = *emoji;
    closeKivSheetOf(sheet);
  });
  showKivModalSheet(context, sheet);
  if (reaction) {
    reactToMessage(action, *reaction);
    return;
  }
  if (picked) async::detach(runMessageAction(std::move(action), *picked));
}

}  // namespace kiv::messenger
