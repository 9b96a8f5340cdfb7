#pragma once
// The platform services the application reaches through plugins, one Linux backend each,
// registered before start-up. Each registration runs in its own guard: a failure is logged
// with the plugin's name and the next one still runs; whatever needs the missing plugin fails
// later on its own.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QString>
#include <QStringList>
#include <QUrl>

namespace quorvale {

class PlatformPlugin {
 public:
  virtual ~PlatformPlugin() = default;
};

// Kind and version of the machine, without anything that names the user or the host.
class DeviceInfoPlugin : public PlatformPlugin {
 public:
  QString operatingSystem() const;
  QString kernelVersion() const;
};

class PackageInfoPlugin : public PlatformPlugin {
 public:
  QString version() const;
  QString buildNumber() const;
};

class StandardDirectoriesPlugin : public PlatformPlugin {
 public:
  QString applicationSupport() const;
  QString temporary() const;
  QString downloads() const;
};

class UrlLauncherPlugin : public PlatformPlugin {
 public:
  bool open(const QUrl& url) const;
};

// Open-file and save-file dialogs (files, images, a folder).
class FileDialogPlugin : public PlatformPlugin {
 public:
  explicit FileDialogPlugin(QString defaultFilter = {}) : filter_(std::move(defaultFilter)) {}
  QStringList pickFiles(bool multiple) const;
  std::optional<QString> saveFile(const QString& suggestedName) const;

 private:
  QString filter_;
};

// The protected key-value store: the system secret service, never a plaintext file.
class ProtectedStoragePlugin : public PlatformPlugin {
 public:
  ProtectedStoragePlugin();
  const QString& service() const { return service_; }

 private:
  QString service_;
};

// A kind the Linux build has no backend for yet: it answers that it is unsupported.
class UnsupportedPlugin : public PlatformPlugin {
 public:
  bool isSupported() const { return false; }
};

class PlatformPlugins {
 public:
  void add(std::string name, std::shared_ptr<PlatformPlugin> plugin);
  template <class T>
  std::shared_ptr<T> get(const std::string& name) const {
    auto it = plugins_.find(name);
    return it == plugins_.end() ? nullptr : std::dynamic_pointer_cast<T>(it->second);
  }
  bool has(const std::string& name) const { return plugins_.count(name) != 0; }
  std::size_t size() const { return plugins_.size(); }

 private:
  std::map<std::string, std::shared_ptr<PlatformPlugin>> plugins_;
};

struct PluginRegistration {
  std::string name;
  std::function<std::shared_ptr<PlatformPlugin>()> create;
};

// The eleven, in order: device information, file picker, file selector, Bluetooth LE, local
// notifications, protected key-value storage, image picker, package information, standard
// directories, system share sheet, opening URLs.
std::vector<PluginRegistration> linuxPluginRegistrations();

// Runs each registration in its own guard; `log` gets one line per failure (default: the
// debug console). Answers how many failed.
int registerPlugins(PlatformPlugins& into, const std::vector<PluginRegistration>& registrations,
                    const std::function<void(const QString&)>& log = {});

}  // namespace quorvale
