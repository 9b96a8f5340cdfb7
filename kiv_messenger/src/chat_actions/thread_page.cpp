/*
 * Works out a thread's title, subtitle and read-mark target from plain values, and runs the model
 * that joins a thread's messages controller to its page. Controller state changes come in through
 * one connection, which first reconsiders the read mark and then emits changed, so the page reads
 * the new state from the controller itself. Call start once listeners are connected; dispose ends
 * it all and may be called twice.
 */
#include "chat_actions/thread_page.h"

#include "async/detach.h"
#include "async/errors.h"
#include "i18n/kiv_l10n.h"
#include "messages/messages_rpc.h"
#include "runtime/messenger_runtime.h"

namespace kiv::messenger {

QString threadTitle(const ThreadPageParams& p, const KivL10n& s) {
  if (p.taskTitle) return *p.taskTitle;
  if (p.taskKey) return *p.taskKey;
  return p.ticket ? s.threadTicketTitle() : s.threadDefaultTitle();
}

std::optional<QString> threadSubtitle(const ThreadPageParams& p) {
  QStringList parts;
  // The key is added only beside a title, because without one threadTitle already shows the key.
  // Title "Login", key "AB-12" and stage "Review" give "AB-12 · Review"; without the title only
  // "Review" is left.
  if (p.taskTitle && p.taskKey && !p.taskKey->isEmpty()) parts.append(*p.taskKey);
  if (p.stageLabel && !p.stageLabel->isEmpty()) parts.append(*p.stageLabel);
  if (parts.isEmpty()) return std::nullopt;
  return parts.join(QStringLiteral(" · "));
}

QString threadFailureText(const ErrorValue& error, const KivL10n& s) {
  if (error.is<async::StateError>()) return s.threadLoadFailed();
  return error.text();
}

std::optional<QString> threadMarkTarget(const MessagesState& state) {
  const auto* ready = std::get_if<MessagesReady>(&state);
  if (!ready) return std::nullopt;
  // For pending, failed, "$b", "$a" the answer is "$b". A sent message without an event id is
  // passed over too, since there is nothing to mark.
  for (const auto& m : ready->messages) {  // newest first
    if (m.status() == ChatMessageStatus::pending || m.status() == ChatMessageStatus::failed) continue;
    if (m.matrixEventId() && !m.matrixEventId()->isEmpty()) return m.matrixEventId();
  }
  return std::nullopt;
}

ThreadPageModel::ThreadPageModel(ThreadPageParams params, std::unique_ptr<MessagesController> controller,
                                 Services services, QObject* parent)
    : QObject(parent), params_(std::move(params)), controller_(std::move(controller)), services_(std::move(services)) {
  stateListener_ = connect(controller_.get(), &MessagesController::stateChanged, this, [this] {
    scheduleMarkRead();
    Q_EMIT changed();
  });
}

ThreadPageModel::~ThreadPageModel() { dispose(); }

std::unique_ptr<MessagesController> ThreadPageModel::makeController(const ThreadPageParams& p,
                                                                    async::Scheduler* scheduler,
                                                                    MessengerRuntime* from) {
  MessengerRuntime& runtime = from ? *from : MessengerRuntime::instance();
  auto client = runtime.sharedClient();  // the runtime's state error when not initialised
  runtime.eventBus();  // the runtime's state error when the bus is gone
  const auto session = runtime.session();
  MessagesController::Args args;
  // The bus is looked up when the controller subscribes, through a plain pointer, so the runtime
  // must still exist at that moment.
  args.events = [r = &runtime](std::function<void(const proto::MessengerEvent&)> listener) {
    return r->eventBus().events().listen(std::move(listener));
  };
  args.roomId = p.roomId;
  // Auth retries go through this runtime's session manager, never the process-wide one's.
  args.rpc = std::make_shared<ClientMessagesRpc>(std::move(client), runtimeSessionManager(runtime));
  args.myMatrixUserId = QString::fromStdString(session.matrixUserId);
  args.myMessengerUserId = session.messengerUserId;
  args.threadRootEventId = p.threadRootEventId;
  args.scheduler = scheduler;
  // No cache and no outbox: nothing of a thread outlives its page.
  return std::make_unique<MessagesController>(std::move(args));
}

QString ThreadPageModel::title() const { return threadTitle(params_, services_.actions.s()); }

// An error state closes the composer even when it still carries the previous list.
bool ThreadPageModel::composerEnabled() const {
  return std::holds_alternative<MessagesReady>(controller_->state());
}

void ThreadPageModel::start() { async::detach(controller_->init()); }

QCoro::Task<QString> ThreadPageModel::send(QString text, std::optional<QList<std::int64_t>> mentions,
                                           std::optional<QString> albumId) {
  MessagesController::SendOptions options;
  // The reply target is read during this call, not when the returned task is awaited.
  if (const auto& target = controller_->replyTarget()) options.replyToMatrixEventId = target->matrixEventId();
  options.mentionedMessengerUserIds = std::move(mentions);
  options.albumId = std::move(albumId);
  return controller_->sendMessage(std::move(text), std::move(options));
}

void ThreadPageModel::openTask(std::optional<QString> root, std::optional<QString> url,
                               std::optional<QString> taskKey, std::optional<QString> taskTitle) {
  if (root && !root->isEmpty() && *root != params_.threadRootEventId) {
    if (services_.openThread) {
      ThreadOpening opening{params_.roomId, *root, std::nullopt, std::nullopt};
      // Empty texts are left out because threadTitle takes a present but empty title as given and
      // would show a blank line.
      if (taskTitle && !taskTitle->isEmpty()) opening.taskTitle = taskTitle;
      if (taskKey && !taskKey->isEmpty()) opening.taskKey = taskKey;
      services_.openThread(std::move(opening));
    }
    // Another thread's badge stops here even without an openThread handler; its web link is not
    // used instead.
    return;
  }
  // Failures of the thread's external links are ignored.
  if (url && !url->isEmpty()) openTaskUrl(services_.actions, *url, false);
}

void ThreadPageModel::scheduleMarkRead() {
  if (disposed_) return;
  const auto target = threadMarkTarget(controller_->state());
  if (!target || target == lastMarked_) return;
  // Every state change before the mark is sent restarts the wait. With "$a" at 0 ms and "$b" at
  // 300 ms, only "$b" is marked, at 800 ms.
  markTimer_.cancel();
  QPointer<ThreadPageModel> self(this);
  const QString eventId = *target;
  markTimer_ = services_.actions.clock().callAfter(kThreadMarkReadDelay, [self, eventId] {
    if (!self || self->disposed_) return;
    // Recorded as the request starts, so later state changes with the same newest reply do not
    // send it again.
    self->lastMarked_ = eventId;
    async::detach(self->controller_->markRead(eventId));
  });
}

void ThreadPageModel::dispose() {
  if (disposed_) return;
  // Set first, so that a state change or timer callback arriving during the teardown finds the
  // model closed.
  disposed_ = true;
  disconnect(stateListener_);
  markTimer_.cancel();
  if (controller_) controller_->dispose();
}

}  // namespace kiv::messenger
