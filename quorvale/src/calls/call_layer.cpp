/*
 * Supplies the widgets that call views are assembled from: a layer that covers a slot and holds
 * one centred column, a round icon button, and functions that return captions, notices, icons,
 * rings and button rows. The layer follows its slot through an event filter: a resize of the slot
 * sets the layer's geometry, and the layer's own resize then places the backdrop and the column.
 * Whoever fills the column clears it first, adds the new view and calls relayout last, because the
 * column's height comes from its size hint. The functions keep no state; their widgets belong to
 * the parent passed in.
 */
#include "calls/call_layer.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include "frame/phase_screens.h"
#include "i18n/kiv_l10n.h"

namespace quorvale {

CallLayer::CallLayer(QWidget* slot) : QWidget(slot) {
  setAttribute(Qt::WA_StyledBackground, false);
  column_ = new QWidget(this);
  column_->setObjectName(QStringLiteral("callLayerColumn"));
  columnLayout_ = new QVBoxLayout(column_);
  columnLayout_->setContentsMargins(0, 0, 0, 0);
  columnLayout_->setSpacing(16);
  slot->installEventFilter(this);
  hide();
  // The slot sends no resize for the size it already has, so the layer takes that size here; later
  // changes arrive through eventFilter.
  place();
}

// takeAt hands over the layout item but does not delete its widget, so both are disposed of here.
// The widget is deleted later because a click on one of its own buttons may have led to this call;
// hiding it at once keeps it from showing beside the next view.
void CallLayer::clearColumn() {
  while (QLayoutItem* item = columnLayout_->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      w->hide();
      w->deleteLater();
    }
    delete item;
  }
}

void CallLayer::setFillHeight(bool fill) {
  fillHeight_ = fill;
  relayout();
}

void CallLayer::relayout() {
  column_->adjustSize();
  // Qt sends no resize event when the size stays the same, so the placement is run by hand. The
  // null is harmless as long as resizeEvent leaves its argument unused.
  resizeEvent(nullptr);
}

void CallLayer::setOpaque(bool opaque) {
  if (opaque_ == opaque) return;
  opaque_ = opaque;
  update();
}

// The layer takes ownership: a replaced backdrop is deleted here, so callers must not keep using
// it. Passing the current backdrop again changes nothing.
void CallLayer::setBackdrop(QWidget* backdrop) {
  if (backdrop_ == backdrop) return;
  if (backdrop_) backdrop_->deleteLater();
  backdrop_ = backdrop;
  if (backdrop_) {
    backdrop_->setParent(this);
    backdrop_->setGeometry(rect());
    // A child given to a parent that is already visible stays hidden until it is shown; lower()
    // then puts it under the column, its sibling.
    backdrop_->show();
    backdrop_->lower();
  }
  setOpaque(backdrop_ != nullptr);
}

bool CallLayer::eventFilter(QObject* watched, QEvent* event) {
  // The slot already has its new geometry when its resize event is delivered, so place() reads the
  // new size.
  if (watched == parentWidget() && event->type() == QEvent::Resize) place();
  // Children the slot lays out come later and would cover the layer.
  if (watched == parentWidget() && event->type() == QEvent::ChildAdded && isVisible()) raise();
  return QWidget::eventFilter(watched, event);
}

void CallLayer::place() {
  if (QWidget* slot = parentWidget()) setGeometry(slot->rect());
}

void CallLayer::resizeEvent(QResizeEvent*) {
  if (backdrop_) backdrop_->setGeometry(rect());
  const QRect inner = rect().adjusted(kCallLayerInset, kCallLayerInset, -kCallLayerInset, -kCallLayerInset);
  // Example: a layer 1000 wide leaves 952 inside the insets, so the column is 420 wide at x = 24 +
  // (952 - 420) / 2 = 290. A layer 400 wide gives a column of 352. Below 48 the width stops at
  // zero.
  const int width = std::min(kCallLayerMaxWidth, std::max(0, inner.width()));
  const int h = fillHeight_ ? inner.height() : std::min(inner.height(), column_->sizeHint().height());
  column_->setGeometry(inner.x() + (inner.width() - width) / 2, inner.y() + (inner.height() - h) / 2, width, h);
}

void CallLayer::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), opaque_ ? QColor(0, 0, 0) : QColor(0, 0, 0, 222));
}

CallRoundButton::CallRoundButton(const QString& key, kiv::messenger::Icon icon, const QString& label,
                                 QColor background, QWidget* parent)
    : QPushButton(parent), icon_(icon), background_(background) {
  setObjectName(key);
  setAccessibleName(label);
  setToolTip(label);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setFixedSize(kCallButtonSize, kCallButtonSize);
  setCursor(Qt::PointingHandCursor);
  // Reachable by Tab as well as by click; paintEvent draws the focus ring that shows it.
  setFocusPolicy(Qt::StrongFocus);
}

QSize CallRoundButton::sizeHint() const {
  return {kCallButtonSize, kCallButtonSize};
}

QSize CallRoundButton::minimumSizeHint() const {
  return sizeHint();
}

bool CallRoundButton::event(QEvent* event) {
  const bool handled = QPushButton::event(event);
  // The window's style sheet gives every push button a capsule's minimum height and padding
  // when it polishes one; the round control keeps its own size.
  if (event->type() == QEvent::Polish || event->type() == QEvent::StyleChange) {
    setFixedSize(kCallButtonSize, kCallButtonSize);
  }
  return handled;
}

// Affects painting alone: the button stays enabled and still emits clicks while busy.
void CallRoundButton::setBusy(bool busy) {
  if (busy_ == busy) return;
  busy_ = busy;
  update();
}

