/*
 * Builds the widgets of the people section on top of its models: the people list, a contact's
 * profile, incoming requests, the user's teams and a team's members. A screen creates its model as
 * a child, fills the model's `ui` callbacks with dialogs, menus and pushed pages, connects signals
 * and ends its constructor with refresh(). From then on control runs one way: a click starts a
 * model flow through async::detach, the model emits `changed`, and refresh() copies the model's
 * state into the widgets again. Widgets hold no state of their own beyond what is being typed.
 * Texts are set in refresh() rather than at construction, so that LanguageWatch can swap the
 * strings and call it again.
 */
#include "people/people_screens.h"

#include <algorithm>

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTextCursor>
#include <QVBoxLayout>

#include "async/detach.h"
#include "chat_actions/message_actions.h"
#include "i18n/kiv_l10n.h"
#include "people/card_editor.h"
#include "people/contact_card_view.h"
#include "people/user_picker.h"
#include "runtime/kiv_messenger.h"
#include "ui/glass_backdrop.h"
#include "ui/icons.h"
#include "ui/kiv_questions.h"
#include "ui/page_skeleton.h"
#include "ui/shared_components.h"
#include "ui/side_scroll.h"
#include "ui/text_scale.h"
#include "ui/theme_access.h"
#include "widgets/navigator.h"
#include "widgets/route_observer.h"

namespace kiv::messenger {

namespace {

// Takes the caller's services when there are some, else makes a fresh set bound to the running
// session. The pages that PeopleScreen pushes for a profile, teams or requests pass none and so
// end up on the session; services handed to a screen are shared with its model, not copied.
PeopleServicesPtr orRuntime(PeopleServicesPtr services) {
  return services ? std::move(services) : std::make_shared<PeopleServices>(PeopleServices::fromRuntime());
}

QColor primaryOf(const QWidget* w) { return QColor::fromRgba(schemeOf(w).primary.value_or(0xFFE89A55)); }
QColor inkColor(const QWidget* w, int alpha) { return QColor::fromRgba(inkOf(w).ink(alpha)); }

// The format is fixed to plain text because QLabel otherwise guesses it: a display name or team
// name such as "<b>Ann</b>" would be drawn as markup instead of being shown as typed. Sizes are in
// pixels, and `bold` means demi-bold.
QLabel* plainLabel(const QString& text, QWidget* parent, int pixelSize = 14, bool bold = false) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  QFont f = label->font();
  f.setPixelSize(pixelSize);
  if (bold) f.setWeight(QFont::DemiBold);
  label->setFont(f);
  return label;
}

// The page header at the top of `column`: back arrow, title, then the actions the caller adds to
// the returned row.
QHBoxLayout* pageBar(QWidget* page, QVBoxLayout* column, QLabel** title) {
  // The title label belongs to the header, which belongs to the page; `title` merely hands it out
  // so the caller can name it and fill its text later. The header must enter `column` before
  // anything else does, since the layout stacks in the order of adding.
  auto* header = new KivPageHeader(page);
  *title = header->title();
  column->addWidget(header);
  return header->row();
}

// The object name is more than a label for the widget: several refresh() methods find a button
// again by this name to set its tooltip, so a rename here has to be made there as well. It is read
// as Latin-1, which plain ASCII names satisfy.
KivIconButton* barButton(Icon icon, const char* name, QWidget* parent) {
  auto* b = new KivIconButton(icon, 36, KivIconButton::Look::plain, parent);
  b->setObjectName(QString::fromLatin1(name));
  return b;
}

// The theme's colours are written into the sheet as text, so a sheet does not follow a later
// change of theme by itself; RefillOnShow builds it anew. Fill and text colour are written without
// alpha, while the disabled background keeps its alpha through HexArgb, which Qt style sheets read
// as #AARRGGBB.
QString filledSheet(const QWidget* theme, bool danger) {
  const QColor fill = danger ? QColor::fromRgba(schemeOf(theme).error.value_or(0xFFE5484D)) : primaryOf(theme);
  const QColor on = QColor::fromRgba(danger ? schemeOf(theme).onError.value_or(0xFFFFFFFF)
                                            : schemeOf(theme).onPrimary.value_or(0xFF1A0F1A));
  // 18 + 2 × 9 = 36 high: a style sheet paints a button shorter than twice its radius square.
  return QStringLiteral("QPushButton{background:%1;color:%2;border:none;border-radius:18px;min-height:18px;"
                        "padding:9px 18px;}"
                        "QPushButton:disabled{background:%3;}")
      .arg(fill.name(), on.name(), inkColor(theme, 40).name(QColor::HexArgb));
}

// Takes the colours again from wherever the button shows: a page built before it is placed in
// the window would otherwise keep the default theme's.
class RefillOnShow : public QObject {
 public:
  // Being a child of the button, the filter lives exactly as long as the widget it watches, and
  // the creator keeps no pointer to it. `danger` has to be remembered because the sheet is
  // computed again on showing and the button itself does not tell which kind it is.
  RefillOnShow(QPushButton* button, bool danger) : QObject(button), danger_(danger) {
    button->installEventFilter(this);
  }
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Show) {
      auto* b = static_cast<QPushButton*>(watched);
      const QString sheet = filledSheet(b, danger_);
      // Setting a style sheet makes Qt polish the widget again even when the text is the same, so
      // an unchanged one is left alone. The colours are read from the button's own place in the
      // window, not from the `theme` widget it was built with.
      if (sheet != b->styleSheet()) b->setStyleSheet(sheet);
    }
    // The filter just watches: returning false lets the button go on to handle its show event.
    return false;
  }

 private:
  bool danger_;
};

// `theme` gives the colours for the first sheet, which matters when the button has not been placed
// under a themed parent yet. The RefillOnShow made here is owned by the button, so the bare `new`
// needs no matching delete.
QPushButton* filledButton(const QString& text, const QWidget* theme, QWidget* parent, bool danger = false) {
  auto* b = new QPushButton(text, parent);
  b->setStyleSheet(filledSheet(theme, danger));
  new RefillOnShow(b, danger);
  return b;
}

// The height is 18 + 2 × 9 of padding + 2 × 1 of border = 38, which is at least twice the radius
// of 18, so the rule told in filledSheet() holds here too. Lowering the padding without lowering
// the radius would lose the rounded ends.
QPushButton* outlinedButton(const QString& text, const QWidget* theme, QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  b->setStyleSheet(QStringLiteral("QPushButton{background:transparent;color:%1;border:1px solid %2;border-radius:18px;"
                                  "min-height:18px;padding:9px 18px;}")
                       .arg(inkColor(theme, 235).name(QColor::HexArgb), inkColor(theme, 90).name(QColor::HexArgb)));
  return b;
}

// A rounded panel the rows of a list sit on.
QWidget* panel(QWidget* parent, const QWidget* theme) {
  auto* w = new QWidget(parent);
  w->setObjectName(QStringLiteral("peoplePanel"));
  // A plain widget needs this attribute to be sure to paint the background of its style sheet. The
  // sheet is tied to the object name, so it does not spread to the rows inside; a caller who
  // renames the panel must therefore set a sheet for the new name too.
  w->setAttribute(Qt::WA_StyledBackground);
  w->setStyleSheet(QStringLiteral("#peoplePanel{background:%1;border-radius:16px;}")
                       .arg(inkColor(theme, 14).name(QColor::HexArgb)));
  return w;
}

void clearLayout(QLayout* layout) {
  // takeAt(0) shortens the layout with each turn until it returns null, so the loop also removes
  // spacers and stretches. Deleting a layout item does not delete the widget it holds, hence the
  // separate handling of the widget.
  while (QLayoutItem* item = layout->takeAt(0)) {
    // Hidden at once: a rebuild's old widgets must not show beside the new ones until the
    // event loop gets round to deleting them.
    if (QWidget* w = item->widget()) {
      w->hide();
      // Deleted later, not at once: a rebuild can be started by a click on one of these very
      // widgets, whose signal is still on the call stack while the layout is cleared.
      w->deleteLater();
    }
    // Nested rows are emptied first. A QLayout is its own layout item, so the delete below then
    // removes the nested layout itself, already without contents.
    if (QLayout* l = item->layout()) clearLayout(l);
    delete item;
  }
}

QProgressBar* ring(QWidget* parent) {
  auto* p = new QProgressBar(parent);
  // A range of 0 to 0 is Qt's way to ask for a busy bar, which moves without showing a share done.
  p->setRange(0, 0);
  p->setTextVisible(false);
  p->setFixedSize(120, 4);
  return p;
}

// Two-button question; true only on the confirm button.
bool askYesNo(QWidget* over, const QString& title, const QString& text, const QString& no, const QString& yes,
              bool danger, const char* name) {
  // The dialog is placed over the whole window of `over`, not over the widget alone, and without
  // one it has no parent. The object name is passed in by the caller so that each question can be
  // told apart.
  auto& dialog = *new QDialog(over ? over->window() : nullptr);
  dialog.setObjectName(QString::fromLatin1(name));
  dialog.setWindowTitle(title);
  auto* layout = new QVBoxLayout(&dialog);
  auto* heading = plainLabel(title, &dialog, 17, true);
  heading->setWordWrap(true);
  layout->addWidget(heading);
  if (!text.isEmpty()) {
    auto* body = plainLabel(text, &dialog);
    body->setWordWrap(true);
    layout->addWidget(body);
  }
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  auto* cancel = new QPushButton(no, &dialog);
  cancel->setObjectName(QStringLiteral("dialogNo"));
  cancel->setFlat(true);
  auto* confirm = filledButton(yes, over, &dialog, danger);
  confirm->setObjectName(QStringLiteral("dialogYes"));
  QObject::connect(cancel, &QPushButton::clicked, &dialog, &QDialog::reject);
  QObject::connect(confirm, &QPushButton::clicked, &dialog, &QDialog::accept);
  buttons->addWidget(cancel);
  buttons->addWidget(confirm);
  layout->addLayout(buttons);
  // Whatever is not an explicit accept counts as no, so closing the dialog with Escape has the
  // same effect as the cancel button. Callers ask about blocking, deleting or leaving with this,
  // where silence must not mean yes.
  return execKivDialog(&dialog, over) == QDialog::Accepted;
}

