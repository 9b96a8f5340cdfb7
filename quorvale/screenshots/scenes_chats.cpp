// The chat list screens against the demo seed with its support inbox: the wide list with its
// folder rows in English and Russian, the list while searching with its message section, and
// the support inbox with its chips.
#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPointer>
#include <QTemporaryDir>

#include "async/testing.h"
#include "bubbles/bubble_rules.h"
#include "chats/chats_widgets.h"
#include "frame/application_frame.h"
#include "runtime/kiv_messenger.h"
#include "runtime/messenger_runtime.h"
#include "chats_demo.h"
#include "screenshot_scene.h"
#include "runtime_test_support.h"
#include "signed_in_auth.h"
#include "session/auth_token_provider.h"
#include "testserver/test_server.h"
#include "theme/theme_controller.h"
#include "ui/theme_access.h"
#include "utils/memory_key_value_store.h"

namespace {

using namespace kiv::messenger;
namespace proto = kiv::proto;

using qv::shots::ChatsDemo;

// One size for the list, the search and the inbox, so their pictures line up when placed side by
// side.
const QSize kChatsSize(460, 820);

// Each call starts a demo of its own, so no picture inherits state from an earlier one. A demo
// that fails to start gives a null image.
QImage wideList(std::shared_ptr<const quorvale::QuorvaleL10n> strings,
               QuorvaleThemeId theme = QuorvaleThemeId::sunset) {
  ChatsDemo demo;
  if (!demo.start(std::move(strings), true, theme)) return {};
  // Gives layout, painting and any animation time to finish; grabbing at once could catch the
  // window halfway.
  qv::shots::settle(300);
  return qv::shots::grab(*demo.frame, kChatsSize);
}

}  // namespace

QV_SCREENSHOT_SCENE(chatsWideEn, "chats-wide-en") {
  return wideList(std::make_shared<quorvale::QuorvaleL10nEn>());
}

QV_SCREENSHOT_SCENE(chatsWideRu, "chats-wide-ru") {
  return wideList(std::make_shared<quorvale::QuorvaleL10nRu>());
}

QV_SCREENSHOT_SCENE(chatsWideWhite, "chats-wide-white") {
  // The two pictures are made one after the other, each with its own demo, and captions are
  // matched to them by position.
  return qv::shots::sideBySide({wideList(std::make_shared<quorvale::QuorvaleL10nEn>(), QuorvaleThemeId::paper),
                                wideList(std::make_shared<quorvale::QuorvaleL10nRu>(), QuorvaleThemeId::paper)},
                               {QStringLiteral("White · English"), QStringLiteral("White · Русский")});
}

// The main scenes at the asked language and text size (scripts/screenshots.sh renders them at
// 130 % in both languages).
QV_SCREENSHOT_SCENE_ON_REQUEST(mainChats, "main-chats") {
  // The language is the one asked for, or English if none was; the strings are created anew for
  // each theme, since wideList takes them over.
  return qv::shots::inBothThemes([](QuorvaleThemeId id) {
    return wideList(quorvale::QuorvaleL10n::forLanguage(qv::shots::languageOr(UiLanguage::en)), id);
  });
}

// With the keyboard moved from the field onto the first match, as Down moves it.
QV_SCREENSHOT_SCENE(chatsSearching, "chats-search") {
  return qv::shots::inBothThemes([](QuorvaleThemeId theme) -> QImage {
    ChatsDemo demo;
    if (!demo.start(std::make_shared<quorvale::QuorvaleL10nEn>(), true, theme)) return {};
    auto& m = demo.screen->model();
    // Search is opened before the field is looked up by its object name; if no such field is
    // found, the scene gives up with a null image.
    m.openSearch();
    const QString query = QStringLiteral("team");
    auto* field = demo.screen->findChild<QLineEdit*>(QStringLiteral("chatsSearchField"));
    if (!field) return {};
    field->setText(query);
    // QLineEdit does not emit textEdited when its text is set from code, so the model is handed
    // the query directly as well.
    m.editQuery(query);
    // Message hits arrive later than the text is set, and the message section needs them, so the
    // scene waits for at least one.
    qv::shots::waitUntil("message search hits", [&m] { return !m.messageSearch().hits().empty(); });
    demo.frame->resize(kChatsSize);
    demo.frame->show();
    // Qt shows keyboard focus only in the active window, so the frame is made active before the
    // key press and given time to settle.
    QApplication::setActiveWindow(demo.frame.get());
    qv::shots::settle(100);
    QKeyEvent down(QEvent::KeyPress, Qt::Key_Down, Qt::NoModifier);
    // sendEvent delivers straight to the field and returns once it is handled, so the event can
    // live on the stack and does not depend on where the focus is.
    QApplication::sendEvent(field, &down);
    qv::shots::settle(300);
    return qv::shots::grab(*demo.frame, kChatsSize);
  });
}

QV_SCREENSHOT_SCENE(supportInbox, "chats-support-inbox") {
  ChatsDemo demo;
  if (!demo.start(std::make_shared<quorvale::QuorvaleL10nEn>(), false)) return {};
  // The inbox works on the chat list screen's own controller, so it shares the rooms already
  // loaded instead of loading a second set.
  auto& controller = demo.screen->model().controller();
  quorvale::FolderChatsServices services;
  // Rooms come from this demo's runtime, while the message search goes through the static
  // KivMessenger entry point.
  services.rooms = demo.runtime->boundRooms();
  services.searchMessages = [](QString text, std::int64_t limit) {
    return KivMessenger::searchAllMessages(std::move(text), limit);
  };
  auto* inbox = new quorvale::FolderChatsScreen(controller, "support:1", QStringLiteral("Quorvale"),
                                                services,
                                                std::make_shared<quorvale::QuorvaleL10nEn>());
  // The look is worked out from the inbox itself, so the widget must exist first; it is set before
  // the frame shows the inbox.
  inbox->setStageLook(qv::shots::stageLook(inbox));
  demo.frame->setContent(inbox);
  qv::shots::settle(300);
  return qv::shots::grab(*demo.frame, kChatsSize);
}
