/*
 * Runs the settings page: a model decides what is offered and a widget draws it.
 * SettingsScreenModel turns inputs and optional services into sections of row views. The first
 * showing of SettingsScreen calls start(), whose loaders fill fields later; on changed() the
 * screen updates its labels in place, or builds the rows anew when their shape differs. Taps
 * return through tap(), which starts detached coroutines that hold the model by QPointer, since
 * the page may close while they wait. Questions and notices go through SettingsUi, which the page
 * sets on construction and clears on destruction.
 */
#include "settings/settings_screen.h"

#include <algorithm>
#include <cmath>

#include <QApplication>
#include <QDateTime>
#include <QDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include "async/completion.h"
#include "async/detach.h"
#include "desktop/desktop_notification_prefs.h"
#include "desktop/desktop_tray.h"
#include "desktop/launch_at_startup.h"
#include "frame/phase_screens.h"
#include "l10n/quorvale_l10n.h"
#include "settings/cache_settings_controller.h"
#include "settings/locale_controller.h"
#include "settings/text_scale_controller.h"
#include "ui/kiv_questions.h"
#include "ui/keyboard_ring.h"
#include "ui/shared_components.h"
#include "ui/text_scale.h"
#include "ui/theme_access.h"
#include "widgets/route_observer.h"
#include "widgets/ui_context.h"
#include "workspace/nav_scope.h"

