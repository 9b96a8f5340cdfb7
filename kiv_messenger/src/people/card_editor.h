#pragma once
// The own contact card's editor: template, colours, photo, name type and colour, the about,
// job and company texts with per-language versions, the contact fields and which of them only
// contacts see; a live full-size preview, save, share as a vCard and delete.
//
//   co_await openContactCardEditor(widget);
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <QByteArray>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <qcoro/qcorotask.h>

#include "async/scheduler.h"
#include "composer/attachment_picking.h"
#include "errors/error_reporter.h"
#include "protocol/all.h"

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QVBoxLayout;

namespace kiv::messenger {

class ContactCardView;
class KivL10n;
class KivPageStack;

// Saves the card as a vCard file where the user chooses, the subject naming the dialog.
QCoro::Task<> shareContactCard(QPointer<QWidget> context, proto::ContactCardInfo card, QString subject);

enum class CardField { about, jobTitle, company, phone, email, website };
inline constexpr std::array<CardField, 6> kCardFields{CardField::about, CardField::jobTitle, CardField::company,
                                                      CardField::phone, CardField::email, CardField::website};
// "about", "jobTitle", "company", "phone", "email", "website".
QString cardFieldKey(CardField field);
// The most characters a field takes: 500 for about, 128 for the others.
int cardFieldLimit(CardField field);

struct CardSwatch {
  const char* start;
  const char* end;
};
inline constexpr std::array<CardSwatch, 8> kCardSwatches{{{"#E89A55", "#1F1A15"}, {"#C96F4A", "#2A1A2E"},
                                                          {"#8A5FBF", "#1A1030"}, {"#3E7CB1", "#101B2E"},
                                                          {"#3F8F6B", "#0F241C"}, {"#B93A5B", "#28101C"},
                                                          {"#5B5F97", "#14152B"}, {"#8C8377", "#181512"}}};
inline constexpr std::array<const char*, 3> kCardNameColors{"#FFFCF8", "#1A0F1A", "#E89A55"};

class ContactCardEditorModel : public QObject {
  Q_OBJECT
 public:
  using Texts = std::array<QString, 3>;  // about, job title, company
  struct Deps {
    std::function<QCoro::Task<std::optional<proto::ContactCard>>()> getMy;
    std::function<QCoro::Task<proto::ContactCard>(proto::ContactCard)> setMy;
    std::function<QCoro::Task<>()> deleteMy;
    std::function<QCoro::Task<std::optional<proto::ContactCardInfo>>(std::int64_t)> getCard;
    // Empties the card cache; throws without a card facade.
    std::function<void()> invalidateCards;
    std::function<QCoro::Task<std::vector<proto::ProfileTranslation>>()> listTranslations;
    std::function<QCoro::Task<std::optional<QString>>()> profileLocale;
    std::function<QCoro::Task<>(QString locale, QString about, QString jobTitle, QString company)> setTranslation;
    std::function<QCoro::Task<proto::AttachmentRef>(QByteArray bytes, QString mimeType, QString fileName)> upload;
    std::function<QCoro::Task<std::optional<PickedImage>>()> pickImage;
    std::function<QCoro::Task<>(proto::ContactCardInfo card, QString subject)> shareCard;
    std::function<std::optional<proto::MessengerSession>()> session;
    std::function<void(std::exception_ptr, ErrorTags)> report;
    async::Scheduler* scheduler = nullptr;
    std::shared_ptr<const KivL10n> strings;  // English when unset
  };
  // Over the running session (straight calls where the card facade has none).
  static Deps runtimeDeps(QWidget* context);

  explicit ContactCardEditorModel(Deps deps, QObject* parent = nullptr);

