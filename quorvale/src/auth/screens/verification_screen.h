/*
 * Declares a view model that can run without any widget and the screen that shows it. The screen
 * forwards input to the model's slots and redraws on changed(). The coroutines are static and take
 * what they need as arguments, so they can outlast the model.
 */
#pragma once
// The e-mail verification screen: the code, its confirmation and the resend.
#include <functional>
#include <memory>

#include <QObject>
#include <QString>
#include <QWidget>

#include "auth/auth_error.h"
#include "auth/email_auth_operations.h"
#include "auth/screens/auth_frame.h"

class QLabel;

namespace quorvale {

// The wait of a rate-limited resend: below 60 "N sec", else ceil(N / 60) "min".
QString formatRetryAfter(std::int64_t seconds, const QuorvaleL10n& strings);

// State and actions of the screen. busy_ and resending_ are separate flags: busy_ blocks every
// user action but typing, resending_ blocks just another resend.
class VerificationViewModel : public QObject {
  Q_OBJECT
 public:
  VerificationViewModel(EmailAuthOperations* auth, std::shared_ptr<const QuorvaleL10n> strings,
                        std::function<void()> onSignOut,
                        AuthErrorReportFn report = runtimeAuthErrorReporter(),
                        QObject* parent = nullptr);

  QString explanation() const;
  QString code() const { return code_; }
  bool busy() const { return busy_; }
  bool resending() const { return resending_; }
  QString errorText() const { return error_; }
  QString infoText() const { return info_; }
  // The error when set, else the note.
  QString message() const { return error_.isEmpty() ? info_ : error_; }

  void setCode(const QString& code);
  // The first frame after the screen is shown: one verified-status check, not waited for.
  void shown();
  void submit();
  void resend();
  void signOut();

 Q_SIGNALS:
  // Emitted when a submit or resend starts and when it ends; setCode() doesn't emit it.
  void changed();

 private:
  // self is a QPointer so that the coroutine can notice, after waiting, that the model was
  // deleted.
  static QCoro::Task<void> runSubmit(QPointer<VerificationViewModel> self,
                                     EmailAuthOperations* auth, QString code);
  static QCoro::Task<void> runResend(QPointer<VerificationViewModel> self,
                                     EmailAuthOperations* auth);
  static QCoro::Task<void> runRefresh(EmailAuthOperations* auth);

  // Not owned; it must outlive the model.
  EmailAuthOperations* auth_;
  std::shared_ptr<const QuorvaleL10n> strings_;
  std::function<void()> onSignOut_;
  AuthErrorReportFn report_;
  QString code_;
  bool busy_ = false;
  bool resending_ = false;
  bool refreshed_ = false;
  // error_ and info_ are both cleared when a submit or resend starts, so an old result doesn't
  // linger beside a new one.
  QString error_;
  QString info_;
};

class VerificationScreen : public QWidget {
  Q_OBJECT
 public:
  VerificationScreen(EmailAuthOperations* auth, std::function<void()> onSignOut,
                     std::shared_ptr<const QuorvaleL10n> strings = nullptr,
                     kiv::async::Scheduler* scheduler = nullptr, QWidget* parent = nullptr);

  VerificationViewModel* model() const { return model_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void render();

  std::shared_ptr<const QuorvaleL10n> strings_;
  // A QObject child of the screen, deleted with it.
  VerificationViewModel* model_;
  AuthFrame* frame_;
  QLabel* explanation_;
  GlassTextField* code_;
  QPushButton* signOut_;
};

}  // namespace quorvale
