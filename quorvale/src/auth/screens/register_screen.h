#pragma once
// The sign-up screen: username handling with a delayed availability check, the terms, the
// legal links and the submit; its view model and the thin widget over it.
#include <functional>
#include <memory>
#include <optional>

#include <QObject>
#include <QString>
#include <QUrl>
#include <QWidget>

#include "async/scheduler.h"
#include "auth/auth_error.h"
#include "auth/email_auth_operations.h"
#include "auth/screens/auth_frame.h"

class QCheckBox;
class QLabel;

namespace quorvale {

enum class UsernameStatus { idle, invalidFormat, checking, available, taken, error };

// Keeps only a–z, A–Z, 0–9 and _, and at most 20 characters.
QString filterUsernameInput(const QString& text);
// The product site's page (a build setting in front of the path).
QUrl legalPageUrl(const QString& path);
// Opens http(s) addresses in the external browser; anything else is refused (false).
bool openExternalUrl(const QUrl& url);

class RegisterViewModel : public QObject {
  Q_OBJECT
 public:
  static constexpr kiv::async::Duration kCheckDelay{400};

  struct Callbacks {
    std::function<void(QString)> onAlreadyHaveAccount;  // with the e-mail field's text
    std::function<bool(const QUrl&)> openUrl = openExternalUrl;
  };
  RegisterViewModel(EmailAuthOperations* auth, std::shared_ptr<const QuorvaleL10n> strings,
                    kiv::async::Scheduler* scheduler, Callbacks callbacks,
                    std::optional<QString> initialEmail = std::nullopt,
                    AuthErrorReportFn report = runtimeAuthErrorReporter(),
                    QObject* parent = nullptr);

  QString name() const { return name_; }
  QString username() const { return username_; }
  QString email() const { return email_; }
  bool termsAccepted() const { return termsAccepted_; }
  UsernameStatus usernameStatus() const { return status_; }
  QString usernameHint() const;
  bool busy() const { return busy_; }
  QString errorText() const { return error_; }

  void setName(const QString& name);
  // What the field now holds (the filter already applied); it may be rewritten in lower case.
  void setUsername(const QString& text);
  void setEmail(const QString& email);
  void setPassword(const QString& password);
  void setTermsAccepted(bool accepted);
  void submit();
  void alreadyHaveAccount();
  void openTerms();
  void openPrivacy();

 Q_SIGNALS:
  void changed();

 private:
  static QCoro::Task<void> runCheck(QPointer<RegisterViewModel> self, EmailAuthOperations* auth,
                                    QString username, int sequence);
  static QCoro::Task<void> runSignUp(QPointer<RegisterViewModel> self, EmailAuthOperations* auth,
                                     std::optional<QString> displayName, QString email,
                                     QString password, QString username);

  EmailAuthOperations* auth_;
  std::shared_ptr<const QuorvaleL10n> strings_;
  kiv::async::Scheduler* scheduler_;
  Callbacks callbacks_;
  AuthErrorReportFn report_;
  QString name_;
  QString username_;
  QString email_;
  QString password_;
  bool termsAccepted_ = false;
  bool busy_ = false;
  QString error_;
  UsernameStatus status_ = UsernameStatus::idle;
  int checkSequence_ = 0;
  kiv::async::TimerHandle checkTimer_;
};

class RegisterScreen : public QWidget {
  Q_OBJECT
 public:
  RegisterScreen(EmailAuthOperations* auth, RegisterViewModel::Callbacks callbacks,
                 std::optional<QString> initialEmail = std::nullopt,
                 std::shared_ptr<const QuorvaleL10n> strings = nullptr,
                 kiv::async::Scheduler* scheduler = nullptr, QWidget* parent = nullptr);

  RegisterViewModel* model() const { return model_; }

 private:
  void render();

  RegisterViewModel* model_;
  AuthFrame* frame_;
  GlassTextField* name_;
  GlassTextField* username_;
  QLabel* hint_;
  GlassTextField* email_;
  GlassTextField* password_;
  QCheckBox* terms_;
  QPushButton* termsLink_;
  QPushButton* privacyLink_;
};

}  // namespace quorvale
