#pragma once
// The file sheet, the text preview screen and the full-screen picture viewer, and how pages
// are shown (the feed's navigator once wired; a window of their own until then).
#include <functional>
#include <memory>

#include <QPointer>
#include <QWidget>
#include <qcoro/qcorotask.h>

#include "bubbles/file_actions.h"
#include "messages/attachments/attachment_transport.h"
#include "protocol/attachment_ref.h"

class QLabel;
class QPlainTextEdit;
class QStackedWidget;
class QToolButton;

namespace kiv::messenger {

// Shows a full-screen page over the context; the default opens it as a window of its own.
using PagePresenter = std::function<void(QWidget* context, QWidget* page)>;
void setPagePresenter(PagePresenter presenter);
void presentPage(QWidget* context, QWidget* page);

// A snack bar over the context's window: the shared host for plain texts, an own bar with the
// action button for texts with an action (it stays until used or closed).
std::shared_ptr<FileActionFeedback> snackFeedback(QWidget* context);

// Text preview or the file sheet.
void openAttachment(QWidget* context, FileActions actions, proto::AttachmentRef attachment);
// The sheet's content: header, "Open in external app", "Save to disk".
class FileActionsSheet : public QWidget {
  Q_OBJECT
 public:
  FileActionsSheet(QWidget* context, FileActions actions, proto::AttachmentRef attachment, QWidget* parent = nullptr);
 Q_SIGNALS:
  void closeRequested();

 private:
  QPointer<QWidget> context_;
};
void showFileActionsSheet(QWidget* context, FileActions actions, proto::AttachmentRef attachment);

class FilePreviewScreen : public QWidget {
  Q_OBJECT
 public:
  FilePreviewScreen(proto::AttachmentRef attachment, FileActions actions, QWidget* parent = nullptr);
  bool wraps() const { return wrap_; }
  void setWrap(bool wrap);
  enum class Body { loading, failed, text };
  Body body() const { return body_; }
  QString text() const;

 private:
  static QCoro::Task<> loadText(QPointer<FilePreviewScreen> self, FileActions actions, proto::AttachmentRef a);
  proto::AttachmentRef attachment_;
  FileActions actions_;
  bool wrap_;
  Body body_ = Body::loading;
  QToolButton* wrapToggle_;
  QStackedWidget* stack_;
  QPlainTextEdit* editor_;
  QLabel* cutNote_;
};

void showFullscreenViewer(QWidget* context, const proto::AttachmentRef& attachment, ThumbnailDownloader thumb,
                          FullDownloader full);

}  // namespace kiv::messenger
