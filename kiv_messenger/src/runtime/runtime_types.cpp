/*
 * Reduces a language tag to its bare lowercase code and swaps a retired code for its current one,
 * so "iw_IL" becomes "iw" and then "he".
 */
#include "runtime/runtime_types.h"

#include <array>
#include <utility>

#include <QRegularExpression>

namespace kiv::messenger {

namespace {

// Language codes that were retired and given a new code.
constexpr std::array<std::pair<const char16_t*, const char16_t*>, 5> kRetiredLanguageCodes{
    {{u"in", u"id"}, {u"iw", u"he"}, {u"ji", u"yi"}, {u"jw", u"jv"}, {u"mo", u"ro"}}};

}  // namespace

KivMessengerLocale::KivMessengerLocale(QString languageTag) {
  QString code = languageTag.trimmed();
  const auto separator = code.indexOf(QRegularExpression(QStringLiteral("[-_]")));
  if (separator >= 0) code.truncate(separator);
  code = code.toLower();
  for (const auto& [retired, current] : kRetiredLanguageCodes) {
    if (code == QStringView(retired)) code = QString::fromUtf16(current);
  }
  // A blank tag, or one that starts with a separator, leaves the default "ru".
  if (!code.isEmpty()) languageCode_ = code;
}

}  // namespace kiv::messenger
