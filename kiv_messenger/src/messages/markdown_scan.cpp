#include "messages/markdown_scan.h"

#include <algorithm>

#include <QChar>

namespace kiv::messenger {

bool isEcmaSpace(char16_t c) {
  switch (c) {
    case u'\t': case u'\n': case 0x0b: case u'\f': case u'\r': case u' ': case 0xa0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202f: case 0x205f: case 0x3000: case 0xfeff:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200a;
  }
}

qsizetype nextUnit(QStringView text, char16_t c, qsizetype from) {
  const qsizetype n = text.size();
  const qsizetype near = std::min(n, from + 32);
  for (qsizetype i = from; i < near; ++i) {
    if (text[i] == c) return i;
  }
  return near < n ? text.indexOf(QChar(c), near) : -1;
}

namespace {

bool isAsciiWord(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_';
}

// The look-ahead after a closing mark reads a whole code point: a letter beyond the basic
// plane counts as a letter.
char32_t codePointAt(QStringView t, qsizetype i) {
  const char16_t c = t[i].unicode();
  if (QChar::isHighSurrogate(c) && i + 1 < t.size() && QChar::isLowSurrogate(t[i + 1].unicode())) {
    return QChar::surrogateToUcs4(c, t[i + 1].unicode());
  }
  return c;
}

// (?![\p{L}\p{N}_M]) at i.
bool notFollowedByWordOr(QStringView t, qsizetype i, char16_t mark) {
  if (i >= t.size()) return true;
  const char32_t c = codePointAt(t, i);
  return !(QChar::isLetterOrNumber(c) || c == u'_' || c == mark);
}

// Where a run of "[^M\n]*" from `from` stops: the first `mark` or line feed, or the end.
qsizetype runStop(QStringView t, qsizetype from, char16_t mark) {
  const qsizetype n = t.size();
  qsizetype e = from;
  while (e < n && t[e] != mark && t[e] != u'\n') ++e;
  return e;
}

// "`([^`\n]+)`"
InlineFind findCode(QStringView t, qsizetype from) {
  const qsizetype n = t.size();
  for (qsizetype s = nextUnit(t, u'`', from); s >= 0; s = nextUnit(t, u'`', s + 1)) {
    const qsizetype e = runStop(t, s + 1, u'`');
    if (e == n) break;
    if (t[e] == u'`' && e > s + 1) return {s, e + 1, s + 1, e};
    // An empty pair retries from its second mark; a line feed leaves no mark before it.
    s = e - 1;
  }
  return {};
}

// "https?://" at i: where the address after it starts, or -1.
qsizetype afterScheme(QStringView t, qsizetype i) {
  const qsizetype n = t.size();
  if (i + 4 > n || t[i] != u'h' || t[i + 1] != u't' || t[i + 2] != u't' || t[i + 3] != u'p') return -1;
  qsizetype p = i + 4;
  if (p < n && t[p] == u's') ++p;
  if (p + 3 > n || t[p] != u':' || t[p + 1] != u'/' || t[p + 2] != u'/') return -1;
  return p + 3;
}

// "\[([^\]\n]+)\]\((https?://[^\s)]+)\)"
InlineFind findLink(QStringView t, qsizetype from) {
  const qsizetype n = t.size();
  for (qsizetype s = nextUnit(t, u'[', from); s >= 0; s = nextUnit(t, u'[', s + 1)) {
    const qsizetype close = runStop(t, s + 1, u']');
    if (close == n) break;
    if (t[close] == u']' && close > s + 1 && close + 1 < n && t[close + 1] == u'(') {
      const qsizetype url = afterScheme(t, close + 2);
      if (url >= 0) {
        qsizetype e = url;
        while (e < n && t[e] != u')' && !isEcmaSpace(t[e].unicode())) ++e;
        if (e < n && t[e] == u')' && e > url) return {s, e + 1, s + 1, close, close + 2, e};
      }
    }
    // Every '[' up to the stop meets the same stop and what follows it, so fails the same way.
    s = close;
  }
  return {};
}

// "https?://[^\s<>()]*[\w/#=&%~+-]"
InlineFind findBareUrl(QStringView t, qsizetype from) {
  const qsizetype n = t.size();
  const auto endsUrl = [](char16_t c) {
    return isAsciiWord(c) || c == u'/' || c == u'#' || c == u'=' || c == u'&' || c == u'%' || c == u'~' ||
           c == u'+' || c == u'-';
  };
  for (qsizetype s = nextUnit(t, u'h', from); s >= 0; s = nextUnit(t, u'h', s + 1)) {
    const qsizetype body = afterScheme(t, s);
    if (body < 0) continue;
    qsizetype run = body;
    while (run < n) {
      const char16_t c = t[run].unicode();
      if (isEcmaSpace(c) || c == u'<' || c == u'>' || c == u'(' || c == u')') break;
      ++run;
    }
    // The run backs off to its last character that may end an address.
    for (qsizetype e = run; e > body; --e) {
      if (endsUrl(t[e - 1].unicode())) return {s, e};
    }
  }
  return {};
}

// "M(\S(?:[^M\n]*\S)?)M(?![\p{L}\p{N}_M])" with M a run of `count` marks (the underscore
// rule's look-ahead set holds its mark already).
InlineFind findEmphasis(QStringView t, qsizetype from, char16_t mark, qsizetype count) {
  const qsizetype n = t.size();
  const auto marksAt = [&](qsizetype i) {
    if (i < 0 || i + count > n) return false;
    for (qsizetype k = 0; k < count; ++k) {
      if (t[i + k] != mark) return false;
    }
    return true;
  };
  const auto closesAt = [&](qsizetype i) { return marksAt(i) && notFollowedByWordOr(t, i + count, mark); };
  for (qsizetype s = nextUnit(t, mark, from); s >= 0 && s + 2 * count < n; s = nextUnit(t, mark, s + 1)) {
    if (!marksAt(s)) continue;
    const qsizetype first = s + count;
    if (isEcmaSpace(t[first].unicode())) continue;
    // The middle runs as far as it may: to the next mark or line feed.
    const qsizetype stop = runStop(t, first + 1, mark);
    if (stop < n && t[stop] == mark) {
      // The greedy order: the last character is the stop's mark itself, then the one before.
      if (closesAt(stop + 1)) return {s, stop + 1 + count, first, stop + 1};
      if (stop - 1 > first && !isEcmaSpace(t[stop - 1].unicode()) && closesAt(stop)) {
        return {s, stop + count, first, stop};
      }
    }
    // Then the group of one character.
    if (closesAt(first + 1)) return {s, first + 1 + count, first, first + 1};
  }
  return {};
}

}  // namespace

InlineFind findInlineRule(InlineRule rule, QStringView text, qsizetype from) {
  switch (rule) {
    case InlineRule::code: return findCode(text, from);
    case InlineRule::link: return findLink(text, from);
    case InlineRule::bareUrl: return findBareUrl(text, from);
    case InlineRule::bold: return findEmphasis(text, from, u'*', 2);
    case InlineRule::strike: return findEmphasis(text, from, u'~', 2);
    case InlineRule::italicStar: return findEmphasis(text, from, u'*', 1);
    case InlineRule::italicUnder: return findEmphasis(text, from, u'_', 1);
  }
  return {};
}

}  // namespace kiv::messenger
