// The bubbles of the test server's demo room, one message of every kind, in the Sunset and the
// White theme: markdown with code and a mention, a link preview, a picture, an album, a file, an
// audio row, a status card, contacts, a sticker, a reply, a forward, a task, reactions and a
// deleted message. Also the picture gallery, zoomed.
#include <QApplication>
#include <QBuffer>
#include <QLinearGradient>
#include <QPainter>
#include <QScrollArea>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <QWheelEvent>

#include "async/testing.h"
#include "bubbles/image_gallery.h"
#include "bubbles/message_bubble.h"
#include "client/client.h"
#include "frame/application_frame.h"
#include "messages/attachments/mxc_image_provider.h"
#include "messages/link_previews.h"
#include "scene_server.h"
#include "screenshot_scene.h"
#include "testserver/avatar_files.h"
#include "testserver/bubbles_demo_seed.h"
#include "testserver/test_server.h"
#include "theme/theme_controller.h"
#include "ui/image_cache.h"
#include "ui/relative_time.h"
#include "utils/memory_key_value_store.h"

namespace {

using namespace kiv::messenger;
namespace proto = kiv::proto;
using namespace std::chrono_literals;


// A free function with parameters by value: the coroutine keeps its own client and address until
// the download ends, even if the lambda that started it is gone by then.
QCoro::Task<proto::AttachmentBytes> fullOf(std::shared_ptr<kiv::rpc::Client> c, std::string url) {
  auto bytes = co_await c->messenger.downloadAttachment(url);
  co_return bytes;
}
QCoro::Task<proto::AttachmentBytes> thumbOf(std::shared_ptr<kiv::rpc::Client> c, std::string url,
                                            std::optional<std::int64_t> w, std::optional<std::int64_t> h) {
  auto bytes = co_await c->messenger.downloadAttachmentThumbnail(url, w, h);
  co_return bytes;
}

class Previews : public LinkPreviewRpc {
 public:
  explicit Previews(std::shared_ptr<kiv::rpc::Client> c) : client(std::move(c)) {}
  QCoro::Task<std::vector<proto::LinkPreviewView>> getLinkPreviews(std::vector<std::string> urls) override {
    // The work is passed to a static coroutine that holds the client itself, so a request under
    // way does not depend on this object staying alive.
    return ask(client, std::move(urls));
  }
  static QCoro::Task<std::vector<proto::LinkPreviewView>> ask(std::shared_ptr<kiv::rpc::Client> c,
                                                              std::vector<std::string> urls) {
    auto out = co_await c->messenger.getLinkPreviews(urls);
    co_return out;
  }
  std::shared_ptr<kiv::rpc::Client> client;
};

using qv::shots::wait;

// One seeded room that both themes draw, so the two pictures differ only in theme. start() has to
// return true before roomIn() uses it. The server is the first member and so is destroyed last,
// after the client and the preview store that call it.
struct DemoRoom {
  kiv::testserver::TestServer server;
  std::shared_ptr<kiv::rpc::Client> client;
  std::vector<ChatMessage> messages;  // oldest first
  std::shared_ptr<ParticipantsByMatrixId> byMatrix = std::make_shared<ParticipantsByMatrixId>();
  std::shared_ptr<ParticipantsByMessengerId> byId = std::make_shared<ParticipantsByMessengerId>();
  // Found from the demo user's own messages on the page; it stays empty when there are none, and
  // then no bubble counts as mine.
  std::string me;
  std::string albumId;
  std::shared_ptr<LinkPreviewStore> previews;
  // The shared image cache may hold earlier scenes' pictures: count this room's own.
  std::size_t cachedBefore = 0;

