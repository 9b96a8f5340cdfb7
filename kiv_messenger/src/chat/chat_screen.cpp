/*
 * Lays out one room as a page and keeps it in step with a ChatScreenModel and its messages
 * controller. The constructor builds the widgets, starts the model, connects the signals and fills
 * the page once; later signals run refresh methods, which read the current state again instead of
 * applying a change. User actions travel the other way, as detached tasks on the model or
 * controller. Work that can outlast the page holds the controller by QPointer and checks it first.
 * The decorator, deal opener and banner factory are shared by all pages of the process.
 */
#include "chat/chat_screen.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "async/detach.h"
#include "async/errors.h"
#include "chat/chat_header.h"
#include "chat/chat_page_views.h"
#include "chat/chat_route.h"
#include "chat/feed_view.h"
#include "composer/composer_widget.h"
#include "i18n/kiv_l10n.h"
#include "messages/crm_room_controller.h"
#include "ui/kiv_questions.h"
#include "ui/relative_time.h"
#include "runtime/kiv_messenger.h"
#include "runtime/messenger_calls_feature.h"
#include "runtime/messenger_runtime.h"
#include "ui/shared_components.h"
#include "ui/text_scale.h"
#include "ui/icons.h"
#include "ui/theme_access.h"
#include "widgets/navigator.h"
#include "widgets/route_observer.h"
#include "widgets/ui_context.h"

namespace kiv::messenger {

namespace {

// Walks both maps in step: std::map keeps its keys sorted, so equal maps meet the same key at the
// same position. People are compared through their JSON, so a change in whatever toJson() writes
// counts as a difference.
template <class Key>
bool sameParticipants(const std::map<Key, proto::RoomParticipant>& a, const std::map<Key, proto::RoomParticipant>& b) {
  // With equal sizes, testing only the end of a below is enough to keep y inside b.
  if (a.size() != b.size()) return false;
  for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
    if (x->first != y->first || x->second.toJson() != y->second.toJson()) return false;
  }
  return true;
}

}  // namespace

namespace {

constexpr int kHeaderEndMargin = 8;

// Names and message-related texts are shown as they are written; a QLabel left to guess the format
// would draw markup-like text as rich text.
QLabel* plainLabel(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setTextFormat(Qt::PlainText);
  return l;
}

// The runtime's state errors name its parts for developers: the user reads the title alone.
QString loadFailureText(const ErrorValue& error, const KivL10n& strings) {
  if (error.is<async::StateError>()) return strings.chatLoadFailed();
  return strings.chatLoadFailed() + u'\n' + error.text();
}

// Like the coroutines below, this takes its arguments by value: the coroutine frame then keeps its
// own copies while it waits, where a reference could point at something the caller has already
// destroyed. With the controller gone the send ends quietly.
QCoro::Task<> sendText(QPointer<MessagesController> c, QString text, MentionIds mentions) {
  if (!c) co_return;
  MessagesController::SendOptions options;
  options.mentionedMessengerUserIds = std::move(mentions);
  co_await c->sendMessage(std::move(text), std::move(options));
}

// A proposal card's answer: the text as a reply to the proposal message. Completes once the
// send is delivered or queued in the outbox; fails when the bubble ended up failed.
QCoro::Task<> sendProposalAnswer(QPointer<MessagesController> c, QString text, QString replyTo) {
  // Unlike sendText(), a closed room is an error here, so the proposal card learns that its answer
  // went nowhere.
  if (!c) throw async::StateError("the room is closed");
  MessagesController::SendOptions options;
  options.replyToMatrixEventId = std::move(replyTo);
  auto sending = c->sendMessage(std::move(text), std::move(options));
  const QString txn = co_await sending;
  // The controller can go away during the wait. There is no list left to look in then, and the
  // task completes without an error.
  if (!c) co_return;
  // A failed send is recognised by its bubble: the message with this transaction id is looked up
  // and its status read. When the state is not MessagesReady, or the list no longer holds that
  // message, the answer counts as sent.
  if (const auto* ready = std::get_if<MessagesReady>(&c->state())) {
    for (const ChatMessage& m : ready->messages) {
      if (m.clientTxnId() == txn && m.status() == ChatMessageStatus::failed) {
        throw async::StateError("the answer was not sent");
      }
    }
  }
}

QCoro::Task<> sendFile(QPointer<MessagesController> c, PickedAttachment file, std::optional<QString> albumId) {
  if (!c) co_return;
  co_await c->sendAttachment(std::move(albumId), file.bytes, file.mimeType, file.fileName);
}

// Awaits the task and drops its answer, so that a caller with no use for the bool can detach it
// like any other Task<>.
QCoro::Task<> ignoreResult(QCoro::Task<bool> task) {
  co_await std::move(task);
}

QCoro::Task<proto::AttachmentBytes> thumbnailOf(QPointer<MessagesController> c, std::string url,
                                                std::optional<std::int64_t> w, std::optional<std::int64_t> h) {
  // The caller expects bytes, so a closed page has to be reported as an error; there is no empty
  // result to hand back.
  if (!c) throw async::StateError("the page is closed");
  proto::AttachmentBytes bytes = co_await c->downloadThumbnail(QString::fromStdString(url), w, h);
  co_return bytes;
}

QCoro::Task<proto::AttachmentBytes> fullSizeOf(QPointer<MessagesController> c, std::string url) {
  if (!c) throw async::StateError("the page is closed");
  proto::AttachmentBytes bytes = co_await c->downloadFullSize(QString::fromStdString(url));
  co_return bytes;
}

QCoro::Task<> typingOf(QPointer<MessagesController> c, bool typing) {
  if (c) co_await c->sendTyping(typing);
}

// A static inside a function is built at its first use, so a setter may run at any time, even
// before main(). The function inside stays empty until it is set, and callers test for that.
std::function<void(ChatScreen&)>& decorator() {
  static std::function<void(ChatScreen&)> d;
  return d;
}

std::function<void(QWidget*, std::int64_t)>& dealOpener() {
  static std::function<void(QWidget*, std::int64_t)> opener;
  return opener;
}

std::function<ChatDealBanner*(CrmRoomController&, QWidget*)>& dealBannerFactory() {
  static std::function<ChatDealBanner*(CrmRoomController&, QWidget*)> f;
  return f;
}

}  // namespace

