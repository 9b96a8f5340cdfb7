#pragma once
// The profile and settings section: the profile card, groups of preference, check and account
// rows, the stored accounts, sign-out and the version footer. SettingsScreenModel holds the
// state and runs every action; SettingsScreen only shows it. Destinations (other screens) come
// in as openers: a row whose opener is empty is not shown.
//
//   auto* model = new SettingsScreenModel(inputs, services, strings);
//   auto* page = new SettingsScreen(model);   // starts the loaders when first shown
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include "async/scheduler.h"
#include "auth/email_auth_controller.h"
#include "errors/error_reporter.h"
#include "protocol/all.h"
#include "support/support_team_menu.h"
#include "ui/icons.h"
#include "update/update_controller.h"
#include "workspace/layout_preferences.h"

class QLabel;
class QScrollArea;
class QVBoxLayout;

namespace kiv::messenger {
class ThemeController;
class GlassEffectsGate;
class KivAvatarImage;
class KivSwitch;
}

namespace quorvale {

class QuorvaleL10n;
class TextScaleController;
class LocaleController;
class CacheSettingsController;
class LaunchAtStartupController;
class CloseToTrayController;
class DesktopNotificationPrefs;

enum class SettingsRow {
  notifications, callHistory, bots, platform, myBots, theme, contactCard, stickers, myQr, people,
  checkUpdates, checkPush, checkDesktop, textSize,
  launchAtStartup, closeToTray, language, navStyle,
  sound, doNotDisturb,
  changePassword, devices, deleteAccount, supportTeam, objectRooms, createSupportTeam,
  messageSupport, reportBug, suggestIdea, myRequests, tasks,
  cacheLimit, clearCache,
  contactSync, signOut,
};

// The rows' object names ("settingsRow-notifications", …).
QString settingsRowKey(SettingsRow row);

struct SettingsRowView {
  SettingsRow row;
  kiv::messenger::Icon icon;
  QString title;
  std::optional<QString> subtitle;
  std::optional<QString> value;
  std::optional<bool> switchValue;
  bool busy = false;
  bool destructive = false;
};

struct SettingsSectionView {
  QString title;  // empty: a card without a label
  std::vector<SettingsRowView> rows;
};

// The screen's inputs, as the shell hands them (fresh on every change of the accounts).
struct SettingsInputs {
  std::function<QCoro::Task<>()> onSignOut;
  std::optional<QString> email;
  kiv::messenger::ThemeController* themeController = nullptr;
  EmailAuthController* authController = nullptr;
  QList<AccountSummary> accounts;
  std::optional<QString> activeEmail;
  std::function<void(QString)> onSwitchAccount;
  std::function<void()> onAddAccount;
  std::function<QCoro::Task<>(QString)> onRemoveAccount;
  // The contacts added (none counts as none added).
  std::function<QCoro::Task<std::optional<std::vector<std::int64_t>>>()> onSyncContacts;
};

// One entry of a choice sheet: a leading mark, the label (in its own pixel size when set: the
// text size's samples, shown at that size whatever text size is in use) over a dimmed subtitle, then a value and a check mark at the end. `key`
// is its object name; "settingsChoice-<index>" when empty.
struct SettingsChoice {
  QString label;
  std::optional<kiv::messenger::Icon> mark;
  QString subtitle;
  QString value;
  bool checked = false;
  QString key;
  double labelPixels = 0;
};

// Entries led by a filled radio mark for `current` and empty ones for the others.
std::vector<SettingsChoice> radioChoices(const QStringList& labels, std::optional<int> current);

// The sheet's content: the heading, then one entry per choice; `chosen` gets its index.
QWidget* settingsChoiceSheet(QWidget* context, const QString& heading, const std::vector<SettingsChoice>& entries,
                             std::function<void(int)> chosen);

// What the screen shows and asks of the user, apart from its own rows.
class SettingsUi {
 public:
  virtual ~SettingsUi() = default;
  // One of `entries` (its index), none when dismissed; by default a plain `choose`.
  virtual QCoro::Task<std::optional<int>> chooseEntries(QString heading, std::vector<SettingsChoice> entries);
  // One of `options` (its index), none when dismissed; `current` is marked.
  virtual QCoro::Task<std::optional<int>> choose(QString heading, QStringList options,
                                                 std::optional<int> current) = 0;
  // As `choose`, every entry led by the same mark (the product picker's support-agent mark).
  virtual QCoro::Task<std::optional<int>> chooseMarked(QString heading, QStringList options,
                                                       kiv::messenger::Icon mark) = 0;
  // True only on `ok`; a `destructive` ok (signing out, deleting) is marked as such.
  virtual QCoro::Task<bool> confirm(QString title, QString text, QString cancel, QString ok, bool destructive) = 0;
  virtual QCoro::Task<> message(QString title, QString text, QString button) = 0;
  virtual void snack(QString text, std::chrono::milliseconds duration) = 0;
  // Where a snack bar goes for an action starting now, even once this page has closed.
  virtual std::function<void(QString)> snackTarget() {
    return [this](QString text) { snack(std::move(text), std::chrono::milliseconds(4000)); };
  }
};

// The dialogs, sheets and snack bars of a page.
std::unique_ptr<SettingsUi> pageUi(QWidget* page);

// Everything the screen reads, calls and opens; fakes in tests.
struct SettingsServices {
  // The messenger session's display name and avatar (none without a session).
  std::function<std::optional<kiv::proto::MessengerSession>()> session;
  // The user's username by e-mail; throws on failure.
  std::function<QCoro::Task<QString>(QString email)> findUsername;
  // "2.3.0 (41)"; throws on failure.
  std::function<QString()> appVersion;
  std::function<bool()> cacheAvailable;
  std::function<QCoro::Task<std::int64_t>()> cacheSize;
  std::function<QCoro::Task<>()> clearCache;
  // Empty: no such facade. The program asks them once per session, so an answer is usually in
  // before the page shows.
  std::function<QCoro::Task<bool>()> isBotAdmin;
  std::function<QCoro::Task<bool>()> isPlatformAdmin;
  std::function<QCoro::Task<bool>()> contactSyncEnabled;
  std::function<QCoro::Task<>(bool)> setContactSync;
  std::function<QCoro::Task<kiv::proto::PushTestResult>()> testPush;
  // Empty: this build has no updater, the row stays out.
  std::function<QCoro::Task<UpdateCheckOutcome>()> checkUpdates;
  std::function<QCoro::Task<QString>()> desktopTestToast;
  // The support room of the kind; throws on failure.
  std::function<QCoro::Task<std::int64_t>(QString kind)> openSupportChat;
  // The chat with the draft in its composer; completes when the user leaves it.
  std::function<QCoro::Task<>(std::int64_t roomId, std::optional<QString> draft)> openChat;
  std::function<void(std::exception_ptr, kiv::messenger::ErrorTags)> report;

