/*
 * Joins a ChatScreen to its message actions: selection and forwarding, the pinned banner, search,
 * the composer's sends and edits, threads, tasks, profiles, renaming and escalation. The
 * constructor fills the empty service hooks with defaults, inserts the bars and installs callbacks
 * on the screen; a gesture then gathers an ops struct and hands it to a detached coroutine. Such
 * work can outlive the page, so callbacks hold guarded pointers and ask shown() again after
 * waiting. editing_ and albumEdit_ reach the composer through refreshComposerParams, the selection
 * reaches the bubbles through invalidateAll, and mentions_ carries picked participants to the
 * composer.
 */
#include "chat_actions/chat_actions_wiring.h"

#include <stdexcept>

#include <QDialog>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "async/detach.h"
#include "async/errors.h"
#include "chat/chat_route.h"
#include "chat/chat_screen.h"
#include "chat/feed_view.h"
#include "chat_actions/chat_handlers.h"
#include "chat_actions/message_action_sheet.h"
#include "chat_actions/thread_screen.h"
#include "composer/composer_widget.h"
#include "i18n/kiv_l10n.h"
#include "rooms/kiv_messenger_rooms.h"
#include "runtime/kiv_messenger.h"
#include "stickers/sticker_packs_screen.h"
#include "stickers/sticker_picker_panel.h"
#include "ui/shared_components.h"
#include "ui/theme_access.h"
#include "widgets/ui_context.h"

namespace kiv::messenger {
namespace {

// Names and queries come from people: with QLabel's default format a text like "<b>Ann</b>" would
// be rendered as markup, while here it shows as typed.
QLabel* plainLabel(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setTextFormat(Qt::PlainText);
  return l;
}

QToolButton* barButton(const QString& name, const QString& text, const QString& tooltip, QWidget* parent) {
  auto* b = new QToolButton(parent);
  b->setObjectName(name);
  b->setText(text);
  b->setToolTip(tooltip);
  b->setAutoRaise(true);
  return b;
}

// A click on a label (the title) runs `fn`.
class ClickFilter : public QObject {
 public:
  ClickFilter(QObject* parent, std::function<void()> fn) : QObject(parent), fn_(std::move(fn)) {}

