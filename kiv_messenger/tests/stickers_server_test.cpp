// Stickers against the loopback test server on virtual time: the facade's wire and its state
// errors, the server's sticker rules, and a sticker picked on a chat page that the other
// member's client can show; "My stickers" opens the packs page, which adds and refuses files.
#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QPushButton>
#include <QTabWidget>
#include <QTableView>
#include <QTimer>
#include <QToolButton>

#include "async/testing.h"
#include "chat/chat_route.h"
#include "chat/chat_screen.h"
#include "chat_actions/chat_actions_wiring.h"
#include "client/client.h"
#include "composer/composer_widget.h"
#include "messages/attachments/mxc_image_provider.h"
#include "messages/messages_controller.h"
#include "signed_in_runtime_fixture.h"
#include "stickers/kiv_messenger_stickers.h"
#include "stickers/sticker_packs_screen.h"
#include "stickers/sticker_picker_panel.h"
#include "widgets/navigator.h"

namespace kiv::messenger::testing {
namespace {

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using async::testing::capture;
using async::testing::runUntil;
using proto::Json;

// The two texts tell apart where a late call stops: this one comes from a facade kept past
// dispose, the next from asking a runtime for its facade. Both are compared whole, so a change of
// wording in the library has to be made here too.
const std::string kNoManager =
    "MessengerSessionManager отсутствует. KivMessenger.init() ещё не вызван или dispose() уже "
    "отработал.";
const std::string kNoStickers =
    "KivMessengerStickers отсутствует. KivMessenger.init() не вызван или dispose() уже отработал.";

// A single flat colour, so PNG output stays small while BMP, which is not compressed, grows with
// the area. The size tests below rely on that difference.
QByteArray imageBytes(int w, int h, const char* format) {
  QImage image(w, h, QImage::Format_ARGB32);
  image.fill(QColor(200, 120, 40));
  QByteArray out;
  QBuffer buffer(&out);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, format);
  return out;
}

proto::Bytes wire(const QByteArray& b) { return proto::Bytes(b.begin(), b.end()); }

class Stickers : public SignedInRuntimeFixture {
 protected:
  std::shared_ptr<KivMessengerStickers> facade() { return runtime->stickers(); }
  // Hands the refusal back instead of rethrowing as `finish` does. Success and an error of another
  // type both give nullopt, so callers check the result before reading the reason.
  template <class T>
  std::optional<proto::StickerRejectedException> refusalOf(QCoro::Task<T> task) {
    auto out = capture(std::move(task));
    EXPECT_TRUE(pump([&] { return out->done; }));
    return out->template errorAs<proto::StickerRejectedException>();
  }
};

TEST_F(Stickers, EveryOperationGoesOutInTableOrderAndTheServerKeepsThePacks) {
  auto s = facade();
  // Filled in by the createPack and addSticker steps and read by the later ones through reference
  // captures, so the steps work only in the order of the table.
  std::int64_t packId = 0, stickerId = 0;
  const QByteArray png = imageBytes(40, 30, "PNG");
  struct Step {
    const char* method;
    std::function<Json()> run;
  };
  const Step steps[] = {
      {"createPack", [&] {
         auto p = finish(s->createPack(u"Cats"_s));
         packId = *p.id;
         EXPECT_EQ(p.ownerMessengerUserId, me);
         return Json{{"name", "Cats"}};
       }},
      {"renamePack", [&] {
         const auto before = finish(s->listMyPacks()).at(0).pack.updatedAt;
         // The server stamps packs from its own clock. Without this move the rename could get the
         // same stamp as the creation, and the strict comparison below would fail.
         server->model().advanceTime(5s);
         auto p = finish(s->renamePack(packId, u"Kittens"_s));
         EXPECT_EQ(p.name, "Kittens");
         EXPECT_GT(p.updatedAt.micros, before.micros);
         return Json{{"packId", packId}, {"name", "Kittens"}};
       }},
      {"addSticker", [&] {
         auto st = finish(s->addSticker(packId, png, u"image/png"_s, u"happy"_s));
         stickerId = *st.id;
         // The call passes no dimensions, so 40 and 30 can only have been read from the PNG
         // itself.
         EXPECT_EQ(st.width, 40);
         EXPECT_EQ(st.height, 30);
         EXPECT_EQ(st.sizeBytes, png.size());
         finish(s->addSticker(packId, imageBytes(8, 8, "PNG"), u"image/png"_s, u"second"_s));
         // The loop looks at the last addSticker request, which is the second upload, hence the
         // alias "second". The "?" is never compared: an entry named bytes makes the loop check
         // key names and the alias only.
         return Json{{"packId", packId}, {"bytes", "?"}, {"mimeType", "image/png"}, {"alias", "second"}};
       }},
      {"listMyPacks", [&] {
         auto packs = finish(s->listMyPacks());
         EXPECT_EQ(packs.size(), 1u);
         EXPECT_EQ(packs.at(0).stickers.size(), 2u);
         EXPECT_EQ(packs.at(0).stickers.at(0).alias, "happy") << "by position";
         // The owner can download the picture.
         auto bytes = finish(runtime->client().messenger.downloadAttachment(packs.at(0).stickers.at(0).mxcUrl));
         EXPECT_EQ(bytes.bytes, wire(png));
         return Json::object();
       }},
      {"removeSticker", [&] {
         // `stickerId` belongs to "happy", so "second" stays and the next step deletes a pack that
         // still holds a sticker.
         finish(s->removeSticker(stickerId));
         EXPECT_EQ(finish(s->listMyPacks()).at(0).stickers.size(), 1u);
         return Json{{"stickerId", stickerId}};
       }},
      {"deletePack", [&] {
         finish(s->deletePack(packId));
         EXPECT_TRUE(finish(s->listMyPacks()).empty());
         return Json{{"packId", packId}};
       }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.method);
    const Json expected = step.run();
    // Steps also call listMyPacks for their own checks. Filtering by method and taking the last
    // request keeps those extra calls out of the comparison.
    const auto sent = server->http().requestsFor(u"sticker"_s, step.method);
    ASSERT_FALSE(sent.empty());
    Json body = sent.back().json();
    // The method name travels inside the body next to the arguments, while the table lists the
    // arguments alone.
    body.erase("method");
    if (expected.contains("bytes")) {
      std::vector<std::string> keys, want;
      for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
      for (auto it = expected.begin(); it != expected.end(); ++it) want.push_back(it.key());
      EXPECT_EQ(keys, want);
      EXPECT_EQ(body["alias"], expected["alias"]);
    } else {
      EXPECT_EQ(body.dump(), expected.dump());
    }
    EXPECT_TRUE(sent.back().header("authorization"));
  }
}

TEST_F(Stickers, StateErrorsSendNothingAndASessionIsHealedOnce) {
  // One failure is queued for this user. The first listMyPacks is refused as not authenticated,
  // the repeat gets through, and the caller sees a plain empty list; that makes the two requests
  // counted below.
  server->dispatcher().failNextFor(me, "sticker", "listMyPacks",
                                  proto::MessengerNotAuthenticatedException(std::string("stale")));
  EXPECT_TRUE(finish(facade()->listMyPacks()).empty());
  EXPECT_EQ(sent("sticker", "listMyPacks"), 2);

  // Held across the dispose to show what an old facade does. It also keeps the object alive, so
  // the last check cannot be fooled by a new facade at the same address.
  auto kept = facade();
  EXPECT_EQ(KivMessenger::stickers(), kept);
  finish(runtime->dispose());
  EXPECT_EQ(stateError([&] { runtime->stickers(); }), kNoStickers);
  EXPECT_EQ(stateError([&] { KivMessenger::stickers(); }), kNoStickers);
  // Counted after the dispose and compared after the failed call, so an equal number means that
  // createPack stopped before the network.
  const auto before = requestsTo({"sticker"});
  auto out = capture(kept->createPack(u"x"_s));
  ASSERT_TRUE(pump([&] { return out->done; }));
  auto e = out->errorAs<async::StateError>();
  ASSERT_TRUE(e);
  EXPECT_EQ(std::string(e->what()), kNoManager);
  EXPECT_EQ(requestsTo({"sticker"}), before);

  // A runtime that was never initialised gives the same error as a disposed one.
  MessengerRuntime idle(serverRuntimeOptions(server->baseUrl(), std::nullopt, &sched));
  EXPECT_EQ(stateError([&] { idle.stickers(); }), kNoStickers);
  initRuntime();
  EXPECT_NE(facade(), kept);
}

TEST_F(Stickers, TheServerRefusesWithAReasonAndAReadableDetail) {
  auto s = facade();
  const auto bob = account("bob@example.test", "Bob");
  // Made straight in the server's model, as Bob has no client in this test.
  const auto bobs = server->model().createStickerPack(bob, "Bob's");
  const auto pack = *finish(s->createPack(u"Mine"_s)).id;
  finish(s->addSticker(pack, imageBytes(8, 8, "PNG"), u"image/png"_s, u"taken"_s));
  // Low enough for one row to break it and high enough for the tiny 8 x 8 pictures, so the other
  // rows are refused for their own reason and not for size.
  server->model().setMaxStickerBytes(4096);
  struct Case {
    const char* what;
    std::int64_t pack;
    QByteArray bytes;
    QString alias;
    const char* reason;
  };
  // The size row is a BMP of 300 x 300 pixels at 3 bytes each, about 270,000 bytes against 4096.
  // The GIF signature in front makes the bytes start like a GIF, and the reason expected is the
  // size.
  const Case cases[] = {
      {"text called a picture", pack, QByteArray("hello, not a picture"), u"ok"_s, "unsupported_type"},
      {"a JPEG", pack, imageBytes(8, 8, "JPG"), u"ok"_s, "unsupported_type"},
      {"over the size limit", pack, imageBytes(300, 300, "BMP").prepend("GIF89a"), u"ok"_s, "too_large"},
      {"capitals in the alias", pack, imageBytes(8, 8, "PNG"), u"Cat"_s, "bad_alias"},
      {"a dash in the alias", pack, imageBytes(8, 8, "PNG"), u"my-cat"_s, "bad_alias"},
      {"the alias again", pack, imageBytes(8, 8, "PNG"), u"taken"_s, "duplicate_alias"},
      {"another user's pack", *bobs.id, imageBytes(8, 8, "PNG"), u"ok"_s, "pack_not_found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row goes out labelled image/png, so the text and the JPEG are refused for what their
    // bytes are and not for the label.
    auto refused = refusalOf(s->addSticker(c.pack, c.bytes, u"image/png"_s, c.alias));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->reason, c.reason);
    EXPECT_FALSE(refused->detail.empty());
  }
  EXPECT_EQ(refusalOf(s->renamePack(*bobs.id, u"mine now"_s))->reason, "pack_not_found");
  EXPECT_EQ(refusalOf(s->deletePack(*bobs.id))->reason, "pack_not_found");
  EXPECT_EQ(server->model().listMyStickerPacks(bob).size(), 1u) << "Bob's pack is untouched";
  // The one left is "taken" from the set-up: no refused upload was stored.
  EXPECT_EQ(finish(s->listMyPacks()).at(0).stickers.size(), 1u);
}

// Runs `act` on the first modal window that shows.
void whenModalShows(std::function<void(QWidget*)> act) {
  // Arm this before the click that opens the window, because the click does not return until the
  // window closes. The timer runs on real time and polls until a modal appears, so one left unused
  // would act on a later window.
  auto* timer = new QTimer();
  timer->setInterval(5);
  QObject::connect(timer, &QTimer::timeout, [timer, act] {
    QWidget* up = QApplication::activeModalWidget();
    if (!up) return;
    // Stopped before `act`, which may run the event loop itself; a timer still ticking would call
    // `act` again on the same window.
    timer->stop();
    timer->deleteLater();
    act(up);
  });
  timer->start();
}

QCoro::Task<std::optional<QString>> answerWith(QString text) { co_return text; }
QCoro::Task<AttachmentPickOutcome> pickedFile(QByteArray bytes, QString mime, QString name) {
  AttachmentPickOutcome out;
  out.attachments = {PickedAttachment{bytes, mime, name}};
  co_return out;
}

// The count limits: the change past a limit is refused with its reason, the packs page shows
// the server's detail as sent, and nothing is stored.
TEST_F(Stickers, PacksAndStickersPastTheirLimitsAreRefusedAndShownAsSent) {
  auto s = facade();
  auto& m = server->model();
  // The set-up fills both limits exactly: two packs, and two stickers in the first. The next
  // change of either kind is the first one too many.
  m.setMaxStickerPacks(2);
  m.setMaxStickersPerPack(2);
  const auto full = *finish(s->createPack(u"Full"_s)).id;
  finish(s->addSticker(full, imageBytes(8, 8, "PNG"), u"image/png"_s, u"one"_s));
  finish(s->addSticker(full, imageBytes(8, 8, "PNG"), u"image/png"_s, u"two"_s));
  finish(s->createPack(u"Second"_s));

  std::vector<QString> snacks;
  StickerPacksServices services;
  services.pickFile = [](int) { return pickedFile(imageBytes(8, 8, "PNG"), u"image/png"_s, u"three.png"_s); };
  // A prompt without initial text is the one for a new pack's name and gets "Third"; otherwise the
  // suggested text is accepted unchanged.
  services.prompt = [](StickerPrompt p) { return answerWith(p.initial.isEmpty() ? u"Third"_s : p.initial); };
  services.snackHost = [&]() -> std::function<void(QString)> { return [&](QString t) { snacks.push_back(t); }; };
  StickerPacksScreen page(services);
  ASSERT_TRUE(pump([&] { return page.model().load() == StickerPacksModel::Load::ready; }));

  struct Case {
    const char* what;
    std::function<QCoro::Task<>()> onPage;
    std::function<QCoro::Task<proto::Sticker>()> direct;  // null: a pack is asked for
    const char* reason;
    const char* detail;
  };
  const Case cases[] = {
      {"a third pack", [&] { return page.model().createPack(); }, nullptr, "too_many_packs",
       "You can have at most 2 packs"},
      {"a third sticker", [&] { return page.model().addSticker(full); },
       [&] { return s->addSticker(full, imageBytes(8, 8, "PNG"), u"image/png"_s, u"three"_s); },
       "too_many_stickers", "A pack holds at most 2 stickers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // createPack returns a pack and so does not fit the sticker-typed `direct`; a null there
    // selects it. Each limit is thus hit twice, through the facade for the reason and through the
    // page for the text shown.
    auto refused = c.direct ? refusalOf(c.direct()) : refusalOf(s->createPack(u"Third"_s));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->reason, c.reason);
    EXPECT_EQ(refused->detail, c.detail);
    // Leaves just this row's messages, so the comparison below also proves that the refusal is
    // shown once.
    snacks.clear();
    finish(c.onPage());
    ASSERT_TRUE(pump([&] { return !page.model().busy(); }));
    EXPECT_EQ(snacks, std::vector<QString>{QString::fromUtf8(c.detail)});
  }
  const auto packs = finish(s->listMyPacks());
  ASSERT_EQ(packs.size(), 2u);
  EXPECT_EQ(packs.at(0).stickers.size(), 2u);
  // Other reports may be present; the test fails only on one tagged with a screen, as a refusal
  // shown to the user is not to be reported as a screen error.
  for (const auto& e : reporter->entries) EXPECT_EQ(e.tags.count("kiv.screen"), 0u) << e.text;

  // Removing one makes room again.
  finish(s->removeSticker(*packs.at(0).stickers.at(1).id));
  // "three" was refused twice above, so its success also shows that a refused upload does not keep
  // the alias taken.
  EXPECT_EQ(finish(s->addSticker(full, imageBytes(8, 8, "PNG"), u"image/png"_s, u"three"_s)).alias, "three");
}

TEST_F(Stickers, APickedStickerReachesTheOtherClientAndMyStickersManagesThePacks) {
  const auto bob = account("bob@example.test", "Bob");
  auto& m = server->model();
  const auto room = m.addDirectRoom(me, bob);
  // Makes the room's count 1, so the wait for 2 further down means that the sticker was stored.
  m.postMessage(room, bob, "Hi!");
  auto s = facade();
  const auto pack = *finish(s->createPack(u"Faces"_s)).id;
  const auto face = finish(s->addSticker(pack, imageBytes(64, 64, "PNG"), u"image/png"_s, u"grin"_s));

  Navigator navigator;
  navigator.stack()->resize(520, 700);
  navigator.stack()->show();
  QPointer<ChatScreen> page;
  ChatActionsWiringServices wiring;
  wiring.runtime = runtime.get();
  navigator.push(
      [&]() -> QWidget* {
        page = new ChatScreen(ChatScreenParams{.roomId = room}, ChatScreenServices::fromRuntime(*runtime));
        new ChatActionsWiring(*page, wiring);
        return page;
      },
      chatRouteName(room));
  // `newest` below uses std::get on this state, which throws unless the messages are ready.
  ASSERT_TRUE(pump([&] { return page && std::holds_alternative<MessagesReady>(page->model().controller()->state()); }));

  // The insert picker's second tab lists the pack; a tap sends the sticker.
  bool picked = false;
  whenModalShows([&](QWidget* sheet) {
    auto* tabs = sheet->findChild<QTabWidget*>(u"insertPicker"_s);
    ASSERT_TRUE(tabs);
    tabs->setCurrentIndex(1);
    auto* panel = sheet->findChild<StickerPickerPanel*>();
    ASSERT_TRUE(panel);
    ASSERT_TRUE(pump([&] { return panel->state() == StickerPickerPanel::State::ready; }));
    // The pack's only sticker sits in row 1, not row 0; the stored content checked below confirms
    // that this row is the right one.
    Q_EMIT panel->grid()->clicked(panel->grid()->model()->index(1, 0));
    picked = true;
  });
  page->composer()->findChild<QToolButton*>(u"composer-emoji-button"_s)->click();
  // A failed ASSERT inside the lambda leaves only the lambda, so this flag is what stops the test
  // when the pick did not happen.
  ASSERT_TRUE(picked);
  const auto newest = [&] { return std::get<MessagesReady>(page->model().controller()->state()).messages.at(0); };
  // Checked before the wait for the server: the chat already lists the sticker by the time the
  // picker has closed.
  EXPECT_EQ(newest().msgType(), u"kiv.sticker"_s);
  ASSERT_TRUE(pump([&] { return m.messageCount(room) == 2; }));
  const auto stored = m.listMessages(bob, room, std::nullopt, 1).messages.at(0);
  ASSERT_TRUE(stored.content);
  const Json content = Json::parse(std::string(stored.content->begin(), stored.content->end()));
  EXPECT_EQ(content["kiv.sticker"].dump(), (Json{{"id", *face.id}, {"packId", pack}, {"alias", "grin"}}).dump());

  // Bob's client loads the picture of the sticker he received.
  auto other = signInRuntime("bob@example.test");
  // The download callbacks hold their own reference, so the client stays alive for as long as the
  // provider may call it.
  auto client = other->sharedClient();
  MxcImageProvider provider(
      QString::fromStdString(face.mxcUrl), std::nullopt, std::nullopt, true,
      [client](std::string url, std::optional<std::int64_t> w, std::optional<std::int64_t> h) {
        return client->messenger.downloadAttachmentThumbnail(url, w, h);
      },
      [client](std::string url) { return client->messenger.downloadAttachment(url); });
  EXPECT_EQ(finish(provider.load()).size(), QSize(64, 64));
  // His own send of Ann's sticker is refused.
  testserver::OutgoingMessage theft;
  theft.roomId = room;
  theft.msgType = "kiv.sticker";
  theft.clientTxnId = "theft";
  theft.stickerId = face.id;
  // Bob may download the picture, as just shown, but sending it takes a sticker he is allowed to
  // use.
  EXPECT_THROW(m.sendMessage(bob, theft), proto::StickerRejectedException);
  // The fixture's TearDown ends only its own runtime, so this second one has to be disposed here.
  finish(other->dispose());

  // "My stickers" pushes the packs page.
  whenModalShows([&](QWidget* sheet) {
    auto* tabs = sheet->findChild<QTabWidget*>(u"insertPicker"_s);
    tabs->setCurrentIndex(1);
    sheet->findChild<QPushButton*>(u"sticker-picker-manage"_s)->click();
  });
  page->composer()->findChild<QToolButton*>(u"composer-emoji-button"_s)->click();
  ASSERT_TRUE(pump([&] { return navigator.depth() == 2; }));
  EXPECT_EQ(navigator.topRouteName(), u"stickerPacks"_s);
  EXPECT_TRUE(qobject_cast<StickerPacksScreen*>(navigator.topRoute()->page));
  navigator.pop();

  // The page adds a PNG and shows the server's refusal of an oversized GIF as it is.
  std::vector<QString> snacks;
  StickerPacksServices services;
  QByteArray file = imageBytes(32, 32, "PNG");
  QString mime = u"image/png"_s, name = u"Big Smile.png"_s;
  // Captures by reference: reassigning `file`, `mime` and `name` further down changes what the
  // same page picks next.
  services.pickFile = [&](int) { return pickedFile(file, mime, name); };
  services.prompt = [](StickerPrompt p) { return answerWith(p.initial); };
  services.snackHost = [&]() -> std::function<void(QString)> { return [&](QString t) { snacks.push_back(t); }; };
  StickerPacksScreen packs(services);
  ASSERT_TRUE(pump([&] { return packs.model().load() == StickerPacksModel::Load::ready; }));
  finish(packs.model().addSticker(pack));
  ASSERT_TRUE(pump([&] { return packs.model().load() == StickerPacksModel::Load::ready && !packs.model().busy(); }));
  ASSERT_EQ(packs.model().packs().at(0).stickers.size(), 2u);
  // The suggested alias comes from the file name: "Big Smile.png" loses its extension, goes to
  // lower case and gets an underscore for the space, which fits the server's ban on capitals.
  EXPECT_EQ(packs.model().packs().at(0).stickers.at(1).alias, "big_smile");
  EXPECT_TRUE(snacks.empty());

  m.setMaxStickerBytes(1024);
  // 200 x 200 pixels at 3 bytes come to about 120,000 bytes, far over the new limit of 1024, which
  // the server's text gives as 1 KB.
  file = imageBytes(200, 200, "BMP").prepend("GIF89a");
  mime = u"image/gif"_s;
  name = u"huge.gif"_s;
  finish(packs.model().addSticker(pack));
  EXPECT_EQ(snacks, std::vector<QString>{u"The image is larger than 1 KB"_s}) << "the server's detail, as sent";
  for (const auto& e : reporter->entries) EXPECT_EQ(e.tags.count("kiv.screen"), 0u) << e.text;
  // Ends the chat's model while the runtime still exists; TearDown disposes the runtime after the
  // locals of this test are gone.
  page->model().dispose();
}

}  // namespace
}  // namespace kiv::messenger::testing
