// Value kinds of the wire form: what each reader accepts and rejects, with exact texts.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "protocol/protocol.h"
#include "protocol/room_summary.h"

namespace kiv::proto {
namespace {

// Drives the wire readers and writers with JSON and compares the re-encoded text, or the kind of
// failure and sometimes its exact message. The table cases run through readAndWrite inside
// classify, which turns a thrown error into a WireFails value that a row can name. Later tests
// cover whole records and class tags through Protocol, then the nesting limit of parseJson, the
// repair of invalid UTF-8 in dumpJson, non-finite reals and Base64.
enum class WireFails { none, type, format, range, invalidArgument, typeNotFound };

// Handlers are tried from top to bottom, so a derived error type must stand above its base or it
// would be reported as the base. The message is left untouched when nothing is thrown, and an
// exception of another type passes through and fails the test.
WireFails classify(const std::function<void()>& f, std::string* message) {
  try {
    f();
    return WireFails::none;
  } catch (const DecodeTypeNotFoundException& e) {
    *message = e.what();
    return WireFails::typeNotFound;
  } catch (const TypeError& e) {
    *message = e.what();
    return WireFails::type;
  } catch (const FormatError& e) {
    *message = e.what();
    return WireFails::format;
  } catch (const RangeError& e) {
    *message = e.what();
    return WireFails::range;
  } catch (const InvalidArgumentError& e) {
    *message = e.what();
    return WireFails::invalidArgument;
  }
}

struct KindCase {
  // Picks the branch in readAndWrite and starts the generated test name, so it may hold just
  // letters, digits and underscores.
  const char* kind;
  const char* json;
  WireFails fails;
  const char* expected;  // re-encoded JSON when accepted; exact message (if non-empty) otherwise
};

// Readable in failure messages and stable between builds (no bytes of the struct).
void PrintTo(const KindCase& c, std::ostream* os) { *os << c.kind << " " << c.json; }

// Real, timestamp and bytes go back through their own writer; int, text and bool become Json
// directly from the value read. The real 80 therefore returns as 80.0, and a bool sent as 1
// returns as true.
Json readAndWrite(const std::string& kind, const Json& v) {
  if (kind == "int") return wire::readInt(&v);
  if (kind == "real") return wire::writeReal(wire::readReal(&v));
  if (kind == "text") return wire::readText(&v);
  if (kind == "bool") return wire::readBool(&v);
  if (kind == "timestamp") return wire::writeTimestamp(wire::readTimestamp(&v));
  if (kind == "bytes") return wire::writeBytes(wire::readBytes(&v));
  if (kind == "enum") return std::string(enumName(wire::readEnum<RoomType>(&v)));
  // classify has no handler for logic_error, so a misspelt kind fails the test instead of passing
  // for an expected rejection.
  throw std::logic_error("unknown kind");
}

class ValueKinds : public ::testing::TestWithParam<KindCase> {};

TEST_P(ValueKinds, AcceptsAndRejects) {
  const KindCase& c = GetParam();
  // Parsed outside classify, so a malformed literal in the table is not mistaken for a rejection
  // by the reader.
  Json in = Json::parse(c.json);
  Json out;
  std::string message;
  WireFails f = classify([&] { out = readAndWrite(c.kind, in); }, &message);
  // Must stop the test on a mismatch, because the checks below rely on f to decide whether out or
  // message was filled.
  ASSERT_EQ(f, c.fails) << c.kind << " " << c.json << " -> " << message;
  if (f == WireFails::none) {
    // Compares text rather than values, so 80 and 80.0 count as different.
    EXPECT_EQ(out.dump(), c.expected);
  } else if (*c.expected) {
    EXPECT_EQ(message, c.expected);
  }
}

// Rows sit on the edges of each kind. 9223372036854775808 is one past int64, and 8640000000000001
// is one millisecond past the timestamp limit. For bytes, 8 leading and 12 trailing characters are
// cut off, so the 10 characters of decode('') are too short and give a range error rather than a
// format error.
INSTANTIATE_TEST_SUITE_P(
    Table, ValueKinds,
    ::testing::Values(
        KindCase{"int", "42", WireFails::none, "42"},
        KindCase{"int", "-9223372036854775808", WireFails::none, "-9223372036854775808"},
        KindCase{"int", "9223372036854775807", WireFails::none, "9223372036854775807"},
        KindCase{"int", "9223372036854775808", WireFails::type, ""},
        KindCase{"int", "3.0", WireFails::type, ""},
        KindCase{"int", "\"3\"", WireFails::type, ""},
        KindCase{"int", "null", WireFails::type, ""},
        KindCase{"real", "2.5", WireFails::none, "2.5"},
        KindCase{"real", "80", WireFails::none, "80.0"},
        KindCase{"real", "\"1\"", WireFails::type, ""},
        KindCase{"text", "\"\"", WireFails::none, "\"\""},
        KindCase{"text", "1", WireFails::type, ""},
        KindCase{"bool", "true", WireFails::none, "true"},
        KindCase{"bool", "1", WireFails::none, "true"},
        KindCase{"bool", "0", WireFails::none, "false"},
        KindCase{"bool", "2", WireFails::typeNotFound, "Expected int to be 0 or 1, but got 2"},
        KindCase{"bool", "-1", WireFails::typeNotFound, "Expected int to be 0 or 1, but got -1"},
        KindCase{"bool", "\"true\"", WireFails::typeNotFound, "No deserialization found for type String"},
        KindCase{"bool", "null", WireFails::typeNotFound, "No deserialization found for type Null"},
        KindCase{"bool", "1.0", WireFails::typeNotFound, "No deserialization found for type double"},
        KindCase{"timestamp", "0", WireFails::none, "\"1970-01-01T00:00:00.000Z\""},
        KindCase{"timestamp", "\"2024-05-06T07:08:09.123456+03:00\"", WireFails::none,
                 "\"2024-05-06T04:08:09.123456Z\""},
        KindCase{"timestamp", "\"2024-05-06T07:08:09.1Z\"", WireFails::none,
                 "\"2024-05-06T07:08:09.100Z\""},
        KindCase{"timestamp", "\"yesterday\"", WireFails::format, ""},
        KindCase{"timestamp", "\"2024-13-01T00:00:00Z\"", WireFails::format, ""},
        KindCase{"timestamp", "true", WireFails::type, ""},
        KindCase{"timestamp", "8640000000000001", WireFails::range, ""},
        KindCase{"bytes", "\"decode('', 'base64')\"", WireFails::none, "\"decode('', 'base64')\""},
        KindCase{"bytes", "\"decode('aGk=', 'base64')\"", WireFails::none, "\"decode('aGk=', 'base64')\""},
        // The prefix and suffix are dropped unread; only the middle must be Base64.
        KindCase{"bytes", "\"XXXXXXXXaGk=YYYYYYYYYYYY\"", WireFails::none, "\"decode('aGk=', 'base64')\""},
        KindCase{"bytes", "\"decode('')\"", WireFails::range, ""},
        KindCase{"bytes", "\"decode('a*k=', 'base64')\"", WireFails::format, ""},
        KindCase{"bytes", "[1]", WireFails::type, ""},
        KindCase{"enum", "\"direct\"", WireFails::none, "\"direct\""},
        KindCase{"enum", "\"Direct\"", WireFails::invalidArgument,
                 "Value \"Direct\" cannot be converted to \"RoomType\""},
        KindCase{"enum", "\" direct\"", WireFails::invalidArgument,
                 "Value \" direct\" cannot be converted to \"RoomType\""},
        KindCase{"enum", "0", WireFails::type, ""}),
    [](const ::testing::TestParamInfo<KindCase>& info) {
      // Names must be unique within the suite, and kinds repeat, so the index is appended: the
      // first real row, after seven int rows, is real_7.
      return std::string(info.param.kind) + "_" + std::to_string(info.index);
    });

TEST(WireForm, RecordKeyOrderAbsenceAndUnknownKeys) {
  // Keys are shuffled, one is unknown, name is an explicit null, and the flags and the time arrive
  // as integers.
  Json in = Json::parse(R"({"muted":0,"extra":{"x":1},"roomType":"group","id":7,
      "archived":1,"unreadCount":3,"name":null,"pinnedAt":0})");
  RoomSummary r = Protocol::deserialize<RoomSummary>(in);
  EXPECT_FALSE(r.name.has_value());
  EXPECT_TRUE(r.archived);
  // Output follows the class's own key order with the tag first. The unknown key is gone and the
  // null name is left out, yet pinnedAt stays, because 0 is a real time and not an absent one.
  EXPECT_EQ(dumpJson(r.toJson()),
            R"({"__className__":"RoomSummary","id":7,"unreadCount":3,"archived":true,"muted":false,)"
            R"("pinnedAt":"1970-01-01T00:00:00.000Z","roomType":"group"})");
}

TEST(WireForm, RegistryTagRules) {
  Json own = Json::parse(R"({"__className__":"RoomSummary","id":1,"unreadCount":0,
      "archived":false,"muted":false,"roomType":"saved"})");
  EXPECT_NO_THROW(Protocol::deserialize<RoomSummary>(own));
  // A tag naming no known class falls back to the expected class.
  Json unknown = own;
  unknown["__className__"] = "NoSuchClass";
  EXPECT_NO_THROW(Protocol::deserialize<RoomSummary>(unknown));
  // A tag naming another known class is that class, hence the wrong type.
  Json other = Json::parse(R"({"__className__":"BotCommand","command":"a","description":"b"})");
  EXPECT_THROW(Protocol::deserialize<RoomSummary>(other), TypeError);
  // A null document, an object in place of a list and a null inside a list of integers are each
  // type errors; none is read as empty or zero.
  EXPECT_THROW(Protocol::deserialize<RoomSummary>(Json()), TypeError);
  EXPECT_THROW(Protocol::deserialize<std::vector<RoomSummary>>(Json::object()), TypeError);
  EXPECT_THROW(Protocol::deserialize<std::vector<std::int64_t>>(Json::parse("[1,null]")), TypeError);
  EXPECT_TRUE(Protocol::deserialize<std::vector<std::string>>(Json::array()).empty());
}

