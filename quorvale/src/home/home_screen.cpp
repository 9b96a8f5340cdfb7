/*
 * Builds the signed-in home: it fills the table of section builders, hands it to the shell, and
 * the shell calls a builder when it needs that page. The chats builder joins a chat list slot and
 * chat pages to the running session and registers the section as the opener for chats asked for
 * from outside. The settings builder gives its model two bundles: account data read from the root
 * state, and a set of functions that do the work and open further screens. Those callbacks outlive
 * a single call, so most hold weak pointers and look again before they touch a page. Much of the
 * wiring depends on an initialized runtime; without one, sections and settings rows are left
 * unset.
 */
#include "home/home_screen.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "async/completion.h"
#include "async/detach.h"
#include "bubbles/bubble_rules.h"
#include "calls/calls_history_screen.h"
#include "calls/missed_calls_badge.h"
#include "chat/chat_screen.h"
#include "chats/chats_screen_model.h"
#include "chats/chats_widgets.h"
#include "auth/email_auth_controller.h"
#include "contacts/contact_sync.h"
#include "desktop/desktop_notification_prefs.h"
#include "errors/sentry_error_reporter.h"
#include "errors/app_release.h"
#include "home/glass_app_shell.h"
#include "people/card_editor.h"
#include "rooms/kiv_messenger_rooms.h"
#include "bots/bot_management_screen.h"
#include "stickers/sticker_packs_screen.h"
#include "platform_admin/platform_admin.h"
#include "support/support_team_menu.h"
#include "settings/notification_settings_screen.h"
#include "settings/account_screens.h"
#include "settings/profile_edit_screen.h"
#include "settings/settings_screen.h"
#include "settings/theme_settings_screen.h"
#include "home/glass_nav.h"
#include "meet/my_qr.h"
#include "meet/nearby.h"
#include "meet/qr_scan.h"
#include "root/app_root_view.h"
#include "root/invitation_share.h"
#include "root/links.h"
#include "pulse/pulse_screen.h"
#include "runtime/kiv_messenger.h"
#include "theme/kiv_messenger_theme.h"
#include "ui/theme_access.h"
#include "workspace/chats_desktop.h"

