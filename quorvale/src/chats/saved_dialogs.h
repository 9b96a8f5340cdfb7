#pragma once
// The two dialogs of saved-message sections: naming a new section, and choosing after how long
// a saved chat's messages are deleted. The steps after each dialog are separate coroutines so
// they can run without a window.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QDialog>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <qcoro/qcorotask.h>

#include "chatlist/chats_list_controller.h"
#include "l10n/quorvale_l10n.h"
#include "protocol/all.h"

class QLabel;
class QLineEdit;

namespace quorvale {

using SnackFn = std::function<void(const QString&)>;
using OptionalPeriod = std::optional<std::chrono::seconds>;

// After the naming dialog: `typed` is none when it was cancelled. A blank name, no result or
// a screen that is gone create nothing; the name is sent as typed. Failures show their text.
QCoro::Task<bool> createSavedSectionWith(std::optional<QString> typed, QPointer<QObject> screen,
                                         kiv::messenger::ChatsListController* controller,
                                         SnackFn snack, std::shared_ptr<const QuorvaleL10n> strings);
// Shows the naming dialog over `context`, then the steps above.
QCoro::Task<bool> createSavedSection(QWidget* context, kiv::messenger::ChatsListController& controller);

// The naming dialog: a 64-character field with a counter; Enter and "Create" accept.
class NewSectionDialog : public QDialog {
  Q_OBJECT
 public:
  explicit NewSectionDialog(const QuorvaleL10n& strings, QWidget* parent = nullptr);
  QLineEdit* field() const { return field_; }
  QString counterText() const;

 private:
  QLineEdit* field_;
  QLabel* counter_;
};

// One choice of the auto-delete sheet.
struct AutoCleanupRow {
  OptionalPeriod period;
  QString label;
  bool marked = false;
};
std::vector<AutoCleanupRow> autoCleanupRows(const std::optional<std::int64_t>& currentSeconds,
                                            const QuorvaleL10n& strings);

// After the sheet: `chosen` is none when dismissed. The same period makes no call.
QCoro::Task<> applySavedAutoCleanup(std::optional<OptionalPeriod> chosen,
                                    kiv::proto::RoomSummary room, QPointer<QObject> screen,
                                    kiv::messenger::ChatsListController* controller, SnackFn snack,
                                    std::shared_ptr<const QuorvaleL10n> strings);

// The sheet's content; `chosen` carries the row's index.
class AutoCleanupSheet : public QWidget {
  Q_OBJECT
 public:
  AutoCleanupSheet(const std::optional<std::int64_t>& currentSeconds, const QuorvaleL10n& strings,
                   QWidget* parent = nullptr);
  const std::vector<AutoCleanupRow>& rows() const { return rows_; }

 Q_SIGNALS:
  void chosen(int row);

 private:
  std::vector<AutoCleanupRow> rows_;
};

// Shows the sheet over `context`, then applies the choice.
QCoro::Task<> openSavedAutoCleanup(QWidget* context, kiv::proto::RoomSummary room,
                                   kiv::messenger::ChatsListController& controller);

}  // namespace quorvale