  TextScaleController* textScale = nullptr;
  LocaleController* locale = nullptr;
  kiv::messenger::NavStyleController* navStyle = nullptr;
  LaunchAtStartupController* launchAtStartup = nullptr;
  CloseToTrayController* closeToTray = nullptr;
  DesktopNotificationPrefs* notificationPrefs = nullptr;
  CacheSettingsController* cacheSettings = nullptr;
  // The app bar's update action follows it (only while checkUpdates is set).
  UpdateController* updates = nullptr;
  // The clock of the wait for the roles (null: the real one).
  kiv::async::Scheduler* scheduler = nullptr;

  // The products where the user supports, or may create, a team (none: the rows are out), and
  // the pages they open: the team's (true once the user left it) and the object chats.
  std::shared_ptr<kiv::messenger::SupportTeamMenu> supportTeamMenu;
  std::function<QCoro::Task<bool>(QString productKey)> openSupportTeam;
  std::function<QCoro::Task<>(QString productKey, QString title)> openObjectRooms;

  // Rows that only open another screen; completes when it closes. Empty: the row is out.
  std::map<SettingsRow, std::function<QCoro::Task<>()>> opens;
  // The profile editor with the e-mail, name, avatar and username shown; completes when it
  // closes.
  std::function<QCoro::Task<>(std::optional<QString>, std::optional<QString>, std::optional<QString>,
                              std::optional<QString>)>
      openProfileEdit;
};

// The program's preference controllers, updater and desktop check, as the main window made
// them (all null in a bare shell).
struct SettingsControllers {
  TextScaleController* textScale = nullptr;
  LocaleController* locale = nullptr;
  kiv::messenger::NavStyleController* navStyle = nullptr;
  LaunchAtStartupController* launchAtStartup = nullptr;
  CloseToTrayController* closeToTray = nullptr;
  DesktopNotificationPrefs* notificationPrefs = nullptr;
  CacheSettingsController* cacheSettings = nullptr;
  UpdateController* updates = nullptr;
  kiv::messenger::GlassEffectsGate* glass = nullptr;
  kiv::messenger::ThemeController* themes = nullptr;
  std::function<QCoro::Task<QString>()> desktopTestToast;
};
SettingsControllers& programSettingsControllers();

class SettingsScreenModel : public QObject {
  Q_OBJECT
 public:
  SettingsScreenModel(SettingsInputs inputs, SettingsServices services,
                      std::shared_ptr<const QuorvaleL10n> strings, SettingsUi* ui = nullptr,
                      QObject* parent = nullptr);
  ~SettingsScreenModel() override;

