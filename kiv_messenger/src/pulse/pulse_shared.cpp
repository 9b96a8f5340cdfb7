/*
 * Turns folders and monitors into what the monitoring screens show: ranks, colours and labels for
 * a status, painted dots, badges and rows, a sorted tree with roll-ups, and the checked result of
 * the new-monitor form. PulseTree::build cleans, groups and sorts its input before it computes
 * roll-ups, because those read the groups in order. Later status changes go through replaceMonitor
 * and then rollUpReplaced; until the second call the roll-ups are stale, and an empty answer from
 * the first means that a new build is needed. PaintedRowDelegate uses one button box for painting,
 * clicks and tips, so what is drawn and what reacts stay together.
 */
#include "pulse/pulse_shared.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <QDateTime>
#include <QDialog>
#include <QEvent>
#include <QPainter>
#include <QPainterPath>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QListView>
#include <QMouseEvent>
#include <QToolTip>
#include <QPushButton>
#include <QVBoxLayout>

#include "i18n/kiv_l10n.h"
#include "runtime/kiv_messenger.h"
#include "runtime/messenger_runtime.h"
#include "ui/icons.h"
#include "ui/relative_time.h"
#include "ui/shared_components.h"
#include "ui/theme_access.h"

namespace kiv::messenger {

namespace {

// These values have their own labels in pulsePeriodLabel; a period added here alone would read as
// plain seconds.
constexpr std::int64_t kStandardPeriods[] = {60, 300, 900, 1800, 3600, 86400, 604800};
constexpr std::int64_t kDayMillis = 86'400'000;

// Without a widget there is no theme to ask, so a fixed dark ink is used. With one, the scheme's
// colour comes first and the palette's text colour fills in when the scheme has none.
QColor onSurface(const QWidget* context) {
  if (!context) return QColor(0x1C, 0x1B, 0x1F);
  return QColor::fromRgba(schemeOf(context).onSurface.value_or(context->palette().color(QPalette::WindowText).rgba()));
}

// The sort order decides first and the name only breaks ties: "zeta" with order 1 comes before
// "Alpha" with order 2. Names that differ only in case compare as equal, so the stable sort in
// build leaves them as they came.
bool lessFolder(const proto::PulseFolder& a, const proto::PulseFolder& b) {
  if (a.sortOrder != b.sortOrder) return a.sortOrder < b.sortOrder;
  // QString::toLower does not depend on the locale; QString's < compares code units.
  return QString::fromStdString(a.name).toLower() < QString::fromStdString(b.name).toLower();
}

// Accepts only characters that may stand unquoted in a shell command. A URL with a query is not
// plain, since "?" and "&" are missing from the set, and pulseBeatCommand then quotes it.
bool urlIsPlain(const QString& url) {
  for (const QChar c : url) {
    const char16_t u = c.unicode();
    const bool ok = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') ||
                    QStringView(u"-._~:/@%+=,").contains(c);
    if (!ok) return false;
  }
  return true;
}

// The token stands inside single quotes in both forms of the command, so spaces and "$" do no harm
// there; a single quote would end the string early.
bool tokenIsPlain(const QString& token) {
  for (const QChar c : token) {
    if (c == u'\'' || c.category() == QChar::Other_Control) return false;
  }
  return true;
}

// A single-quoted shell string has no escape character, so a quote has to close the string, add an
// escaped quote and open it again: a'b becomes a'\''b.
QString quoteInside(QString text) { return text.replace(u'\'', QStringLiteral("'\\''")); }

}  // namespace

// ---- status vocabulary

int pulseStatusRank(std::string_view status) {
  // The order of these ranks decides which status a folder takes in rollupOf. An unknown status
  // ranks 0 like "ok", so it does not hide a real problem elsewhere in the folder.
  if (status == "down") return 4;
  if (status == "error") return 3;
  if (status == "warn") return 2;
  if (status == "late") return 1;
  return 0;
}

// An empty status, as a folder with nothing to report has, matches none of the comparisons and
// ends at the faded ink, as does an unknown one.
QColor pulseStatusColor(const QWidget* context, const std::optional<std::string>& status) {
  const QColor error = context ? QColor::fromRgba(schemeOf(context).error.value_or(0xFFB3261E))
                               : QColor(0xB3, 0x26, 0x1E);
  if (status == "down" || status == "error") return error;
  if (status == "warn") return QColor(0xF5, 0x7C, 0x00);
  if (status == "late") return QColor(0xFF, 0xB3, 0x00);
  if (status == "ok") return QColor(0x2E, 0x9D, 0x4F);
  return faded(onSurface(context), 0.35);
}

// Only "down" and "late" have a badge text; "warn" and "error" are told apart from "ok" by colour
// alone.
std::optional<QString> pulseStatusBadge(const KivL10n& strings, std::string_view status) {
  if (status == "down") return strings.pulseBadgeDown();
  if (status == "late") return strings.pulseBadgeLate();
  return std::nullopt;
}

// ---- periods

QString pulsePeriodLabel(const KivL10n& strings, std::int64_t seconds) {
  // The cases must match kStandardPeriods. Another value still gets a readable label: 120 becomes
  // "120 s".
  switch (seconds) {
    case 60: return strings.pulsePeriod60();
    case 300: return strings.pulsePeriod300();
    case 900: return strings.pulsePeriod900();
    case 1800: return strings.pulsePeriod1800();
    case 3600: return strings.pulsePeriod3600();
    case 86400: return strings.pulsePeriod86400();
    case 604800: return strings.pulsePeriod604800();
    default: return QString::number(seconds) + QStringLiteral(" s");
  }
}

// A period outside the standard list can be passed as `include` so that it has an entry too. 120
// is added and sorted in between 60 and 300; 300 is already there and is not doubled.
std::vector<PulsePeriodItem> pulsePeriodMenuItems(const KivL10n& strings, std::optional<std::int64_t> include) {
  std::vector<std::int64_t> values(std::begin(kStandardPeriods), std::end(kStandardPeriods));
  if (include && std::find(values.begin(), values.end(), *include) == values.end()) values.push_back(*include);
  std::sort(values.begin(), values.end());
  std::vector<PulsePeriodItem> out;
  out.reserve(values.size());
  for (std::int64_t v : values) out.push_back({v, pulsePeriodLabel(strings, v)});
  return out;
}

// Without an initialized messenger there is no runtime to report to, so the error is dropped.
void reportPulseActionFailed(std::exception_ptr error, const std::string& operation) {
  if (!KivMessenger::isInitialized()) return;
  KivMessenger::runtime().reportError(std::move(error), {{"pulse.action", operation}});
}

// Looks the open monitor up again by id, so the caller gets the list's current data instead of the
// copy taken at opening, and nothing once the monitor has left the list.
std::optional<proto::PulseMonitor> resolveOpenMonitor(const std::vector<proto::PulseMonitor>& monitors,
                                                      const std::optional<proto::PulseMonitor>& open) {
  // An open monitor without an id has to stop here: two empty ids compare equal, so it would match
  // the first listed monitor that has none.
  if (!open || !open->id) return std::nullopt;
  for (const auto& m : monitors) {
    if (m.id == open->id) return m;
  }
  return std::nullopt;
}

// ---- painting

void paintPulseStatusDot(QPainter& painter, QPointF centre, const QColor& colour, double diameter) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(colour);
  // drawEllipse takes radii, hence the halves.
  painter.drawEllipse(centre, diameter / 2, diameter / 2);
  painter.restore();
}

