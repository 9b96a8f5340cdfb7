// The sign-in screens offscreen, on virtual time, over a scripted controller.
#include <QCheckBox>
#include <QLabel>
#include <QApplication>
#include <QKeyEvent>

#include "async/completion.h"
#include "async/loop.h"
#include "async/scheduler.h"
#include "auth/screens/forgot_password_screen.h"
#include "auth/screens/login_screen.h"
#include "auth/screens/register_screen.h"
#include "auth/screens/verification_screen.h"
#include "async/testing.h"
#include "frame/application_frame.h"
#include "theme/glass_effects.h"
#include "theme/theme_controller.h"
#include "theme/wordmark.h"
#include "utils/memory_key_value_store.h"
#include "widgets/ui_context.h"
#include "protocol/all.h"
#include "quorvale/tests/auth_test_support.h"

namespace quorvale {
namespace {

using kiv::async::Completion;

// Every call waits for the test to answer it.
class ScriptedAuth : public EmailAuthOperations {
 public:
  // One recorded call. The arguments are kept in the order the method takes them, and the
  // coroutine behind the call stays suspended until a test completes or fails its answer.
  struct Pending {
    QString method;
    QStringList args;
    Completion<bool> answer;
  };

  QCoro::Task<void> signIn(QString email, QString password) override {
    return wait(QStringLiteral("signIn"), {email, password});
  }
  QCoro::Task<void> signUp(std::optional<QString> name, QString email, QString password,
                           QString username) override {
    return wait(QStringLiteral("signUp"),
                {name.value_or(QStringLiteral("<none>")), email, password, username});
  }
  QCoro::Task<void> verifyEmail(QString code) override {
    return wait(QStringLiteral("verifyEmail"), {code});
  }
  QCoro::Task<void> resendVerification() override {
    return wait(QStringLiteral("resendVerification"), {});
  }
  // Finishes at once and leaves no entry in calls. A test therefore has no refresh to answer, and
  // calls.back() still points at the request it made last.
  QCoro::Task<void> refreshVerifiedStatus() override {
    ++refreshes;
    co_return;
  }
  // Does not go through wait(), which throws the answered value away. Here the value is the
  // result: complete(false) means the name is taken, and fail() makes the check itself fail.
  QCoro::Task<bool> checkUsernameAvailable(QString username) override {
    auto p = push(QStringLiteral("checkUsernameAvailable"), {username});
    const bool available = co_await p;
    co_return available;
  }
  QCoro::Task<void> requestPasswordReset(QString email) override {
    return wait(QStringLiteral("requestPasswordReset"), {email});
  }
  QCoro::Task<void> confirmPasswordReset(QString code, QString email, QString pw) override {
    return wait(QStringLiteral("confirmPasswordReset"), {code, email, pw});
  }
  std::optional<QString> signedInEmail() const override { return QStringLiteral("me@x.test"); }

  // Returns a copy of the completion, not a reference, because a later push_back may reallocate
  // calls while a coroutine is still waiting. The copy and the stored entry share one answer,
  // which is how completing calls[0].answer resumes the waiter.
  Completion<bool> push(const QString& method, QStringList args) {
    calls.push_back({method, std::move(args), Completion<bool>()});
    return calls.back().answer;
  }
  // Parameters are taken by value so that they live in the coroutine frame after the caller has
  // returned. The bool is ignored, so any completed value means success; a failure leaves co_await
  // as an exception.
  QCoro::Task<void> wait(QString method, QStringList args) {
    auto p = push(method, std::move(args));
    co_await p;
  }
  int count(const QString& method) const {
    int n = 0;
    for (const auto& c : calls) n += c.method == method ? 1 : 0;
    return n;
  }

