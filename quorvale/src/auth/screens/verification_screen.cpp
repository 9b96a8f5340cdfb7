/*
 * Drives the e-mail code step: the view model holds the state and talks to the auth operations,
 * and the widget mirrors it. Typed text flows into the model through setCode; submit and resend
 * each set a flag, clear the old messages, emit changed() and start a coroutine. When the awaited
 * call ends, that coroutine stores an error or a note, drops the flag and emits changed() again,
 * which makes the screen redraw from the model.
 */
#include "auth/screens/verification_screen.h"

#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>

#include "protocol/all.h"

namespace quorvale {

// Whole minutes are rounded up so the user isn't told to retry too early: 59 stays "59" seconds,
// 60 gives (60 + 59) / 60 = 1 minute, and 61 gives 120 / 60 = 2.
QString formatRetryAfter(std::int64_t seconds, const QuorvaleL10n& strings) {
  if (seconds < 60) return strings.retryAfterSeconds(QString::number(seconds));
  return strings.retryAfterMinutes(QString::number((seconds + 59) / 60));
}

VerificationViewModel::VerificationViewModel(EmailAuthOperations* auth,
                                             std::shared_ptr<const QuorvaleL10n> strings,
                                             std::function<void()> onSignOut,
                                             AuthErrorReportFn report, QObject* parent)
    : QObject(parent),
      auth_(auth),
      strings_(std::move(strings)),
      onSignOut_(std::move(onSignOut)),
      report_(std::move(report)) {}

// Asks auth_ for the address on each call, so a render picks up the current one; with nobody
// signed in the text is built around an empty string.
QString VerificationViewModel::explanation() const {
  return strings_->verifyExplanation(auth_->signedInEmail().value_or(QString()));
}

// Keeps the text as typed and emits nothing; submit() does the trimming.
void VerificationViewModel::setCode(const QString& code) {
  code_ = code;
}

void VerificationViewModel::shown() {
  if (refreshed_) return;
  // Set before the check starts, so later show events, such as after hiding and reshowing, start
  // no second one.
  refreshed_ = true;
  runRefresh(auth_);
}

// Takes no model pointer because it writes no model state, so it can finish after the screen is
// gone. A failure is swallowed: the check is a background courtesy and puts no message on screen.
QCoro::Task<void> VerificationViewModel::runRefresh(EmailAuthOperations* auth) {
  try {
    auto refreshing = auth->refreshVerifiedStatus();
    co_await refreshing;
  } catch (...) {
  }
}

void VerificationViewModel::submit() {
  if (busy_) return;
  // The flag goes up before the coroutine starts, since the coroutine runs at once up to its first
  // suspension and clears the flag itself at the end.
  busy_ = true;
  error_.clear();
  info_.clear();
  Q_EMIT changed();
  runSubmit(QPointer<VerificationViewModel>(this), auth_, code_.trimmed());
}

QCoro::Task<void> VerificationViewModel::runSubmit(QPointer<VerificationViewModel> self,
                                                   EmailAuthOperations* auth, QString code) {
  // Copied while self is known to be alive; after the co_await the model may have been deleted.
  auto strings = self->strings_;
  auto report = self->report_;
  std::exception_ptr failure;
  try {
    auto verifying = auth->verifyEmail(code);
    co_await verifying;
  } catch (...) {
    // The handler just stores the exception, so the liveness check below comes before any access
    // to the model.
    failure = std::current_exception();
  }
  if (!self) co_return;
  if (failure)
    self->error_ = handleAuthError(failure, QStringLiteral("verifyEmail"), *strings, report);
  self->busy_ = false;
  Q_EMIT self->changed();
}

// Ignored during a submit or another resend. It sets resending_ rather than busy_, so the code
// field and sign-out stay usable meanwhile.
void VerificationViewModel::resend() {
  if (resending_ || busy_) return;
  resending_ = true;
  error_.clear();
  info_.clear();
  Q_EMIT changed();
  runResend(QPointer<VerificationViewModel>(this), auth_);
}

QCoro::Task<void> VerificationViewModel::runResend(QPointer<VerificationViewModel> self,
                                                   EmailAuthOperations* auth) {
  auto strings = self->strings_;
  auto report = self->report_;
  std::exception_ptr failure;
  std::optional<std::int64_t> retryAfter;
  try {
    auto resending = auth->resendVerification();
    co_await resending;
  } catch (const kiv::proto::RateLimitExceededException& e) {
    // This handler must precede the catch-all, which would otherwise take the rate limit too. The
    // wait is copied out because e ends with the handler.
    retryAfter = e.retryAfterSeconds;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  if (retryAfter) {
    // A wait of 90 seconds reaches the message as 2 minutes. This path doesn't go through
    // handleAuthError.
    self->error_ = strings->verifyTooManyRequests(formatRetryAfter(*retryAfter, *strings));
  } else if (failure) {
    self->error_ =
        handleAuthError(failure, QStringLiteral("resendVerification"), *strings, report);
  } else {
    self->info_ = strings->verifyCodeSent();
  }
  self->resending_ = false;
  Q_EMIT self->changed();
}

// Blocked while a code is being verified, but allowed during a resend; an empty callback makes it
// a no-op.
void VerificationViewModel::signOut() {
  if (busy_) return;
  if (onSignOut_) onSignOut_();
}

VerificationScreen::VerificationScreen(EmailAuthOperations* auth, std::function<void()> onSignOut,
                                       std::shared_ptr<const QuorvaleL10n> strings,
                                       kiv::async::Scheduler* scheduler, QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("verificationScreen"));
  // Resolved first, because the model, the frame and the labels below all use strings_.
  strings_ = authStrings(std::move(strings), parent);
  model_ = new VerificationViewModel(auth, strings_, std::move(onSignOut),
                                     runtimeAuthErrorReporter(), this);
  frame_ = new AuthFrame(strings_, scheduler, this);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(frame_);

  frame_->setTitle(strings_->verifyTitle());
  frame_->setSubmitLabel(strings_->verifySubmit());

  explanation_ = new QLabel(frame_->card());
  explanation_->setObjectName(QStringLiteral("verifyExplanation"));
  // The text contains the user's address, so it is shown literally and not parsed as rich text.
  explanation_->setTextFormat(Qt::PlainText);
  explanation_->setWordWrap(true);
  explanation_->setAlignment(Qt::AlignHCenter);
  followLook(explanation_, [this](const AuthLook& look) {
    explanation_->setStyleSheet(QStringLiteral("color: %1; font-size: 13px;").arg(look.muted.name(QColor::HexArgb)));
  });
  code_ = new GlassTextField(strings_->authCodeHint(), AuthIcon::pin, false, frame_->card());
  code_->setObjectName(QStringLiteral("verifyCodeField"));
  // These are hints to an input method; they don't stop other characters from being typed or
  // pasted.
  code_->setInputMethodHints(Qt::ImhDigitsOnly | Qt::ImhSensitiveData);
  // Submitting from the field and from the frame both end in the model's submit(), where busy_
  // drops a repeat.
  code_->setSubmit([this] { model_->submit(); });
  signOut_ = makeTextButton(strings_->verifySignOut(), frame_->card());
  signOut_->setObjectName(QStringLiteral("verifySignOutButton"));

  frame_->controls()->addWidget(explanation_);
  frame_->controls()->addWidget(code_);
  frame_->controls()->addWidget(signOut_, 0, Qt::AlignHCenter);

  connect(code_, &QLineEdit::textChanged, model_, &VerificationViewModel::setCode);
  connect(signOut_, &QPushButton::clicked, model_, &VerificationViewModel::signOut);
  connect(frame_, &AuthFrame::submitRequested, model_, &VerificationViewModel::submit);
  connect(frame_, &AuthFrame::secondaryRequested, model_, &VerificationViewModel::resend);
  connect(model_, &VerificationViewModel::changed, this, &VerificationScreen::render);
  // The first render needs the model, the frame and all three controls to exist, so it comes last.
  render();
}

void VerificationScreen::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  model_->shown();
}

// Copies the whole model state to the widgets on each changed(). The code field's text is left
// alone, so a redraw doesn't disturb typing.
void VerificationScreen::render() {
  explanation_->setText(model_->explanation());
  frame_->setBusy(model_->busy());
  // Still enabled while resending, so a second press reaches the model and is ignored there.
  frame_->secondaryButton()->setEnabled(!model_->busy());
  frame_->setSecondaryLabel(model_->resending() ? strings_->verifyResending()
                                                : strings_->verifyResend());
  signOut_->setEnabled(!model_->busy());
  code_->setEnabled(!model_->busy());
  frame_->setMessage(model_->message());
}

}  // namespace quorvale
