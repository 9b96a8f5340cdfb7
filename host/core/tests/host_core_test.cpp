/*
 * Exercises the channel codec, the pop-up call handler, layout, text and avatar helpers, the
 * pop-up stack and the main window's start-up rules without a window system. Handler calls are
 * encoded, handled and decoded again, so a test sees what the other end of the channel would see.
 * FakeOps records what the handler asks for, while a PopupStack runs against FakeBackend for
 * windows and FakeTimers for time. That time moves only through advance(), so expiry is checked to
 * the millisecond without waiting.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "channel_codec.h"
#include "popup_core.h"
#include "popup_stack.h"
#include "window_rules.h"

namespace hostcore {
namespace {

using ::testing::ElementsAre;

// A failed decode is recorded here and replaced by a default Value, so the caller's comparison
// still runs instead of reading an empty optional.
Value roundTrip(const Value& v) {
  auto decoded = decodeValue(encodeValue(v));
  EXPECT_TRUE(decoded.has_value());
  return decoded.value_or(Value());
}

TEST(ChannelCodec, IntegersTravelAsInt32OnlyWhenTheyFit) {
  struct Case {
    std::int64_t value;
    bool int32;
  };
  // The bounds are widened to 64 bits before 1 is added or taken away; the same sum in 32 bits
  // would overflow, which is undefined.
  for (Case c : {Case{0, true}, Case{INT32_MAX, true}, Case{INT32_MIN, true},
                 Case{std::int64_t{INT32_MAX} + 1, false}, Case{std::int64_t{INT32_MIN} - 1, false},
                 Case{INT64_MAX, false}, Case{INT64_MIN, false}}) {
    const Value back = roundTrip(Value(c.value));
    EXPECT_EQ(back.asInteger(), c.value);
    EXPECT_EQ(back.asInt32().has_value(), c.int32) << c.value;
    // One byte for the tag plus four for an int32 or eight for an int64 gives 5 or 9.
    EXPECT_EQ(encodeValue(Value(c.value)).size(), c.int32 ? 5u : 9u);
  }
}

TEST(ChannelCodec, NestedValuesRoundTrip) {
  const Value v(ValueMap{{Value("title"), Value("Привет 😀")},
                         {Value("list"), Value(ValueList{Value(nullptr), Value(true), Value(false),
                                                         Value(1.5), Value("")})},
                         {Value(7), Value(ValueMap{})}});
  EXPECT_EQ(roundTrip(v), v);
  const MethodCall call{"show", v};
  auto back = decodeCall(encodeCall(call));
  // ASSERT ends the test on failure, since the lines below dereference the result.
  ASSERT_TRUE(back);
  EXPECT_EQ(back->method, "show");
  EXPECT_EQ(back->arguments, v);
}

TEST(ChannelCodec, RepliesRoundTrip) {
  for (const Reply& r : {Reply::success(), Reply::success(Value("x")),
                         Reply::error("bad_args", "expected map", Value(3)),
                         Reply::notImplemented()}) {
    auto back = decodeReply(encodeReply(r));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->kind, r.kind);
    // Fields that a kind does not use are compared too, so they must come back just as they were
    // sent.
    EXPECT_EQ(back->result, r.result);
    EXPECT_EQ(back->errorCode, r.errorCode);
    EXPECT_EQ(back->errorMessage, r.errorMessage);
    EXPECT_EQ(back->errorDetails, r.errorDetails);
  }
}

TEST(ChannelCodec, MalformedBytesDecodeToNothing) {
  const Bytes good = encodeCall({"show", Value(ValueMap{{Value("id"), Value(1)}})});
  // Every truncation fails, and so does anything trailing.
  for (std::size_t n = 0; n < good.size(); ++n)
    EXPECT_FALSE(decodeCall(Bytes(good.begin(), good.begin() + n))) << n;
  Bytes trailing = good;
  trailing.push_back(0);
  EXPECT_FALSE(decodeCall(trailing));
  // Unknown tag; a string or list claiming more than is there; nesting without end.
  EXPECT_FALSE(decodeValue(Bytes{99}));
  EXPECT_FALSE(decodeValue(Bytes{6, 0xFF, 0xFF, 0xFF, 0xFF, 'a'}));
  // A decoder that reserved room for the claimed count before comparing it with the bytes left
  // would ask for a huge block here.
  EXPECT_FALSE(decodeValue(Bytes{7, 0xFF, 0xFF, 0xFF, 0x7F, 0}));
  // Each pass opens a list of one element, which is the next list, and the last byte is the
  // innermost value. The counts agree with the data, so it takes a limit on depth to refuse it;
  // plain recursion could exhaust the stack.
  Bytes deep;
  for (int i = 0; i < 10000; ++i) deep.insert(deep.end(), {7, 1, 0, 0, 0});
  deep.push_back(0);
  EXPECT_FALSE(decodeValue(deep));
  EXPECT_FALSE(decodeReply(Bytes{5}));
}

// Records what the handler passes on instead of acting on it, so a test can tell a call that was
// dropped from one that went through with fallback values.
struct FakeOps : PopupOperations {
  void showPopup(std::int32_t id, const std::string& title, const std::string& body,
                 std::int32_t roomId) override {
    shown.push_back({id, title, body, roomId});
  }
  void closeAll() override { ++closedAll; }
  void closeByRoom(std::int32_t roomId) override { closedRooms.push_back(roomId); }
  void playNotificationSound() override { ++sounds; }
  std::vector<PopupContent> shown;
  int closedAll = 0;
  std::vector<std::int32_t> closedRooms;
  int sounds = 0;
};

// What the host answers, over the wire both ways.
Reply call(FakeOps& ops, const std::string& method, Value args) {
  auto reply = decodeReply(handlePopupCallBytes(encodeCall({method, std::move(args)}), ops));
  // EXPECT only records the failure, so an undecodable answer is turned into notImplemented to
  // give the caller something to compare.
  EXPECT_TRUE(reply);
  return reply.value_or(Reply::notImplemented());
}

TEST(PopupHandler, ShowReadsItsArgumentsTheHostsWay) {
  FakeOps ops;
  auto r = call(ops, "show",
                Value(ValueMap{{Value("id"), Value(4)}, {Value("title"), Value("Room")},
                               {Value("body"), Value("Hi")}, {Value("roomId"), Value(9)}}));
  EXPECT_EQ(r.kind, Reply::Kind::success);
  EXPECT_TRUE(r.result.isNull());
  // A 64-bit id reads as 0, a room id that is no integer as -1, texts of another type empty.
  call(ops, "show",
       Value(ValueMap{{Value("id"), Value::int64(5)}, {Value("title"), Value(3)},
                      {Value("roomId"), Value("9")}}));
  // Both numbers have only zeros in their low 32 bits, so a plain narrowing cast would make the
  // room id 0. The expected -1 shows that it is refused and not cut short.
  call(ops, "show", Value(ValueMap{{Value("id"), Value(std::int64_t{1} << 32)},
                                   {Value("roomId"), Value(std::int64_t{1} << 40)}}));
  // Arguments of a wrong type fall back one by one and do not refuse the call, so all three
  // arrive. A wrong count must end the test before the indexing below.
  ASSERT_EQ(ops.shown.size(), 3u);
  EXPECT_EQ(ops.shown[0].id, 4);
  EXPECT_EQ(ops.shown[0].title, "Room");
  EXPECT_EQ(ops.shown[0].body, "Hi");
  EXPECT_EQ(ops.shown[0].roomId, 9);
  EXPECT_EQ(ops.shown[1].id, 0);
  EXPECT_EQ(ops.shown[1].title, "");
  EXPECT_EQ(ops.shown[1].roomId, -1);
  EXPECT_EQ(ops.shown[2].id, 0);
  EXPECT_EQ(ops.shown[2].roomId, -1);
}

TEST(PopupHandler, RepliesForEachMethod) {
  FakeOps ops;
  // Unlike single fields, the argument as a whole must be a map: a list or null gives bad_args and
  // nothing is shown.
  auto bad = call(ops, "show", Value(ValueList{Value(1)}));
  EXPECT_EQ(bad.kind, Reply::Kind::error);
  EXPECT_EQ(bad.errorCode, "bad_args");
  EXPECT_EQ(bad.errorMessage, "expected map");
  EXPECT_TRUE(bad.errorDetails.isNull());
  EXPECT_EQ(call(ops, "show", Value()).errorCode, "bad_args");
  EXPECT_TRUE(ops.shown.empty());

  // All three calls succeed, yet only room 3 reaches the operations. An argument that is no map
  // and the id -1, which is also show's fallback for an unreadable room, are dropped quietly.
  EXPECT_EQ(call(ops, "closeByRoom", Value(ValueMap{{Value("roomId"), Value(3)}})).kind,
            Reply::Kind::success);
  EXPECT_EQ(call(ops, "closeByRoom", Value("3")).kind, Reply::Kind::success);
  EXPECT_EQ(call(ops, "closeByRoom", Value(ValueMap{{Value("roomId"), Value(-1)}})).kind,
            Reply::Kind::success);
  EXPECT_THAT(ops.closedRooms, ElementsAre(3));
  EXPECT_EQ(call(ops, "closeAll", Value()).kind, Reply::Kind::success);
  EXPECT_EQ(call(ops, "playSound", Value()).kind, Reply::Kind::success);
  EXPECT_EQ(ops.closedAll, 1);
  EXPECT_EQ(ops.sounds, 1);
  EXPECT_EQ(call(ops, "vibrate", Value()).kind, Reply::Kind::notImplemented);

  // Bytes that are no call still get an encoded error, so the sender is not left without an
  // answer.
  auto garbage = decodeReply(handlePopupCallBytes(Bytes{1, 2, 3}, ops));
  ASSERT_TRUE(garbage);
  EXPECT_EQ(garbage->kind, Reply::Kind::error);

  const MethodCall tapped = popupTappedCall(7);
  EXPECT_EQ(tapped.method, "popupTapped");
  // The last argument is the fallback; being 0, it cannot be mistaken for the 7 that was sent.
  EXPECT_EQ(readInt32(tapped.arguments, "id", 0), 7);
}

TEST(PopupGeometry, MulDivRoundsHalfAwayFromZero) {
  // This one is exact; 2.5 below goes to 3 and -2.5 to -3, whichever factor carries the sign,
  // while 2.33 goes to 2.
  EXPECT_EQ(mulDiv(372, 144, 96), 558);
  EXPECT_EQ(mulDiv(5, 1, 2), 3);
  EXPECT_EQ(mulDiv(-5, 1, 2), -3);
  EXPECT_EQ(mulDiv(5, -1, 2), -3);
  EXPECT_EQ(mulDiv(7, 1, 3), 2);
  // A zero divisor is answered with -1 instead of being divided by.
  EXPECT_EQ(mulDiv(1, 1, 0), -1);
  // The product needs 64 bits.
  EXPECT_EQ(mulDiv(INT32_MAX, 2, 4), 1073741824);
}

TEST(PopupGeometry, StacksFromTheBottomRightAt96And144Dpi) {
  // At 96 DPI the margin is 12, the gap 6 and the size 372 × 92. So x = 1920 - 12 - 372 = 1536,
  // the last y = 1040 - 12 - 92 = 936, and each pop-up above sits 92 + 6 = 98 higher: 838, then
  // 740. The result runs from top to bottom.
  const WorkArea area{0, 0, 1920, 1040};
  EXPECT_THAT(layoutPopups(3, area, 96),
              ElementsAre(PopupRect{1536, 740, 372, 92}, PopupRect{1536, 838, 372, 92},
                          PopupRect{1536, 936, 372, 92}));
  // At 144 DPI these measures grow by half: margin 18, gap 9, size 558 × 138.
  auto big = layoutPopups(2, area, 144);
  EXPECT_EQ(big[1], (PopupRect{1920 - 18 - 558, 1040 - 18 - 138, 558, 138}));
  EXPECT_EQ(big[0].y, big[1].y - 9 - 138);
  // 1040 - 12 = 1028 of height: 10 pop-ups of 92 with 9 gaps of 6 take 974, an 11th not.
  EXPECT_EQ(popupsThatFit(area, 96), 10u);
  // Only 50 - 12 = 38 pixels remain, too few for a pop-up of 92, but the answer does not fall
  // below one.
  EXPECT_EQ(popupsThatFit(WorkArea{0, 0, 400, 50}, 96), 1u);
}

// Changes ASCII letters only, which is enough for the titles below; initials() takes the case
// mapping as a parameter.
char32_t upper(char32_t c) { return (c >= U'a' && c <= U'z') ? c - 32 : c; }

TEST(PopupAvatar, InitialsAndColours) {
  struct Case {
    std::u16string title;
    std::u16string expected;
  };
  // Runs of spaces and tabs separate words, only the first two words count, and a blank title
  // gives a question mark. The emoji takes two UTF-16 units and must stay whole as one initial.
  for (const Case& c : {Case{u"abc", u"A"}, Case{u"ann lee  bob", u"AL"}, Case{u"\tx\ty", u"XY"},
                        Case{u"", u"?"}, Case{u"   ", u"?"}, Case{u"😀 team", u"😀T"}}) {
    EXPECT_EQ(initials(c.title, upper), c.expected);
  }
  // The avatar rule: hue = sum of UTF-16 units mod 360, channels rounded to 8 bits.
  EXPECT_EQ(titleHue(u"abc"), 294u);
  // The sums 97 + 98 + 99 = 294 above and 65 here stay below 360; the next one wraps, 400 - 360 =
  // 40.
  EXPECT_EQ(titleHue(u"A"), 65u);
  EXPECT_EQ(titleHue(std::u16string(4, char16_t(100))), 40u);  // units summing to 400
  struct Colour {
    double hue, s, l;
    std::uint32_t argb;
  };
  // For hue 294 the channels are 0.7872, 0.411 and 0.829; times 255 they round to 201, 105 and
  // 211, that is C9 69 D3, where truncating would give C8 68 D3. With saturation 0 the hue has no
  // effect, which leaves white and black as the two ends.
  for (const Colour& c : {Colour{294, 0.55, 0.62, 0xFFC969D3u}, Colour{334, 0.60, 0.48, 0xFFC43171u},
                          Colour{65, 0.55, 0.62, 0xFFCBD369u}, Colour{105, 0.60, 0.48, 0xFF56C431u},
                          Colour{0, 0, 1, 0xFFFFFFFFu}, Colour{0, 0, 0, 0xFF000000u}}) {
    EXPECT_EQ(hslToArgb(c.hue, c.s, c.l, 255), c.argb) << c.hue << " " << c.s << " " << c.l;
  }
}

TEST(PopupText, Utf8AndUtf16) {
  EXPECT_EQ(utf8ToUtf16("Прив😀"), u"Прив😀");
  EXPECT_EQ(utf8ToUtf16(""), u"");
  // Broken sequences become U+FFFD and reading goes on.
  EXPECT_EQ(utf8ToUtf16("a\xFF" "b"), u"a\uFFFDb");
  // A character cut off after two of its three bytes, and the overlong form of NUL, each give one
  // U+FFFD, not one per byte.
  EXPECT_EQ(utf8ToUtf16("a\xE2\x82"), u"a\uFFFD");
  EXPECT_EQ(utf8ToUtf16("\xC0\x80"), u"\uFFFD");
  EXPECT_EQ(utf16ToUtf8(u"Прив😀"), std::optional<std::string>("Прив😀"));
  // Half a surrogate pair has no UTF-8 form, so a lone high or low one gives nothing instead of a
  // replacement character.
  EXPECT_FALSE(utf16ToUtf8(std::u16string(1, char16_t(0xD83D))));
  EXPECT_FALSE(utf16ToUtf8(std::u16string(1, char16_t(0xDE00))));
}

// Handles count up from 1 and are not reused, and 0 reports a window that could not be created. A
// window has an entry in rects only once it has been moved into place, and destroying it clears
// both maps.
struct FakeBackend : PopupBackend {
  WindowHandle createWindow(const PopupContent& content) override {
    if (refuse) return 0;
    windows[++next] = content;
    return next;
  }
  void moveWindow(WindowHandle w, PopupRect r) override { rects[w] = r; }
  void destroyWindow(WindowHandle w) override {
    windows.erase(w);
    rects.erase(w);
  }
  WorkArea workArea() override { return area; }
  void playSound() override { ++sounds; }
  bool refuse = false;
  WindowHandle next = 0;
  std::map<WindowHandle, PopupContent> windows;
  std::map<WindowHandle, PopupRect> rects;
  WorkArea area{0, 0, 1920, 1040};
  int sounds = 0;
};

// Each entry holds the due time and the callback. Fired and cancelled timers leave the map, so an
// empty map proves that none was left behind.
struct FakeTimers : PopupTimers {
  std::uint64_t startTimer(std::int32_t ms, std::function<void()> fire) override {
    timers[++next] = {now + ms, std::move(fire)};
    return next;
  }
  void cancelTimer(std::uint64_t t) override { timers.erase(t); }
  // The clock jumps to its new time first, then due timers fire one at a time, in the order they
  // were started rather than by due time.
  void advance(std::int64_t ms) {
    now += ms;
    for (bool fired = true; fired;) {
      fired = false;
      for (auto it = timers.begin(); it != timers.end(); ++it) {
        if (it->second.first <= now) {
          // The callback is moved out and its entry erased before it runs, because it may start or
          // cancel timers and so change the map under the iterator.
          auto fn = std::move(it->second.second);
          timers.erase(it);
          fn();
          fired = true;
          // The iterator is no longer valid, so the scan begins again from the start until a pass
          // fires nothing.
          break;
        }
      }
    }
  }
  std::int64_t now = 0;
  std::uint64_t next = 0;
  std::map<std::uint64_t, std::pair<std::int64_t, std::function<void()>>> timers;
};

std::vector<std::int32_t> ids(const PopupStack& s) {
  std::vector<std::int32_t> out;
  for (const auto& p : s.open()) out.push_back(p.id);
  return out;
}

TEST(PopupStackModel, TimerClicksAndRoomsClose) {
  FakeBackend backend;
  FakeTimers timers;
  PopupStack stack(backend, timers);
  std::vector<std::int32_t> clicked;
  stack.setClickCallback([&](std::int32_t id) {
    // The clicked pop-up is gone and the rest laid out before the callback runs.
    EXPECT_EQ(backend.rects.size(), stack.size());
    clicked.push_back(id);
  });
  stack.showPopup(1, "a", "x", 5);
  timers.advance(1000);
  stack.showPopup(2, "b", "y", 6);
  stack.showPopup(3, "c", "z", 5);
  EXPECT_THAT(ids(stack), ElementsAre(1, 2, 3));
  // Handles and ids both count from 1 here, so rects[3] belongs to pop-up 3.
  EXPECT_EQ(backend.rects[3].y, 936);  // the newest at the bottom
  EXPECT_EQ(backend.rects[1].y, 740);

  stack.leftClick(2);
  EXPECT_THAT(clicked, ElementsAre(2));
  EXPECT_EQ(backend.rects[1].y, 838);  // moved down into the gap
  // Such a click closes nothing but still runs the callback, with 0 in place of an id.
  stack.leftClick(42);                 // not listed
  EXPECT_THAT(clicked, ElementsAre(2, 0));
  // A right click closes the pop-up without running the callback.
  stack.rightClick(3);
  EXPECT_THAT(clicked, ElementsAre(2, 0));
  EXPECT_THAT(ids(stack), ElementsAre(1));

  // 1,000 + 4,999 = 5,999 ms since pop-up 1 was shown: moving it down has not restarted its time.
  timers.advance(4999);
  EXPECT_EQ(stack.size(), 1u);
  timers.advance(1);  // 6,000 ms after its show
  EXPECT_EQ(stack.size(), 0u);
  // Pop-ups 2 and 3 would not be due before 7,000 ms, so an empty map at 6,000 shows that closing
  // them cancelled their timers.
  EXPECT_TRUE(timers.timers.empty());

  stack.showPopup(4, "a", "x", 5);
  stack.showPopup(5, "a", "x", 6);
  // -1 stands for no room and must close nothing; room 5 then takes pop-up 4 only.
  stack.closeByRoom(-1);
  stack.closeByRoom(5);
  EXPECT_THAT(ids(stack), ElementsAre(5));
  EXPECT_EQ(backend.rects[backend.next].y, 936);
  stack.closeAll();
  EXPECT_TRUE(backend.windows.empty());
  EXPECT_TRUE(timers.timers.empty());
  // Neither running out of time nor closing by room or all at once counts as a click.
  EXPECT_THAT(clicked, ElementsAre(2, 0));
}

TEST(PopupStackModel, RefusedWindowsAndFloods) {
  FakeBackend backend;
  FakeTimers timers;
  PopupStack stack(backend, timers);
  backend.refuse = true;
  stack.showPopup(1, "a", "x", 1);
  EXPECT_EQ(stack.size(), 0u);
  // A refused window must leave no timer behind to fire for a pop-up that never existed.
  EXPECT_TRUE(timers.timers.empty());
  backend.refuse = false;
  for (int id = 1; id <= 25; ++id) stack.showPopup(id, "a", "x", 1);
  // Ten fit into 1040 pixels: the oldest went.
  EXPECT_EQ(stack.size(), 10u);
  // Of 25 pop-ups, 1 to 15 were pushed out and 16 to 25 remain.
  EXPECT_EQ(ids(stack).front(), 16);
  EXPECT_EQ(backend.windows.size(), 10u);
  // Counts equal to the stack's size show that those pushed out took their windows and timers
  // along.
  EXPECT_EQ(timers.timers.size(), 10u);
  // The topmost of ten sits at 936 - 9 × 98 = 54.
  for (const auto& [w, r] : backend.rects) EXPECT_GE(r.y, 0);
  stack.playNotificationSound();
  EXPECT_EQ(backend.sounds, 1);
}

TEST(MainWindowRules, ScalesByTruncatingDpiOver96) {
  const PopupRect logical{10, 10, 1280, 720};
  EXPECT_EQ(scaleWindowRect(logical, 96), (PopupRect{10, 10, 1280, 720}));
  // 12.5 becomes 12 (mulDiv would round it to 13).
  EXPECT_EQ(scaleWindowRect(logical, 120), (PopupRect{12, 12, 1600, 900}));
  EXPECT_EQ(scaleWindowRect(logical, 144), (PopupRect{15, 15, 1920, 1080}));
  // -3 × 1.25 = -3.75, which rounding down would turn into -4.
  EXPECT_EQ(scaleWindowRect({-3, 3, 1, 1}, 120).x, -3);  // towards zero, also below it
}

TEST(MainWindowRules, TitleBarIsDarkOnlyWhenAppsUseTheDarkTheme) {
  EXPECT_EQ(darkTitleBar(std::nullopt), std::nullopt);
  EXPECT_EQ(darkTitleBar(0u), true);
  EXPECT_EQ(darkTitleBar(1u), false);
  // Only 0 means dark; another value, even an unexpected one, counts as light.
  EXPECT_EQ(darkTitleBar(2u), false);
}

TEST(ForwardedArguments, RoundTripAndRefuseWhatDoesNotFit) {
  const std::vector<std::string> args{"quorvale://room/7", "", "a b", "\xf0\x9f\x98\x80"};
  const auto data = encodeForwardedArguments(args);
  ASSERT_TRUE(data);
  // The length is passed because the text holds NULs, at which a plain C string would end: 17 + 1,
  // 0 + 1, 3 + 1 and 4 + 1 bytes make 28.
  EXPECT_EQ(*data, std::string("quorvale://room/7\0\0a b\0\xf0\x9f\x98\x80\0", 28));
  EXPECT_EQ(decodeForwardedArguments(*data), args);
  // No data is a valid message with no arguments, not a failure.
  EXPECT_EQ(decodeForwardedArguments(""), std::vector<std::string>{});
  EXPECT_EQ(encodeForwardedArguments({std::string("a\0b", 3)}), std::nullopt);

  // With its NUL this argument fills the limit exactly, so even an empty second one, which costs
  // one more byte, is refused.
  const std::string big(kForwardedArgumentsMax - 1, 'x');
  ASSERT_TRUE(encodeForwardedArguments({big}));
  EXPECT_EQ(encodeForwardedArguments({big, ""}), std::nullopt);
  EXPECT_EQ(decodeForwardedArguments(big + std::string(1, '\0')), std::vector<std::string>{big});
  EXPECT_EQ(decodeForwardedArguments(big + std::string(2, '\0')), std::nullopt);
  // Not ended by a NUL, or not UTF-8 (a lone continuation byte, a surrogate's encoding).
  for (const std::string& bad : {std::string("abc"), std::string("a\x80\0", 3),
                                std::string("\xed\xa0\x80\0", 4)})
    EXPECT_EQ(decodeForwardedArguments(bad), std::nullopt) << bad;
}

TEST(VersionResource, ProductVersionSplitsAtTheFirstPlus) {
  EXPECT_EQ(splitProductVersion("1.1.79+182"), (VersionParts{"1.1.79", "182"}));
  // Later plus signs stay in the build number.
  EXPECT_EQ(splitProductVersion("1.0+2+3"), (VersionParts{"1.0", "2+3"}));
  EXPECT_EQ(splitProductVersion("0.1.0"), (VersionParts{"0.1.0", ""}));
  // A plus with nothing behind it reads the same as no plus at all.
  EXPECT_EQ(splitProductVersion("0.1.0+"), (VersionParts{"0.1.0", ""}));
}

}  // namespace
}  // namespace hostcore
