#pragma once
// The sidebar beside the workspace, with a draggable boundary: the width is the stored
// preference, clamped to the window on every layout.
#include <QPointer>
#include <QWidget>

#include "workspace/layout_preferences.h"

namespace kiv::messenger {

class ResizableSidebarLayout : public QWidget {
  Q_OBJECT
 public:
  static constexpr double kHandleWidth = 9;

  ResizableSidebarLayout(SidebarWidthController* widths, QWidget* sidebar, QWidget* workspace,
                         QWidget* parent = nullptr);

  QWidget* sidebarBox() const { return box_; }
  QWidget* handle() const { return handle_; }
  QWidget* workspace() const { return workspace_; }
  // The sidebar width for the current size.
  double sidebarWidth() const;
  // Puts a new content into the sidebar box (the previous one is handed back, not deleted).
  QWidget* takeSidebar();
  void setSidebar(QWidget* sidebar);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void relayout();

  QPointer<SidebarWidthController> widths_;
  QWidget* box_;
  QWidget* divider_;
  QWidget* workspace_;
  QWidget* handle_;
  bool dragging_ = false;
  double lastX_ = 0;
};

}  // namespace kiv::messenger