 protected:
  // A left release is consumed after running fn_, so the label never sees it; other events go on
  // to the default handling.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::MouseButtonRelease &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
      fn_();
      return true;
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  std::function<void()> fn_;
};

// The parameters are taken by value because a coroutine keeps its own copies across the wait,
// while references could dangle. The result is nullopt when the widget is gone or has no navigator
// above it, the same type a closed page gives, so callers need no separate case.
QCoro::Task<RouteResult> pushOnNavigator(QPointer<QWidget> from, std::function<QWidget*()> build, QString name) {
  Navigator* navigator = from ? Navigator::nearest(from) : nullptr;
  if (!navigator) co_return std::nullopt;
  // The page takes the chat's strings and theme when the chat has them.
  std::optional<UiContext> outer;
  if (auto* host = UiContextHost::nearest(from)) outer = host->context();
  auto route = navigator->push(
      [build, outer]() -> QWidget* {
        QWidget* page = build();
        if (outer) UiContext::set(page, *outer);
        return page;
      },
      std::move(name));
  RouteResult result = co_await route;
  co_return result;
}

// Turns a page's result into a plain wait. An exception from the push still passes through the
// co_await to whoever waits here.
QCoro::Task<> ignoreResult(QCoro::Task<RouteResult> task) {
  co_await std::move(task);
}

// A finished task for plain functions that must return one but have no page to show; awaiting it
// goes on at once.
QCoro::Task<> nothingToOpen() { co_return; }

QCoro::Task<bool> notRenamed() { co_return false; }

QCoro::Task<> openRoomFrom(QPointer<QWidget> from, std::int64_t roomId, std::optional<QString> eventId) {
  Navigator* navigator = from ? Navigator::nearest(from) : nullptr;
  if (!navigator) co_return;
  co_await openChatRoom(*navigator, roomId, {.initialTargetEventId = std::move(eventId), .skipIfOnTop = false});
}

// The rooms facade of the given runtime, else of the one the library forwards to.
KivMessengerRooms& roomsOf(MessengerRuntime* runtime) {
  return runtime ? runtime->rooms() : KivMessenger::rooms();
}

QCoro::Task<> renameOnFacade(MessengerRuntime* runtime, std::int64_t roomId, QString name) {
  // The converted string is a temporary of the awaiting expression, so it lives until the rename
  // has ended even if the facade takes it by reference.
  co_await roomsOf(runtime).renameRoom(roomId, name.toStdString());
}

QCoro::Task<proto::RoomDetails> createDirectOnFacade(MessengerRuntime* runtime, std::int64_t userId) {
  proto::RoomDetails d = co_await roomsOf(runtime).createDirect(userId);
  co_return d;
}

QCoro::Task<proto::RoomDetails> getOnFacade(MessengerRuntime* runtime, std::int64_t roomId) {
  proto::RoomDetails d = co_await roomsOf(runtime).get(roomId);
  co_return d;
}

// The reply target is read before the send starts, so a target set while the message is on its way
// does not change this one. A target without an event id leaves the reply option empty. When the
// controller is gone the text is dropped quietly, unlike the edits and uploads below, which throw.
QCoro::Task<> sendWithReply(QPointer<MessagesController> c, QString text, MentionIds mentions,
                            std::optional<QString> albumId) {
  if (!c) co_return;
  MessagesController::SendOptions options;
  if (const auto& target = c->replyTarget()) options.replyToMatrixEventId = target->matrixEventId();
  options.mentionedMessengerUserIds = std::move(mentions);
  options.albumId = std::move(albumId);
  co_await c->sendMessage(std::move(text), std::move(options));
}

// The panel's pack loader: the session's stickers facade (its state error when there is none,
// which the panel shows as a failed load).
QCoro::Task<std::vector<proto::StickerPackView>> loadStickerPacksOf(MessengerRuntime* runtime) {
  auto facade = runtime ? runtime->stickers() : KivMessenger::stickers();
  auto listing = facade->listMyPacks();
  std::vector<proto::StickerPackView> packs = co_await std::move(listing);
  co_return packs;
}

// A picked sticker answers the reply target, as a text does; the controller handles failures.
QCoro::Task<> sendStickerWithReply(QPointer<MessagesController> c, proto::Sticker sticker) {
  if (!c) co_return;
  std::optional<QString> reply;
  if (const auto& target = c->replyTarget()) reply = target->matrixEventId();
  auto sending = c->sendSticker(std::move(sticker), std::move(reply));
  co_await std::move(sending);
}

// A closed chat throws here instead of returning, since an empty transaction id would look like a
// finished upload to the caller. The picked file is a parameter of the coroutine, so its bytes
// stay in memory until sendAttachment has ended.
QCoro::Task<QString> uploadAndSend(QPointer<MessagesController> c, PickedAttachment file,
                                   std::optional<QString> albumId) {
  if (!c) throw async::StateError("the chat is closed");
  QString txn = co_await c->sendAttachment(std::move(albumId), file.bytes, file.mimeType, file.fileName);
  co_return txn;
}

// A closed chat is an error, not a quiet return: whoever awaits the edit would otherwise take it
// as done and leave the edit mode. The album edit, unpin, forward and search wrappers below follow
// the same rule.
QCoro::Task<> editOf(QPointer<MessagesController> c, QString eventId, QString text, MentionIds mentions) {
  if (!c) throw async::StateError("the chat is closed");
  co_await c->editMessage(std::move(eventId), std::move(text), std::move(mentions));
}

QCoro::Task<> editAlbumOf(QPointer<MessagesController> c, ComposerAlbumEditResult edit) {
  if (!c) throw async::StateError("the chat is closed");
  co_await c->editAlbum(std::move(edit));
}

QCoro::Task<> unpinOf(QPointer<MessagesController> c, QString eventId) {
  if (!c) throw async::StateError("the chat is closed");
  co_await c->unpinMessage(std::move(eventId));
}

QCoro::Task<> forwardOf(QPointer<MessagesController> c, QList<ChatMessage> messages, QList<std::int64_t> rooms) {
  if (!c) throw async::StateError("the chat is closed");
  co_await c->forwardMessagesToRooms(std::move(messages), std::move(rooms));
}

QCoro::Task<QList<ChatMessage>> searchOf(QPointer<MessagesController> c, QString query) {
  if (!c) throw async::StateError("the chat is closed");
  QList<ChatMessage> found = co_await c->searchMessages(std::move(query));
  co_return found;
}

// Scrolling a chat that is gone has no outcome to tell, so this ends quietly; refetchOf does the
// same.
QCoro::Task<> scrollOf(QPointer<ChatScreen> screen, QString eventId) {
  if (!screen) co_return;
  co_await screen->scrollToMessage(std::move(eventId));
}

QCoro::Task<> refetchOf(QPointer<ChatScreen> screen) {
  if (!screen) co_return;
  co_await screen->model().refetchRoomDetails();
}

}  // namespace

// One set of factories for the whole process, made at the first call. The tasks factory is read
// when a ChatActionsWiring is built, so registering it later does not give the button to chats
// already open; the profile, bot card and group settings factories are read at the tap.
ChatPageFactories& chatPageFactories() {
  static ChatPageFactories factories;
  return factories;
}

// The order here is the order of the rows in the sheet. For oneself the direct chat row is left
// out, which gives two rows instead of three.
std::vector<SenderAvatarAction> senderAvatarRows(bool self) {
  if (self) return {SenderAvatarAction::profile, SenderAvatarAction::mention};
  return {SenderAvatarAction::profile, SenderAvatarAction::directChat, SenderAvatarAction::mention};
}

// Without a display name the local part of the Matrix id is shown, so "@ann:example.org" gives
// "ann"; an id from which no local part can be taken is shown whole.
QString senderAvatarName(const proto::RoomParticipant& p) {
  if (p.displayName) return QString::fromStdString(*p.displayName);
  const QString id = QString::fromStdString(p.matrixUserId);
  return matrixLocalpartOf(id).value_or(id);
}

// Bots, integrations and AI agents count alike. The sheet's first row and the choice of page in
// onSenderAvatarTap both ask this function, so the label "bot card" and the page it opens cannot
// disagree.
bool isBotParticipant(const proto::RoomParticipant& p) {
  return p.participantKind == proto::ParticipantKind::bot || p.participantKind == proto::ParticipantKind::integration ||
         p.participantKind == proto::ParticipantKind::aiAgent;
}

// Shows the sheet and returns the row clicked, or nullopt when it is closed in another way. The
// click handler writes into the local `chosen` by reference, so this relies on showKivModalSheet
// returning only after the sheet has closed; a sheet that returned at once would leave the handler
// with a dangling reference.
std::optional<SenderAvatarAction> showSenderAvatarSheet(QWidget* context, const proto::RoomParticipant& p,
                                                        bool self) {
  auto strings = context ? KivL10n::maybeOf(context) : nullptr;
  if (!strings) strings = KivL10n::forLanguage(UiLanguage::en);
  auto* content = new QWidget;
  content->setObjectName(QStringLiteral("senderAvatarSheet"));
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 4, 0, 12);
  auto* head = new QHBoxLayout();
  head->setContentsMargins(20, 4, 20, 8);
  const QString name = senderAvatarName(p);
  head->addWidget(new KivAvatarImage(QString::fromStdString(p.avatarUrl.value_or("")), name, 40, content));
  auto* title = plainLabel(name, content);
  title->setObjectName(QStringLiteral("senderAvatarName"));
  QFont bold = title->font();
  bold.setBold(true);
  title->setFont(bold);
  head->addWidget(title, 1);
  column->addLayout(head);
  column->addWidget(kivDivider(content));
  std::optional<SenderAvatarAction> chosen;
  for (SenderAvatarAction action : senderAvatarRows(self)) {
    // This `name` is the row's object name and hides the sender's name declared above the loop.
    QString name, text;
    switch (action) {
      case SenderAvatarAction::profile:
        name = QStringLiteral("senderProfile");
        text = isBotParticipant(p) ? QStringLiteral("🤖  ") + strings->senderBotCard()
                                   : QStringLiteral("👤  ") + strings->senderContactProfile();
        break;
      case SenderAvatarAction::directChat:
        name = QStringLiteral("senderDirectMessage");
        text = QStringLiteral("💬  ") + strings->msgActionDirectMessage();
        break;
      case SenderAvatarAction::mention:
        name = QStringLiteral("senderMention");
        text = QStringLiteral("@  ") + strings->senderMention();
        break;
    }
    auto* row = new QPushButton(text, content);
    row->setObjectName(name);
    row->setFlat(true);
    row->setStyleSheet(QStringLiteral("QPushButton { text-align: left; %1 border: none; }"
                                      " QPushButton:hover { background: rgba(127, 127, 127, 0.16); }")
                           .arg(kivButtonGeometry(38, 20, 0)));
    QObject::connect(row, &QPushButton::clicked, content, [&chosen, action, content] {
      chosen = action;
      // The dialog is looked up at the click because the content has no dialog around it yet while
      // the rows are built. `chosen` is set first, since done() ends the modal sheet and the
      // function then returns it.
      if (auto* dialog = qobject_cast<QDialog*>(content->window())) dialog->done(QDialog::Accepted);
    });
    column->addWidget(row);
  }
  showKivModalSheet(context, content);
  return chosen;
}