  void setUi(SettingsUi* ui) { ui_ = ui; }
  // Snapshot, then the loaders in order; later calls do nothing.
  void start();
  // New inputs from the shell: a changed e-mail captures the session again and looks the
  // username up afresh.
  void setInputs(SettingsInputs inputs);
  const SettingsInputs& inputs() const { return inputs_; }
  const QuorvaleL10n& strings() const { return *strings_; }
  std::shared_ptr<const QuorvaleL10n> sharedStrings() const { return strings_; }
  UpdateController* updates() const { return services_.checkUpdates ? services_.updates : nullptr; }

  // The profile card.
  std::optional<AccountSummary> activeAccount() const;
  std::optional<QString> resolvedDisplayName() const;
  std::optional<QString> resolvedAvatarUrl() const;
  QString fallbackName() const;
  const std::optional<QString>& ownUsername() const { return ownUsername_; }
  bool showsUpdateAction() const { return static_cast<bool>(services_.checkUpdates); }

  std::vector<SettingsSectionView> sections() const;
  // The roles' rows stand above others: the rows wait for both answers (or a short while) so
  // that none moves once shown.
  bool waitingForRoles() const { return rolesAwaited_ > 0; }
  static constexpr std::chrono::milliseconds kRolesWait{1500};
  // "QUORvale" or "QUORvale 2.3.0 (41)".
  QString footerProduct() const;
  QString footerSdk() const;

  // A row's tap (or its switch); busy rows ignore it.
  void tap(SettingsRow row);
  void openProfileEdit();
  void switchAccount(const QString& email);
  void addAccount();
  void removeAccount(const QString& email);

  bool contactSyncEnabled() const { return contactSyncEnabled_; }
  bool openingSupport() const { return openingSupport_; }
  bool creatingSupportTeam() const { return creatingSupportTeam_; }
  const std::optional<std::vector<kiv::messenger::SupportTeamProduct>>& supportTeamProducts() const {
    return supportTeamProducts_;
  }
  const std::optional<std::vector<kiv::messenger::SupportTeamProduct>>& supportTeamCandidates() const {
    return supportTeamCandidates_;
  }
  bool checkingUpdates() const { return checkingUpdates_; }
  bool checkingPush() const { return checkingPush_; }
  std::optional<std::int64_t> cacheSizeBytes() const { return cacheSizeBytes_; }

  static QString formatBytes(std::int64_t bytes, const QuorvaleL10n& strings);
  static QString textScaleLabel(double scale);
  static QString pushProviderLabel(const QString& id);
  static QString pushStaleWarning(const kiv::proto::PushTestResult& result, const QuorvaleL10n& strings);
  static QString pushDialogText(const kiv::proto::PushTestResult& result, const QuorvaleL10n& strings);
  static QString dmy(const QDateTime& local);
  // The draft of a support kind ("bug", "idea"); none for "general".
  static std::optional<QString> supportDraft(const QString& kind, const QuorvaleL10n& strings);
  // The name shown for a stored account without a picture.
  static QString tileFallbackName(const AccountSummary& account);

 Q_SIGNALS:
  void changed();

 private:
  struct Alive;
  void captureSessionSnapshot();
  void rebuild() { Q_EMIT changed(); }
  void reportError(std::exception_ptr error, kiv::messenger::ErrorTags tags) const;
  void snack(const QString& text,
             std::chrono::milliseconds duration = std::chrono::milliseconds(4000)) const;
  bool shown(SettingsRow row) const;
  std::optional<SettingsRowView> rowView(SettingsRow row) const;

