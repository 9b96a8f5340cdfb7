// The chat's sheets and bars offscreen: the action sheet's rows and reactions, the delete and
// rename dialogs, the pinned banner, the receipts sheet and the search page.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QKeyEvent>
#include <QImage>
#include <QMouseEvent>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "async/loop.h"
#include "async/scheduler.h"
#include "ui/shared_components.h"
#include "chat_actions/chat_handlers.h"
#include "chat_actions/message_action_sheet.h"
#include "chat_actions/pinned_and_receipts.h"
#include "chat_actions/search_in_room.h"
#include "i18n/kiv_l10n.h"
#include "messages/markdown_spans.h"
#include "theme/glass_effects.h"
#include "theme/quorvale_theme.h"
#include "widgets/ui_context.h"
#include "tests/support/qt_test_text.h"
#include "tests/support/widget_input.h"
#include "widgets/ui_context.h"

namespace kiv::messenger {
namespace {


// Exercises the chat's sheets, dialogs, pinned banner and search page as real widgets, with
// messages built in memory and no server. Calls that block on a modal sheet are handled by arming
// `onNextModal` first, whose callback presses buttons inside the open sheet and so lets the call
// return. Search tests type into the field, advance a virtual clock past the search's delay and
// drain the pending coroutines before they look at the list. Later tests grab widgets as images or
// count markdown parses, to check what painting does rather than what state says.
ChatMessage message(const std::string& eventId, const std::string& body) {
  proto::MessengerMessage m;
  m.matrixEventId = eventId;
  m.roomId = 7;
  m.senderMatrixUserId = "@ann:kiv";
  m.senderMessengerUserId = 99;
  m.msgType = "m.text";
  m.body = body;
  m.serverTimestamp = proto::Timestamp::fromMillisUtc(1'700'000'000'000);
  return ChatMessage::fromServer(m);
}

// Sends one key press per character, with key code 0 so that only the text counts. `sendEvent`
// delivers at once, so the target has handled the whole string when this returns.
void type(QWidget* target, const QString& text) {
  for (QChar c : text) {
    QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
    QApplication::sendEvent(target, &press);
  }
}

// The opposite of `type`: a key code with no text, for keys that command rather than write.
void pressKey(QWidget* target, int key) {
  QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
  QApplication::sendEvent(target, &press);
}

// Acts on the next modal widget once it is open.
TEST(ChatViews, ActionSheetShowsItsRowsAndReactions) {
  // Three actions are listed, so `forward`, which is not among them, must have no button at all
  // rather than a hidden one.
  MessageActionRows rows{false, true, {MessageAction::reply, MessageAction::copy, MessageAction::remove}};
  MessageActionSheet sheet(rows, KivL10n::forLanguage(UiLanguage::en));
  std::vector<MessageAction> chosen;
  std::vector<QString> reacted;
  QObject::connect(&sheet, &MessageActionSheet::chosen, [&](MessageAction a) { chosen.push_back(a); });
  QObject::connect(&sheet, &MessageActionSheet::reacted, [&](const QString& e) { reacted.push_back(e); });
  EXPECT_EQ(sheet.findChild<QLabel*>(QStringLiteral("messageActionTitle"))->text(), q("Message"));
  auto* reply = sheet.findChild<QPushButton*>(QStringLiteral("reply"));
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->text(), q("Reply"));
  EXPECT_EQ(sheet.findChild<QPushButton*>(QStringLiteral("delete"))->text(), q("Delete"));
  EXPECT_EQ(sheet.findChild<QPushButton*>(QStringLiteral("forward")), nullptr);
  for (int i = 0; i < 6; ++i) EXPECT_NE(sheet.findChild<QToolButton*>(QStringLiteral("reaction:%1").arg(i)), nullptr);
  auto* more = sheet.findChild<QToolButton*>(QStringLiteral("reaction:more"));
  ASSERT_NE(more, nullptr);
  EXPECT_TRUE(more->text().isEmpty());  // a drawn icon, not a glyph the fonts may lack
  EXPECT_FALSE(more->icon().isNull());
  // The number in the object name is the index into `quickReactions()`, which is why the signal
  // must carry element 1.
  sheet.findChild<QToolButton*>(QStringLiteral("reaction:1"))->click();
  reply->click();
  EXPECT_EQ(reacted, std::vector<QString>{quickReactions()[1]});
  EXPECT_EQ(chosen, std::vector<MessageAction>{MessageAction::reply});

