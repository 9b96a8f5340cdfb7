#include "ui/kiv_questions.h"

#include <utility>
#include <vector>

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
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

// Qt makes the informative label of a message box rich when it looks like markup; set after
// the texts exist, this keeps every label plain and its links dead.
void makeLabelsPlain(QWidget* box) {
  for (auto* label : box->findChildren<QLabel*>()) {
    label->setTextFormat(Qt::PlainText);
    label->setOpenExternalLinks(false);
  }
}

}  // namespace

void roundKivMenuCorners(QMenu* menu) {
  menu->setWindowFlags(menu->windowFlags() | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint);
  menu->setAttribute(Qt::WA_TranslucentBackground);
}

std::optional<QVariant> execKivMenu(QMenu* menu, const QPoint& at) {
  roundKivMenuCorners(menu);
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

int execKivDialog(QDialog* dialog) {
  QPointer<QDialog> alive(dialog);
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
  auto* box = new QMessageBox(over);
  box->setObjectName(question.objectName);
  box->setWindowTitle(question.title);
  box->setText(question.title);
  if (!question.text.isEmpty()) box->setInformativeText(question.text);
  box->setTextFormat(Qt::PlainText);
  makeLabelsPlain(box);
  QPushButton* yes = nullptr;
  if (question.no.isEmpty()) {
    yes = box->addButton(question.yes, QMessageBox::AcceptRole);
  } else {
    box->addButton(question.no, QMessageBox::RejectRole);
    yes = box->addButton(question.yes, question.destructive ? QMessageBox::DestructiveRole : QMessageBox::AcceptRole);
    box->setDefaultButton(yes);
  }
  yes->setObjectName(QStringLiteral("kivQuestionYes"));
  QPointer<QMessageBox> alive(box);
  execKivDialog(box);
  return alive && box->clickedButton() == yes;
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
  auto& dialog = *new QDialog(over ? over->window() : nullptr);
  dialog.setObjectName(confirm.name + QStringLiteral("Dialog"));
  dialog.setWindowTitle(confirm.title);
  auto* layout = new QVBoxLayout(&dialog);
  QLabel* title = nullptr;
  if (confirm.sheetTitle) {
    title = kivSheetTitle(confirm.name + QStringLiteral("Title"), confirm.title, &dialog);
  } else {
    title = new QLabel(confirm.title, &dialog);
    title->setObjectName(confirm.name + QStringLiteral("Title"));
    title->setTextFormat(Qt::PlainText);
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
  }
  layout->addWidget(title);
  auto* body = new QLabel(confirm.text, &dialog);
  body->setObjectName(confirm.name + QStringLiteral("Body"));
  body->setTextFormat(Qt::PlainText);
  body->setWordWrap(true);
  layout->addWidget(body);
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  auto* no = new QPushButton(confirm.no, &dialog);
  no->setObjectName(confirm.name + QStringLiteral("Cancel"));
  no->setFlat(true);
  auto* yes = new QPushButton(confirm.yes, &dialog);
  yes->setObjectName(confirm.yesName);
  const QColor onColour = QColor::fromRgba(schemeOf(over).onError.value_or(0xFFFFFFFF));
  yes->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: none; %3 }")
                         .arg(confirm.colour.name(), onColour.name(), kivButtonGeometry(36, 16, 18)));
  std::optional<bool> answer;
  QObject::connect(no, &QPushButton::clicked, &dialog, [&answer, &dialog] {
    answer = false;
    dialog.reject();
  });
  QObject::connect(yes, &QPushButton::clicked, &dialog, [&answer, &dialog] {
    answer = true;
    dialog.accept();
  });
  buttons->addWidget(no);
  buttons->addWidget(yes);
  layout->addLayout(buttons);
  execKivDialog(&dialog);
  return answer;
}

QCoro::Task<bool> askKivQuestionLater(QWidget* over, KivQuestion question) {
  const QString& title = question.title;
  const QString& text = question.text;
  if (!over) co_return false;
  auto* dialog = new QDialog(over->window());
  dialog->setObjectName(question.objectName);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowTitle(title);
  auto* layout = new QVBoxLayout(dialog);
  layout->setContentsMargins(24, 20, 24, 16);
  layout->setSpacing(12);
  // Names in the texts come from the server or other people: plain text only.
  auto* heading = new QLabel(title, dialog);
  heading->setObjectName(QStringLiteral("askTitle"));
  heading->setTextFormat(Qt::PlainText);
  heading->setWordWrap(true);
  QFont headingFont = heading->font();
  headingFont.setPixelSize(17);
  headingFont.setWeight(QFont::DemiBold);
  heading->setFont(headingFont);
  layout->addWidget(heading);
  if (!text.isEmpty()) {
    auto* body = new QLabel(text, dialog);
    body->setObjectName(QStringLiteral("askText"));
    body->setTextFormat(Qt::PlainText);
    body->setWordWrap(true);
    body->setMinimumWidth(380);
    layout->addWidget(body);
  }
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  auto* noButton = new QPushButton(question.no, dialog);
  noButton->setObjectName(QStringLiteral("askNo"));
  noButton->setFlat(true);
  auto* yesButton = new QPushButton(question.yes, dialog);
  yesButton->setObjectName(QStringLiteral("askYes"));
  const ColorScheme scheme = schemeOf(over);
  yesButton->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: none; %3"
                                          " font-weight: 600; }")
                               .arg(QColor::fromRgba(scheme.primary.value_or(0xFFE89A55)).name(),
                                    QColor::fromRgba(scheme.onPrimary.value_or(0xFFFFFFFF)).name(),
                                    kivButtonGeometry(36, 20, 18)));
  yesButton->setDefault(true);
  QObject::connect(noButton, &QPushButton::clicked, dialog, &QDialog::reject);
  QObject::connect(yesButton, &QPushButton::clicked, dialog, &QDialog::accept);
  buttons->addWidget(noButton);
  buttons->addWidget(yesButton);
  layout->addLayout(buttons);
  async::Completion<bool> answer;
  QObject::connect(dialog, &QDialog::finished, dialog,
                   [answer](int result) mutable { answer.complete(result == QDialog::Accepted); });
  QObject::connect(dialog, &QObject::destroyed, [answer]() mutable { answer.complete(false); });
  KivOverlayCover cover;  // covers the pages until answered
  dialog->open();
  const bool confirmed = co_await answer;
  co_return confirmed;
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
