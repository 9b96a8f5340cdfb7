/*
 * Declares a view model that holds the whole state of the reset and a widget that only shows it.
 * submit() picks the step by codeSent(): false requests a code, true sends the new password.
 * Listeners get a bare changed() signal and read the state back through the getters. The widget
 * can therefore be redrawn at any moment from the model alone.
 */
#pragma once
// The password reset screen in two steps: ask for a code, then set a new password with it.
#include <functional>
#include <memory>
#include <optional>

#include <QObject>
#include <QString>
#include <QWidget>

#include "auth/auth_error.h"
#include "auth/email_auth_operations.h"
#include "auth/screens/auth_frame.h"

class QLabel;

namespace quorvale {

class ForgotPasswordViewModel : public QObject {
  Q_OBJECT
 public:
  struct Callbacks {
    std::function<void(QString)> onDone;  // with the trimmed e-mail
    std::function<void(QString)> onBack;  // with the e-mail field's text
  };
  ForgotPasswordViewModel(EmailAuthOperations* auth, std::shared_ptr<const QuorvaleL10n> strings,
                          Callbacks callbacks, std::optional<QString> initialEmail = std::nullopt,
                          AuthErrorReportFn report = runtimeAuthErrorReporter(),
                          QObject* parent = nullptr);

  QString email() const { return email_; }
  bool busy() const { return busy_; }
  bool codeSent() const { return codeSent_; }
  QString errorText() const { return error_; }
  QString infoText() const { return info_; }
  // An error hides the note. Both are cleared when a request starts, so a message never outlives
  // the attempt it belongs to.
  QString message() const { return error_.isEmpty() ? info_ : error_; }

  // The three setters send no changed(), so code that sets a value directly does not see the
  // fields follow.
  void setEmail(const QString& email);
  void setCode(const QString& code) { code_ = code; }
  void setNewPassword(const QString& password) { newPassword_ = password; }
  // Step 1 asks for the code, step 2 changes the password.
  void submit();
  void requestCode();
  void confirmReset();
  void back();

 Q_SIGNALS:
  void changed();

 private:
  static QCoro::Task<void> runRequest(QPointer<ForgotPasswordViewModel> self,
                                      EmailAuthOperations* auth, QString email);
  static QCoro::Task<void> runConfirm(QPointer<ForgotPasswordViewModel> self,
                                      EmailAuthOperations* auth, QString code, QString email,
                                      QString newPassword);

  // Not owned; it must stay valid for as long as requests can be started.
  EmailAuthOperations* auth_;
  std::shared_ptr<const QuorvaleL10n> strings_;
  Callbacks callbacks_;
  AuthErrorReportFn report_;
  QString email_;
  QString code_;
  QString newPassword_;
  bool busy_ = false;
  // Goes from false to true once and is never reset, so returning to step 1 takes a new view
  // model.
  bool codeSent_ = false;
  QString error_;
  QString info_;
};

class ForgotPasswordScreen : public QWidget {
  Q_OBJECT
 public:
  ForgotPasswordScreen(EmailAuthOperations* auth, ForgotPasswordViewModel::Callbacks callbacks,
                       std::optional<QString> initialEmail = std::nullopt,
                       std::shared_ptr<const QuorvaleL10n> strings = nullptr,
                       kiv::async::Scheduler* scheduler = nullptr, QWidget* parent = nullptr);

  ForgotPasswordViewModel* model() const { return model_; }

 private:
  void render();

  // Kept as a member because render() picks other texts for each step.
  std::shared_ptr<const QuorvaleL10n> strings_;
  ForgotPasswordViewModel* model_;
  AuthFrame* frame_;
  QLabel* instruction_;
  GlassTextField* email_;
  GlassTextField* code_;
  GlassTextField* newPassword_;
};

}  // namespace quorvale