namespace quorvale {

namespace {

// Shared by the creation of a chat page and by its later updates, so both read the options the
// same way. Designated initialisers must keep the order in which the fields are declared, and a
// field not named here keeps its default.
kiv::messenger::ChatScreenParams chatParams(const kiv::messenger::ChatPageOptions& o) {
  return {.roomId = o.roomId,
          .initialTargetEventId = o.targetEventId,
          .isActive = o.active,
          .paneCount = o.openChats,
          .onOpenSwitcher = o.onSwitcher,
          .onBack = o.onBack,
          .backReturnsToPreviousPane = o.backReturnsToPreviousChat};
}

// The journal from the chat list's calls button: once it is closed the missed calls count as
// seen, and the badge is counted again while the list is still there.
QCoro::Task<> openJournalFromChatList(QPointer<ChatsScreen> screen) {
  // The pointer is weak because the list can be deleted during any of the waits below; it is
  // tested again after them.
  if (!screen) co_return;
  co_await openCallsJournal(screen);
  auto badge = MissedCallsBadge::instance();
  // Not tied to the list still being there: the user has been through the journal, so the calls
  // are marked even if the list went meanwhile. The refresh after it must come second, or it would
  // count calls not yet marked.
  co_await badge->markSeen();
  if (screen) co_await badge->refresh();
}

// The chat list screen as the chats section lends it to the sidebar or the narrow layout.
class ChatsScreenSlot final : public kiv::messenger::ChatListSlot {
 public:
  // Needs an initialized runtime, because the services are taken from it at once;
  // chatsSectionOptions installs the slot under that check. The callbacks below capture the screen
  // or nothing of the slot, not `this`, so they do not depend on the slot's own lifetime.
  explicit ChatsScreenSlot(std::shared_ptr<const QuorvaleL10n> strings)
      : screen_(new ChatsScreen(appChatsServices(kiv::messenger::KivMessenger::runtime()), strings)) {
    // The people pages the list opens: the message requests and a direct chat's peer.
    screen_->onOpenContactRequests = [screen = screen_] {
      kiv::async::detach(kiv::messenger::KivMessenger::openContactRequests(screen));
    };
    // Opens over the folder page passed in, not over the list screen, so this callback has no need
    // to capture the list.
    screen_->openChatOver = [](QWidget* folderPage, std::int64_t roomId) {
      kiv::async::detach(kiv::messenger::KivMessenger::openRoom(folderPage, roomId));
    };
    screen_->onOpenContactProfile = [](QWidget* context, std::int64_t peer) {
      kiv::async::detach(kiv::messenger::KivMessenger::openContactProfile(context, peer));
    };
    // The new-chat screen's invitation: copied with a snack bar (the desktop has no share sheet).
    screen_->shareInvitation = [strings](QWidget* screen) {
      // The message is shown later, when the sharing gets that far, and the new-chat screen may be
      // closed by then. The weak pointer lets the callback drop the message instead of reaching
      // for a deleted widget.
      QPointer<QWidget> where(screen);
      kiv::async::detach(shareInvitation(
          QPointer<QObject>(screen), strings.get(), InvitationInputs::fromRuntime(), nullptr,
          [where](QString text, std::chrono::milliseconds duration) {
            if (where) kiv::messenger::SnackBarHost::of(where).show(text, duration);
          }));
    };
    // Stage colours follow the scheme the list is shown in (an empty one is near-black on dark).
    QPointer<ChatsScreen> screen = screen_;
    screen_->onOpenCallsJournal = [screen] { kiv::async::detach(openJournalFromChatList(screen)); };
    // Scanning a QR code and the nearby search open over the chat list.
    screen_->onCreate[2] = [screen] {
      // The coroutine is started only for a list that still exists, and then runs detached: nobody
      // waits for it here.
      if (screen) kiv::async::detach(openQrScanner(screen));
    };
    screen_->onCreate[3] = [screen] {
      if (screen) kiv::async::detach(openNearby(screen));
    };
    screen_->setStageLook(
        {[](const std::optional<QString>& stage, const kiv::messenger::KivL10n& texts) {
           return kiv::messenger::taskStageLabel(stage, texts);
         },
         [screen](const std::optional<QString>& stage) {
           // The scheme is read at each call, not when the slot is made, so a colour asked for
           // after a theme change comes from the new theme. The raw stage colour is then adjusted
           // against that same scheme.
           const auto scheme = kiv::messenger::schemeOf(screen);
           return kiv::messenger::readableHue(kiv::messenger::taskStageColor(stage, scheme), scheme);
         }});
  }
  // The screen is made without a parent, so the slot has to delete it. If a parent widget it was
  // placed in has deleted it first, the QPointer is already null and the delete does nothing.
  ~ChatsScreenSlot() override { delete screen_.data(); }
  QWidget* widget() override { return screen_; }
  void setInWorkspace(bool inWorkspace) override { screen_->setInWorkspace(inWorkspace); }
  void setSelectedRoomId(std::optional<std::int64_t> roomId) override { screen_->setSelectedRoomId(roomId); }
  void setOnOpenChat(std::function<void(std::int64_t)> onOpenChat) override {
    screen_->setOnOpenChat(std::move(onOpenChat));
  }

