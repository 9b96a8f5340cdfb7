#include "root/people_seams.h"
#include "root/root_main_window.h"

#include "group_admin/group_settings_screen.h"

#include <QApplication>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMainWindow>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>

#include <stdexcept>

#include "async/detach.h"
#include "crm/crm_views.h"
#include "crm/crm_detail.h"
#include "crm/crm_deal_banner.h"
#include "crm/crm_proposal_card.h"
#include "support/support_views.h"
#include "auth/email_auth_controller.h"
#include "auth/screens/auth_frame.h"
#include "chat_actions/chat_actions_wiring.h"
#include "client/client.h"
#include "desktop/desktop_notification_prefs.h"
#include "desktop/desktop_notifications.h"
#include "desktop/desktop_popup.h"
#include "desktop/desktop_tray.h"
#include "desktop/launch_at_startup.h"
#include "desktop/window_size.h"
#include "platform/autostart_service.h"
#include "platform/tray_icon_service.h"
#include "platform/window_service.h"
#include "desktop/platform_popup_host.h"
#include "desktop/popup_channel.h"
#include "errors/sentry_error_reporter.h"
#include "calls/call_overlay_host.h"
#include "calls/call_program_wiring.h"
#include "calls/missed_calls_badge.h"
#include "calls/conference_overlay_host.h"
#include "frame/application_frame.h"
#include "messages/attachments/mxc_image_provider.h"
#include "people/contact_card_view.h"
#include "people/people_screens.h"
#include "root/app_root_state.h"
#include "root/app_root_view.h"
#include "root/links.h"
#include "runtime/kiv_messenger.h"
#include "pulse/pulse_detail.h"
#include "l10n/app_locale.h"
#include "runtime/messenger_runtime.h"
#include "bots/bot_card_screen.h"
#include "bots/bot_catalog_screen.h"
#include "integrations/integrations_screen.h"
#include "settings/cache_settings_controller.h"
#include "settings/kiv_messenger_settings.h"
#include "settings/quick_replies.h"
#include "settings/settings_screen.h"
#include "workspace/layout_preferences.h"
#include "settings/text_scale_controller.h"
#include "update/update_controller.h"
#include "theme/theme_controller.h"
#include "ui/message_banner.h"
#include "ui/shared_components.h"
#include "utils/secure_key_value_store.h"

namespace quorvale {

namespace {

using kiv::messenger::MessengerRuntime;

// mxc:// avatars through the runtime's attachment pictures.
class MxcAvatarSource final : public kiv::messenger::AvatarImageSource {
 public:
  void load(const QString& address, QSize pixelSize, QObject* receiver,
            std::function<void(const QImage&)> done) override {
    kiv::async::detach(run(provider(address, pixelSize), QPointer<QObject>(receiver), std::move(done)));
  }
  QImage cached(const QString& address, QSize pixelSize) override {
    auto hit = kiv::messenger::MxcImageCache::instance().find(provider(address, pixelSize).obtainKey());
    return hit ? *hit : QImage();
  }

