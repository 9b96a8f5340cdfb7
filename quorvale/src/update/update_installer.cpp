#include "update/update_installer.h"

#include <cerrno>
#include <cmath>
#include <stdexcept>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QUrl>

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include "async/completion.h"
#include "async/errors.h"
#include "async/scheduler.h"
#include "update/update_http.h"
#include "update/update_manifest.h"

namespace quorvale {

namespace {

using Json = nlohmann::ordered_json;

class HttpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

kiv::async::Scheduler& schedulerOf(const InstallerEnvironment& env) {
  return env.scheduler ? *env.scheduler : kiv::async::Scheduler::real();
}

QString installerPath(const QString& folder) {
  return folder + u'/' + QLatin1String(kInstallerName);
}

// Streams the address into `target` (opened from the start), giving up after a stall.
QCoro::Task<std::int64_t> fetchInto(kiv::async::Scheduler& scheduler, QString url, QString target,
                                    std::function<void(std::int64_t, std::optional<std::int64_t>)> progress,
                                    QString what) {
  const QUrl address(url, QUrl::StrictMode);
  StreamedGet get(address);
  auto* getPtr = &get;
  auto armStall = [&scheduler, getPtr] {
    return scheduler.callAfter(kInstallerStallLimit, [getPtr] {
      getPtr->fail(std::make_exception_ptr(kiv::async::StateError("installer stalled")));
    });
  };
  kiv::async::TimerHandle stall = armStall();
  auto headers = get.headersArrived();
  co_await headers;
  if (get.status() != 200) {
    throw HttpError((what + QStringLiteral(" HTTP ") + QString::number(get.status()) +
                     QStringLiteral(" (") + url + u')')
                        .toStdString());
  }
  const std::optional<std::int64_t> length = get.contentLength();
  QFile file(target);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
    throw std::runtime_error("cannot write " + target.toStdString());
  std::int64_t total = 0;
  std::exception_ptr failure;
  try {
    auto receiving = get.receive([&](const QByteArray& chunk) {
      if (file.write(chunk) != chunk.size()) throw std::runtime_error("cannot write the download");
      total += chunk.size();
      stall = armStall();
      if (progress) progress(total, length);
    });
    co_await receiving;
  } catch (...) {
    failure = std::current_exception();
  }
  stall.cancel();
  file.flush();
  file.close();
  bool closedEarly = false;
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const TransferError&) {
      // A body that ends before its announced length is a truncated download.
      closedEarly = length && *length > 0 && total < *length;
      if (!closedEarly) throw;
    }
  }
  if (closedEarly || (length && *length > 0 && *length != total)) {
    throw HttpError((what + QStringLiteral(" truncated: ") + QString::number(total) + u'/' +
                     QString::number(*length) + QStringLiteral(" (") + url + u')')
                        .toStdString());
  }
  co_return total;
}

bool replaceFile(const QString& from, const QString& to) {
  if (QFileInfo::exists(to) && !QFile::remove(to)) return false;
  return QFile::rename(from, to);
}

}  // namespace

QString prepareInstallerFolder(const InstallerEnvironment& env) {
  QString folder = env.folder;
  if (folder.isEmpty()) {
    folder = QStandardPaths::writableLocation(QStandardPaths::CacheLocation) +
             QStringLiteral("/quorvale_update");
  }
  const QByteArray native = QFile::encodeName(folder);
  struct stat info {};
  if (::lstat(native.constData(), &info) != 0) {
    if (!QDir().mkpath(QFileInfo(folder).absolutePath()))
      throw std::runtime_error("cannot create the update folder");
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
      throw std::runtime_error("cannot create the update folder");
    if (::lstat(native.constData(), &info) != 0)
      throw std::runtime_error("cannot create the update folder");
  }
  // A link or someone else's folder could hand us planted files.
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid())
    throw std::runtime_error("the update folder is not the user's own");
  if ((info.st_mode & 0077) != 0 && ::chmod(native.constData(), 0700) != 0)
    throw std::runtime_error("cannot protect the update folder");
  return folder;
}

bool verifyInstallerSignature(const QString& path, const QByteArray& signature,
                              const QByteArray& publicKey) {
  if (publicKey.size() != 32 || signature.size() != 64) return false;
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return false;
  QCryptographicHash hash(QCryptographicHash::Sha512);
  while (!file.atEnd()) {
    const QByteArray chunk = file.read(1024 * 1024);
    if (chunk.isEmpty() && file.error() != QFileDevice::NoError) return false;
    hash.addData(chunk);
  }
  const QByteArray digest = hash.result();
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(publicKey.constData()),
      static_cast<size_t>(publicKey.size()));
  if (key == nullptr) return false;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  bool ok = false;
  if (context != nullptr && EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, key) == 1) {
    ok = EVP_DigestVerify(context, reinterpret_cast<const unsigned char*>(signature.constData()),
                          static_cast<size_t>(signature.size()),
                          reinterpret_cast<const unsigned char*>(digest.constData()),
                          static_cast<size_t>(digest.size())) == 1;
  }
  EVP_MD_CTX_free(context);
  EVP_PKEY_free(key);
  return ok;
}

