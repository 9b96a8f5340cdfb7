#pragma once
// What every pop-up host shares: the channel's call handler, the geometry and the avatar's
// initials and colours. Standard library only.
#include <cstdint>
#include <string>
#include <optional>
#include <string_view>
#include <vector>

#include "channel_codec.h"

namespace hostcore {

inline constexpr char kPopupChannel[] = "quorvale/desktop_popup";

// The host's side of the channel.
class PopupOperations {
 public:
  virtual ~PopupOperations() = default;
  virtual void showPopup(std::int32_t id, const std::string& title, const std::string& body,
                         std::int32_t roomId) = 0;
  virtual void closeAll() = 0;
  // Ids below 0 close nothing.
  virtual void closeByRoom(std::int32_t roomId) = 0;
  virtual void playNotificationSound() = 0;
};

// Runs one call from the application and gives the reply.
Reply handlePopupCall(const MethodCall& call, PopupOperations& ops);
// The same over the wire: a call that does not decode gets the "bad_call" error.
Bytes handlePopupCallBytes(const Bytes& call, PopupOperations& ops);
// The host's click notice: "popupTapped" with {"id": id}.
MethodCall popupTappedCall(std::int32_t id);

// a × b / c on a 64-bit product, rounded half away from zero; -1 when c is 0.
std::int32_t mulDiv(std::int32_t a, std::int32_t b, std::int32_t c);

struct PopupRect {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const PopupRect&) const = default;
};
struct WorkArea {
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;
};
inline constexpr std::int32_t kPopupWidth = 372;
inline constexpr std::int32_t kPopupHeight = 92;
inline constexpr std::int32_t kScreenMargin = 12;
// Places `count` pop-ups, index 0 the oldest: the newest sits in the bottom-right corner,
// older ones above it.
std::vector<PopupRect> layoutPopups(std::size_t count, WorkArea area, std::int32_t dpi);
// How many pop-ups fit in the work area's height.
std::size_t popupsThatFit(WorkArea area, std::int32_t dpi);

// Up to two initials, one per word (space and tab separate words), whole code points;
// `upper` upper-cases one code point (the backend's own rules). "?" when there are none.
std::u16string initials(std::u16string_view title, char32_t (*upper)(char32_t));
// Unsigned sum of the UTF-16 units, mod 360.
std::uint32_t titleHue(std::u16string_view title);
// Standard HSL, each channel truncated.
std::uint32_t hslToArgb(double hue, double saturation, double lightness, std::uint8_t alpha);

// Invalid sequences become U+FFFD.
std::u16string utf8ToUtf16(std::string_view text);
// Nothing when a surrogate is unpaired.
std::optional<std::string> utf16ToUtf8(std::u16string_view text);

}  // namespace hostcore
