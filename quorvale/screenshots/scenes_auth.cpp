// The sign-in screens against an in-process test server, inside the application frame: a wrong
// password with its text (in the sunset and the white theme), the "Available" username hint,
// the verification screen.
#include <QLineEdit>

#include "async/testing.h"
#include "auth/screens/auth_frame.h"
#include "auth/email_auth_controller.h"
#include "auth/screens/login_screen.h"
#include "auth/screens/register_screen.h"
#include "auth/screens/verification_screen.h"
#include "frame/application_frame.h"
#include "screenshot_scene.h"
#include "testserver/test_server.h"
#include "theme/theme_controller.h"
#include "utils/memory_key_value_store.h"

namespace {

using quorvale::EmailAuthController;
using quorvale::EmailAuthControllerOptions;
using kiv::messenger::QuorvaleThemeId;

// Both halves of a scene are grabbed at this size, so the two languages line up side by side.
const QSize kAuthSize(460, 760);

// The screen as the program shows it: inside the application frame, on its wallpaper, in the
// chosen theme. The frame takes the screen.
QImage framed(QWidget* screen, kiv::messenger::QuorvaleThemeId theme) {
  // The frame keeps a pointer to this controller, so it is declared first and outlives the frame.
  kiv::messenger::ThemeController themes(std::make_shared<kiv::messenger::MemoryKeyValueStore>());
  auto chosen = kiv::async::testing::capture(themes.setTheme(theme));
  // Setting the theme is a task; its queued work runs here, before the frame is built from the
  // controller.
  kiv::async::drain();
  auto frame = quorvale::createApplicationFrame({.themes = &themes});
  // From here the screen belongs to the frame and goes with it at the return, while the caller's
  // auth controller and server, which the screen uses, are still alive.
  frame->setContent(screen);
  return qv::shots::grab(*frame, kAuthSize);
}

// The strings are handed to each screen directly, so one run can draw English and Russian next to
// each other whatever language the system has.
std::shared_ptr<const quorvale::QuorvaleL10n> stringsFor(bool russian) {
  if (russian) return std::make_shared<quorvale::QuorvaleL10nRu>();
  return std::make_shared<quorvale::QuorvaleL10nEn>();
}

// Made before each screen: the card lies on the glass backdrop, as the program shows it.
std::unique_ptr<EmailAuthController> controllerFor(kiv::testserver::TestServer& server) {
  quorvale::AuthFrame::useGlassBackdrop();
  return std::make_unique<EmailAuthController>(EmailAuthControllerOptions{
      .storage = std::make_shared<kiv::messenger::MemoryKeyValueStore>(),
      .baseUrl = server.baseUrl()});
}

// The server is declared before the controller and so ends after it. The account has to exist with
// a different password: the attempt then fails on the password typed below.
QImage signInWithWrongPassword(bool russian, QuorvaleThemeId theme = QuorvaleThemeId::sunset) {
  kiv::testserver::TestServer server;
  server.listen();
  server.model().createAccount("mira@quorvale.test", "correct-horse-1", "mira", "Mira", true);
  auto auth = controllerFor(server);
  auto* screen = new quorvale::LoginScreen(auth.get(), {}, QStringLiteral("mira@quorvale.test"), stringsFor(russian));
  // The field is looked up by object name, which has to match the name the screen gives it.
  screen->findChild<QLineEdit*>(QStringLiteral("authPasswordField"))->setText(QStringLiteral("wrong-password"));
  screen->model()->submit();
  // submit() only starts the request. Grabbing before the model stops being busy would show the
  // screen at work, without the error text.
  qv::shots::waitUntil("the sign-in screen to finish its work", [&] { return !screen->model()->busy(); });
  return framed(screen, theme);
}

// No account is created on this server, so the name asked for below is free.
QImage signUpAvailable(bool russian) {
  kiv::testserver::TestServer server;
  server.listen();
  auto auth = controllerFor(server);
  auto* screen = new quorvale::RegisterScreen(auth.get(), {}, QStringLiteral("noor@quorvale.test"), stringsFor(russian));
  screen->findChild<QLineEdit*>(QStringLiteral("registerNameField"))->setText(QStringLiteral("Noor"));
  // The name goes in through the model, and the answer comes later from the server; the picture
  // waits for that one status, not just for any reply.
  screen->model()->setUsername(QStringLiteral("noor_h"));
  qv::shots::waitUntil(
      "the user name to be reported free",
      [&] { return screen->model()->usernameStatus() == quorvale::UsernameStatus::available; });
  return framed(screen, QuorvaleThemeId::sunset);
}

QImage verification(bool russian) {
  kiv::testserver::TestServer server;
  server.listen();
  auto auth = controllerFor(server);
  // The sign-up goes straight through the controller with no form on show; the verification screen
  // is built on the same controller once the task is done.
  auto signingUp = kiv::async::testing::capture(auth->signUp(
      QStringLiteral("Tomas"), QStringLiteral("tomas@quorvale.test"),
      QStringLiteral("long-enough-1"), QStringLiteral("tomas")));
  qv::shots::waitUntil("the sign-up to go through", [&] { return signingUp->done; });
  return framed(new quorvale::VerificationScreen(auth.get(), [] {}, stringsFor(russian)), QuorvaleThemeId::sunset);
}

}  // namespace

QV_SCREENSHOT_SCENE(authSignIn, "signin") {
  // Each call starts a server of its own, so the same account can be created twice, once per
  // language.
  return qv::shots::sideBySide({signInWithWrongPassword(false), signInWithWrongPassword(true)},
                               {QStringLiteral("English"), QStringLiteral("Русский")});
}

QV_SCREENSHOT_SCENE(authSignInWhite, "signin-white") {
  return qv::shots::sideBySide(
      {signInWithWrongPassword(false, QuorvaleThemeId::paper), signInWithWrongPassword(true, QuorvaleThemeId::paper)},
      {QStringLiteral("English"), QStringLiteral("Русский")});
}

QV_SCREENSHOT_SCENE(authSignUp, "signup") {
  return qv::shots::sideBySide({signUpAvailable(false), signUpAvailable(true)},
                               {QStringLiteral("English"), QStringLiteral("Русский")});
}

QV_SCREENSHOT_SCENE(authVerify, "verify") {
  return qv::shots::sideBySide({verification(false), verification(true)},
                               {QStringLiteral("English"), QStringLiteral("Русский")});
}