// Returns the painted width, padding included, so that a caller can place what comes next to the
// badge.
double paintPulseBadge(QPainter& painter, QPointF topLeft, const QString& text, const QColor& colour) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  QFont f = painter.font();
  f.setPixelSize(11);
  f.setWeight(QFont::Medium);
  painter.setFont(f);
  const QFontMetricsF fm(f);
  // The padding is 6 px at each side and 2 px above and below: a text 30 px wide gives a box of
  // 42.
  const QRectF box(topLeft, QSizeF(fm.horizontalAdvance(text) + 12, fm.height() + 4));
  QColor fill = colour;
  // Scales the colour's own alpha instead of setting a fixed one, so a colour already faded to 0.4
  // gets a fill of 0.06 and the fill fades with the text.
  fill.setAlphaF(colour.alphaF() * 0.15);
  painter.setPen(Qt::NoPen);
  painter.setBrush(fill);
  painter.drawRoundedRect(box, 6, 6);
  painter.setPen(colour);
  painter.drawText(box, Qt::AlignCenter, text);
  painter.restore();
  return box.width();
}

PulseStatusDot::PulseStatusDot(QColor colour, int diameter, QWidget* parent)
    : QWidget(parent), colour_(colour) {
  setFixedSize(diameter, diameter);
}

void PulseStatusDot::setColour(QColor colour) {
  colour_ = colour;
  update();
}

void PulseStatusDot::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // The width is the diameter given to the constructor, which fixed the widget's size to it.
  paintPulseStatusDot(p, QRectF(rect()).center(), paintedInk(colour_, this), width());
}

PulseBadge::PulseBadge(const QString& text, QColor colour, QWidget* parent) : QLabel(parent) {
  // Has to be plain: by default a QLabel guesses the format and could render a text with tags as
  // rich text.
  setTextFormat(Qt::PlainText);
  setText(text);
  QFont f = font();
  f.setPixelSize(11);
  f.setWeight(QFont::Medium);
  setFont(f);
  // The hue is fixed; the text reads in whichever theme the badge shows in.
  followTheme(this, [this, colour] {
    // Starts from the captured colour and not from the last ink, so adjustments for one theme do
    // not pile up on those for another.
    const QColor ink = readableHue(colour, schemeOf(this), 0.15);
    // The ARGB form is needed because the background is translucent; the default name() leaves the
    // alpha out.
    setStyleSheet(QStringLiteral("QLabel { color: %1; background: %2; border-radius: 6px; padding: 1px 6px; }")
                      .arg(ink.name(QColor::HexArgb), faded(ink, 0.15).name(QColor::HexArgb)));
  });
}

PulseCenteredMessage::PulseCenteredMessage(QWidget* parent) : QWidget(parent) {
  auto* column = new QVBoxLayout(this);
  // One part of the free height goes above the block and two parts below, so it sits a little over
  // the middle: 300 px to spare gives 100 above and 200 below.
  column->addStretch(1);
  icon_ = new QLabel(this);
  icon_->setAlignment(Qt::AlignCenter);
  column->addWidget(icon_);
  column->addSpacing(12);
  message_ = new QLabel(this);
  message_->setObjectName(QStringLiteral("pulseCentredMessage"));
  message_->setTextFormat(Qt::PlainText);
  message_->setAlignment(Qt::AlignCenter);
  message_->setWordWrap(true);
  QFont mf = message_->font();
  mf.setPixelSize(16);
  message_->setFont(mf);
  column->addWidget(message_);
  secondary_ = new QLabel(this);
  secondary_->setObjectName(QStringLiteral("pulseCentredSecondary"));
  secondary_->setTextFormat(Qt::PlainText);
  secondary_->setAlignment(Qt::AlignCenter);
  secondary_->setWordWrap(true);
  column->addWidget(secondary_);
  column->addSpacing(12);
  button_ = new QPushButton(this);
  button_->setObjectName(QStringLiteral("pulseCentredButton"));
  button_->setIconSize(QSize(18, 18));
  column->addWidget(button_, 0, Qt::AlignCenter);
  column->addStretch(2);
  connect(button_, &QPushButton::clicked, this, &PulseCenteredMessage::buttonClicked);
}

