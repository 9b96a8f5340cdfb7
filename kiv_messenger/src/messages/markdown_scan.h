#pragma once
// The inline rules of the markdown subset found by hand: each finder returns exactly the first
// match its ECMAScript pattern (quoted beside it in the source) finds from a position, with no
// regular-expression search or match object per step. Positions are UTF-16 code units; a lone
// surrogate reads as U+FFFD would (neither white space, letter nor number).
#include <QStringView>

namespace kiv::messenger {

enum class InlineRule { code, link, bareUrl, bold, strike, italicStar, italicUnder };

// One match: the whole of it and its groups, each [start, end); an absent group is -1.
struct InlineFind {
  qsizetype start = -1;
  qsizetype end = -1;
  qsizetype group1Start = -1;
  qsizetype group1End = -1;
  qsizetype group2Start = -1;
  qsizetype group2End = -1;
  bool found() const { return start >= 0; }
  bool operator==(const InlineFind&) const = default;
};

// The first match of the rule's pattern that starts at or after `from` (a rule's guard on the
// character before is the caller's). The end of `text` is the end of the subject: a closing
// mark's look-ahead sees nothing past it.
InlineFind findInlineRule(InlineRule rule, QStringView text, qsizetype from);

// ECMAScript's \s.
bool isEcmaSpace(char16_t c);

// The next `c` at or after `from`, or -1. Far ones are found by Qt's vectorised search, near
// ones by hand: most lines are short, and a call costs more than their few characters.
qsizetype nextUnit(QStringView text, char16_t c, qsizetype from);

}  // namespace kiv::messenger
