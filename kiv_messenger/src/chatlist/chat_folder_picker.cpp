/*
 * Shows a room's place in the user's custom folders as a sheet and passes the user's changes to
 * the chats list controller. An operation starts in an ordinary model method, which checks and
 * updates state at once, then continues in a static coroutine that awaits the controller. That
 * coroutine may outlive the model, so it holds a guarded pointer plus a bundle of what failure
 * handling needs. If the model still exists at the end, it is synced again from the controller,
 * and its changed signal makes the sheet rebuild its rows. Only a toggle is shown ahead of the
 * reply, and its busy flag keeps a second toggle out until it ends.
 */
#include "chatlist/chat_folder_picker.h"

#include <algorithm>

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "async/detach.h"
#include "chatlist/chats_list_controller.h"
#include "i18n/kiv_l10n.h"
#include "runtime/messenger_runtime.h"
#include "ui/kiv_questions.h"
#include "ui/kiv_sheet.h"
#include "ui/shared_components.h"
#include "ui/theme_access.h"
#include "widgets/route_observer.h"

namespace kiv::messenger {
namespace {

// The longest name the rename dialog takes, counted in QString's UTF-16 units, so an emoji outside
// the basic plane uses two of them.
constexpr int kFolderNameMax = 64;

// One row of the picker, painted: an icon in the primary colour, the title, and for a folder
// its chat count and a check circle (filled with the accent and checked while the room is in
// it, an empty ring otherwise). The button's own text stays for accessibility.
class PickerRow final : public QPushButton {
 public:
  PickerRow(Icon icon, QString title, QWidget* parent) : QPushButton(parent), icon_(icon), title_(std::move(title)) {
    setFlat(true);
    setCursor(Qt::PointingHandCursor);
    // Makes Qt repaint the row when the pointer enters or leaves; paintEvent reads underMouse()
    // and would otherwise show a stale highlight.
    setAttribute(Qt::WA_Hover);
    setMinimumHeight(52);
    // The row paints itself; the frame's button look must not show under it.
    setStyleSheet(QStringLiteral("QPushButton { background: transparent; border: none; }"));
  }
  // Turns the row into a folder row. Without this call paintEvent leaves out the count and the
  // check circle, as the new-folder row needs.
  void setFolder(QString count) {
    count_ = std::move(count);
    folder_ = true;
  }
  // Fixed, because the button's own text is for accessibility and is longer than what is painted;
  // it must not decide the row's size.
  QSize sizeHint() const override { return {280, 52}; }

 protected:
  // Lays the row out from both ends: x moves right past the icon, end moves left past the circle
  // and the count, and the title gets what remains. At width 280 with a count 50 pixels wide, x
  // becomes 58 and end goes 264, 230, 168, which leaves 110 pixels for the title.
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const ColorScheme scheme = schemeOf(this);
    const GlassInk ink = inkOf(this);
    const QColor primary = QColor::fromRgba(scheme.primary.value_or(0xFFE89A55));
    const QColor text = QColor::fromRgba(ink.inkColor);
    p.setOpacity(isEnabled() ? 1.0 : 0.55);
    if (underMouse() || isDown()) {
      p.setPen(Qt::NoPen);
      p.setBrush(QColor::fromRgba(ink.ink(isDown() ? 30 : 16)));
      p.drawRoundedRect(QRectF(rect()).adjusted(4, 2, -4, -2), 12, 12);
    }
    const double cy = height() / 2.0;
    double x = 16;
    if (icon_ == Icon::add) {
      // The new-folder row: a plus in a tinted circle.
      p.setPen(Qt::NoPen);
      p.setBrush(faded(primary, 0.18));
      p.drawEllipse(QPointF(x + 14, cy), 14, 14);
      paintIcon(p, icon_, QRectF(x + 5, cy - 9, 18, 18), primary);
    } else {
      paintIcon(p, icon_, QRectF(x + 2, cy - 12, 24, 24), primary);
    }
    // Both icon forms are centred at x + 14 in a column 28 wide, so titles line up below each
    // other after the gap of 14.
    x += 28 + 14;
    double end = width() - 16;
    if (folder_) {
      // The check circle: the button's checked state is the membership.
      const QRectF circle(end - 22, cy - 11, 22, 22);
      paintKivCheckCircle(p, circle, isChecked(), scheme, ink);
      end = circle.left() - 12;
    }
    QFont countFont = font();
    countFont.setPixelSize(13);
    const int countWidth = count_.isEmpty() ? 0 : QFontMetrics(countFont).horizontalAdvance(count_);
    if (countWidth) {
      p.setFont(countFont);
      p.setPen(faded(text, 0.6));
      p.drawText(QRectF(end - countWidth, 0, countWidth, height()), Qt::AlignRight | Qt::AlignVCenter, count_);
      end -= countWidth + 12;
    }
    QFont titleFont = font();
    titleFont.setPixelSize(15);
    titleFont.setWeight(icon_ == Icon::add ? QFont::DemiBold : QFont::Medium);
    p.setFont(titleFont);
    p.setPen(icon_ == Icon::add ? primary : text);
    // On a very narrow row end can fall left of x; the clamp to zero keeps the rectangle and the
    // eliding width from going negative.
    p.drawText(QRectF(x, 0, std::max(0.0, end - x), height()), Qt::AlignLeft | Qt::AlignVCenter,
               QFontMetrics(titleFont).elidedText(title_, Qt::ElideRight, static_cast<int>(std::max(0.0, end - x))));
  }

