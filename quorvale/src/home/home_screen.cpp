#include "home/home_screen.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "async/detach.h"
#include "bubbles/bubble_rules.h"
#include "calls/calls_history_screen.h"
#include "calls/missed_calls_badge.h"
#include "chat/chat_screen.h"
#include "chats/chats_screen_model.h"
#include "chats/chats_widgets.h"
#include "home/glass_app_shell.h"
#include "home/glass_nav.h"
#include "root/app_root_view.h"
#include "root/invitation_share.h"
#include "root/links.h"
#include "screens/pulse_screen.h"
#include "runtime/kiv_messenger.h"
#include "theme/kiv_messenger_theme.h"
#include "ui/theme_access.h"
#include "workspace/chats_desktop.h"

namespace quorvale {

namespace {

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
  if (!screen) co_return;
  co_await openCallsJournal(screen);
  auto badge = MissedCallsBadge::instance();
  co_await badge->markSeen();
  if (screen) co_await badge->refresh();
}

// The chat list screen as the chats section lends it to the sidebar or the narrow layout.
class ChatsScreenSlot final : public kiv::messenger::ChatListSlot {
 public:
  explicit ChatsScreenSlot(std::shared_ptr<const QuorvaleL10n> strings)
      : screen_(new ChatsScreen(appChatsServices(kiv::messenger::KivMessenger::runtime()), strings)) {
    // The new-chat screen's invitation: copied with a snack bar (the desktop has no share sheet).
    screen_->shareInvitation = [strings](QWidget* screen) {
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
    screen_->setStageLook(
        {[](const std::optional<QString>& stage, const kiv::messenger::KivL10n& texts) {
           return kiv::messenger::taskStageLabel(stage, texts);
         },
         [screen](const std::optional<QString>& stage) {
           return kiv::messenger::taskStageColor(stage, kiv::messenger::schemeOf(screen));
         }});
  }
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

}  // namespace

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
      if (auto* chat = qobject_cast<kiv::messenger::ChatScreen*>(page)) {
        chat->setParams(chatParams(o));
        chat->setHeaderEndInset(o.headerEndInset);
      }
    };
    options.chatList = [strings] { return std::make_unique<ChatsScreenSlot>(strings); };
  }
  options.dockedNavBar = [] { return new DockedNavBar(); };
  return options;
}

kiv::messenger::GlassChatsDesktop* buildChatsSection(std::shared_ptr<const QuorvaleL10n> strings) {
  auto options = chatsSectionOptions(std::move(strings));
  auto* chats = new kiv::messenger::GlassChatsDesktop(std::move(options));
  QPointer<kiv::messenger::GlassChatsDesktop> target(chats);
  const auto token = ExternalChatOpener::registerOpener(
      [target](std::int64_t roomId, std::optional<QString> eventId) {
        return target && target->openExternal(roomId, std::move(eventId));
      });
  // Only this registration is cleared: a newer section's stays.
  QObject::connect(chats, &QObject::destroyed, [token] { ExternalChatOpener::unregister(token); });
  return chats;
}

QWidget* buildHomeScreen(QuorvaleAppState* state, const QuorvaleL10n& strings) {
  HomeSections sections;
  auto copy = std::make_shared<QuorvaleL10n>(strings);
  sections.chats = [copy] { return buildChatsSection(copy); };
  sections.crm = [](QWidget* kebab) { return kiv::messenger::KivMessenger::crmView(kebab); };
  // The monitoring page takes its facade from the session on its first show; without a
  // running session (the shell alone in tests) the section keeps its placeholder.
  if (kiv::messenger::KivMessenger::isInitialized()) {
    sections.monitoring = [](QWidget* kebab, QWidget* docked) -> QWidget* {
      return new kiv::messenger::PulseScreen(kebab, docked);
    };
  }
  sections.settings = [state, copy] {
    auto* page = new QWidget();
    page->setObjectName(QStringLiteral("profileSection"));
    auto* column = new QVBoxLayout(page);
    auto* header = new QHBoxLayout();
    header->addWidget(new GlassNavKebab());
    header->addStretch(1);
    column->addLayout(header);
    column->addWidget(buildReadyPage(state, *copy), 1);
    return page;
  };
  return new GlassAppShell(std::move(sections));
}

}  // namespace quorvale
