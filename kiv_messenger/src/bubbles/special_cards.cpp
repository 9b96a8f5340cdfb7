/*
 * Builds the widgets a bubble shows for a status card, shared contacts or a sticker, and refills
 * them when the bubble is bound to another message. A shape key computed from the data decides
 * which card or list may take over existing widgets; the rebind code relies on that match and does
 * not check it again. Adding a contact runs as a coroutine that may outlive its widget, so it
 * works on its own copies and looks at the widget through a QPointer after waiting. The sticker
 * follows the state of its picture and falls back to its alias as text.
 */
#include "bubbles/special_cards.h"

#include <cmath>

#include <QApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

#include "bubbles/attachment_views.h"
#include "bubbles/body_text.h"
#include "i18n/kiv_l10n.h"
#include "ui/shared_components.h"
#include "theme/glass_effects.h"
#include "ui/theme_access.h"

namespace kiv::messenger {

namespace {

// The label's text colour, set only when it changes: each style sheet polishes the label anew.
void ink(QLabel* l, const QColor& color) {
  // HexArgb writes the alpha too, so a faded ink stays faded: black at alpha 0x99 becomes
  // #99000000.
  const QString sheet = QStringLiteral("color: %1; background: transparent;").arg(color.name(QColor::HexArgb));
  if (l->styleSheet() != sheet) l->setStyleSheet(sheet);
}

QLabel* label(const QString& text, const QColor& color, int px, int weight, QWidget* parent, bool wrap = true) {
  auto* l = new QLabel(text, parent);
  // Texts come from messages, so markup in them is shown as typed; Qt's automatic detection would
  // render something like <b>hi</b> as rich text.
  l->setTextFormat(Qt::PlainText);
  l->setWordWrap(wrap);
  QFont f = l->font();
  f.setPixelSize(px);
  f.setWeight(static_cast<QFont::Weight>(weight));
  l->setFont(f);
  ink(l, color);
  return l;
}

void paintRounded(QWidget* w, const QColor& background, double radius) {
  // A fully transparent background means the parent has painted already, as with the contact cards
  // inside a list.
  if (background.alpha() == 0) return;
  QPainter p(w);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  path.addRoundedRect(QRectF(w->rect()), radius, radius);
  p.fillPath(path, background);
}

// A round person silhouette stands in for a shared contact's picture.
class PersonPlaceholder : public QWidget {
 public:
  PersonPlaceholder(QColor color, QWidget* parent) : QWidget(parent), color_(color) { setFixedSize(36, 36); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(faded(color_, 0.12));
    p.drawEllipse(QRectF(rect()));
    p.setBrush(faded(color_, 0.7));
    // Coordinates are for the fixed 36-pixel box. The head ends at y = 14 + 5.5 = 19.5 and the
    // shoulders' curve peaks at y = 21.25, which leaves a narrow gap between them.
    p.drawEllipse(QPointF(18, 14), 5.5, 5.5);
    QPainterPath body;
    body.moveTo(9, 28);
    body.cubicTo(9, 19, 27, 19, 27, 28);
    body.closeSubpath();
    p.drawPath(body);
  }

