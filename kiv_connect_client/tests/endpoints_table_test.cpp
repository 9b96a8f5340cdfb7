// Every stub of the method table: argument keys in wire order, fixed values, nulls and the
// authentication flag, checked against the table the stubs were generated from.
#include <gtest/gtest.h>

#include <set>

#include "client/endpoint_samples.h"
#include "client/method_table.h"
#include "protocol/enums/messenger_event_type.h"
#include "tests/support/run_sync.h"

namespace kiv::rpc {
namespace {

using proto::Json;

// Thrown by RecordingCaller after it has noted a call, and caught in recordCall and argsOf. It
// carries no data, since the arguments stay in the caller's fields. Having a type of its own, it
// lets any other exception from a stub through to the test.
struct Recorded {};

// Stands in for the network beneath ClientEndpoints. It holds one call at a time: the next call
// overwrites all four fields, so a test must read them before calling another stub.
class RecordingCaller : public EndpointCaller {
 public:
  QCoro::Task<Json> callEndpoint(std::string endpoint, std::string method, Json args,
                                 bool authenticated) override {
    lastEndpoint = std::move(endpoint);
    lastMethod = std::move(method);
    lastArgs = std::move(args);
    lastAuthenticated = authenticated;
    // Throwing ends the call before the stub gets a reply, so no valid result has to be made up
    // for each return type.
    throw Recorded{};  // the reply is of no interest here
    // Not reached, but it makes the function a coroutine. Without it the exception would leave
    // callEndpoint directly instead of travelling through the returned task.
    co_return Json();
  }
  std::string lastEndpoint, lastMethod;
  Json lastArgs;
  bool lastAuthenticated = false;
};

// Runs one stub with sample arguments. The returned Json is empty in every case; what was sent is
// read from the RecordingCaller behind the endpoints.
Json recordCall(ClientEndpoints& endpoints, const MethodInfo& m, bool nullOptionals) {
  try {
    qv::test::runSync(callWithSamples(endpoints, m.endpoint, m.method, nullOptionals));
  } catch (const Recorded&) {
  }
  return Json();
}

TEST(EndpointStubs, EveryMethodSendsItsTableRow) {
  RecordingCaller caller;
  ClientEndpoints endpoints(caller);
  int unary = 0, streams = 0, unauthenticated = 0;
  std::set<std::string> names;
  for (const MethodInfo& m : allMethods()) {
    // insert().second is false for a name already in the set, so a duplicate row fails here.
    EXPECT_TRUE(names.insert(std::string(m.endpoint) + "." + std::string(m.method)).second);
    // Stream rows are counted but not called; their argument builders have a test of their own
    // below.
    if (m.streaming) {
      ++streams;
      continue;
    }
    ++unary;
    if (!m.authenticated) ++unauthenticated;
    for (bool nullOptionals : {true, false}) {
      SCOPED_TRACE(std::string(m.endpoint) + "." + std::string(m.method) +
                   (nullOptionals ? " (nulls)" : " (values)"));
      // Both passes call the same method, so a name left from the first would hide a stub that
      // recorded nothing in the second.
      caller.lastMethod.clear();
      recordCall(endpoints, m, nullOptionals);
      ASSERT_EQ(caller.lastMethod, m.method);
      EXPECT_EQ(caller.lastEndpoint, m.endpoint);
      EXPECT_EQ(caller.lastAuthenticated, m.authenticated);
      const auto& obj = caller.lastArgs.get_ref<const Json::object_t&>();
      // The size check must be fatal: the loop below moves kv once per table row and would run
      // past the end of a shorter object.
      ASSERT_EQ(obj.size(), m.params.size());
      auto kv = obj.begin();
      for (const MethodParam& p : m.params) {
        // Arguments and rows are walked in step, so a swapped pair of keys fails even when the set
        // of keys is right.
        EXPECT_EQ(kv->first, p.name);
        // Fixed is tested before nullable because a fixed value must be the same in both passes.
        // With fixedJson "null" the argument is null even when sample values are asked for.
        if (p.fixed) {
          EXPECT_EQ(kv->second, Json::parse(p.fixedJson)) << p.name;
        } else if (p.nullable) {
          EXPECT_EQ(kv->second.is_null(), nullOptionals) << p.name;
        } else {
          EXPECT_FALSE(kv->second.is_null()) << p.name;
        }
        ++kv;
      }
    }
  }
  // Pinned totals: 271 unary and 2 streaming rows make 273 in the table. Adding or removing a
  // method means changing them. The 17 counts unary rows only, as streams leave the loop earlier.
  EXPECT_EQ(unary, 271);
  EXPECT_EQ(streams, 2);
  EXPECT_EQ(unauthenticated, 17);
}

// Written by hand, not read from the generated table: a row that changes in the method table
// must change here too.
TEST(EndpointStubs, TheUnauthenticatedMethodsAreExactlyThese) {
  const std::set<std::string> expected = {
      "emailAuth.signUp", "emailAuth.verifyEmail", "emailAuth.resendVerification",
      "emailAuth.getAccountVerifiedStatus", "emailAuth.checkUsernameAvailable", "emailAuth.signIn",
      "emailAuth.signOut", "emailAuth.requestPasswordReset", "emailAuth.confirmPasswordReset",
      "emailAuth.changePassword", "emailAuth.deleteMyAccount", "emailAuth.listMyDevices",
      "emailAuth.revokeDevice", "emailAuth.signOutAllOtherDevices", "emailAuth.updateMyDeviceInfo",
      "messenger.session", "messenger.refresh"};
  std::set<std::string> actual;
  for (const MethodInfo& m : allMethods()) {
    // Streaming rows are included here, unlike in the count above, so a stream without
    // authentication would show up as an extra name.
    if (!m.authenticated) actual.insert(std::string(m.endpoint) + "." + std::string(m.method));
  }
  EXPECT_EQ(actual, expected);
}

// Parameter rows by hand: "=JSON" is a fixed value, "?" a nullable parameter.
TEST(EndpointStubs, HandWrittenRowsMatchTheTable) {
  const struct {
    const char* method;
    std::vector<std::string> params;
  } rows[] = {
      {"messenger.listMessages", {"roomId", "fromToken?", "limit"}},
      {"messenger.listAnnouncements", {"productExternalKey=\"quorvale\""}},
      {"messenger.listThreadMessages", {"roomId", "threadRootEventId", "fromToken?", "limit=50"}},
      {"messenger.getAttachmentUrl", {"mxcUrl", "thumbnail", "roomId=null", "messageEventId=null"}},
      {"emailAuth.signIn",
       {"email", "password", "tenantExternalKey=\"kiv\"", "productExternalKey=\"quorvale\"",
        "deviceId=null", "platform", "deviceName?", "appVersion?"}},
      {"emailAuth.checkUsernameAvailable", {"username", "tenantExternalKey=\"kiv\""}},
      {"crm.getDeal", {"id", "grant=null"}},
      {"crm.search", {"spaceId", "query", "limit=100", "types", "grant=null"}},
      {"crm.setNextStep",
       {"spaceId", "dealId", "version", "nextStep", "nextStepAt", "pending=false", "state=null",
        "assigneeId?", "idempotencyKey", "grant=null"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.method);
    const MethodInfo* found = nullptr;
    for (const MethodInfo& m : allMethods()) {
      // The pointer is used after the loop, so the rows that allMethods() yields must outlive it.
      if (std::string(m.endpoint) + "." + std::string(m.method) == row.method) found = &m;
    }
    ASSERT_NE(found, nullptr);
    std::vector<std::string> actual;
    for (const MethodParam& p : found->params) {
      std::string text(p.name);
      // Fixed wins over nullable here too: a parameter fixed to null is written "grant=null", not
      // "grant?".
      if (p.fixed) {
        text += "=" + std::string(p.fixedJson);
      } else if (p.nullable) {
        text += "?";
      }
      actual.push_back(text);
    }
    EXPECT_EQ(actual, row.params);
  }
}

TEST(EndpointStubs, RowsWithFixedAndNullArguments) {
  RecordingCaller caller;
  ClientEndpoints endpoints(caller);
  // Runs a stub's task and returns the arguments recorded last as text, so that key order and
  // explicit nulls can be compared exactly.
  auto argsOf = [&](auto task) {
    try {
      qv::test::runSync(std::move(task));
    } catch (const Recorded&) {
    }
    return proto::dumpJson(caller.lastArgs);
  };
  EXPECT_EQ(argsOf(endpoints.messenger.listMyTeams()), "{}");
  // An absent optional is sent as an explicit null and its key is kept; leaving the key out would
  // fail the comparison.
  EXPECT_EQ(argsOf(endpoints.messenger.listMessages(5, std::nullopt, 30)),
            R"({"roomId":5,"fromToken":null,"limit":30})");
  EXPECT_EQ(argsOf(endpoints.crm.getDeal(9)), R"({"id":9,"grant":null})");
  EXPECT_EQ(argsOf(endpoints.messenger.listAnnouncements()), R"({"productExternalKey":"quorvale"})");
  EXPECT_EQ(argsOf(endpoints.messenger.setPresence(std::nullopt, true)),
            R"({"currentRoomId":null,"foreground":true})");
  argsOf(endpoints.emailAuth.signIn("a@b.c", "pw", proto::DevicePlatform::desktop, "box", "1.0"));
  EXPECT_FALSE(caller.lastAuthenticated);
}

TEST(EndpointStubs, StreamArgumentsCarryCapabilitiesAndEventNames) {
  std::vector<std::string> names;
  for (auto v : proto::allValues<proto::MessengerEventType>()) names.emplace_back(proto::enumName(v));
  // The builder takes the names from its caller and adds the capabilities itself, placing them
  // first.
  Json args = EndpointMessenger::userEventStreamArgs(names);
  EXPECT_EQ(proto::dumpJson(args["capabilities"]),
            R"(["call-negotiate","presence","pinned-messages","conference","task-badge","delivery-ack"])");
  EXPECT_EQ(args.begin().key(), "capabilities");
  ASSERT_EQ(args["knownEventTypes"].size(), 32u);
  EXPECT_EQ(args["knownEventTypes"][0], "messageCreated");
  // Checking index 0 and index 31 of 32 ties the list to the declaration order of the enumeration.
  EXPECT_EQ(args["knownEventTypes"][31], "heartbeat");
  EXPECT_EQ(proto::dumpJson(EndpointPulse::statusStreamArgs()), "{}");
}

}  // namespace
}  // namespace kiv::rpc
