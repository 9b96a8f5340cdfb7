/*
 * Pins the exact text that the SDP rewriting returns: merging Opus parameters, tuning Opus across
 * a whole description, and limiting the video bitrate. Each row of the larger table gives one
 * input to both whole-description functions separately, so it also shows what each of them leaves
 * alone. Results are compared as whole strings, so a different parameter order, line end or
 * missing final newline fails a case.
 */
#include <gtest/gtest.h>

#include <string>

#include "calls/sdp_tuning.h"

namespace kiv::messenger {
namespace {

struct SdpCase {
  const char* name;
  std::string input;
  std::string opus;    // tuneOpusSdp
  std::string capped;  // capVideoBitrateSdp with 800
};

// The merge result for an empty list. Order matters: a forced key already present is overwritten
// in its place, and the missing ones are appended in this order.
const std::string kForced =
    "useinbandfec=1;usedtx=1;maxaveragebitrate=24000;stereo=0;sprop-stereo=0";

TEST(SdpTuningTest, MergeFmtpParams) {
  // The third row traces the untidy input: spaces are trimmed, the blank piece is dropped, the
  // repeated key keeps its first place but takes its last value (a=2), and b and =x survive as
  // they are.
  const std::pair<std::string, std::string> cases[] = {
      {"", kForced},
      {"minptime=10;useinbandfec=0;stereo=1",
       "minptime=10;useinbandfec=1;stereo=0;usedtx=1;maxaveragebitrate=24000;sprop-stereo=0"},
      {" a=1 ; ;b; a=2;=x", "a=2;b;=x;" + kForced},
      {"k=v=w", "k=v=w;" + kForced},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(mergeFmtpParams(in), out) << in;
}

TEST(SdpTuningTest, BothFunctionsByteExact) {
  // The limit is given in kbit/s and written twice: 800 becomes b=AS:800 and, in bit/s,
  // b=TIAS:800000. In the mixed line-end row only the tuned text is rejoined; the capped one has
  // no video and comes back byte for byte.
  const SdpCase cases[] = {
      {"no opus, no video: unchanged",
       "v=0\r\nm=audio 9 RTP 0\r\na=rtpmap:0 PCMU/8000\r\n",
       "v=0\r\nm=audio 9 RTP 0\r\na=rtpmap:0 PCMU/8000\r\n",
       "v=0\r\nm=audio 9 RTP 0\r\na=rtpmap:0 PCMU/8000\r\n"},
      {"existing fmtp merged, CRLF kept",
       "m=audio 9 RTP 111\r\na=rtpmap:111 opus/48000/2\r\na=fmtp:111 minptime=10;stereo=1\r\n",
       "m=audio 9 RTP 111\r\na=rtpmap:111 opus/48000/2\r\na=fmtp:111 "
       "minptime=10;stereo=0;useinbandfec=1;usedtx=1;maxaveragebitrate=24000;sprop-stereo=0\r\n",
       "m=audio 9 RTP 111\r\na=rtpmap:111 opus/48000/2\r\na=fmtp:111 minptime=10;stereo=1\r\n"},
      {"capital OPUS without fmtp gets one after its rtpmap; LF kept",
       "m=audio 9 RTP 109\na=rtpmap:109 OPUS/48000/2\na=sendrecv",
       "m=audio 9 RTP 109\na=rtpmap:109 OPUS/48000/2\na=fmtp:109 " + kForced + "\na=sendrecv",
       "m=audio 9 RTP 109\na=rtpmap:109 OPUS/48000/2\na=sendrecv"},
      {"upper-case FMTP is not an fmtp line",
       "a=rtpmap:111 opus/48000\nA=FMTP:111 x=1\n",
       "a=rtpmap:111 opus/48000\na=fmtp:111 " + kForced + "\nA=FMTP:111 x=1\n",
       "a=rtpmap:111 opus/48000\nA=FMTP:111 x=1\n"},
      {"mixed line ends are rejoined with CRLF",
       "a=rtpmap:111 opus/48000\na=fmtp:111 \r\nx",
       "a=rtpmap:111 opus/48000\r\na=fmtp:111 " + kForced + "\r\nx",
       "a=rtpmap:111 opus/48000\na=fmtp:111 \r\nx"},
      {"video bandwidth replaced after c=, audio b=AS kept",
       "m=audio 9 RTP 0\r\nb=AS:50\r\nm=video 9 RTP 96\r\nb=AS:2000\r\nc=IN IP4 0.0.0.0\r\n"
       "b=TIAS:9\r\na=x\r\n",
       "m=audio 9 RTP 0\r\nb=AS:50\r\nm=video 9 RTP 96\r\nb=AS:2000\r\nc=IN IP4 0.0.0.0\r\n"
       "b=TIAS:9\r\na=x\r\n",
       "m=audio 9 RTP 0\r\nb=AS:50\r\nm=video 9 RTP 96\r\nc=IN IP4 0.0.0.0\r\nb=AS:800\r\n"
       "b=TIAS:800000\r\na=x\r\n"},
      {"video without c=: after m=video only when no b=AS is left",
       "m=video 9 RTP 96\nb=AS:10\na=y\nm=video 9 RTP 97\n",
       "m=video 9 RTP 96\nb=AS:10\na=y\nm=video 9 RTP 97\n",
       "m=video 9 RTP 96\nb=AS:800\nb=TIAS:800000\na=y\nm=video 9 RTP 97\nb=AS:800\n"
       "b=TIAS:800000\n"},
      {"video without c= while audio keeps a b=AS: no insertion",
       "m=audio 9 RTP 0\nb=AS:64\nm=video 9 RTP 96\na=y",
       "m=audio 9 RTP 0\nb=AS:64\nm=video 9 RTP 96\na=y",
       "m=audio 9 RTP 0\nb=AS:64\nm=video 9 RTP 96\na=y"},
      {"a second c= line in one video section gets no second limit",
       "m=video 9 RTP 96\nc=IN IP4 1.1.1.1\nc=IN IP4 2.2.2.2\n",
       "m=video 9 RTP 96\nc=IN IP4 1.1.1.1\nc=IN IP4 2.2.2.2\n",
       "m=video 9 RTP 96\nc=IN IP4 1.1.1.1\nb=AS:800\nb=TIAS:800000\nc=IN IP4 2.2.2.2\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tuneOpusSdp(c.input), c.opus) << c.name;
    EXPECT_EQ(capVideoBitrateSdp(c.input, 800), c.capped) << c.name;
  }
  // Zero or a negative limit means no cap, even though this input has a c= line after which a
  // limit would be inserted.
  EXPECT_EQ(capVideoBitrateSdp("m=video 9\nc=x\n", 0), "m=video 9\nc=x\n");
  EXPECT_EQ(capVideoBitrateSdp("m=video 9\nc=x\n", -5), "m=video 9\nc=x\n");
}

}  // namespace
}  // namespace kiv::messenger
