/*
 * Builds the release name from version and build number and keeps it in one process-wide static,
 * which the error report client reads for each event. That storage has no lock, so
 * resolveAppRelease() belongs before other threads start to capture errors.
 */
#include "errors/app_release.h"

#include <QCoreApplication>
#include <QDebug>

namespace quorvale {

namespace {
AppRelease& storedRelease() {
  static AppRelease release;
  return release;
}
}  // namespace

PackageInfo currentPackageInfo() {
  return {QStringLiteral(QV_APP_VERSION), QStringLiteral(QV_APP_BUILD_NUMBER)};
}

QString appReleaseName(const QString& buildNumber, const QString& version) {
  return QStringLiteral("quorvale@") + version + u'+' + buildNumber;
}

const AppRelease& appRelease() {
  return storedRelease();
}

void resolveAppRelease(const std::function<PackageInfo()>& read) {
  AppRelease resolved;
  try {
    const PackageInfo info = read();
    if (!info.version.isEmpty()) {
      resolved.name = appReleaseName(info.buildNumber, info.version).toStdString();
      if (!info.buildNumber.isEmpty()) resolved.distribution = info.buildNumber.toStdString();
    }
  } catch (const std::exception& e) {
    qWarning("Release name unavailable: %s", e.what());
    // The name may already be set when a later step throws, so both values are dropped together.
    resolved = {};
  } catch (...) {
    resolved = {};
  }
  // Stored after a failure too, which clears values from an earlier call.
  storedRelease() = std::move(resolved);
}

void resetAppReleaseForTesting() {
  storedRelease() = {};
}

}  // namespace quorvale