// Fills in the content and does not itself make the widget visible. An empty secondary text or
// button text hides that part, so a later call with text brings it back.
void PulseCenteredMessage::show(Icon icon, const QString& message, const QString& secondary,
                                const QString& button) {
  iconKind_ = icon;
  message_->setText(message);
  secondary_->setText(secondary);
  secondary_->setVisible(!secondary.isEmpty());
  button_->setText(button);
  button_->setVisible(!button.isEmpty());
  repaintIcon();
}

QString PulseCenteredMessage::message() const { return message_->text(); }
// isVisibleTo asks whether the label itself was hidden; isVisible would also be false while the
// window is not on screen yet, and the text would seem to be missing.
QString PulseCenteredMessage::secondary() const { return secondary_->isVisibleTo(this) ? secondary_->text() : QString(); }

// The colours end up inside pixmaps and a child's palette, which do not follow the theme by
// themselves, so the whole set is made again after a palette change.
void PulseCenteredMessage::repaintIcon() {
  const QColor text = onSurface(this);
  // Before the first show() no icon is chosen, yet a palette change can already arrive.
  if (iconKind_) icon_->setPixmap(iconPixmap(*iconKind_, 56, faded(text, 0.4)));
  QFont sf = secondary_->font();
  sf.setPixelSize(12);
  secondary_->setFont(sf);
  QPalette sp = secondary_->palette();
  sp.setColor(QPalette::WindowText, faded(text, 0.5));
  secondary_->setPalette(sp);
  button_->setIcon(QIcon(iconPixmap(Icon::refresh, 18, text)));
}

void PulseCenteredMessage::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // repaintIcon sets the palette of the secondary label, not of this widget, so it does not bring
  // the same event back here.
  if (event->type() == QEvent::PaletteChange) repaintIcon();
}

// Returns the layout with the heading in it. The caller adds its own rows and then calls
// pulseDialogActions, which appends the buttons below them.
QVBoxLayout* pulseDialogFrame(QDialog* dialog, const QString& name, const QString& title) {
  dialog->setObjectName(name);
  dialog->setWindowTitle(title);
  auto* layout = new QVBoxLayout(dialog);
  layout->setContentsMargins(24, 20, 24, 16);
  layout->setSpacing(12);
  auto* heading = new QLabel(title, dialog);
  heading->setTextFormat(Qt::PlainText);
  QFont tf = heading->font();
  tf.setPixelSize(20);
  heading->setFont(tf);
  layout->addWidget(heading);
  return layout;
}

// Cancel is wired to reject here, but the confirm button comes back unconnected: what it does, and
// whether the dialog closes, is up to the caller. An empty cancel text leaves that button out.
QPushButton* pulseDialogActions(QDialog* dialog, QVBoxLayout* layout, const QString& cancelText,
                                const QString& confirmName, const QString& confirmText,
                                std::optional<QColor> confirmColour) {
  auto* row = new QHBoxLayout();
  row->addStretch(1);
  if (!cancelText.isEmpty()) {
    auto* cancel = new QPushButton(cancelText, dialog);
    cancel->setObjectName(QStringLiteral("pulseDialogCancel"));
    cancel->setFlat(true);
    // Push buttons in a QDialog are auto-default unless told otherwise, and Cancel comes first in
    // the row, so Enter in a text field could press it and reject the dialog.
    cancel->setAutoDefault(false);
    row->addWidget(cancel);
    QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
  }
  auto* confirm = new QPushButton(confirmText, dialog);
  confirm->setObjectName(confirmName);
  setKivFilledLook(confirm, 36, 18, confirmColour);
  row->addWidget(confirm);
  layout->addLayout(row);
  return confirm;
}

// Like onSurface, but the widget must not be null.
QColor pulseInk(const QWidget* w) {
  return QColor::fromRgba(schemeOf(w).onSurface.value_or(w->palette().color(QPalette::WindowText).rgba()));
}

// ---- painted rows

PaintedRowDelegate::PaintedRowDelegate(QListView* view, Action onAction, QString buttonTip)
    : QStyledItemDelegate(view),
      view_(view),
      pictures_(view, avatarImageSource()),
      onAction_(std::move(onAction)),
      buttonTip_(std::move(buttonTip)) {
  // A list receives its mouse events on the viewport, so that is where the filter has to sit.
  view->viewport()->installEventFilter(this);
}

bool PaintedRowDelegate::eventFilter(QObject* watched, QEvent* event) {
  // The list's own surface is watched, not an editor: it only notes where clicks end.
  if (watched == view_->viewport()) {
    // The filter runs before the list handles the release, so the position is already current when
    // the list emits its click signal.
    if (event->type() == QEvent::MouseButtonRelease) lastRelease_ = static_cast<QMouseEvent*>(event)->position();
    return false;
  }
  return QStyledItemDelegate::eventFilter(watched, event);
}

