/*
 * Edits the user's display name, its translations and the avatar. ProfileOperations wraps the
 * runtime calls as functions, ProfileEditModel runs them in detached coroutines, and
 * ProfileEditScreen redraws itself from the model at each changed(). The text under edit is in
 * text_; unsaved_ keeps drafts by language code, with the empty key for the base name. Coroutines
 * hold the model by QPointer and test it before they touch the model after an await. Those that
 * save also copy the operations, so begun work can finish after the page has closed.
 */
#include "settings/profile_edit_screen.h"

#include <stdexcept>

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "async/detach.h"
#include "auth/email_auth_controller.h"
#include "frame/phase_screens.h"
#include "i18n/profile_languages.h"
#include "l10n/quorvale_l10n.h"
#include "photo_edit/avatar_crop.h"
#include "rooms/kiv_messenger_rooms.h"
#include "runtime/kiv_messenger.h"
#include "ui/avatar_picker.h"
#include "ui/icons.h"
#include "ui/shared_components.h"
#include "ui/theme_access.h"
#include "utils/text_cut.h"

namespace quorvale {

using kiv::messenger::Icon;

namespace {

QString upper(const QString& code) { return code.toUpper(); }

QCoro::Task<std::vector<kiv::proto::ProfileTranslation>> runtimeTranslations() {
  auto listing = kiv::messenger::KivMessenger::listMyProfileTranslations();
  std::vector<kiv::proto::ProfileTranslation> list = co_await listing;
  co_return list;
}

QCoro::Task<> runtimeSetTranslation(QString locale, QString name) {
  auto setting = kiv::messenger::KivMessenger::setProfileTranslation(std::move(locale), std::move(name));
  co_await setting;
}

QCoro::Task<> runtimeCache(EmailAuthController* auth, std::optional<QString> name, std::optional<QString> avatar) {
  co_await auth->cacheActiveProfile(std::move(name), std::move(avatar));
}

// The page is passed as a function, so the parent widget is looked up when the picker opens and
// not when the operations are built.
QCoro::Task<std::optional<std::pair<QByteArray, QString>>> runtimePick(std::function<QWidget*()> page) {
  auto picking = kiv::messenger::pickAvatarImage(page());
  std::optional<kiv::messenger::PickedAvatar> picked = co_await picking;
  if (!picked) co_return std::nullopt;
  co_return std::make_pair(picked->bytes,
                           picked->mimeType.value_or(kiv::messenger::guessAvatarMime(picked->fileName)));
}

QCoro::Task<std::optional<std::pair<QByteArray, QString>>> runtimeCrop(std::function<QWidget*()> page,
                                                                       QByteArray bytes) {
  // The page may be gone by the time a picture has been picked; the null check then ends this like
  // a cancelled crop, with none.
  QPointer<QWidget> where(page());
  if (!where) co_return std::nullopt;
  auto cropping = kiv::messenger::showAvatarCropper(where, std::move(bytes));
  std::optional<kiv::messenger::CroppedAvatar> cropped = co_await cropping;
  if (!cropped) co_return std::nullopt;
  co_return std::make_pair(cropped->bytes, cropped->mimeType);
}

}  // namespace

// The operations keep auth as a plain pointer and use it long after this returns, so auth has to
// outlive them.
ProfileOperations ProfileOperations::fromRuntime(EmailAuthController* auth, std::function<QWidget*()> page) {
  using kiv::messenger::KivMessenger;
  ProfileOperations ops;
  ops.listTranslations = runtimeTranslations;
  ops.profileLocale = [] { return KivMessenger::myProfileLocale(); };
  ops.setDisplayName = [](QString name) { return KivMessenger::setDisplayName(std::move(name)); };
  ops.setTranslation = runtimeSetTranslation;
  ops.setDefaultLocale = [](QString locale) { return KivMessenger::setDefaultProfileLocale(std::move(locale)); };
  ops.deleteTranslation = [](QString locale) { return KivMessenger::deleteProfileTranslation(std::move(locale)); };
  ops.uploadAvatar = [](QByteArray bytes, QString mime) {
    return KivMessenger::uploadUserAvatar(kiv::proto::Bytes(bytes.begin(), bytes.end()), std::move(mime));
  };
  // An ordinary lambda that calls a coroutine function: auth becomes a parameter kept in the
  // coroutine's frame. Captures of a lambda that is itself a coroutine would be lost if the lambda
  // died during an await. pickImage and crop do the same with page.
  ops.cacheProfile = [auth](std::optional<QString> name, std::optional<QString> avatar) {
    return runtimeCache(auth, std::move(name), std::move(avatar));
  };
  ops.invalidateRooms = [] { KivMessenger::rooms().invalidate(); };
  ops.pickImage = [page] { return runtimePick(page); };
  ops.crop = [page](QByteArray bytes) { return runtimeCrop(page, std::move(bytes)); };
  ops.report = [](std::exception_ptr error, kiv::messenger::ErrorTags tags) {
    KivMessenger::runtime().reportError(std::move(error), tags);
  };
  return ops;
}

ProfileEditModel::ProfileEditModel(ProfileEditInputs inputs, ProfileOperations ops,
                                   std::shared_ptr<const QuorvaleL10n> strings, SettingsUi* ui, QObject* parent)
    : QObject(parent), inputs_(std::move(inputs)), ops_(std::move(ops)), strings_(std::move(strings)), ui_(ui) {
  // Taken uncut, so a name longer than kMaxName can start out here; the length check in save()
  // covers that case.
  text_ = inputs_.displayName.value_or(QString());
  unsaved_[QString()] = text_;
  avatarUrl_ = inputs_.avatarUrl;
}

void ProfileEditModel::start() { kiv::async::detach(load(QPointer<ProfileEditModel>(this))); }

// Returns the text that was kept, which can be shorter than the input, so the field can be set to
// match.
QString ProfileEditModel::setText(const QString& text) {
  text_ = kiv::messenger::cutPlain(text, kMaxName);
  // Typing emits changed() just when there is an error to clear; otherwise each key press would
  // rebuild the page's chips.
  if (error_) {
    error_.reset();
    Q_EMIT changed();
  }
  return text_;
}

QString ProfileEditModel::baseChipLabel() const {
  return defaultLocale_ ? strings_->profileBaseChipWith(upper(*defaultLocale_)) : strings_->profileBaseChip();
}

QString ProfileEditModel::fallbackName() const {
  const QString name = text_.trimmed();
  if (!name.isEmpty()) return name;
  if (!inputs_.email || inputs_.email->isEmpty()) return QStringLiteral("?");
  const qsizetype at = inputs_.email->indexOf(u'@');
  // An at sign at index 4 yields the four characters before it. At index 0 or missing (-1), the
  // whole string is used, as there is nothing in front to take.
  return at >= 1 ? inputs_.email->left(at) : *inputs_.email;
}

// Languages in table order, without the default one and those that have a translation, including
// placeholders from runAdd().
std::vector<QString> ProfileEditModel::addableCodes() const {
  std::vector<QString> out;
  for (const auto& language : kiv::messenger::kProfileLanguages) {
    const QString code = QString::fromUtf8(language.code.data(), static_cast<qsizetype>(language.code.size()));
    const bool taken = (defaultLocale_ && *defaultLocale_ == code) ||
                       std::any_of(translations_.begin(), translations_.end(),
                                   [&code](const auto& t) { return QString::fromStdString(t.locale) == code; });
    if (!taken) out.push_back(code);
  }
  return out;
}

void ProfileEditModel::snack(const QString& text) const {
  if (ui_) ui_->snack(text, std::chrono::milliseconds(4000));
}

QCoro::Task<> ProfileEditModel::load(QPointer<ProfileEditModel> self) {
  // Each load takes the next number. If load 1 still waits when load 2 starts, load 1 later finds
  // loadNumber_ at 2 and drops its results, so an older list can't replace a newer one.
  const std::uint64_t number = ++self->loadNumber_;
  try {
    auto listing = self->ops_.listTranslations();
    std::vector<kiv::proto::ProfileTranslation> list = co_await listing;
    // Needed before the second request, since the next line reads ops_ through self.
    if (!self) co_return;
    auto reading = self->ops_.profileLocale();
    std::optional<QString> defaultLocale = co_await reading;
    if (!self || number != self->loadNumber_) co_return;
    self->translations_ = std::move(list);
    self->defaultLocale_ = defaultLocale;
    for (const auto& t : self->translations_) {
      const QString code = QString::fromStdString(t.locale);
      // Drafts already there win over the server's names, so a reload doesn't discard what the
      // user typed.
      if (!self->unsaved_.count(code)) {
        self->unsaved_[code] = QString::fromStdString(t.displayName.value_or(std::string()));
      }
    }
    Q_EMIT self->changed();
  } catch (...) {
    // The screen keeps what it had.
  }
}

void ProfileEditModel::switchTo(std::optional<QString> locale) {
  if (locale == edited_) return;
  // The current text is filed before edited_ changes, else it would land under the new language.
  // From base "Ann" to "de": unsaved_[""] becomes "Ann", edited_ becomes "de", and text_ becomes
  // the "de" draft, or empty if there is none.
  unsaved_[edited_.value_or(QString())] = text_;
  edited_ = std::move(locale);
  text_ = unsaved_.count(edited_.value_or(QString())) ? unsaved_[edited_.value_or(QString())] : QString();
  error_.reset();
  Q_EMIT changed();
}

void ProfileEditModel::addLanguage() { kiv::async::detach(runAdd(QPointer<ProfileEditModel>(this))); }

QCoro::Task<> ProfileEditModel::runAdd(QPointer<ProfileEditModel> self) {
  if (!self->ui_) co_return;
  // Kept as a local copy: the choice comes back as an index, and the addable languages may have
  // changed while the list was open. The options are built in the same order as the codes, so
  // index 2 has to mean codes[2].
  const std::vector<QString> codes = self->addableCodes();
  std::vector<SettingsChoice> options;
  for (const QString& code : codes) {
    for (const auto& language : kiv::messenger::kProfileLanguages) {
      if (QString::fromUtf8(language.code.data(), static_cast<qsizetype>(language.code.size())) == code) {
        options.push_back(
            {.label = QString::fromUtf8(language.nativeName.data(), static_cast<qsizetype>(language.nativeName.size())) +
                      QStringLiteral(" (") + upper(code) + u')',
             .key = QStringLiteral("profileLangOption-") + code});
      }
    }
  }
  auto choosing = self->ui_->chooseEntries(self->strings_->profileAddTitle(), std::move(options));
  const std::optional<int> choice = co_await choosing;
  if (!self || !choice) co_return;
  const QString code = codes[static_cast<std::size_t>(*choice)];
  self->unsaved_[code] = QString();
  // The placeholder gives the language a chip at once. Nothing is sent until save(), and a load
  // that completes replaces the whole list with the server's.
  kiv::proto::ProfileTranslation placeholder;
  placeholder.messengerUserId = 0;
  placeholder.locale = code.toStdString();
  placeholder.updatedAt = kiv::proto::Timestamp::fromMillisUtc(QDateTime::currentMSecsSinceEpoch());
  self->translations_.push_back(placeholder);
  self->switchTo(code);
}

void ProfileEditModel::openMenu(const QString& locale) {
  kiv::async::detach(runMenu(QPointer<ProfileEditModel>(this), locale));
}

QCoro::Task<> ProfileEditModel::runMenu(QPointer<ProfileEditModel> self, QString locale) {
  if (!self->ui_) co_return;
  // The menu's snack bars show on the screen below once this one has closed.
  auto snack = self->ui_->snackTarget();
  // The order matters: index 0 is taken below as the default action and any other index as the
  // deletion.
  auto choosing = self->ui_->chooseEntries(
      QString(), {{.label = self->strings_->profileMakeDefault(),
                   .subtitle = self->strings_->profileMakeDefaultSubtitle(),
                   .key = QStringLiteral("profileLangMakeDefault")},
                  {.label = self->strings_->profileDeleteTranslation(upper(locale)), .key = QStringLiteral("profileLangDelete")}});
  const std::optional<int> choice = co_await choosing;
  if (!self || !choice) co_return;
  // The newest text of the language under edit is in text_, as unsaved_ is updated on leaving it,
  // so text_ is looked at first.
  const QString name = (self->edited_ == locale ? self->text_
                        : self->unsaved_.count(locale) ? self->unsaved_[locale]
                                                       : QString())
                           .trimmed();
  auto acting = runAction(self, *choice == 0 ? MenuAction::makeDefault : MenuAction::remove, locale, name, snack);
  co_await acting;
}

QCoro::Task<> ProfileEditModel::runAction(QPointer<ProfileEditModel> self, MenuAction action, QString locale,
                                          QString name, std::function<void(QString)> snack) {
  // Copies, so that the remaining requests, the message and the report still work when the model
  // is destroyed during an await.
  const ProfileOperations ops = self->ops_;
  const auto strings = self->strings_;
  try {
    if (action == MenuAction::makeDefault) {
      // A typed name is stored first, so the language becomes the default with that name; an empty
      // one leaves the stored translation as it is.
      if (!name.isEmpty()) {
        auto setting = ops.setTranslation(locale, name);
        co_await setting;
      }
      auto defaulting = ops.setDefaultLocale(locale);
      co_await defaulting;
      auto caching = ops.cacheProfile(name.isEmpty() ? std::nullopt : std::optional<QString>(name), std::nullopt);
      co_await caching;
      ops.invalidateRooms();
      snack(strings->profileDefaultSet());
    } else {
      auto deleting = ops.deleteTranslation(locale);
      co_await deleting;
      snack(strings->profileTranslationDeleted(upper(locale)));
    }
    if (!self) co_return;
    self->unsaved_.erase(locale);
    // When the base name is being edited, this files its text before the base draft is read back
    // below, so typed changes survive the reset.
    self->unsaved_[self->edited_.value_or(QString())] = self->text_;
    self->edited_.reset();
    self->text_ = self->unsaved_[QString()];
    self->error_.reset();
    self->translations_.clear();
    Q_EMIT self->changed();
    // load() handles its own failures, so a failed reload does not end in the catch below and is
    // not shown as a failed action.
    auto loading = load(self);
    co_await loading;
  } catch (...) {
    if (ops.report) {
      ops.report(std::current_exception(),
                 {{"profile.action", action == MenuAction::makeDefault ? "default" : "delete"},
                  {"profile.locale", locale.toStdString()}});
    }
    snack(strings->profileActionFailed());
  }
}

void ProfileEditModel::save() {
  // Both the button and the Enter key lead here, so a second press during a request must do
  // nothing.
  if (saving_) return;
  const QString name = text_.trimmed();
  QPointer<ProfileEditModel> self(this);
  // The base name must not be empty, whereas a translation goes out even when blank.
  if (!edited_) {
    if (name.isEmpty()) {
      error_ = strings_->profileNameEmpty();
    } else if (name.size() > kMaxName) {
      error_ = strings_->profileNameTooLong();
    }
    if (error_) {
      Q_EMIT changed();
      return;
    }
    saving_ = true;
    Q_EMIT changed();
    kiv::async::detach(saveBase(self, name));
    return;
  }
  saving_ = true;
  error_.reset();
  Q_EMIT changed();
  // The language is copied into the coroutine, so the name is saved for this one even if the user
  // switches chips meanwhile.
  kiv::async::detach(saveTranslation(self, *edited_, name));
}

QCoro::Task<> ProfileEditModel::saveBase(QPointer<ProfileEditModel> self, QString name) {
  const ProfileOperations ops = self->ops_;
  try {
    auto setting = ops.setDisplayName(name);
    co_await setting;
    auto caching = ops.cacheProfile(name, std::nullopt);
    co_await caching;
    ops.invalidateRooms();
    // The profile cache and the rooms are dealt with even if the page closed during the request;
    // the message and close() need the model.
    if (!self) co_return;
    self->snack(self->strings_->profileNameSaved());
    // saving_ is still true here, so no second save can start while the page closes.
    if (self->close) self->close(name);
  } catch (const std::invalid_argument&) {
    if (!self) co_return;
    self->saving_ = false;
    // std::invalid_argument is taken as a refused name: it gets its own text and is not reported,
    // unlike the failures below.
    self->error_ = self->strings_->profileNameRejected();
    Q_EMIT self->changed();
  } catch (...) {
    if (!self) co_return;
    const std::exception_ptr error = std::current_exception();
    if (ops.report) ops.report(error, {{"profile.action", "setDisplayName"}});
    self->saving_ = false;
    self->error_ = self->strings_->profileSaveFailed();
    self->snack(self->strings_->profileNameFailed(errorText(error)));
    Q_EMIT self->changed();
  }
}

QCoro::Task<> ProfileEditModel::saveTranslation(QPointer<ProfileEditModel> self, QString locale, QString name) {
  const ProfileOperations ops = self->ops_;
  try {
    auto setting = ops.setTranslation(locale, name);
    co_await setting;
    ops.invalidateRooms();
    if (!self) co_return;
    self->saving_ = false;
    self->unsaved_[locale] = name;
    self->snack(self->strings_->profileTranslationSaved(upper(locale)));
    Q_EMIT self->changed();
    // Detached, so the save counts as done without waiting for the new list. The draft set above
    // stays, since load() keeps existing drafts.
    kiv::async::detach(load(self));
  } catch (...) {
    if (!self) co_return;
    self->saving_ = false;
    self->error_ = self->strings_->profileSaveFailed();
    Q_EMIT self->changed();
  }
}

void ProfileEditModel::changeAvatar() {
  if (uploading_) return;
  kiv::async::detach(runAvatar(QPointer<ProfileEditModel>(this)));
}

QCoro::Task<> ProfileEditModel::runAvatar(QPointer<ProfileEditModel> self) {
  const ProfileOperations ops = self->ops_;
  std::optional<std::pair<QByteArray, QString>> picked;
  try {
    auto picking = ops.pickImage();
    auto awaited = co_await picking;
    picked = std::move(awaited);
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    if (ops.report) ops.report(error, {{"profile.action", "pickAvatar"}});
    if (self) self->snack(self->strings_->profilePickerFailed(errorText(error)));
    co_return;
  }
  if (!self || !picked) co_return;
  auto cropping = ops.crop(picked->first);
  const std::optional<std::pair<QByteArray, QString>> cropped = co_await cropping;
  // uploading_ is set just below, not when picking starts, so two pick and crop runs can overlap.
  // This second test lets one upload at a time through.
  if (!self || !cropped || self->uploading_) co_return;
  self->uploading_ = true;
  Q_EMIT self->changed();
  try {
    auto uploading = ops.uploadAvatar(cropped->first, cropped->second);
    const QString url = co_await uploading;
    // The name is passed as none because only the picture changed. This runs before the pointer
    // test, so the cache learns of a finished upload even if the page has closed.
    auto caching = ops.cacheProfile(std::nullopt, url);
    co_await caching;
    ops.invalidateRooms();
    if (!self) co_return;
    self->avatarUrl_ = url;
    self->uploading_ = false;
    self->snack(self->strings_->profileAvatarSaved());
    Q_EMIT self->changed();
  } catch (...) {
    if (!self) co_return;
    const std::exception_ptr error = std::current_exception();
    if (ops.report) ops.report(error, {{"profile.action", "uploadAvatar"}});
    self->uploading_ = false;
    self->snack(self->strings_->profileUploadFailed(errorText(error)));
    Q_EMIT self->changed();
  }
}

// ---- the page

ProfileEditScreen::ProfileEditScreen(ProfileEditModel* model, QWidget* parent)
    : QWidget(parent), model_(model), ui_(pageUi(this)) {
  setObjectName(QStringLiteral("profileEditScreen"));
  // The page becomes the model's parent and deletes it with its other children.
  model_->setParent(this);
  model_->setUi(ui_.get());
  QPointer<QWidget> self(this);
  // A close handler set by the opener is kept; the default pops this page and ignores the name.
  // The QPointer covers a call that comes after the page is gone.
  if (!model_->close) model_->close = [self](QString name) {
    if (self) kiv::messenger::popPushedPage(self);
    (void)name;
  };
  const QuorvaleL10n& s = model_->strings();
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* bar = new QHBoxLayout();
  bar->setContentsMargins(8, 8, 16, 8);
  bar->addWidget(new kiv::messenger::KivBackButton(this));
  auto* title = new QLabel(s.profileTitle(), this);
  title->setTextFormat(Qt::PlainText);
  QFont tf = title->font();
  tf.setPixelSize(20);
  tf.setWeight(QFont::DemiBold);
  title->setFont(tf);
  bar->addWidget(title, 1);
  outer->addLayout(bar);
  kiv::messenger::installBackNavigation(this);
  auto* body = new QWidget(this);
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(20, 8, 20, 24);
  column->setSpacing(10);
  outer->addWidget(body, 1);

  auto* avatarBox = new QWidget(body);
  // The picture, 104 wide at offset 4, leaves 4 on each side of 112, and the button at 76 with
  // size 36 ends at 112, flush with the corner.
  avatarBox->setFixedSize(112, 112);
  avatar_ = new kiv::messenger::KivAvatarImage(model_->avatarUrl().value_or(QString()), model_->fallbackName(), 104,
                                               avatarBox);
  avatar_->move(4, 4);
  // The kit's accent circle: a push button would take the program's button padding and grow
  // past the box, cut flat at its foot.
  camera_ = new kiv::messenger::KivIconButton(Icon::image, 36, kiv::messenger::KivIconButton::Look::accent, avatarBox);
  camera_->setObjectName(QStringLiteral("profileAvatarButton"));
  camera_->setIconSize(18);
  camera_->setGeometry(76, 76, 36, 36);
  connect(camera_, &QAbstractButton::clicked, model_, &ProfileEditModel::changeAvatar);
  column->addWidget(avatarBox, 0, Qt::AlignHCenter);

  auto* label = new QLabel(s.profileNameLabel(), body);
  label->setTextFormat(Qt::PlainText);
  column->addWidget(label);
  chips_ = new QWidget(body);
  new QHBoxLayout(chips_);
  chips_->layout()->setContentsMargins(0, 0, 0, 0);
  column->addWidget(chips_);
  field_ = new QLineEdit(body);
  field_->setObjectName(QStringLiteral("profileNameField"));
  field_->setPlaceholderText(s.profileHint());
  field_->setMinimumHeight(40);
  column->addWidget(field_);
  // Typing and pasting go through the model's cut; the field shows what it kept.
  connect(field_, &QLineEdit::textEdited, this, [this](const QString& text) {
    const QString kept = model_->setText(text);
    // setText() emits textChanged but not textEdited, so writing the cut text back does not call
    // this handler again.
    if (kept != text) field_->setText(kept);
  });
  connect(field_, &QLineEdit::returnPressed, model_, &ProfileEditModel::save);
  // The usual counter under the field: the units used of the limit.
  counter_ = new QLabel(body);
  counter_->setObjectName(QStringLiteral("profileNameCounter"));
  counter_->setTextFormat(Qt::PlainText);
  counter_->setAlignment(Qt::AlignRight);
  const auto count = [this](const QString& text) {
    // size() counts UTF-16 units, so an emoji outside the basic plane counts as 2.
    counter_->setText(QStringLiteral("%1/%2").arg(text.size()).arg(ProfileEditModel::kMaxName));
  };
  // textChanged also fires for text set by code, so switching language updates the counter;
  // textEdited would miss that.
  connect(field_, &QLineEdit::textChanged, counter_, count);
  count(field_->text());
  column->addWidget(counter_);
  explanation_ = new QLabel(body);
  explanation_->setTextFormat(Qt::PlainText);
  explanation_->setWordWrap(true);
  column->addWidget(explanation_);
  error_ = new QLabel(body);
  error_->setObjectName(QStringLiteral("profileError"));
  error_->setTextFormat(Qt::PlainText);
  error_->setStyleSheet(QStringLiteral("color: %1;").arg(QColor::fromRgba(kiv::messenger::schemeOf(this).error.value_or(0xFFB3261E)).name()));
  column->addWidget(error_);
  if (const auto& username = model_->inputs().username; username && !username->isEmpty()) {
    auto* ul = new QLabel(s.profileUsernameLabel(), body);
    ul->setTextFormat(Qt::PlainText);
    column->addWidget(ul);
    // The name that cannot change: its box ends in a lock.
    auto* frame = new QWidget(body);
    frame->setObjectName(QStringLiteral("profileUsernameBox"));
    // A plain QWidget needs this attribute to paint a border from a style sheet.
    frame->setAttribute(Qt::WA_StyledBackground);
    // The id selector keeps the border off the labels inside, and HexArgb keeps the ink's alpha,
    // which the plain color name would drop.
    frame->setStyleSheet(QStringLiteral("QWidget#profileUsernameBox { border: 1px solid %1; border-radius: 10px; }")
                             .arg(QColor::fromRgba(kiv::messenger::inkOf(this).ink(0x40)).name(QColor::HexArgb)));
    auto* frameRow = new QHBoxLayout(frame);
    frameRow->setContentsMargins(12, 8, 12, 8);
    auto* box = new QLabel(u'@' + *username, frame);
    box->setObjectName(QStringLiteral("profileUsername"));
    box->setTextFormat(Qt::PlainText);
    frameRow->addWidget(box, 1);
    auto* lock = new QLabel(frame);
    lock->setObjectName(QStringLiteral("profileUsernameLock"));
    lock->setPixmap(kiv::messenger::iconPixmap(kiv::messenger::Icon::lock, 18,
                                               QColor::fromRgba(kiv::messenger::inkOf(this).ink(0x99))));
    frameRow->addWidget(lock);
    column->addWidget(frame);
    auto* note = new QLabel(s.profileUsernameNote(), body);
    note->setTextFormat(Qt::PlainText);
    column->addWidget(note);
  }
  save_ = new QPushButton(s.profileSave(), body);
  save_->setObjectName(QStringLiteral("profileSave"));
  // The page's main action: filled.
  kiv::messenger::setKivFilledLook(save_, 40, 22);
  connect(save_, &QPushButton::clicked, model_, &ProfileEditModel::save);
  column->addWidget(save_);
  column->addStretch(1);
  // Connected before start(), whose load may finish and signal straight away. The refresh() in
  // between fills the page from the inputs, so it isn't blank while the load waits.
  connect(model_, &ProfileEditModel::changed, this, &ProfileEditScreen::refresh);
  refresh();
  model_->start();
}

// The model is a child, deleted by the QWidget base after ui_ has been destroyed, so its raw
// pointer is cleared first.
ProfileEditScreen::~ProfileEditScreen() { model_->setUi(nullptr); }

void ProfileEditScreen::refresh() {
  const QuorvaleL10n& s = model_->strings();
  avatar_->setAvatar(model_->avatarUrl().value_or(QString()), model_->fallbackName());
  camera_->setVisible(!model_->uploading());
  // The chips: base, each translation, add.
  QLayout* row = chips_->layout();
  // Deleting a layout item does not delete its widget, so both are handled; the stretch at the end
  // has no widget.
  while (QLayoutItem* item = row->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      // This can run inside a click on one of these chips, as switchTo() emits changed(), so the
      // deletion waits for the event loop. Unparenting takes the old chips out of the page at
      // once.
      w->hide();
      w->setParent(nullptr);
      w->deleteLater();
    }
    delete item;
  }
  const auto chip = [this, row](const QString& text, const QString& key, bool current) {
    auto* pill = new kiv::messenger::KivPill(chips_);
    pill->setObjectName(QStringLiteral("profileLangChip-") + key);
    pill->setText(text);
    pill->setCheckable(true);
    pill->setChecked(current);
    row->addWidget(pill);
    return pill;
  };
  connect(chip(model_->baseChipLabel(), QStringLiteral("base"), !model_->edited()), &QAbstractButton::clicked, model_,
          [this] { model_->switchTo(std::nullopt); });
  for (const auto& t : model_->translations()) {
    const QString code = QString::fromStdString(t.locale);
    auto* pill = chip(upper(code), code, model_->edited() == code);
    connect(pill, &QAbstractButton::clicked, model_, [this, code] { model_->switchTo(code); });
    pill->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(pill, &QWidget::customContextMenuRequested, model_, [this, code] { model_->openMenu(code); });
  }
  connect(chip(s.profileAddChip(), QStringLiteral("add"), false), &QAbstractButton::clicked, model_,
          &ProfileEditModel::addLanguage);
  static_cast<QHBoxLayout*>(row)->addStretch(1);
  // setText() moves the cursor to the end, so it is skipped when the text already matches, as it
  // does while the user types.
  if (field_->text() != model_->text()) field_->setText(model_->text());
  field_->setEnabled(!model_->saving());
  explanation_->setVisible(model_->edited().has_value());
  if (model_->edited()) explanation_->setText(s.profileTranslationNote(upper(*model_->edited())));
  error_->setText(model_->error().value_or(QString()));
  error_->setVisible(model_->error().has_value());
  save_->setEnabled(!model_->saving());
  save_->setText(model_->saving() ? QStringLiteral("…") : s.profileSave());
}

}  // namespace quorvale
