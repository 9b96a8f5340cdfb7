#pragma once
// The few line icons the shared views draw, painted as paths so they scale with the text and
// take any colour.
#include <QColor>
#include <QRectF>

class QPainter;

namespace kiv::messenger {

enum class Icon { robot, cloudOff, sync, pushPin, notificationsOff, refresh, arrowBack, arrowDown, close };

void paintIcon(QPainter& painter, Icon icon, const QRectF& box, const QColor& color);

}  // namespace kiv::messenger
