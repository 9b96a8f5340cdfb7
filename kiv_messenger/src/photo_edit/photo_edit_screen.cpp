/*
 * Builds the photo editor page and the caption dialog it can ask for. Pointer and button input
 * goes to a PhotoEditModel, and its changed signal makes sync() pull the new state back into the
 * widgets. The constructor fills in default services before it builds the model, and builds the
 * model before the canvas and crop view that point to it. When the model reports finished, it is
 * closed and the photo travels as a QVariant through the closing page to showPhotoEditor, which
 * unwraps it for its caller.
 */
#include "photo_edit/photo_edit_screen.h"
#include "ui/kiv_questions.h"

#include <QApplication>
#include <QDialog>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QStackedLayout>
#include <QVBoxLayout>

#include "i18n/kiv_l10n.h"
#include "photo_edit/editor_chrome.h"
#include "ui/shared_components.h"
#include "widgets/navigator.h"
#include "widgets/ui_context.h"

namespace kiv::messenger {

// The draw area: the painter, with pointer input forwarded to the model in its own coordinates.
class PhotoCanvas : public PhotoPainter {
 public:
  PhotoCanvas(PhotoEditModel* model, QWidget* parent) : PhotoPainter(parent), model_(model) {
    setObjectName(QStringLiteral("photoEditCanvas"));
    setCursor(Qt::CrossCursor);
  }

 protected:
  void mousePressEvent(QMouseEvent* e) override {
    // Positions are in canvas coordinates, so the canvas size goes along as the box they are
    // measured in.
    if (e->button() == Qt::LeftButton) model_->press(e->position(), size());
  }
  void mouseMoveEvent(QMouseEvent* e) override {
    // A move event has no button of its own, so the set of held buttons is tested here, where
    // press and release test the button that changed.
    if (e->buttons() & Qt::LeftButton) model_->move(e->position(), size());
  }
  void mouseReleaseEvent(QMouseEvent* e) override {
    if (e->button() == Qt::LeftButton) model_->release(e->position(), size());
  }

 private:
  // Not owned: the screen creates the model and is its parent.
  PhotoEditModel* model_;
};

namespace {

// A colour dot of the palette bar.
class ColorDot : public QAbstractButton {
 public:
  ColorDot(QRgb color, QWidget* parent) : QAbstractButton(parent), color_(color) {
    setFixedSize(36, 36);
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    // The colour goes into the name as a decimal number: 0xFFFFFFFF gives
    // photoEditColor_4294967295.
    setObjectName(QStringLiteral("photoEditColor_%1").arg(color));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled()) p.setOpacity(0.38);
    const QRectF dot(4, 4, 28, 28);
    p.setBrush(QColor::fromRgba(color_));
    const double border = isChecked() ? 3 : 1;
    p.setPen(QPen(QColor(255, 255, 255, isChecked() ? 255 : 61), border));
    // The pen is centred on the outline, so the circle shrinks by half the border to stay inside
    // the dot. With the checked border of 3 the 28 pixel circle becomes 25 wide, and 1.5 of pen on
    // each side brings it back to 28.
    p.drawEllipse(dot.adjusted(border / 2, border / 2, -border / 2, -border / 2));
  }

 private:
  QRgb color_;
};

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// a tool is added. The return after it serves only values outside the enum.
Icon toolIcon(PhotoTool tool) {
  switch (tool) {
    case PhotoTool::brush: return Icon::brush;
    case PhotoTool::arrow: return Icon::arrowOutward;
    case PhotoTool::rect: return Icon::frame;
    case PhotoTool::text: return Icon::textTitle;
  }
  return Icon::brush;
}

QString toolLabel(const KivL10n& s, PhotoTool tool) {
  switch (tool) {
    case PhotoTool::brush: return s.photoEditToolBrush();
    case PhotoTool::arrow: return s.photoEditToolArrow();
    case PhotoTool::rect: return s.photoEditToolFrame();
    case PhotoTool::text: return s.photoEditToolText();
  }
  return {};
}

// Keeps only the first two lines; Enter submits, Shift+Enter breaks the line.
class CaptionField : public QPlainTextEdit {
 public:
  explicit CaptionField(QWidget* parent) : QPlainTextEdit(parent) {
    setObjectName(QStringLiteral("photoEditTextField"));
    // Tab moves on to the dialog's buttons instead of putting a tab character into the caption.
    setTabChangesFocus(true);
    connect(this, &QPlainTextEdit::textChanged, this, [this] {
      const QStringList lines = toPlainText().split(QLatin1Char('\n'));
      if (lines.size() <= 2) return;
      // Replacing the text would emit textChanged again and run this handler inside itself.
      const QSignalBlocker block(this);
      // "a\nb\nc" becomes "a\nb". This also covers pasted text, which does not pass through
      // keyPressEvent as typed characters. setPlainText puts the cursor at the start and clears
      // the undo history, hence the move to the end afterwards.
      setPlainText(lines.mid(0, 2).join(QLatin1Char('\n')));
      moveCursor(QTextCursor::End);
    });
  }
  // Called on Enter without Shift. May be empty, and then Enter does nothing.
  std::function<void()> onSubmit;

