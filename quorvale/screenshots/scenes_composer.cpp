// The composer of the test server's demo room in both themes: a reply chip, the pending strip
// with two pictures and a file, and the mention list open over the field; and the insert
// picker's Emoji tab.
#include <QBuffer>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QVBoxLayout>

#include "async/testing.h"
#include "client/client.h"
#include "composer/composer_widget.h"
#include "composer/insert_picker.h"
#include "frame/application_frame.h"
#include "scene_server.h"
#include "screenshot_scene.h"
#include "testserver/avatar_files.h"
#include "testserver/bubbles_demo_seed.h"
#include "testserver/test_server.h"
#include "theme/theme_controller.h"
#include "utils/memory_key_value_store.h"

namespace {

using namespace kiv::messenger;
namespace proto = kiv::proto;
using namespace std::chrono_literals;


using qv::shots::wait;

// A coroutine that finishes at once. The composer's send callbacks must return a task, and this
// one lets them do so without sending anything.
QCoro::Task<> nothing() {
  co_return;
}

// One room serves both themes: start() fills it once and composerIn only reads from it. The server
// is declared before the client, so the client is destroyed first.
struct ComposerDemoRoom {
  kiv::testserver::TestServer server;
  std::shared_ptr<kiv::rpc::Client> client;
  QList<proto::RoomParticipant> participants;
  std::int64_t total = 0;
  std::optional<ChatMessage> replyTarget;
  QString replySender;