 private:
  QColor color_;
};

// Turns any exception from the adder into false, so callers handle a single result. The adder is
// taken by value and lives in the coroutine's frame, so a rebind that replaces the card's own
// adder during the wait cannot pull it away.
QCoro::Task<bool> tryAdd(ContactAdder adder, std::int64_t id) {
  bool ok = true;
  try {
    co_await adder(id);
  } catch (...) {
    ok = false;
  }
  co_return ok;
}

}  // namespace

// Info and error follow the scheme and have a fixed colour for when it names none; success and
// warn are the same in every scheme.
QColor statusCardLevelColor(StatusCardLevel level, const ColorScheme& scheme) {
  switch (level) {
    case StatusCardLevel::info: return QColor::fromRgba(scheme.primary.value_or(0xFF6750A4));
    case StatusCardLevel::success: return QColor::fromRgba(0xFF2E7D32);
    case StatusCardLevel::warn: return QColor::fromRgba(0xFFE65100);
    case StatusCardLevel::error: return QColor::fromRgba(scheme.error.value_or(0xFFB3261E));
  }
  // Reached only by a value outside the enumerators, which is then drawn like info.
  return QColor::fromRgba(scheme.primary.value_or(0xFF6750A4));
}

// ---- StatusCardView

namespace {

// A card with more fields than this is built anew for each message instead of being reused.
constexpr int kKeptCardFields = 31;

QString statusCardLinkText(const StatusCardLink& link, const QWidget* context) {
  return QStringLiteral("↗ ") + link.label.value_or(KivL10n::ofOrEnglish(context)->statusCardOpen());
}

}  // namespace

// Packs the shape into one number: the field count from bit 3 up, then title, text and link as
// bits 2, 1 and 0. Three fields with a title and a link give 24 + 4 + 1 = 29. Its tests must stay
// the same as the constructor's, because fill dereferences the title, text and link wherever their
// widgets exist.
std::optional<std::size_t> StatusCardView::shapeOf(const StatusCardData& data) {
  // With at most 31 fields the largest key is 31 * 8 + 7 = 255.
  if (data.fields.size() > kKeptCardFields) return std::nullopt;
  const bool title = data.title && !data.title->isEmpty();
  const bool text = data.text && !data.text->isEmpty();
  return (static_cast<std::size_t>(data.fields.size()) << 3) | (title ? 4u : 0u) | (text ? 2u : 0u) |
         (data.link ? 1u : 0u);
}

// Creates just the widgets this data needs and leaves the other pointers null; those pointers
// later tell fill what there is to update.
StatusCardView::StatusCardView(const StatusCardData& data, QColor fg, QColor background, const ColorScheme& scheme,
                               QWidget* parent)
    : QWidget(parent), foreground_(fg), background_(background), scheme_(scheme) {
  setObjectName(QStringLiteral("statusCard"));
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(13, 8, 10, 8);
  col->setSpacing(0);
  // The widgets of the card's shape; fill gives them the data's texts and the level's inks.
  const bool title = data.title && !data.title->isEmpty();
  const bool text = data.text && !data.text->isEmpty();
  if (title) {
    title_ = label(QString(), fg, 14, QFont::Bold, this);
    title_->setObjectName(QStringLiteral("statusCardTitle"));
    col->addWidget(title_);
  }
  if (text) {
    if (title) col->addSpacing(4);
    text_ = label(QString(), fg, 14, QFont::Normal, this);
    text_->setObjectName(QStringLiteral("statusCardText"));
    col->addWidget(text_);
  }
  if (!data.fields.isEmpty()) {
    col->addSpacing(6);
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(0);
    grid->setVerticalSpacing(2);
    for (int row = 0; row < data.fields.size(); ++row) {
      // The name stays on one line while the value wraps, and the stretch on column 1 below hands
      // the value all the spare width.
      auto* name = label(QString(), fg, 13, QFont::DemiBold, this, false);
      auto* value = label(QString(), fg, 13, QFont::Normal, this);
      grid->addWidget(name, row, 0, Qt::AlignTop);
      grid->addWidget(value, row, 1);
      fields_.emplace_back(name, value);
    }
    grid->setColumnStretch(1, 1);
    col->addLayout(grid);
  }
  if (data.link) {
    col->addSpacing(6);
    link_ = label(statusCardLinkText(*data.link, parent), fg, 13, QFont::DemiBold, this, false);
    link_->setObjectName(QStringLiteral("statusCardLink"));
    link_->setCursor(Qt::PointingHandCursor);
    // The button has no text of its own; the label inside it carries the words and the ink. The
    // click handler reads url_ at the moment of the click, so a rebind changes the target without
    // a new connection.
    auto* button = new QPushButton(this);
    button->setFlat(true);
    button->setStyleSheet(QStringLiteral("border: none; background: transparent; text-align: left; padding: 0;"));
    auto* inner = new QHBoxLayout(button);
    inner->setContentsMargins(0, 0, 0, 0);
    inner->addWidget(link_);
    // The minimum height comes from the label, as a button's own size hint does not take a layout
    // inside it into account.
    button->setMinimumHeight(link_->sizeHint().height());
    // Server- and bot-supplied addresses: only http(s) reaches the desktop.
    connect(button, &QPushButton::clicked, this, [this] { openWebUrl(url_); });
    col->addWidget(button);
  }
  fill(data);
}

// The new data must have the same shapeOf as the data the card was built from. Wrapped texts may
// now need another height, so the parent layout is told to ask again.
void StatusCardView::rebind(const StatusCardData& data) {
  fill(data);
  updateGeometry();
}

// Shared by the constructor and rebind, so a reused card gets the same texts and inks as a fresh
// one. Anything that depends on the data rather than on the shape belongs here.
void StatusCardView::fill(const StatusCardData& data) {
  level_ = statusCardLevelColor(data.level, scheme_);
  // What the text lies on: the card's faint tint of its level over the bubble.
  const QColor under = QColor::fromRgba(compositeOver(faded(level_, 0.06).rgba(), background_.rgba() | 0xFF000000u));
  // Both inks are chosen against the tinted bubble, not the bare one. The bubble's alpha is forced
  // to full first, so 0x80FFFFFF is treated as 0xFFFFFFFF.
  const QColor levelInk = readableOn(level_, under, foreground_);
  const QColor nameInk = readableOn(faded(foreground_, 0.6), under, foreground_);
  if (title_) {
    title_->setText(*data.title);
    ink(title_, levelInk);
  }
  if (text_) text_->setText(*data.text);
  // The loop runs over the labels, not the data: with fewer fields than labels the index would run
  // past the end, which the equal shape rules out.
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    const auto& field = data.fields[static_cast<qsizetype>(i)];
    fields_[i].first->setText(field.name + QStringLiteral(": "));
    ink(fields_[i].first, nameInk);
    fields_[i].second->setText(field.value);
  }
  if (link_) {
    link_->setText(statusCardLinkText(*data.link, this));
    ink(link_, levelInk);
    url_ = data.link->url;
  }
  // The tint and the side bar are painted from level_, and setting label texts would not repaint
  // them.
  update();
}