 protected:
  void keyPressEvent(QKeyEvent* e) override {
    if ((e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) && !(e->modifiers() & Qt::ShiftModifier)) {
      if (onSubmit) onSubmit();
      // Returning before the base class sees the key keeps Enter from adding a line break.
      return;
    }
    QPlainTextEdit::keyPressEvent(e);
    // Capitalised sentences: the first letter of the caption and after a full stop.
    const QString text = toPlainText();
    QTextCursor c = textCursor();
    // The base class has already inserted the character, so the cursor stands just after it. The
    // index is -1 when the cursor is at the very start, which the test below rules out.
    const int at = c.position() - 1;
    if (e->text().size() == 1 && at >= 0 && text[at].isLower()) {
      int i = at - 1;
      while (i >= 0 && text[i].isSpace()) --i;
      // For "Hi. y" the new letter is at 4; the loop skips the space at 3 and stops at the full
      // stop at 2, so y becomes Y. An i below 0 means only white space, or nothing, comes before
      // the letter.
      if (i < 0 || text[i] == QLatin1Char('.') || text[i] == QLatin1Char('!') || text[i] == QLatin1Char('?')) {
        // Selects the letter just typed, so that insertText replaces it instead of adding a second
        // one.
        c.movePosition(QTextCursor::Left, QTextCursor::KeepAnchor);
        c.insertText(text[at].toUpper());
      }
    }
  }

 private:
};

}  // namespace

QCoro::Task<std::optional<QString>> askPhotoCaption(QWidget* context) {
  QPointer<QWidget> from(context);
  // The default askCaption passes a null widget once the screen is gone; that counts as cancelled.
  if (!from) co_return std::nullopt;
  const auto strings = KivL10n::ofOrEnglish(from);
  auto* dialog = new QDialog(from->window());
  dialog->setObjectName(QStringLiteral("photoEditCaptionDialog"));
  dialog->setWindowTitle(strings->photoEditCaptionTitle());
  dialog->setModal(true);
  auto* column = new QVBoxLayout(dialog);
  auto* title = new QLabel(strings->photoEditCaptionTitle(), dialog);
  title->setTextFormat(Qt::PlainText);
  QFont font = title->font();
  font.setPixelSize(18);
  font.setWeight(QFont::DemiBold);
  title->setFont(font);
  column->addWidget(title);
  auto* field = new CaptionField(dialog);
  // Room for the two lines the field allows, plus 16 pixels: a line spacing of 18 gives 52.
  field->setFixedHeight(field->fontMetrics().lineSpacing() * 2 + 16);
  field->setMinimumWidth(320);
  column->addWidget(field);
  auto* row = new QHBoxLayout();
  row->addStretch(1);
  auto* cancel = new QPushButton(escapeMnemonics(strings->photoEditCaptionCancel()), dialog);
  cancel->setObjectName(QStringLiteral("photoEditTextCancel"));
  auto* add = new QPushButton(escapeMnemonics(strings->photoEditCaptionAdd()), dialog);
  add->setObjectName(QStringLiteral("photoEditTextOk"));
  add->setDefault(true);
  row->addWidget(cancel);
  row->addWidget(add);
  column->addLayout(row);
  // Stays empty unless submit runs, so cancelling returns nothing, while submitting a blank field
  // returns an empty string. The submit lambda holds a reference to it, which stays valid because
  // this coroutine's frame lives across the co_await.
  std::optional<QString> answer;
  QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
  auto submit = [dialog, field, &answer] {
    answer = field->toPlainText().trimmed();
    dialog->accept();
  };
  QObject::connect(add, &QPushButton::clicked, dialog, submit);
  field->onSubmit = submit;
  auto asked = awaitKivDialog(dialog, from);
  field->setFocus();
  co_await std::move(asked);
  co_return answer;
}

// ---- PhotoEditScreen

