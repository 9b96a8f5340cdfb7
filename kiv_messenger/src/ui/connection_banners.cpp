/*
 * Turns connection and push states into strips of UI. One function maps a connection state to
 * colours, an icon and a text; the model keeps the stream's latest state and signals changes, and
 * on each signal the connection banner recomputes its look, hides when there is none and paints
 * from the cached copy. The push card and push strip listen to their own stream, keep the last
 * status in a field and show themselves for tokenUnavailable. Dismissing the strip sets a flag
 * that belongs to the process, not to the widget. Texts come from the string table found for the
 * widget, with English literals where there is none.
 */
#include "ui/connection_banners.h"

#include <algorithm>

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>
#include <QVBoxLayout>

#include "i18n/kiv_l10n.h"
#include "ui/theme_access.h"

namespace kiv::messenger {

// Background and foreground fall back separately: container role first, then the plain error role,
// then a fixed ARGB value. An empty result is what hides the banner.
std::optional<ConnectionBannerLook> connectionBannerLook(MessengerConnectionState state,
                                                         const ColorScheme& scheme, const KivL10n* strings) {
  switch (state) {
    case MessengerConnectionState::healthy: return std::nullopt;
    case MessengerConnectionState::disconnected:
      return ConnectionBannerLook{
          scheme.errorContainer.value_or(scheme.error.value_or(0xFFCF6679)),
          scheme.onErrorContainer.value_or(scheme.onError.value_or(0xFF000000)), Icon::cloudOff,
          strings ? strings->connectionStateDisconnected() : QStringLiteral("No network connection")};
    case MessengerConnectionState::reconnecting:
      // These colours ignore the scheme, so the band looks the same in every theme. 0xDD000000 is
      // black at alpha 221 of 255, about 87 %.
      return ConnectionBannerLook{0xFFFFECB3, 0xDD000000, Icon::sync,
                                  strings ? strings->connectionStateReconnecting() : QStringLiteral("Reconnecting…")};
  }
  // Reached by a value outside the cases above, which shows nothing. The switch has no default
  // label, so a compiler that warns about unhandled enumerators will point here when a state is
  // added.
  return std::nullopt;
}

ConnectionBannerModel::ConnectionBannerModel(async::Broadcast<MessengerConnectionState>* stream,
                                             MessengerConnectionState initial, QObject* parent)
    : QObject(parent), state_(stream ? initial : MessengerConnectionState::healthy) {
  // Without a stream `initial` has already been ignored in favour of healthy, as no later value
  // could correct it.
  if (!stream) return;
  subscription_ = stream->listen([this](const MessengerConnectionState& s) {
    // Repeated values are dropped, so listeners hear of real changes only.
    if (s == state_) return;
    // Stored before the signal goes out: the banner's refresh reads state(), not the signal's
    // argument.
    state_ = s;
    Q_EMIT stateChanged(s);
  });
}

// The model must not be null, as it is connected to and read right here. The banner does not own
// it.
MessengerConnectionBanner::MessengerConnectionBanner(ConnectionBannerModel* model, QWidget* parent)
    : QWidget(parent), model_(model) {
  setObjectName(QStringLiteral("messengerConnectionBanner"));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  connect(model_, &ConnectionBannerModel::stateChanged, this, &MessengerConnectionBanner::refresh);
  refresh();
}

QString MessengerConnectionBanner::text() const {
  return look_ ? look_->text : QString();
}

void MessengerConnectionBanner::refresh() {
  const auto strings = KivL10n::maybeOf(this);
  look_ = connectionBannerLook(model_->state(), schemeOf(this), strings.get());
  setVisible(look_.has_value());
  // The size hint depends on look_ (0 x 0 without one), so the layout has to ask for it again.
  updateGeometry();
  // Going from disconnected to reconnecting changes neither visibility nor height, so the new
  // colours and text need an explicit repaint.
  update();
}

// The height is the taller of the 16 px icon and a text line, plus 12 px of padding: a 15 px line
// gives 28, a 20 px line gives 32. The 13 px font has to match the one in paintEvent.
QSize MessengerConnectionBanner::sizeHint() const {
  if (!look_) return {0, 0};
  QFont f = font();
  f.setPixelSize(13);
  return {200, std::max(16, QFontMetrics(f).height()) + 12};
}

void MessengerConnectionBanner::setTopCornerRadius(int radius) {
  topRadius_ = std::max(0, radius);
  update();
}

void MessengerConnectionBanner::paintEvent(QPaintEvent*) {
  if (!look_) return;
  QPainter p(this);
  if (topRadius_ > 0) {
    // Rounded at the top only: the bottom of the path reaches past the band and is cut by it.
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath band;
    // With a height of 28 and a radius of 12 the path is 40 high, and its lower corners begin to
    // curve at 40 - 12 = 28, exactly where the clip cuts. The bottom edge therefore stays square.
    band.addRoundedRect(QRectF(0, 0, width(), height() + topRadius_), topRadius_, topRadius_);
    p.save();
    p.setClipRect(rect());
    p.fillPath(band, QColor::fromRgba(look_->background));
    // Takes the clip off again before the icon and text are drawn.
    p.restore();
  } else {
    p.fillRect(rect(), QColor::fromRgba(look_->background));
  }
  QFont f = font();
  f.setPixelSize(13);
  p.setFont(f);
  const QFontMetricsF fm(f);
  const double textWidth = fm.horizontalAdvance(look_->text);
  // Icon, gap and text are centred as one group. In a band 300 wide a text of 100 gives a total of
  // 124, so the icon starts at 88 and the text at 88 + 24 = 112.
  const double total = 16 + 8 + textWidth;
  const double x = (width() - total) / 2;
  const QColor fg = QColor::fromRgba(look_->foreground);
  paintIcon(p, look_->icon, QRectF(x, (height() - 16) / 2.0, 16, 16), fg);
  p.setPen(fg);
  // The 2 extra pixels leave room for rounding of the measured width.
  p.drawText(QRectF(x + 24, 0, textWidth + 2, height()), Qt::AlignVCenter | Qt::AlignLeft, look_->text);
}

// Keeps no state and does not touch its own visibility; showing and hiding it is up to the owner.
ConnectionLostBanner::ConnectionLostBanner(QWidget* parent) : QWidget(parent) {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QString ConnectionLostBanner::text() const {
  const auto strings = KivL10n::maybeOf(this);
  return strings ? strings->connectionLostShowingCache() : QStringLiteral("Connection lost — showing cache");
}

// The 16 px are the 8 px above and 8 px below that paintEvent takes off the text's rectangle.
QSize ConnectionLostBanner::sizeHint() const {
  return {200, fontMetrics().height() + 16};
}

void ConnectionLostBanner::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const ColorScheme scheme = schemeOf(this);
  p.fillRect(rect(), QColor::fromRgba(scheme.errorContainer.value_or(scheme.error.value_or(0xFFCF6679))));
  p.setPen(QColor::fromRgba(scheme.onErrorContainer.value_or(scheme.onError.value_or(0xFF000000))));
  p.drawText(rect().adjusted(8, 8, -8, -8), Qt::AlignVCenter | Qt::AlignLeft, text());
}

std::optional<QString> pushStatusReason(std::optional<PushTokenStatus> status, const KivL10n* strings) {
  // An absent status counts as pending and so gives no notice.
  const PushTokenStatus s = status.value_or(PushTokenStatus::pending);
  if (s != PushTokenStatus::tokenUnavailable) return std::nullopt;
  return strings ? strings->pushStatusTokenUnavailable()
                 : QStringLiteral("Permission is granted, but the device did not register with the delivery service.");
}

namespace {

// Gives "#aarrggbb", a form Qt style sheets accept: 0xFFCF6679 becomes "#ffcf6679".
QString colourCss(Argb c) {
  return QColor::fromRgba(c).name(QColor::HexArgb);
}

}  // namespace

PushStatusNotice::PushStatusNotice(async::Broadcast<PushTokenStatus>* stream, QWidget* parent)
    : QWidget(parent), title_(new QLabel(this)), reason_(new QLabel(this)) {
  setObjectName(QStringLiteral("pushStatusNotice"));
  title_->setTextFormat(Qt::PlainText);
  reason_->setTextFormat(Qt::PlainText);
  reason_->setWordWrap(true);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(12 + 14, 12 + 14, 12 + 14, 4 + 14);
  layout->setSpacing(8);
  layout->addWidget(title_);
  layout->addWidget(reason_);
  if (stream) {
    subscription_ = stream->listen([this](const PushTokenStatus& s) {
      status_ = s;
      refresh();
    });
  }
  // Hides the card at first, since status_ starts as unsupported and that has no reason.
  refresh();
}

void PushStatusNotice::refresh() {
  const auto strings = KivL10n::maybeOf(this);
  const auto reason = pushStatusReason(status_, strings.get());
  setVisible(reason.has_value());
  // While hidden the labels keep their old contents; they are rewritten on the next refresh that
  // has a reason.
  if (!reason) return;
  const ColorScheme scheme = schemeOf(this);
  // The second rule finds the title by its object name, so the selector and the name set below
  // must change together.
  setStyleSheet(QStringLiteral("QLabel { color: %1; } QLabel#title { font-weight: 600; }")
                    .arg(colourCss(scheme.onErrorContainer.value_or(scheme.onError.value_or(0xFF000000)))));
  title_->setObjectName(QStringLiteral("title"));
  title_->setText(strings ? strings->pushStatusNotConnectedTitle() : QStringLiteral("Notifications are not connected"));
  reason_->setText(*reason);
}

namespace {
// Kept in memory alone, so the strip can return after a restart. A strip created after a dismissal
// reads it in its constructor and starts hidden.
bool pushBannerDismissed = false;
}

PushStatusBanner::PushStatusBanner(async::Broadcast<PushTokenStatus>* stream, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("pushStatusBanner"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(12, 6, 4, 6);
  auto* text = new QLabel(this);
  text->setTextFormat(Qt::PlainText);
  const auto strings = KivL10n::maybeOf(this);
  text->setText(strings ? strings->pushStatusBannerText() : QStringLiteral("Notifications are not connected"));
  row->addWidget(text, 1);
  auto* close = new QToolButton(this);
  close->setObjectName(QStringLiteral("pushStatusBannerDismiss"));
  close->setToolTip(strings ? strings->pushStatusBannerDismiss() : QStringLiteral("Hide"));
  close->setText(QStringLiteral("×"));
  connect(close, &QToolButton::clicked, this, &PushStatusBanner::dismiss);
  row->addWidget(close);
  if (stream) {
    subscription_ = stream->listen([this](const PushTokenStatus& s) {
      status_ = s;
      refresh();
    });
  }
  refresh();
}

bool PushStatusBanner::dismissed() {
  return pushBannerDismissed;
}

// Clears the flag without refreshing, so an existing strip reappears at its next refresh at the
// earliest.
void PushStatusBanner::resetDismissedForTest() {
  pushBannerDismissed = false;
}

void PushStatusBanner::dismiss() {
  pushBannerDismissed = true;
  refresh();
}

void PushStatusBanner::refresh() {
  setVisible(!pushBannerDismissed && status_ == PushTokenStatus::tokenUnavailable);
}

}  // namespace kiv::messenger
