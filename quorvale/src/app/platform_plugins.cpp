/*
 * Maps plugin names to the objects that serve them. The registration list pairs each name with a
 * factory; registering runs the factories one by one and stores the results, which callers later
 * fetch by name and expected type. Most of the plugins are thin: they pass calls on to Qt, the
 * package information or the dialog helpers.
 */
#include "app/platform_plugins.h"

#include <QDebug>
#include <QDesktopServices>
#include <QDir>
#include <QStandardPaths>
#include <QSysInfo>

#include "errors/app_release.h"
#include "errors/error_text.h"
#include "ui/kiv_questions.h"

namespace quorvale {

QString DeviceInfoPlugin::operatingSystem() const {
  return QSysInfo::prettyProductName();
}
QString DeviceInfoPlugin::kernelVersion() const {
  return QSysInfo::kernelVersion();
}

QString PackageInfoPlugin::version() const {
  return currentPackageInfo().version;
}
QString PackageInfoPlugin::buildNumber() const {
  return currentPackageInfo().buildNumber;
}

// Qt derives this path from the organisation and application names, so changing either one points
// the program at a different folder.
QString StandardDirectoriesPlugin::applicationSupport() const {
  return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}
QString StandardDirectoriesPlugin::temporary() const {
  return QDir::tempPath();
}
QString StandardDirectoriesPlugin::downloads() const {
  return QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
}

// An invalid address never reaches the desktop. True means the request was accepted, not that the
// page opened.
bool UrlLauncherPlugin::open(const QUrl& url) const {
  return url.isValid() && QDesktopServices::openUrl(url);
}

QStringList FileDialogPlugin::pickFiles(bool multiple) const {
  return kiv::messenger::askKivOpenFiles(nullptr, {}, filter_, multiple);
}

// A dialog that gives no path yields nullopt, so callers never receive an empty file name.
std::optional<QString> FileDialogPlugin::saveFile(const QString& suggestedName) const {
  const QString path = kiv::messenger::askKivSaveFile(nullptr, {}, suggestedName, filter_);
  if (path.isEmpty()) return std::nullopt;
  return path;
}

ProtectedStoragePlugin::ProtectedStoragePlugin() : service_(QStringLiteral("quorvale")) {}

// Adding a name again replaces its plugin; holders of the earlier shared pointer keep that object
// alive.
void PlatformPlugins::add(std::string name, std::shared_ptr<PlatformPlugin> plugin) {
  plugins_[std::move(name)] = std::move(plugin);
}

// Nothing is constructed here, only factories are listed. Unsupported kinds still occupy their
// name: has("share_sheet") is true after registration, while get<UrlLauncherPlugin>("share_sheet")
// gives null because the type differs.
std::vector<PluginRegistration> linuxPluginRegistrations() {
  auto unsupported = [] { return std::make_shared<UnsupportedPlugin>(); };
  return {
      {"device_info", [] { return std::make_shared<DeviceInfoPlugin>(); }},
      {"file_picker", [] { return std::make_shared<FileDialogPlugin>(); }},
      {"file_selector", [] { return std::make_shared<FileDialogPlugin>(); }},
      {"bluetooth_le", unsupported},
      {"local_notifications", unsupported},
      {"protected_storage", [] { return std::make_shared<ProtectedStoragePlugin>(); }},
      {"image_picker",
       [] {
         return std::make_shared<FileDialogPlugin>(
             QStringLiteral("Images (*.png *.jpg *.jpeg *.gif *.webp *.bmp)"));
       }},
      {"package_info", [] { return std::make_shared<PackageInfoPlugin>(); }},
      {"standard_directories", [] { return std::make_shared<StandardDirectoriesPlugin>(); }},
      {"share_sheet", unsupported},
      {"url_launcher", [] { return std::make_shared<UrlLauncherPlugin>(); }},
  };
}

int registerPlugins(PlatformPlugins& into, const std::vector<PluginRegistration>& registrations,
                    const std::function<void(const QString&)>& log) {
  int failed = 0;
  for (const PluginRegistration& r : registrations) {
    try {
      // The factory runs before add is entered, so one that throws leaves no entry under its name.
      into.add(r.name, r.create());
    } catch (...) {
      ++failed;
      // Both values go into one arg call, so a "%1" inside the error text is not taken for a
      // placeholder.
      const QString line = QStringLiteral("Plugin %1 failed to register: %2")
                               .arg(QString::fromStdString(r.name),
                                    QString::fromStdString(
                                        describeError(std::current_exception()).textForm()));
      if (log) {
        log(line);
      } else {
        qWarning("%s", qPrintable(line));
      }
    }
  }
  return failed;
}

}  // namespace quorvale
