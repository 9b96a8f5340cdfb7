/*
 * Runs three account pages: changing the password, deleting the account, and listing and ending
 * device sessions. Each page pairs a model, which holds the state and runs the network work as
 * detached coroutines, with a widget that redraws when the model emits changed(). The models reach
 * the server through the AccountOperations callbacks, and show dialogs and snacks through a
 * SettingsUi that the page lends them. A page takes ownership of its model, and takes the lent
 * SettingsUi back in its destructor. A page can close while a request is still running, so the
 * coroutines hold a QPointer to their model and test it after an await before touching the model
 * again.
 */
#include "settings/account_screens.h"

#include <algorithm>

#include <QAction>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "async/detach.h"
#include "auth/email_auth_controller.h"
#include "frame/phase_screens.h"
#include "l10n/quorvale_l10n.h"
#include "ui/icons.h"
#include "ui/shared_components.h"
#include "ui/theme_access.h"
#include "widgets/ui_context.h"
#include "widgets/navigator.h"

namespace quorvale {

using kiv::messenger::Icon;

namespace {

// The reason code of a typed refusal; none for any other failure.
std::optional<QString> refusalReason(std::exception_ptr error) {
  try {
    // Rethrowing is how the concrete type inside an exception_ptr can be examined. The pointer
    // must not be null, which is why the callers ask for a reason only after they have seen that
    // there was a failure.
    std::rethrow_exception(error);
  } catch (const kiv::proto::EmailAuthException& e) {
    return QString::fromStdString(e.reason);
  } catch (...) {
  }
  return std::nullopt;
}

// The strings are taken by value, so they live in the coroutine's frame until the await is over.
// The controller pointer is a parameter too, so nothing here depends on the lambda that made the
// call still existing.
QCoro::Task<> changeWith(EmailAuthController* auth, QString current, QString next) {
  co_await auth->changePassword(std::move(current), std::move(next));
}

QCoro::Task<> deleteWith(EmailAuthController* auth, QString password) {
  co_await auth->deleteMyAccount(std::move(password));
}

}  // namespace

// The callbacks keep the bare controller pointer, so the controller has to outlive each model that
// holds these operations. The last three hand the controller's own task straight back, while the
// first two go through the coroutines above and yield no value.
AccountOperations AccountOperations::of(EmailAuthController* auth) {
  return {
      .changePassword = [auth](QString current, QString next) { return changeWith(auth, current, next); },
      .deleteMyAccount = [auth](QString password) { return deleteWith(auth, password); },
      .listMyDevices = [auth] { return auth->listMyDevices(); },
      .revokeDevice = [auth](std::int64_t id) { return auth->revokeDevice(id); },
      .signOutAllOtherDevices = [auth] { return auth->signOutAllOtherDevices(); },
  };
}

// ---- change password

ChangePasswordModel::ChangePasswordModel(AccountOperations ops, std::shared_ptr<const QuorvaleL10n> strings,
                                         SettingsUi* ui, QObject* parent)
    : QObject(parent), ops_(std::move(ops)), strings_(std::move(strings)), ui_(ui) {}

// The first failed check wins, so the order decides which message is shown. With current "abc" and
// new "1234567" (7 characters) the answer is "too short", whatever the repeat says; with
// "12345678" repeated correctly all four checks pass and the result is empty. Length is
// QString::size(), which counts UTF-16 units: a character outside the basic plane counts as two.
std::optional<QString> ChangePasswordModel::validate(const QString& current, const QString& next,
                                                     const QString& repeat, const QuorvaleL10n& s) {
  if (current.isEmpty()) return s.passwordNoCurrent();
  if (next.size() < 8) return s.passwordNewTooShort();
  if (repeat != next) return s.passwordMismatch();
  if (next == current) return s.passwordSameAsCurrent();
  return std::nullopt;
}

void ChangePasswordModel::toggleHidden() {
  hidden_ = !hidden_;
  Q_EMIT changed();
}

// A failed check ends here with a message and no request. Otherwise the model becomes busy and
// drops the old error before the request starts, so the page locks its fields at once and a second
// press of Return or the button is ignored.
void ChangePasswordModel::submit(const QString& current, const QString& next, const QString& repeat) {
  if (busy_) return;
  if (auto failed = validate(current, next, repeat, *strings_)) {
    error_ = failed;
    Q_EMIT changed();
    return;
  }
  busy_ = true;
  error_.reset();
  Q_EMIT changed();
  kiv::async::detach(run(QPointer<ChangePasswordModel>(this), current, next));
}

// QCoro tasks start running inside the call, so self is still alive up to the first await. The
// exception is stored and not handled in the catch block, so that one test of self covers both
// success and failure.
QCoro::Task<> ChangePasswordModel::run(QPointer<ChangePasswordModel> self, QString current, QString next) {
  std::exception_ptr failure;
  try {
    auto changing = self->ops_.changePassword(std::move(current), std::move(next));
    co_await changing;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  const QuorvaleL10n& s = *self->strings_;
  // On success busy_ stays set, so the form can't be submitted again while the page goes away. The
  // snack comes before close(), because closing may destroy the page and with it this model;
  // nothing of self is used afterwards.
  if (!failure) {
    if (self->ui_) self->ui_->snack(s.passwordChanged(), std::chrono::milliseconds(4000));
    if (self->close) self->close();
    co_return;
  }
  self->busy_ = false;
  if (auto reason = refusalReason(failure)) {
    // A password that got past validate() can still be refused as too short here, and then gets a
    // different text from the local check. A typed refusal with another code gets the general
    // text, and failures without a code show their error text.
    self->error_ = *reason == u"invalid_credentials" ? s.passwordWrongCurrent()
                   : *reason == u"password_too_short" ? s.passwordTooShort()
                                                       : s.passwordOtherReason();
  } else {
    self->error_ = s.passwordFailed(errorText(failure));
  }
  Q_EMIT self->changed();
}

// ---- delete account

DeleteAccountModel::DeleteAccountModel(AccountOperations ops, std::shared_ptr<const QuorvaleL10n> strings,
                                       SettingsUi* ui, QObject* parent)
    : QObject(parent), ops_(std::move(ops)), strings_(std::move(strings)), ui_(ui) {}

void DeleteAccountModel::toggleHidden() {
  hidden_ = !hidden_;
  Q_EMIT changed();
}

// An empty password is dropped without a message. busy_ isn't set yet, because run() first has to
// ask for confirmation and a "no" must leave the form as it was.
void DeleteAccountModel::submit(const QString& password) {
  if (password.isEmpty() || busy_) return;
  kiv::async::detach(run(QPointer<DeleteAccountModel>(this), password));
}

QCoro::Task<> DeleteAccountModel::run(QPointer<DeleteAccountModel> self, QString password) {
  // Without a SettingsUi there is nobody to ask, so nothing is deleted.
  if (!self->ui_) co_return;
  const QuorvaleL10n& s = *self->strings_;
  auto asking =
      self->ui_->confirm(s.deleteDialogTitle(), s.deleteDialogText(), s.settingsCancel(), s.deleteConfirm(), true);
  const bool yes = co_await asking;
  // busy_ is tested again because it is set only after the answer: if two dialogs were opened and
  // both confirmed, the first starts the deletion and the second stops here.
  if (!self || !yes || self->busy_) co_return;
  self->busy_ = true;
  self->error_.reset();
  Q_EMIT self->changed();
  std::exception_ptr failure;
  try {
    auto deleting = self->ops_.deleteMyAccount(std::move(password));
    co_await deleting;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  const QuorvaleL10n& t = *self->strings_;
  if (!failure) {
    if (self->ui_) self->ui_->snack(t.deleteDone(), std::chrono::milliseconds(4000));
    // Leaving for the root page may destroy this page and its model, so the snack is shown before
    // it and the coroutine ends right after it.
    if (self->backToRoot) self->backToRoot();
    co_return;
  }
  self->busy_ = false;
  if (auto reason = refusalReason(failure)) {
    // Only the wrong password has a text of its own; another refusal code is put into the general
    // failure text as it is.
    self->error_ = *reason == u"invalid_credentials" ? t.deleteWrongPassword() : t.deleteFailed(*reason);
  } else {
    self->error_ = t.deleteFailed(errorText(failure));
  }
  Q_EMIT self->changed();
}

// ---- devices

DevicesModel::DevicesModel(AccountOperations ops, std::shared_ptr<const QuorvaleL10n> strings, SettingsUi* ui,
                           std::function<void(std::exception_ptr, kiv::messenger::ErrorTags)> report,
                           QObject* parent)
    : QObject(parent), ops_(std::move(ops)), strings_(std::move(strings)), ui_(ui), report_(std::move(report)) {}

// The current session goes first, the rest follow from the latest activity to the oldest. For A
// (seen at 100), B (current, 50) and C (300) the order becomes B, C, A. The stable sort keeps
// sessions with equal times in the order they were received, so they don't change places between
// reloads of the same list.
void DevicesModel::sortSessions(std::vector<kiv::proto::DeviceSessionInfo>& sessions) {
  std::stable_sort(sessions.begin(), sessions.end(), [](const auto& a, const auto& b) {
    if (a.isCurrent != b.isCurrent) return a.isCurrent;
    return a.lastSeenAt.micros > b.lastSeenAt.micros;
  });
}

// A device name counts only if something is left after trimming: " Work PC " gives "Work PC",
// while a name of blanks falls through to the platform's text. With no platform either, the text
// for an unknown one is used.
QString DevicesModel::title(const kiv::proto::DeviceSessionInfo& session, const QuorvaleL10n& s) {
  if (session.deviceName) {
    const QString name = QString::fromStdString(*session.deviceName).trimmed();
    if (!name.isEmpty()) return name;
  }
  if (!session.platform) return s.devicesPlatformUnknown();
  switch (*session.platform) {
    case kiv::proto::DevicePlatform::ios:
      return s.devicesPlatformIos();
    case kiv::proto::DevicePlatform::android:
      return s.devicesPlatformAndroid();
    case kiv::proto::DevicePlatform::desktop:
      return s.devicesPlatformDesktop();
    case kiv::proto::DevicePlatform::web:
      return s.devicesPlatformWeb();
  }
  // Reached when the value is none of the enumerators above. The switch has no default, so a
  // compiler can still warn when a new platform isn't handled.
  return s.devicesPlatformUnknown();
}

// Expects a time already converted to the local zone, and a valid date, since the month number
// minus one is the index into the table. 5 March 2024 at 9:07 becomes "5 Mar 2024, 09:07": hour
// and minute are padded to two digits, the day is not.
QString DevicesModel::formatTime(const QDateTime& local, const QuorvaleL10n& s) {
  // Fixed month tables: the system's abbreviations differ between platforms.
  static const char* const kEnglish[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The forms are those that follow a day number, hence "мая" for May.
  static const char* const kRussian[] = {"янв", "фев", "мар", "апр", "мая", "июн",
                                         "июл", "авг", "сен", "окт", "ноя", "дек"};
  const QDate d = local.date();
  const QTime t = local.time();
  const QString month = QString::fromUtf8((s.isRussian() ? kRussian : kEnglish)[d.month() - 1]);
  return QStringLiteral("%1 %2 %3, %4:%5")
      .arg(d.day())
      .arg(month)
      .arg(d.year())
      .arg(t.hour(), 2, 10, QLatin1Char('0'))
      .arg(t.minute(), 2, 10, QLatin1Char('0'));
}

// Zero also while no list has been loaded, which keeps the "end all" button off the page until
// then.
int DevicesModel::othersCount() const {
  if (!sessions_) return 0;
  return static_cast<int>(std::count_if(sessions_->begin(), sessions_->end(), [](const auto& s) { return !s.isCurrent; }));
}

void DevicesModel::load() { kiv::async::detach(runLoad(QPointer<DevicesModel>(this))); }

// Clears the old error but leaves the old sessions in place, so a reload keeps the cards on the
// page until the new list arrives. If the listing fails, sessions_ keeps its earlier value and
// error_ is set beside it.
QCoro::Task<> DevicesModel::runLoad(QPointer<DevicesModel> self) {
  self->loading_ = true;
  self->error_.reset();
  Q_EMIT self->changed();
  try {
    auto listing = self->ops_.listMyDevices();
    const QList<kiv::proto::DeviceSessionInfo> list = co_await listing;
    std::vector<kiv::proto::DeviceSessionInfo> sorted(list.begin(), list.end());
    // The work is done on a local copy, so the model is touched only after the test of self, and
    // gets a list that is already in order.
    sortSessions(sorted);
    if (!self) co_return;
    self->sessions_ = std::move(sorted);
  } catch (...) {
    if (!self) co_return;
    self->error_ = self->strings_->devicesLoadFailed(errorText(std::current_exception()));
  }
  self->loading_ = false;
  Q_EMIT self->changed();
}

void DevicesModel::endSession(std::int64_t sessionId) {
  if (ending(sessionId)) return;
  kiv::async::detach(runEnd(QPointer<DevicesModel>(this), sessionId));
}

// Asks, revokes, then reloads the list. The id stays in endings_ through all of it and has to be
// erased on each way out while the model lives; an id left behind would make endSession() ignore
// that device from then on.
QCoro::Task<> DevicesModel::runEnd(QPointer<DevicesModel> self, std::int64_t sessionId) {
  if (!self->ui_ || !self->sessions_) co_return;
  QString name;
  for (const auto& s : *self->sessions_) {
    if (s.sessionId == sessionId) name = title(s, *self->strings_);
  }
  // A second tap while the dialog is open opens no second one.
  self->endings_.insert(sessionId);
  // The snack target and the texts are taken before the first await, since the result is announced
  // even when the page and its model are gone by then. The copied shared pointer keeps the texts
  // alive.
  const auto snack = self->ui_->snackTarget();
  const auto strings = self->strings_;
  auto asking = self->ui_->confirm(strings->devicesEndOneTitle(), strings->devicesEndOneText(name),
                                   strings->settingsCancel(), strings->settingsSignOut(), true);
  const bool yes = co_await asking;
  if (!self) co_return;
  if (!yes) {
    self->endings_.erase(sessionId);
    co_return;
  }
  // Announced only after a "yes": the rebuilt card now shows "…" in place of its sign-out button.
  Q_EMIT self->changed();
  try {
    auto revoking = self->ops_.revokeDevice(sessionId);
    const bool ended = co_await revoking;
    // A false result means the session was already over. That isn't treated as an error, and the
    // list is reloaded in both cases.
    snack(ended ? strings->devicesEnded() : strings->devicesAlreadyEnded());
    if (self) {
      // The reload is awaited before the id is erased, so the old card doesn't get its button back
      // while the ended session is still listed. A failed listing is caught inside runLoad() and
      // lands in error_, so it isn't reported as a failed revocation.
      auto reloading = runLoad(self);
      co_await reloading;
    }
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    if (self && self->report_) self->report_(error, {{"devices.action", "revokeDevice"}});
    snack(strings->devicesEndFailed(errorText(error)));
  }
  if (!self) co_return;
  self->endings_.erase(sessionId);
  Q_EMIT self->changed();
}

void DevicesModel::endAllOthers() {
  if (endingAll_) return;
  kiv::async::detach(runEndAll(QPointer<DevicesModel>(this)));
}

// The same course as runEnd(), with one flag for the whole list instead of an id.
QCoro::Task<> DevicesModel::runEndAll(QPointer<DevicesModel> self) {
  if (!self->ui_) co_return;
  const auto snack = self->ui_->snackTarget();
  const auto strings = self->strings_;
  // Set before the dialog opens, so another click meanwhile returns early in endAllOthers(). Both
  // a "no" and the end of the work must clear it again.
  self->endingAll_ = true;
  auto asking = self->ui_->confirm(strings->devicesEndAllTitle(), strings->devicesEndAllText(),
                                   strings->settingsCancel(), strings->settingsSignOut(), true);
  const bool yes = co_await asking;
  if (!self) co_return;
  if (!yes) {
    self->endingAll_ = false;
    co_return;
  }
  Q_EMIT self->changed();
  try {
    auto ending = self->ops_.signOutAllOtherDevices();
    const std::int64_t count = co_await ending;
    snack(strings->devicesEndedAll(count));
    if (self) {
      auto reloading = runLoad(self);
      co_await reloading;
    }
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    if (self && self->report_) self->report_(error, {{"devices.action", "signOutAllOtherDevices"}});
    snack(strings->devicesEndAllFailed(errorText(error)));
  }
  if (!self) co_return;
  self->endingAll_ = false;
  Q_EMIT self->changed();
}

// ---- pages

namespace {

QLabel* textLabel(const QString& text, QWidget* parent, int pixelSize, QFont::Weight weight = QFont::Normal) {
  auto* label = new QLabel(text, parent);
  // Device names and error texts come from outside the program. As plain text a name such as
  // "<b>x</b>" is shown letter by letter and not read as markup.
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  QFont f = label->font();
  f.setPixelSize(pixelSize);
  f.setWeight(weight);
  label->setFont(f);
  return label;
}

// The page's header: back arrow and title.
QVBoxLayout* pageColumn(QWidget* page, const QString& title) {
  auto* outer = new QVBoxLayout(page);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* bar = new QHBoxLayout();
  bar->setContentsMargins(8, 8, 16, 8);
  bar->addWidget(new kiv::messenger::KivBackButton(page));
  bar->addWidget(textLabel(title, page, 20, QFont::DemiBold), 1);
  outer->addLayout(bar);
  auto* scroll = new QScrollArea(page);
  scroll->setWidgetResizable(true);
  scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
  auto* body = new QWidget(scroll);
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(20, 8, 20, 24);
  column->setSpacing(8);
  kiv::messenger::placeScrollPage(scroll, body);
  outer->addWidget(scroll, 1);
  kiv::messenger::installBackNavigation(page);
  // The layout belongs to the scrolled body, so callers get the parent for their widgets from
  // column->parentWidget(). Widgets added here scroll, while the header bar above stays in place.
  return column;
}

QLineEdit* passwordField(const QString& placeholder, QWidget* parent, const QString& name) {
  auto* field = new QLineEdit(parent);
  field->setObjectName(name);
  field->setPlaceholderText(placeholder);
  field->setEchoMode(QLineEdit::Password);
  field->setMinimumHeight(40);
  return field;
}

// The label in the theme's error colour, now and whenever the theme around it changes.
void colourAsError(QLabel* label) {
  kiv::messenger::followTheme(label, [label] {
    label->setStyleSheet(QStringLiteral("color: %1;").arg(kiv::messenger::errorColourOf(label).name()));
  });
}

}  // namespace

ChangePasswordScreen::ChangePasswordScreen(ChangePasswordModel* model, QWidget* parent)
    : QWidget(parent), model_(model), ui_(pageUi(this)) {
  setObjectName(QStringLiteral("changePasswordScreen"));
  // The page becomes the model's parent, so the model is deleted with the page's other children.
  // The model must therefore not be shared with another page.
  model_->setParent(this);
  model_->setUi(ui_.get());
  QPointer<QWidget> self(this);
  // A close action set beforehand is kept. The default one guards itself with a QPointer, since it
  // is stored in the model and called from a coroutine.
  if (!model_->close) model_->close = [self] {
    if (self) kiv::messenger::popPushedPage(self);
  };
  const QuorvaleL10n& s = model_->strings();
  QVBoxLayout* column = pageColumn(this, s.settingsChangePassword());
  QWidget* body = column->parentWidget();
  fields_[0] = passwordField(s.passwordCurrent(), body, QStringLiteral("passwordCurrent"));
  fields_[1] = passwordField(s.passwordNew(), body, QStringLiteral("passwordNew"));
  fields_[2] = passwordField(s.passwordRepeat(), body, QStringLiteral("passwordRepeat"));
  column->addWidget(fields_[0]);
  column->addWidget(fields_[1]);
  auto* note = textLabel(s.passwordNewNote(), body, 12);
  column->addWidget(note);
  column->addWidget(fields_[2]);
  // The eye switches all three fields.
  auto* eye = fields_[2]->addAction(QIcon(), QLineEdit::TrailingPosition);
  eye->setObjectName(QStringLiteral("passwordEye"));
  eye->setToolTip(s.passwordShow());
  connect(eye, &QAction::triggered, model_, &ChangePasswordModel::toggleHidden);
  error_ = textLabel(QString(), body, 13);
  error_->setObjectName(QStringLiteral("passwordError"));
  colourAsError(error_);
  column->addWidget(error_);
  submit_ = new QPushButton(s.settingsChangePassword(), body);
  submit_->setObjectName(QStringLiteral("passwordSubmit"));
  // The page's main action: filled.
  kiv::messenger::setKivFilledLook(submit_, 40, 22);
  column->addWidget(submit_);
  column->addStretch(1);
  const auto go = [this] { model_->submit(fields_[0]->text(), fields_[1]->text(), fields_[2]->text()); };
  connect(submit_, &QPushButton::clicked, this, go);
  connect(fields_[2], &QLineEdit::returnPressed, this, go);
  connect(model_, &ChangePasswordModel::changed, this, &ChangePasswordScreen::refresh);
  // The eye is a pixmap drawn in the theme's ink, so refresh() has to run on a theme change as
  // well as on changed().
  kiv::messenger::followTheme(this, [this] { refresh(); });
}

// ui_ is a member and is destroyed before the child objects, the model among them. Clearing the
// model's pointer first keeps it from pointing at a destroyed SettingsUi in between.
ChangePasswordScreen::~ChangePasswordScreen() { model_->setUi(nullptr); }

// Derives the look of the form from the model alone, so it can be called at any time and in any
// number. It doesn't touch the typed text, which therefore survives a failed attempt.
void ChangePasswordScreen::refresh() {
  const QColor ink = QColor::fromRgba(kiv::messenger::inkOf(this).ink(0xCC));
  for (QLineEdit* f : fields_) {
    f->setEchoMode(model_->hidden() ? QLineEdit::Password : QLineEdit::Normal);
    f->setEnabled(!model_->busy());
  }
  if (auto* eye = findChild<QAction*>(QStringLiteral("passwordEye"))) {
    eye->setIcon(QIcon(kiv::messenger::iconPixmap(model_->hidden() ? Icon::eyeOff : Icon::eye, 20, ink)));
  }
  error_->setText(model_->error().value_or(QString()));
  error_->setVisible(model_->error().has_value());
  submit_->setEnabled(!model_->busy());
  submit_->setText(model_->busy() ? QStringLiteral("…") : model_->strings().settingsChangePassword());
}

DeleteAccountScreen::DeleteAccountScreen(DeleteAccountModel* model, QWidget* parent)
    : QWidget(parent), model_(model), ui_(pageUi(this)) {
  setObjectName(QStringLiteral("deleteAccountScreen"));
  model_->setParent(this);
  model_->setUi(ui_.get());
  QPointer<QWidget> self(this);
  if (!model_->backToRoot) model_->backToRoot = [self] {
    if (!self) return;
    if (auto* navigator = kiv::messenger::Navigator::outermost(self)) {
      // Pops down to the root page: from depth 3 it pops twice and stops at 1. A pop that returns
      // false ends the loop too, which would otherwise not finish. Only the navigator is used
      // inside the loop, as this page may go away during it.
      while (navigator->depth() > 1 && navigator->pop()) {
      }
    }
  };
  const QuorvaleL10n& s = model_->strings();
  QVBoxLayout* column = pageColumn(this, s.settingsDeleteAccount());
  QWidget* body = column->parentWidget();
  column->addWidget(textLabel(s.deleteHeading(), body, 16, QFont::DemiBold));
  for (const QString& line : {s.deleteBullet1(), s.deleteBullet2(), s.deleteBullet3()}) {
    column->addWidget(textLabel(QStringLiteral("• ") + line, body, 14));
  }
  auto* warning = textLabel(s.deleteWarning(), body, 14, QFont::DemiBold);
  warning->setObjectName(QStringLiteral("deleteWarning"));
  colourAsError(warning);
  column->addWidget(warning);
  column->addSpacing(8);
  field_ = passwordField(s.deletePassword(), body, QStringLiteral("deletePassword"));
  column->addWidget(field_);
  column->addWidget(textLabel(s.deletePasswordNote(), body, 12));
  auto* eye = field_->addAction(QIcon(), QLineEdit::TrailingPosition);
  eye->setObjectName(QStringLiteral("passwordEye"));
  eye->setToolTip(s.passwordShow());
  connect(eye, &QAction::triggered, model_, &DeleteAccountModel::toggleHidden);
  error_ = textLabel(QString(), body, 13);
  error_->setObjectName(QStringLiteral("deleteError"));
  colourAsError(error_);
  column->addWidget(error_);
  submit_ = new QPushButton(s.settingsDeleteAccount(), body);
  submit_->setObjectName(QStringLiteral("deleteSubmit"));
  submit_->setMinimumHeight(40);
  // The colours are written into the style sheet as fixed values, so it is built again for each
  // theme. The text is white when the scheme has no onError colour.
  kiv::messenger::followTheme(submit_, [this] {
    const auto scheme = kiv::messenger::schemeOf(submit_);
    submit_->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border-radius: 10px; }")
                               .arg(kiv::messenger::errorColourOf(submit_).name(),
                                    QColor::fromRgba(scheme.onError.value_or(0xFFFFFFFF)).name()));
  });
  column->addWidget(submit_);
  column->addStretch(1);
  const auto go = [this] { model_->submit(field_->text()); };
  connect(submit_, &QPushButton::clicked, this, go);
  connect(field_, &QLineEdit::returnPressed, this, go);
  connect(model_, &DeleteAccountModel::changed, this, &DeleteAccountScreen::refresh);
  kiv::messenger::followTheme(this, [this] { refresh(); });
}

// As on the password page, the model must let go of ui_ before that member is destroyed.
DeleteAccountScreen::~DeleteAccountScreen() { model_->setUi(nullptr); }

void DeleteAccountScreen::refresh() {
  const QColor ink = QColor::fromRgba(kiv::messenger::inkOf(this).ink(0xCC));
  field_->setEchoMode(model_->hidden() ? QLineEdit::Password : QLineEdit::Normal);
  field_->setEnabled(!model_->busy());
  if (auto* eye = findChild<QAction*>(QStringLiteral("passwordEye"))) {
    eye->setIcon(QIcon(kiv::messenger::iconPixmap(model_->hidden() ? Icon::eyeOff : Icon::eye, 20, ink)));
  }
  error_->setText(model_->error().value_or(QString()));
  error_->setVisible(model_->error().has_value());
  submit_->setEnabled(!model_->busy());
  submit_->setText(model_->busy() ? QStringLiteral("…") : model_->strings().settingsDeleteAccount());
}

DevicesScreen::DevicesScreen(DevicesModel* model, QWidget* parent)
    : QWidget(parent), model_(model), ui_(pageUi(this)) {
  setObjectName(QStringLiteral("devicesScreen"));
  model_->setParent(this);
  model_->setUi(ui_.get());
  body_ = pageColumn(this, model_->strings().settingsDevices());
  kiv::messenger::installRefreshAction(this, [this] { model_->load(); }, model_->strings().devicesRetry());
  connect(model_, &DevicesModel::changed, this, &DevicesScreen::rebuild);
  rebuild();
  // The cards take their colours as they are built: built again in another theme.
  kiv::messenger::UiContext::follow(this, [this] { rebuild(); });
}

DevicesScreen::~DevicesScreen() { model_->setUi(nullptr); }

// The list is requested when the page first appears, not when it is constructed. Later showings
// keep what is there; a fresh list then comes from the refresh action, the retry button or the end
// of a session.
void DevicesScreen::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (loaded_) return;
  loaded_ = true;
  model_->load();
}

void DevicesScreen::rebuild() {
  // takeAt() hands over the layout item but doesn't delete its widget. The widget leaves the body
  // at once but is deleted later, because rebuild() can run inside a click on that very widget:
  // Retry calls load(), which emits changed() before it first waits. Stretches have no widget, so
  // deleting the item is enough.
  while (QLayoutItem* item = body_->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      w->hide();
      w->setParent(nullptr);
      w->deleteLater();
    }
    delete item;
  }
  QWidget* body = body_->parentWidget();
  const QuorvaleL10n& s = model_->strings();
  const auto ink = kiv::messenger::inkOf(this);
  const QColor dim = kiv::messenger::secondaryTextOf(this);
  const QColor text = QColor::fromRgba(ink.ink(0xEE));
  const QColor error = kiv::messenger::errorColourOf(this);
  const QColor accent = QColor::fromRgba(kiv::messenger::schemeOf(this).primary.value_or(0xFFE89A55));
  // Just the first load, or a retry after one that failed, shows the placeholder. A reload with
  // sessions at hand goes on to draw the cards.
  if (model_->loading() && !model_->sessions()) {
    auto* spinner = textLabel(QStringLiteral("…"), body, 20);
    spinner->setAlignment(Qt::AlignCenter);
    body_->addWidget(spinner, 1);
    return;
  }
  // An error takes the place of the whole list, even when sessions from an earlier load are still
  // held.
  if (model_->error()) {
    auto* message = textLabel(*model_->error(), body, 14);
    message->setObjectName(QStringLiteral("devicesError"));
    message->setAlignment(Qt::AlignCenter);
    body_->addStretch(1);
    body_->addWidget(message);
    auto* retry = new QPushButton(s.devicesRetry(), body);
    retry->setObjectName(QStringLiteral("devicesRetry"));
    connect(retry, &QPushButton::clicked, model_, &DevicesModel::load);
    body_->addWidget(retry, 0, Qt::AlignHCenter);
    body_->addStretch(1);
    return;
  }
  auto* explanation = textLabel(s.devicesExplanation(), body, 13);
  // The name with alpha is needed here: plain name() would drop the colour's transparency.
  explanation->setStyleSheet(QStringLiteral("color: %1;").arg(dim.name(QColor::HexArgb)));
  body_->addWidget(explanation);
  for (const auto& session : model_->sessions().value_or(std::vector<kiv::proto::DeviceSessionInfo>{})) {
    auto* card = new QFrame(body);
    card->setObjectName(QStringLiteral("deviceCard"));
    card->setStyleSheet(QStringLiteral("QFrame#deviceCard { background: %1; border: 1px solid %2; border-radius: 14px; }")
                            .arg(QColor::fromRgba(ink.readingSurface()).name(QColor::HexArgb),
                                 QColor::fromRgba(ink.ink(0x24)).name(QColor::HexArgb)));
    auto* row = new QHBoxLayout(card);
    row->setContentsMargins(14, 12, 14, 12);
    row->setSpacing(12);
    Icon icon = Icon::smartphone;  // iPhone and Android
    if (!session.platform) {
      icon = Icon::devices;
    } else if (*session.platform == kiv::proto::DevicePlatform::desktop) {
      icon = Icon::desktop;
    } else if (*session.platform == kiv::proto::DevicePlatform::web) {
      icon = Icon::globe;
    }
    auto* glyph = new QLabel(card);
    glyph->setPixmap(kiv::messenger::iconPixmap(icon, 24, text));
    row->addWidget(glyph, 0, Qt::AlignTop);
    auto* lines = new QVBoxLayout();
    lines->setSpacing(2);
    auto* head = new QHBoxLayout();
    auto* title = textLabel(DevicesModel::title(session, s), card, 15, QFont::DemiBold);
    title->setObjectName(QStringLiteral("deviceTitle"));
    head->addWidget(title);
    if (session.isCurrent) {
      auto* badge = textLabel(s.devicesThisDevice(), card, 11, QFont::DemiBold);
      badge->setWordWrap(false);
      badge->setStyleSheet(QStringLiteral("color: %1; border: 1px solid %1; border-radius: 8px; padding: 1px 6px;")
                               .arg(accent.name()));
      head->addWidget(badge);
    }
    head->addStretch(1);
    lines->addLayout(head);
    // Timestamps are read as UTC milliseconds and converted to local time, as formatTime()
    // expects.
    const auto when = [&s](const kiv::proto::Timestamp& t) {
      return DevicesModel::formatTime(QDateTime::fromMSecsSinceEpoch(t.millis(), Qt::UTC).toLocalTime(), s);
    };
    QStringList details;
    if (session.appVersion) details << s.devicesVersion(QString::fromStdString(*session.appVersion));
    details << s.devicesFirstSeen(when(session.firstSeenAt)) << s.devicesLastActive(when(session.lastSeenAt));
    for (const QString& d : details) {
      auto* l = textLabel(d, card, 12);
      l->setStyleSheet(QStringLiteral("color: %1;").arg(dim.name(QColor::HexArgb)));
      lines->addWidget(l);
    }
    row->addLayout(lines, 1);
    // The current session gets no button. Another one shows "…" while it is being ended, so it
    // can't be clicked twice.
    if (!session.isCurrent) {
      if (model_->ending(session.sessionId)) {
        row->addWidget(textLabel(QStringLiteral("…"), card, 16));
      } else {
        auto* out = new QPushButton(s.settingsSignOut(), card);
        out->setObjectName(QStringLiteral("deviceSignOut"));
        out->setFlat(true);
        // No glass fill of its own: the red reads on the card's dark surface.
        out->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: transparent; }").arg(error.name()));
        // The id is copied because session refers to an element of the list used by this loop,
        // while the button lives on after it.
        const std::int64_t id = session.sessionId;
        connect(out, &QPushButton::clicked, model_, [this, id] { model_->endSession(id); });
        row->addWidget(out, 0, Qt::AlignVCenter);
      }
    }
    body_->addWidget(card);
  }
  // With three sessions, one of them current, the button speaks of 2; with only the current one it
  // is left out.
  if (model_->othersCount() > 0) {
    auto* all = new QPushButton(s.devicesEndAll(model_->othersCount()), body);
    all->setObjectName(QStringLiteral("devicesEndAll"));
    all->setEnabled(!model_->endingAll());
    kiv::messenger::setKivIconBesideText(all, model_->endingAll() ? Icon::sync : Icon::logout, 18, error);
    // On the cards' own surface, where the red reads over the wallpaper's bright parts too.
    all->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: %2; padding: 10px; }")
                           .arg(error.name(), QColor::fromRgba(ink.readingSurface()).name(QColor::HexArgb)));
    connect(all, &QPushButton::clicked, model_, &DevicesModel::endAllOthers);
    body_->addWidget(all);
  }
  body_->addStretch(1);
}

}  // namespace quorvale
