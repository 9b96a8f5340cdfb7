// The sticker views over faked surroundings, offscreen: the alias and preview rules, the packs
// page (loading, the guarded change, busy, prompts and questions), the picker panel (packs, grid
// layout, pictures, Retry, tiles in sight) and the composer's sticker inputs.
#include <gtest/gtest.h>

#include <set>

#include <QApplication>
#include <QBuffer>
#include <QDialog>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTabWidget>
#include <QTableView>
#include <QTimer>
#include <QToolButton>

#include "async/completion.h"
#include "async/detach.h"
#include "async/testing.h"
#include "composer/composer_widget.h"
#include "i18n/kiv_l10n.h"
#include "stickers/sticker_packs_screen.h"
#include "stickers/sticker_picker_panel.h"
#include "ui/shared_components.h"

namespace kiv::messenger {
namespace {

using namespace Qt::StringLiterals;
using async::testing::capture;
using async::testing::runUntil;
using Packs = std::vector<proto::StickerPackView>;

// Encodes a one-colour picture in memory, so the tests need no image files. The default red is
// only a filler, since the tests look at sizes and at whether decoding works, not at colours.
QByteArray pngOf(int w, int h, QColor colour = Qt::red) {
  QImage image(w, h, QImage::Format_ARGB32);
  image.fill(colour);
  QByteArray out;
  QBuffer buffer(&out);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return out;
}

proto::Sticker sticker(std::int64_t id, std::int64_t packId, std::string alias) {
  proto::Sticker s;
  s.id = id;
  s.packId = packId;
  s.mxcUrl = "mxc://t/" + std::to_string(id);
  s.mimeType = "image/png";
  s.alias = std::move(alias);
  return s;
}

// Sticker ids run on from the pack id times 1000 unless `firstSticker` is given, with 0 meaning
// not given. pack(2, "Zoo", 3) holds 2000, 2001 and 2002 with the aliases s2000 to s2002. A pack
// of more than 1000 stickers would run into the ids of the next pack.
proto::StickerPackView pack(std::int64_t id, std::string name, int stickers, std::int64_t firstSticker = 0) {
  proto::StickerPackView v;
  v.pack.id = id;
  v.pack.name = std::move(name);
  for (int i = 0; i < stickers; ++i) {
    const auto sid = (firstSticker ? firstSticker : id * 1000) + i;
    v.stickers.push_back(sticker(sid, id, "s" + std::to_string(sid)));
  }
  return v;
}

// Runs `act` on the first popup or modal window that shows.
void whenModalShows(std::function<void(QWidget*)> act) {
  // Polling from a timer also works when the call that opens the window blocks in an event loop of
  // its own, so arm this before that call.
  auto* timer = new QTimer();
  timer->setInterval(5);
  QObject::connect(timer, &QTimer::timeout, [timer, act] {
    QWidget* up = QApplication::activeModalWidget();
    if (!up) return;
    // Stopped before `act` runs, because `act` may turn the event loop and a later tick would then
    // run it a second time. The delete is deferred since the timer's own slot, which holds `act`,
    // is still running.
    timer->stop();
    timer->deleteLater();
    act(up);
  });
  timer->start();
}

// Drives a task to its end and expects it not to throw. The ASSERT macros return from this helper
// only, so after a failure here the calling test still goes on.
template <class T>
void finishNow(QCoro::Task<T> task) {
  auto out = capture(std::move(task));
  ASSERT_TRUE(runUntil([&] { return out->done; }));
  ASSERT_FALSE(out->error);
}

// A window that is not a QDialog, or a null pointer, is left alone, as the cast then gives null.
void closeModal(QWidget* up) {
  if (auto* d = qobject_cast<QDialog*>(up)) d->reject();
}

// The rows pin the rules one by one. Only the last extension is cut, so "__a  b__.tar.gz" keeps
// its "tar"; a leading dot does not start an extension, so ".png" gives "png". Capitals are
// lowered, runs of other characters become one underscore, and underscores at the ends go. A name
// with no Latin letters or digits gives an empty alias.
TEST(StickerRules, AliasFromFileName) {
  const std::pair<const char*, const char*> cases[] = {
      {"Happy Cat.PNG", "happy_cat"}, {"Котик.png", ""},     {"my..cat__.gif", "my_cat"},
      {".png", "png"},                {"grumpy", "grumpy"}, {"__a  b__.tar.gz", "a_b_tar"},
  };
  for (const auto& [name, alias] : cases) {
    EXPECT_EQ(stickerAliasFromFilename(QString::fromUtf8(name)), QString::fromUtf8(alias)) << name;
  }
}

TEST(StickerRules, PreviewIsDecodedAtItsHeightAndABrokenFileGivesNothing) {
  const QImage big = decodeStickerPreview(pngOf(960, 480));
  // The height is capped at 96, and 960x480 keeps its 2:1 shape at 192x96.
  EXPECT_EQ(big.size(), QSize(192, 96));
  // No wider than three heights; a sliver that would not show a pixel high is refused, not
  // grown to hundreds of megabytes.
  EXPECT_EQ(decodeStickerPreview(pngOf(4000, 100)).size(), QSize(288, 7));
  // Fitted to the 288 limit, a picture 8192 wide and 1 high would be about 0.04 of a pixel high,
  // so it comes back null. The 4000x100 one scales to 7.2 rows and is kept as 7.
  EXPECT_TRUE(decodeStickerPreview(pngOf(8192, 1)).isNull());
  EXPECT_TRUE(decodeStickerPreview(QByteArray("not a picture at all")).isNull());
  // The awaitable form reports undecodable bytes the same way, as a null image in its value and
  // not as an exception.
  auto out = capture(stickerPreview(QByteArray(2048, 'x')));
  ASSERT_TRUE(runUntil([&] { return out->done; }));
  EXPECT_TRUE(out->value->isNull());
}

// The quotation marks around the pack name belong to the translated text and differ by language,
// while the alias stands between colons in both.
TEST(StickerRules, DeleteQuestionsInBothLanguages) {
  const auto en = KivL10n::forLanguage(UiLanguage::en);
  const auto ru = KivL10n::forLanguage(UiLanguage::ru);
  EXPECT_EQ(en->stickersDeletePackQuestion(u"Cats"_s), u"Delete “Cats” together with its stickers?"_s);
  EXPECT_EQ(ru->stickersDeletePackQuestion(u"Cats"_s), u"Удалить «Cats» вместе со стикерами?"_s);
  EXPECT_EQ(en->stickersRemoveQuestion(u"cat"_s), u"Delete sticker :cat:?"_s);
  EXPECT_EQ(ru->stickersRemoveQuestion(u"cat"_s), u"Удалить стикер :cat:?"_s);
}

// ---- the packs page

// A facade whose calls the test answers; every call is counted.
struct FakeStickers {
  // The closures put into the facade hold a raw pointer to this object. It must stay at its
  // address and outlive every task they start, so do not copy or move it after construction.
  std::shared_ptr<KivMessengerStickers> facade = std::make_shared<KivMessengerStickers>();
  int lists = 0;
  std::vector<std::string> calls;
  std::optional<async::Completion<Packs>> pendingList;
  Packs packs;
  bool failList = false;
  std::optional<async::Completion<void>> change;  // the next change waits for it when set
  std::vector<QString> names;
  struct Added {
    std::int64_t packId;
    QByteArray bytes;
    QString mime;
    QString alias;
  };
  std::vector<Added> added;

