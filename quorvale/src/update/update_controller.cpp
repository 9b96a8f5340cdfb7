/*
 * Drives an update from check to installer start, and shows it as a progress chip or a button. A
 * check finds a newer build, then either reuses an installer already on disk or starts a detached
 * download; a press of the button runs the installer, and a failed start downloads it again. The
 * phase is the shared state: it decides which steps may run, and each change of it signals the
 * widget to rebuild. The coroutines are static and hold the controller weakly, so they test it
 * again after a wait before touching its members.
 */
#include "update/update_controller.h"

#include <algorithm>
#include <cmath>

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

#include "async/detach.h"
#include "async/errors.h"
#include "errors/app_release.h"
#include "errors/error_report_client.h"
#include "frame/phase_screens.h"
#include "l10n/quorvale_l10n.h"
#include "ui/icons.h"
#include "ui/shared_components.h"
#include "ui/theme_access.h"

namespace quorvale {

namespace {

// Surrounding spaces are dropped and the whole text must be a decimal integer: " 42 " gives 42,
// "1.2" gives none.
std::optional<std::int64_t> packageBuild() {
  const QString text = currentPackageInfo().buildNumber.trimmed();
  bool ok = false;
  const qlonglong build = text.toLongLong(&ok);
  return ok ? std::optional<std::int64_t>(build) : std::nullopt;
}

// The exception itself is not sent: its text is already part of `message`, which is wrapped in a
// new error. Without a current client the report is dropped.
void reportToClient(std::exception_ptr error, const QString& message, const QString& phase,
                    std::int64_t build) {
  (void)error;
  auto* client = ErrorReportClient::current();
  if (client == nullptr) return;
  CaptureScope scope;
  scope.tag("phase", phase.toStdString()).tag("update.targetBuild", std::to_string(build));
  client->captureException(
      std::make_exception_ptr(kiv::async::StateError(message.toStdString())), std::move(scope));
}

// Needs a non-null pointer, since rethrowing a null one is undefined.
QString failureText(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
    return QStringLiteral("unknown failure");
  }
}

}  // namespace

int updatePercent(double progress) {
  // Clamping lets NaN through, and rounding NaN to an integer has no defined result.
  if (std::isnan(progress)) progress = 0;
  return static_cast<int>(std::lround(std::clamp(progress, 0.0, 1.0) * 100));
}

UpdateController::UpdateController(UpdateSeams seams, QObject* parent)
    : QObject(parent), seams_(std::move(seams)) {
  // The site's key replaces whatever key the installer environment came with, so both always
  // agree.
  seams_.installer.publicKey = seams_.site.publicKey;
  if (!seams_.runningBuild) seams_.runningBuild = packageBuild;
  if (!seams_.report) seams_.report = reportToClient;
}

UpdateController::~UpdateController() = default;

UpdateController& UpdateController::instance() {
  // Created on the first call and never deleted, so no destructor runs during static teardown at
  // exit.
  static auto* controller = new UpdateController();
  return *controller;
}

void UpdateController::setPhase(UpdatePhase phase) {
  phase_ = phase;
  Q_EMIT changed();
}

void UpdateController::report(std::exception_ptr error, const char* message, const char* phase,
                              std::int64_t build) {
  // A reporter that throws must not stop the caller, which still has to move to its next phase.
  try {
    seams_.report(error, QString::fromUtf8(message) + failureText(error), QString::fromUtf8(phase),
                  build);
  } catch (...) {
  }
}

// Reading clears the notice, so one failed start is announced once.
bool UpdateController::takeInstallFailedNotice() {
  const bool notice = installFailedNotice_;
  installFailedNotice_ = false;
  return notice;
}

QCoro::Task<> UpdateController::bootstrap(QPointer<UpdateController> self) {
  if (!self || self->bootstrapped_ || !self->available()) co_return;
  // Set before the wait, so a second call during the first check returns at once. A call while
  // updates are off does not use up the one automatic check.
  self->bootstrapped_ = true;
  try {
    auto checking = checkNow(self);
    co_await checking;
  } catch (...) {
  }
}

QCoro::Task<UpdateCheckOutcome> UpdateController::checkNow(QPointer<UpdateController> self) {
  if (!self) throw kiv::async::StateError("the updater is gone");
  if (!self->available()) throw kiv::async::StateError("updates are off in this build");
  if (self->checking_) {
    // The same answer as the check already running, and no second download.
    auto running = *self->checking_;
    // Waits on its own copy, because the first caller resets the member before it completes the
    // answer.
    const UpdateCheckOutcome outcome = co_await running;
    co_return outcome;
  }
  kiv::async::Completion<UpdateCheckOutcome> mine;
  self->checking_ = mine;
  UpdateCheckOutcome outcome = UpdateCheckOutcome::upToDate;
  try {
    auto checking = runCheck(self);
    auto awaited = co_await checking;
    outcome = std::move(awaited);
  } catch (...) {
    // A failed check still yields an answer; otherwise the callers waiting on `mine` would never
    // resume.
    outcome = UpdateCheckOutcome::upToDate;
  }
  // Cleared before completing, so a waiter that resumes and checks again starts a new check
  // instead of joining the finished one. `mine` lives in this coroutine, so waiters are answered
  // even when the controller is gone.
  if (self) self->checking_.reset();
  mine.complete(outcome);
  co_return outcome;
}

