/*
 * Accepts a text as a web address only after strict parsing, a host check and a scheme check.
 */
#include "utils/web_url.h"

namespace kiv::messenger {

std::optional<QUrl> openableWebUrl(const QString& url) {
  const QUrl parsed(url, QUrl::StrictMode);
  // A relative text such as "example.org/a" parses but has no host, so it ends here.
  if (!parsed.isValid() || parsed.host().isEmpty()) return std::nullopt;
  const QString scheme = parsed.scheme().toLower();
  if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) return std::nullopt;
  return parsed;
}

bool isOpenableWebUrl(const QString& url) { return openableWebUrl(url).has_value(); }

}  // namespace kiv::messenger
