// The call body: every parameter key in order, absent values as null, "method" last, values
// in their wire form.
#include <gtest/gtest.h>

#include "client/rpc_args.h"
#include "protocol/all.h"

namespace kiv::rpc {
namespace {

using proto::dumpJson;

TEST(RpcArgs, EncodesTheBodyInTableOrder) {
  // The last three digits of the milliseconds, 123, return as the fraction in "22:13:20.123Z" in
  // the rows that send this greeting.
  const auto greeting =
      proto::Greeting{.message = "hi",
                      .author = "ann",
                      .timestamp = proto::Timestamp::fromMillisUtc(1'700'000'000'123)};
  // "b" comes before "a", so the expected {"b":2,"a":1} would not match if the keys were sorted.
  proto::StringMap<std::int64_t> counts{{{"b", 2}, {"a", 1}}};
  // An empty optional and a nullptr both go out as null, and their keys stay in the body. The
  // timestamp made with utc=false is still written in UTC: 1,000,000 microseconds become
  // 1970-01-01T00:00:01.000Z. In the last row the argument keyed "method" with the value "x" is
  // gone, and the name given to body stands at the end.
  const std::vector<std::pair<RpcArgs, std::string>> cases = {
      {RpcArgs(), R"({"method":"listMyTeams"})"},
      {RpcArgs().add("roomId", 5).add("fromToken", std::optional<std::string>{}).add("limit", 20),
       R"({"roomId":5,"fromToken":null,"limit":20,"method":"listMyTeams"})"},
      // A fixed value in its place, after the stub's own parameter.
      {RpcArgs().add("id", std::int64_t{9}).add("grant", nullptr),
       R"({"id":9,"grant":null,"method":"listMyTeams"})"},
      {RpcArgs().add("greeting", greeting),
       R"({"greeting":{"__className__":"Greeting","message":"hi","author":"ann","timestamp":"2023-11-14T22:13:20.123Z"},"method":"listMyTeams"})"},
      {RpcArgs().add("at", proto::Timestamp::fromMicros(1'000'000, /*utc=*/false)),
       R"({"at":"1970-01-01T00:00:01.000Z","method":"listMyTeams"})"},
      {RpcArgs().add("bytes", proto::Bytes{1, 2, 3}),
       R"j({"bytes":"decode('AQID', 'base64')","method":"listMyTeams"})j"},
      {RpcArgs()
           .add("type", proto::RoomType::customerRoom)
           .add("types", std::vector{proto::RoomType::team}),
       R"({"type":"customerRoom","types":["team"],"method":"listMyTeams"})"},
      {RpcArgs()
           .add("ids", std::vector<std::int64_t>{3, 1})
           .add("counts", counts)
           .add("on", true)
           .add("ratio", 0.5)
           .add("name", "Zoë"),
       R"({"ids":[3,1],"counts":{"b":2,"a":1},"on":true,"ratio":0.5,"name":"Zoë","method":"listMyTeams"})"},
      {RpcArgs()
           .add("rooms", std::vector<proto::Greeting>{greeting})
           .add("maybe", std::optional<std::int64_t>{4}),
       R"({"rooms":[{"__className__":"Greeting","message":"hi","author":"ann","timestamp":"2023-11-14T22:13:20.123Z"}],"maybe":4,"method":"listMyTeams"})"},
      // A parameter literally named "method" cannot displace the method name from last place.
      {RpcArgs().add("method", "x").add("a", 1), R"({"a":1,"method":"listMyTeams"})"},
  };
  for (const auto& [args, expected] : cases) {
    // The method name comes in only here, so the arguments are built without knowing it and body
    // can put it last.
    EXPECT_EQ(dumpJson(args.body("listMyTeams")), expected);
  }
}

TEST(RpcArgs, NonFiniteRealIsRefused) {
  // body is not called, so the refusal has to come from add itself; NaN has no JSON form.
  EXPECT_THROW(RpcArgs().add("x", std::nan("")), proto::RangeError);
}

}  // namespace
}  // namespace kiv::rpc
