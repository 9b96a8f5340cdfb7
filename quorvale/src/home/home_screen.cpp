#include "home/home_screen.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "home/glass_app_shell.h"
#include "home/glass_nav.h"
#include "root/app_root_view.h"
#include "root/links.h"
#include "workspace/chats_desktop.h"

namespace quorvale {

kiv::messenger::GlassChatsDesktop* buildChatsSection() {
  kiv::messenger::ChatsDesktopOptions options;
  options.dockedNavBar = [] { return new DockedNavBar(); };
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
  sections.chats = [] { return buildChatsSection(); };
  auto copy = std::make_shared<QuorvaleL10n>(strings);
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
