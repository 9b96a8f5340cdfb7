#pragma once
// Line matchers shared by the SDP rewrites and summaries.
#include <cctype>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::messenger::sdp {

inline bool startsWithNoCase(std::string_view s, std::string_view p) {
  if (s.size() < p.size()) return false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) !=
        std::tolower(static_cast<unsigned char>(p[i])))
      return false;
  }
  return true;
}

inline bool isWhite(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Digits at `pos`, moving `pos` past them.
inline std::optional<std::string> digitsAt(std::string_view s, std::size_t& pos) {
  const std::size_t start = pos;
  while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) ++pos;
  if (pos == start) return std::nullopt;
  return std::string(s.substr(start, pos - start));
}

// Whitespace at `pos` (at least one), moving `pos` past it.
inline bool whiteAt(std::string_view s, std::size_t& pos) {
  const std::size_t start = pos;
  while (pos < s.size() && isWhite(s[pos])) ++pos;
  return pos > start;
}

// "a=rtpmap:<pt> opus/" in any case: the payload type.
inline std::optional<std::string> opusRtpmapPayload(std::string_view line) {
  constexpr std::string_view kPrefix = "a=rtpmap:";
  if (!startsWithNoCase(line, kPrefix)) return std::nullopt;
  std::size_t pos = kPrefix.size();
  auto pt = digitsAt(line, pos);
  if (!pt || !whiteAt(line, pos)) return std::nullopt;
  if (!startsWithNoCase(line.substr(pos), "opus/")) return std::nullopt;
  return pt;
}

struct FmtpLine {
  std::string payload;
  std::string params;
};

// "a=fmtp:<pt> <params>", lower case only.
inline std::optional<FmtpLine> fmtpLine(std::string_view line) {
  constexpr std::string_view kPrefix = "a=fmtp:";
  if (line.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  std::size_t pos = kPrefix.size();
  auto pt = digitsAt(line, pos);
  if (!pt || !whiteAt(line, pos)) return std::nullopt;
  return FmtpLine{*pt, std::string(line.substr(pos))};
}

}  // namespace kiv::messenger::sdp
