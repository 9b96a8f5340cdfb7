/*
 * Registers a new account and checks, while the user types, whether the username is free. An edit
 * is filtered by the screen and lowered by the view model, then waits for a short delay before the
 * check is sent; its answer moves the status that the hint shows. Sign-up goes ahead only with a
 * suitable status and accepted terms. Timer and coroutines hold the view model through a QPointer,
 * since the screen may close first. The changed signal makes render() redraw everything from the
 * model.
 */
#include "auth/screens/register_screen.h"

#include <QCheckBox>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QRegularExpression>
#include <QVBoxLayout>

#include "ui/icons.h"

#ifndef QV_PRODUCT_SITE_URL
#define QV_PRODUCT_SITE_URL "https://quorvale.example/"
#endif

namespace quorvale {

namespace {

// Expects text already in lower case: "max_7" fits, "Max_7" does not, and "ab" is one character
// too short. The pattern is compiled once and shared by later calls.
bool usernameFormat(const QString& u) {
  static const QRegularExpression re(QStringLiteral("^[a-z0-9_]{3,20}$"));
  return re.match(u).hasMatch();
}

// The row of the terms: tapping the row toggles the box too.
class TermsRow : public QWidget {
 public:
  TermsRow(QCheckBox* box, QWidget* parent) : QWidget(parent), box_(box) {
    setCursor(Qt::PointingHandCursor);
  }

 protected:
  // Clicks on the box itself are taken by the box, so they do not arrive here and toggle it twice.
  void mouseReleaseEvent(QMouseEvent*) override { box_->toggle(); }