// A card without wrapping labels, such as one with just a link, has no height that depends on
// width and uses the plain size hint.
int StatusCardView::heightForWidth(int width) const {
  return layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(width) : layout()->totalSizeHint().height();
}

void StatusCardView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  path.addRoundedRect(QRectF(rect()), 6, 6);
  p.fillPath(path, faded(level_, 0.06));
  // The bar takes the first 3 pixels; the left margin of 13 leaves 10 pixels between it and the
  // text, equal to the right margin.
  p.fillRect(QRectF(0, 0, 3, height()), level_);
}

// ---- SharedContactCard

namespace {

// A missing or empty name falls back to the id, so user 42 is shown as #42.
QString sharedContactName(const SharedContactData& contact) {
  return contact.displayName && !contact.displayName->isEmpty()
             ? *contact.displayName
             : QStringLiteral("#") + QString::number(contact.messengerUserId);
}

}  // namespace

SharedContactCard::SharedContactCard(SharedContactData contact, QColor fg, QColor background, ContactAdder adder,
                                     QWidget* parent)
    : QWidget(parent), contact_(std::move(contact)), background_(background), adder_(std::move(adder)) {
  setObjectName(QStringLiteral("sharedContactCard"));
  const auto s = KivL10n::ofOrEnglish(parent);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(8, 8, 8, 8);
  row->addWidget(new PersonPlaceholder(fg, this));
  auto* col = new QVBoxLayout;
  col->setSpacing(0);
  col->addWidget(label(s->sharedContactCaption(), faded(fg, 0.7), 11, QFont::Normal, this));
  name_ = label(sharedContactName(contact_), fg, 14, QFont::DemiBold, this);
  name_->setObjectName(QStringLiteral("sharedContactName"));
  // Caps the wrapped name at two lines: with a line spacing of 17 the limit is 17 * 2 + 2 = 36
  // pixels.
  name_->setMaximumHeight(name_->fontMetrics().lineSpacing() * 2 + 2);
  col->addWidget(name_);
  row->addLayout(col, 1);
  addedLabel_ = label(s->sharedContactAlreadyAdded(), faded(fg, 0.7), 11, QFont::Normal, this, false);
  addedLabel_->setObjectName(QStringLiteral("sharedContactAdded"));
  addButton_ = new QPushButton(s->sharedContactAdd(), this);
  addButton_->setObjectName(QStringLiteral("sharedContactAdd"));
  // A tinted capsule in the bubble's own text colour, not the window's grey button.
  addButton_->setCursor(Qt::PointingHandCursor);
  addButton_->setStyleSheet(
      QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 14px;"
                     " padding: 6px 14px; font-weight: 600; }"
                     "QPushButton:hover { background: %3; }"
                     "QPushButton:disabled { color: %4; }")
          .arg(faded(fg, 0.16).name(QColor::HexArgb), fg.name(QColor::HexArgb), faded(fg, 0.26).name(QColor::HexArgb),
               faded(fg, 0.5).name(QColor::HexArgb)));
  row->addWidget(addedLabel_);
  row->addWidget(addButton_);
  connect(addButton_, &QPushButton::clicked, this, &SharedContactCard::add);
  // The added label and the button share the row; this first call hides the label, so that one of
  // the two shows.
  refresh();
}