// The list emits clicked even for a release that editorEvent has taken, so a click handler can ask
// here whether the button or the row was meant. The answer rests on the last release seen and
// holds only right after a click.
bool PaintedRowDelegate::releasedOnButton(const QModelIndex& index) const {
  if (!index.isValid() || PaintedRowAction(index.data(PaintedRow::actionRole).toInt()) == PaintedRowAction::none) {
    return false;
  }
  // The 24 px icon gets 12 px more on each side, a target of 48 by 48. editorEvent and helpEvent
  // use the same margin, and they have to agree.
  return buttonBox(view_->visualRect(index)).adjusted(-12, -12, 12, 12).contains(lastRelease_);
}

QRectF PaintedRowDelegate::buttonBox(const QRect& row) {
  // QRect::right() is left plus width minus 1, which the + 1 makes up for. In a row from 0 with a
  // width of 300 the box runs from 260 to 284, leaving 16 px to the edge.
  return {row.right() - 16.0 - 24 + 1, row.center().y() - 12.0, 24, 24};
}

QSize PaintedRowDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const {
  // A valid avatar role counts even when its URL is empty, because paint then draws a fallback
  // circle of the same size.
  const bool picture = index.data(PaintedRow::avatarUrlRole).isValid() || index.data(PaintedRow::leadingRoundRole).toBool();
  const QString text = index.data().toString();
  const int lines = int(text.count(u'\n')) + 1;
  // One line of text gives 56 px, two give 72, and each further line adds 18, so three give 90. A
  // picture needs at least 72.
  int height = lines > 1 ? 72 : 56;
  if (lines > 2) height += (lines - 2) * 18;
  if (picture) height = std::max(height, 72);
  return fullWidthRowHint(height);
}

// Works from both ends inward: the leading picture moves textLeft, then the button, the trailing
// icon and the trailing value each move textRight, and the text gets what is left. The order of
// these steps is therefore the order on screen.
void PaintedRowDelegate::paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  p->save();
  p->setRenderHint(QPainter::Antialiasing);
  const QRect r = option.rect;
  const bool enabled = option.state.testFlag(QStyle::State_Enabled);
  const QColor ink = pulseInk(view_);
  // Over what lies under this row; a disabled row stays faded.
  const QColor text = enabled ? paintedRowInk(ink, view_, r) : faded(ink, 0.4);
  const QColor muted = enabled ? paintedRowInk(faded(ink, 0.62), view_, r) : faded(ink, 0.3);
  if (option.state.testFlag(QStyle::State_MouseOver) && enabled) {
    p->fillRect(r, faded(ink, 0.05));
  }
  // The text starts 16 px in when nothing leads the row, 72 after an avatar, 70 after a round icon
  // and 60 after a plain one.
  int textLeft = r.left() + 16;
  const QVariant leading = index.data(PaintedRow::leadingIconRole);
  if (const QVariant avatar = index.data(PaintedRow::avatarUrlRole); avatar.isValid()) {
    const QString title = index.data().toString().section(u'\n', 0, 0);
    const QRectF circle(r.left() + 16, r.center().y() - 19.5, 40, 40);
    const QString url = avatar.toString();
    const QImage picture = url.isEmpty() ? QImage() : pictures_.pictureFor(url, 40);
    // No URL and no picture to be had end the same way, with a circle made from the title.
    if (picture.isNull()) {
      paintAvatarFallback(*p, circle, title);
    } else {
      paintAvatarImage(*p, circle, picture);
    }
    textLeft = r.left() + 16 + 40 + 16;
  } else if (leading.isValid() && index.data(PaintedRow::leadingRoundRole).toBool()) {
    const QColor primary = QColor::fromRgba(schemeOf(view_).primary.value_or(0xFF6750A4));
    const QRectF disc(r.left() + 16, r.center().y() - 19.5, 40, 40);
    p->setPen(Qt::NoPen);
    p->setBrush(faded(primary, 0.16));
    p->drawEllipse(disc);
    paintIcon(*p, Icon(leading.toInt()), disc.adjusted(10, 10, -10, -10), enabled ? primary : faded(primary, 0.4));
    textLeft = r.left() + 16 + 40 + 14;
  } else if (leading.isValid()) {
    paintIcon(*p, Icon(leading.toInt()), QRectF(r.left() + 16, r.center().y() - 12, 24, 24), muted);
    textLeft = r.left() + 16 + 24 + 20;
  }
  int textRight = r.right() - 16;
  const auto action = PaintedRowAction(index.data(PaintedRow::actionRole).toInt());
  if (action != PaintedRowAction::none) {
    const QRectF box = buttonBox(r);
    const Icon icon = action == PaintedRowAction::remove ? Icon::deleteOutline : Icon::more;
    QColor colour = ink;
    if (action == PaintedRowAction::remove) colour = QColor::fromRgba(schemeOf(view_).error.value_or(0xFFB3261E));
    // A row that does not set this role has an enabled button; editorEvent reads it the same way.
    const QVariant on = index.data(PaintedRow::actionEnabledRole);
    const bool active = enabled && (!on.isValid() || on.toBool());
    paintIcon(*p, icon, box, active ? colour : faded(colour, 0.35));
    textRight = int(box.left()) - 12;
  }
  if (const QVariant icon = index.data(PaintedRow::trailingIconRole); icon.isValid()) {
    const QRectF box(textRight - 20, r.center().y() - 10, 20, 20);
    const QColor colour = index.data(PaintedRow::trailingColourRole).value<QColor>();
    paintIcon(*p, Icon(icon.toInt()), box, enabled ? colour : faded(colour, 0.4));
    textRight = int(box.left()) - 12;
  }
  // The value gets at most half of the remaining room, so a long one is elided before it can push
  // the title out: with 200 px left it stops at 100.
  if (const QString value = index.data(PaintedRow::trailingTextRole).toString(); !value.isEmpty()) {
    QFont big = option.font;
    big.setPixelSize(18);
    big.setWeight(QFont::DemiBold);
    const QFontMetrics bm(big);
    // A few pixels to spare: the painter's device measures the text a little wider.
    const int w = std::min(bm.horizontalAdvance(value) + 4, (textRight - textLeft) / 2);
    p->setFont(big);
    p->setPen(text);
    p->drawText(QRect(textRight - w, r.top(), w, r.height()), Qt::AlignRight | Qt::AlignVCenter,
                bm.elidedText(value, Qt::ElideRight, w));
    textRight -= w + 12;
  }
  const QString all = index.data().toString();
  // The display text carries the whole row: its first line is the title, the others are the
  // subtitle, with empty ones dropped.
  const QString title = all.section(u'\n', 0, 0);
  const QStringList subtitle = all.section(u'\n', 1).split(u'\n', Qt::SkipEmptyParts);
  QFont titleFont = option.font;
  titleFont.setPixelSize(15);
  titleFont.setWeight(QFont::Medium);
  QFont subFont = option.font;
  subFont.setPixelSize(13);
  const QFontMetrics tm(titleFont);
  const QFontMetrics sm(subFont);
  // In a very narrow row the trailing parts can pass textLeft; the width must not go negative
  // then.
  const int width = std::max(0, textRight - textLeft);
  // Title and subtitle are centred as one block. A title of 20 px and two lines of 17 make 20 + 2
  // * 19 = 58, so drawing starts 29 px above the middle.
  const int block = tm.height() + int(subtitle.size()) * (sm.height() + 2);
  int y = r.center().y() - block / 2;
  p->setFont(titleFont);
  p->setPen(text);
  p->drawText(QRect(textLeft, y, width, tm.height()), Qt::AlignLeft | Qt::AlignVCenter,
              tm.elidedText(title, Qt::ElideRight, width));
  y += tm.height() + 2;
  p->setFont(subFont);
  p->setPen(muted);
  for (const QString& line : subtitle) {
    p->drawText(QRect(textLeft, y, width, sm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                sm.elidedText(line, Qt::ElideRight, width));
    y += sm.height() + 2;
  }
  // The last row has no line below it.
  if (index.row() + 1 < index.model()->rowCount()) {
    p->setPen(faded(ink, 0.1));
    p->drawLine(QPointF(textLeft, r.bottom() + 0.5), QPointF(r.right() - 16, r.bottom() + 0.5));
  }
  p->restore();
}

