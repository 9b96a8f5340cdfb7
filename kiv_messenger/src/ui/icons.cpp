#include "ui/icons.h"

#include <QPainter>
#include <QPainterPath>

namespace kiv::messenger {

void paintIcon(QPainter& p, Icon icon, const QRectF& box, const QColor& color) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.translate(box.topLeft());
  const double s = std::min(box.width(), box.height()) / 24.0;
  p.scale(s, s);
  QPen pen(color, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  auto cloud = [&] {
    QPainterPath c;
    c.moveTo(6.5, 19);
    c.cubicTo(3.5, 19, 2, 17, 2, 14.8);
    c.cubicTo(2, 12.6, 3.8, 11, 6, 11);
    c.cubicTo(6.5, 7.5, 9, 5, 12.5, 5);
    c.cubicTo(16, 5, 18.5, 7.5, 19, 10.8);
    c.cubicTo(21, 11.2, 22.5, 13, 22.5, 15);
    c.cubicTo(22.5, 17.3, 20.8, 19, 18.5, 19);
    c.closeSubpath();
    return c;
  };
  switch (icon) {
    case Icon::robot: {
      p.setPen(Qt::NoPen);
      p.setBrush(color);
      QPainterPath head;
      head.addRoundedRect(QRectF(4, 7, 16, 13), 3.5, 3.5);
      QPainterPath eyes;
      eyes.addEllipse(QPointF(9, 13), 1.8, 1.8);
      eyes.addEllipse(QPointF(15, 13), 1.8, 1.8);
      p.drawPath(head.subtracted(eyes));
      p.drawRect(QRectF(11, 3.5, 2, 3.5));
      p.drawEllipse(QPointF(12, 3), 1.6, 1.6);
      p.drawRect(QRectF(1.5, 11, 2, 5));
      p.drawRect(QRectF(20.5, 11, 2, 5));
      break;
    }
    case Icon::cloudOff:
      p.drawPath(cloud());
      p.drawLine(QPointF(3, 3), QPointF(21, 21));
      break;
    case Icon::sync: {
      p.drawArc(QRectF(4, 4, 16, 16), 30 * 16, 150 * 16);
      p.drawArc(QRectF(4, 4, 16, 16), 210 * 16, 150 * 16);
      p.drawPolyline(QPolygonF({QPointF(5, 5.5), QPointF(5, 10), QPointF(9.5, 10)}));
      p.drawPolyline(QPolygonF({QPointF(19, 18.5), QPointF(19, 14), QPointF(14.5, 14)}));
      break;
    }
    case Icon::pushPin: {
      p.setPen(Qt::NoPen);
      p.setBrush(color);
      QPainterPath pin;
      pin.moveTo(8, 3);
      pin.lineTo(16, 3);
      pin.lineTo(15, 5);
      pin.lineTo(15, 11);
      pin.lineTo(18, 14);
      pin.lineTo(18, 15.5);
      pin.lineTo(6, 15.5);
      pin.lineTo(6, 14);
      pin.lineTo(9, 11);
      pin.lineTo(9, 5);
      pin.closeSubpath();
      p.drawPath(pin);
      p.drawRect(QRectF(11.2, 15, 1.6, 6.5));
      break;
    }
    case Icon::notificationsOff: {
      QPainterPath bell;
      bell.moveTo(6, 17);
      bell.lineTo(6, 11);
      bell.cubicTo(6, 7.5, 8.5, 5, 12, 5);
      bell.cubicTo(15.5, 5, 18, 7.5, 18, 11);
      bell.lineTo(18, 17);
      bell.lineTo(19.5, 18.5);
      bell.lineTo(4.5, 18.5);
      bell.closeSubpath();
      p.drawPath(bell);
      p.drawLine(QPointF(10.5, 21), QPointF(13.5, 21));
      p.drawLine(QPointF(3, 3), QPointF(21, 21));
      break;
    }
    case Icon::refresh:
      p.drawArc(QRectF(4, 4, 16, 16), 60 * 16, 300 * 16);
      p.drawPolyline(QPolygonF({QPointF(14.5, 3), QPointF(16.5, 5.2), QPointF(14, 7.2)}));
      break;
    case Icon::arrowBack:
      p.drawLine(QPointF(20, 12), QPointF(4.5, 12));
      p.drawPolyline(QPolygonF({QPointF(11, 5), QPointF(4, 12), QPointF(11, 19)}));
      break;
    case Icon::arrowDown:
      p.drawPolyline(QPolygonF({QPointF(6, 9), QPointF(12, 15), QPointF(18, 9)}));
      break;
    case Icon::close:
      p.drawLine(QPointF(6, 6), QPointF(18, 18));
      p.drawLine(QPointF(18, 6), QPointF(6, 18));
      break;
    case Icon::addReaction:
      // A smiling face open towards the top right, where a plus sits.
      p.drawArc(QRectF(3, 5, 16, 16), 80 * 16, 300 * 16);
      p.drawArc(QRectF(7.5, 11, 7, 6), 200 * 16, 140 * 16);
      p.drawLine(QPointF(19.5, 1.5), QPointF(19.5, 7.5));
      p.drawLine(QPointF(16.5, 4.5), QPointF(22.5, 4.5));
      p.setPen(Qt::NoPen);
      p.setBrush(color);
      p.drawEllipse(QPointF(8.3, 11.2), 1.2, 1.2);
      p.drawEllipse(QPointF(13.7, 11.2), 1.2, 1.2);
      break;
    case Icon::shield: {
      QPainterPath shield;
      shield.moveTo(12, 2.5);
      shield.lineTo(19.5, 5.5);
      shield.lineTo(19.5, 11);
      shield.cubicTo(19.5, 16, 16.3, 19.8, 12, 21.5);
      shield.cubicTo(7.7, 19.8, 4.5, 16, 4.5, 11);
      shield.lineTo(4.5, 5.5);
      shield.closeSubpath();
      p.drawPath(shield);
      p.drawPolyline(QPolygonF({QPointF(8.5, 12), QPointF(11, 14.5), QPointF(15.5, 9.5)}));
      break;
    }
    case Icon::lock:
      p.drawRoundedRect(QRectF(5, 10.5, 14, 10.5), 2, 2);
      p.drawArc(QRectF(8, 3, 8, 12), 0, 180 * 16);
      p.drawLine(QPointF(8, 9), QPointF(8, 10.5));
      p.drawLine(QPointF(16, 9), QPointF(16, 10.5));
      p.drawLine(QPointF(12, 14.5), QPointF(12, 17));
      break;
    case Icon::paste:
      // A clipboard with lines of text.
      p.drawRoundedRect(QRectF(5, 4.5, 14, 17), 2, 2);
      p.drawRoundedRect(QRectF(9, 2.5, 6, 4), 1, 1);
      p.drawLine(QPointF(8.5, 11), QPointF(15.5, 11));
      p.drawLine(QPointF(8.5, 14.5), QPointF(15.5, 14.5));
      p.drawLine(QPointF(8.5, 18), QPointF(13, 18));
      break;
    case Icon::add:
      p.drawLine(QPointF(12, 5), QPointF(12, 19));
      p.drawLine(QPointF(5, 12), QPointF(19, 12));
      break;
    case Icon::deleteOutline:
      p.drawLine(QPointF(4.5, 6.5), QPointF(19.5, 6.5));
      p.drawPolyline(QPolygonF({QPointF(9.5, 6.5), QPointF(9.5, 3.5), QPointF(14.5, 3.5),
                                QPointF(14.5, 6.5)}));
      p.drawPolyline(QPolygonF({QPointF(6.5, 6.5), QPointF(7.5, 20.5), QPointF(16.5, 20.5),
                                QPointF(17.5, 6.5)}));
      p.drawLine(QPointF(10.5, 10), QPointF(10.5, 17));
      p.drawLine(QPointF(13.5, 10), QPointF(13.5, 17));
      break;
  }
  p.restore();
}

QPixmap iconPixmap(Icon icon, int size, const QColor& color) {
  QPixmap pixmap(size * 2, size * 2);
  pixmap.fill(Qt::transparent);
  {
    QPainter p(&pixmap);
    paintIcon(p, icon, QRectF(0, 0, size * 2, size * 2), color);
  }
  pixmap.setDevicePixelRatio(2);
  return pixmap;
}

}  // namespace kiv::messenger
