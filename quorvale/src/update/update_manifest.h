#pragma once
// The version manifest the product's site publishes next to the installer, and the one query
// over it: is there a build newer than the running one, and where is its installer. A pure
// query: it writes, shows and reports nothing, and every failure answers "no update".
#include <cstdint>
#include <optional>

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

namespace kiv::async {
class Scheduler;
}

namespace quorvale {

struct UpdateInfo {
  std::int64_t build = 0;
  QString url;
  bool operator==(const UpdateInfo&) const = default;
};

// The build's update settings. Both empty by default: the updater is off.
struct UpdateSite {
  QString site;          // scheme and host, e.g. "https://example.org"
  QByteArray publicKey;  // the pinned Ed25519 key, 32 raw bytes
  bool enabled() const { return !site.isEmpty() && publicKey.size() == 32; }
  QUrl manifestUrl() const;
};
// What this build was configured with.
UpdateSite configuredUpdateSite();

// The build assumed when the program's own cannot be read.
inline constexpr std::int64_t kFallbackRunningBuild = 23;
inline constexpr qint64 kLargestManifest = 1024 * 1024;

// https anywhere, http only to a loopback host; nothing else may be downloaded and started.
bool isAcceptableInstallerUrl(const QUrl& url);

// The manifest's "linux" entry, strictly typed; none when unusable or not newer.
std::optional<UpdateInfo> parseUpdateManifest(const QByteArray& body,
                                              std::optional<std::int64_t> runningBuild);

// Fetches and reads the manifest: headers within 12 s of sending, the body within 6 s more.
QCoro::Task<std::optional<UpdateInfo>> checkForUpdate(QUrl manifestUrl,
                                                      std::optional<std::int64_t> runningBuild,
                                                      kiv::async::Scheduler& scheduler);

}  // namespace quorvale
