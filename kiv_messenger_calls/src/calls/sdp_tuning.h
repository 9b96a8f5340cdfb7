#pragma once
// Rewrites of every locally created session description: fixed Opus parameters and a video
// bandwidth limit. Pure text functions; line ends are kept ("\r\n" when the input has any).
#include <string>
#include <string_view>

namespace kiv::messenger {

// The Opus fmtp parameters forced onto every Opus payload type; unchanged input when the SDP
// carries no Opus payload type.
std::string tuneOpusSdp(std::string_view sdp);

// Caps every video section at `kbps` (b=AS and b=TIAS); unchanged input when `kbps` <= 0 or
// there is no video section.
std::string capVideoBitrateSdp(std::string_view sdp, int kbps);

// One fmtp parameter list with the forced Opus parameters merged in.
std::string mergeFmtpParams(std::string_view params);

}  // namespace kiv::messenger