  // A static coroutine that takes the object as a parameter: parameters are copied into the
  // coroutine frame, while lambda captures stay in the closure and can be gone by the time the
  // coroutine resumes.
  static QCoro::Task<Packs> listing(FakeStickers* f) {
    // Counted before the wait or the throw, so a load that fails is counted too.
    ++f->lists;
    if (f->pendingList) {
      Packs p = co_await *f->pendingList;
      co_return p;
    }
    if (f->failList) throw std::runtime_error("offline");
    Packs copy = f->packs;  // a member named in co_return would be moved out
    co_return copy;
  }
  // Notes the call before it waits, so a test can see that a change has started while it is still
  // held. Failing the completion throws out of the co_await here and on into the caller's task.
  static QCoro::Task<> changing(FakeStickers* f, std::string what) {
    f->calls.push_back(what);
    if (f->change) co_await *f->change;
  }
  FakeStickers() {
    facade->listMyPacks = [this] { return listing(this); };
    // The outer lambda is no coroutine; it calls a captureless one and hands over what that needs
    // as parameters. A coroutine lambda with captures would read them through a closure that may
    // no longer exist after a suspension.
    facade->createPack = [this](QString name) -> QCoro::Task<proto::StickerPack> {
      return [](FakeStickers* f, QString n) -> QCoro::Task<proto::StickerPack> {
        f->names.push_back(n);
        auto step = changing(f, "createPack");
        co_await std::move(step);
        co_return proto::StickerPack{};
      }(this, name);
    };
    // Shares `names` with createPack, so a test that uses both tells them apart by `calls`.
    facade->renamePack = [this](std::int64_t, QString name) -> QCoro::Task<proto::StickerPack> {
      return [](FakeStickers* f, QString n) -> QCoro::Task<proto::StickerPack> {
        f->names.push_back(n);
        auto step = changing(f, "renamePack");
        co_await std::move(step);
        co_return proto::StickerPack{};
      }(this, name);
    };
    facade->deletePack = [this](std::int64_t) { return changing(this, "deletePack"); };
    // The arguments are recorded at the call itself, outside the coroutine, and so are there to
    // check even while the change is held.
    facade->addSticker = [this](std::int64_t packId, QByteArray bytes, QString mime, QString alias) {
      added.push_back({packId, bytes, mime, alias});
      return [](FakeStickers* f) -> QCoro::Task<proto::Sticker> {
        auto step = changing(f, "addSticker");
        co_await std::move(step);
        co_return proto::Sticker{};
      }(this);
    };
    facade->removeSticker = [this](std::int64_t) { return changing(this, "removeSticker"); };
  }
};

// Stands in for the prompt with an answer that is ready at once; an empty optional means the
// prompt was closed without one.
QCoro::Task<std::optional<QString>> answer(std::optional<QString> text) { co_return text; }
QCoro::Task<bool> yes() { co_return true; }
QCoro::Task<AttachmentPickOutcome> picked(AttachmentPickOutcome outcome) { co_return outcome; }

// Records what the page asks and says. The services point back into the rig, so declare it before
// the page or model that uses them; it is then destroyed after them.
struct PageRig {
  FakeStickers fake;
  std::vector<QString> snacks;
  std::vector<ErrorTags> reports;
  std::vector<StickerPrompt> prompts;
  std::vector<QString> questions;
  // Padded with spaces so that a test can see the answer being trimmed before it reaches the
  // facade.
  std::optional<QString> reply = u"  Cats  "_s;
  // Left empty it stands for a file dialog in which nothing was picked.
  AttachmentPickOutcome pick;
  bool hostPresent = true;