PhotoEditScreen::PhotoEditScreen(QByteArray bytes, PhotoEditServices services, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("photoEditScreen"));
  // The default services below are kept by the model and may be called late, so they hold a
  // guarded pointer instead of this.
  QPointer<QWidget> self(this);
  if (!services.showSnack) {
    services.showSnack = [self](QString text) {
      if (self) SnackBarHost::of(self).show(text);
    };
  }
  if (!services.askCaption) {
    services.askCaption = [self]() -> QCoro::Task<std::optional<QString>> { return askPhotoCaption(self); };
  }
  strings_ = services.strings ? services.strings : KivL10n::forLanguage(UiLanguage::en);
  // Services are passed by value, so a default filled in after this line would not reach the
  // model.
  model_ = new PhotoEditModel(std::move(bytes), services, this);
  EditorChrome chrome = buildEditorChrome(this, strings_->photoEditTitle());
  modeButton_ = new KivIconButton(Icon::crop, 40, KivIconButton::Look::plain);
  modeButton_->setObjectName(QStringLiteral("photoEditModeToggle"));
  modeButton_->setIconColor(QColor(Qt::white));
  chrome.actions->addWidget(modeButton_);
  undo_ = new KivIconButton(Icon::undo, 40, KivIconButton::Look::plain);
  undo_->setObjectName(QStringLiteral("photoEditUndo"));
  undo_->setIconColor(QColor(Qt::white));
  undo_->setToolTip(strings_->photoEditUndo());
  undo_->setAccessibleName(strings_->photoEditUndo());
  chrome.actions->addWidget(undo_);
  auto* done = editorTextButton(strings_->photoEditDone(), QStringLiteral("photoEditDone"));
  done_ = done;
  chrome.actions->addWidget(done);

  auto* bodyHost = new QWidget(this);
  body_ = new QStackedLayout(bodyHost);
  drawPage_ = new QWidget(bodyHost);
  auto* drawStack = new QStackedLayout(drawPage_);
  // StackAll lays the three widgets over the same area without hiding all but one, so sync()
  // decides with setVisible whether the spinner or the refusal shows.
  drawStack->setStackingMode(QStackedLayout::StackAll);
  canvas_ = new PhotoCanvas(model_, drawPage_);
  auto* progress = new QProgressBar(drawPage_);
  progress->setObjectName(QStringLiteral("photoEditProgress"));
  // An empty range makes the bar a busy indicator with no percentage.
  progress->setRange(0, 0);
  progress->setTextVisible(false);
  progress->setFixedSize(120, 4);
  spinner_ = new QWidget(drawPage_);
  auto* spinnerRow = new QHBoxLayout(spinner_);
  spinnerRow->addWidget(progress, 0, Qt::AlignCenter);
  spinner_->setAttribute(Qt::WA_TransparentForMouseEvents);
  refusal_ = new QLabel(drawPage_);
  refusal_->setObjectName(QStringLiteral("photoEditRefusal"));
  refusal_->setTextFormat(Qt::PlainText);
  refusal_->setAlignment(Qt::AlignCenter);
  refusal_->setWordWrap(true);
  refusal_->setStyleSheet(QStringLiteral("color: white; font-size: 16px; padding: 24px;"));
  drawStack->addWidget(canvas_);
  drawStack->addWidget(spinner_);
  drawStack->addWidget(refusal_);
  body_->addWidget(drawPage_);
  // The view works on the model's own crop controller, so both share one crop state.
  cropView_ = new ImageCropView(&model_->cropController(), bodyHost);
  body_->addWidget(cropView_);
  chrome.column->addWidget(bodyHost, 1);

  toolBar_ = new QWidget(this);
  auto* bars = new QVBoxLayout(toolBar_);
  bars->setContentsMargins(0, 8, 0, 16);
  bars->setSpacing(8);
  auto* toolRow = new QHBoxLayout();
  toolRow->setSpacing(12);
  toolRow->addStretch(1);
  // tools_ must keep the order of kPhotoTools, because sync() matches the two by index. The same
  // holds for dots_ and kPhotoPalette below.
  for (PhotoTool tool : kPhotoTools) {
    auto* button = new KivIconButton(toolIcon(tool), 44, KivIconButton::Look::plain, toolBar_);
    button->setObjectName(QStringLiteral("photoEditTool_") + photoToolName(tool));
    button->setToolTip(toolLabel(*strings_, tool));
    button->setAccessibleName(button->toolTip());
    connect(button, &QAbstractButton::clicked, model_, [this, tool] { model_->selectTool(tool); });
    toolRow->addWidget(button);
    tools_.append(button);
  }
  toolRow->addStretch(1);
  bars->addLayout(toolRow);
  auto* dotRow = new QHBoxLayout();
  dotRow->setSpacing(8);
  dotRow->addStretch(1);
  for (QRgb color : kPhotoPalette) {
    auto* dot = new ColorDot(color, toolBar_);
    connect(dot, &QAbstractButton::clicked, model_, [this, color] { model_->selectColor(color); });
    dotRow->addWidget(dot);
    dots_.append(dot);
  }
  dotRow->addStretch(1);
  bars->addLayout(dotRow);
  chrome.column->addWidget(toolBar_);

  connect(modeButton_, &QAbstractButton::clicked, model_, &PhotoEditModel::toggleMode);
  connect(undo_, &QAbstractButton::clicked, model_, &PhotoEditModel::undo);
  connect(done, &QAbstractButton::clicked, model_, &PhotoEditModel::done);
  connect(model_, &PhotoEditModel::changed, this, &PhotoEditScreen::sync);
  connect(model_, &PhotoEditModel::finished, this, [this](const EditedPhoto& photo) {
    // Closed first, so a result that still arrives while the page goes away is dropped.
    model_->close();
    closeEditorPage(this, QVariant::fromValue(photo));
  });
  // Ctrl+Z anywhere in the page, Escape first drops a stroke in progress.
  installEventFilter(this);
  setFocusPolicy(Qt::StrongFocus);
  // Puts the widgets into the model's current state without waiting for the first changed signal.
  sync();
}

