// The composer's widget offscreen: its named controls, the thread-style bar, the typeahead
// pop-up in the window's overlay layer and the insert picker's tabs.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QPointer>
#include <QDialog>
#include <QPushButton>
#include <QTimer>
#include <QDropEvent>
#include <QFile>
#include <QLabel>
#include <QListWidget>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QTabWidget>
#include <QTabBar>
#include <QTest>
#include <QTemporaryDir>
#include <QToolButton>
#include <QUrl>

#include "async/detach.h"
#include "async/loop.h"
#include "async/testing.h"
#include "i18n/kiv_l10n.h"
#include "async/scheduler.h"
#include "composer/composer_widget.h"
#include "composer/insert_picker.h"
#include "picture_bytes.h"

namespace kiv::messenger {
namespace {

using namespace std::chrono_literals;

QCoro::Task<> nothing() {
  co_return;
}

ComposerParams full() {
  ComposerParams p;
  p.enabled = true;
  p.onSend = [](QString, MentionIds, std::optional<QString>) { return nothing(); };
  p.onSendAttachment = [](PickedAttachment, std::optional<QString>) { return nothing(); };
  proto::RoomParticipant ann;
  ann.messengerUserId = 1;
  ann.matrixUserId = "@ann:x";
  ann.displayName = "Ann";
  p.participants = {ann};
  return p;
}

bool visibleIn(QWidget& root, const char* name) {
  auto* w = root.findChild<QWidget*>(QString::fromLatin1(name));
  return w && w->isVisibleTo(&root);
}

// A session that ends while the file picker is open deletes the page inside the picker's
// loop: the pick ends with nothing and no file dialog outlives it.
TEST(AttachmentPicker, ThePageGoingWhileTheFileDialogIsOpenEndsThePickCleanly) {
  QWidget window;
  window.resize(600, 500);
  auto* page = new QWidget(&window);
  window.show();
  QPointer<QWidget> alive(page);
  bool sawDialog = false;
  QTimer poll;
  poll.setInterval(5);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    QWidget* up = QApplication::activeModalWidget();
    if (!up) up = QApplication::activePopupWidget();
    if (!up) return;
    if (qobject_cast<QFileDialog*>(up)) {
      sawDialog = true;
      poll.stop();
      if (alive) alive->deleteLater();  // what the frame does when the session ends
      return;
    }
    // The attach sheet: pick "File".
    for (auto* b : up->findChildren<QPushButton*>()) {
      if (b->text().contains(KivL10n::ofOrEnglish(nullptr)->attachSheetFile())) return b->click();
    }
  });
  poll.start();
  bool done = false;
  async::detach([](QWidget* context, bool* finished) -> QCoro::Task<> {
    auto picking = showAttachmentPicker(context, 10);
    const auto picked = co_await std::move(picking);
    EXPECT_TRUE(picked.isEmpty());
    *finished = true;
  }(page, &done));
  EXPECT_TRUE(sawDialog);
  EXPECT_TRUE(async::testing::runUntil([&] { return done; }));
  EXPECT_TRUE(alive.isNull());
}

TEST(ComposerWidget, NamedControlsStripAndThreadStyle) {
  async::VirtualScheduler sched;
  QWidget window;
  window.resize(600, 400);
  ComposerServices services;
  services.scheduler = &sched;
  auto* composer = new ComposerWidget(full(), services, &window);
  composer->setGeometry(0, 300, 600, 100);
  window.show();
  for (const char* name : {"composer-attach-button", "composer-emoji-button",
                           "kiv-voice-record-button", "composer-field"}) {
    EXPECT_TRUE(visibleIn(window, name)) << name;
  }
  EXPECT_FALSE(visibleIn(window, "composer-send-button"))
      << "an empty field shows the record button";
  composer->model().addPending(
      {QByteArray("x"), QStringLiteral("text/plain"), QStringLiteral("notes.txt")});
  EXPECT_TRUE(visibleIn(window, "pendingAttachment_notes.txt"));
  EXPECT_TRUE(visibleIn(window, "composer-send-button"));

  // The mention list: a child of the window above the field, never a window of its own.
  composer->field()->setFocus();
  QApplication::processEvents();
  composer->model().setFocused(true);
  composer->field()->setPlainText(QStringLiteral("@"));
  composer->field()->moveCursor(QTextCursor::End);
  sched.advance(100ms);
  auto* popup = window.findChild<QListWidget*>(QStringLiteral("mention-typeahead-popup"));
  ASSERT_TRUE(popup);
  EXPECT_EQ(popup->parentWidget(), &window);
  EXPECT_FALSE(popup->isWindow());
  EXPECT_LE(popup->geometry().bottom(), composer->field()->mapTo(&window, QPoint(0, 0)).y());

  QWidget threadWindow;
  ComposerParams thread;
  thread.enabled = true;
  thread.onSend = [](QString, MentionIds, std::optional<QString>) { return nothing(); };
  auto* bare = new ComposerWidget(thread, services, &threadWindow);
  threadWindow.show();
  EXPECT_FALSE(visibleIn(threadWindow, "composer-attach-button"));
  EXPECT_FALSE(visibleIn(threadWindow, "kiv-voice-record-button"));
  EXPECT_TRUE(visibleIn(threadWindow, "composer-send-button"));
  EXPECT_TRUE(visibleIn(threadWindow, "composer-emoji-button"));
  EXPECT_FALSE(bare->findChild<QToolButton*>(QStringLiteral("composer-send-button"))->isEnabled());
}

