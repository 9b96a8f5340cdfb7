#include <QApplication>
#include <QWidget>

#include <chrono>
#include <cstdio>

#include "app/app_main.h"
#include "app/platform_plugins.h"
#include "app/quorvale_application.h"
#include "app/warm_up.h"
#include "async/scheduler.h"
#include "desktop/single_instance.h"
#include "errors/app_release.h"
#include "l10n/app_locale.h"
#include "platform/heap_release.h"
#include "root/root_main_window.h"
#ifdef QV_UI_PROBE
#include "ui_probe.h"
#endif

int main(int argc, char** argv) {
  quorvale::returnLargeBlocksToSystem();
  quorvale::startHeapInLargePages();
  quorvale::QuorvaleApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("Quorvale"));
  QCoreApplication::setOrganizationName(QStringLiteral("quorvale"));
  QCoreApplication::setApplicationVersion(quorvale::currentPackageInfo().version);
  QGuiApplication::setDesktopFileName(QStringLiteral("quorvale"));

  // One program per user: a second start hands over its command line and ends, also when the
  // first cannot be reached yet. It says so on the console, since no window of its own shows.
  quorvale::SingleInstance instance(quorvale::SingleInstance::runtimeDirectory());
  if (!instance.claim()) {
    const bool delivered = instance.forwardActivation(QCoreApplication::arguments(),
                                                      quorvale::SingleInstance::activationTokenFromEnvironment());
    const auto strings = quorvale::loadScreenStrings(quorvale::LocalePreference::system);
    std::fprintf(stderr, "%s\n",
                 qUtf8Printable(delivered ? strings->alreadyRunningAskedToShow() : strings->alreadyRunningNoAnswer()));
    return 0;
  }
  quorvale::warmUpOnAWorker();
  QObject::connect(&instance, &quorvale::SingleInstance::activated, &app,
                   [](const QStringList& arguments, const QString& token) {
                     quorvale::activateMainWindow(arguments, token);
                   });

  // The Linux backends of the platform plugins; one that fails is logged and skipped.
  quorvale::PlatformPlugins plugins;
  quorvale::registerPlugins(plugins, quorvale::linuxPluginRegistrations());

#ifdef QV_UI_PROBE
  quorvale::probe::startFromEnvironment();
#endif
  // Half a minute in, the start is long over: the heap gives its free memory back and trims
  // as before.
  const kiv::async::TimerHandle settling = kiv::async::Scheduler::real().callAfter(
      std::chrono::seconds(30), [] { quorvale::settleHeapAfterStart(); });
  return quorvale::runQuorvale(app);
}