 private:
  static kiv::messenger::MxcImageProvider provider(const QString& address, QSize size) {
    kiv::messenger::ThumbnailDownloader thumb = [](std::string mxc, std::optional<std::int64_t> w,
                                                   std::optional<std::int64_t> h) {
      auto client = MessengerRuntime::instance().sharedClient();
      return keep(client, client->messenger.downloadAttachmentThumbnail(mxc, w, h));
    };
    kiv::messenger::FullDownloader full = [](std::string mxc) {
      auto client = MessengerRuntime::instance().sharedClient();
      return keep(client, client->messenger.downloadAttachment(mxc));
    };
    return kiv::messenger::MxcImageProvider(address, size.width(), size.height(), false, thumb, full);
  }
  static QCoro::Task<kiv::proto::AttachmentBytes> keep(std::shared_ptr<kiv::rpc::Client> client,
                                                       QCoro::Task<kiv::proto::AttachmentBytes> work) {
    (void)client;
    auto bytes = co_await work;
    co_return bytes;
  }
  static QCoro::Task<> run(kiv::messenger::MxcImageProvider p, QPointer<QObject> receiver,
                           std::function<void(const QImage&)> done) {
    QImage image;
    try {
      auto loading = p.load();
      auto awaited = co_await loading;
      image = std::move(awaited);
    } catch (...) {
    }
    if (receiver) done(image);
  }
};

QCoro::Task<bool> readMessagePreview() {
  auto* settings = MessengerRuntime::instance().notificationSettingsOrNull();
  if (settings == nullptr) throw std::runtime_error("no notification settings");
  auto reading = settings->get();
  auto read = co_await reading;
  co_return read.showMessagePreview;
}

// The connectivity probe: a GET of the server's base address, 5 s to connect and 5 s for the
// answer; the reply is closed on every outcome and nobody reads it.
void probeServer() {
  static auto* manager = new QNetworkAccessManager();
  QNetworkRequest request{QUrl(kiv::rpc::Client::configuredBaseUrl())};
  request.setTransferTimeout(10'000);
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  QNetworkReply* reply = manager->get(request);
  QObject::connect(reply, &QNetworkReply::finished, reply, [reply] {
    reply->readAll();
    reply->deleteLater();
  });
}

// Start-up's notification steps (the strings, the early set-up) reach the real desktop
// notifications, so pop-ups speak the start-up language.
class DesktopNotificationService final : public NotificationService {
 public:
  explicit DesktopNotificationService(std::shared_ptr<DesktopNotifications> desktop)
      : desktop_(std::move(desktop)) {}
  void setStrings(std::shared_ptr<const QuorvaleL10n> strings) override {
    desktop_->setStrings(strings);
    NotificationService::setStrings(std::move(strings));
  }
  QCoro::Task<> setupEarly() override {
    desktop_->setupEarly();
    return NotificationService::setupEarly();
  }

 private:
  std::shared_ptr<DesktopNotifications> desktop_;
};

// Start-up's tray steps (the strings, init) reach the program's tray.
class DesktopTrayService final : public TrayService {
 public:
  explicit DesktopTrayService(DesktopTray* tray) : tray_(tray) {}
  void setStrings(std::shared_ptr<const QuorvaleL10n> strings) override {
    tray_->setStrings(strings);
    TrayService::setStrings(std::move(strings));
  }
  QCoro::Task<> init(QWidget*) override {
    tray_->init();
    co_return;
  }

 private:
  DesktopTray* tray_;
};

QPointer<DesktopTray>& programTrayPointer() {
  static QPointer<DesktopTray> tray;
  return tray;
}

}  // namespace

DesktopTray* RootMainWindow::programTray() {
  return programTrayPointer().data();
}

void RootMainWindow::setProgramTrayForTesting(DesktopTray* tray) {
  programTrayPointer() = tray;
}

void activateMainWindow(const QStringList& arguments, const QString& token) {
  // The launcher's token lets the window take the focus on Wayland.
  if (!token.isEmpty()) qputenv("XDG_ACTIVATION_TOKEN", token.toUtf8());
  // Only a window with its root view carries the name; during start-up there is nothing to
  // bring forward yet, and the window shows itself once its root view is built.
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->objectName() != QLatin1String(kMainWindowName)) continue;
    // Through the tray, so a window hidden to it counts as visible again.
    DesktopTray* tray = RootMainWindow::programTray();
    if (tray && tray->isInitialised()) {
      tray->showWindow();
      continue;
    }
    if (w->isMinimized()) w->showNormal();
    w->show();
    w->raise();
    w->activateWindow();
  }
  if (auto link = launchLinkFromArguments(arguments)) LinkSource::instance().deliver(*link);
}

std::optional<QUrl> launchLinkFromArguments(const QStringList& arguments) {
  for (qsizetype i = 1; i < arguments.size(); ++i) {
    const QUrl url(arguments[i], QUrl::StrictMode);
    if (url.isValid() && !url.scheme().isEmpty() && url.scheme().size() > 1) return url;
  }
  return std::nullopt;
}

namespace {

QCoro::Task<QString> desktopToastCheck(std::weak_ptr<DesktopNotifications> desktop,
                                       QPointer<ApplicationFrame> frame) {
  auto notifications = desktop.lock();
  if (!notifications || !frame) co_return QString();
  auto checking = notifications->debugTestToast(frame->strings());
  QString text = co_await checking;
  co_return text;
}

}  // namespace

