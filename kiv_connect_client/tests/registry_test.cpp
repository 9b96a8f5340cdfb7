// The registry: tag check first, then wire classes, nullable forms, collections, primitives;
// decoding by class name; naming values.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "protocol/all.h"
#include "protocol/protocol.h"

namespace kiv::proto {
namespace {

// "ok: <summary>" or "<failure kind>: <message>".
std::string outcome(const std::function<std::string()>& fn) {
  // Handlers are tried from top to bottom, so the first matching type supplies the prefix. An
  // exception of a type not listed leaves this function and fails the calling test instead of
  // becoming a comparable string.
  try {
    return "ok: " + fn();
  } catch (const TypeError& e) {
    return std::string("TypeError: ") + e.what();
  } catch (const FormatError& e) {
    return std::string("FormatError: ") + e.what();
  } catch (const DecodeTypeNotFoundException& e) {
    return std::string("TypeNotFound: ") + e.what();
  } catch (const DecodeFailure& e) {
    return std::string("DecodeFailure: ") + e.what();
  }
}

// `muted` is the number 1 while `archived` is a JSON false, so a decode that yields muted=1 also
// shows that a bool field takes the number 1.
const char* kRoomSummary =
    R"({"__className__":"RoomSummary","id":7,"unreadCount":2,"archived":false,"muted":1,"roomType":"group"})";
const char* kRoom =
    R"({"__className__":"Room","id":3,"tenantId":1,"matrixRoomId":"!r","roomType":"direct","ownership":"userOwned","state":"active","createdAt":"2024-01-02T03:04:05.000Z","updatedAt":"2024-01-02T03:04:05.000Z"})";

std::string summary(const RoomSummary& r) {
  return "RoomSummary#" + std::to_string(r.id) + " muted=" + (r.muted ? "1" : "0");
}

// One table row. The lambda fixes the template argument of deserialize, which lets rows that ask
// for different types share one loop; `expected` is the full text from outcome, failure prefix
// included.
struct Case {
  const char* name;
  std::string json;
  std::function<std::string(const Json&)> decode;
  std::string expected;
};

// A null pointer removes the tag key, which is a different input from a tag whose value is JSON
// null; the table writes the latter out by hand. Any other pointer sets the tag, replacing one
// already there.
std::string withTag(const char* json, const char* tag) {
  Json j = Json::parse(json);
  if (tag) {
    j["__className__"] = tag;
  } else {
    j.erase("__className__");
  }
  return j.dump();
}

std::string optSummary(const std::optional<RoomSummary>& r) {
  return r ? summary(*r) : "null";
}

// Joins the elements with commas and no blanks: {3, 1} gives "[3,1]" and an empty vector gives
// "[]".
template <class V>
std::string listText(const std::vector<V>& v) {
  std::string s = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) s += ",";
    // The branches must be `if constexpr`: std::to_string has no overload for a record or a
    // string, so an ordinary `if` would not compile for those element types.
    if constexpr (std::is_same_v<V, RoomSummary>)
      s += summary(v[i]);
    else if constexpr (std::is_same_v<V, std::string>)
      s += v[i];
    else
      s += std::to_string(v[i]);
  }
  return s + "]";
}

