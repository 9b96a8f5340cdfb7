#include "calls/gst/engine_tables.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <charconv>
#include <set>

namespace kiv::messenger::gstengine {

namespace {

bool startsWith(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "host:port" or "[v6]:port" with an optional port: valid when the host is not empty and the
// port, when given, is 1..65535.
bool validHostPort(std::string_view hp) {
  if (hp.empty()) return false;
  std::string_view port;
  if (hp.front() == '[') {
    const auto close = hp.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    const auto rest = hp.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
      if (port.empty()) return false;
    }
  } else {
    const auto colon = hp.find(':');
    if (colon == 0) return false;
    if (colon != std::string_view::npos) {
      port = hp.substr(colon + 1);
      if (port.empty()) return false;
    }
    for (char c : hp.substr(0, colon)) {
      if (std::isspace(static_cast<unsigned char>(c)) || c == '@' || c == '/' || c == '?' ||
          c == '#')
        return false;
    }
  }
  if (port.empty()) return true;
  if (port.size() > 5) return false;
  int value = 0;
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    value = value * 10 + (c - '0');
  }
  return value >= 1 && value <= 65535;
}

std::vector<std::string_view> lines(std::string_view sdp) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos <= sdp.size()) {
    auto nl = sdp.find('\n', pos);
    if (nl == std::string_view::npos) nl = sdp.size();
    auto line = sdp.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    pos = nl + 1;
  }
  return out;
}

// The mid of every m-line, in order (empty text for an m-line without one).
std::vector<std::string> mids(std::string_view sdp) {
  std::vector<std::string> out;
  for (auto line : lines(sdp)) {
    if (startsWith(line, "m=")) {
      out.emplace_back();
    } else if (!out.empty() && startsWith(line, "a=mid:") && out.back().empty()) {
      out.back() = std::string(line.substr(6));
    }
  }
  return out;
}

using Value = RtcStatsReport::Value;

std::optional<std::string> text(const EngineStat& s, const std::string& key) {
  auto it = s.values.find(key);
  if (it == s.values.end()) return std::nullopt;
  if (auto* v = std::get_if<std::string>(&it->second)) return *v;
  return std::nullopt;
}

void copy(const EngineStat& from, const std::string& key, RtcStatsReport& to,
          const std::string& as) {
  auto it = from.values.find(key);
  if (it != from.values.end()) to.values[as] = it->second;
}

