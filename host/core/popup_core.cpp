/*
 * Carries out the application's pop-up calls and does the arithmetic and text work for drawing
 * pop-ups. A call's bytes are decoded, matched by method name, passed to a PopupOperations and
 * answered with an encoded reply. The remaining functions keep no state: they scale and place
 * rectangles, derive initials and colours from a title, and convert between UTF-8 and UTF-16.
 * Sizes are given for 96 DPI and pass through mulDiv before use.
 */
#include "popup_core.h"

#include <algorithm>

#include <cmath>

namespace hostcore {

Reply handlePopupCall(const MethodCall& call, PopupOperations& ops) {
  const Value& args = call.arguments;
  if (call.method == "show") {
    // Only this method insists on a map. Single entries may be missing: the id becomes 0, the
    // texts empty and the room -1.
    if (!args.isMap()) return Reply::error("bad_args", "expected map");
    ops.showPopup(readInt32(args, "id", 0), readString(args, "title"), readString(args, "body"),
                  readInt32(args, "roomId", -1));
    return Reply::success();
  }
  if (call.method == "closeAll") {
    ops.closeAll();
    return Reply::success();
  }
  if (call.method == "closeByRoom") {
    // A missing or unusable room id becomes -1, which closes nothing, and the reply is still
    // success.
    const std::int32_t roomId = readInt32(args, "roomId", -1);
    if (roomId >= 0) ops.closeByRoom(roomId);
    return Reply::success();
  }
  if (call.method == "playSound") {
    ops.playNotificationSound();
    return Reply::success();
  }
  return Reply::notImplemented();
}

Bytes handlePopupCallBytes(const Bytes& call, PopupOperations& ops) {
  auto decoded = decodeCall(call);
  if (!decoded) return encodeReply(Reply::error("bad_call", "malformed call"));
  return encodeReply(handlePopupCall(*decoded, ops));
}

MethodCall popupTappedCall(std::int32_t id) {
  // The 64-bit constructor stores every 32-bit id as Int32, so the id always travels with the
  // int32 tag.
  return MethodCall{"popupTapped", Value(ValueMap{{Value("id"), Value(std::int64_t{id})}})};
}

// A result outside 32 bits also gives -1, which callers can't tell from a real -1.
std::int32_t mulDiv(std::int32_t a, std::int32_t b, std::int32_t c) {
  if (c == 0) return -1;
  const std::int64_t product = static_cast<std::int64_t>(a) * b;
  // The sign is taken off first and put back at the end, so both directions round alike: 5 × 1 / 2
  // gives 3 and -5 × 1 / 2 gives -3.
  const bool negative = (product < 0) != (c < 0);
  const std::int64_t n = product < 0 ? -product : product;
  // Widened before negating, because the smallest 32-bit number has no positive 32-bit
  // counterpart.
  const std::int64_t d = c < 0 ? -static_cast<std::int64_t>(c) : c;
  std::int64_t q = (n + d / 2) / d;
  const std::int64_t r = negative ? -q : q;
  if (r > INT32_MAX || r < INT32_MIN) return -1;
  return static_cast<std::int32_t>(r);
}

// At 96 DPI with right 1920 and bottom 1040, two pop-ups get x = 1536; the newer sits at y = 936
// and the older at 838, with a gap of 6 between them.
std::vector<PopupRect> layoutPopups(std::size_t count, WorkArea area, std::int32_t dpi) {
  const std::int32_t w = mulDiv(kPopupWidth, dpi, 96);
  const std::int32_t h = mulDiv(kPopupHeight, dpi, 96);
  const std::int32_t margin = mulDiv(kScreenMargin, dpi, 96);
  std::vector<PopupRect> rects(count);
  std::int32_t y = area.bottom - margin;
  // Runs from the newest down to index 0. The test comes before the decrement, so the unsigned
  // index stops correctly and a count of 0 does nothing.
  for (std::size_t i = count; i-- > 0;) {
    y -= h;
    rects[i] = PopupRect{area.right - margin - w, y, w, h};
    y -= margin / 2;
  }
  return rects;
}

// Must use the same height, margin and gap as layoutPopups, or the stack would keep pop-ups that
// land off the screen.
std::size_t popupsThatFit(WorkArea area, std::int32_t dpi) {
  const std::int32_t h = mulDiv(kPopupHeight, dpi, 96);
  const std::int32_t margin = mulDiv(kScreenMargin, dpi, 96);
  const std::int32_t room = area.bottom - area.top - margin;
  if (room < h) return 1;  // one always shows, even on a tiny screen
  // The first pop-up needs no gap, each further one needs h plus half a margin. A height of 1040
  // at 96 DPI leaves room = 1028, so 1 + 936 / 98 gives 10.
  return 1 + static_cast<std::size_t>((room - h) / (h + margin / 2));
}

namespace {
bool isHigh(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool isLow(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }
// Code points from 0x10000 up become a surrogate pair: for 0x1F600 the remainder 0xF600 splits
// into 0x3D and 0x200, giving D83D DE00.
void append(std::u16string& out, char32_t cp) {
  if (cp >= 0x10000) {
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  } else {
    out.push_back(static_cast<char16_t>(cp));
  }
}
}  // namespace

// "Ann Bee Cee" gives the first letters of Ann and Bee. Leading and repeated spaces only set
// wordStart again, so they add nothing.
std::u16string initials(std::u16string_view title, char32_t (*upper)(char32_t)) {
  std::u16string out;
  int taken = 0;
  bool wordStart = true;
  for (std::size_t i = 0; i < title.size() && taken < 2;) {
    char32_t cp = title[i];
    std::size_t len = 1;
    // Reads a pair as one code point so that an initial is not cut in half. A lone surrogate
    // counts as a character of its own.
    if (isHigh(title[i]) && i + 1 < title.size() && isLow(title[i + 1])) {
      cp = 0x10000 + ((static_cast<char32_t>(title[i]) - 0xD800) << 10) + (title[i + 1] - 0xDC00);
      len = 2;
    }
    if (cp == U' ' || cp == U'\t') {
      wordStart = true;
    } else if (wordStart) {
      // With a null `upper` the character is kept as it is.
      append(out, upper ? upper(cp) : cp);
      ++taken;
      wordStart = false;
    }
    i += len;
  }
  return out.empty() ? std::u16string(u"?") : out;
}

std::uint32_t titleHue(std::u16string_view title) {
  std::uint32_t sum = 0;
  for (char16_t c : title) sum += c;
  return sum % 360;
}

// The hue picks one of six 60-degree sectors, and m lifts all three channels to the wanted
// lightness. Hue 30 with saturation 1, lightness 0.5 and alpha 255 gives r = 1, g = 0.5, b = 0, so
// 0xFFFF8000.
std::uint32_t hslToArgb(double h, double s, double l, std::uint8_t a) {
  const double c = (1 - std::fabs(2 * l - 1)) * s;
  const double x = c * (1 - std::fabs(std::fmod(h / 60, 2.0) - 1));
  const double m = l - c / 2;
  double r = 0, g = 0, b = 0;
  const double sextant = h / 60;
  if (sextant < 1) { r = c; g = x; }
  else if (sextant < 2) { r = x; g = c; }
  else if (sextant < 3) { g = c; b = x; }
  else if (sextant < 4) { g = x; b = c; }
  else if (sextant < 5) { r = x; b = c; }
  else { r = c; b = x; }
  // Rounded to the nearest 8-bit value: the messenger's avatars use this same function.
  auto channel = [m](double v) {
    // The clamp keeps small floating-point errors from pushing a channel below 0 or above 255.
    return static_cast<std::uint32_t>(std::lround(std::clamp(v + m, 0.0, 1.0) * 255.0)) & 0xFF;
  };
  return (static_cast<std::uint32_t>(a) << 24) | (channel(r) << 16) | (channel(g) << 8) | channel(b);
}

std::u16string utf8ToUtf16(std::string_view text) {
  std::u16string out;
  // Enough for any input, since no sequence gives more UTF-16 units than it has bytes.
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    int len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if (c < 0x80) { cp = c; len = 1; }
    else if ((c & 0xE0) == 0xC0) { cp = c & 0x1F; len = 2; min = 0x80; }
    else if ((c & 0xF0) == 0xE0) { cp = c & 0x0F; len = 3; min = 0x800; }
    else if ((c & 0xF8) == 0xF0) { cp = c & 0x07; len = 4; min = 0x10000; }
    else { out.push_back(0xFFFD); ++i; continue; }
    int k = 1;
    for (; k < len; ++k) {
      // Stops at the first byte that does not continue the sequence and leaves it for the next
      // round: E2 82 41 gives one U+FFFD and then "A".
      if (i + k >= n || (p[i + k] & 0xC0) != 0x80) break;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // `min` rejects overlong forms such as C0 80, which would otherwise decode to 0. Encoded
    // surrogates and values past 0x10FFFF are refused as well.
    if (k < len || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out.push_back(0xFFFD);
      i += k;  // skip what was read of the broken sequence, at least its lead byte
      continue;
    }
    append(out, cp);
    i += len;
  }
  return out;
}

std::optional<std::string> utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t cp = text[i];
    if (isHigh(text[i])) {
      if (i + 1 >= text.size() || !isLow(text[i + 1])) return std::nullopt;
      // Joins the pair into one code point before encoding, so D83D DE00 becomes the four bytes F0
      // 9F 98 80 and not two three-byte sequences.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (isLow(text[i])) {
      return std::nullopt;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

}  // namespace hostcore