// The screen is the parent, so this object is deleted with it and nobody else has to hold it. The
// order of the steps matters: the hooks get their defaults first because later callbacks copy
// them, the bars are built before the refresh calls that use their labels, and the composer and
// feed are refreshed after their callbacks are installed.
ChatActionsWiring::ChatActionsWiring(ChatScreen& screen, ChatActionsWiringServices services)
    : QObject(&screen),
      screen_(&screen),
      services_(std::move(services)),
      selection_(new MessageSelection(this)),
      search_(new SearchNavigation(this)),
      pinned_(new PinnedBannerModel(this)),
      mentions_(std::make_shared<async::Broadcast<proto::RoomParticipant>>()) {
  QPointer<QWidget> page(&screen);
  // A hook given by the caller is kept, and only an empty one gets its default, so a single
  // operation can be replaced without the others. The defaults that need the page hold it through
  // a guarded pointer, as they may be called after it has closed.
  if (!services_.pushPage) {
    services_.pushPage = [page](std::function<QWidget*()> build, QString name) {
      return pushOnNavigator(page, std::move(build), std::move(name));
    };
  }
  if (!services_.openRoom) {
    services_.openRoom = [page](std::int64_t roomId, std::optional<QString> eventId) {
      return openRoomFrom(page, roomId, std::move(eventId));
    };
  }
  // Null stands for the runtime the library forwards to, which the defaults look up when they are
  // called. A given runtime is captured as a plain pointer and must outlive these hooks.
  MessengerRuntime* const runtime = services_.runtime;
  if (!services_.pushChat) {
    services_.pushChat = [page, runtime](std::int64_t roomId) {
      auto build = [roomId, runtime]() -> QWidget* {
        if (!runtime) return new ChatScreen({.roomId = roomId});
        return new ChatScreen({.roomId = roomId}, ChatScreenServices::fromRuntime(*runtime));
      };
      return ignoreResult(pushOnNavigator(page, std::move(build), chatRouteName(roomId)));
    };
  }
  if (!services_.createDirect) {
    services_.createDirect = [runtime](std::int64_t userId) { return createDirectOnFacade(runtime, userId); };
  }
  if (!services_.getRoom) {
    services_.getRoom = [runtime](std::int64_t roomId) { return getOnFacade(runtime, roomId); };
  }
  if (!services_.invalidateRooms) {
    services_.invalidateRooms = [runtime] {
      // Before the runtime is initialized there are no rooms to mark stale, so the rooms facade is
      // not asked for at all.
      if (runtime ? runtime->isInitialized() : KivMessenger::isInitialized()) roomsOf(runtime).invalidate();
    };
  }
  if (!services_.renameRoom) {
    services_.renameRoom = [runtime](std::int64_t roomId, QString name) {
      return renameOnFacade(runtime, roomId, std::move(name));
    };
  }
  if (!services_.askName) services_.askName = askRoomName;
  if (!services_.escalateSupportRoom) {
    services_.escalateSupportRoom = [runtime](std::int64_t roomId) { return callEscalateSupportRoom(roomId, runtime); };
  }
  if (!services_.escalateToSupportTeam) {
    services_.escalateToSupportTeam = [runtime](std::int64_t roomId) {
      return callEscalateToSupportTeam(roomId, runtime);
    };
  }
  if (!services_.pickForwardRooms) {
    services_.pickForwardRooms = [page](std::int64_t roomId) { return showForwardPickerMulti(page, roomId); };
  }
  if (!services_.askAvatarAction) {
    services_.askAvatarAction = [page](const proto::RoomParticipant& p, bool self) {
      return showSenderAvatarSheet(page, p, self);
    };
  }
  if (!services_.threadPage) {
    services_.threadPage = [runtime](ThreadPageParams params) -> QWidget* {
      ThreadScreenServices thread;
      thread.runtime = runtime;
      return new ThreadScreen(std::move(params), std::move(thread));
    };
  }

  auto& model = screen.model();
  auto* controller = model.controller();

  // Selection: this object holds the keys; the page's model mirrors them for the bubbles and
  // the back action, which may clear them.
  selectionBar_ = buildSelectionBar();
  screen.insertBar(selectionBar_, screen.header());
  // The model gets the keys before the feed is invalidated, so bubbles bound again see the new
  // selection. This connection and the next feed each other: clearing the selection empties the
  // model's ids, whose signal calls clear() again. The round ends only because a side with nothing
  // to change stays silent, so neither may start signalling unconditionally.
  connect(selection_, &MessageSelection::changed, this, [this] {
    if (!screen_) return;
    screen_->model().setSelectedIds(selection_->keys());
    refreshSelectionBar();
    screen_->feed()->invalidateAll();
  });
  connect(&model, &ChatScreenModel::selectionChanged, this, [this] {
    if (screen_ && screen_->model().selectedIds().isEmpty()) selection_->clear();
  });
  // No change has been signalled yet, so this first call is what hides the new bar and leaves the
  // header showing.
  refreshSelectionBar();

  banner_ = new PinnedBanner(*pinned_, canPinMessages(model.roomDetails()), &screen);
  banner_->setObjectName(QStringLiteral("chatPinnedBanner"));
  screen.insertBar(banner_, screen.feedArea());
  banner_->onTap = [this](ChatMessage m) {
    if (m.matrixEventId()) async::detach(scrollOf(screen_, *m.matrixEventId()));
  };
  banner_->onUnpin = [this](ChatMessage m) {
    if (!m.matrixEventId() || !screen_) return;
    QPointer<MessagesController> c(screen_->model().controller());
    QPointer<ChatActionsWiring> self(this);
    // The event id is copied into the callback because `m` ends with this handler, while the unpin
    // may run later. The second callback tells whether the chat is still there by then.
    async::detach(unpinFromBanner(
        actionServices(), [c, id = *m.matrixEventId()] { return unpinOf(c, id); },
        [self] { return self && self->shown(); }));
  };
  connect(controller, &MessagesController::pinnedMessagesChanged, this, &ChatActionsWiring::refreshBanner);
  // Pins loaded before the connection was made sent their signal too early for it, so the current
  // list is taken once by hand.
  refreshBanner();

  searchBar_ = buildSearchBar();
  screen.insertBar(searchBar_, screen.feedArea());
  connect(search_, &SearchNavigation::changed, this, &ChatActionsWiring::refreshSearchBar);
  refreshSearchBar();

  // Room details can arrive or change after the banner is made, and the right to unpin comes from
  // them.
  connect(&model, &ChatScreenModel::roomDataChanged, this, [this] {
    if (screen_) banner_->setMayUnpin(canPinMessages(screen_->model().roomDetails()));
  });

  // The composer's handlers and the failure hook of sends, edits and album uploads.
  model.setSendErrorHandler([this](const ErrorValue& error) {
    // An error that carries only text is wrapped in a runtime_error, so onSendError gets an
    // exception in both cases.
    const std::exception_ptr e = error.hasException()
                                     ? error.exception()
                                     : std::make_exception_ptr(std::runtime_error(error.text().toStdString()));
    onSendError(actionServices(), e, [this] { return shown(); });
  });
  // Fills the composer's parameters from the state held here. To enter or leave an edit mode, set
  // editing_ or albumEdit_ and then call refreshComposerParams; a changed field alone does not
  // reach the composer. The callbacks capture guarded pointers, since the composer may call them,
  // or their tasks may end, after this object is gone.
  screen.onComposerParams = [this](ComposerParams& p) {
    if (!screen_) return;
    QPointer<MessagesController> c(screen_->model().controller());
    QPointer<ChatActionsWiring> self(this);
    p.onSend = [c](QString text, MentionIds mentions, std::optional<QString> albumId) {
      return sendWithReply(c, std::move(text), std::move(mentions), std::move(albumId));
    };
    p.onSendAttachment = [c, self](PickedAttachment file, std::optional<QString> albumId) {
      // The services are taken before the upload starts, so its outcome can be told even if the
      // page closes meanwhile. With this object already gone the default services still report
      // errors, but have no snack bar to show text in.
      ChatActionServices services = self ? self->actionServices() : ChatActionServices{};
      return sendAttachmentHandled(std::move(services), uploadAndSend(c, std::move(file), std::move(albumId)));
    };
    p.editing = editing_;
    p.onEdit = [c, self](QString eventId, QString text, MentionIds mentions) {
      ChatActionServices services = self ? self->actionServices() : ChatActionServices{};
      // The edit mode is not left when the edit is sent but in the last callback, so the text
      // being edited stays in place until then. The callback checks shown() because the page may
      // have closed during the request.
      return editHandled(std::move(services), editOf(c, std::move(eventId), std::move(text), std::move(mentions)),
                         "edit", [self] {
                           if (!self || !self->shown()) return;
                           self->editing_.reset();
                           self->screen_->refreshComposerParams();
                         });
    };
    p.onCancelEdit = [self] {
      if (!self || !self->screen_) return;
      self->editing_.reset();
      self->screen_->refreshComposerParams();
    };
    p.onRequestEditLast = [self, c] {
      if (!self || !self->screen_ || !c) return;
      // The album edit is dropped before a single message is taken up: at most one of editing_ and
      // albumEdit_ is set, here as in startEdit. With no own sent message to edit, both stay as
      // they were.
      if (auto last = c->lastOwnSentMessage()) {
        self->albumEdit_.reset();
        self->editing_ = std::move(last);
        self->screen_->refreshComposerParams();
      }
    };
    p.albumEdit = albumEdit_;
    p.onEditAlbum = [c, self](ComposerAlbumEditResult edit) {
      ChatActionServices services = self ? self->actionServices() : ChatActionServices{};
      return editHandled(std::move(services), editAlbumOf(c, std::move(edit)), "editAlbum", [self] {
        if (!self || !self->shown()) return;
        self->albumEdit_.reset();
        self->screen_->refreshComposerParams();
      });
    };
    p.onCancelAlbumEdit = [self] {
      if (!self || !self->screen_) return;
      self->albumEdit_.reset();
      self->screen_->refreshComposerParams();
    };
    // One broadcast is shared by the avatar sheet and the reply with mention, which publish to it,
    // and the composer, which receives. The shared pointer lets the composer keep it without
    // depending on this object's lifetime.
    p.mentionRequests = mentions_;
    // Stickers: the user's packs, a picked one sent at once, and the packs page.
    MessengerRuntime* const rt = services_.runtime;
    p.loadStickerPacks = [rt] { return loadStickerPacksOf(rt); };
    p.onSendSticker = [c](proto::Sticker sticker) { return sendStickerWithReply(c, std::move(sticker)); };
    p.onManageStickers = [self] {
      if (self) async::detach(pushAndWait(self, [] { return new StickerPacksScreen(); }, QStringLiteral("stickerPacks")));
    };
  };
  if (screen.composer()) screen.composer()->setStickerPanelFactory(stickerPanelFactory());
  // A composer made before the hook was installed has none of these handlers yet; this refresh
  // gives them to it.
  screen.refreshComposerParams();

  // The feed's gestures.
  screen.onMessageActions = [this](const ChatMessage& m, bool own) { openActions(m, own); };
  // Adds the action callbacks to a bubble's inputs. They capture a copy of the message, because
  // `m` is a reference that ends with this call while the click comes later.
  screen.onBubbleInputs = [this](MessageBubbleInputs& in, const ChatMessage& m) {
    if (!screen_) return;
    QPointer<ChatActionsWiring> self(this);
    // A message without a key cannot be held in the selection, so it gets no toggle.
    if (messageKey(m)) {
      in.onToggleSelected = [self, m] {
        if (self) self->selection_->toggle(m);
      };
    }
    in.isSelected = selection_->contains(m);
    // Avatar taps and read counts exist in groups only, and the read count only on one's own
    // messages.
    if (screen_->model().isGroup()) {
      in.onAvatarTap = [self](const QString& matrixUserId) {
        if (self) self->onSenderAvatarTap(matrixUserId);
      };
      if (in.isMine) {
        in.onReadCountTap = [self, m] {
          if (self) self->openReadReceipts(m);
        };
      }
    }
    in.onForwardSourceTap = [self](const ForwardSource& source) {
      if (self) self->openForwardSource(source);
    };
    in.onOpenThread = [self, m] {
      if (self) self->openThread(m);
    };
    in.onOpenTask = [self](const QString& root, const QString& url, const QString& key, const QString& title) {
      if (self) self->openTask(root, url, key, title);
    };
  };
  // Bubbles already bound have no action callbacks, so the feed is made to ask for their inputs
  // again.
  screen.feed()->invalidateAll();

  screen.onOpenSearch = [this] { openSearch(); };
  // The header's tasks button: the room's tasks, once a page for them is registered.
  if (auto tasks = chatPageFactories().tasks) {
    screen.setOnOpenTasks([this, tasks] {
      if (!screen_) return;
      const std::int64_t roomId = screen_->model().roomId();
      std::optional<QString> name;
      // The name is read at the click, so a room renamed since the chat opened passes its current
      // name; it stays empty while the details are not loaded.
      if (const auto& details = screen_->model().roomDetails(); details && details->name)
        name = QString::fromStdString(*details->name);
      async::detach(pushAndWait(this, [tasks, roomId, name] { return tasks(roomId, name); },
                                QStringLiteral("roomTasks")));
    });
  }
  // The action becomes a flag: escalateSupport gives true and calls the support room's escalation,
  // and another value goes to the support team.
  screen.onOverflowAction = [this](ChatOverflowAction action) { escalate(action == ChatOverflowAction::escalateSupport); };
  for (QLabel* title : {screen.titleLabel(), screen.titlePencil()}) {
    // Installing an event filter does not hand over ownership, so this object is the filter's
    // parent and deletes it.
    title->installEventFilter(new ClickFilter(this, [this] { titleTap(); }));
    title->setCursor(Qt::PointingHandCursor);
  }
}

