#pragma once
// A row of controls wider than its place (filter pills, tabs) scrolls sideways instead of being
// squeezed or running off the edge; a dialog's or sheet's body scrolls only past its height cap.
#include <chrono>
#include <optional>
#include <vector>

#include <QScrollArea>

class QGraphicsOpacityEffect;

#include "async/scheduler.h"

namespace kiv::messenger {

class KivIconButton;

// The row scrolls with either wheel direction (a touchpad's pixels as they come) and with round
// arrows that show at an edge beyond which more of the row lies ("<name>Left", "<name>Right").
// While the row overflows, the arrows get lanes of their own beside the view, so they never cover
// what the row holds, and the row's end padding shrinks to a small gap. The view runs up to the
// right arrow's lane: a control it cannot show whole shows its start there, fading out toward the
// edge, as a sign that the row goes on. An arrow brings the next control that is not fully shown
// wholly into view with a control's start at the view's left edge, so at rest no control shows
// cut at the left. A wheel turn or a drag moves the row freely; once it has rested for
// kSettleAfter, a control cut at the left edge is brought to whichever of its start and the next
// control's start lies nearer. No scroll bar.
class KivSideScroll : public QScrollArea {
 public:
  static constexpr std::chrono::milliseconds kSettleAfter{160};

  KivSideScroll(const QString& arrowsName, int endPadding, QWidget* parent = nullptr,
                async::Scheduler& clock = async::Scheduler::real());
  // The row: a widget whose layout's left and right margins this area sets.
  void setRow(QWidget* row);
  // Scrolls just far enough that the row's control `piece` shows whole, stopping on a control's
  // start; a control left cut at the left edge goes out of view.
  void reveal(QWidget* piece);
  // Moves a control cut at the left edge (the row refilled under a kept position) out of view,
  // so the edge rests on a whole control's start and the ones in view stay.
  void settleLeftEdge();

 protected:
  void wheelEvent(QWheelEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  // Reserves or frees the lanes and shows the arrows where more lies; after the row changes.
  void placeEdges();
  // The row moved freely (a wheel turn, a drag let go): it settles once it rests.
  void settleLater();
  // A drag holds the row: nothing settles under the pointer.
  void holdStill();

 private:
  // The row's shown controls, left to right.
  std::vector<QWidget*> pieces() const;
  // Where the view must start so that pieces()[index] shows whole.
  int startShowing(const std::vector<QWidget*>& row, std::size_t index) const;
  void step(bool forward);
  // Moves a control cut at the left edge wholly in or out of view, whichever is nearer.
  void settle();
  // How wide the view is with the row scrolled to `value`.
  int shownWidth(int value) const;
  // Fades out the control the view's right edge cuts, or nothing when none is cut.
  void fadeCutEnd();
  void moveTo(int value);

  KivIconButton* moreLeft_;
  KivIconButton* moreRight_;
  QGraphicsOpacityEffect* fade_;
  int endPadding_;
  // The place an arrow or a reveal is moving the row to.
  std::optional<int> heading_;
  async::Timer settling_;
};

// The scrolled body of a dialog or sheet: asks for its page's whole height, up to `maxHeight`,
// and scrolls only beyond it. The page is measured whenever its place asks (fonts and style
// sheets reach a page's fields only once it is shown, so a measure taken while building it is
// short) and again whenever the page's layout or the area's width changes. It never scrolls
// sideways: it is at least as wide as its page can be laid out (a least width belongs on the
// page, as setMinimumWidth on the area would override that). The page is placed as
// placeScrollPage places it.
class KivFittedScroll : public QScrollArea {
 public:
  KivFittedScroll(QWidget* page, int maxHeight, QWidget* parent = nullptr);
  // In a column that shares its height out (a form above actions that must stay in view), the
  // area still asks for its page's height but takes less when given less, and scrolls.
  void setYieldsHeight(bool yields) {
    yieldsHeight_ = yields;
    updateGeometry();
  }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  bool event(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  // Grows the window the area lies in by what the area lacks of its measure; a window already
  // placed keeps its centre.
  void growWindow(bool keepCentre);
  // The least width the page's layout and its own minimum allow.
  int leastPageWidth() const;
  // The page's height at the width it is shown at, and the area's for it, capped.
  int pageHeight() const;
  int fittedHeight() const;
  // The area's width for a page that wide.
  int widthFor(int pageWidth) const;
  int maxHeight_;
  bool yieldsHeight_ = false;
  int measuredWidth_ = -1;
};

}  // namespace kiv::messenger