// One text field; the typed text on Enter or the confirm button, none on cancel. A chosen
// suggestion closes it with its word.
std::optional<QString> askText(QWidget* over, const QString& title, const QString& initial, const QString& hint,
                               int limit, const QString& cancelText, const QString& okText,
                               const QStringList& suggestions, const char* name) {
  auto& dialog = *new QDialog(over ? over->window() : nullptr);
  dialog.setObjectName(QString::fromLatin1(name));
  dialog.setWindowTitle(title);
  auto* layout = new QVBoxLayout(&dialog);
  layout->addWidget(plainLabel(title, &dialog, 17, true));
  // The initial text is cut to the limit before the field gets it. The limit counts UTF-16 units,
  // as QLineEdit does: of 32 units, an emoji outside the basic plane takes two, so at most 16 of
  // those fit.
  auto* field = new QLineEdit(initial.left(limit), &dialog);
  field->setObjectName(QStringLiteral("dialogField"));
  field->setMaxLength(limit);
  field->setPlaceholderText(hint);
  layout->addWidget(field);
  std::optional<QString> picked;
  if (!suggestions.isEmpty()) {
    auto* row = new QHBoxLayout();
    for (const QString& word : suggestions) {
      auto* chip = new KivPill(word, &dialog);
      chip->setPillHeight(32);
      chip->setObjectName(QStringLiteral("suggestion_") + word);
      // `picked` and the dialog are captured by reference, which holds because the function waits
      // in execKivDialog() and its locals outlive the buttons' use. The word is copied, since the
      // loop variable moves on to the next suggestion.
      QObject::connect(chip, &KivPill::clicked, &dialog, [&dialog, &picked, word] {
        picked = word;
        dialog.accept();
      });
      row->addWidget(chip);
    }
    row->addStretch(1);
    layout->addLayout(row);
  }
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  auto* cancel = new QPushButton(cancelText, &dialog);
  cancel->setFlat(true);
  auto* ok = filledButton(okText, over, &dialog);
  ok->setObjectName(QStringLiteral("dialogYes"));
  QObject::connect(cancel, &QPushButton::clicked, &dialog, &QDialog::reject);
  QObject::connect(ok, &QPushButton::clicked, &dialog, &QDialog::accept);
  QObject::connect(field, &QLineEdit::returnPressed, &dialog, &QDialog::accept);
  buttons->addWidget(cancel);
  buttons->addWidget(ok);
  layout->addLayout(buttons);
  field->setFocus();
  // None means cancelled. An accepted but empty field comes back as an empty string instead, so a
  // caller has to deal with blank text itself.
  if (execKivDialog(&dialog, over) != QDialog::Accepted) return std::nullopt;
  // A tapped suggestion wins over what was typed in the field, even when both are there.
  return picked ? picked : std::optional<QString>(field->text());
}

// A list of entries in a menu at the cursor; the chosen entry's value.
std::optional<QString> choose(QWidget* over, const std::vector<std::pair<QString, QString>>& entries,
                              const QString& heading = {}) {
  auto& menu = *new QMenu(over);
  // The heading is a disabled action, so it shows at the top but cannot be picked. Texts pass
  // through escapeMnemonics() because a menu would take an "&" in a name as the mark of a shortcut
  // key and hide it.
  if (!heading.isEmpty()) menu.addAction(escapeMnemonics(heading))->setEnabled(false);
  // The value is stored beside the shown text, so callers compare fixed words such as "rename" and
  // do not depend on the language of the label.
  for (const auto& [label, value] : entries) menu.addAction(escapeMnemonics(label))->setData(value);
  auto picked = execKivMenu(&menu, QCursor::pos());
  if (!picked) return std::nullopt;
  return picked->toString();
}

// The parameters are taken by value because a coroutine keeps its parameters in its own frame: the
// guard and the page maker stay valid for the whole wait, even if the caller's lambda has gone. If
// the starting page is already gone, the task ends at once without opening a page.
QCoro::Task<> pushAndWait(QPointer<QWidget> from, std::function<QWidget*()> page) {
  if (!from) co_return;
  auto open = KivMessenger::openScreen(from, std::move(page));
  co_await open;
}

// Like pushAndWait(), but for a chat room: `from` is tested once, before the opening, and is not
// touched again after the wait, when it may have been destroyed.
QCoro::Task<> openRoomFrom(QPointer<QWidget> from, std::int64_t roomId) {
  if (!from) co_return;
  auto open = KivMessenger::openRoom(from, roomId);
  co_await open;
}

// Reduces the picker's answer to the room's id, which is what both `pickRoom` callbacks promise to
// the models; a cancelled picker gives none.
std::optional<std::int64_t> pickRoomOver(QWidget* over) {
  auto room = showForwardPicker(over);
  if (!room) return std::nullopt;
  return room->id;
}

// Texts follow the page's language once it is placed (the messenger scope arrives after the
// page is built), and a later change of it: `apply` gets the new texts.
class LanguageWatch : public QObject {
 public:
  // `strings` points at the page's own member, so the watch and the page share one place for the
  // current texts. The watch is a child of the page and filters the page's events, which is why
  // the pages create it with a bare `new` and keep no pointer.
  LanguageWatch(QWidget* page, std::shared_ptr<const KivL10n>* strings,
                std::function<void(std::shared_ptr<const KivL10n>)> apply)
      : QObject(page), page_(page), strings_(strings), apply_(std::move(apply)) {
    page->installEventFilter(this);
  }
  bool eventFilter(QObject*, QEvent* e) override {
    // Show covers the moment when the page has been placed and can find its messenger scope;
    // LanguageChange covers a switch while it is open. Other events leave at once, as the filter
    // sees everything sent to the page.
    if (e->type() != QEvent::Show && e->type() != QEvent::LanguageChange) return false;
    auto fresh = KivL10n::ofOrEnglish(page_);
    // Compares the objects, not their contents: a page that is hidden and shown again with the
    // same strings object skips the refresh. The member is replaced before `apply_` runs because
    // the pages' `apply` calls refresh(), which reads the texts from that member.
    if (fresh.get() != strings_->get()) {
      *strings_ = fresh;
      apply_(fresh);
    }
    return false;
  }

 private:
  QWidget* page_;
  std::shared_ptr<const KivL10n>* strings_;
  std::function<void(std::shared_ptr<const KivL10n>)> apply_;
};

// The error view of a page: a centred text above a retry button.
QWidget* errorView(QWidget* parent, const QWidget* theme, const char* textName, const char* retryName, bool filled,
                   QPushButton** retry) {
  // Both the text and the button are made without words; the page's refresh() fills them in, so
  // they follow the language. `retry` hands out the button for connecting, while the box stays its
  // owner. The equal stretches above and below keep the pair in the middle.
  auto* box = new QWidget(parent);
  auto* column = new QVBoxLayout(box);
  column->addStretch(1);
  auto* text = plainLabel(QString(), box);
  text->setObjectName(QString::fromLatin1(textName));
  text->setAlignment(Qt::AlignCenter);
  column->addWidget(text);
  *retry = filled ? filledButton(QString(), theme, box) : outlinedButton(QString(), theme, box);
  (*retry)->setObjectName(QString::fromLatin1(retryName));
  column->addWidget(*retry, 0, Qt::AlignHCenter);
  column->addStretch(1);
  return box;
}

}  // namespace

// ---- PeopleRowsModel

PeopleRowsModel::PeopleRowsModel(PeopleModel& people, QObject* parent) : QAbstractListModel(parent), people_(people) {}

// Replaces the rows as a whole, with no attempt to find what moved. `rows_` is a snapshot of the
// filter's result: until the next call the view keeps showing these people, even if the model has
// begun to load others. The assignment must lie between the begin and end calls so that the view
// does not read half-changed rows.
void PeopleRowsModel::refresh() {
  beginResetModel();
  rows_ = people_.filtered();
  endResetModel();
}

// Looks through the whole snapshot and repaints where the id matches, without stopping at the
// first hit. A person the filter leaves out is in no row, so nothing is emitted. It is enough for
// a selection toggle, because data() asks the model for the selection at painting time.
void PeopleRowsModel::refreshPerson(std::int64_t userId) {
  for (int i = 0; i < static_cast<int>(rows_.size()); ++i) {
    if (rows_[static_cast<std::size_t>(i)].messengerUserId == userId) Q_EMIT dataChanged(index(i), index(i));
  }
}

int PeopleRowsModel::rowCount(const QModelIndex& parent) const {
  // A flat list: rows have no children, so a valid parent has a count of 0. Without this a view
  // could take the list for an endlessly nested tree.
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant PeopleRowsModel::data(const QModelIndex& index, int role) const {
  // An index can be asked for after a refresh has made the list shorter, so the row is checked
  // against the present snapshot before it is used.
  if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) return {};
  const auto& p = rows_[static_cast<std::size_t>(index.row())];
  switch (role) {
    case Qt::DisplayRole:
      return personTitle(p);
    case Qt::ToolTipRole:
      return plainToolTip(personTitle(p));
    case SubtitleRole:
      return personSubtitle(p);
    case AvatarRole:
      // An absent avatar becomes an empty string, which paint() takes as the sign to draw the
      // fallback from the title.
      return QString::fromStdString(p.avatarUrl.value_or(std::string()));
    case SelectedRole:
      // Read from the model on each call, not from the snapshot, so a toggle needs just a repaint
      // of the row and no reset.
      return people_.isSelected(p.messengerUserId);
    case UserIdRole:
      return QVariant::fromValue<qlonglong>(p.messengerUserId);
    case DotsRole: {
      QVariantList colors;
      // Hands over finished colours, so the delegate needs to know nothing of labels and draws one
      // dot per entry, in the given order.
      for (const auto& label : people_.dotsFor(p.messengerUserId)) colors << contactLabelColor(label);
      return colors;
    }
    default:
      return {};
  }
}

// ---- PeopleRowDelegate

namespace {
constexpr int kPeopleRowHeight = 64;
constexpr int kPeopleAvatar = 44;
}  // namespace

PeopleRowDelegate::PeopleRowDelegate(QAbstractItemView* view)
    : QStyledItemDelegate(view), view_(view), pictures_(view, avatarImageSource()) {}

QSize PeopleRowDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const {
  // The same height for each row, whatever it shows. PeopleScreen relies on this when it turns on
  // uniform item sizes, so a height that depends on the row would break the list's layout.
  return fullWidthRowHint(kPeopleRowHeight);
}

// Used by paint() to draw the button and by the click handler to test for it, so both must go
// through here. For a row at 0,0 that is 360 wide, right() is 359 and the square starts at 311,14;
// 14 + 36 + 14 makes up the 64 of the row's height.
QRect PeopleRowDelegate::moreRect(const QRect& row) { return {row.right() - 48, row.top() + 14, 36, 36}; }