QCoro::Task<UpdateCheckOutcome> UpdateController::runCheck(QPointer<UpdateController> self) {
  // A download under way or a file in hand answers without asking the site, so the phase is not
  // set back and no second download starts.
  if (self->phase_ == UpdatePhase::downloading) co_return UpdateCheckOutcome::downloading;
  if (self->phase_ == UpdatePhase::ready || self->phase_ == UpdatePhase::installing)
    co_return UpdateCheckOutcome::readyToInstall;
  self->setPhase(UpdatePhase::checking);
  std::optional<std::int64_t> running;
  try {
    running = self->seams_.runningBuild();
  } catch (...) {
    // The fallback stands in only for a lookup that throws; an empty result is passed on to the
    // check as it is.
    running = kFallbackRunningBuild;
  }
  auto asking = checkForUpdate(self->seams_.site.manifestUrl(), running,
                               self->seams_.installer.scheduler
                                   ? *self->seams_.installer.scheduler
                                   : kiv::async::Scheduler::real());
  const std::optional<UpdateInfo> found = co_await asking;
  if (!self) co_return UpdateCheckOutcome::upToDate;
  if (!found) {
    self->setPhase(UpdatePhase::upToDate);
    co_return UpdateCheckOutcome::upToDate;
  }
  // Stored before the search for a file, because install() takes the announced build from here and
  // refuses to start without it.
  self->info_ = found;
  auto finding = findExistingInstaller(self->seams_.installer, found->build);
  const std::optional<QString> existing = co_await finding;
  if (!self) co_return UpdateCheckOutcome::upToDate;
  if (existing) {
    self->installerPath_ = existing;
    self->setPhase(UpdatePhase::ready);
    co_return UpdateCheckOutcome::readyToInstall;
  }
  // Detached so that the check can answer while the download goes on; download() handles its own
  // failures and reports them.
  kiv::async::detach(download(self, *found));
  co_return UpdateCheckOutcome::downloading;
}

QCoro::Task<> UpdateController::download(QPointer<UpdateController> self, UpdateInfo info) {
  // Without a value the ring shows no percentage until the first fraction arrives.
  self->progress_.reset();
  self->setPhase(UpdatePhase::downloading);
  std::exception_ptr failure;
  QString path;
  try {
    QPointer<UpdateController> weak = self;
    auto downloading = downloadInstaller(self->seams_.installer, info.url, info.build,
                                         [weak](double fraction) {
                                           if (!weak) return;
                                           // The first fraction is always told. After that 0.421
                                           // to 0.424 stays at 42 and is silent, while 0.426 moves
                                           // it to 43.
                                           const bool visible =
                                               !weak->progress_ || updatePercent(*weak->progress_) !=
                                                                       updatePercent(fraction);
                                           weak->progress_ = fraction;
                                           // Told only when the shown percentage moves.
                                           if (visible) Q_EMIT weak->changed();
                                         });
    auto awaited = co_await downloading;
    path = std::move(awaited);
  } catch (...) {
    failure = std::current_exception();
  }
  // The controller went away during the download: there is no phase left to set and nothing is
  // reported.
  if (!self) co_return;
  if (failure) {
    self->report(failure, "update download failed: ", "update.download", info.build);
    self->setPhase(UpdatePhase::error);
    co_return;
  }
  self->installerPath_ = path;
  self->setPhase(UpdatePhase::ready);
}

QCoro::Task<> UpdateController::install(QPointer<UpdateController> self) {
  if (!self) co_return;
  if (self->phase_ == UpdatePhase::ready && self->installerPath_) {
    // One press installs once: a second one while this runs finds `installing`.
    self->setPhase(UpdatePhase::installing);
    std::exception_ptr failure;
    // 0 serves only the failure report, since a missing announcement is refused below before the
    // installer is run.
    const std::int64_t build = self->info_ ? self->info_->build : 0;
    std::int64_t running = kFallbackRunningBuild;
    try {
      running = self->seams_.runningBuild().value_or(kFallbackRunningBuild);
    } catch (...) {
    }
    try {
      // Without a known build nothing vouches for the file: refused like a bad signature.
      if (!self->info_) throw kiv::async::StateError("no announced build");
      auto starting = runInstaller(self->seams_.installer, *self->installerPath_, build, running);
      co_await starting;
      co_return;  // the process ends with it
    } catch (...) {
      // Kept for after the handler, because C++ does not allow co_await inside a catch block and
      // the recovery below waits for a download.
      failure = std::current_exception();
    }
    if (!self) co_return;
    self->report(failure, "update install failed: ", "update.install", build);
    // Forgets the file that failed, so the next press cannot start it again; only a finished
    // download sets a path anew.
    self->installerPath_.reset();
    self->installFailedNotice_ = true;
    if (!self->info_) {
      self->setPhase(UpdatePhase::error);
      co_return;
    }
    // The caller's wait covers this download too, so the notice is picked up only after it has
    // succeeded or failed.
    auto again = download(self, *self->info_);
    co_await again;
    co_return;
  }
  // After a failed download the same press retries it. In the other phases a press does nothing.
  if (self->phase_ == UpdatePhase::error && self->info_) {
    auto again = download(self, *self->info_);
    co_await again;
  }
}