// The lambda is no coroutine itself; it calls one and passes the controller on by value. A
// coroutine lambda would read its captures from the closure object, which may be destroyed while
// the download is still waiting. The copy in thumbnailOf()'s frame lasts until the download ends.
ThumbnailDownloader controllerThumbnails(QPointer<MessagesController> c) {
  return [c](std::string url, std::optional<std::int64_t> w, std::optional<std::int64_t> h) {
    return thumbnailOf(c, std::move(url), w, h);
  };
}

FullDownloader controllerFullSizes(QPointer<MessagesController> c) {
  return [c](std::string url) { return fullSizeOf(c, std::move(url)); };
}

ChatScreen::ChatScreen(ChatScreenParams params, std::optional<ChatScreenServices> services, QWidget* parent)
    : QWidget(parent),
      byId_(std::make_shared<std::map<std::int64_t, proto::RoomParticipant>>()),
      byMatrixId_(std::make_shared<std::map<QString, proto::RoomParticipant>>()),
      folds_(std::make_shared<QSet<QString>>()) {
  // Copied out first, because the parameters are moved into the model just below.
  const QString initialText = params.initialComposerText.value_or(QString());
  // The facade's runtime: the one a host or test installed, else the process-wide one.
  model_ = std::make_unique<ChatScreenModel>(
      std::move(params), services ? std::move(*services) : ChatScreenServices::fromRuntime(KivMessenger::runtime()));
  // Looked up at each call, so the model's texts follow the language in force at that moment.
  model_->strings = [this] { return KivL10n::ofOrEnglish(this); };
  // Built hidden: nothing is read until the page shows.
  model_->setOnScreen(false);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  buildHeader();
  column->addWidget(header_);

  connectionBanner_ = plainLabel(KivL10n::ofOrEnglish(this)->connectionLostShowingCache(), this);
  connectionBanner_->setObjectName(QStringLiteral("connectionLostBanner"));
  connectionBanner_->setAlignment(Qt::AlignCenter);
  connectionBanner_->setStyleSheet(QStringLiteral("QLabel{background:#F9DEDC;color:#410E0B;padding:6px;}"));
  connectionBanner_->hide();
  column->addWidget(connectionBanner_);

  feedStack_ = new QStackedWidget(this);
  feedMessage_ = plainLabel(QString(), feedStack_);
  feedMessage_->setAlignment(Qt::AlignCenter);
  feedMessage_->setWordWrap(true);
  feed_ = new FeedView(feedStack_);
  feed_->setModel(model_.get());
  feed_->setInputsBuilder(
      [this](const QList<ChatMessage>& messages, int index, const FeedAlbums& albums) {
        return bubbleInputs(messages, index, albums);
      });
  feedStack_->addWidget(feedMessage_);
  feedStack_->addWidget(feed_);
  column->addWidget(feedStack_, 1);
  paging_ = thinBusyBar(this);
  paging_->setObjectName(QStringLiteral("chatPagingBar"));
  column->insertWidget(column->indexOf(feedStack_), paging_);
  loadRetry_ = new QPushButton(KivL10n::ofOrEnglish(this)->bubbleRetry(), this);
  loadRetry_->setObjectName(QStringLiteral("chatLoadRetry"));
  loadRetry_->hide();
  // Positions are looked up, not counted. From top to bottom the column now holds the header, the
  // connection banner, this button, the busy bar and the feed; the conference banner, the typing
  // line and the composer are appended later.
  column->insertWidget(column->indexOf(connectionBanner_) + 1, loadRetry_, 0, Qt::AlignHCenter);
  connect(loadRetry_, &QPushButton::clicked, this, [this] { async::detach(model_->controller()->init()); });

  // A child of the stack but not one of its pages and in no layout: it floats over whichever page
  // is current, and placeOverlays() sets its position. The date chip below works the same way.
  jump_ = new KivIconButton(Icon::arrowDown, 42, KivIconButton::Look::glass, feedStack_);
  jump_->setObjectName(QStringLiteral("chatJumpToLatestButton"));
  jump_->setToolTip(KivL10n::ofOrEnglish(this)->chatJumpToLatest());
  jump_->setIconSize(22);
  jump_->setFixedSize(42, 42);
  jump_->hide();
  jumpBadge_ = plainLabel(QString(), jump_);
  jumpBadge_->setStyleSheet(QStringLiteral("QLabel{background:#D32F2F;color:white;border-radius:8px;padding:0 4px;font-size:10px;}"));
  jumpBadge_->hide();
  connect(jump_, &QAbstractButton::clicked, this, [this] { async::detach(model_->jumpToLatest()); });

  sticky_ = plainLabel(QString(), feedStack_);
  sticky_->setObjectName(QStringLiteral("chatStickyDate"));
  sticky_->setAlignment(Qt::AlignCenter);
  // Clicks on the chip pass through to the feed beneath it.
  sticky_->setAttribute(Qt::WA_TransparentForMouseEvents);
  followTheme(sticky_, [this] { sticky_->setStyleSheet(dateChipStyleSheet(inkOf(sticky_))); });
  // The chip's sheet holds its text size (the feed's separators take theirs as they are placed).
  connect(&KivTextScale::instance(), &KivTextScale::changed, sticky_,
          [this] { sticky_->setStyleSheet(dateChipStyleSheet(inkOf(sticky_))); });
  sticky_->hide();

  conference_ = new QWidget(this);
  conference_->setObjectName(QStringLiteral("conferenceOngoingBanner"));
  {
    auto* row = new QHBoxLayout(conference_);
    auto* texts = new QVBoxLayout();
    texts->addWidget(plainLabel(KivL10n::ofOrEnglish(this)->chatConferenceOngoing(), conference_));
    conferenceCount_ = plainLabel(QString(), conference_);
    texts->addWidget(conferenceCount_);
    row->addLayout(texts, 1);
    auto* join = new QPushButton(KivL10n::ofOrEnglish(this)->chatConferenceJoin(), conference_);
    join->setObjectName(QStringLiteral("conferenceJoinButton"));
    connect(join, &QPushButton::clicked, this, [this] { async::detach(model_->startConferenceCall()); });
    row->addWidget(join);
  }
  conference_->hide();
  column->addWidget(conference_);

  typing_ = plainLabel(QString(), this);
  typing_->setObjectName(QStringLiteral("chatTypingFooter"));
  // Its own font, not a style sheet's font-size, so the line follows the text size.
  QFont typingFont = typing_->font();
  typingFont.setPixelSize(12);
  typingFont.setItalic(true);
  typing_->setFont(typingFont);
  // Over the wallpaper's bright corner too: on a chip of its own, 16 px in from the edge.
  typing_->setContentsMargins(24, 4, 8, 4);
  setKivReadingChip(typing_);
  typing_->hide();
  column->addWidget(typing_, 0, Qt::AlignLeft);

  // Handed over before start(), so whatever the start sets off already finds the viewport in
  // place.
  model_->setViewport(feed_);
  model_->start();  // a missing runtime part throws before anything is shown
  auto* controller = model_->controller();

  ComposerParams cp;
  cp.initialText = initialText;
  composer_ = new ComposerWidget(cp, {}, this);
  column->addWidget(composer_);
  // A host that hands the chat the keyboard (a workspace pane) puts it in the composer.
  setFocusProxy(composer_->field());
  // Until this call the composer knows only its initial text; the callbacks, the room data and the
  // enabled state come from here.
  refreshComposer();

  // Both depend on the state: the feed shows its messages or error, and the composer is enabled
  // only while it is MessagesReady.
  connect(controller, &MessagesController::stateChanged, this, [this] {
    refreshFeed();
    refreshComposer();
  });
  // Reactions and read receipts are not part of the message list but are looked up by
  // bubbleInputs(), so the list can stay as it is while the bubbles are made anew.
  connect(controller, &MessagesController::reactionsRevisionChanged, this, [this] { feed_->invalidateAll(); });
  connect(controller, &MessagesController::receiptsRevisionChanged, this, [this] { feed_->invalidateAll(); });
  connect(controller, &MessagesController::typingUsersChanged, this, &ChatScreen::refreshTyping);
  connect(controller, &MessagesController::typingBotsChanged, this, &ChatScreen::refreshTyping);
  connect(controller, &MessagesController::replyTargetChanged, this, &ChatScreen::refreshComposer);
  connect(model_.get(), &ChatScreenModel::roomDataChanged, this, [this] {
    // New maps are filled beside the old ones instead of editing those in place, because bubbles
    // already built share the old maps through their pointers.
    auto byId = std::make_shared<std::map<std::int64_t, proto::RoomParticipant>>();
    auto byMatrixId = std::make_shared<std::map<QString, proto::RoomParticipant>>();
    for (auto it = model_->participantsById().cbegin(); it != model_->participantsById().cend(); ++it)
      byId->emplace(it.key(), it.value());
    for (auto it = model_->participantsByMatrixId().cbegin(); it != model_->participantsByMatrixId().cend(); ++it)
      byMatrixId->emplace(it.key(), it.value());
    // The feed rebuilds the bubbles over new maps, so the maps change only with the people in
    // them (room data also changes with last-seen times, task counts and the like).
    if (!byId_ || !byMatrixId_ || !sameParticipants(*byId_, *byId) || !sameParticipants(*byMatrixId_, *byMatrixId)) {
      byId_ = std::move(byId);
      byMatrixId_ = std::move(byMatrixId);
    }
    refreshHeader();
    refreshDealBanner();
    refreshComposer();
    refreshTyping();
    // Comes after the maps were swapped, so bubbles built from here on get the new people.
    refreshFeed();
  });
  connect(model_.get(), &ChatScreenModel::jumpButtonChanged, this, &ChatScreen::refreshJump);
  connect(model_.get(), &ChatScreenModel::stickyChanged, this, &ChatScreen::refreshSticky);
  // The header is part of this because the call buttons depend on whether the calls feature is
  // there.
  connect(model_.get(), &ChatScreenModel::callsChanged, this, [this] {
    refreshBanner();
    refreshHeader();
  });
  connect(model_.get(), &ChatScreenModel::notice, this,
          [this](const QString& text, int ms) { SnackBarHost::of(this).show(text, std::chrono::milliseconds(ms)); });
  connect(model_.get(), &ChatScreenModel::callBusy, this,
          [this] { SnackBarHost::of(this).show(KivL10n::ofOrEnglish(this)->chatCallBusy()); });
  // The signals were connected after the model had started, so anything it reported before that
  // went unheard. These calls read the state directly to make up for it.
  refreshHeader();
  refreshFeed();
  refreshBanner();
  // Runs last, so the decorator gets a page whose widgets, model and connections all exist.
  if (decorator()) decorator()(*this);
}