// Raising the generation cuts off an add still waiting for the old contact. Clearing busy_ here
// lets the new contact be added at once, without waiting for that one to end.
void SharedContactCard::rebind(SharedContactData contact, ContactAdder adder) {
  contact_ = std::move(contact);
  adder_ = std::move(adder);
  ++generation_;
  busy_ = false;
  added_ = false;
  name_->setText(sharedContactName(contact_));
  refresh();
  updateGeometry();
}

// Derives the visible state from the two flags: an enabled button when idle, a disabled one while
// busy, the label once added. Call it after changing either flag.
void SharedContactCard::refresh() {
  addedLabel_->setVisible(added_);
  addButton_->setVisible(!added_);
  addButton_->setEnabled(!busy_);
}

void SharedContactCard::add() {
  if (busy_ || added_) return;
  // Set before run starts: a QCoro task begins running at the call, and an adder that finishes
  // without suspending clears the flag before run returns.
  busy_ = true;
  refresh();
  run(QPointer<SharedContactCard>(this), adder_, contact_.messengerUserId, generation_);
}

// Static, with everything it needs passed by value, because the card may be deleted or bound again
// while the adder is awaited. The generation is the one current at the click.
QCoro::Task<> SharedContactCard::run(QPointer<SharedContactCard> self, ContactAdder adder, std::int64_t id,
                                     int generation) {
  const bool ok = co_await tryAdd(adder, id);
  // The card went away during the wait. The add itself has run its course, but there is no widget
  // left to report through.
  if (!self) co_return;
  const auto s = KivL10n::ofOrEnglish(self);
  SnackBarHost::of(self).show(ok ? s->sharedContactAdded() : s->sharedContactFailed());
  // The card shows another contact now: the outcome was said, the new contact's state stays.
  if (self->generation_ != generation) co_return;
  // After a failure added_ stays false and clearing busy_ enables the button again, so the user
  // can retry.
  if (ok) self->added_ = true;
  self->busy_ = false;
  self->refresh();
}

void SharedContactCard::paintEvent(QPaintEvent*) { paintRounded(this, background_, 8); }

// ---- SharedContactListCard

std::optional<std::size_t> SharedContactListCard::shapeOf(const SharedContactListData& list) {
  if (list.contacts.size() > kKeptCardFields) return std::nullopt;
  return static_cast<std::size_t>(list.contacts.size());
}

// The header and the cards read list_, which the initialiser list has filled by then; the
// parameter itself has been moved from.
SharedContactListCard::SharedContactListCard(SharedContactListData list, QColor fg, QColor background,
                                             ContactAdder adder, QWidget* parent)
    : QWidget(parent), list_(std::move(list)), background_(background), adder_(std::move(adder)) {
  setObjectName(QStringLiteral("sharedContactList"));
  const auto s = KivL10n::ofOrEnglish(parent);
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(8, 8, 8, 8);
  col->setSpacing(0);
  header_ = label(headerText(), faded(fg, 0.8), 12, QFont::DemiBold, this);
  header_->setObjectName(QStringLiteral("sharedContactListHeader"));
  col->addWidget(header_);
  col->addSpacing(4);
  for (const auto& contact : list_.contacts) {
    // The cards get a transparent background since the list paints one surface behind them all;
    // two layers of a translucent colour would come out darker.
    cards_.push_back(new SharedContactCard(contact, fg, Qt::transparent, adder_, this));
    col->addWidget(cards_.back());
  }
  // With a single contact the card's own button already does the same.
  if (list_.contacts.size() >= 2) {
    auto* all = new QPushButton(s->sharedContactAddAll(), this);
    all->setObjectName(QStringLiteral("sharedContactAddAll"));
    connect(all, &QPushButton::clicked, this, &SharedContactListCard::addAll);
    col->addWidget(all, 0, Qt::AlignRight);
  }
}

QString SharedContactListCard::headerText() const {
  const auto s = KivL10n::ofOrEnglish(this);
  return list_.label && !list_.label->isEmpty() ? s->sharedContactListHeaderLabel(*list_.label)
                                                : s->sharedContactListHeader();
}

// The list must hold as many contacts as there are cards, which an equal shapeOf guarantees; the
// loop indexes the contacts by card.
void SharedContactListCard::rebind(SharedContactListData list, ContactAdder adder) {
  list_ = std::move(list);
  adder_ = std::move(adder);
  header_->setText(headerText());
  for (std::size_t i = 0; i < cards_.size(); ++i) cards_[i]->rebind(list_.contacts[static_cast<qsizetype>(i)], adder_);
  updateGeometry();
}

