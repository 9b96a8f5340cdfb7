/*
 * Paints one pop-up from a title and a body that are fixed at construction. The constructor sets
 * the window flags and derives the initials and the two avatar colours from the title; the rect
 * helpers lay out avatar, title and body from the window's current size, and paintEvent() draws
 * them back to front. Left and right mouse releases go to the callbacks the owner has set; the
 * widget itself neither closes nor moves.
 */
#include "desktop/notification_popup.h"

#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <utility>
#include <vector>

#include "popup_core.h"
#include "ui/shared_components.h"

namespace quorvale {

namespace {

constexpr QRgb kBackgroundTop = 0xFF2E2720;
constexpr QRgb kBackgroundBottom = 0xFF1F1A15;
constexpr QRgb kBorder = 0x2EFFFFFF;
const QColor kTitleColor(255, 252, 248);
const QColor kBodyColor(190, 185, 178);

QFont popupFont(int pixelSize, int weight) {
  QFont font;
  // The pop-up's own face where it is installed, the desktop's sans otherwise.
  font.setFamilies({QStringLiteral("Segoe UI"), QStringLiteral("Noto Sans"),
                    QStringLiteral("DejaVu Sans")});
  font.setPixelSize(pixelSize);
  font.setWeight(static_cast<QFont::Weight>(weight));
  font.setStyleStrategy(QFont::PreferAntialias);
  return font;
}

// QChar::toUpper is overloaded, so this gives hostcore::initials a single function to point at; it
// maps one code point to one.
char32_t upperCodePoint(char32_t c) { return QChar::toUpper(c); }

}  // namespace

NotificationPopupWidget::NotificationPopupWidget(QString title, QString body)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                           Qt::WindowDoesNotAcceptFocus),
      title_(std::move(title)),
      body_(std::move(body)) {
  setObjectName(QStringLiteral("notificationPopup"));
  setAttribute(Qt::WA_ShowWithoutActivating);
  // Qt does not clear the background for this window, so paintEvent() must cover every pixel; its
  // first fillRect() does.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setFocusPolicy(Qt::NoFocus);
  setCursor(Qt::PointingHandCursor);
  const std::u16string_view units(reinterpret_cast<const char16_t*>(title_.utf16()),
                                  static_cast<std::size_t>(title_.size()));
  initials_ = QString::fromStdU16String(hostcore::initials(units, &upperCodePoint));
  const std::uint32_t hue = hostcore::titleHue(units);
  avatarStart_ = hostcore::hslToArgb(hue, 0.55, 0.62, 255);
  // The second colour lies 40 degrees further round the wheel; the modulo keeps it below 360, so a
  // hue of 340 gives 20.
  avatarEnd_ = hostcore::hslToArgb((hue + 40) % 360, 0.60, 0.48, 255);
  resize(hostcore::kPopupWidth, hostcore::kPopupHeight);
}

QFont NotificationPopupWidget::titleFont() { return popupFont(15, 600); }
QFont NotificationPopupWidget::bodyFont() { return popupFont(13, 400); }
QFont NotificationPopupWidget::initialsFont() { return popupFont(16, 600); }

QRect NotificationPopupWidget::avatarRect() const {
  return QRect(kInset, (height() - kAvatar) / 2, kAvatar, kAvatar);
}

QRect NotificationPopupWidget::titleRect() const {
  // QRect counts both corner points as inside the box, hence the - 1 terms: left is 14 + 44 + 12 =
  // 70, and rows 14 to 33 make the 20 pixel line.
  const int left = kInset + kAvatar + kAvatarGap;
  return QRect(QPoint(left, kInset), QPoint(width() - kInset - 1, kInset + kTitleLine - 1));
}

QRect NotificationPopupWidget::bodyRect() const {
  const QRect title = titleRect();
  // bottom() is the last row of the title, 33, so the body starts at 33 + 1 + 3 = 37.
  return QRect(QPoint(title.left(), title.bottom() + 1 + kTitleGap),
               QPoint(width() - kInset - 1, height() - kInset - 1));
}

QStringList NotificationPopupWidget::bodyLines() const {
  const QRect box = bodyRect();
  return wrapWithEllipsis(body_, bodyFont(), box.width(), box.height());
}

QStringList NotificationPopupWidget::wrapWithEllipsis(const QString& text, const QFont& font,
                                                      int width, int height) {
  // Whole lines only: a height of 50 with a spacing of 18 gives 2. The inner max avoids a division
  // by zero, the outer one keeps one line in a box lower than a line.
  const int visible = std::max(1, height / std::max(1, QFontMetrics(font).lineSpacing()));
  return kiv::messenger::wrapWithEllipsis(text, font, width, visible);
}

void NotificationPopupWidget::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  const int w = width();
  const int h = height();

  QLinearGradient background(0, 0, 0, h);
  background.setColorAt(0, QColor::fromRgba(kBackgroundTop));
  background.setColorAt(1, QColor::fromRgba(kBackgroundBottom));
  p.fillRect(rect(), background);
  p.setPen(QPen(QColor::fromRgba(kBorder), 1));
  p.setBrush(Qt::NoBrush);
  // The half-pixel offsets put the 1 pixel pen on the centres of the outermost pixels, so
  // antialiasing does not smear the line over two rows.
  p.drawRect(QRectF(0.5, 0.5, w - 1, h - 1));

  const QRect avatar = avatarRect();
  QLinearGradient fill(avatar.topLeft(), avatar.bottomRight() + QPoint(1, 1));
  fill.setColorAt(0, QColor::fromRgba(avatarStart_));
  fill.setColorAt(1, QColor::fromRgba(avatarEnd_));
  p.setPen(Qt::NoPen);
  p.setBrush(fill);
  p.drawEllipse(avatar);

  p.setBrush(Qt::NoBrush);
  p.setPen(Qt::white);
  p.setFont(initialsFont());
  p.drawText(avatar, Qt::AlignCenter | Qt::TextSingleLine, initials_);

  const QRect titleBox = titleRect();
  p.setPen(kTitleColor);
  p.setFont(titleFont());
  // Line breaks become blanks before the measuring, since the title is drawn as a single line.
  const QString title = QFontMetrics(titleFont()).elidedText(
      QString(title_).replace(u'\n', u' '), Qt::ElideRight, titleBox.width());
  p.drawText(titleBox, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, title);

  const QRect bodyBox = bodyRect();
  p.setPen(kBodyColor);
  p.setFont(bodyFont());
  const QFontMetrics metrics(bodyFont());
  int y = bodyBox.top();
  for (const QString& line : bodyLines()) {
    p.drawText(QRect(bodyBox.left(), y, bodyBox.width(), metrics.lineSpacing()),
               Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, line);
    y += metrics.lineSpacing();
  }
}

void NotificationPopupWidget::mouseReleaseEvent(QMouseEvent* event) {
  // A copy: the click may close this pop-up and clear its handlers.
  std::function<void()> handler;
  if (event->button() == Qt::LeftButton) handler = onLeftClick;
  else if (event->button() == Qt::RightButton) handler = onRightClick;
  if (handler) handler();
}

}  // namespace quorvale
