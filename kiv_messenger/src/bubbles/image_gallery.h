#pragma once
// The chat's pictures full screen, one after another: arrows, keys, a counter and the copy
// action.
#include <functional>
#include <vector>

#include <QPointer>
#include <QWidget>
#include <qcoro/qcorotask.h>

#include "messages/attachments/attachment_transport.h"
#include "protocol/attachment_ref.h"

class QLabel;
class QStackedWidget;
class QToolButton;

namespace kiv::messenger {

// Picture operations; only the copy is used.
class ImageActions {
 public:
  using ClipboardWriter = std::function<void(const QByteArray& bytes)>;
  ImageActions(FullDownloader download, ClipboardWriter copyImageBytes);
  static ImageActions fromDownloader(FullDownloader download);
  QCoro::Task<> copyImage(proto::AttachmentRef picture) const;
  QCoro::Task<> runPrimary(proto::AttachmentRef picture) const { return copyImage(std::move(picture)); }

 private:
  FullDownloader download_;
  ClipboardWriter copy_;
};

class ChatImageGallery : public QWidget {
  Q_OBJECT
 public:
  ChatImageGallery(std::vector<proto::AttachmentRef> pictures, int startIndex, ThumbnailDownloader thumb,
                   FullDownloader full, QWidget* parent = nullptr);
  int current() const { return current_; }
  bool busy() const { return busy_; }
  // Pages that hold their picture (made so far).
  int madePages() const;
  // Moves by delta when the target exists; false otherwise.
  bool jump(int delta);
  void setActions(ImageActions actions) { actions_ = std::move(actions); }
  void runPrimaryAction();

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  static QCoro::Task<> copy(QPointer<ChatImageGallery> self, ImageActions actions, proto::AttachmentRef picture);
  void refresh();
  // Pages are made as they come into view: an album does not decode all its pictures at once.
  void ensurePage(int index);
  std::vector<proto::AttachmentRef> pictures_;
  int current_ = 0;
  ThumbnailDownloader thumb_;
  FullDownloader full_;
  bool busy_ = false;
  ImageActions actions_;
  QLabel* counter_;
  QToolButton* copyButton_;
  QToolButton* left_;
  QToolButton* right_;
  QStackedWidget* pages_;
};

}  // namespace kiv::messenger
