/*
 * Builds the input area of a chat: a chip for a reply or edit, a strip of attachment tiles, the
 * text field with its buttons, a typeahead list, the attach dialogs and a drop area.
 * ComposerWidget keeps the message in a ComposerModel: text, selection, keys and clicks go to the
 * model, and its signals bring the new state back through rebuild() and its helpers. The flag
 * mirroring_ stops text written by the model from coming back as typing. Widgets may be destroyed
 * while a dialog or download is waited for, so they are held in QPointer and tested again
 * afterwards. AttachmentDropTarget works apart from the composer and hands dropped files to its
 * sink.
 */
#include "composer/composer_widget.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDragEnterEvent>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QMouseEvent>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTextBlock>
#include <QToolButton>
#include <QVBoxLayout>

#include "async/detach.h"
#include "i18n/kiv_l10n.h"
#include "messages/attachments/mxc_image_provider.h"
#include "messages/message_preview.h"
#include "ui/glass_backdrop.h"
#include "ui/icons.h"
#include "ui/kiv_questions.h"
#include "ui/shared_components.h"
#include "ui/theme_access.h"
#include "widgets/route_observer.h"
#include "widgets/ui_context.h"

namespace kiv::messenger {

namespace {

constexpr int kTile = 64;
// Must fit one tile plus the 6-pixel margins that rebuildStrip() sets above and below it: 64 + 6 +
// 6 = 76.
constexpr int kStripHeight = 76;
constexpr int kPopupMaxHeight = 240;
// The field grows up to this many lines; longer text scrolls inside it.
constexpr int kMaxLines = 5;
// A press on the record button shorter than this counts as a tap, a longer one as press and hold.
constexpr auto kHoldDelay = std::chrono::milliseconds(400);
const QColor kEditAccent(0xF5, 0x7C, 0x00);

QColor primaryOf(const QWidget* w) {
  return QColor::fromRgba(schemeOf(w).primary.value_or(0xFF3D7BF7));
}

// Lets imageBytes() return an empty result as a task without being a coroutine itself.
QCoro::Task<QByteArray> noBytes() {
  co_return QByteArray();
}
// The list is taken by value so that the coroutine frame owns it and no caller's local has to stay
// alive.
QCoro::Task<QStringList> pathsOf(QStringList paths) {
  co_return paths;
}

// Reads the clipboard of the running application. Neither task-returning method is a coroutine:
// the clipboard is read during the call, and the returned task only carries the finished result.
class SystemClipboard final : public ComposerClipboard {
 public:
  // Three outcomes are kept apart: empty bytes mean that the clipboard holds no image, PNG bytes
  // mean that it does, and an exception means that there is no clipboard or the image cannot be
  // read or encoded. The exceptions leave the call itself, not the awaited task, so a caller's try
  // block has to enclose the call.
  QCoro::Task<QByteArray> imageBytes() override {
    const QMimeData* data =
        QGuiApplication::clipboard() ? QGuiApplication::clipboard()->mimeData() : nullptr;
    if (!data) throw Unsupported("no clipboard");
    if (!data->hasImage()) return noBytes();
    const QImage image = qvariant_cast<QImage>(data->imageData());
    if (image.isNull()) throw std::runtime_error("the clipboard image could not be read");
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG"))
      throw std::runtime_error("the clipboard image could not be encoded");
    // The bytes go in as a parameter, which is copied into the coroutine frame. A capture would
    // live in the lambda object, which is destroyed at the end of this statement.
    return [](QByteArray b) -> QCoro::Task<QByteArray> { co_return b; }(png);
  }
  // Gives the local paths among the clipboard's URLs. Web addresses are dropped, and a clipboard
  // that is absent or holds no URLs gives an empty list rather than an exception.
  QCoro::Task<QStringList> filePaths() override {
    const QMimeData* data =
        QGuiApplication::clipboard() ? QGuiApplication::clipboard()->mimeData() : nullptr;
    QStringList paths;
    if (data && data->hasUrls()) {
      for (const QUrl& url : data->urls()) {
        if (url.isLocalFile()) paths << url.toLocalFile();
      }
    }
    return pathsOf(paths);
  }
  QString plainText() override {
    return QGuiApplication::clipboard() ? QGuiApplication::clipboard()->text() : QString();
  }
};

// A 64 × 64 tile with rounded corners: the image cropped to fill, else a file glyph.
class AttachmentTile : public QWidget {
 public:
  // `image`: the tile picture the model decoded; null shows the file glyph.
  AttachmentTile(QImage image, QWidget* parent) : QWidget(parent), image_(std::move(image)) {
    setFixedSize(kTile, kTile);
  }
  // Lets loadTile() replace the file glyph once a download has finished.
  void setImage(const QImage& image) {
    image_ = image;
    update();
  }
  // A click on the tile itself (not on a badge).
  std::function<void()> onClick;

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override {
    // Only a left release still inside the tile counts, so dragging off the tile before letting go
    // cancels the click. Without a handler the event takes the default path.
    if (event->button() == Qt::LeftButton && onClick && rect().contains(event->position().toPoint())) {
      onClick();
      return;
    }
    QWidget::mouseReleaseEvent(event);
  }
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath clip;
    // The clip is set before either branch paints, so the picture and the glyph's background both
    // get the rounded corners.
    clip.addRoundedRect(QRectF(rect()), 10, 10);
    p.setClipPath(clip);
    if (!image_.isNull()) {
      // The image is scaled until it covers the tile and is then centred, so the overhang falls
      // outside on both sides. A 200 × 100 image becomes 128 × 64 and is drawn at x = (64 - 128) /
      // 2 = -32, which cuts 32 pixels off the left and the right.
      const QImage scaled =
          image_.scaled(size(), Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
      p.drawImage(QPoint((width() - scaled.width()) / 2, (height() - scaled.height()) / 2), scaled);
      return;
    }
    p.fillRect(rect(), palette().color(QPalette::Mid));
    paintIcon(p, Icon::document, QRectF(rect().center() - QPointF(13, 13), QSizeF(26, 26)),
              palette().color(QPalette::WindowText));
  }