  // With both flags turned the other way round, the sheet has no reaction row, and it keeps only
  // the one action it was given.
  MessageActionSheet reduced(MessageActionRows{true, false, {MessageAction::copy}},
                             KivL10n::forLanguage(UiLanguage::ru));
  EXPECT_EQ(reduced.findChild<QToolButton*>(QStringLiteral("reaction:0")), nullptr);
  EXPECT_EQ(reduced.findChild<QPushButton*>(QStringLiteral("copy"))->text(), q("Копировать"));
}

// Finishes without suspending; it gives callbacks that must return a task something to return.
QCoro::Task<> nothing() { co_return; }

TEST(ChatViews, ADismissedEmojiPickerKeepsTheSheetOpen) {
  QWidget screen;
  screen.resize(500, 700);
  screen.show();
  std::vector<QString> reactions;
  MessageActionTarget target;
  target.roomId = 7;
  target.toggleReaction = [&reactions](QString, QString emoji) {
    reactions.push_back(emoji);
    return nothing();
  };
  bool openAfterPicker = false;
  // Armed before the sheet is opened, because the call below runs it modally. The handler arms a
  // second one for the picker, since clicking "more" blocks in the same way.
  onNextModal([&openAfterPicker](QWidget* sheet) {
    onNextModal([](QWidget* picker) { qobject_cast<QDialog*>(picker)->reject(); });
    sheet->findChild<QToolButton*>(QStringLiteral("reaction:more"))->click();  // returns once the picker closed
    // Visibility is noted here, inside the handler, as the sheet is gone by the time the outer
    // call returns. The flag starts false, so a handler that never ran fails the test too.
    openAfterPicker = sheet->isVisible();
    sheet->findChild<QToolButton*>(QStringLiteral("reaction:0"))->click();
  });
  showMessageActionSheetFor(&screen, target, message("$e", "hi"), false, false, {});
  // Lets the reaction's task run before the record is read. One entry is expected: the dismissed
  // picker adds none, the quick reaction adds its own.
  async::drain();
  EXPECT_TRUE(openAfterPicker);
  EXPECT_EQ(reactions, std::vector<QString>{quickReactions()[0]});
}

TEST(ChatViews, DeleteDialogAnswers) {
  QWidget screen;
  screen.resize(400, 600);
  screen.show();
  // The three answers are kept apart: Cancel gives false, dismissing the dialog gives no value,
  // confirming gives true. Each handler serves one dialog, so it is armed anew before each call.
  onNextModal([](QWidget* w) { w->findChild<QPushButton*>(QStringLiteral("deleteMessageCancel"))->click(); });
  EXPECT_EQ(confirmDeleteMessage(&screen), std::optional<bool>(false));
  onNextModal([](QWidget* w) { qobject_cast<QDialog*>(w)->reject(); });
  EXPECT_EQ(confirmDeleteMessage(&screen), std::nullopt);
  onNextModal([](QWidget* w) {
    auto* dialog = qobject_cast<QDialog*>(w);
    auto texts = dialog->findChildren<QLabel*>();
    // The label is found by its text among all the dialog's labels, so its place in the layout may
    // change freely.
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](QLabel* l) {
      return l->text() == q("This action cannot be undone. The message will be removed for everyone in the chat.");
    }));
    w->findChild<QPushButton*>(QStringLiteral("deleteMessageConfirm"))->click();
  });
  EXPECT_EQ(confirmDeleteMessage(&screen), std::optional<bool>(true));
}

