#pragma once
// The profile editor: the display name in a base version and per-language versions, which
// version is the default, and the avatar. Every change goes to the server at once; unsaved
// texts live only while the screen does. ProfileEditModel holds the state and the rules;
// ProfileEditScreen only shows it.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include "errors/error_reporter.h"
#include "protocol/all.h"
#include "settings/settings_screen.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace kiv::messenger {
class KivAvatarImage;
class KivIconButton;
}

namespace quorvale {

class EmailAuthController;
class QuorvaleL10n;

// What the editor calls; the running program's, or fakes.
struct ProfileOperations {
  std::function<QCoro::Task<std::vector<kiv::proto::ProfileTranslation>>()> listTranslations;
  std::function<QCoro::Task<std::optional<QString>>()> profileLocale;
  std::function<QCoro::Task<>(QString name)> setDisplayName;
  std::function<QCoro::Task<>(QString locale, QString name)> setTranslation;
  std::function<QCoro::Task<>(QString locale)> setDefaultLocale;
  std::function<QCoro::Task<>(QString locale)> deleteTranslation;
  // The new avatar's address.
  std::function<QCoro::Task<QString>(QByteArray bytes, QString mimeType)> uploadAvatar;
  std::function<QCoro::Task<>(std::optional<QString> name, std::optional<QString> avatarUrl)> cacheProfile;
  // Drops the cached rooms; throws without a rooms facade.
  std::function<void()> invalidateRooms;
  // The picked picture (bytes, type), none when cancelled; throws when the picker fails.
  std::function<QCoro::Task<std::optional<std::pair<QByteArray, QString>>>()> pickImage;
  // The cropped picture, none when the user backs out.
  std::function<QCoro::Task<std::optional<std::pair<QByteArray, QString>>>(QByteArray)> crop;
  std::function<void(std::exception_ptr, kiv::messenger::ErrorTags)> report;
  // The running program's, pushing the cropper over `page`.
  static ProfileOperations fromRuntime(EmailAuthController* auth, std::function<QWidget*()> page);
};

struct ProfileEditInputs {
  std::optional<QString> email;
  std::optional<QString> displayName;
  std::optional<QString> avatarUrl;
  std::optional<QString> username;
};

class ProfileEditModel : public QObject {
  Q_OBJECT
 public:
  static constexpr int kMaxName = 50;

  ProfileEditModel(ProfileEditInputs inputs, ProfileOperations ops, std::shared_ptr<const QuorvaleL10n> strings,
                   SettingsUi* ui = nullptr, QObject* parent = nullptr);
  void setUi(SettingsUi* ui) { ui_ = ui; }
  // Closes the screen, handing back the saved base name.
  std::function<void(QString)> close;

  // Starts the first load of the translations.
  void start();
  const QString& text() const { return text_; }
  // What the field shows after a change: cut to 50 UTF-16 units, never a lone high surrogate.
  QString setText(const QString& text);
  const std::optional<QString>& error() const { return error_; }
  bool saving() const { return saving_; }
  bool uploading() const { return uploading_; }
  const std::optional<QString>& avatarUrl() const { return avatarUrl_; }
  const std::vector<kiv::proto::ProfileTranslation>& translations() const { return translations_; }
  // The edited language, none for the base version.
  const std::optional<QString>& edited() const { return edited_; }
  const std::optional<QString>& defaultLocale() const { return defaultLocale_; }
  const ProfileEditInputs& inputs() const { return inputs_; }
  const QuorvaleL10n& strings() const { return *strings_; }
  QString baseChipLabel() const;
  QString fallbackName() const;
  // The codes the add dialog offers, in table order.
  std::vector<QString> addableCodes() const;

  void switchTo(std::optional<QString> locale);
  void addLanguage();
  void openMenu(const QString& locale);
  void save();
  void changeAvatar();

 Q_SIGNALS:
  void changed();

 private:
  enum class MenuAction { makeDefault, remove };
  void snack(const QString& text) const;
  static QCoro::Task<> load(QPointer<ProfileEditModel> self);
  static QCoro::Task<> runAdd(QPointer<ProfileEditModel> self);
  static QCoro::Task<> runMenu(QPointer<ProfileEditModel> self, QString locale);
  static QCoro::Task<> runAction(QPointer<ProfileEditModel> self, MenuAction action, QString locale,
                                 QString name, std::function<void(QString)> snack);
  static QCoro::Task<> saveBase(QPointer<ProfileEditModel> self, QString name);
  static QCoro::Task<> saveTranslation(QPointer<ProfileEditModel> self, QString locale, QString name);
  static QCoro::Task<> runAvatar(QPointer<ProfileEditModel> self);

  ProfileEditInputs inputs_;
  ProfileOperations ops_;
  std::shared_ptr<const QuorvaleL10n> strings_;
  SettingsUi* ui_;
  QString text_;
  std::optional<QString> error_;
  bool saving_ = false;
  bool uploading_ = false;
  std::optional<QString> avatarUrl_;
  std::vector<kiv::proto::ProfileTranslation> translations_;
  std::optional<QString> edited_;
  // By language code; the empty key is the base version.
  std::map<QString, QString> unsaved_;
  std::optional<QString> defaultLocale_;
  // Only the latest load applies: an older one finishing late would bring back what a later
  // change removed.
  std::uint64_t loadNumber_ = 0;
};

class ProfileEditScreen : public QWidget {
  Q_OBJECT
 public:
  explicit ProfileEditScreen(ProfileEditModel* model, QWidget* parent = nullptr);
  ~ProfileEditScreen() override;
  ProfileEditModel* model() const { return model_; }

 private:
  void refresh();
  ProfileEditModel* model_;
  std::unique_ptr<SettingsUi> ui_;
  kiv::messenger::KivAvatarImage* avatar_;
  kiv::messenger::KivIconButton* camera_;
  QWidget* chips_;
  QLineEdit* field_;
  QLabel* counter_;
  QLabel* explanation_;
  QLabel* error_;
  QPushButton* save_;
};

}  // namespace quorvale
