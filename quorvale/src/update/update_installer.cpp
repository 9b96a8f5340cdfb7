/*
 * Downloads an installer together with its detached signature, recognises one kept from an earlier
 * run, and starts it after checking what was signed. downloadInstaller puts each file under a
 * ".part" name, renames it once complete and writes the ".meta.json" record last;
 * findExistingInstaller goes by that record, so the order of these steps decides what counts as
 * finished. runInstaller reads the ".sig" file beside the program and goes on only when signature,
 * length, hash and build number agree. Signing and checking both go through
 * installerStatementText, which keeps the signed bytes identical on both sides.
 */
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

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include "async/completion.h"
#include "async/errors.h"
#include "async/scheduler.h"
#include "update/installer_signature.h"
#include "update/update_http.h"
#include "update/update_manifest.h"
#include "utils/on_worker.h"

namespace quorvale {

namespace {

using Json = nlohmann::ordered_json;

// Raised for a refused status, an excessive size or a wrong length. It is not a TransferError, so
// the truncation test in fetchIntoFile lets it through unchanged.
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

// Streams the address into `target` (opened from the start), giving up after a stall and at
// `limit` bytes. Texts name no address: a presigned one carries its own secret.
QCoro::Task<std::int64_t> fetchIntoFile(kiv::async::Scheduler& scheduler, QUrl address, QString target,
                                        std::int64_t limit,
                                        std::function<void(std::int64_t, std::optional<std::int64_t>)> progress,
                                        QString what) {
  StreamedGet get(address);
  auto* getPtr = &get;
  // The timer ends the transfer through StreamedGet::fail, which fails both the wait for the
  // headers and the wait for the body, so a server that never answers and one that goes silent
  // midway are handled alike.
  auto armStall = [&scheduler, getPtr] {
    return scheduler.callAfter(kInstallerStallLimit, [getPtr] {
      getPtr->fail(std::make_exception_ptr(kiv::async::StateError("installer stalled")));
    });
  };
  kiv::async::TimerHandle stall = armStall();
  auto headers = get.headersArrived();
  co_await headers;
  if (get.status() != 200)
    throw HttpError((what + QStringLiteral(" HTTP ") + QString::number(get.status())).toStdString());
  const std::optional<std::int64_t> length = get.contentLength();
  // An announced length is only the first hurdle: a response without one passes here and is
  // bounded chunk by chunk below.
  if (length && *length > limit)
    throw HttpError((what + QStringLiteral(" too large: ") + QString::number(*length)).toStdString());
  QFile file(target);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
    throw std::runtime_error("cannot write the download");
  std::int64_t total = 0;
  // Kept rather than left to propagate, so that the timer is cancelled and the file closed on both
  // outcomes before the failure is judged.
  std::exception_ptr failure;
  try {
    // What this callback throws is caught in StreamedGet::drain, which aborts the request and
    // makes `receive` fail with the same exception. With a limit of 512 and 500 bytes written, a
    // chunk of 20 is refused whole, while one of 12 still fits.
    auto receiving = get.receive([&](const QByteArray& chunk) {
      // Past the bound nothing more is written, whatever the server announced.
      if (total + chunk.size() > limit)
        throw HttpError((what + QStringLiteral(" larger than ") + QString::number(limit)).toStdString());
      // A short write, as on a full disk, ends the download, so `total` counts only bytes the file
      // has taken.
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
  // Only a TransferError can be retold as a truncation, and only when a positive length was
  // announced and not reached. An exception of another type leaves this block by itself.
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const TransferError&) {
      // A body that ends before its announced length is a truncated download.
      closedEarly = length && *length > 0 && total < *length;
      if (!closedEarly) throw;
    }
  }
  // An announced length of 0 is treated like none. With 1000 announced and 400 received the text
  // ends in "truncated: 400/1000"; the second test also catches a body that ended without an error
  // but with another byte count. Both tests imply that `length` is set, so it can be read here.
  if (closedEarly || (length && *length > 0 && *length != total)) {
    throw HttpError((what + QStringLiteral(" truncated: ") + QString::number(total) + u'/' +
                     QString::number(*length))
                        .toStdString());
  }
  co_return total;
}

// As fetchIntoFile; a failed or refused download leaves no partial file behind.
QCoro::Task<std::int64_t> fetchInto(kiv::async::Scheduler& scheduler, QUrl address, QString target,
                                    std::int64_t limit,
                                    std::function<void(std::int64_t, std::optional<std::int64_t>)> progress,
                                    QString what) {
  std::exception_ptr failure;
  std::int64_t total = 0;
  try {
    auto fetching = fetchIntoFile(scheduler, std::move(address), target, limit, std::move(progress), what);
    total = co_await fetching;
  } catch (...) {
    failure = std::current_exception();
  }
  // The removal waits until the inner task has ended, since that task holds the target open during
  // the transfer.
  if (failure) {
    QFile::remove(target);
    std::rethrow_exception(failure);
  }
  co_return total;
}

// Length and hash come from one reading of the file, so they describe the same bytes.
struct FileDigest {
  std::int64_t size = 0;
  QByteArray sha512;
};

std::optional<FileDigest> digestOf(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  QCryptographicHash hash(QCryptographicHash::Sha512);
  FileDigest digest;
  // Pieces of 1 MiB keep memory use flat for a large installer. An empty piece with an error set
  // means the read failed; a digest of only the part read so far must not be returned.
  while (!file.atEnd()) {
    const QByteArray chunk = file.read(1024 * 1024);
    if (chunk.isEmpty() && file.error() != QFileDevice::NoError) return std::nullopt;
    hash.addData(chunk);
    digest.size += chunk.size();
  }
  digest.sha512 = hash.result();
  return digest;
}

// First line of the signed text, newline included. parseStatement refuses a text with another
// header, so changing it makes existing ".sig" files unusable.
constexpr char kStatementHeader[] = "quorvale-installer 1\n";
constexpr char kSignatureLine[] = "signature ";

// The statement a ".sig" file carries, when its text is exactly a statement's.
std::optional<InstallerStatement> parseStatement(const QByteArray& text) {
  // Four lines that each end in a newline split into five pieces, the last one empty. The
  // comparison at the end then catches what the number parsing forgives: "build 042" reads as 42,
  // is rendered as "build 42" and is refused.
  const QList<QByteArray> lines = text.split('\n');
  if (lines.size() != 5 || !text.startsWith(kStatementHeader)) return std::nullopt;
  auto field = [](const QByteArray& line, const char* name) -> std::optional<QByteArray> {
    const QByteArray prefix = QByteArray(name) + ' ';
    if (!line.startsWith(prefix)) return std::nullopt;
    return line.mid(prefix.size());
  };
  const auto build = field(lines[1], "build");
  const auto size = field(lines[2], "size");
  const auto sha = field(lines[3], "sha512");
  if (!build || !size || !sha) return std::nullopt;
  bool buildOk = false;
  bool sizeOk = false;
  InstallerStatement statement;
  statement.build = build->toLongLong(&buildOk);
  statement.size = size->toLongLong(&sizeOk);
  // fromHex skips characters that are not hex digits, so the length test alone would not notice
  // stray ones; rendering the statement again does.
  statement.sha512 = QByteArray::fromHex(*sha);
  if (!buildOk || !sizeOk || statement.sha512.size() != 64) return std::nullopt;
  // One spelling only: what was signed is what is read.
  if (installerStatementText(statement) != text) return std::nullopt;
  return statement;
}

// A signature module that cannot be loaded counts as a failed check, so the caller refuses the
// installer.
bool verifyEd25519(const QByteArray& message, const QByteArray& signature, const QByteArray& publicKey) {
  const SignatureModule* module = signatureModule();
  return module != nullptr && module->verify(message, signature, publicKey);
}

// QFile::rename does not overwrite, hence the removal first. For a moment there is no file at
// `to`, which is one reason why downloadInstaller drops the record before it gets here.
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
  // lstat reports on a link itself instead of following it, so the directory test below refuses a
  // link even when it points to a folder of the user's.
  if (::lstat(native.constData(), &info) != 0) {
    if (!QDir().mkpath(QFileInfo(folder).absolutePath()))
      throw std::runtime_error("cannot create the update folder");
    // mkpath makes only the parents; the folder itself starts out with 0700 instead of being
    // narrowed later. EEXIST is accepted because another process may have created it since the
    // first lstat, and the second one then inspects whatever is there.
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
      throw std::runtime_error("cannot create the update folder");
    if (::lstat(native.constData(), &info) != 0)
      throw std::runtime_error("cannot create the update folder");
  }
  // A link or someone else's folder could hand us planted files.
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid())
    throw std::runtime_error("the update folder is not the user's own");
  // A single bit for group or others is enough: 0755 masked with 0077 gives 0055, so the folder is
  // set to 0700.
  if ((info.st_mode & 0077) != 0 && ::chmod(native.constData(), 0700) != 0)
    throw std::runtime_error("cannot protect the update folder");
  return folder;
}

// This text is both signed and compared byte for byte, so its spacing, line order and lower-case
// hex are part of the format. Altering them makes earlier signatures fail.
QByteArray installerStatementText(const InstallerStatement& statement) {
  return QByteArray(kStatementHeader) + "build " + QByteArray::number(statement.build) + "\nsize " +
         QByteArray::number(statement.size) + "\nsha512 " + statement.sha512.toHex() + '\n';
}

// The signature covers the statement text alone. Its own line is added afterwards, and
// verifyInstallerSignature cuts it off again before checking.
QByteArray signInstaller(const QByteArray& privateKeyPem, const InstallerStatement& statement) {
  const SignatureModule* module = signatureModule();
  if (module == nullptr) throw std::runtime_error("the signature module cannot be loaded");
  const QByteArray text = installerStatementText(statement);
  const QByteArray signature = module->sign(privateKeyPem, text);
  if (signature.isEmpty()) throw std::runtime_error("not an Ed25519 private key, or signing failed");
  return text + kSignatureLine + signature.toBase64() + '\n';
}

// The build number is the caller's word; only the length and the hash are measured from the file.
std::optional<InstallerStatement> describeInstaller(const QString& path, std::int64_t build) {
  const std::optional<FileDigest> digest = digestOf(path);
  if (!digest) return std::nullopt;
  return InstallerStatement{build, digest->size, digest->sha512};
}

std::optional<std::int64_t> verifyInstallerSignature(const QString& path, const QByteArray& signatureFile,
                                                     const QByteArray& publicKey) {
  // The signed text runs up to and including the newline before the last signature line. The test
  // for a final newline ensures that chopped(1) below removes that newline and not a base64
  // character.
  const qsizetype split = signatureFile.lastIndexOf(QByteArray("\n") + kSignatureLine);
  if (split < 0 || !signatureFile.endsWith('\n')) return std::nullopt;
  const QByteArray text = signatureFile.left(split + 1);
  const QByteArray encoded =
      signatureFile.mid(split + 1 + qsizetype(sizeof(kSignatureLine) - 1)).chopped(1);
  const auto signature =
      QByteArray::fromBase64Encoding(encoded, QByteArray::AbortOnBase64DecodingErrors);
  const std::optional<InstallerStatement> statement = parseStatement(text);
  if (!signature || !statement || !verifyEd25519(text, *signature, publicKey)) return std::nullopt;
  // Hashing comes last because it reads the whole file; a signature that fails has already
  // returned.
  const std::optional<FileDigest> digest = digestOf(path);
  if (!digest || digest->size != statement->size || digest->sha512 != statement->sha512) return std::nullopt;
  return statement->build;
}

// The path is taken and set in encoded form, so escapes survive: "/a%20b.exe?x=1" becomes
// "/a%20b.exe.sig?x=1".
QUrl installerSignatureUrl(const QUrl& installer) {
  QUrl signature = installer;
  signature.setPath(installer.path(QUrl::FullyEncoded) + QStringLiteral(".sig"), QUrl::TolerantMode);
  return signature;
}

// A failure before the last step leaves the installer without a record, so findExistingInstaller
// does not offer it. The same holds for a download without `build`, for which no record is
// written.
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
  const QUrl address(url, QUrl::StrictMode);
  // Progress is a fraction of the announced length, 0.25 for 250 of 1000 bytes; without such a
  // length `onProgress` is not called.
  auto fetching = fetchInto(
      scheduler, address, partial, env.installerLimit,
      [onProgress](std::int64_t total, std::optional<std::int64_t> length) {
        if (onProgress && length && *length > 0)
          onProgress(static_cast<double>(total) / static_cast<double>(*length));
      },
      QStringLiteral("installer"));
  co_await fetching;
  if (!replaceFile(partial, installer)) throw std::runtime_error("cannot keep the installer");
  // The signature belongs to this installer; a download without it is no download.
  const QString signaturePartial = signature + QStringLiteral(".part");
  // The signature has its own limit of 512 bytes and no progress callback, so `onProgress` speaks
  // for the installer alone.
  auto signing = fetchInto(scheduler, installerSignatureUrl(address), signaturePartial, kSignatureLimit, {},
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

// Goes by the record and the file's length; hash and signature are left to runInstaller.
// Exceptions, including those from prepareInstallerFolder, turn into none.
QCoro::Task<std::optional<QString>> findExistingInstaller(InstallerEnvironment env,
                                                          std::int64_t build) {
  try {
    const QString folder = prepareInstallerFolder(env);
    const QString installer = installerPath(folder);
    QFile meta(installer + QStringLiteral(".meta.json"));
    if (!QFileInfo::exists(installer) || !meta.open(QIODevice::ReadOnly)) co_return std::nullopt;
    // With exceptions switched off, malformed JSON comes back as a discarded value, tested next.
    const Json record = Json::parse(meta.read(64 * 1024).toStdString(), nullptr, false);
    if (record.is_discarded() || !record.is_object()) co_return std::nullopt;
    const auto b = record.find("build");
    const auto s = record.find("size");
    if (b == record.end() || !b->is_number() || s == record.end() || !s->is_number())
      co_return std::nullopt;
    const double storedBuild = std::trunc(b->get<double>());
    const double storedSize = std::trunc(s->get<double>());
    // A recorded size of 0 is refused even if the file is empty too.
    if (storedBuild != static_cast<double>(build) || !(storedSize > 0)) co_return std::nullopt;
    if (static_cast<double>(QFileInfo(installer).size()) != storedSize) co_return std::nullopt;
    co_return installer;
  } catch (...) {
    co_return std::nullopt;
  }
}

QCoro::Task<> runInstaller(InstallerEnvironment env, QString path, std::int64_t announcedBuild,
                           std::int64_t runningBuild) {
  QFile signatureFile(path + QStringLiteral(".sig"));
  QByteArray signature;
  // A missing ".sig" file leaves the signature empty, which verifyInstallerSignature answers with
  // none, so it ends in the same error as a wrong one.
  if (signatureFile.open(QIODevice::ReadOnly)) signature = signatureFile.read(kSignatureLimit + 1);
  const QByteArray key = env.publicKey;
  // The whole installer is hashed: away from the window.
  // The pool's thread may outlive the program's end without OpenSSL's per-thread state being
  // freed; the state goes with the check.
  auto verifying = kiv::messenger::onWorker([path, signature, key] {
    auto checked = verifyInstallerSignature(path, signature, key);
    if (const SignatureModule* module = signatureModule()) module->endThread();
    return checked;
  });
  const std::optional<std::int64_t> signedBuild = co_await verifying;
  if (!signedBuild) throw std::runtime_error("the installer's signature does not check out");
  // A genuine but older installer served as the announced build is no update.
  if (*signedBuild != announcedBuild)
    throw std::runtime_error("the installer is signed as another build than the announced one");
  // Equal is not newer: a running build 42 refuses a signed 42 and accepts 43.
  if (*signedBuild <= runningBuild) throw std::runtime_error("the installer's build is not newer than this one");
  // This replaces the whole mode with 0700, and only after the checks above have passed.
  if (!QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                       QFileDevice::ExeOwner))
    throw std::runtime_error("cannot make the installer executable");
  const QString folder = QFileInfo(path).absolutePath();
  const QStringList arguments = {QStringLiteral("/SILENT"), QStringLiteral("/NOCANCEL"),
                                 QStringLiteral("/LOG=") + folder + QStringLiteral("/setup.log")};
  const bool started = env.startDetached ? env.startDetached(path, arguments)
                                         : QProcess::startDetached(path, arguments);
  if (!started) throw std::runtime_error("the installer could not be started");
  // A failed start has already thrown, so the tray icon goes only when the installer is running.
  if (env.releaseNativeResources) env.releaseNativeResources();
  // The coroutine suspends for the delay instead of sleeping, which leaves the thread free for
  // other events until the exit.
  kiv::async::Completion<void> waited;
  auto timer = schedulerOf(env).callAfter(kInstallerExitDelay, [waited]() mutable { waited.complete(); });
  co_await waited;
  if (env.exit) env.exit(0);
}

}  // namespace quorvale
