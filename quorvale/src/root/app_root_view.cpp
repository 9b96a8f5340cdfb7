#include "root/app_root_view.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "async/detach.h"
#include "runtime/kiv_messenger.h"
#include "auth/email_auth_controller.h"
#include "auth/screens/forgot_password_screen.h"
#include "auth/screens/login_screen.h"
#include "auth/screens/register_screen.h"
#include "auth/screens/verification_screen.h"
#include "frame/application_frame.h"
#include "home/home_screen.h"
#include "ui/announcements.h"
#include "ui/shared_components.h"
#include "ui/theme_access.h"
#include "widgets/navigator.h"

namespace quorvale {

AppRootView::AppRootView(QuorvaleAppState* state, ApplicationFrame* frame,
                         kiv::async::Scheduler* scheduler, QObject* parent)
    : QObject(parent), state_(state), frame_(frame), scheduler_(scheduler) {
  connect(state_, &QuorvaleAppState::rebuilt, this, &AppRootView::render);
  connect(state_, &QuorvaleAppState::switchingChanged, this, [this](bool on) {
    if (frame_) frame_->setSwitching(on);
  });
  render();
}

void AppRootView::render() {
  if (!frame_) return;
  frame_->setSwitching(state_->switching());
  const AppPhase phase = state_->phase();
  Key key{phase};
  if (phase == AppPhase::unauthenticated) {
    key.signUp = state_->showSignUp();
    key.reset = state_->showPasswordReset();
    key.adding = state_->addingAccount();
  }
  // A new failure is a new view even in the same phase.
  if (shown_ && *shown_ == key && (phase != AppPhase::error || shownError_ == state_->bootError()))
    return;
  shown_ = key;
  shownError_ = state_->bootError();
  ++builds_;
  if (phase != AppPhase::ready) {
    navigator_ = nullptr;
    state_->setNavigator(nullptr);
  }
  QPointer<QuorvaleAppState> state(state_);
  switch (phase) {
    case AppPhase::bootstrap:
      frame_->showSplash();
      return;
    case AppPhase::error:
      frame_->showError(state_->bootError(), [state] {
        if (state) state->retry();
      });
      return;
    case AppPhase::verifying:
      frame_->setContent(new VerificationScreen(
          state_->auth(),
          [state] {
            if (state) kiv::async::detach(state->auth()->signOut());
          },
          frame_->strings(), scheduler_));
      return;
    case AppPhase::unauthenticated: {
      QWidget* view = buildUnauthenticated();
      if (state_->addingAccount() && !state_->showPasswordReset()) {
        frame_->showAddAccount(view, [state] {
          if (state) state->cancelAddAccount();
        });
      } else {
        frame_->setContent(view);
      }
      return;
    }
    case AppPhase::ready:
      frame_->setContent(buildReady());
      return;
  }
}

QWidget* AppRootView::buildUnauthenticated() {
  QPointer<QuorvaleAppState> state(state_);
  EmailAuthController* auth = state_->auth();
  const auto remembered = state_->rememberedEmail();
  if (state_->showPasswordReset()) {
    QPointer<ApplicationFrame> frame(frame_);
    return new ForgotPasswordScreen(
        auth,
        {.onDone =
             [state](QString email) {
               if (state) state->passwordResetDone(email);
             },
         .onBack =
             [state](QString email) {
               if (state) state->setShowPasswordReset(false, email);
             }},
        remembered, frame_->strings(), scheduler_);
  }
  if (state_->showSignUp()) {
    RegisterViewModel::Callbacks callbacks;
    callbacks.onAlreadyHaveAccount = [state](QString email) {
      if (state) state->setShowSignUp(false, email);
    };
    return new RegisterScreen(auth, callbacks, remembered, frame_->strings(), scheduler_);
  }
  return new LoginScreen(auth,
                         {.onCreateAccount =
                              [state](QString email) {
                                if (state) state->setShowSignUp(true, email);
                              },
                          .onForgotPassword =
                              [state](QString email) {
                                if (state) state->setShowPasswordReset(true, email);
                              }},
                         remembered, frame_->strings(), scheduler_);
}

QWidget* AppRootView::buildReady() {
  auto* holder = new QStackedWidget();
  holder->setObjectName(QStringLiteral("readyNavigator"));
  auto* navigator = new kiv::messenger::Navigator(holder, holder);
  // Pages on the root navigator hear when a page, dialog or sheet covers them.
  navigator->addObserver(kiv::messenger::kivPrimaryRouteObserver());
  navigator_ = navigator;
  state_->setNavigator(navigator);
  QuorvaleAppState* state = state_;
  QPointer<ApplicationFrame> frame(frame_);
  navigator->push([state, frame] { return buildHomeScreen(state, *frame->strings()); },
                  QStringLiteral("/"));
  return holder;
}

namespace {

class FrameScreens final : public RootScreens {
 public:
  explicit FrameScreens(ApplicationFrame* frame) : frame_(frame) {}
  void showSnackBar(const QString& text) override {
    if (frame_) kiv::messenger::SnackBarHost::of(frame_).show(text);
  }
  // Not awaited: the dialogs come one after another while the user works.
  void showPendingAnnouncements(kiv::messenger::Navigator& navigator) override {
    kiv::async::detach(kiv::messenger::showPendingAnnouncements(navigator.stack()));
  }
  // Deal links and notification taps: the deal page on top of the app's pages.
  void openDeal(kiv::messenger::Navigator& navigator, std::int64_t dealId) override {
    kiv::async::detach(kiv::messenger::KivMessenger::openDeal(navigator.stack(), dealId));
  }
  // The account-link question: the title over the text, Cancel on the left, the filled Link
  // on the right. Made on the heap and opened, never run in a loop of its own: the window may
  // go while it is up (the dialog then goes with it, as a no).
  QCoro::Task<bool> confirmIdentityLink(QString title, QString text, QString cancel,
                                        QString confirm) override {
    if (!frame_) co_return false;
    auto* dialog = new QDialog(frame_->window());
    dialog->setObjectName(QStringLiteral("identityLinkDialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(title);
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(24, 20, 24, 16);
    layout->setSpacing(12);
    // The names come from the server: plain text only.
    auto* heading = new QLabel(title, dialog);
    heading->setObjectName(QStringLiteral("identityLinkTitle"));
    heading->setTextFormat(Qt::PlainText);
    heading->setWordWrap(true);
    QFont headingFont = heading->font();
    headingFont.setPixelSize(17);
    headingFont.setWeight(QFont::DemiBold);
    heading->setFont(headingFont);
    layout->addWidget(heading);
    auto* body = new QLabel(text, dialog);
    body->setObjectName(QStringLiteral("identityLinkText"));
    body->setTextFormat(Qt::PlainText);
    body->setWordWrap(true);
    body->setMinimumWidth(380);
    layout->addWidget(body);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    auto* no = new QPushButton(cancel, dialog);
    no->setObjectName(QStringLiteral("identityLinkCancel"));
    no->setFlat(true);
    auto* yes = new QPushButton(confirm, dialog);
    yes->setObjectName(QStringLiteral("identityLinkConfirm"));
    const auto scheme = kiv::messenger::schemeOf(frame_);
    yes->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 18px;"
                                      " padding: 8px 20px; font-weight: 600; }")
                           .arg(QColor::fromRgba(scheme.primary.value_or(0xFFE89A55)).name(),
                                QColor::fromRgba(scheme.onPrimary.value_or(0xFFFFFFFF)).name()));
    yes->setDefault(true);
    QObject::connect(no, &QPushButton::clicked, dialog, &QDialog::reject);
    QObject::connect(yes, &QPushButton::clicked, dialog, &QDialog::accept);
    buttons->addWidget(no);
    buttons->addWidget(yes);
    layout->addLayout(buttons);
    kiv::async::Completion<bool> answer;
    QObject::connect(dialog, &QDialog::finished, dialog,
                     [answer](int result) mutable { answer.complete(result == QDialog::Accepted); });
    QObject::connect(dialog, &QObject::destroyed, [answer]() mutable { answer.complete(false); });
    kiv::messenger::KivOverlayCover cover;  // covers the pages until answered
    dialog->open();
    const bool confirmed = co_await answer;
    co_return confirmed;
  }

 private:
  QPointer<ApplicationFrame> frame_;
};

}  // namespace

std::shared_ptr<RootScreens> frameScreens(ApplicationFrame* frame) {
  return std::make_shared<FrameScreens>(frame);
}

}  // namespace quorvale
