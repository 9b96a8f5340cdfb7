#pragma once
// A row of controls wider than its place (filter pills, tabs) scrolls sideways instead of being
// squeezed or running off the edge.
#include <QScrollArea>

namespace kiv::messenger {

class KivIconButton;

// The row scrolls with either wheel direction (a touchpad's pixels as they come) and with round
// arrows that show at an edge beyond which more of the row lies ("<name>Left", "<name>Right");
// each takes a step of half the view. While the row overflows, the arrows get lanes of their own
// beside the view, so they never cover what the row holds, and the row's end padding shrinks to
// a small gap. No scroll bar.
class KivSideScroll : public QScrollArea {
 public:
  KivSideScroll(const QString& arrowsName, int endPadding, QWidget* parent = nullptr);
  // The row: a widget whose layout's left and right margins this area sets.
  void setRow(QWidget* row);

 protected:
  void wheelEvent(QWheelEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  // Reserves or frees the lanes and shows the arrows where more lies; after the row changes.
  void placeEdges();

 private:
  KivIconButton* moreLeft_;
  KivIconButton* moreRight_;
  int endPadding_;
};

}  // namespace kiv::messenger