// The question to ask after a wait: the screen still exists and its model has not been disposed.
// It needs a live object, so callbacks test their guarded `self` first and then call it.
bool ChatActionsWiring::shown() const { return screen_ && !screen_->model().isDisposed(); }

// Layers three sources: what the widget offers, then the overrides given to the constructor, then
// fallbacks. An error goes to the override, else to the given runtime, else reportError stays
// empty and report() uses the library's instance. Callers ask anew for each action, so a changed
// language or snack host is picked up, and the strings are never null in the result.
ChatActionServices ChatActionsWiring::actionServices() const {
  ChatActionServices s = ChatActionServices::forWidget(screen_);
  const ChatActionServices& o = services_.actions;
  if (o.strings) s.strings = o.strings;
  if (!s.strings) s.strings = KivL10n::forLanguage(UiLanguage::en);
  if (o.scheduler) s.scheduler = o.scheduler;
  if (o.showSnack) s.showSnack = o.showSnack;
  if (o.showActionSnack) s.showActionSnack = o.showActionSnack;
  if (o.reportError) {
    s.reportError = o.reportError;
  } else if (MessengerRuntime* runtime = services_.runtime) {
    s.reportError = [runtime](std::exception_ptr e, ErrorTags tags) { runtime->reportError(std::move(e), tags); };
  }
  if (o.copyText) s.copyText = o.copyText;
  if (o.openExternal) s.openExternal = o.openExternal;
  return s;
}