// ---- the app-bar action

UpdateAppBarAction::UpdateAppBarAction(UpdateController* controller,
                                       std::shared_ptr<const QuorvaleL10n> strings, QWidget* parent)
    : QWidget(parent), controller_(controller), strings_(std::move(strings)) {
  setObjectName(QStringLiteral("updateAppBarAction"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  chip_ = new QWidget(this);
  chip_->setObjectName(QStringLiteral("updateDownloadChip"));
  auto* chipRow = new QHBoxLayout(chip_);
  chipRow->setContentsMargins(6, 0, 6, 0);
  chipRow->setSpacing(6);
  auto* ring = new ProgressRing(18, 2.0, chip_);
  ring_ = ring;
  percent_ = new QLabel(chip_);
  percent_->setTextFormat(Qt::PlainText);
  chipRow->addWidget(ring_, 0, Qt::AlignVCenter);
  chipRow->addWidget(percent_, 0, Qt::AlignVCenter);
  row->addWidget(chip_);
  // Escaped so that an ampersand in a translation is shown and does not become a keyboard
  // shortcut.
  button_ = new QPushButton(kiv::messenger::escapeMnemonics(strings_->updateButton()), this);
  button_->setObjectName(QStringLiteral("updateButton"));
  button_->setFixedHeight(32);
  button_->setCursor(Qt::PointingHandCursor);
  kiv::messenger::setKivIconBesideText(button_, kiv::messenger::Icon::systemUpdate, 18, QColor(0xFF, 0xFF, 0xFF));
  button_->setStyleSheet(QStringLiteral(
      "QPushButton#updateButton { border: none; %1"
      " background: palette(highlight); color: palette(highlighted-text); font-weight: 600; }")
                             .arg(kiv::messenger::kivButtonGeometry(32, 14, 16)));
  row->addWidget(button_);
  // The detached press can outlast the widget, so it gets a weak pointer and not `this`.
  connect(button_, &QPushButton::clicked, this, [self = QPointer<UpdateAppBarAction>(this)] {
    kiv::async::detach(press(self));
  });
  if (controller_) connect(controller_, &UpdateController::changed, this, &UpdateAppBarAction::rebuild);
  // Sets the first state by hand, as the controller may have changed phase before this widget
  // connected.
  rebuild();
}

QString UpdateAppBarAction::percentText() const {
  // Visibility is asked relative to the chip, so the answer does not depend on the window being on
  // screen.
  return percent_->isVisibleTo(chip_) ? percent_->text() : QString();
}

void UpdateAppBarAction::rebuild() {
  const UpdatePhase phase = controller_ && controller_->available() ? controller_->phase()
                                                                    : UpdatePhase::idle;
  const bool downloading = phase == UpdatePhase::downloading;
  // An error is offered only with a known build, because install() has nothing to retry without
  // one.
  const bool offer = phase == UpdatePhase::ready || phase == UpdatePhase::installing ||
                     (phase == UpdatePhase::error && controller_->info().has_value());
  chip_->setVisible(downloading);
  button_->setVisible(offer);
  // While installing, the button stays in view but disabled.
  button_->setEnabled(phase != UpdatePhase::installing);
  // Nothing to show takes no space.
  setVisible(downloading || offer);
  if (!downloading) return;
  const std::optional<double> progress = controller_->progress();
  static_cast<ProgressRing*>(ring_)->setValue(progress);
  percent_->setVisible(progress.has_value());
  if (progress) percent_->setText(QString::number(updatePercent(*progress)) + u'%');
}

QCoro::Task<> UpdateAppBarAction::press(QPointer<UpdateAppBarAction> self) {
  if (!self || !self->controller_) co_return;
  // A separate weak copy, because the widget and the controller can each go away during the wait.
  QPointer<UpdateController> controller = self->controller_;
  auto installing = UpdateController::install(controller);
  co_await installing;
  if (!self || !controller) co_return;
  // Nothing is said unless a start failed: a plain download retry leaves the notice unset.
  if (!controller->takeInstallFailedNotice()) co_return;
  const QString text = self->strings_->updateInstallFailed();
  if (self->showSnackBar) {
    self->showSnackBar(text, std::chrono::seconds(8));
  } else {
    kiv::messenger::SnackBarHost::of(self).show(text, std::chrono::seconds(8));
  }
}

}  // namespace quorvale