TEST(RegistryDeserialize, DecodesByExpectedTypeInTheRightOrder) {
  const std::string roomAsSummary = withTag(kRoom, "Room");
  const std::string summaryUnknownTag = withTag(kRoomSummary, "NoSuchClass");
  // How a failure inside the tagged class ends depends on its kind. With the tag Greeting and no
  // message, the TypeError about "message" comes out although a RoomSummary was asked for. With a
  // Greeting whose timestamp is "not a time", the format error is dropped and the same object is
  // decoded as the requested RoomSummary; it carries those fields too, with muted 0, hence
  // muted=0. A tag of a known but different class, such as Room, gives a TypeError with no
  // fallback.
  const std::vector<Case> cases = {
      // Tag check.
      {"own tag", kRoomSummary,
       [](const Json& j) { return summary(Protocol::deserialize<RoomSummary>(j)); },
       "ok: RoomSummary#7 muted=1"},
      {"nullable goes by tag", kRoomSummary,
       [](const Json& j) {
         return optSummary(Protocol::deserialize<std::optional<RoomSummary>>(j));
       },
       "ok: RoomSummary#7 muted=1"},
      {"package-qualified tag is unknown, falls back",
       withTag(kRoomSummary, "kiv_connect.RoomSummary"),
       [](const Json& j) { return summary(Protocol::deserialize<RoomSummary>(j)); },
       "ok: RoomSummary#7 muted=1"},
      {"unknown tag falls back", summaryUnknownTag,
       [](const Json& j) { return summary(Protocol::deserialize<RoomSummary>(j)); },
       "ok: RoomSummary#7 muted=1"},
      {"untagged", withTag(kRoomSummary, nullptr),
       [](const Json& j) { return summary(Protocol::deserialize<RoomSummary>(j)); },
       "ok: RoomSummary#7 muted=1"},
      {"another known class is a type error", roomAsSummary,
       [](const Json& j) { return summary(Protocol::deserialize<RoomSummary>(j)); },
       "TypeError: Expected RoomSummary but got Room"},
      {"type error inside the tagged class propagates", R"({"__className__":"Greeting","id":1})",
       [](const Json& j) { return summary(Protocol::deserialize<RoomSummary>(j)); },
       "TypeError: Expected String but got Null in field \"message\""},
      {"format error inside the tagged class is dropped",
       R"({"__className__":"Greeting","message":"m","author":"a","timestamp":"not a time","id":7,"unreadCount":2,"archived":false,"muted":0,"roomType":"group"})",
       [](const Json& j) { return summary(Protocol::deserialize<RoomSummary>(j)); },
       "ok: RoomSummary#7 muted=0"},
      {"tag must be a string", R"({"__className__":5,"id":1})",
       [](const Json& j) { return summary(Protocol::deserialize<RoomSummary>(j)); },
       "TypeError: Expected String but got int in field \"__className__\""},
      {"a null tag is no absent tag", R"({"__className__":null,"id":1})",
       [](const Json& j) { return summary(Protocol::deserialize<RoomSummary>(j)); },
       "TypeError: Expected String but got Null in field \"__className__\""},
      {"tagged object as a list", kRoomSummary,
       [](const Json& j) { return listText(Protocol::deserialize<std::vector<std::int64_t>>(j)); },
       "TypeError: Expected List<int> but got RoomSummary"},
      {"primitive tag on an object, no endless recursion", R"({"__className__":"int"})",
       [](const Json& j) { return std::to_string(Protocol::deserialize<std::int64_t>(j)); },
       "TypeError: Expected int but got Map"},
      {"null tag as a nullable primitive", R"({"__className__":"null"})",
       [](const Json& j) {
         // The tag "null" makes the whole object count as null, so the optional comes back empty.
         // In the row above, the tag "int" on an object is refused as a Map.
         auto v = Protocol::deserialize<std::optional<std::int64_t>>(j);
         return v ? std::to_string(*v) : std::string("null");
       },
       "ok: null"},
      // Wire classes and nullable forms.
      {"null as a record", "null",
       [](const Json& j) { return summary(Protocol::deserialize<RoomSummary>(j)); },
       "TypeError: Expected RoomSummary but got Null"},
      {"null as the nullable record", "null",
       [](const Json& j) {
         return optSummary(Protocol::deserialize<std::optional<RoomSummary>>(j));
       },
       "ok: null"},
      {"enumeration", R"("customerRoom")",
       [](const Json& j) { return std::string(enumName(Protocol::deserialize<RoomType>(j))); },
       "ok: customerRoom"},
      {"unknown enumeration value", R"("attic")",
       [](const Json& j) { return std::string(enumName(Protocol::deserialize<RoomType>(j))); },
       "DecodeFailure: Value \"attic\" cannot be converted to \"RoomType\""},
      // Collections.
      {"list in order, each element's tag honoured",
       std::string("[") + kRoomSummary + "," + withTag(kRoomSummary, nullptr) + "]",
       [](const Json& j) { return listText(Protocol::deserialize<std::vector<RoomSummary>>(j)); },
       "ok: [RoomSummary#7 muted=1,RoomSummary#7 muted=1]"},
      {"list fails whole on one element",
       std::string("[") + kRoomSummary + "," + roomAsSummary + "]",
       [](const Json& j) { return listText(Protocol::deserialize<std::vector<RoomSummary>>(j)); },
       "TypeError: Expected RoomSummary but got Room"},
      {"null as a list", "null",
       [](const Json& j) { return listText(Protocol::deserialize<std::vector<RoomSummary>>(j)); },
       "TypeError: Expected List<RoomSummary> but got Null"},
      {"null as a nullable list of text", "null",
       [](const Json& j) {
         // Here the list is nullable, not its elements. The next row shows the other case:
         // [1,null] as a list of plain int fails on its second element.
         auto v = Protocol::deserialize<std::optional<std::vector<std::string>>>(j);
         return v ? listText(*v) : std::string("null");
       },
       "ok: null"},
      {"null element of a list of int", "[1,null]",
       [](const Json& j) { return listText(Protocol::deserialize<std::vector<std::int64_t>>(j)); },
       "TypeError: Expected int but got Null"},
      {"map keeps the object's order", R"({"b":2,"a":1})",
       [](const Json& j) {
         std::string s;
         // entries holds key and value pairs in input order: {"b":2,"a":1} builds "b=2;" and then
         // "b=2;a=1;", where a container sorted by key would give "a=1;b=2;".
         for (const auto& [k, v] : Protocol::deserialize<StringMap<std::int64_t>>(j).entries) {
           s += k + "=" + std::to_string(v) + ";";
         }
         return s;
       },
       "ok: b=2;a=1;"},
      {"map value of the wrong kind", R"({"a":"1"})",
       [](const Json& j) {
         // The size merely gives the lambda a string to return. The value "1" is text, so decoding
         // throws before the size is read.
         return std::to_string(Protocol::deserialize<StringMap<std::int64_t>>(j).entries.size());
       },
       "TypeError: Expected int but got String"},
      // Primitives.
      {"int as double", "3",
       [](const Json& j) { return std::to_string(Protocol::deserialize<double>(j)); },
       "ok: 3.000000"},
      {"real as int", "3.5",
       [](const Json& j) { return std::to_string(Protocol::deserialize<std::int64_t>(j)); },
       "TypeError: Expected int but got double"},
      {"1 as bool", "1",
       [](const Json& j) { return std::string(Protocol::deserialize<bool>(j) ? "true" : "false"); },
       "ok: true"},
      {"2 as bool", "2",
       [](const Json& j) { return std::string(Protocol::deserialize<bool>(j) ? "true" : "false"); },
       "TypeNotFound: Expected int to be 0 or 1, but got 2"},
      {"millis as DateTime", "86400000",
       [](const Json& j) { return Protocol::deserialize<Timestamp>(j).toIso8601(); },
       "ok: 1970-01-02T00:00:00.000Z"},
      {"Duration", "1500",
       [](const Json& j) { return std::to_string(Protocol::deserialize<Duration>(j).count()); },
       "ok: 1500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Parsing happens outside outcome, so a malformed row stops the test with an exception rather
    // than being mistaken for a failure of the registry.
    Json value = Json::parse(c.json);
    EXPECT_EQ(outcome([&] { return c.decode(value); }), c.expected);
  }
}

std::string byName(const std::string& wrappedText) {
  Json wrapped = Json::parse(wrappedText);
  Decoded d = Protocol::deserializeByClassName(wrapped);
  return d.className() + " " + d.value().dump() + (d.isException() ? " (exception)" : "");
}

TEST(RegistryByName, DecodesWrappedValues) {
  // Some rows pin how values are normalised: the double 3 comes back as 3.0, a UUID in capitals
  // comes back in lower case, and null needs no data key. A missing className is reported as a
  // type named null. Prefixes differ: kiv_auth_core. is removed before the lookup, so the message
  // names plain NoSuchClass, while kiv_connect. is kept and makes even the known class Room fail.
  // List<int> is refused here, though roundTrip accepts that name.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"className":"int","data":5})", "ok: int 5"},
      {R"({"className":"null"})", "ok: null null"},
      {R"({"className":"double","data":3})", "ok: double 3.0"},
      {R"({"className":"RoomType","data":"team"})", "ok: RoomType \"team\""},
      {R"({"className":"RateLimitExceededException","data":{"retryAfterSeconds":3,"operation":"send"}})",
       "ok: RateLimitExceededException "
       R"({"__className__":"RateLimitExceededException","retryAfterSeconds":3,"operation":"send"} (exception))"},
      {R"({"className":"NoSuchClass","data":{}})",
       "FormatError: No deserialization found for type named NoSuchClass"},
      {R"({"data":{}})", "FormatError: No deserialization found for type named null"},
      {R"({"className":"kiv_connect.Room","data":{}})",
       "FormatError: No deserialization found for type named kiv_connect.Room"},
      {R"({"className":"List<int>","data":[1]})",
       "FormatError: No deserialization found for type named List<int>"},
      {R"({"className":"UuidValue","data":"not-a-uuid"})",
       "FormatError: The provided UUID is invalid: not-a-uuid"},
      {R"({"className":"UuidValue","data":"0F2C9B1E-51B7-4F0E-9C6A-0A1B2C3D4E5F"})",
       "ok: UuidValue \"0f2c9b1e-51b7-4f0e-9c6a-0a1b2c3d4e5f\""},
      {R"({"className":"kiv_auth_core.NoSuchClass","data":1})",
       "FormatError: No deserialization found for type named NoSuchClass"},
  };
  for (const auto& [in, expected] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(outcome([&] { return byName(in); }), expected);
  }
}