 private:
  QImage image_;
};

// Puts a round 20-pixel button in a corner of the tile, 2 pixels from the edges. On a 64-pixel
// tile the right or bottom position is 64 - 22 = 42; without those flags it is 2, so top and left
// are the defaults. The button is a child of the tile and is deleted with it. It takes its own
// clicks, so they do not count as clicks on the tile.
QToolButton* badge(QWidget* tile, const QString& text, Qt::Alignment corner) {
  auto* b = new QToolButton(tile);
  b->setText(text);
  b->setFixedSize(20, 20);
  b->setStyleSheet(QStringLiteral(
      "QToolButton { border-radius: 10px; background: rgba(0,0,0,150); color: white; }"));
  b->move(corner & Qt::AlignRight ? tile->width() - 22 : 2,
          corner & Qt::AlignBottom ? tile->height() - 22 : 2);
  return b;
}

}  // namespace

// Asks whether a long text may go out as the given number of pieces. Only the send button gives
// true; cancelling, closing the dialog or an asker that is already gone gives false.
QCoro::Task<bool> askLongText(QWidget* asker, int pieces) {
  QPointer<QWidget> context(asker);
  if (!context) co_return false;
  const auto s = KivL10n::ofOrEnglish(context);
  auto* dialog = new QDialog(context->window());
  dialog->setObjectName(QStringLiteral("composerLongTextDialog"));
  dialog->setWindowTitle(s->composerLongTextTitle());
  auto* column = new QVBoxLayout(dialog);
  auto* title = new QLabel(s->composerLongTextTitle(), dialog);
  QFont tf = title->font();
  tf.setWeight(QFont::DemiBold);
  title->setFont(tf);
  column->addWidget(title);
  column->addWidget(new QLabel(s->composerSplitBody(pieces), dialog));
  auto* buttons = new QDialogButtonBox(dialog);
  buttons->addButton(s->dialogCancel(), QDialogButtonBox::RejectRole);
  auto* send = buttons->addButton(s->composerSend(), QDialogButtonBox::AcceptRole);
  // Makes Enter confirm the sending.
  send->setDefault(true);
  QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
  column->addWidget(buttons);
  auto answer = awaitKivDialog(dialog, context);
  const int result = co_await std::move(answer);
  co_return result == QDialog::Accepted;
}

namespace {

// An existing album image; the file tile stays when it cannot be loaded.
QCoro::Task<> loadTile(QPointer<QWidget> tile, MxcImageProvider provider) {
  QImage image;
  try {
    auto loading = provider.load();
    auto awaited = co_await std::move(loading);
    image = std::move(awaited);
  } catch (...) {
    co_return;
  }
  if (tile && !image.isNull()) static_cast<AttachmentTile*>(tile.data())->setImage(image);
}

}  // namespace

std::shared_ptr<ComposerClipboard> systemComposerClipboard() {
  // Each call makes a new object, which costs nothing, since SystemClipboard has no fields and
  // reads the clipboard on demand.
  return std::make_shared<SystemClipboard>();
}

// ---- the file pickers

namespace {

// The system file dialog for several files while no other picker is open; the chosen paths.
QStringList chooseFiles(QPointer<QWidget> ctx, const QString& title, const QString& filter) {
  // The flag is shared with the other pickers: while it is up, a second request gets an empty
  // list, just like a cancelled dialog. It is raised right before the dialog and lowered right
  // after, so no return may be put between the two calls.
  if (!ctx || pickInProgress()) return {};
  setPickInProgress(true);
  const QStringList chosen = askKivOpenFiles(ctx, title, filter, true);
  setPickInProgress(false);
  return chosen;
}

// Every chosen file goes to the builder: it keeps the first allowed ones up to the count and
// names the oversized ones, wherever they were in the selection.
QList<AttachmentCandidate> candidatesOf(const QStringList& paths) {
  QList<AttachmentCandidate> candidates;
  for (const QString& path : paths) {
    const QFileInfo info(path);
    // Folders and paths that no longer exist fail isFile() and are left out without a message.
    if (info.isFile()) candidates.append({info.fileName(), info.size(), path});
  }
  return candidates;
}

}  // namespace

QCoro::Task<AttachmentPickOutcome> pickFilesAttachment(QWidget* context, int maxCount) {
  // The context can be destroyed while the file dialog is open, hence the guarded pointer and the
  // test after chooseFiles().
  QPointer<QWidget> ctx(context);
  const QStringList chosen = chooseFiles(ctx, KivL10n::ofOrEnglish(context)->attachSheetFile(), {});
  // A cancelled dialog, a picker that is already open and a vanished context all end the same way:
  // no attachments and no rejected names, so the caller has nothing to report.
  if (!ctx || chosen.isEmpty()) co_return AttachmentPickOutcome{};
  auto building = buildAttachmentsFromCandidates(candidatesOf(chosen), maxCount);
  AttachmentPickOutcome outcome = co_await std::move(building);
  co_return outcome;
}

// The drawn icon a tool button of the row shows now.
constexpr const char* kToolIcon = "kivToolIcon";

// ---- the attach sheet

QCoro::Task<QList<PickedAttachment>> showAttachmentPicker(QWidget* context, int maxCount) {
  QPointer<QWidget> ctx(context);
  const auto s = KivL10n::ofOrEnglish(context);
  // The button handlers write this variable by reference while showKivModalSheet() runs, and it is
  // read after that call returns. This holds only as long as the sheet blocks; it stays 0 when the
  // sheet is closed without a choice.
  int choice = 0;  // 1 image, 2 file
  auto* body = new QWidget();
  auto* column = new QVBoxLayout(body);
  auto* title = new QLabel(s->attachSheetTitle(), body);
  column->addWidget(title);
  auto* image = new QPushButton(s->attachSheetImage(), body);
  auto* file = new QPushButton(s->attachSheetFile(), body);
  for (auto [button, icon] : {std::pair{image, Icon::image}, std::pair{file, Icon::document}}) {
    button->setFlat(true);
    button->setIconSize(QSize(22, 22));
    // The icon is a pixmap in a fixed ink colour, so it has to be drawn again whenever the theme
    // changes.
    followTheme(button, [button, icon] {
      button->setIcon(QIcon(iconPixmap(icon, 22, QColor::fromRgba(inkOf(button).ink(0xCC)))));
    });
  }
  column->addWidget(image);
  column->addWidget(file);
  // Stores the choice and closes the sheet. The body does not know the dialog that
  // showKivModalSheet() puts around it, so the parents are searched upwards for the first QDialog.
  // While another picker is open the click does nothing and the sheet stays.
  const auto choose = [&choice, body](int which) {
    if (pickInProgress()) return;
    choice = which;
    for (QWidget* p = body; p; p = p->parentWidget()) {
      if (auto* d = qobject_cast<QDialog*>(p)) return d->accept();
    }
  };
  QObject::connect(image, &QPushButton::clicked, body, [choose] { choose(1); });
  QObject::connect(file, &QPushButton::clicked, body, [choose] { choose(2); });
  showKivModalSheet(context, body);
  // Tests both ways in which nothing can follow: no choice was made, or the context went away
  // while the sheet was open.
  if (choice == 0 || !ctx) co_return QList<PickedAttachment>{};
  AttachmentPickOutcome outcome;
  if (choice == 2) {
    // Files come back with the oversized names already sorted out by the builder, while images are
    // split by size further down. Both ways fill the same outcome, so the notice below serves
    // both.
    auto picking = pickFilesAttachment(ctx, maxCount);
    auto awaited = co_await std::move(picking);
    outcome = std::move(awaited);
  } else {
    QList<PickedAttachment> images;
    try {
      auto picking = pickImagesAttachment(fileDialogImagePicker(ctx), maxCount);
      QList<PickedAttachment> got = co_await picking;
      images = std::move(got);
    } catch (const ConcurrentPickException&) {
      co_return QList<PickedAttachment>{};  // another picker is open: that one answers
    }
    // The context may have gone during the image pick; the images are then dropped, because nobody
    // is left to receive them.
    if (!ctx) co_return QList<PickedAttachment>{};
    outcome = partitionBySizeLimit(images);
  }
  // Oversized files do not stop the others: their names are joined into a single notice, such as
  // "a.zip, b.iso", and the attachments within the limit are still returned.
  if (ctx && !outcome.rejectedNames.isEmpty()) {
    SnackBarHost::of(ctx).show(s->attachTooLarge(outcome.rejectedNames.join(QStringLiteral(", "))));
  }
  co_return outcome.attachments;
}

// ---- the widget

ComposerWidget::ComposerWidget(ComposerParams params, ComposerServices services, QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("messageComposer"));
  // The composer lies on the wallpaper at the page's foot: its controls read over the bright
  // parts on the reading tint.
  GlassBackdrop::tintUnder(this);
  // The fallback services below are kept by the model and can be called later, so they hold a
  // guarded pointer instead of this. Each is installed only where the caller gave none, and all of
  // them have to be in place before services is moved into the model.
  QPointer<ComposerWidget> self(this);
  if (!services.showSnack) {
    services.showSnack = [self](QString text) {
      if (self && self->window())
        SnackBarHost::of(self).show(text, std::chrono::milliseconds(3000));
    };
  }
  if (!services.confirmSplit) {
    services.confirmSplit = [self](int pieces) {
      // If the composer is gone, data() is null and askLongText() answers false, so the text
      // counts as not confirmed.
      return askLongText(self.data(), pieces);
    };
  }
  if (!services.clipboard) services.clipboard = systemComposerClipboard();
  if (!services.editPhoto) {
    services.editPhoto = [self](QByteArray bytes) -> QCoro::Task<std::optional<EditedPhoto>> {
      return showPhotoEditor(self, std::move(bytes));
    };
  }
  if (!services.strings) services.strings = KivL10n::ofOrEnglish(parent);
  // The model has to exist before the connections below, and params and services are empty from
  // here on.
  model_ = std::make_unique<ComposerModel>(std::move(params), std::move(services));
  const auto s = KivL10n::ofOrEnglish(parent);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(8, 4, 8, 8);
  column->setSpacing(4);
  chip_ = new QFrame(this);
  chip_->setObjectName(QStringLiteral("composerChip"));
  // The layout installs itself on the chip; rebuildChip() finds it again through layout() and
  // fills it.
  new QHBoxLayout(chip_);
  column->addWidget(chip_);
  strip_ = new QScrollArea(this);
  strip_->setObjectName(QStringLiteral("composerStrip"));
  strip_->setFixedHeight(kStripHeight);
  strip_->setFrameShape(QFrame::NoFrame);
  strip_->setWidgetResizable(true);
  strip_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  column->addWidget(strip_);

