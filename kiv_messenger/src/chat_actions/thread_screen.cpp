/*
 * Shows one thread as a page: a header, a thin busy bar, a body that switches between a message
 * and the list of replies, and a composer. The constructor fills in whatever services the caller
 * left out, builds the model and the widgets, connects them and only then starts loading. From
 * there each change of the model redraws the body from the controller's state and renews the
 * composer's parameters. Scrolling near the top asks the controller for older replies, whose
 * arrival comes back as another change. The flag wasAtBottom_ links scrolling and redrawing, so
 * the view follows new replies only while it is at the end.
 */
#include "chat_actions/thread_screen.h"

#include <QLabel>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTimer>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "async/detach.h"
#include "async/errors.h"
#include "bubbles/message_bubble.h"
#include "chat/chat_feed.h"
#include "chat/chat_screen.h"
#include "composer/composer_widget.h"
#include "i18n/kiv_l10n.h"
#include "runtime/messenger_runtime.h"
#include "ui/shared_components.h"
#include "ui/theme_access.h"
#include "widgets/navigator.h"
#include "widgets/ui_context.h"

namespace kiv::messenger {
namespace {

constexpr int kLoadMoreThresholdPx = 200;

QLabel* plainLabel(QWidget* parent) {
  auto* l = new QLabel(parent);
  // Titles and failure texts are data; Qt's automatic format detection could otherwise render
  // markup found in them.
  l->setTextFormat(Qt::PlainText);
  return l;
}

// A free coroutine with parameters by value: they live in its own frame, so the send does not
// depend on the composer's callback object staying alive. The event id that send returns is
// dropped, as the composer expects a task without a value.
QCoro::Task<> sendOf(QPointer<ThreadPageModel> model, QString text, MentionIds mentions,
                     std::optional<QString> albumId) {
  if (!model) co_return;
  co_await model->send(std::move(text), std::move(mentions), std::move(albumId));
}


}  // namespace

ThreadScreen::ThreadScreen(ThreadPageParams params, ThreadScreenServices services, QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("threadScreen"));
  MessengerRuntime* runtime = services.runtime ? services.runtime : &MessengerRuntime::instance();
  auto controller = std::move(services.controller);
  // Needs params before they are moved into the model. A throw here leaves the constructor, so the
  // destructor, which uses model_, does not run.
  if (!controller) controller = ThreadPageModel::makeController(params, nullptr, runtime);  // its state errors
  me_ = services.myMessengerUserId ? *services.myMessengerUserId : runtime->session().messengerUserId;
  linkPreviews_ = services.linkPreviews;
  if (!linkPreviews_ && runtime->isInitialized()) linkPreviews_ = runtime->linkPreviews();

  ThreadPageModel::Services ms;
  // The widget's own services are the base, and each one the caller supplies replaces its
  // counterpart, so a partly filled set is enough.
  ms.actions = ChatActionServices::forWidget(this);
  const ChatActionServices& o = services.actions;
  if (o.strings) ms.actions.strings = o.strings;
  if (o.scheduler) ms.actions.scheduler = o.scheduler;
  if (o.showSnack) ms.actions.showSnack = o.showSnack;
  if (o.reportError) {
    ms.actions.reportError = o.reportError;
  } else {
    // Unlike the other services, error reporting does not keep the widget's default: without a
    // caller's handler it goes to this page's runtime.
    ms.actions.reportError = [runtime](std::exception_ptr e, ErrorTags tags) { runtime->reportError(std::move(e), tags); };
  }
  if (o.openExternal) ms.actions.openExternal = o.openExternal;
  if (services.openThread) {
    ms.openThread = std::move(services.openThread);
  } else {
    QPointer<QWidget> self(this);
    auto previews = linkPreviews_;
    const std::int64_t me = me_;
    ms.openThread = [self, runtime, previews, me](ThreadOpening opening) {
      // Looked up at the time of the tap, because during construction the page may not yet sit
      // under a navigator. Without one, nothing opens.
      Navigator* navigator = self ? Navigator::nearest(self) : nullptr;
      if (!navigator) return;
      std::optional<UiContext> outer;
      if (auto* host = UiContextHost::nearest(self)) outer = host->context();
      // An opening carries no stage label, so the next page's subtitle can hold only the task key.
      ThreadPageParams next{opening.roomId, opening.threadRootEventId, opening.taskTitle, opening.taskKey, std::nullopt};
      navigator->push([next, outer, runtime, previews, me]() -> QWidget* {
        ThreadScreenServices s;
        s.runtime = runtime;
        s.myMessengerUserId = me;
        s.linkPreviews = previews;
        auto* page = new ThreadScreen(next, std::move(s));
        // The new page is created outside this page's widget tree, so the context found around
        // this one is handed over explicitly.
        if (outer) UiContext::set(page, *outer);
        return page;
      });
    };
  }
  // Taken before ms is moved into the model; the title below needs strings even when no service
  // provides them.
  const auto strings = ms.actions.strings ? ms.actions.strings : KivL10n::forLanguage(UiLanguage::en);
  model_ = std::make_unique<ThreadPageModel>(std::move(params), std::move(controller), std::move(ms));

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* header = new QWidget(this);
  header->setObjectName(QStringLiteral("threadHeader"));
  auto* headerRow = new QHBoxLayout(header);
  headerRow->setContentsMargins(6, 6, 16, 6);
  headerRow->setSpacing(6);
  // The way back to the chat: the arrow, Escape and the mouse's back button.
  headerRow->addWidget(new KivBackButton(header), 0, Qt::AlignVCenter);
  installBackNavigation(this);
  auto* titles = new QVBoxLayout;
  titles->setContentsMargins(0, 0, 0, 0);
  titles->setSpacing(0);
  headerRow->addLayout(titles, 1);
  title_ = plainLabel(header);
  title_->setObjectName(QStringLiteral("threadTitle"));
  title_->setStyleSheet(QStringLiteral("QLabel{font-weight:600;font-size:15px;}"));
  title_->setText(threadTitle(model_->params(), *strings));
  subtitle_ = plainLabel(header);
  subtitle_->setObjectName(QStringLiteral("threadSubtitle"));
  const auto subtitle = model_->subtitle();
  subtitle_->setText(subtitle.value_or(QString()));
  subtitle_->setVisible(subtitle && !subtitle->isEmpty());
  titles->addWidget(title_);
  titles->addWidget(subtitle_);
  column->addWidget(header);