void PeopleRowDelegate::paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  const GlassInk ink = inkOf(view_);
  p->save();
  p->setRenderHint(QPainter::Antialiasing);
  const QRect r = option.rect;
  if (option.state & QStyle::State_MouseOver) p->fillRect(r, QColor::fromRgba(ink.ink(10)));
  // QRect::center() gives whole numbers: for a row with top 0 and height 64 it is 31, so the
  // circle runs from 31 - 22 + 0.5 = 9.5 down to 53.5.
  const QRectF circle(r.left() + 14, r.center().y() - kPeopleAvatar / 2.0 + 0.5, kPeopleAvatar, kPeopleAvatar);
  const QString title = index.data(Qt::DisplayRole).toString();
  // A selected row shows a tick on the primary colour in place of the avatar, so no picture is
  // asked for while the row is selected.
  if (index.data(PeopleRowsModel::SelectedRole).toBool()) {
    p->setPen(Qt::NoPen);
    p->setBrush(primaryOf(view_));
    p->drawEllipse(circle);
    paintIcon(*p, Icon::check, circle.adjusted(10, 10, -10, -10),
              QColor::fromRgba(schemeOf(view_).onPrimary.value_or(0xFF1A0F1A)));
  } else {
    const QString avatar = index.data(PeopleRowsModel::AvatarRole).toString();
    // The picture is asked for in device pixels: 44 logical units on a screen with ratio 2 make
    // 88, which keeps it sharp. A null image, whether for lack of an address or of a picture,
    // leads to the fallback drawn from the title.
    const QImage picture =
        avatar.isEmpty() ? QImage() : pictures_.pictureFor(avatar, static_cast<int>(kPeopleAvatar * view_->devicePixelRatioF()));
    if (!picture.isNull())
      paintAvatarImage(*p, circle, picture);
    else
      paintAvatarFallback(*p, circle, title);
  }
  int right = r.right() - 14;
  // In selection mode the button is not painted and the text takes its room. For a row of 360 at x
  // 0 the text starts at 14 + 44 + 12 = 70; it ends at 345 in selection mode, else at 311 - 6 =
  // 305.
  if (!selectionMode) {
    const QRect more = moreRect(r);
    paintIcon(*p, Icon::more, QRectF(more).adjusted(8, 8, -8, -8), QColor::fromRgba(ink.ink(170)));
    right = more.left() - 6;
  }
  const int left = static_cast<int>(circle.right()) + 12;
  // Painted text follows the text size itself (64 units hold both lines up to 150 %).
  QFont tf = option.font;
  tf.setPixelSize(KivTextScale::pixels(15));
  tf.setWeight(QFont::Medium);
  QFont sf = option.font;
  sf.setPixelSize(KivTextScale::pixels(12));
  const QFontMetrics tm(tf);
  const QFontMetrics sm(sf);
  // Centres the two lines as one block, with a gap of 3 between them. With line heights of 18 and
  // 15 the block is 36 high, so in a row whose centre is 31 it starts at 13.
  const int top = r.center().y() - (tm.height() + sm.height() + 3) / 2;
  p->setFont(tf);
  p->setPen(QColor::fromRgba(ink.ink(235)));
  p->drawText(QRect(left, top, right - left, tm.height()), Qt::AlignLeft | Qt::AlignVCenter,
              tm.elidedText(title, Qt::ElideRight, right - left));
  int x = left;
  const int lineY = top + tm.height() + 3;
  const QVariantList dots = index.data(PeopleRowsModel::DotsRole).toList();
  p->setPen(Qt::NoPen);
  // Dots are 8 wide and follow each other at steps of 11. Two dots move x by 22, and the extra 3
  // below puts the subtitle 25 after the left edge, 6 clear of the last dot. Without dots x stays
  // put and the subtitle lines up with the title.
  for (const QVariant& dot : dots) {
    p->setBrush(dot.value<QColor>());
    p->drawEllipse(QRectF(x, lineY + sm.height() / 2.0 - 4, 8, 8));
    x += 11;
  }
  if (!dots.isEmpty()) x += 3;
  p->setFont(sf);
  p->setPen(QColor::fromRgba(ink.ink(150)));
  p->drawText(QRect(x, lineY, right - x, sm.height()), Qt::AlignLeft | Qt::AlignVCenter,
              sm.elidedText(index.data(PeopleRowsModel::SubtitleRole).toString(), Qt::ElideRight, right - x));
  p->setPen(QColor::fromRgba(ink.ink(22)));
  // A line is drawn below a row just when another one follows, starting at the text so that the
  // avatars stay free of it.
  if (index.row() + 1 < index.model()->rowCount()) p->drawLine(left, r.bottom(), r.right() - 14, r.bottom());
  p->restore();
}

// ---- PeopleScreen

PeopleScreen::PeopleScreen(PeopleServicesPtr services, QWidget* parent)
    : QWidget(parent), strings_(KivL10n::ofOrEnglish(parent)) {
  setObjectName(QStringLiteral("peopleScreen"));
  // The model's constructor starts the load, before the callbacks and connections below exist. The
  // refresh() at the end of this constructor shows whatever state has been reached by then; later
  // changes come through the signal.
  model_ = new PeopleModel(orRuntime(std::move(services)), strings_, this);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  QLabel* title = nullptr;
  auto* bar = pageBar(this, column, &title);
  title->setObjectName(QStringLiteral("peopleTitle"));
  shareButton_ = barButton(Icon::arrowOutward, "peopleShareLabelButton", this);
  teamButton_ = barButton(Icon::personAdd, "peopleTeamFromLabelButton", this);
  auto* teams = barButton(Icon::people, "peopleTeamsButton", this);
  requestsButton_ = barButton(Icon::mail, "peopleRequestsButton", this);
  searchButton_ = barButton(Icon::search, "peopleSearchButton", this);
  KivIconButton* refreshButton = installRefreshAction(this, [this] { async::detach(model_->load()); }, strings_->peopleRefresh());
  for (QWidget* w : {static_cast<QWidget*>(shareButton_), static_cast<QWidget*>(teamButton_),
                     static_cast<QWidget*>(teams), static_cast<QWidget*>(requestsButton_),
                     static_cast<QWidget*>(searchButton_), static_cast<QWidget*>(refreshButton)})
    bar->addWidget(w);

  searchBar_ = new QWidget(this);
  auto* searchRow = new QHBoxLayout(searchBar_);
  searchRow->setContentsMargins(16, 0, 16, 6);
  searchField_ = new QLineEdit(searchBar_);
  searchField_->setObjectName(QStringLiteral("peopleSearchField"));
  searchField_->setClearButtonEnabled(true);
  addSearchIcon(searchField_);
  searchRow->addWidget(searchField_);
  column->addWidget(searchBar_);

  // The chips scroll sideways behind edge arrows, as the chat list's filter pills do: no bar,
  // no chip resting cut under it.
  auto* chipsScroll = new KivSideScroll(QStringLiteral("peopleChips"), 16, this);
  chipsScroll->setObjectName(QStringLiteral("peopleChips"));
  chipsScroll->setFixedHeight(52);
  chipsBox_ = new QWidget(chipsScroll);
  chipsBox_->setAttribute(Qt::WA_TranslucentBackground);
  chipsRow_ = new QHBoxLayout(chipsBox_);
  chipsRow_->setContentsMargins(16, 6, 16, 6);
  chipsRow_->setSpacing(8);
  chipsScroll->setRow(chipsBox_);
  column->addWidget(chipsScroll);

  header_ = plainLabel(QString(), this, 13, true);
  header_->setObjectName(QStringLiteral("peopleHeader"));
  header_->setContentsMargins(20, 6, 20, 6);
  column->addWidget(header_);

  body_ = new KivPageStack(this, QString(), 120);
  // Then 2 empty, 3 list.
  QPushButton* retry = nullptr;
  // The page stack has its own places for loading and message; this fills the message place, which
  // refresh() brings up with showMessage() after a failed load.
  body_->setMessageWidget(errorView(body_, this, "peopleErrorText", "peopleRetry", false, &retry));
  empty_ = plainLabel(QString(), body_);
  empty_->setObjectName(QStringLiteral("peopleEmpty"));
  empty_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  empty_->setWordWrap(true);
  empty_->setContentsMargins(24, 24, 24, 24);
  // refresh() switches to these pages by number, 2 and 3, so the order of the two addContent()
  // calls matters and a page added between them would shift the list.
  body_->addContent(empty_);
  list_ = new QListView(body_);
  list_->setObjectName(QStringLiteral("peopleList"));
  list_->setFrameShape(QFrame::NoFrame);
  list_->setMouseTracking(true);
  // Holds because the delegate's sizeHint() is the same for each row; the view can then lay out a
  // long list without measuring it row by row.
  list_->setUniformItemSizes(true);
  list_->setStyleSheet(QStringLiteral("QListView{background:transparent;}"));
  list_->viewport()->setAutoFillBackground(false);
  // setModel() does not take ownership, so the rows model is given the list as its parent. It
  // keeps a reference to the people model, which is a child of this screen.
  rows_ = new PeopleRowsModel(*model_, list_);
  list_->setModel(rows_);
  delegate_ = new PeopleRowDelegate(list_);
  list_->setItemDelegate(delegate_);
  body_->addContent(kivListPage(list_, body_));
  column->addWidget(body_, 1);

  selectionBar_ = new QWidget(this);
  selectionBar_->setObjectName(QStringLiteral("peopleSelectionBar"));
  selectionBar_->setAttribute(Qt::WA_StyledBackground);
  // The background is a colour fixed in a style sheet, so it has to be written again when the
  // theme changes; followTheme() does so. The selector names the bar itself, which keeps the fill
  // off its buttons.
  followTheme(selectionBar_, [this] {
    selectionBar_->setStyleSheet(QStringLiteral("#peopleSelectionBar{background:%1;border-radius:20px;}")
                                     .arg(QColor::fromRgba(inkOf(selectionBar_).overlaySurface()).name(QColor::HexArgb)));
  });
  auto* selRow = new QHBoxLayout(selectionBar_);
  selRow->setContentsMargins(18, 8, 10, 8);
  selectionCount_ = plainLabel(QString(), selectionBar_, 15, true);
  selectionCount_->setObjectName(QStringLiteral("peopleSelectionCount"));
  selRow->addWidget(selectionCount_, 1);
  selectionProgress_ = ring(selectionBar_);
  selectionProgress_->setFixedWidth(60);
  selRow->addWidget(selectionProgress_);
  labelButton_ = filledButton(QString(), this, selectionBar_);
  labelButton_->setObjectName(QStringLiteral("peopleBatchLabelButton"));
  // The icon is a pixmap painted in one colour and cannot follow the theme by itself, so it is
  // drawn again with the colour that fits the button's present fill.
  followTheme(labelButton_, [this] {
    labelButton_->setIcon(
        QIcon(iconPixmap(Icon::bookmark, 16, QColor::fromRgba(schemeOf(labelButton_).onPrimary.value_or(0xFF1A0F1A)))));
  });
  selRow->addWidget(labelButton_);
  cancelButton_ = barButton(Icon::close, "peopleSelectionCancel", selectionBar_);
  selRow->addWidget(cancelButton_);
  auto* selMargin = new QHBoxLayout();
  selMargin->setContentsMargins(16, 0, 16, 16);
  selMargin->addWidget(selectionBar_);
  column->addLayout(selMargin);
  installBackNavigation(this);

  // The callbacks hold a guarded pointer and not `this`, as a flow may call one when the page has
  // been closed. They then answer as if the user had chosen nothing, or return a task that ends at
  // once.
  QPointer<PeopleScreen> self(this);
  model_->ui.pickLabel = [self](const std::vector<LabelSheetRow>& rows, int count) -> std::optional<std::int64_t> {
    if (!self) return std::nullopt;
    auto& menu = *new QMenu(self);
    menu.setObjectName(QStringLiteral("peopleLabelSheet"));
    auto* heading = menu.addAction(self->strings_->peopleAssignLabelTitle(count));
    heading->setEnabled(false);
    for (const auto& row : rows) {
      QPixmap dot(16, 16);
      dot.fill(Qt::transparent);
      QPainter painter(&dot);
      painter.setRenderHint(QPainter::Antialiasing);
      const QColor color = contactLabelColor(row.label);
      painter.setPen(QPen(color, 2));
      // A filled dot with a tick stands for a label that the whole selection carries; an outline
      // stands for one that at least somebody lacks. The rows were worked out by the model
      // beforehand, so nothing is looked up here.
      painter.setBrush(row.everyoneCarries ? QBrush(color) : QBrush(Qt::NoBrush));
      painter.drawEllipse(QRectF(2, 2, 12, 12));
      if (row.everyoneCarries) paintIcon(painter, Icon::check, QRectF(4, 4, 8, 8), Qt::white);
      // The painter has to be finished before the pixmap goes into the icon, as a pixmap must not
      // be copied while it is still being painted on.
      painter.end();
      menu.addAction(QIcon(dot), escapeMnemonics(QString::fromStdString(row.label.name)))
          ->setData(QVariant::fromValue<qlonglong>(row.label.id.value_or(0)));
    }
    auto picked = execKivMenu(&menu, self->labelButton_->mapToGlobal(QPoint(0, 0)));
    // Two ways lead to none: a dismissed menu, and an action without data, such as the heading.
    // Without the second test the missing data would turn into 0 and be taken for a label id.
    if (!picked || !picked->isValid()) return std::nullopt;
    return picked->toLongLong();
  };
  model_->ui.pickRoom = [self]() -> std::optional<std::int64_t> {
    return self ? pickRoomOver(self) : std::nullopt;
  };
  model_->ui.personMenu = [self](const proto::RoomParticipant& person) -> std::optional<QString> {
    if (!self) return std::nullopt;
    // The header: the name, and "@" with the username when there is one.
    QString heading = personTitle(person);
    if (person.username && !person.username->empty())
      heading += QStringLiteral("  @") + QString::fromStdString(*person.username);
    return choose(self,
                  {{self->strings_->peopleMenuMessage(), QStringLiteral("chat")},
                   {self->strings_->peopleMenuProfile(), QStringLiteral("profile")}},
                  heading);
  };
  // The lambda is no coroutine itself: it passes its captures by value into openRoomFrom(), whose
  // frame keeps them through the wait. Turning it into a coroutine would leave the captures in the
  // closure, which may be gone when the wait ends.
  model_->ui.openChat = [self](std::int64_t roomId) { return openRoomFrom(self.data(), roomId); };
  model_->ui.openProfile = [self](std::int64_t userId) {
    return pushAndWait(self.data(), [userId] { return new ContactProfileScreen(userId); });
  };
  model_->ui.openTeams = [self] { return pushAndWait(self.data(), [] { return new MyTeamsScreen(); }); };
  model_->ui.openRequests = [self] { return pushAndWait(self.data(), [] { return new ContactRequestsScreen(); }); };

  connect(model_, &PeopleModel::changed, this, &PeopleScreen::refresh);
  connect(model_, &PeopleModel::personChanged, rows_, &PeopleRowsModel::refreshPerson);
  // A toggle of one person touches just that row, through refreshPerson(), and the count here.
  // Whether the selection bar is shown at all is decided in refresh(), which runs on `changed`.
  connect(model_, &PeopleModel::personChanged, this, [this] {
    selectionCount_->setText(strings_->peopleSelected(static_cast<int>(model_->selection().size())));
  });
  connect(model_, &PeopleModel::notice, this, [this](const QString& text) { SnackBarHost::of(this).show(text); });
  connect(retry, &QPushButton::clicked, this, [this] { async::detach(model_->load()); });
  connect(shareButton_, &QAbstractButton::clicked, this, [this] { async::detach(model_->shareLabelList()); });
  connect(teamButton_, &QAbstractButton::clicked, this, [this] { async::detach(model_->teamFromLabel()); });
  connect(teams, &QAbstractButton::clicked, this, [this] { async::detach(model_->openTeams()); });
  connect(requestsButton_, &QAbstractButton::clicked, this, [this] { async::detach(model_->openRequests()); });
  // The state is read after the toggle, so the field takes the focus on opening but not on
  // closing.
  connect(searchButton_, &QAbstractButton::clicked, this, [this] {
    model_->toggleSearch();
    if (model_->searchOpen()) searchField_->setFocus();
  });
  connect(searchField_, &QLineEdit::textChanged, model_, &PeopleModel::setSearchText);
  connect(labelButton_, &QPushButton::clicked, this, [this] { async::detach(model_->openLabelSheet()); });
  connect(cancelButton_, &QAbstractButton::clicked, model_, &PeopleModel::clearSelection);
  connect(list_, &QListView::clicked, this, [this](const QModelIndex& index) {
    // The clicked signal carries the row but not the place, so the cursor's position is taken and
    // mapped into the viewport, where visualRect() is measured too.
    const QPoint at = list_->viewport()->mapFromGlobal(QCursor::pos());
    // In selection mode the three-dot button is not painted, so a click at its place counts as a
    // click on the row.
    clickRow(index.row(), !model_->selectionMode() && PeopleRowDelegate::moreRect(list_->visualRect(index)).contains(at));
  });
  // Enter passes false for `more`: from the keyboard a row opens the profile, or toggles the
  // person in selection mode, but does not open the menu.
  installRowEnter(list_, [this](const QModelIndex& index) { clickRow(index.row(), false); });
  // A long press is how a selection begins from the list; once somebody is selected, plain clicks
  // go on adding and removing through clickRow().
  installRowLongPress(list_, [this](const QModelIndex& index) {
    const auto& rows = rows_->rows();
    if (index.row() >= 0 && index.row() < static_cast<int>(rows.size()))
      model_->toggleSelection(rows[static_cast<std::size_t>(index.row())].messengerUserId);
  });
  // Texts follow the page's language once it is placed; a late change of it too.
  new LanguageWatch(this, &strings_, [this](std::shared_ptr<const KivL10n> fresh) {
    model_->setStrings(std::move(fresh));
    // The chips are rebuilt just when their key changes, so the stored key is emptied first to
    // have them made again with the new texts.
    chipsKey_.clear();
    refresh();
  });
  refresh();
}