// Tab leaves the field for the next control and Shift+Tab comes back: the field takes no tab
// characters and keeps its height (it grew a line per two presses). Tab still picks a suggestion
// while the suggestions are open.
TEST(ComposerWidget, TabLeavesTheFieldUnlessASuggestionIsOpen) {
  async::VirtualScheduler sched;
  QWidget window;
  window.resize(600, 400);
  auto* before = new QPushButton(QStringLiteral("before"), &window);
  ComposerServices services;
  services.scheduler = &sched;
  auto* composer = new ComposerWidget(full(), services, &window);
  composer->setGeometry(0, 300, 600, 100);
  auto* after = new QPushButton(QStringLiteral("after"), &window);
  QWidget::setTabOrder(before, composer->field());
  QWidget::setTabOrder(composer->field(), after);
  window.show();
  QApplication::setActiveWindow(&window);
  QPlainTextEdit* field = composer->field();
  field->setFocus();
  QApplication::processEvents();
  ASSERT_TRUE(field->hasFocus());
  const int height = field->height();

  QTest::keyClick(field, Qt::Key_Tab);
  EXPECT_FALSE(field->hasFocus()) << "Tab stayed in the field";
  EXPECT_EQ(field->toPlainText(), QString());
  QApplication::focusWidget()->setFocus();  // wherever it went, Shift+Tab comes back
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
  EXPECT_TRUE(field->hasFocus());
  for (int i = 0; i < 12; ++i) {
    field->setFocus();
    QTest::keyClick(field, Qt::Key_Tab);
  }
  QApplication::processEvents();
  EXPECT_EQ(field->toPlainText(), QString());
  EXPECT_EQ(field->height(), height);

  // With the mention list open Tab takes the first person and the field keeps the keyboard.
  field->setFocus();
  composer->model().setFocused(true);
  field->setPlainText(QStringLiteral("@A"));
  field->moveCursor(QTextCursor::End);
  sched.advance(100ms);
  ASSERT_TRUE(window.findChild<QListWidget*>(QStringLiteral("mention-typeahead-popup")));
  QTest::keyClick(field, Qt::Key_Tab);
  EXPECT_TRUE(field->hasFocus());
  EXPECT_TRUE(field->toPlainText().startsWith(QStringLiteral("@Ann"))) << field->toPlainText().toStdString();
}

// A waiting photo is decoded once, off the window's thread, to a tile-sized picture kept with
// the pending file: typing a caption (which rebuilds the strip) decodes nothing again.
TEST(ComposerWidget, APendingPhotoIsDecodedOnceForItsTile) {
  QWidget window;
  window.resize(600, 400);
  auto* composer = new ComposerWidget(full(), {}, &window);
  composer->setGeometry(0, 300, 600, 100);
  window.show();
  auto& m = composer->model();
  m.addPending({qvtest::encodedPicture({1600, 1200}, "JPEG"), QStringLiteral("image/jpeg"), QStringLiteral("a.jpg")});
  m.addPending({QByteArray("x"), QStringLiteral("text/plain"), QStringLiteral("notes.txt")});
  ASSERT_TRUE(async::testing::settle([&] { return !m.pendingThumbnail(0).isNull(); }));
  const QImage thumbnail = m.pendingThumbnail(0);
  EXPECT_EQ(thumbnail.size(), QSize(kPendingThumbnailSide, kPendingThumbnailSide));
  EXPECT_TRUE(m.pendingThumbnail(1).isNull());

  composer->field()->setPlainText(QStringLiteral("A caption"));
  QApplication::processEvents();
  EXPECT_EQ(m.pendingThumbnail(0).cacheKey(), thumbnail.cacheKey());
  auto* tile = window.findChild<QWidget*>(QStringLiteral("pendingAttachment_a.jpg"));
  ASSERT_TRUE(tile);
  const QColor centre = tile->grab().toImage().pixelColor(tile->width() / 2, tile->height() / 2);
  EXPECT_LT(std::abs(centre.red() - QColor(Qt::darkCyan).red()) + std::abs(centre.green() - QColor(Qt::darkCyan).green()), 24)
      << centre.name().toStdString();

  // Removed, its picture goes with it; the file after it keeps none of its own.
  m.removePending(0);
  EXPECT_TRUE(m.pendingThumbnail(0).isNull());
}

QCoro::Task<> collect(QList<AttachmentCandidate> c, QStringList* names) {
  for (const auto& x : c) *names << x.fileName;
  co_return;
}