 private:
  Icon icon_;
  QString title_;
  QString count_;
  bool folder_ = false;
};

}  // namespace

// What an operation takes before its call starts: the snack bar, the texts, the reporter.
struct ChatFolderPickerModel::Taken {
  QPointer<SnackBarHost> host;
  std::shared_ptr<const KivL10n> strings;
  FolderActionReporter report;

  // The error is reported in every case, to the given reporter or else to the runtime. The snack
  // bar is the optional part: it needs showSnack and a host that still exists, since the screen
  // may have closed during the call.
  void fail(std::exception_ptr error, const char* operation, const QString& text,
            bool showSnack = true) const {
    const ErrorTags tags{{"folder.action", operation}};
    if (report) {
      report(error, tags);
    } else {
      MessengerRuntime::instance().reportError(error, tags);
    }
    if (showSnack && host) host->show(text);
  }
};

ChatFolderPickerModel::ChatFolderPickerModel(ChatsListController& controller,
                                             proto::RoomSummary room, QWidget* context,
                                             FolderActionReporter report, QObject* parent)
    : QObject(parent),
      controller_(&controller),
      room_(std::move(room)),
      context_(context),
      report_(std::move(report)) {
  // Fills the membership before a sheet is connected, so nobody hears this first changed signal;
  // the sheet's constructor calls rebuild() itself for that reason.
  syncFromController();
}

// Returns a copy, empty when the controller is gone or has no folder list, so a caller can loop
// over it while the controller's own list changes.
std::vector<proto::ChatFolderView> ChatFolderPickerModel::folders() const {
  if (!controller_ || !controller_->customFolders()) return {};
  return *controller_->customFolders();
}

// A folder without an entry counts as not containing the room.
bool ChatFolderPickerModel::isMember(std::int64_t folderId) const {
  auto it = membership_.find(folderId);
  return it != membership_.end() && it->second;
}

int ChatFolderPickerModel::memberCount() const {
  return static_cast<int>(std::count_if(membership_.begin(), membership_.end(),
                                        [](const auto& e) { return e.second; }));
}

// Replaces the whole map, so entries of deleted folders disappear and a value set early by
// toggle() gives way to what the controller holds. The signal goes out even when nothing differs,
// which also lets the sheet pick up a new busy state or folder name.
void ChatFolderPickerModel::syncFromController() {
  std::map<std::int64_t, bool> next;
  for (const auto& f : folders()) {
    next[f.id] = std::find(f.roomIds.begin(), f.roomIds.end(), room_.id) != f.roomIds.end();
  }
  membership_ = std::move(next);
  Q_EMIT changed();
}

void ChatFolderPickerModel::startCreating() {
  if (busy_) return;
  creating_ = true;
  Q_EMIT changed();
}