  // Signs a client in and copies out what the composer needs, so no request to the server is made
  // while the pictures are drawn. Any failed request ends it with false.
  bool start() {
    if (!server.listen()) return false;
    auto seed = server.seedDemo();
    // The seed takes the server's base URL, which is why listen() has to come first.
    const auto room =
        kiv::testserver::seedBubblesDemoRoom(server.model(), seed, server.baseUrl().toStdString());
    if (!qv::shots::signInClient(server, seed.demo, client)) return false;
    auto details = wait(client->messenger.getRoom(room.roomId));
    if (!details) return false;
    for (const auto& p : details->participants) participants.append(p);
    // The total is taken from the server's own count and not from the length of the list, which
    // the composer receives separately.
    total = details->totalParticipants;
    auto page = wait(client->messenger.listMessages(room.roomId, std::nullopt, 50));
    if (!page) return false;
    // Picks the first text message in the page that someone else wrote, that is not empty and
    // whose size is under 80, so it suits a reply chip. If none fits, replyTarget stays empty and
    // start() still succeeds.
    for (const auto& m : page->messages) {
      if (m.senderMessengerUserId != seed.demo.userId && m.msgType == "m.text" && !m.body.empty() &&
          m.body.size() < 80) {
        replyTarget = ChatMessage::fromServer(m);
        // The sender's name is looked up among the participants by Matrix id; with no match or no
        // display name it stays empty.
        for (const auto& p : participants) {
          if (p.matrixUserId == m.senderMatrixUserId)
            replySender = QString::fromStdString(p.displayName.value_or(""));
        }
        break;
      }
    }
    return true;
  }
};

// Draws a 160 by 120 diagonal gradient from a to b and returns it as PNG bytes, so the attachments
// need no files on disk.
QByteArray picture(QColor a, QColor b) {
  QImage image(160, 120, QImage::Format_RGB32);
  QPainter p(&image);
  QLinearGradient g(0, 0, 160, 120);
  g.setColorAt(0, a);
  g.setColorAt(1, b);
  p.fillRect(image.rect(), g);
  // Painting is ended before the image is encoded, so nothing is still drawing on it.
  p.end();
  QByteArray png;
  // The buffer writes directly into png, which holds the whole file once save() returns.
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return png;
}

// Builds a new frame and composer for one theme, brings the composer into the state to be shown,
// then grabs it. The steps depend on each other: the frame is shown before the focus is set, and
// the text is typed before the pop-up is awaited.
QImage composerIn(ComposerDemoRoom& demo, QuorvaleThemeId id) {
  ThemeController themes(std::make_shared<MemoryKeyValueStore>());
  auto outcome = kiv::async::testing::capture(themes.setTheme(id));
  kiv::async::drain();
  auto frame = quorvale::createApplicationFrame({.themes = &themes});
  auto* page = new QWidget;
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(0, 0, 0, 0);
  // The stretch takes the free height above, so the composer added later sits at the bottom as it
  // would under a feed.
  column->addStretch(1);
  frame->setContent(page);
  ComposerParams p;
  p.enabled = true;
  p.onSend = [](QString, MentionIds, std::optional<QString>) { return nothing(); };
  p.onSendAttachment = [](PickedAttachment, std::optional<QString>) { return nothing(); };
  p.participants = demo.participants;
  p.totalParticipants = demo.total;
  p.replyTo = demo.replyTarget;
  p.replySenderName = demo.replySender;
  p.onCancelReply = [] {};
  auto* composer = new ComposerWidget(p, {}, page);
  column->addWidget(composer);
  // Tall enough that the mention list opens over empty feed, not over the attachments.
  const QSize size(600, 660);
  frame->resize(size);
  frame->show();
  // The two pictures become attachments 0 and 1 and the PDF number 2. The thumbnail wait below
  // asks for 0 and 1, so a change in this order must be followed there.
  composer->model().addPending({picture(QColor(0xFF7043), QColor(0x8E24AA)),
                                QStringLiteral("image/png"), QStringLiteral("sunset.png")});
  composer->model().addPending({picture(QColor(0x26A69A), QColor(0x1E88E5)),
                                QStringLiteral("image/png"), QStringLiteral("harbour.png")});
  composer->model().addPending(
      {QByteArray("%PDF-1.4"), QStringLiteral("application/pdf"), QStringLiteral("contract.pdf")});
  composer->field()->setFocus();
  // The model is told of the focus directly too, so its state does not depend on the window system
  // granting real focus.
  composer->model().setFocused(true);
  composer->field()->setPlainText(QStringLiteral("Thanks! @"));
  // setPlainText leaves the cursor at the start of the text. Moving it to the end puts it right
  // after the "@", where a mention is being typed.
  composer->field()->moveCursor(QTextCursor::End);
  qv::shots::waitUntil("the typeahead pop-up", [&] { return composer->typeaheadPopup() != nullptr; });
  // The tiles' pictures are decoded on a worker.
  qv::shots::waitUntil(
      "the attachments' thumbnails",
      [&] { return !composer->model().pendingThumbnail(0).isNull() && !composer->model().pendingThumbnail(1).isNull(); });
  // Both waits cover data only; this pause leaves time for the pop-up and tiles to be laid out and
  // painted.
  qv::shots::settle(300);
  return qv::shots::grab(*frame, size);
}

// Needs no server: the sources are left empty and choosing something does nothing.
QImage pickerIn(QuorvaleThemeId id) {
  ThemeController themes(std::make_shared<MemoryKeyValueStore>());
  auto outcome = kiv::async::testing::capture(themes.setTheme(id));
  kiv::async::drain();
  auto frame = quorvale::createApplicationFrame({.themes = &themes});
  auto* page = new QWidget;
  auto* column = new QVBoxLayout(page);
  frame->setContent(page);
  // The sticker panel of the chat page stands in as an empty page here.
  StickerPanelFactory stickers = [](StickerPanelSources, std::function<void(StickerInsertion)>,
                                    std::function<void()>) { return new QWidget(); };
  // The page is passed as the parent, and the layout places the body in it, so it is freed
  // together with the frame.
  column->addWidget(makeInsertPickerBody(
      stickers, {}, true, false, [](ComposerInsertion) {}, page));
  const QSize size(440, 520);
  frame->resize(size);
  frame->show();
  qv::shots::settle(300);
  return qv::shots::grab(*frame, size);
}

}  // namespace

QV_SCREENSHOT_SCENE(composer, "composer") {
  ComposerDemoRoom demo;
  if (!demo.start()) return {};
  // The room is captured by reference and used for both themes, so the server is seeded once and
  // the two pictures show the same reply and participants.
  return qv::shots::inBothThemes([&](QuorvaleThemeId id) { return composerIn(demo, id); });
}

QV_SCREENSHOT_SCENE(insertPicker, "insert_picker") {
  return qv::shots::inBothThemes([](QuorvaleThemeId id) { return pickerIn(id); });
}
