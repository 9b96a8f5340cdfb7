#pragma once
// Pure translations between the call code's values and the GStreamer WebRTC engine's: ICE
// server URIs, connection states, m-line lookups, level units and the statistics report.
// No GStreamer headers here, so the tables are tested on plain values.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calls/call_media_diagnostics.h"
#include "calls/webrtc_adapter.h"

namespace kiv::messenger::gstengine {

// Percent-encodes everything but RFC 3986 unreserved characters.
std::string percentEncode(std::string_view text);

// "stun:host:port" (or "stuns:") as the engine's "stun://host:port"; none when the URL is no
// STUN URL or has no host.
std::optional<std::string> stunServerUri(std::string_view url);

// A "turn:" / "turns:" URL with its credentials as "turn(s)://user:pass@host:port", user and
// credential percent-encoded, a "transport" query kept. None when the URL cannot be used.
std::optional<std::string> turnServerUri(std::string_view url, std::string_view username,
                                         std::string_view credential);

// The engine's peer connection state (GstWebRTCPeerConnectionState: new 0 ... closed 5).
RtcConnState connStateFromEngine(int engineState);

// The "a=mid" of the m-line `index` in `sdp`; none when out of range or without a mid.
std::optional<std::string> midOfMLine(std::string_view sdp, int index);
// The index of the m-line carrying "a=mid:<mid>"; none when no m-line has it.
std::optional<int> mLineOfMid(std::string_view sdp, std::string_view mid);

// A level in dB full scale as a linear amplitude in 0..1 (silence and junk give 0).
double dbToLinear(double db);

// Screen-share source ids: "screen:<index>" (a monitor, in the windowing system's order) and
// "window:<id>" (a top-level window by its X11 id). Anything else names no source.
struct SourceRef {
  bool isWindow = false;
  std::uint64_t number = 0;
  friend bool operator==(const SourceRef&, const SourceRef&) = default;
};
std::string screenSourceId(int index);
std::string windowSourceId(std::uint64_t window);
std::optional<SourceRef> parseSourceId(std::string_view id);

// A picture of `width` x `height` scaled down (never up) to fit `maxWidth` x `maxHeight` with
// its aspect kept, in even sizes as the encoder wants them; at least 2 x 2.
struct PictureSize {
  int width = 0;
  int height = 0;
  friend bool operator==(const PictureSize&, const PictureSize&) = default;
};
PictureSize fitWithin(int width, int height, int maxWidth, int maxHeight);

// Where a frame of `frame` size goes in an area of `area` size: as large as fits, aspect kept,
// centred (the rest of the area stays black). Empty when either size is empty.
struct PictureRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  friend bool operator==(const PictureRect&, const PictureRect&) = default;
};
PictureRect letterbox(PictureSize frame, PictureSize area);

// One statistics entry as the engine gives it: its id, its type name ("inbound-rtp", ...) and
// its scalar fields under the engine's names ("packets-received", ...).
struct EngineStat {
  std::string id;
  std::string type;
  std::map<std::string, RtcStatsReport::Value> values;
  friend bool operator==(const EngineStat&, const EngineStat&) = default;
};

struct AudioLevels {
  std::optional<double> mic;       // linear, of the captured audio after processing
  std::optional<double> received;  // linear, of this connection's decoded remote audio
};

// The engine's statistics as the diagnostics read them: camel-case names, "kind" on every
// RTP entry, the transport's selected pair marked "selected", audio levels added to the
// audio entries and a "media-source" entry for the microphone. `kindBySsrc` holds the kinds
// the adapter knows of the streams it sends and receives.
std::vector<RtcStatsReport> normaliseStats(
    const std::vector<EngineStat>& stats, const AudioLevels& levels,
    const std::map<std::int64_t, std::string>& kindBySsrc = {});

}  // namespace kiv::messenger::gstengine
