/*
 * Lets the user manage sticker packs, shown as cards with picture tiles. A click starts a
 * StickerPacksModel task, which asks for a name or a yes and then runs the change in guarded(),
 * where the busy flag is set and failures become messages. A successful change reloads the whole
 * list, and changed() makes the screen redraw itself from the model. Dialogs, file picker and
 * snack bar reach the model as functions, which the screen supplies where the caller gave none.
 * Tasks hold QPointers, since the page can go while they wait.
 */
#include "stickers/sticker_packs_screen.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "async/detach.h"
#include "bubbles/attachment_views.h"
#include "client/client.h"
#include "composer/composer_widget.h"
#include "i18n/kiv_l10n.h"
#include "messages/attachments/mxc_image_provider.h"
#include "protocol/errors/sticker_rejected_exception.h"
#include "runtime/kiv_messenger.h"
#include "ui/icons.h"
#include "ui/kiv_questions.h"
#include "ui/page_skeleton.h"
#include "ui/shared_components.h"
#include "ui/theme_access.h"
#include "utils/on_worker.h"
#include "widgets/route_observer.h"

namespace kiv::messenger {

// ---- rules

QString stickerAliasFromFilename(const QString& fileName) {
  // "My Cat (1).PNG" loses its ending, becomes "my cat (1)", then "my_cat_1_", and comes out as
  // "my_cat_1". A name with no Latin letters, digits or underscores comes out empty.
  QString name = fileName;
  // A dot in first place does not count as the start of an ending: ".png" is kept whole here and
  // ends up as "png", not as an empty name.
  if (const auto dot = name.lastIndexOf(QLatin1Char('.')); dot > 0) name.truncate(dot);
  name = name.toLower();
  static const QRegularExpression other(QStringLiteral("[^a-z0-9_]+"));
  static const QRegularExpression underscores(QStringLiteral("_+"));
  name.replace(other, QStringLiteral("_"));
  // The first pass keeps underscores that were already there, so "a_-_b" is "a___b" at this point
  // and becomes "a_b". It also leaves at most one underscore at either end, which is why removing
  // a single character below is enough.
  name.replace(underscores, QStringLiteral("_"));
  if (name.startsWith(QLatin1Char('_'))) name.remove(0, 1);
  if (name.endsWith(QLatin1Char('_'))) name.chop(1);
  return name;
}

QImage decodeStickerPreview(const QByteArray& bytes) {
  // Bounded by the box it is shown in, so a sliver (8192 x 1) is refused rather than grown
  // to gigapixels.
  const QSize box(kStickerPreviewMaxWidth, kStickerPreviewHeight);
  QImage image;
  try {
    image = decodeAttachmentImage(bytes, box);
  } catch (const std::exception&) {
    return {};
  }
  // Shrinks only. A picture twice as high as the box and no wider than it is halved both ways,
  // while one that fits keeps its own size.
  if (image.width() > box.width() || image.height() > box.height()) {
    image = image.scaled(box, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  }
  return image;
}

// Turns each failure, in the decoder or in the worker, into a null image, so callers need one
// isNull() check and no try block. The result stays a QImage, because a QPixmap belongs to the GUI
// thread.
QCoro::Task<QImage> stickerPreview(QByteArray bytes) {
  try {
    auto decoding = onWorker([bytes] { return decodeStickerPreview(bytes); });
    QImage image = co_await std::move(decoding);
    co_return image;
  } catch (...) {
    co_return QImage();
  }
}

// ---- the model

namespace {

// The facade's changes as plain tasks for the guarded run.
// (The calls are named before they are awaited: GCC 12 destroys temporaries of an awaited
// expression twice.)
QCoro::Task<> createOn(std::shared_ptr<KivMessengerStickers> f, QString name) {
  // The returned pack is dropped, since guarded() reloads the list after a success. The facade and
  // the name are parameters, so they live in this task's frame and do not depend on the lambda
  // that started it.
  auto call = f->createPack(std::move(name));
  co_await std::move(call);
}
QCoro::Task<> renameOn(std::shared_ptr<KivMessengerStickers> f, std::int64_t packId, QString name) {
  auto call = f->renamePack(packId, std::move(name));
  co_await std::move(call);
}
QCoro::Task<> addOn(std::shared_ptr<KivMessengerStickers> f, std::int64_t packId, PickedAttachment file,
                    QString alias) {
  auto call = f->addSticker(packId, file.bytes, file.mimeType, std::move(alias));
  co_await std::move(call);
}

}  // namespace

StickerPacksModel::StickerPacksModel(StickerPacksServices services, QObject* parent)
    : QObject(parent), services_(std::move(services)) {
  // The facade must be in place before reload() below, which uses it at once. The other functions
  // may stay empty: without prompt, confirm or pickFile the matching action ends quietly, and
  // without snackHost no message is shown.
  if (!services_.facade) services_.facade = KivMessenger::stickers();
  if (!services_.reportError) {
    services_.reportError = [](std::exception_ptr e, const ErrorTags& tags) {
      KivMessenger::runtime().reportError(std::move(e), tags);
    };
  }
  reload();
}

std::shared_ptr<const KivL10n> StickerPacksModel::strings() const {
  // Falls back to English both when no function was given and when the function returns null.
  auto s = services_.strings ? services_.strings() : nullptr;
  return s ? s : KivL10n::forLanguage(UiLanguage::en);
}

void StickerPacksModel::setBusy(bool busy) {
  // Repeats are swallowed because each changed() makes the screen redraw, which in the ready state
  // means building the cards anew.
  if (busy_ == busy) return;
  busy_ = busy;
  Q_EMIT changed();
}

// Can be called while an earlier load is still running. Each call raises generation_, and
// runLoad() compares its own number after the wait: with loads 4 and 5 running, the answer to 4 is
// dropped whenever it arrives.
void StickerPacksModel::reload() {
  // Set and announced before the task starts, since the task may finish inside detach() and its
  // result must not be overwritten with loading.
  load_ = Load::loading;
  Q_EMIT changed();
  async::detach(runLoad(QPointer<StickerPacksModel>(this), ++generation_));
}

QCoro::Task<> StickerPacksModel::runLoad(QPointer<StickerPacksModel> self, int generation) {
  std::vector<proto::StickerPackView> packs;
  bool failed = false;
  try {
    auto listing = self->services_.facade->listMyPacks();
    auto awaited = co_await std::move(listing);
    packs = std::move(awaited);
  } catch (...) {
    failed = true;  // shown with Retry, not reported
  }
  if (!self || self->closed_ || self->generation_ != generation) co_return;
  self->load_ = failed ? Load::failed : Load::ready;
  // A failed load leaves the previous packs in place; load_ is what keeps the screen from showing
  // them.
  if (!failed) self->packs_ = std::move(packs);
  Q_EMIT self->changed();
}

// The single way to the server for changes. While one runs, a second is dropped without a message,
// so callers need not test busy_ again after their dialogs. The change is started inside the try
// block, so an exception thrown before its first wait is handled like a later one.
QCoro::Task<> StickerPacksModel::guarded(QPointer<StickerPacksModel> self, std::function<QCoro::Task<>()> change) {
  if (!self || self->busy_ || self->closed_) co_return;
  self->setBusy(true);
  // Taken before the call: the messages still appear after the page that asked has gone.
  const auto strings = self->strings();
  const auto snack = self->services_.snackHost ? self->services_.snackHost() : std::function<void(QString)>();
  const auto report = self->services_.reportError;
  std::optional<QString> message;
  try {
    auto running = change();
    co_await std::move(running);
    if (!self || self->closed_) co_return;
    // A success redraws from the server's list and not from the answer to the change. The load is
    // only started here, so the busy flag is released below without waiting for it.
    self->reload();
  } catch (const proto::StickerRejectedException& rejected) {
    // A refusal by the server is an expected answer: its own text is shown and nothing is
    // reported. Other exceptions are reported and shown with a general message.
    message = QString::fromStdString(rejected.detail);
  } catch (...) {
    if (report) report(std::current_exception(), {{"kiv.screen", "stickerPacks"}});
    message = strings->stickersChangeFailed();
  }
  // A failure is told even when the page has gone: the host is the window's, taken above.
  if (message && snack) snack(*message);
  if (!self || self->closed_) co_return;
  // Reached after success and failure alike while the model is open; without it the buttons would
  // stay disabled.
  self->setBusy(false);
}

// Gives a trimmed, non-empty text or nothing. Nothing covers a cancel, blank input, a missing
// prompt, a running change and a model that has gone, so callers have one case to test. "  Cats "
// comes back as "Cats".
QCoro::Task<std::optional<QString>> StickerPacksModel::ask(QPointer<StickerPacksModel> self, StickerPrompt prompt) {
  if (!self || self->busy_ || !self->services_.prompt) co_return std::nullopt;
  auto asking = self->services_.prompt(std::move(prompt));
  std::optional<QString> answer = co_await std::move(asking);
  if (!self || !answer) co_return std::nullopt;
  const QString text = answer->trimmed();
  if (text.isEmpty()) co_return std::nullopt;  // blank is a cancel
  co_return text;
}

// The busy flag is not held while the dialog is open. If another change has started by the time
// the name is given, guarded() drops this one.
QCoro::Task<> StickerPacksModel::createPack() {
  QPointer<StickerPacksModel> self(this);
  const auto s = strings();
  auto asking = ask(self, {.title = s->stickersNewPack(), .label = s->stickersPackName()});
  const auto name = co_await std::move(asking);
  if (!self || !name) co_return;
  // Copied into the lambda, so the facade outlives the model if the page goes during the request.
  auto facade = services_.facade;
  auto running = guarded(self, std::function<QCoro::Task<>()>([facade, n = *name] { return createOn(facade, n); }));
  co_await std::move(running);
}

// The pack is taken by value, because a reload during the dialog replaces the list it came from.
QCoro::Task<> StickerPacksModel::renamePack(proto::StickerPack pack) {
  QPointer<StickerPacksModel> self(this);
  const auto s = strings();
  auto asking = ask(self, {.title = s->stickersRename(),
                           .label = s->stickersPackName(),
                           .initial = QString::fromStdString(pack.name)});
  const auto name = co_await std::move(asking);
  if (!self || !name || !pack.id) co_return;
  auto facade = services_.facade;
  const std::int64_t id = *pack.id;
  auto running = guarded(self, std::function<QCoro::Task<>()>([facade, id, n = *name] { return renameOn(facade, id, n); }));
  co_await std::move(running);
}

QCoro::Task<> StickerPacksModel::deletePack(proto::StickerPack pack) {
  QPointer<StickerPacksModel> self(this);
  // A pack without an id cannot be named to the server, so the question is not asked at all.
  if (busy_ || !services_.confirm || !pack.id) co_return;
  auto asking = services_.confirm(strings()->stickersDeletePackQuestion(QString::fromStdString(pack.name)));
  const bool yes = co_await std::move(asking);
  if (!self || !yes) co_return;
  auto facade = services_.facade;
  auto running = guarded(self, std::function<QCoro::Task<>()>([facade, id = *pack.id] { return facade->deletePack(id); }));
  co_await std::move(running);
}

// Goes through three waits: the file, its name, then the upload. The model is checked after the
// first two before its members are used again, and leaving the picker or the prompt empty ends the
// action with nothing sent.
QCoro::Task<> StickerPacksModel::addSticker(std::int64_t packId) {
  QPointer<StickerPacksModel> self(this);
  if (busy_ || !services_.pickFile) co_return;
  // The pick comes first and is not guarded: the busy flag covers only the server's change.
  auto picking = services_.pickFile(1);
  AttachmentPickOutcome picked = co_await std::move(picking);
  if (!self || self->closed_ || picked.attachments.isEmpty()) co_return;
  PickedAttachment file = picked.attachments.front();
  const auto s = strings();
  // The suggested name comes from the file name and may be empty; ask() then treats saving it
  // unchanged as a cancel.
  auto asking = ask(self, {.title = s->stickersAdd(),
                           .label = s->stickersStickerName(),
                           .initial = stickerAliasFromFilename(file.fileName),
                           .hint = s->stickersAliasHint(),
                           .preview = file.bytes});
  const auto alias = co_await std::move(asking);
  if (!self || !alias) co_return;
  auto facade = services_.facade;
  auto running = guarded(self, std::function<QCoro::Task<>()>([facade, packId, file, a = *alias] { return addOn(facade, packId, file, a); }));
  co_await std::move(running);
}

// Follows deletePack(): id check, question, then guarded(). The sticker is a copy, so its id and
// alias stay valid if the cards are rebuilt meanwhile.
QCoro::Task<> StickerPacksModel::removeSticker(proto::Sticker sticker) {
  QPointer<StickerPacksModel> self(this);
  if (busy_ || !services_.confirm || !sticker.id) co_return;
  auto asking = services_.confirm(strings()->stickersRemoveQuestion(QString::fromStdString(sticker.alias)));
  const bool yes = co_await std::move(asking);
  if (!self || !yes) co_return;
  auto facade = services_.facade;
  auto running = guarded(self, std::function<QCoro::Task<>()>([facade, id = *sticker.id] { return facade->removeSticker(id); }));
  co_await std::move(running);
}

// ---- dialogs

namespace {

// The dialog can be closed before decoding ends, so the label is tested after the wait. Bytes that
// cannot be decoded give the placeholder icon and the "broken" property instead of an empty space.
QCoro::Task<> fillStickerPreview(QPointer<QLabel> preview, QByteArray bytes, QColor ink) {
  auto decoding = stickerPreview(std::move(bytes));
  const QImage image = co_await std::move(decoding);
  if (!preview) co_return;
  if (image.isNull()) {
    preview->setPixmap(iconPixmap(Icon::image, 48, ink));
    preview->setProperty("broken", true);
  } else {
    preview->setPixmap(QPixmap::fromImage(image));
  }
}

}  // namespace

QCoro::Task<std::optional<QString>> showStickerPrompt(QWidget* context, StickerPrompt prompt) {
  const auto s = KivL10n::ofOrEnglish(context);
  QPointer<QDialog> dialog = new QDialog(context ? context->window() : nullptr);
  dialog->setObjectName(QStringLiteral("stickerPrompt"));
  dialog->setWindowTitle(prompt.title);
  dialog->setMinimumWidth(320);
  auto* column = new QVBoxLayout(dialog);
  auto* title = new QLabel(prompt.title, dialog);
  title->setTextFormat(Qt::PlainText);
  QFont tf = title->font();
  tf.setPixelSize(18);
  tf.setWeight(QFont::DemiBold);
  title->setFont(tf);
  column->addWidget(title);
  QPointer<QLabel> preview;
  if (prompt.preview) {
    preview = new QLabel(dialog);
    preview->setObjectName(QStringLiteral("stickerPromptPreview"));
    // The label starts empty, and the fixed height reserves its room so the dialog does not jump
    // when the picture arrives.
    preview->setFixedHeight(kStickerPreviewHeight);
    preview->setAlignment(Qt::AlignCenter);
    column->addWidget(preview);
  }
  auto* label = new QLabel(prompt.label, dialog);
  label->setTextFormat(Qt::PlainText);
  column->addWidget(label);
  auto* field = new QLineEdit(prompt.initial, dialog);
  field->setObjectName(QStringLiteral("stickerPromptField"));
  column->addWidget(field);
  if (!prompt.hint.isEmpty()) {
    auto* hint = new QLabel(prompt.hint, dialog);
    hint->setTextFormat(Qt::PlainText);
    hint->setWordWrap(true);
    QPalette pal = hint->palette();
    pal.setColor(QPalette::WindowText, QColor::fromRgba(schemeOf(dialog).onSurfaceVariant.value_or(0xFF6B6B6B)));
    hint->setPalette(pal);
    column->addWidget(hint);
  }
  auto* buttons = new QDialogButtonBox(dialog);
  buttons->addButton(s->dialogCancel(), QDialogButtonBox::RejectRole);
  auto* save = buttons->addButton(s->dialogSave(), QDialogButtonBox::AcceptRole);
  save->setDefault(true);
  QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
  QObject::connect(field, &QLineEdit::returnPressed, dialog, &QDialog::accept);
  column->addWidget(buttons);
  QString text;
  // Writes into a local of this task. The result is taken from that copy and not from the field,
  // so returning it does not need the dialog to be still there.
  QObject::connect(field, &QLineEdit::textChanged, dialog, [&text](const QString& t) { text = t; });
  // textChanged does not fire for the text given to the constructor. Without this line, accepting
  // the suggested name untouched would return an empty text, which ask() takes for a cancel.
  text = prompt.initial;
  field->setFocus();
  // Read now, while the dialog is sure to exist, and passed by value to the detached preview task.
  const QColor ink = dialog->palette().color(QPalette::WindowText);
  auto answer = awaitKivDialog(dialog, context);
  // The preview decodes on its own while the dialog waits for an answer.
  if (prompt.preview) async::detach(fillStickerPreview(preview, *prompt.preview, ink));
  const int result = co_await std::move(answer);
  if (result != QDialog::Accepted) co_return std::nullopt;
  co_return text;
}

QCoro::Task<bool> showStickerConfirm(QWidget* context, QString question) {
  const auto s = KivL10n::ofOrEnglish(context);
  // The kit's question: its Delete marked as destructive, and no answer once the asker is gone.
  KivQuestion asked{.title = std::move(question),
                    .yes = s->dialogDelete(),
                    .no = s->dialogCancel(),
                    .destructive = true,
                    .objectName = QStringLiteral("stickerConfirm")};
  auto answer = askKivQuestionLater(context, std::move(asked));
  const bool yes = co_await std::move(answer);
  co_return yes;
}

// ---- the widget

namespace {

constexpr int kTile = 72;
constexpr int kTileGap = 8;

// The runtime client's own downloads (no transport in between), as the pack tiles use them.
QCoro::Task<proto::AttachmentBytes> stickerTileFull(std::shared_ptr<rpc::Client> client, std::string url) {
  // The client is a parameter of the task, so it stays alive until the download has ended, even if
  // the tile is gone.
  auto call = client->messenger.downloadAttachment(url);
  proto::AttachmentBytes bytes = co_await std::move(call);
  co_return bytes;
}

QCoro::Task<proto::AttachmentBytes> stickerTileThumbnail(std::shared_ptr<rpc::Client> client, std::string url,
                                                         std::optional<std::int64_t> w,
                                                         std::optional<std::int64_t> h) {
  auto call = client->messenger.downloadAttachmentThumbnail(url, w, h);
  proto::AttachmentBytes bytes = co_await std::move(call);
  co_return bytes;
}

// Tiles left to right, wrapping into rows, `kTileGap` apart both ways.
class TileFlow : public QLayout {
 public:
  explicit TileFlow(QWidget* parent) : QLayout(parent) { setContentsMargins(0, 0, 0, 0); }
  ~TileFlow() override {
    while (QLayoutItem* item = takeAt(0)) delete item;
  }
  void addItem(QLayoutItem* item) override { items_.append(item); }
  int count() const override { return static_cast<int>(items_.size()); }
  QLayoutItem* itemAt(int i) const override { return items_.value(i); }
  // Returns null outside the range, as Qt's layout code expects. The loop in the destructor also
  // ends on it.
  QLayoutItem* takeAt(int i) override { return i >= 0 && i < items_.size() ? items_.takeAt(i) : nullptr; }
  QSize sizeHint() const override { return minimumSize(); }
  QSize minimumSize() const override { return {kTile, kTile}; }
  bool hasHeightForWidth() const override { return true; }
  // Runs the same placement without moving anything, so the height promised to the parent matches
  // what setGeometry() later uses.
  int heightForWidth(int width) const override { return place(QRect(0, 0, width, 0), false); }
  void setGeometry(const QRect& rect) override {
    QLayout::setGeometry(rect);
    place(rect, true);
  }

 private:
  // With a width of 240, tiles start at 0, 80 and 160, and the third ends at 232. A fourth would
  // end at 312, so it moves to the next row at y = 80. Seven tiles take three rows and return 2 *
  // 80 + 72 = 232.
  int place(const QRect& rect, bool apply) const {
    int x = rect.x();
    int y = rect.y();
    for (QLayoutItem* item : items_) {
      // The first test keeps at least one tile in a row, however narrow the space, and avoids a
      // blank first row. QRect::right() is the last pixel inside, hence the + 1.
      if (x > rect.x() && x + kTile > rect.right() + 1) {
        x = rect.x();
        y += kTile + kTileGap;
      }
      if (apply) item->setGeometry(QRect(x, y, kTile, kTile));
      x += kTile + kTileGap;
    }
    return items_.isEmpty() ? 0 : y + kTile - rect.y();
  }
  QList<QLayoutItem*> items_;
};

}  // namespace

StickerPacksScreen::StickerPacksScreen(StickerPacksServices services, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("stickerPacksScreen"));
  // The functions below end up in the model, whose tasks can call them late, so they hold the
  // screen weakly and not as a bare this.
  QPointer<QWidget> self(this);
  if (!services.prompt) {
    services.prompt = [self](StickerPrompt p) { return showStickerPrompt(self, std::move(p)); };
  }
  if (!services.confirm) services.confirm = [self](QString q) { return showStickerConfirm(self, std::move(q)); };
  if (!services.pickFile) services.pickFile = [self](int max) { return pickFilesAttachment(self, max); };
  if (!services.snackHost) {
    // Works in two steps. guarded() calls the outer function when a change starts, which finds the
    // window; the inner one keeps only that window, so a message can still appear after the page
    // has left it, and is dropped once the window is gone.
    services.snackHost = [self]() -> std::function<void(QString)> {
      if (!self || !self->window()) return {};
      QPointer<QWidget> window(self->window());
      return [window](QString text) {
        if (window) SnackBarHost::of(window).show(text);
      };
    };
  }
  if (!services.strings) services.strings = [self] { return KivL10n::ofOrEnglish(self); };
  // The model starts loading in its constructor, before changed is connected below. The refresh()
  // at the end of this constructor picks up whatever state it has reached by then.
  model_ = new StickerPacksModel(std::move(services), this);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  auto* header = new KivPageHeader(this);
  title_ = header->title();
  add_ = new QToolButton(header);
  add_->setObjectName(QStringLiteral("sticker-packs-add-pack"));
  add_->setAutoRaise(true);
  add_->setFixedSize(40, 40);
  add_->setIconSize(QSize(24, 24));
  header->addControl(add_);
  layout->addWidget(header);

  body_ = new KivPageStack(this);
  // The message says why there are no cards, with Retry or New pack.
  KivMessagePage* messagePage = body_->messagePage();
  messagePage->column()->setContentsMargins(32, 0, 32, 0);
  messagePage->setActionGap(12);
  message_ = messagePage->text();
  message_->setObjectName(QStringLiteral("sticker-packs-message"));
  retry_ = messagePage->action();
  retry_->setObjectName(QStringLiteral("sticker-packs-retry"));
  retry_->setFlat(true);
  create_ = new QPushButton(messagePage);
  create_->setObjectName(QStringLiteral("sticker-packs-create"));
  create_->setMinimumHeight(40);
  messagePage->addBelow(create_, Qt::AlignHCenter);
  auto* scroll = new QScrollArea(body_);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list_ = new QWidget(scroll);
  list_->setObjectName(QStringLiteral("sticker-packs-list"));
  cards_ = new QVBoxLayout(list_);
  cards_->setContentsMargins(16, 8, 16, 16);
  cards_->setSpacing(12);
  placeScrollPage(scroll, list_);
  body_->addContent(scroll);
  layout->addWidget(body_, 1);

  const auto start = [this](QCoro::Task<> action) { async::detach(std::move(action)); };
  connect(add_, &QToolButton::clicked, this, [this, start] { start(model_->createPack()); });
  connect(create_, &QPushButton::clicked, this, [this, start] { start(model_->createPack()); });
  connect(retry_, &QPushButton::clicked, this, [this] { model_->reload(); });
  connect(model_, &StickerPacksModel::changed, this, &StickerPacksScreen::refresh);
  installBackNavigation(this);
  refresh();
}

// The model is a child object and is deleted only later, by the base class, so it is closed here
// while the screen is still whole.
StickerPacksScreen::~StickerPacksScreen() { model_->close(); }

void StickerPacksScreen::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // Texts and tinted icons are fixed when refresh() sets them, so a new language or palette needs
  // another run.
  if (event->type() == QEvent::LanguageChange || event->type() == QEvent::PaletteChange) refresh();
}