// Must run before the first await: afterwards the model and its context may be gone. The host is a
// guarded pointer, while the strings and the reporter are held by the bundle itself.
ChatFolderPickerModel::Taken ChatFolderPickerModel::take() const {
  QPointer<SnackBarHost> host = context_ ? &SnackBarHost::of(context_) : nullptr;
  return Taken{host, KivL10n::ofOrEnglish(context_), report_};
}

// Sets the new state before the call, so the check mark moves at once. When a change is in flight
// or the controller is gone, it returns a task with a null self, which ends before touching the
// empty bundle.
QCoro::Task<> ChatFolderPickerModel::toggle(std::int64_t folderId, bool inFolder) {
  if (busy_ || !controller_) return runToggle(nullptr, {}, 0, false);
  busy_ = true;
  membership_[folderId] = inFolder;
  Q_EMIT changed();
  return runToggle(this, take(), folderId, inFolder);
}

QCoro::Task<> ChatFolderPickerModel::runToggle(QPointer<ChatFolderPickerModel> self, Taken taken,
                                               std::int64_t folderId, bool inFolder) {
  if (!self) co_return;
  // Copied out while self is known to be alive.
  const std::int64_t roomId = self->room_.id;
  std::exception_ptr failure;
  try {
    auto call = self->controller_->setRoomInChatFolder(folderId, inFolder, roomId);
    co_await call;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Reports without a snack bar, because for a toggle the message is shown only while the model
    // lives; the check mark it explains is gone with the sheet. The other operations show theirs
    // even after the sheet has closed.
    taken.fail(failure, inFolder ? "addRoom" : "removeRoom", taken.strings->folderUpdateFailed(),
               /*showSnack=*/false);
    if (self) {
      self->membership_[folderId] = !inFolder;
      if (taken.host) taken.host->show(taken.strings->folderUpdateFailed());
    }
  }
  if (!self) co_return;
  // Cleared before the sync, whose changed signal rebuilds the rows and enables them according to
  // busy(). In the other order they would stay disabled.
  self->busy_ = false;
  self->syncFromController();
}

// Closes the name field in either case. A name of only spaces creates nothing and is kept as
// typed, so it reappears when the field is next opened; an accepted name is cleared first and
// passed on trimmed, so " Work " is sent as "Work".
QCoro::Task<> ChatFolderPickerModel::commitNewFolder() {
  const QString name = newFolderName_.trimmed();
  creating_ = false;
  if (name.isEmpty()) {
    Q_EMIT changed();
    return runCreate(nullptr, {}, {});
  }
  newFolderName_.clear();
  Q_EMIT changed();
  return runCreate(this, take(), name.toStdString());
}