  StickerPacksServices services() {
    StickerPacksServices s;
    s.facade = fake.facade;
    s.prompt = [this](StickerPrompt p) {
      prompts.push_back(p);
      return answer(reply);
    };
    // Every question is recorded and then answered with yes, so a test sees both the wording and
    // the change that follows it.
    s.confirm = [this](QString q) {
      questions.push_back(q);
      return yes();
    };
    s.pickFile = [this](int max) {
      // A sticker is added from one file at a time, and a page that asked for more would fail the
      // test here.
      EXPECT_EQ(max, 1);
      return picked(pick);
    };
    // Works in two steps: the call looks for somewhere to show a message, and the function it
    // returns shows the text. An empty function means there is no such place.
    s.snackHost = [this]() -> std::function<void(QString)> {
      if (!hostPresent) return {};
      return [this](QString t) { snacks.push_back(t); };
    };
    // Keeps the tags only, as the tests check how often an error is reported and under which tags.
    s.reportError = [this](std::exception_ptr, const ErrorTags& tags) { reports.push_back(tags); };
    return s;
  }
};

// The condition is never true, so this turns the event loop for the full 30 ms. It serves checks
// that something did not happen, for which there is no condition to wait on.
void pauseRealTime() { runUntil([] { return false; }, std::chrono::milliseconds(30)); }

TEST(StickerPacksPage, LoadFailureRetryAndEmptyState) {
  PageRig rig;
  rig.fake.failList = true;
  StickerPacksScreen page(rig.services());
  page.resize(480, 640);
  page.show();
  pauseRealTime();
  auto* message = page.findChild<QLabel*>(u"sticker-packs-message"_s);
  auto* retry = page.findChild<QPushButton*>(u"sticker-packs-retry"_s);
  // Stops the test here if either widget is missing, since the lines below dereference both.
  ASSERT_TRUE(message && retry);
  EXPECT_EQ(page.model().load(), StickerPacksModel::Load::failed);
  EXPECT_EQ(message->text(), u"Could not load stickers"_s);
  EXPECT_TRUE(retry->isVisible());
  EXPECT_TRUE(rig.reports.empty()) << "a failed load is not reported";

  rig.fake.failList = false;
  retry->click();
  pauseRealTime();
  // The first load that failed plus the one started by Retry.
  EXPECT_EQ(rig.fake.lists, 2);
  EXPECT_EQ(message->text(), u"You have no stickers yet\n\nCreate a pack and put your own images in it — PNG, WebP or GIF."_s);
  auto* create = page.findChild<QPushButton*>(u"sticker-packs-create"_s);
  ASSERT_TRUE(create && create->isVisible());
  EXPECT_EQ(create->text(), u"New pack"_s);
  EXPECT_FALSE(retry->isVisible());
  create->click();
  pauseRealTime();
  ASSERT_EQ(rig.fake.names.size(), 1u);
  EXPECT_EQ(rig.fake.names[0], u"Cats"_s) << "the answer is trimmed";
  EXPECT_EQ(rig.prompts.at(0).title, u"New pack"_s);
  EXPECT_EQ(rig.prompts.at(0).label, u"Pack name"_s);
}

TEST(StickerPacksPage, CardsInServerOrderAndAnEmptyPackShowsOnlyItsAddTile) {
  PageRig rig;
  // Pack 2 comes before pack 1 on purpose: a page that sorted by id would fail the order check
  // below.
  rig.fake.packs = {pack(2, "Zoo", 3), pack(1, "Empty", 0)};
  StickerPacksScreen page(rig.services());
  page.resize(480, 640);
  page.show();
  pauseRealTime();
  const auto cards = page.findChildren<QFrame*>(u"stickerPackCard"_s);
  ASSERT_EQ(cards.size(), 2);
  EXPECT_EQ(cards[0]->property("packId").toLongLong(), 2);
  EXPECT_EQ(cards[1]->findChild<QLabel*>(u"stickerPackCount"_s)->text(), u"0"_s);
  EXPECT_TRUE(cards[1]->findChildren<QToolButton*>(u"stickerTile"_s).isEmpty());
  ASSERT_TRUE(cards[1]->findChild<QToolButton*>(u"stickerAddTile"_s));
  const auto tiles = cards[0]->findChildren<QToolButton*>(u"stickerTile"_s);
  ASSERT_EQ(tiles.size(), 3);
  EXPECT_EQ(tiles[0]->toolTip(), plainToolTip(u":s2000:"_s));
  // No client in this test: the alias stands in for the picture.
  EXPECT_TRUE(tiles[0]->findChild<QLabel*>(u"stickerTileAlias"_s)->isVisible());
  // Tiles have a fixed size, and the next one starts at 72 + 8 = 80 pixels from the left edge of
  // this one.
  EXPECT_EQ(tiles[0]->size(), QSize(72, 72));
  EXPECT_EQ(tiles[1]->x() - tiles[0]->x(), 80) << "72 wide, 8 apart";
}

// The guarded change, one row per outcome: what reloads, what shows, what is reported.
TEST(StickerPacksPage, GuardedChangeOutcomes) {
  // The closed outcomes close the model while the change is still held, so the result arrives when
  // there is no page to refresh.
  enum class Outcome { success, rejected, other, closedThenSuccess, closedThenRejected, closedThenOther };
  struct Case {
    Outcome outcome;
    int reloads;
    std::vector<QString> snacks;
    std::size_t reports;
  };
  const Case cases[] = {
      {Outcome::success, 1, {}, 0},
      {Outcome::rejected, 0, {u"Too big, sorry"_s}, 0},
      {Outcome::other, 0, {u"Something went wrong. Try again"_s}, 1},
      // The page gone: success says nothing, a failure is still told.
      {Outcome::closedThenSuccess, 0, {}, 0},
      {Outcome::closedThenRejected, 0, {u"Too big, sorry"_s}, 0},
      {Outcome::closedThenOther, 0, {u"Something went wrong. Try again"_s}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.outcome));
    PageRig rig;
    rig.fake.packs = {pack(1, "Cats", 1)};
    // Held open so that the test can look at the busy state, and close the model, before it
    // decides how the change ends.
    rig.fake.change = async::Completion<void>();
    StickerPacksModel model(rig.services());
    pauseRealTime();
    // Taken after the pause, so that loading at the start does not count as a reload.
    const int before = rig.fake.lists;
    auto running = capture(model.removeSticker(rig.fake.packs[0].stickers[0]));
    pauseRealTime();
    ASSERT_EQ(rig.fake.calls, std::vector<std::string>{"removeSticker"});
    EXPECT_TRUE(model.busy());
    if (c.outcome == Outcome::closedThenSuccess || c.outcome == Outcome::closedThenRejected ||
        c.outcome == Outcome::closedThenOther) {
      model.close();
    }
    if (c.outcome == Outcome::rejected || c.outcome == Outcome::closedThenRejected) {
      // The refusal carries a code and a text, and the text is what the user reads. Any other
      // error, such as "boom" below, stays out of sight behind the general message and is reported
      // instead.
      rig.fake.change->fail(proto::StickerRejectedException("too_large", "Too big, sorry"));
    } else if (c.outcome == Outcome::other || c.outcome == Outcome::closedThenOther) {
      rig.fake.change->fail(std::runtime_error("boom"));
    } else {
      rig.fake.change->complete();
    }
    ASSERT_TRUE(runUntil([&] { return running->done; }));
    pauseRealTime();
    EXPECT_EQ(rig.fake.lists - before, c.reloads);
    EXPECT_EQ(rig.snacks, c.snacks);
    ASSERT_EQ(rig.reports.size(), c.reports);
    if (c.reports) {
      // The report names the screen and nothing else; the comparison is exact, so an added tag
      // fails it.
      EXPECT_EQ(rig.reports[0], (ErrorTags{{"kiv.screen", "stickerPacks"}}));
    }
    // Busy is checked only on an open model; for a closed one the test asks nothing of it.
    if (!model.closed()) {
      EXPECT_FALSE(model.busy());
    }
  }
}

TEST(StickerPacksPage, WhileBusyASecondChangeIsIgnoredAndTheControlsAreOff) {
  PageRig rig;
  rig.fake.packs = {pack(1, "Cats", 2)};
  // Keeps the first change running through all the checks below, until it is completed near the
  // end.
  rig.fake.change = async::Completion<void>();
  StickerPacksScreen page(rig.services());
  page.resize(480, 640);
  page.show();
  pauseRealTime();
  auto first = capture(page.model().deletePack(rig.fake.packs[0].pack));
  pauseRealTime();
  ASSERT_TRUE(page.model().busy());
  auto second = capture(page.model().createPack());
  pauseRealTime();
  // The ignored change finishes at once and does not queue behind the first, so its caller is
  // never left waiting.
  EXPECT_TRUE(second->done);
  EXPECT_EQ(rig.fake.calls, std::vector<std::string>{"deletePack"});
  EXPECT_FALSE(page.findChild<QToolButton*>(u"sticker-packs-add-pack"_s)->isEnabled());
  EXPECT_FALSE(page.findChild<QToolButton*>(u"stickerPackMenu"_s)->isEnabled());
  EXPECT_FALSE(page.findChild<QToolButton*>(u"stickerAddTile"_s)->isEnabled());
  EXPECT_FALSE(page.findChild<QToolButton*>(u"stickerTile"_s)->isEnabled());
  // The one question belongs to the delete, asked before its call went out.
  EXPECT_EQ(rig.questions, std::vector<QString>{u"Delete “Cats” together with its stickers?"_s});
  rig.fake.change->complete();
  ASSERT_TRUE(runUntil([&] { return first->done; }));
  pauseRealTime();
  EXPECT_FALSE(page.model().busy());
  EXPECT_TRUE(page.findChild<QToolButton*>(u"sticker-packs-add-pack"_s)->isEnabled());
}

// The page closed while its change ran: the refusal's reason still reaches the window the user
// is looking at.
TEST(StickerPacksPage, ARefusalAfterThePageClosedIsToldOnTheWindow) {
  // Declared before the window, so the fake outlives the page and the change that is still
  // running.
  PageRig rig;
  rig.fake.packs = {pack(1, "Cats", 1)};
  rig.fake.change = async::Completion<void>();
  auto services = rig.services();
  // With no host given, the page has to find the window's snack bar by itself, which is the path
  // under test.
  services.snackHost = nullptr;  // the page's own: the window's snack bar
  QWidget window;
  window.resize(480, 640);
  auto* page = new StickerPacksScreen(std::move(services), &window);
  page->resize(480, 640);
  window.show();
  pauseRealTime();
  auto running = capture(page->model().removeSticker(rig.fake.packs[0].stickers[0]));
  pauseRealTime();
  ASSERT_EQ(rig.fake.calls, std::vector<std::string>{"removeSticker"});
  // Deleted while the removal is suspended, so the coroutine resumes without its page and must not
  // rely on it to reach the window.
  delete page;
  rig.fake.change->fail(proto::StickerRejectedException("in_use", "The sticker is in use"));
  ASSERT_TRUE(runUntil([&] { return running->done; }));
  EXPECT_EQ(SnackBarHost::of(&window).currentText(), u"The sticker is in use"_s);
}

TEST(StickerPacksPage, BlankAnswersAndAnEmptyPickMakeNoCall) {
  PageRig rig;
  rig.fake.packs = {pack(1, "Cats", 1)};
  StickerPacksModel model(rig.services());
  pauseRealTime();
  // Spaces alone and a closed prompt count alike as no answer.
  for (auto reply : {std::optional<QString>(u"   "_s), std::optional<QString>()}) {
    rig.reply = reply;
    finishNow(model.createPack());
    finishNow(model.renamePack(rig.fake.packs[0].pack));
  }
  rig.reply = u"cat"_s;
  // The rig's pick is empty, so this ends before the prompt although an answer is ready.
  finishNow(model.addSticker(1));  // nothing picked
  EXPECT_TRUE(rig.fake.calls.empty());
  // Two answers times two calls, create and rename, make four prompts; the add contributes none.
  EXPECT_EQ(rig.prompts.size(), 4u) << "no prompt without a picked file";
  EXPECT_EQ(rig.prompts[1].initial, u"Cats"_s) << "rename starts from the current name";
}

TEST(StickerPacksPage, AddingAStickerOffersTheAliasAndSendsThePickersType) {
  PageRig rig;
  rig.fake.packs = {pack(1, "Cats", 0)};
  StickerPacksModel model(rig.services());
  pauseRealTime();
  const QByteArray bytes = pngOf(8, 8);
  // The bytes and the name say PNG while the type says GIF, so the check below can tell the
  // picker's type from one worked out from the file.
  rig.pick.attachments = {PickedAttachment{bytes, u"image/gif"_s, u"Happy Cat.PNG"_s}};
  rig.reply = u" happy_cat "_s;
  finishNow(model.addSticker(1));
  ASSERT_EQ(rig.prompts.size(), 1u);
  // Offered from the file name: "Happy Cat.PNG" becomes happy_cat.
  EXPECT_EQ(rig.prompts[0].initial, u"happy_cat"_s);
  EXPECT_EQ(rig.prompts[0].hint, u"Lowercase latin letters, digits and underscore"_s);
  EXPECT_EQ(rig.prompts[0].preview, bytes);
  ASSERT_EQ(rig.fake.added.size(), 1u);
  EXPECT_EQ(rig.fake.added[0].alias, u"happy_cat"_s);
  EXPECT_EQ(rig.fake.added[0].mime, u"image/gif"_s) << "the picker's type, unchanged";
  EXPECT_EQ(rig.fake.added[0].bytes, bytes);
}

TEST(StickerPacksPage, PromptShowsABrokenPictureForAnUndecodableFile) {
  QWidget host;
  host.show();
  auto out = capture(showStickerPrompt(&host, {.title = u"Add sticker"_s, .preview = QByteArray("junk")}));
  // Looked up without turning the event loop, so the dialog has to be open by the time the task
  // first suspends.
  auto* dialog = host.findChild<QDialog*>(u"stickerPrompt"_s);
  ASSERT_TRUE(dialog);
  auto* preview = dialog->findChild<QLabel*>(u"stickerPromptPreview"_s);
  ASSERT_TRUE(preview);
  // Decoding ends later than the dialog opens. The property becomes valid once there is a verdict,
  // and the next line checks which one it is.
  ASSERT_TRUE(runUntil([&] { return preview->property("broken").isValid(); }));
  EXPECT_TRUE(preview->property("broken").toBool());
  EXPECT_FALSE(preview->pixmap().isNull());
  dialog->reject();
  ASSERT_TRUE(runUntil([&] { return out->done; }));
  // The outer optional says that the task gave a value, the inner one that the user gave an
  // answer; only the inner one is empty.
  EXPECT_FALSE(out->value->has_value()) << "closed: no answer";
}

// ---- the picker panel

struct PanelRig {
  // Serves packs and pictures to the panel and notes what it asks for. Its sources hold a raw
  // pointer to the rig, so the rig must outlive the panel.
  Packs packs;
  bool fail = false;
  int loads = 0;
  // A set, so asking twice for one picture counts once.
  std::set<std::string> requested;
  std::set<std::string> broken;
  std::vector<std::int64_t> picks;