TEST(ChatViews, RenameDialogKeepsAHundredCharactersAndTrims) {
  QWidget screen;
  screen.show();
  onNextModal([](QWidget* w) {
    auto* field = w->findChild<QLineEdit*>(QStringLiteral("renameRoomField"));
    EXPECT_EQ(field->text(), q("Team"));
    // Emptied first because the limit counts what is already there: with "Team" left in, only 96
    // of the 150 letters would fit.
    field->clear();
    field->insert(QString(150, u'a'));  // a paste
    EXPECT_EQ(field->text().size(), 100);
    w->findChild<QPushButton*>(QStringLiteral("renameRoomSave"))->click();
  });
  EXPECT_EQ(askRoomName(&screen, q("Team")), QString(100, u'a'));
  onNextModal([](QWidget* w) {
    auto* field = w->findChild<QLineEdit*>(QStringLiteral("renameRoomField"));
    field->setText(q("   "));
    pressKey(field, Qt::Key_Return);
  });
  // Three spaces trim to an empty name, which is still an answer. It differs from the missing
  // value that Cancel gives below.
  EXPECT_EQ(askRoomName(&screen, q("Team")), QString());
  onNextModal([](QWidget* w) { w->findChild<QPushButton*>(QStringLiteral("renameRoomCancel"))->click(); });
  EXPECT_EQ(askRoomName(&screen, q("Team")), std::nullopt);
}

TEST(ChatViews, PinnedBannerTapsAndUnpinVisibility) {
  PinnedBannerModel model;
  // The last pin is shown first: at "1/2" the banner previews `$2`, and the markup in that body is
  // what the tooltip check below reads.
  model.setPinned({message("$1", "first"), message("$2", "<img src=file:///etc/x.png>")});
  PinnedBanner banner(model, false);
  banner.resize(400, 48);
  banner.show();
  auto* unpin = banner.findChild<QToolButton*>(QStringLiteral("pinnedBannerUnpin"));
  // Built with the unpin right withheld; the setter must then reveal the button on the banner
  // already showing.
  EXPECT_FALSE(unpin->isVisible());
  banner.setMayUnpin(true);
  EXPECT_TRUE(unpin->isVisible());
  std::vector<QString> tapped, unpinned;
  banner.onTap = [&](ChatMessage m) { tapped.push_back(*m.matrixEventId()); };
  banner.onUnpin = [&](ChatMessage m) { unpinned.push_back(*m.matrixEventId()); };
  auto* title = banner.findChild<QLabel*>(QStringLiteral("pinnedBannerTitle"));
  EXPECT_EQ(title->text(), q("Pinned message · 1/2"));
  // The body is others' text: its tooltip is escaped, never read as markup.
  EXPECT_EQ(banner.findChild<QLabel*>(QStringLiteral("pinnedBannerPreview"))->toolTip(),
            plainToolTip(q("<img src=file:///etc/x.png>")));
  click(&banner, QPoint(20, 20));
  // A tap reports the pin that was on show and then moves on to the next. So `$2` is tapped, the
  // title turns to "2/2", and the unpin that follows concerns `$1`.
  EXPECT_EQ(tapped, std::vector<QString>{q("$2")});
  EXPECT_EQ(title->text(), q("Pinned message · 2/2"));
  unpin->click();
  EXPECT_EQ(unpinned, std::vector<QString>{q("$1")});
  // Without pins there is nothing to show, so the banner hides itself on the model's change.
  model.setPinned({});
  EXPECT_FALSE(banner.isVisible());
}

