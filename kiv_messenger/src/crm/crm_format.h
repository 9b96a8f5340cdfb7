#pragma once
// Exact deal amounts and the CRM's money and date texts. Amounts travel as decimal text and are
// never turned into floating point: CrmDecimal holds sign, digits and scale; the money texts
// take the currency's sign, digit count and the locale's placement from ICU but write the
// digits themselves, so no amount is ever rounded.
//
//   auto d = CrmDecimal::parse(u"1234567.5");                   // 12345675, scale 1
//   crmMoneyDecimal(*d, u"RUB", QLocale("ru_RU"));              // "1 234 567,50 ₽"
//   crmDate(deal.nextStepAt, CrmTextContext::of(view), true);   // "просрочено 3 дня"
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <QDateTime>
#include <QLocale>
#include <QString>
#include <QTimeZone>

#include "protocol/wire/timestamp.h"

class QWidget;

namespace kiv::messenger {

class KivL10n;

// An exact signed decimal: mantissa (any number of digits) divided by ten to the scale. One
// value may be held at several scales; nothing normalises it.
class CrmDecimal {
 public:
  CrmDecimal() = default;
  // The whole text must read ^(-?)([0-9]+)(?:\.([0-9]+))?$ (ASCII digits; no plus, spaces,
  // comma or exponent) with at most kCrmAmountMaxDigits digits; anything else gives none. "-0"
  // is zero.
  static std::optional<CrmDecimal> parse(QStringView text);
  static std::optional<CrmDecimal> parse(std::string_view text);

  // The exact sum, at the larger of the two scales.
  CrmDecimal operator+(const CrmDecimal& other) const;

  bool isNegative() const { return negative_; }
  bool isZero() const { return digits_ == "0"; }
  int scale() const { return scale_; }
  // The mantissa's absolute value as decimal digits without leading zeros ("0" for zero).
  const std::string& magnitude() const { return digits_; }
  // The mantissa in decimal, "-" first when negative.
  QString mantissaText() const;

  friend bool operator==(const CrmDecimal& a, const CrmDecimal& b) = default;

 private:
  bool negative_ = false;
  std::string digits_ = "0";
  int scale_ = 0;
};

// What the date and money texts of one view depend on: its strings (language), its locale,
// its time zone and its clock.
struct CrmTextContext {
  std::shared_ptr<const KivL10n> strings;
  QLocale locale;
  QTimeZone zone = QTimeZone::systemTimeZone();
  // Now; the system clock when empty.
  std::function<QDateTime()> now;

  // The view's strings (English before it is placed), the matching locale, the system zone
  // and clock.
  static CrmTextContext of(const QWidget* view);
  // Russian or English strings with the locale "ru_RU" or "en_US".
  static CrmTextContext forLanguage(bool russian);
  QDateTime currentTime() const;
};

// The most digits an amount may carry (integer and fraction together): the widest exact decimal
// a deal store keeps. Longer texts are refused, not formatted (a million digits would take
// seconds to lay out).
inline constexpr std::size_t kCrmAmountMaxDigits = 38;

// A currency code is three ASCII letters; anything else never reaches ICU.
bool crmCurrencyCodeValid(QStringView code);

// The amount with the currency's sign where the locale places it. The currency's usual digit
// count (ICU; 2 when it has none) is the least shown; more given digits are kept, trailing
// zeros beyond it dropped. A code that is not three letters gives the digits alone.
QString crmMoneyDecimal(const CrmDecimal& amount, const QString& currencyCode,
                        const QLocale& locale);
// "—" when the amount is missing or does not parse, the refusal "amount too long" beyond
// kCrmAmountMaxDigits; a missing currency counts as "RUB".
QString crmMoney(const std::optional<std::string>& amount,
                 const std::optional<std::string>& currencyCode, const QLocale& locale);

// A moment as "сегодня, 14:05", "вчера, 23:59", "сб, 10.01, 09:00", or, when due and past,
// the overdue phrase alone ("просрочено 3 дня") counting whole calendar days, at least one.
QString crmDate(const proto::Timestamp& moment, const CrmTextContext& context, bool due = false);

}  // namespace kiv::messenger