// Read at the end of each construction: it affects pages built from now on, not those already
// open.
void ChatScreen::setDecorator(std::function<void(ChatScreen&)> d) {
  decorator() = std::move(d);
}

// Read at the moment a deal is tapped, so bubbles already on screen use the new opener too.
void ChatScreen::setDealOpener(std::function<void(QWidget*, std::int64_t)> opener) {
  dealOpener() = std::move(opener);
}

// Read when a page first needs a banner; a page that already has one keeps it.
void ChatScreen::setDealBannerFactory(std::function<ChatDealBanner*(CrmRoomController&, QWidget*)> factory) {
  dealBannerFactory() = std::move(factory);
}

// One banner for the page's life: it is told the deal again only when the room's deal changes.
void ChatScreen::refreshDealBanner() {
  const auto& details = model_->roomDetails();
  const std::optional<std::int64_t> deal = details ? roomDealId(*details) : std::nullopt;
  // If no factory is set, or it returns null, the pointer stays empty and the next change of the
  // room data tries again.
  if (deal && !dealBanner_ && dealBannerFactory()) {
    dealBanner_ = dealBannerFactory()(model_->controller()->crmRoom(), this);
    if (dealBanner_) {
      auto* column = static_cast<QVBoxLayout*>(layout());
      column->insertWidget(column->indexOf(header_) + 1, dealBanner_);
      // The page's column has no side margins: the banner's text lines up with the header's.
      const QMargins m = header_->layout()->contentsMargins();
      dealBanner_->setContentsMargins(m.left(), 0, m.right(), 0);
    }
  }
  if (!dealBanner_) return;
  // The last deal is remembered even while the banner is hidden. A room that goes from deal 7 to
  // none and back to 7 hides the banner and shows it again, but calls setDeal() once.
  if (deal && deal != bannerDeal_) {
    bannerDeal_ = deal;
    dealBanner_->setDeal(*deal);
  }
  dealBanner_->setVisible(deal.has_value());
}