bool PaintedRowDelegate::editorEvent(QEvent* event, QAbstractItemModel*, const QStyleOptionViewItem& option,
                                     const QModelIndex& index) {
  // Returning false hands the event back to the list as an ordinary click on the row.
  if (event->type() != QEvent::MouseButtonRelease) return false;
  if (PaintedRowAction(index.data(PaintedRow::actionRole).toInt()) == PaintedRowAction::none) return false;
  auto* mouse = static_cast<QMouseEvent*>(event);
  if (mouse->button() != Qt::LeftButton) return false;
  const QRectF hit = buttonBox(option.rect).adjusted(-12, -12, 12, 12);
  if (!hit.contains(mouse->position())) return false;
  const QVariant on = index.data(PaintedRow::actionEnabledRole);
  // A disabled button still takes the release, without calling the action.
  if (!option.state.testFlag(QStyle::State_Enabled) || (on.isValid() && !on.toBool())) return true;
  // The rectangle is the enlarged target in the viewport's coordinates, so a caller must map it
  // before using it on the screen.
  if (onAction_) onAction_(index.row(), hit.toAlignedRect());
  return true;
}

bool PaintedRowDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                                   const QModelIndex& index) {
  // The tip belongs to the button's target only; elsewhere in the row the base class shows the
  // item's own tip, if it has one.
  if (event->type() == QEvent::ToolTip && !buttonTip_.isEmpty() &&
      PaintedRowAction(index.data(PaintedRow::actionRole).toInt()) != PaintedRowAction::none &&
      buttonBox(option.rect).adjusted(-12, -12, 12, 12).contains(event->pos())) {
    QToolTip::showText(event->globalPos(), buttonTip_, view);
    return true;
  }
  return QStyledItemDelegate::helpEvent(event, view, option, index);
}

QListView* paintedRowList(const QString& name, QAbstractItemModel* rows, QWidget* parent) {
  auto* list = new QListView(parent);
  list->setObjectName(name);
  // The view does not take ownership of the model, which must therefore be kept by someone else.
  list->setModel(rows);
  list->setFrameShape(QFrame::NoFrame);
  list->setEditTriggers(QAbstractItemView::NoEditTriggers);
  list->setSelectionMode(QAbstractItemView::SingleSelection);
  list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  // Without tracking, moves reach the list only while a button is held, and the row under the
  // pointer would not be known.
  list->setMouseTracking(true);
  list->viewport()->setAttribute(Qt::WA_Hover);  // the row under the pointer lightens
  // Rows differ in height with their text; uniform sizes would give them all the height of one.
  list->setUniformItemSizes(false);
  list->setAttribute(Qt::WA_TranslucentBackground);
  list->viewport()->setAutoFillBackground(false);
  return list;
}