namespace quorvale {

using kiv::messenger::Icon;

namespace {

// Counts an unset text, an empty one and one of spaces alone as the same thing: no name to show.
bool blank(const std::optional<QString>& text) { return !text || text->trimmed().isEmpty(); }

// Takes the part before the first @: "anna@host" gives "anna". With no @ (index -1) or one at the
// very start (index 0) the whole text is returned, so a non-empty address does not turn into an
// empty name.
QString beforeAt(const QString& email) {
  const qsizetype at = email.indexOf(u'@');
  return at >= 1 ? email.left(at) : email;
}

}  // namespace

SettingsControllers& programSettingsControllers() {
  // One set for the process, built on first use. Callers get a reference, so what one of them
  // fills in is seen by the others.
  static SettingsControllers controllers;
  return controllers;
}

QString settingsRowKey(SettingsRow row) {
  // The enum's value is the index into this table, so the keys must stand in the order in which
  // SettingsRow declares its rows. A row added to the enum needs its key at the same place here,
  // or later rows get their neighbours' names and the last one reads past the end. The screen
  // finds a row again after a rebuild by this name.
  static const char* const kKeys[] = {
      "notifications", "callHistory",    "bots",          "platform",     "myBots",
      "theme",         "contactCard",    "stickers",      "myQr",         "people",
      "checkUpdates",  "checkPush",      "checkDesktop",  "textSize",     "launchAtStartup",
      "closeToTray",   "language",       "navStyle",      "sound",        "doNotDisturb",
      "changePassword", "devices",       "deleteAccount", "supportTeam",  "objectRooms",
      "createSupportTeam", "messageSupport", "reportBug",
      "suggestIdea",   "myRequests",     "tasks",         "cacheLimit",   "clearCache",
      "contactSync",   "signOut"};
  return QStringLiteral("settingsRow-") + QString::fromLatin1(kKeys[static_cast<int>(row)]);
}

SettingsScreenModel::SettingsScreenModel(SettingsInputs inputs, SettingsServices services,
                                         std::shared_ptr<const QuorvaleL10n> strings, SettingsUi* ui,
                                         QObject* parent)
    : QObject(parent),
      inputs_(std::move(inputs)),
      services_(std::move(services)),
      strings_(std::move(strings)),
      ui_(ui) {}

SettingsScreenModel::~SettingsScreenModel() = default;

void SettingsScreenModel::start() {
  // The screen calls this on every show event; the flag lets the loaders and the signal
  // connections run for the first one alone.
  if (started_) return;
  started_ = true;
  // Taken before the loaders start, so the profile card has the session's name and picture at the
  // first rebuild.
  captureSessionSnapshot();
  QPointer<SettingsScreenModel> self(this);
  if (inputs_.email && !inputs_.email->isEmpty()) kiv::async::detach(loadOwnUsername(self, *inputs_.email));
  if (services_.appVersion) {
    try {
      appVersion_ = services_.appVersion();
    } catch (...) {
      // The footer then shows the product name alone.
    }
  }
  kiv::async::detach(loadCacheSize(self));
  // Counts the role answers the page waits for, 0 to 2. A role without a service is not counted,
  // and loadFlag() returns for it without counting down, so the two stay in step.
  rolesAwaited_ = (services_.isBotAdmin ? 1 : 0) + (services_.isPlatformAdmin ? 1 : 0);
  if (rolesAwaited_ > 0) {
    kiv::async::Scheduler& clock = services_.scheduler ? *services_.scheduler : kiv::async::Scheduler::real();
    // The page stays hidden until the roles are known; this timer bounds that wait. After
    // kRolesWait the count is set to zero and the page appears without the role rows, which a late
    // answer can still add. The timer is set before the flag loaders start, because the last
    // answer cancels it.
    rolesWait_ = clock.callAfter(kRolesWait, [this] {
      rolesAwaited_ = 0;
      rebuild();
    });
  }
  // False asks for the bot-admin role and true for the platform-admin role; see loadFlag().
  kiv::async::detach(loadFlag(self, false));
  kiv::async::detach(loadFlag(self, true));
  kiv::async::detach(loadContactSync(self));
  kiv::async::detach(loadSupportTeam(self));
  if (services_.notificationPrefs) {
    connect(services_.notificationPrefs, &DesktopNotificationPrefs::changed, this,
            &SettingsScreenModel::rebuild);
  }
  // The size may be chosen on another window's page or restored after this one was built.
  if (services_.textScale) connect(services_.textScale, &TextScaleController::changed, this, &SettingsScreenModel::rebuild);
  rebuild();
}

void SettingsScreenModel::setInputs(SettingsInputs inputs) {
  // Compared before the new inputs overwrite the old ones. Other changes, such as a longer account
  // list, need no new session snapshot or username.
  const bool accountChanged = inputs.email != inputs_.email || inputs.activeEmail != inputs_.activeEmail;
  inputs_ = std::move(inputs);
  // Before start() nothing is loaded here: start() itself takes the snapshot and asks for the
  // username with whatever inputs are then in place.
  if (accountChanged && started_) {
    captureSessionSnapshot();
    // Dropped at once, so the former account's username is not shown beside the new account while
    // the new one is being looked up.
    ownUsername_.reset();
    if (inputs_.email && !inputs_.email->isEmpty()) {
      kiv::async::detach(loadOwnUsername(QPointer<SettingsScreenModel>(this), *inputs_.email));
    }
  }
  rebuild();
}

void SettingsScreenModel::captureSessionSnapshot() {
  // Cleared first, so that a missing session, or one without a name or picture, does not leave the
  // former account's values behind.
  sessionAvatarUrl_.reset();
  sessionDisplayName_.reset();
  if (!services_.session) return;
  try {
    if (auto session = services_.session()) {
      if (session->avatarUrl) sessionAvatarUrl_ = QString::fromStdString(*session->avatarUrl);
      if (session->displayName) sessionDisplayName_ = QString::fromStdString(*session->displayName);
    }
  } catch (...) {
    // The avatar may already have been stored when the exception came; both are dropped, so the
    // snapshot is either read through or empty.
    sessionAvatarUrl_.reset();
    sessionDisplayName_.reset();
  }
}

std::optional<AccountSummary> SettingsScreenModel::activeAccount() const {
  // The active address wins over the screen's own. An active address that is set but empty does
  // not fall back to the other one: the next line then answers with no account.
  const std::optional<QString> email = inputs_.activeEmail ? inputs_.activeEmail : inputs_.email;
  if (!email || email->isEmpty()) return std::nullopt;
  // Only the wanted address is trimmed and lower-cased. The list's addresses are compared as they
  // stand, so they must already be in that form to match: " Anna@Host " finds "anna@host".
  const QString wanted = email->trimmed().toLower();
  for (const AccountSummary& a : inputs_.accounts) {
    if (a.email == wanted) return a;
  }
  return std::nullopt;
}

std::optional<QString> SettingsScreenModel::resolvedDisplayName() const {
  // The account list comes before the session snapshot. A blank name in the list counts as
  // missing, so the session's name can still step in.
  if (auto account = activeAccount(); account && !blank(account->displayName)) return account->displayName;
  if (!blank(sessionDisplayName_)) return sessionDisplayName_;
  return std::nullopt;
}

std::optional<QString> SettingsScreenModel::resolvedAvatarUrl() const {
  // An empty address in the account list counts as no picture and gives way to the session's one,
  // which may itself be unset.
  if (auto account = activeAccount(); account && account->avatarUrl && !account->avatarUrl->isEmpty()) {
    return account->avatarUrl;
  }
  return sessionAvatarUrl_;
}

QString SettingsScreenModel::fallbackName() const {
  // Gives the avatar and the profile card a text in every case: the resolved name, else the part
  // of the address before the @, else a question mark.
  if (auto name = resolvedDisplayName(); !blank(name)) return *name;
  if (!inputs_.email || inputs_.email->isEmpty()) return QStringLiteral("?");
  return beforeAt(*inputs_.email);
}

QString SettingsScreenModel::tileFallbackName(const AccountSummary& account) {
  if (!blank(account.displayName)) return *account.displayName;
  return beforeAt(account.email);
}

QString SettingsScreenModel::footerProduct() const {
  QString text = QStringLiteral("QUORvale");
  if (appVersion_) text += u' ' + *appVersion_;
  return text;
}

QString SettingsScreenModel::footerSdk() const { return strings_->settingsSdkBuild(); }

// ---- formatting

QString SettingsScreenModel::formatBytes(std::int64_t bytes, const QuorvaleL10n& strings) {
  // Sizes below 1024 are written as whole bytes. Above that the value starts in kilobytes and is
  // divided until it is under 1024 or has reached gigabytes: 1536 gives 1.5 KB, 5242880 gives 5.0
  // MB, and 2048 GB stays in gigabytes because there is no larger unit.
  if (bytes < 1024) return strings.settingsBytes(QString::number(bytes));
  double value = static_cast<double>(bytes) / 1024.0;
  int unit = 0;  // KB, MB, GB
  while (value >= 1024 && unit < 2) {
    value /= 1024.0;
    ++unit;
  }
  // QString::number always writes a point, whatever the locale.
  const QString number = value >= 100 ? QString::number(value, 'f', 0) : QString::number(value, 'f', 1);
  switch (unit) {
    case 0:
      return strings.settingsKilobytes(number);
    case 1:
      return strings.settingsMegabytes(number);
    default:
      return strings.settingsGigabytes(number);
  }
}

QString SettingsScreenModel::textScaleLabel(double scale) {
  // Rounded rather than cut, because a product such as 1.15 * 100 can fall just under the whole
  // number in floating point; cutting would then show 114%.
  return QString::number(static_cast<long long>(std::llround(scale * 100))) + u'%';
}

QString SettingsScreenModel::pushProviderLabel(const QString& id) {
  if (id == u"fcm") return QStringLiteral("Firebase (Google)");
  if (id == u"rustore") return QStringLiteral("RuStore");
  if (id == u"apns") return QStringLiteral("Apple (APNs)");
  if (id == u"webpush") return QStringLiteral("Web Push");
  // An unknown provider is shown by its raw id, so a provider new to the server still appears in
  // the dialog.
  return id;
}

QString SettingsScreenModel::dmy(const QDateTime& local) {
  const QDate d = local.date();
  // Day and month are padded to two digits with zeros: day 5 of month 3 begins "05.03.".
  return QStringLiteral("%1.%2.%3")
      .arg(d.day(), 2, 10, QLatin1Char('0'))
      .arg(d.month(), 2, 10, QLatin1Char('0'))
      .arg(d.year());
}

QString SettingsScreenModel::pushStaleWarning(const kiv::proto::PushTestResult& result,
                                              const QuorvaleL10n& strings) {
  // No stale device, no warning: the empty text leaves the dialog text as it was.
  if (result.staleCount < 1) return {};
  // With 3 stale of 3 devices the text speaks of all of them; with 2 of 3 it names both numbers.
  // The comparison is "at least", so a stale count above the device count also reads as all.
  const QString statement = result.staleCount >= result.deviceCount
                                ? strings.settingsPushStaleAll()
                                : strings.settingsPushStaleSome(QString::number(result.staleCount),
                                                                QString::number(result.deviceCount));
  // The time the server sent is in UTC and is turned into local time before the date is taken,
  // since near midnight the two can be different days. Without a time the text says it was long
  // ago.
  const QString time =
      result.lastSeenAt
          ? strings.settingsPushStaleSince(
                dmy(QDateTime::fromMSecsSinceEpoch(result.lastSeenAt->millis(), Qt::UTC).toLocalTime()))
          : strings.settingsPushStaleLongAgo();
  return QStringLiteral("\n\n⚠ ") + statement + time + strings.settingsPushStaleEnd();
}

QString SettingsScreenModel::pushDialogText(const kiv::proto::PushTestResult& result,
                                            const QuorvaleL10n& strings) {
  // Provider ids become readable names joined by commas. The stale warning is appended last and
  // brings its own blank line, so nothing is left dangling when there is none.
  QStringList providers;
  for (const std::string& p : result.providers) providers << pushProviderLabel(QString::fromStdString(p));
  return strings.settingsPushText(providers.join(QStringLiteral(", ")), strings.devicesCount(result.deviceCount),
                                  QString::number(result.delaySeconds)) +
         pushStaleWarning(result, strings);
}

std::optional<QString> SettingsScreenModel::supportDraft(const QString& kind, const QuorvaleL10n& strings) {
  // Bug and idea chats open with a prepared text. Another kind, such as the "general" that tap()
  // passes for a plain message, opens with an empty composer.
  if (kind == u"bug") return strings.settingsDraftBug();
  if (kind == u"idea") return strings.settingsDraftIdea();
  return std::nullopt;
}

// ---- rows

bool SettingsScreenModel::shown(SettingsRow row) const {
  // An entry in the map is not enough: it may hold an empty function, and calling that would
  // throw. Both are tested, which is what lets runOpen() use at() and call the result directly.
  const auto opener = [this](SettingsRow r) {
    auto it = services_.opens.find(r);
    return it != services_.opens.end() && static_cast<bool>(it->second);
  };
  // Decides whether a row exists at all. rowView() and, through it, tap() rely on the answer: a
  // pointer or function tested here is used there without another test, so a condition loosened
  // here must be matched there.
  switch (row) {
    case SettingsRow::bots:
      // Needs both the confirmed role and a screen to open. The flag starts out unset and turns
      // true in loadFlag() alone.
      return isBotAdmin_ && opener(row);
    case SettingsRow::platform:
      return isPlatformAdmin_ && opener(row);
    case SettingsRow::notifications:
    case SettingsRow::callHistory:
    case SettingsRow::myBots:
    case SettingsRow::theme:
    case SettingsRow::contactCard:
    case SettingsRow::stickers:
    case SettingsRow::myQr:
    case SettingsRow::people:
    case SettingsRow::changePassword:
    case SettingsRow::devices:
    case SettingsRow::deleteAccount:
    case SettingsRow::myRequests:
    case SettingsRow::tasks:
      return opener(row);
    case SettingsRow::supportTeam:
      // An unset list means the products are not loaded yet and an empty one that there are none;
      // the row is hidden in both cases.
      return supportTeamProducts_ && !supportTeamProducts_->empty() && static_cast<bool>(services_.openSupportTeam);
    case SettingsRow::objectRooms:
      return supportTeamProducts_ && !supportTeamProducts_->empty() && static_cast<bool>(services_.openObjectRooms);
    case SettingsRow::createSupportTeam:
      return supportTeamCandidates_ && !supportTeamCandidates_->empty() && static_cast<bool>(services_.openSupportTeam);
    case SettingsRow::checkUpdates:
      return static_cast<bool>(services_.checkUpdates);
    case SettingsRow::checkPush:
      return static_cast<bool>(services_.testPush);
    case SettingsRow::checkDesktop:
      return static_cast<bool>(services_.desktopTestToast);
    case SettingsRow::textSize:
      return services_.textScale != nullptr;
    case SettingsRow::launchAtStartup:
      return services_.launchAtStartup != nullptr;
    case SettingsRow::closeToTray:
      return services_.closeToTray != nullptr;
    case SettingsRow::language:
      return services_.locale != nullptr;
    case SettingsRow::navStyle:
      return services_.navStyle != nullptr;
    case SettingsRow::sound:
    case SettingsRow::doNotDisturb:
      return services_.notificationPrefs != nullptr;
    case SettingsRow::messageSupport:
    case SettingsRow::reportBug:
    case SettingsRow::suggestIdea:
      return static_cast<bool>(services_.openSupportChat);
    case SettingsRow::cacheLimit:
    case SettingsRow::clearCache:
      // Clearing needs only a cache, while the limit row also needs the controller that keeps the
      // limit.
      return services_.cacheAvailable && services_.cacheAvailable() &&
             (row == SettingsRow::clearCache || services_.cacheSettings != nullptr);
    case SettingsRow::contactSync:
      // Syncing contacts between accounts makes sense from two accounts on; with one the row is
      // gone even if the service is there.
      return inputs_.accounts.size() >= 2 && services_.setContactSync;
    case SettingsRow::signOut:
      return true;
  }
  // Reached only by a value outside the listed rows, which is then not shown.
  return false;
}

std::optional<SettingsRowView> SettingsScreenModel::rowView(SettingsRow row) const {
  // Everything below may use the services its row needs, because shown() has just found them.
  if (!shown(row)) return std::nullopt;
  const QuorvaleL10n& s = *strings_;
  // Starts with no subtitle, value or switch, not busy and not destructive; a case sets just what
  // its row has. An unset switchValue means the row has no switch, which is different from a
  // switch that is off.
  SettingsRowView v{row, Icon::chevronRight, {}, {}, {}, {}, false, false};
  switch (row) {
    case SettingsRow::notifications:
      v.icon = Icon::bell, v.title = s.settingsNotifications();
      break;
    case SettingsRow::callHistory:
      v.icon = Icon::phone, v.title = s.settingsCallHistory();
      break;
    case SettingsRow::bots:
      v.icon = Icon::shield, v.title = s.settingsBots();
      break;
    case SettingsRow::platform:
      v.icon = Icon::shield, v.title = s.settingsPlatform();
      break;
    case SettingsRow::myBots:
      v.icon = Icon::robot, v.title = s.settingsMyBots();
      break;
    case SettingsRow::theme:
      v.icon = Icon::brush, v.title = s.themeSettingsTitle();
      break;
    case SettingsRow::contactCard:
      v.icon = Icon::person, v.title = s.settingsContactCard();
      break;
    case SettingsRow::stickers:
      v.icon = Icon::addReaction, v.title = s.settingsStickers();
      break;
    case SettingsRow::myQr:
      v.icon = Icon::qrCode, v.title = s.settingsMyQr();
      break;
    case SettingsRow::people:
      v.icon = Icon::people, v.title = s.settingsPeople();
      break;
    case SettingsRow::checkUpdates:
      v.icon = Icon::refresh, v.title = s.settingsCheckUpdates(), v.busy = checkingUpdates_;
      break;
    case SettingsRow::checkPush:
      v.icon = Icon::cloudUpload, v.title = s.settingsCheckPush(), v.busy = checkingPush_;
      break;
    case SettingsRow::checkDesktop:
      v.icon = Icon::openInNew, v.title = s.settingsCheckDesktop();
      break;
    case SettingsRow::textSize:
      v.icon = Icon::textTitle, v.title = s.settingsTextSize(), v.subtitle = s.settingsTextSizeSubtitle();
      v.value = textScaleLabel(services_.textScale->scale());
      break;
    case SettingsRow::launchAtStartup:
      v.icon = Icon::play, v.title = s.settingsLaunchAtStartup(), v.subtitle = s.settingsLaunchAtStartupSubtitle();
      v.switchValue = services_.launchAtStartup->enabled();
      break;
    case SettingsRow::closeToTray:
      v.icon = Icon::inbox, v.title = s.settingsCloseToTray(), v.subtitle = s.settingsCloseToTraySubtitle();
      v.switchValue = services_.closeToTray->enabled();
      break;
    case SettingsRow::language:
      v.icon = Icon::chats, v.title = s.settingsLanguage(), v.subtitle = s.settingsLanguageSubtitle();
      v.value = localePreferenceLabel(services_.locale->preference(), s);
      break;
    case SettingsRow::navStyle: {
      v.icon = Icon::sideRail, v.title = s.settingsNavStyle(), v.subtitle = s.settingsNavStyleSubtitle();
      // The style's enum value is the index, so the labels must stand in the order of NavStyle:
      // automatic, kebab, rail, bottom. pickNavStyle() relies on the same order in both
      // directions.
      const QString shortLabels[] = {s.settingsNavShortAuto(), s.settingsNavShortKebab(), s.settingsNavShortRail(),
                                     s.settingsNavShortBottom()};
      v.value = shortLabels[static_cast<int>(services_.navStyle->style())];
      break;
    }
    case SettingsRow::sound:
      v.icon = Icon::volumeUp, v.title = s.settingsSound(), v.subtitle = s.settingsSoundSubtitle();
      v.switchValue = services_.notificationPrefs->soundEnabled();
      break;
    case SettingsRow::doNotDisturb:
      // The icon follows the state, and the icon is part of the screen's shape(), so a snooze
      // starting or ending builds the rows anew.
      v.icon = services_.notificationPrefs->isSnoozed() ? Icon::notificationsOff : Icon::pause;
      v.title = s.settingsDoNotDisturb(), v.subtitle = services_.notificationPrefs->statusLabel(s);
      break;
    case SettingsRow::changePassword:
      v.icon = Icon::lock, v.title = s.settingsChangePassword();
      break;
    case SettingsRow::devices:
      v.icon = Icon::devices, v.title = s.settingsDevices(), v.subtitle = s.settingsDevicesSubtitle();
      break;
    case SettingsRow::deleteAccount:
      v.icon = Icon::deleteOutline, v.title = s.settingsDeleteAccount(), v.subtitle = s.settingsDeleteAccountSubtitle();
      break;
    case SettingsRow::supportTeam:
      v.icon = Icon::people, v.title = s.settingsSupportTeam();
      break;
    case SettingsRow::objectRooms:
      v.icon = Icon::apartment, v.title = s.settingsObjectChats();
      break;
    case SettingsRow::createSupportTeam:
      v.icon = Icon::add, v.title = s.settingsCreateSupportTeam(), v.busy = creatingSupportTeam_;
      break;
    case SettingsRow::messageSupport:
      // The three support rows share one flag: while one of them opens its chat, all three show as
      // busy and tap() ignores them.
      v.icon = Icon::supportAgent, v.title = s.settingsMessageSupport(), v.busy = openingSupport_;
      break;
    case SettingsRow::reportBug:
      v.icon = Icon::bug, v.title = s.settingsReportBug(), v.busy = openingSupport_;
      break;
    case SettingsRow::suggestIdea:
      v.icon = Icon::lightbulb, v.title = s.settingsSuggestIdea(), v.busy = openingSupport_;
      break;
    case SettingsRow::myRequests:
      v.icon = Icon::mail, v.title = s.settingsMyRequests();
      break;
    case SettingsRow::tasks:
      v.icon = Icon::checkCircle, v.title = s.settingsTasks();
      break;
    case SettingsRow::cacheLimit:
      v.icon = Icon::filter, v.title = s.settingsCacheLimit(), v.value = services_.cacheSettings->limitLabel(s);
      break;
    case SettingsRow::clearCache:
      v.icon = Icon::deleteOutline, v.title = s.settingsClearCache(), v.busy = clearingCache_;
      // Before the size has been read, or if reading failed, the row stands without a value
      // instead of showing zero.
      if (cacheSizeBytes_) v.value = formatBytes(*cacheSizeBytes_, s);
      break;
    case SettingsRow::contactSync:
      v.icon = Icon::sync, v.title = s.settingsContactSync(), v.subtitle = s.settingsContactSyncSubtitle();
      v.switchValue = contactSyncEnabled_;
      v.busy = togglingContactSync_;
      break;
    case SettingsRow::signOut:
      v.icon = Icon::logout, v.title = s.settingsSignOut(), v.destructive = true;
      break;
  }
  return v;
}

std::vector<SettingsSectionView> SettingsScreenModel::sections() const {
  const QuorvaleL10n& s = *strings_;
  using R = SettingsRow;
  // The order of sections and of rows within them is the order on the page. Sections without a
  // title get no heading. Contact sync stands before signing out, which the screen uses to place
  // the accounts card above whichever of the two comes first.
  const std::pair<QString, std::vector<R>> table[] = {
      {s.settingsSectionSettings(),
       {R::notifications, R::callHistory, R::bots, R::platform, R::myBots, R::theme, R::contactCard, R::stickers,
        R::myQr, R::people, R::checkUpdates, R::checkPush, R::checkDesktop, R::textSize}},
      {s.settingsSectionApplication(), {R::launchAtStartup, R::closeToTray, R::language, R::navStyle}},
      {s.settingsSectionDesktopNotifications(), {R::sound, R::doNotDisturb}},
      {s.settingsSectionAccount(),
       {R::changePassword, R::devices, R::deleteAccount, R::supportTeam, R::objectRooms, R::createSupportTeam}},
      {s.settingsSectionSupport(), {R::messageSupport, R::reportBug, R::suggestIdea, R::myRequests, R::tasks}},
      {s.settingsSectionStorage(), {R::cacheLimit, R::clearCache}},
      {QString(), {R::contactSync}},
      {QString(), {R::signOut}},
  };
  std::vector<SettingsSectionView> out;
  for (const auto& [title, rows] : table) {
    SettingsSectionView section{title, {}};
    for (R row : rows) {
      if (auto v = rowView(row)) section.rows.push_back(*v);
    }
    // A section whose rows are all hidden is left out with its heading. The screen relies on this:
    // it reads a section's first row without testing for one.
    if (!section.rows.empty()) out.push_back(std::move(section));
  }
  return out;
}

// ---- taps

void SettingsScreenModel::tap(SettingsRow row) {
  // The row is worked out again at the moment of the tap. One that has since disappeared or become
  // busy is ignored, so a press on a widget not yet rebuilt starts nothing.
  auto v = rowView(row);
  if (!v || v->busy) return;
  // The coroutines started below outlast this call, and the page may close while they wait; a
  // guarded pointer lets them notice.
  QPointer<SettingsScreenModel> self(this);
  switch (row) {
    case SettingsRow::checkUpdates:
      kiv::async::detach(checkUpdates(self));
      return;
    case SettingsRow::checkPush:
      kiv::async::detach(checkPush(self));
      return;
    case SettingsRow::checkDesktop:
      kiv::async::detach(checkDesktop(self));
      return;
    case SettingsRow::textSize:
      kiv::async::detach(pickTextScale(self));
      return;
    case SettingsRow::launchAtStartup:
      kiv::async::detach(toggleLaunchAtStartup(self));
      return;
    case SettingsRow::closeToTray:
      kiv::async::detach(toggleCloseToTray(self));
      return;
    case SettingsRow::language:
      kiv::async::detach(pickLanguage(self));
      return;
    case SettingsRow::navStyle:
      kiv::async::detach(pickNavStyle(self));
      return;
    case SettingsRow::sound:
      // The preferences' change notification rebuilds the screen.
      kiv::async::detach(services_.notificationPrefs->setSoundEnabled(!services_.notificationPrefs->soundEnabled()));
      return;
    case SettingsRow::doNotDisturb:
      kiv::async::detach(pickSnooze(self));
      return;
    case SettingsRow::supportTeam:
      kiv::async::detach(openSupportTeam(self));
      return;
    case SettingsRow::objectRooms:
      kiv::async::detach(openObjectRoomsCatalog(self));
      return;
    case SettingsRow::createSupportTeam:
      kiv::async::detach(createSupportTeam(self));
      return;
    case SettingsRow::messageSupport:
      kiv::async::detach(openSupport(self, QStringLiteral("general")));
      return;
    case SettingsRow::reportBug:
      kiv::async::detach(openSupport(self, QStringLiteral("bug")));
      return;
    case SettingsRow::suggestIdea:
      kiv::async::detach(openSupport(self, QStringLiteral("idea")));
      return;
    case SettingsRow::cacheLimit:
      kiv::async::detach(pickCacheLimit(self));
      return;
    case SettingsRow::clearCache:
      kiv::async::detach(clearCache(self));
      return;
    case SettingsRow::contactSync:
      kiv::async::detach(toggleContactSync(self));
      return;
    case SettingsRow::signOut:
      kiv::async::detach(confirmLogout(self));
      return;
    default:
      // The remaining rows have just an entry in the opens map, which shown() has already found
      // filled.
      kiv::async::detach(runOpen(self, row));
      return;
  }
}

void SettingsScreenModel::openProfileEdit() {
  if (services_.openProfileEdit) kiv::async::detach(runProfileEdit(QPointer<SettingsScreenModel>(this)));
}

void SettingsScreenModel::switchAccount(const QString& email) {
  // Tapping the account already in use does nothing. The addresses are compared as they stand.
  if (inputs_.activeEmail && *inputs_.activeEmail == email) return;
  if (inputs_.onSwitchAccount) inputs_.onSwitchAccount(email);
}

void SettingsScreenModel::addAccount() {
  if (inputs_.onAddAccount) inputs_.onAddAccount();
}

void SettingsScreenModel::removeAccount(const QString& email) {
  kiv::async::detach(confirmRemove(QPointer<SettingsScreenModel>(this), email));
}

void SettingsScreenModel::reportError(std::exception_ptr error, kiv::messenger::ErrorTags tags) const {
  // The service is optional; without it the error is dropped here.
  if (services_.report) services_.report(std::move(error), std::move(tags));
}

void SettingsScreenModel::snack(const QString& text, std::chrono::milliseconds duration) const {
  // The pointer is empty before the page sets it and after the page is destroyed, so a message
  // that comes too late is dropped.
  if (ui_) ui_->snack(text, duration);
}

// ---- loaders

QCoro::Task<> SettingsScreenModel::loadOwnUsername(QPointer<SettingsScreenModel> self, QString email) {
  if (!self || !self->services_.findUsername) co_return;
  try {
    auto finding = self->services_.findUsername(email);
    const QString username = co_await finding;
    // An answer for an e-mail no longer the screen's is dropped.
    if (!self || self->inputs_.email != email) co_return;
    // An empty answer means no username: the field stays unset and no rebuild is needed.
    if (!username.isEmpty()) {
      self->ownUsername_ = username;
      self->rebuild();
    }
  } catch (...) {
    // The username stays unknown.
  }
}

QCoro::Task<> SettingsScreenModel::loadCacheSize(QPointer<SettingsScreenModel> self) {
  // The size is read only where a cache exists and can be measured. Otherwise the field stays
  // unset and the row, if shown, has no value.
  if (!self || !self->services_.cacheAvailable || !self->services_.cacheAvailable() || !self->services_.cacheSize) {
    co_return;
  }
  try {
    auto reading = self->services_.cacheSize();
    const std::int64_t size = co_await reading;
    if (!self) co_return;
    self->cacheSizeBytes_ = size;
    self->rebuild();
  } catch (...) {
  }
}

QCoro::Task<> SettingsScreenModel::loadFlag(QPointer<SettingsScreenModel> self, bool platform) {
  if (!self) co_return;
  // A copy of the function, kept in the coroutine while it runs, so it does not depend on the
  // model staying alive during the wait.
  auto ask = platform ? self->services_.isPlatformAdmin : self->services_.isBotAdmin;
  if (!ask) co_return;
  // A failed question counts as "no": the exception is swallowed and the code goes on below, so
  // the countdown still happens and the page is not held back until the timer.
  bool yes = false;
  try {
    auto asking = ask();
    const bool answer = co_await asking;
    yes = answer;
  } catch (...) {
  }
  if (!self) co_return;
  // Tells whether this answer ends the wait. With two roles the first answer brings 2 down to 1
  // and the second 1 down to 0, which is true. Once the timer has set the count to zero, the first
  // test keeps a late answer from taking it below.
  const bool lastAwaited = self->rolesAwaited_ > 0 && --self->rolesAwaited_ == 0;
  if (lastAwaited) self->rolesWait_.cancel();
  // Only a confirmed role shows its row.
  if (yes) (platform ? self->isPlatformAdmin_ : self->isBotAdmin_) = true;
  // A "no" that is not the last answer changes nothing visible and causes no rebuild. The last one
  // does even as a "no", because it makes the page visible.
  if (yes || lastAwaited) self->rebuild();
}

QCoro::Task<> SettingsScreenModel::loadContactSync(QPointer<SettingsScreenModel> self) {
  if (!self || !self->services_.contactSyncEnabled) co_return;
  try {
    auto reading = self->services_.contactSyncEnabled();
    const bool on = co_await reading;
    if (!self) co_return;
    // Set only after a successful read; on failure the switch keeps its former value.
    self->contactSyncEnabled_ = on;
    self->rebuild();
  } catch (...) {
  }
}

// ---- openers

QCoro::Task<> SettingsScreenModel::runOpen(QPointer<SettingsScreenModel> self, SettingsRow row) {
  if (!self) co_return;
  // The function is copied into the coroutine: if it is itself a coroutine with captures, those
  // live in the function object and must last until it ends, even when the model is gone by then.
  auto opener = self->services_.opens.at(row);
  co_await opener();
}

QCoro::Task<> SettingsScreenModel::runProfileEdit(QPointer<SettingsScreenModel> self) {
  // No test of the model first: openProfileEdit() has just checked the service and passes the
  // living object. The copied function lasts through the wait.
  auto opener = self->services_.openProfileEdit;
  co_await opener(self->inputs_.email, self->resolvedDisplayName(), self->resolvedAvatarUrl(), self->ownUsername_);
  // The editor may be left by closing the whole page, so the model is tested before the session is
  // read again.
  if (!self) co_return;
  // A changed name or picture shows at once.
  self->captureSessionSnapshot();
  self->rebuild();
}

// ---- checks

QCoro::Task<> SettingsScreenModel::checkUpdates(QPointer<SettingsScreenModel> self) {
  if (!self || self->checkingUpdates_) co_return;
  // The flag makes the row busy from the first rebuild to the last. A second tap is stopped twice:
  // by tap(), which ignores busy rows, and by the test above.
  self->checkingUpdates_ = true;
  self->rebuild();
  try {
    auto checking = self->services_.checkUpdates();
    const UpdateCheckOutcome outcome = co_await checking;
    if (!self) co_return;
    const QuorvaleL10n& s = *self->strings_;
    switch (outcome) {
      case UpdateCheckOutcome::upToDate:
        self->snack(s.settingsUpToDate());
        break;
      case UpdateCheckOutcome::downloading:
        self->snack(s.settingsUpdateDownloading());
        break;
      case UpdateCheckOutcome::readyToInstall:
        self->snack(s.settingsUpdateReady());
        break;
    }
  } catch (...) {
    // The controller reports its own failures; nothing is shown.
  }
  if (!self) co_return;
  // Placed after the try block, so the row is freed whether the check succeeded or threw.
  self->checkingUpdates_ = false;
  self->rebuild();
}

QCoro::Task<> SettingsScreenModel::checkPush(QPointer<SettingsScreenModel> self) {
  if (!self || self->checkingPush_) co_return;
  self->checkingPush_ = true;
  self->rebuild();
  try {
    auto testing = self->services_.testPush();
    const kiv::proto::PushTestResult result = co_await testing;
    if (!self) co_return;
    const QuorvaleL10n& s = *self->strings_;
    if (self->ui_) {
      // No registered device means there is nothing to test, and the dialog says so instead of
      // listing providers.
      if (result.deviceCount == 0) {
        auto showing = self->ui_->message(s.settingsPushUnavailableTitle(), s.settingsPushUnavailableText(),
                                          s.settingsPushGotIt());
        co_await showing;
      } else {
        // The message is awaited, so the row stays busy until the dialog is closed.
        auto showing = self->ui_->message(s.settingsPushTitle(), pushDialogText(result, s), s.settingsPushOk());
        co_await showing;
      }
    }
  } catch (...) {
    // Reporting and the short message both need the model; if it went away during the wait, the
    // error ends here.
    if (self) {
      self->reportError(std::current_exception(), {{"push.action", "testPush"}});
      self->snack(self->strings_->settingsPushFailed());
    }
  }
  if (!self) co_return;
  self->checkingPush_ = false;
  self->rebuild();
}

QCoro::Task<> SettingsScreenModel::checkDesktop(QPointer<SettingsScreenModel> self) {
  auto toast = self->services_.desktopTestToast;
  auto checking = toast();
  const QString text = co_await checking;
  // Shown for eight seconds, as the text comes from the test itself and may be longer than the
  // page's own short messages.
  if (self) self->snack(text, std::chrono::seconds(8));
}

QCoro::Task<> SettingsScreenModel::clearCache(QPointer<SettingsScreenModel> self) {
  if (!self || self->clearingCache_ || !self->services_.clearCache) co_return;
  self->clearingCache_ = true;
  self->rebuild();
  try {
    auto clearing = self->services_.clearCache();
    co_await clearing;
    if (!self) co_return;
    // The size is set to zero rather than measured again. If clearing fails this line is skipped
    // and the former size stays.
    self->cacheSizeBytes_ = 0;
    self->rebuild();
    self->snack(self->strings_->settingsCacheCleared());
  } catch (...) {
  }
  if (!self) co_return;
  self->clearingCache_ = false;
  self->rebuild();
}

// ---- preferences

std::vector<SettingsChoice> radioChoices(const QStringList& labels, std::optional<int> current) {
  // Gives each label a filled or an empty radio mark. An unset current equals no index, so then no
  // row is filled. The list keeps the labels' order, which callers depend on when they turn the
  // chosen index back into a value.
  std::vector<SettingsChoice> entries;
  for (int i = 0; i < labels.size(); ++i)
    entries.push_back({.label = labels[i], .mark = current == i ? Icon::radioChecked : Icon::radioUnchecked});
  return entries;
}

// The plain form for a user interface that knows no rich rows: labels alone go to choose(), so
// values, subtitles and other marks are lost. A ticked row or one with a filled radio becomes the
// current one, the later if there are several. The answer is an index into the entries, as in the
// rich form.
QCoro::Task<std::optional<int>> SettingsUi::chooseEntries(QString heading, std::vector<SettingsChoice> entries) {
  QStringList labels;
  std::optional<int> current;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    labels << entries[i].label;
    if (entries[i].checked || entries[i].mark == Icon::radioChecked) current = static_cast<int>(i);
  }
  auto choosing = choose(std::move(heading), labels, current);
  const std::optional<int> choice = co_await choosing;
  co_return choice;
}