  // Entries stay in place after they are answered. Indexes therefore remain valid through a test,
  // and count() gives totals, not just the calls still waiting.
  std::vector<Pending> calls;
  int refreshes = 0;
};

// Typing as the user does: one key event per character (textEdited follows).
void keyClicks(QWidget* w, const QString& text) {
  for (QChar c : text) {
    // The key code is 0 and the character travels in the event's text, so any character can be
    // typed without a matching Qt::Key.
    QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
    QApplication::sendEvent(w, &press);
  }
}

// For keys that act rather than insert, such as Return. The event carries no text.
void keyClick(QWidget* w, Qt::Key key) {
  QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
  QApplication::sendEvent(w, &press);
}

template <class T>
T* child(QWidget& w, const char* name) {
  // A missing widget is recorded as a non-fatal failure and null is returned, since gtest's ASSERT
  // macros work only in functions that return void.
  T* found = w.findChild<T*>(QString::fromLatin1(name));
  EXPECT_NE(found, nullptr) << name;
  return found;
}

class AuthScreensTest : public test::SecretScanTest {
 protected:
  void SetUp() override {
    SecretScanTest::SetUp();
    // The draft e-mail outlives a single screen. Without the reset, an address typed in one test
    // would fill the fields of the next.
    DraftEmail::reset();
  }
  void TearDown() override {
    // Every call still waiting ends, so no coroutine is left suspended.
    for (auto& c : auth.calls) (void)c.answer.fail(std::runtime_error("test over"));
    // Must come before the base TearDown: the continuations run here may still log or report, and
    // the base class scans what has been captured by then.
    settle();
    SecretScanTest::TearDown();
  }
  // Runs the continuations that are ready. It does not move the virtual clock, so delayed work
  // such as the username check waits for clock.advance().
  void settle() { kiv::async::drain(); }
  std::shared_ptr<const QuorvaleL10n> en = std::make_shared<const QuorvaleL10nEn>();
  kiv::async::VirtualScheduler clock;
  ScriptedAuth auth;
};

// Runs the delay to its edge: "AnnA" is lowered to "anna", nothing is sent at 399 ms, and one more
// millisecond sends a single check, although four keys were pressed.
TEST_F(AuthScreensTest, UsernameIsCheckedOnce400msAfterTheLastKeystrokeAndStaleAnswersDrop) {
  RegisterScreen screen(&auth, {}, std::nullopt, en, &clock);
  auto* field = child<GlassTextField>(screen, "registerUsernameField");
  auto* hint = child<QLabel>(screen, "registerUsernameHint");
  keyClicks(field, QStringLiteral("AnnA"));
  EXPECT_EQ(field->text(), QStringLiteral("anna"));
  // The field rewrites its own text to lower case, and the cursor must stay behind the fourth
  // character. Otherwise the "_2" typed below would land in the wrong place.
  EXPECT_EQ(field->cursorPosition(), 4);
  // The hint says "checking" from the first keystroke, while the request is still waiting for its
  // delay.
  EXPECT_TRUE(hint->text().endsWith(en->registerUsernameChecking()));
  clock.advance(kiv::async::Duration(399));
  EXPECT_EQ(auth.count(QStringLiteral("checkUsernameAvailable")), 0);
  clock.advance(kiv::async::Duration(1));
  ASSERT_EQ(auth.count(QStringLiteral("checkUsernameAvailable")), 1);
  EXPECT_EQ(auth.calls[0].args, QStringList{QStringLiteral("anna")});

  // A newer check starts before the first answers; the first answer is dropped.
  keyClicks(field, QStringLiteral("_2"));
  clock.advance(kiv::async::Duration(400));
  ASSERT_EQ(auth.count(QStringLiteral("checkUsernameAvailable")), 2);
  (void)auth.calls[0].answer.complete(false);
  settle();
  // The first answer was "taken". If it were not dropped, that status would show here for a name
  // the user has already changed.
  EXPECT_EQ(screen.model()->usernameStatus(), UsernameStatus::checking);
  (void)auth.calls[1].answer.complete(true);
  settle();
  EXPECT_EQ(screen.model()->usernameStatus(), UsernameStatus::available);
  EXPECT_TRUE(hint->text().endsWith(QStringLiteral("Available")));
}

TEST_F(AuthScreensTest, UsernameFilterAndCut) {
  // Space, hyphen, dot, the non-ASCII letter and the exclamation mark go; letters, the underscore
  // and the digit stay.
  EXPECT_EQ(filterUsernameInput(QStringLiteral("a b-c.Ä_9!")), QStringLiteral("abc_9"));
  EXPECT_EQ(filterUsernameInput(QString(30, u'x')).size(), 20);
  RegisterScreen screen(&auth, {}, std::nullopt, en, &clock);
  auto* field = child<GlassTextField>(screen, "registerUsernameField");
  keyClicks(field, QStringLiteral("Ab-c d") + QString(25, u'z'));
  // "Ab-c d" leaves the four characters "abcd", so 16 of the 25 z's fit into the limit of 20.
  EXPECT_EQ(field->text(), QStringLiteral("abcd") + QString(16, u'z'));
  // With everything selected, the next key replaces the old text. The field then holds just "ab",
  // which is too short, and the status says so without the clock moving.
  field->selectAll();
  keyClicks(field, QStringLiteral("ab"));
  EXPECT_EQ(screen.model()->usernameStatus(), UsernameStatus::invalidFormat);
}

TEST_F(AuthScreensTest, SignUpSubmitTextsAndTheTermsError) {
  RegisterScreen screen(&auth, {}, std::nullopt, en, &clock);
  auto* model = screen.model();
  struct Case {
    const char* typed;
    // Read only where runCheck is true; the first two cases never answer a check.
    bool answer;  // when the check runs
    bool runCheck;
    QString expected;
  };
  const Case cases[] = {
      {"ab", false, false, en->registerUsernameRequiredError()},
      {"annie", false, false, en->registerUsernameRequiredError()},  // still checking
      {"annie", false, true, en->registerUsernameTakenError()},
  };
  // The cases run in order on one model. The second leaves "annie" with its check not yet sent,
  // and the third lets the delay pass and answers "taken". Each is stopped before signUp.
  for (const Case& c : cases) {
    model->setUsername(QString::fromLatin1(c.typed));
    if (c.runCheck) {
      clock.advance(RegisterViewModel::kCheckDelay);
      (void)auth.calls.back().answer.complete(c.answer);
      settle();
    }
    model->submit();
    EXPECT_EQ(model->errorText(), c.expected) << c.typed;
  }
  EXPECT_EQ(auth.count(QStringLiteral("signUp")), 0);

  // A failed check does not block; the terms do.
  model->setUsername(QStringLiteral("annie"));
  clock.advance(RegisterViewModel::kCheckDelay);
  (void)auth.calls.back().answer.fail(std::runtime_error("offline"));
  settle();
  EXPECT_EQ(model->usernameStatus(), UsernameStatus::error);
  // The username step lets an error status through, so an offline check cannot lock the user out.
  // The next obstacle is the unticked terms box.
  model->submit();
  EXPECT_EQ(model->errorText(), en->registerTermsError());
  // Ticking the box removes the error by itself, with no new submit.
  child<QCheckBox>(screen, "registerTermsCheck")->setChecked(true);
  EXPECT_TRUE(model->errorText().isEmpty());

  model->setName(QStringLiteral("   "));
  model->setEmail(QStringLiteral("Me@X.test"));
  // Registers the password for the scan at the end of the test: it must appear in no captured log
  // line and no error report.
  secret(QStringLiteral("pass-word-1"));
  model->setPassword(QStringLiteral("pass-word-1"));
  model->submit();
  ASSERT_EQ(auth.count(QStringLiteral("signUp")), 1);
  EXPECT_EQ(auth.calls.back().args,
            QStringList({QStringLiteral("<none>"), QStringLiteral("Me@X.test"),
                         QStringLiteral("pass-word-1"), QStringLiteral("annie")}));
}

TEST_F(AuthScreensTest, TheDraftEmailFollowsAcrossScreens) {
  {
    // The inner scope destroys the sign-in screen before the next one is built, so the address
    // must survive outside the screen. The typed leading space is gone when it comes back.
    LoginScreen login(&auth, {}, std::nullopt, en, &clock);
    keyClicks(child<GlassTextField>(login, "authEmailField"), QStringLiteral(" typed@x.test"));
  }
  RegisterScreen signUp(&auth, {}, std::nullopt, en, &clock);
  EXPECT_EQ(child<GlassTextField>(signUp, "authEmailField")->text(), QStringLiteral("typed@x.test"));
  ForgotPasswordScreen reset(&auth, {}, std::nullopt, en, &clock);
  EXPECT_EQ(child<GlassTextField>(reset, "authEmailField")->text(), QStringLiteral("typed@x.test"));
  // A handed-in e-mail wins.
  LoginScreen again(&auth, {}, QStringLiteral("given@x.test"), en, &clock);
  EXPECT_EQ(child<GlassTextField>(again, "authEmailField")->text(), QStringLiteral("given@x.test"));
}

TEST_F(AuthScreensTest, BusyDisablesTheControlsAndALateResultChangesNothing) {
  QString forgotWith;
  // Held by a unique_ptr so that the test can destroy the screen while a request is still waiting.
  auto screen = std::make_unique<LoginScreen>(
      &auth, LoginViewModel::Callbacks{.onForgotPassword = [&](QString e) { forgotWith = e; }},
      std::nullopt, en, &clock);
  auto* email = child<GlassTextField>(*screen, "authEmailField");
  auto* password = child<GlassTextField>(*screen, "authPasswordField");
  keyClicks(email, QStringLiteral("a@x.test"));
  secret(QStringLiteral("pw-123456"));
  keyClicks(password, QStringLiteral("pw-123456"));
  keyClick(password, Qt::Key_Return);
  ASSERT_EQ(auth.count(QStringLiteral("signIn")), 1);
  EXPECT_FALSE(child<QPushButton>(*screen, "authSubmitButton")->isEnabled());
  EXPECT_FALSE(child<QPushButton>(*screen, "authSecondaryButton")->isEnabled());
  EXPECT_FALSE(child<QPushButton>(*screen, "loginForgotButton")->isEnabled());
  // A second Return while the first request runs must not send another, so the count stays at 1.
  keyClick(password, Qt::Key_Return);
  EXPECT_EQ(auth.count(QStringLiteral("signIn")), 1);

  // The failure arrives with the e-mail field emptied meanwhile: the e-mail comes back.
  email->clear();
  (void)auth.calls[0].answer.fail(kiv::proto::EmailAuthException("invalid_credentials"));
  settle();
  EXPECT_EQ(child<QLabel>(*screen, "authMessage")->text(), en->authReasonInvalidCredentials());
  EXPECT_EQ(email->text(), QStringLiteral("a@x.test"));
  EXPECT_TRUE(child<QPushButton>(*screen, "loginForgotButton")->isEnabled());
  // A refused sign-in is an expected outcome. It is shown to the user and not sent to the error
  // reporter.
  EXPECT_TRUE(reports().empty());
  // The callback receives the restored address, so the reset can start from it.
  child<QPushButton>(*screen, "loginForgotButton")->click();
  EXPECT_EQ(forgotWith, QStringLiteral("a@x.test"));

  password->setFocus();
  keyClick(password, Qt::Key_Return);
  ASSERT_EQ(auth.count(QStringLiteral("signIn")), 2);
  // The screen goes while the second signIn is suspended. Its failure then resumes a coroutine
  // that has no screen to update, and this must not end in a report either.
  screen.reset();
  (void)auth.calls[1].answer.fail(std::runtime_error("late"));
  settle();  // nothing to touch: the screen is gone
  EXPECT_TRUE(reports().empty());
}

TEST_F(AuthScreensTest, ADoubleResendSendsOneRequestAndRateLimitsAreWaits) {
  VerificationScreen screen(&auth, [] {}, en, &clock);
  screen.show();
  // Showing the screen again must not ask for the verified status a second time.
  screen.show();
  EXPECT_EQ(auth.refreshes, 1);
  auto* resend = child<QPushButton>(screen, "authSecondaryButton");
  resend->click();
  // The button's own text shows the running request; the click that follows is swallowed.
  EXPECT_EQ(resend->text(), en->verifyResending());
  resend->click();
  EXPECT_EQ(auth.count(QStringLiteral("resendVerification")), 1);
  (void)auth.calls.back().answer.complete(true);
  settle();
  EXPECT_EQ(resend->text(), en->verifyResend());
  EXPECT_EQ(child<QLabel>(screen, "authMessage")->text(), en->verifyCodeSent());

  struct Wait {
    std::int64_t seconds;
    const char* text;
  };
  // Below a minute the wait is given in seconds. From 60 on it is in minutes rounded up, so 61
  // seconds reads "2 min" and the user is not told to return too early.
  for (const Wait w : {Wait{45, "45 sec"}, Wait{60, "1 min"}, Wait{61, "2 min"}}) {
    EXPECT_EQ(formatRetryAfter(w.seconds, *en), QString::fromLatin1(w.text));
    // Each round needs a fresh request, which also shows that the button works again after the
    // previous rate limit.
    resend->click();
    (void)auth.calls.back().answer.fail(
        kiv::proto::RateLimitExceededException(w.seconds, std::string("resendVerification")));
    settle();
    EXPECT_EQ(child<QLabel>(screen, "authMessage")->text(),
              QStringLiteral("Too many code requests. Try again in %1.").arg(QString::fromLatin1(w.text)));
  }
  EXPECT_EQ(formatRetryAfter(45, QuorvaleL10nRu()), QStringLiteral("45 сек"));
  EXPECT_TRUE(reports().empty());

  // Sign-out is disabled while a confirmation runs.
  secret(QStringLiteral("123987"));
  // The spaces around the code are trimmed before it is sent.
  child<GlassTextField>(screen, "verifyCodeField")->setText(QStringLiteral(" 123987 "));
  child<QPushButton>(screen, "authSubmitButton")->click();
  EXPECT_EQ(auth.calls.back().args, QStringList{QStringLiteral("123987")});
  EXPECT_FALSE(child<QPushButton>(screen, "verifySignOutButton")->isEnabled());
  (void)auth.calls.back().answer.fail(kiv::proto::EmailAuthException("code_expired"));
  settle();
  EXPECT_EQ(child<QLabel>(screen, "authMessage")->text(), en->authReasonCodeExpired());
}

TEST_F(AuthScreensTest, BothResetSteps) {
  QString doneWith;
  ForgotPasswordScreen screen(&auth, {.onDone = [&](QString e) { doneWith = e; }},
                              QStringLiteral("old@x.test"), en, &clock);
  auto* email = child<GlassTextField>(screen, "authEmailField");
  auto* submit = child<QPushButton>(screen, "authSubmitButton");
  // One button serves both steps. Its text and its action change once the code has been sent.
  EXPECT_EQ(submit->text(), en->resetSendCode());
  submit->click();
  ASSERT_EQ(auth.count(QStringLiteral("requestPasswordReset")), 1);
  (void)auth.calls.back().answer.complete(true);
  settle();
  EXPECT_TRUE(screen.model()->codeSent());
  EXPECT_EQ(submit->text(), en->resetChangePassword());
  EXPECT_EQ(child<QLabel>(screen, "authMessage")->text(), en->resetCodeSentInfo());
  EXPECT_TRUE(email->isEnabled());

  // The address stays editable in the second step, and the confirmation uses the edited, trimmed
  // one rather than the one the code was requested for. Text set by setText must reach the model
  // just as typed text does.
  email->setText(QStringLiteral(" new@x.test "));
  secret(QStringLiteral("654321"));
  secret(QStringLiteral("new-password-9"));
  child<GlassTextField>(screen, "resetCodeField")->setText(QStringLiteral("654321 "));
  auto* pw = child<GlassTextField>(screen, "resetNewPasswordField");
  pw->setText(QStringLiteral("new-password-9"));
  keyClick(pw, Qt::Key_Return);
  ASSERT_EQ(auth.count(QStringLiteral("confirmPasswordReset")), 1);
  EXPECT_EQ(auth.calls.back().args,
            QStringList({QStringLiteral("654321"), QStringLiteral("new@x.test"),
                         QStringLiteral("new-password-9")}));
  (void)auth.calls.back().answer.fail(kiv::proto::EmailAuthException("code_invalid"));
  settle();
  EXPECT_EQ(child<QLabel>(screen, "authMessage")->text(), en->authReasonCodeInvalid());
  // A wrong code keeps the screen in the second step with its fields filled, so Return alone tries
  // again.
  keyClick(pw, Qt::Key_Return);
  (void)auth.calls.back().answer.complete(true);
  settle();
  EXPECT_EQ(doneWith, QStringLiteral("new@x.test"));
}

TEST_F(AuthScreensTest, LegalLinksOpenOnlyWebAddresses) {
  std::vector<QUrl> opened;
  // Takes the place of the real opener and records the address; returning true reports it as
  // opened.
  RegisterScreen screen(&auth, {.openUrl = [&](const QUrl& u) {
                          opened.push_back(u);
                          return true;
                        }},
                        std::nullopt, en, &clock);
  child<QPushButton>(screen, "registerTermsLink")->click();
  child<QPushButton>(screen, "registerPrivacyLink")->click();
  ASSERT_EQ(opened.size(), 2u);
  // Only the paths are compared, so the test does not depend on the host.
  EXPECT_EQ(opened[0].path(), QStringLiteral("/terms"));
  EXPECT_EQ(opened[1].path(), QStringLiteral("/privacy"));
  EXPECT_FALSE(openExternalUrl(QUrl(QStringLiteral("file:///etc/passwd"))));
  EXPECT_FALSE(openExternalUrl(QUrl(QStringLiteral("javascript:alert(1)"))));
}

// The sign-in screen is built before the frame places it, and the frame may change theme while
// it shows: its card, title and wordmark take the theme they sit in, both ways, and stay
// readable (WCAG AA) on the card.
TEST_F(AuthScreensTest, TheCardTakesTheFramesThemeAndFollowsItsChanges) {
  kiv::messenger::ThemeController themes(std::make_shared<kiv::messenger::MemoryKeyValueStore>());
  const auto choose = [&](kiv::messenger::QuorvaleThemeId id) {
    auto chosen = kiv::async::testing::capture(themes.setTheme(id));
    settle();
    ASSERT_TRUE(chosen->done);
  };
  // The theme is set before the screen exists. The screen is then built without a parent and has
  // to pick the theme up from the frame it is placed in.
  choose(kiv::messenger::QuorvaleThemeId::paper);
  auto* screen = new LoginScreen(&auth, {}, std::nullopt, en, &clock);
  auto frame = createApplicationFrame({.themes = &themes, .applyToApplication = false});
  frame->setContent(screen);
  frame->resize(460, 760);
  frame->show();
  // Lets the pending layout and style work finish before sizes and colours are read.
  QApplication::processEvents();
  QWidget* card = child<QWidget>(*screen, "authCard");
  auto* title = child<QLabel>(*screen, "authTitle");
  auto* wordmark = child<Wordmark>(*screen, "wordmark");
  ASSERT_TRUE(card && title && wordmark);

  struct Case {
    kiv::messenger::QuorvaleThemeId theme;
    bool lightCard;
  };
  // Light, dark and light again: the return to the first theme catches a colour that was kept from
  // the dark one.
  for (const Case& c : {Case{kiv::messenger::QuorvaleThemeId::paper, true},
                        Case{kiv::messenger::QuorvaleThemeId::sunset, false},
                        Case{kiv::messenger::QuorvaleThemeId::paper, true}}) {
    SCOPED_TRACE(static_cast<int>(c.theme));
    choose(c.theme);
    QApplication::processEvents();
    // The card as painted over the wallpaper, beside its controls.
    const QImage shot = frame->grab().toImage();
    const QPoint inside = card->mapTo(frame.get(), QPoint(8, card->height() / 2));
    // The alpha is forced to opaque because the contrast is measured against a solid backdrop.
    const kiv::messenger::Argb behind = shot.pixelColor(inside).rgba() | 0xFF000000u;
    EXPECT_EQ(kiv::messenger::relativeLuminance(behind) > 0.5, c.lightCard);
    // Read from the frame, not from the screen, so the comparisons below show that the screen
    // follows the frame.
    const auto scheme = *kiv::messenger::UiContext::of(frame.get()).theme.colorScheme;
    // Makes Qt apply any pending style now; the palette read next could otherwise be out of date.
    title->ensurePolished();
    const QColor text = title->palette().color(title->foregroundRole());
    EXPECT_EQ(text.rgba(), *scheme.onSurface);
    // The text colour may be translucent, so it is first blended over the card. 4.5 is the AA
    // minimum for normal text.
    EXPECT_GE(kiv::messenger::contrastRatio(kiv::messenger::compositeOver(text.rgba(), behind), behind), 4.5);
    const Wordmark::Colors mark = Wordmark::colorsFor(wordmark);
    EXPECT_EQ(mark.tail.rgba(), *scheme.primary);
    EXPECT_GE(kiv::messenger::contrastRatio(mark.tail.rgba(), behind), 4.5);
  }
}

}  // namespace
}  // namespace quorvale
