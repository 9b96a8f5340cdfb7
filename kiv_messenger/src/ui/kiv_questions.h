#pragma once
// The one way the program asks: menus, questions, messages, its own dialogs and file dialogs.
// Each runs a window made on the heap in a loop of its own and holds it by a QPointer. The page
// that owns the window may be deleted inside that loop (an ended session replaces the page, a
// rebound bubble rebuilds its rows): the window goes with it and counts as dismissed. A window
// made over the main window rather than the asking widget is dismissed when the asking widget
// goes (a rebuilt form replaces its selects while a chooser is open). Callers act afterwards on
// what they captured before asking (an id, never a row index) and re-check their own page.
#include <functional>
#include <optional>

#include <QColor>
#include <QPoint>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <qcoro/qcorotask.h>

class QDialog;
class QMenu;
class QWidget;

namespace kiv::messenger {

// A menu's window without a frame and with a see-through background, so the style's rounded
// corners show the desktop behind them instead of a dark square. execKivMenu does it itself;
// menus shown otherwise (the tray's) call it.
void roundKivMenuCorners(QMenu* menu);
// Runs a menu made on the heap, then deletes it. The chosen action's data; none when nothing
// was chosen or the menu went.
std::optional<QVariant> execKivMenu(QMenu* menu, const QPoint& at);

// A dialog over the window outlives the widget that asked; what that widget would do with the
// answer is gone with it, so the dialog is dismissed (answer: none) when `asker` goes.
void dismissWithAsker(QDialog* dialog, QWidget* asker);

// Runs a dialog made on the heap modally under a KivOverlayCover and returns its result:
// Rejected when it went while open, or when `asker` (the widget that asks, when the dialog's
// parent is its window) went. It is deleted later, so an accepted dialog's fields can still be
// read right after.
int execKivDialog(QDialog* dialog, QWidget* asker = nullptr);

struct KivQuestion {
  QString title;  // the window's title and the heading
  QString text;   // under the heading; shown as typed, never as markup
  QString yes;    // the answering button
  QString no;     // the dismissing button; empty for a message with `yes` alone
  bool destructive = false;
  QString objectName;
};

// Opens a dialog made on the heap without a loop of its own and awaits how it ended: its result,
// or Rejected when it went while open or when `asker` went. The answer is handed over by a
// direct connection (a resume queued with the dialog as its context goes with a dialog freed
// on close), and the dialog is freed only afterwards, later, so an accepted dialog's fields can
// still be read right after. The one way to await a window: never a qCoro() on its signals.
QCoro::Task<int> awaitKivDialog(QDialog* dialog, QWidget* asker = nullptr);

// The kit's question: the bold title over the text, a flat `no` and a filled `yes` on the right,
// filled in the error colour when `destructive`. True only when `yes` was clicked; false when
// `over` goes while it is open.
bool askKivQuestion(QWidget* over, const KivQuestion& question);
// The same question opened without a loop of its own (the caller awaits the answer). No when
// the window or `over` goes.
QCoro::Task<bool> askKivQuestionLater(QWidget* over, KivQuestion question);

// A question whose yes destroys or removes something, asked in a loop of its own: the kit's
// question with its `yes` filled with `colour`. Object
// names: `name` + "Dialog", "Title", "Body", "Cancel", and `yesName`.
struct KivConfirm {
  QString name;
  QString yesName;
  QString title;
  QString text;
  QString no;
  QString yes;
  QColor colour;
  // The title inset like a sheet's heading rather than flush with the text.
  bool sheetTitle = false;
};

// True for yes, false for no; none when dismissed otherwise (Escape, the window's close, `over`
// gone).
std::optional<bool> askKivConfirm(QWidget* over, const KivConfirm& confirm);

// The chosen existing files (at most one unless `multiple`); empty when dismissed.
QStringList askKivOpenFiles(QWidget* over, const QString& title, const QString& filter, bool multiple = false);
// The chosen path to write; empty when dismissed.
QString askKivSaveFile(QWidget* over, const QString& title, const QString& suggestedName, const QString& filter);

// Closes every open menu and rejects every open modal dialog, then runs `then` once all their
// loops have returned: at once when none runs. The frame replaces its content this way.
void dismissKivQuestions(std::function<void()> then);

}  // namespace kiv::messenger