// ---- the action sheet and its callbacks

void ChatActionsWiring::openActions(const ChatMessage& message, bool own) {
  if (!screen_) return;
  auto& model = screen_->model();
  // The room and the participants decide whether a reply with mention and a direct message are
  // possible; the callback of an impossible one stays empty. Selecting and editing are passed
  // along in every case.
  const auto available = interactionCallbacks(message, own, model.roomDetails(), model.participantsByMatrixId());
  QPointer<ChatActionsWiring> self(this);
  MessageSheetCallbacks callbacks;
  if (available.replyWithMention) {
    callbacks.replyWithMention = [self](ChatMessage m) {
      if (self) self->replyWithMention(m);
    };
  }
  if (available.directMessage) {
    callbacks.directMessage = [self](ChatMessage m) {
      if (self && m.senderMessengerUserId()) self->openDirectChatWith(*m.senderMessengerUserId());
    };
  }
  callbacks.select = [self](ChatMessage m) {
    if (self) self->selection_->enter(m);
  };
  callbacks.edit = [self](ChatMessage m) {
    if (self) self->startEdit(m);
  };
  showMessageActionSheet(screen_, *model.controller(), message, own, canPinMessages(model.roomDetails()),
                         std::move(callbacks));
}

// The sender is looked up before anything changes: for someone no longer among the participants
// neither the reply target nor the mention is set, so the composer never gets one half of the
// action.
void ChatActionsWiring::replyWithMention(const ChatMessage& message) {
  if (!screen_) return;
  const auto& byMatrix = screen_->model().participantsByMatrixId();
  auto it = byMatrix.constFind(message.senderMatrixUserId());
  if (it == byMatrix.cend()) return;
  screen_->model().controller()->setReplyTarget(message);
  mentions_->publish(*it);
}

// A message that buildAlbumEditFor recognises as part of an album is edited as the whole album,
// any other as a single text. The loaded messages are passed only in the ready state; otherwise
// there is no list in which to find the album's other parts. Setting one mode resets the other
// before the composer is refreshed.
void ChatActionsWiring::startEdit(const ChatMessage& message) {
  if (!screen_) return;
  std::optional<QList<ChatMessage>> loaded;
  if (const auto* ready = std::get_if<MessagesReady>(&screen_->model().controller()->state())) loaded = ready->messages;
  if (auto album = buildAlbumEditFor(message, loaded)) {
    editing_.reset();
    albumEdit_ = std::move(album);
  } else {
    albumEdit_.reset();
    editing_ = message;
  }
  screen_->refreshComposerParams();
}