  paging_ = thinBusyBar(this);
  column->addWidget(paging_);

  body_ = new QStackedWidget(this);
  message_ = plainLabel(body_);
  message_->setObjectName(QStringLiteral("threadMessage"));
  message_->setAlignment(Qt::AlignCenter);
  message_->setWordWrap(true);
  message_->setContentsMargins(32, 32, 32, 32);
  list_ = new QScrollArea(body_);
  list_->setObjectName(QStringLiteral("threadList"));
  list_->setWidgetResizable(true);
  list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The replies sit on the page's own backdrop, as the chat's feed does.
  list_->setStyleSheet(QStringLiteral("QScrollArea#threadList, QScrollArea#threadList > QWidget,"
                                      " QScrollArea#threadList > QWidget > QWidget { background: transparent; }"));
  rows_ = new QWidget(list_);
  rowsLayout_ = new QVBoxLayout(rows_);
  rowsLayout_->setContentsMargins(0, 8, 0, 8);
  rowsLayout_->setSpacing(4);
  placeScrollPage(list_, rows_);
  body_->addWidget(message_);
  body_->addWidget(list_);
  column->addWidget(body_, 1);
  connect(list_->verticalScrollBar(), &QScrollBar::valueChanged, this, &ThreadScreen::onScrolled);
  // New rows change the range only after layout, so the jump to the end waits for this signal. If
  // the view was at the end and the maximum grows from 800 to 950, it moves to 950; a reader
  // further up is left in place.
  connect(list_->verticalScrollBar(), &QScrollBar::rangeChanged, this, [this](int, int max) {
    if (wasAtBottom_) list_->verticalScrollBar()->setValue(max);
  });

  ComposerParams cp;
  composer_ = new ComposerWidget(cp, {}, this);
  column->addWidget(composer_);

  // Connected before start, so a state change made while loading begins is not missed. The direct
  // calls after start draw the first state even if no signal came.
  connect(model_.get(), &ThreadPageModel::changed, this, [this] {
    refresh();
    refreshComposer();
  });
  model_->start();
  refresh();
  refreshComposer();
}

// Ends the model's signals while the widgets still exist. The child widgets are deleted later, by
// the base class, when model_ is already gone, which is why their callbacks hold guarded pointers.
ThreadScreen::~ThreadScreen() { model_->dispose(); }

void ThreadScreen::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The theme is the surroundings', known once the page sits in them.
  subtitle_->setStyleSheet(QStringLiteral("QLabel{font-size:12px;color:%1;}")
                               .arg(QColor::fromRgba(schemeOf(this).onSurfaceVariant.value_or(0xFF49454F)).name()));
}

int ThreadScreen::bubbleCount() const { return static_cast<int>(rows_->findChildren<MessageBubble*>().size()); }

void ThreadScreen::refreshComposer() {
  // Starts from the composer's current parameters, so those not set here keep their values.
  ComposerParams p = composer_->model().params();
  QPointer<ThreadPageModel> model(model_.get());
  p.enabled = model_->composerEnabled();
  p.onSend = [model](QString text, MentionIds mentions, std::optional<QString> albumId) {
    return sendOf(model, std::move(text), std::move(mentions), std::move(albumId));
  };
  composer_->setParams(std::move(p));
}

