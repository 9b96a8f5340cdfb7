/*
 * Walks the user through a password reset in one widget: first an e-mail goes out to request a
 * code, then the code and a new password are sent together. Field edits go straight into the view
 * model, and its changed signal makes the screen redraw from the model's state. codeSent_ tells
 * both sides which step they are in. A request sets busy_ before it starts and clears it when it
 * ends, so a second one cannot start meanwhile. The coroutines hold the view model through a
 * QPointer, because the screen may be closed before the answer comes.
 */
#include "auth/screens/forgot_password_screen.h"

#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>

namespace quorvale {

ForgotPasswordViewModel::ForgotPasswordViewModel(EmailAuthOperations* auth,
                                                 std::shared_ptr<const QuorvaleL10n> strings,
                                                 Callbacks callbacks,
                                                 std::optional<QString> initialEmail,
                                                 AuthErrorReportFn report, QObject* parent)
    : QObject(parent),
      auth_(auth),
      strings_(std::move(strings)),
      callbacks_(std::move(callbacks)),
      report_(std::move(report)),
      email_(DraftEmail::initial(initialEmail)) {}

// Sends no changed signal, since render() never writes the e-mail field. A blank text empties
// email_ here but leaves the shared draft as it was.
void ForgotPasswordViewModel::setEmail(const QString& email) {
  if (email_ == email) return;
  email_ = email;
  DraftEmail::offer(email);
}

void ForgotPasswordViewModel::submit() {
  if (codeSent_) {
    confirmReset();
  } else {
    requestCode();
  }
}

void ForgotPasswordViewModel::requestCode() {
  if (busy_) return;
  busy_ = true;
  error_.clear();
  info_.clear();
  Q_EMIT changed();
  // The returned task is dropped on purpose: the coroutine starts at once and runs on by itself.
  // Only the copy sent is trimmed; email_ keeps the text as typed.
  runRequest(QPointer<ForgotPasswordViewModel>(this), auth_, email_.trimmed());
}

// Static, with its arguments by value: after the co_await the view model may be destroyed, and a
// reference to one of its fields would dangle. The coroutine works on its own copies and reaches
// the model only through self.
QCoro::Task<void> ForgotPasswordViewModel::runRequest(QPointer<ForgotPasswordViewModel> self,
                                                      EmailAuthOperations* auth, QString email) {
  // self needs no check yet, because the caller has just made it from this and nothing has
  // suspended.
  auto strings = self->strings_;
  auto report = self->report_;
  std::exception_ptr failure;
  try {
    auto requesting = auth->requestPasswordReset(email);
    co_await requesting;
  } catch (...) {
    failure = std::current_exception();
  }
  // With the view model gone there is no state to update, so the outcome is dropped, a failure
  // included.
  if (!self) co_return;
  if (failure) {
    self->error_ =
        handleAuthError(failure, QStringLiteral("requestPasswordReset"), *strings, report);
  } else {
    // Only a successful request opens step 2. After a failure codeSent_ keeps its value, so the
    // first attempt can simply be repeated.
    self->codeSent_ = true;
    self->info_ = strings->resetCodeSentInfo();
  }
  self->busy_ = false;
  Q_EMIT self->changed();
}

void ForgotPasswordViewModel::confirmReset() {
  // The guard belongs here and not only in submit(), because Enter in the new password field calls
  // this method directly.
  if (busy_) return;
  busy_ = true;
  error_.clear();
  info_.clear();
  Q_EMIT changed();
  // The code and e-mail are trimmed, but the password goes out exactly as typed, since spaces may
  // be part of it.
  runConfirm(QPointer<ForgotPasswordViewModel>(this), auth_, code_.trimmed(), email_.trimmed(),
             newPassword_);
}

QCoro::Task<void> ForgotPasswordViewModel::runConfirm(QPointer<ForgotPasswordViewModel> self,
                                                      EmailAuthOperations* auth, QString code,
                                                      QString email, QString newPassword) {
  auto strings = self->strings_;
  auto report = self->report_;
  std::exception_ptr failure;
  try {
    auto confirming = auth->confirmPasswordReset(code, email, newPassword);
    co_await confirming;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  if (failure) {
    self->error_ =
        handleAuthError(failure, QStringLiteral("confirmPasswordReset"), *strings, report);
  }
  // Success leaves codeSent_ set, so the form stays in step 2 until the receiver of onDone acts. A
  // failure keeps it there too, with the error shown and the fields still filled.
  self->busy_ = false;
  Q_EMIT self->changed();
  // Comes last, when busy_ is cleared and the view has been told; nothing reads self afterwards.
  // It passes the e-mail that was really sent, not the field's present text.
  if (!failure && self->callbacks_.onDone) self->callbacks_.onDone(email);
}

// Does not look at busy_, and hands over the e-mail untrimmed.
void ForgotPasswordViewModel::back() {
  if (callbacks_.onBack) callbacks_.onBack(email_);
}

ForgotPasswordScreen::ForgotPasswordScreen(EmailAuthOperations* auth,
                                           ForgotPasswordViewModel::Callbacks callbacks,
                                           std::optional<QString> initialEmail,
                                           std::shared_ptr<const QuorvaleL10n> strings,
                                           kiv::async::Scheduler* scheduler, QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("forgotPasswordScreen"));
  strings_ = authStrings(std::move(strings), parent);
  // The screen is the model's QObject parent, so both go together, and that is what turns self
  // null in a running coroutine.
  model_ = new ForgotPasswordViewModel(auth, strings_, std::move(callbacks),
                                       std::move(initialEmail), runtimeAuthErrorReporter(), this);
  frame_ = new AuthFrame(strings_, scheduler, this);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(frame_);
  QWidget* card = frame_->card();

  frame_->setTitle(strings_->resetTitle());
  frame_->setSecondaryLabel(strings_->resetBack());

  instruction_ = new QLabel(card);
  instruction_->setObjectName(QStringLiteral("resetInstruction"));
  instruction_->setTextFormat(Qt::PlainText);
  instruction_->setWordWrap(true);
  instruction_->setAlignment(Qt::AlignHCenter);
  // followLook() runs the function at once, so instruction_ must already be assigned here.
  followLook(instruction_, [this](const AuthLook& look) {
    instruction_->setStyleSheet(QStringLiteral("color: %1; font-size: 13px;").arg(look.muted.name(QColor::HexArgb)));
  });
  email_ = new GlassTextField(strings_->authEmailHint(), AuthIcon::at, false, card);
  email_->setObjectName(QStringLiteral("authEmailField"));
  email_->setInputMethodHints(Qt::ImhEmailCharactersOnly | Qt::ImhNoAutoUppercase);
  // Set before the connections below, so the prefilled text does not come back as an edit.
  email_->setText(model_->email());
  code_ = new GlassTextField(strings_->authCodeHint(), AuthIcon::pin, false, card);
  code_->setObjectName(QStringLiteral("resetCodeField"));
  // The hints only advise an input method. They do not stop other characters, so the model still
  // trims the code.
  code_->setInputMethodHints(Qt::ImhDigitsOnly | Qt::ImhSensitiveData);
  newPassword_ = new GlassTextField(strings_->resetNewPasswordHint(), AuthIcon::lock, true, card);
  newPassword_->setObjectName(QStringLiteral("resetNewPasswordField"));
  newPassword_->setInputMethodHints(Qt::ImhSensitiveData | Qt::ImhNoPredictiveText |
                                    Qt::ImhHiddenText);
  newPassword_->setSubmit([this] { model_->confirmReset(); });

  frame_->controls()->addWidget(instruction_);
  frame_->controls()->addWidget(email_);
  frame_->controls()->addWidget(code_);
  frame_->controls()->addWidget(newPassword_);

  connect(email_, &QLineEdit::textChanged, model_, &ForgotPasswordViewModel::setEmail);
  connect(code_, &QLineEdit::textChanged, model_, &ForgotPasswordViewModel::setCode);
  connect(newPassword_, &QLineEdit::textChanged, model_, &ForgotPasswordViewModel::setNewPassword);
  connect(frame_, &AuthFrame::submitRequested, model_, &ForgotPasswordViewModel::submit);
  connect(frame_, &AuthFrame::secondaryRequested, model_, &ForgotPasswordViewModel::back);
  connect(model_, &ForgotPasswordViewModel::changed, this, &ForgotPasswordScreen::render);
  // No changed signal has been sent yet, so the first state is drawn by hand.
  render();
}

void ForgotPasswordScreen::render() {
  const bool step2 = model_->codeSent();
  const bool busy = model_->busy();
  instruction_->setText(step2 ? strings_->resetStep2Instruction()
                              : strings_->resetStep1Instruction());
  frame_->setSubmitLabel(step2 ? strings_->resetChangePassword() : strings_->resetSendCode());
  // Hidden fields keep their text and stay connected; the step only decides what is shown.
  code_->setVisible(step2);
  newPassword_->setVisible(step2);
  // The e-mail stays editable in step 2: the change uses it as it then stands.
  email_->setEnabled(!busy);
  code_->setEnabled(!busy);
  newPassword_->setEnabled(!busy);
  frame_->setBusy(busy);
  frame_->setMessage(model_->message());
}

}  // namespace quorvale