void ChatActionsWiring::openReadReceipts(const ChatMessage& message) {
  if (!screen_) return;
  auto& model = screen_->model();
  const auto& details = model.roomDetails();
  if (!details) return;
  // Stays empty when the user is not among the participants by id; the sheet then opens without
  // knowing one's own Matrix id.
  QString me;
  if (auto it = model.participantsById().constFind(model.myMessengerUserId()); it != model.participantsById().cend())
    me = QString::fromStdString(it->matrixUserId);
  showReadReceiptsSheet(screen_, details, model.controller()->readByPeerMatrixIds(message), me);
}

// ---- selection

QWidget* ChatActionsWiring::buildSelectionBar() {
  const auto s = actionServices();
  auto* bar = new QWidget(screen_);
  bar->setObjectName(QStringLiteral("chatSelectionAppBar"));
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(8, 6, 8, 6);
  auto* close = barButton(QStringLiteral("chatSelectionClose"), QStringLiteral("✕"), s.s().selectionCancel(), bar);
  connect(close, &QToolButton::clicked, this, [this] { selection_->clear(); });
  row->addWidget(close);
  selectionTitle_ = plainLabel(QString(), bar);
  selectionTitle_->setObjectName(QStringLiteral("chatSelectionTitle"));
  selectionTitle_->setStyleSheet(QStringLiteral("QLabel{font-weight:600;font-size:15px;}"));
  row->addWidget(selectionTitle_, 1);
  auto* forward =
      barButton(QStringLiteral("chatSelectionForward"), QStringLiteral("↪"), s.s().msgActionForward(), bar);
  connect(forward, &QToolButton::clicked, this, [this] { forwardSelection(); });
  row->addWidget(forward);
  return bar;
}

// The selection bar takes the header's place: both visibilities come from the same flag, so
// exactly one of the two is shown.
void ChatActionsWiring::refreshSelectionBar() {
  if (!screen_) return;
  const bool active = selection_->active();
  selectionTitle_->setText(selection_->title(actionServices().s()));
  selectionBar_->setVisible(active);
  screen_->header()->setVisible(!active);
}

// The forwarding goes on after this returns, through the room picker and the sending. The
// messages' state is taken at the click, while the controller is reached through a guarded
// pointer: if the chat closes during the picking, forwardOf throws instead of sending.
void ChatActionsWiring::forwardSelection() {
  if (!screen_) return;
  QPointer<ChatActionsWiring> self(this);
  QPointer<MessagesController> c(screen_->model().controller());
  ForwardSelectionOps ops;
  ops.services = actionServices();
  ops.pickRooms = services_.pickForwardRooms;
  ops.forwardToRooms = [c](QList<ChatMessage> messages, QList<std::int64_t> rooms) {
    return forwardOf(c, std::move(messages), std::move(rooms));
  };
  ops.shown = [self] { return self && self->shown(); };
  async::detach(forwardSelected(selection_, c->state(), screen_->model().roomId(), std::move(ops)));
}

// ---- people, sources, threads and tasks

void ChatActionsWiring::openDirectChatWith(std::int64_t messengerUserId) {
  QPointer<ChatActionsWiring> self(this);
  DirectChatOps ops;
  ops.services = actionServices();
  ops.createDirect = services_.createDirect;
  ops.pushChat = services_.pushChat;
  ops.shown = [self] { return self && self->shown(); };
  // The qualified name is needed: inside the class a plain openDirectChatWith finds this method,
  // which hides the free function. openForwardSource below has the same need.
  async::detach(kiv::messenger::openDirectChatWith(messengerUserId, std::move(ops)));
}

void ChatActionsWiring::onSenderAvatarTap(const QString& matrixUserId) {
  if (!screen_) return;
  auto& model = screen_->model();
  auto it = model.participantsByMatrixId().constFind(matrixUserId);
  if (it == model.participantsByMatrixId().cend()) return;
  // A copy, not a reference into the map: the sheet waits for the user, and the participants may
  // be replaced meanwhile, which would leave the iterator dangling.
  const proto::RoomParticipant participant = *it;
  const bool self = participant.messengerUserId == model.myMessengerUserId();
  const auto choice = services_.askAvatarAction(participant, self);
  // Ends when the sheet was closed without a choice or when the chat went away while it was open.
  if (!choice || !shown()) return;
  switch (*choice) {
    case SenderAvatarAction::mention: mentions_->publish(participant); break;
    case SenderAvatarAction::directChat: openDirectChatWith(participant.messengerUserId); break;
    case SenderAvatarAction::profile: {
      const auto& factories = chatPageFactories();
      const std::int64_t userId = participant.messengerUserId;
      const std::int64_t roomId = model.roomId();
      // The page depends on the kind of participant. When no factory is registered for that kind
      // the tap does nothing, since the two pages do not stand in for each other.
      if (isBotParticipant(participant) && factories.botCard) {
        auto make = factories.botCard;
        async::detach(pushAndWait(this, [make, userId, roomId] { return make(userId, roomId); }, {}));
      } else if (!isBotParticipant(participant) && factories.contactProfile) {
        auto make = factories.contactProfile;
        async::detach(pushAndWait(this, [make, userId] { return make(userId); }, {}));
      }
      break;
    }
  }
}

// A static coroutine with a guarded pointer, because the wait lasts as long as the pushed page is
// open and this object may be gone by its end. The hook is copied to a local first, so the
// function and what it captured stay alive in the coroutine's frame.
QCoro::Task<> ChatActionsWiring::pushAndWait(QPointer<ChatActionsWiring> self, std::function<QWidget*()> build,
                                             QString name) {
  if (!self) co_return;
  auto push = self->services_.pushPage;
  co_await ignoreResult(push(std::move(build), std::move(name)));
}

