/*
 * Builds the emoji grid and the tabbed emoji and sticker picker, and shows them as modal sheets
 * that return the user's choice. Each show function keeps an empty optional on its stack, gives
 * the body a callback that fills it, and returns it once showKivModalSheet is back; a dismissed
 * sheet leaves it empty. The callbacks hold references to those locals, so the sheet call must not
 * return while a choice can still arrive. A choice closes the sheet by walking up from the body to
 * the enclosing dialog, so the bodies need no pointer to it.
 */
#include "composer/insert_picker.h"

#include <QDialog>
#include <QGridLayout>
#include <QLabel>
#include <QScrollArea>
#include <QTabBar>
#include <QTabWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include "composer/emoji_table.h"
#include "i18n/kiv_l10n.h"
#include "ui/shared_components.h"
#include "ui/theme_access.h"

namespace kiv::messenger {

namespace {

// Used for both width and height of a cell. Eight cells and seven gaps need 8 * 48 + 7 * 2 = 398
// pixels, and the body's side margins add 16 before the scroll bar.
constexpr int kCellWidth = 48;
constexpr int kCellSpacing = 2;

// A scheme without this colour falls back to an opaque grey; the leading FF is the alpha that
// fromRgba keeps.
QColor secondaryText(const QWidget* w) {
  return QColor::fromRgba(schemeOf(w).onSurfaceVariant.value_or(0xFF6B6B6B));
}

// Closes the sheet holding `w` with Accepted.
void closeSheetOf(QWidget* w) {
  // The search starts at the widget itself and stops at the nearest dialog, so an outer dialog
  // stays open. With no dialog above, nothing happens and the body can sit in an ordinary window.
  for (QWidget* p = w; p; p = p->parentWidget()) {
    if (auto* dialog = qobject_cast<QDialog*>(p)) {
      dialog->accept();
      return;
    }
  }
}

std::optional<QString> showEmojiSheet(QWidget* context,
                                      std::function<QString(const KivL10n&)> title) {
  std::optional<QString> chosen;
  auto* body = new EmojiPickerBody(std::move(title), [&chosen](const QString& e) { chosen = e; });
  // Caps the body at 60% of the window's height: 900 gives 540. Multiplying before dividing
  // matters, as 6 / 10 alone is 0 in integers.
  body->setMaximumHeight(context && context->window() ? context->window()->height() * 6 / 10 : 480);
  // The body closes the sheet itself once an emoji was tapped.
  showKivModalSheet(context, body);
  return chosen;
}

}  // namespace

EmojiPickerBody::EmojiPickerBody(std::function<QString(const KivL10n&)> title,
                                 std::function<void(const QString&)> picked, QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("emojiPickerBody"));
  const auto strings = KivL10n::ofOrEnglish(parent);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(8, 0, 8, 0);
  // An empty function means no heading; the insert picker passes one because its tab already names
  // the content.
  if (title) {
    auto* heading = new QLabel(title(*strings), this);
    QFont f = heading->font();
    f.setPointSizeF(f.pointSizeF() * 1.25);
    f.setWeight(QFont::DemiBold);
    heading->setFont(f);
    // Keeps the label from guessing that a translated title is rich text and interpreting markup
    // in it.
    heading->setTextFormat(Qt::PlainText);
    column->addWidget(heading);
  }
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // A scroll bar that is always shown keeps the width left for the fixed-size cells constant.
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  auto* content = new QWidget(scroll);
  auto* list = new QVBoxLayout(content);
  list->setContentsMargins(0, 0, 0, 12);
  const int columns = 8;
  for (const auto& category : emojiCategories()) {
    auto* header = new QLabel(emojiCategoryLabel(*strings, category.key), content);
    QFont hf = header->font();
    hf.setPixelSize(12);
    hf.setWeight(QFont::DemiBold);
    header->setFont(hf);
    QPalette pal = header->palette();
    pal.setColor(QPalette::WindowText, secondaryText(parent));
    header->setPalette(pal);
    list->addWidget(header);
    auto* grid = new QGridLayout();
    grid->setSpacing(kCellSpacing);
    int i = 0;
    for (const auto& emoji : category.emoji) {
      auto* cell = new QToolButton(content);
      cell->setText(emoji);
      cell->setAutoRaise(true);
      cell->setFont(emojiFont(cell->font(), 26));
      cell->setFixedSize(kCellWidth, kCellWidth);
      // The callback and the emoji are captured by value because clicks come long after the
      // constructor and its loop variables are gone. The choice is handed over before the sheet
      // closes, so the waiting caller finds it set.
      connect(cell, &QToolButton::clicked, this, [this, picked, emoji] {
        picked(emoji);
        closeSheetOf(this);
      });
      // Cells fill row by row: index 10 lands in row 1, column 2. The index restarts for each
      // category, which begins its own grid.
      grid->addWidget(cell, i / columns, i % columns);
      ++i;
    }
    list->addLayout(grid);
  }
  // Takes up spare height, so short content stays at the top instead of spreading out.
  list->addStretch(1);
  placeScrollPage(scroll, content);
  column->addWidget(scroll, 1);
}

