/*
 * Paints the call icons as vector strokes on a 24 by 24 grid scaled to the requested box. Icons
 * that the shared set has are handed over to it; the rest are drawn here with one round-capped
 * pen. The pixmap function renders through the same painter at double resolution.
 */
#include "calls/call_icons.h"

#include <algorithm>

#include <QPainter>
#include <QPainterPath>

namespace quorvale {

void paintCallIcon(QPainter& p, CallIcon icon, const QRectF& box, const QColor& color) {
  using kiv::messenger::Icon;
  // These cases return before the painter is changed, so the save() below is paired with the
  // restore() at the end for the icons drawn here.
  switch (icon) {
    case CallIcon::phone:
      return kiv::messenger::paintIcon(p, Icon::phone, box, color);
    case CallIcon::mic:
      return kiv::messenger::paintIcon(p, Icon::mic, box, color);
    case CallIcon::person:
      return kiv::messenger::paintIcon(p, Icon::person, box, color);
    case CallIcon::people:
      return kiv::messenger::paintIcon(p, Icon::people, box, color);
    case CallIcon::expandMore:
      return kiv::messenger::paintIcon(p, Icon::expandMore, box, color);
    default:
      break;
  }
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  // Move first, then scale: the other way round, the box's offset would be scaled as well.
  p.translate(box.topLeft());
  // The smaller side sets the scale, so icons keep their shape: a 48 by 48 box gives 2, and the
  // pen of 2.0 becomes 4 wide. In a box that isn't square the icon sits at the top left, not in
  // the centre.
  const double s = std::min(box.width(), box.height()) / 24.0;
  p.scale(s, s);
  p.setPen(QPen(color, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  switch (icon) {
    case CallIcon::callEnd: {
      // The handset lying down.
      QPainterPath h;
      h.moveTo(2.5, 14.5);
      h.cubicTo(7.5, 9, 16.5, 9, 21.5, 14.5);
      h.lineTo(19.5, 17);
      h.lineTo(16, 15.5);
      h.lineTo(15.8, 13);
      h.cubicTo(13.5, 12.2, 10.5, 12.2, 8.2, 13);
      h.lineTo(8, 15.5);
      h.lineTo(4.5, 17);
      h.closeSubpath();
      // The handset is a filled shape, unlike the outlines below, which keep the empty brush.
      p.setBrush(color);
      p.drawPath(h);
      break;
    }
    case CallIcon::micOff:
      p.drawRoundedRect(QRectF(9, 3, 6, 11), 3, 3);
      // Qt arc angles are sixteenths of a degree, counter-clockwise from three o'clock. Starting
      // at 180 and spanning 180 draws the lower half, whose lowest point (12, 17.5) meets the
      // stem.
      p.drawArc(QRectF(5.5, 6, 13, 11.5), 180 * 16, 180 * 16);
      p.drawLine(QPointF(12, 17.5), QPointF(12, 21));
      p.drawLine(QPointF(4, 4), QPointF(20, 20));
      break;
    case CallIcon::hearing:
      p.drawArc(QRectF(6, 3, 12, 12), 0, 200 * 16);
      // Starts at (18, 9), exactly where the arc above begins at angle 0.
      p.drawLine(QPointF(18, 9), QPointF(15, 15));
      p.drawArc(QRectF(10, 13.5, 6, 7), 270 * 16, 180 * 16);
      p.drawArc(QRectF(9.5, 7, 5, 5), 30 * 16, 200 * 16);
      break;
    case CallIcon::volumeUp:
      p.drawPolygon(QPolygonF({QPointF(4, 9.5), QPointF(8, 9.5), QPointF(12.5, 5.5), QPointF(12.5, 18.5),
                               QPointF(8, 14.5), QPointF(4, 14.5)}));
      // Both waves span -60 to +60 degrees, the right-hand side of their ellipses, centred on y =
      // 12 and reaching x = 17 and x = 21.
      p.drawArc(QRectF(11, 8.5, 6, 7), -60 * 16, 120 * 16);
      p.drawArc(QRectF(11, 5, 10, 14), -60 * 16, 120 * 16);
      break;
    // The three share one monitor on a stand; sharing adds an up arrow, stopping adds a cross, and
    // desktop leaves the screen empty.
    case CallIcon::screenShare:
    case CallIcon::stopScreenShare:
    case CallIcon::desktop:
      p.drawRoundedRect(QRectF(3, 4.5, 18, 12), 1.5, 1.5);
      p.drawLine(QPointF(8, 20), QPointF(16, 20));
      p.drawLine(QPointF(12, 16.5), QPointF(12, 20));
      if (icon == CallIcon::screenShare) {
        p.drawLine(QPointF(12, 13.5), QPointF(12, 7.5));
        p.drawPolyline(QPolygonF({QPointF(9.5, 10), QPointF(12, 7.5), QPointF(14.5, 10)}));
      } else if (icon == CallIcon::stopScreenShare) {
        p.drawLine(QPointF(9.5, 8), QPointF(14.5, 13));
        p.drawLine(QPointF(14.5, 8), QPointF(9.5, 13));
      }
      break;
    case CallIcon::window:
      p.drawRoundedRect(QRectF(3.5, 4.5, 17, 15), 1.5, 1.5);
      p.drawLine(QPointF(3.5, 8.5), QPointF(20.5, 8.5));
      break;
    case CallIcon::info:
    case CallIcon::errorOutline:
      p.drawEllipse(QPointF(12, 12), 9, 9);
      if (icon == CallIcon::info) {
        p.drawLine(QPointF(12, 11), QPointF(12, 16.5));
        // With the round cap a single point shows as a dot as wide as the pen. Here it sits above
        // the bar; the error icon has it below.
        p.drawPoint(QPointF(12, 7.8));
      } else {
        p.drawLine(QPointF(12, 7), QPointF(12, 13));
        p.drawPoint(QPointF(12, 16.5));
      }
      break;
    case CallIcon::linkOff:
      // The left half of one ellipse and the right half of another form the open link; the short
      // lines continue the left arc's top end and the right arc's bottom end, and the slash
      // crosses both.
      p.drawArc(QRectF(2.5, 8, 9, 8), 90 * 16, 180 * 16);
      p.drawArc(QRectF(12.5, 8, 9, 8), 270 * 16, 180 * 16);
      p.drawLine(QPointF(7, 8), QPointF(9, 8));
      p.drawLine(QPointF(15, 16), QPointF(17, 16));
      p.drawLine(QPointF(4, 4), QPointF(20, 20));
      break;
    case CallIcon::soundWave:
      for (int i = 0; i < 5; ++i) {
        // Half-heights for i = 0 to 4 are 2.5, 4.5, 7, 4.5, 2.5, at x = 4, 8, 12, 16, 20, so the
        // bars mirror around the centre; the middle one runs from y = 5 to 19.
        const double h = (i == 2) ? 7 : (i % 2 ? 4.5 : 2.5);
        p.drawLine(QPointF(4 + i * 4, 12 - h), QPointF(4 + i * 4, 12 + h));
      }
      break;
    case CallIcon::callOutgoing:
    case CallIcon::callIncoming:
    case CallIcon::callMissed:
      if (icon == CallIcon::callOutgoing) {
        p.drawLine(QPointF(6, 18), QPointF(18, 6));
        p.drawPolyline(QPolygonF({QPointF(10, 6), QPointF(18, 6), QPointF(18, 14)}));
      } else if (icon == CallIcon::callIncoming) {
        p.drawLine(QPointF(18, 6), QPointF(6, 18));
        p.drawPolyline(QPolygonF({QPointF(6, 10), QPointF(6, 18), QPointF(14, 18)}));
      } else {
        // The missed call's line drops to (11, 15) and bounces up to (20, 6); the second polyline
        // puts the arrowhead at its left end.
        p.drawPolyline(QPolygonF({QPointF(4, 8), QPointF(11, 15), QPointF(20, 6)}));
        p.drawPolyline(QPolygonF({QPointF(4, 13), QPointF(4, 8), QPointF(9, 8)}));
      }
      break;
    // A new CallIcon without a case in either switch ends here and paints nothing.
    default:
      break;
  }
  p.restore();
}

QPixmap callIconPixmap(CallIcon icon, int size, const QColor& color) {
  QPixmap pixmap(size * 2, size * 2);
  // A new pixmap's contents are undefined, so it must be cleared before drawing.
  pixmap.fill(Qt::transparent);
  {
    // The inner scope ends the painter before the pixmap is altered and returned.
    QPainter p(&pixmap);
    paintCallIcon(p, icon, QRectF(0, 0, size * 2, size * 2), color);
  }
  // Set after painting, so the box above is in real pixels: size 24 paints 48 by 48 pixels and
  // then counts as 24 logical ones.
  pixmap.setDevicePixelRatio(2);
  return pixmap;
}

}  // namespace quorvale