TEST(RegistryByName, ModulePrefixIsStrippedInTheCallersObject) {
  Json wrapped = Json::parse(R"({"className":"kiv_auth_idp.int","data":7})");
  Decoded d = Protocol::deserializeByClassName(wrapped);
  EXPECT_EQ(d.value(), 7);
  // The prefix is gone from the caller's own object, so code that needs the full name afterwards
  // must copy it before decoding.
  EXPECT_EQ(wrapped["className"], "int");
}

TEST(RegistryByName, ErrorRecordIsRaisedAsItsClass) {
  Json wrapped = Json::parse(
      R"({"className":"RateLimitExceededException","data":{"retryAfterSeconds":3,"operation":"send"}})");
  Decoded d = Protocol::deserializeByClassName(wrapped);
  try {
    // raise must throw the concrete record type: the handler below catches just that class, and
    // another type would leave the test body as an unexpected exception.
    d.raise();
    FAIL() << "no throw";
  } catch (const RateLimitExceededException& e) {
    EXPECT_EQ(e.retryAfterSeconds, 3);
    EXPECT_EQ(e.operation, "send");
  }
  Json record =
      Json::parse(std::string(R"({"className":"RoomSummary","data":)") + kRoomSummary + "}");
  EXPECT_FALSE(Protocol::deserializeByClassName(record).isException());
  EXPECT_EQ(Protocol::deserializeByClassNameAs<RoomSummary>(record).id, 7);
  EXPECT_THROW(Protocol::deserializeByClassNameAs<Room>(record), TypeError);
}

