/*
 * Splits the sign-in form into a view model, which can run without any widget, and a screen that
 * builds the fields and mirrors the model. Calls go down through the setters and submit(), and
 * news comes back through changed(), which carries no data. Leaving for another screen is left to
 * the callbacks, each of which may be empty.
 */
#pragma once
// The sign-in screen: its view model (state and submit) and the thin widget over it.
#include <functional>
#include <memory>
#include <optional>

#include <QObject>
#include <QString>
#include <QWidget>

#include "auth/auth_error.h"
#include "auth/email_auth_operations.h"
#include "auth/screens/auth_frame.h"

namespace quorvale {

class LoginViewModel : public QObject {
  Q_OBJECT
 public:
  struct Callbacks {
    std::function<void(QString)> onCreateAccount;  // with the e-mail field's text
    std::function<void(QString)> onForgotPassword;
  };
  LoginViewModel(EmailAuthOperations* auth, std::shared_ptr<const QuorvaleL10n> strings,
                 Callbacks callbacks, std::optional<QString> initialEmail = std::nullopt,
                 AuthErrorReportFn report = runtimeAuthErrorReporter(), QObject* parent = nullptr);

  QString email() const { return email_; }
  QString password() const { return password_; }
  bool busy() const { return busy_; }
  QString errorText() const { return error_; }

  void setEmail(const QString& email);
  void setPassword(const QString& password);
  void submit();
  void forgotPassword();
  void createAccount();

 Q_SIGNALS:
  void changed();

 private:
  static QCoro::Task<void> run(QPointer<LoginViewModel> self, EmailAuthOperations* auth,
                               QString email, QString password);

  // Not owned, and used without a null check, so it must be valid whenever submit() is called.
  EmailAuthOperations* auth_;
  std::shared_ptr<const QuorvaleL10n> strings_;
  Callbacks callbacks_;
  AuthErrorReportFn report_;
  QString email_;
  QString password_;
  // True from submit() until the answer is handled; submit(), forgotPassword() and createAccount()
  // do nothing meanwhile.
  bool busy_ = false;
  // Ready to show, and empty when there is nothing to report. The next accepted submit() clears
  // it.
  QString error_;
};

class LoginScreen : public QWidget {
  Q_OBJECT
 public:
  LoginScreen(EmailAuthOperations* auth, LoginViewModel::Callbacks callbacks,
              std::optional<QString> initialEmail = std::nullopt,
              std::shared_ptr<const QuorvaleL10n> strings = nullptr,
              kiv::async::Scheduler* scheduler = nullptr, QWidget* parent = nullptr);

  LoginViewModel* model() const { return model_; }

 private:
  void render();

  // A child of the screen and destroyed with it, so holders of model() must not keep the pointer
  // longer.
  LoginViewModel* model_;
  AuthFrame* frame_;
  GlassTextField* email_;
  GlassTextField* password_;
  QPushButton* forgot_;
};

}  // namespace quorvale