TEST(WireForm, ByNameLookupFailsWithExactText) {
  try {
    Protocol::roundTrip("NoSuchClass", Json::object());
    // FAIL returns from the test instead of throwing, so the handler below cannot swallow it.
    FAIL();
  } catch (const DecodeTypeNotFoundException& e) {
    EXPECT_EQ(e.message, "No deserialization found for type NoSuchClass");
  }
}

TEST(WireForm, JsonTextLimitsAndInvalidUtf8) {
  // The brackets balance, so depth is the sole reason for parseJson to refuse this text.
  std::string deep(kMaxJsonDepth + 5, '[');
  deep += std::string(kMaxJsonDepth + 5, ']');
  EXPECT_THROW(parseJson(deep), FormatError);
  EXPECT_THROW(parseJson("{\"a\":"), FormatError);
  // The literal is split because b is a hex digit and would otherwise be taken into the \xff
  // escape.
  Json bad = std::string("a\xff" "b");
  // The stray byte is written as U+FFFD, three bytes in UTF-8, and its neighbours survive.
  EXPECT_EQ(dumpJson(bad), "\"a\xEF\xBF\xBD" "b\"");
}

TEST(WireForm, NestingIsCountedOverArraysAndObjectsOutsideStrings) {
  // Each repetition adds as many levels as open has brackets, and the innermost 1 adds none. The
  // "[{" unit adds two, so half the limit in repetitions reaches the limit and one more exceeds
  // it.
  const auto nested = [](int depth, const std::string& open, const std::string& close) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += open;
    text += "1";
    for (int i = 0; i < depth; ++i) text += close;
    return text;
  };
  // Three times the limit, so counting brackets inside a string would surely refuse the text. In
  // the last case the value is a lone escaped backslash; a scan that took its closing quote for an
  // escaped one would lose track of where strings end.
  const std::string brackets(3 * kMaxJsonDepth, '[');
  struct Case {
    std::string text;
    bool parses;
  };
  const std::vector<Case> cases = {
      {nested(kMaxJsonDepth, "[", "]"), true},
      {nested(kMaxJsonDepth + 1, "[", "]"), false},
      {nested(kMaxJsonDepth, "{\"a\":", "}"), true},
      {nested(kMaxJsonDepth + 1, "{\"a\":", "}"), false},
      {nested(kMaxJsonDepth / 2, "[{\"k\":", "}]"), true},
      {nested(kMaxJsonDepth / 2 + 1, "[{\"k\":", "}]"), false},
      // Brackets inside strings, also after an escaped quote, are text.
      {"[\"" + brackets + "\"]", true},
      {"{\"a\\\"" + brackets + "\":\"\\\\\",\"b\":[\"" + brackets + "\"]}", true},
  };
  for (const auto& c : cases) {
    if (c.parses) {
      // The text is cut to 40 characters to keep failure messages short.
      EXPECT_NO_THROW(parseJson(c.text)) << c.text.substr(0, 40);
    } else {
      EXPECT_THROW(parseJson(c.text), FormatError) << c.text.substr(0, 40);
    }
  }
}

TEST(WireForm, NonFiniteRealIsNotWritten) {
  // JSON has no token for infinity or NaN, so the writer throws rather than let the value turn
  // into something else.
  EXPECT_THROW(wire::writeReal(std::numeric_limits<double>::infinity()), RangeError);
  EXPECT_THROW(wire::writeReal(std::numeric_limits<double>::quiet_NaN()), RangeError);
}

TEST(WireForm, Base64RoundTripsEveryLength) {
  Bytes b;
  for (int n = 0; n < 40; ++n) {
    // Runs before the push, so n is also the length of b. Lengths 0 to 39 cover each remainder of
    // the three-byte groups, and thus no, two and one padding characters.
    EXPECT_EQ(wire::base64Decode(wire::base64Encode(b)), b) << n;
    // The cast keeps the low eight bits: n = 7 gives 270, stored as 14.
    b.push_back(static_cast<std::uint8_t>(n * 37 + 11));
  }
  // Padding is required, and it may stand only at the end: the first text lacks its final =, the
  // second has one in the middle.
  EXPECT_THROW(wire::base64Decode("aGk"), FormatError);
  EXPECT_THROW(wire::base64Decode("a=Gk"), FormatError);
}

}  // namespace
}  // namespace kiv::proto