// "audio" or "video" of an RTP entry: what the adapter knows of its SSRC, else its own "kind"
// or "media-type", else the media type of its codec entry's MIME type ("audio/OPUS"). The
// engine's own labels fail once audio and video share a bundle: it calls a remote video
// stream "audio" (and the audio, at times, "video"), and taken for audio, the stalled
// counters of a stopped share would hide the call's real audio.
std::optional<std::string> kindOf(const EngineStat& s,
                                  const std::map<std::string, const EngineStat*>& byId,
                                  const std::map<std::int64_t, std::string>& kindBySsrc) {
  if (auto it = s.values.find("ssrc"); it != s.values.end()) {
    if (const auto* ssrc = std::get_if<std::int64_t>(&it->second)) {
      if (auto known = kindBySsrc.find(*ssrc); known != kindBySsrc.end()) return known->second;
    }
  }
  if (auto k = text(s, "kind")) return lower(*k);
  if (auto k = text(s, "media-type")) return lower(*k);
  if (auto codecId = text(s, "codec-id")) {
    auto it = byId.find(*codecId);
    if (it != byId.end()) {
      if (auto mime = text(*it->second, "mime-type")) {
        const auto slash = mime->find('/');
        if (slash != std::string::npos) return lower(mime->substr(0, slash));
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::string percentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::optional<std::string> stunServerUri(std::string_view url) {
  for (std::string_view scheme : {"stun:", "stuns:"}) {
    if (!startsWith(url, scheme)) continue;
    auto rest = url.substr(scheme.size());
    if (startsWith(rest, "//")) rest.remove_prefix(2);
    if (!validHostPort(rest)) return std::nullopt;
    return std::string(scheme.substr(0, scheme.size() - 1)) + "://" + std::string(rest);
  }
  return std::nullopt;
}

std::optional<std::string> turnServerUri(std::string_view url, std::string_view username,
                                         std::string_view credential) {
  std::string_view scheme;
  if (startsWith(url, "turn:")) {
    scheme = "turn";
  } else if (startsWith(url, "turns:")) {
    scheme = "turns";
  } else {
    return std::nullopt;
  }
  auto rest = url.substr(scheme.size() + 1);
  if (startsWith(rest, "//")) rest.remove_prefix(2);
  std::string_view query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (!validHostPort(rest)) return std::nullopt;
  std::string out = std::string(scheme) + "://" + percentEncode(username) + ":" +
                    percentEncode(credential) + "@" + std::string(rest);
  // Only the transport survives; anything else in the query is not the engine's business.
  std::size_t pos = 0;
  while (pos <= query.size()) {
    auto amp = query.find('&', pos);
    if (amp == std::string_view::npos) amp = query.size();
    auto param = query.substr(pos, amp - pos);
    if (startsWith(param, "transport=")) {
      const auto transport = lower(param.substr(10));
      if (transport != "udp" && transport != "tcp") return std::nullopt;
      out += "?transport=" + transport;
      break;
    }
    pos = amp + 1;
  }
  return out;
}

RtcConnState connStateFromEngine(int engineState) {
  switch (engineState) {
    case 2: return RtcConnState::connected;
    case 3: return RtcConnState::disconnected;
    case 4: return RtcConnState::failed;
    case 5: return RtcConnState::closed;
    default: return RtcConnState::connecting;  // new, connecting
  }
}

std::optional<std::string> midOfMLine(std::string_view sdp, int index) {
  const auto all = mids(sdp);
  if (index < 0 || index >= static_cast<int>(all.size()) || all[index].empty())
    return std::nullopt;
  return all[index];
}

std::optional<int> mLineOfMid(std::string_view sdp, std::string_view mid) {
  if (mid.empty()) return std::nullopt;
  const auto all = mids(sdp);
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i] == mid) return static_cast<int>(i);
  }
  return std::nullopt;
}

double dbToLinear(double db) {
  if (!std::isfinite(db)) return db > 0 ? 1.0 : 0.0;
  if (db <= -200) return 0.0;
  return std::clamp(std::pow(10.0, db / 20.0), 0.0, 1.0);
}

std::vector<RtcStatsReport> normaliseStats(const std::vector<EngineStat>& stats,
                                           const AudioLevels& levels,
                                           const std::map<std::int64_t, std::string>& kindBySsrc) {
  std::map<std::string, const EngineStat*> byId;
  std::set<std::string> selectedPairs;
  std::set<std::string> localIds;
  std::set<std::string> remoteIds;
  for (const auto& s : stats) {
    byId[s.id] = &s;
    if (s.type == "transport") {
      if (auto pair = text(s, "selected-candidate-pair-id"); pair && !pair->empty())
        selectedPairs.insert(*pair);
    } else if (s.type == "candidate-pair") {
      if (auto id = text(s, "local-candidate-id")) localIds.insert(*id);
      if (auto id = text(s, "remote-candidate-id")) remoteIds.insert(*id);
    }
  }
  std::vector<RtcStatsReport> out;
  bool audioSent = false;
  for (const auto& s : stats) {
    RtcStatsReport r{s.id, s.type, {}};
    if (s.type == "inbound-rtp" || s.type == "outbound-rtp") {
      const auto kind = kindOf(s, byId, kindBySsrc);
      if (kind) r.values["kind"] = *kind;
      copy(s, "ssrc", r, "ssrc");
      if (s.type == "inbound-rtp") {
        copy(s, "packets-received", r, "packetsReceived");
        copy(s, "packets-lost", r, "packetsLost");
        copy(s, "bytes-received", r, "bytesReceived");
        copy(s, "jitter", r, "jitter");
        if (kind == "audio" && levels.received) r.values["audioLevel"] = *levels.received;
      } else {
        copy(s, "packets-sent", r, "packetsSent");
        copy(s, "bytes-sent", r, "bytesSent");
        audioSent = audioSent || kind == "audio";
      }
    } else if (s.type == "candidate-pair") {
      copy(s, "local-candidate-id", r, "localCandidateId");
      copy(s, "remote-candidate-id", r, "remoteCandidateId");
      const bool selected = selectedPairs.count(s.id) > 0;
      r.values["selected"] = selected;
      if (auto state = text(s, "state")) {
        r.values["state"] = *state;
      } else if (selected) {
        // The engine names no pair state; the pair ICE selected has succeeded its checks.
        r.values["state"] = std::string("succeeded");
      }
    } else if (s.type == "local-candidate" || s.type == "remote-candidate") {
      // 1.22 swaps the two types; the pair's references say which side a candidate is on.
      if (localIds.count(s.id) > 0) {
        r.type = "local-candidate";
      } else if (remoteIds.count(s.id) > 0) {
        r.type = "remote-candidate";
      }
      copy(s, "candidate-type", r, "candidateType");
      copy(s, "protocol", r, "protocol");
    } else if (s.type == "transport") {
      copy(s, "selected-candidate-pair-id", r, "selectedCandidatePairId");
    } else {
      continue;
    }
    out.push_back(std::move(r));
  }
  if (audioSent && levels.mic) {
    out.push_back({"media-source-audio", "media-source",
                   {{"kind", std::string("audio")}, {"audioLevel", *levels.mic}}});
  }
  return out;
}

std::string screenSourceId(int index) {
  return "screen:" + std::to_string(index);
}

std::string windowSourceId(std::uint64_t window) {
  return "window:" + std::to_string(window);
}

std::optional<SourceRef> parseSourceId(std::string_view id) {
  SourceRef ref;
  std::string_view digits;
  if (startsWith(id, "screen:")) {
    digits = id.substr(7);
  } else if (startsWith(id, "window:")) {
    ref.isWindow = true;
    digits = id.substr(7);
  } else {
    return std::nullopt;
  }
  // Digits only: no sign, no spaces, nothing after the number.
  if (digits.empty() || !std::isdigit(static_cast<unsigned char>(digits.front()))) {
    return std::nullopt;
  }
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), ref.number);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (ref.isWindow && ref.number == 0) return std::nullopt;
  return ref;
}