  auto* row = new QHBoxLayout();
  row->setSpacing(4);
  column->addLayout(row);
  const auto toolButton = [this](const QString& name, Icon icon, const QString& tip) {
    auto* b = new QToolButton(this);
    b->setObjectName(name);
    // Only the icon's number is stored here. paintToolIcons() reads it later and draws the pixmap
    // in the colour of the current theme.
    b->setProperty(kToolIcon, int(icon));
    b->setToolTip(tip);
    b->setAutoRaise(true);
    b->setFixedSize(36, 36);
    b->setIconSize(QSize(22, 22));
    return b;
  };
  attach_ = toolButton(QStringLiteral("composer-attach-button"), Icon::attach, s->composerAttachFile());
  emoji_ = toolButton(QStringLiteral("composer-emoji-button"), Icon::mood, s->composerEmoji());
  field_ = new QPlainTextEdit(this);
  field_->setObjectName(QStringLiteral("composer-field"));
  field_->setPlaceholderText(s->composerHint());
  // The page's context comes once it is placed: the texts are read from it then, and again for
  // a new language.
  UiContext::follow(this, [this] {
    const auto strings = KivL10n::ofOrEnglish(this);
    attach_->setToolTip(strings->composerAttachFile());
    emoji_->setToolTip(strings->composerEmoji());
    field_->setPlaceholderText(strings->composerHint());
  });
  // Tab moves on to the next control (the list, the header, a tab's close button); Tab picks a
  // suggestion only while the suggestions are open, which the model handles first.
  field_->setTabChangesFocus(true);
  field_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  field_->setContextMenuPolicy(Qt::CustomContextMenu);
  // Through the filter the model sees every key before the field does, along with the field's
  // focus, geometry and style changes.
  field_->installEventFilter(this);
  recordingIndicator_ = new QWidget(this);
  recordingIndicator_->setObjectName(QStringLiteral("composerRecordingIndicator"));
  auto* indicatorRow = new QHBoxLayout(recordingIndicator_);
  auto* dot = new QLabel(QStringLiteral("\u25CF"), recordingIndicator_);
  followTheme(dot, [dot] {
    dot->setStyleSheet(QStringLiteral("color: %1;").arg(QColor::fromRgba(schemeOf(dot).error.value_or(0xFFD32F2F)).name()));
  });
  indicatorRow->addWidget(dot);
  indicatorRow->addWidget(new QLabel(s->voiceRecording(), recordingIndicator_));
  recordingTime_ = new QLabel(QStringLiteral("00:00"), recordingIndicator_);
  // Fixed-width digits keep the time from jittering.
  recordingTime_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  indicatorRow->addWidget(recordingTime_);
  indicatorRow->addStretch(1);
  send_ = toolButton(QStringLiteral("composer-send-button"), Icon::send, s->composerSend());
  record_ = toolButton(QStringLiteral("kiv-voice-record-button"), Icon::mic, s->voiceHoldToRecord());
  // Registered once all four buttons exist, because paintToolIcons() goes through each of them.
  followTheme(this, [this] { paintToolIcons(); });
  // Bottom alignment keeps the buttons beside the last line while the field grows upwards.
  row->addWidget(attach_, 0, Qt::AlignBottom);
  row->addWidget(emoji_, 0, Qt::AlignBottom);
  row->addWidget(field_, 1);
  // Has the same stretch as the field. rebuild() shows one of the two at a time, so during a
  // recording the indicator takes over the field's place.
  row->addWidget(recordingIndicator_, 1);
  row->addWidget(send_, 0, Qt::AlignBottom);
  row->addWidget(record_, 0, Qt::AlignBottom);

