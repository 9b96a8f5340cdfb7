/*
 * Paints a contact card, either as a rounded card inside its widget or as a darkened background
 * filling the widget. Both widgets keep a copy of the card and own a photo loader; setCard hands
 * the card to the loader and schedules a repaint, and the loader's changed signal schedules
 * another when a picture arrives. Painting asks the free functions for colours, measures and type,
 * and lays the background down before everything else. A photo card without a picture is painted
 * with its gradient, so painting does not wait for a load.
 */
#include "people/contact_card_view.h"

#include <cmath>

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QRegularExpression>

#include "runtime/kiv_messenger.h"
#include "theme/glass_effects.h"
#include "ui/shared_components.h"

namespace kiv::messenger {

namespace {

// The two gradient fallbacks apply separately: a card with one unreadable end keeps its other end.
const QColor kCardDefaultStart(0xE8, 0x9A, 0x55);
const QColor kCardDefaultEnd(0x1F, 0x1A, 0x15);
const QColor kCardPhotoBase(0x1F, 0x1A, 0x15);

QString cardText(const std::optional<std::string>& value) {
  return value ? QString::fromStdString(*value) : QString();
}

bool isPhotoCard(const proto::ContactCardInfo& card) { return card.template_ == "photo"; }

// Scales the picture to cover the rectangle and crops the overflow evenly.
void paintCardCovering(QPainter& p, const QRectF& rect, const QImage& image) {
  const QSizeF source = image.size();
  // The larger ratio makes the picture fill both sides, leaving the excess on one axis. A 900×1200
  // picture in a 160×100 rectangle gives max(0.178, 0.083) = 0.178, so 900×562.5 of it is shown
  // and 318.75 is cut from the top and from the bottom. An empty picture would divide by zero;
  // paintCardBackground tests isNull before calling.
  const double scale = std::max(rect.width() / source.width(), rect.height() / source.height());
  const QSizeF shown(rect.width() / scale, rect.height() / scale);
  const QRectF from((source.width() - shown.width()) / 2, (source.height() - shown.height()) / 2,
                    shown.width(), shown.height());
  p.drawImage(rect, image, from);
}

// At most `lines` lines of the text in the font, the last cut with an ellipsis.
QStringList fitCardLines(const QString& value, const QFont& font, double width, int lines) {
  return wrapWithEllipsis(value, font, static_cast<int>(width), lines);
}

}  // namespace

ContactCardMeasures contactCardMeasures(ContactCardSize size) {
  // The values are positional and must follow the field order of ContactCardMeasures.
  if (size == ContactCardSize::full) return {0.75, 20, 20, 30, 120, true};
  return {1.6, 16, 12, 19, 56, false};
}

// Reads the six characters after "#" as a hex number with an optional sign. Missing text arrives
// here as an empty string and fails the length test, so callers need no check of their own.
QColor parseCardHex(const QString& value, QColor fallback) {
  if (value.size() != 7 || !value.startsWith(u'#')) return fallback;
  const QStringView digits = QStringView(value).mid(1);
  int at = 0;
  bool negative = false;
  if (digits[0] == u'-' || digits[0] == u'+') {
    negative = digits[0] == u'-';
    at = 1;
  }
  std::int64_t number = 0;
  for (int i = at; i < digits.size(); ++i) {
    const char16_t c = digits[i].unicode();
    const int d = (c >= u'0' && c <= u'9')   ? c - u'0'
                  : (c >= u'a' && c <= u'f') ? c - u'a' + 10
                  : (c >= u'A' && c <= u'F') ? c - u'A' + 10
                                             : -1;
    if (d < 0) return fallback;
    number = number * 16 + d;
  }
  if (at == digits.size()) return fallback;
  if (negative) number = -number;
  // The conversion wraps a negative number to its two's complement, and the shifts below keep the
  // low 24 bits: "-00001" gives -1, then 0xFFFFFFFF, then 0xFFFFFF.
  const auto bits = static_cast<std::uint32_t>(number);
  return QColor((bits >> 16) & 0xFF, (bits >> 8) & 0xFF, bits & 0xFF);
}

QColor contrastOn(QColor background) {
  if (relativeLuminance(background.rgba()) > 0.45) return QColor(0x1A, 0x0F, 0x1A);
  return QColor(0xFF, 0xFC, 0xF8, 0xF5);
}

std::pair<QColor, QColor> cardGradient(const proto::ContactCardInfo& card) {
  return {parseCardHex(cardText(card.gradientStart), kCardDefaultStart), parseCardHex(cardText(card.gradientEnd), kCardDefaultEnd)};
}

QColor cardNameColor(const proto::ContactCardInfo& card) {
  // A name colour that is set but unreadable gives white; it does not fall through to the contrast
  // rules below.
  if (card.nameColor) return parseCardHex(cardText(card.nameColor), Qt::white);
  if (isPhotoCard(card)) return contrastOn(kCardPhotoBase);
  const auto [start, end] = cardGradient(card);
  // The default pair mixes to red 232 + (31 - 232) * 0.6 = 111.4, green 77.2 and blue 46.6, dark
  // enough for contrastOn to pick the light colour.
  const auto mix = [](double a, double b) { return a + (b - a) * 0.6; };
  QColor base;
  base.setRgbF(static_cast<float>(mix(start.redF(), end.redF())), static_cast<float>(mix(start.greenF(), end.greenF())),
               static_cast<float>(mix(start.blueF(), end.blueF())));
  return contrastOn(base);
}

QString cardInitials(const std::optional<std::string>& displayName) {
  // Trimming and skipping empty parts keep stray blanks from counting as words: "  anna  maria lee
  // " gives "AM". A missing or blank name gives no words and ends as "?".
  const QStringList words = cardText(displayName).trimmed().split(QRegularExpression(QStringLiteral("\\s+")),
                                                               Qt::SkipEmptyParts);
  QString initials;
  for (int i = 0; i < std::min<qsizetype>(2, words.size()); ++i) initials += firstGrapheme(words[i]).toUpper();
  return initials.isEmpty() ? QStringLiteral("?") : initials;
}

QFont CardNameStyle::font() const {
  QFont f;
  if (!families.isEmpty()) f.setFamilies(families);
  // Qt rejects pixel sizes of zero or less, hence the floor of 1. Fractions are rounded here: an
  // airy name on the full card is 30 * 0.92 = 27.6, set at 28 pixels.
  f.setPixelSize(std::max(1, static_cast<int>(std::lround(pixelSize))));
  f.setWeight(static_cast<QFont::Weight>(weight));
  if (letterSpacing) f.setLetterSpacing(QFont::AbsoluteSpacing, *letterSpacing);
  return f;
}

CardNameStyle cardNameStyle(const std::optional<std::string>& fontStyle, QColor color, double baseSize) {
  const std::string style = fontStyle.value_or(std::string());
  // The scaled styles multiply the caller's base size, so they follow the card size. A missing
  // style becomes an empty string and takes the last return.
  if (style == "bold") return {800, -0.5, baseSize, {}, color};
  if (style == "airy") return {400, 2.4, baseSize * 0.92, {}, color};
  if (style == "mono") {
    return {600, std::nullopt, baseSize * 0.9,
            {QStringLiteral("monospace"), QStringLiteral("Courier New"), QStringLiteral("Courier")}, color};
  }
  return {600, -0.3, baseSize, {}, color};
}

void paintCardBackground(QPainter& p, const QRectF& rect, const proto::ContactCardInfo& card, const QImage& photo) {
  // A photo card whose picture is not there yet falls through to the gradient. The template is
  // tested too, because a loader may still hold a frame from an earlier photo card.
  if (isPhotoCard(card) && !photo.isNull()) {
    paintCardCovering(p, rect, photo);
    return;
  }
  const auto [start, end] = cardGradient(card);
  QLinearGradient gradient(rect.topLeft(), rect.bottomRight());
  gradient.setColorAt(0, start);
  gradient.setColorAt(1, end);
  p.fillRect(rect, gradient);
}

// ---- ContactCardPhoto

void ContactCardPhoto::setCard(const proto::ContactCardInfo& card) {
  const QString url = isPhotoCard(card) ? cardText(card.backgroundMxc) : QString();
  // An edit that leaves the picture address alone stops here and starts no second load.
  if (url == url_) return;
  // Stored before the load starts, because the callback compares its own address with this one. A
  // later setCard with another address thereby turns the earlier reply stale.
  url_ = url;
  if (url.isEmpty() || !KivMessenger::isInitialized()) return;  // the gradient shows
  avatarImageSource().load(url, QSize(900, 1200), this, [this, url](const QImage& image) {
    if (url != url_ || image.isNull()) return;  // a failure keeps what is shown
    frame_ = image;
    Q_EMIT changed();
  });
}

// ---- ContactCardView

ContactCardView::ContactCardView(proto::ContactCardInfo card, ContactCardSize size, QWidget* parent)
    : QWidget(parent), size_(size), photo_(new ContactCardPhoto(this)) {
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  // Lets a layout ask heightForWidth, so the widget can be given the card's aspect.
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  // Connected before the first setCard, so a picture is repainted however early it arrives.
  connect(photo_, &ContactCardPhoto::changed, this, qOverload<>(&QWidget::update));
  setCard(std::move(card));
}

void ContactCardView::setCard(proto::ContactCardInfo card) {
  card_ = std::move(card);
  // Uses the member, since the parameter has been moved from.
  photo_->setCard(card_);
  setAccessibleName(nameText());
  update();
}

QString ContactCardView::nameText() const {
  const QString name = cardText(card_.displayName);
  return name.isEmpty() ? QStringLiteral("—") : name;
}

QString ContactCardView::jobText() const {
  // The job line is dropped here and not in paintEvent, so callers reading this text get what is
  // painted.
  if (!contactCardMeasures(size_).showsJobLine) return {};
  QStringList parts;
  if (card_.jobTitle && !card_.jobTitle->empty()) parts << cardText(card_.jobTitle);
  if (card_.company && !card_.company->empty()) parts << cardText(card_.company);
  return parts.join(QStringLiteral(" · "));
}

QRectF ContactCardView::cardRect() const {
  const double aspect = contactCardMeasures(size_).aspect;
  double w = width();
  double h = w / aspect;
  // The full width is tried first; if that is too tall, the height decides. A tile in a 400×200
  // widget would need 250, so it becomes 320×200 with 40 free on each side.
  if (h > height()) {
    h = height();
    w = h * aspect;
  }
  return QRectF((width() - w) / 2, (height() - h) / 2, w, h);
}

int ContactCardView::heightForWidth(int width) const {
  return static_cast<int>(std::lround(width / contactCardMeasures(size_).aspect));
}

QSize ContactCardView::sizeHint() const {
  const int w = size_ == ContactCardSize::full ? 260 : 280;
  // Gives 260×347 for the full card and 280×175 for the tile.
  return {w, heightForWidth(w)};
}

void ContactCardView::paintEvent(QPaintEvent*) {
  const ContactCardMeasures m = contactCardMeasures(size_);
  const QRectF rect = cardRect();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath clip;
  clip.addRoundedRect(rect, m.radius, m.radius);
  // The clip rounds the corners of the background, the scrim and the text alike, so it must be set
  // before any of them is painted.
  p.setClipPath(clip);
  paintCardBackground(p, rect, card_, photo_->frame());
  const bool photo = isPhotoCard(card_);
  // The scrim goes by the template, not by a loaded frame. It stays clear down to 55 % of the
  // height and then darkens to alpha 140 behind the white text.
  if (photo) {
    QLinearGradient scrim(rect.topLeft(), rect.bottomLeft());
    scrim.setColorAt(0, QColor(0, 0, 0, 0));
    scrim.setColorAt(0.55, QColor(0, 0, 0, 0));
    scrim.setColorAt(1.0, QColor(0, 0, 0, static_cast<int>(std::lround(0.55 * 255))));
    p.fillRect(rect, scrim);
  }
  const QColor nameColor = photo ? QColor(Qt::white) : cardNameColor(card_);
  // Drawn before the text block, so the name and job lines lie over the large faint letters.
  if (card_.template_ == "monogram") {
    QFont f;
    f.setPixelSize(static_cast<int>(m.monogramSize));
    f.setWeight(QFont::ExtraBold);
    f.setLetterSpacing(QFont::AbsoluteSpacing, 4);
    QColor c = nameColor;
    c.setAlphaF(0.32f);
    p.setFont(f);
    p.setPen(c);
    p.drawText(rect, Qt::AlignCenter, cardInitials(card_.displayName));
  }
  // The text block, from the bottom up.
  const QRectF inner = rect.adjusted(m.margin, m.margin, -m.margin, -m.margin);
  double bottom = inner.bottom();
  const QString job = jobText();
  if (!job.isEmpty()) {
    QFont f;
    f.setPixelSize(14);
    f.setWeight(QFont::Medium);
    QColor c = photo ? QColor(Qt::white) : nameColor;
    // Replaces the colour's alpha and does not multiply it: the warm white goes from 0xF5 to 0.72.
    if (!photo) c.setAlphaF(0.72f);
    const QFontMetricsF fm(f);
    p.setFont(f);
    p.setPen(c);
    const QString line = fm.elidedText(job, Qt::ElideRight, inner.width());
    p.drawText(QRectF(inner.left(), bottom - fm.height(), inner.width(), fm.height()), Qt::AlignLeft | Qt::AlignVCenter,
               line);
    // Lifts the name block above the job line with a gap of 4; without a job line the name sits on
    // the bottom margin.
    bottom -= fm.height() + 4;
  }
  const CardNameStyle style = cardNameStyle(card_.nameFontStyle, nameColor, m.nameSize);
  const QFont nameFont = style.font();
  const QFontMetricsF fm(nameFont);
  const QStringList lines = fitCardLines(nameText(), nameFont, inner.width(), 2);
  p.setFont(nameFont);
  p.setPen(nameColor);
  // Starting higher by the number of lines puts the last name line at the bottom, so a second line
  // grows the block upwards.
  double y = bottom - fm.height() * lines.size();
  for (const QString& line : lines) {
    p.drawText(QRectF(inner.left(), y, inner.width(), fm.height()), Qt::AlignLeft | Qt::AlignVCenter, line);
    y += fm.height();
  }
}

// ---- ContactCardBackdrop

ContactCardBackdrop::ContactCardBackdrop(proto::ContactCardInfo card, QWidget* parent)
    : QWidget(parent), photo_(new ContactCardPhoto(this)) {
  // Mouse events pass through to whatever lies beneath, so the backdrop cannot take clicks meant
  // for the controls.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  connect(photo_, &ContactCardPhoto::changed, this, qOverload<>(&QWidget::update));
  setCard(std::move(card));
}

void ContactCardBackdrop::setCard(proto::ContactCardInfo card) {
  card_ = std::move(card);
  photo_->setCard(card_);
  update();
}

void ContactCardBackdrop::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const QRectF all = rect();
  paintCardBackground(p, all, card_, photo_->frame());
  QLinearGradient shade(all.topLeft(), all.bottomLeft());
  shade.setColorAt(0, QColor(0, 0, 0, static_cast<int>(std::lround(0.35 * 255))));
  shade.setColorAt(1, QColor(0, 0, 0, static_cast<int>(std::lround(0.62 * 255))));
  // The shade is laid over photo and gradient alike, from alpha 89 at the top to 158 at the
  // bottom.
  p.fillRect(all, shade);
}

}  // namespace kiv::messenger