// ---- tree

PulseTree PulseTree::build(std::vector<proto::PulseFolder> folders, std::vector<proto::PulseMonitor> monitors) {
  // The steps depend on each other: drop repeated ids, drop loops, index and group, sort the
  // groups, then roll up. The groups hold indexes into folders_ and monitors_, so neither list may
  // be reordered afterwards.
  PulseTree t;
  // The first folder of each id wins; a later one under the same id would make walks branch.
  std::unordered_map<std::int64_t, std::size_t> byId;
  t.folders_.reserve(folders.size());
  for (auto& f : folders) {
    // The index stored is the one the folder gets in the next line. Folders without an id are all
    // kept, since none of them can be named as a parent.
    if (f.id && !byId.emplace(*f.id, t.folders_.size()).second) continue;
    t.folders_.push_back(std::move(f));
  }
  // A folder that is its own ancestor is reachable from no root: it goes, with its loop.
  enum class Mark : std::uint8_t { unseen, walking, fine, looped };
  std::vector<Mark> marks(t.folders_.size(), Mark::unseen);
  std::vector<std::size_t> path;
  // Follows the parent links upwards from each folder and stops at one already marked, so each is
  // walked once. With A in B, B in C and C in B, the path is A, B, C and then meets B again:
  // loopFrom is 1, so B and C go and A stays.
  for (std::size_t start = 0; start < t.folders_.size(); ++start) {
    std::optional<std::size_t> at = start;
    while (at && marks[*at] == Mark::unseen) {
      marks[*at] = Mark::walking;
      path.push_back(*at);
      const auto parent = t.folders_[*at].parentId;
      // A root and a folder whose parent is not in the list both end the walk here, without a
      // loop.
      const auto next = parent ? byId.find(*parent) : byId.end();
      at = next == byId.end() ? std::nullopt : std::optional(next->second);
    }
    // Met a folder of this walk again: it and those after it on the path form the loop.
    std::size_t loopFrom = path.size();
    if (at && marks[*at] == Mark::walking)
      loopFrom = static_cast<std::size_t>(std::find(path.begin(), path.end(), *at) - path.begin());
    for (std::size_t k = 0; k < path.size(); ++k) marks[path[k]] = k >= loopFrom ? Mark::looped : Mark::fine;
    path.clear();
  }
  std::vector<proto::PulseFolder> acyclic;
  acyclic.reserve(t.folders_.size());
  for (std::size_t i = 0; i < t.folders_.size(); ++i) {
    if (marks[i] != Mark::looped) acyclic.push_back(std::move(t.folders_[i]));
  }
  t.folders_ = std::move(acyclic);
  t.monitors_ = std::move(monitors);
  // Indexes are taken only now, because dropping loops may have moved folders forward and left
  // byId out of date.
  for (std::size_t i = 0; i < t.folders_.size(); ++i) {
    // Roots gather under the empty key. A folder whose parent is not listed goes under that
    // parent's id, where a walk down from the roots does not come by.
    t.foldersByParent_[t.folders_[i].parentId].push_back(i);
    if (t.folders_[i].id) t.folderAt_.emplace(*t.folders_[i].id, i);
  }
  for (std::size_t i = 0; i < t.monitors_.size(); ++i) {
    t.monitorsByFolder_[t.monitors_[i].folderId].push_back(i);
    // emplace keeps the first entry, so with a repeated id replaceMonitor finds the first monitor.
    if (t.monitors_[i].id) t.monitorAt_.emplace(*t.monitors_[i].id, i);
  }
  for (auto& [parent, group] : t.foldersByParent_) {
    std::stable_sort(group.begin(), group.end(),
                     [&](std::size_t a, std::size_t b) { return lessFolder(t.folders_[a], t.folders_[b]); });
  }
  for (auto& [folder, group] : t.monitorsByFolder_) {
    // Lowers each name once instead of in every comparison. Only the key is compared, so monitors
    // with equal names keep the order they came in.
    std::vector<std::pair<QString, std::size_t>> keyed;
    keyed.reserve(group.size());
    for (std::size_t i : group) keyed.emplace_back(QString::fromStdString(t.monitors_[i].name).toLower(), i);
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t k = 0; k < keyed.size(); ++k) group[k] = keyed[k].second;
  }
  t.rollUp();
  return t;
}

// An empty id asks for the roots. The static empty list lets the method return a reference even
// when there is no such group.
const std::vector<std::size_t>& PulseTree::subfolders(std::optional<std::int64_t> parentId) const {
  static const std::vector<std::size_t> none;
  const auto it = foldersByParent_.find(parentId);
  return it == foldersByParent_.end() ? none : it->second;
}

const std::vector<std::size_t>& PulseTree::monitorsIn(std::optional<std::int64_t> folderId) const {
  static const std::vector<std::size_t> none;
  const auto it = monitorsByFolder_.find(folderId);
  return it == monitorsByFolder_.end() ? none : it->second;
}

// Empty both for an unknown folder and for one with no unpaused monitor anywhere below it.
std::optional<std::string> PulseTree::rollup(std::int64_t folderId) const {
  const auto it = rollups_.find(folderId);
  return it == rollups_.end() ? std::nullopt : it->second;
}

