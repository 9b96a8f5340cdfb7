#include "pulse/probe_allowlist_paste.h"

#include <QRegularExpression>
#include <QSet>

namespace kiv::messenger {

namespace {

// \A and \z anchor the whole line: "$" would also match before a final line feed. [0-9]
// rather than \d keeps other scripts' digits out.
const QRegularExpression& bracketedForm() {
  static const QRegularExpression re(
      QStringLiteral(R"(\A\[([0-9A-Fa-f:.]+)\](?:/([0-9]{1,3}))?:([0-9]{1,5})\z)"));
  return re;
}

const QRegularExpression& plainForm() {
  static const QRegularExpression re(
      QStringLiteral(R"(\A([0-9A-Za-z.\-]+)(?:/([0-9]{1,3}))?:([0-9]{1,5})\z)"));
  return re;
}

}  // namespace

QString ParsedProbeTarget::text() const {
  QString out = address;
  if (prefixLength) out += u'/' + QString::number(*prefixLength);
  return out + u':' + QString::number(port);
}

QString ParsedProbeTarget::key() const {
  return address + u':' + QString::number(port);
}

std::optional<ParsedProbeTarget> parseProbeTargetLine(const QString& line) {
  // Only the bracketed form starts with "[", and it never matches otherwise: one expression
  // per line is enough.
  const QRegularExpressionMatch m =
      line.startsWith(u'[') ? bracketedForm().match(line) : plainForm().match(line);
  if (!m.hasMatch()) return std::nullopt;
  ParsedProbeTarget target;
  target.address = m.captured(1);
  // At most five and three ASCII digits: both always read.
  target.port = m.capturedView(3).toLongLong();
  if (target.port < 1 || target.port > 65535) return std::nullopt;
  if (m.hasCaptured(2)) {
    const std::int64_t mask = m.capturedView(2).toLongLong();
    const std::int64_t bound = target.address.contains(u':') ? 128 : 32;
    if (mask > bound) return std::nullopt;
    target.prefixLength = mask;
  }
  return target;
}

ProbeAllowlistPaste parseProbeAllowlistPaste(const QString& text) {
  ProbeAllowlistPaste out;
  QSet<QString> seen;
  // Only line feeds split; a carriage return before one goes with the trimming.
  for (QStringView raw : QStringView(text).split(u'\n')) {
    const QStringView line = raw.trimmed();
    if (line.isEmpty() || line.startsWith(u'#')) continue;
    const QString trimmed = line.toString();
    auto target = parseProbeTargetLine(trimmed);
    if (!target) {
      out.rejectedLines.append(trimmed);
      continue;
    }
    QString key = target->key();
    if (seen.contains(key)) continue;
    seen.insert(std::move(key));
    out.targets.push_back(*std::move(target));
  }
  return out;
}

}  // namespace kiv::messenger
