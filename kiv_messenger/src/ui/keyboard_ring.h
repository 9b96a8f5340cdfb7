#pragma once
// The one mark of where the keyboard is: a 2-px ring in the theme's primary, with no fill, since
// it lies over the texts it marks and a fill would dim them.
#include <QRectF>

class QPainter;
class QWidget;

namespace kiv::messenger {

// Paints the ring just inside `box`, in the colours of the theme `themed` is placed under. A
// radius below zero rounds it as a row is: up to 12 px, never past half its height.
void paintKivKeyboardRing(QPainter& painter, const QWidget* themed, const QRectF& box, double radius = -1);

}  // namespace kiv::messenger