// Chooses page 0 while loading, page 1 for a message and page 2 for the cards. The message page
// serves two cases, so each shows its own button and hides the other: Retry after a failure, New
// pack for an empty list. Both return early and leave the old cards untouched on the hidden page.
void StickerPacksScreen::refresh() {
  const auto s = KivL10n::ofOrEnglish(this);
  const bool busy = model_->busy();
  const QColor ink = palette().color(QPalette::WindowText);
  title_->setText(s->stickersMy());
  add_->setIcon(QIcon(iconPixmap(Icon::add, 24, ink)));
  add_->setToolTip(s->stickersNewPack());
  add_->setEnabled(!busy);
  retry_->setText(s->stickersRetry());
  create_->setText(s->stickersNewPack());
  create_->setEnabled(!busy);
  switch (model_->load()) {
    case StickerPacksModel::Load::loading:
      body_->setCurrentIndex(0);
      return;
    case StickerPacksModel::Load::failed:
      message_->setText(s->stickersLoadFailed());
      retry_->show();
      create_->hide();
      body_->setCurrentIndex(1);
      return;
    case StickerPacksModel::Load::ready:
      break;
  }
  if (model_->packs().empty()) {
    message_->setText(s->stickersEmptyTitle() + QStringLiteral("\n\n") + s->stickersEmptyHint());
    retry_->hide();
    create_->show();
    body_->setCurrentIndex(1);
    return;
  }
  // A rebuild can start inside the click handler of a tile on one of these cards, when the action
  // gets as far as setBusy() without waiting. The card is therefore detached now and deleted
  // later, not under its own signal. takeAt() hands over the layout item, which is deleted
  // separately; the closing stretch has no widget and goes the same way.
  while (QLayoutItem* item = cards_->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      w->hide();
      w->setParent(nullptr);
      w->deleteLater();
    }
    delete item;
  }
  for (const auto& view : model_->packs()) cards_->addWidget(packCard(view));
  cards_->addStretch(1);
  body_->setCurrentIndex(2);
}