QCoro::Task<> ChatFolderPickerModel::runCreate(QPointer<ChatFolderPickerModel> self, Taken taken,
                                               std::string name) {
  if (!self || !self->controller_) co_return;
  // A guarded pointer of its own, so the second step can go on after the sheet and its model are
  // gone.
  QPointer<ChatsListController> controller = self->controller_;
  const std::int64_t roomId = self->room_.id;
  std::exception_ptr failure;
  try {
    auto creating = controller->createChatFolder(name);
    proto::ChatFolderView folder = co_await creating;
    // The controller may have been destroyed while the folder was being created. Both calls share
    // one catch, so a failed add is reported as "create" too.
    if (controller) {
      auto adding = controller->setRoomInChatFolder(folder.id, true, roomId);
      co_await adding;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) taken.fail(failure, "create", taken.strings->folderCreateFailed());
  if (self) self->syncFromController();
}

// Ignores a blank name, which the dialog can return. Nothing changes in the model beforehand: the
// old name stays on show until the call has ended and the sync has run.
QCoro::Task<> ChatFolderPickerModel::rename(std::int64_t folderId, QString text) {
  const QString name = text.trimmed();
  if (name.isEmpty() || !controller_) return runRename(nullptr, {}, 0, {});
  return runRename(this, take(), folderId, name.toStdString());
}

QCoro::Task<> ChatFolderPickerModel::runRename(QPointer<ChatFolderPickerModel> self, Taken taken,
                                               std::int64_t folderId, std::string name) {
  if (!self) co_return;
  std::exception_ptr failure;
  try {
    auto call = self->controller_->renameChatFolder(folderId, name);
    co_await call;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) taken.fail(failure, "rename", taken.strings->folderRenameFailed());
  if (self) self->syncFromController();
}

// The folder's row stays until the controller has answered; the sync after the call then rebuilds
// from whatever list the controller has, whether or not the deletion succeeded.
QCoro::Task<> ChatFolderPickerModel::remove(std::int64_t folderId) {
  if (!controller_) return runRemove(nullptr, {}, 0);
  return runRemove(this, take(), folderId);
}

QCoro::Task<> ChatFolderPickerModel::runRemove(QPointer<ChatFolderPickerModel> self, Taken taken,
                                               std::int64_t folderId) {
  if (!self) co_return;
  std::exception_ptr failure;
  try {
    auto call = self->controller_->deleteChatFolder(folderId);
    co_await call;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) taken.fail(failure, "delete", taken.strings->folderDeleteFailed());
  if (self) self->syncFromController();
}

// ---- the sheet

ChatFolderPickerSheet::ChatFolderPickerSheet(ChatFolderPickerModel& model,
                                             std::shared_ptr<const KivL10n> strings, QWidget* parent)
    : QWidget(parent), model_(&model), strings_(std::move(strings)) {
  setObjectName(QStringLiteral("chatFolderPicker"));
  body_ = new QVBoxLayout(this);
  body_->setContentsMargins(16, 0, 16, 12);
  connect(model_, &ChatFolderPickerModel::changed, this, &ChatFolderPickerSheet::rebuild);
  rebuild();
}

void ChatFolderPickerSheet::rebuild() {
  // Rebuilt as a whole: the list is short and changes come one at a time.
  const bool hadFocus = findChild<QLineEdit*>(QStringLiteral("newFolderName")) != nullptr;
  // Old rows may be inside their own click handler: hide and unname them, delete them later.
  auto retire = [](QWidget* w) {
    // A retired widget remains a child until the event loop deletes it. Without its name,
    // findChild() cannot mistake it for the current field or row.
    w->setObjectName(QString());
    w->hide();
    w->deleteLater();
  };
  // takeAt() hands over the item but not its widget, which belongs to the sheet, hence the two
  // separate clean-ups. One level of nesting is enough, as the name field's row is the only inner
  // layout; deleting its item deletes that layout.
  while (auto* item = body_->takeAt(0)) {
    if (auto* w = item->widget()) retire(w);
    if (auto* l = item->layout()) {
      while (auto* inner = l->takeAt(0)) {
        if (auto* w = inner->widget()) retire(w);
        delete inner;
      }
    }
    delete item;
  }
  const KivL10n& s = *strings_;
  // The sheet's own side margins inset the heading already.
  auto* title = kivSheetTitle(QStringLiteral("title"), s.folderPickerTitle(), this);
  title->setContentsMargins(4, 4, 4, 4);
  body_->addWidget(title);
  auto* roomName = new QLabel(this);
  roomName->setObjectName(QStringLiteral("roomName"));
  // Room names come from data, so markup in them has to appear literally.
  roomName->setTextFormat(Qt::PlainText);
  // Under the heading's text, not the sheet's edge.
  roomName->setContentsMargins(title->contentsMargins().left(), 0, title->contentsMargins().right(), 0);
  roomName->setText(QFontMetrics(roomName->font())
                        .elidedText(QString::fromStdString(model_->room().name.value_or("")),
                                    Qt::ElideRight, 360));
  body_->addWidget(roomName);

  if (!model_->creating()) {
    auto* add = new PickerRow(Icon::add, s.folderPickerNewFolder(), this);
    add->setText(s.folderPickerNewFolder());
    add->setObjectName(QStringLiteral("newFolder"));
    add->setEnabled(!model_->busy());
    connect(add, &QPushButton::clicked, model_, &ChatFolderPickerModel::startCreating);
    body_->addWidget(add);
  } else {
    auto* row = new QHBoxLayout();
    auto* field = new QLineEdit(this);
    field->setObjectName(QStringLiteral("newFolderName"));
    field->setPlaceholderText(s.folderPickerNameHint());
    // Restores the typed text after a rebuild. setText() does not emit textEdited, so this does
    // not write back to the model, and setNewFolderName() emits no changed signal, so typing does
    // not rebuild the field under the cursor.
    field->setText(model_->newFolderName());
    auto* ok = new QPushButton(s.folderPickerOk(), this);
    ok->setObjectName(QStringLiteral("newFolderOk"));
    auto* model = model_;
    connect(field, &QLineEdit::textEdited, model_, &ChatFolderPickerModel::setNewFolderName);
    auto commit = [model] { async::detach(model->commitNewFolder()); };
    connect(field, &QLineEdit::returnPressed, model_, commit);
    connect(ok, &QPushButton::clicked, model_, commit);
    row->addWidget(field, 1);
    row->addWidget(ok);
    body_->addLayout(row);
    // Takes the focus only when the field first appears, not when a rebuild replaces an earlier
    // one.
    if (!hadFocus) field->setFocus();
  }

  const auto folders = model_->folders();
  for (const auto& f : folders) {
    const bool member = model_->isMember(f.id);
    auto* button = new PickerRow(Icon::folder, QString::fromStdString(f.name), this);
    button->setFolder(s.folderChatCount(static_cast<std::int64_t>(f.roomIds.size())));
    button->setObjectName(QStringLiteral("folder:%1").arg(f.id));
    button->setCheckable(true);
    button->setChecked(member);
    // The text for accessibility, with the state spelled out as a mark. The name is escaped here
    // because a button reads "&" as a shortcut marker; the painted title needs no escaping.
    button->setText(escapeMnemonics(QString::fromStdString(f.name)) + QStringLiteral("  ·  ") +
                    s.folderChatCount(static_cast<std::int64_t>(f.roomIds.size())) +
                    (member ? QStringLiteral("  ✓") : QStringLiteral("  ○")));
    button->setEnabled(!model_->busy());
    button->setContextMenuPolicy(Qt::CustomContextMenu);
    const std::int64_t id = f.id;
    auto* model = model_;
    // A click has already flipped the checkable button, so the wanted state comes from the model
    // instead: for a folder the room is not in, this calls toggle(id, true). The id is captured by
    // value because the loop's copy of the folders is gone by then.
    connect(button, &QPushButton::clicked, model_, [model, id] {
      async::detach(model->toggle(id, !model->isMember(id)));
    });
    connect(button, &QWidget::customContextMenuRequested, this,
            [this, id, button](QPoint at) { openFolderMenu(id, button->mapToGlobal(at)); });
    body_->addWidget(button);
  }
  if (folders.empty() && !model_->creating()) {
    auto* hint = new QLabel(s.folderPickerEmpty(), this);
    hint->setObjectName(QStringLiteral("emptyHint"));
    hint->setWordWrap(true);
    body_->addWidget(hint);
  }
  body_->addStretch(1);
  // With the room in folders 1 and 3 but not 2, the count is 2 and goes into the label; at zero
  // the plain label is used.
  const int count = model_->memberCount();
  auto* done = new QPushButton(count == 0 ? s.folderPickerDone() : s.folderPickerDoneCount(count), this);
  done->setObjectName(QStringLiteral("done"));
  // The sheet's main action.
  setKivFilledLook(done, 44, 22);
  connect(done, &QPushButton::clicked, this, [this] {
    if (auto* dialog = qobject_cast<QDialog*>(window())) dialog->accept();
  });
  body_->addWidget(done);
}

void ChatFolderPickerSheet::openFolderMenu(std::int64_t folderId, QPoint at) {
  if (model_->busy()) return;
  QString name;
  for (const auto& f : model_->folders()) {
    if (f.id == folderId) name = QString::fromStdString(f.name);
  }
  auto* menu = new QMenu(this);
  menu->addAction(strings_->folderMenuRename(escapeMnemonics(name)))->setData(QStringLiteral("rename"));
  menu->addAction(strings_->folderMenuDelete())->setData(QStringLiteral("delete"));
  // The menu and the dialogs return only after the user's answer, and the sheet may be destroyed
  // meanwhile. That is why self is tested again after each of them, and after the dialog rather
  // than before it in the conditions below.
  QPointer<ChatFolderPickerSheet> self(this);
  const auto picked = execKivMenu(menu, at);
  if (!picked || !self) return;
  if (picked->toString() == QLatin1String("rename")) {
    auto text = askFolderName(this, *strings_, name);
    if (text && self) async::detach(model_->rename(folderId, *text));
  } else if (picked->toString() == QLatin1String("delete")) {
    if (confirmDeleteFolder(this, *strings_, name) && self) async::detach(model_->remove(folderId));
  }
}

// Returns the text as typed, possibly blank or unchanged; rename() does the trimming and drops
// blank names.
std::optional<QString> askFolderName(QWidget* over, const KivL10n& s, const QString& current) {
  auto& dialog = *new QDialog(over ? over->window() : nullptr);
  dialog.setObjectName(QStringLiteral("renameFolderDialog"));
  dialog.setWindowTitle(s.folderRenameTitle());
  auto* layout = new QVBoxLayout(&dialog);
  layout->addWidget(new QLabel(s.folderRenameTitle(), &dialog));
  auto* field = new QLineEdit(current.left(kFolderNameMax), &dialog);
  field->setObjectName(QStringLiteral("folderName"));
  field->setMaxLength(kFolderNameMax);
  layout->addWidget(field);
  auto* buttons = new QHBoxLayout();
  auto* cancel = new QPushButton(s.dialogCancel(), &dialog);
  cancel->setObjectName(QStringLiteral("cancel"));
  auto* save = new QPushButton(s.dialogSave(), &dialog);
  save->setObjectName(QStringLiteral("save"));
  buttons->addStretch(1);
  buttons->addWidget(cancel);
  buttons->addWidget(save);
  layout->addLayout(buttons);
  QObject::connect(cancel, &QPushButton::clicked, &dialog, &QDialog::reject);
  QObject::connect(save, &QPushButton::clicked, &dialog, &QDialog::accept);
  QObject::connect(field, &QLineEdit::returnPressed, &dialog, &QDialog::accept);
  field->setFocus();
  if (execKivDialog(&dialog, over) != QDialog::Accepted) return std::nullopt;
  // Read after execKivDialog() has returned, so the dialog and its field must still exist at this
  // point.
  return field->text();
}

bool confirmDeleteFolder(QWidget* over, const KivL10n& s, const QString& name) {
  auto& dialog = *new QDialog(over ? over->window() : nullptr);
  dialog.setObjectName(QStringLiteral("deleteFolderDialog"));
  auto* layout = new QVBoxLayout(&dialog);
  auto* title = new QLabel(s.folderDeleteTitle(name), &dialog);
  // The title contains the folder's name, which must not be interpreted as rich text.
  title->setTextFormat(Qt::PlainText);
  layout->addWidget(title);
  layout->addWidget(new QLabel(s.folderDeleteText(), &dialog));
  auto* buttons = new QHBoxLayout();
  auto* cancel = new QPushButton(s.dialogCancel(), &dialog);
  cancel->setObjectName(QStringLiteral("cancel"));
  auto* remove = new QPushButton(s.dialogDelete(), &dialog);
  remove->setObjectName(QStringLiteral("delete"));
  buttons->addStretch(1);
  buttons->addWidget(cancel);
  buttons->addWidget(remove);
  layout->addLayout(buttons);
  QObject::connect(cancel, &QPushButton::clicked, &dialog, &QDialog::reject);
  QObject::connect(remove, &QPushButton::clicked, &dialog, &QDialog::accept);
  // Any way of closing other than the delete button counts as a no.
  return execKivDialog(&dialog, over) == QDialog::Accepted;
}

void showChatFolderPicker(QWidget* context, ChatsListController& controller, proto::RoomSummary room,
                          FolderActionReporter report) {
  // The model lives in this stack frame and the sheet keeps a plain pointer to it, so
  // showKivModalSheet() has to block until the sheet is closed. Calls still running when the frame
  // ends find their guarded pointer null and skip the model.
  ChatFolderPickerModel model(controller, std::move(room), context, std::move(report));
  auto* sheet = new ChatFolderPickerSheet(model, KivL10n::ofOrEnglish(context));
  showKivModalSheet(context, sheet);
}

}  // namespace kiv::messenger