  // Both signals are needed: moving the cursor or changing the selection leaves the text as it is,
  // yet the model needs the new positions. An edit may therefore report twice.
  connect(field_, &QPlainTextEdit::textChanged, this, &ComposerWidget::mirrorField);
  connect(field_, &QPlainTextEdit::cursorPositionChanged, this, &ComposerWidget::mirrorField);
  // The layout's size signal also covers wrapping, so the height follows when a narrower window
  // breaks a line in two, not only when a line is typed.
  connect(field_->document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged,
          this, &ComposerWidget::fitFieldHeight);
  connect(field_, &QWidget::customContextMenuRequested, this, &ComposerWidget::showFieldMenu);
  connect(send_, &QToolButton::clicked, this, [this] { model_->submit(); });
  connect(attach_, &QToolButton::clicked, this,
          [this] { async::detach(runAttach(QPointer<ComposerWidget>(this))); });
  connect(emoji_, &QToolButton::clicked, this, &ComposerWidget::pickInsertion);
  // Press and hold records; a short tap only explains (or stops a running recording).
  connect(record_, &QToolButton::pressed, this, [this] {
    holdStarted_ = false;
    // The recording starts from the timer, not from the press. Released after 250 ms, the timer is
    // cancelled and tapRecord() runs; released after 900 ms, pressRecord() has run at 400 ms and
    // releaseRecord() ends it.
    holdTimer_ = async::Scheduler::real().callAfter(kHoldDelay, [this] {
      holdStarted_ = true;
      model_->pressRecord();
    });
  });
  connect(record_, &QToolButton::released, this, [this] {
    if (holdStarted_) {
      model_->releaseRecord();
    } else {
      holdTimer_.cancel();
      model_->tapRecord();
    }
    holdStarted_ = false;
  });
  connect(model_.get(), &ComposerModel::fieldChanged, this, [this] {
    // Setting the text and the cursor makes the field emit its own signals at once. With the flag
    // up mirrorField() ignores them; otherwise the model would be handed a half-finished state,
    // such as the new text with the cursor at 0.
    mirroring_ = true;
    // Equal text is not set again, because setPlainText() resets the cursor and clears the undo
    // history.
    if (field_->toPlainText() != model_->text()) field_->setPlainText(model_->text());
    QTextCursor c = field_->textCursor();
    const int len = static_cast<int>(model_->text().size());
    // The first call places anchor and cursor together, the second moves only the cursor and so
    // spans the selection, in either direction. Positions are limited to the text: with 5
    // characters, a selection from 3 to 9 becomes 3 to 5.
    c.setPosition(std::clamp(model_->selectionStart(), 0, len));
    c.setPosition(std::clamp(model_->selectionEnd(), 0, len), QTextCursor::KeepAnchor);
    field_->setTextCursor(c);
    mirroring_ = false;
  });
  connect(model_.get(), &ComposerModel::stateChanged, this, &ComposerWidget::rebuild);
  connect(model_.get(), &ComposerModel::hasTextChanged, this, &ComposerWidget::rebuild);
  connect(model_.get(), &ComposerModel::thumbnailsChanged, this, &ComposerWidget::rebuildStrip);
  connect(model_.get(), &ComposerModel::typeaheadChanged, this,
          &ComposerWidget::syncTypeaheadPopup);
  connect(model_.get(), &ComposerModel::focusRequested, this, [this] { field_->setFocus(); });
  connect(model_.get(), &ComposerModel::recordingTick, this, [this] {
    // Turns microseconds into minutes and seconds with two digits each: 125,000,000 gives 125
    // seconds and is shown as 02:05.
    const auto seconds = model_->recordingElapsedMicros() / 1'000'000;
    recordingTime_->setText(QStringLiteral("%1:%2")
                                .arg((seconds / 60) % 60, 2, 10, QLatin1Char('0'))
                                .arg(seconds % 60, 2, 10, QLatin1Char('0')));
  });
  // Text that the model already holds, given through the parameters, is brought into the field by
  // the same handler as later changes. This works only after the connection above has been made.
  if (!model_->text().isEmpty()) Q_EMIT model_->fieldChanged();
  fitFieldHeight();
  rebuild();
}

ComposerWidget::~ComposerWidget() {
  // The field outlives the model by a moment (children go with the base class): nothing of
  // it may reach the model any more.
  field_->removeEventFilter(this);
  disconnect(field_, nullptr, this, nullptr);
  disconnect(field_->document()->documentLayout(), nullptr, this, nullptr);
  // The popup is a child of the window, not of the composer, so the base class would not delete it
  // here.
  if (popup_) delete popup_.data();
  // Comes last, when neither the field nor the popup can call the model any more; the object
  // itself is freed with the members afterwards.
  model_->dispose();
}

void ComposerWidget::setParams(ComposerParams params) {
  // The model takes the new parameters first, because rebuild() reads everything from it. The
  // rebuild is made whether or not the model emits a signal.
  model_->setParams(std::move(params));
  rebuild();
}

void ComposerWidget::mirrorField() {
  if (mirroring_) return;
  const QTextCursor c = field_->textCursor();
  // Anchor and position are passed as they are, not sorted, so a selection dragged backwards keeps
  // its direction when the model sends it back.
  model_->setField(field_->toPlainText(), c.anchor(), c.position());
}

