/*
 * Edits session descriptions as plain text: split into lines, change the list, join again.
 * tuneOpusSdp() first collects the Opus payload types, then rewrites their fmtp lines and adds
 * missing ones through mergeFmtpParams(). capVideoBitrateSdp() replaces the bandwidth lines of
 * video sections. When there is nothing to change, both return the input untouched; otherwise one
 * line ending is used throughout.
 */
#include "calls/sdp_tuning.h"

#include "calls/sdp_lines.h"

#include <cctype>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace kiv::messenger {

namespace {

struct Lines {
  std::vector<std::string> lines;
  bool crlf = false;
};

// A final newline yields a last empty element, so joining restores it: "a\r\nb\r\n" becomes "a",
// "b", "". A single "\r\n" anywhere sets crlf for the whole text.
Lines splitLines(std::string_view text) {
  Lines out;
  out.crlf = text.find("\r\n") != std::string_view::npos;
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.lines.emplace_back(text.substr(start));
      break;
    }
    std::size_t end = nl;
    if (end > start && text[end - 1] == '\r') --end;
    out.lines.emplace_back(text.substr(start, end - start));
    start = nl + 1;
  }
  return out;
}

std::string joinLines(const std::vector<std::string>& lines, bool crlf) {
  std::string out;
  const char* sep = crlf ? "\r\n" : "\n";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += sep;
    out += lines[i];
  }
  return out;
}

bool hasPrefix(const std::string& s, std::string_view prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

std::optional<std::string> opusPayloadType(const std::string& line) {
  return sdp::opusRtpmapPayload(line);
}

std::string trim(std::string_view s) {
  std::size_t b = 0;
  std::size_t e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

}  // namespace

std::string mergeFmtpParams(std::string_view params) {
  std::vector<std::pair<std::string, std::string>> kv;
  // A plain list keeps the order of first appearance. A repeated key keeps its first position and
  // takes the last value.
  auto put = [&kv](std::string key, std::string value) {
    for (auto& [k, v] : kv) {
      if (k == key) {
        v = std::move(value);
        return;
      }
    }
    kv.emplace_back(std::move(key), std::move(value));
  };
  std::size_t start = 0;
  // `<=` lets empty input or a trailing ';' give one empty piece, which is skipped; start then
  // passes the end and the loop stops.
  while (start <= params.size()) {
    std::size_t semi = params.find(';', start);
    if (semi == std::string_view::npos) semi = params.size();
    const std::string piece = trim(params.substr(start, semi - start));
    start = semi + 1;
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    // Only the first '=' splits, so "a=b=c" gives key "a" and value "b=c". A piece that starts
    // with '=' is kept whole as a key.
    if (eq != std::string::npos && eq > 0) {
      put(piece.substr(0, eq), piece.substr(eq + 1));
    } else {
      put(piece, {});
    }
  }
  // Forced values go in last and so override the input: "minptime=10;stereo=1" becomes
  // "minptime=10;stereo=0;useinbandfec=1;usedtx=1;maxaveragebitrate=24000;sprop-stereo=0".
  put("useinbandfec", "1");
  put("usedtx", "1");
  put("maxaveragebitrate", "24000");
  put("stereo", "0");
  put("sprop-stereo", "0");
  std::string out;
  for (const auto& [k, v] : kv) {
    if (!out.empty()) out += ';';
    out += k;
    if (!v.empty()) out += "=" + v;
  }
  return out;
}

std::string tuneOpusSdp(std::string_view sdp) {
  Lines parsed = splitLines(sdp);
  std::set<std::string> opus;
  for (const auto& line : parsed.lines) {
    if (auto pt = opusPayloadType(line)) opus.insert(*pt);
  }
  if (opus.empty()) return std::string(sdp);

  std::set<std::string> handled;
  for (auto& line : parsed.lines) {
    auto fmtp = sdp::fmtpLine(line);
    if (!fmtp) continue;
    const std::string pt = fmtp->payload;
    if (!opus.count(pt)) continue;
    line = "a=fmtp:" + pt + " " + mergeFmtpParams(fmtp->params);
    handled.insert(pt);
  }
  // handled holds only members of opus, so equal sizes mean that no Opus payload type lacks an
  // fmtp line.
  if (handled.size() == opus.size()) return joinLines(parsed.lines, parsed.crlf);

  std::vector<std::string> out;
  out.reserve(parsed.lines.size() + opus.size());
  for (auto& line : parsed.lines) {
    // Read before the line is moved out on the next step.
    auto pt = opusPayloadType(line);
    out.push_back(std::move(line));
    if (pt && !handled.count(*pt)) out.push_back("a=fmtp:" + *pt + " " + mergeFmtpParams({}));
  }
  return joinLines(out, parsed.crlf);
}

std::string capVideoBitrateSdp(std::string_view sdp, int kbps) {
  if (kbps <= 0) return std::string(sdp);
  Lines parsed = splitLines(sdp);
  bool hasVideo = false;
  for (const auto& line : parsed.lines) hasVideo = hasVideo || hasPrefix(line, "m=video");
  if (!hasVideo) return std::string(sdp);

  const std::string as = "b=AS:" + std::to_string(kbps);
  // AS counts in kilobits and TIAS in bits per second: 500 gives "b=AS:500" and "b=TIAS:500000".
  // The wider type keeps the product from overflowing int.
  const std::string tias = "b=TIAS:" + std::to_string(static_cast<long long>(kbps) * 1000);
  std::vector<std::string> out;
  bool inVideo = false;
  bool capped = false;
  for (auto& line : parsed.lines) {
    if (hasPrefix(line, "m=")) {
      inVideo = hasPrefix(line, "m=video");
      // A new media section starts uncapped, so a later video section with its own connection line
      // gets the limit too.
      capped = false;
    }
    // Old limits in a video section are dropped, so they cannot stand beside the new ones.
    if (inVideo && (hasPrefix(line, "b=AS:") || hasPrefix(line, "b=TIAS:"))) continue;
    const bool isC = hasPrefix(line, "c=");
    out.push_back(std::move(line));
    if (inVideo && !capped && isC) {
      out.push_back(as);
      out.push_back(tias);
      capped = true;
    }
  }
  for (const auto& line : out) {
    if (hasPrefix(line, "b=AS:")) return joinLines(out, parsed.crlf);
  }
  // No section had a connection line: the limit goes right after each video m-line.
  std::vector<std::string> fallback;
  for (auto& line : out) {
    const bool isVideo = hasPrefix(line, "m=video");
    fallback.push_back(std::move(line));
    if (isVideo) {
      fallback.push_back(as);
      fallback.push_back(tias);
    }
  }
  return joinLines(fallback, parsed.crlf);
}

}  // namespace kiv::messenger