PhotoEditScreen::~PhotoEditScreen() {
  // The model is a child and is deleted only by the base destructor, so it is still alive here.
  // After a finished edit this is a second close().
  model_->close();
}

bool PhotoEditScreen::eventFilter(QObject* watched, QEvent* event) {
  // The screen filters its own events. A key press that a focused child ignores is passed up to
  // its parents, so it arrives here too.
  if (watched == this && event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->matches(QKeySequence::Undo)) {
      model_->undo();
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void PhotoEditScreen::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Focus already inside the page is left alone. With no focus widget at all the test is false and
  // the page takes the focus.
  if (!isAncestorOf(QApplication::focusWidget())) setFocus(Qt::OtherFocusReason);
}

void PhotoEditScreen::sync() {
  const bool draw = model_->mode() == PhotoEditModel::Mode::draw;
  const bool busy = model_->busy();
  body_->setCurrentWidget(draw ? drawPage_ : static_cast<QWidget*>(cropView_));
  // shown() includes the unfinished annotation, so a stroke is visible while it is being drawn.
  canvas_->setContent(model_->picture(), model_->shown());
  const bool refused = model_->refused();
  // Spins only while there is neither a picture nor a refusal, so the spinner and the refusal text
  // never show together.
  spinner_->setVisible(model_->picture().isNull() && !refused);
  refusal_->setVisible(refused);
  // Set on every pass, even when the label is hidden; the text matters only for tooLarge and
  // unreadable.
  refusal_->setText(model_->opening() == PhotoEditModel::Opening::tooLarge ? strings_->photoEditTooLarge()
                                                                           : strings_->fileCouldNotOpen());
  // The button shows the mode a click leads to, not the current one: the crop icon while drawing,
  // the brush while cropping.
  modeButton_->setIcon(draw ? Icon::crop : Icon::brush);
  modeButton_->setToolTip(draw ? strings_->photoEditCrop() : strings_->photoEditDraw());
  modeButton_->setAccessibleName(modeButton_->toolTip());
  modeButton_->setEnabled(!busy && !refused);
  undo_->setVisible(draw);
  undo_->setEnabled(model_->canUndo());
  done_->setEnabled(!busy && !refused);
  toolBar_->setVisible(draw);
  toolBar_->setEnabled(!refused);
  for (int i = 0; i < tools_.size(); ++i) {
    // The selected tool is solid white; the others have alpha 97 of 255, about 38 percent.
    tools_[i]->setIconColor(kPhotoTools[i] == model_->tool() ? QColor(Qt::white) : QColor(255, 255, 255, 97));
  }
  for (int i = 0; i < dots_.size(); ++i) {
    static_cast<QAbstractButton*>(dots_[i])->setChecked(kPhotoPalette[i] == model_->color());
  }
}

QCoro::Task<std::optional<EditedPhoto>> showPhotoEditor(QWidget* context, QByteArray bytes) {
  auto pushing = pushEditorPage(
      context,
      [bytes](std::shared_ptr<const KivL10n> strings) -> QWidget* {
        // Only the strings are set; the screen's constructor supplies the snack bar and the
        // caption dialog.
        PhotoEditServices services;
        services.strings = std::move(strings);
        return new PhotoEditScreen(bytes, services);
      },
      QStringLiteral("photoEdit"));
  std::optional<QVariant> result = co_await pushing;
  // An empty result, or one that holds no EditedPhoto, counts as backing out.
  if (!result || !result->canConvert<EditedPhoto>()) co_return std::nullopt;
  co_return result->value<EditedPhoto>();
}

}  // namespace kiv::messenger