RootMainWindow::RootMainWindow(std::shared_ptr<kiv::messenger::KeyValueStore> store) {
  // The monitoring section's detail, alerts and members pages.
  kiv::messenger::installPulseDetailPages();
  // Bot, integration and AI-agent senders and a bot's direct-chat title open the bot card.
  kiv::messenger::chatPageFactories().botCard = [](std::int64_t botUserId,
                                                   std::int64_t roomId) -> QWidget* {
    return new kiv::messenger::BotCardScreen(botUserId, roomId);
  };
  // An incoming call shows the caller's card behind it.
  callCardBackdropFactory() = [](const kiv::proto::ContactCardInfo& card, QWidget* parent) -> QWidget* {
    return new kiv::messenger::ContactCardBackdrop(card, parent);
  };
  // A person's profile from a direct chat's title, the sender sheet and the participants.
  kiv::messenger::chatPageFactories().contactProfile = [](std::int64_t messengerUserId) -> QWidget* {
    return kiv::messenger::makeContactProfilePage(messengerUserId);
  };
  // The room settings' "Add a bot" row opens the public catalog for the room.
  kiv::messenger::chatPageFactories().botCatalog = [](std::int64_t roomId) -> QWidget* {
    return new kiv::messenger::BotCatalogScreen(roomId);
  };
  // The room settings' "Integrations" row (owners and admins) opens the room's integrations.
  kiv::messenger::chatPageFactories().integrations = [](std::int64_t roomId) -> QWidget* {
    return new kiv::messenger::IntegrationsScreen(roomId);
  };
  // A title click on a room that is not a direct chat opens its settings.
  kiv::messenger::chatPageFactories().groupSettings =
      [](std::int64_t roomId, kiv::messenger::RenameOperation rename) -> QWidget* {
    return new kiv::messenger::GroupSettingsScreen(roomId, std::move(rename));
  };
  // The chat page's tasks button opens the room's tasks.
  kiv::messenger::installSupportPages();
  // The CRM section's ready body: my steps, the pipeline and its board.
  kiv::messenger::installCrmViews();
  // Its deal page, companies and forms, and the bubbles' "Open deal".
  kiv::messenger::installCrmDetail();
  // In chats: agents' proposal cards and the deal rooms' banner.
  kiv::messenger::installCrmProposalCards();
  kiv::messenger::installCrmDealBanner();
  if (!store) store = std::make_shared<kiv::messenger::SecureKeyValueStore>();
  store_ = store;
  MissedCallsBadge::configure(store);
  themes_ = std::make_unique<kiv::messenger::ThemeController>(store);
  glass_ = std::make_unique<kiv::messenger::GlassEffectsGate>(store);
  locale_ = std::make_unique<LocaleController>(store);
  ApplicationFrameOptions options;
  options.themes = themes_.get();
  options.locale = locale_.get();
  options.onBundle = [](kiv::messenger::KivMessengerThemePtr bundle) {
    MessengerRuntime::instance().updateTheme(std::move(bundle));
  };
  frame_ = createApplicationFrame(std::move(options));
  mainWindow_ = std::make_unique<QMainWindow>();
  mainWindow_->setWindowTitle(QStringLiteral("quorvale"));
  mainWindow_->setCentralWidget(frame_.get());
  mainWindow_->move(10, 10);
  mainWindow_->resize(1280, 720);
  AuthFrame::useGlassBackdrop();
  kiv::messenger::setMxcAvatarSource(std::make_shared<MxcAvatarSource>());
  auth_ = std::make_unique<EmailAuthController>(EmailAuthControllerOptions{
      .storage = store, .baseUrl = kiv::rpc::Client::configuredBaseUrl()});
  // The pop-up channel, its host and the desktop notifications come before the root view:
  // start-up restores their preferences and hands them their strings first.
  popupChannel_ = std::make_shared<InProcessPopupChannel>();
  popupHost_ = createPlatformPopupHost(popupChannel_, createNotificationSound());
  popup_ = std::make_unique<DesktopPopup>(popupChannel_);
  notificationPrefs_ =
      std::make_unique<DesktopNotificationPrefs>(store, kiv::async::Scheduler::real());
  sessionRuntime_ = messengerRuntimeSession(MessengerRuntime::instance());
  std::shared_ptr<SessionRuntime> sessions = sessionRuntime_;
  cacheSettings_ = std::make_unique<CacheSettingsController>(
      store, [sessions](std::int64_t bytes) { sessions->setAttachmentCacheLimitBytes(bytes); });
  windowService_ = std::make_unique<QtWindowService>(mainWindow_.get());
  trayIcons_ = std::make_unique<QtTrayIconService>();
  visibility_ = std::make_unique<WindowVisibilitySync>();
  closeToTray_ = std::make_unique<CloseToTrayController>(store);
  tray_ = std::make_unique<DesktopTray>(DesktopTraySeams{.window = windowService_.get(),
                                                         .tray = trayIcons_.get(),
                                                         .visibility = visibility_.get(),
                                                         .closeToTray = closeToTray_.get(),
                                                         .prefs = notificationPrefs_.get(),
                                                         .unread = nullptr,
                                                         .log = {},
                                                         .exit = {}});
  programTrayPointer() = tray_.get();
  // The installer replaces the program: its tray icon goes first, then the one way out.
  UpdateController::instance().setQuitPath(
      [] {
        if (DesktopTray* t = RootMainWindow::programTray()) t->releaseNativeResources();
      },
      [](int code) {
        if (DesktopTray* t = RootMainWindow::programTray()) {
          t->quit();
        } else {
          QCoreApplication::exit(code);
        }
      });
  trayService_ = std::make_shared<DesktopTrayService>(tray_.get());
  windowSizes_ = std::make_unique<WindowSizeController>(store);
  windowSizeSaver_ = std::make_unique<WindowSizeSaver>(*windowService_, *windowSizes_,
                                                       kiv::async::Scheduler::real());
  launchAtStartup_ = std::make_unique<LaunchAtStartupController>(createAutostartService());
  QPointer<DesktopTray> tray(tray_.get());
  desktop_ = std::make_shared<DesktopNotifications>(
      sessionRuntime_, *popup_, *notificationPrefs_,
      DesktopNotificationsSeams{
          // The program, not only its main window: a dialog of its own in front still counts.
          .isFocused = programIsActive,
          .showWindow =
              [tray] {
                if (tray) tray->showWindow();
              },
          .showMessagePreview = readMessagePreview,
          .log = {}});
  notifications_ = desktop_;
  notificationService_ = std::make_shared<DesktopNotificationService>(desktop_);
}

