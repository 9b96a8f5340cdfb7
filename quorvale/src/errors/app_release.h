#pragma once
// The release stamped on every error report: "quorvale@<version>+<build>", the build number
// also as the distribution. Resolved once at start-up, before any preference is read.
#include <functional>
#include <optional>
#include <string>

#include <QString>

namespace quorvale {

// What the package says about itself.
struct PackageInfo {
  QString version;
  QString buildNumber;
};

// This build's: the project version and the build-number setting.
PackageInfo currentPackageInfo();

// "quorvale@" + version + "+" + buildNumber (the name ends in "+" when there is no build).
QString appReleaseName(const QString& buildNumber, const QString& version);

struct AppRelease {
  std::optional<std::string> name;
  std::optional<std::string> distribution;
};

// The process-wide release values; both none until resolved.
const AppRelease& appRelease();

// Reads the package information and keeps the release name and distribution. An empty
// version keeps nothing; a failure while reading leaves both none. Never throws.
void resolveAppRelease(const std::function<PackageInfo()>& read = currentPackageInfo);

// For tests: forget the resolved values.
void resetAppReleaseForTesting();

}  // namespace quorvale