// One path for mouse and keyboard. Selection mode comes first: while somebody is selected, a click
// toggles the person and opens nothing.
void PeopleScreen::clickRow(int row, bool more) {
  const auto& rows = rows_->rows();
  if (row < 0 || row >= static_cast<int>(rows.size())) return;
  // A copy, not a reference: the calls below can lead to a refresh, which replaces the rows the
  // reference would point into.
  const proto::RoomParticipant person = rows[static_cast<std::size_t>(row)];
  if (model_->selectionMode()) {
    model_->toggleSelection(person.messengerUserId);
  } else if (more) {
    async::detach(model_->openPersonMenu(person));
  } else {
    async::detach(model_->openProfile(person.messengerUserId));
  }
}

void PeopleScreen::rebuildChips() {
  const auto chips = model_->chips();
  // The key joins kind, id, name, count and state of the chips, with -1 for a missing count. A
  // chosen label 7 called "Family" with 3 people gives "1|7|Family|3|1;". If it equals the last
  // one, the pills stay as they are and typing in the search field does not rebuild them each
  // time.
  QString key;
  for (const auto& c : chips)
    key += QStringLiteral("%1|%2|%3|%4|%5;").arg(int(c.kind)).arg(c.id).arg(c.name).arg(c.count.value_or(-1)).arg(c.on);
  if (key == chipsKey_) return;
  chipsKey_ = key;
  clearLayout(chipsRow_);
  for (const auto& c : chips) {
    auto* pill = new KivPill(c.name, chipsBox_);
    pill->setAccent(true);
    // A checkable button flips itself when clicked, yet the model decides which chip is on. The
    // toggled handler below sets the state back to what the model gave; that second call ends the
    // matter, since setting the value a button already has emits nothing.
    pill->setCheckable(true);
    pill->setChecked(c.on);
    pill->setPillHeight(34);
    pill->setMaxLabelWidth(180);
    // The count is added to the shown text, as in "Family · 3"; a chip without a count shows its
    // bare name.
    pill->setLabel(c.count ? c.name + QStringLiteral(" · ") + QString::number(*c.count) : c.name);
    switch (c.kind) {
      case PeopleChip::Kind::all:
        pill->setObjectName(QStringLiteral("peopleChip_all"));
        connect(pill, &QAbstractButton::clicked, model_, &PeopleModel::selectAll);
        break;
      case PeopleChip::Kind::label: {
        pill->setObjectName(QStringLiteral("peopleLabelChip_%1").arg(c.id));
        pill->setLeadingDot(c.color);
        // The id is copied because `c` refers to the local list of chips, which is gone by the
        // time somebody clicks.
        const std::int64_t id = c.id;
        connect(pill, &QAbstractButton::clicked, model_, [this, id] { model_->selectLabel(id); });
        break;
      }
      case PeopleChip::Kind::team: {
        pill->setObjectName(QStringLiteral("peopleTeamChip_%1").arg(c.id));
        pill->setLeadingIcon(c.org ? Icon::kanban : Icon::people);
        const std::int64_t id = c.id;
        connect(pill, &QAbstractButton::clicked, model_, [this, id] { async::detach(model_->selectTeam(id)); });
        break;
      }
    }
    // A click that does not change the selection keeps the chip as the model says.
    connect(pill, &QAbstractButton::toggled, pill, [pill, on = c.on](bool) { pill->setChecked(on); });
    chipsRow_->addWidget(pill);
  }
  // Pushes the pills to the left. clearLayout() takes this stretch out together with the pills, so
  // repeated rebuilds do not pile up stretches.
  chipsRow_->addStretch(1);
}

// Sets the whole page from the model and keeps nothing between calls, so it can be run at any time
// and as often as needed: on `changed`, after a language switch and at the end of the constructor.
// New state in the model has to be shown from here.
void PeopleScreen::refresh() {
  const KivL10n& s = *strings_;
  if (auto* again = findChild<KivIconButton*>(QStringLiteral("kivRefreshButton"))) again->setToolTip(s.peopleRefresh());
  if (auto* title = findChild<QLabel*>(QStringLiteral("peopleTitle"))) title->setText(s.peopleTitle());
  const bool labelOn = model_->selectedLabel().has_value();
  shareButton_->setVisible(labelOn);
  teamButton_->setVisible(labelOn);
  shareButton_->setToolTip(s.peopleShareList());
  teamButton_->setToolTip(s.peopleTeamFromLabel());
  if (auto* teams = findChild<KivIconButton*>(QStringLiteral("peopleTeamsButton"))) teams->setToolTip(s.peopleTeamsTooltip());
  // The button is shown or hidden by the model's answer and its badge carries the number of
  // waiting requests; both are read anew on each refresh.
  requestsButton_->setVisible(model_->hasRequestsButton());
  requestsButton_->setToolTip(s.peopleRequestsTooltip());
  requestsButton_->setBadge(model_->requestCount());
  searchButton_->setToolTip(s.peopleSearchTooltip());
  searchButton_->setIconColor(model_->searchOpen() ? std::optional<QColor>(primaryOf(this)) : std::nullopt);
  searchBar_->setVisible(model_->searchOpen());
  searchField_->setPlaceholderText(s.peopleSearchHint());
  // Typing comes back here: the field's textChanged goes to the model, and the model's `changed`
  // leads to this line. Setting the text just when it differs ends that circle and leaves the
  // caret where the user has it.
  if (searchField_->text() != model_->searchText()) searchField_->setText(model_->searchText());
  rebuildChips();
  header_->setText(model_->headerText());
  header_->setVisible(model_->knownPeople() != nullptr);
  if (auto* e = findChild<QLabel*>(QStringLiteral("peopleErrorText"))) e->setText(s.peopleFailedToLoad());
  if (auto* r = findChild<QPushButton*>(QStringLiteral("peopleRetry"))) r->setText(s.peopleRetry());
  // The delegate has no link to the model, so the mode is copied to it here; paint() needs it to
  // decide about the three-dot button.
  delegate_->selectionMode = model_->selectionMode();
  rows_->refresh();
  // The order of the tests matters. The list is null while a load runs and may be null after a
  // failed one, so the error is asked for first; else a failure could show as an endless load.
  // Emptiness is judged by the filtered rows, not by the known people.
  if (model_->hasLoadError()) {
    body_->showMessage();
  } else if (!model_->knownPeople()) {
    body_->showLoading();
  } else if (rows_->rows().empty()) {
    empty_->setText(model_->emptyText().value_or(QString()));
    body_->setCurrentIndex(2);
  } else {
    body_->setCurrentIndex(3);
  }
  selectionBar_->setVisible(model_->selectionMode());
  selectionCount_->setText(s.peopleSelected(static_cast<int>(model_->selection().size())));
  // While a bulk action runs, the progress bar takes the place of both the label and the cancel
  // button, so the user can neither start a second one nor clear the selection from this bar.
  selectionProgress_->setVisible(model_->busy());
  labelButton_->setVisible(!model_->busy());
  labelButton_->setText(s.peopleLabelButton());
  cancelButton_->setVisible(!model_->busy());
  cancelButton_->setToolTip(s.peopleCancel());
}

