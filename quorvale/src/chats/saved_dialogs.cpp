/*
 * Runs the two saved-section dialogs and carries out what was picked in them. Each opener waits
 * for its dialog, and since the controller can go meanwhile, it is held by a guarded pointer and
 * checked before use. The result travels as an optional, none meaning cancelled, to a coroutine
 * that calls the controller and shows a snack bar text when the call fails.
 */
#include "chats/saved_dialogs.h"

#include <QBoxLayout>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

#include "chats/chat_list_rules.h"
#include "chats/chats_widgets.h"
#include "errors/error_text.h"
#include "ui/kiv_questions.h"
#include "ui/shared_components.h"

namespace quorvale {

namespace {

// The returned function may run after an await, when the widget is already gone; the text is then
// dropped.
SnackFn snackOf(QWidget* context) {
  QPointer<QWidget> where(context);
  return [where](const QString& text) {
    if (where) kiv::messenger::SnackBarHost::of(where).show(text);
  };
}

}  // namespace

QCoro::Task<bool> createSavedSectionWith(std::optional<QString> typed, QPointer<QObject> screen,
                                         kiv::messenger::ChatsListController* controller,
                                         SnackFn snack, std::shared_ptr<const QuorvaleL10n> strings) {
  if (!typed || typed->trimmed().isEmpty() || !screen) co_return false;
  std::exception_ptr failure;
  try {
    auto creating = controller->createSavedChat(typed->toStdString());
    co_await std::move(creating);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return true;
  const QString text = QString::fromStdString(describeError(failure).textForm());
  if (snack) snack(savedErrorText(text, *strings));
  co_return false;
}

NewSectionDialog::NewSectionDialog(const QuorvaleL10n& strings, QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("newSavedSection"));
  setWindowTitle(strings.savedNewSection());
  auto* layout = new QVBoxLayout(this);
  auto* title = new QLabel(strings.savedNewSection(), this);
  QFont font = title->font();
  font.setBold(true);
  title->setFont(font);
  layout->addWidget(title);
  field_ = new QLineEdit(this);
  field_->setObjectName(QStringLiteral("savedSectionName"));
  // Longer pasted text is cut to the limit as well. The limit and the counter both count UTF-16
  // units, so one emoji can take two.
  field_->setMaxLength(kSavedSectionNameLimit);
  field_->setPlaceholderText(strings.savedNewSectionHint());
  layout->addWidget(field_);
  counter_ = new QLabel(this);
  counter_->setObjectName(QStringLiteral("savedSectionCounter"));
  counter_->setAlignment(Qt::AlignRight);
  layout->addWidget(counter_);
  auto* buttons = new QDialogButtonBox(this);
  auto* cancel = buttons->addButton(strings.savedCancel(), QDialogButtonBox::RejectRole);
  auto* create = buttons->addButton(strings.savedCreate(), QDialogButtonBox::AcceptRole);
  cancel->setObjectName(QStringLiteral("cancel"));
  create->setObjectName(QStringLiteral("create"));
  create->setDefault(true);
  layout->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  connect(field_, &QLineEdit::returnPressed, this, &QDialog::accept);
  auto update = [this] { counter_->setText(counterText()); };
  connect(field_, &QLineEdit::textChanged, this, update);
  // textChanged comes only with the first edit, so the counter is filled once by hand and starts
  // at zero instead of blank.
  update();
  field_->setFocus();
}

QString NewSectionDialog::counterText() const {
  return QStringLiteral("%1/%2").arg(field_->text().size()).arg(kSavedSectionNameLimit);
}

QCoro::Task<bool> createSavedSection(QWidget* context, kiv::messenger::ChatsListController& controller) {
  auto strings = chatsStringsOf(context);
  QPointer<QWidget> screen(context);
  QPointer<kiv::messenger::ChatsListController> alive(&controller);
  std::optional<QString> typed;
  {
    // On the heap: the screen may go while the dialog is open (an ended session), and the
    // dialog with it.
    QPointer<NewSectionDialog> dialog = new NewSectionDialog(*strings, context);
    const int result = kiv::messenger::execKivDialog(dialog);
    // The text is read while the dialog still exists. After a cancel, or when the dialog went with
    // its screen, typed stays none and no section is created.
    if (dialog && result == QDialog::Accepted) typed = dialog->field()->text();
    // The dialog is a child of the screen and would otherwise stay in memory until the screen
    // goes.
    if (dialog) dialog->deleteLater();
  }
  // Either one may have been destroyed while the dialog was open, and the controller is passed on
  // below as a plain pointer.
  if (!alive || !screen) co_return false;
  auto running = createSavedSectionWith(typed, QPointer<QObject>(screen.data()), &controller,
                                        snackOf(context), strings);
  const bool created = co_await std::move(running);
  co_return created;
}

std::vector<AutoCleanupRow> autoCleanupRows(const std::optional<std::int64_t>& currentSeconds,
                                            const QuorvaleL10n& strings) {
  std::vector<AutoCleanupRow> rows;
  for (const auto& period : autoCleanupChoices()) {
    // The choice without a period is marked when the room has no limit. With 86400 current
    // seconds, only a choice of exactly 86400 seconds is marked; a value that matches no choice
    // leaves all rows unmarked.
    const bool marked = period ? (currentSeconds && *currentSeconds == period->count())
                               : !currentSeconds.has_value();
    rows.push_back({period, autoCleanupLabel(period, strings), marked});
  }
  return rows;
}

// There are two levels of none: an empty outer optional means the sheet was dismissed, an empty
// inner one means messages are never deleted. The room is taken by value, so it outlasts the wait.
QCoro::Task<> applySavedAutoCleanup(std::optional<OptionalPeriod> chosen,
                                    kiv::proto::RoomSummary room, QPointer<QObject> screen,
                                    kiv::messenger::ChatsListController* controller, SnackFn snack,
                                    std::shared_ptr<const QuorvaleL10n> strings) {
  if (!chosen || !screen) co_return;
  const std::optional<std::int64_t> current = room.autoCleanupTtlSeconds;
  const std::optional<std::int64_t> wanted =
      *chosen ? std::optional<std::int64_t>((*chosen)->count()) : std::nullopt;
  // Compared in seconds, the unit the room stores. Going from 86400 to never gives none against
  // 86400, so the call is made; never on a room without a limit ends here.
  if (wanted == current) co_return;
  std::optional<std::chrono::microseconds> ttl;
  // The controller takes microseconds, so 86400 seconds become 86400000000. For never, ttl stays
  // none.
  if (*chosen) ttl = std::chrono::duration_cast<std::chrono::microseconds>(**chosen);
  bool failed = false;
  try {
    auto setting = controller->setSavedChatAutoCleanup(room.id, ttl);
    co_await std::move(setting);
  } catch (...) {
    failed = true;
  }
  if (failed && snack) snack(strings->autoCleanupFailed());
}

AutoCleanupSheet::AutoCleanupSheet(const std::optional<std::int64_t>& currentSeconds,
                                   const QuorvaleL10n& strings, QWidget* parent)
    : QWidget(parent), rows_(autoCleanupRows(currentSeconds, strings)) {
  setObjectName(QStringLiteral("savedAutoCleanup"));
  auto* layout = new QVBoxLayout(this);
  auto* title = new QLabel(strings.autoCleanupTitle(), this);
  QFont font = title->font();
  font.setBold(true);
  title->setFont(font);
  layout->addWidget(title);
  auto* note = new QLabel(strings.autoCleanupNote(), this);
  layout->addWidget(note);
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    auto* choice = new QRadioButton(rows_[i].label, this);
    // Radio buttons under one parent would otherwise switch each other off; here each mark comes
    // from its row alone.
    choice->setAutoExclusive(false);
    choice->setChecked(rows_[i].marked);
    const auto period = rows_[i].period;
    // The name carries the period in seconds, such as "autoCleanup:86400".
    choice->setObjectName(period ? QStringLiteral("autoCleanup:%1").arg(period->count())
                                 : QStringLiteral("autoCleanup:never"));
    const int index = static_cast<int>(i);
    // clicked also comes for the row already marked, so picking the current period closes the
    // sheet too, and applySavedAutoCleanup then finds nothing to change.
    connect(choice, &QRadioButton::clicked, this, [this, index] { Q_EMIT chosen(index); });
    layout->addWidget(choice);
  }
}