void ThreadScreen::refresh() {
  const MessagesState& state = model_->controller().state();
  const MessagesReady* list = std::get_if<MessagesReady>(&state);
  if (const auto* error = std::get_if<MessagesError>(&state)) {
    // An error after a successful load keeps the earlier replies on screen; the failure text takes
    // the body only when there is no list to show.
    if (error->previous) {
      list = &*error->previous;
    } else {
      message_->setText(threadFailureText(error->error, *KivL10n::ofOrEnglish(this)));
      body_->setCurrentWidget(message_);
      paging_->hide();
      return;
    }
  }
  if (!list) {
    message_->setText(QStringLiteral("…"));
    body_->setCurrentWidget(message_);
    paging_->hide();
    return;
  }
  paging_->setVisible(list->paginating);
  if (list->messages.isEmpty()) {
    const auto s = KivL10n::ofOrEnglish(this);
    message_->setText(model_->params().ticket ? s->threadTicketEmpty() : s->threadEmpty());
    body_->setCurrentWidget(message_);
    return;
  }
  body_->setCurrentWidget(list_);
  auto* bar = list_->verticalScrollBar();
  // Must be read before the rows are rebuilt, as that changes the range. Four pixels of slack
  // count as the end: with a maximum of 400, 396 does and 395 does not.
  wasAtBottom_ = bar->value() >= bar->maximum() - 4;
  // Oldest at the top. Each message keeps its bubble across changes (a selection in it stays);
  // only a message that changed is bound again.
  QHash<QString, MessageBubble*> kept;
  // The old bubbles move to kept and bubbles_ starts empty. The loop takes back those still
  // needed, and what remains in kept at the end belongs to messages no longer listed.
  kept.swap(bubbles_);
  while (auto* item = rowsLayout_->takeAt(0)) delete item;
  // The stretch above the first row pushes a short thread down towards the composer.
  rowsLayout_->addStretch(1);
  QPointer<MessagesController> c(&model_->controller());
  QPointer<ThreadPageModel> model(model_.get());
  const QList<ChatMessage>& messages = list->messages;
  // The list is newest first, so walking it backwards puts the oldest reply on top.
  for (int i = static_cast<int>(messages.size()) - 1; i >= 0; --i) {
    const ChatMessage& m = messages[i];
    MessageBubbleInputs in;
    in.message = m;
    in.isMine = isOwnMessage(m, me_);
    in.linkPreviewStore = linkPreviews_;
    if (m.clientTxnId()) {
      in.onRetry = [c](const ChatMessage& message) {
        if (c && message.clientTxnId()) async::detach(c->retry(*message.clientTxnId()));
      };
    }
    in.downloadThumbnail = controllerThumbnails(c);
    in.downloadFullSize = controllerFullSizes(c);
    in.findReplyTarget = [c](const QString& id) { return c ? c->findByEventId(id) : std::nullopt; };
    // Index i + 1 is the older message, shown just above. The name therefore opens each run of one
    // sender: for A, A, B, A from the top, the first, third and fourth rows carry it, unless they
    // are the user's own.
    in.showSenderName = !in.isMine && (i + 1 >= messages.size() ||
                                       messages[i + 1].senderMatrixUserId() != m.senderMatrixUserId());
    in.onOpenTask = [model](const QString& root, const QString& url, const QString& key, const QString& title) {
      // Bubbles pass plain strings, while openTask expects absent values as nullopt.
      auto given = [](const QString& t) { return t.isEmpty() ? std::nullopt : std::optional<QString>(t); };
      if (model) model->openTask(given(root), given(url), given(key), given(title));
    };
    QString key = m.matrixEventId().value_or(m.clientTxnId().value_or(QString()));
    // Keys must be unique within a pass, or two rows would claim one bubble. A message without
    // ids, or with a key already used, goes by its position, such as "#3"; that position shifts as
    // replies arrive, and the comparison below then binds the bubble again.
    if (key.isEmpty() || bubbles_.contains(key)) key = QStringLiteral("#%1").arg(i);
    MessageBubble* bubble = kept.take(key);
    const auto* was = bubble ? &bubble->inputs() : nullptr;
    // Only these three are compared: the callbacks depend on the message and on objects that stay
    // the same for the page's life. An unchanged bubble keeps its earlier inputs.
    const bool same = was && was->message == m && was->isMine == in.isMine && was->showSenderName == in.showSenderName;
    if (!bubble) bubble = new MessageBubble(rows_);
    if (!same) bubble->bind(std::move(in));
    rowsLayout_->addWidget(bubble);
    bubbles_.insert(key, bubble);
  }
  for (auto* gone : std::as_const(kept)) delete gone;
}

void ThreadScreen::onScrolled(int value) {
  auto* bar = list_->verticalScrollBar();
  wasAtBottom_ = value >= bar->maximum() - 4;
  // The oldest replies sit at the top: near it, ask for older ones.
  if (value <= kLoadMoreThresholdPx && bar->maximum() > 0) {
    // Scrolling fires this many times, so a request goes out only when the state is ready, more
    // replies exist and no page is already loading. At a value of 150 older replies are requested,
    // at 201 they are not.
    const auto* ready = std::get_if<MessagesReady>(&model_->controller().state());
    if (ready && ready->hasMore && !ready->paginating) async::detach(model_->controller().loadMore());
  }
}

}  // namespace kiv::messenger