  bool start() {
    // Taken before anything is loaded. With 10 pictures cached here, roomIn() waits for 14: three
    // avatars and one preview picture. The second theme may find those four already cached, and
    // then only the pending downloads hold it back.
    cachedBefore = ImageCache::shared().memoryCount();
    if (!server.listen()) return false;
    auto seed = server.seedDemo();
    const auto room = kiv::testserver::seedBubblesDemoRoom(server.model(), seed, server.baseUrl().toStdString());
    albumId = room.albumId;
    if (!qv::shots::signInClient(server, seed.demo, client)) return false;
    auto page = wait(client->messenger.listMessages(room.roomId, std::nullopt, 50));
    if (!page) return false;
    // The page is newest first; messages of the same millisecond keep that order reversed.
    for (auto it = page->messages.rbegin(); it != page->messages.rend(); ++it) {
      messages.push_back(ChatMessage::fromServer(*it));
    }
    // The sort has to be stable. If A and then B were sent in the same millisecond, the page has
    // B, A and the loop above turns that into A, B; an unstable sort could swap them again.
    std::stable_sort(messages.begin(), messages.end(), [](const ChatMessage& a, const ChatMessage& b) {
      return a.serverTimestamp().millis() < b.serverTimestamp().millis();
    });
    std::vector<kiv::testserver::DemoSeed::Person> people = seed.contacts;
    // The demo user is not taken from the contacts but added here, so that own messages find their
    // sender too.
    people.push_back(seed.demo);
    for (const auto& m : page->messages) {
      for (const auto& p : people) {
        // Only people who wrote something on this page get an entry; a further message by the same
        // person writes the same entries again.
        if (m.senderMessengerUserId != p.userId) continue;
        proto::RoomParticipant r;
        r.messengerUserId = p.userId;
        r.matrixUserId = m.senderMatrixUserId;
        r.displayName = p.displayName;
        // The avatar is named after the part before the @: for an address starting with "mira@",
        // find gives 4 and the name is "mira".
        const QString avatarName = QString::fromStdString(p.email.substr(0, p.email.find('@')));
        r.avatarUrl = kiv::testserver::AvatarFiles::urlFor(server.baseUrl(), avatarName).toStdString();
        (*byMatrix)[QString::fromStdString(m.senderMatrixUserId)] = r;
        (*byId)[p.userId] = r;
        if (p.userId == seed.demo.userId) me = m.senderMatrixUserId;
      }
    }
    previews = std::make_shared<LinkPreviewStore>(std::make_shared<Previews>(client), kiv::async::Scheduler::real());
    return true;
  }
};

// Builds the whole column anew for each theme. The page and its bubbles belong to the frame and go
// with it at the return, after the picture is taken.
QImage roomIn(DemoRoom& demo, QuorvaleThemeId id) {
  ThemeController themes(std::make_shared<MemoryKeyValueStore>());
  auto outcome = kiv::async::testing::capture(themes.setTheme(id));
  kiv::async::drain();
  auto frame = quorvale::createApplicationFrame({.themes = &themes});
  auto* page = new QWidget;
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(0, 8, 0, 8);
  column->setSpacing(0);
  frame->setContent(page);  // the bubbles read the theme around them
  auto client = demo.client;
  // The downloaders hold the client by value, so a download that starts late still has it.
  FullDownloader full = [client](std::string url) { return fullOf(client, std::move(url)); };
  ThumbnailDownloader thumb = [client](std::string url, std::optional<std::int64_t> w,
                                       std::optional<std::int64_t> h) { return thumbOf(client, std::move(url), w, h); };
  // One shared copy of the messages serves the reply lookup of every bubble, instead of a copy of
  // the list in each.
  auto all = std::make_shared<std::vector<ChatMessage>>(demo.messages);
  auto folds = std::make_shared<QSet<QString>>();
  QString previousSender;
  bool albumShown = false;
  std::vector<MessageBubble*> bubbles;
  for (std::size_t i = 0; i < demo.messages.size(); ++i) {
    const ChatMessage& m = demo.messages[i];
    // The first message of the album draws all its tiles in one bubble, and the later ones are
    // skipped. The flag is not kept per album, so this works for a room with a single album.
    if (m.albumId() && albumShown) continue;
    MessageBubbleInputs in;
    in.message = m;
    in.isMine = m.senderMatrixUserId() == QString::fromStdString(demo.me);
    in.isGroup = true;
    in.linkPreviewStore = demo.previews;
    in.downloadFullSize = full;
    in.downloadThumbnail = thumb;
    in.participantsByMatrixId = demo.byMatrix;
    in.participantsByMessengerId = demo.byId;
    in.showSenderName = !in.isMine && m.senderMatrixUserId() != previousSender;
    // The name stands at the start of a run of messages and the avatar at its end. For senders A,
    // A, B the first message is followed by A and gets no avatar, the second is followed by B and
    // ends its run, and the third ends the list.
    const bool lastOfRun = i + 1 >= demo.messages.size() || demo.messages[i + 1].senderMatrixUserId() != m.senderMatrixUserId();
    in.showAvatar = !in.isMine && lastOfRun;
    in.readCount = 2;
    in.onLongPress = [](const ChatMessage&) {};
    in.onOpenImage = [](const proto::AttachmentRef&) {};
    in.onReplyTap = [](const QString&) {};
    in.onForwardSourceTap = [](const ForwardSource&) {};
    in.onOpenTask = [](const QString&, const QString&, const QString&, const QString&) {};
    in.onReactionTap = [](const QString&) {};
    in.onOpenThread = [] {};
    in.foldMemory = folds;
    // Searches the loaded page only; a reply to a message outside it gets no target.
    in.findReplyTarget = [all](const QString& id) -> std::optional<ChatMessage> {
      for (const auto& x : *all) {
        if (x.matrixEventId() == id) return x;
      }
      return std::nullopt;
    };
    // The message is recognised by how its text begins, so the seed's wording and this prefix have
    // to change together, or the picture loses its reactions and thread count.
    if (m.body().startsWith(QStringLiteral("**Release notes"))) {
      // Reactions as the messages controller would aggregate them.
      in.reactions = {ReactionGroup{QStringLiteral("👍"), 2, true}, ReactionGroup{QStringLiteral("🎉"), 1, false}};
      in.threadReplyCount = 4;
    }
    if (m.albumId()) {
      std::vector<AlbumTile> tiles;
      QString caption;
      for (const auto& x : demo.messages) {
        if (x.albumId() == m.albumId() && x.attachment()) tiles.push_back(UploadedTile{*x.attachment()});
        // A body equal to the file name is not a caption: "a.jpg" sent as a.jpg gives none, while
        // "The ridge" would be taken. If several tiles have a caption, the last one wins.
        if (x.albumId() == m.albumId() && !x.body().isEmpty() && x.attachment() &&
            x.body() != QString::fromStdString(x.attachment()->originalFilename)) {
          caption = x.body();
        }
      }
      in.albumTiles = tiles;
      in.albumCaption = caption;
      albumShown = true;
    }
    auto* bubble = new MessageBubble(page);
    // The bubble already has the page as its parent, and the page is in the frame, so the theme
    // can be read during the binding.
    bubble->bind(in);
    column->addWidget(bubble);
    bubbles.push_back(bubble);
    previousSender = m.senderMatrixUserId();
  }
  // Takes the height left over, so the bubbles keep their own heights at the top instead of
  // spreading over the page.
  column->addStretch(1);
  // There is no scroll area: the height has to hold the whole room, so a longer seed needs a
  // taller picture.
  const QSize size(600, 2900);
  frame->resize(size);
  frame->show();
  // Pictures, avatars and the preview arrive over loopback: the shared cache ends up with the
  // three contacts' avatars and the preview's picture (the own bubbles show no avatar).
  qv::shots::waitUntil("the bubbles' pictures to load", [&] { return MxcImageCache::instance().pendingCount() == 0 && ImageCache::shared().memoryCount() >= demo.cachedBefore + 4; });
  qv::shots::settle(400);
  // Pictures that arrived may have changed the bubbles' sizes. This only asks for a new layout;
  // the wait below gives the event loop time to carry it out before the grab.
  for (auto* b : bubbles) b->updateGeometry();
  qv::shots::settle(200);
  return qv::shots::grab(*frame, size);
}

}  // namespace

