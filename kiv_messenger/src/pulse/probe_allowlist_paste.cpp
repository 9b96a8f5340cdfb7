#include "pulse/probe_allowlist_paste.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include <QHash>

namespace kiv::messenger {

namespace {

// ASCII only: digits of other scripts are no digits here. One table look-up per character.
enum : std::uint8_t { kDigit = 1, kBracketed = 2, kHost = 4 };
constexpr std::array<std::uint8_t, 128> kClasses = [] {
  std::array<std::uint8_t, 128> t{};
  for (char c = '0'; c <= '9'; ++c) t[std::size_t(c)] = kDigit | kBracketed | kHost;
  for (char c = 'a'; c <= 'z'; ++c) t[std::size_t(c)] = kHost | (c <= 'f' ? kBracketed : 0);
  for (char c = 'A'; c <= 'Z'; ++c) t[std::size_t(c)] = kHost | (c <= 'F' ? kBracketed : 0);
  t[std::size_t('.')] = kBracketed | kHost;
  t[std::size_t(':')] = kBracketed;
  t[std::size_t('-')] = kHost;
  return t;
}();
bool is(QChar c, std::uint8_t kind) { return c.unicode() < 128 && (kClasses[c.unicode()] & kind) != 0; }
bool isDigit(QChar c) { return is(c, kDigit); }
bool isHexOrDot(QChar c) { return is(c, kBracketed); }
bool isHostChar(QChar c) { return is(c, kHost); }

// A run of 1..`most` ASCII digits at `at`, read as a number; `at` moves past it.
std::optional<std::int64_t> digits(QStringView s, qsizetype& at, int most) {
  std::int64_t value = 0;
  qsizetype n = 0;
  while (at < s.size() && isDigit(s[at])) {
    if (++n > most) return std::nullopt;
    value = value * 10 + (s[at].unicode() - u'0');
    ++at;
  }
  if (n == 0) return std::nullopt;
  return value;
}

// A target as read, its address still a view into the line.
struct TargetView {
  QStringView address;
  std::int64_t port = 0;
  std::optional<std::int64_t> prefixLength;
  bool hasColon = false;  // an IPv6 address: its mask may reach 128
};

// "[v6]" or a host name or IPv4 address, then "/mask" maybe, then ":port", and nothing else.
// One pass, no pattern engine: a paste of many thousand lines reads in a few milliseconds.
// Fills `t` in place: a returned optional of it went through the stack once per line.
bool readTarget(QStringView line, TargetView& t) {
  qsizetype at = 0;
  t.hasColon = false;
  if (line.startsWith(u'[')) {
    at = 1;
    while (at < line.size() && isHexOrDot(line[at])) {
      t.hasColon = t.hasColon || line[at] == u':';
      ++at;
    }
    if (at == 1 || at >= line.size() || line[at] != u']') return false;
    t.address = line.sliced(1, at - 1);
    ++at;
  } else {
    while (at < line.size() && isHostChar(line[at])) ++at;
    if (at == 0) return false;
    t.address = line.first(at);
  }
  t.prefixLength.reset();
  if (at < line.size() && line[at] == u'/') {
    ++at;
    t.prefixLength = digits(line, at, 3);
    if (!t.prefixLength) return false;
  }
  if (at >= line.size() || line[at] != u':') return false;
  ++at;
  const auto port = digits(line, at, 5);
  if (!port || at != line.size()) return false;
  if (*port < 1 || *port > 65535) return false;
  // Host names and IPv4 addresses have no colon; only the bracketed form can.
  if (t.prefixLength && *t.prefixLength > (t.hasColon ? 128 : 32)) return false;
  t.port = *port;
  return true;
}

// Line feeds in `s`, counted in blocks small enough for 16-bit counters, which the compiler
// keeps eight to a vector register.
std::size_t lineFeeds(QStringView s) {
  std::size_t total = 0;
  const char16_t* p = s.utf16();
  for (qsizetype left = s.size(); left > 0;) {
    const qsizetype block = std::min<qsizetype>(left, 0xFFFF);
    std::uint16_t n = 0;
    for (qsizetype i = 0; i < block; ++i) n += static_cast<std::uint16_t>(p[i] == u'\n');
    total += n;
    p += block;
    left -= block;
  }
  return total;
}

ParsedProbeTarget targetOf(const TargetView& t) {
  ParsedProbeTarget target;
  target.address = t.address.toString();
  target.port = t.port;
  target.prefixLength = t.prefixLength;
  return target;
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
  TargetView t;
  if (!readTarget(line, t)) return std::nullopt;
  return targetOf(t);
}

ProbeAllowlistPaste parseProbeAllowlistPaste(const QString& text) {
  ProbeAllowlistPaste out;
  // At most one target per line.
  const std::size_t lines = lineFeeds(text) + 1;
  out.targets.reserve(lines);
  // The keys (address and port) taken: an open-addressed table of indices into the targets,
  // at most half full, so a repeat is found before any text is made for it.
  constexpr std::uint32_t kFree = ~std::uint32_t{0};
  int bits = 4;
  while ((std::size_t{1} << bits) < 2 * lines) ++bits;
  // 32-bit indices (no paste holds four billion targets): half the table to miss in the cache.
  std::vector<std::uint32_t> seen(std::size_t{1} << bits, kFree);
  const auto home = [bits](QStringView address, std::int64_t port) {
    // Multiplied through, so the slot takes the top bits of the whole hash.
    const std::uint64_t h = (std::uint64_t(qHash(address)) ^ std::uint64_t(port)) * 0x9E3779B97F4A7C15ULL;
    return static_cast<std::size_t>(h >> (64 - bits));
  };
  // The slot of the key, free when the key is new.
  const auto slotOf = [&](QStringView address, std::int64_t port) {
    const std::size_t mask = seen.size() - 1;
    std::size_t at = home(address, port);
    while (seen[at] != kFree) {
      const auto& held = out.targets[seen[at]];
      if (held.port == port && QStringView(held.address) == address) break;
      at = (at + 1) & mask;
    }
    return at;
  };
  // Only line feeds split; a carriage return before one goes with the trimming.
  QStringView rest(text);
  TargetView target;
  for (bool last = false; !last;) {
    const qsizetype end = rest.indexOf(u'\n');
    last = end < 0;
    const QStringView raw = last ? rest : rest.first(end);
    if (!last) rest = rest.sliced(end + 1);
    const QStringView trimmed = raw.trimmed();
    if (trimmed.isEmpty() || trimmed.startsWith(u'#')) continue;
    if (!readTarget(trimmed, target)) {
      out.rejectedLines.append(trimmed.toString());
      continue;
    }
    const std::size_t slot = slotOf(target.address, target.port);
    if (seen[slot] != kFree) continue;
    seen[slot] = static_cast<std::uint32_t>(out.targets.size());
    out.targets.push_back(targetOf(target));
  }
  return out;
}

}  // namespace kiv::messenger