 private:
  QCheckBox* box_;
};

// The terms box drawn in the sign-in screens' look: the native indicator is a grey square
// that all but vanishes on the glass card.
class TermsCheck : public QCheckBox {
 public:
  explicit TermsCheck(QWidget* parent) : QCheckBox(parent) {
    setFixedSize(22, 22);
    // paintEvent() looks up the colours itself, so a change of look needs no more than a repaint.
    followLook(this, [this](const AuthLook&) { update(); });
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    const AuthLook look = AuthLook::of(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The 22-pixel widget leaves an 18-pixel box inside a margin of 2, which keeps room for the
    // focus ring.
    const QRectF box = QRectF(rect()).adjusted(2, 2, -2, -2);
    if (isChecked()) {
      p.setPen(Qt::NoPen);
      p.setBrush(look.primary);
      p.drawRoundedRect(box, 4, 4);
      kiv::messenger::paintIcon(p, kiv::messenger::Icon::check, box.adjusted(1, 1, -1, -1), look.onPrimary);
    } else {
      p.setPen(QPen(look.text, 2));
      p.setBrush(Qt::NoBrush);
      // A pen of width 2 paints one pixel to each side of its path. The path is therefore drawn 16
      // wide, so the outline covers the same 18 pixels as the filled box and the size does not
      // jump on a toggle.
      p.drawRoundedRect(box.adjusted(1, 1, -1, -1), 3, 3);
    }
    if (hasFocus()) {
      p.setPen(QPen(look.primary, 1));
      p.setBrush(Qt::NoBrush);
      // The half-pixel inset centres the 1-pixel line on the widget's outermost pixels; without it
      // half the line would be cut off.
      p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 5, 5);
    }
  }
  // Makes the full 22 by 22 area clickable. The default area follows the native style's indicator,
  // which is not what is drawn here.
  bool hitButton(const QPoint& pos) const override { return rect().contains(pos); }
};

}  // namespace

// Keeps ASCII letters, digits and the underscore, and cuts to 20 only afterwards, so dropped
// characters do not use up the limit. "Max-7 !" becomes "Max7". Capitals pass here because
// setUsername() lowers them.
QString filterUsernameInput(const QString& text) {
  QString out;
  for (QChar c : text) {
    const char16_t u = c.unicode();
    if ((u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') ||
        u == u'_')
      out.append(c);
  }
  return out.left(20);
}

QUrl legalPageUrl(const QString& path) {
  QString base = QStringLiteral(QV_PRODUCT_SITE_URL);
  // The path brings its own leading slash, so one at the end of the base would double it: a base
  // ending in "/" plus "/terms" must end in "/terms", not "//terms". Just one slash is removed.
  if (base.endsWith(u'/')) base.chop(1);
  return QUrl(base + path);
}

// Passes only http and https addresses to the desktop, because other schemes could start other
// programs or open local files. False means that the address was refused or that the desktop did
// not open it.
bool openExternalUrl(const QUrl& url) {
  const QString scheme = url.scheme().toLower();
  if (!url.isValid() || (scheme != u"http" && scheme != u"https")) return false;
  return QDesktopServices::openUrl(url);
}

RegisterViewModel::RegisterViewModel(EmailAuthOperations* auth,
                                     std::shared_ptr<const QuorvaleL10n> strings,
                                     kiv::async::Scheduler* scheduler, Callbacks callbacks,
                                     std::optional<QString> initialEmail, AuthErrorReportFn report,
                                     QObject* parent)
    : QObject(parent),
      auth_(auth),
      strings_(std::move(strings)),
      scheduler_(scheduler != nullptr ? scheduler : &kiv::async::Scheduler::real()),
      callbacks_(std::move(callbacks)),
      report_(std::move(report)),
      email_(DraftEmail::initial(initialEmail)) {}

QString RegisterViewModel::usernameHint() const {
  switch (status_) {
    case UsernameStatus::idle:
      return strings_->registerUsernameIdle();
    case UsernameStatus::invalidFormat:
      return strings_->registerUsernameInvalidFormat();
    case UsernameStatus::checking:
      return strings_->registerUsernameChecking();
    case UsernameStatus::available:
      return strings_->registerUsernameAvailable();
    case UsernameStatus::taken:
      return strings_->registerUsernameTaken();
    // Leaves the switch for the return below it, which also gives the function a result on every
    // path. With no default case, a compiler can warn about a status that was added but not
    // handled.
    case UsernameStatus::error:
      break;
  }
  return strings_->registerUsernameError();
}

void RegisterViewModel::setName(const QString& name) {
  name_ = name;
}

void RegisterViewModel::setUsername(const QString& text) {
  // Each edit cancels the waiting check first, so quick typing sends one request after the last
  // key and not one per letter.
  checkTimer_.cancel();
  const QString u = text.trimmed().toLower();
  username_ = u;
  if (u.isEmpty()) {
    status_ = UsernameStatus::idle;
  } else if (usernameFormat(u)) {
    status_ = UsernameStatus::checking;
    // The number is taken when the check is scheduled, not when it is sent. If "max" got 1 and
    // "max_7" gets 2, an answer for "max" is out of date as soon as the longer name is typed, even
    // before its own request leaves.
    const int sequence = ++checkSequence_;
    QPointer<RegisterViewModel> self(this);
    EmailAuthOperations* auth = auth_;
    // The function captures a QPointer and copies, never this, so it carries no bare pointer to
    // the view model.
    checkTimer_ = scheduler_->callAfter(kCheckDelay, [self, auth, u, sequence] {
      runCheck(self, auth, u, sequence);
    });
  } else {
    status_ = UsernameStatus::invalidFormat;
  }
  Q_EMIT changed();
}

QCoro::Task<void> RegisterViewModel::runCheck(QPointer<RegisterViewModel> self,
                                              EmailAuthOperations* auth, QString username,
                                              int sequence) {
  // Three outcomes in one value: true for free, false for taken, empty when the check failed.
  std::optional<bool> available;
  try {
    auto checking = auth->checkUsernameAvailable(username);
    const bool answer = co_await checking;
    // Failures are swallowed on purpose: they show up only as the error status and are not passed
    // to report_.
    available = answer;
  } catch (...) {
  }
  // Dropped when the screen is gone or a newer check was started.
  if (!self || self->checkSequence_ != sequence) co_return;
  if (!available) {
    self->status_ = UsernameStatus::error;
  } else {
    self->status_ = *available ? UsernameStatus::available : UsernameStatus::taken;
  }
  Q_EMIT self->changed();
}

void RegisterViewModel::setEmail(const QString& email) {
  if (email_ == email) return;
  email_ = email;
  DraftEmail::offer(email);
}

void RegisterViewModel::setPassword(const QString& password) {
  password_ = password;
}

void RegisterViewModel::setTermsAccepted(bool accepted) {
  if (termsAccepted_ == accepted) return;
  termsAccepted_ = accepted;
  // Errors are kept as plain text, so the terms error is recognised by comparing strings.
  // Accepting the terms clears that one alone; a sign-up error stays on view.
  if (accepted && error_ == strings_->registerTermsError()) error_.clear();
  Q_EMIT changed();
}

void RegisterViewModel::submit() {
  if (busy_) return;
  // A failed check does not block sign-up, so a broken availability service cannot lock everybody
  // out. An empty, malformed, taken or still unchecked name does.
  if (status_ != UsernameStatus::available && status_ != UsernameStatus::error) {
    error_ = status_ == UsernameStatus::taken ? strings_->registerUsernameTakenError()
                                              : strings_->registerUsernameRequiredError();
    Q_EMIT changed();
    return;
  }
  // Checked after the username, so when both are wrong the username error is shown first.
  if (!termsAccepted_) {
    error_ = strings_->registerTermsError();
    Q_EMIT changed();
    return;
  }
  busy_ = true;
  error_.clear();
  Q_EMIT changed();
  std::optional<QString> displayName;
  // A name of spaces alone counts as not given. Any other name is sent as typed, outer spaces
  // included.
  if (!name_.trimmed().isEmpty()) displayName = name_;
  runSignUp(QPointer<RegisterViewModel>(this), auth_, displayName, email_, password_,
            username_.trimmed().toLower());
}

// Takes copies for the same reason as runCheck(): the view model may be destroyed during the
// await.
QCoro::Task<void> RegisterViewModel::runSignUp(QPointer<RegisterViewModel> self,
                                               EmailAuthOperations* auth,
                                               std::optional<QString> displayName, QString email,
                                               QString password, QString username) {
  auto strings = self->strings_;
  auto report = self->report_;
  std::exception_ptr failure;
  try {
    auto signingUp = auth->signUp(displayName, email, password, username);
    co_await signingUp;
  } catch (...) {
    failure = std::current_exception();
  }
  // From here on self is used freely, since nothing suspends again before the end.
  if (!self) co_return;
  if (failure) self->error_ = handleAuthError(failure, QStringLiteral("signUp"), *strings, report);
  // After a success no callback runs and the input stays as it is; the model only becomes ready
  // again.
  self->busy_ = false;
  Q_EMIT self->changed();
}

void RegisterViewModel::alreadyHaveAccount() {
  if (busy_) return;
  if (callbacks_.onAlreadyHaveAccount) callbacks_.onAlreadyHaveAccount(email_);
}

// Not held back by busy_, so the legal pages can be read during a sign-up.
void RegisterViewModel::openTerms() {
  if (callbacks_.openUrl) callbacks_.openUrl(legalPageUrl(QStringLiteral("/terms")));
}

void RegisterViewModel::openPrivacy() {
  if (callbacks_.openUrl) callbacks_.openUrl(legalPageUrl(QStringLiteral("/privacy")));
}

RegisterScreen::RegisterScreen(EmailAuthOperations* auth, RegisterViewModel::Callbacks callbacks,
                               std::optional<QString> initialEmail,
                               std::shared_ptr<const QuorvaleL10n> strings,
                               kiv::async::Scheduler* scheduler, QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("registerScreen"));
  strings = authStrings(std::move(strings), parent);
  model_ = new RegisterViewModel(auth, strings, scheduler, std::move(callbacks),
                                 std::move(initialEmail), runtimeAuthErrorReporter(), this);
  frame_ = new AuthFrame(strings, scheduler, this);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(frame_);
  QWidget* card = frame_->card();

  frame_->setTitle(strings->registerTitle());
  frame_->setSubmitLabel(strings->registerSubmit());
  frame_->setSecondaryLabel(strings->registerHaveAccount());

  name_ = new GlassTextField(strings->registerNameHint(), AuthIcon::person, false, card);
  name_->setObjectName(QStringLiteral("registerNameField"));
  username_ = new GlassTextField(strings->registerUsernameHint(), AuthIcon::at, false, card);
  username_->setObjectName(QStringLiteral("registerUsernameField"));
  // The same limit as in filterUsernameInput() and usernameFormat(); all three must change
  // together.
  username_->setMaxLength(20);
  hint_ = new QLabel(card);
  hint_->setObjectName(QStringLiteral("registerUsernameHint"));
  hint_->setTextFormat(Qt::PlainText);
  QFont hf = hint_->font();
  hf.setPixelSize(12);
  hint_->setFont(hf);
  email_ = new GlassTextField(strings->authEmailHint(), AuthIcon::mail, false, card);
  email_->setObjectName(QStringLiteral("authEmailField"));
  email_->setInputMethodHints(Qt::ImhEmailCharactersOnly | Qt::ImhNoAutoUppercase);
  email_->setText(model_->email());
  password_ = new GlassTextField(strings->registerPasswordHint(), AuthIcon::lock, true, card);
  password_->setObjectName(QStringLiteral("authPasswordField"));
  password_->setInputMethodHints(Qt::ImhSensitiveData | Qt::ImhNoPredictiveText |
                                 Qt::ImhHiddenText);
  password_->setSubmit([this] { model_->submit(); });

  terms_ = new TermsCheck(card);
  terms_->setObjectName(QStringLiteral("registerTermsCheck"));
  auto* termsRow = new TermsRow(terms_, card);
  auto* termsLayout = new QHBoxLayout(termsRow);
  termsLayout->setContentsMargins(0, 0, 0, 0);
  auto* termsText = new QLabel(strings->registerTerms(), termsRow);
  termsText->setTextFormat(Qt::PlainText);
  termsText->setWordWrap(true);
  followLook(termsText, [termsText](const AuthLook& look) {
    termsText->setStyleSheet(QStringLiteral("color: %1; font-size: 13px;").arg(look.text.name(QColor::HexArgb)));
  });
  // Lets clicks on the text fall through to the row, which then toggles the box.
  termsText->setAttribute(Qt::WA_TransparentForMouseEvents);
  // The box had to exist before the row, whose constructor takes it, so it was first made a child
  // of the card and moves into the row here.
  terms_->setParent(termsRow);
  termsLayout->addWidget(terms_, 0, Qt::AlignTop);
  termsLayout->addWidget(termsText, 1);

  auto* links = new QWidget(card);
  // One under the other: side by side, the Russian labels do not fit the card.
  auto* linksLayout = new QVBoxLayout(links);
  linksLayout->setContentsMargins(20, 0, 0, 0);
  linksLayout->setSpacing(0);
  termsLink_ = makeTextButton(strings->registerTermsLink(), links);
  termsLink_->setObjectName(QStringLiteral("registerTermsLink"));
  privacyLink_ = makeTextButton(strings->registerPrivacyLink(), links);
  privacyLink_->setObjectName(QStringLiteral("registerPrivacyLink"));
  for (QPushButton* b : {termsLink_, privacyLink_}) {
    QFont f = b->font();
    f.setUnderline(true);
    b->setFont(f);
  }
  linksLayout->addWidget(termsLink_, 0, Qt::AlignLeft);
  linksLayout->addWidget(privacyLink_, 0, Qt::AlignLeft);

  frame_->controls()->addWidget(name_);
  frame_->controls()->addWidget(username_);
  frame_->controls()->addWidget(hint_);
  frame_->controls()->addWidget(email_);
  frame_->controls()->addWidget(password_);
  frame_->controls()->addWidget(termsRow);
  frame_->controls()->addWidget(links);

  connect(name_, &QLineEdit::textChanged, model_, &RegisterViewModel::setName);
  // textEdited reports only the user's own edits. With textChanged, the corrections written by
  // replaceText() would come back as input and restart the check. Typing "Max_7!" puts "Max_7" in
  // the field, the model stores "max_7", and render() then writes that into the field.
  connect(username_, &QLineEdit::textEdited, this, [this](const QString& typed) {
    const QString filtered = filterUsernameInput(typed);
    if (filtered != typed) username_->replaceText(filtered);
    model_->setUsername(filtered);
  });
  connect(email_, &QLineEdit::textChanged, model_, &RegisterViewModel::setEmail);
  connect(password_, &QLineEdit::textChanged, model_, &RegisterViewModel::setPassword);
  connect(terms_, &QCheckBox::toggled, model_, &RegisterViewModel::setTermsAccepted);
  connect(termsLink_, &QPushButton::clicked, model_, &RegisterViewModel::openTerms);
  connect(privacyLink_, &QPushButton::clicked, model_, &RegisterViewModel::openPrivacy);
  connect(frame_, &AuthFrame::submitRequested, model_, &RegisterViewModel::submit);
  connect(frame_, &AuthFrame::secondaryRequested, model_,
          &RegisterViewModel::alreadyHaveAccount);
  // No render() call follows, because followLook() below runs its function at once and so draws
  // the first state. It must stay last, when all the widgets that render() touches exist.
  connect(model_, &RegisterViewModel::changed, this, &RegisterScreen::render);
  // The hint's colour follows the theme as well as the status.
  followLook(hint_, [this](const AuthLook&) { render(); });
}

void RegisterScreen::render() {
  const AuthLook look = AuthLook::of(this);
  const bool busy = model_->busy();
  // Lower case with the cursor at the end.
  if (username_->text() != model_->username()) username_->replaceText(model_->username());
  // Muted is the colour for idle, checking and error: a failed check is not the user's mistake, so
  // it gets a sign but no warning colour.
  QColor color = look.muted;
  QString marker;
  switch (model_->usernameStatus()) {
    case UsernameStatus::invalidFormat:
      color = look.warning;
      marker = QStringLiteral("⚠ ");
      break;
    case UsernameStatus::checking:
      marker = QStringLiteral("◌ ");
      break;
    case UsernameStatus::available:
      color = look.primary;
      marker = QStringLiteral("✓ ");
      break;
    case UsernameStatus::taken:
      color = look.warning;
      marker = QStringLiteral("✕ ");
      break;
    case UsernameStatus::error:
      marker = QStringLiteral("☁ ");
      break;
    case UsernameStatus::idle:
      break;
  }
  hint_->setText(marker + model_->usernameHint());
  hint_->setStyleSheet(QStringLiteral("color: %1;").arg(color.name(QColor::HexArgb)));
  frame_->setBusy(busy);
  // The list's type is spelled out because the pointers have different classes and no common type
  // could be deduced.
  for (QWidget* w : std::initializer_list<QWidget*>{name_, username_, email_, password_, terms_})
    w->setEnabled(!busy);
  frame_->setMessage(model_->errorText());
}

}  // namespace quorvale
