/*
 * Signs a user in with e-mail and password and offers the ways to the registration and reset
 * screens. Edits flow from the fields into the view model, and its changed signal brings render()
 * to copy the state back. The two directions do not chase each other, because setEmail() ignores
 * equal text and render() writes the field only when it differs. A sign-in runs in a coroutine
 * that may outlive the screen, so it reaches the model through a QPointer.
 */
#include "auth/screens/login_screen.h"

#include <QHBoxLayout>
#include <QPointer>
#include <QVBoxLayout>

namespace quorvale {

LoginViewModel::LoginViewModel(EmailAuthOperations* auth,
                               std::shared_ptr<const QuorvaleL10n> strings, Callbacks callbacks,
                               std::optional<QString> initialEmail, AuthErrorReportFn report,
                               QObject* parent)
    : QObject(parent),
      auth_(auth),
      strings_(std::move(strings)),
      callbacks_(std::move(callbacks)),
      report_(std::move(report)),
      email_(DraftEmail::initial(initialEmail)) {}

void LoginViewModel::setEmail(const QString& email) {
  if (email_ == email) return;
  email_ = email;
  DraftEmail::offer(email);
  Q_EMIT changed();
}

// Sends no changed signal, since render() shows nothing that depends on the password.
void LoginViewModel::setPassword(const QString& password) {
  password_ = password;
}

void LoginViewModel::submit() {
  // Enter in the password field and the frame's submit signal both arrive here, so this check is
  // what stops a double sign-in.
  if (busy_) return;
  busy_ = true;
  error_.clear();
  Q_EMIT changed();
  // E-mail and password are copied as they stand now; edits made during the call do not alter the
  // attempt.
  run(QPointer<LoginViewModel>(this), auth_, email_, password_);
}

QCoro::Task<void> LoginViewModel::run(QPointer<LoginViewModel> self, EmailAuthOperations* auth,
                                      QString email, QString password) {
  // Taken before the call, so a failure can still be described after the screen closed.
  auto strings = self->strings_;
  auto report = self->report_;
  std::exception_ptr failure;
  try {
    // The task is held in a local so that it lives in the coroutine's frame until the await is
    // over.
    auto signingIn = auth->signIn(email, password);
    co_await signingIn;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  // Success sets nothing and calls no callback: the model just stops being busy.
  if (failure) self->error_ = handleAuthError(failure, QStringLiteral("signIn"), *strings, report);
  // The e-mail field is not disabled by render() and may be emptied during the call. The address
  // that was sent is then put back, and the changed signal below makes render() write it into the
  // field. Any other edit is kept.
  if (self->email_.isEmpty() && !email.isEmpty()) self->email_ = email;
  self->busy_ = false;
  Q_EMIT self->changed();
}

// Ignored during a sign-in, so the user is not led away while its answer is pending. An unset
// callback makes it do nothing.
void LoginViewModel::forgotPassword() {
  if (busy_) return;
  if (callbacks_.onForgotPassword) callbacks_.onForgotPassword(email_);
}

void LoginViewModel::createAccount() {
  if (busy_) return;
  if (callbacks_.onCreateAccount) callbacks_.onCreateAccount(email_);
}

LoginScreen::LoginScreen(EmailAuthOperations* auth, LoginViewModel::Callbacks callbacks,
                         std::optional<QString> initialEmail,
                         std::shared_ptr<const QuorvaleL10n> strings,
                         kiv::async::Scheduler* scheduler, QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("loginScreen"));
  // Resolved first, because the model, the frame and the labels all take their texts from it.
  strings = authStrings(std::move(strings), parent);
  model_ = new LoginViewModel(auth, strings, std::move(callbacks), std::move(initialEmail),
                              runtimeAuthErrorReporter(), this);
  frame_ = new AuthFrame(strings, scheduler, this);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(frame_);

  frame_->setTitle(strings->loginTitle());
  frame_->setSubmitLabel(strings->loginSubmit());
  frame_->setSecondaryLabel(strings->loginCreateAccount());

  email_ = new GlassTextField(strings->authEmailHint(), AuthIcon::at, false, frame_->card());
  email_->setObjectName(QStringLiteral("authEmailField"));
  email_->setInputMethodHints(Qt::ImhEmailCharactersOnly | Qt::ImhNoAutoUppercase);
  email_->setText(model_->email());
  password_ = new GlassTextField(strings->loginPasswordHint(), AuthIcon::lock, true, frame_->card());
  password_->setObjectName(QStringLiteral("authPasswordField"));
  password_->setInputMethodHints(Qt::ImhSensitiveData | Qt::ImhNoPredictiveText |
                                 Qt::ImhHiddenText);
  // Only the password field gets a submit callback; Enter in the e-mail field starts nothing here.
  password_->setSubmit([this] { model_->submit(); });
  forgot_ = makeTextButton(strings->loginForgotPassword(), frame_->card());
  forgot_->setObjectName(QStringLiteral("loginForgotButton"));

  frame_->controls()->addWidget(email_);
  frame_->controls()->addWidget(password_);
  frame_->controls()->addWidget(forgot_, 0, Qt::AlignRight);

  connect(email_, &QLineEdit::textChanged, model_, &LoginViewModel::setEmail);
  connect(password_, &QLineEdit::textChanged, model_, &LoginViewModel::setPassword);
  connect(forgot_, &QPushButton::clicked, model_, &LoginViewModel::forgotPassword);
  connect(frame_, &AuthFrame::submitRequested, model_, &LoginViewModel::submit);
  connect(frame_, &AuthFrame::secondaryRequested, model_, &LoginViewModel::createAccount);
  connect(model_, &LoginViewModel::changed, this, &LoginScreen::render);
  render();
}

void LoginScreen::render() {
  // Writing only on a difference keeps the cursor in place while the user types, as replaceText()
  // moves it to the end.
  if (email_->text() != model_->email()) email_->replaceText(model_->email());
  frame_->setBusy(model_->busy());
  forgot_->setEnabled(!model_->busy());
  frame_->setMessage(model_->errorText());
}

}  // namespace quorvale
