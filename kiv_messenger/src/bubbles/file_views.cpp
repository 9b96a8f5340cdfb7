/*
 * Shows chat attachments to the user: a sheet with open and save buttons, a text preview screen
 * and a black full-screen picture viewer. openAttachment picks the preview or the sheet, and both
 * send their open and save clicks through runOpen and runSave, which detach a runFileAction and
 * report through a snack bar. Full pages go through one replaceable presenter function. A download
 * can outlast the widget that began it, so coroutines and callbacks hold copies of the FileActions
 * and the attachment, and reach widgets through a QPointer.
 */
#include "bubbles/file_views.h"

#include <QDialog>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include "async/detach.h"
#include "bubbles/attachment_views.h"
#include "bubbles/bubble_rules.h"
#include "i18n/kiv_l10n.h"
#include "ui/icons.h"
#include "ui/theme_access.h"
#include "ui/shared_components.h"

namespace kiv::messenger {

namespace {

// One function-local presenter serves the whole process. It comes back by reference so that
// setPagePresenter can assign over it, and a replacement applies to pages presented from then on.
PagePresenter& presenter() {
  static PagePresenter p = [](QWidget* context, QWidget* page) {
    // Qt::Window keeps the page a top-level window although it has a parent, and the parent
    // destroys it along with the context's window. Without a context there is no parent, so
    // WA_DeleteOnClose is what frees the page.
    page->setParent(context ? context->window() : nullptr, Qt::Window);
    page->setAttribute(Qt::WA_DeleteOnClose);
    if (context) page->resize(context->window()->size());
    page->show();
    // Focus goes to the page itself, so that its own key handling, such as Escape in the picture
    // viewer, works before any click.
    page->setFocus();
  };
  return p;
}

// A bar with a text and one action, over the bottom of the window, until used or closed.
class ActionSnackBar : public QWidget {
 public:
  // The bar lays itself out, takes its place and shows itself here, so a bare `new` is enough to
  // use it. The window owns it as a child until one of its buttons calls deleteLater.
  ActionSnackBar(QWidget* window, const QString& text, const QString& actionLabel, std::function<void()> action)
      : QWidget(window) {
    setObjectName(QStringLiteral("actionSnackBar"));
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("#actionSnackBar { background: #323232; border-radius: 6px; }"
                                 "QLabel { color: white; } QPushButton { color: #8ab4f8; border: none; }"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 8, 8, 8);
    auto* label = new QLabel(text, this);
    // The text may name a file, and QLabel's automatic format detection would render markup found
    // in that name.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    row->addWidget(label, 1);
    auto* button = new QPushButton(actionLabel, this);
    button->setObjectName(QStringLiteral("snackAction"));
    row->addWidget(button);
    auto* close = new QPushButton(QStringLiteral("✕"), this);
    close->setObjectName(QStringLiteral("snackClose"));
    row->addWidget(close);
    connect(button, &QPushButton::clicked, this, [this, action] {
      // The action runs first. deleteLater waits for the event loop, so the button is still there
      // when its own click handler returns.
      if (action) action();
      deleteLater();
    });
    connect(close, &QPushButton::clicked, this, &QWidget::deleteLater);
    // Leaves 16 pixels on each side up to a width of 560: a 500-pixel window gives a bar of 468,
    // an 800-pixel one a bar of 560.
    const int w = std::min(window->width() - 32, 560);
    resize(w, sizeHint().height());
    move((window->width() - w) / 2, window->height() - height() - 16);
    show();
    raise();
  }
};

// Holds its widget weakly, because the outcome of a download may arrive after the widget is gone;
// the message is then dropped.
class SnackFeedback final : public FileActionFeedback {
 public:
  explicit SnackFeedback(QWidget* context) : context_(context) {}
  void show(const QString& text, std::optional<QString> actionLabel, std::function<void()> action) override {
    if (!context_) return;
    if (actionLabel) {
      new ActionSnackBar(context_->window(), text, *actionLabel, std::move(action));
    } else {
      SnackBarHost::of(context_).show(text, std::chrono::seconds(3));
    }
  }