// The ids are copied out now, so a rebind during the run does not change who gets added.
void SharedContactListCard::addAll() {
  QList<std::int64_t> ids;
  for (const auto& c : list_.contacts) ids.push_back(c.messengerUserId);
  runAll(QPointer<SharedContactListCard>(this), adder_, ids);
}

// Adds one contact after another, and a failure does not stop the rest. The list is looked at only
// after the loop, so the remaining adds go on even when the widget is gone.
QCoro::Task<> SharedContactListCard::runAll(QPointer<SharedContactListCard> self, ContactAdder adder,
                                            QList<std::int64_t> ids) {
  int added = 0;
  for (const auto id : ids) {
    const bool ok = co_await tryAdd(adder, id);
    if (ok) ++added;
  }
  if (!self) co_return;
  const auto s = KivL10n::ofOrEnglish(self);
  // One success is enough for the success message: of three ids with two failures, added is 1. The
  // failure message needs all to fail, or an empty list.
  SnackBarHost::of(self).show(added > 0 ? s->sharedContactAdded() : s->sharedContactFailed());
}

void SharedContactListCard::paintEvent(QPaintEvent*) { paintRounded(this, background_, 8); }

// ---- StickerBubble

namespace {

// Decoded for the 150-pixel box it is shown in, not at whatever size was sent.
QSize stickerDecodeBox() {
  // Rounded up so a fractional ratio does not lose a pixel: at 1.25 the side is 187.5, hence 188.
  const int side = static_cast<int>(std::ceil(150 * qApp->devicePixelRatio()));
  return {side, side};
}

QString stickerAliasText(const StickerData& sticker) { return QStringLiteral(":") + sticker.alias + QStringLiteral(":"); }

}  // namespace

// Picture and alias are both created up front and the alias starts hidden, so a failed download
// only has to swap their visibility.
StickerBubble::StickerBubble(const StickerData& sticker, const proto::AttachmentRef& a, ThumbnailDownloader thumb,
                             FullDownloader full, QColor fg, QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("stickerBubble"));
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  picture_ = new MxcPicture(QString::fromStdString(a.mxcUrl), true, std::move(thumb), std::move(full),
                            Qt::transparent, 0, true, this, stickerDecodeBox());
  picture_->setFixedSize(150, 150);
  alias_ = label(stickerAliasText(sticker), fg, 20, QFont::Normal, this, false);
  alias_->setObjectName(QStringLiteral("stickerAlias"));
  alias_->hide();
  col->addWidget(picture_);
  col->addWidget(alias_);
  connect(picture_, &MxcPicture::stateChanged, this, &StickerBubble::followPicture);
  // A picture that settled at once (a kept image, a download that failed at the start) told
  // no one yet.
  if (picture_->state() != MxcPicture::State::loading) followPicture();
}

// Applies the picture's present state, so it can be called at any time; while loading it changes
// neither size nor visibility.
void StickerBubble::followPicture() {
  if (picture_->state() == MxcPicture::State::failed) {
    picture_->hide();
    alias_->show();
  } else if (picture_->state() == MxcPicture::State::ready) {
    // Fits the image into the box with its proportions kept: 300 x 200 becomes 150 x 100, and a 50
    // x 50 image grows to 150 x 150.
    const QSize fit = picture_->image().size().scaled(150, 150, Qt::KeepAspectRatio);
    picture_->setFixedSize(fit);
  }
  updateGeometry();
}

void StickerBubble::rebind(const StickerData& sticker, const proto::AttachmentRef& a, ThumbnailDownloader thumb,
                           FullDownloader full) {
  // As a fresh one starts: the box while the picture loads, the alias only when it fails.
  alias_->setText(stickerAliasText(sticker));
  // Undoes what followPicture did for the last sticker, a shrunken box or a hidden picture. It
  // comes before reload, so that a state change reload brings is applied on top of the reset and
  // not overwritten by it.
  alias_->hide();
  picture_->setFixedSize(150, 150);
  picture_->show();
  picture_->reload(QString::fromStdString(a.mxcUrl), true, std::move(thumb), std::move(full), stickerDecodeBox());
  updateGeometry();
}

// Asks whether the label itself was hidden; isVisible would also be false whenever the bubble is
// not on screen.
bool StickerBubble::showsAlias() const { return !alias_->isHidden(); }

}  // namespace kiv::messenger
