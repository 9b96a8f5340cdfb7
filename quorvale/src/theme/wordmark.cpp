/*
 * Paints a two-run word on one baseline, scaled down when the widget is too narrow for it. Natural
 * sizes are measured at scale 1 for the size hints, and painting measures again at the scale that
 * fits the current width. Fonts and colours are worked out on each paint, so nothing but the
 * alignment flag is stored.
 */
#include "theme/wordmark.h"

#include <algorithm>

#include <QFontMetricsF>
#include <QPainter>
#include <QtMath>

#include "ui/theme_access.h"

namespace quorvale {

namespace {

constexpr int kHeadPixels = 26;
constexpr int kTailPixels = 28;
const QString kHead = QStringLiteral("QUOR");
const QString kTail = QStringLiteral("vale");

QFont headFont(QFont base, double scale) {
  // The floor keeps small text legible: at scale 0.2 the head would be 5 pixels, so it gets 8.
  base.setPixelSize(std::max(8, qRound(kHeadPixels * scale)));
  base.setWeight(QFont::DemiBold);
  base.setItalic(false);
  return base;
}

QFont tailFont(double scale) {
  QFont f(QStringLiteral("serif"));
  f.setStyleHint(QFont::Serif);
  f.setPixelSize(std::max(8, qRound(kTailPixels * scale)));
  f.setItalic(true);
  return f;
}

// Measured at scale 1 whatever the width, so the fixed height does not change as the text shrinks.
int naturalHeight(const QFont& base) {
  return qCeil(std::max(QFontMetricsF(headFont(base, 1)).height(), QFontMetricsF(tailFont(1)).height())) + 2;
}

double naturalWidth(const QFont& base) {
  return QFontMetricsF(headFont(base, 1)).horizontalAdvance(kHead) +
         QFontMetricsF(tailFont(1)).horizontalAdvance(kTail);
}

}  // namespace

Wordmark::Wordmark(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("wordmark"));
  // The word is painted, not held in a label, so assistive tools need it as a name.
  setAccessibleName(kHead + kTail);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

Wordmark::Colors Wordmark::colorsFor(const QWidget* widget) {
  using namespace kiv::messenger;
  const ColorScheme scheme = schemeOf(widget);
  const GlassInk ink = inkOf(widget);
  return {QColor::fromRgba(scheme.onSurface.value_or(ink.inkColor)),
          QColor::fromRgba(scheme.primary.value_or(0xFFE89A55))};
}

QSize Wordmark::sizeHint() const {
  return {qCeil(naturalWidth(font())) + 4, naturalHeight(font())};
}

QSize Wordmark::minimumSizeHint() const {
  // Shrunk to fit the free width, down to about half.
  return {qCeil(naturalWidth(font()) / 2), naturalHeight(font())};
}

void Wordmark::setCentred(bool centred) {
  centred_ = centred;
  update();
}

void Wordmark::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  const double natural = naturalWidth(font());
  // With a natural width of 120 and a widget 64 wide, the scale is 60 / 120 = 0.5, giving a
  // 13-pixel head and a 14-pixel tail.
  const double scale = std::min(1.0, std::max(0.2, (width() - 4) / std::max(1.0, natural)));
  const QFont head = headFont(font(), scale);
  const QFont tail = tailFont(scale);
  const QFontMetricsF hm(head), tm(tail);
  const double total = hm.horizontalAdvance(kHead) + tm.horizontalAdvance(kTail);
  // Centres the taller ascent plus the deeper descent: height 40, ascent 28 and descent 8 put the
  // baseline at 30.
  const double baseline = (height() + std::max(hm.ascent(), tm.ascent()) - std::max(hm.descent(), tm.descent())) / 2.0;
  double x = centred_ ? (width() - total) / 2.0 : 0;
  const Colors colors = colorsFor(this);
  // A soft shadow lifts the word off the wallpaper, except on the light glass.
  const bool light = kiv::messenger::inkOf(this).brightness == kiv::messenger::Brightness::light;
  const auto run = [&](const QFont& font, const QString& text, const QColor& colour, double at) {
    p.setFont(font);
    if (!light) {
      p.setPen(QColor(0, 0, 0, 70));
      p.drawText(QPointF(at, baseline + 1.5), text);
    }
    p.setPen(colour);
    p.drawText(QPointF(at, baseline), text);
  };
  run(head, kHead, colors.head, x);
  x += hm.horizontalAdvance(kHead);
  run(tail, kTail, colors.tail, x);
}

}  // namespace quorvale
