#pragma once
// A yes-or-no question over a window: the title over the text, the "no" button on the left and
// the filled "yes" button on the right. The dialog is made on the heap and opened, never run in
// a loop of its own: the window may go while it is up, and the answer is then no.
#include <QString>
#include <qcoro/qcorotask.h>

class QWidget;

namespace kiv::messenger {

// True only on the "yes" button. `name` is the dialog's object name.
QCoro::Task<bool> askYesNo(QWidget* over, QString title, QString text, QString no, QString yes, QString name);

}  // namespace kiv::messenger