// Built before it is placed, as the chat screen builds it: the title takes the accent of the
// theme it lands in, and follows a theme change.
TEST(ChatViews, PinnedBannerTitleTakesTheThemesAccent) {
  PinnedBannerModel model;
  model.setPinned({message("$1", "first")});
  // Made without a parent; the host's layout adopts it below. The model is declared before the
  // host, so it outlives the banner the host deletes.
  auto* banner = new PinnedBanner(model, false);
  QWidget host;
  const auto contextOf = [](const KivMessengerThemePtr& bundle) {
    UiContext c;
    c.theme = bundle->applyTo(AppTheme{});
    c.bundle = bundle;
    c.kivStrings = KivL10n::forLanguage(UiLanguage::en);
    return c;
  };
  UiContext::set(&host, contextOf(QuorvaleTheme::glassSunset()));
  (new QVBoxLayout(&host))->addWidget(banner);
  host.show();
  auto* title = banner->findChild<QLabel*>(QStringLiteral("pinnedBannerTitle"));
  // The first round repeats the theme the host already has, and checks the accent taken on
  // placement. The second switches themes and checks that the title follows.
  for (const auto& bundle : {QuorvaleTheme::glassSunset(), QuorvaleTheme::glassPaper()}) {
    UiContext::set(&host, contextOf(bundle));
    const QString accent = QColor::fromRgba(*bundle->applyTo(AppTheme{}).colorScheme->primary).name();
    // Rules out a theme whose accent equals this fixed colour, since a title stuck on that colour
    // would then pass the check below.
    EXPECT_NE(accent, QColor::fromRgba(0xFF6750A4).name());
    EXPECT_TRUE(title->styleSheet().contains(accent)) << title->styleSheet().toStdString();
  }
}

TEST(ChatViews, ReceiptsSheetListsOrCounts) {
  ReadReceipts small;
  proto::RoomParticipant ann;
  ann.matrixUserId = "@ann:kiv";
  ann.displayName = "Ann";
  small.read = {ann};
  small.total = 3;
  proto::RoomParticipant bob;
  bob.matrixUserId = "@bob:kiv";
  // The same person twice: the caption counts entries, giving "Not read (2)". Bob has no display
  // name, so a row must also cope without one.
  small.notRead = {bob, bob};
  ReadReceiptsSheet sheet(small, KivL10n::forLanguage(UiLanguage::en));
  EXPECT_EQ(sheet.findChild<QLabel*>(QStringLiteral("receiptsReadCaption"))->text(), q("Read (1)"));
  EXPECT_EQ(sheet.findChild<QLabel*>(QStringLiteral("receiptsNotReadCaption"))->text(), q("Not read (2)"));
  EXPECT_EQ(sheet.findChild<QLabel*>(QStringLiteral("receiptsCount"))->text(), q("1 / 3"));
  // The same figures with only counts allowed: both the lists and their captions give way to one
  // sentence holding 1 and 3.
  ReadReceipts big = small;
  big.countsOnly = true;
  ReadReceiptsSheet counts(big, KivL10n::forLanguage(UiLanguage::ru));
  EXPECT_EQ(counts.findChild<QLabel*>(QStringLiteral("receiptsReadCaption")), nullptr);
  EXPECT_EQ(counts.findChild<QLabel*>(QStringLiteral("receiptsCountsOnly"))->text(),
            q("Подробный список доступен только для групп до 25 участников. Прочитали 1 из 3."));
  ReadReceipts none;
  ReadReceiptsSheet nobody(none, KivL10n::forLanguage(UiLanguage::en));
  EXPECT_EQ(nobody.findChild<QLabel*>(QStringLiteral("receiptsNobody"))->text(), q("No one has read yet"));
}

// Takes the list by value, so the coroutine's frame owns it whatever becomes of the caller's copy.
QCoro::Task<QList<ChatMessage>> results(QList<ChatMessage> list) { co_return list; }