QWidget* ChatScreen::feedArea() const { return feedStack_; }

void ChatScreen::insertBar(QWidget* bar, QWidget* before) {
  auto* column = static_cast<QVBoxLayout*>(layout());
  // Bars over the feed go above its busy bar, which stays on the feed's top edge.
  const int at = column->indexOf(before == feedStack_ ? paging_ : before);
  // A widget that is not in the column has index -1, and the bar then goes to the very top.
  column->insertWidget(at < 0 ? 0 : at, bar);
}

// dispose() runs while the feed and the other child widgets still exist. The members are destroyed
// after it, and QWidget's own destructor deletes the children last.
ChatScreen::~ChatScreen() {
  model_->dispose();
}

// The pane count, the switcher and the back callback come from the parameters, so the header
// buttons and the arrow are worked out again.
void ChatScreen::setParams(ChatScreenParams params) {
  model_->update(std::move(params));
  refreshHeader();
  refreshBack();
}

// The larger value wins, so the inset can widen the margin but not shrink it: 0 keeps the usual 8
// px, 40 gives 40.
void ChatScreen::setHeaderEndInset(int inset) {
  if (auto* row = header_ ? header_->layout() : nullptr) {
    const QMargins m = row->contentsMargins();
    row->setContentsMargins(m.left(), m.top(), std::max(kHeaderEndMargin, inset), m.bottom());
  }
}

// The route cannot be found in the constructor, since the page is not on a navigator yet. The walk
// goes upwards because the route may belong to a widget that wraps this page. The model gets its
// route before it is told that it is on screen.
void ChatScreen::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The enclosing route, once the page sits on a navigator.
  for (QWidget* w = this; w; w = w->parentWidget()) {
    if (auto* nav = Navigator::nearest(w)) {
      if (const auto* route = nav->routeOf(w)) {
        model_->setRoute(route);
        break;
      }
    }
  }
  model_->setOnScreen(true);
  refreshBack();
  placeOverlays();
}

// The counterpart of showEvent(): from here on the model again treats the page as out of sight, as
// it did before the first show.
void ChatScreen::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  model_->setOnScreen(false);
}

// Gives the navigator and route that a back action may pop, or two nulls; the halves are set
// together, so testing either one is enough. A route covered by another one also gives nulls,
// because pop() would take away the covering page instead of this one.
std::pair<Navigator*, const NavRoute*> ChatScreen::closableRoute() const {
  for (const QWidget* w = this; w; w = w->parentWidget()) {
    Navigator* nav = Navigator::nearest(w);
    if (!nav) return {nullptr, nullptr};
    if (const NavRoute* route = nav->routeOf(w)) {
      // A first page (a workspace pane's chat, the home screen) has nowhere to go back to.
      if (nav->depth() < 2 || nav->topRoute() != route) return {nullptr, nullptr};
      return {nav, route};
    }
  }
  return {nullptr, nullptr};
}

QAbstractButton* ChatScreen::backButton() const {
  return back_;
}

// The arrow's visibility is more than looks: the keyboard and mouse handlers test it before they
// go back. It shows when the host offers the chat before this one or when the page's own route can
// be popped.
void ChatScreen::refreshBack() {
  if (!back_) return;
  const bool previousChat = model_->params().backReturnsToPreviousPane && model_->params().onBack;
  back_->setVisible(previousChat || closableRoute().second != nullptr);
}

// The model decides first. Unless it answers true the page stays, as when going back only cleared
// a selection or moved to another pane. Popping comes last because the page may not survive it.
void ChatScreen::goBack() {
  if (!model_->handleBack()) return;
  if (Navigator* nav = closableRoute().first) nav->pop();
}