void PulseTree::rollUp() {
  // Children before parents, each folder once: a folder's status is the first of the highest
  // rank among its own unpaused monitors, then its sub-folders' statuses in order, which is
  // what a depth-first walk would meet first.
  std::vector<std::int64_t> order;
  std::unordered_set<std::int64_t> visited;
  // The flag says whether the sub-folders were already pushed. Folder 1 with child 2: 1 is popped
  // and put back as expanded with 2 on top, so 2 enters the order first. Using a list instead of
  // recursion keeps deep nesting off the call stack.
  std::vector<std::pair<std::int64_t, bool>> stack;
  for (const auto& f : folders_) {
    // A sub-folder may stand before its parent in the list. It is then done already and earlier in
    // the order, which is all its parent needs.
    if (!f.id || visited.count(*f.id)) continue;
    stack.emplace_back(*f.id, false);
    while (!stack.empty()) {
      auto [id, expanded] = stack.back();
      stack.pop_back();
      if (expanded) {
        order.push_back(id);
        continue;
      }
      if (!visited.insert(id).second) continue;
      stack.emplace_back(id, true);
      for (std::size_t i : subfolders(id)) {
        if (folders_[i].id && !visited.count(*folders_[i].id)) stack.emplace_back(*folders_[i].id, false);
      }
    }
  }
  for (std::int64_t id : order) rollups_[id] = rollupOf(id);
}

// From the folder's own monitors and its sub-folders' roll-ups, which must be current.
std::optional<std::string> PulseTree::rollupOf(std::int64_t folderId) const {
  // Starts below the lowest rank so that "ok" with rank 0 is taken as well. Only a higher rank
  // replaces the result, so among equals the first one met stays.
  int best = -1;
  const std::string* result = nullptr;
  const auto take = [&](const std::string& status) {
    const int rank = pulseStatusRank(status);
    if (rank > best) {
      best = rank;
      result = &status;
    }
  };
  for (std::size_t i : monitorsIn(folderId)) {
    // Paused monitors do not count: one that is "down" but paused beside one that is "ok" leaves
    // the folder "ok".
    if (!monitors_[i].paused) take(monitors_[i].status);
  }
  for (std::size_t i : subfolders(folderId)) {
    if (!folders_[i].id) continue;
    const auto below = rollups_.find(*folders_[i].id);
    if (below != rollups_.end() && below->second) take(*below->second);
  }
  return result ? std::optional(*result) : std::nullopt;
}

// Returns the monitor's index when it could be swapped in place. An empty result leaves the tree
// untouched and means that it has to be built anew.
std::optional<std::size_t> PulseTree::replaceMonitor(const proto::PulseMonitor& monitor) {
  if (!monitor.id) return std::nullopt;
  const auto at = monitorAt_.find(*monitor.id);
  if (at == monitorAt_.end()) return std::nullopt;
  proto::PulseMonitor& listed = monitors_[at->second];
  // Another folder or name means another place in the groups and their order.
  if (listed.folderId != monitor.folderId || listed.name != monitor.name) return std::nullopt;
  listed = monitor;
  // Only notes the folder, so many changes in one folder cost a single roll-up later. A monitor
  // outside the folders affects none.
  if (monitor.folderId) replacedIn_.push_back(*monitor.folderId);
  return at->second;
}

std::vector<std::int64_t> PulseTree::rollUpReplaced() {
  // Returns the folders whose status really changed. With 3 inside 2 inside 1 and a monitor in 3
  // going down, the result is 3, 2, 1; if 2 was "down" already, the climb ends there and only 3 is
  // returned.
  std::vector<std::int64_t> changed;
  // Deepest first, so a folder is redone once, after all its changed sub-folders; a parent is
  // queued only when a child's roll-up changed. The build removed loops, so depths are finite.
  const auto depthOf = [this](std::int64_t id) {
    // Counts the parent links up to a root, which has depth 0.
    int depth = 0;
    for (auto at = folderAt_.find(id); at != folderAt_.end() && folders_[at->second].parentId;
         at = folderAt_.find(*folders_[at->second].parentId))
      ++depth;
    return depth;
  };
  std::map<int, std::set<std::int64_t>, std::greater<>> queue;
  for (std::int64_t id : replacedIn_) {
    // A monitor can name a folder that is not in the tree; there is nothing to redo for it.
    if (folderAt_.count(id)) queue[depthOf(id)].insert(id);
  }
  replacedIn_.clear();
  while (!queue.empty()) {
    auto level = queue.begin();
    const int depth = level->first;
    // Taken out before the loop because the loop adds to the queue. What it adds lies one level
    // higher, so it comes up in a later round.
    const std::set<std::int64_t> ids = std::move(level->second);
    queue.erase(level);
    for (std::int64_t id : ids) {
      std::optional<std::string> now = rollupOf(id);
      auto& kept = rollups_[id];
      // An unchanged status cannot change the parent's, so the climb ends here.
      if (kept == now) continue;
      kept = std::move(now);
      changed.push_back(id);
      const auto& parent = folders_[folderAt_.at(id)].parentId;
      if (parent && folderAt_.count(*parent)) queue[depth - 1].insert(*parent);
    }
  }
  return changed;
}