TEST(RegistryNames, NamesValuesAndTypes) {
  EXPECT_EQ(Protocol::getClassNameForObject(nullptr), "null");
  EXPECT_EQ(Protocol::getClassNameForObject(std::int64_t{3}), "int");
  EXPECT_EQ(Protocol::getClassNameForObject(3.0), "double");
  EXPECT_EQ(Protocol::getClassNameForObject(std::string("x")), "String");
  EXPECT_EQ(Protocol::getClassNameForObject(RoomType::direct), "RoomType");
  EXPECT_EQ(Protocol::getClassNameForObject(RoomSummary{}), "RoomSummary");
  // An empty optional is named by its content, hence "null"; as a type, the same optional has no
  // name at all, as checked below.
  EXPECT_EQ(Protocol::getClassNameForObject(std::optional<RoomSummary>{}), "null");
  // For a JSON object the name comes from the tag, with kiv_connect. removed. Decoding by class
  // name, in contrast, rejects that prefix.
  EXPECT_EQ(Protocol::getClassNameForObject(Json::parse(R"({"__className__":"kiv_connect.Room"})")),
            "Room");
  EXPECT_EQ(Protocol::getClassNameForObject(Json::parse("3.0")), "double");
  EXPECT_EQ(Protocol::getClassNameForObject(std::vector<RoomSummary>{}), std::nullopt);
  EXPECT_EQ(Protocol::getClassNameForObject(Json::array()), std::nullopt);

  // Of these four types the wire class alone has a name. int64_t has none here, though a value of
  // that type is named "int" above.
  EXPECT_EQ(Protocol::getClassNameForType<RoomSummary>(), "RoomSummary");
  EXPECT_EQ(Protocol::getClassNameForType<std::optional<RoomSummary>>(), std::nullopt);
  EXPECT_EQ(Protocol::getClassNameForType<std::vector<RoomSummary>>(), std::nullopt);
  EXPECT_EQ(Protocol::getClassNameForType<std::int64_t>(), std::nullopt);

  // The result is a pointer, null for an array, so a caller must test it before dereferencing.
  EXPECT_EQ(Protocol::getClassNameFromObjectJson(Json::parse("[1]")), nullptr);
  EXPECT_EQ(*Protocol::getClassNameFromObjectJson(Json::parse(kRoom)), "Room");
}

