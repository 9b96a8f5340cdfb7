#pragma once
// The file-system and process work of the updater: downloading an installer (with its detached
// signature) into the user's own cache folder, finding a complete one from an earlier run, and
// starting it once its signature checks out against the build's pinned key and vouches for the
// announced build.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUrl>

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
// Larger downloads are refused up front or cut off when they grow past it.
inline constexpr std::int64_t kInstallerLimit = std::int64_t{1} << 30;
inline constexpr std::int64_t kSignatureLimit = 512;

struct InstallerEnvironment {
  // The folder for installers; the user's cache location + "/quorvale_update" when empty.
  QString folder;
  QByteArray publicKey;  // Ed25519, 32 raw bytes
  kiv::async::Scheduler* scheduler = nullptr;  // real when null
  std::int64_t installerLimit = kInstallerLimit;
  // Starts the program detached, without a shell; false when it could not be started.
  std::function<bool(const QString& program, const QStringList& arguments)> startDetached;
  // Removes the tray icon before the process ends.
  std::function<void()> releaseNativeResources;
  // Ends the process with the code.
  std::function<void(int)> exit;
};

// The folder, created with mode 0700 when missing; fails when it is a link or not the user's.
QString prepareInstallerFolder(const InstallerEnvironment& env);

// What a release's signature vouches for: the build, and the installer's length and SHA-512.
// The ".sig" file is the statement's text followed by a line with the key's Ed25519 signature
// over that text (base64), so an older signed installer cannot pass for a newer build.
struct InstallerStatement {
  std::int64_t build = 0;
  std::int64_t size = 0;
  QByteArray sha512;  // 64 raw bytes
};
QByteArray installerStatementText(const InstallerStatement& statement);
// The statement for the installer at `path` as `build`; none when the file cannot be read.
std::optional<InstallerStatement> describeInstaller(const QString& path, std::int64_t build);
// The ".sig" file for the statement, signed with the PEM (PKCS#8) Ed25519 private key; throws
// when the key is not one.
QByteArray signInstaller(const QByteArray& privateKeyPem, const InstallerStatement& statement);
// The build the ".sig" file vouches for when its signature checks out against the key and the
// length and SHA-512 are the file's; none otherwise. Reads the whole file: not on the UI thread.
std::optional<std::int64_t> verifyInstallerSignature(const QString& path, const QByteArray& signatureFile,
                                                     const QByteArray& publicKey);
// The signature's address: the installer's path with ".sig" appended, its query kept.
QUrl installerSignatureUrl(const QUrl& installer);

// Gives the installer's path; fails on any failure, leaving no partial file.
QCoro::Task<QString> downloadInstaller(InstallerEnvironment env, QString url,
                                       std::optional<std::int64_t> build,
                                       std::function<void(double)> onProgress);
// The complete installer of exactly that build, or none; never fails.
QCoro::Task<std::optional<QString>> findExistingInstaller(InstallerEnvironment env,
                                                          std::int64_t build);
// Verifies, starts and ends the process; fails when the file fails its check, its signed build
// is not the announced one or not newer than the running one, or it cannot start.
QCoro::Task<> runInstaller(InstallerEnvironment env, QString path, std::int64_t announcedBuild,
                           std::int64_t runningBuild);

}  // namespace quorvale