// Builds a card for the current state and is not updated afterwards. The buttons take their
// enabled state from busy here, which works because setBusy() emits changed() and refresh() then
// builds new cards.
QWidget* StickerPacksScreen::packCard(const proto::StickerPackView& view) {
  const auto s = KivL10n::ofOrEnglish(this);
  const bool busy = model_->busy();
  const QColor ink = palette().color(QPalette::WindowText);
  const QColor muted = QColor::fromRgba(schemeOf(this).onSurfaceVariant.value_or(0xFF6B6B6B));
  auto* card = new QFrame(list_);
  card->setObjectName(QStringLiteral("stickerPackCard"));
  card->setProperty("packId", QVariant::fromValue<qlonglong>(view.pack.id.value_or(0)));
  // A glass card whose text reads over the wallpaper's bright parts too.
  followTheme(card, [card] {
    const GlassInk glass = inkOf(card);
    // The selector names the card, so background and border do not spread to the labels and
    // buttons inside it.
    card->setStyleSheet(QStringLiteral("QFrame#stickerPackCard { background: %1; border: 1px solid %2; border-radius: 14px; }")
                            .arg(QColor::fromRgba(glass.readingSurface()).name(QColor::HexArgb),
                                 QColor::fromRgba(glass.ink(0x24)).name(QColor::HexArgb)));
  });
  auto* column = new QVBoxLayout(card);
  column->setContentsMargins(12, 8, 12, 12);
  auto* header = new QHBoxLayout();
  const QString fullName = QString::fromStdString(view.pack.name);
  auto* name = new QLabel(card);
  name->setObjectName(QStringLiteral("stickerPackName"));
  name->setTextFormat(Qt::PlainText);
  QFont nf = name->font();
  nf.setPixelSize(16);
  nf.setWeight(QFont::DemiBold);
  name->setFont(nf);
  // Cut to 360 pixels, measured with the label's own bold font; the tooltip carries the full name.
  name->setText(QFontMetrics(nf).elidedText(fullName, Qt::ElideRight, 360));
  name->setToolTip(plainToolTip(fullName));
  header->addWidget(name, 1);
  auto* count = new QLabel(QString::number(view.stickers.size()), card);
  count->setObjectName(QStringLiteral("stickerPackCount"));
  QPalette cp = count->palette();
  cp.setColor(QPalette::WindowText, muted);
  count->setPalette(cp);
  header->addWidget(count);
  auto* menu = new QToolButton(card);
  menu->setObjectName(QStringLiteral("stickerPackMenu"));
  menu->setAutoRaise(true);
  menu->setIcon(QIcon(iconPixmap(Icon::more, 20, ink)));
  menu->setEnabled(!busy);
  header->addWidget(menu);
  column->addLayout(header);
  // A copy for the menu handler: view refers into the model's list, which the next load replaces.
  const proto::StickerPack pack = view.pack;
  connect(menu, &QToolButton::clicked, this, [this, menu, pack, s] {
    auto* m = new QMenu(menu);
    // The choice is recognised by this data and not by the label, which changes with the language.
    m->addAction(s->stickersRename())->setData(QStringLiteral("rename"));
    m->addAction(s->stickersDeletePack())->setData(QStringLiteral("delete"));
    const auto chosen = execKivMenu(m, menu->mapToGlobal(QPoint(0, menu->height())));
    if (!chosen) return;
    if (chosen->toString() == QStringLiteral("rename")) {
      async::detach(model_->renamePack(pack));
    } else {
      async::detach(model_->deletePack(pack));
    }
  });
  auto* tiles = new QWidget(card);
  auto* flow = new TileFlow(tiles);
  ThumbnailDownloader thumbs = model_->services().downloadThumbnail;
  FullDownloader fulls = model_->services().downloadFullSize;
  // Both downloaders are replaced together as soon as one is missing. Without an initialized
  // runtime the pair stays incomplete, and the tiles show the alias text alone.
  if ((!thumbs || !fulls) && KivMessenger::runtime().isInitialized()) {
    auto client = KivMessenger::runtime().sharedClient();
    thumbs = [client](std::string url, std::optional<std::int64_t> w, std::optional<std::int64_t> h) {
      return stickerTileThumbnail(client, std::move(url), w, h);
    };
    fulls = [client](std::string url) { return stickerTileFull(client, std::move(url)); };
  }
  const bool hasClient = thumbs && fulls;
  for (const auto& sticker : view.stickers) {
    auto* tile = new QToolButton(tiles);
    tile->setObjectName(QStringLiteral("stickerTile"));
    tile->setFixedSize(kTile, kTile);
    tile->setAutoRaise(true);
    tile->setEnabled(!busy);
    const QString alias = QString::fromStdString(sticker.alias);
    tile->setToolTip(plainToolTip(QStringLiteral(":") + alias + QStringLiteral(":")));
    auto* stack = new QVBoxLayout(tile);
    stack->setContentsMargins(0, 0, 0, 0);
    auto* fallback = new QLabel(tile);
    fallback->setObjectName(QStringLiteral("stickerTileAlias"));
    fallback->setTextFormat(Qt::PlainText);
    fallback->setAlignment(Qt::AlignCenter);
    QFont af = fallback->font();
    af.setPixelSize(11);
    fallback->setFont(af);
    fallback->setText(QFontMetrics(af).elidedText(alias, Qt::ElideRight, kTile - 4));
    // The label and the picture cover the button, so mouse events must pass through them for the
    // tile to be clicked.
    fallback->setAttribute(Qt::WA_TransparentForMouseEvents);
    stack->addWidget(fallback);
    if (hasClient) {
      // Size in device pixels, rounded up so the picture is not too small on scaled displays: a
      // factor of 1.5 gives 108, and 1.1 gives 79.2 and so 80.
      const int side = static_cast<int>(std::ceil(kTile * devicePixelRatioF()));
      auto* picture = new MxcPicture(QString::fromStdString(sticker.mxcUrl), true, thumbs, fulls,
                                     ink, 0, true, tile, QSize(side, side));
      picture->setAttribute(Qt::WA_TransparentForMouseEvents);
      // The alias stays hidden while the picture loads and comes back only when the picture
      // reports a failure.
      fallback->hide();
      stack->addWidget(picture);
      QPointer<MxcPicture> p(picture);
      QPointer<QLabel> f(fallback);
      connect(picture, &MxcPicture::stateChanged, tile, [p, f] {
        if (p && f && p->state() == MxcPicture::State::failed) {
          p->hide();
          f->show();
        }
      });
    }
    // A click on a sticker means removal; the question in removeSticker() stands between the click
    // and the request.
    connect(tile, &QToolButton::clicked, this, [this, sticker] { async::detach(model_->removeSticker(sticker)); });
    flow->addWidget(tile);
  }
  auto* add = new QToolButton(tiles);
  add->setObjectName(QStringLiteral("stickerAddTile"));
  add->setFixedSize(kTile, kTile);
  add->setIcon(QIcon(iconPixmap(Icon::add, 28, ink)));
  add->setIconSize(QSize(28, 28));
  add->setToolTip(s->stickersAdd());
  add->setEnabled(!busy);
  add->setStyleSheet(QStringLiteral("QToolButton { border: 1px solid %1; border-radius: 12px; }").arg(muted.name()));
  const std::int64_t packId = view.pack.id.value_or(0);
  connect(add, &QToolButton::clicked, this, [this, packId] { async::detach(model_->addSticker(packId)); });
  // Added after the stickers, so it is the last tile, and a pack without stickers still has one
  // row to click on.
  flow->addWidget(add);
  column->addWidget(tiles);
  return card;
}

}  // namespace kiv::messenger
