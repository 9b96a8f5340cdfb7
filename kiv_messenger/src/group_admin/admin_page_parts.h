#pragma once
// The parts every group administration page is made of: the header with its back arrow and
// title, the centred progress bar of a pending load and the centred text of an empty or failed
// one.
#include <QColor>
#include <QString>

class QHBoxLayout;
class QLabel;
class QWidget;

namespace kiv::messenger {

struct AdminPageHeader {
  QWidget* bar;
  QHBoxLayout* row;  // buttons the page adds go after the title
  QLabel* title;
};

// A 56 px bar with the back arrow and the title, made as the page's child.
AdminPageHeader adminPageHeader(QWidget* page, const QString& title);
// A page holding an indeterminate progress bar in its middle.
QWidget* adminProgressPage(QWidget* parent);
// Plain, centred, wrapped text with 16 px around it.
QLabel* adminCentreLabel(const QString& name, QWidget* parent);
// Secondary text (subtitles, ids, hints): the theme's muted on-surface colour.
QColor adminMutedColour(const QWidget* widget);
// The same as a style sheet colour, its alpha kept.
QString adminMutedCss(const QWidget* widget);

}  // namespace kiv::messenger