  static QCoro::Task<> loadOwnUsername(QPointer<SettingsScreenModel> self, QString email);
  static QCoro::Task<> loadCacheSize(QPointer<SettingsScreenModel> self);
  static QCoro::Task<> loadFlag(QPointer<SettingsScreenModel> self, bool platform);
  static QCoro::Task<> loadContactSync(QPointer<SettingsScreenModel> self);
  static QCoro::Task<> runOpen(QPointer<SettingsScreenModel> self, SettingsRow row);
  static QCoro::Task<> runProfileEdit(QPointer<SettingsScreenModel> self);
  static QCoro::Task<> checkUpdates(QPointer<SettingsScreenModel> self);
  static QCoro::Task<> checkPush(QPointer<SettingsScreenModel> self);
  static QCoro::Task<> checkDesktop(QPointer<SettingsScreenModel> self);
  static QCoro::Task<> clearCache(QPointer<SettingsScreenModel> self);
  static QCoro::Task<> pickTextScale(QPointer<SettingsScreenModel> self);
  static QCoro::Task<> pickLanguage(QPointer<SettingsScreenModel> self);
  static QCoro::Task<> pickNavStyle(QPointer<SettingsScreenModel> self);
  static QCoro::Task<> pickSnooze(QPointer<SettingsScreenModel> self);
  static QCoro::Task<> pickCacheLimit(QPointer<SettingsScreenModel> self);
  static QCoro::Task<> toggleLaunchAtStartup(QPointer<SettingsScreenModel> self);
  static QCoro::Task<> toggleCloseToTray(QPointer<SettingsScreenModel> self);
  static QCoro::Task<> toggleContactSync(QPointer<SettingsScreenModel> self);
  static QCoro::Task<> openSupport(QPointer<SettingsScreenModel> self, QString kind);
  static QCoro::Task<> loadSupportTeam(QPointer<SettingsScreenModel> self);
  // The only product, or the one the user picks; none when dismissed or there is none.
  static QCoro::Task<std::optional<kiv::messenger::SupportTeamProduct>> pickSupportProduct(
      QPointer<SettingsScreenModel> self, std::vector<kiv::messenger::SupportTeamProduct> products);
  static QCoro::Task<> openSupportTeam(QPointer<SettingsScreenModel> self);
  static QCoro::Task<> openObjectRoomsCatalog(QPointer<SettingsScreenModel> self);
  static QCoro::Task<> createSupportTeam(QPointer<SettingsScreenModel> self);
  static QCoro::Task<> confirmLogout(QPointer<SettingsScreenModel> self);
  static QCoro::Task<> confirmRemove(QPointer<SettingsScreenModel> self, QString email);

  SettingsInputs inputs_;
  SettingsServices services_;
  std::shared_ptr<const QuorvaleL10n> strings_;
  SettingsUi* ui_;
  bool started_ = false;
  std::optional<QString> sessionAvatarUrl_;
  std::optional<QString> sessionDisplayName_;
  std::optional<QString> ownUsername_;
  bool openingSupport_ = false;
  bool creatingSupportTeam_ = false;
  std::optional<std::vector<kiv::messenger::SupportTeamProduct>> supportTeamProducts_;
  std::optional<std::vector<kiv::messenger::SupportTeamProduct>> supportTeamCandidates_;
  bool checkingUpdates_ = false;
  bool checkingPush_ = false;
  std::optional<QString> appVersion_;
  std::optional<std::int64_t> cacheSizeBytes_;
  bool clearingCache_ = false;
  bool isBotAdmin_ = false;
  bool isPlatformAdmin_ = false;
  int rolesAwaited_ = 0;
  kiv::async::TimerHandle rolesWait_;
  bool contactSyncEnabled_ = false;
  // A contact-sync toggle runs: a second tap would read the value before the first stored it.
  bool togglingContactSync_ = false;
};

// The section's page: app bar, profile card, the sections' cards, accounts, sign-out, footer.
class SettingsScreen : public QWidget {
  Q_OBJECT
 public:
  // Takes the model (parented to the screen) and gives it a user interface of dialogs, sheets
  // and snack bars on this page.
  explicit SettingsScreen(SettingsScreenModel* model, QWidget* kebab = nullptr,
                          QWidget* parent = nullptr);
  ~SettingsScreen() override;
  SettingsScreenModel* model() const { return model_; }
  // How far the page is scrolled; a page made anew (for another language) takes the old one's
  // place once its rows are long enough.
  int scrollPlace() const;
  void keepScrollPlace(int place);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  // The widgets of one row that follow the model's texts.
  struct RowParts {
    QLabel* title = nullptr;
    QLabel* subtitle = nullptr;
    QLabel* value = nullptr;
    kiv::messenger::KivSwitch* box = nullptr;
  };
  void rebuild();
  void rebuildRows();
  void takeBackPlace();
  QString shape() const;
  bool refreshInPlace();
  SettingsScreenModel* model_;
  std::unique_ptr<SettingsUi> ui_;
  QWidget* kebab_;
  QWidget* content_ = nullptr;
  QVBoxLayout* column_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  int keptScroll_ = -1;  // the reader's place, taken back whenever the page's length changes until moved from
  // What the built rows are made of; texts and switch positions change in place while it holds.
  QString builtShape_;
  std::map<SettingsRow, RowParts> rowParts_;
  std::vector<QLabel*> sectionTitles_;
  kiv::messenger::KivAvatarImage* profileAvatar_ = nullptr;
  QLabel* profileName_ = nullptr;
  QLabel* profileUsername_ = nullptr;
  QLabel* profileEmail_ = nullptr;
  QLabel* footerProduct_ = nullptr;
  QLabel* footerSdk_ = nullptr;
};

}  // namespace quorvale
