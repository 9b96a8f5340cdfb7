#pragma once
// The line icons only the call screens draw, in the style of the shared icon set (which they
// fall back to for the icons it has).
#include <QColor>
#include <QPixmap>
#include <QRectF>

#include "ui/icons.h"

class QPainter;

namespace quorvale {

enum class CallIcon {
  // From the shared set.
  phone, mic, person, people, expandMore,
  // The call screens' own.
  callEnd, micOff, hearing, volumeUp, screenShare, stopScreenShare, desktop, window, info, linkOff,
  soundWave, callOutgoing, callIncoming, callMissed, errorOutline,
};

void paintCallIcon(QPainter& painter, CallIcon icon, const QRectF& box, const QColor& color);
// The icon as a square picture of `size` logical pixels, sharp up to twice the density.
QPixmap callIconPixmap(CallIcon icon, int size, const QColor& color);

}  // namespace quorvale
