#pragma once
// The few line icons the shared views draw, painted as paths so they scale with the text and
// take any colour.
#include <QColor>
#include <QPixmap>
#include <QRectF>

class QPainter;

namespace kiv::messenger {

enum class Icon { robot, cloudOff, sync, pushPin, notificationsOff, refresh, arrowBack, arrowDown, close, addReaction,
                  shield, lock, paste, add, deleteOutline };

void paintIcon(QPainter& painter, Icon icon, const QRectF& box, const QColor& color);
// The icon as a square picture of `size` logical pixels, sharp up to twice the density: for
// buttons, which show pictures rather than paint.
QPixmap iconPixmap(Icon icon, int size, const QColor& color);

}  // namespace kiv::messenger
