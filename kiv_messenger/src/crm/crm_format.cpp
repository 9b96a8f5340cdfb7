/*
 * Turns decimal amount text and moments into display strings without passing an amount through
 * floating point. An amount is parsed into a sign, a digit string and a scale; sums are worked out
 * on the digit strings, column by column. For display, ICU supplies the separators and a sample
 * text of 0 or -1 in the wanted currency, and the exact digits then replace the sample number.
 * Number symbols and currency samples are remembered per thread, while date formatters are opened
 * anew for a call. When ICU reports an error, the number helpers fall back to a default or give
 * none.
 */
#include "crm/crm_format.h"

#include <algorithm>
#include <map>
#include <tuple>
#include <type_traits>
#include <vector>

#include <QWidget>

#include <unicode/ucurr.h>
#include <unicode/udat.h>
#include <unicode/udatpg.h>
#include <unicode/unum.h>
#include <unicode/unumberformatter.h>

#include "i18n/kiv_l10n.h"

namespace kiv::messenger {

namespace {

// --- digit strings (absolute values, no leading zeros except "0") ---

std::string stripZeros(std::string digits) {
  // "007" becomes "7", and "000", which has no other digit to start from, becomes "0".
  // compareMagnitude relies on this form, since it takes a longer string for a larger number.
  const auto first = digits.find_first_not_of('0');
  if (first == std::string::npos) return "0";
  digits.erase(0, first);
  return digits;
}

// Without leading zeros the longer string is the larger number, so "99" is below "100" although it
// sorts after it as text. At equal length, text order and numeric order agree.
int compareMagnitude(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

// Adds column by column from the last digit and reverses at the end. The loop also runs while a
// carry is left, which gives the extra digit: "99" + "1" writes 0, 0, 1 and reads "100".
std::string addMagnitude(const std::string& a, const std::string& b) {
  std::string out;
  out.reserve(std::max(a.size(), b.size()) + 1);
  int carry = 0;
  for (std::size_t i = 0; i < std::max(a.size(), b.size()) || carry != 0; ++i) {
    int d = carry;
    if (i < a.size()) d += a[a.size() - 1 - i] - '0';
    if (i < b.size()) d += b[b.size() - 1 - i] - '0';
    out.push_back(static_cast<char>('0' + d % 10));
    carry = d / 10;
  }
  std::reverse(out.begin(), out.end());
  return stripZeros(std::move(out));
}

// a - b with a >= b.
std::string subtractMagnitude(const std::string& a, const std::string& b) {
  // Column subtraction from the last digit, borrowing from the next: "100" - "1" writes 9, 9, 0,
  // turned round to "099" and stripped to "99". With a smaller than b the last borrow would be
  // lost, so operator+ compares first and swaps the operands.
  std::string out;
  out.reserve(a.size());
  int borrow = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    int d = (a[a.size() - 1 - i] - '0') - borrow;
    if (i < b.size()) d -= b[b.size() - 1 - i] - '0';
    borrow = d < 0 ? 1 : 0;
    // d lies between -10 (0 less a borrow less 9) and 9, so adding 10 keeps the remainder from
    // being negative.
    out.push_back(static_cast<char>('0' + (d + 10) % 10));
  }
  std::reverse(out.begin(), out.end());
  return stripZeros(std::move(out));
}

// Multiplies by ten to the power `by`. Zero stays the single digit "0", which keeps the
// no-leading-zeros form.
std::string scaledUp(const std::string& digits, int by) {
  if (digits == "0" || by <= 0) return digits;
  return digits + std::string(static_cast<std::size_t>(by), '0');
}

// --- ICU ---

std::u16string u16(const QString& s) {
  // The result is a copy, so it stays valid after the QString is gone; icuDate passes a temporary.
  return std::u16string(reinterpret_cast<const char16_t*>(s.utf16()),
                        static_cast<std::size_t>(s.size()));
}

QString fromU16(const UChar* s, int32_t length) {
  return QString::fromUtf16(reinterpret_cast<const char16_t*>(s), length);
}

QByteArray icuLocale(const QLocale& locale) {
  return locale.name().toLatin1();
}

// One symbol of the locale's plain decimal format, asked of ICU.
QString askedNumberSymbol(const QByteArray& locale, UNumberFormatSymbol symbol, const QString& fallback) {
  // ICU calls do nothing once the status holds an error, so the status is tested after a group of
  // calls. The format is closed outside the success branch, because a handle may exist on either
  // path.
  UErrorCode status = U_ZERO_ERROR;
  UNumberFormat* format = unum_open(UNUM_DECIMAL, nullptr, 0, locale.constData(), nullptr, &status);
  QString out = fallback;
  if (U_SUCCESS(status)) {
    UChar buffer[16];
    // A symbol longer than the buffer sets an error status and leaves the fallback in place.
    const int32_t n = unum_getSymbol(format, symbol, buffer, 16, &status);
    if (U_SUCCESS(status) && n > 0) out = fromU16(buffer, n);
  }
  if (format != nullptr) unum_close(format);
  return out;
}

// ICU builds a formatter for every question, which costs far more than the answer; the
// answers depend on ICU's data only, and a list of deals asks the same few again and again.
template <class Key, class Make>
auto remembered(std::map<Key, std::invoke_result_t<Make>>& kept, const Key& key, Make make) {
  // The answer is returned by value, so a later clear cannot invalidate what a caller holds.
  if (auto it = kept.find(key); it != kept.end()) return it->second;
  // The bound keeps the map small when many different keys are asked; the whole map is dropped and
  // fills again from the next questions.
  if (kept.size() >= 512) kept.clear();
  return kept.emplace(key, make()).first->second;
}

// One symbol of the locale's plain decimal format.
QString numberSymbol(const QByteArray& locale, UNumberFormatSymbol symbol, const QString& fallback) {
  // One map per thread needs no lock. The fallback is part of the key because it may itself be the
  // remembered answer.
  thread_local std::map<std::tuple<QByteArray, int, QString>, QString> kept;
  return remembered(kept, std::make_tuple(locale, int(symbol), fallback),
                    [&] { return askedNumberSymbol(locale, symbol, fallback); });
}

// Zero is a valid answer (the yen has no fraction digits), so only an error or a negative count
// gives 2.
int currencyDigits(const std::u16string& code) {
  UErrorCode status = U_ZERO_ERROR;
  const int32_t digits = ucurr_getDefaultFractionDigits(code.c_str(), &status);
  return U_SUCCESS(status) && digits >= 0 ? digits : 2;
}

// The number 0 or -1 in the locale's currency format for the code, with the currency's narrow
// sign and `digits` fraction digits; none when ICU refuses the code.
std::optional<QString> askedCurrencyTemplate(const QByteArray& locale, const QString& code, int digits,
                                             bool negative) {
  // For RUB with 2 digits the skeleton reads "currency/RUB unit-width-narrow .00"; with 0 digits
  // it ends in "precision-integer". The code goes in unescaped, so it must have passed
  // crmCurrencyCodeValid.
  QString skeleton = QStringLiteral("currency/") + code + QStringLiteral(" unit-width-narrow ");
  skeleton += digits == 0 ? QStringLiteral("precision-integer")
                          : QStringLiteral(".") + QString(digits, u'0');
  const std::u16string s = u16(skeleton);
  UErrorCode status = U_ZERO_ERROR;
  UNumberFormatter* formatter = unumf_openForSkeletonAndLocale(
      s.c_str(), static_cast<int32_t>(s.size()), locale.constData(), &status);
  UFormattedNumber* result = unumf_openResult(&status);
  std::optional<QString> out;
  // An integer zero has no minus, so a negative amount is sampled as -1 to learn where the locale
  // puts the sign.
  if (U_SUCCESS(status)) unumf_formatInt(formatter, negative ? -1 : 0, result, &status);
  if (U_SUCCESS(status)) {
    UChar buffer[64];
    const int32_t n = unumf_resultToString(result, buffer, 64, &status);
    if (U_SUCCESS(status)) out = fromU16(buffer, n);
  }
  if (result != nullptr) unumf_closeResult(result);
  if (formatter != nullptr) unumf_close(formatter);
  return out;
}

// A refusal is remembered as well as a text, so a code ICU does not take is not asked again for
// each amount in a list.
std::optional<QString> currencyTemplate(const QByteArray& locale, const QString& code, int digits, bool negative) {
  thread_local std::map<std::tuple<QByteArray, QString, int, bool>, std::optional<QString>> kept;
  return remembered(kept, std::make_tuple(locale, code, digits, negative),
                    [&] { return askedCurrencyTemplate(locale, code, digits, negative); });
}

// UDAT_PATTERN for both styles makes ICU use the given pattern. The zone is passed by its id, so
// the text follows the view's zone and not the process default. An error gives an empty string.
QString icuDate(const QByteArray& locale, const QTimeZone& zone, const std::u16string& pattern,
                qint64 millis) {
  const std::u16string zoneId = u16(QString::fromLatin1(zone.id()));
  UErrorCode status = U_ZERO_ERROR;
  UDateFormat* format = udat_open(UDAT_PATTERN, UDAT_PATTERN, locale.constData(), zoneId.c_str(),
                                  static_cast<int32_t>(zoneId.size()), pattern.c_str(),
                                  static_cast<int32_t>(pattern.size()), &status);
  QString out;
  if (U_SUCCESS(status)) {
    UChar buffer[64];
    const int32_t n = udat_format(format, static_cast<UDate>(millis), buffer, 64, nullptr, &status);
    if (U_SUCCESS(status)) out = fromU16(buffer, n);
  }
  if (format != nullptr) udat_close(format);
  return out;
}

// Asks the locale how it writes a 24-hour hour and minute; "HH:mm" stands when ICU cannot answer.
std::u16string hourMinutePattern(const QByteArray& locale) {
  UErrorCode status = U_ZERO_ERROR;
  UDateTimePatternGenerator* generator = udatpg_open(locale.constData(), &status);
  std::u16string out = u"HH:mm";
  if (U_SUCCESS(status)) {
    UChar buffer[32];
    const int32_t n = udatpg_getBestPattern(generator, u"Hm", 2, buffer, 32, &status);
    if (U_SUCCESS(status)) out.assign(reinterpret_cast<const char16_t*>(buffer), n);
  }
  if (generator != nullptr) udatpg_close(generator);
  return out;
}

}  // namespace

// --- CrmDecimal ---

namespace {

// The pattern over bytes: only ASCII digits, '-' and '.' count.
bool parseDecimal(std::string_view text, bool& negative, std::string& digits, int& scale) {
  // Integer and fraction digits go into one string: "-12.50" gives negative, "1250" and scale 2.
  // `digits` must come in empty and `scale` as 0, since digits are appended and a text without a
  // point leaves the scale alone. After a false result the outputs may be partly filled.
  std::size_t i = 0;
  negative = !text.empty() && text[0] == '-';
  if (negative) ++i;
  const auto readDigits = [&]() {
    const std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') digits.push_back(text[i++]);
    return i - start;
  };
  // At least one digit must stand before the point and one after it, so ".5", "-" and "5." are
  // refused.
  if (readDigits() == 0) return false;
  if (i < text.size() && text[i] == '.') {
    ++i;
    scale = static_cast<int>(readDigits());
    if (scale == 0) return false;
  }
  // Reading stops at the first byte that does not fit, as in "1e5" or "1 000", and a rest left
  // over refuses the text.
  return i == text.size();
}

}  // namespace

std::optional<CrmDecimal> CrmDecimal::parse(QStringView text) {
  // Tested before the conversion, because Qt leaves the result of toLatin1 undefined for
  // characters outside Latin-1.
  for (const QChar c : text) {
    if (c.unicode() > 0x7f) return std::nullopt;
  }
  const QByteArray ascii = text.toLatin1();
  return parse(std::string_view(ascii.constData(), static_cast<std::size_t>(ascii.size())));
}

std::optional<CrmDecimal> CrmDecimal::parse(std::string_view text) {
  CrmDecimal d;
  std::string digits;
  // Sign and point aside, every byte is a digit: a longer text carries too many.
  if (text.size() > kCrmAmountMaxDigits + 2) return std::nullopt;
  // The limit counts the digits as written, before leading zeros go, so 39 digits are refused even
  // when the first is 0.
  if (!parseDecimal(text, d.negative_, digits, d.scale_) || digits.size() > kCrmAmountMaxDigits) return std::nullopt;
  d.digits_ = stripZeros(std::move(digits));
  // "-0.00" becomes plain zero and keeps scale 2.
  if (d.digits_ == "0") d.negative_ = false;
  return d;
}

// Both mantissas are brought to the larger scale first. 1.5 + (-0.25) works on "150" and "25" at
// scale 2: the signs differ, so the smaller magnitude is taken from the larger and the larger
// one's sign stays, giving 1.25. The digit limit of parse does not apply to a sum.
CrmDecimal CrmDecimal::operator+(const CrmDecimal& other) const {
  CrmDecimal out;
  out.scale_ = std::max(scale_, other.scale_);
  const std::string a = scaledUp(digits_, out.scale_ - scale_);
  const std::string b = scaledUp(other.digits_, out.scale_ - other.scale_);
  if (negative_ == other.negative_) {
    out.digits_ = addMagnitude(a, b);
    out.negative_ = negative_;
  } else if (compareMagnitude(a, b) >= 0) {
    out.digits_ = subtractMagnitude(a, b);
    out.negative_ = negative_;
  } else {
    out.digits_ = subtractMagnitude(b, a);
    out.negative_ = other.negative_;
  }
  // 1 + (-1) would otherwise keep a minus on zero and compare unequal to a plain zero.
  if (out.digits_ == "0") out.negative_ = false;
  return out;
}

QString CrmDecimal::mantissaText() const {
  return (negative_ ? QStringLiteral("-") : QString()) + QString::fromLatin1(digits_);
}

// --- the text context ---

CrmTextContext CrmTextContext::forLanguage(bool russian) {
  CrmTextContext c;
  c.strings = KivL10n::forLanguage(russian ? UiLanguage::ru : UiLanguage::en);
  c.locale = QLocale(russian ? QStringLiteral("ru_RU") : QStringLiteral("en_US"));
  return c;
}

CrmTextContext CrmTextContext::of(const QWidget* view) {
  const auto strings = KivL10n::ofOrEnglish(view);
  // Sets the locale that matches the language; the view's own strings then replace the general
  // ones.
  CrmTextContext c = forLanguage(strings->isRussian());
  c.strings = strings;
  // An English view keeps its own English locale (en_GB writes its own dates).
  if (!strings->isRussian() && view != nullptr && view->locale().language() == QLocale::English)
    c.locale = view->locale();
  return c;
}

QDateTime CrmTextContext::currentTime() const {
  return now ? now() : QDateTime::currentDateTimeUtc();
}

// --- money ---

bool crmCurrencyCodeValid(QStringView code) {
  // The ranges are spelled out because QChar's letter test would also take Cyrillic and other
  // scripts. Lower case passes and is raised by crmMoneyDecimal.
  return code.size() == 3 && std::all_of(code.begin(), code.end(), [](QChar c) {
           return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
         });
}

QString crmMoneyDecimal(const CrmDecimal& amount, const QString& currencyCode,
                        const QLocale& locale) {
  const QByteArray loc = icuLocale(locale);
  // ICU reads the code inside a number skeleton: only a plain code may go there.
  const bool validCode = crmCurrencyCodeValid(currencyCode);
  // Raised to upper case once, so "rub" and "RUB" share a remembered sample and read alike when
  // the code itself is printed.
  const QString upperCode = validCode ? currencyCode.toUpper() : QString();
  const std::u16string code = u16(upperCode);
  const int currency = validCode ? currencyDigits(code) : 2;

  // Trailing zeros beyond the currency's digits go; then pad to the digits shown.
  std::string digits = amount.magnitude();
  int scale = amount.scale();
  // For RUB, 12.3400 goes from "123400" at scale 4 to "1234" at scale 2, while 12.3450 stops at
  // "12345" with scale 3, because a digit other than zero is not dropped.
  while (scale > currency && digits.size() > 1 && digits.back() == '0') {
    digits.pop_back();
    --scale;
  }
  // The loop above leaves the single digit "0" alone, so 0.0000 needs its scale cut here or it
  // would show four fraction digits.
  if (digits == "0") scale = std::min(scale, currency);
  const int shown = std::max(scale, currency);
  digits = scaledUp(digits, shown - scale);
  // Makes sure a digit stands before the point: 0.05 arrives as "5" with 2 digits shown, becomes
  // "005" and splits into "0" and "05".
  if (digits.size() < static_cast<std::size_t>(shown) + 1)
    digits.insert(0, static_cast<std::size_t>(shown) + 1 - digits.size(), '0');

  const QString group = numberSymbol(loc, UNUM_GROUPING_SEPARATOR_SYMBOL, QStringLiteral(","));
  const QString point = numberSymbol(loc, UNUM_DECIMAL_SEPARATOR_SYMBOL, QStringLiteral("."));
  const std::string integer = digits.substr(0, digits.size() - static_cast<std::size_t>(shown));
  QString text;
  for (std::size_t i = 0; i < integer.size(); ++i) {
    // A separator goes where the number of digits still to come is a multiple of three: "1234567"
    // is split before its second and fifth digits.
    if (i > 0 && (integer.size() - i) % 3 == 0) text += group;
    text += QLatin1Char(integer[i]);
  }
  if (shown > 0) text += point + QString::fromLatin1(digits.substr(integer.size()));

  const QString sign = amount.isNegative() ? QStringLiteral("-") : QString();
  if (!validCode) return sign + text;
  // The sample carries its own minus, so `sign` is used just on the two paths that do without a
  // sample.
  const auto pattern = currencyTemplate(loc, upperCode, shown, amount.isNegative());
  // A code ICU does not take: the digits and the code.
  if (!pattern) return sign + text + u' ' + upperCode;
  // The locale placed sign, spaces and minus around 0 (or 1): put the exact digits there.
  const QChar one = amount.isNegative() ? u'1' : u'0';
  QString out = *pattern;
  const qsizetype at = out.indexOf(one);
  if (at < 0) return out;
  // Stretches the replaced part over the sample's fraction: in "0,00 ₽" it covers "0,00", and the
  // space and sign stay. A separator counts as part of the number when a zero follows it.
  qsizetype end = at + 1;
  if (end + 1 < out.size() && (out[end] == u'.' || out[end] == u',') && out[end + 1] == u'0') {
    end += 1;
    while (end < out.size() && out[end] == u'0') ++end;
  }
  out.replace(at, end - at, text);
  return out;
}

QString crmMoney(const std::optional<std::string>& amount,
                 const std::optional<std::string>& currencyCode, const QLocale& locale) {
  static const QString dash = QStringLiteral("—");
  if (!amount) return dash;
  const auto value = CrmDecimal::parse(QString::fromStdString(*amount));
  if (!value) {
    bool negative = false;
    std::string digits;
    int scale = 0;
    // Tells an overlong decimal from text that is no decimal: 39 digits give the refusal, "1e5"
    // the dash. More than 38 digits need more than 38 bytes, so shorter texts skip the second
    // parse.
    if (amount->size() > kCrmAmountMaxDigits && parseDecimal(*amount, negative, digits, scale)) {
      const bool russian = locale.language() == QLocale::Russian;
      return KivL10n::forLanguage(russian ? UiLanguage::ru : UiLanguage::en)->crmAmountTooLong();
    }
    return dash;
  }
  return crmMoneyDecimal(*value,
                         currencyCode ? QString::fromStdString(*currencyCode) : QStringLiteral("RUB"),
                         locale);
}

// --- dates ---

QString crmDate(const proto::Timestamp& moment, const CrmTextContext& context, bool due) {
  const qint64 millis = moment.millis();
  // The clock is read once, so the day count and the overdue test cannot fall on different sides
  // of midnight.
  const QDateTime nowUtc = context.currentTime();
  const QDateTime local = QDateTime::fromMSecsSinceEpoch(millis, context.zone);
  const QDateTime nowLocal = nowUtc.toTimeZone(context.zone);
  // Counts calendar dates in the view's zone, not spans of 24 hours: 23:59 seen at 00:01 is one
  // day ago. A future date gives a negative count and takes the dated form below.
  const qint64 days = local.date().daysTo(nowLocal.date());
  const KivL10n& strings = *context.strings;
  // Lateness is judged by the exact instant, the length by dates. A step due at 09:00 and seen at
  // 10:00 the same day has 0 days between the dates and is shown as 1.
  if (due && millis < nowUtc.toMSecsSinceEpoch())
    return strings.crmOverdueDays(std::max<qint64>(days, 1));

  const QByteArray loc = icuLocale(context.locale);
  QString day;
  if (days == 0) {
    day = strings.dateSeparatorToday().toLower();
  } else if (days == 1) {
    day = strings.dateSeparatorYesterday().toLower();
  } else {
    day = icuDate(loc, context.zone, u"EEE, dd.MM", millis);
  }
  return day + QStringLiteral(", ") + icuDate(loc, context.zone, hourMinutePattern(loc), millis);
}

}  // namespace kiv::messenger
