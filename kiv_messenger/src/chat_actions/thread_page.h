#pragma once
// The thread page's model: its own messages controller (no offline cache, no outbox), the
// title and subtitle, the read marks 500 ms after the newest sent reply whatever the page's
// visibility, the send and the task badges (another thread opens a new page; the same thread
// opens its web link).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <QObject>
#include <QPointer>
#include <QString>
#include <qcoro/qcorotask.h>

#include "async/scheduler.h"
#include "chat_actions/chat_action_services.h"
#include "chat_actions/message_selection.h"
#include "messages/messages_controller.h"

namespace kiv::messenger {

class MessengerRuntime;

struct ThreadPageParams {
  std::int64_t roomId = 0;
  QString threadRootEventId;
  std::optional<QString> taskTitle;
  std::optional<QString> taskKey;
  std::optional<QString> stageLabel;
  // A support ticket's thread: its own texts say "ticket", not "task".
  bool ticket = false;
};

// Line 1: the title, else the key, else "Task discussion" ("Ticket discussion" for a ticket;
// an empty text counts as given).
QString threadTitle(const ThreadPageParams& params, const KivL10n& strings);
// The key (when a title is shown and the key is not empty) and the stage label, joined by
// " · "; none without parts.
std::optional<QString> threadSubtitle(const ThreadPageParams& params);
// What a failed first load shows: the failure's own text, except the runtime's state errors,
// which are written for developers and get a localised line instead.
QString threadFailureText(const ErrorValue& error, const KivL10n& strings);
// The newest reply that has reached the server; none when there is none.
std::optional<QString> threadMarkTarget(const MessagesState& state);

inline constexpr async::Duration kThreadMarkReadDelay{500};

class ThreadPageModel : public QObject {
  Q_OBJECT
 public:
  struct Services {
    ChatActionServices actions;
    // Pushes another thread page.
    std::function<void(ThreadOpening opening)> openThread;
  };

  // Takes a controller made for the thread (threadRootEventId set, no cache, no outbox) and
  // owns it from now on.
  ThreadPageModel(ThreadPageParams params, std::unique_ptr<MessagesController> controller, Services services,
                  QObject* parent = nullptr);
  ~ThreadPageModel() override;

  // The controller for the thread from the runtime's client and session; throws the runtime's
  // state errors when they are missing.
  static std::unique_ptr<MessagesController> makeController(const ThreadPageParams& params,
                                                            async::Scheduler* scheduler = nullptr,
                                                            MessengerRuntime* runtime = nullptr);

  const ThreadPageParams& params() const { return params_; }
  MessagesController& controller() const { return *controller_; }
  QString title() const;
  std::optional<QString> subtitle() const { return threadSubtitle(params_); }
  bool composerEnabled() const;
  const std::optional<QString>& lastMarked() const { return lastMarked_; }

  void start();
  QCoro::Task<QString> send(QString text, std::optional<QList<std::int64_t>> mentions = std::nullopt,
                            std::optional<QString> albumId = std::nullopt);
  void openTask(std::optional<QString> threadRootEventId, std::optional<QString> taskUrl,
                std::optional<QString> taskKey, std::optional<QString> taskTitle);
  // Ends the listener, the timer and the controller, in that order.
  void dispose();

 Q_SIGNALS:
  void changed();

 private:
  void scheduleMarkRead();

  ThreadPageParams params_;
  std::unique_ptr<MessagesController> controller_;
  Services services_;
  QMetaObject::Connection stateListener_;
  async::TimerHandle markTimer_;
  std::optional<QString> lastMarked_;
  bool disposed_ = false;
};

}  // namespace kiv::messenger
