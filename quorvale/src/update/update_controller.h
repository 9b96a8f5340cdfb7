#pragma once
// The program's self-update: one automatic check per process after the first session is ready,
// checks on request, the download of a newer build's installer (kept across runs), and the
// start of that installer once its signature checks out. Off unless the build names both the
// site and the key that signs the installers; off, it asks nothing and shows nothing.
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include "async/completion.h"
#include "update/update_installer.h"
#include "update/update_manifest.h"

class QLabel;
class QPushButton;

namespace quorvale {

class QuorvaleL10n;

// `installing`: from the press of Update until the process ends or the installer fails to start.
enum class UpdatePhase { idle, checking, downloading, ready, installing, upToDate, error };
enum class UpdateCheckOutcome { upToDate, downloading, readyToInstall };

struct UpdateSeams {
  UpdateSite site = configuredUpdateSite();
  InstallerEnvironment installer;  // its key is the site's
  // The running build; none when the package's number is not a decimal integer.
  std::function<std::optional<std::int64_t>()> runningBuild;
  // Straight to the error-report client: the failure, the report's message and its tags.
  std::function<void(std::exception_ptr error, const QString& message, const QString& phase,
                     std::int64_t build)>
      report;
};

class UpdateController : public QObject {
  Q_OBJECT
 public:
  explicit UpdateController(UpdateSeams seams = {}, QObject* parent = nullptr);
  ~UpdateController() override;
  // The program's; tests make their own.
  static UpdateController& instance();

  // How the program ends once the installer runs: the tray's release and its quit path.
  void setQuitPath(std::function<void()> releaseNativeResources, std::function<void(int)> exit) {
    seams_.installer.releaseNativeResources = std::move(releaseNativeResources);
    seams_.installer.exit = std::move(exit);
  }

  // False when the build does not opt in: no checks, no action, no "up to date".
  bool available() const { return seams_.site.enabled(); }
  UpdatePhase phase() const { return phase_; }
  const std::optional<UpdateInfo>& info() const { return info_; }
  std::optional<double> progress() const { return progress_; }
  const std::optional<QString>& installerPath() const { return installerPath_; }

  // The first call checks once; later calls do nothing.
  static QCoro::Task<> bootstrap(QPointer<UpdateController> self);
  // A check on request; a state error when updates are off. A check that finds another
  // running waits for it and answers the same.
  static QCoro::Task<UpdateCheckOutcome> checkNow(QPointer<UpdateController> self);
  static QCoro::Task<> install(QPointer<UpdateController> self);
  bool takeInstallFailedNotice();

 Q_SIGNALS:
  void changed();

 private:
  static QCoro::Task<UpdateCheckOutcome> runCheck(QPointer<UpdateController> self);
  static QCoro::Task<> download(QPointer<UpdateController> self, UpdateInfo info);
  void setPhase(UpdatePhase phase);
  void report(std::exception_ptr error, const char* message, const char* phase, std::int64_t build);

  UpdateSeams seams_;
  UpdatePhase phase_ = UpdatePhase::idle;
  std::optional<UpdateInfo> info_;
  std::optional<double> progress_;
  std::optional<QString> installerPath_;
  bool bootstrapped_ = false;
  bool installFailedNotice_ = false;
  std::optional<kiv::async::Completion<UpdateCheckOutcome>> checking_;
};

// The shown percentage: the progress clamped to 0..1, times 100, rounded.
int updatePercent(double progress);

// The download's ring and percentage, or the Update button; nothing otherwise.
class UpdateAppBarAction : public QWidget {
  Q_OBJECT
 public:
  UpdateAppBarAction(UpdateController* controller, std::shared_ptr<const QuorvaleL10n> strings,
                     QWidget* parent = nullptr);
  // Shows a snack bar (the window's); 8 s after a failed start.
  std::function<void(const QString& text, std::chrono::milliseconds duration)> showSnackBar;
  QString percentText() const;
  QPushButton* button() const { return button_; }
  QWidget* chip() const { return chip_; }

 private:
  void rebuild();
  static QCoro::Task<> press(QPointer<UpdateAppBarAction> self);
  QPointer<UpdateController> controller_;
  std::shared_ptr<const QuorvaleL10n> strings_;
  QWidget* chip_;
  QWidget* ring_;
  QLabel* percent_;
  QPushButton* button_;
  int shownPercent_ = -1;
};

}  // namespace quorvale