TEST(ChatViews, SearchPageHintResultsAndPick) {
  async::VirtualScheduler clock;
  // Answers one message whatever is asked, so the test covers the path from field to list and not
  // the matching.
  SearchInRoomModel model([](QString) { return results({message("$a", "Hello world")}); }, clock);
  SearchInRoomPage page(model, {});
  page.resize(400, 600);
  page.show();
  auto* text = page.findChild<QLabel*>(QStringLiteral("searchMessage"));
  EXPECT_EQ(text->text(), q("Type 2+ characters to search message texts."));
  EXPECT_EQ(page.field()->placeholderText(), q("Search in chat…"));
  type(page.field(), q("wor"));
  // "wor" is past the two-character minimum. Virtual time then runs out the search's delay without
  // real waiting, and the drain brings the answer into the list.
  clock.advance(std::chrono::milliseconds(350));
  async::drain();
  ASSERT_EQ(page.list()->count(), 1);
  EXPECT_TRUE(page.list()->isVisible());
  std::vector<int> picks;
  QObject::connect(&page, &SearchInRoomPage::picked, [&](int i) { picks.push_back(i); });
  // Sent to the viewport because `visualItemRect` gives viewport coordinates and the viewport is
  // what receives an item view's mouse events.
  click(page.list()->viewport(), page.list()->visualItemRect(page.list()->item(0)).center());
  EXPECT_EQ(picks, std::vector<int>{0});
  // Clearing must bring back the hint in the place of the hits, not leave an empty list.
  page.findChild<QAbstractButton*>(QStringLiteral("searchClear"))->click();
  EXPECT_EQ(text->text(), q("Type 2+ characters to search message texts."));
  EXPECT_TRUE(text->isVisible());
  // The page's context, set after it was built, speaks Russian.
  UiContext russian;
  russian.kivStrings = KivL10n::forLanguage(UiLanguage::ru);
  UiContext::set(&page, russian);
  EXPECT_EQ(text->text(), q("Введите 2+ символа для поиска по тексту сообщений."));
  EXPECT_EQ(page.field()->placeholderText(), q("Поиск по чату…"));
  EXPECT_EQ(page.findChild<QAbstractButton*>(QStringLiteral("searchClear"))->toolTip(), q("Очистить"));
}

// A search page in a host of the theme, its field's text searched and answered with `found`.
struct SearchShown {
  // The order of these members matters: they are destroyed from the bottom up, so the host and the
  // page in it go first, then the model the page refers to, then the clock the model runs on.
  async::VirtualScheduler clock;
  std::unique_ptr<SearchInRoomModel> model;
  QWidget host;
  SearchInRoomPage* page = nullptr;

  explicit SearchShown(QList<ChatMessage> found, const KivMessengerThemePtr& bundle = QuorvaleTheme::glassPaper()) {
    model = std::make_unique<SearchInRoomModel>([found](QString) { return results(found); }, clock);
    UiContext c;
    c.theme = bundle->applyTo(AppTheme{});
    c.bundle = bundle;
    c.kivStrings = KivL10n::forLanguage(UiLanguage::en);
    // Set before the page is added, so that the page takes the theme and language from its host
    // when it lands there.
    UiContext::set(&host, c);
    page = new SearchInRoomPage(*model, {});
    (new QVBoxLayout(&host))->addWidget(page);
    host.resize(420, 700);
    host.show();
    // Qt gives keyboard focus only within an active window; without this
    // `QApplication::focusWidget()` could be null when `search` types into it.
    QApplication::setActiveWindow(&host);
  }
  // Types into whatever holds the focus instead of naming the field, so it works only if the page
  // focused its field by itself on opening.
  void search(const QString& text) {
    type(QApplication::focusWidget(), text);
    clock.advance(std::chrono::milliseconds(350));
    async::drain();
  }
  // Each grab renders the viewport afresh, so one call stands for one repaint when parses are
  // counted.
  QImage rows() { return page->list()->viewport()->grab().toImage(); }
};

