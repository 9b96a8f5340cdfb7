#pragma once
// The file-system and process work of the updater: downloading an installer (with its detached
// signature) into the user's own cache folder, finding a complete one from an earlier run, and
// starting it once its signature checks out against the build's pinned key.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

namespace kiv::async {
class Scheduler;
}

namespace quorvale {

inline constexpr char kInstallerName[] = "QuorvaleSetup.exe";
// A transfer that receives nothing for this long is given up.
inline constexpr std::chrono::seconds kInstallerStallLimit{60};
// Between releasing the tray and ending the process, so the icon is gone before the installer
// replaces the program.
inline constexpr std::chrono::milliseconds kInstallerExitDelay{700};

struct InstallerEnvironment {
  // The folder for installers; the user's cache location + "/quorvale_update" when empty.
  QString folder;
  QByteArray publicKey;  // Ed25519, 32 raw bytes
  kiv::async::Scheduler* scheduler = nullptr;  // real when null
  // Starts the program detached, without a shell; false when it could not be started.
  std::function<bool(const QString& program, const QStringList& arguments)> startDetached;
  // Removes the tray icon before the process ends.
  std::function<void()> releaseNativeResources;
  // Ends the process with the code.
  std::function<void(int)> exit;
};

// The folder, created with mode 0700 when missing; fails when it is a link or not the user's.
QString prepareInstallerFolder(const InstallerEnvironment& env);

// True when `signature` is the key's Ed25519 signature over the file's SHA-512.
bool verifyInstallerSignature(const QString& path, const QByteArray& signature,
                              const QByteArray& publicKey);

// Gives the installer's path; fails on any failure, leaving the partial file.
QCoro::Task<QString> downloadInstaller(InstallerEnvironment env, QString url,
                                       std::optional<std::int64_t> build,
                                       std::function<void(double)> onProgress);
// The complete installer of exactly that build, or none; never fails.
QCoro::Task<std::optional<QString>> findExistingInstaller(InstallerEnvironment env,
                                                          std::int64_t build);
// Verifies, starts and ends the process; fails when the file fails its check or cannot start.
QCoro::Task<> runInstaller(InstallerEnvironment env, QString path);

}  // namespace quorvale