QCoro::Task<> SettingsScreenModel::pickTextScale(QPointer<SettingsScreenModel> self) {
  if (!self->ui_) co_return;
  // Each step shows the sample in its own size, then its percentage.
  std::vector<SettingsChoice> entries;
  for (const double step : kTextScaleSteps) {
    // The sample is 15 pixels times the step, so a step of 1.2 is shown at 18. The tick uses an
    // exact comparison, which holds because the scale chosen below is taken from this same table.
    entries.push_back({.label = self->strings_->settingsTextSample(), .value = textScaleLabel(step),
                       .checked = step == self->services_.textScale->scale(), .labelPixels = 15 * step});
  }
  auto choosing = self->ui_->chooseEntries(self->strings_->settingsTextSize(), std::move(entries));
  const std::optional<int> choice = co_await choosing;
  // No choice means the sheet was dismissed, and the setting stays as it was.
  if (!self || !choice) co_return;
  auto setting = self->services_.textScale->setScale(kTextScaleSteps[static_cast<std::size_t>(*choice)]);
  co_await setting;
  if (self) self->rebuild();
}

QCoro::Task<> SettingsScreenModel::pickLanguage(QPointer<SettingsScreenModel> self) {
  if (!self->ui_) co_return;
  const QuorvaleL10n& s = *self->strings_;
  // The chosen index is looked up in this array, so its order must match the three labels passed
  // to radioChoices() below.
  const LocalePreference prefs[] = {LocalePreference::system, LocalePreference::russian, LocalePreference::english};
  std::optional<int> current;
  for (int i = 0; i < 3; ++i) {
    if (prefs[i] == self->services_.locale->preference()) current = i;
  }
  // The empty heading makes the sheet leave its title out.
  auto choosing = self->ui_->chooseEntries(
      QString(), radioChoices({s.languageSystem(), s.languageRussian(), s.languageEnglish()}, current));
  const std::optional<int> choice = co_await choosing;
  if (!self || !choice) co_return;
  auto setting = self->services_.locale->setPreference(prefs[*choice]);
  co_await setting;
  if (self) self->rebuild();
}