PictureSize fitWithin(int width, int height, int maxWidth, int maxHeight) {
  if (width <= 0 || height <= 0) return {2, 2};
  const double scale = std::min({1.0, static_cast<double>(maxWidth) / width,
                                 static_cast<double>(maxHeight) / height});
  const auto even = [](double v, int cap) {
    int n = static_cast<int>(std::lround(v)) & ~1;
    n = std::min(n, cap & ~1);
    return std::max(n, 2);
  };
  return {even(width * scale, maxWidth), even(height * scale, maxHeight)};
}

PictureRect letterbox(PictureSize frame, PictureSize area) {
  if (frame.width <= 0 || frame.height <= 0 || area.width <= 0 || area.height <= 0) return {};
  PictureRect r;
  // Compare frame.w / frame.h with area.w / area.h without rounding.
  if (static_cast<std::int64_t>(frame.width) * area.height >=
      static_cast<std::int64_t>(area.width) * frame.height) {
    r.width = area.width;
    r.height = static_cast<int>(static_cast<std::int64_t>(area.width) * frame.height / frame.width);
  } else {
    r.height = area.height;
    r.width = static_cast<int>(static_cast<std::int64_t>(area.height) * frame.width / frame.height);
  }
  r.x = (area.width - r.width) / 2;
  r.y = (area.height - r.height) / 2;
  return r;
}

}  // namespace kiv::messenger::gstengine