std::shared_ptr<NotificationService> RootMainWindow::notificationService() {
  return notificationService_;
}

QCoro::Task<bool> RootMainWindow::hydrateNotificationPrefs() {
  auto hydrating = notificationPrefs_->hydrate();
  co_await hydrating;
  co_return notificationPrefs_->soundEnabled();
}

QCoro::Task<LocalePreference> RootMainWindow::hydrateLocale() {
  auto hydrating = locale_->hydrate();
  co_await hydrating;
  co_return locale_->preference();
}

QCoro::Task<bool> RootMainWindow::hydrateCloseToTray() {
  auto hydrating = closeToTray_->hydrate();
  co_await hydrating;
  co_return closeToTray_->enabled();
}

QCoro::Task<bool> RootMainWindow::hydrateLaunchAtStartup() {
  auto hydrating = launchAtStartup_->hydrate();
  co_await hydrating;
  co_return launchAtStartup_->enabled();
}

QCoro::Task<> RootMainWindow::restoreWindowSize() {
  return windowSizeSaver_->restoreAndWatch();
}

std::shared_ptr<TrayService> RootMainWindow::trayService() {
  return trayService_;
}

RootMainWindow::~RootMainWindow() {
  programSettingsControllers() = {};
  if (tray_) tray_->releaseNativeResources();
  windowSizeSaver_.reset();
  view_.reset();
  state_.reset();
  // Every pop-up closes with the main window.
  if (popupHost_) popupHost_->closeAll();
  notifications_.reset();
}

QWidget* RootMainWindow::window() {
  return mainWindow_.get();
}

void RootMainWindow::applyPreferences(const StartupPreferences& preferences) {
  frame_->setTextScale(preferences.textScale);
  // Later choices of the text size restyle the window at once.
  QObject::connect(&TextScaleController::instance(), &TextScaleController::changed, frame_.get(),
                   [frame = frame_.get()] { frame->setTextScale(TextScaleController::instance().scale()); });
}