QCoro::Task<> SettingsScreenModel::pickNavStyle(QPointer<SettingsScreenModel> self) {
  if (!self->ui_) co_return;
  const QuorvaleL10n& s = *self->strings_;
  auto choosing = self->ui_->chooseEntries(
      s.settingsNavStyle(),
      radioChoices({s.navAutoSubtitle(), s.navKebabSubtitle(), s.navRailSubtitle(), s.navBottomSubtitle()},
                   static_cast<int>(self->services_.navStyle->style())));
  const std::optional<int> choice = co_await choosing;
  if (!self || !choice) co_return;
  // The index is turned straight into the enum, so the four labels above must keep the order of
  // NavStyle.
  auto setting = self->services_.navStyle->setStyle(static_cast<kiv::messenger::NavStyle>(*choice));
  co_await setting;
  if (self) self->rebuild();
}

QCoro::Task<> SettingsScreenModel::pickSnooze(QPointer<SettingsScreenModel> self) {
  if (!self->ui_) co_return;
  const QuorvaleL10n& s = *self->strings_;
  DesktopNotificationPrefs* prefs = self->services_.notificationPrefs;
  // Remembered before the sheet opens, because the answer has to be read by the list that was
  // shown: a snooze may run out while the sheet is open, and index 0 would then change from "turn
  // on" to "15 minutes".
  const bool snoozed = prefs->isSnoozed();
  // An active bell turns notifications back on; a muted one leads each way of silencing them.
  std::vector<SettingsChoice> options;
  if (snoozed) {
    options.push_back({.label = s.settingsSnoozeOn(), .mark = Icon::bell});
  } else {
    for (const QString& label : {s.settingsSnooze15(), s.settingsSnooze60(), s.settingsSnoozeMorning(),
                                 s.settingsSnoozeIndefinitely()})
      options.push_back({.label = label, .mark = Icon::bellOff});
  }
  auto choosing = self->ui_->chooseEntries(prefs->statusLabel(s), std::move(options));
  const std::optional<int> choice = co_await choosing;
  if (!self || !choice) co_return;
  // The snoozed list has a single entry, so a choice there can only mean turning notifications
  // back on; the index needs no test.
  if (snoozed) {
    co_await prefs->resume();
  } else if (*choice == 0) {
    co_await prefs->snoozeFor(std::chrono::minutes(15));
  } else if (*choice == 1) {
    co_await prefs->snoozeFor(std::chrono::minutes(60));
  } else if (*choice == 2) {
    co_await prefs->snoozeUntilMorning();
  } else {
    co_await prefs->snoozeIndefinitely();
  }
  if (self) self->rebuild();
}

QCoro::Task<> SettingsScreenModel::pickCacheLimit(QPointer<SettingsScreenModel> self) {
  if (!self->ui_) co_return;
  const QuorvaleL10n& s = *self->strings_;
  const auto options = CacheSettingsController::options(s);
  QStringList labels;
  std::optional<int> current;
  for (std::size_t i = 0; i < options.size(); ++i) {
    labels << options[i].label;
    // A stored limit that matches none of the options leaves current unset, and the sheet then
    // opens with no radio filled.
    if (options[i].bytes == self->services_.cacheSettings->limitBytes()) current = static_cast<int>(i);
  }
  auto choosing = self->ui_->chooseEntries(s.settingsCacheLimit(), radioChoices(labels, current));
  const std::optional<int> choice = co_await choosing;
  if (!self || !choice) co_return;
  auto setting = self->services_.cacheSettings->setLimit(options[static_cast<std::size_t>(*choice)].bytes);
  co_await setting;
  if (!self) co_return;
  // Read again, since a new limit may change how much is stored. The rebuild below is still
  // needed: loadCacheSize() does not rebuild when reading fails, and the limit's label would stay
  // the old one.
  auto reading = loadCacheSize(self);
  co_await reading;
  if (self) self->rebuild();
}

QCoro::Task<> SettingsScreenModel::toggleLaunchAtStartup(QPointer<SettingsScreenModel> self) {
  LaunchAtStartupController* controller = self->services_.launchAtStartup;
  if (controller->busy()) co_return;
  auto setting = controller->setEnabled(!controller->enabled());
  const bool ok = co_await setting;
  if (!self) co_return;
  // Rebuilt after a failure too. A clicked switch has already flipped itself, and this sets it
  // back to what the controller really holds.
  self->rebuild();
  if (!ok) self->snack(self->strings_->settingsAutostartFailed());
}

QCoro::Task<> SettingsScreenModel::toggleCloseToTray(QPointer<SettingsScreenModel> self) {
  CloseToTrayController* controller = self->services_.closeToTray;
  auto setting = controller->setEnabled(!controller->enabled());
  co_await setting;
  if (self) self->rebuild();
}

// ---- accounts and support

