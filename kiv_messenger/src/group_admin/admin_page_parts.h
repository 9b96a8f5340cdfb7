#pragma once
// The parts every group administration page is made of beside the kit's page frame: the centred
// text of an empty or failed load and the muted colour of secondary text.
#include <QColor>
#include <QString>

class QLabel;
class QWidget;

namespace kiv::messenger {

// Plain, centred, wrapped text with 16 px around it.
QLabel* adminCentreLabel(const QString& name, QWidget* parent);
// Secondary text (subtitles, ids, hints): the theme's muted on-surface colour.
QColor adminMutedColour(const QWidget* widget);
// The same as a style sheet colour, its alpha kept.
QString adminMutedCss(const QWidget* widget);

}  // namespace kiv::messenger