void ChatScreen::keyPressEvent(QKeyEvent* event) {
  // Only these four modifiers take part in the comparisons. Qt can also set a keypad modifier on
  // an arrow key, and Alt+Left would then fail the test for Alt alone. Extra modifiers still
  // count: Ctrl+Shift+W is not a back key.
  const auto mods = event->modifiers() & (Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier | Qt::MetaModifier);
  // Ctrl+W closes a pushed chat as it closes a workspace tab (the narrow layout's chat).
  const bool back = (event->key() == Qt::Key_Escape && mods == Qt::NoModifier) ||
                    (event->key() == Qt::Key_Left && mods == Qt::AltModifier) ||
                    (event->key() == Qt::Key_W && mods == Qt::ControlModifier) ||
                    event->key() == Qt::Key_Back;
  // While the arrow is hidden the key is left to the base class, so a surrounding widget can still
  // use it.
  if (back && back_ && back_->isVisible()) {
    event->accept();
    goBack();
    return;
  }
  QWidget::keyPressEvent(event);
}

void ChatScreen::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::BackButton && back_ && back_->isVisible()) {
    event->accept();
    goBack();
    return;
  }
  QWidget::mousePressEvent(event);
}

void ChatScreen::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  placeOverlays();
}

// Places the floating widgets by hand, since no layout holds them. In a 400 by 600 px stack
// right() is 399 and bottom() 599, so the 42 px button lands at 345, 545. A date chip 80 px wide
// starts at 160.
void ChatScreen::placeOverlays() {
  const QRect area = feedStack_->rect();
  jump_->move(area.right() - jump_->width() - 12, area.bottom() - jump_->height() - 12);
  // The label's text may just have changed, and without a layout it does not resize itself. The
  // position below needs the new width.
  jumpBadge_->adjustSize();
  jumpBadge_->move(jump_->width() - jumpBadge_->width(), 0);
  sticky_->adjustSize();
  sticky_->move((area.width() - sticky_->width()) / 2, ChatScreenModel::kStickyTopPx);
  // Raised each time, because a page added to the stack later, such as the intro card, starts out
  // above its siblings.
  jump_->raise();
  sticky_->raise();
}

void ChatScreen::buildHeader() {
  header_ = new QWidget(this);
  header_->setObjectName(QStringLiteral("chatHeader"));
  auto* row = new QHBoxLayout(header_);
  row->setContentsMargins(12, 6, kHeaderEndMargin, 6);
  // Every page's arrow; back here may mean the chat before this one, not only leaving.
  back_ = new KivBackArrow(header_);
  back_->setObjectName(QStringLiteral("chatBack"));
  back_->setToolTip(KivL10n::ofOrEnglish(this)->chatBackTooltip());
  back_->hide();
  connect(back_, &QAbstractButton::clicked, this, &ChatScreen::goBack);
  row->addWidget(back_);
  auto* titles = new QVBoxLayout();
  titles->setSpacing(0);
  title_ = plainLabel(QString(), header_);
  title_->setObjectName(QStringLiteral("chatTitle"));
  // Own pixel sizes rather than a style sheet's: they follow the user's text size.
  QFont titleFont = title_->font();
  titleFont.setPixelSize(15);
  titleFont.setWeight(QFont::DemiBold);
  title_->setFont(titleFont);
  subtitle_ = plainLabel(QString(), header_);
  QFont subtitleFont = subtitle_->font();
  subtitleFont.setPixelSize(12);
  subtitle_->setFont(subtitleFont);
  // An editable title ends in a small pencil: a click on either opens the settings.
  titlePencil_ = new QLabel(header_);
  titlePencil_->setObjectName(QStringLiteral("chatTitlePencil"));
  titlePencil_->hide();
  followTheme(titlePencil_, [this] {
    titlePencil_->setPixmap(iconPixmap(Icon::edit, 14, QColor::fromRgba(inkOf(titlePencil_).ink(0xB3))));
  });
  auto* titleRow = new QHBoxLayout();
  titleRow->setSpacing(6);
  titleRow->addWidget(title_);
  titleRow->addWidget(titlePencil_, 0, Qt::AlignVCenter);
  titleRow->addStretch(1);
  titles->addLayout(titleRow);
  // The anchor takes the subtitle label as its child, so from here on hiding the anchor hides the
  // subtitle with it.
  participants_ = new ParticipantsCardAnchor(subtitle_, {}, 0, header_);
  titles->addWidget(participants_);
  crmHeader_ = new CrmAgentHeader(QString(), QString(), header_);
  crmHeader_->hide();
  // This title and the ordinary ones share the row with equal stretch. refreshHeader() shows one
  // and hides the other, and a hidden widget takes no room.
  row->addWidget(crmHeader_, 1);
  row->addLayout(titles, 1);
  // Left empty here; refreshHeader() fills it and replaces its buttons at each call.
  actions_ = new QHBoxLayout();
  row->addLayout(actions_);
}