QCoro::Task<> SettingsScreenModel::toggleContactSync(QPointer<SettingsScreenModel> self) {
  if (!self || self->togglingContactSync_) co_return;
  self->togglingContactSync_ = true;
  self->rebuild();
  // The new value is fixed before the wait, so the value stored, the value shown and the choice to
  // sync below agree even if the field changes meanwhile.
  const bool on = !self->contactSyncEnabled_;
  try {
    auto setting = self->services_.setContactSync(on);
    co_await setting;
    if (!self) co_return;
    // Changed only after the service has accepted it; a thrown error leaves the old value, which
    // the last rebuild puts back on the switch.
    self->contactSyncEnabled_ = on;
    self->rebuild();
    // Turning the sync on also merges contacts right away, and the row stays busy meanwhile. If
    // the merge throws, the sync itself remains on, because the flag was set before.
    if (on && self->inputs_.onSyncContacts) {
      auto syncing = self->inputs_.onSyncContacts();
      const auto added = co_await syncing;
      if (!self) co_return;
      // No list and an empty list are treated alike: the message then says nothing was merged.
      const std::size_t count = added ? added->size() : 0;
      self->snack(count == 0 ? self->strings_->settingsContactSyncNone()
                             : self->strings_->settingsContactSyncMerged(static_cast<std::int64_t>(count)));
    }
  } catch (...) {
    // The root reports a failed sync itself.
  }
  if (!self) co_return;
  self->togglingContactSync_ = false;
  self->rebuild();
}

// ---- support teams

QCoro::Task<> SettingsScreenModel::loadSupportTeam(QPointer<SettingsScreenModel> self) {
  if (!self || !self->services_.supportTeamMenu) co_return;
  // A shared copy keeps the menu alive through the wait, and the candidates are then read from the
  // same menu that was loaded.
  std::shared_ptr<kiv::messenger::SupportTeamMenu> menu = self->services_.supportTeamMenu;
  auto loading = menu->load();
  std::vector<kiv::messenger::SupportTeamProduct> products = co_await loading;
  if (!self) co_return;
  // Both lists are set before the rebuild, so the team rows and the create row appear together.
  self->supportTeamProducts_ = std::move(products);
  self->supportTeamCandidates_ = menu->candidates();
  self->rebuild();
}

QCoro::Task<std::optional<kiv::messenger::SupportTeamProduct>> SettingsScreenModel::pickSupportProduct(
    QPointer<SettingsScreenModel> self, std::vector<kiv::messenger::SupportTeamProduct> products) {
  // Nothing to choose from ends it, and a single product is taken without asking; the question
  // comes with two or more.
  if (products.empty()) co_return std::nullopt;
  if (products.size() == 1) co_return products.front();
  if (!self || !self->ui_) co_return std::nullopt;
  QStringList names;
  for (const auto& p : products) names << p.displayName;
  auto choosing = self->ui_->chooseMarked(self->strings_->settingsChooseProduct(), names, Icon::supportAgent);
  const std::optional<int> chosen = co_await choosing;
  // The index comes from the user interface, so it is checked against the list before it is used.
  // A dismissed sheet and an index out of range both mean no product.
  if (!chosen || *chosen < 0 || *chosen >= static_cast<int>(products.size())) co_return std::nullopt;
  co_return products[static_cast<std::size_t>(*chosen)];
}

QCoro::Task<> SettingsScreenModel::openSupportTeam(QPointer<SettingsScreenModel> self) {
  if (!self) co_return;
  // The list is copied into the call, so a reload that replaces the model's list while the sheet
  // is open does not shift the indexes the sheet is showing.
  auto picking = pickSupportProduct(self, self->supportTeamProducts_.value_or(std::vector<kiv::messenger::SupportTeamProduct>{}));
  const auto product = co_await picking;
  if (!self || !product) co_return;
  auto opening = self->services_.openSupportTeam(product->externalKey);
  co_await opening;
  if (!self) co_return;
  // Whatever happened there (a change, a leave), the lists are read again.
  if (self->services_.supportTeamMenu) self->services_.supportTeamMenu->invalidate();
  kiv::async::detach(loadSupportTeam(self));
}

QCoro::Task<> SettingsScreenModel::openObjectRoomsCatalog(QPointer<SettingsScreenModel> self) {
  if (!self) co_return;
  auto picking = pickSupportProduct(self, self->supportTeamProducts_.value_or(std::vector<kiv::messenger::SupportTeamProduct>{}));
  const auto product = co_await picking;
  if (!self || !product) co_return;
  auto opening = self->services_.openObjectRooms(product->externalKey, product->displayName);
  co_await opening;
}

QCoro::Task<> SettingsScreenModel::createSupportTeam(QPointer<SettingsScreenModel> self) {
  // The busy flag is set only after the question is confirmed, so the candidates are tested here
  // as well: the list may have changed since the row was drawn.
  if (!self || self->creatingSupportTeam_ || !self->supportTeamCandidates_ || self->supportTeamCandidates_->empty())
    co_return;
  auto picking = pickSupportProduct(self, *self->supportTeamCandidates_);
  const auto product = co_await picking;
  if (!self || !product || !self->ui_) co_return;
  const QuorvaleL10n& s = *self->strings_;
  auto asking = self->ui_->confirm(s.settingsCreateTeamTitle(), s.settingsCreateTeamText(product->displayName),
                                   s.settingsCancel(), s.settingsCreateTeamOk(), false);
  const bool confirmed = co_await asking;
  if (!self || !confirmed) co_return;
  // Set after the choice and the confirmation, so backing out of either leaves the row as it was.
  self->creatingSupportTeam_ = true;
  self->rebuild();
  // Held by its own pointer, because it is used again after the team's screen has closed. It is
  // there: candidates are filled in loadSupportTeam() alone, which needs the menu.
  std::shared_ptr<kiv::messenger::SupportTeamMenu> menu = self->services_.supportTeamMenu;
  auto creating = menu->createTeam(product->externalKey);
  const bool created = co_await creating;
  if (!self) co_return;
  // Freed before the result is looked at, so a failure leaves the row ready for another try.
  self->creatingSupportTeam_ = false;
  self->rebuild();
  if (!created) {
    self->snack(self->strings_->settingsCreateTeamFailed());
    co_return;
  }
  // Started without waiting: the lists are renewed behind the team's screen that opens next. When
  // that screen closes they are dropped and read once more, since the team may have been changed
  // there.
  kiv::async::detach(loadSupportTeam(self));
  auto opening = self->services_.openSupportTeam(product->externalKey);
  co_await opening;
  if (!self) co_return;
  menu->invalidate();
  kiv::async::detach(loadSupportTeam(self));
}

QCoro::Task<> SettingsScreenModel::openSupport(QPointer<SettingsScreenModel> self, QString kind) {
  if (!self || self->openingSupport_) co_return;
  self->openingSupport_ = true;
  self->rebuild();
  try {
    auto opening = self->services_.openSupportChat(kind);
    const std::int64_t roomId = co_await opening;
    if (!self) co_return;
    // Opening the chat is optional and inside the same try block, so a failure there is reported
    // and shown just like a failure to create the room.
    if (self->services_.openChat) {
      auto chatting = self->services_.openChat(roomId, supportDraft(kind, *self->strings_));
      co_await chatting;
    }
  } catch (...) {
    if (self) {
      const std::exception_ptr error = std::current_exception();
      // The kind is sent along as a tag, which tells the three support rows apart in the reports.
      self->reportError(error, {{"support.action", "openSupportChat"}, {"support.kind", kind.toStdString()}});
      self->snack(self->strings_->settingsSupportFailed(errorText(error)));
    }
  }
  if (!self) co_return;
  self->openingSupport_ = false;
  self->rebuild();
}

QCoro::Task<> SettingsScreenModel::confirmLogout(QPointer<SettingsScreenModel> self) {
  // Without a page to ask on there is no confirmation, and without one nobody is signed out.
  if (!self->ui_ || !self->inputs_.onSignOut) co_return;
  const QuorvaleL10n& s = *self->strings_;
  auto asking = self->ui_->confirm(s.settingsSignOutTitle(), s.settingsSignOutText(), s.settingsCancel(),
                                   s.settingsSignOut(), true);
  const bool yes = co_await asking;
  if (!self || !yes) co_return;
  // Copied out of the inputs: signing out may replace the inputs or close the page, and the
  // function must last until it has finished.
  auto signOut = self->inputs_.onSignOut;
  co_await signOut();
}

QCoro::Task<> SettingsScreenModel::confirmRemove(QPointer<SettingsScreenModel> self, QString email) {
  if (!self->ui_ || !self->inputs_.onRemoveAccount) co_return;
  const QuorvaleL10n& s = *self->strings_;
  auto asking = self->ui_->confirm(s.settingsRemoveTitle(), s.settingsRemoveText(email), s.settingsCancel(),
                                   s.settingsSignOut(), true);
  const bool yes = co_await asking;
  if (!self || !yes) co_return;
  // Copied for the same reason as in confirmLogout(): removing an account can change the very
  // inputs that hold the function.
  auto remove = self->inputs_.onRemoveAccount;
  co_await remove(email);
}

// ---- the page

namespace {

using kiv::messenger::GlassInk;

QColor qc(kiv::messenger::Argb argb) { return QColor::fromRgba(argb); }

QLabel* settingsLabel(const QString& text, QWidget* parent, int pixelSize, QFont::Weight weight = QFont::Normal) {
  // Plain text is forced, because names and addresses pass through here and markup in them must
  // show as characters. The size is in pixels.
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  QFont f = label->font();
  f.setPixelSize(pixelSize);
  f.setWeight(weight);
  label->setFont(f);
  return label;
}

// One line cut with an ellipsis to the label's width.
class SettingsElidedLabel : public QLabel {
 public:
  // The horizontal policy ignores the text's own width. The label takes what the layout gives, so
  // cutting the text does not ask for a new layout, and a long name cannot widen the page. The
  // minimum of 40 pixels keeps a little of it visible.
  SettingsElidedLabel(const QString& text, QWidget* parent) : QLabel(text, parent), full_(text) {
    setTextFormat(Qt::PlainText);
    setMinimumWidth(40);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  }
  QString fullText() const { return full_; }
  void setFullText(const QString& text) {
    // Compared with the full text, not with what the label shows, which may be the cut form and
    // would differ each time.
    if (text == full_) return;
    full_ = text;
    setText(fontMetrics().elidedText(full_, Qt::ElideRight, width()));
  }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QLabel::resizeEvent(event);
    // Cut again from the full text, so a label that grows gets back the letters it had lost.
    setText(fontMetrics().elidedText(full_, Qt::ElideRight, width()));
  }

 private:
  QString full_;
};

// A rounded card of faint glass with a hairline edge; a tap target when `onTap` is set.
class SettingsCard : public QWidget {
 public:
  explicit SettingsCard(QWidget* parent, std::function<void()> onTap = {}) : QWidget(parent), onTap_(std::move(onTap)) {
    setAttribute(Qt::WA_StyledBackground, false);
    if (onTap_) setCursor(Qt::PointingHandCursor);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    const GlassInk ink = kiv::messenger::inkOf(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(qc(ink.ink(0x24)), 1));
    // The sheet's own base, a little seen through: dark themes darken the wallpaper behind the
    // rows and light ones lighten it, so their text keeps its contrast over the bright parts too.
    p.setBrush(qc(ink.readingSurface()));
    // Moved in by half a pixel, so the one-pixel edge falls on whole pixels and is not clipped at
    // the border.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 16, 16);
  }
  void mouseReleaseEvent(QMouseEvent* event) override {
    // Acts on the release and only inside the card: sliding off before letting go cancels the tap.
    if (onTap_ && event->button() == Qt::LeftButton && rect().contains(event->pos())) onTap_();
  }

