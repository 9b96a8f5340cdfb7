/*
 * Decides whether a newer build is on offer by fetching a small JSON manifest and yielding a build
 * number with an installer address, or none. checkForUpdate drives one StreamedGet under two time
 * limits and hands the complete body to parseUpdateManifest. The rule in isAcceptableInstallerUrl
 * is applied to the manifest's address before the request and to the installer's address found
 * inside. Network failures, malformed data and a build that is not newer all come out as the same
 * empty result.
 */
#include "update/update_manifest.h"

#include <cmath>
#include <stdexcept>

#include <QHostAddress>
#include <QStringDecoder>

#include <nlohmann/json.hpp>

#include "async/scheduler.h"
#include "async/timeout.h"
#include "update/update_http.h"

namespace quorvale {

namespace {

using Json = nlohmann::ordered_json;

// Qt has no separate limit for connecting: the wait for the headers covers the connection,
// the request and the server's answer together.
constexpr std::chrono::seconds kHeadersLimit{12};
// Covers the reading of the whole body, not the gap between chunks. It starts once the headers are
// in, so the two waits together allow 18 seconds.
constexpr std::chrono::seconds kBodyLimit{6};

}  // namespace

// Trailing slashes are dropped so that exactly one precedes the file name. An empty site gives a
// relative address, which checkForUpdate refuses before any request.
QUrl UpdateSite::manifestUrl() const {
  QString base = site;
  while (base.endsWith(u'/')) base.chop(1);
  return QUrl(base + QStringLiteral("/version.json"));
}

UpdateSite configuredUpdateSite() {
  UpdateSite site;
#ifdef QV_UPDATE_SITE
  site.site = QStringLiteral(QV_UPDATE_SITE);
#endif
#ifdef QV_UPDATE_PUBLIC_KEY
  site.publicKey = QByteArray::fromBase64(QByteArrayLiteral(QV_UPDATE_PUBLIC_KEY));
#endif
  return site;
}

// Plain http is accepted only for this machine. QHostAddress parses literal addresses and looks
// nothing up, so a host name other than localhost gives a null address and is refused.
bool isAcceptableInstallerUrl(const QUrl& url) {
  if (!url.isValid() || url.isRelative() || url.host().isEmpty()) return false;
  const QString scheme = url.scheme().toLower();
  if (scheme == u"https") return true;
  if (scheme != u"http") return false;
  if (url.host().compare(QStringLiteral("localhost"), Qt::CaseInsensitive) == 0) return true;
  const QHostAddress address(url.host());
  return !address.isNull() && address.isLoopback();
}

std::optional<UpdateInfo> parseUpdateManifest(const QByteArray& body,
                                              std::optional<std::int64_t> runningBuild) {
  const std::int64_t current = runningBuild.value_or(kFallbackRunningBuild);
  // Strict UTF-8: a malformed sequence makes the manifest unusable.
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  const QString text = decoder.decode(body);
  if (decoder.hasError()) return std::nullopt;
  const Json doc = Json::parse(text.toStdString(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  const auto entry = doc.find("linux");
  if (entry == doc.end() || !entry->is_object()) return std::nullopt;
  const auto build = entry->find("build");
  if (build == entry->end() || !build->is_number()) return std::nullopt;
  // Cut toward zero; a number beyond 64 bits is no build (casting it would be undefined).
  const double raw = build->get<double>();
  if (!std::isfinite(raw)) return std::nullopt;
  const double cut = std::trunc(raw);
  // The upper bound is exclusive because 2^63 is exact as a double, while the largest signed
  // 64-bit integer is not.
  if (cut < -9223372036854775808.0 || cut >= 9223372036854775808.0) return std::nullopt;
  // A build of 42.9 becomes 42. Integers are read directly, since a double would turn
  // 9007199254740993 into 9007199254740992.
  const std::int64_t announced =
      build->is_number_integer() ? build->get<std::int64_t>() : static_cast<std::int64_t>(cut);
  if (build->is_number_unsigned() && build->get<std::uint64_t>() > 9223372036854775807ULL)
    return std::nullopt;
  // These fields may be absent, but one of another type, null included, discards the whole
  // manifest, even "version" and "notes", which are not used further.
  for (const char* key : {"url", "version", "notes"}) {
    const auto field = entry->find(key);
    if (field != entry->end() && !field->is_string()) return std::nullopt;
  }
  if (announced <= current) return std::nullopt;
  const auto url = entry->find("url");
  const QString address =
      url == entry->end() ? QString() : QString::fromStdString(url->get<std::string>()).trimmed();
  // Without an address the manifest names only the site's download page: nothing to install.
  if (address.isEmpty()) return std::nullopt;
  if (!isAcceptableInstallerUrl(QUrl(address, QUrl::StrictMode))) return std::nullopt;
  return UpdateInfo{announced, address};
}

QCoro::Task<std::optional<UpdateInfo>> checkForUpdate(QUrl manifestUrl,
                                                      std::optional<std::int64_t> runningBuild,
                                                      kiv::async::Scheduler& scheduler) {
  try {
    if (!isAcceptableInstallerUrl(manifestUrl)) co_return std::nullopt;
    // One client per check, gone (aborted) on every path out of here.
    StreamedGet get(manifestUrl);
    auto headers = kiv::async::withTimeout(scheduler, kHeadersLimit, get.headersArrived());
    co_await headers;
    if (get.status() != 200) co_return std::nullopt;
    // A missing length counts as 0 and passes; the callback below then enforces the bound on what
    // arrives.
    if (get.contentLength().value_or(0) > kLargestManifest) co_return std::nullopt;
    QByteArray body;
    auto reading = kiv::async::withTimeout(
        scheduler, kBodyLimit, get.receive([&body](const QByteArray& chunk) {
          // Tested before appending, so `body` never grows past the limit. The throw makes
          // `receive` fail, and the outer catch turns that into none.
          if (body.size() + chunk.size() > kLargestManifest)
            throw std::runtime_error("manifest too large");
          body += chunk;
        }));
    co_await reading;
    co_return parseUpdateManifest(body, runningBuild);
  } catch (...) {
    co_return std::nullopt;
  }
}

}  // namespace quorvale