bool ComposerWidget::eventFilter(QObject* watched, QEvent* event) {
  if (watched == field_) {
    switch (event->type()) {
      case QEvent::KeyPress:
      case QEvent::KeyRelease: {
        auto* key = static_cast<QKeyEvent*>(event);
        const bool handled = model_->handleKey({key->key(), event->type() == QEvent::KeyPress,
                                                key->modifiers(), key->nativeVirtualKey()});
        // Returning true swallows the key: the field never sees it and so inserts nothing. Keys
        // the model does not handle go on to the field as usual.
        if (handled) return true;
        break;
      }
      case QEvent::FocusIn:
        model_->setFocused(true);
        break;
      case QEvent::FocusOut:
        model_->setFocused(false);
        break;
      case QEvent::Move:
      case QEvent::Resize:
        // The popup is placed by the field's position in the window and does not move with it by
        // itself.
        placePopup();
        break;
      case QEvent::Polish:
      case QEvent::StyleChange:
      case QEvent::FontChange:
        // The window's style sheet (border, padding) reaches the field only once it sits in
        // the window; the height fitted before that would leave the text no room.
        fitFieldHeight();
        break;
      default:
        break;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void ComposerWidget::fitFieldHeight() {
  const QFontMetrics fm(field_->font());
  // For a QPlainTextEdit the document height is counted in lines, not pixels, and includes wrapped
  // ones. It is held between 1 and 5, so an empty field still has one line. With a line spacing of
  // 17, a document margin of 4 and a frame of 1, three lines give 3 * 17 + 8 + 2 = 61 pixels.
  const int lines = std::clamp(static_cast<int>(field_->document()->size().height()), 1, kMaxLines);
  const int margins =
      static_cast<int>(field_->document()->documentMargin() * 2) + field_->frameWidth() * 2;
  field_->setFixedHeight(lines * fm.lineSpacing() + margins);
}

void ComposerWidget::showFieldMenu(const QPoint& pos) {
  QMenu* menu = field_->createStandardContextMenu(pos);
  const QTextCursor c = field_->textCursor();
  // The formatting entries wrap the selected text, so they are offered only when there is some.
  if (c.hasSelection()) {
    const auto s = KivL10n::ofOrEnglish(this);
    menu->addSeparator();
    menu->addAction(s->composerBold(), this,
                    [this] { model_->wrapSelection(QStringLiteral("**")); });
    menu->addAction(s->composerItalic(), this,
                    [this] { model_->wrapSelection(QStringLiteral("_")); });
    menu->addAction(s->composerCode(), this, [this] { model_->wrapSelectionAsCode(); });
  }
  // popup() returns at once and no other code keeps the menu, so it has to delete itself when it
  // closes.
  menu->setAttribute(Qt::WA_DeleteOnClose);
  // For a scroll area such as this field, Qt gives the menu position in viewport coordinates, so
  // the viewport does the mapping.
  menu->popup(field_->viewport()->mapToGlobal(pos));
}

void ComposerWidget::pickInsertion() {
  // The selection is noted before the picker opens and handed to insertEmoji() afterwards, so the
  // emoji goes where the cursor stood at that moment.
  const int a = model_->selectionStart();
  const int b = model_->selectionEnd();
  QPointer<ComposerWidget> self(this);
  const auto& p = model_->params();
  // Stickers are offered only if they can be listed, shown and sent. If one of these callbacks is
  // absent, the picker opens without the sticker panel.
  const bool hasStickers =
      p.loadStickerPacks && p.onSendSticker && p.downloadThumbnail && p.downloadFullSize;
  StickerPanelFactory stickers = hasStickers ? stickers_ : nullptr;
  StickerPanelSources sources;
  if (stickers) sources = {p.loadStickerPacks, p.downloadThumbnail, p.downloadFullSize};
  auto result = showComposerInsertPicker(this, stickers, std::move(sources), true,
                                         static_cast<bool>(p.onManageStickers));
  // The composer can be destroyed while the picker is open, so self is tested before any member is
  // used. An empty result means that nothing was chosen. From here on the parameters are read from
  // the model again, as setParams() may have replaced them in the meantime.
  if (!self || !result) return;
  if (std::holds_alternative<ManageStickersRequested>(*result)) {
    if (model_->params().onManageStickers) model_->params().onManageStickers();
  } else if (auto* sticker = std::get_if<StickerInsertion>(&*result)) {
    // Sent at once; the text being typed stays as it is.
    if (const auto& send = model_->params().onSendSticker) async::detach(send(sticker->sticker));
  } else if (auto* emoji = std::get_if<EmojiInsertion>(&*result)) {
    model_->insertEmoji(emoji->emoji, a, b);
  }
}

QCoro::Task<> ComposerWidget::runAttach(QPointer<ComposerWidget> self) {
  // Works through the guarded pointer alone, because the composer may be gone after the wait.
  // Nothing opens when the model takes no attachments or has no slot left; the number of free
  // slots also limits what the picker returns.
  if (!self || !self->model_->acceptsAttachments() || self->model_->freeSlots() <= 0) co_return;
  auto picking = showAttachmentPicker(self, self->model_->freeSlots());
  auto files = co_await std::move(picking);
  if (!self) co_return;
  self->model_->addPicked(std::move(files));
}

void ComposerWidget::rebuild() {
  // Reads the whole visible state from the model and sets it in full, so it can be called at any
  // time and in any order with the model's signals. The buttons' looks come first, then the chip
  // and the strip are built anew.
  const auto& m = *model_;
  const auto& p = m.params();
  const auto s = KivL10n::ofOrEnglish(this);
  attach_->setVisible(m.showsAttachButton());
  attach_->setEnabled(m.attachEnabled());
  // The attach button doubles as a busy sign: it shows a timer while a message is sent or a paste
  // is being read.
  attach_->setProperty(kToolIcon, int(m.sending() || m.pasting() ? Icon::timer : Icon::attach));
  emoji_->setVisible(!m.recording());
  emoji_->setEnabled(p.enabled && !m.sending());
  field_->setVisible(!m.recording());
  field_->setEnabled(m.fieldEnabled());
  recordingIndicator_->setVisible(m.recording());
  const bool record = m.showsRecordButton();
  record_->setVisible(record);
  record_->setToolTip(m.recording() ? s->voiceRecording() : s->voiceHoldToRecord());
  record_->setProperty(kToolIcon, int(m.recording() ? Icon::stop : Icon::mic));
  // Send and record share one place at the end of the row, so exactly one of them is visible.
  send_->setVisible(!record);
  send_->setEnabled(m.sendEnabled());
  const bool saving = p.editing || p.albumEdit;
  send_->setProperty(kToolIcon, int(saving ? Icon::check : Icon::send));
  send_->setToolTip(saving ? s->composerSave() : s->composerSend());
  // Has to follow the property changes above, since it draws whatever icon numbers are stored at
  // this moment.
  paintToolIcons();
  rebuildChip();
  rebuildStrip();
}

void ComposerWidget::paintToolIcons() {
  const QColor ink = QColor::fromRgba(inkOf(this).ink(0xCC));
  const QColor accent = QColor::fromRgba(schemeOf(this).primary.value_or(0xFFE89A55));
  for (QToolButton* b : {attach_, emoji_, send_, record_}) {
    if (!b) continue;
    const auto icon = Icon(b->property(kToolIcon).toInt());
    // Send and the recording's stop are the row's actions: in the accent.
    const QColor colour = b == send_ || icon == Icon::stop ? accent : ink;
    // The key joins the icon's number and its colour. A button whose key has not changed keeps its
    // pixmap, so the frequent calls from rebuild() draw only what really differs, while a theme
    // change alters the colour and thereby the key.
    const QString key = QStringLiteral("%1/%2").arg(int(icon)).arg(colour.rgba());
    if (b->property("kivIconKey").toString() == key) continue;
    b->setProperty("kivIconKey", key);
    b->setIcon(QIcon(iconPixmap(icon, 22, colour)));
  }
}

void ComposerWidget::rebuildChip() {
  const auto& p = model_->params();
  const auto s = KivL10n::ofOrEnglish(this);
  auto* outer = chip_->layout();
  // takeAt() hands over the layout item but not its widget, which still belongs to the chip. Both
  // have to be deleted, or the old content would stay visible under the new one.
  while (auto* item = outer->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  auto* body = new QWidget(chip_);
  outer->addWidget(body);
  auto* layout = new QHBoxLayout(body);
  layout->setContentsMargins(8, 2, 2, 2);
  QString title;
  QString preview;
  QString closeTip;
  QColor accent = primaryOf(this);
  std::function<void()> cancel;
  std::optional<ChatMessage> shown;
  // The order decides which one wins if several are set: album edit, then message edit, then
  // reply. The two edits use the edit colour, a reply the theme's primary. An album edit sets no
  // message and therefore shows no preview line.
  if (p.albumEdit) {
    title = s->composerEditingAlbum();
    closeTip = s->composerCancelEdit();
    accent = kEditAccent;
    cancel = p.onCancelAlbumEdit;
  } else if (p.editing) {
    title = s->composerEditing();
    closeTip = s->composerCancelEdit();
    accent = kEditAccent;
    cancel = p.onCancelEdit;
    shown = p.editing;
  } else if (p.replyTo) {
    // Without a display name the sender's Matrix id is shown, so the title never lacks a name.
    title = s->composerReplyingTo(p.replySenderName.isEmpty() ? p.replyTo->senderMatrixUserId()
                                                              : p.replySenderName);
    closeTip = s->composerCancelReply();
    cancel = p.onCancelReply;
    shown = p.replyTo;
  } else {
    chip_->hide();
    return;
  }
  if (shown) {
    preview = messagePreviewText(*shown, *s);
    // A message with an attachment but no preview text is shown by its file name.
    if (preview.isEmpty() && shown->attachment())
      preview = QString::fromStdString(shown->attachment()->originalFilename);
  }
  chip_->setStyleSheet(
      QStringLiteral("QFrame#composerChip { border-left: 3px solid %1; border-radius: 6px;"
                     " background: rgba(127,127,127,30); }")
          .arg(accent.name()));
  auto* texts = new QVBoxLayout();
  auto* titleLabel = new QLabel(title, body);
  // Names and message text come from other people. As plain text, a "<b>" in them is shown
  // literally instead of being read as markup.
  titleLabel->setTextFormat(Qt::PlainText);
  titleLabel->setStyleSheet(QStringLiteral("color: %1; font-weight: 600;").arg(accent.name()));
  texts->addWidget(titleLabel);
  if (!preview.isEmpty()) {
    auto* previewLabel = new QLabel(body);
    previewLabel->setTextFormat(Qt::PlainText);
    // Only the first line is used and it is cut to 360 pixels with an ellipsis, so a long message
    // cannot make the chip taller or push the window wider.
    const QString line = preview.section(QLatin1Char('\n'), 0, 0);
    previewLabel->setText(previewLabel->fontMetrics().elidedText(line, Qt::ElideRight, 360));
    texts->addWidget(previewLabel);
  }
  layout->addLayout(texts, 1);
  // Without a cancel callback there is no close button. The callback is copied into the connection
  // and thus does not depend on this function's locals.
  if (cancel) {
    auto* close = new QToolButton(body);
    close->setObjectName(QStringLiteral("composerChipClose"));
    close->setText(QStringLiteral("\u2715"));
    close->setToolTip(closeTip);
    close->setAutoRaise(true);
    connect(close, &QToolButton::clicked, this, [cancel] { cancel(); });
    layout->addWidget(close);
  }
  chip_->show();
}

void ComposerWidget::rebuildStrip() {
  const auto& m = *model_;
  const bool album = m.params().albumEdit.has_value();
  // An album edit shows the strip even with nothing pending, because the album's own images are in
  // it.
  if (!album && m.pending().isEmpty()) {
    strip_->hide();
    return;
  }
  auto* content = new QWidget();
  auto* row = new QHBoxLayout(content);
  row->setContentsMargins(0, 6, 0, 6);
  row->setSpacing(8);
  // An album asks the model whether an item may still be removed; otherwise pending files can be
  // removed until sending starts.
  const bool removable = album ? m.albumItemRemovable() : !m.sending();
  if (album) {
    for (const auto& image : m.albumImages()) {
      // Starts with a null image and so shows the file glyph until loadTile() brings the picture.
      // Without the download callbacks the glyph remains.
      auto* tile = new AttachmentTile({}, content);
      tile->setObjectName(QStringLiteral("albumImage_") + image.eventId);
      const auto& params = m.params();
      if (params.downloadThumbnail && params.downloadFullSize) {
        const auto& ref = image.attachment;
        // An image without a thumbnail address uses the address of the full image instead.
        MxcImageProvider provider(QString::fromStdString(ref.thumbnailMxcUrl.value_or(ref.mxcUrl)),
                                  std::nullopt, std::nullopt, false, params.downloadThumbnail,
                                  params.downloadFullSize);
        async::detach(loadTile(QPointer<QWidget>(tile), std::move(provider)));
      }
      if (removable) {
        // The id is copied, as the loop's reference must not be relied on by the time the badge is
        // clicked.
        const QString id = image.eventId;
        connect(badge(tile, QStringLiteral("\u2715"), Qt::AlignTop | Qt::AlignRight),
                &QToolButton::clicked, this, [this, id] { model_->removeAlbumImage(id); });
      }
      row->addWidget(tile);
    }
  }
  // During an album edit the new files follow the existing images in the same row.
  for (int i = 0; i < m.pending().size(); ++i) {
    const auto& f = m.pending()[i];
    auto* tile = new AttachmentTile(m.pendingThumbnail(i), content);
    tile->setObjectName(QStringLiteral("pendingAttachment_") + f.fileName);
    tile->setToolTip(plainToolTip(f.fileName));
    if (removable) {
      // The handlers capture the position in the pending list as it is now. The strip therefore
      // has to be rebuilt whenever that list changes, or a badge would act on a different file.
      connect(badge(tile, QStringLiteral("\u2715"), Qt::AlignTop | Qt::AlignRight),
              &QToolButton::clicked, this, [this, i] { model_->removePending(i); });
    }
    if (m.editablePending(i)) {
      auto* edit = badge(tile, QString(), Qt::AlignBottom | Qt::AlignLeft);
      edit->setObjectName(QStringLiteral("pendingAttachmentEdit_") + f.fileName);
      edit->setIcon(QIcon(iconPixmap(Icon::edit, 12, Qt::white)));
      edit->setIconSize(QSize(12, 12));
      edit->setToolTip(KivL10n::ofOrEnglish(this)->composerEditImage());
      edit->setCursor(Qt::PointingHandCursor);
      connect(edit, &QToolButton::clicked, this, [this, i] { model_->editPending(i); });
      tile->setCursor(Qt::PointingHandCursor);
      // The whole tile opens the editor, not just the small badge, which makes the target easier
      // to hit.
      tile->onClick = [this, i] { model_->editPending(i); };
    }
    row->addWidget(tile);
  }
  row->addStretch(1);
  placeScrollPage(strip_, content);
  strip_->show();
}

// ---- the typeahead pop-up: a child of the window, never a popup taking the keyboard

void ComposerWidget::syncTypeaheadPopup() {
  const auto kind = model_->typeahead();
  // The list is never updated in place: the old one is deleted and a new one built for each
  // change, so its rows and the copied candidates always belong together.
  if (popup_) {
    delete popup_.data();
    popup_ = nullptr;
  }
  if (kind == ComposerModel::TypeaheadKind::none || !window()) return;
  const auto s = KivL10n::ofOrEnglish(this);
  auto* list = new QListWidget(window());
  list->setObjectName(kind == ComposerModel::TypeaheadKind::mentions
                          ? QStringLiteral("mention-typeahead-popup")
                          : QStringLiteral("command-typeahead-popup"));
  // The keyboard focus has to stay in the field, where typing goes on and the model receives the
  // keys; a list that took it would also report the field as unfocused.
  list->setFocusPolicy(Qt::NoFocus);
  list->setAttribute(Qt::WA_ShowWithoutActivating);
  const GlassInk ink = inkOf(this);
  const QColor surface = QColor::fromRgba(ink.overlaySurface());
  // The surface colour may be translucent, and only the HexArgb form carries the alpha value into
  // the style sheet.
  list->setStyleSheet(
      QStringLiteral(
          "QListWidget { background: %1; border-radius: 12px; border: 1px solid rgba(0,0,0,40);"
          " padding: 4px; } QListWidget::item { padding: 0px 4px; }")
          .arg(surface.name(QColor::HexArgb)));
  // Adds a row that is only a label: without flags it can be neither selected nor activated, and
  // it carries no index, which the click handlers test for.
  const auto addHeader = [list](const QString& text) {
    auto* item = new QListWidgetItem(text, list);
    QFont f = list->font();
    f.setItalic(true);
    f.setPointSizeF(f.pointSizeF() * 0.85);
    item->setFont(f);
    item->setFlags(Qt::NoItemFlags);
  };
  if (kind == ComposerModel::TypeaheadKind::mentions) {
    if (const QString header = model_->mentionListHeader(); !header.isEmpty()) addHeader(header);
    const auto candidates = model_->mentionCandidates();
    if (candidates.isEmpty()) addHeader(s->typeaheadNoMatches());
    for (int i = 0; i < candidates.size(); ++i) {
      const auto& c = candidates[i];
      const QString name = participantName(c);
      auto* item = new QListWidgetItem(list);
      // The index refers to the candidates, not to the row, since a header may come first and
      // shift the rows.
      item->setData(Qt::UserRole, i);
      auto* row = new QWidget(list);
      // The row widget covers its item. Letting the mouse through leaves the click to the list,
      // which then emits itemClicked.
      row->setAttribute(Qt::WA_TransparentForMouseEvents);
      auto* line = new QHBoxLayout(row);
      line->setContentsMargins(4, 2, 4, 2);
      const QString avatar = QString::fromStdString(c.avatarUrl.value_or(std::string()));
      line->addWidget(new KivAvatarImage(avatar, name, 32, row));
      auto* texts = new QVBoxLayout();
      texts->setSpacing(0);
      auto* title = new QLabel(name, row);
      title->setTextFormat(Qt::PlainText);
      auto* handle = new QLabel(participantHandle(c), row);
      handle->setTextFormat(Qt::PlainText);
      QFont small = handle->font();
      small.setPointSizeF(small.pointSizeF() * 0.85);
      handle->setFont(small);
      texts->addWidget(title);
      texts->addWidget(handle);
      line->addLayout(texts, 1);
      // An item does not take its size from the widget laid over it, so the size is set by hand,
      // at least 44 pixels high. The 32-pixel avatar with its margins alone would need only 36.
      item->setSizeHint(QSize(row->sizeHint().width(), std::max(row->sizeHint().height(), 44)));
      list->setItemWidget(item, row);
    }
    // The handler keeps its own copy of the candidates, so the index still means the person shown
    // even if the model has moved on to another list.
    connect(list, &QListWidget::itemClicked, this, [this, candidates](QListWidgetItem* item) {
      const QVariant v = item->data(Qt::UserRole);
      if (v.isValid()) model_->pickMention(candidates[v.toInt()]);
    });
  } else {
    addHeader(s->typeaheadBotCommands());
    const auto entries = model_->commandCandidates();
    for (int i = 0; i < entries.size(); ++i) {
      auto* item = new QListWidgetItem(
          QStringLiteral("/") + QString::fromStdString(entries[i].command.command) +
              QStringLiteral("  — ") + QString::fromStdString(entries[i].command.description) +
              QStringLiteral("   ") + entries[i].botName,
          list);
      item->setData(Qt::UserRole, i);
    }
    connect(list, &QListWidget::itemClicked, this, [this, entries](QListWidgetItem* item) {
      const QVariant v = item->data(Qt::UserRole);
      // Header rows hold no index, so a click on one picks nothing.
      if (v.isValid()) model_->pickCommand(entries[v.toInt()]);
    });
  }
  // Has to be set before placePopup(), which works on popup_ and returns at once if it is empty.
  popup_ = list;
  placePopup();
  list->show();
  list->raise();
}

void ComposerWidget::placePopup() {
  if (!popup_ || !window()) return;
  // During a recording the field is hidden and there is no place to attach the list to.
  if (!field_->isVisible()) {
    popup_->hide();
    return;
  }
  auto* list = static_cast<QListWidget*>(popup_.data());
  int rows = 0;
  for (int i = 0; i < list->count(); ++i) rows += list->sizeHintForRow(i);
  // The height follows the rows up to the limit. A 20-pixel header and three rows of 44 make 152,
  // and with a frame of 1 that gives 152 + 2 + 16 = 170; six such rows exceed 240 and scroll.
  const int height = std::min(kPopupMaxHeight, rows + 2 * list->frameWidth() + 16);
  const QPoint topLeft = field_->mapTo(window(), QPoint(0, 0));
  // Reaches from the field's left edge to 8 pixels before the window's right edge: in an 800-pixel
  // window with the field at x = 90 that is 702. The setGeometry() call below never goes under
  // 120.
  const int width = window()->width() - topLeft.x() - 8;
  // Above the whole composer: the reply chip and the pending strip stay in sight.
  const int top = std::max(0, mapTo(window(), QPoint(0, 0)).y() - height);
  popup_->setGeometry(topLeft.x(), top, std::max(width, 120), height);
}

// ---- drop target

AttachmentDropTarget::AttachmentDropTarget(std::shared_ptr<AttachmentDropSink> sink, QWidget* child,
                                           QWidget* parent)
    : QWidget(parent), sink_(std::move(sink)), child_(child) {
  setAcceptDrops(true);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  // The child changes its parent and from now on is destroyed together with this widget.
  child_->setParent(this);
  layout->addWidget(child_);
  // The overlay is left out of the layout so that it can lie over the child. Its geometry is
  // therefore set by hand in setDragging() and resizeEvent().
  overlay_ = new QWidget(this);
  overlay_->setObjectName(QStringLiteral("attachmentDropOverlay"));
  overlay_->setAttribute(Qt::WA_TransparentForMouseEvents);
  // Grey tells the user that a drop will not be taken because there is no handler. The colour is
  // chosen once, when the widget is built.
  const QColor primary = sink_ && sink_->hasHandler() ? primaryOf(this) : QColor(0x9E, 0x9E, 0x9E);
  QColor wash = primary;
  wash.setAlphaF(0.10f);
  // The 10 percent opacity survives only in the HexArgb form; the plain colour name would drop it
  // and cover the chat completely.
  overlay_->setStyleSheet(QStringLiteral("QWidget#attachmentDropOverlay { background: %1; }")
                              .arg(wash.name(QColor::HexArgb)));
  auto* centre = new QVBoxLayout(overlay_);
  auto* card = new QLabel(QStringLiteral("\u2B07\n") + KivL10n::ofOrEnglish(this)->attachDropHere(), overlay_);
  card->setAlignment(Qt::AlignCenter);
  card->setStyleSheet(
      QStringLiteral(
          "QLabel { background: palette(base); border: 2px solid %1; border-radius: 16px;"
          " padding: 16px; color: %1; font-size: 16px; }")
          .arg(primary.name()));
  centre->addWidget(card, 0, Qt::AlignCenter);
  overlay_->hide();
}

bool AttachmentDropTarget::counts(const QPoint& pos) const {
  // Only where the window's topmost widget is our own content: a covered chat or the
  // neighbouring pane does not react.
  QWidget* w = window();
  if (!w) return false;
  // The position arrives in this widget's coordinates and is mapped to the window. The walk then
  // goes from the widget found there up through its parents: meeting the child or the overlay
  // first means our content, while reaching this widget or the top without them means something
  // else.
  QWidget* hit = w->childAt(mapTo(w, pos));
  for (QWidget* p = hit; p; p = p->parentWidget()) {
    if (p == child_ || p == overlay_) return true;
    if (p == this) return false;
  }
  return false;
}

void AttachmentDropTarget::setDragging(bool value) {
  dragging_ = value;
  // Sized before it is shown, since the overlay is in no layout, and raised afterwards so that it
  // lies above the child.
  overlay_->setGeometry(rect());
  overlay_->setVisible(value);
  if (value) overlay_->raise();
}

void AttachmentDropTarget::dragEnterEvent(QDragEnterEvent* event) {
  // Only drags that carry URLs are taken; dragged text, for example, is left unaccepted here.
  if (!event->mimeData()->hasUrls() || !counts(event->position().toPoint())) return;
  event->acceptProposedAction();
  setDragging(true);
}

void AttachmentDropTarget::dragMoveEvent(QDragMoveEvent* event) {
  if (counts(event->position().toPoint())) {
    event->acceptProposedAction();
  } else {
    // Ignoring the move tells the drag source that nothing would be dropped here, and the overlay
    // goes away at the same time.
    event->ignore();
    setDragging(false);
  }
}

void AttachmentDropTarget::dragLeaveEvent(QDragLeaveEvent*) {
  setDragging(false);
}

void AttachmentDropTarget::dropEvent(QDropEvent* event) {
  // The overlay is taken down first, so it disappears however the drop ends; no leave event
  // follows a drop.
  setDragging(false);
  if (!counts(event->position().toPoint()) || !sink_ || !sink_->hasHandler()) return;
  // Collects every regular local file with its name, size and path. No limit on count or size is
  // applied here; the handler receives the full list.
  QList<AttachmentCandidate> candidates;
  for (const QUrl& url : event->mimeData()->urls()) {
    if (!url.isLocalFile()) continue;
    const QFileInfo info(url.toLocalFile());
    // Folders and vanished files have no length: skipped without a word.
    if (!info.isFile()) continue;
    candidates.append({info.fileName(), info.size(), info.filePath()});
  }
  event->acceptProposedAction();
  // A drop of nothing but folders or web links is accepted, but the handler is not called with an
  // empty list. The task runs detached, as a drop event cannot wait for it.
  if (!candidates.isEmpty()) async::detach(sink_->handler()(std::move(candidates)));
}

void AttachmentDropTarget::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // Keeps the overlay covering everything if the window changes size during a drag.
  overlay_->setGeometry(rect());
}

}  // namespace kiv::messenger