void ChatActionsWiring::openForwardSource(const ForwardSource& source) {
  if (!screen_) return;
  QPointer<ChatActionsWiring> self(this);
  ForwardSourceOps ops;
  ops.services = actionServices();
  ops.currentRoomId = screen_->model().roomId();
  // The ops carry both ways to reach the source: a scroll within this chat and the opening of
  // another room. The screen is captured by its guarded pointer, so a scroll after the chat has
  // closed does nothing.
  ops.scrollToMessage = [screen = screen_](QString eventId) { return scrollOf(screen, std::move(eventId)); };
  ops.getRoom = services_.getRoom;
  auto open = services_.openRoom;
  ops.openRoom = [open](std::int64_t roomId, QString eventId) { return open(roomId, std::move(eventId)); };
  ops.shown = [self] { return self && self->shown(); };
  async::detach(kiv::messenger::openForwardSource(source, std::move(ops)));
}

// Shared by the thread and task openings. The parameters are captured by value since the navigator
// builds the page later, when `opening` may no longer exist.
void ChatActionsWiring::pushThread(const ThreadOpening& opening) {
  ThreadPageParams params;
  params.roomId = opening.roomId;
  params.threadRootEventId = opening.threadRootEventId;
  params.taskTitle = opening.taskTitle;
  params.taskKey = opening.taskKey;
  auto make = services_.threadPage;
  async::detach(pushAndWait(this, [make, params] { return make(params); },
                            threadRouteName(opening.roomId, opening.threadRootEventId)));
}

void ChatActionsWiring::openThread(const ChatMessage& message) {
  if (!screen_) return;
  if (auto opening = threadOpeningFor(screen_->model().roomId(), message)) pushThread(*opening);
}

void ChatActionsWiring::openTask(const QString& root, const QString& url, const QString& key, const QString& title) {
  if (!screen_) return;
  // The bubble passes plain strings in which empty means absent, while taskOpeningFor takes
  // optionals: "" becomes nullopt and "ABC-1" stays as it is.
  auto nonEmpty = [](const QString& t) { return t.isEmpty() ? std::nullopt : std::optional<QString>(t); };
  const auto opening = taskOpeningFor(screen_->model().roomId(), nonEmpty(root), nonEmpty(url), nonEmpty(key),
                                      nonEmpty(title));
  // The discussion thread comes before the external link, which is opened only when there is no
  // thread. A refused address ends quietly; a failed opening is reported because of the `true`.
  if (opening.thread) {
    pushThread(*opening.thread);
  } else if (opening.url) {
    openTaskUrl(actionServices(), *opening.url, true);
  }
}

// ---- pinned banner

void ChatActionsWiring::refreshBanner() {
  if (!screen_) return;
  pinned_->setPinned(screen_->model().controller()->pinnedMessages());
}

// ---- search

QWidget* ChatActionsWiring::buildSearchBar() {
  const auto s = actionServices();
  auto* bar = new QWidget(screen_);
  bar->setObjectName(QStringLiteral("chatSearchBar"));
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(12, 4, 8, 4);
  auto* glass = new QLabel(bar);
  glass->setPixmap(iconPixmap(Icon::search, 18, faded(QColor::fromRgba(inkOf(screen_).inkColor), 0.7)));
  row->addWidget(glass);
  searchPosition_ = plainLabel(QString(), bar);
  searchPosition_->setObjectName(QStringLiteral("chatSearchPosition"));
  searchPosition_->setStyleSheet(QStringLiteral("QLabel{font-weight:600;}"));
  row->addWidget(searchPosition_);
  searchQuery_ = plainLabel(QString(), bar);
  searchQuery_->setObjectName(QStringLiteral("chatSearchQuery"));
  searchQuery_->setMinimumWidth(20);
  row->addWidget(searchQuery_, 1);
  searchNewer_ = barButton(QStringLiteral("chatSearchNewer"), QStringLiteral("▲"), s.s().chatSearchNewer(), bar);
  searchOlder_ = barButton(QStringLiteral("chatSearchOlder"), QStringLiteral("▼"), s.s().chatSearchOlder(), bar);
  auto* close = barButton(QStringLiteral("chatSearchClose"), QStringLiteral("✕"), s.s().chatSearchClose(), bar);
  // The results run from newer to older, so the button for newer matches goes to the previous
  // result and the one for older to the next.
  connect(searchNewer_, &QToolButton::clicked, this, &ChatActionsWiring::searchPrevious);
  connect(searchOlder_, &QToolButton::clicked, this, &ChatActionsWiring::searchNext);
  connect(close, &QToolButton::clicked, search_, &SearchNavigation::close);
  row->addWidget(searchNewer_);
  row->addWidget(searchOlder_);
  row->addWidget(close);
  return bar;
}

// The bar keeps no state of its own: everything shown is read again from search_ at each change,
// including whether the two step buttons have somewhere to go.
void ChatActionsWiring::refreshSearchBar() {
  searchBar_->setVisible(search_->visible());
  searchPosition_->setText(search_->positionText());
  searchQuery_->setText(search_->queryText());
  searchNewer_->setEnabled(search_->canGoNewer());
  searchOlder_->setEnabled(search_->canGoOlder());
}

// search_ moves its own position and gives the event to show; without an id the feed stays where
// it is.
void ChatActionsWiring::searchNext() {
  if (auto id = search_->next()) async::detach(scrollOf(screen_, *id));
}

void ChatActionsWiring::searchPrevious() {
  if (auto id = search_->previous()) async::detach(scrollOf(screen_, *id));
}

void ChatActionsWiring::openSearch() { async::detach(runSearch(this)); }