// ---- ContactProfileScreen

ContactProfileScreen::ContactProfileScreen(std::int64_t messengerUserId, PeopleServicesPtr services, QWidget* parent)
    : QWidget(parent), strings_(KivL10n::ofOrEnglish(parent)) {
  setObjectName(QStringLiteral("contactProfileScreen"));
  model_ = new ContactProfileModel(orRuntime(std::move(services)), strings_, messengerUserId, this);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  QLabel* title = nullptr;
  auto* bar = pageBar(this, column, &title);
  title->setObjectName(QStringLiteral("contactTitle"));
  menuButton_ = barButton(Icon::more, "contactRelationMenu", this);
  bar->addWidget(menuButton_);

  body_ = new KivPageStack(this, QString(), 120);
  QPushButton* retry = nullptr;
  body_->setMessageWidget(errorView(body_, this, "contactErrorText", "contactRetry", false, &retry));
  auto* scroll = new QScrollArea(body_);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* content = new QWidget(scroll);
  // Its headings lie on the form itself, not on chips: the form lies on the list panel, inset
  // from the window's edges as every page's panel is, and reads over the wallpaper's bright
  // parts on its tint.
  auto* contentColumn = new QVBoxLayout(content);
  contentColumn->setContentsMargins(14, 8, 14, 18);
  contentColumn->setSpacing(10);
  // The part above the form is thrown away and rebuilt by each refresh(). The name and note fields
  // lie outside it and live as long as the page, so a refresh does not take focus, caret or undo
  // history from somebody who is typing.
  top_ = new QWidget(content);
  topLayout_ = new QVBoxLayout(top_);
  topLayout_->setContentsMargins(0, 0, 0, 0);
  topLayout_->setSpacing(10);
  contentColumn->addWidget(top_);

  // The form's sections open with plain headings; their help lines are plain secondary text on
  // the form's tint (a chip would make them read as tags).
  const auto heading = [content, contentColumn](const char* name) {
    // Made without text; refresh() finds the heading by its name and sets it. A new heading
    // therefore needs both a call here and a line there.
    auto* label = kivSectionHeading(QString(), content);
    label->setObjectName(QLatin1String(name));
    contentColumn->addSpacing(6);
    contentColumn->addWidget(label);
    return label;
  };
  const auto helpLine = [content, contentColumn](const char* name) {
    auto* label = plainLabel(QString(), content, 12);
    label->setObjectName(QLatin1String(name));
    label->setWordWrap(true);
    followInk(label, secondaryTextOf);
    contentColumn->addWidget(label);
  };
  heading("contactCustomNameLabel");
  auto* nameRow = new QHBoxLayout();
  customName_ = new QLineEdit(content);
  customName_->setObjectName(QStringLiteral("contactCustomName"));
  customName_->setMaxLength(ContactProfileModel::kCustomNameLimit);
  nameRow->addWidget(customName_, 1);
  customCounter_ = plainLabel(QString(), content, 11);
  customCounter_->setObjectName(QStringLiteral("contactCustomNameCounter"));
  nameRow->addWidget(customCounter_);
  contentColumn->addLayout(nameRow);
  helpLine("contactCustomNameHelp");
  heading("contactNoteLabel");
  note_ = new QPlainTextEdit(content);
  note_->setObjectName(QStringLiteral("contactNote"));
  // The note field grows between two and four lines, with 16 added for its frame and margins: at a
  // line spacing of 17 that is 50 to 84 pixels. Longer notes scroll inside the field.
  const int line = note_->fontMetrics().lineSpacing();
  note_->setMinimumHeight(line * 2 + 16);
  note_->setMaximumHeight(line * 4 + 16);
  contentColumn->addWidget(note_);
  helpLine("contactNoteHelp");
  save_ = filledButton(QString(), this, content);
  save_->setObjectName(QStringLiteral("contactSaveButton"));
  contentColumn->addWidget(save_);
  heading("contactLabelsTitle");
  chips_ = new QWidget(content);
  chips_->setObjectName(QStringLiteral("contactLabelChips"));
  // The layout belongs to `chips_`, which is passed as its parent, and is reached later through
  // layout(); no pointer to it is kept.
  new QVBoxLayout(chips_);
  chips_->layout()->setContentsMargins(0, 0, 0, 0);
  contentColumn->addWidget(chips_);
  contentColumn->addStretch(1);
  placeScrollPage(scroll, content);
  body_->addContent(kivListPage(scroll, body_));
  column->addWidget(body_, 1);
  installBackNavigation(this);

  QPointer<ContactProfileScreen> self(this);
  auto& ui = model_->ui;
  // The questions of the model become dialogs here. The texts are read through the page at the
  // time of asking, not captured, so they are in the language the page has by then.
  ui.confirmBlock = [self](const QString& name) {
    if (!self) return false;
    const KivL10n& s = *self->strings_;
    return askYesNo(self, s.contactBlockTitle(name), s.contactBlockText(), s.peopleCancel(), s.contactBlock(), true,
                    "contactBlockDialog");
  };
  ui.offerRequest = [self](const QString& name) {
    if (!self) return false;
    const KivL10n& s = *self->strings_;
    return askYesNo(self, s.contactOfferTitle(), s.contactOfferText(name), s.peopleCancel(), s.contactOfferSend(),
                    false, "contactOfferDialog");
  };
  ui.pickRoom = [self]() -> std::optional<std::int64_t> { return self ? pickRoomOver(self) : std::nullopt; };
  ui.askNewLabel = [self](const QStringList& suggestions) -> std::optional<QString> {
    if (!self) return std::nullopt;
    const KivL10n& s = *self->strings_;
    // The field's limit is the constant of the model, so the dialog and the model speak of the
    // same length; the suggestions come from the model as well.
    return askText(self, s.contactNewLabel(), QString(), s.contactNewLabelHint(), ContactProfileModel::kLabelNameLimit,
                   s.peopleCancel(), s.contactCreate(), suggestions, "contactNewLabelDialog");
  };
  ui.askRenameLabel = [self](const QString& current) -> std::optional<QString> {
    if (!self) return std::nullopt;
    const KivL10n& s = *self->strings_;
    return askText(self, s.contactRenameLabelTitle(), current, QString(), ContactProfileModel::kLabelNameLimit,
                   s.peopleCancel(), s.contactSave(), {}, "contactRenameLabelDialog");
  };
  ui.confirmDeleteLabel = [self](const QString& name) {
    if (!self) return false;
    const KivL10n& s = *self->strings_;
    return askYesNo(self, s.contactDeleteLabelTitle(name), s.contactDeleteLabelText(), s.peopleCancel(),
                    s.contactDelete(), true, "contactDeleteLabelDialog");
  };
  ui.labelMenu = [self](const QString& name) -> std::optional<QString> {
    if (!self) return std::nullopt;
    const KivL10n& s = *self->strings_;
    return choose(self, {{s.contactRenameLabelEntry(name), QStringLiteral("rename")},
                         {s.contactDeleteLabelEntry(), QStringLiteral("delete")}});
  };
  ui.shareVCard = [self](proto::ContactCardInfo card) -> QCoro::Task<> {
    return shareContactCard(self.data(), std::move(card), self ? self->strings_->contactSaveVcard() : QString());
  };
  ui.openChat = [self](std::int64_t roomId) { return openRoomFrom(self.data(), roomId); };
  ui.copy = [](const QString& value) { QApplication::clipboard()->setText(value); };

  connect(model_, &ContactProfileModel::changed, this, &ContactProfileScreen::refresh);
  connect(model_, &ContactProfileModel::notice, this, [this](const QString& text) { SnackBarHost::of(this).show(text); });
  connect(retry, &QPushButton::clicked, this, [this] { async::detach(model_->load()); });
  // textEdited fires just for the user's own typing, not for setText(). With textChanged, the text
  // that refresh() puts in would be reported as typed and the model would then count the field as
  // edited.
  connect(customName_, &QLineEdit::textEdited, this, [this](const QString& text) {
    model_->setCustomName(text);
    customCounter_->setText(QStringLiteral("%1/%2").arg(text.size()).arg(ContactProfileModel::kCustomNameLimit));
  });
  connect(note_, &QPlainTextEdit::textChanged, this, [this] {
    // A QPlainTextEdit has no signal for typing alone, so this also runs when refresh() sets the
    // text. In that case the field equals the model's note, and leaving here keeps it from being
    // marked as edited.
    if (note_->toPlainText() == model_->note()) return;
    if (note_->toPlainText().size() > ContactProfileModel::kNoteLimit) {
      // The field has no length limit of its own, so extra text is cut after the fact: 2005 units
      // pasted become 2000. Setting the text runs this handler again from within, now under the
      // limit, and the outer call then stores the same text. The caret is moved to the end because
      // setPlainText() puts it at the start.
      note_->setPlainText(note_->toPlainText().left(ContactProfileModel::kNoteLimit));
      note_->moveCursor(QTextCursor::End);
    }
    model_->setNote(note_->toPlainText());
  });
  connect(save_, &QPushButton::clicked, this, [this] { async::detach(model_->save()); });
  connect(menuButton_, &QAbstractButton::clicked, this, [this] {
    const KivL10n& s = *strings_;
    std::vector<std::pair<QString, QString>> entries;
    for (const QString& e : model_->menuEntries()) {
      // Turns the model's fixed words into the page's language. What is not one of the three named
      // words is shown as unblock, so a new entry in menuEntries() needs its own case here.
      const QString label = e == u"share"       ? s.contactShare()
                            : e == u"saveVcard" ? s.contactSaveVcard()
                            : e == u"block"     ? s.contactBlock()
                                                : s.contactUnblock();
      entries.emplace_back(label, e);
    }
    if (auto picked = choose(this, entries)) async::detach(model_->menu(*picked));
  });
  new LanguageWatch(this, &strings_, [this](std::shared_ptr<const KivL10n> fresh) {
    model_->setStrings(std::move(fresh));
    refresh();
  });
  refresh();
}