void ChatScreen::refreshHeader() {
  const auto strings = KivL10n::ofOrEnglish(this);
  const auto& details = model_->roomDetails();
  const bool crmAgent = details && details->productEntityType == "crm_agent";
  crmHeader_->setVisible(crmAgent);
  title_->setVisible(!crmAgent);
  if (crmAgent) titlePencil_->hide();
  std::vector<proto::RoomParticipant> listed;
  std::int64_t total = 0;
  if (crmAgent) {
    crmHeader_->setTexts(strings->chatCrmAgentTitle(), strings->chatCrmAgentSubtitle());
    subtitle_->clear();
  } else if (details) {
    const auto lines = chatTitleLines(*details, model_->peerOnline(), model_->peerLastActiveMillis(),
                                      QDateTime::currentMSecsSinceEpoch(), *strings);
    title_->setText(lines.line1 + (lines.botKind ? QStringLiteral(" · ") + strings->botBadgeLabel() : QString()));
    titlePencil_->setVisible(lines.editable);
    subtitle_->setText(lines.line2);
    if (lines.participantsLine) {
      listed = details->participants;
      total = details->totalParticipants;
    }
  } else {
    title_->setText(QStringLiteral("…"));
    titlePencil_->hide();
    subtitle_->clear();
  }
  participants_->setParticipants(std::move(listed), total);
  // With no second line the anchor is hidden, so it takes no height under the title.
  participants_->setVisible(!subtitle_->text().isEmpty());
  // takeAt() hands over only the layout item. The button is a child of the header and would stay
  // there if it were not deleted as well. A null item means the layout is empty.
  while (auto* item = actions_->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  const auto& p = model_->params();
  // The details are passed as a plain pointer, null until the room data has arrived. It points
  // into the model's own value and is needed only during this call.
  const auto buttons = chatHeaderButtons({.details = details ? &*details : nullptr,
                                          .hasSwitcher = static_cast<bool>(p.onOpenSwitcher),
                                          .paneCount = p.paneCount,
                                          .callsInstalled = model_->callsFeature() != nullptr,
                                          .taskStats = model_->taskStats()},
                                         *strings);
  for (const auto& b : buttons) {
    // No tasks page to open yet: no button that does nothing.
    if (b.action == ChatHeaderAction::tasks && !onOpenTasks_) continue;
    Icon icon = Icon::more;
    switch (b.action) {
      case ChatHeaderAction::switcher: icon = Icon::chats; break;
      case ChatHeaderAction::call: icon = Icon::phone; break;
      case ChatHeaderAction::conferenceCall: icon = Icon::people; break;
      case ChatHeaderAction::tasks: icon = Icon::check; break;
      case ChatHeaderAction::search: icon = Icon::search; break;
      case ChatHeaderAction::overflow: icon = Icon::more; break;
    }
    auto* button = new KivIconButton(icon, 36, KivIconButton::Look::plain, header_);
    button->setObjectName(b.objectName);
    button->setToolTip(b.tooltip);
    button->setAccessibleName(b.tooltip);
    if (b.badge) button->setBadge(*b.badge);
    if (b.action == ChatHeaderAction::tasks && b.badge) {
      auto* badge = plainLabel(QString::number(*b.badge), button);
      badge->setObjectName(QStringLiteral("roomTasksBadge"));
      badge->hide();  // the button paints the number; the label names it for automation
    }
    // The action is captured by value because b refers to an element of a list that is gone by the
    // time of a click. Callbacks such as the switcher's are read from the parameters at the click,
    // so one replaced through setParams() takes effect.
    connect(button, &QAbstractButton::clicked, this, [this, action = b.action, button] {
      switch (action) {
        case ChatHeaderAction::switcher:
          if (model_->params().onOpenSwitcher) model_->params().onOpenSwitcher();
          break;
        case ChatHeaderAction::call: async::detach(model_->startCall()); break;
        case ChatHeaderAction::conferenceCall: async::detach(model_->startConferenceCall()); break;
        case ChatHeaderAction::tasks:
          if (onOpenTasks_) onOpenTasks_();
          break;
        case ChatHeaderAction::search:
          if (onOpenSearch) onOpenSearch();
          break;
        case ChatHeaderAction::overflow: {
          // On the heap: the page may go while the menu is open (an ended session).
          auto* menu = new QMenu(this);
          const auto& d = model_->roomDetails();
          // The entries are worked out when the menu opens, so they match the room data of that
          // moment and not of the last header refresh.
          for (const auto& entry : chatOverflowEntries(d ? &*d : nullptr, *KivL10n::ofOrEnglish(this))) {
            auto* act = menu->addAction(entry.text);
            act->setObjectName(entry.objectName);
            connect(act, &QAction::triggered, this, [this, a = entry.action] {
              if (onOverflowAction) onOverflowAction(a);
            });
          }
          execKivMenu(menu, button->mapToGlobal(QPoint(0, button->height())));
          break;
        }
      }
    });
    actions_->addWidget(button);
  }
}

// Collects what one bubble needs to draw and react. The feed calls it through the builder set in
// the constructor, with the message's index and the album grouping. The values are a snapshot
// taken now; the callbacks look up the current state when they run.
MessageBubbleInputs ChatScreen::bubbleInputs(const QList<ChatMessage>& messages, int index,
                                             const FeedAlbums& albums) const {
  MessageBubbleInputs in;
  auto* controller = model_->controller();
  const ChatMessage& m = messages[index];
  const auto flags = bubbleFlags(messages, index, model_->myMessengerUserId(), model_->isGroup(),
                                 model_->showsSenderNames());
  in.isMine = flags.isMine;
  in.showAvatar = flags.showAvatar;
  in.showSenderName = flags.showSenderName;
  in.isGroup = model_->isGroup();
  in.participantsByMessengerId = byId_;
  in.participantsByMatrixId = byMatrixId_;
  in.foldMemory = folds_;
  in.crmRoomController = &controller->crmRoom();
  in.threadReplyCount = m.threadReplyCount();
  in.selectionMode = model_->selectionMode();
  // A message is known by its event id or, before it has one, by its transaction id. With neither
  // the key is empty, and the message cannot count as selected.
  const QString key = m.matrixEventId().value_or(m.clientTxnId().value_or(QString()));
  in.isSelected = !key.isEmpty() && model_->selectedIds().contains(key);
  // Reactions are filed under the event id, so a message that has none yet shows none.
  if (m.matrixEventId()) {
    const auto groups = controller->reactionsFor(*m.matrixEventId());
    in.reactions.assign(groups.begin(), groups.end());
  }
  if (flags.isMine) in.readCount = controller->readByPeerMatrixIds(m).size();
  // Only the album's leading message has an entry here, and it draws the tiles for all members.
  // The entry holds indices into the same message list.
  if (auto it = albums.membersByLeader.constFind(index); it != albums.membersByLeader.cend()) {
    QList<ChatMessage> members;
    for (int i : *it) members.append(messages[i]);
    std::vector<AlbumTile> tiles;
    QPointer<MessagesController> owner(controller);
    for (const auto& t : albumTileMembers(members)) {
      // The attachment is tested first, so a member that has one is shown as uploaded whatever its
      // status says. An album with one sent, one failed and one pending picture gives one tile of
      // each kind. Missing local bytes become an empty array.
      if (t.attachment()) {
        tiles.emplace_back(UploadedTile{*t.attachment()});
      } else if (t.status() == ChatMessageStatus::failed) {
        // Each failed picture retries itself: the album's bubble shows only its newest member.
        tiles.emplace_back(FailedUploadTile{t.localImageBytes().value_or(QByteArray()), [owner, txn = t.clientTxnId()] {
                                              if (owner && txn) async::detach(owner->retry(*txn));
                                            }});
      } else {
        tiles.emplace_back(UploadingTile{t.localImageBytes().value_or(QByteArray())});
      }
    }
    in.albumTiles = std::move(tiles);
    in.albumCaption = albumCaption(members);
  }
  // The callbacks below may be kept by a bubble after the controller is gone, so those that need
  // only the controller hold it by QPointer and do nothing once it is null.
  QPointer<MessagesController> c(controller);
  in.downloadThumbnail = controllerThumbnails(c);
  in.downloadFullSize = controllerFullSizes(c);
  in.findReplyTarget = [c](const QString& id) { return c ? c->findByEventId(id) : std::nullopt; };
  // The jump works only within the loaded messages: a reply whose original is not among them
  // ignores the tap.
  in.onReplyTap = [this](const QString& id) {
    if (model_->controller()->findByEventId(id)) async::detach(ignoreResult(model_->revealLoadedMessage(id)));
  };
  in.onLongPress = [this, mine = flags.isMine](const ChatMessage& message) {
    if (onMessageActions) onMessageActions(message, mine);
  };
  // The list is read at the tap, so pictures loaded after this bubble was built can be paged
  // through as well.
  in.onOpenImage = [this, c](const proto::AttachmentRef& picture) {
    if (const auto* list = model_->shownList())
      openChatImageGallery(feed_, list->messages, picture, controllerThumbnails(c), controllerFullSizes(c));
  };
  in.onRetry = [c](const ChatMessage& message) {
    if (c && message.clientTxnId()) async::detach(c->retry(*message.clientTxnId()));
  };
  // The id is copied here. A message without an event id has nothing to attach a reaction to, and
  // the tap is ignored.
  in.onReactionTap = [c, id = m.matrixEventId()](const QString& emoji) {
    if (c && id) async::detach(c->toggleReaction(*id, emoji));
  };
  in.onSendCrmReply = [c](QString text, QString replyTo) { return sendProposalAnswer(c, std::move(text), std::move(replyTo)); };
  // This method is const while the opener takes a plain widget pointer, hence the cast. The
  // QPointer covers a tap that arrives after the page has closed.
  in.onOpenDeal = [page = QPointer<QWidget>(const_cast<ChatScreen*>(this))](std::int64_t dealId) {
    if (page && dealOpener()) dealOpener()(page, dealId);
  };
  // Comes last, so the hook sees the finished inputs and can replace any of them.
  if (onBubbleInputs) onBubbleInputs(in, m);
  return in;
}

// Chooses what fills the middle of the page: a line of text, the intro card or the feed. It reads
// everything from the controller and the model, so it can be called at any time and repeatedly.
void ChatScreen::refreshFeed() {
  const auto strings = KivL10n::ofOrEnglish(this);
  const auto& state = model_->controller()->state();
  const auto* error = std::get_if<MessagesError>(&state);
  // An error that still carries the earlier list keeps the messages on screen and adds this
  // banner. An error without one puts the failure text in place of the feed, and the banner stays
  // hidden.
  connectionBanner_->setVisible(error && error->previous);
  // The button is offered when there is nothing to show, and also over kept messages if the first
  // load itself failed.
  loadRetry_->setVisible(error && (!error->previous || model_->controller()->firstLoadFailed()));
  const auto* shown = model_->shownList();
  paging_->setVisible(shown && shown->paginating);
  if (std::holds_alternative<MessagesLoading>(state)) {
    feedMessage_->setText(QStringLiteral("…"));
    feedStack_->setCurrentWidget(feedMessage_);
  } else if (error && !error->previous) {
    feedMessage_->setText(loadFailureText(error->error, *strings));
    feedStack_->setCurrentWidget(feedMessage_);
  } else if (const auto* list = model_->shownList(); list && list->messages.isEmpty()) {
    const auto& details = model_->roomDetails();
    if (model_->introCard() && details && details->roomType == proto::RoomType::direct) {
      // Built for the first empty direct room state that has a card and kept afterwards; later
      // refreshes only give it the current card.
      if (!intro_) {
        intro_ = new IntroCardView(feedStack_);
        feedStack_->addWidget(intro_);
      }
      intro_->setCard(*model_->introCard());
      feedStack_->setCurrentWidget(intro_);
    } else {
      feedMessage_->setText(strings->chatEmptyFeed());
      feedStack_->setCurrentWidget(feedMessage_);
    }
  } else if (list) {
    // The list comes from the condition two branches up, whose variable is still in scope here. If
    // it is null, no branch runs and the stack stays on its current page.
    feedStack_->setCurrentWidget(feed_);
    feed_->setMessages(list->messages);
  }
  // The page may have changed or a new one may have been added, so the floating button is placed
  // and raised again.
  refreshJump();
}

void ChatScreen::refreshJump() {
  jump_->setVisible(model_->showJumpButton());
  const QString badge = jumpBadgeText(model_->jumpBadge());
  jumpBadge_->setText(badge);
  jumpBadge_->setVisible(!badge.isEmpty());
  // Also needed when only the number changed, since a badge going from 9 to 10 grows wider and has
  // to move left to stay in its corner.
  placeOverlays();
}

void ChatScreen::refreshSticky() {
  const auto& day = model_->stickyDate();
  // Without a date the chip keeps its last text. Whether it is seen is decided by stickyShown()
  // alone.
  if (day) {
    const auto strings = KivL10n::ofOrEnglish(this);
    sticky_->setText(dateSeparatorLabel(day->toMSecsSinceEpoch(), QDateTime::currentMSecsSinceEpoch(), *strings,
                                        strings->localeName()));
  }
  sticky_->setVisible(model_->stickyShown());
  placeOverlays();
}

void ChatScreen::refreshTyping() {
  auto* c = model_->controller();
  const auto users = c->typingUsers();
  if (users.isEmpty()) {
    typing_->hide();
    return;
  }
  QStringList list(users.begin(), users.end());
  // Sorted so that the names keep their order from one refresh to the next, whatever order the
  // controller returns them in.
  list.sort();
  typing_->setText(typingFooterText(*KivL10n::ofOrEnglish(this), list, model_->participantsByMatrixId(), c->typingBots()));
  typing_->show();
}

// No count hides the banner. A count of 0 still shows it, with the member line left empty; 3 shows
// the line for three members.
void ChatScreen::refreshBanner() {
  const auto count = model_->conferenceBannerCount();
  conference_->setVisible(count.has_value());
  if (count) conferenceCount_->setText(*count > 0 ? KivL10n::ofOrEnglish(this)->conferenceMemberCount(*count) : QString());
}

void ChatScreen::refreshComposer() {
  auto* c = model_->controller();
  QPointer<MessagesController> guarded(c);
  // Starts from the composer's current parameters, so a field not set below, such as the initial
  // text, keeps its value.
  ComposerParams p = composer_->model().params();
  // While loading and after an error nothing can be sent from the composer, even when kept
  // messages are on screen.
  p.enabled = std::holds_alternative<MessagesReady>(c->state());
  p.onSend = [guarded](QString text, MentionIds mentions, std::optional<QString>) {
    return sendText(guarded, std::move(text), std::move(mentions));
  };
  p.onSendAttachment = [guarded](PickedAttachment file, std::optional<QString> albumId) {
    return sendFile(guarded, std::move(file), std::move(albumId));
  };
  p.onSendAlbum = [guarded](QList<PickedAttachment> files, QString caption, MentionIds mentions) {
    if (guarded) guarded->sendAlbumOptimistic(std::move(caption), std::move(files), std::move(mentions));
  };
  p.replyTo = c->replyTarget();
  // An empty function stands for no reply to cancel; it is set only while the controller has a
  // reply target.
  p.onCancelReply = c->replyTarget() ? std::function<void()>([guarded] {
    if (guarded) guarded->clearReplyTarget();
  })
                                     : std::function<void()>();
  p.replySenderName = model_->replySenderName();
  // The copy already holds the people from the last refresh. Without clearing, three participants
  // would become six at the second call. The bot commands below are cleared for the same reason.
  p.participants.clear();
  // Stays unset while there are no room details, so an earlier total does not linger.
  p.totalParticipants.reset();
  if (const auto& d = model_->roomDetails()) {
    for (const auto& part : d->participants) p.participants.append(part);
    p.totalParticipants = d->totalParticipants;
  }
  const bool saved = model_->roomDetails() && model_->roomDetails()->roomType == proto::RoomType::saved;
  // The saved room gets no typing callback at all, so typing there sends no notice through this
  // page.
  p.onTyping = saved ? std::function<QCoro::Task<>(bool)>()
                     : std::function<QCoro::Task<>(bool)>([guarded](bool typing) { return typingOf(guarded, typing); });
  p.downloadThumbnail = controllerThumbnails(guarded);
  p.downloadFullSize = controllerFullSizes(guarded);
  p.roomId = model_->roomId();
  p.botCommands.clear();
  for (const auto& b : model_->botCommands()) p.botCommands.append(b);
  // The hook runs before the parameters are handed over, so its changes reach the composer with
  // everything else.
  if (onComposerParams) onComposerParams(p);
  composer_->setParams(std::move(p));
}

QCoro::Task<> KivMessenger::openRoom(QWidget* from, std::int64_t roomId) {
  co_await openScreen(from, [roomId]() -> QWidget* { return new ChatScreen({.roomId = roomId}); });
}

// No coroutine itself: it returns the task of openChatRoomWith(), which checks the top route and
// waits for the pop. The builder gets the room and the target as arguments and captures nothing,
// so it depends on no variable of this call.
QCoro::Task<> openChatRoom(Navigator& navigator, std::int64_t roomId, OpenChatOptions options) {
  return openChatRoomWith(navigator, roomId, std::move(options),
                          [](std::int64_t room, std::optional<QString> target) -> QWidget* {
                            return new ChatScreen({.roomId = room, .initialTargetEventId = std::move(target)});
                          });
}

}  // namespace kiv::messenger
