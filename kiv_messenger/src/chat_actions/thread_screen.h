#pragma once
// The page of one discussion thread: the title (and subtitle), the replies with the newest at
// the bottom, and a composer that only sends. No banner, avatars, reactions or long press;
// the read marks and the task badges are the thread page model's.
#include <cstdint>
#include <functional>
#include <memory>

#include <QHash>
#include <QWidget>

#include "chat_actions/thread_page.h"

class QLabel;
class QScrollArea;
class QStackedWidget;
class QVBoxLayout;

namespace kiv::messenger {

class ComposerWidget;
class KivBusyBar;
class MessageBubble;
class LinkPreviewStore;
class MessengerRuntime;

struct ThreadScreenServices {
  // Where the missing parts below come from, and the thread pages this one opens; the
  // process-wide runtime when null.
  MessengerRuntime* runtime = nullptr;
  // Made from the runtime (its state errors when parts are missing) when null.
  std::unique_ptr<MessagesController> controller;
  ChatActionServices actions;  // non-empty members replace the page's own
  std::optional<std::int64_t> myMessengerUserId;  // the runtime's session's when none
  std::shared_ptr<LinkPreviewStore> linkPreviews;  // the runtime's when null
  // Another thread's page; pushed on the navigator above this one when empty.
  std::function<void(ThreadOpening opening)> openThread;
};

// Object names: "threadTitle", "threadSubtitle", "threadMessage", "threadList".
class ThreadScreen : public QWidget {
  Q_OBJECT
 public:
  explicit ThreadScreen(ThreadPageParams params, ThreadScreenServices services = {}, QWidget* parent = nullptr);
  ~ThreadScreen() override;

  ThreadPageModel& model() { return *model_; }
  ComposerWidget* composer() const { return composer_; }
  QScrollArea* list() const { return list_; }
  int bubbleCount() const;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void refresh();
  void refreshComposer();
  void onScrolled(int value);

  std::unique_ptr<ThreadPageModel> model_;
  std::int64_t me_ = 0;
  std::shared_ptr<LinkPreviewStore> linkPreviews_;
  QLabel* title_ = nullptr;
  QLabel* subtitle_ = nullptr;
  KivBusyBar* paging_ = nullptr;
  QStackedWidget* body_ = nullptr;
  QLabel* message_ = nullptr;
  QScrollArea* list_ = nullptr;
  QWidget* rows_ = nullptr;
  QVBoxLayout* rowsLayout_ = nullptr;
  // The rows' bubbles by event id, else transaction id.
  QHash<QString, MessageBubble*> bubbles_;
  ComposerWidget* composer_ = nullptr;
  bool wasAtBottom_ = true;
};

}  // namespace kiv::messenger
