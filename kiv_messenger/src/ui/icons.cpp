/*
 * Draws the messenger's icons as vector strokes and fills in a single colour, so no image files
 * are needed and an icon can be painted at whatever size is asked for. paintIcon holds the shapes,
 * one switch case per icon or family of related icons, in coordinates of a 24 by 24 grid that it
 * scales to the target box. iconPixmap runs paintIcon on a transparent pixmap of double resolution
 * and, on the application's thread, keeps the result in Qt's global pixmap cache. A changed shape
 * therefore shows in both ways of use, while pixmaps cached earlier in the same run keep the old
 * one.
 */
#include "ui/icons.h"

#include <cmath>

#include <QCoreApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPixmapCache>
#include <QThread>

namespace kiv::messenger {

// Maps the 24-unit grid onto `box` and strokes or fills the chosen icon there. The scale follows
// the shorter side, so the icon is not distorted; in a box that is not square it sits at the top
// left and is not centred. An icon value without a case paints nothing, as the switch has no
// default. The caller's clip and opacity still apply.
void paintIcon(QPainter& p, Icon icon, const QRectF& box, const QColor& color) {
  // The cases below freely change pen, brush and, for one icon, the transform. This save and the
  // restore at the end keep those changes from the caller, which is why a case must leave the
  // switch with `break` and never return from the function.
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.translate(box.topLeft());
  // A box of 48 by 48 gives a scale of 2, one of 48 by 30 gives 1.25. The translation comes before
  // the scaling so that the box's corner is taken in the caller's units and not multiplied by the
  // scale.
  const double s = std::min(box.width(), box.height()) / 24.0;
  p.scale(s, s);
  // The width is in grid units and grows with the icon: 2.0 becomes 4 pixels at a scale of 2. Half
  // of it lies on either side of a line, so a stroked shape reaches one unit beyond its
  // coordinates; shapes near 0 or 24 need that margin.
  QPen pen(color, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(pen);
  // With no brush, closed shapes come out as outlines and open paths are not filled across their
  // ends. A case that wants a solid shape sets the brush itself, after the parts that must stay
  // hollow.
  p.setBrush(Qt::NoBrush);
  // Builds the cloud outline anew at each call, for the two cloud icons, which add their own slash
  // or arrow. It only returns the path; the caller draws it with the pen in force.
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
      // The pen is off for solid shapes because a stroke would add a unit on each side: the eyes
      // would shrink and the half-unit gaps between the head (x from 4 to 20) and the ears would
      // close.
      p.setPen(Qt::NoPen);
      p.setBrush(color);
      QPainterPath head;
      head.addRoundedRect(QRectF(4, 7, 16, 13), 3.5, 3.5);
      QPainterPath eyes;
      eyes.addEllipse(QPointF(9, 13), 1.8, 1.8);
      eyes.addEllipse(QPointF(15, 13), 1.8, 1.8);
      // Subtracting the eyes leaves real holes, so whatever lies under the icon shows through
      // them. Painting them in a second colour would need to know the background.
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
      // drawArc takes sixteenths of a degree, counted counter-clockwise from three o'clock, hence
      // the factor 16 here and below; the third number is the sweep, not the end angle. These two
      // arcs run from 30 to 180 and from 210 to 360 degrees and leave two gaps of 30 degrees.
      p.drawArc(QRectF(4, 4, 16, 16), 30 * 16, 150 * 16);
      p.drawArc(QRectF(4, 4, 16, 16), 210 * 16, 150 * 16);
      p.drawPolyline(QPolygonF({QPointF(5, 5.5), QPointF(5, 10), QPointF(9.5, 10)}));
      // This arrowhead is the first one turned half round about the centre (12, 12): a point (x,
      // y) becomes (24 - x, 24 - y), so (5, 10) gives (19, 14). Move both together to keep the
      // icon symmetric.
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
      // The needle starts at 15, half a unit above the pin's lower edge at 15.5, so that the two
      // fills overlap and no pale seam appears between them when edges are smoothed.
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
      // The arc covers 300 degrees from 60 round to 360 and stays open at the upper right. Its
      // start lies at 12 + 8 * cos 60 = 16 across and 12 - 8 * sin 60 = about 5.1 down, which is
      // where the arrowhead's corner (16.5, 5.2) sits.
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
      // The pen goes off only now, after the face, the mouth and the plus: lines and arcs drawn
      // without a pen leave no mark. The eyes want no pen, or their radius of 1.2 would grow to
      // 2.2.
      p.setPen(Qt::NoPen);
      p.setBrush(color);
      p.drawEllipse(QPointF(8.3, 11.2), 1.2, 1.2);
      p.drawEllipse(QPointF(13.7, 11.2), 1.2, 1.2);
      break;
    case Icon::folder:
    // Both icons share the folder outline and differ only in the plus. Its strokes are each 5.5
    // long and cross at (12, 13.25).
    case Icon::createFolder: {
      QPainterPath f;
      f.moveTo(3, 7);
      f.quadTo(3, 5, 5, 5);
      f.lineTo(9.5, 5);
      f.lineTo(11.5, 7.5);
      f.lineTo(19, 7.5);
      f.quadTo(21, 7.5, 21, 9.5);
      f.lineTo(21, 17);
      f.quadTo(21, 19, 19, 19);
      f.lineTo(5, 19);
      f.quadTo(3, 19, 3, 17);
      f.closeSubpath();
      p.drawPath(f);
      if (icon == Icon::createFolder) {
        p.drawLine(QPointF(12, 10.5), QPointF(12, 16));
        p.drawLine(QPointF(9.25, 13.25), QPointF(14.75, 13.25));
      }
      break;
    }
    case Icon::bookmark: {
      QPainterPath b;
      b.moveTo(6, 5);
      b.quadTo(6, 3, 8, 3);
      b.lineTo(16, 3);
      b.quadTo(18, 3, 18, 5);
      b.lineTo(18, 21);
      b.lineTo(12, 16.5);
      b.lineTo(6, 21);
      b.closeSubpath();
      p.drawPath(b);
      break;
    }
    case Icon::supportAgent:
      // A head with a headset and a microphone arm.
      p.drawEllipse(QPointF(12, 11), 5, 5.5);
      // The upper half of a circle round (12, 11) forms the headband. It ends at (4, 11) and (20,
      // 11), inside the two ear cups, so moving the cups means moving the band as well.
      p.drawArc(QRectF(4, 3, 16, 16), 0, 180 * 16);
      p.drawRoundedRect(QRectF(3, 10, 3, 5), 1, 1);
      p.drawRoundedRect(QRectF(18, 10, 3, 5), 1, 1);
      p.drawPolyline(QPolygonF({QPointF(19.5, 15), QPointF(19.5, 18), QPointF(16, 20), QPointF(13, 20)}));
      break;
    case Icon::search:
      p.drawEllipse(QPointF(10.5, 10.5), 6.5, 6.5);
      // The handle begins on the rim of the lens: at 45 degrees the circle reaches 10.5 + 6.5 *
      // 0.707 = about 15.1 in both directions, and the round cap covers the small rest up to 15.3.
      p.drawLine(QPointF(15.3, 15.3), QPointF(20.5, 20.5));
      break;
    case Icon::more:
      p.setPen(Qt::NoPen);
      p.setBrush(color);
      for (double y : {5.5, 12.0, 18.5}) p.drawEllipse(QPointF(12, y), 1.9, 1.9);
      break;
    case Icon::chevronRight:
      p.drawPolyline(QPolygonF({QPointF(9.5, 6), QPointF(15.5, 12), QPointF(9.5, 18)}));
      break;
    case Icon::chevronLeft:
      p.drawPolyline(QPolygonF({QPointF(14.5, 6), QPointF(8.5, 12), QPointF(14.5, 18)}));
      break;
    case Icon::hand: {
      // A raised open hand: four fingers, the thumb and the palm.
      QPainterPath h;
      // Each moveTo lifts the pen, so one path holds the separate fingers and the palm. This works
      // only while the brush is empty: a filled path closes its open parts by itself and would
      // blot out the hand.
      h.moveTo(7.5, 13);
      h.lineTo(7.5, 6.5);
      h.moveTo(10.5, 11);
      h.lineTo(10.5, 4);
      h.moveTo(13.5, 11);
      h.lineTo(13.5, 4.5);
      h.moveTo(16.5, 11.5);
      h.lineTo(16.5, 7);
      h.moveTo(7.5, 13);
      h.lineTo(5.5, 11);
      h.moveTo(16.5, 11.5);
      h.lineTo(16.5, 15);
      h.cubicTo(16.5, 18.5, 14.5, 21, 11.5, 21);
      h.cubicTo(9, 21, 7.5, 19.5, 6.5, 17.5);
      h.lineTo(4, 13);
      p.drawPath(h);
      break;
    }
    case Icon::calendar:
      p.drawRoundedRect(QRectF(3.5, 5, 17, 15.5), 2.5, 2.5);
      p.drawLine(QPointF(3.5, 10), QPointF(20.5, 10));
      p.drawLine(QPointF(8, 3), QPointF(8, 6.5));
      p.drawLine(QPointF(16, 3), QPointF(16, 6.5));
      break;
    case Icon::chats: {
      // Two speech bubbles, the front one with its tail.
      QPainterPath front;
      front.addRoundedRect(QRectF(2.5, 8, 13, 9.5), 3, 3);
      p.drawPath(front);
      p.drawPolyline(QPolygonF({QPointF(5.5, 17.5), QPointF(5, 21), QPointF(9, 17.5)}));
      // The rear bubble is an open line that stops before it meets the front one: it begins at y
      // 5.5, above the front's top edge at 8, and ends at x 18, right of its edge at 15.5. As
      // nothing is filled, a full outline would show through the front bubble.
      p.drawPolyline(QPolygonF({QPointF(8, 5.5), QPointF(8, 5), QPointF(9, 3.5), QPointF(19.5, 3.5),
                                QPointF(21.5, 5.5), QPointF(21.5, 11.5), QPointF(19.5, 13.5), QPointF(18, 13.5)}));
      break;
    }
    case Icon::heart: {
      // A heart with a pulse line across it: the monitoring section.
      QPainterPath h;
      h.moveTo(12, 20);
      h.cubicTo(5, 15, 2.5, 11.5, 2.5, 8.5);
      h.cubicTo(2.5, 5.5, 4.8, 3.5, 7.5, 3.5);
      h.cubicTo(9.5, 3.5, 11, 4.6, 12, 6.2);
      h.cubicTo(13, 4.6, 14.5, 3.5, 16.5, 3.5);
      h.cubicTo(19.2, 3.5, 21.5, 5.5, 21.5, 8.5);
      h.cubicTo(21.5, 11.5, 19, 15, 12, 20);
      h.closeSubpath();
      p.drawPath(h);
      // A thinner pen for the pulse line keeps its bends apart inside the heart. It is set after
      // the outline is drawn, and the restore at the end of the function drops it.
      p.setPen(QPen(color, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
      p.drawPolyline(QPolygonF({QPointF(6, 11), QPointF(9, 11), QPointF(10.5, 8), QPointF(13, 14),
                                QPointF(14.5, 11), QPointF(18, 11)}));
      break;
    }
    case Icon::person:
      p.drawEllipse(QPointF(12, 8), 4, 4);
      // The shoulders are the top of an ellipse whose lower part is not drawn, so its rectangle
      // may reach down to 27.5, beyond the grid. Between 20 and 160 degrees the line stays above
      // 21 - 6.5 * sin 20, or about y 18.8. The other figures of people use the same construction.
      p.drawArc(QRectF(4.5, 14.5, 15, 13), 20 * 16, 140 * 16);
      break;
    case Icon::kanban:
      p.drawRoundedRect(QRectF(3, 4, 18, 16), 2.5, 2.5);
      p.drawLine(QPointF(9, 4), QPointF(9, 20));
      p.drawLine(QPointF(15, 4), QPointF(15, 20));
      p.drawLine(QPointF(5.5, 8), QPointF(6.5, 8));
      p.drawLine(QPointF(11.5, 8), QPointF(12.5, 8));
      p.drawLine(QPointF(11.5, 11.5), QPointF(12.5, 11.5));
      p.drawLine(QPointF(17.5, 8), QPointF(18.5, 8));
      break;
    case Icon::people:
      p.drawEllipse(QPointF(9, 8), 3.5, 3.5);
      p.drawArc(QRectF(2.5, 14, 13, 12), 20 * 16, 140 * 16);
      // The second head runs from -60 to 160 degrees and is left open at its lower left, the side
      // facing the first person, so that it seems to stand behind without anything being erased.
      p.drawArc(QRectF(13.5, 4.5, 6, 6), -60 * 16, 220 * 16);
      p.drawArc(QRectF(14.5, 14, 8, 12), 30 * 16, 90 * 16);
      break;
    case Icon::collapse:
      p.drawPolyline(QPolygonF({QPointF(4, 10), QPointF(10, 10), QPointF(10, 4)}));
      p.drawPolyline(QPolygonF({QPointF(20, 14), QPointF(14, 14), QPointF(14, 20)}));
      p.drawLine(QPointF(10, 10), QPointF(4.5, 4.5));
      p.drawLine(QPointF(14, 14), QPointF(19.5, 19.5));
      break;
    case Icon::edit: {
      // This path hides the QPen of the same name for the rest of the case. The stroke is not
      // affected, since the painter already received the QPen through setPen.
      QPainterPath pen;
      pen.moveTo(4, 20);
      pen.lineTo(4.8, 15.8);
      pen.lineTo(15.5, 5.1);
      pen.quadTo(17, 3.6, 18.5, 5.1);
      pen.lineTo(18.9, 5.5);
      pen.quadTo(20.4, 7, 18.9, 8.5);
      pen.lineTo(8.2, 19.2);
      pen.closeSubpath();
      p.drawPath(pen);
      p.drawLine(QPointF(13.5, 7.1), QPointF(16.9, 10.5));
      break;
    }
    case Icon::personAdd:
      // The figure is the one of `person` moved two units to the left, which frees the right side
      // for the plus. `personRemove` repeats these coordinates and keeps only the horizontal
      // stroke; change the three together.
      p.drawEllipse(QPointF(10, 8), 4, 4);
      p.drawArc(QRectF(2.5, 14.5, 15, 13), 20 * 16, 140 * 16);
      p.drawLine(QPointF(19, 8), QPointF(19, 14));
      p.drawLine(QPointF(16, 11), QPointF(22, 11));
      break;
    case Icon::phone: {
      QPainterPath h;
      h.moveTo(6.5, 3.5);
      h.lineTo(9.5, 3.5);
      h.lineTo(11, 8);
      h.lineTo(8.8, 9.6);
      h.cubicTo(10, 12, 12, 14, 14.4, 15.2);
      h.lineTo(16, 13);
      h.lineTo(20.5, 14.5);
      h.lineTo(20.5, 17.5);
      h.cubicTo(20.5, 19.2, 19.2, 20.5, 17.5, 20.5);
      h.cubicTo(9.5, 20, 4, 14.5, 3.5, 6.5);
      h.cubicTo(3.5, 4.8, 4.8, 3.5, 6.5, 3.5);
      h.closeSubpath();
      p.drawPath(h);
      break;
    }
    case Icon::check:
      p.drawPolyline(QPolygonF({QPointF(5, 12.5), QPointF(10, 17.5), QPointF(19.5, 7)}));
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
      // The half ellipse ends at y 9 at both sides, while the lock's body begins at 10.5. The two
      // short lines that follow bridge this gap; without them the shackle would float above the
      // body.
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
    case Icon::cloudUpload:
      p.drawPath(cloud());
      p.drawLine(QPointF(12, 17), QPointF(12, 10.5));
      p.drawPolyline(QPolygonF({QPointF(9.5, 13), QPointF(12, 10.5), QPointF(14.5, 13)}));
      break;
    case Icon::mic:
      p.drawRoundedRect(QRectF(9, 3, 6, 11), 3, 3);
      // The lower half of the ellipse makes the holder. Its lowest point is 6 + 11.5 = 17.5,
      // exactly where the stand begins. `micOff` repeats the same three shapes under its slash, so
      // a change here belongs there too.
      p.drawArc(QRectF(5.5, 6, 13, 11.5), 180 * 16, 180 * 16);
      p.drawLine(QPointF(12, 17.5), QPointF(12, 21));
      break;
    case Icon::filter:
      p.drawLine(QPointF(4, 7), QPointF(20, 7));
      p.drawLine(QPointF(7, 12), QPointF(17, 12));
      p.drawLine(QPointF(10, 17), QPointF(14, 17));
      break;
    case Icon::expandMore:
      p.drawPolyline(QPolygonF({QPointF(6.5, 9.5), QPointF(12, 15), QPointF(17.5, 9.5)}));
      break;
    case Icon::openInNew:
      p.drawPolyline(QPolygonF({QPointF(11, 5), QPointF(5, 5), QPointF(5, 19), QPointF(19, 19),
                                QPointF(19, 13)}));
      p.drawPolyline(QPolygonF({QPointF(14, 4.5), QPointF(19.5, 4.5), QPointF(19.5, 10)}));
      p.drawLine(QPointF(19.5, 4.5), QPointF(11.5, 12.5));
      break;
    case Icon::document:
      p.drawPolygon(QPolygonF({QPointF(6, 3), QPointF(14, 3), QPointF(19, 8), QPointF(19, 21),
                               QPointF(6, 21)}));
      p.drawLine(QPointF(9, 13), QPointF(16, 13));
      p.drawLine(QPointF(9, 17), QPointF(16, 17));
      break;
    case Icon::image:
      p.drawRoundedRect(QRectF(3.5, 4.5, 17, 15), 2, 2);
      p.drawPolyline(QPolygonF({QPointF(4, 17), QPointF(9, 12), QPointF(13, 16), QPointF(15.5, 13.5),
                                QPointF(20, 18)}));
      p.drawEllipse(QPointF(15.5, 9), 1.5, 1.5);
      break;
    case Icon::mail:
      p.drawRoundedRect(QRectF(3, 5.5, 18, 13), 2, 2);
      p.drawPolyline(QPolygonF({QPointF(3.5, 6.5), QPointF(12, 13), QPointF(20.5, 6.5)}));
      break;
    case Icon::eye:
    case Icon::eyeOff: {
      QPainterPath lid;
      lid.moveTo(2.5, 12);
      // The control points at y 6.5 pull the lid but are not reached: halfway the curve is at (12
      // + 3 * 6.5 + 3 * 6.5 + 12) / 8 = 7.875. The lower lid mirrors this at 16.125, which leaves
      // room for the pupil's ring from 9 to 15.
      lid.cubicTo(5.5, 6.5, 18.5, 6.5, 21.5, 12);
      lid.cubicTo(18.5, 17.5, 5.5, 17.5, 2.5, 12);
      p.drawPath(lid);
      p.drawEllipse(QPointF(12, 12), 3, 3);
      if (icon == Icon::eyeOff) p.drawLine(QPointF(4, 4), QPointF(20, 20));
      break;
    }
    case Icon::pause:
      p.drawLine(QPointF(9, 6), QPointF(9, 18));
      p.drawLine(QPointF(15, 6), QPointF(15, 18));
      break;
    case Icon::play:
      p.drawPolygon(QPolygonF({QPointF(8, 5.5), QPointF(18.5, 12), QPointF(8, 18.5)}));
      break;
    case Icon::block:
      p.drawEllipse(QPointF(12, 12), 8.5, 8.5);
      p.drawLine(QPointF(6, 6), QPointF(18, 18));
      break;
    case Icon::checkCircle:
      p.drawEllipse(QPointF(12, 12), 8.5, 8.5);
      p.drawPolyline(QPolygonF({QPointF(8, 12.5), QPointF(11, 15.5), QPointF(16.5, 9.5)}));
      break;
    case Icon::radioChecked:
    case Icon::radioUnchecked:
      p.drawEllipse(QPointF(12, 12), 8.5, 8.5);
      // The ring must be drawn before the pen is switched off. The dot of radius 4.5 then leaves a
      // clear band of 3 units up to the ring's inner edge at 8.5 - 1 = 7.5.
      if (icon == Icon::radioChecked) {
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawEllipse(QPointF(12, 12), 4.5, 4.5);
      }
      break;
    case Icon::linkOff:
      // The two links are half ellipses open towards each other, the left one from 90 to 270
      // degrees and the right one from -90 to 90. Their straight ends stop at x 9.5 and 14.5, so
      // the slash crosses an empty middle and the link reads as broken.
      p.drawArc(QRectF(2.5, 8, 9, 8), 90 * 16, 180 * 16);
      p.drawLine(QPointF(7, 8), QPointF(9.5, 8));
      p.drawLine(QPointF(7, 16), QPointF(9.5, 16));
      p.drawArc(QRectF(12.5, 8, 9, 8), -90 * 16, 180 * 16);
      p.drawLine(QPointF(14.5, 8), QPointF(17, 8));
      p.drawLine(QPointF(14.5, 16), QPointF(17, 16));
      p.drawLine(QPointF(4, 4), QPointF(20, 20));
      break;
    case Icon::crop:
      p.drawPolyline(QPolygonF({QPointF(6.5, 2.5), QPointF(6.5, 17.5), QPointF(21.5, 17.5)}));
      p.drawPolyline(QPolygonF({QPointF(2.5, 6.5), QPointF(17.5, 6.5), QPointF(17.5, 21.5)}));
      break;
    case Icon::brush: {
      QPainterPath handle;
      handle.moveTo(20.5, 3.5);
      handle.lineTo(11, 13);
      p.drawPath(handle);
      QPainterPath tip;
      tip.moveTo(10.5, 13.5);
      tip.cubicTo(8, 11.5, 5.5, 13, 5.5, 15.5);
      tip.cubicTo(5.5, 18, 4.5, 19.5, 3, 20.5);
      tip.cubicTo(7, 21, 12.5, 19.5, 10.5, 13.5);
      tip.closeSubpath();
      p.drawPath(tip);
      break;
    }
    case Icon::undo: {
      QPainterPath arc;
      arc.moveTo(5, 10);
      arc.lineTo(15, 10);
      arc.cubicTo(18.5, 10, 20.5, 12.5, 20.5, 15);
      arc.cubicTo(20.5, 17.5, 18.5, 20, 15, 20);
      arc.lineTo(9, 20);
      p.drawPath(arc);
      p.drawPolyline(QPolygonF({QPointF(9, 6), QPointF(5, 10), QPointF(9, 14)}));
      break;
    }
    case Icon::rotateRight: {
      QPainterPath arc;
      // arcMoveTo places the start of the path on the arc. Without it arcTo would first draw a
      // line from the path's origin (0, 0) to that point. Both take plain degrees, unlike drawArc
      // with its sixteenths.
      arc.arcMoveTo(QRectF(4, 4.5, 16, 16), 60);
      arc.arcTo(QRectF(4, 4.5, 16, 16), 60, 300);
      p.drawPath(arc);
      p.drawPolyline(QPolygonF({QPointF(15, 3), QPointF(16.3, 6.5), QPointF(12.8, 7.8)}));
      break;
    }
    case Icon::arrowOutward:
      p.drawLine(QPointF(6, 18), QPointF(18, 6));
      p.drawPolyline(QPolygonF({QPointF(8.5, 6), QPointF(18, 6), QPointF(18, 15.5)}));
      break;
    case Icon::frame:
      p.drawRect(QRectF(4.5, 4.5, 15, 15));
      break;
    case Icon::textTitle:
      p.drawLine(QPointF(5, 5.5), QPointF(19, 5.5));
      p.drawLine(QPointF(12, 5.5), QPointF(12, 19.5));
      break;
    case Icon::bell:
    case Icon::bellOff: {
      QPainterPath b;
      b.moveTo(5, 17);
      b.lineTo(19, 17);
      b.lineTo(17.5, 15);
      b.lineTo(17.5, 10.5);
      b.cubicTo(17.5, 7, 15, 4.5, 12, 4.5);
      b.cubicTo(9, 4.5, 6.5, 7, 6.5, 10.5);
      b.lineTo(6.5, 15);
      b.closeSubpath();
      p.drawPath(b);
      p.drawLine(QPointF(10.5, 20), QPointF(13.5, 20));
      if (icon == Icon::bellOff) p.drawLine(QPointF(4, 4), QPointF(20, 20));
      break;
    }
    case Icon::gauge: {
      QPainterPath arc;
      arc.arcMoveTo(QRectF(3, 5, 18, 18), 200);
      // The negative sweep runs clockwise, from 200 degrees over the top to -20, and leaves the
      // lowest 140 degrees open. The ellipse's centre (12, 14) is also where the needle starts, so
      // the two have to move together.
      arc.arcTo(QRectF(3, 5, 18, 18), 200, -220);
      p.drawPath(arc);
      p.drawLine(QPointF(12, 14), QPointF(16, 9.5));
      // The brush is set after the arc is drawn, otherwise the dial would be filled from end to
      // end. The pen stays on, which makes the hub 1.3 + 1 = 2.3 units in radius.
      p.setBrush(color);
      p.drawEllipse(QPointF(12, 14), 1.3, 1.3);
      break;
    }
    case Icon::tune:
      p.drawLine(QPointF(4, 7), QPointF(20, 7));
      p.drawLine(QPointF(4, 12), QPointF(20, 12));
      p.drawLine(QPointF(4, 17), QPointF(20, 17));
      p.setBrush(color);
      p.drawEllipse(QPointF(15, 7), 2, 2);
      p.drawEllipse(QPointF(8, 12), 2, 2);
      p.drawEllipse(QPointF(13, 17), 2, 2);
      break;
    case Icon::star: {
      QPolygonF star;
      // Ten corners lie 36 degrees apart, outer ones at radius 9 and inner ones at 4 in turn. The
      // angle starts at -90 degrees, which points up as y grows downwards: i = 0 gives (12, 3.5),
      // i = 1 gives about (14.35, 9.26). drawPolygon joins the last corner to the first.
      for (int i = 0; i < 10; ++i) {
        const double r = i % 2 == 0 ? 9.0 : 4.0;
        const double a = -M_PI / 2 + i * M_PI / 5;
        star << QPointF(12 + r * std::cos(a), 12.5 + r * std::sin(a));
      }
      p.drawPolygon(star);
      break;
    }
    case Icon::bug:
      p.drawEllipse(QRectF(7.5, 8, 9, 12.5));
      p.drawArc(QRectF(9, 4, 6, 6), 0, 180 * 16);
      p.drawLine(QPointF(12, 10.5), QPointF(12, 20));
      // Each pass draws a pair of legs mirrored about x 12, with the outer end one unit higher
      // than the joint: for y = 11 they run from (3.5, 10) to (7.5, 11) and from (20.5, 10) to
      // (16.5, 11). The joints lie at the left and right bounds of the body's ellipse.
      for (double y : {11.0, 14.5, 18.0}) {
        p.drawLine(QPointF(3.5, y - 1), QPointF(7.5, y));
        p.drawLine(QPointF(20.5, y - 1), QPointF(16.5, y));
      }
      break;
    case Icon::lightbulb: {
      QPainterPath bulb;
      bulb.moveTo(9, 16.5);
      bulb.cubicTo(9, 13.5, 5.5, 12.5, 5.5, 9);
      bulb.cubicTo(5.5, 5.2, 8.5, 2.5, 12, 2.5);
      bulb.cubicTo(15.5, 2.5, 18.5, 5.2, 18.5, 9);
      bulb.cubicTo(18.5, 12.5, 15, 13.5, 15, 16.5);
      bulb.closeSubpath();
      p.drawPath(bulb);
      p.drawLine(QPointF(9.5, 19), QPointF(14.5, 19));
      p.drawLine(QPointF(10.5, 21.5), QPointF(13.5, 21.5));
      break;
    }
    case Icon::timer:
      p.drawEllipse(QPointF(12, 13.5), 8, 8);
      p.drawLine(QPointF(9.5, 2.5), QPointF(14.5, 2.5));
      p.drawLine(QPointF(12, 13.5), QPointF(12, 8.5));
      p.drawLine(QPointF(18.5, 6), QPointF(20, 4.5));
      break;
    case Icon::logout:
      p.drawPolyline(QPolygonF({QPointF(10, 3.5), QPointF(4.5, 3.5), QPointF(4.5, 20.5), QPointF(10, 20.5)}));
      p.drawLine(QPointF(9.5, 12), QPointF(20.5, 12));
      p.drawPolyline(QPolygonF({QPointF(16.5, 8), QPointF(20.5, 12), QPointF(16.5, 16)}));
      break;
    case Icon::checklist:
      p.drawPolyline(QPolygonF({QPointF(3, 6.5), QPointF(5, 8.5), QPointF(8.5, 4.5)}));
      p.drawPolyline(QPolygonF({QPointF(3, 15.5), QPointF(5, 17.5), QPointF(8.5, 13.5)}));
      p.drawLine(QPointF(11.5, 6.5), QPointF(21, 6.5));
      p.drawLine(QPointF(11.5, 15.5), QPointF(21, 15.5));
      break;
    case Icon::apartment:
      p.drawRect(QRectF(4.5, 3.5, 10, 17));
      p.drawRect(QRectF(14.5, 9.5, 5, 11));
      for (double y : {7.0, 11.0, 15.0}) {
        p.drawLine(QPointF(7.5, y), QPointF(8.5, y));
        p.drawLine(QPointF(10.5, y), QPointF(11.5, y));
      }
      p.drawLine(QPointF(8.5, 20.5), QPointF(8.5, 18));
      break;
    case Icon::assignment:
      p.drawRoundedRect(QRectF(4.5, 4.5, 15, 17), 2, 2);
      p.drawRoundedRect(QRectF(9, 2.5, 6, 3.5), 1, 1);
      p.drawLine(QPointF(8, 11), QPointF(16, 11));
      p.drawLine(QPointF(8, 14.5), QPointF(16, 14.5));
      p.drawLine(QPointF(8, 18), QPointF(13, 18));
      break;
    case Icon::inbox:
      p.drawRoundedRect(QRectF(3.5, 4.5, 17, 15), 2, 2);
      p.drawPolyline(QPolygonF({QPointF(3.5, 13.5), QPointF(8.5, 13.5), QPointF(10, 16), QPointF(14, 16),
                                QPointF(15.5, 13.5), QPointF(20.5, 13.5)}));
      break;
    case Icon::systemUpdate: {
      QPainterPath device;
      device.addRoundedRect(QRectF(6, 2.5, 12, 19), 2, 2);
      p.drawPath(device);
      p.drawLine(QPointF(12, 7), QPointF(12, 15));
      p.drawLine(QPointF(9, 12), QPointF(12, 15));
      p.drawLine(QPointF(15, 12), QPointF(12, 15));
      p.drawLine(QPointF(10.5, 18.5), QPointF(13.5, 18.5));
      break;
    }
    case Icon::key:
    case Icon::keyOff:
      p.drawEllipse(QPointF(7.5, 12), 4, 4);
      p.drawLine(QPointF(11.5, 12), QPointF(21, 12));
      p.drawLine(QPointF(17.5, 12), QPointF(17.5, 15.5));
      p.drawLine(QPointF(20.5, 12), QPointF(20.5, 15));
      if (icon == Icon::keyOff) p.drawLine(QPointF(4, 4), QPointF(20, 20));
      break;
    case Icon::parcel:
      // The hexagon is the outline of a box seen from a corner. The folded line and the upright
      // below it meet at (12, 12) and divide it into a top and two sides.
      p.drawPolygon(QPolygonF({QPointF(12, 3), QPointF(20.5, 7.5), QPointF(20.5, 16.5), QPointF(12, 21),
                               QPointF(3.5, 16.5), QPointF(3.5, 7.5)}));
      p.drawPolyline(QPolygonF({QPointF(3.5, 7.5), QPointF(12, 12), QPointF(20.5, 7.5)}));
      p.drawLine(QPointF(12, 12), QPointF(12, 21));
      break;
    case Icon::groups:
    case Icon::groupAdd:
      p.drawEllipse(QPointF(8.5, 8), 3.5, 3.5);
      p.drawArc(QRectF(2, 14, 13, 12), 20 * 16, 140 * 16);
      if (icon == Icon::groups) {
        p.drawEllipse(QPointF(16, 8.5), 3, 3);
        p.drawArc(QRectF(12, 14.5, 10, 10), 30 * 16, 110 * 16);
      } else {
        p.drawLine(QPointF(19, 7), QPointF(19, 13));
        p.drawLine(QPointF(16, 10), QPointF(22, 10));
      }
      break;
    case Icon::personRemove:
      p.drawEllipse(QPointF(10, 8), 4, 4);
      p.drawArc(QRectF(2.5, 14.5, 15, 13), 20 * 16, 140 * 16);
      p.drawLine(QPointF(16, 11), QPointF(22, 11));
      break;
    case Icon::deviceOff:
      p.drawRoundedRect(QRectF(6.5, 2.5, 11, 19), 2, 2);
      p.drawLine(QPointF(10.5, 18.5), QPointF(13.5, 18.5));
      p.drawLine(QPointF(3, 3), QPointF(21, 21));
      break;
    case Icon::hourglassOff:
      p.drawLine(QPointF(6, 3), QPointF(18, 3));
      p.drawLine(QPointF(6, 21), QPointF(18, 21));
      p.drawPolyline(QPolygonF({QPointF(7, 3), QPointF(7, 6.5), QPointF(12, 12), QPointF(7, 17.5), QPointF(7, 21)}));
      p.drawPolyline(QPolygonF({QPointF(17, 3), QPointF(17, 6.5), QPointF(12, 12), QPointF(17, 17.5), QPointF(17, 21)}));
      p.drawLine(QPointF(3, 3), QPointF(21, 21));
      break;
    case Icon::help: {
      p.drawEllipse(QPointF(12, 12), 9, 9);
      QPainterPath q;
      q.moveTo(9.5, 9.5);
      q.cubicTo(9.5, 6.5, 14.5, 6.5, 14.5, 9.5);
      q.cubicTo(14.5, 11.5, 12, 11.5, 12, 14);
      p.drawPath(q);
      // Set only after the curve of the question mark is drawn; with a brush in place that open
      // curve would be filled. The dot then needs the brush and goes without the pen to keep its
      // radius of 1.2.
      p.setBrush(color);
      p.setPen(Qt::NoPen);
      p.drawEllipse(QPointF(12, 17), 1.2, 1.2);
      break;
    }
    case Icon::globe:
      p.drawEllipse(QPointF(12, 12), 9, 9);
      p.drawEllipse(QPointF(12, 12), 4, 9);
      p.drawLine(QPointF(3, 12), QPointF(21, 12));
      // The parallels are cut to fit the circle: 4.5 units above the centre it is the root of 81 -
      // 20.25, about 7.8, wide to each side, so lines from 4.5 to 19.5 end just inside the rim.
      p.drawLine(QPointF(4.5, 7.5), QPointF(19.5, 7.5));
      p.drawLine(QPointF(4.5, 16.5), QPointF(19.5, 16.5));
      break;
    case Icon::watch: {
      p.drawEllipse(QPointF(12, 12), 5.5, 5.5);
      p.drawLine(QPointF(12, 9.5), QPointF(12, 12));
      p.drawLine(QPointF(12, 12), QPointF(13.8, 13.2));
      p.drawLine(QPointF(9, 7.5), QPointF(9.8, 3));
      p.drawLine(QPointF(9.8, 3), QPointF(14.2, 3));
      p.drawLine(QPointF(14.2, 3), QPointF(15, 7.5));
      p.drawLine(QPointF(9, 16.5), QPointF(9.8, 21));
      p.drawLine(QPointF(9.8, 21), QPointF(14.2, 21));
      p.drawLine(QPointF(14.2, 21), QPointF(15, 16.5));
      break;
    }
    case Icon::flashOn:
    case Icon::flashOff: {
      QPolygonF bolt;
      bolt << QPointF(13.5, 3) << QPointF(6.5, 13.5) << QPointF(11.5, 13.5) << QPointF(10.5, 21) << QPointF(17.5, 10.5)
           << QPointF(12.5, 10.5) << QPointF(13.5, 3);
      // The bolt is solid when on and only an outline when off. A slash in the same colour would
      // vanish where it crosses a solid bolt.
      if (icon == Icon::flashOn) p.setBrush(color);
      p.drawPolygon(bolt);
      if (icon == Icon::flashOff) p.drawLine(QPointF(4, 4), QPointF(20, 20));
      break;
    }
    case Icon::cameraSwitch: {
      QPainterPath body;
      body.addRoundedRect(QRectF(3, 7, 18, 13), 2.5, 2.5);
      p.drawPath(body);
      p.drawLine(QPointF(9, 7), QPointF(10, 4.5));
      p.drawLine(QPointF(10, 4.5), QPointF(14, 4.5));
      p.drawLine(QPointF(14, 4.5), QPointF(15, 7));
      QPainterPath turn;
      turn.arcMoveTo(QRectF(8.5, 10, 7, 7), 30);
      turn.arcTo(QRectF(8.5, 10, 7, 7), 30, 280);
      p.drawPath(turn);
      p.drawLine(QPointF(15, 11.5), QPointF(15.2, 13.2));
      p.drawLine(QPointF(15.2, 13.2), QPointF(13.4, 13.2));
      break;
    }
    case Icon::bluetooth:
    case Icon::bluetoothSearching:
    case Icon::bluetoothOff: {
      // The searching variant moves the rune 2.5 units to the left, so its right corners go from x
      // 16 to 13.5 and make room for the waves. The other two variants keep it in place.
      const double x = icon == Icon::bluetoothSearching ? -2.5 : 0;
      QPolygonF rune;
      rune << QPointF(7 + x, 7.5) << QPointF(16 + x, 16) << QPointF(12 + x, 20) << QPointF(12 + x, 4)
           << QPointF(16 + x, 8) << QPointF(7 + x, 16.5);
      p.drawPolyline(rune);
      if (icon == Icon::bluetoothSearching) {
        QPainterPath wave;
        wave.arcMoveTo(QRectF(13, 8, 8, 8), 50);
        wave.arcTo(QRectF(13, 8, 8, 8), 50, -100);
        // A second arcMoveTo begins a new part of the path; arcTo alone would join the end of the
        // inner wave to the outer one with a line. Both waves sweep clockwise, evenly above and
        // below y 12.
        wave.arcMoveTo(QRectF(13, 5, 11, 14), 55);
        wave.arcTo(QRectF(13, 5, 11, 14), 55, -110);
        p.drawPath(wave);
      }
      if (icon == Icon::bluetoothOff) p.drawLine(QPointF(4, 4), QPointF(20, 20));
      break;
    }
    case Icon::radar: {
      p.drawEllipse(QPointF(12, 12), 9, 9);
      p.drawEllipse(QPointF(12, 12), 5, 5);
      // The beam goes 6.4 units to the right and 6.4 up, a length of about 9.05, so it ends on the
      // outer ring of radius 9.
      p.drawLine(QPointF(12, 12), QPointF(18.4, 5.6));
      p.setBrush(color);
      p.drawEllipse(QPointF(12, 12), 1.3, 1.3);
      break;
    }
    case Icon::qrCode: {
      for (const QPointF& at : {QPointF(4, 4), QPointF(14, 4), QPointF(4, 14)}) {
        // The brush is cleared at the start of each pass because the pass before left it solid.
        // After the last pass it stays solid, and the four small squares below the loop rely on
        // that.
        p.setBrush(Qt::NoBrush);
        p.drawRect(QRectF(at, QSizeF(6, 6)));
        p.setBrush(color);
        p.drawRect(QRectF(at + QPointF(2, 2), QSizeF(2, 2)));
      }
      p.drawRect(QRectF(14, 14, 2, 2));
      p.drawRect(QRectF(18, 18, 2, 2));
      p.drawRect(QRectF(18, 14, 2, 2));
      p.drawRect(QRectF(14, 18, 2, 2));
      break;
    }
    // Calls.
    case Icon::callEnd: {
      // The handset lying down (hanging up).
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
      // Here the handset is filled and stroked as well: the pen is still on, so the shape grows by
      // a unit all round and its corners come out rounded.
      p.setBrush(color);
      p.drawPath(h);
      break;
    }
    case Icon::micOff:
      p.drawRoundedRect(QRectF(9, 3, 6, 11), 3, 3);
      p.drawArc(QRectF(5.5, 6, 13, 11.5), 180 * 16, 180 * 16);
      p.drawLine(QPointF(12, 17.5), QPointF(12, 21));
      p.drawLine(QPointF(4, 4), QPointF(20, 20));
      break;
    case Icon::hearing:
      p.drawArc(QRectF(6, 3, 12, 12), 0, 200 * 16);
      p.drawLine(QPointF(18, 9), QPointF(15, 15));
      p.drawArc(QRectF(10, 13.5, 6, 7), 270 * 16, 180 * 16);
      p.drawArc(QRectF(9.5, 7, 5, 5), 30 * 16, 200 * 16);
      break;
    case Icon::volumeUp:
      p.drawPolygon(QPolygonF({QPointF(4, 9.5), QPointF(8, 9.5), QPointF(12.5, 5.5), QPointF(12.5, 18.5),
                               QPointF(8, 14.5), QPointF(4, 14.5)}));
      p.drawArc(QRectF(11, 8.5, 6, 7), -60 * 16, 120 * 16);
      p.drawArc(QRectF(11, 5, 10, 14), -60 * 16, 120 * 16);
      break;
    case Icon::screenShare:
    case Icon::stopScreenShare:
    case Icon::desktop:
      p.drawRoundedRect(QRectF(3, 4.5, 18, 12), 1.5, 1.5);
      p.drawLine(QPointF(8, 20), QPointF(16, 20));
      p.drawLine(QPointF(12, 16.5), QPointF(12, 20));
      // The three icons share the monitor and its stand. `desktop` matches neither branch and
      // keeps an empty screen.
      if (icon == Icon::screenShare) {
        p.drawLine(QPointF(12, 13.5), QPointF(12, 7.5));
        p.drawPolyline(QPolygonF({QPointF(9.5, 10), QPointF(12, 7.5), QPointF(14.5, 10)}));
      } else if (icon == Icon::stopScreenShare) {
        p.drawLine(QPointF(9.5, 8), QPointF(14.5, 13));
        p.drawLine(QPointF(14.5, 8), QPointF(9.5, 13));
      }
      break;
    case Icon::window:
      p.drawRoundedRect(QRectF(3.5, 4.5, 17, 15), 1.5, 1.5);
      p.drawLine(QPointF(3.5, 8.5), QPointF(20.5, 8.5));
      break;
    case Icon::info:
    case Icon::errorOutline:
      p.drawEllipse(QPointF(12, 12), 9, 9);
      if (icon == Icon::info) {
        p.drawLine(QPointF(12, 11), QPointF(12, 16.5));
        // A point is painted with the pen alone: with its round cap it becomes a dot two units
        // wide, the same as the stroke beside it. No brush is needed, and with the pen off it
        // would not show.
        p.drawPoint(QPointF(12, 7.8));
      } else {
        p.drawLine(QPointF(12, 7), QPointF(12, 13));
        p.drawPoint(QPointF(12, 16.5));
      }
      break;
    case Icon::soundWave:
      for (int i = 0; i < 5; ++i) {
        // The half heights for i from 0 to 4 are 2.5, 4.5, 7, 4.5 and 2.5, at x 4, 8, 12, 16 and
        // 20: a symmetric group of bars centred on the grid.
        const double h = (i == 2) ? 7 : (i % 2 ? 4.5 : 2.5);
        p.drawLine(QPointF(4 + i * 4, 12 - h), QPointF(4 + i * 4, 12 + h));
      }
      break;
    case Icon::callOutgoing:
    case Icon::callIncoming:
    case Icon::callMissed:
      if (icon == Icon::callOutgoing) {
        p.drawLine(QPointF(6, 18), QPointF(18, 6));
        p.drawPolyline(QPolygonF({QPointF(10, 6), QPointF(18, 6), QPointF(18, 14)}));
      } else if (icon == Icon::callIncoming) {
        p.drawLine(QPointF(18, 6), QPointF(6, 18));
        p.drawPolyline(QPolygonF({QPointF(6, 10), QPointF(6, 18), QPointF(14, 18)}));
      } else {
        p.drawPolyline(QPolygonF({QPointF(4, 8), QPointF(11, 15), QPointF(20, 6)}));
        p.drawPolyline(QPolygonF({QPointF(4, 13), QPointF(4, 8), QPointF(9, 8)}));
      }
      break;
    case Icon::attach: {
      // A paperclip: three strands joined by round bends, laid on the diagonal.
      p.translate(12, 12);
      p.rotate(45);
      p.translate(-12, -12);
      QPainterPath clip;
      clip.moveTo(15.5, 8.5);
      clip.lineTo(15.5, 17);
      // Each bend starts where the strand before it ends: this ellipse is at (15.5, 17) at 0
      // degrees and, after half a turn clockwise through the bottom, at (8.5, 17). If a strand's
      // end and its bend stop matching, arcTo adds a stray connecting line.
      clip.arcTo(QRectF(8.5, 13.5, 7, 7), 0, -180);
      clip.lineTo(8.5, 6.5);
      clip.arcTo(QRectF(8.5, 4, 5, 5), 180, -180);
      clip.lineTo(13.5, 16);
      clip.arcTo(QRectF(10.5, 14.5, 3, 3), 0, -180);
      clip.lineTo(10.5, 8.5);
      p.drawPath(clip);
      break;
    }
    case Icon::mood:
      p.drawEllipse(QPointF(12, 12), 9, 9);
      p.drawArc(QRectF(7.5, 8.5, 9, 8), 205 * 16, 130 * 16);
      p.setPen(Qt::NoPen);
      p.setBrush(color);
      p.drawEllipse(QPointF(9, 9.8), 1.3, 1.3);
      p.drawEllipse(QPointF(15, 9.8), 1.3, 1.3);
      break;
    case Icon::send:
      p.setPen(Qt::NoPen);
      p.setBrush(color);
      // The last three corners cut a wedge into the left side, from (3, 13.8) in to (14, 12) and
      // back to (3, 10.2). The polygon closes itself up to (3, 4), and the wedge stays free of
      // colour.
      p.drawPolygon(QPolygonF({QPointF(3, 4), QPointF(21.5, 12), QPointF(3, 20), QPointF(3, 13.8),
                               QPointF(14, 12), QPointF(3, 10.2)}));
      break;
    case Icon::stop:
      p.setPen(Qt::NoPen);
      p.setBrush(color);
      p.drawRoundedRect(QRectF(6, 6, 12, 12), 2, 2);
      break;
    case Icon::smartphone:
      p.drawRoundedRect(QRectF(6.5, 2.5, 11, 19), 2, 2);
      p.drawLine(QPointF(10.5, 18.5), QPointF(13.5, 18.5));
      break;
    case Icon::devices:
      p.drawRoundedRect(QRectF(2.5, 4.5, 12, 9.5), 1.2, 1.2);
      p.drawLine(QPointF(8.5, 14), QPointF(8.5, 18.5));
      p.drawLine(QPointF(5.5, 18.5), QPointF(12, 18.5));
      p.drawRoundedRect(QRectF(16.5, 8.5, 5, 11.5), 1.2, 1.2);
      break;
    case Icon::subdirectory: {
      QPainterPath line;
      line.moveTo(6, 4);
      line.lineTo(6, 12);
      line.quadTo(6, 16, 10, 16);
      line.lineTo(19, 16);
      p.drawPath(line);
      p.drawPolyline(QPolygonF({QPointF(15, 12), QPointF(19, 16), QPointF(15, 20)}));
      break;
    }
    case Icon::forward: {
      QPainterPath line;
      line.moveTo(4, 19);
      line.lineTo(4, 15.5);
      line.cubicTo(4, 11.5, 7, 9, 11, 9);
      line.lineTo(19.5, 9);
      p.drawPath(line);
      p.drawPolyline(QPolygonF({QPointF(15.5, 5), QPointF(19.5, 9), QPointF(15.5, 13)}));
      break;
    }
    case Icon::checkCircleFilled: {
      // The check is cut out of the disc, so it reads on any fill under it.
      QPainterPath tick;
      tick.moveTo(7.5, 12.5);
      tick.lineTo(10.5, 15.5);
      tick.lineTo(16.5, 9);
      QPainterPathStroker stroker;
      stroker.setWidth(2.2);
      stroker.setCapStyle(Qt::RoundCap);
      stroker.setJoinStyle(Qt::RoundJoin);
      QPainterPath disc;
      // The radius is 10 because there is no pen here: the stroked circles of radius 9, such as
      // the one of `addCircle`, also reach 10 with half their pen, so filled and outlined circles
      // look equally large.
      disc.addEllipse(QPointF(12, 12), 10, 10);
      p.setPen(Qt::NoPen);
      p.setBrush(color);
      p.drawPath(disc.subtracted(stroker.createStroke(tick)));
      break;
    }
    case Icon::addCircle:
      p.drawEllipse(QPointF(12, 12), 9, 9);
      p.drawLine(QPointF(12, 8), QPointF(12, 16));
      p.drawLine(QPointF(8, 12), QPointF(16, 12));
      break;
    // The action sheets.
    case Icon::reply: {
      QPainterPath line;
      line.moveTo(20, 19);
      line.lineTo(20, 15.5);
      line.cubicTo(20, 11.5, 17, 9, 13, 9);
      line.lineTo(4.5, 9);
      p.drawPath(line);
      p.drawPolyline(QPolygonF({QPointF(8.5, 5), QPointF(4.5, 9), QPointF(8.5, 13)}));
      break;
    }
    case Icon::copy:
      p.drawRoundedRect(QRectF(9, 8.5, 11, 12.5), 2, 2);
      // The rear sheet is left open where the front one covers it, from (15, 5) round to (5.5,
      // 16.5). With no fill, a complete outline would be seen through the front sheet.
      p.drawPolyline(QPolygonF({QPointF(5.5, 16.5), QPointF(4.5, 16.5), QPointF(4.5, 3.5), QPointF(15, 3.5),
                                QPointF(15, 5)}));
      break;
    case Icon::share:
      // The lines stop at the rings and do not run to their centres, since the rings are hollow:
      // (8.2, 10.8) is about 2.5 units from the centre (6, 12), which is the ring's radius.
      p.drawLine(QPointF(8.2, 10.8), QPointF(15.8, 6.7));
      p.drawLine(QPointF(8.2, 13.2), QPointF(15.8, 17.3));
      p.drawEllipse(QPointF(18, 5.5), 2.5, 2.5);
      p.drawEllipse(QPointF(6, 12), 2.5, 2.5);
      p.drawEllipse(QPointF(18, 18.5), 2.5, 2.5);
      break;
    case Icon::markChatRead:
    case Icon::notes:
    case Icon::notesOff: {
      QPainterPath bubble;
      bubble.moveTo(6, 4);
      bubble.lineTo(18, 4);
      bubble.quadTo(21, 4, 21, 7);
      bubble.lineTo(21, 14);
      bubble.quadTo(21, 17, 18, 17);
      bubble.lineTo(9, 17);
      bubble.lineTo(4.5, 20.5);
      bubble.lineTo(4.5, 16.5);
      bubble.quadTo(3, 15.5, 3, 14);
      bubble.lineTo(3, 7);
      bubble.quadTo(3, 4, 6, 4);
      p.drawPath(bubble);
      if (icon == Icon::markChatRead) {
        p.drawPolyline(QPolygonF({QPointF(8, 10.5), QPointF(11, 13.5), QPointF(16.5, 8)}));
      } else {
        p.drawLine(QPointF(7.5, 8.5), QPointF(16.5, 8.5));
        p.drawLine(QPointF(7.5, 12.5), QPointF(13.5, 12.5));
        // The slash belongs to the branch with the lines of text, so `notesOff` is the `notes`
        // icon crossed out, while `markChatRead` has a check in the bubble instead.
        if (icon == Icon::notesOff) p.drawLine(QPointF(2.5, 2.5), QPointF(21.5, 21.5));
      }
      break;
    }
    case Icon::archive:
    case Icon::unarchive:
      p.drawRoundedRect(QRectF(3, 4, 18, 4.5), 1, 1);
      p.drawPolyline(QPolygonF({QPointF(4.5, 8.5), QPointF(4.5, 20), QPointF(19.5, 20), QPointF(19.5, 8.5)}));
      if (icon == Icon::archive) {
        p.drawLine(QPointF(10, 12.5), QPointF(14, 12.5));
      } else {
        p.drawLine(QPointF(12, 17.5), QPointF(12, 11.5));
        p.drawPolyline(QPolygonF({QPointF(9.5, 14), QPointF(12, 11.5), QPointF(14.5, 14)}));
      }
      break;
    case Icon::arrowUpward:
      p.drawLine(QPointF(12, 20), QPointF(12, 4.5));
      p.drawPolyline(QPolygonF({QPointF(6, 10.5), QPointF(12, 4.5), QPointF(18, 10.5)}));
      break;
    case Icon::arrowDownward:
      p.drawLine(QPointF(12, 4), QPointF(12, 19.5));
      p.drawPolyline(QPolygonF({QPointF(6, 13.5), QPointF(12, 19.5), QPointF(18, 13.5)}));
      break;
    case Icon::pushPinOutline: {
      QPainterPath pin;
      pin.moveTo(8, 3.5);
      pin.lineTo(16, 3.5);
      pin.lineTo(15, 5.5);
      pin.lineTo(15, 10.5);
      pin.lineTo(18, 14);
      pin.lineTo(18, 15.5);
      pin.lineTo(6, 15.5);
      pin.lineTo(6, 14);
      pin.lineTo(9, 10.5);
      pin.lineTo(9, 5.5);
      pin.closeSubpath();
      p.drawPath(pin);
      p.drawLine(QPointF(12, 15.5), QPointF(12, 21));
      break;
    }
    case Icon::sideRail:
      p.drawRoundedRect(QRectF(3, 4.5, 18, 15), 2, 2);
      p.drawLine(QPointF(9, 4.5), QPointF(9, 19.5));
      p.setPen(Qt::NoPen);
      p.setBrush(color);
      // The dots are centred at x 6, the middle of the rail between the frame at 3 and the divider
      // at 9. They come last because the pen is off from here on.
      for (double y : {8.5, 12.0, 15.5}) p.drawEllipse(QPointF(6, y), 1.2, 1.2);
      break;
  }
  p.restore();
}

// Returns the icon as a pixmap that is laid out as `size` by `size` but holds twice as many pixels
// each way, so it stays sharp on dense screens. `size` must be positive: zero gives a null pixmap,
// on which nothing can be painted. Off the application's thread, or before the application object
// exists, it skips the cache and draws the icon afresh at each call.
QPixmap iconPixmap(Icon icon, int size, const QColor& color) {
  // A screen asks for the same few pictures again and again (each rebuild of its tabs, every
  // kebab and close button): drawn once, then shared. Pixmaps, and their cache, belong to the
  // application's thread.
  const bool cached = QCoreApplication::instance() != nullptr &&
                      QThread::currentThread() == QCoreApplication::instance()->thread();
  // The key names everything the picture depends on: the icon's number, the size and the colour
  // with its alpha, written in hexadecimal. A new parameter that changes the drawing must be added
  // here, or callers would get a picture made for other values. The prefix keeps these entries
  // apart from others in the cache, which the whole application shares.
  const QString key = cached ? QStringLiteral("kivIcon/%1/%2/%3")
                                   .arg(static_cast<int>(icon))
                                   .arg(size)
                                   .arg(static_cast<quint64>(color.rgba64()), 0, 16)
                             : QString();
  QPixmap kept;
  // A hit hands out a pixmap that shares its data with the cached one; Qt copies the data only
  // when someone changes it. Qt may drop entries when the cache is full, and then the icon is
  // simply drawn again.
  if (cached && QPixmapCache::find(key, &kept)) return kept;
  QPixmap pixmap(size * 2, size * 2);
  // A new pixmap's contents are undefined until it is filled, and paintIcon covers only the
  // strokes and fills, so the rest has to be made transparent first.
  pixmap.fill(Qt::transparent);
  {
    // The inner block ends the painter before the pixmap is changed, cached or returned; a pixmap
    // should not be altered or handed on while a painter is still active on it.
    QPainter p(&pixmap);
    paintIcon(p, icon, QRectF(0, 0, size * 2, size * 2), color);
  }
  // Set after painting on purpose. With the ratio already at 2 the painter would count in logical
  // units, and the box of size * 2 would be twice too large. For size 24 the pixmap has 48 by 48
  // pixels, the icon is drawn at scale 2, and the result takes up 24 by 24.
  pixmap.setDevicePixelRatio(2);
  // The outcome of the insert is not needed: if the cache does not take the pixmap, the caller
  // still receives it, and the next call draws it again.
  if (cached) QPixmapCache::insert(key, pixmap);
  return pixmap;
}

}  // namespace kiv::messenger