// Fixed texts and button states come first, then the choice between error, loading and content,
// and the content is built last. The early returns matter: below them the profile is known to be
// there and is used without further tests.
void ContactProfileScreen::refresh() {
  const KivL10n& s = *strings_;
  const ContactProfileModel& m = *model_;
  if (auto* t = findChild<QLabel*>(QStringLiteral("contactTitle"))) t->setText(s.contactTitle());
  if (auto* e = findChild<QLabel*>(QStringLiteral("contactErrorText"))) e->setText(s.contactFailedToLoad());
  if (auto* r = findChild<QPushButton*>(QStringLiteral("contactRetry"))) r->setText(s.peopleRetry());
  // These labels are used without a null test, unlike the three above. Their names must match the
  // ones given to heading() and helpLine() in the constructor, or this would crash.
  findChild<QLabel*>(QStringLiteral("contactCustomNameLabel"))->setText(s.contactCustomName());
  findChild<QLabel*>(QStringLiteral("contactCustomNameHelp"))->setText(s.contactCustomNameHelp());
  findChild<QLabel*>(QStringLiteral("contactNoteLabel"))->setText(s.contactNote());
  findChild<QLabel*>(QStringLiteral("contactNoteHelp"))->setText(s.contactNoteHelp());
  // Empty, a field shows where it is by its label inside it, not by its faint frame alone.
  customName_->setPlaceholderText(s.contactCustomName());
  note_->setPlaceholderText(s.contactNote());
  findChild<QLabel*>(QStringLiteral("contactLabelsTitle"))->setText(s.contactLabels());
  save_->setText(s.contactSave());
  save_->setEnabled(!m.saving());
  menuButton_->setVisible(!m.menuEntries().isEmpty());
  // While a block or unblock is under way the menu button stays in place but is disabled and shows
  // the sync icon, so the change cannot be started twice from here.
  menuButton_->setEnabled(!m.blocking());
  menuButton_->setIcon(m.blocking() ? Icon::sync : Icon::more);
  if (m.hasLoadError()) {
    body_->showMessage();
    return;
  }
  if (!m.profile()) {
    body_->showLoading();
    return;
  }
  // Page 2 is the first one added after the stack's own loading and message pages, here the
  // scrolled form.
  body_->setCurrentIndex(2);
  const auto& profile = *m.profile();
  // Written just when it differs: setText() would otherwise move the caret to the end on each
  // refresh while the user edits in the middle of the name.
  if (customName_->text() != m.customName()) customName_->setText(m.customName());
  // The counter is set here as well as in the typing handler, because that handler does not run
  // for text set by the program. Both count UTF-16 units, the same measure as the field's maximum
  // length.
  customCounter_->setText(QStringLiteral("%1/%2").arg(m.customName().size()).arg(ContactProfileModel::kCustomNameLimit));
  // The comparison spares the caret and the undo history, both of which setPlainText() resets.
  // When it does write, the textChanged handler finds the field equal to the model and leaves.
  if (note_->toPlainText() != m.note()) note_->setPlainText(m.note());

  clearLayout(topLayout_);
  const QString name = profile.displayName ? QString::fromStdString(*profile.displayName) : QString();
  auto* avatar = new KivAvatarImage(QString::fromStdString(profile.avatarUrl.value_or(std::string())),
                                    name.isEmpty() ? QStringLiteral("?") : name, 96, top_);
  avatar->setObjectName(QStringLiteral("contactAvatar"));
  topLayout_->addWidget(avatar, 0, Qt::AlignHCenter);
  auto* shown = plainLabel(m.shownName(), top_, 22, true);
  shown->setObjectName(QStringLiteral("contactName"));
  shown->setAlignment(Qt::AlignCenter);
  shown->setWordWrap(true);
  topLayout_->addWidget(shown);
  if (profile.username && !profile.username->empty()) {
    auto* handle = plainLabel(QStringLiteral("@") + QString::fromStdString(*profile.username), top_, 14);
    handle->setObjectName(QStringLiteral("contactUsername"));
    handle->setAlignment(Qt::AlignCenter);
    QPalette pal = handle->palette();
    pal.setColor(QPalette::WindowText, inkColor(this, 160));
    handle->setPalette(pal);
    topLayout_->addWidget(handle);
  }
  auto* message = filledButton(s.contactMessage(), this, top_);
  message->setObjectName(QStringLiteral("contactMessageButton"));
  setKivIconBesideText(message, Icon::chats, 16, QColor::fromRgba(schemeOf(this).onPrimary.value_or(0xFF1A0F1A)));
  connect(message, &QPushButton::clicked, this, [this] { async::detach(model_->message()); });
  topLayout_->addWidget(message);
  if (m.blocked()) {
    auto* pill = new KivPill(s.contactBlockedPill(), top_);
    pill->setObjectName(QStringLiteral("contactBlockedPill"));
    pill->setLeadingIcon(Icon::block);
    pill->setStyleSheet(QString());
    // The pill is a sign and not a button, so it is disabled; unblocking goes through the relation
    // menu.
    pill->setEnabled(false);
    topLayout_->addWidget(pill, 0, Qt::AlignHCenter);
  }
  const QStringList via = knownViaParts(s, profile);
  if (!via.isEmpty()) {
    auto* line = plainLabel(s.contactKnownVia() + QStringLiteral(": ") + via.join(QStringLiteral(", ")), top_, 13);
    line->setObjectName(QStringLiteral("contactKnownVia"));
    line->setWordWrap(true);
    topLayout_->addWidget(line);
  }
  if (m.card()) {
    // A tile, not a banner: on a wide window the card grows only to a modest width, centred.
    auto* card = new ContactCardView(*m.card(), ContactCardSize::tile, top_);
    card->setObjectName(QStringLiteral("contactProfileCard"));
    card->setMaximumWidth(400);
    card->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* cardRow = new QHBoxLayout();
    cardRow->addSpacerItem(new QSpacerItem(0, 0, QSizePolicy::Minimum));
    cardRow->addWidget(card);
    cardRow->addSpacerItem(new QSpacerItem(0, 0, QSizePolicy::Minimum));
    topLayout_->addLayout(cardRow);
  }
  const auto fields = m.cardFields();
  if (!fields.empty()) {
    auto* fieldsPanel = panel(top_, this);
    // The new object name takes the panel out of reach of the sheet that panel() gave it, which is
    // tied to the old name. That is why the sheet is set again below with the new one.
    fieldsPanel->setObjectName(QStringLiteral("contactCardFields"));
    fieldsPanel->setStyleSheet(QStringLiteral("#contactCardFields{background:%1;border-radius:16px;}")
                                   .arg(inkColor(this, 14).name(QColor::HexArgb)));
    auto* fl = new QVBoxLayout(fieldsPanel);
    fl->setContentsMargins(14, 10, 14, 10);
    for (const auto& [kind, value] : fields) {
      auto* row = new QHBoxLayout();
      // The kinds are the words cardFields() uses. A website has no case of its own and gets the
      // last icon, as would a kind that is added later without a line here.
      const Icon icon = kind == u"about"   ? Icon::document
                        : kind == u"phone" ? Icon::phone
                        : kind == u"email" ? Icon::mail
                        : kind == u"hidden" ? Icon::lock
                                            : Icon::openInNew;
      auto* glyph = new QLabel(fieldsPanel);
      glyph->setPixmap(iconPixmap(icon, 18, inkColor(this, 170)));
      row->addWidget(glyph);
      // The "copied" text replaces a value as long as the model names that value as the last one
      // copied. The match is by value and not by kind, so two fields with equal contents would
      // both show it. The "about" text is left out, as it has no copy button and can be selected
      // with the mouse instead.
      const QString shownValue = kind == u"hidden" ? s.contactHiddenFields()
                                 : m.copiedValue() == value && kind != u"about" ? s.contactCopied()
                                                                                : value;
      auto* valueLabel = plainLabel(shownValue, fieldsPanel, 14);
      valueLabel->setObjectName(QStringLiteral("contactField_") + kind);
      valueLabel->setWordWrap(true);
      if (kind == u"about") valueLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
      row->addWidget(valueLabel, 1);
      if (kind != u"about" && kind != u"hidden") {
        auto* copy = new KivIconButton(Icon::paste, 28, KivIconButton::Look::plain, fieldsPanel);
        copy->setObjectName(QStringLiteral("contactCopy_") + kind);
        // `value` refers into the local list of fields, so the button's handler needs a copy of
        // its own that lasts until the click.
        const QString v = value;
        connect(copy, &QAbstractButton::clicked, this, [this, v] { model_->copyField(v); });
        row->addWidget(copy);
      }
      fl->addLayout(row);
    }
    topLayout_->addWidget(fieldsPanel);
  }

  clearLayout(chips_->layout());
  auto* flow = new QWidget(chips_);
  auto* grid = new QVBoxLayout(flow);
  grid->setContentsMargins(0, 0, 0, 0);
  QHBoxLayout* row = nullptr;
  int used = 0;
  // Before the first layout the widget has no useful width, so 440 is assumed then; less than 240
  // is not used. The rows are worked out once per refresh from this number.
  const int width = std::max(240, chips_->width() > 0 ? chips_->width() : 440);
  const auto place = [&](QWidget* chip) {
    const int w = chip->sizeHint().width() + 8;
    // Chips are wrapped by hand: a new row begins when the next chip would not fit, with 8 counted
    // for the gap. At a width of 240, chips of 100, 90 and 60 use 108, then 206; the third would
    // reach 274 and starts the second row. A chip wider than the whole width gets a row to itself.
    if (!row || used + w > width) {
      row = new QHBoxLayout();
      row->setSpacing(8);
      grid->addLayout(row);
      used = 0;
    }
    row->addWidget(chip);
    used += w;
  };
  for (const auto& label : m.labels()) {
    const std::int64_t id = label.id.value_or(0);
    auto* chip = new KivPill(QString::fromStdString(label.name), flow);
    chip->setObjectName(QStringLiteral("contactLabelChip_%1").arg(id));
    chip->setAccent(true);
    chip->setCheckable(true);
    chip->setChecked(m.hasLabel(id));
    chip->setPillHeight(32);
    chip->setMaxLabelWidth(200);
    chip->setLeadingDot(contactLabelColor(label));
    // With this policy Qt turns a right click, or the keyboard's menu key, into the signal
    // connected below, which offers renaming or deleting the label.
    chip->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(chip, &QAbstractButton::clicked, this, [this, id] { async::detach(model_->toggleLabel(id)); });
    connect(chip, &QWidget::customContextMenuRequested, this, [this, id] { async::detach(model_->labelMenu(id)); });
    place(chip);
  }
  auto* add = new KivPill(s.contactNewLabel(), flow);
  add->setObjectName(QStringLiteral("contactNewLabelChip"));
  add->setLeadingIcon(Icon::add);
  add->setPillHeight(32);
  connect(add, &QAbstractButton::clicked, this, [this] { async::detach(model_->newLabel()); });
  // Placed last and through the same helper, so the button for a new label stands after the labels
  // and wraps like one of them.
  place(add);
  // The stretch can be added just after all chips are placed; added earlier, it would stand
  // between chips of the same row. It keeps short rows from being spread over the full width.
  for (int i = 0; i < grid->count(); ++i)
    if (auto* l = qobject_cast<QHBoxLayout*>(grid->itemAt(i)->layout())) l->addStretch(1);
  chips_->layout()->addWidget(flow);
}