 private:
  std::function<void()> onTap_;
};

// The whole row is the tap target; Tab reaches a row that does something, which then shows a
// ring in the primary colour, and Enter or Space taps it.
class RowWidget : public QWidget {
 public:
  RowWidget(QWidget* parent, std::function<void()> onTap) : QWidget(parent), onTap_(std::move(onTap)) {
    setCursor(Qt::PointingHandCursor);
    // A row without an action, such as the active account's tile, is passed over by Tab.
    if (onTap_) setFocusPolicy(Qt::StrongFocus);
  }

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override {
    if (onTap_ && event->button() == Qt::LeftButton && rect().contains(event->pos())) onTap_();
  }
  void keyPressEvent(QKeyEvent* event) override {
    const int key = event->key();
    if (onTap_ && event->modifiers() == Qt::NoModifier &&
        (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space)) {
      // The action may rebuild the page and detach this very row. The row still exists here
      // because it is deleted later, but nothing more is done with it after the call.
      onTap_();
      return;
    }
    QWidget::keyPressEvent(event);
  }
  void focusInEvent(QFocusEvent* event) override {
    QWidget::focusInEvent(event);
    // The ring is drawn in paintEvent() by the focus state, so gaining or losing focus has to ask
    // for a repaint.
    update();
  }
  void focusOutEvent(QFocusEvent* event) override {
    QWidget::focusOutEvent(event);
    update();
  }
  void paintEvent(QPaintEvent* event) override {
    QWidget::paintEvent(event);
    if (!hasFocus()) return;
    QPainter p(this);
    kiv::messenger::paintKivKeyboardRing(p, this, QRectF(rect()).adjusted(3, 1, -3, -1));
  }

 private:
  std::function<void()> onTap_;
};

QWidget* divider(QWidget* parent) {
  auto* line = new QWidget(parent);
  line->setFixedHeight(1);
  const GlassInk ink = kiv::messenger::inkOf(parent);
  // The line starts where the titles do: a row's left margin of 16, the icon of 22 and the spacing
  // of 14 make 52 pixels.
  line->setStyleSheet(QStringLiteral("background: %1; margin-left: 52px;").arg(qc(ink.ink(0x1A)).name(QColor::HexArgb)));
  return line;
}

// Icons stand beside the rows' texts and grow with them.
QLabel* settingsIcon(Icon icon, const QColor& color, QWidget* parent, int size = 22) {
  return kiv::messenger::kivTextIcon(icon, size, color, parent);
}

}  // namespace

namespace {

// A choice row: a flat button whose size is its layout's (a large sample's full height with its
// descenders, a wrapped subtitle), not a push button's text box.
class SettingsChoiceRow final : public QPushButton {
 public:
  using QPushButton::QPushButton;
  // Without a layout the push button's own sizes apply. With one, its totals include the margins,
  // which a button would not count by itself.
  QSize sizeHint() const override { return layout() ? layout()->totalSizeHint() : QPushButton::sizeHint(); }
  QSize minimumSizeHint() const override {
    return layout() ? layout()->totalMinimumSize() : QPushButton::minimumSizeHint();
  }
  bool hasHeightForWidth() const override { return layout() && layout()->hasHeightForWidth(); }
  // A wrapped label gets taller as the row gets narrower; passing the layout's answer on lets the
  // sheet give the row enough height.
  int heightForWidth(int width) const override {
    return layout() ? layout()->totalHeightForWidth(width) : QPushButton::heightForWidth(width);
  }
};

constexpr int kChoiceCheckSize = 20;

}  // namespace

// Builds the sheet's content and returns it without a parent, for the caller to place in a dialog.
// A click hands the row's index to `chosen` and then accepts the dialog around the content, if
// there is one. The index is the place in `entries`, so callers must not reorder their own list
// meanwhile.
QWidget* settingsChoiceSheet(QWidget* context, const QString& heading, const std::vector<SettingsChoice>& entries,
                             std::function<void(int)> chosen) {
  const GlassInk ink = kiv::messenger::inkOf(context);
  const QColor markColour = qc(ink.ink(0xDD));
  auto* content = new QWidget();
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(16, 4, 16, 16);
  if (!heading.isEmpty()) {
    auto* title = settingsLabel(heading, content, 15, QFont::DemiBold);
    title->setWordWrap(true);
    column->addWidget(title);
  }
  // The labels and icons lie over the button. Letting the mouse pass through them makes the whole
  // row clickable and keeps its hover light on.
  auto passive = [](QWidget* w) {
    w->setAttribute(Qt::WA_TransparentForMouseEvents);
    return w;
  };
  // Where one row is ticked, every row keeps the tick's place: the values stand in one column.
  const bool ticks = std::any_of(entries.begin(), entries.end(), [](const SettingsChoice& e) { return e.checked; });
  for (int i = 0; i < static_cast<int>(entries.size()); ++i) {
    const SettingsChoice& entry = entries[static_cast<std::size_t>(i)];
    auto* button = new SettingsChoiceRow(content);
    button->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    // An entry's own key names the button; otherwise its place does, as in "settingsChoice-0".
    button->setObjectName(entry.key.isEmpty() ? QStringLiteral("settingsChoice-%1").arg(i) : entry.key);
    button->setFlat(true);
    // A flat row on the sheet's glass, lit under the pointer and the keyboard's focus.
    button->setStyleSheet(QStringLiteral("QPushButton { background: transparent; border: none; border-radius: 10px; }"
                                         " QPushButton:hover, QPushButton:focus { background: %1; }")
                              .arg(qc(ink.ink(0x14)).name(QColor::HexArgb)));
    // The text stands in child labels and the button's own text is empty, so a screen reader needs
    // the name set here, with the value after the label.
    button->setAccessibleName(entry.value.isEmpty() ? entry.label : entry.label + u' ' + entry.value);
    auto* row = new QHBoxLayout(button);
    row->setContentsMargins(4, 8, 4, 8);
    row->setSpacing(12);
    if (entry.mark) {
      auto* mark = kiv::messenger::kivTextIcon(*entry.mark, 22, markColour, button);
      mark->setObjectName(QStringLiteral("settingsChoiceMark"));
      mark->setProperty("mark", static_cast<int>(*entry.mark));
      row->addWidget(passive(mark), 0, Qt::AlignVCenter);
    }
    auto* texts = new QVBoxLayout();
    texts->setSpacing(2);
    // Names may come from the server: plain text only.
    auto* label = settingsLabel(entry.label, button, 15);
    // Keeps a sample at the size it stands for. Otherwise the current text scale would be applied
    // on top of it: a sample of 18 pixels would grow again at a scale above 1.
    if (entry.labelPixels > 0) kiv::messenger::KivTextScale::keepPixelSize(label, qRound(entry.labelPixels));
    label->setObjectName(QStringLiteral("settingsChoiceLabel"));
    label->setWordWrap(true);
    texts->addWidget(passive(label));
    if (!entry.subtitle.isEmpty()) {
      auto* subtitle = settingsLabel(entry.subtitle, button, 13);
      subtitle->setWordWrap(true);
      subtitle->setStyleSheet(QStringLiteral("color: %1;").arg(qc(ink.ink(0x99)).name(QColor::HexArgb)));
      texts->addWidget(passive(subtitle));
    }
    row->addLayout(texts, 1);
    if (!entry.value.isEmpty()) {
      auto* value = settingsLabel(entry.value, button, 14);
      value->setObjectName(QStringLiteral("settingsChoiceValue"));
      row->addWidget(passive(value), 0, Qt::AlignVCenter);
    }
    if (entry.checked) {
      auto* check = kiv::messenger::kivTextIcon(Icon::check, kChoiceCheckSize, markColour, button);
      check->setObjectName(QStringLiteral("settingsChoiceCheck"));
      row->addWidget(passive(check), 0, Qt::AlignVCenter);
    } else if (ticks) {
      auto* place = new QWidget(button);
      // The empty place is measured by the same function as a real tick, so the two stay equally
      // wide at different text scales.
      const int side = kiv::messenger::kivTextIconSize(kChoiceCheckSize);
      place->setFixedSize(side, side);
      row->addWidget(passive(place), 0, Qt::AlignVCenter);
    }
    QObject::connect(button, &QPushButton::clicked, content, [chosen, i, content] {
      // The choice is handed over before the dialog closes, so the caller has it when the modal
      // call returns.
      if (chosen) chosen(i);
      if (auto* dialog = qobject_cast<QDialog*>(content->window())) dialog->accept();
    });
    column->addWidget(button);
  }
  // Takes up the spare height, so a few rows stay together at the top instead of spreading out.
  column->addStretch(1);
  return content;
}

namespace {

// Answers the model's questions with dialogs over the page. The page is held by a guarded pointer:
// once it is gone, choices come back empty, confirmations as "no", and messages are dropped.
class SettingsPageUi final : public SettingsUi {
 public:
  explicit SettingsPageUi(QWidget* page) : page_(page) {}
  QCoro::Task<std::optional<int>> choose(QString heading, QStringList options, std::optional<int> current) override {
    // With a current option the rows carry radio marks; without one they are plain labels, and the
    // loop below fills the list instead. One of the two sources is empty, so no option is added
    // twice.
    std::vector<SettingsChoice> entries = current ? radioChoices(options, current) : std::vector<SettingsChoice>{};
    for (const QString& option : current ? QStringList() : options) entries.push_back({.label = option});
    co_return pick(heading, entries);
  }
  QCoro::Task<std::optional<int>> chooseMarked(QString heading, QStringList options, Icon mark) override {
    std::vector<SettingsChoice> entries;
    for (const QString& option : options) entries.push_back({.label = option, .mark = mark});
    co_return pick(heading, entries);
  }
  QCoro::Task<std::optional<int>> chooseEntries(QString heading, std::vector<SettingsChoice> entries) override {
    co_return pick(heading, entries);
  }
  QCoro::Task<bool> confirm(QString title, QString text, QString cancel, QString ok, bool destructive) override {
    if (!page_) co_return false;
    co_return kiv::messenger::askKivQuestion(
        page_, {.title = title, .text = text, .yes = ok, .no = cancel, .destructive = destructive});
  }
  QCoro::Task<> message(QString title, QString text, QString button) override {
    if (!page_) co_return;
    // No text is given for a second button, as there is nothing to decide, and the answer is not
    // looked at.
    kiv::messenger::askKivQuestion(page_, {.title = title, .text = text, .yes = button});
  }
  void snack(QString text, std::chrono::milliseconds duration) override {
    if (page_) kiv::messenger::SnackBarHost::of(page_).show(text, duration);
  }
  std::function<void(QString)> snackTarget() override {
    if (!page_) return [](QString) {};
    // The host is found now, while the page exists, so a message can still be shown there after
    // the page has closed. If the host is gone too, the call does nothing.
    QPointer<kiv::messenger::SnackBarHost> host(&kiv::messenger::SnackBarHost::of(page_));
    return [host](QString text) {
      if (host) host->show(text);
    };
  }


 private:
  std::optional<int> pick(const QString& heading, const std::vector<SettingsChoice>& entries) {
    if (!page_) return std::nullopt;
    // Starts at -1 for "nothing chosen", which no row index can be. The callback writes to this
    // local by reference, so it must be called no later than the end of the modal call below.
    int chosen = -1;
    QWidget* content = settingsChoiceSheet(page_, heading, entries, [&chosen](int i) { chosen = i; });
    kiv::messenger::showKivModalSheet(page_, content);
    if (chosen < 0) return std::nullopt;
    return chosen;
  }

 private:
  QPointer<QWidget> page_;
};

}  // namespace