 private:
  QPointer<ChatsScreen> screen_;
};

// A free coroutine rather than a coroutine lambda: its parameter is copied into the coroutine
// frame, while the captures of a lambda would go with the closure. The optional is there for the
// type the settings screen expects; this function returns a filled one, possibly with an empty
// vector, and a failure leaves as an exception.
QCoro::Task<std::optional<std::vector<std::int64_t>>> syncAcrossAccounts(QPointer<QuorvaleAppState> state) {
  auto syncing = QuorvaleAppState::syncContactsAcrossAccounts(state);
  std::vector<std::int64_t> added = co_await syncing;
  co_return added;
}

// The settings screen's inputs from the root state as it is now.
SettingsInputs settingsInputs(QuorvaleAppState* state) {
  // Needs a non-null state with an auth controller, as both are read straight away. The account
  // list and the e-mail are values of this moment, so buildHomeScreen calls this again on each
  // change of the controller. The callbacks that go through the root state keep it weakly.
  QPointer<QuorvaleAppState> self(state);
  EmailAuthController* auth = state->auth();
  SettingsInputs in;
  in.onSignOut = [auth]() -> QCoro::Task<> { return auth->signOut(); };
  in.email = auth->signedInEmail();
  in.authController = auth;
  in.themeController = programSettingsControllers().themes;
  in.accounts = auth->accounts();
  in.activeEmail = in.email;
  in.onSwitchAccount = [self](QString email) {
    if (self) kiv::async::detach(QuorvaleAppState::switchAccountFromShell(self, email));
  };
  in.onAddAccount = [self] {
    if (self) self->startAddAccount();
  };
  // No test of `self` here, unlike the two callbacks above: a task has to be returned in either
  // case, so the weak pointer itself is passed on.
  in.onRemoveAccount = [self](QString email) { return QuorvaleAppState::removeAccount(self, email); };
  in.onSyncContacts = [self]() -> QCoro::Task<std::optional<std::vector<std::int64_t>>> {
    return syncAcrossAccounts(self);
  };
  return in;
}

// A user without a username gives an empty string. A failed lookup is not turned into one; its
// exception reaches the caller.
QCoro::Task<QString> usernameByEmail(QString email) {
  auto finding = kiv::messenger::KivMessenger::rooms().findUserByEmail(email.toStdString());
  const kiv::proto::RoomParticipant user = co_await finding;
  co_return QString::fromStdString(user.username.value_or(std::string()));
}

// A missing facade reads as no.
QCoro::Task<bool> botAdminFlag() {
  auto admin = kiv::messenger::KivMessenger::botsAdmin();
  if (!admin) co_return false;
  const bool yes = co_await admin->isBotAdmin();
  co_return yes;
}

// Handles a null facade as botAdminFlag does. An exception from the question itself is not caught
// here; askInto turns it into no.
QCoro::Task<bool> platformAdminFlag() {
  auto admin = kiv::messenger::KivMessenger::platformAdmin();
  if (!admin) co_return false;
  const bool yes = co_await admin->isPlatformAdmin();
  co_return yes;
}

// The roles do not change within a session: asked once when the home is made, so the
// settings page (built on its first visit and again for each language) finds the answers in.
QCoro::Task<> askInto(kiv::async::Completion<bool> answer, std::function<QCoro::Task<bool>()> ask) {
  // The try covers both starting the question and waiting for it. Every way out completes the
  // answer; if a failure left it open, whoever waits in answerOf would wait without end. A failed
  // question therefore reads as false for the whole life of this home.
  try {
    auto asking = ask();
    const bool yes = co_await asking;
    answer.complete(yes);
  } catch (...) {
    answer.complete(false);
  }
}

// Takes the completion by value, so the frame keeps its own handle on the answer while it waits.
// It can be called before or after the answer is in.
QCoro::Task<bool> answerOf(kiv::async::Completion<bool> answer) {
  const bool yes = co_await answer;
  co_return yes;
}

// The question starts here, not when the returned function is first called. If the settings page
// is built three times and calls the function each time, `ask` has still run once and the three
// calls read the same completion. This relies on copies of a Completion sharing one answer.
std::function<QCoro::Task<bool>()> askedOnce(std::function<QCoro::Task<bool>()> ask) {
  kiv::async::Completion<bool> answer;
  kiv::async::detach(askInto(answer, std::move(ask)));
  return [answer] { return answerOf(answer); };
}

// Both functions stay empty when the home is built without a running session. They are copied into
// the settings builder, so a page made again reuses the answers.
struct SessionRoles {
  std::function<QCoro::Task<bool>()> bots;
  std::function<QCoro::Task<bool>()> platform;
};

// Opens the support chat of the given kind and gives back its room id, which is what the settings
// screen can pass on to openChat.
QCoro::Task<std::int64_t> supportRoom(QString kind) {
  auto opening = kiv::messenger::KivMessenger::rooms().openSupportChat(kind.toStdString());
  const kiv::proto::RoomDetails room = co_await opening;
  co_return room.id;
}

// The common way to push a screen from the settings page. `page` is a factory, not a widget: when
// the starting page is gone the function returns before the factory is used, so no widget is made
// that nobody would own. Both arguments are taken by value so that they live in the coroutine
// frame across the wait.
QCoro::Task<> openWith(QPointer<QWidget> from, std::function<QWidget*()> page) {
  if (!from) co_return;
  auto opening = kiv::messenger::KivMessenger::openScreen(from, std::move(page));
  co_await opening;
}

// The support pages from the settings page, while it is there.
QCoro::Task<> openMyTicketsFrom(QPointer<QWidget> from) {
  if (!from) co_return;
  auto opening = kiv::messenger::KivMessenger::openMyTickets(from);
  co_await opening;
}

QCoro::Task<> openTasksFrom(QPointer<QWidget> from) {
  if (!from) co_return;
  auto opening = kiv::messenger::KivMessenger::openTasks(from);
  co_await opening;
}

// False also stands for a starting page that is already gone; otherwise the result is the one the
// opened screen's task gives.
QCoro::Task<bool> openSupportTeamFrom(QPointer<QWidget> from, QString productKey) {
  if (!from) co_return false;
  auto opening = kiv::messenger::KivMessenger::openSupportTeam(from, std::move(productKey));
  const bool left = co_await opening;
  co_return left;
}

// The key and title are taken by value and moved on, so the caller's strings need not last until
// the screen closes.
QCoro::Task<> openObjectRoomsFrom(QPointer<QWidget> from, QString productKey, QString title) {
  if (!from) co_return;
  auto opening = kiv::messenger::KivMessenger::openObjectRoomsCatalog(from, std::move(productKey), std::move(title));
  co_await opening;
}

// What the settings screen reads, calls and opens in the running program; `page` is where it
// pushes other screens.
SettingsServices programSettingsServices(const std::shared_ptr<QPointer<QWidget>>& page,
                                         kiv::messenger::ThemeController* themes, EmailAuthController* auth,
                                         const SessionRoles& roles) {
  using kiv::messenger::KivMessenger;
  // Filled in two halves, split by the runtime check further down. `page` is still empty while
  // this runs, as the screen is made after its services; the callbacks therefore keep the shared
  // holder and read it when they are called, not now.
  SettingsServices s;
  const SettingsControllers& c = programSettingsControllers();
  s.textScale = c.textScale;
  s.locale = c.locale;
  s.navStyle = c.navStyle;
  s.launchAtStartup = c.launchAtStartup;
  s.closeToTray = c.closeToTray;
  s.notificationPrefs = c.notificationPrefs;
  s.cacheSettings = c.cacheSettings;
  s.updates = c.updates;
  s.desktopTestToast = c.desktopTestToast;
  // Left unset when there is no update controller or it reports itself unavailable. The controller
  // is held weakly, and the static call takes that pointer as it is.
  if (c.updates && c.updates->available()) {
    QPointer<UpdateController> updates(c.updates);
    s.checkUpdates = [updates] { return UpdateController::checkNow(updates); };
  }
  // A version "A" with build number "7" reads "A (7)"; with an empty build number it is just "A".
  s.appVersion = [] {
    const PackageInfo info = currentPackageInfo();
    return info.buildNumber.isEmpty() ? info.version : info.version + QStringLiteral(" (") + info.buildNumber + u')';
  };
  s.report = [](std::exception_ptr error, kiv::messenger::ErrorTags tags) {
    captureProgramError(std::move(error), tags);
  };
  s.contactSyncEnabled = [] { return kiv::messenger::ContactSync::instance().isEnabled(); };
  s.setContactSync = [](bool on) { return kiv::messenger::ContactSync::instance().setEnabled(on); };
  // The account screens: the auth controller is all they need.
  const auto account = [page](std::function<QWidget*(std::shared_ptr<const QuorvaleL10n>)> build) {
    return [page, build]() -> QCoro::Task<> {
      QPointer<QWidget> from = *page;
      return openWith(from, [from, build] { return build(QuorvaleL10n::ofOrEnglish(from)); });
    };
  };
  s.opens[SettingsRow::changePassword] = account([auth](std::shared_ptr<const QuorvaleL10n> strings) -> QWidget* {
    return new ChangePasswordScreen(new ChangePasswordModel(AccountOperations::of(auth), strings));
  });
  s.opens[SettingsRow::devices] = account([auth](std::shared_ptr<const QuorvaleL10n> strings) -> QWidget* {
    return new DevicesScreen(new DevicesModel(AccountOperations::of(auth), strings, nullptr,
                                              [](std::exception_ptr error, kiv::messenger::ErrorTags tags) {
                                                captureProgramError(std::move(error), tags);
                                              }));
  });
  // The four values are copied into the inputs before the factory is made, so the edit screen
  // starts from what the settings page showed at the moment of the call.
  s.openProfileEdit = [page, auth](std::optional<QString> email, std::optional<QString> name,
                                   std::optional<QString> avatar, std::optional<QString> username) -> QCoro::Task<> {
    QPointer<QWidget> from = *page;
    ProfileEditInputs inputs{email, name, avatar, username};
    return openWith(from, [from, auth, inputs]() -> QWidget* {
      auto* screen = new ProfileEditScreen(new ProfileEditModel(
          inputs, ProfileOperations::fromRuntime(auth, [from]() -> QWidget* { return from; }),
          QuorvaleL10n::ofOrEnglish(from)));
      return screen;
    });
  };
  s.opens[SettingsRow::deleteAccount] = account([auth](std::shared_ptr<const QuorvaleL10n> strings) -> QWidget* {
    return new DeleteAccountScreen(new DeleteAccountModel(AccountOperations::of(auth), strings));
  });
  // What follows needs the runtime or belongs with the features that do; what stands above must
  // work without it. A new callback that uses the runtime goes below this line. After an early
  // return the members and rows below stay unset, the theme row among them.
  if (!KivMessenger::isInitialized()) return s;
  s.session = [] { return KivMessenger::sessionOrNull(); };
  s.findUsername = usernameByEmail;
  s.cacheAvailable = [] { return KivMessenger::isAttachmentCacheAvailable(); };
  s.cacheSize = [] { return KivMessenger::attachmentCacheSizeBytes(); };
  s.clearCache = [] { return KivMessenger::clearAttachmentCache(); };
  s.isBotAdmin = roles.bots;
  s.isPlatformAdmin = roles.platform;
  s.testPush = [] { return KivMessenger::testPush(); };
  s.openSupportChat = supportRoom;
  // The screen and its services are made inside the factory, so nothing is taken from the runtime
  // if the settings page has gone. The draft becomes the composer's first text; an empty optional
  // sets none.
  s.openChat = [page](std::int64_t roomId, std::optional<QString> draft) {
    return openWith(*page, [roomId, draft] {
      kiv::messenger::ChatScreenParams params;
      params.roomId = roomId;
      params.initialComposerText = draft;
      return new kiv::messenger::ChatScreen(
          params, kiv::messenger::ChatScreenServices::fromRuntime(KivMessenger::runtime()));
    });
  };
  // The plain counterpart of `account`, for screens that need no string table passed in.
  const auto open = [page](std::function<QWidget*()> build) {
    return [page, build]() -> QCoro::Task<> { return openWith(*page, build); };
  };
  s.opens[SettingsRow::notifications] = open(
      [] { return new kiv::messenger::NotificationSettingsScreen(new kiv::messenger::NotificationSettingsModel({})); });
  s.opens[SettingsRow::callHistory] = [page]() -> QCoro::Task<> {
    QPointer<QWidget> from = *page;
    return openCallsJournal(from);
  };
  s.opens[SettingsRow::myBots] = open([] { return new kiv::messenger::MyBotsScreen(); });
  s.opens[SettingsRow::bots] = open([] { return new kiv::messenger::BotsAdminScreen(); });
  s.opens[SettingsRow::platform] = open([] { return new kiv::messenger::PlatformAdminScreen(); });
  s.opens[SettingsRow::stickers] = open([] { return new kiv::messenger::StickerPacksScreen(); });
  // The row gets an action only when both the theme controller and the glass gate exist, because
  // the model is built from the two together.
  if (themes && c.glass) {
    kiv::messenger::GlassEffectsGate* glass = c.glass;
    s.opens[SettingsRow::theme] = [page, themes, glass]() -> QCoro::Task<> {
      QPointer<QWidget> from = *page;
      return openWith(from, [themes, glass, from] {
        auto strings = QuorvaleL10n::ofOrEnglish(from);
        auto* screen = new ThemeSettingsScreen(new ThemeSettingsModel(themes, glass, strings));
        return screen;
      });
    };
  }
  s.opens[SettingsRow::people] = [page]() -> QCoro::Task<> {
    QPointer<QWidget> from = *page;
    return kiv::messenger::KivMessenger::openPeople(from);
  };
  s.opens[SettingsRow::contactCard] = [page]() -> QCoro::Task<> {
    QPointer<QWidget> from = *page;
    return kiv::messenger::openContactCardEditor(from);
  };
  // Support: the user's requests and tasks, and the support teams the user serves on.
  s.opens[SettingsRow::myRequests] = [page]() -> QCoro::Task<> { return openMyTicketsFrom(*page); };
  s.opens[SettingsRow::tasks] = [page]() -> QCoro::Task<> { return openTasksFrom(*page); };
  s.supportTeamMenu = std::make_shared<kiv::messenger::SupportTeamMenu>();
  // Reads the page holder at the moment of the call; the key is moved into the coroutine, which
  // keeps it for the length of the visit.
  s.openSupportTeam = [page](QString productKey) { return openSupportTeamFrom(*page, std::move(productKey)); };
  s.openObjectRooms = [page](QString productKey, QString title) {
    return openObjectRoomsFrom(*page, std::move(productKey), std::move(title));
  };
  s.opens[SettingsRow::myQr] = [page]() -> QCoro::Task<> {
    QPointer<QWidget> from = *page;
    return openMyQr(from);
  };
  return s;
}

}  // namespace

// Without a runtime both the page functions and the list factory stay empty, and only the docked
// bar is set. The table is captured by value in the list factory, so it lives as long as the
// options or a copy of them.
kiv::messenger::ChatsDesktopOptions chatsSectionOptions(std::shared_ptr<const QuorvaleL10n> strings) {
  kiv::messenger::ChatsDesktopOptions options;
  // With a running session the section shows the real chat list and chat pages; without one
  // (tests of the shell alone) it keeps its stand-ins.
  if (kiv::messenger::KivMessenger::isInitialized()) {
    options.chatPages.create = [](const kiv::messenger::ChatPageOptions& o) -> QWidget* {
      return new kiv::messenger::ChatScreen(
          chatParams(o),
          kiv::messenger::ChatScreenServices::fromRuntime(kiv::messenger::KivMessenger::runtime()));
    };
    options.chatPages.update = [](QWidget* page, const kiv::messenger::ChatPageOptions& o) {
      // The page arrives as a plain QWidget, so the cast makes sure it is a chat screen; another
      // kind is left untouched. chatParams carries no header inset, which is why that goes in
      // through its own setter.
      if (auto* chat = qobject_cast<kiv::messenger::ChatScreen*>(page)) {
        chat->setParams(chatParams(o));
        chat->setHeaderEndInset(o.headerEndInset);
      }
    };
    options.chatList = [strings] { return std::make_unique<ChatsScreenSlot>(strings); };
  }
  // Set in either case, because the bar needs no session: it follows the navigation scope and
  // hides itself outside the kebab mode.
  options.dockedNavBar = [] { return new DockedNavBar(); };
  return options;
}

kiv::messenger::GlassChatsDesktop* buildChatsSection(std::shared_ptr<const QuorvaleL10n> strings) {
  auto options = chatsSectionOptions(std::move(strings));
  auto* chats = new kiv::messenger::GlassChatsDesktop(std::move(options));
  QPointer<kiv::messenger::GlassChatsDesktop> target(chats);
  // The opener outlives this call and must not keep the section alive, hence the weak target. The
  // token names this one registration and is what the destroyed handler below gives back.
  const auto token = ExternalChatOpener::registerOpener(
      [target](std::int64_t roomId, std::optional<QString> eventId) {
        // A deleted section answers false, the same as an openExternal that did not take the chat.
        return target && target->openExternal(roomId, std::move(eventId));
      });
  // Only this registration is cleared: a newer section's stays.
  QObject::connect(chats, &QObject::destroyed, [token] { ExternalChatOpener::unregister(token); });
  return chats;
}

// The order matters: the builders are filled first, then moved into the shell, and the shell is
// noted in `home` last. `strings` is copied, so the caller's table need not outlive the call,
// while `state` is kept as a plain pointer by the settings builder and has to outlive the home.
QWidget* buildHomeScreen(QuorvaleAppState* state, const QuorvaleL10n& strings, QWidget* parent) {
  HomeSections sections;
  // The table of the home's surroundings once it hangs in them (a new language builds the
  // sections again), the one it was made with before.
  auto made = std::make_shared<QuorvaleL10n>(strings);
  // A shared holder for a pointer that is not known yet. The builders get copies of the same
  // holder, so setting it once at the end reaches them all; being weak inside, it does not keep
  // the shell alive.
  auto home = std::make_shared<QPointer<QWidget>>();
  // Until the shell's constructor has returned the holder is null, so a section built during
  // construction gets `made`. Sections built later ask the shell's surroundings first and fall
  // back to `made` when no table is found there.
  auto copy = [made, home]() -> std::shared_ptr<const QuorvaleL10n> {
    auto current = *home ? QuorvaleL10n::maybeOf(*home) : nullptr;
    return current ? current : made;
  };
  sections.chats = [copy] { return buildChatsSection(copy()); };
  sections.crm = [](QWidget* kebab) { return kiv::messenger::KivMessenger::crmView(kebab); };
  // The monitoring page takes its facade from the session on its first show; without a
  // running session (the shell alone in tests) the section keeps its placeholder.
  if (kiv::messenger::KivMessenger::isInitialized()) {
    sections.monitoring = [](QWidget* kebab, QWidget* docked) -> QWidget* {
      return new kiv::messenger::PulseScreen(kebab, docked);
    };
  }
  SessionRoles roles;
  // Asked before the shell exists, so the answers have a head start on the first visit to the
  // settings page.
  if (kiv::messenger::KivMessenger::isInitialized()) roles = {askedOnce(botAdminFlag), askedOnce(platformAdminFlag)};
  // The page made last: one made anew for another language takes its place on the page.
  auto lastSettings = std::make_shared<QPointer<SettingsScreen>>();
  sections.settings = [state, copy, roles, lastSettings] {
    // Each settings page has its own holder. The services own the holder and the holder points
    // weakly at the screen, so the two do not keep each other alive.
    auto page = std::make_shared<QPointer<QWidget>>();
    auto* model = new SettingsScreenModel(
        settingsInputs(state), programSettingsServices(page, programSettingsControllers().themes, state->auth(), roles),
        copy());
    auto* screen = new SettingsScreen(model, new GlassNavKebab());
    // Works while the earlier page still exists, so the new screen must be made before the old one
    // is deleted. On the first visit, or once the old page is gone, the pointer is null and the
    // new page keeps its own starting place. Storing the new screen must come after this read.
    if (*lastSettings) screen->keepScrollPlace((*lastSettings)->scrollPlace());
    *lastSettings = screen;
    *page = screen;
    // Fresh inputs whenever the accounts change.
    QPointer<SettingsScreenModel> target(model);
    // The screen is the context object, so Qt drops the connection when the screen is destroyed; a
    // page made again for a new language does not leave its old handler behind. The model is
    // watched separately, as it is a different object.
    QObject::connect(state->auth(), &EmailAuthController::changed, screen, [state, target] {
      if (target) target->setInputs(settingsInputs(state));
    });
    return screen;
  };
  // The parent, if given, owns the shell in the usual Qt way. The builders are moved in, so they
  // and what they captured live on inside the shell after this function returns.
  auto* shell = new GlassAppShell(std::move(sections), HomeSession::fromRuntime(), nullptr, parent);
  *home = shell;
  return shell;
}

}  // namespace quorvale