// ---- PanelListPage

PanelListPage::PanelListPage(const char* name, const char* titleName, const char* errorName, bool filledRetry,
                             QWidget* parent)
    : QWidget(parent) {
  // The common frame of the screens that show rows on a panel: it builds header, error page and
  // list, and the derived screen supplies the model, the rows and the meaning of the buttons. When
  // this constructor runs, the derived part does not exist yet, so nothing here may call into it.
  setObjectName(QString::fromLatin1(name));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  bar_ = pageBar(this, column, &title_);
  title_->setObjectName(QString::fromLatin1(titleName));
  body_ = new KivPageStack(this, QString(), 120);
  // A null name means a page without an error view; the members page is built that way and so must
  // not use `retry_` or `errorView_`. With "requestsError" the label is called "requestsErrorText"
  // and the button "requestsErrorRetry", the names refresh() looks for.
  if (errorName) {
    const QByteArray textName = QByteArray(errorName) + "Text";
    const QByteArray retryName = QByteArray(errorName) + "Retry";
    errorView_ = errorView(body_, this, textName.constData(), retryName.constData(), filledRetry, &retry_);
    body_->setMessageWidget(errorView_);
  }
  loading_ = body_->loadingPage();
  rows_ = new PanelRowsModel(this);
  list_ = makePanelList(
      body_, rows_, [this](int row, const QString& key) { onButton(row, key); },
      [this](int row) {
        // The callbacks carry a row number, while the screens work with the row itself. If the
        // number no longer belongs to a row, at() gives null and the press is dropped.
        if (const PanelRow* r = rows_->at(row)) rowActivated(*r);
      });
  // Its cards and help paragraphs keep clear of the panel's rounded edge.
  auto* padded = new QWidget(body_);
  auto* padding = new QVBoxLayout(padded);
  padding->setContentsMargins(6, 6, 6, 6);
  padding->addWidget(list_);
  listBox_ = kivListPage(padded, body_);
  body_->addContent(listBox_);
  column->addWidget(body_, 1);
  installBackNavigation(this);
}

void PanelListPage::onButton(int row, const QString& key) {
  if (const PanelRow* r = rows_->at(row)) buttonClicked(*r, key);
}

