#pragma once
// The parts of a modal sheet's content (shown with showKivModalSheet): its heading, a column of
// rows that scrolls, the look of a destructive row and the close from inside the sheet.
#include <QDialog>

class QColor;
class QLabel;
class QPushButton;
class QScrollArea;
class QString;
class QVBoxLayout;
class QWidget;

namespace kiv::messenger {

// The bold heading, a step larger than the rows' text: plain text, inset 20 at the sides, 4 above
// and `below` under it.
QLabel* kivSheetTitle(const QString& name, const QString& text, QWidget* parent, int below = 8);

// Rows in one column that scrolls when taller than the sheet, the sheet's glass showing
// through. Add the rows to `rows`, then `finish`.
struct KivSheetColumn {
  QScrollArea* scroll = nullptr;
  QWidget* page = nullptr;
  QVBoxLayout* rows = nullptr;
  // Closes the rows with a stretch and gives the column the room left in `outer`.
  void finish(QVBoxLayout* outer) const;
};
KivSheetColumn kivSheetColumn(QWidget* sheet);

// A row that destroys or removes something: its text in `colour`.
void markKivSheetRowDestructive(QPushButton* row, const QColor& colour);

// Ends the modal sheet that holds `content` with `result`.
void closeKivSheetOf(QWidget* content, int result = QDialog::Accepted);

}  // namespace kiv::messenger