// A long body of short italic runs: every paint of its row once parsed it again.
TEST(ChatViews, SearchHitsAreParsedOncePerWidthAndQuery) {
  // The run is 9 characters long, so the loop stops after 445 of them, at 4005 characters.
  std::string body;
  while (body.size() < 4000) body += "_word_ x ";
  QList<ChatMessage> found;
  for (int i = 0; i < 6; ++i) found.append(message("$" + std::to_string(i), body));
  SearchShown shown(found);
  shown.search(q("word"));
  ASSERT_EQ(shown.page->list()->count(), 6);
  // The counter is shared by all markdown parsing, so only differences between readings mean
  // anything. This one is taken after the search, leaving the first paint to be measured alone.
  const auto before = markdownParseCount();
  shown.rows();
  const auto firstPaint = markdownParseCount();
  EXPECT_GT(firstPaint, before);
  // Hover and repaints of the same rows parse nothing.
  for (int i = 0; i < 3; ++i) {
    QMouseEvent move(QEvent::MouseMove, QPointF(30, 30 + 40 * i), QPointF(30, 30 + 40 * i), Qt::NoButton,
                     Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(shown.page->list()->viewport(), &move);
    shown.rows();
  }
  EXPECT_EQ(markdownParseCount(), firstPaint);
  // Another width lays the rows out again, once.
  shown.host.resize(360, 700);
  // The resize reaches the list through the host's layout, whose events must be handled before the
  // rows are grabbed at the new width.
  QApplication::processEvents();
  shown.rows();
  const auto narrower = markdownParseCount();
  EXPECT_GT(narrower, firstPaint);
  shown.rows();
  EXPECT_EQ(markdownParseCount(), narrower);
}

// Goes to the focused widget at the time of the call, so a run of presses follows the focus as the
// keys themselves move it.
void press(int key) {
  QKeyEvent event(QEvent::KeyPress, key, Qt::NoModifier);
  QApplication::sendEvent(QApplication::focusWidget(), &event);
}

// From the page's opening: typed, Down into the hits, Up back, Enter opens; never a click.
TEST(ChatViews, SearchHitsAreReachedAndOpenedByKeysAlone) {
  SearchShown shown({message("$a", "word one"), message("$b", "word two"), message("$c", "word three")});
  std::vector<int> picks;
  QObject::connect(shown.page, &SearchInRoomPage::picked, [&](int i) { picks.push_back(i); });
  ASSERT_EQ(QApplication::focusWidget(), shown.page->field());
  shown.search(q("word"));
  ASSERT_EQ(shown.page->list()->count(), 3);
  // Enter in the field opens the first hit.
  press(Qt::Key_Return);
  EXPECT_EQ(picks, std::vector<int>{0});
  // The first Down only moves the focus into the list, at row 0. The next ones go to 1 and 2, and
  // the third has nowhere left to go.
  press(Qt::Key_Down);
  ASSERT_EQ(QApplication::focusWidget(), shown.page->list());
  EXPECT_EQ(shown.page->list()->currentRow(), 0);
  press(Qt::Key_Down);
  press(Qt::Key_Down);
  press(Qt::Key_Down);  // stays on the last
  EXPECT_EQ(shown.page->list()->currentRow(), 2);
  press(Qt::Key_Up);
  press(Qt::Key_Return);
  EXPECT_EQ(picks, (std::vector<int>{0, 1}));
  // From row 1 the first Up reaches row 0; the second, already at the top, hands the focus back to
  // the field.
  press(Qt::Key_Up);
  press(Qt::Key_Up);
  EXPECT_EQ(QApplication::focusWidget(), shown.page->field());
  // The field's Enter opens the hit the keyboard was on.
  press(Qt::Key_Down);
  // Down enters the list at row 0, this one moves to row 1, and two Ups pass row 0 and leave. The
  // hit last visited is therefore 0, which Enter then opens.
  press(Qt::Key_Down);
  press(Qt::Key_Up);
  press(Qt::Key_Up);
  ASSERT_EQ(QApplication::focusWidget(), shown.page->field());
  press(Qt::Key_Return);
  EXPECT_EQ(picks, (std::vector<int>{0, 1, 0}));
  // While the hits shown are an earlier text's, Enter opens none of them.
  type(shown.page->field(), q("s"));
  // The text is now "words", but the clock has not moved, so the list still holds the hits of
  // "word" and the picks must not grow.
  press(Qt::Key_Return);
  EXPECT_EQ(picks, (std::vector<int>{0, 1, 0}));
}

// The keyboard's hit shows, in both themes; the pointer's rows stay as they were.
TEST(ChatViews, TheKeyboardsSearchHitShowsInBothThemes) {
  for (const auto& [name, bundle] : {std::pair{"White", QuorvaleTheme::glassPaper()},
                                     std::pair{"Sunset", QuorvaleTheme::glassSunset()}}) {
    SearchShown shown({message("$a", "word one"), message("$b", "word two")}, bundle);
    shown.search(q("word"));
    // The whole list, whatever draws the mark over its rows.
    QListWidget* list = shown.page->list();
    const QImage resting = list->grab().toImage();
    list->setCurrentRow(0);
    // Focus is given as if by Tab, so that the list shows the mark meant for keyboard use.
    list->setFocus(Qt::TabFocusReason);
    ASSERT_EQ(QApplication::focusWidget(), list);
    const QImage current = list->grab().toImage();
    // Item rectangles are relative to the viewport while the images are of the whole list, so they
    // are shifted by the viewport's position.
    const QPoint rows = list->viewport()->pos();
    const QRect first = list->visualItemRect(list->item(0)).translated(rows);
    const QRect second = list->visualItemRect(list->item(1)).translated(rows);
    int changed = 0;
    for (int y = first.top(); y <= first.bottom(); ++y) {
      for (int x = first.left(); x <= first.right(); ++x) changed += resting.pixel(x, y) != current.pixel(x, y);
    }
    // More pixels than the row is wide must differ, so a change of a few stray points does not
    // count as a visible mark.
    EXPECT_GT(changed, first.width()) << "no current row in " << name;
    EXPECT_EQ(resting.copy(second), current.copy(second)) << name;
  }
}

// A match lies on the theme's highlight surface in the primary colour made readable there.
TEST(ChatViews, SearchMatchesTakeTheThemesHighlightInBothThemes) {
  for (const auto& [name, bundle] : {std::pair{"White", QuorvaleTheme::glassPaper()},
                                     std::pair{"Sunset", QuorvaleTheme::glassSunset()}}) {
    SCOPED_TRACE(name);
    const AppTheme theme = bundle->applyTo(AppTheme{});
    const ColorScheme scheme = *theme.colorScheme;
    const auto* tokens = theme.extension<KivMessageBubbleTokens>();
    ASSERT_NE(tokens, nullptr);
    const SearchHighlight look = searchHighlight(scheme, tokens->surfaceBase);
    // The expected background is worked out again from its parts: the highlight surface for this
    // brightness, laid over the bubble's base surface.
    const Argb expected = inkedSurface(highlightSurface(scheme.surface.value_or(0), *scheme.brightness),
                                       tokens->surfaceBase);
    EXPECT_EQ(look.background.rgba(), expected);
    EXPECT_GE(contrastRatio(look.text.rgba(), look.background.rgba()), 4.5);
    // As painted: the match's box in the highlight surface, its letters in the readable accent.
    SearchShown shown({message("$a", "Meet at the harbour tomorrow")}, bundle);
    shown.search(q("harbour"));
    const QImage rows = shown.rows();
    int surface = 0;
    int ink = 0;
    for (int y = 0; y < rows.height(); ++y) {
      for (int x = 0; x < rows.width(); ++x) {
        // Alpha is forced to opaque on both sides, so that only red, green and blue are compared.
        const QRgb at = rows.pixel(x, y) | 0xFF000000;
        surface += at == (look.background.rgba() | 0xFF000000);
        ink += at == (look.text.rgba() | 0xFF000000);
      }
    }
    // Exact matches are counted. The box is a flat fill and gives many; antialiasing blends most
    // edges of the letters, so far fewer pixels are asked of the ink.
    EXPECT_GT(surface, 100);
    EXPECT_GT(ink, 10);
  }
}

}  // namespace
}  // namespace kiv::messenger
