// The sign-in screens against an in-process test server: a wrong password with its text, the
// "Available" username hint, the verification screen.
#include <QLineEdit>
#include <QLinearGradient>
#include <QPainter>
#include <QVBoxLayout>
#include <QPushButton>

#include "async/testing.h"
#include "auth/email_auth_controller.h"
#include "auth/screens/login_screen.h"
#include "auth/screens/register_screen.h"
#include "auth/screens/verification_screen.h"
#include "screenshot_scene.h"
#include "testserver/test_server.h"
#include "utils/memory_key_value_store.h"

namespace {

using quorvale::EmailAuthController;
using quorvale::EmailAuthControllerOptions;

const QSize kAuthSize(460, 760);

// Stands in for the application frame's wallpaper, which these screens lie on.
class Wallpaper : public QWidget {
 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    QLinearGradient g(0, 0, width(), height());
    g.setColorAt(0, QColor(0x3A, 0x24, 0x4A));
    g.setColorAt(1, QColor(0x1F, 0x1A, 0x15));
    p.fillRect(rect(), g);
  }
};

template <class Screen>
QImage onWallpaper(Screen& screen) {
  Wallpaper host;
  auto* layout = new QVBoxLayout(&host);
  layout->setContentsMargins(0, 0, 0, 0);
  screen.setParent(&host);
  layout->addWidget(&screen);
  QImage image = qv::shots::grab(host, kAuthSize);
  screen.setParent(nullptr);
  return image;
}

std::unique_ptr<EmailAuthController> controllerFor(kiv::testserver::TestServer& server) {
  return std::make_unique<EmailAuthController>(EmailAuthControllerOptions{
      .storage = std::make_shared<kiv::messenger::MemoryKeyValueStore>(),
      .baseUrl = server.baseUrl()});
}

QImage signInWithWrongPassword(bool russian) {
  kiv::testserver::TestServer server;
  server.listen();
  server.model().createAccount("mira@quorvale.test", "correct-horse-1", "mira", "Mira", true);
  auto auth = controllerFor(server);
  std::shared_ptr<const quorvale::QuorvaleL10n> strings =
      russian ? std::shared_ptr<const quorvale::QuorvaleL10n>(std::make_shared<quorvale::QuorvaleL10nRu>())
              : std::make_shared<quorvale::QuorvaleL10nEn>();
  quorvale::LoginScreen screen(auth.get(), {}, QStringLiteral("mira@quorvale.test"), strings);
  screen.findChild<QLineEdit*>(QStringLiteral("authPasswordField"))
      ->setText(QStringLiteral("wrong-password"));
  screen.model()->submit();
  qv::shots::waitUntil([&] { return !screen.model()->busy(); }, 10'000);
  return onWallpaper(screen);
}

QImage signUpAvailable(bool russian) {
  kiv::testserver::TestServer server;
  server.listen();
  auto auth = controllerFor(server);
  std::shared_ptr<const quorvale::QuorvaleL10n> strings =
      russian ? std::shared_ptr<const quorvale::QuorvaleL10n>(std::make_shared<quorvale::QuorvaleL10nRu>())
              : std::make_shared<quorvale::QuorvaleL10nEn>();
  quorvale::RegisterScreen screen(auth.get(), {}, QStringLiteral("noor@quorvale.test"), strings);
  screen.findChild<QLineEdit*>(QStringLiteral("registerNameField"))->setText(QStringLiteral("Noor"));
  screen.model()->setUsername(QStringLiteral("noor_h"));
  qv::shots::waitUntil(
      [&] { return screen.model()->usernameStatus() == quorvale::UsernameStatus::available; },
      10'000);
  return onWallpaper(screen);
}

QImage verification(bool russian) {
  kiv::testserver::TestServer server;
  server.listen();
  auto auth = controllerFor(server);
  auto signingUp = kiv::async::testing::capture(auth->signUp(
      QStringLiteral("Tomas"), QStringLiteral("tomas@quorvale.test"),
      QStringLiteral("long-enough-1"), QStringLiteral("tomas")));
  qv::shots::waitUntil([&] { return signingUp->done; }, 10'000);
  std::shared_ptr<const quorvale::QuorvaleL10n> strings =
      russian ? std::shared_ptr<const quorvale::QuorvaleL10n>(std::make_shared<quorvale::QuorvaleL10nRu>())
              : std::make_shared<quorvale::QuorvaleL10nEn>();
  quorvale::VerificationScreen screen(auth.get(), [] {}, strings);
  return onWallpaper(screen);
}

}  // namespace

QV_SCREENSHOT_SCENE(authSignIn, "signin") {
  return qv::shots::sideBySide({signInWithWrongPassword(false), signInWithWrongPassword(true)},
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