QString pulseMonitorSubtitle(const KivL10n& strings, const proto::PulseMonitor& monitor,
                             const proto::PulseTlsProbe* probe, std::int64_t nowMillis,
                             const QString& localeCode) {
  // A status text that is not blank wins over everything worked out below.
  if (monitor.statusText) {
    const QString text = QString::fromStdString(*monitor.statusText);
    if (!text.trimmed().isEmpty()) return text;
  }
  const QString code = localeCode.isEmpty() ? QStringLiteral("en") : localeCode;
  if (monitor.kind == "tlsProbe") {
    if (probe && probe->lastNotAfter) {
      const std::int64_t expiry = probe->lastNotAfter->millis();
      // Whole days only: 36 hours ahead gives 1. Anything less than a full day past still gives 0,
      // so the expired text starts at 24 hours after the expiry.
      const std::int64_t days = (expiry - nowMillis) / kDayMillis;  // toward zero
      if (days < 0) return strings.pulseCertificateExpired();
      // The date is in the user's time zone, so one expiry can read as different days in different
      // places.
      const QString date = QDateTime::fromMSecsSinceEpoch(expiry).toLocalTime().toString(QStringLiteral("dd.MM.yyyy"));
      return strings.pulseDaysUntil(days, date);
    }
    if (probe && probe->lastCheckAt)
      return strings.pulseChecked(formatRelativeTime(probe->lastCheckAt->millis(), nowMillis, code, false));
    return strings.pulseNoChecks();
  }
  // Every kind other than "tlsProbe" is described by its last beat.
  if (monitor.lastBeatAt)
    return strings.pulseSignal(formatRelativeTime(monitor.lastBeatAt->millis(), nowMillis, code, false));
  return strings.pulseNoSignal();
}

// ---- dialogs' rules

std::int64_t pulseIntOr(const QString& text, std::int64_t fallback) {
  // The whole text must be a decimal number that fits: " 45 " gives 45, while "12d", a blank or a
  // number too large gives the fallback. Negative numbers pass, so a caller that cannot use them
  // has to clamp.
  bool ok = false;
  const qlonglong v = text.trimmed().toLongLong(&ok, 10);
  return ok ? static_cast<std::int64_t>(v) : fallback;
}

bool pulseNameValid(const QString& text) { return !text.trimmed().isEmpty(); }

void PulseNewMonitorForm::chooseKind(std::optional<std::string> chosen) {
  kind = chosen.value_or("heartbeat");
  // The default follows the kind, a day for a probe and five minutes otherwise, until a period was
  // chosen; after that a change of kind leaves it alone.
  if (!periodChosen) periodSeconds = kind == "tlsProbe" ? 86400 : 300;
}

void PulseNewMonitorForm::choosePeriod(std::optional<std::int64_t> chosen) {
  // An empty choice means 300, and it too counts as chosen.
  periodSeconds = chosen.value_or(300);
  periodChosen = true;
}

void PulseNewMonitorForm::chooseValidation(std::optional<std::string> chosen) {
  validationMode = chosen.value_or("publicPki");
}

bool PulseNewMonitorForm::valid() const {
  if (name.trimmed().isEmpty()) return false;
  // Anything but a probe needs just a name; the host, server name and port are checked for probes
  // only.
  if (kind != "tlsProbe") return true;
  if (host.trimmed().isEmpty()) return false;
  if (serverName.trimmed().isEmpty()) return false;
  bool ok = false;
  const qlonglong p = port.trimmed().toLongLong(&ok, 10);
  // The port is checked strictly, while submit gives the other number fields a fallback when they
  // cannot be read.
  return ok && p >= 1 && p <= 65535;
}

// Gives nothing for an invalid form. The probe fields are filled in for other kinds as well, so a
// reader has to go by `kind`.
std::optional<PulseNewMonitor> PulseNewMonitorForm::submit() const {
  if (!valid()) return std::nullopt;
  auto noneIfBlank = [](const QString& t) -> std::optional<QString> {
    const QString v = t.trimmed();
    if (v.isEmpty()) return std::nullopt;
    return v;
  };
  PulseNewMonitor out;
  out.name = name.trimmed();
  out.folderId = folderId;
  out.periodSeconds = periodSeconds;
  // A blank grace gives 120 and a negative one is raised to 0.
  out.graceSeconds = std::max<std::int64_t>(0, pulseIntOr(grace, 120));
  out.kind = kind;
  out.connectHost = host.trimmed();
  out.port = pulseIntOr(port, 443);
  out.serverName = serverName.trimmed();
  out.timeoutSeconds = pulseIntOr(timeout, 10);
  out.validationMode = validationMode;
  out.expectedThumbprint = noneIfBlank(thumbprint);
  out.warnBeforeDays = pulseIntOr(warn, 30);
  // The error threshold may not exceed the warning one, which must be set first. With a warning at
  // 10 days and the error field blank, the fallback 14 is cut to 10.
  out.errorBeforeDays = std::min(pulseIntOr(error, 14), out.warnBeforeDays);
  out.thresholdDays = thresholds.trimmed();
  out.certificateSetKey = noneIfBlank(certificateSet);
  return out;
}

QString pulseBeatCommand(const QString& beatUrl, const QString& token) {
  // Ends inside an open single quote, which both returns below close after the token.
  const QString head = QStringLiteral("curl -fsS -X POST -H 'X-Pulse-Token: ");
  if (tokenIsPlain(token) && urlIsPlain(beatUrl)) return head + token + QStringLiteral("' ") + beatUrl;
  return head + quoteInside(token) + QStringLiteral("' '") + quoteInside(beatUrl) + u'\'';
}

}  // namespace kiv::messenger