QV_SCREENSHOT_SCENE(bubbles, "bubbles") {
  registerRelativeTimeLocales();
  // Set before the first bubble can ask for a picture and reset after both themes are drawn, so
  // later scenes do not inherit it.
  MxcImageProvider::setEnvironment(
      {[] { return SessionBound<MessengerCacheStore>(); }, [] { return std::int64_t{-1}; }, &kiv::async::Scheduler::real()});
  DemoRoom demo;
  if (!demo.start()) return {};
  auto light = roomIn(demo, QuorvaleThemeId::paper);
  auto dark = roomIn(demo, QuorvaleThemeId::sunset);
  MxcImageProvider::resetEnvironment();
  return qv::shots::sideBySide({dark, light}, {QStringLiteral("Sunset"), QStringLiteral("White")});
}

namespace {

// A picture with fine detail, so the zoomed page shows whether it was decoded sharply.
QByteArray detailedPicture() {
  // Much larger than the gallery's window, so the picture fitted to it can be decoded small, and
  // zooming in leaves real detail for a larger decode.
  QImage image(2400, 1600, QImage::Format_RGB32);
  QPainter p(&image);
  QLinearGradient sky(0, 0, 0, 1600);
  sky.setColorAt(0, QColor(0x1d, 0x3b, 0x6f));
  sky.setColorAt(1, QColor(0xf2, 0x9e, 0x4c));
  p.fillRect(image.rect(), sky);
  p.setPen(QPen(QColor(255, 255, 255, 90), 2));
  for (int x = 0; x < 2400; x += 40) p.drawLine(x, 0, x, 1600);
  for (int y = 0; y < 1600; y += 40) p.drawLine(0, y, 2400, y);
  p.setPen(Qt::white);
  QFont font = p.font();
  font.setPixelSize(28);
  p.setFont(font);
  // Each label shows the point it is drawn at, from "40 × 60" to "2040 × 1500": six across and ten
  // down, so any zoomed part can be placed in the picture.
  for (int y = 60; y < 1600; y += 160) {
    for (int x = 40; x < 2400; x += 400) p.drawText(x, y, QStringLiteral("%1 × %2").arg(x).arg(y));
  }
  p.setBrush(QColor(0xff, 0xd1, 0x66));
  p.setPen(Qt::NoPen);
  // The sun's centre; the gallery scene works out its zoom point from the same 1700 and 520, so
  // the two have to change together.
  p.drawEllipse(QPoint(1700, 520), 180, 180);
  // Painting has to be finished before the image is encoded.
  p.end();
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

// Takes the bytes by value, so the coroutine has its own hold on them however late it runs.
QCoro::Task<proto::AttachmentBytes> pictureBytes(QByteArray png) {
  co_return proto::AttachmentBytes{std::vector<std::uint8_t>(png.begin(), png.end()), "image/png"};
}

}  // namespace

// The gallery's second of three pictures, zoomed with Ctrl+wheel around the sun and decoded
// again at the shown size.
QV_SCREENSHOT_SCENE(gallery_zoomed, "gallery-zoomed") {
  MxcImageProvider::setEnvironment(
      {[] { return SessionBound<MessengerCacheStore>(); }, [] { return std::int64_t{-1}; }, &kiv::async::Scheduler::real()});
  const QByteArray png = detailedPicture();
  FullDownloader full = [png](std::string) { return pictureBytes(png); };
  // The thumbnail is the full picture as well, whatever size is asked for, so the sharpness shown
  // depends on the decoding and not on a poorer source.
  ThumbnailDownloader thumb = [png](std::string, std::optional<std::int64_t>, std::optional<std::int64_t>) {
    return pictureBytes(png);
  };
  std::vector<proto::AttachmentRef> pictures(3);
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    // The number gives each picture an address of its own, though all three have the same content.
    pictures[i].mxcUrl = "mxc://shots/gallery" + std::to_string(i);
    pictures[i].mimeType = "image/png";
    pictures[i].originalFilename = "sunset.png";
  }
  const QSize size(900, 640);
  // The index counts from 0, so 1 opens the second picture, with a neighbour on either side.
  ChatImageGallery gallery(pictures, 1, thumb, full);
  gallery.resize(size);
  gallery.show();
  ZoomablePicture* page = gallery.currentPage();
  qv::shots::waitUntil("the gallery's picture to decode", [&] { return page && !page->decodedSize().isEmpty(); });
  // Kept from before the zoom, as the measure for telling the second decode from the first.
  const QSize fitted = page->decodedSize();
  const QRectF shown = page->zoom().shown();
  // Turns the sun's place in the picture into a place on the page. Were the picture fitted to 900
  // × 600 with 20 above it, the scale would be 0.375 and the sun at 637.5, 215.
  const QPointF sun(shown.left() + shown.width() * 1700 / 2400, shown.top() + shown.height() * 520 / 1600);
  // Six wheel notches of 120 each with Ctrl held, at one unchanging point: zooming around the sun
  // leaves it under the pointer, so the point need not be worked out again.
  for (int i = 0; i < 6; ++i) {
    QWheelEvent e(sun, page->mapToGlobal(sun), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::ControlModifier,
                  Qt::NoScrollPhase, false);
    // sendEvent handles the event before it returns and does not take it over, so an event on the
    // stack will do.
    QApplication::sendEvent(page, &e);
  }
  // The larger decode comes after the zoom itself; a grab before it would show the small decode
  // stretched.
  qv::shots::waitUntil("the zoomed picture to decode at its larger size", [&] { return page->decodedSize().width() > fitted.width(); });
  qv::shots::settle(200);
  auto image = qv::shots::grab(gallery, size);
  MxcImageProvider::resetEnvironment();
  return image;
}