// Presses a button inside a painted row by its key, as a mouse would. The buttons are drawn by the
// delegate and are no widgets, so there is nothing to call click() on. False means the row is
// unknown, the list is not the page on show, or the row has no such button.
bool PanelListPage::clickButton(const QString& rowKey, const QString& key) {
  const int row = rows_->find(rowKey);
  if (row < 0 || body_->currentWidget() != listBox_) return false;
  // The scrolling has to come before the rectangle is asked for: buttonRect() is used in viewport
  // coordinates, which change when the list moves.
  list_->scrollTo(rows_->index(row));
  auto* delegate = static_cast<PanelRowsDelegate*>(list_->itemDelegate());
  const QRect box = delegate->buttonRect(row, key);
  if (box.isEmpty()) return false;
  // Press and release are sent to the same point, straight to the viewport. The press reports the
  // left button as held and the release reports none, as in real mouse events, where the state is
  // that after the event.
  QMouseEvent press(QEvent::MouseButtonPress, box.center(), list_->viewport()->mapToGlobal(box.center()),
                    Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(list_->viewport(), &press);
  QMouseEvent release(QEvent::MouseButtonRelease, box.center(), list_->viewport()->mapToGlobal(box.center()),
                      Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(list_->viewport(), &release);
  return true;
}

// ---- ContactRequestsScreen

ContactRequestsScreen::ContactRequestsScreen(PeopleServicesPtr services, QWidget* parent)
    : PanelListPage("contactRequestsScreen", "requestsTitle", "requestsError", false, parent),
      strings_(KivL10n::ofOrEnglish(parent)) {
  model_ = new ContactRequestsModel(orRuntime(std::move(services)), strings_, this);
  list_->setObjectName(QStringLiteral("requestsList"));
  bar_->addWidget(installRefreshAction(this, [this] { async::detach(model_->load()); }, strings_->peopleRefresh()));
  empty_ = new QWidget(body_);
  auto* emptyColumn = new QVBoxLayout(empty_);
  emptyColumn->addStretch(1);
  auto* mail = new QLabel(empty_);
  mail->setObjectName(QStringLiteral("requestsEmptyIcon"));
  emptyColumn->addWidget(mail, 0, Qt::AlignHCenter);
  auto* emptyTitle = plainLabel(QString(), empty_, 18, true);
  emptyTitle->setObjectName(QStringLiteral("requestsEmptyTitle"));
  emptyTitle->setAlignment(Qt::AlignCenter);
  emptyColumn->addWidget(emptyTitle);
  auto* emptyText = plainLabel(QString(), empty_);
  emptyText->setObjectName(QStringLiteral("requestsEmptyText"));
  emptyText->setAlignment(Qt::AlignCenter);
  emptyText->setWordWrap(true);
  emptyColumn->addWidget(emptyText);
  // One part of the spare height goes above the block and two below: of 300 free pixels, 100 stand
  // above, so the text sits higher than the middle.
  emptyColumn->addStretch(2);
  emptyColumn->setContentsMargins(32, 0, 32, 0);
  // The page is chosen later by its pointer with setCurrentWidget(), so here its place in the
  // stack does not matter, unlike on the people page.
  body_->addWidget(empty_);

  QPointer<ContactRequestsScreen> self(this);
  model_->ui.confirmBlock = [self](const QString& name) {
    if (!self) return false;
    const KivL10n& s = *self->strings_;
    return askYesNo(self, s.contactBlockTitle(name), s.contactBlockText(), s.peopleCancel(), s.contactBlock(), true,
                    "requestBlockDialog");
  };
  model_->ui.openChat = [self](std::int64_t roomId) { return openRoomFrom(self.data(), roomId); };
  connect(model_, &ContactRequestsModel::changed, this, &ContactRequestsScreen::refresh);
  connect(model_, &ContactRequestsModel::notice, this, [this](const QString& text) { SnackBarHost::of(this).show(text); });
  connect(retry_, &QPushButton::clicked, this, [this] { async::detach(model_->load()); });
  new LanguageWatch(this, &strings_, [this](std::shared_ptr<const KivL10n> fresh) {
    model_->setStrings(std::move(fresh));
    refresh();
  });
  refresh();
}

// The keys are the ones refresh() puts into each card's buttons, and the row's id is the request's
// id. An unknown key does nothing.
void ContactRequestsScreen::buttonClicked(const PanelRow& row, const QString& key) {
  if (key == u"accept") async::detach(model_->accept(row.id));
  if (key == u"decline") async::detach(model_->decline(row.id));
  if (key == u"block") async::detach(model_->block(row.id));
}

void ContactRequestsScreen::refresh() {
  const KivL10n& s = *strings_;
  if (auto* again = findChild<KivIconButton*>(QStringLiteral("kivRefreshButton"))) again->setToolTip(s.peopleRefresh());
  title_->setText(s.requestsTitle());
  findChild<QLabel*>(QStringLiteral("requestsErrorText"))->setText(s.requestsFailedToLoad());
  retry_->setText(s.peopleRetry());
  findChild<QLabel*>(QStringLiteral("requestsEmptyIcon"))->setPixmap(iconPixmap(Icon::mail, 48, inkColor(this, 120)));
  findChild<QLabel*>(QStringLiteral("requestsEmptyTitle"))->setText(s.requestsEmptyTitle());
  findChild<QLabel*>(QStringLiteral("requestsEmptyText"))->setText(s.requestsEmptyText());
  // Error, loading and empty are tested in this order, each with its own page and an early return.
  // Below them the requests are known to exist and to be more than none.
  if (model_->hasLoadError()) {
    body_->setCurrentWidget(errorView_);
    return;
  }
  if (!model_->requests()) {
    body_->setCurrentWidget(loading_);
    return;
  }
  if (model_->requests()->empty()) {
    body_->setCurrentWidget(empty_);
    return;
  }
  std::vector<PanelRow> rows;
  for (const auto& request : *model_->requests()) {
    PanelRow card;
    card.kind = PanelRow::Kind::card;
    // The key names the row by request and not by position, so clickButton() can find a card after
    // others have been settled and removed.
    card.key = QStringLiteral("request_%1").arg(request.requestId);
    card.id = request.requestId;
    card.title = requestShownName(request, QStringLiteral("—"));
    if (request.username) card.accent = QStringLiteral("@") + QString::fromStdString(*request.username);
    card.subtitle = model_->noteText(request);
    card.avatarSize = 46;
    card.avatarUrl = QString::fromStdString(request.avatarUrl.value_or(std::string()));
    // Busy is asked per request: an answer under way marks its own card, and the other cards can
    // still be used meanwhile.
    card.busy = model_->isBusy(request.requestId);
    card.buttons = {{QStringLiteral("accept"), PanelButton::Look::filled, Icon::check, s.requestsAccept()},
                    {QStringLiteral("decline"), PanelButton::Look::outlined, Icon::close, s.requestsDecline()},
                    {QStringLiteral("block"), PanelButton::Look::icon, Icon::block, s.contactBlock(), true}};
    rows.push_back(std::move(card));
  }
  rows_->setRows(std::move(rows));
  body_->setCurrentWidget(listBox_);
}

// ---- MyTeamsScreen

MyTeamsScreen::MyTeamsScreen(PeopleServicesPtr services, QWidget* parent)
    : PanelListPage("myTeamsScreen", "teamsTitle", "teamsError", true, parent),
      services_(orRuntime(std::move(services))),
      strings_(KivL10n::ofOrEnglish(parent)) {
  // The services are also kept by the screen itself, because a members page opened from here is
  // given the same ones.
  model_ = new MyTeamsModel(services_, strings_, this);
  list_->setObjectName(QStringLiteral("teamsList"));
  auto* create = barButton(Icon::add, "myTeamsCreateButton", this);
  bar_->addWidget(create);
  bar_->addWidget(installRefreshAction(this, [this] { async::detach(model_->load()); }, strings_->peopleRefresh()));

  QPointer<MyTeamsScreen> self(this);
  model_->ui.askNewTeam = [self]() -> std::optional<NewTeam> {
    if (!self) return std::nullopt;
    const KivL10n& s = *self->strings_;
    auto& dialog = *new QDialog(self->window());
    dialog.setObjectName(QStringLiteral("newTeamDialog"));
    auto* layout = new QVBoxLayout(&dialog);
    layout->addWidget(plainLabel(s.teamsNew(), &dialog, 17, true));
    auto* name = new QLineEdit(&dialog);
    name->setObjectName(QStringLiteral("myTeamsNameField"));
    name->setPlaceholderText(s.teamsName());
    layout->addWidget(name);
    auto* description = new QLineEdit(&dialog);
    description->setObjectName(QStringLiteral("myTeamsDescriptionField"));
    description->setPlaceholderText(s.teamsDescription());
    layout->addWidget(description);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    auto* cancel = new QPushButton(s.peopleCancel(), &dialog);
    cancel->setFlat(true);
    auto* confirm = filledButton(s.teamsNew(), self, &dialog);
    confirm->setObjectName(QStringLiteral("myTeamsCreateConfirm"));
    buttons->addWidget(cancel);
    buttons->addWidget(confirm);
    layout->addLayout(buttons);
    std::optional<NewTeam> result;
    QObject::connect(cancel, &QPushButton::clicked, &dialog, &QDialog::reject);
    QObject::connect(confirm, &QPushButton::clicked, &dialog, [&] {
      // Runs on each press of the button. A blank name gives none, the dialog stays open and the
      // next press tries again. The references captured here hold, as the function waits in
      // execKivDialog() while the button can be pressed.
      result = newTeamFrom(name->text(), description->text());
      if (result) dialog.accept();  // a blank name keeps the dialog open
    });
    name->setFocus();
    if (execKivDialog(&dialog, self) != QDialog::Accepted) return std::nullopt;
    return result;
  };
  model_->ui.confirm = [self](const QString& title, const QString& text) {
    if (!self) return false;
    // The title doubles as the text of the confirm button, so the user presses the very action
    // that is named above. It is drawn as dangerous, since it is asked before leaving or
    // disbanding.
    return askYesNo(self, title, text, self->strings_->peopleCancel(), title, true, "teamConfirmDialog");
  };
  model_->ui.openMembers = [self](proto::TeamView team) {
    // If the page has gone, the services are null, but pushAndWait() then ends before it would
    // build the members page, so they are not used.
    auto services = self ? self->services_ : PeopleServicesPtr();
    return pushAndWait(self.data(), [team, services] { return new TeamMembersScreen(team, services); });
  };
  connect(model_, &MyTeamsModel::changed, this, &MyTeamsScreen::refresh);
  connect(model_, &MyTeamsModel::notice, this, [this](const QString& text) { SnackBarHost::of(this).show(text); });
  connect(retry_, &QPushButton::clicked, this, [this] { async::detach(model_->load()); });
  connect(create, &QAbstractButton::clicked, this, [this] { async::detach(model_->create()); });
  new LanguageWatch(this, &strings_, [this](std::shared_ptr<const KivL10n> fresh) {
    model_->setStrings(std::move(fresh));
    refresh();
  });
  refresh();
}

// Looks the team up in the list as it is now instead of keeping a copy in the row. None comes back
// while no list is there or when the team has left it, and the press on its row is then ignored.
std::optional<proto::TeamView> MyTeamsScreen::teamOf(const PanelRow& row) const {
  if (!model_->teams()) return std::nullopt;
  for (const auto& team : *model_->teams())
    if (team.id == row.id) return team;
  return std::nullopt;
}

// "delete" stands for disbanding and "leave" for going away oneself. refresh() gives a row at most
// one of the two, so the tests do not compete.
void MyTeamsScreen::buttonClicked(const PanelRow& row, const QString& key) {
  const auto team = teamOf(row);
  if (!team) return;
  if (key == u"delete") async::detach(model_->disband(*team));
  if (key == u"leave") async::detach(model_->leave(*team));
}

void MyTeamsScreen::rowActivated(const PanelRow& row) {
  if (const auto team = teamOf(row)) async::detach(model_->openMembers(*team));
}

void MyTeamsScreen::refresh() {
  const KivL10n& s = *strings_;
  if (auto* again = findChild<KivIconButton*>(QStringLiteral("kivRefreshButton"))) again->setToolTip(s.peopleRefresh());
  title_->setText(s.teamsTitle());
  findChild<KivIconButton*>(QStringLiteral("myTeamsCreateButton"))->setToolTip(s.teamsNew());
  findChild<QLabel*>(QStringLiteral("teamsErrorText"))->setText(s.peopleCouldNotComplete());
  retry_->setText(s.peopleRetry());
  if (model_->hasLoadError()) {
    body_->setCurrentWidget(errorView_);
    return;
  }
  if (!model_->teams()) {
    body_->setCurrentWidget(loading_);
    return;
  }
  // The first row is an explanation, so row numbers do not match places in the list of teams. That
  // is why teamOf() goes by id and not by position.
  std::vector<PanelRow> rows{PanelRow::text(s.teamsExplanation())};
  if (model_->teams()->empty()) rows.push_back(PanelRow::text(s.teamsNone(), 14, QStringLiteral("teamsNone")));
  for (const auto& team : *model_->teams()) {
    PanelRow row;
    row.key = QStringLiteral("myTeamsRow_%1").arg(team.id);
    row.id = team.id;
    row.icon = team.kind == proto::TeamKind::org ? Icon::apartment : Icon::people;
    row.title = QString::fromStdString(team.name);
    row.subtitle = model_->subtitle(team);
    row.activates = true;
    // Company teams get no button at all. In the others the owner may disband and everyone else
    // may leave; no row offers both.
    if (team.kind != proto::TeamKind::org) {
      if (team.myRole == proto::TeamMemberRole::owner) {
        row.buttons = {{QStringLiteral("delete"), PanelButton::Look::icon, Icon::deleteOutline, s.teamsDisband()}};
      } else {
        row.buttons = {{QStringLiteral("leave"), PanelButton::Look::icon, Icon::logout, s.teamsLeave()}};
      }
    }
    rows.push_back(std::move(row));
  }
  rows_->setRows(std::move(rows));
  body_->setCurrentWidget(listBox_);
}

// ---- TeamMembersScreen

TeamMembersScreen::TeamMembersScreen(proto::TeamView team, PeopleServicesPtr services, QWidget* parent)
    : PanelListPage("teamMembersScreen", "teamMembersTitle", nullptr, false, parent),
      strings_(KivL10n::ofOrEnglish(parent)) {
  model_ = new TeamMembersModel(orRuntime(std::move(services)), strings_, std::move(team), this);
  list_->setObjectName(QStringLiteral("teamMembersList"));
  // The name is read from the model because `team` was moved into it on the line above and must
  // not be used any more.
  title_->setText(QString::fromStdString(model_->team().name));
  auto* add = barButton(Icon::personAdd, "myTeamsAddMemberButton", this);
  // Decided once here and not in refresh(): it depends on the team the page was opened with.
  // refresh() sets the tooltip even if the button is hidden.
  add->setVisible(model_->canEdit());
  bar_->addWidget(add);

  QPointer<TeamMembersScreen> self(this);
  model_->ui.pickUser = [self]() -> QCoro::Task<std::optional<proto::RoomParticipant>> {
    return pickMessengerUser(self.data(), self ? self->strings_->teamsAddMember() : QString());
  };
  model_->ui.confirmRemove = [self](const QString& text) {
    if (!self) return false;
    const KivL10n& s = *self->strings_;
    return askYesNo(self, s.teamsRemoveMember(), text, s.peopleCancel(), s.teamsRemoveMember(), true,
                    "teamRemoveDialog");
  };
  model_->ui.snackHost = [self]() -> std::function<void(const QString&)> {
    if (!self) return {};
    // The host is looked up while the page still stands, and the returned function holds the host
    // alone and not the page. A failure that arrives after the page was closed can so still be
    // shown, as long as the host itself lives.
    QPointer<SnackBarHost> host(&SnackBarHost::of(self));
    return [host](const QString& text) {
      if (host) host->show(text);
    };
  };
  connect(model_, &TeamMembersModel::changed, this, &TeamMembersScreen::refresh);
  connect(add, &QAbstractButton::clicked, this, [this] { async::detach(model_->add()); });
  new LanguageWatch(this, &strings_, [this](std::shared_ptr<const KivL10n> fresh) {
    model_->setStrings(std::move(fresh));
    refresh();
  });
  refresh();
}

void TeamMembersScreen::buttonClicked(const PanelRow& row, const QString& key) {
  // Without a member list there is nothing to look the row up in, so a press during a load is
  // dropped.
  if (key != u"remove" || !model_->members()) return;
  for (const auto& member : *model_->members()) {
    if (member.messengerUserId == row.id) {
      async::detach(model_->remove(member));
      // The return right after the call matters: remove() receives its own copy, but it may lead
      // to a change of the list, and the loop must not go on over a list that may have been
      // replaced.
      return;
    }
  }
}

void TeamMembersScreen::refresh() {
  const KivL10n& s = *strings_;
  findChild<KivIconButton*>(QStringLiteral("myTeamsAddMemberButton"))->setToolTip(s.teamsAddMember());
  if (!model_->members()) {
    body_->setCurrentWidget(loading_);
    return;
  }
  std::vector<PanelRow> rows{PanelRow::text(s.teamsMembersExplanation())};
  if (model_->members()->empty())
    rows.push_back(PanelRow::text(s.teamsMembersEmpty(), 14, QStringLiteral("teamMembersEmpty")));
  for (const auto& member : *model_->members()) {
    PanelRow row;
    row.key = QStringLiteral("teamMember_%1").arg(member.messengerUserId);
    row.id = member.messengerUserId;
    row.title = teamMemberName(member);
    row.avatarSize = 40;
    row.avatarUrl = QString::fromStdString(member.avatarUrl.value_or(std::string()));
    // Rows that the model does not allow to be removed, such as the owner's, get no button, so
    // buttonClicked() is not reached for them.
    if (model_->canRemove(member))
      row.buttons = {{QStringLiteral("remove"), PanelButton::Look::icon, Icon::close, s.teamsRemoveMember()}};
    rows.push_back(std::move(row));
  }
  rows_->setRows(std::move(rows));
  body_->setCurrentWidget(listBox_);
}

// Makes the page without a parent and on the running session's services; the caller has to place
// it, which gives it an owner and its theme and language.
QWidget* makeContactProfilePage(std::int64_t messengerUserId) { return new ContactProfileScreen(messengerUserId); }

// ---- the openers

QCoro::Task<> KivMessenger::openPeople(QWidget* from) {
  // The page is built inside the function given to openScreen() and not beforehand. `from` is a
  // bare pointer here and is used just for this call, not after the wait, when it may have been
  // destroyed.
  auto open = openScreen(from, [] { return new PeopleScreen; });
  co_await open;
}

QCoro::Task<> KivMessenger::openContactProfile(QWidget* from, std::int64_t messengerUserId) {
  auto open = openScreen(from, [messengerUserId] { return new ContactProfileScreen(messengerUserId); });
  co_await open;
}

QCoro::Task<> KivMessenger::openContactRequests(QWidget* from) {
  auto open = openScreen(from, [] { return new ContactRequestsScreen; });
  co_await open;
}

}  // namespace kiv::messenger
