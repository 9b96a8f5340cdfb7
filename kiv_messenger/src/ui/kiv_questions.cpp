#include "ui/kiv_questions.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QPushButton>

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "async/completion.h"
#include "ui/kiv_sheet.h"
#include "ui/shared_components.h"
#include "ui/theme_access.h"
#include "widgets/route_observer.h"

namespace kiv::messenger {

namespace {

// The menus and dialogs whose loops run now, innermost last, and what waits for them all to
// return.
struct OpenQuestions {
  std::vector<QPointer<QWidget>> windows;
  std::vector<std::function<void()>> waiting;
};

OpenQuestions& openQuestions() {
  static OpenQuestions open;
  return open;
}

void runWaitingIfSettled() {
  auto& open = openQuestions();
  if (!open.windows.empty()) return;
  auto waiting = std::exchange(open.waiting, {});
  for (auto& then : waiting) then();
}

// Marks a window's loop as running for its lifetime.
class RunningLoop {
 public:
  explicit RunningLoop(QWidget* window) { openQuestions().windows.emplace_back(window); }
  ~RunningLoop() {
    openQuestions().windows.pop_back();
    runWaitingIfSettled();
  }
  RunningLoop(const RunningLoop&) = delete;
  RunningLoop& operator=(const RunningLoop&) = delete;
};

// The kit's yes/no window, made on the heap over `over`'s window: the bold title (or a sheet's
// heading) over the text, a flat `no` and the main answer filled on the right. Names from other
// people reach the texts: plain text only.
struct QuestionLook {
  QString dialogName, titleName, bodyName, noName, yesName;
  QString title, text, no, yes;
  std::optional<QColor> fill;  // the theme's primary when none
  bool sheetTitle = false;
  bool yesIsDefault = true;
};

struct QuestionWindow {
  QDialog* dialog;
  QPushButton* no;  // none for a message with one answer
  QPushButton* yes;
};

QuestionWindow makeQuestionWindow(QWidget* over, const QuestionLook& look) {
  auto* dialog = new QDialog(over ? over->window() : nullptr);
  dialog->setObjectName(look.dialogName);
  dialog->setWindowTitle(look.title);
  auto* layout = new QVBoxLayout(dialog);
  layout->setContentsMargins(24, 20, 24, 16);
  layout->setSpacing(12);
  QLabel* heading = nullptr;
  if (look.sheetTitle) {
    heading = kivSheetTitle(look.titleName, look.title, dialog);
  } else {
    heading = new QLabel(look.title, dialog);
    heading->setObjectName(look.titleName);
    heading->setTextFormat(Qt::PlainText);
    QFont font = heading->font();
    font.setPixelSize(17);
    font.setWeight(QFont::DemiBold);
    heading->setFont(font);
  }
  heading->setWordWrap(true);
  layout->addWidget(heading);
  if (!look.text.isEmpty()) {
    auto* body = new QLabel(look.text, dialog);
    body->setObjectName(look.bodyName);
    body->setTextFormat(Qt::PlainText);
    body->setWordWrap(true);
    body->setMinimumWidth(380);
    layout->addWidget(body);
  }
  for (auto* label : dialog->findChildren<QLabel*>()) label->setOpenExternalLinks(false);
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  QPushButton* no = nullptr;
  if (!look.no.isEmpty()) {
    no = new QPushButton(look.no, dialog);
    no->setObjectName(look.noName);
    no->setFlat(true);
    no->setAutoDefault(false);
    buttons->addWidget(no);
  }
  auto* yes = new QPushButton(look.yes, dialog);
  yes->setObjectName(look.yesName);
  setKivFilledLook(yes, 36, 20, look.fill);
  yes->setAutoDefault(false);
  yes->setDefault(look.yesIsDefault);
  buttons->addWidget(yes);
  layout->addLayout(buttons);
  return {dialog, no, yes};
}

QuestionLook lookOf(QWidget* over, const KivQuestion& question) {
  return {.dialogName = question.objectName,
          .titleName = QStringLiteral("askTitle"),
          .bodyName = QStringLiteral("askText"),
          .noName = QStringLiteral("askNo"),
          .yesName = QStringLiteral("askYes"),
          .title = question.title,
          .text = question.text,
          .no = question.no,
          .yes = question.yes,
          .fill = question.destructive ? std::optional<QColor>(errorColourOf(over)) : std::nullopt,
          // Enter never confirms what cannot be undone.
          .yesIsDefault = !question.destructive};
}

}  // namespace

namespace {
// The rows of the kit's menus at 100 % text.
constexpr int kMenuTextPx = 14;
// A row's icon at 100 % text: the style's small icon.
constexpr int kMenuIconPx = 16;
}  // namespace

void roundKivMenuCorners(QMenu* menu) {
  menu->setWindowFlags(menu->windowFlags() | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint);
  menu->setAttribute(Qt::WA_TranslucentBackground);
}

std::optional<QVariant> execKivMenu(QMenu* menu, const QPoint& at) {
  roundKivMenuCorners(menu);
  // A menu is a window of its own and takes nothing from the page it opens over: its rows get
  // the kit's size here, shown at the text size (a size the caller gave stays).
  if (menu->font().pixelSize() <= 0) {
    QFont f = menu->font();
    f.setPixelSize(kMenuTextPx);
    menu->setFont(f);
  }
  // Its icons grow with its text: the style draws them at one size whatever the text size.
  const auto actions = menu->actions();
  if (std::any_of(actions.begin(), actions.end(), [](const QAction* a) { return !a->icon().isNull(); })) {
    menu->setStyleSheet(menu->styleSheet() +
                        QStringLiteral("\nQMenu { icon-size: %1px; }").arg(kivTextIconSize(kMenuIconPx)));
  }
  QPointer<QMenu> alive(menu);
  QAction* chosen = nullptr;
  {
    RunningLoop running(menu);
    chosen = menu->exec(at);
  }
  if (!alive) return std::nullopt;
  std::optional<QVariant> data;
  if (chosen) data = chosen->data();
  menu->deleteLater();
  return data;
}

void dismissWithAsker(QDialog* dialog, QWidget* asker) {
  if (dialog && asker) QObject::connect(asker, &QObject::destroyed, dialog, &QDialog::reject);
}

int execKivDialog(QDialog* dialog, QWidget* asker) {
  QPointer<QDialog> alive(dialog);
  dismissWithAsker(dialog, asker);
  int result = QDialog::Rejected;
  {
    KivOverlayCover cover;
    RunningLoop running(dialog);
    result = dialog->exec();
  }
  if (!alive) return QDialog::Rejected;
  dialog->deleteLater();
  return result;
}

bool askKivQuestion(QWidget* over, const KivQuestion& question) {
  const QuestionWindow asked = makeQuestionWindow(over, lookOf(over, question));
  if (asked.no) QObject::connect(asked.no, &QPushButton::clicked, asked.dialog, &QDialog::reject);
  QObject::connect(asked.yes, &QPushButton::clicked, asked.dialog, &QDialog::accept);
  return execKivDialog(asked.dialog, over) == QDialog::Accepted;
}

namespace {

QStringList runFileDialog(QFileDialog* dialog) {
  QPointer<QFileDialog> alive(dialog);
  if (execKivDialog(dialog) != QDialog::Accepted || !alive) return {};
  return dialog->selectedFiles();
}

}  // namespace

QStringList askKivOpenFiles(QWidget* over, const QString& title, const QString& filter, bool multiple) {
  auto* dialog = new QFileDialog(over, title, QString(), filter);
  dialog->setFileMode(multiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
  QStringList files = runFileDialog(dialog);
  if (!multiple && files.size() > 1) files.resize(1);
  return files;
}

QString askKivSaveFile(QWidget* over, const QString& title, const QString& suggestedName, const QString& filter) {
  auto* dialog = new QFileDialog(over, title, QString(), filter);
  dialog->setAcceptMode(QFileDialog::AcceptSave);
  dialog->setFileMode(QFileDialog::AnyFile);
  if (!suggestedName.isEmpty()) dialog->selectFile(suggestedName);
  const QStringList files = runFileDialog(dialog);
  return files.isEmpty() ? QString() : files.first();
}

std::optional<bool> askKivConfirm(QWidget* over, const KivConfirm& confirm) {
  const QuestionWindow asked = makeQuestionWindow(over, {.dialogName = confirm.name + QStringLiteral("Dialog"),
                                                         .titleName = confirm.name + QStringLiteral("Title"),
                                                         .bodyName = confirm.name + QStringLiteral("Body"),
                                                         .noName = confirm.name + QStringLiteral("Cancel"),
                                                         .yesName = confirm.yesName,
                                                         .title = confirm.title,
                                                         .text = confirm.text,
                                                         .no = confirm.no,
                                                         .yes = confirm.yes,
                                                         .fill = confirm.colour,
                                                         .sheetTitle = confirm.sheetTitle,
                                                         .yesIsDefault = false});
  QDialog* dialog = asked.dialog;
  std::optional<bool> answer;
  if (asked.no) {
    QObject::connect(asked.no, &QPushButton::clicked, dialog, [&answer, dialog] {
      answer = false;
      dialog->reject();
    });
  }
  QObject::connect(asked.yes, &QPushButton::clicked, dialog, [&answer, dialog] {
    answer = true;
    dialog->accept();
  });
  execKivDialog(dialog, over);
  return answer;
}

QCoro::Task<int> awaitKivDialog(QDialog* dialog, QWidget* asker) {
  QPointer<QDialog> alive(dialog);
  if (!alive) co_return QDialog::Rejected;
  // Freed here once the answer is read, never by its own close.
  dialog->setAttribute(Qt::WA_DeleteOnClose, false);
  dismissWithAsker(dialog, asker);
  async::Completion<int> answer;
  QObject::connect(dialog, &QDialog::finished, dialog, [answer](int result) mutable { answer.complete(result); });
  QObject::connect(dialog, &QObject::destroyed, [answer]() mutable { answer.complete(int(QDialog::Rejected)); });
  KivOverlayCover cover;  // covers the pages until answered
  dialog->open();
  const int result = co_await answer;
  if (alive) alive->deleteLater();
  co_return result;
}

QCoro::Task<bool> askKivQuestionLater(QWidget* over, KivQuestion question) {
  if (!over) co_return false;
  const QuestionWindow asked = makeQuestionWindow(over, lookOf(over, question));
  if (asked.no) QObject::connect(asked.no, &QPushButton::clicked, asked.dialog, &QDialog::reject);
  QObject::connect(asked.yes, &QPushButton::clicked, asked.dialog, &QDialog::accept);
  auto answer = awaitKivDialog(asked.dialog, over);
  const int result = co_await std::move(answer);
  co_return result == QDialog::Accepted;
}

void dismissKivQuestions(std::function<void()> then) {
  auto& open = openQuestions();
  if (then) open.waiting.push_back(std::move(then));
  // Innermost first, so each loop returns into one already told to end.
  const auto windows = open.windows;
  for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
    if (auto* dialog = qobject_cast<QDialog*>(it->data())) dialog->reject();
    else if (*it) (*it)->close();
  }
  // And the ones opened without a loop of their own (open(), popup()).
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (!w->isVisible()) continue;
    if (auto* menu = qobject_cast<QMenu*>(w)) menu->close();
    else if (auto* dialog = qobject_cast<QDialog*>(w); dialog && dialog->isModal()) dialog->reject();
  }
  runWaitingIfSettled();
}

}  // namespace kiv::messenger