std::unique_ptr<SettingsUi> pageUi(QWidget* page) { return std::make_unique<SettingsPageUi>(page); }

SettingsScreen::SettingsScreen(SettingsScreenModel* model, QWidget* kebab, QWidget* parent)
    : QWidget(parent), model_(model), ui_(std::make_unique<SettingsPageUi>(this)), kebab_(kebab) {
  setObjectName(QStringLiteral("settingsScreen"));
  // The page scrolls on under a floating bottom bar until its last row is clear of it.
  kiv::messenger::setRunsUnderNavBar(this);
  // The page becomes the model's parent and destroys it along with itself, so the creator must not
  // delete the model.
  model_->setParent(this);
  // From here on the model can ask questions and show messages; the destructor takes the pointer
  // back.
  model_->setUi(ui_.get());
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  auto* bar = new QHBoxLayout();
  bar->setContentsMargins(16, 8, 16, 8);
  bar->setSpacing(10);
  // The kebab button is optional and becomes a child of the page.
  if (kebab_) {
    kebab_->setParent(this);
    bar->addWidget(kebab_);
  }
  auto* title = settingsLabel(model_->strings().settingsTitle(), this, 20, QFont::DemiBold);
  title->setObjectName(QStringLiteral("settingsTitle"));
  bar->addWidget(title, 1);
  // Without an update controller the bar has no update button.
  if (UpdateController* updates = model_->updates()) {
    auto* action = new UpdateAppBarAction(updates, model_->sharedStrings(), this);
    QPointer<QWidget> self(this);
    action->showSnackBar = [self](const QString& text, std::chrono::milliseconds duration) {
      if (self) kiv::messenger::SnackBarHost::of(self).show(text, duration);
    };
    bar->addWidget(action);
  }
  layout->addLayout(bar);
  auto* scroll = new QScrollArea(this);
  scroll->setObjectName(QStringLiteral("settingsScroll"));
  scroll->setWidgetResizable(true);
  scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
  auto* holder = new QWidget(scroll);
  auto* centre = new QHBoxLayout(holder);
  centre->setContentsMargins(16, 4, 16, 24);
  // Under the home's floating bottom bar the page scrolls on until its last row is clear of it.
  kiv::messenger::followNavBottomInset(holder, [centre = QPointer<QHBoxLayout>(centre)](int inset) {
    if (centre) centre->setContentsMargins(16, 4, 16, 24 + inset);
  });
  content_ = new QWidget(holder);
  // Keeps rows from stretching across a wide window; 720 pixels is the most they take.
  content_->setMaximumWidth(720);
  column_ = new QVBoxLayout(content_);
  column_->setContentsMargins(0, 0, 0, 0);
  column_->setSpacing(8);
  centre->addWidget(content_, 1);
  kiv::messenger::placeScrollPage(scroll, holder);
  layout->addWidget(scroll, 1);
  scroll_ = scroll;
  // A rebuild's rows show on a queued call and lay out after it, the page shrinking and
  // growing on the way: the place it kept is taken back whenever the length changes, until
  // something moves the page away from it.
  connect(scroll->verticalScrollBar(), &QScrollBar::rangeChanged, this, &SettingsScreen::takeBackPlace);
  // The reader's own scrolling wins over a kept place, and so does any other move away from it
  // (the keyboard's focus brought into view).
  connect(scroll->verticalScrollBar(), &QScrollBar::actionTriggered, this, [this] { keptScroll_ = -1; });
  // Drops the kept place when the bar moves elsewhere. With 500 kept and a page that now ends at
  // 300, a value of 300 is the kept place cut short and stays kept, while a move to 120 was
  // somebody else's and clears it.
  connect(scroll->verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int value) {
    if (keptScroll_ >= 0 && value != std::min(keptScroll_, scroll_->verticalScrollBar()->maximum())) keptScroll_ = -1;
  });
  connect(model_, &SettingsScreenModel::changed, this, &SettingsScreen::rebuild);
  // The rows' colours are set when they are built: a new theme builds them again.
  kiv::messenger::UiContext::follow(this, [this] {
    // With the built shape empty, refreshInPlace() refuses, so the rebuild makes new rows in the
    // new colours.
    builtShape_.clear();
    rebuild();
  });
  rebuild();
}

// The model is a child, so the base class destroys it after this class's members, the user
// interface among them. Clearing the pointer first keeps the model from holding one to an object
// already gone.
SettingsScreen::~SettingsScreen() {
  // The model outlives no user interface of this page.
  model_->setUi(nullptr);
}

int SettingsScreen::scrollPlace() const {
  // While a place is waiting to be taken back, that is the answer, since the bar may still stand
  // at a shorter page's end.
  return keptScroll_ >= 0 ? keptScroll_ : scroll_->verticalScrollBar()->value();
}

void SettingsScreen::keepScrollPlace(int place) {
  // May be set before the page is long enough: it goes as far as it can now and further when the
  // range changes. A negative place keeps nothing.
  keptScroll_ = place;
  takeBackPlace();
}

void SettingsScreen::takeBackPlace() {
  if (keptScroll_ < 0) return;
  // Kept past the first time the page is long enough: the rows that are still to show would
  // shrink it once more and leave the reader at the top.
  QScrollBar* bar = scroll_->verticalScrollBar();
  // Setting the value makes valueChanged fire, whose handler compares with this same minimum and
  // so leaves the kept place alone.
  bar->setValue(std::min(keptScroll_, bar->maximum()));
}

void SettingsScreen::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  model_->start();
}

void SettingsScreen::rebuild() {
  // Shown once the roles are known: their rows would otherwise push the others down.
  content_->setVisible(!model_->waitingForRoles());
  // Data arriving (a username, a cache size, a flag) changes texts in place: a row pressed just
  // before stays the row that gets the release, and focus and place stay as they are.
  if (refreshInPlace()) return;
  // The reader's place and the keyboard's row outlast the rows: with the focused row gone,
  // the focus would move on and the scroll area would follow it. A place still to be taken
  // back stays the one kept.
  if (keptScroll_ < 0) keptScroll_ = scroll_->verticalScrollBar()->value();
  // Climbs from the focused widget to the row around it, since the focus may be on a switch
  // inside. The row is remembered by name because its widget is about to be replaced.
  QString focusedRow;
  bool focusedSwitch = false;
  if (QWidget* focused = QApplication::focusWidget(); focused && content_->isAncestorOf(focused)) {
    for (QWidget* w = focused; w && w != content_; w = w->parentWidget()) {
      if (w->objectName().startsWith(QStringLiteral("settingsRow-"))) {
        focusedRow = w->objectName();
        break;
      }
    }
    focusedSwitch = qobject_cast<kiv::messenger::KivSwitch*>(focused) != nullptr;
    // The page itself takes the focus while the rows are swapped, so it does not jump to a
    // neighbour.
    setFocus(Qt::OtherFocusReason);
  }
  rebuildRows();
  if (!focusedRow.isEmpty()) {
    // The old rows have lost their parent by now, so the search finds the new one. A row that is
    // no longer offered is not found, and the focus stays on the page.
    if (auto* row = content_->findChild<QWidget*>(focusedRow)) {
      QWidget* box = focusedSwitch ? row->findChild<kiv::messenger::KivSwitch*>() : nullptr;
      (box ? box : row)->setFocus(Qt::OtherFocusReason);
    }
  }
  takeBackPlace();
}

QString SettingsScreen::shape() const {
  // Sums up what decides which widgets exist: the accounts, the sections, and for each row its
  // icon and what stands at its end. Row texts, values and switch positions are left out on
  // purpose, because refreshInPlace() can change those. Something the rows show that is neither
  // here nor updated there would go stale.
  QStringList parts{model_->strings().settingsTitle(), model_->inputs().activeEmail.value_or(QString())};
  for (const AccountSummary& a : model_->inputs().accounts) {
    parts << a.email << a.displayName.value_or(QString()) << a.avatarUrl.value_or(QString());
  }
  for (const SettingsSectionView& section : model_->sections()) {
    parts << (section.title.isEmpty() ? QStringLiteral("-") : QStringLiteral("+"));
    for (const SettingsRowView& v : section.rows) {
      // Follows the order in which rebuildRows() chooses a row's ending: busy first, then a
      // switch, then nothing for a destructive row, else the arrow. The switch is tested for being
      // there, not for being on, so flipping it keeps the shape.
      const int tail = v.busy ? 1 : v.switchValue ? 2 : v.destructive ? 3 : 4;
      // Row 5 with icon 12 and a switch gives "5.12.2"; once busy it becomes "5.12.1", which
      // brings new rows.
      parts << QStringLiteral("%1.%2.%3").arg(static_cast<int>(v.row)).arg(static_cast<int>(v.icon)).arg(tail);
    }
  }
  // Joined with a control character that is not expected in names, so that moving a letter from
  // one text to the next does not give the same result.
  return parts.join(QChar(0x1F));
}

bool SettingsScreen::refreshInPlace() {
  // Empty before the first build and after a theme change; the rows are then built whatever the
  // shape.
  if (builtShape_.isEmpty() || shape() != builtShape_) return false;
  profileAvatar_->setAvatar(model_->resolvedAvatarUrl().value_or(QString()), model_->fallbackName());
  static_cast<SettingsElidedLabel*>(profileName_)->setFullText(model_->fallbackName());
  const auto& username = model_->ownUsername();
  const bool hasUsername = username && !username->isEmpty();
  static_cast<SettingsElidedLabel*>(profileUsername_)->setFullText(hasUsername ? u'@' + *username : QString());
  profileUsername_->setVisible(hasUsername);
  const auto& email = model_->inputs().email;
  static_cast<SettingsElidedLabel*>(profileEmail_)->setFullText(email.value_or(QString()));
  profileEmail_->setVisible(email.has_value());
  std::size_t titled = 0;
  for (const SettingsSectionView& section : model_->sections()) {
    // Headings were stored in section order and only for titled sections, so the counter moves on
    // for those alone.
    if (!section.title.isEmpty() && titled < sectionTitles_.size()) sectionTitles_[titled++]->setText(section.title);
    for (const SettingsRowView& v : section.rows) {
      // Equal shapes mean equal rows, so the entry exists; at() would throw if the two had come
      // apart.
      const RowParts& parts = rowParts_.at(v.row);
      parts.title->setText(v.title);
      parts.subtitle->setText(v.subtitle.value_or(QString()));
      parts.subtitle->setVisible(v.subtitle.has_value());
      parts.value->setText(v.value.value_or(QString()));
      parts.value->setVisible(v.value.has_value());
      if (parts.box && v.switchValue && parts.box->isChecked() != *v.switchValue) {
        // The new position comes from the model, so the switch must not announce it as a change of
        // its own.
        const QSignalBlocker quiet(parts.box);
        parts.box->setChecked(*v.switchValue);
      }
    }
  }
  footerProduct_->setText(model_->footerProduct());
  footerSdk_->setText(model_->footerSdk());
  return true;
}