TEST(RegistryRoundTrip, TypesNamedAtRunTime) {
  // List<NoSuchType> fails even on an empty array, so the element type is checked without any
  // element to decode, and the message names the whole list type. A trailing ? accepts null where
  // List<int> refuses it. The text "true" is not converted to a bool. The last row's raw strings
  // use the delimiter j because their content has a closing parenthesis followed by a quote, which
  // would end a plain raw string early.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"NoSuchType", "1", "TypeNotFound: No deserialization found for type NoSuchType"},
      {"List<NoSuchType>", "[]",
       "TypeNotFound: No deserialization found for type List<NoSuchType>"},
      {"List<int>?", "null", "ok: null"},
      {"List<int>", "null", "TypeError: Expected List<int> but got Null"},
      {"Map<String, int>", R"({"a":1,"b":2})", R"(ok: {"a":1,"b":2})"},
      {"RoomSummary?", "null", "ok: null"},
      {"RoomSummary", withTag(kRoom, "Room"), "TypeError: Expected RoomSummary but got Room"},
      {"bool", R"("true")", "TypeNotFound: No deserialization found for type String"},
      {"ByteData", R"j("decode('AQID', 'base64')")j", R"j(ok: "decode('AQID', 'base64')")j"},
  };
  for (const auto& [type, json, expected] : cases) {
    SCOPED_TRACE(type + " " + json);
    EXPECT_EQ(outcome([&] { return Protocol::roundTrip(type, Json::parse(json)).dump(); }),
              expected);
  }
}

TEST(RegistryDebugText, ErrorCodesAreNotMistakenForCredentials) {
  // An error record's `code` is a reason code; records mark their credentials themselves.
  WebhookSubscriptionException e;
  // The code is set after construction, so what() has to build its text from the field's present
  // value.
  e.code = "url_unreachable";
  EXPECT_STREQ(e.what(), "WebhookSubscriptionException(code: url_unreachable)");
  Json tagged = Json::parse(R"({"__className__":"WebhookSubscriptionException","code":"x"})");
  // Tagged as this exception class, the object keeps its code, so the debug text equals the plain
  // dump. In the next test an untagged nested object has its `code` of 123 redacted.
  EXPECT_EQ(Protocol::debugText(tagged), proto::dumpJson(tagged));
}

TEST(RegistryDebugText, RedactsCredentialKeys) {
  // Redaction reaches into objects inside the array, and the number 123 is replaced by a JSON
  // string, so the value's kind changes with it. Tag, name and key order stay.
  Json v = Json::parse(
      R"({"__className__":"Bot","accessToken":"tok","name":"n","nested":[{"password":"pw","code":123}]})");
  EXPECT_EQ(
      Protocol::debugText(v),
      R"({"__className__":"Bot","accessToken":"<redacted>","name":"n","nested":[{"password":"<redacted>","code":"<redacted>"}]})");
}

}  // namespace
}  // namespace kiv::proto
