#pragma once
// Reads a pasted list of probe targets, one per line: "192.0.2.10:8896", "192.0.2.0/24:443",
// "[2001:db8::1]:443" or "[2001:db8::]/32:443". Blank lines and lines starting with "#" are
// skipped; what does not read as a target is kept (trimmed) as a rejected line. The same
// address and port twice gives one target, the first line's.
//
//   ProbeAllowlistPaste paste = parseProbeAllowlistPaste(text);
//   if (!paste.isEmpty()) ... paste.targets ... paste.rejectedLines ...
#include <cstdint>
#include <optional>
#include <vector>

#include <QString>
#include <QStringList>

namespace kiv::messenger {

struct ParsedProbeTarget {
  QString address;  // as written, without the brackets of the IPv6 form
  std::int64_t port = 0;
  std::optional<std::int64_t> prefixLength;

  // address[/prefix]:port, without brackets.
  QString text() const;
  // address:port: what makes two targets the same (case-sensitive, mask left out).
  QString key() const;
  bool operator==(const ParsedProbeTarget&) const = default;
};

struct ProbeAllowlistPaste {
  std::vector<ParsedProbeTarget> targets;
  QStringList rejectedLines;

  bool isEmpty() const { return targets.empty(); }
};

// One pass over the text; never fails.
ProbeAllowlistPaste parseProbeAllowlistPaste(const QString& text);

// One trimmed line as a target, or none.
std::optional<ParsedProbeTarget> parseProbeTargetLine(const QString& line);

}  // namespace kiv::messenger