TEST(AttachmentDropTarget, OnlyItsOwnUncoveredContentTakesFilesAndFoldersAreSkipped) {
  QTemporaryDir dir;
  for (const char* name : {"a.txt", "b.txt"}) {
    QFile f(dir.filePath(QString::fromLatin1(name)));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("hi");
  }
  QDir(dir.path()).mkdir(QStringLiteral("folder"));
  QStringList names;
  auto sink = std::make_shared<AttachmentDropSink>();
  sink->install(&names,
                [&names](QList<AttachmentCandidate> c) { return collect(std::move(c), &names); });
  QWidget window;
  window.resize(400, 200);
  auto* target = new AttachmentDropTarget(sink, new QLabel(QStringLiteral("chat")), &window);
  target->setGeometry(0, 0, 400, 200);
  auto* cover = new QLabel(QStringLiteral("another view"), &window);
  cover->setGeometry(200, 0, 200, 200);
  cover->setAutoFillBackground(true);
  window.show();
  QApplication::processEvents();  // lays the chat out under the target
  QMimeData data;
  data.setUrls({QUrl::fromLocalFile(dir.filePath(QStringLiteral("a.txt"))),
                QUrl::fromLocalFile(dir.filePath(QStringLiteral("folder"))),
                QUrl::fromLocalFile(dir.filePath(QStringLiteral("b.txt")))});
  const auto drop = [&](QPointF at) {
    // The toolkit delivers a drop only to the widget that took the drag's entry.
    QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    QDropEvent event(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &event);
    async::drain();
  };
  drop(QPointF(300, 100));
  EXPECT_TRUE(names.isEmpty()) << "covered by another view";
  drop(QPointF(100, 100));
  EXPECT_EQ(names, (QStringList{QStringLiteral("a.txt"), QStringLiteral("b.txt")}));
  EXPECT_FALSE(target->dragging());
}

TEST(InsertPicker, TabsWithAStickerPanelAndEmojiInsertion) {
  std::optional<ComposerInsertion> chosen;
  QWidget host;
  StickerPanelFactory panel = [](StickerPanelSources, std::function<void(StickerInsertion)>,
                                 std::function<void()>) { return new QLabel(QStringLiteral("stickers")); };
  auto* body = makeInsertPickerBody(
      panel, {}, true, false, [&](ComposerInsertion i) { chosen = i; }, &host);
  host.show();
  auto* tabs = body->findChild<QTabBar*>(QStringLiteral("insert-picker-tabs"));
  ASSERT_TRUE(tabs);
  EXPECT_EQ(tabs->count(), 2);
  EXPECT_EQ(tabs->currentIndex(), 0);
  auto* stickers = body->findChild<QWidget*>(QStringLiteral("insert-picker-tab-stickers"));
  ASSERT_TRUE(stickers);
  // Both tabs start their content at one line, off the edge the sheet lies flush against.
  auto* emojiScroll = body->findChild<QScrollArea*>();
  ASSERT_TRUE(emojiScroll);
  auto* pages = qobject_cast<QTabWidget*>(body);
  ASSERT_TRUE(pages);
  pages->setCurrentIndex(1);
  QApplication::processEvents();
  const int stickersLeft = stickers->mapTo(body, QPoint(0, 0)).x();
  pages->setCurrentIndex(0);
  QApplication::processEvents();
  const int emojiLeft = emojiScroll->mapTo(body, QPoint(0, 0)).x();
  EXPECT_GT(emojiLeft, 0);
  EXPECT_EQ(stickersLeft, emojiLeft);
  auto* cell = body->findChild<QToolButton*>();
  ASSERT_TRUE(cell);
  cell->click();
  ASSERT_TRUE(chosen);
  EXPECT_EQ(std::get<EmojiInsertion>(*chosen).emoji, QString::fromUtf16(u"\U0001F600"));
}

// The emoji sheets open along the window's bottom and end there, however tall their content.
TEST(InsertPicker, TheSheetsStayInsideTheWindow) {
  QWidget window;
  window.setGeometry(100, 100, 900, 640);
  window.show();
  StickerPanelFactory panel = [](StickerPanelSources, std::function<void(StickerInsertion)>,
                                 std::function<void()>) { return new QLabel(QStringLiteral("stickers")); };
  const std::pair<const char*, std::function<void()>> sheets[] = {
      {"emoji", [&] { showEmojiInsertPicker(&window); }},
      {"emoji and stickers", [&] { showComposerInsertPicker(&window, panel, {}, true, false); }},
  };
  for (const auto& [name, open] : sheets) {
    std::optional<QRect> placed;
    QTimer::singleShot(0, [&placed] {
      for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* d = qobject_cast<QDialog*>(w); d && d->objectName() == u"kivModalSheet" && d->isVisible()) {
          QApplication::processEvents();
          placed = d->geometry();
          d->reject();
          return;
        }
      }
    });
    open();
    ASSERT_TRUE(placed) << name;
    EXPECT_TRUE(window.geometry().contains(*placed)) << name << ": " << placed->y() << "+" << placed->height();
    EXPECT_EQ(placed->bottom(), window.geometry().bottom()) << name;
  }
}

}  // namespace
}  // namespace kiv::messenger