QCoro::Task<QString> downloadInstaller(InstallerEnvironment env, QString url,
                                       std::optional<std::int64_t> build,
                                       std::function<void(double)> onProgress) {
  if (!isAcceptableInstallerUrl(QUrl(url, QUrl::StrictMode))) throw std::runtime_error("installer address refused");
  const QString folder = prepareInstallerFolder(env);
  const QString installer = installerPath(folder);
  const QString partial = installer + QStringLiteral(".part");
  const QString meta = installer + QStringLiteral(".meta.json");
  const QString signature = installer + QStringLiteral(".sig");
  // The installer on disk no longer counts as complete while it is being replaced.
  if (QFileInfo::exists(meta)) QFile::remove(meta);
  kiv::async::Scheduler& scheduler = schedulerOf(env);
  auto fetching = fetchInto(
      scheduler, url, partial,
      [onProgress](std::int64_t total, std::optional<std::int64_t> length) {
        if (onProgress && length && *length > 0)
          onProgress(static_cast<double>(total) / static_cast<double>(*length));
      },
      QStringLiteral("installer"));
  co_await fetching;
  if (!replaceFile(partial, installer)) throw std::runtime_error("cannot keep the installer");
  // The signature belongs to this installer; a download without it is no download.
  const QString signaturePartial = signature + QStringLiteral(".part");
  auto signing = fetchInto(scheduler, url + QStringLiteral(".sig"), signaturePartial, {},
                           QStringLiteral("signature"));
  co_await signing;
  if (!replaceFile(signaturePartial, signature)) throw std::runtime_error("cannot keep the signature");
  if (build) {
    QFile file(meta);
    const Json record = {{"build", *build}, {"size", QFileInfo(installer).size()}};
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(QByteArray::fromStdString(record.dump())) < 0)
      throw std::runtime_error("cannot write the installer's record");
  }
  co_return installer;
}

QCoro::Task<std::optional<QString>> findExistingInstaller(InstallerEnvironment env,
                                                          std::int64_t build) {
  try {
    const QString folder = prepareInstallerFolder(env);
    const QString installer = installerPath(folder);
    QFile meta(installer + QStringLiteral(".meta.json"));
    if (!QFileInfo::exists(installer) || !meta.open(QIODevice::ReadOnly)) co_return std::nullopt;
    const Json record = Json::parse(meta.read(64 * 1024).toStdString(), nullptr, false);
    if (record.is_discarded() || !record.is_object()) co_return std::nullopt;
    const auto b = record.find("build");
    const auto s = record.find("size");
    if (b == record.end() || !b->is_number() || s == record.end() || !s->is_number())
      co_return std::nullopt;
    const double storedBuild = std::trunc(b->get<double>());
    const double storedSize = std::trunc(s->get<double>());
    if (storedBuild != static_cast<double>(build) || !(storedSize > 0)) co_return std::nullopt;
    if (static_cast<double>(QFileInfo(installer).size()) != storedSize) co_return std::nullopt;
    co_return installer;
  } catch (...) {
    co_return std::nullopt;
  }
}

QCoro::Task<> runInstaller(InstallerEnvironment env, QString path) {
  QFile signatureFile(path + QStringLiteral(".sig"));
  QByteArray signature;
  if (signatureFile.open(QIODevice::ReadOnly)) signature = signatureFile.read(1024);
  if (!verifyInstallerSignature(path, signature, env.publicKey))
    throw std::runtime_error("the installer's signature does not check out");
  if (!QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                       QFileDevice::ExeOwner))
    throw std::runtime_error("cannot make the installer executable");
  const QString folder = QFileInfo(path).absolutePath();
  const QStringList arguments = {QStringLiteral("/SILENT"), QStringLiteral("/NOCANCEL"),
                                 QStringLiteral("/LOG=") + folder + QStringLiteral("/setup.log")};
  const bool started = env.startDetached ? env.startDetached(path, arguments)
                                         : QProcess::startDetached(path, arguments);
  if (!started) throw std::runtime_error("the installer could not be started");
  if (env.releaseNativeResources) env.releaseNativeResources();
  kiv::async::Completion<void> waited;
  auto timer = schedulerOf(env).callAfter(kInstallerExitDelay, [waited]() mutable { waited.complete(); });
  co_await waited;
  if (env.exit) env.exit(0);
}

}  // namespace quorvale
