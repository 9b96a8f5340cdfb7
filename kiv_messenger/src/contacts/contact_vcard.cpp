#include "contacts/contact_vcard.h"

#include <QStringList>

namespace kiv::messenger::ContactVCard {

namespace {

QString trimmedField(const std::optional<std::string>& field) {
  return field ? QString::fromStdString(*field).trimmed() : QString();
}

// Format characters (bidi overrides, zero-width marks, tag characters) count as white space:
// they could make a name show another extension than the one it has. Judged per code point, so
// those outside the BMP are caught too; a lone surrogate goes the same way.
bool forbiddenInFileName(char32_t c) {
  static const QString kForbidden = QStringLiteral("\\/:*?\"<>|");
  const auto category = QChar::category(c);
  return QChar::isSpace(c) || category == QChar::Other_Control || category == QChar::Other_Format ||
         category == QChar::Other_Surrogate || (c < 0x80 && kForbidden.contains(QChar(static_cast<char16_t>(c))));
}

// The UTF-16 units of the character at `at`: two for a surrogate pair, else one.
qsizetype unitsAt(const QString& s, qsizetype at) {
  return s[at].isHighSurrogate() && at + 1 < s.size() && s[at + 1].isLowSurrogate() ? 2 : 1;
}

// The longest prefix of `stem` within `limit` UTF-8 bytes, whole characters only.
QString cutToUtf8Bytes(const QString& stem, int limit) {
  int bytes = 0;
  qsizetype end = 0;
  while (end < stem.size()) {
    const qsizetype units = unitsAt(stem, end);
    const int size = static_cast<int>(stem.mid(end, units).toUtf8().size());
    if (bytes + size > limit) break;
    bytes += size;
    end += units;
  }
  return stem.left(end);
}

}  // namespace

QString escapeValue(const QString& value) {
  QString v = value;
  v.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
  v.replace(QLatin1Char(','), QStringLiteral("\\,"));
  v.replace(QLatin1Char(';'), QStringLiteral("\\;"));
  v.replace(QStringLiteral("\r\n"), QStringLiteral("\\n"));
  v.replace(QLatin1Char('\n'), QStringLiteral("\\n"));
  v.replace(QLatin1Char('\r'), QStringLiteral("\\n"));
  return v;
}

QString build(const proto::ContactCardInfo& card) {
  const QString name = trimmedField(card.displayName);
  QStringList lines{QStringLiteral("BEGIN:VCARD"), QStringLiteral("VERSION:3.0")};
  QString fallback = trimmedField(card.phone);
  if (fallback.isEmpty()) fallback = trimmedField(card.email);
  if (fallback.isEmpty()) fallback = QStringLiteral("Контакт");
  lines.append(QStringLiteral("FN:") + escapeValue(name.isEmpty() ? fallback : name));
  if (!name.isEmpty()) lines.append(QStringLiteral("N:") + escapeValue(name) + QStringLiteral(";;;;"));
  const auto optional = [&lines](const char* property, const std::optional<std::string>& field) {
    const QString value = trimmedField(field);
    if (!value.isEmpty()) lines.append(QLatin1String(property) + QLatin1Char(':') + escapeValue(value));
  };
  optional("TITLE", card.jobTitle);
  optional("ORG", card.company);
  optional("TEL;TYPE=CELL", card.phone);
  optional("EMAIL;TYPE=INTERNET", card.email);
  optional("URL", card.website);
  optional("NOTE", card.about);
  lines.append(QStringLiteral("END:VCARD"));
  return lines.join(QStringLiteral("\r\n"));
}

QByteArray bytes(const proto::ContactCardInfo& card) { return build(card).toUtf8(); }

QString fileName(const proto::ContactCardInfo& card) {
  const QString source =
      card.displayName ? QString::fromStdString(*card.displayName).trimmed() : QStringLiteral("contact");
  QString stem;
  bool inRun = false;
  qsizetype at = 0;
  while (at < source.size()) {
    const qsizetype units = unitsAt(source, at);
    const char32_t c = units == 2 ? QChar::surrogateToUcs4(source[at], source[at + 1]) : source[at].unicode();
    if (forbiddenInFileName(c)) {
      if (!inRun) stem += QLatin1Char('_');
      inRun = true;
    } else {
      stem += source.mid(at, units);
      inRun = false;
    }
    at += units;
  }
  // No hidden file: leading dots go.
  qsizetype dots = 0;
  while (dots < stem.size() && stem[dots] == QLatin1Char('.')) ++dots;
  stem = cutToUtf8Bytes(stem.mid(dots), kMaxFileStemBytes);
  if (stem.isEmpty()) stem = QStringLiteral("contact");
  return stem + QStringLiteral(".vcf");
}

}  // namespace kiv::messenger::ContactVCard