  // ---- state
  bool isLoading() const { return loading_; }
  bool isSaving() const { return saving_; }
  bool isUploading() const { return uploading_; }
  bool hasCard() const { return hasCard_; }
  bool hasLoadError() const { return loadError_ != nullptr; }
  const QString& templateName() const { return template_; }
  const std::optional<QString>& backgroundMxc() const { return backgroundMxc_; }
  const QString& gradientStart() const { return gradientStart_; }
  const QString& gradientEnd() const { return gradientEnd_; }
  const QString& nameFontStyle() const { return nameFontStyle_; }
  const std::optional<QString>& nameColor() const { return nameColor_; }
  const QString& text(CardField field) const { return texts_[static_cast<std::size_t>(field)]; }
  bool isContactsOnly(CardField field) const { return contactsOnly_.contains(cardFieldKey(field)); }
  const QStringList& contactsOnly() const { return contactsOnly_; }
  const std::vector<proto::ProfileTranslation>& translations() const { return translations_; }
  const std::optional<QString>& fieldsLocale() const { return fieldsLocale_; }
  const std::map<std::optional<QString>, Texts>& drafts() const { return drafts_; }
  const std::optional<QString>& defaultLocale() const { return defaultLocale_; }
  // The language codes the add dialog offers: the table's, less versions and the default.
  QStringList languageCandidates() const;
  proto::ContactCardInfo previewCard() const;

  // ---- edits
  void setTemplate(const QString& value);  // "photo" without a photo starts the choice
  void setGradient(const QString& start, const QString& end);
  void setNameFontStyle(const QString& value);
  void setNameColor(std::optional<QString> value);
  void setText(CardField field, const QString& value);
  void toggleContactsOnly(CardField field);
  void switchLocale(std::optional<QString> locale);
  void addLanguage(const QString& code);

  // ---- operations
  QCoro::Task<> load();
  QCoro::Task<> save();
  QCoro::Task<> choosePhoto();
  QCoro::Task<> share();
  // After the user confirmed; asks the host to close on success.
  QCoro::Task<> deleteCard();

 Q_SIGNALS:
  void changed();
  void message(const QString& text);
  void closeRequested();

 private:
  void applyCard(const proto::ContactCard& card);
  Texts currentTexts() const;
  std::int64_t nowMillis() const;

  Deps deps_;
  bool loading_ = true;
  bool saving_ = false;
  bool uploading_ = false;
  bool hasCard_ = false;
  std::exception_ptr loadError_;
  QString template_ = QStringLiteral("gradient");
  std::optional<QString> backgroundMxc_;
  QString gradientStart_ = QStringLiteral("#E89A55");
  QString gradientEnd_ = QStringLiteral("#1F1A15");
  QString nameFontStyle_ = QStringLiteral("classic");
  std::optional<QString> nameColor_;
  std::array<QString, 6> texts_;
  QStringList contactsOnly_;
  std::vector<proto::ProfileTranslation> translations_;
  std::optional<QString> fieldsLocale_;
  std::map<std::optional<QString>, Texts> drafts_;
  std::optional<QString> defaultLocale_;
};

// The editor page. Object names: "cardShareButton", "cardDeleteButton", "cardEditorPreview",
// "cardSaveButton", "cardVisibilityToggle-<key>", "cardRetryButton", "cardField-<key>".
class ContactCardEditorScreen : public QWidget {
  Q_OBJECT
 public:
  ContactCardEditorScreen(ContactCardEditorModel::Deps deps, QWidget* parent = nullptr);
  ContactCardEditorModel& model() { return *model_; }
  // The language dialog's answer; a test may answer in its place.
  std::function<QCoro::Task<std::optional<QString>>(QStringList candidates)> askLanguage;
  std::function<QCoro::Task<bool>()> confirmDelete;

 private:
  void rebuild();
  void syncFields();
  static QCoro::Task<> addLanguage(QPointer<ContactCardEditorScreen> self);
  static QCoro::Task<> removeCard(QPointer<ContactCardEditorScreen> self);

  ContactCardEditorModel* model_;
  KivPageStack* stack_;
  QLabel* errorText_;
  QWidget* shareButton_;
  QWidget* deleteButton_;
  QWidget* body_;
  QVBoxLayout* bodyLayout_;
  ContactCardView* preview_;
  std::array<QWidget*, 6> fields_{};
};

// The add-language dialog: each candidate as its native name and code; none when dismissed.
QCoro::Task<std::optional<QString>> chooseProfileLanguage(QWidget* context, QStringList candidates);
// "Delete card?": true only for "Delete".
QCoro::Task<bool> confirmCardDeletion(QWidget* context);

// The editor pushed over `from`; completes when it closes.
QCoro::Task<> openContactCardEditor(QWidget* from);

}  // namespace kiv::messenger
