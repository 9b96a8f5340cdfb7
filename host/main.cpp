#include "app/app_main.h"
#include "app/platform_plugins.h"
#include "app/quorvale_application.h"
#include "errors/app_release.h"

int main(int argc, char** argv) {
  quorvale::QuorvaleApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("Quorvale"));
  QCoreApplication::setOrganizationName(QStringLiteral("quorvale"));
  QCoreApplication::setApplicationVersion(quorvale::currentPackageInfo().version);

  // The Linux backends of the platform plugins; one that fails is logged and skipped.
  quorvale::PlatformPlugins plugins;
  quorvale::registerPlugins(plugins, quorvale::linuxPluginRegistrations());

  return quorvale::runQuorvale(app);
}