 private:
  QPointer<QWidget> context_;
};

// Both parameters are taken by value, so the coroutine frame owns them across the wait, whatever
// becomes of the lambda that started it.
QCoro::Task<std::optional<QString>> asSavedPath(FileActions actions, proto::AttachmentRef a) {
  QString path = co_await actions.saveToDisk(a);
  co_return std::optional<QString>(path);
}

// Gives opening the same shape as saving, so that runFileAction can run either one; there is no
// path to report.
QCoro::Task<std::optional<QString>> asNoPath(FileActions actions, proto::AttachmentRef a) {
  co_await actions.openExternally(a);
  co_return std::nullopt;
}

void runOpen(QWidget* context, FileActions actions, proto::AttachmentRef a) {
  async::detach(runFileAction([actions, a] { return asNoPath(actions, a); }, snackFeedback(context),
                              KivL10n::ofOrEnglish(context), false, {}));
}

// The answer is not shown: the folder opens or it does not.
QCoro::Task<> revealQuietly(std::shared_ptr<DesktopFileOperations> desktop, QString path) {
  const bool shown = co_await desktop->revealInFolder(path);
  (void)shown;
}

void runSave(QWidget* context, FileActions actions, proto::AttachmentRef a) {
  // The reveal callback may wait in a snack bar long after the save is done. It shares ownership
  // of the desktop object, so it needs neither the screen nor the FileActions by then.
  auto desktop = actions.desktop();
  async::detach(runFileAction([actions, a] { return asSavedPath(actions, a); }, snackFeedback(context),
                              KivL10n::ofOrEnglish(context), true,
                              [desktop](QString path) { async::detach(revealQuietly(desktop, path)); }));
}

// The controls are stripped before the test for emptiness, so a name made of nothing but them also
// falls back to the unnamed text.
QString shownName(const proto::AttachmentRef& a, const KivL10n& s) {
  const QString name = shownFileName(QString::fromStdString(a.originalFilename));
  return name.isEmpty() ? s.fileUnnamed() : name;
}

}  // namespace

// The function must not be empty: presentPage calls it unchecked, and an empty std::function
// throws std::bad_function_call.
void setPagePresenter(PagePresenter p) { presenter() = std::move(p); }
void presentPage(QWidget* context, QWidget* page) { presenter()(context, page); }

std::shared_ptr<FileActionFeedback> snackFeedback(QWidget* context) { return std::make_shared<SnackFeedback>(context); }

void openAttachment(QWidget* context, FileActions actions, proto::AttachmentRef a) {
  // The choice rests on the name, type and size that came with the attachment; nothing has been
  // downloaded yet.
  if (isTextPreviewable(QString::fromStdString(a.originalFilename), QString::fromStdString(a.mimeType),
                        a.sizeBytes)) {
    // Created without a parent, since the presenter decides where the page belongs. The download
    // begins in the constructor, before the page is shown.
    presentPage(context, new FilePreviewScreen(a, actions));
  } else {
    showFileActionsSheet(context, std::move(actions), std::move(a));
  }
}

// `context` is kept apart from the parent because the sheet closes on a click, while the snack bar
// must appear over the widget beneath it.
FileActionsSheet::FileActionsSheet(QWidget* context, FileActions actions, proto::AttachmentRef a, QWidget* parent)
    : QWidget(parent), context_(context) {
  setObjectName(QStringLiteral("fileActionsSheet"));
  const auto s = KivL10n::ofOrEnglish(context);
  auto* column = new QVBoxLayout(this);
  auto* header = new QHBoxLayout;
  auto* icon = new QLabel(this);
  followTheme(icon, [icon] { icon->setPixmap(iconPixmap(Icon::document, 28, QColor::fromRgba(inkOf(icon).ink(0xCC)))); });
  header->addWidget(icon, 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout;
  auto* name = new QLabel(shownName(a, *s), this);
  name->setTextFormat(Qt::PlainText);
  name->setWordWrap(true);
  name->setObjectName(QStringLiteral("fileSheetName"));
  texts->addWidget(name);
  auto* size = new QLabel(formatSize(a.sizeBytes), this);
  size->setObjectName(QStringLiteral("fileSheetSize"));
  texts->addWidget(size);
  header->addLayout(texts, 1);
  column->addLayout(header);
  column->addWidget(kivDivider(this));
  auto* open = new QPushButton(s->fileOpenExternal(), this);
  open->setObjectName(QStringLiteral("fileSheetOpen"));
  auto* save = new QPushButton(s->fileSaveToDisk(), this);
  save->setObjectName(QStringLiteral("fileSheetSave"));
  for (auto [b, glyph] : {std::pair{open, Icon::openInNew}, std::pair{save, Icon::arrowDown}}) {
    b->setFlat(true);
    b->setStyleSheet(QStringLiteral("text-align: left; padding: 10px;"));
    b->setIconSize(QSize(20, 20));
    followTheme(b, [b, glyph] { b->setIcon(QIcon(iconPixmap(glyph, 20, QColor::fromRgba(inkOf(b).ink(0xCC))))); });
    column->addWidget(b);
  }
  // The close request goes first, but context_ and the captured copies are read after it, so a
  // handler of closeRequested must not delete the sheet on the spot. The same holds for saving.
  connect(open, &QPushButton::clicked, this, [this, actions, a] {
    Q_EMIT closeRequested();
    runOpen(context_, actions, a);
  });
  connect(save, &QPushButton::clicked, this, [this, actions, a] {
    Q_EMIT closeRequested();
    runSave(context_, actions, a);
  });
}

void showFileActionsSheet(QWidget* context, FileActions actions, proto::AttachmentRef a) {
  auto* sheet = new FileActionsSheet(context, std::move(actions), std::move(a));
  QObject::connect(sheet, &FileActionsSheet::closeRequested, sheet, [sheet] {
    // The window is looked up when the signal comes, not when connecting, because the sheet sits
    // in no dialog until showKivModalSheet has run.
    if (auto* dialog = qobject_cast<QDialog*>(sheet->window())) dialog->accept();
  });
  showKivModalSheet(context, sheet);
}

// wrap_ is worked out from attachment_, as `a` has already been moved from. This relies on
// attachment_ being declared before wrap_.
FilePreviewScreen::FilePreviewScreen(proto::AttachmentRef a, FileActions actions, QWidget* parent)
    : QWidget(parent), attachment_(std::move(a)), actions_(std::move(actions)),
      wrap_(wrapsLinesByDefault(QString::fromStdString(attachment_.originalFilename))) {
  setObjectName(QStringLiteral("filePreviewScreen"));
  const auto s = KivL10n::ofOrEnglish(parent);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  auto* bar = new QHBoxLayout;
  bar->setContentsMargins(8, 4, 8, 4);
  auto* back = new QToolButton(this);
  back->setAutoRaise(true);
  back->setIconSize(QSize(24, 24));
  followTheme(back, [back] { back->setIcon(QIcon(iconPixmap(Icon::arrowBack, 24, QColor::fromRgba(inkOf(back).ink(0xEE))))); });
  connect(back, &QToolButton::clicked, this, &QWidget::close);
  bar->addWidget(back);
  auto* title = new QLabel(this);
  title->setTextFormat(Qt::PlainText);
  // Shortened once to 400 pixels, so that a long file name does not force the window to grow.
  title->setText(title->fontMetrics().elidedText(shownName(attachment_, *s), Qt::ElideRight, 400));
  bar->addWidget(title, 1);
  wrapToggle_ = new QToolButton(this);
  wrapToggle_->setObjectName(QStringLiteral("filePreviewWrapToggle"));
  wrapToggle_->setText(QStringLiteral("↩"));
  wrapToggle_->setCheckable(true);
  bar->addWidget(wrapToggle_);
  auto* open = new QToolButton(this);
  open->setText(QStringLiteral("↗"));
  open->setToolTip(s->fileOpenExternal());
  bar->addWidget(open);
  auto* save = new QToolButton(this);
  save->setText(QStringLiteral("⬇"));
  save->setToolTip(s->fileSaveToDisk());
  bar->addWidget(save);
  column->addLayout(bar);
  stack_ = new QStackedWidget(this);
  auto* loading = new QLabel(QStringLiteral("…"), this);
  loading->setAlignment(Qt::AlignCenter);
  auto* failed = new QLabel(s->fileCouldNotOpen(), this);
  failed->setObjectName(QStringLiteral("filePreviewError"));
  failed->setAlignment(Qt::AlignCenter);
  editor_ = new QPlainTextEdit(this);
  editor_->setReadOnly(true);
  editor_->setObjectName(QStringLiteral("filePreviewText"));
  QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  mono.setPointSize(13);
  editor_->setFont(mono);
  editor_->document()->setDocumentMargin(12);
  // The order of these calls fixes the indexes that loadText uses: 0 loading, 1 failed, 2 text.
  stack_->addWidget(loading);
  stack_->addWidget(failed);
  stack_->addWidget(editor_);
  cutNote_ = new QLabel(s->filePreviewLinesCut(formatSize(attachment_.sizeBytes)), this);
  cutNote_->setObjectName(QStringLiteral("filePreviewCutNote"));
  cutNote_->setTextFormat(Qt::PlainText);
  cutNote_->setWordWrap(true);
  cutNote_->setContentsMargins(12, 0, 12, 4);
  cutNote_->hide();
  column->addWidget(cutNote_);
  column->addWidget(stack_, 1);
  // The checkable button has already flipped itself by now, so the new state is taken from wrap_
  // and setWrap brings the two together. Listening to `toggled` instead would call back into this
  // handler from setChecked.
  connect(wrapToggle_, &QToolButton::clicked, this, [this] { setWrap(!wrap_); });
  connect(open, &QToolButton::clicked, this, [this] { runOpen(this, actions_, attachment_); });
  connect(save, &QToolButton::clicked, this, [this] { runSave(this, actions_, attachment_); });
  // Needs both the toggle and the editor to exist, as setWrap writes to each.
  setWrap(wrap_);
  // Comes last because a QCoro task runs at once up to its first wait, and may even finish here,
  // writing to the stack, the editor and the note.
  loadText(QPointer<FilePreviewScreen>(this), actions_, attachment_);
}

void FilePreviewScreen::setWrap(bool wrap) {
  wrap_ = wrap;
  const auto s = KivL10n::ofOrEnglish(this);
  wrapToggle_->setChecked(wrap);
  wrapToggle_->setToolTip(wrap ? s->fileNoWrapLines() : s->fileWrapLines());
  editor_->setLineWrapMode(wrap ? QPlainTextEdit::WidgetWidth : QPlainTextEdit::NoWrap);
}

QString FilePreviewScreen::text() const { return editor_->toPlainText(); }

// Static, with the screen passed as a QPointer, because the user can close the page during the
// download and a coroutine using `this` would then touch freed memory.
QCoro::Task<> FilePreviewScreen::loadText(QPointer<FilePreviewScreen> self, FileActions actions,
                                          proto::AttachmentRef a) {
  std::optional<QString> text;
  try {
    QString loaded = co_await actions.loadTextPreview(a);
    text = loaded;
  } catch (...) {
    // Whatever went wrong, the user gets the same error page.
    text.reset();
  }
  // Must stay between the wait and the first use of a member.
  if (!self) co_return;
  if (text) {
    // Megabytes of one line stall the window, wrapped or not: such lines are cut with "…" and a
    // note gives the file's real size.
    const bool cut = hasVeryLongLine(*text);
    // A file of one 50,000-unit line keeps its first 10,000 units and the ellipsis. From here on
    // text() returns the shortened text, not the file's content.
    if (cut) *text = cutLongLines(*text);
    self->cutNote_->setVisible(cut);
    self->editor_->setPlainText(*text);
    self->body_ = Body::text;
    self->stack_->setCurrentIndex(2);
  } else {
    self->body_ = Body::failed;
    self->stack_->setCurrentIndex(1);
  }
}

namespace {

// Takes no parent of its own; showFullscreenViewer hands it to the presenter, which sets one and
// shows it.
class FullscreenViewer : public QWidget {
 public:
  FullscreenViewer(const proto::AttachmentRef& a, ThumbnailDownloader thumb, FullDownloader full) {
    setObjectName(QStringLiteral("fullscreenViewer"));
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::black);
    setPalette(pal);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    auto* back = new QToolButton(this);
    back->setIcon(QIcon(iconPixmap(Icon::arrowBack, 24, Qt::white)));
    back->setIconSize(QSize(24, 24));
    back->setStyleSheet(QStringLiteral("border: none; padding: 8px;"));
    connect(back, &QToolButton::clicked, this, &QWidget::close);
    column->addWidget(back, 0, Qt::AlignLeft);
    column->addWidget(new MxcPicture(QString::fromStdString(a.mxcUrl), true, std::move(thumb), std::move(full),
                                     Qt::white, 0, true, this),
                      1);
    // Lets a click or Tab give the page focus again, so that Escape keeps reaching keyPressEvent.
    setFocusPolicy(Qt::StrongFocus);
  }

 protected:
  void keyPressEvent(QKeyEvent* event) override {
    if (event->key() == Qt::Key_Escape) {
      close();
      return;
    }
    QWidget::keyPressEvent(event);
  }
};

}  // namespace

void showFullscreenViewer(QWidget* context, const proto::AttachmentRef& a, ThumbnailDownloader thumb,
                          FullDownloader full) {
  presentPage(context, new FullscreenViewer(a, std::move(thumb), std::move(full)));
}

}  // namespace kiv::messenger