void CallRoundButton::setLook(kiv::messenger::Icon icon, const QString& label, QColor background) {
  // The label has no field of its own; the accessible name is the stored copy this comparison
  // relies on.
  if (icon_ == icon && background_ == background && accessibleName() == label) return;
  icon_ = icon;
  background_ = background;
  setAccessibleName(label);
  setToolTip(label);
  update();
}

// The base class is not called, so nothing of the style's own button is drawn, and hover and focus
// have to be painted here.
void CallRoundButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QColor fill = background_;
  if (underMouse()) fill = fill.lighter(115);
  p.setPen(Qt::NoPen);
  p.setBrush(fill);
  // The half-pixel inset keeps the smoothed edge inside the widget instead of being cut off at its
  // border.
  p.drawEllipse(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
  if (hasFocus()) {
    p.setPen(QPen(QColor(255, 255, 255, 180), 2));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QRectF(rect()).adjusted(2, 2, -2, -2));
  }
  const QRectF box(width() / 2.0 - 14, height() / 2.0 - 14, 28, 28);
  if (busy_) {
    p.setPen(QPen(QColor(255, 255, 255), 3, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock. This one
    // starts at twelve and runs through nine and six to three, leaving the upper right quarter
    // open.
    p.drawArc(box.adjusted(4, 4, -4, -4), 90 * 16, 270 * 16);
    return;
  }
  kiv::messenger::paintIcon(p, icon_, box, QColor(255, 255, 255));
}

// The result is a QLabel although it is typed as QWidget; the call timer casts it back, so another
// class here would break that cast.
QWidget* callText(const QString& key, const QString& text, int pointDelta, bool bold, QWidget* parent,
                  QColor color) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(key);
  // A QLabel otherwise guesses whether its text is rich text, and a contact's name could then be
  // rendered as markup.
  label->setTextFormat(Qt::PlainText);
  label->setAlignment(Qt::AlignCenter);
  label->setWordWrap(true);
  QFont f = label->font();
  // A font sized in pixels reports -1 points, so a delta of 4 would give 3; the floor lifts that
  // to 6. A 10-point font with a delta of 6 gives 16.
  f.setPointSizeF(std::max(6.0, f.pointSizeF() + pointDelta));
  f.setBold(bold);
  label->setFont(f);
  QPalette pal = label->palette();
  pal.setColor(QPalette::WindowText, color);
  label->setPalette(pal);
  // A colour rule in an inherited style sheet would win over the palette, so the colour is set
  // here too. HexArgb keeps the alpha: white at 180 becomes #b4ffffff.
  label->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(color.name(QColor::HexArgb)));
  return label;
}

QString callEndedReason(bool micDenied, const kiv::messenger::KivL10n& strings) {
  // The engine cannot tell a refused microphone from a missing or silent one: the line names both.
  return micDenied ? strings.callEndedMicDeniedWhy() : QString();
}

void addCallEndedNotice(QVBoxLayout* column, const QString& keyPrefix, const QString& text,
                        const QString& reason, QWidget* parent) {
  auto* icon = new QLabel(parent);
  icon->setPixmap(kiv::messenger::iconPixmap(kiv::messenger::Icon::callEnd, 48, callRed()));
  icon->setAlignment(Qt::AlignCenter);
  column->addWidget(icon);
  column->addWidget(callText(keyPrefix + QStringLiteral("EndedText"), text, 4, true, parent));
  if (!reason.isEmpty()) {
    column->addWidget(callText(keyPrefix + QStringLiteral("EndedReason"), reason, 0, false, parent,
                               QColor(255, 255, 255, 200)));
  }
}

namespace {

class AvatarCircle final : public QWidget {
 public:
  AvatarCircle(kiv::messenger::Icon icon, QWidget* parent) : QWidget(parent), icon_(icon) { setFixedSize(96, 96); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 255, 255, 31));
    p.drawEllipse(QRectF(rect()));
    // The icon's box is tied to the fixed size: 28 + 40 + 28 = 96.
    kiv::messenger::paintIcon(p, icon_, QRectF(28, 28, 40, 40), QColor(255, 255, 255, 220));
  }

 private:
  kiv::messenger::Icon icon_;
};

}  // namespace

QWidget* callAvatarPlaceholder(kiv::messenger::Icon icon, QWidget* parent) {
  auto* holder = new QWidget(parent);
  auto* row = new QHBoxLayout(holder);
  row->setContentsMargins(0, 0, 0, 0);
  // The stretches on both sides keep the fixed-size circle centred when the column widens the
  // holder.
  row->addStretch();
  row->addWidget(new AvatarCircle(icon, holder));
  row->addStretch();
  return holder;
}

QWidget* callProgressRing(int size, QWidget* parent) {
  auto* holder = new QWidget(parent);
  auto* row = new QHBoxLayout(holder);
  row->setContentsMargins(0, 0, 0, 0);
  row->addStretch();
  row->addWidget(new ProgressRing(size, 3.0, holder));
  row->addStretch();
  return holder;
}

// Takes the buttons over: they may be created without a parent, and the row's holder becomes their
// owner.
QWidget* callButtonRow(const std::vector<QWidget*>& buttons, QWidget* parent) {
  auto* holder = new QWidget(parent);
  auto* row = new QHBoxLayout(holder);
  row->setContentsMargins(0, 8, 0, 0);
  row->setSpacing(24);
  row->addStretch();
  for (QWidget* b : buttons) {
    b->setParent(holder);
    row->addWidget(b);
  }
  row->addStretch();
  return holder;
}

}  // namespace quorvale