// Opens the search page over the chat and waits for it to close. The last query, results and
// participants are copied beforehand, so the page starts from them without reaching back to this
// object. After the wait the guarded pointer and shown() are checked before anything here is
// touched.
QCoro::Task<> ChatActionsWiring::runSearch(QPointer<ChatActionsWiring> self) {
  if (!self || !self->screen_) co_return;
  QPointer<MessagesController> c(self->screen_->model().controller());
  // The services object is a temporary, but clock() refers to a scheduler outside it, so the
  // pointer stays good after this line.
  async::Scheduler* clock = &self->actionServices().clock();
  const QString lastQuery = self->search_->lastQuery();
  const QList<ChatMessage> kept = self->search_->results();
  const auto members = self->screen_->model().participantsByMatrixId();
  struct Pick {
    QList<ChatMessage> results;
    int index = -1;
    QString query;
  };
  // Carries the choice from the page back to this coroutine. It is shared because the page's
  // handler and the coroutine's frame both hold it and either may end first; still empty after the
  // wait means nothing was picked.
  auto pick = std::make_shared<std::optional<Pick>>();
  auto build = [c, clock, lastQuery, kept, members, pick]() -> QWidget* {
    auto* model = new SearchInRoomModel([c](QString q) { return searchOf(c, std::move(q)); }, *clock, lastQuery, kept);
    auto* page = new SearchInRoomPage(*model, members);
    page->setObjectName(QStringLiteral("searchInRoomPage"));
    // The page takes the model by reference, so the model is made first and given its parent
    // afterwards. As a child it is deleted after the page's own destructor has run, never while
    // the page still uses it.
    model->setParent(page);
    // The choice is stored before the pop, since closing the page lets the waiting coroutine go on
    // and read it. The popped index itself is ignored.
    QObject::connect(page, &SearchInRoomPage::picked, page, [page, model, pick](int index) {
      *pick = Pick{model->results(), index, model->lastQuery()};
      if (auto* navigator = Navigator::nearest(page)) navigator->pop(QVariant(index));
    });
    return page;
  };
  auto push = self->services_.pushPage;
  co_await ignoreResult(push(build, QStringLiteral("search")));
  if (!self || !self->shown()) co_return;
  // The page may have covered the chat before its details arrived (or after they failed).
  if (!self->screen_->model().roomDetails()) async::detach(refetchOf(self->screen_));
  if (!*pick) co_return;  // back navigation keeps the search state
  Pick chosen = std::move(**pick);
  std::optional<QString> target;
  // Taken before the results are moved away on the next line. With three results an index of 2
  // gives the last one, while -1 or 3 gives no target; a match without an event id is also kept
  // but not scrolled to.
  if (chosen.index >= 0 && chosen.index < chosen.results.size()) target = chosen.results[chosen.index].matrixEventId();
  self->search_->setPick(std::move(chosen.results), chosen.index, std::move(chosen.query));
  if (target) co_await scrollOf(self->screen_, *target);
}

// ---- header: title, rename, escalations

void ChatActionsWiring::titleTap() { async::detach(runTitleTap(this)); }

QCoro::Task<> ChatActionsWiring::runTitleTap(QPointer<ChatActionsWiring> self) {
  if (!self || !self->screen_) co_return;
  QPointer<ChatScreen> screen = self->screen_;
  const std::int64_t roomId = screen->model().roomId();
  TitleTapOps ops;
  // Not a coroutine itself: it returns the task of pushAndWait, which has its own copies, so the
  // wait does not depend on this closure's captures staying alive. The factories are read here, at
  // the tap.
  ops.pushAndWait = [self, roomId](TitleTarget target) -> QCoro::Task<> {
    const auto& f = chatPageFactories();
    const std::int64_t peer = target.peerMessengerUserId;
    std::function<QWidget*()> build;
    switch (target.route) {
      case TitleRoute::botCard:
        if (f.botCard) build = [make = f.botCard, peer, roomId] { return make(peer, roomId); };
        break;
      case TitleRoute::contactProfile:
        if (f.contactProfile) build = [make = f.contactProfile, peer] { return make(peer); };
        break;
      case TitleRoute::groupSettings:
        if (f.groupSettings) {
          // The settings page gets this operation to rename the room from its own side. It can be
          // called after the chat behind has gone, and then answers false without asking for a
          // name.
          RenameOperation rename = [self](QWidget* context, QString name) -> QCoro::Task<bool> {
            if (!self) return notRenamed();
            return self->renameRoom(context, std::move(name));
          };
          build = [make = f.groupSettings, roomId, rename] { return make(roomId, rename); };
        }
        break;
      case TitleRoute::none: break;
    }
    // No route, or no page registered for it, gives a finished task, so the caller that waits goes
    // on as if the page had closed at once.
    if (!build) return nothingToOpen();
    return pushAndWait(self, std::move(build), {});
  };
  ops.invalidateRooms = self->services_.invalidateRooms;
  ops.fetchDetails = [screen] { return refetchOf(screen); };
  ops.shown = [self] { return self && self->shown(); };
  co_await onTitleTap(screen->model().roomDetails(), screen->model().myMessengerUserId(), std::move(ops));
}

// The rename starts on a page lying over the chat, so the snack bars are those of that page,
// unless an override was given, and contextShown asks about it and not about the chat. The hooks
// and the room id are copied into the ops, so the returned task does not need this object while
// the dialog is open.
QCoro::Task<bool> ChatActionsWiring::renameRoom(QWidget* context, QString currentName) {
  QPointer<QWidget> where(context);
  RenameOps ops;
  ops.services = actionServices();
  if (context) {
    const ChatActionServices there = ChatActionServices::forWidget(context);
    if (!services_.actions.showSnack) ops.services.showSnack = there.showSnack;
  }
  auto ask = services_.askName;
  ops.askName = [ask, where](QString name) { return ask(where, std::move(name)); };
  auto rename = services_.renameRoom;
  ops.renameRoom = [rename, roomId = screen_ ? screen_->model().roomId() : 0](QString name) {
    return rename(roomId, std::move(name));
  };
  ops.contextShown = [where] { return !where.isNull(); };
  return showRenameDialogAndApply(std::move(ops), std::move(currentName));
}

void ChatActionsWiring::escalate(bool supportRoom) {
  if (!screen_) return;
  QPointer<ChatActionsWiring> self(this);
  QPointer<ChatScreen> screen = screen_;
  const std::int64_t roomId = screen_->model().roomId();
  EscalationOps ops;
  ops.services = actionServices();
  // The flag picks the request here and the matching flow at the end; the rest of the ops is the
  // same for both. The hook is copied because the request may be sent after this object is gone.
  auto call = supportRoom ? services_.escalateSupportRoom : services_.escalateToSupportTeam;
  ops.call = [call, roomId] { return call(roomId); };
  ops.refetchDetails = [screen] { return refetchOf(screen); };
  ops.shown = [self] { return self && self->shown(); };
  async::detach(supportRoom ? escalateSupportRoom(std::move(ops)) : escalateToSupportTeam(std::move(ops)));
}

void installChatActions() {
  // The new object is not leaked: it makes itself a child of the page and is deleted with it. No
  // services are passed, so the defaults of the constructor apply.
  ChatScreen::setDecorator([](ChatScreen& page) { new ChatActionsWiring(page); });
}

}  // namespace kiv::messenger