void RootMainWindow::showRootView() {
  frame_->showSplash();
  QuorvaleAppSeams seams;
  seams.runtime = sessionRuntime_;
  seams.locale = locale_.get();
  seams.report = [](std::exception_ptr error, kiv::messenger::ErrorTags tags) {
    captureProgramError(std::move(error), tags);
  };
  kiv::messenger::ThemeController* themes = themes_.get();
  kiv::messenger::GlassEffectsGate* glass = glass_.get();
  CacheSettingsController* cache = cacheSettings_.get();
  LocaleController* locale = locale_.get();
  seams.hydrations = {[themes] { return themes->hydrate(); },
                      [glass] { return glass->hydrate(); },
                      [cache] { return cache->hydrate(); },
                      // In the language active when the bootstrap runs.
                      [locale] {
                        return QuickReplyController::instance().hydrate(
                            *loadScreenStrings(locale->preference()));
                      }};
  seams.afterHydrations = [] { return QuickReplyController::instance().applyToNative(); };
  seams.bundle = [themes] { return kiv::messenger::buildSdkTheme(themes->theme()); };
  seams.attachmentCacheLimit = [cache] { return cache->limitBytes(); };
  seams.bootstrapUpdates = [] {
    kiv::async::detach(UpdateController::bootstrap(QPointer<UpdateController>(&UpdateController::instance())));
  };
  seams.probe = probeServer;
  seams.screens = frameScreens(frame_.get());
  // What the settings screen changes and checks.
  SettingsControllers& controls = programSettingsControllers();
  controls.textScale = &TextScaleController::instance();
  controls.locale = locale_.get();
  controls.navStyle = &kiv::messenger::NavStyleController::instance();
  controls.launchAtStartup = launchAtStartup_.get();
  controls.closeToTray = closeToTray_.get();
  controls.notificationPrefs = notificationPrefs_.get();
  controls.cacheSettings = cacheSettings_.get();
  controls.updates = &UpdateController::instance();
  controls.glass = glass_.get();
  controls.themes = themes_.get();
  std::weak_ptr<DesktopNotifications> desktop = desktop_;
  QPointer<ApplicationFrame> frameForToast(frame_.get());
  controls.desktopTestToast = [desktop, frameForToast]() -> QCoro::Task<QString> {
    return desktopToastCheck(desktop, frameForToast);
  };
  // A fresh calls feature for every session; the call layers show its calls.
  seams.newCallsFeature = newProgramCallsFeature;
  seams.notifications = notifications_;
  seams.launchLink = launchLinkFromArguments(QCoreApplication::arguments());
  installPeopleSeams(seams, store_);
  state_ = std::make_unique<QuorvaleAppState>(auth_.get(), std::move(seams));
  view_ = std::make_unique<AppRootView>(state_.get(), frame_.get());
  // One banner host over every page, from the first frame on; a tap goes the way a desktop
  // notification's tap goes.
  std::shared_ptr<DesktopNotificationsSeam> notifications = notifications_;
  QPointer<QuorvaleAppState> state(state_.get());
  banners_ = new kiv::messenger::MessageBannerModel(
      kiv::messenger::RuntimeMessageBannerSource::shared(),
      [notifications] { return !notifications->isSnoozed(); },
      [state](std::int64_t roomId, std::optional<QString> eventId) {
        if (!state) return;
        TapData data{{QStringLiteral("type"), QStringLiteral("message")},
                     {QStringLiteral("roomId"), QString::number(roomId)}};
        if (eventId) data[QStringLiteral("matrixEventId")] = *eventId;
        state->handleNotificationTapData(data);
      },
      nullptr, kiv::messenger::MessageBannerModel::kDisplayDuration, frame_.get());
  new kiv::messenger::MessageBannerOverlay(banners_, frame_->messageBannerHost());
  banners_->start();
  // The call layers over the frame's two slots: a one-to-one call covers a group call.
  new ConferenceOverlayHost(programConferenceOverlayDeps(), frame_->conferenceOverlayHost());
  new CallOverlayHost(programCallOverlayDeps(), frame_->callOverlayHost());
  QObject::connect(qGuiApp, &QGuiApplication::applicationStateChanged, state_.get(),
                   &QuorvaleAppState::onApplicationStateChanged);
  state_->start();
  // Only a built root view is shown, and only then can an activation find the window; a
  // failure before here leaves it hidden.
  mainWindow_->setObjectName(QString::fromLatin1(kMainWindowName));
  mainWindow_->show();
}

}  // namespace quorvale
