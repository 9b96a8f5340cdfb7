/*
 * Turns the state's current phase into one view inside the application frame. Each rebuilt signal
 * runs render, which boils the state down to a small key, stops when that key is already on
 * screen, and otherwise builds a new view. The views get callbacks that only call into the state,
 * so moving from one screen to another goes through the state and comes back here as another
 * render. The second half implements RootScreens on the same frame, with navigation done on the
 * navigator the caller passes in.
 */
#include "root/app_root_view.h"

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
#include "ui/kiv_questions.h"
#include "ui/shared_components.h"
#include "widgets/navigator.h"

namespace quorvale {

AppRootView::AppRootView(QuorvaleAppState* state, ApplicationFrame* frame,
                         kiv::async::Scheduler* scheduler, QObject* parent)
    : QObject(parent), state_(state), frame_(frame), scheduler_(scheduler) {
  connect(state_, &QuorvaleAppState::rebuilt, this, &AppRootView::render);
  connect(state_, &QuorvaleAppState::switchingChanged, this, [this](bool on) {
    if (frame_) frame_->setSwitching(on);
  });
  // The signals report later changes only, so the phase the state is already in has to be drawn
  // once here.
  render();
}

void AppRootView::render() {
  if (!frame_) return;
  // Done before the early return below, so the cover follows the state even when the view itself
  // stays.
  frame_->setSwitching(state_->switching());
  const AppPhase phase = state_->phase();
  // The three flags are read only while unauthenticated and stay false otherwise. In the ready
  // phase a change of addingAccount therefore still gives {ready, false, false, false}, which
  // equals the shown key, and the ready page is not rebuilt.
  Key key{phase};
  if (phase == AppPhase::unauthenticated) {
    key.signUp = state_->showSignUp();
    key.reset = state_->showPasswordReset();
    key.adding = state_->addingAccount();
  }
  // A new failure is a new view even in the same phase.
  if (shown_ && *shown_ == key && (phase != AppPhase::error || shownError_ == state_->bootError()))
    return;
  // Recorded before anything is built, so a render triggered from inside the build with the same
  // state stops at the comparison above instead of building twice.
  shown_ = key;
  // Two exception pointers are equal only when they refer to the same exception object, so a newly
  // thrown failure with the same text still counts as new.
  shownError_ = state_->bootError();
  ++builds_;
  // The old navigator is withdrawn before the frame takes its new content, so the state does not
  // go on offering a navigator whose page is being replaced.
  if (phase != AppPhase::ready) {
    navigator_ = nullptr;
    state_->setNavigator(nullptr);
  }
  // The callbacks below are stored in widgets and may run after the state is gone; the guarded
  // pointer then reads null and they do nothing.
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
      // Only the login and register screens get the add-account surroundings with their cancel
      // action. With adding and reset both set, the reset screen goes in as plain content and its
      // own onBack leads out.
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

// Password reset is tested before sign-up, so it wins when both flags are set; with neither, the
// login screen is built. The callbacks carry the email from one screen to the state.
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
  // Built in place: with the application's style sheet, a tree moved into a window is
  // polished again from its root.
  auto* holder = new QStackedWidget(frame_->viewHost());
  holder->setObjectName(QStringLiteral("readyNavigator"));
  auto* navigator = new kiv::messenger::Navigator(holder, holder);
  // Pages on the root navigator hear when a page, dialog or sheet covers them.
  navigator->addObserver(kiv::messenger::kivPrimaryRouteObserver());
  navigator_ = navigator;
  state_->setNavigator(navigator);
  QuorvaleAppState* state = state_;
  QPointer<ApplicationFrame> frame(frame_);
  // Pushed last: the observer is in place and the state already knows the navigator when the home
  // page is built.
  navigator->push([state, frame, holder] { return buildHomeScreen(state, *frame->strings(), holder); },
                  QStringLiteral("/"));
  return holder;
}

namespace {

// Holds the frame weakly, so it may outlive it. Without a frame, snack bars are dropped and the
// identity question counts as declined, while announcements and deals need only the navigator.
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
  QCoro::Task<bool> confirmIdentityLink(QString title, QString text, QString cancel,
                                        QString confirm) override {
    // With no window to ask in, the answer is no, so an account is never linked without a
    // confirmed question.
    if (!frame_) co_return false;
    auto asking = kiv::messenger::askKivQuestionLater(
        frame_, {.title = std::move(title), .text = std::move(text), .yes = std::move(confirm),
                 .no = std::move(cancel), .objectName = QStringLiteral("identityLinkDialog")});
    const bool confirmed = co_await asking;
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