// Empties the column and builds the page from the model's present state: profile card, sections
// with the accounts card among them, footer. The pointers refreshInPlace() writes through are
// replaced along the way, so a label it updates must be stored here.
void SettingsScreen::rebuildRows() {
  // The old rows go after the current event: a row's own tap may have caused this rebuild.
  while (QLayoutItem* item = column_->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      w->hide();
      // Taken out of the page at once, though deleted later, so looking a row up by name does not
      // find the old one.
      w->setParent(nullptr);
      w->deleteLater();
    }
    // takeAt() hands the layout item over, so it has to be deleted here. The widget in it is
    // separate, and a stretch has none.
    delete item;
  }
  // Recorded together with the new rows, so the next rebuild compares with what is really on the
  // page.
  builtShape_ = shape();
  rowParts_.clear();
  sectionTitles_.clear();
  const GlassInk ink = kiv::messenger::inkOf(this);
  const auto scheme = kiv::messenger::schemeOf(this);
  const QColor accent = qc(scheme.primary.value_or(0xFFE89A55));
  const QColor error = kiv::messenger::errorColourOf(this);
  const QColor text = qc(ink.ink(0xFF));
  const QColor dim = kiv::messenger::secondaryText(scheme);
  // Captured by the rows' actions in place of a bare pointer, since replaced rows live on a little
  // and a click may come late.
  QPointer<SettingsScreenModel> model(model_);
  const auto dimStyle = QStringLiteral("color: %1;").arg(dim.name(QColor::HexArgb));

  // The profile card.
  {
    auto* card = new SettingsCard(content_, [model] {
      if (model) model->openProfileEdit();
    });
    card->setObjectName(QStringLiteral("settingsProfileCard"));
    auto* row = new QHBoxLayout(card);
    row->setContentsMargins(16, 14, 16, 14);
    row->setSpacing(14);
    profileAvatar_ = new kiv::messenger::KivAvatarImage(model_->resolvedAvatarUrl().value_or(QString()),
                                                        model_->fallbackName(), 56, card);
    row->addWidget(profileAvatar_);
    auto* lines = new QVBoxLayout();
    lines->setSpacing(2);
    auto* name = new SettingsElidedLabel(model_->fallbackName(), card);
    name->setObjectName(QStringLiteral("settingsProfileName"));
    QFont nf = name->font();
    nf.setPixelSize(17);
    nf.setBold(true);
    name->setFont(nf);
    lines->addWidget(name);
    profileName_ = name;
    // The username and the address are there from the start, hidden while unknown: their
    // arrival changes the card in place.
    const auto& username = model_->ownUsername();
    const bool hasUsername = username && !username->isEmpty();
    auto* at = new SettingsElidedLabel(hasUsername ? u'@' + *username : QString(), card);
    at->setObjectName(QStringLiteral("settingsProfileUsername"));
    at->setStyleSheet(QStringLiteral("color: %1;").arg(accent.name()));
    at->setVisible(hasUsername);
    lines->addWidget(at);
    profileUsername_ = at;
    const auto& email = model_->inputs().email;
    auto* mail = new SettingsElidedLabel(email.value_or(QString()), card);
    mail->setObjectName(QStringLiteral("settingsProfileEmail"));
    mail->setStyleSheet(dimStyle);
    mail->setVisible(email.has_value());
    lines->addWidget(mail);
    profileEmail_ = mail;
    row->addLayout(lines, 1);
    row->addWidget(settingsIcon(Icon::chevronRight, dim, card, 20));
    column_->addWidget(card);
  }

  // A section's heading stands above its card, on a reading chip of its own width.
  const auto sectionTitle = [this, &dimStyle](const QString& text) {
    auto* label = settingsLabel(text, content_, 13, QFont::DemiBold);
    label->setStyleSheet(dimStyle);
    label->setContentsMargins(8, 10, 8, 0);
    kiv::messenger::setKivReadingChip(label);
    column_->addWidget(label, 0, Qt::AlignLeft);
    return label;
  };
  const auto sections = model_->sections();
  // Set once the accounts card is placed. The contact-sync and sign-out sections can both be
  // there, and without it the card would appear twice.
  bool accountsPlaced = false;
  for (const SettingsSectionView& section : sections) {
    const SettingsRow first = section.rows.front().row;
    // The accounts card stands above the contact-sync card and the sign-out card.
    if ((first == SettingsRow::contactSync || first == SettingsRow::signOut) && !accountsPlaced &&
        !model_->inputs().accounts.isEmpty()) {
      accountsPlaced = true;
      sectionTitle(model_->strings().settingsAccounts())->setObjectName(QStringLiteral("settingsAccountsTitle"));
      auto* card = new SettingsCard(content_);
      card->setObjectName(QStringLiteral("settingsAccounts"));
      auto* rows = new QVBoxLayout(card);
      rows->setContentsMargins(0, 4, 0, 4);
      rows->setSpacing(0);
      const auto active = model_->inputs().activeEmail;
      for (const AccountSummary& account : model_->inputs().accounts) {
        const bool isActive = active && account.email == *active;
        const QString email = account.email;
        // The active account gets an empty action: its tile does not react to clicks and Tab
        // passes over it.
        auto* tile = new RowWidget(card, isActive ? std::function<void()>() : [model, email] {
          if (model) model->switchAccount(email);
        });
        tile->setObjectName(QStringLiteral("accountTile:") + email);
        if (isActive) {
          QColor faint = accent;
          faint.setAlphaF(0.10);
          QPalette palette = tile->palette();
          palette.setColor(QPalette::Window, faint);
          tile->setPalette(palette);
          // Needed for the faint tint: a plain child widget does not paint its palette's
          // background by itself.
          tile->setAutoFillBackground(true);
        }
        auto* line = new QHBoxLayout(tile);
        line->setContentsMargins(16, 8, 12, 8);
        line->setSpacing(12);
        const QString fallback = SettingsScreenModel::tileFallbackName(account);
        line->addWidget(new kiv::messenger::KivAvatarImage(account.avatarUrl.value_or(QString()), fallback, 40, tile));
        auto* names = new QVBoxLayout();
        names->setSpacing(1);
        // An account without a name shows its address alone, not an empty line above it.
        if (!blank(account.displayName)) {
          auto* n = new SettingsElidedLabel(*account.displayName, tile);
          QFont f = n->font();
          f.setBold(true);
          n->setFont(f);
          names->addWidget(n);
        }
        auto* m = new SettingsElidedLabel(account.email, tile);
        m->setStyleSheet(dimStyle);
        names->addWidget(m);
        line->addLayout(names, 1);
        if (isActive) {
          line->addWidget(settingsIcon(Icon::check, accent, tile, 20));
        } else {
          // Only accounts not in use have this button; the active one shows a tick in its place.
          // The button takes its own click, so pressing it does not also switch to the account.
          auto* out = new kiv::messenger::KivIconButton(Icon::arrowOutward, 32, kiv::messenger::KivIconButton::Look::plain, tile);
          out->setObjectName(QStringLiteral("accountRemove"));
          out->setToolTip(kiv::messenger::plainToolTip(model_->strings().settingsSignOutOfAccount()));
          connect(out, &QAbstractButton::clicked, this, [model, email] {
            if (model) model->removeAccount(email);
          });
          line->addWidget(out);
        }
        rows->addWidget(tile);
      }
      auto* add = new RowWidget(card, [model] {
        if (model) model->addAccount();
      });
      add->setObjectName(QStringLiteral("settingsAddAccount"));
      auto* addLine = new QHBoxLayout(add);
      addLine->setContentsMargins(24, 10, 16, 10);
      addLine->setSpacing(20);
      addLine->addWidget(settingsIcon(Icon::add, accent, add, 22));
      auto* addText = settingsLabel(model_->strings().settingsAddAccount(), add, 15, QFont::Medium);
      addText->setStyleSheet(QStringLiteral("color: %1;").arg(accent.name()));
      addLine->addWidget(addText, 1);
      rows->addWidget(add);
      column_->addWidget(card);
    }
    if (!section.title.isEmpty()) sectionTitles_.push_back(sectionTitle(section.title));
    auto* card = new SettingsCard(content_);
    auto* rows = new QVBoxLayout(card);
    rows->setContentsMargins(0, 4, 0, 4);
    rows->setSpacing(0);
    for (std::size_t r = 0; r < section.rows.size(); ++r) {
      const SettingsRowView& v = section.rows[r];
      // Lines go between rows, so the card has none above the first.
      if (r > 0) rows->addWidget(divider(card));
      const SettingsRow which = v.row;
      auto* row = new RowWidget(card, [model, which] {
        if (model) model->tap(which);
      });
      row->setObjectName(settingsRowKey(v.row));
      auto* line = new QHBoxLayout(row);
      line->setContentsMargins(16, 10, 16, 10);
      line->setSpacing(14);
      const QColor color = v.destructive ? error : text;
      line->addWidget(settingsIcon(v.icon, color, row), 0, Qt::AlignVCenter);
      auto* texts = new QVBoxLayout();
      texts->setSpacing(2);
      auto* title = settingsLabel(v.title, row, 15, QFont::Medium);
      title->setObjectName(QStringLiteral("settingsRowTitle"));
      title->setStyleSheet(QStringLiteral("color: %1;").arg(color.name(QColor::HexArgb)));
      texts->addWidget(title);
      // Creates the row's entry in the map, which was cleared above. The labels are made even when
      // they have no text and are then hidden, so a value that arrives later, such as the cache
      // size, needs no new row.
      RowParts& parts = rowParts_[which];
      parts.title = title;
      parts.subtitle = settingsLabel(v.subtitle.value_or(QString()), row, 12);
      parts.subtitle->setWordWrap(true);
      parts.subtitle->setStyleSheet(dimStyle);
      parts.subtitle->setVisible(v.subtitle.has_value());
      texts->addWidget(parts.subtitle);
      line->addLayout(texts, 1);
      parts.value = settingsLabel(v.value.value_or(QString()), row, 14);
      parts.value->setObjectName(QStringLiteral("settingsRowValue"));
      parts.value->setStyleSheet(dimStyle);
      parts.value->setVisible(v.value.has_value());
      line->addWidget(parts.value);
      // A busy row shows the dots in place of its switch or arrow, so there is no switch to flip
      // while the work runs.
      if (v.busy) {
        auto* spinner = settingsLabel(QStringLiteral("…"), row, 16, QFont::DemiBold);
        spinner->setObjectName(QStringLiteral("settingsRowBusy"));
        line->addWidget(spinner);
      } else if (v.switchValue) {
        auto* box = new kiv::messenger::KivSwitch(row);
        box->setObjectName(QStringLiteral("settingsRowSwitch"));
        box->setCheckable(true);
        box->setChecked(*v.switchValue);
        box->setFocusPolicy(Qt::NoFocus);  // the row takes the keyboard for both
        // Row and switch do the same thing, whatever the new position.
        connect(box, &QAbstractButton::clicked, this, [model, which] {
          if (model) model->tap(which);
        });
        line->addWidget(box);
        // Stored for rows with a switch alone; refreshInPlace() tests it before using it.
        parts.box = box;
      } else if (!v.destructive) {
        line->addWidget(settingsIcon(Icon::chevronRight, dim, row, 18));
      }
      rows->addWidget(row);
    }
    column_->addWidget(card);
  }

  auto* product = settingsLabel(model_->footerProduct(), content_, 12);
  product->setObjectName(QStringLiteral("settingsFooterProduct"));
  auto* sdk = settingsLabel(model_->footerSdk(), content_, 12);
  sdk->setObjectName(QStringLiteral("settingsFooterSdk"));
  footerProduct_ = product;
  footerSdk_ = sdk;
  for (QLabel* l : {product, sdk}) {
    l->setAlignment(Qt::AlignHCenter);
    // Lets the reader select the version with the mouse, to copy it.
    l->setTextInteractionFlags(Qt::TextSelectableByMouse);
    l->setStyleSheet(dimStyle);
    kiv::messenger::setKivReadingChip(l);
    column_->addWidget(l, 0, Qt::AlignHCenter);
  }
  // Takes up the height left over on a short page, so the cards stay at the top with their own
  // height.
  column_->addStretch(1);
}

}  // namespace quorvale
