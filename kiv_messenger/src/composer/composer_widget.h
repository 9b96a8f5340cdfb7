#pragma once
// The thin widget over ComposerModel: chip, strip, the input row, the typeahead pop-up in the
// window's overlay layer, the attach and insert pickers and the record button. Everything it
// decides is the model's; it mirrors the field and forwards keys, focus and presses.
#include <memory>

#include <QPointer>
#include <QWidget>

#include "composer/composer_model.h"
#include "composer/insert_picker.h"

class QFrame;
class QHBoxLayout;
class QLabel;
class QPlainTextEdit;
class QScrollArea;
class QToolButton;

namespace kiv::messenger {

// The system clipboard: image bytes as PNG, file paths from text/uri-list.
std::shared_ptr<ComposerClipboard> systemComposerClipboard();

// The file pick of the attach sheet on its own: the system dialog for any files, then the size
// limit and the first `maxCount` readable ones (MIME type from the extension). Empty when
// cancelled or while another picker is open.
QCoro::Task<AttachmentPickOutcome> pickFilesAttachment(QWidget* context, int maxCount);

// The attach sheet: Image or File, each a file dialog; the first `maxCount` allowed are kept.
// Refused names are told through the snack bar of the context.
QCoro::Task<QList<PickedAttachment>> showAttachmentPicker(QWidget* context, int maxCount);

// The "Long text" question before a text of `pieces` pieces is sent: true for Send; false for
// Cancel, a dismissal, or when `asker` goes while it is open.
QCoro::Task<bool> askLongText(QWidget* asker, int pieces);

class ComposerWidget : public QWidget {
  Q_OBJECT
 public:
  // Services left empty get the widget's defaults (snack bar of the window, the "Long text"
  // dialog, the system clipboard).
  ComposerWidget(ComposerParams params, ComposerServices services = {}, QWidget* parent = nullptr);
  ~ComposerWidget() override;

  ComposerModel& model() { return *model_; }
  void setParams(ComposerParams params);
  void setStickerPanelFactory(StickerPanelFactory factory) { stickers_ = std::move(factory); }
  QPlainTextEdit* field() const { return field_; }
  QWidget* typeaheadPopup() const { return popup_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void mirrorField();
  void rebuild();
  void rebuildChip();
  // The tool buttons' drawn icons in the theme's colours.
  void paintToolIcons();
  void rebuildStrip();
  void syncTypeaheadPopup();
  void placePopup();
  void fitFieldHeight();
  void showFieldMenu(const QPoint& pos);
  void pickInsertion();
  static QCoro::Task<> runAttach(QPointer<ComposerWidget> self);

  std::unique_ptr<ComposerModel> model_;
  StickerPanelFactory stickers_;
  QFrame* chip_ = nullptr;
  QScrollArea* strip_ = nullptr;
  QToolButton* attach_ = nullptr;
  QToolButton* emoji_ = nullptr;
  QPlainTextEdit* field_ = nullptr;
  QWidget* recordingIndicator_ = nullptr;
  QLabel* recordingTime_ = nullptr;
  QToolButton* send_ = nullptr;
  QToolButton* record_ = nullptr;
  QPointer<QWidget> popup_;
  bool mirroring_ = false;
  async::TimerHandle holdTimer_;
  bool holdStarted_ = false;
};

// Covers the chat's body: takes dropped files (folders skipped) for the sink's handler and
// shows the "attachmentDropOverlay" while a drag is over its own uncovered content.
class AttachmentDropTarget : public QWidget {
  Q_OBJECT
 public:
  AttachmentDropTarget(std::shared_ptr<AttachmentDropSink> sink, QWidget* child,
                       QWidget* parent = nullptr);
  bool dragging() const { return dragging_; }

 protected:
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dragLeaveEvent(QDragLeaveEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  bool counts(const QPoint& pos) const;
  void setDragging(bool value);
  std::shared_ptr<AttachmentDropSink> sink_;
  QWidget* child_;
  QWidget* overlay_;
  bool dragging_ = false;
};

}  // namespace kiv::messenger