std::optional<QString> showEmojiReactionPicker(QWidget* context) {
  return showEmojiSheet(context, [](const KivL10n& s) { return s.emojiChooseReaction(); });
}

std::optional<QString> showEmojiInsertPicker(QWidget* context) {
  return showEmojiSheet(context, [](const KivL10n& s) { return s.emojiChooseEmoji(); });
}

QWidget* makeInsertPickerBody(StickerPanelFactory stickers, StickerPanelSources sources,
                              bool emojiTab, bool manageStickers,
                              std::function<void(ComposerInsertion)> done, QWidget* parent) {
  const auto strings = KivL10n::ofOrEnglish(parent);
  // An empty function tells the panel that pack management is not offered here; otherwise the
  // request travels through done like any other choice.
  auto manage = manageStickers ? std::function<void()>([done] { done(ManageStickersRequested{}); })
                               : std::function<void()>();
  auto pickedSticker = [done](StickerInsertion s) { done(std::move(s)); };
  // Without a factory a blank widget stands in, so the layout below has a panel either way. The
  // panel gets its parent when it is added to a layout.
  QWidget* panel = stickers ? stickers(std::move(sources), pickedSticker, manage) : new QWidget();
  panel->setObjectName(QStringLiteral("insert-picker-tab-stickers"));
  if (!emojiTab) {
    auto* box = new QWidget(parent);
    auto* column = new QVBoxLayout(box);
    auto* heading = new QLabel(strings->insertPickerStickers(), box);
    column->addWidget(heading);
    column->addWidget(panel, 1);
    return box;
  }
  auto* tabs = new QTabWidget(parent);
  tabs->setObjectName(QStringLiteral("insertPicker"));
  tabs->tabBar()->setObjectName(QStringLiteral("insert-picker-tabs"));
  auto* emoji = new EmojiPickerBody({}, [done](const QString& e) { done(EmojiInsertion{e}); }, tabs);
  tabs->addTab(emoji, strings->composerEmoji());
  // The stickers keep the emoji's side margins: both tabs start their content at one line, off
  // the sheet's edge.
  auto* stickersTab = new QWidget(tabs);
  auto* stickersColumn = new QVBoxLayout(stickersTab);
  // Read from the emoji body's layout rather than written again, so a change of its margins moves
  // both tabs.
  const QMargins sides = emoji->layout()->contentsMargins();
  stickersColumn->setContentsMargins(sides.left(), 0, sides.right(), 0);
  stickersColumn->addWidget(panel);
  tabs->addTab(stickersTab, strings->insertPickerStickers());
  tabs->setCurrentIndex(0);
  return tabs;
}

std::optional<ComposerInsertion> showComposerInsertPicker(QWidget* context,
                                                          StickerPanelFactory stickers,
                                                          StickerPanelSources sources,
                                                          bool emojiTab, bool manageStickers) {
  // This path ignores emojiTab and manageStickers: with no panel, emoji are all there is to
  // choose.
  if (!stickers) {
    auto emoji = showEmojiInsertPicker(context);
    if (!emoji) return std::nullopt;
    return EmojiInsertion{*emoji};
  }
  std::optional<ComposerInsertion> chosen;
  // Declared before the body is built because the callback needs its address first. The lambda
  // holds a reference and reads the pointer only when a choice is made, after the assignment.
  QWidget* body = nullptr;
  body = makeInsertPickerBody(std::move(stickers), std::move(sources), emojiTab, manageStickers,
                              [&chosen, &body](ComposerInsertion i) {
                                chosen = std::move(i);
                                closeSheetOf(body);
                              });
  // Equal minimum and maximum fix the height, so the sheet keeps its size when the tab changes.
  const int h = context && context->window() ? context->window()->height() * 6 / 10 : 480;
  body->setMinimumHeight(h);
  body->setMaximumHeight(h);
  showKivModalSheet(context, body);
  return chosen;
}

}  // namespace kiv::messenger
