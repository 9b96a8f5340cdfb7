/*
 * Holds the editable state of the user's own contact card and runs its loading, saving, photo
 * upload, sharing and deletion as coroutines. Server calls and dialogs are reached through the
 * callables in Deps, which runtimeDeps() binds to the running messenger. Setters change the state
 * and emit changed, on which the screen redraws. The first three texts exist once per language:
 * texts_ holds the version on show and drafts_ keeps the others, with an empty key for the primary
 * one. Coroutines copy Deps and hold a QPointer to the model, because it can be destroyed while
 * they wait.
 */
#include <QPointer>

#include "client/client.h"
#include "composer/attachment_picking.h"
#include "contacts/kiv_messenger_contact_cards.h"
#include "i18n/kiv_l10n.h"
#include "i18n/profile_languages.h"
#include "people/card_editor.h"
#include "runtime/kiv_messenger.h"
#include "runtime/messenger_runtime.h"
#include "ui/shared_components.h"

namespace kiv::messenger {

namespace {

std::optional<std::string> stdOrNone(const std::optional<QString>& value) {
  return value ? std::optional<std::string>(value->toStdString()) : std::nullopt;
}
QString orEmpty(const std::optional<std::string>& value) {
  return value ? QString::fromStdString(*value) : QString();
}
std::optional<std::string> trimmedOrNone(const QString& value) {
  const QString t = value.trimmed();
  return t.isEmpty() ? std::nullopt : std::optional<std::string>(t.toStdString());
}

}  // namespace

// contactsOnly_ stores these keys, save() sends them as contactsOnlyFields and applyCard() reads
// them back, so changing one would disconnect it from cards already stored.
QString cardFieldKey(CardField field) {
  switch (field) {
    case CardField::about: return QStringLiteral("about");
    case CardField::jobTitle: return QStringLiteral("jobTitle");
    case CardField::company: return QStringLiteral("company");
    case CardField::phone: return QStringLiteral("phone");
    case CardField::email: return QStringLiteral("email");
    case CardField::website: return QStringLiteral("website");
  }
  return {};
}

int cardFieldLimit(CardField field) { return field == CardField::about ? 500 : 128; }

// The lambdas look the runtime up when called, not when built. The strings, by contrast, are
// resolved from context here and stay fixed.
ContactCardEditorModel::Deps ContactCardEditorModel::runtimeDeps(QWidget* context) {
  Deps d;
  d.getMy = []() { return KivMessenger::runtime().contactCards().getMy(); };
  d.setMy = [](proto::ContactCard card) { return KivMessenger::runtime().contactCards().setMy(std::move(card)); };
  d.deleteMy = []() { return KivMessenger::runtime().contactCards().deleteMy(); };
  d.getCard = [](std::int64_t id) { return KivMessenger::runtime().contactCards().get(id); };
  d.invalidateCards = [] { KivMessenger::runtime().contactCards().invalidateAll(); };
  d.listTranslations = [] { return KivMessenger::listMyProfileTranslations(); };
  d.profileLocale = [] { return KivMessenger::myProfileLocale(); };
  d.setTranslation = [](QString locale, QString about, QString job, QString company) -> QCoro::Task<> {
    auto client = KivMessenger::runtime().sharedClient();
    co_await client->messenger.setProfileTranslation(locale.toStdString(), std::nullopt, about.toStdString(),
                                                     job.toStdString(), company.toStdString());
  };
  d.upload = [](QByteArray bytes, QString mime, QString name) -> QCoro::Task<proto::AttachmentRef> {
    auto client = KivMessenger::runtime().sharedClient();
    co_return co_await client->messenger.uploadAttachment(proto::Bytes(bytes.cbegin(), bytes.cend()),
                                                           mime.toStdString(), name.toStdString());
  };
  // The picker and the share dialog may open long after this call, so the widget is held through a
  // QPointer, which turns null if it is destroyed meanwhile.
  QPointer<QWidget> where = context;
  d.pickImage = [where]() { return pickImageAttachment(where); };
  d.shareCard = [where](proto::ContactCardInfo card, QString subject) {
    return shareContactCard(where, std::move(card), std::move(subject));
  };
  d.session = [] { return KivMessenger::runtime().sessionOrNull(); };
  d.report = [](std::exception_ptr e, ErrorTags tags) { KivMessenger::runtime().reportError(e, tags); };
  d.scheduler = &async::Scheduler::real();
  d.strings = KivL10n::ofOrEnglish(context);
  return d;
}

ContactCardEditorModel::ContactCardEditorModel(Deps deps, QObject* parent) : QObject(parent), deps_(std::move(deps)) {}

std::int64_t ContactCardEditorModel::nowMillis() const {
  return (deps_.scheduler ? *deps_.scheduler : async::Scheduler::real()).systemMillis();
}

// Walks the fixed language list in its order and leaves out the default locale and codes that
// already have a translation. Placeholders from addLanguage() count too, so a language just added
// is not offered twice. With de translated and en as default, a list of de, en, fr yields only fr.
QStringList ContactCardEditorModel::languageCandidates() const {
  QStringList taken;
  for (const auto& t : translations_) taken << QString::fromStdString(t.locale);
  if (defaultLocale_) taken << *defaultLocale_;
  QStringList out;
  for (const auto& lang : kProfileLanguages) {
    const QString code = QString::fromUtf8(lang.code.data(), static_cast<qsizetype>(lang.code.size()));
    if (!taken.contains(code)) out << code;
  }
  return out;
}

proto::ContactCardInfo ContactCardEditorModel::previewCard() const {
  proto::ContactCardInfo card;
  card.ownerMessengerUserId = 0;
  std::optional<proto::MessengerSession> session;
  // A failing session lookup must not break the preview: the error is dropped and the name becomes
  // a dash, as it does for an empty name.
  try {
    if (deps_.session) session = deps_.session();
  } catch (...) {
  }
  const QString name = session ? QString::fromStdString(session->displayName.value_or(std::string())) : QString();
  card.displayName = (name.isEmpty() ? QStringLiteral("—") : name).toStdString();
  card.template_ = template_.toStdString();
  card.backgroundMxc = stdOrNone(backgroundMxc_);
  card.gradientStart = gradientStart_.toStdString();
  card.gradientEnd = gradientEnd_.toStdString();
  card.nameFontStyle = nameFontStyle_.toStdString();
  card.nameColor = stdOrNone(nameColor_);
  card.jobTitle = trimmedOrNone(text(CardField::jobTitle));
  card.company = trimmedOrNone(text(CardField::company));
  card.hasHiddenFields = false;
  card.updatedAt = proto::Timestamp::fromMillisUtc(nowMillis());
  return card;
}

void ContactCardEditorModel::setTemplate(const QString& value) {
  // Photo needs a background. Without one the template stays as it was and choosePhoto() switches
  // it after a successful upload, so a cancelled picker changes nothing and emits nothing.
  if (value == u"photo" && !backgroundMxc_) {
    choosePhoto();
    return;
  }
  template_ = value;
  Q_EMIT changed();
}

void ContactCardEditorModel::setGradient(const QString& start, const QString& end) {
  gradientStart_ = start;
  gradientEnd_ = end;
  Q_EMIT changed();
}

void ContactCardEditorModel::setNameFontStyle(const QString& value) {
  nameFontStyle_ = value;
  Q_EMIT changed();
}

void ContactCardEditorModel::setNameColor(std::optional<QString> value) {
  nameColor_ = std::move(value);
  Q_EMIT changed();
}

void ContactCardEditorModel::setText(CardField field, const QString& value) {
  // The enum value is the slot index, so the order of CardField has to match the order in which
  // applyCard() fills texts_.
  QString& slot = texts_[static_cast<std::size_t>(field)];
  const QString cut = value.left(cardFieldLimit(field));
  if (slot == cut) return;
  slot = cut;
  Q_EMIT changed();
}

void ContactCardEditorModel::toggleContactsOnly(CardField field) {
  const QString key = cardFieldKey(field);
  if (!contactsOnly_.removeOne(key)) contactsOnly_ << key;
  Q_EMIT changed();
}

ContactCardEditorModel::Texts ContactCardEditorModel::currentTexts() const {
  return {text(CardField::about), text(CardField::jobTitle), text(CardField::company)};
}

// Null selects the primary version. The texts on show are stored under the old key before the new
// key is read, otherwise unsaved typing would be lost. Going from primary to de fills
// drafts_[nullopt] and loads drafts_[de], or empty texts if there is none. Slots 3 to 5 (phone,
// email, website) stay, as they have no translated versions.
void ContactCardEditorModel::switchLocale(std::optional<QString> locale) {
  if (locale == fieldsLocale_) return;
  drafts_[fieldsLocale_] = currentTexts();
  fieldsLocale_ = std::move(locale);
  const auto it = drafts_.find(fieldsLocale_);
  const Texts texts = it != drafts_.end() ? it->second : Texts{};
  texts_[0] = texts[0];
  texts_[1] = texts[1];
  texts_[2] = texts[2];
  Q_EMIT changed();
}

// Adds the language in memory only; nothing is sent until save() runs with that locale. The
// placeholder gives it a chip on the screen, and the empty draft makes switchLocale() show blank
// fields. The changed signal from switchLocale() covers the whole step.
void ContactCardEditorModel::addLanguage(const QString& code) {
  drafts_[code] = Texts{};
  proto::ProfileTranslation placeholder;
  placeholder.messengerUserId = 0;
  placeholder.locale = code.toStdString();
  placeholder.updatedAt = proto::Timestamp::fromMillisUtc(nowMillis());
  translations_.push_back(placeholder);
  switchLocale(code);
}

void ContactCardEditorModel::applyCard(const proto::ContactCard& card) {
  template_ = QString::fromStdString(card.template_);
  backgroundMxc_ = card.backgroundMxc ? std::optional<QString>(QString::fromStdString(*card.backgroundMxc)) : std::nullopt;
  // A card without gradient values keeps the model's current ones, whereas a missing background or
  // name colour resets to none and a missing font to classic.
  if (card.gradientStart) gradientStart_ = QString::fromStdString(*card.gradientStart);
  if (card.gradientEnd) gradientEnd_ = QString::fromStdString(*card.gradientEnd);
  nameFontStyle_ = card.nameFontStyle ? QString::fromStdString(*card.nameFontStyle) : QStringLiteral("classic");
  nameColor_ = card.nameColor ? std::optional<QString>(QString::fromStdString(*card.nameColor)) : std::nullopt;
  texts_ = {orEmpty(card.about), orEmpty(card.jobTitle), orEmpty(card.company),
            orEmpty(card.phone), orEmpty(card.email),    orEmpty(card.website)};
  contactsOnly_.clear();
  for (const auto& key : card.contactsOnlyFields) contactsOnly_ << QString::fromStdString(key);
}

// The card is required, so its failure ends in loadError_; translations and default locale are
// optional. Results collect in locals and reach the members only after the last wait and the check
// of self, so the screen does not see a half-loaded state.
QCoro::Task<> ContactCardEditorModel::load() {
  QPointer<ContactCardEditorModel> self(this);
  loading_ = true;
  loadError_ = nullptr;
  Q_EMIT changed();
  Deps deps = deps_;
  std::optional<proto::ContactCard> card;
  try {
    if (!deps.getMy) throw std::logic_error("no contact cards");
    std::optional<proto::ContactCard> answer = co_await deps.getMy();
    card = std::move(answer);
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    if (!self) co_return;
    loading_ = false;
    loadError_ = error;
    Q_EMIT changed();
    co_return;
  }
  std::vector<proto::ProfileTranslation> translations;
  std::optional<QString> locale;
  try {
    std::vector<proto::ProfileTranslation> listed = co_await deps.listTranslations();
    translations = std::move(listed);
    std::optional<QString> read = co_await deps.profileLocale();
    locale = std::move(read);
  } catch (...) {
    // Without versions or a default the editor still works on the primary card.
  }
  if (!self) co_return;
  loading_ = false;
  hasCard_ = card.has_value();
  translations_ = std::move(translations);
  defaultLocale_ = locale;
  for (const auto& t : translations_) {
    const QString code = QString::fromStdString(t.locale);
    // A draft already present wins over the fetched text, so a reload does not overwrite what was
    // typed for that language.
    if (drafts_.count(code) == 0) drafts_[code] = Texts{orEmpty(t.about), orEmpty(t.jobTitle), orEmpty(t.company)};
  }
  if (card) applyCard(*card);
  Q_EMIT changed();
}

// saving_ blocks a second save while one is running. The locale and the three texts are copied
// before the first wait, since the user can go on typing or switch language during it.
QCoro::Task<> ContactCardEditorModel::save() {
  if (saving_) co_return;
  QPointer<ContactCardEditorModel> self(this);
  saving_ = true;
  Q_EMIT changed();
  Deps deps = deps_;
  const std::optional<QString> locale = fieldsLocale_;
  const Texts texts = currentTexts();
  const auto strings = deps.strings ? deps.strings : KivL10n::ofOrEnglish(nullptr);
  try {
    if (locale) {
      // With a language selected only its three texts are sent. Changes to style, contact fields
      // and visibility stay in the model until save() runs on the primary version.
      co_await deps.setTranslation(*locale, texts[0], texts[1], texts[2]);
      if (!deps.invalidateCards) throw std::logic_error("no contact cards");
      // Called before self is checked, so the cards are invalidated even if the editor was closed
      // during the request.
      deps.invalidateCards();
      if (!self) co_return;
      saving_ = false;
      drafts_[locale] = texts;
      Q_EMIT changed();
      Q_EMIT message(strings->cardVersionSaved(locale->toUpper()));
    } else {
      proto::ContactCard card;
      card.messengerUserId = 0;
      card.template_ = template_.toStdString();
      card.backgroundMxc = stdOrNone(backgroundMxc_);
      card.gradientStart = gradientStart_.toStdString();
      card.gradientEnd = gradientEnd_.toStdString();
      card.nameFontStyle = nameFontStyle_.toStdString();
      card.nameColor = stdOrNone(nameColor_);
      // A cleared field goes out as an empty string, not as an absent value.
      card.about = texts_[0].toStdString();
      card.jobTitle = texts_[1].toStdString();
      card.company = texts_[2].toStdString();
      card.phone = texts_[3].toStdString();
      card.email = texts_[4].toStdString();
      card.website = texts_[5].toStdString();
      for (const QString& key : contactsOnly_) card.contactsOnlyFields.push_back(key.toStdString());
      card.createdAt = proto::Timestamp::fromMillisUtc(nowMillis());
      card.updatedAt = card.createdAt;
      co_await deps.setMy(std::move(card));
      if (!self) co_return;
      saving_ = false;
      hasCard_ = true;
      Q_EMIT changed();
      Q_EMIT message(strings->cardSaved());
    }
  } catch (...) {
    if (deps.report) deps.report(std::current_exception(), {{"card.locale", locale ? locale->toStdString() : "base"}});
    if (!self) co_return;
    saving_ = false;
    Q_EMIT changed();
    Q_EMIT message(strings->cardSaveFailed());
  }
}

// uploading_ goes up only once an image has been picked, so cancelling leaves no trace. Background
// and template are set together after the upload; on failure both keep their old values and the
// user gets a message.
QCoro::Task<> ContactCardEditorModel::choosePhoto() {
  if (uploading_) co_return;
  QPointer<ContactCardEditorModel> self(this);
  Deps deps = deps_;
  std::optional<PickedImage> image;
  if (deps.pickImage) {
    std::optional<PickedImage> picked = co_await deps.pickImage();
    image = std::move(picked);
  }
  if (!image || !self) co_return;
  uploading_ = true;
  Q_EMIT changed();
  try {
    const proto::AttachmentRef uploaded = co_await deps.upload(image->bytes, image->mimeType, image->fileName);
    if (!self) co_return;
    uploading_ = false;
    backgroundMxc_ = QString::fromStdString(uploaded.mxcUrl);
    template_ = QStringLiteral("photo");
    Q_EMIT changed();
  } catch (...) {
    if (deps.report) deps.report(std::current_exception(), {{"card.action", "uploadPhoto"}});
    if (!self) co_return;
    uploading_ = false;
    Q_EMIT changed();
    Q_EMIT message((deps.strings ? deps.strings : KivL10n::ofOrEnglish(nullptr))->cardUploadFailed());
  }
}

// Shares the stored card, fetched by the user's own id, so edits not yet saved are not included. A
// missing session is thrown and reported like other failures, while a missing card only shows the
// message.
QCoro::Task<> ContactCardEditorModel::share() {
  QPointer<ContactCardEditorModel> self(this);
  Deps deps = deps_;
  const QString failed = (deps.strings ? deps.strings : KivL10n::ofOrEnglish(nullptr))->cardShareFailed();
  try {
    const auto session = deps.session ? deps.session() : std::nullopt;
    if (!session) throw std::logic_error("no session");
    const auto card = co_await deps.getCard(session->messengerUserId);
    if (!card) {
      if (self) Q_EMIT message(failed);
      co_return;
    }
    co_await deps.shareCard(*card, orEmpty(card->displayName));
  } catch (...) {
    if (deps.report) deps.report(std::current_exception(), {{"card.action", "share"}});
    if (self) Q_EMIT message(failed);
  }
}

QCoro::Task<> ContactCardEditorModel::deleteCard() {
  QPointer<ContactCardEditorModel> self(this);
  Deps deps = deps_;
  try {
    co_await deps.deleteMy();
    // No state is reset after a successful delete, as the screen answers closeRequested by leaving
    // the page.
    if (self) Q_EMIT closeRequested();
  } catch (...) {
    if (deps.report) deps.report(std::current_exception(), {{"card.action", "delete"}});
    if (self) Q_EMIT message((deps.strings ? deps.strings : KivL10n::ofOrEnglish(nullptr))->cardSaveFailed());
  }
}

}  // namespace kiv::messenger