  static QCoro::Task<Packs> load(PanelRig* r) {
    ++r->loads;
    if (r->fail) throw std::runtime_error("offline");
    Packs copy = r->packs;
    co_return copy;
  }
  static QCoro::Task<proto::AttachmentBytes> download(PanelRig* r, std::string url) {
    // Noted before the refusal, so that a broken picture still counts as asked for.
    r->requested.insert(url);
    if (r->broken.count(url)) throw proto::AttachmentAccessDeniedException(url);
    // Encoded once and shared by all downloads, since one test asks for many pictures.
    static const QByteArray png = pngOf(16, 16);
    co_return proto::AttachmentBytes{.bytes = proto::Bytes(png.begin(), png.end()), .contentType = "image/png"};
  }
  StickerPanelSources sources() {
    StickerPanelSources s;
    s.loadPacks = [this] { return load(this); };
    s.downloadFullSize = [this](std::string url) { return download(this, url); };
    // Thumbnails and full pictures end up in the same record, so a test need not know which of the
    // two the panel chose.
    s.downloadThumbnail = [this](std::string url, std::optional<std::int64_t>, std::optional<std::int64_t>) {
      return download(this, url);
    };
    return s;
  }
};

TEST(StickerPanel, GridColumnsAndTileWidths) {
  // Tiles are 4 apart: 4 x 68 + 3 x 4 = 284 and 2 x 73 + 4 = 150. The rows fit the fewest columns
  // whose tile is no wider than 76, so 76 stays one column while 77 splits into two of (77 - 4) /
  // 2, rounded down to 36. A very narrow panel still gets one column.
  const std::tuple<int, int, int> cases[] = {{284, 4, 68}, {150, 2, 73}, {76, 1, 76}, {77, 2, 36}, {10, 1, 10}};
  for (const auto& [width, columns, tile] : cases) {
    const auto l = stickerGridLayout(width);
    EXPECT_EQ(l.columns, columns) << width;
    EXPECT_EQ(l.tile, tile) << width;
  }
}

TEST(StickerPanel, EmptyPacksAreLeftOutAndWithoutAManageHandlerNoButton) {
  PanelRig rig;
  // There are packs but none with a sticker, and the panel treats that as having no stickers at
  // all.
  rig.packs = {pack(1, "Empty", 0), pack(2, "Later", 0)};
  StickerPickerPanel panel(rig.sources(), [](proto::Sticker) {});
  panel.resize(300, 300);
  panel.show();
  pauseRealTime();
  EXPECT_EQ(panel.findChild<QLabel*>(u"sticker-picker-message"_s)->text(), u"You have no stickers yet"_s);
  EXPECT_FALSE(panel.findChild<QPushButton*>(u"sticker-picker-retry"_s)->isVisible());
  EXPECT_FALSE(panel.findChild<QWidget*>(u"sticker-picker-manage"_s));
  EXPECT_FALSE(panel.findChild<QWidget*>(u"sticker-picker-divider"_s));

  bool managed = false;
  // This panel is never shown: the button must exist from construction and work without a load.
  StickerPickerPanel managing(rig.sources(), [](proto::Sticker) {}, [&] { managed = true; });
  auto* button = managing.findChild<QPushButton*>(u"sticker-picker-manage"_s);
  ASSERT_TRUE(button);
  EXPECT_EQ(button->text(), u"My stickers"_s);
  // The capsule stands on its own under the grid, with no rule drawn over it.
  EXPECT_FALSE(managing.findChild<QWidget*>(u"sticker-picker-divider"_s));
  button->click();
  EXPECT_TRUE(managed);
}

TEST(StickerPanel, LoadsOnceWhenShownAgainOnlyOnRetryAndPicksTheWholeRecord) {
  PanelRig rig;
  rig.fail = true;
  rig.packs = {pack(1, "Empty", 0), pack(2, "Cats", 5)};
  std::vector<proto::Sticker> picks;
  StickerPickerPanel panel(rig.sources(), [&](proto::Sticker s) { picks.push_back(s); });
  EXPECT_EQ(rig.loads, 0) << "not before it shows";
  panel.resize(300, 400);
  panel.show();
  pauseRealTime();
  // Hiding and showing must not start another load, not even after a failed one; only Retry does.
  panel.hide();
  panel.show();
  pauseRealTime();
  EXPECT_EQ(rig.loads, 1);
  EXPECT_EQ(panel.state(), StickerPickerPanel::State::failed);
  EXPECT_EQ(panel.findChild<QLabel*>(u"sticker-picker-message"_s)->text(), u"Could not load stickers"_s);
  rig.fail = false;
  panel.findChild<QPushButton*>(u"sticker-picker-retry"_s)->click();
  pauseRealTime();
  EXPECT_EQ(rig.loads, 2);
  ASSERT_EQ(panel.state(), StickerPickerPanel::State::ready);
  auto* grid = panel.grid();
  // One header row for the pack that has stickers, then its tiles.
  const int columns = panel.layoutNow().columns;
  // The division rounds up, so a last row that is only partly filled still counts. With 4 columns,
  // 5 stickers take 2 rows and the header makes 3.
  EXPECT_EQ(grid->model()->rowCount(), 1 + (5 + columns - 1) / columns);
  EXPECT_EQ(grid->model()->data(grid->model()->index(0, 0)).toString(), u"Cats"_s);
  // Row 0 is the header, so row 1 column 1 is the second sticker, 2001. The signal is emitted
  // directly, which spares the test from finding the tile on screen.
  Q_EMIT grid->clicked(grid->model()->index(1, 1));
  ASSERT_EQ(picks.size(), 1u);
  EXPECT_EQ(picks[0].id, 2001);
  EXPECT_EQ(picks[0].mxcUrl, "mxc://t/2001");
  EXPECT_EQ(grid->model()->data(grid->model()->index(1, 1), Qt::ToolTipRole).toString(), plainToolTip(u":s2001:"_s));
}

// The scroll bar shows only while there is something to scroll (no full-length handle over a
// short pack), and the columns keep their width whether it shows or not.
TEST(StickerPanel, TheScrollBarShowsOnlyWithMoreToSeeAndTheColumnsStay) {
  std::vector<std::pair<int, int>> columnsAndTile;
  // Three stickers fit the panel without scrolling and 200 do not; the two rounds differ in
  // nothing else.
  for (int stickers : {3, 200}) {
    SCOPED_TRACE(stickers);
    PanelRig rig;
    rig.packs = {pack(9, "Moods", stickers)};  // pictures no other test asks for (they are cached)
    StickerPickerPanel panel(rig.sources(), [](proto::Sticker) {});
    panel.resize(300, 320);
    panel.show();
    pauseRealTime();
    ASSERT_EQ(panel.state(), StickerPickerPanel::State::ready);
    const QScrollBar* bar = panel.grid()->verticalScrollBar();
    EXPECT_EQ(bar->isVisible(), bar->maximum() > 0);
    EXPECT_EQ(bar->isVisible(), stickers > 3);
    columnsAndTile.emplace_back(panel.layoutNow().columns, panel.layoutNow().tile);
    // The tiles fit beside the bar's lane.
    const int used = panel.layoutNow().columns * panel.layoutNow().tile;
    EXPECT_LE(used, panel.grid()->viewport()->width());
  }
  // Were the bar to take its width from the columns when it appears, the second round would give
  // other numbers than the first.
  EXPECT_EQ(columnsAndTile[0], columnsAndTile[1]);
}

TEST(StickerPanel, AFailedPictureShowsItsAliasAndTheOthersLoad) {
  PanelRig rig;
  rig.packs = {pack(1, "Cats", 3)};
  // The middle one of 1000, 1001 and 1002, so there is a neighbour on each side to show that one
  // failure does not stop the rest.
  rig.broken = {"mxc://t/1001"};
  StickerPickerPanel panel(rig.sources(), [](proto::Sticker) {});
  panel.resize(300, 300);
  panel.show();
  ASSERT_TRUE(runUntil([&] { return panel.showsAlias(1001); }));
  pauseRealTime();
  EXPECT_EQ(rig.requested.size(), 3u);
  EXPECT_FALSE(panel.showsAlias(1000));
  EXPECT_FALSE(panel.showsAlias(1002));
}

TEST(StickerPanel, OnlyTilesInSightAskForTheirPictures) {
  PanelRig rig;
  // Twenty packs of 50 make 1000 stickers, and the last has the id 20 x 1000 + 49 = 20049.
  for (int p = 1; p <= 20; ++p) rig.packs.push_back(pack(p, "Pack " + std::to_string(p), 50));
  StickerPickerPanel panel(rig.sources(), [](proto::Sticker) {});
  panel.resize(300, 320);
  panel.show();
  pauseRealTime();
  ASSERT_EQ(panel.state(), StickerPickerPanel::State::ready);
  const auto first = rig.requested.size();
  // Without this check a panel that asked for nothing would pass the upper limit below.
  EXPECT_GT(first, 0u);
  EXPECT_LT(first, 50u) << "a screenful, not a thousand";
  panel.grid()->verticalScrollBar()->setValue(panel.grid()->verticalScrollBar()->maximum());
  pauseRealTime();
  EXPECT_TRUE(rig.requested.count("mxc://t/20049")) << "the last tile, once scrolled to";
  // Jumping to the end may ask for one more screenful, but not for the tiles passed over on the
  // way. The 10 leaves room for header rows and part-filled rows falling differently there.
  EXPECT_LT(rig.requested.size(), 2 * first + 10);
}

// ---- the composer's sticker inputs

QCoro::Task<Packs> noPacks() { co_return Packs{}; }
// Inputs that answer at once with nothing; the composer only needs them to be set.
QCoro::Task<proto::AttachmentBytes> noBytes(std::string) { co_return proto::AttachmentBytes{}; }
QCoro::Task<proto::AttachmentBytes> noThumb(std::string, std::optional<std::int64_t>, std::optional<std::int64_t>) {
  co_return proto::AttachmentBytes{};
}
QCoro::Task<> noText(QString, MentionIds, std::optional<QString>) { co_return; }

TEST(StickerComposer, TheTabNeedsAllFourInputsAndAPickIsSentOnceWithTheTextKept) {
  std::vector<proto::Sticker> sent;
  // Builds the complete set of inputs anew each time, so clearing one in `without` does not carry
  // over to the next round.
  auto full = [&]() {
    ComposerParams p;
    p.enabled = true;
    p.onSend = noText;
    p.loadStickerPacks = noPacks;
    // Records the sticker at the call and returns a task that is already finished, made by a
    // captureless coroutine so that nothing refers to this closure later.
    p.onSendSticker = [&sent](proto::Sticker s) -> QCoro::Task<> {
      sent.push_back(s);
      return []() -> QCoro::Task<> { co_return; }();
    };
    p.downloadThumbnail = noThumb;
    p.downloadFullSize = noBytes;
    return p;
  };
  auto without = [&](int which) {
    ComposerParams p = full();
    if (which == 0) p.loadStickerPacks = nullptr;
    if (which == 1) p.onSendSticker = nullptr;
    if (which == 2) p.downloadThumbnail = nullptr;
    if (which == 3) p.downloadFullSize = nullptr;
    return p;
  };
  // Round -1 has everything; rounds 0 to 3 each lack one of the four inputs. `sent` is shared by
  // all five rounds.
  for (int missing = -1; missing < 4; ++missing) {
    SCOPED_TRACE(missing);
    ComposerWidget composer(missing < 0 ? full() : without(missing));
    int built = 0;
    // Puts a plain button in place of the real panel, and clicking it picks sticker 7. `built`
    // shows whether the composer asked for a panel at all.
    composer.setStickerPanelFactory([&](StickerPanelSources sources, std::function<void(StickerInsertion)> picked,
                                        std::function<void()>) -> QWidget* {
      ++built;
      EXPECT_TRUE(sources.loadPacks && sources.downloadFullSize && sources.downloadThumbnail);
      auto* b = new QPushButton(u"pick"_s);
      // Captures the callback by value, because the factory's parameter is gone by the time of the
      // click.
      QObject::connect(b, &QPushButton::clicked, [picked] { picked(StickerInsertion{sticker(7, 3, "cat")}); });
      return b;
    });
    composer.resize(400, 80);
    composer.show();
    composer.field()->setPlainText(u"typed so far"_s);
    bool hadTabs = false;
    // Armed before the click below that opens the picker, in case that click does not return until
    // the picker closes.
    whenModalShows([&](QWidget* up) {
      hadTabs = up->findChild<QTabWidget*>(u"insertPicker"_s) != nullptr;
      // The picker names the panel it is given.
      if (auto* b = up->findChild<QPushButton*>(u"insert-picker-tab-stickers"_s)) {
        // The button found by this name is the factory's own, so the click is the pick itself and
        // not a change of tab.
        b->click();
      } else {
        // With an input missing there is no sticker panel to click, so the picker is closed by
        // hand.
        closeModal(up);
      }
    });
    composer.findChild<QToolButton*>(u"composer-emoji-button"_s)->click();
    pauseRealTime();
    EXPECT_EQ(hadTabs, missing < 0);
    EXPECT_EQ(built, missing < 0 ? 1 : 0);
    // Holds in each round, so a picked sticker neither clears the draft nor adds to it.
    EXPECT_EQ(composer.field()->toPlainText(), u"typed so far"_s);
  }
  // One sticker over all the rounds: the complete one sent it once, and those with an input
  // missing sent nothing.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].id, 7);
}

}  // namespace
}  // namespace kiv::messenger