QCoro::Task<> openSavedAutoCleanup(QWidget* context, kiv::proto::RoomSummary room,
                                   kiv::messenger::ChatsListController& controller) {
  auto strings = chatsStringsOf(context);
  QPointer<QWidget> screen(context);
  QPointer<kiv::messenger::ChatsListController> alive(&controller);
  std::optional<OptionalPeriod> chosen;
  auto* sheet = new AutoCleanupSheet(room.autoCleanupTtlSeconds, *strings);
  // The lambda writes to a local by reference, so this relies on showKivModalSheet returning only
  // when the sheet is done. The sheet is also the connection's context, which ends the connection
  // with it.
  QObject::connect(sheet, &AutoCleanupSheet::chosen, sheet, [&chosen, sheet](int index) {
    chosen = sheet->rows()[static_cast<std::size_t>(index)].period;
    // The window is looked up at the click because the sheet is created without a parent and gets
    // its dialog only when shown.
    if (auto* dialog = qobject_cast<QDialog*>(sheet->window())) dialog->done(QDialog::Accepted);
  });
  kiv::messenger::showKivModalSheet(context, sheet);
  // A controller destroyed while the sheet was open leaves nothing to apply the choice to.
  if (!alive) co_return;
  auto applying = applySavedAutoCleanup(chosen, std::move(room), QPointer<QObject>(screen.data()),
                                        &controller, snackOf(context), strings);
  co_await std::move(applying);
}

}  // namespace quorvale
