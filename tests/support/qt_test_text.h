#pragma once
// Texts in tests: GoogleTest printers for Qt strings and short literal helpers, defined once so
// test sources can share a translation unit.
#include <ostream>

#include <QString>

QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os) {
  // Long texts are cut so a failed comparison of split bodies stays readable.
  *os << '"'
      << (s.size() > 80 ? (s.first(80) + QStringLiteral("…(") + QString::number(s.size()) + u')') : s)
             .toStdString()
      << '"';
}
QT_END_NAMESPACE

inline QString q(const char* text) { return QString::fromUtf8(text); }
inline QString q(const char16_t* text) { return QString::fromUtf16(text); }
