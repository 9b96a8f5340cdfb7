// The bubble views offscreen: object names, selection, long press, folding, copying, previews,
// album taps, the gallery's keys and the file preview.
#include <gtest/gtest.h>

#include <memory>

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmapCache>
#include <QPushButton>
#include <QRegularExpression>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QToolButton>
#include <QWheelEvent>

#include "async/testing.h"
#include "bubbles/attachment_views.h"
#include "bubbles/body_text.h"
#include "bubbles/file_views.h"
#include "bubbles/image_gallery.h"
#include "bubbles/link_preview_card.h"
#include "bubbles/message_bubble.h"
#include "bubbles/special_cards.h"
#include "bubbles_test_support.h"
#include "picture_bytes.h"
#include "messages/link_previews.h"
#include "messages/attachments/mxc_image_provider.h"
#include "ui/shared_components.h"
#include "theme/quorvale_theme.h"
#include "ui/text_scale.h"
#include "widgets/ui_context.h"

namespace kiv::messenger {
namespace {

using namespace testing;

QCoro::Task<proto::AttachmentBytes> noBytes(std::string) {
  throw std::runtime_error("offline");
  co_return proto::AttachmentBytes{};
}
QCoro::Task<proto::AttachmentBytes> noThumb(std::string, std::optional<std::int64_t>, std::optional<std::int64_t>) {
  throw std::runtime_error("offline");
  co_return proto::AttachmentBytes{};
}

QCoro::Task<proto::AttachmentBytes> waitBytes(async::Completion<proto::AttachmentBytes> gate) {
  auto bytes = co_await gate;
  co_return bytes;
}

class FakePreviewRpc : public LinkPreviewRpc {
 public:
  int calls = 0;
  QCoro::Task<std::vector<proto::LinkPreviewView>> getLinkPreviews(std::vector<std::string> urls) override {
    ++calls;
    std::vector<proto::LinkPreviewView> out;
    for (const auto& u : urls) {
      proto::LinkPreviewView v;
      v.url = u;
      v.title = "Example title";
      v.description = "A description";
      v.imageUrl = "https://127.0.0.1:1/none.png";
      out.push_back(v);
    }
    co_return out;
  }
};

MessageBubbleInputs baseInputs(ChatMessage m) {
  MessageBubbleInputs in;
  in.message = std::move(m);
  in.downloadThumbnail = noThumb;
  in.downloadFullSize = noBytes;
  return in;
}

void clickAt(QWidget* w, QPoint at) {
  QMouseEvent press(QEvent::MouseButtonPress, at, w->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(w, &press);
  QMouseEvent release(QEvent::MouseButtonRelease, at, w->mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                      Qt::NoModifier);
  QApplication::sendEvent(w, &release);
}

void click(QWidget* w) { clickAt(w, QPoint(w->width() / 2, w->height() / 2)); }

// The card's title and description take two lines at most, the second cut with an ellipsis.
TEST(BubbleViews, PreviewTextsAreCutAtTwoLines) {
  proto::LinkPreviewView p;
  p.url = "https://example.org/a";
  QString words;
  while (words.size() < 600) words += QStringLiteral("lorem ipsum dolor ");
  p.title = words.toStdString();
  p.description = words.toStdString();
  LinkPreviewCard card(p, Qt::black, Qt::blue);
  for (const char* name : {"linkPreviewTitle", "linkPreviewDescription"}) {
    auto* label = card.findChild<QLabel*>(QLatin1String(name));
    ASSERT_NE(label, nullptr) << name;
    const QStringList lines = label->text().split(u'\n');
    EXPECT_EQ(lines.size(), 2) << name;
    EXPECT_TRUE(lines.last().endsWith(QChar(0x2026))) << name;
    for (const QString& line : lines) EXPECT_LE(QFontMetrics(label->font()).horizontalAdvance(line), 420) << name;
  }
}

TEST(BubbleViews, SmokeFindsEveryNamedPart) {
  auto rpc = std::make_shared<FakePreviewRpc>();
  auto store = std::make_shared<LinkPreviewStore>(rpc, async::Scheduler::real());
  auto r = record({}, "see https://www.example.org/page");
  r.taskStage = "in_progress";
  r.taskUrl = "https://tasks/1";
  QWidget window;
  window.resize(600, 800);
  auto* bubble = new MessageBubble(&window);
  auto in = baseInputs(ChatMessage::fromServer(r));
  in.linkPreviewStore = store;
  QStringList opened;
  in.onOpenTask = [&](const QString&, const QString& url, const QString&, const QString&) { opened << url; };
  in.threadReplyCount = 3;
  in.onOpenThread = [&] { opened << QStringLiteral("thread"); };
  bubble->bind(in);
  bubble->resize(600, bubble->heightForWidth(600));
  window.show();
  for (const char* name : {"taskBadge", "taskBadgeLabel", "threadLink"}) {
    EXPECT_TRUE(bubble->findChild<QWidget*>(QLatin1String(name))) << name;
  }
  EXPECT_EQ(bubble->findChild<QLabel*>(QStringLiteral("threadLink"))->text(), QStringLiteral("Discussion (3)"));
  ASSERT_TRUE(async::testing::runUntil([&] { return bubble->findChild<QWidget*>(QStringLiteral("linkPreviewCard")); }));
  for (const char* name : {"linkPreviewSite", "linkPreviewTitle", "linkPreviewDescription", "linkPreviewImage"}) {
    EXPECT_TRUE(bubble->findChild<QWidget*>(QLatin1String(name))) << name;
  }
  EXPECT_EQ(bubble->findChild<QLabel*>(QStringLiteral("linkPreviewSite"))->text(), QStringLiteral("example.org"));
  click(bubble->findChild<QWidget*>(QStringLiteral("taskBadge")));
  click(bubble->findChild<QWidget*>(QStringLiteral("threadLink")));
  EXPECT_EQ(opened, (QStringList{QStringLiteral("https://tasks/1"), QStringLiteral("thread")}));
  // Rebinding to the same URL peeks the cache: the card is there at once, no new request.
  auto* second = new MessageBubble(&window);
  second->bind(in);
  EXPECT_TRUE(second->findChild<QWidget*>(QStringLiteral("linkPreviewCard")));
  EXPECT_EQ(rpc->calls, 1);

  // Album with a failed tile, and the file preview's wrap toggle.
  int retried = 0;
  std::vector<AlbumTile> tiles{UploadedTile{attachment("application/pdf", "a.pdf")},
                               FailedUploadTile{QByteArray("not a picture"), [&] { ++retried; }}};
  AlbumMosaic mosaic(tiles, AttachmentCompanions{noThumb, noBytes, Qt::black, {}, [](QWidget*, const auto&) {}});
  EXPECT_TRUE(mosaic.findChild<QWidget*>(QStringLiteral("album-tile-retry")));
  mosaic.tapTile(1);
  EXPECT_EQ(retried, 1);
  FilePreviewScreen preview(attachment("text/plain", "notes.txt"),
                            FileActions([](QString) -> QCoro::Task<QByteArray> { return [] () -> QCoro::Task<QByteArray> { co_return QByteArray("a\nb"); }(); },
                                        systemDesktopFileOperations()));
  auto* toggle = preview.findChild<QToolButton*>(QStringLiteral("filePreviewWrapToggle"));
  ASSERT_TRUE(toggle);
  EXPECT_TRUE(preview.wraps());
  EXPECT_EQ(toggle->toolTip(), QStringLiteral("Do not wrap lines"));
  toggle->click();
  EXPECT_FALSE(preview.wraps());
  EXPECT_EQ(toggle->toolTip(), QStringLiteral("Wrap lines"));
  ASSERT_TRUE(async::testing::runUntil([&] { return preview.body() == FilePreviewScreen::Body::text; }));
  EXPECT_EQ(preview.text(), QStringLiteral("a\nb"));
}

// A picture sent with a caption is an album of one: it keeps the picture's shape (4:3 while the
// sizes are unknown) instead of being cut to a square; files and larger albums stay square.
TEST(BubbleViews, ALoneAlbumTileKeepsItsPicturesShape) {
  const auto sized = [](int w, int h) {
    auto a = attachment("image/png", "p.png", "mxc://srv/p.png");
    a.width = w;
    a.height = h;
    return a;
  };
  const auto pdf = attachment("application/pdf", "a.pdf");
  const QByteArray png = qvtest::encodedPicture({640, 400}, "PNG");
  const struct {
    std::vector<AlbumTile> tiles;
    QSize expected;
  } cases[] = {
      {{UploadedTile{sized(640, 400)}}, QSize(264, 165)},
      {{UploadedTile{attachment("image/png", "q.png", "mxc://srv/q.png")}}, QSize(264, 198)},
      {{UploadedTile{sized(400, 1600)}}, QSize(80, 320)},
      {{UploadingTile{png}}, QSize(264, 165)},
      {{FailedUploadTile{QByteArray("not a picture"), [] {}}}, QSize(264, 198)},
      {{UploadedTile{pdf}}, QSize(264, 264)},
      {{UploadedTile{sized(640, 400)}, UploadedTile{sized(640, 400)}}, QSize(264, 131)},
  };
  for (const auto& c : cases) {
    AlbumMosaic mosaic(c.tiles, AttachmentCompanions{noThumb, noBytes, Qt::black, {}, [](QWidget*, const auto&) {}});
    EXPECT_EQ(mosaic.size(), c.expected) << c.expected.width() << "x" << c.expected.height();
    const auto tiles = mosaic.findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
    ASSERT_FALSE(tiles.isEmpty());
    EXPECT_TRUE(mosaic.rect().contains(tiles.front()->geometry())) << "the tile fills the mosaic";
    if (c.tiles.size() == 1) {
      EXPECT_EQ(tiles.front()->size(), c.expected);
    }
  }
  // Uploaded at last: the same shape as while it uploaded.
  AlbumMosaic mosaic({UploadingTile{png}}, AttachmentCompanions{noThumb, noBytes, Qt::black, {}, {}});
  mosaic.setTiles({UploadedTile{sized(640, 400)}}, AttachmentCompanions{noThumb, noBytes, Qt::black, {}, {}});
  EXPECT_EQ(mosaic.size(), QSize(264, 165));
  mosaic.setTiles({UploadedTile{attachment("image/png", "q.png", "mxc://srv/q.png")}},
                  AttachmentCompanions{noThumb, noBytes, Qt::black, {}, {}});
  EXPECT_EQ(mosaic.size(), QSize(264, 198)) << "a new shape resizes the mosaic";
}

// Two megabytes on one line open at once: the line is cut with "…" and a note gives the file's
// real size.
TEST(BubbleViews, AFilePreviewCutsAVeryLongLineAndSaysHowLargeTheFileIs) {
  auto a = attachment("application/json", "dump.json");
  a.sizeBytes = 2 * 1024 * 1024;
  FilePreviewScreen preview(a, FileActions([](QString) -> QCoro::Task<QByteArray> {
                              return []() -> QCoro::Task<QByteArray> { co_return QByteArray(2 * 1024 * 1024, 'x'); }();
                            },
                                           systemDesktopFileOperations()));
  preview.resize(600, 400);
  preview.show();
  ASSERT_TRUE(async::testing::runUntil([&] { return preview.body() == FilePreviewScreen::Body::text; }));
  EXPECT_EQ(preview.text(), QString(kLongLineUnits, u'x') + QChar(0x2026));
  auto* note = preview.findChild<QLabel*>(QStringLiteral("filePreviewCutNote"));
  ASSERT_TRUE(note);
  EXPECT_TRUE(note->isVisible());
  EXPECT_TRUE(note->text().contains(QStringLiteral("2.0 MB"))) << note->text().toStdString();
}

TEST(BubbleViews, DeletedSelectedAndLongPress) {
  QWidget window;
  window.resize(500, 400);
  auto* bubble = new MessageBubble(&window);
  int longPresses = 0;
  int toggles = 0;
  auto in = baseInputs(sent());
  in.onLongPress = [&](const ChatMessage&) { ++longPresses; };
  in.reactions = {ReactionGroup{QStringLiteral("👍"), 2, true}};
  bubble->bind(in);
  bubble->resize(500, bubble->heightForWidth(500));
  window.show();
  EXPECT_TRUE(bubble->findChild<QWidget*>(QStringLiteral("reactionChips")));
  auto* frame = bubble->findChild<QWidget*>(QStringLiteral("messageBubbleFrame"));
  QContextMenuEvent menu(QContextMenuEvent::Mouse, QPoint(5, 5), frame->mapToGlobal(QPoint(5, 5)));
  QApplication::sendEvent(frame, &menu);
  EXPECT_EQ(longPresses, 1);

  // Deleted: only the text, no reactions, no edited mark; long press ignored.
  auto deleted = baseInputs(sent().withEdit(proto::Timestamp::fromMillisUtc(1'700'000'050'000), QStringLiteral("x"))
                                .withDelete(proto::Timestamp::fromMillisUtc(1'700'000'100'000)));
  deleted.onLongPress = in.onLongPress;
  deleted.reactions = in.reactions;
  deleted.isMine = true;
  bubble->bind(deleted);
  EXPECT_TRUE(bubble->findChild<QLabel*>(QStringLiteral("messageDeleted")));
  EXPECT_FALSE(bubble->findChild<QWidget*>(QStringLiteral("reactionChips")));
  EXPECT_FALSE(bubble->findChild<QWidget*>(QStringLiteral("messageEdited")));
  EXPECT_FALSE(bubble->findChild<QWidget*>(QStringLiteral("messageStatusIcon")));
  EXPECT_FALSE(bubble->requestActions());

  // Selection mode: a click anywhere, on a link too, toggles and opens nothing.
  QStringList urls;
  setUrlOpener([&](const QString& u) { urls << u; });
  auto selecting = baseInputs(sent({}, "go to https://example.org/x now"));
  selecting.selectionMode = true;
  selecting.onToggleSelected = [&] { ++toggles; };
  selecting.onLongPress = in.onLongPress;
  bubble->bind(selecting);
  bubble->resize(500, bubble->heightForWidth(500));
  QApplication::processEvents();
  auto* body = bubble->findChild<RichTextPiece*>();
  ASSERT_TRUE(body);
  const QPoint onLink = body->mapTo(bubble, QPoint(body->width() / 2, 4));
  // The event goes to the widget under the point, as a real click would.
  QWidget* target = bubble->childAt(onLink);
  clickAt(target ? target : bubble, target ? target->mapFrom(bubble, onLink) : onLink);
  EXPECT_EQ(toggles, 1);
  EXPECT_TRUE(urls.isEmpty());
  EXPECT_FALSE(bubble->requestActions());
  setUrlOpener([](const QString&) {});
}

// A part of the bubble that takes the release (as a picture does to open its viewer).
class TakesRelease : public QWidget {
 public:
  using QWidget::QWidget;
  int releases = 0;

 protected:
  void mouseReleaseEvent(QMouseEvent*) override { ++releases; }
};

TEST(BubbleViews, AClickOnAPartThatTakesTheReleaseIsNoLongPress) {
  async::VirtualScheduler clock;
  QWidget window;
  window.resize(500, 400);
  auto* bubble = new MessageBubble(&window);
  int longPresses = 0;
  auto in = baseInputs(sent());
  in.scheduler = &clock;
  in.onLongPress = [&](const ChatMessage&) { ++longPresses; };
  bubble->bind(in);
  bubble->resize(500, bubble->heightForWidth(500));
  window.show();
  auto* frame = bubble->findChild<QWidget*>(QStringLiteral("messageBubbleFrame"));
  ASSERT_TRUE(frame);
  auto* part = new TakesRelease(frame);
  part->setGeometry(0, 0, 20, 20);
  part->show();
  click(part);
  EXPECT_EQ(part->releases, 1);
  clock.advance(std::chrono::milliseconds(600));
  EXPECT_EQ(longPresses, 0) << "the click also opened the message's actions";
  // A press held past the time still is one.
  QMouseEvent press(QEvent::MouseButtonPress, QPoint(5, 5), part->mapToGlobal(QPoint(5, 5)), Qt::LeftButton,
                    Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(part, &press);
  clock.advance(std::chrono::milliseconds(600));
  EXPECT_EQ(longPresses, 1);
}

// A picture is shown as one by its thumbnail alone, the same for its sender (whose bytes are
// still here) and everyone else; without a thumbnail it is a file row for both.
TEST(BubbleViews, APictureIsAPictureByItsThumbnailForSenderAndReceiverAlike) {
  QWidget window;
  window.resize(500, 600);
  std::vector<std::string> opened, files;
  const auto bound = [&](ChatMessage m) {
    auto* bubble = new MessageBubble(&window);
    auto in = baseInputs(std::move(m));
    in.onOpenImage = [&opened](const proto::AttachmentRef& a) { opened.push_back(a.mxcUrl); };
    in.onOpenFile = [&files](QWidget*, const proto::AttachmentRef& a) { files.push_back(a.mxcUrl); };
    bubble->bind(in);
    bubble->resize(500, bubble->heightForWidth(500));
    return bubble;
  };
  const QByteArray png = qvtest::encodedPicture({40, 30}, "PNG");
  for (const bool thumbnail : {true, false}) {
    auto r = record({}, "");
    r.msgType = "m.image";
    r.attachment = attachment("image/png", "shot.png");
    if (thumbnail) r.attachment->thumbnailMxcUrl = r.attachment->mxcUrl;
    for (const bool mine : {true, false}) {
      SCOPED_TRACE(std::string(thumbnail ? "thumbnail" : "no thumbnail") + (mine ? ", sender" : ", receiver"));
      opened.clear();
      files.clear();
      MessageBubble* bubble =
          bound(mine ? ChatMessage::fromServer(r, std::nullopt, png) : ChatMessage::fromServer(r));
      window.show();
      auto* picture = bubble->findChild<MxcPicture*>(QStringLiteral("attachmentImagePreview"));
      auto* row = bubble->findChild<QWidget*>(QStringLiteral("attachmentFileRow"));
      ASSERT_EQ(picture != nullptr, thumbnail);
      ASSERT_EQ(row != nullptr, !thumbnail);
      click(thumbnail ? static_cast<QWidget*>(picture) : row);
      EXPECT_EQ(thumbnail ? opened : files, std::vector<std::string>{"mxc://srv/shot.png"});
      EXPECT_TRUE((thumbnail ? files : opened).empty());
    }
  }
}

// A group message's read count is text beside the time: it grows with the text size, in a bubble
// already shown too (it kept its 100 % size).
TEST(BubbleViews, TheReadCountGrowsWithTheTextSize) {
  QWidget window;
  auto* bubble = new MessageBubble(&window);
  auto in = baseInputs(sent());
  in.isMine = true;
  in.isGroup = true;
  in.readCount = 3;
  bubble->bind(in);
  bubble->resize(400, bubble->heightForWidth(400));
  window.show();
  auto* count = bubble->findChild<QWidget*>(QStringLiteral("messageStatusIcon"));
  ASSERT_TRUE(count);
  const QSize before = count->size();
  KivTextScale::instance().setFactor(1.3);
  const QSize after = count->size();
  KivTextScale::instance().setFactor(1.0);
  EXPECT_NEAR(after.height(), before.height() * 1.3, 2.0);
  EXPECT_GT(after.width(), before.width());
}

// The read marks, reaction chips and file icons are painted from kept pictures: after a theme
// change, and bound again to other counts, a bubble shows what one built afresh under that theme
// shows.
TEST(BubbleViews, KeptMarksAndChipsFollowTheThemeAndTheCounts) {
  const auto contextOf = [](KivMessengerThemePtr bundle) {
    UiContext c;
    c.theme = bundle->applyTo(AppTheme{});
    c.bundle = bundle;
    return c;
  };
  const auto inputs = [](bool mine, std::int64_t reads, int thumbs) {
    auto r = record({}, "plan.pdf");
    r.msgType = "m.file";
    r.attachment = attachment("application/pdf", "plan.pdf");
    auto in = baseInputs(ChatMessage::fromServer(r));
    in.isMine = mine;
    in.isGroup = mine;
    in.readCount = reads;
    in.reactions = {ReactionGroup{QStringLiteral("👍"), thumbs, true}, ReactionGroup{QStringLiteral("🎉"), 1, false}};
    return in;
  };
  struct Shown {
    QImage marks, chips, file;
    bool operator==(const Shown&) const = default;
  };
  const auto shown = [](MessageBubble* bubble) {
    QApplication::processEvents();
    const auto grabbed = [&](const QString& name) {
      auto* part = bubble->findChild<QWidget*>(name);
      return part ? part->grab().toImage() : QImage();
    };
    return Shown{grabbed(QStringLiteral("messageStatusIcon")), grabbed(QStringLiteral("reactionChips")),
                 grabbed(QStringLiteral("attachmentFileRow"))};
  };
  // A bubble of these inputs built under the theme in a window of its own, its pictures drawn
  // anew.
  const auto fresh = [&](KivMessengerThemePtr bundle, const MessageBubbleInputs& in) {
    QPixmapCache::clear();
    QWidget window;
    UiContext::set(&window, contextOf(bundle));
    window.resize(480, 400);
    auto* bubble = new MessageBubble(&window);
    bubble->bind(in);
    bubble->resize(480, bubble->heightForWidth(480));
    window.show();
    return shown(bubble);
  };
  for (const bool mine : {true, false}) {
    SCOPED_TRACE(mine ? "one's own" : "another's");
    QWidget window;
    UiContext::set(&window, contextOf(QuorvaleTheme::glassSunset()));
    window.resize(480, 400);
    auto* bubble = new MessageBubble(&window);
    bubble->bind(inputs(mine, 0, 3));
    bubble->resize(480, bubble->heightForWidth(480));
    window.show();
    const Shown dark = shown(bubble);
    ASSERT_FALSE(dark.chips.isNull());
    ASSERT_FALSE(dark.file.isNull());
    ASSERT_EQ(dark.marks.isNull(), !mine);
    EXPECT_TRUE(dark == fresh(QuorvaleTheme::glassSunset(), inputs(mine, 0, 3)));

    UiContext::set(&window, contextOf(QuorvaleTheme::glassPaper()));
    const Shown light = shown(bubble);
    EXPECT_FALSE(light.chips == dark.chips);
    EXPECT_FALSE(light.file == dark.file);
    if (mine) {
      EXPECT_FALSE(light.marks == dark.marks);
    }
    EXPECT_TRUE(light == fresh(QuorvaleTheme::glassPaper(), inputs(mine, 0, 3)));

    // Read now, and one more thumb.
    bubble->bind(inputs(mine, 1, 4));
    const Shown counted = shown(bubble);
    EXPECT_FALSE(counted.chips == light.chips);
    if (mine) {
      EXPECT_FALSE(counted.marks == light.marks);
    }
    EXPECT_TRUE(counted == fresh(QuorvaleTheme::glassPaper(), inputs(mine, 1, 4)));
  }
}

TEST(BubbleViews, FailedMessageRetriesFromItsIcon) {
  QWidget window;
  auto* bubble = new MessageBubble(&window);
  int retries = 0;
  auto in = baseInputs(pending().failed());
  in.isMine = true;
  in.onRetry = [&](const ChatMessage&) { ++retries; };
  bubble->bind(in);
  bubble->resize(400, bubble->heightForWidth(400));
  window.show();
  auto* icon = bubble->findChild<QWidget*>(QStringLiteral("messageStatusIcon"));
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->toolTip(), QStringLiteral("Retry"));
  click(icon);
  EXPECT_EQ(retries, 1);
}

// A bubble that was never shown (measured off screen) answers for a new width as a fresh one
// does, and its text takes a style sheet's font that arrives after it was built.
TEST(BubbleViews, OffScreenBubblesMeasureTheWidthAndFontTheyAreGiven) {
  QWidget hidden;
  const auto in = baseInputs(sent({}, "Could you send me the slides from Monday? The ones with the budget."));
  auto* reused = new MessageBubble(&hidden);
  reused->setFixedWidth(90);
  reused->bind(in);
  const int narrow = reused->heightForWidth(90);
  reused->setFixedWidth(900);  // as the feed's measurer does for the next row
  reused->layout()->activate();
  auto* fresh = new MessageBubble(&hidden);  // built at the width it is asked for
  fresh->setFixedWidth(900);
  fresh->bind(in);
  EXPECT_GT(narrow, fresh->heightForWidth(900));
  EXPECT_EQ(reused->heightForWidth(900), fresh->heightForWidth(900));

  // Reaction chips measured before a new font are measured again in it.
  QWidget spaced;
  auto reacted = in;
  reacted.reactions = {ReactionGroup{QStringLiteral("👍"), 1234567, true}};
  const auto chipsWidth = [&] {
    auto* bubble = new MessageBubble(&spaced);
    bubble->bind(reacted);
    return std::pair{bubble, bubble->findChild<QWidget*>(QStringLiteral("reactionChips"))->sizeHint().width()};
  };
  const auto [early, unspaced] = chipsWidth();
  QFont wide = spaced.font();
  wide.setLetterSpacing(QFont::AbsoluteSpacing, 6);
  spaced.setFont(wide);
  const int after = chipsWidth().second;
  EXPECT_GT(after, unspaced);
  EXPECT_EQ(early->findChild<QWidget*>(QStringLiteral("reactionChips"))->sizeHint().width(), after);

  auto* rich = new RichTextPiece(parseMarkdownToSpans(QStringLiteral("one line"), {Qt::blue, Qt::black, Qt::gray}, {}),
                                  Qt::black, Qt::white, &hidden);
  const int before = rich->heightForWidth(400);
  hidden.setStyleSheet(QStringLiteral("QWidget{font-size:40px;}"));
  hidden.ensurePolished();
  EXPECT_GT(rich->heightForWidth(400), before * 2);
}

QCoro::Task<> noteContactAdded(QStringList* added, std::int64_t contact) {
  added->push_back(QString::number(contact));
  co_return;
}

// A bubble bound again to a message of its shape keeps its widgets and shows what a bubble
// built for that message shows: the same height, the same picture, taps that lead to the new
// message's targets.
TEST(BubbleViews, ABubbleBoundAgainShowsWhatAFreshOneShows) {
  const auto message = [](std::string id, std::string sender, std::string body, std::string_view content = {}) {
    auto r = record(content, std::move(body));
    r.matrixEventId = std::move(id);
    r.senderMatrixUserId = std::move(sender);
    return ChatMessage::fromServer(r);
  };
  std::string folding;
  for (int i = 0; i < 16; ++i) folding += "line " + std::to_string(i) + "\n";
  const std::string wrapping =
      "A longer message that wraps over a few lines in a bubble of this width, with **bold**, `code` and a "
      "[link](https://example.org/docs).";
  QStringList tapped;
  const auto inputs = [&](ChatMessage m, bool mine, std::vector<ReactionGroup> reactions = {}, std::int64_t reads = 0) {
    auto in = baseInputs(std::move(m));
    in.isMine = mine;
    in.isGroup = true;
    in.showAvatar = !mine;
    in.showSenderName = !mine;
    in.onAvatarTap = [&](const QString& id) { tapped << id; };
    in.reactions = std::move(reactions);
    in.readCount = reads;
    in.foldMemory = std::make_shared<QSet<QString>>();
    return in;
  };
  const auto album = [&](std::string id, std::vector<AlbumTile> tiles, QString caption) {
    auto r = record({}, "photo.jpg");
    r.matrixEventId = std::move(id);
    r.senderMatrixUserId = "@ann:srv";
    r.msgType = "m.image";
    r.attachment = attachment("image/jpeg", "photo.jpg");
    auto in = inputs(ChatMessage::fromServer(r), false);
    in.albumTiles = std::move(tiles);
    in.albumCaption = std::move(caption);
    return in;
  };
  const auto picture = [](std::string name) { return AlbumTile{UploadedTile{attachment("image/png", name)}}; };
  // Replies to loaded messages ($t1, $t2) or to one not loaded; tasks with their stage.
  const auto reply = [&](std::string id, std::string to, std::string body) {
    auto r = record({}, std::move(body));
    r.matrixEventId = std::move(id);
    r.senderMatrixUserId = "@ann:srv";
    r.replyToMessageId = std::move(to);
    auto in = inputs(ChatMessage::fromServer(r), false);
    in.findReplyTarget = [message](const QString& target) -> std::optional<ChatMessage> {
      if (target == u"$t1") return message("$t1", "@bob:srv", "The plan for Monday");
      if (target == u"$t2") return message("$t2", "@cy:srv", "Budget\nsecond line");
      return std::nullopt;
    };
    in.onReplyTap = [&](const QString& target) { tapped << target; };
    return in;
  };
  const auto task = [&](std::string id, std::string stage, std::string url) {
    auto r = record({}, "Fix the login page");
    r.matrixEventId = std::move(id);
    r.senderMatrixUserId = "@ann:srv";
    r.taskStage = std::move(stage);
    r.taskUrl = std::move(url);
    auto in = inputs(ChatMessage::fromServer(r), false);
    in.onOpenTask = [&](const QString&, const QString& taskUrl, const QString&, const QString&) { tapped << taskUrl; };
    return in;
  };
  // One attachment, a sticker: their taps name what they open.
  const auto media = [&](std::string id, std::string type, proto::AttachmentRef a, std::string body,
                         std::string_view content = {}) {
    auto r = record(content, std::move(body));
    r.matrixEventId = std::move(id);
    r.senderMatrixUserId = "@ann:srv";
    r.msgType = std::move(type);
    r.attachment = std::move(a);
    auto in = inputs(ChatMessage::fromServer(r), false);
    in.onOpenImage = [&](const proto::AttachmentRef& opened) { tapped << QString::fromStdString(opened.mxcUrl); };
    in.onOpenFile = [&](QWidget*, const proto::AttachmentRef& opened) {
      tapped << QString::fromStdString(opened.mxcUrl);
    };
    return in;
  };
  const auto shot = [](std::string name, std::int64_t width, std::int64_t height) {
    auto a = attachment("image/jpeg", name, "mxc://srv/thumb-" + name);
    a.width = width;
    a.height = height;
    return a;
  };
  // Cards: their links, deals and contacts are the new message's.
  const auto card = [&](std::string id, std::string type, std::string_view content, std::string body = "card") {
    auto r = record(content, std::move(body));
    r.matrixEventId = std::move(id);
    r.senderMatrixUserId = "@ann:srv";
    r.msgType = std::move(type);
    auto in = inputs(ChatMessage::fromServer(r), false);
    in.onOpenDeal = [&](std::int64_t deal) { tapped << QString::number(deal); };
    in.addContact = [&](std::int64_t contact) { return noteContactAdded(&tapped, contact); };
    return in;
  };
  setUrlOpener([&](const QString& url) { tapped << url; });
  // The first message's body was unfolded by the reader; the next one, of the same text, was not.
  auto unfolded = inputs(message("$a", "@ann:srv", folding), false);
  unfolded.foldMemory->insert(QStringLiteral("$a"));
  struct Case {
    const char* name;
    MessageBubbleInputs first, second;
  };
  const std::vector<Case> cases = {
      {"another sender, a wrapping body", inputs(message("$a", "@ann:srv", "Short one."), false),
       inputs(message("$b", "@bob:srv", wrapping), false)},
      {"own, more readers", inputs(message("$a", "@me:srv", wrapping), true, {}, 2),
       inputs(message("$b", "@me:srv", "ok"), true, {}, 5)},
      {"other reactions", inputs(message("$a", "@ann:srv", "hi"), false, {ReactionGroup{QStringLiteral("👍"), 3, true}}),
       inputs(message("$b", "@ann:srv", "hi"), false,
              {ReactionGroup{QStringLiteral("🎉"), 1, false}, ReactionGroup{QStringLiteral("👍"), 12, true}})},
      {"as many reactions, wider counts",
       inputs(message("$a", "@ann:srv", "hi"), false,
              {ReactionGroup{QStringLiteral("👍"), 3, true}, ReactionGroup{QStringLiteral("🎉"), 1, false}}),
       inputs(message("$b", "@ann:srv", "hi"), false,
              {ReactionGroup{QStringLiteral("🔥"), 1234, true}, ReactionGroup{QStringLiteral("👀"), 567, false}})},
      {"forwarded from another", inputs(message("$a", "@ann:srv", "x", R"({"kiv.forwarded_from":"Zed"})"), false),
       inputs(message("$b", "@ann:srv", "y", R"({"kiv.forwarded_from":"Yan Yanovich"})"), false)},
      {"a folded body, then a short one", inputs(message("$a", "@ann:srv", folding), false),
       inputs(message("$b", "@ann:srv", "short"), false)},
      {"a short body, then a folded one", inputs(message("$a", "@ann:srv", "short"), false),
       inputs(message("$b", "@ann:srv", folding), false)},
      {"an unfolded body, then the same text folded", unfolded, inputs(message("$b", "@ann:srv", folding), false)},
      {"a code block, then plain text", inputs(message("$a", "@ann:srv", "see:\n```\nmake all\n```\ndone"), false),
       inputs(message("$b", "@ann:srv", wrapping), false)},
      {"plain text, then a code block", inputs(message("$a", "@ann:srv", wrapping), false),
       inputs(message("$b", "@ann:srv", "see:\n```\nmake all\n```\ndone"), false)},
      {"another album of as many tiles",
       album("$a", {picture("a.png"), picture("b.png"), picture("c.png")}, QStringLiteral("Trip")),
       album("$b",
             {picture("d.png"), AlbumTile{UploadingTile{}},
              AlbumTile{UploadedTile{attachment("application/pdf", "plan.pdf")}}},
             QString::fromStdString(wrapping))},
      {"a reply to another message", reply("$a", "$t1", "yes"), reply("$b", "$t2", wrapping)},
      {"a reply to a message not loaded", reply("$a", "$gone", "yes"), reply("$b", "$away", "no")},
      {"another task of the stage", task("$a", "in_progress", "https://tasks/1"),
       task("$b", "in_progress", "https://tasks/2")},
      {"a task of another stage of no hue", task("$a", "new", "https://tasks/1"),
       task("$b", "filed", "https://tasks/2")},
      {"a picture of another shape", media("$a", "m.image", shot("wide.jpg", 1600, 900), "wide.jpg"),
       media("$b", "m.image", shot("tall.jpg", 600, 1200), "tall.jpg")},
      {"another file with a caption", media("$a", "m.file", attachment("application/pdf", "plan.pdf"), "The plan"),
       media("$b", "m.file", attachment("application/zip", "a-much-longer-archive-name.zip"), wrapping)},
      {"another voice note", media("$a", "m.audio", attachment("audio/ogg", "a.ogg"), "a.ogg"),
       media("$b", "m.audio", attachment("audio/mpeg", "b.mp3"), "b.mp3")},
      {"another sticker",
       media("$a", "kiv.sticker", attachment("image/webp", "cat.webp"), "cat", R"({"kiv.sticker":{"alias":"cat"}})"),
       media("$b", "kiv.sticker", attachment("image/webp", "owl.webp"), "owl",
             R"({"kiv.sticker":{"alias":"sleepy owl"}})")},
      {"a status card of another level",
       card("$a", "kiv.status_card",
            R"({"kiv.status_card":{"level":"error","title":"Down","text":"The probe failed",)"
            R"("fields":[{"name":"Host","value":"a.example"}],"link":{"url":"https://a.example/1"}}})"),
       card("$b", "kiv.status_card",
            R"({"kiv.status_card":{"level":"success","title":"Back up after a much longer outage than usual",)"
            R"("text":"Every probe answers again","fields":[{"name":"Monitor","value":"b.example"}],)"
            R"("link":{"url":"https://b.example/2","label":"Open the incident"}}})")},
      {"another shared contact", card("$a", "m.text", R"({"kiv.contact_card":{"messengerUserId":4}})"),
       card("$b", "m.text", R"({"kiv.contact_card":{"messengerUserId":5,"displayName":"Bob Bobrov"}})")},
      {"another list of as many contacts",
       card("$a", "m.text", R"({"kiv.contact_list":{"contacts":[{"messengerUserId":4},{"messengerUserId":6}]}})"),
       card("$b", "m.text",
            R"({"kiv.contact_list":{"label":"Team","contacts":[{"messengerUserId":5,"displayName":"Bob"},)"
            R"({"messengerUserId":7}]}})")},
      {"another deal", card("$a", "m.notice", R"({"app.kiv.crm_event":{"dealId":9}})", "Deal moved"),
       card("$b", "m.notice", R"({"app.kiv.crm_event":{"dealId":10}})", wrapping)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QWidget window;
    window.resize(480, 1200);
    auto* reused = new MessageBubble(&window);
    reused->bind(c.first);
    reused->resize(480, reused->heightForWidth(480));
    window.show();
    QApplication::processEvents();
    const QWidget* frame = reused->findChild<QWidget*>(QStringLiteral("messageBubbleFrame"));
    const BodyTextView* body = reused->bodyView();
    const QWidget* attached = reused->findChild<AttachmentBubble*>();
    const QWidget* sticker = reused->findChild<StickerBubble*>();
    const QWidget* cardShown = reused->findChildren<QWidget*>(QRegularExpression(
        QStringLiteral("^(statusCard|sharedContactCard|sharedContactList|crmEventRow)$"))).value(0);
    reused->bind(c.second);
    auto* fresh = new MessageBubble(&window);
    fresh->bind(c.second);
    ASSERT_TRUE(reused->shape().has_value());
    EXPECT_EQ(reused->shape(), fresh->shape());
    EXPECT_EQ(reused->findChild<QWidget*>(QStringLiteral("messageBubbleFrame")), frame) << "built anew";
    EXPECT_EQ(reused->bodyView(), body) << "body made anew";
    EXPECT_EQ(reused->findChild<AttachmentBubble*>(), attached) << "attachment made anew";
    EXPECT_EQ(reused->findChild<StickerBubble*>(), sticker) << "sticker made anew";
    if (cardShown) {
      EXPECT_EQ(reused->findChild<QWidget*>(cardShown->objectName()), cardShown) << "card made anew";
    }
    const int height = fresh->heightForWidth(480);
    EXPECT_EQ(reused->heightForWidth(480), height);
    reused->resize(480, height);
    fresh->resize(480, height);
    QApplication::processEvents();
    if (body) {
      EXPECT_EQ(reused->bodyView()->showsMoreLink(), fresh->bodyView()->showsMoreLink());
    }
    EXPECT_TRUE(reused->grab().toImage() == fresh->grab().toImage());
    tapped.clear();
    if (auto* avatar = reused->findChild<QWidget*>(QStringLiteral("bubbleAvatar"))) {
      click(avatar);
      EXPECT_EQ(tapped, QStringList{c.second.message->senderMatrixUserId()});
    }
    // The reply chip and the task badge lead to the new message's targets and name its stage.
    tapped.clear();
    if (auto* chip = reused->findChild<QWidget*>(QStringLiteral("replyChip")); chip && c.second.findReplyTarget) {
      click(chip);
      const bool loaded = c.second.findReplyTarget(*c.second.message->replyToMessageId()).has_value();
      EXPECT_EQ(tapped, loaded ? QStringList{*c.second.message->replyToMessageId()} : QStringList{});
    }
    // A picture or a file opens the new message's attachment.
    for (const char* name : {"attachmentImagePreview", "attachmentFileRow"}) {
      tapped.clear();
      if (auto* part = reused->findChild<QWidget*>(QLatin1String(name))) {
        click(part);
        EXPECT_EQ(tapped, QStringList{QString::fromStdString(c.second.message->attachment()->mxcUrl)}) << name;
      }
    }
    if (sticker) {
      EXPECT_EQ(reused->findChild<StickerBubble*>()->showsAlias(), fresh->findChild<StickerBubble*>()->showsAlias());
    }
    // A card's link, deal and contact are the new message's.
    tapped.clear();
    if (auto* status = reused->findChild<StatusCardView*>()) {
      status->findChild<QPushButton*>()->click();
      EXPECT_EQ(tapped, QStringList{c.second.message->statusCard()->link->url});
    }
    tapped.clear();
    if (auto* open = reused->findChild<QPushButton*>(QStringLiteral("crmOpenDeal"))) {
      open->click();
      EXPECT_EQ(tapped, QStringList{QString::number(*c.second.message->crmDealId())});
    }
    tapped.clear();
    if (auto* contact = reused->findChild<SharedContactCard*>()) {
      contact->add();
      async::testing::runUntil([&] { return !contact->busy(); });
      const auto& expected = c.second.message->contactCard() ? *c.second.message->contactCard()
                                                             : c.second.message->contactList()->contacts.front();
      EXPECT_EQ(tapped, QStringList{QString::number(expected.messengerUserId)});
    }
    tapped.clear();
    if (auto* badge = reused->findChild<QWidget*>(QStringLiteral("taskBadge"))) {
      click(badge);
      EXPECT_EQ(tapped, QStringList{*c.second.message->taskUrl()});
      EXPECT_EQ(badge->toolTip(), fresh->findChild<QWidget*>(QStringLiteral("taskBadge"))->toolTip());
    }
  }
  setUrlOpener([](const QString&) {});
}

// Lines that ask for their width show whole where the row has room: a sticker's sender name on
// its chip (it showed as a lone "."), the sender's name over a text shorter than it, and the
// quote of a reply shorter than what it answers (the bubble kept its own text's width and cut
// the name or the quote to a word).
TEST(BubbleViews, ASendersNameAndAQuoteShowWholeWhereTheyFit) {
  const QString longName = QStringLiteral("annabel.lee");
  const QString quote = QStringLiteral("CRM proposal for the new office on the second floor");
  auto sticker = record(R"({"kiv.sticker":{"alias":"cat"}})", "cat");
  sticker.matrixEventId = "$s";
  sticker.senderMatrixUserId = "@annabel.lee:srv";
  sticker.msgType = "kiv.sticker";
  sticker.attachment = attachment("image/webp", "cat.webp");
  auto shortOne = record({}, "ok");
  shortOne.matrixEventId = "$o";
  shortOne.senderMatrixUserId = "@annabel.lee:srv";
  auto answer = record({}, "да");
  answer.matrixEventId = "$r";
  answer.senderMatrixUserId = "@ann:srv";
  answer.replyToMessageId = "$t";
  auto quoted = record({}, quote.toStdString());
  quoted.matrixEventId = "$t";
  quoted.senderMatrixUserId = "@bob:srv";
  const ChatMessage target = ChatMessage::fromServer(quoted);
  struct Case {
    const char* what;
    proto::MessengerMessage message;
    const char* holder;
    QString whole;
  };
  const Case cases[] = {{"sticker", sticker, "senderName", longName},
                        {"short text", shortOne, "senderName", longName},
                        {"reply", answer, "replyChip", quote}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QWidget window;
    window.resize(800, 600);
    auto* bubble = new MessageBubble(&window);
    auto in = baseInputs(ChatMessage::fromServer(c.message));
    in.isGroup = true;
    in.showSenderName = true;
    in.findReplyTarget = [target](const QString& id) -> std::optional<ChatMessage> {
      return id == u"$t" ? std::optional(target) : std::nullopt;
    };
    bubble->bind(in);
    bubble->resize(800, bubble->heightForWidth(800));
    window.show();
    QApplication::processEvents();
    auto* holder = bubble->findChild<QWidget*>(QLatin1String(c.holder));
    ASSERT_NE(holder, nullptr);
    QStringList shown;
    if (auto* line = qobject_cast<QLabel*>(holder)) shown << line->text();
    for (auto* line : holder->findChildren<QLabel*>()) shown << line->text();
    EXPECT_TRUE(shown.contains(c.whole)) << shown.join(u'|').toStdString();
  }
}

// A CRM event's sentence takes one line where the pane has room for it, and wraps only at the
// bubble's widest.
TEST(BubbleViews, ACrmEventWrapsOnlyAtTheBubblesWidest) {
  const struct {
    const char* body;
    int width;
    bool oneLine;
  } cases[] = {{"Deal created from the offer request", 600, true},
               {"Deal created from the offer request that the customer sent in reply to our mailing", 400, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto event = record(R"({"app.kiv.crm_event":{"dealId":9}})", c.body);
    event.matrixEventId = "$e";
    event.senderMatrixUserId = "@ann:srv";
    event.msgType = "m.notice";
    QWidget window;
    window.resize(c.width, 600);
    auto* bubble = new MessageBubble(&window);
    bubble->bind(baseInputs(ChatMessage::fromServer(event)));
    bubble->resize(c.width, bubble->heightForWidth(c.width));
    window.show();
    QApplication::processEvents();
    auto* row = bubble->findChild<QWidget*>(QStringLiteral("crmEventRow"));
    ASSERT_NE(row, nullptr);
    auto* text = row->findChild<QLabel*>();
    ASSERT_NE(text, nullptr);
    const int line = text->fontMetrics().lineSpacing();
    EXPECT_EQ(text->height() < 2 * line, c.oneLine) << text->width() << " x " << text->height();
    EXPECT_LE(bubble->findChild<QWidget*>(QStringLiteral("messageBubbleFrame"))->width(), c.width);
  }
}

void mouse(QWidget* w, QEvent::Type type, QPoint at, Qt::MouseButtons held) {
  QMouseEvent e(type, at, w->mapToGlobal(at), type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, held,
                Qt::NoModifier);
  QApplication::sendEvent(w, &e);
}

// Body text selects: a drag selects, a double-click picks a word, Ctrl+C copies; a click
// without a drag still opens a link and leaves nothing selected; without a selection the
// context menu is the bubble's.
TEST(BodyTextViews, TextSelectsByDragOrWordAndCopies) {
  QStringList urls;
  setUrlOpener([&](const QString& u) { urls << u; });
  QWidget window;
  window.resize(420, 120);
  auto* rich = new RichTextPiece(
      parseMarkdownToSpans(QStringLiteral("hello world https://example.org/x"), {Qt::blue, Qt::black, Qt::gray}, {}),
      Qt::black, Qt::white, &window);
  rich->setGeometry(0, 0, 400, 60);
  window.show();
  const int y = rich->fontMetrics().height() / 2;

  mouse(rich, QEvent::MouseButtonPress, {1, y}, Qt::LeftButton);
  mouse(rich, QEvent::MouseMove, {200, y}, Qt::LeftButton);
  mouse(rich, QEvent::MouseMove, {399, y}, Qt::LeftButton);
  mouse(rich, QEvent::MouseButtonRelease, {399, y}, Qt::NoButton);
  EXPECT_EQ(rich->selectedText(), QStringLiteral("hello world https://example.org/x"));
  EXPECT_TRUE(urls.isEmpty()) << "a drag over a link opens nothing";
  QGuiApplication::clipboard()->clear();
  QKeyEvent copy(QEvent::KeyPress, Qt::Key_C, Qt::ControlModifier);
  QApplication::sendEvent(rich, &copy);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("hello world https://example.org/x"));

  const QPoint onHello(rich->fontMetrics().horizontalAdvance(QStringLiteral("he")), y);
  mouse(rich, QEvent::MouseButtonPress, onHello, Qt::LeftButton);
  mouse(rich, QEvent::MouseButtonRelease, onHello, Qt::NoButton);
  mouse(rich, QEvent::MouseButtonDblClick, onHello, Qt::LeftButton);
  mouse(rich, QEvent::MouseButtonRelease, onHello, Qt::NoButton);
  EXPECT_EQ(rich->selectedText(), QStringLiteral("hello"));

  int x = 399;
  for (; x > 0; --x) {
    mouse(rich, QEvent::MouseMove, {x, y}, Qt::NoButton);
    if (rich->cursor().shape() == Qt::PointingHandCursor) break;
  }
  ASSERT_GT(x, 0) << "the link is under the pointer somewhere";
  mouse(rich, QEvent::MouseButtonPress, {x, y}, Qt::LeftButton);
  mouse(rich, QEvent::MouseButtonRelease, {x, y}, Qt::NoButton);
  EXPECT_EQ(urls, QStringList{QStringLiteral("https://example.org/x")});
  EXPECT_TRUE(rich->selectedText().isEmpty());
  QContextMenuEvent menu(QContextMenuEvent::Mouse, {1, y}, rich->mapToGlobal(QPoint(1, y)));
  QApplication::sendEvent(rich, &menu);
  EXPECT_FALSE(menu.isAccepted());

  rich->setSelectable(false);  // the bubble selects messages: presses pass through
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(1, y), rich->mapToGlobal(QPointF(1, y)), Qt::LeftButton,
                    Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(rich, &press);
  EXPECT_FALSE(press.isAccepted());
  setUrlOpener([](const QString&) {});
}

TEST(BodyTextViews, FoldingAndCopy) {
  QWidget window;
  auto* view = new BodyTextView(&window);
  view->resize(400, 100);
  window.resize(420, 600);
  window.show();
  QStringList lines;
  for (int i = 0; i < 13; ++i) lines << QStringLiteral("line %1 is here, short").arg(i);
  auto inputs = [](QString text) {
    return BodyTextInputs{std::move(text), std::nullopt, nullptr, Qt::black, Qt::blue, Qt::lightGray, Qt::white};
  };
  QString thirteen = lines.join(QLatin1Char('\n'));
  thirteen += QString(260 - thirteen.size() > 0 ? 260 - thirteen.size() : 0, QLatin1Char(' '));
  view->bind(inputs(thirteen));
  EXPECT_TRUE(view->showsMoreLink());
  QString twelve = lines.mid(0, 12).join(QLatin1Char('\n'));
  twelve += QString(std::max<qsizetype>(0, 250 - twelve.size()), QLatin1Char('.'));
  view->bind(inputs(twelve));
  EXPECT_FALSE(view->showsMoreLink());
  view->bind(inputs(thirteen));
  auto* more = view->findChild<QLabel*>(QStringLiteral("bodyShowMore"));
  ASSERT_TRUE(more);
  click(more);
  EXPECT_TRUE(view->isExpanded());
  EXPECT_FALSE(view->showsMoreLink());
  view->bind(inputs(thirteen));  // same text keeps the flag
  EXPECT_TRUE(view->isExpanded());
  view->bind(inputs(thirteen + QStringLiteral("!")));  // an edit folds again
  EXPECT_FALSE(view->isExpanded());

  // Code: copies the untrimmed code and says so.
  view->bind(inputs(QStringLiteral("before\n```\nint x;\n```\nafter")));
  auto* copy = view->findChild<QToolButton*>(QStringLiteral("codeBlockCopy"));
  ASSERT_TRUE(copy);
  copy->click();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("int x;\n"));
  EXPECT_EQ(SnackBarHost::of(view).currentText(), QStringLiteral("Copied"));
}

// A piece gives the sizes its document gives at each width, whichever width it measured first
// and whatever text it showed before: lines that break nowhere are not laid out per width.
TEST(BodyTextViews, APieceMeasuresAsItsDocumentWhicheverWidthComesFirst) {
  const QString texts[] = {
      QStringLiteral("Short one."),
      QStringLiteral("- first point\n- second point\n- third point"),
      QStringLiteral("A longer message that wraps over a few lines: `code`, **bold** and a [link](https://example.org)."),
      QStringLiteral("one line") + QChar(QChar::LineSeparator) + QStringLiteral("and its own break"),
  };
  const auto spansOf = [](const QString& text) {
    return parseMarkdownToSpans(text, {Qt::blue, Qt::black, Qt::gray}, {});
  };
  QWidget host;
  for (const QString& text : texts) {
    SCOPED_TRACE(text.toStdString());
    QTextDocument document;
    fillDocument(document, spansOf(text), host.font(), Qt::black);
    document.setTextWidth(-1);
    const int ideal = static_cast<int>(std::ceil(document.idealWidth()));
    for (const int first : {40, 120, 480}) {
      auto* piece = new RichTextPiece(spansOf(QStringLiteral("something else **entirely**, shown before")), Qt::black,
                                      Qt::white, &host);
      piece->heightForWidth(300);
      piece->setSpans(spansOf(text), Qt::black, Qt::white);
      piece->heightForWidth(first);
      EXPECT_EQ(piece->sizeHint().width(), std::min(ideal + 1, 600)) << "first at " << first;
      for (const int width : {40, 120, ideal, ideal + 1, 480}) {
        document.setTextWidth(width);
        EXPECT_EQ(piece->heightForWidth(width), static_cast<int>(std::ceil(document.size().height())))
            << "first at " << first << ", then at " << width;
      }
    }
  }
}

// Whichever it is asked first (its size hint or a height), a piece gives the ideal width, the
// heights and the lines a document of its own gives, laid out unbroken or at each width, and
// paints the lines that document breaks, also after its width changes.
TEST(BodyTextViews, APieceMeasuresAndPaintsAsAFreshDocumentAtEveryWidth) {
  const QString texts[] = {
      QStringLiteral("Short one."),
      QStringLiteral("See **the plan** at https://quorvale.example/rooms before _Thursday_."),
      QStringLiteral("A longer message that wraps over a few lines in a bubble of this width: `code`, **bold**, "
                     "~~struck~~ and a [link](https://quorvale.example/docs) to the document, and on."),
      QStringLiteral("Pneumonoultramicroscopicsilicovolcanoconiosis").repeated(3),
      QStringLiteral("- first point\n- second point\n- third point"),
      QString::fromUtf8("مرحبا بالجميع، هذه رسالة أطول قليلا تلتف على عدة أسطر في فقاعة ضيقة"),
      QString::fromUtf8("Party time 🎉🎉 with friends 👍 and more 🎈 to come, and then some more words"),
      QStringLiteral("one line") + QChar(QChar::LineSeparator) + QStringLiteral("and its own break"),
  };
  QWidget host;
  for (const QString& text : texts) {
    SCOPED_TRACE(text.toStdString());
    const auto spans = parseMarkdownToSpans(text, {Qt::blue, Qt::black, Qt::gray}, {});
    QTextDocument reference;
    const auto heightAt = [&](int width) {
      reference.setTextWidth(width);
      return static_cast<int>(std::ceil(reference.size().height()));
    };
    const auto linesAt = [&](int width) {
      reference.setTextWidth(width);
      int lines = 0;
      for (auto block = reference.begin(); block.isValid(); block = block.next()) lines += block.layout()->lineCount();
      return lines;
    };
    const auto painted = [&](QWidget* piece) {
      QImage image(piece->size(), QImage::Format_ARGB32_Premultiplied);
      image.fill(Qt::transparent);
      piece->render(&image, QPoint(), QRegion(), QWidget::RenderFlags());
      return image;
    };
    const auto expected = [&](QWidget* piece) {
      QImage image(piece->size(), QImage::Format_ARGB32_Premultiplied);
      image.fill(Qt::transparent);
      reference.setTextWidth(piece->width());
      QPainter p(&image);
      QAbstractTextDocumentLayout::PaintContext context;
      context.clip = QRectF(image.rect());
      context.palette = piece->palette();
      reference.documentLayout()->draw(&p, context);
      return image;
    };
    for (const bool hintFirst : {true, false}) {
      SCOPED_TRACE(hintFirst ? "size hint first" : "height first");
      // A colour of its own: a text no piece laid out before.
      const QColor colour(0, 0, hintFirst ? 1 : 2);
      fillDocument(reference, spans, host.font(), colour);
      reference.setTextWidth(-1);
      const int ideal = static_cast<int>(std::ceil(reference.idealWidth()));
      auto* piece = new RichTextPiece(spans, colour, Qt::white, &host);
      if (!hintFirst) piece->heightForWidth(344);
      const int hinted = std::min(ideal + 1, 600);
      EXPECT_EQ(piece->sizeHint(), QSize(hinted, heightAt(hinted)));
      for (const int width : {40, 200, 344, ideal - 1, ideal, ideal + 1, 600, 700}) {
        if (width < 1) continue;
        EXPECT_EQ(piece->heightForWidth(width), heightAt(width)) << "at " << width;
        EXPECT_EQ(piece->lineCount(width), linesAt(width)) << "at " << width;
      }
      for (const int width : {344, 200, std::min(ideal + 1, 600)}) {
        piece->resize(width, piece->heightForWidth(width));
        const QImage shown = painted(piece);
        QImage blank(shown.size(), shown.format());
        blank.fill(Qt::transparent);
        ASSERT_FALSE(shown == blank) << "nothing painted at " << width;
        EXPECT_TRUE(shown == expected(piece)) << "painted at " << width;
      }
    }
  }
}

// A text new to the process is laid out once for each width it is measured or painted at: the
// layout its size hint asks for gives its ideal width too, and painting at a width it was
// measured at lays out nothing. Counted with its filling.
TEST(BodyTextViews, ANewTextIsLaidOutOncePerWidth) {
  const struct {
    QString text;
    int atRowWidth;   // measured, then painted at 344
    int atNewWidth;   // then at 200
  } cases[] = {
      {QStringLiteral("Short, once (new text 1)"), 2, 0},
      {QStringLiteral("A longer message that wraps over a few lines in a bubble of this width: `code`, **bold**, "
                      "~~struck~~ and a [link](https://quorvale.example/docs) to the document (new text 2)."),
       3, 1},
  };
  QWidget host;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.toStdString());
    const auto before = RichTextPiece::layoutsMade();
    auto* piece = new RichTextPiece(parseMarkdownToSpans(c.text, {Qt::blue, Qt::black, Qt::gray}, {}), Qt::black,
                                    Qt::white, &host);
    for (int i = 0; i < 2; ++i) {
      (void)piece->sizeHint();
      (void)piece->heightForWidth(344);
    }
    piece->resize(344, piece->heightForWidth(344));
    (void)piece->grab();
    EXPECT_EQ(RichTextPiece::layoutsMade() - before, c.atRowWidth);
    piece->resize(200, piece->heightForWidth(200));
    (void)piece->grab();
    (void)piece->sizeHint();
    EXPECT_EQ(RichTextPiece::layoutsMade() - before, c.atRowWidth + c.atNewWidth);
  }
  // In a bubble, measured as the feed measures a row and then shown: a text that wraps in the
  // bubble is filled and laid out at the bubble's width only, whatever asked for its size first.
  for (const int rowWidth : {360, 480, 900}) {
    SCOPED_TRACE(rowWidth);
    QWidget window;
    auto* bubble = new MessageBubble(&window);
    const auto before = RichTextPiece::layoutsMade();
    bubble->setFixedWidth(rowWidth);
    bubble->bind(baseInputs(ChatMessage::fromServer(record(
        {}, "A message long enough to wrap in any bubble: it goes on and on about the plans for the week, the "
            "people who come and what they bring along, so it takes a few lines (row " +
                std::to_string(rowWidth) + ")."))));
    bubble->ensurePolished();
    const int height = bubble->heightForWidth(rowWidth);
    window.resize(rowWidth, height);
    bubble->resize(rowWidth, height);
    window.show();
    (void)bubble->grab();
    EXPECT_EQ(RichTextPiece::layoutsMade() - before, 2);
  }
}

// Long texts shown once and gone leave their figures behind, not their text: after 600 texts of
// 20,000 characters were measured, painted and deleted, what the figures keep stays within the
// budget of the laid-out documents (10 MiB).
TEST(BodyTextViews, LongTextsGoneKeepTheirFiguresWithinTheDocumentsBudget) {
  QString words;
  while (words.size() < 20'000) words += QStringLiteral("the plans for the week and who brings what along ");
  QWidget host;
  for (int i = 0; i < 600; ++i) {
    const QString text = QStringLiteral("Long text %1: ").arg(i) + words.left(20'000 - 16);
    auto piece = std::make_unique<RichTextPiece>(parseMarkdownToSpans(text, {Qt::blue, Qt::black, Qt::gray}, {}),
                                                 Qt::black, Qt::white, &host);
    piece->setLineLimit(6);
    piece->resize(344, piece->heightForWidth(344));
    (void)piece->grab();
  }
  EXPECT_LE(RichTextPiece::keptFigureBytes(), 10 * 1024 * 1024);
}

// A piece whose text was last laid out unbroken (asked for its ideal width) paints as one laid
// out at its own width: right-to-left paragraphs included, which start on the right edge.
TEST(BodyTextViews, APiecePaintsAlikeWhicheverWayItWasLaidOut) {
  const QString texts[] = {
      QStringLiteral("Short one."),
      QStringLiteral("- first point\n- second point"),
      QString::fromUtf8("مرحبا بالجميع"),
      QString::fromUtf8("Hello\nשלום לכולם"),
  };
  QWidget host;
  host.resize(420, 200);
  for (const QString& text : texts) {
    SCOPED_TRACE(text.toStdString());
    const auto spans = parseMarkdownToSpans(text, {Qt::blue, Qt::black, Qt::gray}, {});
    auto* unbroken = new RichTextPiece(spans, Qt::black, Qt::white, &host);
    auto* atWidth = new RichTextPiece(spans, Qt::black, Qt::white, &host);
    ASSERT_LT(unbroken->sizeHint().width(), 400);
    atWidth->heightForWidth(400);
    unbroken->resize(400, unbroken->heightForWidth(400));
    atWidth->resize(400, atWidth->heightForWidth(400));
    EXPECT_TRUE(unbroken->grab().toImage() == atWidth->grab().toImage());
  }
}

// Pieces of one text share its laid-out document: each finds its links where it shows them,
// whichever of them laid the text out last.
TEST(BodyTextViews, PiecesOfOneTextFindTheLinksWhereTheyShowThem) {
  const QString text = QStringLiteral("see the page at https://example.org/x");
  const auto spans = parseMarkdownToSpans(text, {Qt::blue, Qt::black, Qt::gray}, {});
  QWidget host;
  host.resize(700, 400);
  auto* wide = new RichTextPiece(spans, Qt::black, Qt::white, &host);
  auto* narrow = new RichTextPiece(spans, Qt::black, Qt::white, &host);
  wide->resize(600, wide->heightForWidth(600));
  narrow->setGeometry(0, 100, 60, narrow->heightForWidth(60));
  host.show();
  QTextDocument document;
  fillDocument(document, spans, wide->font(), Qt::black);
  document.setTextWidth(600);
  (void)document.size();  // lays the blocks out
  const QTextLine line = document.begin().layout()->lineAt(0);
  const QPoint onLink(static_cast<int>(line.cursorToX(static_cast<int>(text.indexOf(u"https")) + 3)),
                      static_cast<int>(line.y() + line.height() / 2));
  (void)narrow->grab();  // lays the text out at the narrow width
  mouse(wide, QEvent::MouseMove, onLink, Qt::NoButton);
  EXPECT_EQ(wide->cursor().shape(), Qt::PointingHandCursor);
}

TEST(GalleryViews, ClampingKeysAndArrows) {
  std::vector<proto::AttachmentRef> pictures{attachment("image/png", "1.png", "mxc://t1"),
                                             attachment("image/png", "2.png", "mxc://t2"),
                                             attachment("image/png", "3.png", "mxc://t3")};
  ChatImageGallery gallery(pictures, 7, noThumb, noBytes);
  EXPECT_EQ(gallery.current(), 2);
  EXPECT_EQ(gallery.madePages(), 1);  // pictures are made as they come into view
  auto* next = gallery.findChild<QToolButton*>(QStringLiteral("galleryNext"));
  auto* previous = gallery.findChild<QToolButton*>(QStringLiteral("galleryPrevious"));
  EXPECT_FALSE(next->isEnabled());
  EXPECT_TRUE(previous->isEnabled());
  QKeyEvent right(QEvent::KeyPress, Qt::Key_Right, Qt::NoModifier);
  QApplication::sendEvent(&gallery, &right);
  EXPECT_FALSE(right.isAccepted());  // left to other handlers
  for (int i = 0; i < 5; ++i) {
    QKeyEvent left(QEvent::KeyPress, Qt::Key_Left, Qt::NoModifier, QString(), true);  // auto-repeat
    QApplication::sendEvent(&gallery, &left);
    EXPECT_EQ(left.isAccepted(), i < 2) << i;
  }
  EXPECT_EQ(gallery.current(), 0);
  EXPECT_EQ(gallery.madePages(), 3);
  EXPECT_FALSE(previous->isEnabled());
  EXPECT_EQ(gallery.findChild<QLabel*>(QStringLiteral("galleryCounter"))->text(), QStringLiteral("1 / 3"));

  ChatImageGallery single({pictures[0]}, -3, noThumb, noBytes);
  EXPECT_EQ(single.current(), 0);
  EXPECT_TRUE(single.findChild<QLabel*>(QStringLiteral("galleryCounter"))->isHidden());
  EXPECT_TRUE(single.findChild<QToolButton*>(QStringLiteral("galleryNext"))->isHidden());

  // While a copy runs the button is off and a second copy cannot start.
  async::Completion<proto::AttachmentBytes> gate;
  int copies = 0;
  gallery.setActions(ImageActions([gate](std::string) { return waitBytes(gate); }, [&](const QByteArray&) { ++copies; }));
  auto* copy = gallery.findChild<QToolButton*>(QStringLiteral("galleryCopy"));
  gallery.runPrimaryAction();
  EXPECT_TRUE(gallery.busy());
  EXPECT_FALSE(copy->isEnabled());
  gallery.runPrimaryAction();
  gate.complete(proto::AttachmentBytes{{1, 2}, "image/png"});
  ASSERT_TRUE(async::testing::runUntil([&] { return !gallery.busy(); }));
  EXPECT_EQ(copies, 1);
  EXPECT_TRUE(copy->isEnabled());
  EXPECT_EQ(SnackBarHost::of(&gallery).currentText(), QStringLiteral("Image copied to clipboard"));
}

// Arrows and keys slide the next page in from its side over 200 ms, easing out: most of the
// way after half the time; a turn under way lands at once when the next one starts.
TEST(GalleryViews, ArrowsAndKeysTurnThePageEasingOut) {
  using namespace std::chrono_literals;
  std::vector<proto::AttachmentRef> pictures{attachment("image/png", "1.png", "mxc://t1"),
                                             attachment("image/png", "2.png", "mxc://t2"),
                                             attachment("image/png", "3.png", "mxc://t3")};
  async::VirtualScheduler clock;
  ChatImageGallery gallery(pictures, 0, noThumb, noBytes);
  gallery.setClock(clock);
  gallery.resize(400, 300);
  gallery.show();
  QWidget* first = gallery.currentPage();
  ASSERT_TRUE(first);
  gallery.findChild<QToolButton*>(QStringLiteral("galleryNext"))->click();
  QWidget* second = gallery.currentPage();
  ASSERT_TRUE(second && second != first);
  EXPECT_EQ(gallery.current(), 1);
  const int width = second->width();
  ASSERT_GT(width, 100);
  EXPECT_EQ(second->x(), width);
  EXPECT_EQ(first->x(), 0);
  EXPECT_TRUE(first->isVisible());
  clock.advance(100ms);
  EXPECT_GT(second->x(), 0);
  EXPECT_LT(second->x(), width / 4);
  EXPECT_EQ(first->x(), second->x() - width);
  clock.advance(120ms);  // the first frame past the end
  EXPECT_EQ(second->x(), 0);
  EXPECT_FALSE(first->isVisible());

  // Backwards by the key, from the left; the next turn lands this one.
  QKeyEvent left(QEvent::KeyPress, Qt::Key_Left, Qt::NoModifier);
  QApplication::sendEvent(&gallery, &left);
  EXPECT_EQ(first->x(), -width);
  clock.advance(50ms);
  QKeyEvent right(QEvent::KeyPress, Qt::Key_Right, Qt::NoModifier);
  QApplication::sendEvent(&gallery, &right);
  EXPECT_EQ(second->x(), width);
  EXPECT_EQ(first->x(), 0);
  clock.advance(250ms);
  EXPECT_EQ(second->x(), 0);
  EXPECT_FALSE(first->isVisible());
}

TEST(GalleryZoomRules, LimitsAnchorAndPanClamping) {
  struct Case {
    QSizeF picture;
    QSizeF view;
    double maxScale;  // three times the cover scale, in units of the fitted one
  };
  const Case cases[] = {
      {{800, 400}, {600, 400}, 4.0},   // wide: fitted by width, covers by height
      {{300, 900}, {600, 600}, 9.0},   // tall
      {{600, 400}, {600, 400}, 3.0},   // same shape: cover is fit
      {{10, 10}, {1000, 500}, 6.0},    // tiny pictures are scaled up like any other
  };
  for (const auto& c : cases) {
    GalleryZoom z;
    z.setSizes(c.picture, c.view);
    EXPECT_NEAR(z.maxScale(), c.maxScale, 1e-9) << c.picture.width();
    z.zoomAt(0.5, {10, 10});  // never below fitted
    EXPECT_DOUBLE_EQ(z.scale(), 1.0);
    EXPECT_EQ(z.offset(), QPointF());
    for (int i = 0; i < 40; ++i) z.zoomAt(1.5, {0, 0});
    EXPECT_NEAR(z.scale(), c.maxScale, 1e-9);
    // Panned far in every direction, the picture still fills the page where it can.
    for (const QPointF push : {QPointF(1e5, 1e5), QPointF(-2e5, -2e5)}) {
      z.panBy(push);
      const QRectF shown = z.shown();
      EXPECT_LE(shown.left(), 1e-9);
      EXPECT_GE(shown.right(), c.view.width() - 1e-9);
      EXPECT_LE(shown.top(), 1e-9);
      EXPECT_GE(shown.bottom(), c.view.height() - 1e-9);
    }
  }

  // The point under the pointer stays there while zooming; a narrow axis stays centred.
  GalleryZoom z;
  z.setSizes({800, 400}, {600, 400});
  EXPECT_EQ(z.shown(), QRectF(0, 50, 600, 300));
  const QPointF anchor(450, 120);
  const QPointF before = (anchor - z.shown().topLeft()) / z.shown().width();
  z.zoomAt(1.25, anchor);
  EXPECT_DOUBLE_EQ(z.shown().width(), 750);
  EXPECT_DOUBLE_EQ(z.offset().y(), 0.0);  // 375 high in a 400 page: centred
  const QPointF after = (anchor - z.shown().topLeft()) / z.shown().width();
  EXPECT_NEAR(after.x(), before.x(), 1e-9);
  z.panBy({-1000, 0});
  EXPECT_NEAR(z.shown().right(), 600, 1e-9);
  z.toggleAt(anchor);
  EXPECT_FALSE(z.zoomed());
  z.toggleAt(anchor);
  EXPECT_DOUBLE_EQ(z.scale(), z.maxScale());
  z.setSizes({800, 400}, {600, 300});  // a page of the picture's shape lowers the limit
  EXPECT_DOUBLE_EQ(z.maxScale(), 3.0);
  EXPECT_DOUBLE_EQ(z.scale(), 3.0);
  EXPECT_DOUBLE_EQ(gallerySwipeThreshold(100), 48);
  EXPECT_DOUBLE_EQ(gallerySwipeThreshold(1000), 200);
}

QByteArray pngOf(int width, int height) {
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(Qt::darkCyan);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

QCoro::Task<proto::AttachmentBytes> bytesOf(QByteArray png) {
  co_return proto::AttachmentBytes{std::vector<std::uint8_t>(png.begin(), png.end()), "image/png"};
}

void wheel(QWidget* w, QPointF at, QPoint angle, Qt::KeyboardModifiers mods = {}, QPoint pixels = {},
           Qt::ScrollPhase phase = Qt::NoScrollPhase) {
  QWheelEvent e(at, w->mapToGlobal(at), pixels, angle, Qt::NoButton, mods, phase, false);
  QApplication::sendEvent(w, &e);
}

void drag(QWidget* w, QPointF from, QPointF to) {
  QMouseEvent press(QEvent::MouseButtonPress, from, w->mapToGlobal(from), Qt::LeftButton, Qt::LeftButton, {});
  QApplication::sendEvent(w, &press);
  const QPointF mid = (from + to) / 2;
  QMouseEvent move(QEvent::MouseMove, mid, w->mapToGlobal(mid), Qt::NoButton, Qt::LeftButton, {});
  QApplication::sendEvent(w, &move);
  QMouseEvent moveEnd(QEvent::MouseMove, to, w->mapToGlobal(to), Qt::NoButton, Qt::LeftButton, {});
  QApplication::sendEvent(w, &moveEnd);
  QMouseEvent release(QEvent::MouseButtonRelease, to, w->mapToGlobal(to), Qt::LeftButton, Qt::NoButton, {});
  QApplication::sendEvent(w, &release);
}

// Synthetic wheel and drag events on the shown page: zoom within its limits, pan clamped to the
// picture, swipes past the threshold only while fitted, and a sharper decode once zoomed.
TEST(GalleryViews, WheelZoomPanAndSwipes) {
  const QByteArray big = pngOf(3200, 1600);
  FullDownloader full = [big](std::string) { return bytesOf(big); };
  std::vector<proto::AttachmentRef> pictures{attachment("image/png", "1.png", "mxc://z1"),
                                             attachment("image/png", "2.png", "mxc://z2"),
                                             attachment("image/png", "3.png", "mxc://z3")};
  ChatImageGallery gallery(pictures, 1, noThumb, full);
  gallery.resize(640, 480);
  gallery.show();
  ZoomablePicture* page = gallery.currentPage();
  ASSERT_TRUE(page);
  ASSERT_TRUE(async::testing::runUntil([&] { return !page->decodedSize().isEmpty(); }));
  const QPointF centre = QRectF(page->rect()).center();

  // Plain sideways travel shorter than the threshold does nothing; past it the page turns.
  drag(page, centre, centre - QPointF(gallerySwipeThreshold(page->width()) - 5, 0));
  EXPECT_EQ(gallery.current(), 1);
  drag(page, centre, centre - QPointF(gallerySwipeThreshold(page->width()) + 5, 0));
  EXPECT_EQ(gallery.current(), 2);
  page = gallery.currentPage();
  ASSERT_TRUE(page);
  ASSERT_TRUE(async::testing::runUntil([&] { return !page->decodedSize().isEmpty(); }));
  drag(page, centre, centre + QPointF(page->width() / 2.0, 0));
  EXPECT_EQ(gallery.current(), 1);
  page = gallery.currentPage();
  // A touchpad's sideways scroll adds up to the threshold; a mouse's tilt notch turns a page.
  for (int i = 0; i < 3; ++i) wheel(page, centre, {-30, 0}, {}, {-30, 0}, Qt::ScrollUpdate);
  EXPECT_EQ(gallery.current(), 1);
  for (int i = 0; i < 2; ++i) wheel(page, centre, {-30, 0}, {}, {-30, 0}, Qt::ScrollUpdate);
  EXPECT_EQ(gallery.current(), 2);
  wheel(gallery.currentPage(), centre, {120, 0});
  EXPECT_EQ(gallery.current(), 1);
  page = gallery.currentPage();

  // Ctrl+wheel zooms around the pointer, between fitted and the largest zoom.
  const QSize fittedDecode = page->decodedSize();
  wheel(page, centre, {0, -120}, Qt::ControlModifier);
  EXPECT_DOUBLE_EQ(page->zoom().scale(), 1.0);
  for (int i = 0; i < 30; ++i) wheel(page, centre, {0, 120}, Qt::ControlModifier);
  EXPECT_DOUBLE_EQ(page->zoom().scale(), page->zoom().maxScale());
  // Zoomed: a drag pans (clamped to the picture's edge) and does not turn the page.
  drag(page, centre, centre + QPointF(5000, 5000));
  EXPECT_EQ(gallery.current(), 1);
  EXPECT_NEAR(page->zoom().shown().left(), 0.0, 1e-6);
  EXPECT_NEAR(page->zoom().shown().top(), 0.0, 1e-6);
  wheel(page, centre, {0, -120 * 200});  // scrolling pans down to the bottom edge
  EXPECT_NEAR(page->zoom().shown().bottom(), page->height(), 1e-6);
  wheel(page, centre, {-120 * 200, 0});
  EXPECT_NEAR(page->zoom().shown().right(), page->width(), 1e-6);
  EXPECT_EQ(gallery.current(), 1);
  // Shown larger than decoded: decoded again for the shown size, within the pixel cap.
  ASSERT_TRUE(async::testing::runUntil([&] { return page->decodedSize().width() > fittedDecode.width(); }));
  EXPECT_LE(std::int64_t{page->decodedSize().width()} * page->decodedSize().height(), kMaxAttachmentPixels);

  // Ctrl+0 fits again; a double-click toggles to the largest zoom and back.
  QKeyEvent fit(QEvent::KeyPress, Qt::Key_0, Qt::ControlModifier);
  QApplication::sendEvent(&gallery, &fit);
  EXPECT_FALSE(page->zoom().zoomed());
  QMouseEvent twice(QEvent::MouseButtonDblClick, centre, page->mapToGlobal(centre), Qt::LeftButton, Qt::LeftButton, {});
  QApplication::sendEvent(page, &twice);
  EXPECT_DOUBLE_EQ(page->zoom().scale(), page->zoom().maxScale());
  // Turning the page by key fits the one left behind.
  QKeyEvent left(QEvent::KeyPress, Qt::Key_Left, Qt::NoModifier);
  QApplication::sendEvent(&gallery, &left);
  EXPECT_EQ(gallery.current(), 0);
  EXPECT_FALSE(page->zoom().zoomed());
}

}  // namespace
}  // namespace kiv::messenger
